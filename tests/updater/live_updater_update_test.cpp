// Update mode in the test's process, from the host row to clean_up: the kvl
// version check against a scripted peer, the description from a scripted
// HTTP peer, and the notices answered by the test's IPC server. The steps of
// the later stages answer as the runner's do.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/guid_md5_base64.h"
#include "common/ipc_channel.h"
#include "common/text_cut.h"
#include "easy_kvl.h"
#include "live_updater_machine.h"
#include "loopback_bind.h"
#include "loopback_peer.h"
#include "updater/version_check.h"
#include "vercheck_support.h"
#include "wait.h"
#include "tovix.h"

namespace machine_test {
namespace live_updater_update_test {
namespace {

using testsupport::LoopbackPeer;
using testsupport::PeerScript;
using testsupport::PeerStep;

// Returns an empty string when Hash gives no text.
std::string Md5Of(const std::string &bytes) {
  CEasyMD5 md5;
  const char *text = md5.Hash(bytes.data(), static_cast<int64_t>(bytes.size()));
  return text ? text : "";
}

// kNoAnswerThenAnswer adds a first connection that reads the request and closes without a reply.
enum class Kvl { kAnswer, kNoAnswerThenAnswer };
// kNone makes the notice server reply with 0.
enum class Reply { kConfirm, kReject, kNone };

struct UpdateCase {
  const char *name;
  Kvl kvl;
  int code;               // the answer's err.code
  bool new_module;        // the description lists a module the host lacks
  Reply reply;            // the host's reply to every notice
  // Starts with kToCheck, the chain through the mode's checks to the first check_prj_ver.
  std::string ids;        // after the mode's checks
  std::vector<int> msgs;  // the notices the host got
  int last_error;
  // The machine's Rejected(); true whenever the host rejects the new version or does not reply.
  bool rejected;
};

// Shared by every case: the update mode's checks all pass, the tovix dll is not old, and the
// version check starts.
const std::string kToCheck =
    kChainToRow +
    " mode_update chk_start_param_udp op_true run_one_instance op_true create_ip_modules op_true "
    "chk_host_parma op_true load_host_md5_xml op_true is_tovix_dll_old op_false check_prj_ver";
const std::string kEnd = " will_update_tovix_dll op_false is_restart_parent op_false clean_up";

const UpdateCase kUpdateCases[] = {
    {"ServerError",
     Kvl::kAnswer,
     QZE_NO_PROJECT,
     false,
     Reply::kConfirm,
     kToCheck + " ver_error inform_ver_chk_err op_true" + kEnd,
     {IPC_MSG_VER_CHK_ERROR},
     QZE_NO_PROJECT,
     false},
    {"NoAnswerThenUpToDate",
     Kvl::kNoAnswerThenAnswer,
     0,
     false,
     Reply::kConfirm,
     kToCheck + " ver_network_prbm sleep_for_conn check_prj_ver ver_last inform_ver_last op_true" +
         kEnd,
     {IPC_MSG_VER_LATEST},
     0,
     false},
    {"UpToDateWithoutReply",
     Kvl::kAnswer,
     0,
     false,
     Reply::kNone,
     kToCheck + " ver_last inform_ver_last op_false" + kEnd,
     {IPC_MSG_VER_LATEST},
     0,
     false},
    {"NewVersionConfirmed",
     Kvl::kAnswer,
     0,
     true,
     Reply::kConfirm,
     kToCheck +
         " ver_direct_replace inform_new_version host_confirm combine_dl_list download_module "
         "dl_finish op_true backup_local op_true inform_version_ready host_confirm update_local "
         "op_true" +
         kEnd,
     {IPC_MSG_NEW_VERSION, IPC_MSG_UPDATE_READY},
     0,
     false},
    {"NewVersionRejected",
     Kvl::kAnswer,
     0,
     true,
     Reply::kReject,
     kToCheck + " ver_direct_replace inform_new_version host_reject" + kEnd,
     {IPC_MSG_NEW_VERSION},
     0,
     true},
    {"NewVersionWithoutReply",
     Kvl::kAnswer,
     0,
     true,
     Reply::kNone,
     kToCheck + " ver_direct_replace inform_new_version host_reject" + kEnd,
     {IPC_MSG_NEW_VERSION},
     0,
     true},
};

class UpdateModeTest : public LiveUpdaterTest, public testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateModeTest, RunsFromTheHostRowToCleanUp) {
  const UpdateCase &c = GetParam();
  // The host has u.bin as published; n.bin is new when listed.
  std::ofstream(dir() + "/u.bin", std::ios::binary) << "same";
  // Version 2.0 against the host's 1.0. u.bin carries the md5 of "same" and size 4, matching the
  // file written above, so it is never updated.
  rscProject description{};
  CopyCut(description.project, "demo");
  CopyCut(description.version, "2.0");
  description.b_md5_local_file = true;
  rscModule unchanged{};
  CopyCut(unchanged.module, "u.bin");
  unchanged.path_in_target = "u.bin";
  CopyCut(unchanged.md5, Md5Of("same").c_str());
  unchanged.file_size = 4;
  description.vec_resouce.push_back(unchanged);
  if (c.new_module) {
    // A copy of u.bin's row, with only the name, path, md5, size and mod_id changed.
    rscModule added = unchanged;
    CopyCut(added.module, "n.bin");
    added.path_in_target = "n.bin";
    CopyCut(added.md5, Md5Of("new").c_str());
    added.file_size = 3;
    added.mod_id = 2;
    description.vec_resouce.push_back(added);
  }
  std::vector<PeerScript> http_scripts;
  // The HTTP peer is scripted only for code 0; an error answer never reaches the description.
  if (c.code == 0) {
    http_scripts.push_back(
        {PeerStep::ExpectLine(),
         PeerStep::Send(vercheck_test::HttpResponse(vercheck_test::XmlText(description))),
         PeerStep::Silent()});
  }
  LoopbackPeer http(http_scripts);
  ASSERT_TRUE(http.Listening());

