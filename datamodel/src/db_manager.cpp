#include "datamodel/db_manager.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/guid_md5_base64.h"
#include "common/md_object.h"
#include "common/md_text.h"
#include "common/str_buf.h"
#include "easy_kvl.h"
#include "strova/lock_factory.h"
#include "strova/root.h"

namespace {

// The text cut to the field's width (at most N - 1 bytes and a NUL).
template <size_t N>
void CopyCut(char (&field)[N], const char *text) {
  std::snprintf(field, N, "%s", text ? text : "");
}

// Source name of the checks this code records.
constexpr const char kSourceName[] = "DBManager";
constexpr int32_t kSystemRowId = 0;

// The queue's statements. Rows are named by rowid: the id column is no alias
// of it and a damaged file may hold any value there. send_fail_times counts
// as its integer part (NULL and text that is no number: 0), the same in the
// order as in the increment.
//
// Rows that failed fewer times than the bound (the '?' after the status) come
// in id order, which the id column's index serves without a sort ...
constexpr const char kTakeFresh[] =
    "SELECT rowid FROM tb_kvl_cmd WHERE id >= 0 AND status = ? AND "
    "IFNULL(CAST(send_fail_times AS INTEGER), 0) < ? ORDER BY id, rowid LIMIT ?";
// ... and only when none waits, the others by fewest failures, then id. The
// count is tested before the status, which lies behind the text: a large
// fresh row is not read through again to find it is not one of these. Only
// rowids: a row's text is read after it is marked, outside the section.
constexpr const char kTakeFailed[] =
    "SELECT rowid FROM tb_kvl_cmd WHERE id >= 0 AND "
    "IFNULL(CAST(send_fail_times AS INTEGER), 0) >= ? AND status = ? ORDER BY "
    "IFNULL(CAST(send_fail_times AS INTEGER), 0), id, rowid LIMIT ?";
constexpr const char kRowText[] = "SELECT kvl_value FROM tb_kvl_cmd WHERE rowid = ?";
constexpr const char kSetStatus[] = "UPDATE tb_kvl_cmd SET status = ? WHERE rowid = ?";
// The count stays within the 32 bits the field reads.
constexpr const char kResetCounted[] =
    "UPDATE tb_kvl_cmd SET status = ?, send_fail_times = "
    "MIN(MAX(IFNULL(CAST(send_fail_times AS INTEGER), 0), 0), 2147483646) + 1 WHERE rowid = ?";
constexpr const char kDeleteRow[] = "DELETE FROM tb_kvl_cmd WHERE rowid = ?";
// Row 0's counter moves by n at once; a counter that cannot move stays.
constexpr const char kDrawIds[] =
    "UPDATE tb_system SET system_id = system_id + ? WHERE id = ? AND system_id <= ?";
constexpr const char kReadCounter[] = "SELECT system_id FROM tb_system WHERE id = ?";

// The module files are read with incremental blob I/O, straight into the
// caller's vector: a selection of the whole row would copy a file of tens of
// MiB several times over (SQLite's value, the new record, the kept row).
constexpr const char kModuleBinRow[] =
    "SELECT rowid, mod_id, module, length(vec_data) FROM tb_module_bin WHERE md5 = ?";
constexpr const char kModuleFragRows[] =
    "SELECT rowid, length(vec_data) FROM tb_module_frag WHERE mod_md5 = ? ORDER BY frag_idx";

// A statement of its own on the connection, finalized when it goes; stmt is
// null when it could not be prepared.
class OwnStatement {
 public:
  OwnStatement(sqlite3 *db, const char *sql) {
    if (db && sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  ~OwnStatement() { sqlite3_finalize(stmt_); }
  OwnStatement(const OwnStatement &) = delete;
  OwnStatement &operator=(const OwnStatement &) = delete;
  sqlite3_stmt *get() const { return stmt_; }

 private:
  sqlite3_stmt *stmt_ = nullptr;
};

// *out resized to len bytes for a blob to be read into. A file of tens of
// MiB lands in fresh memory whose every 4 KiB page faults on first touch,
// which costs far more than the copy: the kernel is asked for huge pages
// there, one fault per 2 MiB (a hint; refused, nothing changes).
bool ResizeForBlob(std::vector<char> *out, size_t len) {
  constexpr size_t kHugePage = size_t{2} << 20;
  try {
    if (len >= 2 * kHugePage && out->capacity() < len) {
      std::vector<char>().swap(*out);
      out->reserve(len);
      const uintptr_t at = reinterpret_cast<uintptr_t>(out->data());
      const uintptr_t begin = (at + kHugePage - 1) & ~(kHugePage - 1);
      const uintptr_t end = (at + len) & ~(kHugePage - 1);
      if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
    }
    out->resize(len);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

// The len bytes of the blob in column vec_data of table's row rowid, read to
// out; false when the row is gone or holds another length. An empty vector
// is stored as NULL, which no blob handle opens: len 0 reads nothing.
bool ReadVecData(sqlite3 *db, const char *table, int64_t rowid, char *out, int64_t len) {
  if (len == 0) return true;
  sqlite3_blob *blob = nullptr;
  bool ok = sqlite3_blob_open(db, "main", table, "vec_data", rowid, 0, &blob) == SQLITE_OK &&
            sqlite3_blob_bytes(blob) == len &&
            sqlite3_blob_read(blob, out, static_cast<int>(len), 0) == SQLITE_OK;
  sqlite3_blob_close(blob);
  return ok;
}

// flock that a signal does not interrupt.
int FlockRetried(int fd, int operation) {
  int rc;
  while ((rc = flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return rc;
}

}  // namespace

// A read-only use of a connection of its own to the database: the texts of
// marked rows, read while the manager's section is free. The rows are this
// manager's (marked PENDING_SEND, the send lock held), so nobody changes them
// meanwhile.
class DBManager::TextReader {
 public:
  TextReader() = default;
  ~TextReader() { sqlite3_close(db_); }
  TextReader(const TextReader &) = delete;
  TextReader &operator=(const TextReader &) = delete;

  // The same file; read-write only so that it can roll back a journal that a
  // crashed writer left before it reads.
  bool Open(const char *path, int busy_timeout_ms) {
    if (sqlite3_open_v2(path, &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    // The queue's mode: a rollback in the default one would delete the
    // journal and the room it keeps.
    const std::string mode = std::string("PRAGMA journal_mode = ") + kJournalMode;
    sqlite3_exec(db_, mode.c_str(), nullptr, nullptr, nullptr);
    return true;
  }

  // The kvl texts of rows in order, in one read of the file, until about
  // bytes are read (the first whatever its size); texts->size() tells how
  // many came. A row that reads as no text (a damaged row) comes as empty.
  void Read(const std::vector<int64_t> &rows, size_t bytes, std::vector<std::string> *texts) {
    std::lock_guard<std::mutex> hold(mutex_);
    texts->clear();
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return;
    size_t read = 0;
    for (const int64_t row : rows) {
      if (!texts->empty() && read >= bytes) break;
      std::string text;
      if (!ReadOne(row, &text)) break;
      read += text.size();
      try {
        texts->push_back(std::move(text));
      } catch (const std::bad_alloc &) {
        break;
      }
    }
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }

 private:
  // Straight into the text through a blob handle, one copy; a value that no
  // blob handle opens (NULL, a number) through a selection.
  bool ReadOne(int64_t row, std::string *text) {
    sqlite3_blob *blob = nullptr;
    if (sqlite3_blob_open(db_, "main", "tb_kvl_cmd", "kvl_value", row, 0, &blob) == SQLITE_OK) {
      const int len = sqlite3_blob_bytes(blob);
      bool ok = false;
      try {
        // Room for the NUL a decode in place reads past the text.
        text->reserve(static_cast<size_t>(len) + 1);
        text->resize(static_cast<size_t>(len));
        ok = sqlite3_blob_read(blob, text->data(), len, 0) == SQLITE_OK;
      } catch (const std::bad_alloc &) {
      }
      sqlite3_blob_close(blob);
      return ok;
    }
    sqlite3_blob_close(blob);
    OwnStatement select(db_, kRowText);
    if (!select.get() || sqlite3_bind_int64(select.get(), 1, row) != SQLITE_OK ||
        sqlite3_step(select.get()) != SQLITE_ROW) {
      return false;
    }
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(select.get(), 0));
    try {
      text->assign(bytes ? bytes : "",
                   bytes ? static_cast<size_t>(sqlite3_column_bytes(select.get(), 0)) : 0);
    } catch (const std::bad_alloc &) {
      return false;
    }
    return true;
  }

  std::mutex mutex_;
  sqlite3 *db_ = nullptr;
};

// ---- DBTableBase --------------------------------------------------------------------

DBTableBase::DBTableBase(CEasySqlite *store, const md::md_class &cls)
    : store_(store),
      cls_(&cls),
      key_(cls.field_count ? &cls.fields[0] : nullptr),
      cached_(cls.new_record()) {
  CopyCut(name_, cls.name);
  if (key_) std::snprintf(key_where_, sizeof key_where_, "`%s` = ?", key_->name);
}

DBTableBase::~DBTableBase() {
  cls_->delete_record(cached_);
  cls_->delete_record_array(rows_);
}

const md::md_field *DBTableBase::Field(const char *name) const {
  return md::find_fld(cls_, name);
}

bool DBTableBase::CreateTable() {
  return store_->CreateTable(name_, cls_, key_);
}

bool DBTableBase::Exists() {
  return store_->IsTableExist(name_);
}

int DBTableBase::CountByKey(const void *key) {
  const SqlBind bind{key_, key};
  return key_ ? store_->Count(name_, key_where_, {&bind, 1}) : -1;
}

void *DBTableBase::GetByKeyRaw(const void *key) {
  if (!cached_ || !key_) return nullptr;
  const SqlBind bind{key_, key};
  int count = 0;
  md::md_object *found = store_->Select(&count, name_, cls_, "*", key_where_, {&bind, 1});
  if (!found) return nullptr;
  const bool copied = cls_->copy_record(cached_, found[0].obj);
  md::release_objects(found, count);
  return copied ? cached_ : nullptr;
}

bool DBTableBase::GrowRows(int count) {
  if (count <= rows_capacity_) return true;
  cls_->delete_record_array(rows_);
  rows_capacity_ = 0;
  rows_ = cls_->new_record_array(count);
  if (!rows_) return false;
  rows_capacity_ = count;
  return true;
}

void *DBTableBase::SelectRaw(const char *where, std::span<const SqlBind> binds, int *count) {
  *count = 0;
  row_count_ = 0;
  int found_count = 0;
  md::md_object *found = store_->Select(&found_count, name_, cls_, "*", where, binds);
  if (!found) return nullptr;
  bool ok = GrowRows(found_count);
  for (int i = 0; i < found_count; ++i) {
    void *row = static_cast<char *>(rows_) + static_cast<size_t>(i) * cls_->size;
    ok = ok && cls_->copy_record(row, found[i].obj);
    found[i].Release();  // one copy of a large row at a time
  }
  md::release_objects(found, found_count);
  if (!ok) return nullptr;
  row_count_ = found_count;
  *count = found_count;
  return rows_;
}

void DBTableBase::FreeRows() {
  cls_->delete_record_array(rows_);
  rows_ = nullptr;
  rows_capacity_ = 0;
  row_count_ = 0;
}

bool DBTableBase::Exec(std::span<const SqlBind> binds, const char *fmt, ...) {
  CEasyStrBuf sql;
  va_list args;
  va_start(args, fmt);
  const char *text = sql.AppendFormatV(fmt, args);
  va_end(args);
  return text && store_->Exec(text, binds);
}

bool DBTableBase::DeleteByKey(const void *key) {
  return key_ && store_->Delete(name_, cls_, key_, key) >= 0;
}

bool DBTableBase::UpdateRaw(const void *record) {
  return record && key_ && store_->Update(name_, cls_, key_, record, 1) > 0;
}

bool DBTableBase::InsertRaw(const void *record, int count) {
  return record && count > 0 && store_->Insert(name_, cls_, record, count) == count;
}

// ---- DBManager: life cycle --------------------------------------------------------------

DBManager::DBManager(IStrovaRoot *root, IEasyXML *xml)
    : store_(root),
      tb_qz_db_info_(&store_),
      tb_table_struct_(&store_),
      tb_system_(&store_),
      tb_host_program_(&store_),
      tb_biz_act_(&store_),
      tb_kvl_cmd_(&store_),
      tb_log_(&store_),
      tb_module_bin_(&store_),
      tb_module_frag_(&store_),
      xml_(xml),
      root_(root) {
  ILockFactory *locks = root ? root->GetLockFactory() : nullptr;
  registered_ = locks && locks->RegisterLock(cs_.Ref(), "DBManager", 5);
}

DBManager::~DBManager() {
  Close();
  ILockFactory *locks = root_ ? root_->GetLockFactory() : nullptr;
  if (registered_ && locks) locks->UnregisterLock(cs_.Key());
}

bool DBManager::Open(bool skip_schema_check, const char *path) {
  plat::CsGuard guard(cs_, -1);
  if (!path || store_.IsOpen()) return false;
  // Queue writes remembered for another file are not this file's; rows read
  // ahead go back below with every PENDING_SEND row.
  if (path_ != path) unsettled_.clear();
  ahead_.clear();
  out_.clear();
  sending_ended_ = false;
  reserve_ = Reserve::kUntried;
  skip_schema_check_ = skip_schema_check;
  path_ = path;
  if (!skip_schema_check && !CheckSchema(path)) return false;
  if (!store_.Open(path, true, false, false)) return false;
  store_.ExecF("PRAGMA journal_mode = %s;", kJournalMode);
  // Without its file no lock tells of live senders: rows are put back as
  // after a crash, and this manager's own are held by nothing.
  send_lock_fd_ =
      open((std::string(path) + kSendLockSuffix).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  try {
    reader_ = std::make_shared<TextReader>();
  } catch (const std::bad_alloc &) {
  }
  bool ok = reader_ && reader_->Open(path, store_.GetBusyTimeout());
  // One write: a second process opening a new file at once waits for it and
  // finds the tables made.
  ok = ok && Begin();
  // Inside the write: no other process is writing the journal meanwhile. A
  // disk with no room for it does not keep the file from opening.
  if (ok) ReserveJournal();
  ok = ok && CreateMissingTables();
  if (ok) {
    const int bins = store_.Count(tb_module_bin_.Name());
    ok = bins >= 0 && (bins <= kMaxModuleBins || store_.ClearTable(tb_module_bin_.Name()));
  }
  if (ok && !tb_system_.Exists()) {
    tb_system row;
    row.id = kSystemRowId;
    ok = tb_system_.CreateTable() && tb_system_.Insert(&row);
  }
  // Rows a crashed sender had taken go back to the queue, after the queue
  // writes this manager could not make while the file was open before; the
  // rows of a sender that lives stay its own. A sender marks rows only in a
  // write of its own, so none begins to hold meanwhile.
  for (auto entry = unsettled_.begin(); ok && entry != unsettled_.end(); ++entry) {
    ok = ExecUnsettled(entry->first, entry->second);
  }
  if (ok && !SendLockHeld()) {
    ok = SetAllStatus(tb_kvl_cmd_, "status", ST_KVL_PENDING_SEND, ST_KVL_NORMAL);
    LetGoOfTest();
  }
  ok = ok && CommitQueueWrite();
  if (!ok) {
    Rollback();
    CloseFile();
  }
  return ok;
}

bool DBManager::Close() {
  plat::CsGuard guard(cs_, -1);
  const bool closed = CloseFile();
  xml_.reset();
  return closed;
}

bool DBManager::CloseFile() {
  // Left PENDING_SEND in the file: the next Open puts them back, the lock
  // that kept them going with its file.
  ahead_.clear();
  out_.clear();
  reader_.reset();
  if (send_lock_fd_ >= 0) close(send_lock_fd_);
  send_lock_fd_ = -1;
  holding_ = false;
  return !store_.IsOpen() || store_.Close();
}

bool DBManager::CreateMissingTables() {
  DBTableBase *const tables[] = {&tb_host_program_, &tb_biz_act_,    &tb_kvl_cmd_,
                                 &tb_log_,          &tb_module_bin_, &tb_module_frag_};
  for (DBTableBase *table : tables) {
    if (!table->Exists() && !table->CreateTable()) return false;
  }
  return true;
}

void DBManager::EnableChecks(bool on) {
  plat::CsGuard guard(cs_, -1);
  checks_ = on;
}

int DBManager::GetFailedCheckCount() {
  plat::CsGuard guard(cs_, -1);
  return failed_checks_;
}

void DBManager::SetBusyTimeout(int milliseconds) {
  plat::CsGuard guard(cs_, -1);
  store_.SetBusyTimeout(milliseconds);
}

const char *DBManager::GetLastError() {
  plat::CsGuard guard(cs_, -1);
  return store_.GetLastError();
}

// ---- Schema ----------------------------------------------------------------------------

bool DBManager::CheckSchema(const char *path) {
  if (!store_.Open(path, true, false, false)) return false;
  // One write, as Open's: two processes checking a new file at once do not
  // both make its first row. Without a sync, as the store's writes go; in
  // the queue's journal mode, so the journal and its room stay.
  const bool ok = store_.ExecF("PRAGMA journal_mode = %s;", kJournalMode) &&
                  store_.Exec("PRAGMA synchronous = OFF;") && Begin() && CheckTables() && Commit();
  if (!ok) Rollback();
  store_.Close();
  return ok;
}

bool DBManager::CheckTables() {
  tb_qz_db_info current;
  current.id = kSystemRowId;
  current.db_ver = kDbVersion;
  CopyCut(current.db_ver_date, kDbVersionDate);
  if (!tb_qz_db_info_.Exists() && !tb_qz_db_info_.CreateTable()) return false;
  const tb_qz_db_info *stored = tb_qz_db_info_.GetByKey(&kSystemRowId);
  if (!stored && !tb_qz_db_info_.Insert(&current)) return false;
  if (!tb_table_struct_.Exists() && !tb_table_struct_.CreateTable()) return false;
  // A newer program made this file: its tables are its own.
  if (stored && stored->db_ver > kDbVersion) return true;

  // tb_host_program is never checked: it is never dropped.
  DBTableBase *const checked[] = {&tb_system_,  &tb_kvl_cmd_,    &tb_log_,
                                  &tb_biz_act_, &tb_module_bin_, &tb_module_frag_};
  int count = 0;
  const tb_table_struct *rows = tb_table_struct_.Select(nullptr, {}, &count);
  for (DBTableBase *table : checked) {
    for (int i = 0; i < count; ++i) {
      if (std::strcmp(rows[i].tb_name, table->Name()) != 0) continue;
      TableDef def;
      // A text that does not parse leaves its table alone.
      if (ParseDef(rows[i].fld_def_xml, &def) && !SameColumns(def, *table->Class()) &&
          !store_.DropTable(table->Name())) {
        return false;
      }
      break;
    }
  }
  tb_table_struct_.FreeRows();

  if (!store_.ClearTable(tb_table_struct_.Name())) return false;
  for (DBTableBase *table : checked) {
    tb_table_struct row;
    CopyCut(row.tb_name, table->Name());
    if (!DefText(*table->Class(), &row.fld_def_xml) || !tb_table_struct_.Insert(&row)) {
      return false;
    }
  }
  return tb_qz_db_info_.Update(&current);
}

bool DBManager::DefText(const md::md_class &cls, std::string *out) {
  if (!xml_) return false;
  try {
    TableDef def;
    CopyCut(def.table, cls.name);
    def.vec_fld.resize(cls.field_count);
    for (uint32_t i = 0; i < cls.field_count; ++i) {
      CopyCut(def.vec_fld[i].field, cls.fields[i].name);
      def.vec_fld[i].type = cls.fields[i].type;
    }
    int len = 0;
    char *text = xml_->ToText(&md::class_of<TableDef>(), &def, true, &len);
    if (!text) return false;
    out->assign(text, static_cast<size_t>(len));
    xml_->FreeText(text);
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

bool DBManager::ParseDef(const std::string &text, TableDef *out) {
  if (!xml_) return false;
  EasyXMLResult result{};
  if (!xml_->LoadText(text.data(), static_cast<int>(text.size())) || !xml_->TakeResult(&result)) {
    xml_->FreeResult();
    return false;
  }
  const md::md_class &def_class = md::class_of<TableDef>();
  bool ok = result.md_class == &def_class && result.record;
  if (ok) ok = def_class.copy_record(out, result.record);
  if (result.md_class && result.record) result.md_class->delete_record(result.record);
  return ok;
}

bool DBManager::SameColumns(const TableDef &stored, const md::md_class &cls) {
  if (stored.vec_fld.size() != cls.field_count) return false;
  for (uint32_t i = 0; i < cls.field_count; ++i) {
    bool found = false;
    for (const FldDef &column : stored.vec_fld) {
      if (std::strcmp(column.field, cls.fields[i].name) != 0) continue;
      found = column.type == cls.fields[i].type;
      break;
    }
    if (!found) return false;
  }
  return true;
}

// ---- Helpers ---------------------------------------------------------------------------

bool DBManager::Begin() {
  return store_.Exec("BEGIN IMMEDIATE");
}

bool DBManager::Commit() {
  if (store_.Exec("COMMIT")) return true;
  Rollback();
  return false;
}

void DBManager::Rollback() {
  // A failed write (a full disk) may have ended the transaction already.
  if (store_.IsOpen() && !sqlite3_get_autocommit(store_.GetDb())) store_.Exec("ROLLBACK");
}

void DBManager::Check(int line) {
  LogSrcError(kSourceName, line);
}

time_t DBManager::Now() {
  const StrovaTimeCell *now = root_ ? root_->GetNowCell() : nullptr;
  return now ? now->load() : std::time(nullptr);
}

bool DBManager::SetAllStatus(DBTableBase &table, const char *field, int32_t from, int32_t to) {
  const md::md_field *status = table.Field(field);
  if (!status) return false;
  const SqlBind binds[] = {{status, &to}, {status, &from}};
  return table.Exec(binds, "UPDATE %s SET %s = ? WHERE %s = ?", table.Name(), status->name,
                    status->name);
}

bool DBManager::KvlOf(const md::md_class &cls, const void *record, std::string *out) {
  CEasyKvl writer(xml_.get());
  const char *text = writer.Encode({&cls, const_cast<void *>(record)});
  if (!text) return false;
  try {
    out->assign(text, static_cast<size_t>(writer.GetTextLen()));
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

// ---- Host registrations --------------------------------------------------------------------

int32_t DBManager::AddHostProgram(uint32_t process_id, HostPrgStatus status) {
  plat::CsGuard guard(cs_, -1);
  const int32_t id = AllocSystemId();
  if (id == 0) return 0;
  tb_host_program row;
  row.id = id;
  row.process_id = process_id;
  row.status = status;
  row.t_register = static_cast<int32_t>(Now());
  return tb_host_program_.Insert(&row) ? id : 0;
}

bool DBManager::SetHostText(int32_t id, const md::md_class &cls, const void *record, bool start) {
  plat::CsGuard guard(cs_, -1);
  if (!record) return false;
  tb_host_program *row = tb_host_program_.GetByKey(&id);
  if (!row || !KvlOf(cls, record, start ? &row->start_param : &row->host_param)) return false;
  return tb_host_program_.Update(row);
}

bool DBManager::AddStartParam(int32_t id, const QZUpdateStart *start) {
  return SetHostText(id, md::class_of<QZUpdateStart>(), start, true);
}

bool DBManager::AddHostParam(int32_t id, const QZHostProgram *host) {
  return SetHostText(id, md::class_of<QZHostProgram>(), host, false);
}

bool DBManager::PurgeHostPrograms() {
  plat::CsGuard guard(cs_, -1);
  const int rows = store_.Count(tb_host_program_.Name());
  if (rows < 0) return false;
  if (rows <= kMaxHostPrograms) return true;
  const md::md_field *status = tb_host_program_.Field("status");
  const int32_t processed = ST_PRG_PROCESSED;
  const SqlBind bind{status, &processed};
  return tb_host_program_.Exec({&bind, 1}, "DELETE FROM %s WHERE %s = ?", tb_host_program_.Name(),
                               status->name);
}

bool DBManager::AcceptHostProgram(HostPrgStatus status, bool newest, tb_host_program *out) {
  plat::CsGuard guard(cs_, -1);
  if (!out) return false;
  const md::md_field *status_fld = tb_host_program_.Field("status");
  const int32_t wanted = status;
  const SqlBind bind{status_fld, &wanted};
  char where[128];
  if (newest) {
    std::snprintf(where, sizeof where, "%s = ? ORDER BY %s DESC LIMIT 1", status_fld->name,
                  tb_host_program_.Key()->name);
  } else {
    std::snprintf(where, sizeof where, "%s = ?", status_fld->name);
  }
  int count = 0;
  const tb_host_program *rows = tb_host_program_.Select(where, {&bind, 1}, &count);
  if (!rows) return false;
  try {
    *out = rows[0];
  } catch (const std::bad_alloc &) {
    return false;
  }
  return SetAllStatus(tb_host_program_, "status", status, ST_PRG_PROCESSED);
}

bool DBManager::AcceptAttachedHostProgram(tb_host_program *out) {
  return AcceptHostProgram(ST_PRG_ATTACH, true, out);
}

bool DBManager::AcceptDetachedHostProgram(tb_host_program *out) {
  return AcceptHostProgram(ST_PRG_DETACH, false, out);
}

// ---- Command queue ---------------------------------------------------------------------------

bool DBManager::AddKvlCmd(int32_t prg_inter, const char *kvl_text) {
  const KvlCmdText row{prg_inter, kvl_text ? kvl_text : ""};
  return AddKvlCmds({&row, 1});
}

bool DBManager::AddKvlCmds(std::span<const KvlCmdText> rows) {
  plat::CsGuard guard(cs_, -1);
  if (rows.empty()) return true;
  if (rows.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
  const int32_t count = static_cast<int32_t>(rows.size());
  size_t text_bytes = 0;
  for (const KvlCmdText &row : rows) text_bytes += row.text.size();
  // The ids and the rows in one transaction: a queue write is the host's
  // cost, and each transaction costs a journal write.
  if (!BeginQueueWrite()) return false;
  if (!RoomToAppend(text_bytes)) {
    // Nothing of the rows; the remembered settles still go.
    CommitQueueWrite();
    return false;
  }
  const int32_t first = DrawIds(count);
  bool ok = first != 0;
  // Written by statements of several rows each: a batch costs few of them.
  std::vector<tb_kvl_cmd> records;
  try {
    records.resize(rows.size());
    const int32_t now = static_cast<int32_t>(Now());
    for (int32_t i = 0; ok && i < count; ++i) {
      tb_kvl_cmd &row = records[static_cast<size_t>(i)];
      row.id = first + i;
      row.prg_inter = rows[i].prg_inter;
      row.t_in = now;
      row.send_fail_times = 0;
      row.status = ST_KVL_NORMAL;
      row.kvl_value.assign(rows[i].text);
    }
  } catch (const std::bad_alloc &) {
    ok = false;
  }
  ok = ok && tb_kvl_cmd_.Insert(records.data(), count) && CommitQueueWrite();
  if (!ok) {
    if (LacksRoom()) mark_rows_ = 1;
    Rollback();
  }
  return ok;
}

KvlTake DBManager::TakeNextKvlCmd(md::md_object *out, int64_t *row) {
  return TakeKvlCmd(nullptr, nullptr, out, row);
}

bool DBManager::GetNextKvlCmd(md::md_object *out, int64_t *row) {
  return TakeNextKvlCmd(out, row) == KvlTake::kTaken;
}

bool DBManager::CountKvlCmdsNoWait(int64_t *count) {
  plat::CsCore &cs = cs_.Core();
  if (!count || !cs.TryEnter()) return false;
  struct Leave {
    plat::CsCore &cs;
    ~Leave() { cs.Leave(); }
  } leave{cs};
  if (!store_.IsOpen()) return false;
  // The section keeps every other use of the store out while it does not wait.
  const int busy_ms = store_.GetBusyTimeout();
  store_.SetBusyTimeout(0);
  const int rows = store_.Count(tb_kvl_cmd_.Name(), "id >= 0");
  store_.SetBusyTimeout(busy_ms);
  if (rows < 0) return false;
  *count = rows;
  return true;
}

KvlTake DBManager::DeleteAndTakeNextKvlCmd(int64_t sent_row, bool *deleted, md::md_object *out,
                                           int64_t *row) {
  return TakeKvlCmd(&sent_row, deleted, out, row);
}

bool DBManager::DeleteAndGetNextKvlCmd(int64_t sent_row, bool *deleted, md::md_object *out,
                                       int64_t *row) {
  return DeleteAndTakeNextKvlCmd(sent_row, deleted, out, row) == KvlTake::kTaken;
}

bool DBManager::DeleteKvlCmd(int64_t row) {
  return SettleRow(row, {.remove = true});
}

bool DBManager::DeleteKvlCmds(std::span<const int64_t> rows) {
  plat::CsGuard guard(cs_, -1);
  if (rows.empty()) return true;
  for (const int64_t row : rows) Remember(row, {.remove = true});
  return WriteUnsettled();
}

bool DBManager::ReturnKvlCmdsAhead() {
  plat::CsGuard guard(cs_, -1);
  if (ahead_.empty() && unsettled_.empty()) return true;
  ReturnAhead();
  return WriteUnsettled();
}

bool DBManager::ResetKvlCmd(int64_t row, bool count_failure) {
  plat::CsGuard guard(cs_, -1);
  ReturnAhead();
  return SettleRow(row, {.count_failure = count_failure});
}

bool DBManager::EndSending() {
  plat::CsGuard guard(cs_, -1);
  ReturnAhead();
  const bool written = WriteUnsettled();
  // Whatever is left (the row in flight, a write that failed) is the next
  // Open's to put back. Once the lock is let go another sender may take
  // those rows: nothing of this one is written for them any more.
  sending_ended_ = true;
  unsettled_.clear();
  out_.clear();
  if (holding_) FlockRetried(send_lock_fd_, LOCK_UN);
  holding_ = false;
  return written;
}

void DBManager::ReturnAhead() {
  for (const Ahead &ahead : ahead_) Remember(ahead.row, {});
  ahead_.clear();
}

bool DBManager::HasUnsettledKvlCmds() {
  plat::CsGuard guard(cs_, -1);
  return !unsettled_.empty();
}

bool DBManager::SettleKvlCmds() {
  plat::CsGuard guard(cs_, -1);
  return WriteUnsettled();
}

bool DBManager::LacksRoom() const {
  // A file-size limit fails a write with EFBIG, which SQLite reports as an
  // I/O error rather than a full disk.
  const int code = store_.GetLastErrorCode() & 0xff;
  return code == SQLITE_FULL || code == SQLITE_IOERR;
}

void DBManager::ReserveJournal() {
  if (reserve_ == Reserve::kDone) return;
  // Made as SQLite would make it, with the database's mode.
  struct stat db {};
  int rc = stat(path_.c_str(), &db) == 0 ? 0 : errno;
  const int fd =
      rc != 0 ? -1 : open((path_ + "-journal").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    fchmod(fd, db.st_mode & 0777);
    // Allocated blocks, not a length: a hole keeps no room. A file that is
    // longer already keeps its length and its content.
    rc = posix_fallocate(fd, 0, kJournalReserve);
    close(fd);
  } else if (rc == 0) {
    rc = errno;
  }
  // Any other failure (a file system that cannot allocate ahead) leaves
  // nothing to try again: the queue goes on without the reserve.
  reserve_ = rc == ENOSPC || rc == EDQUOT || rc == EFBIG ? Reserve::kNoRoom : Reserve::kDone;
}

bool DBManager::RoomToAppend(size_t text_bytes) {
  ReserveJournal();
  if (reserve_ != Reserve::kDone) return false;
  struct statvfs fs {};
  if (statvfs(path_.c_str(), &fs) != 0) return true;
  // Root may write into the blocks kept for it.
  const unsigned long long free_blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  unsigned long long room = free_blocks * fs.f_frsize;
  // The rows take about their text, their index entries and the pages they
  // leave part empty: twice their text is more than they take.
  const unsigned long long needed = kKeptRoom + 2 * static_cast<unsigned long long>(text_bytes);
  if (room >= needed) return true;
  // The pages of delivered rows stay in the file, free, and take appends
  // and marks first.
  int64_t free_pages = 0;
  int64_t page_size = 0;
  if (store_.SelectFirst("PRAGMA freelist_count", {}, &free_pages) == 1 &&
      store_.SelectFirst("PRAGMA page_size", {}, &page_size) == 1 && free_pages > 0 &&
      page_size > 0) {
    room +=
        static_cast<unsigned long long>(free_pages) * static_cast<unsigned long long>(page_size);
  }
  return room >= needed;
}

bool DBManager::HoldSendLock() {
  if (holding_ || send_lock_fd_ < 0) return true;
  // Tested exclusively only inside another write, which this one excludes.
  if (FlockRetried(send_lock_fd_, LOCK_SH | LOCK_NB) != 0) return false;
  holding_ = true;
  return true;
}

void DBManager::LetGoIfIdle() {
  if (!holding_ || !ahead_.empty() || !out_.empty() || !unsettled_.empty()) return;
  FlockRetried(send_lock_fd_, LOCK_UN);
  holding_ = false;
}

bool DBManager::SendLockHeld() {
  if (send_lock_fd_ < 0) return false;
  return FlockRetried(send_lock_fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

void DBManager::LetGoOfTest() {
  // Before the commit: no sender can mark rows until the write ends anyway.
  if (send_lock_fd_ >= 0) FlockRetried(send_lock_fd_, LOCK_UN);
  holding_ = false;
}

int DBManager::MarkRows(int n, std::vector<int64_t> *rows) {
  const md::md_field *status = tb_kvl_cmd_.Field("status");
  const int32_t normal = ST_KVL_NORMAL;
  const int32_t pending = ST_KVL_PENDING_SEND;
  const int64_t behind = kKvlCmdFailuresBehind;
  // The fresh rows first, then, when they are fewer than n (so none is left),
  // the others. Each selection reads the rows it passes once.
  for (int pass = 0; pass < 2 && static_cast<int>(rows->size()) < n; ++pass) {
    const int64_t limit = n - static_cast<int64_t>(rows->size());
    const SqlBind fresh[] = {
        {status, &normal}, CEasySqlite::Int64(&behind), CEasySqlite::Int64(&limit)};
    const SqlBind failed[] = {
        CEasySqlite::Int64(&behind), {status, &normal}, CEasySqlite::Int64(&limit)};
    const size_t first = rows->size();
    if (store_.SelectNumbers(pass == 0 ? kTakeFresh : kTakeFailed, pass == 0 ? fresh : failed,
                             rows) < 0) {
      return -1;
    }
    for (size_t i = first; i < rows->size(); ++i) {
      const SqlBind mark[] = {{status, &pending}, CEasySqlite::Int64(&(*rows)[i])};
      if (!store_.Exec(kSetStatus, mark) || store_.GetChanges() != 1) return 0;
    }
  }
  return 1;
}

bool DBManager::MarkAhead() {
  ahead_.clear();
  // Short of room, a failed attempt would spend what room is left on its
  // journal: the marks start from one row then and double with each write.
  for (int n = mark_rows_;; n = (n + 1) / 2) {
    std::vector<int64_t> rows;
    if (!Begin()) return false;
    if (!HoldSendLock()) {
      Rollback();
      return false;
    }
    int marked = 0;
    try {
      marked = MarkRows(n, &rows);
    } catch (const std::bad_alloc &) {
      marked = 0;
    }
    if (marked > 0 && Commit()) {
      mark_rows_ = std::min(kTakeAheadRows, n * 2);
      try {
        for (const int64_t row : rows) ahead_.push_back({row, {}});
      } catch (const std::bad_alloc &) {
        // Marked, not kept: they go back with the next write.
        for (const int64_t row : rows) Remember(row, {});
        ahead_.clear();
      }
      LetGoIfIdle();
      return !ahead_.empty() || rows.empty();
    }
    Rollback();
    if (marked < 0) {
      // An empty queue is the normal end of a drain; only a selection that
      // failed is a failed check (written after the rollback, in its own
      // transaction).
      Check(__LINE__);
      return false;
    }
    if (!LacksRoom()) return false;
    mark_rows_ = 1;
    if (n == 1) return false;
  }
}

KvlTake DBManager::TakeKvlCmd(const int64_t *sent_row, bool *deleted, md::md_object *out,
                              int64_t *row) {
  if (deleted) *deleted = false;
  if (out) *out = {};
  if (row) *row = 0;
  if (!out || !row || !root_) {
    // Without a registry every row would read as undecodable: none is taken,
    // but the sent row still goes.
    const bool removed = sent_row && SettleRow(*sent_row, {.remove = true});
    if (deleted) *deleted = removed;
    return KvlTake::kFailed;
  }
  int64_t table_rows = -1;  // counted when the first undecodable row is met
  for (int64_t skipped = 0;;) {
    Ahead taken{};
    std::vector<int64_t> to_read;  // when its text is not read yet: it and the rows after it
    std::shared_ptr<IEasyXML> xml;
    std::shared_ptr<TextReader> reader;
    {
      plat::CsGuard guard(cs_, -1);
      const int64_t *watch = skipped == 0 ? sent_row : nullptr;
      if (watch) Remember(*watch, {.remove = true});
      if (!store_.IsOpen() || sending_ended_) {
        int changes = 0;
        const bool written = WriteUnsettled(watch, &changes);
        if (watch && deleted) *deleted = written && changes == 1;
        return KvlTake::kFailed;
      }
      // Of the rows answered, only the one just sent may wait for its write
      // while the next row is handed out.
      const bool only_watch_waits =
          unsettled_.empty() || (watch && unsettled_.size() == 1 && unsettled_.count(*watch));
      if (ahead_.empty() || !only_watch_waits) {
        int changes = 0;
        if (!WriteUnsettled(watch, &changes)) return KvlTake::kFailed;
        if (watch && deleted) *deleted = changes == 1;
        if (ahead_.empty() && !MarkAhead()) return KvlTake::kFailed;
      } else if (watch && deleted) {
        *deleted = true;  // written by SettleKvlCmds or the next write
      }
      if (ahead_.empty()) return KvlTake::kEmpty;
      try {
        if (!ahead_.front().read) {
          for (const Ahead &ahead : ahead_) {
            if (ahead.read) break;
            to_read.push_back(ahead.row);
          }
        }
        out_.insert(ahead_.front().row);
      } catch (const std::bad_alloc &) {
        return KvlTake::kFailed;
      }
      taken = std::move(ahead_.front());
      ahead_.pop_front();
      *row = taken.row;
      xml = xml_;
      reader = reader_;
    }
    bool memory = true;
    if (!to_read.empty()) {
      // The texts of the row and of those read ahead after it, read with no
      // section held.
      std::vector<std::string> texts;
      if (reader) reader->Read(to_read, kTakeAheadBytes, &texts);
      plat::CsGuard guard(cs_, -1);
      if (texts.empty()) {
        // Not read (the file busy, no memory): it goes back with the next
        // write.
        Remember(*row, {});
        *row = 0;
        return KvlTake::kFailed;
      }
      taken.text = std::move(texts[0]);
      for (size_t i = 1; i < texts.size(); ++i) {
        for (Ahead &ahead : ahead_) {
          if (ahead.row != to_read[i] || ahead.read) continue;
          ahead.text = std::move(texts[i]);
          ahead.read = true;
          break;
        }
      }
    }
    // The decode, of up to the largest record, holds no section.
    md::md_object record;
    // A text longer than the reader takes cannot decode.
    if (taken.text.size() < static_cast<size_t>(std::numeric_limits<int>::max())) {
      try {
        // The reader decodes in place, one byte past the text included.
        taken.text.push_back('\0');
        CEasyKvl kvl(xml.get());
        kvl.Decode(&record, root_, taken.text.data(), static_cast<int>(taken.text.size() - 1));
      } catch (const std::bad_alloc &) {
        memory = false;
      }
    }
    if (record.cls && record.obj) {
      *out = record;
      return KvlTake::kTaken;
    }
    plat::CsGuard guard(cs_, -1);
    if (!memory || record.cls) {
      // No memory for the record: the row goes back with the next write.
      record.Release();
      Remember(*row, {});
      *row = 0;
      return KvlTake::kFailed;
    }
    // One bad row must not block the queue: it goes with the next write.
    Remember(*row, {.remove = true});
    *row = 0;
    if (table_rows < 0) table_rows = store_.Count(tb_kvl_cmd_.Name());
    if (++skipped > table_rows) return KvlTake::kFailed;
  }
}

void DBManager::Remember(int64_t row, Unsettled what) {
  out_.erase(row);
  // An ended sender's rows may be another's now (a late reset would undo
  // its take), and a deleted rowid may have been given to a new row.
  if (sending_ended_) return;
  try {
    Unsettled &entry = unsettled_[row];
    entry.remove = entry.remove || what.remove;
    entry.count_failure = entry.count_failure || what.count_failure;
  } catch (const std::bad_alloc &) {
    // Not kept: the row waits as PENDING_SEND for the next Open.
  }
}

bool DBManager::ExecUnsettled(int64_t row, Unsettled what) {
  const md::md_field *status = tb_kvl_cmd_.Field("status");
  const int32_t normal = ST_KVL_NORMAL;
  const SqlBind row_bind = CEasySqlite::Int64(&row);
  const SqlBind reset[] = {{status, &normal}, row_bind};
  return what.remove ? store_.Exec(kDeleteRow, {&row_bind, 1})
                     : store_.Exec(what.count_failure ? kResetCounted : kSetStatus, reset);
}

bool DBManager::BeginQueueWrite() {
  if (!Begin()) return false;
  for (const auto &[row, what] : unsettled_) {
    if (!ExecUnsettled(row, what)) {
      Rollback();
      return false;
    }
  }
  return true;
}

bool DBManager::CommitQueueWrite() {
  if (!Commit()) return false;
  // A row that was gone meanwhile needs nothing more either.
  unsettled_.clear();
  LetGoIfIdle();
  return true;
}

bool DBManager::WriteUnsettled(const int64_t *watch, int *watch_changes) {
  if (watch_changes) *watch_changes = 0;
  if (unsettled_.empty()) {
    LetGoIfIdle();
    return true;
  }
  if (!store_.IsOpen()) return false;
  std::vector<std::pair<int64_t, Unsettled>> writes;
  try {
    writes.assign(unsettled_.begin(), unsettled_.end());
  } catch (const std::bad_alloc &) {
    return false;
  }
  // Deletes first: they need the least room and free some.
  std::stable_partition(writes.begin(), writes.end(),
                        [](const auto &write) { return write.second.remove; });
  size_t group = writes.size();
  for (size_t at = 0; at < writes.size();) {
    const size_t end = std::min(writes.size(), at + group);
    int changes = -1;
    bool ok = Begin();
    for (size_t i = at; ok && i < end; ++i) {
      ok = ExecUnsettled(writes[i].first, writes[i].second);
      if (ok && watch && writes[i].first == *watch) changes = store_.GetChanges();
    }
    if (!ok || !Commit()) {
      Rollback();
      if (group > 1 && LacksRoom()) {
        group = (group + 1) / 2;
        continue;
      }
      return false;
    }
    for (size_t i = at; i < end; ++i) unsettled_.erase(writes[i].first);
    if (changes >= 0 && watch_changes) *watch_changes = changes;
    at = end;
  }
  LetGoIfIdle();
  return true;
}

bool DBManager::SettleRow(int64_t row, Unsettled what) {
  plat::CsGuard guard(cs_, -1);
  Remember(row, what);
  int changes = 0;
  return WriteUnsettled(&row, &changes) && changes == 1;
}

// ---- System row ---------------------------------------------------------------------------------

tb_system *DBManager::GetSystem() {
  plat::CsGuard guard(cs_, -1);
  return tb_system_.GetByKey(&kSystemRowId);
}

int32_t DBManager::AllocSystemId() {
  plat::CsGuard guard(cs_, -1);
  return DrawIds(1);
}

int32_t DBManager::DrawIds(int32_t n) {
  if (!store_.IsOpen() || n <= 0) return 0;
  // Increment and read back in one transaction: the other process never
  // draws the same id. A transaction the caller holds open is joined, so the
  // ids commit (or roll back) with the caller's rows.
  const bool own = sqlite3_get_autocommit(store_.GetDb()) != 0;
  if (own && !Begin()) return 0;
  // The counter column alone: reading and rewriting the whole wide row was a
  // measurable share of every queue write.
  const int64_t step = n;
  const int64_t key = kSystemRowId;
  const int64_t top = int64_t{std::numeric_limits<int32_t>::max()} - n;
  const SqlBind binds[] = {CEasySqlite::Int64(&step), CEasySqlite::Int64(&key),
                           CEasySqlite::Int64(&top)};
  int64_t last = 0;
  int32_t first = 0;
  if (store_.Exec(kDrawIds, binds) && store_.GetChanges() == 1 &&
      store_.SelectFirst(kReadCounter, {&binds[1], 1}, &last) == 1 &&
      last - n + 1 >= std::numeric_limits<int32_t>::min() &&
      last <= std::numeric_limits<int32_t>::max() && !(last - n + 1 <= 0 && last >= 0)) {
    first = static_cast<int32_t>(last - n + 1);
  }
  if (first == 0) {
    if (own) Rollback();
    return 0;
  }
  return !own || Commit() ? first : 0;
}

template <class Change>
bool DBManager::RewriteSystemRow(Change change) {
  plat::CsGuard guard(cs_, -1);
  // In one transaction, so a system_id drawn meanwhile is never written back
  // stale.
  if (!Begin()) return false;
  tb_system *row = tb_system_.GetByKey(&kSystemRowId);
  if (!row) {
    Rollback();
    Check(__LINE__);
    return false;
  }
  change(*row);
  if (!tb_system_.Update(row)) {
    Rollback();
    return false;
  }
  return Commit();
}

bool DBManager::SetLoginInfo(const char *login, const char *project, const char *version,
                             const char *iden_prog) {
  return RewriteSystemRow([&](tb_system &row) {
    CopyCut(row.login, login);
    CopyCut(row.project, project);
    CopyCut(row.version, version);
    CopyCut(row.iden_prog, iden_prog);
  });
}

bool DBManager::SetLoginIds(int32_t login_id, int32_t prj_id, int32_t prg_id) {
  return RewriteSystemRow([&](tb_system &row) {
    row.login_id = login_id;
    row.prj_id = prj_id;
    row.prg_id = prg_id;
  });
}

bool DBManager::SetSrvNetKvl(const char *text) {
  return RewriteSystemRow([&](tb_system &row) { CopyCut(row.srv_net_kvl, text); });
}

bool DBManager::SetSrvHttpCgi(const char *text) {
  return RewriteSystemRow([&](tb_system &row) { CopyCut(row.srv_http_cgi, text); });
}

// ---- Log rows
// ------------------------------------------------------------------------------------

bool DBManager::WriteLog(DbLogType type, const char *program, const char *keyword,
                         const char *text) {
  plat::CsGuard guard(cs_, -1);
  tb_log row;
  try {
    row.text = text ? text : "";
  } catch (const std::bad_alloc &) {
    return false;
  }
  row.id = AllocSystemId();
  if (row.id == 0) return false;
  row.t_log = static_cast<int32_t>(Now());
  row.type = type;
  CopyCut(row.program, program);
  CopyCut(row.keyword, keyword);
  return tb_log_.Insert(&row);
}

bool DBManager::WriteLogF(DbLogType type, const char *format, ...) {
  plat::CsGuard guard(cs_, -1);
  CEasyStrBuf text;
  va_list args;
  va_start(args, format);
  const char *formatted = text.AppendFormatV(format, args);
  va_end(args);
  return formatted && WriteLog(type, program_.c_str(), "", formatted);
}

bool DBManager::LogSrcError(const char *file, int line) {
  plat::CsGuard guard(cs_, -1);
  if (!checks_) return false;
  ++failed_checks_;
  return WriteLogF(LOG_ASSERT, "%s, %d", file ? file : "", line);
}

// ---- Module files
// -----------------------------------------------------------------------------------

bool DBManager::SaveModuleBin(const tb_module_bin *bin) {
  plat::CsGuard guard(cs_, -1);
  if (!bin) return false;
  const int rows = tb_module_bin_.CountByKey(bin->md5);
  if (rows < 0) return false;
  return rows > 0 ? tb_module_bin_.Update(bin) : tb_module_bin_.Insert(bin);
}

bool DBManager::GetModuleBin(const char *md5, tb_module_bin *out) {
  plat::CsGuard guard(cs_, -1);
  if (!out || !store_.IsOpen()) return false;
  char key[sizeof tb_module_bin::md5];
  CopyCut(key, md5);
  sqlite3 *db = store_.GetDb();
  // The row is read while the statement stands on it: its blob cannot
  // change in between.
  OwnStatement row(db, kModuleBinRow);
  if (!row.get() || sqlite3_bind_text(row.get(), 1, key, -1, SQLITE_STATIC) != SQLITE_OK ||
      sqlite3_step(row.get()) != SQLITE_ROW) {
    return false;
  }
  const int64_t rowid = sqlite3_column_int64(row.get(), 0);
  const int64_t len = sqlite3_column_int64(row.get(), 3);
  if (len < 0) return false;
  if (!ResizeForBlob(&out->vec_data, static_cast<size_t>(len))) return false;
  if (!ReadVecData(db, tb_module_bin_.Name(), rowid, out->vec_data.data(), len)) {
    out->vec_data.clear();
    return false;
  }
  CopyCut(out->md5, key);
  out->mod_id = sqlite3_column_int(row.get(), 1);
  CopyCut(out->module, reinterpret_cast<const char *>(sqlite3_column_text(row.get(), 2)));
  return true;
}

bool DBManager::DeleteModuleBin(const char *md5) {
  plat::CsGuard guard(cs_, -1);
  char key[sizeof tb_module_bin::md5];
  CopyCut(key, md5);
  return tb_module_bin_.DeleteByKey(key);
}

bool DBManager::AddModuleFrag(tb_module_frag *frag) {
  plat::CsGuard guard(cs_, -1);
  if (!frag) return false;
  const int32_t id = AllocSystemId();
  if (id == 0) return false;
  frag->id = id;
  return tb_module_frag_.Insert(frag);
}

int DBManager::GetNextFragIndex(const char *md5, int file_size) {
  plat::CsGuard guard(cs_, -1);
  char key[sizeof tb_module_frag::mod_md5];
  CopyCut(key, md5);
  const md::md_field *mod_md5 = tb_module_frag_.Field("mod_md5");
  const md::md_field *frag_idx = tb_module_frag_.Field("frag_idx");
  const SqlBind bind{mod_md5, key};
  // The index alone: a selection of whole rows would sort every stored
  // fragment's bytes to find the newest, for each fragment fetched.
  char sql[256];
  std::snprintf(sql, sizeof sql, "SELECT %s FROM %s WHERE %s = ? ORDER BY %s DESC LIMIT 1",
                frag_idx->name, tb_module_frag_.Name(), mod_md5->name, frag_idx->name);
  int64_t newest = 0;
  if (store_.SelectFirst(sql, {&bind, 1}, &newest) != 1) return 0;
  const int64_t next = newest + 1;
  return next >= FragmentCount(file_size) ? -1 : static_cast<int>(next);
}

int DBManager::FragmentCount(int32_t file_size) {
  if (file_size <= 0) return 0;
  return static_cast<int>((int64_t{file_size} + kFragmentSize - 1) / kFragmentSize);
}

bool DBManager::FragmentRange(int32_t file_size, int index, int32_t *from, int32_t *to) {
  if (index < 0 || index >= FragmentCount(file_size)) return false;
  const int64_t begin = int64_t{index} * kFragmentSize;
  const int64_t end = std::min<int64_t>(begin + kFragmentSize, file_size);
  // Both lie in [0, file_size], so they fit the 32-bit wire fields.
  if (from) *from = static_cast<int32_t>(begin);
  if (to) *to = static_cast<int32_t>(end);
  return true;
}

bool DBManager::JoinModuleFrags(const char *key, std::vector<char> *out) {
  sqlite3 *db = store_.GetDb();
  OwnStatement rows(db, kModuleFragRows);
  if (!rows.get() || sqlite3_bind_text(rows.get(), 1, key, -1, SQLITE_STATIC) != SQLITE_OK) {
    return false;
  }
  struct Part {
    int64_t rowid;
    int64_t len;
  };
  std::vector<Part> parts;
  size_t total = 0;
  int rc = SQLITE_ROW;
  try {
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
      const Part part{sqlite3_column_int64(rows.get(), 0), sqlite3_column_int64(rows.get(), 1)};
      if (part.len < 0) return false;
      parts.push_back(part);
      total += static_cast<size_t>(part.len);
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
  if (rc != SQLITE_DONE || !ResizeForBlob(out, total)) return false;
  size_t at = 0;
  for (const Part &part : parts) {
    if (!ReadVecData(db, tb_module_frag_.Name(), part.rowid, out->data() + at, part.len)) {
      return false;
    }
    at += static_cast<size_t>(part.len);
  }
  return true;
}

bool DBManager::CombineModuleFrags(const char *module, const char *md5, int32_t mod_id,
                                   std::vector<char> *joined) {
  plat::CsGuard guard(cs_, -1);
  if (!store_.IsOpen()) return false;
  char key[sizeof tb_module_frag::mod_md5];
  CopyCut(key, md5);
  const md::md_field *mod_md5 = tb_module_frag_.Field("mod_md5");
  const md::md_field *bin_mod_id = tb_module_bin_.Field("mod_id");
  const SqlBind md5_bind{mod_md5, key};
  const SqlBind mod_id_bind{bin_mod_id, &mod_id};

  // One transaction (the caller's, when one is open): the reads, the
  // deletions and the new row are written together.
  const bool own = sqlite3_get_autocommit(store_.GetDb()) != 0;
  if (own && !Begin()) return false;
  tb_module_bin bin;
  CopyCut(bin.md5, md5);
  CopyCut(bin.module, module);
  bin.mod_id = mod_id;
  const bool read = JoinModuleFrags(key, &bin.vec_data);
  tb_module_bin_.Exec({&mod_id_bind, 1}, "DELETE FROM %s WHERE %s = ?", tb_module_bin_.Name(),
                      bin_mod_id->name);
  tb_module_frag_.Exec({&md5_bind, 1}, "DELETE FROM %s WHERE %s = ?", tb_module_frag_.Name(),
                       mod_md5->name);
  bool saved =
      read &&
      CEasyMD5::Check(bin.vec_data.data(), static_cast<int64_t>(bin.vec_data.size()), key) &&
      SaveModuleBin(&bin);
  if (own && !Commit()) saved = false;
  if (saved && joined) joined->swap(bin.vec_data);
  return saved;
}
