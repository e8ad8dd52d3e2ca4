// The stand-in server as a real process: started with its switches, talked to
// with the library's own session and HTTP client, its recording read from
// stdout and from its SQLite file, stopped with SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/easy_http.h"
#include "common/easy_sqlite.h"
#include "common/guid_md5_base64.h"
#include "datamodel/packages.h"
#include "devserver_process.h"
#include "devserver_recording.h"
#include "easy_kvl.h"
#include "easy_xml.h"
#include "kvl_session.h"
#include "md_packages/devserver_rec.h"
#include "service_imp_test_util.h"
#include "strova/metadata.h"
#include "strova_root.h"
#include "temp_dir.h"
#include "test_clock.h"

namespace devserver_test {
namespace {

using namespace std::chrono_literals;
using testsupport::DevServer;

// One root for the process: answers decode through it.
IStrovaRoot *Root() {
  // Built once on first use and shared by every test in the process. It is never freed.
  static IStrovaRoot *const root = servicetest::NewRootWithPackages(1700000000);
  return root;
}

template <class R>
bool DecodeAs(const std::string &line, R &record) {
  // Decodes one KVL text line into record through the shared root and returns whether decoding
  // succeeded.
  return servicetest::FromKvl(line, &record, Root());
}

class DevServerTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NE(Root(), nullptr);
    // Whatever the server leaves behind is reaped here, not by init.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  // TOVIX_KVL_SERVER is overwritten before the session is made, so each session targets the given
  // server. Every session shares lock_, life_ and stop_, which tests read after a connect answer.
  std::unique_ptr<CKvlSession> Session(const DevServer &server) {
    setenv("TOVIX_KVL_SERVER", server.KvlAddress().c_str(), 1);
    auto session = std::make_unique<CKvlSession>(Root(), lock_, nullptr, life_, stop_);
    session->limits.timeout_ms = 3000;
    // "alice" is the login that appears as login=alice in the recorded connect line.
    session->SetStartTexts({"alice", "demo", "1.2", "host-id"});
    return session;
  }

  // One report over the session; the answer's class and err.code.
  static std::pair<const md::md_class *, int> SendRmtLog(CKvlSession &session, const char *text) {
    // Zero-initialised. snprintf truncates "INFO" to fit the type buffer if needed and always
    // terminates it.
    kvRmtLog log{};
    snprintf(log.type, sizeof log.type, "%s", "INFO");
    log.text = text;
    md::md_object answer = session.RequestServer(&md::class_of<kvRmtLog>(), &log);
    // The guard releases the answer on every return path.
    md::md_object_guard release(&answer);
    // The code stays 0 whenever the answer is not a kvRmtLogResp, including when no answer came
    // and cls is null.
    const int code = answer.cls == &md::class_of<kvRmtLogResp>()
                         ? static_cast<const kvRmtLogResp *>(answer.obj)->err.code
                         : 0;
    return {answer.cls, code};
  }

