/*
 * These tests drive the BizFA machine base through the test machine and the BizFATest fixture:
 * instance ids, lock names and log numbering, log files, routing by log mode, line format,
 * reference-counted lifetime, threads, and the frame's proxy and message services. Log files are
 * memory-mapped and padded with zeros, so LogText trims that tail before comparing. The all and
 * err logs are shared by every machine in a test, so expected text accumulates across machines.
 * Each log begins with the CR LF written when it is opened, followed by lines stamped with the
 * test clock's fixed time.
 */
#include "common/bizfa_base.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bizfa_test_machine.h"
#include "common/paths.h"
#include "wait.h"

namespace bizfa_base_test {
namespace {

using namespace bizfa_test;

constexpr const char *kTime = "11-14 22:13:20";  // the test clock's default
constexpr const char *kAll = "biz_log/all.txt";
constexpr const char *kErr = "biz_log/err.txt";

// A log's text: open logs end in the zero tail not yet written.
std::string LogText(const std::string &path) {
  std::string text = testsupport::ReadFile(path);
  // When the text is empty or all zeros, find_last_not_of gives npos, and npos + 1 wraps to 0, so
  // the whole text is erased and the result is "".
  text.erase(text.find_last_not_of('\0') + 1);
  return text;
}

std::string OwnLogPath(int n) {
  // Own logs are numbered by instance id unless that file is held, as the held-log test shows.
  return "biz_log/CBizTestMachine-" + std::to_string(n) + ".txt";
}

void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> LockNames(IStrovaRoot &root) {
  ILockFactory *locks = root.GetLockFactory();
  int count = 0;
  // GetLocks hands out an array that must go back through FreeMemory, so the names are copied out
  // first.
  LockInfo *info = locks->GetLocks(&count);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.emplace_back(info[i].name);
  locks->FreeMemory(info);
  return names;
}

bool Contains(const std::vector<std::string> &names, const std::string &name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// ---------------------------------------------------------------------------
// Identity

TEST_F(BizFATest, MachinesOfOneClassGetConsecutiveIdsLocksAndLogs) {
  ASSERT_NE(g_BizFAFrame, nullptr);
  CTestMachine first(BIZ_FA_LOG_OWN);
  CTestMachine second(BIZ_FA_LOG_OWN);
  // Ids count from 1 for each class in a fresh fixture.
  EXPECT_EQ(first.GetInstanceId(), 1);
  EXPECT_EQ(second.GetInstanceId(), 2);
  EXPECT_EQ(g_BizFAFrame->GetMachine(2), &second);
  EXPECT_EQ(first.GetFrame(), g_BizFAFrame);
  const std::vector<std::string> locks = LockNames(root_);
  // Each machine registers a lock named "<class> - <id>". "CBizFASaveAct" is one lock for the
  // shared logs.
  EXPECT_TRUE(Contains(locks, "CBizTestMachine - 1"));
  EXPECT_TRUE(Contains(locks, "CBizTestMachine - 2"));
  EXPECT_TRUE(Contains(locks, "CBizFASaveAct"));
  first.LogInfo("one");
  second.LogInfo("two");
  // A line in the own log is the time, a tab, then the text ending in CR LF.
  EXPECT_EQ(LogText(OwnLogPath(1)), std::string("\r\n") + kTime + "\tone\r\n");
  EXPECT_EQ(LogText(OwnLogPath(2)), std::string("\r\n") + kTime + "\ttwo\r\n");
}

TEST_F(BizFATest, NamesCutAndTheDescriptorNamesTheLog) {
  const std::string long_name(60, 'N');
  {
    CTestMachine machine(BIZ_FA_LOG_OWN, long_name.c_str());
    // The name is cut to 47 characters; the class name and the descriptor's reserved field are
    // unaffected.
    EXPECT_EQ(std::string(machine.GetName()), long_name.substr(0, 47));
    EXPECT_STREQ(machine.GetClassName(), "CBizTestMachine");
    EXPECT_EQ(machine.GetDescReserved(), 0);
    // The registry keeps 31 characters of "<name> - 1".
    EXPECT_TRUE(Contains(LockNames(root_), long_name.substr(0, 31)));
    machine.LogInfo("x");
  }
  // Read raw, not trimmed: the file outlives the machine.
  EXPECT_TRUE(testsupport::ReadFile(OwnLogPath(1)).size() > 0);
  // The destroyed machine left the frame and the lock registry.
  EXPECT_EQ(g_BizFAFrame->GetMachine(1), nullptr);
  EXPECT_FALSE(Contains(LockNames(root_), long_name.substr(0, 31)));
}

TEST_F(BizFATest, AHeldOwnLogMovesTheSearchToTheNextNumber) {
  CTestMachine first(BIZ_FA_LOG_OWN);
  CTestMachine second(BIZ_FA_LOG_OWN);
  CEasyMappedLogFile holder;
  // Holding log 3 open makes the third machine pass over that name. It writes to log 4 but keeps
  // instance id 3.
  ASSERT_TRUE(holder.Open(OwnLogPath(3).c_str(), false, false));
  CTestMachine third(BIZ_FA_LOG_OWN);
  EXPECT_EQ(third.GetInstanceId(), 3);
  third.LogInfo("three");
  EXPECT_EQ(LogText(OwnLogPath(4)), std::string("\r\n") + kTime + "\tthree\r\n");
  holder.Close();
  // The held file was opened and closed but never written, so nothing remains once the zero tail
  // is trimmed.
  EXPECT_EQ(LogText(OwnLogPath(3)), "");
}

TEST_F(BizFATest, AnOwnLogThatCannotOpenIsTriedAgainAtTheNextLine) {
  // A file where the folder should be: no name can work, the search must end.
  WriteFile("biz_log", "not a folder");
  CTestMachine machine(BIZ_FA_LOG_OWN);
  testing::internal::CaptureStdout();
  machine.LogInfo("lost");
  testing::internal::GetCapturedStdout();
  // The line went nowhere, and the machine's record of logged lines stays empty.
  EXPECT_TRUE(machine.Logged().empty());
  ASSERT_EQ(unlink("biz_log"), 0);
  // Once the blocking file is gone, the next line retries the open and lands in log 1.
  machine.LogInfo("kept");
  EXPECT_EQ(LogText(OwnLogPath(1)), std::string("\r\n") + kTime + "\tkept\r\n");
  EXPECT_EQ(machine.Logged(), std::vector<std::string>{"kept\r\n"});
}

// ---------------------------------------------------------------------------
// Log files

TEST_F(BizFATest, OwnLogStartsAfreshSharedLogsKeepTheirContent) {
  ASSERT_EQ(mkdir("biz_log", 0755), 0);
  // Stale content is left from an earlier run.
  WriteFile(OwnLogPath(1), "old run\r\n");
  WriteFile(kAll, "old all\r\n");
  WriteFile(kErr, "old err\r\n");
  {
    CTestMachine machine(BIZ_FA_LOG_OWN | BIZ_FA_LOG_SHARED);
    machine.Trace(BIZ_FA_TRACE_ILLEGAL_EVENT, kGo, 0);
  }
  // The own log leaves out the class prefix; the shared logs write "CBizTestMachine::ev_go".
  const std::string own = std::string(kTime) + ": illegal event at state: 0, ev_go\r\n";
  const std::string shared =
      std::string(kTime) + ": illegal event at state: 0, CBizTestMachine::ev_go\r\n";
  // The machine is gone: its own log is cut to its content.
  EXPECT_EQ(testsupport::ReadFile(OwnLogPath(1)), "\r\n" + own);
  // The shared logs keep the old text and add the opening CR LF after it.
  EXPECT_EQ(LogText(kAll), "old all\r\n\r\n" + shared);
  EXPECT_EQ(LogText(kErr), "old err\r\n\r\n" + shared);
}

TEST_F(BizFATest, SetPathsKeepTheFirstAndMakeTheirFolders) {
  CTestMachine machine(BIZ_FA_LOG_OWN | BIZ_FA_LOG_SHARED);
  // The first path is stored and returned. A second call returns nullptr and changes nothing. The
  // all and err setters likewise keep their first path, since the second files never appear.
  const char *stored = machine.SetLogPath("logs/own/machine.txt");
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(stored, "logs/own/machine.txt");
  EXPECT_EQ(machine.SetLogPath("logs/other.txt"), nullptr);
  machine.SetAllLogPath("logs/shared/all-first.txt");
  machine.SetAllLogPath("logs/shared/all-second.txt");
  machine.SetErrLogPath("logs/errors/err-first.txt");
  machine.SetErrLogPath("logs/errors/err-second.txt");
  machine.LogError("failed %d", 5);
  const std::string marked = std::string("error at time: ") + kTime + "\tfailed 5\r\n";
  EXPECT_EQ(LogText("logs/own/machine.txt"), "\r\n" + marked);
  EXPECT_EQ(LogText("logs/shared/all-first.txt"), "\r\n" + marked);
  // The err log gets no "error at time:" prefix, unlike the own and all logs.
  EXPECT_EQ(LogText("logs/errors/err-first.txt"), std::string("\r\n") + kTime + "\tfailed 5\r\n");
  for (const char *unused :
       {"logs/other.txt", "logs/shared/all-second.txt", "logs/errors/err-second.txt", kAll, kErr}) {
    // With paths set, the default shared files are never created.
    EXPECT_FALSE(IsPathExist(unused)) << unused;
  }
}

// ---------------------------------------------------------------------------
// Routing

// Where one call's text goes: a destination is written when the machine's log
// mode has its bit; kAlways and kNever stand for the fixed cases.
constexpr int kAlways = 0;
// kAlways is 0, and 0 ANDed with any mode would be 0, so Routed tests for it before the mask. For
// example, kAlways routes even in a mode without the bit, and kNever never routes, even in mode 7.
constexpr int kNever = -1;

bool Routed(int log_mode, int bit) {
  return bit == kAlways || (bit != kNever && (log_mode & bit) != 0);
}

// Each route gives one call's expected text for the four destinations and the bit that gates each
// one.
struct Route {
  const char *call;
  std::function<void(CTestMachine &)> run;
  std::string console, own, all, err;
  int console_bit, own_bit, all_bit, err_bit;
};

TEST_F(BizFATest, EveryLogModeRoutesEachCall) {
  const std::string t = kTime;
  // A return trace goes nowhere in any mode. An error trace always reaches the console. LogError
  // always reaches the err log.
  const std::vector<Route> routes = {
      {"call trace", [](CTestMachine &m) { m.Trace(BIZ_FA_TRACE_CALL, kGo, 5); },
       "call: 0   CBizTestMachine::ev_go\n", t + ": call: 0   ev_go\r\n",
       t + ": call: 0   CBizTestMachine::ev_go\r\n", "", BIZ_FA_LOG_CONSOLE, BIZ_FA_LOG_OWN,
       BIZ_FA_LOG_SHARED, kNever},
      {"return trace", [](CTestMachine &m) { m.Trace(BIZ_FA_TRACE_RETURN, kGo, 5); }, "", "", "",
       "", kNever, kNever, kNever, kNever},
      {"error trace", [](CTestMachine &m) { m.Trace(BIZ_FA_TRACE_STOP_AT_INTERNAL, kPoke, 4); },
       "stop at internal: 4 -> CBizTestMachine::ev_poke -> 0\n",
       t + ": stop at internal: 4 -> ev_poke -> 0\r\n",
       t + ": stop at internal: 4 -> CBizTestMachine::ev_poke -> 0\r\n",
       t + ": stop at internal: 4 -> CBizTestMachine::ev_poke -> 0\r\n", kAlways, BIZ_FA_LOG_OWN,
       BIZ_FA_LOG_SHARED, BIZ_FA_LOG_SHARED},
      {"LogInfo", [](CTestMachine &m) { m.LogInfo("info %d", 1); }, "info 1\r\n",
       t + "\tinfo 1\r\n", t + "\tinfo 1\r\n", "", BIZ_FA_LOG_CONSOLE, BIZ_FA_LOG_OWN,
       BIZ_FA_LOG_SHARED, kNever},
      {"LogError", [](CTestMachine &m) { m.LogError("bad %s", "x"); }, "bad x\r\n",
       "error at time: " + t + "\tbad x\r\n", "error at time: " + t + "\tbad x\r\n",
       t + "\tbad x\r\n", BIZ_FA_LOG_CONSOLE, BIZ_FA_LOG_OWN, BIZ_FA_LOG_SHARED, kAlways},
  };
  // The shared logs are the process's: their expected text grows across modes.
  std::string all, err;
  auto append = [](std::string &log, const std::string &line) {
    if (log.empty()) log = "\r\n";  // the separator of the first opening
    log += line;
  };
  // Each mode gets a new machine, and ids count up within the test, so mode n writes to own log n.
  for (int mode = 1; mode <= 7; ++mode) {
    CTestMachine machine(mode);
    std::string own;
    for (const Route &route : routes) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", " + route.call);
      testing::internal::CaptureStdout();
      route.run(machine);
      const std::string console = testing::internal::GetCapturedStdout();
      EXPECT_EQ(console, Routed(mode, route.console_bit) ? route.console : "");
      if (Routed(mode, route.own_bit)) append(own, route.own);
      if (Routed(mode, route.all_bit)) append(all, route.all);
      if (Routed(mode, route.err_bit)) append(err, route.err);
      // All three logs are compared after every call, so a misrouted call fails at that call and
      // not only at the end.
      EXPECT_EQ(LogText(OwnLogPath(mode)), own);
      EXPECT_EQ(LogText(kAll), all);
      EXPECT_EQ(LogText(kErr), err);
    }
  }
}

TEST_F(BizFATest, SinkTextsOfTheCodesTheRunnerNeverRaises) {
  CTestMachine machine(BIZ_FA_LOG_OWN | BIZ_FA_LOG_SHARED);
  // The traces are issued from inside the ev_go handler, so the "doing" part names the event being
  // run.
  machine.script[kGo] = [&](intptr_t) {
    // Code 6 names the id being executed.
    machine.CBizFABase::Trace(BIZ_FA_TRACE_OVERLAPPED, kPoke, 0);
    machine.CBizFASaveAct::Trace(BIZ_FA_TRACE_OVERLAPPED, kPoke, 0);
    return kLoad;
  };
  ASSERT_TRUE(machine.Start());
  testing::internal::CaptureStdout();
  ASSERT_TRUE(machine.fa().PostEvent(kGo, 0));
  // 99 is a code with no text of its own; both traces print the unknown-code line to the console.
  machine.CBizFABase::Trace(99, 1, 2);
  machine.CBizFASaveAct::Trace(99, 1, 2);
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "overlapped at state: 2, invoker CBizTestMachine::ev_poke, doing CBizTestMachine::ev_go\n"
      "overlapped at state: 2, invoker CBizTestMachine::ev_poke, doing CBizTestMachine::ev_go\n"
      "unknow BIZ FA msg_code: 99\n"
      "unknow BIZ FA msg_code: 99\n");
  const std::string t = kTime;
  // An unknown code writes nothing visible to the logs.
  EXPECT_EQ(LogText(OwnLogPath(1)),
            "\r\n" + t + ": call: 0   biz_fa_start\r\n" +  //
                t + ": call: 1   act_load\r\n" +           //
                t + ": call: 2   ev_go\r\n" +              //
                t + ": overlapped at state: 2, invoker ev_poke, doing ev_go\r\n" + t +
                ": call: 1   act_load\r\n");
  // Of the two overlapped traces, the console shows two lines, but the own log and the err log
  // each hold one.
  EXPECT_EQ(LogText(kErr), "\r\n" + t +
                               ": overlapped at state: 2, invoker CBizTestMachine::ev_poke, doing "
                               "CBizTestMachine::ev_go\r\n");
}

