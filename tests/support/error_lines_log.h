// A machine log for tests: a CBizFASaveAct that keeps each LogError line
// (formatted, without the line end) and writes no file. It needs no frame.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "common/bizfa_base.h"

namespace testsupport {

class ErrorLines : public CBizFASaveAct {
 public:
  ErrorLines() : CBizFASaveAct("ErrorLines", nullptr, 0) {}
  int Destroy() override { return 0; }
  IBizFAAutomaton *GetAutomaton() override { return nullptr; }
  bool OnBizMsg(IBizFAMachine *, int, void *, int) override { return false; }
  void LogError(const char *fmt, ...) override {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    lines.emplace_back(text);
  }
  std::vector<std::string> lines;
};

}  // namespace testsupport
