/*
 * Keeps a client's limit of open requests and manages its public link. Both are stored under the
 * key that db::safe_base_suffix derives from the base. Saving a changed limit, issuing a link and
 * revoking one each write their history entry through the same cursor as the change itself. A link
 * is a random token: issuing one deactivates the earlier ones, and cliente_por_token turns an
 * active token back into the base key.
 */
#include "booking/rules_links.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "booking/history.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "platform/secret_box.hpp"

namespace quorvel::booking {

// The fallback has the same three keys as a stored row, so callers need not tell them apart.
// Reading does not create a row.
json regras(const std::string& base) {
  const auto row = db::fetch_one(
      "SELECT limite_pedidos_abertos, atualizado_por, updated_at FROM public.agenda_regra WHERE base = $1",
      {db::safe_base_suffix(base)});
  if (row) return *row;
  return {{"limite_pedidos_abertos", LIMITE_ABERTOS_POR_PESSOA}, {"atualizado_por", ""}, {"updated_at", nullptr}};
}

namespace {

// Fractions are cut towards zero: 3.9 becomes 3, while 0.9 becomes 0 and then fails the range
// check. Infinity and NaN are turned away before the cast, which has no defined result for them.
// Booleans, null, lists and objects give no value.
std::optional<long long> limit_value(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) return common::whole_number(v);
  return std::nullopt;
}

}  // namespace

// Refuses first what is not a number, then what is out of range, each with its own code, and
// touches the database only after both checks.
json salvar_regras(const std::string& base, const json& limite_pedidos_abertos, const std::string& atualizado_por) {
  const std::string key = db::safe_base_suffix(base);
  const auto limite = limit_value(limite_pedidos_abertos);
  if (!limite) throw SolicitacaoRecusada("Informe um número inteiro de pedidos.", "limite_invalido");
  if (*limite < LIMITE_ABERTOS_MINIMO || *limite > LIMITE_ABERTOS_MAXIMO) {
    char text[96];
    std::snprintf(text, sizeof text, "O limite precisa ficar entre %d e %d pedidos.", LIMITE_ABERTOS_MINIMO,
                  LIMITE_ABERTOS_MAXIMO);
    throw SolicitacaoRecusada(text, "limite_fora_da_faixa");
  }
  // Has to be read before the upsert replaces it. Without a saved row this is the default 3, so a
  // first save of 3 stores the row but writes no history entry.
  const json anterior_raw = regras(key)["limite_pedidos_abertos"];
  const long long anterior = anterior_raw.is_number() ? anterior_raw.get<long long>() : LIMITE_ABERTOS_POR_PESSOA;
  json stored;
  db::cursor(true, [&](db::Cursor& cur) {
    // One row per base: the insert turns into an update when the base already has one. RETURNING
    // gives a row in both cases, which is why the result is dereferenced directly. The author's
    // name is cut to 80 for storage.
    stored = *cur.execute(
                     "INSERT INTO public.agenda_regra (base, limite_pedidos_abertos, atualizado_por, updated_at)"
                     " VALUES ($1, $2, $3, NOW()) ON CONFLICT (base) DO UPDATE SET"
                     " limite_pedidos_abertos = EXCLUDED.limite_pedidos_abertos,"
                     " atualizado_por = EXCLUDED.atualizado_por, updated_at = NOW()"
                     " RETURNING limite_pedidos_abertos, atualizado_por, updated_at",
                     {key, *limite, common::cut(_texto(json(atualizado_por)), 80)})
                  .fetchone();
    if (anterior != *limite) {
      Documentos docs;
      docs.antes = json{{"limite_pedidos_abertos", anterior}};
      docs.depois = json{{"limite_pedidos_abertos", *limite}};
      registrar(cur, key, "regra", "limite_pedidos_abertos", "alterou", "Pedidos em aberto por paciente", docs,
                atualizado_por);
    }
  });
  return stored;
}

// Draws 16 bytes at a time and repeats until the token is full, since rejected bytes can leave a
// round short. The alphabet has no i, l, o, 0 or 1.
std::string _sortear_token() {
  static const std::string alphabet = ALFABETO_DO_TOKEN;
  std::string out;
  while (out.size() < static_cast<std::size_t>(TAMANHO_DO_TOKEN)) {
    // Rejection sampling keeps every character equally likely: bytes at or
    // above the largest multiple of the alphabet's size are drawn again.
    const std::string bytes = secret_box::random_bytes(16);
    // With 31 characters, 256 % 31 is 8 and the limit is 248, so bytes 248 to 255 are skipped.
    // Byte 40 is kept and gives index 9, the letter k. The limit follows the alphabet if its
    // length changes.
    const unsigned limit = 256 - 256 % alphabet.size();
    for (unsigned char b : bytes) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == static_cast<std::size_t>(TAMANHO_DO_TOKEN)) break;
    }
  }
  return out;
}

