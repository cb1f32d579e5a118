// The overall dashboard built from published report rows of a small client:
// two family teams (C1 and C2) and one prison team (P1), with figures
// worked out by hand from the scoring rules; the team-scoped answer; and the
// overall report request through the engine's handler.
#include "indicators/overall/geral_dashboard.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "indicators/engine/request_state.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_scope.hpp"
#include "support/engine_world.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;
using quorvel::testing::ScopedEnv;

namespace {

const char* QUAD = "Q2.2025";
const char* ALFA = "0000000001";
const char* BETA = "0000000002";
const char* PRISIONAL = "0000000003";

class GeralWorld : public ::testing::Test {
protected:
  void SetUp() override {
    db::SchemaMigrationScope scope;
    auto c = db::connect();
    db::Cursor cur(*c);
    const std::string sfx = db::safe_base_suffix(world.base);
    o::ensure_cad_acomp_cache_table(cur, sfx);
    o::ensure_orvalis_c1_table(cur, sfx);
    o::ensure_orvalis_c2_table(cur, sfx);
    o::ensure_orvalis_c3_table(cur, sfx);
    o::ensure_orvalis_linha_cuidado_table(cur, sfx);
    c->commit();
  }

  // One C1 attendance of a team in a month (2025-05 or 2025-06).
  void c1(const char* ine, const char* equipe, const char* cnes, const std::string& mes, const char* identificador,
          const char* cbo = "225125") {
    world.own_exec("INSERT INTO public.orvalis_360_c1_mun (quadrimestre, competencia, competencia_label, mes, ano, "
                   "competencia_fim, order_by, nu_cnes, no_unidade_saude, nu_ine, no_equipe, nu_identificador, nu_cbo) "
                   "VALUES ('Q2.2025', '2025-" + mes + "', '" + mes + "/2025', " + mes + ", 2025, '2025-" + mes +
                   "-28', " + std::to_string(++order_) + ", '" + cnes + "', 'UBS " + cnes + "', '" + ine + "', '" +
                   equipe + "', '" + identificador + "', '" + cbo + "')");
  }
  // The profiles in force of the period, as a published full load leaves them.
  void perfis(const std::string& aplicados) {
    world.own_exec("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, state) "
                   "VALUES ('_mun', 'orvalis_360', 'equipes_perfil', 'Q2.2025', 'success', "
                   "jsonb_build_object('aplicados', '" + aplicados + "'::JSONB))");
  }
  void c2(const char* ine, const char* equipe, const std::string& mes, int pontos, bool elegivel = true) {
    world.own_exec("INSERT INTO public.orvalis_360_c2_mun (quadrimestre, competencia, competencia_label, mes, ano, "
                   "competencia_fim, order_by, nu_cnes, no_unidade_saude, nu_ine, no_equipe, elegivel_indicador, "
                   "pontos) VALUES ('Q2.2025', '2025-" + mes + "', '" + mes + "/2025', " + mes + ", 2025, '2025-" +
                   mes + "-28', " + std::to_string(++order_) + ", '1111111', 'UBS 1111111', '" + ine + "', '" +
                   equipe + "', " + (elegivel ? "TRUE" : "FALSE") + ", " + std::to_string(pontos) + ")");
  }
  void pessoa(const char* report, const char* ine, const char* equipe, const std::string& mes, int pontos) {
    world.own_exec("INSERT INTO public.orvalis_360_linha_cuidado_mun (quadrimestre, report, report_label, "
                   "competencia, competencia_label, mes, ano, competencia_fim, order_by, nu_cnes, no_unidade_saude, "
                   "nu_ine, no_equipe, elegivel_indicador, pontos) VALUES ('Q2.2025', '" + std::string(report) +
                   "', 'x', '2025-" + mes + "', '" + mes + "/2025', " + mes + ", 2025, '2025-" + mes + "-28', " +
                   std::to_string(++order_) + ", '3333333', 'UP Prisional', '" + ine + "', '" + equipe + "', TRUE, " +
                   std::to_string(pontos) + ")");
  }

