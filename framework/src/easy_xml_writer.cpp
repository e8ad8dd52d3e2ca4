// The writing half of CEasyXML: element form, attribute form, fragments and
// the saves.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "common/md_text.h"
#include "common/zlib_file.h"
#include "easy_xml.h"
#include "strova/metadata.h"
#include "strova/root.h"

namespace {

using easy_xml::IsVector;
using easy_xml::LogXmlError;
using easy_xml::Shape;
using easy_xml::ShapeOf;

// PutIndent clamps every depth to the range 0 to 128, so records nested deeper than this are
// written at 128 tabs and a negative depth writes no tabs.
constexpr int kMaxIndent = 128;

// Elements of a repeated field (vector or fixed array); a scalar has one.
int ElementCount(const md::md_field *fld, const void *value) {
  // A vector reports its live size, which may be zero; an array or scalar counts its declared
  // elements, with a count of zero treated as one.
  if (IsVector(fld)) return fld->vec_size(value);
  return static_cast<int>(std::max<uint32_t>(fld->count, 1));
}

const void *ElementAt(const md::md_field *fld, const void *value, int i) {
  // The index must be below ElementCount: a vector uses its own accessor, an array steps by
  // elem_size from the field's start.
  if (IsVector(fld)) return fld->vec_at(const_cast<void *>(value), i);
  return static_cast<const char *>(value) + size_t{fld->elem_size} * static_cast<size_t>(i);
}

// The bytes of a byte field: a byte vector's content or the whole array.
const char *BlockBytes(const md::md_field *fld, const void *value, size_t *len) {
  // An empty vector yields "" with length 0, so vec_at(0) is never called on it. An array always
  // yields all its storage, e.g. count 16 with elem_size 1 gives 16 bytes, including any zeros
  // after the text.
  if (IsVector(fld)) {
    const int n = fld->vec_size(value);
    *len = static_cast<size_t>(std::max(n, 0));
    return n > 0 ? static_cast<const char *>(fld->vec_at(const_cast<void *>(value), 0)) : "";
  }
  *len = size_t{std::max<uint32_t>(fld->count, 1)} * fld->elem_size;
  return static_cast<const char *>(value);
}

// The entity of one of the five characters the text rule replaces; null for
// any other byte.
constexpr const char *Entity(char c) {
  // PutEscapedText and the byte table both use this, so the text rule and the byte rule replace
  // the same five characters with the same entities.
  switch (c) {
    case '"':
      return "&quot;";
    case '&':
      return "&amp;";
    case '\'':
      return "&apos;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
  }
  return nullptr;
}

// Bytes the byte rule writes as "&XX": control bytes other than TAB, LF and
// CR, DEL, and every byte from 0x80.
constexpr bool IsRawByte(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c >= 0x7F;
}

}  // namespace

IEasyTextBuffer *CEasyXML::EnsureTextBuffer() {
  // Made on the first build and kept for later ones; with no root there is no buffer, and
  // BuildText then fails.
  if (!text_ && root_) text_.reset(root_->NewTextBuffer());
  return text_.get();
}

// Small pieces gather in pending_ and reach the text buffer in large appends. Once an append
// fails, out_ok_ stays false and all later output is dropped, which BuildText reports at the end.
void CEasyXML::Put(const char *text, size_t len) {
  if (len > sizeof pending_ - pending_len_) {
    FlushPending();
    // After the flush pending_ is empty, so a piece at least as large as the whole buffer goes
    // straight to the text buffer instead of being copied twice.
    if (len >= sizeof pending_) {
      if (out_ok_) out_ok_ = text_->Append(text, static_cast<unsigned>(len));
      return;
    }
  }
  // Reached only when the piece fits: either it fitted from the start or the flush above emptied
  // pending_.
  std::memcpy(pending_ + pending_len_, text, len);
  pending_len_ += len;
}

void CEasyXML::FlushPending() {
  if (out_ok_ && pending_len_ > 0)
    out_ok_ = text_->Append(pending_, static_cast<unsigned>(pending_len_));
  // Reset even after a failed append, so the buffer never holds text from a failed build.
  pending_len_ = 0;
}

void CEasyXML::Put(const char *text) {
  Put(text, std::strlen(text));
}

void CEasyXML::PutIndent(int depth) {
  // The row of tabs is built once at compile time; each indent is one Put of a prefix of it.
  static constexpr auto kTabs = [] {
    std::array<char, kMaxIndent> tabs{};
    tabs.fill('\t');
    return tabs;
  }();
  Put(kTabs.data(), static_cast<size_t>(std::clamp(depth, 0, kMaxIndent)));
}

