/*
 * Runs the life of one activation row per client and `cpf_hash`: gerar stores the digest of a new
 * code, conferir_e_trocar swaps that code for a credential, and revogar clears both. gerar and
 * conferir_e_trocar read the row through ROW_STATE, whose lock lasts until the transaction ends,
 * before they decide. listar only reads, joining the cached professionals to their rows and naming
 * the state through state_of. The table has to exist first, so ensure_activation_schema comes
 * before the rest.
 */
#include "assistant/activation.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>

#include "common/text.hpp"
#include "db/ddl.hpp"
#include "db/identifiers.hpp"
#include "db/query.hpp"
#include "platform/digest.hpp"
#include "platform/secret_box.hpp"
#include "platform/utf8.hpp"
#include "public_portal/challenge.hpp"
#include "teams/active_professionals.hpp"

namespace quorvel::assistant {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* SEM_LOTACAO = "Profissional sem lotação ativa na última carga.";

const std::regex& codigo_pattern() {
  static const std::regex re("^(?:[2-9A-HJ-NP-Z]{16}|[0-9A-F]{32})$");
  return re;
}
const std::regex& credencial_pattern() {
  static const std::regex re("^[A-Za-z0-9_-]{40,128}$");
  return re;
}

// A missing key and an SQL NULL both count as not filled, so gerar can use an empty object for an
// absent row.
bool filled(const Json& row, const char* key) { return row.contains(key) && !row[key].is_null(); }

// Seconds since the epoch of a timestamp column read as epoch seconds.
double epoch_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Each byte picks one character by its low five bits: 233 & 31 is 9, which selects 'B'. Sixteen
// characters of five bits each carry 80 random bits.
std::string novo_codigo() {
  const std::string alphabet = _ALFABETO_CODIGO;
  std::string code;
  while (code.size() < 16) {
    // 256 is a multiple of 32, so the low five bits are uniform.
    for (unsigned char b : secret_box::random_bytes(16)) {
      if (code.size() < 16) code.push_back(alphabet[b & 31u]);
    }
  }
  return code;
}

std::string nova_credencial() { return public_portal::detail::_b64(secret_box::random_bytes(32)); }

// A value that is not a whole number and an id without a record end in the same refusal, so
// callers go on only with a record.
Json professional_or_refuse(const std::string& base, const Json& prof_id) {
  if (!common::whole_number(prof_id)) throw AtivacaoNegada(SEM_LOTACAO);
  auto record = teams::consultar_por_id(base, prof_id);
  if (!record) throw AtivacaoNegada(SEM_LOTACAO);
  return *record;
}

// Works on the caller's cursor, so the sessions end in the same transaction as the change to the
// activation row. Sessions that had already ended keep their first `revogada_em`.
void end_sessions(db::Cursor& cur, long long id_cliente, const std::string& cpf_hash) {
  cur.execute(
      "UPDATE public.pec_assistente_sessao SET revogada_em = NOW() WHERE id_cliente = $1 AND cpf_hash = $2 "
      "AND revogada_em IS NULL",
      {static_cast<std::int64_t>(id_cliente), cpf_hash});
}

// FOR UPDATE makes calls for the same person take turns. When one code is sent twice at once, the
// second call waits, then finds `codigo_hash` cleared and is refused. The expiry comes as epoch
// seconds so that it compares directly with epoch_now.
constexpr const char* ROW_STATE =
    "SELECT codigo_hash, EXTRACT(EPOCH FROM codigo_expira_em)::float8 AS expira, credencial_hash, revogada_em "
    "FROM public.pec_assistente_ativacao WHERE id_cliente = $1 AND cpf_hash = $2 FOR UPDATE";

// The order of the tests decides: a revocation outranks a credential, and a credential outranks a
// code. A code whose expiry equals `now`, or that has no expiry, is already "expirada".
std::string state_of(const Json* row, double now) {
  if (!row) return "sem_chave";
  if (filled(*row, "revogada_em")) return "revogada";
  if (filled(*row, "credencial_hash")) return "ativa";
  if (filled(*row, "codigo_hash")) {
    return filled(*row, "expira") && (*row)["expira"].get<double>() > now ? "pendente" : "expirada";
  }
  return "sem_chave";
}

std::string text_of(const Json& row, const char* key) {
  return row.contains(key) ? common::strip(common::to_text(row[key])) : "";
}

}  // namespace