  plat::CriticalSection lock_;
  std::atomic<int32_t> life_{0};
  std::atomic<uint8_t> stop_{0};
};

TEST_F(DevServerTest, AnswersFromSwitchesAndRecordsEveryLine) {
  DevServer server;
  ASSERT_TRUE(server.Start({"--sid",          "0F8A61B2-3C4D-4E5F-8A9B-0C1D2E3F4A5B",
                            "--login-id",     "11",
                            "--prj-id",       "12",
                            "--prg-id",       "13",
                            "--life-cycle",   "5",
                            "--allow-mode",   "6",
                            "--ping-period",  "7",
                            "--retry-delay",  "4",
                            "--ipc-name",     "ipc_test",
                            "--ipc-size",     "2097152",
                            "--updater-path", "bin/QzUpdater"}));
  // Both ports are chosen by the server and read back through DevServer.
  EXPECT_GT(server.kvl_port, 0);
  EXPECT_GT(server.http_port, 0);

  auto session = Session(server);
  ASSERT_TRUE(session->ConnectKvlServer());
  ASSERT_TRUE(session->SendConnectRequest());
  const kvTovixConnectResp &resp = session->ConnectAnswer();
  EXPECT_STREQ(CEasyGuidText(true).ToText(resp.sid), "0F8A61B2-3C4D-4E5F-8A9B-0C1D2E3F4A5B");
  EXPECT_EQ(resp.login_id, 11);
  EXPECT_EQ(resp.prj_id, 12);
  EXPECT_EQ(resp.prg_id, 13);
  EXPECT_EQ(resp.qz_life_cycle, 5);
  // The session stores the answer's qz_life_cycle in the shared life_ counter.
  EXPECT_EQ(life_.load(), 5);
  EXPECT_EQ(resp.allow_mode, ALLOW_UDP_UPDATE_EXE | ALLOW_UDP_HOST_PROGRAM);
  EXPECT_EQ(resp.ping_period_sec, 7);
  EXPECT_EQ(resp.retry_delay_sec, 4);
  EXPECT_STREQ(resp.ipc_tovix_srv, "ipc_test");
  EXPECT_EQ(resp.ipc_mem_size, 2097152);
  EXPECT_EQ(resp.path_rlt_update_exe, "bin/QzUpdater");
  // With no updater address given, the server names its own KVL address.
  EXPECT_EQ(resp.srv_addr_kvl_updater, server.KvlAddress());
  EXPECT_EQ(resp.err.code, 0);
  EXPECT_EQ(stop_.load(), 0);

  kvPing ping{};
  ping.sid = resp.sid;
  md::md_object pong = session->RequestServer(&md::class_of<kvPing>(), &ping);
  EXPECT_EQ(pong.cls, &md::class_of<kvPingResp>());
  // There is no guard here, so each answer is released by hand.
  pong.Release();
  kvProgBehavior behavior{};
  behavior.behavior = BHV_START;
  md::md_object behavior_resp = session->RequestServer(&md::class_of<kvProgBehavior>(), &behavior);
  EXPECT_EQ(behavior_resp.cls, &md::class_of<kvProgBehaviorResp>());
  behavior_resp.Release();
  EXPECT_EQ(SendRmtLog(*session, "first words").first, &md::class_of<kvRmtLogResp>());

  // Printed as they arrive, in order, on connection 1.
  EXPECT_EQ(server.NextLine(), "recv 1 preface kvl protocol");
  const char *const classes[] = {"kvTovixConnect", "kvPing", "kvProgBehavior", "kvRmtLog"};
  for (const char *cls : classes) {
    // Each line starts "recv <connection> <class> class=<class>", checked as a prefix with rfind
    // at position 0.
    EXPECT_EQ(server.NextLine().rfind(std::string("recv 1 ") + cls + " class=" + cls, 0), 0u)
        << cls;
  }
  // Readable while the server runs.
  std::vector<Recorded> rows = ReadRecording();
  // Five rows: the preface plus the four requests.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].cls, "preface");
  EXPECT_NE(rows[1].line.find("login=alice"), std::string::npos);
  EXPECT_EQ(rows[4].cls, "kvRmtLog");
  EXPECT_NE(rows[4].line.find("first words"), std::string::npos);
  EXPECT_EQ(rows[4].conn, 1);

  // A second connection is served while the first stays open, under its own
  // number, and the first still answers afterwards.
  auto second = Session(server);
  EXPECT_EQ(SendRmtLog(*second, "from two").first, &md::class_of<kvRmtLogResp>());
  EXPECT_EQ(SendRmtLog(*session, "one again").first, &md::class_of<kvRmtLogResp>());
  // The second connection's preface and report come before the first connection's next report, in
  // the order sent.
  EXPECT_EQ(server.NextLine(), "recv 2 preface kvl protocol");
  EXPECT_EQ(server.NextLine().rfind("recv 2 kvRmtLog ", 0), 0u);
  EXPECT_EQ(server.NextLine().rfind("recv 1 kvRmtLog ", 0), 0u);

  // Both sessions are closed before Stop, which must then report 0.
  second.reset();
  session.reset();
  EXPECT_EQ(server.Stop(), 0);

  // Restarted on the same port and file: the rows stay, new ones follow, and
  // a connection may report without a connect request.
  const int port = server.kvl_port;
  DevServer again;
  ASSERT_TRUE(again.Start({"--port", std::to_string(port)}));
  EXPECT_EQ(again.kvl_port, port);
  session = Session(again);
  EXPECT_EQ(SendRmtLog(*session, "after restart").first, &md::class_of<kvRmtLogResp>());
  session.reset();
  EXPECT_EQ(again.Stop(), 0);
  rows = ReadRecording();
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[8].cls, "preface");
  EXPECT_EQ(rows[9].cls, "kvRmtLog");
  // Connection numbers start again at 1 in the new process.
  EXPECT_EQ(rows[9].conn, 1);
  EXPECT_NE(rows[9].line.find("after restart"), std::string::npos);
}

