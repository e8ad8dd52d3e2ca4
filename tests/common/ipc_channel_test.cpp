#include "common/ipc_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_capture.h"
#include "ipc_files.h"
#include "wait.h"

namespace ipc_channel_test {
namespace {

// Test processes run side by side, so every endpoint name carries the pid.
std::string Unique(const std::string &tag) {
  return tag + std::to_string(getpid());
}

std::string ObjectFile(const std::string &name) {
  return "/dev/shm/" + plat::IpcObjectName(name.c_str()).substr(1);
}

// The semaphore of a channel's area.
std::string SemaphoreFile(const std::string &area) {
  return testsupport::SemaphoreFile("semaphore-" + area);
}

using testsupport::Exists;
using testsupport::Mode;

// Answers "re:" + the request and counts its calls in the user data.
char *ReplyHandler(const char *text, int length, int *reply_length, void *user_data) {
  ++*static_cast<std::atomic<int> *>(user_data);
  const std::string reply = "re:" + std::string(text, static_cast<size_t>(length));
  *reply_length = static_cast<int>(reply.size());
  return strdup(reply.c_str());
}

char *SilentHandler(const char *, int, int *, void *user_data) {
  ++*static_cast<std::atomic<int> *>(user_data);
  return nullptr;
}

// Answers with a text larger than any area.
char *OversizeHandler(const char *, int, int *reply_length, void *user_data) {
  ++*static_cast<std::atomic<int> *>(user_data);
  const std::string reply(CEasyIpcWriter::kMaxAreaSize, 'x');
  *reply_length = static_cast<int>(reply.size());
  return strdup(reply.c_str());
}

// A serving endpoint with its thread, stopped and joined when it goes. The
// handler's user data is the call count unless given.
class Server {
 public:
  Server(const std::string &name, CEasyIpcHandler handler, void *user_data = nullptr) {
    created_ = ipc_.CreateServer(name.c_str(), handler, 0, user_data ? user_data : &calls_);
    if (created_) {
      thread_ = std::thread([this] {
        ipc_.RunServer();
        finished_ = true;
      });
    }
  }
  ~Server() {
    ipc_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  bool created() const { return created_; }
  int calls() const { return calls_.load(); }
  bool finished() const { return finished_.load(); }

 private:
  CEasyIpc ipc_;
  std::atomic<int> calls_{0};
  std::atomic<bool> finished_{false};
  bool created_ = false;
  std::thread thread_;
};

// Holds a reply and frees it.
struct Reply {
  ~Reply() { CEasyIpc::FreeMessage(text); }
  char *text = nullptr;
  int length = -1;
};

TEST(CEasyIpc, EndpointNames) {
  CEasyIpc ipc;
  std::atomic<int> calls{0};
  EXPECT_FALSE(ipc.CreateClient("", 0));
  EXPECT_FALSE(ipc.CreateClient(nullptr, 0));
  EXPECT_FALSE(ipc.CreateServer("", ReplyHandler, 0, &calls));
  EXPECT_FALSE(ipc.CreateServer(Unique("nohandler").c_str(), nullptr, 0, &calls));
  const std::string longest = Unique("n") + std::string(127 - Unique("n").size(), 'x');
  EXPECT_FALSE(ipc.CreateClient((longest + "x").c_str(), 0));
  ASSERT_TRUE(ipc.CreateClient(longest.c_str(), 0));
  EXPECT_TRUE(Exists(ObjectFile("srv-" + longest)));
  EXPECT_TRUE(Exists(SemaphoreFile("srv-" + longest)));
  ipc.Close();
  EXPECT_FALSE(Exists(ObjectFile("srv-" + longest)));
  EXPECT_FALSE(Exists(SemaphoreFile("srv-" + longest)));
}

TEST(CEasyIpc, EchoServerRepliesWithTheBufferSizeRule) {
  const std::string name = Unique("echo");
  Server server(name, ReplyHandler);
  ASSERT_TRUE(server.created());
  CEasyIpc client;
  ASSERT_TRUE(client.CreateClient(name.c_str(), 0));
  // Request texts whose replies ("re:" + text) end on and around 8-byte steps.
  for (const std::string text : {"", "a", "abcd", "abcde", "abcdefghijkl", "abcdefghijklm"}) {
    Reply reply;
    testsupport::CaptureConsole();
    reply.text = client.Request(text.c_str(), &reply.length, 5);
    const std::string out = testsupport::CapturedConsole();
    ASSERT_NE(reply.text, nullptr) << text;
    const std::string expected = "re:" + text;
    EXPECT_EQ(std::string(reply.text), expected);
    EXPECT_EQ(reply.length, static_cast<int>(expected.size()));
    EXPECT_NE(out.find("pre semaphore: 0\n"), std::string::npos) << out;
    // Every byte of (length / 8) * 8 + 8 belongs to the buffer (ASan checks)
    // and the tail is zero.
    const size_t size = expected.size() / 8 * 8 + 8;
    for (size_t i = expected.size(); i < size; ++i) EXPECT_EQ(reply.text[i], 0) << i;
  }
  EXPECT_EQ(server.calls(), 6);
}

TEST(CEasyIpc, RequestWithoutServerPostsNothing) {
  const std::string name = Unique("alone");
  CEasyIpc client;
  ASSERT_TRUE(client.CreateClient(name.c_str(), 0));
  Reply reply;
  testsupport::CaptureConsole();
  reply.text = client.Request("hello", &reply.length, 1);
  EXPECT_EQ(testsupport::CapturedConsole(), "");
  EXPECT_EQ(reply.text, nullptr);
  EXPECT_EQ(reply.length, 0);
  CEasyIpcReader peer;
  ASSERT_TRUE(peer.Open(("srv-" + name).c_str(), CEasyIpc::kReaderView));
  Reply posted;
  posted.text = peer.Read(&posted.length, 0);
  EXPECT_EQ(posted.text, nullptr);
  // Without a name nothing is tried.
  CEasyIpc unnamed;
  EXPECT_EQ(unnamed.Request("x", nullptr, 1), nullptr);
}

// A request whose console lines are not under test; its reply, or "(none)".
std::string Ask(CEasyIpc &client, const char *text, int seconds = 5) {
  Reply reply;
  testsupport::CaptureConsole();
  reply.text = client.Request(text, &reply.length, seconds);
  testsupport::CapturedConsole();
  return reply.text ? std::string(reply.text) : "(none)";
}

// A one-second request; true when no reply came.
bool RequestGetsNoReply(CEasyIpc &client) {
  return Ask(client, "hello", 1) == "(none)";
}

TEST(CEasyIpc, UnansweredRequestTimesOut) {
  const std::string name = Unique("silent");
  Server server(name, SilentHandler);
  ASSERT_TRUE(server.created());
  CEasyIpc client;
  ASSERT_TRUE(client.CreateClient(name.c_str(), 0));
  EXPECT_TRUE(RequestGetsNoReply(client));
  EXPECT_EQ(server.calls(), 1);
}

TEST(CEasyIpc, FailedPostEndsTheServer) {
  const std::string name = Unique("oversize");
  Server server(name, OversizeHandler);
  ASSERT_TRUE(server.created());
  CEasyIpc client;
  ASSERT_TRUE(client.CreateClient(name.c_str(), 0));
  EXPECT_TRUE(RequestGetsNoReply(client));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return server.finished(); }));
  EXPECT_EQ(server.calls(), 1);
}

