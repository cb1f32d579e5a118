// The BPA-I page's single dispatcher, POST /painel/bpai/save_config: the
// session, the form, the client base and the page permission once, then
// one operation per `action` (the client's entity settings and the SIA
// catalogue actions with the BPA-I instrument "02").
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"
#include "sia/catalogue/dbf.hpp"

namespace quorvel::sia {


// The JSON answer of the BPA-I and RAAS dispatchers: `status`, `message`,
// then the extra keys (which may replace both); never cached.
http::Response _bpai_json(bool status, const std::string& message,
                          const nlohmann::ordered_json& extra = nlohmann::ordered_json::object(), int status_code = 200);
// The same answer for a refusal of our own (bad input, a busy e-SUS APS):
// its text and its status.
http::Response _bpai_refusal(const http::Refusal& refusal);

// Whether the form lacks the field or holds null or the empty text; the
// field as text (`padrao` when absent); upper case by the root locale.
bool _form_ausente(const nlohmann::ordered_json& form, const char* key);
std::string _form_texto(const nlohmann::ordered_json& form, const char* key, const char* padrao = "");
std::string _maiusculas(const std::string& s);

// Digits of the value's text form (Unicode decimal and other digits kept as
// they are); "" for an absent, empty, zero or false value.
std::string _only_digits(const nlohmann::ordered_json& value);

// The base suffix a BPA-I or RAAS form works on: the posted `raw` when it is
// not false-like, else the session's `base_suffix`, through the route core's
// base check.
std::string _bpai_cliente(const nlohmann::ordered_json& context, const nlohmann::ordered_json& raw = "");

nlohmann::ordered_json _empty_bpa_config();
struct BpaConfig {
  std::string table;
  bool configured = false;
  nlohmann::ordered_json config;
};
BpaConfig _load_bpa_config(const std::string& cliente);

// The entity settings of a save, normalised from the form map, and the first
// rule they break ("" when none).
nlohmann::ordered_json normalizar_config_bpa(const nlohmann::ordered_json& form);
std::string validar_config_bpa(const nlohmann::ordered_json& valores);

// Distinct ten-digit codes of a form field (or the field named with "[]"),
// in the order first seen: one text, a list, or a JSON array in a text.
std::vector<std::string> _form_list(const nlohmann::ordered_json& form, const std::string& key);

// The client's saved procedure lists: both kinds, active rows, ordered by
// kind then code; and their replacement in one transaction.
nlohmann::ordered_json _proceds_salvos(const std::string& table);
void _salvar_proceds(const std::string& table, const std::vector<std::string>& considerar,
                     const std::vector<std::string>& ignorar);

http::Response bpai_save_config(http::Request& request);

}  // namespace quorvel::sia
