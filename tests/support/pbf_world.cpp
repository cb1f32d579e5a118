/*
 * Fills a PEC database with fixed rows and wires the web fixture's client to it, so that a PBF
 * load can be run against known data. The suite set-up builds the web database, the PEC and the
 * client's tables in that order, then copies the PEC's connection settings into the client's
 * integration row; the tear-down closes the PEC pools before either database goes. Between tests,
 * clear_pbf empties the client's results, and leave_last_load drives the real stage-control
 * functions to leave the state of an earlier load.
 */
#include "support/pbf_world.hpp"

#include "pbf/control.hpp"
#include "pbf/schema.hpp"
#include "pec/pool.hpp"
#include "support/client_tables.hpp"
#include "support/pec_schema.hpp"

namespace quorvel::testing {

namespace {

// Built once, at the first call. A table filled below has to be created from this list or along
// with it: tb_unidade_saude gets a row without being named here, so the fill relies on its being
// there once this DDL has run.
const std::vector<std::string>& pbf_pec_tables() {
  static const std::vector<std::string> t = {
      "tb_localidade",        "tb_cidadao",           "tb_cidadao_grupo",          "tb_fat_cidadao_pec",
      "tb_fat_cad_individual", "tb_dim_unidade_saude", "tb_dim_equipe",             "tb_dim_profissional",
      "tb_dim_tempo",         "tb_dim_tipo_ficha",    "tb_fat_atendimento_individual", "tb_fat_visita_domiciliar",
      "tb_visita_domiciliar_acs", "tb_fat_atvdd_coletiva_part", "tb_fat_atvdd_coletiva_ext", "tb_fat_proced_atend",
      "tb_importacao_bolsa_familia", "tb_cidadao_bolsa_familia"};
  return t;
}

}  // namespace

// The rows hang together by their numbers: citizen 101 is 201 in tb_fat_cidadao_pec, and the facts
// point at 201, not 101. Citizen 106 shares the NIS of 101 but is inactive and has no such row.
// Collective activity 3001 has no citizen number at all; only its CNS leads to citizen 105.
// Changing a number or document here means following it through the later inserts.
void fill_pbf_municipality(const PecDatabase& pec) {
  pec.exec(pec_reference_ddl(pbf_pec_tables(), false));
  // Some values work only together. tb_dim_tempo keys are the date's digits (2025-03-15 is
  // 20250315) and cover 2024 and 2025, so a fact dated outside those years would find no row.
  // Attendance 1002 has co_dim_tempo_dum 20250101, 99 days before its own 20250410, which agrees
  // with its 14 weeks. Registration 303 ends on 20241231, before period 202501, while 301 and 302
  // are both still valid, with different micro-areas. Procedure 4002 carries the form uuid of
  // attendance 1001 but another weight, 21 against 20.
  pec.exec(R"SQL(
INSERT INTO tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade, co_situacao_localidade, co_ibge,
  no_localidade_filtro) VALUES
  (1, 26, '1', 'Cidade A', 1, 1, '2611606', 'cidade a'),
  (2, 11, '2', 'Outra Cidade', 1, 1, '1100015', 'outra cidade');
INSERT INTO tb_unidade_saude (co_seq_unidade_saude, nu_cnes, no_unidade_saude, co_localidade_endereco, st_ativo)
  VALUES (1, '0000001', 'UBS Centro', 1, 1);
INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes, no_unidade_saude, st_registro_valido) VALUES
  (1, '0000001', 'UBS Centro', 1);
INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe) VALUES (1, '0000000011', 'ESF Azul');
INSERT INTO tb_dim_profissional (co_seq_dim_profissional, nu_cns, no_profissional) VALUES
  (1, '700000000000011', 'Dra. Lúcia');
INSERT INTO tb_dim_tipo_ficha (co_seq_dim_tipo_ficha, ds_tipo_ficha) VALUES
  (4, 'Ficha de Atendimento Individual'), (8, 'Ficha de Visita Domiciliar'), (6, 'Ficha de Atividade Coletiva'),
  (7, 'Ficha de Procedimentos');
