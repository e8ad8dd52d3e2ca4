// Helpers the version check's sources share.
#pragma once

#include <functional>
#include <memory>
#include <string>

class IEasyXML;
class IStrovaRoot;

namespace updater {

using CheckLog = std::function<void(bool error, const std::string &line)>;

// A new XML object on root (the static build's root has no XML factory);
// null when none can be made.
std::unique_ptr<IEasyXML> NewXmlObject(IStrovaRoot *root);

// printf-style line to log (which may be empty).
void LogLine(const CheckLog &log, bool error, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace updater