// The primary key allows one row per person and client, which the ON CONFLICT clause in gerar
// relies on. CHAR(64) is the width of a SHA-256 digest in hexadecimal. Deleting a client deletes
// its activations too.
void ensure_activation_schema() {
  db::run_committed({
      "CREATE TABLE IF NOT EXISTS public.pec_assistente_ativacao ("
      "id_cliente INTEGER NOT NULL REFERENCES public.cd_clientes(id_cliente) ON DELETE CASCADE, "
      "cpf_hash TEXT NOT NULL, "
      "prof_id BIGINT NOT NULL, "
      "codigo_hash CHAR(64), "
      "codigo_expira_em TIMESTAMPTZ, "
      "codigo_usado_em TIMESTAMPTZ, "
      "credencial_hash CHAR(64), "
      "gerada_em TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "ativada_em TIMESTAMPTZ, "
      "revogada_em TIMESTAMPTZ, "
      "PRIMARY KEY (id_cliente, cpf_hash)"
      ")",
      "CREATE INDEX IF NOT EXISTS pec_assistente_ativacao_prof "
      "ON public.pec_assistente_ativacao (id_cliente, prof_id)",
  });
}

std::string _hash(const std::string& valor) { return digest::sha256_hex(valor); }

// Spaces and hyphens are dropped and ASCII letters raised, so "abcd-2345 efgh-6789" becomes
// "ABCD2345EFGH6789". Null, malformed UTF-8, other characters outside ASCII or a wrong length give
// "".
std::string _codigo_normalizado(const Json& valor) {
  if (valor.is_null()) return "";
  const std::string text = common::to_text(valor);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8::sequence_length(text, i);
    if (n == 0) return "";
    char32_t c = static_cast<unsigned char>(text[i]);
    if (n > 1) {
      // Keeps the payload bits of the lead byte: the mask is 0x1f for two bytes, 0x0f for three
      // and 0x07 for four. The loop then adds six bits for each continuation byte.
      c &= 0x7fu >> n;
      for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3fu);
    }
    i += n;
    // Tested before the ASCII limit, so a wider space that is_space recognises is skipped instead
    // of refusing the whole code.
    if (common::is_space(c) || c == U'-') continue;
    if (c > 0x7f) return "";
    out.push_back(static_cast<char>(c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c));
  }
  return std::regex_match(out, codigo_pattern()) ? out : "";
}

