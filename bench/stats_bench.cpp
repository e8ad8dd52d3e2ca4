// The statistics requests against plain SQLite queries over the same tables.
//
// The stand-in server tvx-devserver runs as a real process over a file given,
// through the object store, 1,000 copies of one project, 20,000 runs and
// 100,000 feature points. Ours is the administration program's machine
// (CBizProducerMain on libsv.so, logged in at the stand-in): its entry
// operations from the call to the records in a ReqDatResult. The yardstick is
// the sqlite3 API on the same file giving the same figures, run in turns in
// the same benchmark. ratio = yardstick time / ours:
// - BM_SummaryAndAccounts: ReqDatCommon and ReqDatAccount (goal: at least
//   0.5); yardstick: the summary's aggregate queries, every figure the
//   stand-in's summary answers (the project's own fields, the data size over
//   the report tables), checked figure by figure against ours, and the
//   copies' SELECT into structs. Parts from the stand-in's timing lines: common_select_s and
//   accounts_select_s (its reads), write_s (both answers' XML).
// - BM_FeatureRows: ReqDatFeature over the 100,000 feature points, then the
//   feature page's fill (each row formatted and appended to a ListModel, no
//   window) (goal: at least 0.1); yardstick: a SELECT reading the same rows
//   into structs. answer_s is the entry operation, fill_s the fill. On a
//   display (run under xvfb-run -a) the same rows also fill the statistics
//   dialog's feature page through the page's own done-code path:
//   fill_window_s runs from the done code's dispatch until the page's grid
//   holds every row, the pending events pumped; ratio_window is the
//   yardstick's time over answer_s + fill_window_s. Without a display, or
//   in a tree built without the windows, that part is skipped (window = 0,
//   a label and a note on standard error) and the rest runs. The parts come
//   from a second request of the same rows, sent step by step: select_s and
//   write_s (the stand-in's reading of the rows and writing of its XML, from
//   its --stats-timing line), transfer_s (the rest of the round trip: the
//   request and the answer on the wire), read_s (the XML read into the
//   answer record), copy_s (its rows into the block).
// Run from a scratch folder: the framework writes its log folder there.
#include <benchmark/benchmark.h>
#ifdef STATS_BENCH_WINDOW
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/notebook.h>
#endif
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "admin/event_hub.h"
#include "admin/producer_main.h"
#include "admin/server_request.h"
#include "bench_admin_machine.h"
#include "admin/stats_request.h"
#include "common/easy_http.h"
#include "common/easy_sqlite.h"
#include "devserver_process.h"
#include "md_packages/gui_src.h"
#include "md_packages/qz_admin.h"
#include "md_packages/qz_database.h"
#include "md_packages/qz_protocol.h"
#include "package_root.h"
#include "scripted_user_port.h"
#include "strova/metadata.h"
#include "strova/root.h"
#include "sv_root.h"
#include "ui_logic/list_model.h"
#include "ui_logic/stats_pages.h"
#ifdef STATS_BENCH_WINDOW
#include "ui/list_ctrl_ex.h"
#include "ui/stats_dlg.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCopies = 1000;
constexpr int kRuns = 20000;
constexpr int kFeatures = 100000;
constexpr int32_t kBase = 1700000000;
constexpr char kLogin[] = "bench";
constexpr char kPassword[] = "secret";
constexpr char kProject[] = "Bench";

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The rows the benchmarks read, written through the object store.
bool Seed(const std::string &db, int64_t prj_id) {
  CEasySqlite store(nullptr);
  if (!store.Open(db.c_str(), false, false, false)) return false;
  int64_t id = 1000000;
  std::vector<tb_qz_prg_acc> copies(kCopies);
  for (int i = 0; i < kCopies; ++i) {
    tb_qz_prg_acc &c = copies[static_cast<size_t>(i)];
    c.id = id++;
    c.prj_id = prj_id;
    snprintf(c.version, sizeof c.version, "%s", "1.0");
    snprintf(c.name, sizeof c.name, "copy-%d", i);
    snprintf(c.platform, sizeof c.platform, "%s", "linux-x86_64");
    c.run_times = kRuns / kCopies;
    c.online_secs = 600 * c.run_times;
    c.t_first_run = kBase;
    c.t_last_run = kBase + kRuns;
  }
  std::vector<tb_qz_prg_history> runs(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    tb_qz_prg_history &r = runs[static_cast<size_t>(i)];
    r.qz_life_cycle = id++;
    r.prj_id = prj_id;
    snprintf(r.version, sizeof r.version, "%s", "1.0");
    r.prg_id = copies[static_cast<size_t>(i % kCopies)].id;
    r.t_start = kBase + i;
    r.t_end = kBase + i + 600;
    r.exit_type = i % 10 == 0 ? PRG_EXIT_ABNORMAL : PRG_EXIT_NORMAL;
  }
  std::vector<tb_qz_feature_point> features(kFeatures);
  for (int i = 0; i < kFeatures; ++i) {
    tb_qz_feature_point &f = features[static_cast<size_t>(i)];
    f.id = id++;
    f.prj_id = prj_id;
    snprintf(f.version, sizeof f.version, "%s", "1.0");
    f.prg_id = copies[static_cast<size_t>(i % kCopies)].id;
    f.t_happen = kBase + i;
    f.feature = "feature-" + std::to_string(i % 50);
    f.comment = "used from the menu";
  }
  const bool ok = store.Insert("tb_qz_prg_acc", &md::class_of<tb_qz_prg_acc>(), copies.data(),
                               kCopies) == kCopies &&
                  store.Insert("tb_qz_prg_history", &md::class_of<tb_qz_prg_history>(), runs.data(),
                               kRuns) == kRuns &&
                  store.Insert("tb_qz_feature_point", &md::class_of<tb_qz_feature_point>(),
                               features.data(), kFeatures) == kFeatures;
  store.Close();
  return ok;
}

