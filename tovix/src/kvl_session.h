// The service library's connection to its kvl server: one TCP connection kept
// for all exchanges, opened with the preface, then one request line and one
// answer line per exchange.
//
// Wire format: that of common/kvl_exchange.h (preface, request line, answer
// line), the answer decoded into a record of whatever registered class it
// names.
//
// The service object owns one session and hands it its re-entrant lock. Every
// operation takes that lock and releases it completely (however deeply the
// calling thread holds it) while a request is written as text and while the
// socket connects, sends or waits for an answer, so nobody waits behind the
// network or the encoding of a large record; it is taken back to the same
// depth afterwards. Only the worker thread runs exchanges, so the socket
// itself needs no lock.
//
// Every wait also ends at once when the stop signal handed to SetCancel is
// set: the exchange then fails like any other I/O failure.
//
// Every I/O failure closes the connection, and the next RequestServer
// reconnects (with the preface only; the connect request is the worker's
// business). An answer that does not decode keeps the connection in
// RequestServer. An answer line longer than its cap is refused without
// reading further and closes the connection: 65535 bytes in the connect
// exchange, 1 MiB in any other, so a peer that never sends an LF cannot grow
// memory without end.
//
// The server is TOVIX_KVL_SERVER (host:port) when that is set and not empty,
// else the address compiled in. A malformed setting (not host:port, or
// holding white space anywhere) fails the connect; it never falls back to the
// compiled-in one.
//
// Failures write "fail at '%s' - %d" (source name "QZServiceImp", a line of
// this file) tagged "ERROR" to the log. A connection that cannot be made
// also writes "kvl server '%s' not reached: %s" (the address and the reason:
// malformed, the name did not resolve, refused, timed out, unreachable ...)
// tagged "ERROR", once for each change of address or reason: a server that
// stays down does not fill the log at the worker's retry pace. Checks on
// values (a socket still open at connect, an answer that is not an answer) go
// to the failed-check sink, or without one to the log as an "ASSERT" line
// "%s, %d". The root must have the protocol
// package registered: answers are decoded through its metadata manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/md_object.h"
#include "md_packages/qz_protocol.h"
#include "platform/critical_section.h"

class CSocketCancel;
class IEasyLog;
class IEasyXML;
class IStrovaRoot;

// The start record's texts the connect request carries; cut to the request's
// widths (63, 63, 31, 63 characters) when it is built.
struct KvlStartTexts {
  std::string login;
  std::string project;
  std::string version;
  std::string iden_prog;
};

class CKvlSession {
 public:
  // Records a failed check: (source name, line).
  using FailedCheckSink = std::function<void(const char *source, int line)>;

  static constexpr const char *kSourceName = "QZServiceImp";

  // Bounds of every exchange; tests shorten them.
  struct Limits {
    int timeout_ms = 30000;         // each connect, send and answer read
    int connect_line_max = 65535;   // answer to the connect request, bytes
    int answer_line_max = 1 << 20;  // answer in RequestServer, bytes
  };

  // root: decodes answers and gives the clock; log: may be null. lock,
  // qz_life_cycle (the process-wide life-cycle number) and stop_conn (the
  // service's stop flag) must outlive the session.
  CKvlSession(IStrovaRoot *root, plat::CriticalSection &lock, IEasyLog *log,
              std::atomic<int32_t> &qz_life_cycle, std::atomic<uint8_t> &stop_conn);
  // Closes the connection.
  ~CKvlSession();
  CKvlSession(const CKvlSession &) = delete;
  CKvlSession &operator=(const CKvlSession &) = delete;

  void SetStartTexts(const KvlStartTexts &texts);
  void SetFailedCheckSink(FailedCheckSink sink);
  // The stop signal every wait polls beside the socket; null for none. Must
  // outlive the session's use of it.
  void SetCancel(const CSocketCancel *cancel);

  // How the last RequestServer ended.
  enum class Outcome {
    kAnswered,        // the answer decoded
    kNoConnection,    // no connection could be made: the request never left
    kExchangeFailed,  // sending, or reading the answer, failed on a made connection
    kBadAnswer,       // an answer line came and did not decode
  };

  // Opens a new connection and sends the preface. A connection still open is
  // recorded as a failed check and closed first. False (and no connection)
  // when the address is malformed, the server does not answer or the
  // preface cannot be sent.
  bool ConnectKvlServer();

  // Sends the connect request on the open connection and reads its answer.
  // A kvTovixConnectResp is kept as the connect answer, its qz_life_cycle
  // becomes the process-wide one and its err.b_stop_srv_con the stop flag:
  // true. Anything else (no connection, an I/O failure, an answer that does
  // not decode, a kvRedirect or another record) closes the connection: false.
  bool SendConnectRequest();

  // One exchange: the request record out, the answer record back, owned by
  // the caller (md::md_object::Release). Connects first when no connection
  // is open or the server has closed the one held. {null, null} when connecting, writing, sending
  // or reading fails (the connection is then closed) or when the answer does not decode (the
  // connection stays). meanwhile (may be empty) runs once the request has
  // been sent, before the answer is read, with the lock released: work that
  // can overlap the server's.
  md::md_object RequestServer(const md::md_class *cls, const void *record,
                              const std::function<void()> &meanwhile = {});
  Outcome LastOutcome() const { return outcome_; }

  // The server address in use: TOVIX_KVL_SERVER, or the compiled-in one.
  static std::string KvlServerAddress();
  // The setting's rule: host:port as CEasySocket::SplitAddress takes it, and
  // no white space anywhere (that split would skip blanks around the port
  // and take a blank into the host, so a pasted value fails far from its
  // cause). False for a malformed address.
  static bool SplitKvlServerAddress(const std::string &address, std::string &host, int &port);

  // The connection (-1 when closed); the worker's to touch.
  int Socket() const { return sock_; }
  // The last accepted connect answer; zero-filled before the first.
  const kvTovixConnectResp &ConnectAnswer() const { return conn_; }

  Limits limits;

 private:
  enum class Io { kOk, kFailed, kTooLong, kNoText };

  // Writes the record as kvl text, sends it and "\r\n", logs the text when
  // asked, reads the answer line (at most max bytes); the lock is released
  // meanwhile. kNoText when the record cannot be written.
  Io Exchange(const md::md_class *cls, const void *record, bool log_request, int max,
              std::string &line, const std::function<void()> &meanwhile = {});
  md::md_object Decode(std::string &line);
  // Writes the reason line for a connection to address that could not be
  // made, unless it is the one written last; an empty reason forgets it.
  void NoteConnectFailure(const std::string &address, const std::string &reason);
  // Closes the connection and writes the failure line; false.
  bool CloseAndFail(int line);
  // Writes the failure line; false.
  bool Fail(int line);
  void FailedCheck(int line);

  IStrovaRoot *root_;
  plat::CsCore &lock_;
  IEasyLog *log_;
  std::atomic<int32_t> &qz_life_cycle_;
  std::atomic<uint8_t> &stop_conn_;
  std::unique_ptr<IEasyXML> xml_;  // the prototype for nested records
  FailedCheckSink failed_check_;
  const CSocketCancel *cancel_ = nullptr;
  Outcome outcome_ = Outcome::kAnswered;
  KvlStartTexts start_;
  // "<address>|<reason>" of the last reason line written; empty after a
  // connection was made.
  std::string last_failure_;
  int sock_ = -1;
  kvTovixConnectResp conn_{};
};
