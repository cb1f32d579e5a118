/*
 * Fills in the process environment at start-up from the QUORVEL_V2_ variables, the caller's base
 * folder and built-in defaults, then returns a JSON summary of the outcome. The two-argument
 * bootstrap works in a fixed order: the base folder comes first because the default database file
 * path hangs from it, the mirrored names follow, and hosts and ports are read back last. The
 * one-argument form supplies the runtime kind and keeps the summary in a slot that
 * process_bootstrap copies out. The mutex guards that slot, not the environment. The text and path
 * helpers also serve the database and path code.
 */
#include "config/bootstrap.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "config/config_error.hpp"
#include "config/paths.hpp"

extern char** environ;

namespace quorvel::config {

namespace fs = std::filesystem;

namespace {

// Fixed ranges keep the answer independent of the locale. Bytes from 0x80 up never match, so trim
// cannot cut a UTF-8 character in half.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// The last argument makes setenv overwrite a value that is already there.
void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

// Every variable whose name begins with `from`, copied unchanged to `to`
// followed by the rest of its name (over a snapshot of the environment).
void copy_prefix_family(std::string_view from, std::string_view to) {
  // Collected first and written afterwards: setenv may move or grow the array that environ points
  // to, which would break the walk below.
  std::vector<std::pair<std::string, std::string>> copies;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (name.size() < from.size() || name.substr(0, from.size()) != from) continue;
    // With from "QUORVEL_V2_BUILD_" and to "QUORVEL_BUILD_", QUORVEL_V2_BUILD_ID=7 becomes
    // QUORVEL_BUILD_ID=7. Only the first '=' splits the entry, so a value may contain more of
    // them. Empty values are copied too, and nothing is trimmed.
    copies.emplace_back(std::string(to) + std::string(name.substr(from.size())), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : copies) set_env(name, value);
}

// Only absence is refused here; a variable set to an empty string comes back as "".
std::string required_env(const char* name) {
  auto v = env_value(name);
  if (!v) throw ConfigError(std::string("Variavel de ambiente ausente: ") + name);
  return *v;
}

// Blanks around the number are accepted because parse_int trims, while the error message quotes
// the text exactly as it was set.
long long required_port(const char* name) {
  const std::string text = required_env(name);
  auto n = parse_int(text);
  if (!n) throw ConfigError(std::string("Valor inteiro invalido em ") + name + ": '" + text + "'");
  return *n;
}

}  // namespace

// The text is copied because a later setenv or unsetenv may invalidate the pointer getenv
// returned.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// A variable set to nothing counts as absent here, whereas env_value returns an empty string for
// it.
std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

// "~/dados" uses HOME, then the password database entry of the real user id when HOME is unset or
// empty. "~ana/dados" looks up the user "ana" and ignores HOME. A '~' anywhere but at the start is
// left alone.
fs::path expand_user(const fs::path& path) {
  const std::string text = path.string();
  if (text.empty() || text[0] != '~') return path;
  const size_t slash = text.find('/');
  // For "~ana/dados" the slash is at 4, so three characters from position 1 give "ana". Without a
  // slash the rest of the text is the name.
  const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    if (auto h = env_nonempty("HOME")) {
      home = *h;
    } else if (const passwd* pw = ::getpwuid(::getuid())) {
      home = pw->pw_dir;
    }
  } else if (const passwd* pw = ::getpwnam(user.c_str())) {
    home = pw->pw_dir;
  }
  if (home.empty()) return path;  // an unknown user stays as written
  if (slash == std::string::npos) return fs::path(home);
  std::string rest = text.substr(slash + 1);
  return rest.empty() ? fs::path(home) : fs::path(home) / rest;
}

// A relative path depends on the current folder at the time of the call. The has_relative_path
// test stops the loop at "/", whose file name is also empty and whose parent is itself.
fs::path resolve_path(const fs::path& path) {
  fs::path p = fs::weakly_canonical(fs::absolute(path));
  // "a/b/.." normalises to "a/": drop the trailing separator.
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

// "1_000" gives 1000 and " -5 " gives -5, while "_1", "1__0", "1_", "+" and "- 5" give none.
// Digits gather in an unsigned value and the sign is applied at the end, so that the smallest long
// long can be read as well.
std::optional<long long> parse_int(std::string_view text) {
  std::string t = trim(text);
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    negative = t[i] == '-';
    ++i;
  }
  if (i >= t.size()) return std::nullopt;
  unsigned long long value = 0;
  // True only straight after a digit. It refuses an underscore at the start or after another one,
  // and once the loop is over, one at the end.
  bool last_digit = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '_') {
      if (!last_digit) return std::nullopt;
      last_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tested before the multiplication so that value can reach 2^63 but not pass it. For a last
    // digit of 8 the bound is (2^63 - 8) / 10 = 922337203685477580, which still admits
    // 9223372036854775808.
    if (value > (static_cast<unsigned long long>(INT64_MAX) + 1 - d) / 10) return std::nullopt;  // out of range
    value = value * 10 + d;
    last_digit = true;
  }
  if (!last_digit) return std::nullopt;
  // A magnitude of 2^63 fits only with a minus sign.
  if (!negative && value > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
  // Negating while still unsigned avoids the signed overflow that 2^63 would cause.
  return negative ? static_cast<long long>(0 - value) : static_cast<long long>(value);
}

