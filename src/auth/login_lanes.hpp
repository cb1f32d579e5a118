// Admission of staff password checks. A check costs a deliberate amount of
// work, so only a few run at once ("turns") and only so many tries may hold a
// place to wait for one; a try that finds no place is refused at once.
//
// Tries come in three lanes, chosen before the user is looked up, so the lane
// says nothing about whether a login exists:
//   device   the try carries a device token of the very login it types
//            (device_token), whatever its address;
//   clean    the address and its network ranges have no recent failures;
//   suspect  the rest.
// Each lane has places of its own, and one network range (each that the
// login guard counts: a /24 and a /16, a /64 and a /48) holds only a few
// places of a lane, so neither a flood from a range that has failed before
// nor the first tries of fresh ranges take every place of a clean try. A
// free turn goes to the clean lane first; while both lanes wait, one turn in
// `suspect_turn_every` goes to the suspect lane, so that lane is slowed,
// never stopped. The suspect lane holds at most `suspect_turns` turns at
// once, so a clean try mostly finds one free. Within a lane the turn goes to the first try none of whose
// ranges has a check running (the first try when every one has), so a try
// from elsewhere passes the tries of a range that keeps the turns busy.
// The device lane has `device_turns` turns of its own besides, so a flood
// that looks clean cannot keep it waiting; its places are shared out by
// login (the try's one "range"), so one stolen token cannot fill them. When
// its own turns are busy it takes a free shared turn after the clean lane
// and ahead of the suspect lane.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::auth {

// Each lane's number indexes the lanes' tables.
enum class Lane : std::size_t { clean = 0, suspect = 1, device = 2 };

struct LaneLimits {
  std::size_t turns = 2;                  // checks running at once
  std::size_t suspect_turns = 1;          // of them, in the suspect lane
  std::size_t clean_places = 10;          // tries holding a place, waiting or running
  std::size_t suspect_places = 6;
  std::size_t clean_places_per_range = 4;  // of one network range, in that lane, at each prefix
  std::size_t suspect_places_per_range = 2;
  std::size_t suspect_turn_every = 4;
  std::size_t device_turns = 1;            // of the device lane alone, besides `turns`
  std::size_t device_places = 6;
  std::size_t device_places_per_login = 2;
};

class CheckLanes {
public:
  explicit CheckLanes(LaneLimits limits = {});
  CheckLanes(const CheckLanes&) = delete;
  CheckLanes& operator=(const CheckLanes&) = delete;

  // A place held in a lane; given back when it goes.
  class Place {
  public:
    Place(Place&& other) noexcept
        : lanes_(std::exchange(other.lanes_, nullptr)), lane_(other.lane_), ranges_(std::move(other.ranges_)) {}
    Place& operator=(Place&& other) noexcept;
    ~Place();

    // Waits for a turn, runs `check` in it and answers its result (its
    // exception passes through; the turn is given back either way).
    template <class F>
    auto run(F&& check) -> decltype(check()) {
      Turn turn(*lanes_, lane_, ranges_);
      return check();
    }

  private:
    friend class CheckLanes;
    Place(CheckLanes& lanes, Lane lane, std::vector<std::string> ranges)
        : lanes_(&lanes), lane_(lane), ranges_(std::move(ranges)) {}

    struct Turn {
      Turn(CheckLanes& lanes, Lane lane, const std::vector<std::string>& ranges)
        : lanes(lanes), lane(lane), ranges(ranges), own(lanes.take_turn(lane, ranges)) {}
      ~Turn() { lanes.give_turn(lane, ranges, own); }
      CheckLanes& lanes;
      Lane lane;
      const std::vector<std::string>& ranges;
      bool own;  // one of the device lane's own turns
    };

    CheckLanes* lanes_;
    Lane lane_;
    std::vector<std::string> ranges_;
  };

  // A place in `lane` for a try from the network `ranges` (one text each);
  // nothing when the lane's places or the share of one of the ranges are all
  // taken.
  std::optional<Place> enter(Lane lane, std::vector<std::string> ranges);

  // Places held in a lane; tries of a lane waiting for a turn.
  std::size_t held(Lane lane);
  std::size_t waiting(Lane lane);

  const LaneLimits& limits() const { return limits_; }

private:
  struct Waiter {
    const std::vector<std::string>* ranges;
    bool granted = false;
    bool own = false;
  };

  void leave(Lane lane, const std::vector<std::string>& ranges);
  // Answers whether the turn is one of the device lane's own.
  bool take_turn(Lane lane, const std::vector<std::string>& ranges);
  void give_turn(Lane lane, const std::vector<std::string>& ranges, bool own);
  void hand_out_turns();  // with lock_ held
  void grant(std::size_t lane, bool own);  // to the lane's next try, with lock_ held

  LaneLimits limits_;
  std::mutex lock_;
  std::condition_variable turn_given_;
  std::size_t held_[3] = {0, 0, 0};
  std::map<std::string, std::size_t> held_by_range_[3];
  std::deque<Waiter*> waiting_[3];
  std::map<std::string, std::size_t> running_by_range_;
  std::size_t running_ = 0;  // of the shared turns
  std::size_t running_suspect_ = 0;
  std::size_t running_device_own_ = 0;
  std::size_t clean_in_a_row_ = 0;  // clean turns given while suspect tries waited
};

// The lanes of this process's staff logins.
CheckLanes& check_lanes();

}  // namespace quorvel::auth
