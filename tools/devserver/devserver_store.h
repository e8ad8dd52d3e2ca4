// The stand-in server's small helpers over its SQLite file, shared by the
// parts that keep server-table records there.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "common/easy_sqlite.h"
#include "common/md_object.h"
#include "common/md_text.h"
#include "common/text_cut.h"
#include "md_packages/qz_protocol.h"

namespace devserver {

// The tables of the producers' projects and their modules.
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
  // Select gives null both for no row and for a failure: the count tells.
  const int expected = store.Count(table, where, binds);
  if (expected <= 0) return expected == 0;
  int count = 0;
  md::md_object *rows = store.Select(&count, table, &md::class_of<R>(), "*", where, binds);
  if (!rows) return false;
  for (int i = 0; i < count; ++i) out.push_back(*static_cast<const R *>(rows[i].obj));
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

// One more than the largest id of the table; -1 when it cannot be read.
inline int32_t NextId(CEasySqlite &store, const char *table) {
  int64_t largest = 0;
  const std::string sql = std::string("SELECT COALESCE(MAX(`id`), 0) FROM `") + table + "`";
  if (store.SelectFirst(sql.c_str(), {}, &largest) < 0) return -1;
  return static_cast<int32_t>(largest + 1);
}

}  // namespace devserver
