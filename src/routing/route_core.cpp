#include "routing/route_core.hpp"

#include <cctype>
#include <cstdint>

#include <spdlog/spdlog.h>

#include "auth/audit.hpp"
#include "auth/auth.hpp"
#include "auth/client_address.hpp"
#include "auth/device_token.hpp"
#include "auth/server_sessions.hpp"
#include "config/session_secret.hpp"
#include "db/db.hpp"
#include "db/error_text.hpp"
#include "db/migrations/skipped_clients.hpp"
#include "common/text.hpp"
#include "platform/session_cookie.hpp"
#include "platform/ascii.hpp"
#include "platform/http_router.hpp"
#include "platform/log.hpp"
#include "routing/digits.hpp"
#include "routing/embed_token_routes.hpp"
#include "routing/legacy_api.hpp"
#include "routing/request_values.hpp"
#include "routing/team_lists.hpp"

namespace quorvel::routing {

namespace {

using ascii::lower;

// The text of a value; null, false, 0 and "" give "".
std::string value_text(const json& value) {
  if (value.is_null()) return "";
  if (value.is_boolean() && !value.get<bool>()) return "";
  if (value.is_number_integer() && value.get<long long>() == 0) return "";
  if (value.is_number_unsigned() && value.get<unsigned long long>() == 0) return "";
  if (value.is_number_float() && value.get<double>() == 0.0) return "";
  return common::to_text(value);
}

std::string field(const json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  return it == record.end() ? "" : value_text(*it);
}

std::string lstrip_underscores(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == '_') ++i;
  return s.substr(i);
}

bool has_identifier_char(const std::string& text) {
  try {
    (void)db::safe_base_suffix(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

json _api_context(http::Request& request) {
  try {
    return auth::require_context(session_cookie::session(request));
  } catch (const auth::NotAuthenticated& e) {
    throw common::HttpError(401, std::string(e.what()));
  }
}

namespace detail {

std::string _context_base_suffix(const json& context) {
  std::string base = field(context, "base_suffix");
  if (base.empty()) base = field(context, "base");
  if (!has_identifier_char(base)) throw common::HttpError(403, CLIENTE_NAO_IDENTIFICADO);
  return db::safe_base_suffix(base);
}

}  // namespace detail

namespace {

// A client that the migration left without tables (its base names those of
// another client) is refused until its base is changed.
std::string refuse_skipped_client(const json& id_cliente, std::string suffix) {
  const auto id = id_cliente.is_null() ? std::nullopt : common::whole_number(id_cliente);
  if (db::client_skipped(id.value_or(0), suffix)) throw common::HttpError(409, db::BASE_CONFLITANTE);
  return suffix;
}

}  // namespace

std::string _require_context_base(const json& context, const json& value) {
  const std::string requested = common::strip(value_text(value));
  // A name with nothing of a base left in it (punctuation, control
  // characters, bytes that are not UTF-8) names no client's base.
  const bool names_a_base = requested.empty() || has_identifier_char(requested);
  if (!requested.empty() && auth::access_level(context) == 1) {
    if (!names_a_base) throw common::HttpError(403, BASE_NAO_ENCONTRADA);
    const std::string suffix = db::safe_base_suffix(requested);
    const std::string key = lstrip_underscores(suffix);
    auto row = db::fetch_one("SELECT id_cliente, base FROM public.cd_clientes WHERE base = $1 OR base = $2"
                             " ORDER BY (base = $1) DESC, id_cliente LIMIT 1", {key, suffix});
    if (!row) throw common::HttpError(403, BASE_NAO_ENCONTRADA);
    std::string stored = field(*row, "base");
    return refuse_skipped_client((*row)["id_cliente"], db::safe_base_suffix(stored.empty() ? suffix : stored));
  }
  const std::string expected = detail::_context_base_suffix(context);
  if (!requested.empty() && (!names_a_base || db::safe_base_suffix(requested) != expected))
    throw common::HttpError(403, BASE_DIVERGENTE);
  return refuse_skipped_client(context.is_object() ? context.value("id_cliente", json()) : json(), expected);
}

namespace detail {

bool _is_admin_client_row(const json& row) {
  if (!row.is_object() || row.empty()) return false;
  if (auto it = row.find("id_cliente"); it != row.end()) {
    if (auto id = common::whole_number(*it); id && *id == 1) return true;
  }
  for (const char* key : {"nome", "alias", "base"}) {
    auto it = row.find(key);
    std::string v = it == row.end() || it->is_null() ? "" : common::to_text(*it);
    if (lower(common::strip(v)) == "admin") return true;
  }
  return false;
}

bool _is_admin_client_base(const json& base) {
  const std::string suffix = db::safe_base_suffix(common::to_text(base));
  const std::string key = lstrip_underscores(suffix);
  if (lower(common::strip(key)) == "admin") return true;
  if (key.empty()) return false;
  auto row = db::fetch_one(
      "SELECT id_cliente, nome, alias, base FROM public.cd_clientes WHERE base = $1 OR base = $2"
      " ORDER BY (base = $1) DESC, id_cliente LIMIT 1",
      {key, suffix});
  return row && _is_admin_client_row(*row);
}

void _assert_not_admin_client_config(const json& base) {
  if (_is_admin_client_base(base)) throw common::HttpError(403, CLIENTE_ADMIN_SEM_CONFIGURACAO);
}

std::string _require_commercial_page_access(const json& context, const json& base, std::string_view page) {
  const std::string resolved = lstrip_underscores(_require_context_base(context, base));
  _require_commercial_page_right(context, page);
  return resolved;
}

void _require_commercial_page_right(const json& context, std::string_view page) {
  if (auth::access_level(context) == 1) return;
  json access = context.is_object() && context.contains("user_access") && context["user_access"].is_object()
                    ? context["user_access"]
                    : json::object();
  if (!auth::page_access_granted(access, common::page_key(page))) throw common::HttpError(403, SEM_PERMISSAO_PAGINA);
}


std::string _context_co_ibge(const json& context) {
  const json row = context.is_object() && context.contains("row") && context["row"].is_object() ? context["row"]
                                                                                                  : json::object();
  std::string id = field(context, "id_cliente");
  if (id.empty()) id = field(row, "id_cliente");
  std::optional<db::Row> found;
  if (auto number = common::whole_number(json(id)); !id.empty() && number) {
    found = db::fetch_one("SELECT co_ibge FROM public.cd_clientes WHERE id_cliente = $1 LIMIT 1", {*number});
  }
  if (!found) {
    std::string base = field(context, "base");
    if (base.empty()) base = field(row, "base");
    base = lstrip_underscores(common::strip(base));
    std::string alias = field(context, "alias");
    if (alias.empty()) alias = field(row, "alias");
    alias = common::strip(alias);
    if (!base.empty() || !alias.empty()) {
      found = db::fetch_one("SELECT co_ibge FROM public.cd_clientes WHERE base = $1 OR alias = $2"
                            " ORDER BY (base = $1) DESC, id_cliente LIMIT 1",
                            {base, alias});
    }
  }
  std::string code = found ? _scope_digits((*found)["co_ibge"]) : "";
  if (code.empty()) throw common::HttpError(403, IBGE_NAO_DEFINIDO);
  return code;
}

}  // namespace detail

// ---------------------------------------------------------------- login and logout

namespace {

// Back to the login form of the client `alias`; an alias too long to be a
// client's goes back to the plain login form.
std::string login_location(const std::string& alias) {
  if (!echoable_in_location(alias)) return "../login";
  return "../login?cliente=" + http::percent_encode(alias);
}

// The device cookie of a sign-in: long-lived, for this site's pages only,
// Secure when the session cookie is (always under QUORVEL_V2_COOKIE_SECURE,
// else for requests that came over HTTPS).
http::CookieOptions device_cookie_options(const http::Request& request) {
  http::CookieOptions o;
  o.max_age = static_cast<long>(auth::DEVICE_TOKEN_MAX_AGE_SECONDS);
  o.path = "/";
  o.http_only = true;
  o.same_site = "lax";
  o.secure = auth::cookies_always_secure() || auth::forwarded_https(request);
  return o;
}

}  // namespace

http::Response login_post(http::Request& request) {
  // Fields with a NUL byte or invalid UTF-8 are refused like wrong
  // credentials; the audit row gets them as they came (made safe there).
  // A sign-in form has a few fields: an anonymous body of many is refused
  // while it is read, before its pairs are built.
  http::Params form;
  bool bad_input = false;
  try {
    form = request.form(FORM_VALUES_MAX_FIELDS);
  } catch (const http::InvalidForm&) {
    form = http::parse_form_body(request.body, FORM_VALUES_MAX_FIELDS, false);
    bad_input = true;
  }
  std::string alias = form.value("cliente");
  if (alias.empty()) alias = "admin";
  const std::string typed_login = form.value("login");
  const std::string senha = form.value("senha");
  const std::string ip = auth::client_ip(request);
  const std::string device_cookie = request.cookie(auth::DEVICE_COOKIE_NAME).value_or("");
  json& session = session_cookie::session(request);

  json payload;
  std::string refusal;
  std::string audit_detail;
  bool checked = true;
  // The own database away or refusing its login: told in its words, counted
  // by the outage's notice instead of a line per try, and kept with the
  // tries of its minute until the database is back to write them. One that
  // took too long (a statement it ended at its timeout) is busy: told so in
  // one warning line, no outage.
  const auto told_as_outage = [&](const std::exception& e) {
    if (db::own_statement_took_too_long(e)) {
      spdlog::warn("Banco de dados do Quorvel APS demorou demais para verificar o login de {}: {}",
                   log::safe(typed_login), log::safe(e.what()));
      refusal = db::BANCO_PROPRIO_DEMOROU;
    } else if (db::refused_by_outage(e, db::OutageNotice::Refused::sign_in)) {
      refusal = db::own_database_text(e);
    } else {
      return false;
    }
    audit_detail = std::string("Falha ao verificar o login: ") + refusal;
    checked = false;
    return true;
  };
  const auto back_to_the_form = [&] {
    session["erro_login"] = refusal;
    auth::count_refusal("login_falha", audit_detail, ip);
    return http::Response::redirect(login_location(alias), 303);
  };
  try {
    if (bad_input) throw auth::LoginRefused(auth::USUARIO_OU_SENHA_INCORRETOS, false);
    payload = auth::login_attempt(typed_login, senha, alias, ip, device_cookie);
  } catch (const auth::LoginRefused& e) {
    refusal = e.what();
    audit_detail = refusal;
    checked = e.checked();
  } catch (const std::exception& e) {
    if (!told_as_outage(e)) {
      // Any other failure of the check itself is logged; the page only says
      // that the service is unavailable.
      spdlog::error("Falha ao verificar o login de {}: {}", log::safe(typed_login), log::safe(e.what()));
      refusal = SERVICO_INDISPONIVEL;
      audit_detail = std::string("Falha ao verificar o login: ") + e.what();
    }
  }
  if (!refusal.empty()) {
    // A try refused without a check is counted with the others of its
    // minute, so a flood writes a few rows, whatever addresses it comes from.
    if (!checked) return back_to_the_form();
    session["erro_login"] = refusal;
    auth::Fields f;
    f.login = typed_login;
    f.alias = alias;
    f.ip = ip;
    f.detalhe = audit_detail;
    auth::record("login_falha", f);
    return http::Response::redirect(login_location(alias), 303);
  }

  // The browser keeps a token of this sign-in (its next tries of this login
  // wait in the known lane); read before the payload is pruned.
  const std::string device_value = auth::device_cookie_after_sign_in(
      device_cookie, config::session_secret(), common::to_text(payload["alias"]), common::to_text(payload["login"]),
      auth::device_clock_now());

  session = json::object();
  session["token"] = auth::new_token();
  json audit_context = payload;
  auth::prune_session_payload(payload);
  for (const auto& [k, v] : payload.items()) session[k] = v;
  try {
    auth::open_server_session(session);
  } catch (const std::exception& e) {
    // The database gone away since the check: no session, the form again.
    if (!told_as_outage(e)) throw;
    session = json::object();
    return back_to_the_form();
  }
  auth::Fields f;
  f.context = &audit_context;
  f.ip = ip;
  auth::record("login", f);
  http::Response response = http::Response::redirect("../home?page=home", 303);
  response.set_cookie(auth::DEVICE_COOKIE_NAME, device_value, device_cookie_options(request));
  return response;
}

http::Response logout(http::Request& request) {
  json& session = session_cookie::session(request);
  // The cookie is cleared once the close is written or kept; the own
  // database that cannot be written keeps it for its return (the session
  // refused meanwhile) and is told by the outage's notice, the logout's audit
  // row left unwritten with it. A close nothing could keep is refused in
  // words, the session and its cookie left as they were.
  bool written = true;
  try {
    auth::close_server_session(session);
  } catch (const std::exception& e) {
    http::pass_refusal(e);
    written = false;
    if (!db::refused_by_outage(e))
      log::error_with_trace(*spdlog::default_logger(), e, "Falha ao encerrar a sessao no banco");
  }
  if (written) {
    json audit_context = session;
    auth::Fields f;
    f.context = &audit_context;
    f.ip = auth::client_ip(request);
    auth::record("logout", f);
  }
  session = json::object();
  std::string alias = request.query.value("cliente");
  if (alias.empty()) alias = "admin";
  return http::Response::redirect(login_location(alias), 303);
}

std::map<std::string, http::Handler, std::less<>> route_core_handlers() {
  return {
      {"login_post", login_post},
      {"logout", logout},
      {"api_get_pages", api_get_pages},
      {"api_get_reports", api_get_reports},
      {"api_get_data_report", api_get_data_report},
      {"api_powerbi_test_config", api_powerbi_test_config},
      {"api_check_token", api_check_token},
      {"api_new_token", api_new_token},
      {"api_get_teams", api_get_teams},
  };
}

}  // namespace quorvel::routing
