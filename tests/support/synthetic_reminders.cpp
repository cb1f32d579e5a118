/*
 * Fills a PEC database with the appointments, citizens and audit events that reminders are built
 * from. There are two routes: a small fixed database to which single appointments are added one by
 * one, and a bulk insert over the allocations and patient records of a populated one. No state is
 * kept between calls; new keys are read from the tables each time, so calls on one database must
 * run one after another.
 */
#include "support/synthetic_reminders.hpp"

#include <stdexcept>

#include <libpq-fe.h>

#include "support/pec_schema.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

namespace {

// Doubles single quotes for use in SQL literals. The surrounding quotes also keep an empty value,
// or one with spaces, whole in a connection string.
std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

// Keeps an absent value apart from an empty one: the first becomes a bare NULL, the second an
// empty literal.
std::string q(const std::optional<std::string>& s) { return s ? q(*s) : "NULL"; }

// The first column of the first row ("" for none or NULL).
std::string pg_scalar(const std::string& sql, const std::string& dbname) {
  // The database named by the caller replaces the one in the shared parameters, which the loop
  // skips.
  std::string conninfo = "dbname=" + dbname;
  for (const auto& [k, v] : pg_params())
    if (k != "dbname") conninfo += " " + k + "=" + q(v);
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // Copied before PQfinish, because the message belongs to the connection being freed.
    const std::string err = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error(err);
  }
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    const std::string err = PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    throw std::runtime_error(err);
  }
  // The conversion to a string copies the value, so it outlives PQclear.
  std::string out = PQntuples(r) > 0 && !PQgetisnull(r, 0, 0) ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  PQfinish(c);
  return out;
}

// Gives 1 for an empty table. The key is not reserved, so it holds only until another writer
// inserts.
long long next_key(const std::string& dbname, const std::string& table, const std::string& column) {
  return std::stoll(pg_scalar("SELECT COALESCE(MAX(" + column + "), 0) + 1 FROM " + table, dbname));
}

}  // namespace

// Serves both as the full list for the fixed database and as the checklist for finding what a
// populated one lacks.
const std::vector<std::string>& reminder_pec_tables() {
  static const std::vector<std::string> t = {
      "tb_uf",         "tb_localidade", "tb_unidade_saude", "tb_equipe",     "tb_dim_equipe",      "tb_cbo",
      "tb_dim_cbo",    "tb_prof",       "tb_lotacao",       "tb_usuario",    "tb_cidadao",         "tb_prontuario",
      "tb_agendado",   "tb_auditoria_evento",               "ta_atend",      "tb_atend_prof",      "tb_situacao_agendado"};
  return t;
}

void create_hand_reminder_pec(const std::string& dbname) {
  pg_exec(pec_reference_ddl(reminder_pec_tables(), false), dbname);
  // The second of each pair carries the edge cases: unit 2 has no address and lies in another
  // municipality, professional 2 has no CPF, and the cancelled state is stored in lower case with
  // spaces around it. Allocation 12 has no team, and allocation 20 places professional 1 at unit
  // 2. Appointments refer to allocations by 10, 11, 12 or 20, not by professional.
  pg_exec(
      "INSERT INTO tb_uf (co_uf, co_pais, sg_uf, nu_dne, no_uf, no_identificador) VALUES "
      "(35, 31, 'SP', '26', 'São Paulo', 'SP');"
      "INSERT INTO tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade, "
      "co_situacao_localidade, co_ibge, no_localidade_filtro) VALUES "
      "(1, 35, '1', 'São Paulo', 1, 1, '3550308', 'sao paulo'), (2, 35, '2', 'Brasília', 1, 1, '5300108', 'brasilia');"
      "INSERT INTO tb_unidade_saude (co_seq_unidade_saude, nu_cnes, st_ativo, no_unidade_saude, ds_logradouro, "
      "nu_numero, no_bairro, ds_cep, co_uf, co_localidade_endereco) VALUES "
      "(1, '2345678', 1, 'UBS Centro', 'Rua das Flores', '100', 'Centro', '01001000', 35, 1), "
      "(2, '7654321', 1, 'UBS Longe', NULL, NULL, NULL, NULL, 35, 2);"
      "INSERT INTO tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, no_equipe) VALUES "
      "(1, '0000000011', 1, 1, 'Equipe Azul'), (2, '0000000022', 1, 2, 'Equipe Verde');"
      "INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe) VALUES "
      "(1, '0000000011', 'Equipe Azul'), (2, '0000000022', 'Equipe Verde');"
      "INSERT INTO tb_cbo (co_cbo, no_cbo, no_cbo_filtro, co_cbo_2002) VALUES (1, 'Médico', 'medico', '225142');"
      "INSERT INTO tb_dim_cbo (co_seq_dim_cbo, nu_cbo, no_cbo) VALUES (1, '225142', 'MEDICO DA ESTRATEGIA');"
      "INSERT INTO tb_prof (co_seq_prof, nu_cpf, nu_cns, no_civil_profissional) VALUES "
      "(1, '12345678909', '700000000000001', 'Ana Maria Souza'), (2, NULL, '700000000000002', 'Jose da Silva');"
      "INSERT INTO tb_lotacao (co_ator_papel, co_cbo, co_prof, co_unidade_saude, co_equipe) VALUES "
      "(10, 1, 1, 1, 1), (11, 1, 2, 1, 1), (12, 1, 1, 1, NULL), (20, 1, 1, 2, 2);"
      "INSERT INTO tb_usuario (co_seq_usuario, st_bloqueado, st_forcar_troca_senha, nr_tentativas_acesso, ds_login, "
      "st_termo_teleinterconsulta) VALUES (1, 0, 0, 0, '12345678909', 1);"
      "INSERT INTO tb_situacao_agendado (co_situacao_agendado, no_situacao_agendado, no_identificador) VALUES "
      "(1, 'Agendado', 'AGENDADO'), (2, '  cancelado  ', 'CANCELADO');",
      dbname);
}

