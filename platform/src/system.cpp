/*
 * Ends the process at once, or opens a path in the user's desktop handler by spawning xdg-open,
 * found through PATH, with inherited descriptors above stderr closed.
 */
#include "platform/system.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char **environ;

namespace plat {

void TerminateSelf() {
  // _exit skips atexit handlers and stdio flushing; the -1 shows up as exit status 255.
  _exit(-1);
}

void OpenForUser(const char *path) {
  if (!path) return;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  char program[] = "xdg-open";
  char *argv[] = {program, const_cast<char *>(path), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  // Reap this child only, without waiting for the viewer here.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace plat
