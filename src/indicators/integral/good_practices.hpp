// Integral follow-up of the good practices of the riverside (R2, R3),
// prison (P2) and street-team (CR2) indicators: the status of every
// practice of one person at a cut-off, with suggested actions and totals
// (the practice-status block), and the stored rows built from cohort rows.
// The evaluations are pure; a value they cannot read throws
// std::invalid_argument (or std::out_of_range for a missing flag).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "indicators/integral/names.hpp"
#include "indicators/team_catalogue/special_reports.hpp"

namespace quorvel::indicators {

// Integral report -> the per-person report it follows; none for any other key.
std::optional<std::string> relatorio_independente(const std::string& integral_report);

inline constexpr int DIAS_GESTACAO = 294;
inline constexpr int DIAS_PUERPERIO = 42;

using PracticeFlags = std::map<std::string, bool>;

// A date from null, a date text (first ten characters in an ISO date form:
// YYYY-MM-DD, YYYYMMDD, possibly followed by a time, or a week date such as
// 2025-W10-5) or a date-time text; null or empty gives none, any other text
// is an invalid date.
std::optional<Date> como_data(const nlohmann::ordered_json& value);
Date mais_meses(Date day, int months);
// The earlier of the competence end and the reference day (today when none).
Date corte_da_competencia(const nlohmann::ordered_json& competencia_fim, std::optional<Date> hoje = std::nullopt);

// The block: data_corte, status_praticas, acoes_sugeridas and the three totals.
nlohmann::ordered_json fechar_integral(const IntegralPractices& praticas, const std::map<std::string, std::string>& estados,
                                       const nlohmann::ordered_json& acoes, Date corte);

struct R2Inputs {
  nlohmann::ordered_json nascimento, dois_anos;
  Date corte{};
  long long consultas = 0, peso_altura = 0, visitas_total = 0, visitas_30d = 0, visitas_6m = 0;
  long long penta = 0, polio = 0, scr = 0, pneumo = 0;
  PracticeFlags ok;
};
nlohmann::ordered_json integral_r2(const R2Inputs& in);

struct GestacaoInputs {
  nlohmann::ordered_json inicio;
  Date corte{};
  PracticeFlags ok;
  long long consultas = 0;
  std::array<long long, 3> consultas_por_trimestre{};
  long long testes_feitos = 0, afericoes_pa = 0, atividades_bucais = 0;
};
nlohmann::ordered_json integral_gestacao(const GestacaoInputs& in);

struct R3Inputs {
  nlohmann::ordered_json dum, parto, fim_puerperio;
  Date corte{};
  PracticeFlags ok;
  long long consultas = 0, afericoes_pa = 0, peso_altura = 0, visitas = 0, intervalo_visitas = 0;
  long long testes_1t = 0, testes_3t = 0;
};
nlohmann::ordered_json integral_r3(const R3Inputs& in);

// The integral block of a stored per-person row of one of the four base
// reports, or null (another report, a missing date, an unreadable value).
nlohmann::ordered_json para_a_linha(const std::string& chave, const nlohmann::ordered_json& linha,
                                    std::optional<Date> hoje = std::nullopt);

// The stored follow-up row of one cohort source row of an integral report.
nlohmann::ordered_json linha_da_coorte(const std::string& report, const nlohmann::ordered_json& fonte,
                                       const nlohmann::ordered_json& corte);
inline nlohmann::ordered_json linha_da_coorte(const std::string& report, const nlohmann::ordered_json& fonte, Date corte) {
  return linha_da_coorte(report, fonte, nlohmann::ordered_json(iso_date(corte)));
}

}  // namespace quorvel::indicators
