/*
 * Takes one posted settings action from its access checks to its SQL. connections_integration_api
 * checks the administrator, the form token and the ownership of the named integration, then loads
 * the stored row into an Action, and dispatch picks the handler by action name. Handlers merge the
 * typed fields with that row as it stood before the request, which is how an empty secret falls
 * back on the stored one, and write by integration name. The e-SUS and survey handlers write the
 * same connection columns, while SISREG and WhatsApp share one handler driven by a
 * CredentialFamily. Many refusals travel as HTTP 200 with a false status, so callers must read the
 * body.
 */
#include "web/admin/integration_api.hpp"

#include <cctype>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "auth/access.hpp"
#include "auth/audit.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "messaging/admin/connection_tests.hpp"
#include "messaging/admin/integration.hpp"
#include "messaging/admin/schema.hpp"
#include "messaging/rules/send_lists.hpp"
#include "messaging/runtime/esus_connection.hpp"
#include "messaging/runtime/runtime.hpp"
#include "pec/record.hpp"
#include "platform/ascii.hpp"
#include "routing/cross_site.hpp"
#include "routing/legacy_api.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "web/admin/branding.hpp"
#include "web/admin/connections.hpp"
#include "web/admin/user_admin.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;
using messaging::ConnectionTestResult;

// Goes out with HTTP 400 when the port text does not parse as an integer. An empty port never
// causes it, because it becomes 5432 before it is parsed.
constexpr const char* PORTA_INVALIDA = "Porta da conexao e-SUS invalida.";
constexpr const char* UNIDADE_INVALIDA = "Unidade invalida.";
// save_unit cuts the unit's custom message to this length after stripping it. A longer text is
// shortened without a refusal, so the stored message can differ from the typed one.
constexpr std::size_t CUSTOM_MESSAGE_CHARS = 120;

// What every action gets from the frame.
struct Action {
  // The posted form as received. Handlers trim the fields they need trimmed, so a value read
  // straight from here may still carry blanks.
  http::Params data;
  std::string action;
  std::string cliente;  // the integration name every read and write is keyed by
  // Read once, before the handler runs. After a handler's UPDATE it no longer matches the table,
  // so code added behind a write must not take it for the new state.
  json current;         // the integration row as it was before the action
  json context;         // the administrator's request context, for the audit log
  std::string ip;       // the administrator's address, for the audit log
};

// The status defaults to 200, so a refusal given without one still looks like a success to code
// that checks only the HTTP status.
http::Response answer(bool ok, const std::string& message, int status = 200) {
  return routing::_json(json{{"status", ok}, {"message", message}}, status);
}

