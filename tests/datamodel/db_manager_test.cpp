// The internal database manager on a real file: the schema check, crash
// recovery, the command queue, ids, host rows, the module cache and row 0.
// What the manager wrote is read back through a connection of the test's own,
// so the stored forms are seen as another program sees them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec_test_support.h"
#include "common/easy_sqlite.h"
#include "common/guid_md5_base64.h"
#include "common/str_buf.h"
#include "datamodel/db_manager.h"
#include "md_packages/qz_internal_msg.h"
#include "md_packages/qz_service_dll.h"
#include "md_packages/qz_updater.h"
#include "strova/lock_factory.h"
#include "db_test_support.h"
#include "temp_dir.h"

namespace db_manager_test {
namespace {

using namespace dbtest;
using testsupport::MdRecord;

// The schema text of a column list.
std::string DefXml(const char *table, const std::vector<std::pair<const char *, int>> &columns) {
  // Builds a TableDef from a column list: the table name plus one FldDef per pair, kept in the
  // given order. It is written as attribute-form XML, the form the fresh-file test expects of
  // every schema row. snprintf cuts a name longer than the fixed field arrays. The result is empty
  // when the writer fails, and that text then goes into the file as it is.
  TableDef def;
  std::snprintf(def.table, sizeof def.table, "%s", table);
  for (const auto &[name, type] : columns) {
    FldDef f;
    std::snprintf(f.field, sizeof f.field, "%s", name);
    f.type = type;
    def.vec_fld.push_back(f);
  }
  // The final true selects attribute form, the `<TableDef table = "...` shape that the fresh-file
  // test looks for in tb_table_struct.
  return XmlText(md::class_of<TableDef>(), &def, true);
}

// The columns of a compiled class, optionally with one left out or retyped.
std::vector<std::pair<const char *, int>> Columns(const md::md_class &cls, const char *drop = "",
                                                  const char *retype = "") {
  // Walks the fields in declared order. A field whose name equals `drop` is skipped, and one whose
  // name equals `retype` is listed as md::TYPE_CHAR instead of its own type. For example,
  // Columns(log, "keyword") gives the compiled tb_log list without keyword.
  std::vector<std::pair<const char *, int>> out;
  for (uint32_t i = 0; i < cls.field_count; ++i) {
    const md::md_field &f = cls.fields[i];
    if (std::strcmp(f.name, drop) == 0) continue;
    // Only the field's name pointer is stored, not a copy, so the list is valid only while `cls`
    // is.
    out.emplace_back(f.name, std::strcmp(f.name, retype) == 0 ? md::TYPE_CHAR : int(f.type));
  }
  return out;
}

// ---- Fresh file and schema -------------------------------------------------------

TEST_F(DbManagerTest, FreshFileHoldsTheSchemaTablesAndRowZero) {
  // A fresh file: the version row, the nine tables and row 0 must all exist after the first open.
  auto db = Opened();
  ASSERT_TRUE(db);
  RawDb raw;
  EXPECT_EQ(raw.Query("SELECT id, db_ver, db_ver_date FROM tb_qz_db_info"),
            (Rows{{"0", "200", "2013-11-06"}}));
  // Only six of these nine tables get a schema row (checked below). The version table, the schema
  // table itself and tb_host_program are created but never compared.
  for (const char *table :
       {"tb_qz_db_info", "tb_table_struct", "tb_system", "tb_host_program", "tb_biz_act",
        "tb_kvl_cmd", "tb_log", "tb_module_bin", "tb_module_frag"}) {
    EXPECT_TRUE(raw.HasTable(table)) << table;
  }
  // Row 0 starts with system_id 0 and an empty login, and GetSystem reports that same 0.
  EXPECT_EQ(raw.Query("SELECT id, system_id, login FROM tb_system"), (Rows{{"0", "0", ""}}));
  ASSERT_NE(db->GetSystem(), nullptr);
  EXPECT_EQ(db->GetSystem()->system_id, 0);

  // One schema row per checked table, each the compiled column list.
  const Rows schema = raw.Query("SELECT tb_name, fld_def_xml FROM tb_table_struct ORDER BY rowid");
  // Names are gathered in rowid order, so the expected list below is the order in which the check
  // inserted the rows.
  std::vector<std::string> names;
  for (const auto &row : schema) {
    names.push_back(row[0]);
    SCOPED_TRACE(row[0]);
    EXPECT_NE(row[1].find("<TableDef table = \""), std::string::npos) << "attribute form";
    // Table names are class names: the row's tb_name finds the compiled class, and got.table is
    // compared to cls->name.
    const md::md_class *cls = testsupport::FindMdClass(AllPackages(), row[0].c_str());
    ASSERT_NE(cls, nullptr);
    // FromXml gives an empty record unless the stored text loads as a TableDef.
    const MdRecord def = FromXml(md::class_of<TableDef>(), row[1]);
    ASSERT_TRUE(def);
    const TableDef &got = *static_cast<const TableDef *>(def.get());
    EXPECT_STREQ(got.table, cls->name);
    // The counts are asserted first so that the index loop below never reads past vec_fld.
    ASSERT_EQ(got.vec_fld.size(), cls->field_count);
    for (uint32_t i = 0; i < cls->field_count; ++i) {
      EXPECT_STREQ(got.vec_fld[i].field, cls->fields[i].name);
      EXPECT_EQ(got.vec_fld[i].type, cls->fields[i].type);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"tb_system", "tb_kvl_cmd", "tb_log", "tb_biz_act",
                                             "tb_module_bin", "tb_module_frag"}));

