/*
 * Serves the administrator's actions on clients: creating and updating them, saving their report
 * embeds and reading or renewing the webhook verify token. Each handler defined here first
 * requires access level 1. The client and embed forms answer with a redirect whose query string
 * carries a status word, while the webhook handlers answer in JSON. Creation goes through
 * register_client, which inserts the row, provisions its schema and deactivates the row again if
 * that fails. client_admin_handlers maps names to these handlers and to others declared in the
 * included headers. The replaceable base generator is shared state under a mutex.
 */
#include "web/admin/client_admin.hpp"
#include "db/error_text.hpp"
#include "web/admin/connections.hpp"
#include "web/admin/pec_settings.hpp"
#include "web/admin/assistant_admin.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

#include "auth/audit.hpp"
#include "auth/session_context.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "platform/log.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/powerbi_embed.hpp"
#include "routing/route_core.hpp"
#include "web/admin/branding.hpp"
#include "web/admin/client_lists.hpp"
#include "web/admin/client_tables.hpp"
#include "web/admin/user_admin.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

// Guards generator(); take it before reading or replacing the function.
std::mutex& generator_mutex() {
  static std::mutex m;
  return m;
}
// Empty unless set_client_base_generator installed one, in which case _new_client_base uses it
// instead of a random base.
std::function<std::string()>& generator() {
  static std::function<std::string()> g;
  return g;
}

