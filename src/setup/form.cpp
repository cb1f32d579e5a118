/*
 * Turns the submitted setup form into a checked connection record, and that record into connection
 * keywords, a page view without the password, and the check for and creation of the target
 * database. Values are read through form_text, so a missing key, null and "" look the same to the
 * code here. Both database operations connect to the maintenance database, since the target may
 * not exist yet.
 */
#include "setup/form.hpp"

#include <charconv>

#include "auth/password_hash.hpp"
#include "common/user_error.hpp"
#include "config/database_file.hpp"
#include "platform/ascii.hpp"

namespace quorvel::setup {

using json = nlohmann::ordered_json;

namespace {

// The text of a configuration value; missing, null and "" give `fallback`.
std::string text_or(const json& cfg, const char* key, const char* fallback) {
  std::string v = form_text(cfg, key);
  return v.empty() ? fallback : v;
}

bool db_name_char(char c, bool first) {
  if (c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return !first && c >= '0' && c <= '9';
}

// The port text as a decimal number (blanks around it ignored).
long long port_number(const std::string& text) {
  const std::string t = ascii::trim(text);
  if (t.empty()) return 5432;
  long long n = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be consumed: "5432x" stops at the x and is refused, as are "+5432" and a
  // number too large for long long.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) throw common::UserError(PORTA_INVALIDA);
  return n;
}

}  // namespace

std::string form_text(const json& record, const char* key) {
  if (!record.is_object()) return "";
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  // A text is returned directly because dump would put it in quotes; a number 5432 dumps as "5432"
  // and true as "true".
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string _clean_digits(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

bool _bool(const json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  // The number 1 dumps as "1" and is true, while 1.0 dumps as "1.0" and is false.
  const std::string t = ascii::lower(ascii::trim(value.is_string() ? value.get<std::string>() : value.dump()));
  return t == "1" || t == "true" || t == "yes" || t == "sim" || t == "on" || t == "t";
}

std::string _safe_db_name(std::string_view value) {
  const std::string name = ascii::trim(value);
  // PostgreSQL cuts identifiers at 63 bytes, so a longer name would not be the one created; with
  // ASCII alone allowed, bytes and characters agree.
  bool ok = !name.empty() && name.size() <= 63;
  for (size_t i = 0; ok && i < name.size(); ++i) ok = db_name_char(name[i], i == 0);
  if (!ok) throw common::UserError(NOME_DO_BANCO_INVALIDO);
  return name;
}

std::string _hash_password(std::string_view password) { return auth::hash_password(std::string(password)); }

json _config_from_form(const json& form) {
  std::string dbname = form_text(form, "dbname");
  dbname = _safe_db_name(dbname.empty() ? "quorvel_aps" : dbname);
  std::string host = ascii::trim(text_or(form, "dbhost", "localhost"));
  // A host of blanks gets past text_or and is empty after the trim, so the default is applied a
  // second time.
  if (host.empty()) host = "localhost";
  // Going through a number normalises the text: "05432" becomes "5432", the form compared with the
  // stored port below.
  const std::string port = std::to_string(port_number(text_or(form, "dbport", "5432")));
  const std::string user = ascii::trim(text_or(form, "dbuser", "postgres"));
  std::string pass = form_text(form, "dbpass");
  std::string sslmode = ascii::trim(text_or(form, "sslmode", "prefer"));
  if (sslmode.empty()) sslmode = "prefer";
  if (user.empty()) throw common::UserError(INFORME_USUARIO_POSTGRES);

  if (pass.empty()) {
    // The password stored for the same server and user is kept when none is typed.
    try {
      const json stored = config::load_db_config();
      // Host, port and user must all match, so a stored password is not carried to another server
      // or account.
      if (text_or(stored, "dbhost", "localhost") == host && text_or(stored, "dbport", "5432") == port &&
          form_text(stored, "dbuser") == user) {
        pass = form_text(stored, "dbpass");
      }
    } catch (const std::exception&) {
      // No stored configuration yet (or an incomplete one): the password stays empty.
    }
  }
  json cfg = json::object();
  cfg["dbcheck"] = SETUP_CONNECTION_DATABASE;
  cfg["dbname"] = dbname;
  cfg["dbuser"] = user;
  cfg["dbpass"] = pass;
  cfg["dbhost"] = host;
  cfg["dbport"] = port;
  cfg["sslmode"] = sslmode;
  return cfg;
}

db::Keywords _connection_kwargs(const json& cfg, const std::string& database) {
  db::Keywords kw;
  kw["host"] = text_or(cfg, "dbhost", "localhost");
  kw["port"] = text_or(cfg, "dbport", "5432");
  kw["dbname"] = database.empty() ? form_text(cfg, "dbname") : database;
  kw["user"] = form_text(cfg, "dbuser");
  kw["password"] = form_text(cfg, "dbpass");
  kw["sslmode"] = text_or(cfg, "sslmode", "prefer");
  kw["connect_timeout"] = "5";
  kw["client_encoding"] = "UTF8";
  return kw;
}

json _config_for_view(const json& cfg) {
  // Other fields of cfg are copied into the view too, which is why the administrator's fields are
  // erased at the end.
  json view = cfg.is_object() ? cfg : json::object();
  view["dbhost"] = text_or(cfg, "dbhost", "localhost");
  view["dbport"] = text_or(cfg, "dbport", "5432");
  view["dbuser"] = text_or(cfg, "dbuser", "postgres");
  // Submitting the page with this field left empty leads _config_from_form to the stored password.
  view["dbpass"] = "";
  view["dbname"] = text_or(cfg, "dbname", "quorvel_aps");
  view["dbcheck"] = SETUP_CONNECTION_DATABASE;
  view["sslmode"] = text_or(cfg, "sslmode", "prefer");
  // A submitted form carries the administrator's fields too; none of them is shown back.
  for (const char* key : {"admin_password", "admin_password_confirm", "setup_code"}) view.erase(key);
  return view;
}

std::pair<bool, std::string> _database_exists(const json& cfg) {
  auto conn = db::Connection::open(_connection_kwargs(cfg, SETUP_CONNECTION_DATABASE));
  auto result = conn->exec("SELECT 1 FROM pg_database WHERE datname = $1", {form_text(cfg, "dbname")});
  conn->rollback();
  conn->close();
  return {!result.rows.empty(), SETUP_CONNECTION_DATABASE};
}

void _create_database(const json& cfg) {
  const std::string name = _safe_db_name(form_text(cfg, "dbname"));
  auto conn = db::Connection::open(_connection_kwargs(cfg, SETUP_CONNECTION_DATABASE));
  try {
    // PostgreSQL refuses CREATE DATABASE inside a transaction block, so autocommit must be on
    // before the statement is sent.
    conn->set_autocommit(true);
    conn->exec("CREATE DATABASE " + db::quote_ident(name) + " WITH ENCODING 'UTF8'");
  } catch (...) {
    conn->close();
    throw;
  }
  conn->close();
}

}  // namespace quorvel::setup
