/*
 * Checks patient masking at three levels: the switch text, a single value, and whole rows or
 * nested payloads. A masked text keeps its first four characters, and the payload walk applies the
 * row rule to nested objects on a copy.
 */
#include "indicators/engine/masking.hpp"

#include <gtest/gtest.h>

namespace o = quorvel::indicators;
using nlohmann::ordered_json;

// A null switch means off but an empty one means on. Off words match after trimming and in any
// letter case.
TEST(OrvalisMascara, SwitchValues) {
  EXPECT_FALSE(o::video_mask_enabled_from(nullptr));
  for (const char* off : {"0", "false", " FALSE ", "nao", "No", "OFF\t"}) EXPECT_FALSE(o::video_mask_enabled_from(off)) << off;
  for (const char* on : {"", "1", "yes", "sim"}) EXPECT_TRUE(o::video_mask_enabled_from(on)) << on;
}

// The stars number the characters left after the first four, with a minimum of four: 11 digits
// give 7 stars, "ABCDE" gives 4. Length counts characters, not bytes, so "João Ávila" gets 6.
TEST(OrvalisMascara, TextRules) {
  struct Case {
    ordered_json in, out;
  } cases[] = {
      {"Ana", "Ana****"},
      {"12345678901", "1234*******"},
      {"123456789012345", "1234***********"},
      {"ABCDE", "ABCD****"},
      {"João Ávila", "João******"},
      {"", ""},
      {nullptr, nullptr},
      {123456789012345, 123456789012345},
      {true, true},
      {ordered_json::array({"Maria", "Jo"}), ordered_json::array({"Mari****", "Jo****"})},
  };
  for (const auto& c : cases) EXPECT_EQ(o::mask_sensitive_text(c.in, true), c.out) << c.in.dump();
  EXPECT_EQ(o::mask_sensitive_text("Maria", false), "Maria");
}

TEST(OrvalisMascara, RowsAndPayloads) {
  auto row = [](const char* s) { return ordered_json::parse(s); };
  EXPECT_EQ(o::mask_patient_row(row(R"({"no_cidadao":"Maria","nu_cpf":"12345678901","nu_cns":"700000000000000"})"), true)
                .dump(),
            R"({"no_cidadao":"Mari****","nu_cpf":"1234*******","nu_cns":"7000***********"})");
  // When nu_cpf_cidadao is present, a plain nu_cpf beside it stays readable.
  EXPECT_EQ(o::mask_patient_row(row(R"({"no_cidadao":"Maria","nu_cpf_cidadao":"12345678901","nu_cpf":"99999999999"})"), true)
                .dump(),
            R"({"no_cidadao":"Mari****","nu_cpf_cidadao":"1234*******","nu_cpf":"99999999999"})");
  EXPECT_EQ(o::mask_patient_row(row(R"({"no_profissional":"X","nu_cpf":"12345678901"})"), true)["nu_cpf"], "12345678901");

  const ordered_json payload = row(R"({"dados":{"linhas":[{"no_cidadao":"Maria","extra":{"no_cidadao":"Pedro"}}]},"n":1})");
  auto masked = o::mask_patient_payload(payload, true, true);
  EXPECT_EQ(masked["dados"]["linhas"][0]["no_cidadao"], "Mari****");
  EXPECT_EQ(masked["dados"]["linhas"][0]["extra"]["no_cidadao"], "Pedr****");
  EXPECT_EQ(payload["dados"]["linhas"][0]["no_cidadao"], "Maria");
  // With the last argument false the payload comes back unmasked, even though the second is true.
  EXPECT_EQ(o::mask_patient_payload(payload, true, false), payload);
}
