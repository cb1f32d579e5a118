#include "indicators/dispatch/cad_acomp_branch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "db/db.hpp"
#include "db/error_text.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/load_cycle.hpp"
#include "indicators/engine/load_end.hpp"
#include "indicators/engine/page_bound.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/publication/cad_acomp.hpp"
#include "indicators/scores/cad_acomp_score.hpp"
#include "support/engine_world.hpp"
#include "support/log_capture.hpp"
#include "support/soon.hpp"
#include "support/synthetic_municipality.hpp"

namespace o = quorvel::indicators;
using nlohmann::ordered_json;
using quorvel::testing::EngineAnswer;
using quorvel::testing::EngineWorld;
using quorvel::testing::ScopedEnv;

namespace {

// A hand-made municipality for Q2.2025 (1 May to 31 August 2025: up-to-date
// registrations after 2023-08-31, one-year counts after 20240831):
//   1 Ana    eSF, head of her household (household record 2024-06-01), born 1950, in the latest
//            Bolsa Família import, two attendances        -> followed, elderly and beneficiary
//   2 Bruno  two citizen facts: 201 member of Ana's household, registration of 2022 (late), one
//            attendance and one vaccination -> followed, neither; 202 without registration
//   3 Carla  deceased                                       -> not eligible, "Óbito"
//   4 Davi   head of a household marked as moved            -> not eligible, "Mudança de território"
//   5 Eva    eAP, registration of 2025-06-15, born 2022, one procedure only -> "insuficientes"
//   6 Fabio  eSF, one home visit on the last day; a vaccination on 20240831 does not count
//   7 Gil    registration on an oral-health team           -> not eligible, "Sem vínculo"
//   8 Hugo   inactive citizen: never read
void write_municipality(EngineWorld& w) {
  w.pec_exec(
      "INSERT INTO tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade, co_situacao_localidade, "
      "co_ibge, no_localidade_filtro) VALUES (1, 35, '1', 'São José', 1, 1, '3550308', 'sao jose'), "
      "(2, 35, '2', 'Outra', 1, 1, '9999999', 'outra');"
      "INSERT INTO tb_unidade_saude (co_seq_unidade_saude, nu_cnes, no_unidade_saude, co_localidade_endereco) VALUES "
      "(1, '0001111', 'UBS Central', 1), (2, '0002222', 'UBS Fora', 2);"
      "INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes, no_unidade_saude, st_registro_valido) "
      "VALUES (1, NULL, 'NÃO INFORMADO', 1), (2, '0001111', 'UBS Central', 1), (3, '0002222', 'UBS Fora', 1);"
      "INSERT INTO tb_tipo_equipe (co_seq_tipo_equipe, sg_tipo_equipe, no_tipo_equipe, nu_ms) VALUES "
      "(1, 'ESF', 'Saúde da Família', '70'), (2, 'EAP', 'Atenção Primária', '76'), (4, 'ESB', 'Saúde Bucal', '71');"
      "INSERT INTO tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, tp_equipe, no_equipe) VALUES "
      "(10, '0000000010', 1, 1, 1, 'eSF Azul'), (20, '0000000020', 1, 1, 2, 'eAP Verde'), "
      "(30, '0000000030', 1, 1, 4, 'eSB Sorriso');"
      "INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe) VALUES (1, NULL, NULL), "
      "(2, '0000000010', 'eSF Azul'), (3, '0000000020', 'eAP Verde'), (4, '0000000030', 'eSB Sorriso');"
      "INSERT INTO tb_dim_tempo (co_seq_dim_tempo, dt_registro) SELECT to_char(d, 'YYYYMMDD')::BIGINT, d::DATE "
      "FROM generate_series('2020-01-01'::DATE, '2026-12-31'::DATE, INTERVAL '1 day') AS d;"
      "INSERT INTO tb_dim_tempo (co_seq_dim_tempo, dt_registro) VALUES (30001231, '3000-12-31');");
  w.pec_exec(
      "INSERT INTO tb_cidadao (co_seq_cidadao, st_desconhece_nome_mae, co_unico_cidadao, co_nacionalidade, "
      "st_unificado, st_ativo, st_ativo_para_exibicao, nu_cpf, nu_cns, no_cidadao) VALUES "
      "(1, 0, 'c1', 1, 0, 1, 1, '11111111111', NULL, 'Ana Conceição'), "
      "(2, 0, 'c2', 1, 0, 1, 1, '22222222222', NULL, 'Bruno Araújo'), "
      "(3, 0, 'c3', 1, 0, 1, 1, '33333333333', NULL, 'Carla Lima'), "
      "(4, 0, 'c4', 1, 0, 1, 1, '44444444444', NULL, 'Davi Souza'), "
      "(5, 0, 'c5', 1, 0, 1, 1, '55555555555', NULL, 'Eva Gomes'), "
      "(6, 0, 'c6', 1, 0, 1, 1, '66666666666', NULL, 'Fabio Ribeiro'), "
      "(7, 0, 'c7', 1, 0, 1, 1, '77777777777', NULL, 'Gil Pereira'), "
      "(8, 0, 'c8', 1, 0, 0, 1, '88888888888', NULL, 'Hugo Inativo');"
      "INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, co_cidadao, st_faleceu) VALUES "
      "(101, 1, 0), (201, 2, 0), (202, 2, NULL), (301, 3, 1), (401, 4, 0), (501, 5, 0), (601, 6, 0), (701, 7, 0), "
      "(801, 8, 0);"
      "INSERT INTO tb_fat_cad_individual (co_seq_fat_cad_individual, co_fat_cidadao_pec, nu_cpf_cidadao, dt_nascimento, "
      "co_dim_unidade_saude, co_dim_equipe, co_dim_tempo, co_dim_tempo_validade, st_ficha_inativa, "
      "st_responsavel_familiar, co_fat_cidadao_pec_responsvl, co_dim_tipo_saida_cadastro, nu_micro_area, "
      "st_recebe_beneficio) VALUES "
      "(1000, 101, '11111111111', '1950-01-01', 2, 2, 20230101, 30001231, 0, 1, NULL, 3, '09', 0), "
      "(1001, 101, '11111111111', '1950-01-01', 2, 2, 20240310, 30001231, 0, 1, NULL, 3, '01', 0), "
      "(1002, 201, '22222222222', '1990-04-04', 2, 2, 20220501, 30001231, 0, 0, 101, 3, '01', 0), "
      "(1003, 301, '33333333333', '1970-03-03', 2, 2, 20240101, 30001231, 0, 0, NULL, 3, '02', 0), "
      "(1004, 401, '44444444444', '1985-05-05', 2, 2, 20240201, 30001231, 0, 1, NULL, 3, '02', 0), "
      "(1005, 501, '55555555555', '2022-01-01', 2, 3, 20250615, 30001231, 0, 0, NULL, 3, '02', 0), "
      "(1006, 601, '66666666666', '1980-02-02', 2, 2, 20240101, 30001231, 0, 0, NULL, 3, '03', 0), "
      "(1007, 701, '77777777777', '1975-07-07', 2, 4, 20240101, 30001231, 0, 0, NULL, 3, '03', 0), "
      "(1008, 801, '88888888888', '1975-07-07', 2, 2, 20240101, 30001231, 0, 0, NULL, 3, '03', 0);"
      "INSERT INTO tb_fat_cad_domiciliar (co_seq_fat_cad_domiciliar, co_dim_tempo, co_dim_tempo_validade) VALUES "
      "(900, 20240601, 30001231), (901, 20240701, 30001231);"
      "INSERT INTO tb_fat_cad_dom_familia (co_seq_fat_cad_dom_familia, co_fat_cad_domiciliar, co_fat_cidadao_pec, "
      "st_mudou, nu_cpf_responsavel) VALUES (9000, 900, 101, 0, '11111111111'), (9010, 901, 401, 1, '44444444444');"
      "INSERT INTO tb_importacao_bolsa_familia (co_seq_importaca_bolsa_familia, co_prof, co_localidade, ds_vigencia, "
      "dt_importacao_inicio, st_importacao, ds_hash_arquivo, st_complementar, st_vig_mais_recente_localidade) VALUES "
      "(1, 1, 1, '202506', '2025-06-05', 'CONCLUIDA', 'a', 0, 1), (2, 1, 1, '202412', '2024-12-05', 'CONCLUIDA', 'b', 0, 0);"
      "INSERT INTO tb_cidadao_bolsa_familia (co_seq_cidadao_bolsa_familia, nu_documento, tp_documento, no_cidadao, "
      "ds_vigencia, co_importacao_bolsa_familia) VALUES (1, '11111111111', 'CPF', 'Ana', '202506', 1), "
      "(2, '22222222222', 'CPF', 'Bruno', '202412', 2);");
  const std::string fixed = ", 0, 1, 1, 1, 1, 1, 1, 0, 1, 1)";
  w.pec_exec(
      "INSERT INTO tb_fat_atendimento_individual (co_seq_fat_atd_ind, co_fat_cidadao_pec, co_dim_tempo, nu_uuid_ficha, "
      "st_conduta_manter_observacao, co_dim_prof_finalizador_obs, co_dim_cbo_finalizador_obs, "
      "co_dim_ubs_finalizador_obs, co_dim_equipe_finalizador_obs, co_dim_tp_particip_cidadao, "
      "co_dim_tp_particip_prof_conv, st_nasf, co_mchat_risco, co_mchat_rf_risco) VALUES "
      "(1, 101, 20250510, 'FA1'" + fixed + ", (2, 101, 20250601, 'FA2'" + fixed + ", (3, 201, 20250520, 'FB'" + fixed +
      ", (4, 601, 20240831, 'FF'" + fixed + ";"
      "INSERT INTO tb_fat_vacinacao (co_seq_fat_vacinacao, co_fat_cidadao_pec, co_dim_tempo) VALUES "
      "(1, 201, 20250602), (2, 601, 20240831);"
      "INSERT INTO tb_fat_proced_atend (co_seq_fat_proced_atend, co_fat_cidadao_pec, co_dim_tempo, nu_uuid_ficha) VALUES "
      "(1, 501, 20250701, 'PE'), (2, 201, 20250520, 'FB');"
      "INSERT INTO tb_fat_visita_domiciliar (co_seq_fat_visita_domiciliar, co_fat_cidadao_pec, co_dim_tempo) VALUES "
      "(1, 601, 20250831);"
      "INSERT INTO tb_fat_marca_consumo_alimnt (co_seq_fat_marca_con_almnt, co_fat_cidadao_pec, co_dim_tempo, "
      "nu_uuid_ficha) VALUES (1, 101, 20250510, 'FA1');");
}

void create_tables(const std::string& base) {
  quorvel::db::SchemaMigrationScope scope;
  auto c = quorvel::db::connect();
  quorvel::db::Cursor cur(*c);
  const std::string sfx = quorvel::db::safe_base_suffix(base);
  o::ensure_cad_acomp_main_table(cur, sfx);
  o::ensure_cad_acomp_cache_table(cur, sfx);
  c->commit();
}

ordered_json page_body(const std::string& base, long long limit, long long last_id, int uniq) {
  return {{"base", base},          {"quad", "Q2.2025"},      {"limit", limit},        {"last_id", last_id},
          {"origem", "dashboard"}, {"populacaoIBGE", 20000}, {"page_cache", false}, {"report", "cad_acomp"},
          {"uniqStarted", uniq}};
}

class CadAcompLoad : public ::testing::Test {
protected:
  void SetUp() override {
    write_municipality(world);
    create_tables(world.base);
  }
  // A whole load; the answers of its pages.
  std::vector<quorvel::testing::EngineAnswer> load(long long limit, const ordered_json& extra = ordered_json::object()) {
    auto app = world.app("scheduler");
    std::vector<quorvel::testing::EngineAnswer> out;
    long long last_id = 0;
    for (int page = 1; page < 20; ++page) {
      ordered_json body = page_body(world.base, limit, last_id, page == 1 ? 1 : 0);
      for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
      out.push_back(EngineWorld::post(*app, "/orvalis360/carga-agendada", body));
      const auto& a = out.back();
      if (a.status != 200 || a.body["controle_atualizacao"]["status"] == "success") break;
      last_id = a.body["last_id"].get<long long>();
    }
    return out;
  }
  quorvel::testing::EngineAnswer read(const ordered_json& changes, const char* route = "/orvalis360") {
    auto app = world.app(std::string(route) == "/orvalis360" ? "public" : "scheduler");
    ordered_json body = page_body(world.base, 100, 0, 0);
    body["page_cache"] = true;
    for (auto it = changes.begin(); it != changes.end(); ++it) body[it.key()] = it.value();
    return EngineWorld::post(*app, route, body);
  }
  std::string raw(const std::string& expr, const std::string& where = "TRUE") {
    return world.own_scalar("SELECT string_agg(" + expr + ", ' | ' ORDER BY co_seq_cidadao, co_fat_cidadao_pec) FROM "
                            "tb_dados_vinculo_acomp_talvane" + world.base + " WHERE " + where);
  }
  ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
  EngineWorld world;
};

}  // namespace