TEST_F(BizFATest, LogInfoLineEnds) {
  // A lone trailing LF becomes CR LF, and an existing CR LF is kept. A trailing lone CR still gets
  // CR LF appended. An inner LF stays as it is.
  const struct {
    const char *text, *written;
  } cases[] = {
      {"lone feed\n", "lone feed\r\n"},
      {"already ended\r\n", "already ended\r\n"},
      {"", "\r\n"},
      {"no end", "no end\r\n"},
      {"two\nlines", "two\nlines\r\n"},
      {"\n", "\r\n"},
      {"carriage only\r", "carriage only\r\r\n"},
  };
  CTestMachine machine(BIZ_FA_LOG_OWN);
  std::string own = "\r\n";
  std::vector<std::string> logged;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    machine.LogInfo("%s", c.text);
    own += std::string(kTime) + "\t" + c.written;
    logged.emplace_back(c.written);
    EXPECT_EQ(LogText(OwnLogPath(1)), own);
  }
  EXPECT_EQ(machine.Logged(), logged);
}

TEST_F(BizFATest, EchoedTextsAreNotFormatsAgain) {
  CTestMachine machine(BIZ_FA_LOG_CONSOLE);
  testing::internal::CaptureStdout();
  // The text is passed as a %s argument, so the % sequences inside it must reach the console
  // unchanged.
  machine.LogInfo("%s", "100% done %d %s %n");
  machine.LogError("%s", "50%");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "100% done %d %s %n\r\n50%\r\n");
}

