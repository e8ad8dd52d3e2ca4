/*
 * Carries out the kvl session. Each public operation takes the re-entrant lock through CsGuard.
 * ConnectKvlServer and Exchange copy sock_ and cancel_ while the lock is held, then drop it fully
 * with LockRelease for the network work. ConnectKvlServer opens the socket and sends the preface.
 * SendConnectRequest and RequestServer both send through Exchange and turn the reply into a record
 * with Decode. I/O failures go through CloseAndFail, which drops the connection, and checks on
 * values go through FailedCheck.
 */
#include "kvl_session.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "common/text_cut.h"
#include "common/easy_socket.h"
#include "common/kvl_exchange.h"
#include "easy_kvl.h"
#include "easy_xml.h"
#include "common/machine_id.h"
#include "platform/thread.h"
#include "strova/log.h"
#include "strova/root.h"

namespace {

// Build fields of the connect request.
constexpr int kVerNum = 1;
constexpr char kVerTxt[] = "0.01 Build 20131106";
constexpr char kCoreFile[] = "libtovix.so";

// Leaves the lock as often as the calling thread holds it, so nobody waits on
// the network through a caller's outer hold either, and takes it back as
// often when the scope ends.
class LockRelease {
 public:
  // The loop relies on Owner() staying the calling thread until its last Leave. If the thread held
  // the lock twice, it leaves twice, depth_ becomes 2, and the destructor enters twice.
  explicit LockRelease(plat::CsCore &cs) : cs_(cs) {
    const pid_t self = plat::CurrentThreadId();
    while (cs_.Owner() == self) {
      cs_.Leave();
      ++depth_;
    }
  }
  // Runs when the scope ends, whether the network step succeeded or failed, so the caller's guards
  // find the lock at the depth they expect.
  ~LockRelease() {
    for (int i = 0; i < depth_; ++i) cs_.Enter();
  }
  LockRelease(const LockRelease &) = delete;
  LockRelease &operator=(const LockRelease &) = delete;

 private:
  plat::CsCore &cs_;
  int depth_ = 0;
};

}  // namespace

CKvlSession::CKvlSession(IStrovaRoot *root, plat::CriticalSection &lock, IEasyLog *log,
                         std::atomic<int32_t> &qz_life_cycle, std::atomic<uint8_t> &stop_conn)
    : root_(root),
      lock_(lock.Core()),
      log_(log),
      qz_life_cycle_(qz_life_cycle),
      stop_conn_(stop_conn) {
  IEasyXML *xml = nullptr;
  // xml_ stays null when there is no root or NewEasyXML fails; every writer and reader is then
  // built with a null prototype.
  if (root_ && NewEasyXML(root_, &xml)) xml_.reset(xml);
}

CKvlSession::~CKvlSession() {
  CEasySocket::Close(sock_);
}

void CKvlSession::SetStartTexts(const KvlStartTexts &texts) {
  plat::CsGuard guard(lock_, -1);
  start_ = texts;
}

void CKvlSession::SetFailedCheckSink(FailedCheckSink sink) {
  plat::CsGuard guard(lock_, -1);
  failed_check_ = std::move(sink);
}

void CKvlSession::SetCancel(const CSocketCancel *cancel) {
  plat::CsGuard guard(lock_, -1);
  cancel_ = cancel;
}

std::string CKvlSession::KvlServerAddress() {
  // An empty value counts as unset, just like a missing one.
  const char *address = getenv("TOVIX_KVL_SERVER");
  return address && *address ? address : TOVIX_DEFAULT_KVL_SERVER;
}

bool CKvlSession::SplitKvlServerAddress(const std::string &address, std::string &host, int &port) {
  for (const char c : address) {
    // The cast keeps isspace defined for bytes above 127, which a signed char would pass in as
    // negative numbers.
    if (isspace(static_cast<unsigned char>(c))) return false;
  }
  return CEasySocket::SplitAddress(address.c_str(), host, port);
}

