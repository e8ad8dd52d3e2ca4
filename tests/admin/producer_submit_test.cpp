// The version submit against the stand-in server as a real process: the
// fragments and module requests sent for each size and for a module the
// server already holds part of, the progress records and their counters,
// whole-file mode, a failing answer at each request kind, and the job check
// that keeps a bad job from reaching the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "admin/event_hub.h"
#include "admin/producer_main.h"
#include "admin/version_job.h"
#include "common/easy_sqlite.h"
#include "common/guid_md5_base64.h"
#include "fifo_release.h"
#include "md_packages/devserver_rec.h"
#include "producer_account_support.h"
#include "random_bytes.h"
#include "tovix.h"

namespace producer_submit_test {
namespace {

using testsupport::Login;

// Fragment size in bytes. The expected ranges below follow from it, e.g. 2 * kFrag gives
// [0,131072) and [131072,262144), and 300000 bytes gives three fragments, the last being
// [262144,300000).
constexpr int kFrag = 131072;

// One progress record as the listener copies it. The defaulted == lets EXPECT_EQ compare whole
// vectors of records.
struct Progress {
  int point;
  int total;
  std::string msg;
  bool operator==(const Progress &) const = default;
};

// gtest uses this overload to print a Progress in failure messages instead of raw bytes.
void PrintTo(const Progress &p, std::ostream *out) {
  *out << "(" << p.point << ", " << p.total << ", " << p.msg << ")";
}

// Collects submit progress records from the hub. The mutex guards seen_ between OnEvent and Take.
class ProgressListener : public CEventListener {
 public:
  void OnEvent(int code, const md::md_class *cls, const void *record) override {
    // Ignores any other event code, any record of another class, and a null record, so seen_ holds
    // only progress records.
    if (code != EVT_SUBMIT_PROGRESS || cls != &md::class_of<msgPrgPtNofity>() || !record) return;
    const auto *p = static_cast<const msgPrgPtNofity *>(record);
    std::lock_guard<std::mutex> lock(mutex_);
    // Copies the fields out, so no pointer to the hub's record is kept after the call returns.
    seen_.push_back({p->prg_pt, p->prg_total, p->msg});
  }
  // Returns every record since the last call and leaves the list empty. Tests call it once before
  // a submit to drop earlier records.
  std::vector<Progress> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Progress> seen_;
};

using testsupport::RandomBytes;

class ProducerSubmitTest : public testsupport::ProducerAccountTest {
 protected:
  // The listener is registered only after the base setup succeeds. A fatal failure there skips
  // registration.
  void SetUp() override {
    ProducerAccountTest::SetUp();
    if (HasFatalFailure()) return;
    hub().Register(&progress_, {EVT_SUBMIT_PROGRESS});
  }
  // Unregisters before the base teardown runs, so the hub no longer points at progress_ while the
  // base tears down.
  void TearDown() override {
    hub().UnregisterAll(&progress_);
    ProducerAccountTest::TearDown();
  }

  // The stand-in with alice and her project "app", then a login.
  CBizProducerMain &LoggedIn(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--account", "alice:pw", "--project", "alice:app"};
    args.insert(args.end(), extra.begin(), extra.end());
    Serve(args);
    port_.QueueLogin(Login("alice", "pw"));
    CBizProducerMain &machine = StartAndInitialize();
    PressLogin();
    // EXPECT rather than ASSERT, because this helper returns a reference. A failed login is
    // reported and the test carries on.
    EXPECT_TRUE(machine.IsLoggedIn());
    machine.SetSubmitPauseMs(0);
    return machine;
  }

  // A job over the files written into the folder "ver".
  QZSubmitJob Job(const char *version,
                  const std::vector<std::pair<std::string, std::string>> &files) {
    for (const auto &[name, bytes] : files) WriteFile("ver/" + name, bytes);
    QZSubmitJob job;
    // snprintf bounded by the array size truncates and terminates the fixed char fields.
    snprintf(job.project, sizeof job.project, "%s", "app");
    snprintf(job.version, sizeof job.version, "%s", version);
    job.feature_list = "notes";
    // The module list comes from whatever is in the folder. Tests clear "ver" before building a
    // fresh job so no earlier file slips in.
    job.modules = producer::ModulesOfFolder(dir() + "/ver", nullptr, &job.modified);
    return job;
  }

