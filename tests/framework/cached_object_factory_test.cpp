/*
 * Tests a cache of records keyed by class and name, reached through a root whose test clock stamps
 * each entry's creation time. Creating an existing class and name returns the same id and adds a
 * reference; Get and Put borrow and return an entry, and a record is destroyed only when both its
 * references and its borrows are gone. Ids count up and are not reused. Listing calls return
 * arrays sorted by class, then by the bytes of the name, which the caller hands back with
 * FreeMemory. The last two cases run borrowers, creators and releasers on several threads at once.
 */
#include "cached_object_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service_test_support.h"

namespace cached_object_factory_test {
namespace {

using countingrec::ClassA;
using countingrec::ClassB;
using countingrec::Record;

using servicetest::kT0;
using servicetest::RootWithTestClock;

// A root and its cache; the counting classes' tallies are per process, and
// ctest runs each case in a process of its own.
class CacheTest : public testing::Test {
 protected:
  // A fresh root for each case; the cache comes from it, and its clock's time is what CreateObject
  // records as created (kT0 below).
  RootWithTestClock r;
  // The cast to the concrete type is what lets the tests call Borrows(), which must be back at 0
  // once every Get has been matched by a Put.
  CCachedObjectFactory &cache() {
    return *static_cast<CCachedObjectFactory *>(r.root.GetCachedObjectFactory());
  }
  // The two counting classes; their per-process tallies of made and destroyed records show exactly
  // when the cache destroys a record.
  const md::md_class *a = &ClassA::cls();
  const md::md_class *b = &ClassB::cls();
};

// While the clock refuses to start, the root gives out no cache. Once it may start, every call
// returns the same cache, and that cache registers exactly one lock under its name.
TEST(CacheRootSlot, FollowsTheClockAndRegistersItsLock) {
  RootWithTestClock r(/*with_xml_factory=*/false, /*refuse_clock=*/true);
  EXPECT_EQ(r.root.GetCachedObjectFactory(), nullptr);
  r.clock->SetRefuseStart(false);
  ICachedObjectFactory *cache = r.root.GetCachedObjectFactory();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(r.root.GetCachedObjectFactory(), cache);
  EXPECT_EQ(cache->GetRoot(), &r.root);

  EXPECT_EQ(servicetest::LocksNamed(r.root, "CCachedObjectFactory").size(), 1u);
}

// The cache keeps its own copy of the source record: the value matches, but the address differs
// from src.
TEST_F(CacheTest, EntriesCarryTheClocksTimeAndTheSourceRecord) {
  Record src{42};
  const int id = cache().CreateObject(a, "filled", &src);
  CachedObject *o = cache().GetObject(id);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->created, kT0);
  EXPECT_STREQ(o->name, "filled");
  EXPECT_EQ(o->md_class, a);
  EXPECT_EQ(static_cast<Record *>(o->record)->value, 42);
  EXPECT_NE(o->record, &src);
  EXPECT_TRUE(cache().PutObject(id));
}

// Ids start at 0 while the name suffix starts at 1, so id 0 is "anonym-1" and id 1 is "anonym-2".
TEST_F(CacheTest, AnonymousObjectsNumberTheirNamesFromOne) {
  EXPECT_EQ(cache().CreateAnonymousObject(a, nullptr), 0);
  EXPECT_EQ(cache().CreateAnonymousObject(a, nullptr), 1);
  for (int id : {0, 1}) {
    CachedObject *o = cache().GetObject(id);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(std::string(o->name), "anonym-" + std::to_string(id + 1));
    cache().PutObject(id);
  }
}

// The second create shares the entry, so one release only lowers the count. The second release
// destroys the record and frees the id, and a third release is refused.
TEST_F(CacheTest, SecondReleaseDestroysTheRecord) {
  const int id = cache().CreateObject(a, "twice", nullptr);
  ASSERT_EQ(cache().CreateObject(a, "twice", nullptr), id);  // shared: count 2
  EXPECT_TRUE(cache().ReleaseObject(id));
  EXPECT_EQ(ClassA::counts().destroyed.load(), 0);
  EXPECT_TRUE(cache().ReleaseObject(id));
  EXPECT_EQ(ClassA::counts().destroyed.load(), 1);
  EXPECT_EQ(cache().GetObject(id), nullptr);
  EXPECT_FALSE(cache().ReleaseObject(id));
  EXPECT_EQ(cache().Borrows(), 0);
}

// A missing name is created on the way with a default record, and the result counts both the
// cache's reference and the borrow. After the second Get the count is 3; the two Puts bring it
// back to 1, and the entry stays cached.
TEST_F(CacheTest, ByNameCreatesAMissingObjectWithADefaultRecord) {
  CachedObject *o = cache().GetObjectByName(a, "fresh");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(static_cast<Record *>(o->record)->value, 0);
  EXPECT_EQ(o->refcount, 2);  // the cache's and the borrow's
  EXPECT_EQ(cache().GetObjectByName(a, "fresh"), o);
  EXPECT_TRUE(cache().PutObjectByName(a, "fresh"));
  EXPECT_TRUE(cache().PutObjectByName(a, "fresh"));
  EXPECT_EQ(cache().GetObjectCount(), 1);
  EXPECT_EQ(o->refcount, 1);
}

// The count is set to 0 even when no array is returned, overwriting the -1.
TEST_F(CacheTest, EmptyCacheListsNothing) {
  int n = -1;
  EXPECT_EQ(cache().GetObjects(&n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(cache().GetClassObjects(a, &n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(cache().Borrows(), 0);
}

// Names of 31 bytes are accepted and 32 are refused. No refused call leaves a borrow or an entry
// behind.
TEST_F(CacheTest, BadArgumentsAreRefused) {
  const std::string longest(31, 'n');
  const std::string too_long(32, 'n');
  EXPECT_EQ(cache().CreateObject(nullptr, "x", nullptr), -1);
  EXPECT_EQ(cache().CreateObject(a, nullptr, nullptr), -1);
  EXPECT_EQ(cache().CreateObject(a, too_long.c_str(), nullptr), -1);
  EXPECT_EQ(cache().CreateAnonymousObject(nullptr, nullptr), -1);
  EXPECT_EQ(cache().GetObjectByName(a, too_long.c_str()), nullptr);
  EXPECT_EQ(cache().GetObjectByName(nullptr, "x"), nullptr);
  EXPECT_FALSE(cache().ReleaseObjectByName(a, nullptr));
  EXPECT_FALSE(cache().PutObjectByName(nullptr, "x"));
  EXPECT_FALSE(cache().PutObject(7));
  EXPECT_FALSE(cache().PutObjects(nullptr, 1));
  EXPECT_EQ(cache().GetObjects(nullptr), nullptr);
  EXPECT_EQ(cache().GetObjectCount(), 0);
  EXPECT_EQ(cache().Borrows(), 0);
  // The longest name that fits is kept whole.
  const int id = cache().CreateObject(a, longest.c_str(), nullptr);
  ASSERT_GE(id, 0);
  CachedObject *o = cache().GetObjectByName(a, longest.c_str());
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->id, id);
  EXPECT_EQ(o->name, longest);
  cache().PutObject(id);
}

// One cache taken through a sequence of steps; after each, the counts.
TEST_F(CacheTest, CountsFollowCreateShareReleaseAndByName) {
  enum Op { kCreate, kRelease, kReleaseByName, kBorrowByName, kPutByName };
  struct Step {
    Op op;
    const md::md_class *cls;
    const char *name;
    int result;                               // id for creates; 1/0 for the rest
    int objects, class_a, class_b, refcount;  // refcount of (cls, name), 0 when gone
  } steps[] = {
      {kCreate, a, "x", 0, 1, 1, 0, 1},
      {kCreate, a, "x", 0, 1, 1, 0, 2},  // shared
      {kCreate, b, "x", 1, 2, 1, 1, 1},  // same name, other class
      {kBorrowByName, a, "y", 1, 3, 2, 1, 2},
      {kPutByName, a, "y", 1, 3, 2, 1, 1},
      {kRelease, a, "x", 1, 3, 2, 1, 1},
      {kRelease, a, "x", 1, 2, 1, 1, 0},
      {kRelease, a, "x", 0, 2, 1, 1, 0},
      {kReleaseByName, a, "y", 1, 1, 0, 1, 0},
      {kPutByName, a, "y", 0, 1, 0, 1, 0},
      {kCreate, a, "x", 3, 2, 1, 1, 1},  // ids are never reused
  };
  // kRelease always releases the last id created for class a. Trace: "x" gets id 0 and is shared
  // (count 2), b's "x" takes 1, and borrowing "y" creates id 2. The last create gives 3, not a
  // freed id.
  int x_id = -1;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step &s = steps[i];
    SCOPED_TRACE(i);
    int result = 0;
    switch (s.op) {
      case kCreate:
        result = cache().CreateObject(s.cls, s.name, nullptr);
        if (s.cls == a) x_id = result;
        break;
      case kRelease:
        result = cache().ReleaseObject(x_id);
        break;
      case kReleaseByName:
        result = cache().ReleaseObjectByName(s.cls, s.name);
        break;
      case kBorrowByName:
        result = cache().GetObjectByName(s.cls, s.name) != nullptr;
        break;
      case kPutByName:
        result = cache().PutObjectByName(s.cls, s.name);
        break;
    }
    EXPECT_EQ(result, s.result);
    EXPECT_EQ(cache().GetObjectCount(), s.objects);
    EXPECT_EQ(cache().GetClassObjectCount(a), s.class_a);
    EXPECT_EQ(cache().GetClassObjectCount(b), s.class_b);
    int n = 0;
    CachedObject *all = cache().GetObjects(&n);
    // The count is read by scanning the full listing for the step's class and name, so it stays 0
    // once the entry is gone.
    int refcount = 0;
    for (int k = 0; k < n; ++k) {
      if (all[k].md_class == s.cls && strcmp(all[k].name, s.name) == 0) refcount = all[k].refcount;
    }
    // Every array from GetObjects is handed back through FreeMemory.
    cache().FreeMemory(all);
    EXPECT_EQ(refcount, s.refcount);
    // These two counters stay 0 through every create, share, release and borrow step.
    EXPECT_EQ(cache().GetClassCounter(a), 0);
    EXPECT_EQ(cache().GetTotalCounter(), 0);
  }
  EXPECT_EQ(cache().Borrows(), 0);
}

// Listing a class borrows each entry it returns plus one for the call, so two entries make 3
// borrows. While borrowed, entries released by their creator keep their records. PutObjects ends
// those borrows, both records are destroyed, and only b's "other" remains.
TEST_F(CacheTest, ClassObjectsAreBorrowedUntilPutBack) {
  cache().CreateObject(a, "one", nullptr);
  cache().CreateObject(b, "other", nullptr);
  cache().CreateObject(a, "two", nullptr);
  int n = 0;
  CachedObject **objects = cache().GetClassObjects(a, &n);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(cache().Borrows(), 3);  // one per entry and one for the call
  // Released by their creator meanwhile, the borrowed entries live on.
  EXPECT_TRUE(cache().ReleaseObjectByName(a, "one"));
  EXPECT_TRUE(cache().ReleaseObjectByName(a, "two"));
  EXPECT_EQ(ClassA::counts().destroyed.load(), 0);
  for (int i = 0; i < n; ++i) EXPECT_EQ(objects[i]->md_class, a);
  EXPECT_TRUE(cache().PutObjects(objects, n));
  cache().FreeMemory(objects);
  EXPECT_EQ(cache().Borrows(), 0);
  EXPECT_EQ(ClassA::counts().destroyed.load(), 2);
  EXPECT_EQ(cache().GetObjectCount(), 1);
}

// Whatever order the entries were made in, the arrays list them by class,
// then by the bytes of their names.
TEST_F(CacheTest, ArraysListEntriesByClassThenName) {
  // Entries are made in mixed order. Within a class the expected order is bytewise: "A" before "_"
  // before "a10" before "a9", since '1' < '9'. The two-byte name comes last because its first byte
  // is above every ASCII byte.
  const std::pair<const md::md_class *, const char *> made[] = {
      {b, "m"}, {a, "z"}, {a, "a9"}, {b, "B"},  {a, "a10"}, {b, "\xC3\xA9"},
      {a, "A"}, {b, "b"}, {a, "m"},  {b, "b-"}, {a, "_"},   {b, "0"},
  };
  for (const auto &[cls, name] : made) ASSERT_GE(cache().CreateObject(cls, name, nullptr), 0);
  const std::vector<std::string> a_names = {"A", "_", "a10", "a9", "m", "z"};
  const std::vector<std::string> b_names = {"0", "B", "b", "b-", "m", "\xC3\xA9"};

  using Listed = std::vector<std::pair<const md::md_class *, std::string>>;
  Listed expected;
  // Which class lists first follows the order of the two descriptor pointers, which the test does
  // not fix.
  const bool a_first = std::less<const md::md_class *>()(a, b);
  for (const md::md_class *cls : {a_first ? a : b, a_first ? b : a}) {
    for (const std::string &name : cls == a ? a_names : b_names) expected.emplace_back(cls, name);
  }
  int n = 0;
  CachedObject *all = cache().GetObjects(&n);
  ASSERT_NE(all, nullptr);
  Listed listed;
  for (int i = 0; i < n; ++i) listed.emplace_back(all[i].md_class, all[i].name);
  cache().FreeMemory(all);
  EXPECT_EQ(listed, expected);

  for (const md::md_class *cls : {a, b}) {
    SCOPED_TRACE(cls == a ? "class A" : "class B");
    CachedObject **objects = cache().GetClassObjects(cls, &n);
    ASSERT_NE(objects, nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.emplace_back(objects[i]->name);
    EXPECT_TRUE(cache().PutObjects(objects, n));
    cache().FreeMemory(objects);
    EXPECT_EQ(names, cls == a ? a_names : b_names);
  }
  EXPECT_EQ(cache().Borrows(), 0);
}

// A release during a borrow only marks the entry. It is still found by id, and its record stays
// readable until the last Put destroys it. A further Put is refused and destroys nothing.
TEST_F(CacheTest, ReleaseDuringABorrowKeepsTheRecordUntilTheLastPut) {
  Record src{7};
  const int id = cache().CreateObject(a, "held", &src);
  CachedObject *held = cache().GetObject(id);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(cache().ReleaseObject(id));
  // Still readable and still found by the borrower's id.
  EXPECT_EQ(static_cast<Record *>(held->record)->value, 7);
  EXPECT_EQ(ClassA::counts().destroyed.load(), 0);
  EXPECT_TRUE(cache().PutObject(id));
  EXPECT_EQ(ClassA::counts().destroyed.load(), 1);
  EXPECT_EQ(cache().GetObject(id), nullptr);
  EXPECT_EQ(cache().GetObjectCount(), 0);
  EXPECT_FALSE(cache().PutObject(id));
  EXPECT_EQ(ClassA::counts().destroyed.load(), 1);
}

// Destroying the root destroys every record still cached, including one whose borrow was never put
// back.
TEST(CacheLifetime, TheDestructorDestroysWhatIsLeft) {
  {
    RootWithTestClock r;
    ICachedObjectFactory *cache = r.root.GetCachedObjectFactory();
    ASSERT_NE(cache, nullptr);
    cache->CreateObject(&ClassA::cls(), "left", nullptr);
    cache->GetObjectByName(&ClassA::cls(), "borrowed and never put");
    EXPECT_EQ(ClassA::counts().live(), 2);
  }
  EXPECT_EQ(ClassA::counts().made.load(), 2);
  EXPECT_EQ(ClassA::counts().destroyed.load(), 2);
}

// A holds X and asks for Y (missing, so made on the way) while B creates and
// releases: with writers waiting for borrowers under the section, A's second
// request and B's create block each other. The checker watches every lock
// and would end the process on a hold past the time-out.
TEST_F(CacheTest, BorrowerAsksForMoreWhileAnotherThreadCreates) {
  // The lock checker is watching before any thread starts. A cycle between A's second borrow and
  // B's create would show up as a lock held past its time-out.
  ASSERT_TRUE(r.root.GetLockFactory()->StartDeadLockCheck(nullptr));
  CCachedObjectFactory &c = cache();
  const int x = c.CreateObject(a, "X", nullptr);

  // Ordered once: B's create returns while A holds X.
  CachedObject *held = c.GetObject(x);
  ASSERT_NE(held, nullptr);
  std::thread creator([&] { EXPECT_GE(c.CreateObject(a, "Z", nullptr), 0); });
  creator.join();
  CachedObject *y = c.GetObjectByName(a, "Y");
  ASSERT_NE(y, nullptr);
  EXPECT_TRUE(c.PutObjectByName(a, "Y"));
  EXPECT_TRUE(c.PutObject(x));

  // Then interleaved freely, many times over.
  std::atomic<bool> stop{false};
  // The writer cycles through 16 names of class b, creating and releasing each one, so every b
  // entry it makes is gone by the end.
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      const std::string name = "w" + std::to_string(i % 16);
      const int id = c.CreateObject(b, name.c_str(), nullptr);
      EXPECT_TRUE(c.ReleaseObject(id));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    CachedObject *first = c.GetObject(x);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(c.GetObjectByName(a, "Y"), nullptr);
    EXPECT_TRUE(c.PutObjectByName(a, "Y"));
    EXPECT_TRUE(c.PutObject(x));
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(r.root.GetLockFactory()->StopDeadLockCheck());
  EXPECT_EQ(c.Borrows(), 0);
  EXPECT_EQ(c.GetClassObjectCount(b), 0);
  EXPECT_EQ(ClassB::counts().live(), 0);
}

// The latch lets all eight threads reach the first by-name borrow together. Because ClassA makes
// exactly one record, only one of the racing borrows created "everyone".
TEST_F(CacheTest, EightThreadsShareOneByNameEntry) {
  CCachedObjectFactory &c = cache();
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::vector<CachedObject *> shared(kThreads, nullptr);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      shared[t] = c.GetObjectByName(a, "everyone");
      for (int i = 0; i < kRounds; ++i) {
        const std::string own = "t" + std::to_string(t) + "-" + std::to_string(i % 8);
        const int id = c.CreateObject(b, own.c_str(), nullptr);
        ASSERT_GE(id, 0);
        CachedObject *o = c.GetObject(id);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->id, id);
        // The entry is already released here, but the borrow from GetObject keeps its record alive
        // until the PutObject below, so the write is still allowed.
        EXPECT_TRUE(c.ReleaseObject(id));  // the borrow keeps it
        static_cast<Record *>(o->record)->value = i;
        EXPECT_TRUE(c.PutObject(id));
        CachedObject *again = c.GetObjectByName(a, "everyone");
        EXPECT_EQ(again, shared[t]);
        EXPECT_TRUE(c.PutObjectByName(a, "everyone"));
      }
      // This ends the borrow each thread took before its loop.
      EXPECT_TRUE(c.PutObjectByName(a, "everyone"));
    });
  }
  for (std::thread &t : threads) t.join();
  for (CachedObject *o : shared) EXPECT_EQ(o, shared[0]);
  EXPECT_EQ(c.GetObjectCount(), 1);
  EXPECT_EQ(c.GetClassObjectCount(a), 1);
  EXPECT_EQ(ClassA::counts().made.load(), 1);
  EXPECT_EQ(ClassB::counts().live(), 0);
  EXPECT_EQ(ClassB::counts().made.load(), kThreads * kRounds);
  EXPECT_EQ(c.Borrows(), 0);
  // The count is 2: the reference the cache keeps for the by-name entry, plus this borrow.
  CachedObject *left = c.GetObjectByName(a, "everyone");
  EXPECT_EQ(left->refcount, 2);
  c.PutObjectByName(a, "everyone");
}

}  // namespace
}  // namespace cached_object_factory_test
