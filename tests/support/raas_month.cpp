/*
 * Fills a PEC database with one hand-written month, from a single SQL text whose placeholders are
 * swapped for generated document numbers. raas_month_sql makes the final text and two entry points
 * run it: one on a fixture PEC that already exists, the other on a database it first drops and
 * builds by name. Both create the month's reference tables before the inserts, which name those
 * tables and would fail without them.
 */
#include "support/raas_month.hpp"

#include "support/bpai_month.hpp"
#include "support/pec_schema.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_municipality.hpp"

namespace quorvel::testing {

namespace {

// The ids tie each row to its case. Headers 1 and 2 share ficha-1 and differ in nu_prontuario and
// time (H-ANTIGO at 10:00, H-NOVO at 11:00). Of the actions, 1 and 3 are the equal pair, 2 is the
// other procedure of ficha-1, 4 is alone on ficha-2, 5 has no citizen, 6 points to unit 4 (CNES
// 9999999) and 7 falls in February. Procedure 1 has its code punctuated, the others bare digits,
// so a reader meets both forms.
const char* PEC_MES = R"SQL(
INSERT INTO tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade, co_situacao_localidade, co_ibge, no_localidade_filtro)
  VALUES (1, 26, '1', 'Recife', 1, 1, '2611606', 'recife'), (2, 99, '2', 'Outra', 1, 1, '9999999', 'outra');
INSERT INTO tb_unidade_saude (co_seq_unidade_saude, nu_cnes, co_localidade_endereco) VALUES (10, '2345678', 1), (20, '9999999', 2);
INSERT INTO tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, tp_equipe, no_equipe) VALUES (1, '0000111111', 1, 10, 1, 'ESF A');
INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes, no_unidade_saude, st_registro_valido) VALUES
  (1, '2345678', 'CAPS Centro', 1), (4, '9999999', 'Fora', 1);
INSERT INTO tb_dim_procedimento (co_seq_dim_procedimento, co_proced, ds_proced) VALUES
  (1, '03.01.01.007-2', 'CONSULTA MEDICA'), (2, '0301080014', 'ACOMPANHAMENTO'), (3, '0301010048', 'CONSULTA PROFISSIONAL');
INSERT INTO tb_dim_profissional (co_seq_dim_profissional, nu_cns, no_profissional, st_registro_valido) VALUES (1, '%CNS_MED%', 'Dra. Ana Souza', 1);
INSERT INTO tb_dim_cbo (co_seq_dim_cbo, nu_cbo, no_cbo, st_registro_valido) VALUES (1, '225125', 'MEDICO', 1);
INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe, st_registro_valido) VALUES (1, '0000111111', 'ESF A', 1);
INSERT INTO tb_dim_tipo_atendimento (co_seq_dim_tipo_atendimento, nu_identificador, ds_tipo_atendimento) VALUES (1, '1', 'AGENDADA'), (6, '6', 'URGENCIA');
INSERT INTO tb_dim_sexo (co_seq_dim_sexo, nu_identificador, ds_sexo, sg_sexo, co_ordem) VALUES (1, '0', 'MASCULINO', 'M', 1);
INSERT INTO tb_dim_local_atendimento (co_seq_dim_local_atendimento, nu_identificador, ds_local_atendimento) VALUES (1, '1', 'UBS');
INSERT INTO tb_raca_cor (co_raca_cor, no_raca_cor, nu_ms, no_identificador, co_raca_cor_cadsus) VALUES (1, 'BRANCA', '01', 'BRANCA', '01');
INSERT INTO tb_cidadao (co_seq_cidadao, st_desconhece_nome_mae, co_unico_cidadao, co_nacionalidade, st_unificado, no_cidadao, nu_cpf, nu_cns, dt_nascimento, co_raca_cor, no_mae, ds_logradouro, nu_numero, no_bairro, ds_cep, co_localidade_endereco, nu_telefone_contato)
  VALUES (1, 0, 'u1', 1, 0, 'Alvaro Lima', '%CPF%', '%CNS%', '1980-05-02', 1, 'Maria Lima', 'Rua das Flores', '10', 'Centro', '50000000', 1, '81999990000');
INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, co_cidadao, nu_cns, no_cidadao, nu_cpf_cidadao) VALUES (101, 1, '%CNS%', 'Alvaro Lima', '%CPF%');
INSERT INTO tb_prontuario (co_seq_prontuario, co_cidadao) VALUES (9, 1), (3, 1);
INSERT INTO tb_fat_atendimento_individual (co_seq_fat_atd_ind, st_conduta_manter_observacao, co_dim_prof_finalizador_obs, co_dim_cbo_finalizador_obs, co_dim_ubs_finalizador_obs, co_dim_equipe_finalizador_obs, co_dim_tp_particip_cidadao, co_dim_tp_particip_prof_conv, st_nasf, co_mchat_risco, co_mchat_rf_risco, nu_uuid_ficha, nu_atendimento, co_fat_cidadao_pec, co_dim_tipo_atendimento, co_dim_tempo, ds_filtro_cids, st_conduta_alta_episodio)
  VALUES (1, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1, 'ficha-1', 1, 101, 1, 20240105, '|F200|', 0);
INSERT INTO tb_fat_proced_atend (co_seq_fat_proced_atend, co_dim_tempo, nu_uuid_ficha, nu_atendimento, nu_prontuario, dt_final_atendimento)
  VALUES (1, 20240105, 'ficha-1', 1, 'H-ANTIGO', '2024-01-05 10:00:00+00'), (2, 20240105, 'ficha-1', 1, 'H-NOVO', '2024-01-05 11:00:00+00');
INSERT INTO tb_fat_proced_atend_proced (co_seq_fat_proced_atend_proced, co_dim_unidade_saude, co_dim_profissional, co_dim_cbo, co_dim_equipe, co_dim_tempo, co_dim_sexo, co_dim_local_atendimento, nu_uuid_ficha, nu_atendimento, co_dim_procedimento, co_fat_cidadao_pec)
  VALUES (1, 1, 1, 1, 1, 20240105, 1, 1, 'ficha-1', 1, 1, 101),
         (2, 1, 1, 1, 1, 20240105, 1, 1, 'ficha-1', 1, 2, 101),
         (3, 1, 1, 1, 1, 20240105, 1, 1, 'ficha-1', 1, 1, 101),
         (4, 1, 1, 1, 1, 20240106, 1, 1, 'ficha-2', 1, 3, 101),
         (5, 1, 1, 1, 1, 20240107, 1, 1, 'ficha-3', 1, 1, NULL),
         (6, 4, 1, 1, 1, 20240107, 1, 1, 'ficha-4', 1, 1, 101),
         (7, 1, 1, 1, 1, 20240201, 1, 1, 'ficha-5', 1, 1, 101);
)SQL";

}  // namespace

// The same value replaces %CPF% in the inserts, so a test can look the citizen up by it.
std::string raas_month_cpf() { return cpf_from(123456789); }

const std::vector<std::string>& raas_month_pec_tables() {
  // Built once, on the first call; the reference handed out stays valid until the program ends.
  static const std::vector<std::string> t = [] {
    std::vector<std::string> v = bpai_month_pec_tables();
    for (const char* extra : {"tb_fat_proced_atend", "tb_prontuario", "tb_dim_local_atendimento"}) v.push_back(extra);
    return v;
  }();
  return t;
}

static std::string raas_month_sql() {
  std::string sql = PEC_MES;
  // The first pair spells out its type because the list's element type is deduced from it. The
  // order of the keys is free: the closing % keeps %CNS% from matching inside %CNS_MED%.
  for (const auto& [k, v] : {std::pair<std::string, std::string>{"%CPF%", raas_month_cpf()},
                             {"%CNS%", cns_definitive_from(12345678901)},
                             {"%CNS_MED%", cns_definitive_from(22222222222)}}) {
    // Each search starts again from the beginning, so the loop ends only while no value contains
    // its own key.
    for (auto p = sql.find(k); p != std::string::npos; p = sql.find(k)) sql.replace(p, k.size(), v);
  }
  return sql;
}

void fill_raas_month(const PecDatabase& pec) {
  pec.exec(pec_reference_ddl(raas_month_pec_tables()));
  pec.exec(raas_month_sql());
}

void create_raas_month_database(const std::string& dbname) {
  // Dropping and creating go in separate calls because PostgreSQL refuses both inside a
  // transaction block, which several statements sent as one text would form. The name is put
  // between double quotes as it is, so it must hold none itself.
  pg_exec("DROP DATABASE IF EXISTS \"" + dbname + "\"");
  // template0 accepts an encoding other than the server's default; template1 may not.
  pg_exec("CREATE DATABASE \"" + dbname + "\" ENCODING 'UTF8' TEMPLATE template0");
  pg_exec(pec_schema_sql(PecTables::fixture), dbname);
  pg_exec(pec_reference_ddl(raas_month_pec_tables()), dbname);
  pg_exec(raas_month_sql(), dbname);
}

}  // namespace quorvel::testing
