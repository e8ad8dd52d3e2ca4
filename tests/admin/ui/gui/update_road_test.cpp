// The project update dialog's roads as a user walks them: the program's main
// window in this process over the real machine, logged in by its own start-up
// run, the stand-in server a real process, the project's first version put
// there by the display-free driver. The dialogs show for real; only boxes,
// pickers and the grant's warning are scripted through the services. Clicks
// and keys come from the input simulator. What went out is read from the
// stand-in's record and its tables, not from the dialog.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "admin/producer_main.h"
#include "admin/version_job.h"
#include "common/easy_sqlite.h"
#include "datamodel/db_manager.h"
#include "dialog_input.h"
#include "grant_showing.h"
#include "main_window_fixture.h"
#include "md_packages/qz_database.h"
#include "module_files.h"
#include "ui/create_project_dlg.h"
#include "ui/grant_dlg.h"
#include "ui/list_ctrl_ex.h"
#include "ui/module_select_dlg.h"
#include "ui/select_project_dlg.h"
#include "ui/update_dlg.h"
#include "ui_logic/grant_pattern.h"
#include "ui_logic/main_view.h"
#include "ui_logic/module_compare.h"
#include "ui_logic/module_select.h"
#include "ui_logic/submit_flow.h"

namespace update_road_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using guitest::Child;
using guitest::FieldOf;
using guitest::GrantShowingServices;
using guitest::ModalDialog;
using guitest::PumpFor;
using guitest::PumpUntil;
using guitest::WhenDialogOpens;
using ui_logic::BoxAnswer;
using ui_logic::ModuleMark;

// What the stand-in holds for a project: its listed row (not a frozen copy)
// and that row's modules by name with their MD5.
struct ServerProject {
  bool found = false;
  std::string version;
  std::string feature_list;
  std::string bound_bytes;
  std::string reg_open_to;
  std::map<std::string, std::string> modules;
};

ServerProject ReadServerProject(const std::string &project, const std::string &db = "server.db") {
  ServerProject held;
  CEasySqlite store(nullptr);
  if (!store.Open(db.c_str(), false, true, false)) return held;
  int count = 0;
  const std::string where = "project = '" + project + "' AND status <> 'PRJ_FREEZE'";
  md::md_object *rows =
      store.Select(&count, "tb_qz_project", &md::class_of<tb_qz_project>(), "*", where.c_str());
  long id = 0;
  if (count == 1) {
    const auto &row = *static_cast<const tb_qz_project *>(rows[0].obj);
    held.found = true;
    held.version = row.version;
    held.feature_list = row.feature_list;
    held.bound_bytes.assign(row.vec_version_bind.begin(), row.vec_version_bind.end());
    held.reg_open_to = row.reg_open_to;
    id = row.id;
  }
  md::release_objects(rows, count);
  if (held.found) {
    const std::string of = "prj_id = " + std::to_string(id);
    md::md_object *modules =
        store.Select(&count, "tb_qz_module", &md::class_of<tb_qz_module>(), "*", of.c_str());
    for (int i = 0; i < count; ++i) {
      const auto &module = *static_cast<const tb_qz_module *>(modules[i].obj);
      held.modules[module.module] = module.md5;
    }
    md::release_objects(modules, count);
  }
  store.Close();
  return held;
}

std::string Md5OfFile(const std::string &path) {
  return producer::ModuleOfFile(path, "m", "m").md5;
}

// The fragment of the large file's bytes: three fragments, the last short.
std::string ThreeFragments(char fill) {
  std::string bytes(2 * DBManager::kFragmentSize + 1000, fill);
  bytes[DBManager::kFragmentSize + 7] = '#';
  return bytes;
}

// While it lives, this thread (the GUI thread, which scans and hashes)
// reads files as their owner would even when it runs as root: the override
// of file permissions is dropped from its effective set, and put back after.
class FileAccessAsOwner {
 public:
  FileAccessAsOwner() {
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~FileAccessAsOwner() {
    if (dropped_) syscall(SYS_capset, &header_, saved_);
  }
  FileAccessAsOwner(const FileAccessAsOwner &) = delete;
  FileAccessAsOwner &operator=(const FileAccessAsOwner &) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool dropped_ = false;
};

// How many submits ended, as the hub delivers their end on the GUI thread.
class SubmitEnds : public CEventListener {
 public:
  SubmitEnds() { CEventHub::Instance().Register(this, {EVT_SUBMIT_DONE}); }
  ~SubmitEnds() override { CEventHub::Instance().UnregisterAll(this); }
  SubmitEnds(const SubmitEnds &) = delete;
  SubmitEnds &operator=(const SubmitEnds &) = delete;
  void OnEvent(int, const md::md_class *, const void *) override { ++count_; }
  int count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
};

class UpdateRoadTest : public guitest::MainWindowTest {
 protected:
  ui_logic::UiServices *Services() override { return &services_; }

