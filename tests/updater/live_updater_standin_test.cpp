// The machine's version check against the stand-in server as a real process:
// the kvl request it records, the description of its published folder, and
// what the host hears through the test's IPC server.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/text_cut.h"
#include "devserver_process.h"
#include "live_updater_machine.h"
#include "tovix.h"

namespace machine_test {
namespace live_updater_standin_test {
namespace {

struct StandInCase {
  const char *name;
  // Appended to the command line after "--publish <dir>/pub --publish-md5-local", so a case only
  // adds its own scenario switches.
  std::vector<std::string> args;  // after the published folder
  // When non-empty it is written to host/n.txt. Different contents make the published n.txt an
  // updated module, while "published\n" equals the published file and gives ver_last.
  std::string host_file;          // the host's n.txt; empty: none
  // Compared against RanNames() cut at its first "check_prj_ver", so the start chain before it
  // does not enter the expectation.
  std::string ids;                // from check_prj_ver on
  // The notice codes the IPC server records, in the order they arrive.
  std::vector<int> msgs;
  int last_error;
  // False only for the error scenario, where the run stops at ver_error and no GET of the
  // description is waited for.
  bool description_fetched;
};

// The tail every case shares after its own stages: both questions answered op_false, then
// clean_up.
const std::string kEnd = " will_update_tovix_dll op_false is_restart_parent op_false clean_up";

// Four scenarios over the same published n.txt. The host lacks it, so it is new and replaced
// directly. The host's copy differs and --publish-close marks it, so the run goes through the
// close path. The host's copy is the same. The server answers error 42 through --on, and no
// description is read.
const StandInCase kStandInCases[] = {
    {"NewFileConfirmed",
     {},
     "",
     "check_prj_ver ver_direct_replace inform_new_version host_confirm combine_dl_list "
     "download_module dl_finish op_true backup_local op_true inform_version_ready host_confirm "
     "update_local op_true" +
         kEnd,
     {IPC_MSG_NEW_VERSION, IPC_MSG_UPDATE_READY},
     0,
     true},
    {"CloseMarkedFile",
     {"--publish-close", "n.txt"},
     "old contents\n",
     "check_prj_ver ver_close_replcae inform_new_version host_confirm combine_dl_list "
     "download_module dl_finish op_true inform_version_ready host_confirm inform_host_to_close "
     "host_confirm wait_host_close op_true will_backup op_false update_local op_true "
     "save_new_host_md5_xml op_true" +
         kEnd,
     {IPC_MSG_NEW_VERSION, IPC_MSG_UPDATE_READY, IPC_MSG_CLOSE_HOST},
     0,
     true},
    {"NothingChanged",
     {},
     "published\n",
     "check_prj_ver ver_last inform_ver_last op_true" + kEnd,
     {IPC_MSG_VER_LATEST},
     0,
     true},
    {"ErrorCode",
     {"--on", "kvUdpGetLastVer=error:42"},
     "",
     "check_prj_ver ver_error inform_ver_chk_err op_true" + kEnd,
     {IPC_MSG_VER_CHK_ERROR},
     42,
     false},
};

// Each row of kStandInCases becomes one run of the test below, named by its name field.
class StandInTest : public LiveUpdaterTest, public testing::WithParamInterface<StandInCase> {};

TEST_P(StandInTest, VersionCheckAgainstTheStandIn) {
  const StandInCase &c = GetParam();
  // mkdir fails on a folder that already exists, so each case needs a fresh test folder; the
  // ASSERT stops the case before any server starts.
  ASSERT_EQ(mkdir("pub", 0755), 0);
  // The single file the server publishes. Binary mode writes the bytes unchanged, so the md5
  // compare with host/n.txt is byte for byte.
  std::ofstream("pub/n.txt", std::ios::binary) << "published\n";
  ASSERT_EQ(mkdir("host", 0755), 0);
  if (!c.host_file.empty()) std::ofstream("host/n.txt", std::ios::binary) << c.host_file;

  // The folder is given as an absolute path under dir(), the same folder the host record names
  // below.
  std::vector<std::string> args = {"--publish", dir() + "/pub", "--publish-md5-local"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  testsupport::DevServer server;
  // The server runs as its own process; the ASSERT ends the case if it never starts, so no request
  // expectation is checked against a dead server.
  ASSERT_TRUE(StartStandIn(server, args));

  const QZUpdateStart start = GoodStart();
  QZHostProgram host = GoodHost();
  // The trailing slash is kept in the host's binary folder, where n.txt is looked up or created.
  CopyCut(host.dir_host_bin, (dir() + "/host/").c_str());
  CopyCut(host.srv_kvl_address, server.KvlAddress().c_str());
  WriteDatabase({{ST_PRG_ATTACH, start, host}});
  // Every notice is answered with IPC_MSG_RET_CONFIRM, so each host_confirm in the expected ids
  // follows one recorded notice.
  NoticeServer notices(&root_, xml_.get(), start.ipc_srv,
                       NoticeServer::Replying(xml_.get(), IPC_MSG_RET_CONFIRM));
  ASSERT_TRUE(notices.ok());
  // The close path's wait for the host is a step: the host has gone.
  steps_.SetScript("wait_host_close=59", nullptr);

  // The machine runs in this process, with its steps answered through steps_ as scripted above.
  auto machine = MakeMachine(ArgvWithDb(), &steps_);
  // Start runs the whole chain synchronously; when it returns, RanNames holds every step name in
  // order, separated by spaces.
  EXPECT_TRUE(machine->Start());
  const std::string ran = machine->RanNames();
  // The position of the first check_prj_ver. A missing one fails the case and prints the whole
  // chain.
  const size_t check = ran.find("check_prj_ver");
  ASSERT_NE(check, std::string::npos) << ran;
  EXPECT_EQ(ran.substr(check), c.ids);
  EXPECT_EQ(machine->LastError(), c.last_error);
  // A single 0 means the ending hook ran exactly once, with 0.
  EXPECT_EQ(machine->endings, std::vector<int>{0});

  // One request with the host's login, project, version and identity.
  const std::vector<std::string> lines = server.LinesUntil(
      "recv 1 kvUdpGetLastVer class=kvUdpGetLastVer, project=demo, login=alice, local_ver=1.0, "
      "prg_iden=iden-1");
  // LinesUntil gathers the server's output up to the awaited record. rfind at position 0 is a
  // prefix test: the last line gathered must begin with the first request's record.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("recv 1 kvUdpGetLastVer", 0), 0u) << lines.back();
  // The error case skips this wait, because its run never fetches the description.
  if (c.description_fetched) {
    const std::vector<std::string> get =
        server.LinesUntil("recv 2 http GET /_publish/rscProject.xml");
    ASSERT_FALSE(get.empty());
    EXPECT_EQ(get.back().rfind("recv 2 http GET /_publish/rscProject.xml", 0), 0u);
  }
  std::vector<int> msgs;
  for (const QZIpcMsg &notice : notices.Received()) msgs.push_back(notice.msg);
  EXPECT_EQ(msgs, c.msgs);
  // Only new-version runs carry a module list. The first notice's parameter names the file, and
  // the machine files it as new when the host had no n.txt, or as updated otherwise.
  if (c.msgs.front() == IPC_MSG_NEW_VERSION) {
    const std::string param = notices.Received().front().param;
    EXPECT_NE(param.find("n.txt"), std::string::npos) << param;
    const std::vector<const rscModule *> &listed =
        c.host_file.empty() ? machine->NewModules() : machine->UpdatedModules();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_STREQ(listed[0]->module, "n.txt");
  }
  // The server process must stop with status 0, also after the error scenario.
  EXPECT_EQ(server.Stop(), 0);
}

// The envelope request of the fragment download, against the stand-in's
// published folder: the range asked for, or the code of a scenario; an
// address nobody serves is no answer, with the error record.
struct FragCase {
  // Used only to name the generated test.
  const char *name;
  // Scenario switches appended after "--publish <dir>/pub".
  std::vector<std::string> args;
  // False sends the request to port 1 on loopback instead of the server's HTTP port.
  bool reachable;
  // A half-open byte range: the expected data is bytes.substr(from, to - from). For example,
  // 262144..300001 gives 37857 bytes and ends exactly at the file's last byte.
  int32_t from, to;
  int code;  // err.code; -1: no answer at all
};

// The two ranges of 131072 bytes each and the short tail cover a middle fragment and the file's
// end; the last two rows only check that an error code or no answer comes back.
const FragCase kFragCases[] = {
    {"SecondFragment", {}, true, 131072, 262144, 0},
    {"ShortLastFragment", {}, true, 262144, 300001, 0},
    {"ErrorScenario", {"--on", "qzDownloadFrag=error:39"}, true, 0, 131072, 39},
    {"NobodyServes", {}, false, 0, 131072, -1},
};

class FragRequestTest : public LiveUpdaterTest, public testing::WithParamInterface<FragCase> {};

TEST_P(FragRequestTest, PostXmlRequestAgainstTheStandIn) {
  const FragCase &c = GetParam();
  // 300001 bytes filled with a pattern that depends on the position, so a shifted or reordered
  // range fails the compare. For example, byte 7 is (917 + 1) & 0xFF = 150.
  std::string bytes(300001, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  ASSERT_EQ(mkdir("pub", 0755), 0);
  std::ofstream("pub/n.bin", std::ios::binary) << bytes;
  std::vector<std::string> args = {"--publish", dir() + "/pub"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  testsupport::DevServer server;
  ASSERT_TRUE(StartStandIn(server, args));

  auto machine = MakeMachine(ArgvWithDb(), &steps_);
  // Value-initialized, so every field not set below is zero.
  qzDownloadFrag request{};
  request.mod_type = MOD_OF_CLIENT;
  request.mod_id = 1;
  request.pos_from = c.from;
  request.pos_to = c.to;
  // Only the port changes between cases. The path "/frag" is the same whether or not anyone serves
  // it.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(c.reachable ? server.http_port : 1) + "/frag";
  // The answer's class is null when no answer arrives; otherwise it must be qzDownloadFragResp.
  md::md_object answer = machine->PostXmlRequest("qzDownloadFrag", url.c_str(),
                                                 &md::class_of<qzDownloadFrag>(), &request);
  // The guard releases the answer object whatever branch the case takes.
  md::md_object_guard guard(&answer);
  if (c.code < 0) {
    EXPECT_EQ(answer.cls, nullptr);
    // A failed exchange is also logged with the machine's error record.
    EXPECT_TRUE(machine->Logged("fail at 'live_updater.cpp'")) << machine->AllLines();
  } else {
    ASSERT_EQ(answer.cls, &md::class_of<qzDownloadFragResp>());
    const auto &resp = *static_cast<const qzDownloadFragResp *>(answer.obj);
    EXPECT_EQ(resp.err.code, c.code);
    // Data is compared only for code 0. An error answer is checked by its code alone.
    if (c.code == 0) {
      EXPECT_EQ(resp.frag_ret, FRAG_RET_HAS_DATA);
      EXPECT_EQ(std::string(resp.vec_data.begin(), resp.vec_data.end()),
                bytes.substr(c.from, c.to - c.from));
    }
  }
  // Stopped last, after PostXmlRequest has returned, so every request has been served or refused.
  EXPECT_EQ(server.Stop(), 0);
}

// Each generated test is named by its case's name field, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, FragRequestTest, testing::ValuesIn(kFragCases),
                         [](const testing::TestParamInfo<FragCase> &info) {
                           return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Cases, StandInTest, testing::ValuesIn(kStandInCases),
                         [](const testing::TestParamInfo<StandInCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace live_updater_standin_test
}  // namespace machine_test
