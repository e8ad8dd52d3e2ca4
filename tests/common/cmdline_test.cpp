#include "common/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cmdline_test {
namespace {

TEST(CmdlineSplit, TokenTable) {
  using Tokens = std::vector<std::string>;
  struct Case {
    const char *text;
    bool ok;
    Tokens tokens;  // on failure: the tokens found before it
  } cases[] = {
      // Two quoted Windows paths: the launcher's own form.
      {"\"a b\" \"C:\\d\\i.qz\"", true, {"a b", "C:\\d\\i.qz"}},
      {"  one\ttwo  ", true, {"one", "two"}},
      {"/usr/bin/x -v --name=y", true, {"/usr/bin/x", "-v", "--name=y"}},
      {"\"\"", true, {""}},
      {"\"x\\\"y\" z", true, {"x\\\"y", "z"}},  // protected quote kept as written
      {"\"a\\\\\" b", true, {"a\\\\", "b"}},    // a protected backslash before the end
      {"\"tab\"\tnext", true, {"tab", "next"}},
      {"C:\\x", false, {}},  // a Windows path needs quotes
      {"\\lead", false, {}},
      {"", false, {}},
      {" \t ", false, {}},
      {"a \"b", false, {"a"}},       // unterminated
      {"a \"b\\\"", false, {"a"}},   // the last quote is protected
      {"a \"b\"c d", false, {"a"}},  // quote followed by a letter
      {"a b\"c", false, {"a"}},
      {"a b c\\d e", false, {"a", "b"}},
  };
  for (const Case &c : cases) {
    Tokens tokens{"stale"};
    EXPECT_EQ(SplitCommandLine(c.text, tokens), c.ok) << "[" << c.text << "]";
    EXPECT_EQ(tokens, c.tokens) << "[" << c.text << "]";
  }
  Tokens tokens{"stale"};
  EXPECT_FALSE(SplitCommandLine(nullptr, tokens));
  EXPECT_TRUE(tokens.empty());
}

}  // namespace
}  // namespace cmdline_test
