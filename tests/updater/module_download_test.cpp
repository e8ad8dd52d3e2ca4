// The module download handlers on the real machine, at its first step with
// the internal database open: against the stand-in server (its published
// folder serves fragments and whole files) and against a scripted HTTP peer
// for the answers the stand-in never gives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/guid_md5_base64.h"
#include "common/text_cut.h"
#include "devserver_process.h"
#include "live_updater_machine.h"
#include "updater/module_download.h"

namespace machine_test {
namespace module_download_test {
namespace {

using live_update::dl_fail;
using live_update::dl_finish;
using live_update::dl_ok;
// Fragment size used both to predict the ranges a download asks for and to size test files around
// fragment boundaries; the literal byte counts in the redirect and bad-answer expectations assume
// it is 131072.
constexpr int32_t kFrag = DBManager::kFragmentSize;

// Deterministic test bytes: byte i is (i*131 + i/7 + seed) mod 256, e.g. seed 0 gives 0, 131, 6
// for i = 0, 1, 2. Seeds that differ mod 256 change every byte, so Pattern(n, 5) or Pattern(n, 9)
// never matches Pattern(n) and so has another MD5.
std::string Pattern(size_t size, int seed = 0) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7 + seed) & 0xFF);
  return bytes;
}

// MD5 text of bytes in the form rscModule.md5 and the cache rows are keyed by; an empty string if
// the hasher returns null.
std::string Md5Of(const std::string &bytes) {
  CEasyMD5 hasher;
  const char *text = hasher.Hash(bytes.data(), static_cast<int64_t>(bytes.size()));
  return text ? text : "";
}

// Turns a record's byte vector into a string so that gtest can compare it with the expected bytes
// and print both.
std::string Text(const std::vector<char> &bytes) {
  return std::string(bytes.begin(), bytes.end());
}

using Range = std::pair<int32_t, int32_t>;

// The fragment rule written out, for what a download must ask.
std::vector<Range> RangesOf(int32_t size) {
  // Half-open ranges of kFrag bytes with a shorter last one: size 2*kFrag+1 gives {0,kFrag},
  // {kFrag,2*kFrag}, {2*kFrag,2*kFrag+1}; size 0 gives no range, so an empty module must send no
  // request.
  std::vector<Range> ranges;
  for (int32_t from = 0; from < size; from += kFrag) {
    ranges.push_back({from, std::min(from + kFrag, size)});
  }
  return ranges;
}

// An HTTP peer answering each request, read whole (head and Content-Length
// body) before the answer so that closing never resets the client, with the
// test's function of it; nullopt closes without an answer. One connection at
// a time, each closed after its answer.
class HttpResponder {
 public:
  // What Serve recorded of one request: its first line without CRLF, and every byte after the
  // blank line.
  struct Request {
    std::string line;  // "POST /frag HTTP/1.1"
    std::string body;
  };
  using Answer = std::function<std::optional<std::string>(const Request &)>;

  // Binds a loopback socket with port 0 so the kernel picks a free port, which getsockname then
  // reads back.
  explicit HttpResponder(Answer answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0) {
      // On any failure port_ stays 0 and no thread starts; the tests check port() != 0 before
      // relying on the peer.
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, so port_ and the stop pipe are ready before Run or an answer function reads
    // them.
    thread_ = std::thread([this] { Run(); });
  }
  // The byte on the stop pipe makes every pending Wait return 0, ending Serve and Run; joining
  // before closing keeps the thread from using a closed descriptor.
  ~HttpResponder() {
    if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  HttpResponder(const HttpResponder &) = delete;
  HttpResponder &operator=(const HttpResponder &) = delete;

  int port() const { return port_; }
  std::string Url(const std::string &target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }
  // Returns a copy under the lock, since the server thread may still be appending.
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }

 private:
  // 1 when fd is readable, 0 when the peer is being destroyed or 10 s pass.
  int Wait(int fd) {
    // The stop pipe is checked even when fd is also ready, so destruction wins over a waiting
    // client; a poll error counts as a stop.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, 10000) <= 0 || (fds[1].revents & POLLIN)) return 0;
    return 1;
  }
  // Ends for good once 10 s pass with no new connection or the destructor signals; a failed accept
  // only retries.
  void Run() {
    while (Wait(fd_) == 1) {
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      Serve(conn);
      close(conn);
    }
  }
  // Reads until the head's blank line is seen and, if a Content-Length header comes before it,
  // that many body bytes too; a timeout, stop or closed client abandons the request without
  // recording it.
  void Serve(int conn) {
    std::string in;
    size_t head_end = std::string::npos;
    size_t need = 0;
    char buf[65536];
    while (head_end == std::string::npos || in.size() < need) {
      if (Wait(conn) != 1) return;
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        // 16 is the length of "Content-Length: ". The match is case-sensitive, and with no such
        // header the body is taken as empty: head ending at offset 100 with length 50 gives need =
        // 100 + 4 + 50 = 154.
        const size_t at = in.find("Content-Length: ");
        const size_t length = at < head_end ? std::stoul(in.substr(at + 16)) : 0;
        need = head_end + 4 + length;
      }
    }
    // The body is all that arrived after the head, so it can hold more than Content-Length if the
    // client sent more.
    Request request{in.substr(0, in.find("\r\n")), in.substr(head_end + 4)};
    {
      // Recorded before answering, so even requests answered by closing appear in Requests().
      std::lock_guard<std::mutex> hold(mutex_);
      requests_.push_back(request);
    }
    const std::optional<std::string> answer = answer_(request);
    // A nullopt answer sends nothing and Run closes the connection, which the client sees as a
    // close with no response. MSG_NOSIGNAL keeps a client that already left from raising SIGPIPE.
    for (size_t sent = 0; answer && sent < answer->size();) {
      const ssize_t n = send(conn, answer->data() + sent, answer->size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  Answer answer_;
  int fd_ = -1;
  // Read end is watched by Wait; the destructor writes to the write end.
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  // Guards requests_, written by the server thread and read by the test thread.
  std::mutex mutex_;
  std::vector<Request> requests_;
};

// The range a qzDownloadFrag envelope body asks for.
Range AskedRange(const std::string &body) {
  // Reads the integer that follows "<tag>"; tag.size()+2 skips both angle brackets and stoi stops
  // at the next '<', so "<pos_from>131072</pos_from>" gives 131072. A missing tag gives -1.
  const auto number = [&body](const std::string &tag) {
    const size_t at = body.find("<" + tag + ">");
    return at == std::string::npos ? -1 : std::stoi(body.substr(at + tag.size() + 2));
  };
  return {number("pos_from"), number("pos_to")};
}

// An HTTP response whose body is a first line naming R's class through md::class_of, then the
// record as vercheck_test::XmlText writes it, the form the envelope answers take here.
template <class R>
std::string EnvelopeAnswer(const R &record) {
  return vercheck_test::HttpResponse(std::string("response = \"") + md::class_of<R>().name +
                                     "\" content = \"xml\" charset = \"utf-8\"\r\n" +
                                     vercheck_test::XmlText(record));
}

// A fragment answer carrying data; the callers choose how many bytes relative to the asked range.
qzDownloadFragResp DataAnswer(const std::string &bytes) {
  qzDownloadFragResp resp{};
  resp.frag_ret = FRAG_RET_HAS_DATA;
  resp.vec_data.assign(bytes.begin(), bytes.end());
  return resp;
}

// Fixture running the download handlers inside a machine; each test publishes at most once, since
// Publish fails when "pub" already exists.
class ModuleDownloadTest : public LiveUpdaterTest {
 protected:
  // The published module "m.bin" of the given bytes (mod_id 1 at the
  // stand-in), with a target below the host folder.
  rscModule Module(const std::string &bytes) {
    rscModule module{};
    module.mod_id = 1;
    CopyCut(module.module, "m.bin");
    module.path_in_target = "sub/m.bin";
    // The MD5 is taken from bytes, so only those exact bytes pass the handler's check and become
    // the cached module.
    CopyCut(module.md5, Md5Of(bytes).c_str());
    module.file_size = static_cast<int32_t>(bytes.size());
    // Tests that need a whole-file fetch to succeed point url_module at StandInUrl; the cache
    // cases that leave it as is expect no successful fetch.
    module.url_module = "http://127.0.0.1:1/_publish/files/m.bin";
    return module;
  }

  // Publishes bytes as pub/m.bin and starts the stand-in over it.
  bool Publish(const std::string &bytes) {
    // The relative "pub" and the absolute dir()+"/pub" name the same folder only when the working
    // directory is dir().
    if (mkdir("pub", 0755) != 0) return false;
    std::ofstream("pub/m.bin", std::ios::binary) << bytes;
    return StartStandIn(server_, {"--publish", dir() + "/pub"});
  }
  std::string StandInUrl(const std::string &target) const {
    return "http://127.0.0.1:" + std::to_string(server_.http_port) + target;
  }
  // Stops the stand-in; the ranges of its qzDownloadFrag requests and the
  // count of its GETs of the module.
  void StopStandIn(std::vector<Range> *ranges, int *gets) {
    EXPECT_EQ(server_.Stop(), 0);
    ranges->clear();
    *gets = 0;
    for (const std::string &line : server_.LinesUntil("\x01")) {
      int from = 0;
      int to = 0;
      // Lines that are not a qzDownloadFrag receipt fail the match and are skipped; the three
      // %*[^,] skip fields before the two positions.
      if (sscanf(line.c_str(),
                 "recv %*d qzDownloadFrag %*[^,], %*[^,], %*[^,], pos_from=%d, pos_to=%d", &from,
                 &to) == 2) {
        ranges->push_back({from, to});
      }
      if (line.find("http GET /_publish/files/m.bin") != std::string::npos) ++*gets;
    }
  }

  // Runs body on the machine at its first step (the internal database
  // open), with module queued as the only new module, the download mode and
  // the envelope address given. The machine then ends.
  void InMachine(const rscModule &module, DownloadMode mode, const std::string &frag_url,
                 const std::function<void(CBizLiveUpdater &)> &body) {
    // Writes a database of one ST_PRG_ATTACH row whose host sends envelope requests to frag_url,
    // then runs the machine.
    QZUpdateStart start = GoodStart();
    start.mode = UDP_MODE_POST_MSG;
    QZHostProgram host = GoodHost();
    host.url_download_frag = frag_url;
    WriteDatabase({{ST_PRG_ATTACH, start, host}});
    // The hook captures module, mode and body by reference, so they must stay alive for as long as
    // the machine can run it.
    steps_.SetHook(live_update::chk_start_param_pm, [&](CBizLiveUpdater &m) {
      EXPECT_NE(m.Database(), nullptr);
      if (m.Database()) {
        m.Project().download_mode = mode;
        // NewModules holds a pointer to the caller's module; CombineDlList then moves it into the
        // download queue, which DownloadModule works from.
        m.NewModules() = {&module};
        EXPECT_EQ(updater::CombineDlList(m), live_update::download_module);
        body(m);
      }
      // op_false stops the machine after body, so a test's checks see only what body did.
      return live_update::op_false;
    });
    machine_ = MakeMachine(ArgvWithDb(), &steps_);
    EXPECT_TRUE(machine_->Start());
  }

  bool Logged(const std::string &text) { return machine_->Logged(text); }
  std::string Lines() { return machine_->AllLines(); }

  // Stores fragment index of bytes as an earlier run would have.
  static void StoreFragment(DBManager &db, const rscModule &module, const std::string &bytes,
                            int index) {
    // FragmentRange gives the byte range of fragment index, and the row is keyed by the module's
    // MD5 and index, as the download's own stored fragments are.
    int32_t from = 0;
    int32_t to = 0;
    ASSERT_TRUE(DBManager::FragmentRange(module.file_size, index, &from, &to));
    tb_module_frag frag{};
    CopyCut(frag.mod_md5, module.md5);
    frag.frag_idx = index;
    frag.vec_data.assign(bytes.begin() + from, bytes.begin() + to);
    ASSERT_TRUE(db.AddModuleFrag(&frag));
  }

  testsupport::DevServer server_;
  std::unique_ptr<CTracedLiveUpdater> machine_;
};

// ---- Sizes, both modes, against the stand-in ------------------------------------

struct SizeCase {
  const char *name;
  int32_t size;
  DownloadMode mode;
};

// Sizes at, one over, one under and well under the fragment boundaries, plus 0, in each mode; the
// fragment-boundary sizes are skipped for whole-file mode.
const SizeCase kSizeCases[] = {
    {"FragmentsMultiple", 2 * kFrag, DL_FRAG_QUEUE},
    {"FragmentsOneMore", 2 * kFrag + 1, DL_FRAG_QUEUE},
    {"FragmentsOneLess", 2 * kFrag - 1, DL_FRAG_QUEUE},
    {"FragmentsUnderOne", 1000, DL_FRAG_QUEUE},
    {"FragmentsEmpty", 0, DL_FRAG_QUEUE},
    {"WholeOneMore", 2 * kFrag + 1, DL_FILE_IN_URL},
    {"WholeUnderOne", 1000, DL_FILE_IN_URL},
    {"WholeEmpty", 0, DL_FILE_IN_URL},
};

class DownloadSizeTest : public ModuleDownloadTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(DownloadSizeTest, AsksTheRangesAndJoinsThePublishedBytes) {
  const SizeCase &c = GetParam();
  const std::string bytes = Pattern(static_cast<size_t>(c.size));
  ASSERT_TRUE(Publish(bytes));
  rscModule module = Module(bytes);
  module.url_module = StandInUrl("/_publish/files/m.bin");
  InMachine(module, c.mode, StandInUrl("/frag"), [&](CBizLiveUpdater &m) {
    EXPECT_EQ(updater::DownloadModule(m), dl_ok) << Lines();
    // The first call downloads the only queued module; a second call with nothing queued must
    // report dl_finish.
    EXPECT_EQ(updater::DownloadModule(m), dl_finish);
    EXPECT_TRUE(m.DownloadQueue().empty());
    ASSERT_EQ(m.InstallList().size(), 1u);
    const live_update::InstallEntry &entry = m.InstallList()[0];
    EXPECT_EQ(Text(entry.data), bytes);
    EXPECT_EQ(entry.target, dir() + "/sub/m.bin");
    EXPECT_EQ(entry.kind, live_update::kInsNewFile);
    ASSERT_EQ(m.RollbackList().size(), 1u);
    // A new file has nothing to restore, so its rollback entry carries no bytes.
    EXPECT_TRUE(m.RollbackList()[0].data.empty());
    // The module is cached for a later run, and no fragment is left.
    tb_module_bin cached{};
    ASSERT_TRUE(m.Database()->GetModuleBin(module.md5, &cached));
    EXPECT_EQ(Text(cached.vec_data), bytes);
    // A next fragment index of 0 means no stored fragment remains after joining.
    EXPECT_EQ(m.Database()->GetNextFragIndex(module.md5, module.file_size), 0);
  });
  EXPECT_TRUE(Logged("1-1 get file 'm.bin' success")) << Lines();
  EXPECT_TRUE(Logged("ins size = 1"));
  std::vector<Range> ranges;
  int gets = 0;
  StopStandIn(&ranges, &gets);
  // Fragment mode asks exactly RangesOf(size) and never GETs the file; whole mode sends no
  // envelope and one GET, none for an empty module.
  if (c.mode == DL_FRAG_QUEUE) {
    EXPECT_TRUE(Logged("1-1 try to download remote file 'm.bin' by DL_FRAG_QUEUE mode"));
    EXPECT_EQ(ranges, RangesOf(c.size));
    EXPECT_EQ(gets, 0);
  } else {
    EXPECT_TRUE(Logged("1-1 try to download remote file 'm.bin' in url '" +
                       StandInUrl("/_publish/files/m.bin") + "'"));
    EXPECT_TRUE(ranges.empty());
    EXPECT_EQ(gets, c.size ? 1 : 0);
  }
}

// Names each instance after its case so a failure shows which size and mode broke.
INSTANTIATE_TEST_SUITE_P(Cases, DownloadSizeTest, testing::ValuesIn(kSizeCases),
                         [](const testing::TestParamInfo<SizeCase> &info) {
                           return std::string(info.param.name);
                         });

// ---- Queue order, entries and texts ----------------------------------------------

TEST_F(ModuleDownloadTest, EntriesInDownloadOrderAndRollbackReversed) {
  const std::string first = Pattern(100, 1);
  const std::string second = Pattern(200, 2);
  const std::string third = Pattern(300, 3);
  rscModule a = Module(first);
  rscModule b = Module(second);
  rscModule c = Module(third);
  CopyCut(b.module, "b.bin");
  b.path_in_target = "b.bin";
  CopyCut(c.module, "c.bin");
  c.path_in_target = "c.bin";
  // With the right bytes cached under each MD5, every download is served locally and the unserved
  // envelope address is never needed.
  InMachine(a, DL_FILE_IN_URL, "http://127.0.0.1:1/frag", [&](CBizLiveUpdater &m) {
    // The modules come from the cache; the lists are combined again here.
    for (const auto *module : {&a, &b, &c}) {
      tb_module_bin bin{};
      CopyCut(bin.md5, module->md5);
      CopyCut(bin.module, module->module);
      const std::string bytes = module == &a ? first : module == &b ? second : third;
      bin.vec_data.assign(bytes.begin(), bytes.end());
      ASSERT_TRUE(m.Database()->SaveModuleBin(&bin));
    }
    // InMachine already queued a, so the queue is emptied before combining again, or a would be
    // queued twice.
    m.DownloadQueue().clear();
    m.NewModules() = {&a, &b};
    m.UpdatedModules() = {&c};
    EXPECT_EQ(updater::CombineDlList(m), live_update::download_module);
    EXPECT_TRUE(m.NewModules().empty());
    EXPECT_TRUE(m.UpdatedModules().empty());
    ASSERT_EQ(m.DownloadQueue().size(), 3u);
    // Modules from UpdatedModules come after the new ones and keep their origin, which makes c a
    // replaced file below.
    EXPECT_EQ(m.DownloadQueue()[2].origin, live_update::kFromUpdatedModules);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(updater::DownloadModule(m), dl_ok) << Lines();
    EXPECT_EQ(updater::DownloadModule(m), dl_finish);
    std::string order;
    for (const auto &entry : m.InstallList()) order += std::string(entry.module.module) + " ";
    EXPECT_EQ(order, "m.bin b.bin c.bin ");
    order.clear();
    for (const auto &entry : m.RollbackList()) order += std::string(entry.module.module) + " ";
    // Rollback runs in reverse install order, so the last module installed is undone first.
    EXPECT_EQ(order, "c.bin b.bin m.bin ");
    ASSERT_EQ(m.InstallList().size(), 3u);
    EXPECT_EQ(m.InstallList()[0].kind, live_update::kInsNewFile);
    EXPECT_EQ(m.InstallList()[2].kind, live_update::kInsReplacedFile);
    EXPECT_EQ(m.RollbackList()[0].kind, live_update::kInsReplacedFile);
    EXPECT_EQ(Text(m.InstallList()[1].data), second);
  });
  // The first number is what is still queued, the second always 1.
  for (const char *line :
       {"3-1 file 'm.bin' already exist in local, don't need to download",
        "2-1 file 'b.bin' already exist", "1-1 file 'c.bin' already exist", "ins size = 3"}) {
    EXPECT_TRUE(Logged(line)) << line << "\n" << Lines();
  }
}

// ---- Resume ----------------------------------------------------------------------

TEST_F(ModuleDownloadTest, StoredFragmentsMakeTheFirstRequestAskForTheNext) {
  // 3*kFrag+5 bytes make four fragments; with 0 and 1 stored, only fragments 2 and 3 should be
  // asked for, and the joined result must still include the stored ones.
  const std::string bytes = Pattern(3 * kFrag + 5);
  ASSERT_TRUE(Publish(bytes));
  const rscModule module = Module(bytes);
  InMachine(module, DL_FRAG_QUEUE, StandInUrl("/frag"), [&](CBizLiveUpdater &m) {
    StoreFragment(*m.Database(), module, bytes, 0);
    StoreFragment(*m.Database(), module, bytes, 1);
    EXPECT_EQ(updater::DownloadModule(m), dl_ok) << Lines();
    ASSERT_EQ(m.InstallList().size(), 1u);
    EXPECT_EQ(Text(m.InstallList()[0].data), bytes);
  });
  std::vector<Range> ranges;
  int gets = 0;
  StopStandIn(&ranges, &gets);
  const std::vector<Range> expected = {{2 * kFrag, 3 * kFrag}, {3 * kFrag, 3 * kFrag + 5}};
  EXPECT_EQ(ranges, expected);
}

// ---- Cache -----------------------------------------------------------------------

struct CacheCase {
  const char *name;
  bool right_row;  // the cached bytes match the MD5
  bool serving;    // the stand-in serves the module; else nobody does
  int result;
};

// A cached row is checked by MD5 first: a right row needs no request, a wrong row is deleted
// whether or not the fetch that follows succeeds.
const CacheCase kCacheCases[] = {
    {"RightRowNeedsNoRequest", true, false, dl_ok},
    {"WrongRowDeletedEvenWhenTheFetchFails", false, false, dl_fail},
    {"WrongRowFetchedAgain", false, true, dl_ok},
};

class CacheTest : public ModuleDownloadTest, public testing::WithParamInterface<CacheCase> {};

TEST_P(CacheTest, CheckedByMd5First) {
  const CacheCase &c = GetParam();
  const std::string bytes = Pattern(5000);
  rscModule module = Module(bytes);
  if (c.serving) {
    ASSERT_TRUE(Publish(bytes));
    module.url_module = StandInUrl("/_publish/files/m.bin");
  }
  InMachine(module, DL_FILE_IN_URL, "http://127.0.0.1:1/frag", [&](CBizLiveUpdater &m) {
    tb_module_bin bin{};
    CopyCut(bin.md5, module.md5);
    bin.mod_id = module.mod_id;
    CopyCut(bin.module, module.module);
    // Seed 9 gives bytes whose MD5 cannot match module.md5.
    const std::string stored = c.right_row ? bytes : Pattern(5000, 9);
    bin.vec_data.assign(stored.begin(), stored.end());
    ASSERT_TRUE(m.Database()->SaveModuleBin(&bin));

    EXPECT_EQ(updater::DownloadModule(m), c.result) << Lines();
    tb_module_bin after{};
    const bool cached = m.Database()->GetModuleBin(module.md5, &after);
    if (c.result == dl_ok) {
      ASSERT_EQ(m.InstallList().size(), 1u);
      EXPECT_EQ(Text(m.InstallList()[0].data), bytes);
      EXPECT_TRUE(cached);
      EXPECT_EQ(Text(after.vec_data), bytes);
    } else {
      EXPECT_FALSE(cached);
      EXPECT_EQ(m.DownloadQueue().size(), 1u);
    }
  });
  // Only the right row logs the cache hit, and only a wrong row logs a download attempt.
  EXPECT_EQ(Logged("1-1 file 'm.bin' already exist in local, don't need to download"), c.right_row)
      << Lines();
  EXPECT_EQ(Logged("1-1 try to download remote file 'm.bin'"), !c.right_row);
  if (c.serving) {
    std::vector<Range> ranges;
    int gets = 0;
    StopStandIn(&ranges, &gets);
    EXPECT_EQ(gets, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CacheTest, testing::ValuesIn(kCacheCases),
                         [](const testing::TestParamInfo<CacheCase> &info) {
                           return std::string(info.param.name);
                         });

// ---- What is not the module is neither cached nor kept ----------------------------

struct WrongBytesCase {
  const char *name;
  DownloadMode mode;
  int32_t announced_size;  // the module's file_size; the file has 4000 bytes
  bool right_md5;
  const char *line;
};

// The published file always holds Pattern(4000); each case makes the fetched bytes fail another
// check: MD5, the announced size, or the MD5 of the joined fragments.
const WrongBytesCase kWrongBytesCases[] = {
    {"WrongMd5", DL_FILE_IN_URL, 4000, false,
     "1-1 file 'm.bin' crash in internet transferring, the md5 is not equal"},
    {"BodyOverFileSize", DL_FILE_IN_URL, 3999, true, "1-1 fail to get file 'm.bin' in url '"},
    // The joined fragments are checked before they become the cached module,
    // and dropped: the next try starts over.
    {"JoinedFragmentsWrongMd5", DL_FRAG_QUEUE, 4000, false, "1-1 fail to get file 'm.bin'"},
};

class WrongBytesTest : public ModuleDownloadTest,
                       public testing::WithParamInterface<WrongBytesCase> {};

TEST_P(WrongBytesTest, NotCachedAndRetried) {
  const WrongBytesCase &c = GetParam();
  const std::string bytes = Pattern(4000);
  ASSERT_TRUE(Publish(bytes));
  rscModule module = Module(c.right_md5 ? bytes : Pattern(4000, 5));
  // 3999 makes the 4000-byte body one byte longer than the module says.
  module.file_size = c.announced_size;
  module.url_module = StandInUrl("/_publish/files/m.bin");
  InMachine(module, c.mode, StandInUrl("/frag"), [&](CBizLiveUpdater &m) {
    // Two tries show that a failure leaves nothing cached, installed or stored as a fragment, so
    // the second try repeats the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(updater::DownloadModule(m), dl_fail) << Lines();
      tb_module_bin cached{};
      EXPECT_FALSE(m.Database()->GetModuleBin(module.md5, &cached));
      EXPECT_TRUE(m.InstallList().empty());
      EXPECT_EQ(m.DownloadQueue().size(), 1u);
      EXPECT_EQ(m.Database()->GetNextFragIndex(module.md5, module.file_size), 0);
    }
  });
  EXPECT_TRUE(Logged(c.line)) << Lines();
  std::vector<Range> ranges;
  int gets = 0;
  StopStandIn(&ranges, &gets);
  if (c.mode == DL_FRAG_QUEUE) {
    // 4000 bytes fit in one fragment, so each try asks {0, 4000} from the start, and whole mode
    // GETs once per try.
    EXPECT_EQ(ranges, (std::vector<Range>{{0, 4000}, {0, 4000}}));
  } else {
    EXPECT_EQ(gets, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WrongBytesTest, testing::ValuesIn(kWrongBytesCases),
                         [](const testing::TestParamInfo<WrongBytesCase> &info) {
                           return std::string(info.param.name);
                         });

// ---- Redirect --------------------------------------------------------------------

TEST_F(ModuleDownloadTest, RedirectedFragmentsAreFetchedWithGet) {
  const std::string bytes = Pattern(kFrag + 10);
  // The peer redirects each envelope request to a GET of /chunk/from-to on itself, which serves
  // exactly that slice; any other request is closed unanswered.
  HttpResponder peer([&](const HttpResponder::Request &request) -> std::optional<std::string> {
    if (request.line.rfind("POST /frag ", 0) == 0) {
      const Range range = AskedRange(request.body);
      qzDownloadFragResp resp{};
      resp.frag_ret = FRAG_RET_REDIRECT;
      resp.url_redirect = "http://127.0.0.1:" + std::to_string(peer.port()) + "/chunk/" +
                          std::to_string(range.first) + "-" + std::to_string(range.second);
      return EnvelopeAnswer(resp);
    }
    int from = 0;
    int to = 0;
    if (sscanf(request.line.c_str(), "GET /chunk/%d-%d", &from, &to) != 2) return std::nullopt;
    return vercheck_test::HttpResponse(bytes.substr(from, to - from));
  });
  // The lambda reads peer.port() only when a request arrives, after the constructor has set it.
  ASSERT_NE(peer.port(), 0);
  const rscModule module = Module(bytes);
  InMachine(module, DL_FRAG_QUEUE, peer.Url("/frag"), [&](CBizLiveUpdater &m) {
    EXPECT_EQ(updater::DownloadModule(m), dl_ok) << Lines();
    ASSERT_EQ(m.InstallList().size(), 1u);
    EXPECT_EQ(Text(m.InstallList()[0].data), bytes);
  });
  std::vector<std::string> lines;
  for (const auto &request : peer.Requests()) lines.push_back(request.line);
  // kFrag+10 bytes make two fragments, and each redirect is fetched before the next envelope is
  // sent.
  const std::vector<std::string> expected = {"POST /frag HTTP/1.1", "GET /chunk/0-131072 HTTP/1.1",
                                             "POST /frag HTTP/1.1",
                                             "GET /chunk/131072-131082 HTTP/1.1"};
  EXPECT_EQ(lines, expected);
}

// ---- Bad fragment answers --------------------------------------------------------

// What the peer answers to the request for [from, to) of bytes.
using BadAnswer = std::function<std::optional<std::string>(const std::string &bytes, Range range,
                                                           const HttpResponder &peer)>;

struct BadCase {
  const char *name;
  BadAnswer answer;
  const char *line;  // a line of the own log
};

// Bytes [range.first, range.second) of bytes.
std::string Slice(const std::string &bytes, Range range) {
  return bytes.substr(static_cast<size_t>(range.first),
                      static_cast<size_t>(range.second - range.first));
}

qzDownloadFragResp RedirectTo(const std::string &url) {
  qzDownloadFragResp resp{};
  resp.frag_ret = FRAG_RET_REDIRECT;
  resp.url_redirect = url;
  return resp;
}

// Each answer breaks one rule of a fragment reply; the texts expected in the log assume the asked
// fragment is the second, kFrag bytes long.
const BadCase kBadCases[] = {
    {"AnotherType",
     [](const std::string &, Range, const HttpResponder &) {
       return std::optional<std::string>(EnvelopeAnswer(qzPingResp{}));
     },
     "fail at 'module_download.cpp'"},
    {"NonzeroCode",
     [](const std::string &bytes, Range range, const HttpResponder &) {
       qzDownloadFragResp resp = DataAnswer(Slice(bytes, range));
       // Correct data with any nonzero error code must still be refused; the log shows the code.
       resp.err.code = 39;
       return std::optional<std::string>(EnvelopeAnswer(resp));
     },
     "error in qzDownloadFragResp: {39, }"},
    {"UnknownFragRet",
     [](const std::string &bytes, Range range, const HttpResponder &) {
       qzDownloadFragResp resp = DataAnswer(Slice(bytes, range));
       // A frag_ret value that the handler logs as unknown.
       resp.frag_ret = static_cast<FragRet>(2);
       return std::optional<std::string>(EnvelopeAnswer(resp));
     },
     "unknown frag_ret 2"},
    {"ShortData",
     [](const std::string &bytes, Range range, const HttpResponder &) {
       // One byte fewer than asked; LongData sends one byte more.
       return std::optional<std::string>(
           EnvelopeAnswer(DataAnswer(Slice(bytes, {range.first, range.second - 1}))));
     },
     "came with 131071 bytes"},
    {"LongData",
     [](const std::string &bytes, Range range, const HttpResponder &) {
       return std::optional<std::string>(EnvelopeAnswer(DataAnswer(Slice(bytes, range) + "x")));
     },
     "came with 131073 bytes"},
    {"NoRecord",
     [](const std::string &, Range, const HttpResponder &) {
       // A correct type line followed by a body that holds no record.
       return std::optional<std::string>(vercheck_test::HttpResponse(
           "response = \"qzDownloadFragResp\" content = \"xml\" charset = \"utf-8\"\r\n"
           "this line is no record\r\n"));
     },
     "request 'qzDownloadFrag'"},
    {"ClosedConnection",
     [](const std::string &, Range, const HttpResponder &) { return std::optional<std::string>(); },
     "request 'qzDownloadFrag'"},
    {"RedirectEmptyUrl",
     [](const std::string &, Range, const HttpResponder &) {
       // The redirect cases use the peer's own address, where /short and /long return one byte
       // fewer or more than the fragment and any other GET gets 404.
       return std::optional<std::string>(EnvelopeAnswer(RedirectTo("")));
     },
     "fail at 'module_download.cpp'"},
    {"RedirectShortBody",
     [](const std::string &, Range, const HttpResponder &peer) {
       return std::optional<std::string>(EnvelopeAnswer(RedirectTo(peer.Url("/short"))));
     },
     "came with 131071 bytes"},
    {"RedirectLongBody",
     [](const std::string &, Range, const HttpResponder &peer) {
       return std::optional<std::string>(EnvelopeAnswer(RedirectTo(peer.Url("/long"))));
     },
     "fail at 'module_download.cpp'"},
    {"RedirectNotFound",
     [](const std::string &, Range, const HttpResponder &peer) {
       return std::optional<std::string>(EnvelopeAnswer(RedirectTo(peer.Url("/missing"))));
     },
     "fail at 'module_download.cpp'"},
};

class BadAnswerTest : public ModuleDownloadTest, public testing::WithParamInterface<BadCase> {};

// 3*kFrag bytes with fragment 0 already stored, so each try asks first for the second fragment and
// fails there.
TEST_P(BadAnswerTest, FailsStoresNothingAndAsksTheSameFragmentAgain) {
  const BadCase &c = GetParam();
  const std::string bytes = Pattern(3 * kFrag);
  const Range second = {kFrag, 2 * kFrag};
  HttpResponder peer([&](const HttpResponder::Request &request) -> std::optional<std::string> {
    if (request.line.rfind("GET /short ", 0) == 0) {
      return vercheck_test::HttpResponse(Slice(bytes, {second.first, second.second - 1}));
    }
    if (request.line.rfind("GET /long ", 0) == 0) {
      return vercheck_test::HttpResponse(Slice(bytes, second) + "x");
    }
    // Every other GET, such as the /missing redirect, is answered 404.
    if (request.line.rfind("GET ", 0) == 0) return vercheck_test::HttpResponse("", "404 Not Found");
    return c.answer(bytes, AskedRange(request.body), peer);
  });
  ASSERT_NE(peer.port(), 0);
  const rscModule module = Module(bytes);
  InMachine(module, DL_FRAG_QUEUE, peer.Url("/frag"), [&](CBizLiveUpdater &m) {
    // Fragment 0 came in an earlier run.
    StoreFragment(*m.Database(), module, bytes, 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(updater::DownloadModule(m), dl_fail) << Lines();
      // Fragment 0 is kept and nothing from the bad answer is stored, so the next fragment to ask
      // stays 1 after each try.
      EXPECT_EQ(m.Database()->GetNextFragIndex(module.md5, module.file_size), 1);
      EXPECT_EQ(m.DownloadQueue().size(), 1u);
      EXPECT_TRUE(m.InstallList().empty());
    }
  });
  EXPECT_TRUE(Logged(c.line)) << Lines();
  EXPECT_TRUE(Logged("1-1 fail to get file 'm.bin'"));
  // One envelope request per try, both for the second fragment.
  std::vector<Range> asked;
  for (const auto &request : peer.Requests()) {
    if (request.line.rfind("POST /frag ", 0) == 0) asked.push_back(AskedRange(request.body));
  }
  // Exactly one envelope per try, both for the same fragment: a failure makes no further requests
  // for later fragments.
  EXPECT_EQ(asked, (std::vector<Range>{second, second}));
}

// Names each instance after its case so the failing answer is visible in the test name.
INSTANTIATE_TEST_SUITE_P(Cases, BadAnswerTest, testing::ValuesIn(kBadCases),
                         [](const testing::TestParamInfo<BadCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace module_download_test
}  // namespace machine_test
