// The entries of a backup archive, read back with minizip's reader.
#pragma once

#include <unzip.h>

#include <map>
#include <string>

namespace updater_test {

// Every entry of the archive: name -> bytes. An entry that cannot be read
// whole shows as "<unreadable>" (the reading stops there) or with the bytes
// "<bad entry>"; no archive at all gives none.
inline std::map<std::string, std::string> ReadZip(const std::string &path) {
  std::map<std::string, std::string> out;
  unzFile zip = unzOpen64(path.c_str());
  if (!zip) return out;
  for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
    char name[512];
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
        unzOpenCurrentFile(zip) != UNZ_OK) {
      out["<unreadable>"] = "";
      break;
    }
    std::string bytes(info.uncompressed_size, '\0');
    const int n = bytes.empty() ? 0 : unzReadCurrentFile(zip, bytes.data(), bytes.size());
    if (n != static_cast<int>(bytes.size()) || unzCloseCurrentFile(zip) != UNZ_OK) {
      bytes = "<bad entry>";
    }
    out[name] = bytes;
  }
  unzClose(zip);
  return out;
}

}  // namespace updater_test
