/*
 * Turns nominal rows, JSON records keyed by column name, into writes on a nominal table, keeping
 * the first row of each key. Two paths do this: build_nominal_insert_values() materialises the
 * tuples, while upsert_saude_bucal_nominal_rows() leaves the values in the rows and lets a
 * BatchWriter fetch them through a callback. Both rely on the order of nominal_insert_columns(),
 * with `detalhes` last. The remaining functions produce SQL: a delete of replaced M1 keys, quoted
 * code lists, and a municipality filter whose %(co_ibge)s the surrounding query must bind.
 */
#include "indicators/oral_health/nominal_rows.hpp"

#include <regex>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

#include "common/text.hpp"
#include "indicators/engine/team_scope.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// An absent key and a JSON null both read as "", so two rows that lack the same key column still
// compare equal on it.
std::string text_of(const ordered_json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  return common::to_text(*it);
}

template <class Range>
std::vector<BatchRow> build_values(const Range& rows) {
  const auto& cols = nominal_insert_columns();
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  std::vector<BatchRow> out;
  for (const auto& row : rows) {
    auto key = std::make_tuple(text_of(row, "quadrimestre"), text_of(row, "report"), text_of(row, "competencia"),
                               text_of(row, "source_key"));
    // PostgreSQL rejects an ON CONFLICT DO UPDATE statement that would touch one row twice, so
    // repeats must go before tuples are batched.
    if (!seen.insert(key).second) continue;
    BatchRow tuple = batch_row(row, cols);
    // back() is `detalhes` only while that column stays last in nominal_insert_columns().
    ordered_json& detalhes = tuple.back();
    if (!detalhes.is_object() || detalhes.empty()) detalhes = ordered_json::object();
    out.push_back(std::move(tuple));
  }
  return out;
}

// Where the four key columns sit among the insert columns.
constexpr std::size_t kQuadrimestre = 0, kReport = 1, kCompetencia = 3, kSourceKey = 9;

// The whole text must match: "ao" passes, while "", "1a" and "ao.x" fail.
bool plain_identifier(const std::string& s) {
  static const std::regex pattern("[A-Za-z_][A-Za-z0-9_]*");
  return std::regex_match(s, pattern);
}

}  // namespace

const std::vector<std::string>& BUCAL_DENTIST_CBOS() {
  static const std::vector<std::string> v = {"223208", "223293", "223272"};
  return v;
}
const std::vector<std::string>& BUCAL_TSB_CBOS() {
  static const std::vector<std::string> v = {"322405", "322425"};
  return v;
}
const std::vector<std::string>& BUCAL_ASB_CBOS() {
  static const std::vector<std::string> v = {"322415", "322430"};
  return v;
}

// Position matters here: the constants 0, 1, 3 and 9 above point at quadrimestre, report,
// competencia and source_key, and `detalhes` is taken as the last entry. A column added before
// source_key shifts those constants.
const std::vector<BatchColumn>& nominal_insert_columns() {
  static const std::vector<BatchColumn> cols = {
      {"quadrimestre", "text"},   {"report", "text"},          {"report_label", "text"},
      {"competencia", "text"},    {"competencia_label", "text"}, {"mes", "integer"},
      {"ano", "integer"},         {"competencia_fim", "date"},   {"order_by", "bigint"},
      {"source_key", "text"},     {"dt_registro", "date"},       {"co_fat_cidadao_pec", "bigint"},
      {"no_cidadao", "text"},     {"nu_cpf_cidadao", "text"},    {"nu_cns_cidadao", "text"},
      {"dt_nascimento", "date"},  {"idade", "integer"},          {"ds_sexo", "text"},
      {"nu_cnes", "text"},        {"no_unidade_saude", "text"},  {"nu_ine", "text"},
      {"no_equipe", "text"},      {"nu_micro_area", "text"},     {"tipo_equipe", "text"},
      {"no_profissional", "text"}, {"nu_cbo", "text"},           {"co_proced", "text"},
      {"ds_proced", "text"},      {"tipo_registro", "text"},     {"quantidade", "numeric"},
      {"is_numerador", "boolean"}, {"is_denominador", "boolean"}, {"detalhes", "jsonb"}};
  return cols;
}

std::vector<std::string> saude_bucal_nominal_insert_cols() {
  std::vector<std::string> out;
  for (const auto& c : nominal_insert_columns()) out.push_back(c.name);
  return out;
}

std::vector<std::string> emulti_nominal_insert_cols() { return saude_bucal_nominal_insert_cols(); }

std::vector<BatchRow> build_nominal_insert_values(const ordered_json& rows) {
  // A single record is not taken as one row: whatever is not an array gives no tuples.
  if (!rows.is_array()) return {};
  return build_values(rows);
}
std::vector<BatchRow> build_nominal_insert_values(const db::Rows& rows) { return build_values(rows); }

BatchWriter nominal_upsert_writer(const std::string& table_ident, std::size_t page_size) {
  return BatchWriter(table_ident, nominal_insert_columns(), page_size, OnConflict::update_others,
                     {"quadrimestre", "report", "competencia", "source_key"});
}

