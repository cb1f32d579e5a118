// Riverside per-person rows derived from the family-team rows of one
// client: figures worked out by hand from the counts written below.
#include "indicators/special_teams/riverside_derivation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/special_teams/integral_hook.hpp"
#include "indicators/special_teams/riverside_rows.hpp"
#include "indicators/team_catalogue/riverside.hpp"
#include "indicators/team_catalogue/special_reports.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace o = quorvel::indicators;
using Json = nlohmann::ordered_json;
using quorvel::testing::OwnDatabase;

namespace {

// Appended to each table name, so every statement in these tests addresses the tables of this one
// client.
const std::string SUF = "_rio";
const std::string QUAD = "2025Q1";
const std::string LINHA = "orvalis_360_linha_cuidado_rio";

// Fills in the month columns a row does not name. Keys already present win, so a case can override
// any of them.
Json competencia(Json row) {
  const Json base = {{"quadrimestre", QUAD}, {"competencia", "2025-04"}, {"competencia_label", "04/2025"},
                     {"mes", 4},             {"ano", 2025},             {"competencia_fim", "2025-04-30"}};
  for (const auto& [k, v] : base.items())
    if (!row.contains(k)) row[k] = v;
  return row;
}

// Inserts one row whose columns are the keys of the JSON object. Values travel as bound
// parameters, while table and column names are joined into the text because PostgreSQL cannot bind
// identifiers.
void inserir(const std::string& tabela, const Json& row) {
  std::string cols, vals;
  db::Params params;
  for (const auto& [k, v] : row.items()) {
    cols += (cols.empty() ? "" : ", ") + k;
    // The number is taken before the value is pushed, so the first column gets $1 and placeholders
    // stay in step with params.
    vals += (vals.empty() ? "$" : ", $") + std::to_string(params.size() + 1);
    params.push_back(db::Param::from_json(v));
  }
  db::execute("INSERT INTO public." + tabela + " (" + cols + ") VALUES (" + vals + ")", params);
}

// Each test gets a database of its own holding the C2, C3 and care-line tables. A test writes
// family-team rows with inserir, runs derivar for one report key and reads the result back with
// linhas.
class RiversideWorld : public ::testing::Test {
protected:
  OwnDatabase own{"qesfr"};

  void SetUp() override {
    own.set_schema_version();
    db::SchemaMigrationScope scope;
    db::cursor(true, [](db::Cursor& cur) {
      o::ensure_orvalis_c2_table(cur, SUF);
      o::ensure_orvalis_c3_table(cur, SUF);
      o::ensure_orvalis_linha_cuidado_table(cur, SUF);
    });
  }
  // The follow-up hook is set through a free function and is not part of the fixture, so it is
  // cleared here. Otherwise a later test would run with a lambda whose captured locals are gone.
  void TearDown() override { o::definir_para_a_linha(nullptr); }

  // Runs one derivation inside a single cursor block and copies the answer out. An exception
  // passes through to the test, which is how the unknown report key is checked further down.
  o::DerivacaoEsfr derivar(std::string_view chave, const Json& ines, const std::string& suf = SUF) {
    o::DerivacaoEsfr r;
    db::cursor(true, [&](db::Cursor& cur) { r = o::derivar(cur, suf, QUAD, chave, ines); });
    return r;
  }
  // The order by order_by lets a test address a derived row by its position.
  static db::Rows linhas(const std::string& report) {
    return db::fetch_all("SELECT * FROM public." + LINHA + " WHERE report = $1 ORDER BY order_by", {report});
  }
};

// A child with all the counts needed for 100 points. Each test case lowers single counts from
// here, so any loss of points can be traced to the fields it changed.
Json crianca(long order_by, const std::string& ine) {
  return competencia({{"order_by", order_by},        {"nu_ine", ine},          {"dt_nascimento", "2024-06-15"},
                      {"dt_dois_anos", "2026-06-15"}, {"elegivel_indicador", true},
                      {"count_c2_fai_b", 6},         {"count_c2_fai_c", 2},    {"count_c2_fp_c", 2},
                      {"count_c2_fac_c", 1},         {"count_c2_fvdt_c", 1},   {"count_c2_fvdt_total_d", 6},
                      {"count_c2_fvdt_30d_d", 1},    {"count_c2_fvdt_6m_d", 1}, {"count_c2_fv_penta_e", 3},
                      {"count_c2_fv_polio_e", 3},    {"count_c2_fv_scr_scrv_e", 2}, {"count_c2_fv_pneumo_e", 2}});
}

}  // namespace