TEST_F(BizFATest, TraceLinesAreCutAt255Characters) {
  const std::string long_name(400, 'x');
  std::vector<BizFAState> states(std::begin(kStates), std::end(kStates));
  // The state name at index kGo - 1 becomes 400 x's, far past one trace line.
  states[kGo - 1].name = long_name.c_str();
  BizFADesc desc = kDesc;
  desc.states = states.data();
  CTestMachine machine(BIZ_FA_LOG_OWN | BIZ_FA_LOG_SHARED, "CBizTestMachine", &desc);
  machine.Trace(BIZ_FA_TRACE_CALL, kGo, 0);
  const std::string call = std::string(kTime) + ": call: 0   ";
  const std::pair<std::string, std::string> logs[] = {{OwnLogPath(1), call + "xxx"},
                                                      {kAll, call + "CBizTestMachine::xxx"}};
  for (const auto &[path, prefix] : logs) {
    SCOPED_TRACE(path);
    const std::string text = LogText(path);
    ASSERT_GT(text.size(), 2u);
    const std::string line = text.substr(2);  // after the opening's CR LF
    // 255 bytes in all, which is 253 of text followed by CR LF. The own log's line has no class
    // prefix, but both are cut to the same length.
    EXPECT_EQ(line.size(), 255u);
    EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0);
    EXPECT_EQ(line.substr(253), "\r\n");
    // The cut line carries no string terminator into the file.
    EXPECT_EQ(line.find('\0'), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Lifetime

TEST_F(BizFATest, ReleaseOfTheLastReferenceDestroysOnceWithTheLockFree) {
  // The counter is static and shared across tests, so it is reset first.
  CTestMachine::destroyed = 0;
  // The reference count starts at 0 here: the first AddRef returns 1.
  auto *machine = new CTestMachine();
  EXPECT_EQ(machine->AddRef(), 1);
  EXPECT_EQ(machine->AddRef(), 2);
  EXPECT_EQ(machine->GetRefCount(), 2);
  EXPECT_EQ(machine->Release(), 1);
  EXPECT_EQ(CTestMachine::destroyed.load(), 0);
  EXPECT_EQ(machine->Release(), 0);
  EXPECT_EQ(CTestMachine::destroyed.load(), 1);
  // The machine's own lock was free when the last Release destroyed it.
  EXPECT_TRUE(CTestMachine::lock_free_at_destroy.load());
}

TEST_F(BizFATest, TraceFlagsExchange) {
  CTestMachine machine;
  // The default flags are 3, and SetTraceFlags returns the previous value.
  EXPECT_EQ(machine.GetTraceFlags(), 3);
  EXPECT_EQ(machine.SetTraceFlags(0), 3);
  EXPECT_EQ(machine.GetTraceFlags(), 0);
  // Without the hooks the console still gets the error.
  testing::internal::CaptureStdout();
  machine.Trace(BIZ_FA_TRACE_ILLEGAL_EVENT, kEnd, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "illegal event at state: 0, CBizTestMachine::biz_fa_end\n");
}

// ---------------------------------------------------------------------------
// Threads

TEST_F(BizFATest, LinesOfTwoLoggingThreadsAndAChainStayWhole) {
  CTestMachine machine(BIZ_FA_LOG_OWN | BIZ_FA_LOG_SHARED);
  ASSERT_TRUE(machine.Start());
  machine.script[kGo] = [](intptr_t) { return kLoad; };
  // 300 lines per logging thread and 100 posted ev_go events run at once.
  constexpr int kLines = 300;
  constexpr int kChains = 100;
  auto logger = [&](char tag) {
    const std::string filler(40, tag);
    for (int i = 0; i < kLines; ++i) {
      if (tag == 'A') {
        machine.LogInfo("%c %d %s", tag, i, filler.c_str());
      } else {
        machine.LogError("%c %d %s", tag, i, filler.c_str());
      }
    }
  };
  std::thread a(logger, 'A');
  std::thread b(logger, 'B');
  for (int i = 0; i < kChains; ++i) ASSERT_TRUE(machine.fa().PostEvent(kGo, i));
  a.join();
  b.join();
  const std::string t = kTime;
  // Every line must match exactly one of the three whole shapes, so text from two threads mixed
  // into one line would fail.
  const std::regex whole("(" + t + "\tA \\d+ A{40})|(error at time: " + t + "\tB \\d+ B{40})|(" +
                         t + ": call: [0-2]   (biz_fa_start|ev_go|act_load))");
  std::string text = LogText(OwnLogPath(1));
  ASSERT_EQ(text.compare(0, 2, "\r\n"), 0);
  text.erase(0, 2);
  int a_lines = 0, b_lines = 0, calls = 0;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "unfinished line at " << start;
    const std::string line = text.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
    if (line.find("\tA ") != std::string::npos) ++a_lines;
    if (line.find("\tB ") != std::string::npos) ++b_lines;
    if (line.find(": call: ") != std::string::npos) ++calls;
    start = end + 2;
  }
  EXPECT_EQ(a_lines, kLines);
  EXPECT_EQ(b_lines, kLines);
  EXPECT_EQ(calls, 2 + 2 * kChains);  // start and load, then go and load per chain
}

TEST_F(BizFATest, StartAndStopRunOnTheCallingThread) {
  CTestMachine machine;
  EXPECT_TRUE(machine.Start());
  // Start runs the start and load handlers before returning, leaving node 2. Stop then runs the
  // end handler, leaving node 5, for three calls in all.
  EXPECT_EQ(machine.fa().GetCurNode(), 2);
  EXPECT_TRUE(machine.Stop());
  EXPECT_EQ(machine.fa().GetCurNode(), 5);
  const std::vector<CallRec> calls = machine.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const CallRec &call : calls) EXPECT_EQ(call.thread, plat::CurrentThreadId());
  EXPECT_EQ(calls[2].id, kEnd);
}

