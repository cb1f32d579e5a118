#include "support/pec_fixture.hpp"

#include <libpq-fe.h>

#include <array>
#include <iterator>
#include <random>
#include <stdexcept>
#include <vector>

namespace quorvel::testing {

namespace {

constexpr const char* SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS public.tb_tipo_equipe (
    co_seq_tipo_equipe bigint PRIMARY KEY,
    no_tipo_equipe varchar,
    nu_ms varchar,
    sg_tipo_equipe varchar,
    tp_equipe bigint
);
CREATE TABLE IF NOT EXISTS public.tb_unidade_saude (
    co_seq_unidade_saude bigint PRIMARY KEY,
    co_localidade_endereco bigint,
    ds_logradouro text,
    no_bairro varchar,
    no_unidade_saude varchar,
    nu_cnes varchar,
    nu_numero varchar
);
CREATE TABLE IF NOT EXISTS public.tb_equipe (
    co_seq_equipe bigint PRIMARY KEY,
    co_equipe_ref bigint,
    co_unidade_saude bigint,
    ds_area text,
    no_equipe varchar,
    no_equipe_ref varchar,
    nu_ine varchar,
    st_ativo integer,
    tp_equipe bigint
);
CREATE TABLE IF NOT EXISTS public.tb_prof (
    co_seq_prof bigint PRIMARY KEY,
    co_usuario bigint,
    no_civil_profissional varchar,
    no_profissional_filtro varchar,
    no_social_profissional varchar,
    nu_cns varchar,
    nu_cpf varchar
);
CREATE TABLE IF NOT EXISTS public.tb_cbo (
    co_cbo bigint PRIMARY KEY,
    co_cbo_2002 varchar,
    no_cbo varchar,
    nu_cbo varchar
);
CREATE TABLE IF NOT EXISTS public.tb_lotacao (
    co_ator_papel bigint PRIMARY KEY,
    co_cbo bigint,
    co_equipe bigint,
    co_prof bigint,
    co_unidade_saude bigint,
    dt_desativacao_lotacao timestamp
);
CREATE INDEX IF NOT EXISTS in_lotacao_co_prof ON public.tb_lotacao (co_prof);
CREATE INDEX IF NOT EXISTS in_lotacao_co_equipe ON public.tb_lotacao (co_equipe);
INSERT INTO public.tb_tipo_equipe (co_seq_tipo_equipe, no_tipo_equipe, nu_ms, sg_tipo_equipe, tp_equipe) VALUES
    (1, 'EQUIPE DE SAUDE DA FAMILIA', '70', 'ESF', 1),
    (2, 'EQUIPE DE ATENCAO PRIMARIA', '76', 'EAP', 2),
    (3, 'EQUIPE DE SAUDE BUCAL', '71', 'ESB', 3),
    (4, 'EQUIPE MULTIPROFISSIONAL', '72', 'EMULTI', 4),
    (5, 'EQUIPE DE CONSULTORIO NA RUA', '73', 'ECR', 5),
    (6, 'EQUIPE DE ATENCAO PRIMARIA PRISIONAL', '74', 'EAPP', 6)
ON CONFLICT DO NOTHING;
INSERT INTO public.tb_cbo (co_cbo, co_cbo_2002, no_cbo, nu_cbo) VALUES
    (1, '225142', 'MEDICO DA ESTRATEGIA DE SAUDE DA FAMILIA', '225142'),
    (2, '223565', 'ENFERMEIRO DA ESTRATEGIA DE SAUDE DA FAMILIA', '223565'),
    (3, '322245', 'TECNICO DE ENFERMAGEM DA ESTRATEGIA DE SAUDE DA FAMILIA', '322245'),
    (4, '515105', 'AGENTE COMUNITARIO DE SAUDE', '515105'),
    (5, '223293', 'CIRURGIAO-DENTISTA DA ESTRATEGIA DE SAUDE DA FAMILIA', '223293'),
    (6, '322425', 'TECNICO EM SAUDE BUCAL DA ESTRATEGIA DE SAUDE DA FAMILIA', '322425'),
    (7, '225125', 'MEDICO CLINICO', '225125'),
    (8, '223505', 'ENFERMEIRO', '223505')
ON CONFLICT DO NOTHING;
)SQL";

constexpr std::array<const char*, 20> NOMES{
    "ANA",    "BRUNO",  "CARLA",   "DANIEL", "EDUARDA", "FABIO",   "GABRIELA", "HUGO",   "ISABEL", "JOAO",
    "KARINA", "LUCAS",  "MARIANA", "NATAN",  "OLIVIA",  "PEDRO",   "QUITERIA", "RAFAEL", "SOFIA",  "TIAGO"};
constexpr std::array<const char*, 16> SOBRENOMES{"SILVA",   "SANTOS", "OLIVEIRA", "SOUZA",  "RODRIGUES", "FERREIRA",
                                                 "ALVES",   "PEREIRA", "LIMA",    "GOMES",  "COSTA",     "RIBEIRO",
                                                 "MARTINS", "CARVALHO", "ARAUJO", "BARBOSA"};
constexpr std::array<const char*, 8> BAIRROS{"CENTRO", "VILA NOVA", "JARDIM AMERICA", "SAO JOSE",
                                             "BOA VISTA", "PLANALTO", "ALTO ALEGRE", "BELA VISTA"};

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
      int sum = 0, weight = static_cast<int>(s.size()) + 1;
      for (char c : s) sum += (c - '0') * weight--;
      int d = (sum * 10) % 11;
      s += static_cast<char>('0' + (d == 10 ? 0 : d));
    }
    return s;
  }
  // A definitive CNS (starting with 7) whose weighted sum is a multiple of 11.
  std::string cns() {
    for (;;) {
      std::string s = "7" + digits(13);
      int sum = 0;
      for (int i = 0; i < 14; ++i) sum += (s[static_cast<std::size_t>(i)] - '0') * (15 - i);
      int d = (11 - sum % 11) % 11;
      if (d < 10) return s + static_cast<char>('0' + d);
    }
  }
};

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

std::string pec_schema_sql() { return SCHEMA; }

PecDatabase::PecDatabase(const std::string& prefix) : db_(prefix) { db_.exec(SCHEMA); }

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
  bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  std::string msg = PQresultErrorMessage(r);
  if (ok && PQntuples(r) > 0 && PQnfields(r) > 0 && !PQgetisnull(r, 0, 0)) out = PQgetvalue(r, 0, 0);
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error(msg);
  return out;
}

long long PecDatabase::count(const std::string& table) const {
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
  r["host"] = p.count("host") ? p["host"] : "localhost";
  r["port"] = p.count("port") ? std::stoi(p["port"]) : 5432;
  r["sslmode"] = "disable";
  r["dbname"] = name();
  r["username"] = p.count("user") ? p["user"] : "";
  r["password"] = p.count("password") ? p["password"] : "";
  r["active"] = active;
  return r;
}

PecMunicipality PecDatabase::generate_municipality(int size, std::uint64_t seed) {
  Gen g(seed);
  PecMunicipality m;
  m.size = size;
  m.seed = seed;
  std::string sql = "BEGIN;\n";
  std::vector<std::string> units, teams, profs, allocs;
  std::map<long long, long long> team_unit;
  std::uint64_t cnes_base = g.below(8000000);
  std::uint64_t ine_base = g.below(9000000000ULL);

  auto add_alloc = [&](long long prof, int cbo, long long team, long long unit) {
    bool inactive = g.chance(8);
    std::string end = inactive ? q("2024-0" + std::to_string(1 + g.below(9)) + "-15 00:00:00") : "NULL";
    allocs.push_back("(" + std::to_string(next_alloc_++) + ", " + std::to_string(cbo) + ", " + std::to_string(team) +
                     ", " + std::to_string(prof) + ", " + std::to_string(unit) + ", " + end + ")");
    ++m.allocations;
    if (!inactive) ++m.active_allocations;
  };
  auto add_prof = [&]() {
    long long id = next_prof_++;
    std::string nome = g.name();
    profs.push_back("(" + std::to_string(id) + ", NULL, " + q(nome) + ", " + q(nome) + ", NULL, " + q(g.cns()) + ", " +
                    q(g.cpf()) + ")");
    ++m.professionals;
    return id;
  };

  for (int u = 0; u < size; ++u) {
    long long unit = next_unit_++;
    std::string bairro = BAIRROS[g.below(BAIRROS.size())];
    units.push_back("(" + std::to_string(unit) + ", NULL, " + q("RUA " + std::string(SOBRENOMES[g.below(16)])) + ", " +
                    q(bairro) + ", " + q("UBS " + bairro + " " + std::to_string(unit)) + ", " +
                    q(pad((cnes_base + static_cast<std::uint64_t>(unit)) % 9000000 + 1000000, 7)) + ", " +
                    q(std::to_string(1 + g.below(999))) + ")");
    ++m.units;
    // One family team per unit; a primary-care or an oral-health team in some.
    std::vector<int> kinds{1};
    if (g.chance(30)) kinds.push_back(2);
    if (g.chance(40)) kinds.push_back(3);
    for (int kind : kinds) {
      long long team = next_team_++;
      bool active = !g.chance(10);
      std::string sigla = kind == 1 ? "ESF" : kind == 2 ? "EAP" : "ESB";
      teams.push_back("(" + std::to_string(team) + ", NULL, " + std::to_string(unit) + ", " + q("AREA " + pad(team, 3)) +
                      ", " + q(sigla + " " + bairro + " " + std::to_string(team)) + ", NULL, " +
                      q(pad((ine_base + static_cast<std::uint64_t>(team)) % 9000000000ULL + 1000000000ULL, 10)) + ", " +
                      (active ? "1" : "0") + ", " + std::to_string(kind) + ")");
      team_unit[team] = unit;
      ++m.teams;
      if (active) ++m.active_teams;
      std::vector<int> cbos;
      if (kind == 1) {
        cbos = {1, 2, 3};
        for (std::uint64_t i = 0, n = 2 + g.below(5); i < n; ++i) cbos.push_back(4);
      } else if (kind == 2) {
        cbos = {7, 8};
      } else {
        cbos = {5, 6};
      }
      for (int cbo : cbos) {
        long long prof = add_prof();
        add_alloc(prof, cbo, team, unit);
        // Some professionals also work in another team already written.
        if (g.chance(10) && team_unit.size() > 1) {
          auto it = team_unit.begin();
          std::advance(it, static_cast<long>(g.below(team_unit.size() - 1)));
          add_alloc(prof, cbo, it->first, it->second);
        }
      }
    }
  }

  auto insert = [&](const std::string& head, const std::vector<std::string>& rows) {
    for (std::size_t i = 0; i < rows.size(); i += 500) {
      sql += head;
      for (std::size_t j = i; j < rows.size() && j < i + 500; ++j) sql += (j == i ? "\n  " : ",\n  ") + rows[j];
      sql += ";\n";
    }
  };
  insert("INSERT INTO public.tb_unidade_saude (co_seq_unidade_saude, co_localidade_endereco, ds_logradouro, no_bairro, "
         "no_unidade_saude, nu_cnes, nu_numero) VALUES",
         units);
  insert("INSERT INTO public.tb_equipe (co_seq_equipe, co_equipe_ref, co_unidade_saude, ds_area, no_equipe, "
         "no_equipe_ref, nu_ine, st_ativo, tp_equipe) VALUES",
         teams);
  insert("INSERT INTO public.tb_prof (co_seq_prof, co_usuario, no_civil_profissional, no_profissional_filtro, "
         "no_social_profissional, nu_cns, nu_cpf) VALUES",
         profs);
  insert("INSERT INTO public.tb_lotacao (co_ator_papel, co_cbo, co_equipe, co_prof, co_unidade_saude, "
         "dt_desativacao_lotacao) VALUES",
         allocs);
  sql += "COMMIT;\n";
  db_.exec(sql);
  return m;
}

}  // namespace quorvel::testing