// Each scenario switch against what the library's session makes of it.
TEST_F(DevServerTest, ScenarioSwitches) {
  // kConnected: the connect request succeeds. kConnectFails: it fails. kAnswerCode: the report
  // gets an answer with a code. kNoAnswerKeepsConnection: no answer but the socket stays open.
  // kClosed: no answer and the socket is closed.
  enum Outcome { kConnected, kConnectFails, kAnswerCode, kNoAnswerKeepsConnection, kClosed };
  struct Row {
    const char *on;
    Outcome outcome;
    int code;  // err.code of the connect answer or the report's answer
    bool stop;
  };
  const Row rows[] = {
      {"kvTovixConnect=accept", kConnected, 0, false},
      {"kvTovixConnect=forbid:5", kConnected, 5, false},
      {"kvTovixConnect=stop", kConnected, 0, true},
      {"kvTovixConnect=redirect", kConnectFails, 0, false},
      {"kvTovixConnect=garbage", kConnectFails, 0, false},
      {"kvTovixConnect=close", kConnectFails, 0, false},
      {"kvRmtLog=error:9", kAnswerCode, 9, false},
      {"*=forbid", kAnswerCode, 1, false},
      {"kvRmtLog=garbage", kNoAnswerKeepsConnection, 0, false},
      {"kvRmtLog=silence", kClosed, 0, false},
      {"kvRmtLog=close", kClosed, 0, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.on);
    DevServer server;
    // Each row gets a fresh server recording to scenario.db, with a single --on rule of the form
    // class=action.
    ASSERT_TRUE(server.Start({"--db", "scenario.db", "--on", row.on}));
    // stop_ is shared by the fixture, so it is cleared for each row. Only the kvTovixConnect=stop
    // row should set it to 1.
    stop_ = 0;
    auto session = Session(server);
    // kvRmtLog=silence only ends once this timeout passes.
    session->limits.timeout_ms = 500;  // the silent row waits this long
    ASSERT_TRUE(session->ConnectKvlServer());
    if (row.outcome == kConnected || row.outcome == kConnectFails) {
      EXPECT_EQ(session->SendConnectRequest(), row.outcome == kConnected);
      if (row.outcome == kConnected) {
        EXPECT_EQ(session->ConnectAnswer().err.code, row.code);
        EXPECT_EQ(stop_.load(), row.stop ? 1 : 0);
      }
    } else {
      const auto [cls, code] = SendRmtLog(*session, "hello");
      EXPECT_EQ(cls, row.outcome == kAnswerCode ? &md::class_of<kvRmtLogResp>() : nullptr);
      EXPECT_EQ(code, row.code);
      // A non-negative Socket() means the connection is still open.
      EXPECT_EQ(session->Socket() >= 0, row.outcome != kClosed);
    }
    session.reset();
    EXPECT_EQ(server.Stop(), 0);
  }
}

