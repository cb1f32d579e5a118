#include "indicators/care_lines/person_choice.hpp"

#include "common/text.hpp"
#include "indicators/care_lines/config.hpp"
#include "indicators/engine/connection.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_scope.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

void add_riverside_rule(SqlFilter& filter, const std::vector<std::string>& riverside) {
  if (!riverside.empty())
    filter.add("(nu_ine IS NULL OR NOT (nu_ine = ANY($?::TEXT[])))", {pg_text_array(riverside)});
}

SqlFilter linha_cuidado_scope(const std::string& quad, const std::string& report,
                              const std::vector<std::string>& riverside) {
  SqlFilter scope;
  scope.add("quadrimestre = $?", {quad});
  scope.add("report = $?", {report});
  add_riverside_rule(scope, riverside);
  return scope;
}

NominalUniqueOptions linha_cuidado_unique_options(const std::string& report) {
  NominalUniqueOptions unique;
  if (report == "r3_gestacao_puerperio") unique.episode_json_keys = {{"detalhes", "dt_dum"}};
  return unique;
}

void linha_cuidado_reading_settings(db::Cursor& cur) {
  cur.execute("SET LOCAL enable_seqscan = off");
  cur.execute("SET LOCAL enable_nestloop = off");
  cur.execute("SET LOCAL jit = off");
  cur.execute("SET LOCAL work_mem = '32MB'");
}

namespace {

std::string bare_table(const std::string& base) {
  return db::client_table_name(LINHA_CUIDADO_TABLE_PREFIX, db::safe_base_suffix(base));
}

std::string kept_table(const std::string& base) {
  return db::client_table_name(LINHA_CUIDADO_ESCOLHA_PREFIX, db::safe_base_suffix(base));
}

}  // namespace

void keep_linha_cuidado_choice(db::Cursor& cur, const std::string& base, const std::string& quad,
                               const std::string& report) {
  if (!is_linha_cuidado_report(report) || !table_exists(cur, kept_table(base))) return;
  // The list's reading settings for these two statements only: the load's
  // transaction goes on with its own.
  cur.execute(
      "SELECT current_setting('enable_seqscan') AS s, current_setting('enable_nestloop') AS n, "
      "current_setting('jit') AS j, current_setting('work_mem') AS w");
  const ordered_json before = cur.fetchone().value_or(ordered_json::object());
  linha_cuidado_reading_settings(cur);
  const SqlFilter scope = linha_cuidado_scope(quad, report, riverside_ines(cur, base, quad));
  const NominalUniqueOptions options = linha_cuidado_unique_options(report);
  const NominalChoice choice = nominal_unique_choice(cur, bare_table(base), options, scope);
  const std::string mark = nominal_choice_mark(cur, bare_table(base), options, scope);
  cur.execute("INSERT INTO public." + db::quote_ident(kept_table(base)) +
                  " (quadrimestre, report, escopo, marca, ids, total) VALUES ($1, $2, $3, $4, $5::BIGINT[], $6) "
                  "ON CONFLICT (quadrimestre, report) DO UPDATE SET escopo = EXCLUDED.escopo, "
                  "marca = EXCLUDED.marca, ids = EXCLUDED.ids, total = EXCLUDED.total, atualizado_em = NOW()",
              {quad, report, nominal_scope_key(scope), mark, choice.ids, static_cast<long long>(choice.count)});
  cur.execute("SELECT set_config('enable_seqscan', $1, TRUE), set_config('enable_nestloop', $2, TRUE), "
              "set_config('jit', $3, TRUE), set_config('work_mem', $4, TRUE)",
              {before.value("s", std::string("on")), before.value("n", std::string("on")),
               before.value("j", std::string("on")), before.value("w", std::string("4MB"))});
}

std::optional<std::pair<std::string, NominalChoice>> kept_linha_cuidado_choice(db::Cursor& cur,
                                                                               const std::string& base,
                                                                               const std::string& quad,
                                                                               const std::string& report,
                                                                               const SqlFilter& scope) {
  if (!is_linha_cuidado_report(report) || !table_exists(cur, kept_table(base))) return std::nullopt;
  const std::string key = nominal_scope_key(scope);
  cur.execute("SELECT ids::TEXT AS ids, total, marca FROM public." + db::quote_ident(kept_table(base)) +
                  " WHERE quadrimestre = $1 AND report = $2 AND escopo = $3",
              {quad, report, key});
  const auto row = cur.fetchone();
  if (!row) return std::nullopt;
  const NominalUniqueOptions options = linha_cuidado_unique_options(report);
  if (nominal_choice_mark(cur, bare_table(base), options, scope) != row->value("marca", std::string()))
    return std::nullopt;
  NominalChoice choice;
  choice.ids = row->value("ids", std::string("{}"));
  choice.count = common::whole_number(row->value("total", ordered_json())).value_or(0);
  return std::make_pair(key, std::move(choice));
}

}  // namespace quorvel::indicators
