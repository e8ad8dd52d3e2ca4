// The live update machine's start chain in the test's process: from the
// command line through the internal database's host rows to the mode, each
// case ending in clean_up (through the ending hook) with the database closed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ipc_files.h"
#include "live_updater_machine.h"
#include "temp_dir.h"

namespace machine_test {
namespace live_updater_start_test {
namespace {

using live_update::ProgramDatabase;

// One start-chain case: how to lay out the folder, then the full chain expected, log fragments
// that must each appear, and the step ids steps_ must record.
struct StartCase {
  const char *name;
  // Writes what the case needs into the test's folder; the command line.
  std::function<std::vector<std::string>(LiveUpdaterTest &t)> arrange;
  std::string ids;
  std::vector<std::string> lines;
  // Empty where no step is reached through steps_.
  std::vector<int> steps_called;
};

// The using declarations make the fixture's helpers public. The arrange lambdas receive a
// LiveUpdaterTest& and can reach them after casting to this class.
class StartChainTest : public LiveUpdaterTest, public testing::WithParamInterface<StartCase> {
 public:
  using LiveUpdaterTest::ArgvWithDb;
  using LiveUpdaterTest::DbPath;
  using LiveUpdaterTest::dir;
  using LiveUpdaterTest::ExecSql;
  using LiveUpdaterTest::GoodHost;
  using LiveUpdaterTest::GoodStart;
  using LiveUpdaterTest::WriteDatabase;
};

// The tail after a mode's check fails: op_false, then straight to clean_up.
const std::string kFailedCheck = " op_false clean_up";

// The cases run from no command line at all, through a missing or unreadable database, to rows
// that select each mode or none.
const StartCase kStartCases[] = {
    {"EmptyCommandLine",
     [](LiveUpdaterTest &) { return std::vector<std::string>{}; },
     "biz_fa_start init_program op_true regsiter_metadata op_true get_start_param op_false "
     "chk_start_param op_false clean_up",
     {"start param: none", "qzupdater bin mode: release", "command line is empty"},
     {}},
    {"OnlyTheProgramPath",
     [](LiveUpdaterTest &) { return std::vector<std::string>{"/opt/host/QzUpdater"}; },
     "biz_fa_start init_program op_true regsiter_metadata op_true get_start_param op_false "
     "chk_start_param op_false clean_up",
     {"start param: \"/opt/host/QzUpdater\"",
      "parse commmand line err, cmd = \"/opt/host/QzUpdater\"", "fail at 'live_updater.cpp'"},
     {}},
    {"MissingFile",
     [](LiveUpdaterTest &t) {
       // The cast is valid because the test body only passes *this of a StartChainTest.
       auto &s = static_cast<StartChainTest &>(t);
       // The database path is named but no file is written there, so the check of the start
       // parameters fails after "internal db: " is logged.
       return s.ArgvWithDb();
     },
     "biz_fa_start init_program op_true regsiter_metadata op_true get_start_param op_true "
     "chk_start_param op_false clean_up",
     {"internal db: ", "fail at 'live_updater.cpp'"},
     {}},
    {"FileThatIsNoDatabase",
     [](LiveUpdaterTest &t) {
       auto &s = static_cast<StartChainTest &>(t);
       // Text that is no database. The test body later checks its bytes are left as they were.
       std::ofstream(s.DbPath()) << "not a database, and it stays as it is\n";
       return s.ArgvWithDb();
     },
     "biz_fa_start init_program op_true regsiter_metadata op_true get_start_param op_true "
     "chk_start_param op_true open_internal_db op_false clean_up",
     {"fail to open internal db"},
     {}},
    {"NoWaitingRow",
     [](LiveUpdaterTest &t) {
       auto &s = static_cast<StartChainTest &>(t);
       // A database with no rows: no host program waits, so the mode stays 0 and the run goes to
       // mode_error.
       s.WriteDatabase({});
       return s.ArgvWithDb();
     },
     kChainToRow + " mode_error clean_up",
     {"no host program waits", "unknown run mode 0"},
     {}},
    {"AttachedRowInUpdateMode",
     [](LiveUpdaterTest &t) {
       auto &s = static_cast<StartChainTest &>(t);
       QZHostProgram host = s.GoodHost();
       host.url_download_frag.clear();  // the host check fails: the run ends there
       // One ATTACH row runs the update mode's checks, which pass up to chk_host_parma.
       s.WriteDatabase({{ST_PRG_ATTACH, s.GoodStart(), host}});
       return s.ArgvWithDb();
     },
     kChainToRow +
         " mode_update chk_start_param_udp op_true run_one_instance op_true create_ip_modules "
         "op_true chk_host_parma" +
         kFailedCheck,
     {"bad host param"},
     {}},
    {"DetachedRowInPostMessageMode",
     [](LiveUpdaterTest &t) {
       auto &s = static_cast<StartChainTest &>(t);
       QZUpdateStart start = s.GoodStart();
       // A DETACH row with the post-message mode selects mode_post_msg.
       start.mode = UDP_MODE_POST_MSG;
       s.WriteDatabase({{ST_PRG_DETACH, start, s.GoodHost()}});
       return s.ArgvWithDb();
     },
     kChainToRow + " mode_post_msg chk_start_param_pm" + kFailedCheck,
     {},
     {live_update::chk_start_param_pm}},
    {"StartParamOfAnotherClass",
     [](LiveUpdaterTest &t) {
       auto &s = static_cast<StartChainTest &>(t);
       // A valid ATTACH row is written first, so the SQL below only corrupts the start parameter
       // column.
       s.WriteDatabase({{ST_PRG_ATTACH, s.GoodStart(), s.GoodHost()}});
       // The host record's text where the start parameters belong.
       s.ExecSql("UPDATE tb_host_program SET start_param = host_param");
       return s.ArgvWithDb();
     },
     kChainToRow + " mode_error clean_up",
     {"fail at 'live_updater.cpp'", "unknown run mode 0"},
     {}},
};

// Whatever fails, every case must reach the same end: one ending call, current node 11, and both
// the machine's database and the global ProgramDatabase null.
TEST_P(StartChainTest, EndsInCleanUpWithTheDatabaseClosed) {
  const StartCase &c = GetParam();
  const std::vector<std::string> argv = c.arrange(*this);
  // Read before the machine opens anything, for the FileThatIsNoDatabase compare below.
  const std::string before = testsupport::ReadFile(DbPath());
  auto machine = MakeMachine(argv, &steps_);
  EXPECT_TRUE(machine->Start());
  EXPECT_EQ(machine->RanNames(), c.ids);
  for (const std::string &line : c.lines) {
    // On a miss, the whole log is printed next to the line it lacks.
    EXPECT_TRUE(machine->Logged(line)) << "no line '" << line << "' in\n" << machine->AllLines();
  }
  EXPECT_EQ(steps_.Calls(), c.steps_called);
  EXPECT_EQ(machine->endings, std::vector<int>{0});
  // Node 11 is the one whose biz_fa_end edge leads to 90 in the edge table test.
  EXPECT_EQ(machine->Automaton().GetCurNode(), 11);
  EXPECT_EQ(machine->Database(), nullptr);
  EXPECT_EQ(ProgramDatabase(), nullptr);
  // These checks are chosen by the case's name rather than by a field of StartCase.
  if (std::string(c.name) == "FileThatIsNoDatabase") {
    EXPECT_EQ(testsupport::ReadFile(DbPath()), before);
  }
  if (std::string(c.name) == "MissingFile") {
    // Failing to open the database must not create the file.
    EXPECT_FALSE(testsupport::Exists(DbPath()));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartChainTest, testing::ValuesIn(kStartCases),
                         [](const testing::TestParamInfo<StartCase> &info) {
                           return std::string(info.param.name);
                         });

// The own log starts with the constructor's three lines, and clean_up leaves
// it closed with every line in it.
TEST_F(LiveUpdaterTest, OwnLogStartsWithTheConstructorsLines) {
  // An empty argv, so the run follows the EmptyCommandLine chain.
  auto machine = MakeMachine({}, &steps_);
  EXPECT_TRUE(machine->Start());
  std::string log = testsupport::ReadFile("tvx/CBizLiveUpdater.txt");
  // The machine runs in this process, so its binary is the test executable that /proc/self/exe
  // links to.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> expected = {
      "\tQzUpdater 0.01 Build 20131106 start...\r\n",
      "\tqzupdater binary: " + self + "\r\n",
      "\twork directory:  " + dir() + "\r\n",
  };
  // at moves past each match, so the three lines must appear in this order, and clean_up only
  // after the last one.
  size_t at = 0;
  for (const std::string &line : expected) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << log;
    at = found + line.size();
  }
  EXPECT_NE(log.find("clean_up", at), std::string::npos);
  // The log must hold no NUL byte anywhere.
  EXPECT_EQ(log.find('\0'), std::string::npos);
}

// The rows of a database holding several: the newest ATTACH row is taken and
// every ATTACH row processed; the DETACH row waits for a post-message run.
TEST_F(LiveUpdaterTest, NewestAttachedRowIsTakenAndTheDetachedRowStays) {
  QZUpdateStart older = GoodStart();
  // Bounded by the array's size; the two ATTACH rows differ only in their login, which shows which
  // row was taken.
  snprintf(older.login, sizeof older.login, "older");
  QZUpdateStart newer = GoodStart();
  snprintf(newer.login, sizeof newer.login, "newer");
  newer.ipc_srv[0] = '\0';  // the update-mode check ends this run
  QZUpdateStart detached = GoodStart();
  detached.mode = UDP_MODE_POST_MSG;
  // Rows go in as older, detached, newer; the ids come back in the same order.
  const std::vector<int32_t> ids = WriteDatabase({{ST_PRG_ATTACH, older, GoodHost()},
                                                  {ST_PRG_DETACH, detached, GoodHost()},
                                                  {ST_PRG_ATTACH, newer, GoodHost()}});
  ASSERT_EQ(ids.size(), 3u);

  auto machine = MakeMachine(ArgvWithDb(), &steps_);
  EXPECT_TRUE(machine->Start());
  // Only one chain runs, and its login shows it used the newest ATTACH row.
  EXPECT_EQ(machine->RanNames(), kChainToRow + " mode_update chk_start_param_udp" + kFailedCheck);
  EXPECT_STREQ(machine->StartParam().login, "newer");
  EXPECT_EQ(machine->endings, std::vector<int>{0});
  EXPECT_EQ(machine->Database(), nullptr);
  // Formats one entry as "id:STATUS", the form in which HostStatuses lists the rows.
  const auto status = [&](size_t i, const char *value) {
    return std::to_string(ids[i]) + ":" + value;
  };
  // The older ATTACH row is marked processed too, though its parameters never ran; the DETACH row
  // keeps its status.
  EXPECT_EQ(HostStatuses(), status(0, "ST_PRG_PROCESSED") + " " + status(1, "ST_PRG_DETACH") + " " +
                                status(2, "ST_PRG_PROCESSED"));

  // A post-message run afterwards takes the DETACH row.
  auto second = MakeMachine(ArgvWithDb(), &steps_);
  EXPECT_TRUE(second->Start());
  EXPECT_EQ(second->RanNames(), kChainToRow + " mode_post_msg chk_start_param_pm" + kFailedCheck);
  EXPECT_EQ(HostStatuses(), status(0, "ST_PRG_PROCESSED") + " " + status(1, "ST_PRG_PROCESSED") +
                                " " + status(2, "ST_PRG_PROCESSED"));
}

}  // namespace
}  // namespace live_updater_start_test
}  // namespace machine_test
