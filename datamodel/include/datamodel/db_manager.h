// The internal database: one SQLite file that the service library writes and
// the updater reads and writes. It holds the host registrations, the queue of
// kvl commands, the library's log rows, row 0 of tb_system (the id counter,
// server addresses and login) and the module files being downloaded. Each
// table is one record type of the qz_service_dll / qz_internal_msg packages,
// kept through a DBTable member on the object store.
//
// Usage:
//   DBManager db(root, xml);            // xml is owned from here on
//   db.EnableChecks(true);              // the service library records failed checks
//   if (!db.Open(false, path)) ...      // the updater opens with true (no schema check)
//   db.AddKvlCmd(prg, kvl_text);
//   md::md_object rec; int64_t row;
//   while (db.GetNextKvlCmd(&rec, &row)) { ... send ...; db.DeleteKvlCmd(row); rec.Release(); }
//   db.Close();
//
// Values never enter statement text: every where text binds its values (see
// CEasySqlite's SqlBind). Ids come from AllocSystemId, whose read, increment
// and write of row 0 run in one BEGIN IMMEDIATE transaction, as do the Set...
// operations that rewrite row 0, so two processes on the file never draw the
// same id or write back a stale counter. The store's busy time-out makes a
// write wait while the other process holds the file.
//
// One re-entrant section guards every public operation; operations call each
// other under it. A take of the queue decodes the row's kvl text outside it,
// so a queue write of another thread never waits for a large decode. The
// packages must be registered with the root before Open (the schema text and
// the queue's kvl text are read through its registry).
//
// The queue (tb_kvl_cmd) is worked by SQLite's rowid: its id column is no
// alias of the rowid, so a damaged or foreign row may hold a text, real or
// 64-bit id, and only the rowid names every row. Rows are taken in id order,
// except that a row whose own exchange failed kKvlCmdFailuresBehind times or
// more waits behind the others (those by fewest failures, then id); a failed
// row is never dropped. A reset or delete of a taken row that cannot be
// written (a full disk, a busy file) is remembered in memory and written
// first by the next queue write (an append, a take, a delete, a reset,
// SettleKvlCmds, an Open of the same file), so a sent row is never handed
// out again while the manager lives and a taken one never stays
// PENDING_SEND; HasUnsettledKvlCmds tells when such a write is outstanding.
//
// A take marks up to kTakeAheadRows rows in one write and hands the others
// out by the following takes without a write of their own. The delete of a
// sent row is written before any row after the next one is handed out: a
// sender deletes the answered row and takes the next (DeleteAndTakeNext...),
// and writes that delete (SettleKvlCmds) while the next row's answer is
// awaited. A crash then sends again at most two rows: the one in flight and
// the answered one whose delete was being written. Remembered writes go in
// their own transaction before a take's marks, deletes first; when the disk
// has no room for them together they go in smaller groups, down to single
// rows (a delete needs little room and frees some), and so do the marks. A
// reset puts the rows read ahead back as well, since it ends the drain that
// took them.
//
// Senders of several processes share the file: a sender holds a shared lock
// on the file beside the database (path + kSendLockSuffix) while it has rows
// marked PENDING_SEND, taken inside the write that marks them, and lets go
// once they are written back or deleted. Open puts PENDING_SEND rows back to
// NORMAL only when no process holds that lock (rows a crashed sender left;
// its lock ended with it): the rows of a live sender stay its own. The texts
// of marked rows are read after the marking write, outside the section, on
// a read connection of their own, so a large row's text is not read while
// the host's appends wait.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/easy_sqlite.h"
#include "md/md.h"
#include "md_packages/qz_internal_msg.h"
#include "md_packages/qz_service_dll.h"
#include "platform/critical_section.h"
#include "strova/easy_xml.h"

class IStrovaRoot;

// One command of a batch append: the host row's id and its kvl text.
struct KvlCmdText {
  int32_t prg_inter;
  std::string_view text;
};

// What a take of the queue came to.
enum class KvlTake {
  kTaken,   // a row was handed out, now PENDING_SEND
  kEmpty,   // no NORMAL row waits
  kFailed,  // the file could not be read or written: try again after a pause
};