  kvUdpGetLastVerResp answer{};
  answer.err.code = c.code;
  answer.url_rsc_prj_xml = "http://" + http.Address() + "/desc.xml";
  std::vector<PeerScript> kvl_scripts;
  // The first connection gets the preface and one request line, then closes unanswered. That gives
  // ver_network_prbm and one more try.
  if (c.kvl == Kvl::kNoAnswerThenAnswer) {
    kvl_scripts.push_back(
        {PeerStep::Expect("kvl protocol\r\n"), PeerStep::ExpectLine(), PeerStep::Close()});
  }
  kvl_scripts.push_back({PeerStep::Expect("kvl protocol\r\n"), PeerStep::ExpectLine(),
                         PeerStep::Send(vercheck_test::KvlText(answer) + "\r\n"),
                         PeerStep::Close()});
  // The answer script is last, so its index is the one Received reads below.
  LoopbackPeer kvl(kvl_scripts);
  ASSERT_TRUE(kvl.Listening());

  const QZUpdateStart start = GoodStart();
  QZHostProgram host = GoodHost();
  CopyCut(host.srv_kvl_address, kvl.Address().c_str());
  // No pause between tries, and at most one second of waiting for a reply, which bounds the kNone
  // cases.
  host.sleep_sec_conn = 0;
  host.ipc_timeout_sec = 1;
  WriteDatabase({{ST_PRG_ATTACH, start, host}});

  const int reply = c.reply == Reply::kNone      ? 0
                    : c.reply == Reply::kConfirm ? IPC_MSG_RET_CONFIRM
                                                 : IPC_MSG_RET_REJECT;
  NoticeServer server(&root_, xml_.get(), start.ipc_srv, NoticeServer::Replying(xml_.get(), reply));
  ASSERT_TRUE(server.ok());

