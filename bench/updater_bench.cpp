// The updater's benchmarks, one section each: its own helpers in its own
// namespace and its own BENCHMARK registrations.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench_http.h"
#include "common/easy_http.h"
#include "common/guid_md5_base64.h"
#include "common/md_object.h"
#include "common/text_cut.h"
#include "common/xml_envelope.h"
#include "datamodel/packages.h"
#include "easy_xml.h"
#include "md_packages/qz_protocol.h"
#include "strova/metadata.h"
#include "strova/root.h"
#include "updater/version_check.h"

extern char **environ;

// ---- Classification ----------------------------------------------------------
//
// SortModules with b_md5_local_file true over a host folder of a few large and
// many small files (created once in a temporary folder, so the page cache is
// warm), every module unchanged so each file is hashed whole; against md5sum
// over the same files in the same run, started as a process. BM_SortRatio
// alternates the two inside each iteration and reports both rates and their
// ratio (goal: the sorting at least as fast as md5sum, ratio >= 1).
namespace sort_bench {

constexpr int kLargeFiles = 4;
constexpr size_t kLargeBytes = size_t{48} << 20;
constexpr int kSmallFiles = 600;
constexpr size_t kSmallBytes = size_t{96} << 10;

// The host folder with its files, and a description listing each of them
// with its MD5; removed at exit.
struct HostFolder {
  HostFolder() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/updater-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    dir = pattern;
    std::mt19937_64 random(7);
    std::vector<char> bytes;
    auto add = [&](const std::string &name, size_t size) {
      bytes.resize(size);
      for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t word = random();
        memcpy(bytes.data() + i, &word, 8);
      }
      std::ofstream(dir + "/" + name, std::ios::binary).write(bytes.data(), bytes.size());
      char md5[CEasyMD5::kTextSize];
      CEasyMD5::HashTo(bytes.data(), static_cast<int64_t>(size), md5);
      rscModule module{};
      CopyCut(module.module, name);
      module.path_in_target = name;
      CopyCut(module.md5, md5);
      module.file_size = static_cast<int32_t>(size);
      description.vec_resouce.push_back(module);
      files.push_back(dir + "/" + name);
      total_bytes += size;
    };
    std::filesystem::create_directory(dir + "/lib");
    for (int i = 0; i < kLargeFiles; ++i) add("large" + std::to_string(i) + ".bin", kLargeBytes);
    for (int i = 0; i < kSmallFiles; ++i) {
      add("lib/small" + std::to_string(i) + ".so", kSmallBytes + static_cast<size_t>(i) * 8);
    }
    description.b_md5_local_file = true;
    CopyCut(host.dir_host_bin, dir);
  }
  ~HostFolder() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  std::string dir;
  std::vector<std::string> files;
  size_t total_bytes = 0;
  rscProject description{};
  QZHostProgram host{};
};

HostFolder &Folder() {
  static HostFolder folder;
  return folder;
}

// One sorting; true when every module came out unchanged.
bool Sort(HostFolder &folder) {
  const updater::ModuleSort sort =
      updater::SortModules(folder.description, folder.host, {}, nullptr);
  return sort.outcome == updater::kVerLast;
}

