/*
 * Builds a reception queue by turning calls into one growing SQL text that flush() sends as a
 * single transaction. The schema step has to come first, because a RealtimeDay reads the largest
 * stored keys when it is constructed and from then on numbers rows in memory. The keys it hands
 * back feed the later calls: a unit key goes into teams, professionals and attendances, while
 * actor and patient record keys go into attendances. Times are SQL expressions, so they are fixed
 * when the text runs and not when a row is queued.
 */
#include "support/synthetic_realtime.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "support/pec_schema.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

namespace {

// Opens its own connection for each call, so it sees committed rows only and nothing a RealtimeDay
// still holds. No row and a NULL both come back as an empty string; a failed statement throws with
// the SQL appended.
std::string scalar(const std::string& dbname, const std::string& sql) {
  auto params = pg_params();
  params["dbname"] = dbname;
  std::vector<const char*> keys, values;
  // Binds by reference because the arrays keep bare pointers into these strings; with a copy per
  // turn they would dangle. For the same reason params must stay unchanged until the connect call
  // returns.
  for (auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  // libpq reads both arrays up to the first null keyword, so the terminator is required.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* c = PQconnectdbParams(keys.data(), values.data(), 0);
  if (PQstatus(c) != CONNECTION_OK) {
    std::string err = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error(err);
  }
  PGresult* r = PQexec(c, sql.c_str());
  std::string out;
  // Status, message and value are all copied out before PQclear, which frees the memory they are
  // read from.
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  std::string err = PQresultErrorMessage(r);
  if (ok && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0)) out = PQgetvalue(r, 0, 0);
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error(err + "\n" + sql);
  return out;
}

// An empty table gives 1, and a largest key of 41 gives 42. No sequence is advanced, so two
// writers reading at the same moment would get the same key.
long long next_key(const std::string& dbname, const std::string& table, const std::string& column) {
  return std::stoll(scalar(dbname, "SELECT COALESCE(MAX(" + column + "), 0) + 1 FROM public." + table));
}

// Doubles each single quote, so D'Avila becomes 'D''Avila'. Backslashes pass through unchanged,
// which relies on standard_conforming_strings being on, as it is by default.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string n(long long v) { return std::to_string(v); }
// Generated keys start at 1, which leaves 0 free to mean "none" and to be stored as NULL.
std::string key_or_null(long long v) { return v > 0 ? n(v) : "NULL"; }

// The keys are spelled out because unit() and attendance() write state 26 and attendance type 1 as
// literals. A row already stored under one of these keys keeps its own text.
constexpr const char* CATALOGUES =
    "INSERT INTO tb_status_atend (co_status_atend, no_status_atend, no_status_atend_filtro, no_identificador) VALUES"
    " (1, 'Aguardando atendimento', 'aguardando atendimento', 'AGUARDANDO_ATENDIMENTO'),"
    " (2, 'Em atendimento', 'em atendimento', 'EM_ATENDIMENTO'),"
    " (3, 'Em escuta inicial', 'em escuta inicial', 'EM_ESCUTA_INICIAL'),"
    " (4, 'Atendimento realizado', 'atendimento realizado', 'ATENDIMENTO_REALIZADO'),"
    " (5, 'Não aguardou', 'nao aguardou', 'NAO_AGUARDOU') ON CONFLICT DO NOTHING;"
    "INSERT INTO tb_classificacao_risco (co_classificacao_risco, no_classificacao_risco, no_identificador) VALUES"
    " (1, 'Não urgente', 'NAO_URGENTE'), (2, 'Pouco urgente', 'POUCO_URGENTE'), (3, 'Urgente', 'URGENTE'),"
    " (4, 'Emergência', 'EMERGENCIA'), (5, '', 'SEM_NOME') ON CONFLICT DO NOTHING;"
    "INSERT INTO tb_tipo_servico (co_seq_tipo_servico, no_tipo_servico, st_interno) VALUES"
    " (1, 'CONSULTA', 0), (2, 'ATENDIMENTO PREFERENCIAL', 0), (3, 'ESCUTA INICIAL', 0),"
    " (4, 'fila preferencial', 0) ON CONFLICT DO NOTHING;"
    "INSERT INTO tb_tipo_atend_prof (co_tipo_atend_prof, no_tipo_atend_prof) VALUES (1, 'Consulta')"
    " ON CONFLICT DO NOTHING;"
    "INSERT INTO tb_uf (co_uf, co_pais, sg_uf, nu_dne, no_uf, no_identificador) VALUES"
    " (26, 31, 'PE', '17', 'Pernambuco', 'PE'), (35, 31, 'SP', '26', 'São Paulo', 'SP') ON CONFLICT DO NOTHING;";

}  // namespace