  // A second open, with and without the check, adds nothing.
  ASSERT_TRUE(db->Close());
  // Reopening, both with the check run and with it skipped, must not add a second version row,
  // extra schema rows or a second row 0.
  for (bool skip : {false, true}) {
    auto again = Opened(skip);
    ASSERT_TRUE(again);
    EXPECT_EQ(raw.Count("tb_qz_db_info"), 1);
    EXPECT_EQ(raw.Count("tb_table_struct"), 6);
    EXPECT_EQ(raw.Count("tb_system"), 1);
  }
}

// A regular file named "blocker" makes the path "blocker/internal.qz" impossible to create. Open
// fails, and the calls after it fail too: AddKvlCmd returns false and AllocSystemId returns 0, the
// value for no id.
TEST_F(DbManagerTest, OpenFailsWhereNoFileCanBeMade) {
  // A regular file where the folder should be.
  std::FILE *f = std::fopen("blocker", "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  for (bool skip : {false, true}) {
    auto db = NewManager();
    EXPECT_FALSE(db->Open(skip, "blocker/internal.qz"));
    EXPECT_FALSE(db->AddKvlCmd(1, "class=QZIpcMsg, id=1"));
    EXPECT_EQ(db->AllocSystemId(), 0);
  }
}

// A file made by an older build whose tb_log had other columns loses the
// table and gets it back empty with the compiled columns; a table whose list
// matches keeps its rows, and tb_host_program is never looked at.
TEST_F(DbManagerTest, SchemaCheckRemakesADriftedTableOnly) {
  {
    // This manager's scope ends before the raw edits below, so they run with no manager holding
    // the file.
    auto db = Opened();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->AddKvlCmd(7, IpcLine(1, "kept").c_str()));
    ASSERT_NE(db->AddHostProgram(100, ST_PRG_ATTACH), 0);
  }
  {
    RawDb raw;
    raw.Query("DROP TABLE tb_log");
    // The replacement tb_log has just id and msg, plus one row. Its schema row is then rewritten
    // to describe exactly this old list, so the stored list and the compiled one differ.
    raw.Query("CREATE TABLE tb_log (\"id\" interger PRIMARY KEY, \"msg\" text)");
    raw.Query("INSERT INTO tb_log VALUES (1, 'old')");
    raw.Query("UPDATE tb_table_struct SET fld_def_xml = ? WHERE tb_name = 'tb_log'",
              {DefXml("tb_log", {{"id", md::TYPE_LONG}, {"msg", md::TYPE_STRING}})});
    // A schema row for the host table would drop it, were it ever checked.
    raw.Query("INSERT INTO tb_table_struct (tb_name, fld_def_xml) VALUES ('tb_host_program', ?)",
              {DefXml("tb_host_program", {{"id", md::TYPE_LONG}})});
  }
  // This open runs the check, since Opened() is called without the skip flag.
  auto db = Opened();
  ASSERT_TRUE(db);
  RawDb raw;
  // The drifted table lost its row and now has the compiled keyword column.
  EXPECT_EQ(raw.Count("tb_log"), 0);
  EXPECT_EQ(raw.One("SELECT count(*) FROM pragma_table_info('tb_log') WHERE name = 'keyword'"),
            "1");
  // tb_kvl_cmd's stored list matched, so its row from before survives.
  EXPECT_EQ(raw.Count("tb_kvl_cmd"), 1);
  EXPECT_EQ(raw.Count("tb_host_program"), 1);
  // The hand-made schema row for tb_host_program no longer exists after the open, yet that table
  // and its row are untouched.
  EXPECT_EQ(raw.One("SELECT count(*) FROM tb_table_struct WHERE tb_name = 'tb_host_program'"), "0");
  // A log write after the remake shows that the new table takes the manager's own columns.
  EXPECT_TRUE(db->WriteLog(LOG_NORMAL, "p", "k", "after"));
}

// What the stored schema row of tb_log says decides whether the table goes.
TEST_F(DbManagerTest, SchemaRowDecidesWhetherATableIsDropped) {
  // Taken together, the cases show that a table goes only when its stored text loads as a TableDef
  // whose list differs from the compiled one and the file version is not above 200. Unreadable
  // text, text of another class and a newer file all keep the rows.
  const md::md_class &log = md::class_of<tb_log>();
  const std::string compiled = DefXml("tb_log", Columns(log));
  // A default FldDef gives text that parses as XML but holds a record of another class than
  // TableDef.
  const FldDef lone_field{};
  struct Case {
    const char *name;
    std::string schema_text;
    int db_ver;
    bool dropped;
  };
  const Case cases[] = {
      {"same list", compiled, 200, false},
      {"one field fewer", DefXml("tb_log", Columns(log, "keyword")), 200, true},
      {"one type changed", DefXml("tb_log", Columns(log, "", "text")), 200, true},
      {"text that does not parse", "<TableDef table = \"tb_log\"", 200, false},
      {"another record", XmlText(md::class_of<FldDef>(), &lone_field, true), 200, false},
      {"newer file version", DefXml("tb_log", Columns(log, "keyword")), 201, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no file, so rows and schema rows of the previous case cannot leak in.
    std::remove(kDb);
    {
      auto db = Opened();
      ASSERT_TRUE(db);
      // One log row, so that a drop shows as a count of 0 and a kept table as 1.
      ASSERT_TRUE(db->WriteLog(LOG_ERROR, "prog", "key", "a row"));
    }
    {
      RawDb raw;
      raw.Query("UPDATE tb_table_struct SET fld_def_xml = ? WHERE tb_name = 'tb_log'",
                {c.schema_text});
      // Sets the file's version: 200 for the compiled one, 201 for a newer file.
      raw.Query("UPDATE tb_qz_db_info SET db_ver = ?", {std::to_string(c.db_ver)});
    }
    auto db = Opened();
    ASSERT_TRUE(db);
    RawDb raw;
    // The table exists in every case; only its row count tells whether it was remade.
    EXPECT_EQ(raw.Count("tb_log"), c.dropped ? 0 : 1);
    EXPECT_TRUE(raw.HasTable("tb_log"));
    // A newer file is left as it is, its version and schema rows too; an
    // older one gets the compiled list.
    EXPECT_EQ(raw.One("SELECT db_ver FROM tb_qz_db_info"), std::to_string(c.db_ver));
    // At version 200 the schema row is rewritten to the compiled list even when the table was
    // kept, as in the unparsable and other-record cases.
    EXPECT_EQ(raw.One("SELECT fld_def_xml FROM tb_table_struct WHERE tb_name = 'tb_log'"),
              c.db_ver > 200 ? c.schema_text : compiled);
  }
}

// ---- Stored forms and crash recovery ---------------------------------------------------

TEST_F(DbManagerTest, RowsHoldItemNamesAndTimeTexts) {
  // Enum fields are stored as their item names, not numbers, and times as text.
  auto db = Opened();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->AddKvlCmd(3, IpcLine(1, "x").c_str()));
  // 4000000000 is above INT32_MAX. It must come back unchanged at the accept below, so the
  // unsigned process id survives storage.
  ASSERT_NE(db->AddHostProgram(4000000000u, ST_PRG_DETACH), 0);
  RawDb raw;
  // prg_inter holds the first argument of AddKvlCmd (3 here), and send_fail_times starts at 0.
  const Rows cmd = raw.Query("SELECT status, t_in, send_fail_times, prg_inter FROM tb_kvl_cmd");
  ASSERT_EQ(cmd.size(), 1u);
  EXPECT_EQ(cmd[0][0], "ST_KVL_NORMAL");
  EXPECT_EQ(cmd[0][2], "0");
  EXPECT_EQ(cmd[0][3], "3");
  // "YYYY-MM-DD hh:mm:ss", within a few seconds of now.
  ASSERT_EQ(cmd[0][1].size(), 19u) << cmd[0][1];
  // TextToTime turns the stored text back into a time_t. The difference is taken as a double
  // before std::abs, and 5 seconds allows for a slow run.
  const time_t stored = TextToTime(cmd[0][1].c_str());
  EXPECT_LE(std::abs(double(stored - std::time(nullptr))), 5.0) << cmd[0][1];

  const Rows host = raw.Query("SELECT status, t_accept FROM tb_host_program");
  // t_accept stays empty until a row is accepted.
  EXPECT_EQ(host, (Rows{{"ST_PRG_DETACH", ""}}));
  tb_host_program out;
  ASSERT_TRUE(db->AcceptDetachedHostProgram(&out));
  EXPECT_EQ(out.process_id, 4000000000u);
}

