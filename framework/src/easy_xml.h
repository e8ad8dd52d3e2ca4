// CEasyXML: one record as XML text or as an XML file, in the element form
// (every field a child element) or the attribute form (scalar fields as
// attributes, nested records and repeated values as child elements), and XML
// read back into a new record of the md class its root element names.
//
// Writing. The declaration names the encoding set by SetEncoding, "UTF-8"
// when none is set; bytes are written as they are stored. Lines end in CR LF
// and are indented by TABs (at most 128). Texts are escaped by the text rule
// (the five entities), byte arrays and byte vectors by the byte rule (control
// bytes, DEL and bytes from 0x80 as "&XX", no semicolon). Values take the
// common field text of md::fld_to_string, so every codec writes a value alike.
//
// Saving. Both save modes write the whole text to a temporary file in the
// target's folder, named by a new upper-case GUID, which takes the target's
// mode bits and is then renamed over it: a failed save leaves the target as
// it was. A filter's ProcessFile is handed the target once it is in place.
//
// Reading. The parser checks the whole document first and only then replays
// its events here. A fixed array's n-th occurrence within its record fills
// element n (further ones overwrite the last); a vector gains one element per
// occurrence; a byte vector takes the whole text; unknown elements are skipped
// with everything inside them; a record element's attributes are applied when
// it ends; text between a record's child elements is ignored. A text array
// keeps at most count - 1 bytes and is always terminated; a byte array takes
// min(length, count) bytes and the rest is zero-filled. A char field of one
// element is one byte by the byte rule both ways.
//
// SaveFile writes with the class it is given; SaveFileByName looks the class
// up by name first.
//
// LoadFile maps the whole file read-only; an empty file and one above INT_MAX
// bytes (the parser counts in int) are refused. Another process that truncates the
// file while it is mapped raises SIGBUS in this one; the files loaded here are
// the programs' own, written by the safe save above.
//
// Every public operation holds the object's "CEasyXML" lock; different
// objects may load on different threads at once (each parse keeps its own
// state).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/str_buf.h"
#include "platform/critical_section.h"
#include "strova/easy_xml.h"
#include "strova/text_buffer.h"
#include "xml_events.h"

class ILockFactory;

