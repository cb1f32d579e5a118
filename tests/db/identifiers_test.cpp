// Identifier filters and quoting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/identifiers.hpp"

namespace db = quorvel::db;

namespace {

// One row of a table-driven test; `fails` defaults to false, so rows that expect a result leave it
// out.
struct FilterCase {
  std::string input;
  std::string expected;  // result, or the error text when `fails`
  bool fails = false;
};

// Disallowed characters are dropped, not refused, and a name is refused only for what is left:
// "page-key 2" gives "pagekey2", while "-.-" leaves nothing and throws. "²" may follow a letter
// but not lead.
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
        // Reached only when nothing was thrown; it records the failure and the loop goes on to the
        // next row.
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        // `expected` is a std::string, so this compares the text and not two pointers.
        EXPECT_EQ(e.what(), c.expected);
      }
    } else {
      EXPECT_EQ(db::safe_identifier(c.input), c.expected);
    }
  }
}

// An underscore is added only where the filtered text lacks one, so "__x" keeps both; a leading
// digit is accepted here, "123" giving "_123".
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
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // end at "a".
  EXPECT_THROW(db::quote_ident(std::string("a\0b", 3)), std::invalid_argument);
}

}  // namespace
