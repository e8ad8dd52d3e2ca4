// QzUpdater: the updater program. The service library starts it with its
// internal database as the only argument; everything else (the mode, the
// host, the server) is read from there. It shows no window, so it runs on
// hosts without a display. Exit status: 0 after the machine's clean-up, 1
// when the start failed or the run stopped short.
#include "updater/startup.h"
#include "updater/steps.h"

int main(int argc, char **argv) {
  // Lives as long as the process: the machine ends the process while using it.
  static updater::CLiveUpdateSteps steps;
  return updater::RunUpdaterProgram(argc, argv, &steps);
}
