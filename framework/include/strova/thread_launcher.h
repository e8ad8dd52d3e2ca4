// One-shot record threads: a copy of a record handed to a receiver on a new
// thread, then destroyed, so the caller's record may change or go at once.
#pragma once

#include "md/md.h"

// Implemented by the caller; called on the launched thread. The record is the
// launcher's copy: the receiver may change it, and it is destroyed with the
// class's delete_record once the call returns.
class IRecordReceiver {
 public:
  virtual void OnRecord(const md::md_class *cls, void *record) = 0;
  virtual void OnRecordWithCode(int code, const md::md_class *cls, void *record) = 0;

 protected:
  ~IRecordReceiver() = default;
};

// Operations are declared in slot order.
class IThreadLauncher {
 public:
  virtual ~IThreadLauncher() = default;
  // 0 once the copy's thread has started; -1 (nothing runs, nothing is kept)
  // for a null receiver or class, or when the copy or the thread cannot be
  // made. A null src hands over a record in its default state.
  virtual int Run(IRecordReceiver *receiver, const md::md_class *cls, const void *src) = 0;
  virtual int RunWithCode(IRecordReceiver *receiver, int code, const md::md_class *cls,
                          const void *src) = 0;
};
