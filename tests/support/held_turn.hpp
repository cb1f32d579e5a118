// A password check that holds a place and a turn of the check lanes until the
// test lets it go: for tests that line tries up behind busy turns.
#pragma once

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "auth/login_lanes.hpp"

namespace quorvel::testing {

class HeldTurn {
public:
  // Returns once the check runs (holding its turn).
  HeldTurn(auth::CheckLanes& lanes, auth::Lane lane, std::vector<std::string> ranges) {
    std::promise<void> started;
    auto running = started.get_future();
    thread_ = std::thread([this, &lanes, lane, ranges = std::move(ranges), started = std::move(started)]() mutable {
      auto place = lanes.enter(lane, ranges);
      if (!place) return started.set_value();
      place->run([&] {
        started.set_value();
        release_.get_future().wait();
        return 0;
      });
    });
    running.wait();
  }
  ~HeldTurn() { release(); }
  HeldTurn(const HeldTurn&) = delete;
  HeldTurn& operator=(const HeldTurn&) = delete;

  // Lets the check end and waits until its turn is given back.
  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

private:
  std::promise<void> release_;
  std::thread thread_;
};

}  // namespace quorvel::testing
