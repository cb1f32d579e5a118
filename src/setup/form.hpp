// Setup wizard: the fields of the setup form, the database configuration
// record built from them, the connection keywords of every connection the
// wizard opens, the check for the target database and its creation, and the
// view of a configuration that the page shows back (never the password).
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::setup {

inline constexpr const char* SETUP_CONNECTION_DATABASE = "postgres";
inline constexpr const char* NOME_DO_BANCO_INVALIDO =
    "Nome do banco deve iniciar por letra/underscore e conter apenas letras, números e underscore.";
inline constexpr const char* INFORME_USUARIO_POSTGRES = "Informe o usuário PostgreSQL.";
inline constexpr const char* PORTA_INVALIDA = "Porta do PostgreSQL deve ser um número inteiro.";

// The text of a form or configuration value: missing and null give "",
// a text as it is, anything else its JSON form.
std::string form_text(const nlohmann::ordered_json& record, const char* key);

// The digits of a text, in order.
std::string _clean_digits(std::string_view value);
// True for "1", "true", "yes", "sim", "on", "t" (trimmed, any case).
bool _bool(const nlohmann::ordered_json& value);
// The trimmed name when it is 1 to 63 ASCII letters, digits and underscores
// not starting with a digit; common::UserError NOME_DO_BANCO_INVALIDO otherwise.
std::string _safe_db_name(std::string_view value);
// The stored form of a user password (the login's own).
std::string _hash_password(std::string_view password);

// {dbcheck, dbname, dbuser, dbpass, dbhost, dbport, sslmode} from the form,
// checked in that order (name, port, user; common::UserError). An empty
// password is taken over from the stored configuration when it names the
// same host, port and user.
nlohmann::ordered_json _config_from_form(const nlohmann::ordered_json& form);
// libpq keywords of a configuration record (connect time-out 5 s);
// `database`, when not empty, replaces its dbname.
db::Keywords _connection_kwargs(const nlohmann::ordered_json& cfg, const std::string& database = "");
// The configuration as the page shows it: defaults filled, password empty.
nlohmann::ordered_json _config_for_view(const nlohmann::ordered_json& cfg = nlohmann::ordered_json());
// Whether the configured database exists, and the maintenance database used.
std::pair<bool, std::string> _database_exists(const nlohmann::ordered_json& cfg);
// CREATE DATABASE "<dbname>" WITH ENCODING 'UTF8', the name quoted as an identifier.
void _create_database(const nlohmann::ordered_json& cfg);

}  // namespace quorvel::setup
