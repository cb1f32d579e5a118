#include "indicators/production_panel/sources.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

#include "indicators/production_panel/generation.hpp"
#include "support/engine_world.hpp"
#include "support/pg_test.hpp"

using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;
using quorvel::testing::ScopedEnv;

namespace {

// One unit of the municipality (UBS Centro) with two family-health teams,
// Leste and Oeste, and two doctors. Rosa (born 1955-02-10) and Davi (born
// 2023-06-01, two years old on 2025-06-01) each have two citizen facts, as
// the PEC keeps them: the attendances and the registration fall on one or
// the other. Everything that counts in Q2.2025 (May to August) lies before
// it, so only the person sources give rows.
void write_people(EngineWorld& w) {
  w.pec_exec(
      "INSERT INTO tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade, co_situacao_localidade, "
      "co_ibge, no_localidade_filtro) VALUES (1, 35, '1', 'São José', 1, 1, '3550308', 'sao jose');"
      "INSERT INTO tb_unidade_saude (co_seq_unidade_saude, nu_cnes, no_unidade_saude, co_localidade_endereco) VALUES "
      "(1, '0000001', 'UBS Centro', 1);"
      "INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes, no_unidade_saude, st_registro_valido) "
      "VALUES (1, NULL, 'NÃO INFORMADO', 1), (2, '0000001', 'UBS Centro', 1);"
      "INSERT INTO tb_tipo_equipe (co_seq_tipo_equipe, sg_tipo_equipe, no_tipo_equipe, nu_ms) VALUES "
      "(1, 'ESF', 'Estratégia Saúde da Família', '70');"
      "INSERT INTO tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, tp_equipe, no_equipe) VALUES "
      "(10, '0000000010', 1, 1, 1, 'eSF Leste'), (20, '0000000020', 1, 1, 1, 'eSF Oeste');"
      "INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe) VALUES (1, NULL, 'NÃO INFORMADO'), "
      "(2, '0000000010', 'eSF Leste'), (3, '0000000020', 'eSF Oeste');"
      "INSERT INTO tb_dim_cbo (co_seq_dim_cbo, nu_cbo, no_cbo) VALUES (1, NULL, 'NÃO INFORMADO'), "
      "(2, '225142', 'Médico da ESF');"
      "INSERT INTO tb_dim_profissional (co_seq_dim_profissional, nu_cns, no_profissional) VALUES (1, NULL, NULL), "
      "(2, '700000000000001', 'Ana Médica'), (3, '700000000000003', 'Caio Médico');"
      "INSERT INTO tb_cidadao (co_seq_cidadao, no_cidadao, nu_cns, dt_nascimento, no_sexo, st_desconhece_nome_mae, "
      "co_unico_cidadao, co_nacionalidade, st_unificado, nu_micro_area, st_ativo, st_ativo_para_exibicao) VALUES "
      "(7, 'Rosa Lima Souza', '898000000000207', '1955-02-10', 'FEMININO', 0, 'c7', 1, 0, '03', 1, 1), "
      "(8, 'Davi Souza', '898000000000208', '2023-06-01', 'MASCULINO', 0, 'c8', 1, 0, '04', 1, 1);"
      // Rosa's newer fact carries her married name and her link to Leste.
      "INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, co_cidadao, nu_cns, no_cidadao, co_dim_tempo_nascimento, "
      "co_dim_unidade_saude_vinc, co_dim_equipe_vinc) VALUES (200, 7, '898000000000207', 'Rosa Lima', 19550210, NULL, "
      "NULL), (201, 7, '898000000000207', 'Rosa Lima Souza', 19550210, 2, 2), "
      "(300, 8, '898000000000208', 'Davi Souza', 20230601, NULL, NULL), "
      "(301, 8, '898000000000208', 'Davi Souza', 20230601, NULL, NULL);"
      // Davi's registration, linked to Leste, sits on his newer fact.
      "INSERT INTO tb_fat_cad_individual (co_seq_fat_cad_individual, co_fat_cidadao_pec, nu_cns, co_dim_tempo, "
      "co_dim_tempo_validade, st_ficha_inativa, co_dim_unidade_saude, co_dim_equipe, co_dim_profissional, co_dim_cbo, "
      "co_dim_tipo_saida_cadastro, nu_micro_area) VALUES (1, 301, '898000000000208', 20240110, 30001231, 0, 2, 2, 2, "
      "2, 3, '04');");
  // Rosa: Dr. Caio of Oeste saw her in March 2025 (within the 12 months) on
  // her older fact; her newer fact has only a consultation of 2023. Davi:
  // Dr. Ana of Leste saw him at 9 days old on his older fact.
  w.pec_exec(
      "INSERT INTO tb_fat_atendimento_individual (co_seq_fat_atd_ind, co_dim_profissional_1, co_dim_cbo_1, "
      "co_dim_unidade_saude_1, co_dim_equipe_1, co_dim_tempo, co_fat_cidadao_pec, dt_nascimento, "
      "st_conduta_manter_observacao, co_dim_prof_finalizador_obs, co_dim_cbo_finalizador_obs, "
      "co_dim_ubs_finalizador_obs, co_dim_equipe_finalizador_obs, co_dim_tp_particip_cidadao, "
      "co_dim_tp_particip_prof_conv, st_nasf, co_mchat_risco, co_mchat_rf_risco) VALUES "
      "(1, 3, 2, 2, 3, 20250305, 200, '1955-02-10', 0, 1, 1, 1, 1, 1, 1, 0, 1, 1), "
      "(2, 2, 2, 2, 2, 20231120, 201, '1955-02-10', 0, 1, 1, 1, 1, 1, 1, 0, 1, 1), "
      "(3, 2, 2, 2, 2, 20230610, 300, '2023-06-01', 0, 1, 1, 1, 1, 1, 1, 0, 1, 1);");
}

ordered_json request(const std::string& report, const std::string& quad = "Q2.2025") {
  return {{"base", "_mun"},        {"quad", quad},         {"limit", 5000},       {"last_id", 0},
          {"origem", "dashboard"}, {"populacaoIBGE", 20000}, {"page_cache", false}, {"report", report}};
}

// One generation of `quad` in one page, then its publication: the
// publication's answer.
ordered_json publish(EngineWorld& w, const std::string& quad = "Q2.2025") {
  auto app = w.app("scheduler");
  ordered_json page = request("Resumo", quad);
  page["uniqStarted"] = 1;
  auto a = EngineWorld::post(*app, "/orvalis360/carga-agendada", page);
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_TRUE(quorvel::indicators::every_source_done(a.body["state"])) << a.text;
  ordered_json fin = request("Resumo", quad);
  fin["page_cache"] = true;
  fin["finalize_fiscal_load"] = true;
  fin["generation_id"] = quorvel::indicators::fiscal_generation_id_from_state(a.body["state"]);
  auto f = EngineWorld::post(*app, "/orvalis360/carga-agendada", fin);
  EXPECT_EQ(f.status, 200) << f.text;
  return f.body;
}

int total(const ordered_json& totals, const char* code) { return totals.contains(code) ? totals[code].get<int>() : 0; }

// The published row of the person named `name`, its columns joined by concat_ws
// (`columns`: the separator, then the columns).
std::string stored(EngineWorld& w, const std::string& columns, const std::string& name) {
  return w.own_scalar("SELECT concat_ws(" + columns + ") FROM tarnel_360_mun WHERE no_cidadao = '" + name + "'");
}

class ProductionPanelPeople : public ::testing::Test {
protected:
  void SetUp() override { write_people(world); }
  ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
  EngineWorld world;
};

// Lia (born 1995-03-02) gave birth on 2026-10-01, recorded as a puerperium
// problem (CIAP W18) begun that day, and Dr. Ana saw her for it on
// 2026-10-20, within Q3.2026 (September to December). `evolutions` are the
// problem's later evolutions: (sequence, start day, end day) keys.
void write_puerperium(EngineWorld& w, const std::vector<std::array<long long, 3>>& evolutions) {
  w.pec_exec(
      "INSERT INTO tb_dim_ciap (co_seq_dim_ciap, nu_ciap, no_ciap, st_registro_valido) VALUES "
      "(10, 'W18', 'Cuidados pós-parto', 1);"
      "INSERT INTO tb_cidadao (co_seq_cidadao, no_cidadao, nu_cns, dt_nascimento, no_sexo, st_desconhece_nome_mae, "
      "co_unico_cidadao, co_nacionalidade, st_unificado, nu_micro_area, st_ativo, st_ativo_para_exibicao) VALUES "
      "(9, 'Lia Campos', '898000000000209', '1995-03-02', 'FEMININO', 0, 'c9', 1, 0, '03', 1, 1);"
      "INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, co_cidadao, nu_cns, no_cidadao, co_dim_tempo_nascimento, "
      "co_dim_unidade_saude_vinc, co_dim_equipe_vinc) VALUES (400, 9, '898000000000209', 'Lia Campos', 19950302, 2, 2);"
      "INSERT INTO tb_fat_atendimento_individual (co_seq_fat_atd_ind, co_dim_profissional_1, co_dim_cbo_1, "
      "co_dim_unidade_saude_1, co_dim_equipe_1, co_dim_tempo, co_fat_cidadao_pec, dt_nascimento, ds_filtro_ciaps, "
      "st_conduta_manter_observacao, co_dim_prof_finalizador_obs, co_dim_cbo_finalizador_obs, "
      "co_dim_ubs_finalizador_obs, co_dim_equipe_finalizador_obs, co_dim_tp_particip_cidadao, "
      "co_dim_tp_particip_prof_conv, st_nasf, co_mchat_risco, co_mchat_rf_risco) VALUES "
      "(40, 2, 2, 2, 2, 20261020, 400, '1995-03-02', '|W18|', 0, 1, 1, 1, 1, 1, 1, 0, 1, 1);"
      "INSERT INTO tb_fat_atd_ind_problemas (co_seq_fat_atend_ind_problemas, co_fat_atd_ind, co_dim_tempo, "
      "co_dim_ciap, co_fat_cidadao_pec, nu_uuid_problema, co_sequencial_evolucao, co_dim_situacao_problema, "
      "co_dim_data_inicio_problema, co_dim_data_fim_problema) VALUES "
      "(1, 40, 20261020, 10, 400, 'parto-lia', 1, 1, 20261001, NULL);");
  for (const auto& [sequence, start, end] : evolutions)
    w.pec_exec("INSERT INTO tb_fat_atd_ind_problemas (co_seq_fat_atend_ind_problemas, co_dim_tempo, co_dim_ciap, "
               "co_fat_cidadao_pec, nu_uuid_problema, co_sequencial_evolucao, co_dim_situacao_problema, "
               "co_dim_data_inicio_problema, co_dim_data_fim_problema) VALUES (" +
               std::to_string(sequence) + ", 20270105, 10, 400, 'parto-lia', " + std::to_string(sequence) +
               ", 1, " + std::to_string(start) + ", " + (end ? std::to_string(end) : "NULL") + ")");
}

}  // namespace

