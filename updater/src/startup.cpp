#include "updater/startup.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/bizfa_base.h"
#include "easy_xml.h"
#include "platform/console_echo.h"
#include "strova/log.h"
#include "strova/root.h"
#include "updater/live_updater.h"

namespace updater {
namespace {

std::atomic<StrovaQuickAccess *> g_quick{nullptr};
std::atomic<IEasyLog *> g_log{nullptr};
std::atomic<IEasyXML *> g_xml{nullptr};

constexpr const char *kLogFolder = "./tvx/udp_svb/";
constexpr const char *kProgramLog = "./log/qzupdater.log";
// Names of the run's log: kProgramLog, then "./log/qzupdater-2.log" and on.
constexpr int kProgramLogNames = 8;

// The run's log, appended to. Two updaters of one host may run at once (a
// host that exits while its updater starts leaves a post-mode updater beside
// the update-mode one), and a log file takes one writer: the second takes
// the next name instead of failing its start.
IEasyLog *OpenProgramLog(ILogFactory *logs) {
  if (IEasyLog *log = logs->OpenLog(kProgramLog, EASYLOG_TIME_MD_HMS)) return log;
  for (int i = 2; i <= kProgramLogNames; ++i) {
    char path[64];
    snprintf(path, sizeof path, "./log/qzupdater-%d.log", i);
    if (IEasyLog *log = logs->OpenLog(path, EASYLOG_TIME_MD_HMS)) return log;
  }
  return nullptr;
}

}  // namespace

StrovaQuickAccess *ProgramQuickAccess() {
  return g_quick.load();
}

IEasyLog *ProgramLog() {
  return g_log.load();
}

IEasyXML *ProgramXml() {
  return g_xml.load();
}

int RunUpdaterProgram(int argc, char **argv, ILiveUpdateSteps *steps) {
  if (!steps) {
    fprintf(stderr, "updater start refused: no steps\n");
    return 1;
  }
  // The program is ours: a standard stream whose reader is gone fails a
  // write instead of ending the run.
  signal(SIGPIPE, SIG_IGN);
  IStrovaRoot *root = nullptr;
  if (!__strova_create(&root, "strova.xml") || !root) return 1;
  // The standard logs are made with the quick-access table: their folder is
  // set first.
  ILogFactory *logs = root->GetLogFactory();
  if (logs) logs->SetLogFolder(kLogFolder);
  StrovaQuickAccess *quick = root->GetQuickAccess();
  if (!quick || !logs) return 1;
  g_quick.store(quick);
  // A current folder that cannot be written (a host started from "/") has
  // no place for the logs: the run goes on without them, since the records
  // it delivers are worth more than its log.
  IEasyLog *log = OpenProgramLog(logs);
  IEasyXML *xml = nullptr;
  if (!NewEasyXML(root, &xml) || !xml) return 1;
  // Kept for the whole process: the machine and its database use it until
  // the process ends.
  g_log.store(log);
  g_xml.store(xml);
  if (!InitBizFA(root)) return 1;

  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  auto machine = std::make_unique<CBizLiveUpdater>(root, xml, std::move(args), steps);
  bool started = false;
  try {
    std::thread worker([&machine] { machine->Start(); });
    started = true;
    worker.join();
  } catch (const std::system_error &) {
  }
  // clean_up ends the process: reaching here means the run stopped at a
  // result the graph does not accept (or never ran). Ending now lets go of
  // the instance lock, so a later updater can work for this host.
  machine->LogError("the run stopped at node %d after '%s' without clean_up",
                    machine->Automaton().GetCurNode(),
                    BizFAStateName(&live_update::Desc(), machine->Automaton().GetLastEvent()));
  LIVE_UPDATER_FAIL_AT(*machine);
  if (!started) LIVE_UPDATER_FAIL_AT(*machine);
  machine->CloseResources();
  plat::DrainEcho();
  _exit(kRunStoppedExitCode);
}

}  // namespace updater
