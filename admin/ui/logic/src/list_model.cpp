/*
 * Holds the rows of a list control as text cells and keeps per-row check marks, colour attributes
 * and edit records aligned with those rows as rows are inserted, deleted and sorted. A layout
 * (ApplyLayout or SetColumns) comes first: it fixes the shown column slots, and IndexColumnNames
 * maps each column name to a slot so the name-based cell calls can resolve through FindColumn.
 * rows_ and checked_ are parallel deques indexed by row. attributes_ and edited_ are vectors kept
 * sorted so lookups can binary-search, and ShiftRows and the header sort renumber their rows.
 * Failed column lookups queue messages that TakeMessages hands out.
 */
#include "ui_logic/list_model.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <tuple>

#include "common/c_locale.h"
#include "common/str_buf.h"
#include "common/text_cut.h"
#include "ui_logic/display_text.h"

namespace ui_logic {
namespace {

bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
// Letters of identifiers; bytes of multi-byte characters count as letters.
bool IsLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool IsWordByte(unsigned char c) {
  return IsLetter(c) || IsDigit(c);
}

// A quoted token: the opening quote, bytes with backslash escapes, and the
// closing quote as the very last byte.
bool IsQuoted(std::string_view text, char quote) {
  // Needs at least the two quotes. Example: `"ab"c` fails because the quote at index 3 is not the
  // last byte; `"a\"` fails because the backslash escapes the final quote, so the token never
  // closes.
  if (text.size() < 2 || text.front() != quote) return false;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;  // the escaped byte, whatever it is
    } else if (text[i] == quote) {
      return i + 1 == text.size();
    }
  }
  return false;
}

// Numbers: "0" or 1-9 digits, optionally ".digits", optionally after "-",
// where "-" with an integer part of "0" needs the fraction.
int ClassifyNumber(std::string_view text) {
  // The caller must pass non-empty text, since text[0] is read unchecked; 0 means no number.
  // Traces: "12" gives kInteger; "01" stops after the leading 0 and fails because '1' is not '.';
  // "-0" gives 0; "-0.50" gives kNegativeDecimal; "3." fails because the fraction is empty.
  const size_t n = text.size();
  const bool negative = text[0] == '-';
  size_t i = negative ? 1 : 0;
  if (i == n || !IsDigit(text[i])) return 0;
  const bool zero = text[i] == '0';
  if (zero) {
    ++i;
  } else {
    while (i < n && IsDigit(text[i])) ++i;
  }
  if (i == n) {
    if (!negative) return kInteger;
    return zero ? 0 : kNegativeInteger;
  }
  if (text[i] != '.') return 0;
  const size_t fraction = ++i;
  while (i < n && IsDigit(text[i])) ++i;
  if (i != n || i == fraction) return 0;
  return negative ? kNegativeDecimal : kDecimal;
}

bool AllOf(std::string_view text, bool (*pred)(unsigned char)) {
  return std::all_of(text.begin(), text.end(),
                     [pred](char c) { return pred(static_cast<unsigned char>(c)); });
}

bool SameCell(const CellAttribute &a, const CellAttribute &b) {
  return a.kind == b.kind && a.row == b.row && a.column == b.column;
}
bool AttributeLess(const CellAttribute &a, const CellAttribute &b) {
  return std::tie(a.kind, a.row, a.column) < std::tie(b.kind, b.row, b.column);
}
bool MovesWithRow(const CellAttribute &entry) {
  return entry.kind == kCellAttribute || entry.kind == kRowAttribute;
}

bool EditedLess(const CellUdp &a, const CellUdp &b) {
  return std::tie(a.row, a.col) < std::tie(b.row, b.col);
}

bool RuleMatches(const EditRule &rule, int row, int column) {
  switch (rule.mode) {
    case kRuleRow:
      return rule.row == row;
    case kRuleColumn:
      return rule.column == column;
    case kRuleCell:
      return rule.row == row && rule.column == column;
    default:
      return false;
  }
}

