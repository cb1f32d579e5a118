/*
 * Cleans the indicator values a browser sends and turns a model's reply into a fixed report. On
 * the way in, _ov360_clean_indicator builds on the scalar and number cleaners, which give "" or 0
 * for what they cannot use. On the way out, the text is gathered from the reply, the JSON object
 * is found in that text, and the object is normalized; the last two steps return nothing when
 * there is no usable object.
 */
#include "web/panel/analysis_text.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "platform/json.hpp"

namespace quorvel::web {

namespace {

// A decimal number written with a point (an exponent allowed), blanks around
// it allowed; nothing for anything else or a value that is not finite.
std::optional<double> decimal_text(const std::string& raw) {
  const std::string t = common::strip(raw);
  if (t.empty()) return std::nullopt;
  // strtod alone would also take "inf", "nan" and hexadecimal such as "0x10"; the character check
  // keeps them out. "1e3" passes and gives 1000, "7,5" does not.
  for (char c : t) {
    const bool ok = (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
    if (!ok) return std::nullopt;
  }
  // strtod sets errno but never clears it, so an old ERANGE would spoil the test below.
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  // The end check refuses leftovers such as "1-2", where strtod stops after the 1, and ERANGE
  // refuses numbers too large for a double.
  if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(d)) return std::nullopt;
  return d;
}

const json* member(const json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// The item's `key`, or `fallback` when `key` is absent; null when neither is there.
json with_fallback(const json& item, const char* key, const char* fallback) {
  // Presence decides, not the value: with "nota" null and "nota_media" 7 the result is null, which
  // _ov360_clean_number turns into 0.
  if (const json* v = member(item, key)) return *v;
  if (fallback != nullptr) {
    if (const json* v = member(item, fallback)) return *v;
  }
  return nullptr;
}

std::string trim_ascii_ws(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::optional<json> parse(const std::string& text) {
  json v = quorvel::json::parse_or_discarded(text);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace

bool json_falsy(const json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return v.empty();
  return false;
}

std::string _ov360_clean_scalar(const json& value, std::size_t limit) {
  // A numeric 0 becomes "" too, so an indicator whose key is 0 counts as having no key.
  if (json_falsy(value)) return "";
  return common::cut(common::strip(common::to_text(value)), limit);
}

double _ov360_clean_number(const json& value) {
  if (value.is_null()) return 0.0;
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return decimal_text(value.get<std::string>()).value_or(0.0);
  return 0.0;
}

json _ov360_clean_indicator(const json& item) {
  if (!item.is_object()) return json::object();
  json out = json::object();
  out["key"] = _ov360_clean_scalar(with_fallback(item, "key", nullptr), 80);
  out["label"] = _ov360_clean_scalar(with_fallback(item, "label", nullptr), 120);
  out["nota"] = _ov360_clean_number(with_fallback(item, "nota", "nota_media"));
  out["nota_max"] = _ov360_clean_number(with_fallback(item, "nota_max", nullptr));
  out["percentual"] = _ov360_clean_number(with_fallback(item, "percentual", nullptr));
  out["classificacao"] = _ov360_clean_scalar(with_fallback(item, "classificacao", nullptr), 80);
  out["equipes_avaliadas"] = common::whole_number(with_fallback(item, "equipes_avaliadas", "equipes")).value_or(0);
  return out;
}

std::string _ov360_extract_groq_text(const json& data) {
  if (!data.is_object()) return "";
  // A string here ends the search, even an empty one; the output list is read just when
  // output_text is missing or not a string.
  if (const json* text = member(data, "output_text"); text && text->is_string()) {
    return common::strip(text->get<std::string>());
  }
  const json* output = member(data, "output");
  if (!output || !output->is_array()) return "";
  std::string joined;
  bool first = true;
  const auto collect = [&](const std::string& part) {
    if (!first) joined += "\n\n";
    joined += part;
    first = false;
  };
  for (const json& item : *output) {
    if (!item.is_object()) continue;
    // An item with a content list contributes its parts alone; its own text is read just when
    // there is no such list.
    if (const json* content = member(item, "content"); content && content->is_array()) {
      for (const json& part : *content) {
        if (!part.is_object()) continue;
        if (const json* t = member(part, "text"); t && t->is_string()) {
          collect(t->get<std::string>());
        } else if (const json* c = member(part, "content"); c && c->is_string()) {
          collect(c->get<std::string>());
        }
      }
      continue;
    }
    if (const json* t = member(item, "text"); t && t->is_string()) collect(t->get<std::string>());
  }
  return common::strip(joined);
}

std::optional<json> _ov360_extract_json_payload(const std::string& text) {
  std::string rest = common::strip(text);
  if (rest.empty()) return std::nullopt;
  // With ```json {"a":1} ``` the three backticks go, then the word json in any letter case, then
  // the white space. The closing fence is cut by its own test, so either fence may be missing.
  if (rest.rfind("```", 0) == 0) {
    std::size_t at = 3;
    if (rest.size() >= at + 4 && common::casefold(rest.substr(at, 4)) == "json") at += 4;
    rest = rest.substr(at);
    std::size_t b = 0;
    while (b < rest.size() && std::string_view(" \t\r\n\f\v").find(rest[b]) != std::string_view::npos) ++b;
    rest = rest.substr(b);
  }
  if (rest.size() >= 3 && rest.compare(rest.size() - 3, 3, "```") == 0) {
    rest = trim_ascii_ws(std::string_view(rest).substr(0, rest.size() - 3));
  }
  if (auto whole = parse(rest)) {
    // Valid JSON of another kind, such as a list of objects, gives nothing at once; the slice
    // below is for text that is not JSON as a whole.
    if (whole->is_object()) return whole;
    return std::nullopt;
  }
  // From the first opening to the last closing brace: Segue {"a":1} fim gives {"a":1}, while two
  // objects with words between them make one slice that does not parse.
  const std::size_t open = rest.find('{');
  const std::size_t close = rest.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close <= open) return std::nullopt;
  auto slice = parse(rest.substr(open, close - open + 1));
  if (slice && slice->is_object()) return slice;
  return std::nullopt;
}

json _ov360_array_list(const json& value) { return value.is_array() ? value : json::array(); }

std::optional<json> _ov360_normalize_report(const json& report) {
  if (!report.is_object()) return std::nullopt;
  static const char* const keys[] = {"resumo_executivo", "gargalos_prioritarios", "analise_por_indicador",
                                     "propostas_melhoria", "plano_30_60_90", "pontos_atencao"};
  // One key is enough, whatever its value; the others are filled with "" or empty lists, so a
  // reader of the report finds all six.
  bool any = false;
  for (const char* k : keys) any = any || report.contains(k);
  if (!any) return std::nullopt;
  // A plan that is not a record is read as an empty one, so its three periods are still there as
  // empty lists.
  const json* plan_value = member(report, "plano_30_60_90");
  const json plan = plan_value && plan_value->is_object() ? *plan_value : json::object();
  const auto list_of = [](const json& record, const char* key) {
    const json* v = member(record, key);
    return v ? _ov360_array_list(*v) : json::array();
  };
  json out = json::object();
  out["resumo_executivo"] = _ov360_clean_scalar(report.value("resumo_executivo", json()), 2000);
  out["gargalos_prioritarios"] = list_of(report, "gargalos_prioritarios");
  out["analise_por_indicador"] = list_of(report, "analise_por_indicador");
  out["propostas_melhoria"] = list_of(report, "propostas_melhoria");
  out["plano_30_60_90"] = json{{"30_dias", list_of(plan, "30_dias")},
                               {"60_dias", list_of(plan, "60_dias")},
                               {"90_dias", list_of(plan, "90_dias")}};
  out["pontos_atencao"] = list_of(report, "pontos_atencao");
  return out;
}

}  // namespace quorvel::web