TEST(CEasyIpc, ServerStopsWhileNoClientExists) {
  // Destroying the server stops and joins it while it retries the open.
  Server server(Unique("waiting"), ReplyHandler);
  ASSERT_TRUE(server.created());
}

TEST(CEasyIpcReader, MissingSemaphoreFailsAndLeavesNothing) {
  const std::string name = Unique("nosem");
  plat::SharedMemory area;
  ASSERT_TRUE(area.Create(name.c_str(), CEasyIpcWriter::kMinAreaSize));
  CEasyIpcReader reader;
  EXPECT_FALSE(reader.Open(name.c_str(), CEasyIpc::kReaderView));
  EXPECT_FALSE(reader.IsOpen());
  EXPECT_FALSE(Exists(SemaphoreFile(name)));
  EXPECT_EQ(reader.Read(nullptr, 0), nullptr);
}

TEST(CEasyIpcWriter, AreaSizeTable) {
  const struct {
    int64_t asked;
    size_t made;
  } rows[] = {
      {-1, 0x100000},
      {0, 0x100000},
      {4096, 0x100000},
      {0x100001, 0x100001},
      {16 * 0x100000, 16 * 0x100000},
      {int64_t{1} << 40, CEasyIpcWriter::kMaxAreaSize},
  };
  for (const auto &row : rows)
    EXPECT_EQ(CEasyIpcWriter::AreaSize(row.asked), row.made) << row.asked;

  // The cap holds for the area made: a view past it is refused.
  const std::string name = Unique("capped");
  CEasyIpcWriter writer;
  ASSERT_TRUE(writer.Create(name.c_str(), int64_t{1} << 40));
  CEasyIpcReader reader;
  EXPECT_TRUE(reader.Open(name.c_str(), CEasyIpcWriter::kMaxAreaSize));
  EXPECT_FALSE(reader.Open(name.c_str(), CEasyIpcWriter::kMaxAreaSize + 4096));
}

