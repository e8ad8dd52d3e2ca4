// What the internal database's tests share: a file of their own in the test's
// folder, a connection of the test's own that reads back what the manager
// wrote as another program sees it, managers opened on that file and the kvl
// line of a small record.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "codec_test_support.h"
#include "datamodel/db_manager.h"
#include "md_packages/qz_internal_msg.h"
#include "temp_dir.h"

namespace dbtest {

using Rows = std::vector<std::vector<std::string>>;

constexpr char kDb[] = "internal.qz";

// A connection of the test's own; texts of every column, NULL as "<null>".
class RawDb {
 public:
  explicit RawDb(const char *path = kDb) {
    if (sqlite3_open_v2(path, &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb &) = delete;
  RawDb &operator=(const RawDb &) = delete;

  // Runs sql with its '?' marks bound to texts in order.
  Rows Query(const std::string &sql, const std::vector<std::string> &texts = {}) {
    Rows rows;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    for (size_t i = 0; i < texts.size(); ++i) {
      sqlite3_bind_text(stmt, int(i + 1), texts[i].data(), int(texts[i].size()), SQLITE_TRANSIENT);
    }
    int rc = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, c));
        row.push_back(text ? std::string(text, size_t(sqlite3_column_bytes(stmt, c))) : "<null>");
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return rows;
  }
  std::string One(const std::string &sql, const std::vector<std::string> &texts = {}) {
    const Rows rows = Query(sql, texts);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }
  int Count(const std::string &table) { return std::stoi(One("SELECT count(*) FROM " + table)); }
  bool HasTable(const std::string &table) {
    return One("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table}) ==
           "1";
  }

 private:
  sqlite3 *db_ = nullptr;
};

inline std::unique_ptr<DBManager> NewManager() {
  return std::make_unique<DBManager>(Root(), NewXml().release());
}

// A manager opened on kDb; null (and a failure) when it cannot open.
inline std::unique_ptr<DBManager> Opened(bool skip_schema_check = false) {
  std::unique_ptr<DBManager> db = NewManager();
  if (!db->Open(skip_schema_check, kDb)) {
    ADD_FAILURE() << "open failed: " << db->GetLastError();
    return nullptr;
  }
  return db;
}

inline std::string IpcLine(int32_t id, const char *param) {
  QZIpcMsg msg;
  msg.id = id;
  msg.msg = IPC_MSG_NEW_VERSION;
  msg.param = param;
  return KvlText(md::class_of<QZIpcMsg>(), &msg);
}

class DbManagerTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override { ASSERT_NE(Root(), nullptr); }
};

}  // namespace dbtest
