#include "ui/shown_text.h"
#include "ui/list_ctrl_ex.h"

#include <wx/control.h>
#include <wx/dcclient.h>
#include <wx/log.h>
#include <wx/renderer.h>
#include <wx/settings.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <utility>

#include "admin/event_hub.h"
#include "common/str_buf.h"
#include "md/md.h"
#include "ui_logic/display_text.h"

namespace {

using ui::Shown;

constexpr int kHoverMillis = 500;
constexpr int kTipShown = 64;
constexpr int kTipWithdrawn = 65;
// The string renderer keeps a pixel or two free on each side of the text; a
// column fitted to the bare text width would still cut its last letter.
constexpr int kTextPadding = 6;
const char kBoxCaption[] = "Tovix Admin";

wxColour ToColour(const ui_logic::Rgb &rgb) {
  return wxColour(rgb.red, rgb.green, rgb.blue);
}

int HorizontalAlignment(int format) {
  switch (format) {
    case 1:
      return wxALIGN_RIGHT;
    case 2:
      return wxALIGN_CENTRE;
    default:
      return wxALIGN_LEFT;
  }
}

// A cell's text from the printf-style arguments. "%s", what the callers pass
// nearly always, is the argument's bytes as they stand: no formatting pass,
// no locale switch and no copy, which took most of the time of filling a
// large list. Any other format is written into `formatted`.
std::string_view CellTextFrom(const char *fmt, va_list args, std::string &formatted) {
  if (fmt && std::strcmp(fmt, "%s") == 0) {
    va_list copy;
    va_copy(copy, args);
    const char *text = va_arg(copy, const char *);
    va_end(copy);
    if (text) return text;
  }
  formatted = FormatToString(fmt, args);
  return formatted;
}

// Space between the cell's left edge, the box and the text.
constexpr int kBoxMargin = 3;

// The owner-drawn fixed style: the cell outline's colour, and the text's
// room in the cell: from 3 pixels in to the right edge, from the top to 2
// pixels above the bottom.
const wxColour kItemOutline(0xC0, 0xC0, 0xC0);
constexpr int kItemTextLeft = 3;
constexpr int kItemTextBottom = 2;

wxRect ItemTextRect(const wxRect &cell) {
  return wxRect(cell.x + kItemTextLeft, cell.y, std::max(0, cell.width - kItemTextLeft),
                std::max(0, cell.height - kItemTextBottom));
}

// Where a row's box sits in its column-0 cell: at the left, centred in height.
wxRect BoxInCell(const wxRect &cell, const wxSize &box) {
  return wxRect(cell.x + kBoxMargin, cell.y + (cell.height - box.y) / 2, box.x, box.y);
}

// Column labels too wide for their column end in "...", as the cells do,
// rather than being clipped.
class EllipsizedHeader : public wxGridColumnHeaderRendererDefault {
 public:
  void DrawLabel(const wxGrid &grid, wxDC &dc, const wxString &value, const wxRect &rect,
                 int horizontal, int vertical, int orientation) const override {
    dc.SetFont(grid.GetLabelFont());
    wxGridColumnHeaderRendererDefault::DrawLabel(
        grid, dc, wxControl::Ellipsize(value, dc, wxELLIPSIZE_END, rect.width), rect, horizontal,
        vertical, orientation);
  }
};

// Only the headers come from here: the table makes each cell's attribute.
class HeaderProvider : public wxGridCellAttrProvider {
 public:
  const wxGridColumnHeaderRenderer &GetColumnHeaderRenderer(int) override { return header_; }

 private:
  EllipsizedHeader header_;
};

}  // namespace

// Column 0 with check boxes: the box, then the text as the string renderer
// draws it in the rest of the cell.
class CListCtrlEx::CheckRenderer : public wxGridCellStringRenderer {
 public:
  explicit CheckRenderer(const ui_logic::ListModel &model) : model_(model) {}

