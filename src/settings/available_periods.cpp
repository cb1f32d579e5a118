/*
 * Collects the periods for which one client has rows in the PostgreSQL tables, gathering them in a
 * set so that a period found in several tables counts once, and returns them sorted by year and
 * number. Both public functions first turn the caller's base into a table suffix and answer an
 * empty list when that fails. Quadrimestres are looked up in stages, with later sources read only
 * while nothing has been found; vigencias merge the results of every source. Each query goes
 * through add_periods, which checks the values again in C++ and treats a failed read as no
 * periods.
 */
#include "settings/available_periods.hpp"

#include <optional>
#include <set>

#include "db/db.hpp"

namespace quorvel::settings {

namespace {

// PostgreSQL patterns of the stored periods (sent as parameters).
constexpr const char* kQuadPattern = "^Q[1-3]\\.[0-9]{4}$";
constexpr const char* kVigenciaPattern = "^[0-9]{6}$";

// A base that cannot be turned into a suffix becomes nullopt here instead of an exception, and
// both callers answer it with an empty list.
std::optional<std::string> client_suffix(const AnyValue& base) {
  try {
    return db::safe_base_suffix(base.text());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Runs one read of distinct periods and adds the valid ones; any error of the
// read leaves the set as it was.
template <class Validate>
void add_periods(std::set<std::string>& out, const std::string& column, const std::string& sql,
                 const db::Params& params, Validate validate) {
  try {
    for (const auto& row : db::fetch_all(sql, params)) {
      // A row without the column is read as JSON null, which has empty text and is therefore
      // dropped by the validator.
      const auto& v = row.contains(column) ? row[column] : nlohmann::ordered_json();
      std::string valid = validate(AnyValue(v));
      // The validator returns the normalized text, or an empty string for a value it rejects. It
      // is stricter than the SQL pattern in places: "000000" matches six digits in the query but
      // is refused by valid_vigencia.
      if (!valid.empty()) out.insert(valid);
    }
  } catch (const std::exception&) {
    // A source that cannot be read adds no periods; the others still count.
  }
}

const std::vector<std::string>& orvalis_tables() {
  static const std::vector<std::string> tables = {
      "orvalis_360_c1",           "orvalis_360_c2",           "orvalis_360_c2_integral", "orvalis_360_c3",
      "orvalis_360_c3_integral",  "orvalis_360_r2_integral",  "orvalis_360_r3_integral", "orvalis_360_p2_integral",
      "orvalis_360_cr2_integral", "orvalis_360_linha_cuidado", "orvalis_360_bucal",      "orvalis_360_bucal_nominal",
      "orvalis_360_emulti",       "orvalis_360_emulti_nominal"};
  return tables;
}

// For these prefixes a row counts only when its published column is true; available_quads adds
// that condition to the query.
bool published_only(const std::string& prefix) {
  static const std::set<std::string> integral = {"orvalis_360_c2_integral",  "orvalis_360_c3_integral",
                                                 "orvalis_360_r2_integral",  "orvalis_360_r3_integral",
                                                 "orvalis_360_p2_integral",  "orvalis_360_cr2_integral"};
  return integral.count(prefix) > 0;
}

// Reads the distinct quadrimestres of a per-client table when it exists; the
// pattern is $1 and `extra_params` follow it.
void add_client_table_quads(std::set<std::string>& out, const std::string& prefix, const std::string& suffix,
                            const std::string& extra_where, const db::Params& extra_params) {
  if (!db::table_exists(db::client_table_name(prefix, suffix))) return;
  try {
    std::string table = db::client_table(prefix, suffix);
    db::Params params{kQuadPattern};
    params.insert(params.end(), extra_params.begin(), extra_params.end());
    // Table names cannot be bound as parameters, so the name and `extra_where` are joined into the
    // SQL text. Keep `extra_where` to fixed text written in the code, numbered from $2, and pass
    // its values through `extra_params`.
    std::string sql = "SELECT DISTINCT quadrimestre FROM public." + table + " WHERE quadrimestre ~ $1" + extra_where;
    add_periods(out, "quadrimestre", sql, params, valid_quad);
  } catch (const std::exception&) {
    // A table whose name cannot be formed adds no periods.
  }
}

}  // namespace

// --- Available periods of a client -----------------------------------------------

std::vector<std::string> available_quads(const AnyValue& base, const std::string& painel) {
  auto suffix = client_suffix(base);
  if (!suffix) return {};
  std::set<std::string> found;
  // The update-control records decide alone whenever they list anything.
  add_periods(found, "quadrimestre",
              "SELECT DISTINCT quadrimestre FROM public.orvalis_360_controle "
              "WHERE base = $1 AND painel = $2 AND quadrimestre ~ $3 "
              "AND (status = 'success' OR last_success_at IS NOT NULL OR finished_at IS NOT NULL)",
              {*suffix, painel, kQuadPattern}, valid_quad);
  // Without control records this panel merges two sources: the client's own table and the shared
  // cache, where the client is picked by the base column.
  if (found.empty() && painel == "tarnel_360") {
    add_client_table_quads(found, "tarnel_360", *suffix, "", {});
    if (db::table_exists("tarnel_360_cache")) {
      add_periods(found, "quadrimestre",
                  "SELECT DISTINCT quadrimestre FROM public.tarnel_360_cache WHERE base = $1 AND quadrimestre ~ $2",
                  {*suffix, kQuadPattern}, valid_quad);
    }
  }
  // Here too the tables are read only when the control records gave nothing. A painel that is
  // neither of the two names gets no fallback.
  if (found.empty() && painel == "orvalis_360") {
    for (const auto& prefix : orvalis_tables()) {
      add_client_table_quads(found, prefix, *suffix, published_only(prefix) ? " AND published IS TRUE" : "", {});
    }
    // This table is filtered by client as well as by name, so the suffix is passed twice: once to
    // form the table name and once as $2.
    add_client_table_quads(found, "cache_cadastro_acompanhamento", *suffix, " AND cliente = $2", {*suffix});
  }
  // The set is ordered as plain text, which puts "Q1.2026" before "Q2.2025"; sorting by (year,
  // number) gives the oldest first.
  return detail::sorted_by(std::vector<std::string>(found.begin(), found.end()), detail::_quad_sort_key);
}

// Unlike available_quads, no source decides alone: control records, dashboard cache and per-client
// tables are all read and their periods united.
std::vector<std::string> available_pbf_vigencias(const AnyValue& base) {
  auto suffix = client_suffix(base);
  if (!suffix) return {};
  std::set<std::string> found;
  if (db::table_exists("pbf_saude_controle")) {
    add_periods(found, "vigencia",
                "SELECT DISTINCT vigencia FROM public.pbf_saude_controle "
                "WHERE base = $1 AND vigencia ~ $2 "
                "AND (status = 'success' OR last_success_at IS NOT NULL OR finished_at IS NOT NULL)",
                {*suffix, kVigenciaPattern}, valid_vigencia);
  }
  if (db::table_exists("pbf_saude_dashboard_cache")) {
    add_periods(found, "vigencia",
                "SELECT DISTINCT vigencia FROM public.pbf_saude_dashboard_cache WHERE base = $1 AND vigencia ~ $2",
                {*suffix, kVigenciaPattern}, valid_vigencia);
  }
  for (const char* prefix : {"cd_beneficiario_pec", "cd_cad_cidadao_pec"}) {
    if (!db::table_exists(db::client_table_name(prefix, *suffix))) continue;
    // The column is renamed to vigencia because add_periods looks the value up in the row by that
    // name.
    add_periods(found, "vigencia",
                "SELECT DISTINCT cd_vigencia AS vigencia FROM public." + db::client_table(prefix, *suffix) +
                    " WHERE cd_vigencia ~ $1",
                {kVigenciaPattern}, valid_vigencia);
  }
  return detail::sorted_by(std::vector<std::string>(found.begin(), found.end()), detail::_vigencia_sort_key);
}

}  // namespace quorvel::settings
