// The stand-in server: answers the service library's and the updater's
// requests so their roads run end to end on one machine. A test tool, not a
// product.
//
// kvl over TCP: each connection sends the preface line "kvl protocol", then
// one request line per exchange; each gets one answer line (CR LF ended),
// chosen by the request's class and that class's scenario. Connections are
// served side by side, and a connection may send reports without a connect
// request first. The version check (kvUdpGetLastVer) is answered with the
// address of the description of the newest grant (devserver_projects.h) of
// the project the request names for its login that admits the program id
// --prg-id; without one, with that of the published version (--publish, or
// the --description file), else with QZE_NO_PROJECT. A batch of queued
// records (kvPostphoneMsg) is answered with kvPostphoneMsgResp.
//
// The HTTP port serves, one request per connection (every answer carries a
// Content-Length and "Connection: close", and the connection closes after
// it):
// - GET /<name>: a file of the --files folder;
// - GET /_publish/rscProject.xml: the description of the folder published
//   with --publish, an rscProject record written at start (one rscModule per
//   regular file, sorted by relative path, mod_id 1, 2, ...). Its update
//   settings (download_mode, terminate_type, backup_type, backup_dir, the two
//   waits, b_restart_host_after_update, restart_param) come from switches;
//   download_mode is DL_FRAG_QUEUE unless told. A file named with
//   --publish-wrong-md5 is described with an MD5 that is not its own (its
//   bytes are served unchanged);
// - GET /_publish/files/<path>: a published file (percent escapes decoded);
// - GET /_grant/<n>/rscProject.xml: the description of the frozen copy n of
//   a granted version, made by the code that makes the published one (the
//   same update settings; mod_id 2^30 plus the module row's id, the module
//   rows' path, size and MD5, their URLs below /_grant/<n>/files/);
// - GET /_grant/<n>/files/<path>: that copy's file, read from the store
//   folder where the submit kept it under its MD5; a byte range as below;
// - GET /_publish/files/<path>?from=A&to=B: exactly the bytes [A, B) of that
//   file (also below /_grant/<n>/files/), 200 with that Content-Length
//   (empty when A equals B); 416 for a range outside the file or reversed,
//   400 for a query that is not two numbers. "&fault=short|long|wrongbytes" damages the bytes as
//   the fragment faults below do; the redirect passes it on;
// - POST to any address (the administration program posts to the ones it is
//   configured with; the answers name /frag for fragments): a request in the
//   envelope, a command line
//   `command = "<class>" content = "xml" charset = "utf-8"` and CR LF, then
//   the record as XML, its class named by the root element. The answer is in
//   the same envelope: `response = "<class>" content = "xml" charset =
//   "utf-8"` and CR LF, then the answer record as XML. A qzDownloadFrag gets
//   the bytes [pos_from, pos_to) of the published or granted module mod_id
//   (FRAG_RET_HAS_DATA); with --frag-redirect it gets FRAG_RET_REDIRECT and
//   the absolute URL of that range instead. The body is at most kMaxPostBody
//   bytes; a larger Content-Length is refused (413) before the body is read,
//   and a bad command line or record gets 400 with the reason as text.
//
// The producer accounts (devserver_accounts.h) live in the SQLite file as
// the server-table records tb_qz_user, tb_qz_project, tb_qz_module and
// tb_qz_prg_acc, seeded with --account, --account-disabled, --project,
// --project-modules, --project-open, --project-updates and --program (texts
// may hold \xNN escapes for bytes that are not UTF-8). A project's counters
// in the project query come from its installed copies (tb_qz_prg_acc): their
// number, those first run today (UTC) and those run within the last minute.
// Requests in the envelope answered from them:
// - qzIntroduce: qzIntroduceResp, srv_ret from --introduce-ret;
// - qzLogin: qzLoginResp with the account's id, a new token (a GUID text,
//   live for the run) and the hist_md5_* texts (--tovix-hist and
//   --updater-hist, else fixed samples); or QZE_NONE_ACCOUNT,
//   QZE_INVALID_PASSWORD, QZE_ACCOUNT_DISABLE;
// - qzRegister: a new account and a token, or QZE_ACCOUNT_EXIST
//   (QZE_INVALID_PARAMTER without a login or password);
// - qzLogOut: ends the cookie's token (QZE_NONE_SESSION when none is live);
// - qzQueryFeatureUpdate: the limits of the --max-... switches and the
//   token's account's projects with their modules, both in id order; without
//   a live token QZE_NONE_SESSION.
// - qzPrjSubmitStart, qzUploadFrag, qzUploadModule, qzPrjSubmitEnd: a
//   version submit of the token's account (devserver_submit.h); the start
//   asks for fragments unless --submit-whole-files.
// - qzCreateProject, qzDeleteProject, qzAUdpToPrg: the project requests of
//   devserver_projects.h.
// The token comes in the request's Cookie header as "__DTYNJY__=<token>".
//
// Scenarios (--on, --on-text) choose the answer per request: the n-th
// request of a class (CLASS=MODE@N, counted from 1 over the run, every
// connection together) first, then the texts, then the class, then "*".
// Fragment requests also take the faults: short (the bytes without their
// last one), long (one zero byte more), wrongbytes (every byte inverted, the
// length kept) and badret (frag_ret 7, which no client knows).
// Requests in the envelope also take the faults of the answer's form:
// noresponse and nocontent (the head line without that key), nocrlf, emptybody,
// wrongtype (a bare qzErr), http404 (status 404, the answer valid), gzip,
// deflate and chunked coding, and overcap (a Content-Length beyond the
// clients' 64 MiB cap, then the end of the connection). A kvl request under
// one of these ("*" covers both kinds) gets its normal answer. errcode is
// error with QZE_DATABASE_ERROR unless told. With an error code the request
// changes nothing (no token is made, no account written).
//
// Statistics (devserver_stats.h): a connect naming a seeded login and
// project is answered from the tables (its copy, a new sid, the life cycle);
// reports and run records become rows of the server tables under their copy;
// qzReqCommon, qzReqAccount, qzReqOnlineAcc, qzReqProgHistory,
// qzReqFeaturePoint, qzReqCrashReport and qzReqPrgLog are answered from them
// for the token's account's projects (QZE_NONE_SESSION without a live token,
// QZE_NO_PROJECT for a project not its own). Lists come in id order, the
// history by start; time ranges include both ends. The history's reg_range
// is empty or ".+" for all copies, else program ids joined by "|"
// (QZE_INVALID_PARAMTER otherwise); the log's keyword is a substring of the
// text, its prg_id 0 or a copy of the project (QZE_NO_PROGRAM_ACCOUNT). The
// version check admits by the copy that the project and prg_iden name, else
// by --prg-id. --answer-file CLASS=FILE serves the file's bytes as the
// answer body of that class's requests in the envelope. --stats-timing
// prints how long each statistics answer took to read and to write.
//
// Every id of every table comes from one counter (tb_mydb_global), so an id
// names one row of one table.
//
// A POST to /sink (no envelope) keeps its raw body as a fragment row named
// "sink" and is answered 200: a yardstick's target.
//
// Every received kvl line is printed on stdout as "recv <conn> <class>
// <line>" and inserted into the table tb_recv_line (record DevRecvLine) of
// the SQLite file, committed at once, so a test can read it while the server
// runs and after it restarts on the same file. An HTTP request's first line
// is recorded under the class "http"; an envelope request then again under
// its class with the record's kvl text ("?" and the command line when it
// does not decode), the row also keeping the address, the Cookie value and
// the command line, and printed as a second line "post <conn> <address>
// cookie <value>" (or "no cookie"). Passwords (the password field
// of qzLogin, qzRegister and qzUpdateProfile) are blanked to "***" in what is
// recorded and printed. The records inside a kvPostphoneMsg's vec_data (texts
// ended by a zero byte) are each recorded too, after the batch line, printed
// as "recv <conn> <class> batch <n> <text>": n counts the batches of the run
// from 1 and is kept in the row's batch field, the batch line's included.
//
// Both ports listen on 127.0.0.1 only, with address reuse; port 0 takes a free
// one. On start the server prints "kvl port <n>" and "http port <n>"; it ends
// on SIGTERM or SIGINT.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devserver {

