#include "lrgen.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <utility>

namespace lrgen {
namespace {

// Canonical LR(1) collections of small grammars stay far below this; the
// bound keeps a runaway grammar from eating the machine.
constexpr size_t kMaxStates = 200000;

bool ParseNumber(const std::string &text, int *value) {
  const char *end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *value);
  return ec == std::errc() && p == end;
}

std::vector<std::string> SplitBlanks(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string LineError(int line, const std::string &what) {
  return "line " + std::to_string(line) + ": " + what;
}

// "name", "name[3]", "'<'", "'<'[10]" -> symbol name and bind code.
bool SplitRightSymbol(const std::string &word, std::string *name, int *code) {
  size_t name_end = 0;
  if (word[0] == '\'') {
    size_t close = word.find('\'', 1);
    if (close == std::string::npos || close == 1) return false;
    name_end = close + 1;
  } else {
    name_end = word.find('[');
    if (name_end == std::string::npos) name_end = word.size();
    if (name_end == 0) return false;
  }
  *name = word.substr(0, name_end);
  *code = -1;
  if (name_end == word.size()) return true;
  if (word[name_end] != '[' || word.back() != ']') return false;
  return ParseNumber(word.substr(name_end + 1, word.size() - name_end - 2), code) && *code >= 0;
}

struct PendingProduction {
  int line;
  std::vector<std::string> words;  // left, "->", right symbols, optional {n}
};

bool ReadSymbol(const std::vector<std::string> &w, int line, bool terminal, Grammar *g,
                std::map<std::string, int> *names, std::string *error) {
  const char *flag = terminal ? "end" : "start";
  int number = 0;
  if (w.size() < 4 || w.size() > 5 || (w.size() == 5 && w[4] != flag)) {
    *error = LineError(line, "expected " + w[0] + " <number> <name> <constant> [" + flag + "]");
    return false;
  }
  if (!ParseNumber(w[1], &number) || number != static_cast<int>(g->symbols.size())) {
    *error = LineError(line, "symbol number " + w[1] + " is not the next number, " +
                                 std::to_string(g->symbols.size()));
    return false;
  }
  if (!names->emplace(w[2], number).second) {
    *error = LineError(line, "symbol " + w[2] + " declared twice");
    return false;
  }
  Symbol s;
  s.name = w[2];
  s.constant = w[3];
  s.terminal = terminal;
  int *marked = terminal ? &g->end_mark : &g->start;
  if (w.size() == 5) {
    if (*marked >= 0) {
      *error = LineError(line, std::string("a second ") + flag + " symbol");
      return false;
    }
    *marked = number;
    (terminal ? s.end_mark : s.start) = true;
  }
  g->symbols.push_back(s);
  return true;
}

bool ResolveProduction(const PendingProduction &pp, const std::map<std::string, int> &names,
                       Grammar *g, std::string *error) {
  const std::vector<std::string> &w = pp.words;
  if (w.size() < 2 || w[1] != "->") {
    *error = LineError(pp.line, "expected production <number> <left> -> <symbols>");
    return false;
  }
  auto left = names.find(w[0]);
  if (left == names.end() || g->symbols[left->second].terminal) {
    *error = LineError(pp.line, "left side " + w[0] + " is not a declared nonterminal");
    return false;
  }
  Production p;
  p.left = left->second;
  for (size_t i = 2; i < w.size(); ++i) {
    const std::string &word = w[i];
    if (word.front() == '{') {
      if (i + 1 != w.size() || word.back() != '}' ||
          !ParseNumber(word.substr(1, word.size() - 2), &p.reduct_code) || p.reduct_code < 0) {
        *error = LineError(pp.line, "a reduction code is {number} at the end: " + word);
        return false;
      }
      continue;
    }
    RightSymbol r;
    std::string name;
    if (!SplitRightSymbol(word, &name, &r.bind_code)) {
      *error = LineError(pp.line, "bad right-hand symbol " + word);
      return false;
    }
    auto it = names.find(name);
    if (it == names.end()) {
      *error = LineError(pp.line, "unknown symbol " + name);
      return false;
    }
    r.symbol = it->second;
    p.right.push_back(r);
  }
  g->productions.push_back(p);
  return true;
}

bool CheckCodes(const Grammar &g, std::string *error) {
  int codes = static_cast<int>(g.codes.size());
  for (size_t i = 0; i < g.productions.size(); ++i) {
    const Production &p = g.productions[i];
    bool ok = p.reduct_code < codes;
    for (const RightSymbol &r : p.right) ok = ok && r.bind_code < codes;
    if (!ok) {
      *error = "production " + std::to_string(i) + " names a code that is not declared";
      return false;
    }
  }
  return true;
}

bool CheckShape(const Grammar &g, std::string *error) {
  if (g.end_mark < 0 || g.start < 0 || g.productions.empty()) {
    *error = "the grammar needs an end mark terminal, a start nonterminal and productions";
    return false;
  }
  if (g.productions[0].left != g.start) {
    *error = "production 0 must be the start symbol's";
    return false;
  }
  std::vector<bool> has_production(g.symbols.size(), false);
  for (size_t i = 0; i < g.productions.size(); ++i) {
    const Production &p = g.productions[i];
    has_production[p.left] = true;
    if (i > 0 && p.left == g.start) {
      *error = "the start symbol must have production 0 only";
      return false;
    }
    for (const RightSymbol &r : p.right) {
      if (r.symbol == g.start || r.symbol == g.end_mark) {
        *error = "production " + std::to_string(i) + " uses the start symbol or the end mark";
        return false;
      }
    }
  }
  for (size_t s = 0; s < g.symbols.size(); ++s) {
    if (!g.symbols[s].terminal && !has_production[s]) {
      *error = "nonterminal " + g.symbols[s].name + " has no production";
      return false;
    }
  }
  return CheckCodes(g, error);
}

// ---- tables ----

using Bits = std::vector<bool>;  // indexed by symbol number; only terminals set

bool UnionInto(Bits &to, const Bits &from) {
  bool grew = false;
  for (size_t i = 0; i < to.size(); ++i) {
    if (from[i] && !to[i]) {
      to[i] = true;
      grew = true;
    }
  }
  return grew;
}

std::vector<int> Members(const Bits &b) {
  std::vector<int> out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i]) out.push_back(static_cast<int>(i));
  }
  return out;
}