// md5sum over every file, its output dropped; true when it ended with 0.
bool Md5sum(const HostFolder &folder) {
  std::vector<char *> argv;
  std::string program = "md5sum";
  argv.push_back(program.data());
  std::vector<std::string> files = folder.files;
  for (std::string &file : files) argv.push_back(file.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, "md5sum", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_SortModules(benchmark::State &state) {
  HostFolder &folder = Folder();
  if (folder.dir.empty() || !Sort(folder)) {
    state.SkipWithError("no host folder, or a module did not come out unchanged");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(Sort(folder));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * folder.total_bytes));
}
BENCHMARK(BM_SortModules)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Md5sum(benchmark::State &state) {
  HostFolder &folder = Folder();
  if (folder.dir.empty() || !Md5sum(folder)) {
    state.SkipWithError("md5sum did not run");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(Md5sum(folder));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * folder.total_bytes));
}
BENCHMARK(BM_Md5sum)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SortRatio(benchmark::State &state) {
  using Clock = std::chrono::steady_clock;
  HostFolder &folder = Folder();
  if (folder.dir.empty() || !Sort(folder) || !Md5sum(folder)) {
    state.SkipWithError("the sorting or md5sum failed");
    return;
  }
  Clock::duration sort{}, md5sum{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(Sort(folder));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(Md5sum(folder));
    const auto t2 = Clock::now();
    sort += t1 - t0;
    md5sum += t2 - t1;
  }
  const double mib = static_cast<double>(state.iterations()) * folder.total_bytes / (1 << 20);
  const double sort_s = std::chrono::duration<double>(sort).count();
  const double md5sum_s = std::chrono::duration<double>(md5sum).count();
  state.counters["files"] = static_cast<double>(folder.files.size());
  state.counters["sort_MiBps"] = mib / sort_s;
  state.counters["md5sum_MiBps"] = mib / md5sum_s;
  state.counters["ratio"] = md5sum_s / sort_s;  // rate of the sorting / md5sum
}
BENCHMARK(BM_SortRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace sort_bench

// ---- Envelope round trip -----------------------------------------------------
//
// One fragment request through PostXmlEnvelope and its answer carrying 128 KiB
// of random bytes (about 300 KB of XML text) read back into a record, against
// curl POSTing the same request body to the same peer. The peer is a thread
// of this program that reads each request whole and answers it with the same
// bytes (Content-Length, identity coding), one connection after another.
// Both sides connect afresh for every request: the envelope on a new
// CEasyHttp, timed around the call; curl as a child process with its output
// discarded, timed by its own time_total, so its start-up is not counted.
// BM_EnvelopeRatio runs the two in turns and reports ratio = curl_time /
// envelope_time, the envelope's rate as a share of curl's (goal: at least
// 0.2). BM_FragmentAnswerXmlRead times the XML reader alone on the answer
// text, where most of the envelope's time goes.
namespace envelope_bench {

constexpr size_t kFragmentBytes = size_t{128} << 10;
constexpr char kCommand[] = "qzDownloadFrag";
constexpr char kAnswerHead[] =
    "response = \"qzDownloadFragResp\" content = \"xml\" charset = \"utf-8\"\r\n";

// The XML layer keeps the first root it meets; this one has every package of
// the system registered.
IStrovaRoot *Root() {
  static IStrovaRoot *const root = [] {
    IStrovaRoot *r = nullptr;
    if (!__strova_create(&r, "strova.xml")) return static_cast<IStrovaRoot *>(nullptr);
    for (const md::md_package *package : datamodel::Packages()) {
      r->GetMetaDataManager()->RegisterPackage(package);
    }
    return r;
  }();
  return root;
}

std::unique_ptr<IEasyXML> NewXml() {
  IEasyXML *raw = nullptr;
  if (!Root() || !NewEasyXML(Root(), &raw)) return nullptr;
  return std::unique_ptr<IEasyXML>(raw);
}

std::string ToXml(IEasyXML &xml, const md::md_class &cls, const void *record) {
  int len = 0;
  char *text = xml.ToText(&cls, record, false, &len);
  if (!text) return {};
  std::string out(text, static_cast<size_t>(len));
  xml.FreeText(text);
  return out;
}

qzDownloadFrag Request() {
  qzDownloadFrag request;
  request.mod_type = MOD_OF_CLIENT;
  request.mod_id = 7;
  request.pos_from = 0;
  request.pos_to = static_cast<int32_t>(kFragmentBytes);
  return request;
}

struct Fixture {
  std::unique_ptr<IEasyXML> prototype = NewXml();
  qzDownloadFragResp answer;
  std::string answer_xml;
  std::string request_body;  // what the envelope sends, for curl
  std::string request_file;

  Fixture() {
    answer.frag_ret = FRAG_RET_HAS_DATA;
    answer.vec_data.resize(kFragmentBytes);
    std::mt19937 random(11);
    for (char &c : answer.vec_data) c = static_cast<char>(random());
    if (!prototype) return;
    answer_xml = ToXml(*prototype, md::class_of<qzDownloadFragResp>(), &answer);
    const qzDownloadFrag request = Request();
    request_body = std::string("command = \"") + kCommand +
                   "\" content = \"xml\" charset = \"utf-8\"\r\n" +
                   ToXml(*prototype, md::class_of<qzDownloadFrag>(), &request);
    // In the working folder, the benchmarks' scratch folder.
    char path[] = "envelope_request_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return;
    const bool written = write(fd, request_body.data(), request_body.size()) ==
                         static_cast<ssize_t>(request_body.size());
    close(fd);
    if (written) request_file = path;
  }
  ~Fixture() {
    if (!request_file.empty()) unlink(request_file.c_str());
  }
  bool Ready() const { return !answer_xml.empty() && !request_file.empty(); }
};

Fixture &Data() {
  static Fixture fixture;
  return fixture;
}

class FragmentPeer {
 public:
  explicit FragmentPeer(const std::string &answer_xml) {
    const std::string body = kAnswerHead + answer_xml;
    response_ = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
    server_.Start([this](int fd) {
      std::string request;
      if (!ReadRequest(fd, &request)) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        last_body_ = std::move(request);
      }
      benchhttp::SendAll(fd, response_.data(), response_.size());
    });
  }

  bool Up() const { return server_.Up(); }
  std::string Url() const { return server_.Url("frag"); }
  // The last request body read, for the check that both clients send alike.
  std::string LastBody() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_body_;
  }

 private:
  // The head up to its empty line, then Content-Length bytes of body.
  static bool ReadRequest(int fd, std::string *body) {
    std::string data;
    char buf[16384];
    size_t head_end = std::string::npos;
    size_t length = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const size_t at = data.find("Content-Length: ");
          if (at == std::string::npos || at > head_end) return false;
          length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
          head_end += 4;
        }
      }
      if (head_end != std::string::npos && data.size() >= head_end + length) {
        body->assign(data, head_end, length);
        return true;
      }
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
  }

  std::string response_;
  std::mutex mutex_;
  std::string last_body_;
  benchhttp::LoopbackServer server_;
};

FragmentPeer &Peer() {
  static FragmentPeer peer(Data().answer_xml);
  return peer;
}

bool Ready(benchmark::State &state) {
  if (!Data().Ready()) {
    state.SkipWithError("no root, XML object or request file");
    return false;
  }
  if (!Peer().Up()) {
    state.SkipWithError("no loopback peer");
    return false;
  }
  return true;
}

// Seconds of one envelope round trip, or a negative value when it failed or
// (with check) the record differs from the one served (checked outside the
// timing).
double TimeEnvelope(bool check) {
  Fixture &data = Data();
  const qzDownloadFrag request = Request();
  const std::string url = Peer().Url();
  CEasyHttp http(Root());
  http.SetMaxBodySize(size_t{64} << 20);
  XmlEnvelopeStep step = XmlEnvelopeStep::kNone;
  const auto start = std::chrono::steady_clock::now();
  md::md_object got = PostXmlEnvelope(*data.prototype, http, kCommand, url.c_str(),
                                      &md::class_of<qzDownloadFrag>(), &request, &step);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  md::md_object_guard guard(&got);
  if (got.cls != &md::class_of<qzDownloadFragResp>()) return -1;
  const auto *answer = static_cast<const qzDownloadFragResp *>(got.obj);
  if (answer->vec_data.size() != kFragmentBytes) return -1;
  if (check &&
      (answer->vec_data != data.answer.vec_data || Peer().LastBody() != data.request_body)) {
    return -1;
  }
  return seconds;
}

