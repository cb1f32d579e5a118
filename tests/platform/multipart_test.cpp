// The multipart/form-data reader: parts, files, bounds and malformed bodies.
#include <gtest/gtest.h>

#include "platform/multipart.hpp"

#include <atomic>

#include "platform/body_memory.hpp"

namespace http = quorvel::http;

namespace {

// The quotes are header syntax, not part of the boundary: the bodies below delimit with --b-1, so
// a reader that kept the quotes would find no delimiter in them.
const std::string TYPE = "multipart/form-data; boundary=\"b-1\"";

// Puts text before the first delimiter and after the close, which the reader must skip. The CRLF
// after each part belongs to the next delimiter, not to the data: a field holding 1 is sent as
// 1\r\n--b-1 and must read back as 1.
std::string body_of(const std::vector<std::string>& parts) {
  std::string out = "preambulo\r\n";
  for (const auto& p : parts) out += "--b-1\r\n" + p + "\r\n";
  return out + "--b-1--\r\nepilogo";
}

std::string field(const std::string& name, const std::string& data) {
  return "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + data;
}

}  // namespace

TEST(Multipart, PartsAndFiles) {
  auto parts = http::parse_multipart(
      body_of({field("a", "linha 1\r\nlinha 2"),
               "content-disposition: form-data; name=\"arq\"; filename=\"d\\\"x.csv\"\r\nContent-Type: text/csv\r\n\r\n1;2",
               field("vazio", "")}),
      TYPE);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "a");
  EXPECT_EQ(parts[0].data, "linha 1\r\nlinha 2");
  EXPECT_FALSE(parts[0].is_file());
  // Sent with a backslash before the inner quote: the escape is dropped and that quote does not
  // end the value.
  EXPECT_EQ(parts[1].filename, "d\"x.csv");
  EXPECT_EQ(parts[1].content_type, "text/csv");
  EXPECT_EQ(parts[2].data, "");
  // The media type is matched whatever its case, and a boundary may come without quotes.
  EXPECT_EQ(http::multipart_boundary("Multipart/Form-Data; boundary=abc"), "abc");
  EXPECT_FALSE(http::multipart_boundary("application/json"));
}

TEST(Multipart, BoundsAndMalformedBodies) {
  http::MultipartLimits small;
  small.max_parts = 2;
  small.max_field_bytes = 4;
  small.max_file_bytes = 8;
  // Wide enough for the head of `file`, whose line has 54 characters, and too narrow for the one
  // with a name of 100 letters, which has 139. Each body in too_large therefore breaks one bound
  // only.
  small.max_header_bytes = 80;
  const std::string file = "Content-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n";
  const std::vector<std::string> too_large = {
      body_of({field("a", "1"), field("b", "2"), field("c", "3")}),
      body_of({field("a", "12345")}),
      body_of({file + "123456789"}),
      body_of({"Content-Disposition: form-data; name=\"" + std::string(100, 'n') + "\"\r\n\r\nv"}),
  };
  for (const auto& b : too_large) EXPECT_THROW(http::parse_multipart(b, TYPE, small), http::MultipartTooLarge) << b;
  // The bounds are inclusive: two parts, a field of 4 bytes and a file of 8 sit exactly on them
  // and pass.
  EXPECT_NO_THROW(http::parse_multipart(body_of({field("a", "1234"), file + "12345678"}), TYPE, small));

  const std::vector<std::pair<std::string, std::string>> malformed = {
      {"multipart/form-data", body_of({field("a", "1")})},                       // no boundary
      {TYPE, "sem delimitador"},                                                  // no delimiter at all
      {TYPE, "--b-1\r\n" + field("a", "1")},                                      // never closed
      {TYPE, body_of({"Content-Disposition: form-data\r\n\r\nv"})},              // part without a name
      {TYPE, body_of({"Content-Disposition: attachment; name=\"a\"\r\n\r\nv"})},  // not form-data
      {TYPE, body_of({"Cabecalho sem dois pontos\r\n\r\nv"})},
      {TYPE, body_of({"Content-Disposition: form-data; name=\"a\r\n\r\nv"})},    // unclosed quote
  };
  // Read with the default limits, so these small bodies are refused for their form and not for
  // their size.
  for (const auto& [type, b] : malformed) EXPECT_THROW(http::parse_multipart(b, type), http::MultipartError) << b;
}