// Runs sql on db, calling row for each result row; false on an error.
template <class Row>
bool Query(sqlite3 *db, const char *sql, Row row) {
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return false;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE;
}

std::string Text(sqlite3_stmt *stmt, int column) {
  const unsigned char *text = sqlite3_column_text(stmt, column);
  return text ? reinterpret_cast<const char *>(text) : "";
}

// The stand-in over the seeded file, a logged-in session, and the file open
// for the yardstick.
struct StandIn {
  testsupport::ScratchDir scratch{"stats-bench"};
  testsupport::DevServer seeder;  // the first run, which makes the tables
  testsupport::DevServer server;
  std::thread drain;
  std::atomic<bool> stop{false};
  std::unique_ptr<IEasyXML> prototype = testsupport::NewPackageXml();
  std::string url;
  CSessionId session;
  sqlite3 *db = nullptr;
  int64_t prj_id = 0;
  std::string failure;
  // The stand-in's "stats-time" lines not yet taken.
  static constexpr std::string_view kTimingHead = "stats-time ";
  std::mutex timing_mutex;
  std::condition_variable timing_seen;
  std::vector<std::string> timing_lines;
  struct MachineDestroyer {
    void operator()(CBizProducerMain *m) const {
      if (m) m->Destroy();
    }
  };
  std::string here;
  bool moved = false;
  IStrovaRoot *root = nullptr;
  testsupport::ScriptedUserPort port;
  std::unique_ptr<CBizProducerMain, MachineDestroyer> machine;

  bool StartServer(testsupport::DevServer &process, const std::string &file) {
    const std::string here = std::filesystem::current_path().string();
    if (chdir((scratch.path + "/standin").c_str()) != 0) return false;
    const bool started =
        process.Start({"--port", "0", "--http-port", "0", "--db", file, "--stats-timing",
                       "--account", std::string(kLogin) + ":" + kPassword, "--project",
                       std::string(kLogin) + ":" + kProject + ":1.0"});
    return chdir(here.c_str()) == 0 && started;
  }

