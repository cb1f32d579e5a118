// Admission of staff password checks. A check costs a deliberate amount of
// work, so only a few run at once ("turns"); a try holds a place in its
// class's room while it waits for its turn and while it is checked, and
// waits at most `turn_wait` for its turn (then it is refused). The sign-in
// route runs on the server's turn workers, so those waits never hold a
// worker that serves pages.
//
// Tries come in four classes of trust ("lanes"), chosen before the user is
// looked up, so the class says nothing about whether a login exists:
//   returning  the try types a login that signed in from this browser (its
//              device token) or from this place (the address) before, and
//              that token or place has not failed too often lately;
//   network    the address's network (an IPv4 /16, an IPv6 /48) saw a
//              successful sign-in of the client's staff lately (a known
//              network, known_places), and none of its ranges is marked;
//   stranger   the rest, unmarked;
//   suspect    one of the address's network ranges is marked by failures.
// Turns go by trust. While tries of several classes wait, the shared turns
// go by the classes' weights (8, 4, 2 and 1 by default: of fifteen turns,
// eight to returning tries, four to known networks, two to strangers, one
// to suspects), interleaved; a class uses every turn the others leave, so
// a quiet server checks any class at full speed, and no class with tries
// waiting goes without turns. Returning tries have two turns of their own
// besides, and known networks one, so that no flood, nor any busy login,
// keeps them waiting for a check to end.
//
// Inside a class the tries' sources take turns in rotation, level by level
// (returning: by login; the others by network, from the widest range down
// to the address): the next turn goes to the source at the head of the
// rotation, which then moves behind the others; a source that starts
// asking joins behind those already waiting, so a new source, or one back
// after a pause, earns no credit for the time it did not ask, and a source
// with many tries waits behind its own, never in front of another's.
//
// Each class has its own room of places (source_rooms): a try that finds
// it full takes the place of the latest waiting try of the class's source
// holding most of it, never a try of another class.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::auth {

// Each class's number indexes the classes' tables; lower is more trusted.
enum class Lane : std::size_t { returning = 0, network = 1, stranger = 2, suspect = 3 };
inline constexpr std::size_t LANES = 4;

// The class's name, for logs and benchmarks.
const char* lane_name(Lane lane);

// Shared turns by default: half the machine's cores, at least two.
std::size_t default_check_turns();

struct LaneLimits {
  std::size_t turns = default_check_turns();  // shared checks running at once
  std::array<std::size_t, LANES> own_turns = {2, 1, 0, 0};  // of a class alone, besides `turns`
  // Shares of the shared turns while several classes wait, by class.
  std::array<std::size_t, LANES> weights = {8, 4, 2, 1};
  // Tries a class's room holds at once, waiting for their turns or checked.
  std::array<std::size_t, LANES> places = {80, 80, 112, 48};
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

  // A place held in a class's room; given back when it goes.
  class Place {
  public:
    Place(Place&& other) noexcept
        : lanes_(std::exchange(other.lanes_, nullptr)), lane_(other.lane_), me_(std::move(other.me_)) {}
    Place& operator=(Place&& other) noexcept;
    ~Place();

    Lane lane() const { return lane_; }
    // The place went to a try of a source that held more of the room: the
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

  // Places held in a class; tries of a class waiting for a turn; tries that
  // lost their place to another source's; turns given to a class.
  std::size_t held(Lane lane);
  std::size_t waiting(Lane lane);
  std::uint64_t displaced(Lane lane);
  std::uint64_t turns_given(Lane lane);

  const LaneLimits& limits() const { return limits_; }

private:
  // A source at one level of a class's rotation: its narrower parts with
  // tries waiting, in turn order, or at the narrowest level its tries.
  struct Node {
    Node* parent = nullptr;
    std::string key;
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
    std::list<Node*> rotation;
    std::deque<Occupant*> tries;
    bool asking() const { return !rotation.empty() || !tries.empty(); }
  };
  struct Occupant {
    std::vector<std::string> keys;  // widest first
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t arrived = 0;  // order of entry in its class
    Node* leaf = nullptr;       // while it waits for its turn
    bool in_room = false;       // holds its place (false once it lost it or left)
    bool granted = false;       // its check runs in a turn (it can no longer lose its place)
    bool own = false;           // one of its class's own turns
  };

  void leave(Lane lane, Occupant& me);
  void remove_locked(std::size_t lane, Occupant& me);  // with lock_ held
  void queue(std::size_t lane, Occupant& me);          // with lock_ held
  void unqueue(Occupant& me);                          // with lock_ held
  static void forget(Node& parent, Node& child);
  Occupant* next_of(std::size_t lane);                 // the rotation's next try, with lock_ held
  std::size_t next_lane();                             // by the weights, with lock_ held
  void take_turn(Lane lane, Occupant& me);
  void give_turn(Lane lane, Occupant& me);
  void hand_out_turns();                   // with lock_ held
  void grant(std::size_t lane, bool own);  // to the class's next try, with lock_ held

  LaneLimits limits_;
  std::mutex lock_;
  std::condition_variable turn_given_;
  std::vector<Occupant*> room_[LANES];
  Node rotation_[LANES];
  std::size_t waiting_[LANES] = {0, 0, 0, 0};
  std::int64_t credit_[LANES] = {0, 0, 0, 0};
  std::uint64_t arrivals_ = 0;
  std::uint64_t displaced_[LANES] = {0, 0, 0, 0};
  std::uint64_t given_[LANES] = {0, 0, 0, 0};
  std::size_t running_ = 0;  // of the shared turns
  std::size_t running_own_[LANES] = {0, 0, 0, 0};
};

// The lanes of this process's staff logins.
CheckLanes& check_lanes();

namespace detail {
// New lanes with these limits for the process (tests; no try may be in flight).
void reset_check_lanes(LaneLimits limits = {});
}  // namespace detail

}  // namespace quorvel::auth
