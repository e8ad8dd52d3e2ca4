// The LR table generator: reads a grammar file, builds LALR(1) or canonical
// LR(1) tables and writes them as the lr_infos table text, optionally wrapped
// in a C++ source file that holds the text as consecutive string pieces.
//
// Grammar file, one directive a line ('#' as the first non-blank starts a
// comment line):
//   terminal    <number> <name> <constant> [end]
//   nonterminal <number> <name> <constant> [start]
//   production  <number> <left> -> <symbol>[bind code] ... [{reduction code}]
//   code        <number> <text>
// Numbers run from 0 in the order written (terminals and nonterminals share
// one numbering). Exactly one terminal is the end mark and one nonterminal
// the start symbol; production 0 is the start symbol's only production and
// the start symbol appears on no right-hand side.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lrgen {

struct Symbol {
  std::string name;  // as written in the grammar
  std::string constant;
  bool terminal = false;
  bool end_mark = false;
  bool start = false;
};

struct RightSymbol {
  int symbol = -1;
  int bind_code = -1;
};

struct Production {
  int left = -1;
  std::vector<RightSymbol> right;
  int reduct_code = -1;
};

struct Grammar {
  std::vector<Symbol> symbols;
  std::vector<Production> productions;
  std::vector<std::string> codes;
  int end_mark = -1;
  int start = -1;
};

// False with a message naming the line when the text is not a usable grammar.
bool ParseGrammar(const std::string &text, Grammar *out, std::string *error);

enum class Method { kLalr1, kLr1 };
enum class ActionType { kShift, kReduce, kAccept };

struct Action {
  int state_from = 0;
  int input = 0;
  ActionType type = ActionType::kShift;
  int production = -1;  // REDUCE and ACCEPT
  int state_to = -1;    // SHIFT (a SHIFT on a nonterminal is the goto)
};

struct Tables {
  int state_count = 0;
  std::vector<Action> actions;  // sorted by state, then input
  // Per symbol: the terminals of its first and follow sets, ascending.
  std::vector<std::vector<int>> first;
  std::vector<std::vector<int>> follow;
};

// False when the grammar has a conflict under the method; error then names
// every conflict. REDUCE rows are written only under their lookaheads.
bool BuildTables(const Grammar &grammar, Method method, Tables *out, std::string *error);

// The lr_infos table text.
std::string WriteTableText(const Grammar &grammar, const Tables &tables);

// A C++ source defining `extern const std::string_view <name>[]` with the text
// cut at line ends into pieces of at most piece_size bytes (a longer line is
// a piece of its own), and `extern const int <name>Count`.
std::string WriteEmbeddedSource(const std::string &text, const std::string &name,
                                size_t piece_size);

}  // namespace lrgen