  StandIn() {
    if (scratch.path.empty() || !prototype) {
      failure = "no scratch folder or XML object";
      return;
    }
    std::filesystem::create_directories(scratch.path + "/standin");
    const std::string file = scratch.path + "/standin/stats.db";
    // A first run makes the tables and seeds the account and its project.
    if (!StartServer(seeder, file) || seeder.Stop() != 0) {
      failure = "tvx-devserver does not start";
      return;
    }
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        !Query(db, "SELECT id FROM tb_qz_project WHERE project = 'Bench'",
               [&](sqlite3_stmt *s) { prj_id = sqlite3_column_int64(s, 0); }) ||
        prj_id == 0 || !Seed(file, prj_id) ||
        // The ids given above stay below the counter.
        !Query(db, "UPDATE tb_mydb_global SET system_id = 10000000", [](sqlite3_stmt *) {})) {
      failure = "the file cannot be seeded";
      return;
    }
    if (!StartServer(server, file)) {
      failure = "tvx-devserver does not start on the seeded file";
      return;
    }
    drain = std::thread([this] {
      while (!stop) {
        const std::string line = server.NextLine(std::chrono::milliseconds(200));
        if (line.rfind(kTimingHead, 0) != 0) continue;
        std::lock_guard<std::mutex> lock(timing_mutex);
        timing_lines.push_back(line);
        timing_seen.notify_all();
      }
    });
    url = server.HttpUrl("/api");
    qzLogin login{};
    snprintf(login.login, sizeof login.login, "%s", kLogin);
    snprintf(login.password, sizeof login.password, "%s", kPassword);
    snprintf(login.terminal, sizeof login.terminal, "%s", "Tovix Admin");
    md::md_object got = SendKvlRequest(session, *prototype, "qzLogin", url.c_str(),
                                       &md::class_of<qzLogin>(), &login);
    md::md_object_guard guard(&got);
    if (got.cls != &md::class_of<qzLoginResp>() ||
        static_cast<const qzLoginResp *>(got.obj)->err.code != 0 ||
        !session.Set(static_cast<const qzLoginResp *>(got.obj)->sid)) {
      failure = "the stand-in does not log the account in";
      return;
    }
    StartMachine();
  }
  // The administration program's machine on libsv.so, logged in at the
  // stand-in with its files in the scratch folder, the working folder while
  // it lives.
  bool StartMachine() {
    here = std::filesystem::current_path().string();
    if (chdir(scratch.path.c_str()) != 0) return false;
    moved = true;
    root = testsupport::SvRoot(&failure);
    if (!root) return false;
    IMetaDataManager *metadata = root->GetMetaDataManager();
    for (const md::md_package *package : {&qz_admin::package(), &gui_src::package()}) {
      if (!metadata || (metadata->FindPackage(package->name) != package &&
                        !metadata->RegisterPackage(package))) {
        failure = "the record packages do not register";
        return false;
      }
    }
    // The single-instance lock's name: this run's own.
    const std::string project = "stats-bench-" + std::to_string(getpid());
    const QZAdminConfig config =
        BenchAdminConfig(project.c_str(), server.HttpUrl("/introduce"), url);
    // The program's own list layouts, the statistics pages' among them; no
    // user file, so the machine reads these.
    std::error_code copy_error;
    if (mkdir("config", 0700) != 0 ||
        !prototype->SaveFile(producer::kRootConfigPath, &md::class_of<QZAdminConfig>(), &config,
                             false, true) ||
        !std::filesystem::copy_file(ADMIN_GUI_DEFAULT, config.xml_default_gui, copy_error)) {
      failure = "the machine's configuration cannot be written";
      return false;
    }
    machine.reset(new CBizProducerMain(root, nullptr));
    machine->SetUserPort(&port);
    if (const char *why = StartAndLogIn(*machine, port, kLogin, kPassword)) {
      failure = why;
      return false;
    }
    return true;
  }

  ~StandIn() {
    machine.reset();
    if (root) {
      if (StrovaQuickAccess *quick = root->GetQuickAccess(); quick && quick->p_run_state) {
        quick->p_run_state->stop_flag.store(STROVA_RUNNING);
      }
    }
    CEventHub::Instance().Dispatch();
    if (moved && chdir(here.c_str()) != 0) perror("chdir");
    stop = true;
    if (drain.joinable()) drain.join();
    server.Stop();
    sqlite3_close(db);
  }

  // Forgets the timing lines so far.
  void ClearTiming() {
    std::lock_guard<std::mutex> lock(timing_mutex);
    timing_lines.clear();
  }

  // The select and write seconds of the next timing line of the answer class
  // cls; false when none came.
  bool NextTiming(const char *cls, double *select_s, double *write_s, double *bytes = nullptr) {
    const std::string head = std::string(kTimingHead) + cls + " ";
    std::unique_lock<std::mutex> lock(timing_mutex);
    auto found = timing_lines.end();
    const auto seen = [&] {
      found = std::find_if(timing_lines.begin(), timing_lines.end(),
                           [&](const std::string &line) { return line.rfind(head, 0) == 0; });
      return found != timing_lines.end();
    };
    if (!timing_seen.wait_for(lock, std::chrono::seconds(30), seen)) return false;
    const std::string line = *found;
    timing_lines.erase(timing_lines.begin(), found + 1);
    long long select_us = 0, write_us = 0, size = 0;
    const size_t values = line.find(" select_us=");
    if (values == std::string::npos ||
        sscanf(line.c_str() + values, " select_us=%lld write_us=%lld bytes=%lld", &select_us,
               &write_us, &size) != 3) {
      return false;
    }
    *select_s = static_cast<double>(select_us) / 1e6;
    *write_s = static_cast<double>(write_us) / 1e6;
    if (bytes) *bytes = static_cast<double>(size);
    return true;
  }
};

