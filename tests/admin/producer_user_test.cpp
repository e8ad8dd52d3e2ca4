// The user's settings and project list after a login, against the stand-in
// server as a real process: the settings file's counters, mode and empty
// password, the server's list replacing the local one, the id-to-name map,
// the module merge of one answer, a failing project query or settings write
// on the login path (the list kept, the login ended at the third failure),
// a file that does not load kept as ".bad", and the project names read while
// a run holds the machine.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "producer_account_support.h"
#include "umask_scope.h"
#include "tovix.h"

namespace producer_user_test {
namespace {

using testsupport::Login;
using Names = std::vector<std::string>;

QZProject Project(const char *name) {
  QZProject project{};
  snprintf(project.project, sizeof project.project, "%s", name);
  return project;
}

QZUser UserWith(const char *login, std::vector<QZProject> projects) {
  QZUser user{};
  snprintf(user.login, sizeof user.login, "%s", login);
  user.vec_prj = std::move(projects);
  return user;
}

Names ProjectNames(const QZUser &user) {
  Names names;
  for (const QZProject &project : user.vec_prj) names.emplace_back(project.project);
  return names;
}

class ProducerUserTest : public testsupport::ProducerAccountTest {
 protected:
  Names ProjectNamesOfMachine() {
    Names names;
    machine_->GetProjectNames(names);
    return names;
  }
};

TEST_F(ProducerUserTest, TwoLoginsOfOneAccountCountInASecretFileWithoutThePassword) {
  testsupport::UmaskScope open_umask(0);  // would leave new files readable by all
  Serve({"--account", "alice:secret-pw-1", "--project", "alice:P1"});
  port_.QueueLogin(Login("alice", "secret-pw-1", true, false));
  CBizProducerMain &machine = StartAndInitialize();
  PressLogin();
  ASSERT_TRUE(machine.IsLoggedIn());

  QZUser first{};
  ASSERT_TRUE(ReadUser("alice", first));
  EXPECT_EQ(first.login_times, 1);
  EXPECT_NE(first.t_first_loign, 0);
  EXPECT_EQ(first.t_last_login, first.t_first_loign);
  EXPECT_EQ(first.user_id, machine.Session().user_id);
  EXPECT_STREQ(first.login, "alice");
  EXPECT_STREQ(first.password, "");
  EXPECT_EQ(ProjectNames(first), Names{"P1"});
  EXPECT_EQ(testsupport::FileMode(UserFile("alice")), 0600u);
  EXPECT_EQ(testsupport::FileMode(testsupport::kLoginListPath), 0600u);
  EXPECT_EQ(testsupport::ReadFile(UserFile("alice")).find("secret-pw-1"), std::string::npos);

  machine.LogOut();
  port_.QueueLogin(Login("alice", "secret-pw-1", true, false));
  PressLogin();
  ASSERT_TRUE(machine.IsLoggedIn());
  QZUser second{};
  ASSERT_TRUE(ReadUser("alice", second));
  EXPECT_EQ(second.login_times, 2);
  EXPECT_EQ(second.t_first_loign, first.t_first_loign);
  EXPECT_GE(second.t_last_login, first.t_last_login);
  EXPECT_EQ(testsupport::ReadFile(UserFile("alice")).find("secret-pw-1"), std::string::npos);
}

TEST_F(ProducerUserTest, TheServersListReplacesTheLocalOneAndNamesItsIds) {
  std::filesystem::create_directories("modules");
  std::ofstream("modules/core.bin") << "core bytes";
  Serve({"--account", "alice:pw", "--project", "alice:P2:2.0", "--project", "alice:P1:1.0",
         "--project-modules", "P1=modules"});
  QZProject local = Project("P2");
  local.prj_local_dir = "/only/local";
  ASSERT_TRUE(WriteUser("alice", UserWith("alice", {Project("Local only"), local})));
  port_.QueueLogin(Login("alice", "pw"));
  CBizProducerMain &machine = StartAndInitialize();
  PressLogin();
  ASSERT_TRUE(machine.IsLoggedIn());

  EXPECT_EQ(ProjectNamesOfMachine(), (Names{"P2", "P1"})) << "the server's order";
  const std::optional<QZProject> p2 = machine.FindProject("P2");
  ASSERT_TRUE(p2.has_value());
  EXPECT_STREQ(p2->version, "2.0");
  EXPECT_EQ(p2->prj_local_dir, "/only/local") << "the folder known here stays";
  EXPECT_EQ(machine.FindProject("P1")->prj_local_dir, "") << "new here: no folder yet";
  QZUser saved{};
  ASSERT_TRUE(ReadUser("alice", saved));
  EXPECT_EQ(ProjectNames(saved), (Names{"P2", "P1"}));

  // Projects and modules share the map, in the answer's order: an id that
  // comes again takes the later name.
  const qzQueryFeatureUpdateResp &features = machine.Session().features;
  ASSERT_EQ(features.vec_project.size(), 2u);
  ASSERT_EQ(features.vec_project[1].vec_module.size(), 1u);
  std::map<int, std::string> expected;
  for (const infoPrject &project : features.vec_project) {
    expected[project.id] = project.project;
    for (const infoModule &module : project.vec_module) expected[module.id] = module.module;
  }
  for (const auto &[id, name] : expected) EXPECT_EQ(machine.GetProjectName(id), name) << id;
  EXPECT_EQ(machine.GetProjectName(987654), "");
}

// One answer naming a project or module twice: the first keeps what the list
// keeps, the fields the server sets are refreshed.
TEST_F(ProducerUserTest, OneAnswersRepeatedNamesMergeIntoOneProjectAndModule) {
  CBizProducerMain &machine = StartMachine();
  ASSERT_EQ(Node(), producer::kNodeInitialized);
  snprintf(machine.Session().account.login, sizeof machine.Session().account.login, "mia");
  QZProject known = Project("P");
  known.prj_local_dir = "dir-first";
  machine.Session().user.vec_prj = {known};

  auto module = [](int id, const char *name, const char *path, const char *md5,
                   const char *comment) {
    infoModule m{};
    m.id = id;
    snprintf(m.module, sizeof m.module, "%s", name);
    snprintf(m.path_local, sizeof m.path_local, "%s", path);
    snprintf(m.path_from_ver_dir, sizeof m.path_from_ver_dir, "ver/%s", path);
    snprintf(m.md5, sizeof m.md5, "%s", md5);
    snprintf(m.comment, sizeof m.comment, "%s", comment);
    m.file_size = 99;  // not taken: the local size stays 0
    return m;
  };
  auto project = [](int id, const char *name, const char *version, int update_times,
                    const char *dir, std::vector<infoModule> modules) {
    infoPrject p{};
    p.id = id;
    snprintf(p.project, sizeof p.project, "%s", name);
    snprintf(p.version, sizeof p.version, "%s", version);
    p.update_times = update_times;
    p.prj_local_dir = dir;
    p.t_create = 100 + id;
    p.t_last_update = 200 + id;
    p.t_last_active = 300 + id;
    p.vec_module = std::move(modules);
    return p;
  };
  qzQueryFeatureUpdateResp &answer = machine.Session().features;
  answer.vec_project = {
      project(1, "P", "1.0", 5, "server-first",
              {module(11, "a.bin", "dir-first/a-path", "md5-a1", "first a"),
               module(12, "b.bin", "dir-first/b-path", "md5-b", "b")}),
      project(2, "Q", "3.0", 1, "dir-q", {}),
      project(3, "P", "2.0", 9, "server-second",
              {module(13, "a.bin", "a-other-path", "md5-a2", "second a"),
               module(14, "c.bin", "dir-first/c-path", "md5-c", "c")}),
  };
  ASSERT_EQ(producer::Handlers()[producer::feature_update_apply - 1](&machine, 0),
            producer::op_true);

  const std::vector<QZProject> projects = machine.GetMainViewData().projects;
  ASSERT_EQ(projects.size(), 2u);
  const QZProject &p = projects[0];
  EXPECT_STREQ(p.project, "P");
  EXPECT_EQ(p.id, 3) << "refreshed by the second";
  EXPECT_STREQ(p.version, "2.0");
  EXPECT_EQ(p.prj_local_dir, "dir-first") << "the folder known here";
  EXPECT_EQ(p.update_times, 5);
  EXPECT_EQ(p.t_create, 103);
  EXPECT_EQ(p.t_last_update, 303) << "the server's last activity";
  EXPECT_EQ(p.t_last_active, 0);

  struct Expected {
    int id;
    const char *module;
    const char *path_local;
    const char *md5;
    const char *comment;
  } const modules[] = {
      {13, "a.bin", "dir-first/a-path", "md5-a2",
       "second a"},  // the repeat refreshes id, MD5, comment
      {12, "b.bin", "dir-first/b-path", "md5-b", "b"},
      {14, "c.bin", "dir-first/c-path", "md5-c", "c"},  // appended
  };
  ASSERT_EQ(p.vec_module.size(), std::size(modules));
  for (size_t i = 0; i < std::size(modules); ++i) {
    SCOPED_TRACE(modules[i].module);
    const QZModule &m = p.vec_module[i];
    EXPECT_EQ(m.id, modules[i].id);
    EXPECT_STREQ(m.module, modules[i].module);
    EXPECT_EQ(m.path_local, modules[i].path_local);
    EXPECT_EQ(m.path_from_ver_dir, std::string("ver/") + modules[i].path_local);
    EXPECT_STREQ(m.md5, modules[i].md5);
    EXPECT_STREQ(m.comment, modules[i].comment);
    EXPECT_EQ(m.file_size, 0);
  }
  EXPECT_STREQ(projects[1].project, "Q");
  EXPECT_EQ(projects[1].prj_local_dir, "") << "new here: the server's folder is not taken";

  // The map keeps every id it was told, the last name of an id winning, and
  // is never emptied by a later answer.
  EXPECT_EQ(machine.GetProjectName(1), "P");
  EXPECT_EQ(machine.GetProjectName(11), "a.bin");
  EXPECT_EQ(machine.GetProjectName(13), "a.bin");
  answer.vec_project = {project(2, "Q renamed", "3.1", 1, "", {})};
  ASSERT_EQ(producer::Handlers()[producer::feature_update_apply - 1](&machine, 0),
            producer::op_true);
  EXPECT_EQ(ProjectNamesOfMachine(), Names{"Q renamed"});
  EXPECT_EQ(machine.GetProjectName(2), "Q renamed");
  EXPECT_EQ(machine.GetProjectName(14), "c.bin");
  EXPECT_EQ(machine.GetProjectName(4), "");
  QZUser saved{};
  ASSERT_TRUE(ReadUser("mia", saved));
  EXPECT_EQ(ProjectNames(saved), Names{"Q renamed"});
}

// A module new to the local list takes its local path from the server only
// when the path lies under the folder this computer holds for the project,
// links resolved; otherwise the row keeps its name without a path.
TEST_F(ProducerUserTest, ServerNamedLocalPathsOutsideTheProjectFolderAreDropped) {
  CBizProducerMain &machine = StartMachine();
  ASSERT_EQ(Node(), producer::kNodeInitialized);
  snprintf(machine.Session().account.login, sizeof machine.Session().account.login, "lin");
  const std::string folder = dir() + "/proj";
  std::filesystem::create_directories(folder + "/sub");
  std::filesystem::create_directories(dir() + "/secret");
  std::filesystem::create_symlink(dir() + "/secret", folder + "/out");

  struct Case {
    std::string path;
    bool kept;
  };
  const Case cases[] = {
      {folder + "/a.bin", true},
      {folder + "/sub/b.bin", true},
      {folder + "\\sub\\c.bin", true},  // a Windows peer's separators
      {"/etc/passwd", false},
      {dir() + "/secret/key", false},
      {folder + "/../secret/key", false},
      {folder + "/out/key", false},  // a link inside leading out
      {folder, false},
      {"", false},
      {folder + "/bad\x01", false},
  };
  QZProject known = Project("P");
  known.prj_local_dir = folder;
  machine.Session().user.vec_prj = {known};
  infoPrject project{};
  project.id = 1;
  snprintf(project.project, sizeof project.project, "%s", "P");
  project.prj_local_dir = dir() + "/secret";  // the server's: not what confines
  for (size_t i = 0; i < std::size(cases); ++i) {
    infoModule m{};
    m.id = 10 + static_cast<int>(i);
    snprintf(m.module, sizeof m.module, "m%zu", i);
    snprintf(m.path_local, sizeof m.path_local, "%s", cases[i].path.c_str());
    project.vec_module.push_back(m);
  }
  machine.Session().features.vec_project = {project};
  ASSERT_EQ(producer::Handlers()[producer::feature_update_apply - 1](&machine, 0),
            producer::op_true);
  const std::vector<QZProject> projects = machine.GetMainViewData().projects;
  ASSERT_EQ(projects.size(), 1u);
  ASSERT_EQ(projects[0].vec_module.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    const QZModule &m = projects[0].vec_module[i];
    EXPECT_EQ(std::string(m.module), "m" + std::to_string(i));
    EXPECT_EQ(m.path_local, cases[i].kept ? cases[i].path : std::string());
  }
}

// An answer naming /etc as a project's folder and /etc/passwd as its module:
// a project known here keeps its own folder and only paths under it; one new
// here gets no folder and no path, also at the next refresh, so nothing
// outside the producer's folder is listed, hashed or read through the list.
TEST_F(ProducerUserTest, TheServerNeverNamesTheFolderItsPathsAreConfinedTo) {
  CBizProducerMain &machine = StartMachine();
  ASSERT_EQ(Node(), producer::kNodeInitialized);
  snprintf(machine.Session().account.login, sizeof machine.Session().account.login, "eve");
  const std::string mine = dir() + "/mine";
  std::filesystem::create_directories(mine);
  QZProject known = Project("known");
  known.prj_local_dir = mine;
  machine.Session().user.vec_prj = {known};

  auto module = [](int id, const char *name, const std::string &path) {
    infoModule m{};
    m.id = id;
    snprintf(m.module, sizeof m.module, "%s", name);
    snprintf(m.path_local, sizeof m.path_local, "%s", path.c_str());
    snprintf(m.path_from_ver_dir, sizeof m.path_from_ver_dir, "%s", name);
    return m;
  };
  auto project = [](int id, const char *name, std::vector<infoModule> modules) {
    infoPrject p{};
    p.id = id;
    snprintf(p.project, sizeof p.project, "%s", name);
    p.prj_local_dir = "/etc";
    p.vec_module = std::move(modules);
    return p;
  };
  machine.Session().features.vec_project = {
      project(1, "known",
              {module(11, "passwd", "/etc/passwd"), module(12, "app.bin", mine + "/app.bin")}),
      project(2, "new here",
              {module(21, "passwd", "/etc/passwd"), module(22, "app.bin", mine + "/app.bin")}),
  };
  struct Want {
    const char *project;
    std::string folder;
    std::vector<std::string> paths;
  };
  const Want wants[] = {{"known", mine, {"", mine + "/app.bin"}}, {"new here", "", {"", ""}}};
  // The second apply is the next refresh: "new here" is known by then.
  for (int refresh = 0; refresh < 2; ++refresh) {
    SCOPED_TRACE(refresh);
    ASSERT_EQ(producer::Handlers()[producer::feature_update_apply - 1](&machine, 0),
              producer::op_true);
    const std::vector<QZProject> projects = machine.GetMainViewData().projects;
    ASSERT_EQ(projects.size(), std::size(wants));
    for (size_t p = 0; p < std::size(wants); ++p) {
      SCOPED_TRACE(wants[p].project);
      EXPECT_STREQ(projects[p].project, wants[p].project);
      EXPECT_EQ(projects[p].prj_local_dir, wants[p].folder);
      std::vector<std::string> paths;
      for (const QZModule &m : projects[p].vec_module) paths.push_back(m.path_local);
      EXPECT_EQ(paths, wants[p].paths);
    }
    EXPECT_EQ(testsupport::ReadFile(UserFile("eve")).find("/etc"), std::string::npos)
        << "the settings file names the server's folder";
  }
}

// Three failures in a row end the login, each failure of the project query
// leaving the local list as it was; the retries pause in between.
TEST_F(ProducerUserTest, AFailingProjectQueryKeepsTheListAndEndsTheLoginAtTheThirdFailure) {
  struct Case {
    const char *mode;
    int code;
  } const cases[] = {
      {"errcode:22", QZE_NO_PROJECT},  // the answer's own block
      {"close", QZE_NETWORK_PROBLEM},
      {"wrongtype", QZE_NETWORK_PROBLEM},
  };
  std::vector<std::string> args = {"--account", "alice:pw", "--project", "alice:FromServer"};
  int request = 0;
  for (const Case &c : cases) {
    for (int i = 0; i < 3; ++i) {
      args.insert(args.end(), {"--on", "qzQueryFeatureUpdate=" + std::string(c.mode) + "@" +
                                           std::to_string(++request)});
    }
  }
  Serve(args);
  ASSERT_TRUE(WriteUser("alice", UserWith("alice", {Project("Kept")})));
  constexpr int kPauseMs = 100;
  CBizProducerMain &machine = StartAndInitialize(kPauseMs);  // nothing asked yet
  int login_times = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    port_.QueueLogin(Login("alice", "pw"));
    const auto start = std::chrono::steady_clock::now();
    PressLogin();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2 * kPauseMs)) << "two pauses before the third";
    EXPECT_FALSE(machine.IsLoggedIn());
    EXPECT_EQ(Node(), producer::kNodeLoggedOut);
    ASSERT_FALSE(listener_.failed_codes().empty());
    EXPECT_EQ(listener_.failed_codes().back(), c.code);
    EXPECT_EQ(ProjectNamesOfMachine(), Names{}) << "the session ended";
    QZUser saved{};
    ASSERT_TRUE(ReadUser("alice", saved));
    EXPECT_EQ(ProjectNames(saved), Names{"Kept"});
    login_times += 3;  // loaded again before each query
    EXPECT_EQ(saved.login_times, login_times);
  }
  EXPECT_EQ(listener_.Count(EVT_LOGIN_FAILED), static_cast<int>(std::size(cases)));
  EXPECT_EQ(listener_.Count(EVT_FEATURE_UPDATE), 0);
}

