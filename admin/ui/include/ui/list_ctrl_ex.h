// The report list behind every table of the administration program: a wxGrid
// over a table that sits on ui_logic::ListModel. Columns come from a list
// layout and are addressed by name; rows are striped, cells may carry their
// own colours; a header click sorts through the model (numbers as numbers);
// chosen cells are edited in place and each changed cell is posted on the
// event hub; proportional column widths follow the window; Ctrl+A selects
// every row. With check boxes on, column 0 draws each row's tick, and a click
// on the box or Space toggles it. A header sort keeps the selected rows and
// the cursor on their rows. With single selection on, at most one row is
// selected.
//
// The owner-drawn fixed style (an extension point: no list of the program
// sets it) hands every cell to DrawItem instead: the row's highlight or
// window colours, a 1-pixel 0xC0C0C0 outline around the cell over its
// background, the text on one line, vertically centred in the cell less its
// 2 bottom pixels, from 3 pixels in; a text wider than that room is cut by
// whole characters until it and "..." fit. Stripes, cell colours, check boxes
// and alignment are not drawn then. The remembered row height holds for
// every row of that style, as for the others.
//
// Every text drawn passes DisplayText, so bytes that are not UTF-8 show as
// \xNN while the model keeps the raw bytes for sorting and lookups.
//
// A column name the layout does not know is reported in message boxes through
// UiServices, one box at a time, after the call that met it has returned: a
// modal box inside a list call would run a nested event loop in the middle of
// a list update.
//
// GUI thread only, like every window.
#pragma once

#include <wx/grid.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "md_packages/gui_src.h"
#include "md_packages/qz_admin.h"
#include "ui_logic/color_ref.h"
#include "ui_logic/list_model.h"
#include "ui_logic/ui_services.h"

class CEventHub;

class CListCtrlEx : public wxGrid {
 public:
  // Hover hook: phase 0 when the pointer rested 500 ms over a cell's text
  // (row, column, the shown text, its rectangle on the grid window); phase 1
  // on a key, button or wheel while a tip is reported, where a result of 1
  // withdraws it.
  using PopTipHook = std::function<int(int phase, CListCtrlEx &list, int row, int column,
                                       const std::string &text, const wxRect &text_rect)>;
  // Called before a cell's text is read for drawing.
  using DisplayInfoHook = std::function<void(CListCtrlEx &list, int row, int column)>;
  // Gets a header click (row -1) instead of the sort.
  using ColumnClickHook = std::function<void(CListCtrlEx &list, int row, int column)>;

  // services shows the messages (null: they go to wx's log); hub receives
  // the edited cells (null: the process's hub).
  CListCtrlEx(wxWindow *parent, wxWindowID id, ui_logic::UiServices *services,
              CEventHub *hub = nullptr, const wxPoint &pos = wxDefaultPosition,
              const wxSize &size = wxDefaultSize);
  ~CListCtrlEx() override;
  CListCtrlEx(const CListCtrlEx &) = delete;
  CListCtrlEx &operator=(const CListCtrlEx &) = delete;

  const ui_logic::ListModel &model() const;

  // ---- Layout ---------------------------------------------------------------
  // The four layout calls in their order, and the layout's name as the list's
  // name (the messages quote it).
  void ApplyLayout(const QZListCtrl &layout);
  bool SetColumns(const ListColumn *columns, int count);
  bool SetAutoSort(bool on);
  bool SetAutoRange(bool on);
  void SetRowHeight(int height);
  void SetListName(const std::string &name);
  // A fixed column keeps its width: no proportional share, no resizing by
  // the user. For good: the grid cannot give one column its resizing back.
  void FixColumn(int column);
  // The owner-drawn fixed style on or off; on applies the remembered row
  // height.
  void SetOwnerDrawnFixed(bool on);
  bool IsOwnerDrawnFixed() const { return owner_drawn_; }
  // At most one selected row: a Ctrl or Shift click selects the clicked row
  // alone, and any wider selection (a drag, Shift with a key, Ctrl+A) is
  // cut to the cursor's row.
  void SetSingleSelection(bool on);
  bool IsSingleSelection() const { return single_selection_; }

  // ---- Rows and cells --------------------------------------------------------
  int FindColumn(const char *name);
  int InsertRowText(int row, const char *column, const char *fmt, ...)
      __attribute__((format(printf, 4, 5)));
  bool SetCellText(int row, const char *column, const char *fmt, ...)
      __attribute__((format(printf, 4, 5)));
  bool SetCellTextAt(int row, int column, std::string_view text);
  std::string GetCellText(int row, const char *column);
  int FindRow(const char *column, std::string_view text, int start = 0);
  bool DeleteRow(int row);
  void DeleteAllRows();
  // fill appends rows to the model (with their texts and colours); the grid
  // learns of them once, however many there are.
  void AppendRows(const std::function<void(ui_logic::ListModel &)> &fill);
  int RowCount() const;

