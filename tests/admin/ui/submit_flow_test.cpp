// Step 2's checks, the progress view and whose submit it is, without a
// display.
#include "ui_logic/submit_flow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "common/guid_md5_base64.h"
#include "module_files.h"
#include "temp_dir.h"

namespace submit_flow_test {
namespace {

namespace fs = std::filesystem;
using testsupport::Md5Of;
using testsupport::WriteBytes;
using ui_logic::ModuleRow;
using ui_logic::SubmitFlow;
using ui_logic::SubmitForm;
using ui_logic::SubmitLimits;

// A project folder with the service library and one more file, both listed.
class SubmitFlowTest : public testsupport::TempDirTest {
 protected:
  // The service library and app.bin sit under p/, with the 2048-byte bound file beside them under
  // a 4096-byte limit. hist_md5_service holds the MD5 of the library's bytes after a '|'.
  void SetUp() override {
    WriteBytes(dir() + "/p/libtovix.so", "service");
    WriteBytes(dir() + "/p/app.bin", "app");
    WriteBytes(dir() + "/bound.dat", std::string(2048, 'b'));
    limits_.max_bound_bytes = 4096;
    limits_.hist_md5_service = "0123|" + Md5Of("service");
  }
  // This form passes every check: version and feature list are set, the bound file is under the
  // limit, and both rows point at existing files, the service library first.
  SubmitForm GoodForm() const {
    SubmitForm form;
    form.project = "proj";
    form.version = "2.0";
    form.feature_list = "better";
    form.bound_file = dir() + "/bound.dat";
    form.rows = {{"libtovix.so", dir() + "/p/libtovix.so", "libtovix.so"},
                 {"app.bin", dir() + "/p/app.bin", "app.bin"}};
    return form;
  }
  SubmitLimits limits_;
};

// Each case breaks one thing in the good form, after which CheckSubmit gives no job and a box
// holding the expected text. The second case breaks two things and still gets the version text, so
// the version is checked before the bound file.
TEST_F(SubmitFlowTest, ChecksInOrderEachWithItsBoxAndNoJob) {
  fs::create_directories(dir() + "/folder");
  struct Case {
    const char *what;
    std::function<void(SubmitForm &, SubmitLimits &)> change;
    std::string box_part;
  };
  // The bound file is 2048 bytes, so a 2047-byte limit refuses it. The box shows that limit as
  // 2047 / 1024 = 1 KB, rounded down.
  const Case cases[] = {
      {"empty version", [](SubmitForm &f, SubmitLimits &) { f.version.clear(); },
       ui_logic::kEmptyVersionText},
      {"empty version before an unreadable bound file",
       [&](SubmitForm &f, SubmitLimits &) {
         f.version.clear();
         f.bound_file = dir() + "/none";
       },
       ui_logic::kEmptyVersionText},
      {"bound file too large", [](SubmitForm &, SubmitLimits &l) { l.max_bound_bytes = 2047; },
       "不可大于 1 KB"},
      {"bound file missing", [&](SubmitForm &f, SubmitLimits &) { f.bound_file = dir() + "/none"; },
       "版本绑定文件无法读取: " + dir() + "/none"},
      {"bound file a folder",
       [&](SubmitForm &f, SubmitLimits &) { f.bound_file = dir() + "/folder"; }, "无法读取"},
      {"a name breaking the rule",
       [&](SubmitForm &f, SubmitLimits &) {
         // A name with .. and a backslash breaks the naming rule, and the box quotes that name.
         f.rows.push_back({"..\\x", dir() + "/p/app.bin", "x"});
       },
       "..\\x"},
      {"a row without MD5 (missing)",
       [&](SubmitForm &f, SubmitLimits &) {
         // A row whose file is missing, or is a folder, gets no MD5, and the box names the row.
         f.rows.push_back({"gone.bin", dir() + "/p/gone.bin", "gone.bin"});
       },
       "gone.bin"},
      {"a row without MD5 (unreadable)",
       [&](SubmitForm &f, SubmitLimits &) {
         f.rows.push_back({"folder", dir() + "/folder", "folder"});
       },
       "folder"},
      {"no service library module",
       [](SubmitForm &f, SubmitLimits &) { f.rows.erase(f.rows.begin()); },
       ui_logic::kNoServiceModuleText},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The form and limits are copied per case, so each change starts from the fixture's values.
    SubmitForm form = GoodForm();
    SubmitLimits limits = limits_;
    c.change(form, limits);
    const ui_logic::SubmitStart start = ui_logic::CheckSubmit(form, limits);
    EXPECT_EQ(start.job, nullptr);
    // Only part of the box is matched, and the whole box is printed on failure.
    EXPECT_NE(start.box.find(c.box_part), std::string::npos) << start.box;
  }
}

TEST_F(SubmitFlowTest, GoodFormGivesTheWholeJob) {
  SubmitForm form = GoodForm();
  std::string long_version;
  // Each 版 is three bytes in UTF-8, so eleven make 33 bytes.
  for (int i = 0; i < 11; ++i) long_version += "版";  // 33 bytes
  form.version = long_version;
  const ui_logic::SubmitStart start = ui_logic::CheckSubmit(form, limits_);
  ASSERT_NE(start.job, nullptr) << start.box;
  EXPECT_TRUE(start.box.empty());
  // The job comes with result, the word the submit's outcome is stored into, as the later tests
  // show.
  EXPECT_NE(start.result, nullptr);
  EXPECT_STREQ(start.job->project, "proj");
  // The version keeps 30 bytes, or ten whole characters; the eleventh would cross the limit, so it
  // goes whole.
  EXPECT_EQ(std::string(start.job->version), long_version.substr(0, 30)) << "cut on a character";
  EXPECT_EQ(start.job->feature_list, "better");
  EXPECT_EQ(start.job->binded_file, dir() + "/bound.dat");
  // bind_data holds all 2048 bytes of the bound file.
  EXPECT_EQ(start.job->bind_data, std::vector<char>(2048, 'b'));
  ASSERT_EQ(start.job->modules.size(), 2u);
  EXPECT_EQ(std::string(start.job->modules[1].md5), Md5Of("app"));
}

// The job carries each file's time from its hashing, which the submit's job
// check compares: the same bytes pass, other bytes of the same size do not.
TEST_F(SubmitFlowTest, TheJobKeepsTheTimesItsFilesWereHashedAt) {
  const std::string app = dir() + "/p/app.bin";
  // The access time is left as is, and the modification time is set to 1000000000 s and 5 ns.
  const timespec past[2] = {{0, UTIME_OMIT}, {1000000000, 5}};  // any later write differs
  ASSERT_EQ(::utimensat(AT_FDCWD, app.c_str(), past, 0), 0);
  const ui_logic::SubmitStart start = ui_logic::CheckSubmit(GoodForm(), limits_);
  ASSERT_NE(start.job, nullptr) << start.box;
  ASSERT_EQ(start.job->modified.size(), 2u);
  EXPECT_EQ(start.job->modified[1], (producer::FileTime{1000000000, 5}));
  // Unchanged files give no fault.
  EXPECT_FALSE(producer::CheckModuleJob(start.job->modules, start.job->modified).has_value());
  // The new bytes are the same size, so only the modification time, now that of this write, shows
  // the file changed.
  WriteBytes(app, "APP");
  const auto fault = producer::CheckModuleJob(start.job->modules, start.job->modified);
  ASSERT_TRUE(fault.has_value());
  // The fault names the module by its row name and gives the time as the reason.
  EXPECT_EQ(fault->module, "app.bin");
  EXPECT_EQ(fault->reason, "本地文件修改时间已改变");
}

// A size past 4 GiB must not wrap into a small one that passes the limit.
TEST_F(SubmitFlowTest, BoundFileSizeIsTestedIn64Bits) {
  const std::string path = dir() + "/sparse.dat";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate makes a sparse file of 4 GiB + 10 bytes without writing them. Cut to 32 bits, its
  // size would read 10, under the 4096 limit.
  ASSERT_EQ(::ftruncate(fd, (off_t{1} << 32) + 10), 0);
  ::close(fd);
  SubmitForm form = GoodForm();
  form.bound_file = path;
  const ui_logic::SubmitStart start = ui_logic::CheckSubmit(form, limits_);
  EXPECT_EQ(start.job, nullptr);
  // The box gives the 4096-byte limit as 4 KB.
  EXPECT_NE(start.box.find("不可大于 4 KB"), std::string::npos) << start.box;
}

TEST_F(SubmitFlowTest, NoBoundFileIsNoBoundData) {
  SubmitForm form = GoodForm();
  // An empty path means no bound file at all, which is allowed rather than treated as a read
  // failure.
  form.bound_file.clear();
  const ui_logic::SubmitStart start = ui_logic::CheckSubmit(form, limits_);
  ASSERT_NE(start.job, nullptr) << start.box;
  EXPECT_TRUE(start.job->bind_data.empty());
}

// The range follows prg_total, even past 16 bits, and the position is clamped into 0..range. 150
// of 100 shows 100, -7 shows 0, and a negative total gives range 0 and position 0. Of these steps
// only pt -1 pulses, keeping the last range and position, and each label is the event's message.
TEST(SubmitProgress, PulseIntRangeAndClampedPosition) {
  QZProject project{};
  SubmitFlow flow(project);
  struct Step {
    int pt;
    int total;
    bool pulse;
    int range;
    int position;
  };
  const Step steps[] = {
      {0, 100000, false, 100000, 0},  // past 16 bits
      {70000, 100000, false, 100000, 70000},
      {-1, 5, true, 100000, 70000},  // a pulse keeps range and position
      {150, 100, false, 100, 100},   // past the range
      {-7, 100, false, 100, 0},
      {3, -4, false, 0, 0},
  };
  for (const Step &s : steps) {
    msgPrgPtNofity event{};
    event.prg_pt = s.pt;
    event.prg_total = s.total;
    event.msg = "step " + std::to_string(s.pt);
    const ui_logic::ProgressView view = flow.OnProgress(event);
    SCOPED_TRACE(event.msg);
    EXPECT_EQ(view.pulse, s.pulse);
    EXPECT_EQ(view.range, s.range);
    EXPECT_EQ(view.position, s.position);
    EXPECT_EQ(view.label, event.msg);
  }
}

// Submitting() names the one flow whose submit is running, across all flows.
TEST_F(SubmitFlowTest, OnlyTheStartingDialogOwnsTheSubmitAndTakesItsVersion) {
  QZProject project{};
  strcpy(project.project, "proj");
  strcpy(project.version, "1.0");
  SubmitFlow first(project);
  SubmitFlow other(project);
  // Marks the list changed, so only a successful submit clears NotSubmitted.
  first.MarkChanged();

  ui_logic::SubmitStart start = first.Start(GoodForm(), limits_);
  ASSERT_NE(start.job, nullptr) << start.box;
  EXPECT_EQ(SubmitFlow::Submitting(), &first);
  EXPECT_FALSE(other.IsSubmitting());

  const ui_logic::SubmitStart busy = other.Start(GoodForm(), limits_);
  EXPECT_EQ(busy.job, nullptr);
  // A second flow is refused while another owns the submit, and the owner does not change.
  EXPECT_EQ(busy.box, ui_logic::kBusySubmitText);
  EXPECT_EQ(SubmitFlow::Submitting(), &first);

  // Before the submit ends, step 3 still names the version the copy opened with.
  EXPECT_STREQ(first.Project().version, "1.0");
  msgPrgPtNofity event{};
  event.prg_pt = 2;
  event.prg_total = 4;
  first.OnProgress(event);
  // Stores the success outcome where the submit would, so OnSubmitDone reads it.
  start.result->Store(0);
  EXPECT_TRUE(first.OnSubmitDone());
  EXPECT_EQ(SubmitFlow::Submitting(), nullptr);
  EXPECT_FALSE(first.NotSubmitted());
  // On success the bar jumps to its range end, 4, even though the last event said 2.
  EXPECT_EQ(first.Progress().position, 4) << "the bar's end";
  // The flow's project copy now takes the submitted version, feature list and bound file, while
  // the other flow's copy stays at 1.0.
  EXPECT_STREQ(first.Project().version, "2.0");
  EXPECT_EQ(first.Project().feature_list, "better");
  EXPECT_EQ(first.Project().binded_file, dir() + "/bound.dat");
  EXPECT_STREQ(other.Project().version, "1.0");

  // The other dialog may start once the first is done.
  const ui_logic::SubmitStart next = other.Start(GoodForm(), limits_);
  EXPECT_NE(next.job, nullptr);
  EXPECT_EQ(SubmitFlow::Submitting(), &other);
  next.result->Store(0);
  EXPECT_TRUE(other.OnSubmitDone());
}

TEST_F(SubmitFlowTest, FailedSubmitKeepsTheListUnsubmittedAndTheOldVersion) {
  QZProject project{};
  strcpy(project.version, "1.0");
  SubmitFlow flow(project);
  flow.MarkChanged();
  ui_logic::SubmitStart start = flow.Start(GoodForm(), limits_);
  ASSERT_NE(start.job, nullptr) << start.box;
  msgPrgPtNofity event{};
  event.prg_pt = 1;
  event.prg_total = 3;
  event.msg = "fragment 1 refused";
  flow.OnProgress(event);
  start.result->Store(QZE_FILE_READ_ERROR);
  // A failure outcome makes OnSubmitDone false and frees the owner. The list stays marked
  // unsubmitted, the bar and label keep the last event, and the project keeps version 1.0.
  EXPECT_FALSE(flow.OnSubmitDone());
  EXPECT_EQ(SubmitFlow::Submitting(), nullptr);
  EXPECT_TRUE(flow.NotSubmitted());
  EXPECT_EQ(flow.Progress().position, 1) << "left at the failed step";
  EXPECT_EQ(flow.Progress().label, "fragment 1 refused");
  EXPECT_STREQ(flow.Project().version, "1.0");
}

TEST_F(SubmitFlowTest, EndWithoutAStoredWordIsAFailureAndAClosedDialogFreesTheOwner) {
  QZProject project{};
  {
    SubmitFlow flow(project);
    ui_logic::SubmitStart start = flow.Start(GoodForm(), limits_);
    ASSERT_NE(start.job, nullptr) << start.box;
    EXPECT_EQ(SubmitFlow::Submitting(), &flow);
  }
  // Destroying the owning flow clears the owner, even though its submit never ended.
  EXPECT_EQ(SubmitFlow::Submitting(), nullptr);
  SubmitFlow flow(project);
  ui_logic::SubmitStart start = flow.Start(GoodForm(), limits_);
  ASSERT_NE(start.job, nullptr);
  // Nothing was stored in result, and OnSubmitDone counts that as a failure.
  EXPECT_FALSE(flow.OnSubmitDone());
}

}  // namespace
}  // namespace submit_flow_test
