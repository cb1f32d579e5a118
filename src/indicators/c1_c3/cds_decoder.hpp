// Decoder of the serialized CDS records the PEC keeps in tb_dado_transp
// (im_dado_serializado): one Thrift struct in the binary protocol, without
// envelope or framing, ending with its STOP byte. The decoder needs no
// schema: a struct becomes a mapping from field id to value. It is strict
// (the first malformed element refuses the whole record, no partial result)
// and bounded (payload size, string size, container count, item budget and
// nesting depth are capped), so a hostile record costs at most its own size
// in memory and a bounded amount of work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::indicators {

// Limits of one record (inclusive maxima).
inline constexpr std::size_t CDS_MAX_PAYLOAD_BYTES = 2'000'000;
inline constexpr std::int64_t CDS_MAX_STRING_BYTES = 1'000'000;
inline constexpr std::int64_t CDS_MAX_CONTAINER_COUNT = 20'000;
inline constexpr std::int64_t CDS_MAX_ITEMS = 20'000;
inline constexpr int CDS_MAX_DEPTH = 32;

// The refusal of a record: an invalid-argument error with one Portuguese
// message and nothing else.
class PayloadInvalido : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};

struct CdsValue;
struct CdsField;
struct CdsPair;

// A decoded struct: its fields in wire order, each id at most once.
class CdsStruct {
public:
  // The value of field `id`, or nullptr when the struct lacks it.
  const CdsValue* find(std::int16_t id) const;
  std::size_t size() const;
  bool empty() const;
  const std::vector<CdsField>& fields() const { return fields_; }
  // Appends a field (the caller has made sure the id is new).
  void add(std::int16_t id, CdsValue value);

private:
  std::vector<CdsField> fields_;
};

// Lists and sets: their elements in wire order (repeats kept).
using CdsList = std::vector<CdsValue>;
// Maps: their (key, value) pairs in wire order (a repeated key gives a second pair).
using CdsMap = std::vector<CdsPair>;

// One decoded value. Integers of every width are 64-bit; type 11 (string or
// binary) is always text, its bytes read as UTF-8 with every invalid
// sequence replaced by U+FFFD.
struct CdsValue {
  std::variant<bool, std::int64_t, double, std::string, CdsStruct, CdsList, CdsMap> v;

  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v); }
  bool is_double() const { return std::holds_alternative<double>(v); }
  bool is_text() const { return std::holds_alternative<std::string>(v); }
  bool is_struct() const { return std::holds_alternative<CdsStruct>(v); }
  bool is_list() const { return std::holds_alternative<CdsList>(v); }
  bool is_map() const { return std::holds_alternative<CdsMap>(v); }
  // A list, a set or a map (a map is a sequence of pairs).
  bool is_sequence() const { return is_list() || is_map(); }
};

struct CdsField {
  std::int16_t id;
  CdsValue value;
};

struct CdsPair {
  CdsValue key;
  CdsValue value;
};

inline std::size_t CdsStruct::size() const { return fields_.size(); }
inline bool CdsStruct::empty() const { return fields_.empty(); }

// Decodes one complete record into its top-level struct. Throws
// PayloadInvalido with the message of the first problem found.
CdsStruct decode_payload(std::string_view payload);

namespace detail {

// `bytes` read as UTF-8, every maximal invalid subsequence replaced by one
// U+FFFD (NUL and every other valid character kept as they are).
std::string utf8_with_replacement(std::string_view bytes);

}  // namespace detail

}  // namespace quorvel::indicators
