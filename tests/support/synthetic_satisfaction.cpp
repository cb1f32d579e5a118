/*
 * Builds a small PEC database and adds attendances and home visits to it, giving each a new
 * citizen. The tables come from shared reference DDL and the fixed rows from one literal script. A
 * writer first reads the next keys, then assembles one SQL script from the caller's struct and
 * runs it, so related rows can name each other's keys before any of them exists. Nothing reserves
 * a key between the reading and the insert, so writers on one database must run one after the
 * other. The base tables have to exist before either writer is called.
 */
#include "support/synthetic_satisfaction.hpp"

#include <stdexcept>

#include <libpq-fe.h>

#include "support/pec_schema.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

namespace {

// Gives a quoted SQL literal with inner apostrophes doubled: O'Brien becomes 'O''Brien'.
std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

std::string q(const std::optional<std::string>& s) { return s ? q(*s) : "NULL"; }

// Zero means "none" in the callers' structs and becomes NULL here, so a real key of 0 cannot be
// written this way.
std::string key_or_null(long long k) { return k ? std::to_string(k) : "NULL"; }

// Reads the largest key over a connection of its own and adds one: 1 on an empty table, 13 when
// the largest is 12. Table and column names go into the SQL unquoted, so they must be plain
// identifiers.
long long next_key(const std::string& dbname, const std::string& table, const std::string& column) {
  const std::string conninfo = [&] {
    std::string c = "dbname=" + dbname;
    // The dbname of pg_params is left out because libpq takes the last value of a repeated
    // keyword, which would override the database asked for.
    for (const auto& [k, v] : pg_params())
      if (k != "dbname") c += " " + k + "=" + q(v);
    return c;
  }();
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    const std::string err = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error(err);
  }
  PGresult* r = PQexec(c, ("SELECT COALESCE(MAX(" + column + "), 0) + 1 FROM " + table).c_str());
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  const std::string value = ok ? PQgetvalue(r, 0, 0) : "";
  // The value and the message are copied before PQclear and PQfinish release the memory they point
  // to.
  const std::string err = PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error(err);
  return std::stoll(value);
}

// A citizen with an operational record and a fact row of the same key.
std::string citizen_sql(long long id, const std::string& name, const std::optional<std::string>& phone,
                        const std::optional<std::string>& cpf) {
  // One id keys the citizen, the record and the fact row, so it must be free in all three tables,
  // although the callers look for the next key in tb_cidadao alone.
  const std::string c = std::to_string(id);
  // The CNS is 898 followed by the id padded to 12 digits, 15 in all: id 7 gives 898000000000007.
  const std::string cns = "898" + std::string(c.size() < 12 ? 12 - c.size() : 0, '0') + c;
  return "INSERT INTO tb_cidadao (co_seq_cidadao, st_desconhece_nome_mae, co_unico_cidadao, co_nacionalidade, "
         "st_unificado, no_cidadao, nu_telefone_celular, nu_cpf, nu_cns) VALUES (" + c + ", 0, 'c" + c + "', 1, 0, " +
         q(name) + ", " + q(phone) + ", " + q(cpf) + ", '" + cns + "');"
         "INSERT INTO tb_prontuario (co_seq_prontuario, co_cidadao) VALUES (" + c + ", " + c + ");"
         "INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, co_cidadao, no_cidadao, nu_telefone_celular) "
         "VALUES (" + c + ", " + c + ", " + q(name) + ", " + q(phone) + ");";
}

}  // namespace

const std::vector<std::string>& satisfaction_pec_tables() {
  static const std::vector<std::string> t = {
      "tb_localidade",   "tb_unidade_saude", "tb_equipe",          "tb_dim_equipe",        "tb_cbo",
      "tb_dim_cbo",      "tb_prof",          "tb_lotacao",         "tb_ator_papel",        "tb_status_atend",
      "tb_cidadao",      "tb_prontuario",    "tb_atend",           "tb_atend_prof",        "tb_fat_cidadao_pec",
      "tb_dim_unidade_saude", "tb_dim_profissional", "tb_dim_desfecho_visita", "tb_fat_visita_domiciliar"};
  return t;
}

