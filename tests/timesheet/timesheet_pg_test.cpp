// The time sheet of a hand-made month (May 2024) over a small PEC:
//   professionals 2 and 4 are "Ana Souza" with one CNS (one identity), 3 is "bruno lima";
//   citizens 10 and 11 share a CPF (one person X), 12 has no document, 13 has a CNS (person Y).
//   Individual attendances: 1 (Ana/2, 03/05, citizen 10), 2 (Ana/2, 03/05, 11), 3 (Ana/4, 10/05, 10),
//   4 (bruno, 10/05, 13); vaccinations 1 (bruno, 10/05, 13) and 2 (bruno, 01/06, outside the month);
//   visits 1 (bruno, 15/05, family visit: no citizen) and 2 (bruno, 15/05, visit to citizen 12).
//   Ana's records are of team 0000000101, bruno's of team 0000000202, every record of unit 2345678.
#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <set>

#include "pec/session.hpp"
#include "support/pec_connection_fixture.hpp"
#include "support/synthetic_municipality.hpp"
#include "support/web_fixture.hpp"
#include "support/synthetic_vaccination.hpp"
#include "timesheet/metadata.hpp"
#include "timesheet/report.hpp"
#include "timesheet/routes.hpp"
#include "timesheet/sources.hpp"
#include "timesheet/summary.hpp"
#include "timesheet/vocabulary.hpp"

namespace t = quorvel::timesheet;
using json = nlohmann::ordered_json;
using quorvel::testing::EsusConexaoDb;

namespace {

// Id 1 of the dimensions is the "NÃO INFORMADO" row, and the finalizador columns of the
// attendances all point to it. Both visits store citizen 12; what makes u1 a family visit is its
// type 2 in tb_visita_domiciliar_acs, linked by the form's uuid, and the report must then ignore
// the citizen. The padded name of professional 4 checks trimming, and dates are integers such as
// 20240503.
constexpr const char* ROWS = R"SQL(
INSERT INTO tb_dim_profissional (co_seq_dim_profissional, nu_cns, no_profissional) VALUES (1, NULL, 'NÃO INFORMADO'),
  (2, '700000000000005', 'Ana Souza'), (3, '800000000000001', 'bruno lima'), (4, '700000000000005', ' Ana Souza ');
INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe) VALUES (1, NULL, 'NÃO INFORMADO'),
  (2, '0000000101', 'ESF Centro'), (3, '0000000202', 'ESF Vila');
INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes, no_unidade_saude) VALUES (1, NULL, 'NÃO INFORMADO'), (2, '2345678', 'UBS Centro');
INSERT INTO tb_dim_cbo (co_seq_dim_cbo, nu_cbo, no_cbo) VALUES (1, NULL, 'NÃO INFORMADO'), (2, '223565', 'Enfermeiro');
INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, nu_cpf_cidadao, nu_cns) VALUES
  (10, '52998224725', NULL), (11, '52998224725', NULL), (12, NULL, NULL), (13, NULL, '898000000000013');
INSERT INTO tb_fat_atendimento_individual (co_seq_fat_atd_ind, co_dim_profissional_1, co_dim_equipe_1, co_dim_unidade_saude_1,
  co_dim_cbo_1, co_dim_tempo, co_fat_cidadao_pec, st_conduta_manter_observacao, co_dim_prof_finalizador_obs,
  co_dim_cbo_finalizador_obs, co_dim_ubs_finalizador_obs, co_dim_equipe_finalizador_obs, co_dim_tp_particip_cidadao,
  co_dim_tp_particip_prof_conv, st_nasf, co_mchat_risco, co_mchat_rf_risco) VALUES
  (1, 2, 2, 2, 2, 20240503, 10, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1), (2, 2, 2, 2, 2, 20240503, 11, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1),
  (3, 4, 2, 2, 2, 20240510, 10, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1), (4, 3, 3, 2, 2, 20240510, 13, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1);
