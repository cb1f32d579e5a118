// Statements that derive the riverside (eSFR) per-person rows R2 to R6 from
// the family-team rows of the same persons: one INSERT ... SELECT per key,
// reading the C2, C3 or care-line rows of the chosen teams in one
// quadrimestre and writing rows of the riverside key into the client's
// care-line table. Text only; nothing here touches a database.
//
// The texts hold the placeholders {dest} and {src} (quoted table names,
// schema public) and the named parameters %(quad)s, %(ines)s (text array),
// %(report)s and %(label)s.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::indicators {

// The 64 destination columns, in INSERT order.
const std::vector<std::string>& COLUNAS();

using Especificas = std::map<std::string, std::string>;

// One "expression AS column" item per destination column: the builder's own
// expression, else a copy of the source column (x.), else the default.
// Throws std::out_of_range naming a column that none of them covers.
std::string _select_lista(const Especificas& especificas);
std::string _insert(const Especificas& especificas, const std::string& subselect);

std::string sql_r2();
std::string sql_r3();
std::string sql_r6();
std::string sql_copia_do_c(std::string_view relatorio_c);

struct FonteDerivacao {
  std::string tabela;  // after the prefix orvalis_360_
  std::function<std::string()> sql;
  std::optional<std::string> coluna_nova;
  std::string carga_de;
};
// Riverside key -> its source; the keys equal the registry's riverside keys.
const std::map<std::string, FonteDerivacao, std::less<>>& FONTES();

}  // namespace quorvel::indicators
