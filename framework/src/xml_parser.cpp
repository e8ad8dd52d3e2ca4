#include "xml_parser.h"

#include <sys/mman.h>

#include <tinyxml.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "no_destroy.h"
#include "platform/console_echo.h"
#include "strova/log.h"
#include "strova/root.h"
#include "xml_lexer.h"

// Made by tools/lrgen at build time.
extern const std::string_view kXmlLrTable[];
extern const int kXmlLrTableCount;

namespace {

// Sizes read from the table text are bounded so that a bad text fails
// instead of asking for absurd amounts of memory.
constexpr int kMaxTableCount = 1 << 20;

constexpr int kStackSize = 1024;
constexpr int kPushBackSize = 128;
constexpr int kTokenTextSize = 10240;

// The bind codes of xml_grammar.lr, by what they do to the event sink.
enum BindCode : int {
  kDeclVersion = 0,
  kDeclEncoding = 1,
  kDeclStandalone = 2,
  kElementEndFirst = 3,
  kElementEndLast = 8,
  kClearBlankSkip = 9,  // reduction code: run during the parse
  kElementIn = 10,
  kTextBlank = 11,
  kTextIdentity = 12,
  kCData = 13,
  kTextKeyword = 14,
  kTextEqual = 15,
  kTextOther = 16,
  kOpenName = 17,
  kOpenKeyword = 18,
  kCloseName = 19,
  kCloseKeyword = 20,
  kAttrName = 21,
  kAttrValue = 22,
  kAttrKeyword = 23,
  kAttrKeywordValue = 24,
  kRememberKeywordFirst = 25,
  kRememberKeywordLast = 31,
};

// ---- compiling the table text ----

bool ReadInt(const TiXmlElement *e, const char *name, int *value) {
  const char *text = e->Attribute(name);
  if (!text) return false;
  const char *end = text + strlen(text);
  auto [p, ec] = std::from_chars(text, end, *value);
  return ec == std::errc() && p == end;
}

bool ReadCount(const TiXmlElement *e, const char *name, int *value) {
  return ReadInt(e, name, value) && *value >= 0 && *value <= kMaxTableCount;
}

const char *ReadText(const TiXmlElement *e, const char *name) {
  const char *text = e->Attribute(name);
  return text ? text : "";
}

int TypeBits(std::string_view text) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"TYPE_TERMINATE", LR_TYPE_TERMINATE},
      {"TYPE_VARIABLE", LR_TYPE_VARIABLE},
      {"TYPE_END_MARK", LR_TYPE_END_MARK},
      {"TYPE_START_SYMBOL", LR_TYPE_START_SYMBOL}};
  int bits = 0;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view word = text.substr(0, comma);
    auto it = std::find_if(std::begin(kNames), std::end(kNames),
                           [&](const auto &n) { return n.first == word; });
    if (it == std::end(kNames)) return -1;
    bits |= it->second;
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return bits;
}

int CountChildren(const TiXmlElement *section, const char *name) {
  int n = 0;
  for (const TiXmlElement *c = section->FirstChildElement(name); c;
       c = c->NextSiblingElement(name)) {
    ++n;
  }
  return n;
}

// The section's element, its total and as many `child` elements as that.
const TiXmlElement *Section(const TiXmlElement *root, const char *name, const char *child,
                            int *total) {
  const TiXmlElement *s = root->FirstChildElement(name);
  if (!s || !ReadCount(s, "total", total) || CountChildren(s, child) != *total) return nullptr;
  return s;
}

class TableCompiler {
 public:
  bool Compile(const TiXmlElement *root, LrEngine *e) {
    return Alphabet(root, e) && Codes(root, e) && Productions(root, e) && States(root, e) &&
           Transitions(root, e) && MatchesLexer(*e);
  }

