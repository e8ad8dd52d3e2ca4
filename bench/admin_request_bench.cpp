// The administration program's server request against curl, both talking to
// the stand-in server tvx-devserver started as a real process.
//
// One round trip of SendKvlRequest (the record written as XML, a new
// connection, the POST, the answer read back into a new record) is timed
// around the call; curl POSTs the same body with the same Cookie line and
// no Expect line to the same address, timed by its own time_total, so its
// start-up is not counted. Each ratio benchmark runs the two in turns and
// reports ratio = curl_time / request_time, the request's rate as a share of
// curl's:
// - BM_LoginRatio: a qzLogin and its qzLoginResp (goal: at least 0.8);
// - BM_ProjectQueryRatio: a qzQueryFeatureUpdate with the login's cookie,
//   answered with 20 projects of 5 modules each (goal: at least 0.5).
// Run from a scratch folder: the framework writes its log folder there.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/server_request.h"
#include "bench_http.h"
#include "devserver_process.h"
#include "md_packages/qz_protocol.h"
#include "package_root.h"

namespace {

constexpr int kProjects = 20;
constexpr int kModulesPerProject = 5;
constexpr char kLogin[] = "bench";
constexpr char kPassword[] = "secret";

qzLogin Login() {
  qzLogin login;
  std::strcpy(login.login, kLogin);
  std::strcpy(login.password, kPassword);
  std::strcpy(login.terminal, "Tovix Admin");
  return login;
}

// The request body SendKvlRequest posts, written to a file for curl.
template <class R>
std::string WriteBody(IEasyXML &xml, const R &record, const std::string &path) {
  const md::md_class &cls = md::class_of<R>();
  int len = 0;
  char *text = xml.ToText(&cls, &record, false, &len);
  if (!text) return {};
  const std::string body = std::string("command = \"") + cls.name +
                           "\" content = \"xml\" charset = \"utf-8\"\r\n" +
                           std::string(text, static_cast<size_t>(len));
  xml.FreeText(text);
  std::ofstream(path, std::ios::binary)
      .write(body.data(), static_cast<std::streamsize>(body.size()));
  return path;
}

// The answer is the one expected: a login that succeeded, or the project
// list whole.
bool LoginAnswered(const md::md_object &got) {
  return got.cls == &md::class_of<qzLoginResp>() &&
         static_cast<const qzLoginResp *>(got.obj)->err.code == 0;
}

bool ProjectsAnswered(const md::md_object &got) {
  if (got.cls != &md::class_of<qzQueryFeatureUpdateResp>()) return false;
  const auto *answer = static_cast<const qzQueryFeatureUpdateResp *>(got.obj);
  if (answer->err.code != 0 || answer->vec_project.size() != kProjects) return false;
  for (const infoPrject &project : answer->vec_project) {
    if (project.vec_module.size() != kModulesPerProject) return false;
  }
  return true;
}

// The stand-in seeded with one account and its projects (each a folder of
// small modules), its stdout read away by a thread (or its pipe would fill),
// the session of one login for the project query, and the bodies for curl.
struct StandIn {
  testsupport::ScratchDir scratch{"admin-request-bench"};
  testsupport::DevServer server;
  std::thread drain;
  std::atomic<bool> stop{false};
  std::unique_ptr<IEasyXML> prototype = testsupport::NewPackageXml();
  std::string url;
  std::string login_file;
  std::string query_file;
  CSessionId query_session;
  // About the bytes of the project list's answer: curl must bring as many.
  unsigned long long query_answer_bytes = 0;
  std::string failure;

