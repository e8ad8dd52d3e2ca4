// The XML parse engine and its driver. The engine is compiled from the
// lr_infos table text that tools/lrgen makes from xml_grammar.lr; one engine
// serves the whole process and is only read after it is built. Each parse
// has its own LrParser (stacks, pushed-back tokens, events and the token text
// buffer), so parses may run on several threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "xml_events.h"

class IEasyLog;

// Symbol type bits of the alphabet.
enum : int {
  LR_TYPE_TERMINATE = 1,
  LR_TYPE_VARIABLE = 2,
  LR_TYPE_END_MARK = 4,
  LR_TYPE_START_SYMBOL = 8,
};

// Transition types.
enum : int {
  LR_SHIFT = 64,
  LR_REDUCE = 65,
  LR_ACCEPT = 66,
};

struct LrInput {
  std::string name;
  std::string enum_def;
  int input_id = 0;
  int type = 0;
  std::string first_set;
  std::string follow_set;
};

struct LrRight {
  int symbol = 0;
  int bind_code = -1;
};

struct LrProduction {
  int left = 0;
  int reduct_code = -1;
  std::vector<LrRight> right;  // right_length entries
};

struct LrTrans {
  int input = 0;
  int type = 0;
  int production = -1;
  int state_to = -1;
};

struct LrEngine {
  std::vector<LrInput> alphabet;  // indexed by input_id
  std::vector<LrProduction> productions;
  std::vector<std::string> codes;
  int min_state = 0;
  int max_state = 0;
  int end_mark = -1;
  int start_symbol = -1;
  // Per state (from min_state), sorted by input for binary search.
  std::vector<std::vector<LrTrans>> trans;

  // The transition of (state, input), or null.
  const LrTrans *Find(int state, int input) const;
};

// The table text made at build time, joined from its pieces.
std::string XmlLrTableText();

// Compiles a table text. Null when TinyXML cannot read it or it is not a
// usable table (sizes are taken from the text; symbols must be known, numbers
// in range, no (state, input) pair twice, the lexer's terminals where the
// lexer expects them); error_log, when not null, then gets the "xml_error"
// line "generate engine meta data from buf, failed".
std::unique_ptr<LrEngine> CompileLrEngine(const char *text, IEasyLog *error_log);

// The process's engine, null until BuildLrEngine succeeded.
const LrEngine *GetLrEngine();

// easy_xml_syn with the given engine; false when engine is null.
bool LrParse(const LrEngine *engine, const char *text, int len, XmlDeclInfo *decl,
             IXmlEventSink *sink);