  void Draw(wxGrid &grid, wxGridCellAttr &attr, wxDC &dc, const wxRect &rect, int row, int col,
            bool is_selected) override {
    const wxSize box = wxRendererNative::Get().GetCheckBoxSize(grid.GetGridWindow());
    const int text_left = box.x + 2 * kBoxMargin;
    wxGridCellRenderer::Draw(grid, attr, dc, rect, row, col, is_selected);  // the background
    wxRendererNative::Get().DrawCheckBox(grid.GetGridWindow(), dc, BoxInCell(rect, box),
                                         model_.IsChecked(row) ? int{wxCONTROL_CHECKED} : 0);
    wxRect text = rect;
    text.x += text_left;
    text.width = std::max(0, text.width - text_left);
    if (text.width == 0) return;
    // The base draws its background again: only over the text's part.
    wxGridCellStringRenderer::Draw(grid, attr, dc, text, row, col, is_selected);
  }
  wxSize GetBestSize(wxGrid &grid, wxGridCellAttr &attr, wxDC &dc, int row, int col) override {
    wxSize size = wxGridCellStringRenderer::GetBestSize(grid, attr, dc, row, col);
    const wxSize box = wxRendererNative::Get().GetCheckBoxSize(grid.GetGridWindow());
    size.x += box.x + 2 * kBoxMargin;
    size.y = std::max(size.y, box.y);
    return size;
  }
  wxGridCellRenderer *Clone() const override { return new CheckRenderer(model_); }

 private:
  const ui_logic::ListModel &model_;
};

// Every cell of a list with the owner-drawn fixed style.
class CListCtrlEx::ItemRenderer : public wxGridCellRenderer {
 public:
  explicit ItemRenderer(CListCtrlEx &list) : list_(list) {}

  void Draw(wxGrid &, wxGridCellAttr &attr, wxDC &dc, const wxRect &rect, int row, int col,
            bool is_selected) override {
    dc.SetFont(attr.GetFont());
    list_.DrawItem(dc, rect, row, col, is_selected);
  }
  wxSize GetBestSize(wxGrid &, wxGridCellAttr &attr, wxDC &dc, int row, int col) override {
    dc.SetFont(attr.GetFont());
    const wxString text = wxString::FromUTF8(list_.model().ShownText(row, col));
    const wxSize extent = dc.GetTextExtent(text);
    return wxSize(extent.x + kItemTextLeft + kTextPadding, extent.y + kItemTextBottom);
  }
  wxGridCellRenderer *Clone() const override { return new ItemRenderer(list_); }

 private:
  CListCtrlEx &list_;
};

// The grid's view of the model. It owns the model, so the model lives exactly
// as long as the grid that shows it.
class CListCtrlEx::Table : public wxGridTableBase {
 public:
  explicit Table(CListCtrlEx &list) : list_(list) {}

  ui_logic::ListModel &model() { return model_; }

  int GetNumberRows() override { return model_.RowCount(); }
  int GetNumberCols() override { return model_.ColumnCount(); }
  wxString GetValue(int row, int col) override {
    if (list_.display_info_hook_) list_.display_info_hook_(list_, row, col);
    return wxString::FromUTF8(model_.ShownText(row, col));
  }
  // Cells change only through the list's calls.
  void SetValue(int, int, const wxString &) override {}
  bool IsEmptyCell(int row, int col) override { return model_.CellText(row, col).empty(); }
  wxString GetColLabelValue(int col) override { return Shown(model_.HeaderCaption(col)); }
  wxString GetRowLabelValue(int) override { return {}; }

  bool CanHaveAttributes() override { return true; }
  // A new attribute each time: the grid releases the reference it is handed.
  wxGridCellAttr *GetAttr(int row, int col, wxGridCellAttr::wxAttrKind) override {
    if (row < 0 || col < 0 || row >= model_.RowCount() || col >= model_.ColumnCount()) {
      return nullptr;
    }
    const ui_logic::CellColors colors = model_.ColorsAt(row, col);
    auto *attr = new wxGridCellAttr;  // reference counted; the grid calls DecRef
    attr->SetTextColour(ToColour(colors.text));
    attr->SetBackgroundColour(ToColour(colors.back));
    attr->SetAlignment(HorizontalAlignment(model_.ColumnFormat(col)), wxALIGN_CENTRE);
    if (list_.owner_drawn_ && list_.item_renderer_) {
      list_.item_renderer_->IncRef();  // the attribute takes one reference
      attr->SetRenderer(list_.item_renderer_);
    } else if (col == 0 && model_.HasCheckBoxes() && list_.check_renderer_) {
      list_.check_renderer_->IncRef();  // the attribute takes one reference
      attr->SetRenderer(list_.check_renderer_);
    }
    return attr;
  }

 private:
  CListCtrlEx &list_;
  ui_logic::ListModel model_;
};

