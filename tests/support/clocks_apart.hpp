// The host's clock and the own database's far apart, for the tests of which
// zone a time is read or shown in: the host at UTC-12, the database's
// TimeZone at UTC+14, 26 hours ahead, so the database's date is always one
// or two days after the host's, whatever the hour the test runs. The pool is
// emptied both ways, so every connection after it takes the zone in force.
#pragma once

#include <memory>

#include "support/own_db.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

class ClocksApart {
public:
  explicit ClocksApart(const OwnDatabase& own);
  ~ClocksApart();
  ClocksApart(const ClocksApart&) = delete;
  ClocksApart& operator=(const ClocksApart&) = delete;

private:
  const OwnDatabase& own_;
  std::unique_ptr<ScopedEnv> host_;
};

}  // namespace quorvel::testing
