// tvx-standin-updater: a test tool standing in for the updater, not the
// updater. It is started as the library starts the real one (argv[1] the
// internal database), takes the host registration the real one would take and
// records what it found, one line at a time, so end-to-end tests can check
// the hand-over and the IPC exchange with a real process.
//
// Environment (never extra arguments, since the library passes none):
//   TVX_STANDIN_RECORD   file the record lines are appended to (stdout
//                        without it); each line is one O_APPEND write, so
//                        several runs share one file and a reader polling it
//                        never sees half a line
//   TVX_STANDIN_SCRIPT   file of request texts, one per non-empty line, sent
//                        as they are in update mode; "#await PATH" waits for
//                        that file before the next one
//   TVX_STANDIN_TIMEOUT  seconds each request waits for its reply (default 10)
//
// Exit codes: 0 done, 2 no database, 3 no row, 4 a parameter text that does
// not decode, 5 instance held by another, 6 unknown mode, 7 no IPC client or
// unreadable script.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/ipc_channel.h"
#include "common/md_object.h"
#include "common/process.h"
#include "datamodel/db_manager.h"
#include "datamodel/packages.h"
#include "easy_kvl.h"
#include "easy_xml.h"
#include "md_packages/qz_internal_msg.h"
#include "strova/metadata.h"
#include "strova/root.h"

