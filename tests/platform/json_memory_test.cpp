// The memory of a parsed JSON value, worked out before it is parsed.
#include "platform/json_memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/body_memory.hpp"

using quorvel::json::ordered_json;

// The memory a parsed value takes, worked out by hand for this library and
// glibc's allocator: a block of n bytes takes max(32, n + 8 rounded up to 16);
// std::string keeps up to 15 characters inside itself (32 bytes), a list's
// element is 16 bytes and a record's member 48 (key and value), and both
// grow their room 1, 2, 4, ...; a list or record header is 24 bytes.
TEST(JsonParsedMemory, CountsTheBlocksTheParsedValueTakes) {
  namespace qj = quorvel::json;
  std::string rows = "[";
  for (int i = 0; i < 1000; ++i) rows += std::string(i ? "," : "") + "{\"pa\":\"\"}";
  rows += "]";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"a number", "5", 0},
      {"an empty list: its header", "[]", 32},
      {"three numbers: header and room for 4 (64 bytes in a block of 80)", "[1,2,3]", 32 + 80},
      {"a record of one short text: header, one member (block 64), the text's own 32 (block 48)",
       "{\"a\":\"x\"}", 32 + 64 + 48},
      {"a text of 16 characters: its own 32 and 17 bytes outside (block 32)", "\"0123456789abcdef\"", 48 + 32},
      {"a key of 16 characters", "{\"0123456789abcdef\":null}", 32 + 64 + 32},
      {"nested empties: outer header, two elements (block 48), two headers", "[[],{}]", 32 + 48 + 32 + 32},
      {"1000 rows of one empty text: header, room 1024 (16384 bytes, block 16400), 144 a row", rows,
       32 + 16400 + 1000 * 144},
      {"not JSON", "[1,", std::nullopt},
      {"too deep", std::string(65, '[') + std::string(65, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qj::parsed_memory_bytes(c.text), c.bytes) << c.name;
    // A value already built is worked out the same way.
    if (c.bytes) {
      EXPECT_EQ(qj::value_memory_bytes(qj::parse_or_throw(c.text)), *c.bytes) << c.name;
    }
  }
}

// Past 32 members a record is filled with an index of its names beside it:
// a table of 4-byte slots, the smallest power of two holding twice its
// members, given back once the record is built. The figure adds the most
// these take at one time. 40 members "k0":0 ... "k39":0 take a header (32)
// and room 64 x 48 = 3072 bytes (a block of 3088), 3120 in all; their index
// 128 slots, 512 bytes (a block of 528). A record holding 40 members and a
// 41st that is such a record holds 6240 bytes; with the inner record last
// both indexes are held at once (outer 41 members: 128 slots as well), with
// it first the inner index is gone before the outer one is made.
TEST(JsonParsedMemory, AddsTheIndexesOfTheRecordsBeingFilled) {
  namespace qj = quorvel::json;
  std::string members;
  for (int i = 0; i < 40; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  const std::string forty = "{" + members + "}";
  const struct {
    const char* name;
    std::string text;
    std::uint64_t value, parsed;
  } cases[] = {
      {"40 members", forty, 3120, 3120 + 528},
      {"32 members: no index", "{" + members.substr(0, members.find(",\"k32\"")) + "}", 32 + 1552, 32 + 1552},
      {"inner record last: both at once", "{" + members + ",\"in\":" + forty + "}", 6240, 6240 + 2 * 528},
      {"inner record first: one at a time", "{\"in\":" + forty + "," + members + "}", 6240, 6240 + 528},
      {"a list of two: one at a time", "[" + forty + "," + forty + "]", 32 + 48 + 2 * 3120, 32 + 48 + 2 * 3120 + 528},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qj::parsed_memory_bytes(c.text), c.parsed) << c.name;
    EXPECT_EQ(qj::value_memory_bytes(qj::parse_or_throw(c.text)), c.value) << c.name;
  }
}

// The figure is what the allocator really hands out for the parsed value
// (within the few blocks the parse itself keeps in its caches).
TEST(JsonParsedMemory, MatchesWhatTheAllocatorHandsOut) {
  namespace qj = quorvel::json;
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) {
    text += std::string(i ? "," : "") + "{\"cnes\":\"2345678\",\"no_profissional\":\"Profissional numero " +
            std::to_string(i) + "\",\"qt\":" + std::to_string(i % 7) + ",\"cid\":null,\"dtaten\":\"20240110\"," +
            "\"flags\":[1,2,3],\"_sia_scope\":\"" + std::string(90, 'a') + "\"}";
  }
  text += "]";
  const auto estimate = qj::parsed_memory_bytes(text);
  ASSERT_TRUE(estimate);
  const auto in_use = [] {
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
  };
  const double before = in_use();
  const ordered_json value = qj::parse_or_throw(text);
  const double taken = in_use() - before;
  ASSERT_EQ(value.size(), 20000u);
  EXPECT_LE(taken, static_cast<double>(*estimate) * 1.02) << *estimate;
  EXPECT_GE(taken, static_cast<double>(*estimate) * 0.95) << *estimate;
}

