/*
 * Each helper opens one cursor block, sends its statement there and fills a local result before
 * the block ends and gives up the cursor. Only execute asks the block to commit. The _alone pair
 * switches the connection to autocommit for its one statement, unless a transaction is already
 * open.
 */
#include "db/query.hpp"

#include <functional>
#include <string>

#include "db/error_text.hpp"
#include "db/scope.hpp"

namespace quorvel::db {

std::optional<Row> fetch_one(std::string_view query, const Params& params) {
  std::optional<Row> out;
  cursor(false, [&](Cursor& c) { out = c.execute(query, params).fetchone(); });
  return out;
}

namespace {

// Runs `read` on its own, outside any transaction, unless one is open.
void alone(Cursor& c, const std::function<void()>& read) {
  Connection& conn = c.connection();
  if (conn.in_transaction() || conn.autocommit()) {
    read();
    return;
  }
  conn.set_autocommit(true);
  // Puts transactions back even when read throws, since later blocks of the same request scope use
  // this connection.
  struct Restore {
    Connection& conn;
    ~Restore() { conn.set_autocommit(false); }
  } restore{conn};
  read();
}

}  // namespace

std::optional<Row> fetch_one_alone(std::string_view query, const Params& params) {
  std::optional<Row> out;
  cursor(false, [&](Cursor& c) { alone(c, [&] { out = c.execute(query, params).fetchone(); }); });
  return out;
}

Rows fetch_all_alone(std::string_view query, const Params& params) {
  Rows out;
  cursor(false, [&](Cursor& c) { alone(c, [&] { out = c.execute(query, params).fetchall(); }); });
  return out;
}

Rows fetch_all(std::string_view query, const Params& params) {
  Rows out;
  cursor(false, [&](Cursor& c) { out = c.execute(query, params).fetchall(); });
  return out;
}

void execute(std::string_view query, const Params& params) {
  cursor(true, [&](Cursor& c) { c.execute(query, params); });
}

bool table_exists(std::string_view table) {
  std::string name = "public.";
  name.append(table);
  auto row = fetch_one("SELECT to_regclass($1) AS regclass", {std::move(name)});
  // to_regclass answers NULL for an unknown name instead of failing, so a row comes back either
  // way and its null test decides.
  return row && row->contains("regclass") && !(*row)["regclass"].is_null();
}

bool ready_for_a_pass() {
  try {
    fetch_one_alone("SELECT 1");
  } catch (const std::exception& e) {
    return !put_off_by_outage(e);
  }
  return true;
}

}  // namespace quorvel::db
