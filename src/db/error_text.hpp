// What a user reads when an operation fails: one rule for every route answer
// and every load record.
//
// A refusal of the system's own (http::Refusal, common::UserError,
// common::InvalidValue) is Portuguese text written for the user and is shown
// as it is. A failure of a client's e-SUS APS that the user can mend is named
// in Portuguese: the login refused, the server out of reach at connect, a
// session it ended under a statement (terminated, shut down, the connection
// lost), a table or a column missing. The own database out of
// reach (the same states on its side: down, restarting, the session lost) is
// named too, in the one text a person reads for it everywhere, and so is its
// refusal of the configuration's login, in words of its own; while either
// lasts its refusals are counted, not logged one by one (OutageNotice
// writes one line when it begins and one when it ends). Anything else is logged
// with a fresh reference and shown as "erro interno (ref. <reference>)". The
// text of an exception that is not a refusal of our own (a server's message,
// which can name its host, user or values) reaches the log only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "platform/log.hpp"

namespace quorvel::db {

inline constexpr const char* PEC_LOGIN_RECUSADO =
    "O e-SUS APS deste município recusou o usuário ou a senha da conexão. Confira os dados de acesso da "
    "conexão e-SUS.";
inline constexpr const char* PEC_INACESSIVEL =
    "Não foi possível conectar ao e-SUS APS deste município. Confira o endereço, a porta e o banco da conexão "
    "e-SUS e se o servidor está ligado.";
// A session the PEC ended under a statement (its backend terminated, the
// server shutting down, the connection lost): it was reached, so no address
// or port is wrong.
inline constexpr const char* PEC_SESSAO_ENCERRADA =
    "O e-SUS APS deste município encerrou a conexão durante a consulta (sessão encerrada pelo servidor ou "
    "conexão perdida).";
// What a person reads while the own database is away, on every page, data
// answer and sign-in: a routine restart, no reason to call support. What the
// operator is to check goes to the log (OutageNotice).
inline constexpr const char* BANCO_PROPRIO_INACESSIVEL =
    "Não foi possível conectar ao banco de dados do Quorvel APS: ele está fora do ar ou reiniciando. Tente de novo "
    "em instantes.";
// A session of the own database that its server ended while the server
// itself goes on (its backend terminated by an operator or a pooler, an
// idle-session timeout, the connection cut): no outage, nothing to wait for.
inline constexpr const char* BANCO_PROPRIO_SESSAO_ENCERRADA =
    "O banco de dados do Quorvel APS encerrou a conexão durante a operação (sessão encerrada pelo servidor ou conexão "
    "perdida); o banco segue respondendo. Tente de novo.";
// A statement of the own database that it ended at its statement timeout
// (or that our own wait's bound, told to it, ended): the server answers, and
// took too long for this operation (a table held by another session, a
// server under load). No outage, nothing to mend.
inline constexpr const char* BANCO_PROPRIO_DEMOROU =
    "O banco de dados do Quorvel APS está ocupado e demorou demais para responder; a operação foi interrompida. "
    "Tente de novo em instantes.";
// A change sent to the own database (a COMMIT, a change in autocommit) whose
// session was lost before its answer came: it may have been made.
inline constexpr const char* BANCO_PROPRIO_GRAVACAO_INCERTA =
    "A conexão com o banco de dados do Quorvel APS caiu antes da resposta: não se sabe se a alteração foi gravada. "
    "Confira se ela já aparece antes de enviá-la de novo.";
// What a person reads while the own database refuses the login of the
// installation's configuration (a wrong password there, or the role's
// password changed under a running program): no outage, so no "try again in
// a moment"; the configuration's login is to mend.
inline constexpr const char* BANCO_PROPRIO_LOGIN_RECUSADO =
    "O banco de dados do Quorvel APS recusou o usuário ou a senha configurados para o sistema. O responsável pela "
    "instalação deve conferir o usuário e a senha na configuração do banco de dados.";
// The own server answers but has no database of the configured name: no
// outage, so no "try again"; the installation's configuration is to mend.
inline constexpr const char* BANCO_PROPRIO_AUSENTE =
    "O banco de dados do Quorvel APS indicado na configuração não existe no servidor. Confira o nome do banco na "
    "configuração da instalação.";
// A statement the PEC did not answer within the wait it was given (a server
// frozen or overloaded), or an open whose connection it took and never
// answered: the connection was dropped. Also a statement the PEC ended itself
// at its statement or lock timeout (a table held there, a server too slow for
// the query).
inline constexpr const char* PEC_SEM_RESPOSTA =
    "O e-SUS APS deste município não respondeu a tempo e a consulta foi interrompida. Tente de novo em instantes.";
// A statement the PEC ended by its deadlock detection: it and another
// session of that server each waited on a lock the other held, and the PEC
// gave up this one.
inline constexpr const char* PEC_IMPASSE =
    "O e-SUS APS deste município interrompeu a consulta porque ela e outra operação do seu banco esperavam uma pela "
    "outra. Tente de novo em instantes.";
// A PEC that refused a new session because every place of it is taken (its
// connection limit, or the database's or the role's, reached): reached, so
// no address is wrong, and busy as a full pool is.
inline constexpr const char* PEC_OCUPADO =
    "O e-SUS APS deste município está com todas as conexões ocupadas agora. Tente de novo em instantes.";
inline constexpr const char* PEC_SEM_UMA_TABELA = "O e-SUS APS deste município não tem uma das tabelas desta consulta.";
inline constexpr const char* PEC_SEM_UMA_COLUNA = "O e-SUS APS deste município não tem uma das colunas desta consulta.";

// The user's text for `e`. `what` says in the log what was being done
// ("Erro ao consultar Real Time"); the log line carries the exception's text
// escaped as log::safe() does, and the failure's trace on the lines after it
// (a PEC cause at warning level, any other failure at error level; a statement
// the PEC ended at its statement or lock timeout without the trace).
std::string user_error_text(const std::exception& e, spdlog::logger& logger, std::string_view what);

// Whether `e` is the own database out of reach or not serving now (a
// connection failure, the server shutting down or starting up), its login
// refused included, not the PEC's; a database that does not exist is not
// (DbError::is_missing_database).
bool own_database_unavailable(const std::exception& e);
// The own database away for a while, to be waited for: unavailable as above,
// the login refused excepted (a wrong password does not mend itself).
bool own_database_away(const std::exception& e);
// The own database refusing the login of the installation's configuration.
bool own_login_refused(const std::exception& e);
// A statement of the own database ended by its statement timeout (57014:
// its own, or the one our wait's bound gave it): the server answered, so no
// outage; told as BANCO_PROPRIO_DEMOROU.
bool own_statement_took_too_long(const std::exception& e);
// The own database away or busy (own_database_away, own_statement_took_too_long):
// what failed was not done, and the same work tried again a moment later may be
// answered. For the callers that keep or try again what they could not write.
bool own_database_answers_later(const std::exception& e);
// Whether `e` is a session of the own database that its server ended
// (DbError::is_session_ended) while the server goes on: ended by a timeout of
// its own, or else a new connection to it opens now (one is opened to ask,
// within a few seconds). Not while the process tells its login refused. For
// the callers that word a failure after the server may have come back; the
// other texts tell a terminated session or a lost connection as the database
// away.
bool own_session_ended(const std::exception& e);

// The same, the log line and its trace writing each exception's text as
// `text` gives it (for callers that keep server messages out of the log).
std::string user_error_text(const std::exception& e, spdlog::logger& logger, std::string_view what,
                            log::ErrorText text);

// The same, the log line carrying `log_detail` in place of the exception's
// text and no trace after it (the caller's detail says all it wants said).
std::string user_error_text(const std::exception& e, spdlog::logger& logger, std::string_view what,
                            std::string_view log_detail);

// The user's text for `e` when it names its cause (a refusal of our own, a
// PEC failure the user can mend or the own database out of reach, logged
// under `what` with its trace); nothing for any
// other failure, which the caller logs and answers with a fixed text of its
// own.
std::optional<std::string> user_cause_text(const std::exception& e, spdlog::logger& logger, std::string_view what);

// The Portuguese text of a PEC failure the user can mend (the login refused,
// the server out of reach or ending the session, a table or a column
// missing, a statement it did not answer in time or ended at its statement or
// lock timeout); nothing for any other failure. Logs nothing: the caller
// writes its own line.
std::optional<std::string> pec_cause_text(const std::exception& e);

// Whether `e` is a PEC that refused a new session because every place of it
// is taken, told as PEC_OCUPADO: logged in one line, without a trace.
bool pec_refused_as_full(const std::exception& e);

// Whether `e` is a statement the PEC ended itself, at its statement timeout
// (57014) or lock timeout (55P03), told as PEC_SEM_RESPOSTA, or by its
// deadlock detection (40P01), told as PEC_IMPASSE, while the connection goes
// on: logged in one line, without a trace.
bool pec_ended_statement(const std::exception& e);

// The text of a failure named by its cause: a PEC failure the user can mend
// (pec_cause_text), the own database out of reach (BANCO_PROPRIO_INACESSIVEL)
// or its session ended by a timeout of the server's own or cut on the way
// while the server answers (BANCO_PROPRIO_SESSAO_ENCERRADA); nothing for any other failure. Logs
// nothing.
std::optional<std::string> named_cause_text(const std::exception& e);

// The user's text for `e`, as user_error_text gives it, for a caller whose
// own line names every failure, the refusals of our own and the PEC causes
// included: `line` is written at error level with the trace of `e` on the
// lines after it, followed by " (ref=<reference>)" when the text is the
// reference of an internal error. A statement the PEC ended at its statement
// or lock timeout is a warning, "<line>: <text of e>", without a trace.
std::string failure_line_text(const std::exception& e, spdlog::logger& logger, std::string_view line,
                              log::ErrorText text = nullptr);

// Whether `e` is a refusal of the system's own, shown as it is.
bool own_refusal(const std::exception& e);

// Whether `e` is the pool's refusal of a borrow at once because the own
// database was already known away (FORA_CONHECIDO).
bool known_away_refusal(const std::exception& e);

// The own database that cannot be used, as one process tells it in its log:
// away (down or restarting: it comes back by itself) or refusing the login
// of the installation's configuration (to be mended there). The first
// refusal because of it writes one line at error level (what the operator
// checks, and the failure seen with its trace); every later one is only
// counted; it ends with one line that says how long it lasted from that
// first refusal and what was refused meanwhile (the requests, sign-ins and
// passes of a background task put off, naming only those there were). An
// outage ends at the first connection asked for after its beginning that
// opens, or, the database away, that answers from the pool; a refused login
// ends only at a connection that opens (a rested one was let in before). The
// login refused while the database is told away ends that outage and begins
// its own; the database away while its login is refused (the server ending
// the sessions, restarting, down) is counted as part of the refused login,
// which still needs its mend: one refusal, one line at its beginning and one
// at its end, whatever cuts it. Safe to use from any thread.
class OutageNotice {
public:
  enum class Refused { request, sign_in, task };
  enum class Cause { away, login_refused };

