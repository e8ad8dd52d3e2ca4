// TCP connections with bounded waits: create, connect, switch to non-blocking,
// send a whole buffer, read one text line, close; and a stop signal that ends
// those waits at once.
//
// The helper holds no connection: a socket is a plain descriptor (int) passed
// to each call, and INVALID_SOCKET (-1) means none. Usual order: Create,
// Connect or ConnectAddr, SetNonBlocking, any number of SendAll / RecvLine,
// Close. A socket is used by one thread at a time.
//
// How the calls behave here:
// - Startup and Cleanup succeed and do nothing; kept so every program has
//   the same start and end.
// - Sockets are made close-on-exec. Sends carry MSG_NOSIGNAL, so a peer that
//   has gone fails the send and never raises SIGPIPE; the host's signal
//   handling is left alone.
// - A dotted host text is taken as a numeric address with no look-up; any
//   other name goes through the resolver (getaddrinfo, IPv4, first answer),
//   which tests may replace.
// - Connect waits for the connection at most the given time (30 s unless
//   told otherwise) and leaves a connected socket in blocking mode.
// - SendAll and RecvLine never block in the kernel (MSG_DONTWAIT) even on a
//   socket left blocking, and wait on a monotonic clock. SendAll waits in
//   slices of at most 25 ms, served at once when the socket becomes ready;
//   its budget is the time actually spent waiting, (timeout / 25) * 25 ms.
//   RecvLine has a deadline instead: timeout_ms after it began, however
//   the bytes come, so a peer that keeps sending cannot hold it longer.
//   An interrupted call (EINTR) is repeated and costs nothing.
// - Connect, SendAll and RecvLine take an optional CSocketCancel: every wait
//   watches it beside the socket, and once it is set the call fails at once,
//   sending or reading nothing further. A name look-up is not a wait and
//   runs to its end.
// - No call logs or throws; every failure is the false or -1 result. Connect
//   can also tell why it failed (an errno value, or kNameNotResolved), and
//   ConnectErrorText words that for a log.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

#ifndef INVALID_SOCKET
inline constexpr int INVALID_SOCKET = -1;
#endif

// A stop signal for socket waits: once Set, every wait given this object
// returns at once (the call fails) until Reset. Any thread may Set it.
//
// It is an eventfd (EFD_CLOEXEC | EFD_NONBLOCK) that polls readable while
// set, beside a flag. When no eventfd can be made (Valid false) the flag
// still works: waits given the object then look at it every 25 ms.
class CSocketCancel {
 public:
  CSocketCancel();
  ~CSocketCancel();
  CSocketCancel(const CSocketCancel &) = delete;
  CSocketCancel &operator=(const CSocketCancel &) = delete;

  void Set();
  void Reset();
  bool IsSet() const { return set_.load(); }
  bool Valid() const { return fd_ >= 0; }
  // Readable while set; -1 when not Valid.
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> set_{false};
};

class CEasySocket {
 public:
  // Called after each piece handed to the kernel: (bytes sent so far, total).
  using ProgressFn = void (*)(int32_t sent, int32_t total);
  // Looks up an IPv4 address of a host name; false when there is none.
  using ResolveFn = bool (*)(const char *host, in_addr *address);

  static constexpr int kPieceBytes = 16384;  // most bytes per send call
  static constexpr int kWaitSliceMs = 25;    // one wait, in ms
  static constexpr int kConnectTimeoutMs = 30000;
  static constexpr size_t kHostMax = 127;  // address text parts, in characters
  static constexpr size_t kPortTextMax = 31;

  // What Wait saw.
  enum class WaitResult { kReady, kTimedOut, kCancelled };

  CEasySocket() = default;

  static bool Startup() { return true; }
  static bool Cleanup() { return true; }

  // A new IPv4 stream socket; INVALID_SOCKET on failure.
  static int Create();

  // Connects to "host:port". The host is the text before the first ':' (1 to
  // 127 characters), the port text follows it (leading blanks skipped, ended
  // by a blank or the end, 1 to 31 characters) and is read as atoi reads it.
  // False for a text that does not split so, or when Connect fails.
  static bool ConnectAddr(int sock, const char *address, int timeout_ms = kConnectTimeoutMs,
                          const CSocketCancel *cancel = nullptr);

