/*
 * Sends one request line over a socket and reads one answer line. KvlOpen connects and sends the
 * kKvlPreface bytes, KvlSendRequest writes the request with "\r\n" added, and KvlRecvAnswer reads
 * one line held to max_bytes. KvlExchangeOnce chains the three on a new socket held by
 * ScopedSocket, so the descriptor is closed on every return path. Each step is given the same
 * timeout and optional cancel object.
 */
#include "common/kvl_exchange.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

#include "common/easy_socket.h"

namespace {

// Closes the descriptor it holds when the scope ends.
class ScopedSocket {
 public:
  ScopedSocket() : sock_(CEasySocket::Create()) {}
  ~ScopedSocket() { CEasySocket::Close(sock_); }
  // Copies are deleted so that only one owner closes the descriptor.
  ScopedSocket(const ScopedSocket &) = delete;
  ScopedSocket &operator=(const ScopedSocket &) = delete;
  int get() const { return sock_; }

 private:
  int sock_;
};

}  // namespace

bool KvlOpen(int sock, const char *host, int port, int timeout_ms, const CSocketCancel *cancel,
             int *error) {
  int why = 0;
  // A null error pointer is pointed at a local, so the code below can always write *error.
  if (!error) error = &why;
  if (!CEasySocket::Connect(sock, host, port, timeout_ms, cancel, error)) return false;
  // errno is cleared so that a failure which sets nothing reads as 0 below and is reported as
  // ETIMEDOUT.
  errno = 0;
  if (CEasySocket::SetNonBlocking(sock) &&
      CEasySocket::SendAll(sock, kKvlPreface, sizeof kKvlPreface - 1, timeout_ms, nullptr,
                           cancel)) {
    return true;
  }
  // A send that found no room in time leaves a would-block errno behind.
  const int err = errno;
  // A set cancel flag wins over whatever errno the send left behind.
  if (cancel && cancel->IsSet()) {
    *error = ECANCELED;
  } else {
    *error = err == 0 || err == EAGAIN || err == EWOULDBLOCK ? ETIMEDOUT : err;
  }
  return false;
}

bool KvlSendRequest(int sock, std::string &request, int timeout_ms, const CSocketCancel *cancel) {
  // The cap keeps size() + 2 within int, the length type that SendAll takes.
  if (request.empty() || request.size() > static_cast<size_t>(INT_MAX - 2)) return false;
  try {
    request.append("\r\n");
  } catch (const std::bad_alloc &) {
    return false;
  }
  const bool sent = CEasySocket::SendAll(sock, request.data(), static_cast<int>(request.size()),
                                         timeout_ms, nullptr, cancel);
  // The two added bytes are removed whether or not the send succeeded, so the caller gets its
  // request back as it was.
  request.resize(request.size() - 2);
  return sent;
}

KvlAnswer KvlRecvAnswer(int sock, std::string &line, int max_bytes, int timeout_ms,
                        const CSocketCancel *cancel) {
  bool capped = false;
  // max_bytes is clamped first so that the + 2 for the line ending cannot overflow int; for
  // example, max_bytes 100 lets RecvLine read up to 102 bytes. A line that hit the cap, or is
  // longer than max_bytes, is kTooLong and not a failure.
  if (max_bytes < 1 || !CEasySocket::RecvLine(sock, line, std::min(max_bytes, INT_MAX - 2) + 2,
                                              timeout_ms, &capped, cancel)) {
    return KvlAnswer::kFailed;
  }
  return capped || line.size() > static_cast<size_t>(max_bytes) ? KvlAnswer::kTooLong
                                                                : KvlAnswer::kOk;
}

KvlAnswer KvlExchangeOnce(const char *address, std::string &request, int max_bytes, int timeout_ms,
                          const CSocketCancel *cancel, std::string &line) {
  // line is cleared first so that a failed exchange never hands back an earlier answer.
  line.clear();
  std::string host;
  int port = 0;
  if (request.empty() || !address || !CEasySocket::SplitAddress(address, host, port)) {
    return KvlAnswer::kFailed;
  }
  const ScopedSocket sock;
  if (sock.get() == INVALID_SOCKET ||
      !KvlOpen(sock.get(), host.c_str(), port, timeout_ms, cancel) ||
      !KvlSendRequest(sock.get(), request, timeout_ms, cancel)) {
    return KvlAnswer::kFailed;
  }
  return KvlRecvAnswer(sock.get(), line, max_bytes, timeout_ms, cancel);
}