std::vector<Json> listar(long long id_cliente, const std::string& base) {
  const std::string suffix = db::safe_base_suffix(base);
  // Within one person the highest `prof_id` comes first, and that row later supplies the name, the
  // mask and the id shown.
  const db::Rows cache = db::fetch_all(
      "SELECT prof_id, cpf_hash, nome_civil, nome_social, cpf_mascara, lotacoes FROM public.profissionais_ativos_cache "
      "WHERE base = $1 ORDER BY cpf_hash, prof_id DESC",
      {suffix});
  const db::Rows activations = db::fetch_all(
      "SELECT cpf_hash, prof_id, codigo_hash, EXTRACT(EPOCH FROM codigo_expira_em)::float8 AS expira, "
      "credencial_hash, revogada_em FROM public.pec_assistente_ativacao WHERE id_cliente = $1",
      {static_cast<std::int64_t>(id_cliente)});
  std::map<std::string, Json> by_hash;
  for (const auto& a : activations) by_hash[common::to_text(a["cpf_hash"])] = a;
  const double now = epoch_now();

  std::vector<std::string> order;
  // The groups point into `cache`, which must stay alive and unchanged until the loop below is
  // done.
  std::map<std::string, std::vector<const Json*>> groups;
  for (const auto& row : cache) {
    const std::string key = common::to_text(row["cpf_hash"]);
    if (!groups.count(key)) order.push_back(key);
    groups[key].push_back(&row);
  }
  std::vector<Json> out;
  for (const auto& key : order) {
    const auto& rows = groups[key];
    const Json& principal = *rows.front();
    Json lotacoes = Json::array();
    std::map<std::string, std::size_t> seen;
    std::size_t position = 0;
    for (const Json* r : rows) {
      const Json list = teams::detail::_lotacoes_json((*r)["lotacoes"]);
      for (const auto& entry : list) {
        std::string id = entry.contains("id") ? common::to_text(entry["id"]) : "";
        // Entries without a usable id get a key from their running position, such as "#3". The
        // position counts all entries of the person, so two of these never merge.
        if (id.empty() || id == "0") id = "#" + std::to_string(position);
        ++position;
        Json copy = entry;
        const std::string equipe = entry.contains("equipe_nome") ? common::to_text(entry["equipe_nome"]) : "";
        copy["equipe"] = equipe;
        if (auto it = seen.find(id); it != seen.end()) {
          // A repeated id keeps its first place in the list but takes the content of the later
          // entry.
          lotacoes[it->second] = copy;
        } else {
          seen[id] = lotacoes.size();
          lotacoes.push_back(copy);
        }
      }
    }
    std::string nome = text_of(principal, "nome_civil");
    if (nome.empty()) nome = text_of(principal, "nome_social");
    const auto it = by_hash.find(key);
    Json item = Json::object();
    item["prof_id"] = common::whole_number(principal["prof_id"]).value_or(0);
    item["nome"] = nome;
    item["cpf_mascara"] = principal["cpf_mascara"].is_null() ? "" : common::to_text(principal["cpf_mascara"]);
    item["lotacoes"] = lotacoes;
    item["ativacao"] = state_of(it == by_hash.end() ? nullptr : &it->second, now);
    out.push_back(std::move(item));
  }
  // Names compare without regard to case; equal names fall back to `prof_id`, which keeps the
  // order stable between calls.
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    const std::string na = common::casefold(a["nome"].get<std::string>());
    const std::string nb = common::casefold(b["nome"].get<std::string>());
    if (na != nb) return na < nb;
    return a["prof_id"].get<long long>() < b["prof_id"].get<long long>();
  });
  return out;
}

// Refuses a professional without assignments, then replaces the row's code inside one transaction.
// The clear code exists only in this call and its result.
std::string gerar(long long id_cliente, const std::string& base, const Json& prof_id) {
  const Json record = professional_or_refuse(base, prof_id);
  if (!record.contains("lotacoes") || !record["lotacoes"].is_array() || record["lotacoes"].empty()) {
    throw AtivacaoNegada("Execute a carga Lotações ativas antes de gerar a chave deste profissional.");
  }
  const std::string cpf_hash = common::to_text(record["cpf_hash"]);
  const auto prof = static_cast<std::int64_t>(common::whole_number(record["prof_id"]).value_or(0));
  const std::string code = novo_codigo();
  db::cursor(true, [&](db::Cursor& cur) {
    const db::Params key{static_cast<std::int64_t>(id_cliente), cpf_hash};
    // The insert comes first so that ROW_STATE has a row to lock. Without it, two first calls for
    // one person would both find nothing and both go on.
    cur.execute(
        "INSERT INTO public.pec_assistente_ativacao (id_cliente, cpf_hash, prof_id) VALUES ($1, $2, $3) "
        "ON CONFLICT (id_cliente, cpf_hash) DO NOTHING",
        {static_cast<std::int64_t>(id_cliente), cpf_hash, prof});
    cur.execute(ROW_STATE, key);
    const Json row = cur.fetchone().value_or(Json::object());
    const bool revoked = filled(row, "revogada_em");
    if (filled(row, "credencial_hash") && !revoked) {
      throw AtivacaoNegada("Esta ativação já está em uso. Revogue antes de gerar outra chave.");
    }
    // Only a code that is still running blocks a new one; an expired or revoked code falls through
    // and is overwritten.
    if (filled(row, "codigo_hash") && !revoked && filled(row, "expira") && row["expira"].get<double>() > epoch_now()) {
      throw AtivacaoNegada("Já existe uma chave aguardando uso. Revogue antes de gerar outra.");
    }
    // Reuses the row from a blank state: clearing `revogada_em` is what lets a revoked person
    // activate again.
    cur.execute(
        "UPDATE public.pec_assistente_ativacao SET prof_id = $3, codigo_hash = $4, "
        "codigo_expira_em = NOW() + make_interval(days => $5), codigo_usado_em = NULL, credencial_hash = NULL, "
        "ativada_em = NULL, revogada_em = NULL, gerada_em = NOW() WHERE id_cliente = $1 AND cpf_hash = $2",
        {static_cast<std::int64_t>(id_cliente), cpf_hash, prof, _hash(code), static_cast<std::int64_t>(CODIGO_DIAS)});
    end_sessions(cur, id_cliente, cpf_hash);
  });
  // The hyphens are for display only. The stored digest covers the 16 bare characters, the form
  // that _codigo_normalizado restores.
  return code.substr(0, 4) + "-" + code.substr(4, 4) + "-" + code.substr(8, 4) + "-" + code.substr(12, 4);
}

