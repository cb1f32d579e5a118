// The worker's heartbeat setting: a number with a fraction, refused with the
// setting's name when it is no number, before the worker touches anything.
#include "messaging/runtime/worker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace wr = quorvel::messaging;

namespace {

TEST(WhatsAppWorker, HeartbeatSettingIsANumberWithAFraction) {
  const struct {
    std::optional<std::string> value;
    std::optional<double> seconds;  // none: refused
  } cases[] = {
      {std::nullopt, 30.0}, {"", 30.0}, {"  ", 30.0},      {"7.5", 7.5},        {" 2 ", 2.0},
      {"0.25", 0.25},       {"1e1", 10.0}, {"0", 1.0},     {"-3", 1.0},         {"30abc", std::nullopt},
      {"abc", std::nullopt}, {"7,5", std::nullopt}, {"nan", std::nullopt}, {"1e999", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value) setenv(wr::HEARTBEAT_ENV, c.value->c_str(), 1); else unsetenv(wr::HEARTBEAT_ENV);
    const std::string label = c.value ? *c.value : "<unset>";
    if (c.seconds) {
      EXPECT_DOUBLE_EQ(wr::heartbeat_seconds(), *c.seconds) << label;
      continue;
    }
    try {
      wr::heartbeat_seconds();
      ADD_FAILURE() << label << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("QUORVEL_BUILD_WHATSAPP_WORKER_HEARTBEAT"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(label), std::string::npos) << e.what();
    }
  }
  // The worker ends with 1 before it takes the lock or opens the database.
  setenv(wr::HEARTBEAT_ENV, "30abc", 1);
  EXPECT_EQ(wr::main(), 1);
  unsetenv(wr::HEARTBEAT_ENV);
}

}  // namespace