// curl's own time_total for one POST of the request body, or a negative value
// on failure.
double TimeCurl() {
  unsigned long long size = 0;
  const double seconds = benchhttp::CurlTimeTotal(
      {"-H", "Content-Type:", "--data-binary", "@" + Data().request_file, Peer().Url()}, &size);
  return size > 0 ? seconds : -1;
}

void BM_FragmentAnswerXmlRead(benchmark::State &state) {
  if (!Data().Ready()) {
    state.SkipWithError("no root or XML object");
    return;
  }
  const std::string &text = Data().answer_xml;
  const std::unique_ptr<IEasyXML> xml = NewXml();
  for (auto _ : state) {
    if (!xml->LoadText(text.data(), static_cast<int>(text.size()))) {
      state.SkipWithError("the answer does not load");
      break;
    }
    xml->FreeResult();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FragmentAnswerXmlRead)->Unit(benchmark::kMillisecond);

void BM_FragmentAnswerXmlWrite(benchmark::State &state) {
  if (!Data().Ready()) {
    state.SkipWithError("no root or XML object");
    return;
  }
  const std::unique_ptr<IEasyXML> xml = NewXml();
  size_t bytes = 0;
  for (auto _ : state) {
    int len = 0;
    char *text = xml->ToText(&md::class_of<qzDownloadFragResp>(), &Data().answer, false, &len);
    if (!text) {
      state.SkipWithError("the answer cannot be written");
      break;
    }
    bytes += static_cast<size_t>(len);
    xml->FreeText(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FragmentAnswerXmlWrite)->Unit(benchmark::kMillisecond);

void BM_EnvelopeRoundTrip(benchmark::State &state) {
  if (!Ready(state)) return;
  bool first = true;
  for (auto _ : state) {
    const double seconds = TimeEnvelope(first);
    first = false;
    if (seconds < 0) {
      state.SkipWithError("the round trip failed or brought other bytes");
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_EnvelopeRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_CurlEnvelopePost(benchmark::State &state) {
  if (!Ready(state)) return;
  bool first = true;
  for (auto _ : state) {
    const double seconds = TimeCurl();
    if (seconds < 0 || (first && Peer().LastBody() != Data().request_body)) {
      state.SkipWithError("curl failed or sent other bytes (is it installed?)");
      break;
    }
    first = false;
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_CurlEnvelopePost)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_EnvelopeRatio(benchmark::State &state) {
  if (!Ready(state)) return;
  double envelope_total = 0;
  double curl_total = 0;
  for (auto _ : state) {
    const double envelope = TimeEnvelope(false);
    const double curl = TimeCurl();
    if (envelope < 0 || curl < 0) {
      state.SkipWithError("a round trip failed");
      break;
    }
    envelope_total += envelope;
    curl_total += curl;
    state.SetIterationTime(envelope + curl);
  }
  const double n = static_cast<double>(state.iterations());
  if (envelope_total <= 0 || curl_total <= 0) return;
  state.counters["envelope_per_s"] = n / envelope_total;
  state.counters["curl_per_s"] = n / curl_total;
  state.counters["ratio"] = curl_total / envelope_total;  // goal: at least 0.2
}
BENCHMARK(BM_EnvelopeRatio)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(4.0);

}  // namespace envelope_bench

// ---- Backup ZIP --------------------------------------------------------------
//
// backup_local with BACKUP_ZIP over a host folder of 200 files and 64 MiB
// (32 MiB of binaries cut from this program's own file, 16 MiB of text,
// 16 MiB of random bytes), every file a replaced module, against
// `zip -q -6` over the same files (a child process run in the host folder,
// timed around it) and against minizip driven directly at the same level
// (each file read whole, then written as one entry). Each run writes a new
// archive, removed untimed afterwards. BM_BackupRatio runs the three in turns
// and reports ratio_zip = zip_time / backup_time (goal: at least 0.8) and
// ratio_minizip = minizip_time / backup_time (goal: at least 0.9).
#include <zip.h>

#include "common/bizfa_base.h"
#include "updater/host_replace.h"
#include "updater/live_updater.h"

namespace backup_bench {

constexpr int kBinaryFiles = 32;
constexpr size_t kBinaryBytes = size_t{1} << 20;
constexpr int kTextFiles = 160;
constexpr size_t kTextBytes = size_t{100} << 10;
constexpr int kRandomFiles = 8;
constexpr size_t kRandomBytes = size_t{2} << 20;

struct HostFolder {
  HostFolder() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tvx-backup-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    dir = pattern;
    host = dir + "/host/";
    std::filesystem::create_directories(host + "bin");
    std::filesystem::create_directories(host + "doc");
    std::filesystem::create_directories(host + "data");
    auto add = [this](const std::string &rel, const std::string &bytes) {
      std::ofstream(host + rel, std::ios::binary).write(bytes.data(), bytes.size());
      rels.push_back(rel);
      total_bytes += bytes.size();
    };
    std::ifstream self("/proc/self/exe", std::ios::binary);
    const std::string exe((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    if (exe.empty()) return;
    for (int i = 0; i < kBinaryFiles; ++i) {
      std::string bytes;
      size_t at = (static_cast<size_t>(i) * 104729) % exe.size();
      while (bytes.size() < kBinaryBytes) {
        const size_t n = std::min(kBinaryBytes - bytes.size(), exe.size() - at);
        bytes.append(exe, at, n);
        at = 0;
      }
      add("bin/lib" + std::to_string(i) + ".so", bytes);
    }
    std::mt19937_64 random(5);
    static const char *const kWords[] = {
        "update", "module", "host", "folder",   "backup", "archive", "version", "the",
        "of",     "and",    "file", "replaced", "server", "record",  "list",    "time"};
    for (int i = 0; i < kTextFiles; ++i) {
      std::string bytes;
      while (bytes.size() < kTextBytes) {
        bytes += kWords[random() % std::size(kWords)];
        bytes += random() % 12 == 0 ? '\n' : ' ';
      }
      bytes.resize(kTextBytes);
      add("doc/page" + std::to_string(i) + ".txt", bytes);
    }
    for (int i = 0; i < kRandomFiles; ++i) {
      std::string bytes(kRandomBytes, '\0');
      for (size_t k = 0; k + 8 <= bytes.size(); k += 8) {
        const uint64_t word = random();
        memcpy(bytes.data() + k, &word, 8);
      }
      add("data/blob" + std::to_string(i) + ".bin", bytes);
    }
  }
  ~HostFolder() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  std::string dir;
  std::string host;  // ends in '/'
  std::vector<std::string> rels;
  size_t total_bytes = 0;
};

HostFolder &Folder() {
  static HostFolder folder;
  return folder;
}

// A machine with every file of the folder as a replaced module.
struct BackupMachine {
  BackupMachine() {
    HostFolder &folder = Folder();
    IStrovaRoot *root = envelope_bench::Root();
    if (folder.rels.empty() || !root) return;
    InitBizFA(root);
    prototype = envelope_bench::NewXml();
    if (!prototype) return;
    m = std::make_unique<CBizLiveUpdater>(root, prototype.get(), std::vector<std::string>{},
                                          nullptr);
    CopyCut(m->HostProgram().dir_host_bin, folder.host);
    m->Project().backup_type = BACKUP_ZIP;
    CopyCut(m->Project().backup_dir, "backup");
    for (const std::string &rel : folder.rels) {
      live_update::InstallEntry entry;
      CopyCut(entry.module.module, rel);
      entry.module.path_in_target = rel;
      entry.target = folder.host + rel;
      entry.kind = live_update::kInsReplacedFile;
      m->InstallList().push_back(entry);
    }
  }

  std::unique_ptr<IEasyXML> prototype;
  std::unique_ptr<CBizLiveUpdater> m;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One backup_local; its seconds, or -1 when it failed. The archive is removed.
double TimeBackup(BackupMachine &machine) {
  CBizLiveUpdater *m = machine.m.get();
  if (!m) return -1;
  const auto t0 = std::chrono::steady_clock::now();
  const int result = updater::BackupLocal(*m);
  const double seconds = Seconds(t0);
  std::error_code ec;
  std::filesystem::remove_all(Folder().host + "backup", ec);
  return result == live_update::op_true ? seconds : -1;
}

// One `zip -q -6` of the same files, run in the host folder.
double TimeZipCli() {
  HostFolder &folder = Folder();
  const std::string archive = folder.dir + "/cli.zip";
  std::vector<std::string> args = {"zip", "-q", "-6", archive};
  args.insert(args.end(), folder.rels.begin(), folder.rels.end());
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.host.c_str());
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, "zip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double seconds = Seconds(t0);
  unlink(archive.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// minizip by hand at level 6: each file read whole and written as one entry.
double TimeMinizip() {
  HostFolder &folder = Folder();
  const std::string archive = folder.dir + "/raw.zip";
  const auto t0 = std::chrono::steady_clock::now();
  zipFile zip = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
  if (!zip) return -1;
  bool ok = true;
  std::vector<char> bytes;
  for (const std::string &rel : folder.rels) {
    std::ifstream in(folder.host + rel, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    zip_fileinfo info{};
    ok = ok &&
         zipOpenNewFileInZip64(zip, rel.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                               6, 0) == ZIP_OK &&
         zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())) == ZIP_OK &&
         zipCloseFileInZip(zip) == ZIP_OK;
  }
  ok = zipClose(zip, nullptr) == ZIP_OK && ok;
  const double seconds = Seconds(t0);
  unlink(archive.c_str());
  return ok ? seconds : -1;
}

template <class Timed>
void Run(benchmark::State &state, Timed timed) {
  if (Folder().rels.empty()) {
    state.SkipWithError("no host folder");
    return;
  }
  for (auto _ : state) {
    const double seconds = timed();
    if (seconds < 0) {
      state.SkipWithError("the archive could not be written");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Folder().total_bytes));
}

void BM_BackupLocalZip(benchmark::State &state) {
  BackupMachine machine;
  Run(state, [&machine] { return TimeBackup(machine); });
}
BENCHMARK(BM_BackupLocalZip)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ZipCli(benchmark::State &state) {
  Run(state, TimeZipCli);
}
BENCHMARK(BM_ZipCli)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_RawMinizip(benchmark::State &state) {
  Run(state, TimeMinizip);
}
BENCHMARK(BM_RawMinizip)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BackupRatio(benchmark::State &state) {
  if (Folder().rels.empty()) {
    state.SkipWithError("no host folder");
    return;
  }
  BackupMachine machine;
  double ours = 0, cli = 0, raw = 0;
  for (auto _ : state) {
    const double a = TimeBackup(machine);
    const double b = TimeZipCli();
    const double c = TimeMinizip();
    if (a < 0 || b < 0 || c < 0) {
      state.SkipWithError("an archive could not be written");
      return;
    }
    ours += a;
    cli += b;
    raw += c;
    state.SetIterationTime(a + b + c);
  }
  const double mib = static_cast<double>(state.iterations()) * Folder().total_bytes / (1 << 20);
  state.counters["files"] = static_cast<double>(Folder().rels.size());
  state.counters["backup_MiBps"] = mib / ours;
  state.counters["zip_MiBps"] = mib / cli;
  state.counters["minizip_MiBps"] = mib / raw;
  state.counters["ratio_zip"] = cli / ours;      // goal: at least 0.8
  state.counters["ratio_minizip"] = raw / ours;  // goal: at least 0.9
}
BENCHMARK(BM_BackupRatio)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(10.0);

}  // namespace backup_bench

// ---- Fragment download -------------------------------------------------------
//
// DownloadModule on the real machine, in the process, at its first step (the
// internal database open), over a 64 MiB module of random bytes that the
// stand-in server publishes: with an empty cache, timed from the first
// request to the checked bytes in the install entry (the cache row, the
// fragment rows and the install lists are cleared between turns, outside the
// timing). The yardstick in the same run is one curl process fetching the
// same 512 ranges, one GET each (the stand-in's byte-range form), then the
// MD5 of the joined bytes.
// BM_FragmentDownloadRatio runs the two in turns: ratio = curl_time /
// download_time (goal: at least 0.2). BM_WholeFileDownloadRatio does the same
// in whole-file mode against curl GETting the file (no goal).
#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

#include "common/bizfa_base.h"
#include "datamodel/db_manager.h"
#include "devserver_process.h"
#include "scripted_steps.h"
#include "updater/live_updater.h"
#include "updater/module_download.h"

namespace download_bench {

constexpr size_t kModuleBytes = size_t{64} << 20;
constexpr char kModuleName[] = "m.bin";

// A folder of its own below TMPDIR, removed at exit.
struct ScratchDir {
  ScratchDir() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/download-bench-XXXXXX";
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// The published module, the stand-in over it (its request lines read away by
// a thread, or its pipe would fill), and the 512 fragment ranges for curl.
struct Published {
  ScratchDir scratch;
  std::vector<char> bytes;
  std::string md5;
  std::vector<std::string> ranges;  // the query of each fragment's byte range, in order
  testsupport::DevServer server;
  std::thread drain;
  std::atomic<bool> stop{false};

  Published() {
    if (scratch.path.empty()) return;
    const std::string dir = scratch.path;
    bytes.resize(kModuleBytes);
    std::mt19937_64 random(23);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t word = random();
      memcpy(bytes.data() + i, &word, 8);
    }
    CEasyMD5 hasher;
    const char *text = hasher.Hash(bytes.data(), static_cast<int64_t>(bytes.size()));
    md5 = text ? text : "";
    std::filesystem::create_directory(dir + "/pub");
    std::filesystem::create_directory(dir + "/standin");
    std::ofstream(dir + "/pub/" + kModuleName, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const int32_t size = static_cast<int32_t>(kModuleBytes);
    for (int index = 0; index < DBManager::FragmentCount(size); ++index) {
      int32_t from = 0;
      int32_t to = 0;
      DBManager::FragmentRange(size, index, &from, &to);
      ranges.push_back("?from=" + std::to_string(from) + "&to=" + std::to_string(to));
    }
    // In a folder of its own: it keeps its recording in its working folder.
    const std::string here = std::filesystem::current_path().string();
    if (chdir((dir + "/standin").c_str()) != 0) return;
    const bool started = server.Start({"--publish", dir + "/pub"});
    if (chdir(here.c_str()) != 0 || !started) return;
    drain = std::thread([this] {
      while (!stop) server.NextLine(std::chrono::milliseconds(200));
    });
  }
  ~Published() {
    stop = true;
    if (drain.joinable()) drain.join();
    server.Stop();
  }
  bool Up() const { return drain.joinable() && !md5.empty(); }
  std::string Url(const std::string &target) const {
    return "http://127.0.0.1:" + std::to_string(server.http_port) + target;
  }
};

Published &Module() {
  static Published published;
  return published;
}

// Runs body on a machine at its first step with the internal database open
// (a database of its own, with one host row for the post-message mode, whose
// hook the machine calls); false when the machine did not get there.
bool InMachine(const std::function<void(CBizLiveUpdater &)> &body) {
  static int runs = 0;
  static const bool frame = envelope_bench::Root() && InitBizFA(envelope_bench::Root());
  IStrovaRoot *root = envelope_bench::Root();
  const std::unique_ptr<IEasyXML> xml = envelope_bench::NewXml();
  if (!frame || !xml || !Module().Up()) return false;
  const std::string dir = Module().scratch.path;
  const std::string name = "tvx-dlbench-" + std::to_string(getpid()) + "-" + std::to_string(++runs);
  const std::string db_path = dir + "/" + name + ".qz";
  QZUpdateStart start{};
  QZHostProgram host{};
  CopyCut(start.login, "alice");
  CopyCut(start.project, "demo");
  CopyCut(start.version, "1.0");
  CopyCut(start.iden_prog, "iden-1");
  CopyCut(start.ipc_srv, (name + "-ipc").c_str());
  start.ipc_mem_size = 0x100000;
  CopyCut(start.instance_mutex, (name + "-inst").c_str());
  start.mode = UDP_MODE_POST_MSG;
  CopyCut(host.login, "alice");
  CopyCut(host.project, "demo");
  CopyCut(host.version, "1.0");
  CopyCut(host.iden_prog, "iden-1");
  CopyCut(host.work_dir, dir.c_str());
  CopyCut(host.path_host_bin, (dir + "/sample_host").c_str());
  CopyCut(host.dir_host_bin, (dir + "/").c_str());
  host.path_abs_cur_tovix_dll = dir + "/libtovix.so";
  host.host_process_id = static_cast<uint32_t>(getpid());
  CopyCut(host.host_process_name, "sample_host");
  host.sleep_sec_conn = 1;
  host.ipc_timeout_sec = 1;
  CopyCut(host.srv_kvl_address, "127.0.0.1:1");  // nobody listens there
  host.url_download_frag = Module().Url("/frag");
  {
    DBManager db(root, xml->Clone());
    const int32_t id = db.Open(false, db_path.c_str())
                           ? db.AddHostProgram(static_cast<uint32_t>(getpid()), ST_PRG_ATTACH)
                           : 0;
    if (id == 0 || !db.AddStartParam(id, &start) || !db.AddHostParam(id, &host) || !db.Close()) {
      return false;
    }
  }
  bool reached = false;
  update_runner::ScriptedSteps steps;
  steps.SetHook(live_update::chk_start_param_pm, [&](CBizLiveUpdater &m) {
    reached = m.Database() != nullptr;
    if (reached) body(m);
    return live_update::op_false;
  });
  CBizLiveUpdater machine(root, xml.get(), {dir + "/QzUpdater", db_path}, &steps);
  machine.SetEndingHook([](int) {});
  machine.SetKvlTimeoutMs(1000);
  machine.Start();
  return reached;
}

// One download of module into an emptied cache: its seconds, or a negative
// value when it failed or (with check) brought other bytes than published.
double TimeDownload(CBizLiveUpdater &m, const rscModule &module, bool check) {
  DBManager &db = *m.Database();
  db.DeleteModuleBin(module.md5);
  m.InstallList().clear();
  m.RollbackList().clear();
  m.NewModules() = {&module};
  updater::CombineDlList(m);
  const auto start = std::chrono::steady_clock::now();
  const int result = updater::DownloadModule(m);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (result != live_update::dl_ok || m.InstallList().size() != 1 ||
      m.InstallList()[0].data.size() != kModuleBytes) {
    return -1;
  }
  if (check && m.InstallList()[0].data != Module().bytes) return -1;
  return seconds;
}

// curl with the arguments given, its stdout kept; then the MD5 of the first
// kModuleBytes of it. The seconds of both, or a negative value on failure.
double TimeCurl(const std::vector<std::string> &args, std::vector<char> *out) {
  std::vector<const char *> argv = {"curl", "-s"};
  for (const std::string &arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, "curl", &actions, nullptr, const_cast<char **>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  out->clear();
  out->reserve(kModuleBytes + (1 << 20));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->insert(out->end(), buf, buf + n);
  }
  close(pipe_fds[0]);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out->size() < kModuleBytes) return -1;
  CEasyMD5 hasher;
  const char *md5 = hasher.Hash(out->data(), static_cast<int64_t>(kModuleBytes));
  benchmark::DoNotOptimize(md5);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

rscModule ModuleRecord() {
  rscModule module{};
  module.mod_id = 1;
  CopyCut(module.module, kModuleName);
  module.path_in_target = std::string("sub/") + kModuleName;
  CopyCut(module.md5, Module().md5.c_str());
  module.file_size = static_cast<int32_t>(kModuleBytes);
  module.url_module = Module().Url(std::string("/_publish/files/") + kModuleName);
  return module;
}

// The download in mode against curl with args, in turns; curl_ok checks, once,
// what curl brought.
void RunRatio(benchmark::State &state, DownloadMode mode, const std::vector<std::string> &args,
              const std::function<bool(const std::vector<char> &)> &curl_ok) {
  const rscModule module = ModuleRecord();
  double ours_total = 0;
  double curl_total = 0;
  std::string failure;
  const bool reached = InMachine([&](CBizLiveUpdater &m) {
    m.Project().download_mode = mode;
    bool first = true;
    std::vector<char> curl_out;
    for (auto _ : state) {
      const double ours = TimeDownload(m, module, first);
      const double curl = TimeCurl(args, &curl_out);
      if (ours < 0) failure = "the download failed or brought other bytes";
      if (curl < 0) failure = "curl failed (is it installed?)";
      if (first && curl >= 0 && !curl_ok(curl_out)) failure = "curl brought other bytes";
      if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        break;
      }
      first = false;
      ours_total += ours;
      curl_total += curl;
      state.SetIterationTime(ours + curl);
    }
  });
  if (!reached) {
    state.SkipWithError("no stand-in, or the machine did not reach its first step");
    return;
  }
  if (ours_total <= 0 || curl_total <= 0) return;
  const double n = static_cast<double>(state.iterations());
  const double mib = static_cast<double>(kModuleBytes) / (1 << 20);
  state.counters["ours_s"] = ours_total / n;
  state.counters["curl_s"] = curl_total / n;
  state.counters["ours_MiBps"] = mib * n / ours_total;
  state.counters["ratio"] = curl_total / ours_total;
}

void BM_FragmentDownloadRatio(benchmark::State &state) {
  if (!Module().Up()) {
    state.SkipWithError("no published module or stand-in");
    return;
  }
  std::vector<std::string> args;
  const std::string url = Module().Url(std::string("/_publish/files/") + kModuleName);
  for (const std::string &range : Module().ranges) args.push_back(url + range);
  RunRatio(state, DL_FRAG_QUEUE, args,
           [](const std::vector<char> &out) { return out == Module().bytes; });
}
BENCHMARK(BM_FragmentDownloadRatio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WholeFileDownloadRatio(benchmark::State &state) {
  if (!Module().Up()) {
    state.SkipWithError("no published module or stand-in");
    return;
  }
  RunRatio(state, DL_FILE_IN_URL, {Module().Url(std::string("/_publish/files/") + kModuleName)},
           [](const std::vector<char> &out) { return out == Module().bytes; });
}
BENCHMARK(BM_WholeFileDownloadRatio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace download_bench

// ---- Queued-record delivery -------------------------------------------------
//
// QzUpdater in post-message mode over kRecords queued rows, timed from the
// program's start to its exit, in records per second. Yardstick, in the same
// run and on the same rows: the service library's own drain, measured as
// tovix_bench measures it. The library (a copy of libtovix.so in a scratch
// folder, which is the working folder while it runs) queues the records
// while its worker only retries a port where nothing listens; then
// tvx-devserver starts on that port, and the time runs from the first record
// the server prints to the last. The kvl texts the library queued are the
// rows QzUpdater then delivers to the same server, written through DBManager
// into a database of its own. BM_PostMsgDeliveryRatio reports both rates and
// ratio = ours / library (goal: at least 2).
#include <dlfcn.h>
#include <sqlite3.h>

#include <iostream>

#include "loopback_bind.h"
#include "tovix.h"

namespace delivery_bench {

using Clock = std::chrono::steady_clock;
constexpr int kRecords = 20000;
constexpr auto kLimit = std::chrono::seconds(120);

// "recv <conn> kvRmtLog ..." (the library's) or "recv <conn> kvRmtLog batch
// <n> ..." (one line per record of a batch).
bool IsRecord(const std::string &line) {
  const size_t cls = line.find(' ', 5);
  return line.rfind("recv ", 0) == 0 && cls != std::string::npos &&
         line.compare(cls, 10, " kvRmtLog ") == 0;
}

// The library loaded once (it cannot be unloaded) from a copy in folder.
struct Library {
  decltype(&tvx_init) init = nullptr;
  decltype(&tvx_start) start = nullptr;
  decltype(&tvx_cleanup) cleanup = nullptr;
  decltype(&tvx_rmt_log) rmt_log = nullptr;

  // Empty, or what went wrong.
  std::string Load(const std::string &folder) {
    const std::filesystem::path copy = std::filesystem::path(folder) / "libtovix.so";
    std::error_code ec;
    std::filesystem::copy_file(TOVIX_LIB_PATH, copy, ec);
    if (ec) return "cannot copy the library";
    void *handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return dlerror();
    init = reinterpret_cast<decltype(init)>(dlsym(handle, "tvx_init"));
    start = reinterpret_cast<decltype(start)>(dlsym(handle, "tvx_start"));
    cleanup = reinterpret_cast<decltype(cleanup)>(dlsym(handle, "tvx_cleanup"));
    rmt_log = reinterpret_cast<decltype(rmt_log)>(dlsym(handle, "tvx_rmt_log"));
    return init && start && cleanup && rmt_log ? "" : "the library lacks a call";
  }
};

// While it lives: the working folder is folder and fd 1 goes to a file there
// (the library echoes each log line on stdout and keeps its logs in the
// working folder).
class InFolder {
 public:
  explicit InFolder(const std::string &folder) : home_(std::filesystem::current_path()) {
    std::fflush(stdout);
    std::cout.flush();
    const int echo = open((folder + "/host_stdout.txt").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    kept_ = dup(STDOUT_FILENO);
    if (echo >= 0 && kept_ >= 0) dup2(echo, STDOUT_FILENO);
    if (echo >= 0) close(echo);
    ok_ = chdir(folder.c_str()) == 0;
  }
  ~InFolder() {
    std::fflush(stdout);
    if (kept_ >= 0) {
      dup2(kept_, STDOUT_FILENO);
      close(kept_);
    }
    std::error_code ec;
    std::filesystem::current_path(home_, ec);
  }
  InFolder(const InFolder &) = delete;
  InFolder &operator=(const InFolder &) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path home_;
  int kept_ = -1;
  bool ok_ = false;
};

// The kvl texts of the library's queue in queue order; empty on failure.
std::vector<std::string> QueuedTexts(const std::string &path) {
  std::vector<std::string> texts;
  sqlite3 *db = nullptr;
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT kvl_value FROM tb_kvl_cmd ORDER BY id", -1, &stmt, nullptr) ==
          SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
      texts.emplace_back(text ? text : "");
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return texts;
}

// The folder the library was loaded in.
std::string &LibraryFolder() {
  static std::string folder;
  return folder;
}

// What the library writes at exit (its logs in the working folder, its lines
// on stdout) goes to its folder and nowhere.
void QuietExit() {
  std::fflush(stdout);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  if (chdir(LibraryFolder().c_str()) != 0) return;
}

// The library's drain of kRecords records into a fresh server on a port of
// its own: the records per second (0 when incomplete), the server, still
// running, in *server, and the texts delivered in *texts.
double LibraryDrain(const std::string &folder, testsupport::DevServer *server,
                    std::vector<std::string> *texts, std::string *failure) {
  // The library opens its log in the working folder when loaded.
  const InFolder here(folder);
  static Library library;
  static const std::string loaded = library.Load(folder);
  // Registered after the load, so it runs before the library's own exit.
  static const bool quiet_exit = (LibraryFolder() = folder, std::atexit(QuietExit) == 0);
  (void)quiet_exit;
  if (!loaded.empty()) {
    *failure = loaded;
    return 0;
  }
  int port = 0;
  int reserved = testsupport::BindLoopback(&port);
  if (!here.ok() || reserved < 0) {
    *failure = "no scratch folder or loopback port";
    return 0;
  }
  setenv("TOVIX_KVL_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  tvx_start_param param{};
  std::snprintf(param.login, sizeof param.login, "bench");
  std::snprintf(param.project, sizeof param.project, "queue");
  std::snprintf(param.version, sizeof param.version, "1.0");
  std::snprintf(param.iden_prog, sizeof param.iden_prog, "bench-host");
  if (library.init() != QZE_OK || library.start(&param) != QZE_OK) {
    close(reserved);
    *failure = "the service does not start";
    return 0;
  }
  bool logged = true;
  for (int i = 0; i < kRecords && logged; ++i) {
    logged =
        library.rmt_log("INFO", "render",
                        "frame queue overflow, 3 frames dropped at 2023-11-14 22:13:20") == QZE_OK;
  }
  // The worker has not connected yet, so the queue holds these records alone.
  *texts = QueuedTexts(folder + "/tvx/internal.qz");
  close(reserved);
  std::filesystem::create_directories(folder + "/server");
  // Its recording in a folder of its own.
  const bool started =
      logged && static_cast<int>(texts->size()) == kRecords && chdir("server") == 0 &&
      server->Start({"--port", std::to_string(port), "--db", folder + "/server/devserver.db"}) &&
      chdir("..") == 0 && server->kvl_port == port;
  int seen = 0;
  Clock::time_point first{}, last{};
  const auto give_up = Clock::now() + kLimit;
  while (started && seen < kRecords && Clock::now() < give_up) {
    const std::string line = server->NextLine(std::chrono::seconds(10));
    if (line.empty()) break;
    if (!IsRecord(line)) continue;
    last = Clock::now();
    if (seen++ == 0) first = last;
  }
  library.cleanup();
  if (!started) {
    *failure = "the records were not queued or tvx-devserver does not start";
    return 0;
  }
  if (seen < kRecords || last <= first) {
    *failure = "the library delivered " + std::to_string(seen) + " records";
    return 0;
  }
  // From the first to the last: the first one's trip is not a rate.
  return (seen - 1) / std::chrono::duration<double>(last - first).count();
}

// A database holding texts as queued rows and a host row for the
// post-message mode against address; false on failure.
bool WritePostMsgDatabase(const std::string &path, const std::string &folder,
                          const std::vector<std::string> &texts, const std::string &address) {
  IStrovaRoot *root = envelope_bench::Root();
  const std::unique_ptr<IEasyXML> xml = envelope_bench::NewXml();
  static const bool frame = root && InitBizFA(root);
  if (!frame || !xml) return false;
  const std::string name = "tvx-postbench-" + std::to_string(getpid());
  QZUpdateStart start{};
  QZHostProgram host{};
  for (auto *identity : {&start.login, &host.login}) CopyCut(*identity, "bench");
  for (auto *identity : {&start.project, &host.project}) CopyCut(*identity, "queue");
  for (auto *identity : {&start.version, &host.version}) CopyCut(*identity, "1.0");
  for (auto *identity : {&start.iden_prog, &host.iden_prog}) CopyCut(*identity, "bench-host");
  CopyCut(start.ipc_srv, (name + "-ipc").c_str());
  start.ipc_mem_size = 0x100000;
  CopyCut(start.instance_mutex, (name + "-inst").c_str());
  start.mode = UDP_MODE_POST_MSG;
  CopyCut(host.work_dir, folder.c_str());
  CopyCut(host.path_host_bin, (folder + "/sample_host").c_str());
  CopyCut(host.dir_host_bin, (folder + "/").c_str());
  host.path_abs_cur_tovix_dll = folder + "/libtovix.so";
  host.host_process_id = static_cast<uint32_t>(getpid());
  CopyCut(host.host_process_name, "sample_host");
  host.sleep_sec_conn = 1;
  host.ipc_timeout_sec = 1;
  CopyCut(host.srv_kvl_address, address.c_str());
  std::vector<KvlCmdText> rows;
  for (const std::string &text : texts) rows.push_back({1, text});
  DBManager db(root, xml->Clone());
  if (!db.Open(false, path.c_str())) return false;
  const int32_t id = db.AddHostProgram(static_cast<uint32_t>(getpid()), ST_PRG_DETACH);
  return id != 0 && db.SetLoginIds(1, 1, 1) &&
         db.SetLoginInfo("bench", "queue", "1.0", "bench-host") &&
         db.SetSrvNetKvl(address.c_str()) && db.AddKvlCmds(rows) && db.AddStartParam(id, &start) &&
         db.AddHostParam(id, &host) && db.Close();
}

// The rows left in the queue table, -1 when it cannot be read.
int64_t RowsLeft(const std::string &path) {
  sqlite3 *db = nullptr;
  sqlite3_stmt *stmt = nullptr;
  int64_t left = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM tb_kvl_cmd", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    left = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return left;
}

void BM_PostMsgDeliveryRatio(benchmark::State &state) {
  // For the whole program: the library, loaded once, stays in it.
  static const download_bench::ScratchDir scratch;
  if (scratch.path.empty()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  for (auto _ : state) {
    testsupport::DevServer server;
    std::vector<std::string> texts;
    std::string failure;
    const double library = LibraryDrain(scratch.path, &server, &texts, &failure);
    if (library <= 0) {
      state.SkipWithError(failure.c_str());
      break;
    }
    const std::string db_path = scratch.path + "/updater.qz";
    if (!WritePostMsgDatabase(db_path, scratch.path, texts, server.KvlAddress())) {
      state.SkipWithError("the updater's database was not written");
      break;
    }
    // The server's lines read away meanwhile (a full pipe stops it).
    std::atomic<bool> stop{false};
    std::atomic<int> received{0};
    std::thread drain([&] {
      while (!stop) {
        if (IsRecord(server.NextLine(std::chrono::milliseconds(100)))) ++received;
      }
    });
    testsupport::ChildProcess program;
    const auto start = Clock::now();
    const bool ran =
        program.Run({"/usr/bin/env", "-C", scratch.path, "-u", "DISPLAY", QZUPDATER_PATH, db_path});
    // Its stdout closes when it exits.
    if (ran) program.LinesUntil("\x7f", kLimit);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::optional<int> status = ran ? program.WaitExit(std::chrono::seconds(10)) : -1;
    // The last records' lines may still be in the pipe.
    for (int i = 0; i < 100 && received < kRecords; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    drain.join();
    server.Stop();
    const int64_t left = RowsLeft(db_path);
    if (status != 0 || left != 0 || received != kRecords) {
      failure = "QzUpdater ended with " + std::to_string(status.value_or(-1)) + ", " +
                std::to_string(received.load()) + " records received, " + std::to_string(left) +
                " rows left";
      state.SkipWithError(failure.c_str());
      break;
    }
    const double ours = kRecords / seconds;
    state.SetIterationTime(seconds);
    state.counters["ours_per_s"] = ours;
    state.counters["library_per_s"] = library;
    state.counters["ratio"] = ours / library;  // goal: at least 2
  }
}
BENCHMARK(BM_PostMsgDeliveryRatio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace delivery_bench
