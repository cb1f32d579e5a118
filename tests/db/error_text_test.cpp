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
#include <thread>
#include <vector>

#include "common/http_error.hpp"
#include "common/user_error.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "support/log_capture.hpp"
#include "support/outage_lines.hpp"

namespace db = quorvel::db;
namespace common = quorvel::common;

namespace {

using db::DbError;
using db::Origin;

// The process's outage notice told that a connection to the own database
// opens again, so that no test leaves it telling an outage.
void end_the_outage() {
  auto& outage = db::own_database_outage();
  outage.opened(outage.asking());
}

TEST(UserErrorText, NamesWhatTheUserCanMendAndHidesTheRest) {
  const std::string ref = "erro interno \\(ref\\. [0-9a-f]{8}\\)";
  const struct Case {
    const char* name;
    std::shared_ptr<std::exception> error;
    std::string shown;  // a regular expression
    bool detail_logged;  // on the caller's logger (the own database away is told by the outage's notice)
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
       db::BANCO_PROPRIO_INACESSIVEL, false},
      {"own database starting up", std::make_shared<DbError>("the database system is starting up", "57P03"),
       db::BANCO_PROPRIO_INACESSIVEL, false},
      {"own connection lost", std::make_shared<DbError>("server closed the connection", "08006"),
       db::BANCO_PROPRIO_INACESSIVEL, false},
      // the own server ended the session by a timeout of its own: it goes on, no outage
      {"own idle session timed out",
       std::make_shared<DbError>("terminating connection due to idle-session timeout", "57P05"),
       "O banco de dados do Quorvel APS encerrou a conexão durante a operação \\(sessão encerrada pelo servidor ou "
       "conexão perdida\\); o banco segue respondendo\\. Tente de novo\\.",
       true},
      {"own idle transaction timed out",
       std::make_shared<DbError>("terminating connection due to idle-in-transaction timeout", "25P03"),
       "O banco de dados do Quorvel APS encerrou a conexão durante a operação \\(.*\\); o banco segue respondendo\\. "
       "Tente de novo\\.",
       true},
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
       db::BANCO_PROPRIO_INACESSIVEL, false},
      // the own login refused: the configuration to mend, told by the outage's notice
      {"own login refused at connect",
       std::make_shared<DbError>("FATAL:  password authentication failed", "08001", Origin::own, true),
       db::BANCO_PROPRIO_LOGIN_RECUSADO, false},
      {"own wrong password", std::make_shared<DbError>("FATAL:  password authentication failed", "28P01"),
       db::BANCO_PROPRIO_LOGIN_RECUSADO, false},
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
      // the PEC ended the statement at a limit of its own, the connection going on
      {"PEC statement timeout",
       std::make_shared<DbError>("canceling statement due to statement timeout", "57014", Origin::pec),
       db::PEC_SEM_RESPOSTA, true},
      {"PEC lock timeout", std::make_shared<DbError>("canceling statement due to lock timeout", "55P03", Origin::pec),
       db::PEC_SEM_RESPOSTA, true},
      // the own database ended it at its statement timeout: busy, never away
      {"own statement timeout", std::make_shared<DbError>("canceling statement due to statement timeout", "57014"),
       db::BANCO_PROPRIO_DEMOROU, true},
      {"own statement ended at its caller's deadline",
       std::make_shared<DbError>("canceling statement due to statement timeout", "57014", Origin::own, false, true),
       db::BANCO_PROPRIO_DEMOROU, true},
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
  end_the_outage();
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

// A statement the PEC ended at its statement or lock timeout, or by its
// deadlock detection, is told in the e-SUS's words by each form of the
// user's text, its line a warning that carries the server's text and no
// trace: where it was thrown tells the operator nothing to act on.
TEST(UserErrorText, AStatementThePecEndedIsAWarningWithoutATrace) {
  auto logger = std::make_shared<spdlog::logger>("teste_fim_no_pec");
  quorvel::testing::LogCapture capture(logger);
  const std::pair<DbError, std::string> ended[] = {
      {DbError("canceling statement due to statement timeout", "57014", Origin::pec), db::PEC_SEM_RESPOSTA},
      {DbError("canceling statement due to lock timeout", "55P03", Origin::pec), db::PEC_SEM_RESPOSTA},
      {DbError("deadlock detected", "40P01", Origin::pec), db::PEC_IMPASSE}};
  for (const auto& [e, words] : ended) {
    EXPECT_TRUE(db::pec_ended_statement(e)) << e.what();
    const struct Form {
      const char* name;
      std::function<std::string()> text;
    } forms[] = {
        {"user_error_text", [&] { return db::user_error_text(e, *logger, "Falha ao consultar"); }},
        {"user_cause_text", [&] { return db::user_cause_text(e, *logger, "Falha ao consultar").value_or(""); }},
        {"failure_line_text", [&] { return db::failure_line_text(e, *logger, "Falha ao consultar"); }},
    };
    for (const auto& f : forms) {
      EXPECT_EQ(f.text(), words) << f.name << " " << e.what();
      const auto entries = capture.entries();
      ASSERT_FALSE(entries.empty()) << f.name;
      EXPECT_EQ(entries.back(), std::string("warning|Falha ao consultar: ") + e.what()) << f.name;
    }
  }
  // Left unanswered past the caller's own wait, it is no statement the PEC ended.
  EXPECT_FALSE(db::pec_ended_statement(DbError("canceling statement due to statement timeout", "57014", Origin::pec,
                                               false, true)));
  EXPECT_FALSE(db::pec_ended_statement(DbError("canceling statement due to statement timeout", "57014")));
  // A deadlock of the own database is none of the PEC's.
  EXPECT_FALSE(db::pec_ended_statement(DbError("deadlock detected", "40P01")));
}

// A PEC that leaves an open or a statement unanswered is told by its cause
// in one warning line, no trace after it: a silence of the e-SUS adds a line
// an ask, never a trace an ask.
TEST(UserErrorText, APecThatDidNotAnswerIsAWarningWithoutATrace) {
  auto logger = std::make_shared<spdlog::logger>("teste_pec_calado");
  quorvel::testing::LogCapture capture(logger);
  const struct {
    DbError error;
    std::string_view cause;
  } cases[] = {
      {DbError("timeout expired", "08001", Origin::pec, false, true, true), db::PEC_SEM_RESPOSTA},
      {DbError("nenhuma resposta do servidor", "57014", Origin::pec, false, true), db::PEC_SEM_RESPOSTA},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::user_error_text(c.error, *logger, "Falha ao consultar"), c.cause) << c.error.what();
    const auto entries = capture.entries();
    ASSERT_FALSE(entries.empty()) << c.error.what();
    EXPECT_EQ(entries.back(), std::string("warning|Falha ao consultar: ") + c.error.what());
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

// What a person is told of the own database that cannot be used: its refused
// login as itself, and so is a session the server cuts (a terminated backend,
// a restart) or a server down while the process tells that refusal; the same
// failures with no refusal told are the database away.
TEST(OwnDatabaseCause, ASessionCutWhileTheLoginIsRefusedIsToldAsTheRefusedLogin) {
  struct Case {
    const char* name;
    DbError error;
    const char* alone;       // the words with no refusal told
    const char* refused;     // the words while the login is refused
  };
  const char* away = db::BANCO_PROPRIO_INACESSIVEL;
  const char* login = db::BANCO_PROPRIO_LOGIN_RECUSADO;
  const std::vector<Case> cases{
      {"refused login", DbError("password authentication failed", "08001", Origin::own, true), login, login},
      {"session ended by the server", DbError("terminating connection", "57P01"), away, login},
      {"session lost", DbError("server closed the connection unexpectedly", "08006"), away, login},
      {"server down", DbError("connection refused", "08001"), away, login},
  };
  auto& outage = db::own_database_outage();
  end_the_outage();
  for (const auto& c : cases) {
    EXPECT_STREQ(db::own_database_text(c.error), c.alone) << c.name;
    EXPECT_EQ(db::own_database_status(c.error), c.alone == login ? 500 : 503) << c.name;
  }
  outage.refused(db::OutageNotice::Refused::request, db::OutageNotice::Cause::login_refused);
  ASSERT_TRUE(outage.login_refused());
  for (const auto& c : cases) {
    EXPECT_STREQ(db::own_database_text(c.error), c.refused) << c.name;
    EXPECT_EQ(db::own_database_status(c.error), 500) << c.name;
  }
  end_the_outage();
  EXPECT_STREQ(db::own_database_text(cases[1].error), away);
}

// The own database away told as one outage: a line when the first refusal
// begins it (the operator's check, and that failure with its trace), none for
// the refusals after it, and a line when a connection asked for after the
// beginning opens, with the requests and sign-ins refused in between.
TEST(OwnDbOutageNotice, OneLineWhenItBeginsAndOneWhenItEndsWithTheRefusalsCounted) {
  using Refused = db::OutageNotice::Refused;
  using quorvel::testing::failure_line;
  auto logger = std::make_shared<spdlog::logger>("teste_fora_do_ar");
  quorvel::testing::LogCapture capture(logger);
  db::OutageNotice outage(logger);
  const std::string begun = std::string("error|") + quorvel::testing::OUTAGE_BEGUN +
                            " (confira se o servidor do banco de dados esta ligado). Primeira falha: connection refused";
  const std::regex ended(
      "info\\|Banco de dados do Quorvel APS de volta apos [0-9]+ s fora do ar: (.*) recusados nesse tempo\\.");

  outage.answered(outage.asking());  // no outage: nothing to tell
  EXPECT_TRUE(capture.entries().empty());
  EXPECT_FALSE(outage.away());

  const auto asked_before = outage.asking();
  try {
    falha_do_servidor(DbError("connection refused", "08001"));
  } catch (const std::exception& e) {
    outage.refused(Refused::request, &e);
    outage.refused(Refused::request, &e);
  }
  outage.refused(Refused::sign_in);
  outage.refused(Refused::request);
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_TRUE(failure_line(capture.entries()[0], begun, "falha_do_servidor"));
  EXPECT_TRUE(outage.away());

  // A connection asked for before the outage began tells nothing of now.
  outage.answered(asked_before);
  EXPECT_EQ(capture.entries().size(), 1u);
  const auto asked_after = outage.asking();
  outage.answered(asked_after);
  outage.answered(asked_after);
  outage.answered(outage.asking());
  ASSERT_EQ(capture.entries().size(), 2u);
  std::smatch counts;
  ASSERT_TRUE(std::regex_match(capture.entries()[1], counts, ended)) << capture.entries()[1];
  EXPECT_EQ(counts[1], "3 pedido(s) e 1 login(s)");
  EXPECT_FALSE(outage.away());

  // The next outage counts from nothing; one begun without a failure seen
  // says so without a trace.
  outage.refused(Refused::sign_in);
  outage.refused(Refused::sign_in);
  outage.answered(outage.asking());
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2], begun.substr(0, begun.find(". Primeira")) + ".");
  ASSERT_TRUE(std::regex_match(entries[3], counts, ended)) << entries[3];
  EXPECT_EQ(counts[1], "2 login(s)");  // only what was refused is named
}

