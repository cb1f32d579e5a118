#include "auth/login_guard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "auth/client_address.hpp"
#include "auth/source_rooms.hpp"

namespace quorvel::auth {

namespace {

// The network of `prefix` bits around an address, as CIDR text.
std::string range_text(Network address, int prefix) {
  const std::size_t width = address.v6 ? 16 : 4;
  for (std::size_t i = 0; i < width; ++i) {
    const int kept = std::max(0, std::min(8, prefix - static_cast<int>(i) * 8));
    address.bytes[i] &= static_cast<unsigned char>(kept == 0 ? 0 : 0xff << (8 - kept));
  }
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buf, sizeof buf)) return "";
  return std::string(buf) + "/" + std::to_string(prefix);
}

// The address as an IP address, an IPv4-mapped one as IPv4; nothing for a
// text that is no single address.
std::optional<Network> ip_address(std::string_view address) {
  if (address.find('/') != std::string_view::npos) return std::nullopt;
  auto parsed = parse_network(address);
  if (!parsed) return std::nullopt;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (parsed->v6 && std::memcmp(parsed->bytes.data(), mapped, 12) == 0) {
    Network v4;
    std::memcpy(v4.bytes.data(), parsed->bytes.data() + 12, 4);
    return v4;
  }
  return parsed;
}

// What a try's mark counts under when marks of one source count once: never 0.
std::uint64_t source_of(const std::string& key) { return std::hash<std::string>{}(key) | 1; }

// The ranges of an address with the index of the rule of each.
std::vector<std::pair<std::string, std::uint8_t>> ranges_of(std::string_view address,
                                                            const std::vector<RangeRule>& rules) {
  std::vector<std::pair<std::string, std::uint8_t>> out;
  const auto a = ip_address(address);
  if (!a) return out;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const int prefix = a->v6 ? rules[i].v6_prefix : rules[i].v4_prefix;
    if (prefix > 0) out.emplace_back(range_text(*a, prefix), static_cast<std::uint8_t>(i));
  }
  return out;
}

}  // namespace

std::vector<std::string> network_ranges(std::string_view address, const std::vector<RangeRule>& rules) {
  std::vector<std::string> out;
  for (auto& [range, rule] : ranges_of(address, rules)) out.push_back(std::move(range));
  return out;
}

TrySource try_source(std::string_view address, const std::vector<RangeRule>& rules) {
  TrySource out;
  out.address = address_key(address);
  for (auto& [range, rule] : ranges_of(address, rules)) {
    out.ranges.push_back(std::move(range));
    out.rules.push_back(rule);
  }
  if (const auto a = ip_address(address); a && !a->v6) out.share_keys.push_back(range_text(*a, 8));
  out.share_keys.insert(out.share_keys.end(), out.ranges.rbegin(), out.ranges.rend());
  if (out.share_keys.empty() || out.share_keys.back() != out.address) out.share_keys.push_back(out.address);
  return out;
}

std::string address_key(std::string_view address) {
  const auto a = ip_address(address);
  if (!a) return std::string(address);
  if (a->v6) return range_text(*a, 64);
  std::string text = range_text(*a, 32);
  return text.substr(0, text.size() - 3);
}

LoginGuard::LoginGuard(LoginLimits limits, Clock clock) : limits_(std::move(limits)), clock_(std::move(clock)) {}

LoginGuard::TimePoint LoginGuard::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

void LoginGuard::forget_old(Entry& e, TimePoint at) const {
  for (auto* marks : {&e.failures, &e.refusals}) {
    auto old = std::find_if(marks->begin(), marks->end(), [&](const Mark& m) { return at - m.at < limits_.window; });
    marks->erase(marks->begin(), old);
  }
}

std::size_t LoginGuard::failure_mark(const Map& map, const Entry& e) const {
  if (&map == &ranges_) return std::max<std::size_t>(limits_.ranges[e.rule].failures, 1);
  return std::max<std::size_t>(limits_.max_failures, 1);
}

std::size_t LoginGuard::refusal_mark(const Map& map, const Entry& e) const {
  if (&map == &ranges_) return std::max<std::size_t>(limits_.ranges[e.rule].refusals, 1);
  return std::numeric_limits<std::size_t>::max();
}

