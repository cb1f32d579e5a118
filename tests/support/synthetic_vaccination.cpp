#include "support/synthetic_vaccination.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <stdexcept>

#include "support/pec_schema.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

namespace {

constexpr const char* STAGE = "pec_calendario";

PGconn* connect_to(const std::string& dbname) {
  auto params = pg_params();
  params["dbname"] = dbname;
  std::string conninfo;
  for (const auto& [k, v] : params) conninfo += k + "='" + v + "' ";
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string err = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error(err);
  }
  return c;
}

// Runs a script (several statements) on `dbname` and gives the affected rows of its last one.
long run(const std::string& dbname, const std::string& sql) {
  PGconn* c = connect_to(dbname);
  PGresult* r = PQexec(c, sql.c_str());
  const auto st = PQresultStatus(r);
  const std::string err = PQresultErrorMessage(r);
  const long affected = std::atol(PQcmdTuples(r));
  PQclear(r);
  PQfinish(c);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(err + "\n" + sql.substr(0, 400));
  return affected;
}

bool table_exists(const std::string& dbname, const std::string& table) {
  PGconn* c = connect_to(dbname);
  const std::string sql = "SELECT to_regclass('public." + table + "') IS NOT NULL";
  PGresult* r = PQexec(c, sql.c_str());
  const bool yes = PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) == "t";
  PQclear(r);
  PQfinish(c);
  return yes;
}

// A deterministic number from the seed and a text key.
std::string h(std::uint64_t seed, const std::string& salt, const std::string& key) {
  return "abs(hashtext('" + std::to_string(seed) + ":" + salt + ":' || " + key + "))";
}

}  // namespace

const std::vector<std::string>& vaccination_pec_tables() {
  static const std::vector<std::string> t = {
      "tb_cds_cad_individual",  "tb_ciap",                  "tb_cid10",
      "tb_dim_dose_imunobiologico", "tb_dim_estrategia_vacinacao", "tb_dim_imunobiologico",
      "tb_dim_local_apl_vacina", "tb_dim_tipo_origem_dado_transp", "tb_dim_turno",
      "tb_dim_via_adm_vacina",  "tb_fat_rel_op_gestante",   "tb_fat_vacinacao",
      "tb_fat_vacinacao_vacina", "tb_fat_visita_domiciliar", "tb_problema",
      "tb_problema_evolucao",   "tb_prontuario",            "tb_visita_domiciliar_acs",
      "tb_acomp_cidadaos_vinculados"};
  return t;
}

const std::vector<std::string>& calendar_projection_views() {
  static const std::vector<std::string> v = {"mv_busca_ativa_vacina_crianca", "mv_busca_ativa_vacina_adolesc",
                                             "mv_busca_ativa_vacina_adulto", "mv_busca_ativa_vacina_idoso",
                                             "mv_busca_ativa_vacina_gest_prp"};
  return v;
}