// A notice of its own, on a logger whose lines the test reads.
class OwnDbNoticeLines : public ::testing::Test {
protected:
  using Refused = db::OutageNotice::Refused;
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("teste_aviso");
  quorvel::testing::LogCapture capture{logger};
  db::OutageNotice outage{logger};
  const DbError away{"connection refused", "08001"};
};

// The own database refusing the configuration's login is told as itself,
// never as an outage: one line with its cause and trace when it begins, the
// refusals after it counted, one line when a connection opens again. A
// rested connection that still answers mends nothing (it was let in
// before); the login refused after an outage ends that outage.
TEST_F(OwnDbNoticeLines, ARefusedLoginIsToldAsItselfOnceAndEndsAtAConnectionThatOpens) {
  using quorvel::testing::failure_line;
  namespace t = quorvel::testing;
  try {
    falha_do_servidor(DbError("FATAL:  password authentication failed for user \"quorvel\"", "08001", Origin::own, true));
  } catch (const std::exception& e) {
    outage.refused(Refused::request, &e);
    outage.refused(Refused::sign_in, &e);
    outage.refused(Refused::request, &e);
  }
  ASSERT_EQ(capture.entries().size(), 1u);
  const std::string begun = capture.entries()[0];
  EXPECT_EQ(begun.rfind(std::string("error|") + t::LOGIN_REFUSAL_BEGUN + " (confira o usuario e a senha da configuracao "
                        "do banco de dados, ", 0), 0u) << begun;
  EXPECT_TRUE(failure_line(begun, begun.substr(0, begun.find('\n')), "falha_do_servidor"));
  EXPECT_NE(begun.find("). Primeira falha: FATAL:  password authentication failed for user \"quorvel\""),
            std::string::npos) << begun;
  EXPECT_EQ(begun.find("fora do ar"), std::string::npos) << begun;
  EXPECT_TRUE(outage.login_refused());
  EXPECT_FALSE(outage.away());

  outage.answered(outage.asking());  // a rested connection answered
  EXPECT_EQ(capture.entries().size(), 1u);
  outage.opened(outage.asking());
  ASSERT_EQ(capture.entries().size(), 2u);
  EXPECT_TRUE(std::regex_match(capture.entries()[1],
                               std::regex(std::string("info\\|") + t::LOGIN_REFUSAL_ENDED +
                                          "[0-9]+ s: 2 pedido\\(s\\) e 1 login\\(s\\) recusados nesse tempo\\.")))
      << capture.entries()[1];
  EXPECT_FALSE(outage.login_refused());

  // The server away, then answering with the login refused: the outage ends
  // as the refusal begins, each told once.
  outage.refused(Refused::task, &away);
  outage.refused(Refused::request, db::OutageNotice::Cause::login_refused);
  outage.refused(Refused::request, db::OutageNotice::Cause::login_refused);
  outage.opened(outage.asking());
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[2].rfind(std::string("error|") + t::OUTAGE_BEGUN, 0), 0u) << entries[2];
  EXPECT_TRUE(std::regex_match(entries[3], std::regex("info\\|Banco de dados do Quorvel APS de volta apos [0-9]+ s fora "
                                                      "do ar: 1 passo\\(s\\) de tarefas em segundo plano adiado\\(s\\)\\.")))
      << entries[3];
  EXPECT_EQ(entries[4].rfind(std::string("error|") + t::LOGIN_REFUSAL_BEGUN + " (", 0), 0u) << entries[4];
  EXPECT_EQ(entries[4].find('\n'), std::string::npos) << entries[4];  // no failure in hand, no trace
  EXPECT_NE(entries[5].find(" s: 2 pedido(s) recusados nesse tempo."), std::string::npos) << entries[5];
}

