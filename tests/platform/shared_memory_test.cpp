/*
 * Tests named shared memory areas and named semaphores that share one naming scheme. IpcObjectName
 * maps a name to a per-user POSIX name. SharedMemory maps an area created or opened under that
 * name, and NamedSemaphore counts posts and waits. A creator replaces any object left under the
 * name. At Close it unlinks the name only while the name still refers to its own object, so a
 * later creator keeps it. The checks look at the files under /dev/shm to see modes and whether a
 * name exists.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "ipc_files.h"
#include "wait.h"

namespace shared_memory_test {
namespace {

// Test processes run side by side, so every object name carries the pid.
std::string Unique(const std::string &tag) {
  return tag + "-" + std::to_string(getpid());
}

// The area's file is the POSIX name without its leading slash, under /dev/shm, where Linux keeps
// shm_open objects.
std::string AreaFile(const std::string &name) {
  return "/dev/shm/" + plat::IpcObjectName(name.c_str()).substr(1);
}

using testsupport::Exists;
using testsupport::Mode;
using testsupport::SemaphoreFile;

TEST(IpcObjectName, Table) {
  const std::string prefix = "/tovix-" + std::to_string(geteuid()) + "-";
  // Longest name that still leaves room for the semaphore file's "sem.".
  const size_t longest = NAME_MAX - 4 + 1 - prefix.size();
  // Letters, digits, ".", "_" and "-" pass through. "/", space, "%" and non-ASCII bytes become
  // upper-case %XX. Empty and null names give an empty string.
  struct Row {
    const char *name;
    std::string expected;
  } rows[] = {
      {"srv-ipc_tovix_srv", prefix + "srv-ipc_tovix_srv"},
      {"a.b_c-D9", prefix + "a.b_c-D9"},
      {"../x/y", prefix + "..%2Fx%2Fy"},
      {"a b%", prefix + "a%20b%25"},
      {"\xe4\xb8\xad", prefix + "%E4%B8%AD"},
      {"", ""},
      {nullptr, ""},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(plat::IpcObjectName(row.name), row.expected) << (row.name ? row.name : "(null)");
  }
  EXPECT_EQ(plat::IpcObjectName(std::string(longest, 'a').c_str()),
            prefix + std::string(longest, 'a'));
  EXPECT_EQ(plat::IpcObjectName(std::string(longest + 1, 'a').c_str()), "");
  // Escaping counts: a name short in bytes can be too long in escaped form.
  EXPECT_EQ(plat::IpcObjectName(std::string(longest / 3 + 1, '/').c_str()), "");
}

TEST(SharedMemory, CreatedPrivateWhateverTheUmask) {
  // A mask of 0277 would strip the owner's write bit from 0600, so seeing 0600 under every mask
  // shows the mode does not depend on the umask.
  for (mode_t mask : {0000, 0022, 0277}) {
    const std::string name = Unique("mode") + std::to_string(mask);
    const mode_t previous = umask(mask);
    plat::SharedMemory area;
    plat::NamedSemaphore semaphore;
    const bool created = area.Create(name.c_str(), 4096) && semaphore.Create(name.c_str(), 0);
    // The umask is restored before the asserts, so a failure does not leave it changed for later
    // tests.
    umask(previous);
    ASSERT_TRUE(created) << mask;
    EXPECT_EQ(Mode(AreaFile(name)), 0600u) << mask;
    EXPECT_EQ(Mode(SemaphoreFile(name)), 0600u) << mask;
  }
}

TEST(SharedMemory, CreatorReplacesStaleObjectsAndUnlinksAtClose) {
  const std::string name = Unique("stale");
  const std::string posix = plat::IpcObjectName(name.c_str());
  // What a crashed writer leaves: an area with a text and a semaphore count.
  const int stale_fd = shm_open(posix.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(stale_fd, 0);
  ASSERT_EQ(ftruncate(stale_fd, 4096), 0);
  ASSERT_EQ(pwrite(stale_fd, "old", 4, 0), 4);
  sem_t *stale_sem = sem_open(posix.c_str(), O_CREAT, 0600, 5);
  ASSERT_NE(stale_sem, SEM_FAILED);

  {
    plat::SharedMemory area;
    plat::NamedSemaphore semaphore;
    ASSERT_TRUE(area.Create(name.c_str(), 8192));
    ASSERT_TRUE(semaphore.Create(name.c_str(), 0));
    // The new area is zero at the new size, and the semaphore starts at 0 rather than the stale 5.
    EXPECT_EQ(area.Data()[0], 0);
    EXPECT_EQ(area.Size(), 8192u);
    EXPECT_EQ(semaphore.Value(), 0);
    struct stat st;
    // The stale descriptor still refers to the old object; a link count of zero shows that object
    // was unlinked, not reused.
    ASSERT_EQ(fstat(stale_fd, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
  }
  // Leaving the scope closed both objects, which removed their names.
  EXPECT_FALSE(Exists(AreaFile(name)));
  EXPECT_FALSE(Exists(SemaphoreFile(name)));
  // The stale handles are still valid after the unlink and are closed only here.
  close(stale_fd);
  sem_close(stale_sem);
}

TEST(SharedMemory, OpenSeesCreatorsBytesAndNoticesReplacement) {
  const std::string name = Unique("replace");
  auto first = std::make_unique<plat::SharedMemory>();
  ASSERT_TRUE(first->Create(name.c_str(), 8192));
  std::memcpy(first->Data(), "hello", 6);

  plat::SharedMemory reader;
  // A reader may map less than the created size and still sees the creator's bytes.
  ASSERT_TRUE(reader.Open(name.c_str(), 4096));
  EXPECT_STREQ(reinterpret_cast<const char *>(reader.Data()), "hello");
  EXPECT_EQ(reader.Size(), 4096u);
  EXPECT_FALSE(reader.Unlinked());

  plat::SharedMemory second;
  ASSERT_TRUE(second.Create(name.c_str(), 8192));
  // The second Create replaced the object, so the reader, which still maps the old one, reports it
  // as unlinked.
  EXPECT_TRUE(reader.Unlinked());
  // The replaced creator must not take the name from its successor.
  first.reset();
  EXPECT_TRUE(Exists(AreaFile(name)));
  EXPECT_FALSE(second.Unlinked());
}

// After the first creator closes, an opener reaches the second creator's semaphore, and one post
// shows there as 1.
TEST(NamedSemaphore, ClosingAReplacedCreatorLeavesTheSuccessor) {
  const std::string name = Unique("semreplace");
  auto first = std::make_unique<plat::NamedSemaphore>();
  ASSERT_TRUE(first->Create(name.c_str(), 0));
  plat::NamedSemaphore second;
  ASSERT_TRUE(second.Create(name.c_str(), 0));
  first.reset();
  plat::NamedSemaphore opener;
  ASSERT_TRUE(opener.Open(name.c_str()));
  EXPECT_EQ(second.Post(), 0);
  EXPECT_EQ(opener.Value(), 1);
}

TEST(SharedMemory, RefusedOpens) {
  // The four faults are a missing object, one smaller than asked for, one open to group or others,
  // and one owned by another user.
  enum class Fault { kMissing, kSmaller, kOpenToOthers, kOtherOwner };
  for (Fault fault : {Fault::kMissing, Fault::kSmaller, Fault::kOpenToOthers, Fault::kOtherOwner}) {
    if (fault == Fault::kOtherOwner && geteuid() != 0) continue;  // needs chown
    const std::string name = Unique("refused") + std::to_string(static_cast<int>(fault));
    const std::string posix = plat::IpcObjectName(name.c_str());
    int fd = -1;
    if (fault != Fault::kMissing) {
      fd = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      // The open below asks for 0x100000 bytes, so only the kSmaller object falls short.
      ASSERT_EQ(ftruncate(fd, fault == Fault::kSmaller ? 4096 : 0x100000), 0);
      if (fault == Fault::kOpenToOthers) {
        ASSERT_EQ(fchmod(fd, 0666), 0);
      }
      if (fault == Fault::kOtherOwner) {
        ASSERT_EQ(fchown(fd, 65534, 65534), 0);
      }
    }
    plat::SharedMemory area;
    // Every fault fails the open and leaves no mapping behind.
    EXPECT_FALSE(area.Open(name.c_str(), 0x100000)) << static_cast<int>(fault);
    EXPECT_FALSE(area.IsOpen());
    EXPECT_EQ(area.Data(), nullptr);
    // Removes the objects made directly with shm_open.
    if (fd >= 0) {
      close(fd);
      shm_unlink(posix.c_str());
    }
  }
}

TEST(NamedSemaphore, OpenOfMissingMakesNothing) {
  const std::string name = Unique("nosem");
  plat::NamedSemaphore semaphore;
  // Open never creates, so no semaphore file may appear, and an empty name is refused.
  EXPECT_FALSE(semaphore.Open(name.c_str()));
  EXPECT_FALSE(semaphore.IsOpen());
  EXPECT_FALSE(Exists(SemaphoreFile(name)));
  EXPECT_FALSE(semaphore.Open(""));
}

TEST(NamedSemaphore, CountsAndWaits) {
  const std::string name = Unique("count");
  plat::NamedSemaphore writer;
  ASSERT_TRUE(writer.Create(name.c_str(), 0));
  plat::NamedSemaphore reader;
  ASSERT_TRUE(reader.Open(name.c_str()));
  // With a zero count, both a zero and a short timeout report kTimedOut.
  EXPECT_EQ(reader.Wait(0), plat::NamedSemaphore::WaitResult::kTimedOut);
  EXPECT_EQ(reader.Wait(20), plat::NamedSemaphore::WaitResult::kTimedOut);
  EXPECT_EQ(writer.Post(), 0);
  EXPECT_EQ(writer.Post(), 0);
  EXPECT_EQ(reader.Value(), 2);
  EXPECT_EQ(reader.Wait(0), plat::NamedSemaphore::WaitResult::kSignalled);
  EXPECT_EQ(reader.Wait(1000), plat::NamedSemaphore::WaitResult::kSignalled);
  EXPECT_EQ(reader.Value(), 0);
  // A semaphore never opened fails every call: Wait reports kFailed, Post returns nonzero and
  // Value gives -1.
  plat::NamedSemaphore closed;
  EXPECT_EQ(closed.Wait(0), plat::NamedSemaphore::WaitResult::kFailed);
  EXPECT_NE(closed.Post(), 0);
  EXPECT_EQ(closed.Value(), -1);
}

// How the removal test makes and uses each kind of object.
template <class Object>
struct ObjectKind;

// Each kind provides a Make, a Use that proves the object still works, and the file whose
// existence shows the name is taken.
template <>
struct ObjectKind<plat::SharedMemory> {
  static bool Make(plat::SharedMemory &area, const char *name) { return area.Create(name, 4096); }
  // Writes through the mapping, then reads the bytes back.
  static bool Use(plat::SharedMemory &area) {
    std::memcpy(area.Data(), "kept", 5);
    return std::strcmp(reinterpret_cast<const char *>(area.Data()), "kept") == 0;
  }
  static std::string File(const std::string &name) { return AreaFile(name); }
};

template <>
struct ObjectKind<plat::NamedSemaphore> {
  static bool Make(plat::NamedSemaphore &semaphore, const char *name) {
    return semaphore.Create(name, 0);
  }
  static bool Use(plat::NamedSemaphore &semaphore) {
    // A fresh count of 0 plus one post must read 1.
    return semaphore.Post() == 0 && semaphore.Value() == 1;
  }
  static std::string File(const std::string &name) { return SemaphoreFile(name); }
};

template <class Object>
class IpcObjectRemoveTest : public testing::Test {};

using IpcObjects = testing::Types<plat::SharedMemory, plat::NamedSemaphore>;
TYPED_TEST_SUITE(IpcObjectRemoveTest, IpcObjects);

// Remove frees a name from whoever made the object; the maker keeps using it
// and, at Close, leaves the name to the successor that took it.
TYPED_TEST(IpcObjectRemoveTest, FreesTheNameAndSparesTheSuccessor) {
  using Kind = ObjectKind<TypeParam>;
  const std::string name = Unique("remove");
  // Null and empty names are refused, while removing a name that holds nothing counts as success.
  EXPECT_FALSE(TypeParam::Remove(nullptr));
  EXPECT_FALSE(TypeParam::Remove(""));
  EXPECT_TRUE(TypeParam::Remove(name.c_str()));  // nothing there

  TypeParam maker;
  ASSERT_TRUE(Kind::Make(maker, name.c_str()));
  EXPECT_TRUE(TypeParam::Remove(name.c_str()));
  EXPECT_FALSE(Exists(Kind::File(name)));
  // Its name is gone, yet the maker's object still works.
  EXPECT_TRUE(Kind::Use(maker));

  TypeParam successor;
  ASSERT_TRUE(Kind::Make(successor, name.c_str()));
  // The maker's Close must leave the successor's name in place; only the successor's own Close
  // removes it.
  maker.Close();
  EXPECT_TRUE(Exists(Kind::File(name)));
  successor.Close();
  EXPECT_FALSE(Exists(Kind::File(name)));
}

// The handler does nothing, so the signal only interrupts the wait.
void IgnoreSignal(int) {}

TEST(NamedSemaphore, WaitLastsThroughSignals) {
  const std::string name = Unique("eintr");
  plat::NamedSemaphore semaphore;
  ASSERT_TRUE(semaphore.Create(name.c_str(), 0));
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;  // no SA_RESTART: the wait sees EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

  std::atomic<bool> waiting{false};
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    waiting = true;
    // The result is stored as an int, so -1 means Wait has not returned yet.
    result = static_cast<int>(semaphore.Wait(30000));
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return waiting.load(); }));
  // Five signals 20 ms apart each interrupt the wait, and Wait must resume every time instead of
  // returning.
  for (int i = 0; i < 5; ++i) {
    pthread_kill(waiter.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(result.load(), -1);  // still waiting
  EXPECT_EQ(semaphore.Post(), 0);
  waiter.join();
  // A single post ends the wait with kSignalled.
  EXPECT_EQ(result.load(), static_cast<int>(plat::NamedSemaphore::WaitResult::kSignalled));
}

}  // namespace
}  // namespace shared_memory_test
