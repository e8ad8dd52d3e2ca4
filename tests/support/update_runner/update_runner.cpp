// tvx-update-runner: a test program, never shipped. It runs the real live
// update machine through the updater's start-up, in the updater's place (the
// service library starts it with the internal database as argv[1]), with
// steps that answer by script (scripted_steps.h) and record each step
// reached.
//
// Environment (never arguments: the library passes only the database):
//   TVX_RUNNER_SCRIPT  the script, e.g. "is_tovix_dll_old=59;rallback=60,59"
//   TVX_RUNNER_RECORD  file each step reached is appended to as
//                      "<name> <result>" lines (nothing recorded without it)
//
// Exit codes: those of the updater (0 after clean_up, 1 after a run that
// stopped or a start that failed), and 2 for a script that does not parse.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "scripted_steps.h"
#include "updater/startup.h"

int main(int argc, char **argv) {
  int record_fd = -1;
  if (const char *path = std::getenv("TVX_RUNNER_RECORD"); path && *path) {
    // Not inherited by what the machine starts (a restarted host).
    record_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (record_fd < 0) {
      fprintf(stderr, "tvx-update-runner: cannot open the record '%s'\n", path);
      return 2;
    }
  }
  // Lives as long as the process: the machine ends the process while using it.
  static update_runner::ScriptedSteps steps(record_fd);
  if (const char *script = std::getenv("TVX_RUNNER_SCRIPT"); script && *script) {
    std::string error;
    if (!steps.SetScript(script, &error)) {
      fprintf(stderr, "tvx-update-runner: %s\n", error.c_str());
      return 2;
    }
  }
  return updater::RunUpdaterProgram(argc, argv, &steps);
}
