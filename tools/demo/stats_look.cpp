// tvx-stats-look PROJECT SENT OUT_FOLDER [--limit SECONDS]
//
// The demo's statistics act inside the administration program: its main
// window over the real machine in this process (the working folder holds
// config/ with a saved automatic login; libsv.so lies beside this file), the
// statistics dialog opened for PROJECT through the main window's statistics
// button. Each tab is chosen and requested in turn with the dialog's "请求"
// button; each is saved as OUT_FOLDER/stats-N-NAME.png and its rows printed,
// one line a row, cells by column name. The rows are then held against what
// the hosts sent, as the file SENT gives it: one host a line, tab-separated
//   IDEN  END  FEATURE  COMMENT  LOG_TYPE  LOG_KEYWORD  LOG_TEXT
// with END one of normal, abnormal, running, in the order the hosts
// delivered ('#' starts a comment line). Exit 0 when every page shows what
// was sent, 1 with the reasons otherwise (a failed request, a bounded wait
// run out, a row that differs). The act's own lines start with "look| "; the
// machine's trace shares standard output. A demo tool, not a product.
#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/notebook.h>
#include <wx/stattext.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "admin/event_hub.h"
#include "admin/producer_main.h"
#include "gui/gui_harness.h"
#include "ui/list_ctrl_ex.h"
#include "ui/producer_dlg.h"
#include "ui/stats_dlg.h"
#include "ui_logic/list_model.h"
#include "ui_logic/main_view.h"
#include "ui_logic/stats_pages.h"
#include "ui_logic/ui_services.h"
#include "window_act.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *kLinePrefix = "look| ";

void Say(const std::string &line) {
  demo::PrintLine(kLinePrefix, line);
}

// What one host sent and how it ended.
struct SentHost {
  std::string iden;
  std::string end;  // normal, abnormal or running
  std::string feature;
  std::string comment;
  std::string log_type;
  std::string log_keyword;
  std::string log_text;
};

// The hosts of the file, or the reason it cannot be read.
std::optional<std::vector<SentHost>> ReadSent(const std::string &path, std::string *reason) {
  std::ifstream in(path);
  if (!in) {
    *reason = "cannot read " + path;
    return std::nullopt;
  }
  std::vector<SentHost> hosts;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (fields.size() != 7 ||
        (fields[1] != "normal" && fields[1] != "abnormal" && fields[1] != "running")) {
      *reason = path + ":" + std::to_string(number) +
                ": not IDEN END FEATURE COMMENT LOG_TYPE LOG_KEYWORD LOG_TEXT (tabs between, END "
                "normal, abnormal or running)";
      return std::nullopt;
    }
    hosts.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]});
  }
  if (hosts.empty()) {
    *reason = path + " names no host";
    return std::nullopt;
  }
  return hosts;
}

// The history page's exit type text for an end, as the page formats it.
std::string ExitText(const std::string &end) {
  tb_qz_prg_history run{};
  run.t_start = 1;
  run.t_end = end == "running" ? 0 : 2;
  run.exit_type = end == "normal" ? PRG_EXIT_NORMAL : PRG_EXIT_ABNORMAL;
  for (const ui_logic::StatsCell &cell : ui_logic::HistoryRow(run, nullptr))
    if (cell.column == "exit type") return cell.text;
  return {};
}

// A page's row as the list shows it: its cells by column name, in the
// list's column order.
struct Row {
  std::vector<std::pair<std::string, std::string>> cells;
  // The cell's text, "(no column)" when the list has no such column.
  std::string Cell(const std::string &column) const {
    for (const auto &[name, text] : cells)
      if (name == column) return text;
    return "(no column)";
  }
};

// Hands the dialog's modal run to the act: the act runs inside it and ends it.
class LookServices : public ui_logic::UiServices {
 public:
  ui_logic::BoxAnswer MessageBox(const std::string &text, const std::string &caption,
                                 ui_logic::BoxButtons, ui_logic::BoxIcon) override {
    Say("  box \"" + caption + "\": " + text);
    return ui_logic::BoxAnswer::kOk;
  }
  void OpenAddress(const std::string &) override {}
  ui_logic::FilePickResult PickFiles(const ui_logic::FilePick &) override { return {}; }
  std::string PickFolder(const std::string &, const std::string &) override { return {}; }
  std::optional<std::string> GrantAutoUpdate(CBizProducerMain &, const QZProject &,
                                             wxWindow *) override {
    return std::nullopt;
  }
  void ShowStatistics(CBizProducerMain &machine, const std::string &project,
                      const std::vector<std::string> &names, wxWindow *parent) override {
    ui::CStatisticsDlg dialog(project, names, parent, machine, this);
    wxTheApp->CallAfter([&dialog, this] {
      if (in_dialog) in_dialog(dialog);
      if (dialog.IsModal()) dialog.EndModal(wxID_CANCEL);
    });
    dialog.ShowModal();
  }

  std::function<void(ui::CStatisticsDlg &)> in_dialog;
};