INSERT INTO tb_dim_tempo (co_seq_dim_tempo, dt_registro)
  SELECT to_char(d, 'YYYYMMDD')::bigint, d::date FROM generate_series('2024-01-01'::date, '2025-12-31', '1 day') d;
INSERT INTO tb_importacao_bolsa_familia (co_seq_importaca_bolsa_familia, co_prof, co_localidade, ds_vigencia,
  dt_importacao_inicio, st_importacao, ds_hash_arquivo, st_complementar, st_vig_mais_recente_localidade) VALUES
  (1, 1, 1, '202501', '2025-02-01', 'CONCLUIDA', 'h1', 0, 0),
  (2, 1, 1, '202501', '2025-02-10', 'CONCLUIDA', 'h2', 0, 1),
  (3, 1, 2, '202501', '2025-02-11', 'CONCLUIDA', 'h3', 0, 1);
-- Ana (position 1, imported twice), Carla (position 1 of the other locality), Bruno, Davi (CPF only in the PEC),
-- Elza (CNS only), Fabio and Gil (no NIS).
INSERT INTO tb_cidadao_bolsa_familia (co_seq_cidadao_bolsa_familia, nu_documento, tp_documento, no_cidadao,
  ds_vigencia, co_importacao_bolsa_familia, nu_posicao_arquivo) VALUES
  (1, '111.111.111-11', 'NIS', 'ANA SOUZA', '202501', 1, 1),
  (2, '111.444.777-35', 'CPF', 'ANA SOUZA', '202501', 1, 1),
  (3, '11111111111', 'NIS', 'ANA SOUZA', '202501', 2, 1),
  (4, '11144477735', 'CPF', 'ANA SOUZA', '202501', 2, 1),
  (5, '33333333333', 'NIS', 'CARLA DIAS', '202501', 3, 1),
  (6, '22222222222', 'NIS', 'BRUNO LIMA', '202501', 2, 2),
  (7, '898001160660011', 'CNS', 'BRUNO LIMA', '202501', 2, 2),
  (8, '898001160660029', 'CNS', 'BRUNO LIMA', '202501', 2, 2),
  (9, '44444444444', 'NIS', 'DAVI ROCHA', '202501', 2, 3),
  (10, '52998224725', 'CPF', 'DAVI ROCHA', '202501', 2, 3),
  (11, '55555555555', 'NIS', 'ELZA MOURA', '202501', 2, 4),
  (12, '898001160660003', 'CNS', 'ELZA MOURA', '202501', 2, 4),
  (13, '39053344705', 'CPF', 'FABIO NUNES', '202501', 2, 5),
  (14, '700000000000099', 'CNS', 'GIL PRADO', '202501', 2, 6),
  (15, '99999999999', 'NIS', 'HELENA OUTRA VIGENCIA', '202402', 2, 1);
INSERT INTO tb_cidadao (co_seq_cidadao, st_desconhece_nome_mae, co_unico_cidadao, co_nacionalidade, st_unificado,
  no_cidadao, nu_nis_pis_pasep, nu_cpf, nu_cns, dt_nascimento, no_sexo, st_ativo, st_ativo_para_exibicao,
  co_localidade_endereco) VALUES
  (101, 0, 'u101', 1, 0, 'ANA SOUZA', '11111111111', '11144477735', NULL, '2020-03-10', 'FEMININO', 1, 1, 1),
  (102, 0, 'u102', 1, 0, 'BRUNO LIMA', '22222222222', NULL, '898001160660011', '1990-05-05', 'MASCULINO', 1, 1, 1),
  (103, 0, 'u103', 1, 0, 'CARLA DIAS', '33333333333', NULL, NULL, '1995-01-01', 'FEMININO', 1, 1, 2),
  (104, 0, 'u104', 1, 0, 'DAVI ROCHA', '123456789012345678', '52998224725', NULL, '1980-06-01', 'MASCULINO', 1, 1, 1),
  (105, 0, 'u105', 1, 0, 'ELZA MOURA', NULL, NULL, '898001160660003', '2000-02-29', 'FEMININO', 1, 1, 1),
  (106, 0, 'u106', 1, 0, 'ANA INATIVA', '11111111111', NULL, NULL, '1950-01-01', 'FEMININO', 0, 1, 1);
