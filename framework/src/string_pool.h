// The root's string pool (slot 13). Copies sit in a hash set: only Intern
// reads it, so no order is ever seen, and a lookup stays one hash and one
// compare. Set nodes never move, so a copy's address is stable.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "service_support.h"
#include "strova/string_pool.h"

class CStringPool final : public IStringPool {
 public:
  explicit CStringPool(IStrovaRoot *root);
  ~CStringPool() = default;
  CStringPool(const CStringPool &) = delete;
  CStringPool &operator=(const CStringPool &) = delete;

  const char *Intern(const char *text) override;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  strova_svc::NamedSection section_;
  std::unordered_set<std::string, Hash, Equal> texts_;
};
