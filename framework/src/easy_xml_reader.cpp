// The reading half of CEasyXML: loads, and the parser's events built into a
// new record.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <new>
#include <sys/stat.h>

#include "common/text_cut.h"
#include "common/mapped_file.h"
#include "common/md_text.h"
#include "easy_xml.h"
#include "strova/metadata.h"

namespace {

using easy_xml::IsVector;
using easy_xml::LogXmlError;
using easy_xml::Shape;
using easy_xml::ShapeOf;

// Integers, bools and times are read from at most this many characters.
// Floating-point numbers are read whole: the writer puts every integer digit
// (up to 309), so a cut would read back another value.
constexpr size_t kValueChars = 63;
constexpr size_t kGuidChars = 39;

constexpr char kCDataOpen[] = "<![CDATA[";
constexpr char kCDataClose[] = "]]>";

// The storage the n-th occurrence of a repeated field's element fills: a new
// vector element, or the n-th array element (the last one past the end).
// Null when the vector cannot grow.
void *ElementSlot(const md::md_field *fld, void *value, uint32_t occurrence) {
  if (IsVector(fld)) {
    if (!fld->vec_push_back(value)) return nullptr;
    return fld->vec_at(value, fld->vec_size(value) - 1);
  }
  const uint32_t last = std::max<uint32_t>(fld->count, 1) - 1;
  return static_cast<char *>(value) + size_t{fld->elem_size} * std::min(occurrence, last);
}

// The field of cls named name. Elements and attributes that this writer made
// come in descriptor order (a repeated field's elements one after another), so
// the field at *hint and the one before it are tried before the search;
// *hint then moves past the field found.
const md::md_field *FieldNamed(const md::md_class *cls, const char *name, uint32_t *hint) {
  const md::md_field *fld = nullptr;
  for (uint32_t i : {*hint, *hint - 1}) {
    if (i < cls->field_count && cls->fields[i].name &&
        std::strcmp(cls->fields[i].name, name) == 0) {
      fld = &cls->fields[i];
      break;
    }
  }
  if (!fld) fld = md::find_fld(cls, name);
  if (fld) *hint = static_cast<uint32_t>(fld - cls->fields) + 1;
  return fld;
}

// Fields whose value an attribute may carry; nested records and repeated
// values come only from child elements.
bool TakesAttribute(const md::md_field *fld) {
  const Shape shape = ShapeOf(fld);
  return shape != Shape::kValues && shape != Shape::kRecords;
}

}  // namespace

void CEasyXML::BeginLoad() {
  FreeResult();
  ClearResult();
  stack_.clear();
  out_of_memory_ = false;
  load_state_ = 0;
  load_text_.clear();
  stylesheet_.clear();
  encoding_.clear();
}

bool CEasyXML::LoadText(const char *text, int len) {
  plat::CsGuard guard(cs_);
  BeginLoad();
  if (!text || len <= 0) return false;
  return Parse(text, len);
}

bool CEasyXML::LoadFile(const char *path) {
  plat::CsGuard guard(cs_);
  BeginLoad();
  // The parser counts in int.
  struct stat st;
  if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > INT_MAX) return false;
  CEasyMappedFileRW file;
  // One region is one run of bytes.
  if (!file.Open(path, false, 1, 0) || file.GetRegionCount() != 1) return false;
  const CEasyMappedRegion *region = file.GetFirstRegion();
  return Parse(reinterpret_cast<const char *>(region->first), static_cast<int>(region->Length()));
}

bool CEasyXML::Parse(const char *text, int len) {
  std::string decoded;
  if (filter_) {
    try {
      if (!filter_->Decode(text, len, &decoded)) return false;
    } catch (const std::bad_alloc &) {
      return false;
    }
    if (decoded.size() > INT_MAX) return false;
    text = decoded.data();
    len = static_cast<int>(decoded.size());
  }
  XmlDeclInfo decl{};
  const bool parsed = easy_xml_syn(text, len, &decl, this);
  stack_.clear();
  if (!parsed || out_of_memory_) {
    FreeResult();
    ClearResult();
    return false;
  }
  CopyCut(result_.version, decl.version);
  CopyCut(result_.encoding, decl.encoding);
  CopyCut(result_.standalong, decl.standalong);
  return true;
}

void CEasyXML::OnOpenName(const char *name) {
  try {
    OpenElement e;
    e.name = name;
    if (stack_.empty()) {
      OpenRoot(name, &e);
    } else {
      OpenChild(stack_.back(), name, &e);
    }
    stack_.push_back(std::move(e));
  } catch (const std::bad_alloc &) {
    out_of_memory_ = true;
  }
}

void CEasyXML::OpenRoot(const char *name, OpenElement *e) {
  IMetaDataManager *metadata = GetXmlContext().metadata;
  const md::md_class *cls = metadata ? metadata->FindClass(nullptr, name) : nullptr;
  e->ignored = true;
  if (!cls) {
    LogXmlError("can't find root element %s", name);
    return;
  }
  void *record = cls->new_record();
  if (!record) {
    out_of_memory_ = true;
    return;
  }
  result_.record = record;
  result_.md_class = cls;
  CopyCut(result_.root_name, name);
  e->ignored = false;
  e->cls = cls;
  e->value = record;
}

