// valueFor over 100,000 rows of 20 mixed columns on one thread, beside a peer
// that only copies each cell's scalar text into a fresh string (the least work
// any key could take). Reports cells per second for both and their ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/types/value.h"

namespace {

using zarn::domain::WireValue;
using namespace zarn::transfer;

// With the 20 columns below this makes 2,000,000 cells, all held in memory at once. Row numbers
// run from 0 to 99,999.
constexpr int kRows = 100000;

// One source column: its declared type and engine select the field rule, and make builds the cell
// from the row number alone, so each run sees the same data. The lambdas below capture nothing,
// which lets them convert to this plain function pointer.
struct column {
  const char* declaration;
  Engine engine;
  WireValue (*make)(int row);
};

// The views may point into temporaries such as num(r), since those live until the full expression
// containing the call ends; the result owns its bytes.
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto p : pieces) out.append(p);
  return out;
}
// The remainder keeps the text within the buffer: two digits for the non-negative values passed
// here, so 7 gives "07".
std::string pad2(int v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02d", v % 100);
  return buf;
}
std::string num(long long v) { return std::to_string(v); }

// The position here is the column index used for both fields and cells. Moduli keep generated
// parts in range: row 30 gives the date 2024-07-03, days stop at 28 so they exist in each month,
// and years run from 1901 to 2155. The bigint base plus 99,999 still fits in a signed 64-bit
// integer.
const column kColumns[] = {
    {"integer", Engine::openGauss, [](int r) { return WireValue::Int(r * 7 - 350000); }},
    {"bigint", Engine::KingbaseES, [](int r) { return WireValue::Text(std::to_string(9000000000000000000LL + r)); }},
    {"decimal(12,2)", Engine::OceanBase, [](int r) { return WireValue::Number(cat({num(r), ".50"})); }},
    {"numeric", Engine::openGauss, [](int r) { return WireValue::Text(cat({"-", num(r), "e-3"})); }},
    {"double precision", Engine::openGauss, [](int r) { return WireValue::Float64(r * 0.37); }},
    {"float", Engine::OceanBase, [](int r) { return WireValue::Float64(static_cast<float>(r) / 3.0f); }},
    {"boolean", Engine::KingbaseES, [](int r) { return WireValue::Bool(r % 2 == 0); }},
    {"varchar(64)", Engine::openGauss, [](int r) { return WireValue::Text(cat({"customer name ", num(r)})); }},
    {"char(10)", Engine::OceanBase, [](int r) { return WireValue::Text(cat({"c", num(r % 1000), "   "})); }},
    {"text", Engine::KingbaseES, [](int r) { return WireValue::Text(cat({"备注 ", num(r), " 号"})); }},
    {"date", Engine::openGauss,
     [](int r) { return WireValue::Text(cat({"2024-", pad2(r % 12 + 1), "-", pad2(r % 28 + 1)})); }},
    {"time(3)", Engine::OceanBase,
     [](int r) { return WireValue::Text(cat({pad2(r % 24), ":", pad2(r % 60), ":07.125"})); }},
    {"timestamp", Engine::KingbaseES,
     [](int r) { return WireValue::Text(cat({"2024-03-", pad2(r % 28 + 1), " 10:", pad2(r % 60), ":00"})); }},
    {"timestamptz", Engine::openGauss,
     [](int r) { return WireValue::Text(cat({"2024-03-", pad2(r % 28 + 1), "T10:", pad2(r % 60), ":00.5+08:00"})); }},
    {"timestamp(6)", Engine::OceanBase,
     [](int r) { return WireValue::Text(cat({"2024-03-", pad2(r % 28 + 1), "T02:", pad2(r % 60), ":00.123456Z"})); }},
    {"uuid", Engine::openGauss,
     [](int r) {
       // The text is 24 fixed characters plus 12 hex digits, 36 and a terminator; row 255 ends in
       // 0000000000FF.
       char buf[40];
       std::snprintf(buf, sizeof buf, "a0eebc99-9c0b-4ef8-bb6d-%012X", r);
       return WireValue::Text(buf);
     }},
    {"jsonb", Engine::KingbaseES,
     [](int r) { return WireValue::Text(cat({"{\"id\":", num(r), ",\"tag\":\"x\",\"ok\":true}"})); }},
    {"bytea", Engine::openGauss, [](int) { return WireValue::Text("AAECAwQFBgcICQ=="); }},
    {"bit(8)", Engine::OceanBase, [](int r) { return WireValue::Text(cat({"bit-value:", r % 2 ? "101" : "1"})); }},
    {"year", Engine::OceanBase, [](int r) { return WireValue::Int(1901 + r % 255); }},
};
constexpr size_t kColumnCount = sizeof kColumns / sizeof kColumns[0];
static_assert(kColumnCount == 20);

