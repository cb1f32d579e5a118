// The report request readers: bounded integers, ISO dates, page sizes, and
// the column probes of the own database's catalogue.
#include <gtest/gtest.h>

#include <stdexcept>

#include "messaging/admin/request_readers.hpp"
#include "support/own_db.hpp"

namespace quorvel::testing {
namespace {

using json = nlohmann::ordered_json;

TEST(RequestReaders, BoundedIntegerFallsBackAndClamps) {
  const struct {
    json params;
    long long fallback, minimum, maximum, expected;
  } cases[] = {
      {{{"n", "0"}}, 1, 1, 1000000, 1},         {{{"n", ""}}, 7, 1, 1000000, 7},
      {{{"n", "doze"}}, 7, 1, 1000000, 7},      {{{"n", "2000000"}}, 1, 1, 1000000, 1000000},
      {{{"n", -40}}, 1, 1, 1000000, 1},         {json::object(), 0, 1, 1000000, 1},
      {{{"n", " +25 "}}, 1, 1, 500, 25},        {{{"n", 12.9}}, 1, 1, 500, 12},
      {{{"n", 0}}, 30, 1, 500, 30},             {{{"n", nullptr}}, 30, 1, 500, 30},
      {{{"n", "5"}}, 1, 10, 3, 10},  // crossed bounds: the minimum wins
      // past 64 bits: held at the bound on its side, as any other large value
      {{{"n", "99999999999999999999"}}, 4, 1, 1000000, 1000000},
      {{{"n", " -99999999999999999999 "}}, 4, 1, 1000000, 1},
      {{{"n", 18446744073709551615ULL}}, 4, 1, 500, 500},
      {{{"n", 1e30}}, 4, 1, 500, 500},           {{{"n", -1e30}}, 4, 1, 500, 1},
      {{{"n", "9223372036854775807"}}, 4, 1, 1000000, 1000000},
      {{{"n", "1e30"}}, 4, 1, 500, 4},           {{{"n", "99999999999999999999x"}}, 4, 1, 500, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messaging::_query_int(c.params, "n", c.fallback, c.minimum, c.maximum), c.expected) << c.params.dump();
  }
  EXPECT_EQ(messaging::_query_int(json{{"n", "900"}}, "n", 1), 500);  // default bounds 1..500
}

TEST(RequestReaders, IsoDatesAndDaysBetween) {
  const struct {
    json value;
    bool valid;
  } dates[] = {
      {"2024-02-29", true}, {"2023-02-29", false}, {"2026-1-5", true},      {"2026-01-05T10:00", false},
      {"26-01-05", false},  {"", false},           {json(), false},         {" 2026-01-05", false},
      {"2026-13-01", false}, {"2026-04-31", false}, {"1900-02-29", false},  {"2000-02-29", true},
      {false, false},       {"20260105", false},
  };
  for (const auto& d : dates) EXPECT_EQ(messaging::_valid_iso_date(d.value), d.valid) << d.value.dump();

  EXPECT_EQ(messaging::_days_between_iso("2025-01-31", "2025-03-01"), 29);
  EXPECT_EQ(messaging::_days_between_iso("2026-03-10", "2026-03-09"), -1);
  EXPECT_EQ(messaging::_days_between_iso("2026-03-10", "2026-03-10"), 0);
  EXPECT_EQ(messaging::_days_between_iso("2023-12-31", "2024-12-31"), 366);
  EXPECT_THROW(messaging::_days_between_iso("2026-02-30", "2026-03-01"), std::invalid_argument);
}

TEST(RequestReaders, SisregPageSizes) {
  const struct {
    json value;
    long long expected;
  } cases[] = {{"25", 25}, {"30", 10}, {"1000", 10}, {"", 10}, {"x", 10}, {json(), 10}, {500, 500}, {250.0, 250}};
  for (const auto& c : cases) EXPECT_EQ(messaging::_valid_sisreg_page_size(c.value), c.expected) << c.value.dump();
}

TEST(RequestReaders, ColumnProbesReadThePublicCatalogue) {
  OwnDatabase own("qreaders");
  own.exec("CREATE TABLE public.wpp_sent_messages (id BIGSERIAL, sent_at TIMESTAMP, created_at TIMESTAMP, \"Data\" TEXT)");
  own.exec("CREATE SCHEMA outro; CREATE TABLE outro.envios (dt_criacao TIMESTAMP)");
  const std::vector<std::string> candidates{"created_at", "sent_at", "dt_criacao", "data_envio", "notified_at"};
  EXPECT_EQ(messaging::_first_existing_column("wpp_sent_messages", candidates), "created_at");
  EXPECT_EQ(messaging::_first_existing_column("envios", candidates), "");  // only in another schema
  EXPECT_EQ(messaging::_first_existing_column("wpp_sent_messages", {}), "");
  EXPECT_TRUE(messaging::_local_column_exists("wpp_sent_messages", "Data"));
  EXPECT_FALSE(messaging::_local_column_exists("wpp_sent_messages", "data"));  // letter case as stored
  own.exec("ALTER TABLE public.wpp_sent_messages DROP COLUMN created_at");
  EXPECT_EQ(messaging::_first_existing_column("wpp_sent_messages", candidates), "sent_at");  // nothing cached
}

}  // namespace
}  // namespace quorvel::testing
