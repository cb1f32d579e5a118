#include "platform/json.hpp"
#include "platform/json_reserve.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "platform/body_memory.hpp"
#include "platform/json_memory.hpp"
#include "platform/utf8.hpp"

namespace quorvel::json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t len = utf8::sequence_length(s, i);
      if (len == 0) {
        out.append(kReplacement);
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out.append(buf);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

struct Writer {
  std::string_view item_sep;
  std::string_view key_sep;
  int indent = -1;  // < 0: one line
  std::string out;

  void newline(int level) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * level), ' ');
  }

  void write(const ordered_json& v, int level) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded: out.append("null"); return;
      case nlohmann::json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); return;
      case nlohmann::json::value_t::number_integer: out.append(std::to_string(v.get<std::int64_t>())); return;
      case nlohmann::json::value_t::number_unsigned: out.append(std::to_string(v.get<std::uint64_t>())); return;
      case nlohmann::json::value_t::number_float: out.append(float_text(v.get<double>())); return;
      case nlohmann::json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
      case nlohmann::json::value_t::binary: {
        write(ordered_json(v.get_binary()), level);  // as the array of its bytes
        return;
      }
      case nlohmann::json::value_t::array: {
        if (v.empty()) {
          out.append("[]");
          return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
          if (!first) out.append(item_sep);
          first = false;
          if (indent >= 0) newline(level + 1);
          write(item, level + 1);
        }
        if (indent >= 0) newline(level);
        out.push_back(']');
        return;
      }
      case nlohmann::json::value_t::object: {
        if (v.empty()) {
          out.append("{}");
          return;
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : v.items()) {
          if (!first) out.append(item_sep);
          first = false;
          if (indent >= 0) newline(level + 1);
          write_string(out, key);
          out.append(key_sep);
          write(item, level + 1);
        }
        if (indent >= 0) newline(level);
        out.push_back('}');
        return;
      }
    }
  }
};

}  // namespace

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";

  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  const int decpt = exponent + 1;  // position of the decimal point within digits
  std::string body;
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      body = "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
      body = digits + std::string(static_cast<size_t>(decpt) - digits.size(), '0') + ".0";
    } else {
      body = digits.substr(0, static_cast<size_t>(decpt)) + "." + digits.substr(static_cast<size_t>(decpt));
    }
  } else {
    body = digits.substr(0, 1);
    if (digits.size() > 1) body += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
    body += ebuf;
  }
  return sign + body;
}

std::string dumps(const ordered_json& value, std::string_view item_sep, std::string_view key_sep) {
  Writer w{item_sep, key_sep, -1, {}};
  w.write(value, 0);
  return std::move(w.out);
}

std::string dumps_indented(const ordered_json& value, int indent) {
  Writer w{",", ": ", indent < 0 ? 0 : indent, {}};
  w.write(value, 0);
  return std::move(w.out);
}

bool depth_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

namespace {

// Why `text` may not be parsed, or "" when it may.
std::string limit_broken(std::string_view text, std::size_t max_depth, std::size_t max_bytes) {
  if (text.size() > max_bytes) return "JSON text longer than " + std::to_string(max_bytes) + " bytes";
  if (!depth_within(text, max_depth)) return "JSON nesting deeper than " + std::to_string(max_depth) + " levels";
  return "";
}

// A text of a request's body that passes the limits, about to be parsed on
// the thread of that request: from this size on, the value's memory is
// counted in the request's account first (MemoryRefusal when it has no room).
constexpr std::size_t COUNTED_TEXT_BYTES = 64u << 10;

void count_parsed(std::string_view text, std::size_t max_depth, std::size_t max_bytes) {
  if (text.size() < COUNTED_TEXT_BYTES) return;
  const http::RequestMemory* account = http::RequestMemory::current();
  if (!account || !account->in_body(text)) return;
  // Text that does not parse builds nothing: the parser refuses it below.
  if (const auto bytes = parsed_memory_bytes(text, max_depth, max_bytes)) http::count_request_memory(*bytes);
}

}  // namespace

std::optional<ordered_json> parse_bounded(std::string_view text, std::size_t max_depth, std::size_t max_bytes) {
  ordered_json parsed = parse_or_discarded(text, max_depth, max_bytes);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

ordered_json parse_or_discarded(std::string_view text, std::size_t max_depth, std::size_t max_bytes) {
  if (!limit_broken(text, max_depth, max_bytes).empty()) return ordered_json(ordered_json::value_t::discarded);
  const CountedScan scratch(text);
  count_parsed(text, max_depth, max_bytes);
  return ordered_json::parse(text.begin(), text.end(), nullptr, false);
}

ordered_json parse_or_throw(std::string_view text, std::size_t max_depth, std::size_t max_bytes) {
  if (const std::string broken = limit_broken(text, max_depth, max_bytes); !broken.empty()) {
    throw nlohmann::json::parse_error::create(101, 0, broken, nullptr);
  }
  const CountedScan scratch(text);
  count_parsed(text, max_depth, max_bytes);
  return ordered_json::parse(text.begin(), text.end());
}

ordered_json parse_counted_or_throw(std::string_view text, std::size_t max_depth, std::size_t max_bytes) {
  if (const std::string broken = limit_broken(text, max_depth, max_bytes); !broken.empty()) {
    throw nlohmann::json::parse_error::create(101, 0, broken, nullptr);
  }
  const CountedScan scratch(text);
  return ordered_json::parse(text.begin(), text.end());
}

bool truthy(const ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return false;
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float: return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return !value.empty();
    case nlohmann::json::value_t::binary: return !value.get_binary().empty();
  }
  return false;
}

bool is_missing(const ordered_json& value) { return !truthy(value); }

bool is_missing(const ordered_json& object, std::string_view key) {
  if (!object.is_object()) return true;
  auto it = object.find(key);
  return it == object.end() || !truthy(*it);
}

void reserve_members(ordered_json& object, std::size_t extra) {
  if (!object.is_object()) return;
  auto& members = object.get_ref<ordered_json::object_t&>();
  if (members.capacity() - members.size() >= extra) return;
  ordered_json::object_t roomier;
  roomier.reserve(members.size() + extra);
  for (auto& member : members) roomier.emplace_back(member.first, std::move(member.second));
  members = std::move(roomier);
}

ordered_json record(std::initializer_list<std::pair<const char*, ordered_json>> members) {
  ordered_json out = ordered_json::object();
  auto& block = out.get_ref<ordered_json::object_t&>();
  block.reserve(members.size());
  for (const auto& [name, value] : members) {
    const std::string_view n(name);
    bool seen = false;
    for (const auto& m : block) {
      if (m.first.size() == n.size() && m.first.compare(0, n.size(), n) == 0) {
        seen = true;
        break;
      }
    }
    if (!seen) block.emplace_back(std::string(n), value);
  }
  return out;
}

}  // namespace quorvel::json
