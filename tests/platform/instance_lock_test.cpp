/*
 * Tests the per-user single-instance lock. A name becomes a lock file name inside a "tovix" folder
 * under XDG_RUNTIME_DIR. InstanceLock takes and releases that file, and IsInstanceLockHeld only
 * queries it. SetUp points XDG_RUNTIME_DIR at the working directory, so every file the lock makes
 * can be listed with Entries. The cases cover the escaping table, names that try to leave the
 * folder, holding within one process and across moves, inheritance across exec, and the folder's
 * owner and mode checks.
 */
#include "platform/instance_lock.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "temp_dir.h"

namespace instance_lock_test {
namespace {

// Skips "." and "..". A missing or unreadable directory gives an empty set, which lets tests
// assert that nothing was created.
std::set<std::string> Entries(const std::string &dir) {
  std::set<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    }
    closedir(d);
  }
  return out;
}

class InstanceLockTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", cwd_.c_str(), 1), 0);
  }
  std::string cwd_;
};

// The table fixes the escaping. Exactly one leading, case-sensitive "Global\" or "Local\" is
// dropped. Backslash, "/", "%", space, control bytes and non-ASCII bytes become upper-case %XX,
// while letters, digits, ".", "_" and "-" stay. ".lock" is appended. An empty name or an empty
// remainder yields an empty string.
TEST_F(InstanceLockTest, NameToFileTable) {
  struct Case {
    const char *name;
    const char *file;
  } cases[] = {
      {"app", "app.lock"},
      {"Global\\app", "app.lock"},  // one namespace per user
      {"Local\\app", "app.lock"},
      {"global\\app", "global%5Capp.lock"},
      {"Global\\Local\\app", "Local%5Capp.lock"},  // one prefix only
      {"a/b", "a%2Fb.lock"},
      {"a%2Fb", "a%252Fb.lock"},  // escaping stays one-to-one
      {"..", "...lock"},
      {"x y\x01\n", "x%20y%01%0A.lock"},
      {"Tovix_Up-1.0", "Tovix_Up-1.0.lock"},
      {"项", "%E9%A1%B9.lock"},
      {"", ""},
      {"Global\\", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(plat::InstanceLockFileName(c.name), c.file) << c.name;
  EXPECT_EQ(plat::InstanceLockFileName(nullptr), "");
  // 250 bytes plus ".lock" make 255, the longest accepted; 251 bytes would make 256 and is
  // refused.
  EXPECT_EQ(plat::InstanceLockFileName(std::string(250, 'n').c_str()),
            std::string(250, 'n') + ".lock");
  EXPECT_EQ(plat::InstanceLockFileName(std::string(251, 'n').c_str()), "")
      << "too long a file name";
  // 84 slashes escape to 252 bytes, or 257 with ".lock", so the length limit is applied after
  // escaping.
  EXPECT_EQ(plat::InstanceLockFileName(std::string(84, '/').c_str()), "")
      << "too long once escaped";
  EXPECT_EQ(plat::InstanceLockPath("Local\\app"), cwd_ + "/tovix/app.lock");
}

// Each hostile name must map to a file directly inside the folder, distinct from every other
// name's file, with nothing made outside.
TEST_F(InstanceLockTest, HostileNamesStayInTheFolder) {
  const char *names[] = {"a/b",       "../../escape",   "..",       ".", "a\\b", "Global\\..\\up",
                         "x/../../y", "ctl\x01\x1b[0m", "/abs/path"};
  std::set<std::string> files;
  for (const char *name : names) {
    plat::InstanceLock lock;
    // The file stays after the lock object leaves scope, since the folder listing below must hold
    // one file per name.
    ASSERT_TRUE(lock.Acquire(name)) << name;
    const std::string path = plat::InstanceLockPath(name);
    EXPECT_EQ(path.substr(0, path.rfind('/')), cwd_ + "/tovix") << name;
    files.insert(path.substr(path.rfind('/') + 1));
  }
  // Escaping is one-to-one, so nine names must give nine files.
  EXPECT_EQ(files.size(), std::size(names)) << "distinct names share a file";
  EXPECT_EQ(Entries(cwd_ + "/tovix"), files);
  EXPECT_EQ(Entries(cwd_), std::set<std::string>{"tovix"}) << "something was made outside";
}

TEST_F(InstanceLockTest, HeldUntilReleasedAndQueryMakesNothing) {
  // A query for a name never acquired returns false and must not create its file.
  EXPECT_FALSE(plat::IsInstanceLockHeld("never"));
  EXPECT_EQ(Entries(cwd_ + "/tovix").count("never.lock"), 0u);

  plat::InstanceLock first;
  ASSERT_TRUE(first.Acquire("Global\\one"));
  EXPECT_TRUE(first.Held());
  EXPECT_TRUE(plat::IsInstanceLockHeld("one"));
  plat::InstanceLock second;
  // "Local\one" maps to the same file as "Global\one", and a second Acquire in the same process is
  // refused rather than nested.
  EXPECT_FALSE(second.Acquire("Local\\one")) << "a second take in the same process";
  EXPECT_FALSE(second.Held());

  // The move transfers the hold: the source reports not held, while the file stays locked until
  // the moved-to object releases it.
  plat::InstanceLock moved = std::move(first);
  EXPECT_FALSE(first.Held());
  EXPECT_TRUE(plat::IsInstanceLockHeld("one")) << "a move keeps the lock";
  moved.Release();
  EXPECT_FALSE(plat::IsInstanceLockHeld("one"));
  // After Release the file can be taken again, here under the bare name.
  EXPECT_TRUE(second.Acquire("one"));
}

TEST_F(InstanceLockTest, ExecutedChildDoesNotInheritTheLock) {
  plat::InstanceLock lock;
  ASSERT_TRUE(lock.Acquire("inherit"));
  // A plain fork and exec, which closes only what is marked close-on-exec.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child replaces its image with sleep; _exit(127) runs only if exec fails and skips the test
  // framework's teardown in the child.
  if (child == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
    _exit(127);
  }
  // Give the child time to have exec'd: its comm changes to "sleep".
  std::string comm;
  // Polls /proc/<pid>/comm up to 1000 times at 5 ms intervals, about five seconds, until the exec
  // has happened.
  for (int i = 0; i < 1000 && comm != "sleep\n"; ++i) {
    usleep(5000);
    comm = testsupport::ReadFile("/proc/" + std::to_string(child) + "/comm");
  }
  EXPECT_EQ(comm, "sleep\n");
  // Had the lock's descriptor survived exec in the sleeping child, the lock would still be held
  // after this release.
  lock.Release();
  EXPECT_FALSE(plat::IsInstanceLockHeld("inherit"));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST_F(InstanceLockTest, FolderMustBePrivate) {
  // An own folder with loose bits is tightened.
  ASSERT_EQ(mkdir("tovix", 0755), 0);
  ASSERT_EQ(chmod("tovix", 0755), 0);
  EXPECT_EQ(plat::InstanceLockFolder(), cwd_ + "/tovix");
  struct stat st;
  ASSERT_EQ(stat("tovix", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Someone else's folder, a link to a folder, and a file are all refused.
  if (geteuid() == 0) {
    ASSERT_EQ(chown("tovix", 12345, 12345), 0);
    EXPECT_EQ(plat::InstanceLockFolder(), "");
    plat::InstanceLock lock;
    EXPECT_FALSE(lock.Acquire("x"));
    EXPECT_FALSE(plat::IsInstanceLockHeld("x"));
  }
  ASSERT_EQ(rmdir("tovix"), 0);
  ASSERT_EQ(mkdir("real", 0700), 0);
  ASSERT_EQ(symlink("real", "tovix"), 0);
  // A symlink to a private folder is refused, and nothing is created through it.
  EXPECT_EQ(plat::InstanceLockFolder(), "");
  plat::InstanceLock lock;
  EXPECT_FALSE(lock.Acquire("x"));
  EXPECT_TRUE(Entries(cwd_ + "/real").empty());
  ASSERT_EQ(unlink("tovix"), 0);
  {
    FILE *f = fopen("tovix", "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  // A regular file at the folder's path is refused as well.
  EXPECT_EQ(plat::InstanceLockFolder(), "");
  EXPECT_FALSE(lock.Acquire("x"));
}

}  // namespace
}  // namespace instance_lock_test