TEST_F(ProducerUserTest, TwoFailuresAreRetriedAndEachLoginCountsAfresh) {
  Serve({"--account", "alice:pw", "--project", "alice:P1", "--on", "qzQueryFeatureUpdate=close@1",
         "--on", "qzQueryFeatureUpdate=close@2", "--on", "qzQueryFeatureUpdate=close@4", "--on",
         "qzQueryFeatureUpdate=close@5"});
  port_.QueueLogin(Login("alice", "pw"));
  CBizProducerMain &machine = StartAndInitialize();
  PressLogin();
  EXPECT_TRUE(machine.IsLoggedIn());
  EXPECT_EQ(ProjectNamesOfMachine(), Names{"P1"});
  machine.LogOut();
  port_.QueueLogin(Login("alice", "pw"));
  PressLogin();
  EXPECT_TRUE(machine.IsLoggedIn());
  EXPECT_EQ(Node(), producer::kNodeIdle);
  EXPECT_EQ(listener_.Count(EVT_LOGIN_FAILED), 0);
  EXPECT_EQ(listener_.Count(EVT_FEATURE_UPDATE), 2);
}

TEST_F(ProducerUserTest, ASettingsFileThatCannotBeWrittenEndsTheLoginAtTheThirdFailure) {
  Serve({"--account", "alice:pw"});
  std::filesystem::create_directories("users");
  std::ofstream("users/alice") << "a file where the user's folder belongs";
  port_.QueueLogin(Login("alice", "pw"));
  CBizProducerMain &machine = StartAndInitialize();
  PressLogin();

  EXPECT_FALSE(machine.IsLoggedIn());
  EXPECT_EQ(Node(), producer::kNodeLoggedOut);
  EXPECT_EQ(listener_.codes(),
            (std::vector<int>{EVT_INIT_OK, EVT_LOGIN_START, EVT_LOGIN_OK, EVT_LOGIN_FAILED}));
  EXPECT_EQ(listener_.failed_codes(), std::vector<int>{QZE_FILE_WRITE_ERROR});
  EXPECT_STREQ(machine.Session().account.login, "");
  EXPECT_EQ(PostedUntil("qzLogin"), (Names{"qzIntroduce", "qzLogin"}));
}

