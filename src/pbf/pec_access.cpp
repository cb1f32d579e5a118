/*
 * Opens a client's PEC session from its stored settings row and runs statements on it. The caller
 * fetches the row with _pbf_esus_config, hands it to _pbf_connect_esus and passes the session to
 * the fetch functions. Both runners first send the SQL through the relaxation, which cuts two
 * known municipality conditions unless an environment variable asks for strict mode. The filter
 * builder obeys the same switch.
 */
#include "pbf/pec_access.hpp"

#include <cstdlib>
#include <stdexcept>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/arrays.hpp"
#include "db/identifiers.hpp"
#include "pbf/values.hpp"
#include "pec/pool.hpp"

namespace quorvel::pbf {

namespace {

// Owns one compiled PCRE2 expression; copying is deleted because two owners would free the same
// code.
class Pattern {
public:
  explicit Pattern(const std::string& pattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &err, &offset, nullptr);
    if (!code_) throw std::logic_error("invalid PBF filter pattern");
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Removal can only shrink the text, so a buffer of the subject's size plus one for the closing
  // zero normally fits at once. If PCRE2 still reports too little room, the overflow option has
  // put the needed length in len and the second pass uses it; any other error throws.
  std::string remove_all(const std::string& subject) const {
    PCRE2_SIZE size = subject.size() + 1;
    std::string out(size, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE len = out.size();
      const int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                      PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
                                      nullptr, reinterpret_cast<PCRE2_SPTR>(""), 0,
                                      reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
      if (rc >= 0) {
        out.resize(len);
        return out;
      }
      if (rc != PCRE2_ERROR_NOMEMORY) throw std::runtime_error("PBF filter relaxation failed");
      out.assign(len + 1, '\0');
    }
    throw std::runtime_error("PBF filter relaxation failed");
  }

private:
  pcre2_code* code_ = nullptr;
};

// The pattern follows the statement text word for word, with free spacing, letter case and
// placeholder number. A statement reworded without this pattern keeps its filter, with no error.
const Pattern& citizen_block() {
  static const Pattern p(
      R"(\s+AND EXISTS\s*\(\s*SELECT 1\s+FROM public\.tb_localidade loc_cidadao_scope\s+)"
      R"(WHERE loc_cidadao_scope\.co_localidade = t2\.co_localidade_endereco\s+)"
      R"(AND loc_cidadao_scope\.co_ibge::TEXT = \$[0-9]+\s*\))");
  return p;
}

// Takes either alias for the unit column, t1 or cadastro, and the column with or without its _1
// ending.
const Pattern& unit_block() {
  static const Pattern p(
      R"(\s+AND EXISTS\s*\(\s*SELECT 1\s+FROM public\.tb_dim_unidade_saude u_scope\s+)"
      R"(INNER JOIN public\.tb_unidade_saude us_scope\s+ON us_scope\.nu_cnes::TEXT = u_scope\.nu_cnes::TEXT\s+)"
      R"(INNER JOIN public\.tb_localidade loc_scope\s+ON loc_scope\.co_localidade = us_scope\.co_localidade_endereco\s+)"
      R"(AND loc_scope\.co_ibge::TEXT = \$[0-9]+\s+)"
      R"(WHERE u_scope\.co_seq_dim_unidade_saude = (?:t1|cadastro)\.co_dim_unidade_saude(?:_1)?\s*\))");
  return p;
}

std::string quoted(const std::string& name) { return db::quote_ident(name); }

}  // namespace

// The types {"int", "text"} give pbf_param_types AS (SELECT $1::int AS p1, $2::text AS p2). The
// names go into the SQL as they stand, so they must be fixed type names in parameter order.
std::string param_types_cte(const std::vector<std::string>& types) {
  std::string sql = "pbf_param_types AS (SELECT ";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) sql += ", ";
    sql += "$" + std::to_string(i + 1) + "::" + types[i] + " AS p" + std::to_string(i + 1);
  }
  return sql + ")";
}

std::string text_array(const std::vector<std::string>& values) { return db::text_array_literal(values); }

db::Row _pbf_esus_config(const std::string& base) {
  const std::string table = db::client_table_name("rl_integrador", base);
  if (!db::table_exists(table)) throw common::UserError("Tabela de conexoes nao encontrada.");
  auto row = db::fetch_one("SELECT * FROM " + quoted("public") + "." + quoted(table) +
                               " WHERE descricao = 'e-SUS APS' LIMIT 1");
  if (!row) throw common::UserError("Conexao e-SUS APS nao encontrada.");
  return *row;
}