// Drops everything but the digits 0 to 9, so "12.345-6" gives "123456" and text without digits
// gives an empty string, which callers treat as a missing field.
std::string ascii_digits(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

// A whole number written with decimal digits (blanks and a sign allowed).
std::optional<long long> whole(const std::string& raw) {
  std::string t = common::strip(raw);
  std::string d = t;
  // The sign is removed only for the digit check; the conversion below still reads it from t. So
  // "+12" gives 12, while "-", "1.5" and "- 5" give nothing.
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) d.erase(0, 1);
  // Eighteen digits always fit a long long, so stoll cannot overflow on what passes here.
  if (d.empty() || d.size() > 18 || d.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(t);
}

// The fallback covers a missing or null field only. A field sent empty stays empty, so with a
// fallback of "0" an omitted number reads as 0 while a blank one makes whole() return nothing.
std::string value(const json& values, const char* key, const char* fallback = "") {
  auto it = values.find(key);
  if (it == values.end() || it->is_null()) return fallback;
  return common::to_text(*it);
}

http::Response refused() {
  return routing::_json(json{{"status", false}, {"message", routing::ACESSO_NAO_AUTORIZADO}}, 403);
}

// The request values after the caller and token checks; nothing when the
// caller is not the global administrator.
std::optional<json> admin_form(http::Request& request, json& context) {
  // The context is filled in before the access check, so the caller's variable is set even when
  // the request is refused.
  context = routing::_api_context(request);
  if (auth::access_level(context) != 1) return std::nullopt;
  json values = routing::_request_values(request);
  // No result is tested here, so a bad token has to leave by exception; returning values means
  // that both checks passed.
  routing::require_csrf_token(request, values);
  return values;
}

// The numeric id is stored as text in config. A caller without a client id passes 0 and names its
// subject in detalhe, as clientes_powerbi_save does with the base.
void audit(std::string_view acao, const json& context, http::Request& request, long long id, const std::string& detalhe) {
  auth::Fields f;
  f.pagina = "clientes";
  f.config = std::to_string(id);
  f.ip = auth::client_ip(request);
  f.detalhe = detalhe;
  auth::record(acao, context, f);
}

// An unreadable population counts as 0 here and does not stop the creation, unlike in
// api_update_cliente. Empty required fields are caught by register_client, whose status is passed
// on unchanged.
http::Response api_new_cliente(http::Request& request) {
  json context;
  auto form = admin_form(request, context);
  if (!form) return refused();
  const NewClient created = register_client(value(*form, "new_name"), value(*form, "new_ibge"), value(*form, "new_alias"),
                                            whole(value(*form, "populacao_ibge", "0")).value_or(0));
  return _redirect_clientes("new", created.status);
}

// Client 1 is the administrative one: its name and alias are forced to "admin" and it stays active
// whatever the form says. Its ibge is still taken from the form and must contain a digit.
http::Response api_update_cliente(http::Request& request) {
  json context;
  auto form = admin_form(request, context);
  if (!form) return refused();
  const auto id = whole(value(*form, "id_cliente", "0"));
  const auto populacao = whole(value(*form, "populacao_ibge", "0"));
  // Stops on numbers that cannot be read. An omitted id reads as 0, passes this test and is turned
  // away by the *id <= 0 check further down.
  if (!id || !populacao) return _redirect_clientes("update", "infonull");
  const std::string nome = *id == 1 ? "admin" : common::strip(value(*form, "nome_cliente"));
  const std::string ibge = ascii_digits(value(*form, "ibge"));
  // The administrative client keeps its alias: the global administrator logs in through it.
  const std::string alias = *id == 1 ? "admin" : common::strip(value(*form, "alias"));
  std::string active = value(*form, "active");
  for (auto& c : active) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool ativo = *id == 1 || active == "1" || active == "on" || active == "true" || active == "yes";
  if (*id <= 0 || nome.empty() || ibge.empty() || alias.empty()) return _redirect_clientes("update", "infonull");
  long long changed = 0;
  try {
    db::cursor(true, [&](db::Cursor& cur) {
      cur.execute("UPDATE public.cd_clientes SET nome = $1, ativo = $2, co_ibge = $3, populacao_ibge = $4,"
                  " tipo_cliente = 'Web', alias = $5, info = 'talvane' WHERE id_cliente = $6",
                  {nome, ativo, ibge, *populacao, alias, *id});
      // PostgreSQL counts matched rows, even if the new values equal the old ones, so 0 means that
      // no client has this id.
      changed = cur.rowcount();
    });
  } catch (const std::exception&) {
    return _redirect_clientes("update", "error");
  }
  if (changed == 0) return _redirect_clientes("update", "noupdate");
  return _redirect_clientes("update", "success");
}

// The raw values of a list field (`name` then `name[]`), blanks kept, so
// that the lists of one report row stay paired by position.
std::vector<std::string> positional(const http::Params& form, const std::string& name) {
  // Values sent under the plain name come first, followed by those under the bracketed name.
  std::vector<std::string> out = form.all(name);
  for (auto& v : form.all(name + "[]")) out.push_back(v);
  return out;
}

// The fallback fills in for a list that is too short, not for a blank entry. A missing config
// becomes "powerbi_embed", whereas one sent blank stays blank and its row is skipped.
std::string at(const std::vector<std::string>& list, std::size_t i, const std::string& fallback) {
  return i < list.size() ? list[i] : fallback;
}

// Saves one set of credentials for all report rows of a client. Fields are checked before the
// database is touched; then the secret is settled, the stored reports are switched off and the
// posted ones are updated or inserted.
http::Response clientes_powerbi_save(http::Request& request) {
  const json context = routing::_api_context(request);
  if (auth::access_level(context) != 1) return refused();
  const http::Params form = _posted_form(request);
  _require_form_token(request, form);
  std::string suffix;
  try {
    // The suffix becomes part of a table name, which cannot be a bound parameter, so the base must
    // pass this check before any SQL is built from it.
    suffix = db::safe_base_suffix(common::strip(form.value("base")));
  } catch (const std::exception&) {
    return _redirect_clientes("update", "infonull");
  }
  try {
    // An HttpError raised here is turned into the usual redirect instead of travelling on as an
    // error response.
    routing::detail::_assert_not_admin_client_config(suffix);
  } catch (const common::HttpError&) {
    return _redirect_clientes("update", "error");
  }
  const std::string locatario = common::strip(form.value("locatario_id"));
  const std::string client_id = common::strip(form.value("client_id"));
  const std::string secret = common::strip(form.value("client_secret"));
  const std::string group = common::strip(form.value("group_id"));
  // The secret is not required at this point, because leaving it blank means keeping the stored
  // one.
  if (locatario.empty() || client_id.empty() || group.empty()) return _redirect_clientes("update", "infonull");
  std::string active_text = form.value("active");
  for (auto& c : active_text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const int active = (active_text == "1" || active_text == "on" || active_text == "true" || active_text == "yes") ? 1 : 0;
  // Blank text becomes SQL NULL. The expiration depends on this, since PostgreSQL cannot cast an
  // empty string to timestamptz.
  auto nullable = [&](const char* key) -> db::Param {
    const std::string v = common::strip(form.value(key));
    if (v.empty()) return db::Param(nullptr);
    return db::Param(v);
  };
  const db::Param token = nullable("token");
  const db::Param token_id = nullable("token_id");
  const db::Param expiration = nullable("expiration");
  const auto report_ids = positional(form, "report_ids");
  const auto names = positional(form, "names");
  const auto pages = positional(form, "pages");
  const auto configs = positional(form, "configs");
  const auto id_embeds = positional(form, "id_embeds");
  const std::string table = "public." + db::client_table("powerbi_embed", suffix);
  // Set inside the cursor callback and read after it, because a return in the callback cannot end
  // the handler itself.
  bool missing_secret = false;
  int written = 0;
  try {
    _ensure_client_core_tables(suffix);
    db::cursor(true, [&](db::Cursor& cur) {
      // An empty secret field keeps the stored secret.
      std::string sealed;
      if (!secret.empty()) {
        sealed = routing::seal_powerbi_client_secret(secret);
      } else {
        // Prefers the secret of an active report, then the newest id_embed. It has to run before
        // the update that sets active_report to 0 on the whole table, which would wipe out that
        // preference.
        auto stored = cur.execute("SELECT client_secret FROM " + table +
                                  " WHERE COALESCE(client_secret, '') <> '' ORDER BY active_report DESC, id_embed DESC"
                                  " LIMIT 1")
                          .fetchone();
        if (!stored) {
          // Leaves the callback before any row is changed, so a first save without a secret keeps
          // the stored reports as they were.
          missing_secret = true;
          return;
        }
        const std::string previous = (*stored)["client_secret"].get<std::string>();
        // A secret stored in the clear by an older save is sealed now.
        sealed = routing::seal_powerbi_client_secret(routing::powerbi_client_secret(previous));
      }
      // Switches off every stored report; the loop turns the posted ones on again. A report left
      // out of the form thus stays in the table but inactive.
      cur.execute("UPDATE " + table + " SET active_report = 0");
      for (std::size_t i = 0; i < report_ids.size(); ++i) {
        const std::string report = common::strip(report_ids[i]);
        const std::string name = common::strip(at(names, i, ""));
        const std::string page = common::strip(at(pages, i, ""));
        const std::string config = common::strip(at(configs, i, "powerbi_embed"));
        // An incomplete row is skipped without an error. If it names a stored report, that report
        // stays switched off by the update above.
        if (report.empty() || name.empty() || page.empty() || config.empty()) continue;
        // A blank, missing or unreadable id becomes 0, and anything not above 0 is inserted as a
        // new report.
        const long long id = whole(at(id_embeds, i, "")).value_or(0);
        if (id > 0) {
          cur.execute("UPDATE " + table +
                          " SET locatario_id = $1, client_id = $2, client_secret = $3, group_id = $4, active = $5,"
                          " active_report = 1, report_id = $6, name = $7, page = $8, config = $9, token = $10,"
                          " token_id = $11, expiration = $12::timestamptz WHERE id_embed = $13",
                      {locatario, client_id, sealed, group, active, report, name, page, config, token, token_id,
                       expiration, id});
          // Adds what was really changed: an id that is not in this table matches nothing and adds
          // 0, so the audit count may be lower than the number of rows sent.
          written += static_cast<int>(cur.rowcount());
        } else {
          cur.execute("INSERT INTO " + table +
                          " (locatario_id, client_id, client_secret, group_id, active_report, active, report_id, name,"
                          " page, config, token, token_id, expiration) VALUES ($1, $2, $3, $4, 1, $5, $6, $7, $8, $9,"
                          " $10, $11, $12::timestamptz)",
                      {locatario, client_id, sealed, group, active, report, name, page, config, token, token_id,
                       expiration});
          ++written;
        }
      }
    });
  } catch (const std::exception&) {
    return _redirect_clientes("update", "error");
  }
  if (missing_secret) return _redirect_clientes("update", "infonull");
  // Written only after the save has succeeded. The entry tells that a new secret was given but
  // does not contain it.
  audit("powerbi_alterado", context, request, 0,
        "base " + suffix.substr(1) + "; relatorios " + std::to_string(written) +
            (secret.empty() ? "" : "; segredo alterado"));
  return _redirect_clientes("update", "success");
}

// Returned with the token by both webhook handlers, so that the administrator sees the two values
// together.
constexpr const char* WEBHOOK_PATH = "/whatsapp/webhook";
// Row key in wpp_runtime_settings. Under a different key the stored token would no longer be found
// and the next read would create a new one.
constexpr const char* VERIFY_TOKEN_KEY = "whatsapp_verify_token";

// 43 characters of URL-safe Base64 (no padding) of 32 secure random bytes.
std::string new_verify_token() {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string hex = auth::new_token();
  std::string bytes;
  // Two hex digits make one byte, so "ff" becomes 255. The loop condition leaves out a last digit
  // without a partner.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // At most 4 bits are left over from the previous byte, so no more than 12 are pending. Older
    // bits shifted out of the 32-bit accumulator have already been written.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out += alphabet[(acc >> (bits - 6)) & 0x3f];
      bits -= 6;
    }
  }
  // Pads the remaining bits with zeros on the right. For 32 bytes, 256 bits give 42 full
  // characters and leave 4 bits, which become the 43rd. A single byte 255 gives "_" and then "w"
  // from the last 2 bits.
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

// The answer carrying the token: never cached.
http::Response token_answer(json body, int status = 200) {
  http::Response r = routing::_json(body, status);
  r.header("Cache-Control", "no-store");
  return r;
}

// Reading also creates: when no token is stored, or only a blank one, a new token is written
// before answering. Later reads return that same token until it is regenerated.
http::Response clientes_webhook_config(http::Request& request) {
  const json context = routing::_api_context(request);
  if (auth::access_level(context) != 1) {
    return routing::_json(json{{"status", false}, {"message", "Acesso nao autorizado."}}, 403);
  }
  try {
    auto row = db::fetch_one("SELECT value FROM public.wpp_runtime_settings WHERE key = $1", {VERIFY_TOKEN_KEY});
    std::string token = row ? common::to_text((*row)["value"]) : "";
    if (common::strip(token).empty()) {
      // Stored only while the value is still empty, so concurrent first readers agree.
      db::execute("INSERT INTO public.wpp_runtime_settings (key, value, updated_at) VALUES ($1, $2, NOW())"
                  " ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = NOW()"
                  " WHERE BTRIM(public.wpp_runtime_settings.value) = ''",
                  {VERIFY_TOKEN_KEY, new_verify_token()});
      // Reads the row again instead of returning the token generated above, because another
      // request may have stored its own first. Both callers then show the value that was kept.
      token = common::to_text(
          db::fetch_one("SELECT value FROM public.wpp_runtime_settings WHERE key = $1", {VERIFY_TOKEN_KEY})->at("value"));
    }
    return token_answer(json{{"status", true}, {"path", WEBHOOK_PATH}, {"verify_token", token}});
  } catch (const std::exception& e) {
    return token_answer(
        json{{"status", false},
             {"message", "Nao foi possivel carregar o token do webhook: " +
                             db::user_error_text(e, *spdlog::default_logger(), "Token do webhook indisponivel")}},
        500);
  }
}

// Unlike the reading handler, this overwrites the stored token without any condition, so the
// previous one is lost at once and the webhook's other side must be given the new one.
http::Response clientes_webhook_config_regenerate(http::Request& request) {
  const json context = routing::_api_context(request);
  if (auth::access_level(context) != 1) {
    return routing::_json(json{{"status", false}, {"message", "Acesso nao autorizado."}}, 403);
  }
  // The empty object means that no form values are offered, so the token has to be found in the
  // request itself.
  routing::require_csrf_token(request, json::object());
  const std::string token = new_verify_token();
  try {
    db::execute("INSERT INTO public.wpp_runtime_settings (key, value, updated_at) VALUES ($1, $2, NOW())"
                " ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = NOW()",
                {VERIFY_TOKEN_KEY, token});
  } catch (const std::exception& e) {
    return token_answer(
        json{{"status", false},
             {"message", "Nao foi possivel regenerar o token do webhook: " +
                             db::user_error_text(e, *spdlog::default_logger(), "Token do webhook nao regenerado")}},
        500);
  }
  // The token can be returned without another read because the statement above stores it
  // unconditionally.
  return token_answer(json{{"status", true},
                           {"path", WEBHOOK_PATH},
                           {"verify_token", token},
                           {"message", "Token regenerado. Atualize este token na configuracao do webhook da Meta."}});
}

}  // namespace

