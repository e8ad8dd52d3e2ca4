// The flows of the live update machine, walked over its real descriptor with
// the real result mappers and fixed results; every other handler answers by
// script (a step, a check, the version check's outcome, a notice's reply).
// The ids run must read as the flow's words.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/bizfa_base.h"
#include "platform/clock.h"
#include "scripted_steps.h"
#include "strova_root.h"
#include "temp_dir.h"
#include "updater/live_updater.h"

namespace flow_test {
namespace {

using namespace live_update;

// Linear search over ids 1..kIdCount by state name; returns -1 when no id matches, which SetScript
// takes as a cue to parse a number instead.
int IdNamed(const std::string &name) {
  for (int id = 1; id <= kIdCount; ++id) {
    if (name == BizFAStateName(&live_update::Desc(), id)) return id;
  }
  return -1;
}

// The machine's graph with scripted handlers in place of the real ones.
class CFlowMachine : public CBizFASaveAct {
 public:
  // Wires the automaton to the real descriptor with one scripted handler per id; defined after
  // kFlowHandlers.
  CFlowMachine();

  // Returns 0 without deleting anything, since the machine lives on the test's stack.
  int Destroy() override { return 0; }  // owned by the test
  // Declines every message; the flows here are driven only by handler results.
  bool OnBizMsg(IBizFAMachine *, int, void *, int) override { return false; }
  // The automaton whose handlers are the Handle instantiations below.
  IBizFAAutomaton *GetAutomaton() override { return &fa_; }
  CBizFAAutomaton &fa() { return fa_; }

  // "name=r1,r2,...;..." : call k of the id gets rk, the last repeating.
  void SetScript(const std::string &script) {
    // The script is split on ';' into entries, and each entry on '=' into an id name and its
    // comma-separated results.
    std::istringstream in(script);
    std::string entry;
    while (std::getline(in, entry, ';')) {
      const size_t eq = entry.find('=');
      // A malformed entry or an unknown id name fails the test rather than being skipped.
      ASSERT_NE(eq, std::string::npos) << entry;
      const int id = IdNamed(entry.substr(0, eq));
      ASSERT_GT(id, 0) << entry;
      std::istringstream values(entry.substr(eq + 1));
      std::string value;
      while (std::getline(values, value, ',')) {
        // A value that names an id becomes that id; any other value goes through std::stoi, so a
        // number stays a number. For example, "download_module=dl_ok,dl_fail,dl_finish" gives
        // dl_ok, then dl_fail, then dl_finish for every later call.
        const int result = IdNamed(value);
        script_[id].push_back(result > 0 ? result : std::stoi(value));
      }
    }
  }

  // Joins the names of the ids that ran with single spaces, in the form the Flow::words strings
  // use.
  std::string RanNames() const {
    std::string names;
    for (int id : ran_)
      names += (names.empty() ? "" : " ") + std::string(BizFAStateName(&live_update::Desc(), id));
    return names;
  }

  // One instantiation per id. The call is recorded first. The op_true, op_false, host_confirm and
  // sleep_for_conn ids use the real mappers on the target node; other ids take a fixed result if
  // one exists, then the scripted one, then the default.
  template <int Id>
  int Handle(intptr_t) {
    ran_.push_back(Id);
    // A script that loops is cut off, not run for ever.
    if (ran_.size() > 400) return -2;
    // Read before dispatching, because the mappers pick their result from the node the automaton
    // is heading to.
    const int target = fa_.GetTargetNode();
    switch (Id) {
      case op_true:
        return OpTrueNext(target);
      case op_false:
        return OpFalseNext(target);
      case host_confirm:
        return HostConfirmNext(target);
      case sleep_for_conn:
        return SleepForConnNext(target);
      case clean_up:
        return 0;  // rests at its node, as with the ending hook
      default:
        break;
    }
    if (const int fixed = FixedResult(Id); fixed >= 0) return fixed;
    // Counted per id and only when no fixed result applies; the call index is 0-based, and past
    // the script's end the last value repeats.
    const size_t call = calls_[Id]++;
    if (auto it = script_.find(Id); it != script_.end()) {
      return it->second[call < it->second.size() ? call : it->second.size() - 1];
    }
    return DefaultResult(Id);
  }

