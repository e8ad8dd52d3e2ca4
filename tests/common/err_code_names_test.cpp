/*
 * Checks that ErrCodeName gives each declared code its name, spelling included, and one fallback
 * text for any code past the table's last entry or below zero.
 */
#include "common/err_code_names.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace err_code_names_test {
namespace {

TEST(ErrCodeNames, NamesTheCodesAsDeclaredAndNothingOutside) {
  struct Case {
    int code;
    const char *name;
  } cases[] = {
      {0, "QZE_OK"},
      {1, "QZE_COMMON_ERROR"},
      {4, "QZE_DUPLICATE_CALl"},  // the declared spelling
      {16, "QZE_INVALID_PARAMTER"},
      {40, "QZE_OLD_VERSION"},  // the table's last
      {41, "UNKNOW ERROR"},
      {-1, "UNKNOW ERROR"},
      {INT_MIN, "UNKNOW ERROR"},
      {INT_MAX, "UNKNOW ERROR"},
  };
  // The code is streamed on failure, so the message names the case that broke.
  for (const Case &c : cases) EXPECT_EQ(std::string(ErrCodeName(c.code)), c.name) << c.code;
}

}  // namespace
}  // namespace err_code_names_test
