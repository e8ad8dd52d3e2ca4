/*
 * Exercises CEasySqlite, a store that maps md classes such as SqRow onto SQLite tables, against
 * real database files in a temporary directory. Most tests use the EasySqliteTest fixture. Before
 * each test it opens store.db and creates sq_row keyed by id, and afterwards it closes the store;
 * a few tests build their own stores without a root. StatementTrace hooks SQLite's statement trace
 * so a test can check the exact SQL the store runs, while QueryText reads raw column values
 * straight from the connection to check the forms written to the file. Rows owns the md_object
 * array a Select returns, and ExpectSameRow compares only the fields the store keeps.
 */
#include "common/easy_sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/md_object.h"
#include "common/md_text.h"
#include "common/str_buf.h"
#include "md_packages/sq_store_pkg.h"
#include "md_round_trip.h"
#include "strova_root.h"
#include "temp_dir.h"
#include "test_clock.h"

namespace easy_sqlite_test {
namespace {

// Class descriptors looked up once for the two record types the tests store; kPackages is the
// package list MdRoundTrip compares through.
const md::md_class &kRow = md::class_of<SqRow>();
const md::md_class &kPart = md::class_of<SqPart>();
const md::md_package *const kPackages[] = {&sq_store_pkg::package()};

// Looks a field up by name on cls, SqRow's class by default. A missing name records a failure
// naming the field but still returns nullptr, so the caller fails further on.
const md::md_field *Fld(const char *name, const md::md_class &cls = kRow) {
  const md::md_field *fld = md::find_fld(&cls, name);
  EXPECT_NE(fld, nullptr) << name;
  return fld;
}

// The fields the store keeps: all but the vectors of texts and records.
bool Stored(const md::md_field &fld) {
  // Scalar fields always count; a vector counts only when IsBlobVector accepts its element type.
  // Here that keeps vec_data and vec_ids and drops vec_notes and vec_parts, giving the 15 columns
  // for 17 fields the insert test expects.
  return fld.container != md::CONTAINER_VECTOR || CEasySqlite::IsBlobVector(fld.type);
}

// The SQL of every statement the connection starts, in order.
class StatementTrace {
 public:
  // Registers OnStatement for statement-start events with this object as context; the destructor
  // clears the callback so SQLite never calls into a destroyed trace.
  explicit StatementTrace(sqlite3 *db) : db_(db) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementTrace::OnStatement, this);
  }
  ~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }

  // Collected SQL in start order; tests compare it whole or by index.
  std::vector<std::string> lines;

 private:
  // For SQLITE_TRACE_STMT the last argument is the prepared statement's text, unexpanded, which is
  // why bound values show as ? marks in the expected lines.
  static int OnStatement(unsigned, void *self, void *, void *sql) {
    static_cast<StatementTrace *>(self)->lines.emplace_back(static_cast<const char *>(sql));
    return 0;
  }
  sqlite3 *db_;
};

// The rows a Select hands out, released with the test.
struct Rows {
  // The array and length Select filled in; the destructor releases them even when a later
  // assertion ends the test early.
  md::md_object *array = nullptr;
  int count = 0;
  ~Rows() { md::release_objects(array, count); }
  // Casts each element's obj to SqRow, so a Rows only suits selects of kRow; i is not checked
  // against count.
  const SqRow &operator[](int i) const { return *static_cast<const SqRow *>(array[i].obj); }
};

// One text value of the first row of a query run by SQLite itself.
std::string QueryText(sqlite3 *db, const char *sql) {
  // Runs on the raw handle, bypassing the store, and reports each failure as a bracketed marker so
  // a mismatch shows in the EXPECT_EQ message.
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return "<prepare failed>";
  std::string text = "<no row>";
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char *value = sqlite3_column_text(stmt, 0);
    // A NULL column gives a null pointer here, told apart from an empty text by the <null> marker.
    text = value ? reinterpret_cast<const char *>(value) : "<null>";
  }
  sqlite3_finalize(stmt);
  return text;
}

GUID MakeGuid(uint32_t data1) {
  // Only the first part varies, so GUIDs from different data1 differ while the fixed tail shows up
  // unchanged in the expected text forms.
  return GUID{data1, 0xBEEF, 0x0A0B, {0xC0, 0xFF, 0xEE, 0x00, 0x11, 0x22, 0x33, 0xFE}};
}

class EasySqliteTest : public testsupport::TempDirTest {
 protected:
  // root_ is declared before store_, so it is built first and outlives the store that holds its
  // address; the store stays closed until SetUp.
  EasySqliteTest() : root_(testsupport::MakeTestClock().owner), store_(&root_) {}

  void SetUp() override {
    // The path is relative to the test's temporary directory, so store.db is new for each test;
    // the first flag lets Open create the file.
    ASSERT_TRUE(store_.Open("store.db", true, false, false)) << store_.GetLastError();
    // Keying by id gives the duplicate-key, update and delete tests a primary key to hit.
    ASSERT_TRUE(store_.CreateTable("sq_row", &kRow, Fld("id"))) << store_.GetLastError();
  }
  void TearDown() override {
    // Some tests close the store themselves, and Close on a closed store returns false, so only an
    // open one is checked.
    if (store_.IsOpen()) {
      EXPECT_TRUE(store_.Close()) << store_.GetLastError();
    }
  }

  // where is the text after the WHERE and binds fill its ? marks in order; tests pass "1 ORDER BY
  // `id`" to get sorted rows through the same parameter.
  Rows SelectAll(const char *where = nullptr, std::span<const SqlBind> binds = {}) {
    Rows rows;
    rows.array = store_.Select(&rows.count, "sq_row", &kRow, "*", where, binds);
    return rows;
  }