// What the notice tells for what its process meets, one letter a step: L a
// request refused by the refused login, C one refused by a session the server
// ended (its backend terminated, a restart), D one refused by a connection
// that could not be opened (the server down), r a rested connection that
// answered, o a connection that opened. A line is read as its kind: L+ and
// L- the refused login's beginning and end, A+ and A- the outage's. A refused
// login stays one refusal whatever cuts it; an outage ends where a refused
// login begins.
TEST(OwnDbOutageNotice, OneRefusalIsToldOnceWhateverCutsIt) {
  using Refused = db::OutageNotice::Refused;
  namespace t = quorvel::testing;
  const DbError login("FATAL:  password authentication failed for user \"quorvel\"", "08001", Origin::own, true);
  const DbError ended("FATAL:  terminating connection due to administrator command", "57P01");
  const DbError down("connection to server at \"127.0.0.1\", port 5432 failed: Connection refused", "08001");
  const struct {
    const char* name;
    const char* steps;
    std::vector<std::string> told;
    const char* counted;  // what the last line counts
  } cases[] = {
      {"the server ends the sessions of a refused login", "LCrCLo", {"L+", "L-"}, "4 pedido(s)"},
      {"the server restarted under a refused login", "LCDDLo", {"L+", "L-"}, "5 pedido(s)"},
      {"a rested connection answers under a refused login", "LrLo", {"L+", "L-"}, "2 pedido(s)"},
      {"the server away, then back with the login refused", "CDLLo", {"A+", "A-", "L+", "L-"}, "2 pedido(s)"},
      {"an outage a rested connection ends", "Cr", {"A+", "A-"}, "1 pedido(s)"},
      {"a refused login mended, then an outage", "LoCo", {"L+", "L-", "A+", "A-"}, "1 pedido(s)"},
  };
  const auto kind = [](const std::string& line) -> std::string {
    for (const auto& [start, name] : {std::pair{std::string("error|") + t::LOGIN_REFUSAL_BEGUN, "L+"},
                                      std::pair{std::string("info|") + t::LOGIN_REFUSAL_ENDED, "L-"},
                                      std::pair{std::string("error|") + t::OUTAGE_BEGUN, "A+"},
                                      std::pair{std::string("info|") + t::OUTAGE_ENDED, "A-"}})
      if (line.rfind(start, 0) == 0) return name;
    return line;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logger = std::make_shared<spdlog::logger>("teste_cortes");
    quorvel::testing::LogCapture capture(logger);
    db::OutageNotice outage(logger);
    for (const char* step = c.steps; *step; ++step) {
      switch (*step) {
        case 'L': outage.refused(Refused::request, &login); break;
        case 'C': outage.refused(Refused::request, &ended); break;
        case 'D': outage.refused(Refused::request, &down); break;
        case 'r': outage.answered(outage.asking()); break;
        case 'o': outage.opened(outage.asking()); break;
      }
    }
    const auto entries = capture.entries();
    std::vector<std::string> told;
    for (const auto& entry : entries) told.push_back(kind(entry));
    EXPECT_EQ(told, c.told) << ::testing::PrintToString(entries);
    ASSERT_FALSE(entries.empty());
    EXPECT_NE(entries.back().find(std::string(": ") + c.counted + " recusados nesse tempo."), std::string::npos)
        << entries.back();
    EXPECT_FALSE(outage.login_refused() || outage.away());
  }
}

