// The producer's roads over real processes: the display-free driver, with
// copies of both libraries beside it, runs the core's steps (create, submit,
// grant, delete, log-out) in a folder of its own against the stand-in server,
// whose state file lies in a sub-folder. Each test has its own login,
// project, single-instance name and IPC name. The test is the subreaper of
// what it starts and kills, at its end, only its own leftovers.
//
// After each road no password and no login token is in any file of the
// driver's folder or in the driver's output, and the secret files are the
// owner's only.
#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "admin_standin.h"
#include "common/guid_md5_base64.h"
#include "devserver_process.h"
#include "random_bytes.h"
#include "temp_dir.h"
#include "tovix.h"
#include "wait.h"

namespace producer_roads_test {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::DevServer;
using testsupport::PostedRequests;
using testsupport::ReadReceived;
using testsupport::Received;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr size_t kFrag = 131072;

void WriteFile(const std::string &path, const std::string &bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

unsigned ModeOf(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The upper-case MD5 of the file's bytes, read in blocks (the folders hold
// whole programs); "" when it cannot be read.
std::string Md5Of(const std::string &path) {
  CEasyMD5 md5;
  if (const char *text = md5.HashFile(path)) return text;
  // HashFile gives nothing for an empty file: its digest is that of no bytes.
  std::error_code ec;
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == 0) return md5.Hash("", 0);
  return "";
}

// The rows of a query on the stand-in's state file, each a list of texts.
std::vector<Lines> Query(const std::string &db, const std::string &sql,
                         const std::vector<std::string> &binds = {}) {
  std::vector<Lines> rows;
  sqlite3 *store = nullptr;
  sqlite3_stmt *statement = nullptr;
  if (sqlite3_open_v2(db.c_str(), &store, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(store, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    for (size_t i = 0; i < binds.size(); ++i) {
      sqlite3_bind_text(statement, static_cast<int>(i + 1), binds[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      Lines row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        const unsigned char *text = sqlite3_column_text(statement, c);
        row.emplace_back(text ? reinterpret_cast<const char *>(text) : "");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(store);
  return rows;
}

// A field's value in a recorded request line ("..., key=value, ...").
std::string FieldOf(const std::string &line, const std::string &key) {
  const size_t at = line.find(", " + key + "=");
  if (at == std::string::npos) return "?";
  const size_t from = at + key.size() + 3;
  const size_t to = line.find(',', from);
  return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// "frag MD5 I [A,B)" for a recorded fragment.
std::string FragmentOf(const Received &row) {
  return "frag " + FieldOf(row.line, "mod_md5") + " " + FieldOf(row.line, "frag_idx") + " [" +
         FieldOf(row.line, "pos_from") + "," + FieldOf(row.line, "pos_to") + ")";
}

// The fragments a module of size bytes is sent in, from fragment first.
Lines FragmentsFor(const std::string &md5, size_t size, size_t first = 0) {
  Lines out;
  for (size_t i = first; i * kFrag < size; ++i) {
    out.push_back("frag " + md5 + " " + std::to_string(i) + " [" + std::to_string(i * kFrag) + "," +
                  std::to_string(std::min(size, (i + 1) * kFrag)) + ")");
  }
  return out;
}

struct DriverRun {
  std::optional<int> status;
  Lines lines;

  bool Has(const std::string &line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool AnyHolds(const std::string &text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
      return line.find(text) != std::string::npos;
    });
  }
  Lines Starting(const std::string &prefix) const {
    Lines out;
    for (const std::string &line : lines) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  // The project list printed after the last step whose result line starts
  // with result_prefix ("result submit").
  Lines ListAfter(const std::string &result_prefix) const {
    Lines out;
    auto it = std::find_if(lines.rbegin(), lines.rend(), [&](const std::string &line) {
      return line.rfind(result_prefix, 0) == 0;
    });
    if (it == lines.rend()) return {"no " + result_prefix};
    for (auto line = it.base(); line != lines.end() && line->rfind("list ", 0) == 0; ++line) {
      out.push_back(*line);
    }
    return out;
  }
  std::string LastProgress() const {
    const Lines progress = Starting("progress ");
    return progress.empty() ? "" : progress.back();
  }
};

class ProducerRoad : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const char *file : {ADMIN_DRIVER_PATH, SV_LIBRARY_PATH, TOVIX_LIB_PATH}) {
      fs::copy_file(file, dir() + "/" + fs::path(file).filename().string());
    }
    fs::create_directories(dir() + "/config");
    fs::create_directories(dir() + "/server");
    fs::copy_file(std::string(ADMIN_CONFIG_DIR) + "/gui_default.xml",
                  dir() + "/config/gui_default.xml");
  }

  void TearDown() override {
    server_.reset();
    KillOwnLeftovers();
  }

  // The stand-in with the row's account and extra switches, on the row's
  // state file (a restart keeps it).
  void StartServer(std::vector<std::string> extra = {}, bool with_account = true,
                   bool enable_tovix = true) {
    std::vector<std::string> args = {"--db", db_, "--ipc-name", ipc_name_};
    if (with_account) args.insert(args.end(), {"--account", login_ + ":" + password_});
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<DevServer>();
    ASSERT_TRUE(server_->Start(args));
    // The roads read what it recorded from its state file; a long submit
    // writes more lines than its pipe holds.
    server_->Drain();
    ASSERT_EQ(setenv("TOVIX_KVL_SERVER", server_->KvlAddress().c_str(), 1), 0);
    ASSERT_TRUE(testsupport::WriteAdminConfig(
        std::string(ADMIN_CONFIG_DIR) + "/qz_admin_root.xml", dir() + "/config/qz_admin_root.xml",
        {"Tovix Admin producer road", lock_name_, login_,
         "http://127.0.0.1:" + std::to_string(server_->http_port), enable_tovix}));
  }

  std::vector<std::string> DriverArgs(std::vector<std::string> steps) const {
    std::vector<std::string> args = {dir() + "/tvx-admin-driver", "--login",
                                     login_ + ":" + password_, "--submit-pause-ms", "0"};
    args.insert(args.end(), steps.begin(), steps.end());
    return args;
  }

  DriverRun Finish(ChildProcess &driver) {
    DriverRun run;
    run.lines = driver.LinesUntil("end", 120s);
    run.status = driver.WaitExit(30s);
    outputs_.insert(outputs_.end(), run.lines.begin(), run.lines.end());
    return run;
  }

  DriverRun RunDriver(std::vector<std::string> args) {
    ChildProcess driver;
    if (!driver.Run(std::move(args))) return {};
    return Finish(driver);
  }

  // Writes the files (relative name, bytes) into the folder name; its path.
  std::string Folder(const std::string &name,
                     const std::vector<std::pair<std::string, std::string>> &files) {
    const std::string folder = dir() + "/" + name;
    for (const auto &[file, bytes] : files) WriteFile(folder + "/" + file, bytes);
    return folder;
  }

  // Relative name -> MD5 of each file of the folder.
  static std::map<std::string, std::string> FolderMd5s(const std::string &folder) {
    std::map<std::string, std::string> out;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        out[fs::relative(entry.path(), folder).string()] = Md5Of(entry.path().string());
      }
    }
    return out;
  }

  // The project rows the stand-in lists for the name (frozen copies aside).
  std::string ProjectWhere() const { return "project = ?1 AND status <> 'PRJ_FREEZE'"; }

  std::optional<std::string> ServerVersion(const std::string &project) const {
    const std::vector<Lines> rows =
        Query(db_, "SELECT version FROM tb_qz_project WHERE " + ProjectWhere(), {project});
    if (rows.size() != 1) return std::nullopt;
    return rows[0][0];
  }

  std::string ServerOpenTo(const std::string &project) const {
    const std::vector<Lines> rows =
        Query(db_, "SELECT reg_open_to FROM tb_qz_project WHERE " + ProjectWhere(), {project});
    return rows.size() == 1 ? rows[0][0] : "?";
  }

  // Module -> MD5 of the project at the stand-in.
  std::map<std::string, std::string> ServerModules(const std::string &project) const {
    std::map<std::string, std::string> out;
    for (const Lines &row :
         Query(db_,
               "SELECT module, md5 FROM tb_qz_module WHERE prj_id IN (SELECT id FROM tb_qz_project "
               "WHERE " +
                   ProjectWhere() + ")",
               {project})) {
      out[row[0]] = row[1];
    }
    return out;
  }

  // The stand-in holds the folder as the project's modules, each stored
  // file with its MD5.
  void ExpectHeldAsFolder(const std::string &project, const std::string &folder) {
    const std::map<std::string, std::string> want = FolderMd5s(folder);
    EXPECT_EQ(ServerModules(project), want);
    for (const auto &[name, md5] : want) {
      EXPECT_EQ(Md5Of(db_ + ".store/" + md5), md5) << name;
    }
  }

  // The fragments the stand-in recorded, from record number `from` on.
  Lines FragmentsSent(size_t from = 0) const {
    Lines out;
    const std::vector<Received> rows = ReadReceived(db_);
    for (size_t i = from; i < rows.size(); ++i) {
      if (rows[i].cls == "qzUploadFrag") out.push_back(FragmentOf(rows[i]));
    }
    return out;
  }

  size_t RecordCount() const { return ReadReceived(db_).size(); }

  // No password and no login token the stand-in saw in any file of the
  // driver's folder (the stand-in's own state aside) or in its output; the
  // secret files are the owner's only.
  void ExpectNoSecrets(const Lines &more_secrets = {}) {
    Lines secrets = {password_};
    secrets.insert(secrets.end(), more_secrets.begin(), more_secrets.end());
    for (const Received &row : ReadReceived(db_)) {
      const size_t eq = row.cookie.find('=');
      if (eq != std::string::npos && eq + 1 < row.cookie.size()) {
        secrets.push_back(row.cookie.substr(eq + 1));
      }
    }
    std::sort(secrets.begin(), secrets.end());
    secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
    ASSERT_GT(secrets.size(), 0u);
    const std::string server = dir() + "/server";
    for (const auto &entry : fs::recursive_directory_iterator(dir())) {
      const std::string path = entry.path().string();
      if (!entry.is_regular_file() || path.rfind(server, 0) == 0) continue;
      const std::string text = testsupport::ReadFile(path);
      for (const std::string &secret : secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << path;
      }
    }
    for (const std::string &line : outputs_) {
      for (const std::string &secret : secrets) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
    for (const std::string &file :
         {dir() + "/config/login_list.xml", dir() + "/users/" + login_ + "/user_main.xml"}) {
      if (fs::exists(file)) {
        EXPECT_EQ(ModeOf(file), 0600u) << file;
      }
    }
  }

  // Children of this test (the subreaper) whose program lies in its folder.
  void KillOwnLeftovers() {
    DIR *proc = opendir("/proc");
    if (!proc) return;
    const std::string prefix = dir() + "/";
    while (const dirent *entry = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
      if (pid <= 0) continue;
      std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
      std::string stat_text;
      std::getline(stat_file, stat_text);
      const size_t close = stat_text.rfind(')');
      int parent = 0;
      if (close == std::string::npos ||
          sscanf(stat_text.c_str() + close + 1, " %*c %d", &parent) != 1 || parent != getpid()) {
        continue;
      }
      char exe[4096];
      const ssize_t n =
          readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
      if (n > 0 && std::string(exe, static_cast<size_t>(n)).rfind(prefix, 0) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    closedir(proc);
  }

  // Distinct per test: the pid alone may repeat when two trees' tests run in
  // separate pid namespaces that share the lock's and IPC's place.
  const std::string tag_ =
      std::to_string(getpid()) + "x" + std::to_string(std::random_device{}() % 100000);
  const std::string login_ = "p" + tag_;
  // Passwords hold at most 15 bytes at the stand-in.
  const std::string password_ = "pw" + tag_;
  const std::string lock_name_ = "producer-road-" + tag_;
  const std::string ipc_name_ = "prd_road_" + tag_;
  const std::string db_ = dir() + "/server/state.db";
  std::unique_ptr<DevServer> server_;
  Lines outputs_;
};

// ---- The whole producer road --------------------------------------------------

TEST_F(ProducerRoad, RegisterCreateSubmitGrantAndLogOut) {
  StartServer({}, false);
  const std::string project = "发布项目";
  const std::string several = testsupport::RandomBytes(3 * kFrag + 100, 7);
  const std::string folder = Folder("version", {{"empty.dat", ""},
                                                {"frags.bin", several},
                                                {"readme.txt", "notes of the version\n"},
                                                {"子目录/数据-χ.txt", "数据\n"}});
  const std::string bound = dir() + "/bound.cfg";
  WriteFile(bound, "bound to the version\n");
  const DriverRun run = RunDriver({dir() + "/tvx-admin-driver",
                                   "--register",
                                   login_ + ":" + password_,
                                   "--submit-pause-ms",
                                   "0",
                                   "create",
                                   project,
                                   dir() + "/projects/release",
                                   "linux",
                                   "submit",
                                   project,
                                   "1.0",
                                   folder,
                                   "first notes",
                                   bound,
                                   "grant",
                                   project,
                                   "1.0",
                                   ".+",
                                   "logout"});
  ASSERT_EQ(run.status, std::optional<int>(0)) << testing::PrintToString(run.lines);
  for (const char *line : {"event 9 EVT_ADD_PROJECT_OK", "event 11 EVT_SUBMIT_START",
                           "event 12 EVT_SUBMIT_DONE", "event 6 EVT_LOG_OUT", "result logout 0"}) {
    EXPECT_TRUE(run.Has(line)) << line;
  }
  EXPECT_TRUE(run.Has("opened " + project));
  EXPECT_TRUE(run.Has("result create " + project + " 0"));
  EXPECT_EQ(run.ListAfter("result create"), (Lines{"list " + project + " version= open="}));
  EXPECT_TRUE(run.Has("result submit " + project + " 0"));
  EXPECT_EQ(run.ListAfter("result submit"), (Lines{"list " + project + " version=1.0 open="}));
  EXPECT_TRUE(run.Has("result grant " + project + " 0"));
  EXPECT_EQ(run.ListAfter("result grant"), (Lines{"list " + project + " version=1.0 open=.+"}));
  // The start, 6 fragments, 4 module requests, the end.
  EXPECT_EQ(run.LastProgress(), "progress 12 12 项目 - '" + project + "', 版本 - '1.0' 提交成功!!");

  // Every request in order, the cookie only after the login, always its token.
  const std::vector<Received> posted = PostedRequests(ReadReceived(db_));
  const std::map<std::string, std::string> md5s = FolderMd5s(folder);
  Lines want = {"qzIntroduce",          "qzRegister",      "qzLogin",
                "qzQueryFeatureUpdate", "qzCreateProject", "qzPrjSubmitStart"};
  for (const char *module : {"empty.dat", "frags.bin", "readme.txt", "子目录/数据-χ.txt"}) {
    const std::string path = folder + "/" + module;
    const Lines frags = FragmentsFor(md5s.at(module), fs::file_size(path));
    want.insert(want.end(), frags.begin(), frags.end());
    want.push_back("qzUploadModule");
  }
  want.insert(want.end(), {"qzPrjSubmitEnd", "qzQueryFeatureUpdate", "qzAUdpToPrg",
                           "qzQueryFeatureUpdate", "qzLogOut"});
  Lines seen;
  for (const Received &row : posted) {
    seen.push_back(row.cls == "qzUploadFrag" ? FragmentOf(row) : row.cls);
  }
  EXPECT_EQ(seen, want);
  ASSERT_EQ(posted.size(), want.size());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(posted[i].cookie, "") << posted[i].cls;
  ASSERT_FALSE(posted[3].cookie.empty());
  for (size_t i = 3; i < posted.size(); ++i) {
    EXPECT_EQ(posted[i].cookie, posted[3].cookie) << posted[i].cls;
  }

  EXPECT_EQ(ServerVersion(project), std::optional<std::string>("1.0"));
  EXPECT_EQ(ServerOpenTo(project), ".+");
  EXPECT_EQ(Query(db_,
                  "SELECT feature_list, binded_file, vec_version_bind FROM tb_qz_project WHERE " +
                      ProjectWhere(),
                  {project}),
            (std::vector<Lines>{{"first notes", bound, "bound to the version\n"}}));
  ExpectHeldAsFolder(project, folder);

  // A registration saves the account without its password (checked below
  // with the file modes).
  const std::string list = testsupport::ReadFile(dir() + "/config/login_list.xml");
  EXPECT_NE(list.find(login_), std::string::npos);
  EXPECT_TRUE(fs::exists(dir() + "/users/" + login_ + "/user_main.xml"));
  ExpectNoSecrets();
}

// ---- Producer to host ------------------------------------------------------------

// The producer's submit reaches a host: the driver registers, creates a
// project named in Chinese, submits a version folder and grants it to every
// program; then the sample host in the same folder, at version 1 with its
// library and the real QzUpdater, is started with the producer's login and
// project. The updater finds the granted version, lists the new and changed
// modules (not the unchanged library), closes the host, replaces the files
// and restarts it.
class ProducerHostRoad : public ProducerRoad {
 protected:
  void SetUp() override {
    ProducerRoad::SetUp();
    fs::copy_file(SAMPLE_HOST_PATH, dir() + "/sample_host");
    fs::copy_file(QZUPDATER_PATH, dir() + "/QzUpdater.bin");
    // The host, not the test, is the updater's parent: a wrapper notes its
    // exit status.
    WriteFile(dir() + "/QzUpdater",
              "#!/bin/sh\n\"$(dirname \"$0\")/QzUpdater.bin\" \"$@\"\n"
              "code=$?\necho \"exit $code\" >> '" +
                  dir() + "/updater-exits.txt'\nexit $code\n");
    ASSERT_EQ(chmod((dir() + "/QzUpdater").c_str(), 0755), 0);
  }

  std::string RestartedOutput() const { return dir() + "/restarted-output.txt"; }

  // The restarted host's lines once one starts with prefix, or what its
  // file holds when none did in time.
  Lines RestartedLines(const std::string &prefix) const {
    const auto read = [&] {
      Lines lines;
      std::ifstream in(RestartedOutput());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines;
    };
    testsupport::WaitUntil(
        [&] {
          const Lines lines = read();
          return std::any_of(lines.begin(), lines.end(),
                             [&](const std::string &line) { return line.rfind(prefix, 0) == 0; });
        },
        120s);
    return read();
  }

  // The host's lines until one starts with prefix; all are kept.
  Lines HostLines(ChildProcess &host, const std::string &prefix) {
    Lines lines = host.LinesUntil(prefix, 120s);
    host_out_.insert(host_out_.end(), lines.begin(), lines.end());
    return lines;
  }

  // Version 1 in the host folder, beside the driver, and version 2 in the
  // folder "version": the host program with bytes appended (still
  // runnable), a data file of several fragments, an empty file, a new file
  // of several fragments, a new folder's file with a non-ASCII name, the
  // library as it is, and unchanged files.
  void WriteVersions() {
    const std::string host_v1 = testsupport::ReadFile(dir() + "/sample_host");
    WriteFile(dir() + "/data.txt", "data of version 1\n");
    WriteFile(dir() + "/keep.txt", "the same in both versions\n");
    for (int i = 0; i < 10; ++i) {
      const std::string name = "res/r-" + std::to_string(i) + ".txt";
      const std::string bytes = "resource " + std::to_string(i) + "\n";
      WriteFile(dir() + "/" + name, bytes);
      files_.emplace_back(name, bytes);
    }
    std::string data;
    for (int i = 0; data.size() < 300 * 1024; ++i) {
      data += "data of version 2, line " + std::to_string(i) + "\n";
    }
    files_.insert(files_.end(), {{"sample_host", host_v1 + "\nversion 2.0 of the sample host\n"},
                                 {"data.txt", data},
                                 {"empty.dat", ""},
                                 {"big.bin", testsupport::RandomBytes(2 * kFrag + 5, 21)},
                                 {"新目录/说明-χ.txt", "说明\n"},
                                 {"libtovix.so", testsupport::ReadFile(TOVIX_LIB_PATH)},
                                 {"keep.txt", "the same in both versions\n"}});
    version_ = Folder("version", files_);
    ASSERT_EQ(chmod((version_ + "/sample_host").c_str(), 0755), 0);
    for (const auto &[name, md5] : FolderMd5s(dir())) {
      if (name.rfind("version/", 0) != 0) host_before_[name] = md5;
    }
  }

  // The stand-in with the updater roads' switches, the library in the folder
  // the current one; then the driver registers, creates the project, submits
  // version 2.0 and grants it to the pattern.
  void ProduceVersion(const std::string &pattern, std::vector<std::string> extra = {}) {
    WriteVersions();
    const std::string library_md5 = Md5Of(dir() + "/libtovix.so");
    // The restarted host's streams are /dev/null: its lines go to a file.
    WriteFile(dir() + "/restart.txt", "output " + RestartedOutput() + " init start " + login_ +
                                          " " + project_ + " 2.0 waitevent 65 60 stop cleanup\n");
    std::vector<std::string> args = testsupport::HostUpdateSwitches(library_md5);
    args.insert(args.end(), {"--publish-md5-local", "--publish-close", "sample_host",
                             "--restart-host", "--restart-param", "@" + dir() + "/restart.txt"});
    args.insert(args.end(), extra.begin(), extra.end());
    // The driver's own library would start the host's QzUpdater from this
    // folder for the driver's project: a second updater beside the host's.
    StartServer(args, false, false);
    const DriverRun run = RunDriver(
        {dir() + "/tvx-admin-driver", "--register", login_ + ":" + password_, "--submit-pause-ms",
         "0", "create", project_, dir() + "/projects/release", "linux", "submit", project_, "2.0",
         version_, "faster start", "grant", project_, "2.0", pattern, "logout"});
    ASSERT_EQ(run.status, std::optional<int>(0)) << testing::PrintToString(run.lines);
    ASSERT_FALSE(fs::exists(dir() + "/updater-exits.txt")) << "an updater ran for the driver";
  }

  // The updater's exit lines, once one is there.
  std::string UpdaterExits() {
    const std::string path = dir() + "/updater-exits.txt";
    testsupport::WaitUntil(
        [&] {
          const std::string exits = testsupport::ReadFile(path);
          return !exits.empty() && exits.back() == '\n';
        },
        120s);
    return testsupport::ReadFile(path);
  }

  const std::string project_ = "产品-甲";
  std::vector<std::pair<std::string, std::string>> files_;
  std::string version_;
  std::map<std::string, std::string> host_before_;  // the host folder's MD5s
  Lines host_out_;
};

// "[module path size b_update]" of the host's new-version event line.
std::set<std::string> ListedModules(const Lines &lines) {
  std::set<std::string> out;
  for (const std::string &line : lines) {
    if (line.rfind("event 66 ", 0) != 0) continue;
    for (size_t at = line.find('['); at != std::string::npos; at = line.find('[', at + 1)) {
      out.insert(line.substr(at, line.find(']', at) - at + 1));
    }
  }
  return out;
}

TEST_F(ProducerHostRoad, ASubmittedAndGrantedVersionUpdatesTheHost) {
  ProduceVersion(".+");
  ExpectHeldAsFolder(project_, version_);
  // Login without a cookie, every fragment of every file once, the log-out
  // with the login's token.
  const std::vector<Received> posted = PostedRequests(ReadReceived(db_));
  ASSERT_GE(posted.size(), 4u);
  EXPECT_EQ(posted[2].cls, "qzLogin");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(posted[i].cookie, "") << posted[i].cls;
  EXPECT_EQ(posted.back().cls, "qzLogOut");
  EXPECT_EQ(posted.back().cookie, posted[3].cookie);
  EXPECT_FALSE(posted.back().cookie.empty());
  Lines want;
  const std::map<std::string, std::string> md5s = FolderMd5s(version_);
  for (const auto &[name, bytes] : files_) {
    const Lines frags = FragmentsFor(md5s.at(name), bytes.size());
    want.insert(want.end(), frags.begin(), frags.end());
  }
  Lines sent = FragmentsSent();
  std::sort(want.begin(), want.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, want);

  // The host at version 1 with the producer's login and project.
  ChildProcess host;
  ASSERT_TRUE(host.Run({dir() + "/sample_host", "init", "start", login_, project_, "1.0",
                        "waitevent", "70", "120"}));
  const Lines first = HostLines(host, "cleanup = ");
  const auto size_of = [&](const std::string &name) {
    return std::to_string(fs::file_size(version_ + "/" + name));
  };
  EXPECT_EQ(ListedModules(first),
            (std::set<std::string>{
                "[sample_host sample_host " + size_of("sample_host") + " 1]",
                "[data.txt data.txt " + size_of("data.txt") + " 1]", "[empty.dat empty.dat 0 0]",
                "[big.bin big.bin " + size_of("big.bin") + " 0]",
                "[新目录/说明-χ.txt 新目录/说明-χ.txt " + size_of("新目录/说明-χ.txt") + " 0]"}))
      << testing::PrintToString(first);
  EXPECT_EQ(host.Stop(0), 0);
  // The restarted host ran its step file and reached the stand-in.
  const Lines second = RestartedLines("cleanup = ");
  EXPECT_TRUE(std::any_of(second.begin(), second.end(), [](const std::string &line) {
    return line.rfind("event 65", 0) == 0;
  })) << testing::PrintToString(second);
  EXPECT_EQ(UpdaterExits().find("exit 0"), 0u);

  // The host folder holds the submitted files, the list names them.
  for (const auto &[name, md5] : md5s) EXPECT_EQ(Md5Of(dir() + "/" + name), md5) << name;
  EXPECT_EQ(ModeOf(dir() + "/sample_host"), 0755u);
  const std::string list = testsupport::ReadFile(dir() + "/host_modules.md5");
  for (const char *name : {"sample_host", "data.txt", "big.bin", "新目录/说明-χ.txt"}) {
    EXPECT_NE(list.find(md5s.at(name)), std::string::npos) << name;
  }
  ExpectNoSecrets();
}

// A grant to another program: the host's check finds no new version and
// nothing in its folder changes.
TEST_F(ProducerHostRoad, AGrantToAnotherProgramLeavesTheHostAsItIs) {
  ProduceVersion("7|71", {"--prg-id", "17"});
  ChildProcess host;
  ASSERT_TRUE(host.Run({dir() + "/sample_host", "init", "start", login_, project_, "1.0",
                        "waitline", "stop", "cleanup"},
                       true));
  // The updater the library started checks the version and ends.
  const std::string exits = UpdaterExits();
  ASSERT_TRUE(host.WriteLine("go"));
  const Lines lines = HostLines(host, "cleanup = ");
  EXPECT_EQ(host.Stop(0), 0);
  EXPECT_TRUE(ListedModules(lines).empty()) << testing::PrintToString(lines);
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
    return line.rfind("event 66", 0) == 0;
  })) << testing::PrintToString(lines);
  EXPECT_FALSE(exits.empty());
  const std::vector<Received> rows = ReadReceived(db_);
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                          [](const Received &row) { return row.cls == "kvUdpGetLastVer"; }));
  std::map<std::string, std::string> after;
  for (const auto &[name, md5] : FolderMd5s(dir())) {
    if (host_before_.count(name)) after[name] = md5;
  }
  EXPECT_EQ(after, host_before_);
  EXPECT_FALSE(fs::exists(dir() + "/新目录"));
  ExpectNoSecrets();
}

// ---- Resume ----------------------------------------------------------------------

class ResumeRoad : public ProducerRoad, public testing::WithParamInterface<int> {};

// The stand-in closes the connection at fragment k of five: the submit fails
// there and the version stays; the next submit starts at fragment k.
TEST_P(ResumeRoad, ACutSubmitResumesAtTheFragmentTheServerLacks) {
  const int k = GetParam();
  StartServer(
      {"--project", login_ + ":app:1.0", "--on", "qzUploadFrag=close@" + std::to_string(k)});
  const std::string big = testsupport::RandomBytes(4 * kFrag + 7, 11);
  const std::string folder = Folder("version", {{"big.bin", big}, {"small.txt", "small\n"}});
  const std::vector<std::string> args = DriverArgs({"submit", "app", "2.0", folder});

  const DriverRun cut = RunDriver(args);
  EXPECT_EQ(cut.status, std::optional<int>(1)) << testing::PrintToString(cut.lines);
  EXPECT_FALSE(cut.AnyHolds("提交成功"));
  const std::string last = cut.LastProgress();
  EXPECT_NE(last.find("上传模块'big.bin'的部分(5-" + std::to_string(k) + ")..."), std::string::npos)
      << last;
  EXPECT_TRUE(cut.Has("result submit app " + std::to_string(QZE_BAD_RESPONSE)));
  EXPECT_EQ(cut.ListAfter("result submit"), (Lines{"list app version=1.0 open="}));
  EXPECT_EQ(ServerVersion("app"), std::optional<std::string>("1.0"));

  const size_t before = RecordCount();
  const DriverRun resumed = RunDriver(args);
  ASSERT_EQ(resumed.status, std::optional<int>(0)) << testing::PrintToString(resumed.lines);
  EXPECT_EQ(
      resumed.LastProgress().find("项目 - 'app', 版本 - '2.0' 提交成功!!") != std::string::npos,
      true)
      << resumed.LastProgress();
  const std::map<std::string, std::string> md5s = FolderMd5s(folder);
  Lines want = FragmentsFor(md5s.at("big.bin"), big.size(), static_cast<size_t>(k - 1));
  const Lines small = FragmentsFor(md5s.at("small.txt"), 6);
  want.insert(want.end(), small.begin(), small.end());
  EXPECT_EQ(FragmentsSent(before), want);
  EXPECT_EQ(resumed.ListAfter("result submit"), (Lines{"list app version=2.0 open="}));
  EXPECT_EQ(ServerVersion("app"), std::optional<std::string>("2.0"));
  ExpectHeldAsFolder("app", folder);
  ExpectNoSecrets();
}

INSTANTIATE_TEST_SUITE_P(First, ResumeRoad, testing::Values(1));
INSTANTIATE_TEST_SUITE_P(Inside, ResumeRoad, testing::Values(3));
INSTANTIATE_TEST_SUITE_P(Last, ResumeRoad, testing::Values(5));

// The stand-in is killed while it holds the third fragment unanswered and is
// restarted on its state file: the two fragments it committed are not sent
// again.
TEST_F(ProducerRoad, ResumeAcrossAStandInKilledMidUpload) {
  const std::vector<std::string> seed = {"--project", login_ + ":app:1.0"};
  std::vector<std::string> first = seed;
  first.insert(first.end(), {"--on", "qzUploadFrag=silence@3"});
  StartServer(first);
  const std::string big = testsupport::RandomBytes(4 * kFrag + 7, 13);
  const std::string folder = Folder("version", {{"big.bin", big}});
  const std::vector<std::string> args = DriverArgs({"submit", "app", "2.0", folder});

  ChildProcess driver;
  ASSERT_TRUE(driver.Run(args));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return FragmentsSent().size() >= 3; }, 60s));
  server_->Stop(SIGKILL);
  const DriverRun cut = Finish(driver);
  EXPECT_EQ(cut.status, std::optional<int>(1)) << testing::PrintToString(cut.lines);
  EXPECT_FALSE(cut.AnyHolds("提交成功"));
  EXPECT_NE(cut.LastProgress().find("上传模块'big.bin'的部分(5-3)..."), std::string::npos)
      << cut.LastProgress();

  StartServer(seed);
  EXPECT_EQ(ServerVersion("app"), std::optional<std::string>("1.0"));
  const size_t before = RecordCount();
  const DriverRun resumed = RunDriver(args);
  ASSERT_EQ(resumed.status, std::optional<int>(0)) << testing::PrintToString(resumed.lines);
  EXPECT_EQ(FragmentsSent(before), FragmentsFor(FolderMd5s(folder).at("big.bin"), big.size(), 2));
  EXPECT_EQ(ServerVersion("app"), std::optional<std::string>("2.0"));
  ExpectHeldAsFolder("app", folder);
  ExpectNoSecrets();
}