TEST_F(CadAcompLoad, OnePageTalliesPublishesAndRebuildsTheTeamCache) {
  // The full page answer: an engine serving both routes, on its plain one
  // (the scheduled-load route answers the minimal one).
  auto engine = world.app("local");
  const auto a = EngineWorld::post(*engine, "/orvalis360", page_body(world.base, 10, 0, 1));
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["total_rows"], 7);
  EXPECT_EQ(a.body["last_id"], 7);
  EXPECT_EQ(a.body["total_fci"], 4);   // Ana, Bruno, Eva, Fabio
  EXPECT_EQ(a.body["total_fcdt"], 2);  // Ana and Bruno share Ana's household
  EXPECT_EQ(a.body["total_calculado"], 6);
  EXPECT_EQ(a.body["soma_valida"], true);
  const ordered_json esf = {{"no_equipe", "eSF Azul"},
                            {"nu_ine", "0000000010"},
                            {"qt_fci_atualizado", 2},
                            {"qt_fci_atrasado", 1},
                            {"qt_fcdt_atualizado", 1},
                            {"qt_fcdt_atrasado", 1},
                            {"tipo_equipe", "ESF 40h"},
                            {"parametro", 2000},
                            {"sem_criterio", 1},
                            {"somente_idosos_ou_criancas", 0},
                            {"somente_beneficiarios", 0},
                            {"idosos_ou_criancas_beneficiarios", 1},
                            {"insuficientes", 0},
                            {"nao_acompanhado", 1}};
  ASSERT_EQ(a.body["data"].size(), 2u);
  EXPECT_EQ(a.body["data"][0], esf);
  EXPECT_EQ(a.body["data"][1]["nu_ine"], "0000000020");
  EXPECT_EQ(a.body["data"][1]["tipo_equipe"], "EAP 30h");
  EXPECT_EQ(a.body["data"][1]["parametro"], 1500);
  EXPECT_EQ(a.body["data"][1]["insuficientes"], 1);
  EXPECT_EQ(a.body["data"][1]["qt_fci_atualizado"], 1);
  EXPECT_EQ(a.body["searchable"]["nu_micro_area"], ordered_json::parse(R"(["01","02","03"])"));
  EXPECT_EQ(a.body["controle_atualizacao"]["status"], "success");
  EXPECT_EQ(a.body["controle_atualizacao"]["message"], "Atualizacao concluida; cache agregado atualizado (2 equipes)");

  // One row per citizen fact; the ineligible ones carry their reasons.
  EXPECT_EQ(raw("co_seq_cidadao || ':' || COALESCE(co_fat_cidadao_pec::TEXT, '-') || ':' || elegivel_indicador || ':' || "
                "COALESCE(motivo_inelegibilidade, '')"),
            "1:101:true: | 2:201:true: | 2:202:false:Sem cadastro individual válido no quadrimestre | "
            "3:301:false:Óbito | 4:401:false:Mudança de território | 5:501:true: | 6:601:true: | "
            "7:701:false:Sem vínculo com eSF/eAP válida");
  EXPECT_EQ(raw("st_recebe_beneficio::TEXT || '/' || count_fai::TEXT || count_fv || count_fp || count_fvdt || count_mca || '/' || "
                "COALESCE(dt_fcdt::TEXT, '-')", "elegivel_indicador"),
            "1/20000/2024-06-01 | 0/11000/2024-06-01 | 0/00100/- | 0/00010/-");
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM pg_class WHERE relname = 'tb_dados_vinculo_acomp_talvane" +
                             world.base + "_stage'"),
            "0");

  // The cache: the eSF row and its four months; Eva's registration of June
  // counts from June on.
  EXPECT_EQ(world.own_scalar("SELECT string_agg(nu_ine || ' ' || qt_fci_atualizado || qt_fci_atrasado || "
                             "qt_fcdt_atualizado || qt_fcdt_atrasado || ' ' || sem_criterio || somente_idosos_ou_criancas "
                             "|| somente_beneficiarios || idosos_ou_criancas_beneficiarios || insuficientes || "
                             "nao_acompanhado || ' ' || tipo_equipe || ' ' || parametro || ' ' || jsonb_array_length(mensal), "
                             "' | ' ORDER BY nu_ine) FROM cache_cadastro_acompanhamento" + world.base),
            "0000000010 2111 100101 ESF 40h 2000 4 | 0000000020 1000 000010 EAP 30h 1500 4");
  EXPECT_EQ(world.own_scalar("SELECT string_agg((m->>'qt_fci_atualizado'), ',' ORDER BY m->>'competencia') FROM "
                             "cache_cadastro_acompanhamento" + world.base + ", jsonb_array_elements(mensal) m WHERE "
                             "nu_ine = '0000000020'"),
            "0,1,1,1");
  EXPECT_EQ(world.own_scalar("SELECT cliente || ' ' || (nu_ine_no_equipe->>'0000000010') || ' ' || "
                             "(nu_cnes_no_unidade_saude->>'0001111') FROM cache_cadastro_acompanhamento" + world.base +
                             " WHERE nu_ine = '0000000010'"),
            world.base + " eSF Azul UBS Central");
}

// The page's statement is planned from estimates far above what it reads,
// and compiled by JIT it costs seconds a page at a large municipality. The
// PEC's citizens are read here through a view that fails any statement run
// with JIT on (the PEC's database turns it on): the load pages through them
// all and publishes every citizen fact.
TEST_F(CadAcompLoad, PagesReadThePecWithoutJit) {
  world.pec_exec("ALTER DATABASE " + world.pec.name() + " SET jit = on;"
                 "ALTER TABLE tb_cidadao RENAME TO tb_cidadao_dados;"
                 "CREATE FUNCTION sem_jit() RETURNS BOOLEAN LANGUAGE plpgsql VOLATILE AS $$ BEGIN "
                 "IF current_setting('jit') = 'on' THEN RAISE EXCEPTION 'leitura com JIT'; END IF; RETURN TRUE; "
                 "END $$;"
                 "CREATE VIEW tb_cidadao AS SELECT * FROM tb_cidadao_dados WHERE sem_jit();");
  const auto pages = load(3);
  ASSERT_GT(pages.size(), 1u);
  ASSERT_EQ(pages.back().status, 200) << pages.back().text;
  EXPECT_EQ(pages.back().body["controle_atualizacao"]["status"], "success") << pages.back().text;
  EXPECT_EQ(raw("co_seq_cidadao || ':' || COALESCE(co_fat_cidadao_pec::TEXT, '-')"),
            "1:101 | 2:201 | 2:202 | 3:301 | 4:401 | 5:501 | 6:601 | 7:701");
}

