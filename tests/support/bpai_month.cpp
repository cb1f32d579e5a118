#include "support/bpai_month.hpp"

#include <utility>

#include "support/pec_schema.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_municipality.hpp"

namespace quorvel::testing {

namespace {


// One unit (CNES 2345678, two dimension rows) of the client's municipality,
// a unit of the same municipality that is not chosen and a unit elsewhere.
// January 2025: a procedures-form consultation of citizen 1 with an urgency
// attendance in the same form, a dental procedure (quantity 3) of citizen 2
// who has no CPF, a home-care procedure that the BPA-I catalogue does not
// admit, and records the query must leave out (no citizen, other unit,
// February, a code of nine digits).
const char* PEC_MES = R"SQL(
INSERT INTO tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade, co_situacao_localidade, co_ibge, no_localidade_filtro)
  VALUES (1, 26, '1', 'Recife', 1, 1, '2611606', 'recife'), (2, 99, '2', 'Outra', 1, 1, '9999999', 'outra');
INSERT INTO tb_unidade_saude (co_seq_unidade_saude, nu_cnes, co_localidade_endereco) VALUES (10, '2345678', 1), (11, '3456789', 1), (20, '9999999', 2);
INSERT INTO tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, ds_area, no_equipe) VALUES
  (1, '0000111111', 1, 11, 'AREA OUTRA', 'ESF B'), (2, '0000111111', 1, 10, '012', 'ESF A');
INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes, no_unidade_saude, st_registro_valido) VALUES
  (1, '2345678', 'UBS Centro', 1), (2, '2345678', 'UBS Centro', 1), (3, '3456789', 'USF Norte', 1), (4, '9999999', 'Fora', 1), (5, '123456', 'Curta', 1);
INSERT INTO tb_dim_procedimento (co_seq_dim_procedimento, co_proced, ds_proced) VALUES
  (1, '03.01.01.007-2', 'CONSULTA MEDICA'), (2, '0301010048', 'CONSULTA PROFISSIONAL'), (3, '0301080014', 'ACOMPANHAMENTO'), (4, '030101007', 'CURTO');
INSERT INTO tb_dim_profissional (co_seq_dim_profissional, nu_cns, no_profissional, st_registro_valido) VALUES (1, '%CNS_MED%', 'Dra. Ána  Souza', 1);
INSERT INTO tb_dim_cbo (co_seq_dim_cbo, nu_cbo, no_cbo, st_registro_valido) VALUES (1, '225125', 'MEDICO', 1);
INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe, st_registro_valido) VALUES (1, '0000111111', 'ESF A', 1);
INSERT INTO tb_dim_tipo_atendimento (co_seq_dim_tipo_atendimento, nu_identificador, ds_tipo_atendimento) VALUES (1, '1', 'AGENDADA'), (6, '6', 'URGENCIA');
INSERT INTO tb_dim_sexo (co_seq_dim_sexo, nu_identificador, ds_sexo, sg_sexo, co_ordem) VALUES (1, '0', 'MASCULINO', 'M', 1), (2, '1', 'FEMININO', 'F', 2);
INSERT INTO tb_raca_cor (co_raca_cor, no_raca_cor, nu_ms, no_identificador, co_raca_cor_cadsus) VALUES (1, 'BRANCA', '01', 'BRANCA', '1');
INSERT INTO tb_cidadao (co_seq_cidadao, st_desconhece_nome_mae, co_unico_cidadao, co_nacionalidade, st_unificado, no_cidadao, nu_cpf, nu_cns, dt_nascimento, co_raca_cor, ds_logradouro, nu_numero, no_bairro, ds_cep, co_localidade_endereco)
  VALUES (1, 0, 'u1', 1, 0, 'Álvaro Lima', '%CPF1%', '%CNS1%', '1980-05-02', 1, 'Rua das Flores', '10', 'Centro', '50000000', 1),
         (2, 0, 'u2', 1, 0, 'Beatriz Rocha', NULL, '%CNS2%', '2015-03-07', NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, co_cidadao, nu_cns, no_cidadao, nu_cpf_cidadao) VALUES
  (101, 1, '%CNS1%', 'Álvaro Lima', '%CPF1%'), (102, 2, '%CNS2%', 'Beatriz Rocha', NULL);
INSERT INTO tb_fat_atendimento_individual (co_seq_fat_atd_ind, st_conduta_manter_observacao, co_dim_prof_finalizador_obs, co_dim_cbo_finalizador_obs, co_dim_ubs_finalizador_obs, co_dim_equipe_finalizador_obs, co_dim_tp_particip_cidadao, co_dim_tp_particip_prof_conv, st_nasf, co_mchat_risco, co_mchat_rf_risco, nu_uuid_ficha, nu_atendimento, co_fat_cidadao_pec, co_dim_tipo_atendimento, co_dim_tempo)
  VALUES (1, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1, 'ficha-1', 1, 101, 6, 20250110), (2, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1, 'ficha-1', 2, 101, 1, 20250110);
