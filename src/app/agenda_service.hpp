// Booking agenda service.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "app/db.hpp"

namespace quorvel::agenda_service {

// =============================================================================
// Client PEC access (staff side) and the CPF rules (citizen side), also used
// by the team-profile services and the cache of active professionals.
// =============================================================================

// The client's PEC connection settings: the "e-SUS APS" row of its
// rl_integrador table as a fresh record of exactly host, port, sslmode,
// dbname, username, password and active (always true). Raises
// std::invalid_argument "Base vazia." for an unusable base, and
// std::runtime_error "Tabela de conexão e-SUS não encontrada para este
// cliente.", "Conexão e-SUS APS não cadastrada para este cliente." or
// "Conexão e-SUS APS está inativa para este cliente.". Never cached.
db::Row esus_config(const nlohmann::ordered_json& base);

// The decimal digits 0-9 of the value's text form, in order ("" for null/empty).
std::string digitos(const nlohmann::ordered_json& valor);

// The per-client pseudonym of a CPF: lower-case hexadecimal SHA-256 of
// "<session secret>|<safe_base_suffix(base)>|<digitos(cpf)>".
std::string cpf_hash(const nlohmann::ordered_json& base, const nlohmann::ordered_json& cpf);

}  // namespace quorvel::agenda_service
