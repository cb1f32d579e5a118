// The bound of a scheduled load page as a whole.
//
// The caller of a load page (the scheduler, a manual load's driver) waits
// for its answer for its timeout T, and sends as the page's statement
// timeout S = T less a margin of min(30 s, max(1 s, T/10)), at least 1 s
// (loads/scheduler/page_protocol.cpp, indicators/manual/page_driver.cpp).
// Each statement of the page is held to S by the server; the page's waits as
// a whole are held to S + g, g = min(10 s, S/40), and the close of a load so
// cut to g more: S < S + g < S + 2g < T for every T of at least 2 s, so that
// a page whose waits add up past S is cut, and its load closed, before its
// caller stops waiting for it. For T = 1800 s (the default): S = 1770 s, the
// page's bound 1780 s, its close done by 1790 s.
//
// A wait the bound cut is told as a statement timeout on a page is told (the
// page failed, under a reference of its log line), not as the database away.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>

#include "db/wait_bound.hpp"

namespace quorvel::indicators {

// The detail of the log line of a wait the page's bound cut.
inline constexpr const char* PAGE_BOUND_CUT_DETAIL =
    "prazo da pagina esgotado: suas esperas no banco passaram do tempo limite das consultas da pagina e a espera "
    "em curso foi interrompida";

// g above: what the page's bound adds to its statement timeout, and the bound
// of the close of a load its bound cut.
std::chrono::milliseconds page_bound_margin(std::int64_t statement_timeout_ms);

// The page's bound from now, S + g, on the current thread for its lifetime.
class PageBound {
public:
  explicit PageBound(std::int64_t statement_timeout_ms);
  ~PageBound();
  PageBound(const PageBound&) = delete;
  PageBound& operator=(const PageBound&) = delete;

  // Whether the bound's deadline has passed, or a statement of the page was
  // ended by its server at that deadline, which its connection told it.
  bool passed() const;

private:
  db::WaitClock::time_point deadline_;
  std::uint64_t ended_at_deadline_;  // the thread's count when the bound began
  db::WaitBound bound_;
  const PageBound* outer_;
};

// Whether `e` is a database wait left unanswered once the current thread's
// page bound passed, or a statement its server ended at that bound: a wait
// that bound cut.
bool cut_by_page_bound(const std::exception& e);

}  // namespace quorvel::indicators