// One table of the store bound to one md class: its name is the class name,
// its key the first field. Keeps the last row read by key and the rows of the
// last selection; both stay valid until the next read of the same kind.
class DBTableBase {
 public:
  DBTableBase(CEasySqlite *store, const md::md_class &cls);
  ~DBTableBase();
  DBTableBase(const DBTableBase &) = delete;
  DBTableBase &operator=(const DBTableBase &) = delete;

  const char *Name() const { return name_; }
  const md::md_class *Class() const { return cls_; }
  const md::md_field *Key() const { return key_; }
  // The field of that name; null when the class has none.
  const md::md_field *Field(const char *name) const;

  // CREATE TABLE from the descriptor, the key as primary key.
  bool CreateTable();
  bool Exists();
  // The row whose key equals *key (a value of the key field's type); it
  // becomes the cached row. Null when there is none.
  void *GetByKeyRaw(const void *key);
  // Rows whose key equals *key; -1 on error.
  int CountByKey(const void *key);
  // The rows matching where (its '?' marks take binds in order; null: all),
  // kept in the member's array; null with *count 0 when there is none.
  void *SelectRaw(const char *where, std::span<const SqlBind> binds, int *count);
  void FreeRows();
  int RowCount() const { return row_count_; }
  // Runs the formatted statement (identifiers only) with its '?' marks bound.
  bool Exec(std::span<const SqlBind> binds, const char *fmt, ...)
      __attribute__((format(printf, 3, 4)));
  // True when the statement ran, whether or not a row was there.
  bool DeleteByKey(const void *key);
  // True when the record's row (by its key) was rewritten.
  bool UpdateRaw(const void *record);
  // count records laid out one after another, as an array of the class.
  bool InsertRaw(const void *record, int count = 1);

 private:
  bool GrowRows(int count);

  CEasySqlite *store_;
  char name_[64] = {};
  const md::md_class *cls_;
  const md::md_field *key_;
  void *cached_;          // one record of cls_, owned
  void *rows_ = nullptr;  // new_record_array of cls_, owned
  int row_count_ = 0;
  int rows_capacity_ = 0;
  char key_where_[96] = {};  // "`<key>` = ?"
};

// The typed face of a table: T is the record type of its rows.
template <class T>
class DBTable : public DBTableBase {
 public:
  explicit DBTable(CEasySqlite *store) : DBTableBase(store, md::class_of<T>()) {}
  T *GetByKey(const void *key) { return static_cast<T *>(GetByKeyRaw(key)); }
  T *Select(const char *where, std::span<const SqlBind> binds, int *count) {
    return static_cast<T *>(SelectRaw(where, binds, count));
  }
  bool Update(const T *record) { return UpdateRaw(record); }
  bool Insert(const T *records, int count = 1) { return InsertRaw(records, count); }
};

class DBManager {
 public:
  // The schema the code writes into tb_qz_db_info.
  static constexpr int kDbVersion = 200;
  static constexpr const char *kDbVersionDate = "2013-11-06";
  // Bytes of one module fragment.
  static constexpr int kFragmentSize = 131072;
  // The fragment rule of a module file of file_size bytes: fragment i covers
  // [i * kFragmentSize, min((i + 1) * kFragmentSize, file_size)), so the last
  // one ends at the size. A size of 0 or below has no fragments. Worked in 64
  // bits: near 2 GiB the end of a range would pass INT32_MAX in 32.
  static int FragmentCount(int32_t file_size);
  // The byte range [*from, *to) of fragment index; false, with nothing
  // written, when index is not below FragmentCount(file_size) or negative.
  static bool FragmentRange(int32_t file_size, int index, int32_t *from, int32_t *to);
  // tb_module_bin is emptied by Open when it holds more rows than this.
  static constexpr int kMaxModuleBins = 100;
  // PurgeHostPrograms acts only above this many rows.
  static constexpr int kMaxHostPrograms = 1024;

