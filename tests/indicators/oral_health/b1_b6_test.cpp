#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "indicators/oral_health/branch.hpp"
#include "indicators/oral_health/config.hpp"
#include "indicators/oral_health/micro_area.hpp"
#include "pec/session.hpp"
#include "support/pg_test.hpp"
#include "support/engine_world.hpp"
#include "support/synthetic_municipality.hpp"

namespace o = quorvel::indicators;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;
using quorvel::testing::ScopedEnv;

namespace {

const std::string ANA_CNS = quorvel::testing::cns_definitive_from(12345678901ULL);
const std::string BRUNO_CPF = quorvel::testing::cpf_from(529982247ULL);
const std::string DAVI_CNS = quorvel::testing::cns_provisional_from(70000000000123ULL);
const std::string EVA_CNS = quorvel::testing::cns_definitive_from(22222222222ULL);
const std::string FABIO_CPF = quorvel::testing::cpf_from(111444777ULL);
const std::string YARA_CNS = quorvel::testing::cns_provisional_from(80000000000456ULL);  // known only to the activity
const std::string ZECA_CNS = quorvel::testing::cns_definitive_from(33333333333ULL);      // 13 years old

std::string q(const std::string& s) { return "'" + s + "'"; }

// ao(id, fact, professional dim, cbo dim, team dim, unit dim, day, consultation type dim, concluded)
std::string ao(int id, int fact, int prof, int cbo, int team, int unit, int day, int tipo, int concluded) {
  std::ostringstream s;
  s << "(" << id << ", " << fact << ", " << prof << ", " << cbo << ", " << team << ", " << unit << ", " << day << ", "
    << tipo << ", " << concluded << ", 1, 1)";
  return s.str();
}

// A municipality written by hand. eSB Sorriso (INE 301) references eSF
// Centro (201) and eAP Leste (202); eSB Meio Periodo (302), classified
// 20 hours by the operator, references eSF Centro only; eSB Sem Vinculo
// (303) references nobody. Registered with eSF Centro: Ana, Bruno, Carla
// (her documents fail the check digits) and Eva (6 on 30 June 2025); with
// eAP Leste: Davi (8) and Fabio (micro-area "FA", left out).
void write_municipality(EngineWorld& w) {
  w.pec_exec(
      "INSERT INTO tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade, co_situacao_localidade, "
      "co_ibge, no_localidade_filtro) VALUES (1, 35, '1', 'São José', 1, 1, '3550308', 'sao jose'), "
      "(2, 35, '2', 'Outra', 1, 1, '9999999', 'outra');"
      "INSERT INTO tb_tipo_unidade_saude (co_seq_tipo_unidade_saude, no_tipo_unidade_saude, co_tipo_unidade_cnes) "
      "VALUES (1, 'UBS', 2), (2, 'UNIDADE MOVEL', 40);"
      "INSERT INTO tb_unidade_saude (co_seq_unidade_saude, nu_cnes, no_unidade_saude, co_localidade_endereco, "
      "st_ativo, tp_unidade_saude) VALUES (1, '0001234', 'Ubs Central', 1, 1, 1), (2, '0009999', 'UBS Fora', 2, 1, 1), "
      "(3, '0005555', 'Unidade Movel', 1, 1, 2);"
      "INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes) VALUES (1, NULL), (2, '0001234'), "
      "(3, '0009999'), (4, '0005555');"
      "INSERT INTO tb_tipo_equipe (co_seq_tipo_equipe, sg_tipo_equipe, no_tipo_equipe, nu_ms) VALUES "
      "(1, 'ESF', 'eSF', '70'), (2, 'EAP', 'eAP', '76'), (4, 'ESB', 'eSB', '71');"
      "INSERT INTO tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, tp_equipe, no_equipe) VALUES "
      "(20, '0000000201', 1, 1, 1, 'eSF Centro'), (21, '0000000202', 1, 1, 2, 'eAP Leste'), "
      "(30, '0000000301', 1, 1, 4, 'eSB Sorriso'), (31, '0000000302', 1, 1, 4, 'eSB Meio Periodo'), "
      "(32, '0000000303', 1, 1, 4, 'eSB Sem Vinculo');"
      "INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine) VALUES (1, NULL), (2, '0000000201'), (3, '0000000202'), "
      "(4, '0000000301'), (5, '0000000302'), (6, '0000000303'), (7, '-');"
      "INSERT INTO tb_dim_vinculacao_equipes (co_seq_dim_vinculacao_equipes, co_dim_equipe_principal, "
      "co_dim_equipe_vinculada) VALUES (1, 4, 2), (2, 4, 3), (3, 5, 2);"
      "INSERT INTO tb_dim_cbo (co_seq_dim_cbo, nu_cbo) VALUES (1, NULL), (2, '223208'), (3, '322425'), (4, '225142');"
      "INSERT INTO tb_dim_profissional (co_seq_dim_profissional, nu_cns, no_profissional) VALUES (1, NULL, NULL), "
      "(2, '700000000000011', 'Dentista Ana'), (3, '700000000000022', 'Dentista Bia'), "
      "(4, '700000000000033', 'Tecnico Caio');"
      "INSERT INTO tb_cbo (co_cbo, no_cbo, no_cbo_filtro, co_cbo_2002) VALUES (1, 'Dentista', 'dentista', '223208'), "
      "(2, 'TSB', 'tsb', '322425');"
      "INSERT INTO tb_prof (co_seq_prof, nu_cns, no_profissional_filtro) VALUES (1, '700000000000011', 'dentista ana'), "
      "(2, '700000000000022', 'dentista bia'), (3, '700000000000033', 'tecnico caio');"
      "INSERT INTO tb_lotacao (co_ator_papel, co_cbo, co_prof, co_unidade_saude, co_equipe) VALUES "
      "(1, 1, 1, 1, 30), (2, 1, 2, 1, 31), (3, 2, 3, 1, 30), (4, 1, 1, 3, NULL);"
      "INSERT INTO tb_dim_tipo_consulta_odonto (co_seq_dim_tipo_cnsulta_odonto, nu_identificador) VALUES "
      "(1, NULL), (2, '1'), (3, '2');"
      "INSERT INTO tb_dim_procedimento (co_seq_dim_procedimento, co_proced, ds_proced) VALUES (1, NULL, NULL), "
      "(2, '0414020138', 'Exodontia'), (3, '0101020058', 'Cariostatico'), (4, '0307010074', 'TRA'), "
      "(5, '0307030040', 'Raspagem'), (6, '0307010031', 'Restauracao'), (7, '0101020031', 'Escovacao');");
  w.pec_exec(
      "INSERT INTO tb_cidadao (co_seq_cidadao, st_desconhece_nome_mae, co_unico_cidadao, co_nacionalidade, st_ativo, "
      "st_ativo_para_exibicao, no_sexo, st_unificado) VALUES (1000, 0, 'a', 1, 1, 1, 'FEMININO', 0), (1001, 0, 'b', 1, 1, "
      "1, 'MASCULINO', 0), (1002, 0, 'c', 1, 1, 1, 'FEMININO', 0), (1003, 0, 'd', 1, 1, 1, 'MASCULINO', 0), (1004, 0, "
      "'e', 1, 1, 1, 'FEMININO', 0), (1005, 0, 'f', 1, 1, 1, 'MASCULINO', 0);"
      "INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, co_cidadao, nu_cns, no_cidadao, co_dim_tempo_nascimento, "
      "nu_cpf_cidadao) VALUES (100, 1000, " + q(ANA_CNS) + ", 'Ana Souza', 19800115, NULL), "
      "(101, 1001, NULL, 'Bruno Lima', 19900220, " + q(BRUNO_CPF) + "), "
      "(102, 1002, '123456789012345', 'Carla Sem Documento', 19850101, '11111111111'), "
      "(103, 1003, " + q(DAVI_CNS) + ", 'Davi Rocha', 20170310, NULL), "
      "(104, 1004, " + q(EVA_CNS) + ", 'Eva Dias', 20190630, NULL), "
      "(105, 1005, NULL, 'Fabio Reis', 19700101, " + q(FABIO_CPF) + "), "
      "(106, 1005, NULL, 'Fabio Reis', 19700101, " + q(FABIO_CPF) + ");"
      "INSERT INTO tb_fat_cad_individual (co_seq_fat_cad_individual, co_fat_cidadao_pec, nu_cns, nu_cpf_cidadao, "
      "nu_micro_area, co_dim_tempo, co_dim_tempo_validade, st_ficha_inativa, co_dim_tipo_saida_cadastro, co_dim_equipe, "
      "co_dim_unidade_saude) VALUES "
      "(1, 100, " + q(ANA_CNS) + ", NULL, '01', 20240101, 30001231, 0, 3, 2, 2), "
      "(2, 101, NULL, " + q(BRUNO_CPF) + ", '02', 20240101, 30001231, 0, 3, 2, 2), "
      "(3, 102, '123456789012345', NULL, '02', 20240101, 30001231, 0, 3, 2, 2), "
      "(4, 103, " + q(DAVI_CNS) + ", NULL, '03', 20240101, 30001231, 0, 3, 3, 2), "
      "(5, 104, " + q(EVA_CNS) + ", NULL, '04', 20240101, 30001231, 0, 3, 2, 2), "
      "(6, 106, NULL, " + q(FABIO_CPF) + ", ' fa ', 20240101, 30001231, 0, 3, 3, 2);");
  // Dental attendances: 2 first (type dim 2), 3 return; team dim 7 is "-".
  std::string rows = ao(1, 100, 2, 2, 4, 2, 20250510, 2, 0) + ", " + ao(2, 100, 2, 2, 4, 2, 20250615, 2, 0) + ", " +
                     ao(3, 100, 3, 2, 5, 2, 20250620, 2, 0) + ", " + ao(4, 101, 2, 2, 7, 4, 20250701, 2, 0) + ", " +
                     ao(5, 101, 2, 2, 4, 2, 20240701, 2, 0) + ", " + ao(6, 102, 2, 2, 4, 2, 20250512, 2, 0) + ", " +
                     ao(7, 106, 2, 2, 4, 2, 20250805, 2, 0) + ", " + ao(8, 105, 2, 2, 4, 2, 20250301, 3, 1) + ", " +
                     ao(9, 100, 2, 2, 4, 3, 20250720, 2, 0) + ", " + ao(10, 100, 2, 2, 4, 2, 20250810, 3, 1);
  w.pec_exec("INSERT INTO tb_fat_atendimento_odonto (co_seq_fat_atd_odnt, co_fat_cidadao_pec, co_dim_profissional_1, "
             "co_dim_cbo_1, co_dim_equipe_1, co_dim_unidade_saude_1, co_dim_tempo, co_dim_tipo_consulta, "
             "st_conduta_tratamento_concluid, co_dim_tp_particip_cidadao, co_dim_tp_particip_prof_conv) VALUES " + rows);
  // Procedures of June 2025 (eSB Sorriso): quantity null or 0 counts 1.
  w.pec_exec(
      "INSERT INTO tb_fat_atend_odonto_proced (co_seq_fat_atend_odonto_proced, co_fat_cidadao_pec, "
      "co_dim_profissional_1, co_dim_cbo_1, co_dim_equipe_1, co_dim_unidade_saude_1, co_dim_tempo, co_dim_procedimento, "
      "qt_procedimentos) VALUES (1, 100, 2, 2, 4, 2, 20250603, 2, 2), (2, 100, 2, 2, 4, 2, 20250604, 3, NULL), "
      "(3, 101, 4, 3, 4, 2, 20250605, 5, 3), (4, 101, 2, 2, 4, 2, 20250606, 4, 0), "
      "(5, 100, 2, 2, 4, 2, 20250607, 6, 3), (6, 102, 2, 2, 4, 2, 20250608, 2, 1);");
  // Tooth brushing: 500 by its practice code, 501 with code 90 only, 502 by its procedure.
  w.pec_exec(
      "INSERT INTO tb_fat_atividade_coletiva (co_seq_fat_atividade_coletiva, co_dim_unidade_saude, co_dim_equipe, "
      "co_dim_profissional, co_dim_cbo, co_dim_tempo, ds_filtro_pratica_em_saude, co_dim_procedimento) VALUES "
      "(500, 2, 4, 2, 2, 20250610, '|9|', NULL), (501, 2, 4, 2, 2, 20250611, '|90|', NULL), "
      "(502, 2, 4, 2, 2, 20250612, NULL, 7);"
      "INSERT INTO tb_fat_atvdd_coletiva_part (co_seq_fat_atvdd_cltv_part, co_fat_atividade_coletiva, "
      "co_dim_unidade_saude, co_dim_equipe, co_dim_profissional, co_dim_cbo, co_dim_tempo, nu_participante_cns, "
      "nu_cpf_participante, dt_participante_nascimento) VALUES "
      "(1, 500, 2, 4, 2, 2, 20250610, " + q(DAVI_CNS) + ", NULL, NULL), "
      "(2, 500, 2, 4, 2, 2, 20250610, " + q(EVA_CNS) + ", NULL, NULL), "
      "(3, 500, 2, 4, 2, 2, 20250610, " + q(ZECA_CNS) + ", NULL, '2012-01-01'), "
      "(4, 500, 2, 4, 2, 2, 20250610, NULL, " + q(BRUNO_CPF) + ", '2016-01-01'), "
      "(5, 501, 2, 4, 2, 2, 20250611, " + q(DAVI_CNS) + ", NULL, NULL), "
      "(6, 502, 2, 4, 2, 2, 20250612, " + q(DAVI_CNS) + ", NULL, NULL), "
      "(7, 502, 2, 4, 2, 2, 20250612, " + q(YARA_CNS) + ", NULL, '2015-05-05');");
  w.own_exec("CREATE TABLE IF NOT EXISTS public.orvalis_360_equipe_enquadramento (id BIGSERIAL PRIMARY KEY, base TEXT "
             "NOT NULL, nu_ine TEXT NOT NULL, grupo TEXT NOT NULL DEFAULT '', profile_key TEXT NOT NULL, "
             "UNIQUE (base, nu_ine))");
  w.own_exec("INSERT INTO public.orvalis_360_equipe_enquadramento (base, nu_ine, profile_key) VALUES "
             "('mun', '0000000302', 'esb_i_20h')");
}

ordered_json page_body(const std::string& report, long long last_id, int uniq) {
  return {{"base", "_mun"},       {"quad", "Q2.2025"},  {"limit", 4},        {"last_id", last_id},
          {"origem", "dashboard"}, {"populacaoIBGE", 20000}, {"page_cache", false}, {"report", report},
          {"uniqStarted", uniq},  {"force_full_quad", true}};
}

int load(EngineWorld& w, const std::string& report) {
  auto app = w.app("scheduler");
  long long last_id = 0;
  for (int pages = 1; pages < 20; ++pages) {
    auto a = EngineWorld::post(*app, "/orvalis360/carga-agendada", page_body(report, last_id, pages == 1 ? 1 : 0));
    EXPECT_EQ(a.status, 200) << a.text;
    if (a.status != 200) return pages;
    last_id = a.body["last_id"].get<long long>();
    if (a.body["controle_atualizacao"]["status"] == "success") return pages;
  }
  return 99;
}

quorvel::testing::EngineAnswer cached_read(EngineWorld& w, const std::string& report) {
  auto pub = w.app("public");
  ordered_json read = page_body(report, 0, 0);
  read["page_cache"] = true;
  return EngineWorld::post(*pub, "/orvalis360", read);
}

quorvel::testing::EngineAnswer list(EngineWorld& w, const std::string& report, const ordered_json& form) {
  auto pub = w.app("public");
  ordered_json body = page_body(report, 0, 0);
  body["origem"] = "nominal";
  body["formData"] = form;
  body["length"] = 100;
  return EngineWorld::post(*pub, "/orvalis360", body);
}

// The data lines of the list's CSV export (header left out).
std::vector<std::string> export_lines(EngineWorld& w, const std::string& report, const ordered_json& form) {
  auto pub = w.app("public");
  ordered_json body = page_body(report, 0, 0);
  body["origem"] = "nominal";
  body["export_csv"] = true;
  body["formData"] = form;
  auto csv = EngineWorld::post(*pub, "/orvalis360", body);
  EXPECT_EQ(csv.status, 200) << csv.text;
  std::istringstream in(csv.text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (!lines.empty()) lines.erase(lines.begin());
  return lines;
}

// Cells `first` to `first + count - 1` (from 1) of a line whose cells up to
// there hold no separator.
std::string cells(const std::string& line, int first, int count) {
  std::istringstream in(line);
  std::string cell, out;
  for (int i = 1; i < first + count && std::getline(in, cell, ';'); ++i)
    if (i >= first) out += (out.empty() ? "" : ";") + cell;
  return out;
}

std::string rows_of(EngineWorld& w, const std::string& report, const std::string& cols, const std::string& where = "TRUE") {
  return w.own_scalar("SELECT string_agg(" + cols + ", ' | ' ORDER BY competencia, source_key) FROM "
                      "orvalis_360_bucal_nominal_mun WHERE report = '" + report + "' AND " + where);
}

std::string aggregates_of(EngineWorld& w, const std::string& report) {
  return w.own_scalar("SELECT string_agg(competencia || ' ' || nu_ine || ' ' || numerador || '/' || denominador || '=' || "
                      "percentual || ' ' || classificacao, ' | ' ORDER BY nu_ine, competencia) FROM orvalis_360_bucal_mun "
                      "WHERE report = '" + report + "'");
}

class OralHealthEndToEnd : public ::testing::Test {
protected:
  void SetUp() override { write_municipality(world); }
  ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
  EngineWorld world;
};

}  // namespace

TEST_F(OralHealthEndToEnd, B1FirstConsultationsOverLinkedPeopleWithTheTwentyHourRule) {
  load(world, o::BUCAL_B1);
  // Ana's second first consultation by the same dentist is blocked; Bia's
  // counts; Bruno's at the mobile unit goes to Ana's eSB, twelve months to
  // the day after his previous one; Carla fails the documents; Fabio is
  // blocked by a concluded treatment under his other citizen fact; the
  // attendance at the unit of another municipality never counts.
  EXPECT_EQ(rows_of(world, o::BUCAL_B1, "source_key || ' ' || nu_ine || ' ' || tipo_registro || ' ' || nu_micro_area",
                    "source_key LIKE 'atd:%'"),
            "atd:1 0000000301 NUMERADOR 01 | atd:3 0000000302 NUMERADOR 01 | atd:4 0000000301 NUMERADOR 02");
  // Linked people: eSF Centro 4 (Ana, Bruno, Carla, Eva), eAP Leste 1 (Davi;
  // Fabio's "FA" registration is left out). The 20-hour eSB counts 4 / 2.
  EXPECT_EQ(aggregates_of(world, o::BUCAL_B1),
            "2025-05 0000000301 1.00/5.00=20.00 Otimo | 2025-06 0000000301 0.00/5.00=0.00 Regular | "
            "2025-07 0000000301 1.00/5.00=20.00 Otimo | 2025-08 0000000301 0.00/5.00=0.00 Regular | "
            "2025-05 0000000302 0.00/2.00=0.00 Regular | 2025-06 0000000302 1.00/2.00=50.00 Otimo | "
            "2025-07 0000000302 0.00/2.00=0.00 Regular | 2025-08 0000000302 0.00/2.00=0.00 Regular");
  EXPECT_EQ(world.own_scalar("SELECT detalhes->>'carga_horaria_esb' || ' ' || (detalhes->>'total_pessoas_vinculadas') || "
                             "' ' || (detalhes->'equipes_referencia'->0->>'divisor') FROM orvalis_360_bucal_mun WHERE "
                             "nu_ine = '0000000302' AND competencia = '2025-06'"),
            "20 4.0 2");
  EXPECT_EQ(world.own_scalar("SELECT detalhes->>'carga_horaria_esb' FROM orvalis_360_bucal_mun WHERE nu_ine = "
                             "'0000000301' AND competencia = '2025-06'"),
            "40");
  // Population rows: 5 people with Ana (eSB Sorriso), 4 with Bia, each month.
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM orvalis_360_bucal_nominal_mun WHERE source_key LIKE 'pop:%'"), "36");
  EXPECT_EQ(world.own_scalar("SELECT (detalhes->>'passivel_primeira_consulta') || ' ' || (detalhes->>"
                             "'dt_evento_bloqueio_12m') FROM orvalis_360_bucal_nominal_mun WHERE source_key = "
                             "'pop:2025-08:100:0000000301:700000000000011'"),
            "false 2025-08-10");  // the concluded treatment of 10 August

  auto dash = cached_read(world, o::BUCAL_B1);
  ASSERT_EQ(dash.status, 200) << dash.text;
  const auto& t = dash.body["totals"];
  EXPECT_EQ(t["numerador"], 3.0);
  EXPECT_EQ(t["denominador"], 28.0);
  EXPECT_EQ(t["percentual"], 11.25);  // team means 10 and 12.5
  EXPECT_EQ(t["percentual_agregado"], 10.71);
  EXPECT_EQ(t["classificacao"], "Otimo");
  EXPECT_EQ(dash.body["total_rows"], 7.0);
  EXPECT_EQ(dash.body["populacao_cadastrada"], 9);
  EXPECT_TRUE(dash.body["searchable"]["bucal_dentistas"].contains("700000000000011"));

  auto pop = list(world, o::BUCAL_B1, {{"nominalModeForm", "populacao_b1"}, {"equipeForm", "0000000302"}});
  ASSERT_EQ(pop.status, 200) << pop.text;
  EXPECT_EQ(pop.body["recordsTotal"], 9);  // the latest month only
  EXPECT_EQ(pop.body["recordsFiltered"], 4);
  EXPECT_EQ(pop.body["data"][0]["competencia"], "2025-08");
  // A population row has the columns of a first-consultation row, nothing of
  // the ranking that picks it.
  auto first = list(world, o::BUCAL_B1, ordered_json::object());
  ASSERT_EQ(first.status, 200) << first.text;
  ASSERT_FALSE(first.body["data"].empty());
  auto keys_of = [](const ordered_json& row) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : row.items()) keys.push_back(k);
    return keys;
  };
  EXPECT_EQ(keys_of(pop.body["data"][0]), keys_of(first.body["data"][0]));
  // In August Carla (whose own attendance failed the documents), Davi and Eva
  // are open with Ana; Bruno, Carla and Eva with Bia (Ana had hers on 20 June).
  for (const auto& [value, filtered] : {std::pair<const char*, int>{" SIM ", 6}, {"nao", 3}, {"talvez", 9}}) {
    auto page = list(world, o::BUCAL_B1, {{"nominalModeForm", "populacao_b1"}, {"passivelPrimeiraConsultaForm", value}});
    EXPECT_EQ(page.body["recordsTotal"], 9) << value;
    EXPECT_EQ(page.body["recordsFiltered"], filtered) << value;
  }
}

