#include "common/ipc_channel.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/console_echo.h"

namespace {

constexpr int64_t kStepMs = 200;

std::string SemaphoreName(const std::string &area) {
  return "semaphore-" + area;
}

// Where a text's exchange number sits; false when it does not fit in `size`.
bool ExchangeFits(size_t text_length, size_t size) {
  return text_length + 1 + sizeof(uint64_t) <= size;
}

// The process id above a count, so that requesters in other processes never
// share a number and none is 0.
uint64_t NextExchange() {
  static std::atomic<uint32_t> count{0};
  return uint64_t{static_cast<uint32_t>(getpid())} << 32 | count.fetch_add(1);
}

}  // namespace

void CEasyIpcChannel::Close() {
  area_.Close();
  semaphore_.Close();
  name_.clear();
}

bool CEasyIpcChannel::Remove(const char *name) {
  if (!name) return false;
  const bool area = plat::SharedMemory::Remove(name);
  return plat::NamedSemaphore::Remove(SemaphoreName(name).c_str()) && area;
}

size_t CEasyIpcWriter::AreaSize(int64_t size) {
  if (size <= static_cast<int64_t>(kMinAreaSize)) return kMinAreaSize;
  return static_cast<size_t>(std::min<int64_t>(size, kMaxAreaSize));
}

bool CEasyIpcWriter::Create(const char *name, int64_t size) {
  Close();
  if (!name) return false;
  // The semaphore comes first: a reader that sees the old area lose its name
  // and finds the new one then also finds the new semaphore.
  if (!semaphore_.Create(SemaphoreName(name).c_str(), 0) || !area_.Create(name, AreaSize(size))) {
    Close();
    return false;
  }
  name_ = name;
  return true;
}

bool CEasyIpcWriter::Post(const char *text, uint64_t exchange) {
  if (!area_.IsOpen() || !text) return false;
  const size_t length = strnlen(text, area_.Size());
  if (length == area_.Size()) return false;  // no room for the NUL
  const int previous = semaphore_.Value();
  if (previous >= kMaxCount) {
    plat::EchoFormat("two much semaphore, pre_semaphore is zero: %d\n", previous);
    return false;
  }
  std::memcpy(area_.Data(), text, length + 1);
  if (ExchangeFits(length, area_.Size())) {
    std::memcpy(area_.Data() + length + 1, &exchange, sizeof exchange);
  }
  const int error = semaphore_.Post();
  if (error != 0) {
    plat::EchoFormat("semaphore, error: %d\n", error);
  } else {
    plat::EchoFormat("pre semaphore: %d\n", previous);
  }
  return error == 0;
}

bool CEasyIpcReader::Open(const char *name, size_t view_size) {
  Close();
  if (!name || !area_.Open(name, view_size) || !semaphore_.Open(SemaphoreName(name).c_str())) {
    Close();
    return false;
  }
  name_ = name;
  view_size_ = view_size;
  return true;
}

bool CEasyIpcReader::IsOpen() const {
  return area_.IsOpen() && semaphore_.IsOpen();
}

void CEasyIpcReader::FollowReplacement() {
  if (!area_.Unlinked()) return;
  plat::SharedMemory area;
  plat::NamedSemaphore semaphore;
  // Until the writer has made the new pair the old one is kept.
  if (area.Open(name_.c_str(), view_size_) && semaphore.Open(SemaphoreName(name_).c_str())) {
    area_ = std::move(area);
    semaphore_ = std::move(semaphore);
  }
}

bool CEasyIpcReader::LostName() const {
  return area_.Unlinked();
}

void CEasyIpcReader::DropPosted() {
  while (semaphore_.Wait(0) == plat::NamedSemaphore::WaitResult::kSignalled) {
  }
}

char *CEasyIpcReader::Read(int *length, int seconds, const std::atomic<bool> *stop,
                           uint64_t *exchange) {
  return Wait(length, seconds, stop, 0, exchange);
}

char *CEasyIpcReader::ReadReply(uint64_t exchange, int *length, int seconds) {
  return Wait(length, seconds, nullptr, exchange, nullptr);
}

