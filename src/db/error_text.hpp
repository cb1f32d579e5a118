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
// named too, in the one text a person reads for it everywhere; while it is
// away its refusals are counted, not logged one by one (OutageNotice
// writes one line when the outage begins and one when it ends). Anything else is logged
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
// The own server answers but has no database of the configured name: no
// outage, so no "try again"; the installation's configuration is to mend.
inline constexpr const char* BANCO_PROPRIO_AUSENTE =
    "O banco de dados do Quorvel APS indicado na configuração não existe no servidor. Confira o nome do banco na "
    "configuração da instalação.";
inline constexpr const char* PEC_SEM_UMA_TABELA = "O e-SUS APS deste município não tem uma das tabelas desta consulta.";
inline constexpr const char* PEC_SEM_UMA_COLUNA = "O e-SUS APS deste município não tem uma das colunas desta consulta.";

// The user's text for `e`. `what` says in the log what was being done
// ("Erro ao consultar Real Time"); the log line carries the exception's text
// escaped as log::safe() does, and the failure's trace on the lines after it
// (a PEC cause at warning level, any other failure at error level).
std::string user_error_text(const std::exception& e, spdlog::logger& logger, std::string_view what);

// Whether `e` is the own database out of reach or not serving now (a
// connection failure, the server shutting down or starting up), not the PEC's;
// a database that does not exist is not (DbError::is_missing_database).
bool own_database_unavailable(const std::exception& e);
// The own database away for a while, to be waited for: unavailable as above,
// the login refused excepted (a wrong password does not mend itself).
bool own_database_away(const std::exception& e);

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
// missing); nothing for any other failure. Logs nothing: the caller writes
// its own line.
std::optional<std::string> pec_cause_text(const std::exception& e);

// The text of a failure named by its cause: a PEC failure the user can mend
// (pec_cause_text) or the own database out of reach (BANCO_PROPRIO_INACESSIVEL);
// nothing for any other failure. Logs nothing.
std::optional<std::string> named_cause_text(const std::exception& e);

// The user's text for `e`, as user_error_text gives it, for a caller whose
// own line names every failure, the refusals of our own and the PEC causes
// included: `line` is written at error level with the trace of `e` on the
// lines after it, followed by " (ref=<reference>)" when the text is the
// reference of an internal error.
std::string failure_line_text(const std::exception& e, spdlog::logger& logger, std::string_view line,
                              log::ErrorText text = nullptr);

// Whether `e` is a refusal of the system's own, shown as it is.
bool own_refusal(const std::exception& e);

// The own database away as one process tells it in its log. The first
// refusal because of it writes one line at error level (what the operator
// checks, and the failure seen with its trace); every later one is only
// counted; the first connection asked for after that beginning and opened
// ends it with one line that says how long it lasted and how many requests
// and sign-ins were refused meanwhile (and, when there were any, how many
// passes of a background task, a load's record or a periodic clean-up, were
// put off). Safe to use from any thread.
class OutageNotice {
public:
  enum class Refused { request, sign_in, task };

  // Lines go to `logger`; with none, to the default logger of the moment.
  explicit OutageNotice(std::shared_ptr<spdlog::logger> logger = nullptr);

  // One answer refused because the own database is away. `cause` is the
  // failure seen, when there is one (its texts in the line as `text` gives
  // them); it is written only when it begins the outage.
  void refused(Refused what, const std::exception* cause = nullptr, log::ErrorText text = nullptr);
  // A connection to the own database is about to be opened: the mark that
  // answered() takes once it is open.
  std::uint64_t asking();
  // A connection asked for at `mark` is open: the database answers again, so
  // an outage that had begun before that ask ends.
  void answered(std::uint64_t mark);
  bool away() const { return away_.load(std::memory_order_acquire); }

private:
  std::shared_ptr<spdlog::logger> logger_;
  std::atomic<std::uint64_t> marks_{0};
  std::atomic<bool> away_{false};
  mutable std::mutex lock_;
  std::uint64_t began_mark_ = 0;
  std::chrono::steady_clock::time_point began_at_;
  long long requests_ = 0, sign_ins_ = 0, tasks_ = 0;
};

// The process's outage notice, on the default logger.
OutageNotice& own_database_outage();

// Whether `e` is the own database away; when it is, a pass of a background
// task put off by it is counted by the process's outage notice (which writes
// the outage's first line with the trace of `e`), so the caller writes no
// line of its own.
bool put_off_by_outage(const std::exception& e);

}  // namespace quorvel::db
