// The queue keeps moving when one record, the file or the disk misbehaves,
// and nothing accepted is lost: the service object in this process against
// the stand-in server as a real process.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devserver_process.h"
#include "disk_full_vfs.h"
#include "e2e_support.h"
#include "library_entry.h"
#include "service_fixture.h"

namespace service_queue_test {
namespace {

using namespace std::chrono_literals;
using servicetest::QueueRow;
using servicetest::QueueRows;
using testsupport::DevServer;

class ServiceQueueTest : public servicetest::ServiceImpTest {
 protected:
  void SetUp() override {
    ServiceImpTest::SetUp();
    // The stand-in is reaped here, not by init.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  // Starts the stand-in on the port (0: any) with the further switches.
  void StartServer(DevServer &server, int port, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--port", std::to_string(port), "--db", server_db_};
    args.insert(args.end(), more.begin(), more.end());
    ASSERT_TRUE(server.Start(args));
  }

  void StartService(const DevServer &server) {
    servicetest::SetServer(server.KvlAddress());
    const tvx_start_param param = servicetest::StartParam();
    ASSERT_EQ(service_->Start(&param), QZE_OK);
  }

  // Reads the stand-in's lines until a remote log with each text has
  // arrived; the texts that did not.
  std::set<std::string> AwaitDelivered(DevServer &server, std::set<std::string> texts) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!texts.empty() && std::chrono::steady_clock::now() < end) {
      const std::string line = server.NextLine(1s);
      if (line.rfind("recv ", 0) != 0 || line.find(" kvRmtLog ") == std::string::npos) continue;
      for (auto text = texts.begin(); text != texts.end(); ++text) {
        if (line.find("text=" + *text) != std::string::npos) {
          delivered_.push_back(*text);
          texts.erase(text);
          break;
        }
      }
    }
    return texts;
  }

  // The start record, queued once the worker has connected, has arrived and
  // left the queue.
  bool StartRecordDelivered(DevServer &server) {
    const std::vector<std::string> lines = server.LinesUntil("recv 1 kvProgBehavior ");
    return !lines.empty() && lines.back().rfind("recv 1 kvProgBehavior ", 0) == 0 && QueueEmpty();
  }

  // The service on a stand-in that takes its start record and then goes
  // away; *port: the port it had.
  void StartThenLoseTheServer(int *port) {
    DevServer server;
    ASSERT_NO_FATAL_FAILURE(StartServer(server, 0));
    ASSERT_NO_FATAL_FAILURE(StartService(server));
    ASSERT_TRUE(StartRecordDelivered(server));
    *port = server.kvl_port;
    EXPECT_EQ(server.Stop(), 0);
  }

  bool QueueEmpty() {
    return testsupport::WaitUntil([&] { return e2e::QueuedRows(QueuePath()) == 0; }, 30s);
  }

  const std::string server_db_ = dir() + "/devserver.db";
  std::vector<std::string> delivered_;
};

// A record the server never takes: the stand-in closes the connection on it
// alone. The records after it get through, it stays queued with its failures
// counted, and once the stand-in takes it again it is delivered too.
TEST_F(ServiceQueueTest, ARecordTheServerRefusesDoesNotHoldTheRestBack) {
  DevServer refusing;
  ASSERT_NO_FATAL_FAILURE(StartServer(refusing, 0, {"--on-text", "refused=close"}));
  ASSERT_NO_FATAL_FAILURE(StartService(refusing));
  for (const char *text : {"first", "refused", "second", "third"}) {
    ASSERT_EQ(service_->RmtLog("INFO", "queue", text), QZE_OK);
  }
  EXPECT_TRUE(AwaitDelivered(refusing, {"first", "second", "third"}).empty());
  // The answer of the last one reaches the worker after the stand-in's line.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return QueueRows(QueuePath()).size() == 1; }));
  const std::vector<QueueRow> rows = QueueRows(QueuePath());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].text.find("text=refused"), std::string::npos);
  EXPECT_GE(rows[0].send_fail_times, 3);

  // The same port and file, without the scenario.
  const int port = refusing.kvl_port;
  EXPECT_EQ(refusing.Stop(), 0);
  DevServer taking;
  ASSERT_NO_FATAL_FAILURE(StartServer(taking, port));
  EXPECT_TRUE(AwaitDelivered(taking, {"refused"}).empty());
  EXPECT_TRUE(QueueEmpty());
  const std::vector<std::string> order = {"first", "second", "third", "refused"};
  EXPECT_EQ(delivered_, order);
}

