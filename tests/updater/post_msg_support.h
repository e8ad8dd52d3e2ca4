// The queue of a host left for the updater's post-message mode: records
// written into a new internal database through DBManager, and their state
// read back from the file.
#pragma once

#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "common/text_cut.h"
#include "live_updater_machine.h"

namespace machine_test {

constexpr int32_t kLoginId = 17;
constexpr int32_t kPrjId = 4021;
constexpr int32_t kPrgId = 900123;
// Longer than the batch's version field.
const std::string kLongVersion = "2.3.1-" + std::string(40, 'v');

class PostMsgQueueTest : public LiveUpdaterTest {
 protected:
  // Queues count records (remote logs and bug reports by turns) in a new
  // database whose server address is address.
  void Queue(int count, const std::string &address) {
    DBManager db(&root_, xml_->Clone());
    ASSERT_TRUE(db.Open(false, DbPath().c_str())) << db.GetLastError();
    ASSERT_TRUE(db.SetLoginIds(kLoginId, kPrjId, kPrgId));
    ASSERT_TRUE(db.SetLoginInfo("alice", "demo", kLongVersion.c_str(), "iden-1"));
    ASSERT_TRUE(db.SetSrvNetKvl(address.c_str()));
    texts_.clear();
    for (int i = 0; i < count; ++i) {
      if (i % 2 == 0) {
        kvRmtLog log{};
        log.prj_id = kPrjId;
        CopyCut(log.type, "info");
        CopyCut(log.keyword, "queue");
        log.text = "record " + std::to_string(i) + "; with = signs & spaces";
        texts_.push_back(vercheck_test::KvlText(log));
      } else {
        kvBugReport bug{};
        bug.prj_id = kPrjId;
        bug.bug_rpt = "crash " + std::to_string(i);
        texts_.push_back(vercheck_test::KvlText(bug));
      }
    }
    std::vector<KvlCmdText> rows;
    for (const std::string &text : texts_) rows.push_back({1, text});
    ASSERT_TRUE(db.AddKvlCmds(rows));
    ASSERT_TRUE(db.Close());
  }

  // The queued records by their state, in queue order: 'D' gone, 'P'
  // PENDING_SEND, 'N' NORMAL.
  std::string States() {
    std::map<std::string, std::string> status;
    sqlite3 *handle = nullptr;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_open_v2(DbPath().c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(handle, "SELECT kvl_value, status FROM tb_kvl_cmd", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        const auto *state = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1));
        status[text ? text : ""] = state ? state : "";
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    std::string out;
    for (size_t i = 0; i < texts_.size(); ++i) {
      const auto at = status.find(texts_[i]);
      out += at == status.end()                    ? 'D'
             : at->second == "ST_KVL_PENDING_SEND" ? 'P'
             : at->second == "ST_KVL_NORMAL"       ? 'N'
                                                   : '?';
    }
    return out;
  }

  std::vector<std::string> texts_;
};

}  // namespace machine_test