char *CEasyIpcReader::Wait(int *length, int seconds, const std::atomic<bool> *stop, uint64_t wanted,
                           uint64_t *exchange) {
  if (length) *length = 0;
  if (exchange) *exchange = 0;
  if (!IsOpen()) return nullptr;
  const bool forever = seconds < 0;
  int64_t remaining = forever ? 0 : static_cast<int64_t>(seconds) * 1000;
  const char *text = nullptr;
  size_t size = 0;
  uint64_t number = 0;
  for (;;) {
    if (stop && stop->load()) return nullptr;
    FollowReplacement();
    const int64_t step = forever ? kStepMs : std::min(kStepMs, remaining);
    const auto result = semaphore_.Wait(step);
    if (result == plat::NamedSemaphore::WaitResult::kSignalled) {
      text = reinterpret_cast<const char *>(area_.Data());
      size = strnlen(text, area_.Size());
      number = 0;
      if (ExchangeFits(size, area_.Size())) std::memcpy(&number, text + size + 1, sizeof number);
      // The number is checked before the text is copied, so a text that is
      // not the one waited for is passed over uncopied.
      if (wanted == 0 || number == wanted) break;
      continue;
    }
    if (result == plat::NamedSemaphore::WaitResult::kFailed) return nullptr;
    if (!forever && (remaining -= step) <= 0) return nullptr;
  }
  if (size > INT_MAX - 8) return nullptr;
  char *copy = static_cast<char *>(std::calloc(size / 8 * 8 + 8, 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, size);
  if (length) *length = static_cast<int>(size);
  if (exchange) *exchange = number;
  return copy;
}

bool CEasyIpc::SetName(const char *name) {
  if (!name || !*name || std::strlen(name) > kMaxNameLength) return false;
  name_ = name;
  return true;
}

bool CEasyIpc::SleepUnlessStopped(int ms) {
  for (int slept = 0; slept < ms && !stop_; slept += kStepMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(kStepMs, ms - slept)));
  }
  return !stop_;
}

bool CEasyIpc::CreateClient(const char *name, int64_t size) {
  Close();
  return SetName(name) && writer_.Create(("srv-" + name_).c_str(), size);
}

char *CEasyIpc::Request(const char *text, int *length, int timeout_sec) {
  if (length) *length = 0;
  if (name_.empty()) return nullptr;
  const std::string peer = "client-" + name_;
  // A server whose area lost its name is gone: it takes no more requests,
  // and the replies it left answer none of ours.
  if (reader_.IsOpen() && reader_.LostName()) reader_.Close();
  int64_t remaining = static_cast<int64_t>(timeout_sec) * 1000;
  while (!reader_.IsOpen() && remaining > 0) {
    if (reader_.Open(peer.c_str(), kReaderView)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    remaining -= 500;
  }
  if (!reader_.IsOpen()) return nullptr;
  // Replies still counted answer requests that timed out.
  reader_.DropPosted();
  const uint64_t exchange = NextExchange();
  if (!writer_.Post(text, exchange)) return nullptr;
  return reader_.ReadReply(exchange, length,
                           static_cast<int>(std::min<int64_t>(remaining / 1000 + 1, INT_MAX)));
}

void CEasyIpc::FreeMessage(char *text) {
  std::free(text);
}

void CEasyIpc::Close() {
  reader_.Close();
  writer_.Close();
  name_.clear();
  handler_ = nullptr;
  user_data_ = nullptr;
}

bool CEasyIpc::CreateServer(const char *name, CEasyIpcHandler handler, int64_t size,
                            void *user_data) {
  Close();
  // The requesting side makes its area only after the server exists, so one
  // already there is an earlier requester's, with requests not meant for
  // this server.
  if (!handler || !SetName(name) || !CEasyIpcChannel::Remove(("srv-" + name_).c_str()) ||
      !writer_.Create(("client-" + name_).c_str(), size)) {
    return false;
  }
  handler_ = handler;
  user_data_ = user_data;
  stop_ = false;
  return true;
}

void CEasyIpc::RunServer() {
  if (!handler_) return;
  const std::string peer = "srv-" + name_;
  while (!reader_.Open(peer.c_str(), kReaderView)) {
    if (!SleepUnlessStopped(1000)) return;
  }
  uint64_t handled = 0;
  while (!stop_) {
    int length = 0;
    uint64_t exchange = 0;
    char *request = reader_.Read(&length, CEasyIpcReader::kWaitForever, &stop_, &exchange);
    if (!request) return;  // stopped, or the wait itself failed
    // A request posted over one not yet read leaves two counts for one text.
    if (exchange != 0 && exchange == handled) {
      FreeMessage(request);
      continue;
    }
    handled = exchange;
    int reply_length = 0;
    char *reply = handler_(request, length, &reply_length, user_data_);
    FreeMessage(request);
    if (!reply) continue;
    const bool posted = writer_.Post(reply, exchange);
    FreeMessage(reply);
    if (!posted) return;
  }
}
