/*
 * Builds a synthetic municipality in a PostgreSQL database and returns its row counts and step
 * timings. One main connection fills the base tables with COPY: units, teams and professionals
 * first, then persons, then the records that point at them. The in-memory lists of teams,
 * professionals and people carry the keys from one step to the next, and a single seeded random
 * stream drives the draws. The report extensions then add their rows through SQL over the
 * committed base rows, so they must run after the COPY steps. Indexes and ANALYZE run on several
 * connections at once, and foreign keys of a complete municipality come last.
 */
#include "support/synthetic_municipality.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/pec_schema.hpp"
#include "support/synthetic_complete.hpp"
#include "support/synthetic_c1_c3.hpp"
#include "support/synthetic_care_lines.hpp"
#include "support/synthetic_special_teams.hpp"
#include "support/synthetic_booking.hpp"
#include "support/synthetic_bpai.hpp"
#include "support/synthetic_cad_acomp.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_cds.hpp"
#include "support/synthetic_oral_health.hpp"
#include "support/synthetic_production_panel.hpp"
#include "support/synthetic_vaccination.hpp"

namespace quorvel::testing {

namespace {

// ------------------------------------------------------------ libpq helpers

struct PgConn {
  // Owned by this object and closed in the destructor. Copy and the catalogue query use it
  // directly, so the PgConn must outlive each Copy built on it.
  PGconn* c = nullptr;
  explicit PgConn(const std::string& dbname) {
    auto params = pg_params();
    params["dbname"] = dbname;
    std::vector<const char*> keys, values;
    // These arrays hold pointers into the strings of params, so params has to stay alive and
    // unchanged until the connect call returns. The binding by reference matters here: a copied
    // key or value would leave a dangling pointer.
    for (auto& [k, v] : params) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    // libpq reads both arrays up to the first null key, so the terminator is required.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    c = PQconnectdbParams(keys.data(), values.data(), 0);
    if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c));
  }
  ~PgConn() { PQfinish(c); }
  // Runs one or more statements with PQexec, outside any explicit transaction, so the work is
  // committed when the call returns and other connections can see it. The error text is copied
  // before PQclear frees it, and the exception carries at most the first 300 characters of the
  // SQL, since the DDL strings can be very long.
  void exec(const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    auto st = PQresultStatus(r);
    std::string err = PQresultErrorMessage(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(err + "\n" + sql.substr(0, 300));
  }
};

// One COPY ... FROM STDIN in text format, fed row by row.
class Copy {
public:
  // The COPY starts with the first flush, so several tables can be filled
  // side by side on one connection and sent one after the other (in the
  // order their foreign keys need) as each is finished.
  Copy(PgConn& pg, const std::string& table, const std::vector<std::string>& columns) : pg_(pg) {
    // The column list fixes the meaning of each row: the field(), null() and opt() calls must
    // follow this order and count. A mismatch is noticed by the server, not here, so it surfaces
    // as a COPY error.
    sql_ = "COPY public." + table + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) sql_ += (i ? ", " : "") + columns[i];
    sql_ += ") FROM STDIN";
  }
  Copy& field(std::string_view v) {
    sep();
    for (char ch : v) {
      // In the COPY text format a tab ends a field, a newline ends a row and a backslash starts an
      // escape. Each of these, and the carriage return, goes out as a backslash plus a letter or a
      // second backslash: a value of a, tab, b becomes a\tb in four characters.
      if (ch == '\\' || ch == '\t' || ch == '\n' || ch == '\r') buffer_.push_back('\\');
      buffer_.push_back(ch == '\t' ? 't' : ch == '\n' ? 'n' : ch == '\r' ? 'r' : ch);
    }
    return *this;
  }
  Copy& field(long long v) {
    sep();
    buffer_ += std::to_string(v);
    return *this;
  }
  Copy& null() {
    sep();
    // An unescaped \N is the NULL mark of the text format. It is written straight to the buffer
    // because field() would double the backslash and store the two characters as text; an empty
    // string passed to field() stays an empty string, not NULL.
    buffer_ += "\\N";
    return *this;
  }
  Copy& opt(const std::optional<std::string>& v) { return v ? field(*v) : null(); }
  void end_row() {
    buffer_.push_back('\n');
    first_ = true;
    ++rows_;
    // Rows collect in memory and go out once the buffer passes 64 MiB, which bounds memory and
    // keeps a chunk well under the int length that PQputCopyData takes. The check sits at the end
    // of a row, so a smaller table is sent entirely by finish().
    if (buffer_.size() > (std::size_t{64} << 20)) flush();
  }
  // Sends what is left, ends the COPY and reports the server's verdict. Type errors and broken
  // constraints in the rows generally show up here. flush() opens the COPY even with no rows, so
  // an empty table also completes normally. Without this call the buffered rows are lost, as there
  // is no destructor that sends them.
  long finish() {
    flush();
    if (PQputCopyEnd(pg_.c, nullptr) != 1) throw std::runtime_error(PQerrorMessage(pg_.c));
    PGresult* r = PQgetResult(pg_.c);
    std::string err = PQresultErrorMessage(r);
    auto st = PQresultStatus(r);
    PQclear(r);
    while ((r = PQgetResult(pg_.c))) PQclear(r);
    if (st != PGRES_COMMAND_OK) throw std::runtime_error("COPY: " + err);
    return rows_;
  }

private:
  void sep() {
    if (!first_) buffer_.push_back('\t');
    first_ = false;
  }
  // A connection carries one COPY at a time, so a Copy that has started has to be finished before
  // another on the same connection sends its rows. The flag makes repeated flushes continue the
  // same COPY.
  void start() {
    if (started_) return;
    PGresult* r = PQexec(pg_.c, sql_.c_str());
    if (PQresultStatus(r) != PGRES_COPY_IN) {
      std::string err = PQresultErrorMessage(r);
      PQclear(r);
      throw std::runtime_error(err);
    }
    PQclear(r);
    started_ = true;
  }
  void flush() {
    start();
    if (buffer_.empty()) return;
    if (PQputCopyData(pg_.c, buffer_.data(), static_cast<int>(buffer_.size())) != 1)
      throw std::runtime_error(PQerrorMessage(pg_.c));
    buffer_.clear();
  }
  PgConn& pg_;
  std::string sql_;
  bool started_ = false;
  std::string buffer_;
  bool first_ = true;
  long rows_ = 0;
};

}  // namespace

