/*
 * Shows, tests and saves the connection settings of one client. The read path resolves the base,
 * makes sure the tables and the messaging integration exist, and returns a payload in which the
 * e-SUS, SISREG and WhatsApp credentials appear only as flags. The form path checks access and the
 * anti-forgery token, completes a blank password from the stored row, and then either probes the
 * e-SUS database or saves. A save writes the client's integrator row and, when an integration name
 * is known, a copy in wpp_integrations, each with the password sealed separately.
 */
#include "web/admin/connections.hpp"

#include <spdlog/spdlog.h>

#include "assistant/pec_integration.hpp"
#include "assistant/settings.hpp"
#include "auth/access.hpp"
#include "auth/session_context.hpp"
#include "common/http_error.hpp"
#include "db/db.hpp"
#include "db/error_text.hpp"
#include "messaging/admin/integration.hpp"
#include "messaging/admin/schema.hpp"
#include "messaging/runtime/routes.hpp"
#include "messaging/runtime/runtime.hpp"
#include "pec/connect_params.hpp"
#include "pec/record.hpp"
#include "pec/secrets.hpp"
#include "platform/ascii.hpp"
#include "routing/cross_site.hpp"
#include "routing/legacy_api.hpp"
#include "routing/public_base.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "web/admin/branding.hpp"
#include "web/admin/client_tables.hpp"
#include "web/admin/integration_api.hpp"
#include "web/admin/user_admin.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

// Must stay equal to ESUS_APS_INTEGRATION, the description under which the row is inserted;
// otherwise esus_row finds nothing and a save updates no row.
constexpr const char* ESUS_DESCRICAO = "e-SUS APS";
constexpr const char* WEBHOOK_PATH = "/whatsapp/webhook";

// Values that are not text are written as JSON, so the number 5432 gives "5432". The contains()
// test must come first, because operator[] on a const object requires the key to exist.
std::string text_or_empty(const json& row, const char* key) {
  if (!row.is_object() || !row.contains(key) || row[key].is_null()) return "";
  const json& v = row[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

bool stored_secret(const json& row, const char* key) { return !text_or_empty(row, key).empty(); }

std::string integrador_name(const std::string& suffix) { return db::client_table_name("rl_integrador", suffix); }

// The "e-SUS APS" row of the client's integrator table; none without the
// table or the row.
std::optional<db::Row> esus_row(const std::string& suffix) {
  const std::string table = integrador_name(suffix);
  // Without this test the query on a missing table would raise an error instead of giving no row.
  if (!db::table_exists(table)) return std::nullopt;
  return db::fetch_one("SELECT host, port, sslmode, dbname, username, password, active FROM public." +
                           db::quote_ident(db::safe_identifier(table)) + " WHERE descricao = $1 LIMIT 1",
                       {ESUS_DESCRICAO});
}

// `password` stays empty in every case and has_secret alone tells that one is stored. A missing,
// empty or 0 port is shown as 5432 and a missing sslmode as "prefer". `active` is true only for a
// real boolean, not for a text such as "t".
json esus_view(const std::optional<db::Row>& row) {
  json esus{{"host", ""}, {"port", "5432"}, {"sslmode", "prefer"}, {"dbname", ""}, {"user", ""},
            {"password", ""}, {"has_secret", false}, {"active", false}};
  if (!row) return esus;
  const json& r = *row;
  esus["host"] = text_or_empty(r, "host");
  const std::string port = text_or_empty(r, "port");
  esus["port"] = (port.empty() || port == "0") ? "5432" : port;
  const std::string sslmode = text_or_empty(r, "sslmode");
  esus["sslmode"] = sslmode.empty() ? "prefer" : sslmode;
  esus["dbname"] = text_or_empty(r, "dbname");
  esus["user"] = text_or_empty(r, "username");
  esus["has_secret"] = stored_secret(r, "password");
  esus["active"] = r.contains("active") && r["active"].is_boolean() && r["active"].get<bool>();
  return esus;
}

// A failure to obtain the token leaves this one field blank, so the rest of the connections page
// still loads.
std::string verify_token_or_empty() {
  try {
    return messaging::webhook_verify_token();
  } catch (const std::exception&) {
    return "";
  }
}

json answer_body(bool ok, const std::string& message) { return json{{"status", ok}, {"message", message}}; }

// Many refusals keep the default HTTP status 200, so a caller has to read `status` in the body to
// know the outcome.
http::Response answer(bool ok, const std::string& message, int status = 200) {
  return routing::_json(answer_body(ok, message), status);
}

// The integration name whose messaging copy a save writes: the posted
// `cliente` (else `integration_name`) must be the integration of the base's
// own client; without one it is that client's integration name, or the
// session's client when the base has no client row.
std::string integration_for_save(const http::Params& form, const std::string& suffix, const json& context) {
  std::string posted = ascii::trim(form.value("cliente"));
  if (posted.empty()) posted = ascii::trim(form.value("integration_name"));
  std::string own;
  try {
    own = messaging::_integration_name_for_client(routing::_client_identity_by_base(json(suffix)));
  } catch (const common::HttpError& e) {
    // Only 404 is taken to mean a base without a client row; every other error goes on to the
    // caller.
    if (e.status() != 404) throw;
    if (posted.empty()) {
      for (const char* key : {"cliente", "alias", "base"}) {
        const std::string v = ascii::trim(text_or_empty(context, key));
        if (!v.empty()) return v;
      }
      return "";
    }
  }
  // `own` is still empty here when the base has no client row, so a name posted for such a base
  // always ends in one of the refusals below.
  if (posted.empty() || posted == own) return own;
  // Both outcomes refuse the save; the lookup only decides between 404 for an unknown client and
  // 403 for a client of another base.
  if (messaging::_client_base_by_identity(json(posted)).empty()) {
    throw common::HttpError(404, routing::CLIENTE_NAO_ENCONTRADO);
  }
  throw common::HttpError(403, CLIENTE_DIVERGENTE_DA_BASE);
}

std::string jdbc_url(const EsusTarget& t) {
  return "jdbc:postgresql://" + t.host + ":" + std::to_string(t.port) + "/" + t.dbname +
         "?sslmode=" + http::percent_encode(t.sslmode);
}

std::string masked(std::string message, const std::string& secret) {
  // An empty secret is found at every position, so the loop below would keep inserting asterisks
  // without end.
  if (secret.empty()) return message;
  // The search resumes three characters on, just after the inserted "***"; otherwise a secret made
  // of asterisks would match its own replacement forever.
  for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret, at + 3)) {
    message.replace(at, secret.size(), "***");
  }
  return message;
}

}  // namespace

