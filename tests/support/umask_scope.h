// The process's umask set for a scope (process-wide: keep the scope to the
// writes under test).
#pragma once

#include <sys/stat.h>

namespace testsupport {

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : before_(umask(mask)) {}
  ~UmaskScope() { umask(before_); }
  UmaskScope(const UmaskScope &) = delete;
  UmaskScope &operator=(const UmaskScope &) = delete;

 private:
  mode_t before_;
};

}  // namespace testsupport