CListCtrlEx::CListCtrlEx(wxWindow *parent, wxWindowID id, ui_logic::UiServices *services,
                         CEventHub *hub, const wxPoint &pos, const wxSize &size)
    : wxGrid(parent, id, pos, size, wxWANTS_CHARS | wxBORDER_THEME),
      services_(services),
      hub_(hub ? hub : &CEventHub::Instance()),
      hover_timer_(this) {
  table_ = new Table(*this);                             // the grid owns it
  table_->SetAttrProvider(new HeaderProvider);           // the table owns it
  check_renderer_ = new CheckRenderer(table_->model());  // reference counted
  item_renderer_ = new ItemRenderer(*this);              // the same
  SetTable(table_, true, wxGridSelectRows);
  HideRowLabels();
  EnableGridLines(false);
  EnableEditing(false);
  EnableDragRowSize(false);
  EnableDragColMove(false);
  // A list shows no cell cursor, only selected rows.
  SetCellHighlightPenWidth(0);
  SetCellHighlightROPenWidth(0);
  SetColLabelAlignment(wxALIGN_LEFT, wxALIGN_CENTRE);
  // A text wider than its cell ends in "..." inside the cell; the grid's
  // default would draw it on under the next, empty, cells.
  SetDefaultCellFitMode(wxGridFitMode::Ellipsize(wxELLIPSIZE_END));
  // Below the last row the window colour shows.
  GetGridWindow()->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
  SetDefaultCellBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));

  Bind(wxEVT_GRID_LABEL_LEFT_CLICK, &CListCtrlEx::OnLabelLeftClick, this);
  Bind(wxEVT_GRID_CELL_LEFT_CLICK, &CListCtrlEx::OnCellLeftClick, this);
  Bind(wxEVT_GRID_RANGE_SELECTED, &CListCtrlEx::OnRangeSelected, this);
  // The second of two quick clicks comes as a double click alone: it sorts
  // again, as the user clicked twice.
  Bind(wxEVT_GRID_LABEL_LEFT_DCLICK, &CListCtrlEx::OnLabelLeftClick, this);
  Bind(wxEVT_GRID_CELL_LEFT_DCLICK, &CListCtrlEx::OnCellDoubleClick, this);
  Bind(wxEVT_GRID_COL_SIZE, &CListCtrlEx::OnColumnSized, this);
  Bind(wxEVT_SIZE, &CListCtrlEx::OnSize, this);
  Bind(wxEVT_KEY_DOWN, &CListCtrlEx::OnKeyDown, this);
  Bind(wxEVT_TIMER, &CListCtrlEx::OnHoverTimer, this, hover_timer_.GetId());
  wxWindow *cells = GetGridWindow();
  cells->Bind(wxEVT_MOTION, &CListCtrlEx::OnGridMotion, this);
  for (const auto &type :
       {wxEVT_LEFT_DOWN, wxEVT_RIGHT_DOWN, wxEVT_MIDDLE_DOWN, wxEVT_MOUSEWHEEL}) {
    cells->Bind(type, &CListCtrlEx::OnGridInput, this);
  }
  cells->Bind(wxEVT_LEFT_DOWN, &CListCtrlEx::OnGridLeftButton, this);
  cells->Bind(wxEVT_LEFT_DCLICK, &CListCtrlEx::OnGridLeftButton, this);
}

CListCtrlEx::~CListCtrlEx() {
  hover_timer_.Stop();
  check_renderer_->DecRef();
  item_renderer_->DecRef();
  // The editor outlives this part of the object (wx destroys children
  // later); its focus loss must not reach a half-destroyed list.
  if (editor_) {
    editor_->Unbind(wxEVT_KILL_FOCUS, &CListCtrlEx::OnEditorKillFocus, this);
    editor_->Unbind(wxEVT_CHAR_HOOK, &CListCtrlEx::OnEditorCharHook, this);
  }
}

const ui_logic::ListModel &CListCtrlEx::model() const {
  return table_->model();
}

ui_logic::ListModel &CListCtrlEx::Model() {
  return table_->model();
}

// ---- Layout ------------------------------------------------------------------

void CListCtrlEx::ApplyLayout(const QZListCtrl &layout) {
  SetListName(std::string(layout.name, strnlen(layout.name, sizeof layout.name)));
  SetColumns(layout.vec_col.data(), static_cast<int>(layout.vec_col.size()));
  SetAutoSort(layout.b_auto_sort);
  SetAutoRange(layout.b_auto_range);
  SetRowHeight(layout.height);
}

bool CListCtrlEx::SetColumns(const ListColumn *columns, int count) {
  const int before = Model().ColumnCount();
  const bool result = Model().SetColumns(columns, count);
  const int after = Model().ColumnCount();
  if (after > before) {
    wxGridTableMessage message(table_, wxGRIDTABLE_NOTIFY_COLS_APPENDED, after - before);
    ProcessTableMessage(message);
    BeginBatch();
    for (int column = before; column < after; ++column) {
      const ListColumn *row = Model().ColumnAt(column);
      if (row && row->width > 0) SetColSize(column, row->width);
    }
    EndBatch();
  }
  SetRowHeight(Model().RowHeight());  // a remembered height holds for the new rows
  ScheduleLayout();
  return result;
}

