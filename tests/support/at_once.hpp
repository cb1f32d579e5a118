// Tries released at the same instant: `attempt(i)` for i in [0, n), each on
// a thread of its own waiting behind one barrier; the answers in order.
#pragma once

#include <algorithm>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

template <class Attempt>
std::vector<std::string> at_once(int n, Attempt attempt) {
  std::vector<std::string> answers(static_cast<std::size_t>(n));
  std::barrier start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[static_cast<std::size_t>(i)] = attempt(i);
    });
  }
  for (auto& t : threads) t.join();
  return answers;
}

// How many of `answers` are `answer`.
inline long long answered(const std::vector<std::string>& answers, const std::string& answer) {
  return std::count(answers.begin(), answers.end(), answer);
}

}  // namespace quorvel::testing