void CEasyXML::PutEscapedText(const char *text) {
  // Text between special characters goes out as one run per Put, e.g. "a<b" is written as "a",
  // "&lt;", "b". The input must end with a NUL, and it stops the scan.
  const char *run = text;
  for (const char *p = text; *p; ++p) {
    if (const char *entity = Entity(*p)) {
      Put(run, static_cast<size_t>(p - run));
      Put(entity);
      run = p + 1;
    }
  }
  Put(run);
}

namespace {

// The text of every byte under the byte rule, at most 6 characters; a byte
// kept as it is has itself as its text.
struct ByteText {
  // Eight bytes, so PutEscapedBytes can always copy a fixed 8; only the first len characters
  // count.
  char text[8];
  unsigned char len;
};
// Built at compile time: the five specials get their entities, raw bytes "&" and two hex digits,
// and the rest stay as they are. For example 0x1B becomes "&1B" (3 characters), '&' becomes
// "&amp;" (5), and 'A' stays "A" (1).
constexpr std::array<ByteText, 256> kByteText = [] {
  std::array<ByteText, 256> table{};
  constexpr char kHex[] = "0123456789ABCDEF";
  for (int c = 0; c < 256; ++c) {
    ByteText &t = table[static_cast<size_t>(c)];
    if (const char *entity = Entity(static_cast<char>(c))) {
      while (entity[t.len]) {
        t.text[t.len] = entity[t.len];
        ++t.len;
      }
    } else if (IsRawByte(static_cast<unsigned char>(c))) {
      t.text[0] = '&';
      t.text[1] = kHex[c >> 4];
      t.text[2] = kHex[c & 0xF];
      t.len = 3;
    } else {
      t.text[0] = static_cast<char>(c);
      t.len = 1;
    }
  }
  return table;
}();

}  // namespace

void CEasyXML::PutEscapedBytes(const char *bytes, size_t len) {
  // Written a block at a time: each byte's whole table text (8 bytes) is
  // copied and the end moved by its length, so no byte takes a branch.
  constexpr size_t kBlock = 4096;
  // Room for 4096 bytes at the longest text, 6 characters each ("&quot;"), plus 8, because the
  // last fixed 8-byte copy can reach past the end of the text it writes.
  char block[kBlock * 6 + 8];
  const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes);
  const unsigned char *end = p + len;
  while (p < end) {
    // Each pass takes at most 4096 input bytes, e.g. 10000 bytes are written as blocks of 4096,
    // 4096 and 1808.
    const unsigned char *stop = p + std::min<size_t>(kBlock, static_cast<size_t>(end - p));
    char *o = block;
    for (; p < stop; ++p) {
      const ByteText &t = kByteText[*p];
      std::memcpy(o, t.text, 8);
      o += t.len;
    }
    Put(block, static_cast<size_t>(o - block));
  }
}

void CEasyXML::PutOpenTag(int depth, const char *name) {
  // No line break is written after the tag: the caller follows it with the value or with "\r\n".
  PutIndent(depth);
  Put("<");
  Put(name);
  Put(">");
}

void CEasyXML::PutCloseTag(const char *name) {
  // Each close tag ends its line with CRLF. Nothing is indented here, so a close tag that begins
  // its own line needs a PutIndent first.
  Put("</");
  Put(name);
  Put(">\r\n");
}

const char *CEasyXML::ValueText(const md::md_field *fld, const void *value) {
  // Formatter failure (a null result) becomes empty text, so such a value writes an empty element
  // or attribute instead of stopping the build.
  const char *text;
  if (IsVector(fld)) {
    // A vector's element is read as the scalar it is.
    const md::md_field element = easy_xml::ElementField(fld);
    text = md::fld_to_string(value, &element, &scratch_);
  } else {
    text = md::fld_to_string(value, fld, &scratch_);
  }
  return text ? text : "";
}

void CEasyXML::WriteValueElement(const md::md_field *fld, const void *value, int depth) {
  // One line per value: indent, open tag, escaped text, close tag.
  PutOpenTag(depth, fld->name);
  PutEscapedText(ValueText(fld, value));
  PutCloseTag(fld->name);
}

