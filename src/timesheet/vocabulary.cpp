/*
 * Looks up the fixed report vocabulary by linear search and builds the text shown for a coded
 * value, with code_prefix deciding which keys have codes.
 */
#include "timesheet/vocabulary.hpp"

#include <algorithm>

namespace quorvel::timesheet {

bool is_mode(std::string_view mode) { return std::find(MODES.begin(), MODES.end(), mode) != MODES.end(); }

bool is_dimension(std::string_view key) { return !dimension_label(key).empty(); }

std::string_view dimension_label(std::string_view key) {
  for (const auto& [k, label] : DIMENSIONS)
    if (k == key) return label;
  // The empty label is what is_dimension reads as an unknown key.
  return {};
}

std::optional<std::string_view> code_prefix(std::string_view key) {
  if (key == "unidade") return "cnes:";
  if (key == "equipe") return "ine:";
  if (key == "cbo") return "cbo:";
  return std::nullopt;
}

std::string _label_with_code(std::string_view key, const std::optional<std::string>& value,
                             const std::optional<std::string>& label) {
  std::string shown = label && !label->empty() ? *label : "Não informado";
  const auto prefix = code_prefix(key);
  if (!prefix) return shown;
  const std::string text = value.value_or("");
  // For unidade, the value cnes:123 with label Posto A shows "Posto A · 123"; a value with another
  // prefix shows the label alone.
  if (text.rfind(*prefix, 0) == 0) return shown + " · " + text.substr(prefix->size());
  return shown;
}

}  // namespace quorvel::timesheet