// The puerperium window is the problem's latest evolution among those whose
// day falls within 42 days of the quadrimestre: an evolution closing the
// problem after it (2027-01-05) leaves the birth of 2026-10-01 and Lia's
// consultation of 2026-10-20 counted (C3PP 1); a later evolution within the
// window moves it (a birth recorded again on 2026-10-25 puts the
// consultation before it).
TEST(ProductionPanelPuerperium, TheWindowIsTheLatestEvolutionWithinTheQuadrimestre) {
  struct Case {
    const char* what;
    std::vector<std::array<long long, 3>> evolutions;
    int c3pp;
  };
  const Case cases[] = {{"the birth alone", {}, 1},
                        {"closed on 2027-01-05", {{2, 20261001, 20270105}}, 1},
                        {"recorded again on 2026-10-25", {{2, 20261025, 0}}, 0},
                        {"recorded again, then closed on 2027-01-05", {{2, 20261025, 0}, {3, 20261025, 20270105}}, 0}};
  for (const Case& c : cases) {
    ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
    EngineWorld world;
    write_people(world);
    write_puerperium(world, c.evolutions);
    const ordered_json fin = publish(world, "Q3.2026");
    EXPECT_EQ(total(fin["totals"], "C3PP"), c.c3pp) << c.what << ": " << fin["totals"].dump();
  }
}

