// The client's messaging integration row as the administration routes read
// it, the client lookup by any identity an administrator may type, and the
// rule for secret form fields (typed value, else the saved one).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::messaging {

// A copy of the whole `wpp_integrations` row named `cliente`; an empty object
// when there is none.
nlohmann::ordered_json _connections_current_integration(const std::string& cliente);

// The reduced base (with its leading underscore) of the client whose `nome` or
// `alias` equals the trimmed identity, or whose `base` is the identity in
// either base form; "" for a blank identity or when no client matches.
std::string _client_base_by_identity(const nlohmann::ordered_json& identity);

// The submitted value under `key` when it is not blank, else the saved one,
// both trimmed; "" when neither is present.
std::string _input_or_saved(const nlohmann::ordered_json& data, const nlohmann::ordered_json& saved,
                            const std::string& key);

}  // namespace quorvel::messaging