json _client_connection_payload(const std::string& base, const std::string& public_base_url) {
  const std::string suffix = db::safe_base_suffix(base);
  // The client is resolved before anything is created, so an error in the lookup leaves no tables
  // behind.
  const json client = routing::_client_identity_by_base(json(suffix));
  const std::string cliente = messaging::_integration_name_for_client(client);
  // This and the next call may write, even though the payload is only for display; they must
  // precede the reads below, which rely on the tables and the integration row.
  _ensure_client_core_tables(suffix);
  messaging::_ensure_wpp_integration(cliente);

  const json esus = esus_view(esus_row(suffix));
  const json row = messaging::_connections_current_integration(cliente);
  json quorvel = json::object();
  // A flag missing from the row is reported as false.
  for (const char* key : {"esus_active", "sisreg_active", "whatsapp_active", "satisfaction_active"}) {
    quorvel[key] = row.contains(key) && _conn_bool(row[key]);
  }
  // These values reduce each credential to yes or no; the flags and the matching placeholder texts
  // go to the page, not the credentials.
  const bool has_sisreg = stored_secret(row, "sisreg_authorization");
  const bool has_token = stored_secret(row, "whatsapp_token");
  const bool has_app_secret = stored_secret(row, "whatsapp_app_secret");
  return json{
      {"status", true},
      {"cliente", cliente},
      {"base", suffix},
      {"whatsapp_webhook", {{"path", WEBHOOK_PATH}, {"verify_token", verify_token_or_empty()}}},
      {"esus", esus},
      {"quorvel", quorvel},
      {"sisreg",
       {{"url", text_or_empty(row, "sisreg_url")},
        {"has_secret", has_sisreg},
        {"placeholder", has_sisreg ? "Authorization salvo; preencha para testar/substituir" : "Basic ..."}}},
      {"whatsapp",
       {{"phone_number_id", text_or_empty(row, "whatsapp_phone_number_id")},
        {"has_secret", has_token},
        {"placeholder", has_token ? "Token salvo; preencha para testar/substituir" : "EAA..."},
        {"has_app_secret", has_app_secret},
        {"app_secret_placeholder",
         has_app_secret ? "App Secret salvo; preencha para substituir" : "Chave secreta do app na Meta"}}},
      {"pec_atendimento", assistant::integration_admin_payload(client, public_base_url)},
      {"pec_assistente", assistant::admin_payload(client, public_base_url)},
  };
}

