// What the XML parser hands the record reader, in document order, once the
// whole document has matched the grammar.
#pragma once

// The declaration's values, without quotes, cut to their widths.
struct XmlDeclInfo {
  char version[64];
  char encoding[64];
  char standalong[32];
};

class IXmlEventSink {
 public:
  // Names arrive NUL-terminated (a copy of at most 10239 bytes); text, CDATA
  // and attribute values arrive as the token's bytes in the document, with
  // their quotes, escapes and "<![CDATA[" "]]>" markers as written.
  virtual void OnOpenName(const char *name) = 0;
  virtual void OnCloseName(const char *name) = 0;
  virtual void OnAttributeName(const char *name) = 0;
  virtual void OnAttributeValue(const char *token, int len) = 0;
  virtual void OnText(const char *token, int len) = 0;
  virtual void OnCData(const char *token, int len) = 0;
  // The current element ends: its values are applied and it is popped.
  virtual void OnElementEnd() = 0;

 protected:
  ~IXmlEventSink() = default;
};

class IStrovaRoot;
class IMetaDataManager;
class IEasyLog;

// What the XML layer keeps of the process once the engine is built.
struct XmlContext {
  IStrovaRoot *root;
  IMetaDataManager *metadata;
  IEasyLog *error_log;  // may be null: test before each line
};

// Builds the process's parse engine and fixes the XML context, once: later
// calls return the first call's result.
bool BuildLrEngine(IStrovaRoot *root);
const XmlContext &GetXmlContext();

// Parses a whole document with the process's engine and, only when it
// matches the grammar, fills decl and replays the events into sink. False
// without an engine or on a lexical or syntax error.
bool easy_xml_syn(const char *text, int len, XmlDeclInfo *decl, IXmlEventSink *sink);

// Decodes the five entities and "&" with two hex digits in place; returns the
// new length, 0 for a malformed escape.
int XmlUnescape(char *text, int len);
// The same from text into out, which holds len bytes or is text itself (the
// decoded bytes never pass the ones still to read).
int XmlUnescapeTo(const char *text, int len, char *out);
