/*
 * Adds two special teams and ten hand-made persons to a PEC database, with the registrations,
 * attendances, doses and pregnancies that put them at chosen edges of the indicators. One offset,
 * the largest key found in the tables written to, is added to the small numbers used in the
 * literals, so number 7 means the same person in each table that holds persons. The rows are
 * gathered into a single script, which runs after the offset has been read. The days are fixed
 * rather than relative to today, so the expected figures hold for the closing day 2025-06-30.
 */
#include "support/synthetic_special_teams.hpp"

#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

#include "db/db.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

namespace {

// Takes the test server's parameters and replaces the database name, so host and user stay those
// of pg_params.
std::unique_ptr<db::Connection> ligar(const std::string& dbname) {
  auto params = pg_params();
  params["dbname"] = dbname;
  return db::Connection::open(db::Keywords(params.begin(), params.end()));
}

// Gives one offset for all the tables rather than one for each. With 500 as the largest key in
// tb_cidadao and 40 in tb_equipe, the new teams are 501 and 502, and so are the first two persons.
// A table added to the script below must be added to this list too, or its new keys may collide
// with rows already there. The listed tables must all exist.
long long maior_chave(db::Connection& c) {
  static const std::vector<std::pair<const char*, const char*>> chaves = {
      {"tb_tipo_equipe", "co_seq_tipo_equipe"},
      {"tb_unidade_saude", "co_seq_unidade_saude"},
      {"tb_equipe", "co_seq_equipe"},
      {"tb_cidadao", "co_seq_cidadao"},
      {"tb_dim_equipe", "co_seq_dim_equipe"},
      {"tb_dim_profissional", "co_seq_dim_profissional"},
      {"tb_dim_unidade_saude", "co_seq_dim_unidade_saude"},
      {"tb_dim_cbo", "co_seq_dim_cbo"},
      {"tb_dim_tipo_atendimento", "co_seq_dim_tipo_atendimento"},
      {"tb_dim_sexo", "co_seq_dim_sexo"},
      {"tb_dim_identidade_genero", "co_seq_dim_identidade_genero"},
      {"tb_dim_imunobiologico", "co_seq_dim_imunobiologico"},
      {"tb_fat_cidadao_pec", "co_seq_fat_cidadao_pec"},
      {"tb_fat_cad_individual", "co_seq_fat_cad_individual"},
      {"tb_fat_atendimento_individual", "co_seq_fat_atd_ind"},
      {"tb_fat_proced_atend", "co_seq_fat_proced_atend"},
      {"tb_fat_vacinacao", "co_seq_fat_vacinacao"},
      {"tb_fat_vacinacao_vacina", "co_seq_fat_vacinacao_vacina"},
      {"tb_fat_rel_op_gestante", "co_seq_fat_rel_op_gestante"},
  };
  long long m = 0;
  for (const auto& [t, k] : chaves) {
    // An aggregate without grouping gives one row even on an empty table, so front() is valid, and
    // the cast makes the value a 64-bit integer whatever the key column's type.
    auto r = c.exec(std::string("SELECT COALESCE(MAX(") + k + "), 0)::BIGINT AS m FROM " + t);
    m = std::max(m, r.rows.front()["m"].get<long long>());
  }
  return m;
}

// n, sexo, genero and equipe are small numbers that k() turns into keys. They are not the
// identifiers the catalogues hold: sexo 2 becomes the key of the row whose nu_identificador is
// '0'.
struct Pessoa {
  int n;
  std::string nome;
  std::string nasc;  // YYYYMMDD
  int sexo;          // 1 feminino, 2 masculino
  int genero;        // 0 none, 1 homem trans (149), 2 mulher trans (148)
  int equipe;        // 1 eAPP, 2 eCR
  bool falecida = false;
};

}  // namespace

// Four of these tables receive rows below: gender identity, immunobiological, vaccine dose and
// pregnancy. The others are listed so that they exist, and the script leaves them alone.
const std::vector<std::string>& special_team_pec_tables() {
  static const std::vector<std::string> t = {
      "tb_dim_identidade_genero", "tb_dim_imunobiologico",     "tb_dim_procedimento", "tb_fat_vacinacao_vacina",
      "tb_fat_rel_op_gestante",   "tb_fat_atvdd_coletiva_ext", "tb_fat_marca_consumo_alimnt",
      "tb_prontuario",            "tb_problema",               "tb_problema_evolucao", "tb_ciap", "tb_cid10"};
  return t;
}

