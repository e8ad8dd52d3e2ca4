// The host process handlers and the service library's own replacement on the
// real machine, at its first step with the internal database open: hosts are
// copies of a small program under names of each test's own, the library is
// fetched from the stand-in server.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/guid_md5_base64.h"
#include "common/process.h"
#include "common/text_cut.h"
#include "devserver_process.h"
#include "file_size_limit.h"
#include "live_updater_machine.h"
#include "platform/instance_lock.h"
#include "updater/host_control.h"
#include "wait.h"

namespace machine_test {
namespace host_control_test {
namespace {

namespace fs = std::filesystem;
using live_update::op_false;
using live_update::op_true;

// Hashes the bytes with CEasyMD5 and falls back to an empty string when Hash gives no text, so a
// later comparison never reads through a null pointer.
std::string Md5Of(const std::string &bytes) {
  CEasyMD5 hasher;
  const char *text = hasher.Hash(bytes.data(), static_cast<int64_t>(bytes.size()));
  return text ? text : "";
}

// Each byte goes through unsigned char before tolower, because passing a negative char value to
// tolower is undefined; the SameMd5InLowerCase case uses this to expect the same verdict for a
// lower-case published md5.
std::string Lower(std::string text) {
  for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// The temporary ofstream is destroyed at the end of its statement, so the bytes are flushed and
// closed before chmod sets the exact mode regardless of the umask; the ASSERT only returns from
// this helper, not from the test.
void WriteText(const std::string &path, const std::string &bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << bytes;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type,
// so 0750u compares directly; a failed stat gives 0, which fails any such comparison.
mode_t ModeOf(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// This test program's own file, as a host record names a running host.
std::string SelfExe() {
  // The error_code form never throws; on failure it yields an empty path.
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

// Records every pid a test starts so TearDown can end them even when an expectation fails
// mid-test.
class HostControlTest : public LiveUpdaterTest {
 protected:
  // All pids are signalled first and waited on afterwards, so their exits overlap instead of being
  // waited for one by one.
  void TearDown() override {
    // Reap what the test started, by pid.
    for (pid_t pid : started_) TerminateProcessById(pid);
    for (pid_t pid : started_) {
      EXPECT_TRUE(testsupport::WaitUntil([pid] { return !IsProcessRunning(pid); })) << pid;
    }
  }

  // Runs body on the machine at its first step, the host record as given.
  void InMachine(const QZHostProgram &host, const std::function<void(CBizLiveUpdater &)> &body) {
    // The database is written with one ST_PRG_ATTACH record in post-message mode, so the machine
    // reaches chk_start_param_pm with a readable start record.
    QZUpdateStart start = GoodStart();
    start.mode = UDP_MODE_POST_MSG;
    WriteDatabase({{ST_PRG_ATTACH, start, host}});
    // The hook replaces the machine's host record with the one given and runs body there; it
    // captures host and body by reference, so it may only run during the Start call below.
    steps_.SetHook(live_update::chk_start_param_pm, [&](CBizLiveUpdater &m) {
      m.HostProgram() = host;
      body(m);
      return op_false;
    });
    // Each call replaces machine_, so Logged and Lines read only the latest run's trace.
    machine_ = MakeMachine(ArgvWithDb(), &steps_);
    EXPECT_TRUE(machine_->Start());
  }
  bool Logged(const std::string &text) { return machine_->Logged(text); }
  std::string Lines() { return machine_->AllLines(); }

  // A copy of /bin/sleep under a name no other process has.
  std::string SleepCopy(const std::string &suffix) {
    // The counter is shared by every fixture instance and paired with the pid, so each copy gets
    // its own name; for example pid 4242, third call, suffix "other" gives
    // dir()/tvxHost4242x2other.
    static std::atomic<int> serial{0};
    const std::string path =
        dir() + "/tvxHost" + std::to_string(getpid()) + "x" + std::to_string(serial++) + suffix;
    std::error_code ec;
    // A failed copy fails the test but the path is still returned; chmod then makes the copy
    // executable whatever mode the copy produced.
    fs::copy_file("/bin/sleep", path, ec);
    EXPECT_FALSE(ec) << ec.message();
    chmod(path.c_str(), 0755);
    return path;
  }
  // Starts the program with one argument, the seconds for sleep, records only a positive pid for
  // TearDown, and returns once IsProcessRunning sees that pid running this path.
  pid_t Start(const std::string &path, const char *seconds) {
    pid_t pid = 0;
    EXPECT_TRUE(StartProcess(path.c_str(), seconds, &pid)) << path;
    if (pid > 0) started_.push_back(pid);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return IsProcessRunning(pid, path.c_str()); }));
    return pid;
  }

  std::unique_ptr<CTracedLiveUpdater> machine_;
  std::vector<pid_t> started_;
};

// ---- is_tovix_dll_old ------------------------------------------------------------

struct OldCase {
  // Used as the test's name and by PrintTo.
  const char *name;
  // Becomes the record's b_allow_udp_tovix_dll.
  bool allow;
  const char *md5;       // "same" (the current library's), "lower" (same, lower case),
                         // "other", or the text itself
  bool library;          // path_abs_cur_tovix_dll exists
  const char *new_path;  // path_rlt_new_tovix_dll
  // The verdict IsTovixDllOld must return.
  int expected;
  // Whether a failure record from host_control.cpp must appear in the trace.
  bool error_record;
};

// Example: AnotherMd5 allows updates, publishes the md5 of "something else" while
// dir()/libtovix.so holds other bytes, so the library is old (op_true); RelativeNewPathUpToDate
// publishes the md5 of the bytes lib/libtovix.so already holds, so it is not old.
const OldCase kOldCases[] = {
    {"NoAllowBit", false, "other", true, "", op_false, false},
    {"EmptyMd5", true, "", true, "", op_false, false},
    {"LibraryMissing", true, "other", false, "", op_true, false},
    {"SameMd5", true, "same", true, "", op_false, false},
    {"SameMd5InLowerCase", true, "lower", true, "", op_false, false},
    {"AnotherMd5", true, "other", true, "", op_true, false},
    // The new path's file is checked: it holds the published library.
    {"RelativeNewPathUpToDate", true, "newer", true, "lib/libtovix.so", op_false, false},
    {"RelativeNewPathMissing", true, "newer", true, "lib/absent.so", op_true, false},
    {"ClimbingNewPath", true, "other", true, "../libtovix.so", op_false, true},
    {"AbsoluteNewPath", true, "other", true, "/etc/hostname", op_false, true},
};

// Lets gtest print a failing case by its name instead of the struct's raw bytes.
void PrintTo(const OldCase &c, std::ostream *os) {
  *os << c.name;
}

class TovixDllOldTest : public HostControlTest, public testing::WithParamInterface<OldCase> {};

TEST_P(TovixDllOldTest, Decides) {
  const OldCase &c = GetParam();
  const std::string current = "the current library";
  const std::string newer = "the newer library";
  // The current library exists only when the case says so, while lib/libtovix.so always holds the
  // newer bytes for the relative-path cases.
  if (c.library) WriteText(dir() + "/libtovix.so", current);
  fs::create_directory(dir() + "/lib");
  WriteText(dir() + "/lib/libtovix.so", newer);
  // "newer" maps to the md5 of lib/libtovix.so's bytes; any text not named here is used as it
  // stands, such as the empty md5 of EmptyMd5.
  const std::string md5 = std::string(c.md5) == "same"    ? Md5Of(current)
                          : std::string(c.md5) == "lower" ? Lower(Md5Of(current))
                          : std::string(c.md5) == "newer" ? Md5Of(newer)
                          : std::string(c.md5) == "other" ? Md5Of("something else")
                                                          : c.md5;
  QZHostProgram host = GoodHost();
  host.b_allow_udp_tovix_dll = c.allow;
  CopyCut(host.md5_last_tovix_md5, md5.c_str());
  host.path_rlt_new_tovix_dll = c.new_path;
  // The verdict is taken inside the hook, where the machine's record is exactly host.
  InMachine(host, [&](CBizLiveUpdater &m) { EXPECT_EQ(updater::IsTovixDllOld(m), c.expected); });
  // Checked after the run so failure records written by any step of the machine count.
  EXPECT_EQ(Logged("fail at 'host_control.cpp'"), c.error_record) << Lines();
}

// Test names come from the case names, which are all letters and so valid gtest names.
INSTANTIATE_TEST_SUITE_P(Cases, TovixDllOldTest, testing::ValuesIn(kOldCases),
                         [](const testing::TestParamInfo<OldCase> &info) {
                           return std::string(info.param.name);
                         });

// ---- get_last_tovix_dll and will_update_tovix_dll -----------------------------------

TEST_F(HostControlTest, GetsTheLibraryOnlyWithItsPublishedMd5) {
  // The literal is split because "\x7fELF" in one piece would let the hex escape swallow the E.
  const std::string library =
      "\x7f"
      "ELF the newer library";
  // This relative folder and the dir() + "/files" folder given to the server are the same only
  // when the working directory is dir().
  ASSERT_EQ(mkdir("files", 0755), 0);
  WriteText("files/good.so", library);
  // Same prefix but different bytes, so the published md5 of library does not match what is
  // served.
  WriteText("files/other.so", library + " changed");
  WriteText("files/empty.so", "");
  testsupport::DevServer server;
  ASSERT_TRUE(StartStandIn(server, {"--files", dir() + "/files"}));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.http_port) + "/";

  // get_last_tovix_dll's op_false is retried; its op_true goes on, with a
  // library to put in place only when will_update_tovix_dll says so.
  struct Case {
    const char *file;  // nullptr: no address at all
    const char *md5;
    // Expected from GetLastTovixDll; op_false means the step is retried.
    int got;
    // Expected from WillUpdateTovixDll after that.
    int will;
  } cases[] = {
      {"other.so", nullptr, op_false, op_false},
      {"missing.so", nullptr, op_false, op_false},  // a 404
      {"empty.so", "D41D8CD98F00B204E9800998ECF8427E", op_false, op_false},
      {nullptr, nullptr, op_true, op_false},  // never retried, no library held
      {"good.so", nullptr, op_true, op_true},
  };
  QZHostProgram host = GoodHost();
  const char *const kNoAddress = "no address of the service library to fetch";
  InMachine(host, [&](CBizLiveUpdater &m) {
    // Becomes true at the fourth case and stays true, so the missing-address message must be
    // absent for the first three cases and present from then on.
    bool no_address_seen = false;
    for (const Case &c : cases) {
      no_address_seen = no_address_seen || !c.file;
      const char *name = c.file ? c.file : "(no address)";
      m.HostProgram().url_file_tovix_dll = c.file ? base + c.file : "";
      CopyCut(m.HostProgram().md5_last_tovix_md5, c.md5 ? c.md5 : Md5Of(library).c_str());
      // Three stale bytes before each call; the empty check below shows they are dropped whenever
      // no library will be put in place.
      m.NewTovixDll().assign(3, 'x');  // a stale download is dropped
      EXPECT_EQ(updater::GetLastTovixDll(m), c.got) << name;
      EXPECT_EQ(updater::WillUpdateTovixDll(m), c.will) << name;
      if (c.will == op_true) {
        EXPECT_EQ(std::string(m.NewTovixDll().begin(), m.NewTovixDll().end()), library);
      } else {
        EXPECT_TRUE(m.NewTovixDll().empty()) << name;
      }
      EXPECT_EQ(Logged(kNoAddress), no_address_seen) << name << Lines();
    }
  });
  // At least one case must have written a failure record by the end.
  EXPECT_TRUE(Logged("fail at 'host_control.cpp'")) << Lines();
  const std::string lines = Lines();
  EXPECT_EQ(lines.find(kNoAddress), lines.rfind(kNoAddress)) << "logged once";
  EXPECT_EQ(server.Stop(), 0);
}

// ---- replace_tovix_dll ----------------------------------------------------------------

TEST_F(HostControlTest, ReplacesTheLibraryKeepingItsMode) {
  const std::string old_bytes = "the old library";
  const std::string new_bytes = std::string(
                                    "\x7f"
                                    "ELF") +
                                std::string(4000, 'n');
  // The two targets get different modes, 0750 and 0700, so each check shows which file's mode was
  // kept.
  WriteText(dir() + "/libtovix.so", old_bytes, 0750);
  fs::create_directory(dir() + "/lib");
  WriteText(dir() + "/lib/libtovix.so", old_bytes, 0700);
  QZHostProgram host = GoodHost();
  InMachine(host, [&](CBizLiveUpdater &m) {
    m.NewTovixDll().assign(new_bytes.begin(), new_bytes.end());
    {
      // A write that fails half-way leaves the old library whole.
      testsupport::FileSizeLimit limit(1000);
      EXPECT_EQ(updater::ReplaceTovixDll(m), op_false);
    }
    EXPECT_EQ(testsupport::ReadFile(dir() + "/libtovix.so"), old_bytes);
    EXPECT_EQ(ModeOf(dir() + "/libtovix.so"), 0750u);

    // With the limit lifted the same bytes go in and the target keeps its 0750 mode.
    EXPECT_EQ(updater::ReplaceTovixDll(m), op_true) << Lines();
    EXPECT_EQ(testsupport::ReadFile(dir() + "/libtovix.so"), new_bytes);
    EXPECT_EQ(ModeOf(dir() + "/libtovix.so"), 0750u);

    // The server's relative path is where the library goes, when confined.
    m.HostProgram().path_rlt_new_tovix_dll = "lib/libtovix.so";
    // The relative path is resolved under dir(), so lib/libtovix.so is replaced and keeps its own
    // 0700.
    EXPECT_EQ(updater::ReplaceTovixDll(m), op_true);
    EXPECT_EQ(testsupport::ReadFile(dir() + "/lib/libtovix.so"), new_bytes);
    EXPECT_EQ(ModeOf(dir() + "/lib/libtovix.so"), 0700u);
    m.HostProgram().path_rlt_new_tovix_dll = "../escaped.so";
    EXPECT_EQ(updater::ReplaceTovixDll(m), op_false);

    m.NewTovixDll().clear();
    m.HostProgram().path_rlt_new_tovix_dll.clear();
    EXPECT_EQ(updater::ReplaceTovixDll(m), op_false) << "no bytes: nothing written";
  });
  EXPECT_FALSE(fs::exists(fs::path(dir()).parent_path() / "escaped.so"));
  EXPECT_EQ(testsupport::ReadFile(dir() + "/libtovix.so"), new_bytes);
}

// ---- Waiting for the host -------------------------------------------------------------

TEST_F(HostControlTest, WaitHostCloseSeesTheHostAsItsPidAndProgram) {
  // Only a copy's path is needed here; it is started later for the exit cases.
  const std::string sleeper = SleepCopy("");
  QZHostProgram host = GoodHost();
  InMachine(host, [&](CBizLiveUpdater &m) {
    // A wait of 0 checks once: a running host gives 60 at once.
    m.HostProgram().host_process_id = static_cast<uint32_t>(getpid());
    CopyCut(m.HostProgram().path_host_bin, SelfExe().c_str());
    m.Project().max_sec_wait_host_close = 0;
    EXPECT_TRUE(updater::IsHostRunning(m));
    EXPECT_EQ(updater::WaitHostClose(m), op_false);

    // The same pid running another program than the record names has exited.
    CopyCut(m.HostProgram().path_host_bin, sleeper.c_str());
    // A host is identified by both pid and program, so the same pid with another program counts as
    // closed.
    EXPECT_FALSE(updater::IsHostRunning(m));
    EXPECT_EQ(updater::WaitHostClose(m), op_true);
    EXPECT_EQ(updater::WaitForHostExit(m), live_update::replace_tovix_dll);
    // A zero pid also counts as a closed host.
    m.HostProgram().host_process_id = 0;
    EXPECT_EQ(updater::WaitHostClose(m), op_true);

    // A host that exits within the limit.
    m.HostProgram().host_process_id = static_cast<uint32_t>(Start(sleeper, "0.3"));
    m.Project().max_sec_wait_host_close = 30;
    EXPECT_EQ(updater::WaitHostClose(m), op_true);
    // Its program is gone already; the pid may linger a moment while it exits.
    const auto exited = [&m] {
      return testsupport::WaitUntil([pid = static_cast<pid_t>(m.HostProgram().host_process_id)] {
        return !IsProcessRunning(pid);
      });
    };
    EXPECT_TRUE(exited());

    m.HostProgram().host_process_id = static_cast<uint32_t>(Start(sleeper, "0.3"));
    // Even with a host still running, WaitForHostExit goes on to replace_tovix_dll once it exits
    // within the limit.
    EXPECT_EQ(updater::WaitForHostExit(m), live_update::replace_tovix_dll);
    EXPECT_TRUE(exited());
  });
}

// ---- teminate_host ---------------------------------------------------------------------

TEST_F(HostControlTest, AllowsTerminationUnlessNone) {
  // Every termination type but TERMINATE_NONE allows the termination.
  InMachine(GoodHost(), [&](CBizLiveUpdater &m) {
    for (TerminateType type :
         {TERMINATE_BY_PROCESS_ID, TERMINATE_ONE_BY_NAME, TERMINATE_ALL_BY_NAME}) {
      m.Project().terminate_type = type;
      EXPECT_EQ(updater::IsAllowTerminateHost(m), op_true) << type;
    }
    m.Project().terminate_type = TERMINATE_NONE;
    EXPECT_EQ(updater::IsAllowTerminateHost(m), op_false);
  });
}

struct TerminateCase {
  const char *name;
  // An int rather than TerminateType, so an out-of-range value such as 7 can be given.
  int type;
  bool id_of_other_program;  // by id: the record names another program
  bool no_host;              // by name: no process of the host's name runs
  // Expected result of TeminateHost.
  int expected;
  int ended;         // of the three host copies
  const char *text;  // %d: the pid, %s: the name
};

// Example: ByIdOfAnotherProgram targets hosts[0] but its record names other_exe, so nothing ends
// yet the success line is logged; AllByNameNoneRunning matches no name and ends nothing; type 7
// gives op_false and a failure record.
const TerminateCase kTerminateCases[] = {
    {"ById", TERMINATE_BY_PROCESS_ID, false, false, op_true, 1,
     "terminate parent process by id '%d' success"},
    {"ByIdOfAnotherProgram", TERMINATE_BY_PROCESS_ID, true, false, op_true, 0,
     "terminate parent process by id '%d' success"},
    {"OneByName", TERMINATE_ONE_BY_NAME, false, false, op_true, 1,
     "terminate parent process by name '%s' success"},
    {"AllByName", TERMINATE_ALL_BY_NAME, false, false, op_true, 3,
     "terminate all parent process by name '%s' success"},
    {"AllByNameNoneRunning", TERMINATE_ALL_BY_NAME, false, true, op_true, 0,
     "terminate all parent process by name '%s' success"},
    {"UnknownType", 7, false, false, op_false, 0, "fail at 'host_control.cpp'"},
};

void PrintTo(const TerminateCase &c, std::ostream *os) {
  *os << c.name;
}

class TeminateHostTest : public HostControlTest,
                         public testing::WithParamInterface<TerminateCase> {};

TEST_P(TeminateHostTest, EndsOnlyTheIntendedProcesses) {
  const TerminateCase &c = GetParam();
  // Three copies share host_exe's name and one runs under another name, so each case shows whether
  // by-name matching reaches only the record's name.
  const std::string host_exe = SleepCopy("");
  const std::string other_exe = SleepCopy("other");
  std::vector<pid_t> hosts;
  for (int i = 0; i < 3; ++i) hosts.push_back(Start(host_exe, "60"));
  const pid_t other = Start(other_exe, "60");

  QZHostProgram host = GoodHost();
  host.host_process_id = static_cast<uint32_t>(hosts[0]);
  CopyCut(host.path_host_bin, c.id_of_other_program ? other_exe.c_str() : host_exe.c_str());
  // Only the file name is matched by name; the "gone" suffix makes a name no running process has.
  const std::string name = fs::path(host_exe).filename().string() + (c.no_host ? "gone" : "");
  CopyCut(host.host_process_name, name.c_str());
  InMachine(host, [&](CBizLiveUpdater &m) {
    m.Project().terminate_type = static_cast<TerminateType>(c.type);
    // No pause, so the step returns right after terminating.
    m.Project().sec_pause_after_host_terminate = 0;
    EXPECT_EQ(updater::TeminateHost(m), c.expected) << Lines();
  });
  char text[512];
  // Name-based texts take the host name and id-based texts take hosts[0]'s pid.
  if (std::string(c.text).find("%s") != std::string::npos) {
    snprintf(text, sizeof text, c.text, name.c_str());
  } else {
    snprintf(text, sizeof text, c.text, static_cast<int>(hosts[0]));
  }
  EXPECT_TRUE(Logged(text)) << text << "\n" << Lines();

  const auto count_ended = [&hosts] {
    int ended = 0;
    for (pid_t pid : hosts) ended += !IsProcessRunning(pid);
    return ended;
  };
  // A SIGKILL lands at once; the rest stay running.
  if (c.ended) {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return count_ended() >= c.ended; }));
  }
  const int ended = count_ended();
  EXPECT_EQ(ended, c.ended);
  // Terminating by id must end hosts[0] in particular.
  if (c.type == TERMINATE_BY_PROCESS_ID && c.ended) {
    EXPECT_FALSE(IsProcessRunning(hosts[0])) << "by id ends the host record's pid";
  }
  // The process under another name must survive every case.
  EXPECT_TRUE(IsProcessRunning(other)) << "a program of another name was ended";
}