// Status 303 makes the browser fetch the page with GET, so a reload does not send the form again.
// The key tells which action the status belongs to, such as "new" with "success".
http::Response _redirect_clientes(const std::string& status_key, const std::string& status) {
  return http::Response::redirect("/home?" + _form_encode({{"page", "clientes"}, {status_key, status}}), 303);
}

// Database and provisioning failures come back as a status, not as an exception. The results are
// "infonull" for missing input, "error" with the id if a row was created, and "success" with id
// and base.
NewClient register_client(const std::string& nome_raw, const std::string& ibge_raw, const std::string& alias_raw,
                          long long populacao) {
  const std::string nome = common::strip(nome_raw);
  const std::string ibge = ascii_digits(ibge_raw);
  const std::string alias = common::strip(alias_raw);
  NewClient out;
  if (nome.empty() || ibge.empty() || alias.empty()) {
    out.status = "infonull";
    return out;
  }
  // Generated outside the try block, so an exception from the generator reaches the caller.
  const std::string base = _new_client_base();
  long long id = 0;
  try {
    db::cursor(true, [&](db::Cursor& cur) {
      auto row = cur.execute("INSERT INTO public.cd_clientes (nome, co_ibge, populacao_ibge, tipo_cliente, alias, base,"
                             " data, info, ativo) VALUES ($1, $2, $3, 'Web', $4, $5, NOW(), 'talvane', TRUE)"
                             " RETURNING id_cliente",
                             {nome, ibge, populacao, alias, base})
                     .fetchone();
      // Without a returned row, or with an id that is not a whole number, id stays 0, and the
      // check below treats that as a failure.
      if (row) id = common::whole_number(row->value("id_cliente", json())).value_or(0);
    });
    // Thrown into the catch block just below, so that this case is logged and reported like a
    // database error.
    if (id <= 0) throw std::runtime_error(CADASTRO_SEM_IDENTIFICADOR);
    // Needs the new id, so it comes after the insert. A failure here leaves the client row behind,
    // which is why the catch block has to deal with it.
    db::provision_client_schema(json{{"id_cliente", id}, {"base", base}, {"nome", nome}, {"alias", alias}});
  } catch (const std::exception& e) {
    const auto routes_log = log::channel("app.routes");
    log::error_with_trace(*routes_log, e, "Falha ao cadastrar/provisionar cliente id={} base={}.",
                          id > 0 ? std::to_string(id) : "nao-criado", log::safe(base));
    // The incomplete client is kept but made inactive, which also takes it out of the manual load
    // list, whose query asks for ativo IS TRUE. With id 0 there is no row to change.
    if (id > 0) {
      try {
        db::execute("UPDATE public.cd_clientes SET ativo = FALSE WHERE id_cliente = $1", {id});
      } catch (const std::exception& e2) {
        // A failed deactivation is only logged; the caller still receives "error" for the
        // registration itself.
        log::error_with_trace(*routes_log, e2, "Falha ao desativar cliente incompleto id={}.", id);
      }
    }
    out.status = "error";
    out.id = id;
    return out;
  }
  out.status = "success";
  out.id = id;
  out.base = base;
  return out;
}