bool CKvlSession::ConnectKvlServer() {
  plat::CsGuard guard(lock_, -1);
  if (sock_ != INVALID_SOCKET) {
    // Reusing the member would leak the open descriptor.
    FailedCheck(__LINE__);
    CEasySocket::Close(sock_);
  }
  const std::string address = KvlServerAddress();
  std::string host;
  int port = 0;
  if (!SplitKvlServerAddress(address, host, port)) {
    NoteConnectFailure(address, "malformed address, not host:port without white space");
    return CloseAndFail(__LINE__);
  }
  sock_ = CEasySocket::Create();
  if (sock_ == INVALID_SOCKET) {
    NoteConnectFailure(address, CEasySocket::ConnectErrorText(errno));
    return CloseAndFail(__LINE__);
  }
  // These are copied while the lock is still held, because a setter may change cancel_ once
  // LockRelease has let go.
  const int sock = sock_;
  const CSocketCancel *cancel = cancel_;
  bool connected;
  int error = 0;
  {
    LockRelease unlocked(lock_);
    connected = KvlOpen(sock, host.c_str(), port, limits.timeout_ms, cancel, &error);
  }
  // A stop is no news about the server.
  if (error != ECANCELED) {
    // On success the empty reason clears last_failure_, so a later failure is logged again even if
    // it is the same as before.
    NoteConnectFailure(address, connected ? "" : CEasySocket::ConnectErrorText(error));
  }
  // CloseAndFail runs only when connected is false, and it always returns false.
  return connected || CloseAndFail(__LINE__);
}

void CKvlSession::NoteConnectFailure(const std::string &address, const std::string &reason) {
  if (reason.empty()) {
    last_failure_.clear();
    return;
  }
  std::string key = address + "|" + reason;
  // For example, "host:1|refused" logged once stays quiet on every retry until the reason or the
  // address changes, or a connection succeeds.
  if (key == last_failure_) return;
  last_failure_ = std::move(key);
  if (log_) {
    log_->WriteFormatTagged("ERROR", "kvl server '%s' not reached: %s", address.c_str(),
                            reason.c_str());
  }
}

bool CKvlSession::SendConnectRequest() {
  plat::CsGuard guard(lock_, -1);
  if (sock_ == INVALID_SOCKET) return Fail(__LINE__);

  // The value-initialised record leaves every field that is not set below at zero.
  kvTovixConnect request{};
  request.qz_life_cycle = qz_life_cycle_.load();
  request.core_type = 0;
  request.complile_mode = CORE_BIN_RELEASE;
  request.ver_num = kVerNum;
  CopyCut(request.ver_txt, kVerTxt);
  CopyCut(request.core_file, kCoreFile);
  CopyCut(request.login, start_.login);
  CopyCut(request.project, start_.project);
  CopyCut(request.version, start_.version);
  CopyCut(request.iden_prog, start_.iden_prog);
  CopyCut(request.platform, MakePlatformText());
  const StrovaTimeCell *now = root_ ? root_->GetNowCell() : nullptr;
  // Without a root or a clock cell, the client time is sent as 0.
  request.time_of_client = now ? static_cast<int32_t>(now->load()) : 0;

  std::string line;
  const Io io =
      Exchange(&md::class_of<kvTovixConnect>(), &request, true, limits.connect_line_max, line);
  // kTooLong is not caught here. It decodes to an empty object, so it reaches the FailedCheck
  // below and then closes.
  if (io == Io::kFailed || io == Io::kNoText) return CloseAndFail(__LINE__);

  // A line over the cap was cut: as good as one that does not decode.
  md::md_object answer = io == Io::kOk ? Decode(line) : md::md_object{};
  // Releases the decoded record on every return path, including the successful one after
  // copy_record.
  md::md_object_guard release(&answer);
  const md::md_class &resp_class = md::class_of<kvTovixConnectResp>();
  if (answer.cls == &resp_class) {
    if (!resp_class.copy_record(&conn_, answer.obj)) return CloseAndFail(__LINE__);
    // The process-wide counter and the stop flag change only once the reply has been copied into
    // conn_.
    qz_life_cycle_.store(conn_.qz_life_cycle);
    stop_conn_.store(conn_.err.b_stop_srv_con ? 1 : 0);
    if (log_) {
      CEasyKvl answer_writer(xml_.get());
      const char *answer_text = answer_writer.Encode({&resp_class, &conn_});
      log_->WriteFormat("%s", answer_text ? answer_text : "");
    }
    return true;
  }
  // Redirects are not followed.
  if (!answer.cls || answer.cls == &md::class_of<kvRedirect>()) FailedCheck(__LINE__);
  return CloseAndFail(__LINE__);
}

