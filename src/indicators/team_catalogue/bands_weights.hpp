// Result bands of a percentage and the weights of the special-team
// indicators (riverside eSFR, prison eAPP, street eCR) in a team's quality
// score, with the warning that goes with an incomplete or adopted weight set.
// Constants and pure functions only; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

// One weight table row: indicator key and weight.
using PesoIndicador = std::pair<std::string_view, double>;

// Published weights (technical note 12) and the weights adopted by similarity
// with the eSF/eAP indicators, same sixteen keys, riverside, prison, street.
const std::vector<PesoIndicador>& PESOS_PUBLICADOS();
const std::vector<PesoIndicador>& PESOS_ADOTADOS();

inline constexpr std::string_view FONTE_PESOS = "Nota Técnica nº 12/2026-DEAPS/SAPS/MS, quadros 3–5";
inline constexpr std::string_view MOTIVO_SEM_PESO =
    "Não há pesos definidos para todos os indicadores desta equipe. Confira o cadastro das regras do "
    "Componente III da Nota Técnica nº 12/2026-DEAPS/SAPS/MS; sem os pesos completos a nota do componente "
    "não é calculada.";
inline constexpr std::string_view MOTIVO_PESO_ADOTADO =
    "Este cálculo usa pesos adotados por similaridade com a eSF/eAP para indicadores sem peso publicado no "
    "cadastro. Confira as regras antes de usar o resultado como valor oficial.";

// "Ótimo" (75, 100], "Bom" (50, 75], "Suficiente" (25, 50], else "Regular".
// `percentual`: a number, a decimal text with a point, or empty (null, 0,
// ""), read as 0. Other text throws std::invalid_argument.
std::string classificar_padrao(const nlohmann::ordered_json& percentual);
// "Ótimo" (50, 70], "Bom" (30, 50], "Suficiente" (10, 30], else "Regular".
std::string classificar_acesso(const nlohmann::ordered_json& percentual);

// A set of weight tables; the module's own by default.
struct TabelasPeso {
  std::span<const PesoIndicador> publicados;
  std::span<const PesoIndicador> adotados;
};
TabelasPeso tabelas_peso();

// Published weight, else adopted, else none.
std::optional<double> peso_de(std::string_view chave, const TabelasPeso& t = tabelas_peso());
bool peso_adotado(std::string_view chave, const TabelasPeso& t = tabelas_peso());
// Non-empty and every key published / every key weighted.
bool pesos_publicados(std::span<const std::string> chaves, const TabelasPeso& t = tabelas_peso());
bool pesos_definidos(std::span<const std::string> chaves, const TabelasPeso& t = tabelas_peso());
// "", MOTIVO_PESO_ADOTADO or MOTIVO_SEM_PESO.
std::string aviso_pesos(std::span<const std::string> chaves, const TabelasPeso& t = tabelas_peso());

}  // namespace quorvel::indicators