 private:
  bool Alphabet(const TiXmlElement *root, LrEngine *e) {
    int total = 0;
    const TiXmlElement *s = Section(root, "lr_alphabet", "lr_input", &total);
    if (!s) return false;
    e->alphabet.resize(total);
    std::vector<bool> seen(total, false);
    for (const TiXmlElement *c = s->FirstChildElement("lr_input"); c;
         c = c->NextSiblingElement("lr_input")) {
      int id = 0;
      if (!ReadInt(c, "input_id", &id) || id < 0 || id >= total || seen[id]) return false;
      seen[id] = true;
      LrInput &in = e->alphabet[id];
      in.input_id = id;
      in.name = ReadText(c, "name");
      in.enum_def = ReadText(c, "enum_def");
      in.first_set = ReadText(c, "first_set");
      in.follow_set = ReadText(c, "follow_set");
      in.type = TypeBits(ReadText(c, "input_type"));
      bool terminal = in.type > 0 && (in.type & LR_TYPE_TERMINATE);
      bool variable = in.type > 0 && (in.type & LR_TYPE_VARIABLE);
      if (terminal == variable || in.name.empty() || !by_name_.emplace(in.name, id).second) {
        return false;
      }
      if ((in.type & LR_TYPE_END_MARK) && !Mark(&e->end_mark, id, terminal)) return false;
      if ((in.type & LR_TYPE_START_SYMBOL) && !Mark(&e->start_symbol, id, variable)) return false;
    }
    return e->end_mark >= 0 && e->start_symbol >= 0;
  }

  // One end mark (a terminal) and one start symbol (a nonterminal).
  static bool Mark(int *slot, int id, bool right_kind) {
    if (*slot >= 0 || !right_kind) return false;
    *slot = id;
    return true;
  }

  bool Codes(const TiXmlElement *root, LrEngine *e) {
    int total = 0;
    const TiXmlElement *s = Section(root, "lr_bind_codes", "lr_code", &total);
    if (!s) return false;
    for (const TiXmlElement *c = s->FirstChildElement("lr_code"); c;
         c = c->NextSiblingElement("lr_code")) {
      e->codes.emplace_back(c->GetText() ? c->GetText() : "");
    }
    return true;
  }

  bool CodeIndex(const TiXmlElement *c, const char *name, const LrEngine &e, int *code) const {
    return ReadInt(c, name, code) && *code >= -1 && *code < static_cast<int>(e.codes.size());
  }

  int Symbol(const TiXmlElement *c, const char *name) const {
    auto it = by_name_.find(ReadText(c, name));
    return it == by_name_.end() ? -1 : it->second;
  }

  bool Productions(const TiXmlElement *root, LrEngine *e) {
    int total = 0;
    const TiXmlElement *s = Section(root, "lr_productions", "lr_production", &total);
    if (!s) return false;
    e->productions.resize(total);
    std::vector<bool> seen(total, false);
    for (const TiXmlElement *c = s->FirstChildElement("lr_production"); c;
         c = c->NextSiblingElement("lr_production")) {
      int index = 0;
      int length = 0;
      if (!ReadInt(c, "index", &index) || index < 0 || index >= total || seen[index] ||
          !ReadCount(c, "right_length", &length) || CountChildren(c, "lr_pro_right") != length) {
        return false;
      }
      seen[index] = true;
      LrProduction &p = e->productions[index];
      p.left = Symbol(c, "left_symbol");
      if (p.left < 0 || !(e->alphabet[p.left].type & LR_TYPE_VARIABLE) ||
          !CodeIndex(c, "reduct_code_index", *e, &p.reduct_code)) {
        return false;
      }
      p.right.resize(length);
      std::vector<bool> right_seen(length, false);
      for (const TiXmlElement *r = c->FirstChildElement("lr_pro_right"); r;
           r = r->NextSiblingElement("lr_pro_right")) {
        int at = 0;
        if (!ReadInt(r, "index", &at) || at < 0 || at >= length || right_seen[at]) return false;
        right_seen[at] = true;
        p.right[at].symbol = Symbol(r, "symbol");
        if (p.right[at].symbol < 0 ||
            !CodeIndex(r, "bind_code_index", *e, &p.right[at].bind_code)) {
          return false;
        }
      }
    }
    return true;
  }

  bool States(const TiXmlElement *root, LrEngine *e) {
    const TiXmlElement *s = root->FirstChildElement("lr_states");
    return s && ReadCount(s, "min_state_id", &e->min_state) &&
           ReadCount(s, "max_state_id", &e->max_state) && e->min_state <= e->max_state;
  }

