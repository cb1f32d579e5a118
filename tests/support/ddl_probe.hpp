// Catalogue probes for the schema tests: what a table looks like in the own
// database (schema public), read through the database layer.
#pragma once

#include <map>
#include <set>
#include <string>

#include "db/db.hpp"

namespace quorvel::testing::ddl {

struct Column {
  std::string type;      // information_schema data_type, e.g. "text", "ARRAY"
  bool nullable = true;
  std::string default_;  // column_default, "" when none
};

inline std::map<std::string, Column> columns(const std::string& table) {
  std::map<std::string, Column> out;
  for (const auto& r : db::fetch_all(
           "SELECT column_name, data_type, is_nullable, COALESCE(column_default, '') AS d "
           "FROM information_schema.columns WHERE table_schema = 'public' AND table_name = $1",
           {table})) {
    out[r["column_name"].get<std::string>()] =
        Column{r["data_type"].get<std::string>(), r["is_nullable"] == "YES", r["d"].get<std::string>()};
  }
  return out;
}

inline std::set<std::string> indexes(const std::string& table) {
  std::set<std::string> out;
  for (const auto& r : db::fetch_all(
           "SELECT indexname FROM pg_indexes WHERE schemaname = 'public' AND tablename = $1", {table})) {
    out.insert(r["indexname"].get<std::string>());
  }
  return out;
}

inline std::string index_def(const std::string& index) {
  auto r = db::fetch_one("SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' AND indexname = $1",
                         {index});
  return r ? (*r)["indexdef"].get<std::string>() : "";
}

inline bool exists(const std::string& table) { return db::table_exists(table); }

inline long long count(const std::string& sql, const db::Params& params = {}) {
  auto r = db::fetch_one(sql, params);
  return r ? (*r)["n"].get<long long>() : -1;
}

// The minimal client and user registries other tables refer to (the setup
// wizard creates the real ones).
inline void create_registries(const std::string& extra_client_columns = "") {
  db::execute(
      "CREATE TABLE IF NOT EXISTS public.cd_clientes (id_cliente SERIAL PRIMARY KEY, nome TEXT, alias TEXT, "
      "base TEXT, ativo BOOLEAN DEFAULT TRUE" + extra_client_columns + ")");
  db::execute("CREATE TABLE IF NOT EXISTS public.cd_usuarios (id_usuario SERIAL PRIMARY KEY, login TEXT)");
}

}  // namespace quorvel::testing::ddl