TEST_F(ProducerUserTest, ASettingsFileThatDoesNotLoadIsKeptAsBad) {
  Serve({"--account", "alice:pw"});
  std::filesystem::create_directories("users/alice");
  std::ofstream(UserFile("alice") + ".bad") << "an older one";
  std::ofstream(UserFile("alice")) << "<QZUser broken";
  port_.QueueLogin(Login("alice", "pw"));
  CBizProducerMain &machine = StartAndInitialize();
  PressLogin();

  ASSERT_TRUE(machine.IsLoggedIn());
  EXPECT_EQ(testsupport::ReadFile(UserFile("alice") + ".bad"), "<QZUser broken");
  QZUser fresh{};
  ASSERT_TRUE(ReadUser("alice", fresh));
  EXPECT_EQ(fresh.login_times, 1);
}

TEST_F(ProducerUserTest, ProjectNamesAreReadWhileARunHoldsTheMachine) {
  Serve({"--account", "alice:pw", "--on", "qzQueryFeatureUpdate=silence"});
  ASSERT_TRUE(WriteUser("alice", UserWith("alice", {Project("X"), Project("Y")})));
  port_.QueueLogin(Login("alice", "pw"));
  CBizProducerMain &machine = StartAndInitialize();
  std::thread run([&] { machine.GuiCmdLogin(); });
  // The run waits for the project query's answer, holding the machine.
  const Names posted = PostedUntil("qzQueryFeatureUpdate");
  EXPECT_FALSE(posted.empty() || posted.back() != "qzQueryFeatureUpdate");
  EXPECT_EQ(machine.LogOut(), QZE_DUPLICATE_OPERATION) << "the run holds the machine";
  EXPECT_EQ(ProjectNamesOfMachine(), (Names{"X", "Y"}));
  EXPECT_EQ(machine.GetMainViewData().login, "alice");
  server_.Stop();  // the query fails; without a server the login ends
  run.join();
  hub().Dispatch();
  EXPECT_FALSE(machine.IsLoggedIn());
  EXPECT_EQ(listener_.failed_codes(), std::vector<int>{QZE_NETWORK_PROBLEM});
}

}  // namespace

