// Medians of several steps timed in turn within one run: each round runs
// every step once, in the order given, so that a change in the load of a
// shared machine weighs on all of them alike (a ratio between two of them is
// then fairer than one between two series measured one after the other).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace bench_turns {

// The median wall time in milliseconds of each step over `rounds` rounds,
// after two untimed rounds.
inline std::vector<double> medians_in_turn_ms(int rounds, const std::vector<std::function<void()>>& steps) {
  std::vector<std::vector<double>> times(steps.size());
  for (int r = 0; r < rounds + 2; ++r)
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      steps[i]();
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (r >= 2) times[i].push_back(ms);
    }
  std::vector<double> medians;
  for (auto& t : times) {
    std::sort(t.begin(), t.end());
    medians.push_back(t[t.size() / 2]);
  }
  return medians;
}

}  // namespace bench_turns