// A person counts once, with what any of its citizen facts holds: Rosa's
// consultation and Davi's consultation and registration, on different facts,
// meet in one row each.
TEST_F(ProductionPanelPeople, APersonWithTwoCitizenFactsIsOneRowWithTheAttendancesOfBoth) {
  const ordered_json fin = publish(world);
  const ordered_json& totals = fin["totals"];
  // C2 (children: CRIANTOTAL30DIAS + CRIANTOTAL2ANOSS) is Davi, C6 (older
  // people: IDOSOQDATUAL + IDOSOPROXQDD) is Rosa, so the persons of both
  // ("Pessoas acompanhadas") are two; the load's records, her row and his.
  EXPECT_EQ(total(totals, "CRIANTOTAL30DIAS") + total(totals, "CRIANTOTAL2ANOSS"), 1) << totals.dump();
  EXPECT_EQ(total(totals, "IDOSOQDATUAL") + total(totals, "IDOSOPROXQDD"), 1) << totals.dump();
  EXPECT_EQ(nlohmann::json::parse(totals.dump()),
            nlohmann::json({{"IDOSOQDATUAL", 1}, {"IDOSOCOMCONS", 1}, {"CRIANTOTAL2ANOSS", 1}, {"CRIANCONS2ANOSSS", 1},
                            {"CRIAN2ANOSVINCUL", 1}, {"CRIANCONS2AVINCL", 1}}));
  EXPECT_EQ(fin["count_rows"], 2);
  ordered_json summary = request("Resumo");
  summary["page_cache"] = true;
  summary["summary_only"] = true;
  auto read = EngineWorld::post(*world.app("public"), "/orvalis360", summary);
  ASSERT_EQ(read.status, 200) << read.text;
  EXPECT_EQ(read.body["summary"]["nominal_count"], 2);
  // Rosa was seen (her latest qualifying consultation, Dr. Caio's of Oeste);
  // her name is that of her newer fact.
  EXPECT_EQ(world.own_scalar("SELECT concat_ws(' | ', categoria::TEXT, mes, ano, nu_ine, no_profissional, dt_atend, "
                             "no_cidadao) FROM tarnel_360_mun WHERE 'IDOSOQDATUAL' = ANY(categoria)"),
            "{IDOSOQDATUAL,IDOSOCOMCONS} | 05 | 2025 | 0000000020 | Caio Médico | 2025-03-05 | Rosa Lima Souza");
  // Davi was seen by 30 days and is registered with Leste: every code of the two-year mark.
  EXPECT_EQ(world.own_scalar("SELECT concat_ws(' | ', categoria::TEXT, mes, ano, nu_ine, responsavel, dt_atend) "
                             "FROM tarnel_360_mun WHERE 'CRIANTOTAL2ANOSS' = ANY(categoria)"),
            "{CRIANTOTAL2ANOSS,CRIANCONS2ANOSSS,CRIAN2ANOSVINCUL,CRIANCONS2AVINCL} | 06 | 2025 | 0000000010 | "
            "Ana Médica | 2023-06-10");
}

