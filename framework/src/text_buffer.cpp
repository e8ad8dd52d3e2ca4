#include "text_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/c_locale.h"
#include "common/md_text.h"
#include "common/str_buf.h"
#include "strova/metadata.h"

namespace {

constexpr uint64_t kMaxCapacity = UINT32_MAX;
constexpr unsigned kFirstBlock = 1024;
constexpr unsigned kDoublingEnd = 0x1000000;  // 16 MiB
constexpr unsigned kLargeStep = 0x400000;     // 4 MiB

// The capacity one growth step makes of `capacity`.
uint64_t NextCapacity(uint64_t capacity) {
  if (capacity < kFirstBlock) return kFirstBlock;
  if (capacity < kDoublingEnd) return capacity * 2;
  return capacity + kLargeStep;
}

// The root's allocator as it is when the object is made serves the object's
// whole life: a later SetAllocator never frees a block through another
// allocator than the one that made it.
template <class Fn>
Fn Pick(Fn from_root, Fn fallback) {
  return from_root ? from_root : fallback;
}

}  // namespace

CEasyTextBuffer::CEasyTextBuffer(IStrovaRoot *root)
    : root_(root),
      malloc_(Pick(root ? root->GetMalloc() : nullptr, StrovaMallocFn{&std::malloc})),
      realloc_(Pick(root ? root->GetRealloc() : nullptr, StrovaReallocFn{&std::realloc})),
      free_(Pick(root ? root->GetFree() : nullptr, StrovaFreeFn{&std::free})) {
  inline_[0] = '\0';
}

CEasyTextBuffer::~CEasyTextBuffer() {
  if (!IsInline()) free_(text_);
}

void CEasyTextBuffer::Reset() {
  if (!IsInline()) free_(text_);
  text_ = inline_;
  capacity_ = kInlineSize;
  length_ = 0;
  Terminate();
}

void CEasyTextBuffer::FreeDetached(char *text) {
  if (text && text != inline_) free_(text);
}

bool CEasyTextBuffer::AppendFormat(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const bool ok = AppendFormatV(fmt, args);
  va_end(args);
  return ok;
}

bool CEasyTextBuffer::AppendFormatV(const char *fmt, va_list args) {
  if (!fmt) return false;
  CLocaleScope c_locale;
  // Each try formats from its own copy of the arguments.
  va_list first;
  va_copy(first, args);
  const int n = vsnprintf(text_ + length_, capacity_ - length_, fmt, first);
  va_end(first);
  if (n < 0) {
    Terminate();
    return false;
  }
  // The growth steps a text of n bytes needs, taken at once: the capacity is
  // the one step-by-step retries would reach.
  if (static_cast<uint64_t>(n) >= capacity_ - length_) {
    if (!GrowFor(uint64_t{length_} + n + 1)) {
      Terminate();
      return false;
    }
    va_list second;
    va_copy(second, args);
    vsnprintf(text_ + length_, capacity_ - length_, fmt, second);
    va_end(second);
  }
  length_ += static_cast<unsigned>(n);
  return true;
}

bool CEasyTextBuffer::AppendObject(const md::md_class *cls, const void *record) {
  if (!cls || !record) return false;
  const unsigned before = length_;
  CEasyStrBuf scratch;
  if (AppendRecord(cls, record, &scratch)) return true;
  length_ = before;
  Terminate();
  return false;
}

bool CEasyTextBuffer::Append(const void *data, unsigned len) {
  if (len == 0) return true;
  if (!data) return false;
  // A piece of this very text moves with the block when it grows.
  const auto from = reinterpret_cast<uintptr_t>(data);
  const auto begin = reinterpret_cast<uintptr_t>(text_);
  const bool own = from >= begin && from < begin + capacity_;
  if (!GrowFor(uint64_t{length_} + len + 1)) return false;
  const char *source = own ? text_ + (from - begin) : static_cast<const char *>(data);
  std::memmove(text_ + length_, source, len);
  length_ += len;
  Terminate();
  return true;
}

bool CEasyTextBuffer::AppendText(const char *text) {
  if (!text) return false;
  const size_t len = std::strlen(text);
  if (len > kMaxCapacity) return false;
  return Append(text, static_cast<unsigned>(len));
}

bool CEasyTextBuffer::Erase(unsigned pos, unsigned len) {
  if (pos > length_) return false;
  const unsigned n = len < length_ - pos ? len : length_ - pos;
  std::memmove(text_ + pos, text_ + pos + n, length_ - pos - n);
  length_ -= n;
  Terminate();
  return true;
}