INSERT INTO tb_cidadao_grupo (co_seq_cidadao_grupo, co_cidadao, co_cidadao_master, co_cidadao_unificado) VALUES
  (1, 101, 101, 101), (2, 102, 102, 102), (3, 102, 150, 102), (4, 103, 103, 103), (5, 104, 104, 104),
  (6, 105, 105, 105), (7, 106, 106, 106);
INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, co_cidadao, nu_cns, no_cidadao) VALUES
  (201, 101, NULL, 'ANA SOUZA'), (202, 102, '898001160660011', 'BRUNO LIMA'), (203, 103, NULL, 'CARLA DIAS'),
  (204, 104, NULL, 'DAVI ROCHA'), (205, 105, '898001160660003', 'ELZA MOURA');
INSERT INTO tb_fat_cad_individual (co_seq_fat_cad_individual, co_fat_cidadao_pec, co_dim_tempo, co_dim_tempo_validade,
  st_ficha_inativa, nu_micro_area, co_dim_unidade_saude, co_dim_equipe) VALUES
  (301, 201, 20240105, 20261231, 0, '01', 1, 1),
  (302, 201, 20250105, 20261231, 0, '02', 1, 1),
  (303, 202, 20240105, 20241231, 0, '09', 1, 1);
INSERT INTO tb_fat_atendimento_individual (co_seq_fat_atd_ind, st_conduta_manter_observacao, co_dim_prof_finalizador_obs,
  co_dim_cbo_finalizador_obs, co_dim_ubs_finalizador_obs, co_dim_equipe_finalizador_obs, co_dim_tp_particip_cidadao,
  co_dim_tp_particip_prof_conv, st_nasf, co_mchat_risco, co_mchat_rf_risco, co_dim_tipo_ficha, co_dim_profissional_1,
  co_dim_unidade_saude_1, co_dim_equipe_1, co_dim_tempo, nu_uuid_ficha, nu_cns, dt_nascimento, nu_peso, nu_altura,
  st_vacinacao_em_dia, co_dim_tempo_dum, nu_idade_gestacional_semanas, ds_filtro_ciaps, co_fat_cidadao_pec,
  nu_cpf_cidadao) VALUES
  (1001, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1, 4, 1, 1, 1, 20250315, 'fai-1001', NULL, '2020-03-10', 20, 1.1, 1, NULL, NULL,
   NULL, 201, '11144477735'),
  (1002, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1, 4, 1, 1, 1, 20250410, 'fai-1002', NULL, '1995-01-01', 60, 1.6, 0, 20250101, 14,
   '|W78|', 203, NULL),
  (1003, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1, 4, 1, 1, 1, 20250201, 'fai-1003', '898001160660011', '1990-05-05', 80, 1.8,
   0, NULL, NULL, '|A01|', 202, NULL),
  (1004, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1, 4, 1, 1, 1, 20240601, 'fai-1004', NULL, '2020-03-10', 18, 1.0, 1, NULL, NULL,
   NULL, 201, NULL),
  (1005, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1, 4, 1, 1, 1, 20250120, 'fai-1005', NULL, '1980-06-01', NULL, NULL, 0, NULL,
   NULL, NULL, 204, '52998224725');