// Creates a new citizen for each appointment and returns the appointment key. The patient record
// reuses the citizen's number, so that number must still be free in tb_prontuario, as it is when
// both tables are filled only from here. The lotacao passed in should be an existing
// co_ator_papel.
long long write_reminder_appointment(const std::string& dbname, const ReminderAppointment& a) {
  const long long cidadao = next_key(dbname, "tb_cidadao", "co_seq_cidadao");
  const long long agendado = next_key(dbname, "tb_agendado", "co_seq_agendado");
  long long evento = next_key(dbname, "tb_auditoria_evento", "co_seq_auditoria_evento");
  const std::string c = std::to_string(cidadao), ag = std::to_string(agendado);
  // Dates are offsets from the server's current day, so the data does not age. With in_days 2 and
  // hora 08:00 the slot runs from 08:00 to 08:20 two days ahead. Date plus time is already a
  // timestamp when the 20 minutes are added, so a 23:50 start ends at 00:10 the next day.
  std::string sql =
      "INSERT INTO tb_cidadao (co_seq_cidadao, st_desconhece_nome_mae, co_unico_cidadao, co_nacionalidade, "
      "st_unificado, no_cidadao, nu_telefone_celular, no_sexo) VALUES (" + c + ", 0, 'c" + c + "', 1, 0, " +
      q(a.citizen) + ", " + q(a.phone) + ", 'FEMININO');"
      "INSERT INTO tb_prontuario (co_seq_prontuario, co_cidadao) VALUES (" + c + ", " + c + ");"
      "INSERT INTO tb_agendado (co_seq_agendado, dt_agendado, hr_inicial_agendado, hr_final_agendado, st_agendado, "
      "co_lotacao_agendada, co_origem, co_prontuario, st_sincronizacao, st_fora_ubs, dt_criacao, ds_observacao) "
      "VALUES (" + ag + ", CURRENT_DATE + " + std::to_string(a.in_days) + ", CURRENT_DATE + " +
      std::to_string(a.in_days) + " + TIME " + q(a.hora) + ", CURRENT_DATE + " + std::to_string(a.in_days) +
      " + TIME " + q(a.hora) + " + INTERVAL '20 minutes', 1, " + std::to_string(a.lotacao) + ", 1, " + c +
      ", 'SINCRONIZADO', 0, CURRENT_DATE - " + std::to_string(a.created_days_ago) + " + TIME '09:00', " +
      q(a.observacao) + ");";
  // Events take rising keys in the order given, so that order can be recovered even where NOW() is
  // the same for several rows. The affected record is written as quoted text, unlike the numeric
  // keys elsewhere.
  for (const auto& e : a.events) {
    sql += "INSERT INTO tb_auditoria_evento (co_seq_auditoria_evento, dt_evento, tp_evento, co_usuario, ds_detalhes, "
           "tp_registro_afetado, co_registro_afetado) VALUES (" + std::to_string(evento++) + ", NOW(), 1, 1, " + q(e) +
           ", 11, '" + ag + "');";
  }
  // A finished attendance is shown by an audit row in ta_atend with state 4 that links the
  // appointment to a professional attendance. The number p stands for both the attendance and the
  // professional attendance, and no tb_atend row is written for it. The aggregate yields one row
  // even on an empty table, so the first audit key is 1.
  if (a.finished_attendance) {
    const long long prof = next_key(dbname, "tb_atend_prof", "co_seq_atend_prof");
    const std::string p = std::to_string(prof);
    sql += "INSERT INTO tb_atend_prof (co_seq_atend_prof, co_atend, co_lotacao, tp_atend_prof, st_atend_prof) VALUES (" +
           p + ", " + p + ", " + std::to_string(a.lotacao) + ", 1, 1);"
           "INSERT INTO ta_atend (co_seq_taatend, co_tipo_auditoria, dt_auditoria, co_seq_atend, st_atend, "
           "co_agendado, co_atend_prof) SELECT COALESCE(MAX(co_seq_taatend), 0) + 1, 'U', NOW(), " + p + ", 4, " + ag +
           ", " + p + " FROM ta_atend;";
  }
  pg_exec(sql, dbname);
  return agendado;
}

