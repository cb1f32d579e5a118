// The BPA-I production runners on the main router: the generation from a
// form or JSON object, the regeneration from the editor's rows, the signed
// row scopes they put on every returned row and check on posted rows, and
// POST /gerar-bpa.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"
#include "sia/bpai/form_reader.hpp"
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

// The edited rows of a regeneration form: `rows_json` trimmed and decoded as
// a list, the decoded value's memory counted against the form's body budget
// before it is built (the text itself the reader counted already); a list
// sent as such in a JSON body is taken as it is (it was counted when the body
// was parsed). When a check fails, `recusa` holds the answer's text and
// `status` its status: no rows (422), rows that would pass the whole budget
// (413 LOTE_GRANDE_DEMAIS), the budget without room for them now (503), text
// that is not JSON (422) or not a list (422). `arquivo` names the file in the
// texts ("BPA-I", "RAAS"); a form without a streamed body (`origem` null or
// read whole) is counted in the account of the request being served, if any.
struct LinhasEditadas {
  nlohmann::ordered_json rows;
  const nlohmann::ordered_json* lista = nullptr;  // the form's own list, when it held one
  std::string recusa;
  int status = 200;
  const nlohmann::ordered_json& linhas() const { return lista ? *lista : rows; }
};
LinhasEditadas _ler_linhas_editadas(const nlohmann::ordered_json& form, const Formulario* origem, const std::string& arquivo);

// A place among the regenerations that build their files at once (two per
// process), taken when made and given back when gone.
class VagaDeRegeneracao {
public:
  VagaDeRegeneracao();
  ~VagaDeRegeneracao();
  VagaDeRegeneracao(const VagaDeRegeneracao&) = delete;
  VagaDeRegeneracao& operator=(const VagaDeRegeneracao&) = delete;
};

http::Response _run_bpai_generation(const std::string& cliente, const nlohmann::ordered_json& form,
                                    const nlohmann::ordered_json& context);
// `origem`: the form `form` was read from, whose body budget the decoded
// rows are counted against.
http::Response _run_bpai_rows_regeneration(const std::string& cliente, const nlohmann::ordered_json& form,
                                           const nlohmann::ordered_json& context, const Formulario* origem = nullptr);

http::Response gerar_bpa_compat(http::Request& request);

}  // namespace quorvel::sia
