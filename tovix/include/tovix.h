/* The service library's host interface: a host program loads libtovix.so,
 * calls tvx_init once, tvx_start once with a filled tvx_start_param, any
 * number of reporting calls, then tvx_Stop and tvx_cleanup. Every call returns
 * a QZE_ code (or a text) and keeps the code as the last error.
 *
 * Plain C; compiles as C11 and C++. Events reach the host through its
 * callback, on the library's own threads, never on the calling thread.
 *
 * The server. The library connects to TOVIX_KVL_SERVER (host:port, read at
 * each connection attempt) when that environment variable is set and not
 * empty; a malformed value (not host:port, or holding white space anywhere)
 * fails every attempt (logged) and never falls back. Otherwise it uses the
 * address built in, the CMake cache variable TOVIX_DEFAULT_KVL_SERVER
 * (127.0.0.1:80 unless set). While no server answers, it tries again 3 s
 * after each failed attempt and the records wait in the queue. Each failed
 * attempt logs "fail at 'QZServiceImp' - <n>", where n is a line of the
 * library's source (not an error code), and "InitTovixConnection =
 * SRV_RESP_RETRY"; the line "kvl server '<address>' not reached: <reason>"
 * tells why (connection refused, the name did not resolve, timed out,
 * network or host unreachable, a malformed address ...), written when the
 * address or the reason changes, not at every attempt.
 *
 * The host's folder. The host program, libtovix.so and QzUpdater ship in one
 * folder. QzUpdater is looked for in the folder of the running program (or
 * where the server's answer names it inside that folder); when the server
 * publishes a QzUpdater whose MD5 differs, the library downloads it there
 * (written as "<path>.download", renamed over the old one once its MD5
 * matches). The queue is tvx/internal.qz (with tvx/internal.qz-journal) in
 * the folder of libtovix.so, and beside it its send lock
 * tvx/internal.qz-send.lock, an empty file on which a process sending queued
 * records holds a shared lock, so that another process opening the queue
 * puts back only the records a killed sender left half-sent; do not remove
 * it while the program or QzUpdater runs. A report call queues its record
 * there; a thread of the library delivers the queue while the program runs.
 * What is still queued when the library unloads, and the run's exit record,
 * go to QzUpdater, which delivers them after the host has gone, once the
 * server has accepted this run's connection; before that, or without
 * QzUpdater (the log then says "fail to create qzupdater process at process
 * detach"), they stay queued until the program's next run sends them. A run
 * that never reached the server logs "not logged at process detach" and
 * "records left queued for the next run: <n>" ("unknown" when counting them
 * would wait for another process's write, or the file cannot be read). Without
 * QzUpdater the library still delivers while the program runs, and nothing is
 * updated.
 *
 * Whose records. A record keeps the time of its report call but goes out
 * with the session, the ids and the version of the run that sends it: the
 * library writes the session id, the project id and the version into a
 * record when it sends it, not when it queues it, and QzUpdater's batches
 * carry the ids and the version of the run that left them. Records queued in
 * a run that never reached the server go out with the next run that does;
 * after an upgrade, an older run's queued reports arrive under the new
 * version, with their own times. QzUpdater sends batches of 10 and deletes an
 * answered batch's rows once the next batch has been sent: killed during its
 * delivery, it leaves up to two batches to be sent again, the answered one
 * and the one in flight.
 *
 * The files in the current folder. The log ./tvx/qz_dll.log and, in
 * ./tvx/dll_svb/, a log per day, error.log and debug.log. Each log file is
 * pre-sized (512 KiB, the text followed by zero bytes, growing 2 MiB at a
 * time). Every log line is echoed to standard output by a thread of the
 * library as far as standard output takes it: a line it cannot take is
 * dropped, never waited for, and a closed standard output raises no SIGPIPE.
 * At exit the lines still queued for standard output are waited for while it
 * takes them, at most 1 s. QzUpdater writes in the current folder it
 * inherits: its log ./log/qzupdater.log (./log/qzupdater-2.log and on while
 * another QzUpdater of that folder writes there), the logs of its framework
 * in ./tvx/udp_svb/ and its steps in ./tvx/CBizLiveUpdater.txt. When that
 * folder cannot be written (a program started from /), QzUpdater runs and
 * delivers without these logs.
 *
 * Threads. Every call may be made from any thread, and the reporting calls
 * from many at once. The last error is the process's: with several threads it
 * is that of whichever call stored last.
 *
 * Texts. Every text is copied before the call returns, and tvx_start copies
 * the whole tvx_start_param. A NULL text counts as empty (the record is
 * queued with that field empty), except where tvx_set_suggest and
 * tvx_set_bug_report say otherwise below: they take exactly len bytes and
 * refuse a NUL within them. A record whose kvl line would be longer than
 * TVX_MAX_RECORD_BYTES (16 MiB) is refused. A refusal is
 * QZE_INVALID_PARAMTER, and nothing is queued.
 *
 * The calls in turn. Before tvx_init, tvx_start, tvx_Stop, tvx_cleanup and
 * the reporting calls give QZE_NOT_INIT; tvx_init again gives
 * QZE_DUPLICATE_CALl. tvx_version and the lookups work at any time. Between
 * tvx_init and tvx_start the reporting calls and tvx_Stop give
 * QZE_NOT_START. tvx_start gives QZE_INVALID_PARAMTER for a NULL param or an
 * empty login, project or version, QZE_DATABASE_ERROR when the queue's file
 * cannot be opened, and QZE_DUPLICATE_CALl once started. After tvx_Stop the service stays started:
 * reporting calls still return QZE_OK and queue their records, which this
 * run no longer delivers (they go as above at unload); tvx_start gives
 * QZE_DUPLICATE_CALl, tvx_Stop again QZE_OK. After tvx_cleanup, tvx_start,
 * tvx_Stop, tvx_cleanup and the reporting calls give QZE_NOT_INIT until
 * tvx_init makes a new service, which tvx_start then starts again.
 *
 * Blocking. No call waits on the network. tvx_init and tvx_start do local
 * work only (tvx_start opens or creates the queue's file). A report call
 * encodes its record on the calling thread and waits for its write to the
 * local queue (an SQLite commit, shared by the calls of that moment); while
 * another process (QzUpdater delivering an earlier run's records) writes the
 * file, it waits up to 5 s and then gives QZE_DATABASE_ERROR. While the
 * library's thread takes a large record from the queue for sending, a report
 * call may wait behind it: while the record is marked as being sent, and
 * while its text is read, a read that holds the shared lock of the queue's
 * file, which a write must wait out. The longest small call after a large
 * record, measured by bench/tovix_bench.cpp on a quiet 8-core machine (load
 * average below 1; median of 5 rounds, the longest round in brackets):
 * 14-24 ms (18-111 ms) after a 4 MiB record, 79-81 ms (94-155 ms) after a
 * 15 MiB one, 0.2-0.3 ms when nothing is taken; and 0.46-0.76 s for a call
 * after a 15 MiB row on a machine at a load average of 12-27.
 * tvx_Stop returns once the library's thread has ended, which a stop makes
 * prompt whatever the server does, but waits for a callback of event 64 in
 * progress. tvx_cleanup stops in the same way and then ends the channel that
 * QzUpdater's events come through, waiting for a callback in progress on it
 * unless another thread is inside a call of the library at that moment (that
 * call then ends it).
 *
 * The callback runs on a thread of the library, concurrently with the host's
 * threads, and may call the library, tvx_Stop and tvx_cleanup included (they
 * then return without waiting for that thread). Its data lives until it
 * returns. A question (66, 69, 70) keeps QzUpdater waiting for the answer.
 * The events a host can expect:
 * - 64 QZ_MSG_ERROR, once, on the library's worker, when the server refuses
 *   the connection; the library then delivers nothing in this run.
 * - 65, 66, 68, 69 and 70, on the channel's thread, only while QzUpdater runs
 *   in its update mode: the server's answer allows host updates, QzUpdater is
 *   there and no other QzUpdater runs for the same login and project. 65: the
 *   host is the latest version; 66: a new version is offered; 68: download
 *   progress; 69: the update is ready; 70: close the host so it can be
 *   replaced. They may come after tvx_Stop, until tvx_cleanup.
 * - None while no server answers, and none of 67, 71 and 72 ever. */