// Runs each group's statements in order on one connection while different groups run concurrently.
// Statements that depend on each other or on a fixed order must therefore share a group, and
// groups must not depend on one another. Each statement commits on its own, so after a failure the
// work already done stays in the database.
void run_side_by_side(const std::string& dbname, const std::vector<std::vector<std::string>>& groups,
                      int connections) {
  // Shared ticket counter: a worker takes the next group with an atomic increment, so no group is
  // run twice and a slow group holds up only its own worker.
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto worker = [&] {
    try {
      PgConn pg(dbname);
      // Commits return without waiting for the log to reach the disk. A server crash could lose
      // the latest commits but not corrupt the tables, an acceptable trade for data that can be
      // generated again.
      pg.exec("SET synchronous_commit = off");
      for (std::size_t g; (g = next++) < groups.size();)
        for (const auto& sql : groups[g]) pg.exec(sql);
    } catch (...) {
      std::lock_guard<std::mutex> hold(failure_lock);
      // Only the first exception is kept. Moving the counter to the end stops the other workers
      // from taking new groups, though they still finish the group they are in. An exception that
      // left the thread function would terminate the process, hence the catch around the whole
      // worker.
      if (!failure) failure = std::current_exception();
      next = groups.size();
    }
  };
  std::vector<std::thread> threads;
  // At least one worker for a zero or negative connection count, and no more than there are
  // groups. With 4 connections and 2 groups, 2 threads start; with no groups, none start and the
  // function returns at once.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(connections, 1)), groups.size());
  for (std::size_t i = 0; i < n; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  // Rethrown on the calling thread, after the joins, because a std::thread that is destroyed while
  // still joinable terminates the process.
  if (failure) std::rethrow_exception(failure);
}

namespace {

// "CREATE INDEX ON t (...)" statements grouped by table, in their order
// within each table (so the names the server chooses stay the same).
std::vector<std::vector<std::string>> indexes_by_table(const std::vector<const std::vector<std::string>*>& lists) {
  std::vector<std::vector<std::string>> groups;
  std::map<std::string, std::size_t> group_of;
  for (const auto* list : lists)
    for (const auto& sql : list ? *list : std::vector<std::string>{}) {
      const std::string head = "CREATE INDEX ON ";
      std::string table = sql;  // another statement: a group of its own
      // The table name is the text between the fixed head and the next space: CREATE INDEX ON
      // tb_equipe (nu_ine) gives tb_equipe. The match is literal, so a named or UNIQUE index is
      // not recognised and falls into a group keyed by its full text.
      if (sql.rfind(head, 0) == 0) table = sql.substr(head.size(), sql.find(' ', head.size()) - head.size());
      // groups.size() is the position the new group will take, so it must be read before
      // emplace_back. For a table already seen, emplace leaves the stored position alone and the
      // statement joins the existing group.
      auto [it, added] = group_of.emplace(table, groups.size());
      if (added) groups.emplace_back();
      groups[it->second].push_back(sql);
    }
  return groups;
}

// ANALYZE of every table of the public schema, one group per table.
std::vector<std::vector<std::string>> analyze_by_table(PgConn& pg) {
  // quote_ident makes the name usable in the statement built below, even with capitals or reserved
  // words. The list is read from the catalogue, so it also covers tables that the extensions
  // created.
  PGresult* r = PQexec(pg.c, "SELECT quote_ident(tablename) FROM pg_tables WHERE schemaname = 'public' ORDER BY 1");
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::string err = PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error(err);
  }
  std::vector<std::vector<std::string>> groups;
  for (int i = 0; i < PQntuples(r); ++i) groups.push_back({"ANALYZE public." + std::string(PQgetvalue(r, i, 0))});
  PQclear(r);
  return groups;
}

// Connections used for index builds and ANALYZE, in addition to the main one, which stays open but
// idle. The main connection must not hold a transaction open at that point, or its locks could
// block the workers.
constexpr int kSideBySide = 4;

// ------------------------------------------------------------ determinism

struct Rng {
  // Whole state of the generator, a splitmix64 sequence. The generation draws from one instance,
  // so adding, removing or reordering a draw changes the rows that come after it, even for the
  // same seed.
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 0x1234567ULL) {}
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Gives a value from 0 to n - 1. For n of zero or less it returns 0 without consuming a draw, so
  // the stream does not advance in that case.
  long below(long n) { return n <= 0 ? 0 : static_cast<long>(next() % static_cast<std::uint64_t>(n)); }
  // The top 53 bits are scaled by 2 to the power of -53 into the range from 0 up to but not
  // including 1. So p = 0 is false and p = 1 is true in each case, and a draw is consumed either
  // way.
  bool chance(double p) { return (next() >> 11) * (1.0 / 9007199254740992.0) < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    // The list must not be empty: below(0) gives 0, and that index would be out of range.
    return v[static_cast<std::size_t>(below(static_cast<long>(v.size())))];
  }
};

// ------------------------------------------------------------ dates

long days_from_civil(int y, unsigned m, unsigned d) {
  // Counts days from 1970-01-01, which is day 0, in the Gregorian calendar. The year is shifted to
  // begin in March, so the leap day falls at its end and the month lengths follow one formula.
  // January 1970 is thus handled as month 10 of the year 1969, counted from March as 0.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

// Inverse of days_from_civil, returning year, month and day through the references. The January
// and February correction on the last line undoes the March-based year, so it has to come after
// the month is known.
void civil_from_days(long z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int>(yoe) + static_cast<int>(era * 400);
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

// The date as a number, 2024-03-05 giving 20240305. This number is itself the primary key of
// tb_dim_tempo, so the fact rows can be written without looking the key up.
long day_key(long day) {
  int y;
  unsigned m, d;
  civil_from_days(day, y, m, d);
  return y * 10000L + m * 100L + d;
}

std::string iso(long day) {
  int y;
  unsigned m, d;
  civil_from_days(day, y, m, d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m, d);
  return buf;
}

// Reads fixed positions of YYYY-MM-DD and ignores what follows the tenth character. The separators
// and the ranges of month and day are not checked; a part that is not numeric makes stoi throw.
long parse_iso(const std::string& s) {
  return days_from_civil(std::stoi(s.substr(0, 4)), static_cast<unsigned>(std::stoi(s.substr(5, 2))),
                         static_cast<unsigned>(std::stoi(s.substr(8, 2))));
}

// Fills with zeros on the left up to the width, but does not cut a longer value: pad(7, 2) is 07
// and pad(1234, 2) stays 1234. Callers that need an exact length reduce the number first.
std::string pad(long long v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, v);
  return buf;
}

// ------------------------------------------------------------ names

const std::vector<std::string> FIRST = {"José",   "Maria",  "João",     "Ana",     "Antônio", "Francisca", "Luís",
                                        "Conceição", "Sebastião", "Lúcia", "Fábio",  "Patrícia", "Vinícius", "Inês",
                                        "Raimundo", "Márcia", "Tânia",   "Cícero",  "Sônia",  "André"};
const std::vector<std::string> LAST = {"da Silva", "dos Santos", "Conceição", "Araújo", "Gonçalves", "Pereira",
                                       "Lima",     "Gomes",      "Ribeiro",   "Sousa",  "Magalhães", "Brandão",
                                       "Damásio",  "Correia",    "Fonseca",   "Galvão"};

// Changes the bytes A to Z only. Accented letters are multi-byte in UTF-8 and pass through
// unchanged, so Fábio becomes fábio, while a leading capital with an accent would keep its case.
std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// ------------------------------------------------------------ catalogue

struct Cbo {
  std::string code, name;
};
// The position in this list is the key: entry i is row i + 1 in tb_cbo and i + 2 in tb_dim_cbo.
// Inserting an entry in the middle shifts the keys of those after it, and a code used by a team
// must be present here.
const std::vector<Cbo> CBOS = {
    {"225142", "Médico da estratégia de saúde da família"}, {"223565", "Enfermeiro da estratégia saúde da família"},
    {"515105", "Agente comunitário de saúde"},              {"251510", "Psicólogo clínico"},
    {"223605", "Fisioterapeuta geral"},                     {"223710", "Nutricionista"},
    {"225125", "Médico clínico"},                           {"223905", "Terapeuta ocupacional"},
    {"223208", "Cirurgião dentista - clínico geral"},       {"322425", "Técnico em saúde bucal"}};
// dim key of a CBO: its index + 2 (row 1 is "nao informado").
long cbo_dim(const std::string& code) {
  for (std::size_t i = 0; i < CBOS.size(); ++i)
    if (CBOS[i].code == code) return static_cast<long>(i) + 2;
  // Stops the generation when a team uses a code that is not listed, instead of writing a key that
  // belongs to no row. For listed codes, 225142 at index 0 gives 2 and 515105 at index 2 gives 4.
  throw std::logic_error("CBO fora do catalogo");
}

struct Prof {
  long id;      // tb_prof key; dimension key id + 1
  long team;    // co_seq_equipe
  long unit;    // co_seq_unidade_saude
  std::string cbo;
  std::string cns, cpf, name;
};
// The order of profs is relied on later: in a team with nu_ms 70 the entries are 225142, 223565
// and two of 515105, so index 0 or 1 attends, index 2 signs the registrations and index 1 leads
// activities. The indexes stay valid because the professional list only grows.
struct Team {
  long id, unit;
  std::string ine, nu_ms, name;
  std::vector<std::size_t> profs;  // indexes into the professional list
};

}  // namespace

