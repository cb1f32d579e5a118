// Procedure filters and procedure swaps of one BPA-I generation: the lists of
// procedures to consider or ignore, the swap rules (a procedure by another;
// a professional's CNS by another CNS with a CBO), their application to the
// production rows and the procedures whose CID-10 links a generation loads.
// Nothing here is stored.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::sia {

// Unique ten-digit codes, ascending; other values dropped.
std::vector<std::string> normalize_payload_procedimentos(const nlohmann::ordered_json& values);
// The client is accepted and not used: no per-client list exists.
std::vector<std::string> get_configured_procedimentos(const std::string& cliente,
                                                      const nlohmann::ordered_json& requested);

// A rule of one kind: {origem, destino} or {cns_origem, cns_destino, cbo_destino}.
struct TrocaRegra {
  std::string origem, destino, cns_origem, cns_destino, cbo_destino;
  bool de_procedimento() const { return !origem.empty() && !destino.empty(); }
  bool de_profissional() const { return !cns_origem.empty() && !cns_destino.empty() && !cbo_destino.empty(); }
};

// `trocas`: a list of items (objects; anything else skipped); `trocas_json`:
// the same as JSON array text. common::HttpError 422 for unreadable JSON or
// JSON that is not a list. One rule per origin, the last one winning in the
// place of the first.
std::vector<TrocaRegra> parse_procedimentos_trocas(const nlohmann::ordered_json& trocas,
                                                   const nlohmann::ordered_json& trocas_json);
nlohmann::ordered_json serialize_procedimentos_trocas(const std::vector<TrocaRegra>& regras);
std::vector<std::string> procedimentos_para_lookup_cid10(const std::vector<std::string>& considerar,
                                                         const std::vector<TrocaRegra>& regras);
// Changes the rows in place (pa, cnsmed, cbo and the swap marks).
std::vector<nlohmann::ordered_json>& aplicar_trocas_procedimentos(std::vector<nlohmann::ordered_json>& rows,
                                                                  const std::vector<TrocaRegra>& regras);

}  // namespace quorvel::sia
