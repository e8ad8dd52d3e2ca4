// The lists' columns under the shipped GUI file, at the windows' default
// sizes in their own fonts: a column holding a time, a version or a status
// word shows it and its header whole, and a text too wide for its cell is
// cut with "..." inside the cell, never drawn on under the next one.
#include <gtest/gtest.h>
#include <wx/dcclient.h>
#include <wx/notebook.h>
#include <wx/settings.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "main_window_fixture.h"
#include "md_packages/qz_admin.h"
#include "ui/shown_text.h"
#include "ui/stats_dlg.h"
#include "ui/update_dlg.h"
#include "ui_logic/list_model.h"
#include "ui_logic/stats_pages.h"

namespace column_widths_test {
namespace {

using namespace std::chrono_literals;
using guitest::PumpUntil;

constexpr const char *kDateTime = "2026-12-16 07:25:41";
constexpr const char *kVersion = "10.12.3";
// The string and label renderers keep up to three pixels free on each side.
constexpr int kRoom = 6;

// What a column must show whole: its name in the layout and a text it holds.
struct Whole {
  const char *column;
  const char *text;
};

int TextWidth(CListCtrlEx *list, const wxFont &font, const std::string &text) {
  wxClientDC dc(list->GetGridWindow());
  dc.SetFont(font);
  return dc.GetTextExtent(ui::Shown(text)).x;
}

// The proportional layout ran: the columns share the list's width, less
// the vertical scroll bar's when the rows need one.
bool LaidOut(CListCtrlEx *list) {
  int sum = 0;
  for (int column = 0; column < list->GetNumberCols(); ++column) sum += list->GetColSize(column);
  const int width = list->GetSize().x - 4;
  const int scrollbar = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, list);
  return list->GetNumberCols() > 0 && (sum == width || sum == width - scrollbar);
}

// One row with a long text in every column, so that each cell is looked up
// as the grid draws it.
void FillOneRow(CListCtrlEx *list) {
  ui_logic::StatsRow row;
  for (int column = 0; column < list->GetNumberCols(); ++column) {
    const ListColumn *layout = list->model().ColumnAt(column);
    ASSERT_NE(layout, nullptr);
    row.push_back({layout->name, std::string(80, 'W'), {}});
  }
  list->AppendRows([&](ui_logic::ListModel &model) { ui_logic::AppendStatsRows(model, {row}); });
}

void ExpectShownWhole(CListCtrlEx *list, const std::vector<Whole> &wholes,
                      const std::string &where) {
  ASSERT_TRUE(PumpUntil([&] { return LaidOut(list); }, 10s)) << where;
  for (const Whole &whole : wholes) {
    const int column = list->FindColumn(whole.column);
    ASSERT_GE(column, 0) << where << " " << whole.column;
    const int width = list->GetColSize(column);
    EXPECT_GE(width, TextWidth(list, list->GetDefaultCellFont(), whole.text) + kRoom)
        << where << ": " << whole.column << " cuts " << whole.text;
    const std::string caption = list->model().HeaderCaption(column);
    EXPECT_GE(width, TextWidth(list, list->GetLabelFont(), caption) + kRoom)
        << where << ": the header " << caption << " is cut";
  }
  ASSERT_NO_FATAL_FAILURE(FillOneRow(list));
  // row:column of each cell that runs on or is cut without "..."
  std::string unfit;
  for (int row = 0; row < list->GetNumberRows(); ++row) {
    for (int column = 0; column < list->GetNumberCols(); ++column) {
      const wxGridFitMode fit = list->GetCellFitMode(row, column);
      if (fit.IsOverflow() || fit.GetEllipsizeMode() != wxELLIPSIZE_END)
        unfit += " " + std::to_string(row) + ":" + std::to_string(column);
    }
  }
  EXPECT_EQ(unfit, "") << where;
}

class ColumnWidthsTest : public guitest::MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    StartServerWith({"--account", login_ + ":" + password_, "--project", login_ + ":alpha:1.0"});
    ASSERT_NO_FATAL_FAILURE(SaveAutomaticLogin());
    ASSERT_TRUE(OpenWindow());
    ASSERT_TRUE(WaitForTitle(LoggedInTitle())) << Title();
  }
  void TearDown() override {
    for (wxWeakRef<wxWindow> &dialog : dialogs_)
      if (dialog) dialog->Destroy();
    PumpUntil([&] {
      for (wxWeakRef<wxWindow> &dialog : dialogs_)
        if (dialog) return false;
      return true;
    });
    MainWindowTest::TearDown();
  }

  std::vector<wxWeakRef<wxWindow>> dialogs_;
};

TEST_F(ColumnWidthsTest, TimesVersionsAndStatusWordsShowWholeAndNoCellRunsOn) {
  ASSERT_NO_FATAL_FAILURE(
      ExpectShownWhole(window_->project_list(), {{"version", kVersion}}, "the project list"));
  ASSERT_NO_FATAL_FAILURE(
      ExpectShownWhole(window_->log_list(), {{"time", "07:25:41"}}, "the log list"));

  // page -> what its columns must show whole
  const struct {
    int page;
    std::vector<Whole> wholes;
  } pages[] = {
      {132, {{"value 1", kDateTime}, {"value 2", kDateTime}}},
      {133, {{"version", kVersion}, {"first run time", kDateTime}, {"last run time", kDateTime}}},
      {134, {{"version", kVersion}, {"start time", kDateTime}, {"last active", kDateTime}}},
      {135,
       {{"version", kVersion},
        {"start time", kDateTime},
        {"end time", kDateTime},
        {"exit type", "非正常（崩溃）"}}},
      {136, {{"happen time", kDateTime}}},
      {138, {{"version", kVersion}, {"log time", kDateTime}}},
  };
  auto *stats =
      new ui::CStatisticsDlg("alpha", {"alpha"}, window_.get(), *window_->machine(), &services_);
  dialogs_.emplace_back(stats);
  stats->Show();
  for (int tab = 0; tab < static_cast<int>(stats->notebook()->GetPageCount()); ++tab) {
    stats->notebook()->SetSelection(tab);
    const int page = ui_logic::PageOfTab(tab);
    for (const auto &p : pages) {
      if (p.page != page) continue;
      ASSERT_NO_FATAL_FAILURE(
          ExpectShownWhole(stats->page(page)->list(), p.wholes, "page " + std::to_string(page)));
    }
  }

  std::optional<QZProject> project = window_->machine()->FindProject("alpha");
  ASSERT_TRUE(project.has_value());
  QZModule module{};
  snprintf(module.module, sizeof module.module, "core.so");
  module.path_local = dir() + "/a/folder/with/a/long/name/core.so";
  module.path_from_ver_dir = "core.so";
  project->vec_module.push_back(module);
  auto *update = new ui::CProjectUpdateDlg(*project, window_.get(), *window_->machine(), services_,
                                           window_->bridge());
  dialogs_.emplace_back(update);
  update->Show();
  ASSERT_NO_FATAL_FAILURE(
      ExpectShownWhole(update->list(), {{ui::kStatusColumn, "本地缺失"}}, "the update dialog"));
}

}  // namespace
}  // namespace column_widths_test