// The linked unit and the linked team come from the latest citizen fact that
// links them. Iara (born 1950) and Joel (born 1951), older people without a
// registration or a consultation, have a newer fact that lost the link an
// older one holds: Iara's newer fact has neither unit nor team (her older one
// UBS Centro and Oeste), Joel's newer one the unit without a team (his older
// one Leste). Both stay in C6 from the start of Q2.2025, with the unit and
// team their older facts give.
TEST_F(ProductionPanelPeople, ALinkMissingFromTheLatestCitizenFactIsTakenFromTheLatestFactThatHasIt) {
  world.pec_exec(
      "INSERT INTO tb_cidadao (co_seq_cidadao, no_cidadao, nu_cns, dt_nascimento, no_sexo, st_desconhece_nome_mae, "
      "co_unico_cidadao, co_nacionalidade, st_unificado, nu_micro_area, st_ativo, st_ativo_para_exibicao) VALUES "
      "(9, 'Iara Campos', '898000000000209', '1950-01-15', 'FEMININO', 0, 'c9', 1, 0, '05', 1, 1), "
      "(10, 'Joel Reis', '898000000000210', '1951-03-03', 'MASCULINO', 0, 'c10', 1, 0, '06', 1, 1);"
      "INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, co_cidadao, nu_cns, no_cidadao, co_dim_tempo_nascimento, "
      "co_dim_unidade_saude_vinc, co_dim_equipe_vinc) VALUES "
      "(400, 9, '898000000000209', 'Iara Campos', 19500115, 2, 3), "
      "(401, 9, '898000000000209', 'Iara Campos', 19500115, NULL, NULL), "
      "(500, 10, '898000000000210', 'Joel Reis', 19510303, 2, 2), "
      "(501, 10, '898000000000210', 'Joel Reis', 19510303, 2, NULL);");
  const ordered_json fin = publish(world);
  // Rosa, Iara and Joel in C6; Davi in C2.
  EXPECT_EQ(total(fin["totals"], "IDOSOQDATUAL"), 3) << fin["totals"].dump();
  EXPECT_EQ(fin["count_rows"], 4);
  const struct {
    const char* name;
    const char* row;
  } people[] = {
      {"Iara Campos", "{IDOSOQDATUAL} | 05 | 2025 | 0000001 | UBS Centro | 0000000020 | eSF Oeste"},
      {"Joel Reis", "{IDOSOQDATUAL} | 05 | 2025 | 0000001 | UBS Centro | 0000000010 | eSF Leste"},
  };
  for (const auto& p : people) {
    EXPECT_EQ(stored(world, "' | ', categoria::TEXT, mes, ano, nu_cnes, no_unidade_saude, nu_ine, no_equipe", p.name),
              p.row)
        << p.name;
  }
}

