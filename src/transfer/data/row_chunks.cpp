#include "transfer/data/row_chunks.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace zarn::transfer {

namespace {
constexpr size_t kWorkerCap = 8;
}  // namespace

size_t rowChunkCount(size_t rows, const rowParallelism& parallel) {
  if (rows < std::max<size_t>(parallel.minRows, 2)) return 1;
  size_t workers = parallel.maxWorkers;
  if (workers == 0) workers = std::min(platform::UsableProcessors(), kWorkerCap);
  const size_t bySize = rows / std::max<size_t>(parallel.rowsPerWorker, 1);
  return std::clamp<size_t>(std::min(workers, bySize), 1, rows);
}

void forEachRowChunk(size_t rows, size_t chunks, const std::function<void(size_t, size_t, size_t)>& work) {
  chunks = std::clamp<size_t>(chunks, 1, std::max<size_t>(rows, 1));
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