// The ends of the dialog's requests (code 17); registered before the dialog,
// so it hears each code after the pages filled on their done codes.
class RequestWatch : public CEventListener {
 public:
  RequestWatch() { CEventHub::Instance().Register(this, {EVT_DATA_REFRESH_DONE}); }
  ~RequestWatch() override { CEventHub::Instance().UnregisterAll(this); }
  RequestWatch(const RequestWatch &) = delete;
  RequestWatch &operator=(const RequestWatch &) = delete;
  void OnEvent(int, const md::md_class *, const void *) override { ++done; }
  int done = 0;
};

// The tabs in the dialog's order, with the names their pictures and lines use.
constexpr const char *kTabNames[] = {"summary", "accounts", "online",
                                     "history", "features", "logs"};

class LookApp : public demo::WindowActApp {
 public:
  LookApp() : WindowActApp("tvx-stats-look", kLinePrefix) {}

 private:
  bool Start() override {
    std::optional<demo::ActArguments> args = demo::ParseActArguments(argc, argv, 3);
    if (!args) {
      std::fprintf(stderr, "usage: tvx-stats-look PROJECT SENT OUT_FOLDER [--limit SECONDS]\n");
      return false;
    }
    project_ = args->words[0];
    folder_ = args->words[2];
    limit_ = args->limit;
    std::string reason;
    std::optional<std::vector<SentHost>> sent = ReadSent(args->words[1], &reason);
    if (!sent) return Failed(reason);
    sent_ = std::move(*sent);
    return true;
  }
  ui_logic::UiServices &Services() override { return services_; }

  // The act's steps; the reasons of what failed, "" when all did as they should.
  std::string Script() override {
    // The row selected, then the statistics button, as a user opens the dialog; the
    // dialog's modal run holds the tabs' part.
    if (std::string failure = SelectListedProject(project_); !failure.empty()) return failure;
    std::string failure = "the statistics dialog did not open";
    services_.in_dialog = [&](ui::CStatisticsDlg &dialog) { failure = Tabs(dialog); };
    RequestWatch watch;
    watch_ = &watch;
    const bool pressed =
        demo::Press(wxWindow::FindWindowById(ui_logic::kStatisticsButton, window_));
    watch_ = nullptr;
    if (!pressed) return "the main window has no statistics button";
    return failure;
  }

  // Each tab requested, saved and read; then the pages held against what
  // was sent.
  std::string Tabs(ui::CStatisticsDlg &dialog) {
    if (!Wait([&] { return dialog.IsShownOnScreen(); }))
      return "the dialog did not show" + Within();
    const std::string chosen = dialog.project_combo()->GetStringSelection().utf8_string();
    if (chosen != project_)
      return "the dialog opened on the project '" + chosen + "', not " + project_;
    Say("the statistics dialog of " + project_ + " is open");
    std::map<std::string, std::vector<Row>> pages;
    for (int tab = 0; tab < static_cast<int>(std::size(kTabNames)); ++tab) {
      const std::string name = kTabNames[tab];
      dialog.notebook()->SetSelection(static_cast<size_t>(tab));
      const int before = watch_->done;
      if (!demo::Press(dialog.request_button())) return "the dialog has no request button";
      if (!Wait([&] { return watch_->done > before; }))
        return "the " + name + " request did not end" + Within();
      const std::string status = dialog.status_text()->GetLabel().utf8_string();
      if (!status.empty()) return "the " + name + " request failed: " + status;
      ui::CStatsPage *page = dialog.page(ui_logic::PageOfTab(tab));
      if (!page || !page->list()) return "the " + name + " tab has no list";
      dialog.Raise();
      guitest::PumpFor(300ms);
      const std::string png = folder_ + "/stats-" + std::to_string(tab + 1) + "-" + name + ".png";
      if (!guitest::Snap(&dialog, png)) return "cannot save the dialog as " + png;
      pages[name] = Read(*page->list());
      Say("tab " + std::to_string(tab + 1) + " (" +
          dialog.notebook()->GetPageText(static_cast<size_t>(tab)).utf8_string() + "), " +
          std::to_string(pages[name].size()) + " rows, saved as");
      Say("  " + png);
      for (const Row &row : pages[name]) {
        std::string line;
        for (const auto &[column, text] : row.cells)
          line += (line.empty() ? "" : " | ") + column + "=" + text;
        Say("  " + name + " " + line);
      }
    }
    return Compare(pages);
  }

