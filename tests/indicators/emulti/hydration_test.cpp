/*
 * Runs the M1 micro-area hydration against a test PEC database. Registrations are inserted first,
 * then one batch of record rows goes through a single call, and the areas that come back are
 * compared by position with the expected list. The input rows and that list must therefore keep
 * the same order.
 */
#include "indicators/emulti/hydration.hpp"

#include <gtest/gtest.h>

#include "support/engine_world.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;

TEST(EmultiHydration, MicroAreaOfTheRegistrationValidOnTheRecordDate) {
  EngineWorld world;
  // Person 10 has four registrations. For a record of 2025-03-01, number 3 starts one day too
  // late, and number 7, which has neither CNS nor CPF, loses to number 2 although it starts later,
  // so the area is 02.
  world.pec_exec("INSERT INTO tb_fat_cad_individual (co_seq_fat_cad_individual, co_fat_cidadao_pec, nu_cns, "
                 "nu_cpf_cidadao, nu_micro_area, co_dim_tempo, co_dim_tempo_validade, st_ficha_inativa) VALUES "
                 "(1, 10, '700000000000099', NULL, '01', 20240101, 30001231, 0), (2, 10, '700000000000099', NULL, '02', "
                 "20240601, 30001231, 0), "
                 "(3, 10, '700000000000099', NULL, '03', 20250302, 30001231, 0), (7, 10, NULL, NULL, '07', 20240701, 30001231, 0), (4, NULL, '700000000000011', NULL, '04', 20240101, "
                 "30001231, 0), (5, NULL, NULL, '52998224725', '05', 20240101, 30001231, 0), "
                 "(6, 11, '700000000000022', NULL, '06', 20240101, 30001231, 1)");
  auto params = quorvel::testing::pg_params();
  params["dbname"] = world.pec.name();
  quorvel::pec::ConexaoPec conn(db::Connection::open(db::Keywords(params.begin(), params.end())), true);
  auto cur = conn.cursor();
  // Without a fact key, a row is matched by its CNS or CPF, whose punctuation does not matter.
  db::Rows rows = {
      {{"dt_registro", "2025-03-01"}, {"co_fat_cidadao_pec", 10}},                      // highest valid: 02
      {{"dt_registro", "2025-03-01"}, {"co_fat_cidadao_pec", nullptr}, {"nu_cns_cidadao", "700.0000.0000.0011"}},
      {{"dt_registro", "2025-03-01"}, {"nu_cns_cidadao", "70000000000001"}},             // 14 digits, no CPF
      {{"dt_registro", "2025-03-01"}, {"nu_cpf_cidadao", "529.982.247-25"}},
      {{"dt_registro", "2025-03-01"}, {"co_fat_cidadao_pec", 10}, {"nu_micro_area", "99"}},  // kept as it is
      {{"dt_registro", nullptr}, {"co_fat_cidadao_pec", 10}},                            // no date: not sent
      {{"dt_registro", "2025-03-01"}, {"co_fat_cidadao_pec", 11}},                       // inactive registration
      {{"dt_registro", "2025-03-01"}, {"co_fat_cidadao_pec", 10}, {"nu_cns_cidadao", "700000000000011"}},
  };
  auto out = o::hydrate_emulti_m1_micro_area_rows(cur, rows);
  std::vector<std::string> areas;
  // An absent key and a null both become "-". The check has to come before r["nu_micro_area"],
  // since reading an absent key of a const JSON object is undefined behaviour.
  for (const auto& r : out) areas.push_back(r.value("nu_micro_area", ordered_json()).is_null() ? "-" : r["nu_micro_area"].get<std::string>());
  // The fact key decides when present, even with a CNS.
  EXPECT_EQ(areas, (std::vector<std::string>{"02", "04", "-", "05", "99", "-", "-", "02"}));
  EXPECT_FALSE(rows[0].contains("nu_micro_area"));  // the input rows are not changed
  EXPECT_TRUE(o::hydrate_emulti_m1_micro_area_rows(cur, {}).empty());
  EXPECT_EQ(o::detail::valid_digits(" 529.982.247-25 ", 11), std::optional<std::string>("52998224725"));
}