  void TearDown() override {
    // A dialog still open goes without its close question.
    for (wxWindow *window : wxTopLevelWindows)
      if (auto *dialog = dynamic_cast<ui::CProjectUpdateDlg *>(window)) dialog->Destroy();
    PumpFor(50ms);
    MainWindowTest::TearDown();
  }

  // The display-free driver (a copy beside its libsv.so) against the
  // current stand-in, the steps its arguments; true when it ended with 0.
  bool RunDriver(const std::vector<std::string> &steps) {
    for (const char *file : {ADMIN_DRIVER_PATH, SV_LIBRARY_PATH}) {
      const fs::path copy = fs::path(file).filename();
      if (!fs::exists(copy)) fs::copy_file(file, copy);
    }
    std::vector<std::string> args = {dir() + "/tvx-admin-driver", "--submit-pause-ms", "0"};
    args.insert(args.end(), steps.begin(), steps.end());
    testsupport::ChildProcess driver;
    if (!driver.Run(args)) return false;
    driver.LinesUntil("end", 90s);
    return driver.WaitExit(30s) == std::optional<int>(0);
  }

  // Road 1's set-up: the stand-in (with the service library's digest list
  // naming the folder's libtovix.so, and the given scenarios), the
  // project's first version submitted from the folder by the driver, which
  // also saves the automatic login; then locally one file changed, one new,
  // one deleted, one unchanged, the three-fragment file changed, and a bound
  // file outside the folder. The window logged in, the project listed.
  void PublishSetUp(const std::vector<std::string> &scenarios = {}) {
    testsupport::WriteBytes(folder_ + "/same.txt", "same in both");
    testsupport::WriteBytes(folder_ + "/changed.txt", "first version");
    testsupport::WriteBytes(folder_ + "/gone.txt", "deleted locally");
    testsupport::WriteBytes(folder_ + "/big.bin", ThreeFragments('a'));
    testsupport::WriteBytes(folder_ + "/libtovix.so", "a build of the service library");
    std::vector<std::string> seeds = {"--account", login_ + ":" + password_, "--tovix-hist",
                                      "0000|" + Md5OfFile(folder_ + "/libtovix.so") + "|1111"};
    seeds.insert(seeds.end(), scenarios.begin(), scenarios.end());
    ASSERT_NO_FATAL_FAILURE(StartServerWith(seeds));
    ASSERT_TRUE(
        RunDriver({"--login", login_ + ":" + password_ + ":save:auto", "create", project_name_,
                   folder_, "linux", "submit", project_name_, "1.0", folder_}));
    ASSERT_EQ(ReadServerProject(project_name_).version, "1.0");

    testsupport::WriteBytes(folder_ + "/changed.txt", "second version");
    testsupport::WriteBytes(folder_ + "/new.txt", "only here");
    fs::remove(folder_ + "/gone.txt");
    testsupport::WriteBytes(folder_ + "/big.bin", ThreeFragments('b'));
    testsupport::WriteBytes(bound_path_, bound_bytes_);

    ASSERT_TRUE(OpenWindow());
    ASSERT_TRUE(WaitForTitle(LoggedInTitle())) << Title();
    ASSERT_TRUE(PumpUntil([&] { return ProjectRow() >= 0; }, 30s));
  }

  int ProjectRow() const {
    CListCtrlEx *list = window_->project_list();
    for (int row = 0; row < list->RowCount(); ++row)
      if (list->GetCellText(row, ui_logic::kProjectColumn) == project_name_) return row;
    return -1;
  }

  std::string ProjectCell(const char *column) const {
    const int row = ProjectRow();
    return row < 0 ? "?" : window_->project_list()->GetCellText(row, column);
  }

  // A cell's centre on the screen.
  static wxPoint CellCentre(CListCtrlEx *list, int row, int column) {
    const wxRect cell = list->GetCellRect(row, column);
    return list->GetGridWindow()->ClientToScreen(cell.GetPosition() + cell.GetSize() / 2);
  }

  void ClickAt(wxWindow *over, const wxPoint &screen) {
    wxGetTopLevelParent(over)->Raise();
    input_.MouseMove(screen);
    PumpFor(50ms);
    input_.MouseClick();
  }