bool CListCtrlEx::SetAutoSort(bool on) {
  return Model().SetAutoSort(on);
}

bool CListCtrlEx::SetAutoRange(bool on) {
  const bool changed = Model().SetAutoRange(on);
  if (on) ScheduleLayout();
  return changed;
}

void CListCtrlEx::SetRowHeight(int height) {
  Model().SetRowHeight(height);
  if (height > 0) SetDefaultRowSize(height, true);
}

void CListCtrlEx::SetListName(const std::string &name) {
  Model().SetName(name);
  SetName(Shown(name));
}

void CListCtrlEx::SetOwnerDrawnFixed(bool on) {
  owner_drawn_ = on;
  // The height the style asks its rows to have.
  if (on && Model().RowHeight() > 0) SetDefaultRowSize(Model().RowHeight(), true);
  ClearAttrCache();
  ForceRefresh();
}

void CListCtrlEx::SetSingleSelection(bool on) {
  single_selection_ = on;
  const wxArrayInt rows = GetSelectedRows();
  if (!on || rows.size() < 2) return;
  const int keep = GetGridCursorRow();
  ClearSelection();
  if (keep >= 0 && keep < RowCount()) SelectRow(keep);
}

void CListCtrlEx::FixColumn(int column) {
  if (column < 0 || column >= Model().ColumnCount()) return;
  Model().SetColumnFixed(column, true);
  DisableColResize(column);
  ScheduleLayout();
}

// ---- Rows and cells -------------------------------------------------------------

int CListCtrlEx::FindColumn(const char *name) {
  const int column = Model().FindColumn(name);
  QueueMessages();
  return column;
}

int CListCtrlEx::InsertRowText(int row, const char *column, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string formatted;
  const std::string_view text = CellTextFrom(fmt, args, formatted);
  va_end(args);
  CommitEdit();
  const int inserted = Model().InsertRowText(row, column, text);
  QueueMessages();
  if (inserted >= 0) NotifyRowsInserted(inserted, 1);
  return inserted;
}

bool CListCtrlEx::SetCellText(int row, const char *column, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string formatted;
  const std::string_view text = CellTextFrom(fmt, args, formatted);
  va_end(args);
  const bool done = Model().SetCellText(row, column, text);
  QueueMessages();
  // Within a batch the cell is not looked up again: its end repaints all.
  if (done && GetBatchCount() == 0) RefreshCell(row, Model().FindColumn(column));
  return done;
}

bool CListCtrlEx::SetCellTextAt(int row, int column, std::string_view text) {
  const bool done = Model().SetCellTextAt(row, column, text);
  if (done) RefreshCell(row, column);
  return done;
}

std::string CListCtrlEx::GetCellText(int row, const char *column) {
  std::string text = Model().GetCellText(row, column);
  QueueMessages();
  return text;
}

int CListCtrlEx::FindRow(const char *column, std::string_view text, int start) {
  const int row = Model().FindRow(column, text, start);
  QueueMessages();
  return row;
}

bool CListCtrlEx::DeleteRow(int row) {
  CommitEdit();
  if (!Model().DeleteRow(row)) return false;
  NotifyRowsDeleted(row, 1);
  return true;
}

void CListCtrlEx::DeleteAllRows() {
  CommitEdit();
  const int count = Model().RowCount();
  Model().DeleteAllRows();
  if (count > 0) NotifyRowsDeleted(0, count);
}

void CListCtrlEx::AppendRows(const std::function<void(ui_logic::ListModel &)> &fill) {
  CommitEdit();
  const int before = Model().RowCount();
  fill(Model());
  QueueMessages();
  const int after = Model().RowCount();
  if (after > before) NotifyRowsInserted(before, after - before);
}

int CListCtrlEx::RowCount() const {
  return model().RowCount();
}

// ---- Check boxes -------------------------------------------------------------------

void CListCtrlEx::EnableCheckBoxes(bool on) {
  Model().EnableCheckBoxes(on);
  ClearAttrCache();
  ForceRefresh();
}

bool CListCtrlEx::HasCheckBoxes() const {
  return model().HasCheckBoxes();
}

bool CListCtrlEx::IsChecked(int row) const {
  return model().IsChecked(row);
}

bool CListCtrlEx::SetChecked(int row, bool checked) {
  if (!Model().SetChecked(row, checked)) return false;
  if (HasCheckBoxes()) RefreshCell(row, 0);
  return true;
}