// Both with and without the schema check, an open returns every ST_KVL_PENDING_SEND row to
// ST_KVL_NORMAL.
TEST_F(DbManagerTest, PendingRowsReturnToTheQueueOnOpen) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "without the check" : "with the check");
    std::remove(kDb);
    {
      auto db = Opened();
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->AddKvlCmd(1, IpcLine(1, "a").c_str()));
      ASSERT_TRUE(db->AddKvlCmd(1, IpcLine(2, "b").c_str()));
      md::md_object rec;
      int64_t id = 0;
      ASSERT_TRUE(db->GetNextKvlCmd(&rec, &id));
      rec.Release();
      // The process dies here, with the row still taken and the next one
      // read ahead.
    }
    RawDb raw;
    // One take marked two rows pending: the one handed out and the next one read ahead.
    ASSERT_EQ(raw.One("SELECT count(*) FROM tb_kvl_cmd WHERE status = 'ST_KVL_PENDING_SEND'"), "2");
    auto db = Opened(skip);
    ASSERT_TRUE(db);
    EXPECT_EQ(raw.One("SELECT count(*) FROM tb_kvl_cmd WHERE status = 'ST_KVL_NORMAL'"), "2");
  }
}

// ---- Command queue -----------------------------------------------------------------------

TEST_F(DbManagerTest, QueueHandsOutMarksDeletesAndResets) {
  // Checks are on, so that the empty-queue result below would show up as a failed check if it
  // counted as one.
  auto db = Opened();
  ASSERT_TRUE(db);
  db->EnableChecks(true);
  ASSERT_TRUE(db->AddKvlCmd(5, IpcLine(11, "first").c_str()));
  ASSERT_TRUE(db->AddKvlCmd(5, IpcLine(12, "second").c_str()));
  RawDb raw;

  md::md_object rec;
  int64_t first = 0;
  // Rows come out in the order they were added. The record is decoded from the stored line and the
  // row's rowid is reported, and the take marks the row pending.
  ASSERT_TRUE(db->GetNextKvlCmd(&rec, &first));
  ASSERT_EQ(rec.cls, &md::class_of<QZIpcMsg>());
  EXPECT_EQ(static_cast<QZIpcMsg *>(rec.obj)->id, 11);
  EXPECT_EQ(static_cast<QZIpcMsg *>(rec.obj)->param, "first");
  EXPECT_EQ(static_cast<QZIpcMsg *>(rec.obj)->msg, IPC_MSG_NEW_VERSION);
  rec.Release();
  EXPECT_EQ(raw.One("SELECT status FROM tb_kvl_cmd WHERE rowid = ?", {std::to_string(first)}),
            "ST_KVL_PENDING_SEND");

  int64_t second = 0;
  ASSERT_TRUE(db->GetNextKvlCmd(&rec, &second));
  EXPECT_EQ(static_cast<QZIpcMsg *>(rec.obj)->param, "second");
  rec.Release();
  EXPECT_NE(first, second);

  // Both taken: the queue is empty, which is no failed check.
  int64_t none = -1;
  // On kEmpty, rec.obj stays null and the id is overwritten with 0; `none` started at -1 to prove
  // the overwrite. No log row is written and no failed check is counted.
  EXPECT_EQ(db->TakeNextKvlCmd(&rec, &none), KvlTake::kEmpty);
  EXPECT_EQ(rec.obj, nullptr);
  EXPECT_EQ(none, 0);
  EXPECT_EQ(raw.Count("tb_log"), 0);
  EXPECT_EQ(db->GetFailedCheckCount(), 0);

  // A failed send puts the row back; a good one deletes it.
  EXPECT_TRUE(db->ResetKvlCmd(first));
  EXPECT_TRUE(db->DeleteKvlCmd(second));
  int64_t again = 0;
  ASSERT_TRUE(db->GetNextKvlCmd(&rec, &again));
  rec.Release();
  EXPECT_EQ(again, first);

  // The drain's step after a good send: the sent row goes and the next one
  // is taken, together.
  ASSERT_TRUE(db->AddKvlCmd(5, IpcLine(13, "third").c_str()));
  bool deleted = false;
  int64_t third = 0;
  // One call deletes the sent row and takes the next one. `deleted` reports the delete and `third`
  // receives the new row's id.
  ASSERT_TRUE(db->DeleteAndGetNextKvlCmd(first, &deleted, &rec, &third));
  EXPECT_TRUE(deleted);
  ASSERT_NE(rec.obj, nullptr);
  EXPECT_EQ(static_cast<QZIpcMsg *>(rec.obj)->param, "third");
  rec.Release();
  // After that step only the third row is left, and it is marked pending.
  EXPECT_EQ(raw.Query("SELECT rowid, status FROM tb_kvl_cmd"),
            (Rows{{std::to_string(third), "ST_KVL_PENDING_SEND"}}));
  // With nothing after the third row, the result is kEmpty, but `deleted` still reports that the
  // third row went.
  EXPECT_EQ(db->DeleteAndTakeNextKvlCmd(third, &deleted, &rec, &none), KvlTake::kEmpty);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(rec.obj, nullptr);
  EXPECT_EQ(raw.Count("tb_kvl_cmd"), 0);
  // A row that is gone needs no write later.
  EXPECT_FALSE(db->ResetKvlCmd(first));
  EXPECT_FALSE(db->DeleteKvlCmd(third));
  EXPECT_FALSE(db->HasUnsettledKvlCmds());
}