TEST_F(OralHealthEndToEnd, B2ConcludedTreatmentsAndOpenFirstConsultations) {
  load(world, o::BUCAL_B2);
  EXPECT_EQ(rows_of(world, o::BUCAL_B2, "source_key || ' ' || tipo_registro", "source_key LIKE 'atd:%'"),
            "atd:1 DENOMINADOR | atd:3 DENOMINADOR | atd:4 DENOMINADOR | atd:10 NUMERADOR");
  EXPECT_EQ(aggregates_of(world, o::BUCAL_B2),
            "2025-05 0000000301 0.00/1.00=0.00 Regular | 2025-07 0000000301 0.00/1.00=0.00 Regular | "
            "2025-08 0000000301 1.00/0.00=0.00 Regular | 2025-06 0000000302 0.00/1.00=0.00 Regular");
  // Still open at the cut-off: Bia's first consultation of Ana and Bruno's.
  EXPECT_EQ(rows_of(world, o::BUCAL_B2, "source_key || ' ' || competencia || ' ' || COALESCE(nu_micro_area, '-')",
                    "source_key LIKE 'aptb2:%'"),
            "aptb2:3 2025-08 01 | aptb2:4 2025-08 02");
  auto dash = cached_read(world, o::BUCAL_B2);
  ASSERT_EQ(dash.status, 200) << dash.text;
  EXPECT_EQ(dash.body["b2_passiveis_total"], 2);
  EXPECT_EQ(dash.body["total_registros"], 4);
  auto eligible = list(world, o::BUCAL_B2, {{"nominalModeForm", "passiveis_b2"}});
  ASSERT_EQ(eligible.status, 200) << eligible.text;
  EXPECT_EQ(eligible.body["recordsTotal"], 2);
  // Quantity, numerator and denominator cells: the stored quantity where the
  // row counts, a whole 0 where it does not. The treatment of 10 August
  // meets the first-consultation practice through its first consultation
  // but is no first consultation: it counts in the numerator alone, so the
  // two columns add up to the dashboard's 1 of 3.
  std::vector<std::string> counts;
  double numerator = 0, denominator = 0;
  for (const auto& line : export_lines(world, o::BUCAL_B2, ordered_json::object())) {
    counts.push_back(cells(line, 17, 4));
    numerator += std::stod(cells(line, 19, 1));
    denominator += std::stod(cells(line, 20, 1));
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"DENOMINADOR;1.00;0;1.00", "DENOMINADOR;1.00;0;1.00",
                                              "DENOMINADOR;1.00;0;1.00", "NUMERADOR;1.00;1.00;0"}));
  EXPECT_EQ(dash.body["totals"]["numerador"], 1.0);
  EXPECT_EQ(dash.body["totals"]["denominador"], 3.0);
  EXPECT_EQ(numerator, 1.0);
  EXPECT_EQ(denominator, 3.0);
  // The list shows the practice met all the same: nothing pending on the treatment.
  auto concluded = list(world, o::BUCAL_B2, ordered_json::object());
  ASSERT_EQ(concluded.status, 200) << concluded.text;
  for (const auto& r : concluded.body["data"]) {
    if (r["tipo_registro"] != "NUMERADOR") continue;
    EXPECT_EQ(r["count_b"].is_number() ? r["count_b"].get<double>() : std::stod(r["count_b"].get<std::string>()), 0.0);
    EXPECT_EQ(r["pratica_b_ok"], true);
  }
}

