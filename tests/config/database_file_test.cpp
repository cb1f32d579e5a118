/*
 * Checks reading the database configuration file and turning it into connection keywords. Each
 * loading test writes a file into a temporary folder and passes its path together with the
 * configuration folder, which matters only for the hint given when the file is missing. The
 * keyword test starts from JSON objects in memory, so defaults and port conversion are checked
 * apart from file reading and the required-key check.
 */
#include "config/database_file.hpp"

#include <gtest/gtest.h>

#include "file_util.hpp"
#include "support/pg_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace config = quorvel::config;
using quorvel::testing::TempDir;
using quorvel::testing::files::write_file;

// --- database configuration --------------------------------------------------------

TEST(DbConfigFile, RequiredKeysAndMessages) {
  // Empty, null, false and zero values count as missing, just like absent keys. The message lists
  // the missing keys in a fixed order, dbname, dbuser, dbhost, dbport, whatever their order in the
  // file. A UTF-8 byte order mark before the JSON is skipped.
  struct Case {
    std::string content;
    std::string error;  // empty: loads
  } cases[] = {
      {R"({"dbname":"a","dbuser":"u","dbhost":"h","dbport":"5432"})", ""},
      {"\xEF\xBB\xBF" R"({"dbname":"a","dbuser":"u","dbhost":"h","dbport":5432})", ""},
      {R"({"dbhost":"h","dbport":"1"})", "Configuracao de banco incompleta: dbname, dbuser"},
      {R"({"dbname":"a","dbhost":"h"})", "Configuracao de banco incompleta: dbuser, dbport"},
      {R"({"dbname":"a","dbuser":"u","dbhost":"h","dbport":""})", "Configuracao de banco incompleta: dbport"},
      {R"({"dbname":null,"dbuser":false,"dbhost":0,"dbport":0.0})",
       "Configuracao de banco incompleta: dbname, dbuser, dbhost, dbport"},
      {"{}", "Configuracao de banco incompleta: dbname, dbuser, dbhost, dbport"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir.path() / "config" / "variaveis.json";
    write_file(file, c.content);
    try {
      auto cfg = config::load_db_config_at(file, dir.path() / "config");
      // Reached only when loading succeeded, so a case that expected an error fails here with its
      // message shown.
      EXPECT_EQ(c.error, "") << c.content;
      EXPECT_EQ(cfg["dbname"], "a");
    } catch (const config::ConfigError& e) {
      EXPECT_EQ(e.what(), c.error) << c.content;
    }
  }
}

TEST(DbConfigFile, MissingFileNamesTheTemplateInTheConfigFolder) {
  TempDir dir;
  // The file lies outside the configuration folder on purpose: the template named in the message
  // must come from the second argument, not from the missing file's own folder.
  const fs::path file = dir.path() / "outro" / "variaveis.json";
  try {
    config::load_db_config_at(file, dir.path() / "config");
    ADD_FAILURE() << "expected a failure";
  } catch (const config::ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "Arquivo de banco nao encontrado: " + file.string() + ". Use " +
                                         (dir.path() / "config" / "variaveis.example.json").string() +
                                         " como modelo.");
  }
}

TEST(DbConfigFile, UnreadableOrNotAnObjectFails) {
  TempDir dir;
  // Valid JSON that is not an object must fail just as broken or empty text does. The exact
  // exception type is left open.
  for (const char* content : {"[1, 2]", "not json", "", "\"text\""}) {
    write_file(dir.path() / "v.json", content);
    EXPECT_THROW(config::load_db_config_at(dir.path() / "v.json", dir.path()), std::exception) << content;
  }
  // A folder can exist under the expected name, so existence alone must not be taken for a
  // readable file.
  fs::create_directories(dir.path() / "folder.json");
  EXPECT_THROW(config::load_db_config_at(dir.path() / "folder.json", dir.path()), std::exception);
}

TEST(DbConfigFile, ConnectionKeywords) {
  using K = quorvel::config::Keywords;
  // An absent key and a null are treated differently: without dbpass and sslmode the defaults ""
  // and "prefer" are filled in, while null drops the keyword altogether. A port may be a number or
  // padded text; 6543 and " 6543 " both become "6543".
  struct Case {
    nlohmann::ordered_json cfg;
    K expected;
  } cases[] = {
      {{{"dbname", "a"}, {"dbuser", "u"}, {"dbhost", "h"}, {"dbport", "6543"}},
       {{"host", "h"}, {"port", "6543"}, {"dbname", "a"}, {"user", "u"}, {"password", ""}, {"sslmode", "prefer"}}},
      {{{"dbname", "a"}, {"dbuser", "u"}, {"dbhost", "h"}, {"dbport", 6543}, {"dbpass", "p"}, {"sslmode", "require"}},
       {{"host", "h"}, {"port", "6543"}, {"dbname", "a"}, {"user", "u"}, {"password", "p"}, {"sslmode", "require"}}},
      {{{"dbname", "a"}, {"dbuser", "u"}, {"dbhost", "h"}, {"dbport", " 6543 "}, {"dbpass", nullptr}, {"sslmode", nullptr}},
       {{"host", "h"}, {"port", "6543"}, {"dbname", "a"}, {"user", "u"}}},
      {{{"dbname", "a"}, {"dbuser", "u"}},
       {{"host", "localhost"}, {"port", "5432"}, {"dbname", "a"}, {"user", "u"}, {"password", ""}, {"sslmode", "prefer"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(config::database_kwargs_from(c.cfg), c.expected) << c.cfg.dump();

  // A boolean is refused rather than read as 1, as are a text with a stray letter and an array.
  for (const nlohmann::ordered_json& port : {nlohmann::ordered_json("54a2"), nlohmann::ordered_json(true),
                                             nlohmann::ordered_json::array()}) {
    nlohmann::ordered_json cfg{{"dbname", "a"}, {"dbuser", "u"}, {"dbhost", "h"}, {"dbport", port}};
    EXPECT_THROW(config::database_kwargs_from(cfg), config::ConfigError) << port.dump();
  }
}

}  // namespace