  // Every row of the list, cells by column name, as the list shows them.
  static std::vector<Row> Read(CListCtrlEx &list) {
    const ui_logic::ListModel &model = list.model();
    std::vector<Row> rows;
    for (int r = 0; r < model.RowCount(); ++r) {
      Row row;
      for (int c = 0; c < model.ColumnCount(); ++c)
        if (const ListColumn *column = model.ColumnAt(c))
          row.cells.emplace_back(column->name, model.ShownText(r, c));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // The reasons the pages differ from what the hosts sent, one a line.
  std::string Compare(const std::map<std::string, std::vector<Row>> &pages) const {
    std::vector<std::string> differ;
    const auto expect = [&](const std::string &where, const std::string &shown,
                            const std::string &sent) {
      if (shown != sent)
        differ.push_back(where + " shows '" + shown + "', the hosts sent '" + sent + "'");
    };
    const auto cell = [](const Row &row, const std::string &column) { return row.Cell(column); };
    size_t running = 0, abnormal = 0;
    for (const SentHost &host : sent_) {
      running += host.end == "running";
      abnormal += host.end == "abnormal";
    }

    // The summary's grid: label cells, each followed by its value.
    std::map<std::string, std::string> summary;
    for (const Row &row : pages.at("summary"))
      for (const char *pair : {"1", "2"})
        summary[cell(row, std::string("item ") + pair)] = cell(row, std::string("value ") + pair);
    const std::pair<const char *, std::string> figures[] = {
        {"项目:", project_},
        {"装机量:", std::to_string(sent_.size())},
        {"当前在线:", std::to_string(running)},
        {"运行次数:", std::to_string(sent_.size())},
        {"崩溃次数:", std::to_string(abnormal)}};
    for (const auto &[label, value] : figures)
      expect(std::string("summary ") + label, summary.count(label) ? summary.at(label) : "(none)",
             value);

    // The copies by identity; their ids name the programs of later pages.
    std::map<std::string, std::string> iden_of;
    const auto rows_of = [&](const char *page, size_t count) -> const std::vector<Row> * {
      const std::vector<Row> &rows = pages.at(page);
      if (rows.size() == count) return &rows;
      differ.push_back(std::string(page) + " has " + std::to_string(rows.size()) +
                       " rows, the hosts sent " + std::to_string(count));
      return nullptr;
    };
    if (const auto *accounts = rows_of("accounts", sent_.size())) {
      for (size_t i = 0; i < sent_.size(); ++i) {
        const Row &row = (*accounts)[i];
        const std::string where = "accounts row " + std::to_string(i + 1);
        expect(where + " name", cell(row, "name"), sent_[i].iden);
        expect(where + " run times", cell(row, "run times"), "1");
        expect(where + " crash times", cell(row, "crash times"),
               sent_[i].end == "abnormal" ? "1" : "0");
        iden_of[cell(row, "id")] = cell(row, "name");
      }
    }
    const auto program = [&](const Row &row) {
      const auto found = iden_of.find(cell(row, "program"));
      return found == iden_of.end() ? "(id " + cell(row, "program") + ")" : found->second;
    };
    std::vector<const SentHost *> online;
    for (const SentHost &host : sent_)
      if (host.end == "running") online.push_back(&host);
    if (const auto *rows = rows_of("online", online.size())) {
      for (size_t i = 0; i < online.size(); ++i)
        expect("online row " + std::to_string(i + 1) + " name", cell((*rows)[i], "name"),
               online[i]->iden);
    }
    if (const auto *history = rows_of("history", sent_.size())) {
      for (size_t i = 0; i < sent_.size(); ++i) {
        const Row &row = (*history)[i];
        const std::string where = "history row " + std::to_string(i + 1);
        expect(where + " program", program(row), sent_[i].iden);
        expect(where + " project", cell(row, "project"), project_);
        expect(where + " exit type", cell(row, "exit type"), ExitText(sent_[i].end));
      }
    }
    if (const auto *features = rows_of("features", sent_.size())) {
      for (size_t i = 0; i < sent_.size(); ++i) {
        const Row &row = (*features)[i];
        const std::string where = "features row " + std::to_string(i + 1);
        expect(where + " program", program(row), sent_[i].iden);
        expect(where + " project", cell(row, "project"), project_);
        expect(where + " feature", cell(row, "feature"), sent_[i].feature);
        expect(where + " comment", cell(row, "comment"), sent_[i].comment);
      }
    }
    if (const auto *logs = rows_of("logs", sent_.size())) {
      for (size_t i = 0; i < sent_.size(); ++i) {
        const Row &row = (*logs)[i];
        const std::string where = "logs row " + std::to_string(i + 1);
        expect(where + " program", program(row), sent_[i].iden);
        expect(where + " type", cell(row, "type"), sent_[i].log_type);
        expect(where + " keyword", cell(row, "keyword"), sent_[i].log_keyword);
        expect(where + " text", cell(row, "text"), sent_[i].log_text);
      }
    }
    std::string reasons;
    for (const std::string &line : differ) reasons += (reasons.empty() ? "" : "\n  ") + line;
    if (differ.empty()) Say("every page shows what the hosts sent");
    return reasons.empty() ? "" : "the pages differ from what the hosts sent:\n  " + reasons;
  }

  std::string project_;
  std::string folder_;
  std::vector<SentHost> sent_;
  LookServices services_;
  RequestWatch *watch_ = nullptr;
};

}  // namespace

wxIMPLEMENT_APP(LookApp);
