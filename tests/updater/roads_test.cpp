// The update roads end to end: the sample host loads libtovix.so, the library
// starts the real QzUpdater, which checks the version against the stand-in,
// downloads, closes or terminates the host, backs up, replaces (or rolls
// back), restarts the host, and in its second mode delivers what a host left
// queued. Every process is real; see road_support.h for the folder.
#include <sqlite3.h>
#include <unzip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <set>

#include "road_support.h"
#include "tmpfs_mount.h"
#include "zip_entries.h"

namespace roads {
namespace roads_test {
namespace {

namespace fs = std::filesystem;
using updater_test::ReadZip;

// The fragment ranges the stand-in was asked for, in order, as
// "module:from-to".
std::vector<std::string> FragmentRanges(const std::vector<std::string> &lines) {
  std::vector<std::string> ranges;
  const std::regex range("mod_id=([0-9]+).*pos_from=([0-9]+).*pos_to=([0-9]+)");
  for (const std::string &line : lines) {
    std::smatch m;
    if (line.find(" qzDownloadFrag ") != std::string::npos && std::regex_search(line, m, range)) {
      ranges.push_back(m[1].str() + ":" + m[2].str() + "-" + m[3].str());
    }
  }
  return ranges;
}

// The ranges of a file of size bytes, as FragmentRanges gives them.
std::vector<std::string> RangesOf(int mod_id, size_t size) {
  std::vector<std::string> ranges;
  for (size_t from = 0; from < size; from += 128 * 1024) {
    ranges.push_back(std::to_string(mod_id) + ":" + std::to_string(from) + "-" +
                     std::to_string(std::min(size, from + 128 * 1024)));
  }
  return ranges;
}

std::vector<std::string> Events(const std::vector<std::string> &lines) {
  std::vector<std::string> events;
  for (const std::string &line : lines) {
    if (line.rfind("event ", 0) == 0) events.push_back(line.substr(0, line.find(' ', 6)));
  }
  return events;
}

// The host folder's files the published version names, by MD5.
void ExpectPublished(const std::string &host_dir, const std::string &publish,
                     const std::vector<std::string> &names) {
  for (const std::string &name : names) {
    EXPECT_EQ(Md5Of(host_dir + "/" + name), Md5Of(publish + "/" + name)) << name;
  }
}

class UpdateRoad : public RoadTest {};

// Road 1: fragments, closing the host, ZIP backup, restart with a step file.
TEST_F(UpdateRoad, UpdateAfterClosingWithZipBackupAndRestart) {
  SetUpRoad();
  const std::string old_host = testsupport::ReadFile(HostPath());
  const std::string old_data = testsupport::ReadFile(dir() + "/data.txt");
  WriteRestartSteps("init start " + login_ + " demo 2.0 waitevent 65 60 stop cleanup\n");
  ASSERT_TRUE(StartServer({"--download-mode", "1", "--publish-close", "sample_host",
                           "--max-wait-close", "60", "--backup-type", "2", "--backup-dir", "backup",
                           "--restart-host", "--restart-param", "@" + RestartStepsPath()}));
  ChildProcess host;
  ASSERT_TRUE(host.Run(HostArgs({}, {"waitevent", "70", "120"})));
  const std::vector<std::string> first = Lines(host, "cleanup = ", 120s);
  EXPECT_EQ(Events(first), (std::vector<std::string>{"event 66", "event 69", "event 70"}));
  EXPECT_EQ(host.Stop(0), 0);

  // The restarted host ran the step file it was given and reached the
  // stand-in with the new version.
  const std::vector<std::string> second = RestartedLines("cleanup = ", 120s);
  EXPECT_TRUE(Contains(second, "event 65")) << testing::PrintToString(second);
  ASSERT_TRUE(NoneLeft(120s));

  ExpectPublished(dir(), publish_, {"sample_host", "data.txt", "keep.txt", "plugins/extra.txt"});
  EXPECT_EQ(ModeOf(HostPath()), 0755u);
  const std::string list = testsupport::ReadFile(HostListPath());
  for (const char *name : {"sample_host", "data.txt", "plugins/extra.txt"}) {
    EXPECT_NE(list.find(Md5Of(publish_ + "/" + name)), std::string::npos) << name;
  }
  // The archive holds the replaced files' old bytes and nothing else.
  std::vector<fs::path> archives;
  for (const auto &entry : fs::directory_iterator(dir() + "/backup"))
    archives.push_back(entry.path());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(std::regex_match(archives[0].filename().string(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}\\.zip")));
  EXPECT_EQ(ReadZip(archives[0]), (std::map<std::string, std::string>{{"data.txt", old_data},
                                                                      {"sample_host", old_host}}));

  EXPECT_TRUE(Contains(UpdaterLog(), "qzupdater run successfully"));
  EXPECT_TRUE(Contains(UpdaterLog(), "backup success"));
  for (const std::string &exit_line : ReadLines(ExitsPath())) EXPECT_EQ(exit_line, "exit 0");

  // Every fragment of the changed and new files, each asked once: mod_id
  // numbers the published files by their sorted paths.
  const std::vector<std::string> lines = ServerLines();
  std::vector<std::string> expected;
  for (const auto &[id, name] :
       {std::pair{1, "data.txt"}, {3, "plugins/extra.txt"}, {4, "sample_host"}}) {
    for (const std::string &range : RangesOf(id, fs::file_size(publish_ + "/" + name))) {
      expected.push_back(range);
    }
  }
  std::vector<std::string> ranges = FragmentRanges(lines);
  std::sort(ranges.begin(), ranges.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ranges, expected);
  EXPECT_TRUE(Contains(lines, "kvUdpGetLastVer"));
  EXPECT_TRUE(Contains(lines, "GET /_publish/rscProject.xml"));
}

// Road 2: whole files replaced while the host runs, folder backup, no
// restart.
TEST_F(UpdateRoad, DirectReplacementWhileTheHostRuns) {
  SetUpRoad();
  const std::string old_host = testsupport::ReadFile(HostPath());
  ASSERT_TRUE(StartServer({"--download-mode", "0", "--backup-type", "1", "--backup-dir", "bak"}));
  ChildProcess host;
  ASSERT_TRUE(host.Run(HostArgs({}, {"waitevent", "69", "120", "waitline", "bug",
                                     "after the update", "waitline", "stop", "cleanup"}),
                       true));
  Lines(host, "event 69", 120s);
  // Once the updater is done (event 69 comes before the replacement), the
  // files, the running program among them, are the new ones.
  EXPECT_EQ(WaitExits(1), std::vector<std::string>{"exit 0"});
  ExpectPublished(dir(), publish_, {"sample_host", "data.txt", "plugins/extra.txt"});
  // The host goes on and reports.
  ASSERT_TRUE(host.WriteLine("go"));
  const std::vector<std::string> lines = Lines(host, "bug = ", 60s);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "bug = 0 QZE_OK");
  ASSERT_TRUE(host.WriteLine("go"));
  Lines(host, "cleanup = ", 60s);
  EXPECT_EQ(host.Stop(0), 0);
  ASSERT_TRUE(NoneLeft(120s));

  // The backup is laid out relative to the host folder.
  std::vector<fs::path> folders;
  for (const auto &entry : fs::directory_iterator(dir() + "/bak")) folders.push_back(entry.path());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(testsupport::ReadFile(folders[0].string() + "/sample_host"), old_host);
  EXPECT_EQ(testsupport::ReadFile(folders[0].string() + "/data.txt"), "data of version 1\n");
  EXPECT_FALSE(fs::exists(folders[0].string() + "/plugins/extra.txt"));
  EXPECT_NE(testsupport::ReadFile(HostListPath()).find(Md5Of(publish_ + "/data.txt")),
            std::string::npos);
  // The run's log holds the whole run, up to its end.
  const std::vector<std::string> log = UpdaterLog();
  EXPECT_TRUE(Contains(log, "CBizLiveUpdater::clean_up"));
  EXPECT_FALSE(Contains(log, "restart parent process"));
  for (const std::string &exit_line : ReadLines(ExitsPath())) EXPECT_EQ(exit_line, "exit 0");
  // The report sent after the replacement arrived.
  EXPECT_TRUE(Contains(ServerLines(), "after the update"));
}

// Road 3: the host refuses the new version.
TEST_F(UpdateRoad, RefusedVersionChangesNothing) {
  SetUpRoad();
  const std::string old_host_md5 = Md5Of(HostPath());
  ASSERT_TRUE(StartServer({"--download-mode", "1", "--restart-host", "--restart-param", "x"}));
  ChildProcess host;
  ASSERT_TRUE(host.Run(
      HostArgs({"answerto", "66", "1"}, {"waitevent", "66", "120", "waitline", "stop", "cleanup"}),
      true));
  Lines(host, "event 66", 120s);
  // The update-mode run ends by itself after the refusal.
  EXPECT_EQ(WaitExits(1), std::vector<std::string>{"exit 0"});
  ASSERT_TRUE(host.WriteLine("go"));
  Lines(host, "cleanup = ", 60s);
  EXPECT_EQ(host.Stop(0), 0);
  ASSERT_TRUE(NoneLeft(120s));

  EXPECT_EQ(Md5Of(HostPath()), old_host_md5);
  EXPECT_EQ(testsupport::ReadFile(dir() + "/data.txt"), "data of version 1\n");
  EXPECT_FALSE(fs::exists(dir() + "/plugins"));
  // The run's log holds the whole run, up to its end.
  const std::vector<std::string> log = UpdaterLog();
  EXPECT_TRUE(Contains(log, "CBizLiveUpdater::clean_up"));
  EXPECT_FALSE(Contains(log, "restart parent process"));
  const std::vector<std::string> lines = ServerLines();
  EXPECT_TRUE(FragmentRanges(lines).empty());
  EXPECT_FALSE(Contains(lines, "GET /_publish/files/"));
}

// Road 5: a write fails after others succeeded; everything is undone.
TEST_F(UpdateRoad, FailedReplacementRollsBack) {
  SetUpRoad();
  // A published file whose place in the host folder is a non-empty folder:
  // the last of the replaced files, so others were written before it.
  WriteFile(publish_ + "/zz_blocked", "cannot be written\n");
  WriteFile(dir() + "/zz_blocked/inside", "keeps the folder\n");
  ASSERT_EQ(chmod((dir() + "/data.txt").c_str(), 0640), 0);
  const std::string old_host = testsupport::ReadFile(HostPath());
  ASSERT_TRUE(StartServer(
      {"--download-mode", "1", "--publish-close", "data.txt", "--max-wait-close", "60"}));
  ChildProcess host;
  ASSERT_TRUE(host.Run(HostArgs({}, {"waitevent", "70", "120"})));
  const std::vector<std::string> lines = Lines(host, "cleanup = ", 120s);
  EXPECT_EQ(Events(lines), (std::vector<std::string>{"event 66", "event 69", "event 70"}));
  EXPECT_EQ(host.Stop(0), 0);
  ASSERT_TRUE(NoneLeft(120s));

  EXPECT_EQ(testsupport::ReadFile(HostPath()), old_host);
  EXPECT_EQ(ModeOf(HostPath()), 0755u);
  EXPECT_EQ(testsupport::ReadFile(dir() + "/data.txt"), "data of version 1\n");
  EXPECT_EQ(ModeOf(dir() + "/data.txt"), 0640u);
  EXPECT_FALSE(fs::exists(dir() + "/plugins/extra.txt"));
  EXPECT_EQ(testsupport::ReadFile(dir() + "/zz_blocked/inside"), "keeps the folder\n");
  // The old list is saved: nothing of the new version in it.
  const std::string list = testsupport::ReadFile(HostListPath());
  EXPECT_EQ(list.find(Md5Of(publish_ + "/data.txt")), std::string::npos) << list;
  const std::vector<std::string> log = UpdaterLog();
  EXPECT_TRUE(Contains(log, "rallback ins success"));
  EXPECT_FALSE(Contains(log, "restart parent process"));
  for (const std::string &exit_line : ReadLines(ExitsPath())) EXPECT_EQ(exit_line, "exit 0");
}

// Road 4: the host confirms the close but stays; after the wait it is
// killed, by id or by its name, and the update goes on.
struct TerminateRow {
  const char *name;
  const char *type;
  const char *text;
};

void PrintTo(const TerminateRow &row, std::ostream *out) {
  *out << row.name;
}

class TerminateRoad : public RoadTest, public testing::WithParamInterface<TerminateRow> {};

TEST_P(TerminateRoad, HostKilledAfterTheWaitThenUpdatedAndRestarted) {
  // A name of this test alone: killing by name reaches every process of it.
  SetUpRoad("host-" + std::to_string(getpid()) + "-" + GetParam().name);
  WriteRestartSteps("init start " + login_ + " demo 2.0 waitevent 65 60 stop cleanup\n");
  ASSERT_TRUE(StartServer({"--publish-close", "data.txt", "--max-wait-close", "1",
                           "--terminate-type", GetParam().type, "--restart-host", "--restart-param",
                           "@" + RestartStepsPath()}));
  ChildProcess host;
  ASSERT_TRUE(host.Run(HostArgs({"keepopen"}, {"waitline"}), true));
  const std::vector<std::string> lines = Lines(host, "event 70", 120s);
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back().rfind("event 70", 0), 0u) << testing::PrintToString(lines);
  // Killed, not ended by itself.
  EXPECT_EQ(host.Stop(0), -1);
  const std::vector<std::string> restarted = RestartedLines("cleanup = ", 120s);
  EXPECT_TRUE(Contains(restarted, "event 65")) << testing::PrintToString(restarted);
  ASSERT_TRUE(NoneLeft(120s));

  ExpectPublished(dir(), publish_, {host_name_, "data.txt", "plugins/extra.txt"});
  const std::vector<std::string> log = UpdaterLog();
  EXPECT_TRUE(Contains(log, GetParam().text)) << GetParam().text;
  EXPECT_TRUE(Contains(log, "qzupdater run successfully"));
  for (const std::string &exit_line : ReadLines(ExitsPath())) EXPECT_EQ(exit_line, "exit 0");
}

const TerminateRow kTerminateRows[] = {
    {"by_id", "1", "terminate parent process by id '"},
    {"all_by_name", "3", "terminate all parent process by name '"},
};

INSTANTIATE_TEST_SUITE_P(Types, TerminateRoad, testing::ValuesIn(kTerminateRows),
                         [](const testing::TestParamInfo<TerminateRow> &info) {
                           return std::string(info.param.name);
                         });

// Road 6: a fragment that fails once is asked again; an updater killed in
// the middle of a download leaves what it stored for the next run.
TEST_F(UpdateRoad, DownloadResumesWhereItStopped) {
  SetUpRoad();
  // Requests: extra.txt's one fragment, then data.txt's three. The second
  // fails once; the fifth (data.txt's last, asked again) is never answered,
  // and the updater is killed while it waits.
  // The direct replacement needs a backup to go on.
  ASSERT_TRUE(StartServer({"--on", "qzDownloadFrag=error:39@2", "--on", "qzDownloadFrag=silence@5",
                           "--backup-type", "2", "--backup-dir", "bak"}));
  {
    ChildProcess host;
    ASSERT_TRUE(host.Run(HostArgs({}, {"waitline", "stop", "cleanup"}), true));
    ASSERT_TRUE(WaitServerLines(" qzDownloadFrag ", 5, 120s));
    const pid_t updater = OwnProcess("QzUpdater.bin");
    ASSERT_GT(updater, 0);
    ASSERT_EQ(kill(updater, SIGKILL), 0);
    ASSERT_TRUE(host.WriteLine("go"));
    Lines(host, "cleanup = ", 60s);
    EXPECT_EQ(host.Stop(0), 0);
    ASSERT_TRUE(NoneLeft(60s));
  }
  const std::vector<std::string> first_run = FragmentRanges(server_seen_);
  ASSERT_EQ(first_run.size(), 5u);
  // The failed fragment was asked again, right away after the pause.
  EXPECT_EQ(first_run[1], first_run[2]);

  // A new run: the fragments stored before are not asked again.
  ChildProcess host;
  ASSERT_TRUE(
      host.Run(HostArgs({}, {"waitevent", "69", "120", "waitline", "stop", "cleanup"}), true));
  Lines(host, "event 69", 120s);
  ASSERT_TRUE(host.WriteLine("go"));
  Lines(host, "cleanup = ", 60s);
  EXPECT_EQ(host.Stop(0), 0);
  ASSERT_TRUE(NoneLeft(120s));
  ExpectPublished(dir(), publish_, {"sample_host", "data.txt", "plugins/extra.txt"});
  const std::vector<std::string> all = FragmentRanges(ServerLines());
  ASSERT_GT(all.size(), first_run.size());
  // The second run began with the fragment the first did not finish.
  EXPECT_EQ(all[first_run.size()], first_run[4]);
  for (size_t i = first_run.size(); i < all.size(); ++i) {
    EXPECT_EQ(std::count(first_run.begin(), first_run.begin() + 4, all[i]), 0) << all[i];
  }
}

// Road 7: a newer service library is published; it replaces the host's
// once the host has exited, and the restarted host loads it.
TEST_F(UpdateRoad, ServiceLibraryReplacedAfterTheHostExits) {
  SetUpRoad();
  const std::string lib = dir() + "/libtovix.so";
  std::string new_lib = testsupport::ReadFile(lib);
  new_lib += "a newer library";
  WriteFile(dir() + "/served/libtovix.so", new_lib);
  const unsigned lib_mode = ModeOf(lib);
  WriteRestartSteps("init start " + login_ + " demo 2.0 waitevent 65 60 stop cleanup\n");
  ASSERT_TRUE(StartServer({"--allow-mode", "5", "--files", dir() + "/served", "--tovix-file",
                           "libtovix.so", "--publish-close", "data.txt", "--max-wait-close", "60",
                           "--restart-host", "--restart-param", "@" + RestartStepsPath()}));
  ChildProcess host;
  ASSERT_TRUE(host.Run(HostArgs({}, {"waitevent", "70", "120"})));
  Lines(host, "cleanup = ", 120s);
  EXPECT_EQ(host.Stop(0), 0);
  const std::vector<std::string> restarted = RestartedLines("cleanup = ", 120s);
  EXPECT_TRUE(Contains(restarted, "start = 0 QZE_OK")) << testing::PrintToString(restarted);
  ASSERT_TRUE(NoneLeft(120s));
  EXPECT_EQ(Md5Of(lib), Md5Of(dir() + "/served/libtovix.so"));
  EXPECT_EQ(ModeOf(lib), lib_mode);
  ExpectPublished(dir(), publish_, {"sample_host", "data.txt"});
  for (const std::string &exit_line : ReadLines(ExitsPath())) EXPECT_EQ(exit_line, "exit 0");
}

// Road 8: the host leaves its reports queued (the stand-in closes on them)
// and the updater in its second mode delivers them in batches; a refused
// batch stays for the next run.
TEST_F(UpdateRoad, QueuedReportsDeliveredAtUnload) {
  SetUpRoad();
  ASSERT_TRUE(StartServer({"--allow-mode", "0", "--on", "kvRmtLog=close", "--on",
                           "kvProgBehavior=close", "--on", "kvPostphoneMsg=error:7@2"}));
  std::vector<std::string> steps;
  for (int i = 0; i < 25; ++i) {
    steps.insert(steps.end(), {"rmtlog", "INFO", "r" + std::to_string(i) + "x", "queued"});
  }
  steps.insert(steps.end(), {"waitline", "stop", "cleanup"});
  // Each host stops once the stand-in let it in: only then does its unload
  // hand over.
  const auto run_host = [&](const std::vector<std::string> &what) {
    ChildProcess host;
    ASSERT_TRUE(host.Run(HostArgs({}, what), true));
    ASSERT_TRUE(WaitHostText(host, "InitTovixConnection = SRV_RESP_OK", 60s));
    ASSERT_TRUE(host.WriteLine("go"));
    Lines(host, "cleanup = ", 120s);
    EXPECT_EQ(host.Stop(0), 0);
    ASSERT_TRUE(NoneLeft(120s));
  };
  run_host(steps);
  // The queue at unload went out as batches; the second was refused.
  ASSERT_EQ(ReadLines(ExitsPath()), std::vector<std::string>{"exit 0"});
  // The next host's unload hands over what is left.
  run_host({"waitline", "stop", "cleanup"});
  for (const std::string &exit_line : ReadLines(ExitsPath())) EXPECT_EQ(exit_line, "exit 0");

  // Every report is in exactly one accepted batch.
  const std::vector<std::string> lines = ServerLines();
  std::map<std::string, int> accepted;
  const std::regex inner(" batch ([0-9]+) .*keyword=(r[0-9]+x)");
  for (const std::string &line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, inner) && m[1].str() != "2") ++accepted[m[2].str()];
  }
  ASSERT_EQ(accepted.size(), 25u) << testing::PrintToString(lines);
  for (const auto &[keyword, count] : accepted) EXPECT_EQ(count, 1) << keyword;
  EXPECT_TRUE(Contains(lines, "kvProgBehavior"));
  EXPECT_EQ(QueuedRows(QueuePath()), 0);
}

// Road 9: the host exits without a stop while its worker is sending, with
// rows read ahead. Its hold on them ends at the unload, so the updater in its
// second mode delivers every record the host had not: each arrives, and only
// the one in flight at the exit may arrive twice.
TEST_F(UpdateRoad, ReportsOfAHostThatExitsWhileSendingDeliveredAtUnload) {
  SetUpRoad();
  ASSERT_TRUE(StartServer({"--allow-mode", "0"}));
  constexpr size_t kRecords = 2000;
  ChildProcess host;
  ASSERT_TRUE(host.Run(
      HostArgs({}, {"rmtlogseq", std::to_string(kRecords), "INFO", "q", "u", "exit", "0"}), true));
  // The library echoes a line per call: the pipe is read and dropped.
  host.Drain();
  // A record the host sent, or one of a batch the updater sent (the batch's
  // own line is not counted).
  const std::regex record("^recv [0-9]+ kvRmtLog .*text=(u[0-9]+)");
  const auto arrivals = [&] {
    std::map<std::string, int> counts;
    for (const std::string &line : server_seen_) {
      std::smatch m;
      if (std::regex_search(line, m, record)) ++counts[m[1].str()];
    }
    return counts;
  };
  std::set<std::string> seen;
  for (const auto end = std::chrono::steady_clock::now() + 120s;
       seen.size() < kRecords && std::chrono::steady_clock::now() < end;) {
    std::string line = server_.NextLine(1s);
    std::smatch m;
    if (std::regex_search(line, m, record)) seen.insert(m[1].str());
    if (!line.empty()) server_seen_.push_back(std::move(line));
  }
  ASSERT_EQ(seen.size(), kRecords);
  EXPECT_EQ(host.WaitExit(30s).value_or(-2), 0);
  ASSERT_EQ(WaitExits(1), std::vector<std::string>{"exit 0"});
  ASSERT_TRUE(NoneLeft(60s));
  EXPECT_EQ(QueuedRows(QueuePath()), 0);

  const std::vector<std::string> lines = ServerLines();
  EXPECT_GT(CountHolding(lines, " kvRmtLog batch "), 0u) << "the updater delivered the rest";
  int repeats = 0;
  for (const auto &[text, count] : arrivals()) repeats += count - 1;
  EXPECT_LE(repeats, 1);
}

// Road 10: a host started from a folder nobody can write (one started from
// "/" is common). Its updaters cannot make their logs there, and still
// deliver: the reports queued after the stop and the exit record reach the
// stand-in in batches.
TEST_F(UpdateRoad, ReportsOfAHostInAReadOnlyFolderDeliveredAtUnload) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a read-only tmpfs";
  SetUpRoad();
  ASSERT_TRUE(StartServer({"--allow-mode", "0"}));
  testsupport::TmpfsMount read_only(dir() + "/read-only", MS_RDONLY, "size=64k");
  ASSERT_TRUE(read_only.mounted());
  std::vector<std::string> steps = {"waitline", "stop"};
  for (int i = 0; i < 25; ++i) {
    steps.insert(steps.end(), {"rmtlog", "INFO", "r" + std::to_string(i) + "x", "after stop"});
  }
  steps.push_back("cleanup");
  ChildProcess host;
  ASSERT_EQ(chdir(read_only.folder().c_str()), 0);
  const bool started = host.Run(HostArgs({}, steps), true);
  ASSERT_EQ(chdir(dir().c_str()), 0);
  ASSERT_TRUE(started);
  // Logged in (its start record arrived): only then does the unload hand
  // over. The library's log, which would say so, has no place here either.
  ASSERT_TRUE(WaitServerLines("behavior=BHV_START", 1, 60s));
  ASSERT_TRUE(host.WriteLine("go"));
  const std::vector<std::string> out = Lines(host, "cleanup = ", 120s);
  EXPECT_EQ(CountHolding(out, "rmtlog = 0 QZE_OK"), 25u) << testing::PrintToString(out);
  EXPECT_EQ(host.Stop(0), 0);
  ASSERT_TRUE(NoneLeft(120s));
  const std::vector<std::string> exits = ReadLines(ExitsPath());
  ASSERT_FALSE(exits.empty());
  for (const std::string &exit_line : exits) EXPECT_EQ(exit_line, "exit 0");

  const std::vector<std::string> lines = ServerLines();
  std::map<std::string, int> delivered;
  const std::regex inner("^recv [0-9]+ kvRmtLog batch [0-9]+ .*keyword=(r[0-9]+x)");
  for (const std::string &line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, inner)) ++delivered[m[1].str()];
  }
  EXPECT_EQ(delivered.size(), 25u) << testing::PrintToString(lines);
  for (const auto &[keyword, count] : delivered) EXPECT_EQ(count, 1) << keyword;
  // The exit record. (The start record may come in a batch too, when the
  // host stopped before it had deleted the answered row.)
  size_t exit_records = 0;
  for (const std::string &line : lines) {
    exit_records += line.find(" kvProgBehavior batch ") != std::string::npos &&
             line.find("behavior=BHV_EXIT_NORMAL") != std::string::npos;
  }
  EXPECT_EQ(exit_records, 1u) << testing::PrintToString(lines);
  EXPECT_EQ(QueuedRows(QueuePath()), 0);
}

}  // namespace
}  // namespace roads_test
}  // namespace roads