const std::vector<std::string>& synthetic_pec_tables() {
  static std::vector<std::string> t = {
      "tb_localidade",          "tb_unidade_saude",          "tb_tipo_equipe",           "tb_equipe",
      "tb_cbo",                 "tb_prof",                   "tb_lotacao",               "tb_cidadao",
      "tb_dim_tempo",           "tb_dim_cbo",                "tb_dim_equipe",            "tb_dim_profissional",
      "tb_dim_unidade_saude",   "tb_dim_tipo_atividade",     "tb_dim_tipo_atendimento",  "tb_dim_sexo",
      "tb_fat_cidadao_pec",     "tb_fat_cad_individual",     "tb_fat_atendimento_individual",
      "tb_fat_atendimento_odonto", "tb_fat_atividade_coletiva", "tb_fat_atvdd_coletiva_part",
      "tb_fat_atvdd_coletiva_propart", "tb_fat_cuidado_compartilhado", "tb_fat_visita_domiciliar",
      "tb_fat_proced_atend",    "tb_fat_vacinacao",          "tb_fat_cad_domiciliar"};
  // Built once, on the first call. The extensions' tables follow the base ones in list order, and
  // a name that several extensions need is kept at its first place, so the schema is not asked to
  // create it twice. The CDS step receives the merged list and returns the final one.
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v = t;
    for (const auto* extra : {&c1_c3_pec_tables(), &synthetic_cad_acomp_tables(), &production_panel_pec_tables(),
                              &synthetic_oral_health_tables(), &care_line_pec_tables(), &booking_pec_tables(),
                              &synthetic_bpai_tables(), &special_team_pec_tables()})
      for (const auto& name : *extra)
        if (std::find(v.begin(), v.end(), name) == v.end()) v.push_back(name);
    return with_synthetic_cds_tables(v);
  }();
  return all;
}

// The statements leave the index name to the server and start with the exact words that
// indexes_by_table looks for, which is how those on one table end up together on one connection. A
// new entry should keep that form.
const std::vector<std::string>& pec_report_indexes() {
  static const std::vector<std::string> v = {
      "CREATE INDEX ON tb_fat_cidadao_pec (co_cidadao)",
      "CREATE INDEX ON tb_fat_cidadao_pec (nu_cns)",
      "CREATE INDEX ON tb_fat_cidadao_pec (nu_cpf_cidadao)",
      "CREATE INDEX ON tb_fat_cad_individual (co_fat_cidadao_pec)",
      "CREATE INDEX ON tb_fat_cad_individual (nu_cns)",
      "CREATE INDEX ON tb_fat_cad_individual (nu_cpf_cidadao)",
      "CREATE INDEX ON tb_fat_cad_individual (co_dim_tempo)",
      "CREATE INDEX ON tb_fat_atendimento_individual (co_fat_cidadao_pec)",
      "CREATE INDEX ON tb_fat_atendimento_individual (co_dim_tempo)",
      "CREATE INDEX ON tb_fat_atendimento_individual (co_dim_equipe_1)",
      "CREATE INDEX ON tb_fat_atendimento_individual (co_dim_equipe_2)",
      "CREATE INDEX ON tb_fat_atendimento_individual (co_dim_profissional_1)",
      "CREATE INDEX ON tb_fat_atendimento_individual (co_dim_cbo_1)",
      "CREATE INDEX ON tb_fat_atendimento_individual (co_dim_unidade_saude_1)",
      "CREATE INDEX ON tb_fat_atendimento_individual (nu_uuid_ficha)",
      "CREATE INDEX ON tb_fat_atendimento_odonto (co_fat_cidadao_pec)",
      "CREATE INDEX ON tb_fat_atendimento_odonto (co_dim_tempo)",
      "CREATE INDEX ON tb_fat_atividade_coletiva (co_dim_tempo)",
      "CREATE INDEX ON tb_fat_atvdd_coletiva_part (co_fat_atividade_coletiva)",
      "CREATE INDEX ON tb_fat_atvdd_coletiva_part (co_fat_cidadao_pec)",
      "CREATE INDEX ON tb_fat_atvdd_coletiva_part (co_dim_tempo)",
      "CREATE INDEX ON tb_fat_atvdd_coletiva_propart (co_fat_atividade_coletiva)",
      "CREATE INDEX ON tb_fat_cuidado_compartilhado (co_fat_cidadao_pec)",
      "CREATE INDEX ON tb_fat_cuidado_compartilhado (co_dim_tempo)",
      "CREATE INDEX ON tb_fat_cuidado_compartilhado (nu_uuid_cuidado_compartilhado)",
      "CREATE INDEX ON tb_fat_visita_domiciliar (co_fat_cidadao_pec)",
      "CREATE INDEX ON tb_fat_visita_domiciliar (co_dim_tempo)",
      "CREATE INDEX ON tb_equipe (nu_ine)",
      "CREATE INDEX ON tb_dim_equipe (nu_ine)",
      "CREATE INDEX ON tb_unidade_saude (nu_cnes)",
      "CREATE INDEX ON tb_dim_unidade_saude (nu_cnes)",
      "CREATE INDEX ON tb_prof (nu_cns)",
      "CREATE INDEX ON tb_lotacao (co_prof)",
      "CREATE INDEX ON tb_localidade (co_ibge)"};
  return v;
}

void create_synthetic_pec_schema(const std::string& dbname, bool with_foreign_keys) {
  PgConn pg(dbname);
  pg.exec(pec_reference_ddl(synthetic_pec_tables(), with_foreign_keys));
}

// Completes nine digits to a CPF with its two check digits, so that cpf_is_valid accepts the
// result. Input above nine digits is reduced to its last nine, so two numbers that differ only
// above them give the same CPF.
std::string cpf_from(std::uint64_t nine) {
  std::string d = pad(static_cast<long long>(nine % 1000000000ULL), 9);
  for (int round = 0; round < 2; ++round) {
    // The first round weighs the digits 10 down to 2 and the second, with one digit more, 11 down
    // to 2. For the number 1 the sums are 2 and 21, the remainders 2 and 10, and the check digits
    // 9 and 1, giving 00000000191. A remainder below 2 gives 0, since 11 minus it would need two
    // digits.
    int sum = 0, weight = static_cast<int>(d.size()) + 1;
    for (char c : d) sum += (c - '0') * weight--;
    int r = sum % 11;
    d.push_back(static_cast<char>('0' + (r < 2 ? 0 : 11 - r)));
  }
  return d;
}

// Builds a 15-digit CNS starting with 1 or 2: eleven digits, a three-digit filler and a check
// digit. The last ten digits of the input are kept, and the parity of the part above them picks
// the leading digit. An input of 0 gives 10000000000, a weighted sum of 15, check digit 7 and the
// CNS 100000000000007.
std::string cns_definitive_from(std::uint64_t eleven) {
  std::string pis = pad(static_cast<long long>(eleven % 10000000000ULL), 10);
  pis = std::string(1, (eleven / 10000000000ULL) % 2 ? '2' : '1') + pis;
  int sum = 0;
  for (int i = 0; i < 11; ++i) sum += (pis[i] - '0') * (15 - i);
  int dv = 11 - sum % 11;
  if (dv == 11) dv = 0;
  // A check value of 10 does not fit in one digit. Changing the filler from 000 to 001 adds 2 to
  // the sum, as that position weighs 2; the remainder goes from 1 to 3 and the digit becomes 8, so
  // the loop-free recalculation is enough.
  if (dv == 10) {
    sum += 2;
    dv = 11 - sum % 11;
    return pis + "001" + std::to_string(dv);
  }
  return pis + "000" + std::to_string(dv);
}

// Builds a CNS starting with 7, 8 or 9. The input modulo 3 picks the leading digit and the
// quotient supplies the other thirteen; the check digit then brings the weighted sum to a multiple
// of 11. An input of 0 gives 70000000000000 with a sum of 105, so the digit is 5.
std::string cns_provisional_from(std::uint64_t fourteen) {
  static const char LEAD[] = {'7', '8', '9'};
  for (std::uint64_t k = fourteen;; ++k) {
    std::string body = std::string(1, LEAD[k % 3]) + pad(static_cast<long long>((k / 3) % 10000000000000ULL), 13);
    int sum = 0;
    for (int i = 0; i < 14; ++i) sum += (body[i] - '0') * (15 - i);
    int d = (11 - sum % 11) % 11;
    // When the check digit would be 10, the next k is tried, which changes the leading digit and
    // so the sum. Neighbouring inputs can therefore end at the same number, and callers spread
    // theirs with large multipliers.
    if (d < 10) return body + std::to_string(d);
  }
}

