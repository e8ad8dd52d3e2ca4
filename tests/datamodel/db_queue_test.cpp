// The internal database's command queue on a real file: rows whose id does
// not read back as stored, the order of rows that failed, the batch append,
// and resets and deletes that a full disk kept from being written.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "datamodel/db_manager.h"
#include "db_test_support.h"
#include "disk_full_vfs.h"
#include "md_packages/qz_internal_msg.h"

namespace db_queue_test {
namespace {

using namespace dbtest;

class DbQueueTest : public DbManagerTest {};

// The param of a taken QZIpcMsg row; "<other>" for any other record.
std::string ParamOf(const md::md_object &rec) {
  if (rec.cls != &md::class_of<QZIpcMsg>() || !rec.obj) return "<other>";
  return static_cast<const QZIpcMsg *>(rec.obj)->param;
}

// Takes one row and releases its record; its param ("" when nothing came)
// and *row its rowid.
std::string TakeParam(DBManager &db, int64_t *row, KvlTake expected = KvlTake::kTaken) {
  md::md_object rec;
  md::md_object_guard release(&rec);
  EXPECT_EQ(db.TakeNextKvlCmd(&rec, row), expected);
  return rec.obj ? ParamOf(rec) : "";
}

// Appends one QZIpcMsg row a param, in order.
void Queue(DBManager &db, std::initializer_list<const char *> params) {
  for (const char *param : params) ASSERT_TRUE(db.AddKvlCmd(1, IpcLine(1, param).c_str()));
}

// A sender's queue: rows a, b and c, a taken (*row its rowid).
void OpenWithATaken(std::unique_ptr<DBManager> *db, int64_t *row) {
  *db = Opened();
  ASSERT_TRUE(*db);
  ASSERT_NO_FATAL_FAILURE(Queue(**db, {"a", "b", "c"}));
  ASSERT_EQ(TakeParam(**db, row), "a");
}

// Every row in take order, each deleted once taken (at most limit rows, so a
// queue that hands out a row again ends the test instead of hanging it).
std::vector<std::string> Drain(DBManager &db, int limit = 20) {
  std::vector<std::string> params;
  md::md_object rec;
  int64_t row = 0;
  for (int i = 0; i < limit && db.GetNextKvlCmd(&rec, &row); ++i) {
    params.push_back(ParamOf(rec));
    rec.Release();
    EXPECT_TRUE(db.DeleteKvlCmd(row)) << params.back();
  }
  return params;
}

// ---- Rows by rowid ----------------------------------------------------------------

// tb_kvl_cmd.id is no alias of the rowid, so a damaged file keeps a text, real
// or 64-bit id as given. Such a row must neither trap the drain nor hold up
// the rows after it: one that decodes is handed out like any other and can be
// deleted, one that does not is deleted.
TEST_F(DbQueueTest, RowsWithIdsThatDoNotReadBackNeitherTrapNorBlockTheQueue) {
  struct Case {
    const char *id;  // an SQL literal
    bool decodes;
  };
  const Case cases[] = {{"'abc'", false}, {"'abc'", true},       {"1.5", false},
                        {"1.5", true},    {"4294967296", false}, {"4294967296", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.decodes ? ", decodes" : ", does not decode"));
    std::remove(kDb);
    auto db = Opened();
    ASSERT_TRUE(db);
    {
      RawDb raw;
      raw.Query(
          std::string("INSERT INTO tb_kvl_cmd VALUES (") + c.id + ", 1, '', 0, ?, 'ST_KVL_NORMAL')",
          {c.decodes ? IpcLine(1, "odd") : "not a kvl line"});
    }
    ASSERT_TRUE(db->AddKvlCmd(1, IpcLine(2, "good").c_str()));

    std::vector<std::string> handed = Drain(*db);
    std::sort(handed.begin(), handed.end());
    const std::vector<std::string> expected =
        c.decodes ? std::vector<std::string>{"good", "odd"} : std::vector<std::string>{"good"};
    EXPECT_EQ(handed, expected);
    int64_t row = -1;
    EXPECT_EQ(TakeParam(*db, &row, KvlTake::kEmpty), "");
    EXPECT_EQ(row, 0);
    EXPECT_FALSE(db->HasUnsettledKvlCmds());
    EXPECT_EQ(RawDb().Count("tb_kvl_cmd"), 0);
  }
}

// ---- Order of rows that failed -------------------------------------------------------

// Rows that failed fewer than three times come in id order; the others wait
// behind them, by fewest failures, then id. A damaged count reads as its
// integer part (text that is no number, NULL: none).
TEST_F(DbQueueTest, RowsThatFailedThreeTimesWaitBehindTheOthers) {
  struct Case {
    const char *name;
    std::vector<const char *> failures;  // SQL literals, by id
    std::string order;                   // the rows' letters in take order
  };
  const Case cases[] = {
      {"none failed", {"0", "0", "0"}, "abc"},
      {"fewer than three keep id order", {"2", "1", "0"}, "abc"},
      {"three go behind", {"3", "0", "0"}, "bca"},
      {"the fewest failures first", {"5", "3", "4", "0"}, "dbca"},
      {"equal failures in id order", {"3", "3", "0"}, "cab"},
      {"NULL counts none", {"NULL", "0"}, "ab"},
      {"text counts none", {"'x'", "0"}, "ab"},
      {"text counts its leading number", {"'7 tries'", "0"}, "ba"},
      {"a negative count is none", {"-4", "0"}, "ab"},
      {"a real counts its integer part", {"3.5", "2.5"}, "ba"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(kDb);
    auto db = Opened();
    ASSERT_TRUE(db);
    RawDb raw;
    for (size_t i = 0; i < c.failures.size(); ++i) {
      const std::string letter(1, char('a' + i));
      ASSERT_TRUE(db->AddKvlCmd(1, IpcLine(int32_t(i), letter.c_str()).c_str()));
      raw.Query(
          std::string("UPDATE tb_kvl_cmd SET send_fail_times = ") + c.failures[i] + " WHERE id = ?",
          {std::to_string(i + 1)});
    }
    std::string order;
    for (const std::string &param : Drain(*db)) order += param;
    EXPECT_EQ(order, c.order);
  }
}

// The service counts a failure of a row's own exchange with its reset: the
// third one sends the row behind the rows queued after it.
TEST_F(DbQueueTest, CountedResetsSendARowBehindLaterRows) {
  auto db = Opened();
  ASSERT_TRUE(db);
  ASSERT_NO_FATAL_FAILURE(Queue(*db, {"a", "b", "c"}));
  RawDb raw;
  int64_t row = 0;
  // An uncounted reset (a stop, a lost connection) is no failure of the row.
  ASSERT_EQ(TakeParam(*db, &row), "a");
  ASSERT_TRUE(db->ResetKvlCmd(row));
  for (int failures = 1; failures <= 3; ++failures) {
    SCOPED_TRACE(failures);
    ASSERT_EQ(TakeParam(*db, &row), "a");
    ASSERT_TRUE(db->ResetKvlCmd(row, true));
    EXPECT_EQ(raw.Query("SELECT status, send_fail_times FROM tb_kvl_cmd WHERE rowid = ?",
                        {std::to_string(row)}),
              (Rows{{"ST_KVL_NORMAL", std::to_string(failures)}}));
  }
  EXPECT_EQ(Drain(*db), (std::vector<std::string>{"b", "c", "a"}));
}

// A counted reset keeps the count within the 32 bits the field reads, and
// starts a damaged count afresh.
TEST_F(DbQueueTest, ACountedResetStaysWithinTheField) {
  struct Case {
    const char *stored;  // an SQL literal
    const char *after;
  };
  const Case cases[] = {{"0", "1"},
                        {"2147483646", "2147483647"},
                        {"2147483647", "2147483647"},
                        {"NULL", "1"},
                        {"'x'", "1"},
                        {"-5", "1"}};
  auto db = Opened();
  ASSERT_TRUE(db);
  RawDb raw;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(db->AddKvlCmd(1, IpcLine(1, "x").c_str()));
    int64_t row = 0;
    ASSERT_EQ(TakeParam(*db, &row), "x");
    raw.Query(
        std::string("UPDATE tb_kvl_cmd SET send_fail_times = ") + c.stored + " WHERE rowid = ?",
        {std::to_string(row)});
    ASSERT_TRUE(db->ResetKvlCmd(row, true));
    EXPECT_EQ(
        raw.One("SELECT send_fail_times FROM tb_kvl_cmd WHERE rowid = ?", {std::to_string(row)}),
        c.after);
    ASSERT_TRUE(db->DeleteKvlCmd(row));
  }
}

// ---- Batch append -------------------------------------------------------------------

TEST_F(DbQueueTest, ABatchIsQueuedWholeWithIdsDrawnInOneStep) {
  auto db = Opened();
  ASSERT_TRUE(db);
  ASSERT_EQ(db->AllocSystemId(), 1);
  const std::string lines[] = {IpcLine(1, "one"), IpcLine(2, "two"), IpcLine(3, "three")};
  const KvlCmdText batch[] = {{7, lines[0]}, {8, lines[1]}, {9, lines[2]}};
  ASSERT_TRUE(db->AddKvlCmds(batch));
  RawDb raw;
  EXPECT_EQ(raw.Query("SELECT id, prg_inter, status, send_fail_times FROM tb_kvl_cmd ORDER BY id"),
            (Rows{{"2", "7", "ST_KVL_NORMAL", "0"},
                  {"3", "8", "ST_KVL_NORMAL", "0"},
                  {"4", "9", "ST_KVL_NORMAL", "0"}}));
  EXPECT_EQ(raw.One("SELECT system_id FROM tb_system"), "4");
  EXPECT_EQ(db->AllocSystemId(), 5);
  EXPECT_EQ(Drain(*db), (std::vector<std::string>{"one", "two", "three"}));

  // An empty batch writes nothing.
  EXPECT_TRUE(db->AddKvlCmds({}));
  EXPECT_EQ(raw.One("SELECT system_id FROM tb_system"), "5");
}

// One row that cannot be written (here refused by a trigger) takes the whole
// batch and its ids with it.
TEST_F(DbQueueTest, ABatchWithARowThatCannotBeWrittenQueuesNothing) {
  auto db = Opened();
  ASSERT_TRUE(db);
  RawDb raw;
  raw.Query(
      "CREATE TRIGGER refuse BEFORE INSERT ON tb_kvl_cmd WHEN NEW.kvl_value = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string good = IpcLine(1, "good");
  const KvlCmdText batch[] = {{1, good}, {1, "refused"}, {1, good}};
  EXPECT_FALSE(db->AddKvlCmds(batch));
  EXPECT_EQ(raw.Count("tb_kvl_cmd"), 0);
  EXPECT_EQ(raw.One("SELECT system_id FROM tb_system"), "0");
  EXPECT_FALSE(db->AddKvlCmd(1, "refused"));
  EXPECT_EQ(raw.One("SELECT system_id FROM tb_system"), "0");
  ASSERT_TRUE(db->AddKvlCmd(1, good.c_str()));
  EXPECT_EQ(raw.Query("SELECT id FROM tb_kvl_cmd"), (Rows{{"1"}}));
}

// ---- What a crash leaves, and senders beside each other -----------------------------------

// The params of the rows in the file whose status is status, in rowid order.
std::vector<std::string> ParamsWithStatus(const char *status) {
  std::vector<std::string> params;
  for (const auto &row : RawDb().Query(
           "SELECT kvl_value FROM tb_kvl_cmd WHERE status = ? ORDER BY rowid", {status})) {
    const size_t at = row[0].find("param=");
    params.push_back(at == std::string::npos ? row[0] : row[0].substr(at + 6));
  }
  return params;
}

// The count an unload logs: every row a sender would take, a taken one too,
// and no wait at all: while another connection writes the file there is no
// count. A wait would last the busy time-out set here, far past the test's
// limit.
TEST_F(DbQueueTest, TheQueueIsCountedWithoutWaiting) {
  std::unique_ptr<DBManager> db;
  int64_t row = 0;
  ASSERT_NO_FATAL_FAILURE(OpenWithATaken(&db, &row));
  RawDb other;
  // No sender takes a row with a negative id.
  other.Query("INSERT INTO tb_kvl_cmd VALUES (-5, 1, '', 0, ?, 'ST_KVL_NORMAL')",
              {IpcLine(1, "never")});
  int64_t count = -1;
  ASSERT_TRUE(db->CountKvlCmdsNoWait(&count));
  EXPECT_EQ(count, 3);

  db->SetBusyTimeout(3600 * 1000);
  other.Query("BEGIN EXCLUSIVE");
  count = -1;
  EXPECT_FALSE(db->CountKvlCmdsNoWait(&count));
  EXPECT_EQ(count, -1);
  other.Query("COMMIT");
  ASSERT_TRUE(db->CountKvlCmdsNoWait(&count));
  EXPECT_EQ(count, 3);
  EXPECT_FALSE(db->CountKvlCmdsNoWait(nullptr));
}

// A crash sends again what is still in the file, whatever its status: of the
// rows sent and answered, at most the one just answered may be there once
// the next is taken (its delete is written while the next one's answer is
// awaited), and none once the sender has settled.
TEST_F(DbQueueTest, AtMostTheRowJustAnsweredWaitsForItsDelete) {
  for (const bool settles : {false, true}) {
    SCOPED_TRACE(settles ? "settled during each exchange" : "never settled by the sender");
    std::remove(kDb);
    auto db = Opened();
    ASSERT_TRUE(db);
    const int rows = 2 * DBManager::kTakeAheadRows + 3;
    for (int i = 0; i < rows; ++i) {
      ASSERT_TRUE(db->AddKvlCmd(1, IpcLine(i, ("r" + std::to_string(i)).c_str()).c_str()));
    }
    std::set<std::string> answered;
    md::md_object rec;
    int64_t row = 0;
    KvlTake take = db->TakeNextKvlCmd(&rec, &row);
    while (take == KvlTake::kTaken) {
      answered.insert(ParamOf(rec));
      rec.Release();
      bool deleted = false;
      take = db->DeleteAndTakeNextKvlCmd(row, &deleted, &rec, &row);
      EXPECT_TRUE(deleted);
      const auto waiting = [&] {
        int count = 0;
        for (const char *status : {"ST_KVL_NORMAL", "ST_KVL_PENDING_SEND"}) {
          for (const std::string &param : ParamsWithStatus(status)) count += answered.count(param);
        }
        return count;
      };
      ASSERT_LE(waiting(), 1) << answered.size() << " answered";
      if (settles) {
        ASSERT_TRUE(db->SettleKvlCmds());
        ASSERT_EQ(waiting(), 0) << answered.size() << " answered";
      }
    }
    EXPECT_EQ(take, KvlTake::kEmpty);
    EXPECT_EQ(answered.size(), static_cast<size_t>(rows));
    EXPECT_EQ(RawDb().Count("tb_kvl_cmd"), 0);
  }
}

// Each sender takes rows one at a time: one row in flight, none marked
// before it is sent but the rows read ahead.
TEST_F(DbQueueTest, ASecondManagersOpenLeavesTheRowsTheFirstHolds) {
  auto first = Opened();
  ASSERT_TRUE(first);
  const int rows = DBManager::kTakeAheadRows + 8;
  for (int i = 0; i < rows; ++i) {
    ASSERT_TRUE(first->AddKvlCmd(1, IpcLine(i, ("r" + std::to_string(i)).c_str()).c_str()));
  }
  md::md_object rec;
  int64_t row = 0;
  ASSERT_EQ(first->TakeNextKvlCmd(&rec, &row), KvlTake::kTaken);
  std::multiset<std::string> delivered{ParamOf(rec)};
  rec.Release();
  const std::vector<std::string> held = ParamsWithStatus("ST_KVL_PENDING_SEND");
  ASSERT_GE(held.size(), 2u) << "the first holds rows read ahead";

  // A second copy of the program, or the updater, opens the file meanwhile.
  auto second = Opened(true);
  ASSERT_TRUE(second);
  EXPECT_EQ(ParamsWithStatus("ST_KVL_PENDING_SEND"), held);

  // Both send until the queue is empty, in turns: each row goes once.
  bool deleted = false;
  KvlTake first_take = first->DeleteAndTakeNextKvlCmd(row, &deleted, &rec, &row);
  int64_t second_row = 0;
  md::md_object second_rec;
  KvlTake second_take = second->TakeNextKvlCmd(&second_rec, &second_row);
  while (first_take == KvlTake::kTaken || second_take == KvlTake::kTaken) {
    if (first_take == KvlTake::kTaken) {
      delivered.insert(ParamOf(rec));
      rec.Release();
      first_take = first->DeleteAndTakeNextKvlCmd(row, &deleted, &rec, &row);
    }
    if (second_take == KvlTake::kTaken) {
      delivered.insert(ParamOf(second_rec));
      second_rec.Release();
      second_take = second->DeleteAndTakeNextKvlCmd(second_row, &deleted, &second_rec, &second_row);
    }
    ASSERT_LE(delivered.size(), static_cast<size_t>(rows));
  }
  EXPECT_EQ(first_take, KvlTake::kEmpty);
  EXPECT_EQ(second_take, KvlTake::kEmpty);
  EXPECT_EQ(delivered.size(), static_cast<size_t>(rows));
  EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()).size(),
            static_cast<size_t>(rows));
  EXPECT_EQ(RawDb().Count("tb_kvl_cmd"), 0);