bool CEasyTextBuffer::Reserve(unsigned n) {
  if (capacity_ >= n) return true;
  const uint64_t step = NextCapacity(capacity_);
  return Resize(step > n ? std::min(step, kMaxCapacity) : n);
}

bool CEasyTextBuffer::SetLength(unsigned n) {
  // The terminating NUL must fit too.
  if (n >= capacity_) return false;
  length_ = n;
  Terminate();
  return true;
}

void CEasyTextBuffer::Clear() {
  length_ = 0;
  Terminate();
}

char *CEasyTextBuffer::Detach() {
  char *text = text_;
  if (IsInline()) {
    text = static_cast<char *>(malloc_((length_ & ~3u) + 4));
    if (!text) return nullptr;
    std::memcpy(text, inline_, length_ + 1);
  }
  text_ = inline_;
  capacity_ = kInlineSize;
  length_ = 0;
  Terminate();
  return text;
}

bool CEasyTextBuffer::GrowFor(uint64_t needed) {
  if (needed <= capacity_) return true;
  if (needed > kMaxCapacity) return false;
  uint64_t capacity = capacity_;
  while (capacity < needed) capacity = NextCapacity(capacity);
  return Resize(std::min(capacity, kMaxCapacity));
}

bool CEasyTextBuffer::Resize(uint64_t capacity) {
  // An inline text is moved into a block of its own.
  char *block = static_cast<char *>(realloc_(IsInline() ? nullptr : text_, capacity));
  if (!block) return false;
  if (IsInline()) std::memcpy(block, inline_, length_);
  text_ = block;
  capacity_ = static_cast<unsigned>(capacity);
  Terminate();
  return true;
}

bool CEasyTextBuffer::AppendRecord(const md::md_class *cls, const void *record,
                                   CEasyStrBuf *scratch) {
  if (!AppendText("{ ")) return false;
  for (uint32_t i = 0; i < cls->field_count; ++i) {
    const md::md_field *fld = &cls->fields[i];
    if (i > 0 && !AppendText(", ")) return false;
    if (!AppendText(fld->name ? fld->name : "") || !AppendText(" = ")) return false;
    if (!AppendValue(fld, static_cast<const char *>(record) + fld->offset, scratch)) return false;
  }
  return AppendText(" }");
}

bool CEasyTextBuffer::AppendValue(const md::md_field *fld, const void *value,
                                  CEasyStrBuf *scratch) {
  const bool vector = fld->container == md::CONTAINER_VECTOR;
  // A text, a byte array and a byte vector are one value each; the bytes come
  // escaped already.
  if (fld->type == md::TYPE_CHAR) {
    if (!md::fld_to_string(value, fld, scratch)) return false;
    return AppendQuoted(scratch, !(vector || fld->is_unsigned));
  }
  const md::md_class *nested = fld->type == md::TYPE_CLASS ? NestedClass(fld) : nullptr;
  // Elements of a vector read as scalars of the element type.
  md::md_field element = *fld;
  element.container = 0;
  void *items = const_cast<void *>(value);
  const int count = vector ? fld->vec_size(value) : static_cast<int>(fld->count);
  for (int i = 0; i < count; ++i) {
    const void *item = vector ? fld->vec_at(items, i)
                              : static_cast<const char *>(value) + size_t{fld->elem_size} * i;
    if (i > 0 && !AppendText(", ")) return false;
    if (fld->type == md::TYPE_CLASS) {
      // A record of a class nobody declares leaves its value empty.
      if (nested && !AppendRecord(nested, item, scratch)) return false;
      continue;
    }
    if (!md::fld_to_string(item, &element, scratch)) return false;
    if (!(fld->type == md::TYPE_STRING ? AppendQuoted(scratch, true)
                                       : AppendText(scratch->GetText()))) {
      return false;
    }
  }
  return true;
}

bool CEasyTextBuffer::AppendQuoted(CEasyStrBuf *text, bool escape) {
  char *raw = text->GetText();
  char *escaped = escape ? md::escape_text(raw, std::strlen(raw), true) : raw;
  if (!escaped) return false;
  const bool ok = AppendText("\"") && AppendText(escaped) && AppendText("\"");
  if (escaped != raw) md::free_text(escaped);
  return ok;
}

const md::md_class *CEasyTextBuffer::NestedClass(const md::md_field *fld) {
  // The registry knows the classes of every registered package; a package
  // that was never registered still knows its own.
  IMetaDataManager *manager = root_ ? root_->GetMetaDataManager() : nullptr;
  const md::md_package *package = fld->owner ? fld->owner->package : nullptr;
  const md::md_class *cls = manager ? manager->FindClass(package, fld->type_name) : nullptr;
  return cls ? cls : md::nested_class(fld);
}
