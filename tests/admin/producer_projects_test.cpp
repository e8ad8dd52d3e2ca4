// The producer's project operations against the stand-in server as a real
// process: the creation dialog's checks and folder, the creation and the
// selection and update dialogs after it, the update operation's lookup,
// deletion and the automatic update grant over the server's answers with the
// refresh after them, and the busy rule of the four entry operations.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "admin_standin.h"
#include "common/easy_sqlite.h"
#include "common/md_text.h"
#include "md_packages/qz_database.h"
#include "machine_lock_holder.h"
#include "producer_account_support.h"
#include "tovix.h"

namespace producer_projects_test {
namespace {

using testsupport::Login;
using Names = std::vector<std::string>;

qzCreateProject Entries(const std::string &project, const std::string &dir,
                        const std::string &platform) {
  qzCreateProject entries{};
  snprintf(entries.project, sizeof entries.project, "%s", project.c_str());
  snprintf(entries.prj_local_dir, sizeof entries.prj_local_dir, "%s", dir.c_str());
  snprintf(entries.platform, sizeof entries.platform, "%s", platform.c_str());
  snprintf(entries.comment, sizeof entries.comment, "%s", "a note");
  return entries;
}

std::string Cwd() {
  return std::filesystem::current_path().string();
}

class ProducerProjectsTest : public testsupport::ProducerAccountTest {
 protected:
  void SetUp() override {
    ProducerAccountTest::SetUp();
    if (HasFatalFailure()) return;
    hub().Register(&listener_, {EVT_ADD_PROJECT_OK, EVT_ADD_PROJECT_FAILED});
  }

  // The stand-in with alice and the seeds given; alice logged in.
  CBizProducerMain &LoggedIn(std::vector<std::string> seeds) {
    seeds.insert(seeds.begin(), {"--account", "alice:pw"});
    Serve(seeds);
    port_.QueueLogin(Login("alice", "pw"));
    CBizProducerMain &machine = StartAndInitialize();
    PressLogin();
    EXPECT_TRUE(machine.IsLoggedIn());
    return machine;
  }

  // The classes the stand-in received, in order.
  static Names Requests() {
    Names classes;
    for (const auto &row : testsupport::PostedRequests(testsupport::ReadReceived("server.db"))) {
      classes.push_back(row.cls);
    }
    return classes;
  }
  static int Count(const Names &names, const std::string &name) {
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }

  // The projects the stand-in lists, in id order.
  static std::vector<tb_qz_project> ServerProjects() {
    CEasySqlite store(nullptr);
    std::vector<tb_qz_project> rows;
    if (!store.Open("server.db", false, true, false)) return rows;
    int count = 0;
    // Bound, so the status is compared as the store keeps it (by name).
    const int32_t frozen = PRJ_FREEZE;
    const SqlBind bind[] = {{md::find_fld(&md::class_of<tb_qz_project>(), "status"), &frozen}};
    md::md_object *objects = store.Select(&count, "tb_qz_project", &md::class_of<tb_qz_project>(),
                                          "*", "`status` <> ? ORDER BY `id`", bind);
    for (int i = 0; i < count; ++i) rows.push_back(*static_cast<tb_qz_project *>(objects[i].obj));
    md::release_objects(objects, count);
    return rows;
  }

