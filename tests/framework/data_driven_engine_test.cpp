/*
 * Tests an engine where observers subscribe to named objects of an md class, and groups opened on
 * one thread bind objects and, when ended, call each subscribed observer once per bound object
 * with the two words given when it subscribed. EngineTest builds a fresh root on the test clock
 * for each test and reaches its engine, while Observer stores every callback so the test can read
 * them back afterwards. The two counting classes show how many records the engine made and
 * destroyed. The cases cover null arguments, the pending flag, observers that call back into the
 * engine, blocking by an open group, nesting, saving to XML files, timer callbacks under the
 * dead-lock checker, and eight threads at once.
 */
#include "data_driven_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "md_packages/test_pkg.h"
#include "platform/thread.h"
#include "service_test_support.h"
#include "strova/easy_timer.h"
#include "strova/lock_factory.h"
#include "temp_dir.h"
#include "wait.h"

namespace data_driven_engine_test {
namespace {

namespace fs = std::filesystem;
using countingrec::ClassA;
using countingrec::ClassB;

using servicetest::RootWithTestClock;

// What one observer was told. Callbacks run under the engine's section, the
// mutex is for the test's own reads.
struct Observer {
  // One callback's arguments as the engine passed them; cls and record are only compared by
  // address, never read through.
  struct Note {
    intptr_t code, param1, param2;
    const md::md_class *cls;
    void *record;
  };
  std::mutex mutex;
  std::vector<Note> notes;
  // Counters split by notification code, atomic so the concurrency test can read them without
  // taking the mutex.
  std::atomic<int> group_ends{0};
  std::atomic<int> direct{0};

  // The engine hands back the pointer given to Subscribe in note->observer, so one static function
  // serves every Observer; any code other than DATA_NOTIFY_GROUP_END counts as direct.
  static void Callback(const DataNotification *note, const md::md_class *cls, void *record) {
    auto *self = static_cast<Observer *>(note->observer);
    std::lock_guard lock(self->mutex);
    self->notes.push_back(Note{note->code, note->param1, note->param2, cls, record});
    (note->code == DATA_NOTIFY_GROUP_END ? self->group_ends : self->direct).fetch_add(1);
  }
  // Returns a copy taken under the lock, so the test can loop over it while callbacks on other
  // threads keep appending.
  std::vector<Note> Notes() {
    std::lock_guard lock(mutex);
    return notes;
  }
};

// a and b are the two counting classes, so the records the engine makes for each can be counted
// apart.
class EngineTest : public testing::Test {
 protected:
  // The flag picks the kind of root; only EngineSaveTest passes true.
  explicit EngineTest(bool with_xml_factory = false) : r(with_xml_factory) {}
  RootWithTestClock r;
  // Casts to the concrete class because the tests also call DeliveredCount and GroupDepth, which
  // they reach only on CDataDrivenEngine.
  CDataDrivenEngine &engine() {
    return *static_cast<CDataDrivenEngine *>(r.root.GetDataDrivenEngine());
  }
  const md::md_class *a = &ClassA::cls();
  const md::md_class *b = &ClassB::cls();
};

// Repeated calls give the same engine, and exactly one lock named after the engine is registered
// with the root.
TEST(EngineRootSlot, OneEngineWithItsLockRegistered) {
  RootWithTestClock r(false);
  IDataDrivenEngine *engine = r.root.GetDataDrivenEngine();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(r.root.GetDataDrivenEngine(), engine);
  EXPECT_EQ(servicetest::LocksNamed(r.root, "CDataDrivenEngine").size(), 1u);
}

TEST_F(EngineTest, SubscriptionsAndTheirResults) {
  Observer x, y;
  EXPECT_FALSE(engine().HasObject(a, "item"));
  // The first subscribe creates the object: GetObject below finds its record, and ClassA shows
  // exactly one record made.
  ASSERT_TRUE(engine().Subscribe(&x, &Observer::Callback, a, "item", 0, 11, 12));
  // A second subscribe keeps the first subscription and its words.
  ASSERT_TRUE(engine().Subscribe(&x, &Observer::Callback, a, "item", 0, 21, 22));
  EXPECT_TRUE(engine().HasObject(a, "item"));
  void *record = engine().GetObject(a, "item");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(ClassA::counts().made.load(), 1);

  // Only an observer that is subscribed to that class and name gets the record back; the same name
  // under class b is a separate object that was never made.
  EXPECT_EQ(engine().GetSubscribedObject(&x, a, "item"), record);
  EXPECT_EQ(engine().GetSubscribedObject(&y, a, "item"), nullptr);
  EXPECT_EQ(engine().GetObject(b, "item"), nullptr);

  // NotifyObserver calls only the given observer, once, with DATA_NOTIFY_DIRECT and the words of
  // its first subscription (11, 12, not 21, 22); it fails for an observer without that
  // subscription.
  ASSERT_TRUE(engine().NotifyObserver(&x, a, "item"));
  EXPECT_FALSE(engine().NotifyObserver(&y, a, "item"));
  const auto notes = x.Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].code, DATA_NOTIFY_DIRECT);
  EXPECT_EQ(notes[0].param1, 11);
  EXPECT_EQ(notes[0].param2, 12);
  EXPECT_EQ(notes[0].cls, a);
  EXPECT_EQ(notes[0].record, record);

