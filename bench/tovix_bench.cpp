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
// BM_ReportCalls_idle and BM_ReportCalls_draining: kCalls calls of
// tvx_rmt_log (the same record each time) shared by 1 or 16 host threads that
// start together, each call timed alone on the steady clock. Reported: the
// aggregate calls_per_s and the p50 / p99 / p99.9 / max call latency. Each run
// starts a fresh service on an empty queue. "idle": the worker only retries
// its connect, so the calls meet each other alone; "draining": the worker
// delivers to tvx-devserver while the calls run, so they also meet the
// worker's exchanges and its queue writes (delivered counts the records the
// server received meanwhile). The 16-thread run also reports its ratios to
// the 1-thread run just before it: rate_ratio = rate16 / rate1 (goal: at
// least 1) and p99_ratio = p99_16 / p99_1 (goal: at most 5).
//
// BM_Delivery: N records queued while nothing listens on the service's port
// (the worker only retries), then tvx-devserver starts on that port. The
// time runs from the first record the server prints to the N-th, and
// records_per_s is the delivery rate over loopback (goal: at least 10,000);
// queue_empty_ms runs on until the library's queue table is empty. Then, with
// the service stopped, a minimal client sends the same kvl texts (read from
// the queue table before delivery) to the same server over one connection,
// one line and one answer at a time: the limit of that protocol. Its rate
// (baseline_per_s) is timed the same way, and ratio = records_per_s /
// baseline_per_s (goal: at least 0.5).
//
// BM_ReportCallBehindLargeRecord: with the worker connected and idle, one
// tvx_rmt_log of a text of N MiB, then small calls one every millisecond
// until the large record has reached the server, each timed alone; wait_ms
// is the longest of them (the median over the rounds, wait_max_ms the
// longest), which is how long a report call waits behind the worker's take
// of the large row. The "no server" run does the same while the worker only
// retries its connect (its small calls stop after a fixed time): nothing is
// taken, so it shows the call's cost without the take. No goal; the summary
// prints these beside the ordinary p99.
//
// Everything happens in a scratch folder under TMPDIR holding a copy of
// libtovix.so (the library keeps its database beside itself and its logs in
// the working folder, which is that folder while the benchmarks run); the
// folder is removed at exit. Each run stops and reaps its server. The program
// ends with a summary of the figures and their goals.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <iostream>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/easy_socket.h"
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
  // A loopback port where nothing listens, the same for the whole program; it
  // stays reserved until the service has stopped.
  int IdlePort() const { return idle_port_.port(); }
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
    if (!TryRmtLog()) Fail("tvx_rmt_log failed");
  }
  // For the host threads, which must not end the process under each other.
  bool TryRmtLog() { return rmt_log(kLogType, kLogKeyword, kLogText) == QZE_OK; }

  // Stops the service and empties its queue, so a run starts on the same
  // table whatever ran before it.
  void StopAndClearQueue() {
    Stop();
    if (!fs::exists(QueuePath())) return;
    Db queue(QueuePath());
    if (queue.Number("SELECT count(*) FROM sqlite_master WHERE name = 'tb_kvl_cmd'") > 0) {
      queue.Exec("DELETE FROM tb_kvl_cmd");
    }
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

  ReservedPort idle_port_;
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

// Figures kept for the summary at the end; the benchmarks run one after
// another on the main thread.
struct CallFigures {
  double calls_per_s = 0;
  double p50_us = 0, p99_us = 0, p999_us = 0, max_us = 0;
};
enum Setup { kIdle, kDraining };
struct Summary {
  std::optional<double> rmt_log_us, bare_insert_us;
  std::map<Setup, std::map<int, CallFigures>> calls;  // by setup, then by threads
  std::optional<double> delivery_per_s, baseline_per_s;
  std::string delivery_note;  // empty when both deliveries were complete
  // By MiB and whether a server was up: the median and the longest wait.
  std::map<std::pair<int, bool>, std::pair<double, double>> behind_large;
};
Summary &Figures() {
  static Summary summary;
  return summary;
}

// The service started against a port where nothing listens, with one row
// queued for the bare insert to copy.
Library &IdleService() {
  Library &lib = Library::Get();
  if (lib.port() != lib.IdlePort()) {
    lib.Restart(lib.IdlePort());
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
  Figures().rmt_log_us = rmt_log / n * 1e6;
  Figures().bare_insert_us = bare_insert / n * 1e6;
}
BENCHMARK(BM_QueueWriteRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0);

bool IsRecord(const std::string &line) {
  // "recv <conn> kvRmtLog <line>"
  const size_t cls = line.find(' ', 5);
  return line.rfind("recv ", 0) == 0 && cls != std::string::npos &&
         line.compare(cls, 10, " kvRmtLog ") == 0;
}

// tvx-devserver on the port (0: any free one), in a folder of its own (its
// framework log must not meet the library's); its stdout is read here line by
// line. The port it listens on, 0 when it does not start.
int StartServer(testsupport::ChildProcess &server, const std::string &dir, int port) {
  const std::string folder = dir + "/server";
  fs::create_directories(folder);
  const std::string recording = folder + "/devserver.db";
  unlink(recording.c_str());
  if (!server.Run({"/usr/bin/env", "-C", folder, DEVSERVER_PATH, "--port", std::to_string(port),
                   "--db", recording})) {
    return 0;
  }
  for (std::string line; !(line = server.NextLine()).empty();) {
    int listening = 0;
    if (std::sscanf(line.c_str(), "kvl port %d", &listening) == 1) return listening;
  }
  return 0;
}

// Reads the server's stdout on a thread of its own while the benchmark does
// other work (a server whose pipe is full stops answering), counting the
// records it received.
class ServerDrain {
 public:
  explicit ServerDrain(testsupport::ChildProcess &server)
      : thread_([this, &server] {
          while (!stop_) {
            if (IsRecord(server.NextLine(std::chrono::milliseconds(100)))) ++records_;
          }
        }) {}
  ~ServerDrain() {
    stop_ = true;
    thread_.join();
  }
  ServerDrain(const ServerDrain &) = delete;
  ServerDrain &operator=(const ServerDrain &) = delete;

  int64_t records() const { return records_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> records_{0};
  std::thread thread_;  // last: it runs once the counters exist
};

// Calls per run, whatever the number of threads sharing them: enough for a
// p99.9 above a few dozen calls.
constexpr int kCalls = 48000;
constexpr int kMostThreads = 16;
static_assert(kCalls % kMostThreads == 0);

double Quantile(const std::vector<int64_t> &sorted_ns, double q) {
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted_ns.size())));
  return static_cast<double>(sorted_ns[std::clamp<size_t>(rank, 1, sorted_ns.size()) - 1]) / 1e3;
}

