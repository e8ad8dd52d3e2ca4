// Secret files: a temporary file made by mkostemp (created 0600, then fchmod
// 0600 so that no umask narrows it to an unreadable file), written, flushed to
// the disk and renamed over the target.
#include "admin/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/paths.h"
#include "platform/file_lock.h"
#include "strova/easy_xml.h"

namespace {

constexpr mode_t kSecretMode = 0600;

}  // namespace

bool WriteSecretFile(const std::string &path, const char *data, size_t length) {
  if (path.empty() || (!data && length > 0)) return false;
  if (!MakeFileDirs(path)) return false;
  std::vector<char> temp(path.begin(), path.end());
  for (const char c : std::string(".XXXXXX")) temp.push_back(c);
  temp.push_back('\0');
  const plat::OpenedFile file(mkostemp(temp.data(), O_CLOEXEC));
  if (!file) return false;
  const bool written = fchmod(file.Fd(), kSecretMode) == 0 &&
                       plat::WriteAll(file.Fd(), data, length) && fsync(file.Fd()) == 0 &&
                       rename(temp.data(), path.c_str()) == 0;
  if (!written) unlink(temp.data());
  return written;
}

bool SaveSecretXml(IEasyXML &xml, const std::string &path, const md::md_class &cls,
                   const void *record, bool attribute_form) {
  int length = 0;
  char *text = xml.ToText(&cls, record, attribute_form, &length);
  if (!text) return false;
  const bool saved = length >= 0 && WriteSecretFile(path, text, static_cast<size_t>(length));
  xml.FreeText(text);
  return saved;
}
