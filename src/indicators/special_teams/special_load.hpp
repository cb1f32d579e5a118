// The load side of the prison (P1 to P6) and street-clinic (CR1 to CR4)
// indicators: the client's active teams of the family's federal type, the
// per-person statement run once per released competence month, and each
// result row turned into a care-line row (64 columns). Reads the PEC only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "indicators/special_teams/query_params.hpp"
#include "pec/session.hpp"

namespace quorvel::indicators {

// Active teams of one federal type, by trimmed INE.
extern const char* const SQL_EQUIPES_DO_TIPO;

// The family of an indicator key; std::invalid_argument
// "<chave> não é um indicador da eAPP nem da eCR" otherwise.
std::string familia_do_relatorio(std::string_view chave);
std::vector<std::string> equipes_do_tipo(pec::Cursor& cur_esus, std::string_view familia);
// Closing days of the distinct months (ascending) that have begun by `hoje`
// (today when none). A malformed "YYYY-MM" throws std::invalid_argument.
std::vector<Dia> fim_das_competencias(const std::vector<std::string>& competencias,
                                      std::optional<Dia> hoje = std::nullopt);
// One care-line row from one result row of the per-person statement.
nlohmann::ordered_json montar_linha(const std::string& quad, const std::string& chave, std::string_view familia,
                                    const Dia& fim, const nlohmann::ordered_json& registro,
                                    const std::optional<Dia>& hoje = std::nullopt);
std::vector<nlohmann::ordered_json> ler_competencia(pec::Cursor& cur_esus, const std::string& chave, const Dia& fim,
                                                    const std::vector<std::string>& ines);
// {"linhas": [...], "equipes": n, "ines": [...]}.
nlohmann::ordered_json ler_quadrimestre(pec::Cursor& cur_esus, const std::string& quad, const std::string& chave,
                                        const std::vector<std::string>& competencias,
                                        std::optional<Dia> hoje = std::nullopt);

}  // namespace quorvel::indicators