  auto machine = MakeMachine(ArgvWithDb(), &steps_);
  EXPECT_TRUE(machine->Start());
  EXPECT_EQ(machine->RanNames(), c.ids);
  EXPECT_EQ(machine->endings, std::vector<int>{0});
  // ServerError carries the answer's code; every other case leaves 0.
  EXPECT_EQ(machine->LastError(), c.last_error);
  EXPECT_EQ(machine->Rejected(), c.rejected);
  // Both peers' scripts must have run to the end, or the failures are printed.
  EXPECT_TRUE(kvl.WaitDone()) << kvl.Failures();

  // The request of the version check, from the host record.
  const std::string request = kvl.Received(kvl_scripts.size() - 1);
  for (const char *field : {"class=kvUdpGetLastVer", "project=demo", "login=alice", "local_ver=1.0",
                            "prg_iden=iden-1"}) {
    EXPECT_NE(request.find(field), std::string::npos) << field << " in " << request;
  }
  const std::vector<QZIpcMsg> notices = server.Received();
  std::vector<int> msgs;
  for (size_t i = 0; i < notices.size(); ++i) {
    msgs.push_back(notices[i].msg);
    EXPECT_EQ(notices[i].id, static_cast<int32_t>(i + 1));  // numbered from 1, rising
  }
  EXPECT_EQ(msgs, c.msgs);
  // Only the new n.bin is listed. UpdatedModules stays empty in every case because u.bin matches.
  if (c.new_module) {
    ASSERT_FALSE(notices.empty());
    EXPECT_NE(notices[0].param.find("n.bin"), std::string::npos) << notices[0].param;
    ASSERT_EQ(machine->NewModules().size(), 1u);
    EXPECT_STREQ(machine->NewModules()[0]->module, "n.bin");
  } else {
    EXPECT_TRUE(machine->NewModules().empty());
  }
  EXPECT_TRUE(machine->UpdatedModules().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateModeTest, testing::ValuesIn(kUpdateCases),
                         [](const testing::TestParamInfo<UpdateCase> &info) {
                           return std::string(info.param.name);
                         });

// The machine's exchange with a port bound and never listened on: every try
// fails with the error record, and none leaves a descriptor open.
TEST_F(LiveUpdaterTest, FailedKvlExchangesWriteTheErrorRecordAndLeakNothing) {
  // Connects to this port are refused, since it is never listened on.
  int port = 0;
  const int bound = testsupport::BindLoopback(&port);
  ASSERT_GE(bound, 0);
  auto machine = MakeMachine({}, &steps_);
  // The address is written straight into the machine's host record; this test uses no database and
  // never calls Start.
  snprintf(machine->HostProgram().srv_kvl_address, sizeof machine->HostProgram().srv_kvl_address,
           "127.0.0.1:%d", port);
  const kvUdpGetLastVer request = updater::VersionRequest(machine->HostProgram());
  // Descriptors counted before the 50 tries must equal those after them.
  const int before = vercheck_test::OpenDescriptors();
  constexpr int kTries = 50;
  for (int i = 0; i < kTries; ++i) {
    // Each try gives a null answer, and the loop below counts one error record per try.
    md::md_object answer = machine->RequestKvl(&md::class_of<kvUdpGetLastVer>(), &request);
    EXPECT_EQ(answer.cls, nullptr);
    EXPECT_EQ(answer.obj, nullptr);
  }
  EXPECT_EQ(vercheck_test::OpenDescriptors(), before);
  const std::string lines = machine->AllLines();
  size_t records = 0;
  // The search restarts one past each match, so every occurrence counts once.
  for (size_t at = lines.find("fail at 'live_updater.cpp'"); at != std::string::npos;
       at = lines.find("fail at 'live_updater.cpp'", at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, static_cast<size_t>(kTries));
  close(bound);
}

// With no server on the port the version check pauses and asks again; once a
// server listens there, the next try gets its answer and the run goes on.
TEST_F(LiveUpdaterTest, VersionCheckRepeatsUntilTheServerListens) {
  int port = 0;
  const int listener = testsupport::BindLoopback(&port);
  ASSERT_GE(listener, 0);
  const QZUpdateStart start = GoodStart();
  QZHostProgram host = GoodHost();
  snprintf(host.srv_kvl_address, sizeof host.srv_kvl_address, "127.0.0.1:%d", port);
  // One second between tries gives the main thread time to count them before the server listens.
  host.sleep_sec_conn = 1;
  WriteDatabase({{ST_PRG_ATTACH, start, host}});
  NoticeServer server(&root_, xml_.get(), start.ipc_srv,
                      NoticeServer::Replying(xml_.get(), IPC_MSG_RET_CONFIRM));
  ASSERT_TRUE(server.ok());

  auto machine = MakeMachine(ArgvWithDb(), &steps_);
  // Start runs on its own thread while this one watches the tries, then serves the answer.
  std::thread run([&] { EXPECT_TRUE(machine->Start()); });
  // Two tries refused, then the server starts. A try counts once its
  // outcome is known: the step's name is noted before its connect.
  const auto tries = [&] {
    const std::string ran = machine->RanNames();
    size_t count = 0;
    for (size_t at = ran.find("ver_network_prbm"); at != std::string::npos;
         at = ran.find("ver_network_prbm", at + 1)) {
      ++count;
    }
    return count;
  };
  // Waits up to 30 seconds for two refused tries before listening.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return tries() >= 2; }, std::chrono::seconds(30)));
  // From here, the machine's next connect is queued and accepted below.
  ASSERT_EQ(listen(listener, 4), 0);
  kvUdpGetLastVerResp answer{};
  // An error answer, so the run then goes through ver_error and ends without fetching a
  // description.
  answer.err.code = QZE_NO_PROJECT;
  CEasyKvl writer(xml_.get());
  // The same encoder the machine reads with. A null text ends the test before anything is sent.
  const char *text = writer.Encode({&md::class_of<kvUdpGetLastVerResp>(), &answer});
  ASSERT_NE(text, nullptr);
  const std::string line = std::string(text) + "\r\n";
  std::string received;
  pollfd ready{listener, POLLIN, 0};
  // Up to 30000 ms for the next try to connect.
  ASSERT_EQ(poll(&ready, 1, 30000), 1);
  const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  // The preface and the request line, then the answer.
  char buffer[4096];
  // Reads until two newlines have arrived: the "kvl protocol" preface and the request line. Reads
  // may split or merge them.
  while (std::count(received.begin(), received.end(), '\n') < 2) {
    pollfd in{conn, POLLIN, 0};
    ASSERT_EQ(poll(&in, 1, 30000), 1);
    const ssize_t n = read(conn, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<size_t>(n));
  }
  // The answer goes out in one write, and the whole line must be taken.
  ASSERT_EQ(write(conn, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // Joined before the socket closes, so the machine reads the full answer first.
  run.join();
  close(conn);
  close(listener);

  EXPECT_EQ(received.rfind("kvl protocol\r\nclass=kvUdpGetLastVer", 0), 0u) << received;
  const std::string ran = machine->RanNames();
  // Two refused tries, each followed by a pause, and then a third check.
  EXPECT_NE(ran.find("check_prj_ver ver_network_prbm sleep_for_conn check_prj_ver "
                     "ver_network_prbm sleep_for_conn check_prj_ver"),
            std::string::npos)
      << ran;
  EXPECT_NE(ran.find("ver_error inform_ver_chk_err op_true" + kEnd), std::string::npos) << ran;
  EXPECT_EQ(machine->LastError(), QZE_NO_PROJECT);
  EXPECT_EQ(machine->endings, std::vector<int>{0});
}

}  // namespace
}  // namespace live_updater_update_test
}  // namespace machine_test