// kCalls calls of tvx_rmt_log shared by `threads` host threads, all released
// at once when every one of them waits; each call timed alone. The wall time
// in seconds, or a negative number when a call failed.
double RunCalls(Library &lib, int threads, CallFigures &out) {
  const int per_thread = kCalls / threads;
  std::vector<std::vector<int64_t>> latencies(static_cast<size_t>(threads));
  for (auto &mine : latencies) mine.reserve(static_cast<size_t>(per_thread));
  std::atomic<int> failed{0};
  std::latch ready(threads);
  std::latch go(1);
  std::vector<std::thread> hosts;
  for (auto &mine : latencies) {
    hosts.emplace_back([&] {
      ready.count_down();
      go.wait();
      for (int i = 0; i < per_thread; ++i) {
        const auto start = Clock::now();
        const bool ok = lib.TryRmtLog();
        mine.push_back(std::chrono::nanoseconds(Clock::now() - start).count());
        if (!ok) ++failed;
      }
    });
  }
  ready.wait();
  const auto start = Clock::now();
  go.count_down();
  for (std::thread &host : hosts) host.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed != 0) return -1;

  std::vector<int64_t> all;
  all.reserve(kCalls);
  for (const auto &mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  out.calls_per_s = static_cast<double>(all.size()) / seconds;
  out.p50_us = Quantile(all, 0.5);
  out.p99_us = Quantile(all, 0.99);
  out.p999_us = Quantile(all, 0.999);
  out.max_us = static_cast<double>(all.back()) / 1e3;
  return seconds;
}

// One run of state.range(0) threads on the service as set up, its counters,
// and against the 1-thread run of the same setup its ratios.
bool MeasureCalls(benchmark::State &state, Setup setup, Library &lib) {
  const int threads = static_cast<int>(state.range(0));
  CallFigures figures;
  const double seconds = RunCalls(lib, threads, figures);
  if (seconds < 0) {
    state.SkipWithError("tvx_rmt_log failed");
    return false;
  }
  state.SetIterationTime(seconds);
  state.counters["calls_per_s"] = figures.calls_per_s;
  state.counters["p50_us"] = figures.p50_us;
  state.counters["p99_us"] = figures.p99_us;
  state.counters["p999_us"] = figures.p999_us;
  state.counters["max_us"] = figures.max_us;
  auto &runs = Figures().calls[setup];
  runs[threads] = figures;
  const auto one = runs.find(1);
  if (threads != 1 && one != runs.end()) {
    state.counters["rate_ratio"] = figures.calls_per_s / one->second.calls_per_s;
    state.counters["p99_ratio"] = figures.p99_us / one->second.p99_us;
  }
  return true;
}

