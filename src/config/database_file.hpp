// The database configuration file (variaveis.json) and the libpq connection
// keywords it gives.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config_error.hpp"

namespace quorvel::config {

// libpq connection keywords (the database layer takes the same map).
using Keywords = std::map<std::string, std::string>;

inline constexpr const char* DB_CONFIG_FILE = "variaveis.json";
inline constexpr const char* DB_CONFIG_TEMPLATE = "variaveis.example.json";

// The parsed database configuration file (all keys as found).
nlohmann::ordered_json load_db_config();
// The same for an explicit file; `config_dir` is where the template lives.
nlohmann::ordered_json load_db_config_at(const std::filesystem::path& file, const std::filesystem::path& config_dir);
// host, port, dbname, user, password, sslmode as libpq keywords.
Keywords database_kwargs();
// The keywords for an already loaded configuration. A null password or
// sslmode is left out; the port must be a whole number (ConfigError).
Keywords database_kwargs_from(const nlohmann::ordered_json& cfg);

}  // namespace quorvel::config