TEST_F(CadAcompLoad, PageSummaryGroupsTheTeamsByName) {
  // Fabio's registration moves to a second team also named "eSF Azul": the
  // summary lists both INEs of that name before eAP Verde, met in between.
  world.pec_exec(
      "INSERT INTO tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, tp_equipe, no_equipe) VALUES "
      "(40, '0000000040', 1, 1, 1, 'eSF Azul');"
      "INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe) VALUES (5, '0000000040', 'eSF Azul');"
      "UPDATE tb_fat_cad_individual SET co_dim_equipe = 5 WHERE co_seq_fat_cad_individual = 1006;");
  auto engine = world.app("local");
  const auto a = EngineWorld::post(*engine, "/orvalis360", page_body(world.base, 10, 0, 1));
  ASSERT_EQ(a.status, 200) << a.text;
  std::vector<std::string> order;
  for (const auto& t : a.body["data"])
    order.push_back(t["no_equipe"].get<std::string>() + " " + t["nu_ine"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"eSF Azul 0000000010", "eSF Azul 0000000040", "eAP Verde 0000000020"}));
  EXPECT_EQ(a.body["data"][1]["qt_fci_atualizado"], 1);  // Fabio
  EXPECT_EQ(a.body["soma_valida"], true);
}

TEST_F(CadAcompLoad, PagesStageUntilTheLastAndAResumedPageAddsNothing) {
  auto app = world.app("scheduler");
  auto p1 = EngineWorld::post(*app, "/orvalis360/carga-agendada", page_body(world.base, 3, 0, 1));
  ASSERT_EQ(p1.status, 200) << p1.text;
  EXPECT_EQ(p1.body["controle_atualizacao"]["status"], "running");
  EXPECT_EQ(p1.body["last_id"], 3);
  EXPECT_EQ(p1.body["total_rows"], 3);
  EXPECT_EQ(p1.body["processed_rows"], 4);  // Bruno has two citizen facts
  EXPECT_EQ(raw("id::TEXT"), "");      // nothing published yet
  auto p2 = EngineWorld::post(*app, "/orvalis360/carga-agendada", page_body(world.base, 3, 3, 0));
  auto again = EngineWorld::post(*app, "/orvalis360/carga-agendada", page_body(world.base, 3, 3, 0));
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM tb_dados_vinculo_acomp_talvane" + world.base + "_stage"), "7");
  auto p3 = EngineWorld::post(*app, "/orvalis360/carga-agendada", page_body(world.base, 3, 6, 0));
  ASSERT_EQ(p3.status, 200) << p3.text;
  EXPECT_EQ(p3.body["controle_atualizacao"]["status"], "success");
  EXPECT_EQ(p3.body["data"].size(), 0u);  // Gil alone, not eligible
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM tb_dados_vinculo_acomp_talvane" + world.base), "8");
}

// A page sent again, after its rows or later ones were written, keeps the
// rows first written for each citizen fact (what the PEC says meanwhile is
// not taken up), in or out of order; the load then publishes each citizen
// fact once, its rows numbered in the order of the citizens.
TEST_F(CadAcompLoad, APageSentAgainKeepsTheRowsFirstWritten) {
  auto app = world.app("scheduler");
  const auto post = [&](long long last_id, int uniq) {
    const auto a = EngineWorld::post(*app, "/orvalis360/carga-agendada", page_body(world.base, 3, last_id, uniq));
    EXPECT_EQ(a.status, 200) << a.text;
    return a;
  };
  post(0, 1);
  post(3, 0);
  world.pec_exec("UPDATE tb_cidadao SET no_cidadao = 'Eva Trocada' WHERE co_seq_cidadao = 5");
  const std::string stage = "tb_dados_vinculo_acomp_talvane" + world.base + "_stage";
  for (const long long again : {3LL, 0LL}) {
    post(again, 0);
    EXPECT_EQ(world.own_scalar("SELECT COUNT(*) || ' ' || COUNT(DISTINCT (co_seq_cidadao, co_fat_cidadao_pec)) FROM " +
                               stage),
              "7 7")
        << "page after " << again;
  }
  EXPECT_EQ(post(6, 0).body["controle_atualizacao"]["status"], "success");
  EXPECT_EQ(raw("no_cidadao", "co_seq_cidadao = 5"), "Eva Gomes");
  EXPECT_EQ(world.own_scalar("SELECT bool_and(id > prev) FROM (SELECT id, LAG(id, 1, 0) OVER (ORDER BY co_seq_cidadao, "
                             "co_fat_cidadao_pec) AS prev FROM tb_dados_vinculo_acomp_talvane" + world.base + ") t"),
            "true");
  EXPECT_EQ(raw("co_seq_cidadao || ':' || COALESCE(co_fat_cidadao_pec::TEXT, '-')"),
            "1:101 | 2:201 | 2:202 | 3:301 | 4:401 | 5:501 | 6:601 | 7:701");
}

// The team cache is written from every person of the table with the sort
// memory its grouping needs (64 MB), and the rest of the page's transaction
// (the control's writes) keeps the session's own.
TEST_F(CadAcompLoad, TheTeamCacheIsWrittenWithItsSortMemory) {
  world.own_exec("CREATE TABLE memoria_vista (quem TEXT, memoria TEXT);"
                 "CREATE FUNCTION public.anota_memoria() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                 "INSERT INTO memoria_vista VALUES (TG_TABLE_NAME, current_setting('work_mem')); RETURN NEW; END $$;"
                 "CREATE TRIGGER anota AFTER INSERT ON cache_cadastro_acompanhamento" + world.base +
                 " FOR EACH ROW EXECUTE FUNCTION public.anota_memoria();"
                 "CREATE TRIGGER anota AFTER INSERT OR UPDATE ON orvalis_360_controle "
                 "FOR EACH ROW EXECUTE FUNCTION public.anota_memoria();");
  const std::string own = world.own_scalar("SELECT current_setting('work_mem')");
  ASSERT_NE(own, "64MB");
  const auto pages = load(3);
  ASSERT_EQ(pages.back().status, 200) << pages.back().text;
  EXPECT_EQ(world.own_scalar("SELECT string_agg(DISTINCT memoria, ',') FROM memoria_vista WHERE quem LIKE 'cache%'"),
            "64MB");
  EXPECT_EQ(world.own_scalar("SELECT string_agg(DISTINCT memoria, ',') FROM memoria_vista WHERE quem LIKE 'orvalis%'"),
            own);
}

// The page's split of its time (PEC and own database) and its rows are
// those of its own run.
TEST_F(CadAcompLoad, APageTellsWhereItsTimeWent) {
  auto app = world.app("scheduler");
  const auto a = EngineWorld::post(*app, "/orvalis360/carga-agendada", page_body(world.base, 3, 0, 1));
  ASSERT_EQ(a.status, 200) << a.text;
  const auto times = o::last_load_page_times();
  EXPECT_EQ(times.rows, 4);  // Ana, Bruno's two facts, Carla
  EXPECT_GT(times.pec, 0);
  EXPECT_GT(times.local, 0);
}

// A page's rows go into the stage 5000 at a time, each batch told with the
// page's running total and a shorter one left at the end told as the last.
// The hand-made municipality gives 8 rows; citizens without a citizen fact
// (one row each) make up the rest.
TEST_F(CadAcompLoad, APageIsWrittenAndToldInBatchesOf5000) {
  const struct {
    int rows;
    std::vector<std::string> told;
  } cases[] = {
      {12001,
       {"Batch inserido: 5000 (Total: 5000)", "Batch inserido: 5000 (Total: 10000)",
        "Último batch inserido: 2001 (Total: 12001)"}},
      {10000, {"Batch inserido: 5000 (Total: 5000)", "Batch inserido: 5000 (Total: 10000)"}},
      {8, {"Último batch inserido: 8 (Total: 8)"}},
  };
  for (const auto& c : cases) {
    world.pec_exec("DELETE FROM tb_cidadao WHERE co_seq_cidadao >= 1000;"
                   "INSERT INTO tb_cidadao (co_seq_cidadao, st_desconhece_nome_mae, co_unico_cidadao, "
                   "co_nacionalidade, st_unificado, st_ativo, st_ativo_para_exibicao, no_cidadao) "
                   "SELECT n, 0, 'x' || n, 1, 0, 1, 1, 'Pessoa ' || n FROM generate_series(1000, " +
                   std::to_string(1000 + c.rows - 8 - 1) + ") AS n");
    quorvel::testing::LogCapture capture(o::logger());
    // Forced: each case publishes fewer citizens than the one before.
    const auto pages = load(20000, {{"force_full_quad", true}});
    ASSERT_EQ(pages.size(), 1u) << c.rows;
    ASSERT_EQ(pages.back().status, 200) << pages.back().text;
    EXPECT_EQ(pages.back().body["controle_atualizacao"]["status"], "success") << pages.back().text;
    std::vector<std::string> told;
    for (const auto& entry : capture.entries())
      if (entry.find("atch inserido: ") != std::string::npos) told.push_back(entry.substr(entry.find('|') + 1));
    EXPECT_EQ(told, c.told) << c.rows;
    EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM tb_dados_vinculo_acomp_talvane" + world.base),
              std::to_string(c.rows));
  }
}

// A page whose statement gives one citizen fact twice (here the PEC's
// citizen list repeats Eva) stores it once, the first of the two.
TEST_F(CadAcompLoad, ACitizenFactTwiceInOnePageIsStoredOnce) {
  world.pec_exec("ALTER TABLE tb_cidadao RENAME TO tb_cidadao_dados;"
                 "CREATE VIEW tb_cidadao AS SELECT * FROM tb_cidadao_dados UNION ALL "
                 "SELECT * FROM tb_cidadao_dados WHERE co_seq_cidadao = 5;");
  const auto pages = load(20);
  ASSERT_EQ(pages.back().status, 200) << pages.back().text;
  EXPECT_EQ(pages.back().body["controle_atualizacao"]["status"], "success") << pages.back().text;
  EXPECT_EQ(raw("co_seq_cidadao || ':' || COALESCE(co_fat_cidadao_pec::TEXT, '-')"),
            "1:101 | 2:201 | 2:202 | 3:301 | 4:401 | 5:501 | 6:601 | 7:701");
}