// A range whose tries are suspect and whose places in the clean lane are
// capped: failures, or refusals of its own, from enough of its parts.
bool LoginGuard::marked(const Entry& e) const {
  return e.failures.size() >= failure_mark(ranges_, e) || e.refusals.size() >= refusal_mark(ranges_, e);
}

// What a key carries, for the memory bound: 3 while a try holds it (never
// dropped), 2 while it blocks, delays or marks, 1 with several tries, 0 with one.
int LoginGuard::weight(const Map& map, const Entry& e, TimePoint at) const {
  if (e.in_flight > 0 || e.seat) return 3;
  if (e.blocked_until > at || e.failures.size() >= failure_mark(map, e) || e.refusals.size() >= refusal_mark(map, e)) {
    return 2;
  }
  return e.failures.size() + e.refusals.size() > 1 ? 1 : 0;
}

// At the key limit: drops what no longer limits anything and, while the map
// is still above nine tenths of the limit, the keys that carry least, the
// oldest of them first. A pass always leaves a tenth of the limit free, so a
// flood of new keys pays for a pass over the map only once in that many
// (also while old keys expire one by one).
void LoginGuard::sweep(Map& map, TimePoint at) {
  if (map.size() < limits_.max_keys) return;
  for (auto it = map.begin(); it != map.end();) {
    Entry& e = it->second;
    forget_old(e, at);
    const bool idle =
        e.failures.empty() && e.refusals.empty() && e.blocked_until <= at && e.in_flight == 0 && !e.seat;
    it = idle ? map.erase(it) : std::next(it);
  }
  const std::size_t target = limits_.max_keys - std::min(limits_.max_keys, 1 + limits_.max_keys / 10);
  if (map.size() <= target) return;
  struct Candidate {
    int weight;
    TimePoint last;
    Map::iterator it;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) {
    const int w = weight(map, it->second, at);
    if (w < 3) candidates.push_back({w, it->second.last, it});
  }
  if (candidates.empty()) return;
  const std::size_t drop = std::min(candidates.size(), map.size() - target);
  const auto lighter = [](const Candidate& a, const Candidate& b) {
    return a.weight != b.weight ? a.weight < b.weight : a.last < b.last;
  };
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(drop - 1), candidates.end(),
                   lighter);
  for (std::size_t i = 0; i < drop; ++i) map.erase(candidates[i].it);
}

LoginGuard::Entry* LoginGuard::find(Map& map, const std::string& key, TimePoint at) {
  auto it = map.find(key);
  if (it == map.end()) return nullptr;
  forget_old(it->second, at);
  return &it->second;
}

LoginGuard::Entry& LoginGuard::entry(Map& map, const std::string& key, TimePoint at, std::uint8_t rule) {
  if (Entry* e = find(map, key, at)) return *e;
  sweep(map, at);
  Entry& e = map[key];
  e.rule = rule;
  e.last = at;
  return e;
}

// Counts a mark from `from` (0: from anywhere), keeping at most `per_from` of
// one source (its latest) and the latest `kept` in all: whether that many
// fell within the window is all that matters.
void LoginGuard::count(std::vector<Mark>& marks, TimePoint at, std::uint64_t from, std::size_t per_from,
                       std::size_t kept) const {
  if (from != 0) {
    const auto same = [&](const Mark& m) { return m.from == from; };
    for (auto n = static_cast<std::size_t>(std::count_if(marks.begin(), marks.end(), same));
         n >= std::max<std::size_t>(per_from, 1); --n) {
      marks.erase(std::find_if(marks.begin(), marks.end(), same));
    }
  }
  marks.push_back({at, from});
  const std::size_t keep = std::max<std::size_t>(kept, 1);
  if (marks.size() > keep) marks.erase(marks.begin(), marks.end() - static_cast<std::ptrdiff_t>(keep));
}

LoginGuard::Admission LoginGuard::admit(const std::string& address, const std::string& login,
                                        const std::string& place, bool device) {
  KnownKeys known;
  (device ? known.token : known.place) = place;
  return admit(try_source(address, limits_.ranges), login, known);
}