TEST_F(OralHealthEndToEnd, ProcedureReportsWeighTheirQuantities) {
  // June, eSB Sorriso. B3: extractions 2 over 2 + 1 + 3 (technician) + 1 + 3.
  // B5: the technician's scaling is outside; 1 preventive over 2 + 1 + 1 + 3.
  // B6: the TRA over TRA + restoration (1 + 3).
  const std::pair<const char*, const char*> expected[] = {
      {o::BUCAL_B3, "2025-06 0000000301 2.00/10.00=20.00 Regular"},
      {o::BUCAL_B5, "2025-06 0000000301 1.00/7.00=14.29 Regular"},
      {o::BUCAL_B6, "2025-06 0000000301 1.00/4.00=25.00 Otimo"}};
  for (const auto& [report, figures] : expected) {
    load(world, report);
    EXPECT_EQ(aggregates_of(world, report), figures) << report;
  }
  EXPECT_EQ(rows_of(world, o::BUCAL_B3, "source_key || ' ' || quantidade || ' ' || (detalhes->>'quantidade') || ' ' || "
                                        "nu_micro_area"),
            "proc:1 2.00 2 01 | proc:2 1.00 1 01 | proc:3 3.00 3 02 | proc:4 1.00 1 02 | proc:5 3.00 3 01");

  auto pub = world.app("public");
  ordered_json body = page_body(o::BUCAL_B3, 0, 0);
  body["origem"] = "nominal";
  body["export_csv"] = true;
  auto csv = EngineWorld::post(*pub, "/orvalis360", body);
  ASSERT_EQ(csv.status, 200) << csv.text;
  std::istringstream lines(csv.text);
  std::string header, first;
  std::getline(lines, header);
  std::getline(lines, first);
  EXPECT_EQ(header,
            "\xEF\xBB\xBFRelatorio;Competencia;Data;Cidadao;CPF;CNS;Nascimento;Idade;Unidade;CNES;Equipe;INE;"
            "Profissional;CBO;Procedimento;Descricao procedimento;Tipo registro;Quantidade;Exodontias;"
            "Procedimentos elegiveis;Detalhes");
  EXPECT_NE(first.find(";0414020138;Exodontia;NUMERADOR_DENOMINADOR;2.00;2.00;2.00;"), std::string::npos) << first;
}

