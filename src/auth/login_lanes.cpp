#include "auth/login_lanes.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace quorvel::auth {

namespace {

constexpr std::size_t index(Lane lane) { return static_cast<std::size_t>(lane); }

// The key of a source at `level`, its narrowest for the levels past its own.
const std::string& key_at(const std::vector<std::string>& keys, std::size_t level) {
  return keys[std::min(level, keys.size() - 1)];
}

}  // namespace

std::size_t default_check_turns() { return std::max<std::size_t>(2, std::thread::hardware_concurrency() / 2); }

CheckLanes::CheckLanes(LaneLimits limits) : limits_(limits) {}

CheckLanes::Place::~Place() {
  if (lanes_) lanes_->leave(lane_, *me_);
}

CheckLanes::Place& CheckLanes::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    if (lanes_) lanes_->leave(lane_, *me_);
    lanes_ = std::exchange(other.lanes_, nullptr);
    lane_ = other.lane_;
    me_ = std::move(other.me_);
  }
  return *this;
}

bool CheckLanes::Place::lost() const {
  std::lock_guard<std::mutex> g(lanes_->lock_);
  return !me_->in_room;
}

std::size_t CheckLanes::places_of(Lane lane) const {
  switch (lane) {
    case Lane::clean: return limits_.clean_places;
    case Lane::suspect: return limits_.suspect_places;
    default: return limits_.known_places;
  }
}

std::optional<CheckLanes::Place> CheckLanes::enter(Lane lane, std::vector<std::string> keys) {
  return enter(lane, std::move(keys), std::chrono::steady_clock::now() + limits_.turn_wait);
}

// Level by level from the widest key, the source holding most of the room
// (the newcomer's counted with it, and winning ties, so that a newcomer never
// takes the place of a source that holds as much as its own): while that is
// the newcomer's own, the next level decides within it; once it is another,
// that source's latest waiting try goes, from its narrower part holding most.
CheckLanes::Occupant* CheckLanes::displaced_by(std::size_t lane, const std::vector<std::string>& keys) const {
  std::vector<Occupant*> candidates = room_[lane];
  std::size_t levels = keys.size();
  for (const Occupant* o : candidates) levels = std::max(levels, o->keys.size());
  bool own_chain = true;
  for (std::size_t level = 0; level < levels; ++level) {
    struct Count {
      std::size_t held = 0;
      std::uint64_t latest = 0;  // arrival of its latest waiting try (0: none waits)
    };
    std::unordered_map<std::string_view, Count> counts;
    for (const Occupant* o : candidates) {
      auto& c = counts[key_at(o->keys, level)];
      ++c.held;
      if (!o->granted) c.latest = std::max(c.latest, o->arrived);
    }
    const std::string_view own = own_chain ? std::string_view(key_at(keys, level)) : std::string_view();
    if (own_chain) ++counts[own].held;
    // Most held wins; the newcomer's own wins a tie, and of others the one whose latest try came last.
    std::string_view best;
    Count top;
    bool found = false, best_mine = false;
    for (const auto& [key, c] : counts) {
      const bool mine = own_chain && key == own;
      if (!mine && c.latest == 0) continue;
      const bool better = !found || c.held > top.held ||
                          (c.held == top.held && !best_mine && (mine || c.latest > top.latest));
      if (better) {
        best = key;
        top = c;
        best_mine = mine;
        found = true;
      }
    }
    if (!found) return nullptr;
    own_chain = own_chain && best == own;
    std::erase_if(candidates, [&](const Occupant* o) { return key_at(o->keys, level) != best; });
  }
  if (own_chain) return nullptr;
  Occupant* latest = nullptr;
  for (Occupant* o : candidates) {
    if (!o->granted && (!latest || o->arrived > latest->arrived)) latest = o;
  }
  return latest;
}

std::optional<CheckLanes::Place> CheckLanes::enter(Lane lane, std::vector<std::string> keys,
                                                   std::chrono::steady_clock::time_point deadline) {
  if (keys.empty()) keys.emplace_back();
  auto me = std::make_unique<Occupant>();
  me->keys = std::move(keys);
  me->deadline = deadline;
  bool displaced = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    const std::size_t i = index(lane);
    if (room_[i].size() >= places_of(lane)) {
      Occupant* loser = displaced_by(i, me->keys);
      if (!loser) return std::nullopt;
      remove_locked(i, *loser);
      ++displaced_[i];
      displaced = true;
    }
    me->arrived = ++arrivals_;
    me->in_room = true;
    room_[i].push_back(me.get());
    for (const auto& key : me->keys) ++keys_[i][key].held;
  }
  if (displaced) turn_given_.notify_all();
  return Place(*this, lane, std::move(me));
}