INSERT INTO tb_fat_vacinacao (co_seq_fat_vacinacao, co_dim_profissional, co_dim_equipe, co_dim_unidade_saude, co_dim_cbo,
  co_dim_turno, co_dim_tempo, co_fat_cidadao_pec) VALUES (1, 3, 3, 2, 2, 2, 20240510, 13), (2, 3, 3, 2, 2, 2, 20240601, 13);
INSERT INTO tb_fat_visita_domiciliar (co_seq_fat_visita_domiciliar, nu_uuid_ficha, co_dim_profissional, co_dim_equipe,
  co_dim_unidade_saude, co_dim_cbo, co_dim_turno, co_dim_tempo, co_fat_cidadao_pec) VALUES
  (1, 'u1', 3, 3, 2, 2, 3, 20240515, 12), (2, 'u2', 3, 3, 2, 2, 3, 20240515, 12);
INSERT INTO tb_visita_domiciliar_acs (co_seq_visita_domiciliar_acs, co_unico_visita_domiciliar, co_unico_domicilio, co_tipo_visita)
  VALUES (1, 'u1', 'd1', 2), (2, 'u2', 'd1', 1);
)SQL";

// Professionals have only a CNS here, so their identity key is that document with its prefix; ids
// 2 and 4 share it and therefore this key.
constexpr const char* ANA = "cns:700000000000005";
constexpr const char* BRUNO = "cns:800000000000001";

class TimeSheet : public EsusConexaoDb {
protected:
  // Runs once for the whole suite, in this order: ROWS creates no tables, so they must exist
  // before it is inserted. The rows are shared by all the tests of the fixture, and a test that
  // changed them would alter the numbers of the others.
  static void SetUpTestSuite() {
    EsusConexaoDb::SetUpTestSuite();
    quorvel::testing::create_hand_vaccination_pec(pec->name());
    pec->exec(ROWS);
  }
  void SetUp() override {
    EsusConexaoDb::SetUp();
    cliente("_ponto");
    // Keeps a test from working with table metadata cached by an earlier one.
    t::limpar_cache_metadados();
  }
  // No value means no team restriction. An empty list is different: it allows no team, and the
  // report comes out with zeros.
  static t::ReportArgs month(std::optional<std::vector<std::string>> ines = std::nullopt) {
    t::ReportArgs a;
    a.start = "2024-05";
    a.allowed_ines = std::move(ines);
    return a;
  }
  // Repeated is the records that have a citizen minus the monthly distinct ones. Ana's day 3 has 2
  // records of one person seen for the first time: 2, 1, 1 and 2 - 1 = 1. A record without a
  // citizen raises production alone.
  static json cell(long long p, long long d, long long m, long long r) {
    return {{"production", p}, {"daily_distinct", d}, {"monthly_distinct", m}, {"repeated", r}};
  }
  // Totals have the same four measures as a cell; the second name only makes the expectations
  // easier to read.
  static json totals(long long p, long long d, long long m, long long r) { return cell(p, d, m, r); }
};