TEST_F(OralHealthEndToEnd, B4CountsDistinctChildrenOverLinkedChildren) {
  load(world, o::BUCAL_B4);
  // Davi twice in June (once by cid, once more the same person), Yara by her
  // CNS alone; Eva is 5 on the day, Zeca 13, the participant without CNS and
  // activity 501 (code 90) do not count.
  EXPECT_EQ(rows_of(world, o::BUCAL_B4, "source_key", "source_key LIKE 'fac:%'"),
            "fac:500:0000000301:cid:1003 | fac:502:0000000301:cid:1003 | fac:502:0000000301:cns:" + YARA_CNS);
  // Linked children: Davi (eAP) every month, Eva from June (6 on 30 June);
  // the 20-hour eSB counts Eva as a half.
  EXPECT_EQ(aggregates_of(world, o::BUCAL_B4),
            "2025-05 0000000301 0.00/1.00=0.00 Regular | 2025-06 0000000301 2.00/2.00=100.00 Otimo | "
            "2025-07 0000000301 0.00/2.00=0.00 Regular | 2025-08 0000000301 0.00/2.00=0.00 Regular | "
            "2025-06 0000000302 0.00/0.50=0.00 Regular | 2025-07 0000000302 0.00/0.50=0.00 Regular | "
            "2025-08 0000000302 0.00/0.50=0.00 Regular");
  auto dash = cached_read(world, o::BUCAL_B4);
  ASSERT_EQ(dash.status, 200) << dash.text;
  EXPECT_EQ(dash.body["total_rows"], 2.5);  // the largest monthly denominator
  // The last page kept the list's groups, June's four among them.
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM orvalis_360_bucal_b4_grupos_mun WHERE competencia = '2025-06'"), "4");
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM orvalis_360_bucal_b4_marca_mun WHERE quadrimestre = 'Q2.2025'"), "1");
  auto per_person = list(world, o::BUCAL_B4, {{"competenciaForm", "2025-06"}});
  ASSERT_EQ(per_person.status, 200) << per_person.text;
  // One row per month, team and child: Davi (participant and linked, 100),
  // Yara (participant only), Eva under each eSB (linked only).
  EXPECT_EQ(per_person.body["recordsFiltered"], 4);
  std::vector<std::string> got;
  for (const auto& r : per_person.body["data"])
    got.push_back(r["nu_ine"].get<std::string>() + " " + std::to_string(r["percentual"].get<int>()) + " " +
                  std::to_string(r["detalhes"]["registros_agregados"].get<int>()));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"0000000301 0 1", "0000000301 0 1", "0000000301 100 3", "0000000302 0 1"}));
  // The export writes the whole 0 / 1 counts of those rows as they are.
  std::vector<std::string> counts;
  for (const auto& line : export_lines(world, o::BUCAL_B4, {{"competenciaForm", "2025-06"}}))
    counts.push_back(cells(line, 19, 2));
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::string>{"0;1", "0;1", "1;0", "1;1"}));
}

