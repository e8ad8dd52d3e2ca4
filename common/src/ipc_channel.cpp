#include "common/ipc_channel.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr int64_t kStepMs = 200;

std::string SemaphoreName(const std::string &area) {
  return "semaphore-" + area;
}

}  // namespace

void CEasyIpcChannel::Close() {
  area_.Close();
  semaphore_.Close();
  name_.clear();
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

bool CEasyIpcWriter::Post(const char *text) {
  if (!area_.IsOpen() || !text) return false;
  const size_t length = strnlen(text, area_.Size());
  if (length == area_.Size()) return false;  // no room for the NUL
  const int previous = semaphore_.Value();
  if (previous >= kMaxCount) {
    std::printf("two much semaphore, pre_semaphore is zero: %d\n", previous);
    std::fflush(stdout);
    return false;
  }
  std::memcpy(area_.Data(), text, length + 1);
  const int error = semaphore_.Post();
  if (error != 0) {
    std::printf("semaphore, error: %d\n", error);
  } else {
    std::printf("pre semaphore: %d\n", previous);
  }
  std::fflush(stdout);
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

char *CEasyIpcReader::Read(int *length, int seconds, const std::atomic<bool> *stop) {
  if (length) *length = 0;
  if (!IsOpen()) return nullptr;
  const bool forever = seconds < 0;
  int64_t remaining = forever ? 0 : static_cast<int64_t>(seconds) * 1000;
  for (;;) {
    if (stop && stop->load()) return nullptr;
    FollowReplacement();
    const int64_t step = forever ? kStepMs : std::min(kStepMs, remaining);
    const auto result = semaphore_.Wait(step);
    if (result == plat::NamedSemaphore::WaitResult::kSignalled) break;
    if (result == plat::NamedSemaphore::WaitResult::kFailed) return nullptr;
    if (!forever && (remaining -= step) <= 0) return nullptr;
  }
  const char *text = reinterpret_cast<const char *>(area_.Data());
  const size_t size = strnlen(text, area_.Size());
  if (size > INT_MAX - 8) return nullptr;
  char *copy = static_cast<char *>(std::calloc(size / 8 * 8 + 8, 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, size);
  if (length) *length = static_cast<int>(size);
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
  int64_t remaining = static_cast<int64_t>(timeout_sec) * 1000;
  while (!reader_.IsOpen() && remaining > 0) {
    if (reader_.Open(peer.c_str(), kReaderView)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    remaining -= 500;
  }
  if (!reader_.IsOpen() || !writer_.Post(text)) return nullptr;
  return reader_.Read(length, static_cast<int>(std::min<int64_t>(remaining / 1000 + 1, INT_MAX)));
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
  if (!handler || !SetName(name) || !writer_.Create(("client-" + name_).c_str(), size)) {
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
  while (!stop_) {
    int length = 0;
    char *request = reader_.Read(&length, CEasyIpcReader::kWaitForever, &stop_);
    if (!request) return;  // stopped, or the wait itself failed
    int reply_length = 0;
    char *reply = handler_(request, length, &reply_length, user_data_);
    FreeMessage(request);
    if (!reply) continue;
    const bool posted = writer_.Post(reply);
    FreeMessage(reply);
    if (!posted) return;
  }
}