 private:
  // The steps answer as the runner's do by default (no to every question);
  // every other handler succeeds.
  static int DefaultResult(int id) {
    // Steps known to FindLiveUpdateStep answer as the runner does by default. Among the rest,
    // these three route an unscripted run onto the update path ending in ver_last, and every other
    // id gives op_true.
    if (FindLiveUpdateStep(id)) return update_runner::DefaultResult(id);
    switch (id) {
      case accept_host_prg:
        return chk_run_mode;
      case chk_run_mode:
        return mode_update;
      case check_prj_ver:
        return ver_last;
      default:
        return op_true;
    }
  }

  CBizFAAutomaton fa_;
  // Every id handled, in order, including ids that only map results.
  std::vector<int> ran_;
  // Scripted results per id, filled by SetScript.
  std::map<int, std::vector<int>> script_;
  // How many times each scripted id has been called, used as the index into script_.
  std::map<int, size_t> calls_;
};

template <size_t... I>
constexpr std::array<BizFAHandler, sizeof...(I)> MakeHandlers(std::index_sequence<I...>) {
  return {BizFAHandlerOf<&CFlowMachine::Handle<static_cast<int>(I) + 1>>...};
}

// Built at compile time, with one handler for each of the kIdCount ids.
constexpr auto kFlowHandlers = MakeHandlers(std::make_index_sequence<kIdCount>());

// Both the save-act base and the automaton share the live updater's descriptor; SetOwner lets the
// automaton call the Handle members on this object.
CFlowMachine::CFlowMachine()
    : CBizFASaveAct(CBizLiveUpdater::kClassName, &live_update::Desc(), 0),
      fa_(&live_update::Desc(), kFlowHandlers.data(), MachineLock()) {
  fa_.SetOwner(this);
}

// Each fragment after kStart begins with a space, so concatenating them reads as one trace.
const std::string kStart =
    "biz_fa_start init_program op_true regsiter_metadata op_true get_start_param op_true "
    "chk_start_param op_true open_internal_db op_true accept_host_prg chk_run_mode";
const std::string kUpdate =
    " mode_update chk_start_param_udp op_true run_one_instance op_true create_ip_modules op_true "
    "chk_host_parma op_true load_host_md5_xml op_true is_tovix_dll_old op_false check_prj_ver";
// Unscripted, both questions here map to op_false, so the run ends at clean_up without a restart.
const std::string kEnd = " will_update_tovix_dll op_false is_restart_parent op_false clean_up";
// The download loop of one module fetched after a failure and one at once.
const std::string kDownload =
    " combine_dl_list download_module dl_ok download_module dl_fail sleep_for_conn "
    "download_module dl_finish op_true";

// name labels the case, script uses SetScript's format, and words is the full trace RanNames must
// produce.
struct Flow {
  const char *name;
  const char *script;
  std::string words;
};

// Rows that do not script download_module expect dl_finish at once. The "rallback=60,59" and
// "get_last_tovix_dll=60,59" rows fail once and succeed after sleep_for_conn.
const Flow kFlows[] = {
    {"up to date", "check_prj_ver=ver_last",
     kStart + kUpdate + " ver_last inform_ver_last op_true" + kEnd},
    {"a failed start step still checks the parameters", "init_program=60;chk_start_param=60",
     "biz_fa_start init_program op_false chk_start_param op_false clean_up"},
    {"a failed registration too", "regsiter_metadata=60;chk_start_param=60",
     "biz_fa_start init_program op_true regsiter_metadata op_false chk_start_param op_false "
     "clean_up"},
    {"a failed check ends the run", "chk_host_parma=60",
     kStart + " mode_update chk_start_param_udp op_true run_one_instance op_true create_ip_modules "
              "op_true chk_host_parma op_false clean_up"},
    {"mode error", "chk_run_mode=mode_error", kStart + " mode_error clean_up"},
    {"post-message mode", "chk_run_mode=mode_post_msg;chk_start_param_pm=59",
     kStart + " mode_post_msg chk_start_param_pm op_true exc_post_msg op_true clean_up"},
    {"post-message parameters refused", "chk_run_mode=mode_post_msg;chk_start_param_pm=60",
     kStart + " mode_post_msg chk_start_param_pm op_false clean_up"},
    {"network problem, then a server error",
     "check_prj_ver=ver_network_prbm,ver_error;inform_ver_chk_err=60",
     kStart + kUpdate +
         " ver_network_prbm sleep_for_conn check_prj_ver ver_error inform_ver_chk_err op_false" +
         kEnd},
    {"host rejects the new version", "check_prj_ver=ver_direct_replace;inform_new_version=56",
     kStart + kUpdate + " ver_direct_replace inform_new_version host_reject" + kEnd},
    {"direct replacement, host confirming, restart",
     "check_prj_ver=ver_direct_replace;inform_new_version=55;download_module=dl_ok,dl_fail,dl_"
     "finish;inform_version_ready=55;is_restart_parent=59",
     kStart + kUpdate + " ver_direct_replace inform_new_version host_confirm" + kDownload +
         " backup_local op_true inform_version_ready host_confirm update_local op_true "
         "will_update_tovix_dll op_false is_restart_parent op_true restart_parent op_true "
         "clean_up"},
    {"direct replacement, backup failing",
     "check_prj_ver=ver_direct_replace;inform_new_version=55;download_module=dl_ok,dl_fail,dl_"
     "finish;backup_local=60",
     kStart + kUpdate + " ver_direct_replace inform_new_version host_confirm" + kDownload +
         " backup_local op_false save_new_host_md5_xml op_true" + kEnd},
    {"direct replacement, host rejecting the ready version",
     "check_prj_ver=ver_direct_replace;inform_new_version=55;download_module=dl_ok,dl_fail,dl_"
     "finish;inform_version_ready=56",
     kStart + kUpdate + " ver_direct_replace inform_new_version host_confirm" + kDownload +
         " backup_local op_true inform_version_ready host_reject" + kEnd},
    {"direct replacement, write failing, rollback",
     "check_prj_ver=ver_direct_replace;inform_new_version=55;download_module=dl_ok,dl_fail,dl_"
     "finish;inform_version_ready=55;update_local=60",
     kStart + kUpdate + " ver_direct_replace inform_new_version host_confirm" + kDownload +
         " backup_local op_true inform_version_ready host_confirm update_local op_false rallback "
         "op_true save_old_host_md5_xml op_true" +
         kEnd},
    {"close replacement, host exited",
     "check_prj_ver=ver_close_replcae;inform_new_version=55;download_module=dl_ok,dl_fail,dl_"
     "finish;inform_version_ready=55;inform_host_to_close=55;will_backup=59",
     kStart + kUpdate + " ver_close_replcae inform_new_version host_confirm" + kDownload +
         " inform_version_ready host_confirm inform_host_to_close host_confirm wait_host_close "
         "op_true will_backup op_true backup_local op_true update_local op_true "
         "save_new_host_md5_xml op_true" +
         kEnd},
    {"close replacement, host still running, terminated",
     "check_prj_ver=ver_close_replcae;inform_new_version=55;inform_version_ready=55;inform_host_"
     "to_close=55;wait_host_close=60;is_allow_terminate_host=59",
     kStart + kUpdate +
         " ver_close_replcae inform_new_version host_confirm combine_dl_list download_module "
         "dl_finish op_true inform_version_ready host_confirm inform_host_to_close host_confirm "
         "wait_host_close op_false is_allow_terminate_host op_true teminate_host op_true "
         "will_backup op_false update_local op_true save_new_host_md5_xml op_true" +
         kEnd},
    {"close replacement, host still running, not to be terminated",
     "check_prj_ver=ver_close_replcae;inform_new_version=55;inform_version_ready=55;inform_host_"
     "to_close=55;wait_host_close=60",
     kStart + kUpdate +
         " ver_close_replcae inform_new_version host_confirm combine_dl_list download_module "
         "dl_finish op_true inform_version_ready host_confirm inform_host_to_close host_confirm "
         "wait_host_close op_false is_allow_terminate_host op_false will_backup op_false "
         "update_local op_true save_new_host_md5_xml op_true" +
         kEnd},
    {"close replacement, host refusing to close",
     "check_prj_ver=ver_close_replcae;inform_new_version=55;inform_version_ready=55;inform_host_"
     "to_close=56",
     kStart + kUpdate +
         " ver_close_replcae inform_new_version host_confirm combine_dl_list download_module "
         "dl_finish op_true inform_version_ready host_confirm inform_host_to_close host_reject" +
         kEnd},
    {"close replacement, backup failing, rollback",
     "check_prj_ver=ver_close_replcae;inform_new_version=55;inform_version_ready=55;inform_host_"
     "to_close=55;will_backup=59;backup_local=60",
     kStart + kUpdate +
         " ver_close_replcae inform_new_version host_confirm combine_dl_list download_module "
         "dl_finish op_true inform_version_ready host_confirm inform_host_to_close host_confirm "
         "wait_host_close op_true will_backup op_true backup_local op_false rallback op_true "
         "save_old_host_md5_xml op_true" +
         kEnd},
    {"a rollback failing once",
     "check_prj_ver=ver_close_replcae;inform_new_version=55;inform_version_ready=55;inform_host_"
     "to_close=55;will_backup=59;update_local=60;rallback=60,59",
     kStart + kUpdate +
         " ver_close_replcae inform_new_version host_confirm combine_dl_list download_module "
         "dl_finish op_true inform_version_ready host_confirm inform_host_to_close host_confirm "
         "wait_host_close op_true will_backup op_true backup_local op_true update_local op_false "
         "rallback op_false sleep_for_conn rallback op_true save_old_host_md5_xml op_true" +
         kEnd},
    {"a download error ends the download",
     "check_prj_ver=ver_direct_replace;inform_new_version=55;download_module=dl_error",
     kStart + kUpdate +
         " ver_direct_replace inform_new_version host_confirm combine_dl_list download_module "
         "dl_error op_false save_new_host_md5_xml op_true" +
         kEnd},
    {"library replacement", "is_tovix_dll_old=59;get_last_tovix_dll=60,59;will_update_tovix_dll=59",
     kStart + " mode_update chk_start_param_udp op_true run_one_instance op_true create_ip_modules "
              "op_true chk_host_parma op_true load_host_md5_xml op_true is_tovix_dll_old op_true "
              "get_last_tovix_dll op_false sleep_for_conn get_last_tovix_dll op_true check_prj_ver "
              "ver_last inform_ver_last op_true will_update_tovix_dll op_true wait_for_host_exit "
              "replace_tovix_dll op_true is_restart_parent op_false clean_up"},
};

class FlowTest : public testsupport::TempDirTest, public testing::WithParamInterface<Flow> {
 protected:
  // root_ is built before the constructor body runs, so InitBizFA gets a fully constructed root
  // with the real clock.
  FlowTest() { InitBizFA(&root_); }
  CStrovaRoot root_{plat::MakeRealClockSource()};
};

TEST_P(FlowTest, IdsRunReadAsTheFlow) {
  const Flow &flow = GetParam();
  CFlowMachine machine;
  machine.SetScript(flow.script);
  // Every flow ends in clean_up, which rests at its node.
  EXPECT_TRUE(machine.Start());
  // The whole trace is compared, so any extra, missing or reordered id fails the case.
  EXPECT_EQ(machine.RanNames(), flow.words);
  EXPECT_EQ(machine.fa().GetCurNode(), 11);
  // The end id then closes the machine.
  EXPECT_TRUE(machine.Stop());
  EXPECT_EQ(machine.fa().GetCurNode(), 90);
}

// Keeps only letters and digits from the row name, since googletest accepts only such characters
// in parameter names; "up to date" becomes "uptodate".
std::string FlowName(const testing::TestParamInfo<Flow> &info) {
  std::string name;
  for (const char *c = info.param.name; *c; ++c) {
    if (isalnum(static_cast<unsigned char>(*c))) name += *c;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Flows, FlowTest, testing::ValuesIn(kFlows), FlowName);

}  // namespace
}  // namespace flow_test