// Rows whose text is not a kvl line, or that names an unknown class, are passed over. The take
// goes on to the first row that decodes.
TEST_F(DbManagerTest, UnparsableRowsAreDeletedAndSkipped) {
  auto db = Opened();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->AddKvlCmd(1, "not a kvl line at all"));
  ASSERT_TRUE(db->AddKvlCmd(1, "class=NoSuchRecord, id=1"));
  ASSERT_TRUE(db->AddKvlCmd(1, IpcLine(3, "good").c_str()));
  md::md_object rec;
  int64_t id = 0;
  ASSERT_TRUE(db->GetNextKvlCmd(&rec, &id));
  EXPECT_EQ(static_cast<QZIpcMsg *>(rec.obj)->param, "good");
  rec.Release();
  // The bad rows go with the next write.
  ASSERT_TRUE(db->SettleKvlCmds());
  RawDb raw;
  EXPECT_EQ(raw.Query("SELECT rowid, status FROM tb_kvl_cmd"),
            (Rows{{std::to_string(id), "ST_KVL_PENDING_SEND"}}));

  // Nothing but bad rows left: they go, and the queue reads as empty.
  ASSERT_TRUE(db->AddKvlCmd(1, "bad one"));
  ASSERT_TRUE(db->AddKvlCmd(1, "bad two"));
  int64_t none = -1;
  // When only bad rows are left, the result is kEmpty, not kFailed. The id is 0 and no deletes
  // remain unsettled, so only the earlier good row stays in the table.
  EXPECT_EQ(db->TakeNextKvlCmd(&rec, &none), KvlTake::kEmpty);
  EXPECT_EQ(none, 0);
  EXPECT_FALSE(db->HasUnsettledKvlCmds());
  EXPECT_EQ(raw.Query("SELECT rowid FROM tb_kvl_cmd"), (Rows{{std::to_string(id)}}));
}

// A selection that fails (here: the table is gone) is a failed check, written
// under this code's source name.
TEST_F(DbManagerTest, AFailedSelectionIsAFailedCheck) {
  // With checks on, a GetNextKvlCmd against a dropped table both fails and counts one failed
  // check.
  auto db = Opened();
  ASSERT_TRUE(db);
  db->EnableChecks(true);
  RawDb raw;
  raw.Query("DROP TABLE tb_kvl_cmd");
  md::md_object rec;
  int64_t id = 0;
  EXPECT_FALSE(db->GetNextKvlCmd(&rec, &id));
  EXPECT_EQ(db->GetFailedCheckCount(), 1);
  const Rows rows = raw.Query("SELECT type, text FROM tb_log");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "LOG_ASSERT");
  // rfind with position 0 is a prefix test. The text is the source name, a comma and a space, then
  // presumably the line, as with LogSrcError below, where "worker.cpp", 42 gives "worker.cpp, 42".
  EXPECT_EQ(rows[0][1].rfind("DBManager, ", 0), 0u) << rows[0][1];
}

// The update that takes a row fails while another connection holds the
// file past the busy time-out: the row stays in the queue, untaken.
TEST_F(DbManagerTest, RowStaysQueuedWhenItCannotBeTaken) {
  auto db = Opened();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->AddKvlCmd(1, IpcLine(1, "later").c_str()));
  // A short busy time-out, so the take gives up quickly while the other connection holds the write
  // lock.
  db->SetBusyTimeout(100);
  CEasySqlite other(nullptr);
  ASSERT_TRUE(other.Open(kDb, false, false, false));
  // BEGIN IMMEDIATE takes SQLite's reserved lock, so the manager's update that marks the row
  // cannot commit.
  ASSERT_TRUE(other.Exec("BEGIN IMMEDIATE"));
  md::md_object rec;
  int64_t id = 0;
  // kFailed is kept apart from kEmpty: the queue holds a row, but it could not be taken, and no
  // record is handed out.
  EXPECT_EQ(db->TakeNextKvlCmd(&rec, &id), KvlTake::kFailed);
  EXPECT_EQ(rec.obj, nullptr);
  ASSERT_TRUE(other.Exec("ROLLBACK"));
  ASSERT_TRUE(other.Close());

  RawDb raw;
  // The failed take left the row at ST_KVL_NORMAL, so once the lock is released it is handed out
  // as usual.
  EXPECT_EQ(raw.Query("SELECT status FROM tb_kvl_cmd"), (Rows{{"ST_KVL_NORMAL"}}));
  ASSERT_TRUE(db->GetNextKvlCmd(&rec, &id));
  EXPECT_EQ(static_cast<QZIpcMsg *>(rec.obj)->param, "later");
  rec.Release();
}

// ---- Ids ---------------------------------------------------------------------------------

