#include "db/result_set.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/json.hpp"

namespace quorvel::db::detail {

namespace {

constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kJson = 114, kFloat4 = 700, kFloat8 = 701,
              kNumeric = 1700, kJsonb = 3802, kTimestamp = 1114, kTimestamptz = 1184;

Kind kind_of(Oid oid) {
  switch (oid) {
    case kInt2:
    case kInt4:
    case kInt8:
      return Kind::Int;
    case kFloat4:
    case kFloat8:
      return Kind::Float;
    case kNumeric:
      return Kind::Numeric;
    case kBool:
      return Kind::Bool;
    case kJson:
    case kJsonb:
      return Kind::Json;
    case kTimestamp:
    case kTimestamptz:
      return Kind::DateTime;
    default:
      return Kind::Text;
  }
}

// A decimal text reduced to sign, significant digits and exponent, so that
// two spellings of one value compare equal ("12.50" and "1.25e1").
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; empty for zero
  long exponent = 0;   // value = 0.digits * 10^exponent
  bool ok = false;
};

Decimal parse_decimal(std::string_view s) {
  Decimal d;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) d.negative = s[i++] == '-';
  long point = -1;
  long count = 0;
  std::string all;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      all.push_back(c);
      ++count;
    } else if (c == '.' && point < 0) {
      point = count;
    } else {
      break;
    }
  }
  if (all.empty()) return d;
  long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    auto r = std::from_chars(s.data() + i + (i < s.size() && s[i] == '+' ? 1 : 0), s.data() + s.size(), exp);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return d;
  } else if (i != s.size()) {
    return d;
  }
  long int_digits = point < 0 ? count : point;
  size_t first = all.find_first_not_of('0');
  if (first == std::string::npos) {
    d.ok = true;  // zero
    d.negative = false;
    return d;
  }
  size_t last = all.find_last_not_of('0');
  d.digits = all.substr(first, last - first + 1);
  d.exponent = int_digits - static_cast<long>(first) + exp;
  d.ok = true;
  return d;
}

bool same_decimal(const Decimal& a, const Decimal& b) {
  return a.ok && b.ok && a.negative == b.negative && a.digits == b.digits &&
         (a.digits.empty() || a.exponent == b.exponent);
}

// numeric: an integer when integral and within 64 bits, a double when the
// double reads back as the same decimal value, otherwise the exact text.
nlohmann::ordered_json numeric_value(const char* v, int len) {
  std::string_view s(v, static_cast<size_t>(len));
  const char* end = v + len;
  size_t dot = s.find('.');
  bool integral = dot == std::string_view::npos || s.find_first_not_of('0', dot + 1) == std::string_view::npos;
  if (integral) {
    std::int64_t i = 0;
    const char* stop = dot == std::string_view::npos ? end : v + dot;
    auto r = std::from_chars(v, stop, i);
    if (r.ec == std::errc() && r.ptr == stop) return i;
  }
  double d = 0;
  auto r = std::from_chars(v, end, d);
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(d)) return std::string(s);
  char buf[64];
  auto w = std::to_chars(buf, buf + sizeof buf, d);
  if (same_decimal(parse_decimal(s), parse_decimal(std::string_view(buf, static_cast<size_t>(w.ptr - buf))))) {
    return d;
  }
  return std::string(s);
}

// A timestamp as the server writes it in the ISO date style ("2025-03-05
// 17:07:00.5+00") in ISO 8601 form: "T" between date and time and an offset
// of hours and minutes ("2025-03-05T17:07:00.5+00:00"). Texts of another
// shape (infinity, BC dates) stay as they are.
std::string iso_datetime(std::string_view s) {
  if (s.size() < 19 || s[10] != ' ' || s.find(' ', 11) != std::string_view::npos) return std::string(s);
  std::string out(s);
  out[10] = 'T';
  const std::size_t sign = out.find_first_of("+-", 19);
  if (sign != std::string::npos && out.size() - sign == 3) out += ":00";
  return out;
}

nlohmann::ordered_json cell(Kind kind, const char* v, int len) {
  const char* end = v + len;
  switch (kind) {
    case Kind::Int: {
      std::int64_t i = 0;
      auto r = std::from_chars(v, end, i);
      if (r.ec == std::errc() && r.ptr == end) return i;
      break;
    }
    case Kind::Float: {
      double d = 0;
      auto r = std::from_chars(v, end, d);
      if (r.ptr == end && (r.ec == std::errc() || r.ec == std::errc::result_out_of_range)) return d;
      break;
    }
    case Kind::Numeric:
      return numeric_value(v, len);
    case Kind::Bool:
      return len > 0 && v[0] == 't';
    case Kind::Json: {
      // The server bounds the size of a value itself (1 GB); the depth limit holds.
      auto parsed = quorvel::json::parse_or_discarded(std::string_view(v, static_cast<size_t>(len)),
                                                      quorvel::json::MAX_PARSE_DEPTH,
                                                      std::numeric_limits<std::size_t>::max());
      if (!parsed.is_discarded()) return parsed;
      break;
    }
    case Kind::DateTime:
      return iso_datetime(std::string_view(v, static_cast<size_t>(len)));
    case Kind::Text:
      break;
  }
  return std::string(v, static_cast<size_t>(len));
}

}  // namespace

ResultSet::ResultSet(std::shared_ptr<pg_result> r) : res(std::move(r)) {
  PGresult* p = res.get();
  int n = PQnfields(p);
  names.reserve(static_cast<size_t>(n));
  kinds.reserve(static_cast<size_t>(n));
  for (int c = 0; c < n; ++c) {
    names.emplace_back(PQfname(p, c));
    kinds.push_back(kind_of(PQftype(p, c)));
  }
  for (size_t a = 0; a < names.size() && unique_names; ++a) {
    for (size_t b = a + 1; b < names.size(); ++b) {
      if (names[a] == names[b]) {
        unique_names = false;
        break;
      }
    }
  }
  ntuples = PQntuples(p);
}

nlohmann::ordered_json ResultSet::value(int r, int c) const {
  PGresult* p = res.get();
  if (PQgetisnull(p, r, c)) return nullptr;
  Kind kind = kinds[static_cast<size_t>(c)];
  if (numeric_text && kind == Kind::Numeric) kind = Kind::Text;
  return cell(kind, PQgetvalue(p, r, c), PQgetlength(p, r, c));
}

Row ResultSet::row(int r) const {
  Row out(nlohmann::ordered_json::value_t::object);
  auto& obj = *out.get_ptr<Row::object_t*>();
  obj.reserve(names.size());
  const int n = static_cast<int>(names.size());
  for (int c = 0; c < n; ++c) {
    if (unique_names) obj.emplace_back(names[static_cast<size_t>(c)], value(r, c));
    else obj[names[static_cast<size_t>(c)]] = value(r, c);  // like a dictionary: a repeated label keeps its first place and the last value
  }
  return out;
}

std::int64_t affected_of(PGresult* r) {
  if (PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_SINGLE_TUPLE) return PQntuples(r);
  const char* t = PQcmdTuples(r);
  std::int64_t n = 0;
  if (t && *t) std::from_chars(t, t + std::strlen(t), n);
  return n;
}

}  // namespace quorvel::db::detail
