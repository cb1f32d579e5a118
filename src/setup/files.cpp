/*
 * Writes what the setup wizard leaves on disk: the JSON record of the database connection and,
 * outside a packaged layout, three files that set the same environment variables for a service
 * process, PowerShell and cmd. One name/value list feeds the three formats, so a variable is
 * changed in a single place. A failed write reaches the caller as an exception, except for a
 * permission refusal on a packaged Linux installation.
 */
#include "setup/files.hpp"

#include <cerrno>
#include <system_error>

#include "config/bootstrap.hpp"
#include "config/files.hpp"
#include "config/paths.hpp"
#include "setup/form.hpp"
#include "setup/status.hpp"

namespace quorvel::setup {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The switch of line 3 of quorvel.env: the service processes flush their output at once.
constexpr const char* UNBUFFERED_OUTPUT_SWITCH = "QUORVEL_V2_UNBUFFERED_OUTPUT";

// A missing key, null and "" take the fallback; a number such as 5433 comes back as "5433", and a
// text of blanks counts as a value and is kept.
std::string or_default(const json& cfg, const char* key, const char* fallback) {
  std::string v = form_text(cfg, key);
  return v.empty() ? fallback : v;
}

std::string absolute_text(const fs::path& p) { return config::resolve_path(config::expand_user(p)).string(); }

std::string joined(const std::vector<std::string>& lines, const char* end) {
  std::string out;
  for (const auto& line : lines) out += line + end;
  return out;
}

std::string platform_line_ends(const std::string& text) {
#ifdef _WIN32
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
#else
  return text;
#endif
}

}  // namespace

void _write_config_files(const json& cfg) {
  json file = json::object();
  file["dbcheck"] = SETUP_CONNECTION_DATABASE;
  // The const operator[] must not be used with a missing key, so contains is asked first; a
  // missing name or user is written as null, not as an empty text.
  file["dbname"] = cfg.contains("dbname") ? cfg["dbname"] : json();
  file["dbuser"] = cfg.contains("dbuser") ? cfg["dbuser"] : json();
  file["dbpass"] = form_text(cfg, "dbpass");
  file["dbhost"] = or_default(cfg, "dbhost", "localhost");
  file["dbport"] = or_default(cfg, "dbport", "5432");
  file["sslmode"] = or_default(cfg, "sslmode", "prefer");
  const fs::path target = config::paths().db_config_path;
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  // The password is in this file: owner-only, and readers never see half of it.
  config::write_file_atomically(target, platform_line_ends(file.dump(2) + "\n"), 0600);
}

// Port 8201 stands in two entries, CARGA_PORT and the URL in CARGA_API_URL, so both have to change
// together.
std::vector<std::pair<std::string, std::string>> environment_values() {
  const auto& p = config::paths();
  return {
      {"QUORVEL_V2_APP_BASE_DIR", absolute_text(p.base_dir)},
      {"QUORVEL_V2_DB_CONFIG", absolute_text(p.db_config_path)},
      {"QUORVEL_V2_WEB_HOST", "127.0.0.1"},
      {"QUORVEL_V2_WEB_PORT", "8200"},
      {"QUORVEL_V2_CARGA_HOST", "127.0.0.1"},
      {"QUORVEL_V2_CARGA_PORT", "8201"},
      {"QUORVEL_V2_CARGA_API_URL", "http://127.0.0.1:8201/orvalis360/carga-agendada"},
      {"QUORVEL_V2_BUILD_CARGA_SCHEDULER_WINDOW", "00:00-06:00"},
      {"QUORVEL_V2_BUILD_CARGA_SCHEDULER_DAILY_START", "02:00"},
      {"QUORVEL_V2_BUILD_CARGA_SCHEDULER_STARTUP_DELAY_SECONDS", "5"},
      {"QUORVEL_V2_BUILD_AUTOSTART_CARGA_SCHEDULERS", "0"},
      {"QUORVEL_V2_WHATSAPP_ESUS_INTERVAL_SECONDS", "1800"},
      {"QUORVEL_V2_WHATSAPP_SISREG_INTERVAL_SECONDS", "7200"},
      {"QUORVEL_V2_WHATSAPP_SATISFACTION_INTERVAL_SECONDS", "600"},
      {"QUORVEL_V2_WHATSAPP_SEND_INTERVAL_SECONDS", "5"},
      {"QUORVEL_V2_WHATSAPP_MAX_SENDS_PER_MINUTE", "12"},
      {"QUORVEL_V2_WHATSAPP_MAX_SEND_ATTEMPTS", "5"},
  };
}

void _write_environment_files() {
  // The running process keeps the paths it started with: its environment is
  // not changed once threads run (the files below are for the next start).
  if (_is_packaged_environment()) return;
  fs::create_directories(ENV_OUTPUT_DIR());
  const auto values = environment_values();
  std::vector<std::string> env = {"# Quorvel APS - ambiente local independente (selvan_app_build_v2)",
                                  "# Carregue apenas no processo V2; nenhuma variavel de maquina e alterada.",
                                  std::string(UNBUFFERED_OUTPUT_SWITCH) + "=1"};
  std::vector<std::string> ps1 = {"$ErrorActionPreference = 'Stop'"};
  std::vector<std::string> cmd = {"@echo off"};
  for (const auto& [name, value] : values) {
    env.push_back(name + "=" + value);
    ps1.push_back("$env:" + name + " = " + _ps_quote(value));
    cmd.push_back("set " + name + "=" + value);
  }
  ps1.push_back("Write-Host 'Ambiente local do Quorvel APS carregado neste processo.'");
  cmd.push_back("echo Ambiente local do Quorvel APS carregado neste processo.");
  // The three files are replaced one after another, not as a set: if one write throws, the earlier
  // files are already new and the later ones still old.
  _write_optional_environment_file(ENV_FILE_PATH(), joined(env, "\n"));
  _write_optional_environment_file(ENV_WINDOWS_PS1_PATH(), joined(ps1, "\n"));
  // These lines already end in CR LF whatever platform writes them, so the conversion is switched
  // off: it puts a CR before each LF and would give CR CR LF on Windows.
  _write_optional_environment_file(ENV_WINDOWS_CMD_PATH(), joined(cmd, "\r\n"), LineEnds::untouched);
}

void _write_optional_environment_file(const fs::path& path, const std::string& text, LineEnds line_ends) {
  try {
    config::write_file_atomically(path, line_ends == LineEnds::platform ? platform_line_ends(text) : text, 0644);
  } catch (const std::system_error& e) {
    const bool refused = e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted;
    if (refused && _is_packaged_linux_environment()) return;
    throw;
  }
}

// PowerShell expands nothing inside single quotes, so the quote itself is the one character to
// escape: it's becomes 'it''s'.
std::string _ps_quote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

bool _is_packaged_environment() {
  const fs::path out = ENV_OUTPUT_DIR();
  std::error_code ec;
  // The paths are compared as text, not looked up on disk: for a base_dir of /x/app the output
  // folder must read /x and hold a bin folder. With the error_code overload an unreadable folder
  // counts as unpackaged instead of throwing.
  return out == config::paths().base_dir.parent_path() && fs::is_directory(out / "bin", ec);
}

bool _is_packaged_linux_environment() {
#ifdef _WIN32
  return false;
#else
  return _is_packaged_environment();
#endif
}

}  // namespace quorvel::setup
