// The form of request values in log lines, and failure lines with their trace.
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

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

namespace {

[[gnu::noinline]] void recusa_no_fundo(const std::string& text) { throw std::runtime_error(text); }

// The server's text of a failure, as a log that keeps it out writes it.
std::string sem_valores(const std::exception&) { return "texto retido"; }

}  // namespace

// A failure line is the message on its first line and the trace of the
// throw on the lines after it, at the level asked, with the values of a
// request escaped in the trace as in the line; the line that gives a
// reference carries the same trace.
TEST(LogFailure, TheLineCarriesTheTraceOfTheThrow) {
  namespace log = quorvel::log;
  using quorvel::testing::failure_line;
  auto logger = std::make_shared<spdlog::logger>("falhas_teste");
  logger->set_level(spdlog::level::info);
  quorvel::testing::LogCapture capture(logger);
  std::string reference;
  try {
    recusa_no_fundo("linha 1\nCPF 12345678909");
  } catch (const std::exception& e) {
    log::error_with_trace(*logger, e, "Falha ao cadastrar usuario (clientes={} perfil={})", "1,2", 3);
    log::warn_with_trace(*logger, e, "Nao foi possivel atualizar os rotulos de {}", "C1");
    log::failure(*logger, spdlog::level::debug, e, "abaixo do nível");
    log::failure(*logger, spdlog::level::err, e, "Falha retida", sem_valores);
    reference = log::internal_error(*logger, "Falha no teste", e.what(), e);
  }
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(failure_line(entries[0], "error|Falha ao cadastrar usuario (clientes=1,2 perfil=3)", "recusa_no_fundo"));
  const std::string tail = "\nstd::runtime_error: linha 1\\nCPF ***.456.789-**";
  EXPECT_EQ(entries[0].substr(entries[0].size() - tail.size()), tail);
  EXPECT_TRUE(failure_line(entries[1], "warning|Nao foi possivel atualizar os rotulos de C1", "recusa_no_fundo"));
  // The redacted form: the thrown text is nowhere in the entry.
  EXPECT_NE(entries[2].find("\nstd::runtime_error: texto retido"), std::string::npos) << entries[2];
  EXPECT_EQ(entries[2].find("linha 1"), std::string::npos) << entries[2];
  ASSERT_EQ(reference.size(), std::string("erro interno (ref. 01234567)").size()) << reference;
  const std::string ref = reference.substr(19, 8);
  EXPECT_TRUE(failure_line(entries[3], "error|Falha no teste: linha 1\\nCPF ***.456.789-** (ref=" + ref + ")",
                           "recusa_no_fundo"));
}