  bool InStates(const LrEngine &e, int state) const {
    return state >= e.min_state && state <= e.max_state;
  }

  bool Transitions(const TiXmlElement *root, LrEngine *e) {
    int total = 0;
    const TiXmlElement *s = Section(root, "lr_trans_area", "lr_trans", &total);
    if (!s) return false;
    e->trans.resize(e->max_state - e->min_state + 1);
    int productions = static_cast<int>(e->productions.size());
    for (const TiXmlElement *c = s->FirstChildElement("lr_trans"); c;
         c = c->NextSiblingElement("lr_trans")) {
      LrTrans t;
      int from = 0;
      std::string_view type = ReadText(c, "type");
      t.type = type == "SHIFT"    ? LR_SHIFT
               : type == "REDUCE" ? LR_REDUCE
               : type == "ACCEPT" ? LR_ACCEPT
                                  : 0;
      t.input = Symbol(c, "input");
      if (!ReadInt(c, "state_from", &from) || !InStates(*e, from) || t.input < 0 || t.type == 0 ||
          !ReadInt(c, "production", &t.production) || !ReadInt(c, "state_to", &t.state_to)) {
        return false;
      }
      bool ok = t.type == LR_SHIFT ? InStates(*e, t.state_to)
                                   : t.production >= 0 && t.production < productions;
      if (!ok) return false;
      e->trans[from - e->min_state].push_back(t);
    }
    for (std::vector<LrTrans> &row : e->trans) {
      auto by_input = [](const LrTrans &a, const LrTrans &b) { return a.input < b.input; };
      std::sort(row.begin(), row.end(), by_input);
      auto same = [](const LrTrans &a, const LrTrans &b) { return a.input == b.input; };
      if (std::adjacent_find(row.begin(), row.end(), same) != row.end()) return false;
      // Every row then gets one entry per input, in input order (type 0 where
      // the table has no move), so the parser indexes instead of searching.
      std::vector<LrTrans> dense(e->alphabet.size());
      for (size_t input = 0; input < dense.size(); ++input) {
        dense[input].input = static_cast<int>(input);
        dense[input].type = 0;
      }
      for (const LrTrans &t : row) dense[t.input] = t;
      row.swap(dense);
    }
    return true;
  }

  // The lexer returns fixed numbers: the table must name them alike, and its
  // end mark must be none of them.
  static bool MatchesLexer(const LrEngine &e) {
    if (e.alphabet.size() < kXmlTerminalCount || e.end_mark < kXmlTerminalCount) return false;
    for (int t = 0; t < kXmlTerminalCount; ++t) {
      if (e.alphabet[t].enum_def != kXmlTerminalNames[t] ||
          !(e.alphabet[t].type & LR_TYPE_TERMINATE)) {
        return false;
      }
    }
    return true;
  }

  std::map<std::string, int> by_name_;
};

// ---- parsing ----

// Plain data: a parser's stacks of them are not filled in advance.
struct LrToken {
  int id;
  int start;
  int len;
};

// A recorded event needs only where its token lies: its start, and its
// length and bind code packed in one word, so a big document's events take
// two thirds of the memory (and of the page faults) that three words took.
// A token too long for the packed length keeps it in the log's side list.
struct LrEvent {
  uint32_t start;
  uint32_t len_code;  // len << kCodeBits | code
};
constexpr int kCodeBits = 5;
constexpr uint32_t kCodeMask = (1u << kCodeBits) - 1;
constexpr uint32_t kLongLen = UINT32_MAX >> kCodeBits;  // the length is in the side list

// The events of one parse, in blocks that never move: a big document's
// events are not copied again at each growth, and its blocks ask for huge
// pages, since faulting in 4 KiB pages one by one takes longer than the
// parse itself. Growing throws std::bad_alloc like a vector.
class LrEventLog {
 public:
  // first: the events expected, for the first block's size.
  explicit LrEventLog(size_t first) : first_(std::clamp<size_t>(first, 16, kBlockEvents)) {}