SpecialTeamCases add_special_team_cases(const std::string& dbname) {
  auto c = ligar(dbname);
  const long long o = maior_chave(*c);
  // With an offset of 500, k(3) gives the text "503".
  auto k = [o](long long n) { return std::to_string(o + n); };
  // The INEs, like the CNES and the CPFs below, are literals without offset, so a second call on
  // the same database would write the same identifiers again under new keys.
  SpecialTeamCases out{"0000000741", "0000000731", o};
  std::string sql;
  sql += "INSERT INTO tb_tipo_equipe (co_seq_tipo_equipe, sg_tipo_equipe, no_tipo_equipe, nu_ms) VALUES (" + k(1) +
         ", 'EAPP', 'EQUIPE DE ATENCAO PRIMARIA PRISIONAL', '74'), (" + k(2) +
         ", 'ECR', 'EQUIPE DOS CONSULTORIOS NA RUA', '73');\n";
  sql += "INSERT INTO tb_unidade_saude (co_seq_unidade_saude, nu_cnes, st_ativo, no_unidade_saude) VALUES (" + k(1) +
         ", '7400001', 1, 'UBS Prisional');\n";
  // Both teams belong to the one unit and differ by team type. The dimension rows that follow
  // repeat the same INEs, which tie an operational team to its dimension.
  sql += "INSERT INTO tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, tp_equipe, no_equipe) VALUES (" +
         k(1) + ", '" + out.ine_eapp + "', 1, " + k(1) + ", " + k(1) + ", 'eAPP Presídio'), (" + k(2) + ", '" +
         out.ine_ecr + "', 1, " + k(1) + ", " + k(2) + ", 'eCR Centro');\n";
  sql += "INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe) VALUES (" + k(1) + ", '" + out.ine_eapp +
         "', 'eAPP Presídio'), (" + k(2) + ", '" + out.ine_ecr + "', 'eCR Centro');\n";
  sql += "INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes, no_unidade_saude) VALUES (" + k(1) +
         ", '7400001', 'UBS Prisional');\n";
  sql += "INSERT INTO tb_dim_profissional (co_seq_dim_profissional, nu_cns, no_profissional) VALUES (" + k(1) +
         ", '700000000007401', 'Profissional eAPP');\n";
  // 1 doctor (2251), 2 nurse (2235).
  sql += "INSERT INTO tb_dim_cbo (co_seq_dim_cbo, nu_cbo, no_cbo) VALUES (" + k(1) + ", '225125', 'MEDICO'), (" +
         k(2) + ", '223505', 'ENFERMEIRO');\n";
  sql += "INSERT INTO tb_dim_tipo_atendimento (co_seq_dim_tipo_atendimento, nu_identificador, ds_tipo_atendimento) "
         "VALUES (" + k(1) + ", '1', 'CONSULTA AGENDADA');\n";
  sql += "INSERT INTO tb_dim_sexo (co_seq_dim_sexo, nu_identificador, ds_sexo, sg_sexo) VALUES (" + k(1) +
         ", '1', 'Feminino', 'F'), (" + k(2) + ", '0', 'Masculino', 'M');\n";
  sql += "INSERT INTO tb_dim_identidade_genero (co_seq_dim_identidade_genero, nu_identificador, ds_identidade_genero) "
         "VALUES (" + k(1) + ", '149', 'Homem transexual'), (" + k(2) + ", '148', 'Mulher transexual');\n";
  sql += "INSERT INTO tb_dim_imunobiologico (co_seq_dim_imunobiologico, nu_identificador, sg_imunobiologico) VALUES (" +
         k(1) + ", '57', 'dTpa');\n";

  // The ages turn on the closing day: born 2000-07-01, person 5 is still 24, while person 7, born
  // 2000-06-30, turns 25 that very day. Person 6, born 1960-06-30, turns 65 on it. Moving a birth
  // date by one day can move the person across an edge.
  const std::vector<Pessoa> pessoas = {
      {1, "Gestante Trimestres", "20030115", 1, 0, 1},   // P2: one consultation per trimester, dTpa on day 139
      {2, "Gestante Recente", "20030115", 1, 0, 1},      // P2: 60 days pregnant, three first-trimester consultations
      {3, "Gestante Pressao", "20030115", 1, 0, 1},      // P2: three measured consultations, dTpa on day 140
      {4, "Gestante Aborto", "20030115", 1, 0, 1},       // P2: newer pregnancy ended by abortion
      {5, "Mulher Vinte e Quatro", "20000701", 1, 0, 1}, // P6: 24 years
      {6, "Mulher Sessenta e Cinco", "19600630", 1, 0, 1},  // P6: 65 years
      {7, "Mulher Vinte e Cinco", "20000630", 1, 0, 1},  // P6: 25 years, cytology
      {8, "Homem Trans", "19950101", 2, 1, 1},           // P6: trans man of 30
      {9, "Mulher Trans", "19900101", 1, 2, 1},          // P6: trans woman, female sex recorded
      {10, "Pessoa em Situacao de Rua", "19800101", 2, 0, 2, true},  // CR1: dead, attended
  };
  for (const auto& p : pessoas) {
    // Eleven digits from the person's number: person 7 gets 10000000007, in the operational and in
    // the fact row.
    const std::string cpf = "'" + std::to_string(10000000000LL + p.n) + "'";
    const std::string genero = p.genero == 0 ? "NULL" : k(p.genero);
    sql += "INSERT INTO tb_cidadao (co_seq_cidadao, st_desconhece_nome_mae, co_unico_cidadao, co_nacionalidade, "
           "st_unificado, no_cidadao, nu_cpf, dt_nascimento) VALUES (" + k(p.n) + ", 0, 'esp-" + k(p.n) + "', 1, 0, '" +
           p.nome + "', " + cpf + ", '" + p.nasc + "');\n";
    // The birth date, a quoted date in tb_cidadao, goes in here unquoted as a YYYYMMDD number.
    sql += "INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, co_cidadao, no_cidadao, nu_cpf_cidadao, "
           "co_dim_tempo_nascimento, co_dim_sexo, co_dim_identidade_genero, st_faleceu) VALUES (" + k(p.n) + ", " +
           k(p.n) + ", '" + p.nome + "', " + cpf + ", " + p.nasc + ", " + k(p.sexo) + ", " + genero + ", " +
           (p.falecida ? "1" : "0") + ");\n";
    // Gives each person one registration on the same day. Its team decides to whom the person
    // belongs: persons 1 to 9 to the eAPP, person 10 to the eCR.
    sql += "INSERT INTO tb_fat_cad_individual (co_seq_fat_cad_individual, co_fat_cidadao_pec, co_dim_profissional, "
           "co_dim_unidade_saude, co_dim_equipe, co_dim_tempo, co_dim_sexo, co_dim_identidade_genero, nu_micro_area) "
           "VALUES (" + k(p.n) + ", " + k(p.n) + ", " + k(1) + ", " + k(1) + ", " + k(p.equipe) + ", 20250110, " +
           k(p.sexo) + ", " + genero + ", '01');\n";
  }

  // Individual attendances: (id, person, day, cbo, with blood pressure, cids).
  struct Atendimento {
    int id, pessoa;
    const char* dia;
    int cbo;
    bool pa;
    const char* cids;
    int equipe;
  };
  // Counted from the pregnancy starts below, person 1 is seen on days 19, 131 and 212, person 2 on
  // days 9, 19 and 31, and person 3 on days 14, 45 and 75 with blood pressure. Person 4's O03
  // falls on day 31 of the pregnancy begun on 2025-03-01, which leaves the one of 2023-10-01 as
  // the older. Changing a day here or a start there changes those counts.
  const std::vector<Atendimento> atendimentos = {
      {1, 1, "20240920", 1, false, "", 1},  {2, 1, "20250110", 1, false, "", 1},
      {3, 1, "20250401", 1, false, "", 1},  {4, 2, "20250510", 2, false, "", 1},
      {5, 2, "20250520", 2, false, "", 1},  {6, 2, "20250601", 2, false, "", 1},
      {7, 3, "20241015", 1, true, "", 1},   {8, 3, "20241115", 1, true, "", 1},
      {9, 3, "20241215", 1, true, "", 1},   {10, 4, "20250401", 1, false, "|O03|", 1},
      {11, 10, "20250301", 1, false, "", 2},
  };
  for (const auto& a : atendimentos)
    sql += "INSERT INTO tb_fat_atendimento_individual (co_seq_fat_atd_ind, co_fat_cidadao_pec, co_dim_profissional_1, "
           "co_dim_cbo_1, co_dim_unidade_saude_1, co_dim_equipe_1, co_dim_tempo, co_dim_tipo_atendimento, "
           "ds_filtro_cids, nu_pressao_sistolica, nu_pressao_diastolica, st_conduta_manter_observacao, "
           "co_dim_prof_finalizador_obs, co_dim_cbo_finalizador_obs, co_dim_ubs_finalizador_obs, "
           "co_dim_equipe_finalizador_obs, co_dim_tp_particip_cidadao, co_dim_tp_particip_prof_conv, st_nasf, "
           "co_mchat_risco, co_mchat_rf_risco) VALUES (" + k(a.id) + ", " + k(a.pessoa) + ", " + k(1) + ", " +
           k(a.cbo) + ", " + k(1) + ", " + k(a.equipe) + ", " + a.dia + ", " + k(1) + ", '" + a.cids + "', " +
           (a.pa ? "120, 80" : "NULL, NULL") + ", 0, 1, 1, 1, 1, 1, 1, 0, 1, 1);\n";

  // Cytology of person 7 by a nurse.
  sql += "INSERT INTO tb_fat_proced_atend (co_seq_fat_proced_atend, co_fat_cidadao_pec, co_dim_profissional, "
         "co_dim_cbo, co_dim_unidade_saude, co_dim_equipe, co_dim_tempo, ds_filtro_procedimento) VALUES (" + k(1) +
         ", " + k(7) + ", " + k(1) + ", " + k(2) + ", " + k(1) + ", " + k(1) + ", 20250201, '|0201020033|');\n";

  // dTpa: person 1 on day 139 (2025-01-18), person 3 on day 140 (2025-02-18).
  for (const auto& [id, pessoa, dia] : std::vector<std::tuple<int, int, const char*>>{{1, 1, "20250118"},
                                                                                    {2, 3, "20250218"}}) {
    // Day 139 is 2024-09-01 plus 139 days and day 140 is 2024-10-01 plus 140 days, the start
    // itself being day 0. The two doses thus sit on either side of one boundary.
    sql += "INSERT INTO tb_fat_vacinacao (co_seq_fat_vacinacao, co_fat_cidadao_pec, co_dim_profissional, co_dim_cbo, "
           "co_dim_unidade_saude, co_dim_equipe, co_dim_tempo) VALUES (" + k(id) + ", " + k(pessoa) + ", " + k(1) +
           ", " + k(2) + ", " + k(1) + ", " + k(1) + ", " + dia + ");\n";
    // There is one dose for each vaccination, under the same key, with the applied day equal to
    // the day of the vaccination.
    sql += "INSERT INTO tb_fat_vacinacao_vacina (co_seq_fat_vacinacao_vacina, co_fat_vacinacao, co_dim_imunobiologico, "
           "co_dim_tempo, co_dim_tempo_vacina_aplicada, co_dim_cbo_prescritor, co_dim_cid_motivo_indicacao, "
           "st_pesquisa_clinica) VALUES (" + k(id) + ", " + k(id) + ", " + k(1) + ", " + dia + ", " + dia +
           ", 1, 1, 0);\n";
  }

  // Pregnancies: (id, person, start).
  for (const auto& [id, pessoa, inicio] : std::vector<std::tuple<int, int, const char*>>{
           {1, 1, "2024-09-01"}, {2, 2, "2025-05-01"}, {3, 3, "2024-10-01"}, {4, 4, "2023-10-01"},
           {5, 4, "2025-03-01"}})
    sql += "INSERT INTO tb_fat_rel_op_gestante (co_seq_fat_rel_op_gestante, co_fat_cidadao_pec, dt_inicio_gestacao) "
           "VALUES (" + k(id) + ", " + k(pessoa) + ", '" + inicio + "');\n";

  // This connection has only read, so the rollback loses nothing. It ends whatever transaction the
  // key queries left open before pg_exec writes.
  c->rollback();
  pg_exec(sql, dbname);
  return out;
}

}  // namespace quorvel::testing
