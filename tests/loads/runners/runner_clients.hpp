// The own database of the runner tests: the load clients, each with exactly
// one "e-SUS APS" row (active or not), and a clock the tests move.
#pragma once

#include <atomic>
#include <memory>

#include "loads/scheduler/clock.hpp"
#include "support/load_clients.hpp"

namespace quorvel::testing {

struct RunnerClients : LoadClients {
  // A client whose first "e-SUS APS" row is `esus`.
  void client(const std::string& base, const std::string& nome, bool esus = true, const std::string& co_ibge = "3550308") {
    add(base, nome, true, true, co_ibge);
    own.exec("DELETE FROM public.rl_integrador_" + base);
    own.exec("INSERT INTO public.rl_integrador_" + base + " VALUES ('e-SUS APS', " + (esus ? "TRUE" : "FALSE") + ")");
  }
};

// A clock in UTC at a moment the test sets.
struct MovableClock {
  std::shared_ptr<std::atomic<long long>> micros = std::make_shared<std::atomic<long long>>(0);
  void set(int y, int mo, int d, int h, int mi) {
    micros->store(loads::from_local(y, mo, d, h, mi, 0, "UTC").time_since_epoch().count());
  }
  loads::Clock clock() const {
    auto p = micros;
    return loads::Clock{[p] { return loads::Instant(std::chrono::microseconds(p->load())); }, "UTC"};
  }
};

}  // namespace quorvel::testing