std::string_view FieldText(const char *field, size_t size) {
  return std::string_view(field, strnlen(field, size));
}

// Column names are short: a byte loop beats a call to memcmp, which took a
// tenth of the time of filling a large list.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

Rgb ColorOr(ColorRef color, ColorRef fallback) {
  if (auto rgb = FromColorRef(color)) return *rgb;
  return *FromColorRef(fallback);
}

// CellText returns this by reference for missing cells, so it must live as long as any caller
// holds the reference.
const std::string kEmpty;

}  // namespace

// Only the branch picked by the first byte decides; 0 means no kind. Example: "9a" is not a number
// because ClassifyNumber stops at 'a', but it starts with a digit, has a letter and holds only
// word bytes, so it is kDigitLetterMix; "-a" gives 0 because its first byte is not a digit.
int ClassifyCellText(std::string_view text) {
  if (text.empty()) return 0;
  const auto first = static_cast<unsigned char>(text[0]);
  if (first == '-' || IsDigit(first)) {
    if (const int number = ClassifyNumber(text)) return number;
    // Digits followed by letters ("9a", "1e5") are one word, not a number.
    const bool has_letter = std::any_of(
        text.begin(), text.end(), [](char c) { return IsLetter(static_cast<unsigned char>(c)); });
    return IsDigit(first) && has_letter && AllOf(text, IsWordByte) ? kDigitLetterMix : 0;
  }
  if (IsLetter(first)) return AllOf(text, IsWordByte) ? kIdentifier : 0;
  if (first == '"') return IsQuoted(text, '"') ? kDoubleQuoted : 0;
  if (first == '\'') return IsQuoted(text, '\'') ? kSingleQuoted : 0;
  // Order matters: text of only '\n' bytes hits kLineFeeds before the wider CR/LF test, so
  // kCarriageReturns always means at least one '\r'.
  if (AllOf(text, [](unsigned char c) { return c == ' ' || c == '\t'; })) return kBlanks;
  if (AllOf(text, [](unsigned char c) { return c == '\n'; })) return kLineFeeds;
  if (AllOf(text, [](unsigned char c) { return c == '\r' || c == '\n'; })) {
    return kCarriageReturns;
  }
  return 0;
}

// ---- Layout -----------------------------------------------------------------

void ListModel::ApplyLayout(const QZListCtrl &layout) {
  // name_ only shows up in the column-lookup failure messages.
  name_ = std::string(FieldText(layout.name, sizeof layout.name));
  SetColumns(layout.vec_col.data(), static_cast<int>(layout.vec_col.size()));
  SetAutoSort(layout.b_auto_sort);
  SetAutoRange(layout.b_auto_range);
  SetRowHeight(layout.height);
}

// A null columns pointer keeps the current columns but still rebuilds the name index; a negative
// count acts as 0. stable_sort keeps layout order among rows with the same index.
bool ListModel::SetColumns(const ListColumn *columns, int count) {
  if (columns) {
    columns_.assign(columns, columns + std::max(count, 0));
    std::stable_sort(columns_.begin(), columns_.end(),
                     [](const ListColumn &a, const ListColumn &b) { return a.index < b.index; });
  }
  // The header is made once; later layouts keep the columns shown.
  if (slots_.empty()) {
    // Each slot starts unfixed and shows the column at that position in index order.
    for (const ListColumn &column : columns_) slots_.push_back(Slot{false, column.index});
  }
  IndexColumnNames();
  return true;
}

