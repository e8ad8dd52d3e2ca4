// The framework on this machine: the root, its clock texts, named locks and
// threads, and the lock and thread reports.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "common/md_object.h"
#include "datamodel/packages.h"
#include "easy_kvl.h"
#include "easy_xml.h"
#include "md_packages/qz_protocol.h"
#include "platform/critical_section.h"
#include "strova/easy_xml.h"
#include "strova/log.h"
#include "strova/metadata.h"
#include "strova/lock_factory.h"
#include "strova/root.h"
#include "strova/thread_factory.h"

namespace {

// Set in main from the root's quick access; WorkerBody and ShowRecordTexts read it, so they may
// run only after main has set it.
StrovaQuickAccess *g_quick = nullptr;  // how the programs reach the framework

// One per worker thread; the pointers name main's locals, which outlive both threads because main
// joins them before leaving.
struct Worker {
  plat::CriticalSection *lock;
  std::atomic<bool> *holding;
  std::atomic<bool> *release;
};

// Takes its lock, reports that it holds it, and keeps it until release is set, so the reports
// below see each named lock held by a named thread.
unsigned WorkerBody(void *arg) {
  auto *w = static_cast<Worker *>(arg);
  IThreadFactory *threads = g_quick->p_root->GetThreadFactory();
  const uint32_t self = static_cast<uint32_t>(plat::CurrentThreadId());
  // Entry and exit are reported with the same id; the exit comes after the guard's scope has
  // closed, so the lock is already free when the thread reports leaving.
  threads->OnThreadEnter(self);
  {
    plat::CsGuard guard(*w->lock, __LINE__);
    w->holding->store(true);
    while (!w->release->load()) usleep(1000);
  }
  threads->OnThreadExit(self);
  return 0;
}

// Reads the whole file as bytes and drops every CR; a file that cannot be opened prints only its
// header line.
void Print(const char *path) {
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::erase(text, '\r');
  std::cout << "---- " << path << "\n" << text;
}

// A remote log line as the service library queues it: one kvl line, the
// same record as XML, and the line read back.
bool ShowRecordTexts(IStrovaRoot *root) {
  IMetaDataManager *metadata = root->GetMetaDataManager();
  if (!metadata) return false;
  // Every package must register; the first failure ends the demo with false.
  for (const md::md_package *package : datamodel::Packages()) {
    if (!metadata->RegisterPackage(package)) return false;
  }
  IEasyXML *raw = nullptr;
  if (!NewEasyXML(root, &raw)) return false;
  std::unique_ptr<IEasyXML> xml(raw);

  kvRmtLog log{};
  log.prj_id = 42;
  std::snprintf(log.version, sizeof log.version, "%s", "1.0.3");
  // The record's time comes from the framework's clock, narrowed to 32 bits.
  log.t_log = static_cast<int32_t>(g_quick->p_now->load());
  std::snprintf(log.type, sizeof log.type, "%s", "WARNING");
  std::snprintf(log.keyword, sizeof log.keyword, "%s", "disk");
  log.text = "free space below 5%, \"data\" folder";
  const md::md_class &cls = md::class_of<kvRmtLog>();

  CEasyKvl writer(xml.get());
  const char *line = writer.Encode({&cls, &log});
  if (!line) return false;
  std::cout << "---- kvl\n" << line << "\n";
  int len = 0;
  // ToText allocates the text; its length is copied into a string before FreeText returns the
  // buffer.
  char *text = xml->ToText(&cls, &log, true, &len);
  if (!text) return false;
  std::string shown(text, len);
  xml->FreeText(text);
  std::erase(shown, '\r');
  std::cout << "---- XML\n" << shown;

  // Decode gets a writable copy of the line, not the writer's own text.
  std::string buffer(line);
  CEasyKvl reader(xml.get());
  md::md_object back;
  reader.Decode(&back, root, buffer.data(), static_cast<int>(buffer.size()));
  // Frees the decoded object on every return below, the failed class check included.
  md::md_object_guard release(&back);
  // The class is compared by pointer with the one encoded.
  if (back.cls != &cls) return false;
  std::cout << "---- read back: " << back.cls->name << ", text \""
            << static_cast<kvRmtLog *>(back.obj)->text << "\"\n";
  // The main log is optional; without one nothing is written.
  if (IEasyLog *main_log = g_quick->p_main_log) {
    main_log->WriteObject(&cls, back.obj);
    std::cout << "---- written to the main log: " << main_log->GetFilePath() << "\n";
  }
  return true;
}

}  // namespace

int main() {
  IStrovaRoot *root = nullptr;
  // A failed start, or one that leaves root null, exits with 1.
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
  // Three samples one second apart show the clock texts moving.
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

  // One release flag serves both workers, so a single store frees both locks.
  std::atomic<bool> holding_a{false}, holding_b{false}, release{false};
  Worker wa{&lock_a, &holding_a, &release};
  Worker wb{&lock_b, &holding_b, &release};
  plat::Thread ta = threads->BeginThread("DemoWorker-A", &WorkerBody, &wa);
  plat::Thread tb = threads->BeginThread("DemoWorker-B", &WorkerBody, &wb);
  if (!ta || !tb) return 1;
  while (!holding_a.load() || !holding_b.load()) usleep(1000);

  const bool lock_report = locks->WriteLockReport("./reports/locks.txt", false);
  const bool thread_report = threads->WriteThreadReport("./reports/threads.txt", false, true);
  // Released before the report results are checked, so the joins below always return.
  release.store(true);
  ta.Join();
  tb.Join();
  if (!lock_report || !thread_report) return 1;
  Print("./reports/locks.txt");
  Print("./reports/threads.txt");

  if (!ShowRecordTexts(root)) return 1;

  // Both locks are unregistered before their objects go out of scope.
  locks->UnregisterLock(lock_a.Key());
  locks->UnregisterLock(lock_b.Key());
  return 0;
}
