// Output folders and database settings of the engine-side services.
#include "config/runtime_bridge.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/load_side.hpp"
#include "support/pg_test.hpp"

namespace c = quorvel::config;
namespace t = quorvel::testing;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

TEST(RuntimeBridge, OutputFoldersStayOutOfTheProgramFolders) {
  t::TempFolder tmp;
  const fs::path base = fs::weakly_canonical(tmp.path());
  const c::BridgeDirs dirs = c::bridge_dirs_for(base.string());
  EXPECT_EQ(dirs.runtime_dir, base / "runtime");
  // Blank values, and those that land on the base itself or in its config folder, give the default
  // runtime/exports/bpai. Others are trimmed and, when relative, joined to the base:
  // runtime/../config comes down to base/config and is refused, while logs is accepted.
  struct Case {
    const char* value;  // nullptr: unset
    fs::path expected;
  } cases[] = {
      {nullptr, base / "runtime" / "exports" / "bpai"},
      {"", base / "runtime" / "exports" / "bpai"},
      {"   ", base / "runtime" / "exports" / "bpai"},
      {"  runtime/saidas-bpa  ", base / "runtime" / "saidas-bpa"},
      {"logs", base / "logs"},
      {"config/saida", base / "runtime" / "exports" / "bpai"},
      {".", base / "runtime" / "exports" / "bpai"},
      {"runtime/../config", base / "runtime" / "exports" / "bpai"},
      {"/var/tmp/quorvel-saida-bpa", "/var/tmp/quorvel-saida-bpa"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value ? k.value : "(unset)");
    t::ScopedEnv v("BPA_OUTPUT_DIR", k.value);
    EXPECT_EQ(c::runtime_output_dir_in(dirs, "BPA_OUTPUT_DIR", {"bpai"}), k.expected);
  }
  EXPECT_FALSE(fs::exists(base / "runtime"));  // nothing is created
}

TEST(RuntimeBridge, DatabaseSettings) {
  t::TempFolder tmp;
  const std::string file = tmp.file("variaveis.json");
  t::ScopedEnv cfg("QUORVEL_SV_DB_CONFIG", file.c_str());
  try {
    // The path is set but no file has been written yet, so the load must throw and name that path
    // in its message.
    c::load_db_kwargs();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Arquivo de banco nao encontrado: " + file +
                                         ". Configure QUORVEL_SV_DB_CONFIG ou execute o setup do eSUS Quorvel.");
  }
  // A UTF-8 byte order mark precedes the JSON and must not break the parse.
  t::write_text(file, "\xEF\xBB\xBF{\"dbname\": \"q\", \"dbuser\": \"u\"}");
  // ordered_json compares entries in order, so the sequence of keys is checked along with the
  // defaults for the absent ones; dbuser comes back as user.
  EXPECT_EQ(c::load_db_kwargs(), (ordered_json{{"host", "localhost"}, {"port", 5432}, {"dbname", "q"},
                                               {"user", "u"}, {"password", ""}, {"sslmode", "prefer"}}));
  EXPECT_EQ(c::db_kwargs_from(ordered_json{{"dbport", " 5433 "}})["port"], 5433);
  // An explicit null is kept, not replaced by a default, but a null port has no number to convert
  // and throws.
  EXPECT_TRUE(c::db_kwargs_from(ordered_json{{"dbname", nullptr}})["dbname"].is_null());
  EXPECT_THROW(c::db_kwargs_from(ordered_json{{"dbport", nullptr}}), std::invalid_argument);
  EXPECT_THROW(c::db_kwargs_from(ordered_json{{"dbport", "54a"}}), std::invalid_argument);
}