  // xml turns records into XML and kvl text and back; owned from here on and
  // released by Close. root gives the clock, the lock registry and the
  // record registry; either may be null (the operations needing it fail).
  // The journal mode every connection of the manager sets: the journal file
  // stays between transactions, so a queue write does not make and remove
  // it each time. Another process opening the file in the default mode
  // reads it the same way.
  static constexpr const char *kJournalMode = "PERSIST";
  // Room the queue keeps for its own settling writes (deletes of answered
  // rows, marks of taken rows, down to one row a write when short of room).
  // The journal is kept allocated to at least kJournalReserve bytes, so a
  // disk filled to its last byte still takes a settle's journal (one row's
  // delete journals up to 10 pages, ~41 KiB, in queues of 2,000 to 100,000
  // rows); a disk with no room for it at Open is tried again by the next
  // append, which is refused until it is made. An append is also refused
  // while the file system would keep less than kKeptRoom bytes free after
  // it: a mark lengthens its row's status text, and rows appended in order
  // leave their pages full, so a mark may need a page the file does not
  // have yet.
  static constexpr long kJournalReserve = 64 * 1024;
  static constexpr long kKeptRoom = 32 * 1024;

  DBManager(IStrovaRoot *root, IEasyXML *xml);
  ~DBManager();
  DBManager(const DBManager &) = delete;
  DBManager &operator=(const DBManager &) = delete;

  // ---- Life cycle ---------------------------------------------------------------

  // Checks the schema unless skipped, opens path (made when missing), makes
  // the missing tables, empties an over-full module cache, makes row 0 of
  // tb_system when its table is new, and, unless a live sender holds the
  // send lock, sets queue rows left PENDING_SEND by a crash back to NORMAL,
  // after the remembered queue writes of an earlier Open of the same path
  // (those of another path are forgotten). The check and the rest each run
  // in one write, so processes opening a new file at once all open it. False
  // on any failure (the file is then closed).
  bool Open(bool skip_schema_check, const char *path);
  // Closes the file when open (the send lock with it: rows left PENDING_SEND
  // go back at the next Open) and releases the XML object.
  bool Close();

  // Failed checks (LogSrcError, and the manager's own checks) are recorded
  // only while enabled; off by default.
  void EnableChecks(bool on);
  // Failed checks met while enabled, written or not (a check about a missing
  // row 0 cannot draw an id for its log row).
  int GetFailedCheckCount();
  // The store's busy time-out in milliseconds (default 5 s), kept across Open.
  void SetBusyTimeout(int milliseconds);
  // The store's text of its last failure.
  const char *GetLastError();

  // ---- Host registrations (tb_host_program) ------------------------------------

  // A new row with the framework clock as t_register; its id, 0 on failure.
  int32_t AddHostProgram(uint32_t process_id, HostPrgStatus status);
  // The row's start_param / host_param := the record's kvl text.
  bool AddStartParam(int32_t id, const QZUpdateStart *start);
  bool AddHostParam(int32_t id, const QZHostProgram *host);
  // Above kMaxHostPrograms rows, deletes the PROCESSED ones.
  bool PurgeHostPrograms();
  // The newest ATTACH row copied out; every ATTACH row is then PROCESSED.
  bool AcceptAttachedHostProgram(tb_host_program *out);
  // The first DETACH row copied out; every DETACH row is then PROCESSED.
  bool AcceptDetachedHostProgram(tb_host_program *out);

  // ---- Command queue (tb_kvl_cmd) ------------------------------------------------

  // A row that failed this many times goes behind the rows that failed less.
  static constexpr int kKvlCmdFailuresBehind = 3;
  // The most rows one take marks at once, and about the most text one read
  // of the marked rows' texts takes (a longer row is read alone).
  static constexpr int kTakeAheadRows = 16;
  static constexpr size_t kTakeAheadBytes = 1u << 20;
  // The send lock's file: the database's path and this.
  static constexpr const char *kSendLockSuffix = "-send.lock";

