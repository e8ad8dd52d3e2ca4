#include "datamodel/db_manager.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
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

}  // namespace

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

bool DBTableBase::InsertRaw(const void *record) {
  return record && store_->Insert(name_, cls_, record, 1) == 1;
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
  skip_schema_check_ = skip_schema_check;
  path_ = path ? path : "";
  if (!path || store_.IsOpen()) return false;
  if (!skip_schema_check && !CheckSchema(path)) return false;
  if (!store_.Open(path, true, false, false)) return false;
  store_.ExecF("PRAGMA journal_mode = %s;", kJournalMode);
  bool ok = CreateMissingTables();
  if (ok) {
    const int bins = store_.Count(tb_module_bin_.Name());
    ok = bins >= 0 && (bins <= kMaxModuleBins || store_.ClearTable(tb_module_bin_.Name()));
  }
  if (ok && !tb_system_.Exists()) {
    tb_system row;
    row.id = kSystemRowId;
    ok = tb_system_.CreateTable() && tb_system_.Insert(&row);
  }
  // Rows a crashed sender had taken go back to the queue.
  ok = ok && SetAllStatus(tb_kvl_cmd_, "status", ST_KVL_PENDING_SEND, ST_KVL_NORMAL);
  if (!ok) store_.Close();
  return ok;
}

bool DBManager::Close() {
  plat::CsGuard guard(cs_, -1);
  const bool closed = !store_.IsOpen() || store_.Close();
  xml_.reset();
  return closed;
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
  const bool ok = CheckTables();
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
  store_.Exec("ROLLBACK");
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
  plat::CsGuard guard(cs_, -1);
  tb_kvl_cmd row;
  try {
    row.kvl_value = kvl_text ? kvl_text : "";
  } catch (const std::bad_alloc &) {
    return false;
  }
  // The id and the row in one transaction: a queue write is the host's
  // cost, and each transaction costs a journal write.
  if (!Begin()) return false;
  row.id = AllocSystemId();
  row.prg_inter = prg_inter;
  row.t_in = static_cast<int32_t>(Now());
  row.send_fail_times = 0;
  row.status = ST_KVL_NORMAL;
  if (row.id == 0 || !tb_kvl_cmd_.Insert(&row)) {
    Rollback();
    return false;
  }
  return Commit();
}

bool DBManager::GetNextKvlCmd(md::md_object *out, int32_t *id) {
  plat::CsGuard guard(cs_, -1);
  if (!out || !id) return false;
  *out = {};
  *id = 0;
  if (!root_) return false;  // no registry: every row would read as unparsable
  const md::md_field *status = tb_kvl_cmd_.Field("status");
  const int32_t normal = ST_KVL_NORMAL;
  const SqlBind bind{status, &normal};
  char where[128];
  std::snprintf(where, sizeof where, " %s >= 0 and %s = ? limit 0, 1", tb_kvl_cmd_.Key()->name,
                status->name);
  for (;;) {
    int count = 0;
    tb_kvl_cmd *row = tb_kvl_cmd_.Select(where, {&bind, 1}, &count);
    if (!row) {
      // An empty queue is the normal end of a drain; only a selection that
      // failed is a failed check.
      if (store_.Count(tb_kvl_cmd_.Name(), where, {&bind, 1}) != 0) Check(__LINE__);
      return false;
    }
    const int32_t row_id = row->id;
    md::md_object record;
    try {
      // The reader decodes in place, one byte past the text included.
      std::vector<char> text(row->kvl_value.begin(), row->kvl_value.end());
      text.push_back('\0');
      CEasyKvl reader(xml_.get());
      reader.Decode(&record, root_, text.data(), static_cast<int>(row->kvl_value.size()));
    } catch (const std::bad_alloc &) {
      return false;
    }
    if (!record.cls || !record.obj) {
      // One bad row must not block the queue.
      record.Release();
      if (!tb_kvl_cmd_.DeleteByKey(&row_id)) return false;
      continue;
    }
    if (!SetKvlCmdStatus(row_id, ST_KVL_PENDING_SEND)) {
      // Perhaps only the other process holding the file: the row stays NORMAL.
      record.Release();
      return false;
    }
    *out = record;
    *id = row_id;
    return true;
  }
}

bool DBManager::DeleteKvlCmd(int32_t id) {
  plat::CsGuard guard(cs_, -1);
  return tb_kvl_cmd_.DeleteByKey(&id);
}

bool DBManager::DeleteAndGetNextKvlCmd(int32_t sent_id, bool *deleted, md::md_object *out,
                                       int32_t *id) {
  plat::CsGuard guard(cs_, -1);
  // Without the transaction both steps still run, each on its own.
  const bool own = Begin();
  const bool removed = tb_kvl_cmd_.DeleteByKey(&sent_id);
  if (deleted) *deleted = removed;
  const bool next = GetNextKvlCmd(out, id);
  if (own && !Commit()) {
    // Nothing of the two steps stands: the sent row is still there and the
    // next one still NORMAL.
    if (deleted) *deleted = false;
    if (out) out->Release();
    return false;
  }
  return next;
}

bool DBManager::ResetKvlCmd(int32_t id) {
  plat::CsGuard guard(cs_, -1);
  return SetKvlCmdStatus(id, ST_KVL_NORMAL);
}

