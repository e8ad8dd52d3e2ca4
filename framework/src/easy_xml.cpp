/*
 * Holds the shared field-layout helpers and the CEasyXML object's lifetime, settings and result
 * handling. Each public method takes the object's section before it touches state. The lock is
 * registered with the root's lock factory when there is one. A loaded record stays in result_
 * until TakeResult hands it over or FreeResult deletes it. NewEasyXML is the one place objects are
 * made, for Clone and the factory alike.
 */
#include "easy_xml.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "strova/lock_factory.h"
#include "strova/log.h"
#include "strova/root.h"

namespace easy_xml {

bool IsVector(const md::md_field *fld) {
  return fld->container == md::CONTAINER_VECTOR;
}

Shape ShapeOf(const md::md_field *fld) {
  const bool vector = IsVector(fld);
  if (fld->type == md::TYPE_CHAR) {
    // Examples: a signed char[16] is kText; an unsigned char[16], a char vector and a single char
    // are kBytes.
    return !vector && !fld->is_unsigned && fld->count >= 2 ? Shape::kText : Shape::kBytes;
  }
  if (fld->type == md::TYPE_CLASS) return Shape::kRecords;
  // A vector is kValues even when it holds a single element.
  return vector || fld->count >= 2 ? Shape::kValues : Shape::kValue;
}

md::md_field ElementField(const md::md_field *fld) {
  md::md_field element = *fld;
  // Clearing the container, count and dims makes the copy describe one scalar, so per-element code
  // can treat it as a kValue field.
  element.container = 0;
  element.count = 1;
  element.dim_count = 0;
  return element;
}

void LogXmlError(const char *fmt, ...) {
  IEasyLog *log = GetXmlContext().error_log;
  // Without an error log, the message is dropped.
  if (!log) return;
  va_list args;
  va_start(args, fmt);
  log->WriteFormatTaggedV("xml_error", fmt, args);
  va_end(args);
}

}  // namespace easy_xml

CEasyXML::CEasyXML(IStrovaRoot *root) : root_(root) {
  BuildLrEngine(root);
  if (ILockFactory *locks = root_ ? root_->GetLockFactory() : nullptr) {
    // registered_with_ is set only when registration succeeds, so the destructor unregisters only
    // what was registered.
    if (locks->RegisterLock(cs_.Ref(), "CEasyXML", 5)) registered_with_ = locks;
  }
}

CEasyXML::~CEasyXML() {
  // A record still held in result_ is deleted here. The text buffer goes before the lock is
  // unregistered.
  FreeResult();
  text_.reset();
  if (registered_with_) registered_with_->UnregisterLock(cs_.Key());
}

IEasyXML *CEasyXML::Clone() {
  plat::CsGuard guard(cs_);
  IEasyXML *copy = nullptr;
  // Only the filter carries over; the stylesheet and encoding of the copy start empty.
  if (NewEasyXML(root_, &copy)) copy->SetFilter(filter_);
  return copy;
}

void CEasyXML::FreeText(char *text) {
  plat::CsGuard guard(cs_);
  if (!text) return;
  // Texts are detached from a framework text buffer, whose blocks come from
  // the root's allocator: any buffer of the root frees them.
  if (IEasyTextBuffer *buffer = EnsureTextBuffer()) {
    buffer->FreeDetached(text);
  } else {
    // Without a buffer, the root's free function is used, and std::free when there is no root or
    // no function.
    StrovaFreeFn free_fn = root_ ? root_->GetFree() : nullptr;
    (free_fn ? free_fn : &std::free)(text);
  }
}

void CEasyXML::SetStyleSheet(const char *href) {
  plat::CsGuard guard(cs_);
  try {
    // A null href clears the setting. On bad_alloc the setting is emptied rather than left partly
    // assigned.
    stylesheet_ = href ? href : "";
  } catch (const std::bad_alloc &) {
    stylesheet_.clear();
  }
}

void CEasyXML::SetEncoding(const char *name) {
  plat::CsGuard guard(cs_);
  try {
    encoding_ = name ? name : "";
  } catch (const std::bad_alloc &) {
    encoding_.clear();
  }
}

bool CEasyXML::SetFilter(IEasyXMLFilter *filter) {
  plat::CsGuard guard(cs_);
  filter_ = filter;
  return true;
}

bool CEasyXML::TakeResult(EasyXMLResult *out) {
  plat::CsGuard guard(cs_);
  if (!out) return false;
  *out = result_;
  ClearResult();
  return true;
}

bool CEasyXML::FreeResult() {
  plat::CsGuard guard(cs_);
  if (!result_.record) return false;
  // When the class is unknown, the record is not deleted but the result is still cleared.
  if (result_.md_class) result_.md_class->delete_record(result_.record);
  ClearResult();
  return true;
}

void CEasyXML::ClearResult() {
  std::memset(&result_, 0, sizeof result_);
}

bool CEasyXML::FileExists(const char *path) {
  plat::CsGuard guard(cs_);
  return path && access(path, F_OK) == 0;
}

EasyXMLResult *CEasyXML::GetResult() {
  plat::CsGuard guard(cs_);
  // The pointer is to the object's own result, which TakeResult, FreeResult and the next load
  // change.
  return &result_;
}

int CEasyXML::GetLoadState() {
  plat::CsGuard guard(cs_);
  return load_state_;
}

const char *CEasyXML::GetLoadText() {
  plat::CsGuard guard(cs_);
  // The pointer stays valid only until load_text_ next changes.
  return load_text_.c_str();
}

IEasyXML *CEasyXMLFactory::CreateEasyXML(const char * /*owner_name*/) {
  IEasyXML *xml = nullptr;
  // The owner name is ignored. Null when the object could not be made.
  return NewEasyXML(root_, &xml) ? xml : nullptr;
}

bool NewEasyXML(IStrovaRoot *root, IEasyXML **out) {
  if (!out) return false;
  *out = nullptr;
  try {
    *out = std::make_unique<CEasyXML>(root).release();
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}
