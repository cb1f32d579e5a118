// Setup wizard: the setup run, the one operation that turns the fields of the
// setup form into a working installation.
#pragma once

#include <nlohmann/json.hpp>

namespace quorvel::setup {

inline constexpr const char* BANCO_NAO_ENCONTRADO =
    "Banco não encontrado. Marque a opção para criar o banco automaticamente.";

// Checks the form, finds (or, with `create_database`, creates) the target
// database, writes the configuration and environment files, installs the core
// schema and the first administrator, then runs the schema migrations. Returns
// {created_database, config} (the configuration view, never the password).
// Stops at the first failing step with its own message; nothing done before
// is undone, so submitting the form again completes a failed run.
nlohmann::ordered_json run_setup(const nlohmann::ordered_json& form);

}  // namespace quorvel::setup
