// Per-unit content of an appointment reminder (map token, information-link
// token, message line) and two small readings of SISREG values.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::messaging {

inline constexpr const char* DEFAULT_CUSTOM_MSG =
    "Lembre-se de levar seus documentos e chegar com 15 min de antecedencia.";

struct UnitDefaults {
  std::string maps_token, site_link_token, custom_message;
};

// The map token from the unit settings (the integration's row before a
// shared one); the link token and message line from the unit rule of the
// source (a rule for both sources when the source has none); the
// appointment's own observation first for the message line.
UnitDefaults _unit_defaults(const std::string& integration_name, const std::string& source_type,
                            const nlohmann::ordered_json& nu_cnes,
                            const nlohmann::ordered_json& observacao = nullptr);
// The catalogue abbreviation of a SISREG status ("NO DEFINIDO" when unknown).
std::string _status_sigla(const nlohmann::ordered_json& status);
// Upper case by the full Unicode mapping (accented letters included).
std::string _upper_text(const std::string& text);
// The digits of the first comma-separated entry holding any.
std::string _extract_first_phone(const nlohmann::ordered_json& value);

}  // namespace quorvel::messaging
