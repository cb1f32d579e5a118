/*
 * Turns rows and scores into class words and class words into points. Row values arrive as loose
 * JSON, so small readers first make text, doubles or integers of them, and the rules then work on
 * those. The class of a team in a month either comes from summed figures passed through the
 * caller's classifier or is copied from one of the rows. The only state kept between calls is the
 * ICU normalizer pointer.
 */
#include "indicators/scores/classification.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "common/text.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// Looked up on the first call and kept. If ICU gives no instance the initialiser throws, the
// static stays unset and the next call tries again.
const icu::Normalizer2& nfkd() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status) || !n) throw std::runtime_error("ICU: normalizador NFKD indisponivel");
    return n;
  }();
  return *instance;
}

std::string text_of(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return common::to_text(v);
}

// A decimal text as a double; none when it is not one.
std::optional<double> parse_decimal(const std::string& raw) {
  const auto b = raw.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return std::nullopt;
  const std::string t = raw.substr(b, raw.find_last_not_of(" \t\r\n\f\v") - b + 1);
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  // strtod has to consume the whole trimmed text, so "12a" gives none. It would also accept
  // hexadecimal forms such as "0x1F", which the search for x and p turns down.
  if (end != t.c_str() + t.size() || t.find_first_of("xXpP") != std::string::npos) return std::nullopt;
  return d;
}

// A value read as a double for the score rules: empty values give 0, a text
// that is no number throws.
double score_value(const ordered_json& v) {
  if (!json::truthy(v)) return 0;
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return 1;
  if (v.is_string()) {
    if (auto d = parse_decimal(v.get<std::string>())) return *d;
  }
  throw std::invalid_argument("Valor numerico invalido: " + text_of(v));
}

// Floats lose their fraction toward zero (3.9 gives 3), but a text with a point is refused, as are
// booleans and null.
long long integer_value(const ordered_json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(std::trunc(v.get<double>()));
  if (v.is_string()) {
    if (auto n = common::whole_number(v); n && v.get<std::string>().find('.') == std::string::npos) return *n;
  }
  throw std::invalid_argument("Valor inteiro invalido: " + text_of(v));
}

std::string row_class(const ordered_json& row) {
  const ordered_json c = row.is_object() ? row.value("classificacao", ordered_json()) : ordered_json();
  return json::truthy(c) ? text_of(c) : "";
}

std::string r6_rule(const ordered_json& linhas, const Classificador& classificar) {
  long long sums[4] = {0, 0, 0, 0};
  const char* keys[4] = {"r6_num_a", "r6_den_a", "r6_num_b", "r6_den_b"};
  for (const auto& row : linhas)
    for (const char* k : keys)
      if (!row.is_object() || !row.contains(k) || row[k].is_null()) return "";
  for (const auto& row : linhas)
    for (int i = 0; i < 4; ++i) sums[i] += integer_value(row[keys[i]]);
  const double num_a = static_cast<double>(sums[0]), den_a = static_cast<double>(sums[1]);
  const double num_b = static_cast<double>(sums[2]), den_b = static_cast<double>(sums[3]);
  const double pct = (den_a > 0 ? 50.0 * num_a / den_a : 0.0) + (den_b > 0 ? 50.0 * num_b / den_b : 0.0);
  return classificar ? classificar(pct) : "";
}

}  // namespace

