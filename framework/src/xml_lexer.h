// The XML lexer: turns document bytes into the grammar's terminals
// (xml_grammar.lr). Longest match wins; on equal length a keyword beats
// IDENTITY and IDENTITY beats OTHER_VAL, so "abc/" is one OTHER_VAL (a name
// written right against "/>" is a syntax error) and "xml-stylesheet" stays a
// keyword. Token texts are not copied: a token is its place in the document.
#pragma once

// The grammar's terminal numbers; the engine refuses a table whose alphabet
// gives these numbers other constant names.
enum XmlTerminal : int {
  TK_SELF_CLOSE = 0,  // "/>"
  TK_LESS,            // "<"
  TK_CLOSE_FALG,      // "</"
  TK_VER_BEG,         // "<?"
  TK_EQUAL,           // "="
  TK_GREATE,          // ">"
  TK_VER_END,         // "?>"
  TK_ATTRIBUTE,       // a quoted value, quotes included
  TK_CDATA,           // "<![CDATA[" ... "]]>"
  TK_ENCODING,
  TK_HREF,
  TK_IDENTITY,  // a letter or '_', then letters, digits and '_'
  TK_OTHER,     // a comment, always skipped by the parser
  TK_OTHER_VAL,
  TK_SP,  // blanks, or one apostrophe that opens no quoted value
  TK_STANDALONE,
  TK_STYLE_SHEET,
  TK_TYPE,
  TK_VERSION,
  TK_XML,
  kXmlTerminalCount
};

// The constant name of each terminal, as the table text spells it.
extern const char *const kXmlTerminalNames[kXmlTerminalCount];

constexpr int kXmlLexEnd = 255;
constexpr int kXmlLexError = -1;

struct XmlLexState {
  const char *text = nullptr;
  int len = 0;
  int pos = 0;    // where the next token starts
  int start = 0;  // the last token
  int length = 0;
};

// The next token's terminal number (start/length set, pos moved past it);
// kXmlLexEnd at the end of the text; kXmlLexError, after the console line
// "easy_xml_lexer: parse xml error", when the bytes fit no token.
int easy_xml_lexer(XmlLexState *state);

// Length of the escape starting at p ("&" at p[0]): "&lt;", "&gt;", "&amp;",
// "&apos;", "&quot;" (any letter case when any_case, else lower case only)
// or "&" with two hexadecimal digits; 0 when p starts no escape. The escaped
// byte goes to *value when value is not null.
int XmlEscapeLength(const char *p, const char *end, bool any_case, char *value);