  // Lines go to `logger`; with none, to the default logger of the moment.
  explicit OutageNotice(std::shared_ptr<spdlog::logger> logger = nullptr);

  // One answer refused because the own database cannot be used. `cause` is
  // the failure seen, when there is one (its texts in the line as `text`
  // gives them); it is written only when it begins the outage. The own
  // database's refused login (own_login_refused) is told as such; anything
  // else, and no cause, as the database away.
  void refused(Refused what, const std::exception* cause = nullptr, log::ErrorText text = nullptr);
  // The same, for a cause known without a failure in hand.
  void refused(Refused what, Cause why, const std::exception* cause = nullptr, log::ErrorText text = nullptr);
  // A connection to the own database is about to be opened (or a rested one
  // tried): the mark that opened() or answered() takes once it is.
  std::uint64_t asking();
  // A connection could not be opened or used because of `e`: when it is the
  // own database that cannot be used, the outage that a later refusal begins
  // counts its length from here (the caller may have told its own line).
  // Writes nothing.
  void failed(const std::exception& e);
  // A connection asked for at `mark` is open: whatever began before that ask ends.
  void opened(std::uint64_t mark);
  // A rested connection tried at `mark` answered: the database is back, so
  // an outage of it away that began before ends (a refused login does not).
  void answered(std::uint64_t mark);
  bool away() const { return state_.load(std::memory_order_acquire) == State::away; }
  bool login_refused() const { return state_.load(std::memory_order_acquire) == State::login_refused; }

private:
  enum class State { none, away, login_refused };
  struct Counts {
    long long requests = 0, sign_ins = 0, tasks = 0;
  };
  // What an ended outage tells in its last line.
  struct Ended {
    State state = State::none;
    std::chrono::steady_clock::duration lasted{};
    Counts counts;
  };
  // The outage being told ended (under the lock).
  Ended end_locked();
  void end(std::uint64_t mark, bool opened);
  void tell_end(const Ended& ended) const;
  void tell_begin(Cause why, const std::exception* cause, log::ErrorText text) const;
  spdlog::logger& logger() const;

