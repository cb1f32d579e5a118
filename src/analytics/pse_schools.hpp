// The schools each client agreed to cover in the school health programme
// (own table pse_escolas_pactuadas, one list per base).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::analytics {

inline constexpr std::size_t PSE_ESCOLAS_MAX_ITENS = 2000;

// Inside a schema migration creates the table and its index; elsewhere only
// confirms that the installed schema is current.
void _ensure_pse_escolas_table();
// The base's agreed INEP codes in the database's text order.
std::vector<std::string> _pse_escolas_pactuadas(const std::string& base);
// Replaces the base's list in one transaction with the cleaned (code, name)
// pairs of `items` (the first 2000); returns how many pairs were kept.
std::size_t _pse_escolas_salvar(const std::string& base, const nlohmann::ordered_json& items, const std::string& login);
// The municipality's schools from the PEC ({inep, escola, pactuada}).
nlohmann::ordered_json _pse_escolas_do_municipio(const std::string& base, const std::vector<std::string>& pactuadas);

}  // namespace quorvel::analytics
