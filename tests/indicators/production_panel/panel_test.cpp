#include "indicators/production_panel/branch.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <regex>
#include <set>

#include "db/db.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/load_end.hpp"
#include "indicators/production_panel/generation.hpp"
#include "settings/run_recovery.hpp"
#include "support/ended_load.hpp"
#include "support/engine_world.hpp"
#include "support/pg_test.hpp"

namespace o = quorvel::indicators;
using nlohmann::ordered_json;
using quorvel::testing::EngineAnswer;
using quorvel::testing::EngineWorld;
using quorvel::testing::ScopedEnv;

namespace {

const std::string MARIA_CNS = "898000000000100";

// The attendance columns the tests fill, up to VALUES.
const char* const INSERT_ATTENDANCES =
    "INSERT INTO tb_fat_atendimento_individual (co_seq_fat_atd_ind, co_dim_profissional_1, co_dim_cbo_1, "
    "co_dim_unidade_saude_1, co_dim_equipe_1, co_dim_tempo, co_fat_cidadao_pec, dt_nascimento, co_dim_sexo, "
    "co_dim_local_atendimento, co_dim_tipo_atendimento, co_dim_tipo_ficha, ds_filtro_ciaps, nu_pressao_sistolica, "
    "nu_pressao_diastolica, st_conduta_manter_observacao, co_dim_prof_finalizador_obs, co_dim_cbo_finalizador_obs, "
    "co_dim_ubs_finalizador_obs, co_dim_equipe_finalizador_obs, co_dim_tp_particip_cidadao, "
    "co_dim_tp_particip_prof_conv, st_nasf, co_mchat_risco, co_mchat_rf_risco) VALUES ";

// Two professionals in two units of the municipality (3550308): Dr. Ana, a
// family doctor of team 0000000010 in UBS Norte, and Beto, a community agent
// of team 0000000020 in UBS Sul; a third unit lies in another municipality.
// Citizens: Maria (born 1990-03-10, female) and João (born 1960-07-15, male).
void write_municipality(EngineWorld& w) {
  w.pec_exec(
      "INSERT INTO tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade, co_situacao_localidade, "
      "co_ibge, no_localidade_filtro) VALUES (1, 35, '1', 'São José', 1, 1, '3550308', 'sao jose'), "
      "(2, 35, '2', 'Outra', 1, 1, '9999999', 'outra');"
      "INSERT INTO tb_unidade_saude (co_seq_unidade_saude, nu_cnes, no_unidade_saude, co_localidade_endereco) VALUES "
      "(1, '0000001', 'UBS Norte', 1), (2, '0000002', 'UBS Sul', 1), (3, '0000009', 'UBS Fora', 2);"
      "INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes, no_unidade_saude, st_registro_valido) "
      "VALUES (1, NULL, 'NÃO INFORMADO', 1), (2, '0000001', 'UBS Norte', 1), (3, '0000002', 'UBS Sul', 1), "
      "(4, '0000009', 'UBS Fora', 1);"
      "INSERT INTO tb_tipo_equipe (co_seq_tipo_equipe, sg_tipo_equipe, no_tipo_equipe, nu_ms) VALUES "
      "(1, 'ESF', 'Estratégia Saúde da Família', '70');"
      "INSERT INTO tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, tp_equipe, no_equipe) VALUES "
      "(10, '0000000010', 1, 1, 1, 'eSF Norte'), (20, '0000000020', 1, 2, 1, 'eSF Sul');"
      "INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe) VALUES (1, NULL, 'NÃO INFORMADO'), "
      "(2, '0000000010', 'eSF Norte'), (3, '0000000020', 'eSF Sul');"
      "INSERT INTO tb_cbo (co_cbo, no_cbo, no_cbo_filtro, co_cbo_2002) VALUES (1, 'Médico da ESF', 'medico', '225142'), "
      "(2, 'Agente comunitário', 'agente', '515105');"
      "INSERT INTO tb_dim_cbo (co_seq_dim_cbo, nu_cbo, no_cbo) VALUES (1, NULL, 'NÃO INFORMADO'), "
      "(2, '225142', 'Médico da ESF'), (3, '515105', 'Agente comunitário');"
      "INSERT INTO tb_prof (co_seq_prof, nu_cpf, nu_cns, no_civil_profissional) VALUES "
      "(1, '11111111111', '700000000000001', 'Ana Médica'), (2, '22222222222', '700000000000002', 'Beto Agente');"
      "INSERT INTO tb_dim_profissional (co_seq_dim_profissional, nu_cns, no_profissional) VALUES (1, NULL, NULL), "
      "(2, '700000000000001', 'Ana Médica'), (3, '700000000000002', 'Beto Agente');"
      "INSERT INTO tb_lotacao (co_ator_papel, co_cbo, co_prof, co_unidade_saude, co_equipe) VALUES (1, 1, 1, 1, 10), "
      "(2, 2, 2, 2, 20);"
      "INSERT INTO tb_dim_sexo (co_seq_dim_sexo, sg_sexo, ds_sexo) VALUES (1, NULL, 'NÃO INFORMADO'), "
      "(2, 'M', 'Masculino'), (3, 'F', 'Feminino');"
      "INSERT INTO tb_dim_tipo_atendimento (co_seq_dim_tipo_atendimento, nu_identificador, ds_tipo_atendimento, "
      "co_ordem) VALUES (1, NULL, 'NÃO INFORMADO', 0), (2, '2', 'Consulta agendada', 2);"
      "INSERT INTO tb_dim_tipo_ficha (co_seq_dim_tipo_ficha, ds_tipo_ficha, co_ordem) VALUES (1, 'NÃO INFORMADO', 0), "
      "(2, 'Ficha de Atendimento Individual', 4);"
      "INSERT INTO tb_dim_local_atendimento (co_seq_dim_local_atendimento, ds_local_atendimento) VALUES "
      "(1, 'NÃO INFORMADO'), (2, 'UBS');"
      "INSERT INTO tb_dim_desfecho_visita (co_seq_dim_desfecho_visita, ds_desfecho_visita) VALUES "
      "(1, 'Visita realizada'), (2, 'Visita recusada');"
      "INSERT INTO tb_cidadao (co_seq_cidadao, no_cidadao, nu_cpf, nu_cns, dt_nascimento, no_sexo, "
      "st_desconhece_nome_mae, co_unico_cidadao, co_nacionalidade, st_unificado, nu_micro_area, st_ativo, "
      "st_ativo_para_exibicao) VALUES (1, 'Maria', '33333333333', '" + MARIA_CNS + "', '1990-03-10', 'FEMININO', 0, "
      "'c1', 1, 0, '05', 1, 1), (2, 'João', NULL, '898000000000101', '1960-07-15', 'MASCULINO', 0, 'c2', 1, 0, '07', "
      "1, 1);"
      "INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, co_cidadao, nu_cns, no_cidadao, co_dim_tempo_nascimento, "
      "co_dim_sexo, nu_cpf_cidadao) VALUES (100, 1, '" + MARIA_CNS + "', 'Maria', 19900310, 3, '33333333333'), "
      "(101, 2, '898000000000101', 'João', 19600715, 2, NULL);");
  // Attendances of Dr. Ana: Maria's prenatal consultation, João's hypertension
  // consultation with his blood pressure, one of Maria's in Q1 and one in the
  // unit of the other municipality.
  w.pec_exec(
      std::string(INSERT_ATTENDANCES) +
      "(1, 2, 2, 2, 2, 20250512, 100, '1990-03-10', 3, 2, 2, 2, '|W78|', NULL, NULL, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1), "
      "(2, 2, 2, 2, 2, 20250620, 101, '1960-07-15', 2, 2, 2, 2, '|K86|', 130, 80, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1), "
      "(3, 2, 2, 2, 2, 20250115, 100, '1990-03-10', 3, 2, 2, 2, NULL, NULL, NULL, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1), "
      "(4, 2, 2, 4, 2, 20250610, 100, '1990-03-10', 3, 2, 2, 2, '|W78|', NULL, NULL, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1);");
  // Appointments with Dr. Ana: 500 has three audit events of type 11 and was
  // attended; 501 has one event and no attendance. Beto (user 2) made them.
  w.pec_exec(
      "INSERT INTO tb_prontuario (co_seq_prontuario, co_cidadao) VALUES (1, 1);"
      "INSERT INTO tb_usuario (co_seq_usuario, st_bloqueado, st_forcar_troca_senha, nr_tentativas_acesso, ds_login, "
      "st_termo_teleinterconsulta) VALUES (2, 0, 0, 0, '22222222222', 1);"
      "INSERT INTO tb_agendado (co_seq_agendado, dt_agendado, hr_inicial_agendado, hr_final_agendado, st_agendado, "
      "co_lotacao_agendada, co_origem, co_prontuario, st_sincronizacao, st_fora_ubs) VALUES "
      "(500, '2025-06-02 10:00', '2025-06-02 10:00', '2025-06-02 10:20', 1, 1, 1, 1, 'S', 0), "
      "(501, '2025-06-03 10:00', '2025-06-03 10:00', '2025-06-03 10:20', 1, 1, 1, 1, 'S', 0);"
      "INSERT INTO tb_auditoria_evento (co_seq_auditoria_evento, co_usuario, ds_detalhes, tp_registro_afetado, "
      "co_registro_afetado) VALUES (1, 2, 'Agendamento', 11, '500'), (2, 2, 'Agendamento', 11, '500'), "
      "(3, 2, 'Agendamento', 11, '500'), (4, 2, 'Agendamento', 11, '501'), (5, 2, 'Outro', 7, 'nao-numerico');"
      "INSERT INTO tb_atend_prof (co_seq_atend_prof, co_atend, co_lotacao, tp_atend_prof, st_atend_prof) VALUES "
      "(1, 1, 1, 1, 1);"
      "INSERT INTO ta_atend (co_seq_taatend, co_tipo_auditoria, dt_auditoria, st_atend, co_agendado, co_atend_prof) "
      "VALUES (1, 'U', '2025-06-02 10:30', 4, 500, 1);");
  // Beto's home visits: Maria weighed, João refused.
  w.pec_exec(
      "INSERT INTO tb_fat_visita_domiciliar (co_seq_fat_visita_domiciliar, nu_uuid_ficha, co_dim_profissional, "
      "co_dim_cbo, co_dim_unidade_saude, co_dim_equipe, co_dim_tempo, co_dim_sexo, nu_micro_area, nu_peso, "
      "co_fat_cidadao_pec, co_dim_desfecho_visita) VALUES "
      "(1, 'v1', 3, 3, 3, 3, 20250702, 3, '05', 60.5, 100, 1), (2, 'v2', 3, 3, 3, 3, 20250703, 2, '05', NULL, 101, 2);");
}

ordered_json body(const std::string& report, const std::string& quad = "Q2.2025") {
  return {{"base", "_mun"},         {"quad", quad},        {"limit", 5000},       {"last_id", 0},
          {"origem", "dashboard"},  {"populacaoIBGE", 20000}, {"page_cache", false}, {"report", report}};
}

struct Generation {
  std::vector<EngineAnswer> pages;
  std::string generation_id;
  ordered_json state;
};

// Drives the generation pages of a quadrimestre until every source is done.
Generation generate(EngineWorld& w, const std::string& quad = "Q2.2025", int limit = 5000) {
  auto app = w.app("scheduler");
  Generation g;
  for (int page = 1; page < 20; ++page) {
    ordered_json b = body("Resumo", quad);
    b["limit"] = limit;
    b["uniqStarted"] = page == 1 ? 1 : 0;
    if (page > 1) b["state"] = g.state;
    auto a = EngineWorld::post(*app, "/orvalis360/carga-agendada", b);
    g.pages.push_back(a);
    if (a.status != 200) return g;
    g.state = a.body["state"];
    g.generation_id = o::fiscal_generation_id_from_state(g.state);
    if (o::every_source_done(g.state)) return g;
  }
  return g;
}

// The first page of a generation of Q2.2025 with a page size.
ordered_json first_page(int limit) {
  ordered_json b = body("Resumo");
  b["limit"] = limit;
  b["uniqStarted"] = 1;
  return b;
}

EngineAnswer finalize(EngineWorld& w, const std::string& generation_id, const std::string& quad = "Q2.2025") {
  auto app = w.app("scheduler");
  ordered_json b = body("Resumo", quad);
  b["page_cache"] = true;
  b["finalize_fiscal_load"] = true;
  b["generation_id"] = generation_id;
  return EngineWorld::post(*app, "/orvalis360/carga-agendada", b);
}

EngineAnswer read(EngineWorld& w, ordered_json b) {
  auto pub = w.app("public");
  return EngineWorld::post(*pub, "/orvalis360", b);
}

ordered_json summary_read(EngineWorld& w, const std::string& quad = "Q2.2025", ordered_json teams = nullptr) {
  ordered_json b = body("Resumo", quad);
  b["page_cache"] = true;
  b["summary_only"] = true;
  if (!teams.is_null()) b["allowed_equipes"] = teams;
  auto a = read(w, b);
  EXPECT_EQ(a.status, 200) << a.text;
  return a.body;
}

// Equality of JSON values whatever the key order of their objects.
bool same(const ordered_json& a, const ordered_json& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// Whether a captured log line holds `text`.
bool logged(spdlog::sinks::ringbuffer_sink_mt& sink, const std::string& text) {
  for (const auto& line : sink.last_formatted())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

std::string control(EngineWorld& w, const std::string& quad) {
  return w.own_scalar("SELECT status || ' | ' || COALESCE(message, '') FROM orvalis_360_controle WHERE base = '_mun' "
                      "AND painel = 'tarnel_360' AND report = 'Resumo' AND quadrimestre = '" + quad + "'");
}

class ProductionPanel : public ::testing::Test {
protected:
  void SetUp() override { write_municipality(world); }
  ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
  EngineWorld world;
};

}  // namespace

TEST_F(ProductionPanel, GenerationPublishesCategoriesTotalsAndGroups) {
  Generation g = generate(world);
  ASSERT_EQ(g.pages.size(), 1u) << g.pages.back().text;
  ASSERT_EQ(g.pages[0].status, 200) << g.pages[0].text;
  EXPECT_EQ(g.pages[0].body["count_rows"], 9);
  EXPECT_EQ(g.pages[0].body["controle_atualizacao"]["message"], "Dados brutos prontos; resumo aguardando publicacao");
  // Raw rows wait in the staging table; nothing is published yet.
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM tarnel_360_staging_mun"), "9");
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM tarnel_360_mun"), "0");
  EXPECT_EQ(world.own_scalar("SELECT string_agg(categoria::TEXT, ' ' ORDER BY id) FROM tarnel_360_staging_mun"),
            "{C3PN,MULHE,MULHE2564,C1TOTALCONS,CNSAGENDCDS} {C1TOTALCONS,CNSAGENDCDS,CONSHIPER,C5PA} "
            "{IDOSOQDATUAL,IDOSOCOMCONS} {AGEND,ATENDAGENDA} {AGEND,ATENDAGENDA} {AGEND,ATENDAGENDA} {AGEND} "
            "{VISTREAL,VISTREALPESO} {VISTOUT}");
  // The person row of João describes his qualifying attendance.
  EXPECT_EQ(world.own_scalar("SELECT concat_ws(' ', mes, ano, nu_cbo, nu_ine, nu_cnes, ds_sexo, ds_local_atendimento, "
                             "origem, responsavel, dt_atend) FROM tarnel_360_staging_mun WHERE 'IDOSOQDATUAL' = ANY(categoria)"),
            "05 2025 225142 0000000010 0000001 MASCULINO UBS 07 N/A 2025-06-20");
  // The appointment rows: the booking's unit, the attending allocation and who made the event.
  EXPECT_EQ(world.own_scalar("SELECT concat_ws(' ', nu_cbo, no_profissional, nu_cnes, ds_sexo, ds_tipo_atendimento, "
                             "origem, responsavel) FROM tarnel_360_staging_mun WHERE categoria = '{AGEND}'"),
            "225142 Ana Médica 0000001 FEMININO Agendamento Agenda Beto Agente");

  auto fin = finalize(world, g.generation_id);
  ASSERT_EQ(fin.status, 200) << fin.text;
  EXPECT_EQ(control(world, "Q2.2025"), "success | Carga Fiscal publicada e resumo concluido");
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM tarnel_360_mun"), "9");
  const ordered_json totals = fin.body["totals"];
  EXPECT_TRUE(same(totals, ordered_json({{"AGEND", 4}, {"ATENDAGENDA", 3}, {"C1TOTALCONS", 2}, {"C3PN", 1}, {"C5PA", 1},
                                  {"CNSAGENDCDS", 2}, {"CONSHIPER", 1}, {"IDOSOCOMCONS", 1}, {"IDOSOQDATUAL", 1},
                                  {"MULHE", 1}, {"MULHE2564", 1}, {"VISTOUT", 1}, {"VISTREAL", 1},
                                  {"VISTREALPESO", 1}})))
      << totals.dump();
  EXPECT_EQ(fin.body["count_rows"], 9);
  EXPECT_EQ(fin.body["last_id"], 9);

  // The full summary read: groups without any citizen field.
  ordered_json b = body("Resumo");
  b["page_cache"] = true;
  auto full = read(world, b);
  ASSERT_EQ(full.status, 200) << full.text;
  const std::set<std::string> citizen = {"no_cidadao", "nu_cns_cidadao", "nu_cpf_cidadao", "dt_nascimento", "dt_atend"};
  // Five groups of Maria's consultation, four of João's, two of his person
  // row, two of the appointments (501 joins 500's AGEND group) and three visits.
  ASSERT_EQ(full.body["data"].size(), 16u);
  for (const auto& grp : full.body["data"]) {
    EXPECT_EQ(grp.size(), 18u);
    for (const auto& [k, v] : grp.items()) EXPECT_FALSE(citizen.count(k)) << k;
  }
  EXPECT_EQ(full.body["summary"]["monthly"]["2025-06"]["AGEND"], 4);
  EXPECT_EQ(full.body["summary"]["nominal_count"], 9);
  EXPECT_TRUE(same(full.body["filters"]["nu_ine"],
                   ordered_json::parse(R"([{"value":"0000000010","total":18},{"value":"0000000020","total":3}])")));
}

// The summary the Tarnel 360 page reads judges its control left "running" by
// the process of the run whose Tarnel 360 step began it: under way while that
// process lives; interrupted once it has ended without writing its close,
// with nothing written.
TEST_F(ProductionPanel, TheSummaryJudgesARunningLoadByItsProcess) {
  ASSERT_TRUE(quorvel::testing::own_database_up_past_the_grace());
  quorvel::testing::RunOfAProcess run("tarnel_360", "Q2.2025", "_mun", "fiscal");
  world.own_exec("INSERT INTO orvalis_360_controle (base, painel, report, quadrimestre, status, started_at, message, "
                 "updated_at) VALUES ('_mun', 'tarnel_360', 'Resumo', 'Q2.2025', 'running', now() - interval '30 seconds', "
                 "'Atualizacao em andamento', now() - interval '20 seconds')");
  auto shown = [&] {
    ordered_json b = body("Resumo");
    b["page_cache"] = true;
    b["summary_only"] = false;
    b["state"] = ordered_json::object();
    auto a = read(world, b);
    EXPECT_EQ(a.status, 200) << a.text;
    const ordered_json c = a.body["controle_atualizacao"];
    return ordered_json{{"status", c["status"]}, {"message", c["message"]}};
  };
  EXPECT_EQ(shown(), (ordered_json{{"status", "running"}, {"message", "Atualizacao em andamento"}}));
  run.end_process();
  EXPECT_EQ(shown(), (ordered_json{{"status", "error"}, {"message", quorvel::settings::ENDED_PROCESS_DISPLAY_MESSAGE}}));
  EXPECT_EQ(control(world, "Q2.2025"), "running | Atualizacao em andamento");
}

TEST_F(ProductionPanel, CategoryReadsAndUnitScope) {
  Generation g = generate(world);
  ASSERT_EQ(finalize(world, g.generation_id).status, 200);
  // C1 holds the two attendances and the four appointment rows: one line per C1 code.
  auto c1 = read(world, body("C1"));
  ASSERT_EQ(c1.status, 200) << c1.text;
  EXPECT_EQ(c1.body["count_rows"], 6);
  EXPECT_EQ(c1.body["data"].size(), 11u);
  // C5 with one code keeps only the rows carrying it, each reduced to it.
  ordered_json c5 = body("C5");
  c5["categoria"] = "C5PA";
  auto one = read(world, c5);
  ASSERT_EQ(one.body["data"].size(), 1u);
  EXPECT_EQ(one.body["data"][0]["categoria"], "C5PA");
  // A page of exactly `limit` rows says there is more; the next one is empty and marks the state done.
  ordered_json paged = body("C99");
  paged["limit"] = 2;
  paged["state"] = {{"FVDT", {{"done", false}}}};
  auto first = read(world, paged);
  EXPECT_EQ(first.body["count_rows"], 2);
  EXPECT_EQ(first.body["state"]["FVDT"]["done"], false);
  paged["last_id"] = first.body["last_id"];
  auto second = read(world, paged);
  EXPECT_EQ(second.body["count_rows"], 0);
  EXPECT_EQ(second.body["last_id"], first.body["last_id"]);
  EXPECT_EQ(second.body["state"]["FVDT"]["done"], true);
  // The limit is clamped, and a restricted user sees only the rows of the teams allowed.
  ordered_json scoped = body("C1");
  scoped["limit"] = 100000;
  scoped["allowed_equipes"] = {"0000000020"};
  auto none = read(world, scoped);
  ASSERT_EQ(none.status, 200) << none.text;
  EXPECT_EQ(none.body["count_rows"], 0);
  // The team summary: only Beto's visits, counted from the published rows of his team.
  const ordered_json beto = summary_read(world, "Q2.2025", {"0000000020"});
  EXPECT_TRUE(same(beto["totals"], ordered_json({{"VISTREAL", 1}, {"VISTREALPESO", 1}, {"VISTOUT", 1}})));
  EXPECT_EQ(beto["nominal_count"], 2);
  EXPECT_EQ(beto["data"], ordered_json::array());
  EXPECT_EQ(summary_read(world, "Q2.2025", {"0000000020"})["dashboard_cache"], true);
}

TEST_F(ProductionPanel, CategoryReadNeedsNoPecConnection) {
  Generation g = generate(world);
  ASSERT_EQ(finalize(world, g.generation_id).status, 200);
  // The PEC connection of the client is switched off: reads still answer,
  // also with page_cache false, and in the public mode.
  world.own_exec("UPDATE rl_integrador_mun SET active = FALSE");
  ScopedEnv public_mode{"ORVALIS_APP_MODE", "public"};
  for (const ordered_json& page_cache : {ordered_json(false), ordered_json(true), ordered_json("x")}) {
    ordered_json b = body("C6");
    b["page_cache"] = page_cache;
    auto a = read(world, b);
    EXPECT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["count_rows"], 1);
  }
}

// Two FAI rows and João's IDOSO row come first, then AGD; whatever the page
// size, appointment 500's three audit rows end on the first page and 501's
// row on the second.
void expect_appointments_whole(EngineWorld& w, int limit, int first_rows, int second_rows) {
  Generation g = generate(w, "Q2.2025", limit);
  ASSERT_EQ(g.pages.size(), 2u);
  ASSERT_EQ(g.pages[0].status, 200) << g.pages[0].text;
  EXPECT_EQ(g.pages[0].body["count_rows"], first_rows);
  EXPECT_EQ(g.pages[0].body["state"]["AGD"]["last_id"], 500);
  EXPECT_EQ(g.pages[0].body["state"]["AGD"]["done"], false);
  EXPECT_EQ(g.pages[1].body["count_rows"], second_rows);
  EXPECT_EQ(w.own_scalar("SELECT COUNT(*) FROM tarnel_360_staging_mun WHERE 'AGEND' = ANY(categoria)"), "4");
}

// With a page of 4 the limit falls inside appointment 500's three audit rows,
// which alone fill what is left of the page: they are read whole (6 rows);
// the second page holds 501 and the two visits.
TEST_F(ProductionPanel, PagingReadsEveryAuditRowOfTheLastAppointment) { expect_appointments_whole(world, 4, 6, 3); }

// With a page of 7 the limit falls after the first row of appointment 501:
// the boundary moves back between 500 and 501, and the one row left on the
// page goes to the first visit; the second page holds 501 and the other visit.
TEST_F(ProductionPanel, PagingLeavesAPartlyReadAppointmentToTheNextPage) {
  expect_appointments_whole(world, 7, 7, 2);
}

// The published table holds one quadrimestre: once Q1 is published over Q2,
// Q2's summary stays and says whose rows are kept, and Q2's lists are
// refused in words instead of listing nothing.
TEST_F(ProductionPanel, SecondQuadrimestreKeepsTheFirstSummary) {
  EXPECT_TRUE(summary_read(world)["quadrimestre_dos_registros"].is_null());
  Generation q2 = generate(world);
  ASSERT_EQ(finalize(world, q2.generation_id).status, 200);
  const ordered_json before = summary_read(world);
  EXPECT_EQ(before["quadrimestre_dos_registros"], "Q2.2025");
  Generation q1 = generate(world, "Q1.2025");
  ASSERT_EQ(finalize(world, q1.generation_id, "Q1.2025").status, 200) << q1.pages.back().text;
  EXPECT_EQ(world.own_scalar("SELECT string_agg(DISTINCT quadrimestre, ',') FROM tarnel_360_mun"), "Q1.2025");
  // Q1 holds Maria's January attendance.
  EXPECT_TRUE(same(summary_read(world, "Q1.2025")["totals"],
                   ordered_json({{"C1TOTALCONS", 1}, {"CNSAGENDCDS", 1}, {"MULHE", 1}, {"MULHE2564", 1}})));
  const ordered_json after = summary_read(world);
  EXPECT_EQ(after["totals"], before["totals"]);
  EXPECT_EQ(after["count_rows"], 9);
  EXPECT_EQ(after["cache_updated_at"], before["cache_updated_at"]);
  EXPECT_EQ(after["quadrimestre_dos_registros"], "Q1.2025");
  for (const char* report : {"C1", "C6"}) {
    SCOPED_TRACE(report);
    const auto other = read(world, body(report));
    EXPECT_EQ(other.status, 409) << other.text;
    EXPECT_EQ(other.body["message"], "Os registros guardados agora são os do quadrimestre Q1.2025; os de Q2.2025 "
                                     "voltam com uma carga deste quadrimestre no Quorvel de Cargas.");
  }
  const auto own = read(world, body("C1", "Q1.2025"));
  ASSERT_EQ(own.status, 200) << own.text;
  EXPECT_EQ(own.body["count_rows"], 1);
  // A publication of no rows leaves the table empty: its quadrimestre is the one last published.
  world.own_exec("DELETE FROM tarnel_360_mun");
  EXPECT_EQ(summary_read(world)["quadrimestre_dos_registros"], "Q1.2025");
  EXPECT_EQ(read(world, body("C1")).status, 409);
}

TEST_F(ProductionPanel, RowByRowRetryStopsAtTheFirstFailingRowWithMaskedLog) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
  o::logger()->sinks().push_back(sink);
  // A sex description longer than the stored column: Maria's rows cannot be written.
  world.pec_exec("UPDATE tb_dim_sexo SET ds_sexo = 'Feminino declarado pelo cidadão' WHERE co_seq_dim_sexo = 3");
  Generation g = generate(world);
  o::logger()->sinks().pop_back();
  ASSERT_EQ(g.pages.size(), 1u);
  EXPECT_EQ(g.pages[0].status, 500);
  // The server's text stays in the log: the answer names the reference of
  // the log line that gives the failure's SQLSTATE (22001, value too long).
  const std::string message = g.pages[0].body["message"].get<std::string>();
  std::smatch ref;
  ASSERT_TRUE(std::regex_match(message, ref, std::regex("Erro ao executar query no e-SUS: erro interno \\(ref\\. ([0-9a-f]{8})\\)")))
      << message;
  EXPECT_TRUE(logged(*sink, "(SQLSTATE 22001) (ref=" + ref[1].str() + ")"));
  EXPECT_EQ(control(world, "Q2.2025").substr(0, 8), "error | ");
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM tarnel_360_staging_mun"), "0");
  int registro = 0;
  for (const auto& line : sink->last_formatted()) {
    if (line.find("Registro:") == std::string::npos) continue;
    ++registro;
    EXPECT_EQ(line.find(MARIA_CNS), std::string::npos) << line;
    EXPECT_EQ(line.find("1990-03-10"), std::string::npos) << line;
    EXPECT_NE(line.find("\"no_cidadao\": \"***\""), std::string::npos) << line;
  }
  EXPECT_EQ(registro, 1);
}

