/*
 * Checks SortedCache, which makes each value once through the factory it is built with and keeps
 * its entries sorted by key, together with the pen and font keys it is used with. Every test wraps
 * the cache in CountingCache, whose factory counts calls per key and returns a fresh serial, so a
 * hit shows as the same serial with a count of one. Pen keys order by colour, then width, then
 * style. Font keys from MakeFontKey order by face bytes compared unsigned, then by height; the
 * face is cut to 31 bytes on a character boundary, and a null face is taken as empty.
 */
#include "ui_logic/sorted_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace sorted_cache_test {
namespace {

using ui_logic::FontKey;
using ui_logic::MakeFontKey;
using ui_logic::PenKey;
using ui_logic::SortedCache;

// A cache whose factory counts how often it made the object for each key.
template <class Key>
struct CountingCache {
  // Factory calls per key; any count above 1 would mean a lookup missed a stored entry.
  std::map<Key, int> made;
  int serial = 0;
  // The factory captures this, so its calls update this object's made and serial.
  SortedCache<Key, int> cache{[this](const Key &key) {
    ++made[key];
    return ++serial;
  }};
};

// Lists the keys in the order entries() holds them, which is the order the tests check.
template <class Key>
std::vector<Key> KeysOf(const SortedCache<Key, int> &cache) {
  std::vector<Key> keys;
  for (const auto &entry : cache.entries()) keys.push_back(entry.first);
  return keys;
}

TEST(SortedCacheTest, MakesEachKeyOnceAndHandsOutTheSameObject) {
  CountingCache<uint32_t> counting;
  const int red = counting.cache.Get(0x0000FF);
  const int blue = counting.cache.Get(0xFF0000);
  EXPECT_NE(red, blue);
  EXPECT_EQ(counting.cache.Get(0x0000FF), red);
  EXPECT_EQ(counting.cache.Get(0xFF0000), blue);
  // Four Gets made only two factory calls, so the repeats were hits.
  EXPECT_EQ(counting.made, (std::map<uint32_t, int>{{0x0000FF, 1}, {0xFF0000, 1}}));
}

TEST(SortedCacheTest, StaysSortedAfterInsertsOutOfOrder) {
  CountingCache<uint32_t> counting;
  for (uint32_t colour : {0x808080u, 0x000001u, 0xFFFFFFu, 0x00FF00u, 0x000000u, 0x808080u})
    counting.cache.Get(colour);
  // 0x808080 was asked for twice but appears once, and the rest ascend whatever order they arrived
  // in.
  EXPECT_EQ(KeysOf(counting.cache),
            (std::vector<uint32_t>{0x000000, 0x000001, 0x00FF00, 0x808080, 0xFFFFFF}));
}

TEST(SortedCacheTest, PensOrderedByColourThenWidthThenStyle) {
  CountingCache<PenKey> counting;
  const std::vector<PenKey> asked = {{0x20, 1, 0}, {0x10, 3, 0}, {0x10, 1, 2},
                                     {0x10, 1, 0}, {0x20, 0, 5}, {0x10, 1, 2}};
  for (const PenKey &key : asked) counting.cache.Get(key);
  EXPECT_EQ(
      KeysOf(counting.cache),
      (std::vector<PenKey>{{0x10, 1, 0}, {0x10, 1, 2}, {0x10, 3, 0}, {0x20, 0, 5}, {0x20, 1, 0}}));
  // The duplicate {0x10, 1, 2} was made once. Width decides before style, so {0x10, 3, 0} comes
  // after both width-1 keys.
  EXPECT_EQ(counting.made.at(PenKey{0x10, 1, 2}), 1);
}

TEST(SortedCacheTest, FontsOrderedByFaceBytesThenHeight) {
  CountingCache<FontKey> counting;
  // "宋体" starts with a byte above 0x7F: unsigned byte order puts it last.
  for (const char *face : {"宋体", "Tahoma", "Arial", "Tahoma"}) {
    counting.cache.Get(MakeFontKey(face, 14));
    counting.cache.Get(MakeFontKey(face, -12));
  }
  // Heights compare as signed numbers, so -12 comes before 14 within each face.
  EXPECT_EQ(KeysOf(counting.cache), (std::vector<FontKey>{{"Arial", -12},
                                                          {"Arial", 14},
                                                          {"Tahoma", -12},
                                                          {"Tahoma", 14},
                                                          {"宋体", -12},
                                                          {"宋体", 14}}));
  EXPECT_EQ(counting.made.at(FontKey{"Tahoma", 14}), 1);
}

// A long face used to be cut only when stored, so its lookup never matched
// and every paint made a new font.
TEST(SortedCacheTest, LongFaceKeyedByItsFirst31BytesAndHitAgain) {
  const std::string face(40, 'F');
  CountingCache<FontKey> counting;
  const int first = counting.cache.Get(MakeFontKey(face.c_str(), 12));
  const int again = counting.cache.Get(MakeFontKey(face.c_str(), 12));
  EXPECT_EQ(first, again);
  ASSERT_EQ(counting.cache.entries().size(), 1u);
  // The stored face is the 31-byte cut, the same key the second lookup built, which is why it hit.
  EXPECT_EQ(counting.cache.entries()[0].first.face, std::string(31, 'F'));
  EXPECT_EQ(counting.made.size(), 1u);
}

TEST(SortedCacheTest, FaceCutOnACharacterBoundary) {
  struct Case {
    std::string face;
    std::string key;
  } cases[] = {
      {"", ""},
      {std::string(31, 'a'), std::string(31, 'a')},
      // 30 ASCII bytes and a 3-byte character: the character would end at
      // byte 33, so it goes whole.
      {std::string(30, 'a') + "宋体", std::string(30, 'a')},
      {std::string(28, 'a') + "宋体", std::string(28, 'a') + "宋"},
  };
  // With 28 a's, 宋 ends at byte 31 and stays, while 体 would end at byte 34 and goes. 31 a's
  // exactly fill the limit and stay.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.face);
    EXPECT_EQ(MakeFontKey(c.face.c_str(), 1).face, c.key);
  }
  // A null face makes the same key as an empty one, and the height is kept.
  EXPECT_EQ(MakeFontKey(nullptr, 3), (FontKey{"", 3}));
}

}  // namespace
}  // namespace sorted_cache_test