TEST_F(RiversideWorld, ChildRowsAreRecomputedWithTheirFollowUp) {
  inserir("orvalis_360_c2_rio", crianca(1, "0003"));
  // Not eligible, visits total unknown, one SCR dose short: 25 points only.
  Json b = crianca(2, "0003");
  b["elegivel_indicador"] = false;
  b["motivo_inelegibilidade"] = "Sem cadastro";
  // The derived count_b follows this total: with null the second row no longer shows 6, and the
  // hook below therefore declines it.
  b["count_c2_fvdt_total_d"] = nullptr;
  b["count_c2_fai_c"] = 0;
  // Three of the four vaccines remain complete, which is why count_d is 3 for this child and 4 for
  // the first.
  b["count_c2_fv_scr_scrv_e"] = 1;
  inserir("orvalis_360_c2_rio", b);
  inserir("orvalis_360_c2_rio", crianca(3, "0009"));  // not a riverside team
  // A stale row of the same report. The run must remove it, otherwise the row count checked below
  // would be 3.
  inserir(LINHA, competencia({{"report", "r2_cuidado_infantil"}, {"report_label", "velho"}, {"order_by", 99}}));

  std::vector<std::string> vistos;
  // The hook is called once for each derived row, after the details object exists. A returned
  // value is stored under "integral" in those details, and an empty optional leaves the key out.
  o::definir_para_a_linha([&](std::string_view chave, const Json& linha, const std::optional<std::string>& hoje) {
    vistos.push_back(std::string(chave));
    EXPECT_FALSE(hoje);
    EXPECT_TRUE(linha["detalhes"].is_object());
    if (linha["count_b"] != 6) return std::optional<Json>();
    return std::optional<Json>(Json{{"data_corte", linha["competencia_fim"]}, {"total_alcancadas", 4}});
  });
  // The list holds one real team: codes are trimmed, the repeat is dropped and the blank is
  // ignored. Two rows remain because the child of team 0009 is not read.
  EXPECT_EQ(derivar("r2_cuidado_infantil", Json::array({" 0003 ", "0003", "  "})), (o::DerivacaoEsfr{2, 1, {}}));
  EXPECT_EQ(vistos.size(), 2u);

  const auto r = linhas("r2_cuidado_infantil");
  ASSERT_EQ(r.size(), 2u);
  const auto& a = r[0];
  EXPECT_EQ(a["report_label"], "R2 - Cuidado no desenvolvimento infantil pela eSFR");
  EXPECT_EQ(a["pontos"], 100);
  EXPECT_EQ(a["count_b"], 6);
  EXPECT_EQ(a["count_d"], 4);
  // Age is in whole years at the end of the month: born 2024-06-15, the child has no birthday
  // before 2025-04-30.
  EXPECT_EQ(a["idade"], 0);
  EXPECT_TRUE(a["ds_sexo"].is_null());
  for (const char* p : {"pratica_a_ok", "pratica_b_ok", "pratica_c_ok", "pratica_d_ok"}) EXPECT_EQ(a[p], true) << p;
  // The driver may hand the JSON column back as text or as an object, so both forms are accepted
  // before the fields are read.
  Json det = a["detalhes"].is_string() ? Json::parse(a["detalhes"].get<std::string>()) : a["detalhes"];
  EXPECT_EQ(det["max_pontos"], 100);
  EXPECT_EQ(det["dt_dois_anos"], "2026-06-15");
  EXPECT_EQ(det["penta"], 3);
  EXPECT_EQ(det["integral"]["total_alcancadas"], 4);
  const auto& bb = r[1];
  EXPECT_EQ(bb["pontos"], 25);
  EXPECT_EQ(bb["count_c"], 0);
  EXPECT_EQ(bb["pratica_c_ok"], false);
  EXPECT_EQ(bb["count_d"], 3);
  EXPECT_EQ(bb["pratica_d_ok"], false);
  EXPECT_EQ(bb["elegivel_indicador"], false);
  EXPECT_EQ(bb["motivo_inelegibilidade"], "Sem cadastro");
  det = bb["detalhes"].is_string() ? Json::parse(bb["detalhes"].get<std::string>()) : bb["detalhes"];
  EXPECT_FALSE(det.contains("integral"));

  // The grouped score fragment agrees with the row rule: (100 + 25) / 200.
  const auto s = db::fetch_one("SELECT " + o::SQL_SCORE_R2() +
                               " FROM public.orvalis_360_c2_rio WHERE quadrimestre = $1 AND nu_ine = '0003'",
                               {QUAD});
  EXPECT_EQ((*s)["numerador"], 125);
  EXPECT_EQ((*s)["denominador"], 200);
  EXPECT_EQ((*s)["percentual"], 62.5);
}