struct Analysis {
  std::vector<bool> nullable;
  std::vector<Bits> first;
  std::vector<Bits> follow;
  std::vector<std::vector<int>> by_left;  // productions of each nonterminal
};

// FIRST of right[from..] followed by the lookaheads la.
Bits FirstOfRest(const Analysis &a, const Production &p, size_t from, const Bits &la) {
  Bits out(la.size(), false);
  for (size_t i = from; i < p.right.size(); ++i) {
    int s = p.right[i].symbol;
    UnionInto(out, a.first[s]);
    if (!a.nullable[s]) return out;
  }
  UnionInto(out, la);
  return out;
}

Analysis Analyse(const Grammar &g) {
  size_t n = g.symbols.size();
  Analysis a;
  a.nullable.assign(n, false);
  a.first.assign(n, Bits(n, false));
  a.follow.assign(n, Bits(n, false));
  a.by_left.resize(n);
  for (size_t s = 0; s < n; ++s) {
    if (g.symbols[s].terminal) a.first[s][s] = true;
  }
  for (size_t i = 0; i < g.productions.size(); ++i) {
    a.by_left[g.productions[i].left].push_back(static_cast<int>(i));
  }
  Bits none(n, false);
  for (bool changed = true; changed;) {
    changed = false;
    for (const Production &p : g.productions) {
      changed = UnionInto(a.first[p.left], FirstOfRest(a, p, 0, none)) || changed;
      bool all_nullable = true;
      for (const RightSymbol &r : p.right) all_nullable = all_nullable && a.nullable[r.symbol];
      if (all_nullable && !a.nullable[p.left]) {
        a.nullable[p.left] = true;
        changed = true;
      }
    }
  }
  a.follow[g.start][g.end_mark] = true;
  for (bool changed = true; changed;) {
    changed = false;
    for (const Production &p : g.productions) {
      for (size_t i = 0; i < p.right.size(); ++i) {
        Bits rest = FirstOfRest(a, p, i + 1, a.follow[p.left]);
        changed = UnionInto(a.follow[p.right[i].symbol], rest) || changed;
      }
    }
  }
  return a;
}

using ItemKey = std::pair<int, int>;      // production, dot
using ItemSet = std::map<ItemKey, Bits>;  // item -> lookaheads
using Core = std::vector<ItemKey>;

