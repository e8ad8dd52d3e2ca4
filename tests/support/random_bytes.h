// Reproducible bytes for module files: no repeating pattern, so a misplaced
// or repeated range changes the MD5.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace testsupport {

inline std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (char &c : bytes) c = static_cast<char>(engine());
  return bytes;
}

}  // namespace testsupport
