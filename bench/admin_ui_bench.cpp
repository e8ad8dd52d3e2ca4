// The administration program's report list, shown on a display (run under
// xvfb-run -a), against plain standard containers in the same run:
// - BM_ListFill: 100,000 rows of 8 columns through InsertRowText and
//   SetCellText by column name, the pending events included (the grid takes
//   in the new rows there), against filling a
//   std::vector<std::vector<std::string>> with the same texts, both after an
//   untimed round; ratio = vector fill time / list fill time (goal: at least
//   0.5). The repaint that follows is timed apart (repaint_ms);
// - BM_HeaderSortText / BM_HeaderSortNumber: a header click on a text column
//   and on the number column through the list's own path (the model's keyed
//   sort, the rows renumbered, the grid refreshed) plus one Update() repaint,
//   against std::sort of the same column's texts as plain std::strings in the
//   same order; ratio = std::sort time / click time (goal: at least 0.25
//   each). Before each timed click the rows are put in a random order by a
//   click on a column of unrelated texts (not timed), so no click meets
//   already sorted rows.
// The ratios are counters and printed lines. wx is started by this program's
// own main, its log on standard error.
#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/text_cut.h"
#include "ui/list_ctrl_ex.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRows = 100000;
constexpr int kColumns = 8;
// Column 0 is sorted as text, column 1 holds the numbers, column 7 the
// unrelated texts that shuffle the rows between timed clicks.
const char *const kNames[kColumns] = {"name",  "size", "owner", "state",
                                      "group", "note", "path",  "shuffle"};
constexpr int kTextColumn = 0;
constexpr int kNumberColumn = 1;
constexpr int kShuffleColumn = 7;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A small deterministic generator: the same texts in every run.
class Random {
 public:
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<uint32_t>(state_ >> 32);
  }
  std::string Word(size_t min, size_t max) {
    const size_t length = min + Next() % (max - min + 1);
    std::string word;
    for (size_t i = 0; i < length; ++i) {
      const uint32_t pick = Next() % 52;
      word.push_back(static_cast<char>(pick < 26 ? 'a' + pick : 'A' + (pick - 26)));
    }
    return word;
  }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// The texts of every row, made once: mixed-case words, numbers, and a row
// number in the last column so that no two shuffle keys are equal.
const std::vector<std::vector<std::string>> &Texts() {
  static const std::vector<std::vector<std::string>> texts = [] {
    Random random;
    std::vector<std::vector<std::string>> rows(kRows);
    for (int row = 0; row < kRows; ++row) {
      std::vector<std::string> &cells = rows[row];
      cells.push_back(random.Word(6, 14));
      cells.push_back(std::to_string(random.Next() % 10000000));
      for (int column = 2; column < kShuffleColumn; ++column) cells.push_back(random.Word(3, 12));
      cells.push_back(random.Word(8, 8) + std::to_string(row));
    }
    return rows;
  }();
  return texts;
}

class BenchApp : public wxApp {
 public:
  // The base would parse the command line, which holds the benchmark's flags.
  bool OnInit() override { return true; }
};

void Pump() {
  wxTheApp->ProcessPendingEvents();
  wxYield();
}

// The shown frame and its list, laid out as the program's lists are.
class Window {
 public:
  Window() {
    frame_ = new wxFrame(nullptr, wxID_ANY, "admin ui bench", wxPoint(20, 20),
                         wxSize(900, 640));              // wx owns top windows
    list_ = new CListCtrlEx(frame_, wxID_ANY, nullptr);  // owned by the frame
    QZListCtrl layout;
    CopyCut(layout.name, "bench list");
    layout.b_auto_sort = true;
    layout.b_auto_range = true;
    layout.height = 22;
    for (int column = 0; column < kColumns; ++column) {
      ListColumn col;
      col.index = column;
      CopyCut(col.name, kNames[column]);
      CopyCut(col.caption, kNames[column]);
      col.format = column == kNumberColumn ? 1 : 0;
      col.width = 100;
      col.width_rate = 1;
      layout.vec_col.push_back(col);
    }
    list_->ApplyLayout(layout);
    // Counts the cells drawn: a click must have repainted.
    list_->SetDisplayInfoHook([this](CListCtrlEx &, int, int) { ++cells_drawn_; });
    frame_->Show();
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!list_->GetGridWindow()->IsShownOnScreen() && Clock::now() < end) Pump();
    Pump();
  }
  ~Window() { frame_->Destroy(); }
  Window(const Window &) = delete;
  Window &operator=(const Window &) = delete;

  CListCtrlEx &list() { return *list_; }
  bool shown() const { return list_->GetGridWindow()->IsShownOnScreen(); }
  long cells_drawn() const { return cells_drawn_; }

  // The rows through the list's calls by column name, and the pending events
  // (where the grid takes in the rows it was told of).
  void Fill() {
    const auto &texts = Texts();
    for (int row = 0; row < kRows; ++row) {
      const std::vector<std::string> &cells = texts[row];
      const int at = list_->InsertRowText(list_->RowCount(), kNames[0], "%s", cells[0].c_str());
      for (int column = 1; column < kColumns; ++column) {
        list_->SetCellText(at, kNames[column], "%s", cells[column].c_str());
      }
    }
    wxTheApp->ProcessPendingEvents();
  }

  // A header click as the grid delivers it.
  void ClickHeader(int column) {
    wxGridEvent click(list_->GetId(), wxEVT_GRID_LABEL_LEFT_CLICK, list_, -1, column);
    list_->GetEventHandler()->ProcessEvent(click);
  }

  void Repaint() {
    wxTheApp->ProcessPendingEvents();
    list_->Update();
    list_->GetGridWindow()->Update();
  }

 private:
  wxFrame *frame_ = nullptr;
  CListCtrlEx *list_ = nullptr;
  long cells_drawn_ = 0;
};

