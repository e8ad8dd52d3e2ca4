// The producer machine on the libsv.so root in a temporary working folder:
// start-up steps 1-10 with good and bad files, event 3 (the login list, the
// start notice, the introduction and its retries), illegal and busy events,
// and the orderly end at each node the machine rests at.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "common/process.h"
#include "common/text_cut.h"
#include "common/easy_sqlite.h"
#include "producer_support.h"

namespace {

using testsupport::ProducerMachineTest;

bool IsFolder(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int ModeOf(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// ---- Start-up steps 1-10 ------------------------------------------------------------

using ProducerStartup = ProducerMachineTest;

TEST_F(ProducerStartup, ValidFilesReachNode25) {
  CBizProducerMain &machine = StartMachine();
  EXPECT_EQ(Node(), producer::kNodeInitialized);
  EXPECT_TRUE(machine.IsInitOk());
  EXPECT_TRUE(IsFolder("users"));
  EXPECT_TRUE(IsFolder("log/admin"));
  // The user index store holds its table.
  CEasySqlite store(root_);
  ASSERT_TRUE(store.Open(producer::kUserIndexStore, false, true, false));
  EXPECT_TRUE(store.IsTableExist("tb_user_idx"));
  // The run context points at this machine.
  EXPECT_EQ(g_ProducerMain, &machine);
  EXPECT_EQ(g_AdminConfig, machine.Config());
  EXPECT_EQ(g_TovixHost, &machine.TovixHost());
  EXPECT_EQ(g_EventHub, &CEventHub::Instance());
  ASSERT_NE(machine.Config(), nullptr);
  EXPECT_STREQ(machine.Config()->project, config_.project);
  // Columns renumbered by their place in their list.
  for (const char *name : {"main project", "main log"}) {
    const QZListCtrl *list = machine.FindListCtrl(name);
    ASSERT_NE(list, nullptr) << name;
    ASSERT_EQ(list->vec_col.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(list->vec_col[i].index, i) << name;
  }
  EXPECT_EQ(machine.FindListCtrl("data common"), nullptr);
}

TEST_F(ProducerStartup, TheDefaultGuiFileStandsInForAMissingUsersOne) {
  ASSERT_TRUE(WriteRecord(producer::kRootConfigPath, config_));
  ASSERT_TRUE(WriteRecord(testsupport::kDefaultGuiPath, SampleGui("default list")));
  CBizProducerMain &machine = MakeMachine();
  machine.Start();
  EXPECT_EQ(Node(), producer::kNodeInitialized);
  EXPECT_NE(machine.FindListCtrl("default list"), nullptr);
  EXPECT_EQ(machine.FindListCtrl("main project"), nullptr);
}

// Each bad start stops at node 4 with init_ok false; ShutDownProgram then
// leads to node 10 and Stop to the end.
TEST_F(ProducerStartup, EachBadStartStopsAtNode4) {
  struct Case {
    const char *name;
    std::function<void(QZAdminConfig &)> change;  // on a valid configuration
    bool write_config = true;
    bool config_as_other_type = false;
    bool write_gui = true;
  };
  const Case cases[] = {
      {"missing configuration", nullptr, false},
      {"another root type", nullptr, true, true},
      {"empty version", [](QZAdminConfig &c) { c.version[0] = '\0'; }},
      {"empty url_qz_website", [](QZAdminConfig &c) { c.url_qz_website.clear(); }},
      {"empty url_qz_api", [](QZAdminConfig &c) { c.url_qz_api.clear(); }},
      {"empty xml_user", [](QZAdminConfig &c) { c.xml_user.clear(); }},
      {"no GUI file", nullptr, true, false, false},
      {"a folder that cannot be made",
       [](QZAdminConfig &c) { c.vec_mk_dir = {"./config/qz_admin_root.xml/x"}; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(producer::kRootConfigPath);
    unlink(testsupport::kUsersGuiPath);
    QZAdminConfig config = DefaultConfig();
    // A name of its own: the single-instance lock of an earlier case is held.
    const std::string project = std::string(config.project) + "-" + c.name;
    CopyCutChars(config.project, project);
    if (c.change) c.change(config);
    if (c.config_as_other_type) {
      ASSERT_TRUE(WriteRecord(producer::kRootConfigPath, SampleGui()));
    } else if (c.write_config) {
      ASSERT_TRUE(WriteRecord(producer::kRootConfigPath, config));
    }
    if (c.write_gui) {
      ASSERT_TRUE(WriteRecord(testsupport::kUsersGuiPath, SampleGui()));
    }
    CBizProducerMain &machine = MakeMachine();
    machine.Start();
    EXPECT_EQ(Node(), producer::kNodeShutDown);
    EXPECT_FALSE(machine.IsInitOk());
    EXPECT_TRUE(machine.ShutDownProgram());
    EXPECT_EQ(Node(), producer::kNodeClosed);
    machine.Stop();
    EXPECT_EQ(Node(), producer::kNodeEnd);
  }
}

// Another process holds the project's single-instance lock.
TEST_F(ProducerStartup, ASecondInstanceStopsAtNode4) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    const char ok = CheckSingleInstance(config_.project, nullptr) ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  CBizProducerMain &machine = StartMachine();
  EXPECT_EQ(Node(), producer::kNodeShutDown);
  EXPECT_FALSE(machine.IsInitOk());
  close(release[1]);
  close(ready[0]);
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace
