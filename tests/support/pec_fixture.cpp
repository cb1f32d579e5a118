/*
 * Creates a temporary PostgreSQL database with PEC tables and fills it with made-up health units,
 * teams, professionals and allocations. The constructor runs one script of tables, indexes and
 * catalogue rows, and the generator relies on the catalogue keys fixed there. Generation collects
 * its rows as SQL text, takes its random choices from one seeded engine and sends everything as a
 * single transaction. The key counters belong to the database object, so a later call adds to the
 * rows already there.
 */
#include "support/pec_fixture.hpp"

#include <libpq-fe.h>

#include <array>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "support/pec_schema.hpp"

namespace quorvel::testing {

namespace {

// The fixed catalogues of a PEC, as its installation ships them: team types
// (the current federal codes, an older riverside code and a code the federal
// catalogue of the system does not hold) and the CBO occupations the
// allocations use.
// Lookups of the allocations by professional and by team, as the readers use them.
constexpr const char* INDEXES = R"SQL(
CREATE INDEX IF NOT EXISTS in_lotacao_co_prof ON public.tb_lotacao (co_prof);
CREATE INDEX IF NOT EXISTS in_lotacao_co_equipe ON public.tb_lotacao (co_equipe);
)SQL";

// The keys are written out because generate_municipality uses them as plain numbers: team types 1
// to 3, 7 and 8, and all eight occupations. Renumbering a row here changes what the generated
// teams mean without raising an error.
constexpr const char* CATALOGUES = R"SQL(
INSERT INTO public.tb_tipo_equipe (co_seq_tipo_equipe, sg_tipo_equipe, no_tipo_equipe, nu_ms) VALUES
    (1, 'ESF', 'EQUIPE DE SAÚDE DA FAMÍLIA', '70'),
    (2, 'EAP', 'EQUIPE DE ATENÇÃO PRIMÁRIA', '76'),
    (3, 'ESB', 'EQUIPE DE SAÚDE BUCAL', '71'),
    (4, 'EMULTI', 'EQUIPE MULTIPROFISSIONAL', '72'),
    (5, 'ECR', 'EQUIPE DE CONSULTÓRIO NA RUA', '73'),
    (6, 'EAPP', 'EQUIPE DE ATENÇÃO PRIMÁRIA PRISIONAL', '74'),
    (7, 'ESFR', 'EQUIPE DE SAÚDE DA FAMÍLIA RIBEIRINHA', '12'),
    (8, 'EAB1', 'EQUIPE DE ATENÇÃO BÁSICA TIPO I', '16')
ON CONFLICT DO NOTHING;
INSERT INTO public.tb_cbo (co_cbo, co_cbo_2002, no_cbo, no_cbo_filtro, st_disponivel_lotacao) VALUES
    (1, '225142', 'MÉDICO DA ESTRATÉGIA DE SAÚDE DA FAMÍLIA', 'medico da estrategia de saude da familia', 1),
    (2, '223565', 'ENFERMEIRO DA ESTRATÉGIA DE SAÚDE DA FAMÍLIA', 'enfermeiro da estrategia de saude da familia', 1),
    (3, '322245', 'TÉCNICO DE ENFERMAGEM DA ESTRATÉGIA DE SAÚDE DA FAMÍLIA',
        'tecnico de enfermagem da estrategia de saude da familia', 1),
    (4, '515105', 'AGENTE COMUNITÁRIO DE SAÚDE', 'agente comunitario de saude', 1),
    (5, '223293', 'CIRURGIÃO-DENTISTA DA ESTRATÉGIA DE SAÚDE DA FAMÍLIA',
        'cirurgiao-dentista da estrategia de saude da familia', 1),
    (6, '322425', 'TÉCNICO EM SAÚDE BUCAL DA ESTRATÉGIA DE SAÚDE DA FAMÍLIA',
        'tecnico em saude bucal da estrategia de saude da familia', 1),
    (7, '225125', 'MÉDICO CLÍNICO', 'medico clinico', 1),
    (8, '223505', 'ENFERMEIRO', 'enfermeiro', 1)
ON CONFLICT DO NOTHING;
)SQL";

