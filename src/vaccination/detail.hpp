// The vaccination detail of one person of the active-search list: who the
// person is, whether a vaccination of the searched immunobiological (and
// dose) falls inside the list's cut, the whole vaccination history, and the
// doses the PEC's own calendar projections give as still due for the team
// the person is bound to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::vaccination {

using json = nlohmann::ordered_json;

inline constexpr std::string_view PESSOA_INVALIDA = "Selecione uma pessoa válida.";
inline constexpr std::string_view SELECIONE_IMUNO_HISTORICO = "Selecione o imunobiológico para consultar o histórico.";
inline constexpr std::string_view PESSOA_FORA_DO_RECORTE = "Pessoa não encontrada neste recorte de acesso.";

// The two names of the PEC table of citizens bound to teams: the older one
// first, the one of PEC 5.6.1 and later second; the first that exists is read.
inline constexpr std::string_view VINCULOS_TABLE = "tb_acomp_cidadaos_vinculados";
inline constexpr std::string_view VINCULOS_TABLE_561 = "tb_ods_cidadaos_vinculados";

struct DetailArgs {
  json record_id;
  json imunobiologico;
  json dose;
  json data_vacina_inicio;
  json data_vacina_fim;
  json data_referencia;
  json condicao = "nenhuma";
  std::optional<std::vector<std::string>> allowed_ines;
};

// {status, paciente, alvo, vacinas_registradas, vacinas_ausentes,
// calendario_status, ausencia_escopo}. Refusals are common::InvalidValue;
// failures of the PEC layer and of the person and history queries
// propagate. Calendar failures only make the calendar unavailable.
json build_busca_ativa_detail(std::string_view base, const DetailArgs& args);

}  // namespace quorvel::vaccination