// Every cell call looks its column up by name: a list filled with 100,000 rows
// of 8 cells spent a third of its time comparing the layout's fixed fields.
void ListModel::IndexColumnNames() {
  column_names_.clear();
  for (const ListColumn &row : columns_) {
    const std::string_view name = FieldText(row.name, sizeof row.name);
    // The first layout row of a name decides, shown or not.
    if (std::any_of(column_names_.begin(), column_names_.end(),
                    [name](const NamedColumn &known) { return known.name == name; })) {
      continue;
    }
    // -1 marks a name whose column has no slot; FindColumn reports such a name as missing.
    int position = -1;
    for (size_t slot = 0; slot < slots_.size(); ++slot) {
      if (slots_[slot].column == row.index) {
        position = static_cast<int>(slot);
        break;
      }
    }
    column_names_.push_back(NamedColumn{std::string(name), position});
  }
}

bool ListModel::SetAutoSort(bool on) {
  // Returns whether the flag changed, not its new value; SetAutoRange works the same way.
  const bool changed = auto_sort_ != on;
  auto_sort_ = on;
  return changed;
}

bool ListModel::SetAutoRange(bool on) {
  const bool changed = auto_range_ != on;
  auto_range_ = on;
  return changed;
}

// ---- Columns ----------------------------------------------------------------

const ListColumn *ListModel::ColumnAt(int column) const {
  // column is a slot position, mapped through slots_ to a layout index; null when the slot is out
  // of range or no layout row has that index.
  if (!ColumnInRange(column)) return nullptr;
  const int index = slots_[column].column;
  auto it = std::find_if(columns_.begin(), columns_.end(),
                         [index](const ListColumn &row) { return row.index == index; });
  return it == columns_.end() ? nullptr : &*it;
}

std::string ListModel::HeaderCaption(int column) const {
  const ListColumn *row = ColumnAt(column);
  return row ? std::string(FieldText(row->caption, sizeof row->caption)) : std::string();
}

int ListModel::ColumnFormat(int column) const {
  const ListColumn *row = ColumnAt(column);
  // Formats other than 1 and 2 come back as 0.
  return row && (row->format == 1 || row->format == 2) ? row->format : 0;
}

bool ListModel::IsColumnFixed(int column) const {
  return ColumnInRange(column) && slots_[column].fixed;
}

void ListModel::SetColumnFixed(int column, bool fixed) {
  if (ColumnInRange(column)) slots_[column].fixed = fixed;
}

int ListModel::FindColumn(const char *name) {
  // A null name is searched as the empty string. The loop stops at the first name match, so a
  // match without a slot fails at once.
  const std::string_view wanted = name ? name : "";
  for (const NamedColumn &known : column_names_) {
    if (!SameName(known.name, wanted)) continue;
    if (known.position >= 0) return known.position;
    break;
  }
  // Every failure, including a known name without a slot, queues a message for TakeMessages.
  messages_.push_back("fail to find col '" + std::string(wanted) + "' in list ctrl '" + name_ +
                      "'");
  return -1;
}

int ListModel::FindColumnForCell(const char *name) {
  // The cell-level calls go through here, so a failure queues the FindColumn message and then this
  // one, which names the list.
  const int column = FindColumn(name);
  if (column < 0) {
    messages_.push_back("fail to find col '" + std::string(name ? name : "") + "' in list '" +
                        name_ + "'");
  }
  return column;
}

// ---- Rows and cells -----------------------------------------------------------

int ListModel::InsertRow(int row) {
  // Out-of-range positions, -1 included, append. Example: with 3 rows, InsertRow(7) inserts at 3
  // and returns 3.
  if (row < 0 || row > RowCount()) row = RowCount();
  // The new row gets one empty cell per slot, and its check mark starts at 0.
  Row cells(slots_.size());
  if (row == 0) {
    rows_.push_front(std::move(cells));
    checked_.push_front(0);
  } else if (row == RowCount()) {
    rows_.push_back(std::move(cells));
    checked_.push_back(0);
  } else {
    rows_.insert(rows_.begin() + row, std::move(cells));
    checked_.insert(checked_.begin() + row, 0);
  }
  // This runs after the insertion: attributes and edit records at or after row move down one, so
  // they stay on the rows they belonged to.
  ShiftRows(row, 1);
  return row;
}

