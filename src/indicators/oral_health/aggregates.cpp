/*
 * Rebuilds the aggregate rows of one oral health report: one per competence and team, with
 * numerator, denominator, percentage and classification. The nominal rows are refreshed first
 * where the report calls for it, then grouped by SQL; for two of the reports the denominators are
 * then replaced by those read from the PEC. The finished rows take the place of the stored ones
 * for the same period, report and months. The nominal table must be up to date before the
 * grouping, so the order of these steps matters.
 */
#include "indicators/oral_health/aggregates.hpp"

#include <map>

#include "common/text.hpp"
#include "indicators/c1_c3/classification.hpp"
#include "indicators/engine/batch_writer.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/oral_health/config.hpp"
#include "indicators/oral_health/denominators.hpp"
#include "indicators/oral_health/team_reference.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// The order is a contract with the row built in rebuild_saude_bucal_aggregates: its values carry
// no names and must follow these columns one for one.
const std::vector<BatchColumn>& aggregate_columns() {
  static const std::vector<BatchColumn> cols = {
      {"quadrimestre", "text"}, {"report", "text"},        {"report_label", "text"},      {"competencia", "text"},
      {"competencia_label", "text"}, {"mes", "integer"},   {"ano", "integer"},            {"competencia_inicio", "date"},
      {"competencia_fim", "date"}, {"nu_cnes", "text"},    {"no_unidade_saude", "text"},  {"nu_ine", "text"},
      {"no_equipe", "text"},    {"tipo_equipe", "text"},   {"numerador", "numeric"},      {"denominador", "numeric"},
      {"percentual", "numeric"}, {"classificacao", "text"}, {"nota_peso", "numeric"},     {"detalhes", "jsonb"}};
  return cols;
}

// Null, or a value that gives no whole number, counts as 0.
std::int64_t as_int(const ordered_json& v) {
  if (v.is_null()) return 0;
  auto n = common::whole_number(v);
  return n ? *n : 0;
}

// Null stays null, so that a missing unit or team is not stored as some text.
ordered_json text_or_null(const ordered_json& v) { return v.is_null() ? v : ordered_json(common::to_text(v)); }

// Takes the column from the group's newest row, the higher id winning a tie in day. Given rows of
// 3 and 9 March, the value of the 9th is kept, even when it is null. As the order is the same for
// each column, unit and team come from the same row.
std::string latest(const char* c) {
  return std::string("(ARRAY_AGG(") + c + " ORDER BY dt_registro DESC NULLS LAST, id DESC))[1] AS " + c;
}

}  // namespace

namespace detail {

// B4 counts persons, so one with three numerator rows counts once; its denominator is a plain 0
// here. The other reports sum quantities, and COALESCE turns a group without matching rows into 0
// instead of NULL. An empty month array selects every month. The latest day is read only when
// population groups are to be merged, because the merge compares it.
std::string saude_bucal_aggregate_groups_sql(const std::string& report, const std::string& nominal,
                                             bool without_population) {
  const std::string figures =
      report == BUCAL_B4
          ? "COUNT(DISTINCT " + saude_bucal_nominal_identity_sql(true) + ") FILTER (WHERE is_numerador) AS numerador, "
            "0 AS denominador"
          : std::string("COALESCE(SUM(quantidade) FILTER (WHERE is_numerador), 0) AS numerador, "
                        "COALESCE(SUM(quantidade) FILTER (WHERE is_denominador), 0) AS denominador");
  return "SELECT competencia, competencia_label, mes, ano, nu_ine, MAX(competencia_fim) AS competencia_fim, " +
         latest("nu_cnes") + ", " + latest("no_unidade_saude") + ", " + latest("no_equipe") + ", " +
         latest("tipo_equipe") + ", " + figures + (without_population ? ", MAX(dt_registro) AS dt_registro" : "") +
         " FROM " + nominal +
         " WHERE quadrimestre = $1 AND report = $2 AND (cardinality($3::TEXT[]) = 0 OR competencia = "
         "ANY($3::TEXT[]))" + (without_population ? " AND source_key NOT LIKE 'pop:%'" : "") +
         " GROUP BY competencia, competencia_label, mes, ano, nu_ine";
}

// With the population groups the statement leaves the list-only population
// rows out (they count in neither figure) and the groups stand in for them:
// a group of theirs alone is a row of zero figures, and a group the other
// rows share takes their latest competence end and, when their latest row is
// the group's latest (their rows were written after every other row of the
// report, so a tie in day goes to them), its unit and team.
db::Rows saude_bucal_aggregate_groups(db::Cursor& cur, const std::string& nominal, const std::string& quad,
                                      const std::string& report, const std::vector<std::string>& months,
                                      const PopulationGroups* population) {
  cur.execute(saude_bucal_aggregate_groups_sql(report, nominal, population != nullptr),
              {quad, report, pg_text_array(months)});
  db::Rows rows = cur.fetchall();
  if (!population) return rows;
  std::map<std::string, std::size_t> at;
  // Holds positions, not pointers: the loop below appends rows, which may move the storage.
  for (std::size_t i = 0; i < rows.size(); ++i) at.emplace(population_group_key(rows[i]), i);
  for (const auto& [key, g] : population->groups) {
    auto found = at.find(key);
    if (found == at.end()) {
      rows.push_back({{"competencia", g.competencia}, {"competencia_label", g.competencia_label}, {"mes", g.mes},
                      {"ano", g.ano}, {"nu_ine", g.nu_ine}, {"competencia_fim", g.competencia_fim},
                      {"nu_cnes", g.nu_cnes}, {"no_unidade_saude", g.no_unidade_saude}, {"no_equipe", g.no_equipe},
                      {"tipo_equipe", g.tipo_equipe}, {"numerador", 0}, {"denominador", 0}});
      continue;
    }
    db::Row& row = rows[found->second];
    // The later end wins and a null end gives way to a known one. The comparison is on text, which
    // follows the calendar for dates written year first.
    if (!g.competencia_fim.is_null() &&
        (row["competencia_fim"].is_null() ||
         common::to_text(g.competencia_fim) > common::to_text(row["competencia_fim"])))
      row["competencia_fim"] = g.competencia_fim;
    const ordered_json& day = row["dt_registro"];
    // A tie goes to the population group: with 2024-03-31 on both sides its unit and team are
    // taken. A group without a day wins only over a row that has none either.
    const bool theirs = g.dt_registro.is_null() ? day.is_null()
                                                : day.is_null() || common::to_text(g.dt_registro) >= common::to_text(day);
    if (theirs) {
      row["nu_cnes"] = g.nu_cnes;
      row["no_unidade_saude"] = g.no_unidade_saude;
      row["no_equipe"] = g.no_equipe;
      row["tipo_equipe"] = g.tipo_equipe;
    }
  }
  // The day served the merge alone; without it the rows have the same fields as those read without
  // population groups.
  for (auto& row : rows) row.erase("dt_registro");
  return rows;
}

}  // namespace detail

