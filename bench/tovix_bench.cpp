// The service library's queue, measured through libtovix.so as a host uses it.
//
// BM_QueueWrite_rmt_log, BM_QueueWrite_bare_insert and BM_QueueWriteRatio:
// the host thread's cost of one tvx_rmt_log against one bare SQLite insert of
// the same row. The service is started against a loopback port that is bound
// but never listens, so its worker only retries the connection every few
// seconds and never drains the queue meanwhile. The bare insert writes the
// row the library queued (its kvl text and columns, a new id) into a table
// made from the library's own table definition, in a file beside the
// library's database, with the settings the internal database runs with
// (busy time-out, sync off, the manager's journal mode), through one statement
// prepared once. BM_QueueWriteRatio runs both in turns and reports
// rmt_log_us / bare_insert_us (goal: at most 1.5).
//
// BM_Delivery: N records queued while nothing listens on the service's port
// (the worker only retries), then tvx-devserver starts on that port. The
// time runs from the first record the server prints to the N-th, and
// records_per_s is the delivery rate over loopback (goal: at least 10,000);
// queue_empty_ms runs on until the library's queue table is empty.
//
// Everything happens in a scratch folder under TMPDIR holding a copy of
// libtovix.so (the library keeps its database beside itself and its logs in
// the working folder, which is that folder while the benchmarks run); the
// folder is removed at exit. Each run stops and reaps its server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/easy_sqlite.h"
#include "datamodel/db_manager.h"
#include "devserver_process.h"
#include "loopback_bind.h"
#include "tovix.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kLogType[] = "INFO";
constexpr char kLogKeyword[] = "render";
constexpr char kLogText[] = "frame queue overflow, 3 frames dropped at 2023-11-14 22:13:20";

[[noreturn]] void Fail(const std::string &what) {
  std::fprintf(stderr, "tovix_bench: %s\n", what.c_str());
  std::exit(1);
}

// A loopback port bound but not listening: a connect to it is refused at
// once, and no other program takes it until it is released.
class ReservedPort {
 public:
  ReservedPort() {
    fd_ = testsupport::BindLoopback(&port_);
    if (fd_ < 0) Fail("no loopback port");
  }
  ~ReservedPort() { Release(); }
  ReservedPort(const ReservedPort &) = delete;
  ReservedPort &operator=(const ReservedPort &) = delete;

  int port() const { return port_; }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A plain SQLite connection; the statements it prepares are its own.
class Db {
 public:
  explicit Db(const std::string &path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      Fail(path + ": " + sqlite3_errmsg(db_));
    }
    sqlite3_busy_timeout(db_, CEasySqlite::kDefaultBusyTimeoutMs);
  }
  ~Db() {
    for (sqlite3_stmt *stmt : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  Db(const Db &) = delete;
  Db &operator=(const Db &) = delete;

  void Exec(const std::string &sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      Fail(sql + ": " + sqlite3_errmsg(db_));
    }
  }
  sqlite3_stmt *Prepare(const std::string &sql) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      Fail(sql + ": " + sqlite3_errmsg(db_));
    }
    statements_.push_back(stmt);
    return stmt;
  }
  // The first column of the first row as an integer.
  int64_t Number(const std::string &sql) {
    sqlite3_stmt *stmt = nullptr;
    int64_t value = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      value = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return value;
  }

 private:
  sqlite3 *db_ = nullptr;
  std::vector<sqlite3_stmt *> statements_;
};

// The library echoes each of its log lines (one per call) on the process's
// stdout. From its load on, fd 1 goes to a file of the scratch folder and the
// report reaches the console through std::cout alone; writing the lines is
// still part of the measured cost.
class ConsoleSplit {
 public:
  explicit ConsoleSplit(int echo_fd) {
    std::cout.flush();
    std::fflush(stdout);
    const int console_fd = dup(STDOUT_FILENO);
    if (console_fd < 0) return;
    console_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(console_fd, std::ios::out);
    if (dup2(echo_fd, STDOUT_FILENO) >= 0) kept_ = std::cout.rdbuf(console_.get());
  }
  ~ConsoleSplit() {
    std::cout.flush();
    if (kept_) std::cout.rdbuf(kept_);
  }
  ConsoleSplit(const ConsoleSplit &) = delete;
  ConsoleSplit &operator=(const ConsoleSplit &) = delete;

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> console_;
  std::streambuf *kept_ = nullptr;
};

// The library loaded from a copy in a scratch folder, which is also the
// working folder while the process runs.
class Library {
 public:
  static Library &Get() {
    static Library library;
    return library;
  }

  decltype(&tvx_init) init = nullptr;
  decltype(&tvx_start) start = nullptr;
  decltype(&tvx_cleanup) cleanup = nullptr;
  decltype(&tvx_rmt_log) rmt_log = nullptr;

  const std::string &dir() const { return dir_; }
  std::string QueuePath() const { return dir_ + "/tvx/internal.qz"; }

