// UTF-8 checks of outside text.
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace utf8 = quorvel::utf8;

TEST(Utf8, ValidTextAndItsRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  };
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
