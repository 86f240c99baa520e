// Ratios of our speed to a reference's, measured side by side: the two run
// alternately, round after round (which goes first changes every round), and
// the ratio printed is the median of the rounds' ratios with their range, so
// that a busy machine shows as a wide range rather than a wrong figure.
// For benchmark programs only.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace Norvane::test {

// Rounds of a run: NORVANE_BENCH_ROUNDS, at least 5.
inline int BenchRounds() {
  const char* text = std::getenv("NORVANE_BENCH_ROUNDS");
  return std::max(5, text ? std::atoi(text) : 5);
}

struct RatioRange {
  double median = 0, low = 0, high = 0;
};

inline RatioRange Summarise(std::vector<double> ratios) {
  if (ratios.empty()) return {};
  std::sort(ratios.begin(), ratios.end());
  size_t n = ratios.size();
  double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  return {median, ratios.front(), ratios.back()};
}

// Each function does one round's work and returns its speed (any unit, the
// same for both); the ratio is ours over the reference's.
inline RatioRange AlternateRounds(int rounds, const std::function<double()>& ours,
                                  const std::function<double()>& reference) {
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double a, b;
    if (r % 2) {
      a = ours();
      b = reference();
    } else {
      b = reference();
      a = ours();
    }
    if (b > 0) ratios.push_back(a / b);
  }
  return Summarise(std::move(ratios));
}

// "what  0.93 (0.88-0.97 over 5 rounds), goal >= 0.90 met"; a goal of 0
// prints none.
inline void PrintRatio(const std::string& what, const RatioRange& r, int rounds, double goal, bool atMost = false) {
  std::printf("%-62s %5.2f (%.2f-%.2f over %d rounds)", what.c_str(), r.median, r.low, r.high, rounds);
  if (goal > 0) {
    bool met = atMost ? r.median <= goal : r.median >= goal;
    std::printf(", goal %s %.2f %s", atMost ? "<=" : ">=", goal, met ? "met" : "NOT MET");
  }
  std::printf("\n");
  std::fflush(stdout);
}

// Seconds since `start`.
inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace Norvane::test
