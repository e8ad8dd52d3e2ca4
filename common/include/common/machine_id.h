// How the programs name the machine they run on, and three small
// helpers. No state, so the service library and the administration program
// share it.
//
// On this platform the names come from the kernel and the distribution:
// the OS name is the system name (it is part of the program identity the
// server counts, so it must not change with a kernel or distribution
// upgrade), the edition is the distribution and its version, the install
// date is when /etc/machine-id was made.
#pragma once

#include <ctime>
#include <string>

// The system name ("Linux"); empty when the system will not say.
std::string GetOsName();

// The distribution's id and version ("debian 12"); empty without an
// os-release file.
std::string GetOsEdition();

// When the system was installed; 0 when that cannot be read.
time_t GetInstallDate();

// The host name, at most 255 characters.
std::string GetComputerNameText();

// "YYYY-MM-DD" of t in UTC; t = 0 means now.
std::string DateToText(time_t t);

// "<OS name>-<computer name>-<install date>", the default program identity.
// Without a readable install date the date is today's.
std::string MakeMachineId();

// "<OS name> <edition>", the platform text of the connect request (the record
// cuts it to its width).
std::string MakePlatformText();

// The file name (with extension) of the full path of path; empty when the
// path ends in a separator or the full path cannot be made.
std::string GetFileName(const char *path);

// True when someone (this process included) holds the single-instance lock
// of name, as CheckSingleInstance takes it. Makes and holds nothing; a name
// that cannot be mapped to a lock file gives false.
bool IsMutexExist(const char *name);