json link_do_cliente(const std::string& base) {
  const auto row = db::fetch_one(
      "SELECT id, token, criado_por, created_at FROM public.agenda_link WHERE base = $1 AND ativo"
      " ORDER BY id DESC LIMIT 1",
      {db::safe_base_suffix(base)});
  return row ? *row : json();
}

// Works in a fixed order: deactivate the current links while collecting their tokens, draw a free
// token, insert it, then log the exchange.
json gerar_link(const std::string& base, const std::string& criado_por) {
  const std::string key = db::safe_base_suffix(base);
  json link;
  bool drawn = false;
  db::cursor(true, [&](db::Cursor& cur) {
    json revogados = json::array();
    for (const auto& row : cur.execute(
                                  "UPDATE public.agenda_link SET ativo = FALSE, revogado_em = NOW()"
                                  " WHERE base = $1 AND ativo RETURNING token",
                                  {key})
                              .fetchall())
      revogados.push_back(row["token"]);
    std::string token;
    // The lookup has no filter on `ativo`, so a revoked token counts as taken and an old address
    // is not given to another client. The loop ends at the first free token or after ten draws.
    for (int attempt = 0; attempt < 10 && !drawn; ++attempt) {
      token = _sortear_token();
      drawn = !cur.execute("SELECT 1 FROM public.agenda_link WHERE token = $1", {token}).fetchone();
    }
    if (!drawn) return;
    link = *cur.execute(
                   "INSERT INTO public.agenda_link (base, token, ativo, criado_por) VALUES ($1, $2, TRUE, $3)"
                   " RETURNING id, token, criado_por, created_at",
                   {key, token, criado_por})
                .fetchone();
    Documentos docs;
    // The entry names both the new token and those it replaced, so the history shows when each
    // address stopped working.
    docs.detalhe = json{{"token", token}, {"revogados", revogados}};
    registrar(cur, key, "link", link["id"], "gerou", "Link do cidadão", docs, criado_por);
  });
  if (!drawn) throw std::runtime_error("Não foi possível sortear um endereço livre para o link.");
  return link;
}

// Several active links are revoked by one statement and share one history entry, filed under the
// id of the first returned row with all their tokens in the detail.
long long revogar_link(const std::string& base, const std::string& por) {
  const std::string key = db::safe_base_suffix(base);
  long long count = 0;
  db::cursor(true, [&](db::Cursor& cur) {
    const db::Rows rows = cur.execute(
                                 "UPDATE public.agenda_link SET ativo = FALSE, revogado_em = NOW()"
                                 " WHERE base = $1 AND ativo RETURNING id, token",
                                 {key})
                              .fetchall();
    count = static_cast<long long>(rows.size());
    // With nothing to revoke, no history is written and the caller gets 0.
    if (rows.empty()) return;
    json tokens = json::array();
    for (const auto& r : rows) tokens.push_back(r["token"]);
    Documentos docs;
    docs.detalhe = json{{"revogados", tokens}};
    registrar(cur, key, "link", rows.front()["id"], "revogou", "Link do cidadão", docs, por);
  });
  return count;
}

// Blank or overlong input is turned away before the query. Only active links match, so a token
// stops resolving once its link is revoked, with the same empty result as an unknown one.
std::optional<std::string> cliente_por_token(const json& token) {
  const std::string clean = token.is_null() ? "" : common::strip(common::to_text(token));
  std::size_t characters = 0;
  // Counts characters rather than bytes by skipping UTF-8 continuation bytes, which have the form
  // 10xxxxxx: "ção" is five bytes but three characters.
  for (unsigned char c : clean) characters += (c & 0xC0) != 0x80;
  if (clean.empty() || characters > 64) return std::nullopt;
  const auto row = db::fetch_one("SELECT base FROM public.agenda_link WHERE token = $1 AND ativo LIMIT 1", {clean});
  if (!row) return std::nullopt;
  return (*row)["base"].get<std::string>();
}

}  // namespace quorvel::booking
