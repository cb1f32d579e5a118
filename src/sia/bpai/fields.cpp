/*
 * Reads the loosely typed JSON values of a row and reduces them to the plain texts, codes, dates
 * and flags that the BPA-I lines use. Absent fields read as null through campo_de, and a value
 * that cannot be accepted generally becomes empty or blank instead of raising an error.
 * preparar_linha_bpa ties the parts together: it settles the competence, works out the age and
 * then cleans the address, choosing between two candidate addresses when the row carries them. The
 * only lasting state is a few function-local constants, set on first use.
 */
#include "sia/bpai/fields.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <stdexcept>
#include <string_view>

#include "auth/person_keys.hpp"
#include "common/text.hpp"

namespace quorvel::sia {

namespace {

using common::strip;
using common::to_text;

// ICU owns the normalizer, so it must not be deleted. The static is set once, also under threads;
// if the lookup throws, it stays unset and the next call tries again.
const icu::Normalizer2& nfkd() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status) || !n) throw std::runtime_error("ICU: normalizador NFKD indisponivel");
    return n;
  }();
  return *instance;
}

// Text form with only null read as empty (the integer 0 reads "0").
std::string texto_nao_nulo(const Valor& value) { return value.is_null() ? std::string() : to_text(value); }

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool all_ascii_digits(std::string_view s) {
  // Empty text is refused, so a true result means at least one digit. all_hex accepts it, and its
  // caller tests the length first.
  if (s.empty()) return false;
  for (char c : s) {
    if (!ascii_digit(c)) return false;
  }
  return true;
}

bool hex_digit(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view s) {
  for (char c : s) {
    if (!hex_digit(c)) return false;
  }
  return true;
}

// Touches only the ASCII letters; the bytes of longer UTF-8 characters pass through intact.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string upper(const std::string& s) {
  if (ascii(s)) {
    std::string out = s;
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  // The root locale keeps the result independent of the machine's language settings; under Turkish
  // rules "i" would not become a plain "I".
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Every code point of `s` passes `keep`, or none is left to test.
template <typename Pred>
bool every_code_point(std::string_view s, Pred keep) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(bytes, i, len, c);
    // U8_NEXT gives a negative c for malformed UTF-8, which fails the whole text.
    if (c < 0 || !keep(c)) return false;
  }
  return true;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Characters of a document number as typed: digits, points, hyphens,
// slashes and white space, at least one.
bool caracteres_de_documento(const std::string& s) {
  return !s.empty() && every_code_point(s, [](UChar32 c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '/' || common::is_space(static_cast<char32_t>(c));
  });
}

bool ano_bissexto(int ano) { return (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; data_real tests that before it calls here.
// February has 29 days in 2024 and 2000, but 28 in 1900.
int dias_do_mes(int ano, int mes) {
  static constexpr std::array<int, 12> dias = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return mes == 2 && ano_bissexto(ano) ? 29 : dias[static_cast<std::size_t>(mes - 1)];
}

bool data_real(int ano, int mes, int dia) {
  return ano >= 1 && mes >= 1 && mes <= 12 && dia >= 1 && dia <= dias_do_mes(ano, mes);
}

// Does no checking: callers pass at most four characters already known to be ASCII digits, so the
// sum cannot overflow.
int numero(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

std::string oito_digitos(int ano, int mes, int dia) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", ano, mes, dia);
  return buf;
}

// Each position outside the separator list must hold a digit. The length is not tested, so callers
// settle it at ten first.
bool digitos_em(std::string_view s, std::initializer_list<std::size_t> posicoes_separador, char separador) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool sep = false;
    for (auto p : posicoes_separador) sep = sep || p == i;
    if (sep ? s[i] != separador : !ascii_digit(s[i])) return false;
  }
  return true;
}

std::string normalize_codigo_bpa(const Valor& value, bool classificacao) {
  std::string s = strip(texto_ou_vazio(value));
  if (s.empty()) return "";
  if (!all_ascii_digits(s)) return s;
  // Six digits hold both codes: "123456" gives "123" for the service call and "456" for the
  // classification call. Shorter numbers are filled with zeros ("5" becomes "005"), longer ones
  // stay as they are, and the size test keeps 3 - s.size() from wrapping below zero.
  if (s.size() == 6) s = classificacao ? s.substr(3) : s.substr(0, 3);
  if (s.size() > 3) return s;
  return std::string(3 - s.size(), '0') + s;
}

}  // namespace

