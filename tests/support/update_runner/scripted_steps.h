// Steps of the live update machine that answer by script and record each
// step reached: the runner's steps, and the in-process machine tests'.
//
// By default they answer as a run with nothing to fetch, replace or restart:
// the questions is_tovix_dll_old, will_update_tovix_dll, will_backup,
// is_allow_terminate_host, is_restart_parent and chk_start_param_pm say no
// (60); combine_dl_list gives download_module (37), download_module gives
// dl_finish (41); wait_for_host_exit gives replace_tovix_dll (26), its only
// success; every other step succeeds (59).
//
// A script sets results per step and per call: entries "name=r1,r2,..."
// separated by ';', blanks or line breaks. Call k of the step gets rk; after
// the last one the last repeats. "rallback=60,59" makes a rollback fail once.
//
// With a delegate, every step that neither the script nor a hook answers is
// done by the delegate (the updater's own steps) in place of the default.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "updater/live_update_steps.h"

namespace update_runner {

// The default answer of a step id; -1 for an id that is no step.
int DefaultResult(int id);

class ScriptedSteps : public ILiveUpdateSteps {
 public:
  // record_fd: where each step reached is appended as "<name> <result>\n"
  // (one write per line); -1 for none.
  explicit ScriptedSteps(int record_fd = -1) : record_fd_(record_fd) {}

  // Parses a script; false with the fault in *error (nothing changed).
  bool SetScript(const std::string &script, std::string *error);
  // The step's answer is hook's result from then on (a test looks at the
  // machine there); the call is recorded as any other.
  void SetHook(int id, std::function<int(CBizLiveUpdater &)> hook);
  // Steps not scripted are done by real from then on; null for the defaults.
  void SetDelegate(ILiveUpdateSteps *real);
  // The ids reached so far, in order.
  std::vector<int> Calls();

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

 private:
  // The answer of call n of id, recorded.
  int Answer(int id, CBizLiveUpdater &m);

  int record_fd_;
  std::mutex mutex_;
  std::map<int, std::vector<int>> script_;
  std::map<int, std::function<int(CBizLiveUpdater &)>> hooks_;
  ILiveUpdateSteps *delegate_ = nullptr;
  std::map<int, size_t> counts_;
  std::vector<int> calls_;
};

}  // namespace update_runner
