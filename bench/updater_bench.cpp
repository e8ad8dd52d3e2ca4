// The updater's benchmarks, one section each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/guid_md5_base64.h"
#include "common/text_cut.h"
#include "updater/version_check.h"

extern char **environ;

// ---- Classification ----------------------------------------------------------
//
// SortModules with b_md5_local_file true over a host folder of a few large and
// many small files (created once in a temporary folder, so the page cache is
// warm), every module unchanged so each file is hashed whole; against md5sum
// over the same files in the same run, started as a process. BM_SortRatio
// alternates the two inside each iteration and reports both rates and their
// ratio (goal: the sorting at least as fast as md5sum, ratio >= 1).
namespace sort_bench {

constexpr int kLargeFiles = 4;
constexpr size_t kLargeBytes = size_t{48} << 20;
constexpr int kSmallFiles = 600;
constexpr size_t kSmallBytes = size_t{96} << 10;

// The host folder with its files, and a description listing each of them
// with its MD5; removed at exit.
struct HostFolder {
  HostFolder() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/updater-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    dir = pattern;
    std::mt19937_64 random(7);
    std::vector<char> bytes;
    auto add = [&](const std::string &name, size_t size) {
      bytes.resize(size);
      for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t word = random();
        memcpy(bytes.data() + i, &word, 8);
      }
      std::ofstream(dir + "/" + name, std::ios::binary).write(bytes.data(), bytes.size());
      char md5[CEasyMD5::kTextSize];
      CEasyMD5::HashTo(bytes.data(), static_cast<int64_t>(size), md5);
      rscModule module{};
      CopyCut(module.module, name);
      module.path_in_target = name;
      CopyCut(module.md5, md5);
      module.file_size = static_cast<int32_t>(size);
      description.vec_resouce.push_back(module);
      files.push_back(dir + "/" + name);
      total_bytes += size;
    };
    std::filesystem::create_directory(dir + "/lib");
    for (int i = 0; i < kLargeFiles; ++i) add("large" + std::to_string(i) + ".bin", kLargeBytes);
    for (int i = 0; i < kSmallFiles; ++i) {
      add("lib/small" + std::to_string(i) + ".so", kSmallBytes + static_cast<size_t>(i) * 8);
    }
    description.b_md5_local_file = true;
    CopyCut(host.dir_host_bin, dir);
  }
  ~HostFolder() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  std::string dir;
  std::vector<std::string> files;
  size_t total_bytes = 0;
  rscProject description{};
  QZHostProgram host{};
};

HostFolder &Folder() {
  static HostFolder folder;
  return folder;
}

// One sorting; true when every module came out unchanged.
bool Sort(HostFolder &folder) {
  const updater::ModuleSort sort =
      updater::SortModules(folder.description, folder.host, {}, nullptr);
  return sort.outcome == updater::kVerLast;
}

// md5sum over every file, its output dropped; true when it ended with 0.
bool Md5sum(const HostFolder &folder) {
  std::vector<char *> argv;
  std::string program = "md5sum";
  argv.push_back(program.data());
  std::vector<std::string> files = folder.files;
  for (std::string &file : files) argv.push_back(file.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, "md5sum", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_SortModules(benchmark::State &state) {
  HostFolder &folder = Folder();
  if (folder.dir.empty() || !Sort(folder)) {
    state.SkipWithError("no host folder, or a module did not come out unchanged");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(Sort(folder));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * folder.total_bytes));
}
BENCHMARK(BM_SortModules)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Md5sum(benchmark::State &state) {
  HostFolder &folder = Folder();
  if (folder.dir.empty() || !Md5sum(folder)) {
    state.SkipWithError("md5sum did not run");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(Md5sum(folder));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * folder.total_bytes));
}
BENCHMARK(BM_Md5sum)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SortRatio(benchmark::State &state) {
  using Clock = std::chrono::steady_clock;
  HostFolder &folder = Folder();
  if (folder.dir.empty() || !Sort(folder) || !Md5sum(folder)) {
    state.SkipWithError("the sorting or md5sum failed");
    return;
  }
  Clock::duration sort{}, md5sum{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(Sort(folder));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(Md5sum(folder));
    const auto t2 = Clock::now();
    sort += t1 - t0;
    md5sum += t2 - t1;
  }
  const double mib = static_cast<double>(state.iterations()) * folder.total_bytes / (1 << 20);
  const double sort_s = std::chrono::duration<double>(sort).count();
  const double md5sum_s = std::chrono::duration<double>(md5sum).count();
  state.counters["files"] = static_cast<double>(folder.files.size());
  state.counters["sort_MiBps"] = mib / sort_s;
  state.counters["md5sum_MiBps"] = mib / md5sum_s;
  state.counters["ratio"] = md5sum_s / sort_s;  // rate of the sorting / md5sum
}
BENCHMARK(BM_SortRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace sort_bench