  // A fresh service whose worker connects to 127.0.0.1:port.
  void Restart(int port) {
    Stop();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // Read when the worker connects; no library thread runs here.
    setenv("TOVIX_KVL_SERVER", address.c_str(), 1);
    tvx_start_param param{};
    std::snprintf(param.login, sizeof param.login, "bench");
    std::snprintf(param.project, sizeof param.project, "queue");
    std::snprintf(param.version, sizeof param.version, "1.0");
    std::snprintf(param.iden_prog, sizeof param.iden_prog, "bench-host");
    if (init() != QZE_OK || start(&param) != QZE_OK) Fail("the service does not start");
    running_ = true;
    port_ = port;
  }
  void Stop() {
    if (running_) cleanup();
    running_ = false;
    port_ = 0;
  }
  int port() const { return port_; }

  void RmtLog() {
    if (rmt_log(kLogType, kLogKeyword, kLogText) != QZE_OK) Fail("tvx_rmt_log failed");
  }

 private:
  Library() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tovix_bench.XXXXXX";
    if (!mkdtemp(pattern.data())) Fail("no scratch folder");
    dir_ = pattern;
    const std::string why = Load();
    if (!why.empty()) {
      RemoveFolder();
      Fail(why);
    }
  }
  // Empty, or what went wrong.
  std::string Load() {
    std::error_code error;
    home_ = fs::current_path(error);
    const fs::path lib(TOVIX_LIB_PATH);
    const fs::path copy = fs::path(dir_) / lib.filename();
    fs::copy_file(lib, copy, error);
    // The library opens its log relative to the working folder when loaded.
    if (error || chdir(dir_.c_str()) != 0) return "cannot set up " + dir_;
    echo_fd_ = open("host_stdout.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (echo_fd_ < 0) return "cannot set up " + dir_;
    console_ = std::make_unique<ConsoleSplit>(echo_fd_);
    handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return dlerror();
    return Bind(init, "tvx_init") + Bind(start, "tvx_start") + Bind(cleanup, "tvx_cleanup") +
           Bind(rmt_log, "tvx_rmt_log");
  }
  void RemoveFolder() {
    std::error_code error;
    if (!home_.empty()) fs::current_path(home_, error);
    fs::remove_all(dir_, error);
  }
  ~Library() {
    Stop();
    console_.reset();
    // What the library still prints at exit is dropped with its folder.
    std::fflush(stdout);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      dup2(null_fd, STDOUT_FILENO);
      close(null_fd);
    }
    if (echo_fd_ >= 0) close(echo_fd_);
    // The library stays loaded (it cannot be unloaded); at exit it finds its
    // folder gone, and its hand-over fails quietly.
    RemoveFolder();
  }

  template <class F>
  std::string Bind(F &fn, const char *name) {
    fn = reinterpret_cast<F>(dlsym(handle_, name));
    return fn ? "" : std::string("no ") + name + " ";
  }

  std::string dir_;
  fs::path home_;
  void *handle_ = nullptr;
  int echo_fd_ = -1;
  std::unique_ptr<ConsoleSplit> console_;
  bool running_ = false;
  int port_ = 0;
};

// The same row as the library's last queued one, inserted with a new id into
// a table of the same definition in a file beside the library's database.
class BareInsert {
 public:
  explicit BareInsert(Library &lib) : path_(lib.dir() + "/tvx/bare.qz") {
    unlink(path_.c_str());
    db_ = std::make_unique<Db>(path_);
    // What the internal database's store sets before its writes.
    db_->Exec("PRAGMA synchronous = OFF;");

    // The journal mode the library's connection sets.
    db_->Exec(std::string("PRAGMA journal_mode = ") + DBManager::kJournalMode + ";");

    Db queue(lib.QueuePath());
    sqlite3_stmt *schema = queue.Prepare(
        "SELECT sql FROM sqlite_master WHERE tbl_name = 'tb_kvl_cmd' AND sql IS NOT NULL "
        "ORDER BY type DESC");
    while (sqlite3_step(schema) == SQLITE_ROW) {
      db_->Exec(reinterpret_cast<const char *>(sqlite3_column_text(schema, 0)));
    }
    sqlite3_stmt *last = queue.Prepare("SELECT * FROM tb_kvl_cmd ORDER BY id DESC LIMIT 1");
    if (sqlite3_step(last) != SQLITE_ROW) Fail("the library queued no row");
    const int columns = sqlite3_column_count(last);
    std::string marks;
    for (int i = 0; i < columns; ++i) {
      if (std::strcmp(sqlite3_column_name(last, i), "id") == 0) id_column_ = i;
      values_.push_back(sqlite3_value_dup(sqlite3_column_value(last, i)));
      marks += i ? ", ?" : "?";
    }
    if (id_column_ < 0) Fail("tb_kvl_cmd has no id");
    insert_ = db_->Prepare("INSERT INTO tb_kvl_cmd VALUES (" + marks + ")");
  }
  ~BareInsert() {
    for (sqlite3_value *value : values_) sqlite3_value_free(value);
    db_.reset();
    unlink(path_.c_str());
  }
  BareInsert(const BareInsert &) = delete;
  BareInsert &operator=(const BareInsert &) = delete;