// ---- Bad input --------------------------------------------------------------------

TEST_F(ProducerRoad, AWrongPasswordFailsWithTheServersCodeAndKeepsTheSavedRow) {
  StartServer();
  ASSERT_EQ(RunDriver(DriverArgs({})).status, std::optional<int>(0));
  const std::string list_path = dir() + "/config/login_list.xml";
  const std::string saved = testsupport::ReadFile(list_path);
  ASSERT_NE(saved.find(login_), std::string::npos);
  const size_t before = RecordCount();

  const std::string wrong = "wr" + tag_;
  const DriverRun run =
      RunDriver({dir() + "/tvx-admin-driver", "--login", login_ + ":" + wrong, "logout"});
  EXPECT_EQ(run.status, std::optional<int>(1));
  EXPECT_TRUE(run.Has("event 5 EVT_LOGIN_FAILED " + std::to_string(QZE_INVALID_PASSWORD) +
                      " QZE_INVALID_PASSWORD"))
      << testing::PrintToString(run.lines);
  EXPECT_TRUE(run.Has("logged-out"));
  EXPECT_TRUE(run.Starting("result ").empty()) << "no step runs logged out";
  // No token was handed out: nothing after the login carries a cookie.
  const std::vector<Received> rows = ReadReceived(db_);
  for (size_t i = before; i < rows.size(); ++i) EXPECT_EQ(rows[i].cookie, "") << rows[i].cls;
  EXPECT_EQ(testsupport::ReadFile(list_path), saved);
  ExpectNoSecrets({wrong});
}

