/*
 * Keeps one process-wide check function in an atomic, stored with release and loaded with acquire,
 * and calls it only for a non-null connection.
 */
#include "db/wait_in_vain.hpp"

#include <atomic>

namespace quorvel::db {

namespace {

std::atomic<WaitInVain>& the_check() {
  static std::atomic<WaitInVain> check{nullptr};
  return check;
}

}  // namespace

void set_wait_in_vain_check(WaitInVain check) { the_check().store(check, std::memory_order_release); }

bool wait_in_vain(pg_conn* connection) {
  const WaitInVain check = the_check().load(std::memory_order_acquire);
  return check && connection && check(connection);
}

}  // namespace quorvel::db
