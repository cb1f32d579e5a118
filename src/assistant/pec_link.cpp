/*
 * Turns the raw query of a signed link into checked fields and decides whether its signature
 * holds. Parsing works on the undecoded bytes: it splits and decodes the parameters, refuses
 * unknown or repeated ones, checks the timestamp against the clock, and keeps the exact text that
 * was signed. Verification then recomputes the HMAC over that text for each candidate base, so
 * parse_signed_query has to run before verify_signature. Refusals while parsing are thrown as
 * PecRequestError, while a signature mismatch is a plain false. The clock is the only mutable
 * state shared between calls, guarded by one mutex.
 */
#include "assistant/pec_link.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/text.hpp"
#include "platform/digest.hpp"
#include "platform/utf8.hpp"
#include "routing/public_base.hpp"

namespace quorvel::assistant {

namespace {

constexpr const char* FORMATO_INVALIDO = "Parâmetros da integração em formato inválido.";
constexpr const char* AUSENTES = "Parâmetros de assinatura ausentes.";

// Names are compared after decoding and with case kept, so "cnes" and "CNES" are separate entries;
// parse_signed_query later refuses a URL that carries both spellings of a pair.
const char* const ALLOWED_KEYS[] = {"documento-profissional", "documentoProfissional", "documento-cidadao",
                                    "documentoCidadao",       "cnes",                  "CNES",
                                    "pec_timestamp",          "pec_sign"};

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
// Holds the replacement clock; while the function is empty, now_seconds reads the system clock.
std::function<long long()>& clock_fn() {
  static std::function<long long()> f;
  return f;
}
long long now_seconds() {
  {
    // The replacement clock runs with the mutex held, so it must not call set_clock: std::mutex is
    // not recursive.
    std::lock_guard lock(clock_mutex());
    if (clock_fn()) return clock_fn()();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Returns -1 for a character that is not hexadecimal, so callers use it both as a test and as a
// conversion.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of ASCII bytes into strict UTF-8.
std::string decoded(const std::string& raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // Characters beyond ASCII must arrive percent-encoded; a raw byte above 127 refuses the whole
    // link.
    if (static_cast<unsigned char>(c) > 127) throw PecRequestError(FORMATO_INVALIDO);
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      // "%C3" gives 12 * 16 + 3 = 195, one byte of the output.
      out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      // A "%" not followed by two hexadecimal digits also lands here and stays as it is, so "%zz"
      // decodes to "%zz".
      out += c;
    }
  }
  // UTF-8 is checked only once everything is decoded, because one character may span several
  // escapes: "%C3%A9" is two bytes but one sequence.
  for (std::size_t i = 0; i < out.size();) {
    if (out[i] == '\0') {
      ++i;
      continue;
    }
    const std::size_t n = utf8::sequence_length(out, i);
    if (n == 0) throw PecRequestError(FORMATO_INVALIDO);
    i += n;
  }
  return out;
}

bool allowed(const std::string& key) {
  for (const char* k : ALLOWED_KEYS) {
    if (key == k) return true;
  }
  return false;
}

bool all_digits(const std::string& s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string trim(const std::string& s) { return common::strip(s); }

}  // namespace

std::string canonical_public_id(const std::string& value) {
  std::string text = trim(value);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The length is settled first; the fixed positions read below exist only in a text of 36
  // characters.
  bool ok = text.size() == 36;
  for (std::size_t i = 0; ok && i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    ok = dash ? text[i] == '-' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
  }
  // Position 14 holds the UUID version and position 19 its variant, whose two leading bits are 10,
  // hence 8, 9, a or b.
  ok = ok && text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
  if (!ok) throw PecRequestError(ACESSO_NAO_AUTORIZADO);
  return text;
}

long signature_window_seconds() {
  const char* raw = std::getenv("QUORVEL_PEC_HMAC_WINDOW_SECONDS");
  std::string text = trim(raw ? raw : "");
  if (text.empty()) text = "1800";
  long configured = 1800;
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // A sign with nothing after it is not a number and leaves the default in place.
  bool digits = i < text.size();
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      digits = false;
      break;
    }
    // Capping at every step keeps a very long run of digits from overflowing; the largest
    // intermediate value is 10000000009.
    v = std::min<long long>(v * 10 + (text[i] - '0'), 1000000000LL);
  }
  if (digits) configured = static_cast<long>(negative ? -v : v);
  // "30" and "-5" give 60, "7200" gives 1800, and "10m" is not a number, so it also gives 1800.
  return std::max<long>(60, std::min<long>(configured, 1800));
}

