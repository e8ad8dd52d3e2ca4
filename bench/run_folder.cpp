// Every benchmark program works in a folder of its own in the build tree,
// wherever it was started: the logs the framework, the service library and
// the machines write in the current folder land there, never in a source
// tree. The folder is entered before main, so a relative path given on the
// command line is taken from it too.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

struct RunFolder {
  RunFolder() {
    std::error_code error;
    std::filesystem::create_directories(BENCH_RUN_FOLDER, error);
    if (error || chdir(BENCH_RUN_FOLDER) != 0) {
      fprintf(stderr, "cannot work in %s\n", BENCH_RUN_FOLDER);
      _exit(1);
    }
  }
} const run_folder;

}  // namespace
