// The console as tests read it: the console echo (platform/console_echo.h)
// writes its lines to fd 1 on a thread of its own, so a capture first lets
// the lines queued before it reach the old stdout, and waits for the lines
// queued during it before it ends. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dead_pipe.h"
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

// Runs calls in a forked child with each console in turn (a full pipe never
// read, a pipe whose reader is gone, a pipe that is read): the child must end
// with 0 within 30 s and calls must give expected; a console that reads must
// start with first_lines.
inline void ExpectCallsSurviveEveryConsole(const std::function<int()> &calls, int expected,
                                           const std::string &first_lines) {
  for (Console console : {Console::kFull, Console::kClosed, Console::kRead}) {
    SCOPED_TRACE(static_cast<int>(console));
    const ChildOutcome outcome = RunWithConsole(
        console,
        [&] {
          const int result = calls();
          // The child ends with _exit: a console that reads gets its lines first.
          if (console == Console::kRead) plat::WaitEchoWritten();
          return std::to_string(result);
        },
        30);
    ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << DescribeStatus(outcome.status);
    EXPECT_EQ(outcome.report, std::to_string(expected));
    if (console == Console::kRead) {
      EXPECT_EQ(outcome.console.substr(0, first_lines.size()), first_lines)
          << outcome.console.substr(0, 200);
    }
  }
}

}  // namespace testsupport