  static void WriteFile(const std::string &path, const std::string &bytes) {
    // Creates the parent folders first, so a name with a folder in it can be written.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // The hub is dispatched after the call returns; only then does progress_ hold the submit's
  // records.
  int Submit(CBizProducerMain &machine, QZSubmitJob &job) {
    const int result = machine.PrjUpdateSubmit(&job, &job.modules);
    hub().Dispatch();
    return result;
  }

  // The classes and lines of the submit requests the stand-in recorded.
  std::vector<std::pair<std::string, std::string>> SubmitRequests() {
    CEasySqlite store(nullptr);
    std::vector<std::pair<std::string, std::string>> out;
    if (!store.Open("server.db", false, true, false)) return out;
    int count = 0;
    md::md_object *rows =
        store.Select(&count, "tb_recv_line", &md::class_of<DevRecvLine>(), "*", "1 ORDER BY id");
    for (int i = 0; i < count; ++i) {
      const auto *row = static_cast<const DevRecvLine *>(rows[i].obj);
      const std::string cls = row->cls;
      if (cls.rfind("qzPrjSubmit", 0) == 0 || cls.rfind("qzUpload", 0) == 0) {
        out.emplace_back(cls, row->line);
      }
    }
    // The rows from Select are released here once their class and line have been copied.
    md::release_objects(rows, count);
    return out;
  }

  // "frag I [A,B)" for each fragment, "module MODE" for each module request.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto &[cls, line] : SubmitRequests()) {
      // Extracts the value after ", key=" up to the next comma, or to the line's end if none
      // follows. The offset key.size() + 3 skips ", " and "=". A missing key gives "?".
      auto number = [&line](const std::string &key) {
        const size_t at = line.find(", " + key + "=");
        return at == std::string::npos
                   ? std::string("?")
                   : line.substr(at + key.size() + 3, line.find(',', at + 2) - at - key.size() - 3);
      };
      if (cls == "qzUploadFrag") {
        out.push_back("frag " + number("frag_idx") + " [" + number("pos_from") + "," +
                      number("pos_to") + ")");
      } else if (cls == "qzUploadModule") {
        // A module request is "queue" when its line names UM_MODE_FRAG_QUEUE, and "whole"
        // otherwise.
        out.push_back(std::string("module ") +
                      (line.find("UM_MODE_FRAG_QUEUE") != std::string::npos ? "queue" : "whole"));
      } else {
        out.push_back(cls);
      }
    }
    return out;
  }