  // Every stored field of actual equals expected's; the others are empty.
  void ExpectSameRow(const SqRow &expected, const SqRow &actual) {
    // Compare returns one message per mismatch, each reported as its own failure so every
    // differing field shows at once.
    const testsupport::MdRoundTrip trip(kPackages);
    for (const std::string &fault : trip.Compare(kRow, &expected, &actual, Stored)) {
      ADD_FAILURE() << fault;
    }
  }

  CStrovaRoot root_;
  CEasySqlite store_;
};

// ---- Tables ------------------------------------------------------------------------

TEST_F(EasySqliteTest, CreateTableWritesOneColumnPerStoredField) {
  // The column list as the stored-form rules give it: no column (and no
  // comma) for the leading vector of texts nor for the vector of records.
  const std::string expected =
      "CREATE TABLE sq_row (\"id\" interger PRIMARY KEY, \"name\" varchar(16), "
      "\"b_on\" varchar(4), \"s_val\" smallint, \"port\" smallint, \"i_val\" interger, "
      "\"l_val\" interger, \"ratio\" double, \"t_seen\" varchar(20), \"text\" text, "
      "\"state\" varchar(64), \"flags\" text, \"guid\" varchar(64), \"vec_data\" blob, "
      "\"vec_ids\" blob)";
  // sqlite_master keeps the CREATE text as the store wrote it, so column names, types and order
  // are checked exactly; only the key field gets PRIMARY KEY.
  EXPECT_EQ(QueryText(store_.GetDb(), "SELECT sql FROM sqlite_master WHERE name = 'sq_row'"),
            expected);

  // The trace starts here, so the only line is the CREATE for sq_copy; unlike sqlite_master it
  // keeps the trailing semicolon.
  StatementTrace trace(store_.GetDb());
  ASSERT_TRUE(store_.CreateTable("sq_copy", &kRow, nullptr));
  ASSERT_EQ(trace.lines.size(), 1u);
  // With no key field, id loses its PRIMARY KEY clause; from b_on onward the text matches the
  // first table's.
  EXPECT_EQ(trace.lines[0], "CREATE TABLE sq_copy (\"id\" interger, \"name\" varchar(16), " +
                                expected.substr(expected.find("\"b_on\"")) + ";");
}

TEST_F(EasySqliteTest, CreateTableRefusesNestedRecordBeforeRunningAnything) {
  // The class is refused while the statement is still being built: the trace stays empty and no
  // table appears.
  StatementTrace trace(store_.GetDb());
  EXPECT_FALSE(store_.CreateTable("sq_nested", &md::class_of<SqNested>(), nullptr));
  EXPECT_TRUE(trace.lines.empty());
  EXPECT_FALSE(store_.IsTableExist("sq_nested"));
}

TEST_F(EasySqliteTest, TableExistenceClearAndDrop) {
  EXPECT_TRUE(store_.IsTableExist("sq_row"));
  EXPECT_FALSE(store_.IsTableExist("sq_none"));
  // The name is bound, so quotes in it find nothing rather than everything.
  EXPECT_FALSE(store_.IsTableExist("x' or '1'='1"));
  // A 300-character name that names no table is a plain miss, not an error.
  EXPECT_FALSE(store_.IsTableExist(std::string(300, 'q').c_str()));

  SqRow rows[3];
  for (uint32_t i = 0; i < 3; ++i) rows[i].id = i + 1;
  ASSERT_EQ(store_.Insert("sq_row", &kRow, rows, 3), 3);
  // Traced after the insert, so the first lines belong to ClearTable: the store turns off
  // synchronous writes before its DELETE.
  StatementTrace trace(store_.GetDb());
  EXPECT_TRUE(store_.ClearTable("sq_row"));
  EXPECT_EQ(store_.Count("sq_row"), 0);
  EXPECT_TRUE(store_.DropTable("sq_row"));
  EXPECT_FALSE(store_.IsTableExist("sq_row"));
  EXPECT_TRUE(store_.DropTable("sq_row")) << "dropping a missing table is no failure";
  // Only the first two traced lines are pinned; DropTable's own lines may follow.
  ASSERT_GE(trace.lines.size(), 2u);
  EXPECT_EQ(trace.lines[0], "PRAGMA synchronous = OFF;");
  EXPECT_EQ(trace.lines[1], "DELETE FROM `sq_row`");
}

// A table made again with other columns is served by fresh statements, not
// by the ones kept for the old table.
TEST_F(EasySqliteTest, TableMadeAgainWithOtherColumns) {
  SqRow row;
  row.id = 1;
  ASSERT_EQ(store_.Insert("sq_row", &kRow, &row, 1), 1);
  // The first select of kRow on sq_row runs while the table still has every column.
  Rows before = SelectAll();
  ASSERT_EQ(before.count, 1);

  // The same select of the same class, now over other columns in another order.
  ASSERT_TRUE(store_.DropTable("sq_row"));
  // Two columns in reverse order. Columns are matched to fields by name, so id and i_val land
  // right and every other field stays empty.
  ASSERT_TRUE(store_.Exec("CREATE TABLE sq_row (i_val interger, id interger)"));
  ASSERT_TRUE(store_.Exec("INSERT INTO sq_row VALUES (5, 9)"));
  Rows after = SelectAll();
  ASSERT_EQ(after.count, 1);
  EXPECT_EQ(after[0].id, 9u);
  EXPECT_EQ(after[0].i_val, 5);
  EXPECT_STREQ(after[0].name, "");

  ASSERT_TRUE(store_.DropTable("sq_row"));
  // A third shape under the same name, now built from SqPart, so the insert must also follow the
  // new class.
  ASSERT_TRUE(store_.CreateTable("sq_row", &kPart, nullptr));
  SqPart part;
  part.n = 42;
  EXPECT_EQ(store_.Insert("sq_row", &kPart, &part, 1), 1) << store_.GetLastError();
  int count = 0;
  md::md_object *parts = store_.Select(&count, "sq_row", &kPart, "*");
  ASSERT_EQ(count, 1);
  EXPECT_EQ(static_cast<SqPart *>(parts[0].obj)->n, 42);
  md::release_objects(parts, count);
}