StandIn &Server() {
  static StandIn server;
  return server;
}

bool Ready(benchmark::State &state) {
  if (!Server().failure.empty()) {
    state.SkipWithError(Server().failure.c_str());
    return false;
  }
  return true;
}

const StatsQuery kQuery{kProject, 0, 0x7fffffff, ""};

#ifdef STATS_BENCH_WINDOW
void Pump() {
  wxTheApp->ProcessPendingEvents();
  wxYield();
}

// The statistics dialog over the bench's machine, shown on its feature tab.
// Its pages fill from block on their done codes, which the bench posts to
// a hub of its own: the page's own path, with no request thread around it.
class FeatureWindow {
 public:
  explicit FeatureWindow(CBizProducerMain &machine)
      // A top window: wx deletes it after Destroy.
      : dialog_(new ui::CStatisticsDlg(kProject, {kProject}, nullptr, machine, nullptr, &Hub(),
                                       &block_)) {
    for (ui::CStatsPage *page : dialog_->pages()) {
      if (page->kind().done_code == EVT_REQ_FEATURE_DONE) page_ = page;
    }
    wxNotebook *notebook = dialog_->notebook();
    for (size_t i = 0; page_ && i < notebook->GetPageCount(); ++i) {
      if (notebook->GetPage(i) == page_) notebook->SetSelection(i);
    }
    dialog_->SetSize(1000, 700);
    dialog_->Show();
    Pump();
  }
  ~FeatureWindow() {
    dialog_->Destroy();
    wxTheApp->ProcessIdle();  // deletes it now, while the machine lives
  }
  FeatureWindow(const FeatureWindow &) = delete;
  FeatureWindow &operator=(const FeatureWindow &) = delete;

  // The answer block the pages show.
  ReqDatResult &block() { return block_; }
  // False when the dialog has no feature page with a list laid out from the
  // program's layouts.
  bool Ready() const { return page_ && page_->list() && page_->list()->GetNumberCols() > 0; }

  // The page's start code, as a new request clears it.
  void Clear() {
    Hub().PostCode(page_->kind().start_code);
    Hub().Dispatch();
    Pump();
  }
  // The page's done code, then the events pumped until the grid holds rows
  // rows; false when it does not after many rounds.
  bool Fill(int rows) {
    Hub().PostCode(page_->kind().done_code);
    Hub().Dispatch();
    CListCtrlEx &list = *page_->list();
    for (int round = 0; round < 1000; ++round) {
      Pump();
      if (list.RowCount() == rows && list.GetNumberRows() == rows) return true;
    }
    return false;
  }

 private:
  // Outlives the dialog, whose destructor leaves it.
  static CEventHub &Hub() {
    static CEventHub hub;
    return hub;
  }

  ReqDatResult block_;
  ui::CStatisticsDlg *dialog_;
  ui::CStatsPage *page_ = nullptr;
};

// Set by main when wx started on a display.
bool g_window_possible = false;

// Made at first use, once the machine is logged in; null without a display.
std::unique_ptr<FeatureWindow> &TheWindow() {
  static std::unique_ptr<FeatureWindow> window;
  return window;
}

FeatureWindow *Window(StandIn &s) {
  if (!g_window_possible || !s.machine) return nullptr;
  if (!TheWindow()) TheWindow() = std::make_unique<FeatureWindow>(*s.machine);
  return TheWindow().get();
}
#endif

// The summary and the copies as the yardstick reads them: every figure the
// stand-in's summary answers, from the same tables (the online count is the
// stand-in's own, of its open connections, and there are none here).
struct PlainSummary {
  tb_qz_prj_common common{};
  std::vector<PrgAccount> accounts;
};