void CListCtrlEx::CheckAll(bool checked) {
  Model().CheckAll(checked);
  if (HasCheckBoxes()) ForceRefresh();
}

void CListCtrlEx::InvertChecks() {
  Model().InvertChecks();
  if (HasCheckBoxes()) ForceRefresh();
}

std::vector<int> CListCtrlEx::CheckedRows() const {
  return model().CheckedRows();
}

wxRect CListCtrlEx::CheckBoxRect(int row) const {
  if (!HasCheckBoxes() || row < 0 || row >= RowCount() || model().ColumnCount() == 0) {
    return wxRect();
  }
  const wxSize box = wxRendererNative::Get().GetCheckBoxSize(GetGridWindow());
  return BoxInCell(GetCellRect(row, 0), box);
}

void CListCtrlEx::OnGridLeftButton(wxMouseEvent &event) {
  if (!HasCheckBoxes()) {
    event.Skip();
    return;
  }
  const wxPoint logical = CalcUnscrolledPosition(event.GetPosition());
  const int row = YToRow(logical.y);
  if (row < 0 || XToCol(logical.x) != 0 || !CheckBoxRect(row).Contains(event.GetPosition())) {
    event.Skip();
    return;
  }
  // A click on a box only ticks: the selection stays, and a double click
  // on it is a second toggle, not an edit or a fit.
  SetChecked(row, !IsChecked(row));
}

