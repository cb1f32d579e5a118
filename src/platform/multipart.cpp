#include "platform/multipart.hpp"

#include "platform/ascii.hpp"

namespace quorvel::http {

namespace {

constexpr std::string_view CRLF = "\r\n";

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters after the first ';' of a header value ("form-data; name=..."),
// names in lower case, quoted values unquoted (a backslash keeps the next
// character). Returns false for a value that breaks the syntax.
bool header_params(std::string_view value, std::vector<std::pair<std::string, std::string>>& out) {
  auto semi = value.find(';');
  if (semi == std::string_view::npos) return true;
  std::string_view rest = value.substr(semi + 1);
  while (true) {
    rest = trim_blanks(rest);
    if (rest.empty()) return true;
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    std::string name = ascii::lower(std::string(trim_blanks(rest.substr(0, eq))));
    rest = trim_blanks(rest.substr(eq + 1));
    std::string v;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          v.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          v.push_back(rest[i]);
        }
      }
      if (!closed) return false;
      rest = rest.substr(i + 1);
      rest = trim_blanks(rest);
      if (!rest.empty() && rest.front() != ';') return false;
    } else {
      auto next = rest.find(';');
      v = std::string(trim_blanks(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
    }
    out.emplace_back(std::move(name), std::move(v));
    if (rest.empty()) return true;
    rest.remove_prefix(1);  // ';'
  }
}

std::string media_type(std::string_view content_type) {
  return ascii::lower(std::string(trim_blanks(content_type.substr(0, content_type.find(';')))));
}

void fill_part(std::string_view block, const MultipartLimits& limits, MultipartPart& part) {
  if (block.size() > limits.max_header_bytes) throw MultipartTooLarge();
  std::string disposition;
  while (!block.empty()) {
    auto end = block.find(CRLF);
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) throw MultipartError();
    std::string name(trim_blanks(line.substr(0, colon)));
    std::string value(trim_blanks(line.substr(colon + 1)));
    try {
      part.headers.add(name, value);
    } catch (const std::invalid_argument&) {
      throw MultipartError();
    }
    if (iequals(name, "content-disposition")) disposition = value;
    if (iequals(name, "content-type")) part.content_type = value;
  }
  if (media_type(disposition) != "form-data") throw MultipartError();
  std::vector<std::pair<std::string, std::string>> params;
  if (!header_params(disposition, params)) throw MultipartError();
  bool named = false;
  for (auto& [k, v] : params) {
    if (k == "name") {
      part.name = v;
      named = true;
    } else if (k == "filename") {
      part.filename = v;
    }
  }
  if (!named) throw MultipartError();
}

}  // namespace

bool is_multipart(std::string_view content_type) { return media_type(content_type) == "multipart/form-data"; }

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  if (!is_multipart(content_type)) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> params;
  if (!header_params(content_type, params)) return std::nullopt;
  for (auto& [k, v] : params) {
    if (k == "boundary" && !v.empty() && v.size() <= 70) return v;
  }
  return std::nullopt;
}

std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view content_type,
                                           const MultipartLimits& limits) {
  auto boundary = multipart_boundary(content_type);
  if (!boundary) throw MultipartError();
  const std::string dash = "--" + *boundary;
  const std::string delimiter = "\r\n" + dash;

  std::size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    auto first = body.find(delimiter);
    if (first == std::string_view::npos) throw MultipartError();
    pos = first + delimiter.size();
  }

  std::vector<MultipartPart> parts;
  while (true) {
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter; the epilogue is ignored
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != CRLF) throw MultipartError();
    pos += 2;
    if (parts.size() >= limits.max_parts) throw MultipartTooLarge();

    MultipartPart part;
    std::string_view block;
    if (body.substr(pos, 2) == CRLF) {
      pos += 2;
    } else {
      auto end = body.find("\r\n\r\n", pos);
      if (end == std::string_view::npos) {
        if (body.size() - pos > limits.max_header_bytes) throw MultipartTooLarge();
        throw MultipartError();
      }
      block = body.substr(pos, end - pos);
      pos = end + 4;
    }
    fill_part(block, limits, part);

    auto end = body.find(delimiter, pos);
    const std::size_t limit = part.is_file() ? limits.max_file_bytes : limits.max_field_bytes;
    if (end == std::string_view::npos) {
      if (body.size() - pos > limit) throw MultipartTooLarge();
      throw MultipartError();
    }
    if (end - pos > limit) throw MultipartTooLarge();
    part.data = std::string(body.substr(pos, end - pos));
    parts.push_back(std::move(part));
    pos = end + delimiter.size();
  }
}

}  // namespace quorvel::http