TEST_F(ProductionPanel, EmptyUnitScopeFailsThePageAndKeepsThePublication) {
  Generation g = generate(world);
  ASSERT_EQ(finalize(world, g.generation_id).status, 200);
  world.own_exec("UPDATE cd_clientes SET co_ibge = '1234567'");  // no locality with that code
  Generation again = generate(world);
  ASSERT_EQ(again.pages.size(), 1u);
  EXPECT_EQ(again.pages[0].status, 500);
  EXPECT_EQ(again.pages[0].body["message"],
            "Erro ao definir escopo Fiscal: nenhuma unidade de saude encontrada para o IBGE informado");
  EXPECT_EQ(control(world, "Q2.2025"),
            "error | nenhuma unidade de saude encontrada para o IBGE informado");
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM tarnel_360_mun"), "9");
  world.own_exec("UPDATE cd_clientes SET co_ibge = 'sem-digitos'");
  EXPECT_EQ(generate(world).pages[0].status, 500);
}

TEST_F(ProductionPanel, NewerGenerationSupersedesAndOldPagesAreRefused) {
  auto app = world.app("scheduler");
  const ordered_json first = first_page(1);
  auto a = EngineWorld::post(*app, "/orvalis360/carga-agendada", first);
  ASSERT_EQ(a.status, 200) << a.text;
  const ordered_json old_state = a.body["state"];
  // A newer first page of the same quadrimestre takes over; one of Q1 marks Q2 superseded.
  auto b = EngineWorld::post(*app, "/orvalis360/carga-agendada", first);
  ASSERT_EQ(b.status, 200);
  ordered_json next = body("Resumo");
  next["limit"] = 1;
  next["uniqStarted"] = "1";  // text: a following page
  next["state"] = old_state;
  auto refused = EngineWorld::post(*app, "/orvalis360/carga-agendada", next);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["message"], "A geracao Fiscal nao esta mais ativa para receber lotes.");
  EXPECT_EQ(finalize(world, o::fiscal_generation_id_from_state(old_state)).body["message"],
            "Erro ao consultar cache do Tarnel 360: A geracao Fiscal a publicar nao e mais a geracao ativa.");
  EXPECT_EQ(control(world, "Q2.2025"), "running | Atualizacao em andamento");
  ordered_json q1 = body("Resumo", "Q1.2025");
  q1["uniqStarted"] = 1;
  ASSERT_EQ(EngineWorld::post(*app, "/orvalis360/carga-agendada", q1).status, 200);
  EXPECT_EQ(control(world, "Q2.2025"), "error | Geracao Fiscal substituida por uma rodada mais recente.");
  next["state"] = b.body["state"];
  EXPECT_EQ(EngineWorld::post(*app, "/orvalis360/carga-agendada", next).status, 409);
}