// Space acts on the selected rows, or on the cursor's row when none is: all
// of them take the flipped tick of the first, as a list with boxes does.
void CListCtrlEx::ToggleKeyRows() {
  std::vector<int> rows;
  for (int row : GetSelectedRows()) {
    if (row >= 0 && row < RowCount()) rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  if (rows.empty() && GetGridCursorRow() >= 0 && GetGridCursorRow() < RowCount()) {
    rows.push_back(GetGridCursorRow());
  }
  if (rows.empty()) return;
  const bool checked = !IsChecked(rows.front());
  for (int row : rows) SetChecked(row, checked);
}

// ---- Colours ----------------------------------------------------------------------

bool CListCtrlEx::SetCellColors(int row, const char *column, ui_logic::ColorRef text,
                                ui_logic::ColorRef back) {
  const bool done = Model().SetCellColors(row, column, text, back);
  QueueMessages();
  if (done) RefreshCell(row, Model().FindColumn(column));
  return done;
}

bool CListCtrlEx::SetCellColorsAt(int row, int column, ui_logic::ColorRef text,
                                  ui_logic::ColorRef back) {
  if (!Model().SetCellColorsAt(row, column, text, back)) return false;
  RefreshCell(row, column);
  return true;
}

void CListCtrlEx::RemoveRowColors(int row) {
  Model().RemoveRowColors(row);
  RefreshRow(row);
}

void CListCtrlEx::ClearCellAttributes() {
  Model().ClearCellAttributes();
  ClearAttrCache();
  ForceRefresh();
}

wxRect CListCtrlEx::GetCellRect(int row, int column) const {
  wxRect rect = CellToRect(row, column);
  rect.SetPosition(CalcScrolledPosition(rect.GetPosition()));
  return rect;
}

// ---- Grid updates -------------------------------------------------------------------

void CListCtrlEx::NotifyRowsInserted(int row, int count) {
  ClearAttrCache();  // colours moved with the rows
  BatchRowChanges();
  wxGridTableMessage message(table_, wxGRIDTABLE_NOTIFY_ROWS_INSERTED, row, count);
  ProcessTableMessage(message);
}

void CListCtrlEx::NotifyRowsDeleted(int row, int count) {
  ClearAttrCache();
  BatchRowChanges();
  wxGridTableMessage message(table_, wxGRIDTABLE_NOTIFY_ROWS_DELETED, row, count);
  ProcessTableMessage(message);
}

// Outside a batch the grid sizes its scroll area again for every row message:
// a list filled row by row spent most of its time there. The rows changed
// during one call into the list's owner are sized and painted once, after it.
void CListCtrlEx::BatchRowChanges() {
  if (rows_batched_) return;
  rows_batched_ = true;
  BeginBatch();
  CallAfter(&CListCtrlEx::EndRowChanges);
}

void CListCtrlEx::EndRowChanges() {
  if (!rows_batched_) return;
  rows_batched_ = false;
  EndBatch();  // sizes the grid and repaints all of it
}

void CListCtrlEx::RefreshRow(int row) {
  if (row < 0 || row >= Model().RowCount() || Model().ColumnCount() == 0) return;
  ClearAttrCache();
  // A batch's end repaints everything.
  if (GetBatchCount() == 0) RefreshBlock(row, 0, row, Model().ColumnCount() - 1);
}

void CListCtrlEx::RefreshCell(int row, int column) {
  ClearAttrCache();
  if (GetBatchCount() == 0) RefreshBlock(row, column, row, column);
}

// ---- Messages ------------------------------------------------------------------------

void CListCtrlEx::QueueMessages() {
  if (!Model().HasMessages()) return;
  for (std::string &text : Model().TakeMessages()) messages_.push_back(std::move(text));
  if (message_scheduled_) return;
  message_scheduled_ = true;
  CallAfter(&CListCtrlEx::ShowNextMessage);
}

void CListCtrlEx::ShowNextMessage() {
  if (messages_.empty()) {
    message_scheduled_ = false;
    return;
  }
  const std::string text = ui_logic::DisplayText(messages_.front());
  messages_.pop_front();
  // Still scheduled while the box is open: messages queued meanwhile wait
  // for this one to close.
  if (services_) {
    services_->MessageBox(text, kBoxCaption, ui_logic::BoxButtons::kOk,
                          ui_logic::BoxIcon::kWarning);
  } else {
    wxLogError("%s", wxString::FromUTF8(text));
  }
  if (messages_.empty()) {
    message_scheduled_ = false;
  } else {
    CallAfter(&CListCtrlEx::ShowNextMessage);
  }
}

// ---- Sorting, widths, keys -------------------------------------------------------------

void CListCtrlEx::OnLabelLeftClick(wxGridEvent &event) {
  const int column = event.GetCol();
  if (event.GetRow() >= 0 || column < 0) {
    event.Skip();
    return;
  }
  if (column_click_hook_) {
    column_click_hook_(*this, -1, column);
    return;
  }
  CommitEdit();
  std::vector<int> moved_to;
  switch (Model().SortByHeaderClick(column, &moved_to)) {
    case ui_logic::SortResult::kNotHandled:
      event.Skip();
      return;
    case ui_logic::SortResult::kUnchanged:
      return;
    case ui_logic::SortResult::kSorted:
      FollowSort(moved_to);
      ClearAttrCache();
      ForceRefresh();
      return;
  }
}

void CListCtrlEx::FollowSort(const std::vector<int> &moved_to) {
  const int count = static_cast<int>(moved_to.size());
  std::vector<int> selected;
  for (int row : GetSelectedRows()) {
    if (row >= 0 && row < count) selected.push_back(moved_to[static_cast<size_t>(row)]);
  }
  std::sort(selected.begin(), selected.end());
  const int cursor_row = GetGridCursorRow();
  const int cursor_column = GetGridCursorCol();
  BeginBatch();
  ClearSelection();
  // Rows that now follow each other are selected as one block.
  for (size_t first = 0; first < selected.size();) {
    size_t last = first;
    while (last + 1 < selected.size() && selected[last + 1] == selected[last] + 1) ++last;
    SelectBlock(selected[first], 0, selected[last], GetNumberCols() - 1, true);
    first = last + 1;
  }
  if (cursor_row >= 0 && cursor_row < count) {
    SetGridCursor(moved_to[static_cast<size_t>(cursor_row)], std::max(cursor_column, 0));
  }
  EndBatch();
}

void CListCtrlEx::OnCellLeftClick(wxGridEvent &event) {
  if (!single_selection_ || (!event.ControlDown() && !event.ShiftDown())) {
    event.Skip();
    return;
  }
  // As a plain click: the clicked row alone.
  ClearSelection();
  SelectRow(event.GetRow());
  SetGridCursor(event.GetRow(), event.GetCol());
}

void CListCtrlEx::OnRangeSelected(wxGridRangeSelectEvent &event) {
  event.Skip();
  if (!single_selection_ || cutting_selection_ || !event.Selecting()) return;
  const wxArrayInt rows = GetSelectedRows();
  if (rows.size() < 2) return;
  // The cursor's row when it is among them, else the block's first.
  int keep = event.GetTopRow();
  for (int row : rows) {
    if (row == GetGridCursorRow()) keep = row;
  }
  cutting_selection_ = true;
  ClearSelection();
  SelectRow(keep);
  cutting_selection_ = false;
}

void CListCtrlEx::OnColumnSized(wxGridSizeEvent &event) {
  event.Skip();
  ScheduleLayout();
}

void CListCtrlEx::OnSize(wxSizeEvent &event) {
  event.Skip();
  ScheduleLayout();
}

// One layout per burst of size changes, after they were handled.
void CListCtrlEx::ScheduleLayout() {
  if (!Model().AutoRange() || layout_scheduled_) return;
  layout_scheduled_ = true;
  CallAfter(&CListCtrlEx::LayoutColumns);
}

void CListCtrlEx::LayoutColumns() {
  layout_scheduled_ = false;
  if (!Model().AutoRange()) return;
  const wxSize size = GetSize();
  const int rows_height = size.y - GetColLabelSize();
  const int row_height = Model().RowCount() > 0 ? GetRowSize(0) : GetDefaultRowSize();
  const int scrollbar = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this);
  const auto widths = Model().ProportionalWidths(size.x, rows_height, row_height, scrollbar);
  if (widths.empty()) return;
  BeginBatch();
  for (const ui_logic::ColumnWidth &width : widths) {
    if (GetColSize(width.column) != width.width) SetColSize(width.column, width.width);
  }
  EndBatch();
}

