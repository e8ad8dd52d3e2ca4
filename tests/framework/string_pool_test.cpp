/*
 * Tests the root's string pool: interned pointers are equal exactly when the bytes are equal, null
 * text gives null, and pooled copies stay unchanged and reusable after many more texts and after
 * the caller's buffers change. Eight threads interning overlapping texts concurrently get the same
 * pointer for each text. The root returns one pool and registers one lock under CStringPool.
 * Pooled texts outlive the root that made the pool.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "factory_test_support.h"
#include "string_pool.h"
#include "strova/string_pool.h"

namespace string_pool_test {
namespace {

using factorytest::FactoryTest;
using factorytest::LockArray;

class StringPool : public FactoryTest {
 protected:
  // Every call goes through the root's getter, the same pool each time.
  IStringPool &pool() { return *root_.GetStringPool(); }
};

TEST_F(StringPool, EqualBytesShareOnePointerAndAnyOtherByteDoesNot) {
  struct Case {
    const char *a;
    const char *b;
    bool same;
  } cases[] = {
      {"order-book", "order-book", true},
      {"", "", true},
      {"Order-Book", "order-book", false},
      {"order-book", "order-book ", false},
      {"\xe8\xae\xa2\xe5\x8d\x95", "\xe8\xae\xa2\xe5\x8d\x95", true},
  };
  for (const Case &c : cases) {
    // Copies at addresses of their own, so only the bytes can match.
    const std::string a(c.a);
    const std::string b(c.b);
    const char *pa = pool().Intern(a.c_str());
    const char *pb = pool().Intern(b.c_str());
    ASSERT_NE(pa, nullptr);
    // The pool returns its own copy, never the caller's buffer.
    EXPECT_NE(pa, a.c_str());
    EXPECT_STREQ(pa, c.a);
    EXPECT_EQ(pa == pb, c.same) << '"' << c.a << "\" / \"" << c.b << '"';
  }
}

TEST_F(StringPool, NullTextGivesNull) {
  EXPECT_EQ(pool().Intern(nullptr), nullptr);
}

TEST_F(StringPool, PointersSurviveMoreTextsAndTheCallersBuffers) {
  std::vector<const char *> first;
  for (int i = 0; i < 100; ++i) {
    std::string text = "early-" + std::to_string(i);
    first.push_back(pool().Intern(text.c_str()));
    // Overwriting the caller's buffer must leave the pooled copy intact.
    text.assign(text.size(), 'x');  // the caller's buffer changes; the copy does not
  }
  // 100000 further texts are added before the early pointers are checked again.
  for (int i = 0; i < 100000; ++i) pool().Intern(("later-" + std::to_string(i)).c_str());
  for (int i = 0; i < 100; ++i) {
    const std::string text = "early-" + std::to_string(i);
    EXPECT_STREQ(first[i], text.c_str());
    EXPECT_EQ(pool().Intern(text.c_str()), first[i]);
  }
}

TEST_F(StringPool, EightThreadsAgreeOnEveryPointer) {
  constexpr int kThreads = 8;
  constexpr int kTexts = 2000;
  std::vector<std::vector<const char *>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks the texts from its own starting point, so first
      // inserts race with lookups.
      seen[t].resize(kTexts);
      for (int k = 0; k < kTexts; ++k) {
        // Thread t starts at t × 2000 / 8 = t × 250, so thread 3 begins at text 750 and wraps past
        // 1999 to 0.
        const int i = (k + t * kTexts / kThreads) % kTexts;
        seen[t][i] = pool().Intern(("shared-" + std::to_string(i)).c_str());
      }
    });
  }
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < kTexts; ++i) {
    ASSERT_NE(seen[0][i], nullptr);
    EXPECT_STREQ(seen[0][i], ("shared-" + std::to_string(i)).c_str());
    // All threads must hold the same pointer for text i, whichever thread inserted it first.
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[t][i], seen[0][i]) << i;
  }
}

TEST_F(StringPool, RootGivesOnePoolRegisteredUnderItsName) {
  IStringPool *pool = root_.GetStringPool();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(root_.GetStringPool(), pool);
  LockArray locks(*root_.GetLockFactory(), LockArray::kRegistered);
  int named = 0;
  // Exactly one lock named CStringPool shows that two getter calls built one pool.
  for (const LockInfo &info : locks) named += std::strcmp(info.name, "CStringPool") == 0;
  EXPECT_EQ(named, 1);
}

// Pooled texts live as long as the process, past the root that made the pool.
TEST(StringPoolLifetime, TextsOutliveTheRoot) {
  const char *text = nullptr;
  {
    testsupport::TempDir folder;
    // Only the clock's owner is kept. The clock is not stepped here.
    CStrovaRoot root(testsupport::MakeTestClock(factorytest::kT0).owner);
    ASSERT_NE(root.GetStringPool(), nullptr);
    text = root.GetStringPool()->Intern("kept for the process");
  }
  // Read after the root and its folder are destroyed.
  EXPECT_STREQ(text, "kept for the process");
}

}  // namespace
}  // namespace string_pool_test
