#pragma once

// The rows of a large table shared among worker threads in contiguous chunks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace zarn::transfer {

// When and how widely row work spreads over threads. Small tables stay on the
// calling thread: starting threads would cost more than it saves.
struct rowParallelism {
  size_t minRows = 4096;       // fewer rows than this: one chunk
  size_t rowsPerWorker = 1024;  // no chunk smaller than this
  size_t maxWorkers = 0;        // 0: the processors the thread may use, at most 8
};

// How many chunks `rows` rows are split into (1: no worker thread at all).
size_t rowChunkCount(size_t rows, const rowParallelism& parallel);

// Runs work(chunk, begin, end) over [0, rows) in `chunks` contiguous chunks of
// nearly equal size, in chunk order; the first on the calling thread, the others
// each on a thread of its own, all joined before this returns. A chunk whose
// thread cannot be started runs on the calling thread. An exception of a chunk
// is rethrown here (the one of the lowest chunk) once every chunk has ended.
// While a rowWorkers is open on the calling thread, its threads and the caller
// take the chunks in turn instead, so chunks may outnumber them.
void forEachRowChunk(size_t rows, size_t chunks, const std::function<void(size_t, size_t, size_t)>& work);

// Worker threads kept for the passes of one call, so that each pass does not
// start threads of its own, and a worker that is done takes the next chunk
// from one that is held up. Open on the thread that makes the passes, for the
// scope of the call; joined when it closes.
class rowWorkers {
 public:
  explicit rowWorkers(size_t threads);  // the caller counts as one of them
  ~rowWorkers();
  rowWorkers(const rowWorkers&) = delete;
  rowWorkers& operator=(const rowWorkers&) = delete;

  // The next pass is the last: the threads end as soon as it is done, rather
  // than waiting to be woken again when this closes.
  void lastPass();

  struct team;

 private:
  std::unique_ptr<team> team_;
  team* outer_ = nullptr;
};

// How many chunks a pass over `rows` rows is cut into: several for each worker
// while a rowWorkers is open on this thread, so that the load evens out;
// otherwise rowChunkCount.
size_t rowChunkCountShared(size_t rows, const rowParallelism& parallel);

// The first failing row of a pass over chunks, as a pass in order would meet
// it: rows after it no longer matter, rows before it might still fail first.
class firstFailedRow {
 public:
  void failed(size_t row) {
    size_t seen = at_.load(std::memory_order_relaxed);
    while (row < seen && !at_.compare_exchange_weak(seen, row, std::memory_order_relaxed)) {
    }
  }
  bool before(size_t row) const { return row < at_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> at_ = SIZE_MAX;
};

}  // namespace zarn::transfer
