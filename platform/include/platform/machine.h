// What the machine tells about itself: system name, distribution, when the
// system was installed, host name. Each gives an empty text (or 0) when the
// system will not say.
#pragma once

#include <ctime>
#include <string>

namespace plat {

// The kernel's system name (uname's sysname, "Linux"): it names the system,
// not a release, so it stays the same across upgrades.
std::string SystemName();

// The distribution's ID and VERSION_ID from its os-release file, blank
// separated ("debian 12"); ID alone when there is no version, "linux" when the
// file names no ID (the file format's default). Looks in /etc/os-release, then
// /usr/lib/os-release; empty when neither can be read.
std::string OsEdition();
// The same from the given file.
std::string OsEditionOf(const char *path);

// The birth time of the file, else its modification time; 0 when neither can
// be read.
time_t FileCreationTime(const char *path);

// When the system was installed: the creation time of /etc/machine-id (made
// once by the installer and kept across boots), else of "/"; 0 when neither
// can be read.
time_t SystemInstallTime();

// gethostname, at most 255 characters.
std::string HostName();

}  // namespace plat
