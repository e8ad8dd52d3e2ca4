// tvx-sv-services: loads the shared framework library, takes its root through
// the exported entry and runs each service behind the root's slots once, as a
// program loading the library would. One line per result on stdout; status 0
// when every step held, else 1 with the reason on stderr. Everything it writes
// lands in the current folder: ./log, ./saved, ./lock_report.txt and
// ./thread_report.txt. Every wait ends by a common deadline, so a run takes a
// few seconds at most.
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "md_packages/sv_services_rec.h"
#include "platform/thread.h"
#include "strova/async_invoker.h"
#include "strova/cached_object_factory.h"
#include "strova/data_driven_engine.h"
#include "strova/debug_report.h"
#include "strova/easy_timer.h"
#include "strova/lock_factory.h"
#include "strova/metadata.h"
#include "strova/root.h"
#include "strova/string_pool.h"
#include "strova/thread_factory.h"
#include "strova/thread_launcher.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kClientId[] = "sv-services";
constexpr char kLockReport[] = "./lock_report.txt";
constexpr char kThreadReport[] = "./thread_report.txt";
constexpr char kSavedFolder[] = "./saved";
constexpr char kObservedName[] = "sv_state";
constexpr int kObservedId = 42;
constexpr char kObservedLabel[] = "observed <&> 状态";

// Every service that registers its lock with the root's lock factory.
constexpr const char *kServiceLocks[] = {"CStringPool",       "CEasyDebugReport",
                                         "CEasyTimer",        "CCachedObjectFactory",
                                         "CDataDrivenEngine", "CAsyncInvoker"};
// The service threads the thread report must list.
constexpr const char *kServiceThreads[] = {"CEasyTimer::__Thread_Timer",
                                           "CAsyncInvoker::__Thread_MainExcute"};

const SteadyClock::time_point g_deadline = SteadyClock::now() + milliseconds(4500);