#ifndef TOVIX_TOVIX_H
#define TOVIX_TOVIX_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TVX_API __attribute__((visibility("default")))

/* Result codes; also the server's error codes. The names are the contract,
 * spelling included. */
enum {
  QZE_OK = 0,
  QZE_COMMON_ERROR = 1,
  QZE_NONE_DATA = 2,
  QZE_FORBIDDEN = 3,
  QZE_DUPLICATE_CALl = 4,
  QZE_NOT_INIT = 5,
  QZE_NOT_START = 6,
  QZE_INTERNAL_ERROR = 7,
  QZE_NETWORK_PROBLEM = 8,
  QZE_ACCOUNT_EXIST = 9,
  QZE_DB_RECORD_NONE = 10,
  QZE_DB_RECORD_EXIST = 11,
  QZE_DB_RECORD_DUPLICATE = 12,
  QZE_NONE_ACCOUNT = 13,
  QZE_ACCOUNT_DISABLE = 14,
  QZE_INVALID_PASSWORD = 15,
  QZE_INVALID_PARAMTER = 16,
  QZE_NO_CONNECTION = 17,
  QZE_NO_RIGHT = 18,
  QZE_NOT_PURCHASE = 19,
  QZE_BAD_RESPONSE = 20,
  QZE_DATABASE_ERROR = 21,
  QZE_NO_PROJECT = 22,
  QZE_NO_MODULE = 23,
  QZE_NO_MODULE_FILE_IN_SRV = 24,
  QZE_NO_PROGRAM_ACCOUNT = 25,
  QZE_NO_MODULE_FRAG = 26,
  QZE_NO_FILE = 27,
  QZE_BAD_FOREIGN_KEY = 28,
  QZE_NONE_SESSION = 29,
  QZE_FILE_WRITE_ERROR = 30,
  QZE_FILE_READ_ERROR = 31,
  QZE_MD5_MISMATCH = 32,
  QZE_MODULE_FILE_EXIST = 33,
  QZE_MODULE_NOT_UPLOAD = 34,
  QZE_MISS_BIN_MODULE = 35,
  QZE_DUPLICATE_OPERATION = 36,
  QZE_NOT_SUPPORT = 37,
  QZE_BAD_DATA_IN_URL = 38,
  QZE_BAD_MOD_FRAG_IDX = 39,
  QZE_OLD_VERSION = 40
};

