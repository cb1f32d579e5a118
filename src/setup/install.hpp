// Setup wizard: the core schema and the seed rows of the first installation
// (profiles, the administrative client "admin", the first administrator and
// the client's default branding), the three tables of the client "admin" and
// the two load-tracking tables.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::setup {

inline constexpr const char* SENHA_CURTA = "A senha do administrador deve ter pelo menos 6 caracteres.";
inline constexpr const char* SENHA_NAO_CONFERE = "A confirmação da senha do administrador não confere.";
inline constexpr const char* ADMIN_NOME_PADRAO = "Administrador";
inline constexpr const char* ADMIN_CPF_PADRAO = "00000000000";

// The first administrator as the setup form gives it (`admin_name`,
// `admin_cpf`, `admin_password`, `admin_password_confirm`).
struct Administrador {
  std::string nome;                 // trimmed; empty gives "Administrador"
  std::string cpf;                  // digits only; none gives "00000000000"
  std::string senha;                // as typed; at least 6 characters
  std::string confirmacao;          // must equal `senha` exactly
};
// Reads the four fields of a setup form record (missing or null = empty text).
Administrador administrador_do_formulario(const nlohmann::ordered_json& form);

// Installs the core schema in one transaction on a new connection opened with
// `connection_kwargs` (connect timeout 5 s unless given): core tables and
// seeds, the tables of the client "admin", the load-tracking tables. Any
// failure rolls everything back and reaches the caller; the administrator
// checks fail before anything is sent to the server (common::UserError with
// SENHA_CURTA or SENHA_NAO_CONFERE).
void _install_schema(const db::Keywords& connection_kwargs, const Administrador& admin);
void _install_schema(const db::Keywords& connection_kwargs, const nlohmann::ordered_json& form);

// The steps, on the caller's cursor and transaction (nothing is committed).
void _ensure_client_core_tables(db::Cursor& cur, std::string_view base = "admin");
void _ensure_quorvel_tables(db::Cursor& cur);

// Names of the tables and views of schema public the connected user sees.
std::set<std::string> _table_names(db::Cursor& cur);

namespace detail {
// The core tables and seed rows alone, on the caller's cursor (nothing is committed).
void _ensure_core_schema(db::Cursor& cur, const Administrador& admin);
}  // namespace detail

}  // namespace quorvel::setup