md::md_object CKvlSession::RequestServer(const md::md_class *cls, const void *record,
                                         const std::function<void()> &meanwhile) {
  plat::CsGuard guard(lock_, -1);
  // Set before the early returns, so a null argument also reports kNoConnection.
  outcome_ = Outcome::kNoConnection;
  if (!cls || !record) {
    Fail(__LINE__);
    return {};
  }
  // A connection the server closed since the last exchange (it restarted,
  // say) is no failure of this request: a new one is made first.
  if (sock_ != INVALID_SOCKET && CEasySocket::PeerClosed(sock_)) CEasySocket::Close(sock_);
  // A reconnect sends only the preface; the connect request is never sent again here.
  if (sock_ == INVALID_SOCKET && !ConnectKvlServer()) {
    CloseAndFail(__LINE__);
    return {};
  }
  std::string line;
  const Io io = Exchange(cls, record, false, limits.answer_line_max, line, meanwhile);
  // Nothing was sent, so the connection is kept and the outcome stays kNoConnection.
  if (io == Io::kNoText) {
    Fail(__LINE__);
    return {};
  }
  // Both kFailed and kTooLong end up here; a line that was too long leaves the stream out of step.
  if (io != Io::kOk) {
    outcome_ = Outcome::kExchangeFailed;
    CloseAndFail(__LINE__);
    return {};
  }
  // The connection stays: the stream is still in step after a bad line.
  md::md_object answer = Decode(line);
  outcome_ = answer.cls ? Outcome::kAnswered : Outcome::kBadAnswer;
  if (!answer.cls) Fail(__LINE__);
  return answer;
}

CKvlSession::Io CKvlSession::Exchange(const md::md_class *cls, const void *record, bool log_request,
                                      int max, std::string &line,
                                      const std::function<void()> &meanwhile) {
  const int sock = sock_;
  const CSocketCancel *cancel = cancel_;
  // From here to the return the lock is released, so both encoding a large record and the socket
  // waits happen outside it.
  LockRelease unlocked(lock_);
  CEasyKvl writer(xml_.get());
  const char *text = writer.Encode({cls, const_cast<void *>(record)});
  if (!text) return Io::kNoText;
  std::string request;
  try {
    // Room for the line end the send adds.
    request.reserve(static_cast<size_t>(writer.GetTextLen()) + 2);
    request.assign(text, static_cast<size_t>(writer.GetTextLen()));
  } catch (const std::bad_alloc &) {
    return Io::kNoText;
  }
  writer.Clear();  // a large record is not held twice while it travels
  if (!KvlSendRequest(sock, request, limits.timeout_ms, cancel)) return Io::kFailed;
  if (log_request && log_) log_->WriteFormat("%s", request.c_str());
  // Runs only after a successful send, still outside the lock, and before the reply is read.
  if (meanwhile) meanwhile();
  switch (KvlRecvAnswer(sock, line, max, limits.timeout_ms, cancel)) {
    case KvlAnswer::kOk:
      return Io::kOk;
    case KvlAnswer::kTooLong:
      return Io::kTooLong;
    case KvlAnswer::kFailed:
      // Falls through to the kFailed return after the switch.
      break;
  }
  return Io::kFailed;
}

md::md_object CKvlSession::Decode(std::string &line) {
  md::md_object answer;
  CEasyKvl reader(xml_.get());
  // Decoded in place: the string holds its terminating NUL past size().
  reader.Decode(&answer, root_, line.data(), static_cast<int>(line.size()));
  // A reply that names a class but gets no record is handed back as {null, null}, so callers only
  // need to test cls.
  if (!answer.obj) answer = {};  // a class whose record could not be made
  return answer;
}

bool CKvlSession::CloseAndFail(int line) {
  CEasySocket::Close(sock_);
  return Fail(line);
}

// Always returns false, so callers can write return Fail(__LINE__).
bool CKvlSession::Fail(int line) {
  if (log_) log_->WriteFormatTagged("ERROR", "fail at '%s' - %d", kSourceName, line);
  return false;
}

void CKvlSession::FailedCheck(int line) {
  // When a sink is set, the log gets no ASSERT line.
  if (failed_check_) {
    failed_check_(kSourceName, line);
  } else if (log_) {
    log_->WriteFormatTagged("ASSERT", "%s, %d", kSourceName, line);
  }
}
