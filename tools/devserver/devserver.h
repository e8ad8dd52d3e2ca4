// The stand-in server: answers the service library's and the updater's
// requests so their roads run end to end on one machine. A test tool, not a
// product.
//
// kvl over TCP: each connection sends the preface line "kvl protocol", then
// one request line per exchange; each gets one answer line (CR LF ended),
// chosen by the request's class and that class's scenario. Connections are
// served side by side, and a connection may send reports without a connect
// request first. The version check (kvUdpGetLastVer) is answered here with
// the address of the published version's description.
//
// The HTTP port serves, one request per connection (every answer carries a
// Content-Length and "Connection: close", and the connection closes after
// it):
// - GET /<name>: a file of the --files folder;
// - GET /_publish/rscProject.xml: the description of the folder published
//   with --publish, an rscProject record written at start (one rscModule per
//   regular file, sorted by relative path, mod_id 1, 2, ...);
// - GET /_publish/files/<path>: a published file (percent escapes decoded);
// - POST /frag: a request in the envelope, a command line
//   `command = "<class>" content = "xml" charset = "utf-8"` and CR LF, then
//   the record as XML, its class named by the root element. The answer is in
//   the same envelope: `response = "<class>" content = "xml" charset =
//   "utf-8"` and CR LF, then the answer record as XML. A qzDownloadFrag gets
//   the bytes [pos_from, pos_to) of the published module mod_id. The body is
//   at most kMaxPostBody bytes; a larger Content-Length is refused (413)
//   before the body is read, and a bad command line or record gets 400 with
//   the reason as text.
//
// Every received kvl line is printed on stdout as "recv <conn> <class>
// <line>" and inserted into the table tb_recv_line (record DevRecvLine) of
// the SQLite file, committed at once, so a test can read it while the server
// runs and after it restarts on the same file. An HTTP request's first line
// is recorded under the class "http"; an envelope request then again under
// its class with the record's kvl text ("?" and the command line when it
// does not decode).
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
  };
  Mode mode = kAccept;
  int code = 0;  // err.code of kForbid and kError
};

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
  bool publish_md5_local = false;          // b_md5_local_file
  std::vector<std::string> publish_close;  // relative paths marked RSC_CLOSE_REPLACE
  // A file of files_dir named as the description instead of the published
  // one; set but empty: the version check's answer names no address.
  std::optional<std::string> description;

  // Per request class name; "*" for every class not named.
  std::map<std::string, Scenario> scenarios;
  // Scenarios of the request lines that hold a text, whatever their class;
  // looked at first, in order: one record can be singled out.
  std::vector<std::pair<std::string, Scenario>> text_scenarios;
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
