/*
 * Each CLiveUpdateSteps method here forwards the updater machine to the free function for the same
 * step and returns that function's result unchanged. The class adds no state or checks of its own,
 * so a step's behaviour is changed in the function it forwards to, not here.
 */
#include "updater/steps.h"

#include "updater/host_control.h"
#include "updater/host_replace.h"
#include "updater/module_download.h"
#include "updater/post_msg.h"

namespace updater {

// Gives op_false, marking the failure on the machine, when the machine's database path is empty or
// stat cannot find it.
int CLiveUpdateSteps::chk_start_param_pm(CBizLiveUpdater &m) { return ChkStartParamPm(m); }
// Sends the queued records in batches over one kvl connection. It gives op_true only once the
// queue is drained, and op_false when it gives up.
int CLiveUpdateSteps::exc_post_msg(CBizLiveUpdater &m) { return ExcPostMsg(m); }
int CLiveUpdateSteps::is_tovix_dll_old(CBizLiveUpdater &m) { return IsTovixDllOld(m); }
int CLiveUpdateSteps::get_last_tovix_dll(CBizLiveUpdater &m) { return GetLastTovixDll(m); }
int CLiveUpdateSteps::will_update_tovix_dll(CBizLiveUpdater &m) { return WillUpdateTovixDll(m); }
int CLiveUpdateSteps::wait_for_host_exit(CBizLiveUpdater &m) { return WaitForHostExit(m); }
int CLiveUpdateSteps::replace_tovix_dll(CBizLiveUpdater &m) { return ReplaceTovixDll(m); }
int CLiveUpdateSteps::is_restart_parent(CBizLiveUpdater &m) { return IsRestartParent(m); }
int CLiveUpdateSteps::restart_parent(CBizLiveUpdater &m) { return RestartParent(m); }
int CLiveUpdateSteps::combine_dl_list(CBizLiveUpdater &m) { return CombineDlList(m); }
int CLiveUpdateSteps::download_module(CBizLiveUpdater &m) { return DownloadModule(m); }
int CLiveUpdateSteps::wait_host_close(CBizLiveUpdater &m) { return WaitHostClose(m); }
int CLiveUpdateSteps::is_allow_terminate_host(CBizLiveUpdater &m) {
  return IsAllowTerminateHost(m);
}
int CLiveUpdateSteps::teminate_host(CBizLiveUpdater &m) { return TeminateHost(m); }
int CLiveUpdateSteps::will_backup(CBizLiveUpdater &m) { return WillBackup(m); }
int CLiveUpdateSteps::backup_local(CBizLiveUpdater &m) { return BackupLocal(m); }
int CLiveUpdateSteps::update_local(CBizLiveUpdater &m) { return UpdateLocal(m); }
int CLiveUpdateSteps::rallback(CBizLiveUpdater &m) { return Rallback(m); }
int CLiveUpdateSteps::save_old_host_md5_xml(CBizLiveUpdater &m) { return SaveOldHostMd5Xml(m); }
int CLiveUpdateSteps::save_new_host_md5_xml(CBizLiveUpdater &m) { return SaveNewHostMd5Xml(m); }

}  // namespace updater
