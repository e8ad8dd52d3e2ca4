// The statistics requests of a project: the answer block the statistics
// pages read, and one request routine over the seven request / answer pairs.
//
// A request fills its record (the project cut to 63 bytes on a whole
// character, its filters), sends it and, when the answer is of the expected
// type with code 0, replaces the target with the answer's data. Any other
// outcome leaves the target as it was: the pages keep their last good rows.
// Without an answer of the expected type the result is QZE_BAD_RESPONSE, so a
// failure is never reported as success.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/md_object.h"
#include "common/text_cut.h"
#include "md_packages/qz_database.h"
#include "md_packages/qz_protocol.h"
#include "tovix.h"

// The last good answer of each statistics request.
struct ReqDatResult {
  qzReqCommonResp common{};
  std::vector<PrgAccount> accounts;
  std::vector<PrgOnlineAcc> online;
  std::vector<tb_qz_prg_history> history;
  std::vector<tb_qz_feature_point> feature_points;
  std::vector<tb_qz_crash_report> crashes;
  std::vector<tb_qz_log> logs;
};

// The program's block (static lifetime, empty at start); set by
// build_run_ctx, null before.
extern ReqDatResult *g_ReqDatResult;
ReqDatResult &ProgramReqDatResult();

// What a request asks for; the fields a request has no use for are ignored.
struct StatsQuery {
  std::string project;
  int32_t t_from = 0;
  int32_t t_to = 0x7fffffff;
  std::string filter;  // reg_range of the history, keyword of the journal
};

// Sends a record and gives the answer (owned by the caller), or {null, null}.
using StatsSender = std::function<md::md_object(const md::md_class *cls, const void *record)>;

namespace stats_request {

// The time range of the requests that have one.
template <class Req>
void SetRange(Req &req, const StatsQuery &query) {
  req.t_from = query.t_from;
  req.t_to = query.t_to;
}

// Per request record: its answer, what the answer fills and how.
template <class Req>
struct Traits;

template <>
struct Traits<qzReqCommon> {
  using Resp = qzReqCommonResp;
  using Target = qzReqCommonResp;
  static void Fill(qzReqCommon &, const StatsQuery &) {}
  static Target &Data(Resp &resp) { return resp; }
};
template <>
struct Traits<qzReqAccount> {
  using Resp = qzReqAccountResp;
  using Target = std::vector<PrgAccount>;
  static void Fill(qzReqAccount &, const StatsQuery &) {}
  static Target &Data(Resp &resp) { return resp.vec_account; }
};
template <>
struct Traits<qzReqOnlineAcc> {
  using Resp = qzReqOnlineAccResp;
  using Target = std::vector<PrgOnlineAcc>;
  static void Fill(qzReqOnlineAcc &, const StatsQuery &) {}
  static Target &Data(Resp &resp) { return resp.vec_online; }
};
template <>
struct Traits<qzReqProgHistory> {
  using Resp = qzReqProgHistoryResp;
  using Target = std::vector<tb_qz_prg_history>;
  static void Fill(qzReqProgHistory &req, const StatsQuery &query) {
    SetRange(req, query);
    req.reg_range = query.filter;
  }
  static Target &Data(Resp &resp) { return resp.vec_history; }
};
template <>
struct Traits<qzReqFeaturePoint> {
  using Resp = qzReqFeaturePointResp;
  using Target = std::vector<tb_qz_feature_point>;
  static void Fill(qzReqFeaturePoint &req, const StatsQuery &query) { SetRange(req, query); }
  static Target &Data(Resp &resp) { return resp.vec_feature; }
};
template <>
struct Traits<qzReqCrashReport> {
  using Resp = qzReqCrashReportResp;
  using Target = std::vector<tb_qz_crash_report>;
  static void Fill(qzReqCrashReport &req, const StatsQuery &query) { SetRange(req, query); }
  static Target &Data(Resp &resp) { return resp.vec_crash; }
};
template <>
struct Traits<qzReqPrgLog> {
  using Resp = qzReqPrgLogResp;
  using Target = std::vector<tb_qz_log>;
  static void Fill(qzReqPrgLog &req, const StatsQuery &query) {
    req.prg_id = 0;
    SetRange(req, query);
    CopyCutChars(req.keyword, query.filter);
  }
  static Target &Data(Resp &resp) { return resp.vec_log; }
};

}  // namespace stats_request

// The request record query makes for Req.
template <class Req>
Req MakeStatsRequest(const StatsQuery &query) {
  Req request{};
  CopyCutChars(request.project, query.project);
  stats_request::Traits<Req>::Fill(request, query);
  return request;
}

// One request: the result word (the server's code, QZE_BAD_RESPONSE without
// an answer of the expected type). On code 0, before_copy sees the answer's
// data, then *target is replaced by it; otherwise *target is untouched.
template <class Req>
int RequestStats(const StatsSender &send, const StatsQuery &query,
                 typename stats_request::Traits<Req>::Target *target,
                 const std::function<void(const typename stats_request::Traits<Req>::Target &)>
                     &before_copy = {}) {
  using Resp = typename stats_request::Traits<Req>::Resp;
  const Req request = MakeStatsRequest<Req>(query);
  md::md_object answer = send(&md::class_of<Req>(), &request);
  const md::md_object_guard release(&answer);
  if (!answer.obj || answer.cls != &md::class_of<Resp>()) return QZE_BAD_RESPONSE;
  Resp &resp = *static_cast<Resp *>(answer.obj);
  if (resp.err.code != QZE_OK) return resp.err.code;
  auto &data = stats_request::Traits<Req>::Data(resp);
  if (before_copy) before_copy(data);
  if (target) *target = std::move(data);
  return QZE_OK;
}
