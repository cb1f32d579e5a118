/*
 * Builds the agenda side of a PEC and writes rows into it through plain SQL text. Each writer
 * assembles its statements, quotes text with q and hands them to run, which opens a connection of
 * its own for the call, so nothing is shared between calls but the database. The tables must exist
 * first: the create and add functions come before the writers. New keys are mostly taken as the
 * highest existing key plus one, which assumes a single writer at a time.
 */
#include "support/synthetic_booking.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <stdexcept>

#include "support/pec_schema.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

namespace {

// Makes an SQL literal by doubling each single quote, so D'Avila becomes 'D''Avila'. An empty
// string gives an empty literal, not NULL; callers that want NULL must choose it themselves.
std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Returns the first column of the first row when the statement gives rows, otherwise the number of
// rows affected. An INSERT with RETURNING thus yields its new key, a plain INSERT of five rows
// yields 5, and CREATE TABLE yields 0 because its count is an empty string. With several
// statements in one text, only the last result is seen, and a failure undoes them together as one
// implicit transaction.
long run(const std::string& dbname, const std::string& sql) {
  auto params = pg_params();
  std::string conninfo = "dbname=" + dbname;
  // The dbname of the server parameters is skipped so that the connection goes to the database the
  // caller named.
  for (const auto& [k, v] : params)
    if (k != "dbname") conninfo += " " + k + "=" + q(v);
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it.
    const std::string err = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error(err);
  }
  PGresult* r = PQexec(c, sql.c_str());
  const auto st = PQresultStatus(r);
  // Copied for the same reason: PQclear below frees the result's own text.
  const std::string err = PQresultErrorMessage(r);
  long value = 0;
  if (st == PGRES_TUPLES_OK && PQntuples(r) > 0) value = std::atol(PQgetvalue(r, 0, 0));
  else value = std::atol(PQcmdTuples(r));
  PQclear(r);
  PQfinish(c);
  // Thrown only after the result and the connection are released, so a failure leaks neither. An
  // empty text also ends here, since its status is neither of the two accepted ones.
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(err + "\n" + sql.substr(0, 400));
  return value;
}

}  // namespace

const std::vector<std::string>& booking_pec_tables() {
  static const std::vector<std::string> t = {"tb_cfg_agenda_municipal", "tb_cfg_agenda", "tb_cfg_agenda_detalhe",
                                             "tb_agendado", "tb_proced_grupo", "tb_proced_subgrupo", "tb_proced",
                                             "tb_proced_filtro"};
  return t;
}

void add_booking_pec_tables(const std::string& dbname) { run(dbname, pec_reference_ddl(booking_pec_tables(), false)); }

void create_hand_booking_pec(const std::string& dbname) {
  std::vector<std::string> tables = {"tb_unidade_saude", "tb_equipe", "tb_cbo", "tb_prof", "tb_lotacao"};
  tables.insert(tables.end(), booking_pec_tables().begin(), booking_pec_tables().end());
  run(dbname, pec_reference_ddl(tables, false));
}

// The day, hours, configuration type and active state come from the defaults of AgendaSlot, and
// there is no team.
AgendaSlot nurse_weekly_range() {
  AgendaSlot range;
  range.lotacao = 501;
  range.profissional = 101;
  range.profissional_nome = "ANA ENFERMEIRA";
  range.unidade = 201;
  range.unidade_nome = "UBS Centro";
  range.cbo = 301;
  range.cbo_nome = "ENFERMEIRO";
  return range;
}