// A B4 row per month, team and child takes the unit, team, micro-area and
// professional of the child's latest participation: by date (a row without
// one comes last), then by the later row; a NULL there stays NULL.
TEST_F(OralHealthEndToEnd, B4RowsTakeTheirNamesFromTheLatestParticipation) {
  load(world, o::BUCAL_B4);
  auto row = [](int id, long fact, const char* day, const char* micro, const char* team, const char* professional) {
    auto text = [](const char* v) { return v ? std::string("'") + v + "'" : std::string("NULL"); };
    return "(" + std::to_string(id) + ", 'Q2.2025', 'b4_escovacao_supervisionada', 'B4', '2025-06', '06/2025', 6, "
           "2025, '2025-06-30', " + std::to_string(id) + ", 'teste:" + std::to_string(id) + "', " + text(day) +
           ", " + std::to_string(fact) + ", '0000000399', " + text(micro) + ", " + text(team) + ", " +
           text(professional) + ", TRUE)";
  };
  world.own_exec("INSERT INTO orvalis_360_bucal_nominal_mun (id, quadrimestre, report, report_label, competencia, "
                 "competencia_label, mes, ano, competencia_fim, order_by, source_key, dt_registro, co_fat_cidadao_pec, "
                 "nu_ine, nu_micro_area, no_equipe, no_profissional, is_denominador) VALUES " +
                 row(9001, 900, "2025-06-10", "01", "eSB Centro", "Dra Ana") + ", " +
                 row(9002, 900, "2025-06-20", "02", "eSB Centro Novo", nullptr) + ", " +
                 row(9003, 900, nullptr, "03", "eSB Antiga", "Dr Zeca") + ", " +
                 row(9004, 901, "2025-06-15", "04", "eSB X", "Dr X") + ", " +
                 row(9005, 901, "2025-06-15", "05", "eSB Y", "Dr Y"));
  auto page = list(world, o::BUCAL_B4, {{"competenciaForm", "2025-06"}, {"equipeForm", "0000000399"}});
  ASSERT_EQ(page.status, 200) << page.text;
  ASSERT_EQ(page.body["data"].size(), 2u) << page.text;
  std::vector<std::string> got;
  for (const auto& r : page.body["data"])
    got.push_back(std::to_string(r["co_fat_cidadao_pec"].get<long>()) + " " + r["nu_micro_area"].get<std::string>() +
                  " " + r["no_equipe"].get<std::string>() + " " +
                  (r["no_profissional"].is_null() ? "-" : r["no_profissional"].get<std::string>()) + " " +
                  std::to_string(r["detalhes"]["registros_agregados"].get<int>()));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"900 02 eSB Centro Novo - 3", "901 05 eSB Y Dr Y 2"}));
}

