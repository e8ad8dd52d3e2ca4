/*
 * Interns texts: each distinct text is stored once in the hash set under the registered section,
 * and every call with equal text returns the same pointer.
 */
#include "string_pool.h"

#include <new>

namespace {
constexpr const char *kLockName = "CStringPool";
}  // namespace

CStringPool::CStringPool(IStrovaRoot *root) : section_(root, kLockName) {}

const char *CStringPool::Intern(const char *text) {
  if (!text) return nullptr;
  const std::string_view key(text);
  plat::CsGuard guard(section_.Section());
  auto it = texts_.find(key);
  if (it != texts_.end()) return it->c_str();
  try {
    // The transparent hash and compare let the lookup above work on the string_view without
    // building a string. Null comes back when the copy cannot be allocated.
    return texts_.emplace(key).first->c_str();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}