  // A new NORMAL row (null text: empty); false, nothing queued, when it
  // cannot be written or would take the room kept for settling writes.
  bool AddKvlCmd(int32_t prg_inter, const char *kvl_text);
  // Every row in one transaction, all or none, their ids drawn from row 0 in
  // one step (in the order given). An empty batch writes nothing and is true.
  bool AddKvlCmds(std::span<const KvlCmdText> rows);
  // The next NORMAL row with an id >= 0, in queue order, marked PENDING_SEND
  // and decoded: *out owns the record (out->Release()), *row is its rowid.
  // A row whose text does not decode is deleted and the next one taken (at
  // most as many as the table held). kEmpty: no row waits; kFailed: nothing
  // taken (the file busy, full or damaged; a row met stays NORMAL or is put
  // back by the next queue write).
  KvlTake TakeNextKvlCmd(md::md_object *out, int64_t *row);
  // TakeNextKvlCmd() == kTaken.
  bool GetNextKvlCmd(md::md_object *out, int64_t *row);
  // *count := the rows a sender would take, whatever their status, counted
  // without waiting for anything: false, *count untouched, when that would
  // wait (another thread holds the manager's section, another connection is
  // writing the file) or the read failed. For an unload, which must not wait.
  bool CountKvlCmdsNoWait(int64_t *count);
  // Deletes the row (whatever its status). False when the row is missing or
  // the delete could not be written; it is then remembered and written by the
  // next queue write.
  bool DeleteKvlCmd(int64_t row);
  // Deletes every row (whatever its status) in one transaction: a sender's
  // batch answered at once. False when the transaction could not be written;
  // the deletes are then remembered as DeleteKvlCmd's are. A row that is
  // already gone is no failure. An empty span writes nothing and is true.
  bool DeleteKvlCmds(std::span<const int64_t> rows);
  // Deletes sent_row and takes the next row. When the next row was read
  // ahead and no other write waits, it is handed out at once and sent_row's
  // delete waits for SettleKvlCmds (or the next write); else every waiting
  // write, sent_row's delete included, is written first, then the next rows
  // are marked. *deleted (may be null): sent_row's delete was written, or
  // waits so. When a write fails, the delete is remembered as DeleteKvlCmd's
  // is, and nothing is taken.
  KvlTake DeleteAndTakeNextKvlCmd(int64_t sent_row, bool *deleted, md::md_object *out,
                                  int64_t *row);
  // DeleteAndTakeNextKvlCmd() == kTaken.
  bool DeleteAndGetNextKvlCmd(int64_t sent_row, bool *deleted, md::md_object *out, int64_t *row);
  // The row NORMAL again (whatever its status); count_failure: its own
  // exchange failed, send_fail_times + 1 in the same statement. The rows read
  // ahead go back too, uncounted. False when the row is missing or the reset
  // could not be written (then remembered; a row whose delete is remembered
  // is deleted instead).
  bool ResetKvlCmd(int64_t row, bool count_failure = false);
  // The rows read ahead and not handed out go back to NORMAL now, the rows
  // handed out keep their status: for a sender that stops before the queue
  // is empty and leaves its last rows PENDING_SEND. False when the write
  // failed (the rows are then remembered).
  bool ReturnKvlCmdsAhead();
  // A remembered reset or delete waits to be written: a sender that met
  // kFailed or a false delete or reset tries a queue write again after its
  // pause, whether or not new rows came.
  bool HasUnsettledKvlCmds();
  // Writes the remembered resets and deletes now; true when none remains. A
  // sender calls it while it awaits an answer, for the delete of the row
  // answered before.
  bool SettleKvlCmds();
  // This manager sends nothing more (a host that unloads hands its rows to
  // the updater): the rows read ahead go back to NORMAL, the remembered
  // writes are written, and the send lock is let go, so the next Open puts
  // back the row still in flight. From then on this manager writes and
  // remembers no reset or delete (the row in flight may be another sender's
  // by then): takes give kFailed and take nothing, settles give false.
  // False when a write failed.
  bool EndSending();

  // ---- System row (tb_system, id 0) ------------------------------------------------

  // The cached copy of row 0, valid until the next read of row 0; null when
  // missing.
  tb_system *GetSystem();
  // Row 0's system_id incremented and written back; the new value, 0 on
  // failure. Every new id of the host, queue, log and fragment rows.
  int32_t AllocSystemId();
  // Write those columns of row 0 (texts cut to their widths). False, and a
  // failed check, when row 0 is missing.
  bool SetLoginInfo(const char *login, const char *project, const char *version,
                    const char *iden_prog);
  bool SetLoginIds(int32_t login_id, int32_t prj_id, int32_t prg_id);
  bool SetSrvNetKvl(const char *text);
  bool SetSrvHttpCgi(const char *text);