// The panel keeps its rule that a newer generation supersedes an unfinished
// one of another quadrimestre; the superseded load's later page (sent with
// its key) is refused before it writes, leaving the new generation's staging
// as it was. A generation closed after its last page (as the load service's
// stop closes it) is not published by its finishing step.
TEST_F(ProductionPanel, ASupersededOrClosedGenerationWritesNothingIntoTheNewOne) {
  auto app = world.app("scheduler");
  ordered_json old_first = first_page(1);
  old_first["carga_id"] = "antiga";
  auto a = EngineWorld::post(*app, "/orvalis360/carga-agendada", old_first);
  ASSERT_EQ(a.status, 200) << a.text;
  Generation q1 = generate(world, "Q1.2025");
  ASSERT_FALSE(q1.generation_id.empty()) << q1.pages.back().text;
  EXPECT_EQ(control(world, "Q2.2025"), "error | Geracao Fiscal substituida por uma rodada mais recente.");
  const std::string staged = world.own_scalar("SELECT COUNT(*) FROM tarnel_360_staging_mun");
  ordered_json next = body("Resumo");
  next["limit"] = 1;
  next["uniqStarted"] = 2;
  next["state"] = a.body["state"];
  next["carga_id"] = "antiga";
  auto refused = EngineWorld::post(*app, "/orvalis360/carga-agendada", next);
  EXPECT_EQ(refused.status, 409) << refused.text;
  EXPECT_EQ(refused.body[o::LOAD_TAKEN_KEY], true);
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM tarnel_360_staging_mun"), staged);

  const std::string published = world.own_scalar("SELECT COUNT(*) FROM tarnel_360_mun");
  ASSERT_TRUE(o::close_cut_off_load(o::report_control("fiscal"), "_mun", "Q1.2025", std::nullopt,
                                    o::SERVICE_STOPPED_CAUSE));
  auto late = finalize(world, q1.generation_id, "Q1.2025");
  EXPECT_EQ(late.status, 500) << late.text;
  EXPECT_EQ(late.body["message"],
            "Erro ao consultar cache do Tarnel 360: A geracao Fiscal a publicar nao e mais a geracao ativa.");
  EXPECT_EQ(control(world, "Q1.2025"), "error | " + o::cut_off_control_message(o::SERVICE_STOPPED_CAUSE));
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM tarnel_360_mun"), published);
}