TEST_F(OralHealthEndToEnd, AttendanceAndBrushingRowsTakeTheMicroAreaOfTheNewestRegistration) {
  // Ana and Davi registered again in January 2025, without a micro-area.
  world.pec_exec(
      "INSERT INTO tb_fat_cad_individual (co_seq_fat_cad_individual, co_fat_cidadao_pec, nu_cns, nu_cpf_cidadao, "
      "nu_micro_area, co_dim_tempo, co_dim_tempo_validade, st_ficha_inativa, co_dim_tipo_saida_cadastro, co_dim_equipe, "
      "co_dim_unidade_saude) VALUES (7, 100, " + q(ANA_CNS) + ", NULL, NULL, 20250101, 30001231, 0, 3, 2, 2), "
      "(8, 103, " + q(DAVI_CNS) + ", NULL, '', 20250101, 30001231, 0, 3, 3, 2)");
  const std::string area = "source_key || ' ' || COALESCE(NULLIF(nu_micro_area, ''), '-')";
  load(world, o::BUCAL_B1);
  EXPECT_EQ(rows_of(world, o::BUCAL_B1, area, "source_key LIKE 'atd:%'"), "atd:1 - | atd:3 - | atd:4 02");
  load(world, o::BUCAL_B4);
  EXPECT_EQ(rows_of(world, o::BUCAL_B4, area, "source_key LIKE 'fac:%'"),
            "fac:500:0000000301:cid:1003 - | fac:502:0000000301:cid:1003 - | fac:502:0000000301:cns:" + YARA_CNS + " -");
  // The procedure reports keep the enrichment's rule: the newest registration
  // that has a micro-area.
  load(world, o::BUCAL_B3);
  EXPECT_EQ(rows_of(world, o::BUCAL_B3, area), "proc:1 01 | proc:2 01 | proc:3 02 | proc:4 02 | proc:5 01");
}

