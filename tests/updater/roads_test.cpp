// The update roads end to end: the sample host loads libtovix.so, the library
// starts the real QzUpdater, which checks the version against the stand-in,
// downloads, closes or terminates the host, backs up, replaces (or rolls
// back), restarts the host, and in its second mode delivers what a host left
// queued. Every process is real; see road_support.h for the folder.
#include <unzip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>

#include "road_support.h"

namespace roads {
namespace {

namespace fs = std::filesystem;

// The names and bytes of a ZIP archive's entries.
std::map<std::string, std::string> ReadZip(const std::string &path) {
  std::map<std::string, std::string> entries;
  unzFile zip = unzOpen64(path.c_str());
  if (!zip) return entries;
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    char name[1024];
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
        unzOpenCurrentFile(zip) != UNZ_OK) {
      break;
    }
    std::string bytes(info.uncompressed_size, '\0');
    const int n = unzReadCurrentFile(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
    unzCloseCurrentFile(zip);
    if (n >= 0) bytes.resize(static_cast<size_t>(n));
    entries[name] = bytes;
  }
  unzClose(zip);
  return entries;
}

// The fragment ranges the stand-in was asked for, in order, as "from-to".
std::vector<std::string> FragmentRanges(const std::vector<std::string> &lines) {
  std::vector<std::string> ranges;
  const std::regex range("pos_from=([0-9]+).*pos_to=([0-9]+)");
  for (const std::string &line : lines) {
    std::smatch m;
    if (line.find(" qzDownloadFrag ") != std::string::npos && std::regex_search(line, m, range)) {
      ranges.push_back(m[1].str() + "-" + m[2].str());
    }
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
  WriteFile(dir() + "/restart.txt", "init start " + login_ + " demo 2.0 waitevent 65 60 stop cleanup\n");
  ASSERT_TRUE(StartServer({"--download-mode", "1", "--publish-close", "sample_host",
                           "--backup-type", "2", "--backup-dir", "backup", "--restart-host",
                           "--restart-param", "@" + dir() + "/restart.txt"}));
  ChildProcess host;
  ASSERT_TRUE(host.Run(HostArgs({}, {"waitevent", "70", "120"})));
  const std::vector<std::string> first = host.LinesUntil("cleanup = ", 120s);
  EXPECT_EQ(Events(first), (std::vector<std::string>{"event 66", "event 69", "event 70"}));
  EXPECT_EQ(host.Stop(0), 0);

  // The restarted host writes on the same pipe: its first line names its
  // arguments, and it reaches the stand-in with the new version.
  const std::vector<std::string> second = host.LinesUntil("cleanup = ", 120s);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second.front().find("@" + dir() + "/restart.txt"), std::string::npos) << second.front();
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
  for (const auto &entry : fs::directory_iterator(dir() + "/backup")) archives.push_back(entry.path());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(std::regex_match(archives[0].filename().string(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}\\.zip")));
  EXPECT_EQ(ReadZip(archives[0]),
            (std::map<std::string, std::string>{{"data.txt", old_data}, {"sample_host", old_host}}));

  const std::vector<std::string> log = ReadLines(UpdaterLog());
  EXPECT_TRUE(Contains(log, "qzupdater run successfully"));
  EXPECT_TRUE(Contains(log, "backup success"));
  for (const std::string &exit_line : ReadLines(ExitsPath())) EXPECT_EQ(exit_line, "exit 0");

  // Every range of the data file, in order, and nothing twice.
  const std::vector<std::string> lines = ServerLines();
  const size_t data_size = fs::file_size(publish_ + "/data.txt");
  const std::vector<std::string> ranges = FragmentRanges(lines);
  std::vector<std::string> data_ranges;
  for (size_t from = 0; from < data_size; from += 128 * 1024) {
    data_ranges.push_back(std::to_string(from) + "-" +
                          std::to_string(std::min(data_size, from + 128 * 1024)));
  }
  for (const std::string &range : data_ranges) {
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), range), 1) << range;
  }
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
  ASSERT_TRUE(host.Run(HostArgs({}, {"waitevent", "69", "120", "bug", "after the update", "waitline",
                                     "stop", "cleanup"}),
                       true));
  const std::vector<std::string> lines = host.LinesUntil("bug = ", 120s);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "bug = 0 QZE_OK");
  // The files, the running program among them, are already the new ones.
  ExpectPublished(dir(), publish_, {"sample_host", "data.txt", "plugins/extra.txt"});
  ASSERT_TRUE(host.WriteLine("go"));
  host.LinesUntil("cleanup = ", 60s);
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
  EXPECT_FALSE(Contains(ReadLines(UpdaterLog()), "restart parent process"));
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
  host.LinesUntil("waitevent = ", 120s);
  // The update-mode run ends by itself after the refusal.
  EXPECT_EQ(WaitExits(1), std::vector<std::string>{"exit 0"});
  ASSERT_TRUE(host.WriteLine("go"));
  host.LinesUntil("cleanup = ", 60s);
  EXPECT_EQ(host.Stop(0), 0);
  ASSERT_TRUE(NoneLeft(120s));

  EXPECT_EQ(Md5Of(HostPath()), old_host_md5);
  EXPECT_EQ(testsupport::ReadFile(dir() + "/data.txt"), "data of version 1\n");
  EXPECT_FALSE(fs::exists(dir() + "/plugins"));
  EXPECT_FALSE(Contains(ReadLines(UpdaterLog()), "restart parent process"));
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
  ASSERT_TRUE(StartServer({"--download-mode", "1", "--publish-close", "data.txt"}));
  ChildProcess host;
  ASSERT_TRUE(host.Run(HostArgs({}, {"waitevent", "70", "120"})));
  const std::vector<std::string> lines = host.LinesUntil("cleanup = ", 120s);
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
  const std::vector<std::string> log = ReadLines(UpdaterLog());
  EXPECT_TRUE(Contains(log, "rallback ins success"));
  EXPECT_FALSE(Contains(log, "restart parent process"));
  for (const std::string &exit_line : ReadLines(ExitsPath())) EXPECT_EQ(exit_line, "exit 0");
}

}  // namespace
}  // namespace roads
