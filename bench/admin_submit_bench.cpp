// The administration program's version submit and its user settings file,
// each against a yardstick run in the same benchmark.
//
// The producer machine runs in this process on the root of the built libsv.so,
// logged in at the stand-in server tvx-devserver started as a real process
// (its working folder a scratch folder: the machine uses relative paths).
//
// - BM_SubmitFragments: a generated version folder (200 files, 64 MiB:
//   binaries, text and incompressible data) submitted to a new project, from
//   the hashing (ModulesOfFolder) to the success message, in fragment mode
//   with no pause. Yardstick: md5sum over the files, then one curl process
//   POSTing the same 128 KiB ranges as raw bodies to the stand-in's "/sink",
//   one request each (--next). ratio = yardstick time / ours (goal: at least
//   0.2). The parts are reported apart: hash_s (hashing alone), write_s (each
//   fragment read and written as its request text alone, outside ours),
//   submit_s (the requests sent and answered), server_cpu_s (the stand-in's
//   CPU time during the submit), and the same CPU figure for the yardstick.
// - BM_SubmitWholeFiles: the same with the stand-in in whole-file mode
//   (--submit-whole-files; each file well under its body limit). No goal.
// - BM_SettingsRoundTrip: a QZUser of 20 projects of 50 modules loaded as
//   the login's load_user_settings does (CEasyConfig) and saved by
//   SaveUserSettings; yardstick: TinyXML loading the same file and saving it
//   through a temporary file, fsync and rename. ratio = our rate / its rate
//   (goal: at least 0.5).
// Run from a scratch folder: the framework writes its log folder there.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "admin/event_hub.h"
#include "admin/producer_main.h"
#include "admin/version_job.h"
#include "bench_admin_machine.h"
#include "datamodel/db_manager.h"
#include "devserver_process.h"
#include "easy_config.h"
#include "md_packages/gui_src.h"
#include "md_packages/qz_admin.h"
#include "md_packages/qz_protocol.h"
#include "package_root.h"
#include "scripted_user_port.h"
#include "sv_root.h"
#include "strova/easy_xml.h"
#include "strova/metadata.h"
#include "strova/root.h"

extern char **environ;