const std::vector<std::string>& realtime_pec_tables() {
  static const std::vector<std::string> t = {
      "tb_uf",          "tb_localidade",      "tb_unidade_saude",   "tb_equipe",          "tb_prof",
      "tb_lotacao",     "tb_ator_papel",      "tb_cidadao",         "tb_prontuario",      "tb_status_atend",
      "tb_classificacao_risco", "tb_tipo_servico", "tb_tipo_atend_prof", "tb_atend",      "tb_atend_prof",
      "rl_atend_tipo_servico"};
  return t;
}

// Creates only what is absent, so it can run on an empty database or beside an already filled
// municipality. The variants are applied afterwards by altering the tables, which covers tables
// that were there before as well as new ones.
void create_realtime_pec_schema(const std::string& dbname, const RealtimePecOptions& options) {
  std::vector<std::string> missing;
  // to_regclass answers NULL for an unknown table instead of raising an error, so the test comes
  // back as "t" exactly for the absent ones.
  for (const auto& table : realtime_pec_tables())
    if (scalar(dbname, "SELECT to_regclass('public." + table + "') IS NULL") == "t") missing.push_back(table);
  // Reference order, so that the DDL comes out as the reference writes it.
  if (!missing.empty()) pg_exec(pec_reference_ddl(missing, false), dbname);
  std::string sql = CATALOGUES;
  if (!options.with_team_table) sql += "DROP TABLE IF EXISTS public.tb_equipe CASCADE;";
  // Both column variants need nu_micro_area to be present still, so they can be applied once per
  // database. Any other non-empty name leaves the table as it is.
  if (options.micro_area_column == "nu_microarea")
    sql += "ALTER TABLE public.tb_cidadao RENAME COLUMN nu_micro_area TO nu_microarea;";
  else if (options.micro_area_column.empty())
    sql += "ALTER TABLE public.tb_cidadao DROP COLUMN nu_micro_area, DROP COLUMN nu_area;";
  pg_exec(sql, dbname);
}

// The counters are read once and never refreshed. A second RealtimeDay on the same database must
// be constructed after the first has flushed, or both hand out the same keys.
RealtimeDay::RealtimeDay(std::string dbname) : dbname_(std::move(dbname)) {
  next_unit_ = next_key(dbname_, "tb_unidade_saude", "co_seq_unidade_saude");
  next_locality_ = next_key(dbname_, "tb_localidade", "co_localidade");
  // The variant without teams has no table to take a maximum from, so its presence is tested
  // before the key is read.
  next_team_ = scalar(dbname_, "SELECT to_regclass('public.tb_equipe') IS NULL") == "t"
                   ? 1
                   : next_key(dbname_, "tb_equipe", "co_seq_equipe");
  next_prof_ = next_key(dbname_, "tb_prof", "co_seq_prof");
  // One actor key is written to both tables, so it must exceed the maximum of each: with 40 and 55
  // stored, the next is 56.
  next_actor_ = std::max(next_key(dbname_, "tb_ator_papel", "co_seq_ator_papel"),
                         next_key(dbname_, "tb_lotacao", "co_ator_papel"));
  next_citizen_ = next_key(dbname_, "tb_cidadao", "co_seq_cidadao");
  next_record_ = next_key(dbname_, "tb_prontuario", "co_seq_prontuario");
  next_atend_ = next_key(dbname_, "tb_atend", "co_seq_atend");
  next_atend_prof_ = next_key(dbname_, "tb_atend_prof", "co_seq_atend_prof");
  // Stays empty when the table has neither column, and citizen() then leaves the micro-area out of
  // its insert.
  micro_column_ = scalar(dbname_,
                         "SELECT column_name FROM information_schema.columns WHERE table_schema = 'public' AND "
                         "table_name = 'tb_cidadao' AND column_name IN ('nu_micro_area', 'nu_microarea') LIMIT 1");
}

// Each unit gets a locality of its own, so units with different co_ibge values can share a
// database. Without a state the unit points at 99, a key the catalogues do not insert, while its
// locality stays in state 26.
long long RealtimeDay::unit(const std::string& name, const std::string& co_ibge, bool with_state) {
  const long long id = next_unit_++, locality = next_locality_++;
  sql_ += "INSERT INTO tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade, "
          "co_situacao_localidade, co_ibge, no_localidade_filtro) VALUES (" +
          n(locality) + ", 26, '0', 'Cidade Exemplo', 1, 1, " + quoted(co_ibge) + ", 'cidade exemplo');";
  sql_ += "INSERT INTO tb_unidade_saude (co_seq_unidade_saude, no_unidade_saude, co_uf, co_localidade_endereco) "
          "VALUES (" + n(id) + ", " + quoted(name) + ", " + (with_state ? "26" : "99") + ", " + n(locality) + ");";
  return id;
}