// Takes one report through the answers that stop a derivation. Each of them still deletes the
// report's old rows, so figures that can no longer be confirmed are not left on display; only an
// unknown report key leaves the table as it was.
TEST_F(RiversideWorld, WaitingAnswersStillClearTheReport) {
  const Json velho = competencia({{"report", "r3_gestacao_puerperio"}, {"report_label", "velho"}, {"order_by", 99}});
  auto contar = [] { return linhas("r3_gestacao_puerperio").size(); };
  // Three visits are always present. Only the interval between them varies, so it alone decides
  // between points, no points and a held run.
  auto gestacao = [](long order_by, const std::string& ine, bool elegivel, Json intervalo) {
    return competencia({{"order_by", order_by}, {"nu_ine", ine}, {"elegivel_indicador", elegivel},
                        {"count_c3_fvdt_e", 3}, {"count_c3_fvdt_e_intervalo_dias", intervalo}});
  };

  // A null count on a team outside the list, or on a row not eligible, does not hold the run.
  inserir("orvalis_360_c3_rio", gestacao(1, "0003", true, 30));
  inserir("orvalis_360_c3_rio", gestacao(2, "0009", true, nullptr));
  inserir("orvalis_360_c3_rio", gestacao(3, "0003", false, nullptr));
  // Rows 1 and 3 are written, since a row that is not eligible is still derived. Row 2 belongs to
  // a team outside the list.
  EXPECT_EQ(derivar("r3_gestacao_puerperio", Json::array({"0003"})), (o::DerivacaoEsfr{2, 1, {}}));
  const auto r = linhas("r3_gestacao_puerperio");
  EXPECT_EQ(r[0]["pontos"], 10);  // three visits 30 days apart
  EXPECT_EQ(r[0]["visitas_intervalo_dias"], 30);
  EXPECT_EQ(r[1]["pontos"], 0);  // unknown interval reads as 0 days
  EXPECT_EQ(r[1]["count_d"], 3);

  // This row is eligible, belongs to a listed team and has no interval, which together hold the
  // run. Nothing is written, not even for row 1, whose count is known.
  inserir("orvalis_360_c3_rio", gestacao(4, "0003", true, nullptr));
  // The number 7 counts as a team code beside the text "0003", so the answer reports two teams
  // although it wrote no row.
  EXPECT_EQ(derivar("r3_gestacao_puerperio", Json::array({"0003", 7})),
            (o::DerivacaoEsfr{0, 2, "Aguardando nova carga do C correspondente (há linhas sem a contagem que o R usa)."}));
  EXPECT_EQ(contar(), 0u);

  // A missing column is told apart from a missing value: the message now speaks of the count
  // itself and not of rows lacking it.
  db::execute("ALTER TABLE public.orvalis_360_c3_rio DROP COLUMN count_c3_fvdt_e_intervalo_dias");
  inserir(LINHA, velho);
  EXPECT_EQ(derivar("r3_gestacao_puerperio", Json::array({"0003"})),
            (o::DerivacaoEsfr{0, 1, "Aguardando nova carga do C correspondente (falta a contagem que o R usa)."}));
  EXPECT_EQ(contar(), 0u);

  // With the source table gone the run answers with a message instead of an SQL error, and it
  // still clears the report. The number 7 and the text "7 " become the same code, hence one team.
  db::execute("DROP TABLE public.orvalis_360_c2_rio");
  inserir(LINHA, competencia({{"report", "r2_cuidado_infantil"}, {"report_label", "velho"}, {"order_by", 98}}));
  EXPECT_EQ(derivar("r2_cuidado_infantil", Json::array({7, "7 "})),
            (o::DerivacaoEsfr{0, 1, "A carga do c2_cuidado_infantil ainda não gravou dados deste cliente."}));
  EXPECT_TRUE(linhas("r2_cuidado_infantil").empty());

  inserir(LINHA, velho);
  // A list of blanks leaves zero teams. That is an ordinary empty result without a message, and
  // the old row goes as well.
  EXPECT_EQ(derivar("r3_gestacao_puerperio", Json::array({" ", ""})), (o::DerivacaoEsfr{0, 0, {}}));
  EXPECT_EQ(contar(), 0u);

  inserir(LINHA, velho);
  // A key that is not among the derivable reports throws, and the row inserted just above
  // survives, as the count of 1 shows.
  EXPECT_THROW(derivar("r1_mais_acesso", Json::array({"0003"})), std::out_of_range);
  EXPECT_EQ(contar(), 1u);
}