INSTANTIATE_TEST_SUITE_P(Cases, TeminateHostTest, testing::ValuesIn(kTerminateCases),
                         [](const testing::TestParamInfo<TerminateCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(HostControlTest, PausesAfterTheTerminationBeforeGoingOn) {
  const std::string host_exe = SleepCopy("");
  const pid_t pid = Start(host_exe, "60");
  QZHostProgram host = GoodHost();
  host.host_process_id = static_cast<uint32_t>(pid);
  CopyCut(host.path_host_bin, host_exe.c_str());
  InMachine(host, [&](CBizLiveUpdater &m) {
    m.Project().terminate_type = TERMINATE_BY_PROCESS_ID;
    // A 3 s pause: TeminateHost runs on a thread because it blocks through the pause while this
    // thread watches the log and the host.
    m.Project().sec_pause_after_host_terminate = 3;
    // Atomic because the step thread writes it while this thread reads it.
    std::atomic<bool> returned{false};
    std::thread step([&] {
      EXPECT_EQ(updater::TeminateHost(m), op_true);
      returned = true;
    });
    const std::string line = "terminate parent process by id '" + std::to_string(pid) + "' success";
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Logged(line); }));
    // The host is gone, the step still pauses.
    EXPECT_TRUE(testsupport::WaitUntil([pid] { return !IsProcessRunning(pid); }));
    // Holds as long as the log line and the host's exit are seen within the three-second pause.
    EXPECT_FALSE(returned.load()) << "no pause after the termination";
    step.join();
    EXPECT_TRUE(returned.load());
  });
}

