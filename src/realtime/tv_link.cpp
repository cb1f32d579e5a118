// The TV link: module headers and JSON answer, the staff administration of
// a client's link code and the resolution of a code from a public address.
#include <cstdlib>
#include <regex>
#include <tuple>

#include "auth/access.hpp"
#include "auth/audit.hpp"
#include "auth/client_address.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "platform/json.hpp"
#include "platform/secret_box.hpp"
#include "public_portal/guard.hpp"
#include "public_portal/sessions.hpp"
#include "realtime/dashboard.hpp"
#include "realtime/tv.hpp"
#include "routing/cross_site.hpp"
#include "routing/public_base.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "settings/store.hpp"

namespace quorvel::realtime {

namespace {

// LIKE pattern of every TV link key (the underscores escaped).
constexpr const char* CHAVES_DE_LINK = "real\\_time\\_tv\\_link:%";

// "__abc" becomes "abc", and a text of underscores alone becomes empty.
std::string lstrip_underscores(std::string text) {
  const auto first = text.find_first_not_of('_');
  return first == std::string::npos ? std::string() : text.substr(first);
}


}  // namespace

// Shared by the JSON answers and the TV's HTML pages. The link code is part of the page's address,
// so no-referrer keeps the browser from passing it to other sites, and no-store keeps answers with
// client data out of caches.
void _com_cabecalhos(http::Response& resposta) {
  resposta.headers.set("Cache-Control", "no-store");
  resposta.headers.set("Referrer-Policy", "no-referrer");
  resposta.headers.set("X-Content-Type-Options", "nosniff");
  resposta.headers.set("X-Frame-Options", "DENY");
}

http::Response _json(const Json& dados, int status) {
  auto resposta = routing::_json(dados, status);
  _com_cabecalhos(resposta);
  return resposta;
}

// The staff gate for the link's administration: a signed-in context first, then permission for the
// module. A 401 is reworded for this screen, and other errors pass through unchanged.
Json _contexto_painel(http::Request& request) {
  Json context;
  try {
    context = routing::_api_context(request);
  } catch (const common::HttpError& e) {
    if (e.status() == 401) throw common::HttpError(401, "Identifique-se no painel para administrar o link.");
    throw;
  }
  if (!auth::can_access(context, "Real Time", "real_time"))
    throw common::HttpError(403, "Acesso não autorizado ao Real Time.");
  return context;
}

// The whole text must match, from 6 to 64 characters. This is wider than what _codigo_novo draws,
// but TAMANHO_DO_LINK and the alphabet have to stay inside it, or new links would answer 404.
bool codigo_valido(const std::string& token) {
  static const std::regex pattern("[A-Za-z0-9_-]{6,64}");
  return std::regex_match(token, pattern);
}

std::string _codigo_novo() {
  const std::string alphabet = ALFABETO_DO_LINK;
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string code;
    while (code.size() < TAMANHO_DO_LINK) {
      // Rejection sampling keeps every character equally likely (248 = 8 * 31).
      for (unsigned char byte : secret_box::random_bytes(16)) {
        // With 31 characters, byte 247 gives index 30 and byte 31 gives index 0 again. The limit
        // of 248 depends on the alphabet's size, so it must be recalculated if a character is
        // added or removed. Bytes left over once the code is full are discarded.
        if (byte >= 248 || code.size() == TAMANHO_DO_LINK) continue;
        code.push_back(alphabet[byte % alphabet.size()]);
      }
    }
    // The search covers the links of all clients, because a public address carries the code alone
    // and must lead to one client. After ten taken codes the function gives up with an error.
    auto taken = db::fetch_one(
        "SELECT config_key FROM public.quorvel_cargas_config WHERE config_key LIKE $1 AND config_value = $2 LIMIT 1",
        {CHAVES_DE_LINK, code});
    if (!taken) return code;
  }
  throw std::runtime_error("Não foi possível sortear um código de link livre.");
}

// An empty action just reads the link. "gerar" creates one if none exists, "renovar" replaces it
// and "revogar" deletes it. The client comes from the staff context, not from the request's
// values.
Json _link_painel(http::Request& request, const std::string& acao) {
  const Json context = _contexto_painel(request);
  const std::string base = db::safe_base_suffix(base_do_contexto(context));
  const std::string key = std::string(PREFIXO_LINK) + base;
  if (acao != "" && acao != "gerar" && acao != "renovar" && acao != "revogar")
    throw common::HttpError(400, "Ação inválida.");
  if (!acao.empty()) {
    settings::ensure_config_table();
    const std::string code = acao == "revogar" ? std::string() : _codigo_novo();
    db::RequestConnectionScope scope;
    db::cursor(true, [&](db::Cursor& cur) {
      if (acao == "revogar") {
        cur.execute("DELETE FROM public.quorvel_cargas_config WHERE config_key = $1", {key});
      } else if (acao == "renovar") {
        cur.execute(
            "INSERT INTO public.quorvel_cargas_config (config_key, config_value) VALUES ($1, $2) "
            "ON CONFLICT (config_key) DO UPDATE SET config_value = EXCLUDED.config_value, updated_at = NOW()",
            {key, code});
      } else {
        cur.execute(
            "INSERT INTO public.quorvel_cargas_config (config_key, config_value) VALUES ($1, $2) "
            "ON CONFLICT (config_key) DO NOTHING",
            {key, code});
      }
      auth::Fields fields;
      fields.pagina = "Real Time";
      fields.config = "real_time";
      fields.ip = public_portal::ip_do_cliente(request);
      fields.detalhe = acao;
      // The audit row is written in the same cursor block as the change and in strict mode.
      fields.estrito = true;
      auth::record("real_time_tv_link", context, fields);
    });
    // Follows the change, so a TV can't sign in again through the old code once its session is
    // gone. "gerar" is left out because it keeps an existing code, and the TVs using it should
    // stay connected.
    if (acao == "renovar" || acao == "revogar") public_portal::revogar_do_tipo({TIPO_SESSAO, TIPO_DISPOSITIVO}, base);
  }
  // Read back rather than taken from the drawn code: when "gerar" meets an existing link, the new
  // code is dropped and the stored one must be shown. Without a row, path and url are both empty.
  auto row = db::fetch_one("SELECT config_value FROM public.quorvel_cargas_config WHERE config_key = $1", {key});
  const std::string path = row ? "/tv/" + common::to_text((*row)["config_value"]) : std::string();
  std::string origin = public_base_url_from_request(request);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return Json{{"status", true}, {"path", path}, {"url", path.empty() ? std::string() : origin + path}};
}

