// End to end with real processes, the queue under stress: a host killed while
// it drains sends again at most the row in flight and the answered row whose
// delete was being written; copies of one program in one folder share the
// queue and no copy sends what another holds; a host whose queue filled its
// file-size limit, or the small disk of its queue's folder, delivers
// everything it accepted once the server is up.
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devserver_process.h"
#include "e2e_support.h"
#include "loopback_bind.h"
#include "tmpfs_mount.h"
#include "tovix.h"
#include "wait.h"

namespace e2e_queue_test {
namespace {

using namespace std::chrono_literals;
using e2e::EndToEndTest;
using e2e::QueuedRows;
using testsupport::ChildProcess;
using testsupport::DevServer;

// The remote-log texts the stand-in received, in arrival order, read from
// its stdout on a thread of its own (a server whose pipe is full stops).
class Received {
 public:
  explicit Received(DevServer &server)
      : thread_([this, &server] {
          while (!stop_) {
            const std::string line = server.NextLine(100ms);
            const size_t at = line.find(", text=");
            if (line.rfind("recv ", 0) != 0 || line.find(" kvRmtLog ") == std::string::npos ||
                at == std::string::npos) {
              continue;
            }
            // The tests' texts hold no quote or comma: quoted or not, the
            // text ends at the next of them.
            size_t begin = at + 7;
            if (begin < line.size() && line[begin] == '"') ++begin;
            const size_t end = line.find_first_of("\",", begin);
            std::lock_guard<std::mutex> hold(mutex_);
            texts_.push_back(line.substr(begin, end == std::string::npos ? end : end - begin));
          }
        }) {}
  ~Received() {
    stop_ = true;
    thread_.join();
  }
  Received(const Received &) = delete;
  Received &operator=(const Received &) = delete;

  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> hold(mutex_);
    return texts_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return texts_.size();
  }
  // How often each text with that prefix came.
  std::map<std::string, int> Counts(const std::string &prefix) {
    std::map<std::string, int> counts;
    for (const std::string &text : Texts()) {
      if (text.rfind(prefix, 0) == 0) ++counts[text];
    }
    return counts;
  }
  // Until n texts with the prefix came, each counted once.
  bool AwaitDistinct(const std::string &prefix, size_t n, std::chrono::milliseconds limit) {
    return testsupport::WaitUntil([&] { return Counts(prefix).size() >= n; }, limit);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it runs once the rest exists
};

class QueueStressTest : public EndToEndTest {
 protected:
  // The stand-in on port (0: any free one), and the hosts' address for it.
  void StartServer(int port = 0) {
    ASSERT_TRUE(server_.Start({"--port", std::to_string(port), "--db", dir() + "/devserver.db"}));
    ASSERT_EQ(setenv("TOVIX_KVL_SERVER", server_.KvlAddress().c_str(), 1), 0);
    received_ = std::make_unique<Received>(server_);
  }
  // The hosts' address is a port bound here where nothing listens yet: the
  // hosts queue and their workers retry until StartServer(port) on it.
  void ServerLater(int *port) {
    reserved_ = testsupport::BindLoopback(port);
    ASSERT_GE(reserved_, 0);
    ASSERT_EQ(setenv("TOVIX_KVL_SERVER", ("127.0.0.1:" + std::to_string(*port)).c_str(), 1), 0);
  }
  void TearDown() override {
    if (reserved_ >= 0) close(reserved_);
    EndToEndTest::TearDown();
  }
  // A copy of the program in the folder: its steps after "init start", then
  // it waits for a line before it stops and cleans up. Its stdout is read
  // and dropped (the library echoes a line per call) from the line that
  // starts with until on, which it waits for first; without until its own
  // lines go to the test's stderr, so a failure shows them.
  std::unique_ptr<ChildProcess> Host(const std::vector<std::string> &steps,
                                     const std::string &until = "") {
    std::vector<std::string> args = {HostPath()};
    if (until.empty()) args.push_back("quiet");
    args.insert(args.end(), {"init", "start", "alice", "demo", "1.2"});
    args.insert(args.end(), steps.begin(), steps.end());
    args.insert(args.end(), {"waitline", "stop", "cleanup"});
    auto host = std::make_unique<ChildProcess>();
    EXPECT_TRUE(host->Run(args, true));
    if (!until.empty()) until_ = host->LinesUntil(until, 120s);
    host->Drain();
    return host;
  }
  static void Finish(ChildProcess &host) {
    ASSERT_TRUE(host.WriteLine("go"));
    EXPECT_EQ(host.WaitExit(60s).value_or(-2), 0);
  }
  // A host that queues records of prefix and a number, after the steps
  // before, until its queue refuses one; *accepted := how many it took.
  std::unique_ptr<ChildProcess> HostQueuingUntilFull(std::vector<std::string> before,
                                                     const std::string &prefix, int *accepted) {
    before.insert(before.end(), {"rmtlogseq", "100000", "INFO", "q", prefix});
    std::unique_ptr<ChildProcess> host = Host(before, "rmtlogseq = ");
    *accepted = -1;
    int code = -1;
    EXPECT_FALSE(until_.empty());
    if (until_.empty()) return host;
    EXPECT_EQ(sscanf(until_.back().c_str(), "rmtlogseq = %d %*s (%d of", &code, accepted), 2)
        << until_.back();
    EXPECT_EQ(code, QZE_DATABASE_ERROR) << "the queue filled its room";
    EXPECT_GT(*accepted, 16);
    return host;
  }