  // The project's row clicked, then "升级管理": the dialog the program opens.
  ui::CProjectUpdateDlg *OpenByClicks() {
    // Just after the login the machine may still be busy, and a command then
    // is refused as a second operation: press only once it rests.
    if (!PumpUntil([&] {
          return window_->machine() &&
                 window_->machine()->Automaton().GetCurNode() == producer::kNodeIdle;
        }))
      return nullptr;
    ClickAt(window_, CellCentre(window_->project_list(), ProjectRow(), 0));
    if (!PumpUntil([&] { return window_->project_list()->IsInSelection(ProjectRow(), 0); }))
      return nullptr;
    ClickOn(wxWindow::FindWindowById(ui_logic::kUpdateButton, window_));
    PumpUntil([&] {
      for (wxWindow *window : wxTopLevelWindows)
        if (auto *found = dynamic_cast<ui::CProjectUpdateDlg *>(window)) dialog_ = found;
      return dialog_ && dialog_->IsShown();
    });
    return dialog_.get();
  }

  int Row(const std::string &module) const {
    CListCtrlEx *list = dialog_->list();
    for (int row = 0; row < list->RowCount(); ++row)
      if (list->GetCellText(row, ui_logic::kModuleColumn) == module) return row;
    return -1;
  }

  std::vector<std::string> Modules() const {
    std::vector<std::string> names;
    for (int row = 0; row < dialog_->list()->RowCount(); ++row)
      names.push_back(dialog_->list()->GetCellText(row, ui_logic::kModuleColumn));
    return names;
  }

  // The status cell's background as the screen shows it, inside its borders
  // at the right end, clear of the left-aligned text.
  wxColour StatusBack(int row) const {
    CListCtrlEx *list = dialog_->list();
    const wxRect cell = list->GetCellRect(row, list->FindColumn(ui::kStatusColumn));
    return guitest::PixelAt(list->GetGridWindow(), cell.GetRight() - 3, cell.y + 2);
  }

  static std::optional<wxColour> BackOf(ModuleMark mark) {
    const std::optional<ui_logic::Rgb> rgb = ui_logic::MarkBackColor(mark);
    if (!rgb) return std::nullopt;
    return wxColour(rgb->red, rgb->green, rgb->blue);
  }

  // The row's cell clicked (the row selected), then the popup's item.
  bool ChooseOnRow(int row, int downs) {
    CListCtrlEx *list = dialog_->list();
    list->ClearSelection();
    ClickAt(dialog_, CellCentre(list, row, 0));
    if (!PumpUntil([&] { return list->IsInSelection(row, 0); })) return false;
    return guitest::ChooseFromPopup(input_, *dialog_, CellCentre(list, row, 0), downs);
  }

  // Types the text into the dialog's emptied edit by keys.
  bool Type(wxDialog &dialog, int id, const std::string &text) {
    auto *edit = Child<wxTextCtrl>(&dialog, id);
    if (!edit) return false;
    edit->Clear();
    if (!guitest::FocusForKeys(input_, dialog, edit)) return false;
    input_.Text(text.c_str());
    return PumpUntil([&] { return edit->GetValue().utf8_string() == text; });
  }

  // The row's check box clicked; true once it shows ticked.
  bool Tick(CListCtrlEx *list, int row) {
    const wxRect box = list->CheckBoxRect(row);
    if (box.IsEmpty()) return false;
    ClickAt(list, list->GetGridWindow()->ClientToScreen(box.GetPosition() + box.GetSize() / 2));
    return PumpUntil([&] { return list->IsChecked(row); });
  }

  void ClickButton(int id) { ClickOn(dialog_->button(id)); }

  std::string Label() const { return dialog_->progress_label()->GetLabel().utf8_string(); }

  std::string SuccessText(const std::string &version) const {
    return "项目 - '" + project_name_ + "', 版本 - '" + version + "' 提交成功!!";
  }

  // Step 2 by keys and a click; true once the submit ended (its end event
  // counted, since a quick failure may start and end between two looks).
  bool Submit(const std::string &version) {
    if (!Type(*dialog_, ui::kUpdateVersionEdit, version)) return false;
    if (!Type(*dialog_, ui::kUpdateFeatureEdit, features_)) return false;
    const int before = submit_ends_.count();
    ClickButton(ui::kUpdateSubmitButton);
    return PumpUntil(
        [&] { return submit_ends_.count() > before && !ui_logic::SubmitFlow::Submitting(); }, 90s);
  }

  // The requests of a class the stand-in recorded, in order.
  static std::vector<testsupport::Received> Requests(const std::string &cls) {
    std::vector<testsupport::Received> found;
    for (const auto &row : testsupport::PostedRequests(testsupport::ReadReceived("server.db")))
      if (row.cls == cls) found.push_back(row);
    return found;
  }

