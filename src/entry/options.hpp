// The command-line options of the web and load-service roles, parsed the way
// the usual command-line parser does it (abbreviated long options, "--opt=v",
// usage and help text wrapped to the terminal's width, status 2 on errors);
// defaults come from the environment.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace quorvel::entry {

struct WebOptions {
  std::string host;
  int port = 8000;
  std::string log_level;
  int workers = 1;  // clamped to 1..16
  bool migrate_only = false;
};

struct CargaOptions {
  std::string host;
  int port = 8101;
  std::string log_level;
};

// Parsing ended the program: its status and what goes to each stream
// (0 with the help text, 2 with usage and error, 1 for a bad default).
struct OptionExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Option parsers of the web and load-service roles. Defaults come from the
// environment as it is when the call is made. `prog` is the name shown in
// the usage line.
std::variant<WebOptions, OptionExit> parse_web_options(const std::string& prog, const std::vector<std::string>& args);
std::variant<CargaOptions, OptionExit> parse_carga_options(const std::string& prog,
                                                           const std::vector<std::string>& args);

}  // namespace quorvel::entry
