#include "queue_writer.h"

#include <new>
#include <utility>

CKvlQueueWriter::CKvlQueueWriter(CommitFn commit) : commit_(std::move(commit)) {}

bool CKvlQueueWriter::Append(int32_t prg_inter, std::string text) {
  std::unique_lock<std::mutex> hold(mutex_);
  std::shared_ptr<Batch> batch;
  try {
    if (!open_) open_ = std::make_shared<Batch>();
    batch = open_;
    batch->texts.push_back(std::move(text));
    batch->prg_inters.push_back(prg_inter);
  } catch (const std::bad_alloc &) {
    if (batch && batch->texts.size() > batch->prg_inters.size()) batch->texts.pop_back();
    return false;
  }
  // Another thread's commit is running: this row goes with the next one,
  // which whoever of its callers wakes first writes for all of them.
  batch->turn.wait(hold, [&] { return batch->done || (!committing_ && open_ == batch); });
  if (batch->done) return batch->written;

  committing_ = true;
  open_.reset();
  hold.unlock();
  bool written = false;
  try {
    std::vector<KvlCmdText> rows;
    rows.reserve(batch->texts.size());
    for (size_t i = 0; i < batch->texts.size(); ++i) {
      rows.push_back({batch->prg_inters[i], batch->texts[i]});
    }
    written = commit_(rows);
  } catch (const std::bad_alloc &) {
    written = false;
  }
  // The texts may be large; nobody reads them after the commit.
  std::vector<std::string>().swap(batch->texts);
  hold.lock();
  batch->written = written;
  batch->done = true;
  committing_ = false;
  const std::shared_ptr<Batch> next = open_;
  hold.unlock();
  batch->turn.notify_all();
  if (next) next->turn.notify_one();
  return written;
}
