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
