/*
 * Keeps each client's short code and its revocation mark as two rows of the settings table, keyed
 * by prefix plus base suffix. Writers take the advisory lock first and then read, draw and write
 * in one transaction; readers take no lock. A request with a code is matched through the code row,
 * one without a code through the mark, so revoking deletes the first and writes the second.
 */
#include "pbf/public_link.hpp"

#include <regex>
#include <stdexcept>

#include "common/text.hpp"
#include "db/db.hpp"
#include "platform/secret_box.hpp"
#include "routing/request_values.hpp"
#include "settings/store.hpp"

namespace quorvel::pbf {

namespace {

using Json = nlohmann::ordered_json;

// Every writer must take this same pair, or two of them could pick one code at the same time.
constexpr long long LOCK_A = 7592;
constexpr long long LOCK_B = 2609;
constexpr const char* SEM_CODIGO_LIVRE = "Não foi possível gerar um endereço curto para o PBF.";

// The colon closes each prefix, so a search by the link prefix does not meet the revocation rows.
std::string chave(const std::string& base) { return PREFIXO_CHAVE + db::safe_base_suffix(base); }
std::string chave_revogado(const std::string& base) { return PREFIXO_REVOGADO + db::safe_base_suffix(base); }

// Held until the transaction ends, so it must run inside one and before the first read.
void travar(db::Cursor& cur) {
  cur.execute("SELECT pg_advisory_xact_lock($1::int, $2::int)", {std::to_string(LOCK_A), std::to_string(LOCK_B)});
}

std::string texto(const std::optional<db::Row>& row) {
  if (!row) return "";
  const Json v = row->value("config_value", Json());
  return v.is_null() ? std::string() : common::to_text(v);
}

// With 31 letters and digits the limit is 256 - 8 = 248: bytes 248 to 255 are dropped, and byte 33
// gives index 2, "c". If 16 bytes yield fewer than eight characters, another batch is drawn.
std::string sortear() {
  const std::string alfabeto = ALFABETO;
  const unsigned limite = 256 - 256 % alfabeto.size();  // rejection keeps the draw uniform
  std::string codigo;
  while (codigo.size() < TAMANHO) {
    for (unsigned char byte : secret_box::random_bytes(16)) {
      if (byte >= limite || codigo.size() == TAMANHO) continue;
      codigo.push_back(alfabeto[byte % alfabeto.size()]);
    }
  }
  return codigo;
}

void gravar(db::Cursor& cur, const std::string& key, const std::string& valor) {
  cur.execute(
      "INSERT INTO public.quorvel_cargas_config (config_key, config_value) VALUES ($1, $2) "
      "ON CONFLICT (config_key) DO UPDATE SET config_value = EXCLUDED.config_value, updated_at = NOW()",
      {key, valor});
}

}  // namespace

// The class repeats ALFABETO and the 8 repeats TAMANHO; change them together, or fresh codes are
// refused here.
bool codigo_de_forma_valida(const std::string& codigo) {
  static const std::regex pattern("[a-hjkmnp-z2-9]{8}");
  return std::regex_match(codigo, pattern);
}

std::string caminho(const std::string& codigo) { return std::string(PREFIXO_CAMINHO) + "/" + codigo; }

// A stored value of another form counts as no link.
std::optional<std::string> do_cliente(const std::string& base) {
  const std::string key = chave(base);
  const std::string valor =
      texto(db::fetch_one("SELECT config_value FROM public.quorvel_cargas_config WHERE config_key = $1", {key}));
  if (!codigo_de_forma_valida(valor)) return std::nullopt;
  return valor;
}

// The row's presence is the mark; its value is not read.
bool revogado(const std::string& base) {
  const std::string key = chave_revogado(base);
  return db::fetch_one("SELECT 1 AS x FROM public.quorvel_cargas_config WHERE config_key = $1", {key}).has_value();
}

// A given code must lead to this very client, and an unknown one fails. Without a code, the client
// passes until a revocation mark exists, even if no link was generated.
bool link_vale(const std::string& base, const std::string& codigo) {
  const std::string sufixo = db::safe_base_suffix(base);
  const std::string limpo = common::strip(codigo);
  if (!limpo.empty()) return cliente_por_codigo(limpo) == sufixo;
  return !revogado(sufixo);
}

std::optional<std::string> cliente_por_codigo(const std::string& codigo) {
  if (!codigo_de_forma_valida(codigo)) return std::nullopt;
  // The prefix has 22 characters, so the suffix starts at 23. The join compares the client's base
  // with that suffix both as stored and without leading underscores: "_abc" matches "_abc" or
  // "abc".
  const std::string n = std::to_string(std::string(PREFIXO_CHAVE).size() + 1);
  auto row = db::fetch_one(
      "SELECT c.base FROM public.quorvel_cargas_config k JOIN public.cd_clientes c "
      "ON c.base::text IN (substr(k.config_key, $1::int), ltrim(substr(k.config_key, $2::int), '_')) "
      "WHERE substr(k.config_key, 1, length($3::text)) = $4::text AND k.config_value = $5 LIMIT 1",
      {n, n, PREFIXO_CHAVE, PREFIXO_CHAVE, codigo});
  if (!row) return std::nullopt;
  return db::safe_base_suffix(common::to_text(row->value("base", Json())));
}

namespace detail {

// Needs the lock held, or the code may be taken between the check and the caller's write. Ten
// draws without a free code throw.
std::string _codigo_livre(db::Cursor& cur, const std::string& anterior) {
  for (int tentativa = 0; tentativa < 10; ++tentativa) {
    const std::string codigo = sortear();
    if (codigo == anterior) continue;
    cur.execute("SELECT 1 AS x FROM public.quorvel_cargas_config WHERE substr(config_key, 1, length($1::text)) = "
                "$2::text AND config_value = $3 LIMIT 1",
                {PREFIXO_CHAVE, PREFIXO_CHAVE, codigo});
    if (!cur.fetchone()) return codigo;
  }
  throw std::runtime_error(SEM_CODIGO_LIVRE);
}

}  // namespace detail

std::string gerar_para_cliente(const std::string& base) {
  const std::string key = chave(base);
  const std::string key_revogado = chave_revogado(base);
  settings::ensure_config_table();
  std::optional<std::string> gerado;
  db::cursor(true, [&](db::Cursor& cur) {
    travar(cur);
    cur.execute("SELECT config_value FROM public.quorvel_cargas_config WHERE config_key = $1", {key});
    // An existing link is returned as it is, so repeated calls keep a shared address working.
    if (auto row = cur.fetchone()) {
      const std::string atual = texto(row);
      if (!codigo_de_forma_valida(atual)) throw std::runtime_error("O link profissional existente precisa de revisão.");
      gerado = atual;
      return;
    }
    const std::string codigo = detail::_codigo_livre(cur);
    cur.execute("DELETE FROM public.quorvel_cargas_config WHERE config_key = $1", {key_revogado});
    cur.execute("INSERT INTO public.quorvel_cargas_config (config_key, config_value) VALUES ($1, $2) "
                "ON CONFLICT (config_key) DO NOTHING RETURNING config_value",
                {key, codigo});
    if (auto row = cur.fetchone()) gerado = texto(row);
  });
  if (!gerado) throw std::runtime_error(SEM_CODIGO_LIVRE);
  return *gerado;
}

// Overwriting the row ends the former code, as lookups go by the stored value; a client without a
// link gets its first.
std::string renovar_para_cliente(const std::string& base) {
  const std::string key = chave(base);
  const std::string key_revogado = chave_revogado(base);
  settings::ensure_config_table();
  std::string codigo;
  db::cursor(true, [&](db::Cursor& cur) {
    travar(cur);
    cur.execute("SELECT config_value FROM public.quorvel_cargas_config WHERE config_key = $1", {key});
    const std::string anterior = texto(cur.fetchone());
    codigo = detail::_codigo_livre(cur, anterior);
    cur.execute("DELETE FROM public.quorvel_cargas_config WHERE config_key = $1", {key_revogado});
    gravar(cur, key, codigo);
  });
  return codigo;
}

bool revogar_para_cliente(const std::string& base) {
  const std::string key = chave(base);
  const std::string key_revogado = chave_revogado(base);
  settings::ensure_config_table();
  bool havia = false;
  db::cursor(true, [&](db::Cursor& cur) {
    travar(cur);
    cur.execute("DELETE FROM public.quorvel_cargas_config WHERE config_key = $1", {key});
    havia = cur.rowcount() > 0;
    // Written even when no link existed, because the address without a code depends on the mark
    // alone.
    gravar(cur, key_revogado, "1");
  });
  return havia;
}

std::optional<http::Response> _pbf_recusa_link(const std::string& base, const std::string& codigo) {
  if (link_vale(base, codigo)) return std::nullopt;
  auto resposta = routing::_json(Json{{"status", false},
                                      {"codigo", "link_revogado"},
                                      {"message", "Este link foi desativado pela gestão. Peça o novo endereço."}},
                                 401);
  resposta.headers.set("Cache-Control", "no-store");
  return resposta;
}

}  // namespace quorvel::pbf
