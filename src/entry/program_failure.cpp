#include "entry/program_failure.hpp"

#include <cstdio>
#include <optional>

#include "db/error.hpp"
#include "db/error_text.hpp"
#include "platform/failure_trace.hpp"
#include "platform/log.hpp"

namespace quorvel::entry {

namespace {

// The first letter of a sentence of db's texts made the start of a clause
// ("Não foi" -> "não foi"); ASCII capitals and "N" only need it.
std::string as_clause(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The own database's error in the words of its cause; nothing when it is none of the own database's.
std::optional<std::string> own_database_cause(const db::DbError& error) {
  if (error.from_pec()) return std::nullopt;
  if (error.is_missing_database()) return as_clause(db::BANCO_PROPRIO_AUSENTE);
  if (error.is_authentication_failure()) return as_clause(db::BANCO_PROPRIO_LOGIN_RECUSADO);
  // Lost under a statement (08006, 08003, ended by the server or cut on the
  // way); at connect it is the server out of reach.
  if (error.cut() || error.is_session_ended() || error.has_sqlstate("08006") || error.has_sqlstate("08003"))
    return std::string(CONEXAO_PROPRIA_CAIU);
  if (error.is_server_unavailable() || error.unanswered()) return as_clause(db::BANCO_PROPRIO_INACESSIVEL);
  if (db::own_statement_took_too_long(error) || error.is_lock_timeout()) return std::string(COMANDO_PROPRIO_DEMOROU);
  return std::nullopt;
}

}  // namespace

std::string failure_cause(const std::exception& e) {
  if (db::own_refusal(e)) return e.what();
  if (const auto* error = dynamic_cast<const db::DbError*>(&e)) {
    if (auto cause = own_database_cause(*error)) return *cause;
  }
  if (auto cause = db::pec_cause_text(e)) return as_clause(*cause);
  return "falha inesperada (" + log::safe(e.what()) + ")";
}

std::string program_failure_text(std::string_view head, const std::exception& e) {
  std::string text = std::string(head) + ": " + failure_cause(e) + "\n";
  if (db::own_refusal(e)) return text;
  if (dynamic_cast<const db::DbError*>(&e) || db::pec_cause_text(e)) {
    return text + "Detalhe: " + log::safe(e.what()) + "\n";
  }
  return text + log::failure_trace(e) + "\n";
}

void tell_program_failure(std::string_view head, const std::exception& e) {
  const std::string text = program_failure_text(head, e);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quorvel::entry