  ASSERT_TRUE(engine().Subscribe(&x, &Observer::Callback, b, "other", 0, 0, 0));
  ASSERT_TRUE(engine().Subscribe(&y, &Observer::Callback, b, "other", 0, 0, 0));
  // Unsubscribe succeeds once and then fails, and fails for a name never subscribed;
  // UnsubscribeAll succeeds while x still holds "other" and fails once nothing is left, and y
  // keeps its subscription.
  EXPECT_TRUE(engine().Unsubscribe(&x, a, "item"));
  EXPECT_FALSE(engine().Unsubscribe(&x, a, "item"));
  EXPECT_FALSE(engine().Unsubscribe(&x, a, "never"));
  EXPECT_EQ(engine().GetSubscribedObject(&x, a, "item"), nullptr);
  EXPECT_TRUE(engine().HasObject(a, "item"));  // the data object stays
  EXPECT_TRUE(engine().UnsubscribeAll(&x));
  EXPECT_FALSE(engine().UnsubscribeAll(&x));
  EXPECT_NE(engine().GetSubscribedObject(&y, b, "other"), nullptr);
}

// Each of the four arguments set to null on its own makes Subscribe fail, and none of these
// attempts makes a record.
TEST_F(EngineTest, NullArgumentsChangeNothing) {
  Observer x;
  struct Case {
    void *observer;
    DataObserverFn callback;
    const md::md_class *cls;
    const char *name;
  } cases[] = {
      {nullptr, &Observer::Callback, a, "n"},
      {&x, nullptr, a, "n"},
      {&x, &Observer::Callback, nullptr, "n"},
      {&x, &Observer::Callback, a, nullptr},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(engine().Subscribe(c.observer, c.callback, c.cls, c.name, 0, 0, 0));
  }
  EXPECT_FALSE(engine().HasObject(a, "n"));
  EXPECT_EQ(engine().GetObject(a, nullptr), nullptr);
  EXPECT_FALSE(engine().NotifyObserver(&x, nullptr, "n"));
  EXPECT_EQ(ClassA::counts().made.load(), 0);
  // Null names on a valid group bind nothing, and the group still ends normally.
  const int g = engine().BeginGroup();
  EXPECT_EQ(engine().BindObject(g, a, nullptr, nullptr), nullptr);
  EXPECT_EQ(engine().BindObjects(g, a, nullptr, 3), 0);
  EXPECT_TRUE(engine().EndGroup(g));
}

