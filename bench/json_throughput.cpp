// Writes and reads a JSON document of 100,000 rows x 20 mixed columns with our JSON
// code, with python3's json module and, when its headers are installed (rapidjson-dev),
// with RapidJSON's DOM reader and writer. Every side runs in fresh processes pinned to
// the same processor, in interleaved rounds (ours, python3, RapidJSON, ours, ...); each
// process times its best of three passes over the same text, and the ratios are taken
// per round. Our side and RapidJSON's run with the allocator settings of our programs'
// start-up; the memory those settings keep is reported as the resident size once one
// document, or a comparison's two, have been read and freed, beside the same under
// glibc's defaults.
// bench-libs: base platform
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#if __has_include(<rapidjson/document.h>)
#define ZARN_BENCH_RAPIDJSON 1
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

#include "base/json.h"
#include "peer.h"
#include "platform/process.h"

using namespace zarn;
using bench::Clock;

namespace {

constexpr int kRounds = 7;
constexpr int kPasses = 3;

json::Value MakeDocument(int rows) {
  json::Value::Array list;
  list.reserve(rows);
  for (int r = 0; r < rows; ++r) {
    json::Value::Object row;
    row.reserve(20);
    for (int c = 0; c < 20; ++c) {
      std::string key = "col_" + std::to_string(c);
      switch (c % 5) {
        case 0: row.emplace_back(key, json::Value::Int(int64_t(r) * 7919 + c)); break;
        case 1: row.emplace_back(key, json::Value::Float64(r * 0.25 + c / 3.0)); break;
        case 2: row.emplace_back(key, json::Value("text value " + std::to_string(r) + " <&> 中文")); break;
        case 3: row.emplace_back(key, json::Value(r % 2 == 0)); break;
        case 4: row.emplace_back(key, r % 3 == 0 ? json::Value() : json::Value("2026-12-21T20:24:06.5Z")); break;
      }
    }
    list.emplace_back(std::move(row));
  }
  return json::Value(std::move(list));
}

template <typename F>
double Best(F&& f) {
  double best = 1e30;
  for (int i = 0; i < kPasses; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

std::string Slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One side in its own process: prints "<write seconds> <read seconds>".
int OursMain(const char* path) {
  platform::ConfigureAllocator();
  const std::string text = Slurp(path);
  auto doc = json::Parse(text);
  if (!doc) return 1;
  std::string out;
  const double w = Best([&] { out = json::Write(*doc); });
  if (out != text) return 1;  // the document is written in our standard form
  const double r = Best([&] {
    auto v = json::Parse(text);
    if (!v) std::abort();
  });
  std::printf("%.9f %.9f\n", w, r);
  return 0;
}

// Reads the document once, or twice as a comparison holds its two sides, on the main
// thread or on a thread of its own (as a task runs), frees it all and prints the
// resident KiB.
int MemoryMain(const char* path, bool configure, int documents, bool thread) {
  if (configure) platform::ConfigureAllocator();
  bool ok = true;
  auto read = [&] {
    const std::string text = Slurp(path);
    std::vector<json::Value> held;
    for (int i = 0; i < documents && ok; ++i) {
      auto v = json::Parse(text);
      ok = v.has_value();
      if (ok) held.push_back(std::move(*v));
    }
  };
  if (thread) {
    std::thread(read).join();
  } else {
    read();
  }
  if (!ok) return 1;
  std::printf("%ld\n", bench::StatusKiB("VmRSS:"));
  return 0;
}

#ifdef ZARN_BENCH_RAPIDJSON
int RapidMain(const char* path) {
  // A library in our process would live under our settings too.
  platform::ConfigureAllocator();
  const std::string text = Slurp(path);
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  if (doc.HasParseError()) return 1;
  const double w = Best([&] {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buf);
    doc.Accept(writer);
    if (buf.GetSize() == 0) std::abort();
  });
  const double r = Best([&] {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    if (d.HasParseError()) std::abort();
  });
  std::printf("%.9f %.9f\n", w, r);
  return 0;
}
#endif

const char* kPython =
    "import json,sys,time\n"
    "s=open(sys.argv[1],encoding='utf-8').read()\n"
    "d=json.loads(s)\n"
    "w=r=1e30\n"
    "for _ in range(3):\n"
    "  t=time.perf_counter(); json.dumps(d,ensure_ascii=False,separators=(',',':')); w=min(w,time.perf_counter()-t)\n"
    "for _ in range(3):\n"
    "  t=time.perf_counter(); json.loads(s); r=min(r,time.perf_counter()-t)\n"
    "print(w, r)\n";

// python3 as the interpreter itself reports it, so that a version-manager shim on PATH
// is not what runs.
std::string RealPython() {
  const std::string onPath = bench::OnPath("python3");
  if (onPath.empty()) return "";
  const bench::ProcessRun r = bench::Run({onPath, "-c", "import sys; print(sys.executable)"}, bench::BenchCPU(), true);
  std::string exe = r.out;
  while (!exe.empty() && (exe.back() == '\n' || exe.back() == '\r')) exe.pop_back();
  return r.ok && !exe.empty() ? exe : onPath;
}

bool Times(const bench::ProcessRun& r, double& w, double& rd) {
  return r.ok && std::sscanf(r.out.c_str(), "%lf %lf", &w, &rd) == 2 && w > 0 && rd > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--ours") return OursMain(argv[2]);
  if (argc == 6 && std::string(argv[1]) == "--memory") {
    return MemoryMain(argv[2], std::string(argv[3]) == "1", std::atoi(argv[4]), std::string(argv[5]) == "1");
  }
#ifdef ZARN_BENCH_RAPIDJSON
  if (argc == 3 && std::string(argv[1]) == "--rapidjson") return RapidMain(argv[2]);
#endif
  const std::string text = json::Write(MakeDocument(100000));
  std::string pathText = (std::filesystem::temp_directory_path() / "zarn-bench-json-XXXXXX").string();
  char* path = pathText.data();
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  std::ofstream(path, std::ios::binary) << text;

  const int cpu = bench::BenchCPU();
  const std::string python = RealPython();
  if (python.empty()) {
    std::cerr << "python3 is needed\n";
    unlink(path);
    return 2;
  }
  std::vector<double> pyWrite, pyRead, rjWrite, rjRead, oursW, oursR;
  bool failed = false;
  for (int i = 0; i < kRounds && !failed; ++i) {
    double w = 0, r = 0, pw = 0, pr = 0;
    failed |= !Times(bench::Run({"/proc/self/exe", "--ours", path}, cpu, true), w, r);
    failed |= !Times(bench::Run({python, "-c", kPython, path}, cpu, true), pw, pr);
    if (failed) break;
    oursW.push_back(w);
    oursR.push_back(r);
    pyWrite.push_back(pw / w);
    pyRead.push_back(pr / r);
#ifdef ZARN_BENCH_RAPIDJSON
    double rw = 0, rr = 0;
    failed |= !Times(bench::Run({"/proc/self/exe", "--rapidjson", path}, cpu, true), rw, rr);
    rjWrite.push_back(w / rw);
    rjRead.push_back(r / rr);
#endif
  }
  // Idle resident memory after one document and after a comparison's two, read on the
  // main thread and on a task's thread, with our settings and with glibc's defaults.
  std::string memory;
  for (int thread = 0; thread < 2 && !failed; ++thread) {
    for (int documents = 1; documents <= 2 && !failed; ++documents) {
      long kib[2] = {};
      for (int configure = 0; configure < 2 && !failed; ++configure) {
        const bench::ProcessRun m = bench::Run({"/proc/self/exe", "--memory", path, std::to_string(configure),
                                                std::to_string(documents), std::to_string(thread)},
                                               cpu, true);
        failed |= !m.ok;
        kib[configure] = std::atol(m.out.c_str());
      }
      char line[160];
      std::snprintf(line, sizeof line, "%s%s thread, %d read: %.0f MB (glibc defaults %.0f MB)",
                    memory.empty() ? "" : "; ", thread ? "task" : "main", documents, kib[1] / 1024.0,
                    kib[0] / 1024.0);
      memory += line;
    }
  }
  unlink(path);
  if (failed) {
    std::cerr << "a run failed\n";
    return 1;
  }
  const double mb = text.size() / 1e6;
  std::printf("document: %.1f MB (100000 rows x 20 columns), processor %d, %s\n", mb, cpu, python.c_str());
  std::printf("ours: write %.0f MB/s, read %.0f MB/s (medians)\n", mb / bench::SpreadOf(oursW).median,
              mb / bench::SpreadOf(oursR).median);
  std::printf("idle memory once the documents read are freed: %s\n", memory.c_str());
  bool ok = bench::Summary("JSON write, python3 time over ours", pyWrite, 3.0, false);
  ok &= bench::Summary("JSON read, python3 time over ours", pyRead, 3.0, false);
#ifdef ZARN_BENCH_RAPIDJSON
  ok &= bench::Summary("JSON write, ours over RapidJSON", rjWrite, 2.0, true);
  ok &= bench::Summary("JSON read, ours over RapidJSON", rjRead, 2.0, true);
#else
  std::printf("SUMMARY JSON vs RapidJSON: not measured, rapidjson-dev is not installed (scripts/setup installs it)\n");
#endif
  return ok ? 0 : 1;
}
