/*
 * Feeds CsvWriter single cells and short rows and compares the exact bytes that take returns. Rows
 * gather in the writer until take empties it, so each table case uses a new one. Text loses its
 * NULs first, then gets an apostrophe if it could start a formula, and is quoted last.
 */
#include "common/csv.hpp"

#include <gtest/gtest.h>

namespace c = quorvel::common;
using nlohmann::ordered_json;

TEST(CsvWriter, CellsQuotingAndFormulaGuard) {
  struct Case {
    ordered_json value;
    // At -1 a number keeps its own form; at 2 it is rounded to two decimals, so 66.666666 gives
    // 66.67 and the integer 1 gives 1.00.
    int scale;
    std::string cell;
  } cases[] = {
      {nullptr, -1, ""},
      {true, -1, "True"},
      {false, -1, "False"},
      {42, -1, "42"},
      {1, 2, "1.00"},
      {66.666666, 2, "66.67"},
      {100.0, 2, "100.00"},
      {1.5, -1, "1.5"},
      {-5, -1, "-5"},  // a number is never guarded
      {"2025-03-01", -1, "2025-03-01"},
      {"Maria; José", -1, "\"Maria; José\""},
      {"diz \"oi\"", -1, "\"diz \"\"oi\"\"\""},
      {"linha\nnova", -1, "\"linha\nnova\""},
      {"=HYPERLINK(\"x\")", -1, "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+55 11", -1, "'+55 11"},
      {"-1", -1, "'-1"},
      {"@soma", -1, "'@soma"},
      {"\tx", -1, "'\tx"},
      {"\rx", -1, "\"'\rx\""},
      {"São João", -1, "São João"},
      // Long texts are looked through as the short ones.
      {std::string(40, 'a') + ";", -1, "\"" + std::string(40, 'a') + ";\""},
      {std::string(40, 'a') + "\"b", -1, "\"" + std::string(40, 'a') + "\"\"b\""},
      {std::string(40, 'a') + "\r", -1, "\"" + std::string(40, 'a') + "\r\""},
      {"=" + std::string(40, 'a'), -1, "'=" + std::string(40, 'a')},
      {std::string(40, 'a') + std::string("\0", 1) + "b", -1, std::string(40, 'a') + "b"},
  };
  for (const auto& k : cases) {
    c::CsvWriter w;
    w.value_row({k.value}, {k.scale});
    EXPECT_EQ(w.take(), k.cell + "\n") << k.value.dump();
  }
}

TEST(CsvWriter, BomSeparatorAndLineEnds) {
  c::CsvWriter w;
  w.bom();
  w.text_row({"Nome", "CPF"});
  w.value_row({"Ana", nullptr});
  EXPECT_EQ(w.take(), "\xEF\xBB\xBFNome;CPF\nAna;\n");
  EXPECT_EQ(w.take(), "");
  c::CsvWriter crlf(c::CsvFormat{',', "\r\n"});
  // Quoting follows the separator in use: here the comma forces quotes.
  crlf.value_row({"a,b", 1});
  EXPECT_EQ(crlf.take(), "\"a,b\",1\r\n");
}

TEST(CsvWriter, GuardLooksPastLeadingSpaceAndNulsDisappear) {
  // NULs go before the guard looks, so "\0=x" is still caught. Lists and objects are written as
  // their JSON text, then quoted like any other. Floats keep a point or an exponent, so 2.0 is not
  // written as 2.
  struct Case {
    ordered_json value;
    std::string cell;
  } cases[] = {
      {"  =1+1", "'  =1+1"},
      {"\xC2\xA0-3", "'\xC2\xA0-3"},         // no-break space, then a minus
      {"\xE3\x80\x80@x", "'\xE3\x80\x80@x"},  // ideographic space
      {"a=b", "a=b"},
      {"  texto", "  texto"},
      {"-", "'-"},
      {std::string("a\0b", 3), "ab"},
      {std::string("\0\0", 2), ""},
      {std::string("\0=x", 3), "'=x"},
      {ordered_json::array({"a", "b"}), "\"[\"\"a\"\", \"\"b\"\"]\""},
      {ordered_json{{"k", "ação"}}, "\"{\"\"k\"\": \"\"ação\"\"}\""},
      {2.0, "2.0"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {-12.5, "-12.5"},
  };
  for (const auto& k : cases) {
    c::CsvWriter w(c::CsvFormat{';', "\r\n"});
    w.value_row({k.value});
    EXPECT_EQ(w.take(), k.cell + "\r\n") << k.value.dump();
  }
}