namespace {

// The pickers' folder reaches the settings file at once, beside what the
// login wrote there; without a logged-in user there is no file to save to.
TEST_F(ProducerUserTest, TheFolderSelectionIsSavedWithTheUserSettings) {
  Serve({"--account", "alice:pw", "--project", "alice:P1"});
  port_.QueueLogin(Login("alice", "pw"));
  CBizProducerMain &machine = StartAndInitialize();
  EXPECT_FALSE(machine.SaveFolderSel("/before/login"));
  PressLogin();
  ASSERT_TRUE(machine.IsLoggedIn());

  ASSERT_TRUE(machine.SaveFolderSel("/home/alice/版本"));
  QZUser saved{};
  ASSERT_TRUE(ReadUser("alice", saved));
  EXPECT_EQ(saved.dir_folder_sel, "/home/alice/版本");
  EXPECT_EQ(saved.login_times, 1);
  EXPECT_EQ(ProjectNames(saved), Names{"P1"});
  EXPECT_STREQ(saved.password, "");
  EXPECT_EQ(machine.GetUpdateDialogData().dir_folder_sel, "/home/alice/版本");
  EXPECT_EQ(machine.GetUpdateDialogData().hist_md5_tovix_dll, machine.Session().hist_md5_tovix_dll);
}

}  // namespace

