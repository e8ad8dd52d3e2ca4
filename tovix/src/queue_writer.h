// Group commit of the host's report calls: every thread that appends a row
// waits until a transaction holding its row has committed, but threads that
// arrive while one transaction is being written do not each write their own:
// the first of them writes the rows of all that arrived meanwhile in the next
// one. A single caller pays one transaction, as before; many callers share
// them, so a call waits for at most the transaction in progress and its own.
//
// The writer holds no lock while the commit runs; the rows of a batch live in
// the batch until its commit has returned.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "datamodel/db_manager.h"

class CKvlQueueWriter {
 public:
  // Writes the rows of one batch, all or none; whether they were written.
  using CommitFn = std::function<bool(std::span<const KvlCmdText> rows)>;

  explicit CKvlQueueWriter(CommitFn commit);
  CKvlQueueWriter(const CKvlQueueWriter &) = delete;
  CKvlQueueWriter &operator=(const CKvlQueueWriter &) = delete;

  // Queues the text (taken over) and returns once the transaction that holds
  // it has ended: whether it was written.
  bool Append(int32_t prg_inter, std::string text);

 private:
  struct Batch {
    std::vector<std::string> texts;
    std::vector<int32_t> prg_inters;
    bool done = false;
    bool written = false;
    // Its callers wait here: all are woken when it is written, one when it
    // is its turn to be written, so a commit wakes no caller of another batch.
    std::condition_variable turn;
  };

  CommitFn commit_;
  std::mutex mutex_;
  // The batch taking rows; null when none has been opened since the last
  // commit began.
  std::shared_ptr<Batch> open_;
  bool committing_ = false;
};