INSERT INTO tb_fat_proced_atend_proced (co_seq_fat_proced_atend_proced, co_dim_unidade_saude, co_dim_profissional, co_dim_cbo, co_dim_equipe, co_dim_tempo, co_dim_sexo, nu_uuid_ficha, nu_atendimento, co_dim_procedimento, co_fat_cidadao_pec)
  VALUES (1, 2, 1, 1, 1, 20250110, 1, 'ficha-1', 1, 1, 101),
         (2, 1, 1, 1, 1, 20250112, 1, 'ficha-2', 1, 1, NULL),
         (3, 3, 1, 1, 1, 20250112, 1, 'ficha-3', 1, 1, 101),
         (4, 1, 1, 1, 1, 20250201, 1, 'ficha-4', 1, 1, 101),
         (5, 1, 1, 1, 1, 20250113, 1, 'ficha-5', 1, 4, 101);
INSERT INTO tb_fat_atend_odonto_proced (co_seq_fat_atend_odonto_proced, co_dim_unidade_saude_1, co_dim_profissional_1, co_dim_cbo_1, co_dim_equipe_1, co_dim_tempo, co_dim_procedimento, qt_procedimentos, co_fat_cidadao_pec, nu_cns, co_dim_sexo, co_dim_tipo_atendimento)
  VALUES (7, 1, 1, 1, 1, 20250115, 2, 3, 102, '%CNS2%', 2, 1);
INSERT INTO tb_fat_atendimento_domiciliar (co_seq_fat_atend_domiciliar, co_fat_cidadao_pec, co_dim_sexo, co_dim_tipo_atendimento, co_dim_tempo)
  VALUES (1, 101, 1, 1, 20250120);
INSERT INTO tb_fat_atend_dom_proced (co_seq_fat_atend_dom_proced, co_fat_atend_domiciliar, co_dim_tempo, co_dim_unidade_saude_1, co_dim_profissional_1, co_dim_cbo_1, co_dim_equipe_1, co_dim_procedimento)
  VALUES (9, 1, 20250120, 1, 1, 1, 1, 3);
)SQL";

std::string com_documentos(std::string sql) {
  const std::string CPF1 = bpai_month_cpf1(), CNS1 = bpai_month_cns1(), CNS2 = bpai_month_cns2();
  const std::string CNS_MED = cns_definitive_from(22222222222);
  for (const auto& [k, v] : {std::pair{"%CPF1%", CPF1}, std::pair{"%CNS1%", CNS1}, std::pair{"%CNS2%", CNS2},
                             std::pair{"%CNS_MED%", CNS_MED}}) {
    for (auto p = sql.find(k); p != std::string::npos; p = sql.find(k)) sql.replace(p, std::string(k).size(), v);
  }
  return sql;
}

}  // namespace

std::string bpai_month_cpf1() { return cpf_from(123456789); }
std::string bpai_month_cns1() { return cns_definitive_from(12345678901); }
std::string bpai_month_cns2() { return cns_provisional_from(81234567890123); }

const std::vector<std::string>& bpai_month_pec_tables() {
  static const std::vector<std::string> t = {
      "tb_localidade", "tb_dim_unidade_saude", "tb_dim_procedimento", "tb_dim_profissional", "tb_dim_cbo",
      "tb_dim_equipe", "tb_dim_tipo_atendimento", "tb_dim_sexo", "tb_fat_cidadao_pec", "tb_cidadao",
      "tb_fat_cad_individual", "tb_fat_atendimento_individual", "tb_fat_proced_atend_proced",
      "tb_fat_atend_dom_proced", "tb_fat_atendimento_domiciliar", "tb_fat_atend_odonto_proced",
      "tb_fat_atendimento_odonto", "tb_raca_cor", "tb_etnia", "tb_pais", "tb_tipo_logradouro", "tb_dim_raca_cor",
      "tb_dim_etnia", "tb_dim_pais", "tb_dim_municipio", "tb_dim_tipo_logradouro", "tb_fat_cad_dom_familia",
      "tb_fat_cad_domiciliar", "tb_fat_avaliacao_elegibilidade", "tb_fat_marca_consumo_alimnt"};
  return t;
}

std::string bpai_month_sql() { return com_documentos(PEC_MES); }

void fill_bpai_month(const PecDatabase& pec) {
  pec.exec(pec_reference_ddl(bpai_month_pec_tables()));
  pec.exec(bpai_month_sql());
}

void create_bpai_month_database(const std::string& dbname) {
  pg_exec("DROP DATABASE IF EXISTS \"" + dbname + "\"");
  pg_exec("CREATE DATABASE \"" + dbname + "\" ENCODING 'UTF8' TEMPLATE template0");
  pg_exec(pec_schema_sql(PecTables::fixture), dbname);
  pg_exec(pec_reference_ddl(bpai_month_pec_tables()), dbname);
  pg_exec(bpai_month_sql(), dbname);
}

}  // namespace quorvel::testing
