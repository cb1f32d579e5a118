/*
 * Fills the rendered connections page with what is saved for the session's client.
 * _hydrate_connections_template first has _connections_context build one flat JSON record, from
 * the client's own integrator table and its wpp_integrations row, and then rewrites the HTML text
 * step by step. That record is the sole link between reading and painting, so a field missing from
 * it is painted as empty or off. Messaging secrets enter it as booleans, so their values do not
 * reach the page.
 */
#include "web/admin/connections_page.hpp"

#include <utility>

#include "db/db.hpp"
#include "platform/ascii.hpp"
#include "platform/pattern.hpp"
#include "web/pages/hydration.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

constexpr unsigned FLAGS = pattern::ICASE | pattern::DOTALL;

// A missing key, a null or a record that is not an object gives an empty string. Values that are
// not strings are dumped as JSON: the number 5432 becomes the text 5432.
std::string text_of(const json& record, const char* key) {
  if (!record.is_object() || !record.contains(key) || record[key].is_null()) return "";
  const json& v = record[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Only a JSON boolean true counts; the string "true", the number 1, null and a missing key read as
// false.
bool truth(const json& record, const char* key) {
  return record.is_object() && record.contains(key) && record[key].is_boolean() && record[key].get<bool>();
}

// Fields are assigned after the row has been found, so a failed or empty read leaves data without
// them. The password column is not selected, so the record never holds it.
void read_esus(json& data, const std::string& base) {
  try {
    const std::string table = db::client_table_name("rl_integrador", db::safe_base_suffix(base));
    if (!db::table_exists(table)) return;
    const auto row = db::fetch_one("SELECT host, port, sslmode, dbname, username, active FROM public." +
                                       db::quote_ident(db::safe_identifier(table)) +
                                       " WHERE descricao = 'e-SUS APS' LIMIT 1");
    if (!row) return;
    data["host"] = text_of(*row, "host");
    data["port"] = text_of(*row, "port");
    data["dbname"] = text_of(*row, "dbname");
    data["user"] = text_of(*row, "username");
    const std::string sslmode = text_of(*row, "sslmode");
    data["sslmode"] = sslmode.empty() ? "prefer" : sslmode;
    data["active"] = truth(*row, "active");
  } catch (const std::exception&) {
  }
}

// Looks the row up by integration_name, so that field must already be in data; with an empty name
// no query is run.
void read_messaging(json& data) {
  try {
    const std::string name = text_of(data, "integration_name");
    if (name.empty() || !db::table_exists("wpp_integrations")) return;
    const auto row = db::fetch_one(
        "SELECT esus_active, sisreg_url, sisreg_authorization, sisreg_active, whatsapp_phone_number_id, "
        "whatsapp_token, whatsapp_app_secret, whatsapp_active, satisfaction_active "
        "FROM public.wpp_integrations WHERE name = $1 LIMIT 1",
        {name});
    if (!row) return;
    data["esus_quorvel_active"] = truth(*row, "esus_active");
    data["sisreg_url"] = text_of(*row, "sisreg_url");
    data["sisreg_has_secret"] = !text_of(*row, "sisreg_authorization").empty();
    data["sisreg_active"] = truth(*row, "sisreg_active");
    data["whatsapp_phone_number_id"] = text_of(*row, "whatsapp_phone_number_id");
    data["whatsapp_has_secret"] = !text_of(*row, "whatsapp_token").empty();
    data["whatsapp_has_app_secret"] = !text_of(*row, "whatsapp_app_secret").empty();
    data["whatsapp_active"] = truth(*row, "whatsapp_active");
    data["satisfaction_active"] = truth(*row, "satisfaction_active");
  } catch (const std::exception&) {
  }
}

std::string secret_field(std::string page, const char* id, bool saved, const char* saved_hint, const char* empty_hint) {
  if (saved) page = _input_attr(page, id, "data-has-secret", "1");
  return _input_attr(page, id, "placeholder", saved ? saved_hint : empty_hint);
}

// Repaints the title and badge of the card whose data-card equals key. Old state classes are
// removed before the new ones are added, so the template's initial state does not matter: with on
// true, "card-status status-inactive" is cut to "card-status" and becomes "card-status
// status-active".
std::string paint_card(const std::string& page, const std::string& key, bool on) {
  static const pattern::Pattern state_class("\\bstatus-(?:active|inactive)\\b");
  static const pattern::Pattern badge_class("\\b(?:bg-success-subtle|text-success|bg-secondary-subtle|text-secondary)\\b");
  // Opens group 1, which the title and badge patterns close after the opening quote of their class
  // attribute, so everything from the card's div up to there is put back unchanged. DOTALL lets
  // the lazy .*? cross line breaks.
  const std::string card = "(<div\\b[^>]*\\bdata-card=[\"']" + pattern::literal(key) + "[\"'][^>]*>.*?";
  const pattern::Pattern title(card + "<h5\\b[^>]*\\bclass=[\"'])([^\"']*\\bcard-status\\b[^\"']*)([\"'])", FLAGS);
  const pattern::Pattern badge(
      card + "<span\\b[^>]*\\bclass=[\"'])([^\"']*\\bconnection-status-badge\\b[^\"']*)([\"'])(.*?)(</span>)", FLAGS);
  std::string out = pattern::replace(title, page, [&](const pattern::Match& m) {
    return m.group(1) + ascii::trim(pattern::replace_literal(state_class, m.group(2), "", 0)) +
           (on ? " status-active" : " status-inactive") + m.group(3);
  });
  return pattern::replace(badge, out, [&](const pattern::Match& m) {
    // Group 4 starts after the closing quote of the class attribute: it holds the remaining
    // attributes, the tag's closing bracket and the old label. Cutting after the first bracket
    // keeps the attributes and drops the label.
    const std::string rest = m.group(4);
    const auto close = rest.find('>');
    const std::string tag_rest = close == std::string::npos ? rest : rest.substr(0, close + 1);
    return m.group(1) + ascii::trim(pattern::replace_literal(badge_class, m.group(2), "", 0)) +
           (on ? " bg-success-subtle text-success" : " bg-secondary-subtle text-secondary") + m.group(3) + tag_rest +
           (on ? "Ativado" : "Desativado") + m.group(5);
  });
}

}  // namespace

json _connections_context(const json& context) {
  json data = json::object();
  std::string name;
  for (const char* key : {"cliente", "alias", "base"}) {
    if (!text_of(context, key).empty()) {
      name = ascii::trim(text_of(context, key));
      break;
    }
  }
  data["integration_name"] = name;
  data["base"] = text_of(context, "base_suffix");
  // Two different keys are in play: the base suffix picks the client's table, while the name set
  // above picks the messaging row.
  read_esus(data, text_of(data, "base"));
  read_messaging(data);
  return data;
}

std::string _hydrate_connections_template(const std::string& rendered, const json& context) {
  const json data = _connections_context(context);
  std::string page = _strip_converted_empty_alert(rendered);
  const std::pair<const char*, const char*> values[] = {
      {"cliente", "integration_name"}, {"base", "base"},       {"host", "host"},
      {"port", "port"},                {"dbname", "dbname"},   {"user", "user"},
      {"password", nullptr},           {"sisreg_url", "sisreg_url"},
      {"whatsapp_phone_number_id", "whatsapp_phone_number_id"}, {"maps_integration_name", "integration_name"}};
  // A null field stands for an input that is blanked whatever was saved, as for the password.
  for (const auto& [id, field] : values) page = _value_for_id(page, id, field ? text_of(data, field) : "");
  const std::string sslmode = text_of(data, "sslmode");
  page = _select_value(page, "sslmode", sslmode.empty() ? "prefer" : sslmode);
  for (const char* id : {"active", "esus_quorvel_active", "sisreg_active", "whatsapp_active", "satisfaction_active"}) {
    page = _checkbox_checked(page, id, truth(data, id));
  }
  page = secret_field(page, "sisreg_authorization", truth(data, "sisreg_has_secret"),
                      "Authorization salvo; preencha para testar/substituir", "Basic ...");
  page = secret_field(page, "whatsapp_token", truth(data, "whatsapp_has_secret"),
                      "Token salvo; preencha para testar/substituir", "EAA...");
  page = secret_field(page, "whatsapp_app_secret", truth(data, "whatsapp_has_app_secret"),
                      "App Secret salvo; preencha para substituir", "Chave secreta do app na Meta");
  const std::pair<const char*, const char*> cards[] = {{"esus-connection", "active"},
                                                       {"esus-quorvel", "esus_quorvel_active"},
                                                       {"sisreg", "sisreg_active"},
                                                       {"whatsapp", "whatsapp_active"},
                                                       {"satisfaction", "satisfaction_active"}};
  // The cards use the same flags as the checkboxes, so the two agree in the hydrated page.
  for (const auto& [key, field] : cards) page = paint_card(page, key, truth(data, field));
  return page;
}

}  // namespace quorvel::web
