// The memory of a parsed JSON value, worked out before it is parsed.
#include "platform/json_memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/body_memory.hpp"

using quorvel::json::ordered_json;

// The memory a parsed value takes, worked out by hand for this library and
// glibc's allocator: a block of n bytes takes max(32, n + 8 rounded up to 16);
// std::string keeps up to 15 characters inside itself (32 bytes), a list's
// element is 16 bytes and a record's member 48 (key and value), and both
// grow their room 1, 2, 4, ...; a list or record header is 24 bytes. Beside
// the value, the most held at one time: while it is built, the block a list
// or record outgrows; while it is destroyed, the library's stack of values
// still to be freed (16 bytes each, room for the outermost elements, then
// doubled).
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
      {"three numbers: header and room for 4 (64 bytes in a block of 80); outgrown room 2 (block 48); "
       "stack of 3 (block 64)",
       "[1,2,3]", 32 + 80 + 64},
      {"a record of one short text: header, one member (block 64), the text's own 32 (block 48); stack of 1",
       "{\"a\":\"x\"}", 32 + 64 + 48 + 32},
      {"a text of 16 characters: its own 32 and 17 bytes outside (block 32)", "\"0123456789abcdef\"", 48 + 32},
      {"a key of 16 characters; stack of 1", "{\"0123456789abcdef\":null}", 32 + 64 + 32 + 32},
      {"nested empties: outer header, two elements (block 48), two headers; stack of 2", "[[],{}]",
       32 + 48 + 32 + 32 + 48},
      {"records nested two deep in a list: header and one element (block 32), then per record its header "
       "and one member of 48 bytes (block 64), the name inside it; stack of 1",
       "[{\"a\":{\"a\":0}}]", 32 + 32 + 2 * (32 + 64) + 32},
      {"1000 rows of one empty text: header, room 1024 (16384 bytes, block 16400), 144 a row; stack of 1000 "
       "(block 16016) beats the outgrown room 512 (block 8208)",
       rows, 32 + 16400 + 1000 * 144 + 16016},
      {"not JSON", "[1,", std::nullopt},
      {"too deep", std::string(65, '[') + std::string(65, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qj::parsed_memory_bytes(c.text), c.bytes) << c.name;
  }
  // A value already built is worked out the same way, without what is held
  // beside it.
  EXPECT_EQ(qj::value_memory_bytes(qj::parse_or_throw("[1,2,3]")), 32u + 80);
  EXPECT_EQ(qj::value_memory_bytes(qj::parse_or_throw("[[],{}]")), 32u + 48 + 32 + 32);
  EXPECT_EQ(qj::value_memory_bytes(qj::parse_or_throw(rows)), 32u + 16400 + 1000 * 144);
}

// Past 32 members a record is filled with an index of its names beside it:
// a table of 4-byte slots, the smallest power of two holding twice its
// members, given back once the record is built. The figure adds the most
// held at one time beside the value: indexes, the block a record outgrows,
// or the stack that destroys it. 40 members "k0":0 ... "k39":0 take a header
// (32) and room 64 x 48 = 3072 bytes (a block of 3088), 3120 in all; their
// index 128 slots, 512 bytes (a block of 528); the room of 32 members they
// outgrow a block of 1552; their stack 40 values (block 656). A record
// holding 40 members and a 41st that is such a record holds 6240 bytes; with
// the inner record last, its outgrown room is held beside the outer index
// (1552 + 528), and its stack holds the 40 values before it and its own 40
// (room 41 outgrown: blocks of 1328 and 672); with it first, no more than
// one record's outgrown room. A list of two: its stack holds the first
// record and the 40 values of the second (room 2 doubled to 64: blocks of
// 1040 and 528).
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
      {"40 members: the outgrown room", forty, 3120, 3120 + 1552},
      {"32 members: no index, room of 16 outgrown (block 784)", "{" + members.substr(0, members.find(",\"k32\"")) + "}",
       32 + 1552, 32 + 1552 + 784},
      {"inner record last: outgrown room beside the outer index", "{" + members + ",\"in\":" + forty + "}", 6240,
       6240 + 1552 + 528},
      {"inner record first: one outgrown room", "{\"in\":" + forty + "," + members + "}", 6240, 6240 + 1552},
      {"a list of two: the stack", "[" + forty + "," + forty + "]", 32 + 48 + 2 * 3120, 32 + 48 + 2 * 3120 + 1040 + 528},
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
  const auto in_use = [] {
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
  };
  const double before = in_use();
  const ordered_json value = qj::parse_or_throw(text);
  const double taken = in_use() - before;
  ASSERT_EQ(value.size(), 20000u);
  const std::optional<std::uint64_t> estimate = qj::value_memory_bytes(value);
  EXPECT_LE(taken, static_cast<double>(*estimate) * 1.02) << *estimate;
  EXPECT_GE(taken, static_cast<double>(*estimate) * 0.95) << *estimate;
}

