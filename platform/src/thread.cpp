#include "platform/thread.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace plat {

namespace {

// Shared by creator and thread: the thread publishes its tid, then waits until
// the creator has recorded it. `self` carries the thread's reference across
// pthread_create.
struct StartBlock {
  ThreadProc proc = nullptr;
  void *arg = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  pid_t tid = 0;
  bool released = false;
  std::shared_ptr<StartBlock> self;
};

void *ThreadEntry(void *p) {
  std::shared_ptr<StartBlock> block = std::move(static_cast<StartBlock *>(p)->self);
  {
    std::unique_lock lock(block->mutex);
    block->tid = CurrentThreadId();
    block->cv.notify_all();
    block->cv.wait(lock, [&] { return block->released; });
  }
  const ThreadProc proc = block->proc;
  void *const arg = block->arg;
  block.reset();
  return reinterpret_cast<void *>(static_cast<uintptr_t>(proc(arg)));
}

}  // namespace

Thread &Thread::operator=(Thread &&other) noexcept {
  if (this != &other) {
    Detach();
    handle_ = other.handle_;
    tid_ = other.tid_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
    other.tid_ = 0;
  }
  return *this;
}

bool Thread::Join(unsigned *exit_code) {
  if (!joinable_) return false;
  void *result = nullptr;
  const bool ok = pthread_join(handle_, &result) == 0;
  joinable_ = false;
  if (ok && exit_code) *exit_code = static_cast<unsigned>(reinterpret_cast<uintptr_t>(result));
  return ok;
}

void Thread::Detach() {
  if (!joinable_) return;
  pthread_detach(handle_);
  joinable_ = false;
}

Thread StartThread(ThreadProc proc, void *arg, const std::function<void(pid_t)> &on_started) {
  if (!proc) return {};
  auto block = std::make_shared<StartBlock>();
  block->proc = proc;
  block->arg = arg;
  block->self = block;
  pthread_t handle;
  if (pthread_create(&handle, nullptr, &ThreadEntry, block.get()) != 0) {
    block->self.reset();
    return {};
  }
  pid_t tid;
  {
    std::unique_lock lock(block->mutex);
    block->cv.wait(lock, [&] { return block->tid != 0; });
    tid = block->tid;
  }
  if (on_started) on_started(tid);
  {
    std::lock_guard lock(block->mutex);
    block->released = true;
  }
  block->cv.notify_all();
  return Thread(handle, tid);
}

pid_t CurrentThreadId() {
  // Initial-exec: the few bytes come from the loader's static reserve even
  // in libsv.so, which is loaded at run time, so no dynamic TLS block is
  // made per thread (the leak checker's walk of those blocks is unreliable).
  static thread_local const pid_t tid __attribute__((tls_model("initial-exec"))) =
      static_cast<pid_t>(syscall(SYS_gettid));
  return tid;
}

std::vector<pid_t> ListProcessThreads() {
  std::vector<pid_t> ids;
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return ids;
  while (const dirent *entry = readdir(dir)) {
    char *end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && id > 0) ids.push_back(static_cast<pid_t>(id));
  }
  closedir(dir);
  return ids;
}

}  // namespace plat
