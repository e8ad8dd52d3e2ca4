// The graphics library's start and stop around the program's life. The
// windows draw through wxWidgets, which needs no start of its own, so both
// have nothing to do and cannot fail; the machine keeps the token and hands
// it back as the program always did.
#pragma once

#include <cstdint>

class CGdiplusInit {
 public:
  // *token := a non-zero token; always true.
  static bool Startup(uintptr_t *token) {
    if (token) *token = 1;
    return true;
  }
  static void Shutdown(uintptr_t token) { (void)token; }
};
