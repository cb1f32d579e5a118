// The booking change history: one append-only entry per change, written on
// the writer's own cursor so the change and its entry commit together.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "booking/basics.hpp"
#include "db/scope.hpp"

namespace quorvel::booking {

inline constexpr const char* PELO_PEC = "Agenda do PEC";
inline constexpr const char* PELO_PACIENTE = "Paciente, pelo link";

// Entity key -> label, in display order.
const std::vector<std::pair<std::string, std::string>>& ENTIDADES();
// (entity, action) -> label.
struct Rotulo {
  std::string entidade, acao, rotulo;
};
const std::vector<Rotulo>& ROTULOS();

// The optional JSON documents of an entry: none stays an SQL null.
struct Documentos {
  std::optional<json> antes, depois, detalhe;
};

// Appends one entry on `cur` (the caller's transaction). The title is cut
// to 200 characters and the author to 80.
void registrar(db::Cursor& cur, const std::string& sufixo, const std::string& entidade, const json& entidade_id,
               const std::string& acao, const std::string& titulo = "", const Documentos& documentos = {},
               const std::string& feito_por = "");

// The service snapshot kept by the history: nome, tipo, sigtap_codigo,
// idade_minima, idade_maxima, sexo, ativo; null for no row.
json foto_do_servico(const json& linha);

}  // namespace quorvel::booking
