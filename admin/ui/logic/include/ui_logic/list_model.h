// The report list's model: everything of the administration program's list
// control that needs no display. A wx grid table sits on it and asks for the
// row and column counts, the cell texts, the colours of a cell, the header
// captions, the sort on a header click and the edit rule of a cell.
//
// Columns come from a list layout (QZListCtrl) and are addressed by their
// layout name, byte for byte. Cells keep their raw bytes: sorting, FindRow
// and GetCellText see what was stored; ShownText is what a window draws.
//
// A column name that is not in the layout is a layout or program error: the
// call does nothing, returns -1 / false / "", and queues the message texts a
// window shows once the call has returned (TakeMessages). A box shown inside
// the call would run a nested event loop in the middle of a list update.
//
// Rows live in a deque: the log list only ever inserts at the top and keeps
// growing, so a top insert must not move every row.
//
// Like the window over it, a model is used on the GUI thread only: no locks.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "md_packages/gui_src.h"
#include "md_packages/qz_admin.h"
#include "ui_logic/color_ref.h"

namespace ui_logic {

// The classifier's flags. Only the four numeric kinds (kNumericMask) decide
// a sort; the others tell the remaining single-token texts apart.
enum CellTextFlags : int {
  kNegativeInteger = 0x1,
  kInteger = 0x2,
  kNegativeDecimal = 0x8,
  kDecimal = 0x10,
  kNumericMask = 0x1B,
  kDoubleQuoted = 0x80,
  kSingleQuoted = 0x100,
  kIdentifier = 0x200,
  kBlanks = 0x400,
  kLineFeeds = 0x800,
  kCarriageReturns = 0x1000,  // CR, alone or in CR LF pairs
  kDigitLetterMix = 0x2000,
};

// The flags of a text that is exactly one token from its first byte to its
// last; 0 for anything else (the empty text, two tokens, a blank around a
// number, "00", "0123", "1.", ".5", "+1", "-", "-0").
int ClassifyCellText(std::string_view text);

// Kinds of cell attribute entries, looked up in this order: one cell, then
// the whole row, then the whole column.
enum AttributeKind : int32_t { kCellAttribute = 64, kRowAttribute = 65, kColumnAttribute = 66 };

// One cell attribute entry, laid out as the list has always kept it (28
// bytes). Row entries use column 0, column entries row 0.
struct CellAttribute {
  int32_t kind = kCellAttribute;
  int32_t row = 0;
  int32_t column = 0;  // header position
  int32_t reserved1 = 0;
  ColorRef text = 0;
  ColorRef back = kKeepStripe;
  int32_t reserved2 = 0;
};
static_assert(sizeof(CellAttribute) == 28);

// Stripe colours: even rows (0, 2, ...) and odd rows (1, 3, ...).
inline constexpr ColorRef kEvenRowColor = 0xEBF5F0;
inline constexpr ColorRef kOddRowColor = 0xFFFFFF;
inline constexpr ColorRef kDefaultTextColor = 0x000000;

struct CellColors {
  Rgb text;
  Rgb back;
  friend bool operator==(const CellColors &, const CellColors &) = default;
};

// Which cells may be edited in place.
enum EditRuleMode : int { kRuleRow = 0, kRuleColumn = 1, kRuleCell = 2 };
struct EditRule {
  int row = 0;
  int column = 0;
  int mode = kRuleColumn;
  friend auto operator<=>(const EditRule &, const EditRule &) = default;
};

// A width the proportional layout gives one header column.
struct ColumnWidth {
  int column = 0;  // header position
  int width = 0;   // pixels, never negative
  friend bool operator==(const ColumnWidth &, const ColumnWidth &) = default;
};

// What a header click did.
enum class SortResult {
  kNotHandled,  // sorting on header clicks is off: the click goes on
  kUnchanged,   // fewer than two rows: nothing moved, the direction kept
  kSorted,
};

class ListModel {
 public:
  ListModel() = default;