// An outage lasts from the first failure the process met, even one whose
// caller told it in its own line: a connection that could not be opened 1 s
// before the first refusal counted makes the end line say at least 1 s. A
// connection that opens in between leaves that failure behind.
TEST_F(OwnDbNoticeLines, ItsLengthCountsFromTheFirstFailureSeen) {
  const std::regex lasted("info\\|Banco de dados do Quorvel APS de volta apos ([0-9]+) s fora do ar: .*");
  const auto seconds = [&](const std::string& line) {
    std::smatch m;
    return std::regex_match(line, m, lasted) ? std::stoi(m[1]) : -1;
  };

  outage.failed(DbError("relation \"x\" does not exist", "42P01"));  // not the database away
  outage.failed(away);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  outage.failed(away);
  outage.refused(Refused::request, &away);
  outage.opened(outage.asking());
  ASSERT_EQ(capture.entries().size(), 2u);
  EXPECT_GE(seconds(capture.entries()[1]), 1) << capture.entries()[1];

  outage.failed(away);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  outage.opened(outage.asking());  // back before anything was refused
  outage.refused(Refused::request, &away);
  outage.opened(outage.asking());
  ASSERT_EQ(capture.entries().size(), 4u);
  EXPECT_EQ(seconds(capture.entries()[3]), 0) << capture.entries()[3];
}