// Returns a reference into the row, or to one shared null when the key is missing or the row is no
// object. The reference must not outlive the row.
const Valor& campo_de(const Valor& row, const char* key) {
  static const Valor vazio;
  if (!row.is_object()) return vazio;
  // Rows carry many fields: names of another length are passed over
  // without comparing their bytes.
  const std::string_view wanted(key);
  for (const auto& [name, value] : row.get_ref<const Valor::object_t&>())
    if (name.size() == wanted.size() && name == wanted) return value;
  return vazio;
}

// Null, false, any numeric zero, empty text and empty containers count as false. The text "0" does
// not, so 0 and "0" part ways in the callers.
bool falso(const Valor& value) {
  switch (value.type()) {
    case Valor::value_t::null:
    case Valor::value_t::discarded: return true;
    case Valor::value_t::boolean: return !value.get<bool>();
    case Valor::value_t::number_integer: return value.get<std::int64_t>() == 0;
    case Valor::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    case Valor::value_t::number_float: return value.get<double>() == 0.0;
    case Valor::value_t::string: return value.get_ref<const std::string&>().empty();
    default: return value.empty();
  }
}

// The number 0 reads as empty here, whereas texto_nao_nulo gives "0". Fields in which zero is a
// real value need the latter.
std::string texto_ou_vazio(const Valor& value) { return falso(value) ? std::string() : to_text(value); }

bool bool_value(const Valor& value) {
  if (value.is_boolean()) return value.get<bool>();
  // Among integers only 1 is true; 2 is false.
  if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
  const std::string s = ascii_lower(strip(texto_ou_vazio(value)));
  return s == "1" || s == "t" || s == "true" || s == "y" || s == "yes" || s == "s" || s == "sim";
}

std::string only_digits(const Valor& value) {
  const std::string s = texto_ou_vazio(value);
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, len, c);
    // Decimal digits of any script are kept in their own UTF-8 bytes, so size() equals the number
    // of digits only for ASCII input. Callers that rely on the length test the characters too.
    if (c >= 0 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER) out.append(s, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  return out;
}

