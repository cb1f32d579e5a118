/*
 * Turns the bytes of one Thrift binary record into a tree of CdsValue. decode_payload starts a
 * BinaryReader, whose read_struct and value call each other for nested data, while every read
 * moves one shared offset through take. A malformed element or an exceeded limit throws
 * PayloadInvalido out of the whole recursion, so no half-built tree gets out. Invalid UTF-8 is the
 * exception: it is replaced, not refused.
 */
#include "indicators/c1_c3/cds_decoder.hpp"

#include <algorithm>
#include <bit>
#include <memory>

#include "platform/utf8.hpp"

namespace quorvel::indicators {

// Scans the fields in wire order. The pointer leads into the vector and may dangle after the next
// add, which can move the fields.
const CdsValue* CdsStruct::find(std::int16_t id) const {
  for (const auto& [k, v] : fields_)
    if (k == id) return &v;
  return nullptr;
}

void CdsStruct::add(std::int16_t id, CdsValue value) { fields_.push_back(CdsField{id, std::move(value)}); }

namespace detail {

// Copies valid sequences and replaces the rest. For the bytes 41 E2 82 41 the result is A, one
// U+FFFD for the cut-off E2 82, and A. The output can outgrow the reserved size, because a single
// bad byte becomes three.
std::string utf8_with_replacement(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char c = at(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (const std::size_t len = utf8::sequence_length(bytes, i)) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    // Not a whole sequence: one replacement for the longest prefix that a
    // valid sequence could start with (at least the lead byte itself).
    std::size_t tail = 0;
    // Four lead bytes narrow the range of the second byte, which keeps out overlong forms,
    // surrogates and code points above U+10FFFF. So ED A0 80 gives three replacements: A0 is above
    // 9F, and neither A0 nor 80 can start a sequence.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      tail = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      tail = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      tail = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Starts past the lead byte, so the outer loop advances even when no continuation byte fits.
    std::size_t k = i + 1;
    for (std::size_t t = 0; t < tail && k < bytes.size(); ++t) {
      const unsigned char cc = at(k);
      const unsigned char low = t == 0 ? lo : 0x80, high = t == 0 ? hi : 0xBF;
      if (cc < low || cc > high) break;
      ++k;
    }
    out.append(replacement);
    i = k;
  }
  return out;
}

}  // namespace detail

namespace {

// Thrift type ids of the binary protocol.
enum : int {
  T_STOP = 0,
  T_BOOL = 2,
  T_BYTE = 3,
  T_DOUBLE = 4,
  T_I16 = 6,
  T_I32 = 8,
  T_I64 = 10,
  T_STRING = 11,
  T_STRUCT = 12,
  T_MAP = 13,
  T_SET = 14,
  T_LIST = 15,
};

// The fewest bytes a value of `type` takes on the wire (0 for a type that
// is refused before any byte is read).
std::size_t min_wire_size(int type) {
  // A struct needs at least its STOP byte, a string its 4-byte length, a list or set one type byte
  // and a 4-byte count, and a map two type bytes and the count.
  switch (type) {
    case T_BOOL:
    case T_BYTE:
    case T_STRUCT: return 1;
    case T_I16: return 2;
    case T_I32:
    case T_STRING: return 4;
    case T_DOUBLE:
    case T_I64: return 8;
    case T_SET:
    case T_LIST: return 5;
    case T_MAP: return 6;
    default: return 0;
  }
}

// Structs with more fields than this look repeated ids up in a bit set of
// their own instead of scanning their fields.
constexpr std::size_t kLinearFieldScan = 16;

// Reads forward over borrowed bytes, which must outlive the reader. The decoded values own their
// text and do not depend on those bytes.
class BinaryReader {
public:
  explicit BinaryReader(std::string_view data) : data_(data) {
    if (data_.empty() || data_.size() > CDS_MAX_PAYLOAD_BYTES) throw PayloadInvalido("tamanho de payload inválido");
  }

  bool consumed_all() const { return offset_ == data_.size(); }

  // Each field is a type byte, a two-byte id and the value; STOP is a lone byte without an id. For
  // example 08 00 01 00 00 00 07 00 is a struct whose field 1 is the integer 7.
  CdsStruct read_struct(int depth) {
    if (depth > CDS_MAX_DEPTH) throw PayloadInvalido("limite de profundidade excedido");
    CdsStruct out;
    std::unique_ptr<std::uint64_t[]> seen;  // 65,536 bits, one per field id, for large structs
    // Ids are signed on the wire, so they are made unsigned before indexing: id -1 becomes 65535,
    // which is bit 63 of word 1023.
    const auto bit = [](std::int16_t id) { return static_cast<std::uint16_t>(id); };
    for (;;) {
      const int type = number<std::int8_t>();
      if (type == T_STOP) return out;
      const std::int16_t id = number<std::int16_t>();
      count(1);
      bool repeated;
      if (seen) {
        repeated = (seen[bit(id) >> 6] >> (bit(id) & 63)) & 1U;
      } else {
        repeated = out.find(id) != nullptr;
        // The set is built when a new id meets 16 stored fields. The ids already stored must be
        // copied into it, or a repeat of one of them would pass.
        if (!repeated && out.size() >= kLinearFieldScan) {
          seen = std::make_unique<std::uint64_t[]>(65536 / 64);  // zeroed
          for (const auto& f : out.fields()) seen[bit(f.id) >> 6] |= std::uint64_t{1} << (bit(f.id) & 63);
        }
      }
      if (repeated) throw PayloadInvalido("field ID repetido");
      if (seen) seen[bit(id) >> 6] |= std::uint64_t{1} << (bit(id) & 63);
      out.add(id, value(type, depth));
    }
  }

