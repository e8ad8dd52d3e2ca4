// Files for module tests: bytes written under a folder made on the way, and
// the upper-case MD5 the module rows carry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/guid_md5_base64.h"

namespace testsupport {

inline void WriteBytes(const std::string &path, const std::string &bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string Md5Of(const std::string &bytes) {
  CEasyMD5 md5;
  return md5.Hash(bytes.data(), static_cast<int64_t>(bytes.size()));
}

}  // namespace testsupport
