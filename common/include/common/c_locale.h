// The C locale for numbers on the wire: whatever locale the host process set,
// the system writes and reads "1.5", never "1,5".
#pragma once

#include <locale.h>

// The process's C locale object, made once and kept; null only when the C
// library could not make it (callers then run in the thread's own locale).
inline locale_t GetCLocale() {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return c_locale;
}

// Switches the calling thread to the C locale for its lifetime, so the printf
// and strto families format and read numbers in the wire form.
class CLocaleScope {
 public:
  CLocaleScope() {
    if (locale_t c_locale = GetCLocale()) previous_ = uselocale(c_locale);
  }
  ~CLocaleScope() {
    if (previous_) uselocale(previous_);
  }
  CLocaleScope(const CLocaleScope &) = delete;
  CLocaleScope &operator=(const CLocaleScope &) = delete;

 private:
  locale_t previous_ = nullptr;
};
