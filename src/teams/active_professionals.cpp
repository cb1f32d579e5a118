/*
 * Keeps a table of each client base's active professionals, loaded from the PEC, and answers
 * lookups from it. atualizar reads the active allocations, groups them by professional and
 * replaces the rows of that base; the lookups read only this table and return records of one shape
 * through registro. The table must exist first, which is the work of
 * ensure_active_professionals_schema. The CPF is stored only as a hash and a mask, so a search by
 * CPF has to hash it with the same base suffix the load used.
 */
#include "teams/active_professionals.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "auth/person_keys.hpp"
#include "pec/client_settings.hpp"
#include "db/db.hpp"
#include "teams/team_types.hpp"
#include "pec/retries.hpp"
#include "db/ddl.hpp"
#include "common/text.hpp"
#include "platform/json.hpp"

namespace quorvel::teams {

void ensure_active_professionals_schema() {
  // Where changes are not allowed this returns silently and creates nothing.
  if (!db::changes_allowed()) return;
  const std::string table = std::string("public.") + TABLE;
  // The list can run again on a finished table: the DDL uses IF NOT EXISTS, and the UPDATE matches
  // only masks starting with three digits, which the replacement does not. The ALTERs are needed
  // because CREATE TABLE IF NOT EXISTS leaves an existing table as it is.
  db::run_committed({
      "CREATE TABLE IF NOT EXISTS " + table + " ("
      "base TEXT NOT NULL, "
      "prof_id BIGINT NOT NULL, "
      "cpf_hash TEXT NOT NULL, "
      "nome_civil TEXT NOT NULL DEFAULT '', "
      "nome_social TEXT NOT NULL DEFAULT '', "
      "cns TEXT NOT NULL DEFAULT '', "
      "cpf_mascara TEXT NOT NULL DEFAULT '', "
      "lotacoes JSONB NOT NULL DEFAULT '[]'::JSONB, "
      "atualizado_em TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "PRIMARY KEY (base, prof_id))",
      // Tables made before these columns existed.
      "ALTER TABLE " + table + " ADD COLUMN IF NOT EXISTS cpf_mascara TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE " + table + " ADD COLUMN IF NOT EXISTS lotacoes JSONB NOT NULL DEFAULT '[]'::JSONB",
      "CREATE INDEX IF NOT EXISTS idx_profissionais_ativos_cpf ON " + table + " (base, cpf_hash, prof_id DESC)",
      // Rows written with the older mask (first three and last two digits
      // shown) would complete the one mask in use; they lose it until the
      // next load writes it again.
      "UPDATE " + table + " SET cpf_mascara = '***.***.***-**' WHERE cpf_mascara ~ '^[0-9]{3}\\.'",
  });
}

// ----------------------------------------------------------------- load and lookups

namespace {

// Active allocations of the PEC, one row per allocation, by professional and allocation id.
constexpr const char* SQL_ATIVOS =
    "SELECT p.co_seq_prof AS prof_id,"
    " regexp_replace(COALESCE(p.nu_cpf::text, ''), '[^0-9]', '', 'g') AS cpf,"
    " regexp_replace(COALESCE(p.nu_cns::text, ''), '[^0-9]', '', 'g') AS cns,"
    " COALESCE(p.no_civil_profissional, '') AS nome_civil,"
    " COALESCE(p.no_social_profissional, '') AS nome_social,"
    " l.co_ator_papel AS lotacao_id,"
    " COALESCE(c.co_cbo_2002::text, '') AS cbo,"
    " COALESCE(c.no_cbo, '') AS cbo_nome,"
    " COALESCE(e.nu_ine::text, '') AS equipe_ine,"
    " COALESCE(e.no_equipe, '') AS equipe_nome,"
    " COALESCE(t.nu_ms::text, '') AS tipo_equipe,"
    " COALESCE(u.nu_cnes::text, '') AS cnes,"
    " COALESCE(u.no_unidade_saude, '') AS unidade_nome"
    " FROM public.tb_prof p"
    " JOIN public.tb_lotacao l ON l.co_prof = p.co_seq_prof AND l.dt_desativacao_lotacao IS NULL"
    " LEFT JOIN public.tb_cbo c ON c.co_cbo = l.co_cbo"
    " LEFT JOIN public.tb_equipe e ON e.co_seq_equipe = l.co_equipe AND e.st_ativo = 1"
    " LEFT JOIN public.tb_tipo_equipe t ON t.co_seq_tipo_equipe = e.tp_equipe"
    " LEFT JOIN public.tb_unidade_saude u ON u.co_seq_unidade_saude = l.co_unidade_saude"
    " WHERE l.co_ator_papel IS NOT NULL"
    " AND regexp_replace(COALESCE(p.nu_cpf::text, ''), '[^0-9]', '', 'g') ~ '^[0-9]{11}$'"
    " ORDER BY p.co_seq_prof, l.co_ator_papel";

constexpr std::size_t LIMITE_TEXTO = 160;
// registro reads these columns by name, so a column added or removed here must change there too.
constexpr const char* COLUNAS = "prof_id, nome_civil, nome_social, cns, cpf_hash, cpf_mascara, lotacoes";

std::string campo(const Json& row, const char* chave) {
  auto it = row.find(chave);
  return it == row.end() ? std::string() : common::to_text(*it);
}
// A `limite` of 0 means no cut.
std::string aparado(const Json& row, const char* chave, std::size_t limite = 0) {
  std::string s = common::strip(campo(row, chave));
  return limite ? common::cut(s, limite) : s;
}
std::string digitos_ate(const Json& row, const char* chave, std::size_t limite) {
  return auth::digitos(Json(campo(row, chave))).substr(0, limite);
}

// One professional gathered from several query rows, with one entry in `lotacoes` for each
// allocation. The plain CPF lives only here, until the hash and mask are made.
struct Profissional {
  std::string cpf;
  std::string nome_civil;
  std::string nome_social;
  std::string cns;
  Json lotacoes = Json::array();
};

// `lotacoes` passes through _lotacoes_json, so callers get an array of objects even if the stored
// value has another form.
Json registro(db::Row row) {
  Json out = Json::object();
  for (const char* c : {"prof_id", "nome_civil", "nome_social", "cns", "cpf_hash", "cpf_mascara"}) out[c] = row[c];
  out["lotacoes"] = detail::_lotacoes_json(row["lotacoes"]);
  return out;
}

std::vector<Json> registros(db::Rows rows) {
  std::vector<Json> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(registro(std::move(r)));
  return out;
}

// `filtro` goes into the SQL as it is, so it must be fixed text with $n placeholders and the
// values must be bound apart. LIMIT 1 needs no ordering because its callers filter by base and
// prof_id, the primary key; lists put the highest prof_id first.
std::string sql_por(const std::string& filtro, bool um) {
  return std::string("SELECT ") + COLUNAS + " FROM public." + TABLE + " WHERE " + filtro +
         (um ? " LIMIT 1" : " ORDER BY prof_id DESC");
}

}  // namespace

