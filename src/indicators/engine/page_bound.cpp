/*
 * Holds a page to one deadline across its database waits, with a thread-local pointer to the
 * innermost PageBound. A nested bound saves the outer one and puts it back on destruction.
 * cut_by_page_bound must run while the bound still lives, or it judges the error by the outer
 * bound, or by none.
 */
#include "indicators/engine/page_bound.hpp"

#include <algorithm>

#include "db/error.hpp"

namespace quorvel::indicators {

namespace {

thread_local const PageBound* t_page = nullptr;

db::WaitClock::time_point page_deadline(std::int64_t statement_timeout_ms) {
  return db::WaitClock::now() + std::chrono::milliseconds(statement_timeout_ms) +
         page_bound_margin(statement_timeout_ms);
}

}  // namespace

std::chrono::milliseconds page_bound_margin(std::int64_t statement_timeout_ms) {
  // S = 100 s gives a margin of 2.5 s; from S = 400 s up it stays at 10 s.
  return std::min(std::chrono::milliseconds(10000), std::chrono::milliseconds(statement_timeout_ms / 40));
}

PageBound::PageBound(std::int64_t statement_timeout_ms)
    : deadline_(page_deadline(statement_timeout_ms)),
      ended_at_deadline_(db::statements_ended_at_deadline()),
      bound_(deadline_),
      outer_(t_page) {
  t_page = this;
}

PageBound::~PageBound() { t_page = outer_; }

bool PageBound::passed() const {
  return db::WaitClock::now() >= deadline_ || db::statements_ended_at_deadline() != ended_at_deadline_;
}

bool cut_by_page_bound(const std::exception& e) {
  const auto* error = dynamic_cast<const db::DbError*>(&e);
  return error && (error->unanswered() || error->is_query_canceled()) && t_page && t_page->passed();
}

}  // namespace quorvel::indicators
