/*
 * Keeps a map from thread id to ThreadInfo, guarded by one critical section. BeginThread and
 * RegisterThread add or replace records through Record, OnThreadEnter stamps the entry time,
 * OnThreadExit removes the record, and the lookups copy fields out. WriteThreadReport also counts
 * the process threads that have no record. The section is registered with the root's lock factory
 * when that factory accepts it.
 */
#include "thread_factory.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/system.h"

namespace {

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

}  // namespace

CThreadFactory::CThreadFactory(IStrovaRoot *root) : root_(root) {
  if (ILockFactory *locks = root_ ? root_->GetLockFactory() : nullptr) {
    // registered_with_ is set only when registration succeeds, so the destructor unregisters
    // exactly what was registered.
    if (locks->RegisterLock(cs_.Ref(), "CThreadFactory", 5)) registered_with_ = locks;
  }
}

CThreadFactory::~CThreadFactory() {
  // A factory that lost its creation race must not stay in the lock reports.
  if (registered_with_) registered_with_->UnregisterLock(cs_.Key());
}

plat::Thread CThreadFactory::BeginThread(const char *name, plat::ThreadProc proc, void *arg) {
  // The start callback runs Record while this guard is held; Record takes no lock of its own.
  plat::CsGuard guard(cs_);
  // The record is made before the body runs, so its OnThreadEnter finds it.
  return plat::StartThread(proc, arg, [&](pid_t tid) { Record(static_cast<uint32_t>(tid), name); });
}

bool CThreadFactory::RegisterThread(const char *name) {
  plat::CsGuard guard(cs_);
  Record(static_cast<uint32_t>(plat::CurrentThreadId()), name);
  return true;
}

// Callers hold cs_. Recording an id again replaces its name and creation time but keeps the other
// fields.
void CThreadFactory::Record(uint32_t thread_id, const char *name) {
  ThreadInfo &info = threads_[thread_id];  // value-initialised when new
  info.thread_id = thread_id;
  std::memset(info.name, 0, sizeof info.name);
  // A name is cut to one byte less than the field and the rest stays zero, so the stored name is
  // always terminated; a null name leaves it empty.
  if (name) std::memcpy(info.name, name, strnlen(name, sizeof info.name - 1));
  info.created = time(nullptr);
}

bool CThreadFactory::GetThreadName(uint32_t thread_id, char out[64]) {
  plat::CsGuard guard(cs_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return false;
  if (out) std::memcpy(out, it->second.name, sizeof it->second.name);
  return true;
}

bool CThreadFactory::IsThreadKnown(uint32_t thread_id) {
  plat::CsGuard guard(cs_);
  return threads_.count(thread_id) != 0;
}

bool CThreadFactory::FindThread(uint32_t thread_id, ThreadInfo *out) {
  plat::CsGuard guard(cs_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return false;
  if (out) *out = it->second;
  return true;
}

bool CThreadFactory::OnThreadEnter(uint32_t thread_id) {
  plat::CsGuard guard(cs_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return false;
  it->second.entered = time(nullptr);
  return true;
}

bool CThreadFactory::OnThreadExit(uint32_t thread_id) {
  plat::CsGuard guard(cs_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return false;
  it->second.exited = time(nullptr);
  threads_.erase(it);
  return true;
}

bool CThreadFactory::WriteThreadReport(const char *path, bool open, bool list_unregistered) {
  if (!path || !*path) return false;
  plat::CsGuard guard(cs_);
  FilePtr file(fopen(path, "wb"));
  if (!file) return false;
  std::vector<pid_t> unknown;
  // Process threads without a record are counted, and listed on request.
  for (pid_t tid : plat::ListProcessThreads()) {
    if (!threads_.count(static_cast<uint32_t>(tid))) unknown.push_back(tid);
  }
  FILE *f = file.get();
  fprintf(f, "total thread: %d\r\n", static_cast<int>(threads_.size() + unknown.size()));
  fputs("\r\n", f);
  if (list_unregistered) {
    for (pid_t tid : unknown) fprintf(f, "unknow thread: %d\r\n", static_cast<int>(tid));
    fputs("\r\n", f);
  }
  for (const auto &[id, info] : threads_) {
    struct tm utc {};
    gmtime_r(&info.created, &utc);
    char created[64];
    snprintf(created, sizeof created, "%04d-%02d-%02d %02d:%02d:%02d", utc.tm_year + 1900,
             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    fprintf(f, "thread: %-8d%-48s create: %s\r\n", static_cast<int>(id), info.name, created);
  }
  const bool written = !ferror(f);
  // release hands the handle to this fclose so the deleter cannot close it twice; a failed close
  // or an earlier write error makes the report fail.
  if (fclose(file.release()) != 0 || !written) return false;
  if (open) plat::OpenForUser(path);
  return true;
}