TEST_F(DbManagerTest, EveryTableDrawsTheNextIdFromRowZero) {
  // Every table draws its id from one counter kept in row 0's system_id. Host row 1, command 2,
  // log 3 and fragment 4 are drawn in turn, then AllocSystemId draws 5 and stores 5 as the system
  // id.
  auto db = Opened();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->AddHostProgram(1, ST_PRG_ATTACH), 1);
  ASSERT_TRUE(db->AddKvlCmd(1, "class=QZIpcMsg, id=1"));
  ASSERT_TRUE(db->WriteLog(LOG_NORMAL, "", "", "x"));
  tb_module_frag frag;
  // AddModuleFrag writes the id it drew back into frag.id.
  ASSERT_TRUE(db->AddModuleFrag(&frag));
  EXPECT_EQ(frag.id, 4);
  EXPECT_EQ(db->AllocSystemId(), 5);
  RawDb raw;
  EXPECT_EQ(raw.One("SELECT id FROM tb_kvl_cmd"), "2");
  EXPECT_EQ(raw.One("SELECT id FROM tb_log"), "3");
  EXPECT_EQ(raw.One("SELECT system_id FROM tb_system WHERE id = 0"), "5");
  ASSERT_NE(db->GetSystem(), nullptr);
  EXPECT_EQ(db->GetSystem()->system_id, 5);
}

// Without row 0 no id can be drawn, and nothing is inserted with id 0.
TEST_F(DbManagerTest, NoRowIsAddedWithoutAnId) {
  // Deleting tb_system through the test's connection removes row 0 under the open manager.
  auto db = Opened();
  ASSERT_TRUE(db);
  RawDb raw;
  raw.Query("DELETE FROM tb_system");
  EXPECT_EQ(db->AllocSystemId(), 0);
  EXPECT_EQ(db->AddHostProgram(1, ST_PRG_ATTACH), 0);
  EXPECT_FALSE(db->AddKvlCmd(1, "class=QZIpcMsg, id=1"));
  EXPECT_FALSE(db->WriteLog(LOG_NORMAL, "", "", "x"));
  tb_module_frag frag;
  EXPECT_FALSE(db->AddModuleFrag(&frag));
  EXPECT_EQ(db->GetSystem(), nullptr);
  // None of the four tables that draw ids got a row, so no insert went ahead with id 0.
  for (const char *table : {"tb_host_program", "tb_kvl_cmd", "tb_log", "tb_module_frag"}) {
    EXPECT_EQ(raw.Count(table), 0) << table;
  }
}

// Threads of one process share one manager: its section keeps their ids apart.
TEST_F(DbManagerTest, ThreadsSharingTheManagerNeverShareAnId) {
  auto db = Opened();
  ASSERT_TRUE(db);
  constexpr int kPerThread = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 2; ++t) {
    // `t` is captured by value, so each thread keeps its own index, which it passes as prg_inter.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (!db->AddKvlCmd(t, IpcLine(i, "x").c_str())) ++failures;
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  RawDb raw;
  // 200 distinct ids and a final counter of 200 mean that no id was drawn twice and none was
  // skipped.
  EXPECT_EQ(raw.One("SELECT count(DISTINCT id) FROM tb_kvl_cmd"), std::to_string(2 * kPerThread));
  EXPECT_EQ(raw.One("SELECT system_id FROM tb_system"), std::to_string(2 * kPerThread));
}

TEST_F(DbManagerTest, ItsSectionIsRegisteredByName) {
  // The lock factory belongs to the process-wide Root(), so other sections may already be listed.
  // Only the change against `before` is checked.
  ILockFactory *locks = Root()->GetLockFactory();
  ASSERT_NE(locks, nullptr);
  auto named = [&] {
    int count = 0;
    // GetLocks returns an array with `count` entries, which must be handed back through
    // FreeMemory.
    LockInfo *info = locks->GetLocks(&count);
    int found = 0;
    for (int i = 0; i < count; ++i) found += std::strcmp(info[i].name, "DBManager") == 0;
    locks->FreeMemory(info);
    return found;
  };
  const int before = named();
  {
    auto db = NewManager();
    // Making a manager registers one section named "DBManager", and its end removes it again.
    EXPECT_EQ(named(), before + 1);
  }
  EXPECT_EQ(named(), before);
}

// ---- Host rows ------------------------------------------------------------------------------

TEST_F(DbManagerTest, HostRowsCarryTheirParametersAsKvl) {
  auto db = Opened();
  ASSERT_TRUE(db);
  const int32_t id = db->AddHostProgram(321, ST_PRG_ATTACH);
  ASSERT_NE(id, 0);
  QZUpdateStart start;
  // A quote and a space in the login test the kvl quoting of the stored parameter.
  std::snprintf(start.login, sizeof start.login, "%s", "user 'x'");
  start.mode = UDP_MODE_POST_MSG;
  QZHostProgram host;
  std::snprintf(host.work_dir, sizeof host.work_dir, "%s", "/work dir");
  host.host_process_id = 321;
  ASSERT_TRUE(db->AddStartParam(id, &start));
  ASSERT_TRUE(db->AddHostParam(id, &host));
  // A host id that has no row fails, and so does a null record.
  EXPECT_FALSE(db->AddStartParam(id + 100, &start));
  EXPECT_FALSE(db->AddHostParam(id, nullptr));

  RawDb raw;
  const Rows rows = raw.Query("SELECT start_param, host_param FROM tb_host_program");
  ASSERT_EQ(rows.size(), 1u);
  // start_param holds exactly the kvl line that KvlText makes of the record, and host_param
  // decodes back into the same work directory.
  EXPECT_EQ(rows[0][0], KvlText(md::class_of<QZUpdateStart>(), &start));
  const MdRecord back = FromKvl(md::class_of<QZHostProgram>(), rows[0][1]);
  ASSERT_TRUE(back);
  EXPECT_STREQ(static_cast<const QZHostProgram *>(back.get())->work_dir, "/work dir");

  tb_host_program out;
  ASSERT_TRUE(db->AcceptAttachedHostProgram(&out));
  EXPECT_EQ(out.id, id);
  // Accepting returns the stored start_param text unchanged.
  EXPECT_EQ(out.start_param, rows[0][0]);
}