int ListModel::InsertRowText(int row, const char *column, std::string_view text) {
  const int position = FindColumn(column);
  // An unknown column inserts nothing and returns -1.
  if (position < 0) return -1;
  row = InsertRow(row);
  SetCellTextAt(row, position, text);
  return row;
}

int ListModel::InsertRowFormat(int row, const char *column, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string text = FormatToString(fmt, args);
  va_end(args);
  return InsertRowText(row, column, text);
}

bool ListModel::DeleteRow(int row) {
  if (!RowInRange(row)) return false;
  rows_.erase(rows_.begin() + row);
  checked_.erase(checked_.begin() + row);
  // Entries on the deleted row are erased first, then ShiftRows pulls the later rows up. In the
  // other order, the next row's entries would land on the deleted index and be erased with it.
  std::erase_if(attributes_, [row](const CellAttribute &entry) {
    return MovesWithRow(entry) && entry.row == row;
  });
  std::erase_if(edited_, [row](const CellUdp &cell) { return cell.row == row; });
  ShiftRows(row + 1, -1);
  return true;
}

void ListModel::DeleteAllRows() {
  // Unlike DeleteRow, this also drops column attributes, which don't belong to any row.
  attributes_.clear();
  rows_.clear();
  checked_.clear();
  edited_.clear();
}

// by is +1 from InsertRow and -1 from DeleteRow; column attributes keep row 0 and are never
// shifted.
void ListModel::ShiftRows(int from, int by) {
  // A uniform shift of the rows at or after `from` keeps both vectors sorted.
  for (CellAttribute &entry : attributes_) {
    if (MovesWithRow(entry) && entry.row >= from) entry.row += by;
  }
  for (CellUdp &cell : edited_) {
    if (cell.row >= from) cell.row += by;
  }
}

bool ListModel::SetCellText(int row, const char *column, std::string_view text) {
  const int position = FindColumnForCell(column);
  return position >= 0 && SetCellTextAt(row, position, text);
}

bool ListModel::SetCellFormat(int row, const char *column, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string text = FormatToString(fmt, args);
  va_end(args);
  return SetCellText(row, column, text);
}

bool ListModel::SetCellTextAt(int row, int column, std::string_view text) {
  if (!RowInRange(row) || !ColumnInRange(column)) return false;
  Row &cells = rows_[row];
  // Rows shorter than the slot count are padded with empty cells before the write.
  if (cells.size() < slots_.size()) cells.resize(slots_.size());
  cells[column].assign(text);
  return true;
}

std::string ListModel::GetCellText(int row, const char *column) {
  const int position = FindColumnForCell(column);
  return position < 0 ? std::string() : CellText(row, position);
}

const std::string &ListModel::CellText(int row, int column) const {
  // Reading never fails: out-of-range rows, negative columns and cells past a short row all give
  // the shared empty string.
  if (!RowInRange(row) || column < 0) return kEmpty;
  const Row &cells = rows_[row];
  return static_cast<size_t>(column) < cells.size() ? cells[column] : kEmpty;
}

std::string ListModel::ShownText(int row, int column) const {
  return DisplayText(CellText(row, column));
}

int ListModel::FindRow(const char *column, std::string_view text, int start) {
  const int position = FindColumnForCell(column);
  if (position < 0) return -1;
  // Scans from start (negative counts as 0) to the end, comparing each cell's CellRead form rather
  // than its raw text.
  for (int row = std::max(start, 0); row < RowCount(); ++row) {
    if (CellRead(CellText(row, position)) == text) return row;
  }
  return -1;
}

// ---- Check boxes --------------------------------------------------------------

bool ListModel::IsChecked(int row) const {
  // checked_ holds 0 or 1 per row, parallel to rows_.
  return RowInRange(row) && checked_[row] != 0;
}