std::unique_ptr<Window> &TheWindow() {
  static std::unique_ptr<Window> window;
  return window;
}

// The window, filled with every row.
Window *Filled(benchmark::State &state) {
  Window *window = TheWindow().get();
  if (!window || !window->shown()) {
    state.SkipWithError("the list is not shown: is there a display (xvfb-run -a)?");
    return nullptr;
  }
  if (window->list().RowCount() != kRows) {
    window->list().DeleteAllRows();
    window->Fill();
    Pump();
  }
  return window;
}

void Report(benchmark::State &state, const char *what, double ours, double theirs,
            const char *yardstick, double goal) {
  const double iterations = static_cast<double>(state.iterations());
  const double ratio = ours > 0 ? theirs / ours : 0;
  state.counters["ours_ms"] = ours * 1000 / iterations;
  state.counters["yardstick_ms"] = theirs * 1000 / iterations;
  state.counters["ratio"] = ratio;
  std::printf("%s: list %.1f ms, %s %.1f ms, ratio %.3f (goal >= %.2f)%s\n", what,
              ours * 1000 / iterations, yardstick, theirs * 1000 / iterations, ratio, goal,
              ratio >= goal ? "" : "  MISSED");
  std::fflush(stdout);
}

void BM_ListFill(benchmark::State &state) {
  Window *window = TheWindow().get();
  if (!window || !window->shown()) {
    state.SkipWithError("the list is not shown: is there a display (xvfb-run -a)?");
    return;
  }
  const auto &texts = Texts();
  // The same texts into plain rows. Each side refills its own container, so
  // each takes back the memory it gave up itself and holds its rows while the
  // other fills (the heap's state after freeing either kind of rows makes a
  // difference for whoever allocates next).
  std::vector<std::vector<std::string>> plain;
  auto fill_vector = [&texts, &plain] {
    std::vector<std::vector<std::string>>().swap(plain);
    const auto start = Clock::now();
    for (int row = 0; row < kRows; ++row) {
      plain.emplace_back(kColumns);
      for (int column = 0; column < kColumns; ++column) plain.back()[column] = texts[row][column];
    }
    const double took = Seconds(Clock::now() - start);
    benchmark::DoNotOptimize(plain.data());
    return took;
  };
  // One untimed round first: the first fill of all would also pay for the
  // process's first touch of the memory.
  fill_vector();
  window->list().DeleteAllRows();
  window->Fill();

  double ours = 0;
  double theirs = 0;
  double repaint = 0;
  for (auto _ : state) {
    theirs += fill_vector();
    window->list().DeleteAllRows();
    Pump();

    auto start = Clock::now();
    window->Fill();
    const double took = Seconds(Clock::now() - start);
    ours += took;
    state.SetIterationTime(took);
    // The repaint that shows the filled list, apart: a plain vector has none.
    start = Clock::now();
    window->Repaint();
    repaint += Seconds(Clock::now() - start);
    if (window->list().RowCount() != kRows ||
        window->list().GetCellText(kRows - 1, kNames[kShuffleColumn]) !=
            texts[kRows - 1][kShuffleColumn]) {
      state.SkipWithError("the list does not hold the rows");
      return;
    }
    Pump();
  }
  Report(state, "fill", ours, theirs, "vector fill", 0.5);
  state.counters["repaint_ms"] = repaint * 1000 / static_cast<double>(state.iterations());
  std::printf("fill: the repaint after it %.1f ms\n", state.counters["repaint_ms"].value);
}

void HeaderSort(benchmark::State &state, int column) {
  Window *window = Filled(state);
  if (!window) return;
  CListCtrlEx &list = window->list();
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    window->ClickHeader(kShuffleColumn);
    window->Repaint();
    Pump();
    std::vector<std::string> plain(kRows);
    for (int row = 0; row < kRows; ++row) plain[row] = list.model().CellText(row, column);

    auto start = Clock::now();
    std::sort(plain.begin(), plain.end());
    theirs += Seconds(Clock::now() - start);
    benchmark::DoNotOptimize(plain.data());

    const long drawn = window->cells_drawn();
    start = Clock::now();
    window->ClickHeader(column);
    window->Repaint();
    const double took = Seconds(Clock::now() - start);
    ours += took;
    state.SetIterationTime(took);
    if (window->cells_drawn() == drawn) {
      state.SkipWithError("the click did not repaint the list");
      return;
    }
    if (list.RowCount() != kRows) {
      state.SkipWithError("the click lost rows");
      return;
    }
  }
  Report(state, column == kNumberColumn ? "number sort" : "text sort", ours, theirs, "std::sort",
         0.25);
}

void BM_HeaderSortText(benchmark::State &state) {
  HeaderSort(state, kTextColumn);
}
void BM_HeaderSortNumber(benchmark::State &state) {
  HeaderSort(state, kNumberColumn);
}

BENCHMARK(BM_ListFill)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_HeaderSortText)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_HeaderSortNumber)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(BenchApp);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "wx could not start: is there a display (xvfb-run -a)?\n");
    return 1;
  }
  // A log window would wait for a click that never comes.
  wxLogStderr log_to_stderr;
  std::unique_ptr<wxLog>(wxLog::SetActiveTarget(&log_to_stderr));  // the old one goes now
  int status = 1;
  if (wxTheApp->CallOnInit()) {
    TheWindow() = std::make_unique<Window>();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    TheWindow().reset();
    Pump();
    wxTheApp->OnExit();
    status = 0;
  }
  wxLog::SetActiveTarget(nullptr);
  wxEntryCleanup();
  return status;
}
