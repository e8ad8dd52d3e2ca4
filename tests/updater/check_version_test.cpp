// The version check after the kvl answer: the answer judged, the description
// fetched from a scripted HTTP peer and read, its modules sorted.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tovix.h"
#include "common/guid_md5_base64.h"
#include "common/text_cut.h"
#include "loopback_peer.h"
#include "temp_dir.h"
#include "updater/version_check.h"
#include "vercheck_support.h"

namespace check_version_test {
namespace {

using testsupport::LoopbackPeer;
using testsupport::PeerScript;
using testsupport::PeerStep;
using vercheck_test::HttpResponse;
using vercheck_test::Root;

std::string Md5Of(const std::string &bytes) {
  CEasyMD5 md5;
  const char *text = md5.Hash(bytes.data(), static_cast<int64_t>(bytes.size()));
  return text ? text : "";
}

// Written to a.bin in the temp dir by SetUp; the description gives a.bin the md5 of "changed", so
// the local file differs and a.bin sorts as updated.
const std::string kAlpha = "alpha contents";

// Name and md5 go through CopyCut into fixed fields and the path is assigned; file_size is 14 for
// every module, the length of kAlpha.
rscModule Module(const char *name, const std::string &path, const std::string &md5) {
  rscModule module{};
  CopyCut(module.module, name);
  module.path_in_target = path;
  CopyCut(module.md5, md5);
  module.file_size = 14;
  return module;
}

// A description of version 2.0 with one changed and one new module; md5
// of the new one as given.
rscProject Description(const std::string &new_md5, const std::string &new_path = "n.bin") {
  rscProject project{};
  CopyCut(project.project, "demo");
  CopyCut(project.version, "2.0");
  project.feature_list = "faster";
  project.b_md5_local_file = true;
  // a.bin exists locally with other contents and n.bin does not exist at all, so a good
  // description should yield updated {"a.bin"} and new {"n.bin"}.
  project.vec_resouce = {Module("a.bin", "a.bin", Md5Of("changed")),
                         Module("n.bin", new_path, new_md5)};
  return project;
}

// kNone leaves the md_object default-constructed, kOtherClass points it at a QZIpcMsg, and
// kResponse points it at the kvUdpGetLastVerResp built in Run.
enum class Answer { kNone, kOtherClass, kResponse };

// One row of the table: code goes into resp.err.code, and the last four fields are the expected
// ModuleSort outcome, last_error and module names in order.
struct VersionCase {
  const char *name;
  Answer answer = Answer::kResponse;
  int code = 0;
  // The description's address: "" none, "dead" a port nobody listens on,
  // otherwise the path served by the peer.
  std::string url = "desc.xml";
  std::optional<std::string> http;  // what the peer sends; none: no connection expected
  int outcome;
  int last_error;
  std::vector<std::string> new_modules = {};
  std::vector<std::string> updated_modules = {};
};

class CheckVersionTest : public testsupport::TempDirTest {
 protected:
  // The temp dir is also host.dir_host_bin in Run, so CheckVersion compares the description's
  // modules against this a.bin.
  void SetUp() override { std::ofstream(dir() + "/a.bin", std::ios::binary) << kAlpha; }