std::string remove_accents(const std::string& value) {
  if (ascii(value)) return value;  // nothing to decompose
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString decomposed = nfkd().normalize(icu::UnicodeString::fromUTF8(value), status);
  if (U_FAILURE(status)) return "";
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    // NFKD splits "ç" into "c" and a combining cedilla; marks have a non-zero combining class and
    // are left out. Stepping by U16_LENGTH keeps surrogate pairs whole.
    if (u_getCombiningClass(c) == 0) kept.append(c);
    i += U16_LENGTH(c);
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

std::string clean_text(const Valor& value) {
  // Accents go before the filter below; otherwise "ã" would turn into a blank instead of "A". "São
  // João, 12" becomes "SAO JOAO 12".
  const std::string texto = upper(remove_accents(texto_ou_vazio(value)));
  // Every character outside A-Z, 0-9, the blank and @ . _ - / (line breaks
  // and tabs included) becomes a blank; runs of blanks then collapse.
  std::string out;
  bool blank = false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(texto.data());
  const auto len = static_cast<int32_t>(texto.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(bytes, i, len, c);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '.' || c == '_' ||
                      c == '-' || c == '/';
    if (!keep) {
      blank = true;
      continue;
    }
    // A blank is written only once another kept character follows, so the result never starts or
    // ends with one.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += static_cast<char>(c);
  }
  return out;
}

std::string alpha_field(const Valor& value, int width) {
  std::string s = clean_text(value);
  const auto w = static_cast<std::size_t>(width);
  // clean_text returns ASCII, so cutting by bytes splits no character. Cutting first also keeps
  // the padding length from going below zero. At width 5, "José" gives "JOSE " and "Joaquim" gives
  // "JOAQU".
  if (s.size() > w) s.resize(w);
  s.append(w - s.size(), ' ');
  return s;
}

std::string num_field(const Valor& value, int width, bool blank_if_empty) {
  const std::string s = strip(texto_nao_nulo(value));
  const auto w = static_cast<std::size_t>(width);
  if (s.empty()) return std::string(w, blank_if_empty ? ' ' : '0');
  // A number that is too long is blanked, not cut, since cut digits would read as another number.
  // At width 3, "12" gives "012", the number 0 gives "000", and "1234" gives three blanks.
  if (!all_ascii_digits(s) || s.size() > w) return std::string(w, ' ');
  return std::string(w - s.size(), '0') + s;
}

std::string exact_num_field(const Valor& value, int width, bool blank_if_empty) {
  const std::string s = strip(texto_nao_nulo(value));
  const auto w = static_cast<std::size_t>(width);
  if (s.empty()) return std::string(w, blank_if_empty ? ' ' : '0');
  // Unlike num_field, this never pads a short number: "12" at width 3 gives blanks.
  if (s.size() == w && all_ascii_digits(s)) return s;
  return std::string(w, ' ');
}

long long int_value(const Valor& value, long long default_value) {
  if (value.is_null()) return default_value;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // An optional sign and the decimal digits of any script (full-width ones too).
  const std::string s = strip(to_text(value));
  // The sign is set aside because only the rest is read as digits, then put back for the parse:
  // "-12" is split into "-" and "12". Text that fails either step gives default_value.
  const std::size_t first = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  const auto digits = common::decimal_digits(std::string_view(s).substr(first));
  if (!digits) return default_value;
  const auto parsed = common::whole_number(Valor(s.substr(0, first) + *digits));
  return parsed ? *parsed : default_value;
}

std::string date_yyyymmdd(const Valor& value) {
  if (value.is_null()) return "";
  const std::string s = strip(to_text(value));
  if (s.size() == 8 && all_ascii_digits(s)) {
    const int a = numero(s.substr(0, 4)), m = numero(s.substr(4, 2)), d = numero(s.substr(6, 2));
    // A well-formed but impossible date falls through to the empty result: "20250229" is refused
    // because 2025 has no 29 February.
    if (data_real(a, m, d)) return s;
  }
  if (s.size() >= 10 && digitos_em(std::string_view(s).substr(0, 10), {4, 7}, '-') &&
      (s.size() == 10 || s[10] == ' ' || s[10] == 'T')) {
    const int a = numero(s.substr(0, 4)), m = numero(s.substr(5, 2)), d = numero(s.substr(8, 2));
    if (data_real(a, m, d)) return oito_digitos(a, m, d);
  }
  if (s.size() == 10 && digitos_em(s, {2, 5}, '/')) {
    // Slashed dates are read day first: "05/03/2024" is 5 March, "20240305".
    const int d = numero(s.substr(0, 2)), m = numero(s.substr(3, 2)), a = numero(s.substr(6, 4));
    if (data_real(a, m, d)) return oito_digitos(a, m, d);
  }
  return "";
}

std::string normalize_sexo(const Valor& value) {
  const std::string s = clean_text(value);
  if (s == "M" || s == "MASCULINO") return "M";
  if (s == "F" || s == "FEMININO") return "F";
  if (s == "I" || s == "INDETERMINADO") return "I";
  return "";
}

std::string normalize_cid(const Valor& value) {
  std::string s;
  for (char c : clean_text(value)) {
    if (c != '.') s += c;
  }
  const auto letra = [](char c) { return c >= 'A' && c <= 'Z'; };
  // The length is tested before the characters are indexed. "j45.0" becomes "J450" and "J45"
  // passes, while "J4" gives an empty result.
  if ((s.size() == 3 || s.size() == 4) && letra(s[0]) && ascii_digit(s[1]) && ascii_digit(s[2]) &&
      (s.size() == 3 || letra(s[3]) || ascii_digit(s[3]))) {
    return s;
  }
  return "";
}

std::string normalize_raca(const Valor& value) {
  std::string s = strip(texto_nao_nulo(value));
  if (s.empty()) return "99";
  // Counts characters, not bytes. "1" becomes "01"; any other single character also gets the zero
  // but then fails the digit test and gives an empty result.
  if (code_points(s) == 1) s = "0" + s;
  return s.size() == 2 && all_ascii_digits(s) ? s : "";
}

std::string normalize_situacao_rua(const Valor& value) {
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "S" : "N";
  // Uses to_text directly, because texto_ou_vazio would turn the number 0 into empty text and lose
  // the "N". upper keeps accents, hence both spellings of "não" below.
  const std::string s = upper(strip(to_text(value)));
  if (s == "1" || s == "S" || s == "SIM" || s == "T" || s == "TRUE") return "S";
  if (s == "0" || s == "F" || s == "FALSE" || s == "N" || s == "NAO" || s == "NÃO") return "N";
  return "";
}

std::string sem_cpf_flag(const Valor& /*cpf*/, const Valor& cmp_value, const Valor& declaracao) {
  const std::string cmp = only_digits(cmp_value);
  // The length test comes first: text order matches date order only between competences of equal
  // length, as in "202412" < "202501". The CPF plays no part in the answer.
  if (cmp.size() != 6 || cmp < CMP_MINIMA_SEM_CPF) return "";
  return normalize_situacao_rua(declaracao);
}

std::string normalize_bpa_srv(const Valor& value) { return normalize_codigo_bpa(value, false); }
std::string normalize_bpa_clf(const Valor& value) { return normalize_codigo_bpa(value, true); }

bool escrita_de_documento(const std::string& s) { return caracteres_de_documento(s); }

bool validar_cpf(const Valor& value) {
  const std::string s = texto_ou_vazio(value);
  // Letters make the value invalid instead of being dropped. Past this test the digits are ASCII,
  // so eleven bytes mean eleven digits.
  if (!caracteres_de_documento(s)) return false;
  const std::string d = only_digits(s);
  return d.size() == 11 && auth::cpf_valido(d);
}

bool validar_cns(const Valor& value) {
  const std::string s = texto_ou_vazio(value);
  if (!caracteres_de_documento(s)) return false;
  const std::string d = only_digits(s);
  if (d.size() != 15 || std::string_view("12789").find(d[0]) == std::string_view::npos) return false;
  if (d.find_first_not_of(d[0]) == std::string::npos) return false;
  int soma = 0;
  // Weights run from 15 down to 1 and the sum must divide by 11. For "700000000000005" it is 7 *
  // 15 + 5 * 1 = 110, which does.
  for (std::size_t i = 0; i < 15; ++i) soma += (d[i] - '0') * static_cast<int>(15 - i);
  return soma % 11 == 0;
}

bool validar_dv_procedimento_sus(const Valor& co_proced) {
  std::string d;
  for (char c : texto_ou_vazio(co_proced)) {
    if (ascii_digit(c)) d += c;
  }
  if (d.size() != 10) return false;
  int soma = 0;
  for (std::size_t i = 0; i < 9; ++i) soma += (d[i] - '0') * static_cast<int>(10 - i);
  const int resto = soma % 11;
  // Remainders 0 and 1 would give 11 and 10, which are not single digits, so both map to 0. For
  // "0301010072" the sum is 27 + 7 + 5 + 14 = 53, the remainder 9 and the check digit 2, equal to
  // the last digit.
  const int dv = resto < 2 ? 0 : 11 - resto;
  return dv == d[9] - '0';
}

std::string documento_paciente(const Valor& row) {
  static const Valor vazio;
  const Valor& cpf = row.is_object() && row.contains("cpf_pcnte") ? row["cpf_pcnte"] : vazio;
  const Valor& cns = row.is_object() && row.contains("cnspac") ? row["cnspac"] : vazio;
  if (validar_cpf(cpf)) return only_digits(cpf);
  if (validar_cns(cns)) return only_digits(cns);
  // Past this point neither document is valid, and the text is returned as typed, only trimmed. A
  // non-empty result is therefore no proof of a valid document.
  if (!falso(cpf)) return strip(to_text(cpf));
  if (!falso(cns)) return strip(to_text(cns));
  return "";
}

std::optional<int> idade_na_data(const Valor& nascimento, const Valor& atendimento) {
  const std::string n = date_yyyymmdd(nascimento);
  const std::string a = date_yyyymmdd(atendimento);
  if (n.empty() || a.empty()) return std::nullopt;
  int idade = numero(a.substr(0, 4)) - numero(n.substr(0, 4));
  // Takes a year off when the month and day of birth are still to come. Born 20000615 and seen on
  // 20240614, "0614" < "0615" turns 24 into 23.
  if (a.substr(4) < n.substr(4)) --idade;
  return idade;
}

bool valor_endereco_codificado(const Valor& value) {
  const std::string s = strip(texto_ou_vazio(value));
  std::string_view cand = s;
  if (cand.size() >= 2 && (cand[0] == '0' || cand[0] == '\\') && (cand[1] == 'x' || cand[1] == 'X')) cand.remove_prefix(2);
  // The minimum of 32 digits keeps ordinary numbers, such as postal codes, from being taken for
  // encoded data.
  if (cand.size() >= 32 && cand.size() % 2 == 0 && all_hex(cand)) return true;

  std::string_view u = s;
  if (!u.empty() && u.front() == '{') u.remove_prefix(1);
  if (!u.empty() && u.back() == '}') u.remove_suffix(1);
  if (u.size() == 36) {
    bool uuid = true;
    for (std::size_t i = 0; i < 36; ++i) {
      const bool hifen = i == 8 || i == 13 || i == 18 || i == 23;
      uuid = uuid && (hifen ? u[i] == '-' : hex_digit(u[i]));
    }
    if (uuid) return true;
  }

  const std::string lower = ascii_lower(s);
  for (const char* prefixo : {"base64", "hex", "hash", "md5", "sha1", "sha224", "sha256", "sha384", "sha512",
                              "encrypted", "enc", "ciphertext"}) {
    const std::string_view p(prefixo);
    if (lower.compare(0, p.size(), p) != 0) continue;
    std::size_t i = p.size();
    while (i < lower.size() && common::is_space(static_cast<char32_t>(static_cast<unsigned char>(lower[i])))) ++i;
    // The colon is required, so a street name such as "Encruzilhada" is not caught by the prefix
    // "enc".
    if (i < lower.size() && lower[i] == ':') return true;
  }

  if (s.size() >= 24 && s.size() % 4 == 0) {
    const std::size_t pad = s.back() != '=' ? 0 : (s[s.size() - 2] == '=' ? 2 : 1);
    const std::string_view corpo = std::string_view(s).substr(0, s.size() - pad);
    // Base64 counts only when it ends in "=", since a long word of plain letters would otherwise
    // match.
    bool b64 = pad > 0 && !corpo.empty();
    for (char c : corpo) {
      b64 = b64 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || ascii_digit(c) || c == '+' || c == '/');
    }
    if (b64) return true;
  }
  return false;
}

