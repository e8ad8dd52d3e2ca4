// The notices to the host against a test IPC server that answers by script,
// and the new version's parameter read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc_channel.h"
#include "common/text_cut.h"
#include "temp_dir.h"
#include "updater/version_check.h"
#include "vercheck_support.h"

namespace host_notice_test {
namespace {

using vercheck_test::FromKvl;
using vercheck_test::KvlText;
using vercheck_test::Root;

// kConfirm and kReject answer the request's id; kNone gives no reply; kNotAMsg sends text that is
// not KVL; kOtherClass sends a record of a class other than QZIpcMsg.
enum class ReplyKind { kConfirm, kReject, kNone, kNotAMsg, kOtherClass };

// The server's script: how it answers, and what it was sent.
struct Script {
  // The test thread sets the kind while the server thread reads it, so it is atomic.
  std::atomic<ReplyKind> kind{ReplyKind::kConfirm};
  // Guards requests: the server thread appends to it and the test thread reads it.
  std::mutex mutex;
  std::vector<std::string> requests;
};

// Runs on the server thread for each request: it records the raw text, then builds the reply the
// script's kind asks for.
char *Handler(const char *text, int length, int *reply_length, void *user_data) {
  Script &script = *static_cast<Script *>(user_data);
  const std::string request(text, static_cast<size_t>(length));
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    script.requests.push_back(request);
  }
  std::string reply;
  QZIpcMsg asked{};
  // The parse result is ignored; a request that does not parse leaves asked.id at 0.
  FromKvl(request, &asked);
  switch (script.kind.load()) {
    case ReplyKind::kConfirm:
    case ReplyKind::kReject: {
      QZIpcMsg answer{};
      answer.id = asked.id;
      answer.msg = script.kind == ReplyKind::kConfirm ? IPC_MSG_RET_CONFIRM : IPC_MSG_RET_REJECT;
      reply = KvlText(answer);
      break;
    }
    case ReplyKind::kNone:
      return nullptr;
    case ReplyKind::kNotAMsg:
      reply = "this is = = not kvl";
      break;
    case ReplyKind::kOtherClass: {
      QZHostModMD5 other{};
      CopyCut(other.module, "x");
      reply = KvlText(other);
      break;
    }
  }
  *reply_length = static_cast<int>(reply.size());
  // The reply goes back as a heap copy made by strdup, so it outlives the local string.
  return strdup(reply.c_str());
}

// A serving endpoint on its thread, stopped and joined when it goes.
class TestServer {
 public:
  TestServer(const std::string &name, Script *script) {
    created_ = ipc_.CreateServer(name.c_str(), Handler, 0, script);
    // The serving thread starts only when the endpoint was made; otherwise created() reports false
    // and nothing runs.
    if (created_) thread_ = std::thread([this] { ipc_.RunServer(); });
  }
  ~TestServer() {
    // Stop comes before the join, which waits for RunServer to return on its thread.
    ipc_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  bool created() const { return created_; }

 private:
  CEasyIpc ipc_;
  bool created_ = false;
  std::thread thread_;
};

// Endpoint names carry the pid and the test's name: tests run side by side.
std::string EndpointName() {
  // The pid keeps processes apart and the test name keeps tests apart, so no two live servers
  // share an endpoint.
  return "vercheck-" + std::to_string(getpid()) + "-" +
         testing::UnitTest::GetInstance()->current_test_info()->name();
}

// A test's server and the client the notices go through.
class SendNoticeTest : public testsupport::TempDirTest {
 protected:
  // The server first: a client's area made before it would be removed.
  void Connect(int64_t client_area_size) {
    Root();
    server_ = std::make_unique<TestServer>(name_, &script_);
    ASSERT_TRUE(server_->created());
    ASSERT_TRUE(client_.CreateClient(name_.c_str(), client_area_size));
  }

