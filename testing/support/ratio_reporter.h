// A benchmark reporter that keeps each run's time per iteration, so that a
// benchmark's main can print our code's time against a reference run of the
// same work side by side. For benchmark programs only (links benchmark).
#pragma once
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace Norvane::test {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred) seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Time of a over time of b; 0 when either did not run.
  double Ratio(const std::string& a, const std::string& b) const {
    auto x = seconds_.find(a);
    auto y = seconds_.find(b);
    if (x == seconds_.end() || y == seconds_.end() || y->second == 0) return 0;
    return x->second / y->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace Norvane::test
