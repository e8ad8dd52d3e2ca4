// Two processes write the internal database at once, as the service library
// and the updater do: one opened with the schema check, one without; one
// queues its commands one at a time, the other in batches that draw several
// ids at once. Every call must succeed, every row must be there once, and no
// id may repeat.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codec_test_support.h"
#include "datamodel/db_manager.h"
#include "temp_dir.h"
#include "wait.h"

extern char **environ;

namespace db_two_process_test {
namespace {

constexpr int kRowsPerWriter = 500;

// A writer process of this test; killed and reaped if the test leaves early.
class Writer {
 public:
  // mode: "check", "skip" or "fresh" (see db_writer).
  Writer(const std::string &db, int tag, const char *mode, int batch, int rows = kRowsPerWriter,
         const std::string &go = "go") {
    std::vector<std::string> args = {DB_WRITER_PATH,       db, std::to_string(tag),
                                     std::to_string(rows), go, mode,
                                     std::to_string(batch)};
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, DB_WRITER_PATH, nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~Writer() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  bool started() const { return pid_ > 0; }
  // Polls for the exit; true once reaped.
  bool Reaped() {
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  int exit_code() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

 private:
  pid_t pid_ = 0;
  bool exited_ = false;
  int status_ = 0;
};

std::vector<std::string> Column(sqlite3 *db, const char *sql) {
  std::vector<std::string> out;
  sqlite3_stmt *stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
    out.push_back(text ? text : "<null>");
  }
  sqlite3_finalize(stmt);
  return out;
}

std::vector<std::string> Expected(const char *prefix) {
  std::vector<std::string> out;
  for (int tag : {1, 2}) {
    for (int i = 0; i < kRowsPerWriter; ++i) {
      out.push_back(prefix + std::to_string(tag) + "|" + std::to_string(tag) + "-" +
                    std::to_string(i));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

class DbTwoProcessTest : public testsupport::TempDirTest {};

TEST_F(DbTwoProcessTest, BothWritersKeepEveryRowAndNoIdRepeats) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string db_path = dir() + "/internal.qz";
  {
    // The file exists before the writers start.
    DBManager db(Root(), NewXml().release());
    ASSERT_TRUE(db.Open(false, db_path.c_str()));
    ASSERT_TRUE(db.Close());
  }
  Writer checked(db_path, 1, "check", 1);
  // 7 does not divide the count: the last batch is a short one.
  Writer unchecked(db_path, 2, "skip", 7);
  ASSERT_TRUE(checked.started());
  ASSERT_TRUE(unchecked.started());
  std::FILE *go = std::fopen("go", "w");
  ASSERT_NE(go, nullptr);
  std::fclose(go);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const bool first = checked.Reaped();
        const bool second = unchecked.Reaped();
        return first && second;
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(checked.exit_code(), 0);
  EXPECT_EQ(unchecked.exit_code(), 0);

  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Each command once, from its own writer; the kvl text names the param.
  std::vector<std::string> commands =
      Column(db, "SELECT 'cmd' || prg_inter || '|' || kvl_value FROM tb_kvl_cmd");
  for (std::string &row : commands) {
    const size_t bar = row.find('|'), param = row.find("param=");
    row = param == std::string::npos ? row : row.substr(0, bar + 1) + row.substr(param + 6);
  }
  std::sort(commands.begin(), commands.end());
  EXPECT_EQ(commands, Expected("cmd"));

  std::vector<std::string> frags = Column(
      db,
      "SELECT 'frag' || substr(mod_md5, 5) || '|' || CAST(vec_data AS TEXT) FROM tb_module_frag "
      "WHERE mod_md5 = 'MOD-' || substr(CAST(vec_data AS TEXT), 1, 1) AND "
      "vec_data = CAST(substr(mod_md5, 5) || '-' || frag_idx AS BLOB)");
  std::sort(frags.begin(), frags.end());
  EXPECT_EQ(frags, Expected("frag"));

  // Every id drawn once, across both tables and both writers.
  const int total = 4 * kRowsPerWriter;
  EXPECT_EQ(Column(db,
                   "SELECT count(DISTINCT id) FROM (SELECT id FROM tb_kvl_cmd UNION ALL "
                   "SELECT id FROM tb_module_frag)"),
            std::vector<std::string>{std::to_string(total)});
  EXPECT_EQ(Column(db,
                   "SELECT min(id) || '-' || max(id) FROM (SELECT id FROM tb_kvl_cmd "
                   "UNION ALL SELECT id FROM tb_module_frag)"),
            std::vector<std::string>{"1-" + std::to_string(total)});
  EXPECT_EQ(Column(db, "SELECT system_id FROM tb_system WHERE id = 0"),
            std::vector<std::string>{std::to_string(total)});
  sqlite3_close(db);
}

// Copies of a program started together on a new install open a file that
// does not exist yet, each with the schema check: every one opens it.
TEST_F(DbTwoProcessTest, ProcessesOpeningANewFileTogetherAllOpenIt) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string db_path = dir() + "/new-" + std::to_string(round) + ".qz";
    const std::string go = dir() + "/go-" + std::to_string(round);
    std::vector<std::unique_ptr<Writer>> writers;
    for (int tag = 1; tag <= 4; ++tag) {
      writers.push_back(std::make_unique<Writer>(db_path, tag, "fresh", 1, 1, go));
      ASSERT_TRUE(writers.back()->started());
    }
    std::FILE *file = std::fopen(go.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    for (auto &writer : writers) {
      ASSERT_TRUE(
          testsupport::WaitUntil([&] { return writer->Reaped(); }, std::chrono::seconds(60)));
      EXPECT_EQ(writer->exit_code(), 0);
    }
  }
}

}  // namespace
}  // namespace db_two_process_test
