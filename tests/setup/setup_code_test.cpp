// The warnings of setups refused for their code: one line a minute of each
// kind, carrying how many more were refused since the line before.
#include "setup/setup_code.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <string>

#include "support/log_capture.hpp"

namespace ss = quorvel::setup;

namespace {

TEST(SetupCodeWarnings, AFloodOfWrongCodesWritesOneLineAMinutePerKind) {
  ss::detail::_forget_refused_codes();
  quorvel::testing::LogCapture capture(spdlog::default_logger());
  for (int i = 0; i < 1000; ++i) ss::warn_refused_code("AAAA-BBBB-CCCC", "198.51.100." + std::to_string(i % 250), 10.0 + i * 0.05);
  for (int i = 0; i < 3; ++i) ss::warn_refused_code(i == 0 ? "" : " - ", "198.51.100.9", 20.0 + i);
  // A minute after the first wrong code (at 10 s) the next one starts a new line.
  ss::warn_refused_code("ZZZZ", "203.0.113.4", 70.0);
  ss::warn_refused_code("", "203.0.113.4", 80.5);
  capture.stop();
  const auto lines = capture.entries();
  const std::vector<std::string> expected = {
      "warning|Instalacao recusada: codigo de instalacao invalido de 198.51.100.0",
      "warning|Instalacao recusada: codigo de instalacao ausente de 198.51.100.9",
      "warning|Instalacao recusada: codigo de instalacao invalido de 203.0.113.4 (mais 999 desde o aviso anterior)",
      "warning|Instalacao recusada: codigo de instalacao ausente de 203.0.113.4 (mais 2 desde o aviso anterior)",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