// Needs tb_equipe: in the variant without it, a queued team makes the whole flush fail.
long long RealtimeDay::team(long long unit, const std::string& name, const std::string& ine) {
  const long long id = next_team_++;
  sql_ += "INSERT INTO tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, no_equipe) VALUES (" + n(id) +
          ", " + quoted(ine) + ", 1, " + n(unit) + ", " + quoted(name) + ");";
  return id;
}

// Writes the person, the actor and the allocation that joins them to the unit. The actor key is
// the one returned because attendance() stores it both as the responsible professional and as the
// allocation of the attending one.
long long RealtimeDay::professional(const std::string& name, long long unit) {
  const long long prof = next_prof_++, actor = next_actor_++;
  sql_ += "INSERT INTO tb_prof (co_seq_prof, no_civil_profissional) VALUES (" + n(prof) + ", " + quoted(name) + ");";
  sql_ += "INSERT INTO tb_ator_papel (co_seq_ator_papel, co_prof) VALUES (" + n(actor) + ", " + n(prof) + ");";
  sql_ += "INSERT INTO tb_lotacao (co_cbo, co_prof, co_unidade_saude, co_ator_papel) VALUES (1, " + n(prof) + ", " +
          n(unit) + ", " + n(actor) + ");";
  return actor;
}

// Citizen and record keys come from separate counters and may differ, so callers must pass on the
// returned record key and not assume it equals the citizen's. An absent social name is stored as
// an empty string, not as NULL.
long long RealtimeDay::citizen(const std::string& name, const std::string& social, const std::string& micro_area) {
  const long long id = next_citizen_++, record = next_record_++;
  const std::string& micro_column = micro_column_;
  sql_ += "INSERT INTO tb_cidadao (co_seq_cidadao, st_desconhece_nome_mae, co_unico_cidadao, co_nacionalidade, "
          "st_unificado, no_cidadao, no_social" +
          (micro_column.empty() ? std::string() : ", " + micro_column) + ") VALUES (" + n(id) + ", 0, 'c" + n(id) +
          "', 1, 0, " + quoted(name) + ", " + quoted(social) +
          (micro_column.empty() ? std::string() : ", " + quoted(micro_area)) + ");";
  sql_ += "INSERT INTO tb_prontuario (co_seq_prontuario, co_cidadao) VALUES (" + n(record) + ", " + n(id) + ");";
  return record;
}

long long RealtimeDay::attendance(const Attendance& a) {
  const long long id = next_atend_++;
  // Drawn before either insert because the two rows refer to each other: tb_atend names this key
  // and tb_atend_prof names the attendance.
  const long long atend_prof = a.attending > 0 ? next_atend_prof_++ : 0;
  // Today's attendances stay on today however soon after midnight the day is
  // made (the queue reads the statuses changed since midnight).
  const std::string last =
      a.yesterday ? "(CURRENT_DATE - INTERVAL '2 hours')"
                  : "GREATEST(LOCALTIMESTAMP - INTERVAL '" + n(a.waiting_minutes) + " minutes', CURRENT_DATE::TIMESTAMP)";
  sql_ += "INSERT INTO tb_atend (co_seq_atend, dt_inicio, dt_fim, st_atend, co_responsavel, co_classificacao_risco, "
          "co_prontuario, co_unidade_saude, co_atend_prof, st_registro_tardio, dt_ultima_alteracao_status, co_equipe) "
          "VALUES (" + n(id) + ", LOCALTIMESTAMP - INTERVAL '" + n(a.age_minutes) + " minutes', " +
          (a.finished ? std::string("LOCALTIMESTAMP") : std::string("NULL")) + ", " + n(a.status) + ", " +
          key_or_null(a.responsible) + ", " + key_or_null(a.risk) + ", " + n(a.record) + ", " + n(a.unit) + ", " +
          key_or_null(atend_prof) + ", " + (a.late ? "1" : "0") + ", " + last + ", " + key_or_null(a.team) + ");";
  if (atend_prof)
    sql_ += "INSERT INTO tb_atend_prof (co_seq_atend_prof, co_atend, co_lotacao, tp_atend_prof, st_atend_prof) "
            "VALUES (" + n(atend_prof) + ", " + n(id) + ", " + n(a.attending) + ", 1, 1);";
  for (int s : a.services)
    sql_ += "INSERT INTO rl_atend_tipo_servico (tp_servico, co_atend) VALUES (" + n(s) + ", " + n(id) + ");";
  return id;
}

