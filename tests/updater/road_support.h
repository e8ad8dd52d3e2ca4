// The update roads over real processes: each test runs in a temporary folder
// holding copies of the sample host, libtovix.so and QzUpdater, the host's
// version-1 files and a folder the stand-in publishes as version 2.0. The
// test is the subreaper of everything its host starts (the updater, the
// restarted host), and kills what is left at its end: every process whose
// program file lies in the test's folder is its own.
//
// QzUpdater in the host folder is a small wrapper around the real program's
// copy that notes its exit status in a file, since the host, not the test,
// is its parent while the host runs.
#pragma once

#include <dirent.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/guid_md5_base64.h"
#include "devserver_process.h"
#include "host_folder.h"
#include "wait.h"

namespace roads {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::DevServer;

inline void WriteFile(const std::string &path, const std::string &bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::vector<std::string> ReadLines(const std::string &path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string Md5Of(const std::string &path) {
  char md5[33] = {};
  return CEasyMD5::HashFile(path.c_str(), md5) ? std::string(md5) : std::string();
}

inline unsigned ModeOf(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Lines that hold text.
inline size_t CountHolding(const std::vector<std::string> &lines, const std::string &text) {
  size_t found = 0;
  for (const std::string &line : lines) found += line.find(text) != std::string::npos;
  return found;
}

inline bool Contains(const std::vector<std::string> &lines, const std::string &text) {
  return CountHolding(lines, text) > 0;
}

// Reads the child's lines into seen until n lines of seen hold text; false
// when they did not come within the limit.
inline bool ReadUntil(ChildProcess &child, std::vector<std::string> &seen, const std::string &text,
                      size_t n, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (CountHolding(seen, text) < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::string line = child.NextLine(left);
    if (line.empty()) return false;
    seen.push_back(std::move(line));
  }
  return true;
}

// Rows of the host's queue not yet delivered; -1 when it cannot be read.
inline int QueuedRows(const std::string &db_path) {
  sqlite3 *db = nullptr;
  int count = -1;
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM tb_kvl_cmd WHERE status <> 'ST_KVL_DELETED'", -1,
                         &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    count = sqlite3_column_int(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return count;
}

class RoadTest : public e2e::EndToEndTest {
 protected:
  // The host program's name in the folder; a test that kills by name gives
  // one of its own, since every process of that name is reached.
  void SetUpRoad(const std::string &host_name = "sample_host") {
    namespace fs = std::filesystem;
    host_name_ = host_name;
    if (host_name_ != "sample_host") fs::rename(dir() + "/sample_host", dir() + "/" + host_name_);
    fs::copy_file(QZUPDATER_PATH, dir() + "/QzUpdater.bin");
    WriteFile(dir() + "/QzUpdater",
              "#!/bin/sh\n"
              "\"$(dirname \"$0\")/QzUpdater.bin\" \"$@\"\n"
              "code=$?\n"
              "echo \"exit $code\" >> '" +
                  ExitsPath() + "'\n" + "exit $code\n");
    ASSERT_EQ(chmod((dir() + "/QzUpdater").c_str(), 0755), 0);

    // Version 1 in the host folder.
    WriteFile(dir() + "/data.txt", "data of version 1\n");
    WriteFile(dir() + "/keep.txt", "the same in both versions\n");
    // Version 2: the host program with bytes appended (still runnable), a
    // larger data file spanning fragments, a new file in a new folder.
    fs::create_directories(publish_);
    std::string host = testsupport::ReadFile(HostPath());
    host += "\nversion 2.0 of the sample host\n";
    WriteFile(publish_ + "/" + host_name_, host);
    ASSERT_EQ(chmod((publish_ + "/" + host_name_).c_str(), 0755), 0);
    std::string data;
    for (int i = 0; data.size() < 300 * 1024; ++i)
      data += "data of version 2, line " + std::to_string(i) + "\n";
    WriteFile(publish_ + "/data.txt", data);
    WriteFile(publish_ + "/keep.txt", "the same in both versions\n");
    WriteFile(publish_ + "/plugins/extra.txt", "a plugin new in 2.0\n");
  }

  void TearDown() override {
    // Kept with the folder of a failed test.
    std::ofstream out(dir() + "/host-output.txt");
    for (const std::string &line : host_out_) out << line << '\n';
    KillLeftovers();
    e2e::EndToEndTest::TearDown();
  }

  std::string HostPath() const { return dir() + "/" + host_name_; }
  std::string ExitsPath() const { return dir() + "/updater-exits.txt"; }
  std::string HostListPath() const { return dir() + "/host_modules.md5"; }

  // The stand-in with the switches every road shares, then extra. Unless
  // extra says otherwise, updates of the host program are allowed and the
  // library in the folder is the published one.
  bool StartServer(const std::vector<std::string> &extra) {
    const auto has = [&](const char *name) {
      return std::find(extra.begin(), extra.end(), name) != extra.end();
    };
    // clang-format off
    std::vector<std::string> args = {
        "--ipc-name", ipc_name_, "--sleep-conn", "1", "--ipc-timeout", "20",
        "--publish", publish_, "--publish-md5-local", "--publish-features", "faster start",
        "--db", dir() + "/devserver.db"};
    // clang-format on
    if (!has("--allow-mode")) args.insert(args.end(), {"--allow-mode", "4"});
    if (!has("--tovix-file"))
      args.insert(args.end(), {"--tovix-md5", Md5Of(dir() + "/libtovix.so")});
    args.insert(args.end(), extra.begin(), extra.end());
    if (!server_.Start(args)) return false;
    return setenv("TOVIX_KVL_SERVER", server_.KvlAddress().c_str(), 1) == 0;
  }

  // The host's start steps, then rest.
  std::vector<std::string> HostArgs(const std::vector<std::string> &before,
                                    const std::vector<std::string> &after) const {
    std::vector<std::string> args = {HostPath()};
    args.insert(args.end(), before.begin(), before.end());
    for (const std::string &step : {std::string("init"), std::string("start"), login_,
                                    std::string("demo"), std::string("1.0")}) {
      args.push_back(step);
    }
    args.insert(args.end(), after.begin(), after.end());
    return args;
  }

  // The exit statuses the wrapper noted, once n are there.
  std::vector<std::string> WaitExits(size_t n, std::chrono::milliseconds limit = 120s) {
    testsupport::WaitUntil([&] { return ReadLines(ExitsPath()).size() >= n; }, limit);
    return ReadLines(ExitsPath());
  }

  // A script of this folder (the updater's wrapper) runs in its shell:
  // the script is the first or second word of its command line. A process
  // amid its exec already shows its new program but not yet its command
  // line (a spawner that waits for the exec resumes then, and may exit):
  // it is judged once the command line is there, or when it is gone.
  static bool StartedFromHere(pid_t pid, const std::string &prefix) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string line;
    testsupport::WaitUntil([&] {
      line = testsupport::ReadFile(proc + "/cmdline");
      char exe[4096];
      return !line.empty() || readlink((proc + "/exe").c_str(), exe, sizeof exe) <= 0;
    });
    std::istringstream in(line);
    std::string word;
    for (int i = 0; i < 2 && std::getline(in, word, '\0'); ++i) {
      if (word.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // Pids of the processes whose program lies in this test's folder.
  std::vector<pid_t> OwnProcesses() const {
    std::vector<pid_t> pids;
    DIR *proc = opendir("/proc");
    if (!proc) return pids;
    const std::string prefix = dir() + "/";
    while (const dirent *entry = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
      if (pid <= 0) continue;
      char exe[4096];
      const ssize_t n =
          readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
      if (n <= 0) continue;
      if (std::string(exe, static_cast<size_t>(n)).rfind(prefix, 0) == 0 ||
          StartedFromHere(pid, prefix)) {
        pids.push_back(pid);
      }
    }
    closedir(proc);
    return pids;
  }

  // Reaps what ended (the subreaper's duty); true once nothing of this test
  // runs any more.
  bool NoneLeft(std::chrono::milliseconds limit) {
    return testsupport::WaitUntil(
        [&] {
          while (waitpid(-1, nullptr, WNOHANG) > 0) {
          }
          return OwnProcesses().empty();
        },
        limit);
  }

  void KillLeftovers() {
    for (pid_t pid : OwnProcesses()) kill(pid, SIGKILL);
    NoneLeft(10s);
  }

  // The host's lines until one starts with prefix (see LinesUntil); every
  // line read from the host's pipe is kept. The updater and a host it
  // restarts have their standard streams on /dev/null: their lines are in
  // UpdaterLog and in the file a restarted host's "output" step names.
  std::vector<std::string> Lines(ChildProcess &host, const std::string &prefix,
                                 std::chrono::milliseconds limit) {
    std::vector<std::string> lines = host.LinesUntil(prefix, limit);
    host_out_.insert(host_out_.end(), lines.begin(), lines.end());
    return lines;
  }
  // Reads the host's lines until a new one holds text; false when none did
  // within the limit.
  bool WaitHostText(ChildProcess &host, const std::string &text, std::chrono::milliseconds limit) {
    return ReadUntil(host, host_out_, text, CountHolding(host_out_, text) + 1, limit);
  }
  // The updaters' run logs in the host folder ("./log/qzupdater.log", and
  // "./log/qzupdater-2.log" ... of updaters that ran beside another), line
  // by line.
  std::vector<std::string> UpdaterLog() const {
    std::vector<std::string> lines;
    const std::string folder = dir() + "/log";
    if (!std::filesystem::is_directory(folder)) return lines;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("qzupdater", 0) != 0) continue;
      for (std::string &line : ReadLines(entry.path().string())) lines.push_back(std::move(line));
    }
    return lines;
  }

  // The lines of a restarted host's output file once one of them starts
  // with prefix, or what it holds when none did within the limit.
  std::vector<std::string> RestartedLines(const std::string &prefix,
                                          std::chrono::milliseconds limit) const {
    testsupport::WaitUntil(
        [&] {
          for (const std::string &line : ReadLines(RestartedOutput())) {
            if (line.rfind(prefix, 0) == 0) return true;
          }
          return false;
        },
        limit);
    return ReadLines(RestartedOutput());
  }
  // The step file of a restarted host: its lines go to RestartedOutput, then
  // the steps.
  void WriteRestartSteps(const std::string &steps) const {
    WriteFile(RestartStepsPath(), "output " + RestartedOutput() + " " + steps);
  }
  std::string RestartStepsPath() const { return dir() + "/restart.txt"; }
  std::string RestartedOutput() const { return dir() + "/restarted-output.txt"; }

  // Reads the stand-in's lines while it runs until n of them hold text;
  // false when they did not come within the limit.
  bool WaitServerLines(const std::string &text, size_t n, std::chrono::milliseconds limit) {
    return ReadUntil(server_, server_seen_, text, n, limit);
  }

  // The stand-in's received lines, after it stopped.
  std::vector<std::string> ServerLines() {
    server_.Stop(SIGTERM);
    for (std::string &line : server_.LinesUntil("\x7f", 10s))
      server_seen_.push_back(std::move(line));
    return server_seen_;
  }

  // The first process of this test running the program file name.
  pid_t OwnProcess(const std::string &name) const {
    for (pid_t pid : OwnProcesses()) {
      char exe[4096];
      const ssize_t n =
          readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
      if (n > 0 && std::string(exe, static_cast<size_t>(n)) == dir() + "/" + name) return pid;
    }
    return 0;
  }

  const std::string publish_ = dir() + "/published";
  // Names of this test alone: tests run side by side.
  const std::string ipc_name_ = "road-" + std::to_string(getpid());
  const std::string login_ = "road" + std::to_string(getpid());
  std::string host_name_ = "sample_host";
  DevServer server_;
  std::vector<std::string> server_seen_;
  std::vector<std::string> host_out_;
};

}  // namespace roads
