// The riverside family-health team (eSFR) indicators R1 to R6: keys, labels,
// good practices with their points, the source of each indicator (table,
// row filter, grouped score fragment, band rule) and the R2, R3 and R6
// scoring rules, both as SQL fragments and over values held in memory.
// Built once; read-only afterwards.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

inline constexpr std::string_view R1 = "r1_mais_acesso";
inline constexpr std::string_view R2 = "r2_cuidado_infantil";
inline constexpr std::string_view R3 = "r3_gestacao_puerperio";
inline constexpr std::string_view R4 = "r4_diabetes";
inline constexpr std::string_view R5 = "r5_hipertensao";
inline constexpr std::string_view R6 = "r6_prevencao_cancer";

struct EsfrIndicador {
  std::string_view key;
  std::string_view nota;
  std::string_view label;
  std::string_view full_label;
  std::string_view espelha;
};
inline constexpr std::array<EsfrIndicador, 6> ESFR_INDICADORES{{
    {R1, "R1", "R1 - Mais acesso (eSFR)", "R1 - Mais acesso à equipe de Saúde da Família Ribeirinha",
     "c1_mais_acesso"},
    {R2, "R2", "R2 - Desenvolvimento infantil (eSFR)", "R2 - Cuidado no desenvolvimento infantil pela eSFR",
     "c2_cuidado_infantil"},
    {R3, "R3", "R3 - Gestação e puerpério (eSFR)", "R3 - Cuidado na gestação e puerpério pela eSFR",
     "c3_gestacao_puerperio"},
    {R4, "R4", "R4 - Diabetes (eSFR)", "R4 - Cuidado da pessoa com diabetes pela eSFR", "c4_diabetes"},
    {R5, "R5", "R5 - Hipertensão (eSFR)", "R5 - Cuidado da pessoa com hipertensão pela eSFR", "c5_hipertensao"},
    {R6, "R6", "R6 - Prevenção do câncer da mulher (eSFR)", "R6 - Cuidado da mulher na prevenção do câncer pela eSFR",
     "c7_prevencao_cancer"},
}};
inline constexpr std::array<std::string_view, 6> ESFR_KEYS{R1, R2, R3, R4, R5, R6};

struct BoaPratica {
  std::string_view letra;
  std::string_view texto;
  int pontos;
};
struct EsfrDefinicao {
  std::string_view descricao;
  std::vector<BoaPratica> boas_praticas;
};
// Definition of a riverside key; throws std::out_of_range for another key.
const EsfrDefinicao& esfr_definicao(std::string_view key);

// Scoring constants.
// CBO codes of the physicians and nurses whose attendances R1 counts.
const std::vector<std::string>& R1_CBOS();
struct R2Limites { int consultas = 6, peso_altura = 6, visitas = 6; };
struct R2Pontos { int consultas = 25, peso_altura = 25, visitas = 25, vacinas = 25; };
struct R3Limites { int consultas = 5, pressao = 5, peso_altura = 5, visitas = 3, intervalo_dias = 30; };
struct R3Pontos {
  int consultas = 15, pressao = 10, peso_altura = 10, visitas = 10, testes_1t = 10, testes_3t = 10,
      consulta_puerperio = 10, visita_puerperio = 10, saude_bucal = 15;
};
inline constexpr R2Limites R2_LIMITES{};
inline constexpr R2Pontos R2_PONTOS{};
inline constexpr R3Limites R3_LIMITES{};
inline constexpr R3Pontos R3_PONTOS{};
inline constexpr std::string_view COLUNA_R2_NOVA = "count_c2_fvdt_total_d";
inline constexpr std::string_view COLUNA_R3_NOVA = "count_c3_fvdt_e_intervalo_dias";
struct FaixaIdade { int de, ate; };
inline constexpr FaixaIdade R6_FAIXA_A{25, 64};
inline constexpr FaixaIdade R6_FAIXA_B{9, 14};
struct R6Pontos { int a = 50, b = 50; };
inline constexpr R6Pontos R6_PONTOS{};

// Grouped score fragments (numerador, denominador, percentual).
const std::string& SQL_SCORE_ACESSO();
const std::string& SQL_SCORE_PONTOS();
const std::string& SQL_PONTOS_R2();
const std::string& SQL_SCORE_R2();
const std::string& SQL_PONTOS_R3();
const std::string& SQL_SCORE_R3();
const std::string& SQL_SCORE_R6();
// Team-months of a quadrimestre whose R6 sub-group A or B is empty; `{tabela}`
// is the care-line table, parameters %(quad)s and %(ines)s (text array).
const std::string& SQL_R6_SUBGRUPOS_VAZIOS();

using ClassificadorFaixa = std::string (*)(const nlohmann::ordered_json&);

struct FonteEsfr {
  std::string key;
  std::string tabela;  // c1, c2, c3 or linha_cuidado
  std::string filtro;  // begins with "AND"
  std::string score_sql;
  ClassificadorFaixa classificador;
  std::optional<std::string> coluna_nova;  // R2 and R3 only
};
std::vector<FonteEsfr> fontes_esfr();

// Points of one C2 child row / C3 pregnancy row (0 to 100). A missing, null,
// zero or empty count reads as 0; a fraction is cut; other text throws
// std::invalid_argument.
int pontos_r2_referencia(const nlohmann::ordered_json& linha);
int pontos_r3_referencia(const nlohmann::ordered_json& linha);
// Part A + part B, each 50 x num / den (0 for an empty sub-group); not rounded.
double percentual_r6_referencia(long long den_a, long long num_a, long long den_b, long long num_b);

}  // namespace quorvel::indicators
