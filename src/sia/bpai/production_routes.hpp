// The BPA-I production runners on the main router: the generation from a
// form or JSON object, the regeneration from the editor's rows, the signed
// row scopes they put on every returned row and check on posted rows, and
// POST /gerar-bpa.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"
#include "sia/bpai/generation.hpp"

namespace quorvel::sia {

// The form value as a whole number (an optional sign and digits, blanks
// around), else `padrao`.
long long _form_int(const nlohmann::ordered_json& form, const std::string& key, long long padrao = 0);

// Signs every row of `rows` and `ignored_rows` (BPA-I rows keep a verified
// token of the same base, module, competence and unit).
http::Response _sia_result(RespostaGeracao result, const std::string& cliente, const std::string& module);
// Nothing for an unrestricted user; common::HttpError 422/403 otherwise.
void _validate_sia_rows_scope(const nlohmann::ordered_json& rows, const std::string& cliente,
                              const std::string& module, const nlohmann::ordered_json& form,
                              const nlohmann::ordered_json& context);

http::Response _run_bpai_generation(const std::string& cliente, const nlohmann::ordered_json& form,
                                    const nlohmann::ordered_json& context);
http::Response _run_bpai_rows_regeneration(const std::string& cliente, const nlohmann::ordered_json& form,
                                           const nlohmann::ordered_json& context);

http::Response gerar_bpa_compat(http::Request& request);

}  // namespace quorvel::sia
