// A writer for the refusal tally that keeps each write's count of tries and
// the row it rewrote, and can hold a write until the test lets it go: what
// the tally counts meanwhile waits for its next write. Without an inner
// writer it answers row 41; with one it writes through it and answers its row.
#pragma once

#include <future>
#include <mutex>
#include <thread>
#include <optional>
#include <utility>
#include <vector>

#include "auth/refusal_tally.hpp"

namespace quorvel::testing {

class HeldRefusalWriter {
public:
  // (tries, rewritten row: 0 for a new one) of a write.
  using Writes = std::vector<std::pair<long long, long long>>;

  explicit HeldRefusalWriter(auth::GravarRecusas inner = {}) : inner_(std::move(inner)) {}

  auth::GravarRecusas gravar() {
    return [this](const auth::RecusasDoMinuto& r, std::optional<long long> id) {
      std::shared_future<void> gate;
      {
        std::lock_guard g(lock_);
        std::swap(gate, gate_);
      }
      if (gate.valid()) {
        entered_.set_value();
        gate.wait();
      }
      const long long row = inner_ ? inner_(r, id) : 41LL;
      std::lock_guard g(lock_);
      writes_.push_back({r.tentativas, id.value_or(0)});
      return row;
    };
  }
  // The next write waits for release(); held() returns once it waits.
  void hold() {
    std::lock_guard g(lock_);
    opened_ = {};
    entered_ = {};
    gate_ = opened_.get_future().share();
  }
  void held() { entered_.get_future().wait(); }
  void release() { opened_.set_value(); }
  Writes writes() {
    std::lock_guard g(lock_);
    return writes_;
  }
  // Two refusals of one address, the second counted while the first's write
  // is held: the first is written, the second waits for the next write.
  void leave_one_unwritten() {
    const auto count = [this] { auth::contar_recusa("pagina", "10.1.0.1", "vazio", gravar(), 100.0); };
    hold();
    std::thread first(count);
    held();
    count();
    release();
    first.join();
  }

private:
  auth::GravarRecusas inner_;
  std::mutex lock_;
  std::promise<void> opened_, entered_;
  std::shared_future<void> gate_;
  Writes writes_;
};

}  // namespace quorvel::testing
