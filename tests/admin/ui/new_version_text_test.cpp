// The new-version notice's edit text and module rows, without a display:
// what each kind of bound data shows as, and the rows for each module flag.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ui_logic/display_text.h"
#include "ui_logic/new_version_text.h"

namespace new_version_text_test {
namespace {

using ui_logic::NewVersionRow;

// Zeroed record; copying at most one byte less than the field leaves its last byte zero.
tvx_new_version Notice(const char *version) {
  tvx_new_version notice{};
  std::strncpy(notice.version, version, sizeof notice.version - 1);
  return notice;
}

// Same for module items; b_update is the flag the rows turn into a status text.
tvx_module_item Module(const char *name, const char *path, int size, int b_update) {
  tvx_module_item item{};
  std::strncpy(item.module, name, sizeof item.module - 1);
  std::strncpy(item.path_in_target, path, sizeof item.path_in_target - 1);
  item.file_size = size;
  item.b_update = b_update;
  return item;
}

// Header as built for version "2.1.0". Each case's text continues after it with the feature text
// and the bound data.
constexpr const char *kHead = "【新版本】---- 2.1.0\r\n\r\n【特性】\r\n";

struct TextCase {
  const char *name;
  const char *feature;  // null: none
  std::string bind;     // its bytes, zeros included
  bool bind_null;
  int bind_size;  // as the record says
  std::string expected;
};

TEST(NewVersionTextTest, EditTextForEachKindOfFeatureAndBoundData) {
  const std::string kNotUtf8 = "ok\xFF\xC3";
  // Traced from the cases, a null feature adds nothing while an empty one adds a blank line. Bound
  // data that is valid text shows as is, data holding a zero byte shows as Base64, and other
  // non-UTF-8 bytes are escaped. Only bind_size bytes count, and none when it is negative.
  const std::vector<TextCase> cases = {
      {"no feature or data", nullptr, "", true, 0, std::string(kHead) + "【绑定数据】\r\n"},
      {"feature and text data", "修复\r\n提速", "abc", false, 3,
       std::string(kHead) + "修复\r\n提速\r\n\r\n【绑定数据】\r\nabc"},
      {"empty feature text", "", "", true, 0, std::string(kHead) + "\r\n\r\n【绑定数据】\r\n"},
      // Base64 of "ab\0c" is "YWIAYw==".
      {"data with a zero byte", nullptr, std::string("ab\0c", 4), false, 4,
       std::string(kHead) + "【绑定数据】\r\nYWIAYw=="},
      {"data that is only a zero byte", nullptr, std::string(1, '\0'), false, 1,
       std::string(kHead) + "【绑定数据】\r\nAA=="},
      // Without the escape the toolkit would take the whole text for empty.
      {"data not UTF-8", nullptr, kNotUtf8, false, 4,
       std::string(kHead) + "【绑定数据】\r\nok\\xFF\\xC3"},
      {"size shorter than the data", nullptr, std::string("abc\0", 4), false, 2,
       std::string(kHead) + "【绑定数据】\r\nab"},
      {"negative size", nullptr, "abc", false, -5, std::string(kHead) + "【绑定数据】\r\n"},
      {"feature not UTF-8", "新\xE6", "", true, 0,
       std::string(kHead) + "新\\xE6\r\n\r\n【绑定数据】\r\n"},
  };
  for (const TextCase &c : cases) {
    tvx_new_version notice = Notice("2.1.0");
    // The feature and data live in local strings, so the notice's pointers stay valid while
    // NewVersionText reads them.
    std::string feature = c.feature ? c.feature : "";
    notice.feature_list = c.feature ? feature.data() : nullptr;
    std::string bind = c.bind;
    notice.version_bind = c.bind_null ? nullptr : bind.data();
    notice.version_bind_size = c.bind_size;
    const std::string text = ui_logic::NewVersionText(notice);
    EXPECT_EQ(text, c.expected) << c.name;
    // Whatever the input, the text must be valid UTF-8, so raw bytes come out escaped or encoded.
    EXPECT_TRUE(ui_logic::IsValidUtf8(text)) << c.name;
  }
}

// The version field need not end in a NUL; the pointer stored right after it
// is never read as part of the text.
TEST(NewVersionTextTest, VersionFillingItsWholeFieldEndsWithTheField) {
  tvx_new_version notice{};
  // Every byte of the version field is '9', leaving no terminating zero inside it.
  std::memset(notice.version, '9', sizeof notice.version);
  // Puts non-zero bytes right after the field, so a read running past it would add them to the
  // text.
  notice.modules = reinterpret_cast<tvx_module_item *>(0x4141414141414141);  // "AAAAAAAA"
  EXPECT_EQ(ui_logic::NewVersionText(notice),
            "【新版本】---- " + std::string(32, '9') + "\r\n\r\n【特性】\r\n【绑定数据】\r\n");
}

TEST(NewVersionTextTest, RowsForEachFlagAndSize) {
  std::vector<tvx_module_item> modules = {
      Module("core.so", "lib/core.so", 1536, 0), Module("app", "bin/app", 2048 * 1024, 1),
      Module("odd.dat", "data/odd.dat", 1, 2),   Module("empty", "empty", 0, -1),
      Module("名\xFF", "路径/\xFE", 1000, 1),
  };
  tvx_new_version notice = Notice("2.1.0");
  notice.modules = modules.data();
  notice.module_count = static_cast<int>(modules.size());
  // Flag 0 shows as 新增 and 1 as 更新, while 2 and -1 both give 错误未知. Sizes are bytes over 1024 with
  // two decimals, so 1000 gives 0.98kb and 1 gives 0.00kb. Raw bytes in name and path are escaped.
  const std::vector<NewVersionRow> expected = {
      {"core.so", "lib/core.so", "1.50kb", "新增"},      {"app", "bin/app", "2048.00kb", "更新"},
      {"odd.dat", "data/odd.dat", "0.00kb", "错误未知"}, {"empty", "empty", "0.00kb", "错误未知"},
      {"名\\xFF", "路径/\\xFE", "0.98kb", "更新"},
  };
  EXPECT_EQ(ui_logic::NewVersionRows(notice), expected);
}

TEST(NewVersionTextTest, SizesAreADivisionNotAnIntegerOne) {
  struct Case {
    int bytes;
    const char *expected;
  };
  // A real division rounded to two places: 1023 gives 1.00kb rather than 0.00kb, and a negative
  // size keeps its sign.
  for (const Case &c : {Case{0, "0.00kb"}, Case{512, "0.50kb"}, Case{1023, "1.00kb"},
                        Case{1024, "1.00kb"}, Case{1536, "1.50kb"}, Case{-2048, "-2.00kb"}}) {
    EXPECT_EQ(ui_logic::ModuleSizeText(c.bytes), c.expected) << c.bytes;
  }
}

TEST(NewVersionTextTest, NoRowsWithoutModulesOrWithACountBelowOne) {
  tvx_module_item item = Module("a", "a", 1, 0);
  struct Case {
    const char *name;
    tvx_module_item *modules;
    int count;
  };
  // A null module pointer gives no rows even with a positive count, and a count of 0 or below
  // gives none even with a valid pointer.
  for (const Case &c : {Case{"null modules", nullptr, 3}, Case{"count 0", &item, 0},
                        Case{"negative count", &item, -1}}) {
    tvx_new_version notice = Notice("1");
    notice.modules = c.modules;
    notice.module_count = c.count;
    EXPECT_TRUE(ui_logic::NewVersionRows(notice).empty()) << c.name;
  }
}

}  // namespace
}  // namespace new_version_text_test
