/*
 * Records what installed program copies send, and answers the administration program's statistics
 * requests from the same SQLite tables. Connect creates or refreshes a copy's row, fixes its life
 * cycle and issues a sid stored with its ids. Take later resolves each incoming record by that
 * sid, or by the ids the record or its batch carries, and files reports or run history through
 * Behave and AddRun, which keep tb_qz_prg_history and the copy's counters in step. Online, Touch
 * and Offline keep in-memory sessions of live connections, which Common and OnlineAcc read. Each
 * request method first finds the token's project through ProjectOf, and returns at once when the
 * given err already holds a code.
 */
#include "devserver_stats.h"

#include <cstring>
#include <span>
#include <vector>

#include "tovix.h"
#include "common/guid_md5_base64.h"
#include "devserver_accounts.h"
#include "devserver_projects.h"
#include "devserver_store.h"
#include "md_packages/devserver_rec.h"

namespace devserver {
namespace {

// Tables this file creates in Setup; kProjects, kUsers and kPrograms, which it also reads, are not
// among them.
constexpr char kSids[] = "tb_dev_sid";
constexpr char kHistory[] = "tb_qz_prg_history";
constexpr char kSuggestions[] = "tb_qz_suggestion";
constexpr char kBugs[] = "tb_qz_bug_report";
constexpr char kCrashes[] = "tb_qz_crash_report";
constexpr char kFeatures[] = "tb_qz_feature_point";
constexpr char kCodeLines[] = "tb_qz_code_line";
constexpr char kDebugPoints[] = "tb_qz_debug_point";
constexpr char kLogs[] = "tb_qz_log";

// IdsOfSid rejects a sid that is byte-for-byte equal to a value-initialised GUID, without reading
// the store.
bool IsZero(const GUID &guid) {
  static const GUID zero{};
  return memcmp(&guid, &zero, sizeof guid) == 0;
}

// The text form under which sids are stored in tb_dev_sid and looked up; an empty string when
// ToText gives null.
std::string SidText(const GUID &guid) {
  CEasyGuidText text(true);
  const char *out = text.ToText(guid);
  return out ? out : "";
}

// The block every statistics request returns when a read of the store fails.
qzErr ReadFailure() {
  return Failure(QZE_DATABASE_ERROR, "QZE_DATABASE_ERROR", "the statistics cannot be read");
}

// A report's row: the copy's ids, the record's version; the rest by the caller.
template <class Row>
Row RowOf(const CopyIds &ids, const char *version) {
  Row row{};
  row.prj_id = ids.prj_id;
  row.prg_id = ids.prg_id;
  CopyCutChars(row.version, version);
  return row;
}

template <class Row>
bool InsertRow(CEasySqlite &store, const char *table, Row &row) {
  // NextId gives the row's id, and a value below 1 counts as a failure; the insert must report
  // exactly one row written.
  row.id = NextId(store);
  return row.id > 0 && store.Insert(table, &md::class_of<Row>(), &row, 1) == 1;
}

// The report records and where their rows go.
bool FileReport(CEasySqlite &store, const md::md_object &record, const CopyIds &ids) {
  // Each report class maps to one table. A class not listed here files nothing and still returns
  // true.
  const md::md_class *cls = record.cls;
  if (cls == &md::class_of<kvSuggest>()) {
    const auto &r = *static_cast<const kvSuggest *>(record.obj);
    auto row = RowOf<tb_qz_suggestion>(ids, r.version);
    row.t_create = r.t_create;
    row.suggest = r.suggest;
    return InsertRow(store, kSuggestions, row);
  }
  if (cls == &md::class_of<kvBugReport>()) {
    const auto &r = *static_cast<const kvBugReport *>(record.obj);
    auto row = RowOf<tb_qz_bug_report>(ids, r.version);
    row.t_create = r.t_create;
    row.bug_rpt = r.bug_rpt;
    return InsertRow(store, kBugs, row);
  }
  if (cls == &md::class_of<kvFeaturePoint>()) {
    const auto &r = *static_cast<const kvFeaturePoint *>(record.obj);
    auto row = RowOf<tb_qz_feature_point>(ids, r.version);
    row.t_happen = r.t_happen;
    row.feature = r.feature;
    row.comment = r.comment;
    return InsertRow(store, kFeatures, row);
  }
  if (cls == &md::class_of<kvCodePoint>()) {
    const auto &r = *static_cast<const kvCodePoint *>(record.obj);
    auto row = RowOf<tb_qz_code_line>(ids, r.version);
    row.t_create = r.t_create;
    row.src_file = r.source;
    row.line = r.line;
    return InsertRow(store, kCodeLines, row);
  }
  if (cls == &md::class_of<kvDebugPoint>()) {
    const auto &r = *static_cast<const kvDebugPoint *>(record.obj);
    auto row = RowOf<tb_qz_debug_point>(ids, r.version);
    row.t_create = r.t_create;
    row.debug_info = r.debug_info;
    return InsertRow(store, kDebugPoints, row);
  }
  if (cls == &md::class_of<kvRmtLog>()) {
    const auto &r = *static_cast<const kvRmtLog *>(record.obj);
    auto row = RowOf<tb_qz_log>(ids, r.version);
    row.t_log = r.t_log;
    CopyCutChars(row.type, r.type);
    CopyCutChars(row.keyword, r.keyword);
    row.text = r.text;
    return InsertRow(store, kLogs, row);
  }
  return true;
}

// The sid of a report record; nothing when the record is none.
std::optional<GUID> ReportSid(const md::md_object &record) {
  // Lists the same six classes as FileReport. A record of any other class yields nothing, and Take
  // then drops it.
  const md::md_class *cls = record.cls;
  if (cls == &md::class_of<kvSuggest>()) return static_cast<const kvSuggest *>(record.obj)->sid;
  if (cls == &md::class_of<kvBugReport>()) {
    return static_cast<const kvBugReport *>(record.obj)->sid;
  }
  if (cls == &md::class_of<kvFeaturePoint>()) {
    return static_cast<const kvFeaturePoint *>(record.obj)->sid;
  }
  if (cls == &md::class_of<kvCodePoint>()) {
    return static_cast<const kvCodePoint *>(record.obj)->sid;
  }
  if (cls == &md::class_of<kvDebugPoint>()) {
    return static_cast<const kvDebugPoint *>(record.obj)->sid;
  }
  if (cls == &md::class_of<kvRmtLog>()) return static_cast<const kvRmtLog *>(record.obj)->sid;
  return std::nullopt;
}

// The integer columns (NULL read as 0) of the first row of SELECT ... FROM
// from_where; false on an error.
template <size_t N>
bool Integers(CEasySqlite &store, const char *const (&columns)[N], const char *from_where,
              std::span<const SqlBind> binds, int64_t (&out)[N]) {
  // Builds SELECT COALESCE(c1, 0), COALESCE(c2, 0) FROM from_where. The binds fill placeholders in
  // the column expressions as well as in from_where, and success needs exactly one row.
  std::string sql = "SELECT ";
  for (size_t i = 0; i < N; ++i) {
    if (i) sql += ", ";
    sql += std::string("COALESCE(") + columns[i] + ", 0)";
  }
  sql += std::string(" FROM ") + from_where;
  return store.SelectFirstNumbers(sql.c_str(), binds, out) == 1;
}

// The time range of a list request, both ends included.
struct Range {
  int32_t from;
  int32_t to;
};

}  // namespace

bool Deliveries::Setup(std::string &error) {
  // The && chain stops at the first step that fails. error is passed only to MakeTable. The
  // indexes cover the columns the lookups filter by: sid for IdsOfSid, and prj_id for the scans in
  // Common and the lists.
  return MakeTable<DevSid>(store_, kSids, error, nullptr) &&
         MakeTable<tb_qz_prg_history>(store_, kHistory, error, nullptr) &&
         MakeTable<tb_qz_suggestion>(store_, kSuggestions, error) &&
         MakeTable<tb_qz_bug_report>(store_, kBugs, error) &&
         MakeTable<tb_qz_crash_report>(store_, kCrashes, error) &&
         MakeTable<tb_qz_feature_point>(store_, kFeatures, error) &&
         MakeTable<tb_qz_code_line>(store_, kCodeLines, error) &&
         MakeTable<tb_qz_debug_point>(store_, kDebugPoints, error) &&
         MakeTable<tb_qz_log>(store_, kLogs, error) &&
         store_.Exec("CREATE INDEX IF NOT EXISTS `ix_dev_sid` ON `tb_dev_sid` (`sid`)") &&
         store_.Exec(
             "CREATE INDEX IF NOT EXISTS `ix_history_prj` ON `tb_qz_prg_history` (`prj_id`)") &&
         store_.Exec("CREATE INDEX IF NOT EXISTS `ix_prg_acc_prj` ON `tb_qz_prg_acc` (`prj_id`)") &&
         store_.Exec(
             "CREATE INDEX IF NOT EXISTS `ix_feature_prj` ON `tb_qz_feature_point` (`prj_id`)") &&
         store_.Exec("CREATE INDEX IF NOT EXISTS `ix_log_prj` ON `tb_qz_log` (`prj_id`)");
}

// Finds the copy named iden of the account's listed, not frozen, project of that name, taking the
// lowest id when several match. It returns nothing both on a read failure and on no match, so the
// two cases cannot be told apart.
std::optional<int32_t> Deliveries::CopyOf(const char *login, const char *project,
                                          const char *iden) {
  std::vector<tb_qz_prg_acc> rows;
  const int32_t frozen = PRJ_FREEZE;
  const SqlBind binds[] = {{Field<tb_qz_prg_acc>("name"), iden},
                           {Field<tb_qz_project>("project"), project},
                           {Field<tb_qz_project>("status"), &frozen},
                           {Field<tb_qz_user>("login"), login}};
  const std::string where =
      std::string("`name` = ? AND `prj_id` IN (SELECT `id` FROM `") + kProjects +
      "` WHERE `project` = ? AND `status` <> ? AND `user_id` IN (SELECT `id` FROM `" + kUsers +
      "` WHERE `login` = ?)) ORDER BY `id`";
  if (!SelectRows(store_, kPrograms, where.c_str(), binds, rows) || rows.empty()) {
    return std::nullopt;
  }
  return rows.front().id;
}

// Resolves the login to its lowest-id user and the project to its lowest-id non-frozen row of that
// name. Inside one transaction it then creates or refreshes the copy, fixes the life cycle and
// stores a new sid. Any failure returns nothing before Commit.
std::optional<CopyIds> Deliveries::Connect(const kvTovixConnect &request, std::string &sid) {
  std::vector<tb_qz_user> users;
  const SqlBind by_login[] = {{Field<tb_qz_user>("login"), request.login}};
  if (!SelectRows(store_, kUsers, "`login` = ? ORDER BY `id`", by_login, users) || users.empty()) {
    return std::nullopt;
  }
  std::vector<tb_qz_project> projects;
  const int32_t frozen = PRJ_FREEZE;
  const SqlBind by_name[] = {{Field<tb_qz_project>("user_id"), &users.front().id},
                             {Field<tb_qz_project>("project"), request.project},
                             {Field<tb_qz_project>("status"), &frozen}};
  if (!SelectRows(store_, kProjects,
                  "`user_id` = ? AND `project` = ? AND `status` <> ? ORDER BY `id`", by_name,
                  projects) ||
      projects.empty()) {
    return std::nullopt;
  }
  const tb_qz_project &project = projects.front();
  Transaction transaction(store_);
  if (!transaction.ok()) return std::nullopt;
  std::vector<tb_qz_prg_acc> copies;
  const SqlBind by_iden[] = {{Field<tb_qz_prg_acc>("prj_id"), &project.id},
                             {Field<tb_qz_prg_acc>("name"), request.iden_prog}};
  if (!SelectRows(store_, kPrograms, "`prj_id` = ? AND `name` = ? ORDER BY `id`", by_iden,
                  copies)) {
    return std::nullopt;
  }
  tb_qz_prg_acc copy{};
  // On the first connection under this name to the project, a new enabled copy row is made. An id
  // below 1 from NextId aborts.
  if (copies.empty()) {
    copy.id = NextId(store_);
    copy.prj_id = project.id;
    copy.status = PRG_ACC_ENABLE;
    CopyCutChars(copy.name, request.iden_prog);
    CopyCutChars(copy.platform, request.platform);
    CopyCutChars(copy.version, request.version);
    if (copy.id < 1 || store_.Insert(kPrograms, &md::class_of<tb_qz_prg_acc>(), &copy, 1) != 1) {
      return std::nullopt;
    }
  } else {
    // A known copy keeps its counters and status; only platform and version take the request's
    // values.
    copy = copies.front();
    CopyCutChars(copy.platform, request.platform);
    CopyCutChars(copy.version, request.version);
    if (store_.Update(kPrograms, &md::class_of<tb_qz_prg_acc>(), Field<tb_qz_prg_acc>("id"), &copy,
                      1) != 1) {
      return std::nullopt;
    }
  }
  CopyIds ids;
  ids.login_id = users.front().id;
  ids.prj_id = project.id;
  ids.prg_id = copy.id;
  ids.version = request.version;
  // A life cycle the copy has run under goes on; any other is replaced.
  const int32_t asked = request.qz_life_cycle;
  const SqlBind run[] = {{Field<tb_qz_prg_history>("prg_id"), &copy.id},
                         {Field<tb_qz_prg_history>("qz_life_cycle"), &asked}};
  // The asked life cycle is kept only when it is positive and already in this copy's history. For
  // example, asked 5 with a history row (copy, 5) keeps 5, while asked 0, or 5 with no such row,
  // takes NextLifeCycle. A negative count means a failed read.
  const int known =
      asked > 0 ? store_.Count(kHistory, "`prg_id` = ? AND `qz_life_cycle` = ?", run) : 0;
  if (known < 0) return std::nullopt;
  ids.qz_life_cycle = known > 0 ? asked : NextLifeCycle(store_);
  if (ids.qz_life_cycle < 1) return std::nullopt;

  DevSid row{};
  // The new sid text is parsed and rendered again through SidText, so the stored form is the one
  // IdsOfSid builds from a GUID. The caller receives the text as CreateGuidText made it.
  sid = CreateGuidText();
  CopyCutChars(row.sid, SidText(CEasyGuidText::Parse(sid.c_str())));
  row.login_id = ids.login_id;
  row.prj_id = ids.prj_id;
  row.prg_id = ids.prg_id;
  row.qz_life_cycle = ids.qz_life_cycle;
  CopyCutChars(row.version, ids.version);
  if (store_.Insert(kSids, &md::class_of<DevSid>(), &row, 1) != 1 || !transaction.Commit()) {
    return std::nullopt;
  }
  return ids;
}

// Registers a connection's session, replacing any earlier one under the same conn. t_run starts at
// now, but becomes the history row's start when this copy already has a run for the life cycle, so
// a reconnect keeps the run's age. Only a positive start replaces it.
void Deliveries::Online(int conn, const CopyIds &ids, uint32_t ip, uint16_t port) {
  Session &session = online_[conn];
  session.ids = ids;
  session.ip = ip;
  session.port = port;
  session.t_run = session.t_last_active = Now();
  // The run's start when the copy has one for this life cycle.
  int64_t start = 0;
  const SqlBind run[] = {{Field<tb_qz_prg_history>("prg_id"), &ids.prg_id},
                         {Field<tb_qz_prg_history>("qz_life_cycle"), &ids.qz_life_cycle}};
  // Times are kept as UTC texts.
  if (store_.SelectFirst("SELECT CAST(strftime('%s', `t_start`) AS INTEGER) FROM "
                         "`tb_qz_prg_history` WHERE `prg_id` = ? AND `qz_life_cycle` = ?",
                         run, &start) > 0 &&
      start > 0) {
    session.t_run = static_cast<int32_t>(start);
  }
}

// An unknown conn is ignored.
void Deliveries::Touch(int conn) {
  if (const auto it = online_.find(conn); it != online_.end()) it->second.t_last_active = Now();
}

void Deliveries::Offline(int conn) {
  online_.erase(conn);
}

// Maps a sid back to the ids Connect stored with it, including the life cycle fixed at that time.
std::optional<CopyIds> Deliveries::IdsOfSid(const GUID &sid) {
  if (IsZero(sid)) return std::nullopt;
  std::vector<DevSid> rows;
  const std::string text = SidText(sid);
  const SqlBind bind[] = {{Field<DevSid>("sid"), text.c_str()}};
  if (!SelectRows(store_, kSids, "`sid` = ?", bind, rows) || rows.empty()) return std::nullopt;
  CopyIds ids;
  ids.login_id = rows.front().login_id;
  ids.prj_id = rows.front().prj_id;
  ids.prg_id = rows.front().prg_id;
  ids.qz_life_cycle = rows.front().qz_life_cycle;
  ids.version = rows.front().version;
  return ids;
}

// Reads any copy row by id, frozen or not. It returns nothing both on no row and on a read
// failure.
std::optional<tb_qz_prg_acc> Deliveries::FindCopy(int32_t prg_id) {
  std::vector<tb_qz_prg_acc> rows;
  const SqlBind bind[] = {{Field<tb_qz_prg_acc>("id"), &prg_id}};
  if (!SelectRows(store_, kPrograms, "`id` = ?", bind, rows) || rows.empty()) return std::nullopt;
  return rows.front();
}

// Whether prg_id names an existing copy that belongs to prj_id. Take and Behave check this before
// accepting ids that a record or batch carries itself.
bool Deliveries::IsCopyOf(int32_t prg_id, int32_t prj_id) {
  const std::optional<tb_qz_prg_acc> copy = FindCopy(prg_id);
  return copy && copy->prj_id == prj_id;
}

// Returns false only when a store read or write fails. A record without class or object, of a
// class that is neither a behaviour nor a report, or whose ids cannot be resolved is dropped with
// true.
bool Deliveries::Take(const md::md_object &record, const kvPostphoneMsg *batch) {
  if (!record.cls || !record.obj) return true;
  if (record.cls == &md::class_of<kvProgBehavior>()) {
    return Behave(*static_cast<const kvProgBehavior *>(record.obj), batch);
  }
  const std::optional<GUID> sid = ReportSid(record);
  if (!sid) return true;
  std::optional<CopyIds> ids = IdsOfSid(*sid);
  // Without a known sid, the batch's own ids are used when its copy belongs to its project. The
  // life cycle is then 0, which report rows do not use.
  if (!ids && batch && IsCopyOf(batch->prg_id, batch->prj_id)) {
    ids = CopyIds{batch->login_id, batch->prj_id, batch->prg_id, 0, batch->version};
  }
  return !ids || FileReport(store_, record, *ids);
}

// Ids come first from the sid, where a positive life cycle in the record replaces the stored one.
// Failing that, they come from the record's own ids, then from the batch's, each only when the
// copy belongs to the project. Without ids or a positive life cycle the event is dropped with
// true.
bool Deliveries::Behave(const kvProgBehavior &record, const kvPostphoneMsg *batch) {
  std::optional<CopyIds> ids = IdsOfSid(record.sid);
  if (ids) {
    if (record.qz_life_cycle > 0) ids->qz_life_cycle = record.qz_life_cycle;
  } else if (IsCopyOf(record.prg_id, record.prj_id)) {
    ids = CopyIds{record.login_id, record.prj_id, record.prg_id, record.qz_life_cycle,
                  record.version};
  } else if (batch && IsCopyOf(batch->prg_id, batch->prj_id)) {
    ids = CopyIds{batch->login_id, batch->prj_id, batch->prg_id, record.qz_life_cycle,
                  batch->version};
  }
  if (!ids || ids->qz_life_cycle < 1) return true;
  Transaction transaction(store_);
  return transaction.ok() && AddRun(*ids, record) && transaction.Commit();
}

// Keeps one history row per copy and life cycle: a start opens it and an exit closes it. The
// copy's run_times, online_secs, crash_times and run times follow. It returns false only when a
// read or write fails or the copy row is gone.
bool Deliveries::AddRun(const CopyIds &ids, const kvProgBehavior &record) {
  std::optional<tb_qz_prg_acc> copy = FindCopy(ids.prg_id);
  if (!copy) return false;
  std::vector<tb_qz_prg_history> runs;
  const SqlBind key[] = {{Field<tb_qz_prg_history>("prg_id"), &ids.prg_id},
                         {Field<tb_qz_prg_history>("qz_life_cycle"), &ids.qz_life_cycle}};
  if (!SelectRows(store_, kHistory, "`prg_id` = ? AND `qz_life_cycle` = ?", key, runs)) {
    return false;
  }
  const int32_t when = record.t_happen;
  const bool start = record.behavior == BHV_START;
  // An existing row ignores a second start, and once it has an end it ignores further exits, so a
  // resent event changes nothing.
  if (!runs.empty() && (start || runs.front().t_end != 0)) return true;  // a repeat
  const bool crashed = record.behavior == BHV_EXIT_ABNORMAL || record.behavior == BHV_EXIT_CRASH;
  // Any behaviour other than start, normal exit or abnormal exit ends the run as PRG_EXIT_CRASH.
  // crash_times still grows only for BHV_EXIT_ABNORMAL and BHV_EXIT_CRASH.
  const PrgExitType exit = start                                  ? PRG_EXIT_ALIVE
                           : record.behavior == BHV_EXIT_NORMAL   ? PRG_EXIT_NORMAL
                           : record.behavior == BHV_EXIT_ABNORMAL ? PRG_EXIT_ABNORMAL
                                                                  : PRG_EXIT_CRASH;
  if (runs.empty()) {
    // A start, or an exit of a run never started here: a row starting at its end.
    tb_qz_prg_history run{};
    run.qz_life_cycle = ids.qz_life_cycle;
    run.prj_id = ids.prj_id;
    run.prg_id = ids.prg_id;
    // Uses the version fixed at connect time, or the record's own when the ids carry none.
    CopyCutChars(run.version, ids.version.empty() ? record.version : ids.version.c_str());
    run.t_start = when;
    run.t_end = start ? 0 : when;
    run.exit_type = exit;
    if (store_.Insert(kHistory, &md::class_of<tb_qz_prg_history>(), &run, 1) != 1) return false;
    // run_times counts rows opened here, so an exit with no start still counts as one run.
    // t_first_run keeps the earliest time seen.
    copy->run_times += 1;
    if (copy->t_first_run == 0 || when < copy->t_first_run) copy->t_first_run = when;
  } else {
    const int32_t began = runs.front().t_start;
    // The end never precedes the start, so online_secs cannot shrink. A run started at 1000 and
    // ended at 1600 adds 600; one whose exit says 900 adds 0.
    const int32_t ended = std::max(when, began);
    const int32_t end_type = exit;
    const SqlBind set[] = {{Field<tb_qz_prg_history>("t_end"), &ended},
                           {Field<tb_qz_prg_history>("exit_type"), &end_type},
                           key[0],
                           key[1]};
    if (!store_.Exec("UPDATE `tb_qz_prg_history` SET `t_end` = ?, `exit_type` = ? WHERE "
                     "`prg_id` = ? AND `qz_life_cycle` = ?",
                     set)) {
      return false;
    }
    copy->online_secs += ended - began;
  }
  if (crashed) copy->crash_times += 1;
  // t_last_run only moves forward; an older event leaves it as it is.
  copy->t_last_run = std::max(copy->t_last_run, static_cast<decltype(copy->t_last_run)>(when));
  return store_.Update(kPrograms, &md::class_of<tb_qz_prg_acc>(), Field<tb_qz_prg_acc>("id"),
                       &*copy, 1) == 1;
}

// Finds the token's account's listed project of that name, lowest id first. When there is none,
// err says why: no live token, a failed read, or no such project.
std::optional<tb_qz_project> Deliveries::ProjectOf(const std::string &token, const char *name,
                                                   qzErr &err) {
  const int32_t user = accounts_.UserOfToken(token);
  if (user == 0) {
    err = Failure(QZE_NONE_SESSION, "QZE_NONE_SESSION", "no login of this token is live");
    return std::nullopt;
  }
  std::vector<tb_qz_project> rows;
  const int32_t frozen = PRJ_FREEZE;
  const SqlBind binds[] = {{Field<tb_qz_project>("user_id"), &user},
                           {Field<tb_qz_project>("project"), name},
                           {Field<tb_qz_project>("status"), &frozen}};
  if (!SelectRows(store_, kProjects,
                  "`user_id` = ? AND `project` = ? AND `status` <> ? ORDER BY `id`", binds, rows)) {
    err = ReadFailure();
    return std::nullopt;
  }
  if (rows.empty()) {
    err = Failure(QZE_NO_PROJECT, "QZE_NO_PROJECT", "the account has no such project");
    return std::nullopt;
  }
  return rows.front();
}

// Summarises one project: fields from its project row, live connections from online_, and figures
// read from the copy, history and report tables.
qzReqCommonResp Deliveries::Common(const qzReqCommon &request, const std::string &token,
                                   const qzErr &err) {
  qzReqCommonResp resp{};
  resp.err = err;
  if (err.code) return resp;
  const std::optional<tb_qz_project> project = ProjectOf(token, request.project, resp.err);
  if (!project) return resp;
  tb_qz_prj_common &c = resp.common;
  c.prj_id = project->id;
  c.status = project->status;
  CopyCutChars(c.project, project->project);
  CopyCutChars(c.platform, project->platform);
  CopyCutChars(c.prj_local_dir, project->prj_local_dir);
  CopyCutChars(c.ver_cur, project->version);
  c.udp_times = project->update_times;
  c.t_create = project->t_create;
  c.t_last_update = project->t_last_update;
  CopyCutChars(c.comment, project->comment);
  c.total_consume = 0;
  // Counts connections, not copies: a copy connected twice counts twice, unlike OnlineAcc's one
  // line per copy.
  for (const auto &[conn, session] : online_) c.cur_online += session.ids.prj_id == project->id;

  // Times are kept as UTC texts and enumerations by their names: the binds
  // write them as the rows hold them.
  const int32_t frozen = PRG_ACC_FREEZE, alive = PRG_EXIT_ALIVE, abnormal = PRG_EXIT_ABNORMAL,
                crash = PRG_EXIT_CRASH;
  // The binds fill numbered placeholders. ?1 is the project id in every query, and ?2 to ?4 are
  // the status or exit types each query names.
  const SqlBind prj = {Field<tb_qz_project>("id"), &project->id};
  const SqlBind only[] = {prj};
  const SqlBind copy_binds[] = {prj, {Field<tb_qz_prg_acc>("status"), &frozen}};
  const SqlBind run_binds[] = {prj,
                               {Field<tb_qz_prg_history>("exit_type"), &abnormal},
                               {Field<tb_qz_prg_history>("exit_type"), &crash},
                               {Field<tb_qz_prg_history>("exit_type"), &alive}};
  // One pass over each table: the history's three figures in one scan.
  int64_t copy_figures[2] = {}, run_figures[3] = {}, bytes = 0;
  // Sums the byte size of each report table's main text column for the project. Casting to BLOB
  // makes LENGTH count bytes, not characters, so a two-byte UTF-8 letter counts 2.
  std::string report_bytes = "SELECT 0";
  for (const auto &[table, column] : {std::pair{kSuggestions, "suggest"},
                                      {kBugs, "bug_rpt"},
                                      {kCrashes, "crash_rpt"},
                                      {kFeatures, "feature"},
                                      {kCodeLines, "src_file"},
                                      {kDebugPoints, "debug_info"},
                                      {kLogs, "text"}}) {
    report_bytes += std::string(" + (SELECT COALESCE(SUM(LENGTH(CAST(`") + column +
                    "` AS BLOB))), 0) FROM `" + table + "` WHERE `prj_id` = ?1)";
  }
  // For copies it reads how many are not frozen and the latest t_last_run in epoch seconds. For
  // runs it reads how many there are, how many ended abnormally or by crash, and the seconds of
  // every run no longer alive, so an open run adds nothing.
  const bool read =
      Integers(store_,
               {"SUM(`status` <> ?2)", "CAST(strftime('%s', MAX(`t_last_run`)) AS INTEGER)"},
               "`tb_qz_prg_acc` WHERE `prj_id` = ?1", copy_binds, copy_figures) &&
      Integers(store_,
               {"COUNT(*)", "SUM(`exit_type` IN (?2, ?3))",
                "SUM(CASE WHEN `exit_type` <> ?4 THEN unixepoch(`t_end`) - unixepoch(`t_start`) "
                "END)"},
               "`tb_qz_prg_history` WHERE `prj_id` = ?1", run_binds, run_figures) &&
      store_.SelectFirst(report_bytes.c_str(), only, &bytes) >= 0;
  // On any failed read the whole answer is reset, so no half-filled summary goes out.
  if (!read) {
    resp = qzReqCommonResp{};
    resp.err = ReadFailure();
    return resp;
  }
  const auto [copies, active] = copy_figures;
  const auto [runs, crashes, secs] = run_figures;
  c.prg_total = static_cast<int>(copies);
  c.run_times = static_cast<int>(runs);
  c.crash_times = static_cast<int>(crashes);
  // For example, 5400 seconds give 1.5 hours. data_size is capped at INT32_MAX bytes.
  c.total_online_hour = static_cast<double>(secs) / 3600.0;
  c.data_size = static_cast<int>(std::min<int64_t>(bytes, INT32_MAX));
  c.t_last_prg_active = static_cast<int32_t>(active);
  return resp;
}

// Lists the project's copies that are not frozen, in id order, with the counters AddRun keeps.
qzReqAccountResp Deliveries::Account(const qzReqAccount &request, const std::string &token,
                                     const qzErr &err) {
  qzReqAccountResp resp{};
  resp.err = err;
  if (err.code) return resp;
  const std::optional<tb_qz_project> project = ProjectOf(token, request.project, resp.err);
  if (!project) return resp;
  std::vector<tb_qz_prg_acc> rows;
  const int32_t frozen = PRG_ACC_FREEZE;
  const SqlBind binds[] = {{Field<tb_qz_prg_acc>("prj_id"), &project->id},
                           {Field<tb_qz_prg_acc>("status"), &frozen}};
  if (!SelectRows(store_, kPrograms, "`prj_id` = ? AND `status` <> ? ORDER BY `id`", binds, rows)) {
    resp.err = ReadFailure();
    return resp;
  }
  for (const tb_qz_prg_acc &row : rows) {
    PrgAccount a{};
    a.id = row.id;
    a.prj_id = row.prj_id;
    a.status = row.status;
    CopyCutChars(a.version, row.version);
    CopyCutChars(a.name, row.name);
    CopyCutChars(a.platform, row.platform);
    a.online_secs = row.online_secs;
    a.run_times = row.run_times;
    a.crash_times = row.crash_times;
    a.t_first_run = row.t_first_run;
    a.t_last_run = row.t_last_run;
    CopyCutChars(a.comment, row.comment);
    resp.vec_account.push_back(a);
  }
  return resp;
}

qzReqOnlineAccResp Deliveries::OnlineAcc(const qzReqOnlineAcc &request, const std::string &token,
                                         const qzErr &err) {
  qzReqOnlineAccResp resp{};
  resp.err = err;
  if (err.code) return resp;
  const std::optional<tb_qz_project> project = ProjectOf(token, request.project, resp.err);
  if (!project) return resp;
  // When one copy has several connections, the session visited last in online_ gives the line.
  std::map<int32_t, const Session *> by_copy;  // in id order, one line per copy
  for (const auto &[conn, session] : online_) {
    if (session.ids.prj_id == project->id) by_copy[session.ids.prg_id] = &session;
  }
  const int32_t now = Now();
  for (const auto &[prg_id, session] : by_copy) {
    const std::optional<tb_qz_prg_acc> copy = FindCopy(prg_id);
    // A session whose copy row is gone is left out.
    if (!copy) continue;
    PrgOnlineAcc o{};
    o.prg_id = prg_id;
    o.prj_id = project->id;
    CopyCutChars(o.name, copy->name);
    CopyCutChars(o.platform, copy->platform);
    CopyCutChars(o.version, copy->version);
    o.run_times = copy->run_times;
    o.t_run = session->t_run;
    // Counts seconds since t_run, which Online may have set to the history run's start rather than
    // to the connection time.
    o.online_seconds = now - session->t_run;
    o.t_last_active = session->t_last_active;
    o.ip = session->ip;
    o.port = session->port;
    CopyCutChars(o.comment, copy->comment);
    resp.vec_online.push_back(o);
  }
  return resp;
}

namespace {

// The rows of a project's table whose time column lies in [from, to], in id
// order (or by the order given), with a further condition and its binds.
template <class Row>
bool ListRows(CEasySqlite &store, const char *table, const char *time_column, int32_t prj_id,
              const Range &range, const std::string &more, std::vector<SqlBind> binds,
              std::vector<Row> &out, const char *order = "`id`") {
  // The three leading binds go before the caller's so their order matches the placeholders:
  // prj_id, the range's two ends, then those in more. binds is taken by value, so the caller's
  // vector is unchanged.
  const std::string where = std::string("`prj_id` = ? AND `") + time_column + "` BETWEEN ? AND ?" +
                            more + " ORDER BY " + order;
  binds.insert(binds.begin(), {{Field<Row>("prj_id"), &prj_id},
                               {Field<Row>(time_column), &range.from},
                               {Field<Row>(time_column), &range.to}});
  return SelectRows(store, table, where.c_str(), binds, out);
}

}  // namespace

// An empty reg_range lists every copy's runs, ordered by start then life cycle. Otherwise it must
// be a grant pattern, and rows are filtered here by GrantAdmits; for example, "3|7" keeps only the
// runs of copies 3 and 7.
qzReqProgHistoryResp Deliveries::History(const qzReqProgHistory &request, const std::string &token,
                                         const qzErr &err) {
  qzReqProgHistoryResp resp{};
  resp.err = err;
  if (err.code) return resp;
  const std::optional<tb_qz_project> project = ProjectOf(token, request.project, resp.err);
  if (!project) return resp;
  const std::string &pattern = request.reg_range;
  if (!pattern.empty() && !IsGrantPattern(pattern)) {
    resp.err = Failure(QZE_INVALID_PARAMTER, "QZE_INVALID_PARAMTER",
                       "reg_range is neither \".+\" nor program ids joined by \"|\"");
    return resp;
  }
  std::vector<tb_qz_prg_history> rows;
  if (!ListRows(store_, kHistory, "t_start", project->id, {request.t_from, request.t_to}, "", {},
                rows, "`t_start`, `qz_life_cycle`")) {
    resp.err = ReadFailure();
    return resp;
  }
  for (const tb_qz_prg_history &row : rows) {
    if (pattern.empty() || GrantAdmits(pattern, row.prg_id)) resp.vec_history.push_back(row);
  }
  return resp;
}

qzReqFeaturePointResp Deliveries::Features(const qzReqFeaturePoint &request,
                                           const std::string &token, const qzErr &err) {
  qzReqFeaturePointResp resp{};
  resp.err = err;
  if (err.code) return resp;
  const std::optional<tb_qz_project> project = ProjectOf(token, request.project, resp.err);
  // A ProjectOf failure keeps its own err; only a failed read replaces it.
  if (project && !ListRows(store_, kFeatures, "t_happen", project->id,
                           {request.t_from, request.t_to}, "", {}, resp.vec_feature)) {
    resp.err = ReadFailure();
  }
  return resp;
}

qzReqCrashReportResp Deliveries::Crashes(const qzReqCrashReport &request, const std::string &token,
                                         const qzErr &err) {
  qzReqCrashReportResp resp{};
  resp.err = err;
  if (err.code) return resp;
  const std::optional<tb_qz_project> project = ProjectOf(token, request.project, resp.err);
  // As in Features, a ProjectOf failure keeps its err and only a failed read replaces it.
  if (project && !ListRows(store_, kCrashes, "t_happen", project->id,
                           {request.t_from, request.t_to}, "", {}, resp.vec_crash)) {
    resp.err = ReadFailure();
  }
  return resp;
}

// prg_id 0 asks for the logs of every copy; any other value must name a copy of this project.
qzReqPrgLogResp Deliveries::Logs(const qzReqPrgLog &request, const std::string &token,
                                 const qzErr &err) {
  qzReqPrgLogResp resp{};
  resp.err = err;
  if (err.code) return resp;
  const std::optional<tb_qz_project> project = ProjectOf(token, request.project, resp.err);
  if (!project) return resp;
  const int32_t prg_id = request.prg_id;
  if (prg_id != 0 && !IsCopyOf(prg_id, project->id)) {
    resp.err = Failure(QZE_NO_PROGRAM_ACCOUNT, "QZE_NO_PROGRAM_ACCOUNT",
                       "the program is no installed copy of the project");
    return resp;
  }
  std::string more;
  std::vector<SqlBind> binds;
  if (prg_id != 0) {
    more += " AND `prg_id` = ?";
    binds.push_back({Field<tb_qz_log>("prg_id"), &prg_id});
  }
  // A non-empty keyword matches as a case-sensitive substring of the log's text, not of its
  // keyword column.
  if (request.keyword[0]) {
    more += " AND INSTR(`text`, ?) > 0";
    binds.push_back({Field<tb_qz_log>("keyword"), request.keyword});
  }
  if (!ListRows(store_, kLogs, "t_log", project->id, {request.t_from, request.t_to}, more, binds,
                resp.vec_log)) {
    resp.err = ReadFailure();
  }
  return resp;
}

}  // namespace devserver