  // The small client: Alfa and Beta with C1 and C2 rows, a prison team with P1.
  void publica_relatorios() {
    // Alfa, C1: May 2 of 4 (50 %), June 1 of 5 (20 %): mean 35 % -> "Bom".
    for (const char* id : {"1", "2", "4", "5"}) c1(ALFA, "Equipe Alfa", "1111111", "05", id);
    for (const char* id : {"1", "4", "5", "6", "6"}) c1(ALFA, "Equipe Alfa", "1111111", "06", id);
    // Identifier 3 counts in neither side.
    c1(ALFA, "Equipe Alfa", "1111111", "06", "3");
    // Beta, C1: May 3 of 4 (75 %): above the top band -> "Regular".
    for (const char* id : {"1", "2", "1", "4"}) c1(BETA, "Equipe Beta", "2222222", "05", id);
    // Alfa, C2: May 4 children of 80 points (80 %), June 2 of 50 (50 %): mean 65 % -> "Bom";
    // an ineligible child does not count.
    for (int i = 0; i < 4; ++i) c2(ALFA, "Equipe Alfa", "05", 80);
    for (int i = 0; i < 2; ++i) c2(ALFA, "Equipe Alfa", "06", 50);
    c2(ALFA, "Equipe Alfa", "06", 100, false);
    // Prison team, P1: one month of 100 and 60 points out of 100 each (80 %) -> "Ótimo".
    pessoa("p1_mais_acesso", PRISIONAL, "Equipe Prisional", "05", 100);
    pessoa("p1_mais_acesso", PRISIONAL, "Equipe Prisional", "05", 60);
  }

  ordered_json build() {
    auto c = db::connect();
    db::Cursor cur(*c);
    auto out = o::get_orvalis_geral_dashboard(cur, world.base, QUAD, 20000);
    c->commit();
    return out;
  }

  ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
  EngineWorld world;
  int order_ = 0;
};

const ordered_json& team(const ordered_json& payload, const std::string& ine) {
  for (const auto& e : payload["equipes"])
    if (e["nu_ine"] == ine) return e;
  static const ordered_json none;
  return none;
}

const ordered_json& total(const ordered_json& payload, const std::string& key) {
  for (const auto& i : payload["indicadores"])
    if (i["key"] == key) return i;
  static const ordered_json none;
  return none;
}

}  // namespace