// A borrow refused at once under an outage already known, whose refusal is
// counted only after a connection that opened ended that outage, begins no
// new one: it was no failure of its own. A failure seen after it still does.
TEST_F(OwnDbNoticeLines, ABorrowRefusedUnderAKnownOutageThatEndedBeginsNone) {
  const DbError known{db::FORA_CONHECIDO, "08001"};
  EXPECT_TRUE(db::known_away_refusal(known));
  EXPECT_FALSE(db::known_away_refusal(away));
  outage.refused(Refused::request, &away);
  outage.opened(outage.asking());
  ASSERT_EQ(capture.entries().size(), 2u);

  outage.refused(Refused::request, &known);
  EXPECT_FALSE(outage.away());
  EXPECT_EQ(capture.entries().size(), 2u) << capture.entries().back();

  outage.refused(Refused::request, &away);
  EXPECT_TRUE(outage.away());
  EXPECT_EQ(capture.entries().size(), 3u);
  // While an outage is told, the known refusal is counted under it.
  outage.refused(Refused::request, &known);
  outage.opened(outage.asking());
  ASSERT_EQ(capture.entries().size(), 4u);
  EXPECT_NE(capture.entries()[3].find(": 2 pedido(s) recusados nesse tempo."), std::string::npos)
      << capture.entries()[3];
}

