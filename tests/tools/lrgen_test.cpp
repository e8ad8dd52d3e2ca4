/*
 * Tests that parse a grammar text, build LALR(1) and canonical LR(1) tables from it, refuse bad
 * grammars and conflicting tables, and write the tables as XML text and as an embedded C++ source.
 * Data goes from MustParse to BuildTables, and then either to Accepts or to WriteTableText.
 * Accepts checks that a table set recognises its language by running a small shift/reduce driver
 * over the actions. The LrGenProgram tests run the built lrgen binary with std::system and check
 * its exit codes, its stderr and the files it writes.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tinyxml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lrgen.h"
#include "temp_dir.h"

namespace lrgen_test {
namespace {

using lrgen::ActionType;

// Left-recursive sums, with symbols numbered 0 to 5 in order of declaration and "#" as the end
// terminal. "T[0]" binds code 0 to the right-hand T, and "{1}" gives production 3 reduction code
// 1, as TableTextFollowsTheSchema checks through bind_code_index and reduct_code_index.
constexpr const char *kExpression = R"(# sums of numbers
terminal 0 '+' PLUS
terminal 1 n NUM
terminal 2 # END end
nonterminal 3 S S start
nonterminal 4 E E
nonterminal 5 T T
production 0 S -> E
production 1 E -> E '+' T[0]
production 2 E -> T
production 3 T -> n {1}
code 0 add the term
code 1 number
)";

// E -> E '+' E has no precedence, so after "E + E" with '+' next, shifting and reducing production
// 1 both apply under either method.
constexpr const char *kAmbiguous = R"(terminal 0 '+' PLUS
terminal 1 n NUM
terminal 2 # END end
nonterminal 3 S S start
nonterminal 4 E E
production 0 S -> E
production 1 E -> E '+' E
production 2 E -> n
)";

// After x, both A -> x and B -> x reduce under the end mark, which gives a reduce/reduce conflict
// between productions 3 and 4.
constexpr const char *kTwoReductions = R"(terminal 0 x X
terminal 1 # END end
nonterminal 2 S S start
nonterminal 3 R R
nonterminal 4 A A
nonterminal 5 B B
production 0 S -> R
production 1 R -> A
production 2 R -> B
production 3 A -> x
production 4 B -> x
)";

// LR(1) but not LALR(1): merging the two "c ." states mixes their lookaheads.
constexpr const char *kCanonicalOnly = R"(terminal 0 a A
terminal 1 b B
terminal 2 c C
terminal 3 d D
terminal 4 e E
terminal 5 # END end
nonterminal 6 S S start
nonterminal 7 R R
nonterminal 8 X X
nonterminal 9 Y Y
production 0 S -> R
production 1 R -> a X d
production 2 R -> b Y d
production 3 R -> a Y e
production 4 R -> b X e
production 5 X -> c
production 6 Y -> c
)";

// A parse failure is only a nonfatal expectation carrying the parser's message, so the grammar is
// returned as it stands and the test goes on.
lrgen::Grammar MustParse(const std::string &text) {
  lrgen::Grammar g;
  std::string error;
  EXPECT_TRUE(lrgen::ParseGrammar(text, &g, &error)) << error;
  return g;
}

// Looks up the symbol's index in g.symbols by its name, which is the number used as Action::input.
// An unknown name records a failure and returns -1, so later table lookups on it find nothing.
int SymbolOf(const lrgen::Grammar &g, const std::string &name) {
  for (size_t i = 0; i < g.symbols.size(); ++i) {
    if (g.symbols[i].name == name) return static_cast<int>(i);
  }
  ADD_FAILURE() << "no symbol " << name;
  return -1;
}

// Runs the tables over the words, end mark appended, as an LR driver does.
bool Accepts(const lrgen::Grammar &g, const lrgen::Tables &t, std::vector<std::string> words) {
  // Keyed by (state, input). A second action under the same key would overwrite the first, so this
  // driver is only meaningful for tables built without conflicts.
  std::map<std::pair<int, int>, lrgen::Action> at;
  for (const lrgen::Action &a : t.actions) at[{a.state_from, a.input}] = a;
  // The end terminal's name must be "#", as in every grammar in this file.
  words.push_back("#");
  // The stack holds only state numbers, starting from state 0.
  std::vector<int> stack = {0};
  // i advances only on a shift, so after a reduce the same word is looked up again in the state
  // reached by the goto.
  for (size_t i = 0; i < words.size();) {
    auto it = at.find({stack.back(), SymbolOf(g, words[i])});
    if (it == at.end()) return false;
    const lrgen::Action &a = it->second;
    if (a.type == ActionType::kShift) {
      stack.push_back(a.state_to);
      ++i;
      continue;
    }
    // Accept is only expected under "#", the last word, so no input is left unread. For {"n"}:
    // shift n, reduce T -> n under "#", then E -> T, then accept in the state after E.
    if (a.type == ActionType::kAccept) return true;
    const lrgen::Production &p = g.productions[a.production];
    // Pops one state per right-hand symbol, so an empty right side pops nothing.
    stack.resize(stack.size() - p.right.size());
    // Gotos on nonterminals are stored as shift actions keyed by the left symbol.
    auto go = at.find({stack.back(), p.left});
    if (go == at.end() || go->second.type != ActionType::kShift) return false;
    stack.push_back(go->second.state_to);
  }
  // Reached only if the end mark itself was shifted without an accept.
  return false;
}

// The same grammar and checks run under both methods.
TEST(LrGen, TablesParseTheirLanguageAndReduceOnlyUnderLookaheads) {
  lrgen::Grammar g = MustParse(kExpression);
  for (lrgen::Method m : {lrgen::Method::kLalr1, lrgen::Method::kLr1}) {
    lrgen::Tables t;
    std::string error;
    ASSERT_TRUE(lrgen::BuildTables(g, m, &t, &error)) << error;
    EXPECT_TRUE(Accepts(g, t, {"n"}));
    EXPECT_TRUE(Accepts(g, t, {"n", "'+'", "n", "'+'", "n"}));
    // Empty input fails because state 0 has no action under "#".
    EXPECT_FALSE(Accepts(g, t, {}));
    EXPECT_FALSE(Accepts(g, t, {"n", "'+'"}));
    EXPECT_FALSE(Accepts(g, t, {"'+'", "n"}));
    EXPECT_FALSE(Accepts(g, t, {"n", "n"}));

    // After the first number only '+' and the end may follow: T -> n is
    // reduced under exactly those two, with no default row.
    int after_n = -1;
    // State 0 shifts n, and state_to of that shift is the state just after the first number.
    for (const lrgen::Action &a : t.actions) {
      if (a.state_from == 0 && a.input == SymbolOf(g, "n")) after_n = a.state_to;
    }
    std::vector<int> reduced_under;
    // Inputs are collected in t.actions order, so the expectation below also fixes that the reduce
    // under '+' (symbol 0) comes before the one under "#" (symbol 2).
    for (const lrgen::Action &a : t.actions) {
      if (a.state_from != after_n) continue;
      EXPECT_EQ(a.type, ActionType::kReduce);
      EXPECT_EQ(a.production, 3);
      reduced_under.push_back(a.input);
    }
    EXPECT_EQ(reduced_under, (std::vector<int>{SymbolOf(g, "'+'"), SymbolOf(g, "#")}));

    // Exactly one accept action must exist, under the end mark and labelled with production 0.
    int accepts = 0;
    for (const lrgen::Action &a : t.actions) {
      if (a.type != ActionType::kAccept) continue;
      ++accepts;
      EXPECT_EQ(a.input, SymbolOf(g, "#"));
      EXPECT_EQ(a.production, 0);
    }
    EXPECT_EQ(accepts, 1);
  }
}

// One grammar and method, with the substring expected in the build error.
struct ConflictCase {
  const char *grammar;
  lrgen::Method method;
  const char *message;  // null: no conflict
};

// LALR(1) merging is what creates the kCanonicalOnly conflict, so the same grammar fails under
// kLalr1 and builds under kLr1.
TEST(LrGen, ConflictsFailTheBuild) {
  const ConflictCase cases[] = {
      {kAmbiguous, lrgen::Method::kLalr1, "shift/reduce conflict"},
      {kAmbiguous, lrgen::Method::kLr1, "shift/reduce conflict"},
      {kTwoReductions, lrgen::Method::kLalr1, "reduce/reduce conflict between productions 3 and 4"},
      {kCanonicalOnly, lrgen::Method::kLalr1, "reduce/reduce conflict"},
      {kCanonicalOnly, lrgen::Method::kLr1, nullptr},
  };
  for (const ConflictCase &c : cases) {
    SCOPED_TRACE(c.grammar);
    lrgen::Grammar g = MustParse(c.grammar);
    lrgen::Tables t;
    std::string error;
    bool built = lrgen::BuildTables(g, c.method, &t, &error);
    // The build succeeds exactly when no message is expected.
    EXPECT_EQ(built, c.message == nullptr);
    if (c.message) {
      EXPECT_NE(error.find(c.message), std::string::npos) << error;
    } else {
      // Canonical LR(1) keeps the two "c ." states apart, so all four sentences parse.
      for (auto words : std::vector<std::vector<std::string>>{
               {"a", "c", "d"}, {"b", "c", "d"}, {"a", "c", "e"}, {"b", "c", "e"}}) {
        EXPECT_TRUE(Accepts(g, t, words));
      }
      EXPECT_FALSE(Accepts(g, t, {"a", "c", "c"}));
    }
  }
}

struct GrammarErrorCase {
  std::string text;
  const char *message;
};

TEST(LrGen, BadGrammarTextsAreRefused) {
  const std::string symbols =
      "terminal 0 x X\nterminal 1 # END end\nnonterminal 2 S S start\nnonterminal 3 A A\n";
  // Each message is matched as a substring of the error, and line numbers count from 1.
  const GrammarErrorCase cases[] = {
      {"rule 0 x\n", "line 1: unknown directive rule"},
      {"terminal 1 x X\n", "line 1: symbol number 1 is not the next number, 0"},
      {"terminal 0 x X\nterminal 1 x Y\n", "line 2: symbol x declared twice"},
      {"terminal 0 x X end\nterminal 1 y Y end\n", "line 2: a second end symbol"},
      {"terminal 0 x X start\n", "line 1: expected terminal"},
      {symbols + "production 1 S -> A\n", "line 5: production number"},
      {symbols + "production 0 S -> A\nproduction 1 A -> y\n", "line 6: unknown symbol y"},
      {symbols + "production 0 S -> A\nproduction 1 x -> x\n", "is not a declared nonterminal"},
      {symbols + "production 0 S -> A\nproduction 1 A -> x[a]\n", "bad right-hand symbol x[a]"},
      {symbols + "production 0 S -> A\nproduction 1 A -> {0} x\ncode 0 c\n",
       "a reduction code is {number} at the end"},
      {symbols + "production 0 A -> x\nproduction 1 S -> A\n", "production 0 must be"},
      {symbols + "production 0 S -> A\nproduction 1 A -> S\n", "uses the start symbol"},
      {symbols + "production 0 S -> A\nproduction 1 A -> x #\n",
       "uses the start symbol or the end"},
      {symbols + "production 0 S -> x\n", "nonterminal A has no production"},
      {symbols + "production 0 S -> A\nproduction 1 A -> x[0]\n", "names a code that is not"},
      {"terminal 0 x X\nnonterminal 1 S S start\nproduction 0 S -> x\n", "needs an end mark"},
  };
  for (const GrammarErrorCase &c : cases) {
    SCOPED_TRACE(c.text);
    lrgen::Grammar g;
    std::string error;
    EXPECT_FALSE(lrgen::ParseGrammar(c.text, &g, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// Collects the direct children with the given tag, in document order.
std::vector<const TiXmlElement *> Children(const TiXmlElement *e, const char *name) {
  std::vector<const TiXmlElement *> out;
  for (const TiXmlElement *c = e->FirstChildElement(name); c; c = c->NextSiblingElement(name)) {
    out.push_back(c);
  }
  return out;
}

// A missing element or attribute gives "<missing>", so a comparison fails with a readable value
// instead of a null pointer.
std::string Attr(const TiXmlElement *e, const char *name) {
  const char *v = e ? e->Attribute(name) : nullptr;
  return v ? v : "<missing>";
}

TEST(LrGen, TableTextFollowsTheSchema) {
  lrgen::Grammar g = MustParse(kExpression);
  lrgen::Tables t;
  std::string error;
  ASSERT_TRUE(lrgen::BuildTables(g, lrgen::Method::kLr1, &t, &error)) << error;
  std::string text = lrgen::WriteTableText(g, t);
  // rfind with position 0 equals 0 only when the text starts with this exact declaration.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\" ?>\n", 0), 0u);

  TiXmlDocument doc;
  doc.Parse(text.c_str());
  ASSERT_FALSE(doc.Error()) << doc.ErrorDesc();
  const TiXmlElement *root = doc.RootElement();
  ASSERT_EQ(root->ValueStr(), "lr_infos");

  const TiXmlElement *alphabet = root->FirstChildElement("lr_alphabet");
  auto inputs = Children(alphabet, "lr_input");
  // The alphabet lists all six symbols, terminals and nonterminals alike, in number order.
  ASSERT_EQ(inputs.size(), 6u);
  EXPECT_EQ(Attr(alphabet, "total"), "6");
  EXPECT_EQ(Attr(inputs[0], "name"), "'+'");
  EXPECT_EQ(Attr(inputs[0], "enum_def"), "PLUS");
  EXPECT_EQ(Attr(inputs[2], "input_type"), "TYPE_TERMINATE,TYPE_END_MARK");
  EXPECT_EQ(Attr(inputs[3], "input_type"), "TYPE_VARIABLE,TYPE_START_SYMBOL");
  EXPECT_EQ(Attr(inputs[4], "input_type"), "TYPE_VARIABLE");
  EXPECT_EQ(Attr(inputs[4], "input_id"), "4");
  // Sets are written with enum_def names: FIRST(E) = {NUM}, FOLLOW(E) = {PLUS, END}.
  EXPECT_EQ(Attr(inputs[4], "first_set"), "NUM");
  EXPECT_EQ(Attr(inputs[4], "follow_set"), "PLUS,END");

  const TiXmlElement *productions = root->FirstChildElement("lr_productions");
  auto prods = Children(productions, "lr_production");
  ASSERT_EQ(prods.size(), 4u);
  EXPECT_EQ(Attr(prods[1], "expression"), "E -> E '+' T");
  EXPECT_EQ(Attr(prods[1], "right_length"), "3");
  EXPECT_EQ(Attr(prods[1], "left_symbol"), "E");
  auto right = Children(prods[1], "lr_pro_right");
  ASSERT_EQ(right.size(), 3u);
  EXPECT_EQ(Attr(right[2], "symbol"), "T");
  EXPECT_EQ(Attr(right[2], "bind_code_index"), "0");
  // '+' carries no binding, which is written as -1.
  EXPECT_EQ(Attr(right[1], "bind_code_index"), "-1");
  EXPECT_EQ(Attr(prods[3], "reduct_code_index"), "1");

  auto codes = Children(root->FirstChildElement("lr_bind_codes"), "lr_code");
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_STREQ(codes[0]->GetText(), "add the term");

  const TiXmlElement *states = root->FirstChildElement("lr_states");
  EXPECT_EQ(Attr(states, "min_state_id"), "0");
  // State ids run from 0 to state_count - 1.
  EXPECT_EQ(Attr(states, "max_state_id"), std::to_string(t.state_count - 1));

  const TiXmlElement *area = root->FirstChildElement("lr_trans_area");
  auto trans = Children(area, "lr_trans");
  EXPECT_EQ(Attr(area, "total"), std::to_string(trans.size()));
  ASSERT_EQ(trans.size(), t.actions.size());
  // The lr_trans elements mirror t.actions one to one and in the same order, with production and
  // state_to written for every type.
  for (size_t i = 0; i < trans.size(); ++i) {
    const lrgen::Action &a = t.actions[i];
    const char *type = a.type == ActionType::kShift    ? "SHIFT"
                       : a.type == ActionType::kReduce ? "REDUCE"
                                                       : "ACCEPT";
    EXPECT_EQ(Attr(trans[i], "type"), type);
    EXPECT_EQ(Attr(trans[i], "input"), g.symbols[a.input].name);
    EXPECT_EQ(Attr(trans[i], "state_from"), std::to_string(a.state_from));
    EXPECT_EQ(Attr(trans[i], "production"), std::to_string(a.production));
    EXPECT_EQ(Attr(trans[i], "state_to"), std::to_string(a.state_to));
  }
}

// Ten lines of 10 bytes each with pieces of 25 bytes: a piece holds two lines (20 bytes), because
// a third would make 30, so the source is cut into 5 pieces.
TEST(LrGen, EmbeddedSourceCutsThePiecesAtLineEnds) {
  std::string ten_lines;
  for (int i = 0; i < 10; ++i) ten_lines += "123456789\n";
  EXPECT_NE(lrgen::WriteEmbeddedSource(ten_lines, "kT", 25).find("const int kTCount = 5;"),
            std::string::npos);
  // A line longer than a piece is a piece of its own.
  std::string long_line = std::string(40, 'a') + "\nb\n";
  // The 41-byte line is the first piece and "b\n" the second, giving 2.
  EXPECT_NE(lrgen::WriteEmbeddedSource(long_line, "kT", 25).find("const int kTCount = 2;"),
            std::string::npos);
}

class LrGenProgram : public testsupport::TempDirTest {
 protected:
  static void Write(const std::string &path, const std::string &text) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // Run starts the program.
    std::ofstream(path, std::ios::binary) << text;
  }
  static int Run(const std::string &args) {
    // stderr goes to err.txt in the working directory. The result is the exit code, or -1 if the
    // process did not exit normally.
    int status = std::system((std::string(LRGEN_PATH) + " " + args + " 2>err.txt").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(LrGenProgram, ConflictExitsWithFailureAndWritesNothing) {
  Write("g.lr", kAmbiguous);
  EXPECT_EQ(Run("g.lr --text out.xml --source out.cpp --name kT"), 1);
  EXPECT_NE(testsupport::ReadFile("err.txt").find("shift/reduce conflict"), std::string::npos);
  // A conflict leaves neither output file behind.
  EXPECT_FALSE(std::filesystem::exists("out.xml"));
  EXPECT_FALSE(std::filesystem::exists("out.cpp"));
}

TEST_F(LrGenProgram, GoodGrammarWritesTextAndSource) {
  Write("g.lr", kExpression);
  ASSERT_EQ(Run("g.lr --text out.xml --source out.cpp --name kT"), 0);
  lrgen::Grammar g = MustParse(kExpression);
  lrgen::Tables t;
  std::string error;
  // The program's XML must equal the tables built with kLalr1, so without a method switch it
  // builds LALR(1).
  ASSERT_TRUE(lrgen::BuildTables(g, lrgen::Method::kLalr1, &t, &error));
  EXPECT_EQ(testsupport::ReadFile("out.xml"), lrgen::WriteTableText(g, t));
  EXPECT_NE(testsupport::ReadFile("out.cpp").find("extern const std::string_view kT[];"),
            std::string::npos);
  // An unreadable grammar file also exits with 1.
  EXPECT_EQ(Run("missing.lr --text out.xml"), 1);
  EXPECT_EQ(Run("g.lr --source out.cpp"), 1);  // a source needs its name
}

}  // namespace
}  // namespace lrgen_test
