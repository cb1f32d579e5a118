// Digits of a value and the candidate forms of a phone number.
#include <gtest/gtest.h>

#include "routing/digits.hpp"

namespace rc = quorvel::routing;
using json = nlohmann::ordered_json;
using list = std::vector<std::string>;

TEST(Digits, ScopeDigits) {
  const std::vector<std::pair<json, std::string>> cases = {
      {"26.11606-0", "26116060"}, {12345, "12345"},       {nullptr, ""},
      {0, ""},                    {false, ""},           {true, ""},
      {"", ""},                   {json::array(), ""},   {"x\xC2\xB2y", "\xC2\xB2"},   // superscript two
      {"\xD9\xA3" "1", "\xD9\xA3" "1"},                                               // Arabic-Indic three
  };
  for (const auto& [value, digits] : cases) EXPECT_EQ(rc::_scope_digits(value), digits) << value.dump();
}

TEST(Digits, AsciiDigitsOfAnyScript) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CPF 529.982.247-25", "CPF 529.982.247-25"},
      {"\uFF15\uFF12\uFF19", "529"},                  // full-width
      {"\u0665\u0662\u0669x", "529x"},                // Arabic-Indic
      {"\u06F5\u0968\u00B2", "522"},                  // extended Arabic-Indic, Devanagari, superscript two
      {"\u2460\u00BD\u2169", "1\u00BD\u2169"},  // circled one is a digit; one half and Roman ten are not
      {"jo\u00E3o \xFF 7", "jo\u00E3o \xFF 7"},        // letters and a stray byte stay
  };
  for (const auto& [text, ascii] : cases) EXPECT_EQ(rc::_ascii_digits(text), ascii) << text;
}

TEST(Digits, PhoneCandidates) {
  const std::vector<std::pair<json, list>> cases = {
      {"(11) 91234-5678", {"11912345678", "5511912345678", "551112345678"}},
      {"+55 11 1234-5678", {"551112345678", "5511912345678"}},
      {"1112345678", {"1112345678", "551112345678", "5511912345678"}},
      {"5511912345678", {"5511912345678", "551112345678"}},
      {"21 81234-5678", {"21812345678", "5521812345678"}},
      {"123", {"123", "55123"}},
      // A national number of area code 55 is stored with the country code in
      // front, like every other 10- or 11-digit number.
      {"55 99123-4567", {"55991234567", "5555991234567", "555591234567"}},
      {"(55) 3333-4444", {"5533334444", "555533334444", "5555933334444"}},
      {"55 81234-5678", {"55812345678", "5555812345678"}},
      {"555591234567", {"555591234567", "5555991234567"}},
      {"55912345", {"55912345"}},
      {nullptr, {}},
      {"", {}},
      {"abc", {}},
      {0, {}},
  };
  for (const auto& [value, candidates] : cases) EXPECT_EQ(rc::_phone_candidates(value), candidates) << value.dump();
}