SignedQuery parse_signed_query(const http::Request& request) {
  const std::string& raw = request.query_string;
  std::vector<std::string> segments;
  // Empty pieces are kept on purpose, so "a=1&&b=2" or a trailing "&" is refused below instead of
  // being skipped.
  if (!raw.empty()) {
    std::size_t start = 0;
    while (true) {
      const auto amp = raw.find('&', start);
      segments.push_back(raw.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
  }
  if (segments.empty()) throw PecRequestError(AUSENTES);
  for (const auto& s : segments) {
    if (s.empty()) throw PecRequestError(AUSENTES);
  }
  std::map<std::string, std::string> values;
  std::vector<std::string> order;
  for (const auto& segment : segments) {
    // Only the first "=" separates; later ones belong to the value.
    const auto eq = segment.find('=');
    if (eq == std::string::npos) throw PecRequestError("Parâmetro sem valor na URL assinada.");
    // The key is decoded before it is compared, so a percent-encoded spelling of a name cannot
    // pass as a different parameter.
    const std::string key = decoded(segment.substr(0, eq));
    if (!allowed(key)) throw PecRequestError("Parâmetro não permitido na URL de integração.");
    if (values.count(key)) throw PecRequestError("Parâmetro duplicado na URL de integração.");
    values[key] = decoded(segment.substr(eq + 1));
    order.push_back(key);
  }
  for (const auto& [a, b] : std::vector<std::pair<const char*, const char*>>{
           {"documento-profissional", "documentoProfissional"}, {"documento-cidadao", "documentoCidadao"}, {"cnes", "CNES"}}) {
    if (values.count(a) && values.count(b)) {
      throw PecRequestError("Parâmetros equivalentes não podem ser enviados em duplicidade.");
    }
  }
  // The signed text is cut at the last "&", which is right only when pec_sign closes the query.
  // order is not empty here, since an empty query was refused above.
  if (order.back() != "pec_sign") throw PecRequestError("A assinatura deve ser o último parâmetro da URL.");
  if (!values.count("pec_timestamp")) throw PecRequestError(AUSENTES);
  const std::string sign = values["pec_sign"];
  bool sign_ok = sign.size() == 64;
  for (char c : sign) sign_ok = sign_ok && hex_value(c) >= 0;
  if (!sign_ok) throw PecRequestError("Assinatura inválida.");
  const std::string stamp = values["pec_timestamp"];
  // At most 12 digits also means std::stoll cannot overflow.
  if (!all_digits(stamp, 9, 12)) throw PecRequestError("Timestamp de assinatura inválido.");
  const long long timestamp = std::stoll(stamp);
  // The window applies in both directions: with 1800 s, a stamp of 1700000000 is accepted from
  // 1699998200 to 1700001800, both included.
  if (std::llabs(now_seconds() - timestamp) > signature_window_seconds()) {
    throw PecRequestError("A URL assinada expirou.");
  }
  // The check on equivalent names leaves at most one of the two present. Punctuation is dropped
  // before the lengths are checked, so "123.456.789-01" counts as 11 digits; a missing parameter
  // gives an empty text, which fails those checks.
  auto pick = [&](const char* a, const char* b) {
    if (values.count(a)) return digits_of(values[a]);
    if (values.count(b)) return digits_of(values[b]);
    return std::string();
  };
  SignedQuery q;
  q.citizen = pick("documento-cidadao", "documentoCidadao");
  q.professional = pick("documento-profissional", "documentoProfissional");
  q.cnes = pick("cnes", "CNES");
  if (q.citizen.size() != 11 && q.citizen.size() != 15) throw PecRequestError("Documento do cidadão inválido.");
  if (q.professional.size() != 11 && q.professional.size() != 15) {
    throw PecRequestError("Documento do profissional inválido.");
  }
  if (q.cnes.size() != 7) throw PecRequestError("CNES do atendimento inválido.");
  q.signature = sign;
  // The signature is compared as text with a computed digest, so upper-case hexadecimal is brought
  // to lower case first.
  for (auto& c : q.signature) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Taken from the raw query and not rebuilt from the decoded values: "+" and "%20" both decode to
  // a space, so the signer's bytes could not be recovered.
  q.signed_query = raw.substr(0, raw.rfind('&') == std::string::npos ? 0 : raw.rfind('&'));
  return q;
}

std::vector<std::string> candidate_public_bases(const http::Request& request) {
  std::vector<std::string> out;
  // Keeps the first occurrence and its position, so the configured base stays ahead of the two
  // origins read from the request.
  auto add = [&](const std::string& v) {
    if (v.empty()) return;
    for (const auto& o : out) {
      if (o == v) return;
    }
    out.push_back(v);
  };
  const char* configured = std::getenv("QUORVEL_PUBLIC_BASE_URL");
  add(routing::clean_base_url(configured ? configured : ""));
  add(routing::forwarded_origin(request));
  add(routing::request_origin(request));
  return out;
}

bool verify_signature(const http::Request& request, const std::string& signing_key, const SignedQuery& parsed) {
  const std::string path(request.raw_path());
  for (char c : path + parsed.signed_query) {
    if (static_cast<unsigned char>(c) > 127) return false;
  }
  if (parsed.signed_query.empty()) return false;
  bool any = false;
  for (std::string base : candidate_public_bases(request)) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The signed message is the base without trailing slashes, the raw path, "?" and the query
    // before pec_sign. Changing any piece or its order invalidates the links already issued.
    const std::string expected = digest::hmac_sha256_hex(signing_key, base + path + "?" + parsed.signed_query);
    // The comparison stands to the left of "||" so that it runs for every base, even after one has
    // matched.
    any = digest::constant_time_equal(expected, parsed.signature) || any;
  }
  return any;
}

std::string digits_of(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

std::string document_type(const std::string& value) {
  const std::string d = digits_of(value);
  return d.size() == 11 ? "CPF" : d.size() == 15 ? "CNS" : "";
}

namespace detail {
// Passing an empty function brings the system clock back.
void set_clock(std::function<long long()> now) {
  std::lock_guard lock(clock_mutex());
  clock_fn() = std::move(now);
}
}  // namespace detail

}  // namespace quorvel::assistant