std::string _normaliza_classificacao(const ordered_json& texto) {
  if (!json::truthy(texto)) return "";
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString decomposed = nfkd().normalize(icu::UnicodeString::fromUTF8(text_of(texto)), status);
  if (U_FAILURE(status)) return "";
  std::string out;
  // NFKD has split an accented letter into its base letter and a combining mark, so dropping the
  // units from 0x80 up leaves the base letter: "Ótimo" becomes "otimo".
  for (int32_t i = 0; i < decomposed.length(); ++i) {
    const char16_t c = decomposed.charAt(i);
    if (c < 0x80) out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return out;
}

// An unknown or empty class also gets 0.25, the same points as "Regular".
double pontuacao_por_classificacao(const ordered_json& classificacao) {
  const std::string n = _normaliza_classificacao(classificacao);
  if (n.find("timo") != std::string::npos) return 1.0;
  if (n.find("bom") != std::string::npos) return 0.75;
  if (n.find("suficiente") != std::string::npos) return 0.5;
  return 0.25;
}

std::string classificar_score_final(const ordered_json& score, const ordered_json& max_score) {
  const double s = score_value(score);
  const double m = score_value(max_score);
  // 17 of 20 scales to 8.5, which is "Bom" because the top limit is exclusive. A maximum of 0 or
  // less gives 0 and so "Regular" instead of a division by zero.
  const double scaled = m > 0 ? s / m * 10 : 0;
  if (scaled > 8.5) return "Ótimo";
  if (scaled >= 7) return "Bom";
  if (scaled >= 5) return "Suficiente";
  return "Regular";
}

std::optional<double> numero(const ordered_json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_decimal(value.get<std::string>());
  return std::nullopt;
}

// Variable c collects the low-order part lost by each addition, taken from whichever operand is
// smaller in magnitude. For 1e16, 1, -1e16 the running sum ends at 0 and c at 1, so the result is
// 1.
double soma_compensada(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double s = values.front();
  double c = 0;
  for (size_t i = 1; i < values.size(); ++i) {
    const double x = values[i];
    const double t = s + x;
    c += std::fabs(s) >= std::fabs(x) ? (s - t) + x : (x - t) + s;
    s = t;
  }
  // With infinite input c can become NaN, so the correction is used only when it is finite.
  return c != 0 && std::isfinite(c) ? s + c : s;
}

// 2.675 is stored slightly below its decimal form and gives 2.67, while 0.125 is an exact tie and
// gives 0.12.
double arredonda_2(double value) {
  // The exact binary value decides: printing with enough digits and rounding
  // the decimal text would round ties of the text, not of the value.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);  // glibc rounds the exact value, ties to even
  return std::strtod(buf, nullptr);
}

// A single row keeps its stored class. Several rows are pooled, not averaged: 30/40 and 10/60 give
// 40/100 = 40. Without a classifier, or when a row lacks a readable numerator or denominator, the
// class of the row with the largest denominator is used.
std::string classificacao_da_equipe_no_mes(const std::string& report, const ordered_json& linhas,
                                           const Classificador& classificador, const Classificador& classificar_r6) {
  if (!linhas.is_array() || linhas.empty()) return "";
  if (report == "r6_prevencao_cancer") return r6_rule(linhas, classificar_r6);
  if (linhas.size() == 1) return row_class(linhas[0]);
  std::vector<double> nums, dens;
  bool complete = true;
  for (const auto& row : linhas) {
    auto n = row.is_object() ? numero(row.value("numerador", ordered_json())) : std::nullopt;
    auto d = row.is_object() ? numero(row.value("denominador", ordered_json())) : std::nullopt;
    if (!n || !d) complete = false;
    if (n) nums.push_back(*n);
    if (d) dens.push_back(*d);
  }
  if (classificador && complete) {
    const double den = soma_compensada(dens);
    const double num = soma_compensada(nums);
    const double factor = report == "m1_media_atendimentos" ? 1.0 : 100.0;
    const double pct = den > 0 ? (num / den) * factor : 0.0;
    return classificador(arredonda_2(pct));
  }
  const ordered_json* best = nullptr;
  std::pair<double, double> best_key{0, 0};
  for (const auto& row : linhas) {
    auto read = [&](const char* k) {
      auto v = row.is_object() ? numero(row.value(k, ordered_json())) : std::nullopt;
      return v.value_or(0);
    };
    const std::pair<double, double> key{read("denominador"), read("pessoas")};
    // Pairs compare by denominator first and by people second, and the strict comparison keeps the
    // earlier row on a full tie. Denominators 40 and 40 with 10 and 25 people pick the second row.
    if (!best || key > best_key) {
      best = &row;
      best_key = key;
    }
  }
  return best ? row_class(*best) : "";
}

}  // namespace quorvel::indicators
