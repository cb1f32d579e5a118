#include "db/query.hpp"

#include <string>

#include "db/scope.hpp"

namespace quorvel::db {

std::optional<Row> fetch_one(std::string_view query, const Params& params) {
  std::optional<Row> out;
  cursor(false, [&](Cursor& c) { out = c.execute(query, params).fetchone(); });
  return out;
}

std::optional<Row> fetch_one_alone(std::string_view query, const Params& params) {
  std::optional<Row> out;
  cursor(false, [&](Cursor& c) {
    Connection& conn = c.connection();
    if (conn.in_transaction() || conn.autocommit()) {
      out = c.execute(query, params).fetchone();
      return;
    }
    conn.set_autocommit(true);
    struct Restore {
      Connection& conn;
      ~Restore() { conn.set_autocommit(false); }
    } restore{conn};
    out = c.execute(query, params).fetchone();
  });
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
  return row && row->contains("regclass") && !(*row)["regclass"].is_null();
}

}  // namespace quorvel::db
