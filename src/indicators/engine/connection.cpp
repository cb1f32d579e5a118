/*
 * Checks client base names, assembles the settings for a client's PEC database and tests whether
 * tables or columns exist. The settings come from the client's integrator row, and failures there
 * become a status record, whereas the two existence tests run on the caller's cursor and let its
 * errors through.
 */
#include "indicators/engine/connection.hpp"

#include "pec/connect_params.hpp"
#include "pec/secrets.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// Every engine connection to a client's PEC database is read-only.
constexpr const char* PEC_READ_ONLY_OPTIONS = "-c default_transaction_read_only=on";

}  // namespace

std::string safe_base_name(const ordered_json& base) {
  if (!base.is_string()) throw BaseInvalida();
  const std::string s = base.get<std::string>();
  if (s.empty()) throw BaseInvalida();
  // isalnum depends on the locale and needs a non-negative argument, hence the unsigned char and
  // the 0x80 bound: the bytes of an accented letter are refused under any locale.
  for (unsigned char c : s)
    if (!(std::isalnum(c) && c < 0x80) && c != '_') throw BaseInvalida();
  return s;
}

ordered_json get_esus_config(const std::string& base) {
  try {
    // Declared outside the callback so that the row outlives the cursor.
    std::optional<db::Row> row;
    db::cursor(false, [&](db::Cursor& cur) {
      cur.execute("SELECT host, port, sslmode, dbname, username AS user, password, active FROM " +
                      db::client_table("rl_integrador", base) + " WHERE descricao = $1 LIMIT 1",
                  {"e-SUS APS"});
      row = cur.fetchone();
    });
    if (!row) return {{"status", false}, {"message", "Conexao e-SUS APS vinculada ao cliente nao configurada."}};
    if (!json::truthy((*row)["active"])) return {{"status", false}, {"message", "Conexao e-SUS APS inativa."}};
    ordered_json config = {{"host", (*row)["host"]},         {"port", (*row)["port"]},
                           {"dbname", (*row)["dbname"]},     {"user", (*row)["user"]},
                           {"password", (*row)["password"]}, {"sslmode", (*row)["sslmode"]}};
    // The stored password may be sealed: read it through the one accessor.
    if (config["password"].is_string()) config["password"] = pec::senha_pec(config);
    pec::com_parametros_de_rede(config, "orvalis_carga");
    if (!config.contains("options")) config["options"] = PEC_READ_ONLY_OPTIONS;
    return {{"status", true}, {"config", config}};
  } catch (...) {
    // Replaces any failure, including one while reading the password or adding network parameters,
    // with one fixed message that carries no details of the cause.
    return {{"status", false}, {"message", "Erro ao validar conexao e-SUS vinculada ao cliente."}};
  }
}

// to_regclass yields NULL for a missing name instead of raising an error, which would abort the
// caller's transaction. It also finds views, and folds unquoted names to lower case.
bool table_exists(db::Cursor& cur, const std::string& table_name) {
  cur.execute("SELECT to_regclass($1) IS NOT NULL AS found", {"public." + table_name});
  auto row = cur.fetchone();
  return row && (*row)["found"].is_boolean() && (*row)["found"].get<bool>();
}

// Compares names as exact text, so case matters here, unlike in table_exists.
bool coluna_existe(db::Cursor& cur, const std::string& table_name, const std::string& column) {
  cur.execute(
      "SELECT 1 FROM information_schema.columns WHERE table_schema = 'public' AND table_name = $1 AND "
      "column_name = $2 LIMIT 1",
      {table_name, column});
  return cur.fetchone().has_value();
}

}  // namespace quorvel::indicators