ItemSet Closure(const Grammar &g, const Analysis &a, const ItemSet &kernel) {
  ItemSet items = kernel;
  std::vector<ItemKey> work;
  for (const auto &entry : items) work.push_back(entry.first);
  while (!work.empty()) {
    ItemKey key = work.back();
    work.pop_back();
    const Production &p = g.productions[key.first];
    if (key.second >= static_cast<int>(p.right.size())) continue;
    int b = p.right[key.second].symbol;
    if (g.symbols[b].terminal) continue;
    Bits la = FirstOfRest(a, p, key.second + 1, items[key]);
    for (int q : a.by_left[b]) {
      auto [it, inserted] = items.try_emplace(ItemKey(q, 0), Bits(g.symbols.size(), false));
      if (UnionInto(it->second, la) || inserted) work.push_back(it->first);
    }
  }
  return items;
}

Core CoreOf(const ItemSet &set) {
  Core core;
  for (const auto &entry : set) core.push_back(entry.first);
  return core;
}

struct Automaton {
  std::vector<ItemSet> kernels;
  std::vector<std::map<int, int>> gotos;  // symbol -> state
};

bool BuildCanonical(const Grammar &g, const Analysis &a, Automaton *out, std::string *error) {
  Bits end(g.symbols.size(), false);
  end[g.end_mark] = true;
  std::map<ItemSet, int> index;
  out->kernels.push_back(ItemSet{{ItemKey(0, 0), end}});
  index.emplace(out->kernels[0], 0);
  for (size_t s = 0; s < out->kernels.size(); ++s) {
    ItemSet closure = Closure(g, a, ItemSet(out->kernels[s]));
    std::map<int, ItemSet> next;
    for (const auto &[key, la] : closure) {
      const Production &p = g.productions[key.first];
      if (key.second >= static_cast<int>(p.right.size())) continue;
      ItemSet &k = next[p.right[key.second].symbol];
      auto [it, inserted] = k.try_emplace(ItemKey(key.first, key.second + 1), la);
      if (!inserted) UnionInto(it->second, la);
    }
    std::map<int, int> row;
    for (auto &[symbol, kernel] : next) {
      auto [it, inserted] = index.emplace(kernel, static_cast<int>(out->kernels.size()));
      if (inserted) out->kernels.push_back(kernel);
      row[symbol] = it->second;
    }
    out->gotos.push_back(std::move(row));
    if (out->kernels.size() > kMaxStates) {
      *error = "more than " + std::to_string(kMaxStates) + " states";
      return false;
    }
  }
  return true;
}

// Merges the states that share a core; numbers follow first appearance, so
// the start state stays 0.
Automaton MergeCores(const Automaton &lr1) {
  std::map<Core, int> group_of_core;
  std::vector<int> group(lr1.kernels.size());
  Automaton merged;
  for (size_t s = 0; s < lr1.kernels.size(); ++s) {
    auto [it, inserted] =
        group_of_core.emplace(CoreOf(lr1.kernels[s]), static_cast<int>(merged.kernels.size()));
    group[s] = it->second;
    if (inserted) {
      merged.kernels.push_back(lr1.kernels[s]);
      continue;
    }
    for (auto &[key, la] : merged.kernels[it->second]) UnionInto(la, lr1.kernels[s].at(key));
  }
  merged.gotos.resize(merged.kernels.size());
  for (size_t s = 0; s < lr1.kernels.size(); ++s) {
    for (const auto &[symbol, to] : lr1.gotos[s]) merged.gotos[group[s]][symbol] = group[to];
  }
  return merged;
}

std::string Expression(const Grammar &g, int production) {
  const Production &p = g.productions[production];
  std::string text = g.symbols[p.left].name + " ->";
  for (const RightSymbol &r : p.right) text += " " + g.symbols[r.symbol].name;
  return text;
}

std::string Conflict(const Grammar &g, int state, int input, const Action &have, int production) {
  std::string text = "state " + std::to_string(state) + ", input " + g.symbols[input].name + ": ";
  if (have.type == ActionType::kShift) {
    text += "shift/reduce conflict with production " + std::to_string(production);
  } else {
    text += "reduce/reduce conflict between productions " + std::to_string(have.production) +
            " and " + std::to_string(production);
  }
  return text + " (" + Expression(g, production) + ")";
}

