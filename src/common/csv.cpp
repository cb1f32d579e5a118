#include "common/csv.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/text.hpp"
#include "platform/json.hpp"

namespace quorvel::common {

using nlohmann::ordered_json;

namespace {

bool formula_start(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '\t' || text.front() == '\r') return true;
  // The first character after the leading white space (any Unicode space).
  const std::string rest = strip(text);
  if (rest.empty()) return false;
  const char c = rest.front();
  return c == '=' || c == '+' || c == '-' || c == '@';
}

std::string without_nul(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text;
}

std::string fixed(double value, int scale) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", scale, value);
  std::string out(buf);
  if (out == "-0" || out.rfind("-0.", 0) == 0) {
    // A negative zero prints as plain zero.
    bool zero = out.find_first_not_of("-0.") == std::string::npos;
    if (zero) out.erase(0, 1);
  }
  return out;
}

}  // namespace

namespace {

std::string plain_text(const ordered_json& v, int scale) {
  switch (v.type()) {
    case ordered_json::value_t::null:
    case ordered_json::value_t::discarded:
      return "";
    case ordered_json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case ordered_json::value_t::number_integer:
      return scale > 0 ? fixed(static_cast<double>(v.get<std::int64_t>()), scale) : std::to_string(v.get<std::int64_t>());
    case ordered_json::value_t::number_unsigned:
      return scale > 0 ? fixed(static_cast<double>(v.get<std::uint64_t>()), scale) : std::to_string(v.get<std::uint64_t>());
    case ordered_json::value_t::number_float: {
      double d = v.get<double>();
      if (scale >= 0 && std::isfinite(d)) return fixed(d, scale);
      return json::float_text(d);
    }
    case ordered_json::value_t::string:
      return v.get<std::string>();
    default:
      return json::dumps(v);
  }
}

}  // namespace

std::string csv_value_text(const ordered_json& v, int scale) { return without_nul(plain_text(v, scale)); }

std::string formula_guarded(std::string_view text) {
  std::string out;
  if (formula_start(text)) out.push_back('\'');
  out.append(text);
  return out;
}

CsvWriter::CsvWriter(CsvFormat format) : format_(std::move(format)) {}

void CsvWriter::bom() { buffer_.append(UTF8_BOM); }

void CsvWriter::field(std::string_view text, bool guard) {
  const std::string cell = guard ? formula_guarded(text) : std::string(text);
  const bool quote = cell.find(format_.separator) != std::string::npos || cell.find('"') != std::string::npos ||
                     cell.find('\r') != std::string::npos || cell.find('\n') != std::string::npos;
  if (!quote) {
    buffer_.append(cell);
    return;
  }
  buffer_.push_back('"');
  for (char c : cell) {
    if (c == '"') buffer_.push_back('"');
    buffer_.push_back(c);
  }
  buffer_.push_back('"');
}

void CsvWriter::text_row(const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) buffer_.push_back(format_.separator);
    field(cells[i], true);
  }
  buffer_.append(format_.line_end);
}

void CsvWriter::value_row(const std::vector<ordered_json>& values, const std::vector<int>& scales,
                          const std::vector<bool>& figures) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) buffer_.push_back(format_.separator);
    const int scale = i < scales.size() ? scales[i] : -1;
    const bool figure = i < figures.size() && figures[i];
    field(csv_value_text(values[i], scale), values[i].is_string() && !figure);
  }
  buffer_.append(format_.line_end);
}

std::string CsvWriter::take() {
  std::string out;
  out.swap(buffer_);
  return out;
}

}  // namespace quorvel::common