TEST_F(DbManagerTest, AcceptingServesOneRowAndMarksItsKindProcessed) {
  auto db = Opened();
  ASSERT_TRUE(db);
  const int32_t attach1 = db->AddHostProgram(1, ST_PRG_ATTACH);
  const int32_t detach1 = db->AddHostProgram(2, ST_PRG_DETACH);
  const int32_t attach2 = db->AddHostProgram(3, ST_PRG_ATTACH);
  const int32_t detach2 = db->AddHostProgram(4, ST_PRG_DETACH);
  const int32_t attach3 = db->AddHostProgram(5, ST_PRG_ATTACH);
  ASSERT_TRUE(attach1 && detach1 && attach2 && detach2 && attach3);
  RawDb raw;
  auto statuses = [&] { return raw.Query("SELECT process_id, status FROM tb_host_program"); };

  tb_host_program out;
  ASSERT_TRUE(db->AcceptAttachedHostProgram(&out));
  // Accepting attached rows serves the newest attach row only but marks every attach row
  // processed. Detach rows are left alone, so a second attached accept finds nothing.
  EXPECT_EQ(out.id, attach3);  // the newest
  EXPECT_EQ(out.process_id, 5u);
  EXPECT_EQ(statuses(), (Rows{{"1", "ST_PRG_PROCESSED"},
                              {"2", "ST_PRG_DETACH"},
                              {"3", "ST_PRG_PROCESSED"},
                              {"4", "ST_PRG_DETACH"},
                              {"5", "ST_PRG_PROCESSED"}}));
  EXPECT_FALSE(db->AcceptAttachedHostProgram(&out));

  ASSERT_TRUE(db->AcceptDetachedHostProgram(&out));
  // Detached rows are served from the first: detach1 is returned and both detach rows are marked,
  // giving five processed rows in all.
  EXPECT_EQ(out.id, detach1);  // the first
  EXPECT_EQ(raw.One("SELECT count(*) FROM tb_host_program WHERE status = 'ST_PRG_PROCESSED'"), "5");
  EXPECT_FALSE(db->AcceptDetachedHostProgram(&out));
}

TEST_F(DbManagerTest, PurgeActsOnlyAboveTheLimit) {
  struct Case {
    int rows;
    int left;
  };
  // 1024 rows are left untouched. At 1025, only the rows not marked processed remain: the three
  // attach rows at ids 300, 600 and 900.
  for (const Case c : {Case{1024, 1024}, Case{1025, 3}}) {
    SCOPED_TRACE(c.rows);
    std::remove(kDb);
    auto db = Opened();
    ASSERT_TRUE(db);
    {
      RawDb raw;
      // Rows are inserted directly, with ids 1..N, inside one transaction, so that a thousand
      // inserts stay fast.
      raw.Query("BEGIN");
      for (int i = 1; i <= c.rows; ++i) {
        raw.Query("INSERT INTO tb_host_program (id, process_id, status) VALUES (?, 1, ?)",
                  {std::to_string(i), i % 300 == 0 ? "ST_PRG_ATTACH" : "ST_PRG_PROCESSED"});
      }
      raw.Query("COMMIT");
    }
    EXPECT_TRUE(db->PurgeHostPrograms());
    RawDb raw;
    EXPECT_EQ(raw.Count("tb_host_program"), c.left);
    if (c.left == 3) {
      EXPECT_EQ(raw.One("SELECT count(*) FROM tb_host_program WHERE status = 'ST_PRG_ATTACH'"),
                "3");
    }
  }
}

// ---- Module cache
// ---------------------------------------------------------------------------------

tb_module_bin Bin(const char *md5, int32_t mod_id, const std::string &data) {
  // A module row with a fixed module path. md5 is cut to the size of its array.
  tb_module_bin bin;
  std::snprintf(bin.md5, sizeof bin.md5, "%s", md5);
  std::snprintf(bin.module, sizeof bin.module, "%s", "lib/module.so");
  bin.mod_id = mod_id;
  bin.vec_data.assign(data.begin(), data.end());
  return bin;
}

// A fragment of the module with digest `md5` at `index`, with the one-byte data "d" unless other
// data is given.
bool AddFrag(DBManager &db, const char *md5, int index, const std::string &data = "d") {
  tb_module_frag frag;
  std::snprintf(frag.mod_md5, sizeof frag.mod_md5, "%s", md5);
  frag.frag_idx = index;
  frag.vec_data.assign(data.begin(), data.end());
  return db.AddModuleFrag(&frag);
}

TEST_F(DbManagerTest, SavingAModuleInsertsThenUpdates) {
  auto db = Opened();
  ASSERT_TRUE(db);
  const tb_module_bin first = Bin("ABC", 1, "one");
  // The second file holds a NUL byte, which must survive because vec_data is stored as bytes.
  const tb_module_bin second = Bin("ABC", 2, std::string("tw\0o", 4));
  ASSERT_TRUE(db->SaveModuleBin(&first));
  // Saving the same digest again updates the one row, with the new mod_id and data, instead of
  // adding a row.
  ASSERT_TRUE(db->SaveModuleBin(&second));
  RawDb raw;
  EXPECT_EQ(raw.Count("tb_module_bin"), 1);
  tb_module_bin out;
  ASSERT_TRUE(db->GetModuleBin("ABC", &out));
  EXPECT_EQ(out.mod_id, 2);
  EXPECT_EQ(out.vec_data, second.vec_data);
  EXPECT_TRUE(db->DeleteModuleBin("ABC"));
  EXPECT_FALSE(db->GetModuleBin("ABC", &out));
}

// The file is read back whole whatever its size: none (stored as NULL), a
// few bytes with a NUL among them, and more than the page cache holds, over
// an earlier longer read into the same record.
TEST_F(DbManagerTest, ModuleFilesReadBackWhole) {
  std::string large(size_t{6} << 20, '\0');
  // Fills the 6 MiB with bytes that vary along the buffer, so that a misplaced or repeated chunk
  // would not compare equal.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 3);
  struct Case {
    const char *name;
    std::string data;
  };
  const Case cases[] = {{"empty", ""}, {"few bytes", std::string("tw\0o", 4)}, {"large", large}};
  auto db = Opened();
  ASSERT_TRUE(db);
  tb_module_bin out;
  // The output starts 7 MiB long, so each read, the empty one above all, must replace the whole
  // vector rather than write over its start.
  out.vec_data.assign(size_t{7} << 20, 'x');
  int32_t id = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string md5 = std::string("MD5-") + c.name;
    const tb_module_bin bin = Bin(md5.c_str(), ++id, c.data);
    ASSERT_TRUE(db->SaveModuleBin(&bin));
    ASSERT_TRUE(db->GetModuleBin(md5.c_str(), &out));
    EXPECT_TRUE(std::string(out.vec_data.begin(), out.vec_data.end()) == c.data);
    EXPECT_STREQ(out.md5, md5.c_str());
    EXPECT_EQ(out.mod_id, id);
    EXPECT_STREQ(out.module, "lib/module.so");
  }
}