// The largest envelope body taken; the most bytes one fragment answer holds.
inline constexpr size_t kMaxPostBody = size_t{64} << 20;
inline constexpr int kMaxFragment = 8 << 20;
// The largest answer body the clients take (the over-cap fault announces one
// byte more).
inline constexpr size_t kClientAnswerCap = size_t{64} << 20;

// What the server does with a request of one class.
struct Scenario {
  enum Mode {
    kAccept,    // the normal answer
    kForbid,    // the answer with err.code set (a refused connection)
    kStop,      // the normal answer with err.b_stop_srv_con set
    kRedirect,  // a kvRedirect to this server
    kGarbage,   // a line that is no record
    kError,     // the answer with err.code set
    kSilence,   // no answer now or later; the connection stays open
    kClose,     // the connection closed without an answer
    // Fragment requests only: the answer's bytes or frag_ret made wrong.
    kShort,       // one byte fewer than asked
    kLong,        // one byte more than asked
    kWrongBytes,  // as many bytes as asked, none of them right
    kBadRet,      // frag_ret 7
    // Requests in the XML envelope only: the answer's form made wrong.
    kNoResponse,  // the head line without "response"
    kNoContent,   // the head line without "content"
    kNoCrLf,      // no CR anywhere in the body, so no CR LF ends the head
    kEmptyBody,   // a 200 with an empty body
    kWrongType,   // a bare qzErr in the envelope instead of the answer record
    kNotFound,    // the normal answer with the status 404
    kGzip,        // the normal answer, gzip coded
    kDeflate,     // the normal answer, deflate coded (raw deflate)
    kChunked,     // the normal answer in chunks, without a Content-Length
    kOverCap,     // a Content-Length one over kMaxPostBody, the answer, then the end
    // Statistics requests only: the answer is made at once and held, with
    // the connection open, until the server gets SIGUSR1.
    kLate,
  };
  Mode mode = kAccept;
  int code = 0;  // err.code of kForbid and kError
};

