// The root's thread launcher (slot 26). It keeps no state: each launch owns a
// job (the receiver, the class and the record copy) that its thread frees.
// The threads are detached and not registered with the thread factory.
#pragma once

#include <functional>

#include "platform/thread.h"
#include "strova/thread_launcher.h"

class IStrovaRoot;

class CThreadLauncher final : public IThreadLauncher {
 public:
  // How a launch thread is started; plat::StartThread unless a test forces a
  // failure. An empty handle means it did not start.
  using StartFn = std::function<plat::Thread(plat::ThreadProc proc, void *arg)>;

  explicit CThreadLauncher(IStrovaRoot *root);
  CThreadLauncher(IStrovaRoot *root, StartFn start);

  int Run(IRecordReceiver *receiver, const md::md_class *cls, const void *src) override;
  int RunWithCode(IRecordReceiver *receiver, int code, const md::md_class *cls,
                  const void *src) override;

 private:
  struct Job;
  int Launch(int kind, int code, IRecordReceiver *receiver, const md::md_class *cls,
             const void *src);
  static unsigned JobProc(void *arg);

  StartFn start_;
};
