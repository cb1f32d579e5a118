/*
 * Reads the steady and the system clock in seconds and adds one shared offset to both, which
 * _avancar_relogio raises; dormir sleeps real time and ignores the offset.
 */
#include "pec/clock.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace quorvel::pec {

namespace {

std::atomic<double>& deslocamento() {
  static std::atomic<double> d{0.0};
  return d;
}

}  // namespace

double _agora() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count() + deslocamento().load();
}

double _agora_unix() {
  using namespace std::chrono;
  // The same offset as in _agora, so that both clocks move by equal amounts.
  return duration<double>(system_clock::now().time_since_epoch()).count() + deslocamento().load();
}

void dormir(double segundos) {
  if (segundos > 0) std::this_thread::sleep_for(std::chrono::duration<double>(segundos));
}

namespace detail {

void _avancar_relogio(double segundos) {
  double d = deslocamento().load();
  deslocamento().store(d + segundos);
}

}  // namespace detail

}  // namespace quorvel::pec