std::int64_t upsert_saude_bucal_nominal_rows(db::Cursor& cur_local, const std::string& nom_ident, const db::Rows& rows,
                                             std::size_t page_size, const std::function<void(const db::Row&)>& on_kept,
                                             bool* copied, bool keys_usually_stored) {
  // The tuples build_values() gives, read from the rows where they are: the
  // first row of each key, `detalhes` (the last column) an empty record when
  // missing, empty or not a record.
  static const ordered_json empty = ordered_json::object();
  const auto& cols = nominal_insert_columns();
  const std::size_t detalhes = cols.size() - 1;
  RecordColumns find(cols);
  // Each part is written with its length, so that neighbouring texts cannot run together: "ab","c"
  // becomes 2:ab1:c, while "a","bc" becomes 1:a2:bc. Null and absent values become 0: as in
  // text_of().
  auto key_text = [&](const db::Row& row, std::size_t column, std::string& out) {
    const ordered_json* v = find.find(row, column);
    const std::string text = v && !v->is_null() ? common::to_text(*v) : std::string();
    out += std::to_string(text.size());
    out.push_back(':');
    out += text;
  };
  std::unordered_set<std::string> seen;
  seen.reserve(rows.size());
  std::vector<std::size_t> kept;
  kept.reserve(rows.size());
  std::string key;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    key.clear();
    for (std::size_t column : {kQuadrimestre, kReport, kCompetencia, kSourceKey}) key_text(rows[i], column, key);
    if (seen.insert(key).second) kept.push_back(i);
  }
  // Set before the early return, so a call with no rows reports true; otherwise write_new()
  // receives the same pointer.
  if (copied) *copied = true;
  // The callbacks run before any row is written, so a write that throws comes after on_kept has
  // seen all the rows.
  if (on_kept)
    for (std::size_t i : kept) on_kept(rows[i]);
  if (kept.empty()) return 0;
  BatchWriter writer = nominal_upsert_writer(nom_ident, page_size);
  if (keys_usually_stored) writer.expect_stored_keys();
  writer.write_new(
      cur_local, kept.size(),
      [&](std::size_t r, std::size_t c) -> const ordered_json* {
        const ordered_json* v = find.find(rows[kept[r]], c);
        // The callback hands out pointers, so the replacement record is a static that outlives the
        // call.
        if (c == detalhes && (!v || !v->is_object() || v->empty())) return &empty;
        return v;
      },
      copied);
  return static_cast<std::int64_t>(kept.size());
}

// A row names the key it replaces in detalhes.source_key_legada. Rows without a competence month,
// a `detalhes` record or a text legacy key are skipped.
void remover_chaves_legadas_m1(db::Cursor& cur, const std::string& table_ident, const std::string& quad,
                               const db::Rows& rows) {
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& row : rows) {
    const std::string comp = text_of(row, "competencia");
    auto d = row.find("detalhes");
    if (comp.empty() || d == row.end() || !d->is_object()) continue;
    auto legacy = d->find("source_key_legada");
    if (legacy == d->end() || !legacy->is_string()) continue;
    const std::string key = legacy->get<std::string>();
    // Only keys that start with "m1-ac:" are deleted, and a legacy key equal to the row's own
    // source_key is left out, since deleting it would remove the row under its current key.
    if (key.rfind("m1-ac:", 0) != 0 || key == text_of(row, "source_key")) continue;
    pairs.emplace(comp, key);
  }
  if (pairs.empty()) return;
  std::vector<std::string> comps, keys;
  for (const auto& [c, k] : pairs) {
    comps.push_back(c);
    keys.push_back(k);
  }
  // The two arrays are parallel: unnest pairs element i of $2 with element i of $3, so a key is
  // deleted only in the month it was listed with.
  cur.execute("DELETE FROM " + table_ident +
                  " AS n USING unnest($2::TEXT[], $3::TEXT[]) AS l(competencia, source_key) "
                  "WHERE n.quadrimestre = $1 AND n.report = 'm1_media_atendimentos' "
                  "AND n.competencia = l.competencia AND n.source_key = l.source_key",
              {quad, pg_text_array(comps), pg_text_array(keys)});
}

// An empty list gives "", and IN () is a syntax error in PostgreSQL, so callers pass at least one
// value.
std::string _sql_in(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += "'";
    for (char c : values[i]) {
      if (c == '\'') out += "''";
      else out.push_back(c);
    }
    out += "'";
  }
  return out;
}

std::string _dim_unidade_ibge_filter(const std::string& alias, const std::string& column) {
  return _dim_unidade_ibge_filter_any({{alias, column}});
}

std::string _dim_unidade_ibge_filter_any(const std::vector<std::pair<std::string, std::string>>& columns) {
  // No unit column: no municipal restriction (never an empty IN list).
  if (columns.empty()) return "";
  std::string any;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Both names go into the SQL unquoted, so each is checked before it is appended.
    if (!plain_identifier(columns[i].first)) throw std::invalid_argument("Alias invalido.");
    if (!plain_identifier(columns[i].second)) throw std::invalid_argument("Coluna invalida.");
    any += (i ? ", " : "") + columns[i].first + "." + columns[i].second;
  }
  // The text starts with AND and must follow an existing condition. With several columns a row
  // passes when at least one of its units lies in the municipality. Both sides of the code
  // comparisons are cast to text, so they need not share a column type.
  return "\n  AND EXISTS (SELECT 1 FROM tb_dim_unidade_saude dus_ibge "
         "JOIN tb_unidade_saude us_ibge ON us_ibge.nu_cnes::TEXT = dus_ibge.nu_cnes::TEXT "
         "JOIN tb_localidade loc_ibge ON loc_ibge.co_localidade = us_ibge.co_localidade_endereco "
         "WHERE dus_ibge.co_seq_dim_unidade_saude IN (" + any + ") AND loc_ibge.co_ibge::TEXT = %(co_ibge)s)";
}

}  // namespace quorvel::indicators