TEST_F(BizFATest, StartProxyRunsStartOnItsNamedThread) {
  CTestMachine machine;
  IThreadFactory *threads = root_.GetThreadFactory();
  ASSERT_NE(threads, nullptr);
  std::atomic<uint32_t> thread_id{0};
  std::string thread_name;
  // The start handler records its own thread's id and name, because StartProxy runs it elsewhere.
  machine.script[kStart] = [&](intptr_t) {
    char name[64] = {};
    const auto self = static_cast<uint32_t>(plat::CurrentThreadId());
    if (threads->GetThreadName(self, name)) thread_name = name;
    thread_id = self;
    return kLoad;
  };
  ASSERT_TRUE(machine.StartProxy());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return thread_id.load() != 0; }));
  // The thread holds no reference: keep the machine until it has left.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !threads->IsThreadKnown(thread_id.load()); }));
  EXPECT_EQ(thread_name, "CBizFABase::__Thread_BizFAProxy");
  EXPECT_NE(thread_id.load(), static_cast<uint32_t>(plat::CurrentThreadId()));
  EXPECT_EQ(machine.fa().GetCurNode(), 2);
  // Once the proxy thread is gone, no reference remains on the machine.
  EXPECT_EQ(machine.GetRefCount(), 0);
}

// ---------------------------------------------------------------------------
// The frame's services through the machine

