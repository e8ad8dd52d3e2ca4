// The grant dialog's opening state for each kind of stored pattern, the
// pattern each state sends, and the box of each result, without a display.
#include "ui_logic/grant_pattern.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace grant_pattern_test {
namespace {

using ui_logic::GrantForm;
using ui_logic::GrantMode;
using ui_logic::GrantRow;

// Each row the form opens with must come out ticked, and the ids come back in row order, so the
// comparison checks order as well as content.
std::vector<std::string> RowIds(const GrantForm &form) {
  std::vector<std::string> ids;
  for (const GrantRow &row : form.rows) {
    EXPECT_TRUE(row.ticked) << row.id;
    ids.push_back(row.id);
  }
  return ids;
}

// Only ".+" by itself opens in kAll; text without a bar opens in kSingle with that text as the id;
// any bar opens in kList with the empty pieces dropped, so "12||7" gives the rows "12" and "7",
// and "|" gives none.
TEST(GrantForm, OpensOverEachKindOfStoredPattern) {
  struct Case {
    const char *stored;
    GrantMode mode;
    const char *single_id;
    std::vector<std::string> rows;
  } cases[] = {
      {".+", GrantMode::kAll, "", {}},
      {"", GrantMode::kSingle, "", {}},
      {"12", GrantMode::kSingle, "12", {}},
      {"abc", GrantMode::kSingle, "abc", {}},
      {".+|3", GrantMode::kList, "", {".+", "3"}},  // only ".+" itself is every program
      {"12|x|7", GrantMode::kList, "", {"12", "x", "7"}},
      {"12||7", GrantMode::kList, "", {"12", "7"}},  // empty pieces name no program
      {"|5", GrantMode::kList, "", {"5"}},
      {"5|", GrantMode::kList, "", {"5"}},
      {"|", GrantMode::kList, "", {}},
  };
  for (const Case &c : cases) {
    // The trace also labels failures raised inside RowIds, which has no case name of its own.
    SCOPED_TRACE(c.stored);
    const GrantForm form = ui_logic::InitGrantForm(c.stored);
    EXPECT_EQ(form.mode, c.mode);
    EXPECT_EQ(form.single_id, c.single_id);
    EXPECT_EQ(RowIds(form), c.rows);
  }
}

// Leading spaces are skipped, a sign is read, and the digits end at the first non-digit. Values
// past the int range clamp to its ends: "2147483648" reads as "2147483647" and "-2147483649" as
// "-2147483648".
TEST(GrantIdText, ReadsAsTheStandardConversionWithoutItsOverflow) {
  struct Case {
    std::string text;
    const char *expected;
  } cases[] = {
      {"12", "12"},
      {"x", "0"},
      {"", "0"},
      {"  42abc", "42"},
      {"+7", "7"},
      {"-3", "-3"},
      {"007", "7"},
      {"1.5", "1"},
      {"2147483647", "2147483647"},
      {"2147483648", "2147483647"},
      {"99999999999999999999999", "2147483647"},
      {"-2147483648", "-2147483648"},
      {"-2147483649", "-2147483648"},
      {"-99999999999999999999999", "-2147483648"},
      {std::string("5\0"
                   "9",
                   3),
       "5"},  // the control's text ends at a NUL
  };
  for (const Case &c : cases) EXPECT_EQ(ui_logic::GrantIdText(c.text), c.expected) << c.text;
}

// kAll sends ".+" whatever the id and rows hold. kSingle sends the id as GrantIdText reads it, so
// "abc" sends "0". kList joins the ticked rows with bars in row order, reading each id the same
// way, so a stored "12|x|7" goes back as "12|0|7". kNone, or a list with nothing ticked, sends the
// empty text.
TEST(GrantPattern, IsWhatEachStateSends) {
  struct Case {
    const char *name;
    GrantForm form;
    const char *expected;
  } cases[] = {
      {"every program", {GrantMode::kAll, "12", {{"3", true}}}, ".+"},
      {"one id", {GrantMode::kSingle, "12", {{"3", true}}}, "12"},
      {"an id not a number", {GrantMode::kSingle, "abc", {}}, "0"},
      {"an empty id", {GrantMode::kSingle, "", {}}, "0"},
      {"a stored list unchanged", ui_logic::InitGrantForm("12|x|7"), "12|0|7"},
      {"unticked rows left out",
       {GrantMode::kList, "", {{"1", false}, {"2", true}, {"3", false}, {"4", true}}},
       "2|4"},
      {"rows in row order", {GrantMode::kList, "", {{"9", true}, {"1", true}}}, "9|1"},
      {"no row ticked", {GrantMode::kList, "5", {{"1", false}, {"2", false}}}, ""},
      {"no rows", {GrantMode::kList, "5", {}}, ""},
      {"no radio button", {GrantMode::kNone, "5", {{"1", true}}}, ""},
  };
  for (const Case &c : cases) EXPECT_EQ(ui_logic::GrantPattern(c.form), c.expected) << c.name;
}

// Code 0 gives no box. The known codes give their own text, and every other code, negatives
// included, gives "UNKNOW ERROR".
TEST(GrantTexts, ResultBoxesAndTheWarning) {
  struct Case {
    int code;
    std::optional<std::string> expected;
  } cases[] = {
      {0, std::nullopt},         {1, "QZE_COMMON_ERROR"},
      {4, "QZE_DUPLICATE_CALl"}, {36, "QZE_DUPLICATE_OPERATION"},  // the machine is busy
      {40, "QZE_OLD_VERSION"},   {41, "UNKNOW ERROR"},
      {-1, "UNKNOW ERROR"},      {INT_MIN, "UNKNOW ERROR"},
  };
  for (const Case &c : cases) EXPECT_EQ(ui_logic::GrantResultText(c.code), c.expected) << c.code;

  // Both texts carry the program name unchanged inside fixed surrounding text.
  EXPECT_EQ(ui_logic::GrantCaption("App"), "授权给指定程序自动升级 ---- 【App】");
  EXPECT_EQ(ui_logic::GrantAllWarningText("App"),
            "执行'App'当前版本升级给所有客户端，请确保独立测试过了升级过程，真的release该版本吗?");
}

}  // namespace
}  // namespace grant_pattern_test
