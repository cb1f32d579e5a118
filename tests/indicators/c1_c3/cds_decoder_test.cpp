#include "indicators/c1_c3/cds_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/cds_encoder.hpp"

namespace o = quorvel::indicators;
using quorvel::testing::ThriftWriter;
namespace t = quorvel::testing;

namespace {

// The refusal text of a payload, or "" when it decodes.
std::string refusal_of(std::string_view payload) {
  try {
    (void)o::decode_payload(payload);
    return "";
  } catch (const o::PayloadInvalido& e) {
    return e.what();
  }
}

const o::CdsValue& at(const o::CdsStruct& s, std::int16_t id) {
  const o::CdsValue* v = s.find(id);
  if (!v) throw std::logic_error("campo ausente: " + std::to_string(id));
  return *v;
}

}  // namespace

// Every edge case of the decoder gives exactly its refusal (or decodes).
TEST(CdsDecoder, EdgeCasesGiveTheirExactRefusal) {
  for (const auto& c : t::cds_decoder_edge_cases()) {
    EXPECT_EQ(refusal_of(c.payload), c.refusal) << c.name;
  }
  // The refusal is an invalid-argument error carrying its message alone.
  try {
    (void)o::decode_payload("");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "tamanho de payload inválido");
  }
}

TEST(CdsDecoder, ValuesOfEveryWireType) {
  const auto& cases = t::cds_decoder_edge_cases();
  const auto it = std::find_if(cases.begin(), cases.end(), [](const auto& c) { return c.name == "every wire type"; });
  ASSERT_NE(it, cases.end());
  const o::CdsStruct s = o::decode_payload(it->payload);
  EXPECT_EQ(s.size(), 11U);
  EXPECT_EQ(std::get<bool>(at(s, 1).v), true);
  EXPECT_EQ(std::get<std::int64_t>(at(s, 2).v), -5);
  EXPECT_EQ(std::get<double>(at(s, 3).v), 2.5);
  EXPECT_EQ(std::get<std::int64_t>(at(s, 4).v), -300);
  EXPECT_EQ(std::get<std::int64_t>(at(s, 5).v), -70000);
  EXPECT_EQ(std::get<std::int64_t>(at(s, 6).v), -5000000000LL);
  EXPECT_EQ(std::get<std::string>(at(s, 7).v), "ação");
  EXPECT_EQ(std::get<std::int64_t>(at(std::get<o::CdsStruct>(at(s, 8).v), 1).v), 1);
  // A set keeps its repeated values, in wire order.
  const auto& set = std::get<o::CdsList>(at(s, 9).v);
  ASSERT_EQ(set.size(), 2U);
  EXPECT_EQ(std::get<std::int64_t>(set[1].v), 3);
  EXPECT_EQ(std::get<std::string>(std::get<o::CdsList>(at(s, 10).v).at(0).v), "z");
  const auto& map = std::get<o::CdsMap>(at(s, 11).v);
  ASSERT_EQ(map.size(), 1U);
  EXPECT_EQ(std::get<std::int64_t>(map[0].key.v), 1);
  EXPECT_EQ(std::get<bool>(map[0].value.v), false);
  EXPECT_TRUE(at(s, 11).is_sequence());
}

TEST(CdsDecoder, ShapesOfTheEdgeCases) {
  // A single STOP byte: an empty struct.
  EXPECT_TRUE(o::decode_payload(std::string(1, '\0')).empty());
  // A map of two pairs with the same key keeps both, in wire order.
  {
    const o::CdsStruct s = o::decode_payload(
        ThriftWriter().field(t::TT_MAP, 1).map(t::TT_STRING, t::TT_I32, 2).string("k").i32(1).string("k").i32(2).stop().bytes());
    const auto& pairs = std::get<o::CdsMap>(at(s, 1).v);
    ASSERT_EQ(pairs.size(), 2U);
    EXPECT_EQ(std::get<std::string>(pairs[0].key.v), "k");
    EXPECT_EQ(std::get<std::int64_t>(pairs[0].value.v), 1);
    EXPECT_EQ(std::get<std::string>(pairs[1].key.v), "k");
    EXPECT_EQ(std::get<std::int64_t>(pairs[1].value.v), 2);
  }
  // Empty lists of any element type are empty sequences.
  for (std::int8_t type : {std::int8_t{0}, std::int8_t{16}}) {
    const o::CdsStruct s = o::decode_payload(ThriftWriter().field(t::TT_LIST, 1).list(type, 0).stop().bytes());
    EXPECT_TRUE(std::get<o::CdsList>(at(s, 1).v).empty());
  }
  // Field id -1 is kept under -1.
  EXPECT_EQ(std::get<std::int64_t>(at(o::decode_payload(ThriftWriter().i32_field(-1, 5).stop().bytes()), -1).v), 5);
  // The deepest of 32 nested structs is there, and empty.
  {
    const o::CdsStruct top = o::decode_payload(t::cds_nested_structs(32));
    const o::CdsStruct* s = &top;
    for (int level = 1; level <= 32; ++level) s = &std::get<o::CdsStruct>(at(*s, 1).v);
    EXPECT_TRUE(s->empty());
  }
  // The 1,000,000-byte string arrives whole.
  EXPECT_EQ(std::get<std::string>(
                at(o::decode_payload(ThriftWriter().text_field(1, std::string(1'000'000, 'x')).stop().bytes()), 1).v)
                .size(),
            1'000'000U);
}

// Elements of a list read one level deeper than the field holding it: a
// struct at depth 32 may hold an empty list but not a list with elements.
TEST(CdsDecoder, ListElementsCountAsOneLevelDeeper) {
  const auto nested = [](int levels, const std::string& innermost) {
    ThriftWriter w;
    for (int i = 0; i < levels; ++i) w.field(t::TT_STRUCT, 1);
    w.raw(innermost);
    for (int i = 0; i <= levels; ++i) w.stop();
    return w.bytes();
  };
  EXPECT_EQ(refusal_of(nested(32, ThriftWriter().field(t::TT_LIST, 2).list(t::TT_I32, 0).bytes())), "");
  EXPECT_EQ(refusal_of(nested(32, ThriftWriter().field(t::TT_LIST, 2).list(t::TT_I32, 1).i32(1).bytes())),
            "limite de profundidade excedido");
  EXPECT_EQ(refusal_of(nested(31, ThriftWriter().field(t::TT_LIST, 2).list(t::TT_I32, 1).i32(1).bytes())), "");
}

// Invalid UTF-8 becomes U+FFFD, one per maximal invalid subsequence; NUL
// and valid characters stay.
TEST(CdsDecoder, TextIsUtf8WithReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xC3\xA7", "\xC3\xA7"},                       // ç
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL kept
      {"\xE2\x82", fffd},                             // truncated 3-byte sequence: one replacement
      {"\xE2\x82x", fffd + "x"},
      {"\xED\xA0\x80", fffd + fffd + fffd},           // surrogate: ED cannot take A0
      {"\xC0\xAF", fffd + fffd},                      // overlong lead
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},       // U+1F600
      {"\xF0\x9F\x98", fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80", fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(o::detail::utf8_with_replacement(c.in), c.out);
    const o::CdsStruct s = o::decode_payload(ThriftWriter().text_field(1, c.in).stop().bytes());
    EXPECT_EQ(std::get<std::string>(at(s, 1).v), c.out);
  }
}