// Each stage column is stored by its rule: a value missing, zero or empty
// is null, a count or the benefit missing is 0, a flag missing is false, and
// a team's federal type code is that of its profile in force where it has
// one (eSF Azul held as an eAP 20h team is "76", eAP Verde held as an eSF
// team "70"). Rows in the order of the citizen facts: Ana, Bruno's two,
// Carla, Davi, Eva, Fabio, Gil.
TEST_F(CadAcompLoad, EachColumnIsStoredByItsRule) {
  world.own_exec("INSERT INTO orvalis_360_controle (base, painel, report, quadrimestre, status, state) VALUES ('" +
                 world.base + "', 'orvalis_360', 'equipes_perfil', 'Q2.2025', 'success', "
                 "'{\"aplicados\": {\"0000000010\": \"eap_20\", \"0000000020\": \"esf_40\"}}')");
  world.pec_exec("UPDATE tb_fat_cad_individual SET nu_cns = '' WHERE co_seq_fat_cad_individual = 1006");
  const auto pages = load(20);
  ASSERT_EQ(pages.back().status, 200) << pages.back().text;
  struct Case {
    const char* column;
    const char* stored;
  };
  const Case cases[] = {
      {"st_responsavel_familiar", "1 | - | - | - | 1 | - | - | -"},       // 0 is null
      {"beneficio_fci", "- | - | - | - | - | - | - | -"},                 // 0 is null
      {"st_recebe_beneficio", "1 | 0 | 0 | 0 | 0 | 0 | 0 | 0"},           // Ana's Bolsa Família
      {"co_seq_fat_cad_individual", "1001 | 1002 | - | 1003 | 1004 | 1005 | 1006 | 1007"},
      {"co_dim_tipo_saida_cadastro", "3 | 3 | - | 3 | 3 | 3 | 3 | 3"},
      {"nu_cns_cidadao", "- | - | - | - | - | - | - | -"},                // Fabio's empty CNS is null
      {"nu_micro_area", "01 | 01 | - | 02 | 02 | 02 | 03 | 03"},
      {"nu_ms", "76 | 76 | - | 76 | 76 | 70 | 76 | -"},
      {"nu_ine", "0000000010 | 0000000010 | - | 0000000010 | 0000000010 | 0000000020 | 0000000010 | -"},
      {"dt_fci", "2024-03-10 | 2022-05-01 | - | 2024-01-01 | 2024-02-01 | 2025-06-15 | 2024-01-01 | 2024-01-01"},
      {"tem_cadastro_individual", "true | true | false | true | true | true | true | true"},
      {"vinculado_equipe_valida", "true | true | false | true | true | true | true | false"},
      {"count_fai", "2 | 1 | 0 | 0 | 0 | 0 | 0 | 0"},
      {"count_fvdt", "0 | 0 | 0 | 0 | 0 | 0 | 1 | 0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(raw("COALESCE(" + std::string(c.column) + "::TEXT, '-')"), c.stored) << c.column;
}

// The PEC refusing connections between two pages ends the load: its control
// says "error" in the cut's words with the page's (the board and the
// dashboard tell it), and the next load runs instead of being refused as one
// in progress.
TEST_F(CadAcompLoad, APecCutOffMidLoadEndsTheLoadAndTheNextOneRuns) {
  auto app = world.app("scheduler");
  ASSERT_EQ(EngineWorld::post(*app, "/orvalis360/carga-agendada", page_body(world.base, 3, 0, 1)).status, 200);
  const std::string settings = "rl_integrador" + world.base;
  const std::string port = world.own_scalar("SELECT port::TEXT FROM " + settings);
  world.own_exec("UPDATE " + settings + " SET port = 1");  // nothing listens there: refused
  const auto cut = EngineWorld::post(*app, "/orvalis360/carga-agendada", page_body(world.base, 3, 3, 0));
  ASSERT_EQ(cut.status, 503) << cut.text;
  const std::string said = cut.body["message"];
  EXPECT_EQ(world.own_scalar("SELECT status || ' ' || message || ' ' || last_id FROM orvalis_360_controle "
                             "WHERE report = 'cad_acomp'"),
            "error Carga interrompida antes do fim: " + said + " Execute a carga novamente. 3");
  world.own_exec("UPDATE " + settings + " SET port = " + port);
  const auto next = load(10);
  ASSERT_EQ(next.back().status, 200) << next.back().text;
  EXPECT_EQ(next.back().body["controle_atualizacao"]["status"], "success");
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM tb_dados_vinculo_acomp_talvane" + world.base), "8");
}

// A failure inside a page that the page's steps do not answer themselves
// (here its control write, refused by the own database) ends the load as
// well: its control says "error" with the failure's text, whose reference
// names the failure's own line (the refusal's SQLSTATE), and the next load
// runs instead of being refused as one in progress.
TEST_F(CadAcompLoad, AFailedPageWriteEndsTheLoadAndTheNextOneRuns) {
  auto app = world.app("scheduler");
  ASSERT_EQ(EngineWorld::post(*app, "/orvalis360/carga-agendada", page_body(world.base, 3, 0, 1)).status, 200);
  world.own_exec(
      "CREATE FUNCTION public.recusa_controle() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.status <> 'error' THEN RAISE EXCEPTION 'controle recusado pelo teste'; END IF; RETURN NEW; END $$; "
      "CREATE TRIGGER recusa_controle BEFORE INSERT OR UPDATE ON public.orvalis_360_controle "
      "FOR EACH ROW EXECUTE FUNCTION public.recusa_controle()");
  std::string said;
  {
    quorvel::testing::LogCapture capture(o::logger());
    const auto cut = EngineWorld::post(*app, "/orvalis360/carga-agendada", page_body(world.base, 3, 3, 0));
    EXPECT_NE(cut.status, 200) << cut.text;
    said = world.own_scalar("SELECT status || ' ' || message || ' ' || last_id FROM orvalis_360_controle "
                            "WHERE report = 'cad_acomp'");
    std::smatch ref;
    ASSERT_TRUE(std::regex_match(said, ref, std::regex("^error erro interno \\(ref\\. ([0-9a-f]+)\\) 3$"))) << said;
    bool named = false;
    for (const auto& entry : capture.entries())
      named = named || (entry.find("ref=" + ref[1].str()) != std::string::npos &&
                        entry.find("SQLSTATE P0001") != std::string::npos);
    EXPECT_TRUE(named) << said;
  }
  world.own_exec("DROP TRIGGER recusa_controle ON public.orvalis_360_controle");
  const auto next = load(10);
  ASSERT_EQ(next.back().status, 200) << next.back().text;
  EXPECT_EQ(next.back().body["controle_atualizacao"]["status"], "success");
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM tb_dados_vinculo_acomp_talvane" + world.base), "8");
}

TEST_F(CadAcompLoad, GuardKeepsThePublishedLoadUnlessForced) {
  ASSERT_EQ(load(10).back().status, 200);
  world.pec_exec("UPDATE tb_cidadao SET st_ativo = 0 WHERE co_seq_cidadao > 3");
  auto refused = load(10);
  ASSERT_EQ(refused.back().status, 409);
  EXPECT_EQ(refused.back().body["message"], "Carga descartada: o e-SUS retornou 3 cidadaos contra 7 publicados.");
  EXPECT_EQ(world.own_scalar("SELECT status || ' ' || message FROM orvalis_360_controle WHERE report = 'cad_acomp'"),
            "error Carga descartada: o e-SUS retornou 3 cidadaos contra 7 publicados.");
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM tb_dados_vinculo_acomp_talvane" + world.base), "8");
  {
    ScopedEnv share{"QUORVEL_V2_CAD_ACOMP_MIN_SHARE", "0.4"};
    EXPECT_EQ(load(10).back().status, 200);  // 3 of 7 passes a share of 0.4
  }
  world.pec_exec("UPDATE tb_cidadao SET st_ativo = 0 WHERE co_seq_cidadao > 1");
  auto forced = load(10, {{"force_full_quad", true}});
  ASSERT_EQ(forced.back().status, 200) << forced.back().text;
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM tb_dados_vinculo_acomp_talvane" + world.base), "1");
}

TEST_F(CadAcompLoad, FailedPublicationKeepsTheLastPublishedTable) {
  ASSERT_EQ(load(10).back().status, 200);
  world.own_exec("ALTER TABLE cache_cadastro_acompanhamento" + world.base + " RENAME TO cache_fora");
  world.pec_exec("UPDATE tb_cidadao SET no_cidadao = 'Ana Nova' WHERE co_seq_cidadao = 1");
  auto failed = load(10);
  ASSERT_EQ(failed.back().status, 500);
  EXPECT_EQ(failed.back().body["message"].get<std::string>().rfind("Falha ao publicar dados gerados: ", 0), 0u);
  EXPECT_EQ(raw("no_cidadao", "co_seq_cidadao = 1"), "Ana Conceição");
  EXPECT_EQ(world.own_scalar("SELECT status FROM orvalis_360_controle WHERE report = 'cad_acomp'"), "error");
  world.own_exec("ALTER TABLE cache_fora RENAME TO cache_cadastro_acompanhamento" + world.base);
  EXPECT_EQ(load(10).back().status, 200);
  EXPECT_EQ(raw("no_cidadao", "co_seq_cidadao = 1"), "Ana Nova");
}

TEST_F(CadAcompLoad, IndexesKeepTheirNamesAcrossLoads) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(load(10).back().status, 200);
  const std::string b = world.base;
  EXPECT_EQ(world.own_scalar("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE tablename = "
                             "'tb_dados_vinculo_acomp_talvane" + b + "'"),
            "idx_tb_dados_vinculo_acomp_talvane" + b + "_cidadao_fato,idx_tb_dados_vinculo_acomp_talvane" + b +
                "_cnes,idx_tb_dados_vinculo_acomp_talvane" + b + "_cns,idx_tb_dados_vinculo_acomp_talvane" + b +
                "_cpf,idx_tb_dados_vinculo_acomp_talvane" + b + "_elegivel,idx_tb_dados_vinculo_acomp_talvane" + b +
                "_id,idx_tb_dados_vinculo_acomp_talvane" + b + "_ine,tb_dados_vinculo_acomp_talvane" + b + "_pkey");
  // The migrations' own step then finds every index by its name.
  create_tables(world.base);
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM pg_indexes WHERE tablename = 'tb_dados_vinculo_acomp_talvane" + b + "'"),
            "8");
  // Ids go on from the published table's sequence.
  EXPECT_EQ(world.own_scalar("SELECT MIN(id) FROM tb_dados_vinculo_acomp_talvane" + b), "17");
}

