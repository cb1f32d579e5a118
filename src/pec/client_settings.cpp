/*
 * Finds which clients have an active "e-SUS APS" row and reads that row for a single client.
 * active_esus_bases maps each input to the name of its per-client table, asks the catalog in one
 * statement which of those tables exist, probes them in batches through query_batch and turns the
 * table names found back into suffixes. The two single-client readers check that the table exists
 * before they select from it, and esus_config also refuses a row that is not active. Nothing is
 * kept between calls, so a changed row is seen by the next one.
 */
#include "pec/client_settings.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/arrays.hpp"

namespace quorvel::pec {

namespace {

constexpr std::string_view PREFIXO = "rl_integrador";
// Bounds the length of one UNION ALL statement: 130 existing tables are asked in statements of 64,
// 64 and 2.
constexpr std::size_t ACTIVE_ESUS_QUERY_BATCH_SIZE = 64;

// safe_base_suffix of `base`; a suffix made only of underscores is refused
// with "Base vazia." as well.
std::string _base_suffix(std::string_view base) {
  std::string s = db::safe_base_suffix(base);
  // An input that reduces to underscores, such as "___", would otherwise name a table that belongs
  // to no client.
  if (s.find_first_not_of('_') == std::string::npos) throw common::InvalidValue("Base vazia.");
  return s;
}

// A PostgreSQL text[] literal of plain names.
std::string array_literal(const std::vector<std::string>& nomes) { return db::text_array_literal(nomes); }

// The tables of `nomes` that hold an active "e-SUS APS" row. A failing
// statement is split in halves until the unreadable table is alone.
std::set<std::string> query_batch(const std::vector<std::string>& nomes) {
  std::set<std::string> ativos;
  if (nomes.empty()) return ativos;
  std::string sql;
  db::Params params;
  for (std::size_t i = 0; i < nomes.size(); ++i) {
    if (i) sql += " UNION ALL ";
    // A table name cannot be a bound parameter, so it goes in as a quoted identifier; the
    // parameter only sends the same name back as the label of a table that matched.
    sql += "SELECT $" + std::to_string(i + 1) + "::TEXT AS base WHERE EXISTS (SELECT 1 FROM public." +
           db::quote_ident(nomes[i]) + " WHERE descricao = 'e-SUS APS' AND active IS TRUE)";
    params.emplace_back(nomes[i]);
  }
  try {
    db::cursor([&](db::Cursor& cur) {
      cur.execute(sql, params);
      for (auto& row : cur.fetchall()) {
        auto it = row.find("base");
        if (it != row.end() && it->is_string() && !it->get<std::string>().empty()) ativos.insert(it->get<std::string>());
      }
    });
  } catch (...) {
    // A lone table that fails counts as not active. With four names and the third unreadable, the
    // whole statement fails, the first half answers, and the second half fails and splits again,
    // which drops the third and keeps the fourth.
    if (nomes.size() <= 1) return {};
    std::size_t meio = nomes.size() / 2;
    std::vector<std::string> a(nomes.begin(), nomes.begin() + static_cast<std::ptrdiff_t>(meio));
    std::vector<std::string> b(nomes.begin() + static_cast<std::ptrdiff_t>(meio), nomes.end());
    ativos = query_batch(a);
    ativos.merge(query_batch(b));
  }
  return ativos;
}

}  // namespace

std::set<std::string> active_esus_bases(const std::vector<std::string>& bases) {
  // Per-client tables are named as PostgreSQL keeps an unquoted name, so two
  // bases that differ only in ASCII case share one table.
  std::map<std::string, std::vector<std::string>> table_to_base;
  for (const auto& b : bases) {
    std::string sufixo;
    try {
      sufixo = _base_suffix(b);
    } catch (...) {
      continue;
    }
    // Several suffixes can stand behind one table, so each table keeps a list of them, without
    // duplicates.
    auto& lista = table_to_base[db::client_table_name(PREFIXO, sufixo)];
    if (std::find(lista.begin(), lista.end(), sufixo) == lista.end()) lista.push_back(sufixo);
  }
  std::set<std::string> resultado;
  if (table_to_base.empty()) return resultado;

  std::vector<std::string> nomes;
  for (auto& [t, _] : table_to_base) nomes.push_back(t);
  // Missing tables are filtered out here, since one unknown name would fail the whole batch it is
  // in. The relkind letters admit ordinary and partitioned tables, views, materialized views and
  // foreign tables.
  db::Rows rows = db::fetch_all(
      "SELECT candidate.table_name FROM UNNEST($1::TEXT[]) AS candidate(table_name) "
      "JOIN pg_catalog.pg_class AS relation ON relation.relname = candidate.table_name "
      "JOIN pg_catalog.pg_namespace AS namespace ON namespace.oid = relation.relnamespace "
      "WHERE namespace.nspname = 'public' AND relation.relkind IN ('r', 'p', 'v', 'm', 'f')",
      {array_literal(nomes)});
  std::vector<std::string> existentes;
  for (auto& r : rows) {
    auto it = r.find("table_name");
    std::string t = (it != r.end() && it->is_string()) ? it->get<std::string>() : "";
    if (table_to_base.count(t)) existentes.push_back(t);
  }
  for (std::size_t i = 0; i < existentes.size(); i += ACTIVE_ESUS_QUERY_BATCH_SIZE) {
    std::size_t fim = std::min(existentes.size(), i + ACTIVE_ESUS_QUERY_BATCH_SIZE);
    std::vector<std::string> fatia(existentes.begin() + static_cast<std::ptrdiff_t>(i),
                                   existentes.begin() + static_cast<std::ptrdiff_t>(fim));
    for (auto& t : query_batch(fatia)) {
      for (auto& s : table_to_base[t]) resultado.insert(s);
    }
  }
  return resultado;
}

std::optional<db::Row> esus_settings_row(std::string_view base) {
  std::string sufixo = db::safe_base_suffix(base);
  // Selecting from a missing table would be an error, while here it only means that there are no
  // settings.
  if (!db::table_exists(db::client_table_name(PREFIXO, sufixo))) return std::nullopt;
  return db::fetch_one("SELECT * FROM public." + db::client_table(PREFIXO, sufixo) + " WHERE descricao = $1 LIMIT 1",
                       {std::string(DESCRICAO_ESUS)});
}

db::Row esus_config(const nlohmann::ordered_json& base) {
  const std::string sufixo = db::safe_base_suffix(common::to_text(base));
  if (!db::table_exists(db::client_table_name("rl_integrador", sufixo)))
    throw common::UserError("Tabela de conexão e-SUS não encontrada para este cliente.");
  auto row = db::fetch_one("SELECT host, port, sslmode, dbname, username, password, active FROM public." +
                           db::client_table("rl_integrador", sufixo) + " WHERE descricao = 'e-SUS APS' LIMIT 1");
  if (!row) throw common::UserError("Conexão e-SUS APS não cadastrada para este cliente.");
  db::Row config = db::Row::object();
  // The record gets the same seven keys whatever the row holds; a column the row lacks becomes
  // null.
  for (const char* chave : {"host", "port", "sslmode", "dbname", "username", "password", "active"}) {
    auto it = row->find(chave);
    config[chave] = it == row->end() ? nlohmann::ordered_json(nullptr) : *it;
  }
  // Only a JSON true passes: a null or a text such as "true" is refused as inactive.
  if (!(config["active"].is_boolean() && config["active"].get<bool>()))
    throw common::UserError("Conexão e-SUS APS está inativa para este cliente.");
  return config;
}

}  // namespace quorvel::pec
