// The report of the benchmark programs that time ours against an anchor on
// the same input: Google Benchmark's console report, then one table row per
// operation and size with both times and their ratio. Benchmarks are named
// Operation<Store>/N; the store named as the anchor's is the anchor.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace qx {

struct RatioColumns {
  const char* size;    // what N counts, e.g. "items"
  const char* ours;    // e.g. "TSortColl"
  const char* anchor;  // e.g. "std::map"
  const char* unit;    // appended to each time, e.g. "" or " ms"
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // `otherAnchors`: stores that are the anchor of the operations they
  // appear in, beside `anchorStore`.
  RatioReporter(std::string anchorStore, RatioColumns columns, std::vector<std::string> otherAnchors = {})
      : anchorStore_(std::move(anchorStore)), columns_(columns), otherAnchors_(std::move(otherAnchors)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    static const std::regex name(R"((\w+)<(\w+)>/(\d+)(/.*)?)");
    for (const Run& run : runs) {
      std::smatch m;
      const std::string full = run.benchmark_name();
      if (run.error_occurred || !std::regex_match(full, m, name)) continue;
      Entry& e = entries_[{m[1], std::stol(m[3])}];
      const bool anchor = m[2] == anchorStore_ ||
                          std::find(otherAnchors_.begin(), otherAnchors_.end(), m[2]) != otherAnchors_.end();
      (anchor ? e.anchor : e.ours) = run.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-16s %9s %16s %16s %8s\n", "operation", columns_.size, columns_.ours, columns_.anchor,
                "ratio");
    for (const auto& [key, e] : entries_) {
      if (e.ours <= 0 || e.anchor <= 0) continue;
      const std::string ours = std::to_string(static_cast<long long>(e.ours)) + columns_.unit;
      const std::string anchor = std::to_string(static_cast<long long>(e.anchor)) + columns_.unit;
      std::printf("%-16s %9ld %16s %16s %8.2f\n", key.first.c_str(), key.second, ours.c_str(), anchor.c_str(),
                  e.ours / e.anchor);
    }
  }

 private:
  struct Entry {
    double ours = 0, anchor = 0;
  };
  const std::string anchorStore_;
  const RatioColumns columns_;
  const std::vector<std::string> otherAnchors_;
  std::map<std::pair<std::string, long>, Entry> entries_;
};

// The whole main of such a program.
inline int RunBenchmarksWithRatios(int argc, char** argv, std::string anchorStore, RatioColumns columns,
                                   std::vector<std::string> otherAnchors = {}) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(anchorStore), columns, std::move(otherAnchors));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace qx
