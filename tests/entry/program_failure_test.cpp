// What a program writes when a failure escaped its work: its own Portuguese
// line, what ended and the cause a person can act on, then the failure's
// text for the operator (escaped), or its trace when no cause is known.
#include "entry/program_failure.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/user_error.hpp"
#include "db/error.hpp"
#include "db/error_text.hpp"

namespace entry = quorvel::entry;
namespace db = quorvel::db;

namespace {

// One failure and the text expected for it, which the loop below checks in two parts, split at the
// first line break.
struct Case {
  const char* name;
  // Held by pointer to the base so that DbError and UserError keep their dynamic type, and shared
  // because the vector's initializer list copies its elements.
  std::shared_ptr<std::exception> failure;
  std::string first_line;
  std::string after;  // how the lines after it begin ("" : none)
};

// The words before the colon must match the title the test passes to program_failure_text, or
// every case fails.
std::string head(const char* text) { return std::string("Migração interrompida: ") + text; }

}  // namespace

TEST(ProgramFailure, EachFailureIsToldInTheProgramsLineByItsCauseThenItsText) {
  // The real line break and tab must come out as the two-character forms \n and \t, which keeps
  // the server's message on a single Detalhe line.
  const std::string closed = "server closed the connection unexpectedly\n\tThis probably means the server terminated";
  // The SQLSTATE alone does not settle the line: 08001 appears twice, and the case with the fourth
  // argument true expects the refused login instead of the unreachable server.
  const std::vector<Case> cases{
      {"the connection lost under a statement", std::make_shared<db::DbError>(closed, "08006"),
       head(entry::CONEXAO_PROPRIA_CAIU),
       "Detalhe: server closed the connection unexpectedly\\n\\tThis probably means the server terminated\n"},
      {"a session the network cut",
       std::make_shared<db::DbError>("cut", "08006", db::Origin::own, false, false, false, true),
       head(entry::CONEXAO_PROPRIA_CAIU), "Detalhe: cut\n"},
      {"the session terminated", std::make_shared<db::DbError>("terminating connection", "57P01"),
       head(entry::CONEXAO_PROPRIA_CAIU), "Detalhe: terminating connection\n"},
      {"the server out of reach", std::make_shared<db::DbError>("connection refused", "08001"),
       head("não foi possível conectar ao banco de dados do Quorvel APS: ele está fora do ar ou reiniciando. Tente "
            "de novo em instantes."),
       "Detalhe: connection refused\n"},
      {"its login refused",
       std::make_shared<db::DbError>("password authentication failed", "08001", db::Origin::own, true),
       head("o banco de dados do Quorvel APS recusou o usuário ou a senha configurados para o sistema. O responsável "
            "pela instalação deve conferir o usuário e a senha na configuração do banco de dados."),
       "Detalhe: password authentication failed\n"},
      {"a statement ended at its limit", std::make_shared<db::DbError>("canceling statement", "57014"),
       head(entry::COMANDO_PROPRIO_DEMOROU), "Detalhe: canceling statement\n"},
      {"a refusal of the system's own",
       std::make_shared<quorvel::common::UserError>("Outra migração está em curso."),
       head("Outra migração está em curso."), ""},
      {"no known cause", std::make_shared<std::runtime_error>("boom\nforged"),
       head("falha inesperada (boom\\nforged)"), "Traceback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = entry::program_failure_text("Migração interrompida", *c.failure);
    const auto end = text.find('\n');
    // Stops the whole test here, since with npos the end + 1 below would wrap to 0 and take the
    // full text as the rest.
    ASSERT_NE(end, std::string::npos) << text;
    // Compared whole, so an unescaped break in "boom\nforged" would cut the line after "boom" and
    // fail.
    EXPECT_EQ(text.substr(0, end), c.first_line);
    const std::string rest = text.substr(end + 1);
    // An empty prefix matches any text, so the case with nothing after its line needs an exact
    // comparison.
    if (c.after.empty()) EXPECT_EQ(rest, "");
    else EXPECT_EQ(rest.rfind(c.after, 0), 0u) << rest;
  }
}