  // The machine's list and the saved user file equal the stand-in's view.
  void ExpectListFollowsServer() {
    const std::vector<tb_qz_project> server = ServerProjects();
    const std::vector<QZProject> local = machine_->GetMainViewData().projects;
    QZUser saved{};
    ASSERT_TRUE(ReadUser("alice", saved));
    ASSERT_EQ(local.size(), server.size());
    ASSERT_EQ(saved.vec_prj.size(), server.size());
    for (size_t i = 0; i < server.size(); ++i) {
      SCOPED_TRACE(server[i].project);
      for (const QZProject *project :
           {&local[i], static_cast<const QZProject *>(&saved.vec_prj[i])}) {
        EXPECT_STREQ(project->project, server[i].project);
        EXPECT_EQ(project->id, server[i].id);
        EXPECT_STREQ(project->version, server[i].version);
        EXPECT_EQ(project->reg_open_to, server[i].reg_open_to);
      }
    }
  }
};

// Each refused entry shows its message and asks again with the entries as
// they were; nothing reaches the server and no folder is made.
TEST_F(ProducerProjectsTest, RefusedEntriesAskAgainWithTheEntriesAndSendNothing) {
  CBizProducerMain &machine = LoggedIn({"--project", "alice:Listed"});
  const struct {
    qzCreateProject entries;
    const char *text;
  } rows[] = {
      {Entries("", "dir-a", "linux"), "项目名不能为空"},
      {Entries("P", "", "linux"), "项目路径不能为空"},
      {Entries("P", "dir-c", ""), "平台不能为空"},
      {Entries("", "", ""), "项目名不能为空"},
      {Entries("Listed", "dir-e", "linux"), "项目 'Listed' 已经存在"},
  };
  for (const auto &row : rows) port_.QueueCreateProject(row.entries);
  // The script ends with the dialog cancelled.
  EXPECT_EQ(machine.AddProject(), 0);
  hub().Dispatch();

  const auto asks = port_.create_asks();
  const auto messages = port_.messages();
  ASSERT_EQ(asks.size(), std::size(rows) + 1);
  ASSERT_EQ(messages.size(), std::size(rows));
  EXPECT_STREQ(asks[0].project, "") << "a fresh session's entries";
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].text);
    EXPECT_EQ(messages[i].text, rows[i].text);
    EXPECT_EQ(messages[i].caption, "Tovix Admin");
    EXPECT_EQ(messages[i].buttons, PortButtons::kOk);
    EXPECT_STREQ(asks[i + 1].project, rows[i].entries.project);
    EXPECT_STREQ(asks[i + 1].prj_local_dir, rows[i].entries.prj_local_dir);
    EXPECT_STREQ(asks[i + 1].platform, rows[i].entries.platform);
    EXPECT_STREQ(asks[i + 1].comment, "a note");
  }
  EXPECT_EQ(Count(Requests(), "qzCreateProject"), 0);
  EXPECT_FALSE(std::filesystem::exists("dir-e"));
  EXPECT_EQ(Node(), producer::kNodeIdle);
  EXPECT_EQ(listener_.Count(EVT_ADD_PROJECT_FAILED), 0);
  EXPECT_TRUE(port_.select_asks().empty());
}

// The folder is made absolute with one '/' and exists before the request
// goes; a refused creation keeps the entries for the next try.
TEST_F(ProducerProjectsTest, TheFolderIsMadeAbsoluteBeforeTheRequestAndKeptOnFailure) {
  CBizProducerMain &machine = LoggedIn({"--on", "qzCreateProject=close"});
  const struct {
    const char *typed;
    const char *made;
  } rows[] = {
      {"work/app", "work/app/"},
      {"work/slash/", "work/slash/"},
      {"work\\back\\", "work/back/"},
      {"./work/x/../dots", "work/dots/"},
  };
  int sent = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.typed);
    port_.QueueCreateProject(Entries("App", row.typed, "linux"));
    EXPECT_EQ(machine.AddProject(), 0);
    hub().Dispatch();
    EXPECT_TRUE(std::filesystem::is_directory(row.made));
    EXPECT_EQ(Count(Requests(), "qzCreateProject"), ++sent);
    const qzCreateProject &kept = machine.Session().new_project;
    EXPECT_EQ(std::string(kept.prj_local_dir), Cwd() + "/" + row.made);
    EXPECT_STREQ(kept.project, "App");
    EXPECT_STREQ(kept.platform, "linux");
    EXPECT_EQ(listener_.Count(EVT_ADD_PROJECT_FAILED), sent);
    // The next creation's dialog opens over the kept entries.
    port_.QueueCreateProject(std::nullopt);
    machine.AddProject();
    EXPECT_STREQ(port_.create_asks().back().prj_local_dir, kept.prj_local_dir);
  }
  EXPECT_TRUE(port_.messages().empty());
  EXPECT_TRUE(port_.select_asks().empty());
  EXPECT_EQ(listener_.Count(EVT_ADD_PROJECT_OK), 0);
  EXPECT_TRUE(machine.GetMainViewData().projects.empty());
}

// A folder that cannot be made, or that would not fit without a cut, gives
// the create-path message and the dialog again; nothing is sent.
TEST_F(ProducerProjectsTest, AFolderThatCannotBeMadeIsRefusedBeforeAnythingIsSent) {
  CBizProducerMain &machine = LoggedIn({});
  std::ofstream("plain") << "a regular file";
  // Each part within a name's limit, the whole over the request's field.
  const std::string part(100, 'd');
  const std::string long_name = part + "/" + part + "/" + part + "/" + part + "/" + part;
  const struct {
    std::string typed;
    std::string shown;
  } rows[] = {
      {"plain/sub", Cwd() + "/plain/sub/"},
      {long_name, Cwd() + "/" + long_name + "/"},
  };
  for (const auto &row : rows) port_.QueueCreateProject(Entries("App", row.typed, "linux"));
  machine.AddProject();
  const auto messages = port_.messages();
  ASSERT_EQ(messages.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(messages[i].text, "创建路径 '" + rows[i].shown + "' 失败");
  }
  EXPECT_EQ(port_.create_asks().size(), std::size(rows) + 1);
  EXPECT_FALSE(std::filesystem::exists(part)) << "not even its first part";
  EXPECT_EQ(Count(Requests(), "qzCreateProject"), 0);
}