  // A sender that holds no row keeps no reset from happening: the rows a
  // crashed one left go back at the next Open while the first still runs.
  for (const char *param : {"x", "y"}) ASSERT_TRUE(first->AddKvlCmd(1, IpcLine(1, param).c_str()));
  {
    auto crashed = Opened(true);
    ASSERT_TRUE(crashed);
    int64_t taken = 0;
    ASSERT_EQ(TakeParam(*crashed, &taken), "x");
    crashed->Close();  // the process ends here; its lock ends with it
  }
  EXPECT_EQ(ParamsWithStatus("ST_KVL_PENDING_SEND"), (std::vector<std::string>{"x", "y"}));
  auto third = Opened(true);
  ASSERT_TRUE(third);
  EXPECT_EQ(ParamsWithStatus("ST_KVL_NORMAL"), (std::vector<std::string>{"x", "y"}));
}

// A sender that ends hands its rows over: those read ahead go back, the one
// in flight stays marked but is no longer held, so the next Open (the
// updater's) puts it back; the ended sender takes nothing more.

TEST_F(DbQueueTest, EndSendingHandsTheRowsOver) {
  std::unique_ptr<DBManager> host;
  int64_t in_flight = 0;
  ASSERT_NO_FATAL_FAILURE(OpenWithATaken(&host, &in_flight));
  ASSERT_TRUE(host->EndSending());
  EXPECT_EQ(ParamsWithStatus("ST_KVL_PENDING_SEND"), std::vector<std::string>{"a"});
  int64_t none = -1;
  EXPECT_EQ(TakeParam(*host, &none, KvlTake::kFailed), "");

  auto updater = Opened(true);
  ASSERT_TRUE(updater);
  EXPECT_EQ(ParamsWithStatus("ST_KVL_NORMAL"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Drain(*updater), (std::vector<std::string>{"a", "b", "c"}));
}

// Once a sender has ended, the row it had in flight may already be another
// sender's: whatever the ended one settles late (its worker was not waited
// for) is neither written nor kept for a later write, such as the append of
// the exit record. The row stays the other sender's and is sent once.
TEST_F(DbQueueTest, AnEndedSenderSettlesNothing) {
  struct Case {
    const char *name;
    std::function<void(DBManager &, int64_t)> settle;
  };
  const Case cases[] = {
      {"reset", [](DBManager &db, int64_t row) { EXPECT_FALSE(db.ResetKvlCmd(row)); }},
      {"counted reset",
       [](DBManager &db, int64_t row) { EXPECT_FALSE(db.ResetKvlCmd(row, true)); }},
      {"delete", [](DBManager &db, int64_t row) { EXPECT_FALSE(db.DeleteKvlCmd(row)); }},
      {"batch delete",
       [](DBManager &db, int64_t row) {
         db.DeleteKvlCmds({&row, 1});
         db.ReturnKvlCmdsAhead();
       }},
      {"delete and take",
       [](DBManager &db, int64_t row) {
         bool deleted = true;
         md::md_object rec;
         int64_t next = -1;
         EXPECT_EQ(db.DeleteAndTakeNextKvlCmd(row, &deleted, &rec, &next), KvlTake::kFailed);
         EXPECT_FALSE(deleted);
         EXPECT_EQ(rec.obj, nullptr);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(kDb);
    std::unique_ptr<DBManager> host;
    int64_t in_flight = 0;
    ASSERT_NO_FATAL_FAILURE(OpenWithATaken(&host, &in_flight));
    ASSERT_TRUE(host->EndSending());

    auto updater = Opened(true);
    ASSERT_TRUE(updater);
    int64_t row = 0;
    ASSERT_EQ(TakeParam(*updater, &row), "a");
    ASSERT_EQ(row, in_flight);

    c.settle(*host, in_flight);
    EXPECT_FALSE(host->HasUnsettledKvlCmds());
    EXPECT_TRUE(host->SettleKvlCmds());
    ASSERT_TRUE(host->AddKvlCmd(1, IpcLine(1, "exit").c_str()));
    EXPECT_EQ(RawDb().One("SELECT status || ':' || send_fail_times FROM tb_kvl_cmd WHERE rowid = " +
                          std::to_string(row)),
              "ST_KVL_PENDING_SEND:0");

    // The updater sends it, then the rest; nothing comes twice.
    EXPECT_TRUE(updater->DeleteKvlCmd(row));
    EXPECT_EQ(Drain(*updater), (std::vector<std::string>{"b", "c", "exit"}));
    EXPECT_EQ(RawDb().Count("tb_kvl_cmd"), 0);
  }
}

// ---- A full disk -----------------------------------------------------------------------

// The bytes allocated to the queue's journal; -1 when it is missing.
long long JournalBlocks() {
  struct stat st {};
  if (stat((std::string(kDb) + "-journal").c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_blocks) * 512;
}

// The queue's journal keeps its allocated room through every connection that
// writes the file: the schema check of a second Open, the reads of taken
// rows, the queue's own writes.
TEST_F(DbQueueTest, TheJournalKeepsTheRoomForSettlingWrites) {
  auto host = Opened();
  ASSERT_TRUE(host);
  EXPECT_GE(JournalBlocks(), DBManager::kJournalReserve);
  for (const char *param : {"a", "b"}) ASSERT_TRUE(host->AddKvlCmd(1, IpcLine(1, param).c_str()));
  int64_t row = 0;
  ASSERT_EQ(TakeParam(*host, &row), "a");
  auto second = Opened();  // its schema check writes the file
  ASSERT_TRUE(second);
  ASSERT_TRUE(host->DeleteKvlCmd(row));
  EXPECT_GE(JournalBlocks(), DBManager::kJournalReserve);
}

// A file opened where the journal's room cannot be had (here a file-size limit
// below it) still opens, as the updater opens it; an append that cannot be
// written queues nothing, and once the room is there the next append gives
// the journal its room.
TEST_F(DbQueueTest, AFileOpenedWithoutRoomForTheJournalOpens) {
  {
    auto made = Opened();
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->AddKvlCmd(1, IpcLine(1, "before").c_str()));
  }
  std::remove((std::string(kDb) + "-journal").c_str());

  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit unlimited = limit;
  limit.rlim_cur = static_cast<rlim_t>(DBManager::kJournalReserve / 2);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto db = NewManager();
  const bool opened = db->Open(true, kDb);
  const bool appended = opened && db->AddKvlCmd(1, IpcLine(1, "refused").c_str());
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &old, nullptr), 0);
  ASSERT_TRUE(opened) << db->GetLastError();
  EXPECT_FALSE(appended);
  EXPECT_LT(JournalBlocks(), DBManager::kJournalReserve);

  ASSERT_TRUE(db->AddKvlCmd(1, IpcLine(1, "after").c_str()));
  EXPECT_GE(JournalBlocks(), DBManager::kJournalReserve);
  EXPECT_EQ(Drain(*db), (std::vector<std::string>{"before", "after"}));
}

// The disk-full VFS first, so it outlives the manager opened through it.
class DbFullDiskTest : public DbManagerTest {
 protected:
  void SetUp() override {
    DbManagerTest::SetUp();
    ASSERT_TRUE(vfs_.Installed());
    db_ = Opened();
    ASSERT_TRUE(db_);
  }
  void TearDown() override { db_.reset(); }

  // Queues the rows, then takes the first; its rowid.
  int64_t QueueAndTakeFirst(std::initializer_list<const char *> params) {
    for (const char *param : params) EXPECT_TRUE(db_->AddKvlCmd(1, IpcLine(1, param).c_str()));
    int64_t row = 0;
    EXPECT_EQ(TakeParam(*db_, &row), *params.begin());
    return row;
  }
  // The rows as "param:status:failures", in rowid order.
  std::vector<std::string> Queue() {
    std::vector<std::string> out;
    for (const auto &row : RawDb().Query(
             "SELECT kvl_value, status, send_fail_times FROM tb_kvl_cmd ORDER BY rowid")) {
      const size_t at = row[0].find("param=");
      out.push_back((at == std::string::npos ? row[0] : row[0].substr(at + 6)) + ":" + row[1] +
                    ":" + row[2]);
    }
    return out;
  }

  testsupport::DiskFullVfs vfs_;
  std::unique_ptr<DBManager> db_;
};

TEST_F(DbFullDiskTest, WhileTheDiskIsFullNothingIsQueued) {
  const std::string line = IpcLine(1, "a");
  const KvlCmdText batch[] = {{1, line}, {1, line}};
  vfs_.SetFull(true);
  EXPECT_FALSE(db_->AddKvlCmd(1, line.c_str()));
  EXPECT_FALSE(db_->AddKvlCmds(batch));
  EXPECT_GT(vfs_.FailedWrites(), 0);
  int64_t row = -1;
  EXPECT_EQ(TakeParam(*db_, &row, KvlTake::kEmpty), "");
  EXPECT_FALSE(db_->HasUnsettledKvlCmds());
  vfs_.SetFull(false);
  RawDb raw;
  EXPECT_EQ(raw.Count("tb_kvl_cmd"), 0);
  EXPECT_EQ(raw.One("SELECT system_id FROM tb_system"), "0");
  ASSERT_TRUE(db_->AddKvlCmd(1, line.c_str()));
  EXPECT_EQ(raw.Query("SELECT id FROM tb_kvl_cmd"), (dbtest::Rows{{"1"}}));
}

// The next write that succeeds once space returns carries the reset that
// could not be written, whatever write it is; one that fails keeps it.
TEST_F(DbFullDiskTest, ATakenRowWhoseResetFailedIsResetByTheNextWrite) {
  struct Case {
    const char *name;
    std::function<void(DBManager &, int64_t other)> write;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"an append",
       [](DBManager &db, int64_t) { EXPECT_TRUE(db.AddKvlCmd(1, IpcLine(1, "c").c_str())); },
       {"a:ST_KVL_NORMAL:1", "b:ST_KVL_PENDING_SEND:0", "c:ST_KVL_NORMAL:0"}},
      {"a take",
       [](DBManager &db, int64_t) {
         int64_t row = 0;
         EXPECT_EQ(TakeParam(db, &row), "a");
       },
       {"a:ST_KVL_PENDING_SEND:1", "b:ST_KVL_PENDING_SEND:0"}},
      {"a delete",
       [](DBManager &db, int64_t other) { EXPECT_TRUE(db.DeleteKvlCmd(other)); },
       {"a:ST_KVL_NORMAL:1"}},
      {"a reset",
       [](DBManager &db, int64_t other) { EXPECT_TRUE(db.ResetKvlCmd(other)); },
       {"a:ST_KVL_NORMAL:1", "b:ST_KVL_NORMAL:0"}},
      {"a settle",
       [](DBManager &db, int64_t) { EXPECT_TRUE(db.SettleKvlCmds()); },
       {"a:ST_KVL_NORMAL:1", "b:ST_KVL_PENDING_SEND:0"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawDb().Query("DELETE FROM tb_kvl_cmd");
    const int64_t taken = QueueAndTakeFirst({"a", "b"});
    int64_t other = 0;
    ASSERT_EQ(TakeParam(*db_, &other), "b");

    vfs_.SetFull(true);
    EXPECT_FALSE(db_->ResetKvlCmd(taken, true));
    EXPECT_TRUE(db_->HasUnsettledKvlCmds());
    // Writes that fail meanwhile keep it.
    EXPECT_FALSE(db_->AddKvlCmd(1, IpcLine(1, "lost").c_str()));
    int64_t none = -1;
    EXPECT_EQ(TakeParam(*db_, &none, KvlTake::kFailed), "");
    EXPECT_FALSE(db_->SettleKvlCmds());
    EXPECT_TRUE(db_->HasUnsettledKvlCmds());
    EXPECT_EQ(Queue(),
              (std::vector<std::string>{"a:ST_KVL_PENDING_SEND:0", "b:ST_KVL_PENDING_SEND:0"}));

    vfs_.SetFull(false);
    c.write(*db_, other);
    EXPECT_FALSE(db_->HasUnsettledKvlCmds());
    EXPECT_EQ(Queue(), c.rows);
  }
}

// A row sent and answered whose delete could not be written is never handed
// out again: the next write deletes it, and an Open of the same file by the
// same manager deletes it before it puts taken rows back.
TEST_F(DbFullDiskTest, ASentRowWhoseDeleteFailedIsDeletedNotSentAgain) {
  struct Case {
    const char *name;
    bool with_next;  // the delete and the next take in one transaction
    bool reopen;
  };
  const Case cases[] = {{"delete", false, false},
                        {"delete and take next", true, false},
                        {"delete, then open again", false, true},
                        {"delete and take next, then open again", true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawDb().Query("DELETE FROM tb_kvl_cmd");
    // "b" comes after the take, so the take that follows reads the file.
    const int64_t sent = QueueAndTakeFirst({"a"});
    ASSERT_TRUE(db_->AddKvlCmd(1, IpcLine(1, "b").c_str()));

    vfs_.SetFull(true);
    if (c.with_next) {
      bool deleted = true;
      md::md_object rec;
      int64_t next = -1;
      EXPECT_EQ(db_->DeleteAndTakeNextKvlCmd(sent, &deleted, &rec, &next), KvlTake::kFailed);
      EXPECT_FALSE(deleted);
      EXPECT_EQ(rec.obj, nullptr);
      EXPECT_EQ(next, 0);
    } else {
      EXPECT_FALSE(db_->DeleteKvlCmd(sent));
    }
    EXPECT_TRUE(db_->HasUnsettledKvlCmds());
    // A reset asked for later does not bring it back.
    EXPECT_FALSE(db_->ResetKvlCmd(sent));
    EXPECT_EQ(Queue(), (std::vector<std::string>{"a:ST_KVL_PENDING_SEND:0", "b:ST_KVL_NORMAL:0"}));

    vfs_.SetFull(false);
    if (c.reopen) {
      // Close let go of the XML object the schema check needs.
      ASSERT_TRUE(db_->Close());
      ASSERT_TRUE(db_->Open(true, kDb));
      EXPECT_FALSE(db_->HasUnsettledKvlCmds());
      EXPECT_EQ(Queue(), std::vector<std::string>{"b:ST_KVL_NORMAL:0"});
    }
    EXPECT_EQ(Drain(*db_), (std::vector<std::string>{"b"}));
    EXPECT_FALSE(db_->HasUnsettledKvlCmds());
    EXPECT_EQ(Queue(), std::vector<std::string>{});
  }
}

// A take marks the rows after it in the same write and hands them out
// without one. The delete of the row sent before may wait while the next is
// handed out, no further: with the disk full the take after that fails until
// the deletes can be written. A reset puts the rows read ahead back,
// uncounted.
TEST_F(DbFullDiskTest, ATakeReadsAheadInItsOneWrite) {
  const int64_t first = QueueAndTakeFirst({"a", "b", "c"});
  EXPECT_EQ(Queue(), (std::vector<std::string>{"a:ST_KVL_PENDING_SEND:0", "b:ST_KVL_PENDING_SEND:0",
                                               "c:ST_KVL_PENDING_SEND:0"}));
  vfs_.SetFull(true);
  int64_t row = first;
  bool deleted = false;
  md::md_object rec;
  ASSERT_EQ(db_->DeleteAndTakeNextKvlCmd(row, &deleted, &rec, &row), KvlTake::kTaken);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(ParamOf(rec), "b");
  rec.Release();
  const int64_t b = row;
  int64_t none = -1;
  EXPECT_EQ(db_->DeleteAndTakeNextKvlCmd(b, &deleted, &rec, &none), KvlTake::kFailed);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(none, 0);
  EXPECT_TRUE(db_->HasUnsettledKvlCmds());
  vfs_.SetFull(false);
  EXPECT_EQ(TakeParam(*db_, &row), "c");
  EXPECT_EQ(Queue(), std::vector<std::string>{"c:ST_KVL_PENDING_SEND:0"});
  EXPECT_EQ(db_->DeleteAndTakeNextKvlCmd(row, &deleted, &rec, &none), KvlTake::kEmpty);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(Queue(), std::vector<std::string>{});

  const int64_t taken = QueueAndTakeFirst({"d", "e", "f"});
  ASSERT_TRUE(db_->ResetKvlCmd(taken, true));
  EXPECT_EQ(Queue(), (std::vector<std::string>{"d:ST_KVL_NORMAL:1", "e:ST_KVL_NORMAL:0",
                                               "f:ST_KVL_NORMAL:0"}));
}

// A batch answered at once goes in one write: all of its rows or, while the
// disk is full, none, the deletes then remembered for the next write so the
// rows are never handed out again.
TEST_F(DbFullDiskTest, ABatchIsDeletedWholeOrRemembered) {
  EXPECT_TRUE(db_->DeleteKvlCmds({}));
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "disk full" : "written");
    RawDb().Query("DELETE FROM tb_kvl_cmd");
    const int64_t a = QueueAndTakeFirst({"a", "b", "c"});
    int64_t b = 0;
    ASSERT_EQ(TakeParam(*db_, &b), "b");
    const int64_t batch[] = {a, b};
    vfs_.SetFull(full);
    EXPECT_EQ(db_->DeleteKvlCmds(batch), !full);
    EXPECT_EQ(db_->HasUnsettledKvlCmds(), full);
    vfs_.SetFull(false);
    EXPECT_EQ(Queue().size(), full ? 3u : 1u);
    EXPECT_EQ(Drain(*db_), std::vector<std::string>{"c"});
    EXPECT_FALSE(db_->HasUnsettledKvlCmds());
    EXPECT_EQ(Queue(), std::vector<std::string>{});
  }
}

// The queue filled the disk to its last byte, and a little room came back or
// none did. Every row that was queued is delivered once by a sender that
// deletes each answered row and takes the next: the queue kept the room for
// those writes. The failed writes on the way leave no trace of a rollback
// without a transaction.
class DbSmallDiskTest : public DbManagerTest {
 protected:
  testsupport::DiskFullVfs vfs_;  // first: it outlives the manager
};

TEST_F(DbSmallDiskTest, AQueueThatFilledTheDiskIsDeliveredWhole) {
  ASSERT_TRUE(vfs_.Installed());
  struct Case {
    const char *name;
    size_t filler;         // bytes of each row's text beyond its number
    long long disk;        // room for the queue after Open
    long long given_back;  // room freed once the disk is full
  };
  // Rows of more than half a page: a write of many touches as many pages,
  // and its journal as much room. Rows of a few hundred bytes: a delete
  // rebalances the table and its index, the most a settle journals.
  const Case cases[] = {
      {"large rows, room given back", 2500, 160 * 1024, 32 * 1024},
      {"large rows, nothing given back", 2500, 160 * 1024, 0},
      {"small rows, nothing given back", 400, 512 * 1024, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vfs_.SetCapacity(-1);
    std::remove(kDb);
    std::remove((std::string(kDb) + "-journal").c_str());
    auto db = Opened();
    ASSERT_TRUE(db);
    vfs_.SetCapacity(vfs_.UsedBytes() + c.disk);
    const std::string filler(c.filler, 'f');
    int queued = 0;
    while (db->AddKvlCmd(
        1, IpcLine(queued, (std::to_string(queued) + "-" + filler).c_str()).c_str())) {
      ++queued;
      ASSERT_LT(queued, 100000) << "the disk never fills";
    }
    ASSERT_GT(queued, 2 * DBManager::kTakeAheadRows);
    vfs_.SetCapacity(vfs_.UsedBytes() + c.given_back);

    // The worker's loop: a failed write is tried again after its pause (here
    // at once), with no new append.
    std::multiset<std::string> delivered;
    md::md_object rec;
    int64_t row = 0;
    int failures_in_a_row = 0;
    KvlTake take = db->TakeNextKvlCmd(&rec, &row);
    while (take != KvlTake::kEmpty && failures_in_a_row < 20) {
      if (take == KvlTake::kFailed) {
        ++failures_in_a_row;
        take = db->TakeNextKvlCmd(&rec, &row);
        continue;
      }
      failures_in_a_row = 0;
      delivered.insert(ParamOf(rec).substr(0, ParamOf(rec).find('-')));
      rec.Release();
      bool deleted = false;
      take = db->DeleteAndTakeNextKvlCmd(row, &deleted, &rec, &row);
      db->SettleKvlCmds();
    }
    EXPECT_EQ(take, KvlTake::kEmpty) << delivered.size() << " of " << queued << " delivered";
    EXPECT_EQ(delivered.size(), static_cast<size_t>(queued));
    EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()).size(), delivered.size());
    EXPECT_FALSE(db->HasUnsettledKvlCmds());
    EXPECT_EQ(std::string(db->GetLastError()).find("cannot rollback"), std::string::npos)
        << db->GetLastError();
    vfs_.SetCapacity(-1);
    EXPECT_EQ(RawDb().Count("tb_kvl_cmd"), 0);
    db.reset();
  }
}

