// The framework on this machine: the root, its clock texts, named locks and
// threads, and the lock and thread reports.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/critical_section.h"
#include "strova/lock_factory.h"
#include "strova/root.h"
#include "strova/thread_factory.h"

namespace {

StrovaQuickAccess *g_quick = nullptr;  // how the programs reach the framework

struct Worker {
  plat::CriticalSection *lock;
  std::atomic<bool> *holding;
  std::atomic<bool> *release;
};

unsigned WorkerBody(void *arg) {
  auto *w = static_cast<Worker *>(arg);
  IThreadFactory *threads = g_quick->p_root->GetThreadFactory();
  const uint32_t self = static_cast<uint32_t>(plat::CurrentThreadId());
  threads->OnThreadEnter(self);
  {
    plat::CsGuard guard(*w->lock, __LINE__);
    w->holding->store(true);
    while (!w->release->load()) usleep(1000);
  }
  threads->OnThreadExit(self);
  return 0;
}

void Print(const char *path) {
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::erase(text, '\r');
  std::cout << "---- " << path << "\n" << text;
}

}  // namespace

int main() {
  IStrovaRoot *root = nullptr;
  if (!__strova_create(&root, "strova.xml") || !root) return 1;
  g_quick = root->GetQuickAccess();
  if (!g_quick) {
    std::cerr << "the framework clock cannot start\n";
    return 1;
  }
  std::cout << __strova_version() << ", started " << g_quick->p_run_state->t_start << "\n";

  const StrovaTextCell *time_only = root->GetTimeTextCell(STROVA_TEXT_TIME, STROVA_SET_UTC);
  const StrovaTextCell *month_time =
      root->GetTimeTextCell(STROVA_TEXT_MONTH_TIME, STROVA_SET_LOCAL);
  for (int i = 0; i < 3; ++i) {
    std::cout << "now " << g_quick->p_now->load() << "  utc " << g_quick->pp_now_text->load()
              << "  local " << g_quick->pp_local_now_text->load() << "  (" << time_only->load()
              << ", " << month_time->load() << ")\n";
    sleep(1);
  }

  ILockFactory *locks = root->GetLockFactory();
  IThreadFactory *threads = root->GetThreadFactory();
  if (!locks || !threads) return 1;
  plat::CriticalSection lock_a, lock_b;
  locks->RegisterLock(lock_a.Ref(), "DemoLockA", 5);
  locks->RegisterLock(lock_b.Ref(), "DemoLockB", 5);

  std::atomic<bool> holding_a{false}, holding_b{false}, release{false};
  Worker wa{&lock_a, &holding_a, &release};
  Worker wb{&lock_b, &holding_b, &release};
  plat::Thread ta = threads->BeginThread("DemoWorker-A", &WorkerBody, &wa);
  plat::Thread tb = threads->BeginThread("DemoWorker-B", &WorkerBody, &wb);
  if (!ta || !tb) return 1;
  while (!holding_a.load() || !holding_b.load()) usleep(1000);

  const bool lock_report = locks->WriteLockReport("./reports/locks.txt", false);
  const bool thread_report = threads->WriteThreadReport("./reports/threads.txt", false, true);
  release.store(true);
  ta.Join();
  tb.Join();
  if (!lock_report || !thread_report) return 1;
  Print("./reports/locks.txt");
  Print("./reports/threads.txt");

  locks->UnregisterLock(lock_a.Key());
  locks->UnregisterLock(lock_b.Key());
  return 0;
}
