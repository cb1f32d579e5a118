// Team families of the indicator reports and the team part of the overall
// (geral) dashboard: which family a team belongs to (riverside teams are
// told apart by their esfr_40 profile), the keys and definitions of a
// family, the rostered teams of a report without data, and the completion of
// the overall payload with every rostered team, its family sections, the
// team presence per component, component scores and the classification.
// Pure functions over string-keyed records; safe from any thread.
//
// Reading is lenient: a field that is absent, null, false, zero, empty text
// or an empty collection counts as empty; INEs compare as trimmed text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

using TeamJson = nlohmann::ordered_json;

inline constexpr std::string_view SEM_DADOS = "Sem dados para apresentar ou avaliar neste quadrimestre.";
inline constexpr std::string_view AGUARDANDO_CARGA = "Aguardando nova carga.";

// Components of the overall score with their report keys, in order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& COMPONENTES_GERAL();

// Family by profile (applied, then chosen, then the stored `familia`).
std::string familia(const TeamJson& equipe);
// Family of a published team: stored family, profile short label, type code,
// type label; "nao_prevista" for an unknown type text, "" without one.
std::string _familia_publicada(const TeamJson& equipe);
// Report keys of a riverside or special family (empty for the others).
std::vector<std::string> chaves(std::string_view familia_equipe);
bool equipe_do_relatorio(const TeamJson& equipe, std::string_view report);
// Rostered teams of the report whose data rows show no positive denominator,
// each a copy with `mensagem` = SEM_DADOS. Throws std::invalid_argument for a
// denominator that is not a number.
TeamJson sem_dados_do_relatorio(const TeamJson& rol, std::string_view report, const TeamJson& dados);
// Indicator definitions shown by a family section.
std::vector<TeamJson> _definicoes(std::string_view familia_equipe);

// The final-score band rule: (score, maximum) -> band label.
using ClassificarNota = std::function<std::string(const TeamJson& nota, const TeamJson& maximo)>;

// A completed copy of the overall payload (the payload and the roster are
// left untouched). With `indicadores_config` the presence and component
// scores are added as well.
TeamJson completar_geral(const TeamJson& payload, const TeamJson& rol,
                         const std::optional<TeamJson>& indicadores_config = std::nullopt,
                         const ClassificarNota& classificar = nullptr);

// Team presence and component scores, in place on a completed copy.
void _aplicar_presenca_geral(TeamJson& saida, const TeamJson& rol, const TeamJson& indicadores_config,
                             const ClassificarNota& classificar);
TeamJson _resumo_indicador(const std::vector<const TeamJson*>& teams, std::string_view key, const TeamJson& nota_max,
                           const ClassificarNota& classificar);

}  // namespace quorvel::indicators