namespace {

// Two writers of the user settings at once, the pickers' folder on one
// thread and the machine's saves on another, with a reader beside them: the
// file always loads, never holds the password, and ends with the last folder
// set (a save never writes an older copy over a newer one).
TEST_F(ProducerUserTest, TwoWritersAtOnceLeaveTheLastFolderInTheFile) {
  Serve({"--account", "alice:pw", "--project", "alice:P1"});
  port_.QueueLogin(Login("alice", "pw"));
  CBizProducerMain &machine = StartAndInitialize();
  PressLogin();
  ASSERT_TRUE(machine.IsLoggedIn());

  constexpr int kFolders = 60;
  // Short and long texts in turn, so the folder's storage is replaced while
  // the other thread writes the record out.
  const auto folder = [](int i) {
    return "/home/alice/" + std::string(i % 2 ? 300 : 3, char('a' + i % 26)) + std::to_string(i);
  };
  std::atomic<bool> done{false};
  std::atomic<int> saves{0};
  std::thread saver([&] {
    while (!done.load()) {
      EXPECT_TRUE(machine.SaveUserSettings());
      ++saves;
    }
  });
  std::thread reader([&] {
    while (!done.load()) {
      const std::string seen = machine.GetUpdateDialogData().dir_folder_sel;
      EXPECT_TRUE(seen.empty() || seen.rfind("/home/alice/", 0) == 0) << seen;
    }
  });
  for (int i = 0; i < kFolders; ++i) EXPECT_TRUE(machine.SaveFolderSel(folder(i)));
  // The machine's thread saved meanwhile too.
  while (saves.load() < 2) std::this_thread::yield();
  done = true;
  saver.join();
  reader.join();

  QZUser saved{};
  ASSERT_TRUE(ReadUser("alice", saved));
  EXPECT_EQ(saved.dir_folder_sel, folder(kFolders - 1));
  EXPECT_STREQ(saved.password, "");
  EXPECT_EQ(ProjectNames(saved), Names{"P1"});
}

}  // namespace
}  // namespace producer_user_test