// Names as the PEC keeps them: upper case, with their accents.
constexpr std::array<const char*, 20> NOMES{
    "ANA",    "BRUNO",  "CÁSSIA",  "DANIEL", "EDUARDA", "FÁBIO",   "GABRIELA", "HUGO",   "ISABEL", "JOÃO",
    "KARINA", "LUCAS",  "MARIANA", "NATÃ",   "OLÍVIA",  "PEDRO",   "QUITÉRIA", "RAFAEL", "SOFIA",  "TIAGO"};
constexpr std::array<const char*, 16> SOBRENOMES{"SILVA",   "SANTOS",   "OLIVEIRA", "SOUZA", "RODRIGUES", "FERREIRA",
                                                 "ALVES",   "PEREIRA",  "LIMA",     "GOMES", "CONCEIÇÃO", "RIBEIRO",
                                                 "MARTINS", "CARVALHO", "ARAÚJO",   "BARBOSA"};
constexpr std::array<const char*, 8> BAIRROS{"CENTRO", "VILA NOVA", "JARDIM AMÉRICA", "SÃO JOSÉ",
                                             "BOA VISTA", "PLANALTO", "ALTO ALEGRE", "BELA VISTA"};

// All draws share one engine, so the sequence of calls is part of the result: an added, removed or
// reordered draw can change every later value for the same seed.
struct Gen {
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}
  std::uint64_t below(std::uint64_t n) { return rng() % n; }
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
  std::string digits(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + below(10));
    return s;
  }
  std::string name() {
    return std::string(NOMES[below(NOMES.size())]) + " " + SOBRENOMES[below(SOBRENOMES.size())] + " " +
           SOBRENOMES[below(SOBRENOMES.size())];
  }
  // A CPF with valid check digits.
  std::string cpf() {
    std::string s = digits(9);
    for (int round = 0; round < 2; ++round) {
      // Weights end at 2 on the last digit, starting from 10 in the first round and from 11 in the
      // second, which includes the digit just added. For 111444777 the sums are 162 and 204; 1620
      // % 11 = 3 and 2040 % 11 = 5, so the result ends in 35.
      int sum = 0, weight = static_cast<int>(s.size()) + 1;
      for (char c : s) sum += (c - '0') * weight--;
      int d = (sum * 10) % 11;
      s += static_cast<char>('0' + (d == 10 ? 0 : d));
    }
    return s;
  }
  // A CNS of either series: definitive (1 or 2, built from an 11-digit PIS
  // as the card issuer does) or provisional (7, 8 or 9, weighted sum a
  // multiple of 11).
  std::string cns() {
    if (chance(50)) {
      const std::string pis = std::string(1, static_cast<char>('1' + below(2))) + digits(10);
      int sum = 0;
      // Weights run from 15 down to 5. The zeros of the suffix 000 add nothing and the check digit
      // has weight 1, so dv tops the sum up to a multiple of 11.
      for (int i = 0; i < 11; ++i) sum += (pis[static_cast<std::size_t>(i)] - '0') * (15 - i);
      int dv = 11 - sum % 11;
      if (dv == 11) dv = 0;
      if (dv != 10) return pis + "000" + static_cast<char>('0' + dv);
      // Reached when dv is 10, that is when the sum leaves remainder 1. The suffix 001 puts a 1 at
      // weight 2, so the remainder becomes 3 and the digit 8.
      sum += 2;
      dv = 11 - sum % 11;
      if (dv == 11) dv = 0;
      return pis + "001" + static_cast<char>('0' + dv);
    }
    for (;;) {
      std::string s = std::string(1, static_cast<char>('7' + below(3))) + digits(13);
      int sum = 0;
      for (int i = 0; i < 14; ++i) sum += (s[static_cast<std::size_t>(i)] - '0') * (15 - i);
      // A remainder of 4 gives 7, and 0 gives 0 through the outer modulo. A remainder of 1 would
      // need the digit 10, so the whole number is drawn again, which uses up more engine values.
      int d = (11 - sum % 11) % 11;
      if (d < 10) return s + static_cast<char>('0' + d);
    }
  }
};

// Makes an SQL literal by doubling each single quote: D'AVILA becomes 'D''AVILA'. A NULL must be
// added without this function, or it would be stored as text.
std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string pad(std::uint64_t v, int width) {
  std::string s = std::to_string(v);
  while (static_cast<int>(s.size()) < width) s = "0" + s;
  return s;
}

}  // namespace

const std::vector<std::string>& pec_fixture_tables() {
  static const std::vector<std::string> tables = {"tb_tipo_equipe", "tb_unidade_saude", "tb_equipe", "tb_prof",
                                                  "tb_cbo",         "tb_lotacao",       "tb_ator_papel"};
  return tables;
}

std::string pec_schema_sql(PecTables tables) {
  const std::vector<std::string> wanted = tables == PecTables::whole_reference ? std::vector<std::string>{}
                                                                               : pec_fixture_tables();
  // The indexes and catalogue rows need the tables, so the DDL comes first. It brings the foreign
  // keys too, so the rows inserted later are checked against them.
  return pec_reference_ddl(wanted, true) + INDEXES + CATALOGUES;
}

PecDatabase::PecDatabase(const std::string& prefix, PecTables tables) : db_(prefix) { db_.exec(pec_schema_sql(tables)); }

// Each call opens its own connection, so it sees committed rows but no temporary tables or session
// settings of earlier calls.
std::string PecDatabase::scalar(const std::string& sql) const {
  auto params = pg_params();
  params["dbname"] = name();
  std::vector<const char*> keys, vals;
  for (auto& [k, v] : params) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  PGconn* c = PQconnectdbParams(keys.data(), vals.data(), 0);
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("PEC test database connection failed: " + msg);
  }
  PGresult* r = PQexec(c, sql.c_str());
  std::string out;
  // Only a result set counts as success: a statement that returns none, such as a plain INSERT,
  // ends in the throw below.
  bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  std::string msg = PQresultErrorMessage(r);
  if (ok && PQntuples(r) > 0 && PQnfields(r) > 0 && !PQgetisnull(r, 0, 0)) out = PQgetvalue(r, 0, 0);
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error(msg);
  return out;
}

long long PecDatabase::count(const std::string& table) const {
  // The name is appended unquoted after the schema, so pass tb_prof and not public.tb_prof.
  return std::stoll(scalar("SELECT COUNT(*) FROM public." + table));
}

std::map<std::string, std::string> PecDatabase::keywords() const {
  auto p = pg_params();
  p["dbname"] = name();
  return p;
}

nlohmann::ordered_json PecDatabase::settings(bool active) const {
  auto p = pg_params();
  nlohmann::ordered_json r;
  r["descricao"] = "e-SUS APS";
  // pg_params leaves out empty settings, so count tells whether the URI gave a value or the
  // fallback applies.
  r["host"] = p.count("host") ? p["host"] : "localhost";
  r["port"] = p.count("port") ? std::stoi(p["port"]) : 5432;
  r["sslmode"] = "disable";
  r["dbname"] = name();
  r["username"] = p.count("user") ? p["user"] : "";
  r["password"] = p.count("password") ? p["password"] : "";
  r["active"] = active;
  return r;
}

// The row lists grow side by side while the units are walked and are written table by table
// afterwards. The returned counts are kept along the way, not read back. A second call continues
// the keys, and with them the codes and numbered names, even under the same seed.
PecMunicipality PecDatabase::generate_municipality(int size, std::uint64_t seed) {
  Gen g(seed);
  PecMunicipality m;
  m.size = size;
  m.seed = seed;
  // One transaction holds all the inserts, so a failure in one of them leaves none of the rows.
  std::string sql = "BEGIN;\n";
  std::vector<std::string> units, teams, profs, allocs, roles;
  std::vector<std::pair<long long, long long>> written_teams;  // team, unit
  std::vector<std::string> cpfs;                                // CPFs given so far
  const std::uint64_t cnes_base = g.below(1000000);
  const std::uint64_t ine_base = g.below(100000000ULL);

  // One in three codes has leading zeros, as CNES and INE numbers often do.
  auto cnes_of = [&](long long unit) {
    const auto u = static_cast<std::uint64_t>(unit);
    // The two ranges cannot meet: every third unit gets a number below 1000000, padded to a
    // leading zero, and the others get 1000000 to 9999999. With a base of 123456, unit 3 becomes
    // 0123459 and unit 1 becomes 1864193.
    return pad(u % 3 == 0 ? (cnes_base + u) % 1000000 : 1000000 + (cnes_base * 7 + u) % 9000000, 7);
  };
  auto ine_of = [&](long long team) {
    const auto t = static_cast<std::uint64_t>(team);
    return pad(t % 3 == 0 ? (ine_base + t) % 100000000ULL : 1000000000ULL + (ine_base * 7 + t) % 9000000000ULL, 10);
  };
  auto add_alloc = [&](long long prof, int cbo, std::optional<long long> team, long long unit) {
    const bool inactive = g.chance(8);
    const long long id = next_alloc_++;
    // 1 + below(9) keeps the month to one digit, 01 to 09, behind the fixed 0.
    const std::string end = inactive ? q("2024-0" + std::to_string(1 + g.below(9)) + "-15 00:00:00") : "NULL";
    allocs.push_back("(" + std::to_string(id) + ", " + std::to_string(cbo) + ", " +
                     (team ? std::to_string(*team) : std::string("NULL")) + ", " + std::to_string(prof) + ", " +
                     std::to_string(unit) + ", " + end + ")");
    // Every allocation is an actor role of the professional under the same key.
    roles.push_back("(" + std::to_string(id) + ", 'LOTACAO', " + std::to_string(prof) + ", " + (inactive ? "0" : "1") +
                    ")");
    ++m.allocations;
    if (!inactive) ++m.active_allocations;
    if (!team) ++m.allocations_without_team;
  };
  auto add_prof = [&]() {
    const long long id = next_prof_++;
    const std::string nome = g.name();
    // Some professionals have no CPF; a few were registered twice under one CPF.
    std::string cpf = "NULL";
    // About 4 in 100 get no CPF and about 3 in 100 of the rest reuse one. The empty test keeps
    // below from dividing by 0 while no CPF has been given yet.
    if (g.chance(4)) {
      ++m.professionals_without_cpf;
    } else if (!cpfs.empty() && g.chance(3)) {
      cpf = q(cpfs[g.below(cpfs.size())]);
      ++m.repeated_cpfs;
    } else {
      cpfs.push_back(g.cpf());
      cpf = q(cpfs.back());
    }
    const std::string cns = g.chance(5) ? "NULL" : q(g.cns());
    const std::string social = g.chance(5) ? q(std::string(NOMES[g.below(NOMES.size())]) + " " +
                                               SOBRENOMES[g.below(SOBRENOMES.size())])
                                           : "NULL";
    profs.push_back("(" + std::to_string(id) + ", " + q(nome) + ", " + social + ", " + q(nome) + ", " + cns + ", " + cpf +
                    ")");
    ++m.professionals;
    return id;
  };

  // With size 0 no row is collected and the script is an empty transaction. u restarts at 0 in
  // each call, so the forced closure falls on the 20th unit, the 40th and so on; fewer than 20
  // units may all be open.
  for (int u = 0; u < size; ++u) {
    const long long unit = next_unit_++;
    // About one unit in ten is closed, at least one in every twenty.
    const bool unit_active = !(g.chance(8) || u % 20 == 19);
    const std::string bairro = BAIRROS[g.below(BAIRROS.size())];
    const std::string nome_unidade = "UBS " + bairro + " " + std::to_string(unit);
    units.push_back("(" + std::to_string(unit) + ", " + q(cnes_of(unit)) + ", " + (unit_active ? "1" : "0") + ", " +
                    q(nome_unidade) + ", " + q(nome_unidade) + ", " +
                    q("RUA " + std::string(SOBRENOMES[g.below(16)])) + ", " + q(std::to_string(1 + g.below(999))) +
                    ", " + q(bairro) + ", " + q(bairro) + ")");
    ++m.units;
    if (!unit_active) ++m.inactive_units;
    // One family team per unit; a primary-care or an oral-health team in some.
    std::vector<int> kinds{1};
    if (g.chance(30)) kinds.push_back(2);
    if (g.chance(40)) kinds.push_back(3);
    for (const int kind : kinds) {
      const long long team = next_team_++;
      // A closed unit makes its teams inactive without a draw; in an open one about one team in
      // ten is inactive.
      const bool active = unit_active && !g.chance(10);
      // Some family teams still carry a type the federal catalogue no longer
      // has: the older riverside code or a basic-care code.
      int type = kind;
      // Only type changes while kind stays 1, so such a team keeps its ESF name and the family
      // occupations. The second chance is drawn only after the first fails, which leaves type 8
      // about 4.5 in 100.
      if (kind == 1 && g.chance(10)) type = 7;
      else if (kind == 1 && g.chance(5)) type = 8;
      if (type > 6) ++m.teams_outside_catalogue;
      const std::string sigla = kind == 1 ? "ESF" : kind == 2 ? "EAP" : "ESB";
      const std::string nome_equipe = sigla + " " + bairro + " " + std::to_string(team);
      teams.push_back("(" + std::to_string(team) + ", " + q(ine_of(team)) + ", " + (active ? "1" : "0") + ", " +
                      std::to_string(unit) + ", " + std::to_string(type) + ", " + q("AREA " + pad(team, 3)) + ", " +
                      q(nome_equipe) + ", " + q(nome_equipe) + ")");
      ++m.teams;
      if (active) ++m.active_teams;
      std::vector<int> cbos;
      if (kind == 1) {
        // These are tb_cbo keys, one professional for each entry. The loop adds 2 to 6 entries of
        // key 4, so a family team has 5 to 9 members.
        cbos = {1, 2, 3};
        for (std::uint64_t i = 0, n = 2 + g.below(5); i < n; ++i) cbos.push_back(4);
      } else if (kind == 2) {
        cbos = {7, 8};
      } else {
        cbos = {5, 6};
      }
      for (const int cbo : cbos) {
        const long long prof = add_prof();
        add_alloc(prof, cbo, team, unit);
        // Some professionals also work in another team already written.
        if (g.chance(10) && !written_teams.empty()) {
          // The current team joins written_teams only after this loop, so the second allocation is
          // always in a different team, though perhaps in the same unit.
          const auto& [other_team, other_unit] = written_teams[g.below(written_teams.size())];
          add_alloc(prof, cbo, other_team, other_unit);
        }
      }
      written_teams.emplace_back(team, unit);
    }
    // Half of the units also have a professional allocated to the unit alone.
    if (g.chance(50)) add_alloc(add_prof(), g.chance(50) ? 7 : 8, std::nullopt, unit);
  }

  // Splits the rows into statements of at most 500: 1200 rows give 500, 500 and 200. An empty list
  // adds no statement, since VALUES needs at least one row.
  auto insert = [&](const std::string& head, const std::vector<std::string>& rows) {
    for (std::size_t i = 0; i < rows.size(); i += 500) {
      sql += head;
      for (std::size_t j = i; j < rows.size() && j < i + 500; ++j) sql += (j == i ? "\n  " : ",\n  ") + rows[j];
      sql += ";\n";
    }
  };
  // Units go before teams, and teams and professionals before allocations, so that the keys a row
  // refers to are already there.
  insert("INSERT INTO public.tb_unidade_saude (co_seq_unidade_saude, nu_cnes, st_ativo, no_unidade_saude, "
         "no_unidade_saude_filtro, ds_logradouro, nu_numero, no_bairro, no_bairro_filtro) VALUES",
         units);
  insert("INSERT INTO public.tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, tp_equipe, ds_area, "
         "no_equipe, no_equipe_filtro) VALUES",
         teams);
  insert("INSERT INTO public.tb_prof (co_seq_prof, no_civil_profissional, no_social_profissional, "
         "no_profissional_filtro, nu_cns, nu_cpf) VALUES",
         profs);
  insert("INSERT INTO public.tb_lotacao (co_ator_papel, co_cbo, co_equipe, co_prof, co_unidade_saude, "
         "dt_desativacao_lotacao) VALUES",
         allocs);
  insert("INSERT INTO public.tb_ator_papel (co_seq_ator_papel, no_tipo_ator_papel, co_prof, st_ativo) VALUES", roles);
  sql += "COMMIT;\n";
  db_.exec(sql);
  return m;
}

}  // namespace quorvel::testing