bool compiled_runtime() {
  static const bool packaged = config::packaged_app_dir().has_value();
  return packaged;
}

// For /srv/q/build/bin/prog the search tries /srv/q/build/bin, /srv/q/build, /srv/q and so on up
// to the root. If none holds the marker file, the result is /srv/q.
fs::path source_base_dir() {
  std::error_code ec;
  const fs::path program = config::program_file();
  for (fs::path dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    // The error code form does not throw, so a folder that cannot be examined counts as one
    // without the marker and the climb goes on.
    if (fs::is_regular_file(dir / "src" / "app" / "CMakeLists.txt", ec)) return dir;
    // The parent of the root is the root itself, so without this stop the loop would never end.
    if (dir == dir.root_path()) break;
  }
  return program.parent_path().parent_path().parent_path();
}

// Emptiness is judged before the trim. A source holding only blanks therefore skips both the
// inherited value and the default, and target ends up removed.
std::string set_legacy_env(const std::string& target, const std::string& source, const std::string& default_value,
                           bool inherit) {
  std::string value = env_value(source.c_str()).value_or("");
  if (value.empty() && inherit) value = env_value(target.c_str()).value_or("");
  if (value.empty()) value = default_value;
  value = trim(value);
  if (!value.empty()) {
    set_env(target, value);
  } else {
    ::unsetenv(target.c_str());
  }
  return value;
}

namespace {
std::mutex& process_bootstrap_mutex() {
  static std::mutex m;
  return m;
}
std::optional<nlohmann::ordered_json>& process_bootstrap_slot() {
  static std::optional<nlohmann::ordered_json> summary;
  return summary;
}
}  // namespace

// Only this form fills the slot; the two-argument form leaves it as it was. The lock is taken
// after the environment work, and an exception there keeps the earlier summary.
nlohmann::ordered_json bootstrap_v2_environment(const std::optional<fs::path>& base_dir) {
  nlohmann::ordered_json summary = bootstrap_v2_environment(base_dir, compiled_runtime());
  std::lock_guard lock(process_bootstrap_mutex());
  process_bootstrap_slot() = summary;
  return summary;
}

// None until the one-argument bootstrap has succeeded once. The caller gets a copy made under the
// lock, so a later run cannot change it underneath.
std::optional<nlohmann::ordered_json> process_bootstrap() {
  std::lock_guard lock(process_bootstrap_mutex());
  return process_bootstrap_slot();
}