// ---- Restart -------------------------------------------------------------------------

TEST_F(HostControlTest, RestartsOnlyAnAcceptedUpdateAndNamesAHostStillRunning) {
  // Example: "host running" records this test's pid and program, so the update still restarts
  // (op_true) and the still-running line is logged; "rejected" gives op_false whatever the other
  // fields are.
  struct Case {
    const char *name;
    bool rejected;
    bool empty_list;
    bool flag;
    bool host_running;
    int expected;
  } cases[] = {
      {"rejected", true, false, true, false, op_false},
      {"empty list", false, true, true, false, op_false},
      {"no flag", false, false, false, false, op_false},
      {"host running", false, false, true, true, op_true},
      {"restarts", false, false, true, false, op_true},
  };
  const std::string self = SelfExe();
  const std::string running =
      "host process '" + self + "' (pid " + std::to_string(getpid()) + ") still runs";
  for (const Case &c : cases) {
    QZHostProgram host = GoodHost();
    // A zero pid means no host is running.
    host.host_process_id = c.host_running ? static_cast<uint32_t>(getpid()) : 0;
    CopyCut(host.path_host_bin, self.c_str());
    InMachine(host, [&](CBizLiveUpdater &m) {
      m.SetRejected(c.rejected);
      // One default entry makes the install list non-empty.
      if (!c.empty_list) m.InstallList().emplace_back();
      m.Project().b_restart_host_after_update = c.flag;
      EXPECT_EQ(updater::IsRestartParent(m), c.expected) << c.name;
    });
    EXPECT_EQ(Logged(running), c.host_running) << c.name << "\n" << Lines();
    // Dropped so the next case's InMachine starts a fresh machine and trace.
    machine_.reset();
  }
}