LoginGuard::Admission LoginGuard::admit(const TrySource& source, const std::string& login, const KnownKeys& known) {
  Admission a(*this);
  a.address_ = source.address;
  a.login_ = login;
  a.ranges_ = source.ranges;
  a.share_keys_ = source.share_keys;
  a.range_rules_ = source.rules;
  for (std::size_t i = 0; i < a.ranges_.size(); ++i) {
    // Each range counts its tries by the next narrower one (the narrowest by the address).
    a.range_parts_.push_back(source_of(i == 0 ? a.address_ : a.ranges_[i - 1]));
  }
  const std::size_t max = limits_.max_failures;
  std::lock_guard<std::mutex> g(lock_);
  const auto at = now();
  for (std::size_t i = 0; i < a.ranges_.size(); ++i) {
    Entry* r = find(ranges_, a.ranges_[i], at);
    if (!r || !marked(*r)) continue;
    a.suspect_ = true;
    a.marked_keys_.push_back(a.ranges_[i]);
  }
  // A valid token first: its share of checks is its own budget, its failures
  // and its checks in flight together within its block. Blocked by its own
  // failures, or at its block with the checks in flight (a copy's, say), it
  // counts for nothing but them.
  if (!known.token.empty()) {
    Entry& t = entry(places_, known.token, at);
    if (t.failures.size() + t.in_flight >= max) {
      a.blocked_token_ = known.token;
    } else {
      a.device_ = true;
      a.place_ = known.token;
      ++t.in_flight;
      a.place_held_ = a.trusted_ = true;
    }
  }
  // A known place is trusted while it failed less than an address may; its
  // checks in flight are bounded by its address's budget, which it is.
  if (!a.device_) {
    if (Entry* e = find(addresses_, a.address_, at)) a.blocked_ = e->blocked_until > at;
    a.place_ = known.place;
    if (!a.place_.empty() && !a.blocked_) a.trusted_ = entry(places_, a.place_, at).failures.size() < max;
  }
  a.origin_ = source_of(a.device_ ? a.place_ : a.address_);
  return a;
}

bool LoginGuard::address_blocked(const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  const auto at = now();
  Entry* e = find(addresses_, address_key(address), at);
  return e && e->blocked_until > at;
}

bool LoginGuard::login_tripped(const std::string& login) {
  std::lock_guard<std::mutex> g(lock_);
  Entry* e = find(logins_, login, now());
  return e && e->failures.size() + e->in_flight >= limits_.max_failures;
}

std::size_t LoginGuard::waiting_for_budget(Lane lane) {
  std::lock_guard<std::mutex> g(lock_);
  return budget_waiters_[static_cast<std::size_t>(lane)].size();
}

// ---------------------------------------------------------------- admission

LoginGuard::Admission::Admission(Admission&& other) noexcept
    : guard_(std::exchange(other.guard_, nullptr)),
      address_(std::move(other.address_)),
      login_(std::move(other.login_)),
      place_(std::move(other.place_)),
      blocked_token_(std::move(other.blocked_token_)),
      ranges_(std::move(other.ranges_)),
      share_keys_(std::move(other.share_keys_)),
      range_rules_(std::move(other.range_rules_)),
      range_parts_(std::move(other.range_parts_)),
      origin_(other.origin_),
      marked_keys_(std::move(other.marked_keys_)),
      blocked_(other.blocked_),
      suspect_(other.suspect_),
      device_(other.device_),
      trusted_(other.trusted_),
      place_held_(std::exchange(other.place_held_, false)),
      address_held_(std::exchange(other.address_held_, false)),
      login_held_(std::exchange(other.login_held_, false)),
      seat_held_(std::exchange(other.seat_held_, false)),
      delayed_held_(std::exchange(other.delayed_held_, false)),
      settled_(std::exchange(other.settled_, true)) {}

LoginGuard::Admission::~Admission() {
  if (!guard_ || settled_) return;
  {
    std::lock_guard<std::mutex> g(guard_->lock_);
    release_locked(guard_->now());
  }
  guard_->settled_.notify_all();
}

// The budget of the try's own block, the address's or a device try's token's:
// its failures and its checks in flight together stay within the block.
// Answers whether it is held now; a block in force refuses the try at once.
bool LoginGuard::Admission::hold_own_budget(TimePoint at) {
  LoginGuard& guard = *guard_;
  const std::size_t max = guard.limits_.max_failures;
  bool& held = device_ ? place_held_ : address_held_;
  if (held) return true;
  Entry& e = device_ ? guard.entry(guard.places_, place_, at) : guard.entry(guard.addresses_, address_, at);
  if (device_ ? e.failures.size() >= max : e.blocked_until > at) {
    blocked_ = true;
    return false;
  }
  if (e.failures.size() + e.in_flight >= max) return false;
  ++e.in_flight;
  e.last = at;
  held = true;
  return true;
}

