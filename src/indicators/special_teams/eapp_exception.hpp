// Technical note 12 exception for prison primary-care teams (eAPP): an
// administrator confirms, per team and quadrimestre, that the team has no
// female population or no eligible pregnant women.
#pragma once

#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::indicators {

// The storage table (schema public), one table for all clients keyed by base.
inline constexpr std::string_view EAPP_EXCECAO_TABELA = "orvalis_360_eapp_excecao_nt12";

// Creation statement of the table, a single statement without parameters.
// The schema migrations execute it (db::execute) while schema changes are
// allowed; running it again on an existing table changes nothing.
inline constexpr std::string_view EAPP_EXCECAO_DDL =
    "CREATE TABLE IF NOT EXISTS public.orvalis_360_eapp_excecao_nt12 ("
    "base TEXT NOT NULL, "
    "nu_ine TEXT NOT NULL, "
    "quadrimestre TEXT NOT NULL, "
    "condicao TEXT NOT NULL CHECK (condicao IN ('sem_populacao_feminina', 'sem_gestantes_elegiveis')), "
    "cnes TEXT NOT NULL, "
    "fonte TEXT NOT NULL, "
    "definido_por TEXT NOT NULL DEFAULT '', "
    "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
    "PRIMARY KEY (base, nu_ine, quadrimestre))";

// Condition -> the indicator keys it rules out.
inline constexpr std::array<std::pair<std::string_view, std::array<std::string_view, 2>>, 2> CONDICOES_NT12{{
    {"sem_populacao_feminina", {"p2_gestacao", "p6_cancer_colo"}},
    {"sem_gestantes_elegiveis", {"p2_gestacao", ""}},
}};

// A confirmation (or, with an empty `condicao`, a revocation).
struct ExcecaoNt12 {
  std::string nu_ine;
  std::string quadrimestre;
  std::string condicao;
  std::string cnes;
  std::string fonte;
  bool operator==(const ExcecaoNt12&) const = default;
};
nlohmann::ordered_json como_json(const ExcecaoNt12& e);

// Checks a confirmation; refusals are common::InvalidValue with the message
// shown to the user. Values may be absent (null).
ExcecaoNt12 validar_excecao(const nlohmann::ordered_json& ine, const nlohmann::ordered_json& quad,
                            const nlohmann::ordered_json& condicao, const nlohmann::ordered_json& cnes = "",
                            const nlohmann::ordered_json& fonte = "");
// Stores or removes the confirmation and marks the client's cached overall
// payloads of the period as outdated, in one committed transaction.
ExcecaoNt12 salvar_excecao(const std::string& base, const nlohmann::ordered_json& ine,
                           const nlohmann::ordered_json& quad, const nlohmann::ordered_json& condicao,
                           const nlohmann::ordered_json& cnes = "", const nlohmann::ordered_json& fonte = "",
                           const std::string& usuario = "");
// INE -> stored confirmation (nu_ine, condicao, cnes, fonte, definido_por,
// updated_at, quadrimestre) of one client and period; empty before the table exists.
nlohmann::ordered_json consultar_excecoes(const std::string& base, const std::string& quad);
nlohmann::ordered_json ler_excecoes(db::Cursor& cur, const std::string& base, const std::string& quad);
// INE -> keys among p2_gestacao and p6_cancer_colo with an eligible loaded person.
std::map<std::string, std::set<std::string>> elegiveis_carregados(db::Cursor& cur, const std::string& base,
                                                                  const std::string& quad,
                                                                  const std::vector<std::string>& ines);
// Rewrites the ruled-out indicators of an eAPP team entry at full weight
// (unless loaded data show eligible people: a conflict) and marks the team.
void aplicar_em_equipe(nlohmann::ordered_json& team, const nlohmann::ordered_json& evidencia,
                       const std::set<std::string>& elegiveis = {});

}  // namespace quorvel::indicators