// Slots may share units, professionals, teams and allocations. The first slot to use a key writes
// its row, and later ones leave it alone, so a different name for the same key has no effect.
void write_booking_agenda(const std::string& dbname, const std::vector<AgendaSlot>& slots) {
  std::string sql;
  for (const auto& s : slots) {
    const std::string lot = std::to_string(s.lotacao);
    // Official codes are derived from the keys to keep them distinct and of a fixed length: unit
    // 201 gets CNES 2000201, professional 101 gets CNS 700000000000101.
    sql += "INSERT INTO tb_unidade_saude (co_seq_unidade_saude, no_unidade_saude, nu_cnes, st_ativo) VALUES (" +
           std::to_string(s.unidade) + ", " + q(s.unidade_nome) + ", " + q(std::to_string(2000000 + s.unidade)) +
           ", 1) ON CONFLICT DO NOTHING;";
    sql += "INSERT INTO tb_prof (co_seq_prof, no_profissional_filtro, nu_cns) VALUES (" + std::to_string(s.profissional) +
           ", " + q(s.profissional_nome) + ", " + q(std::to_string(700000000000000LL + s.profissional)) +
           ") ON CONFLICT DO NOTHING;";
    sql += "INSERT INTO tb_cbo (co_cbo, no_cbo, no_cbo_filtro, co_cbo_2002) VALUES (" + std::to_string(s.cbo) + ", " +
           q(s.cbo_nome) + ", lower(" + q(s.cbo_nome) + "), " + q(std::to_string(225100 + s.cbo)) +
           ") ON CONFLICT DO NOTHING;";
    if (s.equipe)
      sql += "INSERT INTO tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, no_equipe) VALUES (" +
             std::to_string(*s.equipe) + ", " + q(std::to_string(1000000000LL + *s.equipe)) + ", 1, " +
             std::to_string(s.unidade) + ", " + q("Equipe " + std::to_string(*s.equipe)) + ") ON CONFLICT DO NOTHING;";
    // An inactive allocation is one with a deactivation date, here a fixed past one; an active
    // allocation has NULL.
    sql += "INSERT INTO tb_lotacao (co_ator_papel, co_prof, co_unidade_saude, co_cbo, co_equipe, dt_desativacao_lotacao)"
           " VALUES (" + lot + ", " + std::to_string(s.profissional) + ", " + std::to_string(s.unidade) + ", " +
           std::to_string(s.cbo) + ", " + (s.equipe ? std::to_string(*s.equipe) : "NULL") + ", " +
           (s.ativa ? "NULL" : "TIMESTAMP '2024-01-01 00:00'") + ") ON CONFLICT DO NOTHING;";
    // The configuration takes the allocation's number as its own key, so the detail row below can
    // refer to it without a lookup.
    sql += "INSERT INTO tb_cfg_agenda (co_seq_config_agenda, co_entidade_configurada, co_tipo_cfg_agenda) VALUES (" +
           lot + ", " + lot + ", " + std::to_string(s.tipo_cfg) + ") ON CONFLICT DO NOTHING;";
    // MAX over an empty table still gives one row, so the first key is 1. Each statement sees the
    // rows of those before it, so the keys of one batch follow on. A slot repeated in the list
    // adds a second range, as there is no conflict clause.
    sql += "INSERT INTO tb_cfg_agenda_detalhe (co_seq_config_agenda_detalhe, co_dia_semana, co_periodo, horario_inicial,"
           " horario_final, co_cfg_agenda) SELECT COALESCE(MAX(co_seq_config_agenda_detalhe), 0) + 1, " +
           std::to_string(s.dia) + ", 1, " + q(s.inicio) + ", " + q(s.fim) + ", " + lot + " FROM tb_cfg_agenda_detalhe;";
  }
  run(dbname, sql);
}

void write_municipal_duration(const std::string& dbname, int minutos) {
  run(dbname,
      "INSERT INTO tb_cfg_agenda_municipal (co_seq_cfg_agenda_municipal, co_localidade, nu_duracao_atendimento_padrao)"
      " SELECT COALESCE(MAX(co_seq_cfg_agenda_municipal), 0) + 1, 1, " +
          std::to_string(minutos) + " FROM tb_cfg_agenda_municipal");
}