  // This is set when the fixture is built, while the test is already current, so
  // current_test_info() is available.
  const std::string name_ = EndpointName();
  Script script_;
  std::unique_ptr<TestServer> server_;
  // Declared after server_, so the client is destroyed before the server.
  CEasyIpc client_;
};

TEST_F(SendNoticeTest, EachReplyKind) {
  Connect(0);

  struct Case {
    const char *name;
    ReplyKind kind;
    int msg;
    std::string param;
    bool replied;
    bool is_msg;
    int reply_msg;
  };
  const Case cases[] = {
      {"confirm", ReplyKind::kConfirm, IPC_MSG_NEW_VERSION, "<QZVerionFeature/>", true, true,
       IPC_MSG_RET_CONFIRM},
      {"reject", ReplyKind::kReject, IPC_MSG_UPDATE_READY, "", true, true, IPC_MSG_RET_REJECT},
      {"no reply in time", ReplyKind::kNone, IPC_MSG_CLOSE_HOST, "", false, false, 0},
      {"not kvl", ReplyKind::kNotAMsg, IPC_MSG_VER_LATEST, "", true, false, 0},
      {"another record", ReplyKind::kOtherClass, IPC_MSG_VER_CHK_ERROR, "", true, false, 0},
  };
  // Notice ids come from this counter, which SendNotice advances by one on every call, replied or
  // not. The notice it sends carries the new value.
  int32_t counter = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    script_.kind = c.kind;
    const int32_t id_before = counter;
    const updater::NoticeReply reply =
        updater::SendNotice(Root(), client_, &counter, c.msg, c.param, 1);
    // kNone leaves replied false. kNotAMsg and kOtherClass get a reply that is not a message, so
    // is_msg is false and msg stays 0.
    EXPECT_EQ(reply.replied, c.replied);
    EXPECT_EQ(reply.is_msg, c.is_msg);
    EXPECT_EQ(reply.msg, c.reply_msg);
    EXPECT_EQ(counter, id_before + 1);

    std::lock_guard<std::mutex> lock(script_.mutex);
    // Requests pile up across cases, so after the third case there are three, and the last one
    // carries id 3.
    ASSERT_EQ(script_.requests.size(), static_cast<size_t>(counter));
    QZIpcMsg sent{};
    ASSERT_TRUE(FromKvl(script_.requests.back(), &sent)) << script_.requests.back();
    EXPECT_EQ(sent.id, counter);
    EXPECT_EQ(sent.msg, c.msg);
    EXPECT_EQ(sent.param, c.param);
  }
}

TEST_F(SendNoticeTest, WithoutAServerThereIsNoReply) {
  Root();
  ASSERT_TRUE(client_.CreateClient(name_.c_str(), 0));
  // Starting at 6 shows that the counter still advances to 7 when no server answers.
  int32_t counter = 6;
  const updater::NoticeReply reply =
      updater::SendNotice(Root(), client_, &counter, IPC_MSG_VER_LATEST, "", 1);
  EXPECT_FALSE(reply.replied);
  EXPECT_FALSE(reply.is_msg);
  EXPECT_EQ(counter, 7);
}

TEST_F(SendNoticeTest, ANoticeTooLargeForTheAreaIsNotSent) {
  // The client's own area is as large as allowed: what the server reads of
  // it is the limit.
  Connect(CEasyIpcWriter::kMaxAreaSize);
  int32_t counter = 0;
  // The parameter alone is as long as the view the server reads, so the whole notice cannot fit.
  const std::string large(CEasyIpc::kReaderView, 'x');
  const updater::NoticeReply refused =
      updater::SendNotice(Root(), client_, &counter, IPC_MSG_NEW_VERSION, large, 5);
  EXPECT_FALSE(refused.replied);
  // The refused notice still used id 1.
  EXPECT_EQ(counter, 1);

  // The channel still serves the next notice, and only that one came.
  const updater::NoticeReply next =
      updater::SendNotice(Root(), client_, &counter, IPC_MSG_VER_LATEST, "", 5);
  EXPECT_TRUE(next.is_msg);
  EXPECT_EQ(next.msg, IPC_MSG_RET_CONFIRM);
  std::lock_guard<std::mutex> lock(script_.mutex);
  // Only the second notice reached the server, with id 2.
  ASSERT_EQ(script_.requests.size(), 1u);
  QZIpcMsg sent{};
  ASSERT_TRUE(FromKvl(script_.requests[0], &sent));
  EXPECT_EQ(sent.id, 2);
}

// Every module gets the same path prefix, size and mask, so the copied fields can be checked after
// the round trip.
rscModule Module(const char *name, const char *md5) {
  rscModule module{};
  CopyCut(module.module, name);
  module.path_in_target = std::string("bin/") + name;
  CopyCut(module.md5, md5);
  module.file_size = 123;
  module.mask = RSC_CLOSE_REPLACE;
  return module;
}

class NewVersionParamTest : public testsupport::TempDirTest {};

TEST_F(NewVersionParamTest, ReadsBackAsTheVersionsFeatureRecord) {
  rscProject description{};
  // The texts are 63 and 31 characters long, and the test expects both back whole.
  CopyCut(description.project, std::string(63, 'p'));
  CopyCut(description.version, std::string(31, 'v'));
  description.feature_list = "faster <start> & \"safer\"\nsecond line";
  // The bind bytes include a NUL, 0xff, a newline and '<', and they must come back unchanged.
  description.vec_version_bind = {'\0', 'a', '\xff', '\n', '<'};
  description.vec_resouce = {Module("u1", "11111111111111111111111111111111"),
                             Module("n1", "22222222222222222222222222222222"),
                             Module("u2", "33333333333333333333333333333333"),
                             Module("n2", "44444444444444444444444444444444")};
  const std::vector<rscModule> &m = description.vec_resouce;
  const std::unique_ptr<IEasyXML> prototype = vercheck_test::NewXml();
  ASSERT_TRUE(prototype);

  const std::string param =
      updater::NewVersionParam(*prototype, description, {&m[1], &m[3]}, {&m[0], &m[2]});
  ASSERT_FALSE(param.empty());
  // The project must be written as an attribute, not as a child element.
  EXPECT_EQ(param.find("<project>"), std::string::npos) << "attribute form: " << param;

  const std::unique_ptr<IEasyXML> reader = vercheck_test::NewXml();
  ASSERT_TRUE(reader->LoadText(param.data(), static_cast<int>(param.size())));
  EasyXMLResult *result = reader->GetResult();
  // The parsed record is only used as a QZVerionFeature after its class has been checked.
  ASSERT_TRUE(result && result->md_class == &md::class_of<QZVerionFeature>());
  const auto &feature = *static_cast<const QZVerionFeature *>(result->record);
  EXPECT_EQ(std::string(feature.project), std::string(63, 'p'));
  EXPECT_EQ(std::string(feature.version), std::string(31, 'v'));
  EXPECT_EQ(feature.feature_list, description.feature_list);
  EXPECT_EQ(feature.vec_version_bind, description.vec_version_bind);
  ASSERT_EQ(feature.vec_mod_new.size(), 2u);
  ASSERT_EQ(feature.vec_mod_update.size(), 2u);
  EXPECT_STREQ(feature.vec_mod_new[0].module, "n1");
  EXPECT_STREQ(feature.vec_mod_new[1].module, "n2");
  EXPECT_STREQ(feature.vec_mod_update[0].module, "u1");
  EXPECT_STREQ(feature.vec_mod_update[1].module, "u2");
  const rscModule &copied = feature.vec_mod_new[1];
  EXPECT_EQ(copied.path_in_target, "bin/n2");
  EXPECT_STREQ(copied.md5, "44444444444444444444444444444444");
  EXPECT_EQ(copied.file_size, 123);
  EXPECT_EQ(copied.mask, RSC_CLOSE_REPLACE);
  // The result is freed only after the last use of feature and copied, which point into it.
  reader->FreeResult();
}

}  // namespace
}  // namespace host_notice_test