  ProgressListener progress_;
};

using Lines = std::vector<std::string>;

TEST_F(ProducerSubmitTest, FragmentsForEachSizeWithCountersAgainstTheTotal) {
  CBizProducerMain &machine = LoggedIn();
  struct Case {
    const char *what;
    size_t size;
    Lines sent;
  };
  // An empty file still sends its module request with no fragment, and one byte past a multiple
  // adds a 1-byte fragment.
  const Case cases[] = {
      {"empty", 0, {"module queue"}},
      {"under one fragment", 100, {"frag 0 [0,100)", "module queue"}},
      {"exact multiple",
       2 * kFrag,
       {"frag 0 [0,131072)", "frag 1 [131072,262144)", "module queue"}},
      {"one byte more", kFrag + 1, {"frag 0 [0,131072)", "frag 1 [131072,131073)", "module queue"}},
      {"several with a short last",
       300000,
       {"frag 0 [0,131072)", "frag 1 [131072,262144)", "frag 2 [262144,300000)", "module queue"}},
  };
  // Each case gets a new seed, so each file has different bytes.
  int seed = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's file, so the job holds exactly one module.
    std::filesystem::remove_all("ver");
    QZSubmitJob job = Job("1.0", {{"m.bin", RandomBytes(c.size, ++seed)}});
    // Sent() returns everything since the server started. Counting it first lets the erase below
    // keep only this case's requests.
    const size_t before = Sent().size();
    progress_.Take();
    ASSERT_EQ(Submit(machine, job), 0);
    Lines sent = Sent();
    sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
    Lines want = {"qzPrjSubmitStart"};
    want.insert(want.end(), c.sent.begin(), c.sent.end());
    want.push_back("qzPrjSubmitEnd");
    EXPECT_EQ(sent, want);

    // Rounds up: sizes 0, 100, 2*kFrag, kFrag+1 and 300000 give 0, 1, 2, 2 and 3 fragments.
    const int count = static_cast<int>((c.size + kFrag - 1) / kFrag);
    // Step 1 is the query, steps 2 to count+1 are fragments, count+2 is the module and count+3 the
    // freeze. For 300000 bytes that is 3 + 3 = 6.
    const int total = count + 3;
    // The first record has point -1 and total 0, because the total is only known after the server
    // answers.
    std::vector<Progress> want_progress = {
        {-1, 0, "Step(X-1): 正在向服务器查询计算，需要更新的数据规模..."},
        {1, total,
         "Step(" + std::to_string(total) +
             "-1): 查询更新计算完成，总规模: " + std::to_string(total)}};
    int step = 2;
    for (int i = 0; i < count; ++i, ++step) {
      want_progress.push_back({step, total,
                               "Step(" + std::to_string(total) + "-" + std::to_string(step) +
                                   "): 上传模块'm.bin'的部分(" + std::to_string(count) + "-" +
                                   std::to_string(i + 1) + ")..."});
    }
    want_progress.push_back({step, total,
                             "Step(" + std::to_string(total) + "-" + std::to_string(step) +
                                 "): 完成上传模块'm.bin'，在服务器冻结..."});
    ++step;
    want_progress.push_back({step, total,
                             "Step(" + std::to_string(total) + "-" + std::to_string(step) +
                                 "): 冻结项目 - 'app', 版本 - '1.0'..."});
    // The success record repeats the total as its point, e.g. (6, 6) for three fragments.
    want_progress.push_back({total, total, "项目 - 'app', 版本 - '1.0' 提交成功!!"});
    EXPECT_EQ(progress_.Take(), want_progress);
  }
  EXPECT_EQ(Node(), producer::kNodeIdle);
}

TEST_F(ProducerSubmitTest, ResumesAfterTheFragmentsTheServerHolds) {
  // The stand-in closes the connection at the third fragment.
  CBizProducerMain &machine = LoggedIn({"--on", "qzUploadFrag=close@3"});
  // 4 * kFrag + 7 bytes make five fragments, so the first run's total is 5 + 3 = 8.
  const std::string bytes = RandomBytes(4 * kFrag + 7, 9);
  QZSubmitJob job = Job("2.0", {{"big.bin", bytes}});
  EXPECT_EQ(Submit(machine, job), QZE_BAD_RESPONSE);
  std::vector<Progress> seen = progress_.Take();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().msg, "Step(8-4): 上传模块'big.bin'的部分(5-3)...");
  EXPECT_EQ(Node(), producer::kNodeIdle);
  // A failed submit leaves the project at its earlier version.
  EXPECT_STREQ(machine.FindProject("app")->version, "1.0");

  const size_t before = Sent().size();
  ASSERT_EQ(Submit(machine, job), 0);
  Lines sent = Sent();
  sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
  // The second run sends only fragments 2 to 4, so the server kept the two fragments it received
  // before the close.
  EXPECT_EQ(sent, (Lines{"qzPrjSubmitStart", "frag 2 [262144,393216)", "frag 3 [393216,524288)",
                         "frag 4 [524288,524295)", "module queue", "qzPrjSubmitEnd"}));
  seen = progress_.Take();
  // f = 1: T = 1 + (5 - 1 + 1) + 1 = 7, one step more than the requests.
  ASSERT_GE(seen.size(), 3u);
  // The total here is 7, against 8 on the first run.
  EXPECT_EQ(seen[1].total, 7);
  // The first resumed fragment is step 2 but keeps its place in the text, part 3 of 5.
  EXPECT_EQ(seen[2].msg, "Step(7-2): 上传模块'big.bin'的部分(5-3)...");
  EXPECT_EQ(seen.back(), (Progress{7, 7, "项目 - 'app', 版本 - '2.0' 提交成功!!"}));
  EXPECT_STREQ(machine.FindProject("app")->version, "2.0");
}