TEST(Multipart, ABodyReadPieceByPieceGivesTheSamePartsAsWhole) {
  // The first field holds \r\n--b-quase, which shares its first six bytes with the delimiter
  // \r\n--b-1 and parts from it at the seventh. A reader that holds those six back must return
  // them to the data. The file's text ends in a CRLF of its own, so only the second of the two
  // before the delimiter may be removed.
  const std::string body =
      body_of({field("a", "linha 1\r\n--b-quase\r\nlinha 2"),
               "Content-Disposition: form-data; name=\"arq\"; filename=\"x.csv\"\r\nContent-Type: text/csv\r\n\r\n1;2\r\n",
               field("vazio", ""), field("b", std::string(5000, 'z'))});
  const auto whole = http::parse_multipart(body, TYPE);
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[0].data, "linha 1\r\n--b-quase\r\nlinha 2");
  EXPECT_EQ(whole[1].data, "1;2\r\n");
  // The delimiter with its CRLF has seven bytes, so the steps of 1 and 2 always split it over
  // several feeds. The last piece may be shorter than the step, as substr stops at the body's end.
  for (std::size_t step : {1, 2, 7, 100}) {
    http::MultipartReader reader(TYPE);
    for (std::size_t at = 0; at < body.size(); at += step) reader.feed(std::string_view(body).substr(at, step));
    const auto parts = reader.finish();
    ASSERT_EQ(parts.size(), whole.size()) << step;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].name, whole[i].name) << step;
      EXPECT_EQ(parts[i].filename, whole[i].filename) << step;
      EXPECT_EQ(parts[i].data, whole[i].data) << step;
    }
  }
  // Opening with the boundary itself (no preamble) and nothing after the close.
  http::MultipartReader bare(TYPE);
  // At the very start the delimiter has no CRLF before it, and the close counts as complete
  // without one after it.
  bare.feed("--b-1\r\n" + field("a", "1") + "\r\n--b-1--");
  EXPECT_TRUE(bare.complete());
  EXPECT_EQ(bare.finish().at(0).data, "1");
}

// A part's text is counted in the request's account as its room grows, the
// new block before it is taken (the old one still counted, since both live
// while the text moves), the old one given back after. Pieces: the part's
// head, three of 1,000 bytes, the close. The reader keeps back the six bytes
// that may start "\r\n--b-1", so the text grows to 994, then 1,994, then
// (doubled) 3,988 characters: blocks of 1,008, 2,016 and 4,000 bytes; the
// kept-back piece's own room of 1,006 (a block of 1,024) is given back at the
// close. At the third growth the account holds 1,024 + 2,016 + 4,000 = 7,040.
TEST(Multipart, TextIsCountedAsItsRoomGrowsBeforeItGrows) {
  const std::vector<std::string> pieces = {"--b-1\r\n" + field("t", ""), std::string(1000, 'x'), std::string(1000, 'x'),
                                           std::string(1000, 'x'), "\r\n--b-1--\r\n"};
  struct Case {
    const char* name;
    std::uint64_t budget, held_by_others;
    int status;  // of the refusal; 0: read whole
    // Includes the piece whose feed was refused.
    std::size_t pieces_read;
    std::uint64_t counted;
  };
  // The third growth needs 7,040 at its peak. The first case has exactly that, the other two one
  // byte less: 7,039 as the request's whole budget, or 7,039 left of 1,048,576 by what others
  // hold. The status tells them apart, 413 when the request could never fit and 503 when it might
  // once others finish. A refused block is not counted, so 1,024 + 2,016 stay.
  const Case cases[] = {
      {"room for the third growth", 7040, 0, 0, 5, 4000},
      {"the whole budget has no room for it", 7039, 0, 413, 4, 1024 + 2016},
      {"other requests hold the room", 1u << 20, (1u << 20) - 7039, 503, 4, 1024 + 2016},
  };
  for (const Case& c : cases) {
    std::atomic<std::uint64_t> in_use{c.held_by_others};
    http::RequestMemory account(in_use, c.budget);
    http::MultipartReader reader(TYPE);
    std::size_t read = 0;
    int status = 0;
    try {
      for (const auto& piece : pieces) {
        // Counted before the feed, since a refusal leaves the loop from inside it: the fourth
        // piece brings the third growth, so `read` is then 4.
        ++read;
        reader.feed(piece);
      }
      const auto parts = reader.finish();
      ASSERT_EQ(parts.size(), 1u) << c.name;
      EXPECT_EQ(parts[0].data, std::string(3000, 'x')) << c.name;
      // Twice 1,994, not the 3,000 in use. The block sizes all fit the room plus 9, rounded up to
      // a multiple of 16: 3,988 + 9 = 3,997, counted as 4,000.
      EXPECT_EQ(parts[0].data.capacity(), 3988u) << c.name;
    } catch (const http::MemoryRefusal& e) {
      status = e.status();
    }
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(read, c.pieces_read) << c.name;
    // When the body was read whole, `parts` is already destroyed here and its 4,000 are still
    // counted: freeing the text does not lower the account by itself.
    EXPECT_EQ(account.counted(), c.counted) << c.name;
    EXPECT_EQ(in_use.load(), c.held_by_others + c.counted) << c.name;
  }
  // Only checking the body keeps no text: nothing of the parts is counted.
  std::atomic<std::uint64_t> in_use{0};
  http::RequestMemory account(in_use, 1u << 20);
  http::MultipartReader checker(TYPE);
  // Called before the first feed, so that no text has been kept by then.
  checker.discard_contents();
  checker.feed("--b-1\r\n" + field("t", std::string(3000, 'x')) + "\r\n--b-1--\r\n");
  EXPECT_TRUE(checker.complete());
  EXPECT_EQ(account.counted(), 0u);
}