// A server that cannot be reached says nothing of the rows: no failure is
// counted and the order stays.
TEST_F(ServiceQueueTest, AnUnreachableServerCountsNoFailures) {
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(StartThenLoseTheServer(&port));
  // The worker's connection has seen the server's end before the rows come
  // (otherwise the first row's exchange would be what finds it closed).
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    const std::vector<unsigned> states = e2e::ClientStatesTo(port);
    return std::find(states.begin(), states.end(), e2e::kTcpEstablished) == states.end();
  }));
  for (const char *text : {"down-1", "down-2", "down-3"}) {
    ASSERT_EQ(service_->RmtLog("INFO", "queue", text), QZE_OK);
  }
  // A round or two of failed connects.
  std::this_thread::sleep_for(4s);
  for (const QueueRow &row : QueueRows(QueuePath())) EXPECT_EQ(row.send_fail_times, 0) << row.text;
  DevServer back;
  ASSERT_NO_FATAL_FAILURE(StartServer(back, port));
  EXPECT_TRUE(AwaitDelivered(back, {"down-1", "down-2", "down-3"}).empty());
  const std::vector<std::string> order = {"down-1", "down-2", "down-3"};
  EXPECT_EQ(delivered_, order);
}

// Rows whose id does not read back as stored (the key column keeps text and
// reals as given): the drain goes on past them; an undecodable one is
// deleted, a decodable one delivered.
struct OddIdCase {
  const char *name;
  const char *id;  // SQL literal
  bool decodable;
};

void PrintTo(const OddIdCase &c, std::ostream *out) {
  *out << c.name;
}

class ServiceOddIdTest : public ServiceQueueTest, public testing::WithParamInterface<OddIdCase> {};

TEST_P(ServiceOddIdTest, DrainGoesPastTheRow) {
  // The file as the service makes it, with the rows written before it starts.
  std::filesystem::create_directories(dir() + "/tvx");
  {
    DBManager made(servicetest::Root(), servicetest::NewXml().release());
    ASSERT_TRUE(made.Open(false, QueuePath().c_str()));
  }
  kvRmtLog odd{};
  odd.text = "odd";
  const std::string odd_text = GetParam().decodable ? servicetest::KvlText(odd) : "no record";
  kvRmtLog good{};
  good.text = "good";
  const std::string good_text = servicetest::KvlText(good);
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(QueuePath().c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  const std::string sql =
      std::string(
          "INSERT INTO tb_kvl_cmd (id, prg_inter, t_in, kvl_value, send_fail_times, "
          "status) VALUES (") +
      GetParam().id + ", 0, '', ?, 0, 'ST_KVL_NORMAL'), (999999, 0, '', ?, 0, 'ST_KVL_NORMAL')";
  sqlite3_stmt *stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
  sqlite3_bind_text(stmt, 1, odd_text.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, good_text.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  DevServer server;
  ASSERT_NO_FATAL_FAILURE(StartServer(server, 0));
  ASSERT_NO_FATAL_FAILURE(StartService(server));
  std::set<std::string> expected = {"good"};
  if (GetParam().decodable) expected.insert("odd");
  EXPECT_TRUE(AwaitDelivered(server, expected).empty());
  EXPECT_TRUE(QueueEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Ids, ServiceOddIdTest,
    testing::Values(OddIdCase{"text_undecodable", "'abc'", false},
                    OddIdCase{"text_decodable", "'abc'", true},
                    OddIdCase{"real_undecodable", "1.5", false},
                    OddIdCase{"real_decodable", "1.5", true},
                    OddIdCase{"beyond_32_bits_undecodable", "4294967296", false},
                    OddIdCase{"beyond_32_bits_decodable", "4294967296", true}),
    [](const testing::TestParamInfo<OddIdCase> &info) { return std::string(info.param.name); });

// The disk fills while rows wait for a server that is down: reports fail
// cleanly, and once there is room again the worker delivers the waiting rows
// on its own, with none left marked as being sent.
TEST_F(ServiceQueueTest, AFullDiskStopsNothingForGood) {
  testsupport::DiskFullVfs disk;
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(StartThenLoseTheServer(&port));
  for (const char *text : {"waiting-1", "waiting-2"}) {
    ASSERT_EQ(service_->RmtLog("INFO", "queue", text), QZE_OK);
  }

  disk.SetFull(true);
  EXPECT_EQ(service_->RmtLog("INFO", "queue", "no room"), QZE_DATABASE_ERROR);
  DevServer back;
  ASSERT_NO_FATAL_FAILURE(StartServer(back, port));
  // The worker meets the full disk at least once more before room returns.
  const int failed = disk.FailedWrites();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return disk.FailedWrites() > failed; }, 30s));
  disk.SetFull(false);

  // No further report call: the worker tries again by itself.
  EXPECT_TRUE(AwaitDelivered(back, {"waiting-1", "waiting-2"}).empty());
  EXPECT_TRUE(QueueEmpty());
  for (const std::string &text : delivered_) EXPECT_NE(text, "no room");
  // Every connection through the file system stand-in closes before it goes.
  EXPECT_EQ(service_->Stop(), QZE_OK);
  service_.reset();
  service::WithState([](service::ProcessState &state) { state.db.reset(); });
}