namespace {

// São José (IBGE 3550308) with UBS São João 1 and its team eSF Jardim São
// Pedro 1, and in the same PEC the neighbouring municipality's UBS Vila Nova
// with eSF Jardim São Pedro 3; the dimensions' rows of key 1 are the
// not-informed ones. Three people aged 70 in Q2.2025, without registration
// or consultation: Ivo's older fact links São João 1 and Jardim São Pedro 1,
// his newer one the not-informed unit and team; Lia's older fact the same as
// Ivo's, her newer one Vila Nova and Jardim São Pedro 3; Noé's only fact São
// João 1 and Jardim São Pedro 3.
void write_linked_people(EngineWorld& w) {
  w.pec_exec(
      "INSERT INTO tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade, co_situacao_localidade, "
      "co_ibge, no_localidade_filtro) VALUES (1, 35, '1', 'São José', 1, 1, '3550308', 'sao jose'), "
      "(2, 35, '2', 'Santa Rita', 1, 1, '3550407', 'santa rita');"
      "INSERT INTO tb_unidade_saude (co_seq_unidade_saude, nu_cnes, no_unidade_saude, co_localidade_endereco) VALUES "
      "(1, '0000001', 'UBS São João 1', 1), (2, '0000002', 'UBS Vila Nova', 2);"
      "INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes, no_unidade_saude, st_registro_valido) "
      "VALUES (1, NULL, 'NÃO INFORMADO', 1), (2, '0000001', 'UBS São João 1', 1), (3, '0000002', 'UBS Vila Nova', 1);"
      "INSERT INTO tb_tipo_equipe (co_seq_tipo_equipe, sg_tipo_equipe, no_tipo_equipe, nu_ms) VALUES "
      "(1, 'ESF', 'Estratégia Saúde da Família', '70');"
      "INSERT INTO tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, tp_equipe, no_equipe) VALUES "
      "(10, '0000000011', 1, 1, 1, 'eSF Jardim São Pedro 1'), (30, '0000000033', 1, 2, 1, 'eSF Jardim São Pedro 3');"
      "INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe) VALUES (1, NULL, 'NÃO INFORMADO'), "
      "(2, '0000000011', 'eSF Jardim São Pedro 1'), (3, '0000000033', 'eSF Jardim São Pedro 3');"
      "INSERT INTO tb_cidadao (co_seq_cidadao, no_cidadao, nu_cns, dt_nascimento, no_sexo, st_desconhece_nome_mae, "
      "co_unico_cidadao, co_nacionalidade, st_unificado, nu_micro_area, st_ativo, st_ativo_para_exibicao) VALUES "
      "(1, 'Ivo Prado', '898000000000301', '1955-03-01', 'MASCULINO', 0, 'c1', 1, 0, '01', 1, 1), "
      "(2, 'Lia Prado', '898000000000302', '1955-04-02', 'FEMININO', 0, 'c2', 1, 0, '01', 1, 1), "
      "(3, 'Noé Prado', '898000000000303', '1955-01-20', 'MASCULINO', 0, 'c3', 1, 0, '01', 1, 1);"
      "INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, co_cidadao, nu_cns, no_cidadao, co_dim_tempo_nascimento, "
      "co_dim_unidade_saude_vinc, co_dim_equipe_vinc) VALUES "
      "(100, 1, '898000000000301', 'Ivo Prado', 19550301, 2, 2), "
      "(101, 1, '898000000000301', 'Ivo Prado', 19550301, 1, 1), "
      "(200, 2, '898000000000302', 'Lia Prado', 19550402, 2, 2), "
      "(201, 2, '898000000000302', 'Lia Prado', 19550402, 3, 3), "
      "(300, 3, '898000000000303', 'Noé Prado', 19550120, 2, 3);");
}

// The names of a JSON list's members `key`, sorted.
std::set<std::string> names(const ordered_json& list, const char* key) {
  std::set<std::string> out;
  for (const auto& item : list) out.insert(item.value(key, std::string()));
  return out;
}

}  // namespace