TEST_F(HostControlTest, RestartPassesTheParameterAsArgumentsNeverThroughAShell) {
  // The host: a script in a folder with a blank, writing its arguments one a
  // line.
  const std::string folder = dir() + "/host dir";
  // A folder with a blank checks that the host's path is not split into words.
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string script = folder + "/host.sh";
  // The script writes to a .part file and then renames it, so argv.txt appears only once complete.
  WriteText(script,
            "#!/bin/sh\n"
            "out=\"$(dirname \"$0\")/argv.txt\"\n"
            ": > \"$out.part\"\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.part\"; done\n"
            "mv \"$out.part\" \"$out\"\n",
            0755);
  struct Case {
    const char *param;
    const char *argv;  // one argument a line
  } cases[] = {
      {"\"a\" \"b c\" \"$(touch x)\" \";\" \"echo\" \"`touch x`\"",
       "a\nb c\n$(touch x)\n;\necho\n`touch x`\n"},
      // Quoted whole, this text does not split: it arrives as one argument.
      {"a \"b c\" $(touch x) ; echo", "a \"b c\" $(touch x) ; echo\n"},
      {"", ""},
  };
  for (const Case &c : cases) {
    // Removed first so the wait below sees only this run's file.
    fs::remove(folder + "/argv.txt");
    QZHostProgram host = GoodHost();
    CopyCut(host.path_host_bin, script.c_str());
    InMachine(host, [&](CBizLiveUpdater &m) {
      m.Project().restart_param = c.param;
      EXPECT_EQ(updater::RestartParent(m), op_true) << c.param;
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(folder + "/argv.txt"); }))
        << c.param;
    EXPECT_EQ(testsupport::ReadFile(folder + "/argv.txt"), c.argv) << c.param;
    EXPECT_TRUE(
        Logged("restart parent process '" + script + "', parameter = '" + c.param + "' success"))
        << Lines();
    EXPECT_TRUE(Logged("qzupdater run successfully"));
    machine_.reset();
  }
  // No x exists in either place, so no command substitution ran.
  EXPECT_FALSE(fs::exists(dir() + "/x"));
  EXPECT_FALSE(fs::exists(folder + "/x"));

  QZHostProgram host = GoodHost();
  // A host program that does not exist makes the restart fail with its own record and no success
  // line.
  const std::string missing = folder + "/missing";
  CopyCut(host.path_host_bin, missing.c_str());
  InMachine(host, [&](CBizLiveUpdater &m) {
    m.Project().restart_param = "p q";
    EXPECT_EQ(updater::RestartParent(m), op_false);
  });
  EXPECT_TRUE(Logged("fail to restart parent process '" + missing + "', parameter = 'p q'"));
  EXPECT_FALSE(Logged("qzupdater run successfully"));
}

