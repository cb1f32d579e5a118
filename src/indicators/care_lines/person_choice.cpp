/*
 * Picks out which rows a care-line list chooses from and keeps the choice for the whole
 * municipality between requests. The load works the choice out under the list's reading settings
 * and stores the ids, the total, the scope key and a mark of the rows. A list request gets it back
 * only when its own scope has the same key and the mark, computed again, is unchanged; otherwise
 * it receives nothing and the choice has to be made afresh. Both sides build the options with
 * linha_cuidado_unique_options, on which that comparison depends.
 */
#include "indicators/care_lines/person_choice.hpp"

#include <iterator>

#include "common/text.hpp"
#include "indicators/care_lines/config.hpp"
#include "indicators/engine/connection.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_scope.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

// The IS NULL test is needed: for a null nu_ine the NOT (... = ANY ...) part is null, which would
// drop the row. An empty list adds no condition.
void add_riverside_rule(SqlFilter& filter, const std::vector<std::string>& riverside) {
  if (!riverside.empty())
    filter.add("(nu_ine IS NULL OR NOT (nu_ine = ANY($?::TEXT[])))", {pg_text_array(riverside)});
}

// Its key is stored with the kept choice, so a change in these conditions must be matched by the
// conditions the list request puts on its total filter.
SqlFilter linha_cuidado_scope(const std::string& quad, const std::string& report,
                              const std::vector<std::string>& riverside) {
  SqlFilter scope;
  scope.add("quadrimestre = $?", {quad});
  scope.add("report = $?", {report});
  add_riverside_rule(scope, riverside);
  return scope;
}

// For this one report the key also takes dt_dum from detalhes, so a person with two different
// dates there counts as two episodes. Other reports use the default options.
NominalUniqueOptions linha_cuidado_unique_options(const std::string& report) {
  NominalUniqueOptions unique;
  if (report == "r3_gestacao_puerperio") unique.episode_json_keys = {{"detalhes", "dt_dum"}};
  return unique;
}

namespace {

// The settings a list's statements read under.
constexpr std::pair<const char*, const char*> READING_SETTINGS[] = {
    {"enable_seqscan", "off"}, {"enable_nestloop", "off"}, {"jit", "off"}, {"work_mem", "32MB"}};

// Each reading setting set to its value of `values` for the transaction, in one statement.
void set_reading_settings(db::Cursor& cur, const std::vector<std::string>& values) {
  // set_config is used because SET accepts no bound parameters; its TRUE limits the value to the
  // transaction. Setting i takes parameters 2i + 1 and 2i + 2, so the second one is $3 and $4.
  // `values` must have one entry per setting, in the order of READING_SETTINGS.
  std::string sql = "SELECT ";
  db::Params params;
  for (std::size_t i = 0; i < std::size(READING_SETTINGS); ++i) {
    sql += std::string(i ? ", " : "") + "set_config($" + std::to_string(2 * i + 1) + ", $" + std::to_string(2 * i + 2) +
           ", TRUE)";
    params.emplace_back(READING_SETTINGS[i].first);
    params.emplace_back(values[i]);
  }
  cur.execute(sql, params);
}

std::string bare_table(const std::string& base) {
  return db::client_table_name(LINHA_CUIDADO_TABLE_PREFIX, db::safe_base_suffix(base));
}

std::string kept_table(const std::string& base) {
  return db::client_table_name(LINHA_CUIDADO_ESCOLHA_PREFIX, db::safe_base_suffix(base));
}

}  // namespace

// Applies the values of READING_SETTINGS as they stand.
void linha_cuidado_reading_settings(db::Cursor& cur) {
  std::vector<std::string> values;
  for (const auto& [name, value] : READING_SETTINGS) values.emplace_back(value);
  set_reading_settings(cur, values);
}