  // code: a bind code below 1 << kCodeBits; start and len: not negative.
  void push_back(int code, int start, int len) {
    if (blocks_.empty() || used_ == blocks_.back().size) AddBlock();
    uint32_t packed = static_cast<uint32_t>(len);
    if (packed >= kLongLen) {
      long_lens_.push_back(len);
      packed = kLongLen;
    }
    blocks_.back().events.get()[used_++] = {static_cast<uint32_t>(start),
                                            packed << kCodeBits | static_cast<uint32_t>(code)};
  }

  // fn(code, start, len) for each event in order.
  template <class Fn>
  void ForEach(Fn fn) const {
    size_t long_at = 0;
    for (size_t b = 0; b < blocks_.size(); ++b) {
      const size_t n = b + 1 == blocks_.size() ? used_ : blocks_[b].size;
      const LrEvent *events = blocks_[b].events.get();
      for (size_t i = 0; i < n; ++i) {
        const uint32_t packed = events[i].len_code >> kCodeBits;
        const int len = packed == kLongLen ? long_lens_[long_at++] : static_cast<int>(packed);
        fn(static_cast<int>(events[i].len_code & kCodeMask), static_cast<int>(events[i].start),
           len);
      }
    }
  }

 private:
  static constexpr size_t kHugePage = size_t{2} << 20;
  static constexpr size_t kBlockEvents = kHugePage / sizeof(LrEvent);
  struct Free {
    void operator()(LrEvent *p) const { std::free(p); }
  };
  struct Block {
    std::unique_ptr<LrEvent, Free> events;
    size_t size;
  };

  void AddBlock() {
    // The first block fits the estimate; only a document that outgrows it
    // pays for whole huge pages.
    const bool first = blocks_.empty();
    const size_t size = first ? first_ : kBlockEvents;
    void *p =
        first ? std::malloc(size * sizeof(LrEvent)) : std::aligned_alloc(kHugePage, kHugePage);
    if (!p) throw std::bad_alloc();
    if (!first) madvise(p, kHugePage, MADV_HUGEPAGE);  // a hint; the kernel may ignore it
    std::unique_ptr<LrEvent, Free> events(static_cast<LrEvent *>(p));
    blocks_.push_back({std::move(events), size});
    used_ = 0;
  }

  size_t first_;
  std::vector<Block> blocks_;
  size_t used_ = 0;             // in the last block
  std::vector<int> long_lens_;  // of the events with kLongLen, in order
};

class LrParser {
 public:
  // Records come to about one event per four bytes; the first block holds
  // that many (up to one huge page).
  LrParser(const LrEngine &engine, const char *text, int len)
      : engine_(engine), events_(static_cast<size_t>(len) / 4 + 16) {
    static_assert(kRememberKeywordLast <= static_cast<int>(kCodeMask));
    lex_.text = text;
    lex_.len = len;
  }

  // Checks the whole text against the grammar, recording the events.
  bool Parse() {
    states_[0] = engine_.min_state;
    depth_ = 1;
    LrToken tk{};
    if (!NextToken(&tk)) return false;
    for (;;) {
      const LrTrans *t = engine_.Find(states_[depth_ - 1], tk.id);
      if (!t) return false;
      if (t->type == LR_SHIFT) {
        if (!Push(t->state_to, tk) || !NextToken(&tk)) return false;
        continue;
      }
      if (!Reduce(engine_.productions[t->production], t->type == LR_ACCEPT)) return false;
      if (t->type == LR_ACCEPT) return true;
      // The lookahead is read again after the reduction.
      if (!PushBack(tk) || !NextToken(&tk)) return false;
    }
  }

