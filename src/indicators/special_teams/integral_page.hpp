// One page of the P2 and CR2 pregnancy cohort for the integral follow-up:
// the per-person statement judged at the cut-off date, pregnancies whose
// 294 days reach the cut-off, in pregnancy-id order after `last_id`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "indicators/special_teams/query_params.hpp"
#include "pec/session.hpp"

namespace quorvel::indicators {

// Turns one assembled care-line row into the cohort row of the integral
// report (given the report key and the cut-off date as ISO text).
using LinhaDaCoorte = std::function<nlohmann::ordered_json(std::string_view report,
                                                           const nlohmann::ordered_json& linha,
                                                           const std::string& corte)>;

// The cohort statement nested around the per-person statement of `chave`.
std::string sql_coorte_integral(std::string_view familia, std::string_view chave);

// {"linhas": [...], "page_rows": n, "last_id": id}. `report` is an integral
// report key ("p2_acompanhamento_integral", "cr2_acompanhamento_integral");
// another integral key refuses with "Esta consulta integral é exclusiva de
// P2/CR2." (std::invalid_argument), an unknown key with std::out_of_range.
nlohmann::ordered_json ler_integral_pagina(pec::Cursor& cur_esus, const std::string& quad, const std::string& report,
                                           const Dia& corte, std::int64_t last_id, std::int64_t limit,
                                           const LinhaDaCoorte& linha_da_coorte);

}  // namespace quorvel::indicators
