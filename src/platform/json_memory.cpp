#include "platform/json_memory.hpp"

#include "platform/body_memory.hpp"
#include "platform/json_member_index.hpp"

#include <algorithm>
#include <string_view>
#include <vector>
#include <string>

namespace quorvel::json {

namespace {

// Counts, event by event, the blocks the one parser allocates for the same
// text: a text longer than the in-place room of std::string gets a block of
// its own, a list or record one block for its header and one for its
// elements, whose room doubles as they are appended (1, 2, 4, ...). Beside
// them, the most that is held at one time besides the value itself:
// - while it is built, the block a list or record outgrows, held until its
//   elements are in the new one (with a record's names, which are copied),
//   and the indexes of the records being filled (MemberIndex);
// - while it is destroyed, the library's flat stack of the values still to
//   be freed: it holds the outermost value's elements (its room exactly
//   that), and of each value it takes from the end, that value's elements
//   in their place, so at a value it holds the elements of that value and
//   every element before each value on the way down to it; past its room it
//   doubles, holding the old block until the values are moved.
class MemoryCount {
public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;

  std::uint64_t bytes = 0;

  // What the value takes at most over its life, built and destroyed.
  std::uint64_t peak() const { return bytes + std::max(build_extra_, destroy_stack_bytes()); }

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(number_integer_t) { return value(); }
  bool number_unsigned(number_unsigned_t) { return value(); }
  bool number_float(number_float_t, const string_t&) { return value(); }
  bool string(string_t& s) {
    bytes += block(sizeof(string_t)) + text_block(s.size());
    return value();
  }
  bool binary(binary_t& b) {
    bytes += block(sizeof(binary_t)) + (b.empty() ? 0 : block(b.size()));
    return value();
  }
  bool start_object(std::size_t) {
    return open(sizeof(ordered_json::object_t), sizeof(ordered_json::object_t::value_type), true);
  }
  // A record's member is appended when its name is read.
  bool key(string_t& k) {
    Open& o = open_.back();
    append(o);
    bytes += text_block(k.size());
    o.names += text_block(k.size());
    if (o.count > MemberIndex::INDEXED_FROM) {
      const std::uint64_t now = index_bytes(o.count);
      index_live_ += now - o.index;
      o.index = now;
      build_extra_ = std::max(build_extra_, index_live_);
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(sizeof(ordered_json::array_t), sizeof(ordered_json), false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
  struct Open {
    std::uint64_t count;
    std::uint64_t element;
    bool record;
    std::uint64_t index;  // the bytes of its index now
    std::uint64_t names;  // the blocks of its members' names
    std::uint64_t before;  // the elements before it and before each value around it
  };
  std::vector<Open> open_;
  std::uint64_t index_live_ = 0;
  std::uint64_t build_extra_ = 0;
  std::uint64_t outermost_ = 0;  // the outermost list's or record's elements
  std::uint64_t stack_most_ = 0;  // the most values the destroying stack holds

public:
  static std::uint64_t block(std::uint64_t n) { return http::heap_block_bytes(n); }
  static std::uint64_t text_block(std::uint64_t length) { return http::heap_text_bytes(length); }
  static std::uint64_t room(std::uint64_t n) {
    std::uint64_t r = 1;
    while (r < n) r <<= 1;
    return r;
  }
  static std::uint64_t index_bytes(std::uint64_t members) {
    const std::size_t slots = MemberIndex::slots_for(members);
    return slots ? block(slots * sizeof(std::uint32_t)) : 0;
  }

private:
  std::uint64_t destroy_stack_bytes() const {
    if (!outermost_) return 0;
    std::uint64_t size = outermost_, outgrown = 0;
    while (size < stack_most_) {
      outgrown = size;
      size *= 2;
    }
    return block(size * sizeof(ordered_json)) + (outgrown ? block(outgrown * sizeof(ordered_json)) : 0);
  }
  // One more element in `o`: a full block (1, 2, 4, ... elements) is
  // outgrown, held beside the new one (and a record's names copied).
  void append(Open& o) {
    if (o.count && (o.count & (o.count - 1)) == 0) {
      const std::uint64_t outgrown = block(o.count * o.element) + (o.record ? o.names : 0);
      build_extra_ = std::max(build_extra_, index_live_ + outgrown);
    }
    ++o.count;
  }
  // A value begins (in a record, its member was appended with its name).
  bool value() {
    if (!open_.empty() && !open_.back().record) append(open_.back());
    return true;
  }
  bool open(std::uint64_t header, std::uint64_t element, bool record) {
    value();
    bytes += block(header);
    const std::uint64_t before = open_.empty() ? 0 : open_.back().before + open_.back().count - 1;
    open_.push_back({0, element, record, 0, 0, before});
    return true;
  }
  bool close() {
    const Open o = open_.back();
    open_.pop_back();
    if (o.count) bytes += block(room(o.count) * o.element);
    index_live_ -= o.index;
    stack_most_ = std::max(stack_most_, o.before + o.count);
    if (open_.empty()) outermost_ = o.count;
    return true;
  }
};

// The blocks of a built value, laid out as MemoryCount lays out the parser's.
std::uint64_t built_bytes(const ordered_json& v) {
  using C = MemoryCount;
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return C::block(sizeof(ordered_json::string_t)) + C::text_block(v.get_ref<const std::string&>().size());
    case nlohmann::json::value_t::binary: {
      const auto& b = v.get_binary();
      return C::block(sizeof(ordered_json::binary_t)) + (b.empty() ? 0 : C::block(b.size()));
    }
    case nlohmann::json::value_t::array: {
      std::uint64_t n = C::block(sizeof(ordered_json::array_t));
      if (!v.empty()) n += C::block(C::room(v.size()) * sizeof(ordered_json));
      for (const auto& item : v) n += built_bytes(item);
      return n;
    }
    case nlohmann::json::value_t::object: {
      std::uint64_t n = C::block(sizeof(ordered_json::object_t));
      if (!v.empty()) n += C::block(C::room(v.size()) * sizeof(ordered_json::object_t::value_type));
      for (const auto& [key, item] : v.items()) n += C::text_block(key.size()) + built_bytes(item);
      return n;
    }
    default: return 0;
  }
}

// Keeps the wanted texts of the top-level object and nothing else.
class TopLevelTexts : public nlohmann::json_sax<ordered_json> {
public:
  explicit TopLevelTexts(std::initializer_list<std::string_view> keys) : keys_(keys) {}
  ordered_json found = ordered_json::object();

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& s) override {
    if (depth_ != 1 || !wanted_) return true;
    found[key_] = std::move(s);
    return true;
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    value();
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      wanted_ = std::find(keys_.begin(), keys_.end(), std::string_view(k)) != keys_.end();
      if (wanted_) key_ = k;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
  // A wanted member holding anything but a text holds no text (a name given
  // again replaces what it held before).
  bool value() {
    if (depth_ == 1 && wanted_) found.erase(key_);
    return true;
  }
  std::initializer_list<std::string_view> keys_;
  std::size_t depth_ = 0;
  bool wanted_ = false;
  std::string key_;
};

}  // namespace

std::uint64_t scan_scratch_bytes(std::string_view text) {
  // Characters of a number or a literal: one token with the first of them.
  const auto in_token = [](char c) { return std::string_view("0123456789+-.eEtrufalsn").find(c) != std::string_view::npos; };
  std::size_t longest = 0, start = 0;
  bool in_string = false, token = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    const bool starts = c == '"' || (in_token(c) && !token);
    token = in_token(c);
    if (c == '"') in_string = true;
    if (starts) {
      longest = std::max(longest, i - start);
      start = i;
    }
  }
  longest = std::max(longest, text.size() - start);
  return longest ? MemoryCount::block(MemoryCount::room(longest)) : 0;
}

namespace {

// Texts and scratch below this are not worth counting.
constexpr std::uint64_t COUNTED_SCRATCH_BYTES = 64u << 10;

}  // namespace

CountedScan::CountedScan(std::string_view text) {
  if (text.size() < COUNTED_SCRATCH_BYTES) return;
  http::RequestMemory* account = http::RequestMemory::current();
  if (!account) return;
  const std::uint64_t bytes = scan_scratch_bytes(text);
  if (bytes < COUNTED_SCRATCH_BYTES || bytes <= account->scratch()) return;
  http::count_request_memory(bytes - account->scratch());
  extra_ = bytes - account->scratch();
  previous_ = account->scratch();
  account->set_scratch(bytes);
}

CountedScan::~CountedScan() {
  if (!extra_) return;
  http::RequestMemory* account = http::RequestMemory::current();
  if (!account) return;
  account->give_back(extra_);
  account->set_scratch(previous_);
}

std::optional<std::uint64_t> parsed_memory_bytes(std::string_view text, std::size_t max_depth, std::size_t max_bytes) {
  if (text.size() > max_bytes || !depth_within(text, max_depth)) return std::nullopt;
  const CountedScan scratch(text);
  MemoryCount count;
  if (!ordered_json::sax_parse(text.begin(), text.end(), &count)) return std::nullopt;
  return count.peak();
}

}  // namespace quorvel::json

namespace quorvel::json {

ordered_json top_level_texts(std::string_view text, std::initializer_list<std::string_view> keys, std::size_t max_depth,
                             std::size_t max_bytes) {
  if (text.size() > max_bytes || !depth_within(text, max_depth)) return ordered_json::object();
  const CountedScan scratch(text);
  TopLevelTexts scan(keys);
  if (!ordered_json::sax_parse(text.begin(), text.end(), &scan)) return ordered_json::object();
  return std::move(scan.found);
}

std::uint64_t value_memory_bytes(const ordered_json& value) { return built_bytes(value); }

}  // namespace quorvel::json