TEST(CEasyIpcWriter, PostLimits) {
  CEasyIpcWriter unmade;
  EXPECT_FALSE(unmade.Post("x"));

  const std::string name = Unique("limits");
  CEasyIpcWriter writer;
  ASSERT_TRUE(writer.Create(name.c_str(), 0));
  // The text must fit with its NUL.
  const std::string too_long(CEasyIpcWriter::kMinAreaSize, 'x');
  testsupport::CaptureConsole();
  EXPECT_FALSE(writer.Post(too_long.c_str()));
  EXPECT_EQ(testsupport::CapturedConsole(), "");
  testsupport::CaptureConsole();
  EXPECT_TRUE(writer.Post(too_long.c_str() + 1));
  EXPECT_TRUE(writer.Post("second"));
  EXPECT_EQ(testsupport::CapturedConsole(), "pre semaphore: 0\npre semaphore: 1\n");

  for (int count = 2; count < CEasyIpcWriter::kMaxCount; ++count) {
    testsupport::CaptureConsole();
    ASSERT_TRUE(writer.Post("more"));
    testsupport::CapturedConsole();
  }
  testsupport::CaptureConsole();
  EXPECT_FALSE(writer.Post("one too many"));
  EXPECT_EQ(testsupport::CapturedConsole(), "two much semaphore, pre_semaphore is zero: 3600\n");
  // The refused text did not replace the last one.
  CEasyIpcReader reader;
  ASSERT_TRUE(reader.Open(name.c_str(), CEasyIpc::kReaderView));
  Reply reply;
  reply.text = reader.Read(&reply.length, 0);
  ASSERT_NE(reply.text, nullptr);
  EXPECT_STREQ(reply.text, "more");
}

TEST(CEasyIpcReader, TextWithoutNulIsReadUpToTheViewEnd) {
  const std::string name = Unique("nonul");
  plat::SharedMemory area;
  plat::NamedSemaphore semaphore;
  ASSERT_TRUE(semaphore.Create(("semaphore-" + name).c_str(), 0));
  ASSERT_TRUE(area.Create(name.c_str(), CEasyIpc::kReaderView));
  std::memset(area.Data(), 'x', area.Size());
  ASSERT_EQ(semaphore.Post(), 0);
  CEasyIpcReader reader;
  ASSERT_TRUE(reader.Open(name.c_str(), CEasyIpc::kReaderView));
  Reply reply;
  reply.text = reader.Read(&reply.length, 1);
  ASSERT_NE(reply.text, nullptr);
  EXPECT_EQ(reply.length, static_cast<int>(CEasyIpc::kReaderView));
  EXPECT_EQ(reply.text[CEasyIpc::kReaderView], 0);
  EXPECT_EQ(reply.text[CEasyIpc::kReaderView - 1], 'x');
}

TEST(CEasyIpcWriter, ReplacesWhatACrashedWriterLeft) {
  const std::string name = Unique("crashed");
  const std::string area_name = plat::IpcObjectName(name.c_str());
  const std::string sem_name = plat::IpcObjectName(("semaphore-" + name).c_str());
  const int fd = shm_open(area_name.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, CEasyIpc::kReaderView), 0);
  ASSERT_EQ(pwrite(fd, "stale", 6, 0), 6);
  close(fd);
  sem_t *sem = sem_open(sem_name.c_str(), O_CREAT, 0600, 3);
  ASSERT_NE(sem, SEM_FAILED);
  sem_close(sem);

  CEasyIpcWriter writer;
  ASSERT_TRUE(writer.Create(name.c_str(), 0));
  CEasyIpcReader reader;
  ASSERT_TRUE(reader.Open(name.c_str(), CEasyIpc::kReaderView));
  Reply none;
  none.text = reader.Read(&none.length, 0);
  EXPECT_EQ(none.text, nullptr);  // no count carried over
  testsupport::CaptureConsole();
  ASSERT_TRUE(writer.Post("fresh"));
  EXPECT_EQ(testsupport::CapturedConsole(), "pre semaphore: 0\n");
  Reply fresh;
  fresh.text = reader.Read(&fresh.length, 1);
  ASSERT_NE(fresh.text, nullptr);
  EXPECT_STREQ(fresh.text, "fresh");
}

