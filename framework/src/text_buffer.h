// The framework's growable text object (root slot 27): a new one on every
// request, destroyed by its holder through the interface.
//
// The text starts in a 256-byte area inside the object and moves to a block
// from the root's allocator (the functions current when the object was made)
// when it outgrows it: 1024 bytes first, then doubling below 16 MiB and 4 MiB
// more at a time beyond, or the requested size when that is larger. Sizes are
// 32-bit: a request that would pass 4 GiB fails and changes nothing, as does
// any growth the allocator refuses. The text is always NUL-terminated.
//
// Numbers are formatted in the C locale. The object has no lock: it belongs
// to one holder at a time.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "strova/root.h"
#include "strova/text_buffer.h"

class CEasyStrBuf;

class CEasyTextBuffer final : public IEasyTextBuffer {
 public:
  static constexpr unsigned kInlineSize = 256;

  explicit CEasyTextBuffer(IStrovaRoot *root);
  ~CEasyTextBuffer() override;
  CEasyTextBuffer(const CEasyTextBuffer &) = delete;
  CEasyTextBuffer &operator=(const CEasyTextBuffer &) = delete;

  // Frees the heap block; back to the empty inline area.
  void Reset() override;
  void FreeDetached(char *text) override;
  // The arguments must not point into this object's text: it may move.
  __attribute__((format(printf, 2, 3))) bool AppendFormat(const char *fmt, ...) override;
  __attribute__((format(printf, 2, 0))) bool AppendFormatV(const char *fmt, va_list args) override;
  // "{ name = value, ... }": every field in declaration order, values in the
  // record-text form (times as UTC text, 0 as empty; enums by name, bit sets
  // as names joined by " | "); texts in double quotes with '"', '\\', CR and
  // LF escaped; byte arrays and byte vectors escaped in double quotes; nested
  // records in braces (nothing when their class is unknown); the elements of
  // arrays and vectors separated by ", ".
  // On failure the text is left as it was.
  bool AppendObject(const md::md_class *cls, const void *record) override;
  bool Append(const void *data, unsigned len) override;
  bool AppendText(const char *text) override;
  // Removes at most length - pos bytes at pos; false when pos is past the end.
  bool Erase(unsigned pos, unsigned len) override;
  // Grows when the capacity is below n.
  bool Reserve(unsigned n) override;
  // Cuts or extends the text to n bytes (bytes past the old end are left as
  // they are); false unless n is below the capacity.
  bool SetLength(unsigned n) override;
  void Clear() override;
  // The text, in a block to be freed with FreeDetached; an inline text is
  // copied first ((length & ~3) + 4 bytes). The object starts empty again.
  // Null, with the text kept, when no copy can be made.
  char *Detach() override;
  const char *GetText() override { return text_; }
  unsigned GetCapacity() override { return capacity_; }
  unsigned GetLength() override { return length_; }
  unsigned GetFreeSpace() override { return capacity_ - length_ - 1; }
  // The byte at i; 0 at and past the end of the text.
  char CharAt(unsigned i) override { return i < length_ ? text_[i] : '\0'; }
  bool IsEmpty() override { return length_ == 0; }

 private:
  bool IsInline() const { return text_ == inline_; }
  // Steps the capacity until it reaches `needed`, then resizes once.
  bool GrowFor(uint64_t needed);
  bool Resize(uint64_t capacity);
  void Terminate() { text_[length_] = '\0'; }
  // The record dump, appended at the end; `scratch` holds one field's text.
  bool AppendRecord(const md::md_class *cls, const void *record, CEasyStrBuf *scratch);
  bool AppendValue(const md::md_field *fld, const void *value, CEasyStrBuf *scratch);
  bool AppendQuoted(CEasyStrBuf *text, bool escape);
  const md::md_class *NestedClass(const md::md_field *fld);

  IStrovaRoot *const root_;
  const StrovaMallocFn malloc_;
  const StrovaReallocFn realloc_;
  const StrovaFreeFn free_;
  char inline_[kInlineSize];
  char *text_ = inline_;
  unsigned capacity_ = kInlineSize;
  unsigned length_ = 0;
};