  std::shared_ptr<spdlog::logger> logger_;
  std::atomic<std::uint64_t> marks_{0};
  std::atomic<State> state_{State::none};
  // The first failure seen since a connection last opened (0: none).
  std::atomic<std::uint64_t> failed_mark_{0};
  mutable std::mutex lock_;
  std::chrono::steady_clock::time_point failed_at_;
  std::uint64_t began_mark_ = 0;
  std::chrono::steady_clock::time_point began_at_;
  Counts counts_;
};

// The process's outage notice, on the default logger.
OutageNotice& own_database_outage();

// Whether `e` is the own database that cannot be used now (away, or its
// login refused); when it is, a pass of a background task put off by it is
// counted by the process's outage notice (which writes the outage's first
// line with the trace of `e`), so the caller writes no line of its own.
bool put_off_by_outage(const std::exception& e);

// Whether `e` is the own database that cannot be used now (away, or its
// login refused); when it is, the answer refused by it is counted by the
// process's outage notice as `what`, so the caller writes no line of its
// own (the notice writes the first, with the trace of `e`).
bool refused_by_outage(const std::exception& e, OutageNotice::Refused what = OutageNotice::Refused::request,
                       log::ErrorText text = nullptr);

// Why the own database cannot be used now, as a person is told it: its
// refused login, also for a session cut while the process's notice tells
// that refusal (the server ending its backends is no outage of its own);
// else away.
OutageNotice::Cause own_database_cause(const std::exception& e);
// The text a person reads for the own database that cannot be used now:
// BANCO_PROPRIO_LOGIN_RECUSADO for its refused login (own_database_cause),
// BANCO_PROPRIO_GRAVACAO_INCERTA for a change whose commit cannot be known
// (DbError::commit_unknown), else BANCO_PROPRIO_INACESSIVEL.
const char* own_database_text(const std::exception& e);
// The status of an answer refused for it: 503 while the own database is away
// (to be tried again), 500 for its refused login (nothing to wait for).
int own_database_status(const std::exception& e);

}  // namespace quorvel::db