  // ---- Layout -------------------------------------------------------------
  // The whole layout at once: the name (quoted by messages), the columns,
  // auto sort, auto range and the row height.
  void ApplyLayout(const QZListCtrl &layout);
  // Copies the column rows (null keeps the current ones) and sorts them by
  // index. The header columns are made only when there are none yet, one per
  // row in index order; later calls keep the header. Always true.
  bool SetColumns(const ListColumn *columns, int count);
  // True when the value changed.
  bool SetAutoSort(bool on);
  bool SetAutoRange(bool on);
  bool AutoSort() const { return auto_sort_; }
  bool AutoRange() const { return auto_range_; }
  // Pixels; 0 = the toolkit's default.
  void SetRowHeight(int height) { row_height_ = height; }
  int RowHeight() const { return row_height_; }
  void SetName(std::string name) { name_ = std::move(name); }
  const std::string &Name() const { return name_; }

  // ---- Columns (header positions) -----------------------------------------
  int ColumnCount() const { return static_cast<int>(slots_.size()); }
  // The layout row shown at a header position; null when out of range.
  const ListColumn *ColumnAt(int column) const;
  // The caption's raw bytes; "" out of range.
  std::string HeaderCaption(int column) const;
  // 0 left, 1 right, 2 centred (anything else reads as left).
  int ColumnFormat(int column) const;
  // A fixed column keeps its width: no proportional share, no user resize.
  bool IsColumnFixed(int column) const;
  void SetColumnFixed(int column, bool fixed);
  // Header position of the named column; -1 and a queued message when the
  // layout has no such name.
  int FindColumn(const char *name);

  // ---- Rows and cells -----------------------------------------------------
  int RowCount() const { return static_cast<int>(rows_.size()); }
  // Inserts an empty row at `row` (outside 0..RowCount() it is appended) and
  // returns its index. Later rows' colours move down with them.
  int InsertRow(int row);
  // Inserts a row whose cell in `column` holds text; -1 (nothing inserted)
  // when the column is unknown.
  int InsertRowText(int row, const char *column, std::string_view text);
  int InsertRowFormat(int row, const char *column, const char *fmt, ...)
      __attribute__((format(printf, 4, 5)));
  // Removes the row, its colours and edited cells; later rows' colours and
  // edited cells move up with them. False when out of range.
  bool DeleteRow(int row);
  // Empties the cell attributes, then the rows.
  void DeleteAllRows();
  bool SetCellText(int row, const char *column, std::string_view text);
  bool SetCellFormat(int row, const char *column, const char *fmt, ...)
      __attribute__((format(printf, 4, 5)));
  bool SetCellTextAt(int row, int column, std::string_view text);
  std::string GetCellText(int row, const char *column);
  // The raw bytes of a cell; "" out of range.
  const std::string &CellText(int row, int column) const;
  // The cell as a window draws it (DisplayText).
  std::string ShownText(int row, int column) const;
  // First row at or after max(start, 0) whose cell, read up to 255 bytes,
  // equals text byte for byte; -1 when none or the column is unknown.
  int FindRow(const char *column, std::string_view text, int start = 0);

  // ---- Check boxes -------------------------------------------------------
  // Every row has a tick, off when the row is made; it moves with its row in
  // sorts, inserts and deletes. Whether the window draws the boxes is the
  // window's choice: the ticks are kept either way.
  void EnableCheckBoxes(bool on) { check_boxes_ = on; }
  bool HasCheckBoxes() const { return check_boxes_; }
  // False out of range.
  bool IsChecked(int row) const;
  // False, nothing changed, out of range.
  bool SetChecked(int row, bool checked);
  bool ToggleChecked(int row);
  // Tick every row (true) or none (false).
  void CheckAll(bool checked);
  // Flip every row's tick.
  void InvertChecks();
  // The ticked rows, in row order.
  std::vector<int> CheckedRows() const;

  // ---- Colours ------------------------------------------------------------
  // Replace or add the cell's kind-64 entry; false for an unknown column or
  // a cell that does not exist.
  bool SetCellColors(int row, const char *column, ColorRef text, ColorRef back);
  bool SetCellColorsAt(int row, int column, ColorRef text, ColorRef back);
  // Replaces or adds an entry of any kind (row entries use column 0, column
  // entries row 0). False, nothing stored, for an unknown kind or a row or
  // column that does not exist.
  bool SetAttribute(const CellAttribute &entry);
  // Removes the row's kind-64 and kind-65 entries; other rows keep theirs.
  void RemoveRowColors(int row);
  void ClearCellAttributes() { attributes_.clear(); }
  const std::vector<CellAttribute> &Attributes() const { return attributes_; }
  // The entry that colours a cell: (64, row, column), else (65, row, 0),
  // else (66, 0, column); null when none.
  const CellAttribute *FindCellAttribute(int row, int column) const;
  // Stripe and attributes together: what the cell is painted with.
  CellColors ColorsAt(int row, int column) const;

