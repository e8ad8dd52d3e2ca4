// Process-level services.
#pragma once

namespace plat {

// Ends the own process at once with exit code -1, running no exit handlers.
[[noreturn]] void TerminateSelf();

// Opens a file in the user's viewer (xdg-open) without a shell and without
// waiting for it; nothing happens when no viewer is installed.
void OpenForUser(const char *path);

}  // namespace plat