std::string _new_client_base() {
  {
    std::lock_guard lock(generator_mutex());
    // The generator runs while the lock is held, so calls to it come one at a time, and it must
    // not call set_client_base_generator, which would wait for the same mutex.
    if (generator()) return generator()();
  }
  // A version-4 UUID's first 13 hex digits: 12 random ones, then the version.
  return auth::new_token().substr(0, 12) + "4";
}

// Builds a new map on each call, keyed by the handler's own function name. std::less<> allows
// lookups by string_view or literal without making a string first.
std::map<std::string, http::Handler, std::less<>> client_admin_handlers() {
  return {{"api_new_cliente", api_new_cliente}, {"api_update_cliente", api_update_cliente},
          {"clientes_powerbi_save", clientes_powerbi_save},
          {"personalizar_save", personalizar_save},
          {"clientes_webhook_config", clientes_webhook_config},
          {"clientes_webhook_config_regenerate", clientes_webhook_config_regenerate},
          {"clientes_list", clientes_list},
          {"clientes_client_users", clientes_client_users},
          {"clientes_pec_atendimento_save", clientes_pec_atendimento_save},
          {"clientes_pec_assistente_save", clientes_pec_assistente_save},
          {"clientes_pec_assistente_profissionais", clientes_pec_assistente_profissionais},
          {"clientes_pec_assistente_chave", clientes_pec_assistente_chave},
          {"clientes_pec_assistente_revogar", clientes_pec_assistente_revogar},
          {"clientes_pec_assistente_script", clientes_pec_assistente_script},
          {"clientes_connections", clientes_connections}};
}

namespace detail {

// Takes effect from the next _new_client_base call. An empty function restores the random base.
void set_client_base_generator(std::function<std::string()> g) {
  std::lock_guard lock(generator_mutex());
  generator() = std::move(g);
}

}  // namespace detail

}  // namespace quorvel::web
