// The new-version notice (dialog 108) in modal runs: its controls over a
// notice, bound data that is no UTF-8, Enter accepting and Escape and the
// close box rejecting (through the input simulator where keys matter), and
// the question asked from a library thread through the GUI port.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dialog_input.h"
#include "gui/gui_harness.h"
#include "recording_ui_services.h"
#include "ui/gui_bridge.h"
#include "ui/gui_user_port.h"
#include "ui/new_version_dlg.h"
#include "ui_logic/new_version_text.h"

namespace new_version_dlg_test {
namespace {

using guitest::Child;
using guitest::ModalDialog;
using guitest::Press;
using guitest::PumpUntil;

// A notice with feature text, bound data and two modules, owning its data.
struct Notice {
  explicit Notice(const char *version, std::string bind_bytes = "abc")
      : bind(std::move(bind_bytes)) {
    std::strncpy(record.version, version, sizeof record.version - 1);
    std::strcpy(record.project, "tovix-admin");
    modules.resize(2);
    std::strcpy(modules[0].module, "core.so");
    std::strcpy(modules[0].path_in_target, "lib/core.so");
    modules[0].file_size = 1536;
    modules[0].b_update = 0;
    std::strcpy(modules[1].module, "tovix-admin");
    std::strcpy(modules[1].path_in_target, "bin/tovix-admin");
    modules[1].file_size = 2048;
    modules[1].b_update = 1;
    record.modules = modules.data();
    record.module_count = 2;
    record.feature_list = feature.data();
    record.version_bind = bind.data();
    record.version_bind_size = static_cast<int>(bind.size());
  }
  Notice(const Notice &) = delete;
  Notice &operator=(const Notice &) = delete;

  tvx_new_version record{};
  std::vector<tvx_module_item> modules;
  std::string feature = "更快的比较";
  std::string bind;
};

std::string Cell(wxListCtrl &list, long row, int column) {
  return list.GetItemText(row, column).utf8_string();
}

class NewVersionDlgTest : public testing::Test {
 protected:
  // The port's modal run of the notice; inside runs within it once the
  // dialog is open.
  int Ask(const tvx_new_version &notice, std::function<void(wxDialog &)> inside) {
    guitest::InsideModal(ui::kNewVersionDialogId, std::move(inside));
    return port_.AskNewVersion(notice);
  }

  testsupport::RecordingUiServices services_;
  ui::DialogUserPort port_{services_, nullptr};
  wxUIActionSimulator input_;
};

TEST_F(NewVersionDlgTest, ShowsTheNoticeInItsControls) {
  const Notice notice("3.0.1", std::string("b\0n", 3));
  ui::CNewVersionDlg dialog(&notice.record, nullptr);
  EXPECT_EQ(dialog.GetId(), 108);
  EXPECT_EQ(dialog.GetTitle().utf8_string(), "新版本通知......");

  auto *edit = Child<wxTextCtrl>(&dialog, 1077);
  ASSERT_NE(edit, nullptr);
  EXPECT_TRUE(edit->IsMultiLine());
  EXPECT_FALSE(edit->IsEditable());
  EXPECT_EQ(edit->GetValue().utf8_string(),
            "【新版本】---- 3.0.1\r\n\r\n【特性】\r\n更快的比较\r\n\r\n【绑定数据】\r\nYgBu");

  auto *list = Child<wxListCtrl>(&dialog, 1008);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->InReportView());
  EXPECT_TRUE(list->HasFlag(wxLC_HRULES) && list->HasFlag(wxLC_VRULES));
  const std::vector<std::string> titles = {"module", "path", "file_size", "type"};
  ASSERT_EQ(list->GetColumnCount(), 4);
  for (int column = 0; column < 4; ++column) {
    wxListItem item;
    item.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_FORMAT);
    ASSERT_TRUE(list->GetColumn(column, item));
    EXPECT_EQ(item.GetText().utf8_string(), titles[column]);
    EXPECT_EQ(item.GetAlign(), wxLIST_FORMAT_LEFT) << column;
    EXPECT_EQ(list->GetColumnWidth(column), 120) << column;
  }
  const std::vector<std::vector<std::string>> rows = {
      {"core.so", "lib/core.so", "1.50kb", "新增"},
      {"tovix-admin", "bin/tovix-admin", "2.00kb", "更新"}};
  ASSERT_EQ(list->GetItemCount(), 2);
  for (long row = 0; row < 2; ++row)
    for (int column = 0; column < 4; ++column)
      EXPECT_EQ(Cell(*list, row, column), rows[row][column]) << row << ":" << column;