  DevServer server_;
  std::unique_ptr<Received> received_;
  int reserved_ = -1;
  // The host's lines up to the one Host waited for.
  std::vector<std::string> until_;
};

// kill -9 at many points of a drain: after each kill the next copy sends
// again at most two rows (the one in flight and the answered one whose delete
// was being written), and in the end every record arrived.
TEST_F(QueueStressTest, AKilledSenderSendsAtMostTwoRowsAgain) {
  constexpr int kRecords = 2400;
  constexpr int kKills = 12;
  // Every record queued before the first kill.
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(ServerLater(&port));
  std::unique_ptr<ChildProcess> host =
      Host({"rmtlogseq", std::to_string(kRecords), "INFO", "q", "r"}, "rmtlogseq = ");
  ASSERT_FALSE(until_.empty());
  ASSERT_EQ(until_.back(), "rmtlogseq = 0 QZE_OK (2400 of 2400 QZE_OK)");
  close(reserved_);
  reserved_ = -1;
  ASSERT_NO_FATAL_FAILURE(StartServer(port));
  // Where each copy's arrivals begin: a copy sends what the killed one left
  // in flight first, so its window holds those repeats.
  std::vector<size_t> window_begins;
  for (int kill = 1; kill <= kKills; ++kill) {
    // The kill points walk through the drain, at a different place within
    // the rows read ahead each time.
    const size_t target = static_cast<size_t>(kill) * kRecords / (kKills + 2) + kill * 7 % 16;
    ASSERT_TRUE(received_->AwaitDistinct("r", target, 60s)) << "kill " << kill;
    EXPECT_EQ(host->Stop(SIGKILL), -1);
    window_begins.push_back(received_->Count());
    host = Host({});
  }
  ASSERT_TRUE(received_->AwaitDistinct("r", kRecords, 60s));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return QueuedRows(QueuePath()) == 0; }, 30s));
  Finish(*host);

  const std::vector<std::string> texts = received_->Texts();
  std::map<std::string, int> seen;
  // The repeats in each copy's window, that is after each kill.
  std::vector<int> repeats(window_begins.size(), 0);
  size_t window = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    while (window < window_begins.size() && i >= window_begins[window]) ++window;
    if (seen[texts[i]]++ > 0) {
      ASSERT_GT(window, 0u) << texts[i] << " came twice before any kill";
      ++repeats[window - 1];
    }
  }
  std::string shown;
  for (size_t kill = 0; kill < repeats.size(); ++kill) {
    EXPECT_LE(repeats[kill], 2) << "after kill " << kill + 1;
    shown += " " + std::to_string(repeats[kill]);
  }
  std::printf("rows sent again after each kill:%s\n", shown.c_str());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kRecords)) << "nothing is lost";
}

// Copies of one program in one folder share its queue: two send their
// records while a third starts (and opens the queue) in the middle, in
// several runs. Every record arrives, none twice.
TEST_F(QueueStressTest, CopiesOfOneProgramSendEachRecordOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  constexpr int kRecords = 1000;
  constexpr int kRuns = 2;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string a = "a" + std::to_string(run) + "-";
    const std::string b = "b" + std::to_string(run) + "-";
    auto first = Host({"rmtlogseq", std::to_string(kRecords), "INFO", "q", a});
    auto second = Host({"rmtlogseq", std::to_string(kRecords), "INFO", "q", b});
    // Both are sending when the third copy opens the queue.
    ASSERT_TRUE(received_->AwaitDistinct(a, kRecords / 5, 60s));
    ASSERT_TRUE(received_->AwaitDistinct(b, kRecords / 5, 60s));
    auto third = Host({});
    ASSERT_TRUE(received_->AwaitDistinct(a, kRecords, 60s));
    ASSERT_TRUE(received_->AwaitDistinct(b, kRecords, 60s));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return QueuedRows(QueuePath()) == 0; }, 30s));
    for (ChildProcess *host : {first.get(), second.get(), third.get()}) Finish(*host);
    for (const std::string &prefix : {a, b}) {
      for (const auto &[text, count] : received_->Counts(prefix)) EXPECT_EQ(count, 1) << text;
    }
  }
}