// ---- Inserting ---------------------------------------------------------------------

TEST_F(EasySqliteTest, InsertRunsBatchesOfTenBoundByColumn) {
  // Every row also fills both unstored vectors, which must neither get columns nor come back.
  std::vector<SqRow> rows(25);
  for (int i = 0; i < 25; ++i) {
    rows[i].vec_notes = {"not", "stored"};
    rows[i].id = static_cast<uint32_t>(100 + i);
    std::snprintf(rows[i].name, sizeof rows[i].name, "row %d", i);
    rows[i].vec_parts = {SqPart{i}};
    rows[i].i_val = -i;
    rows[i].text = "text " + std::to_string(i);
    rows[i].vec_ids = {i, i * 2};
  }
  StatementTrace trace(store_.GetDb());
  EXPECT_EQ(store_.Insert("sq_row", &kRow, rows.data(), 25), 25);

  // 15 columns for 17 fields; three statements of 10, 10 and 5 records.
  const std::string group = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  // Builds one multi-row insert for the given number of records, with one group of marks per
  // record and a trailing semicolon.
  const auto statement = [&group](int records) {
    std::string text = "insert into `sq_row` values ";
    for (int r = 0; r < records; ++r) text += (r ? ", " : "") + group;
    return text + ";";
  };
  const std::vector<std::string> expected = {"PRAGMA synchronous = OFF;", statement(10),
                                             statement(10), statement(5)};
  EXPECT_EQ(trace.lines, expected);

  // Ordered by id so back[i] lines up with rows[i], whose ids rise from 100.
  Rows back = SelectAll("1 ORDER BY `id`");
  ASSERT_EQ(back.count, 25);
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    ExpectSameRow(rows[i], back[i]);
  }
}

// A batch whose statement fails adds no rows; the batches after it still run.
TEST_F(EasySqliteTest, FailedBatchCountsNothingAndOthersRun) {
  std::vector<SqRow> rows(25);
  for (int i = 0; i < 25; ++i) rows[i].id = static_cast<uint32_t>(i);
  // Batch two covers records 10 to 19, so the repeated key 3 fails that whole statement: batches
  // one and three add 10 + 5 = 15 rows.
  rows[14].id = 3;  // the second batch repeats a key of the first
  EXPECT_EQ(store_.Insert("sq_row", &kRow, rows.data(), 25), 15);
  EXPECT_NE(std::string(store_.GetLastError()).find("UNIQUE"), std::string::npos)
      << store_.GetLastError();
  EXPECT_EQ(store_.Count("sq_row"), 15);
  const uint32_t id = 24;
  // Key 24 is in the last batch, so finding it shows the batch after the failure ran.
  const SqlBind last[] = {{Fld("id"), &id}};
  EXPECT_EQ(store_.Count("sq_row", "`id` = ?", last), 1);

  // No statement can be prepared for a missing table: nothing, and no -1.
  EXPECT_EQ(store_.Insert("sq_none", &kRow, rows.data(), 25), 0);
  EXPECT_NE(std::string(store_.GetLastError()).find("no such table"), std::string::npos);
}

// ---- Round trips -------------------------------------------------------------------

// Two rows holding the edges of every stored type.
std::vector<SqRow> EdgeRows() {
  std::vector<SqRow> rows(2);
  SqRow &low = rows[0];
  // 0x80000000 is above INT32_MAX; StoredForms shows it kept as -2147483648.
  low.id = 0x80000000u;
  // Both kinds of quote test the escaping of names.
  std::strcpy(low.name, "O'Brien \"x\"");
  low.b_on = true;
  low.s_val = INT16_MIN;
  low.port = UINT16_MAX;
  low.i_val = INT_MIN;
  low.l_val = INT_MAX;
  low.ratio = -1.5e300;
  // A time of 0 is stored as an empty text, per StoredForms.
  low.t_seen = 0;
  // Ends in bytes that are not valid UTF-8, which must come back byte for byte.
  low.text = "it's \"quoted\" -- caf\xC3\xA9 \x80\xFF";
  low.state = SQ_GONE;
  low.flags = static_cast<SqFlags>(SQ_F_READ | SQ_F_EXEC);
  low.guid = MakeGuid(0xDEADBEEF);
  low.vec_ids = {INT_MIN, -1, 0, INT_MAX};

  SqRow &high = rows[1];
  high.id = UINT32_MAX;
  // Fifteen characters plus the NUL fill the 16-char name, the longest that fits.
  std::strcpy(high.name, "fifteen chars!!");
  high.b_on = false;
  high.s_val = INT16_MAX;
  high.port = 0;
  high.i_val = -1;
  high.l_val = INT_MIN;
  high.ratio = 0.1;
  high.t_seen = 1700000000;
  high.state = SQ_IDLE;
  // No flags at all are stored as the text '0'.
  high.flags = static_cast<SqFlags>(0);
  // Holds a NUL and high bytes, so a short read of the blob as a C string would show.
  high.vec_data = {'\0', '\x7F', '\x80', '\xFF', 'a'};
  return rows;
}

