// The project update list's step 1 without the window, against a shell
// yardstick over the same files.
//
// Fixture (made once in ./compare_bench under the working folder): 10,000
// files in 100 folders, 0 to 64 KiB each (about 310 MiB), and 10,000 server
// modules: most equal, every 20th changed, every 50th local file unknown to
// the server, and 200 modules only on the server.
//
// - BM_CompareStep1: the scan (EnumFolderFiles), the rows, the hashing
//   (CollectModules), the compare and the mark texts. Yardstick, alternated
//   in the same iteration with the page cache warm:
//   find DIR -type f -print0 | xargs -0 md5sum | sort. ratio = yardstick time
//   / ours (goal: at least 0.9; hashing dominates both, so the goal checks
//   that the rest adds little).
// - BM_CompareAlone: CompareModules over the fixture's rows with their MD5s
//   given. No goal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "admin/tools.h"
#include "common/guid_md5_base64.h"
#include "common/text_cut.h"
#include "ui_logic/module_compare.h"
#include "ui_logic/module_rows.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kServerOnly = 200;

struct Fixture {
  std::string folder;
  QZProject server{};
  std::vector<QZModule> hashed;  // the local rows with their MD5s, for the compare alone
  std::string failure;
};

const Fixture &TheFixture() {
  static const Fixture fixture = [] {
    Fixture f;
    f.folder = fs::absolute("compare_bench").string();
    std::error_code error;
    fs::remove_all(f.folder, error);
    std::mt19937 random(18);
    std::vector<char> bytes(64 * 1024);
    for (char &b : bytes) b = static_cast<char>(random());
    CEasyMD5 md5;
    for (int d = 0; d < kFolders; ++d) {
      const std::string sub = "d" + std::to_string(d);
      fs::create_directories(f.folder + "/" + sub, error);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const int n = d * kFilesPerFolder + i;
        const std::string name = sub + "/f" + std::to_string(i) + ".bin";
        const size_t size = random() % (bytes.size() + 1);
        bytes[0] = static_cast<char>(n);
        bytes[1] = static_cast<char>(n >> 8);
        std::ofstream(f.folder + "/" + name, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(size));
        QZModule local{};
        CopyCutChars(local.module, name);
        local.path_from_ver_dir = name;
        CopyCutChars(local.md5, std::string(md5.Hash(bytes.data(), static_cast<int64_t>(size))));
        f.hashed.push_back(local);
        if (n % 50 == 49) continue;  // only local
        QZModule server = local;
        if (n % 20 == 7) CopyCutChars(server.md5, std::string(32, 'A'));  // changed
        f.server.vec_module.push_back(server);
      }
    }
    for (int i = 0; i < kServerOnly; ++i) {
      QZModule server{};
      CopyCutChars(server.module, "gone/g" + std::to_string(i) + ".bin");
      CopyCutChars(server.md5, std::string(32, 'B'));
      f.server.vec_module.push_back(server);
    }
    return f;
  }();
  return fixture;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Step 1 as the dialog runs it, without the window; the number of marks.
int StepOne(const Fixture &f) {
  std::vector<std::string> paths;
  EnumFolderFiles(f.folder.c_str(), "*", paths, true, 0);
  std::vector<ui_logic::ModuleRow> rows;
  rows.reserve(paths.size());
  for (const std::string &path : paths) {
    const std::string name = path.substr(f.folder.size() + 1);
    rows.push_back({name, path, name});
  }
  std::vector<producer::FileHash> outcomes;
  const std::vector<QZModule> modules = ui_logic::CollectModules(rows, &outcomes);
  const ui_logic::CompareOutcome out =
      ui_logic::CompareModules(modules, outcomes, &f.server, "", "");
  std::vector<std::string> status(rows.size());
  int marked = 0;
  for (size_t i = 0; i < out.marks.size(); ++i) {
    status[i] = ui_logic::MarkText(out.marks[i]);
    marked += !status[i].empty();
  }
  return marked;
}

// The shell pipeline over the folder, its output to /dev/null; true when it ended with 0.
bool Yardstick(const std::string &folder) {
  const std::string command = "find '" + folder + "' -type f -print0 | xargs -0 md5sum | sort";
  const char *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_CompareStep1(benchmark::State &state) {
  const Fixture &f = TheFixture();
  // Warm the page cache for both.
  StepOne(f);
  if (!Yardstick(f.folder)) {
    state.SkipWithError("the find | xargs md5sum | sort pipeline failed");
    return;
  }
  double ours = 0, theirs = 0;
  int marked = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    marked = StepOne(f);
    const double one = Seconds(start);
    start = Clock::now();
    if (!Yardstick(f.folder)) {
      state.SkipWithError("the find | xargs md5sum | sort pipeline failed");
      return;
    }
    const double other = Seconds(start);
    ours += one;
    theirs += other;
    state.SetIterationTime(one + other);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["yardstick_s"] = theirs / n;
  state.counters["ratio"] = ours > 0 ? theirs / ours : 0;
  state.counters["marked"] = marked;
}
BENCHMARK(BM_CompareStep1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CompareAlone(benchmark::State &state) {
  const Fixture &f = TheFixture();
  const std::vector<producer::FileHash> outcomes(f.hashed.size(), producer::FileHash::kHashed);
  for (auto _ : state) {
    ui_logic::CompareOutcome out = ui_logic::CompareModules(f.hashed, outcomes, &f.server, "", "");
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(f.hashed.size());
  state.counters["server_modules"] = static_cast<double>(f.server.vec_module.size());
}
BENCHMARK(BM_CompareAlone)->Unit(benchmark::kMillisecond);

}  // namespace
