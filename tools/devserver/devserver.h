// The stand-in kvl server: answers the service library's requests so its
// roads run end to end on one machine. A test tool, not a product.
//
// kvl over TCP: each connection sends the preface line "kvl protocol", then
// one request line per exchange; each gets one answer line (CR LF ended),
// chosen by the request's class and that class's scenario. Connections are
// served side by side, and a connection may send reports without a connect
// request first. A second port serves plain HTTP GET of the files of one
// folder.
//
// Every received line is printed on stdout as "recv <conn> <class> <line>"
// and inserted into the table tb_recv_line (record DevRecvLine) of the
// SQLite file, committed at once, so a test can read it while the server runs
// and after it restarts on the same file.
//
// Both ports listen on 127.0.0.1 only, with address reuse; port 0 takes a free
// one. On start the server prints "kvl port <n>" and "http port <n>"; it ends
// on SIGTERM or SIGINT.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace devserver {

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
