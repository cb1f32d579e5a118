/*
 * Checks how settings are read from the process environment and which defaults new records start
 * with. The integer and flag readers are driven by tables through one variable, while the settings
 * record is read with its base URL variable first unset and then set. The environment belongs to
 * the whole process, so each test unsets the variable it used before it ends.
 */
#include "messaging/runtime/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace wr = quorvel::messaging;

namespace {

constexpr const char* kVar = "QUORVEL_WHATSAPP_TEST_SETTING";

// One row for the integer reader. A missing value leaves the variable unset, and a missing maximum
// means no upper bound. With default 5 and range 1 to 60, "90" is pulled down to 60 and "0" up to
// 1, while "12.5" is no integer and gives 5.
struct EnvInt {
  std::optional<std::string> value;
  int def, minimum;
  std::optional<int> maximum;
  int expected;
};

TEST(WhatsAppSettings, IntegerAndFlagReadersAsTables) {
  const EnvInt cases[] = {
      {std::nullopt, 5, 1, 60, 5}, {" 45 ", 5, 1, 60, 45}, {"90", 5, 1, 60, 60}, {"0", 5, 1, 60, 1},
      {"", 5, 1, 60, 5},           {"  \t", 5, 1, 60, 5},  {"abc", 5, 1, 60, 5}, {"12.5", 5, 1, 60, 5},
      {"1e3", 5, 1, 60, 5},        {"0", 1800, 300, {}, 300}, {"-10", 300, 0, {}, 0},
      {"100000", 300, 30, 86400, 86400}, {"+7", 5, 1, 60, 7},
  };
  for (const auto& c : cases) {
    if (c.value) setenv(kVar, c.value->c_str(), 1); else unsetenv(kVar);
    EXPECT_EQ(wr::_env_int(kVar, c.def, c.minimum, c.maximum), c.expected) << (c.value ? *c.value : "<unset>");
  }
  // The default passed is true throughout, so a false result proves that text which is set but not
  // recognised, even an empty one, doesn't fall back to the default.
  const std::pair<const char*, bool> flags[] = {{"TRUE", true}, {" Yes ", true}, {"on", true}, {"1", true},
                                                {"sim", false}, {"2", false},    {"t", false}, {"", false}};
  for (const auto& [v, expected] : flags) {
    setenv(kVar, v, 1);
    EXPECT_EQ(wr::_env_bool(kVar, true), expected) << v;
  }
  unsetenv(kVar);
  EXPECT_FALSE(wr::_env_bool(kVar));
  EXPECT_TRUE(wr::_env_bool(kVar, true));
}

TEST(WhatsAppSettings, DefaultsRecordsAndGraphBase) {
  unsetenv(wr::GRAPH_BASE_URL_ENV);
  auto s = wr::Settings::read();
  EXPECT_EQ(s.send_max_per_minute, 12);
  EXPECT_EQ(s.esus_interval_seconds, 1800);
  EXPECT_EQ(s.max_send_attempts, 5);
  EXPECT_EQ(s.graph_base_url, "https://graph.facebook.com");
  setenv(wr::GRAPH_BASE_URL_ENV, " http://127.0.0.1:9/ ", 1);
  EXPECT_EQ(wr::Settings::read().graph_base_url, "http://127.0.0.1:9");
  unsetenv(wr::GRAPH_BASE_URL_ENV);

  wr::Integration i = *wr::make_integration("x");
  EXPECT_EQ(i.client_id, 0);
  EXPECT_TRUE(i.active);
  EXPECT_FALSE(i.esus_active || i.whatsapp_active || i.sisreg_active || i.satisfaction_active);
  EXPECT_TRUE(i.esus_whatsapp_active && i.sisreg_whatsapp_active && i.satisfaction_whatsapp_active);
  // Both tasks share one integration but must own separate alias lists.
  auto a = wr::make_task(std::make_shared<wr::Integration>(i), "1", {});
  auto b = wr::make_task(a.integration, "2", {});
  a.agenda_aliases.push_back("z");
  EXPECT_TRUE(b.agenda_aliases.empty());
  EXPECT_EQ(a.service_type, "Agenda");
  EXPECT_FALSE(a.queued_at.empty());
  EXPECT_FALSE(a.survey_id || a.queue_id || a.freshness_validated_at_enqueue || a.deferred_by_send_window);
}

}  // namespace