std::string codigo_numerico_opcional(const Valor& value, int width, const std::set<int>* lengths) {
  const std::string s = strip(texto_ou_vazio(value));
  const std::string d = only_digits(s);
  // An empty d is tested first, so s[0] exists. A leading minus is refused, which keeps "-1" from
  // being read as the code 1.
  if (d.empty() || s[0] == '-') return "";
  const bool permitido = every_code_point(s, [](UChar32 c) {
    return (c >= '0' && c <= '9') || c == '(' || c == ')' || c == '.' || c == '/' || c == '+' || c == '-' ||
           common::is_space(static_cast<char32_t>(c));
  });
  // Letters or too many digits empty the field; nothing is cut to fit. "12345-678" with width 8
  // gives "12345678". Without a list of lengths, any length up to the width will do.
  if (!permitido || d.size() > static_cast<std::size_t>(width)) return "";
  if (lengths && !lengths->count(static_cast<int>(d.size()))) return "";
  return d;
}

std::string texto_endereco(const Valor& value) {
  // The raw value is tested, because clean_text would remove signs such as ":" and "=" by which
  // encoded data is known.
  if (valor_endereco_codificado(value)) return "";
  static const std::set<std::string> marcadores = {"",           "-",             "--",            "-1",
                                                   "NAO INFORMADA", "NAO INFORMADO", "NAO SE APLICA", "SEM INFORMACAO"};
  std::string c = clean_text(value);
  return marcadores.count(c) ? std::string() : c;
}

