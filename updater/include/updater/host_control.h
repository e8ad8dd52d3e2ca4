// The host process and the service library's own replacement, for the live
// update machine: the handlers of wait_host_close, is_allow_terminate_host,
// teminate_host, wait_for_host_exit, is_restart_parent, restart_parent,
// is_tovix_dll_old, get_last_tovix_dll, will_update_tovix_dll and
// replace_tovix_dll (live_update_steps.h).
//
// The host is the host record's host_process_id together with its program
// file path_host_bin: a pid that now runs another program counts as exited,
// as a zombie does. Waits poll every 50 ms. Termination by id names
// path_host_bin as the program to end; by name it reaches only this user's
// processes and never the updater itself. The restart passes restart_param
// (server text) to StartProcess as arguments, never through a shell.
//
// The new library goes to path_abs_cur_tovix_dll, or to
// path_rlt_new_tovix_dll below dir_host_bin when the server names one; a
// relative path that leaves dir_host_bin is refused with the error record.
// It is written safely (a temporary file renamed over the old one, which
// keeps its mode), so a failed write leaves the old library whole.
#pragma once

#include "updater/live_updater.h"

namespace updater {

// The host process still runs (its pid, running path_host_bin).
bool IsHostRunning(CBizLiveUpdater &m);

// Checks the host until it has exited or max_sec_wait_host_close seconds
// have passed (0: checked once).
int WaitHostClose(CBizLiveUpdater &m);         // 59 exited / 60 still runs
int IsAllowTerminateHost(CBizLiveUpdater &m);  // 59 / 60 (TERMINATE_NONE)
// Ends the host by terminate_type; after success pauses
// sec_pause_after_host_terminate seconds. An unknown type: error record, 60.
int TeminateHost(CBizLiveUpdater &m);  // 59 / 60
// Waits without limit for the host to exit.
int WaitForHostExit(CBizLiveUpdater &m);  // replace_tovix_dll
// 60 when the host rejected the update, nothing was installed or
// b_restart_host_after_update is off; a host that still runs is restarted
// anyway, with a log line naming it.
int IsRestartParent(CBizLiveUpdater &m);  // 59 / 60
int RestartParent(CBizLiveUpdater &m);    // 59 / 60

// 59 when the allowed library is missing or its MD5 is not
// md5_last_tovix_md5 (compared without regard to case).
int IsTovixDllOld(CBizLiveUpdater &m);  // 59 / 60
// GET of url_file_tovix_dll (a body of at most 256 MiB) into NewTovixDll():
// 59 for bytes of md5_last_tovix_md5; else nothing held, error record, 60.
// An empty url_file_tovix_dll is an error line and 59 with nothing held, so
// the run goes on without updating the library.
int GetLastTovixDll(CBizLiveUpdater &m);     // 59 / 60
int WillUpdateTovixDll(CBizLiveUpdater &m);  // 59 / 60
int ReplaceTovixDll(CBizLiveUpdater &m);     // 59 / 60

}  // namespace updater