// Finds the configuration by its allocation, so it also works where the two keys differ, as they
// can after add_synthetic_agendas. The end time is not compared, and a range that is not there is
// no error.
void remove_booking_slot(const std::string& dbname, long long lotacao, int dia, const std::string& inicio) {
  run(dbname, "DELETE FROM tb_cfg_agenda_detalhe WHERE co_cfg_agenda IN (SELECT co_seq_config_agenda FROM tb_cfg_agenda"
              " WHERE co_entidade_configurada = " +
                  std::to_string(lotacao) + ") AND co_dia_semana = " + std::to_string(dia) +
                  " AND horario_inicial = " + q(inicio));
}

// The procedure group is shared and written once, while the procedure itself has no conflict
// clause. Its filter row uses the same id.
void write_procedure(const std::string& dbname, const Procedure& p) {
  const std::string id = std::to_string(p.id);
  run(dbname,
      "INSERT INTO tb_proced_grupo (co_proced_grupo, no_proced_grupo, dt_competencia, nu_ms) VALUES (3,"
      " 'Procedimentos clínicos', '202501', '03') ON CONFLICT DO NOTHING;"
      "INSERT INTO tb_proced (co_seq_proced, no_proced, no_proced_filtro, nu_idade_minima, nu_idade_maxima, co_proced,"
      " dt_competencia, st_ativo, st_masculino, st_feminino, co_proced_grupo, st_idade_aplicavel,"
      " dt_ultima_atualizacao) VALUES (" + id + ", " + q(p.nome) + ", lower(" + q(p.nome) + "), " +
          std::to_string(p.idade_minima_meses) + ", " + std::to_string(p.idade_maxima_meses) + ", " + q(p.codigo) +
          ", '202501', " + (p.ativo ? "1" : "0") + ", " + std::to_string(p.masculino) + ", " + std::to_string(p.feminino) +
          ", 3, " + (p.idade_aplicavel ? "1" : "0") + ", NOW());"
      "INSERT INTO tb_proced_filtro (co_proced, st_proced, st_proced_exame, st_proced_bucal) VALUES (" + id + ", " +
          std::to_string(p.st_proced) + ", " + std::to_string(p.st_exame) + ", 0)");
}

// The end is computed on a full timestamp: 08:00 plus 15 minutes gives 08:15, and 23:50 gives
// 00:05 on the next day. The returned key comes from RETURNING through run.
long long write_appointment(const std::string& dbname, const Appointment& a) {
  const std::string start = q(a.dia + " " + a.hora);
  return run(dbname,
             "INSERT INTO tb_agendado (co_seq_agendado, dt_agendado, hr_inicial_agendado, hr_final_agendado, st_agendado,"
             " co_lotacao_agendada, co_origem, co_prontuario, st_sincronizacao, st_fora_ubs)"
             " SELECT COALESCE(MAX(co_seq_agendado), 0) + 1, " + q(a.dia) + "::timestamp, " + start + "::timestamp, " +
                 start + "::timestamp + interval '" + std::to_string(a.minutos) + " minutes', " +
                 std::to_string(a.situacao) + ", " + std::to_string(a.lotacao) + ", 1, " +
                 (a.prontuario ? std::to_string(*a.prontuario) : "NULL") +
                 ", 'SINCRONIZADO', 0 FROM tb_agendado RETURNING co_seq_agendado");
}

void add_booking_citizen_tables(const std::string& dbname) {
  run(dbname, pec_reference_ddl({"tb_cidadao", "tb_prontuario"}, false));
}