// Does not look at the current state first, so repeating it is harmless to the code and credential
// columns and just renews `revogada_em`.
void revogar(long long id_cliente, const std::string& base, const Json& prof_id) {
  const Json record = professional_or_refuse(base, prof_id);
  const std::string cpf_hash = common::to_text(record["cpf_hash"]);
  db::cursor(true, [&](db::Cursor& cur) {
    cur.execute(
        "UPDATE public.pec_assistente_ativacao SET codigo_hash = NULL, codigo_expira_em = NULL, "
        "credencial_hash = NULL, revogada_em = NOW() WHERE id_cliente = $1 AND cpf_hash = $2",
        {static_cast<std::int64_t>(id_cliente), cpf_hash});
    end_sessions(cur, id_cliente, cpf_hash);
  });
}

// The row lock and the update belong to the caller's transaction, so a returned credential becomes
// valid for others only once the caller commits.
std::string conferir_e_trocar(db::Cursor& cur, long long id_cliente, const std::string& cpf_hash,
                              const std::string& codigo, const std::string& credencial) {
  cur.execute(ROW_STATE, {static_cast<std::int64_t>(id_cliente), cpf_hash});
  const auto row = cur.fetchone();
  if (!row || filled(*row, "revogada_em")) {
    throw AtivacaoNegada("A ativação não foi autorizada. Solicite uma chave ao administrador.");
  }
  // A credential that is present decides alone: if it fails, the code is not tried.
  if (!credencial.empty()) {
    // The format test comes before hashing, and strip removes any padding around the stored digest
    // before the comparison.
    const bool ok = std::regex_match(credencial, credencial_pattern()) && filled(*row, "credencial_hash") &&
                    digest::constant_time_equal(common::strip(common::to_text((*row)["credencial_hash"])),
                                                _hash(credencial));
    if (!ok) throw AtivacaoNegada("Credencial inválida ou revogada. Solicite uma nova chave ao administrador.");
    return "";
  }
  const std::string normal = _codigo_normalizado(Json(codigo));
  const bool ok = !normal.empty() && filled(*row, "codigo_hash") && filled(*row, "expira") &&
                  (*row)["expira"].get<double>() > epoch_now() &&
                  digest::constant_time_equal(common::strip(common::to_text((*row)["codigo_hash"])), _hash(normal));
  if (!ok) throw AtivacaoNegada("Chave inválida, usada ou expirada. Solicite outra ao administrador.");
  const std::string nova = nova_credencial();
  // Clearing `codigo_hash` in the same statement that stores the credential makes the code work
  // once. Only the digest is kept, so a lost credential cannot be read back.
  cur.execute(
      "UPDATE public.pec_assistente_ativacao SET codigo_hash = NULL, codigo_expira_em = NULL, codigo_usado_em = NOW(), "
      "credencial_hash = $3, ativada_em = NOW() WHERE id_cliente = $1 AND cpf_hash = $2",
      {static_cast<std::int64_t>(id_cliente), cpf_hash, _hash(nova)});
  return nova;
}

}  // namespace quorvel::assistant