  void Replay(XmlDeclInfo *decl, IXmlEventSink *sink) {
    if (decl) memset(decl, 0, sizeof *decl);
    LrToken keyword{};  // the last keyword read, for the names and texts that are keywords
    events_.ForEach([&](int code, int start, int len) {
      const LrToken tk{0, start, len};
      const char *at = lex_.text + tk.start;
      if (code >= kRememberKeywordFirst && code <= kRememberKeywordLast) {
        keyword = tk;
        return;
      }
      if (code == kDeclVersion || code == kDeclEncoding || code == kDeclStandalone) {
        if (decl) SetDecl(decl, code, CopyText(tk, true));
        return;
      }
      if (!sink) return;
      switch (code) {
        case kTextBlank:
        case kTextIdentity:
        case kTextEqual:
        case kTextOther:
          sink->OnText(at, tk.len);
          break;
        case kTextKeyword:
          sink->OnText(lex_.text + keyword.start, keyword.len);
          break;
        case kCData:
          sink->OnCData(at, tk.len);
          break;
        case kOpenName:
        case kOpenKeyword:
          sink->OnOpenName(CopyText(code == kOpenName ? tk : keyword, false));
          break;
        case kCloseName:
        case kCloseKeyword:
          sink->OnCloseName(CopyText(code == kCloseName ? tk : keyword, false));
          break;
        case kAttrName:
        case kAttrKeyword:
          sink->OnAttributeName(CopyText(code == kAttrName ? tk : keyword, false));
          break;
        case kAttrValue:
        case kAttrKeywordValue:
          sink->OnAttributeValue(at, tk.len);
          break;
        default:
          if (code >= kElementEndFirst && code <= kElementEndLast) sink->OnElementEnd();
          break;  // kElementIn and unknown codes do nothing
      }
    });
  }

 private:
  bool NextToken(LrToken *tk) {
    if (pushed_count_ > 0) {
      *tk = pushed_[--pushed_count_];
      return true;
    }
    for (;;) {
      int id = easy_xml_lexer(&lex_);
      if (id == kXmlLexError) return false;
      if (id == kXmlLexEnd) {
        *tk = {engine_.end_mark, lex_.start, 0};
        return true;
      }
      // Comments always, blanks until the root element's first '<' is reduced.
      if (id == TK_OTHER || (id == TK_SP && skip_blanks_)) continue;
      *tk = {id, lex_.start, lex_.length};
      return true;
    }
  }

  bool PushBack(const LrToken &tk) {
    if (pushed_count_ == kPushBackSize) return false;
    pushed_[pushed_count_++] = tk;
    return true;
  }

  bool Push(int state, const LrToken &value) {
    if (depth_ == kStackSize) return false;
    states_[depth_] = state;
    values_[depth_] = value;
    ++depth_;
    return true;
  }

  // Records the events of the production's right-hand symbols, pops them and
  // (unless accepting) pushes the goto on its left symbol.
  bool Reduce(const LrProduction &p, bool accept) {
    if (p.reduct_code == kClearBlankSkip) skip_blanks_ = false;
    int n = static_cast<int>(p.right.size());
    if (n >= depth_) return false;
    int base = depth_ - n;
    for (int i = 0; i < n; ++i) {
      // Codes the replay does nothing with are not kept: a big document has
      // one per element (kElementIn), and codes past the last known one
      // would not fit the packed event.
      const int code = p.right[i].bind_code;
      if (code >= 0 && code <= kRememberKeywordLast && code != kElementIn &&
          code != kClearBlankSkip) {
        events_.push_back(code, values_[base + i].start, values_[base + i].len);
      }
    }
    LrToken value = n > 0 ? values_[base] : LrToken{0, lex_.start, 0};
    value.id = p.left;
    depth_ = base;
    if (accept) return true;
    const LrTrans *go = engine_.Find(states_[depth_ - 1], p.left);
    return go && go->type == LR_SHIFT && Push(go->state_to, value);
  }

  // The token's text, NUL-terminated in the parse's own buffer (at most
  // kTokenTextSize - 1 bytes), without its quotes when asked.
  const char *CopyText(const LrToken &tk, bool strip_quotes) {
    const char *p = lex_.text + tk.start;
    int n = tk.len;
    if (strip_quotes && n >= 2) {
      ++p;
      n -= 2;
    }
    n = std::min(n, kTokenTextSize - 1);
    memcpy(text_buf_, p, n);
    text_buf_[n] = '\0';
    return text_buf_;
  }

