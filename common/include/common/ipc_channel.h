// The IPC channel between the updater (requesting side) and the service
// library (serving side): one shared-memory area and one counting semaphore
// per direction, each created by the side that writes into it.
//
// For an endpoint name N: "srv-N" is written by the requesting side and read
// by the server, "client-N" the other way round; each area's semaphore is
// "semaphore-" + the area name. The POSIX names come from
// plat::IpcObjectName (user id and escaped name), all objects are mode 0600,
// and a reader refuses an area that is not its user's alone.
//
// An area holds one NUL-terminated text at offset 0 and, right after the NUL
// when it fits in the area, the text's exchange number (8 bytes, host order).
// Readers map 1 MiB of the peer area, so writers make theirs at least that
// large (and at most 16 MiB, since the size may come from a server). A text
// that does not fit with its NUL is refused; a peer text without a NUL inside
// the view is read up to the view's end; a number outside the view reads 0.
//
// An exchange is one request and its reply, and neither side may take a text
// left from an earlier one:
// - The requesting side makes "srv-N" only after the server exists, so a
//   server removes any "srv-N" there when it is created and serves only one
//   made afterwards: a request posted before it started is never answered.
// - A requester numbers each request (never 0, unique to its process), the
//   server gives its reply the request's number, and the requester takes only
//   the reply with its own number. A reply that comes after its request timed
//   out (a host that answers slowly) is passed over, not taken for the next
//   request's; so is a reply too long to carry its number in the view.
// - Before it posts, a requester drops the server's area once it has lost its
//   name (that server is gone; what it left counted answers nothing) and takes
//   the counts of replies already left there.
// - A request that timed out before the server read it is overwritten by the
//   next one while its count stays, so the server sees the newer text twice:
//   it skips a text whose number is the one it has just handled. The text
//   overwritten unread is never handled.
//
// The writer's three console texts go to the console echo
// (platform/console_echo.h), never to stdout directly: the server runs
// inside a host whose stdout may be a full pipe or one without a reader.
//
// Texts handed out by Read and Request, and the replies a server handler
// returns, are malloc'ed and freed with CEasyIpc::FreeMessage.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/shared_memory.h"

// Mapping, view, semaphore and name of one area.
class CEasyIpcChannel {
 public:
  void Close();
  // Takes the names of the area and its semaphore from whoever made them;
  // true when both names are free.
  static bool Remove(const char *name);

 protected:
  plat::SharedMemory area_;
  plat::NamedSemaphore semaphore_;
  std::string name_;
};

// The channel a side creates and writes into.
class CEasyIpcWriter : public CEasyIpcChannel {
 public:
  static constexpr int kMaxCount = 3600;
  static constexpr size_t kMinAreaSize = 0x100000;
  static constexpr size_t kMaxAreaSize = 16 * 0x100000;

  // The size an area asked for with `size` gets: at least what readers map,
  // at most kMaxAreaSize. Callers that take the size from outside log when it
  // differs from what was asked.
  static size_t AreaSize(int64_t size);
  // Makes the area (AreaSize(size) bytes) and its semaphore at count 0.
  bool Create(const char *name, int64_t size);
  // Writes text with its NUL at offset 0, and exchange after it when there is
  // room, and counts it on the semaphore.
  bool Post(const char *text, uint64_t exchange = 0);
};

// The channel a side opens on the peer's area and reads from.
class CEasyIpcReader : public CEasyIpcChannel {
 public:
  // Read's time-out that never ends.
  static constexpr int kWaitForever = -1;

  bool Open(const char *name, size_t view_size);
  bool IsOpen() const;
  // Waits in 200 ms steps for up to `seconds` (kWaitForever: no limit) for a
  // posted text, and returns a copy of it with its length in *length and its
  // exchange number (0 when none is seen) in *exchange; null when the time
  // ends, the wait fails or *stop becomes true. Each step first moves to a
  // re-created area when the held one lost its name.
  char *Read(int *length, int seconds, const std::atomic<bool> *stop = nullptr,
             uint64_t *exchange = nullptr);
  // As Read, but passes over every text whose number is not `exchange`.
  char *ReadReply(uint64_t exchange, int *length, int seconds);
  // True when the held area has lost its name: its writer closed it, or a new
  // writer replaced it.
  bool LostName() const;
  // Takes every count already posted, reading nothing.
  void DropPosted();

 private:
  // Read's loop; `wanted` 0 takes any text.
  char *Wait(int *length, int seconds, const std::atomic<bool> *stop, uint64_t wanted,
             uint64_t *exchange);
  void FollowReplacement();
  size_t view_size_ = 0;
};

// The server's request handler: gets a request text and its length, returns
// a malloc'ed reply text (its length in *reply_length) or null for no reply.
using CEasyIpcHandler = char *(*)(const char *text, int length, int *reply_length, void *user_data);

// One endpoint: the own area (writer), the peer's area (reader), and on the
// serving side the handler with its user data.
class CEasyIpc {
 public:
  static constexpr size_t kMaxNameLength = 127;
  static constexpr size_t kReaderView = 0x100000;

  CEasyIpc() = default;
  ~CEasyIpc() { Close(); }
  CEasyIpc(const CEasyIpc &) = delete;
  CEasyIpc &operator=(const CEasyIpc &) = delete;

  // Requesting side: creates "srv-N".
  bool CreateClient(const char *name, int64_t size);
  // Posts text and waits for its reply; opens "client-N" first when needed
  // (again when the held one lost its name), retrying every 500 ms within the
  // time-out. Null when there is no server, the post fails or no reply comes
  // in time.
  char *Request(const char *text, int *length, int timeout_sec);
  static void FreeMessage(char *text);
  // Closes both channels. A server must have been stopped and joined first.
  void Close();

  // Serving side: removes a "srv-N" left from before, creates "client-N" and
  // keeps the handler. False when the old "srv-N" cannot be removed.
  bool CreateServer(const char *name, CEasyIpcHandler handler, int64_t size, void *user_data);
  // The server thread's body: opens "srv-N" once the requesting side made it,
  // then answers requests until Stop, a failed wait or a failed post. Every wait is a step
  // of at most 200 ms that tests the stop flag.
  void RunServer();
  // Asks RunServer to return; any thread may call it.
  void Stop() { stop_ = true; }

 private:
  bool SetName(const char *name);
  bool SleepUnlessStopped(int ms);

  CEasyIpcReader reader_;
  CEasyIpcWriter writer_;
  std::string name_;
  CEasyIpcHandler handler_ = nullptr;
  void *user_data_ = nullptr;
  std::atomic<bool> stop_{false};
};
