// The period choices of the module pages: the client's remembered PBF period
// (row "VIGENCIA_PBF" of its integration table), the first day of a PBF
// period, and the option lists of the PBF and four-month period selects.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::web {

using Context = nlohmann::ordered_json;

// The digits of the remembered period, or "" (no base, no table, no row, or
// a failed read). A base with nothing usable raises "Base vazia.".
std::string _pbf_saved_vigencia(const Context& context);
// Remembers a six-digit period other than "000000" for the client (one
// insert-or-update); a failed write is dropped silently.
void _pbf_store_vigencia(const Context& context, const std::string& vigencia);
// "YYYY-01-01" for semester 01, "YYYY-07-01" for 02, "" otherwise.
std::string _pbf_vigencia_inicio(const std::string& vigencia);

std::vector<std::string> _period_option_values(const std::string& selected, const std::vector<std::string>& generated);
// <option value='v' selected>label</option> lines of the periods with data.
std::string _quad_options_for_client(const Context& context, const std::string& painel, const std::string& selected);
std::string _pbf_options_for_client(const Context& context, const std::string& selected);

// The four-month periods of the panel's period select: those with data in
// the panel (`tarnel_360` or `orvalis_360`), the selected one and the
// installation's current one, oldest first; never periods merely ahead.
// `selected_has_data` is false when the client has data of other periods
// but none of the selected one.
struct PanelQuads {
  std::vector<std::string> values;
  bool selected_has_data = true;
};
PanelQuads panel_quads(const Context& context, const std::string& painel, const std::string& selected);

// One option line: value and label escaped; "selected" or nothing after the
// value's closing quote and a blank.
std::string period_option(const std::string& value, const std::string& label, bool selected);

// The digits of a text, in order.
std::string digits_of(const std::string& text);

}  // namespace quorvel::web
