/*
 * Reduces a loosely typed SISREG record to a fixed key: each identity field is cleaned to one
 * canonical text, the texts are written as a JSON array, and the array is hashed. A record with a
 * patient document, a valid minute, a unit and a status takes the patient form; lacking one of
 * them, it takes the form built on a request code. A change to a cleaning step, to the order of
 * the texts or to the escaping alters the hash, so new keys would no longer equal stored ones.
 */
#include "messaging/sisreg/group_key.hpp"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <vector>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/digest.hpp"
#include "platform/pattern.hpp"

namespace quorvel::messaging::sisreg {

namespace {

using json = nlohmann::ordered_json;

// Gregorian calendar test. The month is checked before it indexes the table, and February gets 29
// days in 2024 and 2000 but not in 1900.
bool valid_date(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = days[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

// Strips ASCII and Unicode white space at both ends (UTF-8).
std::string trim_text(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  int32_t b = 0, e = u.length();
  while (b < e && u_isUWhiteSpace(u.char32At(b))) b = u.moveIndex32(b, 1);
  while (e > b) {
    int32_t p = u.moveIndex32(e, -1);
    if (!u_isUWhiteSpace(u.char32At(p))) break;
    e = p;
  }
  std::string out;
  u.tempSubStringBetween(b, e).toUTF8String(out);
  return out;
}

// Needs a non-empty text, as it reads d[0]; patient_document calls it only once the digit count
// has matched.
bool one_digit_repeated(const std::string& d) { return d.find_first_not_of(d[0]) == std::string::npos; }

}  // namespace

// The result refers into `record`, or is `record` itself, so it must not outlive it. A "_source"
// that is null or a list is passed over.
const json& source_of(const json& record) {
  if (record.is_object()) {
    auto it = record.find("_source");
    if (it != record.end() && it->is_object()) return *it;
  }
  return record;
}

std::string text_form(const json& v) {
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "";
  // A numeric zero counts as absent, so it neither fills an identity field nor wins as a candidate
  // id in group_key; the string "0" is kept as it is.
  if (v.is_number_integer()) return v.get<long long>() == 0 ? "" : std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return v.get<unsigned long long>() == 0 ? "" : std::to_string(v.get<unsigned long long>());
  if (v.is_number_float()) {
    if (v.get<double>() == 0.0) return "";
    return v.dump();
  }
  if (v.is_string()) return v.get<std::string>();
  return v.empty() ? "" : v.dump();
}

// Decomposing first splits an accented letter into base and mark, so dropping characters with a
// non-zero combining class leaves the base: "não  confirmado " becomes "NAO CONFIRMADO". If ICU
// offers no normalizer, the text goes on undecomposed and keeps its precomposed accents.
std::string normalized(const json& value) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(err);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text_form(value));
  icu::UnicodeString d = U_SUCCESS(err) ? nfkd->normalize(u, err) : u;
  icu::UnicodeString kept;
  for (int32_t i = 0; i < d.length(); i = d.moveIndex32(i, 1)) {
    UChar32 c = d.char32At(i);
    if (u_getCombiningClass(c) == 0) kept.append(c);
  }
  kept.toUpper(icu::Locale::getRoot());
  icu::UnicodeString joined;
  bool pending_space = false;
  for (int32_t i = 0; i < kept.length(); i = kept.moveIndex32(i, 1)) {
    UChar32 c = kept.char32At(i);
    if (u_isUWhiteSpace(c)) {
      // A blank is held back until another character follows: leading ones are dropped because
      // joined is still empty, trailing ones because nothing comes after to write them.
      pending_space = !joined.isEmpty();
      continue;
    }
    if (pending_space) joined.append(static_cast<UChar>(' '));
    pending_space = false;
    joined.append(c);
  }
  std::string out;
  joined.toUTF8String(out);
  return out;
}

// Both "2024-03-05T14:30:45-03:00" and "20240305 14:30" give "2024-03-05T14:30". Seconds and
// offset are checked and then dropped, so records that differ just in those share a schedule. An
// empty result sends group_key to its request-code form.
std::string civil_schedule(const json& value) {
  std::string s = trim_text(text_form(value));
  static const std::regex has_time("[T ][0-9]{2}:[0-9]{2}");
  if (!std::regex_search(s, has_time)) return "";
  for (size_t p; (p = s.find('Z')) != std::string::npos;) s.replace(p, 1, "+00:00");
  // Date: YYYY-MM-DD or YYYYMMDD; one T or blank; HH:MM[:SS[.frac]]; [offset].
  static const pattern::Pattern form(
      "^([0-9]{4})-?([0-9]{2})-?([0-9]{2})[T ]([0-9]{2}):([0-9]{2})(:([0-9]{2})([.,][0-9]+)?)?"
      "([+-][0-9]{2}(:?[0-9]{2}(:?[0-9]{2}([.][0-9]+)?)?)?)?\\z");
  const auto found = form.search(s);
  if (!found) return "";
  const auto matched = [&](std::size_t i) { return i < found->groups.size() && found->groups[i].has_value(); };
  const auto m = [&](std::size_t i) { return found->group(i); };
  // Both date forms, never a mix of them.
  const bool dashed = s.size() > 4 && s[4] == '-';
  if (dashed != (s.size() > 7 && s[7] == '-')) return "";
  const int y = std::stoi(m(1)), mo = std::stoi(m(2)), d = std::stoi(m(3)), h = std::stoi(m(4)),
            mi = std::stoi(m(5));
  if (!valid_date(y, mo, d) || h > 23 || mi > 59) return "";
  if (matched(7) && std::stoi(m(7)) > 59) return "";
  // Group 9 is the offset. Its sign is skipped, and the optional colon is removed before the
  // minutes are read, so "+0330" and "+03:30" are tested alike.
  if (matched(9)) {
    const std::string off = m(9);
    const int oh = std::stoi(off.substr(1, 2));
    if (oh > 23) return "";
    std::string rest = off.substr(3);
    if (!rest.empty() && rest[0] == ':') rest = rest.substr(1);
    if (!rest.empty() && std::stoi(rest.substr(0, 2)) > 59) return "";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d", y, mo, d, h, mi);
  return buf;
}

// Tries cns_usuario before cpf_usuario, so a record with both valid yields the first. Separators
// are ignored: "000.123.456-78" has 11 digits and passes, while "111.111.111-11" is refused. Check
// digits are not verified.
std::optional<std::pair<std::string, std::string>> patient_document(const json& record) {
  const json& src = source_of(record);
  for (const auto& [field, len] : {std::pair<const char*, size_t>{"cns_usuario", 15}, {"cpf_usuario", 11}}) {
    const json v = src.is_object() && src.contains(field) ? src[field] : json();
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text_form(v));
    icu::UnicodeString digits;
    size_t n = 0;
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
      UChar32 c = u.char32At(i);
      if (u_isdigit(c)) {
        digits.append(c);
        ++n;
      }
    }
    std::string d;
    digits.toUTF8String(d);
    if (n == len && !one_digit_repeated(d)) return std::make_pair(std::string(field), d);
  }
  return std::nullopt;
}