  // Elements and struct fields both arrive here. A list passes depth + 1 to its elements and a
  // struct adds one more, so a struct inside a list at depth 0 is read at depth 2.
  CdsValue value(int type, int depth) {
    if (depth > CDS_MAX_DEPTH) throw PayloadInvalido("limite de profundidade excedido");
    switch (type) {
      case T_BOOL: {
        const std::int8_t b = number<std::int8_t>();
        if (b != 0 && b != 1) throw PayloadInvalido("booleano inválido");
        return CdsValue{b == 1};
      }
      case T_BYTE: return CdsValue{std::int64_t{number<std::int8_t>()}};
      case T_I16: return CdsValue{std::int64_t{number<std::int16_t>()}};
      case T_I32: return CdsValue{std::int64_t{number<std::int32_t>()}};
      case T_I64: return CdsValue{number<std::int64_t>()};
      case T_DOUBLE: return CdsValue{std::bit_cast<double>(number<std::uint64_t>())};
      case T_STRING: {
        const std::int32_t len = number<std::int32_t>();
        // This limit concerns the declared length alone; take then checks that the bytes are
        // really there.
        if (len < 0 || len > CDS_MAX_STRING_BYTES) throw PayloadInvalido("tamanho de campo inválido");
        return CdsValue{detail::utf8_with_replacement(take(len))};
      }
      case T_STRUCT: return CdsValue{read_struct(depth + 1)};
      case T_SET:
      case T_LIST: {
        const int element = number<std::int8_t>();
        // The count is charged before any element is read, and nested containers draw on the same
        // budget.
        const std::int64_t n = count(number<std::int32_t>());
        CdsList out;
        // Room only for as many elements as the bytes left could hold.
        if (const std::size_t w = min_wire_size(element))
          out.reserve(std::min(static_cast<std::size_t>(n), remaining() / w));
        for (std::int64_t k = 0; k < n; ++k) out.push_back(value(element, depth + 1));
        return CdsValue{std::move(out)};
      }
      case T_MAP: {
        const int key = number<std::int8_t>();
        const int val = number<std::int8_t>();
        const std::int64_t n = count(number<std::int32_t>());
        CdsMap out;
        const std::size_t kw = min_wire_size(key), vw = min_wire_size(val);
        if (kw && vw) out.reserve(std::min(static_cast<std::size_t>(n), remaining() / (kw + vw)));
        for (std::int64_t k = 0; k < n; ++k) {
          CdsValue first = value(key, depth + 1);
          CdsValue second = value(val, depth + 1);
          out.push_back(CdsPair{std::move(first), std::move(second)});
        }
        return CdsValue{std::move(out)};
      }
      default: throw PayloadInvalido("tipo Thrift não suportado");
    }
  }

private:
  std::size_t remaining() const { return data_.size() - offset_; }

  std::string_view take(std::int64_t size) {
    // Comparing with the bytes left, instead of adding size to the offset, keeps the check free of
    // overflow.
    if (size < 0 || static_cast<std::uint64_t>(size) > remaining()) throw PayloadInvalido("payload truncado");
    const std::string_view out = data_.substr(offset_, static_cast<std::size_t>(size));
    offset_ += static_cast<std::size_t>(size);
    return out;
  }

  // One fixed-width big-endian number.
  template <class T>
  T number() {
    const std::string_view bytes = take(sizeof(T));
    std::make_unsigned_t<T> u = 0;
    // Builds the number in unsigned arithmetic and converts at the end: 01 02 gives 258, and FF FE
    // read as a 16-bit number gives -2.
    for (char c : bytes) u = static_cast<std::make_unsigned_t<T>>((u << 8) | static_cast<unsigned char>(c));
    return static_cast<T>(u);
  }

  // Charges a declared count (or one struct field) against the item budget.
  std::int64_t count(std::int64_t n) {
    // One container may reach the limit by itself, but the running total also covers all others
    // and each struct field. A map of n pairs is charged n, not 2n.
    if (n < 0 || n > CDS_MAX_CONTAINER_COUNT) throw PayloadInvalido("quantidade de itens inválida");
    items_ += n;
    if (items_ > CDS_MAX_ITEMS) throw PayloadInvalido("limite de itens excedido");
    return n;
  }

  std::string_view data_;
  std::size_t offset_ = 0;
  std::int64_t items_ = 0;
};

}  // namespace

CdsStruct decode_payload(std::string_view payload) {
  BinaryReader reader(payload);
  CdsStruct out = reader.read_struct(0);
  // A valid struct followed by further bytes is refused, so the record must end exactly at its
  // outer STOP.
  if (!reader.consumed_all()) throw PayloadInvalido("dados após o final do payload");
  return out;
}

}  // namespace quorvel::indicators