// x and y subscribe with different words (1, 2 and 3, 4), so every note can be traced to its
// subscription; "unbound" shows that an object nobody bound gets no group end.
TEST_F(EngineTest, GroupEndTellsEachObserverOfEachBoundObject) {
  Observer x, y;
  for (const char *name : {"one", "two"}) {
    ASSERT_TRUE(engine().Subscribe(&x, &Observer::Callback, a, name, 0, 1, 2));
    ASSERT_TRUE(engine().Subscribe(&y, &Observer::Callback, a, name, 0, 3, 4));
  }
  ASSERT_TRUE(engine().Subscribe(&x, &Observer::Callback, a, "unbound", 0, 0, 0));
  const int g = engine().BeginGroup();
  // Group ids on a fresh engine start at 1; the next BeginGroup below gives 2.
  EXPECT_EQ(g, 1);
  const char *const names[] = {"one", "two", "one"};
  // BindObjects reports 3, counting the duplicate, but the end delivers once per distinct object
  // in the order of first binding: notes[0] is "one", notes[1] is "two".
  EXPECT_EQ(engine().BindObjects(g, a, names, 3), 3);
  EXPECT_TRUE(engine().EndGroup(g));

  for (Observer *o : {&x, &y}) {
    const auto notes = o->Notes();
    ASSERT_EQ(notes.size(), 2u);  // one per bound object, though "one" was bound twice
    for (const auto &note : notes) {
      EXPECT_EQ(note.code, DATA_NOTIFY_GROUP_END);
      EXPECT_EQ(note.param1, o == &x ? 1 : 3);
      EXPECT_EQ(note.param2, o == &x ? 2 : 4);
    }
    EXPECT_EQ(notes[0].record, engine().GetObject(a, "one"));
    EXPECT_EQ(notes[1].record, engine().GetObject(a, "two"));
  }
  EXPECT_EQ(engine().DeliveredCount(&x, a, "one"), 1);
  EXPECT_EQ(engine().DeliveredCount(&y, a, "two"), 1);
  EXPECT_EQ(engine().DeliveredCount(&x, a, "unbound"), 0);
  EXPECT_EQ(engine().BeginGroup(), 2);
  EXPECT_TRUE(engine().EndGroup(2));
}

// The last argument of BindObject receives a pointer to a pair of ints for the object; a nonzero
// first int makes EndGroup skip that object's delivery once.
TEST_F(EngineTest, PendingFlagSkipsOneGroupEndAndIsCleared) {
  Observer x;
  ASSERT_TRUE(engine().Subscribe(&x, &Observer::Callback, a, "quiet", 0, 0, 0));
  ASSERT_TRUE(engine().Subscribe(&x, &Observer::Callback, a, "loud", 0, 0, 0));
  int g = engine().BeginGroup();
  int *pending = nullptr;
  ASSERT_NE(engine().BindObject(g, a, "quiet", &pending), nullptr);
  ASSERT_NE(engine().BindObject(g, a, "loud", nullptr), nullptr);
  ASSERT_NE(pending, nullptr);
  pending[0] = 1;
  pending[1] = 77;  // the word after the flag
  // After the end both ints read 0, so the engine clears the whole pair, not only the flag, while
  // "loud" is delivered as usual.
  EXPECT_TRUE(engine().EndGroup(g));
  EXPECT_EQ(engine().DeliveredCount(&x, a, "quiet"), 0);
  EXPECT_EQ(engine().DeliveredCount(&x, a, "loud"), 1);
  EXPECT_EQ(pending[0], 0);
  EXPECT_EQ(pending[1], 0);

  g = engine().BeginGroup();
  int *again = nullptr;
  // The same object hands back the same pair in a later group, and with the flag now cleared it is
  // delivered.
  ASSERT_NE(engine().BindObject(g, a, "quiet", &again), nullptr);
  EXPECT_EQ(again, pending);
  EXPECT_TRUE(engine().EndGroup(g));
  EXPECT_EQ(engine().DeliveredCount(&x, a, "quiet"), 1);
}

// An observer may call back into the engine while the group ends: ending
// the same group again does nothing, and it may leave.
TEST_F(EngineTest, ObserversMayCallBackIntoTheEngine) {
  // In the first round the callback tries to end the group again (ended_again becomes false),
  // cannot bind into the group being ended, and unsubscribes itself. The second round therefore
  // reaches only stays: calls stays 1, stays counts 2 group ends, and nothing is left open.
  struct Reentrant {
    CDataDrivenEngine *engine;
    const md::md_class *cls;
    int group = 0;
    int calls = 0;
    bool ended_again = true;
    static void Callback(const DataNotification *note, const md::md_class *, void *) {
      auto *self = static_cast<Reentrant *>(note->observer);
      ++self->calls;
      self->ended_again = self->engine->EndGroup(self->group);
      EXPECT_EQ(self->engine->BindObject(self->group, self->cls, "back", nullptr), nullptr);
      EXPECT_TRUE(self->engine->Unsubscribe(self, self->cls, "back"));
    }
  } observer{&engine(), a};
  Observer stays;
  ASSERT_TRUE(engine().Subscribe(&observer, &Reentrant::Callback, a, "back", 0, 0, 0));
  ASSERT_TRUE(engine().Subscribe(&stays, &Observer::Callback, a, "back", 0, 0, 0));
  for (int round = 0; round < 2; ++round) {
    observer.group = engine().BeginGroup();
    ASSERT_NE(engine().BindObject(observer.group, a, "back", nullptr), nullptr);
    EXPECT_TRUE(engine().EndGroup(observer.group));
  }
  EXPECT_EQ(observer.calls, 1);
  EXPECT_FALSE(observer.ended_again);
  EXPECT_EQ(stays.group_ends.load(), 2);
  EXPECT_EQ(engine().GroupDepth(), 0);
}