// Outside the packaged layout, run this before the first call of paths(), which reads the base
// folder and database path written here and then keeps its result.
nlohmann::ordered_json bootstrap_v2_environment(const std::optional<fs::path>& base_dir, bool compiled) {
  // 1. Base folder.
  fs::path base;
  // The environment wins over the caller's argument, and the search of the source tree runs only
  // when both are absent or empty.
  if (auto v = env_nonempty("QUORVEL_V2_APP_BASE_DIR")) {
    base = *v;
  } else if (base_dir && !base_dir->empty()) {
    base = *base_dir;
  } else {
    base = source_base_dir();
  }
  base = resolve_path(expand_user(base));

  // 2. Database configuration file.
  fs::path db_config;
  if (auto v = env_nonempty("QUORVEL_V2_DB_CONFIG")) {
    db_config = *v;
  } else {
    db_config = base / "config" / "variaveis.json";
  }
  // A relative path from the variable is taken against the current folder, not against the base
  // folder.
  db_config = resolve_path(expand_user(db_config));

  // 3. Values that are always replaced.
  set_env("QUORVEL_APP_BASE_DIR", base.string());
  set_env("QUORVEL_SV_DB_CONFIG", db_config.string());
  set_env("QUORVEL_PRODUCT_ID", std::string(PRODUCT_ID));
  set_env("QUORVEL_PRODUCT_GENERATION", "v2");

  // 4. Port defaults.
  const std::string web_port = std::to_string(compiled ? COMPILED_WEB_PORT : DEFAULT_WEB_PORT);
  const std::string carga_port = std::to_string(compiled ? COMPILED_CARGA_PORT : DEFAULT_CARGA_PORT);

  // 5. Mirrored names, in this order.
  set_legacy_env("QUORVEL_SV_SECRET_KEY", "QUORVEL_V2_SECRET_KEY");
  set_legacy_env("QUORVEL_PUBLIC_BASE_URL", "QUORVEL_V2_PUBLIC_BASE_URL");
  set_legacy_env("QUORVEL_WAIT_FOR_INITIAL_SETUP", "QUORVEL_V2_WAIT_FOR_INITIAL_SETUP", "1");
  set_legacy_env("QUORVEL_WEB_HOST", "QUORVEL_V2_WEB_HOST", "127.0.0.1", true);
  set_legacy_env("QUORVEL_WEB_PORT", "QUORVEL_V2_WEB_PORT", web_port, true);
  set_legacy_env("QUORVEL_WEB_WORKERS", "QUORVEL_V2_WEB_WORKERS", "1");
  set_legacy_env("QUORVEL_WEB_LOG_LEVEL", "QUORVEL_V2_WEB_LOG_LEVEL", "info");
  set_legacy_env("QUORVEL_REQUEST_READ_TIMEOUT_S", "QUORVEL_V2_REQUEST_READ_TIMEOUT_S", "60");
  set_legacy_env("QUORVEL_HTTP_MAX_CONNECTIONS", "QUORVEL_V2_HTTP_MAX_CONNECTIONS", "16384");
  set_legacy_env("QUORVEL_HTTP_MAX_CONNECTIONS_PER_PEER", "QUORVEL_V2_HTTP_MAX_CONNECTIONS_PER_PEER", "512");
  set_legacy_env("ORVALIS_CARGA_HOST", "QUORVEL_V2_CARGA_HOST", "127.0.0.1", true);
  // The effective port is kept because the default URL in the next call is built from it. With
  // QUORVEL_V2_CARGA_PORT at 9000 the default URL carries 9000 too, so this call has to come
  // first.
  const std::string final_carga_port = set_legacy_env("ORVALIS_CARGA_PORT", "QUORVEL_V2_CARGA_PORT", carga_port, true);
  set_legacy_env("ORVALIS_CARGA_API_URL", "QUORVEL_V2_CARGA_API_URL",
                 "http://127.0.0.1:" + final_carga_port + "/orvalis360/carga-agendada");
  set_legacy_env("QUORVEL_CARGA_SCHEDULER_BIN", "QUORVEL_V2_CARGA_SCHEDULER_BIN");
  set_legacy_env("QUORVEL_SAUDE_FISCAL_SCHEDULER_BIN", "QUORVEL_V2_SAUDE_FISCAL_SCHEDULER_BIN");
  set_legacy_env("QUORVEL_PBF_SCHEDULER_BIN", "QUORVEL_V2_PBF_SCHEDULER_BIN");
  set_legacy_env("QUORVEL_PRODUCAO_SCHEDULER_BIN", "QUORVEL_V2_PRODUCAO_SCHEDULER_BIN");
  set_legacy_env("QUORVEL_AGENDA_OPERADORA_EMAIL", "QUORVEL_V2_AGENDA_OPERADORA_EMAIL");
  set_legacy_env("QUORVEL_AGENDA_ENCARREGADO_NOME", "QUORVEL_V2_AGENDA_ENCARREGADO_NOME");
  set_legacy_env("QUORVEL_AGENDA_ENCARREGADO_EMAIL", "QUORVEL_V2_AGENDA_ENCARREGADO_EMAIL");
  set_legacy_env("QUORVEL_PBF_STRICT_IBGE_FILTERS", "QUORVEL_V2_PBF_STRICT_IBGE_FILTERS", "", true);

  // 6. and 7. Whole families, copied unchanged.
  copy_prefix_family("QUORVEL_V2_WHATSAPP_", "QUORVEL_WHATSAPP_");
  copy_prefix_family("QUORVEL_V2_BUILD_", "QUORVEL_BUILD_");

  // 8. Summary, read back from the environment.
  nlohmann::ordered_json summary;
  // Reading hosts and ports back reports what the mirroring really left behind. A bad port throws
  // only here, when the environment has already been changed.
  summary["product_id"] = std::string(PRODUCT_ID);
  summary["product_name"] = std::string(PRODUCT_NAME);
  summary["base_dir"] = base.string();
  summary["database_config"] = db_config.string();
  nlohmann::ordered_json web;
  web["host"] = required_env("QUORVEL_WEB_HOST");
  web["port"] = required_port("QUORVEL_WEB_PORT");
  summary["web"] = web;
  nlohmann::ordered_json carga;
  carga["host"] = required_env("ORVALIS_CARGA_HOST");
  carga["port"] = required_port("ORVALIS_CARGA_PORT");
  carga["url"] = required_env("ORVALIS_CARGA_API_URL");
  summary["carga"] = carga;
  return summary;
}

}  // namespace quorvel::config