TEST_F(RiversideWorld, CancerPreventionKeepsOnlyTheOwnBandAndCopiesTheChronicRows) {
  // Builds a C7 row that always carries 80 points. No R6 row below shows 80, which proves that the
  // points are worked out again and not copied.
  auto c7 = [](long order_by, Json idade, bool elegivel, bool a, bool b) {
    return competencia({{"report", "c7_prevencao_cancer"}, {"report_label", "C7"}, {"order_by", order_by},
                        {"nu_ine", "0003"}, {"idade", idade}, {"elegivel_indicador", elegivel},
                        {"motivo_inelegibilidade", elegivel ? Json(nullptr) : Json("Sem cadastro")},
                        {"pratica_a_ok", a}, {"pratica_b_ok", b}, {"pratica_c_ok", true}, {"pontos", 80},
                        {"detalhes", db::json_param({{"fonte", "c7"}}).value.dump()}});
  };
  inserir(LINHA, c7(1, 20, true, true, true));      // outside both bands
  inserir(LINHA, c7(2, 30, false, true, false));    // not eligible in C7: its own reason stays
  inserir(LINHA, c7(3, 30, true, false, true));     // band A with only practice B: 0
  inserir(LINHA, c7(4, nullptr, true, true, true)); // no birth date: outside both bands, no failure
  inserir(LINHA, c7(5, 12, true, false, true));     // band B with practice B: 100
  inserir(LINHA, competencia({{"report", "c4_diabetes"}, {"report_label", "C4"}, {"order_by", 6}, {"nu_ine", "0003"},
                              {"idade", 61}, {"ds_sexo", "F"}, {"count_a", 2}, {"pratica_a_ok", true}, {"pontos", 35},
                              {"percentual", 35}, {"elegivel_indicador", true}}));

  // Every C7 row yields an R6 row, including those outside the bands. They are kept as not
  // eligible with a reason and are not dropped.
  EXPECT_EQ(derivar("r6_prevencao_cancer", Json::array({"0003"})), (o::DerivacaoEsfr{5, 1, {}}));
  const auto r = linhas("r6_prevencao_cancer");
  ASSERT_EQ(r.size(), 5u);
  const std::string fora = "Fora das faixas do R6 (9 a 14 e 25 a 64 anos)";
  EXPECT_EQ(r[0]["elegivel_indicador"], false);
  EXPECT_EQ(r[0]["motivo_inelegibilidade"], fora);
  EXPECT_EQ(r[0]["pontos"], 0);
  // Age 20 lies between the two bands, so neither practice A nor practice B applies and both are
  // waived.
  EXPECT_EQ(r[0]["pratica_a_dispensada"], true);
  EXPECT_EQ(r[0]["pratica_b_dispensada"], true);
  // The reason already given by C7 is kept. The band text appears only where the source row was
  // eligible.
  EXPECT_EQ(r[1]["motivo_inelegibilidade"], "Sem cadastro");
  // At age 30 only practice A earns points. Practice B was done in the source but belongs to the
  // other band, so it is reported as not done.
  EXPECT_EQ(r[2]["pontos"], 0);
  EXPECT_EQ(r[2]["pratica_b_ok"], false);
  EXPECT_EQ(r[2]["pratica_c_ok"], true);  // practices c to f are copied
  EXPECT_EQ(r[3]["elegivel_indicador"], false);
  EXPECT_EQ(r[3]["motivo_inelegibilidade"], fora);
  // At age 12 the single practice of the band is worth the full 100, whereas the source row had
  // 80.
  EXPECT_EQ(r[4]["pontos"], 100);
  EXPECT_EQ(r[4]["percentual"], 100);
  EXPECT_EQ(r[4]["elegivel_indicador"], true);
  EXPECT_TRUE(r[4]["motivo_inelegibilidade"].is_null());
  EXPECT_EQ(r[4]["detalhes"], (Json{{"fonte", "c7"}, {"max_pontos", 100}}));

  // Over every derived row: band A holds orders 2 (practice A kept, although
  // not eligible) and 3 (not done), band B order 5 (done) -> 50 x 1/2 + 50 x 1/1.
  const auto s = db::fetch_one("SELECT " + o::SQL_SCORE_R6() + " FROM public." + LINHA +
                               " WHERE report = 'r6_prevencao_cancer'");
  // The SQL fragment and the C++ reference function must give the same figure, so a change to the
  // rule has to be made in both.
  EXPECT_EQ((*s)["percentual"], o::percentual_r6_referencia(2, 1, 1, 1));
  EXPECT_EQ((*s)["percentual"], 75);

  EXPECT_EQ(derivar("r4_diabetes", Json::array({"0003"})), (o::DerivacaoEsfr{1, 1, {}}));
  const auto r4 = linhas("r4_diabetes");
  ASSERT_EQ(r4.size(), 1u);
  const auto c4 = linhas("c4_diabetes")[0];
  // R4 takes its figures from C4 without working them out again, so these columns are compared
  // with the source row and not with constants. Of the fields checked here, only the label is R4's
  // own.
  for (const char* col : {"idade", "ds_sexo", "count_a", "pratica_a_ok", "pontos", "percentual", "detalhes",
                          "competencia_fim", "nu_ine", "elegivel_indicador"})
    EXPECT_EQ(r4[0][col], c4[col]) << col;
  EXPECT_EQ(r4[0]["report_label"], "R4 - Cuidado da pessoa com diabetes pela eSFR");
}

// Guards the SQL builders without a database: the column count, the fixed opening of each INSERT
// and the filter on the quadrimestre.
TEST(RiversideRows, EveryColumnIsCoveredAndTheBuildersMatchTheRegistry) {
  EXPECT_EQ(o::COLUNAS().size(), 64u);
  for (const auto& [k, f] : o::FONTES()) {
    const auto sql = f.sql();
    // The braces are placeholders still to be filled with table names, and the quadrimestre stays
    // a named parameter. A builder that drops its filter would mix periods.
    EXPECT_EQ(sql.rfind("INSERT INTO public.{dest} (quadrimestre, report, report_label,", 0), 0u) << k;
    EXPECT_NE(sql.find("FROM public.{src} s WHERE s.quadrimestre = %(quad)s"), std::string::npos) << k;
  }
  // Equal sizes reveal a report added to the registry without a builder, or the reverse.
  EXPECT_EQ(o::FONTES().size(), o::CHAVES_ESFR().size());
  EXPECT_THROW(o::_select_lista({}), std::out_of_range);  // report has no default
}
