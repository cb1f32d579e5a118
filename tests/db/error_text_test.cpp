// The user's text of a failure: refusals of our own shown, PEC failures the
// user can mend named in Portuguese, everything else a log reference; the
// exception's own text only in the log.
#include "db/error_text.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include "common/http_error.hpp"
#include "common/user_error.hpp"
#include "db/error.hpp"
#include "support/log_capture.hpp"

namespace db = quorvel::db;
namespace common = quorvel::common;

namespace {

using db::DbError;
using db::Origin;

TEST(UserErrorText, NamesWhatTheUserCanMendAndHidesTheRest) {
  const std::string ref = "erro interno \\(ref\\. [0-9a-f]{8}\\)";
  const struct Case {
    const char* name;
    std::shared_ptr<std::exception> error;
    std::string shown;  // a regular expression
    bool detail_logged;
  } cases[] = {
      {"refusal of our own", std::make_shared<common::UserError>("Conexão e-SUS APS inativa."),
       "Conexão e-SUS APS inativa\\.", false},
      {"input refusal", std::make_shared<common::InvalidValue>("Vigência inválida."), "Vigência inválida\\.", false},
      {"HTTP refusal", std::make_shared<common::HttpError>(409, "Carga em andamento."), "Carga em andamento\\.", false},
      {"wrong password", std::make_shared<DbError>("FATAL:  password authentication failed", "28P01", Origin::pec),
       db::PEC_LOGIN_RECUSADO, true},
      {"login refused at connect", std::make_shared<DbError>("connection to server failed", "08001", Origin::pec, true),
       db::PEC_LOGIN_RECUSADO, true},
      {"server out of reach", std::make_shared<DbError>("connection to server failed", "08001", Origin::pec),
       "Não foi possível conectar ao e-SUS APS deste município\\..*", true},
      // a session the PEC ended under a statement: it was reached, no address is wrong
      {"connection lost", std::make_shared<DbError>("server closed the connection", "08006", Origin::pec),
       "O e-SUS APS deste município encerrou a conexão durante a consulta \\(.*\\)\\.", true},
      {"backend terminated", std::make_shared<DbError>("terminating connection due to administrator command", "57P01",
                                                        Origin::pec),
       "O e-SUS APS deste município encerrou a conexão durante a consulta \\(.*\\)\\.", true},
      {"server crashed", std::make_shared<DbError>("terminating connection because of crash of another server process",
                                                    "57P02", Origin::pec),
       "O e-SUS APS deste município encerrou a conexão durante a consulta \\(.*\\)\\.", true},
      {"server starting up", std::make_shared<DbError>("the database system is starting up", "57P03", Origin::pec),
       db::PEC_INACESSIVEL, true},
      {"own backend terminated", std::make_shared<DbError>("terminating connection due to administrator command", "57P01"),
       db::BANCO_PROPRIO_INACESSIVEL, true},
      {"own database starting up", std::make_shared<DbError>("the database system is starting up", "57P03"),
       db::BANCO_PROPRIO_INACESSIVEL, true},
      {"own connection lost", std::make_shared<DbError>("server closed the connection", "08006"),
       db::BANCO_PROPRIO_INACESSIVEL, true},
      {"missing table", std::make_shared<DbError>("relation \"public.tb_atend\" does not exist", "42P01", Origin::pec),
       "O e-SUS APS deste município não tem a tabela tb_atend, usada por esta consulta\\.", true},
      {"missing table, unnamed", std::make_shared<DbError>("relation does not exist", "42P01", Origin::pec),
       db::PEC_SEM_UMA_TABELA, true},
      {"missing column", std::make_shared<DbError>("column \"nu_cns\" does not exist", "42703", Origin::pec),
       "O e-SUS APS deste município não tem a coluna nu_cns, usada por esta consulta\\.", true},
      {"missing qualified column", std::make_shared<DbError>("column t.nu_cns does not exist", "42703", Origin::pec),
       db::PEC_SEM_UMA_COLUNA, true},
      {"own database table missing", std::make_shared<DbError>("relation \"public.x\" does not exist", "42P01"), ref,
       true},
      {"own database unreachable", std::make_shared<DbError>("connection to server failed", "08001"),
       db::BANCO_PROPRIO_INACESSIVEL, true},
      // a database that is not there is no outage: no "try again in a moment"
      {"own database missing",
       std::make_shared<DbError>("connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  database "
                                 "\"quorvel\" does not exist",
                                 "08001"),
       db::BANCO_PROPRIO_AUSENTE, true},
      {"own database missing, server in Portuguese",
       std::make_shared<DbError>("falha: FATAL:  banco de dados \"quorvel\" não existe", "08001"),
       db::BANCO_PROPRIO_AUSENTE, true},
      {"own database dropped under a session", std::make_shared<DbError>("database \"quorvel\" does not exist", "3D000"),
       db::BANCO_PROPRIO_AUSENTE, true},
      {"PEC database missing",
       std::make_shared<DbError>("connection to server at \"10.0.0.9\", port 5432 failed: FATAL:  database \"esus\" "
                                 "does not exist",
                                 "08001", Origin::pec),
       db::PEC_INACESSIVEL, true},
      {"other PEC failure", std::make_shared<DbError>("division by zero", "22012", Origin::pec), ref, true},
      {"library failure", std::make_shared<std::runtime_error>("stoll"), ref, true},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10);
    spdlog::logger logger("teste", sink);
    const std::string shown = db::user_error_text(*c.error, logger, "Falha no teste");
    EXPECT_TRUE(std::regex_match(shown, std::regex(c.shown))) << c.name << ": " << shown;
    const auto lines = sink->last_formatted();
    const std::string logged = lines.empty() ? "" : lines.back();
    if (c.detail_logged) {
      EXPECT_NE(logged.find(std::string("Falha no teste: ") + c.error->what()), std::string::npos) << c.name << logged;
      EXPECT_EQ(shown.find(c.error->what()), std::string::npos) << c.name;
    } else {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << logged;
    }
  }
}

