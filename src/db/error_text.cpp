#include "db/error_text.hpp"

#include <optional>
#include <utility>

#include "common/user_error.hpp"
#include "db/error.hpp"
#include "platform/http_router.hpp"
#include "platform/log.hpp"

namespace quorvel::db {

bool own_refusal(const std::exception& e) {
  return dynamic_cast<const http::Refusal*>(&e) || dynamic_cast<const common::UserError*>(&e) ||
         dynamic_cast<const common::InvalidValue*>(&e);
}

bool own_database_unavailable(const std::exception& e) {
  const auto* error = dynamic_cast<const DbError*>(&e);
  // A database that does not exist is no outage: waiting does not bring it.
  return error && !error->from_pec() && error->is_server_unavailable() && !error->is_missing_database();
}

bool own_database_away(const std::exception& e) {
  const auto* error = dynamic_cast<const DbError*>(&e);
  return own_database_unavailable(e) && !error->is_authentication_failure();
}

namespace {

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

// The own database cannot be used now (down, restarting, the session lost),
// or its server has no database of the configured name.
std::optional<std::string> own_database_cause(const std::exception& e) {
  if (own_database_unavailable(e)) return std::string(BANCO_PROPRIO_INACESSIVEL);
  const auto* error = dynamic_cast<const DbError*>(&e);
  if (error && !error->from_pec() && error->is_missing_database()) return std::string(BANCO_PROPRIO_AUSENTE);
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
  if (own_database_away(e)) {
    own_database_outage().refused(OutageNotice::Refused::request, &e, form.text);
    return std::string(BANCO_PROPRIO_INACESSIVEL);
  }
  auto cause = pec_cause(e);
  // The own database out of reach is not the user's to mend: an error.
  const auto level = cause ? spdlog::level::warn : spdlog::level::err;
  if (!cause) cause = own_database_cause(e);
  if (!cause) return cause;
  const std::string line = fmt::format("{}: {}", what, log::safe(detail_of(e, form)));
  if (form.detail) logger.log(level, "{}", line);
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
  if (own_database_away(e)) {
    own_database_outage().refused(OutageNotice::Refused::request, &e, text);
    return BANCO_PROPRIO_INACESSIVEL;
  }
  if (own_refusal(e)) shown = e.what();
  else shown = named_cause(e);
  if (!shown) return log::internal_failure(logger, line, e, text);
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

OutageNotice::OutageNotice(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}

void OutageNotice::refused(Refused what, const std::exception* cause, log::ErrorText text) {
  {
    std::lock_guard guard(lock_);
    (what == Refused::sign_in ? sign_ins_ : what == Refused::task ? tasks_ : requests_) += 1;
    if (away_.load(std::memory_order_relaxed)) return;
    began_mark_ = marks_.fetch_add(1, std::memory_order_acq_rel) + 1;
    began_at_ = std::chrono::steady_clock::now();
    away_.store(true, std::memory_order_release);
  }
  // Written outside the lock: refusals meanwhile are only counted.
  const auto logger = logger_ ? logger_ : spdlog::default_logger();
  const std::string line =
      "Banco de dados do Quorvel APS fora do ar ou reiniciando: pedidos e logins recusados ate ele voltar (confira se "
      "o servidor do banco de dados esta ligado)";
  if (!cause) {
    logger->error("{}.", line);
    return;
  }
  log::failure(*logger, spdlog::level::err, *cause,
               line + ". Primeira falha: " + log::safe(text ? text(*cause) : std::string(cause->what())), text);
}

std::uint64_t OutageNotice::asking() { return marks_.fetch_add(1, std::memory_order_acq_rel) + 1; }

void OutageNotice::answered(std::uint64_t mark) {
  if (!away()) return;
  long long requests = 0, sign_ins = 0, tasks = 0;
  std::chrono::steady_clock::duration lasted{};
  {
    std::lock_guard guard(lock_);
    // A connection asked for before the outage began tells nothing of now.
    if (!away_.load(std::memory_order_relaxed) || mark <= began_mark_) return;
    away_.store(false, std::memory_order_release);
    requests = std::exchange(requests_, 0);
    sign_ins = std::exchange(sign_ins_, 0);
    tasks = std::exchange(tasks_, 0);
    lasted = std::chrono::steady_clock::now() - began_at_;
  }
  const auto logger = logger_ ? logger_ : spdlog::default_logger();
  const std::string put_off =
      tasks == 0 ? "" : fmt::format(" {} passo(s) de tarefas em segundo plano adiado(s).", tasks);
  logger->info("Banco de dados do Quorvel APS de volta apos {} s fora do ar: {} pedido(s) e {} login(s) recusados "
               "nesse tempo.{}",
               std::chrono::duration_cast<std::chrono::seconds>(lasted).count(), requests, sign_ins, put_off);
}

OutageNotice& own_database_outage() {
  // Never destroyed: threads still answering while the process exits may count.
  static auto* outage = new OutageNotice();
  return *outage;
}

bool put_off_by_outage(const std::exception& e) {
  if (!own_database_away(e)) return false;
  own_database_outage().refused(OutageNotice::Refused::task, &e);
  return true;
}

}  // namespace quorvel::db