// The waiting places are lent like turns: while the classes' shares together
// have a place free, any newcomer takes it, in its class's share or in
// another's idle one. Once they are all taken, a newcomer of a class within
// its share takes back a lent place: the latest try of a class beyond its
// share goes (refused). A newcomer of a class at or past its share takes the
// place of the latest waiting try of its class's source holding most of the
// class's places, compared as the places of the checks are (source_rooms;
// that try is refused), unless its own source is that one: then it is
// refused itself. So one source's tries wait while nobody else does, and no
// class's share goes to another class's tries once its own ask for it.
bool LoginGuard::join_budget_waiters(std::size_t lane, BudgetWaiter& me) {
  auto& list = budget_waiters_[lane];
  me.arrived = ++budget_arrivals_;
  std::size_t waiting = 0, places = 0;
  for (std::size_t i = 0; i < LANES; ++i) {
    waiting += budget_waiters_[i].size();
    places += limits_.budget_waiters[i];
  }
  if (waiting >= places) {
    std::vector<BudgetWaiter*>* from = &list;
    std::size_t loser = list.size();
    if (list.size() < limits_.budget_waiters[lane]) {
      from = nullptr;
      for (std::size_t i = 0; i < LANES; ++i) {
        auto& other = budget_waiters_[i];
        if (other.size() > limits_.budget_waiters[i] && (!from || other.back()->arrived > from->back()->arrived)) {
          from = &other;
        }
      }
      if (!from) return false;
      loser = from->size() - 1;
    } else {
      std::vector<RoomTry> room;
      room.reserve(list.size());
      for (const BudgetWaiter* w : list) room.push_back({w->keys, w->arrived, true});
      loser = displaced_try(room, *me.keys);
      if (loser == list.size()) return false;
    }
    (*from)[loser]->displaced = true;
    from->erase(from->begin() + static_cast<std::ptrdiff_t>(loser));
    settled_.notify_all();
  }
  list.push_back(&me);
  return true;
}

std::optional<std::chrono::milliseconds> LoginGuard::Admission::claim(bool known_lane, TimePoint deadline) {
  if (known_lane) return claim(Lane::returning, {login_}, deadline);
  return claim(Lane::stranger, share_keys_.empty() ? std::vector<std::string>{address_} : share_keys_, deadline);
}

std::optional<std::chrono::milliseconds> LoginGuard::Admission::claim(Lane lane, const std::vector<std::string>& keys,
                                                                     TimePoint deadline) {
  LoginGuard& guard = *guard_;
  const LoginLimits& limits = guard.limits_;
  const bool known_lane = lane == Lane::returning;
  const std::size_t share = static_cast<std::size_t>(lane);
  std::unique_lock<std::mutex> g(guard.lock_);
  BudgetWaiter me{device_ ? &place_ : &address_, &keys};
  bool waiting = false;
  const auto stop_waiting = [&] {
    if (!waiting || me.displaced) return;
    auto& list = guard.budget_waiters_[share];
    list.erase(std::find(list.begin(), list.end(), &me));
  };
  while (!hold_own_budget(guard.now())) {
    if (blocked_ || me.displaced) {
      stop_waiting();
      return std::nullopt;
    }
    if (!waiting && !guard.join_budget_waiters(share, me)) return std::nullopt;
    waiting = true;
    if (guard.settled_.wait_until(g, deadline) == std::cv_status::timeout) {
      if (!blocked_ && !me.displaced && hold_own_budget(guard.now())) break;
      stop_waiting();
      return std::nullopt;
    }
  }
  stop_waiting();
  // The login: tripped by its failures and its checks in flight together.
  const auto at = guard.now();
  Entry& l = guard.entry(guard.logins_, login_, at);
  const bool tripped = l.failures.size() + l.in_flight >= limits.max_failures;
  if (tripped && !known_lane && !device_) {
    if (l.seat || guard.delayed_ >= limits.max_delayed) {
      release_locked(at);
      return std::nullopt;
    }
    l.seat = true;
    seat_held_ = true;
    ++guard.delayed_;
    delayed_held_ = true;
  }
  ++l.in_flight;
  l.last = at;
  login_held_ = true;
  return tripped ? limits.login_delay : std::chrono::milliseconds(0);
}

