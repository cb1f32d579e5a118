#include "auth/login_lanes.hpp"

#include <algorithm>
#include <thread>

namespace quorvel::auth {

namespace {

constexpr std::size_t index(Lane lane) { return static_cast<std::size_t>(lane); }

}  // namespace

std::size_t default_check_turns() { return std::max<std::size_t>(2, std::thread::hardware_concurrency() / 2); }

CheckLanes::CheckLanes(LaneLimits limits) : limits_(limits) {}

CheckLanes::Place::~Place() {
  if (lanes_) lanes_->leave(lane_, keys_, capped_);
}

CheckLanes::Place& CheckLanes::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    if (lanes_) lanes_->leave(lane_, keys_, capped_);
    lanes_ = std::exchange(other.lanes_, nullptr);
    lane_ = other.lane_;
    keys_ = std::move(other.keys_);
    capped_ = std::move(other.capped_);
    deadline_ = other.deadline_;
  }
  return *this;
}

std::size_t CheckLanes::places_of(Lane lane) const {
  switch (lane) {
    case Lane::clean: return limits_.clean_places;
    case Lane::suspect: return limits_.suspect_places;
    default: return limits_.known_places;
  }
}

std::size_t CheckLanes::place_waiters_of(Lane lane) const {
  switch (lane) {
    case Lane::clean: return limits_.clean_place_waiters;
    case Lane::suspect: return limits_.suspect_place_waiters;
    default: return 0;
  }
}

std::size_t CheckLanes::share_of(Lane lane) const {
  switch (lane) {
    case Lane::clean: return limits_.clean_places_per_range;
    case Lane::suspect: return limits_.suspect_places_per_range;
    default: return limits_.known_places_per_login;
  }
}

std::optional<CheckLanes::Place> CheckLanes::enter(Lane lane, std::vector<std::string> keys) {
  std::vector<std::string> capped = keys;
  return enter(lane, std::move(keys), std::move(capped));
}

std::optional<CheckLanes::Place> CheckLanes::enter(Lane lane, std::vector<std::string> keys,
                                                   std::vector<std::string> capped) {
  std::vector<Cap> caps;
  for (auto& key : capped) caps.push_back({std::move(key), share_of(lane)});
  return enter(lane, std::move(keys), std::move(caps), std::chrono::steady_clock::now());
}

bool CheckLanes::fits(Lane lane, const std::vector<Cap>& capped) const {
  const std::size_t i = index(lane);
  if (held_[i] >= places_of(lane)) return false;
  const auto& states = keys_[i];
  return std::none_of(capped.begin(), capped.end(), [&](const Cap& cap) {
    auto it = states.find(cap.key);
    return it != states.end() && it->second.capped >= cap.places;
  });
}

std::optional<CheckLanes::Place> CheckLanes::enter(Lane lane, std::vector<std::string> keys, std::vector<Cap> capped,
                                                   std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> g(lock_);
  const std::size_t i = index(lane);
  if (!fits(lane, capped)) {
    if (waiting_for_place_[i] >= place_waiters_of(lane) || deadline <= std::chrono::steady_clock::now()) {
      return std::nullopt;
    }
    ++waiting_for_place_[i];
    const bool came = place_left_.wait_until(g, deadline, [&] { return fits(lane, capped); });
    --waiting_for_place_[i];
    if (!came) return std::nullopt;
  }
  auto& states = keys_[i];
  for (const auto& key : keys) ++states[key].held;
  for (const auto& cap : capped) ++states[cap.key].capped;
  ++held_[i];
  // A try that waited for its place keeps what is left of its wait for its
  // turn; one that would not wait has the whole wait for it.
  const auto now = std::chrono::steady_clock::now();
  return Place(*this, lane, std::move(keys), std::move(capped), deadline > now ? deadline : now + limits_.turn_wait);
}

void CheckLanes::leave(Lane lane, const std::vector<std::string>& keys, const std::vector<Cap>& capped) {
  {
    std::lock_guard<std::mutex> g(lock_);
    const std::size_t i = index(lane);
    --held_[i];
    auto& states = keys_[i];
    for (const auto& cap : capped) {
      auto it = states.find(cap.key);
      if (it == states.end()) continue;
      --it->second.capped;
      if (it->second.held == 0 && it->second.capped == 0) states.erase(it);
    }
    for (const auto& key : keys) {
      auto it = states.find(key);
      if (it != states.end() && --it->second.held == 0 && it->second.capped == 0) states.erase(it);
    }
  }
  place_left_.notify_all();
}

