// Small tools of the administration program: a folder scan with file masks, a
// text splitter, a byte search and two text formatters. None keeps state, so
// any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct StrovaQuickAccess;

// Appends to out (never cleared) the paths of the files under folder whose
// names MatchFileMask selects: each folder's entries in byte order, names
// beginning with '.' skipped, sub-folders (with recurse) scanned depth first
// where they stand. A path is the folder, one separator and the relative
// path; a trailing '/' or '\\' of folder counts as that separator (written as
// '/'), else '/' is added. Links to files are listed as files; links to
// folders are never followed, so a link loop cannot recurse without end.
// With pause_ms > 0 the scan sleeps that long after every file. A null or
// empty folder or mask, or a folder that cannot be listed, adds nothing.
void EnumFolderFiles(const char *folder, const char *mask, std::vector<std::string> &out,
                     bool recurse, int pause_ms);

// True when the mask (its first 255 characters) selects the name, byte-wise
// and case-sensitive: '*' at the start or the end asks for a suffix or prefix
// (both: the rest anywhere in the name), neither an exact name; a leading '!'
// inverts the choice. Other '*' and '!' marks are dropped. An empty or null
// mask selects nothing.
bool MatchFileMask(const char *name, const char *mask);

// out := the pieces of text between occurrences of separator, matched as
// literal text: a separator at the start gives an empty first piece, two in a
// row an empty piece, one at the end no empty last piece. An empty or null
// text gives no piece; an empty or null separator the text as one piece.
void RegexSplit(std::vector<std::string> &out, const char *text, const char *separator);

// The first occurrence of the pattern's bytes in data; null when there is
// none. An empty pattern is found at data.
const char *FindBytes(const char *data, size_t data_length, const char *pattern,
                      size_t pattern_length);

// Writes "a.b.c.d" of the address's bytes from the lowest-valued up (an
// address in network byte order read on this little-endian machine prints in
// the usual order) into buffer, which holds at least 32 bytes; returns it.
char *IpToText(char *buffer, uint32_t address);

// "HH:MM:SS" of the time in UTC; empty when the time has no broken-down form.
std::string TimeOfDayText(time_t time);

// The framework clock's now (p_now of the quick-access table), else the
// system's; quick may be null.
time_t FrameworkNow(const StrovaQuickAccess *quick);
