/*
 * Tests the thread factory from the outside and from inside threads it starts. BeginThread bodies
 * call OnThreadEnter, FindThread and OnThreadExit on their own ids. Registration checks cover name
 * cutting and ids the factory never saw. The report tests start raw threads on latches so that the
 * order they register in can be set apart from their id order. They then parse the written file
 * with and without its unknown-thread list. A stub on PATH stands in for the viewer that the
 * report's open flag starts, and records the arguments it gets.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "factory_test_support.h"
#include "thread_factory.h"

namespace thread_factory_test {
namespace {

using factorytest::ChildProcesses;
using factorytest::CrLfLines;
using factorytest::FactoryTest;
using factorytest::PadRight;
using factorytest::ProcessHasThread;
using factorytest::WaitUntil;

// The report's create time is compared as text. This fixed-width form sorts in time order, so
// string comparison against the bounds works.
std::string UtcText(time_t t) {
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

std::string NameOf(IThreadFactory &threads, uint32_t id) {
  char name[64];
  // Filled with '#' so that a name written without its terminator shows, and strnlen stays inside
  // the 64 bytes.
  std::memset(name, '#', sizeof name);
  if (!threads.GetThreadName(id, name)) return "<unknown>";
  return std::string(name, strnlen(name, sizeof name));
}

class ThreadFactoryTest : public FactoryTest {
 protected:
  // FindThread is called through the concrete type.
  CThreadFactory &concrete() {
    auto *factory = dynamic_cast<CThreadFactory *>(&threads());
    EXPECT_NE(factory, nullptr);
    return *factory;
  }
};

// What a body saw of itself from inside.
struct BodyView {
  CThreadFactory *factory = nullptr;
  pid_t tid = 0;
  bool entered = false;
  bool found = false;
  ThreadInfo info{};
  bool exited = false;
};

// Runs wholly on the new thread: it enters, looks itself up, then exits. Join reports the 7 it
// returns.
unsigned QuickBody(void *p) {
  auto *view = static_cast<BodyView *>(p);
  view->tid = plat::CurrentThreadId();
  const auto id = static_cast<uint32_t>(view->tid);
  view->entered = view->factory->OnThreadEnter(id);
  view->found = view->factory->FindThread(id, &view->info);
  view->exited = view->factory->OnThreadExit(id);
  return 7;
}

TEST_F(ThreadFactoryTest, BegunBodyFindsItsRecordAndLeavesNothing) {
  const std::string long_name(70, 'q');
  const time_t before = time(nullptr);
  // Many quick bodies: each would run before a late record if it could.
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    BodyView view;
    view.factory = &concrete();
    // The first name is 70 characters, checking the cut to 63 bytes plus the terminator.
    const std::string name = i == 0 ? long_name : "quick " + std::to_string(i);
    plat::Thread thread = threads().BeginThread(name.c_str(), &QuickBody, &view);
    ASSERT_TRUE(thread);
    const pid_t id = thread.Id();
    unsigned code = 0;
    ASSERT_TRUE(thread.Join(&code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(view.tid, id);
    EXPECT_TRUE(view.entered);
    ASSERT_TRUE(view.found);
    EXPECT_EQ(view.info.thread_id, static_cast<uint32_t>(id));
    EXPECT_EQ(std::string(view.info.name), name.substr(0, 63));
    EXPECT_GE(view.info.created, before);
    EXPECT_GE(view.info.entered, view.info.created);
    // Zero because FindThread ran before OnThreadExit inside the body.
    EXPECT_EQ(view.info.exited, 0);
    EXPECT_TRUE(view.exited);
    // After OnThreadExit the record is gone, so the factory leaves nothing behind once the thread
    // ends.
    EXPECT_FALSE(threads().IsThreadKnown(static_cast<uint32_t>(id)));
    // The kernel drops the task shortly after the join returns.
    EXPECT_TRUE(WaitUntil([id] { return !ProcessHasThread(id); }));
  }
  EXPECT_FALSE(threads().BeginThread("no body", nullptr, nullptr));
}

TEST_F(ThreadFactoryTest, NamesAreCutAndUnknownIdsLeaveThingsAlone) {
  const uint32_t self = static_cast<uint32_t>(plat::CurrentThreadId());
  const std::string n70(70, 'x'), n63(63, 'y');
  struct Case {
    const char *given;
    std::string stored;
  } cases[] = {
      {n70.c_str(), std::string(70, 'x').substr(0, 63)},
      {n63.c_str(), n63},
      {"main", "main"},
      {"", ""},
      {nullptr, ""},
  };
  for (const Case &c : cases) {
    // Each call on the same thread replaces the stored name; a null name stores an empty one.
    EXPECT_TRUE(threads().RegisterThread(c.given));
    EXPECT_EQ(NameOf(threads(), self), c.stored);
  }

  const uint32_t unknown = 0x7FFFFFF0;
  char buffer[64];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_FALSE(threads().GetThreadName(unknown, buffer));
  // On failure the caller's buffer is left untouched, with no terminator written.
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(64, '#'));
  EXPECT_FALSE(threads().IsThreadKnown(unknown));
  EXPECT_FALSE(threads().OnThreadEnter(unknown));
  EXPECT_FALSE(threads().OnThreadExit(unknown));

  // Once it has left, the id may be registered afresh.
  EXPECT_TRUE(threads().OnThreadEnter(self));
  EXPECT_TRUE(threads().OnThreadExit(self));
  EXPECT_FALSE(threads().IsThreadKnown(self));
  EXPECT_FALSE(threads().OnThreadExit(self));
  EXPECT_TRUE(threads().RegisterThread("again"));
  EXPECT_EQ(NameOf(threads(), self), "again");
  ThreadInfo info{};
  ASSERT_TRUE(concrete().FindThread(self, &info));
  // A fresh registration has a creation time but no entry time until OnThreadEnter is called.
  EXPECT_EQ(info.entered, 0);
  EXPECT_NE(info.created, 0);
  EXPECT_EQ(threads().GetRoot(), &root_);
}

// A raw thread that registers itself on cue and waits to be let go; it is
// let go and joined when destroyed.
struct LateRegistrant {
  // Cues a thread that was never cued so it cannot block on `cue` forever, then releases and joins
  // it.
  ~LateRegistrant() {
    if (!thread) return;
    if (!cued) Cue();
    release.count_down();
    thread.Join();
  }
  // Waits until the thread has registered, so successive Cue calls fix the order in which threads
  // register.
  void Cue() {
    cued = true;
    cue.count_down();
    registered.wait();
  }

  IThreadFactory *threads = nullptr;
  bool cued = false;
  std::string name;
  std::latch started{1};
  std::latch cue{1};
  std::latch registered{1};
  std::latch release{1};
  std::atomic<pid_t> tid{0};
  plat::Thread thread;

  // Sequence on the thread: publish the id, wait for the cue, register, signal, wait for release,
  // then leave the factory.
  static unsigned Run(void *p) {
    auto *self = static_cast<LateRegistrant *>(p);
    self->tid = plat::CurrentThreadId();
    self->started.count_down();
    self->cue.wait();
    self->threads->RegisterThread(self->name.c_str());
    self->registered.count_down();
    self->release.wait();
    self->threads->OnThreadExit(static_cast<uint32_t>(self->tid.load()));
    return 0;
  }
};

TEST_F(ThreadFactoryTest, ReportListsRegisteredAndUnknownThreads) {
  plat::CriticalSection first, second;
  // Raw threads started in id order register in the reverse order.
  std::vector<std::unique_ptr<LateRegistrant>> late;
  for (const char *name : {"late one", "late two", "late three"}) {
    auto r = std::make_unique<LateRegistrant>();
    r->threads = &threads();
    r->name = name;
    r->thread = plat::StartThread(&LateRegistrant::Run, r.get());
    ASSERT_TRUE(r->thread);
    r->started.wait();
    late.push_back(std::move(r));
  }
  const time_t before = time(nullptr);
  // Cueing in reverse makes registration order the opposite of start order, so the id order in the
  // report comes from sorting, not from insertion.
  for (auto it = late.rbegin(); it != late.rend(); ++it) (*it)->Cue();
  factorytest::Holder begun(first.Core(), -1);
  begun.StartRegistered(threads(), "begun");
  factorytest::Holder raw(second.Core(), -1);
  // Started without registering, so it must appear in the unknown list and not among the
  // registered.
  raw.StartRaw();
  const auto raw_tid = static_cast<uint32_t>(raw.tid());
  const time_t after = time(nullptr);

  std::map<uint32_t, std::string> registered;
  for (const auto &r : late) registered[static_cast<uint32_t>(r->tid.load())] = r->name;
  registered[static_cast<uint32_t>(begun.tid())] = "begun";
  const auto main_tid = static_cast<uint32_t>(plat::CurrentThreadId());

  int listed_total = -1;
  // The true pass runs first and sets listed_total, which the false pass compares against.
  for (bool list_unknown : {true, false}) {
    SCOPED_TRACE(list_unknown);
    ASSERT_TRUE(threads().WriteThreadReport("threads.txt", false, list_unknown));
    const std::vector<std::string> lines = CrLfLines(testsupport::ReadFile("threads.txt"));
    ASSERT_GE(lines.size(), 2u);
    int total = -1;
    ASSERT_EQ(sscanf(lines[0].c_str(), "total thread: %d", &total), 1) << lines[0];
    EXPECT_EQ(lines[0], "total thread: " + std::to_string(total));
    EXPECT_EQ(lines[1], "");
    size_t i = 2;
    std::set<uint32_t> unknown;
    if (list_unknown) {
      for (; i < lines.size() && lines[i].rfind("unknow thread: ", 0) == 0; ++i) {
        // The prefix "unknow thread: " is 15 characters, so the id starts at offset 15.
        unknown.insert(static_cast<uint32_t>(std::stoul(lines[i].substr(15))));
      }
      ASSERT_LT(i, lines.size());
      EXPECT_EQ(lines[i++], "");
      EXPECT_EQ(unknown.count(main_tid), 1u);
      EXPECT_EQ(unknown.count(raw_tid), 1u);
      for (const auto &[id, name] : registered) EXPECT_EQ(unknown.count(id), 0u) << name;
      EXPECT_EQ(total, static_cast<int>(registered.size() + unknown.size()));
      listed_total = total;
    } else {
      // The same threads, counted though not listed.
      EXPECT_EQ(total, listed_total);
    }
    // Registered threads follow in id order.
    ASSERT_EQ(lines.size() - i, registered.size());
    for (const auto &[id, name] : registered) {
      const std::string &line = lines[i++];
      // Id padded to 8 columns and name to 48, then the 19-character time.
      const std::string head =
          "thread: " + PadRight(std::to_string(id), 8) + PadRight(name, 48) + " create: ";
      ASSERT_EQ(line.substr(0, head.size()), head);
      const std::string created = line.substr(head.size());
      EXPECT_EQ(created.size(), 19u) << created;
      EXPECT_GE(created, UtcText(before));
      EXPECT_LE(created, UtcText(after));
    }
  }
}

TEST_F(ThreadFactoryTest, ReportIntoMissingFolderFails) {
  EXPECT_FALSE(threads().WriteThreadReport("missing/threads.txt", false, true));
  // A failed write does not create the missing folder; an empty path also fails.
  EXPECT_FALSE(std::filesystem::exists("missing"));
  EXPECT_FALSE(threads().WriteThreadReport("", false, true));
  EXPECT_TRUE(threads().WriteThreadReport("present.txt", false, false));
}

// Puts a stub viewer first on PATH for the life of the object.
class StubViewer {
 public:
  explicit StubViewer(const std::string &folder) : record_(folder + "/viewer got.txt") {
    const char *path = getenv("PATH");
    if (path) saved_path_ = path;
    std::filesystem::create_directory(folder + "/bin");
    const std::string stub = folder + "/bin/xdg-open";
    {
      std::ofstream out(stub);
      // The script writes the argument count and the first argument to a .part file, then renames
      // it. The record file therefore appears only when it is complete, and the WaitUntil below
      // never reads half of it.
      out << "#!/bin/sh\n"
          << "{ printf '%s\\n' \"$#\"; printf '%s\\n' \"$1\"; } > '" << record_ << ".part'\n"
          << "mv '" << record_ << ".part' '" << record_ << "'\n";
    }
    chmod(stub.c_str(), 0755);
    // Prepending the stub folder makes it the xdg-open found first, and the destructor restores
    // the saved PATH.
    setenv("PATH", (folder + "/bin:" + saved_path_).c_str(), 1);
  }
  ~StubViewer() { setenv("PATH", saved_path_.c_str(), 1); }
  const std::string &record() const { return record_; }

 private:
  std::string record_;
  std::string saved_path_;
};

// The path holds a quote, $HOME, backticks, `*` and `;`. A shell would expand or split these, so a
// count of 1 with the exact path shows the viewer got one untouched argument.
TEST_F(ThreadFactoryTest, OpenShowsReportThroughViewerWithoutShell) {
  StubViewer viewer(dir());
  std::filesystem::create_directory("report's folder");
  struct Case {
    const char *what;
    std::function<bool(const char *)> write;
    const char *path;
  } cases[] = {
      {"lock report", [&](const char *p) { return locks().WriteLockReport(p, true); },
       "report's folder/locks; $HOME `id` *.txt"},
      {"thread report", [&](const char *p) { return threads().WriteThreadReport(p, true, true); },
       "report's folder/threads; $HOME `id` *.txt"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(viewer.record());
    ASSERT_TRUE(c.write(c.path));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(viewer.record()); }));
    EXPECT_EQ(testsupport::ReadFile(viewer.record()), std::string("1\n") + c.path + "\n");
    // The viewer is reaped without anybody waiting for it here.
    EXPECT_TRUE(WaitUntil([] { return ChildProcesses().empty(); }));
  }
}

}  // namespace
}  // namespace thread_factory_test