// Polls pred until it holds or the run's deadline passes; pred's last answer.
bool WaitFor(const std::function<bool()> &pred) {
  while (!pred()) {
    if (SteadyClock::now() > g_deadline) return pred();
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

std::string ReadWhole(const char *path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool FileExists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

const md::md_class &SampleClass() {
  return md::class_of<SvSample>();
}

// The service a slot answered; null, with the reason, when it answered null.
template <class Service>
Service *Answered(Service *service, const char *slot, std::string &why) {
  if (!service) why = std::string(slot) + " is null";
  return service;
}

// What the steps share: the root, and what the callbacks of the timer, the
// invoker, the launcher and the engine saw on their threads.
struct Run {
  IStrovaRoot *root = nullptr;

  // Timer callbacks: the root's "now" at each firing.
  std::mutex mu;
  std::vector<time_t> one_shot_fired;
  std::vector<time_t> periodic_fired;
  time_t timers_set_at = 0;
  int periodic_id = 0;

  // Invoker callbacks.
  std::atomic<bool> release_blocker{false};
  std::atomic<pid_t> invoker_main_tid{0};
  std::atomic<pid_t> own_thread_tid{0};
  char own_thread_name[64] = {};    // written before own_thread_tid
  std::vector<int> priorities_run;  // under mu
  SteadyClock::time_point delayed_queued;
  std::atomic<bool> delayed_ran{false};
  SteadyClock::time_point delayed_ran_at;  // written before delayed_ran

  time_t Now() const {
    const StrovaTimeCell *now = root->GetNowCell();
    return now ? now->load() : 0;
  }
};

Run g_run;

using Step = bool (*)(Run &run, std::string &line, std::string &why);

bool TakeRoot(Run &run, std::string &line, std::string &why, const char *library) {
  void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    why = Format("cannot load %s: %s", library, dlerror());
    return false;
  }
  // The library stays loaded: its root and threads live until the process
  // ends, when its own destructors stop them.
  using CreateFn = bool (*)(IStrovaRoot **, const char *);
  using VersionFn = const char *(*)();
  auto create = reinterpret_cast<CreateFn>(dlsym(handle, "__strova_create"));
  auto version = reinterpret_cast<VersionFn>(dlsym(handle, "__strova_version"));
  if (!create || !version) {
    why = Format("%s does not export __strova_create and __strova_version", library);
    return false;
  }
  if (!create(&run.root, "sv.xml") || !run.root) {
    why = "__strova_create gave no root";
    return false;
  }
  line = Format("root: taken from %s, version %s", library, version());
  return true;
}

bool RegisterPackage(Run &run, std::string &line, std::string &why) {
  IMetaDataManager *metadata = run.root->GetMetaDataManager();
  if (!metadata || !metadata->RegisterPackage(&sv_services_rec::package())) {
    why = "the metadata manager refused the package";
    return false;
  }
  if (metadata->FindClass(metadata->FindPackage("sv_services_rec"), "SvSample") != &SampleClass()) {
    why = "the registered package does not answer its class";
    return false;
  }
  line = "package: sv_services_rec registered, class SvSample found";
  return true;
}

void TimerCallback(int which, int, int) {
  std::lock_guard lock(g_run.mu);
  (which == TIMER_ONE_SHOT ? g_run.one_shot_fired : g_run.periodic_fired).push_back(g_run.Now());
}

// Set early, checked at the end: the timer sees whole seconds.
bool SetTimers(Run &run, std::string &line, std::string &why) {
  IEasyTimer *timer = Answered(run.root->GetEasyTimer(), "slot 18 (timer)", why);
  if (!timer) return false;
  run.timers_set_at = run.Now();
  TimerEntry periodic{};
  snprintf(periodic.name, sizeof periodic.name, "sv-periodic");
  periodic.enabled = 1;
  periodic.callback = &TimerCallback;
  periodic.start = run.timers_set_at;
  periodic.end = run.timers_set_at + 3600;
  periodic.when = 1;
  periodic.param1 = TIMER_PERIODIC;
  periodic.flags = TIMER_PERIODIC;
  if (!timer->AddTimer(&periodic)) {
    why = "AddTimer refused a periodic entry of one second";
    return false;
  }
  run.periodic_id = periodic.id;
  // A second ahead: a one-shot for a second the timer's thread has already
  // served (it may have, for the periodic's first occurrence) never fires.
  if (!timer->AddOneShot("sv-one-shot", &TimerCallback, run.timers_set_at + 1, TIMER_ONE_SHOT, 0,
                         0)) {
    why = "AddOneShot refused a one-shot at now + 1";
    return false;
  }
  line = Format("timer: periodic (id %d, every second) and one-shot (now + 1 s) set", periodic.id);
  return true;
}

int Blocker(IAsyncInvoker *, const AsyncCall *) {
  g_run.invoker_main_tid = plat::CurrentThreadId();
  WaitFor([] { return g_run.release_blocker.load(); });
  return 0;
}

int Prioritised(IAsyncInvoker *, const AsyncCall *call) {
  std::lock_guard lock(g_run.mu);
  g_run.priorities_run.push_back(call->priority);
  return call->priority;
}

// Its thread's name is asked while it runs: the thread ends with the call.
int OwnThread(IAsyncInvoker *, const AsyncCall *) {
  const pid_t self = plat::CurrentThreadId();
  IThreadFactory *threads = g_run.root->GetThreadFactory();
  if (!threads || !threads->GetThreadName(static_cast<uint32_t>(self), g_run.own_thread_name)) {
    snprintf(g_run.own_thread_name, sizeof g_run.own_thread_name, "an unnamed thread");
  }
  g_run.own_thread_tid = self;
  return 0;
}

int Delayed(IAsyncInvoker *, const AsyncCall *) {
  g_run.delayed_ran_at = SteadyClock::now();
  g_run.delayed_ran = true;
  return 0;
}

// A blocker holds the main thread while two untimed calls queue in the
// opposite order of their priorities, so the order they run in is the
// invoker's. The delayed call is checked at the end.
bool QueueCalls(Run &run, std::string &line, std::string &why) {
  IAsyncInvoker *invoker = Answered(run.root->GetAsyncInvoker(), "slot 25 (invoker)", why);
  if (!invoker) return false;
  run.delayed_queued = SteadyClock::now();
  const int delayed = invoker->Invoke(&Delayed, 0, ASYNC_CALL_DELAY, 1, 0, 0, 0);
  const int blocker = invoker->Invoke(&Blocker, 0, 0, 0, 0, 0, 0);
  if (!delayed || !blocker || !WaitFor([&] { return run.invoker_main_tid.load() != 0; })) {
    run.release_blocker = true;
    why = "the invoker did not run a call";
    return false;
  }
  const int late = invoker->Invoke(&Prioritised, 0, 0, 0, 0, 0, 5);
  const int early = invoker->Invoke(&Prioritised, 0, 0, 0, 0, 0, 1);
  const int own = invoker->Invoke(&OwnThread, 0, ASYNC_CALL_OWN_THREAD, 0, 0, 0, 3);
  run.release_blocker = true;
  if (!late || !early || !own) {
    why = "the invoker refused a call";
    return false;
  }
  if (!WaitFor([&] {
        std::lock_guard lock(run.mu);
        return run.priorities_run.size() == 2 && run.own_thread_tid.load() != 0;
      })) {
    why = "the prioritised or own-thread calls did not run";
    return false;
  }
  std::lock_guard lock(run.mu);
  if (run.priorities_run != std::vector<int>{1, 5}) {
    why = Format("priorities ran as %d, %d; expected 1 first", run.priorities_run[0],
                 run.priorities_run[1]);
    return false;
  }
  if (run.own_thread_tid == run.invoker_main_tid) {
    why = "the own-thread call ran on the invoker's main thread";
    return false;
  }
  line = Format(
      "invoker: priority 1 ran before 5 (queued after it); own-thread call ran on %s; a "
      "delayed call (1 s) queued",
      run.own_thread_name);
  return true;
}

bool InternFromTwoThreads(Run &run, std::string &line, std::string &why) {
  IStringPool *pool = Answered(run.root->GetStringPool(), "slot 13 (string pool)", why);
  if (!pool) return false;
  constexpr int kTexts = 200;
  std::vector<const char *> seen[2];
  auto intern_all = [pool](std::vector<const char *> &out) {
    for (int i = 0; i < kTexts; ++i) {
      const std::string text = "sv-text-" + std::to_string(i);  // a buffer of this thread's
      out.push_back(pool->Intern(text.c_str()));
    }
  };
  std::thread a(intern_all, std::ref(seen[0]));
  std::thread b(intern_all, std::ref(seen[1]));
  a.join();
  b.join();
  for (int i = 0; i < kTexts; ++i) {
    const std::string text = "sv-text-" + std::to_string(i);
    if (!seen[0][i] || seen[0][i] != seen[1][i] || text != seen[0][i]) {
      why = Format("the threads got different pooled copies of \"%s\"", text.c_str());
      return false;
    }
  }
  if (pool->Intern("SV-TEXT-0") == seen[0][0]) {
    why = "a case variant came back as the same pointer";
    return false;
  }
  line = Format("string pool: 2 threads interned %d texts, one pointer per text", kTexts);
  return true;
}

class Receiver final : public IRecordReceiver {
 public:
  void OnRecord(const md::md_class *cls, void *record) override { Take(cls, record, -1); }
  void OnRecordWithCode(int code, const md::md_class *cls, void *record) override {
    Take(cls, record, code);
  }
  std::atomic<bool> done{false};
  pid_t tid = 0;
  int code = 0;
  int id = 0;
  std::string label;

 private:
  void Take(const md::md_class *cls, void *record, int with_code) {
    if (cls == &SampleClass()) {
      id = static_cast<SvSample *>(record)->id;
      label = static_cast<SvSample *>(record)->label;
    }
    tid = plat::CurrentThreadId();
    code = with_code;
    done = true;
  }
};

bool LaunchRecordCopy(Run &run, std::string &line, std::string &why) {
  IThreadLauncher *launcher =
      Answered(run.root->GetThreadLauncher(), "slot 26 (thread launcher)", why);
  if (!launcher) return false;
  static Receiver receiver;  // outlives the launched thread whatever happens
  const md::md_class &cls = SampleClass();
  // The source goes right after the call: the receiver must see the copy.
  void *src = cls.new_record();
  if (!src) {
    why = "no record";
    return false;
  }
  static_cast<SvSample *>(src)->id = 7;
  static_cast<SvSample *>(src)->label = "launched";
  const int started = launcher->RunWithCode(&receiver, 11, &cls, src);
  cls.delete_record(src);
  if (started != 0) {
    why = "RunWithCode gave -1";
    return false;
  }
  if (!WaitFor([] { return receiver.done.load(); })) {
    why = "the receiver was not called";
    return false;
  }
  if (receiver.id != 7 || receiver.label != "launched" || receiver.code != 11 ||
      receiver.tid == plat::CurrentThreadId()) {
    why = Format("the receiver saw id %d, \"%s\", code %d, on %s thread", receiver.id,
                 receiver.label.c_str(), receiver.code,
                 receiver.tid == plat::CurrentThreadId() ? "the caller's" : "another");
    return false;
  }
  line = "thread launcher: a copy of record 7 \"launched\" reached another thread with code 11";
  return true;
}

bool WriteDebugReports(Run &run, std::string &line, std::string &why) {
  IEasyDebugReport *report = Answered(run.root->GetDebugReport(), "slot 17 (debug report)", why);
  if (!report) return false;
  static const char kBytes[] = "sv-services bytes";
  report->SetText1("sv-services");
  const bool raw = report->AddReport(kClientId, kBytes, sizeof kBytes - 1);
  const bool formatted = report->AddReportFormat(kClientId, "formatted %d <&> %s", 2, "报告");
  report->ClearText1();
  if (!raw || !formatted) {
    why = Format("AddReport gave %d, AddReportFormat gave %d", raw, formatted);
    return false;
  }
  line = "debug report: 2 lines added to ./log/debug_report.txt";
  return true;
}

bool BorrowFromFourThreads(Run &run, std::string &line, std::string &why) {
  ICachedObjectFactory *cache =
      Answered(run.root->GetCachedObjectFactory(), "slot 19 (cached object factory)", why);
  if (!cache) return false;
  const md::md_class *cls = &SampleClass();
  constexpr int kThreads = 4;
  constexpr int kRounds = 250;
  std::atomic<int> borrows{0};
  std::atomic<int> failures{0};
  int ids[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "worker-" + std::to_string(t);
      ids[t] = cache->CreateObject(cls, own.c_str(), nullptr);
      for (int i = 0; i < kRounds; ++i) {
        // Two borrows held at once: a shared entry and this thread's own.
        CachedObject *shared = cache->GetObjectByName(cls, "shared");
        CachedObject *mine = cache->GetObject(ids[t]);
        if (!shared || !mine || mine->record == nullptr) failures.fetch_add(1);
        if (mine) cache->PutObject(ids[t]);
        if (shared) cache->PutObjectByName(cls, "shared");
        borrows.fetch_add(2);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  const int entries = cache->GetObjectCount();
  bool released = cache->ReleaseObjectByName(cls, "shared");
  for (int id : ids) released &= cache->ReleaseObject(id);
  if (failures || entries != kThreads + 1 || !released || cache->GetObjectCount() != 0) {
    why = Format("%d failed borrows, %d entries (expected %d), %d left after the releases",
                 failures.load(), entries, kThreads + 1, cache->GetObjectCount());
    return false;
  }
  line = Format("cache: %d threads made %d borrows of %d entries; none left after the releases",
                kThreads, borrows.load(), entries);
  return true;
}

std::atomic<int> g_group_end_calls{0};
int g_observer_a = 0;
int g_observer_b = 0;

void Observer(const DataNotification *note, const md::md_class *, void *) {
  if (note->code == DATA_NOTIFY_GROUP_END) g_group_end_calls.fetch_add(1);
}

bool EndGroupWithObservers(Run &run, std::string &line, std::string &why) {
  IDataDrivenEngine *engine =
      Answered(run.root->GetDataDrivenEngine(), "slot 24 (data-driven engine)", why);
  if (!engine) return false;
  const md::md_class *cls = &SampleClass();
  // Two observers of one object, one of the object named as its class.
  if (!engine->Subscribe(&g_observer_a, &Observer, cls, kObservedName, 0, 0, 0) ||
      !engine->Subscribe(&g_observer_b, &Observer, cls, kObservedName, 0, 0, 0) ||
      !engine->Subscribe(&g_observer_a, &Observer, cls, cls->name, 0, 0, 0)) {
    why = "Subscribe failed";
    return false;
  }
  const int group = engine->BeginGroup();
  auto *state = static_cast<SvSample *>(engine->BindObject(group, cls, kObservedName, nullptr));
  auto *named = static_cast<SvSample *>(engine->BindObject(group, cls, cls->name, nullptr));
  if (state) {
    state->id = kObservedId;
    state->label = kObservedLabel;
  }
  if (named) named->counter = 1;
  const bool ended = engine->EndGroup(group);
  if (!state || !named || !ended || g_group_end_calls != 3) {
    why = Format("group %d: bound %d and %d, ended %d, %d observer calls (expected 3)", group,
                 state != nullptr, named != nullptr, ended, g_group_end_calls.load());
    return false;
  }
  line = Format("engine: group %d ended, 3 observer calls with code 0", group);
  return true;
}

bool SaveAll(Run &run, std::string &line, std::string &why) {
  const std::string files[] = {std::string(kSavedFolder) + "/SvSample.xml",
                               std::string(kSavedFolder) + "/SvSample_" + kObservedName + ".xml"};
  if (!run.root->GetDataDrivenEngine()->SaveAll(kSavedFolder)) {
    why = "SaveAll(\"./saved\") gave false";
    return false;
  }
  for (const std::string &file : files) {
    if (!FileExists(file)) {
      why = file + " was not written";
      return false;
    }
  }
  line = "saved: " + files[0] + " " + files[1];
  return true;
}

bool CheckTimers(Run &run, std::string &line, std::string &why) {
  const bool fired = WaitFor([&] {
    std::lock_guard lock(run.mu);
    return run.periodic_fired.size() >= 2 && !run.one_shot_fired.empty();
  });
  IEasyTimer *timer = run.root->GetEasyTimer();
  timer->RemoveTimer(run.periodic_id);
  std::lock_guard lock(run.mu);
  if (!fired) {
    why = Format("after the wait: the periodic timer fired %d times, the one-shot %d",
                 static_cast<int>(run.periodic_fired.size()),
                 static_cast<int>(run.one_shot_fired.size()));
    return false;
  }
  // Read after the periodic's second firing. Occurrence k is due at start + k
  // and fires at or after it: later, with the next due one in the same check,
  // when the check came late. So the k-th firing never comes before start + k.
  for (size_t k = 0; k < run.periodic_fired.size(); ++k) {
    if (run.periodic_fired[k] < run.timers_set_at + static_cast<time_t>(k)) {
      why = Format("the periodic's firing %d came at +%ld, before its second", static_cast<int>(k),
                   static_cast<long>(run.periodic_fired[k] - run.timers_set_at));
      return false;
    }
  }
  if (run.one_shot_fired.size() != 1 || run.one_shot_fired[0] < run.timers_set_at + 1) {
    why = Format("the one-shot fired %d times", static_cast<int>(run.one_shot_fired.size()));
    return false;
  }
  line =
      "timer: the one-shot fired once; the periodic fired each occurrence at or after its second";
  return true;
}

bool CheckDelayedCall(Run &run, std::string &line, std::string &why) {
  if (!WaitFor([&] { return run.delayed_ran.load(); })) {
    why = "the delayed call did not run";
    return false;
  }
  const auto waited =
      std::chrono::duration_cast<milliseconds>(run.delayed_ran_at - run.delayed_queued);
  // The invoker counts whole milliseconds of ticks: the tick taken at queuing
  // may lie up to a millisecond before this clock's reading.
  if (waited < milliseconds(999)) {
    why = Format("the delayed call ran after %lld ms, before its second",
                 static_cast<long long>(waited.count()));
    return false;
  }
  line = "invoker: the delayed call ran 1 s (in whole milliseconds) after queuing or later";
  return true;
}

// The names that a report's lines hold after `prefix` (the first word).
int CountNamed(const std::string &report, const char *prefix, const char *name) {
  int count = 0;
  std::istringstream lines(report);
  std::string row;
  while (std::getline(lines, row)) {
    if (row.rfind(prefix, 0) != 0) continue;
    std::istringstream words(row.substr(strlen(prefix)));
    std::string word;
    while (words >> word) {
      if (word == name) ++count;
    }
  }
  return count;
}

bool WriteLockReport(Run &run, std::string &line, std::string &why) {
  ILockFactory *locks = run.root->GetLockFactory();
  if (!locks || !locks->WriteLockReport(kLockReport, false)) {
    why = "WriteLockReport failed";
    return false;
  }
  const std::string report = ReadWhole(kLockReport);
  line = std::string("lock report: ") + kLockReport + " names";
  for (const char *name : kServiceLocks) {
    const int n = CountNamed(report, "lock: ", name);
    if (n != 1) {
      why = Format("the lock report names %s %d times", name, n);
      return false;
    }
    line += std::string(" ") + name;
  }
  return true;
}

bool WriteThreadReport(Run &run, std::string &line, std::string &why) {
  IThreadFactory *threads = run.root->GetThreadFactory();
  if (!threads || !threads->WriteThreadReport(kThreadReport, false, false)) {
    why = "WriteThreadReport failed";
    return false;
  }
  const std::string report = ReadWhole(kThreadReport);
  line = std::string("thread report: ") + kThreadReport + " lists";
  for (const char *name : kServiceThreads) {
    if (CountNamed(report, "thread: ", name) < 1) {
      why = Format("the thread report does not list %s", name);
      return false;
    }
    line += std::string(" ") + name;
  }
  return true;
}

struct NamedStep {
  const char *name;
  Step step;
};

// Timers and the delayed call start first and are checked last, so their
// seconds pass while the other services run.
constexpr NamedStep kSteps[] = {
    {"package", &RegisterPackage},
    {"timer", &SetTimers},
    {"invoker", &QueueCalls},
    {"string pool", &InternFromTwoThreads},
    {"thread launcher", &LaunchRecordCopy},
    {"debug report", &WriteDebugReports},
    {"cache", &BorrowFromFourThreads},
    {"engine", &EndGroupWithObservers},
    {"saved", &SaveAll},
    {"timer check", &CheckTimers},
    {"delayed call", &CheckDelayedCall},
    {"lock report", &WriteLockReport},
    {"thread report", &WriteThreadReport},
};

int Fail(const char *step, const std::string &why) {
  fprintf(stderr, "tvx-sv-services: %s failed: %s\n", step, why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: tvx-sv-services PATH_TO_libsv.so\n");
    return 1;
  }
  std::string line;
  std::string why;
  if (!TakeRoot(g_run, line, why, argv[1])) return Fail("root", why);
  printf("%s\n", line.c_str());
  for (const NamedStep &s : kSteps) {
    line.clear();
    if (!s.step(g_run, line, why)) {
      fflush(stdout);
      return Fail(s.name, why);
    }
    printf("%s\n", line.c_str());
    fflush(stdout);
  }
  printf("done\n");
  return 0;
}