// A test account of the command line.
struct AccountSeed {
  std::string login;
  std::string password;
  bool disabled = false;  // status QZUSR_DISABLE
};

// A project of a seeded account.
struct ProjectSeed {
  std::string login;
  std::string name;
  std::string version = "1.0";
};

// One installed copy of a seeded project's program (a tb_qz_prg_acc row):
// the project's counters in the project query count these rows.
struct ProgramSeed {
  std::string project;
  std::string name;
  bool today = false;   // first run today, else two days ago
  bool online = false;  // last run now, else two hours ago
};

// Texts of a seed as the command line gives them: "\xNN" stands for the byte
// NN, so a test can seed texts that are not UTF-8; a lone backslash stays.
std::string DecodeSeedText(const std::string &text);

struct Options {
  int kvl_port = 0;
  int http_port = 0;
  std::string db_path = "devserver.db";
  std::string files_dir = ".";  // the folder HTTP GET serves

  // The connect answer.
  std::string sid;  // GUID text; a new one per run when empty
  int login_id = 1;
  int prj_id = 2;
  int prg_id = 3;
  int qz_life_cycle = 1;
  int allow_mode = 0;
  int ping_period_sec = 60;
  int sleep_sec_conn = 3;
  int retry_delay_sec = 3;
  int sec_alive = 120;
  std::string ipc_name = "ipc_tovix_srv";
  int ipc_mem_size = 0x100000;
  int ipc_timeout_sec = 30;
  std::string updater_path;  // path_rlt_update_exe
  std::string updater_file;  // a served file named as the updater (URL, MD5)
  std::string updater_md5;   // replaces the served file's MD5 when set
  bool wrong_md5 = false;    // the MD5 sent differs from the file's
  std::string tovix_path;    // path_rlt_tovix_dll
  std::string tovix_file;    // a served file named as the library (URL, MD5)
  std::string tovix_md5;     // replaces the served file's MD5 when set
  std::string tovix_hist;    // hist_md5_tovix_dll
  std::string updater_hist;  // hist_md5_update_exe

