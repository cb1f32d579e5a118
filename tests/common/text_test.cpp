/*
 * Checks literal_text byte for byte, on plain texts and on a JSON value, whose keys and nested
 * texts are escaped alike.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace c = quorvel::common;
using nlohmann::ordered_json;

TEST(LiteralText, TextsEscapeEveryControlCharacterAndTheSeparatorsAndKeepTheRest) {
  // Single quotes are the rule. Double quotes are used when the text holds an apostrophe but no
  // double quote; with both, single quotes stay and the apostrophe is escaped.
  const struct {
    std::string text;
    std::string literal;
  } cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"a'b\"c\\", "'a\\'b\"c\\\\'"},
      {"l1\nl2\r\t", "'l1\\nl2\\r\\t'"},
      {std::string("\x01\x1f\x7f", 3), "'\\x01\\x1f\\x7f'"},
      {"\xc2\x80|\xc2\x85|\xc2\x9f", "'\\x80|\\x85|\\x9f'"},             // C1 controls
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "'a\\u2028b\\u2029'"},          // line and paragraph separators
      {"Jos\xc3\xa9 \xc2\xa0\xe2\x80\xa7\xe2\x80\xaa\xf0\x9f\x98\x80",  // neighbours stay as they are
       "'Jos\xc3\xa9 \xc2\xa0\xe2\x80\xa7\xe2\x80\xaa\xf0\x9f\x98\x80'"},
      {"bad\xff\xc2", "'bad\xff\xc2'"},                                 // bytes that are not UTF-8 are copied
  };
  for (const auto& k : cases) EXPECT_EQ(c::literal_text(k.text), k.literal) << k.literal;
  // The number 1 stays unquoted.
  EXPECT_EQ(c::literal_text(ordered_json{{"k\xc2\x85", ordered_json::array({"v\xe2\x80\xa8", 1})}}),
            "{'k\\x85': ['v\\u2028', 1]}");
}
