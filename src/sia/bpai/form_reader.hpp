// The bounded form reader of the BPA-I and RAAS production dispatchers: a
// multipart body under a whole-body limit, a limit per part chosen from its
// name and the action sent before it, a count of text parts and at most one
// file, which only a catalogue upload may carry; any other body is read as
// an ordinary form. The file goes to a temporary file as it arrives and is
// cut off at the catalogue's bound; the text held in memory is counted in
// the request's account (http::RequestMemory) as its room grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"
#include "platform/multipart.hpp"
#include "sia/catalogue/routes.hpp"

namespace quorvel::sia {

inline constexpr std::size_t SIA_REGEN_ROWS_JSON_MAX_BYTES = 67108864;  // 64 MiB
inline constexpr std::size_t SIA_FORM_PART_MAX_BYTES = 1048576;         // 1 MiB
inline constexpr std::size_t SIA_FORM_MAX_BYTES = SIA_REGEN_ROWS_JSON_MAX_BYTES + SIA_FORM_PART_MAX_BYTES;

// What differs between the two dispatchers.
struct LimitesFormulario {
  std::string acao_regenerar;  // the action whose rows_json may reach 64 MiB
  std::size_t max_campos = 0;  // text parts per form
  std::string texto_413;       // whole body beyond SIA_FORM_MAX_BYTES
  std::string texto_lote;      // rows_json beyond 64 MiB under the regeneration
  std::string texto_ampliado;  // a large rows_json under another action
};

// The posted form: each name maps to its last value, a repeated name to the
// list of its values in order; the one uploaded file is kept aside.
struct Formulario {
  nlohmann::ordered_json campos = nlohmann::ordered_json::object();
  std::optional<ArquivoEnviado> arquivo;
  // The streamed body's source: the memory counted for the form's text stays
  // counted while the form lives.
  std::shared_ptr<http::BodySource> fonte;
};

// The server's own answer when its body budget has no room.
inline constexpr const char* SERVIDOR_OCUPADO = "Servidor ocupado. Tente novamente em instantes.";
// A batch of rows that would pass the whole body budget, on an idle server too.
inline constexpr const char* LOTE_GRANDE_DEMAIS = "Lote grande demais para regenerar de uma vez; envie menos linhas por vez.";

// Counts `bytes` more memory kept for the form (a value built from one of its
// texts) against the server's body budget while the form lives; false, with
// nothing counted, when the budget has no room. A body the server read whole
// (not streamed) is counted in the account of the request being served
// (http::RequestMemory), while the request lasts; with none, nothing is
// counted: true.
bool reservar_memoria(const Formulario& form, std::uint64_t bytes);

// What a regeneration builds from its rows beyond the rows themselves (the
// records made from them, the file's text and its Base64, the rows sent back
// and the answer's text), per byte of the rows' own memory. Worked out from
// the resident memory of a regeneration of 31058 editor rows of about 30
// fields (16 MiB of text, 96 MB once decoded): about 376 MB at its highest,
// of which the form's text, its trimmed copy and the decoded rows (130 MB)
// are counted already; the rest is 2.6 times the rows' memory, rounded up.
inline constexpr std::uint64_t REGENERACAO_POR_BYTE = 3;

// Counts in the account of the request being served (http::RequestMemory)
// what a regeneration will build from `rows`, before it builds it:
// REGENERACAO_POR_BYTE times their memory (json::value_memory_bytes).
// common::HttpError 413 LOTE_GRANDE_DEMAIS when that can never fit the
// budget, 503 SERVIDOR_OCUPADO when other requests hold the room now. With no
// account, nothing is counted.
void contar_regeneracao(const nlohmann::ordered_json& rows);

// common::HttpError 413 `texto_413` for a multipart body whose declared
// length passes SIA_FORM_MAX_BYTES: decided on the request's head, as the
// server refuses any other body past the route's bound, before the session
// or the page's right is looked at. ler_formulario_sia checks it too.
void recusar_formulario_declarado_grande(const http::Request& request, const LimitesFormulario& limites);

// Text parts are decoded with the charset named in the request's Content-Type
// (UTF-8 when none is named); bytes that do not decode in it are read as
// Latin-1. Refusals are common::HttpError: 413 for the whole body and for a file over
// the catalogue's bound (as it arrives), 400 for a text part, the counts, a
// file outside a catalogue upload and a large rows_json outside the
// regeneration, 503 when the server's body budget has no room for the text.
Formulario ler_formulario_sia(http::Request& request, const LimitesFormulario& limites);

}  // namespace quorvel::sia
