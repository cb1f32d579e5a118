// Setup wizard: the database configuration file (variaveis.json) and, in an
// unpackaged installation, the three environment files a service process or
// a console loads the installation's settings from (quorvel.env,
// install-quorvel-env.ps1, install-quorvel-env.cmd). Every file is replaced
// whole through a rename; the configuration file, which holds the database
// password, is owner-only.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::setup {

// How _write_optional_environment_file ends its lines.
enum class LineEnds {
  platform,   // LF becomes the platform's separator (CR LF on Windows)
  untouched,  // written as given
};

// Replaces DB_CONFIG_PATH (creating its folder) with the record's
// {dbcheck, dbname, dbuser, dbpass, dbhost, dbport, sslmode}, two-space
// indented JSON, non-ASCII written as itself, one line end after the brace.
void _write_config_files(const nlohmann::ordered_json& cfg);
// In the unpackaged layout creates ENV_OUTPUT_DIR and replaces the three
// environment files; in the packaged layout writes nothing.
void _write_environment_files();
// Replaces one environment file with `text` in UTF-8. A permission refusal is
// ignored only on a packaged Linux installation.
void _write_optional_environment_file(const std::filesystem::path& path, const std::string& text,
                                      LineEnds line_ends = LineEnds::platform);
// The value in single quotes, each single quote inside doubled.
std::string _ps_quote(const std::string& value);
bool _is_packaged_environment();
bool _is_packaged_linux_environment();

// The 17 variables of the environment files, in order, with their values.
std::vector<std::pair<std::string, std::string>> environment_values();

}  // namespace quorvel::setup
