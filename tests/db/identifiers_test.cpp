// Identifier filters, quoting and table_exists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
using quorvel::testing::OwnDatabase;

namespace {

struct FilterCase {
  std::string input;
  std::string expected;  // result, or the error text when `fails`
  bool fails = false;
};

TEST(DbIdentifiers, SafeIdentifierKeepsLettersNumericsAndUnderscore) {
  const std::vector<FilterCase> cases = {
      {"nu_cnes", "nu_cnes"},
      {"page-key 2", "pagekey2"},
      {"_x", "_x"},
      {"Conexão", "Conexão"},
      {"tabela\"; DROP TABLE x; --", "tabelaDROPTABLEx"},
      {"Ωmega·ж", "Ωmegaж"},
      {"x²½", "x²½"},                // superscript digit and vulgar fraction are numerics
      {"a\xff" "b", "ab"},           // a malformed byte is dropped
      {"2025_q1", "Identificador nao pode iniciar com numero.", true},
      {"²x", "Identificador nao pode iniciar com numero.", true},
      {"٣x", "Identificador nao pode iniciar com numero.", true},  // Arabic-Indic digit
      {"½x", "½x"},                  // a fraction is not a digit
      {"  ", "Identificador vazio.", true},
      {"", "Identificador vazio.", true},
      {"-.-", "Identificador vazio.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.fails) {
      try {
        db::safe_identifier(c.input);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), c.expected);
      }
    } else {
      EXPECT_EQ(db::safe_identifier(c.input), c.expected);
    }
  }
}

TEST(DbIdentifiers, SafeBaseSuffixAlwaysBeginsWithOneUnderscore) {
  const std::vector<FilterCase> cases = {
      {"cidade1", "_cidade1"},
      {"_cidade1", "_cidade1"},
      {"São José-2", "_SãoJosé2"},
      {"123", "_123"},
      {"__x", "__x"},
      {"-.-", "Base vazia.", true},
      {"", "Base vazia.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.fails) {
      try {
        db::safe_base_suffix(c.input);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), c.expected);
      }
    } else {
      EXPECT_EQ(db::safe_base_suffix(c.input), c.expected);
    }
  }
}

TEST(DbIdentifiers, QuoteIdentDoublesQuotesAndRefusesNul) {
  EXPECT_EQ(db::quote_ident("tabela"), "\"tabela\"");
  EXPECT_EQ(db::quote_ident("a\"b"), "\"a\"\"b\"");
  EXPECT_THROW(db::quote_ident(std::string("a\0b", 3)), std::invalid_argument);
}

TEST(DbTableExists, LooksUpTheNameInSchemaPublicOnly) {
  OwnDatabase own;
  own.exec("CREATE TABLE cd_clientes (id int); CREATE VIEW vw_x AS SELECT 1; CREATE SEQUENCE seq_x;"
           " CREATE SCHEMA outro; CREATE TABLE outro.so_la (id int)");
  EXPECT_TRUE(db::table_exists("cd_clientes"));
  EXPECT_TRUE(db::table_exists("CD_Clientes"));  // unquoted names fold to lower case
  EXPECT_TRUE(db::table_exists("vw_x"));
  EXPECT_TRUE(db::table_exists("seq_x"));
  // Looked up as public.public.cd_clientes; the database's answer to that name propagates.
  EXPECT_THROW(db::table_exists("public.cd_clientes"), db::DbError);
  EXPECT_FALSE(db::table_exists("so_la"));
  EXPECT_FALSE(db::table_exists("nada"));
}

}  // namespace