TEST_F(OralHealthEndToEnd, MicroAreaLookupByFactOrDocuments) {
  auto kw = quorvel::testing::pg_params();
  kw["dbname"] = world.pec.name();
  auto pec = quorvel::db::Connection::open(kw);
  quorvel::pec::Cursor cur(*pec);
  std::string dotted = DAVI_CNS.substr(0, 3) + "." + DAVI_CNS.substr(3, 4) + " " + DAVI_CNS.substr(7);
  quorvel::db::Rows rows = {
      {{"co_fat_cidadao_pec", 100}, {"competencia_fim", "2025-06-30"}},
      {{"co_fat_cidadao_pec", nullptr}, {"nu_cns_cidadao", dotted}, {"dt_registro", "2025-06-10"}},
      {{"co_fat_cidadao_pec", 0}, {"nu_cns_cidadao", ANA_CNS}, {"competencia_fim", "2025-06-30"}},  // the key alone
      {{"co_fat_cidadao_pec", 100}, {"nu_micro_area", "XX"}, {"competencia_fim", "2025-06-30"}},
      {{"co_fat_cidadao_pec", nullptr}, {"nu_cns_cidadao", ANA_CNS.substr(1)}, {"nu_cpf_cidadao", "1234567890"},
       {"competencia_fim", "2025-06-30"}},
      {{"co_fat_cidadao_pec", 100}, {"competencia_fim", "2023-12-31"}},  // registered in 2024 only
  };
  auto out = o::hydrate_saude_bucal_micro_area_rows(cur, rows);
  std::vector<std::string> got;
  for (const auto& r : out) got.push_back(r.value("nu_micro_area", ordered_json("")).get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"01", "03", "", "XX", "", ""}));
  EXPECT_FALSE(rows[0].contains("nu_micro_area"));  // the input is not changed
  // 4,500 lookups go as three statements and every result is applied.
  quorvel::db::Rows many(4500, rows[0]);
  auto filled = o::hydrate_saude_bucal_micro_area_rows(cur, many);
  EXPECT_EQ(std::count_if(filled.begin(), filled.end(), [](const auto& r) { return r["nu_micro_area"] == "01"; }), 4500);
}