TEST_F(DbManagerTest, NextFragmentIndexFollowsTheNewestStored) {
  struct Case {
    const char *name;
    int file_size;
    std::vector<int> stored;
    int next;
  };
  // Fragments are 131072 bytes, so 300000 bytes make 3 of them. The next index is one past the
  // highest stored index: {1, 0} gives 2. When that reaches the fragment count the result is -1.
  // For INT_MAX, 16384 fragments (indexes 0..16383) are needed because 131072 * 16384 exceeds
  // INT_MAX, so 16382 gives 16383 and 16383 gives -1.
  const Case cases[] = {
      {"none stored", 300000, {}, 0},
      {"first stored", 300000, {0}, 1},
      {"two stored", 300000, {1, 0}, 2},
      {"all stored", 300000, {0, 1, 2}, -1},
      {"exactly one fragment", 131072, {0}, -1},
      {"near 2 GiB, one to go", INT_MAX, {16382}, 16383},
      {"near 2 GiB, all stored", INT_MAX, {16383}, -1},
  };
  auto db = Opened();
  ASSERT_TRUE(db);
  int serial = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own digest, so fragments from earlier cases do not count.
    const std::string md5 = "MD5-" + std::to_string(serial++);
    for (int index : c.stored) ASSERT_TRUE(AddFrag(*db, md5.c_str(), index));
    EXPECT_EQ(db->GetNextFragIndex(md5.c_str(), c.file_size), c.next);
  }
}