struct ClampCase {
  const char *fis;
  int result;
  Lines sent;
  int total;
};

void PrintTo(const ClampCase &c, std::ostream *out) {
  *out << "fis " << c.fis;
}

class ProducerSubmitClampTest : public ProducerSubmitTest,
                                public testing::WithParamInterface<ClampCase> {};

// A server that names held fragments out of range: the first fragment is
// clamped to [0, C] and T counts from the clamped value.
TEST_P(ProducerSubmitClampTest, HeldFragmentsOutOfRangeAreClamped) {
  const ClampCase &c = GetParam();
  CBizProducerMain &machine = LoggedIn({"--submit-fis", c.fis});
  // 300000 bytes make three fragments, the C of the cases below.
  QZSubmitJob job = Job("6.0", {{"m.bin", RandomBytes(300000, 5)}});
  EXPECT_EQ(Submit(machine, job), c.result);
  EXPECT_EQ(Sent(), c.sent);
  const std::vector<Progress> seen = progress_.Take();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1].total, c.total);
}

// For "-5" the total is 7, one more than the 6 of an ordinary three-fragment submit. Both "2" and
// "99" give 4.
INSTANTIATE_TEST_SUITE_P(
    Held, ProducerSubmitClampTest,
    testing::Values(
        // Below -1 it would read before the file's start: all three go.
        ClampCase{"-5",
                  0,
                  {"qzPrjSubmitStart", "frag 0 [0,131072)", "frag 1 [131072,262144)",
                   "frag 2 [262144,300000)", "module queue", "qzPrjSubmitEnd"},
                  7},
        // At or past C no fragment goes and the module request still does;
        // the stand-in holds none, so it refuses the join.
        ClampCase{"2", QZE_NO_MODULE_FRAG, {"qzPrjSubmitStart", "module queue"}, 4},
        ClampCase{"99", QZE_NO_MODULE_FRAG, {"qzPrjSubmitStart", "module queue"}, 4}));

TEST_F(ProducerSubmitTest, WholeFilesAndNothingToUpload) {
  CBizProducerMain &machine = LoggedIn({"--submit-whole-files"});
  const std::string bytes = RandomBytes(kFrag + 3, 11);
  // One file just over a fragment and one empty file, each sent as one whole-module request.
  QZSubmitJob job = Job("3.0", {{"a.bin", bytes}, {"e.dat", ""}});
  ASSERT_EQ(Submit(machine, job), 0);
  EXPECT_EQ(Sent(), (Lines{"qzPrjSubmitStart", "module whole", "module whole", "qzPrjSubmitEnd"}));
  EXPECT_EQ(testsupport::ReadFile("server.db.store/" + std::string(job.modules[0].md5)), bytes);
  std::vector<Progress> seen = progress_.Take();
  // Six records against a total of 4.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[1].total, 4);

  // The same files again: the server asks for nothing, T is 2.
  QZSubmitJob again = Job("3.1", {});
  again.modules = job.modules;
  again.modified = job.modified;
  ASSERT_EQ(Submit(machine, again), 0);
  EXPECT_EQ(progress_.Take(), (std::vector<Progress>{
                                  {-1, 0, "Step(X-1): 正在向服务器查询计算，需要更新的数据规模..."},
                                  {1, 2, "Step(2-1): 查询更新计算完成，总规模: 2"},
                                  {2, 2, "Step(2-2): 冻结项目 - 'app', 版本 - '3.1'..."},
                                  {2, 2, "项目 - 'app', 版本 - '3.1' 提交成功!!"}}));
  EXPECT_STREQ(machine.FindProject("app")->version, "3.1");
}

struct FailCase {
  const char *on;
  int result;
  const char *last_sent;
  const char *last_msg;
};