TEST_F(EasySqliteTest, InsertAndUpdateKeepEveryTypeAtItsEdges) {
  std::vector<SqRow> rows = EdgeRows();
  ASSERT_EQ(store_.Insert("sq_row", &kRow, rows.data(), 2), 2) << store_.GetLastError();
  {
    Rows back = SelectAll("1 ORDER BY `id`");
    ASSERT_EQ(back.count, 2);
    ExpectSameRow(rows[0], back[0]);
    ExpectSameRow(rows[1], back[1]);
  }

  // Every value moves to the other row's edge; the keys stay.
  std::swap(rows[0].id, rows[1].id);
  std::swap(rows[0], rows[1]);
  StatementTrace trace(store_.GetDb());
  EXPECT_EQ(store_.Update("sq_row", &kRow, Fld("id"), rows.data(), 2), 2) << store_.GetLastError();
  ASSERT_GE(trace.lines.size(), 2u);
  // The SET list starts at name: the key column is not set and appears only in the WHERE clause.
  EXPECT_EQ(trace.lines[1].substr(0, 33), "UPDATE `sq_row` SET `name` = ?,  ");
  EXPECT_TRUE(trace.lines[1].ends_with("`vec_ids` = ? WHERE `id` = ?;")) << trace.lines[1];
  Rows back = SelectAll("1 ORDER BY `id`");
  ASSERT_EQ(back.count, 2);
  ExpectSameRow(rows[0], back[0]);
  ExpectSameRow(rows[1], back[1]);
}

// The forms stored in the file, which existing files were written with.
TEST_F(EasySqliteTest, StoredForms) {
  std::vector<SqRow> rows = EdgeRows();
  ASSERT_EQ(store_.Insert("sq_row", &kRow, rows.data(), 2), 2);
  struct Case {
    const char *column;
    const char *low;   // the row of EdgeRows()[0]
    const char *high;  // the row of EdgeRows()[1]
  };
  // quote() shows each value's SQLite type: bare numbers are integers, quoted ones texts, X'..'
  // blobs. id keeps the unsigned key's bits as a signed 32-bit value, so UINT32_MAX reads -1.
  // vec_ids is the ints' raw bytes, little-endian in the expected text, and an empty vector is
  // NULL.
  const Case cases[] = {
      {"quote(id)", "-2147483648", "-1"},
      {"quote(name)", "'O''Brien \"x\"'", "'fifteen chars!!'"},
      {"quote(b_on)", "'true'", "'false'"},
      {"quote(s_val)", "-32768", "32767"},
      {"quote(port)", "65535", "0"},
      {"quote(t_seen)", "''", "'2023-11-14 22:13:20'"},
      {"quote(state)", "'SQ_GONE'", "'SQ_IDLE'"},
      {"quote(flags)", "'SQ_F_READ | SQ_F_EXEC'", "'0'"},
      {"quote(guid)", "'deadbeef-beef-0a0b-c0ff-ee00112233fe'",
       "'00000000-0000-0000-0000-000000000000'"},
      {"quote(vec_data)", "NULL", "X'007F80FF61'"},
      {"quote(vec_ids)", "X'00000080FFFFFFFF00000000FFFFFF7F'", "NULL"},
  };
  for (const Case &c : cases) {
    for (const bool low : {true, false}) {
      // Rows are picked by i_val, whose INT_MIN and -1 tell them apart without going through the
      // key.
      const std::string sql = std::string("SELECT ") + c.column +
                              " FROM sq_row WHERE i_val = " + (low ? "-2147483648" : "-1");
      EXPECT_EQ(QueryText(store_.GetDb(), sql.c_str()), low ? c.low : c.high) << sql;
    }
  }
}

// ---- Bound values ------------------------------------------------------------------

TEST_F(EasySqliteTest, BoundTextValuesMatchOnlyTheirOwnRow) {
  // Each value carries quotes or SQL fragments. Bound as parameters, they must match only the row
  // holding that exact text.
  const char *const names[] = {"a'b", "x' OR '1'='1", "'; DELETE --", "plain"};
  const char *const texts[] = {"a'b", "x' OR '1'='1", "'; DROP TABLE sq_row; --", "plain"};
  std::vector<SqRow> rows(4);
  for (uint32_t i = 0; i < 4; ++i) {
    rows[i].id = i + 1;
    std::strcpy(rows[i].name, names[i]);
    rows[i].text = texts[i];
  }
  ASSERT_EQ(store_.Insert("sq_row", &kRow, rows.data(), 4), 4);

  for (const SqRow &row : rows) {
    SCOPED_TRACE(row.name);
    // A char-array field binds from the array itself, a std::string field from a pointer to the
    // string.
    const SqlBind by_name[] = {{Fld("name"), row.name}};
    Rows found = SelectAll("`name` = ?", by_name);
    ASSERT_EQ(found.count, 1);
    EXPECT_EQ(found[0].id, row.id);
    const SqlBind by_text[] = {{Fld("text"), &row.text}};
    EXPECT_EQ(store_.Count("sq_row", "`text` = ?", by_text), 1);
  }

  const SqlBind injected[] = {{Fld("text"), &rows[1].text}};
  // Exec with binds updates one row, not all, and GetChanges reports that count.
  EXPECT_TRUE(store_.Exec("UPDATE `sq_row` SET `i_val` = 7 WHERE `text` = ?", injected));
  EXPECT_EQ(store_.GetChanges(), 1);

  // Delete binds the value in the field's form and returns the number deleted; the repeat delete
  // of the same text finds nothing and gives 0.
  EXPECT_EQ(store_.Delete("sq_row", &kRow, Fld("name"), rows[1].name), 1);
  EXPECT_EQ(store_.Delete("sq_row", &kRow, Fld("text"), &rows[2].text), 1);
  EXPECT_EQ(store_.Delete("sq_row", &kRow, Fld("text"), &rows[2].text), 0);
  Rows left = SelectAll("1 ORDER BY `id`");
  ASSERT_EQ(left.count, 2);
  EXPECT_STREQ(left[0].name, "a'b");
  EXPECT_STREQ(left[1].name, "plain");
}