// The restarted host starts its own updater only when the instance name is
// free, and it may ask before this updater has ended.
TEST_F(HostControlTest, RestartLetsGoOfTheInstanceBeforeTheHostStarts) {
  // The host: a script writing into its second argument whether the lock
  // file named by its first could be taken when it started.
  const std::string script = dir() + "/host.sh";
  const std::string out = dir() + "/lock.txt";
  // flock -n on the first argument succeeds only if no one holds the instance lock when the host
  // starts.
  WriteText(script,
            "#!/bin/sh\n"
            "if flock -n \"$1\" true; then s=free; else s=held; fi\n"
            "echo $s > \"$2.part\"\n"
            "mv \"$2.part\" \"$2\"\n",
            0755);
  QZHostProgram host = GoodHost();
  CopyCut(host.path_host_bin, script.c_str());
  std::string name;
  InMachine(host, [&](CBizLiveUpdater &m) {
    // The instance name comes from the start record the machine read.
    name = m.StartParam().instance_mutex;
    // The updater takes the instance itself, so the host can only see "free" if RestartParent lets
    // it go before starting the host.
    ASSERT_TRUE(CheckSingleInstance(name.c_str(), nullptr));
    // Both paths are quoted so each arrives as one argument even if it contains blanks.
    m.Project().restart_param = "\"" + plat::InstanceLockPath(name.c_str()) + "\" \"" + out + "\"";
    EXPECT_EQ(updater::RestartParent(m), op_true);
  });
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(out); }));
  EXPECT_EQ(testsupport::ReadFile(out), "free\n");
  // The lock stays released after the machine has finished.
  EXPECT_FALSE(plat::IsInstanceLockHeld(name.c_str()));
}

}  // namespace
}  // namespace host_control_test
}  // namespace machine_test
