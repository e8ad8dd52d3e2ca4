// The object store against hand-written prepared SQLite statements on the same
// table of the same connection (so the same settings: busy time-out, sync
// off), one row per transaction, as the command queue writes its rows: a
// queued-command row inserted, and one row selected by its key. The
// hand-written side binds and reads the same stored forms (time text, item
// name) into a record it reuses. BM_StoreRatios runs both in turns and
// reports hand_time / store_time per operation: the store's share of the
// hand-written rate (goal: at least 0.8).
//
// Run from a scratch folder: the database file "sqlite_bench.db" is made there.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "common/easy_sqlite.h"
#include "common/md_object.h"
#include "common/md_text.h"
#include "common/str_buf.h"
#include "md_packages/bench_store_pkg.h"
#include "strova/root.h"

namespace {

constexpr const char kTable[] = "tb_kvl_cmd";
constexpr int kSelectRows = 1000;

IStrovaRoot *Root() {
  static IStrovaRoot *const root = [] {
    IStrovaRoot *r = nullptr;
    __strova_create(&r, "strova.xml");
    return r;
  }();
  return root;
}

BenchKvlCmd Sample(int32_t id) {
  BenchKvlCmd row;
  row.id = id;
  row.prg_inter = 17;
  row.t_in = 1700000000 + id;
  row.send_fail_times = 0;
  row.kvl_value =
      "class=kvRemoteLog, sid=\"0f8a61b2-3c4d-4e5f-8a9b-0c1d2e3f4a5b\", login_id=1001, "
      "prj_id=7, prg_id=42, version=\"2.3.1\", t_happen=\"2023-11-14 22:13:20\", "
      "type=LOG_ERROR, keyword=\"render\", text=\"frame queue overflow, 3 frames dropped\"";
  row.status = BENCH_KVL_NORMAL;
  return row;
}

// The hand-written side: its own statements, prepared once.
class Hand {
 public:
  explicit Hand(sqlite3 *db) : db_(db) {
    sqlite3_prepare_v2(db_, "INSERT INTO tb_kvl_cmd VALUES (?, ?, ?, ?, ?, ?)", -1, &insert_,
                       nullptr);
    sqlite3_prepare_v2(db_, "SELECT * FROM tb_kvl_cmd WHERE id = ?", -1, &select_, nullptr);
  }
  ~Hand() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
  }
  Hand(const Hand &) = delete;
  Hand &operator=(const Hand &) = delete;