// The texts a caller checks before building a large value: only top-level
// members holding a text, the last of a name, nothing from a text that is
// not an object that parses.
TEST(JsonTopLevelTexts, KeepsTheWantedTextsOfTheTopLevelOnly) {
  namespace qj = quorvel::json;
  const struct {
    const char* text;
    ordered_json expected;
  } cases[] = {
      {R"({"csrf_token":"abc","action":" x ","rows_json":[{"csrf_token":"dentro"}]})",
       {{"csrf_token", "abc"}, {"action", " x "}}},
      {R"({"rows_json":[{"csrf_token":"dentro"}],"outro":{"action":"dentro"}})", ordered_json::object()},
      {R"({"csrf_token":"a","csrf_token":"b"})", {{"csrf_token", "b"}}},
      {R"({"csrf_token":"a","csrf_token":1})", ordered_json::object()},
      {R"({"csrf_token":["a"],"action":null})", ordered_json::object()},
      {R"([{"csrf_token":"a"}])", ordered_json::object()},
      {R"({"csrf_token":"a",)", ordered_json::object()},
      {R"("csrf_token")", ordered_json::object()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qj::top_level_texts(c.text, {"csrf_token", "action"}), c.expected) << c.text;
  }
  EXPECT_EQ(qj::top_level_texts(R"({"a":[[["x"]]],"csrf_token":"t"})", {"csrf_token"}, 2), ordered_json::object());
}

// The lexer keeps every character since the last text, number or literal
// began, in a block whose room doubles: `[{},{},...]` piles up all of it.
// 40000 empty records are 120001 characters (brackets, 40000 pairs of braces,
// 39999 commas): room 131072, a block of 131088. Rows with a text in each
// keep a few characters. While a pass over a large text of a request runs,
// that scratch is counted in the request's account and given back after it;
// without room the pass is refused before it starts.
TEST(JsonScanScratch, IsCountedWhileAPassRunsAndGivenBackAfter) {
  namespace qj = quorvel::json;
  namespace http = quorvel::http;
  std::string vazios = "[";
  std::string linhas = "[";
  for (int i = 0; i < 40000; ++i) {
    vazios += i ? ",{}" : "{}";
    linhas += std::string(i ? "," : "") + "{\"pa\":\"0301010072\"}";
  }
  vazios += "]";
  linhas += "]";
  ASSERT_EQ(vazios.size(), 120001u);
  EXPECT_EQ(qj::scan_scratch_bytes(vazios), 131088u);
  EXPECT_EQ(qj::scan_scratch_bytes("[{},{}]"), 32u);  // 7 characters: room 8, the smallest block
  // A procedure's text (12 characters) and `},{` before the next key begins:
  // 15 characters, room 16, a block of 32.
  EXPECT_EQ(qj::scan_scratch_bytes(linhas), 32u);
  const std::string corpo = R"({"csrf_token":"t","rows_json":)" + vazios + "}";
  {
    std::atomic<std::uint64_t> em_uso{0};
    http::RequestMemory conta(em_uso, 131088 + 1000);
    EXPECT_EQ(qj::top_level_texts(corpo, {"csrf_token"}), ordered_json({{"csrf_token", "t"}}));
    EXPECT_EQ(conta.counted(), 0u);
    EXPECT_EQ(em_uso.load(), 0u);
  }
  {
    std::atomic<std::uint64_t> em_uso{1001};
    http::RequestMemory conta(em_uso, 131088 + 1000);
    EXPECT_THROW(qj::top_level_texts(corpo, {"csrf_token"}), http::MemoryRefusal);
    EXPECT_EQ(em_uso.load(), 1001u);
  }
  {
    // Ordinary rows: nothing to count.
    std::atomic<std::uint64_t> em_uso{0};
    http::RequestMemory conta(em_uso, 10);
    EXPECT_EQ(qj::top_level_texts(linhas, {"csrf_token"}), ordered_json::object());
  }
}
