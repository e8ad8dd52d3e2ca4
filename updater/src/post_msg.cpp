#include "updater/post_msg.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "check_support.h"
#include "common/easy_socket.h"
#include "common/kvl_exchange.h"
#include "common/md_object.h"
#include "common/text_cut.h"
#include "datamodel/db_manager.h"
#include "easy_kvl.h"
#include "updater/version_check.h"

namespace updater {
namespace {

using live_update::op_false;
using live_update::op_true;

// The delivery's kvl connection, closed when the delivery ends.
class PostMsgLink {
 public:
  PostMsgLink(std::string host, int port, int timeout_ms)
      : host_(std::move(host)), port_(port), timeout_ms_(timeout_ms) {}
  ~PostMsgLink() { Close(); }
  PostMsgLink(const PostMsgLink &) = delete;
  PostMsgLink &operator=(const PostMsgLink &) = delete;

  // A new connection with the preface sent; false, closed, on any failure.
  bool Open() {
    Close();
    sock_ = CEasySocket::Create();
    if (sock_ != INVALID_SOCKET && KvlOpen(sock_, host_.c_str(), port_, timeout_ms_, nullptr)) {
      return true;
    }
    Close();
    return false;
  }
  bool IsOpen() const { return sock_ != INVALID_SOCKET; }
  void Close() {
    if (sock_ != INVALID_SOCKET) CEasySocket::Close(sock_);
  }
  bool Send(std::string &request) { return KvlSendRequest(sock_, request, timeout_ms_, nullptr); }
  // Reads the answer line into line.
  KvlAnswer Receive(std::string &line) {
    return KvlRecvAnswer(sock_, line, kKvlAnswerMaxBytes, timeout_ms_, nullptr);
  }

