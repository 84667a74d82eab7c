// Writes a data plan table of 100,000 inserted rows x 20 columns (source rows, data
// changes with their after and write rows, one preview statement per row) to a plan
// file the way a comparison saves it: encoded in chunks handed to the atomic file,
// flushed and moved into place. Beside it in the same run, in interleaved pairs, the
// same bytes already encoded written and flushed alike: the floor of the file alone.
// Prints min and median of encoding, writing and flushing, and the ratio to the floor.
//
//   bench_plan_write <folder for the files> [pairs, default 5] [chunk KiB, default 4096]
// bench-libs: platform domain base
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "domain/records.h"
#include "platform/files.h"

using namespace zarn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 100000;
constexpr int kColumns = 20;

domain::Row MakeRow(int r) {
  domain::Row row;
  row.reserve(kColumns);
  for (int c = 0; c < kColumns; ++c) {
    std::string key = c == 0 ? "id" : "c" + std::to_string(c);
    domain::WireValue v;
    switch (c % 8) {
      case 0: v = domain::WireValue::Int(c == 0 ? r + 1 : r % 100000); break;
      case 1: v = domain::WireValue::Int(int64_t(r) * 7919); break;
      case 2: v = domain::WireValue::Text(std::to_string(r % 10000 / 100) + "." + std::to_string(r % 100)); break;
      case 3: v = domain::WireValue::Text("name " + std::to_string(r)); break;
      case 4: v = domain::WireValue::Text(std::string(r % 50, 'x') + std::to_string(r)); break;
      case 5: v = domain::WireValue::Text("2024-01-01 00:00:01.500"); break;
      case 6: v = domain::WireValue::Text("2000-01-01"); break;
      case 7: v = domain::WireValue::Int(r % 2); break;
    }
    row.emplace(std::move(key), std::move(v));
  }
  return row;
}

std::vector<domain::PlanTable> MakePlan() {
  domain::PlanTable t = domain::NewPlanTable("road");
  t.Source.Name = "road";
  t.Source.IncludeData = true;
  t.Source.Rows.emplace();
  t.Data.emplace();
  t.DataSQL.emplace();
  for (int r = 0; r < kRows; ++r) {
    domain::Row row = MakeRow(r);
    t.Source.Rows->push_back(row);
    domain::DataChange d;
    d.Key = "{\"id\":" + std::to_string(r + 1) + "}";
    d.Status = "insert";
    d.After = row;
    d.Write = row;
    t.Data->push_back(std::move(d));
    std::string sql = "INSERT INTO \"public\".\"road\" (\"id\"";
    for (int c = 1; c < kColumns; ++c) sql += ", \"c" + std::to_string(c) + "\"";
    sql += ") VALUES (" + std::to_string(r + 1) + ", 'name " + std::to_string(r) + "', '2024-01-01 00:00:01.500')";
    t.DataSQL->push_back(std::move(sql));
  }
  t.WriteMode = "insert";
  std::vector<domain::PlanTable> plan;
  plan.push_back(std::move(t));
  return plan;
}

struct Times {
  double encode = 0, write = 0, flush = 0;
  double total() const { return encode + write + flush; }
};

void WritePlan(json::Writer& w, const std::vector<domain::PlanTable>& plan) {
  w.BeginObject();
  w.Key("planId");
  w.String("plan");
  w.Key("tables");
  domain::WriteJSON(w, plan);
  w.EndObject();
}

// Encodes the plan in chunks into the atomic file, as the comparison saves it.
Times SavePlan(const std::string& path, const std::vector<domain::PlanTable>& plan, size_t chunk) {
  Times t;
  auto file = platform::AtomicFile::Create(path);
  if (!file) std::abort();
  std::string out;
  out.reserve(chunk + (chunk >> 2));
  json::Writer w(out);
  Clock::duration writing{};
  w.DrainTo(
      [&](std::string& text) {
        auto t0 = Clock::now();
        if (!file->Write(text)) std::abort();
        writing += Clock::now() - t0;
        text.clear();
      },
      chunk);
  auto t0 = Clock::now();
  WritePlan(w, plan);
  out.push_back('\n');
  auto t1 = Clock::now();
  if (!file->Write(out)) std::abort();
  auto t2 = Clock::now();
  if (!file->Commit()) std::abort();
  auto t3 = Clock::now();
  writing += t2 - t1;
  t.write = std::chrono::duration<double>(writing).count();
  t.encode = std::chrono::duration<double>(t2 - t0).count() - t.write;
  t.flush = std::chrono::duration<double>(t3 - t2).count();
  return t;
}

// The same bytes, already encoded, written in the same chunks and flushed alike.
Times WriteBytes(const std::string& path, const std::string& text, size_t chunk) {
  Times t;
  auto file = platform::AtomicFile::Create(path);
  if (!file) std::abort();
  auto t0 = Clock::now();
  for (size_t at = 0; at < text.size(); at += chunk) {
    if (!file->Write(std::string_view(text).substr(at, chunk))) std::abort();
  }
  auto t1 = Clock::now();
  if (!file->Commit()) std::abort();
  auto t2 = Clock::now();
  t.write = std::chrono::duration<double>(t1 - t0).count();
  t.flush = std::chrono::duration<double>(t2 - t1).count();
  return t;
}

double Min(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [pairs] [chunk KiB]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const size_t chunk = (argc > 3 ? std::max(1, std::atoi(argv[3])) : 4096) * size_t{1024};
  // Each file under a name of its own, all kept until the end: a comparison's plan is
  // a new file, whose cache pages are fresh ones, not those of a file just replaced.
  std::vector<std::string> paths;
  const auto next = [&] {
    paths.push_back(folder + "/plan-write-bench-" + std::to_string(paths.size()) + ".json");
    return paths.back();
  };
  const std::vector<domain::PlanTable> plan = MakePlan();

  // The floor's bytes are the plan's own.
  std::string text;
  {
    json::Writer w(text);
    WritePlan(w, plan);
    text.push_back('\n');
  }

  std::vector<double> encode, write, flush, total, floorWrite, floorFlush, floorTotal, ratio;
  for (int i = 0; i < pairs; ++i) {
    Times ours = SavePlan(next(), plan, chunk);
    Times floor = WriteBytes(next(), text, chunk);
    encode.push_back(ours.encode);
    write.push_back(ours.write);
    flush.push_back(ours.flush);
    total.push_back(ours.total());
    floorWrite.push_back(floor.write);
    floorFlush.push_back(floor.flush);
    floorTotal.push_back(floor.total());
    ratio.push_back(ours.total() / floor.total());
  }
  for (const auto& path : paths) ::unlink(path.c_str());
  std::printf("plan file: %.1f MB (%d rows x %d columns), chunk %zu KiB, %d pairs\n", text.size() / 1e6, kRows,
              kColumns, chunk / 1024, pairs);
  std::printf("save plan:      total min %.3f s median %.3f s (encode %.3f/%.3f, write %.3f/%.3f, flush %.3f/%.3f)\n",
              Min(total), Median(total), Min(encode), Median(encode), Min(write), Median(write), Min(flush),
              Median(flush));
  std::printf("encoded bytes:  total min %.3f s median %.3f s (write %.3f/%.3f, flush %.3f/%.3f)\n", Min(floorTotal),
              Median(floorTotal), Min(floorWrite), Median(floorWrite), Min(floorFlush), Median(floorFlush));
  std::printf("ratio save/bytes: min %.2fx median %.2fx\n", Min(ratio), Median(ratio));
  return 0;
}
