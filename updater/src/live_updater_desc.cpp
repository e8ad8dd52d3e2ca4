// The live update machine as data: its ids, nodes and edges, the result
// mappers' tables and the handler table. The rows are the machine's
// definition letter for letter, misspellings included.
#include <iterator>

#include "updater/live_updater.h"

namespace live_update {
namespace {

// One row per id: the id, the name printed for it, and its kind. Only biz_fa_start and biz_fa_end
// are marked BIZ_FA_EXTERNAL; every other id is BIZ_FA_INTERNAL. The assert below the edge table
// fails the build if an id is added without a row here.
const BizFAState kStates[] = {
    {biz_fa_start, "biz_fa_start", BIZ_FA_EXTERNAL},
    {biz_fa_end, "biz_fa_end", BIZ_FA_EXTERNAL},
    {init_program, "init_program", BIZ_FA_INTERNAL},
    {regsiter_metadata, "regsiter_metadata", BIZ_FA_INTERNAL},
    {get_start_param, "get_start_param", BIZ_FA_INTERNAL},
    {chk_start_param, "chk_start_param", BIZ_FA_INTERNAL},
    {open_internal_db, "open_internal_db", BIZ_FA_INTERNAL},
    {accept_host_prg, "accept_host_prg", BIZ_FA_INTERNAL},
    {chk_run_mode, "chk_run_mode", BIZ_FA_INTERNAL},
    {mode_update, "mode_update", BIZ_FA_INTERNAL},
    {mode_post_msg, "mode_post_msg", BIZ_FA_INTERNAL},
    {mode_gui_download, "mode_gui_download", BIZ_FA_INTERNAL},
    {chk_start_param_pm, "chk_start_param_pm", BIZ_FA_INTERNAL},
    {exc_post_msg, "exc_post_msg", BIZ_FA_INTERNAL},
    {chk_start_param_udp, "chk_start_param_udp", BIZ_FA_INTERNAL},
    {run_one_instance, "run_one_instance", BIZ_FA_INTERNAL},
    {create_ip_modules, "create_ip_modules", BIZ_FA_INTERNAL},
    {chk_host_parma, "chk_host_parma", BIZ_FA_INTERNAL},
    {load_host_md5_xml, "load_host_md5_xml", BIZ_FA_INTERNAL},
    {save_old_host_md5_xml, "save_old_host_md5_xml", BIZ_FA_INTERNAL},
    {save_new_host_md5_xml, "save_new_host_md5_xml", BIZ_FA_INTERNAL},
    {is_tovix_dll_old, "is_tovix_dll_old", BIZ_FA_INTERNAL},
    {get_last_tovix_dll, "get_last_tovix_dll", BIZ_FA_INTERNAL},
    {will_update_tovix_dll, "will_update_tovix_dll", BIZ_FA_INTERNAL},
    {wait_for_host_exit, "wait_for_host_exit", BIZ_FA_INTERNAL},
    {replace_tovix_dll, "replace_tovix_dll", BIZ_FA_INTERNAL},
    {check_prj_ver, "check_prj_ver", BIZ_FA_INTERNAL},
    {ver_network_prbm, "ver_network_prbm", BIZ_FA_INTERNAL},
    {ver_error, "ver_error", BIZ_FA_INTERNAL},
    {ver_last, "ver_last", BIZ_FA_INTERNAL},
    {ver_direct_replace, "ver_direct_replace", BIZ_FA_INTERNAL},
    {ver_close_replcae, "ver_close_replcae", BIZ_FA_INTERNAL},
    {inform_ver_last, "inform_ver_last", BIZ_FA_INTERNAL},
    {inform_new_version, "inform_new_version", BIZ_FA_INTERNAL},
    {inform_ver_chk_err, "inform_ver_chk_err", BIZ_FA_INTERNAL},
    {combine_dl_list, "combine_dl_list", BIZ_FA_INTERNAL},
    {download_module, "download_module", BIZ_FA_INTERNAL},
    {dl_fail, "dl_fail", BIZ_FA_INTERNAL},
    {dl_error, "dl_error", BIZ_FA_INTERNAL},
    {dl_ok, "dl_ok", BIZ_FA_INTERNAL},
    {dl_finish, "dl_finish", BIZ_FA_INTERNAL},
    {inform_version_ready, "inform_version_ready", BIZ_FA_INTERNAL},
    {will_backup, "will_backup", BIZ_FA_INTERNAL},
    {backup_local, "backup_local", BIZ_FA_INTERNAL},
    {update_local, "update_local", BIZ_FA_INTERNAL},
    {rallback, "rallback", BIZ_FA_INTERNAL},
    {inform_host_to_close, "inform_host_to_close", BIZ_FA_INTERNAL},
    {wait_host_close, "wait_host_close", BIZ_FA_INTERNAL},
    {is_allow_terminate_host, "is_allow_terminate_host", BIZ_FA_INTERNAL},
    {teminate_host, "teminate_host", BIZ_FA_INTERNAL},
    {is_restart_parent, "is_restart_parent", BIZ_FA_INTERNAL},
    {restart_parent, "restart_parent", BIZ_FA_INTERNAL},
    {clean_up, "clean_up", BIZ_FA_INTERNAL},
    {sleep_for_conn, "sleep_for_conn", BIZ_FA_INTERNAL},
    {host_confirm, "host_confirm", BIZ_FA_INTERNAL},
    {host_reject, "host_reject", BIZ_FA_INTERNAL},
    {op_break, "op_break", BIZ_FA_INTERNAL},
    {op_continue, "op_continue", BIZ_FA_INTERNAL},
    {op_true, "op_true", BIZ_FA_INTERNAL},
    {op_false, "op_false", BIZ_FA_INTERNAL},
    {op_true_not, "op_true_not", BIZ_FA_INTERNAL},
    {op_false_not, "op_false_not", BIZ_FA_INTERNAL},
    {mode_error, "mode_error", BIZ_FA_INTERNAL},
};

// Node numbers in kEdges run from 0 to 90, so this must stay one more than the highest node used.
// Node 90 is entered only from node 11 on biz_fa_end, and node 11 only from node 17 on clean_up.
// So a failure such as op_false at node 10 goes to 17, then 11, then 90.
constexpr int kNodeCount = 91;

// Node 0 starts, node 90 ends, every other is plain.
constexpr auto kNodes = MakeBizFALinearNodes<kNodeCount>();

// From node, lowest id, highest id, to node; sorted by from node.
const BizFAEdge kEdges[] = {
    {0, biz_fa_start, biz_fa_start, 1},
    {1, init_program, init_program, 2},
    {2, op_true, op_true, 3},
    {2, op_false, op_false, 4},
    {3, regsiter_metadata, regsiter_metadata, 5},
    {4, chk_start_param, chk_start_param, 6},
    {5, op_true, op_true, 7},
    {5, op_false, op_false, 4},
    {6, op_true, op_true, 8},
    {6, op_false, op_false, 17},
    {7, get_start_param, get_start_param, 9},
    {8, open_internal_db, open_internal_db, 10},
    {9, op_true, op_false, 4},
    {10, op_true, op_true, 12},
    {10, op_false, op_false, 17},
    {11, biz_fa_end, biz_fa_end, 90},
    {12, accept_host_prg, accept_host_prg, 13},
    {13, chk_run_mode, chk_run_mode, 14},
    {14, mode_update, mode_update, 15},
    {14, mode_post_msg, mode_gui_download, 16},
    {14, mode_error, mode_error, 17},
    {15, chk_start_param_udp, chk_start_param_udp, 18},
    {16, chk_start_param_pm, chk_start_param_pm, 19},
    {17, clean_up, clean_up, 11},
    {18, op_true, op_true, 20},
    {18, op_false, op_false, 17},
    {19, op_true, op_true, 21},
    {19, op_false, op_false, 17},
    {20, run_one_instance, run_one_instance, 22},
    {21, exc_post_msg, exc_post_msg, 23},
    {22, op_true, op_true, 24},
    {22, op_false, op_false, 17},
    {23, op_true, op_false, 17},
    {24, create_ip_modules, create_ip_modules, 25},
    {25, op_true, op_true, 26},
    {25, op_false, op_false, 17},
    {26, chk_host_parma, chk_host_parma, 27},
    {27, op_true, op_true, 28},
    {27, op_false, op_false, 17},
    {28, load_host_md5_xml, load_host_md5_xml, 29},
    {29, op_true, op_true, 30},
    {29, op_false, op_false, 17},
    {30, is_tovix_dll_old, is_tovix_dll_old, 31},
    {31, op_true, op_true, 32},
    {31, op_false, op_false, 33},
    {32, get_last_tovix_dll, get_last_tovix_dll, 34},
    {33, check_prj_ver, check_prj_ver, 35},
    {34, op_true, op_true, 33},
    {34, op_false, op_false, 36},
    {35, ver_network_prbm, ver_network_prbm, 37},
    {35, ver_error, ver_error, 38},
    {35, ver_last, ver_last, 39},
    {35, ver_direct_replace, ver_direct_replace, 40},
    {35, ver_close_replcae, ver_close_replcae, 41},
    {36, sleep_for_conn, sleep_for_conn, 32},
    {37, sleep_for_conn, sleep_for_conn, 33},
    {38, inform_ver_chk_err, inform_ver_chk_err, 42},
    {39, inform_ver_last, inform_ver_last, 42},
    {40, inform_new_version, inform_new_version, 43},
    {41, inform_new_version, inform_new_version, 44},
    {42, op_true, op_false, 45},
    {43, host_confirm, host_confirm, 46},
    {43, host_reject, host_reject, 45},
    {44, host_confirm, host_confirm, 47},
    {44, host_reject, host_reject, 45},
    {45, will_update_tovix_dll, will_update_tovix_dll, 48},
    {46, combine_dl_list, combine_dl_list, 49},
    {47, combine_dl_list, combine_dl_list, 50},
    {48, op_true, op_true, 51},
    {48, op_false, op_false, 52},
    {49, download_module, download_module, 53},
    {50, download_module, download_module, 54},
    {51, wait_for_host_exit, wait_for_host_exit, 55},
    {52, is_restart_parent, is_restart_parent, 56},
    {53, dl_fail, dl_fail, 57},
    {53, dl_error, dl_error, 58},
    {53, dl_ok, dl_ok, 49},
    {53, dl_finish, dl_finish, 58},
    {54, dl_fail, dl_fail, 59},
    {54, dl_error, dl_error, 60},
    {54, dl_ok, dl_ok, 50},
    {54, dl_finish, dl_finish, 60},
    {55, replace_tovix_dll, replace_tovix_dll, 61},
    {56, op_true, op_true, 62},
    {56, op_false, op_false, 17},
    {57, sleep_for_conn, sleep_for_conn, 49},
    {58, op_true, op_true, 63},
    {58, op_false, op_false, 64},
    {59, sleep_for_conn, sleep_for_conn, 50},
    {60, op_true, op_true, 65},
    {60, op_false, op_false, 45},
    {61, op_true, op_false, 52},
    {62, restart_parent, restart_parent, 23},
    {63, backup_local, backup_local, 66},
    {64, save_new_host_md5_xml, save_new_host_md5_xml, 42},
    {65, inform_version_ready, inform_version_ready, 67},
    {66, op_true, op_true, 68},
    {66, op_false, op_false, 64},
    {67, host_confirm, host_confirm, 69},
    {67, host_reject, host_reject, 45},
    {68, inform_version_ready, inform_version_ready, 70},
    {69, inform_host_to_close, inform_host_to_close, 71},
    {70, host_confirm, host_confirm, 72},
    {70, host_reject, host_reject, 45},
    {71, host_confirm, host_confirm, 73},
    {71, host_reject, host_reject, 45},
    {72, update_local, update_local, 74},
    {73, wait_host_close, wait_host_close, 75},
    {74, op_true, op_true, 45},
    {74, op_false, op_false, 76},
    {75, op_true, op_true, 77},
    {75, op_false, op_false, 78},
    {76, rallback, rallback, 79},
    {77, will_backup, will_backup, 80},
    {78, is_allow_terminate_host, is_allow_terminate_host, 81},
    {79, op_true, op_true, 82},
    {79, op_false, op_false, 83},
    {80, op_true, op_true, 84},
    {80, op_false, op_false, 85},
    {81, op_true, op_true, 86},
    {81, op_false, op_false, 77},
    {82, save_old_host_md5_xml, save_old_host_md5_xml, 42},
    {83, sleep_for_conn, sleep_for_conn, 76},
    {84, backup_local, backup_local, 87},
    {85, update_local, update_local, 88},
    {86, teminate_host, teminate_host, 89},
    {87, op_true, op_true, 85},
    {87, op_false, op_false, 76},
    {88, op_true, op_true, 64},
    {88, op_false, op_false, 76},
    {89, op_true, op_false, 77},
};

// Ties the row count of kStates to kIdCount, so an id without a row, or a row without an id, stops
// the build.
static_assert(std::size(kStates) == kIdCount);
// Pins the edge count, so adding or dropping a row in kEdges also needs this number changed. Rows
// whose lowest and highest ids differ, such as {9, op_true, op_false, 4}, are single rows that
// cover both results.
static_assert(std::size(kEdges) == 131);

// Gathers the class name, the start and end ids, and the state, node and edge tables with their
// lengths. The lengths come from std::size, so they always match the arrays.
const BizFADesc kDesc = {
    CBizLiveUpdater::kClassName,
    0,
    biz_fa_start,
    biz_fa_end,
    kStates,
    static_cast<int>(std::size(kStates)),
    kNodes.rows,
    kNodeCount,
    kEdges,
    static_cast<int>(std::size(kEdges)),
};

// The result handlers' maps: the id the node their edge led to accepts next.
constexpr BizFANodeNext kAfterTrue[] = {
    {3, regsiter_metadata},      {4, chk_start_param},       {7, get_start_param},
    {8, open_internal_db},       {12, accept_host_prg},      {17, clean_up},
    {20, run_one_instance},      {21, exc_post_msg},         {24, create_ip_modules},
    {26, chk_host_parma},        {28, load_host_md5_xml},    {30, is_tovix_dll_old},
    {32, get_last_tovix_dll},    {33, check_prj_ver},        {45, will_update_tovix_dll},
    {51, wait_for_host_exit},    {52, is_restart_parent},    {62, restart_parent},
    {63, backup_local},          {84, backup_local},         {64, save_new_host_md5_xml},
    {65, inform_version_ready},  {68, inform_version_ready}, {77, will_backup},
    {82, save_old_host_md5_xml}, {85, update_local},         {86, teminate_host},
};

// Keyed by the node an op_false edge lands on. For example, op_false at node 5 leads to node 4,
// and this table maps 4 to chk_start_param, which is the only id node 4's edge accepts. Node 4 is
// also in kAfterTrue because the edge from node 9 covers both op_true and op_false and lands on 4.
constexpr BizFANodeNext kAfterFalse[] = {
    {4, chk_start_param},        {17, clean_up},
    {33, check_prj_ver},         {36, sleep_for_conn},
    {45, will_update_tovix_dll}, {52, is_restart_parent},
    {64, save_new_host_md5_xml}, {76, rallback},
    {77, will_backup},           {78, is_allow_terminate_host},
    {83, sleep_for_conn},        {85, update_local},
};

// Keyed by the node a host_confirm edge lands on. For example, confirm at node 43 leads to 46,
// which must then receive combine_dl_list to follow its edge to 49. Rejects need no table: kFixed
// maps host_reject straight to will_update_tovix_dll, which node 45 accepts.
constexpr BizFANodeNext kAfterConfirm[] = {
    {46, combine_dl_list}, {47, combine_dl_list}, {69, inform_host_to_close},
    {72, update_local},    {73, wait_host_close},
};

// Keyed by the node a sleep_for_conn edge lands on; these are the retry loops. For example,
// dl_fail at node 53 goes to 57, the pause goes back to 49, and 49 receives download_module again.
// Likewise node 83 pauses back to 76 and retries rallback.
constexpr BizFANodeNext kAfterPause[] = {
    {32, get_last_tovix_dll}, {33, check_prj_ver}, {49, download_module},
    {50, download_module},    {76, rallback},
};

// The handlers that only give the next id.
constexpr BizFANodeNext kFixed[] = {
    {biz_fa_start, init_program},
    {biz_fa_end, 0},
    {mode_update, chk_start_param_udp},
    {mode_post_msg, chk_start_param_pm},
    {mode_gui_download, chk_start_param_pm},
    {ver_network_prbm, sleep_for_conn},
    {ver_error, inform_ver_chk_err},
    {ver_last, inform_ver_last},
    {ver_direct_replace, inform_new_version},
    {ver_close_replcae, inform_new_version},
    {dl_fail, sleep_for_conn},
    {dl_error, op_false},
    {dl_ok, download_module},
    {dl_finish, op_true},
    {host_reject, will_update_tovix_dll},
    {op_break, 0},
    {op_continue, 0},
    {op_true_not, 0},
    {op_false_not, 0},
    {mode_error, clean_up},
};

}  // namespace

// Returns the namespace-scope kDesc. It has static storage duration, so the reference stays valid
// for the life of the program.
const BizFADesc &Desc() {
  return kDesc;
}

// The lookup is made with the node the op_true edge just led to, not the node it left. For
// example, op_true at node 2 reaches node 3, so passing 3 gives regsiter_metadata.
int OpTrueNext(int target_node) {
  return BizFANextOf(kAfterTrue, target_node);
}

// Same lookup in kAfterFalse. For example, op_false at node 81 reaches node 77, so passing 77
// gives will_backup.
int OpFalseNext(int target_node) {
  return BizFANextOf(kAfterFalse, target_node);
}

// Same lookup in kAfterConfirm. For example, host_confirm at node 71 reaches node 73, so passing
// 73 gives wait_host_close.
int HostConfirmNext(int target_node) {
  return BizFANextOf(kAfterConfirm, target_node);
}

// Same lookup in kAfterPause. For example, sleep_for_conn at node 36 reaches node 32, so passing
// 32 gives get_last_tovix_dll again.
int SleepForConnNext(int target_node) {
  return BizFANextOf(kAfterPause, target_node);
}

// Scans kFixed in order and returns the first row's next id. A row may hold next 0, as biz_fa_end
// and op_break do. For example, dl_error gives op_false: at node 58 that follows the op_false edge
// to 64. dl_finish gives op_true, which at node 58 leads to 63 and backup_local.
int FixedResult(int id) {
  for (const BizFANodeNext &row : kFixed) {
    if (row.node == id) return row.next;
  }
  // -1 means the id has no row. op_true is one such id: its successor depends on the node, so it
  // is listed in kAfterTrue instead.
  return -1;
}

}  // namespace live_update
