// The host process and the service library's own replacement, for the live
// update machine: the handlers of wait_host_close, is_allow_terminate_host,
// teminate_host, wait_for_host_exit, is_restart_parent, restart_parent,
// is_tovix_dll_old, get_last_tovix_dll, will_update_tovix_dll and
// replace_tovix_dll (live_update_steps.h).
//
// The host is the host record's host_process_id together with its program
// file path_host_bin: a pid that now runs another program counts as exited,
// as a zombie does.
#pragma once

#include "updater/live_updater.h"

namespace updater {

// The host process still runs (its pid, running path_host_bin).
bool IsHostRunning(CBizLiveUpdater &m);

int WaitHostClose(CBizLiveUpdater &m);         // 59 exited / 60 still runs
int IsAllowTerminateHost(CBizLiveUpdater &m);  // 59 / 60
int TeminateHost(CBizLiveUpdater &m);          // 59 / 60
int WaitForHostExit(CBizLiveUpdater &m);       // replace_tovix_dll
int IsRestartParent(CBizLiveUpdater &m);       // 59 / 60
int RestartParent(CBizLiveUpdater &m);         // 59 / 60

int IsTovixDllOld(CBizLiveUpdater &m);       // 59 / 60
int GetLastTovixDll(CBizLiveUpdater &m);     // 59 / 60
int WillUpdateTovixDll(CBizLiveUpdater &m);  // 59 / 60
int ReplaceTovixDll(CBizLiveUpdater &m);     // 59 / 60

}  // namespace updater