http::Response clientes_connections(http::Request& request) {
  const json context = routing::_api_context(request);
  if (auth::access_level(context) != 1) return answer(false, "Acesso nao autorizado.", 403);
  const auto named = request.query_param("base");
  // An absent parameter is passed as null, which keeps it distinct from an empty base.
  const std::string suffix = routing::_require_context_base(context, named ? json(std::string(*named)) : json());
  // Checked on the resolved suffix and before the payload is built, since building it can create
  // tables.
  routing::detail::_assert_not_admin_client_config(json(suffix));
  return routing::_json(_client_connection_payload(suffix, routing::public_base_url_from_request(request)));
}

// Returns an empty text on success and the error text on failure. Nothing is stored, so unsaved
// settings can be tried.
std::string _try_esus_connection(const EsusTarget& target) {
  const pec::Registro config{{"host", target.host},         {"port", target.port},
                             {"dbname", target.dbname},     {"username", target.user},
                             {"password", target.password}, {"sslmode", target.sslmode}};
  db::Keywords keywords = pec::keywords_de(pec::kwargs_de(config, "connections", 10, std::nullopt));
  // Makes the server start every transaction of this session as read-only, so the probe does not
  // change the client's database.
  keywords["options"] = "-c default_transaction_read_only=on";
  try {
    auto connection = db::Connection::open(keywords, db::Origin::pec);
    // With autocommit the SELECT leaves no transaction open when the connection is closed.
    connection->set_autocommit(true);
    connection->exec("SELECT 1");
    connection->close();
    return "";
  } catch (const std::exception& e) {
    // The text is shown on the page and a driver message may repeat connection values, so the
    // password is masked first.
    return db::user_error_text(e, *spdlog::default_logger(), "Teste da conexao e-SUS falhou",
                               masked(e.what(), target.password));
  }
}

// Refusals come in a fixed order: access, token, base, field values, action. The password lookup
// and the probe are reached only after the first three have passed.
http::Response connections_conn_esus(http::Request& request) {
  const json context = routing::_api_context(request);
  if (auth::access_level(context) != 1 || !auth::internal_page_allowed(context, "connections")) {
    return answer(false, routing::ACESSO_NAO_AUTORIZADO, 403);
  }
  const http::Params form = _posted_form(request);
  if (!routing::csrf_token_valid(request, json{{"csrf_token", form.value("csrf_token")}})) {
    return answer(false, routing::SESSAO_INVALIDA, 403);
  }
  const std::string suffix =
      routing::_require_context_base(context, form.has("base") ? json(form.value("base")) : json());
  routing::detail::_assert_not_admin_client_config(json(suffix));
  const std::string table = integrador_name(suffix);

  EsusTarget target;
  target.host = ascii::trim(form.value("host"));
  target.dbname = ascii::trim(form.value("dbname"));
  target.user = ascii::trim(form.value("user"));
  target.password = ascii::trim(form.value("password"));
  // An empty mode becomes "prefer", but one made only of blanks is trimmed to nothing and counts
  // as incomplete below.
  target.sslmode = form.value("sslmode").empty() ? "prefer" : ascii::trim(form.value("sslmode"));
  const std::string port_text = form.value("port");
  // An empty port keeps the initial value of EsusTarget; a port of 0 is treated as incomplete
  // below.
  if (!port_text.empty()) {
    const auto port = pec::inteiro_de(port_text);
    if (!port) return answer(false, "Porta da conexao e-SUS invalida.", 400);
    target.port = *port;
  }
  const bool active = _conn_bool(json(form.value("active")));
  const std::string action = form.value("type");

  const bool table_present = db::table_exists(table);
  // The page never receives the stored password, so a blank field means keep it. It is opened
  // here, which lets both the test and the save go on without retyping it.
  if (target.password.empty() && table_present) {
    if (const auto row = esus_row(suffix)) target.password = pec::senha_pec(*row);
  }
  const bool incomplete = target.host.empty() || target.port == 0 || target.sslmode.empty() ||
                          target.dbname.empty() || target.user.empty() || target.password.empty();
  // Only an active connection must be complete; an inactive one can be saved half filled. This
  // runs before the action is looked at, so it also applies to a test with `active` set.
  if (active && incomplete) return answer(false, "Preencha todos os campos da conexão e-SUS.");

  if (action == "test_conexao_esus") {
    if (incomplete) return answer(false, "Preencha todos os campos da conexão e-SUS.");
    const std::string failure = _try_esus_connection(target);
    if (!failure.empty()) return answer(false, FALHA_CONEXAO_ESUS + failure);
    return answer(true, "Conexão bem-sucedida!");
  }
  if (action != "save_conexao_esus") return answer(false, "Ação vazia.");
  // A missing table stops only the save; a test with all fields filled in has already returned
  // above.
  if (!table_present) return answer(false, "Tabela public." + table + " não encontrada.", 404);

  // Every refusal is decided before the first write.
  std::string integration;
  try {
    integration = integration_for_save(form, suffix, context);
  } catch (const common::HttpError& e) {
    // The detail of an HttpError may be any JSON value, so one that is not text is dumped to fit
    // the message.
    return answer(false, e.detail().is_string() ? e.detail().get<std::string>() : e.detail().dump(), e.status());
  }
  _store_esus_connection(suffix, target, active, integration);
  return answer(true, "As configuracoes foram guardadas com sucesso!");
}