bool ListModel::SetChecked(int row, bool checked) {
  if (!RowInRange(row)) return false;
  checked_[row] = checked ? 1 : 0;
  return true;
}

bool ListModel::ToggleChecked(int row) {
  return SetChecked(row, !IsChecked(row));
}

void ListModel::CheckAll(bool checked) {
  std::fill(checked_.begin(), checked_.end(), checked ? 1 : 0);
}

void ListModel::InvertChecks() {
  for (char &tick : checked_) tick = tick ? 0 : 1;
}

std::vector<int> ListModel::CheckedRows() const {
  std::vector<int> rows;
  for (int row = 0; row < RowCount(); ++row) {
    // The result lists row indices in ascending order.
    if (checked_[row]) rows.push_back(row);
  }
  return rows;
}

// ---- Colours ------------------------------------------------------------------

bool ListModel::SetCellColors(int row, const char *column, ColorRef text, ColorRef back) {
  // Colours go through FindColumn directly, so a failure queues a single message.
  const int position = FindColumn(column);
  return position >= 0 && SetCellColorsAt(row, position, text, back);
}

bool ListModel::SetCellColorsAt(int row, int column, ColorRef text, ColorRef back) {
  CellAttribute entry;
  entry.kind = kCellAttribute;
  entry.row = row;
  entry.column = column;
  entry.text = text;
  entry.back = back;
  return SetAttribute(entry);
}

bool ListModel::SetAttribute(const CellAttribute &entry) {
  // Entries that move with rows must name a row that exists, so that row
  // insertions and deletions can keep them on it.
  const bool row_ok = entry.kind == kColumnAttribute ? entry.row == 0 : RowInRange(entry.row);
  // Row attributes must use column 0 and column attributes row 0, the fixed key parts that
  // FindCellAttribute searches with.
  const bool column_ok =
      entry.kind == kRowAttribute ? entry.column == 0 : ColumnInRange(entry.column);
  const bool kind_ok =
      entry.kind == kCellAttribute || entry.kind == kRowAttribute || entry.kind == kColumnAttribute;
  if (!kind_ok || !row_ok || !column_ok) return false;
  // attributes_ stays sorted by (kind, row, column) with at most one entry per key: a second call
  // for the same key overwrites the first.
  auto it = std::lower_bound(attributes_.begin(), attributes_.end(), entry, AttributeLess);
  if (it != attributes_.end() && SameCell(*it, entry)) {
    *it = entry;
  } else {
    attributes_.insert(it, entry);
  }
  return true;
}

void ListModel::RemoveRowColors(int row) {
  std::erase_if(attributes_, [row](const CellAttribute &entry) {
    return MovesWithRow(entry) && entry.row == row;
  });
}

const CellAttribute *ListModel::FindCellAttribute(int row, int column) const {
  // Precedence: a cell entry beats its row entry, which beats its column entry; the first hit is
  // returned.
  const CellAttribute keys[] = {
      {kCellAttribute, row, column}, {kRowAttribute, row, 0}, {kColumnAttribute, 0, column}};
  for (const CellAttribute &key : keys) {
    auto it = std::lower_bound(attributes_.begin(), attributes_.end(), key, AttributeLess);
    if (it != attributes_.end() && SameCell(*it, key)) return &*it;
  }
  return nullptr;
}

CellColors ListModel::ColorsAt(int row, int column) const {
  // The background stripe is picked by row parity; a negative row gives row % 2 == -1 and takes
  // the odd colour.
  const ColorRef stripe = row % 2 == 0 ? kEvenRowColor : kOddRowColor;
  CellColors colors{*FromColorRef(kDefaultTextColor), *FromColorRef(stripe)};
  if (const CellAttribute *entry = FindCellAttribute(row, column)) {
    // A colour that FromColorRef rejects falls back to the default text colour or to the stripe.
    colors.text = ColorOr(entry->text, kDefaultTextColor);
    colors.back = ColorOr(entry->back, stripe);
  }
  return colors;
}

