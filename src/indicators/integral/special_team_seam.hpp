// What the integral follow-up needs of the prison and street-team load
// side, which owns the P2 and CR2 pregnancy cohorts: a reader of one page of
// cohort rows already built as follow-up rows. The special-team module
// installs it; until then a P2 or CR2 page fails with a clear message
// instead of publishing an empty follow-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "indicators/engine/calendar.hpp"
#include "pec/session.hpp"

namespace quorvel::indicators {

struct IntegralCohortPage {
  std::int64_t page_rows = 0;  // candidates read, before any filter
  std::int64_t last_id = 0;    // cursor for the next page
  std::vector<nlohmann::ordered_json> linhas;  // rows with the special integral columns
};

// (PEC cursor, quadrimestre, normal report key, cut-off, last_id, page size).
using IntegralCohortReader = std::function<IntegralCohortPage(pec::Cursor&, const std::string& quadrimestre,
                                                              const std::string& report, Date cutoff,
                                                              std::int64_t last_id, std::int64_t limit)>;
void install_integral_cohort_reader(IntegralCohortReader reader);
// The installed reader; throws std::runtime_error when none is installed.
IntegralCohortPage ler_integral_pagina(pec::Cursor& cur_esus, const std::string& quadrimestre,
                                       const std::string& report, Date cutoff, std::int64_t last_id,
                                       std::int64_t limit);

}  // namespace quorvel::indicators
