// CEasyConfig<T>: one record of an md class kept together with the XML object
// that loads it from a file or a text and saves it back; how the programs keep
// their XML files of single records. Callers read and change the record
// directly between loads and saves.
//
// A load takes the parsed record only when the document's root element is
// exactly the holder's type name and the parsed record is of T's own md class
// (a document of another class with the same name would otherwise be copied
// as a T of the wrong layout). Any failed load leaves the held record as it
// was; a rejected parse result stays in the XML object until its next load or
// the holder's end. A missing file fails before the XML object is touched, so
// its result is kept too. A full path over the path limit is refused, never
// cut, so a long name can never load a shorter one's file.
//
// The XML object is a clone of the caller's prototype; without a prototype it
// comes from the root's XML factory under the owner name "CEasyConfig" (the
// shared framework library hands one out, the static build has none). With
// neither, every load and save fails.
//
// No lock of its own: a holder belongs to one thread; the XML object
// serializes itself.
#pragma once

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "common/paths.h"
#include "md/md.h"
#include "strova/easy_xml.h"
#include "strova/root.h"

template <class T>
class CEasyConfig {
  static_assert(std::is_nothrow_default_constructible_v<T>);
  static_assert(std::is_nothrow_move_assignable_v<T>);

 public:
  // prototype may be null (then the root's factory is asked); root may be
  // null when a prototype is given.
  CEasyConfig(const char *type_name, IEasyXML *prototype, IStrovaRoot *root)
      : type_name_(type_name ? type_name : ""), root_(root) {
    if (prototype) {
      xml_.reset(prototype->Clone());
    } else if (IEasyXMLFactory *factory = root ? root->GetEasyXMLFactory() : nullptr) {
      xml_.reset(factory->CreateEasyXML("CEasyConfig"));
    }
  }

  ~CEasyConfig() {
    if (xml_) xml_->FreeResult();
  }

  CEasyConfig(const CEasyConfig &) = delete;
  CEasyConfig &operator=(const CEasyConfig &) = delete;

  // The file's full path becomes GetPath() whether or not it loads.
  bool LoadFile(const char *path) {
    try {
      path_ = GetFullPath(path);
    } catch (const std::bad_alloc &) {
      path_.clear();
      return false;
    }
    if (path_.empty() || !xml_ || !xml_->FileExists(path_.c_str())) return false;
    return xml_->LoadFile(path_.c_str()) && TakeParsed();
  }

  // len 0 means strlen(text); a negative len is refused.
  bool LoadText(const char *text, int len) {
    if (!text) return false;
    path_.clear();
    if (len == 0) {
      const size_t n = strlen(text);
      if (n > INT_MAX) return false;
      len = static_cast<int>(n);
    }
    if (len <= 0 || !xml_) return false;
    return xml_->LoadText(text, len) && TakeParsed();
  }

  // Writes the record under T's md class (its root element carries the class
  // name, which loads check against the type name).
  bool SaveFile(const char *path, bool attribute_form, bool safe) {
    return xml_ && path && xml_->SaveFile(path, &md::class_of<T>(), &record_, attribute_form, safe);
  }

  T &GetRecord() { return record_; }
  const T &GetRecord() const { return record_; }
  const char *GetTypeName() const { return type_name_.c_str(); }
  // The full path of the last file loaded; empty after a load from text.
  const char *GetPath() const { return path_.c_str(); }
  IStrovaRoot *GetRoot() const { return root_; }
  // Null when the holder could not get one.
  IEasyXML *GetXml() const { return xml_.get(); }

 private:
  // The parse result into the held record, when it passes the checks.
  bool TakeParsed() {
    const EasyXMLResult *result = xml_->GetResult();
    if (!result || !result->record) return false;
    if (type_name_ != result->root_name) return false;
    if (result->md_class != &md::class_of<T>()) return false;
    // Moving cannot fail, so the record is never left half assigned.
    record_ = std::move(*static_cast<T *>(result->record));
    xml_->FreeResult();
    return true;
  }

  const std::string type_name_;
  std::string path_;
  T record_{};
  IStrovaRoot *const root_;
  std::unique_ptr<IEasyXML> xml_;
};
