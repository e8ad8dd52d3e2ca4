/* The service library's host interface: a host program loads libtovix.so,
 * calls tvx_init once, tvx_start once with a filled tvx_start_param, any
 * number of reporting calls, then tvx_Stop and tvx_cleanup. Every call returns
 * a QZE_ code (or a text) and keeps the code as the last error.
 *
 * Plain C; compiles as C11 and C++. Events reach the host through its
 * callback, on the library's own threads, never on the calling thread. */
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
/* type is cut to 15 characters, keyword to 31. */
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