void LoginGuard::Admission::release_locked(TimePoint at) {
  LoginGuard& guard = *guard_;
  auto drop = [&](Map& map, const std::string& key, bool& held, auto&& also) {
    if (!held) return;
    held = false;
    auto it = map.find(key);
    if (it == map.end()) return;
    if (it->second.in_flight > 0) --it->second.in_flight;
    also(it->second);
    it->second.last = at;
  };
  auto nothing = [](Entry&) {};
  drop(guard.addresses_, address_, address_held_, nothing);
  drop(guard.places_, place_, place_held_, nothing);
  if (login_held_ || seat_held_) {
    auto it = guard.logins_.find(login_);
    if (it != guard.logins_.end()) {
      if (login_held_ && it->second.in_flight > 0) --it->second.in_flight;
      if (seat_held_) it->second.seat = false;
    }
    login_held_ = seat_held_ = false;
  }
  if (delayed_held_) {
    if (guard.delayed_ > 0) --guard.delayed_;
    delayed_held_ = false;
  }
}

// A wrong password: it counts against the address's block (a device try's
// too, though that block never holds it back), the login's delay with where
// it came from, the known place (a device try's own block) and the
// address's ranges.
void LoginGuard::Admission::count_failed(TimePoint at) {
  LoginGuard& guard = *guard_;
  const LoginLimits& limits = guard.limits_;
  const std::size_t max = limits.max_failures;
  Entry& e = guard.entry(guard.addresses_, address_, at);
  guard.count(e.failures, at, 0, 0, max);
  e.last = at;
  if (e.failures.size() >= max) e.blocked_until = at + limits.address_block;
  // Up to `max` failures of each place, four times that in all: a success
  // that clears its own place's still leaves the latest from elsewhere.
  Entry& l = guard.entry(guard.logins_, login_, at);
  guard.count(l.failures, at, origin_, max, 4 * max);
  l.last = at;
  for (const std::string* key : {&place_, &blocked_token_}) {
    if (key->empty()) continue;
    Entry& p = guard.entry(guard.places_, *key, at);
    guard.count(p.failures, at, 0, 0, max);
    p.last = at;
  }
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    Entry& range = guard.entry(guard.ranges_, ranges_[i], at, range_rules_[i]);
    guard.count(range.failures, at, range_parts_[i], 1, limits.ranges[range.rule].failures);
    range.last = at;
  }
}

// Refused without a check: counted for the address's ranges, unless its own
// block (or a device token's) refused it.
void LoginGuard::Admission::count_refused(TimePoint at) {
  if (blocked_) return;
  LoginGuard& guard = *guard_;
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    Entry& range = guard.entry(guard.ranges_, ranges_[i], at, range_rules_[i]);
    guard.count(range.refusals, at, range_parts_[i], 1, guard.limits_.ranges[range.rule].refusals);
    range.last = at;
  }
}

// A right password clears the failures of its own place only: the login's
// from there, and the place's.
void LoginGuard::Admission::clear_own(TimePoint at) {
  LoginGuard& guard = *guard_;
  if (Entry* l = guard.find(guard.logins_, login_, at)) {
    const auto own = [&](const Mark& m) { return m.from == origin_; };
    l->failures.erase(std::remove_if(l->failures.begin(), l->failures.end(), own), l->failures.end());
  }
  if (place_.empty()) return;
  if (Entry* p = guard.find(guard.places_, place_, at)) p->failures.clear();
}

void LoginGuard::Admission::settle(Outcome outcome) {
  if (!guard_ || settled_) return;
  LoginGuard& guard = *guard_;
  {
    std::lock_guard<std::mutex> g(guard.lock_);
    const auto at = guard.now();
    release_locked(at);
    switch (outcome) {
      case Outcome::failed: count_failed(at); break;
      case Outcome::refused: count_refused(at); break;
      case Outcome::succeeded: clear_own(at); break;
      case Outcome::other: break;
    }
    settled_ = true;
  }
  guard.settled_.notify_all();
}

namespace {

std::unique_ptr<LoginGuard>& process_guard() {
  static auto guard = std::make_unique<LoginGuard>();
  return guard;
}

}  // namespace

LoginGuard& login_guard() { return *process_guard(); }

void detail::reset_login_guard(LoginLimits limits, LoginGuard::Clock clock) {
  process_guard() = std::make_unique<LoginGuard>(std::move(limits), std::move(clock));
}

}  // namespace quorvel::auth