// Reserves a block of keys and lets the server make the rows: with 50 next and a count of 3 it
// writes 50, 51 and 52 and leaves 53 next. A count of 0 gives an empty series; a negative one
// would move the counter back. The rows share their times, so only the key tells their order.
void RealtimeDay::attendances(long long unit, long long record, int count) {
  const long long first = next_atend_;
  next_atend_ += count;
  sql_ += "INSERT INTO tb_atend (co_seq_atend, dt_inicio, st_atend, co_prontuario, co_unidade_saude, "
          "st_registro_tardio, dt_ultima_alteracao_status) SELECT " + n(first) +
          " + g, LOCALTIMESTAMP - INTERVAL '1 minute', 1, " + n(record) + ", " + n(unit) +
          ", 0, LOCALTIMESTAMP FROM generate_series(0, " + n(count - 1) + ") g;";
}

// The text is cleared only once pg_exec has returned, so an exception leaves it queued. Rows never
// flushed are lost with the object. The counters run on, so more rows can be queued afterwards.
void RealtimeDay::flush() {
  if (sql_.empty()) return;
  pg_exec("BEGIN;" + sql_ + "COMMIT;", dbname_);
  sql_.clear();
}

void generate_realtime_day(const std::string& dbname, const std::string& co_ibge, int units, int attendances,
                           unsigned seed) {
  // All random choices come from this one generator, so adding, removing or moving a draw changes
  // the data that follows it for the same seed.
  std::mt19937 rng(seed);
  RealtimeDay day(dbname);
  static const char* const FIRST[] = {"Ana", "Bruno", "Carla", "Diego", "Elisa", "Fábio", "Gabriela", "Heitor"};
  static const char* const LAST[] = {"Souza", "Lima", "Araújo", "Pereira", "Ferreira", "Gonçalves", "Barbosa"};
  auto name = [&] {
    return std::string(FIRST[rng() % 8]) + " " + LAST[rng() % 7] + " " + LAST[rng() % 7];
  };
  struct Unit {
    long long id;
    std::vector<long long> teams, profs;
  };
  std::vector<Unit> all;
  for (int u = 0; u < units; ++u) {
    Unit unit{day.unit("UBS " + std::string(LAST[u % 7]) + " " + std::to_string(u + 1), co_ibge), {}, {}};
    // The team number is unique while there are at most ten teams per unit: unit index 3 and team
    // index 1 give 1000031.
    for (int t = 0; t < 2; ++t)
      unit.teams.push_back(day.team(unit.id, "ESF " + std::to_string(u + 1) + "." + std::to_string(t + 1),
                                    std::to_string(1000000 + u * 10 + t)));
    for (int p = 0; p < 3; ++p) unit.profs.push_back(day.professional(name(), unit.id));
    all.push_back(unit);
  }
  for (int i = 0; i < attendances; ++i) {
    // At least one unit is needed whenever attendances are asked for, since the remainder is taken
    // by the number of units.
    const Unit& unit = all[rng() % all.size()];
    RealtimeDay::Attendance a;
    a.unit = unit.id;
    a.record = day.citizen(name(), rng() % 10 == 0 ? name() : "", std::to_string(1 + rng() % 12));
    // Gives statuses 1 to 4, while the risk below runs from 0 to 4, with 0 stored as no class.
    a.status = 1 + static_cast<int>(rng() % 4);
    a.risk = static_cast<int>(rng() % 5);
    a.team = unit.teams[rng() % unit.teams.size()];
    a.responsible = unit.profs[rng() % unit.profs.size()];
    // Only an attendance in progress gets a professional attendance row; for the other statuses
    // the field stays 0.
    if (a.status == 2) a.attending = unit.profs[rng() % unit.profs.size()];
    a.finished = a.status == 4;
    a.services = {1};
    if (rng() % 4 == 0) a.services.push_back(2);
    a.waiting_minutes = static_cast<int>(rng() % 180);
    // Five minutes more than the wait, so the start always comes before the last status change,
    // even for a wait of 0.
    a.age_minutes = a.waiting_minutes + 5;
    day.attendance(a);
  }
  day.flush();
}

}  // namespace quorvel::testing