struct OperationCase {
  const char *what;
  std::vector<std::string> on;  // the stand-in's scenario
  std::vector<std::string> steps;
  int status;
  std::string result;           // the step's result line
  Lines list;                   // the list after it
  const char *refreshed_after;  // the request the project query follows, if any
  bool delete_box = false;      // the window's delete box was asked for "app"
};

void PrintTo(const OperationCase &c, std::ostream *out) {
  *out << c.what;
}

class OperationRoad : public ProducerRoad, public testing::WithParamInterface<OperationCase> {};

// Each operation's code comes back as the step's result, and the list is
// the stand-in's after it (a deletion and a grant refresh it either way).
TEST_P(OperationRoad, TheCodeIsReturnedAndTheListFollowsTheServer) {
  const OperationCase &c = GetParam();
  std::vector<std::string> extra = {"--project", login_ + ":app:1.0"};
  extra.insert(extra.end(), c.on.begin(), c.on.end());
  StartServer(extra);
  std::vector<std::string> steps = c.steps;
  for (std::string &arg : steps) {
    if (arg == "FOLDER") arg = dir() + "/projects/fresh";
  }
  const DriverRun run = RunDriver(DriverArgs(steps));
  EXPECT_EQ(run.status, std::optional<int>(c.status)) << testing::PrintToString(run.lines);
  EXPECT_TRUE(run.Has(c.result)) << testing::PrintToString(run.lines);
  EXPECT_EQ(run.ListAfter("result " + c.steps[0]), c.list);

  // The stand-in's own list matches.
  Lines server_list;
  for (const Lines &row :
       Query(db_,
             "SELECT project, version, reg_open_to FROM tb_qz_project WHERE status <> "
             "'PRJ_FREEZE' ORDER BY id")) {
    server_list.push_back("list " + row[0] + " version=" + row[1] + " open=" + row[2]);
  }
  EXPECT_EQ(server_list, c.list);

  if (c.refreshed_after) {
    const std::vector<Received> posted = PostedRequests(ReadReceived(db_));
    const auto op = std::find_if(posted.begin(), posted.end(),
                                 [&](const Received &r) { return r.cls == c.refreshed_after; });
    ASSERT_NE(op, posted.end());
    ASSERT_NE(op + 1, posted.end());
    EXPECT_EQ((op + 1)->cls, "qzQueryFeatureUpdate");
  }
  EXPECT_EQ(run.Has("box 警告 你真的要删除'app'项目吗？这将导致该项目所有数据被在服务器被清空!"),
            c.delete_box);
  if (c.steps[0] == "delete" && !c.delete_box) {
    for (const Received &row : ReadReceived(db_)) EXPECT_NE(row.cls, "qzDeleteProject");
  }
  if (c.steps[0] == "create") {
    EXPECT_TRUE(fs::is_directory(dir() + "/projects/fresh"));
  }
  ExpectNoSecrets();
}