  // The published version.
  std::string publish_dir;  // empty: nothing published
  std::string publish_project = "demo";
  std::string publish_version = "2.0";
  std::string publish_features;
  bool publish_md5_local = false;              // b_md5_local_file
  std::vector<std::string> publish_close;      // relative paths marked RSC_CLOSE_REPLACE
  std::vector<std::string> publish_wrong_md5;  // relative paths described with a wrong MD5
  // The description's update settings; the numbers are the enums' values.
  int download_mode = 1;  // DL_FRAG_QUEUE
  int terminate_type = 0;
  int backup_type = 0;
  std::string backup_dir;
  int max_wait_close = 0;         // max_sec_wait_host_close
  int pause_after_terminate = 0;  // sec_pause_after_host_terminate
  bool restart_host = false;      // b_restart_host_after_update
  std::string restart_param;
  // Fragments answered with FRAG_RET_REDIRECT to their byte range's URL.
  bool frag_redirect = false;
  // A file of files_dir named as the description instead of the published
  // one; set but empty: the version check's answer names no address.
  std::optional<std::string> description;

  // The producer accounts, their projects and the folders whose regular
  // files become a project's modules (project name, folder).
  std::vector<AccountSeed> accounts;
  std::vector<ProjectSeed> projects;
  std::vector<std::pair<std::string, std::string>> project_modules;
  // A project's reg_open_to and update_times (project name, value).
  std::vector<std::pair<std::string, std::string>> project_open_to;
  std::vector<std::pair<std::string, int>> project_updates;
  std::vector<ProgramSeed> programs;
  // srv_ret of the introduction's answer (an IntroduceResult value).
  int introduce_ret = 0;
  // The limits of the project query's answer.
  int max_prjs = 20;
  int max_prj_modules = 1000;
  int max_prj_fsize = 256 << 20;
  int max_mod_fsize = 64 << 20;
  int max_len_desc_feature = 4096;
  int max_fsize_bind_ver = 1 << 20;

  // The submit start answers b_frag_queue_mode false: modules come whole.
  bool submit_whole_files = false;
  // Set: the submit start's vec_fis names every module asked for with this
  // frag_idx_in_srv, whatever is held (to try a client on values out of range).
  std::optional<int> submit_fis;
  // Names the submit start asks for besides the request's own modules (to
  // try a client on a name it did not list).
  std::vector<std::string> submit_ask;

  // Per request class name; "*" for every class not named.
  std::map<std::string, Scenario> scenarios;
  // Per class name and 1-based place among that class's requests: one
  // request singled out; looked at before all others.
  std::map<std::pair<std::string, int>, Scenario> nth_scenarios;
  // Scenarios of the request lines that hold a text, whatever their class;
  // looked at first, in order: one record can be singled out.
  std::vector<std::pair<std::string, Scenario>> text_scenarios;
  // Per request class in the envelope: a file whose bytes are the answer
  // body (hand-written answers a client must take or refuse as they are).
  std::map<std::string, std::string> answer_files;
  // Each statistics answer prints "stats-time CLASS select_us=N write_us=N
  // bytes=N" (reading its rows, writing its XML, the body's size): for the
  // benchmark, off by default so tests never see it.
  bool stats_timing = false;
};

// Reads the command line (without argv[0]). False, with the reason in error,
// for an unknown switch, a missing or bad value.
bool ParseOptions(const std::vector<std::string> &args, Options &options, std::string &error);

// The usage text.
const char *Usage();

// Serves until SIGTERM or SIGINT. The exit status: 0 after a signal, 1 when
// the ports, the database or the codec cannot be set up (reason on stderr).
int Run(const Options &options);

}  // namespace devserver
