// Result bands of the team indicators and the Component III weights of the
// special-team indicators (riverside, prison and street teams): published
// weights, weights adopted by similarity with the family teams, and the
// warnings that go with an incomplete or adopted set. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

inline constexpr std::string_view FONTE_PESOS = "Nota Técnica nº 12/2026-DEAPS/SAPS/MS, quadros 3–5";
inline constexpr std::string_view MOTIVO_SEM_PESO =
    "Não há pesos definidos para todos os indicadores desta equipe. Confira o cadastro das regras do Componente III "
    "da Nota Técnica nº 12/2026-DEAPS/SAPS/MS; sem os pesos completos a nota do componente não é calculada.";
inline constexpr std::string_view MOTIVO_PESO_ADOTADO =
    "Este cálculo usa pesos adotados por similaridade com a eSF/eAP para indicadores sem peso publicado no "
    "cadastro. Confira as regras antes de usar o resultado como valor oficial.";

// Standard bands: (75, 100] Ótimo, (50, 75] Bom, (25, 50] Suficiente, else
// Regular. Empty values count as 0; a text that is not a decimal number with
// a point throws std::invalid_argument.
std::string classificar_padrao(const nlohmann::ordered_json& percentual);
// Access bands: (50, 70] Ótimo, (30, 50] Bom, (10, 30] Suficiente, else Regular.
std::string classificar_acesso(const nlohmann::ordered_json& percentual);

// The published weight, else the adopted one, else none.
std::optional<double> peso_de(std::string_view chave);
bool pesos_publicados(const std::vector<std::string>& chaves);
bool pesos_definidos(const std::vector<std::string>& chaves);
bool peso_adotado(std::string_view chave);
// "", MOTIVO_PESO_ADOTADO or MOTIVO_SEM_PESO for one team's keys.
std::string aviso_pesos(const std::vector<std::string>& chaves);

}  // namespace quorvel::indicators