void create_hand_satisfaction_pec(const std::string& dbname) {
  pg_exec(pec_reference_ddl(satisfaction_pec_tables(), false), dbname);
  // Rows that others refer to go in first: localities, then units, teams and allocations.
  // Allocation 20 gets no tb_ator_papel row, unlike 10 and 11. The unit dimension's names end in
  // "(DW)" and those of tb_unidade_saude do not, so a result shows which table its name came from.
  pg_exec(
      "INSERT INTO tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade, "
      "co_situacao_localidade, co_ibge, no_localidade_filtro) VALUES "
      "(1, 35, '1', 'São Paulo', 1, 1, '3550308', 'sao paulo'), (2, 53, '2', 'Brasília', 1, 1, '5300108', 'brasilia');"
      "INSERT INTO tb_unidade_saude (co_seq_unidade_saude, nu_cnes, st_ativo, no_unidade_saude, "
      "co_localidade_endereco) VALUES (1, '2345678', 1, 'UBS Centro', 1), (2, '7654321', 1, 'UBS Longe', 2);"
      "INSERT INTO tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, no_equipe) VALUES "
      "(1, '0000000011', 1, 1, 'Equipe Azul');"
      "INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe) VALUES (1, '0000000011', 'Equipe Azul');"
      "INSERT INTO tb_cbo (co_cbo, no_cbo, no_cbo_filtro, co_cbo_2002) VALUES "
      "(1, 'Medico', 'medico', '225142'), (2, 'Enfermeiro', 'enfermeiro', '223505');"
      "INSERT INTO tb_prof (co_seq_prof, nu_cpf, nu_cns, no_civil_profissional) VALUES "
      "(1, '12345678909', '700000000000001', 'Ana Maria Souza'), (2, NULL, '700000000000002', 'Jose da Silva');"
      "INSERT INTO tb_lotacao (co_ator_papel, co_cbo, co_prof, co_unidade_saude, co_equipe) VALUES "
      "(10, 1, 1, 1, 1), (11, 2, 2, 1, NULL), (20, 1, 1, 2, NULL);"
      "INSERT INTO tb_ator_papel (co_seq_ator_papel, co_prof) VALUES (10, 1), (11, 2);"
      "INSERT INTO tb_status_atend (co_status_atend, no_status_atend, no_status_atend_filtro, no_identificador) "
      "VALUES (1, 'AGUARDANDO ATENDIMENTO', 'aguardando', 'AGUARDANDO'), (3, 'EM ATENDIMENTO', 'em', 'EM'), "
      "(4, 'ATENDIMENTO REALIZADO', 'realizado', 'REALIZADO'), (5, 'CASO CONCLUIDO', 'concluido', 'CONCLUIDO');"
      "INSERT INTO tb_dim_cbo (co_seq_dim_cbo, nu_cbo, no_cbo) VALUES "
      "(1, '515105', 'AGENTE COMUNITARIO DE SAUDE'), (2, '225142', 'MEDICO');"
      "INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes, no_unidade_saude) VALUES "
      "(1, '2345678', 'UBS CENTRO (DW)'), (2, '7654321', 'UBS LONGE (DW)');"
      "INSERT INTO tb_dim_profissional (co_seq_dim_profissional, nu_cns, no_profissional) VALUES "
      "(1, '700000000000003', 'Carla Agente');"
      "INSERT INTO tb_dim_desfecho_visita (co_seq_dim_desfecho_visita, ds_desfecho_visita) VALUES "
      "(1, 'Visita realizada'), (2, 'Visita recusada');",
      dbname);
}