const md::md_class *CEasyXML::NestedToWrite(const md::md_field *fld, bool attribute_form) {
  // Each form logs its own message; a null result makes the caller skip every element of that
  // field.
  const md::md_class *nested = md::nested_class(fld);
  if (nested) return nested;
  const char *type_name = fld->type_name ? fld->type_name : "";
  if (attribute_form) {
    LogXmlError("can't find type in md package:%s", type_name);
  } else {
    LogXmlError("can't find md class: %s", type_name);
  }
  return nullptr;
}

void CEasyXML::WriteElementRecord(const md::md_class *cls, const void *record, const char *name,
                                  int depth) {
  // Fields go one level deeper, and the close tag is indented to line up with the open tag.
  PutOpenTag(depth, name);
  Put("\r\n");
  WriteElementFields(cls, record, depth + 1);
  PutIndent(depth);
  PutCloseTag(name);
}

void CEasyXML::WriteElementFields(const md::md_class *cls, const void *record, int depth) {
  // The loop stops once output has failed, so a failed build does not format the rest of the
  // record.
  for (uint32_t i = 0; i < cls->field_count && out_ok_; ++i) {
    const md::md_field *fld = &cls->fields[i];
    const void *value = static_cast<const char *>(record) + fld->offset;
    switch (ShapeOf(fld)) {
      case Shape::kValue:
      case Shape::kText:
        WriteValueElement(fld, value, depth);
        break;
      case Shape::kBytes: {
        size_t len = 0;
        const char *bytes = BlockBytes(fld, value, &len);
        // An empty byte vector writes no element at all.
        if (len == 0) break;
        PutOpenTag(depth, fld->name);
        PutEscapedBytes(bytes, len);
        PutCloseTag(fld->name);
        break;
      }
      case Shape::kValues:
        // Each element is its own element under the field's name, one after another, which is the
        // order the reader counts occurrences in.
        for (int n = 0, count = ElementCount(fld, value); n < count; ++n) {
          WriteValueElement(fld, ElementAt(fld, value, n), depth);
        }
        break;
      case Shape::kRecords: {
        const int count = ElementCount(fld, value);
        // The nested class is looked up only when there are records to write, so an empty field
        // never logs a missing class.
        const md::md_class *nested = count > 0 ? NestedToWrite(fld, false) : nullptr;
        for (int n = 0; nested && n < count; ++n) {
          WriteElementRecord(nested, ElementAt(fld, value, n), fld->name, depth);
        }
        break;
      }
    }
  }
}

void CEasyXML::WriteAttribute(const md::md_field *fld, const void *value) {
  // Written as ` name = "value"`. Both escape rules replace '"', so a value cannot end the quotes
  // early.
  Put(" ");
  Put(fld->name);
  Put(" = \"");
  if (ShapeOf(fld) == Shape::kBytes) {
    size_t len = 0;
    const char *bytes = BlockBytes(fld, value, &len);
    PutEscapedBytes(bytes, len);
  } else {
    PutEscapedText(ValueText(fld, value));
  }
  Put("\"");
}

void CEasyXML::WriteAttributeRecord(const md::md_class *cls, const void *record, const char *name,
                                    int depth) {
  // Two passes: the first puts plain values, text and bytes on the open tag as attributes and
  // notes any repeated field; the second writes repeated values and nested records as child
  // elements one level deeper.
  PutIndent(depth);
  Put("<");
  Put(name);
  bool has_children = false;
  for (uint32_t i = 0; i < cls->field_count; ++i) {
    const md::md_field *fld = &cls->fields[i];
    const void *value = static_cast<const char *>(record) + fld->offset;
    switch (ShapeOf(fld)) {
      case Shape::kValue:
      case Shape::kText:
        WriteAttribute(fld, value);
        break;
      case Shape::kBytes:
        // An empty byte vector has nothing to say.
        if (!IsVector(fld) || fld->vec_size(value) > 0) WriteAttribute(fld, value);
        break;
      case Shape::kValues:
      case Shape::kRecords:
        has_children = true;
        break;
    }
  }
  // With no repeated fields, the record is one self-closing line.
  if (!has_children) {
    Put(" />\r\n");
    return;
  }
  Put(">\r\n");
  for (uint32_t i = 0; i < cls->field_count && out_ok_; ++i) {
    const md::md_field *fld = &cls->fields[i];
    const void *value = static_cast<const char *>(record) + fld->offset;
    const Shape shape = ShapeOf(fld);
    // Fields of the other shapes went out as attributes in the first pass.
    if (shape != Shape::kValues && shape != Shape::kRecords) continue;
    const int count = ElementCount(fld, value);
    if (shape == Shape::kValues) {
      for (int n = 0; n < count; ++n) WriteValueElement(fld, ElementAt(fld, value, n), depth + 1);
      continue;
    }
    const md::md_class *nested = count > 0 ? NestedToWrite(fld, true) : nullptr;
    for (int n = 0; nested && n < count; ++n) {
      WriteAttributeRecord(nested, ElementAt(fld, value, n), fld->name, depth + 1);
    }
  }
  PutIndent(depth);
  PutCloseTag(name);
}

