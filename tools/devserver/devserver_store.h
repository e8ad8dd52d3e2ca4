// The stand-in server's small helpers over its SQLite file, shared by the
// parts that keep server-table records there.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/easy_sqlite.h"
#include "common/md_object.h"
#include "common/md_text.h"
#include "common/text_cut.h"
#include "md_packages/qz_database.h"
#include "md_packages/qz_protocol.h"

namespace devserver {

// The tables of the producers' accounts, their projects, the projects'
// modules and installed copies.
inline constexpr char kUsers[] = "tb_qz_user";
inline constexpr char kPrograms[] = "tb_qz_prg_acc";
inline constexpr char kProjects[] = "tb_qz_project";
inline constexpr char kModules[] = "tb_qz_module";

inline int32_t Now() {
  return static_cast<int32_t>(time(nullptr));
}

inline qzErr Failure(int code, const char *code_txt, const char *description) {
  qzErr err{};
  err.code = code;
  err.type = QZET_CODE;
  CopyCutChars(err.code_txt, code_txt);
  err.description = description;
  return err;
}

// A transaction rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(CEasySqlite &store) : store_(store), open_(store.Exec("BEGIN IMMEDIATE;")) {}
  ~Transaction() {
    if (open_) store_.Exec("ROLLBACK;");
  }
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;
  bool ok() const { return open_; }
  // False when the transaction never began or the commit failed (then
  // rolled back at the end of the scope).
  bool Commit() {
    if (!open_) return false;
    open_ = !store_.Exec("COMMIT;");
    return !open_;
  }

 private:
  CEasySqlite &store_;
  bool open_;
};

// The rows of a table that match where, as records of R in row order; false
// when the read failed.
template <class R>
bool SelectRows(CEasySqlite &store, const char *table, const char *where,
                std::span<const SqlBind> binds, std::vector<R> &out) {
  out.clear();
  int count = 0;
  md::md_object *rows = store.Select(&count, table, &md::class_of<R>(), "*", where, binds);
  // Select gives null both for no row and for a failure: only then does a
  // count tell, so a read of many rows runs its query once.
  if (!rows) return store.Count(table, where, binds) == 0;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(std::move(*static_cast<R *>(rows[i].obj)));
  md::release_objects(rows, count);
  return true;
}

template <class R>
const md::md_field *Field(const char *name) {
  return md::find_fld(&md::class_of<R>(), name);
}

// A table named as its record, keyed by key (null: none), made when missing.
template <class R>
bool MakeTable(CEasySqlite &store, const char *table, std::string &error, const char *key = "id") {
  if (store.IsTableExist(table) ||
      store.CreateTable(table, &md::class_of<R>(), key ? Field<R>(key) : nullptr)) {
    return true;
  }
  error = std::string(table) + ": " + store.GetLastError();
  return false;
}

// The one id counter: every row id of every table (accounts, projects,
// modules, installed copies, reports, runs) comes from
// tb_mydb_global.system_id, and life cycles from its qz_life_cycle, so an id
// names one row of one table. The administration program keeps project,
// module and copy ids in one map, which a per-table count would make clash.
inline constexpr char kGlobal[] = "tb_mydb_global";

// Makes the counter's table and row when missing. A file written before the
// counter existed starts it after the largest id of the tables named.
inline bool MakeCounter(CEasySqlite &store, std::span<const char *const> tables,
                        std::string &error) {
  if (!MakeTable<tb_mydb_global>(store, kGlobal, error)) return false;
  int rows = store.Count(kGlobal);
  if (rows > 0) return true;
  tb_mydb_global row{};
  row.id = 1;
  for (const char *table : tables) {
    int64_t largest = 0;
    const std::string sql = std::string("SELECT COALESCE(MAX(`id`), 0) FROM `") + table + "`";
    if (store.IsTableExist(table) && store.SelectFirst(sql.c_str(), {}, &largest) < 0) {
      rows = -1;
      break;
    }
    row.system_id = std::max<int64_t>(row.system_id, largest);
  }
  row.t_last_update = Now();
  if (rows < 0 || store.Insert(kGlobal, &md::class_of<tb_mydb_global>(), &row, 1) != 1) {
    error = std::string(kGlobal) + ": " + store.GetLastError();
    return false;
  }
  return true;
}

// Takes count consecutive values of the counter's column (system_id or
// qz_life_cycle) and gives the first; -1 when the counter cannot be moved.
inline int32_t TakeCounter(CEasySqlite &store, const char *column, int32_t count) {
  const std::string update = std::string("UPDATE `") + kGlobal + "` SET `" + column + "` = `" +
                             column + "` + " + std::to_string(count) + " WHERE `id` = 1";
  const std::string select =
      std::string("SELECT `") + column + "` FROM `" + kGlobal + "` WHERE `id` = 1";
  int64_t last = 0;
  if (count < 1 || !store.Exec(update.c_str()) || store.GetChanges() != 1 ||
      store.SelectFirst(select.c_str(), {}, &last) < 0 || last > INT32_MAX) {
    return -1;
  }
  return static_cast<int32_t>(last - count + 1);
}

// The next id (the first of count consecutive ones); -1 on failure.
inline int32_t NextId(CEasySqlite &store, int32_t count = 1) {
  return TakeCounter(store, "system_id", count);
}

// A new life cycle; -1 on failure.
inline int32_t NextLifeCycle(CEasySqlite &store) {
  return TakeCounter(store, "qz_life_cycle", 1);
}

}  // namespace devserver
