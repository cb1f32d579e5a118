// The refusal tally's stop: what it counted and had not written is written
// (a caller's rewrite under way waited for), and counting goes on after it.
// The rows themselves are checked with the public pages' limits
// (tests/public_portal/attempts_test.cpp).
#include "auth/refusal_tally.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace auth = quorvel::auth;

namespace {

// A writer that keeps each write's count of tries and the row it rewrote,
// and answers row 41. After `hold` its next write waits for `release`
// (`held` returns once it waits).
class Writer {
public:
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
      std::lock_guard g(lock_);
      writes_.push_back({r.tentativas, id.value_or(0)});
      return 41LL;
    };
  }
  void hold() {
    std::lock_guard g(lock_);
    opened_ = {};
    entered_ = {};
    gate_ = opened_.get_future().share();
  }
  void held() { entered_.get_future().wait(); }
  void release() { opened_.set_value(); }
  // (tries, rewritten row: 0 for a new one) of every write so far.
  std::vector<std::pair<long long, long long>> writes() {
    std::lock_guard g(lock_);
    return writes_;
  }

private:
  std::mutex lock_;
  std::promise<void> opened_, entered_;
  std::shared_future<void> gate_;
  std::vector<std::pair<long long, long long>> writes_;
};

using Writes = std::vector<std::pair<long long, long long>>;

TEST(RefusalTally, StopWritesWhatCameDuringARewriteAndCountingGoesOnAfterIt) {
  auth::detail::_limpar_registro_de_bloqueios();
  Writer writer;
  const auto count = [&](const char* ip) {
    auth::contar_recusa("pagina", ip, "limite_excedido", writer.gravar(), 100.0);
  };
  // The first refusal writes its row and is held there; the second, meanwhile,
  // only counts.
  writer.hold();
  std::thread first([&] { count("10.1.0.1"); });
  writer.held();
  count("10.1.0.2");
  EXPECT_TRUE(writer.writes().empty());
  // The stop waits for the rewrite under way, then writes the second try.
  std::thread stop([] { auth::descarregar_e_parar_recusas(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  writer.release();
  first.join();
  stop.join();
  EXPECT_EQ(writer.writes(), (Writes{{1, 0}, {2, 41}}));

  // After the stop a refusal is counted in the same row, written by its
  // caller; one that comes during that rewrite is written by the flusher
  // the rewrite started again, within its two seconds.
  writer.hold();
  std::thread third([&] { count("10.1.0.3"); });
  writer.held();
  count("10.1.0.4");
  writer.release();
  third.join();
  for (int i = 0; i < 150 && writer.writes().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(writer.writes(), (Writes{{1, 0}, {2, 41}, {3, 41}, {4, 41}}));
  auth::descarregar_e_parar_recusas();
  EXPECT_EQ(writer.writes().size(), 4u);  // nothing was left to write
}

}  // namespace
