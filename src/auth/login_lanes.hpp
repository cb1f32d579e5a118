// Admission of staff password checks. A check costs a deliberate amount of
// work, so only a few run at once ("turns"); a try holds a place in its
// lane's room while it waits for its turn and while it is checked, and waits
// at most `turn_wait` for its turn (then it is refused). The sign-in route
// runs on the server's turn workers, so those waits never hold a worker that
// serves pages.
//
// Tries come in three lanes, chosen before the user is looked up, so the lane
// says nothing about whether a login exists:
//   known    the try types a login that signed in from this browser (its
//            device token) or from this place (the address) before, and that
//            token or place has not failed recently;
//   clean    the address and its network ranges have no recent failures;
//   suspect  the rest.
// A try names its source by keys, widest first: in the clean and suspect
// lanes its network ranges down to its address (an IPv4 /8, /16, /24 and the
// address; an IPv6 /32, /48 and /64), in the known lane its login. The room
// of a lane and its turns are shared out by source:
//   places   a room has a bound (the workers its waiting tries hold), but no
//            source has a share of its own: while there is room any try gets
//            in. A try that finds the room full takes the place of the latest
//            waiting try of the source that holds most of it, compared level
//            by level from the widest key (the widest range that holds most,
//            then its narrower range that holds most, down to an address),
//            and that try is refused; only when the newcomer's own source is
//            the one holding most is the newcomer refused. So a source keeps
//            any room others leave, and gives it back as soon as others come.
//   turns    within a lane the turn goes to the try whose keys were served
//            longest ago, compared the same way from the widest key (a key
//            with a check running counts as just served), the first in line
//            when several are: sources take their turns in rotation, and a
//            try beyond its source's share waits behind its own source's tries,
//            never in front of another's.
// A free shared turn goes to the clean lane first, then the known lane;
// while others wait, one turn in `suspect_turn_every` goes to the suspect
// lane (which holds at most `suspect_turns` at once), so that lane is slowed,
// never stopped. The known lane has `known_turns` turns of its own besides,
// so no flood keeps a known try waiting.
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
  // Tries a lane's room holds at once, waiting for their turns or checked.
  std::size_t clean_places = 192;
  std::size_t suspect_places = 48;
  std::size_t known_places = 64;
  // The longest a try waits for its place and its turn together.
  std::chrono::milliseconds turn_wait{8000};
};

// A try whose turn did not come within the lanes' `turn_wait`, or whose
// place went to a try of another source.
class NoTurn : public std::runtime_error {
public:
  NoTurn() : std::runtime_error("nenhuma vez livre para conferir a senha") {}
};

class CheckLanes {
  struct Occupant;

public:
  explicit CheckLanes(LaneLimits limits = {});
  CheckLanes(const CheckLanes&) = delete;
  CheckLanes& operator=(const CheckLanes&) = delete;

  // A place held in a lane's room; given back when it goes.
  class Place {
  public:
    Place(Place&& other) noexcept
        : lanes_(std::exchange(other.lanes_, nullptr)), lane_(other.lane_), me_(std::move(other.me_)) {}
    Place& operator=(Place&& other) noexcept;
    ~Place();

    Lane lane() const { return lane_; }
    // The place went to a try of a source that held less of the room: the
    // try is refused without its check.
    bool lost() const;

    // Waits for a turn, runs `check` in it and answers its result (its
    // exception passes through; the turn is given back either way). Throws
    // NoTurn, without running `check`, when no turn came within the wait or
    // the place was lost.
    template <class F>
    auto run(F&& check) -> decltype(check()) {
      Turn turn(*lanes_, lane_, *me_);
      return check();
    }

  private:
    friend class CheckLanes;
    Place(CheckLanes& lanes, Lane lane, std::unique_ptr<Occupant> me)
        : lanes_(&lanes), lane_(lane), me_(std::move(me)) {}

    struct Turn {
      Turn(CheckLanes& lanes, Lane lane, Occupant& me) : lanes(lanes), lane(lane), me(me) {
        lanes.take_turn(lane, me);
      }
      ~Turn() { lanes.give_turn(lane, me); }
      CheckLanes& lanes;
      Lane lane;
      Occupant& me;
    };

    CheckLanes* lanes_;
    Lane lane_;
    std::unique_ptr<Occupant> me_;
  };

  // A place in `lane` for a try of the source `keys` (widest first), whose
  // wait for its turn ends at `deadline` (by default the lanes' whole wait
  // from now); nothing when the room is full and the try's own source holds
  // most of it.
  std::optional<Place> enter(Lane lane, std::vector<std::string> keys);
  std::optional<Place> enter(Lane lane, std::vector<std::string> keys, std::chrono::steady_clock::time_point deadline);

  // Places held in a lane; tries of a lane waiting for a turn; tries that
  // lost their place to another source's.
  std::size_t held(Lane lane);
  std::size_t waiting(Lane lane);
  std::uint64_t displaced(Lane lane);

  const LaneLimits& limits() const { return limits_; }

private:
  struct Occupant {
    std::vector<std::string> keys;  // widest first
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t arrived = 0;  // order of entry in its lane
    bool in_room = false;       // holds its place (false once it lost it or left)
    bool granted = false;  // its check runs in a turn (it can no longer lose its place)
    bool own = false;  // one of the known lane's own turns
  };
  struct KeyState {
    std::size_t held = 0;         // places of the key in its lane
    std::uint64_t last_turn = 0;  // when it was last given a turn (0: never)
  };

  void leave(Lane lane, Occupant& me);
  void remove_locked(std::size_t lane, Occupant& me);  // with lock_ held
  // The try whose place a newcomer of `keys` takes in a full room; nothing
  // when the newcomer's own source holds most of it. With lock_ held.
  Occupant* displaced_by(std::size_t lane, const std::vector<std::string>& keys) const;
  void take_turn(Lane lane, Occupant& me);
  void give_turn(Lane lane, Occupant& me);
  void hand_out_turns();                   // with lock_ held
  void grant(std::size_t lane, bool own);  // to the lane's next try, with lock_ held
  std::vector<std::uint64_t> rank(std::size_t lane, const Occupant& o) const;
  std::size_t places_of(Lane lane) const;

  LaneLimits limits_;
  std::mutex lock_;
  std::condition_variable turn_given_;
  std::vector<Occupant*> room_[3];
  std::map<std::string, KeyState> keys_[3];  // every key holding a place
  std::deque<Occupant*> waiting_[3];
  std::map<std::string, std::size_t> running_by_key_;
  std::uint64_t arrivals_ = 0;
  std::uint64_t turns_given_ = 0;
  std::uint64_t displaced_[3] = {0, 0, 0};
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