[[gnu::noinline]] void falha_do_servidor(const DbError& error) { throw error; }

std::string sqlstate_only(const std::exception& e) {
  const auto* error = dynamic_cast<const DbError*>(&e);
  return error ? "SQLSTATE " + error->sqlstate() : e.what();
}

// The line of a failure the user cannot mend, and the warning of a PEC
// cause, carry the trace of the throw; the redacting form keeps the
// server's text out of the line and of the trace.
TEST(UserErrorText, TheFailureLineCarriesItsTrace) {
  using quorvel::testing::failure_line;
  auto logger = std::make_shared<spdlog::logger>("teste_trace");
  quorvel::testing::LogCapture capture(logger);
  const struct Case {
    const char* name;
    DbError error;
    bool redacted;
    std::string head;  // "" when the line is the reference's; the reference follows
  } cases[] = {
      {"own database", DbError("duplicate key value violates (cpf)=(x)", "23505"), false,
       "error|Falha no teste: duplicate key value violates (cpf)=(x)"},
      {"own database, redacted", DbError("duplicate key value violates (cpf)=(x)", "23505"), true,
       "error|Falha no teste: SQLSTATE 23505"},
      {"PEC out of reach", DbError("connection to server failed", "08001", Origin::pec), false,
       "warning|Falha no teste: connection to server failed"},
      {"own database out of reach", DbError("connection to server failed", "08001"), false,
       "error|Falha no teste: connection to server failed"},
  };
  for (const auto& c : cases) {
    std::string shown;
    try {
      falha_do_servidor(c.error);
    } catch (const std::exception& e) {
      shown = c.redacted ? db::user_error_text(e, *logger, "Falha no teste", sqlstate_only)
                         : db::user_error_text(e, *logger, "Falha no teste");
    }
    const auto entries = capture.entries();
    ASSERT_FALSE(entries.empty()) << c.name;
    std::string head = c.head;
    if (shown.rfind("erro interno (ref. ", 0) == 0) head += " (ref=" + shown.substr(19, 8) + ")";
    EXPECT_TRUE(failure_line(entries.back(), head, "falha_do_servidor")) << c.name;
    if (c.redacted) {
      EXPECT_EQ(entries.back().find("(cpf)"), std::string::npos) << entries.back();
    }
  }
}