// Refusals from many threads at once begin one outage and are all counted;
// many connections opening at once end it once.
TEST(OwnDbOutageNotice, ConcurrentRefusalsBeginItOnceAndAreAllCounted) {
  using Refused = db::OutageNotice::Refused;
  auto logger = std::make_shared<spdlog::logger>("teste_fora_do_ar_junto");
  quorvel::testing::LogCapture capture(logger);
  db::OutageNotice outage(logger);
  const DbError failure("server closed the connection", "08006");
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 250; ++i) outage.refused(t % 4 == 0 ? Refused::sign_in : Refused::request, &failure);
      });
  }
  ASSERT_EQ(capture.entries().size(), 1u);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&] { outage.answered(outage.asking()); });
  }
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 2u);
  // Threads 0 and 4 sign in: 2 x 250; the other six: 6 x 250.
  EXPECT_NE(entries[1].find(": 1500 pedido(s) e 500 login(s) recusados nesse tempo."), std::string::npos)
      << entries[1];
}

// While the own database is away an answer's text names it and writes no
// line of its own, whichever of the texts' functions gives it: the process's
// notice says it once, with the first failure's trace. Any other failure
// meanwhile is logged as always.
TEST(OwnDbOutageNotice, AnswersWhileItIsAwayWriteNoLineOfTheirOwn) {
  using quorvel::testing::failure_line;
  end_the_outage();
  quorvel::testing::LogCapture told(spdlog::default_logger());
  auto logger = std::make_shared<spdlog::logger>("teste_rota");
  quorvel::testing::LogCapture route(logger);
  const std::vector<std::function<std::string(const std::exception&)>> answers = {
      [&](const std::exception& e) { return db::user_error_text(e, *logger, "Falha no teste"); },
      [&](const std::exception& e) { return db::user_error_text(e, *logger, "Falha no teste", sqlstate_only); },
      [&](const std::exception& e) { return db::user_error_text(e, *logger, "Falha no teste", "detalhe"); },
      [&](const std::exception& e) { return db::failure_line_text(e, *logger, "Falha ao salvar em cidadea"); },
      [&](const std::exception& e) { return db::user_cause_text(e, *logger, "Falha no teste").value_or(""); },
  };
  for (const auto& answer : answers) {
    try {
      falha_do_servidor(DbError("connection to server failed", "08001"));
    } catch (const std::exception& e) {
      EXPECT_EQ(answer(e), db::BANCO_PROPRIO_INACESSIVEL);
    }
  }
  EXPECT_TRUE(route.entries().empty()) << route.entries().front();
  ASSERT_EQ(told.entries().size(), 1u);
  EXPECT_TRUE(failure_line(told.entries()[0],
                           std::string("error|") + quorvel::testing::OUTAGE_BEGUN +
                               " (confira se o servidor do banco de dados esta ligado). Primeira falha: "
                               "connection to server failed",
                           "falha_do_servidor"));

  // Another failure meanwhile: its line and its reference, as always.
  const std::string shown = db::user_error_text(DbError("duplicate key value", "23505"), *logger, "Falha no teste");
  ASSERT_EQ(route.entries().size(), 1u);
  EXPECT_EQ(route.entries()[0].rfind("error|Falha no teste: duplicate key value (ref=", 0), 0u) << route.entries()[0];
  EXPECT_EQ(shown.rfind("erro interno (ref. ", 0), 0u) << shown;

  end_the_outage();
  ASSERT_EQ(told.entries().size(), 2u);
  EXPECT_NE(told.entries()[1].find(" fora do ar: 5 pedido(s) recusados nesse tempo."), std::string::npos)
      << told.entries()[1];
}

}  // namespace