TEST_F(GeralWorld, TeamAndMunicipalScoresFollowTheRules) {
  publica_relatorios();
  const ordered_json p = build();
  ASSERT_EQ(p["status"], true) << p.dump();
  EXPECT_EQ(p["report"], "geral");
  EXPECT_EQ(p["regra_versao"], 10);
  ASSERT_EQ(p["equipes"].size(), 3u);
  // Ordered by team name.
  EXPECT_EQ(p["equipes"][0]["no_equipe"], "Equipe Alfa");
  EXPECT_EQ(p["equipes"][2]["no_equipe"], "Equipe Prisional");

  const auto& alfa = team(p, ALFA);
  const auto& c1 = alfa["indicadores"]["c1_mais_acesso"];
  EXPECT_DOUBLE_EQ(c1["percentual"].get<double>(), 35.0);
  EXPECT_EQ(c1["classificacao"], "Bom");
  EXPECT_DOUBLE_EQ(c1["nota"].get<double>(), 0.75);
  EXPECT_EQ(c1["numerador"], 3);
  EXPECT_EQ(c1["denominador"], 9);
  const auto& c2 = alfa["indicadores"]["c2_cuidado_infantil"];
  EXPECT_DOUBLE_EQ(c2["percentual"].get<double>(), 65.0);  // the mean of the months, not 420 / 600
  EXPECT_EQ(c2["numerador"], 420);
  EXPECT_EQ(c2["denominador"], 600);
  EXPECT_DOUBLE_EQ(c2["nota"].get<double>(), 1.5);
  EXPECT_EQ(alfa["nu_cnes"], "1111111");
  // 0.75 + 1.5 of 1 + 2: 7.5 on the 0 to 10 scale.
  EXPECT_DOUBLE_EQ(alfa["nota_geral"].get<double>(), 2.25);
  EXPECT_DOUBLE_EQ(alfa["nota_max"].get<double>(), 3.0);
  EXPECT_EQ(alfa["classificacao_geral"], "Bom");
  EXPECT_EQ(alfa["indicadores_presentes"], 2);
  EXPECT_FALSE(alfa.contains("nota_componente_iii"));

  const auto& beta = team(p, BETA);
  EXPECT_EQ(beta["indicadores"]["c1_mais_acesso"]["classificacao"], "Regular");
  EXPECT_DOUBLE_EQ(beta["nota_geral"].get<double>(), 0.25);
  EXPECT_EQ(beta["classificacao_geral"], "Regular");

  // The prison team: P1 weighs 1 of the family's 10 (1 + 1 + 1 + 3 + 3 + 1).
  const auto& prisional = team(p, PRISIONAL);
  const auto& p1 = prisional["indicadores"]["p1_mais_acesso"];
  EXPECT_EQ(p1["classificacao"], "Ótimo");
  EXPECT_DOUBLE_EQ(p1["nota"].get<double>(), 1.0);
  EXPECT_EQ(p1["detalhes"]["meses_validos"], (ordered_json{"2025-05"}));
  EXPECT_EQ(p1["detalhes"]["suspensoes_consideradas"], false);
  EXPECT_EQ(prisional["familia"], "eapp");
  EXPECT_EQ(prisional["tipo_equipe"], "eAPP");
  EXPECT_DOUBLE_EQ(prisional["nota_componente_iii"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(prisional["nota_max_componente_iii"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(prisional["nota_max"].get<double>(), 10.0);
  EXPECT_EQ(prisional["classificacao_geral"], "Regular");  // 1 of 10 on the Componente III bands
  ASSERT_TRUE(p["especiais"].contains("eapp")) << p["especiais"].dump();
  EXPECT_EQ(p["especiais"]["eapp"]["ines"], (ordered_json{PRISIONAL}));
  EXPECT_TRUE(p["esfr"].is_null());

  // Municipal totals of the components with teams: Componente II and C1 to C7.
  const auto& t1 = total(p, "c1_mais_acesso");
  EXPECT_DOUBLE_EQ(t1["nota_media"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(t1["percentual"].get<double>(), 50.0);
  EXPECT_EQ(t1["classificacao"], "Suficiente");
  EXPECT_EQ(t1["equipes"], 2);
  EXPECT_EQ(t1["faixas"], (ordered_json{{"otimo", 0}, {"bom", 1}, {"suficiente", 0}, {"regular", 1}}));
  const auto& t2 = total(p, "c2_cuidado_infantil");
  EXPECT_DOUBLE_EQ(t2["percentual"].get<double>(), 75.0);
  EXPECT_EQ(t2["classificacao"], "Bom");
  EXPECT_TRUE(total(p, "b1_primeira_consulta").is_null());  // no oral-health team

  // Components: (0 + 1.25 + 1.0) of (10 + 10 + 10).
  const auto& totals = p["totals"];
  EXPECT_EQ(totals["equipes"], 3);
  EXPECT_DOUBLE_EQ(totals["nota_componentes"]["esf_eap"].get<double>(), 1.25);
  EXPECT_DOUBLE_EQ(totals["nota_componentes"]["eapp"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(totals["nota_max_componentes"]["esf_eap"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(totals["nota_max_componentes"]["eapp"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(totals["nota_geral_acumulada"].get<double>(), 2.25);
  EXPECT_DOUBLE_EQ(totals["nota_max"].get<double>(), 30.0);
  EXPECT_DOUBLE_EQ(totals["nota_geral_media"].get<double>(), 1.17);  // (2.25 + 0.25 + 1.0) / 3
  EXPECT_EQ(totals["classificacao"], "Regular");
  EXPECT_EQ(p["familias_presentes"], (ordered_json{"esf_eap", "eapp"}));
}

TEST_F(GeralWorld, RiversideTeamIsScoredOnItsOwnIndicators) {
  const char* RIB = "0000000004";
  perfis(std::string("{\"") + RIB + "\": \"esfr_40\"}");
  // R1 counts the attendances of the listed occupations only: 1 of 2 (50 %) -> "Bom" on the access bands.
  c1(RIB, "Equipe Ribeirinha", "4444444", "05", "1", "225142");
  c1(RIB, "Equipe Ribeirinha", "4444444", "05", "4", "225142");
  c1(RIB, "Equipe Ribeirinha", "4444444", "05", "2", "999999");
  // An eligible child loaded before the newer C2 column existed: R2 waits for a new load.
  world.own_exec("INSERT INTO public.orvalis_360_c2_mun (quadrimestre, competencia, competencia_label, mes, ano, "
                 "competencia_fim, order_by, nu_ine, no_equipe, elegivel_indicador, pontos, count_c2_fvdt_total_d) "
                 "VALUES ('Q2.2025', '2025-05', '05/2025', 5, 2025, '2025-05-28', 900, '0000000004', "
                 "'Equipe Ribeirinha', TRUE, 100, NULL)");
  // R2 from the derived person rows: 90 and 70 of 100 (80 %) -> "Ótimo", weight 2.
  pessoa("r2_cuidado_infantil", RIB, "Equipe Ribeirinha", "05", 90);
  pessoa("r2_cuidado_infantil", RIB, "Equipe Ribeirinha", "05", 70);
  const ordered_json p = build();
  const auto& r = team(p, RIB);
  ASSERT_TRUE(r.is_object()) << p["equipes"].dump();
  // Its rows never count as C1 or C2.
  EXPECT_FALSE(r["indicadores"].contains("c1_mais_acesso"));
  EXPECT_FALSE(r["indicadores"].contains("c2_cuidado_infantil"));
  EXPECT_EQ(r["indicadores"]["r1_mais_acesso"]["classificacao"], "Bom");
  EXPECT_DOUBLE_EQ(r["indicadores"]["r1_mais_acesso"]["nota"].get<double>(), 0.75);
  EXPECT_EQ(r["indicadores"]["r1_mais_acesso"]["detalhes"]["perfil"], "esfr_40");
  EXPECT_EQ(r["indicadores"]["r2_cuidado_infantil"]["classificacao"], "Ótimo");
  EXPECT_DOUBLE_EQ(r["indicadores"]["r2_cuidado_infantil"]["nota"].get<double>(), 2.0);
  EXPECT_EQ(r["familia"], "esfr");
  EXPECT_EQ(r["perfil_rotulo"], "eSFR 40h");
  EXPECT_EQ(r["nota_incompleta"], false);
  EXPECT_EQ(r["indicadores_pendentes"], (ordered_json{{"r2_cuidado_infantil", "aguardando nova carga"}}));
  // 0.75 + 2 of 1 + 2 on the final bands (9.17 of 10); on Componente III, 2.75 of the six weights' 10.
  EXPECT_DOUBLE_EQ(r["nota_geral"].get<double>(), 2.75);
  EXPECT_DOUBLE_EQ(r["nota_max"].get<double>(), 3.0);
  EXPECT_EQ(r["classificacao_geral"], "Ótimo");
  EXPECT_DOUBLE_EQ(r["nota_max_componente_iii"].get<double>(), 10.0);
  EXPECT_EQ(r["classificacao_componente_iii"], "Suficiente");
  ASSERT_TRUE(p["esfr"].is_object());
  EXPECT_EQ(p["esfr"]["ines"], (ordered_json{RIB}));
  ASSERT_EQ(p["esfr"]["indicadores"].size(), 6u);
  EXPECT_DOUBLE_EQ(p["esfr"]["indicadores"][0]["percentual_medio"].get<double>(), 50.0);
  EXPECT_EQ(p["esfr"]["indicadores"][1]["aguardando_carga"], (ordered_json{RIB}));
  EXPECT_FALSE(p["esfr"]["indicadores"][0].contains("espelha"));
}

// Before any full load, a team known to the roster only by its profile is
// listed as "Equipe sem nome" until a report row names it; the rows' name
// then stands, as for a team the roster lists "Sem equipe".
TEST_F(GeralWorld, ATeamKnownOnlyByItsProfileTakesTheNameOfItsReportRows) {
  perfis(std::string("{\"") + ALFA + "\": \"esf_40\", \"" + BETA + "\": \"esf_40\"}");
  c1(ALFA, "Equipe Alfa", "1111111", "05", "1");
  const ordered_json p = build();
  ASSERT_EQ(p["equipes"].size(), 2u) << p["equipes"].dump();
  EXPECT_EQ(team(p, ALFA)["no_equipe"], "Equipe Alfa");
  EXPECT_EQ(team(p, ALFA)["familia"], "esf");
  // A team without any row keeps the roster's placeholder.
  EXPECT_EQ(team(p, BETA)["no_equipe"], "Equipe sem nome");
}

TEST_F(GeralWorld, FullySuspendedMonthsOfASpecialTeamDoNotCount) {
  // One person a month: May 80 %, June 40 %.
  pessoa("p1_mais_acesso", PRISIONAL, "Equipe Prisional", "05", 80);
  pessoa("p1_mais_acesso", PRISIONAL, "Equipe Prisional", "06", 40);
  world.own_exec("CREATE TABLE public.orvalis_360_suspensao (id BIGSERIAL PRIMARY KEY, base TEXT NOT NULL, "
                 "nu_ine TEXT NOT NULL, competencia TEXT NOT NULL, codigo TEXT NOT NULL, percentual NUMERIC(5, 2) "
                 "NOT NULL, definido_por TEXT NOT NULL DEFAULT '', UNIQUE (base, nu_ine, competencia))");
  auto p1 = [&] { return team(build(), PRISIONAL)["indicadores"]["p1_mais_acesso"]; };
  // A partial suspension keeps the month: (80 + 40) / 2 = 60 % -> "Bom".
  world.own_exec("INSERT INTO public.orvalis_360_suspensao (base, nu_ine, competencia, codigo, percentual) VALUES "
                 "('mun', ' 0000000003', '202506', 'x', 50)");
  EXPECT_DOUBLE_EQ(p1()["percentual"].get<double>(), 60.0);
  // A full one, stored without the underscore and the hyphen, drops it: 80 % -> "Ótimo".
  world.own_exec("UPDATE public.orvalis_360_suspensao SET percentual = 100");
  const ordered_json r = p1();
  EXPECT_DOUBLE_EQ(r["percentual"].get<double>(), 80.0);
  EXPECT_EQ(r["classificacao"], "Ótimo");
  EXPECT_EQ(r["detalhes"]["meses_validos"], (ordered_json{"2025-05"}));
  EXPECT_EQ(r["detalhes"]["suspensoes_consideradas"], true);
  EXPECT_EQ(r["detalhes"]["criterio_quadrimestre"], "media_resultados_mensais_validos_nt12_2026");
}

TEST_F(GeralWorld, NoTeamsGiveAnEmptyAnswer) {
  const ordered_json p = build();
  EXPECT_EQ(p["equipes"], ordered_json::array());
  EXPECT_EQ(p["indicadores"], ordered_json::array());
  EXPECT_EQ(p["familias_presentes"], ordered_json::array());
  EXPECT_EQ(p["totals"]["nota_geral_acumulada"], 0);
  EXPECT_EQ(p["totals"]["classificacao"], "");
}

TEST_F(GeralWorld, ScopedUserSeesOnlyItsTeamsAndNoScoreCard) {
  publica_relatorios();
  world.own_exec("INSERT INTO public.cache_cadastro_acompanhamento_mun (cliente, quadrimestre, no_equipe, nu_ine, "
                 "parametro, qt_fci_atualizado, sem_criterio) VALUES "
                 "('mun', 'Q2.2025', 'Equipe Alfa', '0000000001', 100, 90, 60), "
                 "('mun', 'Q2.2025', 'Equipe Beta', '0000000002', 100, 40, 10)");
  perfis("{\"0000000001\": \"esf_40\", \"0000000002\": \"esf_40\"}");
  world.own_exec("UPDATE public.orvalis_360_controle SET state = state || '{\"enquadramentos_aplicados\": "
                 "{\"0000000001\": {\"x\": 1}, \"0000000002\": {\"x\": 2}}}'::JSONB");
  const ordered_json todos = build();
  ASSERT_FALSE(total(todos, "cad_acomp")["detalhes"].empty()) << total(todos, "cad_acomp").dump();
  ASSERT_EQ(todos["enquadramentos_aplicados"].size(), 2u) << todos["enquadramentos_aplicados"].dump();

  auto c = db::connect();
  db::Cursor cur(*c);
  o::RequestScope scope;
  o::set_team_scope({ALFA});
  // Rebuilt for the user, and then read from the row an unrestricted request stored.
  const ordered_json rebuilt = o::get_orvalis_geral_dashboard(cur, world.base, QUAD, 20000);
  {
    o::RequestScope unrestricted;
    o::get_orvalis_geral_dashboard_cached(cur, world.base, QUAD, true, 20000);
  }
  const ordered_json cached = o::get_orvalis_geral_dashboard_cached(cur, world.base, QUAD, false, 20000);
  c->commit();
  ASSERT_EQ(cached["cache_geral"]["hit"], true);
  for (const auto* p : {&rebuilt, &cached}) {
    SCOPED_TRACE(p == &rebuilt ? "rebuilt" : "cached");
    ASSERT_EQ((*p)["equipes"].size(), 1u);
    EXPECT_EQ((*p)["equipes"][0]["nu_ine"], ALFA);
    EXPECT_TRUE((*p)["equipes"][0]["indicadores"].contains("cad_acomp"));
    EXPECT_EQ(total(*p, "cad_acomp")["detalhes"], ordered_json::object());
    EXPECT_EQ((*p)["perfis_aplicados"], (ordered_json{{ALFA, "esf_40"}}));
    EXPECT_EQ((*p)["enquadramentos_aplicados"], (ordered_json{{ALFA, {{"x", 1}}}}));
    EXPECT_EQ((*p)["totals"]["equipes"], 1);
  }
}

// A report truncated and then loaded again on its own: the overall page read
// in between holds the truncated figures, and the read after the reload is
// the one before the truncation again, without a load of every report.
TEST_F(GeralWorld, AReportReloadedAfterItsTruncationCountsAgainInTheOverallScore) {
  publica_relatorios();
  const auto controle = [&](const char* report) {
    world.own_exec(std::string("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, "
                               "last_success_at, rows_processed) VALUES ('_mun', 'orvalis_360', '") + report +
                   "', 'Q2.2025', 'success', NOW(), 7) ON CONFLICT (base, painel, report, quadrimestre) DO UPDATE "
                   "SET status = 'success', last_success_at = NOW(), updated_at = NOW()");
  };
  controle("c1_mais_acesso");
  controle("c2_cuidado_infantil");
  auto pub = world.app("public");
  const ordered_json body = {{"base", "_mun"}, {"quad", QUAD},       {"limit", 1},         {"last_id", 0},
                             {"origem", "dashboard"}, {"populacaoIBGE", 20000}, {"page_cache", true}, {"report", "geral"}};
  const auto read = [&] {
    auto a = EngineWorld::post(*pub, "/orvalis360", body);
    EXPECT_EQ(a.status, 200) << a.text;
    return a.body;
  };
  const ordered_json before = read();
  EXPECT_DOUBLE_EQ(team(before, ALFA)["nota_geral"].get<double>(), 2.25);  // C1 0.75 + C2 1.5
  EXPECT_EQ(read()["cache_geral"]["hit"], true);

  // The truncation of C2 in the period: its rows, its update control and the
  // overall row go.
  world.own_exec("DELETE FROM public.orvalis_360_c2_mun WHERE quadrimestre = 'Q2.2025'");
  world.own_exec("DELETE FROM public.orvalis_360_controle WHERE report = 'c2_cuidado_infantil'");
  world.own_exec("DELETE FROM public.orvalis_360_geral_cache WHERE base = '_mun' AND quadrimestre = 'Q2.2025'");
  const ordered_json truncated = read();
  EXPECT_DOUBLE_EQ(team(truncated, ALFA)["nota_geral"].get<double>(), 0.75);  // C1 alone
  EXPECT_TRUE(total(truncated, "c2_cuidado_infantil").is_null() ||
              total(truncated, "c2_cuidado_infantil")["equipes"] == 0)
      << truncated["indicadores"].dump();
  EXPECT_EQ(read()["cache_geral"]["hit"], true);

  // C2 loaded again alone: the same rows and a new success of its control.
  for (int i = 0; i < 4; ++i) c2(ALFA, "Equipe Alfa", "05", 80);
  for (int i = 0; i < 2; ++i) c2(ALFA, "Equipe Alfa", "06", 50);
  c2(ALFA, "Equipe Alfa", "06", 100, false);
  controle("c2_cuidado_infantil");
  const ordered_json reloaded = read();
  EXPECT_EQ(reloaded["cache_geral"]["hit"], false);
  EXPECT_DOUBLE_EQ(team(reloaded, ALFA)["nota_geral"].get<double>(), 2.25);
  for (const char* key : {"indicadores", "totals"}) EXPECT_EQ(reloaded[key], before[key]) << key;
  ASSERT_EQ(reloaded["equipes"].size(), before["equipes"].size());
  for (std::size_t i = 0; i < before["equipes"].size(); ++i)
    for (const char* key : {"nu_ine", "indicadores", "nota_geral", "nota_max", "classificacao_geral"})
      EXPECT_EQ(reloaded["equipes"][i][key], before["equipes"][i][key]) << i << " " << key;
  EXPECT_EQ(read()["cache_geral"]["hit"], true);
}

TEST_F(GeralWorld, OverallRequestThroughTheHandler) {
  publica_relatorios();
  auto pub = world.app("public");
  const ordered_json body = {{"base", "_mun"},       {"quad", QUAD},        {"limit", 1},
                             {"last_id", 0},         {"origem", "dashboard"}, {"populacaoIBGE", 20000},
                             {"page_cache", true},   {"report", "geral"}};
  auto a = EngineWorld::post(*pub, "/orvalis360", body);
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["report"], "geral");
  EXPECT_EQ(a.body["equipes"].size(), 3u);
  EXPECT_EQ(a.body["cache_geral"]["hit"], false);
  EXPECT_TRUE(a.body["controles"].contains("c1_mais_acesso")) << a.body["controles"].dump();
  EXPECT_EQ(a.body["controle_atualizacao"]["status"], "pending");
  // The second read is served from the stored row.
  EXPECT_EQ(EngineWorld::post(*pub, "/orvalis360", body).body["cache_geral"]["hit"], true);

  // On the public route a completion flag only reads.
  ordered_json complete = body;
  complete["mark_full_load_complete"] = true;
  complete["profile_generation_id"] = "g-1";
  EXPECT_EQ(EngineWorld::post(*pub, "/orvalis360", complete).status, 200);
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM public.orvalis_360_controle WHERE report = 'geral'"), "0");

  // On the load route it completes the load, which is refused while reports are missing.
  auto sched = world.app("scheduler");
  auto refused = EngineWorld::post(*sched, "/orvalis360/carga-agendada", complete);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body["message"],
            "Erro ao consultar dashboard geral: Nem todos os indicadores da carga completa foram concluidos.");
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM public.orvalis_360_controle WHERE report = 'geral'"), "0");
}