INSERT INTO tb_fat_visita_domiciliar (co_seq_fat_visita_domiciliar, nu_uuid_ficha, co_dim_tipo_ficha, co_dim_profissional,
  co_dim_unidade_saude, co_dim_equipe, co_dim_tempo, nu_peso, nu_altura, nu_cns, dt_nascimento, st_acomp_gestante,
  co_fat_cidadao_pec, nu_cpf_cidadao) VALUES
  (2001, 'vd-1', 8, 1, 1, 1, 20250220, 55, 1.5, '898001160660003', '2000-02-29', 0, 205, NULL),
  (2002, 'vd-2', 8, 1, 1, 1, 20250221, 54, 1.5, '898001160660003', '2000-02-29', 0, 205, NULL);
INSERT INTO tb_visita_domiciliar_acs (co_seq_visita_domiciliar_acs, co_unico_visita_domiciliar, co_unico_domicilio,
  co_tipo_visita) VALUES (1, 'vd-1', 'dom-1', 1), (2, 'vd-2', 'dom-1', 2);
INSERT INTO tb_fat_atvdd_coletiva_part (co_seq_fat_atvdd_cltv_part, co_fat_atividade_coletiva, co_dim_tipo_ficha,
  co_dim_unidade_saude, co_dim_equipe, co_dim_profissional, co_dim_tempo, nu_uuid_ficha, nu_participante_cns,
  nu_participante_altura, nu_participante_peso, co_fat_cidadao_pec, nu_cpf_participante) VALUES
  (3001, 900, 6, 1, 1, 1, 20250305, 'ac-1', '898001160660003', 1.5, 56, NULL, NULL);
INSERT INTO tb_fat_atvdd_coletiva_ext (co_seq_fat_atvdd_cltv_ext, co_fat_atividade_coletiva, st_pblc_alvo_gestante)
  VALUES (1, 900, 1);
INSERT INTO tb_fat_proced_atend (co_seq_fat_proced_atend, co_dim_tipo_ficha, co_dim_unidade_saude, co_dim_equipe,
  co_dim_profissional, co_dim_tempo, nu_uuid_ficha, nu_cns, dt_nascimento, co_fat_cidadao_pec, nu_cpf_cidadao, nu_peso,
  nu_altura) VALUES
  (4001, 7, 1, 1, 1, 20250115, 'fp-1', NULL, '1990-05-05', 202, NULL, 81, 1.8),
  (4002, 7, 1, 1, 1, 20250116, 'fai-1001', NULL, '2020-03-10', 201, NULL, 21, 1.1);
)SQL");
}

void PbfWebWorld::SetUpTestSuite() {
  // Comes first: the statements below run on the web fixture's database and use its user and
  // client ids.
  WebDatabase::SetUpTestSuite();
  pec_ = std::make_unique<PecDatabase>("qpbfpec");
  fill_pbf_municipality(*pec_);
  {
    // The scope covers only the preparation of tables; the ordinary row writes below come after it
    // has ended.
    db::SchemaMigrationScope scope;
    create_client_core_tables(PBF_BASE);
    db::cursor(true, [](db::Cursor& cur) {
      pbf::_pbf_control_ensure(cur);
      pbf::_pbf_ensure_local_schema(cur, PBF_BASE);
    });
  }
  const auto s = pec_->settings(true);
  // An UPDATE, so it relies on create_client_core_tables having left an 'e-SUS APS' row; without
  // one it would match nothing and the client would not point at this PEC.
  db::execute("UPDATE public.rl_integrador_cidadea SET host = $1, port = $2, sslmode = $3, dbname = $4, username = $5,"
              " password = $6, active = TRUE WHERE descricao = 'e-SUS APS'",
              {s["host"].get<std::string>(), s["port"].get<int>(), s["sslmode"].get<std::string>(),
               s["dbname"].get<std::string>(), s["username"].get<std::string>(), s["password"].get<std::string>()});
  // The PEC writes the municipality's IBGE code with 7 digits.
  db::execute("UPDATE public.cd_clientes SET co_ibge = $1 WHERE alias = 'cidadea'", {std::string(PBF_IBGE)});
  // Ties the page key to this one user and this one client.
  db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) VALUES ($1, $2, "
              "'VUR_id_Ovave', TRUE)",
              {usuario_, cidade_a_});
}

