// The aggregate groups of B1 with the population rows taken from what the
// refresh wrote against the statement that reads them back, on a synthetic
// municipality with attendance rows that share the population's groups (a
// later day than the month's end, the same day, no day).
#include "indicators/oral_health/aggregates.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/db.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/oral_health/config.hpp"
#include "indicators/oral_health/denominators.hpp"
#include "pec/session.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_municipality.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
namespace t = quorvel::testing;
using nlohmann::ordered_json;

namespace {

// The groups as key-sorted records in group order, to set side by side.
std::vector<nlohmann::json> comparable(db::Rows rows) {
  std::vector<nlohmann::json> out;
  for (const auto& r : rows) out.push_back(nlohmann::json::parse(r.dump()));
  std::sort(out.begin(), out.end(), [](const nlohmann::json& a, const nlohmann::json& b) { return a.dump() < b.dump(); });
  return out;
}

}  // namespace

TEST(OralHealthAggregates, PopulationGroupsGiveTheGroupsOfTheStatementThatReadsThePopulationBack) {
  t::TempDatabase pec_db("qbucalagg");
  t::SyntheticOptions options;
  options.end_date = "2025-08-31";
  options.pessoas = 3000;
  options.seed = 5;
  options.complete = true;
  t::generate_synthetic_municipality(pec_db.name(), options);
  const auto quad = t::quadrimestre_of(options.end_date);
  t::OwnDatabase own("qbucalaggown");
  {
    db::SchemaMigrationScope scope;
    auto c = db::connect();
    db::Cursor cur(*c);
    o::ensure_orvalis_bucal_tables(cur, "_mun");
    c->commit();
  }
  const std::string nominal = o::bucal_nominal_table("_mun");
  auto params = t::pg_params();
  params["dbname"] = pec_db.name();
  quorvel::pec::ConexaoPec pec(db::Connection::open(db::Keywords(params.begin(), params.end())), true);
  auto conn = db::connect();
  db::Cursor cur(*conn);
  const std::vector<std::string> months = quad.months;

  // A first refresh gives the population's groups; attendance rows are then
  // written into some of them, before the refresh that is compared.
  o::refresh_saude_bucal_b1_populacao_nominal(cur, &pec, "_mun", quad.name, quad.start, quad.end, months, "3550308");
  pec.rollback();
  conn->commit();
  cur.execute("WITH g AS (SELECT DISTINCT competencia, competencia_label, mes, ano, competencia_fim, nu_ine FROM " +
              nominal + " WHERE report = $1) SELECT * FROM g ORDER BY competencia, nu_ine",
              {std::string(o::BUCAL_B1)});
  const db::Rows groups = cur.fetchall();
  ASSERT_GT(groups.size(), 6u);
  for (std::size_t i = 0; i < groups.size(); i += 2) {
    const auto& g = groups[i];
    const char* days[] = {"competencia_fim + 1", "competencia_fim", "NULL::DATE"};
    cur.execute("INSERT INTO " + nominal +
                    " (quadrimestre, report, report_label, competencia, competencia_label, mes, ano, competencia_fim, "
                    "order_by, source_key, dt_registro, nu_cnes, no_unidade_saude, nu_ine, no_equipe, tipo_equipe, "
                    "quantidade, is_numerador, is_denominador) SELECT $1, $2, 'B1', $3, $4, $5::INTEGER, $6::INTEGER, "
                    "$7::DATE, 1, 'atd:' || $8, " + std::string(days[(i / 2) % 3]) +
                    ", 'X1', 'UNIDADE X', $9, 'EQUIPE X', 'x', 2, TRUE, FALSE FROM (SELECT $7::DATE AS competencia_fim) d",
                {quad.name, std::string(o::BUCAL_B1), db::Param::from_json(g["competencia"]),
                 db::Param::from_json(g["competencia_label"]), db::Param::from_json(g["mes"]),
                 db::Param::from_json(g["ano"]), db::Param::from_json(g["competencia_fim"]), std::to_string(i),
                 db::Param::from_json(g["nu_ine"])});
  }
  // A group of attendance rows alone.
  cur.execute("INSERT INTO " + nominal +
                  " (quadrimestre, report, report_label, competencia, competencia_label, mes, ano, competencia_fim, "
                  "order_by, source_key, dt_registro, nu_ine, quantidade, is_numerador) VALUES ($1, $2, 'B1', $3, "
                  "'x', 5, 2025, '2025-05-31', 2, 'atd:sozinho', '2025-05-03', '9999999999', 1, TRUE)",
              {quad.name, std::string(o::BUCAL_B1), months.front()});
  conn->commit();

  o::PopulationGroups population;
  const auto written = o::refresh_saude_bucal_b1_populacao_nominal(cur, &pec, "_mun", quad.name, quad.start, quad.end,
                                                                   months, "3550308", &population);
  pec.rollback();
  ASSERT_GT(written, 0);
  ASSERT_TRUE(population.exact);
  const auto read_back = o::detail::saude_bucal_aggregate_groups(cur, nominal, quad.name, o::BUCAL_B1, months, nullptr);
  const auto merged = o::detail::saude_bucal_aggregate_groups(cur, nominal, quad.name, o::BUCAL_B1, months, &population);
  EXPECT_EQ(read_back.size(), groups.size() + 1);
  EXPECT_EQ(comparable(merged), comparable(read_back));
  // Each of the three days decides a shared group at least once.
  std::size_t attendance_latest = 0;
  for (const auto& r : read_back) attendance_latest += r["nu_cnes"] == "X1" ? 1 : 0;
  EXPECT_GT(attendance_latest, 0u);
  EXPECT_LT(attendance_latest, groups.size() / 2);
  conn->rollback();
}
