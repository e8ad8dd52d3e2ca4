// The console as tests read it: the console echo (platform/console_echo.h)
// writes its lines to fd 1 on a thread of its own, so a capture first lets
// the lines queued before it reach the old stdout, and waits for the lines
// queued during it before it ends. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/console_echo.h"

namespace testsupport {

inline void CaptureConsole() {
  plat::WaitEchoWritten();
  testing::internal::CaptureStdout();
}

inline std::string CapturedConsole() {
  plat::WaitEchoWritten();
  return testing::internal::GetCapturedStdout();
}

}  // namespace testsupport
