// The tables every client gets (integration table with its "e-SUS APS" row,
// report embedding tables), created as the client administration creates them.
#pragma once

#include <string>

#include "db/identifiers.hpp"
#include "db/query.hpp"
#include "pec/settings.hpp"
#include "support/pec_fixture.hpp"
#include "support/pg_test.hpp"
#include "web/admin/client_tables.hpp"

namespace quorvel::testing {

inline void create_client_core_tables(const std::string& base) { quorvel::web::_ensure_client_core_tables(base); }

// The client's active "e-SUS APS" row pointed at `pec` (`base` without its
// leading underscore).
inline void point_integrador_at(const std::string& base, const PecDatabase& pec) {
  const nlohmann::ordered_json st = pec.settings(true);
  db::execute("UPDATE public." + db::quote_ident("rl_integrador_" + base) +
                  " SET host = $1, port = $2, sslmode = $3, dbname = $4, username = $5, password = $6, active = TRUE"
                  " WHERE descricao = 'e-SUS APS'",
              {st["host"].get<std::string>(), st["port"].get<int>(), st["sslmode"].get<std::string>(),
               st["dbname"].get<std::string>(), st["username"].get<std::string>(),
               // The test server trusts loopback; the settings still need a password.
               st["password"].get<std::string>().empty() ? std::string("nao-usada") : st["password"].get<std::string>()});
}

// The client's active "e-SUS APS" row pointed at database `dbname` of the
// test server (`base` without its leading underscore).
inline void point_integrador_at_database(const std::string& base, const std::string& dbname) {
  auto p = pg_params();
  auto get = [&](const char* k, const char* d) { return p.count(k) && !p[k].empty() ? p[k] : std::string(d); };
  db::execute("UPDATE public." + db::quote_ident("rl_integrador_" + base) +
                  " SET host = $1, port = $2, sslmode = 'disable', dbname = $3, username = $4, password = $5,"
                  " active = TRUE WHERE descricao = 'e-SUS APS'",
              {get("host", "127.0.0.1"), std::stoi(get("port", "5432")), dbname, get("user", "postgres"),
               // The test server trusts loopback; the settings still need a password.
               get("password", "nao-usada")});
}

// Points client cidadea's PEC connection at a database that does not exist, runs
// `body`, then points it back: the connection error names the server.
template <class F>
inline void with_missing_pec_database(const PecDatabase& pec, F&& body) {
  db::execute("UPDATE public.rl_integrador_cidadea SET dbname = 'qpec_inexistente' WHERE descricao = 'e-SUS APS'");
  pec::detail::_esquecer_config();
  body();
  point_integrador_at("cidadea", pec);
  pec::detail::_esquecer_config();
}

}  // namespace quorvel::testing