// Pairs the k-th usable allocation with the k-th patient record, so it writes fewer than count
// rows when either runs short. Appointment keys are worked out in the temporary table, which lets
// the audit events name the same ones. That table lives only in its session, so the statements
// using it are sent together. Dates spread over five days: k = 7 gives 1 + 7 % 5, three days
// ahead. A missing phone is made from the citizen key, 123 giving 61990000123, and existing phones
// are kept.
long add_synthetic_reminder_appointments(const std::string& dbname, int count) {
  // The reminder tables the municipality lacks (the state table), without
  // foreign keys to the rows already there.
  std::vector<std::string> missing;
  // Testing with to_regclass avoids an error on an absent table, and tables already there keep
  // their rows.
  for (const auto& t : reminder_pec_tables())
    if (pg_scalar("SELECT to_regclass('public." + t + "') IS NULL", dbname) == "t") missing.push_back(t);
  if (!missing.empty()) pg_exec(pec_reference_ddl(missing, false), dbname);
  // Allocations whose team and occupation the detection can name, each with
  // one citizen record (k-th allocation, k-th record), for the next days.
  pg_exec(
      "CREATE TEMP TABLE lembrete_base AS "
      "WITH lot AS (SELECT l.co_ator_papel, ROW_NUMBER() OVER (ORDER BY l.co_ator_papel) AS k FROM tb_lotacao l "
      "JOIN tb_equipe e ON e.co_seq_equipe = l.co_equipe JOIN tb_cbo cb ON cb.co_cbo = l.co_cbo "
      "JOIN tb_dim_cbo dc ON dc.nu_cbo = cb.co_cbo_2002 JOIN tb_unidade_saude u ON u.co_seq_unidade_saude = "
      "l.co_unidade_saude JOIN tb_localidade lo ON lo.co_localidade = u.co_localidade_endereco "
      "WHERE l.dt_desativacao_lotacao IS NULL ORDER BY l.co_ator_papel LIMIT " + std::to_string(count) + "), "
      "pr AS (SELECT p.co_seq_prontuario, p.co_cidadao, ROW_NUMBER() OVER (ORDER BY p.co_seq_prontuario) AS k "
      "FROM tb_prontuario p WHERE p.co_cidadao IS NOT NULL) "
      "SELECT (SELECT COALESCE(MAX(co_seq_agendado), 0) FROM tb_agendado) + lot.k AS agendado, lot.k, "
      "lot.co_ator_papel, pr.co_seq_prontuario, pr.co_cidadao FROM lot JOIN pr ON pr.k = lot.k;"
      "UPDATE tb_cidadao c SET nu_telefone_celular = '6199' || LPAD(c.co_seq_cidadao::text, 7, '0') "
      "FROM lembrete_base b WHERE c.co_seq_cidadao = b.co_cidadao AND c.nu_telefone_celular IS NULL;"
      "INSERT INTO tb_agendado (co_seq_agendado, dt_agendado, hr_inicial_agendado, hr_final_agendado, st_agendado, "
      "co_lotacao_agendada, co_origem, co_prontuario, st_sincronizacao, st_fora_ubs, dt_criacao) "
      "SELECT agendado, CURRENT_DATE + 1 + (k % 5)::int, CURRENT_DATE + 1 + (k % 5)::int + TIME '08:00', "
      "CURRENT_DATE + 1 + (k % 5)::int + TIME '08:20', 1, co_ator_papel, 1, co_seq_prontuario, 'SINCRONIZADO', 0, "
      "CURRENT_DATE + TIME '07:00' FROM lembrete_base;"
      "INSERT INTO tb_auditoria_evento (co_seq_auditoria_evento, dt_evento, tp_evento, co_usuario, ds_detalhes, "
      "tp_registro_afetado, co_registro_afetado) "
      "SELECT (SELECT COALESCE(MAX(co_seq_auditoria_evento), 0) FROM tb_auditoria_evento) + k, NOW(), 1, NULL, "
      "'Agendamento criado', 11, agendado::TEXT FROM lembrete_base;",
      dbname);
  // Counts by creation date, so appointments created earlier today by other means are included in
  // the result.
  return std::stol(pg_scalar("SELECT COUNT(*) FROM tb_agendado WHERE dt_criacao >= CURRENT_DATE", dbname));
}

}  // namespace quorvel::testing
