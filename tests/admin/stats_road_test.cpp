// The statistics without a display, over real processes: three sample hosts
// deliver to the stand-in (tests/support/stats_hosts.h), then the driver's
// statistics step asks for the project and prints the rows the pages show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "admin_standin.h"
#include "devserver_process.h"
#include "stats_hosts.h"
#include "tovix.h"

#if defined(ADMIN_DRIVER_PATH) && defined(QZUPDATER_PATH) && defined(SAMPLE_HOST_PATH)
namespace stats_road_test {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

// What one driver run printed. status stays empty if the driver did not start or did not exit
// within the wait.
struct DriverRun {
  std::optional<int> status;
  std::vector<std::string> lines;

  std::vector<std::string> Starting(const std::string &prefix) const {
    std::vector<std::string> out;
    for (const std::string &line : lines) {
      // rfind with position 0 only matches at the start, so this is a prefix test.
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  bool Has(const std::string &line) const {
    // Matches whole lines only.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// A page's row as its cells, by column name ("row <member> col=text | ...").
using Row = std::map<std::string, std::string>;

// Splits each "row <member> " line into cells at " | ", and each cell at its first '='. For
// example, "row logs text=up | type=INFO" becomes {text: up, type: INFO}. A cell without '=' is
// dropped.
std::vector<Row> Rows(const std::vector<std::string> &lines, const std::string &member) {
  std::vector<Row> rows;
  const std::string prefix = "row " + member + " ";
  for (const std::string &line : lines) {
    if (line.rfind(prefix, 0) != 0) continue;
    Row row;
    std::string rest = line.substr(prefix.size());
    for (;;) {
      const size_t cut = rest.find(" | ");
      const std::string cell = rest.substr(0, cut);
      const size_t eq = cell.find('=');
      if (eq != std::string::npos) row[cell.substr(0, eq)] = cell.substr(eq + 1);
      if (cut == std::string::npos) break;
      // 3 is the length of the " | " separator.
      rest.erase(0, cut + 3);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The summary's grid ("cell <row> <column> <text>") as label to value: each
// label cell is followed by its value (an empty value still has its line).
std::map<std::string, std::string> Summary(const std::vector<std::string> &lines) {
  // Collects the text after each "cell r c " prefix, in print order; the row and column numbers
  // are not used, so the pairing depends only on the order of the lines.
  std::vector<std::string> texts;
  for (const std::string &line : lines) {
    int r = 0, c = 0, used = 0;
    // %n is not counted in sscanf's return value, so 2 means both numbers matched; used > 0 shows
    // the scan reached %n. used is then the offset of the cell text.
    if (sscanf(line.c_str(), "cell %d %d %n", &r, &c, &used) == 2 && used > 0) {
      texts.push_back(line.substr(static_cast<size_t>(used)));
    }
  }
  std::map<std::string, std::string> out;
  // Texts are paired as label then value. For example, "cell 0 0 X:" followed by "cell 0 1 3"
  // gives {X: 3}. An unpaired last text is dropped.
  for (size_t i = 0; i + 1 < texts.size(); i += 2) out[texts[i]] = texts[i + 1];
  return out;
}

class StatsRoad : public testsupport::StatsHostsTest {
 protected:
  // The driver in a folder of its own beside the hosts', with copies of both
  // libraries, pointed at the stand-in.
  void MakeDriverFolder() {
    // Only the driver and the two libraries are copied into their own folder; the config folder
    // gets the default GUI file and a generated root file.
    driver_dir_ = dir() + "/admin";
    fs::create_directories(driver_dir_ + "/config");
    for (const char *file : {ADMIN_DRIVER_PATH, SV_LIBRARY_PATH, TOVIX_LIB_PATH}) {
      fs::copy_file(file, driver_dir_ + "/" + fs::path(file).filename().string());
    }
    fs::copy_file(std::string(ADMIN_CONFIG_DIR) + "/gui_default.xml",
                  driver_dir_ + "/config/gui_default.xml");
    // The root config points at the test server's HTTP port. The process id makes the name
    // distinct for each test process.
    ASSERT_TRUE(testsupport::WriteAdminConfig(
        std::string(ADMIN_CONFIG_DIR) + "/qz_admin_root.xml",
        driver_dir_ + "/config/qz_admin_root.xml",
        {"Tovix Admin statistics road", "stats-road-" + std::to_string(getpid()), login_,
         "http://127.0.0.1:" + std::to_string(server_.http_port), true}));
  }

  // Runs the driver with the login and then the steps given, in that order.
  DriverRun RunDriver(const std::vector<std::string> &steps) {
    std::vector<std::string> args = {driver_dir_ + "/tvx-admin-driver", "--login",
                                     login_ + ":" + password_};
    args.insert(args.end(), steps.begin(), steps.end());
    const std::string here = fs::current_path().string();
    // The driver is started from its own folder, and the test's working directory is restored
    // straight after, whether or not the start succeeded.
    fs::current_path(driver_dir_);
    ChildProcess driver;
    const bool started = driver.Run(args);
    fs::current_path(here);
    DriverRun run;
    if (!started) return run;
    // Reads lines until "end" (up to 60 s), then waits up to 30 s for the exit.
    run.lines = driver.LinesUntil("end", 60s);
    run.status = driver.WaitExit(30s);
    return run;
  }

  std::string driver_dir_;
};

// Seven members, in the order in which the driver prints its "stats" lines; kClasses below gives
// the request class of each, in the same order.
const char *const kMembers[] = {"common",   "accounts", "online", "history",
                                "features", "crashes",  "logs"};
const char *const kClasses[] = {"qzReqCommon",      "qzReqAccount",      "qzReqOnlineAcc",
                                "qzReqProgHistory", "qzReqFeaturePoint", "qzReqCrashReport",
                                "qzReqPrgLog"};

// The "stats" lines of a step whose requests all gave code.
std::vector<std::string> AllGave(int code) {
  std::vector<std::string> lines;
  for (const char *member : kMembers) {
    lines.push_back(std::string("stats ") + member + " " + std::to_string(code));
  }
  return lines;
}

// Row lines come from the list pages and cell lines from the summary grid.
bool ShowsRows(const DriverRun &run) {
  return !run.Starting("row ").empty() || !run.Starting("cell ").empty();
}

TEST_F(StatsRoad, TheStatisticsStepShowsWhatTheHostsSent) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(RunThreeHosts());
  ASSERT_NO_FATAL_FAILURE(MakeDriverFolder());
  const DriverRun run = RunDriver({"stats", project_, "logout"});
  // Status 0 means every request succeeded; on failure, the printed lines show what the driver
  // said.
  ASSERT_EQ(run.status, std::optional<int>(0)) << testing::PrintToString(run.lines);
  EXPECT_EQ(run.Starting("stats "),
            (std::vector<std::string>{"stats common 0", "stats accounts 0", "stats online 0",
                                      "stats history 0", "stats features 0", "stats crashes 0",
                                      "stats logs 0"}));

  const std::map<std::string, std::string> summary = Summary(run.lines);
  // The labels and values that the three hosts' runs must produce. A label missing from the grid
  // reads as "(none)", so the failure names it.
  const std::pair<const char *, const char *> figures[] = {{"项目:", "Demo"},
                                                           {"装机量:", "3"},
                                                           {"当前在线:", "1"},
                                                           {"运行次数:", "3"},
                                                           {"崩溃次数:", "1"}};
  for (const auto &[label, value] : figures) {
    EXPECT_EQ(summary.count(label) ? summary.at(label) : "(none)", value) << label;
  }

  // The copies by identity, each with its one run; their ids name them in
  // the later pages.
  std::map<std::string, std::string> iden_of;
  // Accounts come in the order A, B, C. Their ids are mapped to identities so that later pages,
  // which show only ids, can be checked against the right host.
  const std::vector<Row> accounts = Rows(run.lines, "accounts");
  ASSERT_EQ(accounts.size(), 3u) << testing::PrintToString(run.lines);
  const char *idens[] = {"A", "B", "C"};
  for (size_t i = 0; i < accounts.size(); ++i) {
    EXPECT_EQ(accounts[i].at("name"), idens[i]);
    EXPECT_EQ(accounts[i].at("run times"), "1") << idens[i];
    EXPECT_EQ(accounts[i].at("version"), "1.0");
    iden_of[accounts[i].at("id")] = idens[i];
  }
  // Only B crashed.
  EXPECT_EQ(accounts[0].at("crash times"), "0");
  EXPECT_EQ(accounts[1].at("crash times"), "1");
  EXPECT_EQ(accounts[2].at("crash times"), "0");

  // Only C is still online.
  const std::vector<Row> online = Rows(run.lines, "online");
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].at("name"), "C");
  EXPECT_EQ(iden_of[online[0].at("id")], "C");
  EXPECT_EQ(online[0].at("ip"), "127.0.0.1");

  // History rows come in the same A, B, C order. Each pair gives the exit text expected for that
  // host.
  const std::vector<Row> history = Rows(run.lines, "history");
  ASSERT_EQ(history.size(), 3u);
  const std::pair<const char *, const char *> ends[] = {
      {"A", "正常结束"}, {"B", "非正常（崩溃）"}, {"C", "运行中"}};
  for (size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(iden_of[history[i].at("program")], ends[i].first);
    EXPECT_EQ(history[i].at("exit type"), ends[i].second) << ends[i].first;
    EXPECT_EQ(history[i].at("project"), project_);
  }
  // C is still running, so its end time is the placeholder.
  EXPECT_EQ(history[2].at("end time"), "  ----  ");

  // One feature row and one log row per host, in the order the hosts sent them.
  const std::vector<testsupport::StatsHostReports> sent = testsupport::ThreeHostReports();
  const std::vector<Row> features = Rows(run.lines, "features");
  const std::vector<Row> logs = Rows(run.lines, "logs");
  ASSERT_EQ(features.size(), sent.size());
  ASSERT_EQ(logs.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i].iden);
    EXPECT_EQ(features[i].at("feature"), sent[i].feature);
    EXPECT_EQ(features[i].at("comment"), sent[i].comment);
    EXPECT_EQ(features[i].at("project"), project_);
    EXPECT_EQ(iden_of[features[i].at("program")], sent[i].iden);
    EXPECT_EQ(logs[i].at("text"), sent[i].log);
    EXPECT_EQ(logs[i].at("type"), "INFO");
    EXPECT_EQ(logs[i].at("keyword"), "key");
    EXPECT_EQ(iden_of[logs[i].at("program")], sent[i].iden);
  }
  // No client record carries crash reports.
  EXPECT_TRUE(Rows(run.lines, "crashes").empty());
}

// A server that refuses, garbles or closes: each request gives its code and
// the pages no rows, the driver ends in order; the next request fills.
TEST_F(StatsRoad, FailedRequestsShowNoRowsAndTheNextOneFills) {
  // Each mode maps to the code every request must report under it. Both errcode modes pass the
  // server's code through; the garbage, close and nocontent modes all become QZE_BAD_RESPONSE.
  const struct {
    const char *mode;
    int code;
  } faults[] = {{"errcode", QZE_DATABASE_ERROR},
                {"errcode:33", 33},
                {"garbage", QZE_BAD_RESPONSE},
                {"close", QZE_BAD_RESPONSE},
                {"nocontent", QZE_BAD_RESPONSE}};
  std::vector<std::string> switches;
  // Every class gets fault i marked "@i+1", so that the first five driver runs each meet one fault
  // on all seven requests, in table order, and the sixth run meets none.
  for (const char *cls : kClasses) {
    for (size_t i = 0; i < std::size(faults); ++i) {
      switches.insert(switches.end(), {"--on", std::string(cls) + "=" + faults[i].mode + "@" +
                                                   std::to_string(i + 1)});
    }
  }
  ASSERT_NO_FATAL_FAILURE(StartServer(switches));
  ASSERT_NO_FATAL_FAILURE(RunThreeHosts());
  ASSERT_NO_FATAL_FAILURE(MakeDriverFolder());
  for (const auto &fault : faults) {
    SCOPED_TRACE(fault.mode);
    const DriverRun run = RunDriver({"stats", project_, "logout"});
    // Any failed request makes the driver end with status 1, after printing its lines up to "end".
    EXPECT_EQ(run.status, std::optional<int>(1)) << testing::PrintToString(run.lines);
    EXPECT_EQ(run.Starting("stats "), AllGave(fault.code));
    EXPECT_FALSE(ShowsRows(run)) << testing::PrintToString(run.lines);
    // The step's result line carries the same code.
    EXPECT_TRUE(run.Has("result stats " + project_ + " " + std::to_string(fault.code)));
  }
  // The sixth run follows the five faults and must fill all the pages.
  const DriverRun good = RunDriver({"stats", project_, "logout"});
  ASSERT_EQ(good.status, std::optional<int>(0)) << testing::PrintToString(good.lines);
  EXPECT_EQ(good.Starting("stats "), AllGave(0));
  EXPECT_EQ(Rows(good.lines, "accounts").size(), 3u);
  EXPECT_EQ(Rows(good.lines, "features").size(), 3u);
  EXPECT_EQ(Rows(good.lines, "logs").size(), 3u);
}

// Bodies written by hand in place of the feature points' answer: each is
// read or refused with its code, never trusted in part; a good body then
// fills the page.
TEST_F(StatsRoad, HostileAnswerBodiesAreRefusedAndAGoodOneFills) {
  // The server answers the feature points request with this file's bytes.
  const std::string body = dir() + "/features-answer.txt";
  const std::string envelope =
      "response = \"qzReqFeaturePointResp\" content = \"xml\" charset = \"utf-8\"\r\n";
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  const struct {
    const char *name;
    std::string bytes;
    int code;
  } hostile[] = {
      {"not an envelope", "not an answer at all", QZE_BAD_RESPONSE},
      {"empty", "", QZE_BAD_RESPONSE},
      {"XML that does not parse",
       envelope + decl + "<qzReqFeaturePointResp>\r\n\t<vec_feature id = \"7", QZE_BAD_RESPONSE},
      {"another record",
       envelope + decl + "<qzReqAccountResp>\r\n\t<err code = \"0\" />\r\n</qzReqAccountResp>\r\n",
       QZE_BAD_RESPONSE},
      {"an error code with a row",
       envelope + decl +
           "<qzReqFeaturePointResp>\r\n\t<vec_feature id = \"7\" feature = \"stale\" />\r\n"
           "\t<err code = \"33\" />\r\n</qzReqFeaturePointResp>\r\n",
       33},
  };
  ASSERT_NO_FATAL_FAILURE(StartServer({"--answer-file", "qzReqFeaturePoint=" + body}));
  ASSERT_NO_FATAL_FAILURE(MakeDriverFolder());
  for (const auto &row : hostile) {
    SCOPED_TRACE(row.name);
    // The file is rewritten and truncated before each run, so that run gets exactly this body.
    std::ofstream(body, std::ios::binary | std::ios::trunc) << row.bytes;
    const DriverRun run = RunDriver({"stats", project_, "logout"});
    // Only the feature request is broken, yet the step still ends with status 1.
    EXPECT_EQ(run.status, std::optional<int>(1)) << testing::PrintToString(run.lines);
    EXPECT_TRUE(run.Has("stats features " + std::to_string(row.code)))
        << testing::PrintToString(run.lines);
    // Even the case with a row and an err code of 33 must show no feature rows.
    EXPECT_TRUE(Rows(run.lines, "features").empty());
  }
  // A good body with two rows; the second has no comment.
  std::ofstream(body, std::ios::binary | std::ios::trunc)
      << envelope + decl +
             "<qzReqFeaturePointResp>\r\n"
             "\t<vec_feature id = \"5\" feature = \"first\" comment = \"by hand\" />\r\n"
             "\t<vec_feature id = \"6\" feature = \"second\" />\r\n"
             "\t<err code = \"0\" />\r\n</qzReqFeaturePointResp>\r\n";
  const DriverRun good = RunDriver({"stats", project_, "logout"});
  ASSERT_EQ(good.status, std::optional<int>(0)) << testing::PrintToString(good.lines);
  const std::vector<Row> features = Rows(good.lines, "features");
  ASSERT_EQ(features.size(), 2u);
  EXPECT_EQ(features[0].at("id"), "5");
  EXPECT_EQ(features[0].at("feature"), "first");
  EXPECT_EQ(features[0].at("comment"), "by hand");
  EXPECT_EQ(features[1].at("feature"), "second");
}

}  // namespace
#endif
}  // namespace stats_road_test
