#include "db/ddl.hpp"

namespace quorvel::db {

bool changes_allowed() {
  if (db::schema_changes_allowed()) return true;
  db::require_current_schema();
  return false;
}

void run_committed(const std::vector<std::string>& statements) {
  db::cursor(true, [&](db::Cursor& cur) { run_on(cur, statements); });
}

void run_on(db::Cursor& cur, const std::vector<std::string>& statements) {
  for (const auto& sql : statements) cur.execute(sql);
}

void on_dedicated_connection(const std::function<void(db::Cursor&)>& block) {
  auto conn = db::connect();
  try {
    db::Cursor cur(*conn);
    block(cur);
    conn->commit();
  } catch (...) {
    // The block's error is the one to raise; a failing rollback or close of
    // the same broken connection adds nothing to it.
    try {
      conn->rollback();
    } catch (...) {
      // A failing rollback of the broken connection adds nothing to the block's error.
    }
    try {
      conn->close();
    } catch (...) {
      // Nor does a failing close of it.
    }
    throw;
  }
  conn->close();
}

std::uint64_t stable_hash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::uint64_t stable_hash_magnitude(std::string_view text) {
  const std::uint64_t h = stable_hash(text);
  // Two's complement: a value with the top bit set is negative; its magnitude
  // is the complement plus one (INT64_MIN gives 2^63, still representable).
  return (h >> 63) ? (~h + 1) : h;
}

}  // namespace quorvel::db