  // ---- Check boxes -----------------------------------------------------------
  // Boxes drawn in column 0; a click on one or Space (on the selected rows,
  // else the cursor's) toggles. The ticks live in the model either way.
  void EnableCheckBoxes(bool on);
  bool HasCheckBoxes() const;
  bool IsChecked(int row) const;
  bool SetChecked(int row, bool checked);
  void CheckAll(bool checked);
  void InvertChecks();
  // The ticked rows, in row order.
  std::vector<int> CheckedRows() const;
  // The row's box on the grid window, scrolling applied; empty without boxes
  // or out of range.
  wxRect CheckBoxRect(int row) const;

  // ---- Colours ---------------------------------------------------------------
  bool SetCellColors(int row, const char *column, ui_logic::ColorRef text, ui_logic::ColorRef back);
  bool SetCellColorsAt(int row, int column, ui_logic::ColorRef text, ui_logic::ColorRef back);
  void RemoveRowColors(int row);
  void ClearCellAttributes();
  // The cell's rectangle on the grid window, scrolling applied.
  wxRect GetCellRect(int row, int column) const;

  // ---- Editing ---------------------------------------------------------------
  void SetColumnEditable(int column, bool editable);
  void AddEditRule(const ui_logic::EditRule &rule, bool editable);
  void SetEditEvent(int code);
  // The in-place editor while a cell is edited; null otherwise.
  wxTextCtrl *ActiveEditor() const;

  // ---- Owner drawing -----------------------------------------------------------
  // The text DrawItem draws in the cell: its shown text on one line (line
  // breaks as blanks), cut with "..." to the cell's text room.
  std::string OwnerDrawnText(int row, int column);

  // ---- Extension points --------------------------------------------------------
  void SetPopTipHook(PopTipHook hook) { pop_tip_hook_ = std::move(hook); }
  void EnablePopTip(bool on) { pop_tip_enabled_ = on; }
  void SetDisplayInfoHook(DisplayInfoHook hook) { display_info_hook_ = std::move(hook); }
  void SetColumnClickHook(ColumnClickHook hook) { column_click_hook_ = std::move(hook); }

 protected:
  // One cell of a list with the owner-drawn fixed style, on the grid
  // window's context; selected: the cell's row is selected.
  virtual void DrawItem(wxDC &dc, const wxRect &cell, int row, int column, bool selected);

 private:
  class Table;
  friend class Table;
  class CheckRenderer;
  class ItemRenderer;

  // OwnerDrawnText measured with dc, whose font is the cell's.
  std::string FitItemText(wxDC &dc, int row, int column, int width);

  ui_logic::ListModel &Model();
  // Shows the model's queued messages after the current call.
  void QueueMessages();
  void ShowNextMessage();
  // Row changes as table messages.
  void NotifyRowsInserted(int row, int count);
  void NotifyRowsDeleted(int row, int count);
  // Holds the grid in a batch until the pending events run.
  void BatchRowChanges();
  void EndRowChanges();
  void RefreshRow(int row);
  void RefreshCell(int row, int column);

  void OnLabelLeftClick(wxGridEvent &event);
  // After a sort: the selection and the cursor move with their rows.
  void FollowSort(const std::vector<int> &moved_to);
  void OnCellLeftClick(wxGridEvent &event);
  void OnRangeSelected(wxGridRangeSelectEvent &event);
  void OnCellDoubleClick(wxGridEvent &event);
  void OnColumnSized(wxGridSizeEvent &event);
  void OnSize(wxSizeEvent &event);
  void OnKeyDown(wxKeyEvent &event);
  // A left press or double click on a row's box toggles it.
  void OnGridLeftButton(wxMouseEvent &event);
  void ToggleKeyRows();
  void ScheduleLayout();
  void LayoutColumns();

  void OpenEditor(int row, int column);
  void OnEditorKillFocus(wxFocusEvent &event);
  void OnEditorCharHook(wxKeyEvent &event);
  // Commits an open edit (before rows move under it, and on focus loss).
  void CommitEdit();
  void AutoFitColumn(int row, int column);

  void OnGridMotion(wxMouseEvent &event);
  void OnGridInput(wxMouseEvent &event);
  void OnHoverTimer(wxTimerEvent &event);
  void WithdrawTip();

  Table *table_ = nullptr;                   // owned by the grid
  CheckRenderer *check_renderer_ = nullptr;  // reference counted; released in the destructor
  ItemRenderer *item_renderer_ = nullptr;    // the same
  bool owner_drawn_ = false;
  bool single_selection_ = false;
  bool cutting_selection_ = false;
  ui_logic::UiServices *services_;
  CEventHub *hub_;
  std::deque<std::string> messages_;
  bool message_scheduled_ = false;
  bool layout_scheduled_ = false;
  bool rows_batched_ = false;

  wxTextCtrl *editor_ = nullptr;  // a child of the grid window, made on first edit
  bool editing_ = false;
  int edit_row_ = -1;
  int edit_column_ = -1;

  PopTipHook pop_tip_hook_;
  bool pop_tip_enabled_ = true;
  DisplayInfoHook display_info_hook_;
  ColumnClickHook column_click_hook_;
  wxTimer hover_timer_;
  int tip_row_ = -1;
  int tip_column_ = -1;
  int tip_state_ = 0;  // 64 while a tip is reported, 65 after it was withdrawn
};
