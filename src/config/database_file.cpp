/*
 * Reads the JSON database configuration and turns it into the map of libpq connection keywords.
 * load_db_config takes the file and template folder from paths(), load_db_config_at checks the
 * content, and database_kwargs_from does the mapping without touching the disk. Configuration
 * problems found along the way are thrown as ConfigError, while a failure to read an existing file
 * stays a std::system_error.
 */
#include "config/database_file.hpp"

#include <cmath>
#include <optional>
#include <system_error>

#include "config/bootstrap.hpp"
#include "config/files.hpp"
#include "config/paths.hpp"
#include "platform/json.hpp"

namespace quorvel::config {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Text of a scalar configuration value as a libpq keyword.
std::string keyword_text(const ordered_json& v) {
  // Strings are returned without JSON quotes, which would otherwise become part of the keyword's
  // value.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return json::dumps(v);
}

// 5432, 5432.0 and " 5432 " all give "5432"; a fraction is dropped. Null, booleans, arrays,
// objects and other text reach the throw at the end.
std::string port_text(const ordered_json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d)) return std::to_string(static_cast<long long>(std::trunc(d)));
  }
  if (v.is_string()) {
    if (auto n = config::parse_int(v.get<std::string>())) return std::to_string(*n);
  }
  throw ConfigError("Porta do banco invalida: " + json::dumps(v));
}

}  // namespace

ordered_json load_db_config_at(const fs::path& file, const fs::path& config_dir) {
  std::error_code ec;
  // A path that cannot be examined is reported as not found too, since the error code form returns
  // false on failure.
  if (!fs::exists(file, ec)) {
    throw ConfigError("Arquivo de banco nao encontrado: " + file.string() + ". Use " +
                      (config_dir / DB_CONFIG_TEMPLATE).string() + " como modelo.");
  }
  std::string text = read_file(file).value_or("");
  // Drops a UTF-8 byte order mark, which some editors put in front of the text.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  ordered_json cfg;
  try {
    cfg = json::parse_or_throw(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw ConfigError(e.what());
  }
  if (!cfg.is_object()) throw ConfigError("Configuracao de banco invalida: " + file.string() + " nao contem um objeto JSON");
  // Every missing key is gathered first, so one message can name several, as in "dbname, dbport".
  std::string missing;
  for (const char* key : {"dbname", "dbuser", "dbhost", "dbport"}) {
    if (json::is_missing(cfg, key)) missing += (missing.empty() ? "" : ", ") + std::string(key);
  }
  if (!missing.empty()) throw ConfigError("Configuracao de banco incompleta: " + missing);
  return cfg;
}

ordered_json load_db_config() {
  const Paths& p = paths();
  return load_db_config_at(p.db_config_path, p.config_dir);
}

Keywords database_kwargs_from(const ordered_json& cfg) {
  Keywords kw;
  // An absent key takes the fallback, or is left out when that is nullptr. A key present as null
  // is left out even if a fallback exists.
  auto put = [&](const char* keyword, const char* key, const char* fallback) {
    auto it = cfg.find(key);
    if (it == cfg.end()) {
      if (fallback) kw[keyword] = fallback;
    } else if (!it->is_null()) {
      kw[keyword] = keyword_text(*it);
    }
  };
  put("host", "dbhost", "localhost");
  auto port = cfg.find("dbport");
  // Unlike the keys handled by put, a null port is refused by port_text.
  kw["port"] = port == cfg.end() ? "5432" : port_text(*port);
  put("dbname", "dbname", nullptr);
  put("user", "dbuser", nullptr);
  put("password", "dbpass", "");
  put("sslmode", "sslmode", "prefer");
  return kw;
}

Keywords database_kwargs() { return database_kwargs_from(load_db_config()); }

}  // namespace quorvel::config