TEST_F(ProductionPanel, BatchWaitingForTheLockOfAnotherGenerationIsRefused) {
  auto app = world.app("scheduler");
  const ordered_json first = first_page(1);
  auto a = EngineWorld::post(*app, "/orvalis360/carga-agendada", first);
  ASSERT_EQ(a.status, 200) << a.text;
  // Another process holds the client's generation lock (a finishing step).
  auto params = quorvel::testing::pg_params();
  params["dbname"] = world.own.name();
  auto holder = quorvel::db::Connection::open(quorvel::db::Keywords(params.begin(), params.end()));
  holder->exec("SELECT pg_advisory_xact_lock(47429, $1::INTEGER)", {o::fiscal_generation_lock_key("_mun")});
  ScopedEnv short_wait{"QUORVEL_V2_DB_LOCK_TIMEOUT_MS", "300"};
  ordered_json next = body("Resumo");
  next["limit"] = 1;
  next["state"] = a.body["state"];
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
  o::logger()->sinks().push_back(sink);
  auto refused = EngineWorld::post(*app, "/orvalis360/carga-agendada", next);
  o::logger()->sinks().pop_back();
  EXPECT_EQ(refused.status, 500);
  // The lock timeout (55P03) is in the log under the reference the answer gives.
  const std::string message = refused.body["message"].get<std::string>();
  std::smatch ref;
  ASSERT_TRUE(std::regex_match(message, ref, std::regex("Erro ao executar query no e-SUS: erro interno \\(ref\\. ([0-9a-f]{8})\\)")))
      << refused.text;
  EXPECT_TRUE(logged(*sink, "(SQLSTATE 55P03) (ref=" + ref[1].str() + ")"));
  holder->rollback();
  // Only the first page's row is stored; the refused batch left the record as it was.
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM tarnel_360_staging_mun"), "1");
  EXPECT_EQ(control(world, "Q2.2025"), "running | Atualizacao em andamento");
}