bool PlainSummaryAndAccounts(sqlite3 *db, int64_t prj_id, PlainSummary *out) {
  const std::string prj = std::to_string(prj_id);
  const std::string project =
      "SELECT id, CASE status WHEN 'PRJ_ENABLE' THEN 0 WHEN 'PRJ_DISABLE' THEN 1 WHEN "
      "'PRJ_FREEZE' THEN 2 WHEN 'PRJ_TO_BE_DEL' THEN 3 END, project, platform, prj_local_dir, "
      "version, update_times, unixepoch(t_create), unixepoch(t_last_update), comment FROM "
      "tb_qz_project WHERE id = " +
      prj;
  const std::string copy_figures =
      "SELECT SUM(status <> 'PRG_ACC_FREEZE'), unixepoch(MAX(t_last_run)) FROM tb_qz_prg_acc "
      "WHERE prj_id = " +
      prj;
  const std::string runs =
      "SELECT COUNT(*), SUM(exit_type IN ('PRG_EXIT_ABNORMAL', 'PRG_EXIT_CRASH')), "
      "COALESCE(SUM(CASE WHEN exit_type <> 'PRG_EXIT_ALIVE' THEN unixepoch(t_end) - "
      "unixepoch(t_start) END), 0) FROM tb_qz_prg_history WHERE prj_id = " +
      prj + " GROUP BY prj_id";
  // The data size: the bytes of every report row's text.
  std::string bytes = "SELECT 0";
  for (const auto &[table, column] : {std::pair{"tb_qz_suggestion", "suggest"},
                                      {"tb_qz_bug_report", "bug_rpt"},
                                      {"tb_qz_crash_report", "crash_rpt"},
                                      {"tb_qz_feature_point", "feature"},
                                      {"tb_qz_code_line", "src_file"},
                                      {"tb_qz_debug_point", "debug_info"},
                                      {"tb_qz_log", "text"}}) {
    bytes += std::string(" + (SELECT COALESCE(SUM(LENGTH(CAST(") + column +
             " AS BLOB))), 0) FROM " + table + " WHERE prj_id = " + prj + ")";
  }
  const std::string copies =
      "SELECT id, prj_id, version, name, platform, online_secs, run_times, crash_times, "
      "strftime('%s', t_first_run), strftime('%s', t_last_run), comment FROM tb_qz_prg_acc "
      "WHERE prj_id = " +
      prj + " AND status <> 'PRG_ACC_FREEZE' ORDER BY id";
  tb_qz_prj_common &c = out->common;
  c = tb_qz_prj_common{};
  out->accounts.clear();
  return Query(db, project.c_str(),
               [&](sqlite3_stmt *s) {
                 c.prj_id = sqlite3_column_int64(s, 0);
                 c.status = sqlite3_column_int(s, 1);
                 snprintf(c.project, sizeof c.project, "%s", Text(s, 2).c_str());
                 snprintf(c.platform, sizeof c.platform, "%s", Text(s, 3).c_str());
                 snprintf(c.prj_local_dir, sizeof c.prj_local_dir, "%s", Text(s, 4).c_str());
                 snprintf(c.ver_cur, sizeof c.ver_cur, "%s", Text(s, 5).c_str());
                 c.udp_times = sqlite3_column_int(s, 6);
                 c.t_create = static_cast<int32_t>(sqlite3_column_int64(s, 7));
                 c.t_last_update = static_cast<int32_t>(sqlite3_column_int64(s, 8));
                 snprintf(c.comment, sizeof c.comment, "%s", Text(s, 9).c_str());
               }) &&
         Query(db, copy_figures.c_str(),
               [&](sqlite3_stmt *s) {
                 c.prg_total = sqlite3_column_int(s, 0);
                 c.t_last_prg_active = static_cast<int32_t>(sqlite3_column_int64(s, 1));
               }) &&
         Query(db, runs.c_str(),
               [&](sqlite3_stmt *s) {
                 c.run_times = sqlite3_column_int(s, 0);
                 c.crash_times = sqlite3_column_int(s, 1);
                 c.total_online_hour = static_cast<double>(sqlite3_column_int64(s, 2)) / 3600.0;
               }) &&
         Query(db, bytes.c_str(),
               [&](sqlite3_stmt *s) {
                 c.data_size =
                     static_cast<int>(std::min<int64_t>(sqlite3_column_int64(s, 0), INT32_MAX));
               }) &&
         Query(db, copies.c_str(), [&](sqlite3_stmt *s) {
           PrgAccount a{};
           a.id = sqlite3_column_int64(s, 0);
           a.prj_id = sqlite3_column_int64(s, 1);
           snprintf(a.version, sizeof a.version, "%s", Text(s, 2).c_str());
           snprintf(a.name, sizeof a.name, "%s", Text(s, 3).c_str());
           snprintf(a.platform, sizeof a.platform, "%s", Text(s, 4).c_str());
           a.online_secs = sqlite3_column_int(s, 5);
           a.run_times = sqlite3_column_int(s, 6);
           a.crash_times = sqlite3_column_int(s, 7);
           a.t_first_run = static_cast<int32_t>(sqlite3_column_int64(s, 8));
           a.t_last_run = static_cast<int32_t>(sqlite3_column_int64(s, 9));
           snprintf(a.comment, sizeof a.comment, "%s", Text(s, 10).c_str());
           out->accounts.push_back(a);
         });
}