// ---- Sorting --------------------------------------------------------------------

bool ListModel::NextSortDescending(int column) const {
  // False before a column's first sort, so the first click sorts ascending.
  return column >= 0 && static_cast<size_t>(column) < descending_.size() && descending_[column];
}

SortResult ListModel::SortByHeaderClick(int column, std::vector<int> *moved_to) {
  if (!auto_sort_) return SortResult::kNotHandled;
  // Resized before the range check so there is one flag per slot.
  descending_.resize(slots_.size(), false);
  if (!ColumnInRange(column)) return SortResult::kNotHandled;
  const int count = RowCount();
  // With fewer than two rows nothing moves and the direction flag is not flipped.
  if (count < 2) return SortResult::kUnchanged;
  const bool descending = descending_[column];

  std::vector<std::string_view> reads(count);
  bool numeric = true;
  for (int row = 0; row < count; ++row) {
    reads[row] = CellRead(CellText(row, column));
    // Numeric only if every non-empty cell classifies as a number; empty cells don't decide.
    // Example: "3", "" and "-1.5" sort as numbers, while "3" and "x" sort as text.
    if (!reads[row].empty() && !(ClassifyCellText(reads[row]) & kNumericMask)) numeric = false;
  }

  // Keys once per sort; a stable sort with a strict order keeps equal rows
  // in the order they had.
  std::vector<int> order(count);
  std::iota(order.begin(), order.end(), 0);
  if (numeric) {
    std::vector<double> keys(count);
    // With the C locale, '.' is the decimal point whatever the process locale is; an empty cell
    // parses to 0.
    const locale_t c_locale = GetCLocale();
    for (int row = 0; row < count; ++row) {
      const std::string text(reads[row]);
      keys[row] =
          c_locale ? strtod_l(text.c_str(), nullptr, c_locale) : strtod(text.c_str(), nullptr);
    }
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      // Descending swaps the operands instead of negating the test, which keeps the order strict
      // for stable_sort.
      return descending ? keys[b] < keys[a] : keys[a] < keys[b];
    });
  } else {
    std::vector<std::string> keys(count);
    for (int row = 0; row < count; ++row) {
      keys[row].assign(reads[row]);
      // The classic locale upper-cases ASCII letters only.
      for (char &c : keys[row]) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
    // std::string compares as unsigned bytes.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      return descending ? keys[b] < keys[a] : keys[a] < keys[b];
    });
  }

  std::deque<Row> sorted;
  std::deque<char> sorted_checks;
  std::vector<int> new_index(count);
  for (int position = 0; position < count; ++position) {
    // new_index maps old row to new. Example: ascending reads "b", "a", "c" give order [1,0,2],
    // and new_index[1]=0, new_index[0]=1, new_index[2]=2.
    new_index[order[position]] = position;
    sorted.push_back(std::move(rows_[order[position]]));
    sorted_checks.push_back(checked_[order[position]]);
  }
  rows_.swap(sorted);
  checked_.swap(sorted_checks);
  // Renumbering breaks the (kind, row, column) order, hence the full re-sort after the loop.
  for (CellAttribute &entry : attributes_) {
    if (MovesWithRow(entry) && entry.row >= 0 && entry.row < count)
      entry.row = new_index[entry.row];
  }
  std::sort(attributes_.begin(), attributes_.end(), AttributeLess);

  // Flipped so the next click on this column sorts the other way.
  descending_[column] = !descending;
  // Edit records are cleared rather than renumbered.
  edited_.clear();
  // The caller receives the old-row to new-row map when it passes a vector.
  if (moved_to) *moved_to = std::move(new_index);
  return SortResult::kSorted;
}

// ---- Editing ----------------------------------------------------------------------

void ListModel::SetColumnEditable(int column, bool editable) {
  // editable false adds an exclusion rule; it does not remove an earlier editable rule, but
  // exclusions win in IsCellEditable.
  AddEditRule(EditRule{0, column, kRuleColumn}, editable);
}

