// The object store: records kept as rows of one SQLite database file. A table
// is made from an md class (one column per stored field, named like the
// field, in descriptor order); records are inserted, updated, deleted and
// selected with statements built from the field descriptors.
//
// Usage:
//   CEasySqlite store(root);                       // root may be null
//   if (!store.Open("data.db", true, false, false)) puts(store.GetLastError());
//   store.CreateTable("tb_x", &md::class_of<tb_x>(), key_fld);
//   store.Insert("tb_x", cls, records, n);          // rows changed, -1 closed
//   const SqlBind binds[] = {{status_fld, &status}};
//   int count = 0;
//   md::md_object *rows = store.Select(&count, "tb_x", cls, "*", "`status` = ?", binds);
//   ... md::release_objects(rows, count);
//   store.Exec("BEGIN IMMEDIATE;"); ... store.Exec("COMMIT;");  // writes inside work
//   store.Close();                                  // the owner closes
//
// Values never enter statement text: every value travels as a bound '?'
// parameter, in the form Insert writes it (see SqlBind), so a where value
// compares equal to the stored one whatever bytes it holds. Only identifiers
// from descriptors and fixed texts are formatted into statements. FormatValue
// stays for callers that need an SQL literal.
//
// Stored fields: every field but a nested record and a vector of texts or
// records; any other vector is one blob of its elements' bytes. Stored forms:
// char arrays as text, bools as "true"/"false", integers as integers, times as
// "YYYY-MM-DD hh:mm:ss" UTC text ('' for 0), enumerations by item name, GUIDs
// as lower-case text.
//
// Writes switch the connection to "PRAGMA synchronous = OFF" first (outside a
// transaction only: SQLite refuses the change inside one; the setting stays
// from the writes before). Every Open sets a busy time-out (SetBusyTimeout, 5 s by default), so
// a write waits while another process holds the file instead of failing at
// once. Prepared statements are kept by their text and reused.
//
// No locks: the owner serialises calls; one store per connection. Failures are
// results (false, -1, null) with the text in GetLastError; nothing is logged.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/md_object.h"
#include "common/str_buf.h"
#include "md/md.h"

struct sqlite3;
struct sqlite3_stmt;
class IStrovaRoot;
class IEasyTextBuffer;

// One value for a '?' of a where text, bound as Insert binds that field: value
// points at a value of the field's type, as it lies in a record (a char array's
// bytes, a std::string, a 4-byte enum, the vector of a blob vector ...). The
// value must live until the call returns.
struct SqlBind {
  const md::md_field *fld;
  const void *value;
};

// A new NUL-terminated copy of the first len bytes of text (len < 0: all of
// it), freed by the caller with std::free; null for null text or when memory
// runs out. The system code page is UTF-8, so the text is copied unchanged.
char *AnsiToUtf8(const char *text, int len);

class CEasySqlite {
 public:
  static constexpr int kDefaultBusyTimeoutMs = 5000;
  // Records per insert statement.
  static constexpr int kInsertBatch = 10;

  // Closed, empty path and error; the statement buffer comes from the root's
  // NewTextBuffer, or is the store's own CEasyStrBuf when there is no root or
  // it gives none.
  explicit CEasySqlite(IStrovaRoot *root);
  // Owners close first; a connection still open is closed here so it is
  // never lost.
  ~CEasySqlite();
  CEasySqlite(const CEasySqlite &) = delete;
  CEasySqlite &operator=(const CEasySqlite &) = delete;

  // ---- Connection -------------------------------------------------------------

  // Opens path (create: make the file when missing; read_only: else read-write;
  // memory: an in-memory database), then sets the busy time-out. False when
  // the store is already open (that connection stays as it is), or when SQLite
  // refuses; the store then stays closed.
  bool Open(const char *path, bool create, bool read_only, bool memory);
  // False when not open or when SQLite cannot close; else closed, true.
  bool Close();
  bool IsOpen() const { return db_ != nullptr; }