  static void SetDecl(XmlDeclInfo *decl, int code, const char *value) {
    char *field = code == kDeclVersion    ? decl->version
                  : code == kDeclEncoding ? decl->encoding
                                          : decl->standalong;
    size_t size = code == kDeclVersion    ? sizeof decl->version
                  : code == kDeclEncoding ? sizeof decl->encoding
                                          : sizeof decl->standalong;
    size_t n = strnlen(value, size - 1);
    memcpy(field, value, n);
    field[n] = '\0';
  }

  const LrEngine &engine_;
  XmlLexState lex_;
  bool skip_blanks_ = true;  // the flag word that reduction code 9 clears
  LrToken pushed_[kPushBackSize];
  int pushed_count_ = 0;
  int states_[kStackSize];
  LrToken values_[kStackSize];
  int depth_ = 0;
  LrEventLog events_;
  char text_buf_[kTokenTextSize];
};

struct XmlProcessState {
  std::once_flag once;
  XmlContext context{};
  std::unique_ptr<LrEngine> engine;
  std::atomic<const LrEngine *> ready{nullptr};
};

XmlProcessState &Process() {
  static NoDestroy<XmlProcessState> state;
  return state.get();
}

void WriteBuildFailure(IEasyLog *error_log) {
  if (error_log)
    error_log->WriteFormatTagged("xml_error", "generate engine meta data from buf, %s", "failed");
}

}  // namespace

const LrTrans *LrEngine::Find(int state, int input) const {
  if (state < min_state || state > max_state) return nullptr;
  // Compiled rows hold one entry per input (see TableCompiler::Transitions).
  const std::vector<LrTrans> &row = trans[state - min_state];
  if (input < 0 || static_cast<size_t>(input) >= row.size()) return nullptr;
  const LrTrans &t = row[input];
  return t.type != 0 ? &t : nullptr;
}

std::string XmlLrTableText() {
  std::string text;
  for (int i = 0; i < kXmlLrTableCount; ++i) text.append(kXmlLrTable[i]);
  return text;
}

std::unique_ptr<LrEngine> CompileLrEngine(const char *text, IEasyLog *error_log) {
  try {
    auto engine = std::make_unique<LrEngine>();
    TiXmlDocument doc;
    doc.Parse(text ? text : "", nullptr, TIXML_ENCODING_UTF8);
    const TiXmlElement *root = doc.Error() ? nullptr : doc.RootElement();
    if (root && root->ValueStr() == "lr_infos" && TableCompiler().Compile(root, engine.get())) {
      return engine;
    }
  } catch (const std::bad_alloc &) {
  }
  WriteBuildFailure(error_log);
  return nullptr;
}

bool BuildLrEngine(IStrovaRoot *root) {
  XmlProcessState &s = Process();
  std::call_once(s.once, [&] {
    s.context.root = root;
    if (root) {
      s.context.metadata = root->GetMetaDataManager();
      ILogFactory *logs = root->GetLogFactory();
      s.context.error_log = logs ? logs->GetErrorLog() : nullptr;
    }
    try {
      s.engine = CompileLrEngine(XmlLrTableText().c_str(), s.context.error_log);
    } catch (const std::bad_alloc &) {
      WriteBuildFailure(s.context.error_log);
    }
    s.ready.store(s.engine.get(), std::memory_order_release);
  });
  return s.engine != nullptr;
}

const XmlContext &GetXmlContext() {
  return Process().context;
}

const LrEngine *GetLrEngine() {
  return Process().ready.load(std::memory_order_acquire);
}

bool LrParse(const LrEngine *engine, const char *text, int len, XmlDeclInfo *decl,
             IXmlEventSink *sink) {
  if (!engine) return false;
  if (!text || len < 0) len = 0;
  try {
    auto parser = std::make_unique<LrParser>(*engine, text ? text : "", len);
    if (parser->Parse()) {
      parser->Replay(decl, sink);
      return true;
    }
  } catch (const std::bad_alloc &) {
  }
  plat::EchoLine("easy_xml_syn: parse xml failed");
  return false;
}

bool easy_xml_syn(const char *text, int len, XmlDeclInfo *decl, IXmlEventSink *sink) {
  return LrParse(GetLrEngine(), text, len, decl, sink);
}
