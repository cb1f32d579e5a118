// Registry of the fifteen per-person special reports: riverside R2 to R6
// (rows derived from the family-team rows), prison P1 to P6 and street CR1
// to CR4 (rows read from the PEC), with their practices, weights, score
// fragments and the configuration records of the care-line dashboard and
// of the screens. Assembled once; read-only afterwards.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

inline constexpr std::string_view ORIGEM_ESUS = "esus";
inline constexpr std::string_view ORIGEM_DERIVADO = "derivado";
inline constexpr std::string_view SCORE_PONTOS = "pontos";
inline constexpr std::string_view SCORE_R6 = "r6";

// Reports with an integral follow-up of good practices, and the independent
// integral report of each of them (integral key -> followed report).
inline constexpr std::array<std::string_view, 4> RELATORIOS_COM_INTEGRAL{"r2_cuidado_infantil", "r3_gestacao_puerperio",
                                                                         "p2_gestacao", "cr2_gestacao"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> RELATORIOS_INDEPENDENTES{{
    {"r2_acompanhamento_integral", "r2_cuidado_infantil"},
    {"r3_acompanhamento_integral", "r3_gestacao_puerperio"},
    {"p2_acompanhamento_integral", "p2_gestacao"},
    {"cr2_acompanhamento_integral", "cr2_gestacao"},
}};

struct PraticaRelatorio {
  std::string key;    // lower-case letter
  std::string letra;  // as the catalogue writes it
  std::string curto;
  std::string texto;
  int points;
};

struct RelatorioEspecial {
  std::string key;
  std::string sigla;
  std::string familia;
  std::string origem;
  std::string titulo;
  std::string curto;
  std::string descricao;
  std::vector<PraticaRelatorio> praticas;
  std::string score;
  std::optional<std::string> espelha;
  std::optional<double> peso;
  bool peso_adotado = false;
};

// The fifteen entries in registry order.
const std::vector<RelatorioEspecial>& RELATORIOS();
// The entry of a key, or none.
const RelatorioEspecial* relatorio_especial(std::string_view report);
const std::vector<std::string>& CHAVES_ESFR();
const std::vector<std::string>& CHAVES_ESUS();
const std::vector<std::string>& TODAS();

const std::string& SQL_SCORE_PESSOA();
const std::string& SQL_SCORE_R6_PESSOA();

// Throws std::out_of_range naming the key outside the registry.
const std::string& score_sql(std::string_view report);
nlohmann::ordered_json config_linha_cuidado(std::string_view report);
// Null outside the registry.
nlohmann::ordered_json config_para_tela(std::string_view report);

bool tem_integral(std::string_view report);
// The independent integral report that follows `report`, or none.
std::optional<std::string> integral_report_de(std::string_view report);

namespace detail {
// Pairs catalogue practices with their short labels; throws std::logic_error
// naming the key when the counts differ.
std::vector<PraticaRelatorio> parear_praticas(std::string_view key,
                                              const std::vector<std::tuple<std::string, std::string, int>>& praticas,
                                              const std::vector<std::string>& curtos);
}  // namespace detail

}  // namespace quorvel::indicators