TEST(CEasyIpc, ServerFollowsARecreatedClientArea) {
  const std::string name = Unique("recreated");
  Server server(name, ReplyHandler);
  ASSERT_TRUE(server.created());
  auto crashed = std::make_unique<CEasyIpc>();
  ASSERT_TRUE(crashed->CreateClient(name.c_str(), 0));
  ASSERT_EQ(Ask(*crashed, "one"), "re:one");  // the server holds this srv area now

  // A new requesting side re-creates the area while the old one still exists.
  CEasyIpc client;
  ASSERT_TRUE(client.CreateClient(name.c_str(), 0));
  EXPECT_EQ(Ask(client, "two"), "re:two");
  // The old side going away must not take the new side's objects.
  crashed.reset();
  EXPECT_TRUE(Exists(ObjectFile("srv-" + name)));
  EXPECT_TRUE(Exists(SemaphoreFile("srv-" + name)));
  EXPECT_EQ(Ask(client, "three"), "re:three");
  EXPECT_EQ(server.calls(), 3);
}

TEST(CEasyIpc, ExchangeBetweenTwoProcesses) {
  const std::string name = Unique("fork");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The requesting side, which makes its area once the server exists; its
    // result is the exit status.
    int status = 0;
    {
      testsupport::WaitUntil([&] { return Exists(ObjectFile("client-" + name)); });
      CEasyIpc client;
      if (!client.CreateClient(name.c_str(), 0)) status |= 1;
      if (Mode(ObjectFile("srv-" + name)) != 0600 || Mode(SemaphoreFile("srv-" + name)) != 0600) {
        status |= 2;
      }
      int length = 0;
      char *reply = client.Request("ping", &length, 10);
      if (!reply || std::string(reply) != "re:ping" || length != 7) status |= 4;
      CEasyIpc::FreeMessage(reply);
    }
    _exit(status);
  }
  {
    Server server(name, ReplyHandler);
    ASSERT_TRUE(server.created());
    EXPECT_EQ(Mode(ObjectFile("client-" + name)), 0600u);
    EXPECT_EQ(Mode(SemaphoreFile("client-" + name)), 0600u);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(server.calls(), 1);
  }
  for (const char *side : {"srv-", "client-"}) {
    EXPECT_FALSE(Exists(ObjectFile(side + name))) << side;
    EXPECT_FALSE(Exists(SemaphoreFile(side + name))) << side;
  }
}

// ---- Texts left from an earlier exchange -----------------------------------

TEST(CEasyIpcReader, ExchangeNumberFollowsTheText) {
  const size_t min = CEasyIpcWriter::kMinAreaSize;
  const struct {
    const char *name;
    size_t text_length;
    size_t area;
    uint64_t posted;
    uint64_t wanted;  // 0: Read, which takes any text
    bool read;
    uint64_t seen;
  } rows[] = {
      {"short", 3, min, 77, 0, true, 77},
      {"reply_with_its_number", 3, min, 77, 77, true, 77},
      {"reply_with_another_number", 3, min, 76, 77, false, 0},
      {"number_just_fits", min - 9, min, 77, 0, true, 77},
      {"no_room_for_the_number", min - 8, min, 77, 0, true, 0},
      {"no_room_is_no_reply", min - 8, min, 77, 77, false, 0},
      {"number_past_the_view", CEasyIpc::kReaderView - 8, 2 * min, 77, 0, true, 0},
  };
  for (const auto &row : rows) {
    const std::string name = Unique("number-") + row.name;
    CEasyIpcWriter writer;
    ASSERT_TRUE(writer.Create(name.c_str(), static_cast<int64_t>(row.area))) << row.name;
    CEasyIpcReader reader;
    ASSERT_TRUE(reader.Open(name.c_str(), CEasyIpc::kReaderView)) << row.name;
    const std::string text(row.text_length, 't');
    testsupport::CaptureConsole();
    const bool posted = writer.Post(text.c_str(), row.posted);
    testsupport::CapturedConsole();
    ASSERT_TRUE(posted) << row.name;
    Reply reply;
    uint64_t seen = 12345;
    reply.text = row.wanted ? reader.ReadReply(row.wanted, &reply.length, 0)
                            : reader.Read(&reply.length, 0, nullptr, &seen);
    if (!row.wanted) {
      EXPECT_EQ(seen, row.seen) << row.name;
    }
    ASSERT_EQ(reply.text != nullptr, row.read) << row.name;
    if (row.read) {
      EXPECT_EQ(std::string(reply.text), text) << row.name;
    }
    // A text passed over is taken all the same.
    Reply again;
    again.text = reader.Read(&again.length, 0);
    EXPECT_EQ(again.text, nullptr) << row.name;
  }
}