  // Milliseconds a statement waits for a lock another connection holds; set
  // on the open connection at once and by every later Open. 0 or less: no
  // waiting.
  void SetBusyTimeout(int milliseconds);
  int GetBusyTimeout() const { return busy_timeout_ms_; }

  // ---- Tables -----------------------------------------------------------------

  // "CREATE TABLE <table> (<column definitions>);\r\n", the key's definition
  // followed by " PRIMARY KEY" (key may be null). False, nothing run, when cls
  // has a nested record field, a field type with no column type, or no
  // stored field at all.
  bool CreateTable(const char *table, const md::md_class *cls, const md::md_field *key);
  bool ClearTable(const char *table);
  bool DropTable(const char *table);
  // The table exists (its name is bound, so any name is safe); false also on
  // an SQLite error (GetLastError tells).
  bool IsTableExist(const char *table);

  // ---- Rows -------------------------------------------------------------------

  // Rows of table matching where (null: all), its '?' marks taking binds in
  // order; -1 on error.
  int Count(const char *table, const char *where = nullptr, std::span<const SqlBind> binds = {});

  // count records of cls lying cls->size bytes apart, inserted 10 per
  // statement; the rows inserted (a statement that cannot be prepared or
  // fails adds 0, the others still run); -1 when not open or the arguments
  // are unusable. Blobs are read in place: the records must stay unchanged
  // until the call returns.
  int Insert(const char *table, const md::md_class *cls, const void *records, int count);
  // Each record rewritten by its key field, one statement per record; the rows
  // changed; -1 when not open or the arguments are unusable.
  int Update(const char *table, const md::md_class *cls, const md::md_field *key,
             const void *records, int count);
  // Deletes the rows whose key equals *key_value (bound); the rows deleted, -1
  // on error.
  int Delete(const char *table, const md::md_class *cls, const md::md_field *key,
             const void *key_value);

  // "SELECT <columns> FROM `<table>` [WHERE <where>]" (columns null: "*"),
  // the '?' marks of where taking binds in order. Each result column fills the
  // field of exactly its name (others are ignored; NULL leaves the field
  // zero). A new array of *count objects in row order, freed with
  // md::release_objects; null with *count 0 when there is no row, on error or
  // when closed. A step that fails ends the rows (GetLastError tells).
  md::md_object *Select(int *count, const char *table, const md::md_class *cls, const char *columns,
                        const char *where = nullptr, std::span<const SqlBind> binds = {});

  // ---- Statements -------------------------------------------------------------

