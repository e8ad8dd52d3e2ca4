// The producer machine as data: its ids, nodes and edges, the result
// handlers' node maps and the handler table. The rows are the machine's
// definition letter for letter.
#include <iterator>

#include "producer_impl.h"

namespace producer {
namespace {

// One row per id, with the external ids first (the 22 from biz_fa_start to req_dat_journal) and
// the internal ones after. The count must equal kIdCount. An edge row's id pair takes every id
// lying between its two ends, so ids that share an edge must stay adjacent in value, such as
// ret_ok and ret_warning, or req_dat_common through req_dat_journal.
const BizFAState kStates[] = {
    {biz_fa_start, "biz_fa_start", BIZ_FA_EXTERNAL},
    {biz_fa_end, "biz_fa_end", BIZ_FA_EXTERNAL},
    {initialize_biz, "initialize_biz", BIZ_FA_EXTERNAL},
    {gui_cmd_login, "gui_cmd_login", BIZ_FA_EXTERNAL},
    {log_out, "log_out", BIZ_FA_EXTERNAL},
    {add_project, "add_project", BIZ_FA_EXTERNAL},
    {delete_project, "delete_project", BIZ_FA_EXTERNAL},
    {update_operation, "update_operation", BIZ_FA_EXTERNAL},
    {prj_update_submit, "prj_update_submit", BIZ_FA_EXTERNAL},
    {auto_update_to_prg, "auto_update_to_prg", BIZ_FA_EXTERNAL},
    {timer_update_status, "timer_update_status", BIZ_FA_EXTERNAL},
    {timer_save_summary, "timer_save_summary", BIZ_FA_EXTERNAL},
    {timer_ping, "timer_ping", BIZ_FA_EXTERNAL},
    {about_program, "about_program", BIZ_FA_EXTERNAL},
    {shut_down_program, "shut_down_program", BIZ_FA_EXTERNAL},
    {req_dat_common, "req_dat_common", BIZ_FA_EXTERNAL},
    {req_dat_account, "req_dat_account", BIZ_FA_EXTERNAL},
    {req_dat_online, "req_dat_online", BIZ_FA_EXTERNAL},
    {req_dat_history, "req_dat_history", BIZ_FA_EXTERNAL},
    {req_dat_feature, "req_dat_feature", BIZ_FA_EXTERNAL},
    {req_dat_crash, "req_dat_crash", BIZ_FA_EXTERNAL},
    {req_dat_journal, "req_dat_journal", BIZ_FA_EXTERNAL},
    {init_program, "init_program", BIZ_FA_INTERNAL},
    {register_metadata, "register_metadata", BIZ_FA_INTERNAL},
    {load_root_config, "load_root_config", BIZ_FA_INTERNAL},
    {chk_root_config, "chk_root_config", BIZ_FA_INTERNAL},
    {chk_one_instance, "chk_one_instance", BIZ_FA_INTERNAL},
    {start_tovix_mod, "start_tovix_mod", BIZ_FA_INTERNAL},
    {build_run_ctx, "build_run_ctx", BIZ_FA_INTERNAL},
    {load_gui_xml, "load_gui_xml", BIZ_FA_INTERNAL},
    {mk_dirs, "mk_dirs", BIZ_FA_INTERNAL},
    {set_init_ok_flag, "set_init_ok_flag", BIZ_FA_INTERNAL},
    {load_login_list, "load_login_list", BIZ_FA_INTERNAL},
    {initialize_succeed, "initialize_succeed", BIZ_FA_INTERNAL},
    {has_machine_id, "has_machine_id", BIZ_FA_INTERNAL},
    {make_machine_id, "make_machine_id", BIZ_FA_INTERNAL},
    {is_allow_live_update, "is_allow_live_update", BIZ_FA_INTERNAL},
    {start_live_update_module, "start_live_update_module", BIZ_FA_INTERNAL},
    {introduce_to_srv, "introduce_to_srv", BIZ_FA_INTERNAL},
    {ret_ok, "ret_ok", BIZ_FA_INTERNAL},
    {ret_warning, "ret_warning", BIZ_FA_INTERNAL},
    {ret_error, "ret_error", BIZ_FA_INTERNAL},
    {sleep_for_conn, "sleep_for_conn", BIZ_FA_INTERNAL},
    {is_auto_login, "is_auto_login", BIZ_FA_INTERNAL},
    {exc_login, "exc_login", BIZ_FA_INTERNAL},
    {pop_dlg_login, "pop_dlg_login", BIZ_FA_INTERNAL},
    {ret_login, "ret_login", BIZ_FA_INTERNAL},
    {ret_register, "ret_register", BIZ_FA_INTERNAL},
    {exc_register, "exc_register", BIZ_FA_INTERNAL},
    {ret_cancel, "ret_cancel", BIZ_FA_INTERNAL},
    {is_user_login, "is_user_login", BIZ_FA_INTERNAL},
    {load_user_settings, "load_user_settings", BIZ_FA_INTERNAL},
    {query_feature_update, "query_feature_update", BIZ_FA_INTERNAL},
    {feature_update_apply, "feature_update_apply", BIZ_FA_INTERNAL},
    {pop_dlg_create_prj, "pop_dlg_create_prj", BIZ_FA_INTERNAL},
    {exc_create_prj, "exc_create_prj", BIZ_FA_INTERNAL},
    {add_eve_prj_oper, "add_eve_prj_oper", BIZ_FA_INTERNAL},
    {is_shutdown, "is_shutdown", BIZ_FA_INTERNAL},
    {clean_program, "clean_program", BIZ_FA_INTERNAL},
    {close_gui, "close_gui", BIZ_FA_INTERNAL},
    {op_break, "op_break", BIZ_FA_INTERNAL},
    {op_continue, "op_continue", BIZ_FA_INTERNAL},
    {op_true, "op_true", BIZ_FA_INTERNAL},
    {op_false, "op_false", BIZ_FA_INTERNAL},
    {op_true_not, "op_true_not", BIZ_FA_INTERNAL},
    {op_false_not, "op_false_not", BIZ_FA_INTERNAL},
};

// Nodes run from 0 to 70, so every edge's from and to node must be below 71. Each start-up step
// from node 2 to node 28 sends op_false to node 4. From there the run goes through
// shut_down_program, clean_program and close_gui (nodes 6, 8 and 10) to biz_fa_end and node 70.
// Node 56's op_true, the is_shutdown answer, joins the same path.
constexpr int kNodeCount = 71;

// Node 0 starts, node 70 ends, every other is plain.
constexpr auto kNodes = MakeBizFALinearNodes<kNodeCount>();

// From node, lowest id, highest id, to node; sorted by from node, then id.
const BizFAEdge kEdges[] = {
    {0, biz_fa_start, biz_fa_start, 1},
    {1, init_program, init_program, 2},
    {2, op_true, op_true, 3},
    {2, op_false, op_false, 4},
    {3, register_metadata, register_metadata, 5},
    {4, shut_down_program, shut_down_program, 6},
    {5, op_true, op_true, 7},
    {5, op_false, op_false, 4},
    {6, clean_program, clean_program, 8},
    {7, load_root_config, load_root_config, 9},
    {8, close_gui, close_gui, 10},
    {9, op_true, op_true, 11},
    {9, op_false, op_false, 4},
    {10, biz_fa_end, biz_fa_end, 70},
    {11, chk_root_config, chk_root_config, 12},
    {12, op_true, op_true, 13},
    {12, op_false, op_false, 4},
    {13, chk_one_instance, chk_one_instance, 14},
    {14, op_true, op_true, 15},
    {14, op_false, op_false, 4},
    {15, start_tovix_mod, start_tovix_mod, 16},
    {16, op_true, op_true, 17},
    {16, op_false, op_false, 4},
    {17, build_run_ctx, build_run_ctx, 18},
    {18, op_true, op_true, 19},
    {18, op_false, op_false, 4},
    {19, load_gui_xml, load_gui_xml, 20},
    {20, op_true, op_true, 21},
    {20, op_false, op_false, 4},
    {21, mk_dirs, mk_dirs, 22},
    {22, op_true, op_true, 23},
    {22, op_false, op_false, 4},
    {23, set_init_ok_flag, set_init_ok_flag, 24},
    {24, op_true, op_true, 25},
    {24, op_false, op_false, 4},
    {25, initialize_biz, initialize_biz, 26},
    {26, op_true, op_true, 27},
    {26, op_false, op_false, 4},
    {27, load_login_list, load_login_list, 28},
    {28, op_true, op_true, 29},
    {28, op_false, op_false, 4},
    {29, initialize_succeed, initialize_succeed, 30},
    {30, has_machine_id, has_machine_id, 31},
    {31, op_true, op_true, 32},
    {31, op_false, op_false, 33},
    {32, is_allow_live_update, is_allow_live_update, 34},
    {33, make_machine_id, make_machine_id, 32},
    {34, op_true, op_true, 35},
    {34, op_false, op_false, 40},
    {35, start_live_update_module, start_live_update_module, 40},
    {36, ret_ok, ret_warning, 37},
    {36, ret_error, ret_error, 38},
    {37, is_auto_login, is_auto_login, 39},
    {38, sleep_for_conn, sleep_for_conn, 40},
    {39, op_true, op_true, 41},
    {39, op_false, op_false, 49},
    {40, introduce_to_srv, introduce_to_srv, 36},
    {41, exc_login, exc_login, 42},
    {42, op_true, op_true, 49},
    {42, op_false, op_false, 44},
    {43, op_true, op_true, 45},
    {43, op_false, op_false, 46},
    {44, pop_dlg_login, pop_dlg_login, 52},
    {45, load_user_settings, load_user_settings, 47},
    {46, gui_cmd_login, gui_cmd_login, 44},
    {47, op_true, op_true, 50},
    {47, op_false, op_false, 51},
    {48, exc_login, exc_login, 53},
    {49, is_user_login, is_user_login, 43},
    {50, query_feature_update, query_feature_update, 55},
    {51, is_shutdown, is_shutdown, 56},
    {52, ret_login, ret_login, 48},
    {52, ret_register, ret_register, 57},
    {52, ret_cancel, ret_cancel, 49},
    {53, op_true, op_false, 49},
    {54, op_true, op_true, 48},
    {54, op_false, op_false, 49},
    {55, op_true, op_true, 68},
    {55, op_false, op_false, 51},
    {56, op_true, op_true, 4},
    {56, op_false, op_false, 49},
    {57, exc_register, exc_register, 54},
    {58, op_true, op_false, 51},
    {59, pop_dlg_create_prj, pop_dlg_create_prj, 62},
    {60, op_true, op_false, 63},
    {61, op_true, op_false, 64},
    {62, ret_ok, ret_ok, 65},
    {62, ret_error, ret_error, 59},
    {62, ret_cancel, ret_cancel, 64},
    {63, query_feature_update, query_feature_update, 66},
    {64, log_out, log_out, 58},
    {64, add_project, add_project, 59},
    {64, delete_project, delete_project, 60},
    {64, update_operation, update_operation, 64},
    {64, prj_update_submit, auto_update_to_prg, 60},
    {64, timer_update_status, about_program, 61},
    {64, req_dat_common, req_dat_journal, 61},
    {65, exc_create_prj, exc_create_prj, 67},
    {66, op_true, op_true, 68},
    {66, op_false, op_false, 64},
    {67, op_true, op_true, 69},
    {67, op_false, op_false, 64},
    {68, feature_update_apply, feature_update_apply, 61},
    {69, add_eve_prj_oper, add_eve_prj_oper, 64},
};

// The handler table is declared with kIdCount rows and indexed by id - 1, so this also keeps one
// handler per state row: biz_fa_start's handler sits at index 0.
static_assert(std::size(kStates) == kIdCount);
// Adding an edge means raising this count and keeping the rows sorted by from node, then by id.
// Node 64 is where the external commands land: log_out goes to 58 and add_project to 59.
// delete_project and the submit ids go to 60, the timer, about and req_dat ids go to 61, and
// update_operation returns to 64 itself. Nodes 61, 66, 67 and 69, and node 62 on ret_cancel, all
// lead back to 64.
static_assert(std::size(kEdges) == 104);

// The definition the framework reads: the class name, biz_fa_start and biz_fa_end as its start and
// end ids, then each table with its row count narrowed to int.
const BizFADesc kDesc = {
    CBizProducerMain::kClassName,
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
    {3, register_metadata},
    {7, load_root_config},
    {11, chk_root_config},
    {13, chk_one_instance},
    {15, start_tovix_mod},
    {17, build_run_ctx},
    {19, load_gui_xml},
    {21, mk_dirs},
    {23, set_init_ok_flag},
    {27, load_login_list},
    {29, initialize_succeed},
    {32, is_allow_live_update},
    {35, start_live_update_module},
    {41, exc_login},
    {48, exc_login},
    {45, load_user_settings},
    {49, is_user_login},
    {50, query_feature_update},
    {63, query_feature_update},
    {68, feature_update_apply},
    {69, add_eve_prj_oper},
    {51, is_shutdown},
    {kNodeShutDown, 0},
    {kNodeInitialized, 0},
    {kNodeIdle, 0},
};

// A node reached by an edge that covers both op_true and op_false needs a row in both maps. Nodes
// 53 and 58 send either answer to 49 and 51, and node 60 sends either to 63, so those three appear
// here and in kAfterTrue. Nodes 33 and 40 follow the machine-id and live-update questions, whose
// handlers answer op_false.
constexpr BizFANodeNext kAfterFalse[] = {
    {33, make_machine_id}, {40, introduce_to_srv},     {44, pop_dlg_login},
    {49, is_user_login},   {63, query_feature_update}, {51, is_shutdown},
    {kNodeShutDown, 0},    {kNodeLoggedOut, 0},        {kNodeIdle, 0},
};

// ret_ok leads from node 36 to node 37, which takes is_auto_login, and from the create dialog's
// node 62 to node 65, which takes exc_create_prj. ret_warning shares the 36 to 37 edge, but its
// handler names is_auto_login itself, so it needs no row here.
constexpr BizFANodeNext kAfterOk[] = {
    {37, is_auto_login},
    {65, exc_create_prj},
};

// ret_error from the server introduction (node 36) goes to node 38, whose sleep_for_conn leads to
// node 40 and introduce_to_srv again. A failed introduction is therefore retried until it gives ok
// or warning. From node 62, ret_error goes to node 59, where the create dialog opens anew.
constexpr BizFANodeNext kAfterError[] = {
    {38, sleep_for_conn},
    {59, pop_dlg_create_prj},
};

// ret_cancel at the login dialog (node 52) moves on to node 49 and is_user_login; at the create
// dialog (node 62) it goes to node 64.
constexpr BizFANodeNext kAfterCancel[] = {
    {kNodeIdle, 0},
    {49, is_user_login},
};

// Indexed by id - 1. Ids 9 and 16-22 come with the version submit and the
// statistics: null until then.
const BizFAHandler kHandlers[kIdCount] = {
    Returns<init_program>,          // 1 biz_fa_start
    Returns<0>,                     // 2 biz_fa_end
    Returns<op_true>,               // 3
    Returns<pop_dlg_login>,         // 4
    OnLogOut,                       // 5
    Returns<pop_dlg_create_prj>,    // 6
    OnDeleteProject,                // 7
    OnUpdateOperation,              // 8
    OnPrjUpdateSubmit,              // 9
    OnAutoUpdateToPrg,              // 10
    Returns<-1>,                    // 11
    Returns<-1>,                    // 12
    Returns<-1>,                    // 13
    Returns<-1>,                    // 14
    OnShutDownProgram,              // 15
    OnReqDatCommon,                 // 16
    OnReqDatAccount,                // 17
    OnReqDatOnline,                 // 18
    OnReqDatHistory,                // 19
    OnReqDatFeature,                // 20
    OnReqDatCrash,                  // 21
    OnReqDatJournal,                // 22
    OnInitProgram,                  // 23
    OnRegisterMetadata,             // 24
    OnLoadRootConfig,               // 25
    OnChkRootConfig,                // 26
    OnChkOneInstance,               // 27
    OnStartTovixMod,                // 28
    OnBuildRunCtx,                  // 29
    OnLoadGuiXml,                   // 30
    OnMkDirs,                       // 31
    OnSetInitOkFlag,                // 32
    OnLoadLoginList,                // 33
    OnInitializeSucceed,            // 34
    Returns<op_false>,              // 35 has_machine_id
    Returns<is_allow_live_update>,  // 36
    Returns<op_false>,              // 37 is_allow_live_update
    Returns<introduce_to_srv>,      // 38
    OnIntroduceToSrv,               // 39
    OnRetOk,                        // 40
    Returns<is_auto_login>,         // 41
    OnRetError,                     // 42
    OnSleepForConn,                 // 43
    OnIsAutoLogin,                  // 44
    OnExcLogin,                     // 45
    OnPopDlgLogin,                  // 46
    Returns<exc_login>,             // 47
    Returns<exc_register>,          // 48
    OnExcRegister,                  // 49
    OnRetCancel,                    // 50
    OnIsUserLogin,                  // 51
    OnLoadUserSettings,             // 52
    OnQueryFeatureUpdate,           // 53
    OnFeatureUpdateApply,           // 54
    OnPopDlgCreatePrj,              // 55
    OnExcCreatePrj,                 // 56
    OnAddEvePrjOper,                // 57
    OnIsShutdown,                   // 58
    OnCleanProgram,                 // 59
    Returns<0>,                     // 60 close_gui
    Returns<0>,                     // 61 op_break
    Returns<0>,                     // 62 op_continue
    OnOpTrue,                       // 63
    OnOpFalse,                      // 64
    Returns<0>,                     // 65 op_true_not
    Returns<0>,                     // 66 op_false_not
};

}  // namespace

// Returns the namespace-scope kDesc, so the reference stays valid for the whole run.
const BizFADesc &Desc() {
  return kDesc;
}

// Returns kHandlers, which is indexed by id - 1. Entries written Returns<id> name the id that
// follows on the edge. gui_cmd_login (4) names pop_dlg_login, which node 44 takes. ret_login (47)
// and ret_register (48) name exc_login and exc_register for nodes 48 and 57.
const BizFAHandler *Handlers() {
  return kHandlers;
}

// Maps the node that an op_true edge led to onto the id it takes next, using kAfterTrue. At
// start-up, init_program's op_true moves node 2 to node 3, and the row {3, register_metadata}
// gives the next id. Nodes 41 and 48, reached after auto-login and after registration, both give
// exc_login.
int OpTrueNext(int node) {
  return BizFANextOf(kAfterTrue, node);
}

// Looks the node up in kAfterFalse. Because has_machine_id's handler names op_false, the run goes
// from node 31 to node 33 and make_machine_id, then to node 32. is_allow_live_update's handler
// also names op_false, so node 34 leads to node 40 and introduce_to_srv.
int OpFalseNext(int node) {
  return BizFANextOf(kAfterFalse, node);
}

// Looks the node up in kAfterOk, whose rows cover nodes 37 and 65.
int RetOkNext(int node) {
  return BizFANextOf(kAfterOk, node);
}

// Looks the node up in kAfterError: 38 after the introduction, 59 after the create dialog.
int RetErrorNext(int node) {
  return BizFANextOf(kAfterError, node);
}

// Looks the node up in kAfterCancel, whose rows are node 49 for the login dialog and the kNodeIdle
// entry.
int RetCancelNext(int node) {
  return BizFANextOf(kAfterCancel, node);
}

}  // namespace producer
