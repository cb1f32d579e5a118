// The multipart/form-data reader: parts, files, bounds and malformed bodies.
#include <gtest/gtest.h>

#include "platform/multipart.hpp"

namespace http = quorvel::http;

namespace {

const std::string TYPE = "multipart/form-data; boundary=\"b-1\"";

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
  EXPECT_EQ(parts[1].filename, "d\"x.csv");
  EXPECT_EQ(parts[1].content_type, "text/csv");
  EXPECT_EQ(parts[2].data, "");
  EXPECT_EQ(http::multipart_boundary("Multipart/Form-Data; boundary=abc"), "abc");
  EXPECT_FALSE(http::multipart_boundary("application/json"));
}

TEST(Multipart, BoundsAndMalformedBodies) {
  http::MultipartLimits small;
  small.max_parts = 2;
  small.max_field_bytes = 4;
  small.max_file_bytes = 8;
  small.max_header_bytes = 80;
  const std::string file = "Content-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n";
  const std::vector<std::string> too_large = {
      body_of({field("a", "1"), field("b", "2"), field("c", "3")}),
      body_of({field("a", "12345")}),
      body_of({file + "123456789"}),
      body_of({"Content-Disposition: form-data; name=\"" + std::string(100, 'n') + "\"\r\n\r\nv"}),
  };
  for (const auto& b : too_large) EXPECT_THROW(http::parse_multipart(b, TYPE, small), http::MultipartTooLarge) << b;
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
  for (const auto& [type, b] : malformed) EXPECT_THROW(http::parse_multipart(b, type), http::MultipartError) << b;
}