bool DBManager::SetKvlCmdStatus(int32_t id, KvlCmdStatus status) {
  // The status column alone: the row's text is not written again.
  const md::md_field *key = tb_kvl_cmd_.Key();
  const md::md_field *field = tb_kvl_cmd_.Field("status");
  const int32_t value = status;
  const SqlBind binds[] = {{field, &value}, {key, &id}};
  return key && field &&
         tb_kvl_cmd_.Exec(binds, "UPDATE %s SET %s = ? WHERE %s = ?", tb_kvl_cmd_.Name(),
                          field->name, key->name) &&
         store_.GetChanges() == 1;
}

// ---- System row ---------------------------------------------------------------------------------

tb_system *DBManager::GetSystem() {
  plat::CsGuard guard(cs_, -1);
  return tb_system_.GetByKey(&kSystemRowId);
}

int32_t DBManager::AllocSystemId() {
  plat::CsGuard guard(cs_, -1);
  if (!store_.IsOpen()) return 0;
  // Increment and read back in one transaction: the other process never
  // draws the same id. A transaction the caller holds open is joined, so the
  // id commits (or rolls back) with the caller's row.
  const bool own = sqlite3_get_autocommit(store_.GetDb()) != 0;
  if (own && !Begin()) return 0;
  // The counter column alone: reading and rewriting the whole wide row was a
  // measurable share of every queue write. A counter at its maximum stays.
  const md::md_field *key = tb_system_.Key();
  const md::md_field *counter = tb_system_.Field("system_id");
  const SqlBind bind{key, &kSystemRowId};
  int32_t id = 0;
  if (key && counter &&
      tb_system_.Exec({&bind, 1}, "UPDATE %s SET %s = %s + 1 WHERE %s = ? AND %s < %d",
                      tb_system_.Name(), counter->name, counter->name, key->name, counter->name,
                      std::numeric_limits<int32_t>::max()) &&
      store_.GetChanges() == 1) {
    char where[128];
    std::snprintf(where, sizeof where, "`%s` = ?", key->name);
    int count = 0;
    md::md_object *found = store_.Select(&count, tb_system_.Name(), tb_system_.Class(),
                                         counter->name, where, {&bind, 1});
    if (count == 1) id = static_cast<const tb_system *>(found[0].obj)->system_id;
    md::release_objects(found, count);
  }
  if (id == 0) {
    if (own) Rollback();
    return 0;
  }
  return !own || Commit() ? id : 0;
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
  if (!out) return false;
  char key[sizeof tb_module_bin::md5];
  CopyCut(key, md5);
  const tb_module_bin *row = tb_module_bin_.GetByKey(key);
  if (!row) return false;
  try {
    *out = *row;
  } catch (const std::bad_alloc &) {
    return false;
  }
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
  char where[128];
  std::snprintf(where, sizeof where, "%s = ? ORDER BY %s DESC LIMIT 1", mod_md5->name,
                frag_idx->name);
  int count = 0;
  const tb_module_frag *newest = tb_module_frag_.Select(where, {&bind, 1}, &count);
  if (!newest) return 0;
  const int64_t next = int64_t{newest->frag_idx} + 1;
  tb_module_frag_.FreeRows();
  // In 64 bits: near 2 GiB the product no longer fits an int.
  return next * kFragmentSize >= file_size ? -1 : static_cast<int>(next);
}

bool DBManager::CombineModuleFrags(const char *module, const char *md5, int32_t mod_id) {
  plat::CsGuard guard(cs_, -1);
  char key[sizeof tb_module_frag::mod_md5];
  CopyCut(key, md5);
  const md::md_field *mod_md5 = tb_module_frag_.Field("mod_md5");
  const md::md_field *frag_idx = tb_module_frag_.Field("frag_idx");
  const md::md_field *bin_mod_id = tb_module_bin_.Field("mod_id");
  const SqlBind md5_bind{mod_md5, key};
  const SqlBind mod_id_bind{bin_mod_id, &mod_id};
  char where[128];
  std::snprintf(where, sizeof where, "%s = ? ORDER BY %s", mod_md5->name, frag_idx->name);

  int count = 0;
  const tb_module_frag *frags = tb_module_frag_.Select(where, {&md5_bind, 1}, &count);
  tb_module_bin_.Exec({&mod_id_bind, 1}, "DELETE FROM %s WHERE %s = ?", tb_module_bin_.Name(),
                      bin_mod_id->name);
  tb_module_bin bin;
  CopyCut(bin.md5, md5);
  CopyCut(bin.module, module);
  bin.mod_id = mod_id;
  bool joined = true;
  try {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += frags[i].vec_data.size();
    bin.vec_data.reserve(total);
    for (int i = 0; i < count; ++i) {
      bin.vec_data.insert(bin.vec_data.end(), frags[i].vec_data.begin(), frags[i].vec_data.end());
    }
  } catch (const std::bad_alloc &) {
    joined = false;
  }
  tb_module_frag_.FreeRows();
  tb_module_frag_.Exec({&md5_bind, 1}, "DELETE FROM %s WHERE %s = ?", tb_module_frag_.Name(),
                       mod_md5->name);
  if (!joined ||
      !CEasyMD5::Check(bin.vec_data.data(), static_cast<int64_t>(bin.vec_data.size()), key)) {
    return false;
  }
  return SaveModuleBin(&bin);
}
