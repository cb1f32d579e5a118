/*
 * Sets the process's and the database's zones apart, then restores both; ALTER DATABASE reaches
 * new sessions only.
 */
#include "support/clocks_apart.hpp"

#include <ctime>

#include "db/pool.hpp"

namespace quorvel::testing {

ClocksApart::ClocksApart(const OwnDatabase& own) : own_(own) {
  // POSIX and Etc names count west of UTC as positive: +12 here is UTC-12, GMT-14 below is UTC+14.
  host_ = std::make_unique<ScopedEnv>("TZ", "<-12>+12");
  tzset();
  own_.exec("ALTER DATABASE " + own_.name() + " SET timezone TO 'Etc/GMT-14'");
  db::fechar_pool();
}

ClocksApart::~ClocksApart() {
  own_.exec("ALTER DATABASE " + own_.name() + " RESET timezone");
  db::fechar_pool();
  host_.reset();
  tzset();
}

}  // namespace quorvel::testing