std::string detail::identity_json(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t k = 0; k < items.size(); ++k) {
    if (k) out += ",";
    out += "\"";
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(items[k]);
    for (int32_t i = 0; i < u.length(); ++i) {
      const UChar c = u.charAt(i);  // UTF-16 units: pairs come out as two escapes
      char buf[8];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c >= 0x7f) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    }
    out += "\"";
  }
  return out + "]";
}

std::string group_key(const json& record) {
  const json& src = source_of(record);
  auto field = [&](const char* k) -> json { return src.is_object() && src.contains(k) ? src[k] : json(); };
  const auto document = patient_document(src);
  const std::string schedule = civil_schedule(field("data_marcacao"));
  const std::string unit = trim_text(text_form(field("codigo_unidade_executante")));
  const std::string professional = normalized(field("nome_profissional_executante"));
  const std::string status = normalized(field("status_solicitacao"));
  std::vector<std::string> identity;
  // A missing professional does not block the patient form; it enters the hash as an empty text,
  // so such a record gets another key than one that names a professional.
  if (document && !schedule.empty() && !unit.empty() && !status.empty()) {
    identity = {"patient", document->first, document->second, schedule, unit, professional, status};
  } else {
    std::string id;
    const json hit_id = record.is_object() && record.contains("_id") ? record["_id"] : json();
    const json candidates[] = {field("codigo_solicitacao"), field("codigo_marcacao"), hit_id};
    for (const auto& c : candidates) {
      if (!text_form(c).empty()) {
        id = trim_text(text_form(c));
        break;
      }
    }
    if (id.empty()) id = "unknown-" + std::to_string(reinterpret_cast<std::uintptr_t>(&record));
    identity = {"solicitation", id, schedule, unit, professional, status};
  }
  return "sisreg-group-v2:" + digest::sha256_hex(detail::identity_json(identity));
}

}  // namespace quorvel::messaging::sisreg
