// Chunks of rows on worker threads kept for several passes.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "transfer/data/row_chunks.h"

namespace zarn::transfer {
namespace {

// Every chunk once, with the bounds a pass without workers gives it.
void expectEveryChunkOnce(size_t rows, size_t chunks, size_t maxThreads) {
  std::vector<std::pair<size_t, size_t>> want(chunks), got(chunks);
  forEachRowChunk(rows, chunks, [&](size_t c, size_t begin, size_t end) { want[c] = {begin, end}; });
  std::vector<std::atomic<int>> seen(rows);
  std::vector<std::atomic<int>> runs(chunks);
  std::mutex m;
  std::set<std::thread::id> threads;
  forEachRowChunk(rows, chunks, [&](size_t c, size_t begin, size_t end) {
    ++runs[c];
    got[c] = {begin, end};
    for (size_t i = begin; i < end; ++i) ++seen[i];
    std::lock_guard lock(m);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(got, want);
  for (size_t c = 0; c < chunks; ++c) EXPECT_EQ(runs[c].load(), 1) << "chunk " << c;
  for (size_t i = 0; i < rows; ++i) ASSERT_EQ(seen[i].load(), 1) << "row " << i;
  EXPECT_LE(threads.size(), maxThreads);
}

TEST(RowWorkers, PassesShareTheWorkers) {
  const rowWorkers workers(4);
  for (const auto& [rows, chunks] : std::vector<std::pair<size_t, size_t>>{{1000, 48}, {7, 7}, {100, 3}, {5, 2}})
    expectEveryChunkOnce(rows, chunks, 4);  // the caller and its three workers, never a thread a chunk
  // Several chunks a worker while they are open; a small table stays whole.
  EXPECT_EQ(rowChunkCountShared(100000, {.maxWorkers = 4}), 48u);
  EXPECT_EQ(rowChunkCountShared(4095, {}), 1u);
}

TEST(RowWorkers, LowestChunkErrorAndNestedPasses) {
  const rowWorkers workers(4);
  try {
    forEachRowChunk(100, 10, [](size_t c, size_t, size_t) {
      if (c == 7 || c == 3) throw std::runtime_error("chunk " + std::to_string(c));
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "chunk 3");
  }
  // A pass inside a chunk runs on threads of its own instead of waiting for the busy workers.
  std::atomic<size_t> inner = 0;
  forEachRowChunk(8, 8, [&](size_t, size_t, size_t) {
    forEachRowChunk(10, 2, [&](size_t, size_t begin, size_t end) { inner += end - begin; });
  });
  EXPECT_EQ(inner.load(), 80u);
  // The workers still serve passes afterwards.
  expectEveryChunkOnce(64, 16, 4);
}

// Workers told that the next pass is the last still take its chunks; a pass
// after it, once they have ended, runs whole on the caller.
TEST(RowWorkers, LastPassAndPassesAfterIt) {
  rowWorkers workers(4);
  expectEveryChunkOnce(200, 24, 4);
  workers.lastPass();
  expectEveryChunkOnce(200, 24, 4);
  for (int i = 0; i < 3; ++i) expectEveryChunkOnce(50, 10, 4);
}

TEST(RowWorkers, ClosedWorkersLeaveThreadsPerChunk) {
  { const rowWorkers workers(3); }
  EXPECT_EQ(rowChunkCountShared(100000, {.maxWorkers = 4}), 4u);
  expectEveryChunkOnce(40, 5, 5);
}

}  // namespace
}  // namespace zarn::transfer
