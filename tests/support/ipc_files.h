// Where the IPC objects of this user show on the file system, for tests that
// check they are made, refused or removed.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/shared_memory.h"

namespace testsupport {

// The file of the named semaphore whose platform name is made from name.
inline std::string SemaphoreFile(const std::string &name) {
  return "/dev/shm/sem." + plat::IpcObjectName(name.c_str()).substr(1);
}

inline bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The permission bits of path; 0 when it does not exist.
inline mode_t Mode(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace testsupport