struct table {
  std::vector<fieldType> fields;
  std::vector<WireValue> cells;  // row-major
};

// Built once, on the first call, and shared read-only by both benchmarks, so they work on
// identical cells.
const table& data() {
  static const table t = [] {
    table t;
    for (const auto& c : kColumns) t.fields.push_back(classifyTarget(c.declaration, c.engine, ""));
    // Reserving the full count avoids moving cells as the vector grows.
    t.cells.reserve(kRows * kColumnCount);
    for (int r = 0; r < kRows; ++r)
      for (const auto& c : kColumns) t.cells.push_back(c.make(r));
    // Every generated cell must be accepted, or the figure would measure refusals.
    for (size_t i = 0; i < t.cells.size(); ++i)
      if (!valueFor(t.cells[i], t.fields[i % kColumnCount]).ok) {
        std::fprintf(stderr, "refused cell in column %s\n", kColumns[i % kColumnCount].declaration);
        std::abort();
      }
    return t;
  }();
  return t;
}

void BM_ValueFor(benchmark::State& state) {
  const auto& t = data();
  for (auto _ : state) {
    // Summing the key lengths and handing the sum to DoNotOptimize keeps the compiler from
    // dropping the work as unused.
    size_t keyBytes = 0;
    for (size_t i = 0; i < t.cells.size(); ++i) {
      valueResult r = valueFor(t.cells[i], t.fields[i % kColumnCount]);
      keyBytes += r.key.size();
    }
    benchmark::DoNotOptimize(keyBytes);
  }
  // One iteration covers the whole table, so the total is cells times iterations; kIsRate divides
  // it by the measured time.
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(t.cells.size()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// The peer: the scalar text of each cell copied into a new string.
void BM_CopyScalarText(benchmark::State& state) {
  const auto& t = data();
  for (auto _ : state) {
    size_t keyBytes = 0;
    for (const auto& cell : t.cells) {
      auto text = scalarText(cell);
      // A cell without scalar text still costs a small string here, so both loops visit the same
      // number of cells.
      std::string key = text ? *text : std::string("b:");
      keyBytes += key.size();
    }
    benchmark::DoNotOptimize(keyBytes);
  }
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(t.cells.size()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ValueFor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CopyScalarText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Prints the ratio of the two rates after the runs.
class ratioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("cells/s");
      if (it == run.counters.end()) continue;
      // Matched as a prefix, because the reported name also carries suffixes such as the minimum
      // time.
      if (run.benchmark_name().find("BM_ValueFor") == 0) ours_ = it->second;
      if (run.benchmark_name().find("BM_CopyScalarText") == 0) peer_ = it->second;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A rate stays 0 when its benchmark was filtered out, and then no ratio is printed. Time is
    // the inverse of rate, hence peer over ours: 10 million against 40 million cells/s prints
    // 4.00x.
    if (ours_ > 0 && peer_ > 0)
      std::printf("valueFor: %.0f cells/s; text copy: %.0f cells/s; valueFor takes %.2fx the time of the copy\n",
                  ours_, peer_, peer_ / ours_);
  }

 private:
  double ours_ = 0, peer_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds and checks the table before any timing starts, so its cost falls in neither benchmark.
  data();
  ratioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
