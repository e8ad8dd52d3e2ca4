// The post-message delivery on the real machine: the queued records of the
// internal database go to a scripted kvl server in kvPostphoneMsg batches.
// The server answers each batch as the test says, so refusals, closes,
// silence and over-long answers come exactly where a case puts them.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/kvl_exchange.h"
#include "common/text_cut.h"
#include "post_msg_support.h"
#include "loopback_bind.h"
#include "updater/post_msg.h"
#include "updater/version_check.h"
#include "wait.h"

namespace machine_test {
namespace post_msg_test {
namespace {

using live_update::op_false;
using live_update::op_true;
using vercheck_test::FromKvl;
using vercheck_test::KvlText;

// What the server does with one batch line.
struct Reply {
  enum Kind { kSend, kClose, kSilent } kind = kSend;
  std::string line;  // kSend: written as it is (with its LF)
};

// A kvl server on 127.0.0.1 taking connections one after another. Each
// connection's first bytes are its preface; then every line is a batch,
// answered by reply(n), n counting the batches of every connection from 0.
// A connection ends when the client closes it (kSilent waits for that) or on
// kClose. After max_connections connections the listener closes, so a
// further connect is refused.
class KvlServer {
 public:
  struct Batch {
    int connection;
    std::string line;
  };

  explicit KvlServer(std::function<Reply(int batch)> reply, int max_connections = 1000)
      : reply_(std::move(reply)), max_connections_(max_connections) {
    int port = 0;
    fd_ = testsupport::BindLoopback(&port);
    if (fd_ < 0 || listen(fd_, 8) != 0 || pipe2(stop_, O_CLOEXEC) != 0) return;
    port_ = port;
    thread_ = std::thread([this] { Run(); });
  }
  ~KvlServer() {
    if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  KvlServer(const KvlServer &) = delete;
  KvlServer &operator=(const KvlServer &) = delete;

  bool Listening() const { return port_ != 0; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<Batch> Batches() {
    std::lock_guard<std::mutex> hold(mutex_);
    return batches_;
  }
  // The preface bytes each connection began with.
  std::vector<std::string> Prefaces() {
    std::lock_guard<std::mutex> hold(mutex_);
    return prefaces_;
  }
  // Connections the client closed.
  int ClosedByClient() {
    std::lock_guard<std::mutex> hold(mutex_);
    return closed_by_client_;
  }

 private:
  // True when fd is readable; false when the server is being destroyed or
  // 10 s pass.
  bool Wait(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return poll(fds, 2, 10000) > 0 && !(fds[1].revents & POLLIN);
  }
  void Run() {
    for (int accepted = 0; accepted < max_connections_ && Wait(fd_);) {
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      Serve(conn, accepted++);
      close(conn);
    }
    close(fd_);
    fd_ = -1;
  }
  // Reads until in holds count bytes, or an LF when count is 0; false when
  // the client closed (counted) or the wait ended.
  bool Fill(int conn, std::string &in, size_t count) {
    while (count ? in.size() < count : in.find('\n') == std::string::npos) {
      char buf[65536];
      if (!Wait(conn)) return false;
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) {
        std::lock_guard<std::mutex> hold(mutex_);
        ++closed_by_client_;
        return false;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void Serve(int conn, int index) {
    std::string in;
    const size_t preface = sizeof kKvlPreface - 1;
    const bool whole = Fill(conn, in, preface);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      prefaces_.push_back(in.substr(0, preface));
    }
    if (!whole) return;
    in.erase(0, preface);
    while (Fill(conn, in, 0)) {
      const size_t end = in.find('\n');
      int number = 0;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        number = static_cast<int>(batches_.size());
        batches_.push_back({index, in.substr(0, end)});
      }
      in.erase(0, end + 1);
      const Reply reply = reply_(number);
      if (reply.kind == Reply::kClose) return;
      if (reply.kind == Reply::kSilent) {
        std::string rest;
        while (Fill(conn, rest, 0)) rest.clear();
        return;
      }
      for (size_t sent = 0; sent < reply.line.size();) {
        const ssize_t n =
            send(conn, reply.line.data() + sent, reply.line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
  }

  std::function<Reply(int)> reply_;
  int max_connections_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Batch> batches_;
  std::vector<std::string> prefaces_;
  int closed_by_client_ = 0;
};

// ---- Answers -------------------------------------------------------------------------

Reply Answer(int code, const std::string &description = "") {
  kvPostphoneMsgResp resp{};
  resp.err.code = code;
  resp.err.description = description;
  return {Reply::kSend, KvlText(resp) + "\r\n"};
}
Reply Accept() {
  return Answer(0);
}
Reply Refuse() {
  return Answer(7, "refused");
}
Reply OtherType() {
  kvUdpGetLastVerResp resp{};
  return {Reply::kSend, KvlText(resp) + "\r\n"};
}
Reply Garbage() {
  return {Reply::kSend, "this is no record\r\n"};
}
// An acceptance that would pass if it were cut at the cap and decoded.
Reply TooLong() {
  return Answer(0, std::string(updater::kKvlAnswerMaxBytes, 'x'));
}
Reply Close() {
  return {Reply::kClose, {}};
}
Reply Silent() {
  return {Reply::kSilent, {}};
}

// Every batch gets the same reply, except the one numbered at, which gets
// there.
std::function<Reply(int)> AllBut(Reply all, int at, Reply there) {
  return [=](int batch) { return batch == at ? there : all; };
}

class PostMsgTest : public PostMsgQueueTest {
 protected:
  // One run of the machine in post-message mode (a new host row, so the
  // database is opened again first); ExcPostMsg's result, -1 when the
  // machine never got there.
  int Run() {
    QZUpdateStart start = GoodStart();
    start.mode = UDP_MODE_POST_MSG;
    WriteDatabase({{ST_PRG_ATTACH, start, GoodHost()}});
    int result = -1;
    steps_.SetHook(live_update::chk_start_param_pm,
                   [](CBizLiveUpdater &m) { return updater::ChkStartParamPm(m); });
    steps_.SetHook(live_update::exc_post_msg, [&result](CBizLiveUpdater &m) {
      result = updater::ExcPostMsg(m);
      return result;
    });
    machine_.reset();
    machine_ = MakeMachine(ArgvWithDb(), &steps_);
    machine_->SetKvlTimeoutMs(timeout_ms_);
    machine_->SetPostMsgPauseMs(20);
    EXPECT_TRUE(machine_->Start());
    EXPECT_EQ(machine_->endings, std::vector<int>{0});
    return result;
  }

  // The batch line decoded: its fixed fields checked, its records split at
  // the NULs and each checked to decode as the record type queued.
  std::vector<std::string> Records(const std::string &line) {
    kvPostphoneMsg batch{};
    EXPECT_TRUE(FromKvl(line, &batch)) << line.substr(0, 200);
    EXPECT_EQ(batch.login_id, kLoginId);
    EXPECT_EQ(batch.prj_id, kPrjId);
    EXPECT_EQ(batch.prg_id, kPrgId);
    EXPECT_EQ(std::string(batch.version), kLongVersion.substr(0, sizeof batch.version - 1));
    std::vector<std::string> records;
    const std::string data(batch.vec_data.begin(), batch.vec_data.end());
    EXPECT_TRUE(data.empty() || data.back() == '\0');
    for (size_t from = 0; from < data.size();) {
      const size_t end = data.find('\0', from);
      records.push_back(data.substr(from, end - from));
      from = end + 1;
    }
    EXPECT_EQ(batch.total_msg, static_cast<int>(records.size()));
    for (const std::string &record : records) {
      kvRmtLog log{};
      kvBugReport bug{};
      EXPECT_TRUE(FromKvl(record, &log) || FromKvl(record, &bug)) << record;
    }
    return records;
  }
  // The queued texts from..to-1.
  std::vector<std::string> Texts(size_t from, size_t to) const {
    return {texts_.begin() + static_cast<std::ptrdiff_t>(from),
            texts_.begin() + static_cast<std::ptrdiff_t>(to)};
  }
  std::string Lines() { return machine_ ? machine_->AllLines() : ""; }

  // Long enough for any answer under load; short only where the wait must run out.
  int timeout_ms_ = 10000;
  std::unique_ptr<CTracedLiveUpdater> machine_;
};

// ---- Delivery --------------------------------------------------------------------------

// Every queued record goes out once, in queue order, in batches of at most
// ten on the one connection, and the queue ends empty. No row at all: the
// preface, then the close.
TEST_F(PostMsgTest, DeliversEveryRowInBatchesOfTen) {
  struct Case {
    int rows;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {{0, {}}, {1, {1}}, {10, {10}}, {25, {10, 10, 5}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows");
    std::remove(DbPath().c_str());
    KvlServer server([](int) { return Accept(); });
    ASSERT_TRUE(server.Listening());
    Queue(c.rows, server.Address());
    EXPECT_EQ(Run(), op_true) << Lines();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.ClosedByClient() == 1; }));
    EXPECT_EQ(server.Prefaces(), std::vector<std::string>{kKvlPreface});
    const std::vector<KvlServer::Batch> batches = server.Batches();
    ASSERT_EQ(batches.size(), c.sizes.size());
    size_t next = 0;
    for (size_t i = 0; i < batches.size(); ++i) {
      EXPECT_EQ(batches[i].connection, 0);
      EXPECT_EQ(Records(batches[i].line), Texts(next, next + c.sizes[i]));
      next += c.sizes[i];
    }
    EXPECT_EQ(States(), std::string(static_cast<size_t>(c.rows), 'D'));
    EXPECT_FALSE(machine_->Logged("fail at")) << Lines();
  }
}

// The rows as a run of letters: {{'D', 10}, {'P', 5}}.
std::string Letters(std::initializer_list<std::pair<char, int>> runs) {
  std::string out;
  for (const auto &[letter, count] : runs) out.append(static_cast<size_t>(count), letter);
  return out;
}

// An answer that is a record but no acceptance ends the delivery at once:
// the batches before stay deleted, the refused one's rows stay PENDING_SEND
// for the next Open, and the rows read ahead after it are NORMAL again.
TEST_F(PostMsgTest, ARefusalEndsTheDeliveryAndKeepsTheRefusedRows) {
  const std::pair<const char *, Reply> cases[] = {{"nonzero code", Refuse()},
                                                  {"another record type", OtherType()}};
  for (const auto &[name, reply] : cases) {
    SCOPED_TRACE(name);
    std::remove(DbPath().c_str());
    KvlServer server(AllBut(Accept(), 1, reply));
    ASSERT_TRUE(server.Listening());
    Queue(25, server.Address());
    EXPECT_EQ(Run(), op_false) << Lines();
    EXPECT_EQ(server.Batches().size(), 2u);
    EXPECT_EQ(server.Prefaces().size(), 1u);
    EXPECT_EQ(States(), Letters({{'D', 10}, {'P', 10}, {'N', 5}}));
    EXPECT_TRUE(machine_->Logged("fail at 'post_msg.cpp'")) << Lines();
  }
}

// A batch whose exchange failed costs one attempt: its rows stay
// PENDING_SEND, and the next batches go out on a new connection, preface
// first, so no late answer to the failed batch can pass for theirs. An answer
// over the cap is such a failure, never cut and read as an acceptance. The
// next run (its Open puts the rows back) delivers the failed batch.
TEST_F(PostMsgTest, AFailedExchangeCostsOneAttemptAndTheRestGoOnANewConnection) {
  const std::pair<const char *, Reply> cases[] = {{"the server closes", Close()},
                                                  {"a garbage answer", Garbage()},
                                                  {"an over-long answer", TooLong()}};
  for (const auto &[name, reply] : cases) {
    SCOPED_TRACE(name);
    std::remove(DbPath().c_str());
    KvlServer server(AllBut(Accept(), 0, reply));
    ASSERT_TRUE(server.Listening());
    Queue(25, server.Address());
    EXPECT_EQ(Run(), op_true) << Lines();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.ClosedByClient() >= 1; }));
    EXPECT_EQ(server.Prefaces(), (std::vector<std::string>{kKvlPreface, kKvlPreface}));
    std::vector<KvlServer::Batch> batches = server.Batches();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].connection, 0);
    EXPECT_EQ(Records(batches[0].line), Texts(0, 10));
    EXPECT_EQ(batches[1].connection, 1);
    EXPECT_EQ(Records(batches[1].line), Texts(10, 20));
    EXPECT_EQ(batches[2].connection, 1);
    EXPECT_EQ(Records(batches[2].line), Texts(20, 25));
    EXPECT_EQ(States(), Letters({{'P', 10}, {'D', 15}}));
    EXPECT_TRUE(machine_->Logged("fail at 'post_msg.cpp'")) << Lines();