TEST_F(CadAcompLoad, DashboardReadsTheTeamCacheAndKeepsOnlyWholePages) {
  ASSERT_EQ(load(10).back().status, 200);
  auto small = read({{"limit", 1}});
  ASSERT_EQ(small.status, 200) << small.text;
  EXPECT_EQ(small.body["total_rows"], 1);
  EXPECT_EQ(small.body["total_fci"], 3);
  EXPECT_EQ(small.body["dashboard_cache"]["hit"], false);
  auto whole = read({});
  EXPECT_EQ(whole.body["dashboard_cache"]["hit"], false);  // the page of one team was not kept
  EXPECT_EQ(whole.body["total_rows"], 2);
  EXPECT_EQ(whole.body["total_fci"], 4);
  EXPECT_EQ(whole.body["total_fcdt"], 2);
  EXPECT_EQ(whole.body["total_calculado"], 6);
  EXPECT_EQ(whole.body["data"][0]["mensal"].size(), 4u);
  EXPECT_EQ(whole.body["searchable"]["nu_cnes_no_unidade_saude"], ordered_json({{"0001111", "UBS Central"}}));
  EXPECT_EQ(whole.body["controle_indicador"]["status"], "success");
  auto cached = read({});
  EXPECT_EQ(cached.body["dashboard_cache"]["hit"], true);
  EXPECT_EQ(cached.body["total_fci"], 4);
  auto page2 = read({{"last_id", 1}, {"limit", 5}});
  EXPECT_EQ(page2.body.contains("dashboard_cache"), false);

  auto other = read({{"quad", "Q1.2025"}});
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body["message"],
            "Cadastro carregado para o quadrimestre Q2.2025; recarregue para consultar Q1.2025.");
  auto forced = read({{"force_dashboard_cache_rebuild", true}, {"limit", 1}}, "/orvalis360/carga-agendada");
  ASSERT_EQ(forced.status, 200) << forced.text;
  EXPECT_EQ(forced.body["total_rows"], 2);
  EXPECT_FALSE(forced.body.contains("controle_indicador"));
}

TEST_F(CadAcompLoad, DashboardRebuildRefusedWhileTheLoadRuns) {
  auto app = world.app("scheduler");
  ASSERT_EQ(EngineWorld::post(*app, "/orvalis360/carga-agendada", page_body(world.base, 3, 0, 1)).status, 200);
  auto forced = read({{"force_dashboard_cache_rebuild", true}}, "/orvalis360/carga-agendada");
  EXPECT_EQ(forced.status, 409);
  EXPECT_EQ(forced.body["message"], o::CAD_ACOMP_NOT_FINISHED);
}

TEST(CadAcompCapitalBase, ABaseWithCapitalLettersPublishes) {
  EngineWorld world("_CidadeCap");
  create_tables(world.base);
  auto c = quorvel::db::connect();
  quorvel::db::Cursor cur(*c);
  o::prepare_cad_acomp_stage_table(cur, "_CidadeCap");
  cur.execute("INSERT INTO public.tb_dados_vinculo_acomp_talvane_cidadecap_stage (co_seq_cidadao) VALUES (1), (2)");
  o::publish_cad_acomp_stage_table(cur, "_CidadeCap");
  c->commit();
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM tb_dados_vinculo_acomp_talvane_cidadecap"), "2");
  EXPECT_EQ(o::cad_acomp_citizens(cur, o::cad_acomp_table_name("_CidadeCap")), 2);
  EXPECT_FALSE(o::relation_oid(cur, o::cad_acomp_stage_table_name("_CidadeCap")).has_value());
  c->rollback();
}

namespace {

ordered_json list_body(const std::string& base, const ordered_json& changes) {
  ordered_json body = page_body(base, 100, 0, 0);
  body["origem"] = "nominal";
  body["page_cache"] = nullptr;
  body["draw"] = 1;
  for (auto it = changes.begin(); it != changes.end(); ++it) body[it.key()] = it.value();
  return body;
}

std::string names(const ordered_json& data) {
  std::string out;
  for (const auto& r : data) out += (out.empty() ? "" : ", ") + r["no_cidadao"].get<std::string>();
  return out;
}

}  // namespace

TEST_F(CadAcompLoad, NominalListPagesChartsAndModes) {
  ASSERT_EQ(load(10).back().status, 200);
  auto pub = world.app("public");
  auto page = EngineWorld::post(*pub, "/orvalis360", list_body(world.base, {}));
  ASSERT_EQ(page.status, 200) << page.text;
  EXPECT_EQ(page.body["recordsTotal"], 4);
  EXPECT_EQ(page.body["recordsFiltered"], 4);
  EXPECT_EQ(names(page.body["data"]), "Ana Conceição, Bruno Araújo, Eva Gomes, Fabio Ribeiro");
  EXPECT_EQ(page.body["aggregates"],
            ordered_json::parse(R"({"fatorX": {"MICI e MICDT Atualizados": 1, "MICI Atualizados": 2,
              "Cadastros desatualizados": 1}, "fatorY": {"Acompanhados": 2, "Não Acompanhados": 2}})"));
  EXPECT_EQ(page.body["data"][0].size(), 28u);

  // A click on "Não Acompanhados": the slice, with the charts unchanged.
  auto slice = EngineWorld::post(
      *pub, "/orvalis360", list_body(world.base, {{"chart_filter", {{"tipo", "fatorY"}, {"label", "Não Acompanhados"}}}}));
  EXPECT_EQ(names(slice.body["data"]), "Eva Gomes, Fabio Ribeiro");
  EXPECT_EQ(slice.body["recordsTotal"], 4);
  EXPECT_EQ(slice.body["recordsFiltered"], 2);
  EXPECT_EQ(slice.body["aggregates"]["fatorY"]["Acompanhados"], 2);

  auto ignored = EngineWorld::post(*pub, "/orvalis360",
                                   list_body(world.base, {{"nominal_mode", " IGNORED "}}));
  ASSERT_EQ(ignored.status, 200) << ignored.text;
  std::string reasons;
  for (const auto& r : ignored.body["data"]) reasons += r["motivo_inelegibilidade"].get<std::string>() + " | ";
  // Bruno's second fact, Carla, Davi, Gil; the reason is rebuilt from the flags.
  EXPECT_EQ(reasons, "Sem cadastro individual válido no quadrimestre; Sem vínculo com eSF/eAP válida | Óbito | "
                     "Mudança de território | Sem vínculo com eSF/eAP válida | ");

  auto form = EngineWorld::post(
      *pub, "/orvalis360",
      list_body(world.base, {{"formData", {{"equipeForm", "0000000020"}}}, {"include_aggregates", false}}));
  EXPECT_EQ(names(form.body["data"]), "Eva Gomes");
  EXPECT_TRUE(form.body["aggregates"].is_null());

  // Keyed paging: two rows after the key, then the rest, then nothing.
  auto keyed = EngineWorld::post(*pub, "/orvalis360", list_body(world.base, {{"draw", 0}, {"limit", 2}}));
  ASSERT_EQ(keyed.body["data"].size(), 2u);
  const auto after = keyed.body["last_id"];
  auto rest = EngineWorld::post(*pub, "/orvalis360",
                                list_body(world.base, {{"draw", 0}, {"limit", 5000000}, {"last_id", after}}));
  EXPECT_EQ(rest.body["data"].size(), 2u);
  auto none = EngineWorld::post(*pub, "/orvalis360",
                                list_body(world.base, {{"draw", 0}, {"limit", 2}, {"last_id", rest.body["last_id"]}}));
  EXPECT_EQ(none.body["data"].size(), 0u);
  EXPECT_EQ(none.body["last_id"], rest.body["last_id"]);

  auto other = EngineWorld::post(*pub, "/orvalis360", list_body(world.base, {{"quad", "Q3.2025"}}));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body["message"],
            "Cadastro carregado para o quadrimestre Q2.2025; recarregue para consultar Q3.2025.");
}

