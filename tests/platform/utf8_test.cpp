// UTF-8 checks of outside text.
#include "platform/utf8.hpp"
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace utf8 = quorvel::utf8;

// Both functions run on each input, so a string judged valid must also come back from the repair
// unchanged.
TEST(Utf8, ValidTextAndItsRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  };
  // A NUL makes text invalid here although UTF-8 can encode it; the explicit length 3 keeps the
  // bytes after it in the string. Repair puts one U+FFFD per bad byte, not per sequence: the cut
  // E2 82 gives two, while C3 28 gives one and keeps the "(".
  const std::vector<Case> cases = {
      {"", true, ""},
      {"José €", true, "José €"},
      {std::string("a\0b", 3), false, "a\xEF\xBF\xBD" "b"},
      {"\xC3\x28", false, "\xEF\xBF\xBD("},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"fim\xE2\x82", false, "fim\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::valid_text(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8::repaired(c.in), c.repaired) << c.in;
  }
}

TEST(Utf8JsonTextMended, HalfPairsAndForeignBytesBecomeTheReplacementCharacter) {
  namespace qj = quorvel::json;
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string text;
    std::string mended;  // the text as mended
    std::string value;   // the string it then holds (UTF-8)
  } cases[] = {
      {"high half alone, then a letter", R"(["oi\ud800X"])", R"(["oi\ufffdX"])", "oi" + fffd + "X"},
      {"low half alone", R"(["\udc00"])", R"(["\ufffd"])", fffd},
      {"the halves reversed", R"(["\udc00\ud800"])", R"(["\ufffd\ufffd"])", fffd + fffd},
      {"high half at the end of the string", R"(["a\uD83D"])", R"(["a\ufffd"])", "a" + fffd},
      {"two high halves, the second paired", R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])",
       fffd + "\xF0\x9F\x98\x80"},
      {"a whole pair stays", R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
      {"an escaped backslash before u is no escape", R"(["\\ud800"])", R"(["\\ud800"])", "\\ud800"},
      {"other escapes stay", R"(["\u00e9\n\"\u0041"])", R"(["\u00e9\n\"\u0041"])", "\xC3\xA9\n\"A"},
      {"a byte that is not UTF-8", "[\"a\xFF" "b\"]", "[\"a" + fffd + "b\"]", "a" + fffd + "b"},
      {"a cut UTF-8 sequence", "[\"\xE2\x82\"]", "[\"" + fffd + fffd + "\"]", fffd + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases whose text stays as it was skip the parse through the short circuit.
    EXPECT_FALSE(c.mended != c.text && qj::parse_bounded(c.text).has_value());  // each mended one was unreadable
    const std::string mended = utf8::json_text_mended(c.text);
    EXPECT_EQ(mended, c.mended);
    const auto parsed = qj::parse_bounded(mended);
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ((*parsed)[0].get<std::string>(), c.value);
  }
  // Text that is not JSON stays as unreadable as it was.
  EXPECT_FALSE(qj::parse_bounded(utf8::json_text_mended("{nao")).has_value());
}
