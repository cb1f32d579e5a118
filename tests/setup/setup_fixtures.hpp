// Pieces shared by the setup wizard's tests: small file helpers and
// configuration records for the test server.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/config_at.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A configuration record for the test server, database `dbname` on `port`.
inline nlohmann::ordered_json cfg_for(const std::string& dbname, const std::string& port) {
  auto p = pg_params();
  return {{"dbcheck", "postgres"},
          {"dbname", dbname},
          {"dbuser", p["user"]},
          {"dbpass", p.count("password") ? p["password"] : ""},
          {"dbhost", p["host"]},
          {"dbport", port},
          {"sslmode", "disable"}};
}

}  // namespace quorvel::testing