TEST_F(EasySqliteTest, BoundValuesInTheirStoredForm) {
  std::vector<SqRow> rows = EdgeRows();
  ASSERT_EQ(store_.Insert("sq_row", &kRow, rows.data(), 2), 2);
  const uint32_t big_key = 0x80000000u;
  const int32_t zero_time = 0;
  const int32_t real_time = 1700000000;
  const SqState gone = SQ_GONE;
  const SqFlags flags = static_cast<SqFlags>(SQ_F_READ | SQ_F_EXEC);
  const GUID guid = MakeGuid(0xDEADBEEF);
  const uint16_t port = UINT16_MAX;
  const bool on = true;
  struct Case {
    const char *where;
    SqlBind bind;
    uint32_t id;  // of the one row found
  };
  // Each bound value must take the form Insert wrote: the unsigned key as signed, the time as
  // text, enums by name, the GUID as text. Otherwise the comparison finds no row.
  const Case cases[] = {
      {"`id` = ?", {Fld("id"), &big_key}, 0x80000000u},
      {"`id` = ?", {Fld("id"), &rows[1].id}, UINT32_MAX},
      {"`t_seen` = ?", {Fld("t_seen"), &zero_time}, 0x80000000u},
      {"`t_seen` = ?", {Fld("t_seen"), &real_time}, UINT32_MAX},
      {"`state` = ?", {Fld("state"), &gone}, 0x80000000u},
      {"`flags` = ?", {Fld("flags"), &flags}, 0x80000000u},
      {"`guid` = ?", {Fld("guid"), &guid}, 0x80000000u},
      {"`port` = ?", {Fld("port"), &port}, 0x80000000u},
      {"`b_on` = ?", {Fld("b_on"), &on}, 0x80000000u},
      {"`vec_data` = ?", {Fld("vec_data"), &rows[1].vec_data}, UINT32_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bind.fld->name);
    // {&c.bind, 1} makes a one-element span from the case's bind.
    Rows found = SelectAll(c.where, {&c.bind, 1});
    ASSERT_EQ(found.count, 1) << store_.GetLastError();
    EXPECT_EQ(found[0].id, c.id);
  }
  EXPECT_EQ(store_.Delete("sq_row", &kRow, Fld("id"), &big_key), 1);
  EXPECT_EQ(store_.Delete("sq_row", &kRow, Fld("id"), &rows[1].id), 1);
  // The two deletes by key, one of them above INT32_MAX, empty the table.
  EXPECT_EQ(store_.Count("sq_row"), 0);
}

TEST_F(EasySqliteTest, BoundFormsCheckTheirMarks) {
  const int32_t one = 1;
  // The count statement has no ? mark when where is null, so one bind is one too many.
  const SqlBind binds[] = {{Fld("i_val"), &one}};
  // More values than marks is SQLite's range error; nothing runs.
  EXPECT_EQ(store_.Count("sq_row", nullptr, binds), -1);
  EXPECT_FALSE(std::string(store_.GetLastError()).empty());
  // A null value pointer also makes Count fail with -1.
  const SqlBind no_value[] = {{Fld("i_val"), nullptr}};
  EXPECT_EQ(store_.Count("sq_row", "`i_val` = ?", no_value), -1);
  // An empty bind list still prepares the text, so invalid SQL fails.
  EXPECT_FALSE(store_.Exec("not a statement", {}));
}

TEST(EasySqliteLiteral, FormatValue) {
  SqRow row;
  std::strcpy(row.name, "it's");
  row.b_on = true;
  row.s_val = -1;
  row.port = 65535;
  row.i_val = INT_MIN;
  row.l_val = 7;
  row.ratio = 2.5;
  row.t_seen = -5;
  row.text = "a'b''c";
  row.state = SQ_BUSY;
  row.flags = static_cast<SqFlags>(SQ_F_READ | SQ_F_WRITE);
  row.guid = MakeGuid(0x0123ABCD);
  SqRow full_name;
  std::memset(full_name.name, 'n', sizeof full_name.name);  // no NUL: the whole array
  uint32_t big = UINT32_MAX;
  struct Case {
    const char *field;
    const void *value;
    const char *literal;
  };
  // FormatValue writes SQL literals: texts quoted with each ' doubled, numbers bare, doubles with
  // six decimals, a vector as nothing. The unsigned id prints as 4294967295, unlike its stored
  // integer.
  const Case cases[] = {
      {"name", row.name, "'it''s'"},
      {"name", full_name.name, "'nnnnnnnnnnnnnnnn'"},
      {"b_on", &row.b_on, "'true'"},
      {"s_val", &row.s_val, "-1"},
      {"port", &row.port, "65535"},
      {"i_val", &row.i_val, "-2147483648"},
      {"id", &big, "4294967295"},
      {"ratio", &row.ratio, "2.500000"},
      {"t_seen", &row.t_seen, "'1970-01-01 00:00:00'"},
      {"text", &row.text, "'a''b''''c'"},
      {"state", &row.state, "'SQ_BUSY'"},
      {"flags", &row.flags, "'SQ_F_READ | SQ_F_WRITE'"},
      {"guid", &row.guid, "'0123abcd-beef-0a0b-c0ff-ee00112233fe'"},
      {"vec_ids", &row.vec_ids, ""},
  };
  CEasyStrBuf out;
  for (const Case &c : cases) {
    // Seeded with stale text each time; the empty result for vec_ids shows FormatValue replaces
    // the buffer rather than appending.
    out.Set("stale");
    CEasySqlite::FormatValue(Fld(c.field), c.value, &out);
    EXPECT_STREQ(out.GetText(), c.literal) << c.field;
  }
}

// ---- Selecting ---------------------------------------------------------------------

TEST_F(EasySqliteTest, SelectMatchesColumnsByExactName) {
  SqRow row;
  row.id = 9;
  std::strcpy(row.name, "nine");
  row.i_val = 99;
  ASSERT_EQ(store_.Insert("sq_row", &kRow, &row, 1), 1);
  Rows rows;
  // Aliases that differ from field names only in case are not matched, so id and i_val stay 0; a
  // column naming no field is skipped.
  rows.array = store_.Select(&rows.count, "sq_row", &kRow,
                             "`id` AS `ID`, `name`, `i_val` AS `I_val`, 5 AS `nothing`");
  ASSERT_EQ(rows.count, 1);
  EXPECT_EQ(rows[0].id, 0u);
  EXPECT_STREQ(rows[0].name, "nine");
  EXPECT_EQ(rows[0].i_val, 0);
}

