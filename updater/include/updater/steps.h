// The live update machine's twenty later steps as the updater program runs
// them: each forwards to the function that does the work (module_download.h,
// host_control.h, host_replace.h, post_msg.h).
#pragma once

#include "updater/live_update_steps.h"

namespace updater {

class CLiveUpdateSteps final : public ILiveUpdateSteps {
 public:
  int chk_start_param_pm(CBizLiveUpdater &m) override;
  int exc_post_msg(CBizLiveUpdater &m) override;
  int is_tovix_dll_old(CBizLiveUpdater &m) override;
  int get_last_tovix_dll(CBizLiveUpdater &m) override;
  int will_update_tovix_dll(CBizLiveUpdater &m) override;
  int wait_for_host_exit(CBizLiveUpdater &m) override;
  int replace_tovix_dll(CBizLiveUpdater &m) override;
  int is_restart_parent(CBizLiveUpdater &m) override;
  int restart_parent(CBizLiveUpdater &m) override;
  int combine_dl_list(CBizLiveUpdater &m) override;
  int download_module(CBizLiveUpdater &m) override;
  int wait_host_close(CBizLiveUpdater &m) override;
  int is_allow_terminate_host(CBizLiveUpdater &m) override;
  int teminate_host(CBizLiveUpdater &m) override;
  int will_backup(CBizLiveUpdater &m) override;
  int backup_local(CBizLiveUpdater &m) override;
  int update_local(CBizLiveUpdater &m) override;
  int rallback(CBizLiveUpdater &m) override;
  int save_old_host_md5_xml(CBizLiveUpdater &m) override;
  int save_new_host_md5_xml(CBizLiveUpdater &m) override;
};

}  // namespace updater