// The first attendance of a citizen in the quadrimestre (and the first one of
// a puerperium) is decided over the whole quadrimestre: it is by day, not by
// key, so it may sit on any page. However many pages the load takes (the
// sources then take turns on the pages), the stored rows are the same.
TEST_F(ProductionPanel, FirstAttendancesAndStoredRowsDoNotDependOnThePageSize) {
  // Maria's puerperium starts on 2025-06-01; her attendances by Dr. Ana on
  // 06-20 and 06-10 are puerperium consultations and the one on 05-05 is her
  // first of the quadrimestre (earlier than key 1 on 05-12). Two attendances
  // carry no citizen: the one on 06-01 is the first of them.
  world.pec_exec(
      std::string("INSERT INTO tb_dim_ciap (co_seq_dim_ciap, nu_ciap, no_ciap) VALUES (1, 'W18', 'Puerpério');"
      "INSERT INTO tb_fat_atd_ind_problemas (co_seq_fat_atend_ind_problemas, co_fat_atd_ind, co_dim_ciap, "
      "co_fat_cidadao_pec, nu_uuid_problema, co_dim_data_inicio_problema, co_dim_data_fim_problema) VALUES "
      "(1, 3, 1, 100, 'p1', 20250601, 20250601);") +
      INSERT_ATTENDANCES +
      "(20, 2, 2, 2, 2, 20250620, 100, '1990-03-10', 3, 2, 2, 2, '|W18|', NULL, NULL, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1), "
      "(21, 2, 2, 2, 2, 20250610, 100, '1990-03-10', 3, 2, 2, 2, '|W18|', NULL, NULL, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1), "
      "(22, 2, 2, 2, 2, 20250505, 100, '1990-03-10', 3, 2, 2, 2, NULL, NULL, NULL, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1), "
      "(23, 2, 2, 2, 2, 20250701, NULL, '1990-01-01', 3, 2, 2, 2, NULL, NULL, NULL, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1), "
      "(24, 2, 2, 2, 2, 20250601, NULL, '1990-01-01', 3, 2, 2, 2, NULL, NULL, NULL, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1);");
  const std::string stored =
      "SELECT string_agg(r, E'\\n' ORDER BY r) FROM (SELECT concat_ws('|', quadrimestre, mes, ano, categoria, total, "
      "nu_cbo, no_cbo, nu_ine, no_equipe, nu_cns, no_profissional, nu_cnes, no_unidade_saude, ds_sexo, "
      "ds_local_atendimento, ds_tipo_atendimento, origem, responsavel, dt_atend, nu_cns_cidadao, nu_cpf_cidadao, "
      "dt_nascimento, no_cidadao) AS r FROM tarnel_360_staging_mun) s";
  Generation whole = generate(world);
  ASSERT_EQ(whole.pages.size(), 1u) << whole.pages.back().text;
  const std::string one_page = world.own_scalar(stored);
  EXPECT_EQ(world.own_scalar("SELECT string_agg(dt_atend::TEXT, ' ' ORDER BY dt_atend) FROM tarnel_360_staging_mun "
                             "WHERE 'MULHE' = ANY(categoria)"),
            "2025-05-05 2025-06-01");
  EXPECT_EQ(world.own_scalar("SELECT string_agg(dt_atend::TEXT, ' ') FROM tarnel_360_staging_mun "
                             "WHERE 'C3PP' = ANY(categoria)"),
            "2025-06-10");
  for (int limit : {1, 2, 3}) {
    Generation paged = generate(world, "Q2.2025", limit);
    ASSERT_GT(paged.pages.size(), 3u) << limit;
    ASSERT_EQ(paged.pages.back().status, 200) << paged.pages.back().text;
    ASSERT_TRUE(o::every_source_done(paged.state)) << limit;
    EXPECT_EQ(world.own_scalar(stored), one_page) << "limit " << limit;
  }
}