// The sort column of a list: a number names a column of the list's table or
// none (then the list keeps its name order), however large it is; a column
// that is no number is the caller's mistake, refused 400 in the list's words.
TEST_F(CadAcompLoad, SortColumnsOfTheList) {
  ASSERT_EQ(load(10).back().status, 200);
  auto pub = world.app("public");
  const std::string by_name_desc = "Fabio Ribeiro, Eva Gomes, Bruno Araújo, Ana Conceição";
  const struct {
    ordered_json column;
    std::string names;
  } numbers[] = {
      {-1, by_name_desc},
      {ordered_json::parse("100000000000000000000"), by_name_desc},
      {ordered_json::parse("-100000000000000000000"), by_name_desc},
      {ordered_json::parse("18446744073709551615"), by_name_desc},
      {"100000000000000000000", by_name_desc},
      {1e300, by_name_desc},
      {7, by_name_desc},
      {3, "Eva Gomes, Bruno Araújo, Fabio Ribeiro, Ana Conceição"},  // birth date, descending
      {" 3 ", "Eva Gomes, Bruno Araújo, Fabio Ribeiro, Ana Conceição"},
  };
  for (const auto& n : numbers) {
    auto page = EngineWorld::post(*pub, "/orvalis360",
                                  list_body(world.base, {{"order", {{{"column", n.column}, {"dir", "desc"}}}}}));
    EXPECT_EQ(page.status, 200) << n.column.dump() << ": " << page.text;
    EXPECT_EQ(names(page.body["data"]), n.names) << n.column.dump();
  }
  for (const ordered_json& text : {ordered_json("nome"), ordered_json("1a"), ordered_json(true), ordered_json::array(),
                                   ordered_json::object()}) {
    auto page =
        EngineWorld::post(*pub, "/orvalis360", list_body(world.base, {{"order", {{{"column", text}, {"dir", "asc"}}}}}));
    EXPECT_EQ(page.status, 400) << text.dump() << ": " << page.text;
    EXPECT_EQ(page.body, (ordered_json{{"status", false}, {"message", "Erro nominal: Coluna de ordenacao invalida."}}))
        << text.dump();
  }
}

// A database failure of the list (its table lost the name column) is the
// list's 500 "Erro nominal: ", on a page and on an export, and its error
// line carries the trace of the statement that failed.
TEST_F(CadAcompLoad, AFailingListQueryAnswersTheListsError) {
  ASSERT_EQ(load(10).back().status, 200);
  world.own_exec("ALTER TABLE tb_dados_vinculo_acomp_talvane" + world.base + " RENAME COLUMN no_cidadao TO nome_antes");
  auto pub = world.app("public");
  const struct {
    ordered_json changes;
    std::string thrower;
  } requests[] = {{ordered_json::object(), "count_rows"}, {{{"export_csv", true}}, "keyset_batch"}};
  for (const auto& r : requests) {
    quorvel::testing::LogCapture capture(o::logger());
    auto failed = EngineWorld::post(*pub, "/orvalis360", list_body(world.base, r.changes));
    EXPECT_EQ(failed.status, 500) << failed.text;
    EXPECT_EQ(failed.body["status"], false) << failed.text;
    EXPECT_EQ(failed.body["message"].get<std::string>().rfind("Erro nominal: ", 0), 0u) << failed.text;
    std::string line;
    for (const auto& entry : capture.entries()) {
      const auto end = entry.find('\n');
      if (entry.rfind("error|", 0) == 0 && end != std::string::npos && entry.find("Erro nominal") < end) line = entry;
    }
    ASSERT_EQ(line.rfind("error|Erro nominal: ", 0), 0u) << line;
    EXPECT_TRUE(quorvel::testing::failure_line(line, line.substr(0, line.find('\n')), r.thrower)) << r.thrower;
  }
}

// A base sent bare names the same client as the base with its underscore:
// the same list, the same update control.
TEST_F(CadAcompLoad, TheBareBaseNamesTheSameClient) {
  ASSERT_EQ(load(10).back().status, 200);
  ASSERT_EQ(world.base.rfind('_', 0), 0u);
  const std::string bare = world.base.substr(1);
  auto pub = world.app("public");
  const auto with = EngineWorld::post(*pub, "/orvalis360", list_body(world.base, {}));
  const auto without = EngineWorld::post(*pub, "/orvalis360", list_body(bare, {}));
  ASSERT_EQ(without.status, 200) << without.text;
  EXPECT_EQ(without.body["recordsTotal"], 4) << without.text;
  EXPECT_EQ(names(without.body["data"]), names(with.body["data"]));
  auto control = [&](const std::string& base) {
    return EngineWorld::post(*pub, "/orvalis360",
                             {{"action", "controle_atualizacao"}, {"base", base}, {"quad", "Q2.2025"}, {"report", "cad_acomp"}});
  };
  const auto control_with = control(world.base);
  ASSERT_EQ(control_with.status, 200) << control_with.text;
  EXPECT_EQ(control_with.body["controle_indicador"]["status"], "success") << control_with.text;
  EXPECT_EQ(control(bare).body, control_with.body);
}

// The person table holds one quadrimestre: the update control of the
// registration report says which one it holds, so a finished load of the
// quadrimestre before, since replaced by the next one's, is told as such.
TEST_F(CadAcompLoad, TheControlSaysWhichQuadrimestreTheTableHolds) {
  ASSERT_EQ(load(10, {{"quad", "Q1.2025"}}).back().status, 200);
  ASSERT_EQ(load(10).back().status, 200);
  auto pub = world.app("public");
  auto control = [&](const std::string& quad, const std::string& report) {
    return EngineWorld::post(*pub, "/orvalis360",
                             {{"action", "controle_atualizacao"}, {"base", world.base}, {"quad", quad}, {"report", report}});
  };
  const auto earlier = control("Q1.2025", "cad_acomp");
  ASSERT_EQ(earlier.status, 200) << earlier.text;
  EXPECT_EQ(earlier.body["controle_indicador"]["status"], "success");
  EXPECT_EQ(earlier.body["quadrimestre_do_cadastro"], "Q2.2025");
  EXPECT_EQ(control("Q2.2025", "cad_acomp").body["quadrimestre_do_cadastro"], "Q2.2025");
  EXPECT_EQ(control("Q3.2025", "cad_acomp").body["quadrimestre_do_cadastro"], "Q2.2025");
  EXPECT_FALSE(control("Q1.2025", "c1_mais_acesso").body.contains("quadrimestre_do_cadastro"));
  // Its dashboard refuses the quadrimestre before, in the words it always had.
  EXPECT_EQ(read({{"quad", "Q1.2025"}}).body["message"],
            "Cadastro carregado para o quadrimestre Q2.2025; recarregue para consultar Q1.2025.");
}

TEST_F(CadAcompLoad, CsvOfTheList) {
  ASSERT_EQ(load(10).back().status, 200);
  auto pub = world.app("public");
  auto csv = EngineWorld::post(*pub, "/orvalis360", list_body(world.base, {{"export_csv", true}, {"nominal_mode", "ignorados"}}));
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.response.headers.value("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.response.headers.value("content-disposition").rfind("attachment; filename=\"orvalis_360_lista_nominal_", 0),
            0u);
  std::istringstream lines(csv.text);
  std::string header, first;
  std::getline(lines, header);
  std::getline(lines, first);
  EXPECT_EQ(header, "\xEF\xBB\xBFNome;CPF;CNS;Nascimento;Microarea;Equipe;Unidade;Elegível indicador;Motivo "
                    "inelegibilidade;Tem cadastro individual;Cadastro sem saída;Vinculado eSF/eAP válida;Fora de área;"
                    "Mudança de território;Óbito;MICI;MICDT;Recebe BPC/PBF;MIAI;MIAOI;MIAC;MIVDT;MIP;MIV;MIMCA");
  EXPECT_EQ(first, "Bruno Araújo;22222222222;;;;;;False;\"Sem cadastro individual válido no quadrimestre; Sem "
                   "vínculo com eSF/eAP válida\";False;False;False;False;False;False;;;0;0;0;0;0;0;0;0");
}

// A download reads the table in short batches: a publication between two
// batches does not wait for it, and the download then ends as a failed one.
TEST_F(CadAcompLoad, CsvDownloadDuringAPublicationEndsTruncated) {
  ASSERT_EQ(load(10).back().status, 200);
  world.own_exec("INSERT INTO tb_dados_vinculo_acomp_talvane" + world.base +
                 " (co_seq_cidadao, co_fat_cidadao_pec, no_cidadao) SELECT 1000 + g, 5000 + g, 'Pessoa ' || "
                 "lpad(g::TEXT, 5, '0') FROM generate_series(1, 2500) AS g");
  auto pub = world.app("public");
  auto start = [&] {
    quorvel::http::Request r;
    r.method = "POST";
    r.target = "/orvalis360";
    r.body = list_body(world.base, {{"export_csv", true}}).dump();
    r.headers.add("content-type", "application/json");
    r.peer_address = "127.0.0.1";
    r.parse_target_and_cookies();
    return pub->handle(r);
  };
  struct Sink : quorvel::http::BodyWriter {
    bool write(std::string_view c) override {
      out.append(c);
      return true;
    }
    bool open() const override { return true; }
    std::string out;
  };
  {
    auto response = start();
    Sink sink;
    response.stream(sink);
    EXPECT_EQ(std::count(sink.out.begin(), sink.out.end(), '\n'), 2505);
  }
  auto response = start();  // the first batch is read
  {
    auto c = quorvel::db::connect();
    quorvel::db::Cursor cur(*c);
    cur.execute("SET lock_timeout = '2s'");
    const std::string sfx = quorvel::db::safe_base_suffix(world.base);
    o::prepare_cad_acomp_stage_table(cur, sfx);
    o::publish_cad_acomp_stage_table(cur, sfx);
    c->commit();
  }
  Sink sink;
  EXPECT_ANY_THROW(response.stream(sink));
  EXPECT_EQ(std::count(sink.out.begin(), sink.out.end(), '\n'), 2001);  // the header and the first batch
}