void AddReductions(const Grammar &g, const ItemSet &closure, int state, std::map<int, Action> *row,
                   std::vector<std::string> *conflicts) {
  for (const auto &[key, la] : closure) {
    if (key.second != static_cast<int>(g.productions[key.first].right.size())) continue;
    for (int t : Members(la)) {
      Action act;
      act.state_from = state;
      act.input = t;
      act.type = key.first == 0 ? ActionType::kAccept : ActionType::kReduce;
      act.production = key.first;
      auto [it, inserted] = row->emplace(t, act);
      if (!inserted &&
          !(it->second.type != ActionType::kShift && it->second.production == act.production)) {
        conflicts->push_back(Conflict(g, state, t, it->second, key.first));
      }
    }
  }
}

std::string XmlEscape(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ConstantList(const Grammar &g, const std::vector<int> &symbols) {
  std::string out;
  for (int s : symbols) {
    if (!out.empty()) out += ',';
    out += g.symbols[s].constant;
  }
  return out;
}

std::string TypeText(const Symbol &s) {
  if (s.terminal) return s.end_mark ? "TYPE_TERMINATE,TYPE_END_MARK" : "TYPE_TERMINATE";
  return s.start ? "TYPE_VARIABLE,TYPE_START_SYMBOL" : "TYPE_VARIABLE";
}

const char *ActionText(ActionType t) {
  switch (t) {
    case ActionType::kShift:
      return "SHIFT";
    case ActionType::kReduce:
      return "REDUCE";
    case ActionType::kAccept:
      return "ACCEPT";
  }
  return "";
}

std::string CppEscape(const std::string &piece) {
  std::string out = "        \"";
  for (size_t i = 0; i < piece.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(piece[i]);
    if (c == '\n') {
      out += "\\n\"";
      if (i + 1 < piece.size()) out += "\n        \"";
      continue;
    }
    if (c == '\\' || c == '"' || c == '?') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char oct[8];
      snprintf(oct, sizeof oct, "\\%03o", c);
      out += oct;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (piece.empty() || piece.back() != '\n') out += '"';
  return out;
}

}  // namespace

bool ParseGrammar(const std::string &text, Grammar *out, std::string *error) {
  Grammar g;
  std::map<std::string, int> names;
  std::vector<PendingProduction> pending;
  std::istringstream in(text);
  int line_no = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> w = SplitBlanks(line);
    if (w.empty() || w[0][0] == '#') continue;
    int number = 0;
    if (w[0] == "terminal" || w[0] == "nonterminal") {
      if (!ReadSymbol(w, line_no, w[0] == "terminal", &g, &names, error)) return false;
    } else if (w[0] == "production" || w[0] == "code") {
      bool is_code = w[0] == "code";
      size_t expected = is_code ? g.codes.size() : pending.size();
      if (w.size() < 3 || !ParseNumber(w[1], &number) || number != static_cast<int>(expected)) {
        *error = LineError(line_no,
                           w[0] + " number is not the next number, " + std::to_string(expected));
        return false;
      }
      if (is_code) {
        size_t at = line.find(w[1], line.find(w[0]) + w[0].size()) + w[1].size();
        size_t from = line.find_first_not_of(" \t", at);
        g.codes.push_back(line.substr(from));
      } else {
        pending.push_back({line_no, std::vector<std::string>(w.begin() + 2, w.end())});
      }
    } else {
      *error = LineError(line_no, "unknown directive " + w[0]);
      return false;
    }
  }
  for (const PendingProduction &pp : pending) {
    if (!ResolveProduction(pp, names, &g, error)) return false;
  }
  if (!CheckShape(g, error)) return false;
  *out = std::move(g);
  return true;
}