std::size_t CheckLanes::held(Lane lane) {
  std::lock_guard<std::mutex> g(lock_);
  return held_[index(lane)];
}

std::size_t CheckLanes::waiting(Lane lane) {
  std::lock_guard<std::mutex> g(lock_);
  return waiting_[index(lane)].size();
}

bool CheckLanes::take_turn(Lane lane, const std::vector<std::string>& keys,
                           std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> g(lock_);
  Waiter me{&keys};
  auto& queue = waiting_[index(lane)];
  queue.push_back(&me);
  hand_out_turns();
  if (!turn_given_.wait_until(g, deadline, [&] { return me.granted; })) {
    queue.erase(std::find(queue.begin(), queue.end(), &me));
    throw NoTurn();
  }
  return me.own;
}

void CheckLanes::give_turn(Lane lane, const std::vector<std::string>& keys, bool own) {
  std::lock_guard<std::mutex> g(lock_);
  if (own) {
    --running_known_own_;
  } else {
    --running_;
  }
  if (lane == Lane::suspect) --running_suspect_;
  for (const auto& key : keys) {
    auto it = running_by_key_.find(key);
    if (it != running_by_key_.end() && --it->second == 0) running_by_key_.erase(it);
  }
  hand_out_turns();
}

// The next turn goes to the try none of whose keys has a check running and
// whose keys were served longest ago; the queue's order breaks ties.
void CheckLanes::grant(std::size_t lane, bool own) {
  auto& queue = waiting_[lane];
  auto& states = keys_[lane];
  auto rank = [&](const Waiter* w) {
    bool busy = false;
    std::uint64_t last = 0;
    for (const auto& key : *w->keys) {
      busy = busy || running_by_key_.count(key) > 0;
      if (auto it = states.find(key); it != states.end()) last = std::max(last, it->second.last_turn);
    }
    return std::make_pair(busy, last);
  };
  auto chosen = queue.begin();
  auto best = rank(*chosen);
  for (auto it = std::next(queue.begin()); it != queue.end(); ++it) {
    const auto r = rank(*it);
    if (r < best) {
      best = r;
      chosen = it;
    }
  }
  Waiter* w = *chosen;
  queue.erase(chosen);
  w->granted = true;
  w->own = own;
  ++turns_given_;
  for (const auto& key : *w->keys) {
    ++running_by_key_[key];
    if (auto it = states.find(key); it != states.end()) it->second.last_turn = turns_given_;
  }
}

void CheckLanes::hand_out_turns() {
  bool given = false;
  constexpr std::size_t clean = index(Lane::clean), suspect = index(Lane::suspect), known = index(Lane::known);
  while (!waiting_[known].empty() && running_known_own_ < limits_.known_turns) {
    ++running_known_own_;
    grant(known, true);
    given = true;
  }
  while (running_ < limits_.turns) {
    const bool clean_waits = !waiting_[clean].empty();
    const bool known_waits = !waiting_[known].empty();
    const bool suspect_may = !waiting_[suspect].empty() && running_suspect_ < limits_.suspect_turns;
    if (!clean_waits && !known_waits && !suspect_may) break;
    std::size_t i = clean_waits ? clean : known_waits ? known : suspect;
    if (i != suspect && suspect_may && others_in_a_row_ + 1 >= limits_.suspect_turn_every) i = suspect;
    if (i == suspect) {
      others_in_a_row_ = 0;
      ++running_suspect_;
    } else if (suspect_may) {
      ++others_in_a_row_;
    }
    ++running_;
    grant(i, false);
    given = true;
  }
  if (given) turn_given_.notify_all();
}

namespace {

std::unique_ptr<CheckLanes>& process_lanes() {
  static auto lanes = std::make_unique<CheckLanes>();
  return lanes;
}

}  // namespace

CheckLanes& check_lanes() { return *process_lanes(); }

void detail::reset_check_lanes(LaneLimits limits) { process_lanes() = std::make_unique<CheckLanes>(limits); }

}  // namespace quorvel::auth