// A text scenario singles out the lines holding its text, whatever their
// class, before the class scenarios.
TEST_F(DevServerTest, TextScenarioSinglesOutOneRecord) {
  DevServer server;
  ASSERT_TRUE(server.Start(
      {"--db", "scenario.db", "--on-text", "bad=one=close", "--on", "kvRmtLog=error:9"}));
  auto session = Session(server);
  ASSERT_TRUE(session->ConnectKvlServer());
  // "fine" does not contain the text, so the class rule error:9 answers it.
  EXPECT_EQ(SendRmtLog(*session, "fine").second, 9);
  EXPECT_GE(session->Socket(), 0);
  // The value is split at its last '=': "bad=one" is the text and close is the action, so this
  // report closes the connection.
  EXPECT_EQ(SendRmtLog(*session, "bad=one").first, nullptr);
  EXPECT_LT(session->Socket(), 0);
  // The next report is answered again, by the class rule, with code 9.
  EXPECT_EQ(SendRmtLog(*session, "fine again").second, 9);
  session.reset();
  EXPECT_EQ(server.Stop(), 0);
  // A text scenario without its text is refused.
  DevServer refused;
  // An empty text before the '=' makes Start fail.
  EXPECT_FALSE(refused.Start({"--db", "refused.db", "--on-text", "=close"}));
}

TEST_F(DevServerTest, ServesFilesAndNamesTheUpdater) {
  ASSERT_EQ(mkdir("files", 0755), 0);
  const std::string body = "#!/bin/sh\necho updater\n";
  FILE *file = fopen("files/QzUpdater", "wb");
  ASSERT_NE(file, nullptr);
  fwrite(body.data(), 1, body.size(), file);
  fclose(file);
  char md5[CEasyMD5::kTextSize];
  // Text MD5 of the body, written into a buffer of CEasyMD5::kTextSize.
  ASSERT_TRUE(CEasyMD5::HashTo(body.data(), static_cast<int64_t>(body.size()), md5));

  for (bool wrong : {false, true}) {
    SCOPED_TRACE(wrong ? "wrong MD5" : "right MD5");
    DevServer server;
    std::vector<std::string> args = {"--files", "files", "--updater-file", "QzUpdater"};
    if (wrong) args.push_back("--wrong-md5");
    ASSERT_TRUE(server.Start(args));
    auto session = Session(server);
    ASSERT_TRUE(session->ConnectKvlServer());
    ASSERT_TRUE(session->SendConnectRequest());
    const kvTovixConnectResp &resp = session->ConnectAnswer();
    const std::string base = "http://127.0.0.1:" + std::to_string(server.http_port) + "/";
    EXPECT_EQ(resp.url_file_update_exe, base + "QzUpdater");
    EXPECT_EQ(std::string(resp.md5_update_exe) == md5, !wrong);
    // The wrong MD5 still has the 32-character text form.
    EXPECT_EQ(strlen(resp.md5_update_exe), 32u);

    CEasyHttp http(nullptr);
    std::vector<char> got;
    ASSERT_TRUE(http.Get(resp.url_file_update_exe.c_str(), got));
    EXPECT_EQ(http.GetResponse().status, 200);
    EXPECT_EQ(std::string(got.begin(), got.end()), body);
    // An unknown name, a path leaving the directory and an empty name all give 404. Get still
    // returns true, because the request itself completed.
    for (const char *missing : {"nothere", "../files/QzUpdater", ""}) {
      CEasyHttp other(nullptr);
      ASSERT_TRUE(other.Get((base + missing).c_str(), got)) << missing;
      EXPECT_EQ(other.GetResponse().status, 404) << missing;
    }
    session.reset();
    EXPECT_EQ(server.Stop(), 0);
  }
  // The requests are recorded with the kvl lines.
  const std::vector<Recorded> rows = ReadRecording();
  int gets = 0;
  for (const Recorded &row : rows) gets += row.cls == "http";
  // Each run makes 1 good GET and 3 missing ones, and both runs record to the default file: 2 × 4
  // = 8.
  EXPECT_EQ(gets, 8);
}