long long write_satisfaction_attendance(const std::string& dbname, const SatisfactionAttendance& a) {
  const long long cidadao = next_key(dbname, "tb_cidadao", "co_seq_cidadao");
  // An id given by the caller is used as it is, with no check that it is free.
  const long long atend = a.id ? *a.id : next_key(dbname, "tb_atend", "co_seq_atend");
  const long long prof = next_key(dbname, "tb_atend_prof", "co_seq_atend_prof");
  // A date minus whole days plus a time gives a timestamp by the server's clock. With days_ago 2
  // on 2025-06-30 the start is 2025-06-28 09:00, the status change 09:10 and the end 09:20.
  const std::string start = "CURRENT_DATE - " + std::to_string(a.days_ago) + " + TIME '09:00'";
  std::string sql = citizen_sql(cidadao, a.citizen, a.phone, a.cpf);
  // tb_atend_prof and tb_atend point at each other, which is why both keys are settled beforehand.
  // Without an allocation this row is left out and co_atend_prof becomes NULL.
  if (a.lotacao) {
    sql += "INSERT INTO tb_atend_prof (co_seq_atend_prof, co_atend, co_lotacao, tp_atend_prof, st_atend_prof) VALUES (" +
           std::to_string(prof) + ", " + std::to_string(atend) + ", " + std::to_string(a.lotacao) + ", 1, 1);";
  }
  // ended and st_atend are written independently, so a test that wants an unfinished attendance
  // sets both. The citizen's key serves as co_prontuario because citizen_sql gives the record the
  // same key.
  sql += "INSERT INTO tb_atend (co_seq_atend, dt_inicio, dt_fim, st_atend, co_responsavel, co_prontuario, "
         "co_unidade_saude, co_atend_prof, st_registro_tardio, dt_ultima_alteracao_status) VALUES (" +
         std::to_string(atend) + ", " + start + ", " + (a.ended ? start + " + INTERVAL '20 minutes'" : "NULL") + ", " +
         std::to_string(a.st_atend) + ", " + key_or_null(a.responsavel) + ", " + std::to_string(cidadao) + ", " +
         std::to_string(a.unidade) + ", " + (a.lotacao ? std::to_string(prof) : "NULL") + ", " +
         std::to_string(a.st_registro_tardio) + ", " + start + " + INTERVAL '10 minutes');";
  pg_exec(sql, dbname);
  return atend;
}

long long write_satisfaction_visit(const std::string& dbname, const SatisfactionVisit& v) {
  const long long cidadao = next_key(dbname, "tb_cidadao", "co_seq_cidadao");
  const long long visit = v.id ? *v.id : next_key(dbname, "tb_fat_visita_domiciliar", "co_seq_fat_visita_domiciliar");
  std::string sql = citizen_sql(cidadao, v.citizen, v.phone, std::nullopt);
  // The day is stored as a number, 2025-06-30 as 20250630. nu_cns is the same literal for each
  // visit, so the visit's own citizen is reached through co_fat_cidadao_pec.
  sql += "INSERT INTO tb_fat_visita_domiciliar (co_seq_fat_visita_domiciliar, co_dim_profissional, co_dim_cbo, "
         "co_dim_unidade_saude, co_dim_equipe, co_dim_tempo, co_dim_desfecho_visita, co_fat_cidadao_pec, nu_cns) "
         "VALUES (" + std::to_string(visit) + ", " + key_or_null(v.dim_profissional) + ", " +
         std::to_string(v.dim_cbo) + ", " + std::to_string(v.dim_unidade) + ", " + key_or_null(v.dim_equipe) +
         ", to_char(CURRENT_DATE - " + std::to_string(v.days_ago) + ", 'YYYYMMDD')::bigint, " +
         key_or_null(v.desfecho) + ", " + std::to_string(cidadao) + ", '898000000000999');";
  pg_exec(sql, dbname);
  return visit;
}

}  // namespace quorvel::testing