namespace {

enum ExitCode {
  kDone = 0,
  kNoDatabase = 2,
  kNoRow = 3,
  kBadParam = 4,
  kInstanceBusy = 5,
  kOtherMode = 6,
  kNoIpc = 7,
};

class Recorder {
 public:
  Recorder() {
    const char *path = std::getenv("TVX_STANDIN_RECORD");
    if (path && *path) {
      fd_ = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      owned_ = fd_ >= 0;
    }
    if (!owned_) fd_ = STDOUT_FILENO;
  }
  ~Recorder() {
    if (owned_) close(fd_);
  }
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // One write per line; a line break inside the text would split the record,
  // so it is written as a blank.
  void Line(std::string text) {
    for (char &c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    text += '\n';
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  int fd_ = -1;
  bool owned_ = false;
};

// Every package of the data model known to the root (the host parameters and
// start parameters decode through it).
bool RegisterPackages(IStrovaRoot *root) {
  IMetaDataManager *metadata = root ? root->GetMetaDataManager() : nullptr;
  if (!metadata) return false;
  for (const md::md_package *package : datamodel::Packages()) {
    if (metadata->FindPackage(package->name) != package && !metadata->RegisterPackage(package)) {
      return false;
    }
  }
  return true;
}

// The kvl text decoded into an R; false when it names another class or does
// not parse.
template <class R>
bool Decode(IStrovaRoot *root, IEasyXML *xml, std::string text, R *out) {
  CEasyKvl reader(xml);
  md::md_object rec;
  md::md_object_guard release(&rec);
  reader.Decode(&rec, root, text.data(), static_cast<int>(text.size()));
  return rec.cls == &md::class_of<R>() && rec.obj && rec.cls->copy_record(out, rec.obj);
}

int TimeoutSeconds() {
  constexpr int kDefault = 10;
  const char *text = std::getenv("TVX_STANDIN_TIMEOUT");
  if (!text || !*text) return kDefault;
  int value = 0;
  const char *end = text + std::char_traits<char>::length(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && ptr == end && value > 0 ? value : kDefault;
}

// The script's non-empty lines (a CR before the LF dropped); false when a
// script is named and cannot be read.
bool ReadScript(std::vector<std::string> *lines) {
  const char *path = std::getenv("TVX_STANDIN_SCRIPT");
  if (!path || !*path) return true;
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines->push_back(line);
  }
  return true;
}

void RecordParams(Recorder &rec, const QZUpdateStart &start) {
  rec.Line(std::string("start login=") + start.login + " project=" + start.project +
           " version=" + start.version + " mode=" + std::to_string(start.mode) +
           " ipc_srv=" + start.ipc_srv + " ipc_mem_size=" + std::to_string(start.ipc_mem_size) +
           " instance=" + start.instance_mutex);
}

void RecordParams(Recorder &rec, const QZHostProgram &host) {
  rec.Line("host ipc_timeout_sec=" + std::to_string(host.ipc_timeout_sec) +
           " sleep_sec_conn=" + std::to_string(host.sleep_sec_conn) +
           " max_block_sec=" + std::to_string(host.max_block_sec) +
           " host_process_id=" + std::to_string(host.host_process_id) +
           " path_host_bin=" + host.path_host_bin + " work_dir=" + host.work_dir);
}

// A script line "#await PATH" holds the next request until the test makes
// that file (at most a minute), so a test can act between two requests.
constexpr const char *kAwaitLine = "#await ";

void AwaitFile(Recorder &rec, const std::string &path) {
  for (int step = 0; step < 600 && access(path.c_str(), F_OK) != 0; ++step) usleep(100000);
  rec.Line(access(path.c_str(), F_OK) == 0 ? "awaited" : "await timed out");
}

// Update mode: the instance name, then the script's requests over the IPC
// client, each reply recorded.
int RunUpdate(Recorder &rec, const QZUpdateStart &start) {
  // Held until the process ends, as the real updater holds it.
  if (!CheckSingleInstance(start.instance_mutex, nullptr)) {
    rec.Line("instance busy");
    return kInstanceBusy;
  }
  rec.Line("instance held");
  std::vector<std::string> script;
  if (!ReadScript(&script)) {
    rec.Line("script unreadable");
    return kNoIpc;
  }
  CEasyIpc ipc;
  if (!ipc.CreateClient(start.ipc_srv, start.ipc_mem_size)) {
    rec.Line("client none");
    return kNoIpc;
  }
  const int timeout = TimeoutSeconds();
  for (const std::string &request : script) {
    if (request.rfind(kAwaitLine, 0) == 0) {
      AwaitFile(rec, request.substr(strlen(kAwaitLine)));
      continue;
    }
    int length = 0;
    char *reply = ipc.Request(request.c_str(), &length, timeout);
    rec.Line(reply ? "reply " + std::string(reply, static_cast<size_t>(length)) : "reply none");
    CEasyIpc::FreeMessage(reply);
  }
  rec.Line("done");
  return kDone;
}

int Run(int argc, char **argv) {
  Recorder rec;
  const char *db_path = argc > 1 ? argv[1] : "";
  rec.Line("start pid=" + std::to_string(getpid()) + " argc=" + std::to_string(argc) +
           " argv1=" + db_path);
  if (!*db_path) {
    rec.Line("db none");
    return kNoDatabase;
  }

  IStrovaRoot *root = nullptr;
  IEasyXML *raw_xml = nullptr;
  if (!__strova_create(&root, "strova.xml") || !RegisterPackages(root) ||
      !NewEasyXML(root, &raw_xml)) {
    rec.Line("db none");
    return kNoDatabase;
  }
  const std::unique_ptr<IEasyXML> xml(raw_xml);
  DBManager db(root, xml->Clone());
  // As the updater opens it: the library owns the schema.
  if (!db.Open(true, db_path)) {
    const char *error = db.GetLastError();
    rec.Line(std::string("db none ") + (error ? error : ""));
    return kNoDatabase;
  }

  tb_host_program row;
  if (!db.AcceptAttachedHostProgram(&row) && !db.AcceptDetachedHostProgram(&row)) {
    rec.Line("row none");
    return kNoRow;
  }
  db.Close();
  rec.Line("row id=" + std::to_string(row.id) + " status=" + std::to_string(row.status) +
           " process_id=" + std::to_string(row.process_id));

  QZUpdateStart start;
  if (!Decode(root, xml.get(), row.start_param, &start)) {
    rec.Line("bad start_param");
    return kBadParam;
  }
  RecordParams(rec, start);
  QZHostProgram host;
  if (!Decode(root, xml.get(), row.host_param, &host)) {
    rec.Line("bad host_param");
    return kBadParam;
  }
  RecordParams(rec, host);

  switch (start.mode) {
    case UDP_MODE_POST_MSG:
      rec.Line("mode post");
      return kDone;
    case UDP_MODE_UPDATE:
      return RunUpdate(rec, start);
    default:
      rec.Line("mode " + std::to_string(start.mode));
      return kOtherMode;
  }
}

}  // namespace

int main(int argc, char **argv) {
  return Run(argc, argv);
}
