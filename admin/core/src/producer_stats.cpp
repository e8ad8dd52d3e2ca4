// The producer machine's statistics requests (ids 16-22) and their entry
// operations. The statistics dialog's request thread calls an entry operation,
// which waits its turn for the machine (it runs on a worker thread) and
// returns the result word; the handler sends the request and replaces the
// caller's member of ReqDatResult only with a good answer.
#include <functional>
#include <mutex>
#include <type_traits>

#include "admin/stats_request.h"
#include "producer_impl.h"

ReqDatResult *g_ReqDatResult = nullptr;

ReqDatResult &ProgramReqDatResult() {
  static ReqDatResult block;
  return block;
}

namespace producer {
namespace {

StatsSender MachineSender(CBizProducerMain::Impl &m) {
  return [&m](const md::md_class *cls, const void *record) {
    const char *url = m.config ? m.config->url_qz_api.c_str() : "";
    return m.self->SendKvlRequest(cls->name, url, cls, record, &m.stats_cancel);
  };
}

template <class Req>
int OnReqDat(CBizFABase *owner, intptr_t param) {
  CBizProducerMain::Impl &m = Machine(owner).State();
  auto *block = reinterpret_cast<StatsBlock *>(param);
  if (!block) return op_false;
  using Target = typename stats_request::Traits<Req>::Target;
  auto *target = static_cast<Target *>(block->target);
  std::function<void(const Target &)> before_copy;
  if constexpr (std::is_same_v<Req, qzReqAccount>) {
    // Other pages name programs by account id.
    before_copy = [&m](const Target &accounts) {
      std::lock_guard<std::mutex> lock(m.data_mutex);
      for (const PrgAccount &account : accounts) m.id_names[account.id] = account.name;
    };
  }
  block->result = RequestStats<Req>(MachineSender(m), block->query, target, before_copy);
  return block->result == QZE_OK ? op_true : op_false;
}

}  // namespace

int OnReqDatCommon(CBizFABase *owner, intptr_t param) {
  return OnReqDat<qzReqCommon>(owner, param);
}
int OnReqDatAccount(CBizFABase *owner, intptr_t param) {
  return OnReqDat<qzReqAccount>(owner, param);
}
int OnReqDatOnline(CBizFABase *owner, intptr_t param) {
  return OnReqDat<qzReqOnlineAcc>(owner, param);
}
int OnReqDatHistory(CBizFABase *owner, intptr_t param) {
  return OnReqDat<qzReqProgHistory>(owner, param);
}
int OnReqDatFeature(CBizFABase *owner, intptr_t param) {
  return OnReqDat<qzReqFeaturePoint>(owner, param);
}
int OnReqDatCrash(CBizFABase *owner, intptr_t param) {
  return OnReqDat<qzReqCrashReport>(owner, param);
}
int OnReqDatJournal(CBizFABase *owner, intptr_t param) {
  return OnReqDat<qzReqPrgLog>(owner, param);
}

int PostStatsEvent(CBizProducerMain &machine, int id, const char *project, int32_t t_from,
                   int32_t t_to, const char *filter, void *target) {
  StatsBlock block;
  // Only the logged-in idle node takes the event; elsewhere nothing runs.
  block.result = QZE_NONE_SESSION;
  block.query.project = project ? project : "";
  block.query.t_from = t_from;
  block.query.t_to = t_to;
  block.query.filter = filter ? filter : "";
  block.target = target;
  // A worker thread's request: it waits for a run in progress.
  if (!PostWaiting(machine, id, &block)) return QZE_DUPLICATE_OPERATION;
  return block.result;
}

}  // namespace producer

void CBizProducerMain::CancelStatsRequests() {
  impl_->stats_cancel.Set();
}

int CBizProducerMain::ReqDatCommon(const char *project, qzReqCommonResp *result) {
  return producer::PostStatsEvent(*this, producer::req_dat_common, project, 0, 0, nullptr, result);
}

int CBizProducerMain::ReqDatAccount(const char *project, std::vector<PrgAccount> *result) {
  return producer::PostStatsEvent(*this, producer::req_dat_account, project, 0, 0, nullptr, result);
}

int CBizProducerMain::ReqDatOnline(const char *project, std::vector<PrgOnlineAcc> *result) {
  return producer::PostStatsEvent(*this, producer::req_dat_online, project, 0, 0, nullptr, result);
}

int CBizProducerMain::ReqDatHistory(const char *project, int32_t t_from, int32_t t_to,
                                    const char *reg_range, std::vector<tb_qz_prg_history> *result) {
  return producer::PostStatsEvent(*this, producer::req_dat_history, project, t_from, t_to,
                                  reg_range, result);
}

int CBizProducerMain::ReqDatFeature(const char *project, int32_t t_from, int32_t t_to,
                                    std::vector<tb_qz_feature_point> *result) {
  return producer::PostStatsEvent(*this, producer::req_dat_feature, project, t_from, t_to, nullptr,
                                  result);
}

int CBizProducerMain::ReqDatJournal(const char *project, int32_t t_from, int32_t t_to,
                                    const char *keyword, std::vector<tb_qz_log> *result) {
  return producer::PostStatsEvent(*this, producer::req_dat_journal, project, t_from, t_to, keyword,
                                  result);
}