  // The split of ConnectAddr, for callers that check an address text before
  // use; false when it does not split or the port is outside 1..65535.
  static bool SplitAddress(const char *address, std::string &host, int &port);

  // Why a connect failed when the host name did not resolve (any failure of
  // the resolver); the other reasons are errno values.
  static constexpr int kNameNotResolved = -1;

  // Resolves host (a dotted numeric address without look-up, else through
  // the resolver) and connects, waiting at most timeout_ms. The socket is in
  // blocking mode afterwards. False for a port outside 1..65535, a host that
  // does not resolve, a refused or unanswered connection, and when cancel is
  // set before or during the wait (set before, nothing is attempted).
  // *error (may be null) := 0 on success, else why: kNameNotResolved,
  // EINVAL for the arguments, ECANCELED for cancel, ETIMEDOUT when the wait
  // ran out, or what the system gave (ECONNREFUSED, ENETUNREACH ...).
  static bool Connect(int sock, const char *host, int port, int timeout_ms = kConnectTimeoutMs,
                      const CSocketCancel *cancel = nullptr, int *error = nullptr);
  // A short text of a Connect error for a log: "connection refused", "the
  // name did not resolve", "timed out", "network unreachable" ...
  static std::string ConnectErrorText(int error);

  static bool SetNonBlocking(int sock);

  // The connection can carry no further exchange: the peer has closed it
  // (with nothing left to read) or it has failed. Looks without waiting and
  // takes nothing from the socket.
  static bool PeerClosed(int sock);

  // Shuts both directions down and closes; sock is INVALID_SOCKET
  // afterwards whatever happened. Returns close's result (-1 when sock held
  // no socket), so a second Close is harmless.
  static int Close(int &sock);

  // Sends all len bytes in pieces of at most kPieceBytes. False at once,
  // sending nothing, for no socket, no data, len < 1 or timeout_ms <= 25;
  // false when the peer is gone or the wait budget runs out. False, sending
  // nothing further, once cancel is set (before the call: nothing at all).
  static bool SendAll(int sock, const char *data, int len, int timeout_ms,
                      ProgressFn progress = nullptr, const CSocketCancel *cancel = nullptr);

  // Reads one line, so nothing after it is taken from the socket. At most
  // count bytes are taken, CR bytes included: LF ends the line (true) and is
  // not stored, CR is dropped, and once count bytes were taken without an LF
  // the line ends there too (true, with *capped set), so a line of CRs
  // leaves a short or empty text. *capped, when given, is false otherwise.
  // buf must hold count + 1 bytes: the text is always NUL-terminated, the
  // partial text too when the result is false. False at once for no socket,
  // no buffer, count < 1 or timeout_ms < 1; false when the peer closes before
  // the line ends, on a read error, when timeout_ms have passed since the
  // call began, and once cancel is set (set before, nothing is read).
  static bool RecvLine(int sock, char *buf, int count, int timeout_ms, bool *capped = nullptr,
                       const CSocketCancel *cancel = nullptr);

  // The same into a growable text, which is emptied first and holds the
  // partial line when the result is false. A text that cannot grow is a
  // failure too.
  static bool RecvLine(int sock, std::string &line, int count, int timeout_ms,
                       bool *capped = nullptr, const CSocketCancel *cancel = nullptr);

  // Waits at most timeout_ms (0: only looks) for events on sock, ending
  // early when cancel is set; events 0 waits for the time or cancel alone.
  // A signal ends the wait as kTimedOut, so callers loop on their own clock;
  // so does every 25 ms slice of a cancel without an eventfd.
  static WaitResult Wait(int sock, short events, int timeout_ms,
                         const CSocketCancel *cancel = nullptr);

  // Replaces the name resolver; null restores getaddrinfo. Returns the one
  // replaced. Meant for tests; safe to call while other threads resolve.
  static ResolveFn SetResolver(ResolveFn resolver);
  static bool DefaultResolve(const char *host, in_addr *address);

 private:
  int32_t m_nReserved = 0;  // unused; the helper keeps no state
};