bool cpf_is_valid(const std::string& cpf) {
  if (cpf.size() != 11 || cpf.find_first_not_of("0123456789") != std::string::npos) return false;
  std::uint64_t nine = std::stoull(cpf.substr(0, 9));
  // The check digits are recomputed from the first nine digits and the whole string is compared,
  // so the length and digit tests above must come first: substr and stoull rely on them.
  return cpf_from(nine) == cpf;
}

bool cns_is_valid(const std::string& cns) {
  if (cns.size() != 15 || cns.find_first_not_of("0123456789") != std::string::npos) return false;
  int sum = 0;
  for (int i = 0; i < 15; ++i) sum += (cns[i] - '0') * (15 - i);
  // The 15 digits weighed from 15 down to 1 must sum to a multiple of 11, the condition both CNS
  // builders aim for. For 700000000000005 the sum is 105 + 5 = 110, which is divisible by 11.
  return (cns[0] == '1' || cns[0] == '2' || cns[0] == '7' || cns[0] == '8' || cns[0] == '9') && sum % 11 == 0;
}

// A given date is returned as it stands, without a check. An empty one means yesterday in the
// machine's local time, so the default run depends on the day it is made; a reproducible one has
// to set the date.
std::string synthetic_end_date(const SyntheticOptions& options) {
  if (!options.end_date.empty()) return options.end_date;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return iso(days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                             static_cast<unsigned>(local.tm_mday)) - 1);
}

// The year plus 01 for January to June or 02 for July to December: 2024-06-30 gives 202401 and
// 2024-07-01 gives 202402.
std::string pbf_vigencia_of(const std::string& day) {
  return day.substr(0, 4) + (std::stoi(day.substr(5, 2)) <= 6 ? "01" : "02");
}

// The day after the history ends. With the default end date, yesterday, this is today.
std::string queue_day_of(const std::string& end_date) { return iso(parse_iso(end_date) + 1); }

// Goes through day numbers, so month and year ends need no special case: one day before 2024-03-01
// is 2024-02-29. A negative count moves forward.
std::string days_before(const std::string& day, int days) { return iso(parse_iso(day) - days); }

namespace {

long long raw(const std::string& day) { return std::stoll(day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2)); }

// The months from `first` (YYYY-MM-01) to the month of `last`, as a period.
SyntheticPeriod months_period(std::string name, const std::string& first, const std::string& last) {
  SyntheticPeriod p;
  p.name = std::move(name);
  p.start = first;
  p.end = last;
  p.start_raw = raw(first);
  p.end_raw = raw(last);
  p.year = std::stoi(last.substr(0, 4));
  p.month = std::stoi(last.substr(5, 2));
  // Adding 32 days to the first of a month lands on day 2 to 5 of the next one, whatever the
  // month's length: 2024-01-01 leads to 2024-02-02, and from 2024-02-01 to 2024-03-04. Because d
  // is then not the first day, last should be a month end, as both callers pass, or its month
  // could be left out.
  for (long d = parse_iso(first); d <= parse_iso(last); d = parse_iso(iso(d).substr(0, 8) + "01") + 32)
    p.months.push_back(iso(d).substr(0, 7));
  return p;
}

// The last day of the month of `day`.
std::string month_end(const std::string& day) {
  // Goes to the first of the next month and one day back, which handles leap years: 2024-02-10
  // leads to 2024-03-04, then 2024-03-01, then 2024-02-29.
  return iso(parse_iso(iso(parse_iso(day.substr(0, 8) + "01") + 32).substr(0, 8) + "01") - 1);
}

}  // namespace

SyntheticPeriod quadrimestre_of(const std::string& day) {
  const int year = std::stoi(day.substr(0, 4)), month = std::stoi(day.substr(5, 2));
  // Integer division numbers the four-month periods from 0. For June, (6 - 1) / 4 is 1, so the
  // period runs from month 5 to month 8 and is named Q2 with its year.
  const int q = (month - 1) / 4;
  char first[32], last_month[32];
  std::snprintf(first, sizeof first, "%04d-%02d-01", year, 4 * q + 1);
  std::snprintf(last_month, sizeof last_month, "%04d-%02d-01", year, 4 * q + 4);
  return months_period("Q" + std::to_string(q + 1) + "." + std::to_string(year), first, month_end(last_month));
}

SyntheticPeriod last_whole_month(const std::string& day) {
  // The month of the given day counts when that day is its last one; otherwise the month before is
  // taken. 2024-03-31 gives 202403, while 2024-03-30 falls back to 2024-02-29 and gives 202402.
  const std::string last = month_end(day) == day ? day : iso(parse_iso(day.substr(0, 8) + "01") - 1);
  return months_period(last.substr(0, 4) + last.substr(5, 2), last.substr(0, 8) + "01", last);
}