void CListCtrlEx::OnKeyDown(wxKeyEvent &event) {
  if (event.GetKeyCode() == 'A' && event.GetModifiers() == wxMOD_CONTROL) {
    SelectAll();
    return;
  }
  if (event.GetKeyCode() == WXK_SPACE && event.GetModifiers() == wxMOD_NONE && HasCheckBoxes()) {
    WithdrawTip();
    ToggleKeyRows();
    return;
  }
  WithdrawTip();
  event.Skip();
}

// ---- Editing ------------------------------------------------------------------------------

void CListCtrlEx::SetColumnEditable(int column, bool editable) {
  Model().SetColumnEditable(column, editable);
}

void CListCtrlEx::AddEditRule(const ui_logic::EditRule &rule, bool editable) {
  Model().AddEditRule(rule, editable);
}

void CListCtrlEx::SetEditEvent(int code) {
  Model().SetEditEvent(code);
}

wxTextCtrl *CListCtrlEx::ActiveEditor() const {
  return editing_ ? editor_ : nullptr;
}

void CListCtrlEx::OnCellDoubleClick(wxGridEvent &event) {
  // The list's owner may act on the double click too.
  event.Skip();
  const int row = event.GetRow();
  const int column = event.GetCol();
  if (row < 0 || column < 0 || row >= Model().RowCount()) return;
  if (Model().IsCellEditable(row, column)) {
    OpenEditor(row, column);
  } else {
    AutoFitColumn(row, column);
  }
}

void CListCtrlEx::OpenEditor(int row, int column) {
  CommitEdit();
  EndRowChanges();  // scrolling to the cell needs the grid sized for its rows
  if (!editor_) {
    editor_ = new wxTextCtrl(GetGridWindow(), wxID_ANY);  // a child: wx owns it
    editor_->Hide();
    editor_->Bind(wxEVT_KILL_FOCUS, &CListCtrlEx::OnEditorKillFocus, this);
    editor_->Bind(wxEVT_CHAR_HOOK, &CListCtrlEx::OnEditorCharHook, this);
  }
  MakeCellVisible(row, column);
  edit_row_ = row;
  edit_column_ = column;
  editing_ = true;
  editor_->SetSize(GetCellRect(row, column));
  editor_->ChangeValue(wxString::FromUTF8(Model().ShownText(row, column)));
  editor_->Show();
  editor_->SetFocus();
  editor_->SelectAll();
}

void CListCtrlEx::OnEditorKillFocus(wxFocusEvent &event) {
  event.Skip();
  CommitEdit();
}

void CListCtrlEx::OnEditorCharHook(wxKeyEvent &event) {
  switch (event.GetKeyCode()) {
    case WXK_RETURN:
    case WXK_NUMPAD_ENTER:
    case WXK_ESCAPE:
      // The focus goes back to the list, whose focus loss commits: Escape
      // keeps the typed text too.
      GetGridWindow()->SetFocus();
      CommitEdit();  // in case the focus was already there
      return;
    default:
      event.Skip();
  }
}

void CListCtrlEx::CommitEdit() {
  if (!editing_) return;
  editing_ = false;
  const wxString value = editor_->GetValue();  // the buffer below may point into it
  const wxScopedCharBuffer typed = value.utf8_str();
  CellUdp record{};
  if (Model().CommitEdit(edit_row_, edit_column_, std::string_view(typed.data(), typed.length()),
                         &record)) {
    RefreshCell(edit_row_, edit_column_);
    if (Model().EditEvent() != 0) {
      hub_->Post(Model().EditEvent(), &md::class_of<CellUdp>(), &record);
    }
  }
  edit_row_ = edit_column_ = -1;
  // GTK is still inside its focus-out here; hiding the editor waits for it.
  CallAfter([this] {
    if (!editing_ && editor_) editor_->Hide();
  });
}