  // Runs the statements of sql; false when not open or on failure.
  bool Exec(const char *sql);
  // Runs one statement, its '?' marks taking binds in order, after
  // "PRAGMA synchronous = OFF;" as every write does; result rows are
  // discarded. False when not open or on failure.
  bool Exec(const char *sql, std::span<const SqlBind> binds);
  // "PRAGMA synchronous = OFF; " followed by the formatted statement, run by
  // Exec. Only for identifiers and fixed texts: values go through the bound
  // forms.
  bool ExecF(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // Rows changed by the last statement that ran; -1 when not open.
  int GetChanges() const;

  // Runs one query, its '?' marks taking binds in order, and reads its first
  // row: *number := column 0 as a 64-bit integer; when text is not null,
  // *text := column 1's bytes as text (NULL: empty), with room reserved for
  // one more byte. 1 when a row came, 0 when none, -1 on error or when
  // closed (GetLastError tells).
  int SelectFirst(const char *sql, std::span<const SqlBind> binds, int64_t *number,
                  std::string *text = nullptr);
  // As SelectFirst, reading the first row's first numbers.size() columns as 64-bit
  // integers (NULL: 0), for several aggregates of one scan.
  int SelectFirstNumbers(const char *sql, std::span<const SqlBind> binds,
                         std::span<int64_t> numbers);
  // Runs one query, its '?' marks taking binds in order, and appends column 0
  // of every row as a 64-bit integer (NULL: 0) to *numbers. The rows read, -1
  // on error or when closed (GetLastError tells; the rows before stay).
  int SelectNumbers(const char *sql, std::span<const SqlBind> binds, std::vector<int64_t> *numbers);
  // A bind for a 64-bit integer that lies in no record (a rowid, a count);
  // *value must live until the call that binds it returns.
  static SqlBind Int64(const int64_t *value);

  // out := the SQL literal of the value (quoted text with every "'" doubled,
  // 'true'/'false', decimal numbers, '<UTC time text>', '<enum name>',
  // '<lower-case GUID>', '0X%08X' for a pointer); empty for a nested record.
  static void FormatValue(const md::md_field *fld, const void *value, CEasyStrBuf *out);
  // last_error := SQLite's message for the connection, else code in decimal.
  void SetLastError(int code);
  // A vector of this element type is stored as one blob: all but texts and
  // records.
  static bool IsBlobVector(int element_type);

  const char *GetLastError() const { return last_error_.c_str(); }
  // SQLite's result code (extended) of the failure GetLastError tells; 0 when
  // that failure was no result of SQLite's (a bad argument, no memory here).
  int GetLastErrorCode() const { return last_error_code_; }
  const char *GetPath() const { return path_.c_str(); }
  // The connection, null while closed; for callers that need SQLite directly.
  sqlite3 *GetDb() const { return db_; }

 private:
  // The statement text being built: the root's buffer, or the store's own.
  class SqlText {
   public:
    explicit SqlText(IStrovaRoot *root);
    ~SqlText();
    SqlText(const SqlText &) = delete;
    SqlText &operator=(const SqlText &) = delete;

    void Clear();
    bool Append(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    bool AppendV(const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));
    // Appends the texts as they are (no format to parse: the hot statements).
    bool Add(std::initializer_list<const char *> texts);
    const char *GetText();
    bool FromRoot() const { return root_buffer_ != nullptr; }

   private:
    std::unique_ptr<IEasyTextBuffer> root_buffer_;  // destroyed through its interface
    CEasyStrBuf own_buffer_;
  };

  struct CachedStatement {
    std::string text;
    sqlite3_stmt *stmt;
    uint64_t last_use;
    // Select's match of the result columns to the fields of cls, good while
    // SQLite has not compiled the statement again (its count of that).
    const md::md_class *cls = nullptr;
    int compiled = -1;
    std::vector<const md::md_field *> fields;
  };
  class Lease;

  // The prepared statement of the text in sql_ (from the cache, or prepared
  // and kept); null with last_error set when it cannot be prepared.
  CachedStatement *PrepareKept();
  sqlite3_stmt *Prepare();
  // sql_ := sql; false, the error set, when it cannot be built.
  bool SetQuery(const char *sql);
  // SelectFirst's reading of the text in sql_: numbers from column 0 on, then
  // when text is not null the next column as text.
  int StepFirst(std::span<const SqlBind> binds, std::span<int64_t> numbers, std::string *text);
  void FinalizeStatements();
  // "PRAGMA synchronous = OFF;" by Exec, unless a transaction is open.
  void SyncOff();
  // The text prefix that does the same inside ExecF: "" within a transaction.
  const char *SyncOffPrefix() const;
  bool BindAll(sqlite3_stmt *stmt, std::span<const SqlBind> binds);
  bool BindValue(sqlite3_stmt *stmt, int index, const md::md_field *fld, const void *value);
  // Steps stmt to its end: SQLITE_DONE, or the failing code with last_error set.
  int StepToEnd(sqlite3_stmt *stmt);
  // last_error := text; never throws.
  void SetError(const char *text);
  // last_error := SQLite's message, or the code in decimal when it has none.
  void SetMessage(const char *message, int code);
  // Records that the statement text could not be built; false.
  bool BuildFailed();

  sqlite3 *db_ = nullptr;
  std::string path_;
  std::string last_error_;
  int last_error_code_ = 0;
  SqlText sql_;
  IStrovaRoot *root_;
  int busy_timeout_ms_ = kDefaultBusyTimeoutMs;
  std::vector<CachedStatement> statements_;
  uint64_t use_clock_ = 0;
  CEasyStrBuf value_text_;  // text forms of bound values
  // Select's row list, kept so a select allocates only its records.
  std::vector<md::md_object> rows_;
};