void PbfWebWorld::TearDownTestSuite() {
  // PEC connections are closed before the PEC database is dropped, since PostgreSQL does not drop
  // a database with open sessions unless forced.
  quorvel::pec::fechar_tudo();
  // pec_ is static, so without this reset the PEC database would last until the process exits,
  // beyond its suite.
  pec_.reset();
  WebDatabase::TearDownTestSuite();
}

// The id is read from the fixture at each call; the IBGE code is the same constant that
// SetUpTestSuite wrote to cd_clientes, so the two agree.
loads::ManualClient PbfWebWorld::manual_client() {
  loads::ManualClient client;
  client.id_cliente = cidade_a_;
  client.base = PBF_BASE;
  client.nome = "Cidade A";
  client.co_ibge = PBF_IBGE;
  client.ativo = true;
  return client;
}

void PbfWebWorld::clear_pbf() {
  // Each name gets the client's suffix, as in public.cd_beneficiario_pec_cidadea. RESTART IDENTITY
  // starts generated ids over, so they do not depend on the tests that ran before.
  for (const char* t : {"cd_cad_cidadao_pec", "cd_beneficiario_pec", "cd_acomp_cidadao_esus_pbf", "pbf_cidadao_chave"})
    db::execute("TRUNCATE public." + std::string(t) + PBF_BASE + " RESTART IDENTITY");
  // These three tables are not per client, and the deletes have no WHERE: the rows of other bases
  // and periods go too.
  db::execute("DELETE FROM public.pbf_saude_controle");
  db::execute("DELETE FROM public.pbf_saude_key_cache_control");
  db::execute("DELETE FROM public.pbf_saude_vigencia_cache");
}

// With "success" and "error" each stage is started and finished; with "interrompida" only the
// first is, and with "running" the first is started and left open. Any other text leaves the
// stages just reset. The message is used by "error" alone.
void PbfWebWorld::leave_last_load(const std::string& how, const std::string& base, const std::string& message) {
  for (const auto& stage : pbf::PBF_MANUAL_STAGE_ORDER()) {
    // Each stage is reset before anything else, so what an earlier call left does not mix with the
    // new state.
    pbf::_pbf_control_reset(base, PBF_VIGENCIA, stage);
    const bool first = stage == pbf::PBF_MANUAL_STAGE_ORDER().front();
    if (how == "success" || how == "error" || (how == "interrompida" && first)) {
      pbf::_pbf_control_start(base, PBF_VIGENCIA, stage);
      pbf::_pbf_control_finish(base, PBF_VIGENCIA, stage, 1, 1, false, "");
    } else if (how == "running" && first) {
      pbf::_pbf_control_start(base, PBF_VIGENCIA, stage);
    }
  }
  // Must follow the loop, which has just finished ACOMP as a success; done earlier, the error
  // would be overwritten.
  if (how == "error") pbf::_pbf_control_error(base, PBF_VIGENCIA, "ACOMP", message);
  // Comes last, after the control calls have written their rows. Only the base is passed, as the
  // default period is the one used in the loop.
  if (how == "interrompida") fall_silent(base);
}

void PbfWebWorld::fall_silent(const std::string& base, const std::string& vigencia) {
  // Shifts each row by one minute more than the limit: were the limit 30, a row written just now
  // would look 31 minutes old. The shift is relative, so the rows keep their distance from one
  // another and a second call ages them again.
  db::execute("UPDATE public.pbf_saude_controle SET updated_at = updated_at - make_interval(mins => $3::integer) "
              "WHERE base = $1 AND vigencia = $2",
              {base, vigencia, pbf::PBF_LOAD_SILENT_AFTER_MINUTES + 1});
}

}  // namespace quorvel::testing
