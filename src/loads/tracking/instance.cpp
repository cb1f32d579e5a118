#include "loads/tracking/instance.hpp"

#include <memory>
#include <mutex>
#include <random>

#include "db/connection.hpp"
#include "loads/scheduler/console.hpp"

namespace quorvel::loads {

namespace {

struct Holder {
  std::mutex lock;
  std::unique_ptr<db::Connection> conn;
};

// Never destroyed: a record may still be written while the process ends.
Holder& holder() {
  static Holder* h = new Holder();
  return *h;
}

}  // namespace

long long process_instance_key() {
  static const long long key = [] {
    std::random_device rd;
    std::uniform_int_distribution<long long> dist(1, (1LL << 62) - 1);
    return dist(rd);
  }();
  return key;
}

std::optional<long long> hold_process_instance() {
  Holder& h = holder();
  std::lock_guard<std::mutex> guard(h.lock);
  const long long key = process_instance_key();
  // The lock is taken again on the held session too: that is also the check
  // that the session is still there (taking a held lock again only counts it).
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (!h.conn || h.conn->closed()) {
        h.conn = db::connect();
        // Told apart from the record sessions, which close when unused.
        h.conn->exec("SET application_name = 'quorvel-cargas-instancia'");
      }
      h.conn->exec("SELECT pg_advisory_lock($1::BIGINT)", {key});
      h.conn->commit();
      return key;
    } catch (const std::exception& e) {
      h.conn.reset();
      if (attempt == 1) say(std::string("Nao foi possivel marcar as execucoes deste processo: ") + e.what());
    }
  }
  return std::nullopt;
}

namespace detail {

void release_process_instance() {
  Holder& h = holder();
  std::lock_guard<std::mutex> guard(h.lock);
  h.conn.reset();
}

}  // namespace detail

}  // namespace quorvel::loads