http::Response link_tv(http::Request& request) { return _json(_link_painel(request, "")); }

http::Response mudar_link_tv(http::Request& request) {
  routing::require_same_site(request);
  (void)_contexto_painel(request);  // an anonymous caller hears 401 before the token check
  const Json values = routing::_request_values(request);
  routing::require_csrf_token(request, values);
  // A missing or null action ends as an empty one and just reads the link. A truthy value that
  // isn't text, such as 5, becomes a marker that matches no action, so _link_painel answers 400.
  const Json acao = values.is_object() && values.contains("acao") ? values["acao"] : Json();
  std::string action;
  if (acao.is_string()) action = acao.get<std::string>();
  else if (json::truthy(acao)) action = "\x01";  // refused after the session checks
  return _json(_link_painel(request, action));
}

namespace {

// The link, its client, whether the client's integration table exists and
// the stored snapshot window, in one statement on its own. The client is
// matched on the key's own suffix, which is the one to use when it is
// already in its safe form (as the staff administration writes it).
constexpr const char* CLIENTE_E_LEITURAS =
    "SELECT l.config_key, c._achado, c.id_cliente, c.nome, c.alias, c.co_ibge, c.base, "
    "to_regclass('public.rl_integrador' || substr(l.config_key, $3)) IS NOT NULL AS _integrador, "
    "COALESCE((SELECT config_value FROM public.quorvel_cargas_config WHERE config_key = 'realtime_cache_segundos' "
    "LIMIT 1), '') AS _janela "
    "FROM (SELECT config_key FROM public.quorvel_cargas_config WHERE config_key LIKE $1 AND config_value = $2 "
    "LIMIT 1) l LEFT JOIN LATERAL (SELECT TRUE AS _achado, id_cliente, nome, alias, co_ibge, base "
    "FROM public.cd_clientes WHERE base = substr(l.config_key, $3) OR base = ltrim(substr(l.config_key, $3), '_') "
    "LIMIT 1) c ON TRUE";

// For "_abc" both "_abc" and "abc" are looked up, since the clients table may hold the base with
// or without the leading underscore.
std::optional<db::Row> client_of_base(const std::string& base) {
  return db::fetch_one(
      "SELECT id_cliente, nome, alias, co_ibge, base FROM public.cd_clientes WHERE base = $1 OR base = $2 LIMIT 1",
      {base, lstrip_underscores(base)});
}

Json client_record(const db::Row& client, const std::string& base) {
  Json out = Json::object();
  for (const char* field : {"id_cliente", "nome", "alias", "co_ibge", "base"}) out[field] = client[field];
  // base keeps the column's own spelling, while base_suffix holds the normalized form. Sessions,
  // counters and lookups use base_suffix, so the two are not interchangeable.
  out["base_suffix"] = base;
  return out;
}

}  // namespace

// Resolves a public code to its client. The format is checked before the database is asked, so
// malformed codes cost no query. A bad or unknown code and a link whose client is gone both answer
// 404, with different messages.
ClienteDoLink _cliente_e_leituras(const std::string& token) {
  if (!codigo_valido(token)) throw common::HttpError(404, LINK_INDISPONIVEL);
  const std::size_t prefix = std::string(PREFIXO_LINK).size();
  // SQL's substr counts from 1, hence the added one: after an 18-character prefix the suffix
  // starts at 19.
  auto link = db::fetch_one_alone(CLIENTE_E_LEITURAS, {CHAVES_DE_LINK, token, static_cast<long long>(prefix + 1)});
  if (!link) throw common::HttpError(404, LINK_INDISPONIVEL);
  const std::string suffix = common::to_text((*link)["config_key"]).substr(prefix);
  const std::string base = db::safe_base_suffix(suffix);
  ClienteDoLink out;
  // The statement matched the client on the raw suffix, so its result holds only if normalizing
  // changes nothing. Otherwise the client is searched again by the normalized base, and lido keeps
  // its default values.
  if (base == suffix) {
    // The left join returns the link even without a client, leaving _achado null. That is how a
    // missing client is told from a missing link.
    if (!json::truthy((*link)["_achado"])) throw common::HttpError(404, MUNICIPIO_INDISPONIVEL);
    out.cliente = client_record(*link, base);
    out.lido.tabela_de_integracao = (*link)["_integrador"].get<bool>();
    out.lido.janela = common::to_text((*link)["_janela"]);
    return out;
  }
  auto client = client_of_base(base);
  if (!client) throw common::HttpError(404, MUNICIPIO_INDISPONIVEL);
  out.cliente = client_record(*client, base);
  return out;
}

Json _cliente_do_token(const std::string& token) { return _cliente_e_leituras(token).cliente; }

std::string public_base_url_from_request(const http::Request& request) {
  return routing::public_base_url_from_request(request);
}

}  // namespace quorvel::realtime