void CEasyXML::OpenChild(OpenElement &parent, const char *name, OpenElement *e) {
  e->ignored = true;
  // Only a record's elements name fields.
  if (parent.ignored || !parent.cls) return;
  const md::md_field *fld = FieldNamed(parent.cls, name, &parent.next_field);
  if (!fld) return;
  if (parent.occurrences.empty()) parent.occurrences.resize(parent.cls->field_count);
  uint32_t &occurrence = parent.occurrences[static_cast<size_t>(fld - parent.cls->fields)];
  void *value = static_cast<char *>(parent.value) + fld->offset;
  switch (ShapeOf(fld)) {
    case Shape::kValue:
    case Shape::kText:
    case Shape::kBytes:
      e->field = fld;
      e->value = value;
      break;
    case Shape::kValues:
      e->field = fld;
      e->value = ElementSlot(fld, value, occurrence);
      break;
    case Shape::kRecords: {
      const md::md_class *nested = md::nested_class(fld);
      if (!nested) {
        const md::md_package *package = parent.cls->package;
        std::printf("in package: '%s', fail to find md class: '%s'\n",
                    package && package->name ? package->name : "",
                    fld->type_name ? fld->type_name : "");
        return;
      }
      e->cls = nested;
      e->value = ElementSlot(fld, value, occurrence);
      break;
    }
  }
  ++occurrence;
  if (!e->value) {
    out_of_memory_ = true;
    return;
  }
  e->ignored = false;
}

void CEasyXML::OnCloseName(const char *name) {
  if (stack_.empty()) return;
  const std::string &open = stack_.back().name;
  if (open != name) LogXmlError("mismatch mark: %s", open.c_str());
}

void CEasyXML::OnAttributeName(const char *name) {
  if (stack_.empty()) return;
  OpenElement &e = stack_.back();
  if (e.ignored || !e.cls) return;
  try {
    e.attributes.emplace_back(name, std::string());
  } catch (const std::bad_alloc &) {
    out_of_memory_ = true;
  }
}

void CEasyXML::OnAttributeValue(const char *token, int len) {
  if (stack_.empty()) return;
  OpenElement &e = stack_.back();
  if (e.ignored || !e.cls || e.attributes.empty()) return;
  // The token keeps its quotes.
  if (len < 2) return;
  try {
    std::string &value = e.attributes.back().second;
    value.assign(token + 1, static_cast<size_t>(len - 2));
    value.resize(static_cast<size_t>(XmlUnescape(value.data(), static_cast<int>(value.size()))));
  } catch (const std::bad_alloc &) {
    out_of_memory_ = true;
  }
}

void CEasyXML::OnText(const char *token, int len) {
  if (stack_.empty()) return;
  OpenElement &e = stack_.back();
  if (e.ignored || !e.field || len <= 0) return;
  // Decoded straight onto the text: a byte vector's text (three characters a
  // byte for most bytes) passes through here once. A token never splits an
  // escape, since the lexer takes each one whole, and every escape it takes
  // decodes.
  try {
    const size_t size = e.text.size();
    e.text.resize(size + static_cast<size_t>(len));
    const int n = XmlUnescapeTo(token, len, e.text.data() + size);
    e.text.resize(size + static_cast<size_t>(n));
  } catch (const std::bad_alloc &) {
    out_of_memory_ = true;
  }
}

void CEasyXML::OnCData(const char *token, int len) {
  if (stack_.empty()) return;
  OpenElement &e = stack_.back();
  if (e.ignored || !e.field) return;
  constexpr int kMarkers = sizeof kCDataOpen - 1 + sizeof kCDataClose - 1;
  if (len < kMarkers) return;
  try {
    e.text.append(token + sizeof kCDataOpen - 1, static_cast<size_t>(len - kMarkers));
  } catch (const std::bad_alloc &) {
    out_of_memory_ = true;
  }
}

void CEasyXML::OnElementEnd() {
  if (stack_.empty()) return;
  try {
    EndElement(stack_.back());
  } catch (const std::bad_alloc &) {
    out_of_memory_ = true;
  }
  stack_.pop_back();
}

void CEasyXML::EndElement(OpenElement &e) {
  if (e.ignored) return;
  if (e.cls) {
    uint32_t next_field = 0;
    for (auto &[name, text] : e.attributes) {
      const md::md_field *fld = FieldNamed(e.cls, name.c_str(), &next_field);
      if (fld && TakesAttribute(fld)) {
        SetValue(fld, static_cast<char *>(e.value) + fld->offset, text);
      }
    }
    return;
  }
  SetValue(e.field, e.value, e.text);
}

void CEasyXML::SetValue(const md::md_field *fld, void *value, std::string &text) {
  if (fld->type == md::TYPE_CHAR) {
    if (IsVector(fld)) {
      const int n = static_cast<int>(text.size());
      if (fld->vec_resize(value, n) && n > 0)
        std::memcpy(fld->vec_at(value, 0), text.data(), text.size());
      return;
    }
    if (ShapeOf(fld) == Shape::kText) {
      md::string_to_fld(fld, value, text.c_str());
      return;
    }
    const size_t size = size_t{std::max<uint32_t>(fld->count, 1)} * fld->elem_size;
    const size_t n = std::min(text.size(), size);
    std::memcpy(value, text.data(), n);
    std::memset(static_cast<char *>(value) + n, 0, size - n);
    return;
  }
  if (fld->type != md::TYPE_STRING && fld->type != md::TYPE_ENUM && fld->type != md::TYPE_FLOAT &&
      fld->type != md::TYPE_DOUBLE) {
    text.resize(std::min(text.size(), fld->type == md::TYPE_GUID ? kGuidChars : kValueChars));
  }
  const md::md_field element = easy_xml::ElementField(fld);
  if (element.type == md::TYPE_BOOL) {
    // The writer gives "true" or "false"; any text but "true" in any case is
    // false here ("1" too), whatever the kvl and SQLite readers take.
    const uint8_t flag = strcasecmp(text.c_str(), "true") == 0 ? 1 : 0;
    std::memcpy(value, &flag, sizeof flag);
    return;
  }
  md::string_to_fld(&element, value, text.c_str());
}
