// The updater program's start: the framework root, the logs, the prototype
// XML object, the BizFA frame, then the live update machine on a worker
// thread while the caller waits. The program's main calls it once with its
// command line and the steps of the later Parts (live_update_steps.h); the
// process then ends inside: with 0 from the machine's clean_up, or with 1
// when the machine's run stopped without reaching clean_up (a result the
// graph does not accept), after the error record and clean_up's closes, so
// the instance lock is never held by a process that no longer works.
#pragma once

#include "updater/live_update_steps.h"

class IEasyLog;
class IEasyXML;
struct StrovaQuickAccess;

namespace updater {

// Exit code of a run that stopped before clean_up.
inline constexpr int kRunStoppedExitCode = 1;

// Returns only when the program cannot start: 1 for null steps (nothing is
// made) or when the root, its quick-access table or the prototype cannot be
// had. A log that cannot be opened (the current folder cannot be written) is
// left out, and the run goes on.
int RunUpdaterProgram(int argc, char **argv, ILiveUpdateSteps *steps);

// The process-wide values the start sets: the root's quick-access table, the
// program's named log and the prototype XML object; null before the start.
// The named log (null when none opened) is "./log/qzupdater.log", or
// "./log/qzupdater-2.log" and on while other updaters of the folder write the
// ones before; each run appends to it, and the machine's console texts go
// there (and to its echo). The machine's clean-up closes it.
StrovaQuickAccess *ProgramQuickAccess();
IEasyLog *ProgramLog();
IEasyXML *ProgramXml();

}  // namespace updater
