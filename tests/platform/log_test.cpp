// The form of request values in log lines.
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quorvel::log::safe;

TEST(LogSafe, ControlCharactersAreEscapedAndDocumentNumbersMasked) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"admin", "admin"},
      {"x\r\n2026-01-31 08:00:00,123 [INFO] forjado", "x\\r\\n2026-01-31 08:00:00,123 [INFO] forjado"},
      {std::string("a\0b\tc\x1b[31m", 10), "a\\x00b\\tc\\x1b[31m"},
      {"barra \\ fica", "barra \\\\ fica"},
      {"12345678901", "***.456.789-**"},
      {"cpf 123.456.789-01 fim", "cpf ***.456.789-** fim"},
      {"/api/paciente/12345678901/resumo", "/api/paciente/***.456.789-**/resumo"},
      {"cns 898001160000007", "cns ***************"},
      {"1234567890", "1234567890"},        // 10 digits: no document
      {"123456789012", "123456789012"},    // 12 digits
      {"1234567890123456", "1234567890123456"},
      {"José\xff", "José\\xff"},            // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(safe(c.in), c.out) << c.in;
}
