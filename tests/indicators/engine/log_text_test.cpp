// The engine's failure lines: a database error names its SQLSTATE and the
// constraint or column it concerns, never the server's text (which can carry
// a row's values), on the line and in the trace that follows it.
#include "indicators/engine/log_text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "db/error.hpp"
#include "db/error_text.hpp"
#include "indicators/engine/app.hpp"
#include "support/log_capture.hpp"

namespace o = quorvel::indicators;
using quorvel::db::DbError;
using quorvel::testing::failure_line;

namespace {

[[gnu::noinline]] void grava_pagina(const std::exception& error) {
  if (const auto* db_error = dynamic_cast<const DbError*>(&error)) throw *db_error;
  throw std::runtime_error(error.what());
}

}  // namespace

TEST(EngineLogText, FailureLinesCarryTheTraceWithoutRowValues) {
  const struct Case {
    const char* name;
    std::shared_ptr<std::exception> error;
    std::string text;  // error_log_text
  } cases[] = {
      {"unique violation",
       std::make_shared<DbError>(
           "duplicate key value violates unique constraint \"uq_pessoa\"\nDETAIL:  Key (nu_cpf)=(12345678909) exists.",
           "23505"),
       "erro do banco de dados (SQLSTATE 23505, restricao uq_pessoa)"},
      {"not null", std::make_shared<DbError>("null value in column \"no_cidadao\" of relation \"x\"", "23502"),
       "erro do banco de dados (SQLSTATE 23502, coluna no_cidadao)"},
      {"value too long", std::make_shared<DbError>("value too long for type character varying(20): Maria", "22001"),
       "erro do banco de dados (SQLSTATE 22001)"},
      {"engine refusal", std::make_shared<std::runtime_error>("Painel invalido."), "Painel invalido."},
  };
  quorvel::testing::LogCapture capture(o::logger());
  for (const auto& c : cases) {
    try {
      grava_pagina(*c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(o::error_log_text(e), c.text) << c.name;
      o::log_error(e, "Erro ao processar {}: {}", "C1 Mais Acesso", o::error_log_text(e));
    }
    const std::string entry = capture.entries().back();
    EXPECT_TRUE(failure_line(entry, "error|Erro ao processar C1 Mais Acesso: " + c.text, "grava_pagina")) << c.name;
    // The trace's last line: the type and the same text.
    const std::string tail = ": " + c.text;
    EXPECT_EQ(entry.substr(entry.size() - tail.size()), tail) << c.name;
    EXPECT_EQ(entry.find("12345678909"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("Maria"), std::string::npos) << entry;
  }
  // The own database away is told by the process's outage notice, not by an engine line.
  const size_t lines = capture.entries().size();
  try {
    grava_pagina(DbError("server closed the connection unexpectedly", "08006"));
  } catch (const std::exception& e) {
    o::log_error(e, "Erro ao processar {}: {}", "C1 Mais Acesso", o::error_log_text(e));
  }
  EXPECT_EQ(capture.entries().size(), lines);
  auto& outage = quorvel::db::own_database_outage();
  EXPECT_TRUE(outage.away());
  outage.answered(outage.asking());  // back, for the tests that follow
  try {
    grava_pagina(std::runtime_error("sem rotulos"));
  } catch (const std::exception& e) {
    o::log_warning(e, "Nao foi possivel atualizar os rotulos de {}", "C2");
  }
  EXPECT_TRUE(failure_line(capture.entries().back(), "warning|Nao foi possivel atualizar os rotulos de C2", "grava_pagina"));
}