void CheckLanes::remove_locked(std::size_t lane, Occupant& me) {
  if (!me.in_room) return;
  me.in_room = false;
  auto& room = room_[lane];
  room.erase(std::find(room.begin(), room.end(), &me));
  auto& queue = waiting_[lane];
  if (auto it = std::find(queue.begin(), queue.end(), &me); it != queue.end()) queue.erase(it);
  auto& states = keys_[lane];
  for (const auto& key : me.keys) {
    auto it = states.find(key);
    if (it != states.end() && --it->second.held == 0) states.erase(it);
  }
}

void CheckLanes::leave(Lane lane, Occupant& me) {
  std::lock_guard<std::mutex> g(lock_);
  remove_locked(index(lane), me);
}

std::size_t CheckLanes::held(Lane lane) {
  std::lock_guard<std::mutex> g(lock_);
  return room_[index(lane)].size();
}

std::size_t CheckLanes::waiting(Lane lane) {
  std::lock_guard<std::mutex> g(lock_);
  return waiting_[index(lane)].size();
}

std::uint64_t CheckLanes::displaced(Lane lane) {
  std::lock_guard<std::mutex> g(lock_);
  return displaced_[index(lane)];
}

void CheckLanes::take_turn(Lane lane, Occupant& me) {
  std::unique_lock<std::mutex> g(lock_);
  if (!me.in_room) throw NoTurn();
  auto& queue = waiting_[index(lane)];
  queue.push_back(&me);
  hand_out_turns();
  turn_given_.wait_until(g, me.deadline, [&] { return me.granted || !me.in_room; });
  if (me.granted) return;
  if (auto it = std::find(queue.begin(), queue.end(), &me); it != queue.end()) queue.erase(it);
  throw NoTurn();
}

void CheckLanes::give_turn(Lane lane, Occupant& me) {
  std::lock_guard<std::mutex> g(lock_);
  if (me.own) {
    --running_known_own_;
  } else {
    --running_;
  }
  if (lane == Lane::suspect) --running_suspect_;
  for (const auto& key : me.keys) {
    auto it = running_by_key_.find(key);
    if (it != running_by_key_.end() && --it->second == 0) running_by_key_.erase(it);
  }
  me.granted = me.own = false;
  hand_out_turns();
}

// When each of a try's keys, widest first, was last served (a key with a
// check running: just now).
// Sources of fewer levels (an IPv6 network, a name) repeat their narrowest,
// so that no kind of source goes first for having fewer keys.
std::vector<std::uint64_t> CheckLanes::rank(std::size_t lane, const Occupant& o) const {
  constexpr std::size_t levels = 4;
  std::vector<std::uint64_t> out;
  out.reserve(std::max(levels, o.keys.size()));
  for (const auto& key : o.keys) {
    if (running_by_key_.count(key) > 0) {
      out.push_back(std::numeric_limits<std::uint64_t>::max());
    } else {
      auto it = keys_[lane].find(key);
      out.push_back(it == keys_[lane].end() ? 0 : it->second.last_turn);
    }
  }
  while (out.size() < levels) out.push_back(out.back());
  return out;
}

// The next turn goes to the try whose keys, compared from the widest, were
// served longest ago; the line's order breaks ties.
void CheckLanes::grant(std::size_t lane, bool own) {
  auto& queue = waiting_[lane];
  auto chosen = queue.begin();
  auto best = rank(lane, **chosen);
  for (auto it = std::next(queue.begin()); it != queue.end(); ++it) {
    auto r = rank(lane, **it);
    if (r < best) {
      best = std::move(r);
      chosen = it;
    }
  }
  Occupant* w = *chosen;
  queue.erase(chosen);
  w->granted = true;
  w->own = own;
  ++turns_given_;
  auto& states = keys_[lane];
  for (const auto& key : w->keys) {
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
