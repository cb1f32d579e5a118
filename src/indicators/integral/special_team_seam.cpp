/*
 * Holds one process-wide cohort reader behind a mutex: installing replaces it, and a page request
 * forwards its arguments to it or throws a UserError when none is installed.
 */
#include "indicators/integral/special_team_seam.hpp"
#include "common/user_error.hpp"

#include <mutex>
#include <stdexcept>

namespace quorvel::indicators {

namespace {

std::mutex& reader_mutex() {
  static std::mutex m;
  return m;
}

IntegralCohortReader& reader_slot() {
  static IntegralCohortReader reader;
  return reader;
}

}  // namespace

void install_integral_cohort_reader(IntegralCohortReader reader) {
  std::lock_guard<std::mutex> lock(reader_mutex());
  reader_slot() = std::move(reader);
}

IntegralCohortPage ler_integral_pagina(pec::Cursor& cur_esus, const std::string& quadrimestre,
                                       const std::string& report, Date cutoff, std::int64_t last_id,
                                       std::int64_t limit) {
  IntegralCohortReader reader;
  {
    // Only the copy is made under the lock. The read itself runs outside it, so a slow page blocks
    // neither other readers nor an installation.
    std::lock_guard<std::mutex> lock(reader_mutex());
    reader = reader_slot();
  }
  if (!reader) throw common::UserError("Leitura das gestantes de " + report + " indisponível nesta instalação.");
  return reader(cur_esus, quadrimestre, report, cutoff, last_id, limit);
}

}  // namespace quorvel::indicators
