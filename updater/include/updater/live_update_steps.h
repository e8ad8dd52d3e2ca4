// The live update machine's steps that belong to post-message delivery, the
// module download, and the host's shutdown, backup, replacement and restart.
// The machine (live_updater.h) runs every other id itself; for these twenty
// its handler calls the operation of the same name with the machine and
// returns what the operation returns, unchanged: an id the graph accepts at
// that node (59 yes, 60 no, or the id the operation's description names), 0
// to rest, or -1 / -2 for an error the runner reports.
//
// An operation reads and changes the machine through its public accessors
// (the host record, the project description, the module lists, the install
// and rollback lists, the library bytes, the logs and the error record) and
// may block (waits for the host, retries of a download).
#pragma once

#include <iterator>

// The machine's ids (its own numbering: other machines use some of these
// names with other numbers). Misspellings are the names' own.
namespace live_update {
enum Id : int {
  biz_fa_start = 1,
  biz_fa_end = 2,
  init_program = 3,
  regsiter_metadata = 4,
  get_start_param = 5,
  chk_start_param = 6,
  open_internal_db = 7,
  accept_host_prg = 8,
  chk_run_mode = 9,
  mode_update = 10,
  mode_post_msg = 11,
  mode_gui_download = 12,
  chk_start_param_pm = 13,
  exc_post_msg = 14,
  chk_start_param_udp = 15,
  run_one_instance = 16,
  create_ip_modules = 17,
  chk_host_parma = 18,
  load_host_md5_xml = 19,
  save_old_host_md5_xml = 20,
  save_new_host_md5_xml = 21,
  is_tovix_dll_old = 22,
  get_last_tovix_dll = 23,
  will_update_tovix_dll = 24,
  wait_for_host_exit = 25,
  replace_tovix_dll = 26,
  check_prj_ver = 27,
  ver_network_prbm = 28,
  ver_error = 29,
  ver_last = 30,
  ver_direct_replace = 31,
  ver_close_replcae = 32,
  inform_ver_last = 33,
  inform_new_version = 34,
  inform_ver_chk_err = 35,
  combine_dl_list = 36,
  download_module = 37,
  dl_fail = 38,
  dl_error = 39,
  dl_ok = 40,
  dl_finish = 41,
  inform_version_ready = 42,
  will_backup = 43,
  backup_local = 44,
  update_local = 45,
  rallback = 46,
  inform_host_to_close = 47,
  wait_host_close = 48,
  is_allow_terminate_host = 49,
  teminate_host = 50,
  is_restart_parent = 51,
  restart_parent = 52,
  clean_up = 53,
  sleep_for_conn = 54,
  host_confirm = 55,
  host_reject = 56,
  op_break = 57,
  op_continue = 58,
  op_true = 59,
  op_false = 60,
  op_true_not = 61,
  op_false_not = 62,
  mode_error = 63,
  kIdCount = 63,
};
}  // namespace live_update

class CBizLiveUpdater;

class ILiveUpdateSteps {
 public:
  virtual ~ILiveUpdateSteps() = default;

  // ---- Post-message mode ---------------------------------------------------
  virtual int chk_start_param_pm(CBizLiveUpdater &m) = 0;  // 59 / 60
  virtual int exc_post_msg(CBizLiveUpdater &m) = 0;        // 59 / 60

  // ---- The service library's own replacement --------------------------------
  virtual int is_tovix_dll_old(CBizLiveUpdater &m) = 0;       // 59 / 60
  virtual int get_last_tovix_dll(CBizLiveUpdater &m) = 0;     // 59 / 60 (retried after a pause)
  virtual int will_update_tovix_dll(CBizLiveUpdater &m) = 0;  // 59 / 60
  virtual int wait_for_host_exit(CBizLiveUpdater &m) = 0;     // 26 replace_tovix_dll
  virtual int replace_tovix_dll(CBizLiveUpdater &m) = 0;      // 59 / 60
  virtual int is_restart_parent(CBizLiveUpdater &m) = 0;      // 59 / 60
  virtual int restart_parent(CBizLiveUpdater &m) = 0;         // 59 / 60

