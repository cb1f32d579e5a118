/*
 * Gives services their base folder, output folders and database settings. bridge_dirs fixes the
 * folders on first use from QUORVEL_APP_BASE_DIR, or from paths() when that is unset or empty, and
 * runtime_output_dir checks a configured folder against them. For the database, load_db_kwargs
 * passes the file read by load_db_json to db_kwargs_from, which fills in defaults and turns the
 * port into an integer. The variables for output folders and the settings file are read again on
 * every call.
 */
#include "config/runtime_bridge.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "config/bootstrap.hpp"
#include "config/paths.hpp"
#include "platform/json.hpp"

namespace quorvel::config {

namespace fs = std::filesystem;

namespace {

std::string trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n\f\v") - a + 1);
}

// Absolute, "." and ".." removed, links followed where they exist.
fs::path normalised(const fs::path& p) {
  // weakly_canonical resolves the part that exists and tidies the rest, so folders not yet created
  // can be compared too; on an error, links stay unresolved.
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? fs::absolute(p).lexically_normal() : out;
}

// `path` equals `parent` or lies below it, both normalised, compared by components.
bool is_relative_to(const fs::path& path, const fs::path& parent) {
  const fs::path a = normalised(path), b = normalised(parent);
  const auto mismatch = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  // Every component of the parent has to match. A trailing separator adds an empty last component,
  // which is let through: /q/logs/ still holds /q/logs/x.
  return mismatch.first == b.end() || (std::next(mismatch.first) == b.end() && mismatch.first->empty());
}

}  // namespace

BridgeDirs bridge_dirs_for(const std::string& base_value) {
  BridgeDirs d;
  d.build_dir = base_value.empty() ? paths().base_dir : normalised(expand_user(base_value));
  d.build_dir = normalised(d.build_dir);
  d.runtime_dir = normalised(d.build_dir / "runtime");
  d.mutable_dirs = {d.runtime_dir, normalised(d.build_dir / "logs")};
  return d;
}

const BridgeDirs& bridge_dirs() {
  // Changing the variable after the first call has no effect on these folders.
  static const BridgeDirs dirs = [] {
    const char* v = std::getenv("QUORVEL_APP_BASE_DIR");
    return bridge_dirs_for(v ? v : "");
  }();
  return dirs;
}

fs::path runtime_output_dir_in(const BridgeDirs& dirs, const std::string& env_name, const std::vector<std::string>& parts) {
  fs::path fallback = dirs.runtime_dir / "exports";
  for (const auto& p : parts) fallback /= p;
  fallback = normalised(fallback);
  const char* raw = std::getenv(env_name.c_str());
  const std::string value = trimmed(raw ? raw : "");
  if (value.empty()) return fallback;
  fs::path candidate = expand_user(value);
  // A relative value counts from the base folder, not from the working directory.
  if (candidate.is_relative()) candidate = dirs.build_dir / candidate;
  candidate = normalised(candidate);
  // The writable folders come first because they lie below build_dir themselves, and the test
  // after the loop would refuse them. With base /srv/q and no parts, runtime/x is accepted, public
  // falls back to /srv/q/runtime/exports, and /data/out is kept.
  for (const auto& writable : dirs.mutable_dirs)
    if (is_relative_to(candidate, writable)) return candidate;
  // Output never goes into the installation's program folders.
  if (is_relative_to(candidate, dirs.build_dir)) return fallback;
  return candidate;
}

fs::path runtime_output_dir(const std::string& env_name, const std::vector<std::string>& parts) {
  return runtime_output_dir_in(bridge_dirs(), env_name, parts);
}

fs::path bridge_db_config_path() {
  if (const char* v = std::getenv("QUORVEL_SV_DB_CONFIG")) return fs::path(v);
  return bridge_dirs().build_dir / "config" / "variaveis.json";
}

nlohmann::ordered_json load_db_json() {
  const fs::path path = bridge_db_config_path();
  std::error_code ec;
  if (!fs::exists(path, ec))
    throw std::runtime_error("Arquivo de banco nao encontrado: " + path.string() +
                             ". Configure QUORVEL_SV_DB_CONFIG ou execute o setup do eSUS Quorvel.");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Nao foi possivel ler " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  return quorvel::json::parse_or_throw(text);
}

nlohmann::ordered_json db_kwargs_from(const nlohmann::ordered_json& settings) {
  if (!settings.is_object()) throw std::runtime_error("Configuracao de banco invalida: esperado um objeto JSON.");
  auto pick = [&](const char* key, nlohmann::ordered_json fallback) {
    auto it = settings.find(key);
    // Defaults stand in for absent keys only: a key present with null stays null, and for dbport
    // that ends in an exception below.
    return it == settings.end() ? fallback : *it;
  };
  nlohmann::ordered_json port = pick("dbport", 5432);
  long long port_number = 0;
  if (port.is_number_integer()) {
    port_number = port.get<long long>();
  } else if (port.is_number_float()) {
    // Cut toward zero: 5432.9 becomes 5432.
    port_number = static_cast<long long>(std::trunc(port.get<double>()));
  } else if (port.is_string()) {
    const std::string t = trimmed(port.get<std::string>());
    size_t used = 0;
    try {
      port_number = std::stoll(t, &used);
    } catch (...) {
      used = std::string::npos;
    }
    // stoll stops at the first character it cannot use, so 5432x leaves used at 4 against a length
    // of 5 and is refused. After a failed conversion used is npos, which matches no length.
    if (t.empty() || used != t.size()) throw std::invalid_argument("Porta de banco invalida: " + port.get<std::string>());
  } else {
    throw std::invalid_argument("Porta de banco invalida: " + port.dump());
  }
  return nlohmann::ordered_json{{"host", pick("dbhost", "localhost")}, {"port", port_number},
                                {"dbname", pick("dbname", nullptr)},  {"user", pick("dbuser", nullptr)},
                                {"password", pick("dbpass", "")},     {"sslmode", pick("sslmode", "prefer")}};
}

nlohmann::ordered_json load_db_kwargs() { return db_kwargs_from(load_db_json()); }

}  // namespace quorvel::config