TEST_F(TimeSheet, HandMadeMonth) {
  const json r = t::build_report("_ponto", month());
  // A month given as "2024-05" is widened to its first and last day, as the integers used by the
  // time columns.
  EXPECT_EQ(r["period"], json({{"start", 20240501}, {"end", 20240531}}));
  // A source counts as available even when it adds nothing to the month: Cadastro individual is
  // listed here but is not among the four record types found below.
  EXPECT_EQ(r["available_sources"],
            json({"Cadastro individual", "Atendimento individual", "Vacinação", "Visita domiciliar e territorial"}));
  EXPECT_EQ(r["missing_sources"].size(), 8u);
  const json& rows = r["calendar"]["rows"];
  // Three professionals have records, but 2 and 4 are one identity. An ASSERT, since the rows are
  // indexed next.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["professional"], "Ana Souza");
  EXPECT_EQ(rows[0]["professional_key"], ANA);
  // Day 3: X twice, the first of the month and one more; day 10: X again.
  EXPECT_EQ(rows[0]["days"], json({{"20240503", cell(2, 1, 1, 1)}, {"20240510", cell(1, 1, 0, 1)}}));
  EXPECT_EQ(rows[1]["professional"], "bruno lima");
  EXPECT_EQ(rows[1]["professional_key"], BRUNO);
  // Day 10: Y's attendance (first) and vaccination; day 15: a visit without citizen and one to citizen 12.
  EXPECT_EQ(rows[1]["days"], json({{"20240510", cell(2, 1, 1, 1)}, {"20240515", cell(2, 1, 1, 0)}}));
  // Sums of the day cells: production 3 + 4, daily 2 + 2, monthly 1 + 2, repeated 2 + 1. The
  // vaccination of 1 June is absent; with it production would be 8.
  EXPECT_EQ(r["calendar"]["totals"], totals(7, 4, 3, 3));
  EXPECT_EQ(r["totals"]["values"], totals(7, 4, 3, 3));
  EXPECT_EQ(r["calendar"]["month"], "2024-05");
  // The calendar lists all the days of May, while a professional's "days" holds only those with
  // records.
  EXPECT_EQ(r["calendar"]["days"].size(), 31u);

  // Collects the rows of the record-type breakdown by label, so the checks below do not depend on
  // their order.
  std::map<std::string, json> types;
  for (const auto& b : r["breakdowns"])
    if (b["key"] == "tipo_ficha")
      for (const auto& row : b["rows"]) types[row["label"].get<std::string>()] = row;
  // Four labels from three sources, because visits are split into those to a family and those to a
  // citizen.
  ASSERT_EQ(types.size(), 4u);
  const auto measures = [](const json& row) {
    return std::vector<long long>{row["total"], row["production"], row["daily_distinct"], row["monthly_distinct"]};
  };
  // Daily distinct is 3: X with Ana on days 3 and 10, and Y with bruno on day 10. Monthly distinct
  // is 2, since X counts only once.
  EXPECT_EQ(measures(types["Atendimento individual"]), (std::vector<long long>{4, 4, 3, 2}));
  // Y is counted once for the day within this type, but not for the month, as the attendance of
  // the same day came first. Daily values of the types therefore add up to 3 + 1 + 0 + 1 = 5 and
  // not to the report's 4, while the monthly ones do add up to 3.
  EXPECT_EQ(measures(types["Vacinação"]), (std::vector<long long>{1, 1, 1, 0}));
  // With no citizen both distinct measures stay at zero, though the visit still counts as
  // production.
  EXPECT_EQ(measures(types["Visita domiciliar à família"]), (std::vector<long long>{1, 1, 0, 0}));
  EXPECT_EQ(measures(types["Visita ao cidadão"]), (std::vector<long long>{1, 1, 1, 1}));

  // Only the unit that has records is offered; the "NÃO INFORMADO" row does not become an option.
  // The value carries a prefix with the kind of code, the label shows the name and the number.
  EXPECT_EQ(r["options"]["unidade"], json::parse(R"([{"value": "cnes:2345678", "label": "UBS Centro · 2345678"}])"));
  EXPECT_EQ(r["options"]["equipe"], json::parse(R"([{"value": "ine:0000000101", "label": "ESF Centro · 0000000101"},
                                                    {"value": "ine:0000000202", "label": "ESF Vila · 0000000202"}])"));
  ASSERT_EQ(r["options"]["profissional"].size(), 2u);
  // Only the start is compared: after the "#" comes a short hash of the identity key, which tells
  // apart people of the same name.
  EXPECT_EQ(r["options"]["profissional"][0]["label"].get<std::string>().rfind("Ana Souza · #", 0), 0u);
  // The arguments ask for no table, and the member is then present but null.
  EXPECT_EQ(r["table"], nullptr);
  // Its own view among the catalogue's, whichever other areas installed theirs before.
  EXPECT_TRUE(std::any_of(r["catalog"].begin(), r["catalog"].end(), [](const json& e) { return e["key"] == "ponto"; }))
      << r["catalog"].dump();
}