void ListModel::AddEditRule(const EditRule &rule, bool editable) {
  std::vector<EditRule> &rules = editable ? editable_ : excluded_;
  // Each list stays sorted and duplicate-free, using EditRule's own < and !=.
  auto it = std::lower_bound(rules.begin(), rules.end(), rule);
  if (it == rules.end() || *it != rule) rules.insert(it, rule);
}

bool ListModel::IsCellEditable(int row, int column) const {
  auto matches = [&](const EditRule &rule) { return RuleMatches(rule, row, column); };
  // Any matching exclusion wins over every editable rule; with no matching rule a cell is not
  // editable.
  if (std::any_of(excluded_.begin(), excluded_.end(), matches)) return false;
  return std::any_of(editable_.begin(), editable_.end(), matches);
}

bool ListModel::CommitEdit(int row, int column, std::string_view typed, CellUdp *record) {
  if (!RowInRange(row) || !ColumnInRange(column)) return false;
  // The check is against the displayed text, so retyping what is shown records nothing and returns
  // false.
  if (typed == ShownText(row, column)) return false;
  CellUdp cell;
  cell.row = row;
  cell.col = column;
  // The record keeps a cut copy in its fixed text field, while the cell itself stores the full
  // typed text.
  CopyCutChars(cell.text, std::string(typed));
  SetCellTextAt(row, column, typed);
  // One record per cell, sorted by (row, col); editing the same cell again replaces its record.
  auto it = std::lower_bound(edited_.begin(), edited_.end(), cell, EditedLess);
  if (it != edited_.end() && it->row == row && it->col == column) {
    *it = cell;
  } else {
    edited_.insert(it, cell);
  }
  if (record) *record = cell;
  return true;
}

// ---- Proportional widths ------------------------------------------------------------

std::vector<ColumnWidth> ListModel::ProportionalWidths(int width, int height, int row_height,
                                                       int scrollbar_width) const {
  // Fixed columns keep their width and add nothing to the rate sum.
  int64_t rate_sum = 0;
  for (int column = 0; column < ColumnCount(); ++column) {
    if (slots_[column].fixed) continue;
    if (const ListColumn *row = ColumnAt(column)) rate_sum += row->width_rate;
  }
  // All rates 0 (the layout file is the user's to edit) would divide by zero.
  if (rate_sum <= 0) return {};
  int64_t usable = width;
  // The scrollbar width is taken off only when the rows overflow the height, e.g. 30 rows of 20 px
  // (600) in a 500 px list.
  if (static_cast<int64_t>(RowCount()) * row_height > height) usable -= scrollbar_width;
  usable = std::max<int64_t>(usable, 0);

  std::vector<ColumnWidth> widths;
  int64_t given = 0;
  const int last = ColumnCount() - 1;
  for (int column = 0; column < ColumnCount(); ++column) {
    if (slots_[column].fixed) continue;
    const ListColumn *row = ColumnAt(column);
    const int64_t rate = row ? row->width_rate : 0;
    // Each column gets rate * usable / rate_sum, except the last slot when it is not fixed, which
    // takes what is left minus 4. Example: usable 400 and rates 1 and 3 give 100 and then 400 -
    // 100 - 4 = 296.
    int64_t share = column == last ? usable - given - 4 : rate * usable / rate_sum;
    // Negative widths mean automatic sizes to the toolkit: never hand one out.
    share = std::max<int64_t>(share, 0);
    given += share;
    widths.push_back(ColumnWidth{column, static_cast<int>(share)});
  }
  return widths;
}

// ---- Messages -------------------------------------------------------------------------

std::vector<std::string> ListModel::TakeMessages() {
  // The swap leaves messages_ empty, so each message is handed out once.
  std::vector<std::string> taken;
  taken.swap(messages_);
  return taken;
}

}  // namespace ui_logic
