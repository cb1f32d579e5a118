// The Bolsa Família health page: the period shown and the page's own
// assembly of its converted template.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::web {

using Context = nlohmann::ordered_json;

struct PbfChoice {
  std::string selected_vigencia;
  std::string options;
};

// The period of the page (remembering an explicit six-digit choice for the
// client) and the option list of its period select.
PbfChoice pbf_period_choice(const Context& context);
// Legacy form markup, filter selects, update line, dashboard data and the
// removal of the administrator-only blocks.
std::string pbf_page_assembly(std::string text, const Context& context, const PbfChoice& choice);

}  // namespace quorvel::web