// What a requester that died without closing leaves under area: the text
// posted `count` times.
void LeaveCrashedWriter(const std::string &area, const char *text, unsigned count) {
  const std::string area_name = plat::IpcObjectName(area.c_str());
  const std::string sem_name = plat::IpcObjectName(("semaphore-" + area).c_str());
  const int fd = shm_open(area_name.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, CEasyIpc::kReaderView), 0);
  const ssize_t size = static_cast<ssize_t>(std::strlen(text) + 1);
  ASSERT_EQ(pwrite(fd, text, static_cast<size_t>(size), 0), size);
  close(fd);
  sem_t *sem = sem_open(sem_name.c_str(), O_CREAT, 0600, count);
  ASSERT_NE(sem, SEM_FAILED);
  sem_close(sem);
}

// A request posted to "srv-N" before the server under N started.
class CEasyIpcStaleRequestTest : public testing::TestWithParam<bool> {};

TEST_P(CEasyIpcStaleRequestTest, NewServerNeverAnswersIt) {
  const bool requester_alive = GetParam();
  const std::string name = Unique(requester_alive ? "stale-alive" : "stale-crashed");
  const std::string area = "srv-" + name;
  CEasyIpcWriter stale;
  if (requester_alive) {
    ASSERT_TRUE(stale.Create(area.c_str(), 0));
    testsupport::CaptureConsole();
    ASSERT_TRUE(stale.Post("stale", 1));
    testsupport::CapturedConsole();
  } else {
    ASSERT_NO_FATAL_FAILURE(LeaveCrashedWriter(area, "stale", 1));
  }
  plat::NamedSemaphore stale_count;
  ASSERT_TRUE(stale_count.Open(("semaphore-" + area).c_str()));

  Server server(name, ReplyHandler);
  ASSERT_TRUE(server.created());
  // The server took the names, so it can only open an area made after it.
  EXPECT_FALSE(Exists(ObjectFile(area)));
  EXPECT_FALSE(Exists(SemaphoreFile(area)));
  CEasyIpc fresh;
  ASSERT_TRUE(fresh.CreateClient(name.c_str(), 0));
  EXPECT_EQ(Ask(fresh, "fresh"), "re:fresh");
  EXPECT_EQ(server.calls(), 1);
  EXPECT_EQ(stale_count.Value(), 1);

  // The stale requester going away leaves the fresh one's names.
  stale.Close();
  EXPECT_TRUE(Exists(ObjectFile(area)));
  EXPECT_TRUE(Exists(SemaphoreFile(area)));
  EXPECT_EQ(Ask(fresh, "again"), "re:again");
}

INSTANTIATE_TEST_SUITE_P(Requesters, CEasyIpcStaleRequestTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "alive" : "crashed");
                         });

// A reply that comes after its request timed out.
enum class LateReply {
  kLeftBeforeTheNextRequest,
  kPostedDuringTheNextRequest,
  kLeftByAServerThatStopped,
};

struct LateReplyCase {
  const char *name;
  LateReply late;
};

// The first request's reply waits for `until`; the later ones come at once.
struct Late {
  static char *Handle(const char *text, int length, int *reply_length, void *user_data) {
    auto *self = static_cast<Late *>(user_data);
    if (self->calls++ == 0) testsupport::WaitUntil([self] { return self->until(); });
    return ReplyHandler(text, length, reply_length, &self->replies);
  }

  std::atomic<int> calls{0};
  std::atomic<int> replies{0};
  std::function<bool()> until;
};

class CEasyIpcLateReplyTest : public testing::TestWithParam<LateReplyCase> {};

