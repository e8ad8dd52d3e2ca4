// Interned texts: equal texts come back as one pointer that lives as long as
// the process.
#pragma once

// Operations are declared in slot order.
class IStringPool {
 public:
  // The pooled copy equal to text (byte-wise, case matters); null for a null
  // text or when no copy can be made.
  virtual const char *Intern(const char *text) = 0;

 protected:
  ~IStringPool() = default;
};