// The commit matters: PostgreSQL undoes a plain SET when its transaction rolls back. Errors are
// swallowed, so a session that refuses the limits is still used, with the limits it had.
void _pbf_apply_query_timeouts(pec::Conexao& conn) {
  try {
    auto cur = conn.cursor();
    cur.execute("SET statement_timeout = " + std::to_string(PBF_STAGE_STATEMENT_TIMEOUT_MS));
    cur.execute("SET lock_timeout = " + std::to_string(PBF_STAGE_LOCK_TIMEOUT_MS));
    conn.commit();
  } catch (...) {
    try {
      conn.rollback();
    } catch (...) {
    }
  }
}

std::unique_ptr<pec::ConexaoPec> _pbf_connect_esus(const db::Row& config, const std::string& base) {
  const std::string trimmed = common::strip(base);
  if (trimmed.empty()) throw common::UserError("Cliente/base nao identificado para conectar ao e-SUS.");
  pec::OpcoesDedicada options;
  options.motivo = "PBF em uso";
  options.somente_leitura = true;  // the load only reads the PEC
  auto conn = pec::abrir_dedicada(trimmed, config, PBF_PEC_MODULE, options);
  _pbf_apply_query_timeouts(*conn);
  return conn;
}

// Read anew at each call. Unset means relaxed; " SIM " is stripped and lowered to "sim" and turns
// strict mode on, while a word outside the list leaves it off.
bool _pbf_strict_ibge_filters_enabled() {
  const char* raw = std::getenv("QUORVEL_PBF_STRICT_IBGE_FILTERS");
  if (!raw) return false;
  std::string v = common::strip(raw);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || v == "true" || v == "t" || v == "yes" || v == "sim" || v == "on";
}

// Placeholders keep their numbers, so the caller passes the same parameter list in both modes.
std::string _pbf_relax_extra_ibge_filters(const std::string& query) {
  if (_pbf_strict_ibge_filters_enabled()) return query;
  return unit_block().remove_all(citizen_block().remove_all(query));
}

db::Rows _pbf_fetch_esus(pec::Conexao& conn, const std::string& query, const db::Params& params) {
  auto cur = conn.cursor();
  cur.execute(_pbf_relax_extra_ibge_filters(query), params);
  return cur.fetchall();
}

// The statement must name its result column "value"; no row or another column name gives 0.
long long _pbf_fetch_esus_int(pec::Conexao& conn, const std::string& query, const db::Params& params) {
  auto cur = conn.cursor();
  cur.execute(_pbf_relax_extra_ibge_filters(query), params);
  auto row = cur.fetchone();
  if (!row || !row->contains("value")) return 0;
  return _pbf_int((*row)["value"], 0);
}

std::set<std::string> _esus_columns(pec::Conexao& conn, const std::string& table) {
  std::set<std::string> out;
  auto cur = conn.cursor();
  cur.execute("SELECT column_name FROM information_schema.columns WHERE table_schema = 'public' AND table_name = $1",
              {table});
  for (const auto& row : cur.fetchall())
    out.insert(row["column_name"].is_string() ? row["column_name"].get<std::string>() : "");
  return out;
}

// A direct code column wins over a locality column, and within each list the first match wins.
// With co_ibge present, alias t and param $4, the result compares t's co_ibge as text with $4.
// Relaxed mode returns before the catalogue is asked.
std::string _pbf_ibge_filter_for_table(pec::Conexao& conn, const std::string& table, const std::string& alias,
                                       const std::string& param) {
  if (!_pbf_strict_ibge_filters_enabled()) return "";
  const auto columns = _esus_columns(conn, table);
  for (const char* c : {"co_ibge", "nu_ibge", "co_municipio_ibge", "co_ibge_municipio"})
    if (columns.count(c)) return "AND " + alias + "." + quoted(c) + "::TEXT = " + param;
  for (const char* c : {"co_localidade", "co_localidade_endereco"})
    if (columns.count(c))
      return "\nAND EXISTS (\n    SELECT 1\n    FROM public.tb_localidade loc_scope\n    WHERE loc_scope.co_localidade = " +
             alias + "." + quoted(c) + "\n    AND loc_scope.co_ibge::TEXT = " + param + "\n)\n";
  return "";
}

}  // namespace quorvel::pbf
