// The read-only views of the WhatsApp console over the messaging tables of
// the own database: installation totals, one row per client, consumption
// per client and service, the persistent queue with the worker's heartbeat,
// the audit of send attempts and the conversation with one phone number.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "messaging/console/filters.hpp"

namespace quorvel::messaging {

inline constexpr const char* CONVERSA_SEM_CLIENTE = "Cliente da conversa nao informado.";
inline constexpr const char* CONVERSA_SEM_TELEFONE = "Telefone da conversa nao informado.";
inline constexpr const char* CONVERSA_NAO_AUTORIZADA = "Conversa nao autorizada para este cliente.";

// SQL condition true for every integration row that is not a legacy
// placeholder ("_" + a client's base, no credential, no service on).
std::string _wpp_legacy_placeholder_filter(const std::string& alias = "");

nlohmann::ordered_json _wpp_summary(const ConsoleFilters& filters);
nlohmann::ordered_json _wpp_clients(const ConsoleFilters& filters, const ConsolePage& page);
nlohmann::ordered_json _wpp_details(const ConsoleFilters& filters, const ConsolePage& page);

std::string _wpp_queue_status_label(const nlohmann::ordered_json& status);
nlohmann::ordered_json _wpp_queue_row(const nlohmann::ordered_json& row);
nlohmann::ordered_json _wpp_queue_status(const ConsoleFilters& filters);

nlohmann::ordered_json _wpp_audit(const ConsoleFilters& filters, const ConsolePage& page);

// common::InvalidValue with one of the three refusals above.
nlohmann::ordered_json _wpp_conversation(const ConsoleFilters& filters, const nlohmann::ordered_json& params,
                                         const nlohmann::ordered_json& context);

}  // namespace quorvel::messaging