// Created: the local row and file, the server's row, then the selection with
// the new project preselected and its update dialog; the entries cleared.
TEST_F(ProducerProjectsTest, ACreatedProjectIsSelectedAndOpened) {
  CBizProducerMain &machine = LoggedIn({"--project", "alice:Old:1.0"});
  port_.QueueCreateProject(Entries("New", "folders/new", "linux"));
  port_.QueueSelectProject(std::string("New"));
  EXPECT_EQ(machine.AddProject(), 0);
  hub().Dispatch();

  EXPECT_EQ(listener_.Count(EVT_ADD_PROJECT_OK), 1);
  const std::vector<tb_qz_project> server = ServerProjects();
  ASSERT_EQ(server.size(), 2u);
  EXPECT_STREQ(server[1].project, "New");
  EXPECT_STREQ(server[1].platform, "linux");
  EXPECT_EQ(std::string(server[1].prj_local_dir), Cwd() + "/folders/new/");
  const std::optional<QZProject> local = machine.FindProject("New");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->id, server[1].id);
  EXPECT_EQ(local->prj_local_dir, Cwd() + "/folders/new/");
  EXPECT_NE(local->t_create, 0);
  QZUser saved{};
  ASSERT_TRUE(ReadUser("alice", saved));
  ASSERT_EQ(saved.vec_prj.size(), 2u);
  EXPECT_STREQ(saved.vec_prj[1].project, "New");

  const auto selects = port_.select_asks();
  ASSERT_EQ(selects.size(), 1u);
  EXPECT_EQ(selects[0].projects, (Names{"Old", "New"}));
  EXPECT_EQ(selects[0].cur_project, "New");
  const auto opened = port_.opened_projects();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_STREQ(opened[0].project, "New");
  EXPECT_STREQ(machine.Session().new_project.project, "");
  EXPECT_EQ(Node(), producer::kNodeIdle);

  // The next creation starts from empty entries; a cancelled selection opens
  // nothing.
  port_.QueueCreateProject(Entries("Next", "folders/next", "linux"));
  port_.QueueSelectProject(std::nullopt);
  machine.AddProject();
  EXPECT_STREQ(port_.create_asks().back().project, "");
  EXPECT_EQ(port_.select_asks().back().cur_project, "Next");
  EXPECT_EQ(port_.opened_projects().size(), 1u);
  EXPECT_EQ(ServerProjects().size(), 3u);
}

