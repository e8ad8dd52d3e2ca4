// What the stand-in server keeps of the hosts that deliver to it, as
// server-table rows of its SQLite file, and the statistics answered from them.
//
// A connect naming a seeded login and one of its projects (not a frozen
// copy) is answered from the tables: the installed copy (tb_qz_prg_acc) of
// that project named as the request's iden_prog, made when missing; a new
// sid, kept with its ids as a DevSid row; the request's life cycle when it
// names a run of this copy, else a new one from the counter.
//
// Reports (kvSuggest, kvBugReport, kvFeaturePoint, kvCodePoint, kvDebugPoint,
// kvRmtLog) become rows of their tables with the copy's ids and the record's
// version and time: the copy of their sid, else (inside a batch) that of the
// batch's ids. A report with neither is only recorded.
//
// Runs (kvProgBehavior): a start opens one tb_qz_prg_history row per copy and
// life cycle (a repeat changes nothing); an exit sets its end and exit type,
// or, without a known run, makes a row that starts at its end. The copy's
// run_times, crash_times (abnormal and crash ends), online_secs, t_first_run
// and t_last_run follow. A behaviour record takes the ids of its sid, else
// its own ids when they name a copy of their project (the exit record comes
// with a zero sid), else the batch's.
//
// A copy is online while the kvl connection whose connect named it is open.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/md_object.h"
#include "devserver.h"
#include "md_packages/qz_database.h"
#include "md_packages/qz_protocol.h"

class CEasySqlite;

namespace devserver {

class Accounts;

// The ids a record is filed under.
struct CopyIds {
  int32_t login_id = 0;
  int32_t prj_id = 0;
  int32_t prg_id = 0;
  int32_t qz_life_cycle = 0;
  std::string version;
};

class Deliveries {
 public:
  Deliveries(CEasySqlite &store, Accounts &accounts) : store_(store), accounts_(accounts) {}
  Deliveries(const Deliveries &) = delete;
  Deliveries &operator=(const Deliveries &) = delete;

  // Makes the tables when missing; false with the reason.
  bool Setup(std::string &error);

  // The ids of a connect answered from the tables (sid its GUID text);
  // nothing when the request names no seeded login and project, or the
  // tables cannot be written.
  std::optional<CopyIds> Connect(const kvTovixConnect &request, std::string &sid);
  // The connection conn now carries the copy's run; ip as in_addr.s_addr,
  // port in host order.
  void Online(int conn, const CopyIds &ids, uint32_t ip, uint16_t port);
  // A line came on conn.
  void Touch(int conn);
  void Offline(int conn);

  // A decoded record received alone (batch null) or inside that batch; false
  // when a row could not be written.
  bool Take(const md::md_object &record, const kvPostphoneMsg *batch);

  // The statistics requests. Each answer's err is the scenario's block; with
  // err.code set the rest stays empty. token: the login cookie's value.
  qzReqCommonResp Common(const qzReqCommon &request, const std::string &token, const qzErr &err);
  qzReqAccountResp Account(const qzReqAccount &request, const std::string &token, const qzErr &err);
  qzReqOnlineAccResp OnlineAcc(const qzReqOnlineAcc &request, const std::string &token,
                               const qzErr &err);
  qzReqProgHistoryResp History(const qzReqProgHistory &request, const std::string &token,
                               const qzErr &err);
  qzReqFeaturePointResp Features(const qzReqFeaturePoint &request, const std::string &token,
                                 const qzErr &err);
  qzReqCrashReportResp Crashes(const qzReqCrashReport &request, const std::string &token,
                               const qzErr &err);
  qzReqPrgLogResp Logs(const qzReqPrgLog &request, const std::string &token, const qzErr &err);

  // The copy of the project (by login and name) named iden; nothing when
  // there is none.
  std::optional<int32_t> CopyOf(const char *login, const char *project, const char *iden);

 private:
  struct Session {
    CopyIds ids;
    uint32_t ip = 0;
    uint16_t port = 0;
    int32_t t_run = 0;
    int32_t t_last_active = 0;
  };

  // The ids of a sid; nothing when it names no session.
  std::optional<CopyIds> IdsOfSid(const GUID &sid);
  // True when prg_id is a copy of the project prj_id.
  bool IsCopyOf(int32_t prg_id, int32_t prj_id);
  bool Behave(const kvProgBehavior &record, const kvPostphoneMsg *batch);
  bool AddRun(const CopyIds &ids, const kvProgBehavior &record);
  // The project of the token's account named name: its row, or the error.
  std::optional<tb_qz_project> ProjectOf(const std::string &token, const char *name, qzErr &err);
  std::optional<tb_qz_prg_acc> FindCopy(int32_t prg_id);

  CEasySqlite &store_;
  Accounts &accounts_;
  std::map<int, Session> online_;  // per connection number
};

}  // namespace devserver
