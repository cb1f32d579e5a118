#include "platform/json.hpp"
#include "platform/json_reserve.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/body_memory.hpp"
#include "platform/json_member_index.hpp"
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

// Moves the members of `members` into a block with room for `room`. A
// member's name is const, so the record's own growth copies each member
// whole, values and all (a record holding a large list would briefly hold
// it twice); this copies only the names.
void move_into_room(ordered_json::object_t& members, std::size_t room) {
  ordered_json::object_t roomier;
  roomier.reserve(room);
  for (auto& member : members) roomier.emplace_back(member.first, std::move(member.second));
  members = std::move(roomier);
}

// The value of the member of `members` named `name`, a null one appended
// (and indexed) when there is none. A full record doubles its room (1, 2,
// 4, ...) as a list does, moving what it holds.
ordered_json& member_named(ordered_json::object_t& members, MemberIndex& index, const std::string& name) {
  if (const std::size_t at = index.find(members, name); at != MemberIndex::npos) return members.begin()[at].second;
  if (members.size() == members.capacity()) move_into_room(members, members.empty() ? 1 : 2 * members.size());
  members.emplace_back(name, nullptr);
  index.appended(members);
  return members.back().second;
}

// Builds the value of a text event by event as the library's own parser
// does (the same values, numbers, errors and blocks), but finds a record's
// members by name through a MemberIndex instead of comparing the name with
// every member: a name given again replaces the value its first member holds
// and keeps that member's place, as the library's record does. With a
// filter, the members it refuses are read past and nothing of them is built.
class ValueBuilder {
public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;

  ValueBuilder(ordered_json& root, bool throws, const MemberFilter* keep) : root_(root), throws_(throws), keep_(keep) {}

  bool errored() const { return errored_; }

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(number_integer_t v) { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) { return scalar(v); }
  bool string(string_t& v) { return scalar(v); }
  bool binary(binary_t& v) { return scalar(std::move(v)); }
  bool start_object(std::size_t) { return open(ordered_json::value_t::object); }
  bool start_array(std::size_t) { return open(ordered_json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    if (skipped_depth_ > 0) return true;
    Open& record = open_.back();
    if (keep_ && !(*keep_)(record.level, name)) {
      skip_next_ = true;
      return true;
    }
    member_ = &member_named(record.value->get_ref<ordered_json::object_t&>(), record.index, name);
    return true;
  }

  // The library passes each kind of error as its own type: it is thrown as
  // the library's parser throws it.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    errored_ = true;
    if (throws_) throw error;
    return false;
  }

private:
  struct Open {
    ordered_json* value;
    std::size_t level;  // records around this one
    MemberIndex index;
  };

  // Whether the value that begins now is read past: inside a refused member,
  // or the value of one.
  bool skipping(bool opens) {
    if (skipped_depth_ > 0) {
      if (opens) ++skipped_depth_;
      return true;
    }
    if (!skip_next_) return false;
    skip_next_ = false;
    if (opens) skipped_depth_ = 1;
    return true;
  }

  template <class Value>
  ordered_json* place(Value&& v) {
    if (open_.empty()) {
      root_ = ordered_json(std::forward<Value>(v));
      return &root_;
    }
    ordered_json& parent = *open_.back().value;
    if (parent.is_array()) {
      auto& items = parent.get_ref<ordered_json::array_t&>();
      items.emplace_back(std::forward<Value>(v));
      return &items.back();
    }
    *member_ = ordered_json(std::forward<Value>(v));
    return member_;
  }

  template <class Value>
  bool scalar(Value&& v) {
    if (!skipping(false)) place(std::forward<Value>(v));
    return true;
  }

  bool open(ordered_json::value_t kind) {
    if (skipping(true)) return true;
    const std::size_t level = open_.empty() ? 0 : open_.back().level + (open_.back().value->is_object() ? 1 : 0);
    open_.push_back({place(kind), level, {}});
    return true;
  }

  bool close() {
    if (skipped_depth_ > 0) --skipped_depth_;
    else open_.pop_back();
    return true;
  }

  ordered_json& root_;
  bool throws_;
  const MemberFilter* keep_;
  std::vector<Open> open_;
  ordered_json* member_ = nullptr;
  std::size_t skipped_depth_ = 0;
  bool skip_next_ = false;
  bool errored_ = false;
};

// The value of `text` (within the limits), as the library's parser gives it:
// discarded when it does not parse, unless `throws` (its exception then).
ordered_json build(std::string_view text, bool throws, const MemberFilter* keep) {
  ordered_json value;
  ValueBuilder builder(value, throws, keep);
  ordered_json::sax_parse(text.begin(), text.end(), &builder);
  if (builder.errored()) return ordered_json(ordered_json::value_t::discarded);
  return value;
}

// The value of `text`, counted, or a discarded value when it breaks a limit
// or does not parse.
ordered_json build_or_discarded(std::string_view text, std::size_t max_depth, std::size_t max_bytes,
                                const MemberFilter* keep) {
  if (!limit_broken(text, max_depth, max_bytes).empty()) return ordered_json(ordered_json::value_t::discarded);
  const CountedScan scratch(text);
  count_parsed(text, max_depth, max_bytes);
  return build(text, false, keep);
}

}  // namespace

std::optional<ordered_json> parse_bounded(std::string_view text, std::size_t max_depth, std::size_t max_bytes) {
  ordered_json parsed = parse_or_discarded(text, max_depth, max_bytes);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

ordered_json parse_or_discarded(std::string_view text, std::size_t max_depth, std::size_t max_bytes) {
  return build_or_discarded(text, max_depth, max_bytes, nullptr);
}

ordered_json parse_members_or_discarded(std::string_view text, const MemberFilter& keep, std::size_t max_depth,
                                        std::size_t max_bytes) {
  return build_or_discarded(text, max_depth, max_bytes, &keep);
}

ordered_json parse_or_throw(std::string_view text, std::size_t max_depth, std::size_t max_bytes) {
  if (const std::string broken = limit_broken(text, max_depth, max_bytes); !broken.empty()) {
    throw nlohmann::json::parse_error::create(101, 0, broken, nullptr);
  }
  const CountedScan scratch(text);
  count_parsed(text, max_depth, max_bytes);
  return build(text, true, nullptr);
}

ordered_json parse_counted_or_throw(std::string_view text, std::size_t max_depth, std::size_t max_bytes) {
  if (const std::string broken = limit_broken(text, max_depth, max_bytes); !broken.empty()) {
    throw nlohmann::json::parse_error::create(101, 0, broken, nullptr);
  }
  const CountedScan scratch(text);
  return build(text, true, nullptr);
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

const ordered_json& member(const ordered_json& object, std::string_view key) {
  static const ordered_json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

bool is_missing(const ordered_json& object, std::string_view key) {
  if (!object.is_object()) return true;
  auto it = object.find(key);
  return it == object.end() || !truthy(*it);
}

void reserve_members(ordered_json& object, std::size_t extra) {
  if (!object.is_object()) return;
  auto& members = object.get_ref<ordered_json::object_t&>();
  if (members.capacity() - members.size() >= extra) return;
  move_into_room(members, members.size() + extra);
}

void assign_members(ordered_json& into, ordered_json from) {
  if (!from.is_object()) return;
  if (into.is_null()) into = ordered_json::object();
  auto& members = into.get_ref<ordered_json::object_t&>();
  MemberIndex index;
  index.cover(members);
  for (auto& [name, value] : from.get_ref<ordered_json::object_t&>()) {
    member_named(members, index, name) = std::move(value);
  }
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