// The host's files cannot grow past a limit, so its queue fills while the
// server is down and later reports are refused. Once the server is up every
// accepted record arrives, once, with no further report call, and nothing
// is left queued.
TEST_F(QueueStressTest, AQueueThatFilledItsFileLimitIsDeliveredWhole) {
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(ServerLater(&port));
  // Records of a few KiB: a write of many rows needs more room than one of a
  // single row.
  const std::string prefix = std::string(2500, 'f') + "-";
  int accepted = -1;
  std::unique_ptr<ChildProcess> host =
      HostQueuingUntilFull({"fsizelimit", std::to_string(256 * 1024)}, prefix, &accepted);
  ASSERT_GT(accepted, 16);

  close(reserved_);
  reserved_ = -1;
  ASSERT_NO_FATAL_FAILURE(StartServer(port));
  EXPECT_TRUE(received_->AwaitDistinct(prefix, static_cast<size_t>(accepted), 60s))
      << received_->Counts(prefix).size() << " of " << accepted;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return QueuedRows(QueuePath()) == 0; }, 30s))
      << QueuedRows(QueuePath()) << " rows left";
  Finish(*host);
  const std::map<std::string, int> counts = received_->Counts(prefix);
  EXPECT_EQ(counts.size(), static_cast<size_t>(accepted));
  for (const auto &[text, count] : counts) EXPECT_EQ(count, 1) << text.substr(prefix.size());
  EXPECT_EQ(counts.count(prefix + std::to_string(accepted)), 0u) << "a refused record came";
}

// The host's queue folder (beside the library) is a 1 MiB tmpfs of its own;
// the host runs in a folder of its own, so its logs stay on the disk
// around. Mounting needs root: the test is skipped without it, and where
// mounting fails.
class SmallDiskQueueTest : public QueueStressTest {
 protected:
  void SetUp() override {
    QueueStressTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    mount_.emplace(dir() + "/tvx", MS_NOSUID | MS_NODEV, "size=1m");
    if (!mount_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    const std::string run = dir() + "/run";
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    ASSERT_EQ(chdir(run.c_str()), 0);
  }
  void TearDown() override {
    QueueStressTest::TearDown();
    // Lazily: a process that still has a file open there lets go later.
    mount_.reset();
  }
  // What the file system of the queue's folder has left.
  long long FreeBytes() const {
    struct statvfs fs {};
    if (statvfs(mount_->folder().c_str(), &fs) != 0) return -1;
    return static_cast<long long>(fs.f_bfree) * static_cast<long long>(fs.f_frsize);
  }

  std::optional<testsupport::TmpfsMount> mount_;
};

// The host queues records of a few hundred bytes while the server is down
// until its disk is full; then the server comes up and no room is freed.
// Every accepted record arrives once, and nothing is left queued. The room
// the delivered records took in the file serves the next run's records.
TEST_F(SmallDiskQueueTest, AQueueThatFilledTheDiskIsDeliveredWithNoRoomFreed) {
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(ServerLater(&port));
  const std::string prefix = std::string(400, 's') + "-";
  int accepted = -1;
  std::unique_ptr<ChildProcess> host = HostQueuingUntilFull({}, prefix, &accepted);
  ASSERT_GT(accepted, 16);
  const long long left = FreeBytes();

  close(reserved_);
  reserved_ = -1;
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(StartServer(port));
  EXPECT_TRUE(received_->AwaitDistinct(prefix, static_cast<size_t>(accepted), 60s))
      << received_->Counts(prefix).size() << " of " << accepted;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return QueuedRows(QueuePath()) == 0; }, 30s))
      << QueuedRows(QueuePath()) << " rows left";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - begin);
  Finish(*host);
  const std::map<std::string, int> counts = received_->Counts(prefix);
  EXPECT_EQ(counts.size(), static_cast<size_t>(accepted));
  int repeats = 0;
  for (const auto &[text, count] : counts) {
    EXPECT_EQ(count, 1) << text.substr(prefix.size());
    repeats += count - 1;
  }
  EXPECT_EQ(counts.count(prefix + std::to_string(accepted)), 0u) << "a refused record came";
  std::printf("%d records queued (%lld bytes left free), %zu delivered, %d repeats, %lld ms\n",
              accepted, left, counts.size(), repeats, static_cast<long long>(took.count()));

  const std::string next = std::string(400, 'n') + "-";
  host = Host({"rmtlogseq", std::to_string(accepted / 2), "INFO", "q", next}, "rmtlogseq = ");
  ASSERT_FALSE(until_.empty());
  EXPECT_EQ(until_.back(), "rmtlogseq = 0 QZE_OK (" + std::to_string(accepted / 2) + " of " +
                               std::to_string(accepted / 2) + " QZE_OK)");
  EXPECT_TRUE(received_->AwaitDistinct(next, static_cast<size_t>(accepted / 2), 60s));
  Finish(*host);
}

}  // namespace
}  // namespace e2e_queue_test
