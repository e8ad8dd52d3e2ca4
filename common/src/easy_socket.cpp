#include "common/easy_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<CEasySocket::ResolveFn> g_resolver{&CEasySocket::DefaultResolve};

bool IsWouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

bool SetBlocking(int sock, bool blocking) {
  const int flags = fcntl(sock, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return wanted == flags || fcntl(sock, F_SETFL, wanted) == 0;
}

bool Cancelled(const CSocketCancel *cancel) {
  return cancel && cancel->IsSet();
}

// Milliseconds from now until end, rounded up, within 0..INT_MAX.
int MsUntil(Clock::time_point end) {
  const auto left = std::chrono::ceil<milliseconds>(end - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// Waits for events on sock in slices of at most 25 ms, counting only the time
// actually spent waiting: a slice cut short because the socket became ready
// costs what it took, not a whole slice.
class WaitBudget {
 public:
  explicit WaitBudget(int64_t allowance_ms) : left_(milliseconds(allowance_ms)) {}

  // False when the budget is spent or cancel is set; otherwise waits one
  // slice and true.
  bool Wait(int sock, short events, const CSocketCancel *cancel) {
    if (left_ <= Clock::duration::zero()) return false;
    const Clock::duration slice =
        std::min<Clock::duration>(left_, milliseconds(CEasySocket::kWaitSliceMs));
    const auto start = Clock::now();
    const auto ms = std::chrono::ceil<milliseconds>(slice).count();
    const auto seen = CEasySocket::Wait(sock, events, static_cast<int>(ms), cancel);
    left_ -= Clock::now() - start;
    return seen != CEasySocket::WaitResult::kCancelled;
  }

 private:
  Clock::duration left_;
};

// The line reader both RecvLine forms share: hands every stored byte to put
// (which may refuse it) and tells whether the line ended. Bytes are looked at
// a block at a time and taken only up to the line's end or the count-th
// byte, so what follows stays in the socket. Every byte taken counts toward
// count, CR too, and the read ends at its deadline even while bytes keep
// coming: a peer streaming CRs can hold it neither by volume nor by time.
template <class Put>
bool ReadLine(int sock, int count, int timeout_ms, bool *capped, const CSocketCancel *cancel,
              Put put) {
  const auto deadline = Clock::now() + milliseconds(timeout_ms);
  int taken_total = 0;
  char block[4096];
  for (;;) {
    if (Cancelled(cancel)) return false;
    const size_t want = std::min(sizeof block, static_cast<size_t>(count - taken_total));
    const ssize_t n = recv(sock, block, want, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!IsWouldBlock(errno)) return false;
      const int left = MsUntil(deadline);
      if (left == 0 ||
          CEasySocket::Wait(sock, POLLIN, left, cancel) == CEasySocket::WaitResult::kCancelled) {
        return false;
      }
      continue;
    }
    ssize_t taken = 0;
    bool ended = false;
    bool refused = false;
    while (taken < n && !ended && !refused) {
      const char byte = block[taken++];
      if (byte == '\n') {
        ended = true;
      } else if (byte != '\r') {
        refused = !put(byte);
      }
    }
    taken_total += static_cast<int>(taken);
    if (recv(sock, block, static_cast<size_t>(taken), MSG_DONTWAIT) != taken) return false;
    if (ended || refused) return ended;
    if (taken_total == count) {
      if (capped) *capped = true;
      return true;
    }
    if (Clock::now() >= deadline) return false;
  }
}

// Parses a port text as atoi does; 0 for anything outside 1..65535.
int PortOf(const char *text) {
  const long port = strtol(text, nullptr, 10);
  return port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
}

bool Resolve(const char *host, in_addr *address) {
  if (inet_aton(host, address)) return true;
  const CEasySocket::ResolveFn resolve = g_resolver.load();
  return resolve(host, address);
}

}  // namespace

CSocketCancel::CSocketCancel() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CSocketCancel::~CSocketCancel() {
  if (fd_ >= 0) close(fd_);
}

// The eventfd is written before the flag is raised and drained after it is
// lowered, so a readable fd always has the flag up (or about to be).
void CSocketCancel::Set() {
  if (fd_ >= 0) {
    const uint64_t one = 1;
    while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  set_.store(true);
}

void CSocketCancel::Reset() {
  set_.store(false);
  if (fd_ >= 0) {
    uint64_t count = 0;
    while (read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
}

CEasySocket::WaitResult CEasySocket::Wait(int sock, short events, int timeout_ms,
                                          const CSocketCancel *cancel) {
  if (Cancelled(cancel)) return WaitResult::kCancelled;
  int ms = std::max(timeout_ms, 0);
  const int cancel_fd = cancel ? cancel->Fd() : -1;
  if (cancel && cancel_fd < 0) ms = std::min(ms, kWaitSliceMs);
  // poll skips an fd of -1: with no events the wait is for the time or cancel.
  pollfd fds[2] = {{events != 0 ? sock : -1, events, 0}, {cancel_fd, POLLIN, 0}};
  const int rc = poll(fds, 2, ms);
  if (fds[1].revents != 0 || Cancelled(cancel)) return WaitResult::kCancelled;
  return rc > 0 && fds[0].revents != 0 ? WaitResult::kReady : WaitResult::kTimedOut;
}

int CEasySocket::Create() {
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

bool CEasySocket::SplitAddress(const char *address, std::string &host, int &port) {
  if (!address) return false;
  const char *colon = strchr(address, ':');
  if (!colon || colon == address || static_cast<size_t>(colon - address) > kHostMax) return false;
  const char *begin = colon + 1;
  while (isspace(static_cast<unsigned char>(*begin))) ++begin;
  const char *end = begin;
  while (*end && !isspace(static_cast<unsigned char>(*end))) ++end;
  if (end == begin || static_cast<size_t>(end - begin) > kPortTextMax) return false;
  port = PortOf(std::string(begin, end).c_str());
  if (port == 0) return false;
  host.assign(address, colon);
  return true;
}

bool CEasySocket::ConnectAddr(int sock, const char *address, int timeout_ms,
                              const CSocketCancel *cancel) {
  std::string host;
  int port = 0;
  return SplitAddress(address, host, port) && Connect(sock, host.c_str(), port, timeout_ms, cancel);
}

bool CEasySocket::Connect(int sock, const char *host, int port, int timeout_ms,
                          const CSocketCancel *cancel, int *error) {
  int why = 0;
  if (!error) error = &why;
  *error = EINVAL;
  if (sock < 0 || !host || !*host || port < 1 || port > 65535) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  *error = ECANCELED;
  if (Cancelled(cancel)) return false;
  if (!Resolve(host, &addr.sin_addr)) {
    *error = kNameNotResolved;
    return false;
  }
  if (Cancelled(cancel)) return false;

  // Connected without blocking and waited for here, so an unanswered
  // connect gives up after timeout_ms instead of the kernel's minutes.
  if (!SetBlocking(sock, false)) {
    *error = errno;
    return false;
  }
  bool connected = connect(sock, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
  *error = connected ? 0 : errno;
  if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
    const auto end = Clock::now() + milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    WaitResult seen;
    do {
      seen = Wait(sock, POLLOUT, MsUntil(end), cancel);
    } while (seen == WaitResult::kTimedOut && Clock::now() < end);
    int err = 0;
    socklen_t len = sizeof err;
    if (seen != WaitResult::kReady) {
      *error = seen == WaitResult::kCancelled ? ECANCELED : ETIMEDOUT;
    } else if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      *error = errno;
    } else {
      *error = err;
    }
    connected = *error == 0;
  }
  if (!SetBlocking(sock, true)) {
    if (connected) *error = errno;
    return false;
  }
  return connected;
}

std::string CEasySocket::ConnectErrorText(int error) {
  switch (error) {
    case 0:
      return "connected";
    case kNameNotResolved:
      return "the name did not resolve";
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
      return "timed out";
    case ENETUNREACH:
      return "network unreachable";
    case EHOSTUNREACH:
      return "host unreachable";
    case ECANCELED:
      return "stopped";
    case EINVAL:
      return "no host or port";
  }
  char text[128] = {};
  // The GNU form: the text may be a static one rather than the buffer.
  return strerror_r(error, text, sizeof text);
}

bool CEasySocket::SetNonBlocking(int sock) {
  return sock >= 0 && SetBlocking(sock, false);
}

bool CEasySocket::PeerClosed(int sock) {
  if (sock < 0) return true;
  char byte = 0;
  for (;;) {
    const ssize_t n = recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return !IsWouldBlock(errno);
  }
}

int CEasySocket::Close(int &sock) {
  if (sock < 0) {
    sock = INVALID_SOCKET;
    return -1;
  }
  shutdown(sock, SHUT_RDWR);
  const int rc = close(sock);  // never repeated: the descriptor is gone even on EINTR
  sock = INVALID_SOCKET;
  return rc;
}

bool CEasySocket::SendAll(int sock, const char *data, int len, int timeout_ms, ProgressFn progress,
                          const CSocketCancel *cancel) {
  if (sock < 0 || !data || len < 1 || timeout_ms <= kWaitSliceMs) return false;
  WaitBudget budget(static_cast<int64_t>(timeout_ms / kWaitSliceMs) * kWaitSliceMs);
  int sent = 0;
  while (sent < len) {
    if (Cancelled(cancel)) return false;
    const int piece = std::min(len - sent, kPieceBytes);
    const ssize_t n = send(sock, data + sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<int>(n);
      if (progress) progress(sent, len);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Out of buffer space is not something poll reports, so that one sleeps.
    const bool no_buffers = n < 0 && errno == ENOBUFS;
    if (n < 0 && !no_buffers && !IsWouldBlock(errno)) return false;
    if (!budget.Wait(sock, no_buffers ? 0 : POLLOUT, cancel)) return false;
  }
  return true;
}

bool CEasySocket::RecvLine(int sock, char *buf, int count, int timeout_ms, bool *capped,
                           const CSocketCancel *cancel) {
  if (capped) *capped = false;
  if (buf && count >= 0) buf[0] = '\0';
  if (sock < 0 || !buf || count < 1 || timeout_ms < 1) return false;
  int stored = 0;
  const bool ended = ReadLine(sock, count, timeout_ms, capped, cancel, [&](char byte) {
    buf[stored++] = byte;
    return true;
  });
  buf[stored] = '\0';
  return ended;
}

bool CEasySocket::RecvLine(int sock, std::string &line, int count, int timeout_ms, bool *capped,
                           const CSocketCancel *cancel) {
  if (capped) *capped = false;
  line.clear();
  if (sock < 0 || count < 1 || timeout_ms < 1) return false;
  return ReadLine(sock, count, timeout_ms, capped, cancel, [&](char byte) {
    try {
      line.push_back(byte);
      return true;
    } catch (const std::bad_alloc &) {
      return false;
    }
  });
}

CEasySocket::ResolveFn CEasySocket::SetResolver(ResolveFn resolver) {
  return g_resolver.exchange(resolver ? resolver : &DefaultResolve);
}

bool CEasySocket::DefaultResolve(const char *host, in_addr *address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
  *address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}
