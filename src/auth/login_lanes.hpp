// Admission of staff password checks. A check costs a deliberate amount of
// work, so only a few run at once ("turns"); a try holds a place while it
// waits for its turn and while it is checked, and waits at most `turn_wait`
// for its turn (then it is refused). The sign-in route runs on the server's
// turn workers, so those waits never hold a worker that serves pages.
//
// Tries come in three lanes, chosen before the user is looked up, so the lane
// says nothing about whether a login exists:
//   known    the try types a login that signed in from this browser (its
//            device token) or from this place (the address's /24 or /64)
//            before, and that token or place has not failed recently;
//   clean    the address and its network ranges have no recent failures;
//   suspect  the rest.
// The clean lane has room for every try of ordinary load: the tries of one
// address many staff share wait for their turns side by side, one address
// holding at most a share of its places (so that one address, whatever it
// sends, never fills it), and a range marked for failures or refusals of
// many of its parts holds a smaller share, so a flood from there cannot take
// them all. A try that finds no place waits for one within its wait, while
// the lane's few places for waiting tries last (past them it is refused at
// once, so that tries waiting in every lane never hold all the workers the
// sign-in runs on). The suspect lane has few
// places, a few per range. The known lane's places are shared out by login,
// so one person's few logins cannot take the places of the others.
//
// A free shared turn goes to the clean lane first, then the known lane;
// while others wait, one turn in `suspect_turn_every` goes to the suspect
// lane (which holds at most `suspect_turns` at once), so that lane is slowed,
// never stopped. The known lane has `known_turns` turns of its own besides,
// so no flood keeps a known try waiting. Within a lane the turn goes to the
// try whose keys (ranges, or the login in the known lane) have no check
// running and were served longest ago, the first such try when several are,
// so a try from elsewhere passes the tries of a range or login that keeps the
// turns busy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::auth {

// Each lane's number indexes the lanes' tables.
enum class Lane : std::size_t { clean = 0, suspect = 1, known = 2 };

// Shared turns by default: half the machine's cores, at least two.
std::size_t default_check_turns();

struct LaneLimits {
  std::size_t turns = default_check_turns();  // shared checks running at once
  std::size_t suspect_turns = 1;              // of them, in the suspect lane
  std::size_t known_turns = 2;                // of the known lane alone, besides `turns`
  std::size_t suspect_turn_every = 4;
  // Tries holding a place, waiting or running.
  std::size_t clean_places = 64;
  std::size_t suspect_places = 8;
  std::size_t known_places = 48;
  // Of one capped key: a range that failed recently (clean lane), any range
  // (suspect lane), one login (known lane).
  std::size_t clean_places_per_range = 4;
  std::size_t clean_places_per_address = 32;
  // Tries of a lane waiting for a place at once (none for the known lane,
  // whose tries find a place in the others).
  std::size_t clean_place_waiters = 24;
  std::size_t suspect_place_waiters = 4;
  std::size_t suspect_places_per_range = 2;
  std::size_t known_places_per_login = 3;
  // The longest a try waits for its place and its turn together.
  std::chrono::milliseconds turn_wait{8000};
};

// A try whose turn did not come within the lanes' `turn_wait`.
class NoTurn : public std::runtime_error {
public:
  NoTurn() : std::runtime_error("nenhuma vez livre para conferir a senha") {}
};

class CheckLanes {
public:
  // A key whose places in a lane are limited, and how many it may hold.
  struct Cap {
    std::string key;
    std::size_t places;
  };

  explicit CheckLanes(LaneLimits limits = {});
  CheckLanes(const CheckLanes&) = delete;
  CheckLanes& operator=(const CheckLanes&) = delete;

  // A place held in a lane; given back when it goes.
  class Place {
  public:
    Place(Place&& other) noexcept
        : lanes_(std::exchange(other.lanes_, nullptr)), lane_(other.lane_), keys_(std::move(other.keys_)),
          capped_(std::move(other.capped_)), deadline_(other.deadline_) {}
    Place& operator=(Place&& other) noexcept;
    ~Place();

    Lane lane() const { return lane_; }

    // Waits for a turn, runs `check` in it and answers its result (its
    // exception passes through; the turn is given back either way). Throws
    // NoTurn, without running `check`, when no turn came within the wait.
    template <class F>
    auto run(F&& check) -> decltype(check()) {
      Turn turn(*lanes_, lane_, keys_, deadline_);
      return check();
    }

