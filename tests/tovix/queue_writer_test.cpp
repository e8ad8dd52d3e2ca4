#include "queue_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wait.h"

namespace queue_writer_test {
namespace {

// A commit that records its batches and, while held, keeps the first one
// from ending, so the calls that come meanwhile queue behind it.
class Recorder {
 public:
  bool Commit(std::span<const KvlCmdText> rows) {
    std::unique_lock<std::mutex> hold(mutex_);
    std::vector<std::string> batch;
    for (const KvlCmdText &row : rows) {
      batch.emplace_back(row.text);
      prg_inters_.push_back(row.prg_inter);
    }
    batches_.push_back(batch);
    const bool fail = batches_.size() > fail_after_;
    ++running_;
    changed_.notify_all();
    changed_.wait(hold, [this] { return !held_; });
    --running_;
    return !fail;
  }
  void Hold() {
    std::lock_guard<std::mutex> hold(mutex_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Commits after the first `count` fail.
  void FailAfter(size_t count) {
    std::lock_guard<std::mutex> hold(mutex_);
    fail_after_ = count;
  }
  bool WaitBatches(size_t count) {
    return testsupport::WaitUntil([&] {
      std::lock_guard<std::mutex> hold(mutex_);
      return batches_.size() >= count;
    });
  }
  std::vector<std::vector<std::string>> Batches() {
    std::lock_guard<std::mutex> hold(mutex_);
    return batches_;
  }
  int MostAtOnce() {
    std::lock_guard<std::mutex> hold(mutex_);
    return most_at_once_;
  }

  // Counts the commits running at once.
  void Track() {
    std::lock_guard<std::mutex> hold(mutex_);
    most_at_once_ = std::max(most_at_once_, running_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::string>> batches_;
  std::vector<int32_t> prg_inters_;
  bool held_ = false;
  size_t fail_after_ = SIZE_MAX;
  int running_ = 0;
  int most_at_once_ = 0;
};

TEST(QueueWriter, CallsArrivingDuringACommitShareTheNextOne) {
  Recorder recorder;
  CKvlQueueWriter writer([&](std::span<const KvlCmdText> rows) { return recorder.Commit(rows); });
  recorder.Hold();
  std::thread first([&] { EXPECT_TRUE(writer.Append(1, "first")); });
  ASSERT_TRUE(recorder.WaitBatches(1));
  // Eight calls while the first commit is held: none may write on its own.
  std::vector<std::thread> others;
  std::atomic<int> returned{0};
  for (int i = 0; i < 8; ++i) {
    others.emplace_back([&, i] {
      EXPECT_TRUE(writer.Append(2, "row " + std::to_string(i)));
      ++returned;
    });
  }
  // They wait for their own transaction, not just the one in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(returned.load(), 0);
  recorder.Release();
  first.join();
  for (std::thread &t : others) t.join();
  EXPECT_EQ(returned.load(), 8);

  const auto batches = recorder.Batches();
  ASSERT_GE(batches.size(), 2u);
  EXPECT_EQ(batches[0], std::vector<std::string>{"first"});
  // Every row written exactly once, and fewer transactions than calls.
  std::vector<std::string> rows;
  for (size_t i = 1; i < batches.size(); ++i) {
    rows.insert(rows.end(), batches[i].begin(), batches[i].end());
  }
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) expected.push_back("row " + std::to_string(i));
  EXPECT_EQ(rows, expected);
  EXPECT_LT(batches.size(), 9u);
}

TEST(QueueWriter, AFailedCommitFailsEveryCallInItAndNoOther) {
  Recorder recorder;
  CKvlQueueWriter writer([&](std::span<const KvlCmdText> rows) { return recorder.Commit(rows); });
  recorder.FailAfter(1);
  recorder.Hold();
  std::thread first([&] { EXPECT_TRUE(writer.Append(1, "kept")); });
  ASSERT_TRUE(recorder.WaitBatches(1));
  std::vector<std::thread> others;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i) {
    others.emplace_back([&] { failed += writer.Append(1, "lost") ? 0 : 1; });
  }
  // All four are waiting for the next transaction before the first one ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  recorder.Release();
  first.join();
  for (std::thread &t : others) t.join();
  EXPECT_EQ(failed.load(), 4);
}

TEST(QueueWriter, CommitsNeverOverlap) {
  Recorder recorder;
  CKvlQueueWriter writer([&](std::span<const KvlCmdText> rows) {
    recorder.Track();
    return recorder.Commit(rows);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(writer.Append(0, "x"));
    });
  }
  for (std::thread &t : threads) t.join();
  size_t rows = 0;
  for (const auto &batch : recorder.Batches()) rows += batch.size();
  EXPECT_EQ(rows, 1600u);
  EXPECT_EQ(recorder.MostAtOnce(), 0);
}

}  // namespace
}  // namespace queue_writer_test