/* Host callback events. 66, 69 and 70 ask a question: a nonzero answer
 * rejects. 67, 71 and 72 are never raised by the library. */
enum {
  QZ_MSG_ERROR = 64,       /* data: tvx_error_info; the worker ends */
  QZ_MSG_VER_OK = 65,      /* data: null */
  QZ_MSG_NEW_VERSION = 66, /* data: tvx_new_version */
  QZ_MSG_VER_DISABLE = 67,
  QZ_MSG_UDP_PROGRESS = 68, /* data: null */
  QZ_MSG_UDP_READY = 69,    /* data: null */
  QZ_MSG_TELL_CLOSE = 70,   /* data: null */
  QZ_MSG_REMOTE_CMD = 71,
  QZ_MSG_REMOTE_VAR = 72
};

typedef int (*tvx_host_callback)(int event, void *data, void *user_data);

/* Filled by the host and copied whole by tvx_start. */
typedef struct tvx_start_param {
  char login[64];     /* must not be empty */
  char project[64];   /* must not be empty */
  char version[32];   /* must not be empty */
  char iden_prog[64]; /* empty: the machine identity is used */
  int reserved;
  tvx_host_callback callback; /* may be null */
  void *user_data;            /* handed back as the callback's third argument */
} tvx_start_param;

