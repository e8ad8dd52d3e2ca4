#include "common/machine_id.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

#include "common/process.h"
#include "temp_dir.h"

namespace machine_id_test {
namespace {

// UTC date of t, computed apart from the code under test.
std::string UtcDate(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

TEST(MachineIdTest, DateToTextIsTheUtcDate) {
  struct Case {
    time_t t;
    const char *text;
  } cases[] = {
      {1262304000, "2010-01-01"},  // midnight UTC
      {1262303999, "2009-12-31"}, {951782400 + 86399, "2000-02-29"}, {1, "1970-01-01"},
      {2147483647, "2038-01-19"},  // the last second a stored time holds
  };
  setenv("TZ", "Asia/Shanghai", 1);  // a local zone ahead of UTC must not show
  tzset();
  for (const Case &c : cases) EXPECT_EQ(DateToText(c.t), c.text) << c.t;

  // 0 means now; a midnight between the two looks may move the date.
  const std::string before = UtcDate(time(nullptr));
  const std::string now = DateToText(0);
  const std::string after = UtcDate(time(nullptr));
  EXPECT_TRUE(now == before || now == after) << now;
}

// MakeMachineId and the install date of a separate process, read through a
// pipe.
std::string IdentityFromChild() {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string text = MakeMachineId() + "|" + std::to_string(GetInstallDate());
    const bool ok = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

TEST(MachineIdTest, IdentityIsStableAcrossCallsAndProcesses) {
  const time_t installed = GetInstallDate();
  ASSERT_NE(installed, 0);
  EXPECT_LE(installed, time(nullptr));
  const std::string id = MakeMachineId();
  // The name of the system, not of a kernel release: an upgrade keeps it.
  EXPECT_EQ(GetOsName(), "Linux");
  EXPECT_EQ(id, "Linux-" + GetComputerNameText() + "-" + UtcDate(installed));
  EXPECT_EQ(MakeMachineId(), id);
  EXPECT_EQ(IdentityFromChild(), id + "|" + std::to_string(installed));
}

TEST(MachineIdTest, PlatformTextIsNameBlankEdition) {
  const std::string edition = GetOsEdition();
  EXPECT_EQ(MakePlatformText(), "Linux " + edition);
  EXPECT_EQ(edition.find('"'), std::string::npos) << edition;  // os-release quoting undone
}

class MachineIdFileTest : public testsupport::TempDirTest {};

TEST_F(MachineIdFileTest, FileNameOfAPath) {
  struct Case {
    std::string path;
    const char *name;
  } cases[] = {
      {"/opt/app/libtovix.so", "libtovix.so"},
      {"sub/dir/report.tar.gz", "report.tar.gz"},
      {"sub\\dir\\QzUpdater", "QzUpdater"},  // a path from a peer
      {"sub/dir/../name", "name"},
      {"/opt/app/", ""},
      {"sub/dir/..", "sub"},  // the last name of the full path, folder or not
      {"", ""},
      {"/" + std::string(1100, 'n'), ""},  // wider than a full path holds
  };
  for (const Case &c : cases) EXPECT_EQ(GetFileName(c.path.c_str()), c.name) << c.path;
  EXPECT_EQ(GetFileName(nullptr), "");
}

// Lock names live under a private XDG_RUNTIME_DIR inside the test's folder.
class MutexExistTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override { ASSERT_EQ(setenv("XDG_RUNTIME_DIR", dir().c_str(), 1), 0); }
};

std::set<std::string> FilesBelow(const std::string &dir) {
  std::set<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      out.insert(name);
      if (e->d_type == DT_DIR) {
        for (const std::string &inner : FilesBelow(dir + "/" + name))
          out.insert(name + "/" + inner);
      }
    }
    closedir(d);
  }
  return out;
}

TEST_F(MutexExistTest, FreeNameThenTaken) {
  EXPECT_FALSE(IsMutexExist("Global\\QzUpdater"));
  EXPECT_TRUE(FilesBelow(dir()).empty());  // the question made nothing
  ASSERT_TRUE(CheckSingleInstance("Global\\QzUpdater", nullptr));
  EXPECT_TRUE(IsMutexExist("Global\\QzUpdater"));  // held by this process counts
  EXPECT_TRUE(IsMutexExist("QzUpdater"));          // one namespace per user
  EXPECT_FALSE(IsMutexExist("QzUpdater2"));
  EXPECT_FALSE(IsMutexExist(nullptr));
  EXPECT_FALSE(IsMutexExist(""));
}

TEST_F(MutexExistTest, HeldByAnotherProcessUntilItEnds) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    const char taken = CheckSingleInstance("QzUpdater", nullptr) ? '1' : '0';
    if (write(ready[1], &taken, 1) != 1) _exit(1);
    for (int i = 0; i < 600; ++i) usleep(100 * 1000);  // until killed, a minute at most
    _exit(0);
  }
  close(ready[1]);
  char taken = 0;
  ASSERT_EQ(read(ready[0], &taken, 1), 1);
  close(ready[0]);
  EXPECT_EQ(taken, '1');
  EXPECT_TRUE(IsMutexExist("QzUpdater"));
  EXPECT_TRUE(IsMutexExist("QzUpdater"));  // asking did not take it over

  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(IsMutexExist("QzUpdater"));
  EXPECT_TRUE(CheckSingleInstance("QzUpdater", nullptr));
}

TEST_F(MutexExistTest, NamesWithSeparatorsStayInTheLockFolder) {
  const char *names[] = {"../escape", "a/../../b", "/abs", "..", "x\\..\\y"};
  for (const char *name : names) {
    EXPECT_FALSE(IsMutexExist(name)) << name;
    ASSERT_TRUE(CheckSingleInstance(name, nullptr)) << name;
    EXPECT_TRUE(IsMutexExist(name)) << name;
  }
  for (const std::string &file : FilesBelow(dir())) {
    EXPECT_EQ(file.rfind("tovix", 0), 0u) << file;
    EXPECT_EQ(file.find('/', 6), std::string::npos) << file;  // no deeper folder either
  }
  EXPECT_EQ(FilesBelow(dir()).size(), 1u + std::size(names));
}

}  // namespace
}  // namespace machine_id_test