namespace {

constexpr char kLogin[] = "bench";
constexpr char kPassword[] = "secret";
constexpr int kSubmitRuns = 3;  // each run submits to a project of its own
constexpr int kSettingsProjects = 20;
constexpr int kSettingsModules = 50;

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- processes

// Runs argv with stdout to the file out (discarded unless given) and stderr
// discarded; true when it exited with 0.
bool RunQuiet(const std::vector<std::string> &args, const char *out = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<const char *> argv;
  for (const std::string &arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The children of this thread that are still running (the stand-in is the
// only long-lived one).
std::vector<pid_t> Children() {
  std::ifstream in("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/children");
  std::vector<pid_t> out;
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

// User and system CPU seconds of a process so far; negative when unknown.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13 precede utime (14) and stime (15).
  for (int i = 3; i <= 13 && fields >> field; ++i) {
  }
  if (!(fields >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// --- the generated version folder

// Incompressible bytes, fast enough to make 64 MiB per run.
std::string NoiseBytes(size_t size, std::mt19937_64 &engine) {
  std::string bytes(size, '\0');
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const uint64_t word = engine();
    memcpy(&bytes[i], &word, 8);
  }
  for (; i < size; ++i) bytes[i] = static_cast<char>(engine());
  return bytes;
}

// Like a program: 4 KiB pages of code-like noise, tables of small numbers and
// zero fill, in turns.
std::string BinaryBytes(size_t size, std::mt19937_64 &engine) {
  std::string bytes;
  bytes.reserve(size);
  for (int page = 0; bytes.size() < size; ++page) {
    const size_t n = std::min<size_t>(4096, size - bytes.size());
    if (page % 3 == 0) {
      bytes += NoiseBytes(n, engine);
    } else if (page % 3 == 1) {
      for (size_t k = 0; k < n; ++k) bytes.push_back(static_cast<char>((k * 7 + page) & 0x3F));
    } else {
      bytes.append(n, '\0');
    }
  }
  return bytes;
}

std::string TextBytes(size_t size, std::mt19937_64 &engine) {
  static const char *const kWords[] = {"module", "version", "project", "the", "update",
                                       "host",   "file",    "server",  "of",  "a"};
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) {
    text += kWords[engine() % 10];
    text += (engine() % 12 == 0) ? '\n' : ' ';
  }
  text.resize(size);
  return text;
}

struct VersionFolder {
  std::vector<std::string> files;  // full paths, in writing order
  long long bytes = 0;
};

// 20 binaries of 2 MiB, 30 data files of 700 KiB and 150 text files of
// 24 KiB (about 64 MiB), every file different for each seed so none is held
// at the stand-in already.
bool WriteVersionFolder(const std::string &folder, unsigned seed, VersionFolder &out) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  out = VersionFolder{};
  std::mt19937_64 engine(seed);
  struct Kind {
    const char *dir;
    const char *suffix;
    int count;
    size_t size;
    std::string (*make)(size_t, std::mt19937_64 &);
  };
  const Kind kinds[] = {{"bin", ".so", 20, size_t{2} << 20, BinaryBytes},
                        {"data", ".pak", 30, size_t{700} << 10, NoiseBytes},
                        {"doc", ".txt", 150, size_t{24} << 10, TextBytes}};
  for (const Kind &kind : kinds) {
    const std::string dir = folder + "/" + kind.dir;
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    for (int i = 0; i < kind.count; ++i) {
      const std::string path = dir + "/f" + std::to_string(i) + kind.suffix;
      const std::string bytes = "run " + std::to_string(seed) + "\n" + kind.make(kind.size, engine);
      std::ofstream file(path, std::ios::binary);
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!file.flush()) return false;
      out.files.push_back(path);
      out.bytes += static_cast<long long>(bytes.size());
    }
  }
  return true;
}

// The 128 KiB ranges of every file as files of their own, and a curl config
// that POSTs each to url as a raw body, one request each, writing each
// answer's status on a line; *count the ranges.
bool WriteCurlRanges(const VersionFolder &version, const std::string &folder,
                     const std::string &url, std::string &config, int *count) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  config = folder + "/curl.cfg";
  std::ofstream cfg(config);
  int n = 0;
  std::vector<char> bytes;
  for (const std::string &path : version.files) {
    std::ifstream in(path, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto size = static_cast<int32_t>(all.size());
    for (int i = 0; i < DBManager::FragmentCount(size); ++i) {
      int32_t from = 0, to = 0;
      if (!DBManager::FragmentRange(size, i, &from, &to)) return false;
      const std::string range = folder + "/r" + std::to_string(n++);
      std::ofstream(range, std::ios::binary)
          .write(all.data() + from, static_cast<std::streamsize>(to - from));
      if (n > 1) cfg << "next\n";
      cfg << "url = \"" << url << "\"\n"
          << "data-binary = \"@" << range << "\"\n"
          << "header = \"Expect:\"\nheader = \"Content-Type:\"\n"
          << "output = \"/dev/null\"\nwrite-out = \"%{http_code}\\n\"\n";
    }
  }
  *count = n;
  return static_cast<bool>(cfg.flush());
}

// --- the logged-in machine

struct MachineDestroyer {
  void operator()(CBizProducerMain *machine) const {
    if (machine) machine->Destroy();
  }
};

// A scratch folder as the working folder, the stand-in started there with the
// account and the arguments given, and a producer machine logged in to it.
// Everything is undone in reverse order, the working folder given back.
class LoggedIn {
 public:
  LoggedIn(const char *name, const std::vector<std::string> &server_args) : scratch_(name) {
    here_ = std::filesystem::current_path().string();
    if (scratch_.path.empty() || chdir(scratch_.path.c_str()) != 0) {
      failure = "no scratch folder";
      return;
    }
    moved_ = true;
    root_ = testsupport::SvRoot(&failure);
    if (!root_) return;
    failure.clear();
    IMetaDataManager *metadata = root_->GetMetaDataManager();
    for (const md::md_package *package : {&qz_admin::package(), &gui_src::package()}) {
      if (!metadata || (metadata->FindPackage(package->name) != package &&
                        !metadata->RegisterPackage(package))) {
        failure = "the record packages do not register";
        return;
      }
    }
    xml_.reset(root_->GetEasyXMLFactory()->CreateEasyXML("bench"));
    if (!xml_ || !StartServer(server_args) || !WriteFiles()) return;
    machine_.reset(new CBizProducerMain(root_, nullptr));
    machine_->SetUserPort(&port_);
    machine_->SetRetryPauseMs(50);
    if (const char *why = StartAndLogIn(*machine_, port_, kLogin, kPassword)) {
      failure = why;
      return;
    }
    machine_->SetSubmitPauseMs(0);
  }

  ~LoggedIn() {
    machine_.reset();
    if (root_) {
      if (StrovaQuickAccess *quick = root_->GetQuickAccess(); quick && quick->p_run_state) {
        quick->p_run_state->stop_flag.store(STROVA_RUNNING);
      }
    }
    Hub().Dispatch();
    stop_ = true;
    if (drain_.joinable()) drain_.join();
    server_.Stop();
    if (moved_ && chdir(here_.c_str()) != 0) perror("chdir");
  }
  LoggedIn(const LoggedIn &) = delete;
  LoggedIn &operator=(const LoggedIn &) = delete;

  static CEventHub &Hub() { return CEventHub::Instance(); }
  CBizProducerMain &machine() { return *machine_; }
  IEasyXML &xml() { return *xml_; }
  IStrovaRoot *root() { return root_; }
  const std::string &dir() const { return scratch_.path; }
  std::string SinkUrl() const { return server_.HttpUrl("/sink"); }
  pid_t server_pid() const { return server_pid_; }

  std::string failure;

 private:
  bool StartServer(std::vector<std::string> args) {
    args.insert(args.begin(),
                {"--port", "0", "--http-port", "0", "--db", scratch_.path + "/server.db",
                 "--account", std::string(kLogin) + ":" + kPassword});
    const std::vector<pid_t> before = Children();
    // In a folder of its own: it keeps its log in its working folder.
    std::filesystem::create_directories("standin");
    const bool moved = chdir("standin") == 0;
    const bool started = moved && server_.Start(args);
    if (moved && chdir(scratch_.path.c_str()) != 0) return false;
    if (!started) {
      failure = "tvx-devserver does not start";
      return false;
    }
    for (pid_t pid : Children()) {
      if (std::find(before.begin(), before.end(), pid) == before.end()) server_pid_ = pid;
    }
    drain_ = std::thread([this] {
      while (!stop_) server_.NextLine(std::chrono::milliseconds(200));
    });
    return true;
  }

  bool WriteFiles() {
    if (mkdir("config", 0700) != 0) {
      failure = "no config folder";
      return false;
    }
    // The single-instance lock outlives a machine: each its own name.
    static int machines = 0;
    const std::string project =
        "submit-bench-" + std::to_string(getpid()) + "-" + std::to_string(++machines);
    const QZAdminConfig config =
        BenchAdminConfig(project.c_str(), server_.HttpUrl("/introduce"), server_.HttpUrl("/api"));
    QZGui gui{};
    for (const char *name : {"main project", "main log"}) {
      QZListCtrl list{};
      snprintf(list.name, sizeof list.name, "%s", name);
      ListColumn column{};
      snprintf(column.name, sizeof column.name, "%s", "name");
      list.vec_col.push_back(column);
      gui.vec_lst_ctrl.push_back(list);
    }
    if (!xml_->SaveFile(producer::kRootConfigPath, &md::class_of<QZAdminConfig>(), &config, false,
                        true) ||
        !xml_->SaveFile(config.xml_users_gui.c_str(), &md::class_of<QZGui>(), &gui, false, true)) {
      failure = "the configuration cannot be written";
      return false;
    }
    return true;
  }

  testsupport::ScratchDir scratch_;
  std::string here_;
  bool moved_ = false;
  IStrovaRoot *root_ = nullptr;
  std::unique_ptr<IEasyXML> xml_;
  testsupport::DevServer server_;
  pid_t server_pid_ = -1;
  std::thread drain_;
  std::atomic<bool> stop_{false};
  testsupport::ScriptedUserPort port_;
  std::unique_ptr<CBizProducerMain, MachineDestroyer> machine_;
};

// --- the submit

// Seconds to read the modules and write the request text of each fragment
// (fragment mode) or of each whole module (whole-file mode), as the submit
// does before each send; negative on a failure.
double TimeRequestWriting(IEasyXML &xml, const std::vector<QZModule> &modules, bool whole) {
  const auto start = Clock::now();
  auto write = [&xml](const auto &record) {
    int len = 0;
    char *text = xml.ToText(&md::class_of<std::decay_t<decltype(record)>>(), &record, false, &len);
    if (!text) return false;
    benchmark::DoNotOptimize(text[len / 2]);
    xml.FreeText(text);
    return true;
  };
  qzUploadFrag frag{};
  qzUploadModule upload{};
  for (const QZModule &module : modules) {
    std::ifstream in(module.path_local, std::ios::binary);
    if (whole) {
      upload.vec_data.resize(static_cast<size_t>(module.file_size));
      snprintf(upload.mod_info.md5, sizeof upload.mod_info.md5, "%s", module.md5);
      if (!in.read(upload.vec_data.data(), module.file_size) || !write(upload)) return -1;
      continue;
    }
    for (int i = 0; i < DBManager::FragmentCount(module.file_size); ++i) {
      int32_t from = 0, to = 0;
      DBManager::FragmentRange(module.file_size, i, &from, &to);
      snprintf(frag.mod_md5, sizeof frag.mod_md5, "%s", module.md5);
      frag.frag_idx = i;
      frag.pos_from = from;
      frag.pos_to = to;
      frag.vec_data.resize(static_cast<size_t>(to - from));
      if (!in.read(frag.vec_data.data(), to - from) || !write(frag)) return -1;
    }
  }
  return Since(start);
}

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Fragment mode is the one with the yardstick; whole-file mode has none.
void RunSubmit(benchmark::State &state, const char *name, std::vector<std::string> server_args,
               bool whole) {
  const bool yardstick = !whole;
  for (int run = 1; run <= kSubmitRuns; ++run) {
    server_args.push_back("--project");
    server_args.push_back(std::string(kLogin) + ":run" + std::to_string(run));
  }
  LoggedIn s(name, server_args);
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  const std::string folder = s.dir() + "/ver";
  double hash = 0, submit = 0, write = 0, server_cpu = 0, client_cpu = 0;
  double md5sum = 0, curl = 0, curl_cpu = 0;
  long long bytes = 0;
  int run = 0;
  for (auto _ : state) {
    ++run;
    VersionFolder version;
    std::string curl_config;
    int ranges = 0;
    if (!WriteVersionFolder(folder, static_cast<unsigned>(run * 7919 + (yardstick ? 0 : 1)),
                            version) ||
        (yardstick &&
         !WriteCurlRanges(version, s.dir() + "/ranges", s.SinkUrl(), curl_config, &ranges))) {
      state.SkipWithError("the version folder cannot be written");
      return;
    }
    bytes = version.bytes;
    QZSubmitJob job;
    snprintf(job.project, sizeof job.project, "run%d", run);
    snprintf(job.version, sizeof job.version, "1.%d", run);
    job.feature_list = "benchmark";

    const double cpu_before = CpuSeconds(s.server_pid());
    const double client_before = ProcessCpuSeconds();
    const auto start = Clock::now();
    job.modules = producer::ModulesOfFolder(folder, nullptr, &job.modified);
    const double hashed = Since(start);
    const int result = s.machine().PrjUpdateSubmit(&job, &job.modules);
    const double ours = Since(start);
    const double cpu_after = CpuSeconds(s.server_pid());
    client_cpu += ProcessCpuSeconds() - client_before;
    LoggedIn::Hub().Dispatch();
    if (result != 0 || job.modules.size() != version.files.size()) {
      state.SkipWithError(("the submit failed with code " + std::to_string(result)).c_str());
      return;
    }
    hash += hashed;
    submit += ours - hashed;
    server_cpu += cpu_after - cpu_before;
    const double written = TimeRequestWriting(s.xml(), job.modules, whole);
    if (written < 0) {
      state.SkipWithError("the request text cannot be written");
      return;
    }
    write += written;
    double theirs = 0;
    if (yardstick) {
      std::vector<std::string> args = {"md5sum"};
      args.insert(args.end(), version.files.begin(), version.files.end());
      auto t = Clock::now();
      if (!RunQuiet(args)) {
        state.SkipWithError("md5sum failed");
        return;
      }
      const double summed = Since(t);
      const double curl_before = CpuSeconds(s.server_pid());
      t = Clock::now();
      const std::string statuses = s.dir() + "/statuses";
      const bool ran = RunQuiet({"curl", "-s", "-K", curl_config}, statuses.c_str());
      const double posted = Since(t);
      std::ifstream in(statuses);
      int kept = 0;
      for (std::string line; std::getline(in, line);) kept += line == "200";
      if (!ran || kept != ranges) {
        state.SkipWithError("curl failed (is it installed?) or the sink refused a range");
        return;
      }
      curl_cpu += CpuSeconds(s.server_pid()) - curl_before;
      md5sum += summed;
      curl += posted;
      theirs = summed + posted;
    }
    state.SetIterationTime(ours + theirs);
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0) return;
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["ours_s"] = (hash + submit) / n;
  state.counters["hash_s"] = hash / n;
  state.counters["submit_s"] = submit / n;
  state.counters["write_s"] = write / n;
  state.counters["server_cpu_s"] = server_cpu / n;
  state.counters["client_cpu_s"] = client_cpu / n;
  if (yardstick) {
    state.counters["md5sum_s"] = md5sum / n;
    state.counters["curl_s"] = curl / n;
    state.counters["curl_server_cpu_s"] = curl_cpu / n;
    state.counters["ratio"] = (md5sum + curl) / (hash + submit);
  }
}

void BM_SubmitFragments(benchmark::State &state) {
  RunSubmit(state, "admin-submit-bench", {}, false);
}
BENCHMARK(BM_SubmitFragments)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kSubmitRuns);

void BM_SubmitWholeFiles(benchmark::State &state) {
  RunSubmit(state, "admin-submit-whole-bench", {"--submit-whole-files"}, true);
}
BENCHMARK(BM_SubmitWholeFiles)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kSubmitRuns);

// --- the settings file

// TinyXML's load of path and its save through a temporary file, fsync and
// rename to target; false on any failure.
bool TinyRoundTrip(const std::string &path, const std::string &target) {
  TiXmlDocument doc;
  if (!doc.LoadFile(path.c_str())) return false;
  const std::string temp = target + ".tmp";
  FILE *file = fopen(temp.c_str(), "w");
  if (!file) return false;
  const bool written = doc.SaveFile(file) && fflush(file) == 0 && fsync(fileno(file)) == 0;
  const bool closed = fclose(file) == 0;
  return written && closed && rename(temp.c_str(), target.c_str()) == 0;
}

void BM_SettingsRoundTrip(benchmark::State &state) {
  // The projects come from the stand-in's list at login: each a folder of
  // small module files.
  std::vector<std::string> args;
  const testsupport::ScratchDir modules("admin-settings-modules");
  if (modules.path.empty()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  for (int p = 1; p <= kSettingsProjects; ++p) {
    const std::string name = "project" + std::to_string(p);
    const std::string folder = modules.path + "/" + name;
    std::filesystem::create_directories(folder);
    for (int m = 1; m <= kSettingsModules; ++m) {
      std::ofstream(folder + "/module" + std::to_string(m) + ".so")
          << name << " module " << m << std::string(100, 'x');
    }
    args.push_back("--project");
    args.push_back(std::string(kLogin) + ":" + name + ":1." + std::to_string(p));
    args.push_back("--project-modules");
    args.push_back(name + "=" + folder);
  }
  LoggedIn s("admin-settings-bench", args);
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  const std::string path = s.machine().GetUserSettingsPath();
  const std::string tiny_target = s.dir() + "/tiny_user.xml";
  {
    CEasyConfig<QZUser> holder("QZUser", nullptr, s.root());
    bool whole =
        holder.LoadFile(path.c_str()) && holder.GetRecord().vec_prj.size() == kSettingsProjects;
    for (const QZProject &project : holder.GetRecord().vec_prj) {
      whole = whole && project.vec_module.size() == kSettingsModules;
    }
    if (!whole) {
      state.SkipWithError("the settings file does not hold 20 projects of 50 modules");
      return;
    }
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // As the login's load_user_settings: a holder of its own on the root.
    CEasyConfig<QZUser> holder("QZUser", nullptr, s.root());
    const bool loaded = holder.LoadFile(path.c_str());
    const bool saved = s.machine().SaveUserSettings();
    const double one = Since(start);
    start = Clock::now();
    const bool tiny = TinyRoundTrip(path, tiny_target);
    const double other = Since(start);
    if (!loaded || !saved || !tiny) {
      state.SkipWithError(!tiny ? "TinyXML's round trip failed" : "our round trip failed");
      return;
    }
    ours += one;
    theirs += other;
    state.SetIterationTime(one + other);
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || ours <= 0 || theirs <= 0) return;
  struct stat info {};
  stat(path.c_str(), &info);
  state.counters["file_KiB"] = static_cast<double>(info.st_size) / 1024;
  state.counters["ours_per_s"] = n / ours;
  state.counters["tinyxml_per_s"] = n / theirs;
  state.counters["ratio"] = theirs / ours;
}
// A fixed count: each call starts a stand-in and logs a machine in.
BENCHMARK(BM_SettingsRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