void PrintTo(const FailCase &c, std::ostream *out) {
  *out << c.on;
}

class ProducerSubmitFailTest : public ProducerSubmitTest,
                               public testing::WithParamInterface<FailCase> {};

// Each request kind answered with no answer, another type or an error code:
// the code, the failing step's text last, no later request, the refresh.
TEST_P(ProducerSubmitFailTest, AFailingAnswerEndsTheSubmitAtItsStep) {
  const FailCase &c = GetParam();
  CBizProducerMain &machine = LoggedIn({"--on", c.on});
  // 140000 bytes make two fragments, [0,131072) and [131072,140000), so the total is 2 + 3 = 5.
  // That is where the 5 in the messages below comes from.
  QZSubmitJob job = Job("9.0", {{"m.bin", RandomBytes(140000, 3)}});
  // Counting before the submit checks for exactly one refresh, whatever earlier events the base
  // listener saw.
  const int features_before = listener_.Count(EVT_FEATURE_UPDATE);
  EXPECT_EQ(Submit(machine, job), c.result);
  const Lines sent = Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), c.last_sent);
  const std::vector<Progress> seen = progress_.Take();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().msg, c.last_msg);
  // The list is refreshed after a failed submit too.
  EXPECT_EQ(listener_.Count(EVT_FEATURE_UPDATE), features_before + 1);
  EXPECT_EQ(Node(), producer::kNodeIdle);
  EXPECT_STREQ(machine.FindProject("app")->version, "1.0");
}

// The failing step's text for a start failure, with the total still unknown.
constexpr char kStartMsg[] = "Step(X-1): 正在向服务器查询计算，需要更新的数据规模...";
constexpr char kModuleMsg[] = "Step(5-4): 完成上传模块'm.bin'，在服务器冻结...";
constexpr char kEndMsg[] = "Step(5-5): 冻结项目 - 'app', 版本 - '9.0'...";

// A suffix such as "@2" aims the fault at that request of its class: "@2" on qzUploadFrag hits the
// second fragment, so the first has already gone.
INSTANTIATE_TEST_SUITE_P(
    Answers, ProducerSubmitFailTest,
    testing::Values(
        FailCase{"qzPrjSubmitStart=close", QZE_BAD_RESPONSE, "qzPrjSubmitStart", kStartMsg},
        FailCase{"qzPrjSubmitStart=wrongtype", QZE_BAD_RESPONSE, "qzPrjSubmitStart", kStartMsg},
        FailCase{"qzPrjSubmitStart=errcode:22", QZE_NO_PROJECT, "qzPrjSubmitStart", kStartMsg},
        FailCase{"qzUploadFrag=errcode:39@2", QZE_BAD_MOD_FRAG_IDX, "frag 1 [131072,140000)",
                 "Step(5-3): 上传模块'm.bin'的部分(2-2)..."},
        FailCase{"qzUploadFrag=emptybody@1", QZE_BAD_RESPONSE, "frag 0 [0,131072)",
                 "Step(5-2): 上传模块'm.bin'的部分(2-1)..."},
        FailCase{"qzUploadModule=wrongtype", QZE_BAD_RESPONSE, "module queue", kModuleMsg},
        FailCase{"qzUploadModule=errcode:32", QZE_MD5_MISMATCH, "module queue", kModuleMsg},
        FailCase{"qzPrjSubmitEnd=close", QZE_BAD_RESPONSE, "qzPrjSubmitEnd", kEndMsg},
        FailCase{"qzPrjSubmitEnd=errcode:34", QZE_MODULE_NOT_UPLOAD, "qzPrjSubmitEnd", kEndMsg}));

