// Activation of the clinical-note assistant for one professional of a client:
// one-time activation codes and the browser credential they are exchanged for.
// Both are kept only as SHA-256 digests; the clear value leaves once.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/scope.hpp"

namespace quorvel::assistant {

// Days an activation code stays valid.
inline constexpr int CODIGO_DIAS = 30;
inline constexpr const char* _ALFABETO_CODIGO = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// A refused activation step; its message is shown to the person concerned.
class AtivacaoNegada : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};

// Creates the activation table and its professional index when they are
// missing (one committed batch). The client table `cd_clientes` must exist.
void ensure_activation_schema();

// The professionals of the client's cache with their activation state
// ("sem_chave", "pendente", "expirada", "ativa", "revogada"), sorted by name.
std::vector<nlohmann::ordered_json> listar(long long id_cliente, const std::string& base);
// A new code for the professional, in display form (XXXX-XXXX-XXXX-XXXX);
// ends the professional's open sessions.
std::string gerar(long long id_cliente, const std::string& base, const nlohmann::ordered_json& prof_id);
// Clears code and credential and ends the professional's open sessions.
void revogar(long long id_cliente, const std::string& base, const nlohmann::ordered_json& prof_id);
// Inside the caller's transaction: accepts a credential (result "") or
// exchanges a code for a new credential (the result). AtivacaoNegada otherwise.
std::string conferir_e_trocar(db::Cursor& cur, long long id_cliente, const std::string& cpf_hash,
                              const std::string& codigo = "", const std::string& credencial = "");

// The code as stored (upper case, no separators) or "" when unacceptable.
std::string _codigo_normalizado(const nlohmann::ordered_json& valor);
std::string _hash(const std::string& valor);

}  // namespace quorvel::assistant