  // Builds the peer script, the kvl answer and the host, calls CheckVersion, then checks the sort,
  // the error log, the request line and the connection count.
  void Run(const VersionCase &c) {
    SCOPED_TRACE(c.name);
    std::vector<PeerScript> scripts;
    if (c.http) {
      // The peer reads the request line, answers and stays until the client has
      // read: closing with the rest of the request unread would reset.
      scripts.push_back({PeerStep::ExpectLine(), PeerStep::Send(*c.http), PeerStep::Silent()});
    }
    // With no scripted response the script list is empty, and the peer must then accept nothing
    // (checked at the end).
    LoopbackPeer peer(scripts);
    ASSERT_TRUE(peer.Listening());
    // Supplies an address nobody listens on for the "dead" rows, so the fetch fails at connect
    // time.
    vercheck_test::DeadPort dead;
    ASSERT_TRUE(dead.Valid());

    // Zero-initialised, so a row with an empty url leaves url_rsc_prj_xml empty.
    kvUdpGetLastVerResp resp{};
    resp.err.code = c.code;
    if (c.url == "dead") {
      resp.url_rsc_prj_xml = "http://" + dead.Address() + "/desc.xml";
    } else if (!c.url.empty()) {
      resp.url_rsc_prj_xml = "http://" + peer.Address() + "/" + c.url;
    }
    QZIpcMsg other{};
    md::md_object answer;
    if (c.answer == Answer::kResponse) answer = {&md::class_of<kvUdpGetLastVerResp>(), &resp};
    if (c.answer == Answer::kOtherClass) answer = {&md::class_of<QZIpcMsg>(), &other};

    QZHostProgram host{};
    CopyCut(host.dir_host_bin, dir());
    rscProject description{};
    std::vector<std::string> errors;
    // The log callback keeps only lines flagged as errors; the description is filled through the
    // out pointer.
    const updater::ModuleSort sort = updater::CheckVersion(
        Root(), answer, host, {}, &description, nullptr, [&](bool error, const std::string &line) {
          if (error) errors.push_back(line);
        });

    EXPECT_EQ(sort.outcome, c.outcome);
    EXPECT_EQ(sort.last_error, c.last_error);
    std::vector<std::string> new_names, updated_names;
    for (const rscModule *m : sort.new_modules) new_names.push_back(m->module);
    for (const rscModule *m : sort.updated_modules) updated_names.push_back(m->module);
    EXPECT_EQ(new_names, c.new_modules);
    EXPECT_EQ(updated_names, c.updated_modules);
    // Only kVerError and kVerNetworkProblem count as failures; a failure must log at least one
    // error line and any other outcome must log none.
    const bool succeeded =
        c.outcome != updater::kVerError && c.outcome != updater::kVerNetworkProblem;
    EXPECT_EQ(errors.empty(), succeeded) << testing::PrintToString(errors);
    if (succeeded) {
      EXPECT_STREQ(description.version, "2.0");
    }
    // The peer answers only after it has read the request line.
    if (c.http) {
      // The first line the peer read must request exactly the path the row configured.
      EXPECT_EQ(peer.Received(0), "GET /" + c.url + " HTTP/1.1\r\n");
    }
    // Exactly one connection when a response is scripted; none for rows that stop before fetching,
    // the dead port included.
    EXPECT_EQ(peer.Accepted(), c.http ? 1u : 0u);
  }
};

TEST_F(CheckVersionTest, Outcomes) {
  using updater::kVerDirectReplace;
  using updater::kVerError;
  using updater::kVerNetworkProblem;
  // The serialised description with n.bin's md5 taken from "new"; the assert catches a serialiser
  // that yields nothing.
  const std::string good = vercheck_test::XmlText(Description(Md5Of("new")));
  ASSERT_FALSE(good.empty());
  // A lower-cased copy of the same md5, so the last row checks that the md5's case does not change
  // the result.
  std::string lower_md5 = Md5Of("new");
  for (char &ch : lower_md5) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  // A zero-initialised object of another class; serialised, it gives well-formed XML that is not a
  // project description.
  QZHostModMD5_s other_class{};

  // HTTP 404, 403 and empty or unreadable bodies end as kVerError with QZE_BAD_DATA_IN_URL, while
  // 408, 429 and 5xx end as kVerNetworkProblem with last_error 0. The oversized row declares a
  // Content-Length one byte above kDescriptionMaxBytes but sends only a fragment.
  const VersionCase cases[] = {
      {"no answer", Answer::kNone, 0, "desc.xml", std::nullopt, kVerNetworkProblem, 0},
      {"an answer of another class", Answer::kOtherClass, 0, "desc.xml", std::nullopt, kVerError,
       QZE_BAD_RESPONSE},
      {"an error code", Answer::kResponse, QZE_NO_PROJECT, "desc.xml", std::nullopt, kVerError,
       QZE_NO_PROJECT},
      {"no description address", Answer::kResponse, 0, "", std::nullopt, kVerError,
       QZE_BAD_DATA_IN_URL},
      {"description unreachable", Answer::kResponse, 0, "dead", std::nullopt, kVerNetworkProblem,
       0},
      {"description missing (404)", Answer::kResponse, 0, "desc.xml",
       HttpResponse("not here", "404 Not Found"), kVerError, QZE_BAD_DATA_IN_URL},
      {"description forbidden (403)", Answer::kResponse, 0, "desc.xml",
       HttpResponse("no", "403 Forbidden"), kVerError, QZE_BAD_DATA_IN_URL},
      {"description timed out (408)", Answer::kResponse, 0, "desc.xml",
       HttpResponse("later", "408 Request Timeout"), kVerNetworkProblem, 0},
      {"description rate-limited (429)", Answer::kResponse, 0, "desc.xml",
       HttpResponse("later", "429 Too Many Requests"), kVerNetworkProblem, 0},
      {"description server error (500)", Answer::kResponse, 0, "desc.xml",
       HttpResponse("oops", "500 Internal Server Error"), kVerNetworkProblem, 0},
      {"description server busy (503)", Answer::kResponse, 0, "desc.xml",
       HttpResponse("busy", "503 Service Unavailable"), kVerNetworkProblem, 0},
      {"description empty", Answer::kResponse, 0, "desc.xml", HttpResponse(""), kVerError,
       QZE_BAD_DATA_IN_URL},
      {"description of another class", Answer::kResponse, 0, "desc.xml",
       HttpResponse(vercheck_test::XmlText(other_class)), kVerError, QZE_BAD_DATA_IN_URL},
      {"description malformed", Answer::kResponse, 0, "desc.xml",
       HttpResponse("<rscProject><project>demo</proj"), kVerError, QZE_BAD_DATA_IN_URL},
      {"description too large", Answer::kResponse, 0, "desc.xml",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(updater::kDescriptionMaxBytes + 1) +
           "\r\n\r\n<rscProject>",
       kVerError, QZE_BAD_DATA_IN_URL},
      {"description with a climbing path", Answer::kResponse, 0, "desc.xml",
       HttpResponse(vercheck_test::XmlText(Description(Md5Of("new"), "../n.bin"))), kVerError,
       QZE_BAD_DATA_IN_URL},
      {"description with a bad md5", Answer::kResponse, 0, "desc.xml",
       HttpResponse(vercheck_test::XmlText(Description("not an md5"))), kVerError,
       QZE_BAD_DATA_IN_URL},
      {"good description",
       Answer::kResponse,
       0,
       "desc.xml",
       HttpResponse(good),
       kVerDirectReplace,
       0,
       {"n.bin"},
       {"a.bin"}},
      {"good description with a lower-case md5",
       Answer::kResponse,
       0,
       "desc.xml",
       HttpResponse(vercheck_test::XmlText(Description(lower_md5))),
       kVerDirectReplace,
       0,
       {"n.bin"},
       {"a.bin"}},
  };
  // Each row runs under SCOPED_TRACE with its name, so any failure names the row.
  for (const VersionCase &c : cases) Run(c);
}

}  // namespace
}  // namespace check_version_test
