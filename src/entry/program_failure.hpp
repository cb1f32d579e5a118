// How a program ends when a failure escaped its work: one Portuguese line on
// standard error that says what ended and the cause a person can act on (the
// own database out of reach, its connection lost under the work, its login
// refused, a client's e-SUS APS, a refusal of the system's own), then, for
// the operator, the failure's own text (a server's message, escaped) or, for
// a failure of no known cause, its trace.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quorvel::entry {

// The connection to the own database lost under the work: the work did
// not end; it can be run again once the database answers.
inline constexpr const char* CONEXAO_PROPRIA_CAIU =
    "a conexão com o banco de dados do Quorvel APS caiu durante o trabalho (sessão encerrada pelo servidor ou "
    "conexão perdida). Rode de novo quando o banco responder.";
// The own database ended a statement at its own limit (a table held by
// another session, a server too busy).
inline constexpr const char* COMANDO_PROPRIO_DEMOROU =
    "o banco de dados do Quorvel APS demorou demais a responder e o comando foi interrompido. Rode de novo em "
    "instantes.";

// The cause of `e` in the words of the line, without what ended.
std::string failure_cause(const std::exception& e);

// The whole text a program writes for `e` before it ends: "<head>: <cause>",
// then the failure's own text or trace on the lines after it.
std::string program_failure_text(std::string_view head, const std::exception& e);

// Writes program_failure_text on standard error.
void tell_program_failure(std::string_view head, const std::exception& e);

}  // namespace quorvel::entry
