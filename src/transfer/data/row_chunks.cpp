/*
 * Splits a range of rows into contiguous chunks and runs a callback on each, on threads started
 * for that pass or on a team kept open across passes. A rowWorkers puts its team in a thread-local
 * pointer, which forEachRowChunk and rowChunkCountShared consult, so the passes in between need
 * not hand it along. Either way the exceptions are kept per chunk and rethrown after all chunks
 * have ended, because the threads use the caller's locals by reference.
 */
#include "transfer/data/row_chunks.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace zarn::transfer {

namespace {
constexpr size_t kWorkerCap = 8;
}  // namespace

// The open workers and the pass they are on. The caller takes chunks too, and
// waits for the workers that took one; a worker that wakes after the pass
// finds no pass and sleeps again.
struct rowWorkers::team {
  std::mutex mutex;
  std::condition_variable wake, idle;
  const std::function<void(size_t)>* pass = nullptr;
  size_t chunks = 0;
  std::atomic<size_t> next = 0;
  // Raised for each pass, so that a worker can tell a new pass from one it has already seen.
  uint64_t generation = 0;
  size_t busy = 0;  // workers inside the pass
  bool stopping = false;
  bool finishing = false;  // the threads end after the next pass
  bool running = false;  // touched only by the owning thread: a chunk's own passes start threads
  std::vector<std::jthread> threads;

  void take(const std::function<void(size_t)>& run, size_t n) {
    for (size_t c = next.fetch_add(1, std::memory_order_relaxed); c < n;
         c = next.fetch_add(1, std::memory_order_relaxed))
      run(c);
  }

  void serve() {
    uint64_t seen = 0;
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || generation != seen; });
      if (stopping) return;
      seen = generation;
      // The pass may end before this worker gets the mutex; runPass clears the pointer under it,
      // so a late worker does not touch a callback that is gone.
      if (!pass) {
        if (finishing) return;
        continue;
      }
      const std::function<void(size_t)>& run = *pass;
      const size_t n = chunks;
      // Counted before unlocking: runPass cannot return, and the callback cannot go away, while
      // busy is above zero.
      ++busy;
      lock.unlock();
      take(run, n);
      lock.lock();
      if (--busy == 0) idle.notify_all();
      if (finishing) return;
    }
  }

  void runPass(const std::function<void(size_t)>& run, size_t n) {
    running = true;
    {
      std::lock_guard lock(mutex);
      pass = &run;
      chunks = n;
      next.store(0, std::memory_order_relaxed);
      ++generation;
    }
    wake.notify_all();
    take(run, n);
    std::unique_lock lock(mutex);
    // The caller's own take has returned, so all chunks are handed out; those still running belong
    // to busy workers.
    idle.wait(lock, [&] { return busy == 0; });
    pass = nullptr;
    running = false;
  }
};

namespace {
thread_local rowWorkers::team* openTeam = nullptr;
}  // namespace

rowWorkers::rowWorkers(size_t threads) : team_(std::make_unique<team>()), outer_(openTeam) {
  if (threads > 1) team_->threads.reserve(threads - 1);
  for (size_t i = 1; i < threads; ++i) {
    try {
      team_->threads.emplace_back([t = team_.get()] { t->serve(); });
    } catch (const std::system_error&) {
      break;  // the caller and the workers started take every chunk
    }
  }
  openTeam = team_.get();
}

void rowWorkers::lastPass() {
  std::lock_guard lock(team_->mutex);
  team_->finishing = true;
}

rowWorkers::~rowWorkers() {
  openTeam = outer_;
  {
    std::lock_guard lock(team_->mutex);
    team_->stopping = true;
  }
  team_->wake.notify_all();
  team_->threads.clear();  // joined here
}

size_t rowChunkCountShared(size_t rows, const rowParallelism& parallel) {
  const size_t chunks = rowChunkCount(rows, parallel);
  if (chunks <= 1 || !openTeam) return chunks;
  constexpr size_t kChunksPerWorker = 12;
  const size_t bySize = rows / std::max<size_t>(parallel.rowsPerWorker, 1);
  // With 10000 rows, 1024 per worker and 8 chunks, bySize is 9 and 8 * 12 is 96, so the pass is
  // cut into 9.
  return std::clamp<size_t>(std::min(chunks * kChunksPerWorker, bySize), chunks, rows);
}

size_t rowChunkCount(size_t rows, const rowParallelism& parallel) {
  if (rows < std::max<size_t>(parallel.minRows, 2)) return 1;
  size_t workers = parallel.maxWorkers;
  if (workers == 0) workers = std::min(platform::UsableProcessors(), kWorkerCap);
  const size_t bySize = rows / std::max<size_t>(parallel.rowsPerWorker, 1);
  return std::clamp<size_t>(std::min(workers, bySize), 1, rows);
}

void forEachRowChunk(size_t rows, size_t chunks, const std::function<void(size_t, size_t, size_t)>& work) {
  chunks = std::clamp<size_t>(chunks, 1, std::max<size_t>(rows, 1));
  // 10 rows in 4 chunks start at 0, 2, 5 and 7: no gap, no overlap, and sizes of 2 or 3.
  auto bounds = [&](size_t c) { return std::pair{rows * c / chunks, rows * (c + 1) / chunks}; };
  if (chunks == 1) {
    work(0, 0, rows);
    return;
  }
  std::vector<std::exception_ptr> failures(chunks);
  auto run = [&](size_t c) {
    try {
      const auto [begin, end] = bounds(c);
      work(c, begin, end);
    } catch (...) {
      failures[c] = std::current_exception();
    }
  };
  // The team serves one pass at a time. A pass made inside a chunk on the calling thread finds it
  // running and starts threads of its own below.
  if (openTeam && !openTeam->running && !openTeam->threads.empty()) {
    const std::function<void(size_t)> each = run;
    openTeam->runPass(each, chunks);
    for (auto& failure : failures)
      if (failure) std::rethrow_exception(failure);
    return;
  }
  // Chunk 0, and the chunks whose thread could not be started.
  std::vector<size_t> local = {0};
  {
    std::vector<std::jthread> workers;
    workers.reserve(chunks - 1);
    for (size_t c = 1; c < chunks; ++c) {
      try {
        workers.emplace_back(run, c);
      } catch (const std::system_error&) {
        local.push_back(c);
      }
    }
    for (size_t c : local) run(c);
  }  // joined here
  for (auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace zarn::transfer
