/*
 * Run and RunWithCode copy the caller's record into a new record of its class, put receiver, class
 * and copy in a heap Job, and start a thread through start_. That thread hands the copy to the
 * receiver and then frees the Job and the copy. A launch returns 0 once its thread starts and -1
 * otherwise, and the caller's source is not read after the call returns.
 */
#include "thread_launcher.h"

#include <memory>
#include <new>

namespace {

enum : int { kPlain = 0, kWithCode = 1 };

// The record copy, destroyed with its class's delete_record.
struct RecordDeleter {
  const md::md_class *cls;
  void operator()(void *record) const {
    if (record) cls->delete_record(record);
  }
};
using RecordCopy = std::unique_ptr<void, RecordDeleter>;

}  // namespace

struct CThreadLauncher::Job {
  int kind;
  int code;
  IRecordReceiver *receiver;
  const md::md_class *cls;
  RecordCopy record;
};

CThreadLauncher::CThreadLauncher(IStrovaRoot *root)
    : CThreadLauncher(
          root, [](plat::ThreadProc proc, void *arg) { return plat::StartThread(proc, arg); }) {}

CThreadLauncher::CThreadLauncher(IStrovaRoot * /*root*/, StartFn start)
    : start_(std::move(start)) {}

int CThreadLauncher::Run(IRecordReceiver *receiver, const md::md_class *cls, const void *src) {
  return Launch(kPlain, 0, receiver, cls, src);
}

int CThreadLauncher::RunWithCode(IRecordReceiver *receiver, int code, const md::md_class *cls,
                                 const void *src) {
  return Launch(kWithCode, code, receiver, cls, src);
}

int CThreadLauncher::Launch(int kind, int code, IRecordReceiver *receiver, const md::md_class *cls,
                            const void *src) {
  if (!receiver || !cls || !cls->new_record || !cls->delete_record) return -1;
  RecordCopy record(cls->new_record(), RecordDeleter{cls});
  if (!record) return -1;
  // A null src leaves the new record as new_record made it; a failed copy frees it here through
  // RecordDeleter.
  if (src && (!cls->copy_record || !cls->copy_record(record.get(), src))) return -1;
  std::unique_ptr<Job> job;
  try {
    job = std::make_unique<Job>(Job{kind, code, receiver, cls, std::move(record)});
  } catch (const std::bad_alloc &) {
    return -1;
  }
  plat::Thread thread = start_(&CThreadLauncher::JobProc, job.get());
  if (!thread) return -1;  // the job and its copy go with this scope
  // Ownership moves to the thread only once it has started.
  job.release();           // the thread owns it now
  thread.Detach();
  return 0;
}

unsigned CThreadLauncher::JobProc(void *arg) {
  // The copy is deleted when the receiver's call returns, so a receiver must not keep the record
  // pointer.
  std::unique_ptr<Job> job(static_cast<Job *>(arg));
  if (job->kind == kWithCode) {
    job->receiver->OnRecordWithCode(job->code, job->cls, job->record.get());
  } else {
    job->receiver->OnRecord(job->cls, job->record.get());
  }
  return 0;
}
