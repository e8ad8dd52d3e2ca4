/*
 * Thin wrappers over platform queries, plus a machine id made of the OS name, the host name and
 * the install date joined by '-', and a platform text made of the OS name and edition.
 */
#include "common/machine_id.h"

#include "common/paths.h"
#include "common/time_text.h"
#include "platform/instance_lock.h"
#include "platform/machine.h"

std::string GetOsName() {
  return plat::SystemName();
}

std::string GetOsEdition() {
  return plat::OsEdition();
}

time_t GetInstallDate() {
  return plat::SystemInstallTime();
}

std::string GetComputerNameText() {
  return plat::HostName();
}

std::string DateToText(time_t t) {
  // A zero time falls back to the current time. Only the text before the first space is kept, or
  // all of it when there is no space.
  const std::string text = TimeToText(t ? t : time(nullptr), 0);
  return text.substr(0, text.find(' '));
}

std::string MakeMachineId() {
  return GetOsName() + "-" + GetComputerNameText() + "-" + DateToText(GetInstallDate());
}

std::string MakePlatformText() {
  return GetOsName() + " " + GetOsEdition();
}

std::string GetFileName(const char *path) {
  return GetFileNamePart(GetFullPath(path).c_str());
}

bool IsMutexExist(const char *name) {
  return plat::IsInstanceLockHeld(name);
}
