/*
 * Fills the three variable parts of a reminder by layering sources: each field starts from a base
 * value, and a database value replaces it only when it is not blank. The message line works the
 * other way round, since the appointment's own observation wins, then the unit rule, then the
 * built-in default. The remaining functions are independent helpers that turn raw status, text and
 * phone values into what a message can use.
 */
#include "messaging/sources/unit_defaults.hpp"

#include <cctype>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "db/db.hpp"
#include "messaging/runtime/cloud_api.hpp"
#include "messaging/runtime/values.hpp"
#include "platform/json.hpp"

namespace quorvel::messaging {

namespace {
using json = nlohmann::ordered_json;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

UnitDefaults _unit_defaults(const std::string& integration_name, const std::string& source_type, const json& nu_cnes,
                            const json& observacao) {
  UnitDefaults d{_maps_token(json()), _site_link_token(json()), _meta_template_text(observacao)};
  auto map = db::fetch_one(
      "SELECT maps_token FROM public.wpp_unit_settings WHERE nu_cnes = $1 "
      "AND (integration_name = $2 OR integration_name IS NULL OR integration_name = '') "
      "ORDER BY CASE WHEN integration_name = $2 THEN 0 ELSE 1 END LIMIT 1",
      {_safe(nu_cnes), integration_name});
  // A row with a blank token changes nothing, so the base value set above stays.
  if (map && !_safe((*map)["maps_token"]).empty()) d.maps_token = _maps_token((*map)["maps_token"]);
  // A rule saved for both sources counts when the source has no rule of its own.
  auto rule = db::fetch_one(
      "SELECT site_link_token, custom_message FROM public.wpp_agenda_unit_rules "
      "WHERE active AND integration_name = $1 AND source_type IN ($2, 'ambos') AND nu_cnes = $3 "
      "ORDER BY CASE WHEN source_type = $2 THEN 0 ELSE 1 END LIMIT 1",
      {_safe(json(integration_name)), lower(_safe(json(source_type))), _only_digits(nu_cnes)});
  if (rule) {
    if (!_safe((*rule)["site_link_token"]).empty()) d.site_link_token = _site_link_token((*rule)["site_link_token"]);
    // The rule's line is used only when the observation gave no text. The link token above has no
    // such condition and is replaced by any non-blank rule value.
    if (d.custom_message.empty() && !_safe((*rule)["custom_message"]).empty())
      d.custom_message = _meta_template_text((*rule)["custom_message"], 120);
  }
  if (d.custom_message.empty()) d.custom_message = _meta_template_text(json(DEFAULT_CUSTOM_MSG));
  return d;
}

// The root locale keeps the result the same whatever the server's regional settings. The text can
// grow, as "ß" becomes "SS".
std::string _upper_text(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string _status_sigla(const json& status) {
  const std::string text = _safe(status);
  if (text.empty()) return "NO DEFINIDO";
  auto row = db::fetch_one("SELECT sigla FROM public.wpp_sisreg_status WHERE status = $1 LIMIT 1", {text});
  return row ? _safe((*row)["sigla"]) : "NO DEFINIDO";
}

// Non-string JSON is read from its serialised form, so a plain number keeps its digits. For "sem,
// (11) 5555-0100" the first entry holds no digit and is passed over, and the second gives
// "1155550100".
std::string _extract_first_phone(const json& value) {
  if (!quorvel::json::truthy(value)) return "";
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string digits;
    for (size_t i = start; i < end; ++i)
      if (std::isdigit(static_cast<unsigned char>(text[i]))) digits.push_back(text[i]);
    if (!digits.empty()) return digits;
    start = end + 1;
  }
  return "";
}

}  // namespace quorvel::messaging