struct ProxySeen {
  // These fields are atomic because RecordCall writes them on a frame thread while the test reads
  // them.
  std::atomic<void *> user_data{nullptr};
  std::atomic<intptr_t> a{0}, b{0};
  std::atomic<bool> done{false};
} g_proxy_seen;

void RecordCall(void *user_data, intptr_t a, intptr_t b) {
  g_proxy_seen.user_data = user_data;
  g_proxy_seen.a = a;
  g_proxy_seen.b = b;
  g_proxy_seen.done = true;
}

TEST_F(BizFATest, ProxyInvokeAndPostBizMsgGoThroughTheFrame) {
  CTestMachine sender;
  CTestMachine receiver;
  EXPECT_TRUE(sender.CheckFrameLimit(100));
  // ProxyInvoke returns 1 and runs RecordCall asynchronously, passing the sender as user_data.
  EXPECT_EQ(sender.ProxyInvoke(&RecordCall, 7, -8, false), 1);
  ASSERT_TRUE(testsupport::WaitUntil([] { return g_proxy_seen.done.load(); }));
  EXPECT_EQ(g_proxy_seen.user_data.load(), static_cast<CBizFABase *>(&sender));
  EXPECT_EQ(g_proxy_seen.a.load(), 7);
  EXPECT_EQ(g_proxy_seen.b.load(), -8);
  // Messages take references while queued: both machines hold their own.
  sender.AddRef();
  receiver.AddRef();
  const BizMsgParam param{nullptr, 0, 0, 0};
  EXPECT_NE(sender.PostBizMsg(&receiver, 33, &param), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !receiver.Messages().empty(); }));
  // The receiver's count falls back to 1 when the delivered message drops its reference.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return receiver.GetRefCount() == 1; }));
  const auto messages = receiver.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, &sender);
  EXPECT_EQ(messages[0].second, 33);
  void *block = std::malloc(16);
  sender.FreeMemory(block);  // the frame's allocator: std::free
}

