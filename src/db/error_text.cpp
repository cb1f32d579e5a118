#include "db/error_text.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "common/user_error.hpp"
#include "config/paths.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "platform/http_router.hpp"
#include "platform/log.hpp"

namespace quorvel::db {

bool own_refusal(const std::exception& e) {
  return dynamic_cast<const http::Refusal*>(&e) || dynamic_cast<const common::UserError*>(&e) ||
         dynamic_cast<const common::InvalidValue*>(&e);
}

bool own_login_refused(const std::exception& e) {
  const auto* error = dynamic_cast<const DbError*>(&e);
  return error && !error->from_pec() && error->is_authentication_failure() && !error->is_missing_database();
}

bool own_database_away(const std::exception& e) {
  const auto* error = dynamic_cast<const DbError*>(&e);
  // A database that does not exist is no outage: waiting does not bring it.
  // A wait that ran out is the outage too, whoever ended it (the client
  // dropping the connection, or the server ending the statement at the limit
  // it was given from that wait).
  return error && !error->from_pec() && (error->is_server_unavailable() || error->unanswered()) &&
         !error->is_missing_database() && !error->is_authentication_failure() && !own_statement_took_too_long(e);
}

bool own_statement_took_too_long(const std::exception& e) {
  const auto* error = dynamic_cast<const DbError*>(&e);
  return error && !error->from_pec() && error->is_query_canceled();
}

bool own_database_answers_later(const std::exception& e) {
  return own_database_away(e) || own_statement_took_too_long(e);
}

bool own_database_unavailable(const std::exception& e) { return own_database_away(e) || own_login_refused(e); }

bool own_session_ended(const std::exception& e) {
  const auto* error = dynamic_cast<const DbError*>(&e);
  if (!error || error->from_pec() || !error->is_session_ended() || own_database_outage().login_refused()) return false;
  // A cut connection was found cut by a look its server answered.
  if (error->is_session_timed_out() || error->cut()) return true;
  try {
    // A server shutting down or down refuses it; one that ended only the session takes it.
    (void)connect({{"connect_timeout", "5"}});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

OutageNotice::Cause own_database_cause(const std::exception& e) {
  // A session cut while the login is refused (the server ending its
  // backends, a restart) is the same refusal to the person as to the log.
  const bool refused = own_login_refused(e) || (own_database_unavailable(e) && own_database_outage().login_refused());
  return refused ? OutageNotice::Cause::login_refused : OutageNotice::Cause::away;
}

const char* own_database_text(const std::exception& e) {
  const auto* error = dynamic_cast<const DbError*>(&e);
  if (error && !error->from_pec() && error->commit_unknown()) return BANCO_PROPRIO_GRAVACAO_INCERTA;
  return own_database_cause(e) == OutageNotice::Cause::login_refused ? BANCO_PROPRIO_LOGIN_RECUSADO
                                                                      : BANCO_PROPRIO_INACESSIVEL;
}

int own_database_status(const std::exception& e) {
  return own_database_cause(e) == OutageNotice::Cause::login_refused ? 500 : 503;
}

namespace {

// A session of the own database that the server ended under a statement (its
// backend terminated, the server shutting down, the connection lost), as
// against a connection that could not be opened.
bool own_session_lost(const std::exception& e) {
  const auto* error = dynamic_cast<const DbError*>(&e);
  return error && own_database_away(e) && !error->has_sqlstate("08001") && !error->unanswered();
}

// Whether `lost` was counted under the refusal of the configuration's login
// met by a connection opened now. A session cut while nothing is told yet
// may be the server ending the sessions of a login it now refuses (a
// password changed, then its sessions ended): a connection opened at once
// tells it, as the pool's new connection does after a rested one it probed
// was ended, so the cut is counted under that refusal (told with the
// refusal's own failure) instead of beginning an outage the refusal would end
// a moment later. One look at a time: refusals meanwhile wait for it and are
// counted under what it found.
bool counted_under_refused_login(const std::exception& lost, OutageNotice::Refused what, log::ErrorText text,
                                 OutageNotice& outage) {
  static std::mutex looking;
  if (!own_session_lost(lost) || outage.away() || outage.login_refused()) return false;
  // Whatever it is found to be, it counts from this cut.
  outage.failed(lost);
  std::lock_guard guard(looking);
  if (outage.away() || outage.login_refused()) return false;
  try {
    // Within a bound: a server out of reach by the network does not hold the refusals waiting here.
    connect({{"connect_timeout", "2"}})->close();
  } catch (const DbError& refused) {
    if (!own_login_refused(refused)) return false;
    outage.refused(what, &refused, text);
    return true;
  } catch (const std::exception&) {
    // Anything else leaves the cut to be told as the database away.
  }
  return false;
}

}  // namespace

bool refused_by_outage(const std::exception& e, OutageNotice::Refused what, log::ErrorText text) {
  if (!own_database_unavailable(e)) return false;
  auto& outage = own_database_outage();
  if (!counted_under_refused_login(e, what, text, outage)) outage.refused(what, &e, text);
  return true;
}

// A statement the PEC ended itself (57014: its statement timeout, or a cancel
// of its operator), whose lock it gave up waiting for (55P03: its lock
// timeout, a table held by another session) or that its deadlock detection
// chose to end (40P01), the connection going on.
bool pec_ended_statement(const std::exception& e) {
  const auto* error = dynamic_cast<const DbError*>(&e);
  return error && error->from_pec() && !error->unanswered() &&
         (error->is_query_canceled() || error->is_lock_timeout() || error->is_deadlock());
}

bool pec_refused_as_full(const std::exception& e) {
  const auto* error = dynamic_cast<const DbError*>(&e);
  return error && error->from_pec() && error->is_too_many_connections();
}

namespace {

// The PEC left a statement or an open unanswered (a silent e-SUS).
bool pec_unanswered(const std::exception& e) {
  const auto* error = dynamic_cast<const DbError*>(&e);
  return error && error->from_pec() && error->unanswered();
}

// The first quoted name of a server message, without the schema "public."
// ("" when the message quotes none). The server quotes the identifiers of
// our own statements there, never a value.
std::string quoted_name(const std::string& message) {
  const auto open = message.find('"');
  const auto close = open == std::string::npos ? open : message.find('"', open + 1);
  if (close == std::string::npos) return "";
  std::string name = message.substr(open + 1, close - open - 1);
  if (name.rfind("public.", 0) == 0) name.erase(0, 7);
  return name;
}

// The Portuguese text of a PEC failure the user can mend; nothing for any
// other failure.
std::optional<std::string> pec_cause(const std::exception& e) {
  const auto* error = dynamic_cast<const DbError*>(&e);
  if (!error || !error->from_pec()) return std::nullopt;
  if (error->is_authentication_failure()) return std::string(PEC_LOGIN_RECUSADO);
  // The e-SUS ended the statement at a limit of its own: it did not answer in
  // time, as when the limit was the one given from its caller's wait; or it
  // ended it to undo a deadlock with another of its sessions.
  if (pec_ended_statement(e)) return std::string(error->is_deadlock() ? PEC_IMPASSE : PEC_SEM_RESPOSTA);
  // Every place of the PEC taken: busy, at its right address.
  if (pec_refused_as_full(e)) return std::string(PEC_OCUPADO);
  // A statement the PEC left unanswered past its wait, or an open it took
  // the connection of and then left unanswered: it was reached, so no
  // address or port is wrong.
  if (error->unanswered() && (!error->has_sqlstate("08001") || error->reached())) return std::string(PEC_SEM_RESPOSTA);
  // Out of reach at connect (refused, or the server starting up); a session
  // the PEC ended under a statement (its backend terminated, the server
  // shutting down, the connection lost) reached it, so no address is wrong.
  if (error->is_server_unavailable()) {
    const bool at_connect = error->has_sqlstate("08001") || error->has_sqlstate("57P03");
    return std::string(at_connect ? PEC_INACESSIVEL : PEC_SESSAO_ENCERRADA);
  }
  if (error->is_undefined_table()) {
    const std::string table = quoted_name(error->what());
    if (table.empty()) return std::string(PEC_SEM_UMA_TABELA);
    return "O e-SUS APS deste município não tem a tabela " + table + ", usada por esta consulta.";
  }
  if (error->is_undefined_column()) {
    const std::string column = quoted_name(error->what());
    if (column.empty()) return std::string(PEC_SEM_UMA_COLUNA);
    return "O e-SUS APS deste município não tem a coluna " + column + ", usada por esta consulta.";
  }
  return std::nullopt;
}

// The own database cannot be used now (down, restarting, the session lost,
// its login refused), or its server has no database of the configured name.
std::optional<std::string> own_database_cause(const std::exception& e) {
  if (own_database_unavailable(e)) return std::string(own_database_text(e));
  const auto* error = dynamic_cast<const DbError*>(&e);
  if (!error || error->from_pec()) return std::nullopt;
  if (error->commit_unknown()) return std::string(BANCO_PROPRIO_GRAVACAO_INCERTA);
  if (own_statement_took_too_long(e)) return std::string(BANCO_PROPRIO_DEMOROU);
  if (error->is_session_timed_out() || error->cut()) return std::string(BANCO_PROPRIO_SESSAO_ENCERRADA);
  if (error->is_missing_database()) return std::string(BANCO_PROPRIO_AUSENTE);
  return std::nullopt;
}

std::optional<std::string> named_cause(const std::exception& e) {
  if (auto cause = pec_cause(e)) return cause;
  return own_database_cause(e);
}

// How the line of a failure is written: its detail, and whether the trace follows.
struct LineForm {
  log::ErrorText text = nullptr;            // the exception's text (and its causes') as it gives it
  std::optional<std::string_view> detail;  // or this detail, without a trace
};

std::string detail_of(const std::exception& e, const LineForm& form) {
  if (form.detail) return std::string(*form.detail);
  return form.text ? form.text(e) : std::string(e.what());
}

std::optional<std::string> cause_text(const std::exception& e, spdlog::logger& logger, std::string_view what,
                                      const LineForm& form) {
  if (own_refusal(e)) return std::string(e.what());
  if (refused_by_outage(e, OutageNotice::Refused::request, form.text)) return std::string(own_database_text(e));
  auto cause = pec_cause(e);
  // A missing own database is not the user's to mend: an error.
  const auto level = cause || own_statement_took_too_long(e) ? spdlog::level::warn : spdlog::level::err;
  if (!cause) cause = own_database_cause(e);
  if (!cause) return cause;
  const std::string line = fmt::format("{}: {}", what, log::safe(detail_of(e, form)));
  // A statement the e-SUS ended at its limit, or an e-SUS that left it or
  // its open unanswered, says all in its line: where it was thrown tells
  // nothing the operator acts on (and a silence of the e-SUS would add a
  // trace for every ask).
  if (form.detail || pec_ended_statement(e) || pec_unanswered(e) || pec_refused_as_full(e) ||
      own_statement_took_too_long(e))
    logger.log(level, "{}", line);
  else log::failure(logger, level, e, line, form.text);
  return cause;
}

std::string error_text(const std::exception& e, spdlog::logger& logger, std::string_view what, const LineForm& form) {
  if (auto cause = cause_text(e, logger, what, form)) return *cause;
  if (form.detail) return log::internal_error(logger, what, *form.detail);
  return log::internal_error(logger, what, detail_of(e, form), e, form.text);
}

}  // namespace

std::optional<std::string> pec_cause_text(const std::exception& e) { return pec_cause(e); }

std::optional<std::string> named_cause_text(const std::exception& e) { return named_cause(e); }

std::string failure_line_text(const std::exception& e, spdlog::logger& logger, std::string_view line,
                              log::ErrorText text) {
  std::optional<std::string> shown;
  if (refused_by_outage(e, OutageNotice::Refused::request, text)) return own_database_text(e);
  if (own_refusal(e)) shown = e.what();
  else shown = named_cause(e);
  if (!shown) return log::internal_failure(logger, line, e, text);
  if (pec_ended_statement(e) || own_statement_took_too_long(e)) {
    logger.warn("{}: {}", line, log::safe(text ? text(e) : std::string(e.what())));
    return *shown;
  }
  log::failure(logger, spdlog::level::err, e, line, text);
  return *shown;
}

std::optional<std::string> user_cause_text(const std::exception& e, spdlog::logger& logger, std::string_view what) {
  return cause_text(e, logger, what, LineForm{});
}

std::string user_error_text(const std::exception& e, spdlog::logger& logger, std::string_view what,
                            log::ErrorText text) {
  return error_text(e, logger, what, LineForm{text, std::nullopt});
}

std::string user_error_text(const std::exception& e, spdlog::logger& logger, std::string_view what,
                            std::string_view log_detail) {
  return error_text(e, logger, what, LineForm{nullptr, log_detail});
}

std::string user_error_text(const std::exception& e, spdlog::logger& logger, std::string_view what) {
  return error_text(e, logger, what, LineForm{});
}

bool known_away_refusal(const std::exception& e) {
  const auto* db = dynamic_cast<const DbError*>(&e);
  return db && db->sqlstate() == "08001" && std::string_view(e.what()) == FORA_CONHECIDO;
}

OutageNotice::OutageNotice(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}

void OutageNotice::refused(Refused what, const std::exception* cause, log::ErrorText text) {
  refused(what, cause && own_login_refused(*cause) ? Cause::login_refused : Cause::away, cause, text);
}

void OutageNotice::refused(Refused what, Cause why, const std::exception* cause, log::ErrorText text) {
  const State told = why == Cause::login_refused ? State::login_refused : State::away;
  Ended ended;
  bool begins = false;
  {
    std::lock_guard guard(lock_);
    const State before = state_.load(std::memory_order_relaxed);
    // The server ending the sessions of a refused login (their backends
    // terminated, a restart) or down for a while under it ends no refusal:
    // the login is still to be mended, and only a connection that opens says
    // it is. What it refuses meanwhile is counted under the refused login.
    const bool under_refused_login = before == State::login_refused && told == State::away;
    // A borrow refused at once because the outage was known, whose outage
    // ended before its refusal was counted, belongs to that ended outage:
    // it begins none of its own (nothing new was seen to fail).
    if (before == State::none && cause && known_away_refusal(*cause)) return;
    if (before != told && !under_refused_login) {
      // The outage of the database away ends where its refused login begins.
      if (before != State::none) ended = end_locked();
      began_mark_ = marks_.fetch_add(1, std::memory_order_acq_rel) + 1;
      // From the first failure seen, when one came before this refusal.
      began_at_ = failed_mark_.load(std::memory_order_relaxed) != 0 ? failed_at_ : std::chrono::steady_clock::now();
      state_.store(told, std::memory_order_release);
      begins = true;
    }
    (what == Refused::sign_in ? counts_.sign_ins : what == Refused::task ? counts_.tasks : counts_.requests) += 1;
  }
  // Written outside the lock: refusals meanwhile are only counted.
  if (ended.state != State::none) tell_end(ended);
  if (begins) tell_begin(why, cause, text);
}

std::uint64_t OutageNotice::asking() { return marks_.fetch_add(1, std::memory_order_acq_rel) + 1; }

void OutageNotice::failed(const std::exception& e) {
  if (!own_database_unavailable(e) || failed_mark_.load(std::memory_order_acquire) != 0) return;
  std::lock_guard guard(lock_);
  if (failed_mark_.load(std::memory_order_relaxed) != 0) return;
  failed_at_ = std::chrono::steady_clock::now();
  failed_mark_.store(marks_.fetch_add(1, std::memory_order_acq_rel) + 1, std::memory_order_release);
}

void OutageNotice::opened(std::uint64_t mark) { end(mark, true); }

void OutageNotice::answered(std::uint64_t mark) { end(mark, false); }

OutageNotice::Ended OutageNotice::end_locked() {
  Ended ended{state_.load(std::memory_order_relaxed), std::chrono::steady_clock::now() - began_at_,
              std::exchange(counts_, Counts{})};
  state_.store(State::none, std::memory_order_release);
  return ended;
}

void OutageNotice::end(std::uint64_t mark, bool opened) {
  // A failure seen before this ask is behind: the next outage counts from its own.
  if (const auto failed = failed_mark_.load(std::memory_order_acquire); failed != 0 && mark > failed) {
    std::lock_guard guard(lock_);
    if (mark > failed_mark_.load(std::memory_order_relaxed)) failed_mark_.store(0, std::memory_order_release);
  }
  const State now = state_.load(std::memory_order_acquire);
  if (now == State::none || (now == State::login_refused && !opened)) return;
  Ended ended;
  {
    std::lock_guard guard(lock_);
    const State told = state_.load(std::memory_order_relaxed);
    // A connection asked for before the outage began tells nothing of now.
    if (told == State::none || (told == State::login_refused && !opened) || mark <= began_mark_) return;
    ended = end_locked();
  }
  tell_end(ended);
}

spdlog::logger& OutageNotice::logger() const { return logger_ ? *logger_ : *spdlog::default_logger(); }

namespace {

// What was refused while the own database could not be used, naming only
// what there was: "4 pedido(s) e 1 login(s) recusados nesse tempo. 2
// passo(s) de tarefas em segundo plano adiado(s)."
std::string refused_meanwhile(long long requests, long long sign_ins, long long tasks) {
  std::string refused;
  if (requests != 0) refused = fmt::format("{} pedido(s)", requests);
  if (sign_ins != 0) refused += fmt::format("{}{} login(s)", refused.empty() ? "" : " e ", sign_ins);
  if (!refused.empty()) refused += " recusados nesse tempo.";
  if (tasks != 0)
    refused += fmt::format("{}{} passo(s) de tarefas em segundo plano adiado(s).", refused.empty() ? "" : " ", tasks);
  return refused;
}

}  // namespace

void OutageNotice::tell_end(const Ended& ended) const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ended.lasted).count();
  const std::string meanwhile = refused_meanwhile(ended.counts.requests, ended.counts.sign_ins, ended.counts.tasks);
  if (ended.state == State::login_refused) {
    logger().info("Banco de dados do Quorvel APS aceita de novo o login da configuracao, recusado por {} s: {}",
                  seconds, meanwhile);
    return;
  }
  logger().info("Banco de dados do Quorvel APS de volta apos {} s fora do ar: {}", seconds, meanwhile);
}

void OutageNotice::tell_begin(Cause why, const std::exception* cause, log::ErrorText text) const {
  const std::string line =
      why == Cause::login_refused
          ? "Banco de dados do Quorvel APS recusou o login da configuracao: o que precisa dele fica recusado ou "
            "adiado ate o login ser aceito (confira o usuario e a senha da configuracao do banco de dados, " +
                log::safe(config::paths().db_config_path.string()) + ")"
          : std::string("Banco de dados do Quorvel APS fora do ar ou reiniciando: o que precisa dele fica recusado ou "
                        "adiado ate ele voltar (confira se o servidor do banco de dados esta ligado)");
  if (!cause) {
    logger().error("{}.", line);
    return;
  }
  log::failure(logger(), spdlog::level::err, *cause,
               line + ". Primeira falha: " + log::safe(text ? text(*cause) : std::string(cause->what())), text);
}

OutageNotice& own_database_outage() {
  // Never destroyed: threads still answering while the process exits may count.
  static auto* outage = new OutageNotice();
  return *outage;
}

bool put_off_by_outage(const std::exception& e) { return refused_by_outage(e, OutageNotice::Refused::task); }

}  // namespace quorvel::db
