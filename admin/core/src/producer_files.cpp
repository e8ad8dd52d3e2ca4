// The machine's secret files (the saved logins, the user's settings) as they
// are found: a wider mode of an existing one tightened to 0600, and one that
// exists but does not load kept as "<name>.bad" before a fresh one replaces
// it. (They are written by admin/secret_file.h.)
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "producer_impl.h"

namespace producer {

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