// Lines written by hand in the wire form, read by the library's reader: the
// server writes answers with the same codec, so both would otherwise agree
// on any form.
TEST(DevServerCodec, CannedConnectAnswersDecode) {
  ASSERT_NE(Root(), nullptr);
  // Comma-separated key=value pairs. Quoted values use backslash escapes, allow_mode is a list of
  // flag names joined by " | ", and err holds an XML element with CRLF line ends.
  const std::string accept =
      R"(class=kvTovixConnectResp, sid=0f8a61b2-3c4d-4e5f-8a9b-0c1d2e3f4a5b, qz_life_cycle=5, )"
      R"(sec_alive=120, server=tvx-devserver, t_srv_time="2023-11-14 22:13:20", )"
      R"(allow_mode="ALLOW_UDP_TOVIX_DLL | ALLOW_UDP_UPDATE_EXE", login_id=11, prj_id=12, )"
      R"(prg_id=13, ipc_tovix_srv=ipc_tovix_srv, ipc_mem_size=1048576, )"
      R"(srv_addr_kvl_updater=127.0.0.1:4000, url_file_update_exe=http://127.0.0.1:4001/QzUpdater, )"
      R"(b_keep_online=true, ping_period_sec=30, md5_update_exe=B1946AC92492D2347C6235B4D2611184, )"
      R"(path_rlt_update_exe=QzUpdater, retry_delay_sec=3, err="<?xml version=\"1.0\" )"
      R"(encoding=\"UTF-8\"?>\r\n<qzErr code = \"0\" b_stop_srv_con = \"false\" type = )"
      R"(\"QZET_CODE\" code_txt = \"\" description = \"\" />\r\n")";
  kvTovixConnectResp resp{};
  ASSERT_TRUE(DecodeAs(accept, resp));
  EXPECT_STREQ(CEasyGuidText(true).ToText(resp.sid), "0F8A61B2-3C4D-4E5F-8A9B-0C1D2E3F4A5B");
  EXPECT_EQ(resp.qz_life_cycle, 5);
  EXPECT_EQ(resp.t_srv_time, 1700000000);
  // The two flag names decode to the single number 3.
  EXPECT_EQ(resp.allow_mode, 3);
  EXPECT_EQ(resp.prg_id, 13);
  EXPECT_STREQ(resp.srv_addr_kvl_updater, "127.0.0.1:4000");
  EXPECT_EQ(resp.url_file_update_exe, "http://127.0.0.1:4001/QzUpdater");
  EXPECT_TRUE(resp.b_keep_online);
  EXPECT_EQ(resp.ping_period_sec, 30);
  EXPECT_STREQ(resp.md5_update_exe, "B1946AC92492D2347C6235B4D2611184");
  EXPECT_EQ(resp.err.code, 0);
  EXPECT_FALSE(resp.err.b_stop_srv_con);

  // Only some fields are present, and the rest of the zero-initialised record stays as it was.
  const std::string forbid =
      R"(class=kvTovixConnectResp, sid=0f8a61b2-3c4d-4e5f-8a9b-0c1d2e3f4a5b, )"
      R"(err="<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<qzErr code = \"12\" )"
      R"(b_stop_srv_con = \"true\" type = \"QZET_MSGBOX\" code_txt = \"FORBID\" )"
      R"(description = \"project &quot;demo&quot; closed, sorry\" />\r\n")";
  kvTovixConnectResp refused{};
  ASSERT_TRUE(DecodeAs(forbid, refused));
  EXPECT_EQ(refused.err.code, 12);
  EXPECT_TRUE(refused.err.b_stop_srv_con);
  EXPECT_EQ(refused.err.type, QZET_MSGBOX);
  EXPECT_STREQ(refused.err.code_txt, "FORBID");
  // The &quot; entity in the description decodes to a plain quote.
  EXPECT_EQ(refused.err.description, "project \"demo\" closed, sorry");
}

}  // namespace
}  // namespace devserver_test