// A run of one host thread and one of the most, each timed once as a whole.
void OneAndMostThreads(benchmark::internal::Benchmark *run) {
  run->ArgName("threads")
      ->Arg(1)
      ->Arg(kMostThreads)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

void BM_ReportCalls_idle(benchmark::State &state) {
  Library &lib = Library::Get();
  for (auto _ : state) {
    lib.StopAndClearQueue();
    lib.Restart(lib.IdlePort());
    if (!MeasureCalls(state, kIdle, lib)) break;
  }
  state.SetLabel(kIdleLabel);
}
BENCHMARK(BM_ReportCalls_idle)->Apply(OneAndMostThreads);

// One record delivered and the queue empty: the worker is connected and
// waits for work. False when that does not come within a minute.
bool AwaitWaitingWorker(Library &lib, const ServerDrain &drain) {
  lib.RmtLog();
  Db queue(lib.QueuePath());
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < give_up) {
    if (drain.records() > 0 && queue.Number("SELECT count(*) FROM tb_kvl_cmd") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void BM_ReportCalls_draining(benchmark::State &state) {
  Library &lib = Library::Get();
  for (auto _ : state) {
    lib.StopAndClearQueue();
    testsupport::ChildProcess server;
    const int port = StartServer(server, lib.dir(), 0);
    if (port == 0) {
      state.SkipWithError("tvx-devserver does not start");
      break;
    }
    ServerDrain drain(server);
    lib.Restart(port);
    if (!AwaitWaitingWorker(lib, drain)) {
      state.SkipWithError("the worker delivers nothing");
      lib.Stop();
      break;
    }
    const int64_t before = drain.records();
    const bool measured = MeasureCalls(state, kDraining, lib);
    state.counters["delivered"] = static_cast<double>(drain.records() - before);
    lib.Stop();
    server.Stop();
    if (!measured) break;
  }
  state.SetLabel("worker delivering to tvx-devserver meanwhile");
}
BENCHMARK(BM_ReportCalls_draining)->Apply(OneAndMostThreads);

// Rounds of one large record each.
constexpr int kLargeRounds = 5;

// The longest of the small calls made one every millisecond after a large
// one, in milliseconds, until done() holds (checked between the calls).
template <class Done>
double LongestCallAfter(Library &lib, const std::string &large, Done done) {
  if (lib.rmt_log(kLogType, kLogKeyword, large.c_str()) != QZE_OK) return -1;
  double longest = 0;
  while (!done()) {
    const auto start = Clock::now();
    if (!lib.TryRmtLog()) return -1;
    longest =
        std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return longest;
}

void BM_ReportCallBehindLargeRecord(benchmark::State &state) {
  const int mib = static_cast<int>(state.range(0));
  const bool served = state.range(1) != 0;
  // The text alone: the record's other fields make it a little longer.
  const std::string large((static_cast<size_t>(mib) << 20) - 4096, 'x');
  Library &lib = Library::Get();
  for (auto _ : state) {
    lib.StopAndClearQueue();
    testsupport::ChildProcess server;
    std::optional<ServerDrain> drain;
    if (served) {
      const int port = StartServer(server, lib.dir(), 0);
      if (port == 0) {
        state.SkipWithError("tvx-devserver does not start");
        break;
      }
      drain.emplace(server);
      lib.Restart(port);
      if (!AwaitWaitingWorker(lib, *drain)) {
        state.SkipWithError("the worker delivers nothing");
        lib.Stop();
        break;
      }
    } else {
      lib.Restart(lib.IdlePort());
    }
    std::vector<double> waits;
    const auto start = Clock::now();
    for (int round = 0; round < kLargeRounds; ++round) {
      double wait = -1;
      if (served) {
        // Every record of the round delivered, the large one included.
        int64_t sent = drain->records() + 1;
        const auto give_up = Clock::now() + std::chrono::seconds(60);
        wait = LongestCallAfter(
            lib, large, [&] { return drain->records() >= sent++ || Clock::now() > give_up; });
        if (Clock::now() > give_up) wait = -1;
      } else {
        const auto end = Clock::now() + std::chrono::milliseconds(300);
        wait = LongestCallAfter(lib, large, [&] { return Clock::now() >= end; });
      }
      if (wait < 0) break;
      waits.push_back(wait);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    lib.Stop();
    if (waits.size() != static_cast<size_t>(kLargeRounds)) {
      state.SkipWithError("a call failed or the large record was not delivered");
      break;
    }
    std::sort(waits.begin(), waits.end());
    const double median = waits[waits.size() / 2];
    state.counters["wait_ms"] = median;
    state.counters["wait_max_ms"] = waits.back();
    Figures().behind_large[{mib, served}] = {median, waits.back()};
  }
  state.SetLabel(served ? "worker taking the large row" : "no server: nothing taken");
}
BENCHMARK(BM_ReportCallBehindLargeRecord)
    ->ArgNames({"MiB", "server"})
    ->Args({4, 1})
    ->Args({15, 1})
    ->Args({15, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// When records reached the server, as its stdout tells.
struct Arrivals {
  int seen = 0;
  Clock::time_point first{}, last{};

  double Seconds() const { return std::chrono::duration<double>(last - first).count(); }
  // From the first to the last: the first one's trip is not a rate.
  double PerSecond() const { return seen > 1 && Seconds() > 0 ? (seen - 1) / Seconds() : 0; }
};

// Reads the server's lines until `records` records came, the server falls
// silent or the time is up.
Arrivals AwaitRecords(testsupport::ChildProcess &server, int records, Clock::time_point give_up) {
  Arrivals arrivals;
  while (arrivals.seen < records && Clock::now() < give_up) {
    const std::string line = server.NextLine(std::chrono::seconds(10));
    if (line.empty()) break;
    if (!IsRecord(line)) continue;
    arrivals.last = Clock::now();
    if (arrivals.seen++ == 0) arrivals.first = arrivals.last;
  }
  return arrivals;
}

// The queued kvl texts in queue order, each with its line end.
std::vector<std::string> QueuedRequests(Db &queue) {
  std::vector<std::string> requests;
  sqlite3_stmt *rows = queue.Prepare("SELECT kvl_value FROM tb_kvl_cmd ORDER BY id");
  while (sqlite3_step(rows) == SQLITE_ROW) {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(rows, 0));
    requests.emplace_back(text ? text : "");
    requests.back() += "\r\n";
  }
  return requests;
}

// The one-line, one-answer protocol at its limit: one connection, the
// preface, then each request in one send and its answer line read before the
// next, with nothing else done between. Empty, or what went wrong.
std::string SendOneByOne(int port, const std::vector<std::string> &requests) {
  int sock = CEasySocket::Create();
  const std::unique_ptr<int, void (*)(int *)> closer(&sock,
                                                     [](int *fd) { CEasySocket::Close(*fd); });
  if (sock < 0 || !CEasySocket::Connect(sock, "127.0.0.1", port, 10000)) return "no connection";
  // A server that stalls ends the run rather than holding it.
  const timeval limit{10, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The first request follows the preface with no answer between.
  const int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  constexpr int kSendMs = 10000;
  constexpr char kPreface[] = "kvl protocol\r\n";
  if (!CEasySocket::SendAll(sock, kPreface, sizeof kPreface - 1, kSendMs)) return "no preface";
  std::string in;
  char block[4096];
  for (const std::string &request : requests) {
    if (!CEasySocket::SendAll(sock, request.data(), static_cast<int>(request.size()), kSendMs)) {
      return "a request was not sent";
    }
    size_t lf;
    while ((lf = in.find('\n')) == std::string::npos) {
      const ssize_t n = recv(sock, block, sizeof block, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "an answer did not come";
      in.append(block, static_cast<size_t>(n));
    }
    in.erase(0, lf + 1);
  }
  return "";
}

std::string Incomplete(const char *who, const Arrivals &arrivals, int records) {
  return std::string(who) + " incomplete: " + std::to_string(arrivals.seen) + " of " +
         std::to_string(records) + " received";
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
    // The worker has not connected yet, so the queue holds these records alone.
    const std::vector<std::string> requests = QueuedRequests(queue);
    if (static_cast<int>(requests.size()) != records) {
      state.SkipWithError("the queue does not hold the records");
      lib.Stop();
      break;
    }

    port.Release();
    testsupport::ChildProcess server;
    if (StartServer(server, lib.dir(), port.port()) != port.port()) {
      state.SkipWithError("tvx-devserver does not start");
      lib.Stop();
      break;
    }
    // The worker connects at its next retry, within a few seconds.
    auto give_up = Clock::now() + kLimit;
    const Arrivals library = AwaitRecords(server, records, give_up);
    int64_t left = -1;
    while (Clock::now() < give_up && (left = queue.Number("SELECT count(*) FROM tb_kvl_cmd")) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto empty = Clock::now();
    lib.Stop();
    state.SetIterationTime(library.Seconds() > 0 ? library.Seconds() : 1e-9);
    state.counters["records_per_s"] = library.PerSecond();
    state.counters["queue_empty_ms"] =
        std::chrono::duration<double, std::milli>(empty - library.first).count();
    std::string note;
    if (library.seen < records || left != 0) {
      note = Incomplete("library", library, records) + ", " + std::to_string(left) + " rows left";
    } else {
      // The same server, the service gone: only the client's records arrive.
      std::string failure;
      std::thread client([&] { failure = SendOneByOne(port.port(), requests); });
      give_up = Clock::now() + kLimit;
      const Arrivals baseline = AwaitRecords(server, records, give_up);
      client.join();
      state.counters["baseline_per_s"] = baseline.PerSecond();
      if (baseline.PerSecond() > 0) {
        state.counters["ratio"] = library.PerSecond() / baseline.PerSecond();
      }
      Figures().baseline_per_s = baseline.PerSecond();
      if (!failure.empty() || baseline.seen < records) {
        note = Incomplete("baseline", baseline, records) + (failure.empty() ? "" : ", ") + failure;
      }
    }
    Figures().delivery_per_s = library.PerSecond();
    Figures().delivery_note = note;
    if (!note.empty()) state.SetLabel(note);
    server.Stop();
  }
}
BENCHMARK(BM_Delivery)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

std::string Format(const char *format, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// The figures of the benchmarks that ran, with their goals, to quote.
void PrintSummary(std::ostream &out) {
  const Summary &f = Figures();
  out << "\ntovix_bench summary [goal]\n";
  if (f.rmt_log_us && f.bare_insert_us) {
    out << Format("queue write: tvx_rmt_log %.1f us, bare insert %.1f us, ratio %.2f [<= 1.5]\n",
                  *f.rmt_log_us, *f.bare_insert_us, *f.rmt_log_us / *f.bare_insert_us);
  }
  for (const auto &[setup, runs] : f.calls) {
    out << "report calls, " << kCalls << " per run, worker "
        << (setup == kIdle ? "idle" : "draining to tvx-devserver") << ":\n"
        << "  threads      calls/s     p50 us     p99 us   p99.9 us     max us\n";
    for (const auto &[threads, run] : runs) {
      out << Format("  %7d %12.0f %10.1f %10.1f %10.1f %10.1f\n", threads, run.calls_per_s,
                    run.p50_us, run.p99_us, run.p999_us, run.max_us);
    }
    const auto one = runs.find(1), most = runs.find(kMostThreads);
    if (one != runs.end() && most != runs.end()) {
      out << Format("  rate%d/rate1 %.2f [>= 1], p99_%d/p99_1 %.2f [<= 5]\n", kMostThreads,
                    most->second.calls_per_s / one->second.calls_per_s, kMostThreads,
                    most->second.p99_us / one->second.p99_us);
    }
  }
  if (!f.behind_large.empty()) {
    out << "report call after a large record, longest small call (median of " << kLargeRounds
        << " rounds, longest):\n";
    for (const auto &[key, wait] : f.behind_large) {
      out << Format("  %2d MiB, %-38s %8.1f ms %8.1f ms\n", key.first,
                    key.second ? "worker taking it:" : "no server, nothing taken:", wait.first,
                    wait.second);
    }
    for (const auto &[setup, runs] : f.calls) {
      const auto one = runs.find(1);
      if (one != runs.end()) {
        out << Format("  beside: the ordinary p99 of one host thread, worker %s, %.3f ms\n",
                      setup == kIdle ? "idle" : "draining", one->second.p99_us / 1e3);
      }
    }
  }
  if (f.delivery_per_s) {
    out << Format("delivery: library %.0f records/s", *f.delivery_per_s);
    if (f.baseline_per_s && *f.baseline_per_s > 0) {
      out << Format(", one-by-one baseline %.0f records/s, ratio %.2f [>= 0.5]", *f.baseline_per_s,
                    *f.delivery_per_s / *f.baseline_per_s);
    }
    out << (f.delivery_note.empty() ? "" : " (") << f.delivery_note
        << (f.delivery_note.empty() ? "" : ")") << "\n";
  }
  out.flush();
}

}  // namespace

// Its own main (benchmark_main's is then not linked in) for the summary after
// the runs. The summary goes where the run's context goes, stderr, so the
// report on stdout stays parseable in the JSON and CSV formats.
int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  PrintSummary(std::cerr);
  benchmark::Shutdown();
  return 0;
}