// The first figure on which the two summaries differ; null when they agree.
const char *SummaryDifference(const tb_qz_prj_common &ours, const tb_qz_prj_common &plain) {
  const auto same = [](const char *a, const char *b) { return strcmp(a, b) == 0; };
  const std::pair<bool, const char *> figures[] = {
      {ours.prj_id == plain.prj_id, "prj_id"},
      {ours.status == plain.status, "status"},
      {same(ours.project, plain.project), "project"},
      {same(ours.platform, plain.platform), "platform"},
      {same(ours.prj_local_dir, plain.prj_local_dir), "prj_local_dir"},
      {same(ours.ver_cur, plain.ver_cur), "ver_cur"},
      {ours.udp_times == plain.udp_times, "udp_times"},
      {ours.prg_total == plain.prg_total, "prg_total"},
      {ours.cur_online == 0, "cur_online"},
      {ours.run_times == plain.run_times, "run_times"},
      {ours.crash_times == plain.crash_times, "crash_times"},
      // The hours go through the answer's text, six digits after the point.
      {std::fabs(ours.total_online_hour - plain.total_online_hour) <= 1e-6, "total_online_hour"},
      {ours.data_size == plain.data_size, "data_size"},
      {ours.t_last_prg_active == plain.t_last_prg_active, "t_last_prg_active"},
      {ours.t_create == plain.t_create, "t_create"},
      {ours.t_last_update == plain.t_last_update, "t_last_update"},
      {same(ours.comment, plain.comment), "comment"}};
  for (const auto &[equal, name] : figures) {
    if (!equal) return name;
  }
  return nullptr;
}