namespace {

constexpr std::array<const char*, 7> CAMPOS_ENDERECO = {"ibge",        "cep_pcnte", "lograd_pcnte", "end_pcnte",
                                                        "compl_pcnte", "num_pcnte", "bairro_pcnte"};

const Valor& campo(const Valor& row, const char* key) { return campo_de(row, key); }

bool preenchido(const Valor& v) { return v.is_string() ? !v.get_ref<const std::string&>().empty() : !falso(v); }

}  // namespace

Valor normalizar_endereco_bpa(const Valor& row) {
  Valor out = row.is_object() ? row : Valor::object();
  // Both candidates are copied before the keys are erased, which would destroy them. The keys are
  // dropped even when they hold no object.
  const Valor pec = out.contains("_endereco_pec") ? out["_endereco_pec"] : Valor();
  const Valor dw = out.contains("_endereco_dw") ? out["_endereco_dw"] : Valor();
  out.erase("_endereco_pec");
  out.erase("_endereco_dw");

  if (pec.is_object() || dw.is_object()) {
    const Valor limpo_pec = normalizar_endereco_bpa(pec.is_object() ? pec : Valor::object());
    const Valor limpo_dw = normalizar_endereco_bpa(dw.is_object() ? dw : Valor::object());
    bool algum_pec = false;
    for (const char* k : CAMPOS_ENDERECO) algum_pec = algum_pec || preenchido(campo(limpo_pec, k));
    // The seven fields come from one source and are never mixed. limpo_pec wins if it has
    // end_pcnte, or if limpo_dw has none and limpo_pec has any field filled. With only a cep_pcnte
    // in limpo_pec and an end_pcnte in limpo_dw, limpo_dw is taken whole.
    const bool usa_pec = preenchido(campo(limpo_pec, "end_pcnte")) ||
                         (!preenchido(campo(limpo_dw, "end_pcnte")) && algum_pec);
    const Valor& escolhido = usa_pec ? limpo_pec : limpo_dw;
    for (const char* k : CAMPOS_ENDERECO) {
      const Valor& v = campo(escolhido, k);
      out[k] = v.is_null() ? Valor("") : v;
    }
  }

  static const std::set<int> ibge_len = {6, 7}, cep_len = {8}, tel_len = {10, 11};
  out["ibge"] = codigo_numerico_opcional(campo(out, "ibge"), 7, &ibge_len);
  out["cep_pcnte"] = codigo_numerico_opcional(campo(out, "cep_pcnte"), 8, &cep_len);
  out["lograd_pcnte"] = codigo_numerico_opcional(campo(out, "lograd_pcnte"), 3);
  out["ddtel_pcnte"] = codigo_numerico_opcional(campo(out, "ddtel_pcnte"), 11, &tel_len);
  for (const char* k : {"end_pcnte", "compl_pcnte", "num_pcnte", "bairro_pcnte"}) out[k] = texto_endereco(campo(out, k));
  // Only an encoded e-mail is emptied; any other keeps its spelling, and a missing key is not
  // added.
  if (out.contains("email_pcnte") && valor_endereco_codificado(out["email_pcnte"])) out["email_pcnte"] = "";
  return out;
}

Valor preparar_linha_bpa(const Valor& row, const std::string& cmp_value) {
  Valor out = row.is_object() ? row : Valor::object();
  std::string cmp = strip(texto_ou_vazio(campo(out, "cmp")));
  // The row's own cmp comes first, then the month of dtaten ("20240305" gives "202403"), then
  // cmp_value. An unreadable date gives empty text, from which substr(0, 6) is still valid.
  if (cmp.empty()) cmp = date_yyyymmdd(campo(out, "dtaten")).substr(0, 6);
  if (cmp.empty()) cmp = cmp_value;
  out["cmp"] = cmp;
  const auto idade = idade_na_data(campo(out, "dtnasc"), campo(out, "dtaten"));
  // Replaces any idade the row brought along, with null when either date is unreadable.
  out["idade"] = idade ? Valor(*idade) : Valor();
  return normalizar_endereco_bpa(out);
}

}  // namespace quorvel::sia