TEST_P(CEasyIpcLateReplyTest, IsNotTakenForTheNextRequest) {
  const LateReply late_reply = GetParam().late;
  const std::string name = Unique(std::string("late-") + GetParam().name);
  std::atomic<bool> timed_out{false};
  plat::NamedSemaphore requests;  // what waits for the server
  Late late;
  late.until = [&] {
    if (late_reply == LateReply::kPostedDuringTheNextRequest) return requests.Value() > 0;
    return timed_out.load();
  };
  auto server = std::make_unique<Server>(name, &Late::Handle, &late);
  ASSERT_TRUE(server->created());
  CEasyIpc client;
  ASSERT_TRUE(client.CreateClient(name.c_str(), 0));
  ASSERT_TRUE(requests.Open(("semaphore-srv-" + name).c_str()));
  plat::NamedSemaphore replies;
  ASSERT_TRUE(replies.Open(("semaphore-client-" + name).c_str()));

  ASSERT_EQ(Ask(client, "one", 1), "(none)");
  timed_out = true;
  if (late_reply != LateReply::kPostedDuringTheNextRequest) {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return replies.Value() == 1; }));
  }
  if (late_reply == LateReply::kLeftByAServerThatStopped) {
    server.reset();
    // No server: nothing to post to, and the reply it left answers nothing.
    EXPECT_EQ(Ask(client, "two", 1), "(none)");
    EXPECT_EQ(requests.Value(), 0);
    return;
  }
  EXPECT_EQ(Ask(client, "two"), "re:two");
  EXPECT_EQ(Ask(client, "three"), "re:three");
  EXPECT_EQ(late.replies.load(), 3);
  // Every reply was taken, so none is left to answer a later request.
  EXPECT_EQ(replies.Value(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CEasyIpcLateReplyTest,
    testing::Values(
        LateReplyCase{"left_before_the_next_request", LateReply::kLeftBeforeTheNextRequest},
        LateReplyCase{"posted_during_the_next_request", LateReply::kPostedDuringTheNextRequest},
        LateReplyCase{"left_by_a_server_that_stopped", LateReply::kLeftByAServerThatStopped}),
    [](const testing::TestParamInfo<LateReplyCase> &info) { return std::string(info.param.name); });

// Holds the request "held" until release() says so, and notes every request
// it handles.
struct Held {
  static char *Handle(const char *text, int length, int *reply_length, void *user_data) {
    auto *self = static_cast<Held *>(user_data);
    const std::string request(text, static_cast<size_t>(length));
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->handled.push_back(request);
    }
    if (request == "held") testsupport::WaitUntil([self] { return self->release(); });
    return ReplyHandler(text, length, reply_length, &self->calls);
  }

  std::vector<std::string> Handled() {
    std::lock_guard<std::mutex> lock(mutex);
    return handled;
  }

  std::mutex mutex;
  std::vector<std::string> handled;
  std::atomic<int> calls{0};
  std::function<bool()> release;
};

// While the server is slower on one request than the requester's time-out,
// the requester posts a second request, times out, and posts a third over
// the second, which the server never read: the semaphore counts two texts
// where one is left. The third is handled once, the second never.
TEST(CEasyIpc, RequestOverwrittenUnreadIsSkippedAndNoneIsHandledTwice) {
  const std::string name = Unique("overwritten");
  plat::NamedSemaphore requests;  // what waits for the server
  Held held;
  held.release = [&] { return requests.Value() == 2; };
  Server server(name, &Held::Handle, &held);
  ASSERT_TRUE(server.created());
  CEasyIpc client;
  ASSERT_TRUE(client.CreateClient(name.c_str(), 0));
  ASSERT_TRUE(requests.Open(("semaphore-srv-" + name).c_str()));

  ASSERT_EQ(Ask(client, "hello"), "re:hello");  // the requester's reader is open now
  // Time-out 0: one second of waiting for the reply.
  EXPECT_EQ(Ask(client, "held", 0), "(none)");
  EXPECT_EQ(Ask(client, "overwritten", 0), "(none)");
  EXPECT_EQ(Ask(client, "answered"), "re:answered");
  // Served in order: once this is answered, every count before it was taken.
  EXPECT_EQ(Ask(client, "after"), "re:after");
  EXPECT_EQ(held.Handled(), (std::vector<std::string>{"hello", "held", "answered", "after"}));
}

}  // namespace
}  // namespace ipc_channel_test