  // ---- Sorting ------------------------------------------------------------
  // A click on header column `column`: sorts the rows by it (numerically
  // when every non-empty cell is a number, else as upper-cased text),
  // ascending first and then alternating. Colours follow their rows; the
  // edited cells are forgotten, as their rows moved. When sorted and
  // moved_to is given, (*moved_to)[r] is the new position of the row that
  // was at r (the list keeps its selection through it).
  SortResult SortByHeaderClick(int column, std::vector<int> *moved_to = nullptr);
  // The direction the next click on the column sorts in.
  bool NextSortDescending(int column) const;

  // ---- Editing ------------------------------------------------------------
  // Adds {0, column, whole column} to the editable or the excluded rules.
  void SetColumnEditable(int column, bool editable);
  // Any rule; an identical rule is kept once.
  void AddEditRule(const EditRule &rule, bool editable);
  // A matching excluded rule wins over any editable one.
  bool IsCellEditable(int row, int column) const;
  void SetEditEvent(int code) { edit_event_ = code; }
  int EditEvent() const { return edit_event_; }
  // The editor closed on (row, column) holding `typed`. The editor was given
  // the cell's shown text, so the edit counts only when typed differs from
  // it: then the cell takes typed, the record (text cut to 255 bytes on a
  // character boundary) replaces or joins the edited cells and is written to
  // *record, and the result is true. False when nothing changed or the cell
  // is out of range.
  bool CommitEdit(int row, int column, std::string_view typed, CellUdp *record);
  // Last committed text of every edited cell, sorted by (row, col).
  const std::vector<CellUdp> &EditedCells() const { return edited_; }

  // ---- Proportional widths -------------------------------------------------
  // The widths for a window of width x height whose rows are row_height high
  // (a vertical scroll bar of scrollbar_width takes its share when the rows
  // need more height). Empty when the rates of the columns that are not
  // fixed add up to 0 or less: then the widths stay as they are.
  std::vector<ColumnWidth> ProportionalWidths(int width, int height, int row_height,
                                              int scrollbar_width) const;

  // ---- Messages -----------------------------------------------------------
  bool HasMessages() const { return !messages_.empty(); }
  // The queued message texts, oldest first; the queue is emptied. They quote
  // names as given (raw bytes): show them through DisplayText.
  std::vector<std::string> TakeMessages();

 private:
  using Row = std::vector<std::string>;

  struct Slot {
    bool fixed = false;
    int column = 0;  // index of the layout row shown there
  };

  // A column name and its header position (-1: the layout row is not shown).
  struct NamedColumn {
    std::string name;
    int position = -1;
  };
  // Rebuilds column_names_ from the layout rows and the header.
  void IndexColumnNames();
  // FindColumn plus the second message of the calls that take a name.
  int FindColumnForCell(const char *name);
  bool RowInRange(int row) const { return row >= 0 && row < RowCount(); }
  bool ColumnInRange(int column) const { return column >= 0 && column < ColumnCount(); }
  // Moves the rows of kind-64/65 entries and edited cells at or after `from`
  // by `by`.
  void ShiftRows(int from, int by);

  std::string name_;
  std::vector<ListColumn> columns_;        // sorted by index
  std::vector<Slot> slots_;                // header order
  std::vector<NamedColumn> column_names_;  // layout order, each name once
  bool auto_sort_ = false;
  bool auto_range_ = false;
  int row_height_ = 0;
  std::deque<Row> rows_;
  std::deque<char> checked_;  // one tick per row, beside rows_
  bool check_boxes_ = false;
  std::vector<CellAttribute> attributes_;  // sorted by kind, row, column
  std::vector<bool> descending_;           // next sort direction per column
  std::vector<EditRule> editable_;         // sorted
  std::vector<EditRule> excluded_;         // sorted
  std::vector<CellUdp> edited_;            // sorted by row, col
  int edit_event_ = 0;
  std::vector<std::string> messages_;
};

}  // namespace ui_logic
