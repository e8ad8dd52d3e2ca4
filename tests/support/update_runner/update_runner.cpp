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
//   TVX_RUNNER_REAL    when not empty, the steps the script does not name
//                      are the updater's own (the program is then QzUpdater
//                      with a record)
//   TVX_RUNNER_PAUSE   "CALL:N:TEXT": the process stops for good just before
//                      the N-th call of CALL whose path holds TEXT (empty
//                      TEXT: any), after recording "pause CALL <path>", so
//                      a test can kill it at that point of the work. CALL is
//                      "rename" (the path: its new name; every safe write
//                      ends so) or "zip_entry" (the name of an entry the
//                      backup archive is about to start)
//
// Exit codes: those of the updater (0 after clean_up, 1 after a run that
// stopped or a start that failed), and 2 for a script or a pause that does
// not parse.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scripted_steps.h"
#include "updater/startup.h"
#include "updater/steps.h"

namespace {

int g_record_fd = -1;

// Where the test asked the process to stop; call empty: nowhere.
struct PausePoint {
  std::string call;
  int n = 0;
  std::string text;
  std::atomic<int> seen{0};
};
PausePoint g_pause;

bool ParsePause(const std::string &spec) {
  const size_t first = spec.find(':');
  const size_t second = first == std::string::npos ? first : spec.find(':', first + 1);
  if (second == std::string::npos) return false;
  const std::string call = spec.substr(0, first);
  const char *from = spec.data() + first + 1;
  const char *to = spec.data() + second;
  const auto [end, ec] = std::from_chars(from, to, g_pause.n);
  if (ec != std::errc() || end != to || g_pause.n < 1) return false;
  if (call != "rename" && call != "zip_entry") return false;
  g_pause.call = call;
  g_pause.text = spec.substr(second + 1);
  return true;
}

// Stops this process for good when this call is the one asked for.
void MaybePause(const char *call, const char *path) {
  if (g_pause.call != call || !path || !strstr(path, g_pause.text.c_str())) return;
  if (++g_pause.seen != g_pause.n) return;
  const std::string line = std::string("pause ") + call + " " + path + "\n";
  if (g_record_fd >= 0 && write(g_record_fd, line.data(), line.size()) < 0) {
    // The test then waits in vain and says so.
  }
  for (;;) pause();
}

}  // namespace

// The program's own definitions come before the C library's and minizip's:
// every call of the machine's code reaches these first.
extern "C" int rename(const char *from, const char *to) noexcept {
  MaybePause("rename", to);
  return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

extern "C" int zipOpenNewFileInZip4_64(zipFile file, const char *filename,
                                       const zip_fileinfo *zipfi, const void *extrafield_local,
                                       uInt size_extrafield_local, const void *extrafield_global,
                                       uInt size_extrafield_global, const char *comment, int method,
                                       int level, int raw, int windowBits, int memLevel,
                                       int strategy, const char *password, uLong crcForCrypting,
                                       uLong versionMadeBy, uLong flagBase, int zip64) {
  MaybePause("zip_entry", filename);
  using Open =
      int (*)(zipFile, const char *, const zip_fileinfo *, const void *, uInt, const void *, uInt,
              const char *, int, int, int, int, int, int, const char *, uLong, uLong, uLong, int);
  static const Open next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "zipOpenNewFileInZip4_64"));
  if (!next) return ZIP_INTERNALERROR;
  return next(file, filename, zipfi, extrafield_local, size_extrafield_local, extrafield_global,
              size_extrafield_global, comment, method, level, raw, windowBits, memLevel, strategy,
              password, crcForCrypting, versionMadeBy, flagBase, zip64);
}

int main(int argc, char **argv) {
  if (const char *path = std::getenv("TVX_RUNNER_RECORD"); path && *path) {
    // Not inherited by what the machine starts (a restarted host).
    g_record_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_record_fd < 0) {
      fprintf(stderr, "tvx-update-runner: cannot open the record '%s'\n", path);
      return 2;
    }
  }
  if (const char *spec = std::getenv("TVX_RUNNER_PAUSE"); spec && *spec && !ParsePause(spec)) {
    fprintf(stderr, "tvx-update-runner: not a pause: '%s'\n", spec);
    return 2;
  }
  // Live as long as the process: the machine ends the process while using
  // them.
  static update_runner::ScriptedSteps steps(g_record_fd);
  static updater::CLiveUpdateSteps real;
  if (const char *script = std::getenv("TVX_RUNNER_SCRIPT"); script && *script) {
    std::string error;
    if (!steps.SetScript(script, &error)) {
      fprintf(stderr, "tvx-update-runner: %s\n", error.c_str());
      return 2;
    }
  }
  if (const char *use_real = std::getenv("TVX_RUNNER_REAL"); use_real && *use_real) {
    steps.SetDelegate(&real);
  }
  return updater::RunUpdaterProgram(argc, argv, &steps);
}