namespace easy_xml {

// How a field is laid out.
enum class Shape {
  kValue,    // one scalar: an attribute, or one element
  kText,     // a text array (char[n], n >= 2): one attribute or element
  kBytes,    // a byte array, a byte vector or a single char: the byte rule
  kValues,   // a vector or fixed array of scalars: one element per value
  kRecords,  // nested records (one, a fixed array or a vector): child elements
};

Shape ShapeOf(const md::md_field *fld);

// The field of one element of a vector or fixed array, as a scalar.
md::md_field ElementField(const md::md_field *fld);

bool IsVector(const md::md_field *fld);

// A line tagged "xml_error" in the process's error log, when there is one.
void LogXmlError(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace easy_xml

class CEasyXML final : public IEasyXML, public IXmlEventSink {
 public:
  // Builds the process's parse engine when it does not exist yet, then
  // registers the lock. root may be null (no text buffer, no lock).
  explicit CEasyXML(IStrovaRoot *root);
  ~CEasyXML() override;
  CEasyXML(const CEasyXML &) = delete;
  CEasyXML &operator=(const CEasyXML &) = delete;

  IEasyXML *Clone() override;
  void FreeText(char *text) override;
  void SetStyleSheet(const char *href) override;
  void SetEncoding(const char *name) override;
  bool SetFilter(IEasyXMLFilter *filter) override;
  bool LoadFile(const char *path) override;
  bool LoadText(const char *text, int len) override;
  char *ToText(const md::md_class *cls, const void *record, bool attribute_form, int *len) override;
  char *ToTextFragment(const md::md_class *cls, const void *record, bool attribute_form,
                       const char *element, int depth, int *len) override;
  bool SaveFile(const char *path, const md::md_class *cls, const void *record, bool attribute_form,
                bool safe) override;
  bool SaveFileByName(const char *path, const char *class_name, const void *record,
                      bool attribute_form, bool safe) override;
  bool TakeResult(EasyXMLResult *out) override;
  bool FreeResult() override;
  bool FileExists(const char *path) override;
  EasyXMLResult *GetResult() override;
  int GetLoadState() override;
  const char *GetLoadText() override;
  bool Reserved18() override { return true; }
  int Reserved19() override { return 0; }

  // The parser's events, replayed during LoadText and LoadFile.
  void OnOpenName(const char *name) override;
  void OnCloseName(const char *name) override;
  void OnAttributeName(const char *name) override;
  void OnAttributeValue(const char *token, int len) override;
  void OnText(const char *token, int len) override;
  void OnCData(const char *token, int len) override;
  void OnElementEnd() override;

 private:
  // One open element of the document being read.
  struct OpenElement {
    std::string name;
    bool ignored = false;
    const md::md_class *cls = nullptr;    // record elements: the record's class
    const md::md_field *field = nullptr;  // value elements: the field set at the end
    void *value = nullptr;                // the record, or the value's storage
    std::vector<std::pair<std::string, std::string>> attributes;  // decoded values
    std::vector<uint32_t> occurrences;                            // child elements seen, per field
    uint32_t next_field = 0;  // where the next child's field is looked for first
    std::string text;         // decoded text so far
  };

  // Writing (easy_xml_writer.cpp).
  IEasyTextBuffer *EnsureTextBuffer();
  // The document or fragment into the text buffer; false (buffer empty) when
  // it cannot grow or there is no buffer.
  bool BuildText(const md::md_class *cls, const void *record, bool attribute_form, bool declaration,
                 const char *element, int depth);
  // Pieces gather in pending_ and reach the text buffer in large appends.
  void Put(const char *text, size_t len);
  void Put(const char *text);
  void FlushPending();
  void PutIndent(int depth);
  void PutEscapedText(const char *text);
  void PutEscapedBytes(const char *bytes, size_t len);
  void PutOpenTag(int depth, const char *name);
  void PutCloseTag(const char *name);
  const char *ValueText(const md::md_field *fld, const void *value);
  void WriteValueElement(const md::md_field *fld, const void *value, int depth);
  void WriteElementRecord(const md::md_class *cls, const void *record, const char *name, int depth);
  void WriteElementFields(const md::md_class *cls, const void *record, int depth);
  void WriteAttributeRecord(const md::md_class *cls, const void *record, const char *name,
                            int depth);
  void WriteAttribute(const md::md_field *fld, const void *value);
  // The nested class of a record field that has elements to write; a missing
  // one is logged in the form's words.
  const md::md_class *NestedToWrite(const md::md_field *fld, bool attribute_form);
  bool Save(const char *path, const md::md_class *cls, const void *record, bool attribute_form);

  // Reading (easy_xml_reader.cpp).
  void BeginLoad();
  bool Parse(const char *text, int len);
  void OpenRoot(const char *name, OpenElement *e);
  void OpenChild(OpenElement &parent, const char *name, OpenElement *e);
  void EndElement(OpenElement &e);
  // The value of fld at value from decoded text (which may be shortened).
  static void SetValue(const md::md_field *fld, void *value, std::string &text);

  void ClearResult();

  IStrovaRoot *const root_;
  plat::CriticalSection cs_;
  ILockFactory *registered_with_ = nullptr;

  int load_state_ = 0;
  std::string load_text_;
  std::vector<OpenElement> stack_;
  bool out_of_memory_ = false;  // set by an event that could not be kept
  EasyXMLResult result_{};
  IEasyXMLFilter *filter_ = nullptr;
  std::string stylesheet_;
  std::string encoding_;
  CEasyStrBuf scratch_;
  std::unique_ptr<IEasyTextBuffer> text_;
  bool out_ok_ = true;  // every append of the current write succeeded
  char pending_[1024];
  size_t pending_len_ = 0;
};

// Root slot 4 of the shared framework library: new objects on its root.
class CEasyXMLFactory final : public IEasyXMLFactory {
 public:
  explicit CEasyXMLFactory(IStrovaRoot *root) : root_(root) {}
  // The owner name is not kept. Null when no object could be made.
  IEasyXML *CreateEasyXML(const char *owner_name) override;

 private:
  IStrovaRoot *root_;
};

// *out := a new object on root (destroyed by the caller through its virtual
// destructor); false, with *out null, when none could be made.
bool NewEasyXML(IStrovaRoot *root, IEasyXML **out);
