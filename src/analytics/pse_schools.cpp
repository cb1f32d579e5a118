/*
 * Stores each base's agreed INEP codes in public.pse_escolas_pactuadas and marks the schools read
 * from the PEC against such a list. The list goes through db, while the schools come over a
 * separate connection opened for the base. The two sides meet only in the `pactuadas` argument,
 * which the caller supplies. Saving deletes the base's rows and inserts the new ones, so saving an
 * empty list clears it.
 */
#include "analytics/pse_schools.hpp"

#include <set>

#include "analytics/compiler.hpp"
#include "analytics/service.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "db/ddl.hpp"
#include "pec/borrowed_connection.hpp"
#include "pec/client_settings.hpp"
#include "platform/json.hpp"

namespace quorvel::analytics {

namespace {

// The UNIQUE pair backs the ON CONFLICT clause of the save; without it PostgreSQL would reject
// that INSERT.
const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS public.pse_escolas_pactuadas (id BIGSERIAL PRIMARY KEY, base TEXT NOT NULL, nu_inep "
    "TEXT NOT NULL, no_estabelecimento TEXT NOT NULL DEFAULT '', definido_por TEXT NOT NULL DEFAULT '', created_at "
    "TIMESTAMPTZ NOT NULL DEFAULT NOW(), UNIQUE (base, nu_inep))";

// A code sent as a JSON number is turned into text like one sent as a string, and a missing value
// becomes "", which the save skips when it is the code.
std::string item_text(const json& v) {
  if (quorvel::json::is_missing(v)) return "";
  return common::strip(v.is_string() ? v.get<std::string>() : common::to_text(v));
}

}  // namespace

void _ensure_pse_escolas_table() {
  if (!db::changes_allowed()) return;
  db::run_committed({CREATE_TABLE,
                     "CREATE INDEX IF NOT EXISTS idx_pse_escolas_base ON public.pse_escolas_pactuadas (base)"});
}

std::vector<std::string> _pse_escolas_pactuadas(const std::string& base) {
  _ensure_pse_escolas_table();
  std::vector<std::string> out;
  for (const auto& r : db::fetch_all("SELECT nu_inep FROM public.pse_escolas_pactuadas WHERE base = $1 ORDER BY nu_inep",
                                     {base}))
    out.push_back(common::to_text(r["nu_inep"]));
  return out;
}

std::size_t _pse_escolas_salvar(const std::string& base, const json& items, const std::string& login) {
  std::vector<std::pair<std::string, std::string>> kept;
  if (items.is_array()) {
    std::size_t n = 0;
    for (const auto& item : items) {
      // The cap counts examined items, blank ones included: if 10 of the first 2000 have no code,
      // 1990 pairs are kept.
      if (n++ >= PSE_ESCOLAS_MAX_ITENS) break;
      std::string code, name;
      if (item.is_object()) {
        code = item_text(item.contains("inep") ? item["inep"] : json());
        name = item_text(item.contains("escola") ? item["escola"] : json());
      } else {
        code = item_text(item);
      }
      if (!code.empty()) kept.emplace_back(std::move(code), std::move(name));
    }
  }
  _ensure_pse_escolas_table();
  db::cursor(true, [&](db::Cursor& cur) {
    cur.execute("DELETE FROM public.pse_escolas_pactuadas WHERE base = $1", {base});
    for (const auto& [code, name] : kept)
      cur.execute("INSERT INTO public.pse_escolas_pactuadas (base, nu_inep, no_estabelecimento, definido_por) VALUES "
                  "($1, $2, $3, $4) ON CONFLICT (base, nu_inep) DO NOTHING",
                  {base, code, name, login});
  });
  return kept.size();
}

json _pse_escolas_do_municipio(const std::string& base, const std::vector<std::string>& pactuadas) {
  const std::set<std::string> agreed(pactuadas.begin(), pactuadas.end());
  const db::Row config = pec::esus_config(json(base));
  auto conn = connect(base, config);
  json out = json::array();
  try {
    Runner runner(*conn, Runner::Clock::now() + std::chrono::milliseconds(REQUEST_BUDGET_MS));
    // LIMIT 1 holds the scalar subquery to one row; with no active row it yields NULL and no
    // school matches.
    const auto rows = runner.rows(
        "SELECT DISTINCT esc.ds_inep AS inep, esc.no_estabelecimento AS escola FROM public.tb_inep esc JOIN "
        "public.tb_localidade loc ON loc.co_localidade = esc.co_localidade WHERE loc.co_ibge = (SELECT l2.co_ibge FROM "
        "public.tb_adm_municipal am JOIN public.tb_localidade l2 ON am.co_localidade = l2.co_localidade JOIN "
        "public.tb_ator_papel ap ON am.co_ator_papel = ap.co_seq_ator_papel WHERE ap.st_ativo = 1 LIMIT 1) ORDER BY "
        "escola");
    for (const auto& r : rows) {
      const std::string inep = r["inep"].is_null() ? "" : common::to_text(r["inep"]);
      out.push_back({{"inep", inep},
                     {"escola", r["escola"].is_null() ? "" : common::to_text(r["escola"])},
                     {"pactuada", agreed.count(inep) > 0}});
    }
  } catch (...) {
    // The inner try keeps a failed rollback from replacing the query's own error, which the bare
    // throw then passes on.
    try {
      conn->rollback();
    } catch (...) {
      conn->descartar();
    }
    conn->close();
    throw;
  }
  // The rows are already in `out`, so a failed rollback here does not lose the answer.
  try {
    conn->rollback();
  } catch (...) {
    conn->descartar();
  }
  conn->close();
  return out;
}

}  // namespace quorvel::analytics