TEST_F(DbManagerTest, CombiningJoinsFragmentsInOrderWhenTheDigestMatches) {
  // Two full 131072-byte fragments, one of them all NUL bytes, and a short tail. The digest over
  // the joined bytes decides whether the file is saved.
  const std::string parts[] = {std::string(131072, 'a'), std::string(131072, '\0'), "tail"};
  const std::string whole = parts[0] + parts[1] + parts[2];
  char digest[CEasyMD5::kTextSize];
  ASSERT_TRUE(CEasyMD5::HashTo(whole.data(), int64_t(whole.size()), digest));
  struct Case {
    const char *name;
    std::string md5;
    bool saved;
  };
  const Case cases[] = {{"matching digest", digest, true},
                        {"other digest", "0123456789ABCDEF0123456789ABCDEF", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(kDb);
    auto db = Opened();
    ASSERT_TRUE(db);
    // Stored out of order; a cached file of the same module goes first.
    const tb_module_bin stale = Bin("OLD", 9, "stale");
    ASSERT_TRUE(db->SaveModuleBin(&stale));
    // Stored as 2, 0, 1, but joined in index order. The fragment of "OTHER" belongs to another
    // digest and must survive.
    for (int index : {2, 0, 1}) ASSERT_TRUE(AddFrag(*db, c.md5.c_str(), index, parts[index]));
    ASSERT_TRUE(AddFrag(*db, "OTHER", 0));

    // Starts as "?" to show that a failed combine leaves the caller's vector alone.
    std::vector<char> joined = {'?'};
    EXPECT_EQ(db->CombineModuleFrags("lib/module.so", c.md5.c_str(), 9, &joined), c.saved);
    // The joined bytes come back only with a saved file.
    EXPECT_EQ(std::string(joined.begin(), joined.end()), c.saved ? whole : "?");
    RawDb raw;
    // In both cases the fragments of this digest are deleted and the cached file of the same
    // module path ("OLD") is removed. Only the other digest's fragment stays.
    EXPECT_EQ(raw.One("SELECT count(*) FROM tb_module_frag WHERE mod_md5 = ?", {c.md5}), "0");
    EXPECT_EQ(raw.Count("tb_module_frag"), 1);
    EXPECT_EQ(raw.One("SELECT count(*) FROM tb_module_bin WHERE md5 = 'OLD'"), "0");
    tb_module_bin out;
    ASSERT_EQ(db->GetModuleBin(c.md5.c_str(), &out), c.saved);
    if (c.saved) {
      EXPECT_EQ(std::string(out.vec_data.begin(), out.vec_data.end()), whole);
      EXPECT_EQ(out.mod_id, 9);
      EXPECT_STREQ(out.module, "lib/module.so");
    }
  }
}

// Digest texts come from the server: one holding quotes or SQL reaches its
// own rows and nothing else.
TEST_F(DbManagerTest, DigestTextsWithQuotesTouchOnlyTheirOwnRows) {
  auto db = Opened();
  ASSERT_TRUE(db);
  // A digest text that would widen a WHERE clause if it were pasted into the SQL text.
  const char *odd = "x' OR '1'='1";
  for (const char *md5 : {odd, "x", "a'b"}) {
    const tb_module_bin bin = Bin(md5, 1, md5);
    ASSERT_TRUE(db->SaveModuleBin(&bin));
    ASSERT_TRUE(AddFrag(*db, md5, 0));
  }
  ASSERT_TRUE(AddFrag(*db, "a'b", 1));
  // "a'b" has fragments 0 and 1, and 1 << 20 bytes make 8 fragments, so the next index is 2. The
  // odd digest, with only 0 stored, gives 1.
  EXPECT_EQ(db->GetNextFragIndex("a'b", 1 << 20), 2);
  EXPECT_EQ(db->GetNextFragIndex(odd, 1 << 20), 1);
  tb_module_bin out;
  ASSERT_TRUE(db->GetModuleBin("a'b", &out));
  EXPECT_EQ(std::string(out.vec_data.begin(), out.vec_data.end()), "a'b");

  EXPECT_TRUE(db->DeleteModuleBin(odd));
  // Its one stored fragment does not hash to the odd digest, so the combine fails but still
  // deletes that digest's fragments. The listings below show rows of only the other two digests
  // left.
  EXPECT_FALSE(db->CombineModuleFrags("m", odd, 77));
  RawDb raw;
  EXPECT_EQ(raw.Query("SELECT md5 FROM tb_module_bin ORDER BY md5"), (Rows{{"a'b"}, {"x"}}));
  EXPECT_EQ(raw.Query("SELECT mod_md5, frag_idx FROM tb_module_frag ORDER BY mod_md5, frag_idx"),
            (Rows{{"a'b", "0"}, {"a'b", "1"}, {"x", "0"}}));
}

TEST_F(DbManagerTest, OpenEmptiesAnOverfullModuleCache) {
  // Up to 100 cached files survive an open; at 101, the open empties the whole cache, even with
  // the schema check skipped.
  for (int rows : {100, 101}) {
    SCOPED_TRACE(rows);
    std::remove(kDb);
    {
      auto db = Opened();
      ASSERT_TRUE(db);
      for (int i = 0; i < rows; ++i) {
        const tb_module_bin bin = Bin(("M" + std::to_string(i)).c_str(), i, "data");
        ASSERT_TRUE(db->SaveModuleBin(&bin));
      }
    }
    auto db = Opened(true);
    ASSERT_TRUE(db);
    EXPECT_EQ(RawDb().Count("tb_module_bin"), rows > 100 ? 0 : rows);
  }
}

// ---- Row 0 and log rows
// ---------------------------------------------------------------------------

TEST_F(DbManagerTest, SettersRewriteRowZeroAndKeepItsCounter) {
  auto db = Opened();
  ASSERT_TRUE(db);
  // The counter starts at 1 here, and the last line shows the setters leave it alone, since the
  // next draw is 2.
  ASSERT_EQ(db->AllocSystemId(), 1);
  const std::string long_text(300, 'h');
  ASSERT_TRUE(db->SetLoginInfo(std::string(100, 'l').c_str(), "proj", "1.0", "iden"));
  ASSERT_TRUE(db->SetLoginIds(11, 22, 33));
  ASSERT_TRUE(db->SetSrvNetKvl(long_text.c_str()));
  ASSERT_TRUE(db->SetSrvHttpCgi("http://host/cgi"));
  RawDb raw;
  // Texts longer than their columns are cut: the 100-character login to 63 characters and the
  // 300-character server line to 255.
  EXPECT_EQ(raw.Query("SELECT system_id, login, project, version, iden_prog, login_id, prj_id, "
                      "prg_id, srv_net_kvl, srv_http_cgi FROM tb_system"),
            (Rows{{"1", std::string(63, 'l'), "proj", "1.0", "iden", "11", "22", "33",
                   std::string(255, 'h'), "http://host/cgi"}}));
  EXPECT_EQ(db->AllocSystemId(), 2);
}

TEST_F(DbManagerTest, MissingRowZeroWritesNothingAndChecksOnlyWhenOn) {
  using Setter = bool (*)(DBManager &);
  // Captureless lambdas convert to plain function pointers, so the four setters can share one
  // array.
  const Setter setters[] = {
      [](DBManager &db) { return db.SetLoginInfo("l", "p", "v", "i"); },
      [](DBManager &db) { return db.SetLoginIds(1, 2, 3); },
      [](DBManager &db) { return db.SetSrvNetKvl("net"); },
      [](DBManager &db) { return db.SetSrvHttpCgi("cgi"); },
  };
  for (bool checks : {false, true}) {
    SCOPED_TRACE(checks ? "checks on" : "checks off");
    std::remove(kDb);
    auto db = Opened();
    ASSERT_TRUE(db);
    db->EnableChecks(checks);
    RawDb raw;
    raw.Query("DELETE FROM tb_system");
    for (const Setter set : setters) EXPECT_FALSE(set(*db));
    // With row 0 gone every setter fails. A failed check is counted for each one, but only when
    // checks are on.
    EXPECT_EQ(db->GetFailedCheckCount(), checks ? 4 : 0);
    EXPECT_EQ(raw.Count("tb_system"), 0);
    // The check's own row needs an id, which row 0 no longer gives.
    EXPECT_EQ(raw.Count("tb_log"), 0);
  }
}

TEST_F(DbManagerTest, LogRowsAndFailedChecks) {
  auto db = Opened();
  ASSERT_TRUE(db);
  // The program name is cut from 80 to 63 characters and the keyword from 40 to 31. The quote in
  // the text is stored as it is.
  ASSERT_TRUE(db->WriteLog(LOG_DEBUG, std::string(80, 'p').c_str(), std::string(40, 'k').c_str(),
                           "it's text"));
  // WriteLogF formats printf-style into the text column and leaves program and keyword empty.
  ASSERT_TRUE(db->WriteLogF(LOG_ERROR, "%d of %s: %.2f", 3, "x", 1.5));
  // With checks off, LogSrcError writes nothing and returns false, so the log ids stay 1, 2, 3
  // without a gap.
  EXPECT_FALSE(db->LogSrcError("worker.cpp", 42));  // checks are off
  db->EnableChecks(true);
  EXPECT_TRUE(db->LogSrcError("worker.cpp", 42));
  EXPECT_EQ(db->GetFailedCheckCount(), 1);
  RawDb raw;
  EXPECT_EQ(raw.Query("SELECT id, type, program, keyword, text FROM tb_log ORDER BY id"),
            (Rows{{"1", "LOG_DEBUG", std::string(63, 'p'), std::string(31, 'k'), "it's text"},
                  {"2", "LOG_ERROR", "", "", "3 of x: 1.50"},
                  {"3", "LOG_ASSERT", "", "", "worker.cpp, 42"}}));
}

TEST_F(DbManagerTest, ClosedManagerFailsEveryOperation) {
  auto db = Opened();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Close());
  // After Close, the calls shown fail: ids are 0, GetSystem is null and the fragment index is 0
  // rather than -1. A second Close still returns true.
  EXPECT_EQ(db->AllocSystemId(), 0);
  EXPECT_FALSE(db->AddKvlCmd(1, "class=QZIpcMsg, id=1"));
  md::md_object rec;
  int64_t id = 0;
  EXPECT_FALSE(db->GetNextKvlCmd(&rec, &id));
  EXPECT_EQ(db->GetSystem(), nullptr);
  EXPECT_EQ(db->GetNextFragIndex("x", 10), 0);
  EXPECT_FALSE(db->SetSrvNetKvl("x"));
  EXPECT_TRUE(db->Close());
}

}  // namespace
}  // namespace db_manager_test