  // ---- After the host's consent ---------------------------------------------
  virtual int combine_dl_list(CBizLiveUpdater &m) = 0;  // 37 download_module
  // 38 dl_fail, 39 dl_error, 40 dl_ok or 41 dl_finish
  virtual int download_module(CBizLiveUpdater &m) = 0;
  virtual int wait_host_close(CBizLiveUpdater &m) = 0;          // 59 / 60
  virtual int is_allow_terminate_host(CBizLiveUpdater &m) = 0;  // 59 / 60
  virtual int teminate_host(CBizLiveUpdater &m) = 0;            // 59 / 60
  virtual int will_backup(CBizLiveUpdater &m) = 0;              // 59 / 60
  virtual int backup_local(CBizLiveUpdater &m) = 0;             // 59 / 60
  virtual int update_local(CBizLiveUpdater &m) = 0;             // 59 / 60
  virtual int rallback(CBizLiveUpdater &m) = 0;                 // 59 / 60 (repeated after a pause)
  virtual int save_old_host_md5_xml(CBizLiveUpdater &m) = 0;    // 59
  virtual int save_new_host_md5_xml(CBizLiveUpdater &m) = 0;    // 59
};

// The operation of each step id, for whoever handles the steps by id.
struct LiveUpdateStep {
  int id;
  const char *name;
  int (ILiveUpdateSteps::*op)(CBizLiveUpdater &m);
};

inline constexpr LiveUpdateStep kLiveUpdateSteps[] = {
    {live_update::chk_start_param_pm, "chk_start_param_pm", &ILiveUpdateSteps::chk_start_param_pm},
    {live_update::exc_post_msg, "exc_post_msg", &ILiveUpdateSteps::exc_post_msg},
    {live_update::save_old_host_md5_xml, "save_old_host_md5_xml",
     &ILiveUpdateSteps::save_old_host_md5_xml},
    {live_update::save_new_host_md5_xml, "save_new_host_md5_xml",
     &ILiveUpdateSteps::save_new_host_md5_xml},
    {live_update::is_tovix_dll_old, "is_tovix_dll_old", &ILiveUpdateSteps::is_tovix_dll_old},
    {live_update::get_last_tovix_dll, "get_last_tovix_dll", &ILiveUpdateSteps::get_last_tovix_dll},
    {live_update::will_update_tovix_dll, "will_update_tovix_dll",
     &ILiveUpdateSteps::will_update_tovix_dll},
    {live_update::wait_for_host_exit, "wait_for_host_exit", &ILiveUpdateSteps::wait_for_host_exit},
    {live_update::replace_tovix_dll, "replace_tovix_dll", &ILiveUpdateSteps::replace_tovix_dll},
    {live_update::combine_dl_list, "combine_dl_list", &ILiveUpdateSteps::combine_dl_list},
    {live_update::download_module, "download_module", &ILiveUpdateSteps::download_module},
    {live_update::will_backup, "will_backup", &ILiveUpdateSteps::will_backup},
    {live_update::backup_local, "backup_local", &ILiveUpdateSteps::backup_local},
    {live_update::update_local, "update_local", &ILiveUpdateSteps::update_local},
    {live_update::rallback, "rallback", &ILiveUpdateSteps::rallback},
    {live_update::wait_host_close, "wait_host_close", &ILiveUpdateSteps::wait_host_close},
    {live_update::is_allow_terminate_host, "is_allow_terminate_host",
     &ILiveUpdateSteps::is_allow_terminate_host},
    {live_update::teminate_host, "teminate_host", &ILiveUpdateSteps::teminate_host},
    {live_update::is_restart_parent, "is_restart_parent", &ILiveUpdateSteps::is_restart_parent},
    {live_update::restart_parent, "restart_parent", &ILiveUpdateSteps::restart_parent},
};

// The step of id; null when id is not a step.
inline const LiveUpdateStep *FindLiveUpdateStep(int id) {
  for (const LiveUpdateStep &step : kLiveUpdateSteps) {
    if (step.id == id) return &step;
  }
  return nullptr;
}

static_assert(std::size(kLiveUpdateSteps) == 20);