// A missing key, a null and a row that is not an object all give an empty text, so callers test
// only for empty. Values that are not strings come back as their JSON text: the number 5432 gives
// "5432" and true gives "true".
std::string raw_text(const json& row, const char* key) {
  if (!row.is_object() || !row.contains(key) || row[key].is_null()) return "";
  const json& v = row[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::string trimmed(const json& row, const char* key) { return ascii::trim(raw_text(row, key)); }

bool active_requested(const Action& a) { return _conn_bool(json(a.data.value("active"))); }

// Masculine endings, to agree with the e-SUS, SISREG and WhatsApp sentences. The survey answer
// needs feminine ones and spells its own.
std::string switch_word(bool on) { return on ? "ativado." : "desativado."; }

// The stored secret opened for use (sealed values and legacy plain ones).
std::string stored_secret(const json& current, const char* column) {
  return messaging::open_credential(raw_text(current, column));
}

// The text with each secret replaced, so an answer never repeats one that a
// peer echoed back.
std::string without_secrets(std::string text, const std::vector<std::string>& secrets) {
  // An empty secret must be skipped, since an empty text is found at every position and would fill
  // the answer with masks.
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes behind the three characters of the mask. Resuming at the same place would
    // never end for a secret that itself occurs in the mask, such as a single asterisk.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

// ---- Target client --------------------------------------------------------

struct Refusal {
  int status;
  std::string message;
};

// A `cliente` must be the integration of the client the request names: the
// client of `base`, else the client whose name, alias or base `cliente` is.
// The route core's own refusals (a base of no client, the administrative
// client) are raised as they come.
std::optional<Refusal> foreign_integration(const json& context, const http::Params& form, const std::string& cliente) {
  // The client's base, taken from the form when given and otherwise resolved from `cliente`. Both
  // paths meet in the same administrative-client and ownership checks below.
  std::string suffix;
  if (!form.value("base").empty()) {
    suffix = routing::_require_context_base(context, json(form.value("base")));
  } else {
    suffix = messaging::_client_base_by_identity(json(cliente));
    if (suffix.empty()) {
      // The administrative name resolves to no base here, so it is caught by its text, in upper or
      // lower case, and gets a 403 that explains the rule instead of a plain 404.
      if (ascii::lower(cliente) == "admin") return Refusal{403, CLIENTE_ADMIN_SEM_CONEXOES};
      return Refusal{404, routing::CLIENTE_NAO_ENCONTRADO};
    }
  }
  routing::detail::_assert_not_admin_client_config(json(suffix));
  // The expected name is derived from the client's identity and not from the request. The
  // comparison below is exact: a `cliente` that is only an alias finds its client, yet is refused
  // with 403 if the integration name differs from that alias.
  const std::string own = messaging::_integration_name_for_client(routing::_client_identity_by_base(json(suffix)));
  if (cliente == own) return std::nullopt;
  // Splits the mismatch in two. With the base of one client and the name of another known client
  // the answer is 403; with a name that belongs to no client it is 404.
  if (messaging::_client_base_by_identity(json(cliente)).empty()) return Refusal{404, routing::CLIENTE_NAO_ENCONTRADO};
  return Refusal{403, CLIENTE_DIVERGENTE_DA_BASE};
}

// ---- e-SUS and survey -----------------------------------------------------

struct EsusFields {
  std::string host, port, sslmode, dbname, user, password;
  // In esus_fields the port and mode are filled with defaults first, so there an incomplete result
  // comes from the host, database, user or password.
  bool complete() const {
    return !host.empty() && !port.empty() && !sslmode.empty() && !dbname.empty() && !user.empty() &&
           !password.empty();
  }
};

std::string or_default(const std::string& text, const char* fallback) { return text.empty() ? fallback : text; }

// The saved connection of the integration row in place of the typed one;
// none when the stored address cannot be read.
std::optional<EsusFields> saved_esus(const json& current) {
  // The address parser and the opening of the sealed password may throw. Both are turned into "no
  // saved connection", so a damaged row can still be overwritten by a fully typed form.
  try {
    const messaging::JdbcAddress address = messaging::_parse_jdbc_postgres_url(json(raw_text(current, "esus_url")));
    EsusFields saved;
    saved.host = ascii::trim(address.host);
    saved.port = or_default(ascii::trim(std::to_string(address.port)), "5432");
    saved.dbname = ascii::trim(address.dbname);
    // An address stored without an sslmode parameter is read as "prefer", the same default the
    // typed form gets.
    const auto mode = address.params.find("sslmode");
    // The stored mode is percent-encoded; decoded here so a save writes it back once encoded.
    saved.sslmode = or_default(
        mode == address.params.end() ? "" : ascii::trim(http::percent_decode(mode->second, false)), "prefer");
    saved.user = trimmed(current, "esus_user");
    saved.password = stored_secret(current, "esus_password");
    return saved;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The connection of `save_esus` and `test_esus`: the typed fields; with only
// the password left empty, the saved password; with anything else missing,
// the whole saved connection when there is one.
EsusFields esus_fields(const Action& a) {
  // The defaults are applied before the completeness test, so a form that leaves only the port and
  // mode empty still counts as fully typed.
  EsusFields f;
  f.host = ascii::trim(a.data.value("host"));
  f.port = or_default(ascii::trim(a.data.value("port")), "5432");
  f.sslmode = or_default(ascii::trim(a.data.value("sslmode")), "prefer");
  f.dbname = ascii::trim(a.data.value("dbname"));
  f.user = ascii::trim(a.data.value("user"));
  // The password is not trimmed, unlike the other fields, so blanks at either end count as part of
  // it.
  f.password = a.data.value("password");
  // This case must be tried before the wider fallback. A host, database and user typed with an
  // empty password would otherwise count as incomplete, and the saved connection would replace
  // what was typed.
  if (!f.host.empty() && !f.dbname.empty() && !f.user.empty() && f.password.empty()) {
    f.password = stored_secret(a.current, "esus_password");
  } else if (!f.complete() && !raw_text(a.current, "esus_url").empty() && !raw_text(a.current, "esus_user").empty()) {
    // The saved connection replaces all the fields at once and is never mixed with typed ones.
    // With only a new host typed and the database left empty, the host is dropped and the saved
    // one is used. If the saved address cannot be read, the fields stay incomplete and the caller
    // decides.
    if (auto saved = saved_esus(a.current)) f = *saved;
  }
  return f;
}

// Serves both the save and the test, so both resolve the fields in the same way and a test
// exercises the connection that a save of the same form would store.
http::Response esus_action(const Action& a) {
  const bool active = active_requested(a);
  const EsusFields f = esus_fields(a);
  const bool complete = f.complete();
  // Parsed before the actions part ways, so a bad port stops even a request that only switches
  // tracking off. The SQL below gets the parsed number and not the typed text.
  const auto port = pec::inteiro_de(f.port);
  if (!port) return answer(false, PORTA_INVALIDA, 400);

  if (a.action == "test_esus") {
    if (!complete) return answer(false, "Salve a conexao e-SUS completa antes de testar o acompanhamento.");
    // An empty text means the connection worked; anything else is the reason, appended to the
    // fixed message. The test branch returns without writing.
    const std::string failure = _try_esus_connection(EsusTarget{f.host, *port, f.sslmode, f.dbname, f.user, f.password});
    if (!failure.empty()) return answer(false, FALHA_CONEXAO_ESUS + failure);
    return answer(true, "Configuracao e-SUS localizada para este cliente.");
  }
  // Checked after the saved connection was tried, so tracking can be switched on from an empty
  // form when a complete connection is already stored.
  if (active && !complete) return answer(false, "Salve a conexao e-SUS completa antes de ativar o acompanhamento.");
  // A complete connection is stored even when tracking is being switched off. With an empty form
  // the fields come from the row itself, so the same connection is written back and its password
  // sealed again.
  if (complete) {
    db::execute("UPDATE public.wpp_integrations SET esus_url = $1, esus_user = $2, esus_password = $3, "
                "esus_active = $4, esus_whatsapp_active = $4, updated_at = NOW() WHERE name = $5",
                {_esus_jdbc_url(f.host, std::to_string(*port), f.dbname, f.sslmode), f.user,
                 messaging::seal_credential(f.password), active, a.cliente});
  } else {
    // Reached only when switching off, because an active request without a complete connection has
    // already returned. The address, user and password columns keep what they hold.
    db::execute("UPDATE public.wpp_integrations SET esus_active = FALSE, esus_whatsapp_active = FALSE, "
                "updated_at = NOW() WHERE name = $1",
                {a.cliente});
  }
  return answer(true, "Conexao e-SUS salva e acompanhamento " + switch_word(active));
}

http::Response satisfaction_action(const Action& a) {
  const bool active = active_requested(a);
  const std::string host = ascii::trim(a.data.value("host"));
  const std::string dbname = ascii::trim(a.data.value("dbname"));
  const std::string user = ascii::trim(a.data.value("user"));
  const std::string port_text = or_default(ascii::trim(a.data.value("port")), "5432");
  const std::string sslmode = ascii::trim(or_default(a.data.value("sslmode"), "prefer"));
  const std::string password = ascii::trim(a.data.value("password"));
  // The password counts here, so host, database and user typed without one are no payload: such a
  // request changes only the switches and leaves the stored connection as it is.
  const bool has_payload = !host.empty() && !dbname.empty() && !user.empty() && !password.empty();
  const bool has_saved = !trimmed(a.current, "esus_url").empty() && !trimmed(a.current, "esus_user").empty();
  // Judged from the stored row alone. WhatsApp must have been switched on and saved by an earlier
  // request, and no live test is made here.
  const bool whatsapp_ok = a.current.is_object() && a.current.contains("whatsapp_active") &&
                           _conn_bool(a.current["whatsapp_active"]) &&
                           !trimmed(a.current, "whatsapp_phone_number_id").empty() &&
                           !trimmed(a.current, "whatsapp_token").empty();

  // Both requirements apply only to switching on; the survey can be switched off whatever the row
  // holds. The e-SUS condition comes first, so its message wins when both are unmet.
  if (active && !has_payload && !has_saved) {
    return answer(false, "Salve a conexao e-SUS antes de usar a Pesquisa de Satisfacao.");
  }
  if (active && !whatsapp_ok) return answer(false, "Ative e salve o WhatsApp antes de usar a Pesquisa de Satisfacao.");
  if (has_payload) {
    // A port that is not a number would store an address no reader can open.
    const auto port = pec::inteiro_de(port_text);
    if (!port) return answer(false, PORTA_INVALIDA, 400);
    // These are the connection columns esus_action also writes, so a survey save changes the
    // address that tracking uses. The tracking switches are not touched.
    db::execute("UPDATE public.wpp_integrations SET esus_url = $1, esus_user = $2, esus_password = $3, "
                "satisfaction_active = $4, satisfaction_whatsapp_active = $4, updated_at = NOW() WHERE name = $5",
                {_esus_jdbc_url(host, std::to_string(*port), dbname, sslmode), user,
                 messaging::seal_credential(password), active, a.cliente});
  } else {
    db::execute("UPDATE public.wpp_integrations SET satisfaction_active = $1, satisfaction_whatsapp_active = $1, "
                "updated_at = NOW() WHERE name = $2",
                {active, a.cliente});
  }
  return answer(true, std::string("Pesquisa de Satisfacao ") + (active ? "ativada." : "desativada."));
}

// ---- SISREG and WhatsApp credentials ---------------------------------------

struct CredentialFamily {
  // The two instances fill this struct by position. A field added or moved here must be added or
  // moved in both lists, or neighbouring texts of the same type would swap places without a
  // compile error.
  const char* test_action;
  // This name and the other column names are joined into the SQL text, where a parameter cannot
  // stand for a column. They must stay constants of the code and never come from the request.
  const char* plain;   // form field and column of the address or id
  const char* secret;  // form field and column of the secret
  const char* echo;    // answer key echoing the plain value
  const char* missing;
  const char* test_failed;
  const char* test_passed;
  const char* activation_failed;
  const char* saved;
  // Assigns the parameter credential_action binds to the requested state. SISREG sets two columns
  // from it and WhatsApp one.
  const char* switches;  // the switch assignments, all to $4
  // The stored secret goes only to the stored address: a new one needs the
  // secret typed again (nullptr when the family has no such message).
  const char* retype_for_new_address;
  // A second secret the save stores as it is typed (an empty field keeps the
  // stored one) and the check does not use; nullptr when the family has none.
  const char* kept_secret;
  const char* kept_secret_name;  // as the audit log names it
  std::function<ConnectionTestResult(const std::string&, const std::string&)> test;
};

const CredentialFamily& sisreg_family() {
  static const CredentialFamily family{"test_sisreg",
                                       "sisreg_url",
                                       "sisreg_authorization",
                                       "tested_url",
                                       "Informe URL e Authorization do SISREG.",
                                       "Falha ao conectar no SISREG. HTTP: ",
                                       "Conexao SISREG testada com sucesso.",
                                       "Não foi possível ativar SISREG. Teste falhou. HTTP: ",
                                       "SISREG salvo e ",
                                       "sisreg_active = $4, sisreg_whatsapp_active = $4",
                                       "Endereco do SISREG alterado: informe o Authorization novamente.",
                                       nullptr,
                                       nullptr,
                                       messaging::_test_sisreg_connection};
  return family;
}

const CredentialFamily& whatsapp_family() {
  static const CredentialFamily family{"test_whatsapp",
                                       "whatsapp_phone_number_id",
                                       "whatsapp_token",
                                       "tested_phone_number_id",
                                       "Informe Phone Number ID e Token.",
                                       "Falha ao conectar na API WhatsApp. HTTP: ",
                                       "API WhatsApp testada com sucesso.",
                                       "Não foi possível ativar WhatsApp. Teste falhou. HTTP: ",
                                       "WhatsApp salvo e ",
                                       "whatsapp_active = $4",
                                       nullptr,
                                       "whatsapp_app_secret",
                                       "App Secret do WhatsApp",
                                       messaging::_test_whatsapp_connection};
  return family;
}

// The audit row of a stored secret replaced by the administrator: which
// secret of which integration, never its value.
void audit_secret_change(const Action& a, const char* secret_name) {
  // Called only after the update has run, so a save that throws leaves no audit row claiming a
  // change.
  auth::Fields f;
  f.pagina = "connections";
  f.config = a.cliente;
  f.ip = a.ip;
  f.detalhe = std::string(secret_name) + " alterado na integracao " + a.cliente;
  auth::record("credencial_alterada", a.context, f);
}

// Runs in a fixed order: resolve the secret, refuse missing fields, refuse a stored secret for a
// new address, test live, then save. The address refusal must stay ahead of the test, since the
// test is what sends the secret out.
http::Response credential_action(const Action& a, const CredentialFamily& family) {
  const std::string plain = ascii::trim(a.data.value(family.plain));
  const std::string typed = ascii::trim(a.data.value(family.secret));
  const std::string stored = ascii::trim(stored_secret(a.current, family.secret));
  // The typed secret wins over the stored one. This merged value is used for the missing-field
  // check and the live test; the save binds the typed text, so that empty can mean "keep".
  const std::string secret = typed.empty() ? stored : typed;
  const std::string source = typed.empty() ? "saved" : "input";
  const bool active = active_requested(a);
  const bool is_test = a.action == family.test_action;

  if ((is_test || active) && (plain.empty() || secret.empty())) return answer(false, family.missing);
  // Emptying the address while switching off keeps the stored secret, unused.
  const bool clears_address = plain.empty() && !is_test && !active;
  // With address A stored and B typed, an empty secret field is refused, while the same request
  // with a secret typed goes on. With nothing stored there is no secret to protect and the check
  // is skipped.
  if (family.retype_for_new_address && typed.empty() && !stored.empty() && !clears_address &&
      plain != trimmed(a.current, family.plain)) {
    return answer(false, family.retype_for_new_address);
  }
  // Switching on runs the same test as the test action, and a failure returns before the UPDATE,
  // so the row keeps its earlier values and switches. Switching off needs no test and saves even
  // empty fields.
  if (is_test || active) {
    const ConnectionTestResult result = family.test(plain, secret);
    if (!result.ok) {
      // The client's own error text is preferred, and the peer's response body is used when there
      // is none. Either may echo what was sent, so both the typed and the stored secret are
      // masked.
      const std::string debug = !result.error.empty() ? result.error : result.body;
      return routing::_json(json{{"status", false},
                                 {"message", std::string(is_test ? family.test_failed : family.activation_failed) +
                                                 std::to_string(result.http_code)},
                                 {family.echo, plain},
                                 {"credential_source", source},
                                 {"debug", without_secrets(debug, {typed, stored})}});
    }
    // A passed test ends here without storing anything; the administrator still has to save.
    if (is_test) {
      return routing::_json(
          json{{"status", true}, {"message", family.test_passed}, {family.echo, plain}, {"credential_source", source}});
    }
  }
  const std::string kept = family.kept_secret ? ascii::trim(a.data.value(family.kept_secret)) : "";
  // The CASE tests the typed text in $2 and not its sealed form in $3. With an empty secret field
  // the column is assigned its own value, so the stored secret survives while the address and
  // switches change.
  std::string sql = std::string("UPDATE public.wpp_integrations SET ") + family.plain + " = $1, " + family.secret +
                    " = CASE WHEN $2 = '' THEN " + family.secret + " ELSE $3 END, " + family.switches;
  // The order fixes the numbering: $1 address or id, $2 typed secret, $3 sealed secret, $4 switch,
  // $5 integration name. The kept secret is appended as $6 and $7, so the first five mean the same
  // in both families.
  db::Params params{plain, typed, messaging::seal_credential(typed), active, a.cliente};
  if (family.kept_secret) {
    sql += std::string(", ") + family.kept_secret + " = CASE WHEN $6 = '' THEN " + family.kept_secret + " ELSE $7 END";
    params.emplace_back(kept);
    params.emplace_back(messaging::seal_credential(kept));
  }
  db::execute(sql + ", updated_at = NOW() WHERE name = $5", params);
  // A typed value is recorded even when it equals the stored one, because the two are not
  // compared.
  if (!kept.empty()) audit_secret_change(a, family.kept_secret_name);
  return answer(true, family.saved + switch_word(active));
}

// ---- Unit settings --------------------------------------------------------

bool whole_id(const std::string& id) { return common::whole_number(json(id)).has_value(); }

std::string upper_ascii(std::string text) {
  // std::toupper is undefined for negative values, and bytes of accented UTF-8 letters are
  // negative where char is signed, hence the cast.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

http::Response list_units(const Action& a) {
  messaging::_ensure_wpp_unit_settings();
  const db::Rows rows = db::fetch_all(
      "SELECT id, integration_name, service_type, nu_cnes, unit_name, maps_token, site_link_token, custom_message, "
      "city_name, uf_name FROM public.wpp_unit_settings WHERE integration_name = $1 ORDER BY unit_name, id",
      {a.cliente});
  // Starts as an array so that a client without units gets an empty list and not null.
  json data = json::array();
  for (const auto& row : rows) data.push_back(row);
  return routing::_json(json{{"status", true}, {"data", data}});
}

// The unit row and its send rule for both appointment sources are written
// together: a rule the send lists refuse leaves no unit row behind.
http::Response save_unit(const Action& a) {
  messaging::_ensure_wpp_unit_settings();
  const std::string id = ascii::trim(a.data.value("id"));
  const std::string nu_cnes = a.data.value("nu_cnes");
  const std::string unit_name = a.data.value("unit_name");
  const std::string maps_token = a.data.value("maps_token");
  // The unit name may be empty, but the CNES number and the map link may not.
  if (nu_cnes.empty() || maps_token.empty()) return answer(false, "Informe o numero do CNES e link do Google Maps.");
  if (!id.empty() && !whole_id(id)) return answer(false, UNIDADE_INVALIDA);
  // The order matches $1 to $9 of both statements, with the integration name last. A new column
  // has to be added here and in the two SQL texts together.
  std::vector<std::string> values{or_default(a.data.value("service_type"), "Agenda"),
                                  nu_cnes,
                                  unit_name,
                                  maps_token,
                                  a.data.value("site_link_token"),
                                  common::cut(common::strip(a.data.value("custom_message")), CUSTOM_MESSAGE_CHARS),
                                  a.data.value("city_name"),
                                  upper_ascii(a.data.value("uf_name")),
                                  a.cliente};
  // The id becomes $10 for the update only, since PostgreSQL rejects a parameter count that
  // differs from the statement's. It travels as text like the others, which is why the SQL casts
  // it to bigint.
  if (!id.empty()) values.push_back(std::to_string(*common::whole_number(json(id))));
  db::Params params;
  params.reserve(values.size());
  for (const auto& v : values) params.emplace_back(v);
  try {
    db::RequestConnectionScope scope;
    // Both writes stay inside this one callback. If the rule were saved after it, a refusal could
    // come when the unit was already stored.
    db::cursor(true, [&](db::Cursor& cur) {
      if (!id.empty()) {
        // The integration name is part of the condition, so the id of another client's unit
        // matches no row.
        cur.execute("UPDATE public.wpp_unit_settings SET service_type = $1, nu_cnes = $2, unit_name = $3, "
                    "maps_token = $4, site_link_token = $5, custom_message = $6, city_name = $7, uf_name = $8 "
                    "WHERE id = $10::bigint AND integration_name = $9",
                    params);
      } else {
        cur.execute("INSERT INTO public.wpp_unit_settings (service_type, nu_cnes, unit_name, maps_token, "
                    "site_link_token, custom_message, city_name, uf_name, integration_name, created_at) "
                    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, NOW())",
                    params);
      }
      messaging::UnitRuleSave rule;
      rule.integration_name = a.cliente;
      rule.source_type = messaging::AGENDA_RULE_SOURCE_BOTH;
      rule.nu_cnes = nu_cnes;
      rule.unit_name = unit_name;
      // Each save sets the rule active, so editing a unit whose sending had been switched off
      // enables it again, as the answer says.
      rule.active = true;
      messaging::save_agenda_unit_rule(rule);
    });
  } catch (const common::UserError& e) {
    return answer(false, e.what());
  } catch (const db::DbError& e) {
    // 23505 is PostgreSQL's unique violation, answered here as a duplicate unit. Other database
    // errors are rethrown and do not pass for one.
    if (!e.has_sqlstate("23505")) throw;
    return answer(false, "Unidade ja cadastrada com este CNES e nome.");
  }
  return answer(true, id.empty() ? "Unidade cadastrada e habilitada para envio."
                                 : "Unidade atualizada e habilitada para envio.");
}

http::Response delete_unit(const Action& a) {
  messaging::_ensure_wpp_unit_settings();
  const std::string id = ascii::trim(a.data.value("id"));
  if (id.empty() || !whole_id(id)) return answer(false, UNIDADE_INVALIDA);
  // Deleting a unit that is already gone matches no row and still answers success, so a repeated
  // request does no harm.
  db::execute("DELETE FROM public.wpp_unit_settings WHERE id = $1 AND integration_name = $2",
              {*common::whole_number(json(id)), a.cliente});
  return answer(true, "Unidade excluida com sucesso.");
}

// Names are compared exactly, after the caller's trim. An unknown action writes nothing of its own
// and is answered with HTTP 200 and a false status.
http::Response dispatch(const Action& a) {
  const std::string& name = a.action;
  if (name == "save_esus" || name == "test_esus") return esus_action(a);
  if (name == "save_satisfaction") return satisfaction_action(a);
  if (name == "save_sisreg" || name == "test_sisreg") return credential_action(a, sisreg_family());
  if (name == "save_whatsapp" || name == "test_whatsapp") return credential_action(a, whatsapp_family());
  if (name == "list_unit_maps") return list_units(a);
  if (name == "save_unit_maps") return save_unit(a);
  if (name == "delete_unit_maps") return delete_unit(a);
  return answer(false, ACAO_INVALIDA);
}

}  // namespace

std::string _esus_jdbc_url(const std::string& host, const std::string& port, const std::string& dbname,
                           const std::string& sslmode) {
  return "jdbc:postgresql://" + host + ":" + port + "/" + dbname + "?sslmode=" + http::percent_encode(sslmode);
}

http::Response connections_integration_api(http::Request& request) {
  const json context = routing::_api_context(request);
  // Both conditions are needed: the global administrator's level and permission for the
  // connections page.
  if (auth::access_level(context) != 1 || !auth::internal_page_allowed(context, "connections")) {
    return answer(false, routing::ACESSO_NAO_AUTORIZADO, 403);
  }
  Action a;
  a.context = context;
  a.ip = auth::client_ip(request);
  a.data = _posted_form(request);
  if (!routing::csrf_token_valid(request, json{{"csrf_token", a.data.value("csrf_token")}})) {
    return answer(false, routing::SESSAO_INVALIDA, 403);
  }
  a.action = ascii::trim(a.data.value("action"));
  // `cliente` wins when both names are sent, and `integration_name` is read only when it is empty.
  // A `cliente` of blanks alone is not empty at this point, so it ends as missing information.
  const std::string named = a.data.value("cliente");
  a.cliente = ascii::trim(named.empty() ? a.data.value("integration_name") : named);
  if (a.action.empty() || a.cliente.empty()) return answer(false, INFORMACOES_INSUFICIENTES);
  // Runs before the row is ensured or read, so a refused name leaves no trace in the table.
  if (const auto refused = foreign_integration(context, a.data, a.cliente)) {
    return answer(false, refused->message, refused->status);
  }
  // The connection saves are plain UPDATEs by name and would change nothing without a row, so this
  // must come before the read and the dispatch.
  messaging::_ensure_wpp_integration(a.cliente);
  a.current = messaging::_connections_current_integration(a.cliente);
  return dispatch(a);
}

}  // namespace quorvel::web