 private:
  std::string host_;
  int port_;
  int timeout_ms_;
  int sock_ = INVALID_SOCKET;
};

// Fills batch->vec_data and total_msg, and rows, with up to kPostMsgBatch
// queued records, each as kvl text and one NUL. kEmpty: nothing was queued;
// kFailed: the queue could not be read, or a record could not be written
// back as text, before any record was taken (a later failure ends the batch
// short, and the next take tells again).
KvlTake TakeBatch(DBManager &db, IEasyXML *xml, kvPostphoneMsg *batch, std::vector<int64_t> *rows) {
  batch->vec_data.clear();
  rows->clear();
  KvlTake take = KvlTake::kTaken;
  while (rows->size() < static_cast<size_t>(kPostMsgBatch)) {
    md::md_object record;
    int64_t row = 0;
    take = db.TakeNextKvlCmd(&record, &row);
    md::md_object_guard release(&record);
    if (take != KvlTake::kTaken) break;
    CEasyKvl writer(xml);
    const char *text = writer.Encode(record);
    if (!text) {
      // Left PENDING_SEND: the next Open offers it again.
      take = KvlTake::kFailed;
      break;
    }
    batch->vec_data.insert(batch->vec_data.end(), text, text + writer.GetTextLen());
    batch->vec_data.push_back('\0');
    rows->push_back(row);
  }
  batch->total_msg = static_cast<int32_t>(rows->size());
  return rows->empty() ? take : KvlTake::kTaken;
}

}  // namespace

int ChkStartParamPm(CBizLiveUpdater &m) {
  struct stat st {};
  if (m.DatabasePath().empty() || stat(m.DatabasePath().c_str(), &st) != 0) {
    LIVE_UPDATER_FAIL_AT(m);
    return op_false;
  }
  return op_true;
}

int ExcPostMsg(CBizLiveUpdater &m) {
  DBManager *db = m.Database();
  const std::unique_ptr<IEasyXML> xml = NewXmlObject(m.Root());
  const tb_system *system = db ? db->GetSystem() : nullptr;
  if (!xml || !system) {
    LIVE_UPDATER_FAIL_AT(m);
    return op_false;
  }
  kvPostphoneMsg batch{};
  batch.login_id = system->login_id;
  batch.prj_id = system->prj_id;
  batch.prg_id = system->prg_id;
  CopyCut(batch.version, system->version);
  std::string host;
  int port = 0;
  const std::string address = system->srv_net_kvl;
  if (!CEasySocket::SplitAddress(address.c_str(), host, port)) {
    m.LogError("bad kvl server address '%s'", address.c_str());
    LIVE_UPDATER_FAIL_AT(m);
    return op_false;
  }
  PostMsgLink link(host, port, m.KvlTimeoutMs());
  if (!link.Open()) {
    m.LogError("fail to connect kvl server '%s'", address.c_str());
    LIVE_UPDATER_FAIL_AT(m);
    return op_false;
  }

  int failures = 0;
  // A failed attempt: the pause, then a new connection for the next batch,
  // since a late answer on the old one would pass for the next batch's.
  const auto failed = [&] {
    link.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(m.PostMsgPauseMs()));
    return ++failures >= kPostMsgMaxFailures;
  };
  // The batch on its way, whose rows stay PENDING_SEND when it fails.
  std::vector<int64_t> rows;
  // While the server works on a batch, the one sent before is deleted and
  // the next one taken: the queue's writes overlap the exchange. A batch
  // taken ahead and never sent goes back to NORMAL when the delivery ends.
  std::vector<int64_t> accepted;
  std::vector<int64_t> next_rows;
  std::optional<KvlTake> next;
  const auto settle = [&] {
    if (accepted.empty()) return;
    // A delete that cannot be written now goes with the next take's write.
    if (!db->DeleteKvlCmds(accepted)) m.LogInfo("delete of %zu sent rows waits", accepted.size());
    accepted.clear();
  };
  // The end of a delivery that leaves rows queued: the rows taken ahead go
  // back to NORMAL, the failed or refused batch's own stay PENDING_SEND.
  const auto give_up = [&] {
    settle();
    for (const int64_t row : next_rows) db->ResetKvlCmd(row);
    db->ReturnKvlCmdsAhead();
    return op_false;
  };
  std::string request;
  std::string line;
  for (;;) {
    if (!link.IsOpen() && !link.Open()) {
      m.LogError("fail to connect kvl server '%s' again", address.c_str());
      LIVE_UPDATER_FAIL_AT(m);
      if (failed()) return give_up();
      continue;
    }
    const KvlTake take = next ? *next : TakeBatch(*db, xml.get(), &batch, &next_rows);
    next.reset();
    rows.swap(next_rows);
    next_rows.clear();
    if (take == KvlTake::kEmpty) {
      settle();
      link.Close();
      return op_true;
    }
    if (take == KvlTake::kFailed) {
      m.LogError("fail to read the queued records");
      LIVE_UPDATER_FAIL_AT(m);
      return give_up();
    }
    const int32_t total_msg = batch.total_msg;
    {
      CEasyKvl writer(xml.get());
      const char *text = writer.Encode({&md::class_of<kvPostphoneMsg>(), &batch});
      if (!text) {
        LIVE_UPDATER_FAIL_AT(m);
        return give_up();
      }
      request.assign(text, static_cast<size_t>(writer.GetTextLen()));
    }
    const bool sent = link.Send(request);
    settle();
    if (sent) next = TakeBatch(*db, xml.get(), &batch, &next_rows);
    const KvlAnswer got = sent ? link.Receive(line) : KvlAnswer::kFailed;
    md::md_object answer;
    md::md_object_guard release(&answer);
    if (got == KvlAnswer::kOk) {
      CEasyKvl reader(xml.get());
      // Decoded in place: the string holds its NUL past size().
      reader.Decode(&answer, m.Root(), line.data(), static_cast<int>(line.size()));
    }
    if (!answer.cls || !answer.obj) {
      // A failed send or read, an over-long line (never cut and decoded) or
      // one that is no record at all.
      m.LogError("post %d msg(s) failed: %s", total_msg,
                 got == KvlAnswer::kTooLong ? "answer too long"
                 : got == KvlAnswer::kOk    ? "answer is no record"
                                            : "no answer");
      LIVE_UPDATER_FAIL_AT(m);
      if (failed()) return give_up();
      continue;
    }
    if (answer.cls != &md::class_of<kvPostphoneMsgResp>()) {
      m.LogError("unexpected answer '%s' to kvPostphoneMsg", answer.cls->name);
      LIVE_UPDATER_FAIL_AT(m);
      return give_up();
    }
    const qzErr &err = static_cast<const kvPostphoneMsgResp *>(answer.obj)->err;
    if (err.code != 0) {
      m.LogError("error in kvPostphoneMsgResp: {%d, %s}", err.code, err.description.c_str());
      LIVE_UPDATER_FAIL_AT(m);
      return give_up();
    }
    accepted.swap(rows);
    m.LogInfo("post %d msg(s) ok", total_msg);
  }
}

}  // namespace updater
