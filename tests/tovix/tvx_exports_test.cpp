/*
 * Tests the library's exported C calls as a host uses them: the text for each error code, the
 * codes and log lines that each order of init, start, stop, report and cleanup calls produces, the
 * "shutdown" rows that stops write, and what stays queued when no server answers. The
 * TvxLifecycleTest fixture points the database and log at the test folder before any call and
 * leaves behind a server address that nobody serves. The parameterised tables run one step
 * function per case and then always clean up, so each case starts from an uninitialised library.
 * The last tests load a copy of the shared library with dlopen and check both its exported symbols
 * and that its state is kept apart from the copy linked into this program.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "datamodel/db_manager.h"
#include "loopback_peer.h"
#include "md_packages/qz_service_dll.h"
#include "service_imp.h"
#include "service_imp_test_util.h"
#include "strova/log.h"
#include "temp_dir.h"
#include "tovix.h"
#include "wait.h"

namespace tvx_exports_test {
namespace {

using testsupport::LoopbackPeer;
using testsupport::PeerScript;
using testsupport::PeerStep;

TEST(TvxCodeText, NamesEveryCodeAndNothingElse) {
  // The array index is the code, so names[code] must stay in code order: 41 texts for codes 0 to
  // QZE_OLD_VERSION, and a new code needs its text at its own index.
  const char *const names[] = {"QZE_OK",
                               "QZE_COMMON_ERROR",
                               "QZE_NONE_DATA",
                               "QZE_FORBIDDEN",
                               "QZE_DUPLICATE_CALl",
                               "QZE_NOT_INIT",
                               "QZE_NOT_START",
                               "QZE_INTERNAL_ERROR",
                               "QZE_NETWORK_PROBLEM",
                               "QZE_ACCOUNT_EXIST",
                               "QZE_DB_RECORD_NONE",
                               "QZE_DB_RECORD_EXIST",
                               "QZE_DB_RECORD_DUPLICATE",
                               "QZE_NONE_ACCOUNT",
                               "QZE_ACCOUNT_DISABLE",
                               "QZE_INVALID_PASSWORD",
                               "QZE_INVALID_PARAMTER",
                               "QZE_NO_CONNECTION",
                               "QZE_NO_RIGHT",
                               "QZE_NOT_PURCHASE",
                               "QZE_BAD_RESPONSE",
                               "QZE_DATABASE_ERROR",
                               "QZE_NO_PROJECT",
                               "QZE_NO_MODULE",
                               "QZE_NO_MODULE_FILE_IN_SRV",
                               "QZE_NO_PROGRAM_ACCOUNT",
                               "QZE_NO_MODULE_FRAG",
                               "QZE_NO_FILE",
                               "QZE_BAD_FOREIGN_KEY",
                               "QZE_NONE_SESSION",
                               "QZE_FILE_WRITE_ERROR",
                               "QZE_FILE_READ_ERROR",
                               "QZE_MD5_MISMATCH",
                               "QZE_MODULE_FILE_EXIST",
                               "QZE_MODULE_NOT_UPLOAD",
                               "QZE_MISS_BIN_MODULE",
                               "QZE_DUPLICATE_OPERATION",
                               "QZE_NOT_SUPPORT",
                               "QZE_BAD_DATA_IN_URL",
                               "QZE_BAD_MOD_FRAG_IDX",
                               "QZE_OLD_VERSION"};
  for (int code = 0; code <= QZE_OLD_VERSION; ++code) {
    EXPECT_STREQ(tvx_err_code_to_text(code), names[code]) << code;
  }
  // -1 and 41 sit just outside the range 0..40, and INT_MIN and INT_MAX are the extremes; every
  // one of them gets the same fallback text.
  for (int code : {-1, 41, INT_MIN, INT_MAX}) {
    EXPECT_STREQ(tvx_err_code_to_text(code), "UNKNOW ERROR") << code;
  }
  // Text lookups store nothing.
  EXPECT_EQ(tvx_get_last_error(), QZE_OK);
  // Before any init the last error text is empty, and tvx_version still succeeds and hands back an
  // empty text.
  EXPECT_STREQ(tvx_get_last_error_string(), "");
  const char *version = nullptr;
  EXPECT_EQ(tvx_version(&version), QZE_OK);
  EXPECT_STREQ(version, "");
}

// A host's calls, in one fresh process per case, with the library's log
// open in the test folder and the server nowhere.
class TvxLifecycleTest : public testsupport::TempDirTest {
 protected:
  // The database folder and the log must be set before the case makes any tvx call, because init
  // reads both.
  void SetUp() override {
    service::SetDatabaseFolder(dir());
    ILogFactory *logs = servicetest::Root()->GetLogFactory();
    log_ = logs ? logs->OpenLog((dir() + "/qz_dll.log").c_str(), 2) : nullptr;
    ASSERT_NE(log_, nullptr);
    service::SetLog(log_);
    // The peer goes out of scope at the end of SetUp, so the address it leaves behind has no
    // listener, and reports can only queue.
    LoopbackPeer gone{std::vector<PeerScript>{}};
    servicetest::SetServer(gone.Address());
  }
  // Clearing the log stops the library from writing to this test's log after the test ends.
  void TearDown() override { service::SetLog(nullptr); }

  std::string LogText() { return testsupport::ReadFile(dir() + "/qz_dll.log"); }

  // The remote logs waiting in the database.
  size_t QueuedLogs() {
    // If the database file is missing, this counts as nothing queued and returns 0, so a case that
    // never created a queue reads as empty.
    IEasyXML *xml = servicetest::NewXml().release();
    DBManager db(servicetest::Root(), xml);
    if (!db.Open(true, (dir() + "/tvx/internal.qz").c_str())) return 0;
    return servicetest::QueuedIn<kvRmtLog>(&db).size();
  }

  IEasyLog *log_ = nullptr;
};

// This one start parameter is built at static initialisation and shared by Start() and every test
// that starts the library.
const tvx_start_param kParam = servicetest::StartParam();

struct LifecycleCase {
  const char *name;
  // A step function returns -1 when an earlier call fails, for example `Init() ? -1 : Init()`: a
  // first init that returns 0 lets the second init run, and that second call must give
  // QZE_DUPLICATE_CALl; -1 matches no expected code.
  std::function<int()> steps;  // the last step's result
  int expected;
};

void PrintTo(const LifecycleCase &c, std::ostream *out) {
  *out << c.name;
}

class TvxLifecycleTableTest : public TvxLifecycleTest,
                              public testing::WithParamInterface<LifecycleCase> {};

TEST_P(TvxLifecycleTableTest, GivesTheCodeAndLogsIt) {
  const LifecycleCase &c = GetParam();
  EXPECT_EQ(c.steps(), c.expected);
  EXPECT_EQ(tvx_get_last_error(), c.expected);
  // For code 5 this is, for example, "tvx error code: {5, QZE_NOT_INIT}"; the line must appear in
  // the log exactly when the code is not QZE_OK.
  const std::string error_line = "tvx error code: {" + std::to_string(c.expected) + ", " +
                                 tvx_err_code_to_text(c.expected) + "}";
  EXPECT_EQ(LogText().find(error_line) != std::string::npos, c.expected != QZE_OK) << LogText();
  // The result of cleanup is ignored, so cases that never init or already cleaned up do not fail
  // here.
  tvx_cleanup();
}

int Init() {
  return tvx_init();
}
int Start() {
  return tvx_start(&kParam);
}

// start_stop_start shows that a Stop does not allow a second start within one init, whereas
// init_cleanup_init_start does. In nul_within_length the NUL after the 11 characters falls inside
// the length 21 (11 + 1 + 9), so the counted text is refused.
INSTANTIATE_TEST_SUITE_P(
    Calls, TvxLifecycleTableTest,
    testing::Values(
        LifecycleCase{"start_before_init", [] { return Start(); }, QZE_NOT_INIT},
        LifecycleCase{"init_twice", [] { return Init() ? -1 : Init(); }, QZE_DUPLICATE_CALl},
        LifecycleCase{"stop_before_start", [] { return Init() ? -1 : tvx_Stop(); }, QZE_NOT_START},
        LifecycleCase{"report_before_start",
                      [] { return Init() ? -1 : tvx_rmt_log("a", "b", "c"); }, QZE_NOT_START},
        LifecycleCase{"start_empty_project",
                      [] {
                        tvx_start_param param = servicetest::StartParam("a", "");
                        return Init() ? -1 : tvx_start(&param);
                      },
                      QZE_INVALID_PARAMTER},
        LifecycleCase{"start_twice", [] { return Init() || Start() ? -1 : Start(); },
                      QZE_DUPLICATE_CALl},
        LifecycleCase{"start_stop_start",
                      [] { return Init() || Start() || tvx_Stop() ? -1 : Start(); },
                      QZE_DUPLICATE_CALl},
        LifecycleCase{"report_after_cleanup",
                      [] { return Init() || tvx_cleanup() ? -1 : tvx_debug_point("x"); },
                      QZE_NOT_INIT},
        LifecycleCase{"negative_length",
                      [] { return Init() || Start() ? -1 : tvx_set_suggest("abc", -1); },
                      QZE_INVALID_PARAMTER},
        LifecycleCase{"null_with_length",
                      [] { return Init() || Start() ? -1 : tvx_set_bug_report(nullptr, 3); },
                      QZE_INVALID_PARAMTER},
        LifecycleCase{
            "nul_within_length",
            [] { return Init() || Start() ? -1 : tvx_set_suggest("T80-0000035\0after-nul", 21); },
            QZE_INVALID_PARAMTER},
        // A NULL text is an empty field, and a counted one of length 0 too.
        LifecycleCase{"null_texts",
                      [] {
                        if (Init() || Start()) return -1;
                        // Each null-text call must succeed, and the first one that does not
                        // returns its own code as the case result, so a failure names the call's
                        // code.
                        for (const int code :
                             {tvx_rmt_log(nullptr, nullptr, nullptr),
                              tvx_feature_point(nullptr, nullptr), tvx_code_point(nullptr, 1),
                              tvx_debug_point(nullptr), tvx_set_suggest(nullptr, 0)}) {
                          if (code != QZE_OK) return code;
                        }
                        return tvx_set_bug_report(nullptr, 0);
                      },
                      QZE_OK},
        LifecycleCase{"null_version_out", [] { return tvx_version(nullptr); },
                      QZE_INVALID_PARAMTER},
        LifecycleCase{"cleanup_before_init", [] { return tvx_cleanup(); }, QZE_NOT_INIT},
        LifecycleCase{"init_cleanup_init_start",
                      [] { return Init() || tvx_cleanup() || Init() ? -1 : Start(); }, QZE_OK}),
    [](const testing::TestParamInfo<LifecycleCase> &info) { return std::string(info.param.name); });

TEST_F(TvxLifecycleTest, ExportsLogTheirNames) {
  ASSERT_EQ(tvx_init(), QZE_OK);
  ASSERT_EQ(tvx_start(&kParam), QZE_OK);
  EXPECT_EQ(tvx_code_point("main.c", 3), QZE_OK);
  // These two lookups are called after a logged call, so the missing names checked below show that
  // text lookups never log.
  tvx_err_code_to_text(3);
  tvx_get_last_error();
  EXPECT_EQ(tvx_cleanup(), QZE_OK);
  const std::string text = LogText();
  // Init logs a mode line, plus "host: " and "binary: " lines, beyond its own name.
  for (const char *name : {"tvx_init", "tvx_init, mode: release", "host: ", "binary: ", "tvx_start",
                           "tvx_code_point", "tvx_cleanup"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(text.find("tvx_err_code_to_text"), std::string::npos);
  EXPECT_EQ(text.find("tvx_get_last_error"), std::string::npos);
}

TEST_F(TvxLifecycleTest, ReportsAfterStopStayQueued) {
  ASSERT_EQ(tvx_init(), QZE_OK);
  ASSERT_EQ(tvx_start(&kParam), QZE_OK);
  ASSERT_EQ(tvx_Stop(), QZE_OK);
  // Unlike a second start, a second Stop is not a duplicate-call error.
  EXPECT_EQ(tvx_Stop(), QZE_OK);
  EXPECT_EQ(tvx_rmt_log("info", "key", "after stop"), QZE_OK);
  EXPECT_EQ(tvx_cleanup(), QZE_OK);
  // The report made after Stop is accepted and is the only remote log left in the database once
  // cleanup has run.
  EXPECT_EQ(QueuedLogs(), 1u);
}

// Each Stop the host asks for logs one "shutdown" row; a cleanup stops only
// a worker that still runs, so it adds none after a Stop.
struct ShutdownCase {
  const char *name;
  int stops;
  int rows;
};

void PrintTo(const ShutdownCase &c, std::ostream *out) {
  *out << c.name;
}

class TvxShutdownTest : public TvxLifecycleTest, public testing::WithParamInterface<ShutdownCase> {
 protected:
  // Returns -1 when the file cannot be opened, the query fails or no row comes back;
  // sqlite3_finalize and sqlite3_close accept the null handles that a failed step leaves.
  int ShutdownRows() {
    sqlite3 *db = nullptr;
    int rows = -1;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_open_v2((dir() + "/tvx/internal.qz").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT count(*) FROM tb_log WHERE text = 'shutdown'", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      rows = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }
};

TEST_P(TvxShutdownTest, OneRowPerStop) {
  ASSERT_EQ(tvx_init(), QZE_OK);
  ASSERT_EQ(tvx_start(&kParam), QZE_OK);
  for (int i = 0; i < GetParam().stops; ++i) ASSERT_EQ(tvx_Stop(), QZE_OK);
  ASSERT_EQ(tvx_cleanup(), QZE_OK);
  EXPECT_EQ(ShutdownRows(), GetParam().rows);
}

// With 0 stops, cleanup stops the running worker and writes 1 row. With 1 stop, cleanup finds no
// worker and the count stays 1. With 2 stops, each Stop writes its own row even though the worker
// has already ended, giving 2.
INSTANTIATE_TEST_SUITE_P(Ends, TvxShutdownTest,
                         testing::Values(ShutdownCase{"cleanup_alone", 0, 1},
                                         ShutdownCase{"stop_then_cleanup", 1, 1},
                                         ShutdownCase{"stop_twice_then_cleanup", 2, 2}),
                         [](const testing::TestParamInfo<ShutdownCase> &info) {
                           return std::string(info.param.name);
                         });

// The peer serves one connection: the preface, the connect request, an accepted answer with ids of
// 1 and an hour-long ping period, then two request lines, each answered with an empty log answer,
// and then silence.
TEST_F(TvxLifecycleTest, InitAfterCleanupDelivers) {
  kvTovixConnectResp answer{};
  answer.login_id = answer.prj_id = answer.prg_id = 1;
  answer.ping_period_sec = 3600;
  PeerScript script{PeerStep::Expect("kvl protocol\r\n"), PeerStep::ExpectLine(),
                    PeerStep::Send(servicetest::KvlLine(answer))};
  for (int i = 0; i < 2; ++i) {
    script.push_back(PeerStep::ExpectLine());
    script.push_back(PeerStep::Send(servicetest::KvlLine(kvRmtLogResp{})));
  }
  script.push_back(PeerStep::Silent());
  LoopbackPeer peer({script});
  ASSERT_TRUE(peer.Listening());
  servicetest::SetServer(peer.Address());
  // The first init and cleanup pair must leave nothing behind that keeps the second init from
  // starting a worker that connects and delivers.
  ASSERT_EQ(tvx_init(), QZE_OK);
  ASSERT_EQ(tvx_cleanup(), QZE_OK);
  ASSERT_EQ(tvx_init(), QZE_OK);
  ASSERT_EQ(tvx_start(&kParam), QZE_OK);
  ASSERT_EQ(tvx_rmt_log("info", "key", "delivered"), QZE_OK);
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return peer.Received(0).find("delivered") != std::string::npos;
  })) << peer.Received(0);
  EXPECT_EQ(tvx_Stop(), QZE_OK);
  EXPECT_EQ(tvx_cleanup(), QZE_OK);
}

TEST_F(TvxLifecycleTest, ReportsRaceStopAndCleanup) {
  ASSERT_EQ(tvx_init(), QZE_OK);
  ASSERT_EQ(tvx_start(&kParam), QZE_OK);
  // Each of 4 threads sends 50 reports while the main thread stops and cleans up. A report gets
  // QZE_OK until cleanup, and QZE_NOT_INIT after it, but never QZE_NOT_START, because reports
  // after Stop are still accepted.
  std::atomic<int> ok{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t) {
    hosts.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const int code = tvx_rmt_log("t", "k", "race");
        EXPECT_TRUE(code == QZE_OK || code == QZE_NOT_INIT) << code;
        ok += code == QZE_OK;
      }
    });
  }
  EXPECT_EQ(tvx_Stop(), QZE_OK);
  EXPECT_EQ(tvx_cleanup(), QZE_OK);
  for (std::thread &host : hosts) host.join();
  // Every report answered QZE_OK, and no other, must end up queued.
  EXPECT_EQ(QueuedLogs(), static_cast<size_t>(ok.load()));
}

// A callback that cleans up from the worker itself neither hangs nor frees
// the object under it.
TEST_F(TvxLifecycleTest, CleanupFromTheCallback) {
  // The server refuses the connect with QZE_FORBIDDEN, which makes the worker call the host's
  // callback.
  kvTovixConnectResp refused{};
  refused.err.code = QZE_FORBIDDEN;
  LoopbackPeer peer({{PeerStep::Expect("kvl protocol\r\n"), PeerStep::ExpectLine(),
                      PeerStep::Send(servicetest::KvlLine(refused))}});
  ASSERT_TRUE(peer.Listening());
  servicetest::SetServer(peer.Address());
  // The callback must be captureless to convert to a plain function pointer, so the result lives
  // in a static; -1 means the callback has not run yet.
  static std::atomic<int> results{-1};
  tvx_start_param param = kParam;
  param.callback = [](int, void *, void *) {
    const int stop = tvx_Stop();
    // Both codes are packed into one number: a stop of 0 and a cleanup of 0 give 0, while a stop
    // of 6 and a cleanup of 0 would give 600.
    results = stop * 100 + tvx_cleanup();
    return 0;
  };
  ASSERT_EQ(tvx_init(), QZE_OK);
  ASSERT_EQ(tvx_start(&param), QZE_OK);
  ASSERT_TRUE(testsupport::WaitUntil([] { return results.load() >= 0; }));
  EXPECT_EQ(results.load(), 0);
  // A cleanup done inside the callback leaves the library uninitialised for the host's later
  // calls.
  EXPECT_EQ(tvx_rmt_log("a", "b", "c"), QZE_NOT_INIT);
}

// ---- The shared library as a host loads it ----------------------------------

TEST(TvxLibrary, ExportsOnlyItsNamesAndPcre) {
  // `nm -D --defined-only` lists the dynamic symbols the library defines, one "address kind name"
  // line each.
  FILE *pipe = popen(("nm -D --defined-only '" + std::string(TOVIX_LIB_PATH) + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> tvx;
  int pcre = 0;
  char line[512];
  while (fgets(line, sizeof line, pipe)) {
    char address[64], kind[8], name[256];
    // Lines that do not yield three fields are skipped rather than counted.
    if (sscanf(line, "%63s %7s %255s", address, kind, name) != 3) continue;
    const std::string symbol = name;
    if (symbol.rfind("tvx_", 0) == 0) {
      tvx.insert(symbol);
    } else if (symbol.rfind("pcre_", 0) == 0) {
      ++pcre;
    } else {
      ADD_FAILURE() << "exported: " << symbol;
    }
  }
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(tvx, (std::set<std::string>{"tvx_init", "tvx_start", "tvx_Stop", "tvx_cleanup",
                                        "tvx_version", "tvx_set_suggest", "tvx_set_bug_report",
                                        "tvx_feature_point", "tvx_code_point", "tvx_debug_point",
                                        "tvx_rmt_log", "tvx_get_last_error",
                                        "tvx_get_last_error_string", "tvx_err_code_to_text"}));
  // More than ten pcre_ symbols shows that the bundled PCRE is exported along with the tvx_ calls.
  EXPECT_GT(pcre, 10);
}

class TvxLoadedTest : public testsupport::TempDirTest {};

TEST_F(TvxLoadedTest, QueuesNextToItsOwnFile) {
  // A copy in the test folder: the database lands beside it.
  const std::string copy = dir() + "/libtovix.so";
  // Loading the copy from the test folder puts the library's database beside it, which the check
  // after cleanup confirms.
  std::filesystem::copy_file(TOVIX_LIB_PATH, copy);
  LoopbackPeer gone{std::vector<PeerScript>{}};
  servicetest::SetServer(gone.Address());
  // This program's own root, with the packages registered in it.
  IStrovaRoot *own_root = servicetest::Root();
  ASSERT_NE(own_root, nullptr);
  ASSERT_EQ(*qz_protocol::package().slot, own_root);
  // RTLD_LOCAL keeps the loaded library's symbols out of the global namespace, so this program's
  // own tvx_ calls keep resolving to its linked copy.
  void *lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto init = reinterpret_cast<int (*)()>(dlsym(lib, "tvx_init"));
  auto start = reinterpret_cast<int (*)(const tvx_start_param *)>(dlsym(lib, "tvx_start"));
  auto rmt_log = reinterpret_cast<int (*)(const char *, const char *, const char *)>(
      dlsym(lib, "tvx_rmt_log"));
  auto stop = reinterpret_cast<int (*)()>(dlsym(lib, "tvx_Stop"));
  auto cleanup = reinterpret_cast<int (*)()>(dlsym(lib, "tvx_cleanup"));
  auto last = reinterpret_cast<int (*)()>(dlsym(lib, "tvx_get_last_error"));
  ASSERT_TRUE(init && start && rmt_log && stop && cleanup && last);
  EXPECT_NE(dlsym(lib, "pcre_compile"), nullptr);
  // The strova creation entry point stays internal to the library.
  EXPECT_EQ(dlsym(lib, "__strova_create"), nullptr);

  // The library keeps its own state: this program's copy is untouched.
  EXPECT_EQ(start(&kParam), QZE_NOT_INIT);
  EXPECT_EQ(tvx_get_last_error(), QZE_OK);
  EXPECT_EQ(last(), QZE_NOT_INIT);
  ASSERT_EQ(init(), QZE_OK);
  // The library registered its own copies of the packages in its own root.
  EXPECT_EQ(*qz_protocol::package().slot, own_root);
  EXPECT_EQ(*qz_service_dll::package().slot, own_root);
  ASSERT_EQ(start(&kParam), QZE_OK);
  EXPECT_EQ(rmt_log("info", "key", "from a host"), QZE_OK);
  EXPECT_EQ(stop(), QZE_OK);
  EXPECT_EQ(cleanup(), QZE_OK);
  EXPECT_TRUE(std::filesystem::exists(dir() + "/tvx/internal.qz"));
  // The library is unloaded only after its cleanup has returned.
  dlclose(lib);
}

}  // namespace
}  // namespace tvx_exports_test
