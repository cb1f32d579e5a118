// The own database away for a test's process: every pooled connection asked
// for fails as a server out of reach does, and the lines the process's
// outage notice writes for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/error.hpp"
#include "db/error_text.hpp"
#include "db/pool.hpp"
#include "support/outage_lines.hpp"

namespace quorvel::testing {

// While it lives the own database is away; at its start and its end a
// connection opens for the process's outage notice, which ends any outage
// it was telling (at the end, the one this object began).
class OwnDatabaseAway {
public:
  OwnDatabaseAway() {
    end_outage();
    db::set_connect_factory([](const db::Keywords&) -> std::unique_ptr<db::Connection> {
      throw db::DbError("connection refused", "08001");
    });
  }
  ~OwnDatabaseAway() {
    db::set_connect_factory(nullptr);
    end_outage();
  }
  OwnDatabaseAway(const OwnDatabaseAway&) = delete;
  OwnDatabaseAway& operator=(const OwnDatabaseAway&) = delete;

private:
  static void end_outage() {
    auto& notice = db::own_database_outage();
    notice.opened(notice.asking());
  }
};

// Whether `entries` are the outage's two lines alone: its beginning, and its
// end with `passes` passes of background tasks put off and nothing else refused.
inline ::testing::AssertionResult told_passes_put_off(const std::vector<std::string>& entries, int passes) {
  const auto fail = [&](const std::string& why) {
    auto failure = ::testing::AssertionFailure() << why;
    for (const auto& entry : entries) failure << "\n" << entry;
    return failure;
  };
  if (entries.size() != 2) return fail("not the outage's two lines");
  if (entries[0].rfind(std::string("error|") + OUTAGE_BEGUN, 0) != 0) return fail("not its beginning first");
  const std::string end = " s fora do ar: " + std::to_string(passes) + " passo(s) de tarefas em segundo plano adiado(s).";
  if (entries[1].rfind(std::string("info|") + OUTAGE_ENDED, 0) != 0 || entries[1].find(end) == std::string::npos)
    return fail("not its end with" + end);
  return ::testing::AssertionSuccess();
}

}  // namespace quorvel::testing