namespace detail {

Json _lotacoes_json(const Json& valor) {
  Json out = Json::array();
  if (!valor.is_array()) return out;
  for (const auto& item : valor) {
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

}  // namespace detail

// Returns the number of professionals stored, not of allocations. The PEC is read in full before
// the table is touched, so an exception during the read leaves the earlier rows in place. A read
// that succeeds with no rows empties the base and returns 0.
long long atualizar(const Json& base) {
  const std::string sufixo = db::safe_base_suffix(common::to_text(base));
  const db::Row config = pec::esus_config(sufixo);
  pec::OpcoesLer opcoes;
  opcoes.motivo = MOTIVO_CARGA;
  opcoes.statement_timeout_ms = STATEMENT_TIMEOUT_CARGA_MS;
  const db::Rows linhas = pec::ler(
      sufixo, MODULO_CARGA, config,
      [](pec::Emprestada& conexao) {
        auto cur = conexao.cursor();
        cur.execute(SQL_ATIVOS);
        return cur.fetchall();
      },
      opcoes);
  // Loaded once for all rows; the resolver only receives a pointer to it, so it must outlive the
  // loop.
  const Json respostas = teams::carregar_respostas(sufixo);

  // Keeps the order of first appearance for the inserts, while the map finds a professional again
  // on later rows.
  std::vector<long long> ordem;
  std::map<long long, Profissional> profissionais;
  for (const auto& row : linhas) {
    const auto id = common::whole_number(row.contains("prof_id") ? row["prof_id"] : Json());
    if (!id) continue;
    const std::string cpf = auth::digitos(Json(campo(row, "cpf")));
    // Both skips come before try_emplace; otherwise a refused row would leave an empty
    // professional in the map.
    if (cpf.size() != 11) continue;
    auto [it, novo] = profissionais.try_emplace(*id);
    Profissional& p = it->second;
    // Personal data comes from the first row alone. Later rows of the same id only add
    // allocations: three rows for one id make one professional with three entries.
    if (novo) {
      ordem.push_back(*id);
      p.cpf = cpf;
      p.nome_civil = aparado(row, "nome_civil", LIMITE_TEXTO);
      p.nome_social = aparado(row, "nome_social", LIMITE_TEXTO);
      p.cns = digitos_ate(row, "cns", 15);
    }
    // The team fields are blank when the allocation has no team or the team is inactive, because
    // the query joins only active teams and still keeps the allocation.
    const std::string ine = aparado(row, "equipe_ine");
    const std::string tipo = aparado(row, "tipo_equipe");
    const std::string nome_equipe = aparado(row, "equipe_nome");
    teams::ResolverOpcoes resolver;
    resolver.respostas = &respostas;
    // The profile is resolved from the full trimmed team name; the cut to LIMITE_TEXTO applies
    // only to the stored copy.
    const teams::PerfilEquipe perfil = teams::resolver_perfil(tipo, ine, nome_equipe, resolver);
    Json lotacao = Json::object();
    lotacao["id"] = common::whole_number(row.contains("lotacao_id") ? row["lotacao_id"] : Json()).value_or(0);
    lotacao["cbo"] = digitos_ate(row, "cbo", 6);
    lotacao["cbo_nome"] = aparado(row, "cbo_nome", LIMITE_TEXTO);
    lotacao["equipe_ine"] = ine;
    lotacao["equipe_nome"] = common::cut(nome_equipe, LIMITE_TEXTO);
    lotacao["tipo_equipe"] = tipo;
    lotacao["familia_equipe"] = perfil.familia;
    lotacao["perfil_equipe"] = perfil.chave.value_or("");
    lotacao["cnes"] = digitos_ate(row, "cnes", 7);
    lotacao["unidade_nome"] = aparado(row, "unidade_nome", LIMITE_TEXTO);
    p.lotacoes.push_back(std::move(lotacao));
  }

  db::cursor(true, [&](db::Cursor& cur) {
    // The lock is held until its transaction ends, so two loads of one base take turns over the
    // delete and insert instead of mixing their rows.
    cur.execute("SELECT pg_advisory_xact_lock($1, hashtext($2))", {ADVISORY_LOCK_KEY, sufixo});
    cur.execute(std::string("DELETE FROM public.") + TABLE + " WHERE base = $1", {sufixo});
    // PostgreSQL takes at most 65535 parameters in a statement. With 8 for each professional,
    // LOTE_INSERCAO must not exceed 8191.
    for (std::size_t inicio = 0; inicio < ordem.size(); inicio += LOTE_INSERCAO) {
      const std::size_t fim = std::min(ordem.size(), inicio + LOTE_INSERCAO);
      std::string sql = std::string("INSERT INTO public.") + TABLE +
                        " (base, prof_id, cpf_hash, nome_civil, nome_social, cns, cpf_mascara, lotacoes) VALUES ";
      db::Params params;
      params.reserve((fim - inicio) * 8);
      for (std::size_t i = inicio; i < fim; ++i) {
        const Profissional& p = profissionais.at(ordem[i]);
        // Placeholders continue from the parameters already added: the first row of a batch uses
        // $1 to $8, the second starts with k = 8 and uses $9 to $16. The eighth is cast to jsonb,
        // so the values below must follow the column order of the INSERT.
        const std::size_t k = params.size();
        sql += (i == inicio ? "(" : ", (");
        for (std::size_t c = 1; c <= 8; ++c) {
          sql += "$" + std::to_string(k + c) + (c == 8 ? "::jsonb)" : ", ");
        }
        params.emplace_back(sufixo);
        params.emplace_back(ordem[i]);
        params.emplace_back(auth::cpf_hash(Json(sufixo), Json(p.cpf)));
        params.emplace_back(p.nome_civil);
        params.emplace_back(p.nome_social);
        params.emplace_back(p.cns);
        params.emplace_back(auth::cpf_mascara(Json(p.cpf)));
        params.emplace_back(db::json_param(p.lotacoes));
      }
      cur.execute(sql, params);
    }
  });
  return static_cast<long long>(ordem.size());
}

// Anything without exactly 11 digits gives an empty list with no query. Several records can come
// back, since the table is unique by prof_id and not by CPF.
std::vector<Json> consultar_por_cpf(const Json& base, const Json& cpf) {
  const std::string sufixo = db::safe_base_suffix(common::to_text(base));
  const std::string d = auth::digitos(cpf);
  if (d.size() != 11) return {};
  return registros(
      db::fetch_all(sql_por("base = $1 AND cpf_hash = $2", false), {sufixo, auth::cpf_hash(Json(sufixo), Json(d))}));
}

// The hash is compared as given, so it must have been made for this same base. A missing or empty
// one returns nothing instead of running a query.
std::vector<Json> consultar_por_hash(const Json& base, const Json& cpf_hash) {
  const std::string hash = json::truthy(cpf_hash) ? common::to_text(cpf_hash) : "";
  if (hash.empty()) return {};
  const std::string sufixo = db::safe_base_suffix(common::to_text(base));
  return registros(db::fetch_all(sql_por("base = $1 AND cpf_hash = $2", false), {sufixo, hash}));
}

std::optional<Json> consultar_por_id(const Json& base, const Json& prof_id) {
  const auto id = common::whole_number(prof_id);
  if (!id) return std::nullopt;
  const std::string sufixo = db::safe_base_suffix(common::to_text(base));
  auto row = db::fetch_one(sql_por("base = $1 AND prof_id = $2", true), {sufixo, *id});
  if (!row) return std::nullopt;
  return registro(std::move(*row));
}

// Id and hash must belong to the same row: an existing prof_id with another person's hash gives
// none, just like an unknown id.
std::optional<Json> consultar_por_id_hash(const Json& base, const Json& prof_id, const Json& cpf_hash) {
  const auto id = common::whole_number(prof_id);
  if (!id) return std::nullopt;
  const std::string hash = json::truthy(cpf_hash) ? common::to_text(cpf_hash) : "";
  if (hash.empty()) return std::nullopt;
  const std::string sufixo = db::safe_base_suffix(common::to_text(base));
  auto row = db::fetch_one(sql_por("base = $1 AND prof_id = $2 AND cpf_hash = $3", true), {sufixo, *id, hash});
  if (!row) return std::nullopt;
  return registro(std::move(*row));
}

}  // namespace quorvel::teams