const std::string kDbError = std::to_string(QZE_DATABASE_ERROR);

INSTANTIATE_TEST_SUITE_P(
    Codes, OperationRoad,
    testing::Values(OperationCase{"create accepted",
                                  {},
                                  {"create", "fresh", "FOLDER", "linux"},
                                  0,
                                  "result create fresh 0",
                                  {"list app version=1.0 open=", "list fresh version= open="},
                                  nullptr},
                    OperationCase{
                        "create refused",
                        {"--on", "qzCreateProject=errcode:" + std::to_string(QZE_DB_RECORD_EXIST)},
                        {"create", "fresh", "FOLDER", "linux"},
                        1,
                        "result create fresh -1",
                        {"list app version=1.0 open="},
                        nullptr},
                    OperationCase{"delete accepted",
                                  {},
                                  {"delete", "app"},
                                  0,
                                  "result delete app 0",
                                  {},
                                  "qzDeleteProject",
                                  true},
                    OperationCase{"delete refused",
                                  {"--on", "qzDeleteProject=errcode"},
                                  {"delete", "app"},
                                  1,
                                  "result delete app " + kDbError,
                                  {"list app version=1.0 open="},
                                  "qzDeleteProject",
                                  true},
                    OperationCase{"delete without a usable answer",
                                  {"--on", "qzDeleteProject=wrongtype"},
                                  {"delete", "app"},
                                  1,
                                  "result delete app " + std::to_string(QZE_BAD_RESPONSE),
                                  {"list app version=1.0 open="},
                                  "qzDeleteProject",
                                  true},
                    OperationCase{"delete of a project not listed",
                                  {},
                                  {"delete", "ghost"},
                                  1,
                                  "result delete ghost -1",
                                  {"list app version=1.0 open="},
                                  nullptr},
                    OperationCase{"grant accepted",
                                  {},
                                  {"grant", "app", "1.0", ".+"},
                                  0,
                                  "result grant app 0",
                                  {"list app version=1.0 open=.+"},
                                  "qzAUdpToPrg"},
                    OperationCase{"grant refused",
                                  {"--on", "qzAUdpToPrg=errcode"},
                                  {"grant", "app", "1.0", ".+"},
                                  1,
                                  "result grant app " + kDbError,
                                  {"list app version=1.0 open="},
                                  "qzAUdpToPrg"},
                    OperationCase{"grant of a version the project lacks",
                                  {},
                                  {"grant", "app", "9.9", ".+"},
                                  1,
                                  "result grant app " + std::to_string(QZE_INVALID_PARAMTER),
                                  {"list app version=1.0 open="},
                                  "qzAUdpToPrg"}));