// The prefix keeps equal numbers of different kinds apart: 'cid:5' is not 'pec:5'. The citizen id
// must be digits without a leading zero, so "0" and "" fall through. With documento_sem_pec a
// person unknown to the PEC is still recognised by a 15-digit CNS or an 11-digit CPF; otherwise
// each such row stands for itself.
std::string saude_bucal_nominal_identity_sql(bool documento_sem_pec) {
  std::string sql = "CASE WHEN COALESCE(detalhes->>'co_cidadao', '') ~ '^[1-9][0-9]*$' THEN 'cid:' || "
                    "(detalhes->>'co_cidadao') WHEN COALESCE(co_fat_cidadao_pec, 0) > 0 THEN 'pec:' || co_fat_cidadao_pec ";
  if (documento_sem_pec)
    sql += "WHEN COALESCE(nu_cns_cidadao, '') ~ '^[0-9]{15}$' THEN 'cns:' || nu_cns_cidadao "
           "WHEN COALESCE(nu_cpf_cidadao, '') ~ '^[0-9]{11}$' THEN 'cpf:' || nu_cpf_cidadao ";
  return sql + "ELSE 'row:' || id END";
}

// Returns the number of aggregate rows handed to the writer, which may be 0. No month list and an
// empty one both select all months in the statements run here.
std::int64_t rebuild_saude_bucal_aggregates(db::Cursor& cur, pec::Conexao* pec, const std::string& base,
                                            const std::string& quad, const std::string& report,
                                            const std::string& start, const std::string& end,
                                            const std::optional<std::vector<std::string>>& months_in,
                                            const std::string& co_ibge) {
  const ordered_json cfg = saude_bucal_config(report);
  const bool b4 = report == BUCAL_B4, linked = report == BUCAL_B1 || b4;
  const std::string agg = bucal_aggregate_table(base), nominal = bucal_nominal_table(base);
  const std::vector<std::string> months = months_in ? *months_in : std::vector<std::string>{};
  const std::string months_param = pg_text_array(months);

  PopulationGroups population;
  // Must run before the grouping, which reads the nominal table and, for B1, may use the groups
  // collected in `population`.
  if (report == BUCAL_B1)
    refresh_saude_bucal_b1_populacao_nominal(cur, pec, base, quad, start, end, months_in, co_ibge, &population);
  if (report == BUCAL_B2) refresh_saude_bucal_b2_passiveis_nominal(cur, pec, base, quad, end, months_in, co_ibge);
  if (b4) refresh_saude_bucal_b4_denominador_nominal(cur, pec, base, quad, start, end, months_in, co_ibge);

  std::map<std::string, ordered_json> records;  // "YYYY-MM|INE", in key order
  // The population groups stand in for their rows only when marked exact and when the month list,
  // if given, is not empty. In the other cases the null pointer makes the statement read those
  // rows from the table itself.
  for (auto& row : detail::saude_bucal_aggregate_groups(cur, nominal, quad, report, months,
                                                        population.exact && (!months_in || !months_in->empty()) ? &population : nullptr)) {
    if (row["nu_ine"].is_null()) continue;  // the aggregate table keeps a team per row
    // The linked denominators are looked up by this same key below, so both sides must build it
    // alike.
    const std::string key = vinculo_key(common::to_text(row["competencia"]), common::to_text(row["nu_ine"]));
    records[key] = std::move(row);
  }

  // Without a PEC connection the figures of the groups stand as they were read.
  if (linked && pec) {
    pec::Cursor pcur = pec->cursor();
    ordered_json vinculos = fetch_saude_bucal_vinculo_denominadores(pcur, report, start, end, co_ibge);
    if (!vinculos.empty()) {
      const Enquadramentos enq = ler_enquadramentos_do_cliente(cur, base);
      vinculos = aplicar_carga_diferenciada_esb(vinculos, enq.mapa, enq.lido);
    }
    for (auto it = vinculos.begin(); it != vinculos.end(); ++it) {
      const ordered_json& e = it.value();
      auto found = records.find(it.key());
      // A team with linked persons but no nominal row still gets a record, with numerator 0, so
      // that its denominator is not lost.
      if (found == records.end()) {
        ordered_json added = e;
        added["numerador"] = 0;
        found = records.emplace(it.key(), std::move(added)).first;
      }
      ordered_json& r = found->second;
      // Replaces the grouped denominator, it does not add to it: a group with 40 and a link count
      // of 180 ends with 180. Teams absent from the linked set keep their grouped figure.
      r["denominador"] = e.value("denominador", ordered_json(0));
      r["total_pessoas_vinculadas"] = e.value("total_pessoas_vinculadas", ordered_json(0));
      r["equipes_referencia"] = e.contains("equipes_referencia") && e["equipes_referencia"].is_array()
                                    ? e["equipes_referencia"]
                                    : ordered_json::array();
      r["carga_horaria"] = e.value("carga_horaria", ordered_json());
    }
  }

  std::vector<BatchRow> values;
  for (auto& [key, row] : records) {
    const double num = bucal_number(row.value("numerador", ordered_json())),
                 den = bucal_number(row.value("denominador", ordered_json()));
    // A team with neither figure gets no row; one stored earlier for it goes with the DELETE
    // below.
    if (num <= 0 && den <= 0) continue;
    // 30 of 120 gives 25 before rounding. A numerator without a denominator keeps its row, at 0.0.
    const double pct = den != 0 ? round_percent(num / den * 100.0) : 0.0;
    ordered_json detalhes = {{"numerador_label", cfg["numerador_label"]}, {"denominador_label", cfg["denominador_label"]}};
    if (linked) {
      const ordered_json carga = row.value("carga_horaria", ordered_json());
      const double total = bucal_number(row.value("total_pessoas_vinculadas", ordered_json()));
      // A workload that is not text, null included, is written as "40".
      detalhes["carga_horaria_esb"] = carga.is_string() ? carga : ordered_json("40");
      detalhes["equipes_referencia"] = row.value("equipes_referencia", ordered_json::array());
      // When no linked total is known the denominator takes its place: total 0 with denominator
      // 180 stores 180.
      detalhes["total_pessoas_vinculadas"] = total > 0 ? total : den;
      detalhes["total_pessoas_consideradas"] = den;
    }
    const std::int64_t mes = as_int(row["mes"]), ano = as_int(row["ano"]);
    char inicio[16];
    // The first day of the month, zero-padded: year 2024 and month 3 give "2024-03-01".
    std::snprintf(inicio, sizeof inicio, "%04lld-%02lld-01", static_cast<long long>(ano), static_cast<long long>(mes));
    values.push_back({quad, report, cfg["label"], row["competencia"], row["competencia_label"], mes, ano,
                      std::string(inicio), row["competencia_fim"], text_or_null(row.value("nu_cnes", ordered_json())),
                      text_or_null(row.value("no_unidade_saude", ordered_json())), row["nu_ine"],
                      text_or_null(row.value("no_equipe", ordered_json())),
                      text_or_null(row.value("tipo_equipe", ordered_json())), num, den, pct,
                      saude_bucal_classificacao(report, pct), cfg.value("nota_peso", 0), detalhes});
  }
  // Deletes under the same period, report and months as the grouping read, so a team that no
  // longer has figures does not linger. It runs even when there is nothing to write.
  cur.execute("DELETE FROM " + agg +
                  " WHERE quadrimestre = $1 AND report = $2 AND (cardinality($3::TEXT[]) = 0 OR competencia = "
                  "ANY($3::TEXT[]))",
              {quad, report, months_param});
  if (!values.empty()) {
    // The four named columns identify a row. `records` holds one entry per competence and team,
    // while period and report are fixed for the call; this matters because PostgreSQL refuses an
    // upsert that updates the same row twice in one statement.
    BatchWriter writer(agg, aggregate_columns(), 1000, OnConflict::update_others,
                       {"quadrimestre", "report", "competencia", "nu_ine"}, {"updated_at"});
    writer.write(cur, values);
  }
  return static_cast<std::int64_t>(values.size());
}

}  // namespace quorvel::indicators