void create_vaccination_pec_schema(const std::string& dbname, BondTable bond) {
  std::vector<std::string> missing;
  for (const auto& t : vaccination_pec_tables())
    if (!table_exists(dbname, t)) missing.push_back(t);
  if (!missing.empty()) run(dbname, pec_reference_ddl(missing, false));
  // The projections' rows are staged beside public, in tables of their exact DDL.
  std::string staged = pec_reference_ddl(calendar_projection_views(), false);
  for (std::string::size_type at = 0; (at = staged.find("public.mv_", at)) != std::string::npos;) {
    staged.replace(at, 7, std::string(STAGE) + ".");
  }
  run(dbname, "CREATE SCHEMA IF NOT EXISTS " + std::string(STAGE) + "; " + staged);
  if (bond == BondTable::ods_561) {
    run(dbname,
        "CREATE TABLE public.tb_ods_cidadaos_vinculados (LIKE public.tb_acomp_cidadaos_vinculados INCLUDING ALL);"
        "ALTER TABLE public.tb_ods_cidadaos_vinculados DROP COLUMN st_reprocessar_vinculo;"
        "DROP TABLE public.tb_acomp_cidadaos_vinculados;");
  }
  run(dbname,
      "INSERT INTO tb_dim_imunobiologico (co_seq_dim_imunobiologico, nu_identificador, sg_imunobiologico,"
      " no_imunobiologico, st_registro_valido) VALUES (1, NULL, '-', 'NÃO INFORMADO', 1), (2, '15', 'BCG', 'BCG', 1),"
      " (3, '9', 'HB', 'Hepatite B', 1), (4, '33', 'INF', 'Influenza Trivalente', 1),"
      " (5, '57', 'dTpa', 'dTpa adulto', 1), (6, '24', 'SCR', 'Tríplice viral', 1);"
      "INSERT INTO tb_dim_dose_imunobiologico (co_seq_dim_dose_imunobiologico, nu_identificador,"
      " sg_dose_imunobiologico, no_dose_imunobiologico, nu_ordem) VALUES (1, NULL, '-', 'NÃO INFORMADO', 0),"
      " (2, '1', 'D1', '1ª Dose', 1), (3, '2', 'D2', '2ª Dose', 2), (4, '9', 'DU', 'Dose única', 3),"
      " (5, '38', 'REF', 'Reforço', 4);"
      "INSERT INTO tb_dim_estrategia_vacinacao (co_seq_dim_estrategia_vacnacao, nu_identificador,"
      " no_estrategia_vacinacao) VALUES (1, NULL, 'NÃO INFORMADO'), (2, '1', 'Rotina'), (3, '2', 'Campanha');"
      "INSERT INTO tb_dim_via_adm_vacina (co_seq_dim_via_adm_vacina, nu_identificador, ds_via_adm, co_ordem)"
      " VALUES (1, '-', 'NÃO INFORMADO', 0), (2, '1', 'Intramuscular', 1), (3, '3', 'Subcutânea', 2);"
      "INSERT INTO tb_dim_local_apl_vacina (co_seq_dim_local_apl_vacina, nu_identificador, ds_local_apl_vacina,"
      " co_ordem) VALUES (1, '-', 'NÃO INFORMADO', 0), (2, '1', 'Deltoide direito', 1),"
      " (3, '2', 'Deltoide esquerdo', 2);"
      "INSERT INTO tb_dim_tipo_origem_dado_transp (co_seq_dim_tp_orgm_dado_transp, nu_identificador,"
      " no_tipo_origem_dado_transp) VALUES (1, NULL, 'NÃO INFORMADO'), (2, '1', 'PEC'), (3, '2', 'CDS offline');"
      "INSERT INTO tb_dim_turno (co_seq_dim_turno, nu_identificador, ds_turno, co_ordem) VALUES"
      " (1, NULL, 'NÃO INFORMADO', 0), (2, '1', 'Manhã', 1), (3, '2', 'Tarde', 2), (4, '3', 'Noite', 3);"
      "INSERT INTO tb_ciap (co_seq_ciap, co_ciap, ds_ciap, ds_ciap_filtro) VALUES"
      " (1, 'W78', 'Gravidez', 'gravidez'), (2, 'T90', 'Diabetes não insulino-dependente', 'diabetes'),"
      " (3, 'K86', 'Hipertensão sem complicações', 'hipertensao');"
      "INSERT INTO tb_cid10 (co_cid10, nu_cid10, tp_agravo, no_cid10, no_cid10_filtro, st_ativo) VALUES"
      " (1, 'Z34', 1, 'Supervisão de gravidez normal', 'supervisao de gravidez normal', 1),"
      " (2, 'E119', 1, 'Diabetes mellitus não-insulino-dependente', 'diabetes', 1),"
      " (3, 'O244', 1, 'Diabetes mellitus que surge durante a gravidez', 'diabetes gestacional', 1);");
}

void create_hand_vaccination_pec(const std::string& dbname, BondTable bond) {
  run(dbname, pec_reference_ddl({"tb_cidadao", "tb_dim_cbo", "tb_dim_equipe", "tb_dim_profissional",
                                 "tb_dim_unidade_saude", "tb_dim_sexo", "tb_fat_cidadao_pec", "tb_fat_cad_individual",
                                 "tb_fat_atendimento_individual"},
                                false));
  create_vaccination_pec_schema(dbname, bond);
}

void materialize_calendar_projections(const std::string& dbname, bool populated, const std::string& skip) {
  std::string sql;
  for (const auto& v : calendar_projection_views()) {
    sql += "DROP MATERIALIZED VIEW IF EXISTS public." + v + ";";
    if (v == skip) continue;
    sql += "CREATE MATERIALIZED VIEW public." + v + " AS SELECT * FROM " + STAGE + "." + v +
           (populated ? " WITH DATA;" : " WITH NO DATA;");
  }
  run(dbname, sql);
}