struct JobChange {
  const char *what;
  std::function<void(const std::string &file)> change;
  const char *reason;
};

// The folder changes between the job's making and the submit: the job check
// names the module and nothing reaches the stand-in.
TEST_F(ProducerRoad, AFolderChangedUnderTheJobSendsNothing) {
  StartServer({"--project", login_ + ":app:1.0"});
  const JobChange changes[] = {
      {"a folder in a file's place",
       [](const std::string &file) {
         fs::remove(file);
         fs::create_directories(file + "/inner");
         WriteFile(file + "/inner/x.bin", "x");
       },
       "本地路径不是普通文件"},
      {"the file removed", [](const std::string &file) { fs::remove(file); }, "本地文件无法打开"},
      {"the file grown",
       [](const std::string &file) { std::ofstream(file, std::ios::app) << "more"; },
       "本地文件大小已改变"},
  };
  for (const JobChange &change : changes) {
    SCOPED_TRACE(change.what);
    const std::string folder = dir() + "/job";
    fs::remove_all(folder);
    Folder("job", {{"a.txt", "first\n"}, {"data.bin", testsupport::RandomBytes(1000, 5)}});
    const size_t before = RecordCount();
    std::vector<std::string> args = DriverArgs({"submit", "app", "2.0", folder});
    args.insert(args.begin() + 1, "--pause-before-submit");
    ChildProcess driver;
    ASSERT_TRUE(driver.Run(args, true));
    const Lines head = driver.LinesUntil("job ", 60s);
    ASSERT_FALSE(head.empty());
    ASSERT_EQ(head.back(), "job app 2");
    outputs_.insert(outputs_.end(), head.begin(), head.end());
    change.change(folder + "/data.bin");
    ASSERT_TRUE(driver.WriteLine("go"));
    const DriverRun run = Finish(driver);
    EXPECT_EQ(run.status, std::optional<int>(1));
    EXPECT_EQ(run.LastProgress(),
              std::string("progress -1 0 模块'data.bin'不能提交: ") + change.reason);
    EXPECT_TRUE(run.Has("result submit app " + std::to_string(QZE_FILE_READ_ERROR)))
        << testing::PrintToString(run.lines);
    EXPECT_EQ(run.ListAfter("result submit"), (Lines{"list app version=1.0 open="}));
    const std::vector<Received> rows = ReadReceived(db_);
    for (size_t i = before; i < rows.size(); ++i) {
      EXPECT_TRUE(rows[i].cls.rfind("qzPrjSubmit", 0) != 0 && rows[i].cls.rfind("qzUpload", 0) != 0)
          << rows[i].cls;
    }
  }
  EXPECT_EQ(ServerVersion("app"), std::optional<std::string>("1.0"));
  ExpectNoSecrets();
}

}  // namespace
}  // namespace producer_roads_test