TEST_F(ProducerSubmitTest, TheJobCheckKeepsABadJobFromTheServer) {
  CBizProducerMain &machine = LoggedIn();
  QZSubmitJob job = Job("5.0", {{"a.bin", "aaa"}, {"b.bin", "bbb"}});
  // Emptying module b's md5 fails the check. The only record names b with point -1 and total 0.
  job.modules[1].md5[0] = '\0';
  EXPECT_EQ(Submit(machine, job), QZE_INVALID_PARAMTER);
  EXPECT_EQ(progress_.Take(),
            (std::vector<Progress>{{-1, 0, "模块'b.bin'不能提交: MD5不是32位大写十六进制数"}}));
  // Rebuilds the job, because the previous one had its md5 cleared; the write below then changes
  // a.bin's size.
  job = Job("5.0", {{"a.bin", "aaa"}, {"b.bin", "bbb"}});
  WriteFile("ver/a.bin", "aaaa");  // changed after the job was made
  EXPECT_EQ(Submit(machine, job), QZE_FILE_READ_ERROR);
  EXPECT_EQ(progress_.Take(),
            (std::vector<Progress>{{-1, 0, "模块'a.bin'不能提交: 本地文件大小已改变"}}));
  // Neither bad job sent any request.
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Node(), producer::kNodeIdle);
}

// A module's file replaced after the hashing, by a FIFO no writer opens or by
// other bytes of the same size: the job check stops the submit, without
// waiting on the FIFO, names the module, and nothing reaches the server.
TEST_F(ProducerSubmitTest, AModuleReplacedAfterItsHashingStopsTheSubmitAtTheJobCheck) {
  CBizProducerMain &machine = LoggedIn();
  struct Case {
    const char *what;
    void (*replace)(const std::string &path);
    const char *msg;
  };
  const Case cases[] = {
      {"a FIFO",
       [](const std::string &path) {
         // The file is removed and a FIFO made at the same path, so the path exists but is not a
         // regular file.
         std::filesystem::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       "模块'b.bin'不能提交: 本地路径不是普通文件"},
      {"the same size", [](const std::string &path) { WriteFile(path, "BBB"); },
       "模块'b.bin'不能提交: 本地文件修改时间已改变"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all("ver");
    // Both files get the same three bytes; the second case's "BBB" keeps the size and changes only
    // content and time.
    for (const char *name : {"a.bin", "b.bin"}) {
      WriteFile(std::string("ver/") + name, "bbb");
      // A time in the past: a write after the hashing always changes it.
      const timespec past[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (std::string("ver/") + name).c_str(), past, 0), 0);
    }
    QZSubmitJob job = Job("7.0", {});
    ASSERT_EQ(job.modules.size(), 2u);
    // The replacement happens after Job has hashed the files, so the job's recorded state no
    // longer matches the disk.
    c.replace("ver/b.bin");
    progress_.Take();
    int result = 0;
    // The helper reports whether the call blocked on the FIFO. It must not, because the check
    // stops the submit before opening the file.
    EXPECT_FALSE(testsupport::WaitedOnFifo("ver/b.bin", [&] { result = Submit(machine, job); }))
        << "the submit waited on the FIFO";
    EXPECT_EQ(result, QZE_FILE_READ_ERROR);
    EXPECT_EQ(progress_.Take(), (std::vector<Progress>{{-1, 0, c.msg}}));
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Node(), producer::kNodeIdle);
  }
  // Neither case changed the project's version.
  EXPECT_STREQ(machine.FindProject("app")->version, "1.0");
}

// The server asks for a module the job does not list: the submit fails at
// once, names it, sends nothing more, and the version stays.
TEST_F(ProducerSubmitTest, ANameTheJobLacksFailsTheSubmit) {
  CBizProducerMain &machine = LoggedIn({"--submit-ask", "ghost.bin"});
  QZSubmitJob job = Job("6.0", {{"a.bin", "aaa"}});
  EXPECT_EQ(Submit(machine, job), QZE_BAD_RESPONSE);
  // Only the start request went out; the unknown name stopped the submit before any upload.
  EXPECT_EQ(Sent(), (Lines{"qzPrjSubmitStart"}));
  const std::vector<Progress> seen = progress_.Take();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().msg, "模块'ghost.bin'不能提交: 不是本次提交的模块");
  EXPECT_STREQ(machine.FindProject("app")->version, "1.0");
  EXPECT_EQ(Node(), producer::kNodeIdle);
}

}  // namespace
}  // namespace producer_submit_test