// Binding creates an object that does not exist yet; ids 0 and -1, one past the open id, and the
// id after its group ended are all refused.
TEST_F(EngineTest, BindingMakesTheObjectAndItsRecord) {
  const int g = engine().BeginGroup();
  void *record = engine().BindObject(g, b, "made", nullptr);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(engine().GetObject(b, "made"), record);
  EXPECT_EQ(engine().BindObject(0, b, "made", nullptr), nullptr);
  EXPECT_EQ(engine().BindObject(-1, b, "made", nullptr), nullptr);
  EXPECT_EQ(engine().BindObject(g + 1, b, "made", nullptr), nullptr);
  EXPECT_TRUE(engine().EndGroup(g));
  EXPECT_EQ(engine().BindObject(g, b, "made", nullptr), nullptr);  // ended
}

// The thread that opened a group holds the engine's lock until EndGroup, so the reader blocks
// inside GetObject.
TEST_F(EngineTest, AnOpenGroupHoldsOtherThreadsOff) {
  Observer x;
  std::atomic<bool> calling{false}, returned{false}, returned_during_end{true};
  ASSERT_TRUE(engine().Subscribe(&x, &Observer::Callback, a, "held", 0, 0, 0));
  const int g = engine().BeginGroup();
  ASSERT_NE(engine().BindObject(g, a, "held", nullptr), nullptr);
  std::thread reader([&] {
    calling = true;
    EXPECT_NE(engine().GetObject(a, "held"), nullptr);
    returned = true;
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return calling.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach the lock
  // Still false after the pause, which shows the reader is waiting rather than just slow to start.
  EXPECT_FALSE(returned.load());
  // Observers run with the lock held: the reader is still out.
  struct Check {
    std::atomic<bool> *returned, *seen;
    static void Callback(const DataNotification *note, const md::md_class *, void *) {
      auto *self = static_cast<Check *>(note->observer);
      self->seen->store(self->returned->load());
    }
  } check{&returned, &returned_during_end};
  ASSERT_TRUE(engine().Subscribe(&check, &Check::Callback, a, "held", 0, 0, 0));
  EXPECT_TRUE(engine().EndGroup(g));
  reader.join();
  EXPECT_FALSE(returned_during_end.load());
  EXPECT_TRUE(returned.load());
}

// Groups nest on one thread and GroupDepth counts the open ones. Ending the inner group delivers
// only its objects, and the lock stays owned by this thread until the outer group ends.
TEST_F(EngineTest, NestedGroupsAndGroupsNotOpenHere) {
  Observer x;
  ASSERT_TRUE(engine().Subscribe(&x, &Observer::Callback, a, "inner", 0, 0, 0));
  ASSERT_TRUE(engine().Subscribe(&x, &Observer::Callback, a, "outer", 0, 0, 0));
  const auto sections = servicetest::LocksNamed(r.root, "CDataDrivenEngine");
  ASSERT_EQ(sections.size(), 1u);
  const plat::CsCore &cs = *sections[0];
  const int outer = engine().BeginGroup();
  ASSERT_NE(engine().BindObject(outer, a, "outer", nullptr), nullptr);
  const int inner = engine().BeginGroup();
  ASSERT_NE(engine().BindObject(inner, a, "inner", nullptr), nullptr);
  EXPECT_EQ(engine().GroupDepth(), 2);

  // Another thread can neither end nor bind into them, and is not held up.
  std::thread other([&] {
    EXPECT_FALSE(engine().EndGroup(inner));
    EXPECT_FALSE(engine().EndGroup(outer));
    EXPECT_EQ(engine().BindObject(inner, a, "inner", nullptr), nullptr);
  });
  other.join();
  // With outer 1 and inner 2 on a fresh engine this is 13, an id that was never given out.
  EXPECT_FALSE(engine().EndGroup(inner + outer + 10));  // unknown here
  EXPECT_EQ(engine().GroupDepth(), 2);

  EXPECT_TRUE(engine().EndGroup(inner));
  EXPECT_EQ(engine().DeliveredCount(&x, a, "inner"), 1);
  EXPECT_EQ(engine().DeliveredCount(&x, a, "outer"), 0);
  EXPECT_EQ(engine().GroupDepth(), 1);
  EXPECT_EQ(cs.Owner(), plat::CurrentThreadId());
  // An ended inner id stays refused even though the outer group is still open.
  EXPECT_FALSE(engine().EndGroup(inner));
  EXPECT_TRUE(engine().EndGroup(outer));
  EXPECT_EQ(engine().DeliveredCount(&x, a, "outer"), 1);
  EXPECT_EQ(engine().GroupDepth(), 0);
  EXPECT_EQ(cs.Owner(), 0);
  // Nothing open: an end leaves the free lock alone.
  EXPECT_FALSE(engine().EndGroup(outer));
  EXPECT_EQ(cs.Owner(), 0);
}

// Subscribing makes one record and binding an unsubscribed name makes another, so two are live;
// the engine's destructor destroys each of them exactly once.
TEST_F(EngineTest, RecordsAreDestroyedOnceWithTheEngine) {
  Observer x;
  {
    CDataDrivenEngine own(&r.root);
    ASSERT_TRUE(own.Subscribe(&x, &Observer::Callback, a, "s", 0, 0, 0));
    const int g = own.BeginGroup();
    own.BindObject(g, a, "bound", nullptr);
    own.EndGroup(g);
    EXPECT_EQ(ClassA::counts().live(), 2);
  }
  EXPECT_EQ(ClassA::counts().made.load(), 2);
  EXPECT_EQ(ClassA::counts().destroyed.load(), 2);
}

// The engine calls OnSubscribe only for a subscribe that carries DATA_SUBSCRIBE_IMMEDIATE, and
// passes it the name and both words.
TEST(EngineHook, ImmediateFlagCallsTheHook) {
  RootWithTestClock r(false);
  struct Hook : IDataImmediateHook {
    int calls = 0;
    intptr_t p1 = 0, p2 = 0;
    std::string name;
    void OnSubscribe(void *, const md::md_class *, const char *n, intptr_t a1,
                     intptr_t a2) override {
      ++calls;
      name = n;
      p1 = a1;
      p2 = a2;
    }
  } hook;
  CDataDrivenEngine engine(&r.root, &hook);
  int observer = 0;
  ASSERT_TRUE(engine.Subscribe(&observer, &Observer::Callback, &ClassA::cls(), "plain", 0, 1, 2));
  EXPECT_EQ(hook.calls, 0);
  ASSERT_TRUE(engine.Subscribe(&observer, &Observer::Callback, &ClassA::cls(), "now",
                               DATA_SUBSCRIBE_IMMEDIATE, 5, 6));
  EXPECT_EQ(hook.calls, 1);
  EXPECT_EQ(hook.name, "now");
  EXPECT_EQ(hook.p1, 5);
  EXPECT_EQ(hook.p2, 6);
  // The root's engine has no hook: the flag is accepted and does nothing else.
  ASSERT_TRUE(r.root.GetDataDrivenEngine()->Subscribe(
      &observer, &Observer::Callback, &ClassA::cls(), "now", DATA_SUBSCRIBE_IMMEDIATE, 5, 6));
}

// Uses the root with the XML factory; the plain root's engine refuses to save, as
// StaticRootSavesNothing shows.
class EngineSaveTest : public EngineTest {
 protected:
  EngineSaveTest() : EngineTest(/*with_xml_factory=*/true) {}
  const md::md_class *scalars = &md::class_of<TestScalars>();
  // Subscribes a dummy observer so the object and its record exist, with
  // i_value set to tell the files apart.
  void Add(const char *name, int value) {
    ASSERT_TRUE(engine().Subscribe(&observer_, &Observer::Callback, scalars, name, 0, 0, 0));
    static_cast<TestScalars *>(engine().GetObject(scalars, name))->i_value = value;
  }
  static std::string Read(const std::string &path) { return testsupport::ReadFile(path); }
  Observer observer_;
};

// An object named like its class is saved as Class.xml, others as Class_name.xml; ':' becomes '_'
// in both the folder and the file names, so "out:dir" itself is never created. The value appears
// in double quotes in each file.
TEST_F(EngineSaveTest, BothNameFormsWithColonsReplacedInTheWholePath) {
  Add("TestScalars", 4101);
  Add("second", 4102);
  Add("with:colon", 4103);
  ASSERT_TRUE(engine().SaveAll("out:dir"));
  const struct {
    const char *path;
    const char *value;
  } files[] = {
      {"out_dir/TestScalars.xml", "4101"},
      {"out_dir/TestScalars_second.xml", "4102"},
      {"out_dir/TestScalars_with_colon.xml", "4103"},
  };
  for (const auto &f : files) {
    const std::string text = Read(f.path);
    EXPECT_NE(text.find("<TestScalars"), std::string::npos) << f.path;
    EXPECT_NE(text.find(std::string("\"") + f.value + "\""), std::string::npos) << f.path;
  }
  EXPECT_FALSE(fs::exists("out:dir"));
  // Saving again replaces the files whole.
  static_cast<TestScalars *>(engine().GetObject(scalars, "second"))->i_value = 4202;
  ASSERT_TRUE(engine().SaveAll("out:dir"));
  EXPECT_NE(Read("out_dir/TestScalars_second.xml").find("\"4202\""), std::string::npos);
}

// Names that are "..", contain a path separator or a control character, or are 260 characters long
// are refused. SaveAll then returns false but still writes "kept", and no other regular file
// appears outside ./log. A null folder is refused too.
TEST_F(EngineSaveTest, RefusedNamesLeaveTheRestWritten) {
  fs::create_directories("box/inner");
  Add("kept", 1);
  const std::string too_long(260, 'n');
  const char *refused[] = {"..", "../escape", "a/b", "back\\slash", "ctl\x01", too_long.c_str()};
  for (const char *name : refused) Add(name, 2);
  EXPECT_FALSE(engine().SaveAll("box/inner"));
  EXPECT_TRUE(fs::exists("box/inner/TestScalars_kept.xml"));
  int files = 0;
  for (const auto &entry : fs::recursive_directory_iterator(".")) {
    files += entry.is_regular_file() && entry.path().parent_path() != "./log";
  }
  EXPECT_EQ(files, 1) << "only the kept object was written";
  EXPECT_FALSE(engine().SaveAll(nullptr));
}

TEST_F(EngineTest, StaticRootSavesNothing) {
  Observer x;
  ASSERT_TRUE(engine().Subscribe(&x, &Observer::Callback, a, "Counted", 0, 0, 0));
  EXPECT_FALSE(engine().SaveAll("."));
  EXPECT_FALSE(fs::exists("Counted.xml"));
}

// An observer calls the timer under the engine's section, while the timer's
// callbacks end groups on the engine from the timer's thread. Were those
// callbacks run under the timer's section, the two threads would take the
// two sections in opposite orders: the thread sanitizer tree reports such an
// order as soon as both are seen, and the dead-lock checker, watching every
// lock, ends the process on a hold past its time-out.
struct TimerCallingObserver {
  // The fetch_add and fetch_sub pair caps the one-shots at kOneShots even when callbacks race on
  // the test thread and the timer thread.
  static constexpr int kOneShots = 20;
  CDataDrivenEngine *engine;
  IEasyTimer *timer;
  const md::md_class *cls;
  std::atomic<int> told{0};
  std::atomic<int> added{0};
  std::atomic<int> fired{0};

  // The timer gives Fired only three ints, so Fired finds the observer through this pointer; it is
  // cleared only after the observer has unsubscribed.
  static inline std::atomic<TimerCallingObserver *> current{nullptr};

  static void Callback(const DataNotification *note, const md::md_class *, void *) {
    auto *self = static_cast<TimerCallingObserver *>(note->observer);
    self->told.fetch_add(1);
    // Runs under the engine's section and reaches into the timer through AddOneShot and GetTimers,
    // one half of the lock order the struct comment describes.
    if (self->added.fetch_add(1) < kOneShots) {
      EXPECT_TRUE(self->timer->AddOneShot("from observer", &Fired, servicetest::kT0, 0, 0, 0));
    } else {
      self->added.fetch_sub(1);
    }
    int n = 0;
    // The list from GetTimers goes back through FreeMemory, and only when it is not null.
    if (TimerEntry *entries = self->timer->GetTimers(&n)) self->timer->FreeMemory(entries);
  }
  // A timer callback: ends a group on the engine, so the observer runs on
  // the timer's thread too.
  static void Fired(int, int, int) {
    TimerCallingObserver *self = current.load();
    // Runs on the timer's thread, so the observer's callback runs there too and told counts group
    // ends from both threads.
    const int g = self->engine->BeginGroup();
    EXPECT_NE(self->engine->BindObject(g, self->cls, "watched", nullptr), nullptr);
    EXPECT_TRUE(self->engine->EndGroup(g));
    self->fired.fetch_add(1);
  }
};

TEST_F(EngineTest, ObserverCallingTheTimerRaisesNoLockOrderReport) {
  IEasyTimer *timer = r.root.GetEasyTimer();
  ASSERT_NE(timer, nullptr);
  // The checker watches every lock during the traffic and is stopped before the observer
  // unsubscribes.
  ASSERT_TRUE(r.root.GetLockFactory()->StartDeadLockCheck(nullptr));
  TimerCallingObserver observer{&engine(), timer, a};
  TimerCallingObserver::current.store(&observer);
  ASSERT_TRUE(
      engine().Subscribe(&observer, &TimerCallingObserver::Callback, a, "watched", 0, 0, 0));
  constexpr int kGroups = 50;
  for (int i = 0; i < kGroups; ++i) {
    const int g = engine().BeginGroup();
    ASSERT_NE(engine().BindObject(g, a, "watched", nullptr), nullptr);
    EXPECT_TRUE(engine().EndGroup(g));
  }
  // Every one-shot fires at the timer's next check, each ending a group.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return observer.fired.load() == TimerCallingObserver::kOneShots; }));
  EXPECT_TRUE(r.root.GetLockFactory()->StopDeadLockCheck());
  EXPECT_TRUE(engine().Unsubscribe(&observer, a, "watched"));
  TimerCallingObserver::current.store(nullptr);
  EXPECT_EQ(observer.added.load(), TimerCallingObserver::kOneShots);
  // Every group ends once on "watched": 50 from the test thread plus 20 one-shots gives 70.
  EXPECT_EQ(observer.told.load(), kGroups + TimerCallingObserver::kOneShots);
  EXPECT_EQ(engine().GroupDepth(), 0);
}

// Eight threads subscribe to "shared" and to their own name, then notify 200 times each while
// another thread runs 300 groups binding "shared".
TEST_F(EngineTest, EightThreadsSubscribeAndNotifyWhileGroupsRun) {
  constexpr int kThreads = 8;
  constexpr int kNotifies = 200;
  constexpr int kGroups = 300;
  std::vector<Observer> observers(kThreads);
  // kThreads + 1 arrivals, so the groups thread also waits until every subscription exists and no
  // group end can miss one.
  std::latch subscribed(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Observer *me = &observers[t];
      const std::string own = "own-" + std::to_string(t);
      ASSERT_TRUE(engine().Subscribe(me, &Observer::Callback, a, "shared", 0, t, 0));
      ASSERT_TRUE(engine().Subscribe(me, &Observer::Callback, a, own.c_str(), 0, t, 1));
      subscribed.arrive_and_wait();
      for (int i = 0; i < kNotifies; ++i) {
        // Even i notifies the thread's own name and odd i notifies "shared", 100 each, for 200
        // direct notes per observer.
        EXPECT_TRUE(engine().NotifyObserver(me, a, (i & 1) ? "shared" : own.c_str()));
        // Churn that must not disturb the counted subscriptions.
        ASSERT_TRUE(engine().Subscribe(me, &Observer::Callback, b, "churn", 0, 0, 0));
        EXPECT_TRUE(engine().Unsubscribe(me, b, "churn"));
      }
    });
  }
  std::thread groups([&] {
    subscribed.arrive_and_wait();
    for (int i = 0; i < kGroups; ++i) {
      const int g = engine().BeginGroup();
      EXPECT_NE(engine().BindObject(g, a, "shared", nullptr), nullptr);
      EXPECT_TRUE(engine().EndGroup(g));
    }
  });
  for (std::thread &t : threads) t.join();
  groups.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(observers[t].direct.load(), kNotifies) << t;
    EXPECT_EQ(observers[t].group_ends.load(), kGroups) << t;
    // Each observer got one delivery per group, 300, as its group_ends counter also shows.
    EXPECT_EQ(engine().DeliveredCount(&observers[t], a, "shared"), kGroups) << t;
  }
  EXPECT_EQ(engine().GroupDepth(), 0);
}

}  // namespace
}  // namespace data_driven_engine_test
