// The fixture of the service object's tests: a service on the library's root
// with its database in the test's folder, a connect answer that is accepted,
// the script of a connect exchange for a scripted peer, and the queue's rows
// as the tests read them.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "loopback_peer.h"
#include "service_imp.h"
#include "service_imp_test_util.h"
#include "temp_dir.h"
#include "wait.h"

namespace servicetest {

inline const std::string kPreface = "kvl protocol\r\n";

inline GUID Sid() {
  GUID sid{};
  sid.Data1 = 0x12345678;
  sid.Data4[7] = 9;
  return sid;
}

inline kvTovixConnectResp Accepted() {
  kvTovixConnectResp resp{};
  resp.sid = Sid();
  resp.qz_life_cycle = 5;
  resp.login_id = 7;
  resp.prj_id = 8;
  resp.prg_id = 9;
  resp.ping_period_sec = 3600;
  resp.sleep_sec_conn = 0;
  resp.max_block_sec = 10;
  snprintf(resp.srv_addr_kvl_updater, sizeof resp.srv_addr_kvl_updater, "%s", "127.0.0.1:9");
  return resp;
}

// The connect exchange of a fresh connection.
inline testsupport::PeerScript Connect(const kvTovixConnectResp &answer) {
  using testsupport::PeerStep;
  return {PeerStep::Expect(kPreface), PeerStep::ExpectLine(), PeerStep::Send(KvlLine(answer))};
}

// Bounded wait until the peer's first connection has received a line
// holding `what` (a record class or a text).
inline bool PeerSaw(testsupport::LoopbackPeer &peer, const char *what) {
  return testsupport::WaitUntil([&] { return peer.Received(0).find(what) != std::string::npos; });
}

// One row of the queue table as stored (the status as its item name).
struct QueueRow {
  std::string text;
  std::string status;
  int send_fail_times = 0;
};

// Every row of the queue's file in rowid order, read on a connection of its
// own; empty when the file cannot be read.
inline std::vector<QueueRow> QueueRows(const std::string &path) {
  std::vector<QueueRow> rows;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT kvl_value, status, send_fail_times FROM tb_kvl_cmd "
                           "ORDER BY rowid",
                           -1, &stmt, nullptr) == SQLITE_OK) {
      auto text_of = [stmt](int column) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
        return std::string(text ? text : "");
      };
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        rows.push_back({text_of(0), text_of(1), sqlite3_column_int(stmt, 2)});
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

class ServiceImpTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    service::SetDatabaseFolder(dir());
    service_ = std::make_shared<CQZServiceImp>(Root(), xml_.get());
  }
  void TearDown() override {
    if (service_ && service_->Started()) {
      EXPECT_EQ(service_->Stop(), QZE_OK);
    }
    service_.reset();
  }

  // The queued records of class R, oldest first; every row stays queued.
  template <class R>
  std::vector<R> Queued() {
    return QueuedIn<R>(service_->Database());
  }

  std::string QueuePath() const { return dir() + "/tvx/internal.qz"; }

  // Starts the service against the peer with the record given.
  void StartAgainst(testsupport::LoopbackPeer &peer, const tvx_start_param &param = StartParam()) {
    ASSERT_TRUE(peer.Listening());
    SetServer(peer.Address());
    ASSERT_EQ(service_->Start(&param), QZE_OK);
  }

  static std::string DeadServer() {
    testsupport::LoopbackPeer gone{std::vector<testsupport::PeerScript>{}};
    return gone.Address();
  }

  std::unique_ptr<IEasyXML> xml_ = NewXml();
  std::shared_ptr<CQZServiceImp> service_;
};

}  // namespace servicetest