  private:
    friend class CheckLanes;
    Place(CheckLanes& lanes, Lane lane, std::vector<std::string> keys, std::vector<Cap> capped,
          std::chrono::steady_clock::time_point deadline)
        : lanes_(&lanes), lane_(lane), keys_(std::move(keys)), capped_(std::move(capped)), deadline_(deadline) {}

    struct Turn {
      Turn(CheckLanes& lanes, Lane lane, const std::vector<std::string>& keys,
           std::chrono::steady_clock::time_point deadline)
          : lanes(lanes), lane(lane), keys(keys), own(lanes.take_turn(lane, keys, deadline)) {}
      ~Turn() { lanes.give_turn(lane, keys, own); }
      CheckLanes& lanes;
      Lane lane;
      const std::vector<std::string>& keys;
      bool own;  // one of the known lane's own turns
    };

    CheckLanes* lanes_;
    Lane lane_;
    std::vector<std::string> keys_;  // share out the turns
    std::vector<Cap> capped_;        // keys whose places are limited
    std::chrono::steady_clock::time_point deadline_;  // of the try's wait for its turn
  };

  // A place in `lane` for a try with the given keys (network ranges, or the
  // login in the known lane), every one of them capped; nothing when the
  // lane's places or the share of one of the keys are all taken.
  std::optional<Place> enter(Lane lane, std::vector<std::string> keys);
  // The same where only the `capped` keys (a subset of `keys`) have a share.
  std::optional<Place> enter(Lane lane, std::vector<std::string> keys, std::vector<std::string> capped);
  // A place for a try with `keys`, whose `capped` keys hold at most their
  // share each: waits for one until `deadline`, which also ends the try's
  // wait for its turn; nothing when none came.
  std::optional<Place> enter(Lane lane, std::vector<std::string> keys, std::vector<Cap> capped,
                             std::chrono::steady_clock::time_point deadline);

  // Places held in a lane; tries of a lane waiting for a turn.
  std::size_t held(Lane lane);
  std::size_t waiting(Lane lane);

  const LaneLimits& limits() const { return limits_; }

private:
  struct Waiter {
    const std::vector<std::string>* keys;
    bool granted = false;
    bool own = false;
  };
  struct KeyState {
    std::size_t held = 0;         // places of the key in its lane
    std::size_t capped = 0;       // of them, those where the key has a share
    std::uint64_t last_turn = 0;  // when it was last given a turn (0: never)
  };

  void leave(Lane lane, const std::vector<std::string>& keys, const std::vector<Cap>& capped);
  bool fits(Lane lane, const std::vector<Cap>& capped) const;  // with lock_ held
  // Answers whether the turn is one of the known lane's own.
  bool take_turn(Lane lane, const std::vector<std::string>& keys, std::chrono::steady_clock::time_point deadline);
  void give_turn(Lane lane, const std::vector<std::string>& keys, bool own);
  void hand_out_turns();                   // with lock_ held
  void grant(std::size_t lane, bool own);  // to the lane's next try, with lock_ held
  std::size_t places_of(Lane lane) const;
  std::size_t place_waiters_of(Lane lane) const;
  std::size_t share_of(Lane lane) const;

  LaneLimits limits_;
  std::mutex lock_;
  std::condition_variable turn_given_;
  std::condition_variable place_left_;
  std::size_t held_[3] = {0, 0, 0};
  std::size_t waiting_for_place_[3] = {0, 0, 0};
  std::map<std::string, KeyState> keys_[3];  // every key holding a place
  std::deque<Waiter*> waiting_[3];
  std::map<std::string, std::size_t> running_by_key_;
  std::uint64_t turns_given_ = 0;
  std::size_t running_ = 0;  // of the shared turns
  std::size_t running_suspect_ = 0;
  std::size_t running_known_own_ = 0;
  std::size_t others_in_a_row_ = 0;  // other turns given while suspect tries waited
};

// The lanes of this process's staff logins.
CheckLanes& check_lanes();

namespace detail {
// New lanes with these limits for the process (tests; no try may be in flight).
void reset_check_lanes(LaneLimits limits = {});
}  // namespace detail

}  // namespace quorvel::auth