PecCitizenKeys write_pec_citizen(const std::string& dbname, const PecCitizen& c) {
  PecCitizenKeys k;
  // The subquery yields the highest key m once, and the key, the unique code and the default name
  // are built from it. On an empty table the citizen gets key 1, code c1 and, without a name,
  // CIDADAO 1.
  k.cidadao = run(dbname,
                  "INSERT INTO tb_cidadao (co_seq_cidadao, st_desconhece_nome_mae, co_unico_cidadao, co_nacionalidade,"
                  " st_unificado, no_cidadao, nu_cpf, dt_nascimento, st_ativo, no_sexo)"
                  " SELECT m + 1, 0, 'c' || (m + 1), 1, 0, " +
                      (c.nome.empty() ? std::string("'CIDADAO ' || (m + 1)") : q(c.nome)) + ", " +
                      (c.cpf.empty() ? std::string("NULL") : q(c.cpf)) + ", " +
                      (c.nascimento ? q(*c.nascimento) + "::date" : std::string("NULL")) + ", " +
                      (c.ativo ? std::to_string(*c.ativo) : std::string("NULL")) + ", " +
                      (c.sexo.empty() ? std::string("NULL") : q(c.sexo)) +
                      " FROM (SELECT COALESCE(MAX(co_seq_cidadao), 0) AS m FROM tb_cidadao) x RETURNING co_seq_cidadao");
  // Needs the citizen's key from the call above. The two inserts commit separately, so a failure
  // here leaves the citizen without a record.
  k.prontuario = run(dbname, "INSERT INTO tb_prontuario (co_seq_prontuario, co_cidadao) SELECT COALESCE(MAX(co_seq_prontuario), 0)"
                             " + 1, " + std::to_string(k.cidadao) + " FROM tb_prontuario RETURNING co_seq_prontuario");
  return k;
}

long add_synthetic_agendas(const std::string& dbname, int allocations, int minutos) {
  write_municipal_duration(dbname, minutos);
  const std::string n = std::to_string(allocations);
  // Row numbers are added to the highest existing key, so new configurations never reuse one.
  // Fewer are written when there are fewer active allocations than asked for.
  run(dbname,
      "INSERT INTO tb_cfg_agenda (co_seq_config_agenda, co_entidade_configurada, co_tipo_cfg_agenda)"
      " SELECT base.m + row_number() OVER (ORDER BY l.co_ator_papel), l.co_ator_papel, 1"
      " FROM (SELECT co_ator_papel FROM tb_lotacao WHERE dt_desativacao_lotacao IS NULL ORDER BY co_ator_papel"
      " LIMIT " + n + ") l CROSS JOIN (SELECT COALESCE(MAX(co_seq_config_agenda), 0) AS m FROM tb_cfg_agenda) base");
  // Picks up the configurations just written by their lack of ranges, so it must run after the
  // insert above; agendas that already have ranges are left alone. Each gets five mornings, and
  // every second one five afternoons too: three configurations give 15 + 5 = 20 ranges, the number
  // returned.
  return run(dbname,
             "WITH cfg AS (SELECT a.co_seq_config_agenda AS id, row_number() OVER (ORDER BY a.co_seq_config_agenda) AS k"
             " FROM tb_cfg_agenda a WHERE NOT EXISTS (SELECT 1 FROM tb_cfg_agenda_detalhe d WHERE d.co_cfg_agenda ="
             " a.co_seq_config_agenda)), ranges AS (SELECT cfg.id, cfg.k, dia, h.inicio, h.fim FROM cfg"
             " CROSS JOIN generate_series(1, 5) AS dia CROSS JOIN (VALUES ('08:00', '12:00'), ('13:00', '17:00'))"
             " AS h(inicio, fim) WHERE h.inicio = '08:00' OR cfg.k % 2 = 0)"
             " INSERT INTO tb_cfg_agenda_detalhe (co_seq_config_agenda_detalhe, co_dia_semana, co_periodo,"
             " horario_inicial, horario_final, co_cfg_agenda) SELECT base.m + row_number() OVER (ORDER BY id, dia,"
             " inicio), dia, CASE WHEN inicio = '08:00' THEN 1 ELSE 2 END, inicio, fim, id FROM ranges"
             " CROSS JOIN (SELECT COALESCE(MAX(co_seq_config_agenda_detalhe), 0) AS m FROM tb_cfg_agenda_detalhe) base");
}

}  // namespace quorvel::testing