SyntheticVaccinationSummary generate_synthetic_vaccination(const std::string& dbname, std::uint64_t seed,
                                                           const std::string& end_date) {
  create_vaccination_pec_schema(dbname);
  SyntheticVaccinationSummary out;
  const std::string end = "DATE '" + end_date + "'";
  const std::string key = "ci.co_fat_cidadao_pec::TEXT";
  // The person's latest registration names its team, unit and community agent.
  const std::string people =
      "(SELECT DISTINCT ON (co_fat_cidadao_pec) * FROM tb_fat_cad_individual ORDER BY co_fat_cidadao_pec, co_dim_tempo DESC) ci";
  run(dbname,
      "UPDATE tb_fat_cad_individual ci SET co_dim_sexo = c.co_dim_sexo FROM tb_fat_cidadao_pec c"
      " WHERE c.co_seq_fat_cidadao_pec = ci.co_fat_cidadao_pec");
  out.vacinacoes = run(
      dbname,
      "INSERT INTO tb_fat_vacinacao (co_seq_fat_vacinacao, co_dim_profissional, co_dim_cbo, co_dim_unidade_saude,"
      " co_dim_equipe, co_dim_tempo, nu_uuid_ficha, co_dim_turno, nu_cns, dt_nascimento, co_fat_cidadao_pec,"
      " nu_cpf_cidadao) SELECT row_number() OVER (ORDER BY ci.co_fat_cidadao_pec, g), 2 + " +
          h(seed, "p", key + " || g") + " % (SELECT COUNT(*) - 1 FROM tb_dim_profissional), 3, ci.co_dim_unidade_saude,"
          " ci.co_dim_equipe, TO_CHAR(" + end + " - (" + h(seed, "d", key + " || g") + " % 1800)::INT, 'YYYYMMDD')::BIGINT,"
          " 'vac-" + std::to_string(seed) + "-' || ci.co_fat_cidadao_pec || '-' || g, 2 + " + h(seed, "t", key + " || g") +
          " % 3, ci.nu_cns, ci.dt_nascimento, ci.co_fat_cidadao_pec, ci.nu_cpf_cidadao FROM " + people +
          " CROSS JOIN LATERAL generate_series(1, " + h(seed, "n", key) + " % 4) g");
  out.aplicacoes = run(
      dbname,
      "INSERT INTO tb_fat_vacinacao_vacina (co_seq_fat_vacinacao_vacina, co_fat_vacinacao, co_dim_profissional,"
      " co_dim_cbo, co_dim_unidade_saude, co_dim_equipe, co_dim_tempo, nu_uuid_ficha, co_dim_imunobiologico,"
      " co_dim_estrategia_vacinacao, co_dim_dose_imunobiologico, no_lote, co_dim_tipo_origem_dado_transp,"
      " st_registro_anterior, co_dim_tempo_vacina_aplicada, co_dim_cbo_prescritor, co_dim_cid_motivo_indicacao,"
      " st_pesquisa_clinica, co_dim_via_adm_vacina, co_dim_local_apl_vacina)"
      " SELECT v.co_seq_fat_vacinacao, v.co_seq_fat_vacinacao, v.co_dim_profissional, v.co_dim_cbo,"
      " v.co_dim_unidade_saude, v.co_dim_equipe, v.co_dim_tempo, v.nu_uuid_ficha, 2 + " +
          h(seed, "i", "v.co_seq_fat_vacinacao::TEXT") + " % 5, 2 + " + h(seed, "e", "v.co_seq_fat_vacinacao::TEXT") +
          " % 2, CASE WHEN " + h(seed, "x", "v.co_seq_fat_vacinacao::TEXT") + " % 20 = 0 THEN NULL ELSE 2 + " +
          h(seed, "o", "v.co_seq_fat_vacinacao::TEXT") + " % 4 END, 'L' || (" +
          h(seed, "l", "v.co_seq_fat_vacinacao::TEXT") + " % 9000), 2, CASE WHEN " +
          h(seed, "r", "v.co_seq_fat_vacinacao::TEXT") + " % 10 = 0 THEN 1 ELSE 0 END, v.co_dim_tempo, 1, 1, 0, 2, 2"
          " FROM tb_fat_vacinacao v");
  out.visitas = run(
      dbname,
      "INSERT INTO tb_fat_visita_domiciliar (co_seq_fat_visita_domiciliar, nu_uuid_ficha, co_dim_profissional,"
      " co_dim_cbo, co_dim_unidade_saude, co_dim_equipe, co_dim_tempo, co_dim_turno, nu_cns, co_fat_cidadao_pec,"
      " nu_cpf_cidadao) SELECT row_number() OVER (ORDER BY ci.co_fat_cidadao_pec, g), 'vis-" + std::to_string(seed) +
          "-' || ci.co_fat_cidadao_pec || '-' || g, ci.co_dim_profissional, ci.co_dim_cbo, ci.co_dim_unidade_saude,"
          " ci.co_dim_equipe, TO_CHAR(" + end + " - (" + h(seed, "vd", key + " || g") + " % 1800)::INT, 'YYYYMMDD')::BIGINT,"
          " 2 + " + h(seed, "vt", key + " || g") + " % 2, ci.nu_cns, ci.co_fat_cidadao_pec, ci.nu_cpf_cidadao FROM " +
          people + " CROSS JOIN LATERAL generate_series(1, " + h(seed, "vn", key) + " % 6) g");
  run(dbname,
      "INSERT INTO tb_visita_domiciliar_acs (co_seq_visita_domiciliar_acs, co_unico_visita_domiciliar,"
      " co_unico_domicilio, co_tipo_visita) SELECT co_seq_fat_visita_domiciliar, nu_uuid_ficha, 'dom-' ||"
      " co_fat_cidadao_pec, CASE WHEN " + h(seed, "vk", "nu_uuid_ficha") + " % 5 = 0 THEN 2 WHEN " +
          h(seed, "vk", "nu_uuid_ficha") + " % 7 = 0 THEN 3 ELSE 1 END FROM tb_fat_visita_domiciliar");
  out.vinculos = run(
      dbname,
      "INSERT INTO tb_acomp_cidadaos_vinculados (co_seq_acomp_cidadaos_vinc, no_cidadao, dt_nascimento_cidadao,"
      " nu_cpf_cidadao, nu_cns_cidadao, st_possui_fci, st_possui_fcdt, co_cidadao, nu_ine_vinc_equipe,"
      " st_reprocessar_vinculo) SELECT row_number() OVER (ORDER BY ci.co_fat_cidadao_pec), c.no_cidadao,"
      " ci.dt_nascimento, c.nu_cpf_cidadao, c.nu_cns, 1, 0, c.co_cidadao, e.nu_ine, 0 FROM " + people +
          " JOIN tb_fat_cidadao_pec c ON c.co_seq_fat_cidadao_pec = ci.co_fat_cidadao_pec"
          " JOIN tb_dim_equipe e ON e.co_seq_dim_equipe = ci.co_dim_equipe WHERE c.co_cidadao IS NOT NULL");
  out.gestantes = run(
      dbname,
      "INSERT INTO tb_fat_rel_op_gestante (co_seq_fat_rel_op_gestante, co_fat_cidadao_pec, dt_fai_dum)"
      " SELECT row_number() OVER (ORDER BY ci.co_fat_cidadao_pec), ci.co_fat_cidadao_pec, " + end + " - (" +
          h(seed, "dum", key) + " % 300)::INT FROM " + people +
          " WHERE ci.co_dim_sexo = 3 AND ci.dt_nascimento BETWEEN " + end + " - INTERVAL '45 years' AND " + end +
          " - INTERVAL '15 years' AND " + h(seed, "g", key) + " % 8 = 0");
  run(dbname,
      "INSERT INTO tb_prontuario (co_seq_prontuario, co_cidadao) SELECT row_number() OVER (ORDER BY c.co_cidadao),"
      " c.co_cidadao FROM (SELECT DISTINCT c.co_cidadao FROM tb_fat_rel_op_gestante g JOIN tb_fat_cidadao_pec c"
      " ON c.co_seq_fat_cidadao_pec = g.co_fat_cidadao_pec WHERE c.co_cidadao IS NOT NULL) c;"
      "INSERT INTO tb_problema_evolucao (co_seq_problema_evolucao, co_situacao_problema, co_sequencial_evolucao,"
      " co_unico_evolucao, dt_inicio_problema) SELECT co_seq_prontuario, 1, 1, 'evo-' || co_seq_prontuario,"
      " " + end + " - 200 FROM tb_prontuario;"
      "INSERT INTO tb_problema (co_seq_problema, co_ciap, co_cid10, co_ultimo_problema_evolucao, co_prontuario,"
      " nu_uuid_problema) SELECT co_seq_prontuario, 1, 1, co_seq_prontuario, co_seq_prontuario,"
      " 'prob-' || co_seq_prontuario FROM tb_prontuario;");
  // The PEC's calendar projections: doses due by age group for the bound citizens.
  std::string stage;
  const std::string bound =
      "FROM tb_acomp_cidadaos_vinculados b WHERE b.dt_nascimento_cidadao IS NOT NULL AND ";
  const std::string cols =
      " (co_seq_acomp_cidadaos_vinc, co_cidadao, no_cidadao, nu_ine_vinc_equipe, dt_nascimento_cidadao,"
      " no_imunobiologico, sg_dose_imunobiologico, nu_ordem_imunobiologico, nu_ordem_dose";
  const std::string age = "DATE_PART('year', AGE(" + end + ", b.dt_nascimento_cidadao))";
  stage += "INSERT INTO " + std::string(STAGE) + ".mv_busca_ativa_vacina_crianca" + cols +
           ", st_atrasada) SELECT b.co_seq_acomp_cidadaos_vinc, b.co_cidadao, b.no_cidadao, b.nu_ine_vinc_equipe,"
           " b.dt_nascimento_cidadao, 'Tríplice viral', 'D' || d, 6, d, CASE WHEN d = 1 THEN 1 ELSE 0 END"
           " FROM tb_acomp_cidadaos_vinculados b CROSS JOIN generate_series(1, 2) d"
           " WHERE b.dt_nascimento_cidadao IS NOT NULL AND " + age + " < 10;";
  stage += "INSERT INTO " + std::string(STAGE) + ".mv_busca_ativa_vacina_adolesc" + cols +
           ", st_atrasada) SELECT b.co_seq_acomp_cidadaos_vinc, b.co_cidadao, b.no_cidadao, b.nu_ine_vinc_equipe,"
           " b.dt_nascimento_cidadao, 'HPV quadrivalente', 'D1', 12, 1, 1 " + bound + age + " BETWEEN 10 AND 19;";
  stage += "INSERT INTO " + std::string(STAGE) + ".mv_busca_ativa_vacina_adulto" + cols +
           ") SELECT b.co_seq_acomp_cidadaos_vinc, b.co_cidadao, b.no_cidadao, b.nu_ine_vinc_equipe,"
           " b.dt_nascimento_cidadao, 'dT adulto', 'REF', 20, 1 " + bound + age + " BETWEEN 20 AND 59 AND " +
           h(seed, "ad", "b.co_cidadao::TEXT") + " % 3 = 0;";
  stage += "INSERT INTO " + std::string(STAGE) + ".mv_busca_ativa_vacina_idoso" + cols +
           ") SELECT b.co_seq_acomp_cidadaos_vinc, b.co_cidadao, b.no_cidadao, b.nu_ine_vinc_equipe,"
           " b.dt_nascimento_cidadao, 'Influenza Trivalente', 'DU', 30, 1 " + bound + age + " >= 60;";
  stage += "INSERT INTO " + std::string(STAGE) + ".mv_busca_ativa_vacina_gest_prp" + cols +
           ") SELECT b.co_seq_acomp_cidadaos_vinc, b.co_cidadao, b.no_cidadao, b.nu_ine_vinc_equipe,"
           " b.dt_nascimento_cidadao, 'dTpa adulto', 'D1', 25, 1 FROM tb_acomp_cidadaos_vinculados b"
           " JOIN tb_fat_cidadao_pec c ON c.co_cidadao = b.co_cidadao"
           " JOIN tb_fat_rel_op_gestante g ON g.co_fat_cidadao_pec = c.co_seq_fat_cidadao_pec;";
  run(dbname, stage);
  materialize_calendar_projections(dbname);
  out.pendencias = 0;
  for (const auto& v : calendar_projection_views()) out.pendencias += run(dbname, "SELECT 1 FROM public." + v);
  run(dbname,
      "CREATE INDEX ON tb_fat_vacinacao (co_fat_cidadao_pec); CREATE INDEX ON tb_fat_vacinacao (co_dim_tempo);"
      " CREATE INDEX ON tb_fat_vacinacao_vacina (co_fat_vacinacao); CREATE INDEX ON tb_fat_rel_op_gestante"
      " (co_fat_cidadao_pec); CREATE INDEX ON tb_fat_visita_domiciliar (nu_uuid_ficha);"
      " CREATE INDEX ON tb_visita_domiciliar_acs (co_unico_visita_domiciliar);"
      " CREATE INDEX ON tb_acomp_cidadaos_vinculados (co_cidadao); CREATE INDEX ON tb_prontuario (co_cidadao);"
      " ANALYZE");
  return out;
}

}  // namespace quorvel::testing