// An HttpError from the identity lookup, such as the 404 for a base without a client row, passes
// through to the caller.
std::string _own_esus_integration(const std::string& base) {
  return messaging::_integration_name_for_client(routing::_client_identity_by_base(json(db::safe_base_suffix(base))));
}

// Expects target.password in clear text, because it is sealed here; passing an already sealed
// value would seal it twice.
void _store_esus_connection(const std::string& base, const EsusTarget& target, bool active,
                            const std::string& integration) {
  const std::string table = integrador_name(db::safe_base_suffix(base));
  // An empty password is stored as empty text, not as a sealed empty value, so has_secret stays
  // false for it.
  const std::string stored_password = target.password.empty() ? "" : pec::selar_senha_pec(target.password);
  // This is only an UPDATE: it relies on the row that _ensure_client_core_tables inserts.
  // dt_ativacao is set on every save, also when the connection is switched off.
  db::execute("UPDATE public." + db::quote_ident(db::safe_identifier(table)) +
                  " SET host = $1, port = $2, sslmode = $3, dbname = $4, username = $5, password = $6, "
                  "active = $7, dt_ativacao = CURRENT_DATE WHERE descricao = $8",
              {target.host, target.port, target.sslmode, target.dbname, target.user, stored_password, active,
               ESUS_DESCRICAO});
  // An empty name means there is no messaging integration to keep in step, so only the client's
  // own row is written.
  if (!integration.empty()) {
    messaging::_ensure_wpp_integration(integration);
    // Switching the connection off also clears the four flags that depend on it. Switching it on
    // leaves them as they were: a satisfaction_active of FALSE stays FALSE and has to be enabled
    // separately.
    db::execute(
        "UPDATE public.wpp_integrations SET esus_url = $1, esus_user = $2, esus_password = $3, "
        "esus_active = CASE WHEN $4 THEN esus_active ELSE FALSE END, "
        "esus_whatsapp_active = CASE WHEN $4 THEN esus_whatsapp_active ELSE FALSE END, "
        "satisfaction_active = CASE WHEN $4 THEN satisfaction_active ELSE FALSE END, "
        "satisfaction_whatsapp_active = CASE WHEN $4 THEN satisfaction_whatsapp_active ELSE FALSE END, "
        "updated_at = NOW() WHERE name = $5",
        {jdbc_url(target), target.user, messaging::seal_credential(target.password), active, integration});
  }
}

// The transparent comparator std::less<> lets a handler be looked up by a literal or string_view
// without building a std::string.
std::map<std::string, http::Handler, std::less<>> connections_handlers() {
  return {{"connections_conn_esus", connections_conn_esus},
          {"connections_integration_api", connections_integration_api}};
}

}  // namespace quorvel::web
