// The machine's secret files (the saved logins, the user's settings): written
// whole through a temporary file in the same folder that is renamed over the
// target, both with mode 0600 whatever the umask, so a wider mode of an older
// file is tightened too; and a file that exists but does not load kept as
// "<name>.bad" before a fresh one replaces it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "common/paths.h"
#include "producer_impl.h"
#include "strova/easy_xml.h"

namespace producer {

namespace {

bool WriteAllTo(int fd, const char *data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool SaveSecretXml(IEasyXML &prototype, const std::string &path, const md::md_class *cls,
                   const void *record, bool attribute_form) {
  if (path.empty() || !cls || !record || !MakeFileDirs(path)) return false;
  std::unique_ptr<IEasyXML> xml(prototype.Clone());
  if (!xml) return false;
  int length = 0;
  char *text = xml->ToText(cls, record, attribute_form, &length);
  if (!text) return false;
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  bool ok = fd >= 0;
  if (ok) {
    ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0 && WriteAllTo(fd, text, static_cast<size_t>(length)) &&
         fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    // rename replaces the target in one step: no moment without it.
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
  }
  xml->FreeText(text);
  return ok;
}

bool TightenSecretMode(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 07777) == (S_IRUSR | S_IWUSR)) return true;
  return chmod(path.c_str(), S_IRUSR | S_IWUSR) == 0;
}

bool KeepBadFile(const std::string &path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return true;
  const std::string bad = path + ".bad";
  // rename replaces an older "<name>.bad"; what it keeps is as secret.
  if (rename(path.c_str(), bad.c_str()) != 0) return false;
  TightenSecretMode(bad);
  return true;
}

}  // namespace producer