// The records fill the disk to its last byte while the server is down, and a
// little room comes back (enough for a write of one row, not for one of
// many) or none does. Once the server is back every accepted record arrives,
// once, with no further report call, and the queue ends empty.
class ServiceFullDiskTest : public ServiceQueueTest,
                            public testing::WithParamInterface<long long> {};

TEST_P(ServiceFullDiskTest, AQueueThatFilledTheDiskIsDeliveredWhole) {
  testsupport::DiskFullVfs disk;
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(StartThenLoseTheServer(&port));
  // Records of more than half a page: a write of many touches as many pages.
  disk.SetCapacity(disk.UsedBytes() + 160 * 1024);
  const std::string filler(2500, 'f');
  std::map<std::string, int> arrivals;
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 10000) << "the disk never fills";
    const std::string text = "full-" + std::to_string(i) + "-" + filler;
    if (service_->RmtLog("INFO", "queue", text.c_str()) != QZE_OK) break;
    arrivals[text] = 0;
  }
  ASSERT_GT(arrivals.size(), 16u);
  disk.SetCapacity(disk.UsedBytes() + GetParam());

  DevServer back;
  ASSERT_NO_FATAL_FAILURE(StartServer(back, port));
  size_t distinct = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while ((distinct < arrivals.size() || e2e::QueuedRows(QueuePath()) != 0) &&
         std::chrono::steady_clock::now() < end) {
    const std::string line = back.NextLine(1s);
    const size_t at = line.find(", text=");
    if (line.rfind("recv ", 0) != 0 || at == std::string::npos) continue;
    const size_t begin = at + 7;
    const auto arrival = arrivals.find(line.substr(begin, line.find(',', begin) - begin));
    if (arrival != arrivals.end() && arrival->second++ == 0) ++distinct;
  }
  EXPECT_EQ(distinct, arrivals.size());
  EXPECT_EQ(e2e::QueuedRows(QueuePath()), 0);
  for (const auto &[text, count] : arrivals) EXPECT_EQ(count, 1) << text.substr(0, 12);
  // Every connection through the file system stand-in closes before it goes.
  EXPECT_EQ(service_->Stop(), QZE_OK);
  service_.reset();
  service::WithState([](service::ProcessState &state) { state.db.reset(); });
}

INSTANTIATE_TEST_SUITE_P(RoomGivenBack, ServiceFullDiskTest, testing::Values(32 * 1024, 0),
                         [](const testing::TestParamInfo<long long> &info) {
                           return info.param == 0 ? std::string("none")
                                                  : std::to_string(info.param / 1024) + "KiB";
                         });

// The longest record a report may queue, as a kvl line, is queued and
// delivered; one byte more is refused and nothing is queued.
using ServiceLimitTest = servicetest::ServiceImpTest;

TEST_F(ServiceLimitTest, RecordsAreBoundedByTheirKvlLine) {
  using testsupport::PeerStep;
  testsupport::PeerScript script = servicetest::Connect(servicetest::Accepted());
  for (int i = 0; i < 2; ++i) {
    script.push_back(PeerStep::ExpectLine());
    script.push_back(PeerStep::Send(servicetest::KvlLine(kvProgBehaviorResp{})));
  }
  script.push_back(PeerStep::Silent());
  // The long line is written, read back, decoded and written again before it
  // travels, which under the sanitizer on a busy machine takes as long as it
  // takes: the peer and the test wait without a bound of their own, and the
  // test program's time-out catches a hang.
  testsupport::LoopbackPeer peer({script}, std::chrono::hours(1));
  ASSERT_NO_FATAL_FAILURE(StartAgainst(peer));
  ASSERT_TRUE(servicetest::PeerSaw(peer, "kvProgBehavior"));

  // Plain letters are written as they are: the line is a fixed frame around
  // the text. The frame's time field has the same width whatever the time.
  kvSuggest sample{};
  sample.t_create = static_cast<int32_t>(time(nullptr));
  sample.suggest = "a";
  const size_t frame = servicetest::KvlText(sample).size() - 1;
  const std::string longest(CQZServiceImp::kMaxRecordBytes - frame, 'a');
  const std::string over = longest + "a";
  EXPECT_EQ(service_->SetSuggest(over.data(), static_cast<int>(over.size())), QZE_INVALID_PARAMTER);
  EXPECT_EQ(
      service_->RmtLog("t", "k", std::string(CQZServiceImp::kMaxRecordBytes + 1, 'b').c_str()),
      QZE_INVALID_PARAMTER);
  EXPECT_TRUE(Queued<kvSuggest>().empty());
  EXPECT_TRUE(Queued<kvRmtLog>().empty());
  ASSERT_EQ(service_->SetSuggest(longest.data(), static_cast<int>(longest.size())), QZE_OK);

  // The row goes once the peer has answered it. Counted, not read: copying
  // the long line at every look would hold up its delivery.
  while (e2e::QueuedRows(QueuePath()) != 0) std::this_thread::sleep_for(20ms);
  EXPECT_NE(peer.Received(0).find(longest), std::string::npos);
}

}  // namespace
}  // namespace service_queue_test