  void Insert() {
    for (int i = 0; i < static_cast<int>(values_.size()); ++i) {
      if (i == id_column_) {
        sqlite3_bind_int(insert_, i + 1, next_id_++);
      } else {
        sqlite3_bind_value(insert_, i + 1, values_[static_cast<size_t>(i)]);
      }
    }
    const int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    if (rc != SQLITE_DONE) Fail("bare insert failed");
  }

 private:
  std::string path_;
  std::unique_ptr<Db> db_;
  std::vector<sqlite3_value *> values_;
  int id_column_ = -1;
  sqlite3_stmt *insert_ = nullptr;
  int32_t next_id_ = 1;
};

// The service started against a port where nothing listens, with one row
// queued for the bare insert to copy.
Library &IdleService() {
  static ReservedPort port;
  Library &lib = Library::Get();
  if (lib.port() != port.port()) {
    lib.Restart(port.port());
    lib.RmtLog();
  }
  return lib;
}

constexpr char kIdleLabel[] = "worker retrying its connect, not draining";

void BM_QueueWrite_rmt_log(benchmark::State &state) {
  Library &lib = IdleService();
  for (auto _ : state) lib.RmtLog();
  state.SetLabel(kIdleLabel);
}
BENCHMARK(BM_QueueWrite_rmt_log);

void BM_QueueWrite_bare_insert(benchmark::State &state) {
  BareInsert bare(IdleService());
  for (auto _ : state) bare.Insert();
}
BENCHMARK(BM_QueueWrite_bare_insert);

template <class F>
double Seconds(F &&f, int n) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both in turns, so both see the same file sizes and the same machine load.
void BM_QueueWriteRatio(benchmark::State &state) {
  Library &lib = IdleService();
  BareInsert bare(lib);
  constexpr int kBatch = 200;
  double rmt_log = 0, bare_insert = 0;
  for (auto _ : state) {
    rmt_log += Seconds([&] { lib.RmtLog(); }, kBatch);
    bare_insert += Seconds([&] { bare.Insert(); }, kBatch);
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["rmt_log_us"] = rmt_log / n * 1e6;
  state.counters["bare_insert_us"] = bare_insert / n * 1e6;
  state.counters["ratio"] = rmt_log / bare_insert;
  state.SetLabel(kIdleLabel);
}
BENCHMARK(BM_QueueWriteRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0);

bool IsRecord(const std::string &line) {
  // "recv <conn> kvRmtLog <line>"
  const size_t cls = line.find(' ', 5);
  return line.rfind("recv ", 0) == 0 && cls != std::string::npos &&
         line.compare(cls, 10, " kvRmtLog ") == 0;
}

// tvx-devserver on the port, in a folder of its own (its framework log must
// not meet the library's); its stdout is read here line by line.
bool StartServer(testsupport::ChildProcess &server, const std::string &dir, int port) {
  const std::string folder = dir + "/server";
  fs::create_directories(folder);
  const std::string recording = folder + "/devserver.db";
  unlink(recording.c_str());
  if (!server.Run({"/usr/bin/env", "-C", folder, DEVSERVER_PATH, "--port", std::to_string(port),
                   "--db", recording})) {
    return false;
  }
  for (std::string line; !(line = server.NextLine()).empty();) {
    if (line.rfind("kvl port ", 0) == 0) return true;
  }
  return false;
}

void BM_Delivery(benchmark::State &state) {
  const int records = static_cast<int>(state.range(0));
  constexpr auto kLimit = std::chrono::seconds(120);
  Library &lib = Library::Get();
  for (auto _ : state) {
    ReservedPort port;
    lib.Restart(port.port());
    Db queue(lib.QueuePath());
    queue.Exec("DELETE FROM tb_kvl_cmd");
    for (int i = 0; i < records; ++i) lib.RmtLog();

    port.Release();
    testsupport::ChildProcess server;
    if (!StartServer(server, lib.dir(), port.port())) {
      state.SkipWithError("tvx-devserver does not start");
      break;
    }
    // The worker connects at its next retry, within a few seconds.
    const auto give_up = Clock::now() + kLimit;
    int seen = 0;
    Clock::time_point first{}, last{};
    while (seen < records && Clock::now() < give_up) {
      const std::string line = server.NextLine(std::chrono::seconds(10));
      if (line.empty()) break;
      if (!IsRecord(line)) continue;
      last = Clock::now();
      if (seen++ == 0) first = last;
    }
    int64_t left = -1;
    while (Clock::now() < give_up && (left = queue.Number("SELECT count(*) FROM tb_kvl_cmd")) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto empty = Clock::now();
    const double seconds = std::chrono::duration<double>(last - first).count();
    state.SetIterationTime(seconds > 0 ? seconds : 1e-9);
    state.counters["records_per_s"] = seen > 1 ? (seen - 1) / seconds : 0;
    state.counters["queue_empty_ms"] =
        std::chrono::duration<double, std::milli>(empty - first).count();
    if (seen < records || left != 0) {
      state.SetLabel("incomplete: " + std::to_string(seen) + " of " + std::to_string(records) +
                     " received, " + std::to_string(left) + " rows left");
    }
    server.Stop();
    lib.Stop();
  }
}
BENCHMARK(BM_Delivery)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