bool CEasyXML::BuildText(const md::md_class *cls, const void *record, bool attribute_form,
                         bool declaration, const char *element, int depth) {
  // Each build clears the buffer and the output state first, so text from an earlier build never
  // leaks into this one. If a build fails the buffer is cleared again.
  if (!cls || !record) return false;
  IEasyTextBuffer *buffer = EnsureTextBuffer();
  if (!buffer) return false;
  buffer->Clear();
  out_ok_ = true;
  // Drops any bytes left in pending_ by an earlier build.
  pending_len_ = 0;
  if (declaration) {
    Put("<?xml version=\"1.0\" encoding=\"");
    Put(encoding_.empty() ? "UTF-8" : encoding_.c_str());
    Put("\"?>\r\n");
    if (!stylesheet_.empty()) {
      Put("<?xml-stylesheet type=\"text/xsl\" href=\"");
      Put(stylesheet_.c_str());
      Put("\"?>\r\n");
    }
  }
  // The caller's element name replaces the class name on the top element only; nested records use
  // their field names.
  const char *name = element ? element : cls->name;
  if (attribute_form) {
    WriteAttributeRecord(cls, record, name, depth);
  } else {
    WriteElementRecord(cls, record, name, depth);
  }
  FlushPending();
  if (!out_ok_) buffer->Clear();
  return out_ok_;
}

// On success the caller takes the detached text; on failure it gets null with *len 0. A stylesheet
// applies to one document only and is cleared after success.
char *CEasyXML::ToText(const md::md_class *cls, const void *record, bool attribute_form, int *len) {
  plat::CsGuard guard(cs_);
  if (len) *len = 0;
  if (!BuildText(cls, record, attribute_form, true, nullptr, 0)) return nullptr;
  stylesheet_.clear();
  if (len) *len = static_cast<int>(text_->GetLength());
  return text_->Detach();
}

// Same build with no declaration, starting at the given depth; the stylesheet is kept for the next
// full document.
char *CEasyXML::ToTextFragment(const md::md_class *cls, const void *record, bool attribute_form,
                               const char *element, int depth, int *len) {
  plat::CsGuard guard(cs_);
  if (len) *len = 0;
  if (!BuildText(cls, record, attribute_form, false, element, depth)) return nullptr;
  if (len) *len = static_cast<int>(text_->GetLength());
  return text_->Detach();
}

// Takes no lock itself; both public saves hold cs_ while calling it. The text buffer is emptied
// whether or not the write worked. A filter that fails after the file is written still makes the
// save fail.
bool CEasyXML::Save(const char *path, const md::md_class *cls, const void *record,
                    bool attribute_form) {
  if (!path || !*path) return false;
  if (!BuildText(cls, record, attribute_form, true, nullptr, 0)) return false;
  bool written = false;
  try {
    // Both modes replace the target in one rename, so no failure leaves it
    // half written or missing.
    written = CEasyFile(path).CreateAndWrite(text_->GetText(), text_->GetLength(), true);
  } catch (const std::bad_alloc &) {
    written = false;
  }
  text_->Clear();
  if (!written) return false;
  stylesheet_.clear();
  return !filter_ || filter_->ProcessFile(path);
}

// The safe flag changes nothing: every save goes through the same replacing write.
bool CEasyXML::SaveFile(const char *path, const md::md_class *cls, const void *record,
                        bool attribute_form, bool /*safe*/) {
  plat::CsGuard guard(cs_);
  return Save(path, cls, record, attribute_form);
}

// The class is looked up by name with no package; missing metadata, name or class fails before
// anything is built.
bool CEasyXML::SaveFileByName(const char *path, const char *class_name, const void *record,
                              bool attribute_form, bool /*safe*/) {
  plat::CsGuard guard(cs_);
  IMetaDataManager *metadata = GetXmlContext().metadata;
  const md::md_class *cls =
      metadata && class_name ? metadata->FindClass(nullptr, class_name) : nullptr;
  return cls && Save(path, cls, record, attribute_form);
}