  // ---- Log rows (tb_log) -----------------------------------------------------------

  bool WriteLog(DbLogType type, const char *program, const char *keyword, const char *text);
  // The formatted text (C locale) with the manager's program text.
  bool WriteLogF(DbLogType type, const char *format, ...) __attribute__((format(printf, 3, 4)));
  // A LOG_ASSERT row "<file>, <line>"; false, nothing written, while checks
  // are off.
  bool LogSrcError(const char *file, int line);

  // ---- Module files (tb_module_bin, tb_module_frag) --------------------------------

  // Updates the row with that md5, else inserts it.
  bool SaveModuleBin(const tb_module_bin *bin);
  bool GetModuleBin(const char *md5, tb_module_bin *out);
  bool DeleteModuleBin(const char *md5);
  // frag->id := AllocSystemId, then inserted.
  bool AddModuleFrag(tb_module_frag *frag);
  // The fragment index to fetch next: 0 when none is stored, the newest
  // index + 1, or -1 when that is no fragment of file_size (FragmentCount).
  int GetNextFragIndex(const char *md5, int file_size);
  // Joins the module's fragments in index order, deletes them and the cached
  // file of mod_id, and saves the joined file when its MD5 text equals md5;
  // then, when joined is not null, *joined := the saved file's bytes.
  bool CombineModuleFrags(const char *module, const char *md5, int32_t mod_id,
                          std::vector<char> *joined = nullptr);

 private:
  // Opens path on its own, checks the stored column lists, drops the tables
  // made with others and writes the schema rows anew; closed again on every
  // path.
  bool CheckSchema(const char *path);
  // Closes the file, its send lock and its read connection; what the queue
  // remembers for the file stays.
  bool CloseFile();
  bool CheckTables();
  bool CreateMissingTables();
  // *out := the XML text (attribute form) of the TableDef of cls's columns.
  bool DefText(const md::md_class &cls, std::string *out);
  // *out := the TableDef a schema text loads into; false when it is none.
  bool ParseDef(const std::string &text, TableDef *out);
  // The stored list has cls's field count and each of its fields by name with
  // the same type code.
  static bool SameColumns(const TableDef &stored, const md::md_class &cls);

