// Files that hold secrets of the producer (the saved logins, the user's
// settings): written whole through a temporary file in the same folder that is
// renamed over the target, the temporary file and so the result mode 0600
// whatever the umask. A wider mode of the file replaced is not kept: nobody
// but the user may read these files.
#pragma once

#include <cstddef>
#include <string>

#include "md/md.h"

class IEasyXML;

// Makes the file's folders and writes the bytes; false (the target as it was,
// no temporary file left) on any failure.
bool WriteSecretFile(const std::string &path, const char *data, size_t length);

// The record as an XML document (element or attribute form) written by
// WriteSecretFile.
bool SaveSecretXml(IEasyXML &xml, const std::string &path, const md::md_class &cls,
                   const void *record, bool attribute_form);