void CListCtrlEx::AutoFitColumn(int row, int column) {
  wxClientDC dc(GetGridWindow());
  dc.SetFont(GetCellFont(row, column));
  const int needed =
      dc.GetTextExtent(wxString::FromUTF8(Model().ShownText(row, column))).x + kTextPadding;
  if (needed > GetColSize(column)) SetColSize(column, needed);
}

// ---- Owner drawing -----------------------------------------------------------------------------

void CListCtrlEx::DrawItem(wxDC &dc, const wxRect &cell, int row, int column, bool selected) {
  const wxColour back =
      wxSystemSettings::GetColour(selected ? wxSYS_COLOUR_HIGHLIGHT : wxSYS_COLOUR_WINDOW);
  const wxColour fore =
      wxSystemSettings::GetColour(selected ? wxSYS_COLOUR_HIGHLIGHTTEXT : wxSYS_COLOUR_WINDOWTEXT);
  const wxDCClipper clip(dc, cell);
  dc.SetPen(wxPen(kItemOutline, 1, wxPENSTYLE_SOLID));
  dc.SetBrush(wxBrush(back));
  dc.DrawRectangle(cell);
  const wxRect room = ItemTextRect(cell);
  const wxString text = wxString::FromUTF8(FitItemText(dc, row, column, room.width));
  if (text.empty()) return;
  dc.SetTextForeground(fore);
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  const int height = dc.GetTextExtent(text).y;
  dc.DrawText(text, room.x, room.y + (room.height - height) / 2);
}

std::string CListCtrlEx::FitItemText(wxDC &dc, int row, int column, int width) {
  std::string text = GetTable()->GetValue(row, column).utf8_string();
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return ui_logic::FitWithEllipsis(text, width, [&dc](std::string_view part) {
    return dc.GetTextExtent(wxString::FromUTF8(part.data(), part.size())).x;
  });
}

std::string CListCtrlEx::OwnerDrawnText(int row, int column) {
  if (row < 0 || row >= RowCount() || column < 0 || column >= Model().ColumnCount()) return {};
  wxClientDC dc(GetGridWindow());
  dc.SetFont(GetCellFont(row, column));
  return FitItemText(dc, row, column, ItemTextRect(CellToRect(row, column)).width);
}

// ---- Hover hook ------------------------------------------------------------------------------

void CListCtrlEx::OnGridMotion(wxMouseEvent &event) {
  event.Skip();
  if (pop_tip_hook_ && pop_tip_enabled_) hover_timer_.StartOnce(kHoverMillis);
}

void CListCtrlEx::OnGridInput(wxMouseEvent &event) {
  event.Skip();
  WithdrawTip();
}

void CListCtrlEx::WithdrawTip() {
  if (tip_state_ != kTipShown || !pop_tip_hook_) return;
  if (pop_tip_hook_(1, *this, tip_row_, tip_column_, std::string(), wxRect()) == 1) {
    tip_state_ = kTipWithdrawn;
    tip_row_ = tip_column_ = -1;
  }
}

void CListCtrlEx::OnHoverTimer(wxTimerEvent &) {
  if (!pop_tip_hook_ || !pop_tip_enabled_) return;
  wxWindow *cells = GetGridWindow();
  const wxPoint client = cells->ScreenToClient(wxGetMousePosition());
  const wxPoint logical = CalcUnscrolledPosition(client);
  const int row = YToRow(logical.y);
  const int column = XToCol(logical.x);
  if (row < 0 || column < 0 || (row == tip_row_ && column == tip_column_)) return;
  const std::string text(ui_logic::CellRead(Model().ShownText(row, column)));
  const wxRect cell = GetCellRect(row, column);
  wxClientDC dc(cells);
  dc.SetFont(GetCellFont(row, column));
  const int text_width = std::min(dc.GetTextExtent(wxString::FromUTF8(text)).x, cell.width);
  wxRect extent = cell;
  extent.width = text_width;
  switch (Model().ColumnFormat(column)) {
    case 1:
      extent.x = cell.GetRight() + 1 - text_width;
      break;
    case 2:
      extent.x = cell.x + (cell.width - text_width) / 2;
      break;
    default:
      break;
  }
  if (!extent.Contains(client)) return;
  pop_tip_hook_(0, *this, row, column, text, extent);
  tip_row_ = row;
  tip_column_ = column;
  tip_state_ = kTipShown;
}