namespace {

// The most heap the allocator held while `text` was parsed and its value
// destroyed again, read in a child process whose heap only grows (no
// mappings of their own for large blocks, nothing handed back): how far its
// heap grew. And what it held once the value was built.
struct HeldByParse {
  double most = 0, built = 0;
};

HeldByParse held_by_parse(const std::string& text) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::mallopt(M_MMAP_MAX, 0);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    ::mallopt(M_TOP_PAD, 0);
    // The free room the parent left in the heap is filled first, so that
    // the heap grows by all the parse takes beyond its last free block.
    ::malloc_trim(0);
    std::vector<void*> fill;
    fill.reserve(::mallinfo2().fordblks / 32 + 1024);
    while (fill.size() < fill.capacity()) {
      const struct mallinfo2 m = ::mallinfo2();
      if (m.fordblks <= m.keepcost + 4096) break;
      for (int i = 0; i < 256 && fill.size() < fill.capacity(); ++i) fill.push_back(::malloc(16));
    }
    HeldByParse h;
    const struct mallinfo2 before = ::mallinfo2();
    {
      const ordered_json value = quorvel::json::parse_or_throw(text);
      h.built = static_cast<double>(::mallinfo2().uordblks - before.uordblks);
    }
    h.most = static_cast<double>(::mallinfo2().arena - before.arena + before.keepcost);
    const bool written = ::write(out[1], &h, sizeof h) == static_cast<ssize_t>(sizeof h);
    ::_exit(written ? 0 : 1);
  }
  ::close(out[1]);
  HeldByParse h;
  const bool read = ::read(out[0], &h, sizeof h) == static_cast<ssize_t>(sizeof h);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return read ? h : HeldByParse{};
}

}  // namespace

// A request's account is charged the figure (with the lexer's scratch) for
// the whole life of the value: it must be close to the most the allocator
// really holds for it, for bodies that build 15 to 30 times their size. A
// list grown past a block holds the old one until its elements are moved; a
// record before this system built it by moving copied every value it held
// (a list nested in its first member twice over); the library destroys a
// value through a stack of every value still to be freed, which for a long
// list inside another holds all its elements.
TEST(JsonParsedMemory, IsCloseToTheMostTheAllocatorHoldsForTheValue) {
  namespace qj = quorvel::json;
  constexpr std::size_t MiB = 1u << 20;
  const std::string chain = std::string(62, '[') + std::string(62, ']');
  std::string nested = "[", records = "[", numbers = std::string(62, '['), lists = "[";
  while (nested.size() + chain.size() + 2 < MiB) nested += (nested.size() > 1 ? "," : "") + chain;
  nested += "]";
  while (records.size() + 9 < MiB) records += records.size() > 1 ? ",{\"a\":1}" : "{\"a\":1}";
  records += "]";
  while (numbers.size() + 64 < MiB) numbers += "1,";
  numbers += "1" + std::string(62, ']');
  while (lists.size() + 4 < MiB) lists += lists.size() > 1 ? ",[]" : "[]";
  lists += "]";
  std::string deep_record;
  for (int i = 0; i < 60; ++i) deep_record += "{\"a\":";
  deep_record += "0" + std::string(60, '}');
  std::string records_deep = "[";
  while (records_deep.size() + deep_record.size() + 2 < MiB) {
    records_deep += (records_deep.size() > 1 ? "," : "") + deep_record;
  }
  records_deep += "]";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"lists nested 63 deep", nested},
      {"many small records", records},
      {"a long list of numbers 62 deep", numbers},
      {"a long list in a record's first member", "{\"a\":" + lists + ",\"b\":1,\"c\":1}"},
      {"records nested 60 deep", records_deep},
      {"records nested 60 deep in a record's member", "{\"dados\":" + records_deep + "}"},
  };
  for (const auto& c : cases) {
    const auto figure = qj::parsed_memory_bytes(c.text);
    ASSERT_TRUE(figure) << c.name;
    const double charged = static_cast<double>(*figure + qj::scan_scratch_bytes(c.text));
    const HeldByParse held = held_by_parse(c.text);
    ASSERT_GT(held.built, 4.0 * MiB) << c.name;
    EXPECT_GE(charged, held.built) << c.name;
    EXPECT_LE(held.most, charged * 1.25) << c.name << ": " << held.most << " held, " << charged << " charged";
    EXPECT_GE(held.most, charged * 0.8) << c.name << ": " << held.most << " held, " << charged << " charged";
  }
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