// A fact's link counts only when it is one of the municipality's: a newer
// fact that links the not-informed rows or the neighbour's unit and team
// leaves Ivo and Lia the older link, and Noé keeps his unit without the
// neighbour's team. The team filter then offers no foreign team, and the
// list of Jardim São Pedro 1 holds Ivo and Lia.
TEST(ProductionPanelLinks, OnlyTheMunicipalitysUnitAndTeamCountAsAPersonsLink) {
  ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
  EngineWorld world;
  write_linked_people(world);
  const ordered_json fin = publish(world);
  EXPECT_EQ(total(fin["totals"], "IDOSOQDATUAL"), 3) << fin["totals"].dump();
  const struct {
    const char* name;
    const char* shown;
  } people[] = {
      {"Ivo Prado", "UBS São João 1 · eSF Jardim São Pedro 1"},
      {"Lia Prado", "UBS São João 1 · eSF Jardim São Pedro 1"},
      {"Noé Prado", "UBS São João 1 · N/A"},
  };
  for (const auto& p : people) {
    EXPECT_EQ(stored(world, "' · ', no_unidade_saude, no_equipe", p.name), p.shown) << p.name;
  }
  // The team filter offers the teams of the summary's groups.
  ordered_json summary = request("Resumo");
  summary["page_cache"] = true;
  summary["summary_only"] = false;
  auto read = EngineWorld::post(*world.app("public"), "/orvalis360", summary);
  ASSERT_EQ(read.status, 200) << read.text;
  EXPECT_EQ(names(read.body["data"], "no_equipe"), (std::set<std::string>{"eSF Jardim São Pedro 1", "N/A"}))
      << read.body["data"].dump();
  ordered_json list = request("C6");
  list["equipe"] = "0000000011";
  auto team = EngineWorld::post(*world.app("public"), "/orvalis360", list);
  ASSERT_EQ(team.status, 200) << team.text;
  EXPECT_EQ(names(team.body["data"], "no_cidadao"), (std::set<std::string>{"Ivo Prado", "Lia Prado"}))
      << team.body["data"].dump();
}