// A last page without its first one belongs to no load: refused, it writes
// nothing. One whose stage table went meanwhile publishes nothing either.
TEST_F(CadAcompLoad, ALastPageWithoutItsFirstPageOrItsStageTablePublishesNothing) {
  auto app = world.app("scheduler");
  const auto alone = EngineWorld::post(*app, "/orvalis360/carga-agendada", page_body(world.base, 10, 7, 0));
  EXPECT_EQ(alone.status, 409) << alone.text;
  EXPECT_EQ(alone.body["message"], o::LOAD_CLOSED_MESSAGE);
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM orvalis_360_controle WHERE report = 'cad_acomp'"), "0");
  ASSERT_EQ(EngineWorld::post(*app, "/orvalis360/carga-agendada", page_body(world.base, 3, 0, 1)).status, 200);
  world.own_exec("DROP TABLE tb_dados_vinculo_acomp_talvane" + world.base + "_stage");
  auto a = EngineWorld::post(*app, "/orvalis360/carga-agendada", page_body(world.base, 10, 7, 0));
  ASSERT_EQ(a.status, 500);
  EXPECT_EQ(a.body["message"], "Falha ao publicar dados gerados: Tabela temporaria de publicacao nao encontrada: "
                               "tb_dados_vinculo_acomp_talvane" + world.base + "_stage");
}

TEST(CadAcompSynthetic, LoadsTheSyntheticMunicipalityPageByPage) {
  ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
  EngineWorld world;
  create_tables(world.base);
  quorvel::testing::SyntheticOptions options;
  options.end_date = "2025-08-31";  // the figures below are of this history
  options.pessoas = 1200;
  options.seed = 3;
  options.create_schema = false;
  quorvel::testing::generate_synthetic_municipality(world.pec.name(), options);
  auto app = world.app("scheduler");
  long long last_id = 0;
  int pages = 0;
  for (; pages < 10; ++pages) {
    auto a = EngineWorld::post(*app, "/orvalis360/carga-agendada", page_body(world.base, 500, last_id, pages ? 0 : 1));
    ASSERT_EQ(a.status, 200) << a.text;
    last_id = a.body["last_id"].get<long long>();
    if (a.body["controle_atualizacao"]["status"] == "success") break;
  }
  EXPECT_EQ(pages, 2);  // 500, 500 and the last 200
  const std::string t = "tb_dados_vinculo_acomp_talvane" + world.base;
  // Every active citizen, one row per citizen fact.
  EXPECT_EQ(world.own_scalar("SELECT COUNT(DISTINCT co_seq_cidadao) FROM " + t), "1200");
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM " + t),
            world.pec_scalar("SELECT COUNT(*) FROM tb_cidadao c LEFT JOIN tb_fat_cidadao_pec f ON f.co_cidadao = "
                             "c.co_seq_cidadao"));
  for (const char* reason : {"Sem cadastro individual válido no quadrimestre", "Mudança de território", "Óbito"})
    EXPECT_NE(world.own_scalar("SELECT COUNT(*) FROM " + t + " WHERE motivo_inelegibilidade LIKE '%" +
                               std::string(reason) + "%'"),
              "0")
        << reason;
  EXPECT_NE(world.own_scalar("SELECT COUNT(*) FROM " + t + " WHERE st_recebe_beneficio = 1 AND elegivel_indicador"), "0");
  EXPECT_NE(world.own_scalar("SELECT COUNT(*) FROM " + t + " WHERE dt_fcdt IS NOT NULL"), "0");
  EXPECT_NE(world.own_scalar("SELECT COUNT(*) FROM " + t + " WHERE count_fvdt > 0 AND count_fp > 0"), "0");
  // The team cache holds every eligible person with a team.
  EXPECT_EQ(world.own_scalar("SELECT SUM(qt_fci_atualizado + qt_fci_atrasado) FROM cache_cadastro_acompanhamento" +
                             world.base),
            world.own_scalar("SELECT COUNT(*) FROM " + t + " WHERE elegivel_indicador AND nu_ine IS NOT NULL AND "
                             "dt_fci IS NOT NULL"));
}

TEST_F(CadAcompLoad, ScoreOfTheTeamRows) {
  ASSERT_EQ(load(10).back().status, 200);
  const auto row = ordered_json::parse(world.own_scalar(
      "SELECT row_to_json(c) FROM cache_cadastro_acompanhamento" + world.base + " c WHERE nu_ine = '0000000010'"));
  // Every month: (1 × 1.5 + 1 × 0.75) / 2000 = 0.1125 % registered, (1 + 2.5) / 2000 = 0.175 % followed.
  const ordered_json d = o::_score_cad_details(row);
  EXPECT_EQ(d["criterio_percentual"], "media_mensal_quadrimestre");
  EXPECT_EQ(d["mensal"].size(), 4u);
  EXPECT_EQ(d["mensal"][0]["cadastro_resultado"].get<double>(), 0.11);
  // 3.5 ÷ 2000 × 100 in doubles is 0.17500000000000002, just above the tie.
  EXPECT_EQ(d["mensal"][0]["acomp_resultado"].get<double>(), 0.18);
  EXPECT_EQ(d["nota"].get<double>(), 2.5);
  EXPECT_EQ(d["classificacao"], "Regular");
  // The card over both teams: 4 registered against parameters of 3500, so the IBGE population decides.
  const auto eap = ordered_json::parse(world.own_scalar(
      "SELECT row_to_json(c) FROM cache_cadastro_acompanhamento" + world.base + " c WHERE nu_ine = '0000000020'"));
  ordered_json rows = ordered_json::array({row, eap});
  rows[0]["_score_cad"] = d;
  rows[1]["_score_cad"] = o::_score_cad_details(eap);
  const ordered_json card = o::score_card_componente_ii_dashboard(rows, 20000);
  EXPECT_EQ(card["populacao_cadastrada"], 4);
  EXPECT_EQ(card["soma_parametro"], 3500);
  EXPECT_EQ(card["criterio_populacao"], "populacao_ibge");
  EXPECT_EQ(card["nota_score_card"].get<double>(), 2.5);
}

TEST_F(CadAcompLoad, OneIneWithTwoNamesKeepsOneTeamRowUnderTheNewestName) {
  ASSERT_EQ(load(10).back().status, 200);
  world.own_exec("INSERT INTO tb_dados_vinculo_acomp_talvane" + world.base +
                 " (co_seq_cidadao, co_fat_cidadao_pec, nu_ine, no_equipe, dt_fci) VALUES "
                 "(90, 9001, '0000000010', 'eSF Azul Nova', '2025-07-01'), "
                 "(91, 9101, '0000000010', 'eSF Azul Antiga', '2020-01-01')");
  auto c = quorvel::db::connect();
  quorvel::db::Cursor cur(*c);
  o::CadAcompCacheArgs args{world.base, world.base, "Q2.2025", 2000, 1500, 1000, "2025-05-01", "2025-08-31",
                            "2023-08-31"};
  EXPECT_EQ(o::rebuild_cad_acomp_cache_from_raw(cur, args), 2);
  c->commit();
  EXPECT_EQ(world.own_scalar("SELECT string_agg(no_equipe || ' ' || (qt_fci_atualizado + qt_fci_atrasado) || ' ' || "
                             "(nu_ine_no_equipe->>nu_ine), ' | ' ORDER BY nu_ine) FROM cache_cadastro_acompanhamento" +
                             world.base),
            "eSF Azul Nova 5 eSF Azul Nova | eAP Verde 1 eAP Verde");
}

namespace {

// One page of a load of `quad` (pages of 3 citizens) with its driver's key.
ordered_json keyed_page(const std::string& base, const std::string& quad, const std::string& key, long long last_id,
                        int uniq) {
  ordered_json body = page_body(base, 3, last_id, uniq);
  body["quad"] = quad;
  body["carga_id"] = key;
  return body;
}

}  // namespace

// Two loads of the registration report for two quadrimestres fill one stage
// table: the second load's first page, sent while the first is between its
// pages, is refused in words and resets nothing, whichever page the first is
// on; the first publishes what it would alone. By hand, pages of 3 citizens:
// page 1 Ana, Bruno (two facts), Carla: 4 rows; page 2 Davi, Eva, Fabio: 7;
// page 3 Gil: 8, of which 4 FCI and 2 FCDT are counted (the first test).
// The second load then runs once the first has ended.
TEST_F(CadAcompLoad, ASecondQuadrimestresLoadNeverSharesTheStageOfTheRunningOne) {
  auto app = world.app("scheduler");
  const std::string stage = "tb_dados_vinculo_acomp_talvane" + world.base + "_stage";
  const struct {
    const char* other;
    int after_page;
    const char* staged;
  } cases[] = {{"Q3.2025", 1, "4"}, {"Q1.2025", 2, "7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.other) + " after page " + std::to_string(c.after_page));
    world.own_exec("DELETE FROM orvalis_360_controle");
    long long last_id = 0;
    EngineAnswer a;
    for (int page = 1; page <= 3; ++page) {
      a = EngineWorld::post(*app, "/orvalis360/carga-agendada", keyed_page(world.base, "Q2.2025", "primeira", last_id,
                                                                            page == 1 ? 1 : page));
      ASSERT_EQ(a.status, 200) << a.text;
      last_id = a.body["last_id"].get<long long>();
      if (page != c.after_page) continue;
      const auto refused =
          EngineWorld::post(*app, "/orvalis360/carga-agendada", keyed_page(world.base, c.other, "segunda", 0, 1));
      EXPECT_EQ(refused.status, 409) << refused.text;
      EXPECT_EQ(refused.body["message"], o::LOAD_IN_PROGRESS_MESSAGE);
      EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM " + stage), c.staged);
      EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM orvalis_360_controle WHERE quadrimestre = '" +
                                 std::string(c.other) + "'"),
                "0");
    }
    EXPECT_EQ(a.body["controle_atualizacao"]["status"], "success");
    EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM tb_dados_vinculo_acomp_talvane" + world.base), "8");
    EXPECT_EQ(world.own_scalar("SELECT SUM(qt_fci_atualizado + qt_fci_atrasado) || ' ' || "
                               "SUM(qt_fcdt_atualizado + qt_fcdt_atrasado) FROM cache_cadastro_acompanhamento" +
                               world.base + " WHERE quadrimestre = 'Q2.2025'"),
              "4 2");
    // the second load once the first has ended
    const auto after = load(10, {{"quad", c.other}, {"carga_id", "segunda"}});
    EXPECT_EQ(after.back().body["controle_atualizacao"]["status"], "success") << after.back().text;
  }
}