  bool Insert(const BenchKvlCmd &row) {
    char time_text[64] = "";
    if (row.t_in > 0) {
      const time_t t = row.t_in;
      struct tm tm;
      gmtime_r(&t, &tm);
      std::snprintf(time_text, sizeof time_text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    sqlite3_bind_int(insert_, 1, row.id);
    sqlite3_bind_int(insert_, 2, row.prg_inter);
    sqlite3_bind_text(insert_, 3, time_text, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert_, 4, row.send_fail_times);
    sqlite3_bind_text(insert_, 5, row.kvl_value.data(), static_cast<int>(row.kvl_value.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert_, 6, StatusName(row.status), -1, SQLITE_STATIC);
    const bool done = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    return done;
  }

  bool Select(int32_t id, BenchKvlCmd *row) {
    sqlite3_bind_int(select_, 1, id);
    const bool found = sqlite3_step(select_) == SQLITE_ROW;
    if (found) {
      row->id = sqlite3_column_int(select_, 0);
      row->prg_inter = sqlite3_column_int(select_, 1);
      row->t_in = static_cast<int32_t>(TextToTime(Text(2)));
      row->send_fail_times = sqlite3_column_int(select_, 3);
      row->kvl_value.assign(Text(4), static_cast<size_t>(sqlite3_column_bytes(select_, 4)));
      const char *status = Text(5);
      row->status = BENCH_KVL_NORMAL;
      for (const BenchKvlStatus s : {BENCH_KVL_PENDING_SEND, BENCH_KVL_DELETED}) {
        if (std::strcmp(status, StatusName(s)) == 0) row->status = s;
      }
    }
    sqlite3_reset(select_);
    return found;
  }

 private:
  static const char *StatusName(BenchKvlStatus status) {
    switch (status) {
      case BENCH_KVL_PENDING_SEND:
        return "BENCH_KVL_PENDING_SEND";
      case BENCH_KVL_DELETED:
        return "BENCH_KVL_DELETED";
      default:
        return "BENCH_KVL_NORMAL";
    }
  }
  const char *Text(int column) {
    const unsigned char *text = sqlite3_column_text(select_, column);
    return text ? reinterpret_cast<const char *>(text) : "";
  }

  sqlite3 *db_;
  sqlite3_stmt *insert_ = nullptr;
  sqlite3_stmt *select_ = nullptr;
};

// One file, one connection, one table for both sides.
struct Bench {
  const md::md_class &cls = md::class_of<BenchKvlCmd>();
  const md::md_field *key = md::find_fld(&cls, "id");
  CEasySqlite store{Root()};
  std::unique_ptr<Hand> hand;
  int32_t next_id = 1;

  Bench() {
    unlink("sqlite_bench.db");
    if (!store.Open("sqlite_bench.db", true, false, false) ||
        !store.CreateTable(kTable, &cls, key)) {
      std::fprintf(stderr, "sqlite_bench: %s\n", store.GetLastError());
      std::exit(1);
    }
    // The store switches sync off before each write; the hand-written side
    // shares the connection, so it writes with the same setting.
    store.Exec("PRAGMA synchronous = OFF;");
    hand = std::make_unique<Hand>(store.GetDb());
  }
  ~Bench() {
    hand.reset();
    store.Close();
    unlink("sqlite_bench.db");
  }

  bool StoreInsert() {
    const BenchKvlCmd row = Sample(next_id++);
    return store.Insert(kTable, &cls, &row, 1) == 1;
  }
  bool HandInsert() { return hand->Insert(Sample(next_id++)); }

  // Rows 1 .. kSelectRows, for the selects.
  void Fill() {
    store.ClearTable(kTable);
    store.Exec("BEGIN;");
    for (next_id = 1; next_id <= kSelectRows;) StoreInsert();
    store.Exec("COMMIT;");
    // Inserts go on above the selected keys.
  }
  bool StoreSelect(int32_t id) {
    const SqlBind binds[] = {{key, &id}};
    int count = 0;
    md::md_object *rows = store.Select(&count, kTable, &cls, "*", "`id` = ?", binds);
    const bool found = count == 1 && static_cast<BenchKvlCmd *>(rows[0].obj)->id == id;
    md::release_objects(rows, count);
    return found;
  }
  BenchKvlCmd read;
  bool HandSelect(int32_t id) { return hand->Select(id, &read) && read.id == id; }
};

int32_t SelectKey(int64_t i) {
  return static_cast<int32_t>(i % kSelectRows) + 1;
}

void BM_Insert(benchmark::State &state, bool (Bench::*insert)()) {
  Bench b;
  for (auto _ : state) benchmark::DoNotOptimize((b.*insert)());
}
BENCHMARK_CAPTURE(BM_Insert, store, &Bench::StoreInsert);
BENCHMARK_CAPTURE(BM_Insert, hand, &Bench::HandInsert);

void BM_Select(benchmark::State &state, bool (Bench::*select)(int32_t)) {
  Bench b;
  b.Fill();
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize((b.*select)(SelectKey(i++)));
}
BENCHMARK_CAPTURE(BM_Select, store, &Bench::StoreSelect);
BENCHMARK_CAPTURE(BM_Select, hand, &Bench::HandSelect);

template <class F>
double Seconds(F &&f, int n) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (!f()) {
      std::fprintf(stderr, "sqlite_bench: an operation failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both sides in turns on the same table, so both see the same file and table
// size.
void BM_StoreRatios(benchmark::State &state) {
  Bench b;
  b.Fill();
  constexpr int kBatch = 500;
  double store_insert = 0, hand_insert = 0, store_select = 0, hand_select = 0;
  int64_t i = 0;
  for (auto _ : state) {
    store_insert += Seconds([&] { return b.StoreInsert(); }, kBatch);
    hand_insert += Seconds([&] { return b.HandInsert(); }, kBatch);
    store_select += Seconds([&] { return b.StoreSelect(SelectKey(i++)); }, kBatch);
    hand_select += Seconds([&] { return b.HandSelect(SelectKey(i++)); }, kBatch);
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["store_insert_us"] = store_insert / n * 1e6;
  state.counters["hand_insert_us"] = hand_insert / n * 1e6;
  state.counters["insert_ratio"] = hand_insert / store_insert;
  state.counters["store_select_us"] = store_select / n * 1e6;
  state.counters["hand_select_us"] = hand_select / n * 1e6;
  state.counters["select_ratio"] = hand_select / store_select;
}
BENCHMARK(BM_StoreRatios)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