// ---------------------------------------------------------------------------
// Without a time cell, and in log mode 0

TEST(BizFAWithoutClock, LinesStillCarryATimeAndMode0WritesErr) {
  testsupport::TempDir dir;
  auto owned = testsupport::MakeTestClock();
  // The clock refuses to start, so the root has no month-time text cell, yet lines still get a
  // time of the form dd-dd dd:dd:dd.
  owned.clock->SetRefuseStart(true);
  CStrovaRoot root(std::move(owned.owner));
  ASSERT_TRUE(InitBizFA(&root));
  ASSERT_EQ(root.GetTimeTextCell(STROVA_TEXT_MONTH_TIME, STROVA_SET_UTC), nullptr);
  {
    // Mode 0 writes nothing to the console, the own log or the all log, but LogError still reaches
    // the err log.
    CTestMachine machine(0);
    testing::internal::CaptureStdout();
    machine.LogError("quiet %d", 0);
    machine.LogInfo("nowhere");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::regex line("\r\n\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\tquiet 0\r\n");
    EXPECT_TRUE(std::regex_match(LogText(kErr), line)) << LogText(kErr);
    EXPECT_FALSE(IsPathExist(kAll));
    EXPECT_FALSE(IsPathExist(OwnLogPath(1)));
    // The shared lock exists although no machine asked for logs.
    EXPECT_TRUE(Contains(LockNames(root), "CBizFASaveAct"));
  }
  // The root is local to this test, so the global frame pointer is cleared so that no later code
  // finds this test's frame.
  g_BizFAFrame = nullptr;
}

}  // namespace
}  // namespace bizfa_base_test