[[gnu::noinline]] void recusa_propria() { throw common::UserError("Conexão e-SUS APS está inativa para este cliente."); }

// A route whose own sentence names every failure logs each at error level
// with the trace after it: a refusal of our own and a PEC cause as the
// sentence alone, an internal failure with the reference its answer names.
TEST(UserErrorText, TheRoutesOwnLineNamesEveryFailure) {
  using quorvel::testing::failure_line;
  auto logger = std::make_shared<spdlog::logger>("teste_linha");
  quorvel::testing::LogCapture capture(logger);
  const struct Case {
    const char* name;
    std::function<void()> fail;
    const char* thrower;
    std::string shown;  // "" for the reference of an internal error
  } cases[] = {
      {"own refusal", recusa_propria, "recusa_propria", "Conexão e-SUS APS está inativa para este cliente."},
      {"PEC out of reach", [] { falha_do_servidor(DbError("connection to server failed", "08001", Origin::pec)); },
       "falha_do_servidor", db::PEC_INACESSIVEL},
      {"own database", [] { falha_do_servidor(DbError("duplicate key value", "23505")); }, "falha_do_servidor", ""},
      {"own database out of reach", [] { falha_do_servidor(DbError("server closed the connection", "08006")); },
       "falha_do_servidor", db::BANCO_PROPRIO_INACESSIVEL},
  };
  for (const auto& c : cases) {
    std::string shown;
    try {
      c.fail();
    } catch (const std::exception& e) {
      shown = db::failure_line_text(e, *logger, "Falha ao salvar em cidadea");
    }
    std::string head = "error|Falha ao salvar em cidadea";
    if (c.shown.empty()) {
      ASSERT_EQ(shown.rfind("erro interno (ref. ", 0), 0u) << c.name << ": " << shown;
      head += " (ref=" + shown.substr(19, 8) + ")";
    } else {
      EXPECT_EQ(shown, c.shown) << c.name;
    }
    const auto entries = capture.entries();
    ASSERT_FALSE(entries.empty()) << c.name;
    EXPECT_TRUE(failure_line(entries.back(), head, c.thrower)) << c.name;
  }
}

// The own database away, which a long-running program waits for: out of
// reach, shutting down or starting up; neither a refused login, nor the
// PEC's failure, nor any other error.
TEST(OwnDatabaseAway, OnlyTheOwnServerOutOfReachOrRestarting) {
  const struct {
    const char* name;
    std::function<void()> fail;
    bool away;
  } cases[] = {
      {"connection refused", [] { throw DbError("connection refused", "08001"); }, true},
      {"session lost", [] { throw DbError("server closed the connection unexpectedly", "08006"); }, true},
      {"session ended by the shutdown", [] { throw DbError("terminating connection", "57P01"); }, true},
      {"crash shutdown", [] { throw DbError("terminating connection", "57P02"); }, true},
      {"starting up", [] { throw DbError("the database system is starting up", "57P03"); }, true},
      {"login refused", [] { throw DbError("password authentication failed", "08001", Origin::own, true); }, false},
      {"wrong password", [] { throw DbError("password authentication failed", "28P01"); }, false},
      {"the PEC away", [] { throw DbError("server closed the connection", "08006", Origin::pec); }, false},
      {"missing table", [] { throw DbError("relation does not exist", "42P01"); }, false},
      {"missing database", [] { throw DbError("FATAL:  database \"quorvel\" does not exist", "08001"); }, false},
      {"statement cancelled", [] { throw DbError("canceling statement", "57014"); }, false},
      {"not a database error", [] { throw std::runtime_error("08006"); }, false},
  };
  for (const auto& c : cases) {
    try {
      c.fail();
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      EXPECT_EQ(db::own_database_away(e), c.away) << c.name;
    }
  }
}

}  // namespace
