// A client's PEC link integration: its row (created on demand with a random
// public identifier), the lookup of a link's client by public identifier, the
// access log of the patient page, and the administrator's settings.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/pec_link.hpp"

namespace quorvel::assistant {

using Record = nlohmann::ordered_json;

// A refused setting (shown to the administrator).
class IntegrationRefused : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};

std::optional<Record> integration_row(long long id_cliente, bool create = true);
// The integration joined to its client (nome, alias, base, co_ibge, ativo).
std::optional<Record> integration_by_public_id(const std::string& public_id);

struct AccessEntry {
  Record client;
  std::string public_id;
  SignedQuery parsed;
  std::string resultado;
  int http_status = 0;
  long long duration_ms = 0;
  std::optional<Record> payload;
};
// Appends one row; a database failure is logged, never raised.
void record_pec_access(const AccessEntry& entry);

// scheme://host[:port] of a PEC origin, none for a blank value; IntegrationRefused otherwise.
std::optional<std::string> normalize_pec_origin(const std::string& value);
std::string registration_path(const std::string& public_id);

// The settings of the connection screen: saved, and the view shown.
std::pair<Record, std::vector<std::string>> save_integration_config(const Record& client, bool active,
                                                                    const Record& signing_key = "",
                                                                    const Record& pec_origin = nullptr,
                                                                    bool update_origin = false,
                                                                    const std::string& public_base_url = "");
Record integration_admin_payload(const Record& client, const std::string& public_base_url = "");

}  // namespace quorvel::assistant