TEST_F(ProducerProjectsTest, UpdateOperationOpensOnlyAListedProject) {
  CBizProducerMain &machine = LoggedIn({"--project", "alice:A", "--project", "alice:B"});
  const struct {
    const char *name;
    const char *project;  // the operation's parameter
    std::optional<std::string> selected;
    const char *opened;  // null: nothing opened
    const char *preselected;
  } rows[] = {
      {"listed", "B", std::nullopt, "B", nullptr},
      {"unlisted", "C", std::nullopt, nullptr, nullptr},
      {"asked, chosen", "", std::string("A"), "A", "B"},
      {"asked with null, chosen", nullptr, std::string("B"), "B", "A"},
      {"asked, cancelled", "", std::nullopt, nullptr, "B"},
      {"asked, unlisted", "", std::string("Z"), nullptr, "B"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const size_t opened_before = port_.opened_projects().size();
    const size_t asked_before = port_.select_asks().size();
    if (row.preselected) port_.QueueSelectProject(row.selected);
    EXPECT_EQ(machine.UpdateOperation(row.project), 0);
    const auto opened = port_.opened_projects();
    const auto asks = port_.select_asks();
    if (row.opened) {
      ASSERT_EQ(opened.size(), opened_before + 1);
      EXPECT_STREQ(opened.back().project, row.opened);
      EXPECT_EQ(machine.Session().cur_project, row.opened);
    } else {
      EXPECT_EQ(opened.size(), opened_before);
    }
    if (row.preselected) {
      ASSERT_EQ(asks.size(), asked_before + 1);
      EXPECT_EQ(asks.back().projects, (Names{"A", "B"}));
      EXPECT_EQ(asks.back().cur_project, row.preselected);
    } else {
      EXPECT_EQ(asks.size(), asked_before);
    }
  }
  EXPECT_EQ(Node(), producer::kNodeIdle);
}

// Deletion and grant over the server's answers: the code is the result
// (QZE_BAD_RESPONSE without a usable answer) and the list is refreshed each
// time.
TEST_F(ProducerProjectsTest, DeleteAndGrantReturnTheServersCodeAndRefreshTheList) {
  CBizProducerMain &machine =
      LoggedIn({"--project", "alice:Keep:1.0", "--project", "alice:Drop:1.0", "--on",
                "qzDeleteProject=wrongtype@1", "--on", "qzDeleteProject=close@2", "--on",
                "qzDeleteProject=errcode:31@3", "--on", "qzAUdpToPrg=wrongtype@1", "--on",
                "qzAUdpToPrg=close@2", "--on", "qzAUdpToPrg=errcode:32@3"});
  const struct {
    const char *name;
    bool grant;
    const char *project;
    const char *version;
    int code;
    size_t listed;
    const char *open_to;  // Keep's reg_open_to after it
  } rows[] = {
      {"delete: another type", false, "Drop", "", QZE_BAD_RESPONSE, 2, ""},
      {"delete: no answer", false, "Drop", "", QZE_BAD_RESPONSE, 2, ""},
      {"delete: an error code", false, "Drop", "", 31, 2, ""},
      {"delete: unknown", false, "Gone", "", QZE_NO_PROJECT, 2, ""},
      {"delete", false, "Drop", "", 0, 1, ""},
      {"grant: another type", true, "Keep", "1.0", QZE_BAD_RESPONSE, 1, ""},
      {"grant: no answer", true, "Keep", "1.0", QZE_BAD_RESPONSE, 1, ""},
      {"grant: an error code", true, "Keep", "1.0", 32, 1, ""},
      {"grant", true, "Keep", "1.0", 0, 1, "3|7"},
      {"grant: another version", true, "Keep", "0.9", QZE_INVALID_PARAMTER, 1, "3|7"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const int queries = Count(Requests(), "qzQueryFeatureUpdate");
    const int code = row.grant ? machine.AutoUpdateToPrg(row.project, row.version, "3|7")
                               : machine.DeleteProject(row.project);
    hub().Dispatch();
    EXPECT_EQ(code, row.code);
    const Names requests = Requests();
    EXPECT_EQ(requests.back(), "qzQueryFeatureUpdate") << "the refresh follows";
    EXPECT_EQ(Count(requests, "qzQueryFeatureUpdate"), queries + 1);
    EXPECT_EQ(machine.GetMainViewData().projects.size(), row.listed);
    const std::optional<QZProject> keep = machine.FindProject("Keep");
    ASSERT_TRUE(keep.has_value());
    EXPECT_EQ(keep->reg_open_to, row.open_to);
    ExpectListFollowsServer();
    EXPECT_EQ(Node(), producer::kNodeIdle);
  }
}

// While another thread's run holds the machine, the GUI thread's project
// operations post nothing and return at once.
TEST_F(ProducerProjectsTest, TheOperationsAreRefusedWhileAnotherThreadHoldsTheMachine) {
  CBizProducerMain &machine = LoggedIn({"--project", "alice:App:1.0"});
  const Names before = Requests();
  {
    const testsupport::MachineLockHolder held(machine.MachineLock());
    port_.QueueCreateProject(Entries("New", "new", "linux"));
    port_.QueueSelectProject(std::string("App"));
    EXPECT_EQ(machine.AddProject(), QZE_DUPLICATE_OPERATION);
    EXPECT_EQ(machine.UpdateOperation(""), QZE_DUPLICATE_OPERATION);
    EXPECT_EQ(machine.DeleteProject("App"), QZE_DUPLICATE_OPERATION);
    EXPECT_EQ(machine.AutoUpdateToPrg("App", "1.0", ".+"), QZE_DUPLICATE_OPERATION);
  }
  EXPECT_EQ(port_.calls(), 1) << "only the login was asked";
  EXPECT_EQ(Requests(), before);
  EXPECT_EQ(ServerProjects().size(), 1u);
  EXPECT_EQ(ServerProjects()[0].reg_open_to, "");
  EXPECT_EQ(Node(), producer::kNodeIdle);
}

}  // namespace
}  // namespace producer_projects_test