/* Data of QZ_MSG_ERROR. */
typedef struct tvx_error_info {
  int code;       /* the server's QZE_ code */
  char text[256]; /* its name */
} tvx_error_info;

typedef struct tvx_module_item {
  char module[128];
  char path_in_target[256];
  int file_size;
  int b_update; /* 0 new in this version, 1 changed */
} tvx_module_item;

/* Data of QZ_MSG_NEW_VERSION; freed when the callback returns, so the host
 * copies what it keeps. New modules come first, changed ones after. */
typedef struct tvx_new_version {
  char project[64];
  char version[32];
  tvx_module_item *modules;
  int module_count;
  char *feature_list; /* null when empty */
  void *version_bind; /* null when empty */
  int version_bind_size;
} tvx_new_version;

#if defined(__x86_64__)
#ifdef __cplusplus
#define TVX_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define TVX_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif
TVX_STATIC_ASSERT(sizeof(tvx_start_param) == 248, "tvx_start_param layout");
TVX_STATIC_ASSERT(offsetof(tvx_start_param, reserved) == 224, "tvx_start_param layout");
TVX_STATIC_ASSERT(offsetof(tvx_start_param, callback) == 232, "tvx_start_param layout");
TVX_STATIC_ASSERT(offsetof(tvx_start_param, user_data) == 240, "tvx_start_param layout");
TVX_STATIC_ASSERT(sizeof(tvx_error_info) == 260, "tvx_error_info layout");
TVX_STATIC_ASSERT(sizeof(tvx_module_item) == 392, "tvx_module_item layout");
TVX_STATIC_ASSERT(sizeof(tvx_new_version) == 136, "tvx_new_version layout");
TVX_STATIC_ASSERT(offsetof(tvx_new_version, modules) == 96, "tvx_new_version layout");
TVX_STATIC_ASSERT(offsetof(tvx_new_version, feature_list) == 112, "tvx_new_version layout");
TVX_STATIC_ASSERT(offsetof(tvx_new_version, version_bind) == 120, "tvx_new_version layout");
TVX_STATIC_ASSERT(offsetof(tvx_new_version, version_bind_size) == 128, "tvx_new_version layout");
#undef TVX_STATIC_ASSERT
#endif

TVX_API int tvx_init(void);
TVX_API int tvx_start(const tvx_start_param *param);
TVX_API int tvx_Stop(void);
TVX_API int tvx_cleanup(void);
/* *out := the library's empty text. */
TVX_API int tvx_version(const char **out);
/* The reports are queued and delivered later; len bytes are taken. Each
 * returns QZE_OK once its record is queued, QZE_DATABASE_ERROR when it could
 * not be written, and QZE_INVALID_PARAMTER (nothing queued) for a record whose
 * kvl line would be longer than TVX_MAX_RECORD_BYTES: the bound keeps the
 * memory and the time one call costs the host within reason. */
#define TVX_MAX_RECORD_BYTES (16 * 1024 * 1024)
/* Both also return QZE_INVALID_PARAMTER (nothing queued) when the len bytes
 * hold a NUL, when len is negative, or when the text is NULL and len above 0. */
TVX_API int tvx_set_suggest(const char *suggest, int len);
TVX_API int tvx_set_bug_report(const char *bug_rpt, int len);
TVX_API int tvx_feature_point(const char *feature, const char *comment);
TVX_API int tvx_code_point(const char *source, int line);
TVX_API int tvx_debug_point(const char *debug_info);
/* type is cut to 15 bytes, keyword to 31. */
TVX_API int tvx_rmt_log(const char *type, const char *keyword, const char *text);
TVX_API int tvx_get_last_error(void);
/* Always empty. */
TVX_API const char *tvx_get_last_error_string(void);
/* The code's name, or "UNKNOW ERROR". */
TVX_API const char *tvx_err_code_to_text(int code);

#ifdef __cplusplus
}
#endif

#endif /* TOVIX_TOVIX_H */