TEST_F(TimeSheet, FiltersTeamsAndModes) {
  struct Case {
    // The teams the caller may see, as opposed to the filters, which the user picks. Each case
    // uses one of the two, so its effect is seen alone.
    std::optional<std::vector<std::string>> ines;
    json filters;
    json expected;
  };
  // The first two cases show that first meetings are settled over the whole month and only then
  // filtered: the vaccination alone has monthly 0 and repeated 1. A filter accepts the team's
  // label, not just its "ine:" value. The allowed INEs are trimmed, and for bruno's team the days
  // (2, 1, 1, 1) and (2, 1, 1, 0) add up to (4, 2, 2, 1).
  const std::vector<Case> cases = {
      // The vaccination of day 10 is not Y's first record with bruno: that is the day-10 attendance.
      {std::nullopt, json::parse(R"({"tipo_ficha": ["Vacinação"]})"), totals(1, 1, 0, 1)},
      {std::nullopt, json::parse(R"({"dia": ["15/05/2024"]})"), totals(2, 1, 1, 0)},
      // Ana alone: day 3 (2, 1, 1, 1) and day 10 (1, 1, 0, 1).
      {std::nullopt, json::parse(R"({"equipe": ["ESF Centro"]})"), totals(3, 2, 1, 2)},
      {std::vector<std::string>{"0000000101"}, nullptr, totals(3, 2, 1, 2)},
      {std::vector<std::string>{" 0000000202 "}, nullptr, totals(4, 2, 2, 1)},
      {std::vector<std::string>{}, nullptr, totals(0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    // New arguments for each case, so no filter carries over to the next.
    auto a = month(c.ines);
    a.filters = c.filters;
    EXPECT_EQ(t::build_report("_ponto", a)["totals"]["values"], c.expected) << c.filters.dump();
  }
  auto a = month();
  // The mode is trimmed before it is checked.
  a.mode = " monthly_distinct ";
  // The repeated dimension and the unknown "x" are dropped without an error, which leaves one
  // breakdown.
  a.dimensions = json::array({"profissional", "profissional", "x"});
  const json r = t::build_report("_ponto", a);
  ASSERT_EQ(r["breakdowns"].size(), 1u);
  // The mode chooses which measure fills "total"; the other measures are still reported beside it.
  for (const auto& row : r["breakdowns"][0]["rows"]) EXPECT_EQ(row["total"], row["monthly_distinct"]);
  // Trimming is the only tolerance: a mode in another case is refused, not replaced by a default.
  a.mode = "Production";
  EXPECT_THROW(t::build_report("_ponto", a), quorvel::common::InvalidValue);
}

TEST_F(TimeSheet, FilterOptionsOfOneDimension) {
  t::OptionsArgs a;
  a.dimension = "equipe";
  // A full date is accepted as well, and the totals are those of the whole month.
  a.start = "2024-05-01";
  // The filter names only the team of Ana, yet both teams come back: a dimension's own filter does
  // not narrow its options, or the user could never add a second value.
  a.filters = json::parse(R"({"equipe": ["ine:0000000101"]})");
  const json all = t::build_filter_options("_ponto", a);
  // Ordered by total, highest first, so ESF Vila with 4 precedes ESF Centro with 3.
  EXPECT_EQ(all["options"], json::parse(R"([{"label": "ESF Vila", "filter_value": "ine:0000000202", "total": 4},
                                             {"label": "ESF Centro", "filter_value": "ine:0000000101", "total": 3}])"));
  // The search ignores case: "vila" finds "ESF Vila" and leaves the other team out.
  a.term = "vila";
  EXPECT_EQ(t::build_filter_options("_ponto", a)["options"].size(), 1u);
  // An unknown dimension gives an empty list, and the unreadable start date set with it does not
  // raise an error either.
  a.dimension = "paciente";
  a.start = "nada";
  EXPECT_EQ(t::build_filter_options("_ponto", a)["options"], json::array());
  t::OptionsArgs p;
  p.dimension = "profissional";
  p.start = "2024-05";
  const json professionals = t::build_filter_options("_ponto", p);
  ASSERT_EQ(professionals["options"].size(), 2u);
  // Order by total again: bruno has 4 records and Ana 3, although her name comes first in the
  // alphabet.
  EXPECT_EQ(professionals["options"][0]["filter_value"], BRUNO);
  EXPECT_EQ(professionals["options"][0]["total"], 4);
}

TEST_F(TimeSheet, OneFullQueryPerClientAtATime) {
  // The second request is made from inside the first, which guarantees that the first is still
  // running without needing threads. It also means that a busy client must be refused at once: a
  // call that waited here would never return.
  const json inner = t::_executar_ponto_limitado("_ponto", [] {
    json second;
    try {
      // "ponto" and "_ponto" are the same client, so the missing underscore does not open a second
      // place.
      t::_executar_ponto_limitado("ponto", [] { return json("segunda"); });
      second = "executou";
    } catch (const t::PontoOcupado& e) {
      second = e.what();
    }
    // Another client is served while the first one is still busy, so the limit is per client and
    // not global.
    return json::array({second, t::_executar_ponto_limitado("_outro", [] { return json("outro cliente"); })});
  });
  EXPECT_EQ(inner[0], std::string(t::PONTO_OCUPADO));
  EXPECT_EQ(inner[1], "outro cliente");
  // The error of the query reaches the caller unchanged.
  EXPECT_THROW(t::_executar_ponto_limitado("_ponto", []() -> json { throw std::runtime_error("PEC fora do ar"); }),
               std::runtime_error);
  // Runs only if the place was given back after the normal end and also after the exception;
  // otherwise it would throw PontoOcupado.
  EXPECT_EQ(t::_executar_ponto_limitado("_ponto", [] { return json(1); }), 1);
}

}  // namespace

namespace {

// The report answers the whole analytics view catalogue the page offers (the
// analytics area installs it), with the time sheet's own entry among them.
TEST_F(TimeSheet, ReportCarriesTheWholeViewCatalogue) {
  // Must come before the report is built, so that the views of the other areas are installed when
  // the catalogue is read.
  quorvel::testing::register_subsystems();
  const json r = t::build_report("_ponto", month());
  std::set<std::string> keys;
  json ponto;
  for (const auto& entry : r["catalog"]) {
    keys.insert(entry["key"].get<std::string>());
    // The page needs these members in each entry, so they are checked for every view and not just
    // for the time sheet.
    for (const char* field : {"label", "group", "hint", "unit", "periodo_por_ano", "dimensions", "default_dimensions",
                              "measures", "columns"})
      EXPECT_TRUE(entry.contains(field)) << entry["key"] << " " << field;
    if (entry["key"] == "ponto") ponto = entry;
  }
  const std::set<std::string> expected = {"atendimento", "odontologico", "atendimento_domiciliar",
                                          "atividade_coletiva", "pse", "problemas", "exames", "procedimentos",
                                          "medicamentos", "encaminhamentos", "vacinacao", "visitas", "cadastro",
                                          "ponto", "resumo_producao", "auditoria_pec"};
  EXPECT_EQ(keys, expected);
  // The set above would hide a key listed twice; the count of the raw list shows it.
  EXPECT_EQ(r["catalog"].size(), 16u);
  EXPECT_EQ(ponto["label"], "Relatório de ponto");
  EXPECT_EQ(ponto["mes_independente"], true);
  EXPECT_EQ(ponto["limite_meses"], 1);
  EXPECT_EQ(ponto["dimensions"].size(), 7u);
  EXPECT_EQ(ponto["default_dimensions"], json::array({"profissional", "dia", "periodo", "tipo_ficha"}));
  t::ReportArgs without = month();
  // Leaving the catalogue out gives an empty list, so readers still find the member.
  without.include_catalog = false;
  EXPECT_EQ(t::build_report("_ponto", without)["catalog"], json::array());
}


// The month's identity keys in the form the statement had before its
// citizen documents were matched by membership and map lookups instead of
// joins on computed keys (level "full", a PEC with citizen and professional
// documents): kept here to show the two give the same rows.
std::string former_full_identity(const std::string& source_union, const t::Metadata& metadata) {
  const t::ColumnSet& c = metadata.of("tb_fat_cidadao_pec");
  // The document columns have different names from one PEC to another, and a PEC may have neither;
  // the NULL::TEXT below then stands in, so the statement keeps its shape and its types.
  const auto cpf_col = t::_field(c, {"nu_cpf", "nu_cpf_cidadao"});
  const auto cns_col = t::_field(c, {"nu_cns", "nu_cns_cidadao"});
  const std::string cpf = cpf_col ? t::_normalized_column("c", *cpf_col, 11) : "NULL::TEXT";
  const std::string cns = cns_col ? t::_normalized_column("c", *cns_col, 15) : "NULL::TEXT";
  // Only a positive whole number counts as a master record. Blank, "0" or other text becomes NULL,
  // and the row then falls back on its own documents.
  const std::string master =
      c.count("co_cidadao_master")
          ? "CASE WHEN BTRIM(c.co_cidadao_master::TEXT) ~ '^[1-9][0-9]*$' THEN BTRIM(c.co_cidadao_master::TEXT) END"
          : "NULL::TEXT";
  // Citizens sharing a pec id, CPF or CNS with the month's records are gathered. For each document
  // the richest row decides the key: 2 points for a master record, 1 for a CPF, ties going to the
  // lowest pec_id in text order. A record then takes its key through its pec id, then CPF, then
  // CNS. Joining a prefix to NULL gives NULL, which is how COALESCE skips missing documents. Two
  // citizens with one CPF and no master both end as "cpf:" plus that number. OFFSET 0 keeps the
  // planner from merging the subquery.
  return "WITH pre_raw AS (" + source_union + "), "
         "identity_seed_rows AS (SELECT pec_id, cpf, cns, pec_cpf, pec_cns FROM pre_raw), "
         "identity_seed_pec AS (SELECT DISTINCT pec_id::BIGINT AS pec_id FROM identity_seed_rows WHERE pec_id IS NOT NULL), "
         "identity_seed_cpf AS (SELECT cpf AS doc FROM identity_seed_rows WHERE cpf IS NOT NULL"
         " UNION SELECT pec_cpf FROM identity_seed_rows WHERE pec_cpf IS NOT NULL), "
         "identity_seed_cns AS (SELECT cns AS doc FROM identity_seed_rows WHERE cns IS NOT NULL"
         " UNION SELECT pec_cns FROM identity_seed_rows WHERE pec_cns IS NOT NULL), "
         "identity_people AS (SELECT c.pec_id, c.cpf, c.cns, c.master_id FROM (SELECT c.co_seq_fat_cidadao_pec"
         " AS pec_key, c.co_seq_fat_cidadao_pec::TEXT AS pec_id, " + cpf + " AS cpf, " + cns + " AS cns, " + master +
         " AS master_id FROM public.tb_fat_cidadao_pec c OFFSET 0) c"
         " LEFT JOIN identity_seed_pec seed_pec ON seed_pec.pec_id = c.pec_key"
         " LEFT JOIN identity_seed_cpf seed_cpf ON seed_cpf.doc = c.cpf"
         " LEFT JOIN identity_seed_cns seed_cns ON seed_cns.doc = c.cns"
         " WHERE seed_pec.pec_id IS NOT NULL OR seed_cpf.doc IS NOT NULL OR seed_cns.doc IS NOT NULL), "
         "identity_docs AS (SELECT DISTINCT ON (doc) doc, canonical FROM ("
         "SELECT 'cpf:' || cpf AS doc, COALESCE('master:' || master_id, 'cpf:' || cpf, 'cns:' || cns, 'pec:' || pec_id)"
         " AS canonical, pec_id, ((master_id IS NOT NULL)::INT * 2 + (cpf IS NOT NULL)::INT) AS richness FROM identity_people"
         " UNION ALL SELECT 'cns:' || cns, COALESCE('master:' || master_id, 'cpf:' || cpf, 'cns:' || cns, 'pec:' || pec_id),"
         " pec_id, ((master_id IS NOT NULL)::INT * 2 + (cpf IS NOT NULL)::INT) FROM identity_people) candidates"
         " WHERE doc IS NOT NULL ORDER BY doc, richness DESC, pec_id), "
         "identity_all_docs AS (SELECT doc, canonical FROM identity_docs UNION ALL"
         " SELECT 'pec:' || p.pec_id, COALESCE('master:' || p.master_id, mc.canonical, ms.canonical, 'cpf:' || p.cpf,"
         " 'cns:' || p.cns, 'pec:' || p.pec_id) FROM identity_people p"
         " LEFT JOIN identity_docs mc ON mc.doc = 'cpf:' || p.cpf LEFT JOIN identity_docs ms ON ms.doc = 'cns:' || p.cns), " +
         t::_professional_identity_prefix(metadata, false) + ", "
         "patient_mapped AS (SELECT DISTINCT ON (cand.record_id) cand.record_id, d.canonical FROM ("
         "SELECT record_id, 1 AS priority, 'pec:' || pec_id AS doc FROM pre_raw"
         " UNION ALL SELECT record_id, 2, 'cpf:' || cpf FROM pre_raw"
         " UNION ALL SELECT record_id, 3, 'cns:' || cns FROM pre_raw) cand"
         " JOIN identity_all_docs d ON d.doc = cand.doc WHERE cand.doc IS NOT NULL"
         " ORDER BY cand.record_id, cand.priority, d.canonical DESC), "
         "professional_mapped AS (SELECT DISTINCT ON (p.professional_dim_id) p.professional_dim_id, d.canonical FROM"
         " (SELECT DISTINCT professional_dim_id, prof_cpf, prof_cns FROM pre_raw) p"
         " CROSS JOIN LATERAL (VALUES (1, 'cpf:' || p.prof_cpf), (2, 'cns:' || p.prof_cns)) cand(priority, doc)"
         " JOIN professional_docs d ON d.doc = cand.doc"
         " ORDER BY p.professional_dim_id, cand.priority, d.canonical DESC), "
         "resolved AS (SELECT r.*, COALESCE(ptm.canonical, 'cpf:' || r.cpf, 'cns:' || r.cns, 'pec:' || r.pec_id) AS"
         " patient_key, COALESCE(pm.canonical, 'cpf:' || r.prof_cpf, 'cns:' || r.prof_cns, 'dim:' ||"
         " r.professional_dim_id) AS professional_id FROM pre_raw r"
         " LEFT JOIN patient_mapped ptm ON ptm.record_id = r.record_id"
         " LEFT JOIN professional_mapped pm ON pm.professional_dim_id = r.professional_dim_id"
         ") SELECT x.record_id, x.day, x.professional_id, x.professional_name,"
         " x.professional_name || ' · #' || LEFT(MD5(x.professional_id), 10) AS professional_filter, x.patient_key,"
         " x.type_label, x.period_label, x.unit_label, x.unit_value, x.team_label, x.team_value, x.cbo_label,"
         " x.cbo_value FROM resolved x";
}

// On a synthetic municipality (several citizen rows per person, some sharing
// a CPF or a CNS, some with a master record, some without documents), the
// month's rows with their person and professional keys, and the report's
// summary rows, are those of the former form, for the whole month and
// under a team restriction.
TEST(TimeSheetSynthetic, TheMonthsKeysAndSummaryAreThoseOfTheFormerStatement) {
  quorvel::testing::TempDatabase town("qpontosint");
  quorvel::testing::SyntheticOptions o;
  o.pessoas = 2000;
  // A fixed seed, and an end date on the last day of August 2025, so the month examined below is
  // filled to its end.
  o.seed = 3;
  o.end_date = "2025-08-31";
  o.with_vaccination = true;
  quorvel::testing::generate_synthetic_municipality(town.name(), o);
  auto kw = quorvel::testing::pg_params();
  kw["dbname"] = town.name();
  quorvel::pec::ConexaoPec pec(quorvel::db::Connection::open(quorvel::db::Keywords(kw.begin(), kw.end())), true);
  auto cur = pec.cursor();
  // The former form's estimates run to billions of rows: without JIT its
  // compilation does not take the test's time (the rows are the same).
  cur.execute("SET jit = off");
  const t::Metadata metadata = t::_metadata(cur);
  // The former statement reads this column directly, so the comparison makes no sense on a PEC
  // without it.
  ASSERT_TRUE(metadata.has("tb_fat_cidadao_pec", "co_seq_fat_cidadao_pec"));
  // Rows are dumped to text and sorted, so two statements are equal when they give the same rows
  // the same number of times, in whatever order each returns them.
  auto rows_of = [&](const std::string& sql, const quorvel::db::Params& params) {
    cur.execute(t::number_placeholders(sql), params);
    std::vector<std::string> out;
    for (const auto& r : cur.fetchall()) out.push_back(r.dump());
    std::sort(out.begin(), out.end());
    return out;
  };
  // The smallest INE picks one existing team without relying on the order in which the server
  // returns rows.
  const std::string ine = cur.execute("SELECT MIN(nu_ine) AS ine FROM tb_dim_equipe WHERE nu_ine IS NOT NULL")
                              .fetchone()
                              .value()["ine"]
                              .get<std::string>();
  const std::vector<std::string> dims(t::DEFAULT_DIMENSIONS.begin(), t::DEFAULT_DIMENSIONS.end());
  // First without a restriction, then with a single team.
  for (const auto& ines : {std::optional<std::vector<std::string>>(), std::optional<std::vector<std::string>>({ine})}) {
    SCOPED_TRACE(ines ? "equipe " + ine : "todas as equipes");
    const t::Month month = t::resolve_month("2025-08");
    const auto now = t::_compile_sources(metadata, month, ines, t::IdentityLevel::full);
    // The bare union of the sources, without identity keys, is what the former statement wraps.
    // Each form is run with the parameters of its own compilation, so the placeholders and values
    // stay matched.
    const auto union_only = t::_compile_source_union(metadata, month, ines, t::IdentityLevel::full);
    const std::string former = former_full_identity(union_only.source_sql, metadata);
    const auto rows = rows_of(now.source_sql, now.params);
    // Two empty results would also be equal, so a minimum is required first: more than 500 rows
    // for the whole town, more than 20 for one team.
    ASSERT_GT(rows.size(), ines ? 20u : 500u);
    EXPECT_EQ(rows, rows_of(former, union_only.params));
    // People met again in the month under other records: the keys join them.
    cur.execute("SELECT COUNT(DISTINCT patient_key) AS people, COUNT(patient_key) AS records FROM (" +
                    t::number_placeholders(now.source_sql) + ") x",
                now.params);
    // Both counts skip records with no person key, so visits without a citizen cannot make the
    // difference by themselves.
    const auto counts = cur.fetchone().value();
    EXPECT_LT(counts["people"].get<long long>(), counts["records"].get<long long>());
    // The same summary is put around both statements, so a difference here could only come from
    // the rows or keys they supply.
    EXPECT_EQ(rows_of(t::_summary_query(now.source_sql, "TRUE", dims, "production"), now.params),
              rows_of(t::_summary_query(former, "TRUE", dims, "production"), union_only.params));
  }
  // Ends the transaction that the shared cursor has been working in; the test has nothing to keep.
  pec.rollback();
}

}  // namespace
