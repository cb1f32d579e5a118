#include "auth/login_lanes.hpp"

#include <algorithm>
#include <thread>

#include "auth/source_rooms.hpp"

namespace quorvel::auth {

namespace {

constexpr std::size_t index(Lane lane) { return static_cast<std::size_t>(lane); }

// Every source is told apart on as many levels, its narrowest repeated past
// its own (an IPv6 network has three, a login one), so that no kind of
// source goes first for having fewer keys.
constexpr std::size_t LEVELS = 4;

}  // namespace

// A source with nothing asking goes (the key is copied: it dies with it).
void CheckLanes::forget(Node& parent, Node& child) {
  const std::string key = child.key;
  parent.children.erase(key);
}

const char* lane_name(Lane lane) {
  switch (lane) {
    case Lane::returning: return "returning";
    case Lane::network: return "network";
    case Lane::stranger: return "stranger";
    default: return "suspect";
  }
}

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

std::optional<CheckLanes::Place> CheckLanes::enter(Lane lane, std::vector<std::string> keys) {
  return enter(lane, std::move(keys), std::chrono::steady_clock::now() + limits_.turn_wait);
}

std::optional<CheckLanes::Place> CheckLanes::enter(Lane lane, std::vector<std::string> keys,
                                                   std::chrono::steady_clock::time_point deadline) {
  if (keys.empty()) keys.emplace_back();
  while (keys.size() < LEVELS) keys.push_back(keys.back());
  auto me = std::make_unique<Occupant>();
  me->keys = std::move(keys);
  me->deadline = deadline;
  bool displaced = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    const std::size_t i = index(lane);
    auto& room = room_[i];
    if (room.size() >= std::max<std::size_t>(limits_.places[i], 1)) {
      std::vector<RoomTry> tries;
      tries.reserve(room.size());
      for (const Occupant* o : room) tries.push_back({&o->keys, o->arrived, !o->granted});
      const std::size_t loser = displaced_try(tries, me->keys);
      if (loser == room.size()) return std::nullopt;
      remove_locked(i, *room[loser]);
      ++displaced_[i];
      displaced = true;
    }
    me->arrived = ++arrivals_;
    me->in_room = true;
    room.push_back(me.get());
  }
  if (displaced) turn_given_.notify_all();
  return Place(*this, lane, std::move(me));
}

void CheckLanes::remove_locked(std::size_t lane, Occupant& me) {
  if (!me.in_room) return;
  me.in_room = false;
  auto& room = room_[lane];
  room.erase(std::find(room.begin(), room.end(), &me));
  if (me.leaf) {
    unqueue(me);
    --waiting_[lane];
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
  return waiting_[index(lane)];
}

std::uint64_t CheckLanes::displaced(Lane lane) {
  std::lock_guard<std::mutex> g(lock_);
  return displaced_[index(lane)];
}

std::uint64_t CheckLanes::turns_given(Lane lane) {
  std::lock_guard<std::mutex> g(lock_);
  return given_[index(lane)];
}

// The try joins its source's line; a source that was not asking joins its
// wider source's rotation behind those already in it, level by level.
void CheckLanes::queue(std::size_t lane, Occupant& me) {
  Node* path[LEVELS + 1];
  path[0] = &rotation_[lane];
  for (std::size_t level = 0; level < LEVELS; ++level) {
    Node* node = path[level];
    auto it = node->children.find(me.keys[level]);
    if (it == node->children.end()) {
      auto child = std::make_unique<Node>();
      child->parent = node;
      child->key = me.keys[level];
      it = node->children.emplace(child->key, std::move(child)).first;
    }
    path[level + 1] = it->second.get();
  }
  Node* leaf = path[LEVELS];
  // Each node that starts asking joins the back of its parent's rotation;
  // one already asking is in it with all its wider sources.
  bool was_asking[LEVELS + 1];
  for (std::size_t level = 0; level <= LEVELS; ++level) was_asking[level] = path[level]->asking();
  leaf->tries.push_back(&me);
  for (std::size_t level = LEVELS; level > 0 && !was_asking[level]; --level) {
    path[level - 1]->rotation.push_back(path[level]);
  }
  me.leaf = leaf;
}

// The try leaves its source's line; a source left with nothing asking leaves
// its wider source's rotation (and is forgotten), level by level.
void CheckLanes::unqueue(Occupant& me) {
  Node* node = me.leaf;
  me.leaf = nullptr;
  node->tries.erase(std::find(node->tries.begin(), node->tries.end(), &me));
  while (node->parent && !node->asking()) {
    Node* parent = node->parent;
    parent->rotation.remove(node);
    forget(*parent, *node);
    node = parent;
  }
}

// The try at the head of the rotation at every level. Each source on its
// way moves behind the others of its wider source, or leaves when it has
// nothing more to ask.
CheckLanes::Occupant* CheckLanes::next_of(std::size_t lane) {
  Node* node = &rotation_[lane];
  while (node->tries.empty()) node = node->rotation.front();
  Occupant* chosen = node->tries.front();
  node->tries.pop_front();
  chosen->leaf = nullptr;
  while (node->parent) {
    Node* parent = node->parent;
    parent->rotation.pop_front();
    if (node->asking()) {
      parent->rotation.push_back(node);
    } else {
      forget(*parent, *node);
    }
    node = parent;
  }
  return chosen;
}

// Smooth weighted rotation over the classes with tries waiting: each earns
// its weight at every turn and the richest is served, paying the weights of
// all that asked; a class that is not asking keeps no credit.
std::size_t CheckLanes::next_lane() {
  std::int64_t total = 0;
  std::size_t best = LANES;
  for (std::size_t i = 0; i < LANES; ++i) {
    if (waiting_[i] == 0) {
      credit_[i] = 0;
      continue;
    }
    const auto weight = static_cast<std::int64_t>(std::max<std::size_t>(limits_.weights[i], 1));
    credit_[i] += weight;
    total += weight;
    if (best == LANES || credit_[i] > credit_[best]) best = i;
  }
  if (best != LANES) credit_[best] -= total;
  return best;
}

void CheckLanes::take_turn(Lane lane, Occupant& me) {
  std::unique_lock<std::mutex> g(lock_);
  if (!me.in_room) throw NoTurn();
  const std::size_t i = index(lane);
  queue(i, me);
  ++waiting_[i];
  hand_out_turns();
  turn_given_.wait_until(g, me.deadline, [&] { return me.granted || !me.in_room; });
  if (me.granted) return;
  if (me.leaf) {
    unqueue(me);
    --waiting_[i];
  }
  throw NoTurn();
}

void CheckLanes::give_turn(Lane lane, Occupant& me) {
  std::lock_guard<std::mutex> g(lock_);
  if (me.own) {
    --running_own_[index(lane)];
  } else {
    --running_;
  }
  me.granted = me.own = false;
  hand_out_turns();
}

void CheckLanes::grant(std::size_t lane, bool own) {
  Occupant* w = next_of(lane);
  --waiting_[lane];
  w->granted = true;
  w->own = own;
  ++given_[lane];
}

void CheckLanes::hand_out_turns() {
  bool given = false;
  for (std::size_t lane = 0; lane < LANES; ++lane) {
    while (waiting_[lane] > 0 && running_own_[lane] < limits_.own_turns[lane]) {
      ++running_own_[lane];
      grant(lane, true);
      given = true;
    }
  }
  while (running_ < limits_.turns) {
    const std::size_t lane = next_lane();
    if (lane == LANES) break;
    ++running_;
    grant(lane, false);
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
