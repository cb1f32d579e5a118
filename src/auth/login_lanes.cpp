#include "auth/login_lanes.hpp"

#include <algorithm>

namespace quorvel::auth {

namespace {

constexpr std::size_t index(Lane lane) { return static_cast<std::size_t>(lane); }

}  // namespace

CheckLanes::CheckLanes(LaneLimits limits) : limits_(limits) {}

CheckLanes::Place::~Place() {
  if (lanes_) lanes_->leave(lane_, ranges_);
}

CheckLanes::Place& CheckLanes::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    if (lanes_) lanes_->leave(lane_, ranges_);
    lanes_ = std::exchange(other.lanes_, nullptr);
    lane_ = other.lane_;
    ranges_ = std::move(other.ranges_);
  }
  return *this;
}

std::optional<CheckLanes::Place> CheckLanes::enter(Lane lane, std::vector<std::string> ranges) {
  std::lock_guard<std::mutex> g(lock_);
  const std::size_t i = index(lane);
  const std::size_t places = lane == Lane::clean     ? limits_.clean_places
                             : lane == Lane::suspect ? limits_.suspect_places
                                                     : limits_.device_places;
  const std::size_t per_range = lane == Lane::clean     ? limits_.clean_places_per_range
                                : lane == Lane::suspect ? limits_.suspect_places_per_range
                                                        : limits_.device_places_per_login;
  if (held_[i] >= places) return std::nullopt;
  auto& by_range = held_by_range_[i];
  for (const auto& range : ranges) {
    auto it = by_range.find(range);
    if (it != by_range.end() && it->second >= per_range) return std::nullopt;
  }
  for (const auto& range : ranges) ++by_range[range];
  ++held_[i];
  return Place(*this, lane, std::move(ranges));
}

void CheckLanes::leave(Lane lane, const std::vector<std::string>& ranges) {
  std::lock_guard<std::mutex> g(lock_);
  const std::size_t i = index(lane);
  --held_[i];
  for (const auto& range : ranges) {
    auto it = held_by_range_[i].find(range);
    if (it != held_by_range_[i].end() && --it->second == 0) held_by_range_[i].erase(it);
  }
}

std::size_t CheckLanes::held(Lane lane) {
  std::lock_guard<std::mutex> g(lock_);
  return held_[index(lane)];
}

std::size_t CheckLanes::waiting(Lane lane) {
  std::lock_guard<std::mutex> g(lock_);
  return waiting_[index(lane)].size();
}

bool CheckLanes::take_turn(Lane lane, const std::vector<std::string>& ranges) {
  std::unique_lock<std::mutex> g(lock_);
  Waiter me{&ranges};
  waiting_[index(lane)].push_back(&me);
  hand_out_turns();
  turn_given_.wait(g, [&] { return me.granted; });
  return me.own;
}

void CheckLanes::give_turn(Lane lane, const std::vector<std::string>& ranges, bool own) {
  std::lock_guard<std::mutex> g(lock_);
  if (own) {
    --running_device_own_;
  } else {
    --running_;
  }
  if (lane == Lane::suspect) --running_suspect_;
  for (const auto& range : ranges) {
    auto it = running_by_range_.find(range);
    if (it != running_by_range_.end() && --it->second == 0) running_by_range_.erase(it);
  }
  hand_out_turns();
}

void CheckLanes::grant(std::size_t lane, bool own) {
  auto& queue = waiting_[lane];
  auto idle = [&](const Waiter* w) {
    return std::none_of(w->ranges->begin(), w->ranges->end(),
                        [&](const std::string& r) { return running_by_range_.count(r) > 0; });
  };
  auto chosen = std::find_if(queue.begin(), queue.end(), idle);
  if (chosen == queue.end()) chosen = queue.begin();
  Waiter* w = *chosen;
  queue.erase(chosen);
  w->granted = true;
  w->own = own;
  for (const auto& range : *w->ranges) ++running_by_range_[range];
}

void CheckLanes::hand_out_turns() {
  bool given = false;
  constexpr std::size_t clean = index(Lane::clean), suspect = index(Lane::suspect), device = index(Lane::device);
  while (!waiting_[device].empty() && running_device_own_ < limits_.device_turns) {
    ++running_device_own_;
    grant(device, true);
    given = true;
  }
  while (running_ < limits_.turns) {
    const bool clean_waits = !waiting_[clean].empty();
    const bool device_waits = !waiting_[device].empty();
    const bool suspect_may = !waiting_[suspect].empty() && running_suspect_ < limits_.suspect_turns;
    if (!clean_waits && !device_waits && !suspect_may) break;
    std::size_t i = clean_waits ? clean : device_waits ? device : suspect;
    if (i != suspect && suspect_may && clean_in_a_row_ + 1 >= limits_.suspect_turn_every) i = suspect;
    if (i == suspect) {
      clean_in_a_row_ = 0;
      ++running_suspect_;
    } else if (suspect_may) {
      ++clean_in_a_row_;
    }
    ++running_;
    grant(i, false);
    given = true;
  }
  if (given) turn_given_.notify_all();
}

CheckLanes& check_lanes() {
  static CheckLanes lanes;
  return lanes;
}

}  // namespace quorvel::auth