  // The local files' modules with their MD5, as step 2 should leave them.
  std::map<std::string, std::string> LocalModules() const {
    std::map<std::string, std::string> modules;
    for (const char *name : {"same.txt", "changed.txt", "new.txt", "big.bin", "libtovix.so"})
      modules[name] = Md5OfFile(folder_ + "/" + name);
    return modules;
  }

  GrantShowingServices services_;
  SubmitEnds submit_ends_;
  wxWeakRef<ui::CProjectUpdateDlg> dialog_;
  const std::string folder_ = dir() + "/prj";
  const std::string project_name_ = "road";
  const std::string bound_path_ = dir() + "/bound/data.bin";
  const std::string bound_bytes_ = std::string("bound\0bytes", 11);
  const std::string features_ = "faster start";
};

// The main road: the dialog from the main window, step 1's marks, the
// missing row deleted, step 2 to the end, step 3 to every program.
TEST_F(UpdateRoadTest, PublishANewVersionAndGrantItToEveryProgram) {
  ASSERT_NO_FATAL_FAILURE(PublishSetUp());
  ASSERT_NE(OpenByClicks(), nullptr);
  EXPECT_EQ(dialog_->GetParent(), window_);

  // The new file by the popup's import, the bound file by its button.
  services_.file_answers.push_back({{folder_ + "/new.txt"}, ""});
  ASSERT_TRUE(ChooseOnRow(0, 1));
  ASSERT_GE(Row("new.txt"), 0) << testing::PrintToString(Modules());
  services_.file_answers.push_back({{bound_path_}, ""});
  ClickButton(ui::kUpdateBoundFileButton);
  ASSERT_TRUE(PumpUntil([&] { return dialog_->bound_file() == bound_path_; }));

  // Step 1: each row's mark, in text and on the screen.
  ClickButton(ui::kUpdateCompareButton);
  ASSERT_TRUE(PumpUntil(
      [&] { return !dialog_->list()->GetCellText(Row("new.txt"), ui::kStatusColumn).empty(); }));
  EXPECT_TRUE(services_.boxes.empty()) << services_.boxes[0].text;
  const struct {
    const char *module;
    ModuleMark mark;
  } marks[] = {{"same.txt", ModuleMark::kNone},      {"libtovix.so", ModuleMark::kNone},
               {"changed.txt", ModuleMark::kUpdate}, {"big.bin", ModuleMark::kUpdate},
               {"gone.txt", ModuleMark::kMissing},   {"new.txt", ModuleMark::kNew}};
  dialog_->list()->ClearSelection();
  for (const auto &m : marks) {
    SCOPED_TRACE(m.module);
    const int row = Row(m.module);
    ASSERT_GE(row, 0);
    EXPECT_EQ(dialog_->list()->GetCellText(row, ui::kStatusColumn), ui_logic::MarkText(m.mark));
    if (const std::optional<wxColour> back = BackOf(m.mark)) {
      EXPECT_TRUE(PumpUntil([&] { return StatusBack(row) == *back; }))
          << StatusBack(row).GetAsString().utf8_string();
    } else {
      for (ModuleMark other : {ModuleMark::kNew, ModuleMark::kUpdate, ModuleMark::kMissing})
        EXPECT_NE(StatusBack(row), BackOf(other));
    }
  }

  // The missing row goes by the popup's "删除".
  ASSERT_TRUE(ChooseOnRow(Row("gone.txt"), 3));
  ASSERT_TRUE(PumpUntil([&] { return Row("gone.txt") < 0; }));
  EXPECT_EQ(dialog_->list()->RowCount(), 5);

  // Step 2 to the bar's end and the success text.
  ASSERT_TRUE(Submit("2.0"));
  EXPECT_TRUE(services_.boxes.empty()) << services_.boxes[0].text;
  EXPECT_EQ(Label(), SuccessText("2.0"));
  EXPECT_GT(dialog_->gauge()->GetRange(), 1);
  EXPECT_EQ(dialog_->gauge()->GetValue(), dialog_->gauge()->GetRange());
  EXPECT_TRUE(dialog_->IsEnabled());
  EXPECT_FALSE(dialog_->not_submitted());
  const ServerProject held = ReadServerProject(project_name_);
  EXPECT_EQ(held.version, "2.0");
  EXPECT_EQ(held.feature_list, features_);
  EXPECT_EQ(held.bound_bytes, bound_bytes_);
  std::map<std::string, std::string> expected = LocalModules();
  for (const auto &[name, md5] : expected) {
    SCOPED_TRACE(name);
    ASSERT_EQ(held.modules.count(name), 1u);
    EXPECT_EQ(held.modules.at(name), md5);
  }
  // The large file went in its three fragments.
  std::vector<std::string> big_fragments;
  const std::string big_md5 = expected["big.bin"];
  for (const auto &frag : Requests("qzUploadFrag"))
    if (FieldOf(frag.line, "mod_md5") == big_md5)
      big_fragments.push_back(FieldOf(frag.line, "frag_idx"));
  EXPECT_EQ(big_fragments, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(PumpUntil([&] { return ProjectCell("version") == "2.0"; }, 30s))
      << ProjectCell("version");

  // Step 3: every program, the warning answered OK.
  services_.answers.push_back(BoxAnswer::kOk);
  {
    WhenDialogOpens grant(ui::kGrantDialogId, [&](wxDialog &dialog) {
      auto *all = Child<wxRadioButton>(&dialog, ui::kGrantAllRadio);
      ASSERT_NE(all, nullptr);
      ClickOn(all);
      ASSERT_TRUE(PumpUntil([&] { return all->GetValue(); }));
      ClickOn(wxWindow::FindWindowById(wxID_OK, &dialog));
      ASSERT_TRUE(PumpUntil([&] { return !dialog.IsModal(); }, 30s));
    });
    ClickButton(ui::kUpdateGrantButton);
    ASSERT_TRUE(PumpUntil([&] { return grant.ran() && !ModalDialog(ui::kGrantDialogId); }, 60s));
  }
  ASSERT_EQ(services_.boxes.size(), 1u);
  EXPECT_EQ(services_.boxes[0].text, ui_logic::GrantAllWarningText(project_name_));
  const std::vector<testsupport::Received> grants = Requests("qzAUdpToPrg");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(FieldOf(grants[0].line, "version"), "2.0");
  EXPECT_EQ(FieldOf(grants[0].line, "reg_allow"), ".+");
  EXPECT_EQ(ReadServerProject(project_name_).reg_open_to, ".+");
  EXPECT_EQ(dialog_->project().reg_open_to, ".+");
  EXPECT_TRUE(PumpUntil([&] { return ProjectCell("open to") == "all"; }, 30s))
      << ProjectCell("open to");

  // Closing after the submit asks nothing.
  ASSERT_TRUE(guitest::FocusForKeys(input_, *dialog_, dialog_->button(ui::kUpdateCompareButton)));
  input_.Char(WXK_ESCAPE);
  EXPECT_TRUE(PumpUntil([&] { return !dialog_; }));
  EXPECT_EQ(services_.boxes.size(), 1u);
}

// The server fails mid-submit: first the connection closes at the submit's
// start, then one fragment of the large file is refused. Each time the
// label stays at that step, the bar short of its end, the dialog enabled
// with its rows unsubmitted (closing asks, No keeps it) and the server's
// version unchanged; step 2 again resumes at the refused fragment.
TEST_F(UpdateRoadTest, AServerFailingMidSubmitLeavesTheVersionAndTheNextSubmitResumes) {
  // The driver's first version took the first submit start and fragment
  // requests 1-7 (five files, the large one in three); the window's second
  // submit sends the large file first, so request 9 is its second fragment.
  ASSERT_NO_FATAL_FAILURE(
      PublishSetUp({"--on", "qzPrjSubmitStart=close@2", "--on", "qzUploadFrag=errcode@9"}));
  ASSERT_NE(OpenByClicks(), nullptr);
  services_.file_answers.push_back({{folder_ + "/new.txt"}, ""});
  ASSERT_TRUE(ChooseOnRow(0, 1));
  ASSERT_GE(Row("new.txt"), 0);
  ASSERT_TRUE(ChooseOnRow(Row("gone.txt"), 3));
  ASSERT_TRUE(PumpUntil([&] { return Row("gone.txt") < 0; }));
  const std::string big_md5 = Md5OfFile(folder_ + "/big.bin");

  // The machine reports the failure in the label (its last message); the
  // dialog adds no box of its own.
  const struct {
    const char *what;
    const char *label_part;
  } failures[] = {
      {"closed at the start", "Step(X-1): 正在向服务器查询计算"},
      {"a fragment refused", "上传模块'big.bin'的部分(3-2)..."},
  };
  for (const auto &failure : failures) {
    SCOPED_TRACE(failure.what);
    services_.boxes.clear();
    ASSERT_TRUE(Submit("2.0"));
    EXPECT_NE(Label().find(failure.label_part), std::string::npos) << Label();
    EXPECT_LT(dialog_->gauge()->GetValue(), dialog_->gauge()->GetRange());
    EXPECT_TRUE(dialog_->IsEnabled());
    EXPECT_TRUE(dialog_->not_submitted());
    for (const auto &box : services_.boxes) ADD_FAILURE() << "box: " << box.text;
    EXPECT_EQ(ReadServerProject(project_name_).version, "1.0");
    EXPECT_EQ(ProjectCell("version"), "1.0");

    // Escape asks; No keeps the dialog and its rows.
    services_.boxes.clear();
    services_.answers.push_back(BoxAnswer::kNo);
    ASSERT_TRUE(guitest::FocusForKeys(input_, *dialog_, dialog_->button(ui::kUpdateCompareButton)));
    input_.Char(WXK_ESCAPE);
    ASSERT_TRUE(PumpUntil([&] { return !services_.boxes.empty(); }));
    EXPECT_EQ(services_.boxes[0].caption, "提交警告");
    PumpFor(50ms);
    ASSERT_TRUE(dialog_);
    EXPECT_EQ(dialog_->list()->RowCount(), 5);
  }

  services_.boxes.clear();
  ASSERT_TRUE(Submit("2.0"));
  EXPECT_EQ(Label(), SuccessText("2.0"));
  EXPECT_EQ(dialog_->gauge()->GetValue(), dialog_->gauge()->GetRange());
  EXPECT_FALSE(dialog_->not_submitted());
  const ServerProject held = ReadServerProject(project_name_);
  EXPECT_EQ(held.version, "2.0");
  for (const auto &[name, md5] : LocalModules()) {
    SCOPED_TRACE(name);
    ASSERT_EQ(held.modules.count(name), 1u);
    EXPECT_EQ(held.modules.at(name), md5);
  }
  // The large file's fragments over the window's submits: the refused one
  // sent again first, none before it.
  std::vector<std::string> big_fragments;
  for (const auto &frag : Requests("qzUploadFrag"))
    if (FieldOf(frag.line, "mod_md5") == big_md5)
      big_fragments.push_back(FieldOf(frag.line, "frag_idx"));
  EXPECT_EQ(big_fragments, (std::vector<std::string>{"0", "1", "1", "2"}));
  EXPECT_TRUE(PumpUntil([&] { return ProjectCell("version") == "2.0"; }, 30s));
}

// A hostile folder imported whole: the scan ends over link loops, a dangling
// link and a FIFO; the names the module rule refuses show in one box, the
// rest become rows; step 1 names the unreadable row and marks the others;
// step 2 refuses and nothing reaches the stand-in.
TEST_F(UpdateRoadTest, AHostileFolderIsScannedAndRefusedBeforeTheServer) {
  ASSERT_NO_FATAL_FAILURE(PublishSetUp());
  const std::string hostile = folder_ + "/hostile";
  testsupport::WriteBytes(hostile + "/good.txt", "good");
  testsupport::WriteBytes(hostile + "/back\\slash.txt", "back");
  testsupport::WriteBytes(hostile + "/bad\xff.txt", "bad");
  testsupport::WriteBytes(hostile + "/locked.dat", "locked");
  fs::permissions(hostile + "/locked.dat", fs::perms::none);
  ASSERT_EQ(mkfifo((hostile + "/pipe").c_str(), 0600), 0);
  fs::create_directory_symlink("..", hostile + "/up");
  fs::create_symlink("self", hostile + "/self");
  fs::create_symlink("nowhere", hostile + "/dangling");
  const size_t starts = Requests("qzPrjSubmitStart").size();
  const size_t fragments = Requests("qzUploadFrag").size();
  const FileAccessAsOwner as_owner;

  ASSERT_NE(OpenByClicks(), nullptr);
  // "导入文件夹" over a row, the picker answered with the folder; in the
  // selection, the list refreshed and every row ticked by its box.
  services_.folder_answers.push_back(hostile);
  std::vector<std::string> offered;
  {
    WhenDialogOpens select(ui::kModuleSelectDialogId, [&](wxDialog &dialog) {
      CListCtrlEx *list = dynamic_cast<ui::CModuleSelectDlg &>(dialog).list();
      ClickOn(wxWindow::FindWindowById(ui::kRefreshButton, &dialog));
      ASSERT_TRUE(PumpUntil([&] { return list->RowCount() > 0; }, 30s));
      for (int row = 0; row < list->RowCount(); ++row) {
        offered.push_back(list->GetCellText(row, ui_logic::kModuleColumn));
        ASSERT_TRUE(Tick(list, row)) << row;
      }
      ClickOn(wxWindow::FindWindowById(wxID_OK, &dialog));
      ASSERT_TRUE(PumpUntil([&] { return !dialog.IsModal(); }, 30s));
    });
    ASSERT_TRUE(ChooseOnRow(0, 2));
    ASSERT_TRUE(
        PumpUntil([&] { return select.ran() && !ModalDialog(ui::kModuleSelectDialogId); }, 60s));
  }
  EXPECT_EQ(offered,
            (std::vector<std::string>{"back\\slash.txt", "bad\xff.txt", "good.txt", "locked.dat"}));
  ASSERT_EQ(services_.boxes.size(), 1u);
  EXPECT_EQ(services_.boxes[0].text,
            ui_logic::RefusedNamesText({"back\\slash.txt", "bad\xff.txt"}));
  ASSERT_GE(Row("good.txt"), 0) << testing::PrintToString(Modules());
  ASSERT_GE(Row("locked.dat"), 0) << testing::PrintToString(Modules());
  EXPECT_EQ(dialog_->list()->RowCount(), 7);

  // Step 1: the unreadable row named and left unmarked, the others marked.
  services_.boxes.clear();
  ClickButton(ui::kUpdateCompareButton);
  ASSERT_TRUE(PumpUntil([&] { return !services_.boxes.empty(); }));
  EXPECT_EQ(services_.boxes[0].text, "1 个模块的本地文件无法读取(未标记):\nlocked.dat");
  const std::pair<const char *, const char *> marks[] = {
      {"good.txt", "新增"}, {"locked.dat", ""},       {"changed.txt", "更新"},
      {"big.bin", "更新"},  {"gone.txt", "本地缺失"}, {"same.txt", ""}};
  for (const auto &[module, mark] : marks)
    EXPECT_EQ(dialog_->list()->GetCellText(Row(module), ui::kStatusColumn), mark) << module;

  // Step 2 without the missing row: refused for the unreadable one.
  ASSERT_TRUE(ChooseOnRow(Row("gone.txt"), 3));
  ASSERT_TRUE(PumpUntil([&] { return Row("gone.txt") < 0; }));
  services_.boxes.clear();
  ASSERT_TRUE(Type(*dialog_, ui::kUpdateVersionEdit, "2.0"));
  ClickButton(ui::kUpdateSubmitButton);
  ASSERT_TRUE(PumpUntil([&] { return !services_.boxes.empty(); }));
  EXPECT_EQ(services_.boxes[0].text, "1 个模块的本地文件缺失或无法读取, 不能提交:\nlocked.dat");
  EXPECT_EQ(ui_logic::SubmitFlow::Submitting(), nullptr);
  PumpFor(100ms);
  EXPECT_EQ(Requests("qzPrjSubmitStart").size(), starts);
  EXPECT_EQ(Requests("qzUploadFrag").size(), fragments);
  EXPECT_EQ(ReadServerProject(project_name_).version, "1.0");
}

// "新建项目" by clicks and keys: a cancelled picker empties the folder; an
// empty name is refused and asked again with the entries kept; the project
// is created with its folder; the selection preselects the new name, not
// the older one it begins, and OK opens its update dialog, whose selection
// over the folder turns the ticks (a click, then the invert menu) into rows.
TEST_F(UpdateRoadTest, CreateAProjectAndSelectItsFiles) {
  ASSERT_NO_FATAL_FAILURE(StartServerWith({"--account", login_ + ":" + password_, "--project",
                                           login_ + ":" + project_name_ + "ster:1.0"}));
  ASSERT_TRUE(RunDriver({"--login", login_ + ":" + password_ + ":save:auto"}));
  ASSERT_TRUE(OpenWindow());
  ASSERT_TRUE(WaitForTitle(LoggedInTitle())) << Title();
  ASSERT_TRUE(PumpUntil([&] { return window_->project_list()->RowCount() == 1; }, 30s));
  const std::string made = dir() + "/made/" + project_name_;

  const auto value = [](wxDialog &dialog, int id) {
    return Child<wxTextCtrl>(&dialog, id)->GetValue().utf8_string();
  };
  const auto ok = [&](wxDialog &dialog) {
    ClickOn(wxWindow::FindWindowById(wxID_OK, &dialog));
    ASSERT_TRUE(PumpUntil([&] { return !dialog.IsModal(); }, 30s));
  };
  std::string cancelled_folder = "?", kept_name = "?", kept_folder = "?";
  int kept_platform = -1;
  size_t boxes_at_second = 0;
  // The second asking, once the first one's OK was refused.
  const auto second = [&](wxDialog &dialog) {
    boxes_at_second = services_.boxes.size();
    kept_name = value(dialog, ui::kCreateProjectNameEdit);
    kept_folder = value(dialog, ui::kCreateProjectFolderEdit);
    kept_platform = Child<wxChoice>(&dialog, ui::kCreateProjectPlatformList)->GetSelection();
    ASSERT_TRUE(Type(dialog, ui::kCreateProjectNameEdit, project_name_));
    ok(dialog);
  };
  std::optional<WhenDialogOpens> asked_again;
  WhenDialogOpens create(ui::kCreateProjectDialogId, [&](wxDialog &dialog) {
    ASSERT_TRUE(Type(dialog, ui::kCreateProjectFolderEdit, made));
    ClickOn(wxWindow::FindWindowById(ui::kCreateProjectBrowseButton, &dialog));
    PumpUntil([&] { return value(dialog, ui::kCreateProjectFolderEdit).empty(); });
    cancelled_folder = value(dialog, ui::kCreateProjectFolderEdit);
    ASSERT_TRUE(Type(dialog, ui::kCreateProjectFolderEdit, made));
    // The platform's list is a native drop-down, which the simulator
    // cannot open reliably without a window manager: set directly.
    auto *platform = Child<wxChoice>(&dialog, ui::kCreateProjectPlatformList);
    platform->SetSelection(0);
    ok(dialog);
    asked_again.emplace(ui::kCreateProjectDialogId, second);
  });
  std::string preselected = "?";
  bool folder_made = false;
  WhenDialogOpens select(ui::kSelectProjectDialogId, [&](wxDialog &dialog) {
    auto *list = Child<wxChoice>(&dialog, ui::kSelectProjectList);
    preselected = list->GetStringSelection().utf8_string();
    // The user fills the new folder meanwhile.
    folder_made = fs::is_directory(made);
    for (const char *name : {"a.txt", "b.txt", "c.txt"})
      testsupport::WriteBytes(made + "/" + name, name);
    ok(dialog);
  });
  std::vector<std::string> offered;
  std::vector<int> ticked_by_click, ticked_after_invert;
  WhenDialogOpens files(ui::kModuleSelectDialogId, [&](wxDialog &dialog) {
    CListCtrlEx *list = dynamic_cast<ui::CModuleSelectDlg &>(dialog).list();
    ClickOn(wxWindow::FindWindowById(ui::kRefreshButton, &dialog));
    ASSERT_TRUE(PumpUntil([&] { return list->RowCount() == 3; }, 30s));
    for (int row = 0; row < list->RowCount(); ++row)
      offered.push_back(list->GetCellText(row, ui_logic::kModuleColumn));
    ASSERT_TRUE(Tick(list, 0));
    ticked_by_click = list->CheckedRows();
    const wxPoint at = CellCentre(list, 0, list->FindColumn(ui_logic::kModuleColumn));
    ASSERT_TRUE(guitest::ChooseFromPopup(input_, dialog, at, 3));
    ticked_after_invert = list->CheckedRows();
    ok(dialog);
  });

  ClickOn(wxWindow::FindWindowById(ui_logic::kProjectButton, window_));
  ASSERT_TRUE(PumpUntil(
      [&] {
        for (wxWindow *window : wxTopLevelWindows)
          if (auto *found = dynamic_cast<ui::CProjectUpdateDlg *>(window)) dialog_ = found;
        return dialog_ && files.ran() && !ModalDialog(ui::kModuleSelectDialogId);
      },
      90s));
  EXPECT_TRUE(asked_again && asked_again->ran());
  EXPECT_EQ(cancelled_folder, "");
  ASSERT_GE(services_.folder_picks.size(), 1u);
  ASSERT_EQ(boxes_at_second, 1u);
  EXPECT_EQ(services_.boxes[0].text, "项目名不能为空");
  EXPECT_EQ(kept_name, "");
  EXPECT_EQ(kept_folder, made);
  EXPECT_EQ(kept_platform, 0);
  EXPECT_TRUE(folder_made);
  EXPECT_EQ(preselected, project_name_);
  const std::vector<testsupport::Received> creates = Requests("qzCreateProject");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(FieldOf(creates[0].line, "project"), project_name_);

  EXPECT_EQ(dialog_->GetTitle().utf8_string(), "项目更新 -- 【" + project_name_ + "】");
  EXPECT_EQ(offered, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(ticked_by_click, (std::vector<int>{0}));
  EXPECT_EQ(ticked_after_invert, (std::vector<int>{1, 2}));
  EXPECT_EQ(Modules(), (std::vector<std::string>{"b.txt", "c.txt"}));
  EXPECT_TRUE(dialog_->not_submitted());
  EXPECT_TRUE(PumpUntil([&] { return window_->project_list()->RowCount() == 2; }, 30s));
  EXPECT_GE(ProjectRow(), 0);
}

}  // namespace
}  // namespace update_road_test
