/*
 * Maps records described by md class descriptors onto SQLite tables: it builds table definitions,
 * inserts, updates, deletes and selects whole records, and runs ad-hoc statements with bound
 * values. Statement text is assembled in the shared buffer sql_, then PrepareKept looks it up
 * among at most 32 kept prepared statements, evicting the least recently used. Each use is wrapped
 * in a Lease, so the statement is reset and unbound when the call returns. BindValue and
 * ReadColumn convert between field storage and SQLite values, and failures are recorded through
 * SetError or SetMessage as a text and a code.
 */
#include "common/easy_sqlite.h"

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/md_text.h"
#include "common/time_text.h"
#include "strova/root.h"
#include "strova/text_buffer.h"

namespace {

// Cached prepared statements per store; the least recently used goes first.
constexpr size_t kMaxCachedStatements = 32;

// Write paths run this only while no transaction is open (see SyncOff); ExecF prepends its own
// copy of the text instead.
constexpr const char kSyncOff[] = "PRAGMA synchronous = OFF;";

// Field storage is read and written through memcpy: records are known only
// by descriptor. x86_64 is little-endian, so a field's low bytes come first.

// An integer field of `width` bytes (at most 8), widened by its signedness.
int64_t LoadInt(const void *value, uint32_t width, bool is_unsigned) {
  // Wider fields are cut to their first 8 bytes, so a width above 8 reads like a width of 8.
  width = std::min<uint32_t>(width, 8);
  uint64_t bits = 0;
  std::memcpy(&bits, value, width);
  // Unsigned, empty and full 8-byte values need no sign extension: the copied bits are already the
  // result.
  if (is_unsigned || width == 0 || width == 8) return static_cast<int64_t>(bits);
  // Sign extension by shifting the value to the top and back: width 2 holding 0xFFFE gives shift
  // 48, and the arithmetic right shift turns 0xFFFE000000000000 into -2.
  const unsigned shift = 64 - 8 * width;
  return static_cast<int64_t>(bits << shift) >> shift;
}

// The low `width` bytes (at most 8) of value into the field.
void StoreInt(void *field, int64_t value, uint32_t width) {
  // Little-endian storage means the low bytes come first, so a width of 2 keeps value & 0xFFFF.
  // Widths above 8 are capped at the size of int64_t.
  std::memcpy(field, &value, std::min<uint32_t>(width, sizeof value));
}

// Float fields are read as 4 bytes and widened to double; every other type is read as an 8-byte
// double.
double LoadReal(const void *value, const md::md_field *fld) {
  if (fld->type == md::TYPE_FLOAT) {
    float f;
    std::memcpy(&f, value, sizeof f);
    return f;
  }
  double d;
  std::memcpy(&d, value, sizeof d);
  return d;
}

bool IsVector(const md::md_field *fld) {
  return fld->container == md::CONTAINER_VECTOR;
}

// The field has a column of its own.
bool IsStored(const md::md_field *fld) {
  // Blob vectors get one blob column. String and class vectors, and nested class fields, get no
  // column, so Insert, Update and CreateTable all skip them.
  if (IsVector(fld)) return CEasySqlite::IsBlobVector(fld->type);
  return fld->type != md::TYPE_CLASS;
}

const void *FieldOf(const void *record, const md::md_field *fld) {
  return static_cast<const char *>(record) + fld->offset;
}

const void *RecordAt(const void *records, const md::md_class *cls, int i) {
  // The offset is computed in size_t, so a large index times the record size does not overflow
  // int.
  return static_cast<const char *>(records) + size_t{cls->size} * static_cast<size_t>(i);
}

// The text of a char array: up to its first NUL, at most the whole array.
size_t CharsLen(const void *value, const md::md_field *fld) {
  // An array filled to the end without a NUL yields its full size (count * elem_size) rather than
  // reading past it.
  return strnlen(static_cast<const char *>(value), size_t{fld->count} * fld->elem_size);
}

// "'" + text with every "'" doubled + "'".
void AppendQuoted(CEasyStrBuf *out, const char *text, size_t len) {
  // Example: the text it's becomes 'it''s'. Each piece runs through the next quote, and that quote
  // is then written a second time.
  out->AppendN("'", 1);
  while (len > 0) {
    const char *quote = static_cast<const char *>(std::memchr(text, '\'', len));
    const size_t piece = quote ? static_cast<size_t>(quote - text) + 1 : len;
    out->AppendN(text, static_cast<int>(piece));
    if (quote) out->AppendN("'", 1);
    text += piece;
    len -= piece;
  }
  out->AppendN("'", 1);
}

// The column type of a field that is not a char array; null when a table
// cannot hold it.
const char *ColumnType(const md::md_field *fld) {
  // Char arrays are handled by CreateTable directly, because their width comes from the field's
  // count. Class fields and any unlisted type fall to the default and return null, which makes
  // CreateTable fail.
  switch (fld->type) {
    case md::TYPE_BOOL:
      return "varchar(4)";
    case md::TYPE_SHORT:
      return "smallint";
    case md::TYPE_INT:
    case md::TYPE_LONG:
      return "interger";
    // No class of the system has one; an integer column keeps all 64 bits.
    case md::TYPE_INT64:
      return "bigint";
    case md::TYPE_FLOAT:
      return "real";
    case md::TYPE_DOUBLE:
      return "double";
    case md::TYPE_TIME_T:
      return "varchar(20)";
    case md::TYPE_STRING:
      return "text";
    case md::TYPE_ENUM:
      return fld->enum_desc && ((fld->enum_desc->flags >> 8) & 0xFF) == 1 ? "text" : "varchar(64)";
    case md::TYPE_GUID:
      return "varchar(64)";
    case md::TYPE_POINTER:
      return "varchar(12)";
    default:
      return nullptr;
  }
}

// Fills the field at value from result column i. A NULL column reads as
// zero or empty, which is what a new record holds already.
void ReadColumn(sqlite3_stmt *stmt, int i, const md::md_field *fld, void *value) {
  if (IsVector(fld)) {
    if (!CEasySqlite::IsBlobVector(fld->type) || fld->elem_size == 0) return;
    const void *blob = sqlite3_column_blob(stmt, i);
    const int bytes = sqlite3_column_bytes(stmt, i);
    // Whole elements only: a blob cut short or altered must not overrun.
    const int n = bytes / static_cast<int>(fld->elem_size);
    // Nothing is copied when the blob is NULL, when it is shorter than one element, or when the
    // vector cannot be resized. A 10-byte blob with 4-byte elements copies two elements and drops
    // the last two bytes.
    if (blob && n > 0 && fld->vec_resize(value, n)) {
      std::memcpy(fld->vec_at(value, 0), blob, size_t{fld->elem_size} * static_cast<size_t>(n));
    }
    return;
  }
  switch (fld->type) {
    case md::TYPE_SHORT:
    case md::TYPE_INT:
    case md::TYPE_LONG:
    case md::TYPE_POINTER:
      // The column is read as a 32-bit int, and only the field's low elem_size bytes are kept, so
      // a 2-byte short receives the low half.
      StoreInt(value, sqlite3_column_int(stmt, i), fld->elem_size);
      return;
    case md::TYPE_INT64:
      StoreInt(value, sqlite3_column_int64(stmt, i), sizeof(int64_t));
      return;
    case md::TYPE_FLOAT: {
      // The double from SQLite is narrowed to float, so values beyond float precision are rounded.
      const float real = static_cast<float>(sqlite3_column_double(stmt, i));
      std::memcpy(value, &real, sizeof real);
      return;
    }
    case md::TYPE_DOUBLE: {
      const double real = sqlite3_column_double(stmt, i);
      std::memcpy(value, &real, sizeof real);
      return;
    }
    default:
      break;
  }
  // The others are read from the column's text.
  const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
  // A NULL column has no text, so the field keeps what the new record already holds.
  if (!text) return;
  switch (fld->type) {
    case md::TYPE_CHAR: {
      // A zero-sized array cannot even hold the NUL, so it is left untouched.
      const size_t size = size_t{fld->count} * fld->elem_size;
      if (size == 0) return;
      // A char array holds at most size - 1 characters and its NUL.
      const size_t n = std::min(static_cast<size_t>(sqlite3_column_bytes(stmt, i)), size - 1);
      char *dest = static_cast<char *>(value);
      std::memcpy(dest, text, n);
      dest[n] = '\0';
      break;
    }
    case md::TYPE_BOOL:
      // Any text other than "true", compared case-insensitively, reads as false. One byte is
      // written.
      StoreInt(value, strcasecmp(text, "true") == 0 ? 1 : 0, 1);
      break;
    case md::TYPE_TIME_T:
    case md::TYPE_ENUM:
    case md::TYPE_GUID:
      md::string_to_fld(fld, value, text);
      break;
    case md::TYPE_STRING:
      // An allocation failure is swallowed here, so the row is still returned.
      try {
        static_cast<std::string *>(value)->assign(
            text, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
      } catch (const std::bad_alloc &) {
      }
      break;
    default:
      break;
  }
}

// Deleter for buffers from AnsiToUtf8, which come from malloc and must be released with free.
struct FreeText {
  void operator()(char *text) const { std::free(text); }
};

}  // namespace

// Returns a malloc'd, NUL-terminated copy of at most len bytes, stopping at the first NUL. A
// negative len copies the whole C string. Returns null for null input or when allocation fails.
char *AnsiToUtf8(const char *text, int len) {
  if (!text) return nullptr;
  const size_t n = len < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(len));
  char *copy = static_cast<char *>(std::malloc(n + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

// ---- The statement text ---------------------------------------------------------

CEasySqlite::SqlText::SqlText(IStrovaRoot *root)
    : root_buffer_(root ? root->NewTextBuffer() : nullptr) {}

CEasySqlite::SqlText::~SqlText() = default;

// Writes go to the root's text buffer when the root supplied one; otherwise they go to the buffer
// owned by this object.
void CEasySqlite::SqlText::Clear() {
  if (root_buffer_) {
    root_buffer_->Clear();
  } else {
    own_buffer_.Clear();
  }
}

bool CEasySqlite::SqlText::Append(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const bool ok = AppendV(fmt, args);
  va_end(args);
  return ok;
}

bool CEasySqlite::SqlText::AppendV(const char *fmt, va_list args) {
  // Both paths report a failure to grow as false, which callers turn into BuildFailed.
  if (root_buffer_) return root_buffer_->AppendFormatV(fmt, args);
  return own_buffer_.AppendFormatV(fmt, args) != nullptr;
}

bool CEasySqlite::SqlText::Add(std::initializer_list<const char *> texts) {
  for (const char *text : texts) {
    if (!(root_buffer_ ? root_buffer_->AppendText(text)
                       : own_buffer_.AppendN(text, -1) != nullptr)) {
      return false;
    }
  }
  return true;
}

const char *CEasySqlite::SqlText::GetText() {
  return root_buffer_ ? root_buffer_->GetText() : own_buffer_.GetText();
}

// A statement in use: reset and unbound when the use ends, so a kept
// statement holds neither a read lock nor pointers into the caller's records.
class CEasySqlite::Lease {
 public:
  // The lease does not own the statement: the statement cache finalizes it later.
  explicit Lease(sqlite3_stmt *stmt) : stmt_(stmt) {}
  ~Lease() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Lease(const Lease &) = delete;
  Lease &operator=(const Lease &) = delete;

 private:
  sqlite3_stmt *stmt_;
};

// ---- Connection -------------------------------------------------------------------

CEasySqlite::CEasySqlite(IStrovaRoot *root) : sql_(root), root_(root) {}

// Kept statements are finalized before the close, because SQLite will not fully release a
// connection while prepared statements remain.
CEasySqlite::~CEasySqlite() {
  FinalizeStatements();
  if (db_) sqlite3_close_v2(db_);
}

// Fails on an already-open connection or a null path. The path is copied first so that allocation
// failures are caught before SQLite is touched.
bool CEasySqlite::Open(const char *path, bool create, bool read_only, bool memory) {
  if (db_) {
    SetError("the database is already open");
    return false;
  }
  if (!path) {
    SetError("no database path");
    return false;
  }
  std::unique_ptr<char, FreeText> utf8(AnsiToUtf8(path, -1));
  if (!utf8) {
    SetError("out of memory");
    return false;
  }
  // Example: create with read-write gives SQLITE_OPEN_CREATE | SQLITE_OPEN_READWRITE. Read-only
  // selects SQLITE_OPEN_READONLY instead.
  const int flags = (create ? SQLITE_OPEN_CREATE : 0) |
                    (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                    (memory ? SQLITE_OPEN_MEMORY : 0);
  sqlite3 *db = nullptr;
  const int rc = sqlite3_open_v2(utf8.get(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SetMessage(db ? sqlite3_errmsg(db) : nullptr, rc);
    // SQLite hands out a handle even when the open fails.
    sqlite3_close(db);
    return false;
  }
  try {
    path_ = path;
  } catch (const std::bad_alloc &) {
    sqlite3_close(db);
    SetError("out of memory");
    return false;
  }
  db_ = db;
  // A timeout stored earlier by SetBusyTimeout takes effect now. Negative values are clamped to 0,
  // which leaves no busy handler.
  sqlite3_busy_timeout(db_, std::max(busy_timeout_ms_, 0));
  return true;
}

bool CEasySqlite::Close() {
  if (!db_) return false;
  // Statements must be finalized first; otherwise sqlite3_close returns SQLITE_BUSY. On failure
  // db_ stays set, so the connection remains usable and can be closed again.
  FinalizeStatements();
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    SetLastError(rc);
    return false;
  }
  db_ = nullptr;
  return true;
}

void CEasySqlite::SetBusyTimeout(int milliseconds) {
  // The value is kept for a later Open, so it can be set before the database exists.
  busy_timeout_ms_ = milliseconds;
  if (db_) sqlite3_busy_timeout(db_, std::max(milliseconds, 0));
}

// ---- Tables -------------------------------------------------------------------------

bool CEasySqlite::CreateTable(const char *table, const md::md_class *cls, const md::md_field *key) {
  if (!db_) return false;
  if (!table || !cls) {
    SetError("invalid argument");
    return false;
  }
  sql_.Clear();
  // Builds, for example, CREATE TABLE t ("id" smallint PRIMARY KEY, "tag" varchar(16));. Columns
  // follow field order, so Insert's positional values line up with them.
  bool ok = sql_.Append("CREATE TABLE %s (", table);
  bool first = true;
  for (uint32_t i = 0; i < cls->field_count; ++i) {
    const md::md_field *fld = &cls->fields[i];
    // String and class vectors get no column, matching IsStored.
    if (IsVector(fld) && !IsBlobVector(fld->type)) continue;
    const char *separator = first ? "" : ", ";
    if (IsVector(fld)) {
      ok = ok && sql_.Append("%s\"%s\" blob", separator, fld->name);
    } else if (fld->type == md::TYPE_CHAR) {
      ok = ok && sql_.Append("%s\"%s\" varchar(%u)", separator, fld->name, fld->count);
    } else if (const char *type = ColumnType(fld)) {
      ok = ok && sql_.Append("%s\"%s\" %s", separator, fld->name, type);
    } else {
      SetError(fld->type == md::TYPE_CLASS ? "a nested record has no column"
                                           : "a field type has no column");
      return false;
    }
    // key is compared by address, so it must point into cls->fields to mark a primary key.
    if (fld == key) ok = ok && sql_.Append(" PRIMARY KEY");
    first = false;
  }
  if (first) {
    // SQLite has no table without columns; say why instead of a syntax error.
    SetError("the record has no stored field: a table needs one column at least");
    return false;
  }
  // The first failed append makes every later step skip, so one check covers the whole build.
  ok = ok && sql_.Append(");\r\n");
  if (!ok) return BuildFailed();
  return Exec(sql_.GetText());
}

bool CEasySqlite::ClearTable(const char *table) {
  return table && ExecF("DELETE FROM `%s`", table);
}

bool CEasySqlite::DropTable(const char *table) {
  return table && ExecF("DROP TABLE IF EXISTS `%s`", table);
}

bool CEasySqlite::IsTableExist(const char *table) {
  if (!db_ || !table) return false;
  sql_.Clear();
  // The table name is bound rather than spliced in, so any name is matched literally.
  if (!sql_.Add({"SELECT COUNT(*) FROM `sqlite_master` WHERE `type` = 'table' and name=?;"})) {
    return BuildFailed();
  }
  sqlite3_stmt *stmt = Prepare();
  if (!stmt) return false;
  Lease lease(stmt);
  int rc = sqlite3_bind_text(stmt, 1, table, -1, SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  // The answer is true only when exactly one table row matches. A step error is recorded, and
  // false is returned.
  if (rc == SQLITE_ROW) return sqlite3_column_int(stmt, 0) == 1;
  if (rc != SQLITE_DONE) SetLastError(rc);
  return false;
}

// ---- Rows -----------------------------------------------------------------------------

int CEasySqlite::Count(const char *table, const char *where, std::span<const SqlBind> binds) {
  if (!db_) return -1;
  if (!table) {
    SetError("invalid argument");
    return -1;
  }
  sql_.Clear();
  // where is spliced in as raw SQL. Its ? marks are filled from binds in order.
  bool ok = sql_.Add({"SELECT count(*) FROM `", table, "`"});
  if (where) ok = ok && sql_.Add({" WHERE ", where});
  if (!ok) {
    BuildFailed();
    return -1;
  }
  int64_t rows = 0;
  // count(*) always yields a row, so any result other than 1 means preparing, binding or stepping
  // failed.
  return StepFirst(binds, {&rows, 1}, nullptr) == 1 ? static_cast<int>(rows) : -1;
}

int CEasySqlite::Insert(const char *table, const md::md_class *cls, const void *records,
                        int count) {
  if (!db_) return -1;
  if (!table || !cls || count < 0 || (count > 0 && !records)) {
    SetError("invalid argument");
    return -1;
  }
  // Turns off synchronous writes only outside a transaction. Inside a transaction the caller's
  // setting stands.
  SyncOff();
  // One group of marks per record: "(?, ?, ...)".
  CEasyStrBuf group;
  bool marks = group.AppendN("(", 1);
  int columns = 0;
  for (uint32_t i = 0; i < cls->field_count; ++i) {
    if (!IsStored(&cls->fields[i])) continue;
    // One mark per stored column, giving for example (?, ?, ?) for three stored fields.
    marks = marks && group.AppendN(columns ? ", ?" : "?", -1);
    ++columns;
  }
  if (!(marks && group.AppendN(")", 1))) {
    BuildFailed();
    return -1;
  }

  int changed = 0;
  // Records go in batches of kInsertBatch rows per statement. Only the last batch can be shorter,
  // and it gets its own statement text.
  for (int start = 0; start < count; start += kInsertBatch) {
    const int rows = std::min(kInsertBatch, count - start);
    sql_.Clear();
    bool ok = sql_.Add({"insert into `", table, "` values "});
    // Example: two rows of three columns give insert into `t` values (?, ?, ?), (?, ?, ?); with
    // binds 1 to 6.
    for (int r = 0; r < rows; ++r) ok = ok && sql_.Add({r ? ", " : "", group.GetText()});
    ok = ok && sql_.Add({";"});
    if (!ok) {
      BuildFailed();
      // A batch that cannot be built or prepared is skipped. Later batches still run, so the
      // returned count can be below count.
      continue;
    }
    sqlite3_stmt *stmt = Prepare();
    if (!stmt) continue;
    Lease lease(stmt);
    // Indexes follow the columns, running on across the records of the batch.
    int index = 1;
    for (int r = 0; r < rows && ok; ++r) {
      const void *record = RecordAt(records, cls, start + r);
      for (uint32_t i = 0; i < cls->field_count && ok; ++i) {
        const md::md_field *fld = &cls->fields[i];
        if (IsStored(fld)) ok = BindValue(stmt, index++, fld, FieldOf(record, fld));
      }
    }
    // sqlite3_changes counts the rows of this batch; summing them gives the total inserted.
    if (ok && StepToEnd(stmt) == SQLITE_DONE) changed += sqlite3_changes(db_);
  }
  return changed;
}

int CEasySqlite::Update(const char *table, const md::md_class *cls, const md::md_field *key,
                        const void *records, int count) {
  if (!db_) return -1;
  if (!table || !cls || !key || count < 0 || (count > 0 && !records)) {
    SetError("invalid argument");
    return -1;
  }
  SyncOff();
  sql_.Clear();
  // Every stored field other than the key gets a mark in field order. The key's mark comes last,
  // in the WHERE clause.
  bool ok = sql_.Append("UPDATE `%s` SET", table);
  bool first = true;
  for (uint32_t i = 0; i < cls->field_count; ++i) {
    const md::md_field *fld = &cls->fields[i];
    if (fld == key || !IsStored(fld)) continue;
    ok = ok && sql_.Append("%s `%s` = ?", first ? "" : ", ", fld->name);
    first = false;
  }
  // With n non-key columns the key is bound at index n + 1.
  ok = ok && sql_.Append(" WHERE `%s` = ?;", key->name);
  if (!ok) {
    BuildFailed();
    return -1;
  }

  int changed = 0;
  for (int r = 0; r < count; ++r) {
    // The text is the same for every record, so the kept statement serves all.
    sqlite3_stmt *stmt = Prepare();
    if (!stmt) continue;
    Lease lease(stmt);
    const void *record = RecordAt(records, cls, r);
    int index = 1;
    ok = true;
    for (uint32_t i = 0; i < cls->field_count && ok; ++i) {
      const md::md_field *fld = &cls->fields[i];
      if (fld != key && IsStored(fld)) ok = BindValue(stmt, index++, fld, FieldOf(record, fld));
    }
    // A record whose key matches no row changes nothing and adds 0.
    ok = ok && BindValue(stmt, index, key, FieldOf(record, key));
    if (ok && StepToEnd(stmt) == SQLITE_DONE) changed += sqlite3_changes(db_);
  }
  return changed;
}

int CEasySqlite::Delete(const char *table, const md::md_class * /*cls*/, const md::md_field *key,
                        const void *key_value) {
  if (!db_) return -1;
  if (!table || !key || !key_value) {
    SetError("invalid argument");
    return -1;
  }
  SyncOff();
  sql_.Clear();
  // The key column name is spliced in as given. Only the value is bound.
  if (!sql_.Append("DELETE FROM `%s`  WHERE %s = ?;", table, key->name)) {
    BuildFailed();
    return -1;
  }
  sqlite3_stmt *stmt = Prepare();
  if (!stmt) return -1;
  Lease lease(stmt);
  if (!BindValue(stmt, 1, key, key_value) || StepToEnd(stmt) != SQLITE_DONE) return -1;
  return sqlite3_changes(db_);
}

md::md_object *CEasySqlite::Select(int *count, const char *table, const md::md_class *cls,
                                   const char *columns, const char *where,
                                   std::span<const SqlBind> binds) {
  // count is zeroed before any check, so a caller sees 0 on every failure.
  if (count) *count = 0;
  if (!db_) return nullptr;
  if (!count || !table || !cls) {
    SetError("invalid argument");
    return nullptr;
  }
  sql_.Clear();
  bool ok = sql_.Add({"SELECT ", columns ? columns : "*", " FROM `", table, "`"});
  if (where) ok = ok && sql_.Add({" WHERE ", where});
  if (!ok) {
    BuildFailed();
    return nullptr;
  }
  // The kept entry also carries the column-to-field map from the last use of this statement text.
  CachedStatement *kept = PrepareKept();
  if (!kept) return nullptr;
  sqlite3_stmt *stmt = kept->stmt;
  Lease lease(stmt);
  // Each SqlBind fills the next ? mark, starting at 1.
  if (!BindAll(stmt, binds)) return nullptr;

  std::vector<md::md_object> &rows = rows_;
  std::vector<const md::md_field *> &fields = kept->fields;
  rows.clear();
  // Releases every record built so far before failing, so a failed selection leaves nothing
  // allocated.
  const auto fail = [&rows](CEasySqlite *self) -> md::md_object * {
    for (md::md_object &row : rows) row.Release();
    rows.clear();
    self->SetError("out of memory");
    return nullptr;
  };
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // Columns are matched to fields by exact name (others are ignored) once
    // the first row is there: a kept statement is compiled again at its first
    // step when the table changed, and only then has its current columns.
    const int compiled = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    // The map is rebuilt when the class differs or the statement was recompiled. kept->cls is
    // cleared first, so a failure part way never leaves a stale map marked valid.
    if (rows.empty() && (kept->cls != cls || kept->compiled != compiled)) {
      kept->cls = nullptr;
      try {
        fields.resize(static_cast<size_t>(std::max(sqlite3_column_count(stmt), 0)));
      } catch (const std::bad_alloc &) {
        return fail(this);
      }
      for (size_t i = 0; i < fields.size(); ++i) {
        fields[i] = md::find_fld(cls, sqlite3_column_name(stmt, static_cast<int>(i)));
      }
      kept->cls = cls;
      kept->compiled = compiled;
    }
    // Each row starts as a new record, so columns that are absent or NULL keep the record's
    // initial values.
    md::md_object row{cls, cls->new_record()};
    if (!row.obj) return fail(this);
    try {
      rows.push_back(row);
    } catch (const std::bad_alloc &) {
      row.Release();
      return fail(this);
    }
    // A column with no field of the same name maps to null and is skipped.
    const int n = std::min(sqlite3_data_count(stmt), static_cast<int>(fields.size()));
    for (int i = 0; i < n; ++i) {
      if (const md::md_field *fld = fields[i]) {
        ReadColumn(stmt, i, fld, static_cast<char *>(row.obj) + fld->offset);
      }
    }
  }
  // A failing step ends the rows; those read so far are handed out.
  if (rc != SQLITE_DONE) SetLastError(rc);
  // No rows returns null with *count at 0, the same as a failure; the last error tells the two
  // apart.
  if (rows.empty()) return nullptr;
  md::md_object *array = md::new_objects(static_cast<int>(rows.size()));
  if (!array) return fail(this);
  std::copy(rows.begin(), rows.end(), array);
  *count = static_cast<int>(rows.size());
  rows.clear();
  // A large selection does not keep its list's memory.
  if (rows.capacity() > 256) std::vector<md::md_object>().swap(rows);
  return array;
}

// ---- Statements -----------------------------------------------------------------------

bool CEasySqlite::Exec(const char *sql) {
  if (!db_ || !sql) return false;
  char *message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return true;
  SetMessage(message, rc);
  sqlite3_free(message);
  return false;
}

// Unlike the other Exec, this form prepares the text once through the cache, so only its first
// statement runs.
bool CEasySqlite::Exec(const char *sql, std::span<const SqlBind> binds) {
  if (!db_ || !sql) return false;
  SyncOff();
  sql_.Clear();
  if (!sql_.Add({sql})) return BuildFailed();
  sqlite3_stmt *stmt = Prepare();
  if (!stmt) return false;
  Lease lease(stmt);
  return BindAll(stmt, binds) && StepToEnd(stmt) == SQLITE_DONE;
}

bool CEasySqlite::ExecF(const char *fmt, ...) {
  if (!db_ || !fmt) return false;
  sql_.Clear();
  va_list args;
  va_start(args, fmt);
  const bool ok = sql_.Add({SyncOffPrefix()}) && sql_.AppendV(fmt, args);
  va_end(args);
  if (!ok) return BuildFailed();
  return Exec(sql_.GetText());
}

int CEasySqlite::GetChanges() const {
  // SQLite's count for the most recent INSERT, UPDATE or DELETE, or -1 when not open.
  return db_ ? sqlite3_changes(db_) : -1;
}

int CEasySqlite::SelectFirst(const char *sql, std::span<const SqlBind> binds, int64_t *number,
                             std::string *text) {
  if (!db_) return -1;
  if (!sql || !number) {
    SetError("invalid argument");
    return -1;
  }
  if (!SetQuery(sql)) return -1;
  // Returns 1 with the first row, 0 when there is none, and -1 on failure. number receives column
  // 0, and text receives column 1 when given.
  return StepFirst(binds, {number, 1}, text);
}

int CEasySqlite::SelectFirstNumbers(const char *sql, std::span<const SqlBind> binds,
                                    std::span<int64_t> numbers) {
  if (!db_) return -1;
  if (!sql || numbers.empty()) {
    SetError("invalid argument");
    return -1;
  }
  if (!SetQuery(sql)) return -1;
  // Column i goes into numbers[i]. Only the first row is read.
  return StepFirst(binds, numbers, nullptr);
}

bool CEasySqlite::SetQuery(const char *sql) {
  sql_.Clear();
  // Gives true when the text was stored. Otherwise BuildFailed records the error and the call
  // yields false.
  return sql_.Add({sql}) || BuildFailed();
}

int CEasySqlite::StepFirst(std::span<const SqlBind> binds, std::span<int64_t> numbers,
                           std::string *text) {
  // Works on the text already placed in sql_ by its caller.
  sqlite3_stmt *stmt = Prepare();
  if (!stmt) return -1;
  Lease lease(stmt);
  if (!BindAll(stmt, binds)) return -1;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) {
    SetLastError(rc);
    return -1;
  }
  const int count = static_cast<int>(numbers.size());
  // The result columns are read in order. A column beyond the result set reads as 0.
  for (int i = 0; i < count; ++i) numbers[static_cast<size_t>(i)] = sqlite3_column_int64(stmt, i);
  if (!text) return 1;
  // The text comes from the column right after the numbers. With two numbers, that is column 2.
  const char *bytes = reinterpret_cast<const char *>(sqlite3_column_text(stmt, count));
  const size_t len = bytes ? static_cast<size_t>(sqlite3_column_bytes(stmt, count)) : 0;
  try {
    text->reserve(len + 1);
    text->assign(bytes ? bytes : "", len);
  } catch (const std::bad_alloc &) {
    SetError("out of memory");
    return -1;
  }
  return 1;
}

int CEasySqlite::SelectNumbers(const char *sql, std::span<const SqlBind> binds,
                               std::vector<int64_t> *numbers) {
  if (!db_) return -1;
  if (!sql || !numbers) {
    SetError("invalid argument");
    return -1;
  }
  if (!SetQuery(sql)) return -1;
  sqlite3_stmt *stmt = Prepare();
  if (!stmt) return -1;
  Lease lease(stmt);
  if (!BindAll(stmt, binds)) return -1;
  int rows = 0;
  int rc = 0;
  try {
    // Values are appended after whatever numbers already holds. The return value counts only this
    // call's rows, even if an allocation failure leaves some appended.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      numbers->push_back(sqlite3_column_int64(stmt, 0));
      ++rows;
    }
  } catch (const std::bad_alloc &) {
    SetError("out of memory");
    return -1;
  }
  if (rc != SQLITE_DONE) {
    SetLastError(rc);
    return -1;
  }
  return rows;
}

SqlBind CEasySqlite::Int64(const int64_t *value) {
  // Binding reads only a field's kind and width.
  static constexpr md::md_field kInt64 = [] {
    md::md_field field{};
    field.name = "int64";
    field.type = md::TYPE_INT64;
    field.type_name = "int64";
    field.elem_size = sizeof(int64_t);
    field.count = 1;
    return field;
  }();
  return {&kInt64, value};
}

void CEasySqlite::FormatValue(const md::md_field *fld, const void *value, CEasyStrBuf *out) {
  if (!out) return;
  out->Clear();
  // out is always cleared first, so null input or a vector field leaves it empty.
  if (!fld || !value || IsVector(fld)) return;
  switch (fld->type) {
    case md::TYPE_CHAR:
      AppendQuoted(out, static_cast<const char *>(value), CharsLen(value, fld));
      break;
    case md::TYPE_STRING: {
      const std::string *text = static_cast<const std::string *>(value);
      AppendQuoted(out, text->data(), text->size());
      break;
    }
    // Decimal by the field's signedness; reals as "%f" in the C locale.
    case md::TYPE_SHORT:
    case md::TYPE_INT:
    case md::TYPE_LONG:
    case md::TYPE_INT64:
    case md::TYPE_FLOAT:
    case md::TYPE_DOUBLE:
      md::fld_to_string(value, fld, out);
      break;
    case md::TYPE_TIME_T: {
      // The literal of a time of 0 or less is the 1970 text, as it always was.
      char text[32];
      // Negative times are clamped to 0 before formatting.
      TimeToTextBuf(text, sizeof text, std::max<int64_t>(LoadInt(value, 4, false), 0));
      out->Format("'%s'", text);
      break;
    }
    case md::TYPE_BOOL:
    case md::TYPE_ENUM:
    case md::TYPE_GUID: {
      CEasyStrBuf text;
      md::fld_to_string(value, fld, &text);
      AppendQuoted(out, text.GetText(), static_cast<size_t>(text.GetLength()));
      break;
    }
    case md::TYPE_POINTER:
      // Example: 0x1A2B is written as '0X00001A2B'.
      out->Format("'0X%08X'", static_cast<unsigned>(LoadInt(value, fld->elem_size, true)));
      break;
    default:
      break;
  }
}

void CEasySqlite::SetLastError(int code) {
  SetMessage(db_ ? sqlite3_errmsg(db_) : nullptr, code);
}

bool CEasySqlite::IsBlobVector(int element_type) {
  // Strings and nested classes cannot be laid out as raw bytes, so their vectors get no column.
  return element_type != md::TYPE_STRING && element_type != md::TYPE_CLASS;
}

// ---- Helpers --------------------------------------------------------------------------

void CEasySqlite::SetError(const char *text) {
  // Code 0 marks an error raised here rather than by SQLite. If copying the text fails, the
  // message is left empty.
  last_error_code_ = 0;
  try {
    last_error_ = text;
  } catch (const std::bad_alloc &) {
    last_error_.clear();
  }
}

void CEasySqlite::SetMessage(const char *message, int code) {
  if (message && *message) {
    SetError(message);
  } else {
    // Without a message from SQLite, the numeric code becomes the text, for example "5".
    SetError(std::to_string(code).c_str());
  }
  // The connection's extended code when it names this failure.
  const int extended = db_ ? sqlite3_extended_errcode(db_) : code;
  // A primary code is the low byte of the extended code. So busy (5) with extended 517 keeps 517;
  // when the low bytes differ, the connection's code belongs to some other failure, and code is
  // kept.
  last_error_code_ = (extended & 0xff) == (code & 0xff) ? extended : code;
}

bool CEasySqlite::BuildFailed() {
  SetError("the statement text cannot grow");
  return false;
}

sqlite3_stmt *CEasySqlite::Prepare() {
  CachedStatement *kept = PrepareKept();
  return kept ? kept->stmt : nullptr;
}

// Every call advances use_clock_, including calls that reuse an entry, so last_use orders entries
// by their latest use.
CEasySqlite::CachedStatement *CEasySqlite::PrepareKept() {
  const char *text = sql_.GetText();
  ++use_clock_;
  for (CachedStatement &kept : statements_) {
    if (kept.text == text) {
      kept.last_use = use_clock_;
      return &kept;
    }
  }
  sqlite3_stmt *stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, text, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    SetLastError(rc);
    return nullptr;
  }
  if (!stmt) {
    SetError("no statement");
    return nullptr;
  }
  // When the cache is full, the entry with the smallest last_use is finalized and removed before
  // the new one is added.
  if (statements_.size() >= kMaxCachedStatements) {
    auto oldest = std::min_element(
        statements_.begin(), statements_.end(),
        [](const CachedStatement &a, const CachedStatement &b) { return a.last_use < b.last_use; });
    sqlite3_finalize(oldest->stmt);
    statements_.erase(oldest);
  }
  try {
    // compiled starts at -1 with no class, so the first Select that uses this entry always builds
    // its column map.
    statements_.push_back({text, stmt, use_clock_, nullptr, -1, {}});
  } catch (const std::bad_alloc &) {
    sqlite3_finalize(stmt);
    SetError("out of memory");
    return nullptr;
  }
  return &statements_.back();
}

void CEasySqlite::FinalizeStatements() {
  // Called before close and from the destructor. It leaves the cache empty.
  for (CachedStatement &kept : statements_) sqlite3_finalize(kept.stmt);
  statements_.clear();
}

void CEasySqlite::SyncOff() {
  if (sqlite3_get_autocommit(db_)) Exec(kSyncOff);
}

const char *CEasySqlite::SyncOffPrefix() const {
  return sqlite3_get_autocommit(db_) ? "PRAGMA synchronous = OFF; " : "";
}

bool CEasySqlite::BindAll(sqlite3_stmt *stmt, std::span<const SqlBind> binds) {
  int index = 1;
  for (const SqlBind &bind : binds) {
    // A bind with no descriptor or no value fails the whole call before anything is stepped.
    if (!bind.fld || !bind.value) {
      SetError("invalid argument");
      return false;
    }
    if (!BindValue(stmt, index++, bind.fld, bind.value)) return false;
  }
  return true;
}

bool CEasySqlite::BindValue(sqlite3_stmt *stmt, int index, const md::md_field *fld,
                            const void *value) {
  int rc = SQLITE_OK;
  if (IsVector(fld)) {
    if (!IsBlobVector(fld->type)) return true;
    // The records outlive the step, so SQLite reads the bytes where they lie.
    void *vec = const_cast<void *>(value);
    const int n = fld->vec_size(vec);
    // An empty vector passes a null pointer, which SQLite binds as NULL; ReadColumn then leaves
    // the vector as it is.
    rc = sqlite3_bind_blob64(stmt, index, n > 0 ? fld->vec_at(vec, 0) : nullptr,
                             sqlite3_uint64{fld->elem_size} * static_cast<sqlite3_uint64>(n),
                             SQLITE_STATIC);
  } else {
    switch (fld->type) {
      case md::TYPE_CHAR:
        // Char arrays are copied by SQLite, bounded by CharsLen so an unterminated array does not
        // overrun.
        rc = sqlite3_bind_text64(stmt, index, static_cast<const char *>(value),
                                 CharsLen(value, fld), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      // 32-bit integers, an unsigned value of 2^31 or more as its negative
      // twin, as the file has always held them.
      case md::TYPE_SHORT:
      case md::TYPE_INT:
      case md::TYPE_LONG:
      case md::TYPE_POINTER:
        // Example: an unsigned 0x80000000 is stored as -2147483648.
        rc = sqlite3_bind_int(
            stmt, index, static_cast<int32_t>(LoadInt(value, fld->elem_size, fld->is_unsigned)));
        break;
      case md::TYPE_INT64:
        rc = sqlite3_bind_int64(stmt, index, LoadInt(value, sizeof(int64_t), false));
        break;
      case md::TYPE_FLOAT:
      case md::TYPE_DOUBLE:
        rc = sqlite3_bind_double(stmt, index, LoadReal(value, fld));
        break;
      case md::TYPE_STRING: {
        const std::string *text = static_cast<const std::string *>(value);
        // Bound in place. The Lease clears the binding before the string could change.
        rc = sqlite3_bind_text64(stmt, index, text->data(), text->size(), SQLITE_STATIC,
                                 SQLITE_UTF8);
        break;
      }
      // Text forms shared with the other record codecs: "true"/"false", the
      // UTC time text ('' for 0), the item name, the lower-case GUID.
      case md::TYPE_BOOL:
      case md::TYPE_TIME_T:
      case md::TYPE_ENUM:
      case md::TYPE_GUID:
        // value_text_ is reused by every bind, so SQLITE_TRANSIENT makes SQLite copy the text
        // before the next bind overwrites it.
        md::fld_to_string(value, fld, &value_text_);
        rc = sqlite3_bind_text(stmt, index, value_text_.GetText(), value_text_.GetLength(),
                               SQLITE_TRANSIENT);
        break;
      default:
        // Any other type is stored as NULL.
        rc = sqlite3_bind_null(stmt, index);
        break;
    }
  }
  if (rc != SQLITE_OK) {
    SetLastError(rc);
    return false;
  }
  return true;
}

int CEasySqlite::StepToEnd(sqlite3_stmt *stmt) {
  int rc;
  // Result rows are discarded. Only the final code matters, and anything other than SQLITE_DONE is
  // recorded as the last error.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) SetLastError(rc);
  return rc;
}