void BM_SummaryAndAccounts(benchmark::State &state) {
  if (!Ready(state)) return;
  StandIn &s = Server();
  double ours = 0, plain = 0, common_select = 0, accounts_select = 0, write = 0;
  for (auto _ : state) {
    s.ClearTiming();
    ReqDatResult block;
    auto start = Clock::now();
    const int common = s.machine->ReqDatCommon(kProject, &block.common);
    const int accounts = s.machine->ReqDatAccount(kProject, &block.accounts);
    ours += Since(start);
    double select_s[2] = {}, write_s[2] = {};
    if (!s.NextTiming("qzReqCommonResp", &select_s[0], &write_s[0]) ||
        !s.NextTiming("qzReqAccountResp", &select_s[1], &write_s[1])) {
      state.SkipWithError("the stand-in printed no timing line");
      return;
    }
    common_select += select_s[0];
    accounts_select += select_s[1];
    write += write_s[0] + write_s[1];
    if (common != 0 || accounts != 0 || block.common.common.prg_total != kCopies ||
        block.common.common.run_times != kRuns || block.accounts.size() != kCopies) {
      state.SkipWithError("the stand-in's figures are not the seeded ones");
      return;
    }
    PlainSummary figures;
    start = Clock::now();
    const bool read = PlainSummaryAndAccounts(s.db, s.prj_id, &figures);
    plain += Since(start);
    if (!read || figures.accounts.size() != kCopies) {
      state.SkipWithError("the plain queries do not read the summary and the copies");
      return;
    }
    if (const char *figure = SummaryDifference(block.common.common, figures.common)) {
      state.SkipWithError((std::string("the summaries differ in ") + figure).c_str());
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["common_select_s"] = common_select / n;
  state.counters["accounts_select_s"] = accounts_select / n;
  state.counters["write_s"] = write / n;
  state.counters["sqlite_s"] = plain / n;
  state.counters["ratio"] = ours > 0 ? plain / ours : 0;
}
BENCHMARK(BM_SummaryAndAccounts)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The parts of one feature request: the round trip (the stand-in's work and
// the transfer) and the XML read, each timed on its own.
struct AnswerParts {
  double post_s = 0;
  double read_s = 0;
  double copy_s = 0;
};

bool SplitFeatureRequest(StandIn &s, AnswerParts *parts) {
  const std::unique_ptr<IEasyXML> xml(s.prototype->Clone());
  if (!xml) return false;
  const qzReqFeaturePoint request = MakeStatsRequest<qzReqFeaturePoint>(kQuery);
  int len = 0;
  char *text = xml->ToText(&md::class_of<qzReqFeaturePoint>(), &request, false, &len);
  if (!text) return false;
  const std::string body = std::string("command = \"qzReqFeaturePoint\" content = \"xml\" ") +
                           "charset = \"utf-8\"\r\n" + std::string(text, static_cast<size_t>(len));
  xml->FreeText(text);
  CEasyHttp http(nullptr);
  http.SetMaxBodySize(kMaxAnswerBytes);
  if (!http.AddCookie(kSessionCookieName, s.session.Get())) return false;
  std::vector<char> answer;
  auto start = Clock::now();
  if (!http.Post(s.url.c_str(), body.data(), static_cast<int>(body.size()), answer, false)) {
    return false;
  }
  parts->post_s = Since(start);
  const std::string_view got(answer.data(), answer.size());
  const size_t line_end = got.find("\r\n");
  if (line_end == std::string_view::npos) return false;
  start = Clock::now();
  EasyXMLResult result{};
  const bool read =
      xml->LoadText(answer.data() + line_end + 2, static_cast<int>(answer.size() - line_end - 2)) &&
      xml->TakeResult(&result) && result.record;
  parts->read_s = Since(start);
  md::md_object record{result.md_class, result.record};
  md::md_object_guard release(&record);
  if (!read || result.md_class != &md::class_of<qzReqFeaturePointResp>()) return false;
  // The copy into the block, as the request routine makes it.
  ReqDatResult block;
  start = Clock::now();
  block.feature_points =
      std::move(static_cast<qzReqFeaturePointResp *>(result.record)->vec_feature);
  parts->copy_s = Since(start);
  return block.feature_points.size() == static_cast<size_t>(kFeatures);
}

void BM_FeatureRows(benchmark::State &state) {
  if (!Ready(state)) return;
  StandIn &s = Server();
  const std::string plain_select =
      "SELECT id, prj_id, version, prg_id, strftime('%s', t_happen), "
      "feature, comment FROM tb_qz_feature_point WHERE prj_id = " +
      std::to_string(s.prj_id) + " ORDER BY id";
  const ui_logic::IdName name_of = [](int) { return std::string(kProject); };
  double answer = 0, copy = 0, fill = 0, fill_window = 0, plain = 0;
  double select = 0, write = 0, transfer = 0, read_xml = 0, bytes = 0;
#ifdef STATS_BENCH_WINDOW
  FeatureWindow *window = Window(s);
  if (window && !window->Ready()) {
    state.SkipWithError("the statistics dialog has no feature page with columns");
    return;
  }
#endif
  for (auto _ : state) {
    s.ClearTiming();
    ReqDatResult own_block;
    ReqDatResult *shown = &own_block;
#ifdef STATS_BENCH_WINDOW
    // The answer goes where the dialog's pages read it, after the page was
    // cleared as a new request clears it.
    if (window) {
      window->Clear();
      shown = &window->block();
    }
#endif
    ReqDatResult &block = *shown;
    const auto start = Clock::now();
    const int code =
        s.machine->ReqDatFeature(kProject, kQuery.t_from, kQuery.t_to, &block.feature_points);
    const auto answered = Clock::now();
    ui_logic::ListModel list;
    std::vector<ListColumn> columns;
    for (const char *name : {"id", "project", "program", "happen time", "feature", "comment"}) {
      ListColumn column{};
      snprintf(column.name, sizeof column.name, "%s", name);
      column.index = static_cast<int>(columns.size());
      columns.push_back(column);
    }
    list.SetColumns(columns.data(), static_cast<int>(columns.size()));
    std::vector<ui_logic::StatsRow> rows;
    rows.reserve(block.feature_points.size());
    for (const tb_qz_feature_point &point : block.feature_points) {
      rows.push_back(ui_logic::FeatureRow(point, name_of));
    }
    ui_logic::AppendStatsRows(list, rows);
    const auto filled = Clock::now();
    if (code != 0 || list.RowCount() != kFeatures) {
      state.SkipWithError("the feature rows did not all come");
      return;
    }
    double select_s = 0, write_s = 0;
    if (!s.NextTiming("qzReqFeaturePointResp", &select_s, &write_s)) {
      state.SkipWithError("the stand-in printed no timing line");
      return;
    }
    answer += std::chrono::duration<double>(answered - start).count();
    fill += std::chrono::duration<double>(filled - answered).count();
#ifdef STATS_BENCH_WINDOW
    if (window) {
      const auto window_start = Clock::now();
      if (!window->Fill(kFeatures)) {
        state.SkipWithError("the feature page did not take every row");
        return;
      }
      fill_window += Since(window_start);
    }
#endif

    std::vector<tb_qz_feature_point> read;
    const auto plain_start = Clock::now();
    const bool ok = Query(s.db, plain_select.c_str(), [&](sqlite3_stmt *st) {
      tb_qz_feature_point p{};
      p.id = sqlite3_column_int64(st, 0);
      p.prj_id = sqlite3_column_int64(st, 1);
      snprintf(p.version, sizeof p.version, "%s", Text(st, 2).c_str());
      p.prg_id = sqlite3_column_int64(st, 3);
      p.t_happen = static_cast<int32_t>(sqlite3_column_int64(st, 4));
      p.feature = Text(st, 5);
      p.comment = Text(st, 6);
      read.push_back(std::move(p));
    });
    plain += Since(plain_start);
    if (!ok || read.size() != static_cast<size_t>(kFeatures)) {
      state.SkipWithError("the plain SELECT does not read the rows");
      return;
    }

    // The same answer again, in parts.
    AnswerParts parts;
    if (!SplitFeatureRequest(s, &parts) ||
        !s.NextTiming("qzReqFeaturePointResp", &select_s, &write_s, &bytes)) {
      state.SkipWithError("the request in parts did not give the rows");
      return;
    }
    select += select_s;
    write += write_s;
    transfer += parts.post_s - select_s - write_s;
    read_xml += parts.read_s;
    copy += parts.copy_s;
  }
  const double n = static_cast<double>(state.iterations());
  const double ours = answer + fill;
  state.counters["answer_s"] = answer / n;
  state.counters["select_s"] = select / n;
  state.counters["write_s"] = write / n;
  state.counters["transfer_s"] = transfer / n;
  state.counters["read_s"] = read_xml / n;
  state.counters["answer_MB"] = bytes / 1e6;
  state.counters["copy_s"] = copy / n;
  state.counters["fill_s"] = fill / n;
  state.counters["sqlite_s"] = plain / n;
  state.counters["ratio"] = ours > 0 ? plain / ours : 0;
  bool shown = false;
#ifdef STATS_BENCH_WINDOW
  shown = window != nullptr;
#endif
  state.counters["window"] = shown ? 1 : 0;
  if (shown) {
    const double with_window = answer + fill_window;
    state.counters["fill_window_s"] = fill_window / n;
    state.counters["ratio_window"] = with_window > 0 ? plain / with_window : 0;
  } else {
    state.SetLabel("the feature page's window fill skipped: no display, or no windows built");
  }
}
BENCHMARK(BM_FeatureRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

#ifdef STATS_BENCH_WINDOW
namespace {
class BenchApp : public wxApp {
 public:
  // The base would parse the command line, which holds the benchmark's flags.
  bool OnInit() override { return true; }
};
}  // namespace

wxIMPLEMENT_APP_NO_MAIN(BenchApp);

// wx starts only on a display; without one (or when it does not start) the
// window fill is skipped and the rest runs.
int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const bool display = getenv("DISPLAY") || getenv("WAYLAND_DISPLAY");
  const bool wx = display && wxEntryStart(argc, argv);
  std::unique_ptr<wxLogStderr> log_to_stderr;
  if (wx) {
    // A log window would wait for a click that never comes.
    log_to_stderr = std::make_unique<wxLogStderr>();
    std::unique_ptr<wxLog>(wxLog::SetActiveTarget(log_to_stderr.get()));  // the old one goes now
    g_window_possible = wxTheApp->CallOnInit();
  }
  if (!g_window_possible) {
    std::fprintf(stderr, "%s: the feature page's window fill is skipped\n",
                 display ? "wx does not start" : "no display (run under xvfb-run -a)");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TheWindow().reset();
  if (wx) {
    if (g_window_possible) wxTheApp->OnExit();
    wxLog::SetActiveTarget(nullptr);
    wxEntryCleanup();
  }
  return 0;
}
#endif