  StandIn() {
    if (scratch.path.empty() || !prototype) {
      failure = "no scratch folder or XML object";
      return;
    }
    const std::string dir = scratch.path;
    std::vector<std::string> args = {"--port",      "0",
                                     "--http-port", "0",
                                     "--db",        dir + "/standin/devserver.db",
                                     "--account",   std::string(kLogin) + ":" + kPassword};
    std::filesystem::create_directories(dir + "/standin");
    for (int p = 1; p <= kProjects; ++p) {
      const std::string name = "project" + std::to_string(p);
      const std::string folder = dir + "/modules/" + name;
      std::filesystem::create_directories(folder);
      for (int m = 1; m <= kModulesPerProject; ++m) {
        std::ofstream(folder + "/module" + std::to_string(m) + ".so")
            << name << " module " << m << std::string(1000, 'x');
      }
      args.push_back("--project");
      args.push_back(std::string(kLogin) + ":" + name + ":1." + std::to_string(p));
      args.push_back("--project-modules");
      args.push_back(name + "=" + folder);
    }
    // In a folder of its own: it keeps its log in its working folder.
    const std::string here = std::filesystem::current_path().string();
    if (chdir((dir + "/standin").c_str()) != 0) return;
    const bool started = server.Start(args);
    if (chdir(here.c_str()) != 0 || !started) {
      failure = "tvx-devserver does not start";
      return;
    }
    drain = std::thread([this] {
      while (!stop) server.NextLine(std::chrono::milliseconds(200));
    });
    url = "http://127.0.0.1:" + std::to_string(server.http_port) + "/api";
    login_file = WriteBody(*prototype, Login(), dir + "/login.txt");
    query_file = WriteBody(*prototype, qzQueryFeatureUpdate(), dir + "/query.txt");
    if (login_file.empty() || query_file.empty()) {
      failure = "the request bodies cannot be written";
      return;
    }
    // The project query's session, from a login of its own.
    const qzLogin login = Login();
    md::md_object got = SendKvlRequest(query_session, *prototype, "qzLogin", url.c_str(),
                                       &md::class_of<qzLogin>(), &login);
    md::md_object_guard guard(&got);
    if (got.cls != &md::class_of<qzLoginResp>() ||
        static_cast<const qzLoginResp *>(got.obj)->err.code != 0 ||
        !query_session.Set(static_cast<const qzLoginResp *>(got.obj)->sid)) {
      failure = "the stand-in does not log the account in";
      return;
    }
    const qzQueryFeatureUpdate query;
    md::md_object list = SendKvlRequest(query_session, *prototype, "qzQueryFeatureUpdate",
                                        url.c_str(), &md::class_of<qzQueryFeatureUpdate>(), &query);
    md::md_object_guard list_guard(&list);
    if (!ProjectsAnswered(list)) {
      failure = "the stand-in does not list 20 projects of 5 modules";
      return;
    }
    int len = 0;
    if (char *text = prototype->ToText(list.cls, list.obj, false, &len)) {
      query_answer_bytes = static_cast<unsigned long long>(len);
      prototype->FreeText(text);
    }
  }
  ~StandIn() {
    stop = true;
    if (drain.joinable()) drain.join();
    server.Stop();
  }
};

StandIn &Server() {
  static StandIn server;
  return server;
}

bool Ready(benchmark::State &state) {
  if (!Server().failure.empty()) {
    state.SkipWithError(Server().failure.c_str());
    return false;
  }
  return true;
}

// Seconds of one SendKvlRequest, or a negative value when the answer is not
// the expected one (checked outside the timing).
template <class R>
double TimeRequest(CSessionId &session, const R &record, bool (*answered)(const md::md_object &)) {
  StandIn &s = Server();
  const md::md_class &cls = md::class_of<R>();
  const auto start = std::chrono::steady_clock::now();
  md::md_object got = SendKvlRequest(session, *s.prototype, cls.name, s.url.c_str(), &cls, &record);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  md::md_object_guard guard(&got);
  return answered(got) ? seconds : -1;
}

// curl's own time_total for one POST of the body in file, with the cookie
// line when one is given; a negative value on failure or an answer shorter
// than min_bytes.
double TimeCurl(const std::string &file, const std::string &sid, unsigned long long min_bytes) {
  std::vector<std::string> args = {"-H", "Expect:", "-H", "Content-Type:"};
  if (!sid.empty()) {
    args.push_back("-H");
    args.push_back(std::string("Cookie: ") + kSessionCookieName + "=" + sid);
  }
  args.push_back("--data-binary");
  args.push_back("@" + file);
  args.push_back(Server().url);
  unsigned long long size = 0;
  const double seconds = benchhttp::CurlTimeTotal(args, &size);
  return size > 0 && size >= min_bytes ? seconds : -1;
}

// The request and curl in turns: the rates of each and their ratio.
template <class Request, class Curl>
void RunRatio(benchmark::State &state, Request request, Curl curl) {
  double request_total = 0;
  double curl_total = 0;
  for (auto _ : state) {
    const double ours = request();
    const double theirs = curl();
    if (ours < 0 || theirs < 0) {
      state.SkipWithError(ours < 0 ? "the request brought no expected answer"
                                   : "curl failed (is it installed?)");
      return;
    }
    request_total += ours;
    curl_total += theirs;
    state.SetIterationTime(ours + theirs);
  }
  const double n = static_cast<double>(state.iterations());
  if (request_total <= 0 || curl_total <= 0) return;
  state.counters["request_per_s"] = n / request_total;
  state.counters["curl_per_s"] = n / curl_total;
  state.counters["ratio"] = curl_total / request_total;
}

void BM_LoginRatio(benchmark::State &state) {
  if (!Ready(state)) return;
  const qzLogin login = Login();
  CSessionId session;  // cleared by every login: no cookie goes, as with curl
  RunRatio(
      state, [&] { return TimeRequest(session, login, LoginAnswered); },
      [&] { return TimeCurl(Server().login_file, "", 1); });
}
BENCHMARK(BM_LoginRatio)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ProjectQueryRatio(benchmark::State &state) {
  if (!Ready(state)) return;
  StandIn &s = Server();
  const qzQueryFeatureUpdate query;
  const std::string sid = s.query_session.Get();
  RunRatio(
      state, [&] { return TimeRequest(s.query_session, query, ProjectsAnswered); },
      [&] { return TimeCurl(s.query_file, sid, s.query_answer_bytes); });
}
BENCHMARK(BM_ProjectQueryRatio)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