TEST(Multipart, EachRefusalSaysItsRuleAndComesAtThePieceThatBreaksIt) {
  http::MultipartLimits limits;
  limits.max_files = 1;
  limits.max_fields = 2;
  limits.max_field_bytes = 10;
  limits.max_header_bytes = 200;
  const std::string file = "Content-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nconteudo";
  struct Case {
    const char* name;
    std::string body;
    http::MultipartFault fault;
    std::size_t bound;  // for a body too large
    bool too_large;
  };
  // In the second case a field stands between the two files: files and fields are counted apart,
  // and that one field stays within its own bound of 2. The long header line has 309 characters
  // against 200. For malformed bodies `bound` is not compared.
  const std::vector<Case> cases = {
      {"third field", body_of({field("a", "1"), field("b", "2"), field("c", "3")}), http::MultipartFault::too_many_fields, 2,
       true},
      {"second file", body_of({file, field("a", "1"), file}), http::MultipartFault::too_many_files, 1, true},
      {"field over its bound", body_of({field("a", std::string(11, 'x'))}), http::MultipartFault::part_too_large, 10,
       true},
      {"headers over their bound", body_of({"X-Longo: " + std::string(300, 'h') + "\r\n" + field("a", "1")}),
       http::MultipartFault::headers_too_large, 200, true},
      {"part without a name", body_of({"Content-Disposition: form-data; filename=\"x\"\r\n\r\nv"}),
       http::MultipartFault::no_name, 0, false},
      {"not form-data", body_of({"Content-Disposition: attachment; name=\"a\"\r\n\r\nv"}),
       http::MultipartFault::malformed, 0, false},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, c.body.size()}) {
      http::MultipartReader reader(TYPE, limits);
      // Declared outside the try so that it can be read after a refusal. It advances only once a
      // feed returns, so it then holds the offset of the piece that was refused.
      std::size_t fed = 0;
      try {
        for (; fed < c.body.size(); fed += step) reader.feed(std::string_view(c.body).substr(fed, step));
        reader.finish();
        ADD_FAILURE() << c.name << ": accepted";
      } catch (const http::MultipartTooLarge& e) {
        EXPECT_TRUE(c.too_large) << c.name;
        EXPECT_EQ(e.fault(), c.fault) << c.name;
        EXPECT_EQ(e.bound(), c.bound) << c.name;
        EXPECT_EQ(e.status(), 413) << c.name;
      } catch (const http::MultipartError& e) {
        EXPECT_FALSE(c.too_large) << c.name;
        EXPECT_EQ(e.fault(), c.fault) << c.name;
        EXPECT_EQ(e.status(), 400) << c.name;
      }
      // Byte by byte, the refusal comes before the body's end (the closing delimiter).
      if (step == 1) {
        // Every body ends in --b-1--, a CRLF and epilogo, 16 bytes in all, so the last dash of the
        // close is at size - 10. The refusal must come at an earlier byte, which a reader that
        // checked its rules only in finish() would fail.
        EXPECT_LT(fed, c.body.size() - 10) << c.name;
      }
    }
  }
  try {
    // The constructor itself refuses the type, before any byte is fed.
    http::MultipartReader reader("multipart/form-data");
    ADD_FAILURE() << "a type without a boundary was taken";
  } catch (const http::MultipartError& e) {
    EXPECT_EQ(e.fault(), http::MultipartFault::no_boundary);
  }
}

TEST(Multipart, APartsBoundIsChosenFromItsHeadAndThePartsBeforeIt) {
  http::MultipartReader reader(TYPE);
  std::vector<std::string> seen;
  reader.set_part_bound([&](const http::MultipartPart& part, const std::vector<http::MultipartPart>& done) {
    std::string before;
    for (const auto& p : done) before += p.name + "=" + p.data + ";";
    seen.push_back(part.name + (part.is_file() ? "(arquivo)" : "") + " after " + before);
    // The first part may have 3 bytes and the next only 1, and both fill their bound exactly. The
    // choice can rest on `done` because a part is added there, with its data, before the next
    // one's bound is asked for.
    return done.empty() ? std::size_t{3} : std::size_t{1};
  });
  reader.feed(body_of({field("a", "123"), field("b", "4")}));
  EXPECT_EQ(reader.finish().size(), 2u);
  // Exactly two calls, in body order: the bound is asked for once per part, even with the whole
  // body in one feed.
  EXPECT_EQ(seen, (std::vector<std::string>{"a after ", "b after a=123;"}));

  // Checking only: the parts keep their names, not their contents.
  http::MultipartReader checker(TYPE);
  checker.discard_contents();
  checker.feed(body_of({field("a", "123")}));
  const auto parts = checker.finish();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "a");
  EXPECT_EQ(parts[0].data, "");
}