bool BuildTables(const Grammar &g, Method method, Tables *out, std::string *error) {
  Analysis a = Analyse(g);
  Automaton lr1;
  if (!BuildCanonical(g, a, &lr1, error)) return false;
  Automaton merged;
  if (method == Method::kLalr1) merged = MergeCores(lr1);
  const Automaton &states = method == Method::kLalr1 ? merged : lr1;
  Tables t;
  t.state_count = static_cast<int>(states.kernels.size());
  std::vector<std::string> conflicts;
  for (int s = 0; s < t.state_count; ++s) {
    std::map<int, Action> row;
    for (const auto &[symbol, to] : states.gotos[s]) {
      Action act;
      act.state_from = s;
      act.input = symbol;
      act.state_to = to;
      row.emplace(symbol, act);
    }
    AddReductions(g, Closure(g, a, states.kernels[s]), s, &row, &conflicts);
    for (const auto &entry : row) t.actions.push_back(entry.second);
  }
  if (!conflicts.empty()) {
    error->clear();
    for (const std::string &c : conflicts) *error += c + "\n";
    return false;
  }
  for (size_t s = 0; s < g.symbols.size(); ++s) {
    t.first.push_back(Members(a.first[s]));
    t.follow.push_back(Members(a.follow[s]));
  }
  *out = std::move(t);
  return true;
}

std::string WriteTableText(const Grammar &g, const Tables &t) {
  std::ostringstream o;
  o << "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\" ?>\n<lr_infos>\n";
  o << "  <lr_alphabet total=\"" << g.symbols.size() << "\">\n";
  for (size_t s = 0; s < g.symbols.size(); ++s) {
    const Symbol &sym = g.symbols[s];
    o << "    <lr_input name=\"" << XmlEscape(sym.name) << "\" enum_def=\""
      << XmlEscape(sym.constant) << "\" input_id=\"" << s << "\" input_type=\"" << TypeText(sym)
      << "\" first_set=\"" << XmlEscape(ConstantList(g, t.first[s])) << "\" follow_set=\""
      << XmlEscape(ConstantList(g, t.follow[s])) << "\" />\n";
  }
  o << "  </lr_alphabet>\n  <lr_productions total=\"" << g.productions.size() << "\">\n";
  for (size_t i = 0; i < g.productions.size(); ++i) {
    const Production &p = g.productions[i];
    o << "    <lr_production index=\"" << i << "\" right_length=\"" << p.right.size()
      << "\" left_symbol=\"" << XmlEscape(g.symbols[p.left].name) << "\" expression=\""
      << XmlEscape(Expression(g, static_cast<int>(i))) << "\" reduct_code_index=\"" << p.reduct_code
      << "\">\n";
    for (size_t r = 0; r < p.right.size(); ++r) {
      o << "      <lr_pro_right index=\"" << r << "\" symbol=\""
        << XmlEscape(g.symbols[p.right[r].symbol].name) << "\" bind_code_index=\""
        << p.right[r].bind_code << "\" />\n";
    }
    o << "    </lr_production>\n";
  }
  o << "  </lr_productions>\n  <lr_bind_codes total=\"" << g.codes.size() << "\">\n";
  for (const std::string &code : g.codes) o << "    <lr_code>" << XmlEscape(code) << "</lr_code>\n";
  o << "  </lr_bind_codes>\n  <lr_states min_state_id=\"0\" max_state_id=\"" << t.state_count - 1
    << "\" />\n";
  o << "  <lr_trans_area total=\"" << t.actions.size() << "\">\n";
  for (const Action &a : t.actions) {
    o << "    <lr_trans state_from=\"" << a.state_from << "\" input=\""
      << XmlEscape(g.symbols[a.input].name) << "\" type=\"" << ActionText(a.type)
      << "\" production=\"" << a.production << "\" state_to=\"" << a.state_to << "\" />\n";
  }
  o << "  </lr_trans_area>\n</lr_infos>\n";
  return o.str();
}

std::string WriteEmbeddedSource(const std::string &text, const std::string &name,
                                size_t piece_size) {
  std::vector<std::string> pieces(1);
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    if (!pieces.back().empty() && pieces.back().size() + (end - at) > piece_size) {
      pieces.emplace_back();
    }
    pieces.back().append(text, at, end - at);
    at = end;
  }
  std::ostringstream o;
  o << "// Generated by lrgen from the grammar file; do not edit.\n#include <string_view>\n\n"
    << "extern const std::string_view " << name << "[];\n"
    << "extern const int " << name << "Count;\n\n"
    << "const std::string_view " << name << "[] = {\n";
  for (const std::string &piece : pieces) {
    o << "    std::string_view(\n" << CppEscape(piece) << ",\n        " << piece.size() << "),\n";
  }
  o << "};\nconst int " << name << "Count = " << pieces.size() << ";\n";
  return o.str();
}

}  // namespace lrgen