  // Runs change on row 0 inside one BEGIN IMMEDIATE transaction and writes
  // it back; false (a failed check when row 0 is missing) otherwise.
  template <class Change>
  bool RewriteSystemRow(Change change);
  // A reset or delete of a queue row waiting to be written.
  struct Unsettled {
    bool remove = false;  // a delete wins over a reset
    bool count_failure = false;
  };
  class TextReader;
  // The first of n ids drawn from row 0 in one step, joining the caller's
  // transaction when one is open; 0 on failure (or when the range would hold
  // 0).
  int32_t DrawIds(int32_t n);
  // Records what should be written for row, merged with what waits already;
  // the row is no longer one handed out.
  void Remember(int64_t row, Unsettled what);
  // Inside a write: the statement of one remembered write.
  bool ExecUnsettled(int64_t row, Unsettled what);
  // BEGIN IMMEDIATE, then the remembered writes, for an append or an Open to
  // add its own. False, rolled back and still remembered, on failure.
  bool BeginQueueWrite();
  // COMMIT; the remembered writes are settled when it succeeds.
  bool CommitQueueWrite();
  // The remembered writes in transactions of their own, deletes first: all
  // in one, or when the disk has no room for that, in halves down to single
  // rows. *watch_changes := the rows changed by watch's own statement when
  // watch is set. True when none remains.
  bool WriteUnsettled(const int64_t *watch = nullptr, int *watch_changes = nullptr);
  // Remembers what for row and writes it; true when it was written and
  // changed the row.
  bool SettleRow(int64_t row, Unsettled what);
  // Inside a write: marks PENDING_SEND up to n next rows in queue order,
  // appended to rows. 1 done, 0 a mark failed, -1 the selection failed.
  int MarkRows(int n, std::vector<int64_t> *rows);
  // Marks the next rows (at most kTakeAheadRows) into ahead_ in a write of
  // its own, fewer at a time when the disk has no room for them. False when
  // nothing could be written (ahead_ empty).
  bool MarkAhead();
  // The last failure was one for lack of room on the disk.
  bool LacksRoom() const;
  // Inside a write: the journal allocated to kJournalReserve bytes when it
  // is not yet (reserve_ tells how it went).
  void ReserveJournal();
  // Inside a write: whether rows of text_bytes may be appended, the room
  // for settling writes kept.
  bool RoomToAppend(size_t text_bytes);
  // The rows read ahead go back to NORMAL with the next queue write.
  void ReturnAhead();
  // Inside a write: the send lock held shared (kept while held). False when
  // it cannot be taken.
  bool HoldSendLock();
  // Lets the send lock go when this manager has no row marked, handed out
  // or waiting for a write.
  void LetGoIfIdle();
  // Inside a write: whether a process (this one's other managers included)
  // holds the send lock. When none does, this manager holds it exclusively
  // until LetGoOfTest.
  bool SendLockHeld();
  void LetGoOfTest();
  // The take of both public forms; sent_row null: nothing to delete.
  KvlTake TakeKvlCmd(const int64_t *sent_row, bool *deleted, md::md_object *out, int64_t *row);
  // *out := the bytes of the fragments stored for key, in index order.
  bool JoinModuleFrags(const char *key, std::vector<char> *out);
  bool Begin();
  bool Commit();
  void Rollback();
  // Records a failed check of this code at line.
  void Check(int line);
  time_t Now();
  // *out := the record's kvl text.
  bool KvlOf(const md::md_class &cls, const void *record, std::string *out);
  bool SetHostText(int32_t id, const md::md_class &cls, const void *record, bool start);
  bool AcceptHostProgram(HostPrgStatus status, bool newest, tb_host_program *out);
  bool SetAllStatus(DBTableBase &table, const char *field, int32_t from, int32_t to);

  plat::CriticalSection cs_;
  bool skip_schema_check_ = false;
  std::string path_;
  std::string program_;  // the program column of WriteLogF's rows
  CEasySqlite store_;
  DBTable<tb_qz_db_info> tb_qz_db_info_;
  DBTable<tb_table_struct> tb_table_struct_;
  DBTable<tb_system> tb_system_;
  DBTable<tb_host_program> tb_host_program_;
  DBTable<tb_biz_act> tb_biz_act_;
  DBTable<tb_kvl_cmd> tb_kvl_cmd_;
  DBTable<tb_log> tb_log_;
  DBTable<tb_module_bin> tb_module_bin_;
  DBTable<tb_module_frag> tb_module_frag_;
  // Shared with a take's decode, which runs outside the section.
  std::shared_ptr<IEasyXML> xml_;
  std::map<int64_t, Unsettled> unsettled_;  // by rowid
  // Rows marked PENDING_SEND by the last take and not handed out yet, in
  // queue order, with their kvl texts once read.
  struct Ahead {
    int64_t row;
    std::string text;
    bool read = false;
  };
  std::deque<Ahead> ahead_;
  // Rows handed out and neither deleted nor reset through this manager.
  std::set<int64_t> out_;
  // Reads the texts of marked rows; shared with a take, which reads outside
  // the section.
  std::shared_ptr<TextReader> reader_;
  // The send lock's file (-1: none could be opened) and whether this
  // manager holds it shared.
  int send_lock_fd_ = -1;
  bool holding_ = false;
  bool sending_ended_ = false;
  // How many rows the next take marks at once: fewer after a write that
  // found no room, growing back with each mark written.
  int mark_rows_ = kTakeAheadRows;
  // The journal's reserve: not tried yet, made (or the file system cannot
  // make one: nothing more to try), or no room for it.
  enum class Reserve { kUntried, kDone, kNoRoom };
  Reserve reserve_ = Reserve::kUntried;

  IStrovaRoot *root_;
  bool registered_ = false;
  bool checks_ = false;
  int failed_checks_ = 0;
};