  bool labelled = false;
  for (wxWindow *child : dialog.GetChildren())
    if (dynamic_cast<wxStaticText *>(child) && child->GetLabel().utf8_string() == "更新模块:")
      labelled = true;
  EXPECT_TRUE(labelled);
  wxWindow *accept = wxWindow::FindWindowById(1078, &dialog);
  ASSERT_NE(accept, nullptr);
  EXPECT_EQ(accept->GetLabel().utf8_string(), "执行后台升级");
  EXPECT_EQ(dialog.GetDefaultItem(), accept);
  EXPECT_EQ(dialog.GetAffirmativeId(), 1078);
}

// Taken as text, the odd bytes would empty the whole edit.
TEST_F(NewVersionDlgTest, BoundDataNotUtf8ShowsEscaped) {
  const Notice notice("3.0.2", "ok\xFF");
  ui::CNewVersionDlg dialog(&notice.record, nullptr);
  auto *edit = Child<wxTextCtrl>(&dialog, 1077);
  ASSERT_NE(edit, nullptr);
  const std::string text = edit->GetValue().utf8_string();
  EXPECT_NE(text.find("3.0.2"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nok\\xFF"), std::string::npos) << text;
}

TEST_F(NewVersionDlgTest, ButtonAcceptsWithZero) {
  const Notice notice("3.1");
  EXPECT_EQ(Ask(notice.record, [](wxDialog &dialog) { Press(&dialog, ui::kNewVersionAccept); }), 0);
}

// Enter from where the dialog opens its focus, and from the list.
class NewVersionEnterTest : public NewVersionDlgTest, public testing::WithParamInterface<int> {};

TEST_P(NewVersionEnterTest, EnterAcceptsWithZero) {
  const Notice notice("3.2");
  const int answer = Ask(notice.record, [this](wxDialog &dialog) {
    wxWindow *control = wxWindow::FindWindowById(GetParam(), &dialog);
    ASSERT_NE(control, nullptr);
    ASSERT_TRUE(guitest::FocusForKeys(input_, dialog, control));
    input_.Char(WXK_RETURN);
  });
  EXPECT_EQ(answer, 0);
}

INSTANTIATE_TEST_SUITE_P(FocusedControl, NewVersionEnterTest,
                         testing::Values(ui::kNewVersionEdit, ui::kNewVersionList));

// The only button is the accepting one: neither way out may press it.
TEST_F(NewVersionDlgTest, EscapeRejectsWithOne) {
  const Notice notice("3.3");
  const int answer = Ask(notice.record, [this](wxDialog &dialog) {
    ASSERT_TRUE(
        guitest::FocusForKeys(input_, dialog, Child<wxWindow>(&dialog, ui::kNewVersionList)));
    input_.Char(WXK_ESCAPE);
  });
  EXPECT_EQ(answer, 1);
}

TEST_F(NewVersionDlgTest, CloseBoxRejectsWithOne) {
  const Notice notice("3.4");
  EXPECT_EQ(Ask(notice.record, [](wxDialog &dialog) { dialog.Close(); }), 1);
}

// The library thread asks through the GUI port and gets its answer only once
// the dialog, showing its notice, was closed.
TEST_F(NewVersionDlgTest, AskedFromAnotherThreadAnswersAfterTheDialogCloses) {
  ui::GuiBridge bridge;
  ui::GuiUserPort gui_port(bridge, port_);
  std::atomic<bool> closed{false};
  std::atomic<bool> returned{false};
  bool closed_when_answered = false;
  int answer = -1;

  bool handled = false;
  bool returned_while_open = true;
  std::string shown;
  auto on_idle = [&](wxIdleEvent &event) {
    event.Skip();
    wxDialog *dialog = handled ? nullptr : ModalDialog(ui::kNewVersionDialogId);
    if (!dialog) {
      if (!handled) event.RequestMore();
      return;
    }
    handled = true;
    returned_while_open = returned.load();
    if (auto *edit = Child<wxTextCtrl>(dialog, ui::kNewVersionEdit))
      shown = edit->GetValue().utf8_string();
    closed = true;
    dialog->Close();
  };
  wxTheApp->Bind(wxEVT_IDLE, on_idle);

  std::thread worker([&] {
    // The library frees its data once the call returned: here, at scope end.
    const Notice notice("4.0");
    answer = gui_port.AskNewVersion(notice.record);
    closed_when_answered = closed.load();
    returned = true;
  });
  // The wait spans this process's first dialog (the toolkit's and the fonts'
  // set-up) and two hand-overs between threads: seconds on a loaded machine.
  // Its limit only catches a hang, and the harness ends a dialog left open.
  EXPECT_TRUE(PumpUntil([&] { return returned.load(); }, std::chrono::seconds(30)));
  worker.join();
  wxTheApp->Unbind(wxEVT_IDLE, on_idle);

  EXPECT_TRUE(handled);
  EXPECT_FALSE(returned_while_open);
  EXPECT_TRUE(closed_when_answered);
  EXPECT_EQ(answer, 1);
  EXPECT_NE(shown.find("【新版本】---- 4.0\r\n"), std::string::npos) << shown;
}

}  // namespace
}  // namespace new_version_dlg_test