// A later page of a load that is no longer the report's writes nothing: a
// load whose control was left running (abandoned) and which a load of another
// quadrimestre superseded, and a load closed (as the load service's stop
// closes it) while the PEC held its page. Its rows never reach the stage,
// its control stays as it was closed, the log says so in one line, and the
// load that holds the report publishes what it would alone (8 rows; 4 FCI,
// 2 FCDT).
TEST_F(CadAcompLoad, ALaterPageOfASupersededOrClosedLoadWritesNothing) {
  auto app = world.app("scheduler");
  const std::string stage = "tb_dados_vinculo_acomp_talvane" + world.base + "_stage";
  auto post = [&](const ordered_json& body) { return EngineWorld::post(*app, "/orvalis360/carga-agendada", body); };
  auto control = [&](const std::string& quad) {
    return world.own_scalar("SELECT status || ' | ' || message FROM orvalis_360_controle WHERE quadrimestre = '" +
                            quad + "'");
  };
  auto refused_once = [](const quorvel::testing::LogCapture& capture) {
    int lines = 0;
    for (const auto& entry : capture.entries()) lines += entry.find("sem gravar nada") != std::string::npos;
    return lines;
  };

  // superseded: its control went stale, and a load of Q2.2025 began
  ASSERT_EQ(post(keyed_page(world.base, "Q3.2025", "antiga", 0, 1)).status, 200);
  world.own_exec("UPDATE orvalis_360_controle SET updated_at = NOW() - INTERVAL '3 hours'");
  ASSERT_EQ(post(keyed_page(world.base, "Q2.2025", "nova", 0, 1)).status, 200);
  EXPECT_EQ(control("Q3.2025"), "error | " + o::cut_off_control_message(o::superseded_cause("Q2.2025")));
  {
    quorvel::testing::LogCapture capture(o::logger());
    const auto late = post(keyed_page(world.base, "Q3.2025", "antiga", 3, 2));
    capture.stop();
    EXPECT_EQ(late.status, 409) << late.text;
    // the load that took the report over named, with its start
    EXPECT_EQ(late.body["message"], "Carga substituída: outra carga deste indicador (Q2.2025, iniciada às " +
                                        world.load_taken_at("orvalis_360", "cad_acomp", "Q2.2025") +
                                        ") assumiu o relatório; nada mais desta carga foi gravado.");
    EXPECT_EQ(late.body[o::LOAD_TAKEN_KEY], true);
    EXPECT_EQ(late.body[o::LOAD_REFUSAL_REASON_KEY], "substituida");
    EXPECT_EQ(refused_once(capture), 1);
  }
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM " + stage), "4");  // the new load's first page alone
  EXPECT_EQ(control("Q3.2025"), "error | " + o::cut_off_control_message(o::superseded_cause("Q2.2025")));
  ASSERT_EQ(post(keyed_page(world.base, "Q2.2025", "nova", 3, 2)).status, 200);
  const auto last = post(keyed_page(world.base, "Q2.2025", "nova", 6, 3));
  EXPECT_EQ(last.body["controle_atualizacao"]["status"], "success") << last.text;
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM tb_dados_vinculo_acomp_talvane" + world.base), "8");
  EXPECT_EQ(world.own_scalar("SELECT SUM(qt_fci_atualizado + qt_fci_atrasado) || ' ' || "
                             "SUM(qt_fcdt_atualizado + qt_fcdt_atrasado) FROM cache_cadastro_acompanhamento" +
                             world.base + " WHERE quadrimestre = 'Q2.2025'"),
            "4 2");

  // closed while the PEC held its page past the close
  world.own_exec("DELETE FROM orvalis_360_controle");
  ASSERT_EQ(post(keyed_page(world.base, "Q2.2025", "segurada", 0, 1)).status, 200);
  auto keywords = quorvel::testing::pg_params();
  keywords["dbname"] = world.pec.name();
  auto holder = quorvel::db::Connection::open(quorvel::db::Keywords(keywords.begin(), keywords.end()));
  holder->exec("LOCK TABLE public.tb_cidadao IN ACCESS EXCLUSIVE MODE");
  EngineAnswer held;
  quorvel::testing::LogCapture capture(o::logger());
  std::thread page([&] { held = post(keyed_page(world.base, "Q2.2025", "segurada", 3, 2)); });
  const bool waiting = quorvel::testing::comes_true(
      [&] {
        return world.pec_scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                                "AND wait_event_type = 'Lock'") != "0";
      },
      std::chrono::minutes(1), std::chrono::milliseconds(25));
  EXPECT_TRUE(waiting) << "the page never waited on the PEC's table";
  EXPECT_TRUE(o::close_cut_off_load(o::report_control("cad_acomp"), world.base, "Q2.2025", std::nullopt,
                                    o::SERVICE_STOPPED_CAUSE, std::chrono::seconds(0), "segurada"));
  holder->rollback();
  page.join();
  capture.stop();
  EXPECT_EQ(held.status, 409) << held.text;
  EXPECT_EQ(held.body["message"], o::LOAD_CLOSED_MESSAGE);
  EXPECT_EQ(refused_once(capture), 1);
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM " + stage), "4");
  EXPECT_EQ(control("Q2.2025"), "error | " + o::cut_off_control_message(o::SERVICE_STOPPED_CAUSE));
}

// A later page whose wait the own database holds where its statement
// timeout does not reach (the client's row read on a pooled connection,
// behind a lock another session keeps) is cut by the page's own bound, a
// little past its statement timeout and well before its caller stops
// waiting: it fails as a statement timeout fails (an internal error whose
// reference names the cut's line), tells no outage of the own database, and
// its load is closed in those words, so that the next load runs.
TEST_F(CadAcompLoad, APageTheOwnDatabaseHoldsIsCutByItsBoundAndToldAsItsTimeout) {
  auto app = world.app("scheduler");
  auto post = [&](const ordered_json& body) { return EngineWorld::post(*app, "/orvalis360/carga-agendada", body); };
  ASSERT_EQ(post(keyed_page(world.base, "Q2.2025", "presa", 0, 1)).status, 200);
  ordered_json second = keyed_page(world.base, "Q2.2025", "presa", 3, 2);
  second["statement_timeout_ms"] = 1000;
  auto holder = quorvel::db::connect();
  holder->exec("LOCK TABLE public.cd_clientes IN ACCESS EXCLUSIVE MODE");
  quorvel::testing::LogCapture capture(o::logger());
  std::atomic<bool> answered{false};
  EngineAnswer cut;
  std::thread page([&] {
    cut = post(second);
    answered = true;
  });
  const bool in_time = quorvel::testing::comes_true([&] { return answered.load(); }, std::chrono::minutes(1),
                                                    std::chrono::milliseconds(25));
  holder->rollback();
  page.join();
  capture.stop();
  ASSERT_TRUE(in_time) << "the page waited on the lock past its bound";
  EXPECT_EQ(cut.status, 500) << cut.text;
  const std::string said = cut.body["message"];
  std::smatch ref;
  ASSERT_TRUE(std::regex_match(said, ref, std::regex("^Erro conexão local: erro interno \\(ref\\. ([0-9a-f]+)\\)$")))
      << said;
  bool named = false;
  for (const auto& entry : capture.entries())
    named = named || (entry.find("ref=" + ref[1].str()) != std::string::npos &&
                      entry.find(o::PAGE_BOUND_CUT_DETAIL) != std::string::npos);
  EXPECT_TRUE(named) << said;
  EXPECT_FALSE(quorvel::db::own_database_outage().away());
  EXPECT_EQ(world.own_scalar("SELECT status || ' | ' || message || ' | ' || last_id FROM orvalis_360_controle "
                             "WHERE report = 'cad_acomp'"),
            "error | " + o::cut_off_control_message(said) + " | 3");
  const auto next = load(10);
  ASSERT_EQ(next.back().status, 200) << next.back().text;
  EXPECT_EQ(next.back().body["controle_atualizacao"]["status"], "success");
}

// A publication whose commit is done but whose answer is lost (the own
// database gone right after it) is told by what it wrote: the control holds
// the load's success, so the page answers it, never "Falha ao publicar".
TEST_F(CadAcompLoad, APublicationWhoseCommitAnswerIsLostIsToldAsPublished) {
  const quorvel::db::Connection* publishing = nullptr;
  bool lost = false;
  thread_local bool inside = false;
  quorvel::db::set_statement_observer([&](const quorvel::db::Connection& c, std::string_view sql) {
    if (inside) return;
    if (sql.find("_stage") != std::string_view::npos && sql.find(" RENAME TO ") != std::string_view::npos)
      publishing = &c;
    if (&c != publishing || sql != "COMMIT") return;
    publishing = nullptr;
    inside = true;
    const_cast<quorvel::db::Connection&>(c).exec("COMMIT");  // done on the server...
    inside = false;
    lost = true;
    throw std::runtime_error("server closed the connection unexpectedly");  // ...its answer lost
  });
  const auto pages = load(10, {{"carga_id", "perdida"}});
  quorvel::db::set_statement_observer(nullptr);
  ASSERT_TRUE(lost) << "the publication never committed";
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages.back().status, 200) << pages.back().text;
  EXPECT_EQ(pages.back().body["controle_atualizacao"]["status"], "success");
  EXPECT_EQ(world.own_scalar("SELECT status || ' | ' || message FROM orvalis_360_controle WHERE report = 'cad_acomp'"),
            "success | Atualizacao concluida; cache agregado atualizado (2 equipes)");
  EXPECT_EQ(world.own_scalar("SELECT COUNT(*) FROM tb_dados_vinculo_acomp_talvane" + world.base), "8");
}