// A sender that stops before the queue is empty puts the rows read ahead
// back; the rows it was handed stay PENDING_SEND for the next Open. A return
// the full disk kept from being written goes with the next write.
TEST_F(DbFullDiskTest, ReturningTheRowsReadAheadKeepsTheRowsHandedOut) {
  QueueAndTakeFirst({"a", "b", "c", "d"});
  int64_t row = 0;
  ASSERT_EQ(TakeParam(*db_, &row), "b");
  EXPECT_TRUE(db_->ReturnKvlCmdsAhead());
  EXPECT_EQ(Queue(), (std::vector<std::string>{"a:ST_KVL_PENDING_SEND:0", "b:ST_KVL_PENDING_SEND:0",
                                               "c:ST_KVL_NORMAL:0", "d:ST_KVL_NORMAL:0"}));
  EXPECT_TRUE(db_->ReturnKvlCmdsAhead());  // nothing read ahead: nothing to write

  ASSERT_EQ(TakeParam(*db_, &row), "c");
  vfs_.SetFull(true);
  EXPECT_FALSE(db_->ReturnKvlCmdsAhead());
  EXPECT_TRUE(db_->HasUnsettledKvlCmds());
  vfs_.SetFull(false);
  EXPECT_TRUE(db_->SettleKvlCmds());
  EXPECT_EQ(Queue(), (std::vector<std::string>{"a:ST_KVL_PENDING_SEND:0", "b:ST_KVL_PENDING_SEND:0",
                                               "c:ST_KVL_PENDING_SEND:0", "d:ST_KVL_NORMAL:0"}));
  EXPECT_EQ(TakeParam(*db_, &row), "d");
}

}  // namespace
}  // namespace db_queue_test
