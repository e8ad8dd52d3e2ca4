// The fragment rule a module download follows: how many fragments a size has
// and the byte range of each, up to the largest 32-bit size.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "datamodel/db_manager.h"

namespace fragment_rule_test {
namespace {

constexpr int32_t kFrag = DBManager::kFragmentSize;

TEST(FragmentRule, CountAndRangesCoverTheSizeExactly) {
  struct Case {
    const char *name;
    int32_t size;
    int count;
    int32_t last_from;  // the last fragment's range, when there is one
    int32_t last_to;
  };
  const Case cases[] = {
      {"empty", 0, 0, 0, 0},
      {"negative", -1, 0, 0, 0},
      {"most negative", INT32_MIN, 0, 0, 0},
      {"one byte", 1, 1, 0, 1},
      {"exactly one fragment", kFrag, 1, 0, kFrag},
      {"one byte more", kFrag + 1, 2, kFrag, kFrag + 1},
      {"three and a short one", 3 * kFrag + 4000, 4, 3 * kFrag, 3 * kFrag + 4000},
      {"exactly five", 5 * kFrag, 5, 4 * kFrag, 5 * kFrag},
      {"one byte short of two", 2 * kFrag - 1, 2, kFrag, 2 * kFrag - 1},
      // 2^31 - 1 bytes: the last fragment starts at 2^31 - 2^17 and a 32-bit
      // "from + size" would pass INT32_MAX.
      {"largest 32-bit size", INT32_MAX, 16384, INT32_MAX - kFrag + 1, INT32_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(DBManager::FragmentCount(c.size), c.count);
    int32_t expected_from = 0;
    for (int i = 0; i < c.count; ++i) {
      int32_t from = -1;
      int32_t to = -1;
      ASSERT_TRUE(DBManager::FragmentRange(c.size, i, &from, &to)) << i;
      ASSERT_EQ(from, expected_from) << i;
      ASSERT_EQ(to - from, i + 1 < c.count ? kFrag : c.last_to - c.last_from) << i;
      expected_from = to;
    }
    if (c.count > 0) {
      int32_t from = -1;
      int32_t to = -1;
      ASSERT_TRUE(DBManager::FragmentRange(c.size, c.count - 1, &from, &to));
      EXPECT_EQ(from, c.last_from);
      EXPECT_EQ(to, c.last_to);
    }
    EXPECT_EQ(expected_from, c.count > 0 ? c.size : 0);
    // Indexes outside [0, count) have no range and leave the outputs alone.
    for (int outside : {c.count, c.count + 1, -1, INT_MIN, INT_MAX}) {
      int32_t from = 77;
      int32_t to = 77;
      EXPECT_FALSE(DBManager::FragmentRange(c.size, outside, &from, &to)) << outside;
      EXPECT_EQ(from, 77);
      EXPECT_EQ(to, 77);
    }
  }
}

}  // namespace
}  // namespace fragment_rule_test
