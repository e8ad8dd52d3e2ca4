// The stand-in server's helpers over its SQLite tables, shared by the parts
// that answer from them: rows read as records, fields by name, the next id
// and the error block of a refused request.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/easy_sqlite.h"
#include "common/md_object.h"
#include "common/md_text.h"
#include "common/text_cut.h"
#include "md_packages/qz_protocol.h"
#include "tovix.h"

namespace devserver {

inline qzErr Failure(int code, const char *code_txt, const char *description) {
  qzErr err{};
  err.code = code;
  err.type = QZET_CODE;
  CopyCutChars(err.code_txt, code_txt);
  err.description = description;
  return err;
}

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

// One more than the largest id of table; -1 when the read failed.
inline int32_t NextTableId(CEasySqlite &store, const char *table) {
  int64_t largest = 0;
  const std::string sql = std::string("SELECT COALESCE(MAX(`id`), 0) FROM `") + table + "`";
  if (store.SelectFirst(sql.c_str(), {}, &largest) < 0) return -1;
  return static_cast<int32_t>(largest + 1);
}

}  // namespace devserver