// Fills the database in dependency order and returns counts and timings. Steps that read earlier
// rows through other connections need those rows committed, which holds because each COPY is
// finished and each statement commits before the next step begins. A failure throws and leaves the
// rows already written in place.
SyntheticSummary generate_synthetic_municipality(const std::string& dbname, const SyntheticOptions& options) {
  const auto t0 = std::chrono::steady_clock::now();
  SyntheticOptions o = options;
  // The date is resolved once and stored in the local copy of the options, so the extensions
  // receive the same day even if midnight passes during the run.
  o.end_date = synthetic_end_date(options);
  if (o.complete) o.with_vaccination = true;
  SyntheticSummary out;
  out.end_date = o.end_date;
  auto step_start = t0;
  // Records the time since the previous mark under the given name, so it must be called right
  // after the step it names; work without its own mark is counted in the next one.
  auto mark = [&](const char* step) {
    const auto now = std::chrono::steady_clock::now();
    out.steps.emplace_back(step, std::chrono::duration<double>(now - step_start).count());
    step_start = now;
  };
  // A complete municipality gets its foreign keys once every row is in (as
  // a PEC restored from a dump does), so its parts need no fill order.
  if (o.complete) create_complete_pec_schema(dbname);
  else if (o.create_schema) create_synthetic_pec_schema(dbname, o.with_foreign_keys);
  mark("esquema");
  PgConn pg(dbname);
  pg.exec("SET synchronous_commit = off");
  Rng rng(o.seed);
  const long last_day = parse_iso(o.end_date);
  // The history covers five years of 365 days plus one day before the last day. With both ends
  // included n_days is 1827, and first_day + below(n_days) can reach the last day but not pass it.
  const long first_day = last_day - 5 * 365 - 1;
  const long n_days = last_day - first_day + 1;

  // --- places, teams and professionals
  const long units = std::max(2L, o.pessoas / 4000 + 1);
  // One unit more for each 4000 persons, with a minimum of two: 1000 persons give 2 units and
  // 10000 give 3. The extra unit in the other municipality is not in this count, but its teams and
  // professionals are in theirs.
  out.unidades = units;
  {
    Copy c(pg, "tb_localidade", {"co_localidade", "co_uf", "nu_dne", "no_localidade", "tp_localidade",
                                 "co_situacao_localidade", "co_ibge", "no_localidade_filtro"});
    c.field(1).field(35).field("1").field("São José do Exemplo").field(1).field(1).field(o.co_ibge).field("sao jose do exemplo").end_row();
    c.field(2).field(35).field("2").field("Outro Município").field(1).field(1).field("3509502").field("outro municipio").end_row();
    c.finish();
  }
  {
    Copy us(pg, "tb_unidade_saude", {"co_seq_unidade_saude", "nu_cnes", "no_unidade_saude", "st_ativo", "co_localidade_endereco"});
    Copy dus(pg, "tb_dim_unidade_saude", {"co_seq_dim_unidade_saude", "nu_cnes", "no_unidade_saude", "st_registro_valido"});
    // Row 1 of this dimension stands for no information, so unit u has the key u + 1 here and u in
    // tb_unidade_saude. Teams and professionals follow the same shift, which is why the fact rows
    // below add 1 to each id.
    dus.field(1).null().field("NÃO INFORMADO").field(1).end_row();
    for (long u = 1; u <= units + 1; ++u) {
      // The last unit lies in another municipality: its records never count.
      const std::string cnes = pad(1000 + u * 7, 7);
      const std::string name = (u % 4 == 0 ? "ubs " : "UBS ") + std::string(u % 2 ? "São João " : "Vila Conceição ") + std::to_string(u);
      us.field(u).field(cnes).field(name).field(1).field(u <= units ? 1 : 2).end_row();
      dus.field(u + 1).field(cnes).field(name).field(1).end_row();
    }
    us.finish();
    dus.finish();
  }
  {
    Copy c(pg, "tb_tipo_equipe", {"co_seq_tipo_equipe", "sg_tipo_equipe", "no_tipo_equipe", "nu_ms"});
    c.field(1).field("ESF").field("Estratégia de Saúde da Família").field("70").end_row();
    c.field(2).field("EAP").field("Equipe de Atenção Primária").field("76").end_row();
    c.field(3).field("EMULTI").field("Equipe Multiprofissional").field("72").end_row();
    c.field(4).field("ESB").field("Equipe de Saúde Bucal").field("71").end_row();
    c.finish();
  }
  std::vector<Team> teams;
  std::vector<Prof> profs;
  // Appends a professional and records the position in the team. CNS and CPF derive from the id
  // and the seed instead of the random stream, so a change in the draws does not alter them; each
  // fifth professional gets a provisional CNS. The team is taken by reference, so no team may be
  // added during the call.
  auto add_prof = [&](Team& t, const std::string& cbo) {
    const long id = static_cast<long>(profs.size()) + 1;
    Prof p{id, t.id, t.unit, cbo,
           id % 5 == 0 ? cns_provisional_from(id * 7717ULL + o.seed) : cns_definitive_from(id * 104729ULL + o.seed),
           cpf_from(id * 15485863ULL + o.seed), rng.pick(FIRST) + " " + rng.pick(LAST)};
    t.profs.push_back(profs.size());
    profs.push_back(p);
  };
  for (long u = 1; u <= units + 1; ++u) {
    // Returns the index, not a reference, because a later push_back may move the teams in memory.
    // Ids follow the order of creation from 1, and the INE derives from the id: team 1 gets
    // 0001000013.
    auto team = [&](const std::string& ms, const std::string& label) {
      Team t{static_cast<long>(teams.size()) + 1, u, "", ms, label + " " + std::to_string(u), {}};
      t.ine = pad(1000000 + t.id * 13, 10);
      teams.push_back(t);
      return teams.size() - 1;
    };
    for (int k = 0; k < 2; ++k) {
      auto i = team("70", k ? "eSF Rio Azul" : "eSF Jardim São Pedro");
      for (const char* cbo : {"225142", "223565", "515105", "515105"}) add_prof(teams[i], cbo);
    }
    auto b = team("71", "eSB Sorriso");
    for (const char* cbo : {"223208", "322425"}) add_prof(teams[b], cbo);
    // Odd units and the outside unit get a team with nu_ms 72, so unit 2, for instance, has none
    // when it lies inside the municipality. Code that looks up such a team must expect a null
    // result.
    if (u % 2 == 1 || u == units + 1) {
      auto m = team("72", "eMulti Integração");
      for (const char* cbo : {"251510", "223605", "223710", "225125", "223905"}) add_prof(teams[m], cbo);
    }
  }
  out.equipes = static_cast<long>(teams.size());
  {
    Copy eq(pg, "tb_equipe", {"co_seq_equipe", "nu_ine", "st_ativo", "co_unidade_saude", "tp_equipe", "no_equipe"});
    Copy de(pg, "tb_dim_equipe", {"co_seq_dim_equipe", "nu_ine", "no_equipe", "st_registro_valido"});
    de.field(1).null().field("NÃO INFORMADO").field(1).end_row();
    for (const auto& t : teams) {
      // These numbers are the keys written to tb_tipo_equipe above: 70 maps to 1, 72 to 3 and the
      // remaining 71 to 4. A new kind of team needs its own case here, or it would be stored as
      // type 4.
      const long tp = t.nu_ms == "70" ? 1 : t.nu_ms == "72" ? 3 : 4;
      eq.field(t.id).field(t.ine).field(1).field(t.unit).field(tp).field(t.name).end_row();
      de.field(t.id + 1).field(t.ine).field(t.name).field(1).end_row();
      if (t.nu_ms == "72") ++out.equipes_emulti;
    }
    eq.finish();
    de.finish();
  }
  {
    Copy cb(pg, "tb_cbo", {"co_cbo", "no_cbo", "no_cbo_filtro", "co_cbo_2002"});
    Copy dc(pg, "tb_dim_cbo", {"co_seq_dim_cbo", "nu_cbo", "no_cbo", "st_registro_valido"});
    dc.field(1).null().field("NÃO INFORMADO").field(1).end_row();
    for (std::size_t i = 0; i < CBOS.size(); ++i) {
      cb.field(static_cast<long long>(i) + 1).field(CBOS[i].name).field(lower_ascii(CBOS[i].name)).field(CBOS[i].code).end_row();
      dc.field(static_cast<long long>(i) + 2).field(CBOS[i].code).field(CBOS[i].name).field(1).end_row();
    }
    cb.finish();
    dc.finish();
  }
  {
    Copy p(pg, "tb_prof", {"co_seq_prof", "nu_cpf", "nu_cns", "no_profissional_filtro", "no_civil_profissional"});
    Copy dp(pg, "tb_dim_profissional", {"co_seq_dim_profissional", "nu_cns", "no_profissional", "st_registro_valido"});
    Copy l(pg, "tb_lotacao", {"co_ator_papel", "co_cbo", "co_prof", "co_unidade_saude", "co_equipe"});
    dp.field(1).null().field("NÃO INFORMADO").field(1).end_row();
    for (const auto& pr : profs) {
      p.field(pr.id).field(pr.cpf).field(pr.cns).field(lower_ascii(pr.name)).field(pr.name).end_row();
      dp.field(pr.id + 1).field(pr.cns).field(pr.name).field(1).end_row();
      // The professional's id also serves as the key of the allocation, one row per professional.
      // Subtracting 1 turns the dimension key of the CBO into its key in tb_cbo.
      l.field(pr.id).field(cbo_dim(pr.cbo) - 1).field(pr.id).field(pr.unit).field(pr.team).end_row();
    }
    p.finish();
    dp.finish();
    l.finish();
    out.profissionais = static_cast<long>(profs.size());
  }
  {
    Copy t(pg, "tb_dim_tempo", {"co_seq_dim_tempo", "dt_registro", "nu_dia", "nu_mes", "nu_ano"});
    t.field(1).null().null().null().null().end_row();
    // The calendar starts 36500 days before the history so that birth dates, at most 90 years of
    // 365 days before the last day, have a row. The 400 days after the end cover records dated
    // past it, such as a second shared-care answer written for the next day.
    for (long d = first_day - 36500; d <= last_day + 400; ++d) {
      const long k = day_key(d);
      t.field(k).field(iso(d)).field(k % 100).field((k / 100) % 100).field(k / 10000).end_row();
    }
    // The open-ended validity of a registration.
    t.field(30001231).field("3000-12-31").field(31).field(12).field(3000).end_row();
    t.finish();
    Copy a(pg, "tb_dim_tipo_atividade", {"co_seq_dim_tipo_atividade", "nu_identificador", "ds_tipo_atividade"});
    a.field(1).null().field("NÃO INFORMADO").end_row();
    const char* kinds[] = {"Reunião de equipe", "Reunião com outras equipes", "Reunião intersetorial",
                           "Educação em saúde", "Atendimento em grupo", "Avaliação / procedimento coletivo",
                           "Mobilização social"};
    // Kind i is stored under key i + 1, after the row for no information. The collective
    // activities below rely on this when they write kind + 1.
    for (int i = 1; i <= 7; ++i) a.field(i + 1).field(std::to_string(i)).field(kinds[i - 1]).end_row();
    a.finish();
    Copy ta(pg, "tb_dim_tipo_atendimento", {"co_seq_dim_tipo_atendimento", "nu_identificador", "ds_tipo_atendimento"});
    ta.field(1).null().field("NÃO INFORMADO").end_row();
    const char* atend[] = {"Consulta agendada programada", "Consulta agendada", "Escuta inicial",
                           "Consulta no dia", "Atendimento de urgência", "Demanda espontânea"};
    for (int i = 1; i <= 6; ++i) ta.field(i + 1).field(std::to_string(i)).field(atend[i - 1]).end_row();
    ta.finish();
    Copy sx(pg, "tb_dim_sexo", {"co_seq_dim_sexo", "sg_sexo", "ds_sexo"});
    sx.field(1).null().field("NÃO INFORMADO").end_row();
    sx.field(2).field("M").field("Masculino").end_row();
    sx.field(3).field("F").field("Feminino").end_row();
    sx.finish();
  }

  mark("unidades, equipes, profissionais e dimensoes");
  // --- persons
  struct Person {
    // A person may have up to three rows in tb_fat_cidadao_pec. The records written below point at
    // the last one, so a reader that wants the whole person has to join the rows through the
    // citizen or the documents.
    long fact;  // latest tb_fat_cidadao_pec key
    std::optional<std::string> cns, cpf;
    long unit;
    long birth = 0;  // day number
  };
  std::vector<Person> people;
  people.reserve(static_cast<std::size_t>(o.pessoas));
  {
    Copy ci(pg, "tb_cidadao", {"co_seq_cidadao", "no_cidadao", "nu_cpf", "nu_cns", "dt_nascimento", "no_sexo",
                               "st_desconhece_nome_mae", "co_unico_cidadao", "co_nacionalidade", "st_unificado",
                               "nu_micro_area", "st_ativo", "st_faleceu"});
    Copy fc(pg, "tb_fat_cidadao_pec", {"co_seq_fat_cidadao_pec", "co_cidadao", "nu_cns", "no_cidadao",
                                       "co_dim_tempo_nascimento", "co_dim_sexo", "st_faleceu", "nu_cpf_cidadao",
                                       "co_dim_unidade_saude_vinc", "co_dim_equipe_vinc"});
    Copy cad(pg, "tb_fat_cad_individual", {"co_seq_fat_cad_individual", "nu_cns", "dt_nascimento", "co_dim_unidade_saude",
                                           "co_dim_equipe", "co_dim_tempo", "co_dim_tempo_validade", "nu_micro_area",
                                           "st_ficha_inativa", "co_fat_cidadao_pec", "nu_cpf_cidadao", "no_nome",
                                           "co_dim_profissional", "co_dim_cbo", "st_recusa_cadastro"});
    long fact_id = 0, cad_id = 0;
    const std::vector<std::size_t> esf_teams = [&] {
      std::vector<std::size_t> v;
      for (std::size_t i = 0; i < teams.size(); ++i)
        if (teams[i].nu_ms == "70" && teams[i].unit <= units) v.push_back(i);
      return v;
    }();
    for (long p = 1; p <= o.pessoas; ++p) {
      // Persons go round the 70 teams of the municipality's own units in turn, so the teams end up
      // with nearly equal numbers and the outside unit has no registered persons.
      const Team& team = teams[esf_teams[static_cast<std::size_t>(p) % esf_teams.size()]];
      Person person{0, std::nullopt, std::nullopt, team.unit};
      // CNS and CPF are drawn independently, so about 10% lack the first, 15% the second and 1.5%
      // both. Readers that match persons by document meet each of these cases.
      if (rng.chance(0.90))
        person.cns = p % 3 ? cns_definitive_from(static_cast<std::uint64_t>(p) * 7919ULL + o.seed * 31ULL)
                           : cns_provisional_from(static_cast<std::uint64_t>(p) * 6007ULL + o.seed);
      if (rng.chance(0.85)) person.cpf = cpf_from(static_cast<std::uint64_t>(p) * 104723ULL + o.seed * 17ULL);
      std::string name = rng.pick(FIRST) + " " + rng.pick(LAST);
      if (rng.chance(0.05)) name = lower_ascii(name);
      const long birth = last_day - rng.below(90 * 365);
      person.birth = birth;
      // About one person in 200 gets 0 as the birth key in the fact row, which is no date, while
      // tb_cidadao and the registration keep the real birth date.
      const long birth_key = rng.chance(0.005) ? 0 : day_key(birth);
      const std::string sex = rng.chance(0.5) ? "MASCULINO" : "FEMININO";
      const std::string area = pad(1 + rng.below(12), 2);
      ci.field(p).field(name).opt(person.cpf).opt(person.cns).field(iso(birth)).field(sex).field(0)
          .field("c" + std::to_string(p)).field(1).field(0).field(area).field(1).field(0).end_row();
      const int facts = 1 + (rng.chance(0.10) ? 1 : 0) + (rng.chance(0.03) ? 1 : 0);
      // For about 2% of the persons the fact rows carry a null co_cidadao, although the row in
      // tb_cidadao exists. The flag is drawn once per person, so the fact rows of one person
      // agree.
      const bool without_citizen = rng.chance(0.02);
      for (int f = 0; f < facts; ++f) {
        ++fact_id;
        fc.field(fact_id);
        if (without_citizen) fc.null();
        else fc.field(p);
        fc.opt(person.cns).field(name).field(birth_key).field(sex == "MASCULINO" ? 2 : 3).field(0).opt(person.cpf)
            .field(team.unit + 1).field(team.id + 1).end_row();
      }
      person.fact = fact_id;
      ++cad_id;
      // Registrations fall in the first year of the history, but not before birth: someone born in
      // the third year is registered on the day of birth. One in ten ends its validity within the
      // last 900 days; the others use the open-ended key 30001231.
      const long registered = std::max(first_day + rng.below(365), birth);
      cad.field(cad_id).opt(person.cns).field(iso(birth)).field(team.unit + 1).field(team.id + 1)
          .field(day_key(registered)).field(rng.chance(0.9) ? 30001231 : day_key(last_day - rng.below(900)))
          .field(area).field(0).field(person.fact).opt(person.cpf).field(name).field(profs[team.profs[2]].id + 1)
          .field(cbo_dim("515105")).field(0).end_row();
      people.push_back(person);
    }
    out.pessoas = o.pessoas;
    // Citizens are sent before the fact rows that point at them, and those before the
    // registrations, so foreign keys hold when the schema has them from the start.
    ci.finish();
    out.cidadao_pec = fc.finish();
    out.cadastros = cad.finish();
  }
  mark("cidadaos, fatos cidadao e cadastros");
  // A day of the history the person has lived: a day drawn before the
  // person's birth moves, by the same draw, into the days since.
  auto lived = [&](const Person& person, long day) {
    // Reuses the draw instead of making a new one, so the random stream stays the same. With a
    // history from day 1000 to 2826 and a birth on day 2800, day 1500 becomes 2800 + 500 % 27,
    // which is 2814.
    if (day >= person.birth) return day;
    const long from = std::max(first_day, person.birth);
    return from + (day - first_day) % (last_day - from + 1);
  };

  // --- attendances
  std::vector<std::size_t> emulti_teams, esb_teams;
  for (std::size_t i = 0; i < teams.size(); ++i) {
    if (teams[i].nu_ms == "72") emulti_teams.push_back(i);
    if (teams[i].nu_ms == "71") esb_teams.push_back(i);
  }
  // Returns the first match in creation order, so of a unit's two 70 teams it is the first that
  // comes back. The pointer refers into the teams list, which must not grow while it is in use.
  auto team_of_unit = [&](long unit, const std::string& ms) -> const Team* {
    for (const auto& t : teams)
      if (t.unit == unit && t.nu_ms == ms) return &t;
    return nullptr;
  };
  std::vector<std::string> shared_forms;  // uuids of shared eMulti attendances
  {
    Copy ai(pg, "tb_fat_atendimento_individual",
            {"co_seq_fat_atd_ind", "co_dim_profissional_1", "co_dim_profissional_2", "co_dim_cbo_1", "co_dim_cbo_2",
             "co_dim_unidade_saude_1", "co_dim_unidade_saude_2", "co_dim_equipe_1", "co_dim_equipe_2", "co_dim_tempo",
             "nu_uuid_ficha", "nu_cns", "co_dim_tipo_atendimento", "ds_filtro_ciaps", "ds_filtro_cids",
             "co_fat_cidadao_pec", "nu_cpf_cidadao", "nu_pressao_sistolica", "nu_pressao_diastolica", "nu_peso",
             "nu_altura", "st_conduta_manter_observacao", "co_dim_prof_finalizador_obs", "co_dim_cbo_finalizador_obs",
             "co_dim_ubs_finalizador_obs", "co_dim_equipe_finalizador_obs", "co_dim_tp_particip_cidadao",
             "co_dim_tp_particip_prof_conv", "st_nasf", "co_mchat_risco", "co_mchat_rf_risco"});
    long id = 0;
    // Writes one attendance and returns the uuid of its form. Without a second professional the
    // four second columns get key 1, the row for no information, rather than NULL. The uuid joins
    // the seed and the row number, f7-1 being the first for seed 7.
    auto row = [&](const Person& person, const Prof& p1, const Prof* p2, long day) {
      ++id;
      const std::string uuid = "f" + std::to_string(o.seed) + "-" + std::to_string(id);
      ai.field(id).field(p1.id + 1).field(p2 ? p2->id + 1 : 1).field(cbo_dim(p1.cbo)).field(p2 ? cbo_dim(p2->cbo) : 1)
          .field(p1.unit + 1).field(p2 ? p2->unit + 1 : 1).field(p1.team + 1).field(p2 ? p2->team + 1 : 1)
          .field(day_key(day)).field(uuid).opt(person.cns).field(2 + rng.below(6))
          .field(rng.chance(0.3) ? "|A98|T90|" : "|K86|").field(rng.chance(0.2) ? "|I10|E119|" : "|Z000|")
          .field(person.fact).opt(person.cpf).field(110 + rng.below(50)).field(70 + rng.below(25))
          .field(std::to_string(50 + rng.below(50)) + ".5").field("1.6" + std::to_string(rng.below(10)))
          .field(0).field(1).field(1).field(1).field(1).field(1).field(1).field(0).field(1).field(1).end_row();
      return uuid;
    };
    for (long p = 0; p < o.pessoas; ++p) {
      const Person& person = people[static_cast<std::size_t>(p)];
      // Not null here, as each unit gets its 70 teams and persons belong to units of the
      // municipality. The visits go to the unit's first team even when the person is registered
      // with the second.
      const Team* esf = team_of_unit(person.unit, "70");
      const int visits = static_cast<int>(rng.below(9));  // about 0.8 a year over five years
      for (int v = 0; v < visits; ++v)
        row(person, profs[esf->profs[rng.below(2)]], nullptr, lived(person, first_day + rng.below(n_days)));
      const Team* em = team_of_unit(person.unit, "72");
      if (em && rng.chance(0.15)) {
        const int n = 1 + static_cast<int>(rng.below(25));
        for (int v = 0; v < n; ++v) {
          const Prof& p1 = profs[em->profs[rng.below(static_cast<long>(em->profs.size()))]];
          const Prof* p2 = nullptr;
          if (rng.chance(0.2)) p2 = rng.chance(0.5) ? &profs[esf->profs[0]] : &profs[em->profs[0]];
          // The second professional has to differ from the first. The two can coincide only when
          // both are the first member of the 72 team, and the second member of the 70 team then
          // takes the place.
          if (p2 && p2->id == p1.id) p2 = &profs[esf->profs[1]];
          std::string uuid = row(person, p1, p2, lived(person, first_day + rng.below(n_days)));
          if (p2) shared_forms.push_back(uuid);
        }
      }
    }
    out.atendimentos = ai.finish();
  }
  mark("atendimentos individuais");
  {
    Copy ao(pg, "tb_fat_atendimento_odonto",
            {"co_seq_fat_atd_odnt", "co_dim_profissional_1", "co_dim_profissional_2", "co_dim_cbo_1", "co_dim_cbo_2",
             "co_dim_unidade_saude_1", "co_dim_unidade_saude_2", "co_dim_equipe_1", "co_dim_equipe_2", "co_dim_tempo",
             "nu_uuid_ficha", "nu_cns", "co_fat_cidadao_pec", "nu_cpf_cidadao", "ds_filtro_procedimentos",
             "co_dim_tp_particip_cidadao", "co_dim_tp_particip_prof_conv"});
    long id = 0;
    for (long p = 0; p < o.pessoas; ++p) {
      const Person& person = people[static_cast<std::size_t>(p)];
      if (!rng.chance(0.3)) continue;
      const Team* esb = team_of_unit(person.unit, "71");
      const Team* em = team_of_unit(person.unit, "72");
      const int n = 1 + static_cast<int>(rng.below(3));
      for (int v = 0; v < n; ++v) {
        ++id;
        const Prof& d = profs[esb->profs[0]];
        // One attendance in ten is shared with one of the first three members of the unit's 72
        // team. In units without such a team the short circuit leaves out the draw as well.
        const Prof* other = (em && rng.chance(0.1)) ? &profs[em->profs[rng.below(3)]] : nullptr;
        ao.field(id).field(d.id + 1).field(other ? other->id + 1 : 1).field(cbo_dim(d.cbo)).field(other ? cbo_dim(other->cbo) : 1)
            .field(d.unit + 1).field(other ? other->unit + 1 : 1).field(d.team + 1).field(other ? other->team + 1 : 1)
            .field(day_key(lived(person, first_day + rng.below(n_days)))).field("o" + std::to_string(id)).opt(person.cns)
            .field(person.fact).opt(person.cpf).field("|0101020058|0307010031|").field(1).field(1).end_row();
      }
    }
    out.odonto = ao.finish();
  }
  mark("atendimentos odontologicos");
  {
    Copy atv(pg, "tb_fat_atividade_coletiva",
             {"co_seq_fat_atividade_coletiva", "co_dim_unidade_saude", "co_dim_equipe", "co_dim_profissional",
              "co_dim_cbo", "co_dim_tempo", "nu_uuid_ficha", "nu_participantes", "co_dim_tipo_atividade",
              "ds_filtro_tema_reuniao", "ds_filtro_tema_para_saude", "ds_filtro_public_alvo", "ds_filtro_pratica_em_saude"});
    Copy part(pg, "tb_fat_atvdd_coletiva_part",
              {"co_seq_fat_atvdd_cltv_part", "co_fat_atividade_coletiva", "co_dim_unidade_saude", "co_dim_equipe",
               "co_dim_profissional", "co_dim_cbo", "co_dim_tempo", "co_dim_tipo_atividade", "nu_participante_cns",
               "co_fat_cidadao_pec", "nu_cpf_participante"});
    Copy pp(pg, "tb_fat_atvdd_coletiva_propart",
            {"co_seq_fat_atvdd_cltv_propart", "co_fat_atividade_coletiva", "co_dim_unidade_saude", "co_dim_equipe",
             "co_dim_profissional", "co_dim_cbo", "co_dim_tempo", "co_dim_profssinal_participante", "co_dim_cbo_participante"});
    long id = 0, part_id = 0, pp_id = 0;
    // Activities per year for each 72 team, multiplied by 5 below for the whole history. Up to
    // 7799 persons the minimum of 12 applies, giving 60 per team; 60000 persons give 100 a year
    // and 500 in all.
    const long per_team = std::max(12L, o.pessoas / 600);
    for (std::size_t ti : emulti_teams) {
      const Team& em = teams[ti];
      const Team* esf = team_of_unit(em.unit, "70");
      for (long k = 0; k < per_team * 5; ++k) {
        ++id;
        const long day = first_day + rng.below(n_days);
        const bool led_by_esf = esf && rng.chance(0.25);
        const Prof& lead = led_by_esf ? profs[esf->profs[1]] : profs[em.profs[rng.below(static_cast<long>(em.profs.size()))]];
        // One activity in five is a meeting, kind 1 to 3, and the rest are kinds 4 to 7. The split
        // matters below, where meetings alone carry a meeting theme and the other kinds have NULL
        // there.
        const long kind = rng.chance(0.2) ? 1 + rng.below(3) : 4 + rng.below(4);
        atv.field(id).field(lead.unit + 1).field(lead.team + 1).field(lead.id + 1).field(cbo_dim(lead.cbo))
            .field(day_key(day)).field("a" + std::to_string(id)).field(8).field(kind + 1)
            .opt(kind <= 3 ? std::optional<std::string>(rng.chance(0.5) ? "|05|" : "|01|") : std::nullopt).field("|16|").field("|1|").field("|21|").end_row();
        const int propart = 1 + static_cast<int>(rng.below(2));
        for (int q = 0; q < propart; ++q) {
          const Prof& pr = profs[em.profs[rng.below(static_cast<long>(em.profs.size()))]];
          // The leader is not listed as a participant of the same activity. The draw is not
          // repeated, so an activity may end with fewer participating professionals than drawn, or
          // none.
          if (pr.id == lead.id) continue;
          ++pp_id;
          pp.field(pp_id).field(id).field(pr.unit + 1).field(pr.team + 1).field(lead.id + 1).field(cbo_dim(lead.cbo))
              .field(day_key(day)).field(pr.id + 1).field(cbo_dim(pr.cbo)).end_row();
        }
        const int n = 3 + static_cast<int>(rng.below(10));
        for (int q = 0; q < n; ++q) {
          const Person& person = people[static_cast<std::size_t>(rng.below(o.pessoas))];
          if (person.birth > day) continue;  // not born yet
          ++part_id;
          part.field(part_id).field(id).field(lead.unit + 1).field(lead.team + 1).field(lead.id + 1).field(cbo_dim(lead.cbo))
              .field(day_key(day)).field(kind + 1).opt(person.cns).field(person.fact).opt(person.cpf).end_row();
        }
      }
    }
    // Activities first, since the participant rows of both kinds refer to their keys.
    out.atividades = atv.finish();
    out.participacoes = part.finish();
    pp.finish();
  }
  mark("atividades coletivas");
  {
    Copy cc(pg, "tb_fat_cuidado_compartilhado",
            {"co_seq_fat_cuidado_compartilhd", "co_dim_tempo", "co_dim_profissional_evolucao", "co_dim_cbo_evolucao",
             "co_dim_equipe_evolucao", "co_dim_unidade_saude_evolucao", "nu_cns_cidadao", "nu_cpf_cidadao",
             "co_fat_cidadao_pec", "nu_uuid_cuidado_compartilhado", "nu_uuid_ficha_origem", "st_executante"});
    long id = 0;
    for (long p = 0; p < o.pessoas; ++p) {
      const Person& person = people[static_cast<std::size_t>(p)];
      const Team* em = team_of_unit(person.unit, "72");
      if (!em || !rng.chance(0.06)) continue;
      const int answers = 1 + (rng.chance(0.15) ? 1 : 0);
      const std::string care = "cc" + std::to_string(o.seed) + "-" + std::to_string(p);
      // About one case in ten starts from a form shared by two professionals, picked from the
      // attendances above. The others get a made-up origin beginning with x, which matches no form
      // written here, as those begin with f, o or a.
      const std::string origin = !shared_forms.empty() && rng.chance(0.1) ? rng.pick(shared_forms) : "x" + care;
      const long day = lived(person, first_day + rng.below(n_days));
      // The answers of one case share the care uuid, and the second, present in about 15% of
      // cases, is dated one day later. A count of cases therefore has to group by that uuid
      // instead of counting rows.
      for (int a = 0; a < answers; ++a) {
        ++id;
        const Prof& pr = profs[em->profs[rng.below(static_cast<long>(em->profs.size()))]];
        cc.field(id).field(day_key(day + a)).field(pr.id + 1).field(cbo_dim(pr.cbo)).field(pr.team + 1)
            .field(pr.unit + 1).opt(person.cns).opt(person.cpf).field(person.fact).field(care).field(origin)
            .field(rng.chance(0.9) ? 1 : 0).end_row();
      }
    }
    out.cuidados = cc.finish();
  }
  // The report extensions: the panel's fixed dimension rows first; the
  // others find theirs by value or number after the rows already written.
  mark("cuidados compartilhados");
  // The extensions fill their tables with INSERT ... SELECT over the rows
  // above: statistics of them let the planner join by hash instead of
  // nested loops over tables it takes for empty.
  run_side_by_side(dbname, analyze_by_table(pg), kSideBySide);
  mark("ANALYZE das tabelas copiadas");
  extend_synthetic_production_panel(dbname, o);
  mark("painel de producao");
  extend_synthetic_cad_acomp(dbname, o);
  mark("cadastro e acompanhamento");
  add_c1_c3_records(dbname, o.end_date);
  mark("C1-C3");
  add_care_line_records(dbname, o.end_date);
  mark("linhas de cuidado");
  // Runs on the main connection itself, unlike the neighbouring extensions, which receive the
  // database name.
  add_synthetic_cds(pg.c, o.seed, o.end_date);
  mark("CDS");
  extend_synthetic_oral_health(dbname, o);
  mark("saude bucal");
  // The complete part: the vaccination extension under the bond table's
  // current name, then what the other areas read, drawn from the rows above
  // (fresh statistics first: the extensions filled tables that were empty).
  std::vector<std::string> vaccination_indexes;
  if (o.complete) {
    fill_synthetic_vaccination(dbname, o.seed, o.end_date, BondTable::ods_561);
    mark("vacinacao e folha de ponto");
    run_side_by_side(dbname, analyze_by_table(pg), kSideBySide);
    mark("ANALYZE das extensoes");
    compose_complete_municipality(dbname, o, mark);
    const auto& panel = production_panel_pec_indexes();
    // Statements already in the production panel's index list are left out, so the vaccination
    // list does not repeat them. The result is declared outside the block because the index step
    // below takes its address.
    for (const auto& sql : synthetic_vaccination_indexes(BondTable::ods_561))
      if (std::find(panel.begin(), panel.end(), sql) == panel.end()) vaccination_indexes.push_back(sql);
  }
  // Indexes of different tables are built side by side, as is the ANALYZE
  // of each table.
  if (o.with_indexes)
    run_side_by_side(dbname,
                     indexes_by_table({&pec_report_indexes(), &synthetic_oral_health_indexes(),
                                       o.complete ? &complete_pec_indexes() : nullptr,
                                       o.complete ? &vaccination_indexes : nullptr}),
                     kSideBySide);
  mark("indices");
  // Repeated after the last bulk fill so that the planner's statistics describe the final rows,
  // including tables the extensions filled after the earlier ANALYZE.
  run_side_by_side(dbname, analyze_by_table(pg), kSideBySide);
  mark("ANALYZE");
  // Without the complete part, vaccination is generated here, after the common indexes and
  // statistics. The complete path has already filled it above, and running both would write it
  // twice.
  if (o.with_vaccination && !o.complete) {
    generate_synthetic_vaccination(dbname, o.seed, o.end_date);
    mark("vacinacao e folha de ponto");
  }
  if (o.complete && o.with_foreign_keys && o.create_schema) {
    // Adding a constraint makes the server check the rows already present, so this is also the
    // point where a record pointing at a missing row would be detected. It applies to a complete
    // municipality when both the schema and the foreign keys were asked for.
    pg.exec(pec_reference_foreign_keys(complete_pec_tables()));
    mark("chaves estrangeiras");
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return out;
}

}  // namespace quorvel::testing
