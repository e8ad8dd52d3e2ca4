// The framework's growable text object (root slot 27): a new one per request,
// destroyed by its holder.
#pragma once

#include <cstdarg>

#include "md/md.h"

// Operations are declared in slot order.
class IEasyTextBuffer {
 public:
  virtual ~IEasyTextBuffer() = default;
  virtual void Reset() = 0;
  // Frees a text handed out by Detach; the inline area's address is ignored.
  virtual void FreeDetached(char *text) = 0;
  virtual bool AppendFormat(const char *fmt, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual bool AppendFormatV(const char *fmt, va_list args) __attribute__((format(printf, 2, 0))) = 0;
  // "{ name = value, ... }" of a record.
  virtual bool AppendObject(const md::md_class *cls, const void *record) = 0;
  virtual bool Append(const void *data, unsigned len) = 0;
  virtual bool AppendText(const char *text) = 0;
  virtual bool Erase(unsigned pos, unsigned len) = 0;
  virtual bool Reserve(unsigned n) = 0;
  virtual bool SetLength(unsigned n) = 0;
  virtual void Clear() = 0;
  // Hands the text over (freed with FreeDetached) and starts empty again.
  virtual char *Detach() = 0;
  virtual const char *GetText() = 0;
  virtual unsigned GetCapacity() = 0;
  virtual unsigned GetLength() = 0;
  virtual unsigned GetFreeSpace() = 0;
  virtual char CharAt(unsigned i) = 0;
  virtual bool IsEmpty() = 0;
};
