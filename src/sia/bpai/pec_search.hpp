// Look-ups of health units and SIGTAP procedures straight from the client's
// e-SUS APS PEC database, on a pooled read-only session. Each search probes
// the columns of the dimension it reads and builds its statement from what
// is there; typed text reaches the database only as parameters.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pec/session.hpp"

namespace quorvel::sia {

// Upper case, split at white space, pieces of 2+ characters, the first 6.
std::vector<std::string> _search_tokens(const nlohmann::ordered_json& value);
// COALESCE(alias."col"::TEXT, '') joined by ' ', over the columns present; '' when none.
std::string _esus_text_join(const std::string& alias, const std::vector<std::string>& columns,
                            const std::set<std::string>& available);
std::set<std::string> _esus_columns(pec::Cursor& cursor, const std::string& table);

// The client's e-SUS APS connection row (host, port, sslmode, dbname,
// username, password, active, descricao), used whether or not it is marked
// active; common::UserError "Tabela de conexão e-SUS não encontrada." or
// "Conexão e-SUS APS não encontrada.".
nlohmann::ordered_json conexao_esus(const std::string& cliente);

// The PEC module the BPA-I searches borrow under.
inline constexpr const char* MODULO_BUSCA_BPAI = "bpai";

// At most 50 candidates each; failures are common::UserError or the
// connection layer's errors, with their Portuguese text.
nlohmann::ordered_json _search_esus_unidades(const std::string& cliente, const nlohmann::ordered_json& query_text,
                                             const std::string& module = MODULO_BUSCA_BPAI);
nlohmann::ordered_json _search_esus_procedimentos(const std::string& cliente, const nlohmann::ordered_json& query_text,
                                                  const std::string& module = MODULO_BUSCA_BPAI);

}  // namespace quorvel::sia