    EXPECT_EQ(Run(), op_true) << Lines();
    batches = server.Batches();
    ASSERT_EQ(batches.size(), 4u);
    EXPECT_EQ(batches[3].connection, 2);
    EXPECT_EQ(Records(batches[3].line), Texts(0, 10));
    EXPECT_EQ(States(), Letters({{'D', 25}}));
  }
}

// The third failed attempt ends the delivery, whether the server stays
// silent (each attempt on a connection of its own) or cannot be reached
// again (a failed reconnect is an attempt too). The failed batches' rows stay
// PENDING_SEND, the rows read ahead are NORMAL again.
TEST_F(PostMsgTest, TheThirdFailedAttemptEndsTheDelivery) {
  struct Case {
    const char *name;
    Reply reply;
    int max_connections;
    int timeout_ms;
    int rows;
    size_t batches;
    std::string states;
  };
  const Case cases[] = {
      {"a silent server", Silent(), 1000, 300, 35, 3, Letters({{'P', 30}, {'N', 5}})},
      {"no server after a close", Close(), 1, 10000, 25, 1, Letters({{'P', 10}, {'N', 15}})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(DbPath().c_str());
    KvlServer server([&c](int) { return c.reply; }, c.max_connections);
    timeout_ms_ = c.timeout_ms;
    ASSERT_TRUE(server.Listening());
    Queue(c.rows, server.Address());
    EXPECT_EQ(Run(), op_false) << Lines();
    const std::vector<KvlServer::Batch> batches = server.Batches();
    ASSERT_EQ(batches.size(), c.batches);
    for (size_t i = 0; i < batches.size(); ++i) {
      EXPECT_EQ(batches[i].connection, static_cast<int>(i));
      EXPECT_EQ(Records(batches[i].line), Texts(10 * i, 10 * i + 10));
    }
    EXPECT_EQ(States(), c.states);
  }
}

// Without a connection nothing is taken from the queue.
TEST_F(PostMsgTest, WithoutAServerTheRowsAreUntouched) {
  const char *const addresses[] = {"127.0.0.1:1", "127.0.0.1", ""};
  for (const char *address : addresses) {
    SCOPED_TRACE(address);
    std::remove(DbPath().c_str());
    Queue(3, address);
    EXPECT_EQ(Run(), op_false) << Lines();
    EXPECT_EQ(States(), "NNN");
    EXPECT_TRUE(machine_->Logged("fail at 'post_msg.cpp'")) << Lines();
  }
}

// ---- Start check -----------------------------------------------------------------------

TEST_F(PostMsgTest, StartCheckNeedsAnExistingDatabase) {
  Queue(0, "127.0.0.1:1");
  struct Case {
    const char *name;
    std::string path;
    int result;
  };
  const Case cases[] = {{"empty path", "", op_false},
                        {"missing file", dir() + "/missing.qz", op_false},
                        {"existing file", DbPath(), op_true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CTracedLiveUpdater machine(&root_, xml_.get(), {dir() + "/QzUpdater", c.path}, &steps_);
    // get_start_param takes the path from the command line.
    live_update::Handlers()[live_update::get_start_param - 1](&machine, 0);
    EXPECT_EQ(updater::ChkStartParamPm(machine), c.result);
  }
}

}  // namespace
}  // namespace post_msg_test
}  // namespace machine_test