TEST_F(EasySqliteTest, NullColumnsLeaveFieldsZero) {
  // Only id is given; every other column is NULL and must leave its field at the default.
  ASSERT_TRUE(store_.Exec("INSERT INTO sq_row (id) VALUES (5)"));
  Rows rows = SelectAll();
  ASSERT_EQ(rows.count, 1);
  SqRow expected;
  expected.id = 5;
  ExpectSameRow(expected, rows[0]);
}

TEST_F(EasySqliteTest, SelectWithoutRowsGivesNullAndZero) {
  // count starts at 7 to show Select resets it to 0 for an empty table and for a missing one.
  int count = 7;
  EXPECT_EQ(store_.Select(&count, "sq_row", &kRow, "*"), nullptr);
  EXPECT_EQ(count, 0);
  count = 7;
  EXPECT_EQ(store_.Select(&count, "sq_none", &kRow, "*"), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_NE(std::string(store_.GetLastError()).find("no such table"), std::string::npos);
}

// A file altered by hand: a blob that is no whole number of ints, and texts
// longer than their char array. Read back without overrun (the sanitizer build
// watches).
TEST_F(EasySqliteTest, DamagedColumnsReadBackWithinBounds) {
  // Row 1's blob has 7 bytes, so one whole int is read and the last 3 bytes are dropped; row 2's 3
  // bytes make no int. The 19- and 16-character names are cut to 15 plus the NUL.
  ASSERT_TRUE(store_.Exec(
      "INSERT INTO sq_row (id, name, vec_ids) VALUES "
      "(1, '0123456789abcdefXYZ', X'01020304050607'), (2, '0123456789abcdef', X'010203')"));
  Rows rows = SelectAll("1 ORDER BY `id`");
  ASSERT_EQ(rows.count, 2);
  EXPECT_EQ(rows[0].vec_ids, std::vector<int32_t>{0x04030201});
  EXPECT_STREQ(rows[0].name, "0123456789abcde");
  EXPECT_TRUE(rows[1].vec_ids.empty());
  EXPECT_STREQ(rows[1].name, "0123456789abcde");
}

// ---- Counting ----------------------------------------------------------------------

TEST_F(EasySqliteTest, CountOfEmptyAndMissingTables) {
  EXPECT_EQ(store_.Count("sq_row"), 0);
  // Failures return -1 and keep SQLite's own message as the last error.
  EXPECT_EQ(store_.Count("sq_none"), -1);
  EXPECT_STREQ(store_.GetLastError(), "no such table: sq_none");
  EXPECT_EQ(store_.Count("sq_row", "no_column = 1"), -1);
  EXPECT_STREQ(store_.GetLastError(), "no such column: no_column");
}

// The first row's columns: one number and its text, or several numbers of
// one scan (NULL read as 0); no row gives 0, a bad statement -1.
TEST_F(EasySqliteTest, SelectFirstReadsTheFirstRowsColumns) {
  ASSERT_TRUE(store_.Exec("CREATE TABLE t (a INTEGER, b INTEGER, c TEXT)"));
  // 9000000000 does not fit in 32 bits, so reading it checks numbers come back as 64-bit.
  ASSERT_TRUE(store_.Exec("INSERT INTO t VALUES (7, NULL, 'x'), (9000000000, 2, 'y')"));
  int64_t number = -1;
  std::string text;
  // SelectFirst reads column 0 as a number and column 1 as text from the first row, returning 1
  // for a row found.
  EXPECT_EQ(store_.SelectFirst("SELECT a, c FROM t ORDER BY a", {}, &number, &text), 1);
  EXPECT_EQ(number, 7);
  EXPECT_EQ(text, "x");
  int64_t three[3] = {-1, -1, -1};
  // One row of three numbers: COUNT gives 2, MAX(a) gives 9000000000, and SUM(b IS NULL) gives 1
  // for the single NULL b.
  EXPECT_EQ(store_.SelectFirstNumbers("SELECT COUNT(*), MAX(a), SUM(b IS NULL) FROM t", {}, three),
            1);
  EXPECT_EQ(three[0], 2);
  EXPECT_EQ(three[1], 9000000000);
  EXPECT_EQ(three[2], 1);
  int64_t two[2] = {-1, -1};
  EXPECT_EQ(store_.SelectFirstNumbers("SELECT a, b FROM t ORDER BY a", {}, two), 1);
  EXPECT_EQ(two[1], 0);  // NULL
  EXPECT_EQ(store_.SelectFirstNumbers("SELECT a, b FROM t WHERE a = 0", {}, two), 0);
  EXPECT_EQ(store_.SelectFirstNumbers("SELECT a, b FROM none", {}, two), -1);
  EXPECT_STREQ(store_.GetLastError(), "no such table: none");
  // An empty span of numbers is refused with -1.
  EXPECT_EQ(store_.SelectFirstNumbers("SELECT a FROM t", {}, {}), -1);

  // Column 0 of every row, appended; a failure keeps the rows read before.
  std::vector<int64_t> all = {5};
  const int64_t limit = 10;
  // Int64 makes a bind for a 64-bit value with no field behind it.
  const SqlBind bind = CEasySqlite::Int64(&limit);
  // In order of a, b is NULL then 2. NULL reads 0, so 0 and 2 follow the existing 5 and the call
  // returns 2.
  EXPECT_EQ(store_.SelectNumbers("SELECT b FROM t ORDER BY a LIMIT ?", {&bind, 1}, &all), 2);
  EXPECT_EQ(all, (std::vector<int64_t>{5, 0, 2}));
  EXPECT_EQ(store_.SelectNumbers("SELECT a FROM t WHERE a = 0", {}, &all), 0);
  EXPECT_EQ(store_.SelectNumbers("SELECT a FROM none", {}, &all), -1);
  EXPECT_EQ(all.size(), 3u);
}

// The failure's own code, the extended one where SQLite gives it; none for a
// failure of the store's own.
TEST_F(EasySqliteTest, TheLastErrorCarriesItsCode) {
  // A missing table gives the plain SQLITE_ERROR; the duplicate below gives the extended
  // constraint code.
  EXPECT_FALSE(store_.Exec("DROP TABLE sq_none"));
  EXPECT_EQ(store_.GetLastErrorCode(), SQLITE_ERROR);
  ASSERT_TRUE(store_.Exec("CREATE TABLE u (a INTEGER UNIQUE)"));
  ASSERT_TRUE(store_.Exec("INSERT INTO u VALUES (1)"));
  EXPECT_FALSE(store_.Exec("INSERT INTO u VALUES (1)", {}));
  EXPECT_EQ(store_.GetLastErrorCode(), SQLITE_CONSTRAINT_UNIQUE);
  int64_t number = 0;
  // A null SQL text fails in the store itself, so the code goes back to 0.
  EXPECT_EQ(store_.SelectFirst(nullptr, {}, &number), -1);
  EXPECT_EQ(store_.GetLastErrorCode(), 0);
}

// ---- Statements and transactions ---------------------------------------------------

TEST_F(EasySqliteTest, ExecReportsSqliteMessage) {
  EXPECT_FALSE(store_.Exec("DROP TABLE sq_none"));
  EXPECT_STREQ(store_.GetLastError(), "no such table: sq_none");
  // ExecF formats its arguments printf-style and then reports failure as Exec does.
  EXPECT_FALSE(store_.ExecF("DELETE FROM `%s`", "sq_none"));
  EXPECT_STREQ(store_.GetLastError(), "no such table: sq_none");
  EXPECT_TRUE(store_.ExecF("DELETE FROM `%s`", "sq_row"));
}

// Inside a transaction SQLite refuses to change the sync setting; writes
// still run and the transaction holds them.
TEST_F(EasySqliteTest, WritesInsideATransaction) {
  ASSERT_TRUE(store_.Exec("BEGIN IMMEDIATE;"));
  SqRow row;
  row.id = 1;
  EXPECT_EQ(store_.Insert("sq_row", &kRow, &row, 1), 1);
  row.i_val = 3;
  EXPECT_EQ(store_.Update("sq_row", &kRow, Fld("id"), &row, 1), 1);
  EXPECT_TRUE(store_.ExecF("UPDATE `%s` SET `l_val` = 4", "sq_row"));
  const SqlBind by_id[] = {{Fld("id"), &row.id}};
  EXPECT_TRUE(store_.Exec("UPDATE `sq_row` SET `s_val` = 5 WHERE `id` = ?", by_id));
  // Rolling back drops the insert and all three updates, so the table is empty again.
  ASSERT_TRUE(store_.Exec("ROLLBACK;"));
  EXPECT_EQ(store_.Count("sq_row"), 0);

  ASSERT_TRUE(store_.Exec("BEGIN IMMEDIATE;"));
  EXPECT_EQ(store_.Insert("sq_row", &kRow, &row, 1), 1);
  // Delete and insert of the same key inside one transaction leave one row, holding i_val 3, after
  // the commit.
  EXPECT_EQ(store_.Delete("sq_row", &kRow, Fld("id"), &row.id), 1);
  EXPECT_EQ(store_.Insert("sq_row", &kRow, &row, 1), 1);
  ASSERT_TRUE(store_.Exec("COMMIT;"));
  Rows rows = SelectAll();
  ASSERT_EQ(rows.count, 1);
  EXPECT_EQ(rows[0].i_val, 3);
}

// ---- Connection --------------------------------------------------------------------

TEST_F(EasySqliteTest, SecondOpenFailsAndKeepsTheConnection) {
  sqlite3 *db = store_.GetDb();
  // A second Open on an open store fails without touching the connection or the path.
  EXPECT_FALSE(store_.Open("other.db", true, false, false));
  EXPECT_EQ(store_.GetDb(), db);
  EXPECT_STREQ(store_.GetPath(), "store.db");
  EXPECT_TRUE(store_.IsTableExist("sq_row"));
  // access returning non-zero shows other.db was never created.
  EXPECT_NE(access("other.db", F_OK), 0);
}

TEST(EasySqliteOpen, FailedOpenLeavesTheStoreClosed) {
  testsupport::TempDir dir;
  {
    FILE *file = std::fopen("plain_file", "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  }
  CEasySqlite store(nullptr);
  // Without the create flag a missing file is not made, so Open fails.
  EXPECT_FALSE(store.Open("missing.db", false, false, false));
  EXPECT_FALSE(store.IsOpen());
  EXPECT_STRNE(store.GetLastError(), "");
  // A regular file where the folder should be: even root cannot create it.
  EXPECT_FALSE(store.Open("plain_file/x.db", true, false, false));
  EXPECT_FALSE(store.IsOpen());
  // Close of a store that never opened returns false, and failed opens leave the path empty.
  EXPECT_FALSE(store.Close());
  EXPECT_STREQ(store.GetPath(), "");
}

TEST(EasySqliteOpen, ReadOnlyRefusesWrites) {
  testsupport::TempDir dir;
  CEasySqlite writer(nullptr);
  // The writer makes the file and table, then closes so the reader opens it alone.
  ASSERT_TRUE(writer.Open("ro.db", true, false, false));
  ASSERT_TRUE(writer.CreateTable("sq_row", &kRow, nullptr));
  ASSERT_TRUE(writer.Close());

  CEasySqlite reader(nullptr);
  // Opened read-only: the insert returns 0 with SQLite's readonly message, while reads still work.
  ASSERT_TRUE(reader.Open("ro.db", false, true, false));
  SqRow row;
  EXPECT_EQ(reader.Insert("sq_row", &kRow, &row, 1), 0);
  EXPECT_NE(std::string(reader.GetLastError()).find("readonly"), std::string::npos)
      << reader.GetLastError();
  EXPECT_EQ(reader.Count("sq_row"), 0);
  EXPECT_TRUE(reader.Close());
}

// The store's own text buffer serves when there is no root; an in-memory
// database lives as long as its connection.
TEST(EasySqliteOpen, WithoutRootInMemory) {
  CEasySqlite store(nullptr);
  // The last flag opens an in-memory database, so the name makes no file.
  ASSERT_TRUE(store.Open("mem", true, false, true));
  ASSERT_TRUE(store.CreateTable("sq_row", &kRow, Fld("id")));
  std::vector<SqRow> rows = EdgeRows();
  ASSERT_EQ(store.Insert("sq_row", &kRow, rows.data(), 2), 2);
  int count = 0;
  md::md_object *back = store.Select(&count, "sq_row", &kRow, "*", "`id` = ?",
                                     std::vector<SqlBind>{{Fld("id"), &rows[1].id}});
  ASSERT_EQ(count, 1);
  EXPECT_EQ(static_cast<SqRow *>(back[0].obj)->t_seen, 1700000000);
  md::release_objects(back, count);
  EXPECT_TRUE(store.Close());
  // Reopening gives a new, empty database, since the table went with the closed connection.
  ASSERT_TRUE(store.Open("mem", true, false, true));
  EXPECT_FALSE(store.IsTableExist("sq_row"));
  EXPECT_TRUE(store.Close());
}

TEST(EasySqliteOpen, BusyTimeOutWaitsForTheOtherWriter) {
  testsupport::TempDir dir;
  CEasySqlite holder(nullptr);
  ASSERT_TRUE(holder.Open("busy.db", true, false, false));
  ASSERT_TRUE(holder.CreateTable("sq_row", &kRow, Fld("id")));
  CEasySqlite writer(nullptr);
  // A fresh store reports the default time-out before any Open.
  EXPECT_EQ(writer.GetBusyTimeout(), CEasySqlite::kDefaultBusyTimeoutMs);
  ASSERT_TRUE(writer.Open("busy.db", false, false, false));

  // holder's IMMEDIATE transaction takes the write lock, so writer's insert meets a locked file.
  ASSERT_TRUE(holder.Exec("BEGIN IMMEDIATE;"));
  SqRow row;
  row.id = 1;
  // Without waiting the write fails at once while the other holds the file.
  writer.SetBusyTimeout(0);
  EXPECT_EQ(writer.Insert("sq_row", &kRow, &row, 1), 0);
  EXPECT_STREQ(writer.GetLastError(), "database is locked");

  // With the time-out it waits until the other commits.
  writer.SetBusyTimeout(CEasySqlite::kDefaultBusyTimeoutMs);
  // The thread commits after 200 ms; the waiting insert succeeds only if that delay is shorter
  // than the default time-out.
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.Exec("COMMIT;");
  });
  EXPECT_EQ(writer.Insert("sq_row", &kRow, &row, 1), 1) << writer.GetLastError();
  // Joined before counting so holder's commit has finished.
  release.join();
  EXPECT_EQ(holder.Count("sq_row"), 1);
  EXPECT_TRUE(writer.Close());
  EXPECT_TRUE(holder.Close());
}

// A closed store answers every operation at once.
TEST(EasySqliteClosed, EveryOperationFails) {
  CEasySqlite store(nullptr);
  SqRow row;
  const SqlBind binds[] = {{Fld("id"), &row.id}};
  CEasyStrBuf sql;
  // Each entry is true only if the operation did something a closed store must not. A -1 result,
  // or null rows with a zero count, means it was refused, so every entry is expected false.
  const std::vector<std::pair<const char *, std::function<bool()>>> operations = {
      {"Close", [&] { return store.Close(); }},
      {"CreateTable", [&] { return store.CreateTable("t", &kRow, nullptr); }},
      {"ClearTable", [&] { return store.ClearTable("t"); }},
      {"DropTable", [&] { return store.DropTable("t"); }},
      {"IsTableExist", [&] { return store.IsTableExist("t"); }},
      {"Count", [&] { return store.Count("t") != -1; }},
      {"Count bound", [&] { return store.Count("t", "id = ?", binds) != -1; }},
      {"Insert", [&] { return store.Insert("t", &kRow, &row, 1) != -1; }},
      {"Update", [&] { return store.Update("t", &kRow, Fld("id"), &row, 1) != -1; }},
      {"Delete", [&] { return store.Delete("t", &kRow, Fld("id"), &row.id) != -1; }},
      {"Select",
       [&] {
         int count = 3;
         md::md_object *rows = store.Select(&count, "t", &kRow, "*");
         return rows != nullptr || count != 0;
       }},
      {"Exec", [&] { return store.Exec("SELECT 1"); }},
      {"Exec bound", [&] { return store.Exec("SELECT ?", binds); }},
      {"ExecF", [&] { return store.ExecF("SELECT %d", 1); }},
      {"GetChanges", [&] { return store.GetChanges() != -1; }},
  };
  // Two rounds: a store that never opened, then one that was opened in memory and closed, to show
  // Close leaves it as closed as a new one.
  for (int round = 0; round < 2; ++round) {
    for (const auto &[name, operation] : operations) EXPECT_FALSE(operation()) << name;
    // The second round after an open and close.
    ASSERT_TRUE(store.Open("closed", true, false, true));
    ASSERT_TRUE(store.Close());
  }
}

}  // namespace
}  // namespace easy_sqlite_test