// Saves the current settings, applies the list's, makes and stores the choice, then puts the saved
// settings back. Should a statement throw in between, the changed settings last until the
// transaction ends.
void keep_linha_cuidado_choice_in(db::Cursor& cur, const std::string& rows_table, const std::string& kept,
                                  const std::string& quad, const std::string& report,
                                  const std::vector<std::string>& riverside) {
  // The list's reading settings for these statements only: the load's
  // transaction goes on with its own.
  std::string read = "SELECT ";
  db::Params names;
  for (std::size_t i = 0; i < std::size(READING_SETTINGS); ++i) {
    read += std::string(i ? ", " : "") + "current_setting($" + std::to_string(i + 1) + ") AS s" + std::to_string(i);
    names.emplace_back(READING_SETTINGS[i].first);
  }
  cur.execute(read, names);
  const ordered_json current = cur.fetchone().value_or(ordered_json::object());
  std::vector<std::string> before;
  for (std::size_t i = 0; i < std::size(READING_SETTINGS); ++i)
    before.push_back(current.value("s" + std::to_string(i), std::string(READING_SETTINGS[i].second)));
  linha_cuidado_reading_settings(cur);
  const SqlFilter scope = linha_cuidado_scope(quad, report, riverside);
  const NominalUniqueOptions options = linha_cuidado_unique_options(report);
  // The choice and its mark are taken from the same table, options and scope; the later comparison
  // holds only if all three agree.
  const NominalChoice choice = nominal_unique_choice(cur, rows_table, options, scope);
  const std::string mark = nominal_choice_mark(cur, rows_table, options, scope);
  // One choice is kept per quadrimestre and report, and a new load replaces it. The ON CONFLICT
  // clause needs a unique index on that pair.
  cur.execute("INSERT INTO public." + db::quote_ident(kept) +
                  " (quadrimestre, report, escopo, marca, ids, total) VALUES ($1, $2, $3, $4, $5::BIGINT[], $6) "
                  "ON CONFLICT (quadrimestre, report) DO UPDATE SET escopo = EXCLUDED.escopo, "
                  "marca = EXCLUDED.marca, ids = EXCLUDED.ids, total = EXCLUDED.total, atualizado_em = NOW()",
              {quad, report, scope.key(), mark, choice.ids, static_cast<long long>(choice.count)});
  set_reading_settings(cur, before);
}

void keep_linha_cuidado_choice(db::Cursor& cur, const std::string& base, const std::string& quad,
                               const std::string& report) {
  // Per-person reports keep no choice, and a client without the kept-choice table is passed over
  // without an error.
  if (!is_linha_cuidado_report(report) || !table_exists(cur, kept_table(base))) return;
  keep_linha_cuidado_choice_in(cur, bare_table(base), kept_table(base), quad, report, riverside_ines(cur, base, quad));
}

std::optional<std::pair<std::string, NominalChoice>> kept_linha_cuidado_choice(db::Cursor& cur,
                                                                               const std::string& base,
                                                                               const std::string& quad,
                                                                               const std::string& report,
                                                                               const SqlFilter& scope) {
  if (!is_linha_cuidado_report(report) || !table_exists(cur, kept_table(base))) return std::nullopt;
  const std::string key = scope.key();
  cur.execute("SELECT ids::TEXT AS ids, total, marca FROM public." + db::quote_ident(kept_table(base)) +
                  " WHERE quadrimestre = $1 AND report = $2 AND escopo = $3",
              {quad, report, key});
  const auto row = cur.fetchone();
  if (!row) return std::nullopt;
  const NominalUniqueOptions options = linha_cuidado_unique_options(report);
  // A mark that differs means the rows have changed since the choice was stored, so its ids can no
  // longer be used.
  if (nominal_choice_mark(cur, bare_table(base), options, scope) != row->value("marca", std::string()))
    return std::nullopt;
  NominalChoice choice;
  choice.ids = row->value("ids", std::string("{}"));
  choice.count = common::whole_number(row->value("total", ordered_json())).value_or(0);
  return std::make_pair(key, std::move(choice));
}

}  // namespace quorvel::indicators
