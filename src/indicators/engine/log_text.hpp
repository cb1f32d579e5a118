// The text of an error as the engine's log writes it. A database error
// answered by the server names its SQLSTATE and the constraint (or column) it
// concerns, never its message: the server's text can carry the values of a
// row (a key, a document, a name). Any other error is written as its text,
// escaped as log::safe() escapes a value (documents masked).
//
// A failure line of the engine is written with its trace on the lines after
// it, each text of the trace in this same form:
//   log_error(e, "Erro ao processar {}: {}", label, error_log_text(e));
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

namespace quorvel::indicators {

std::string error_log_text(const std::exception& e);

// The same before escaping, for a writer that escapes what it writes
// (log::internal_error, a trace).
std::string error_log_detail(const std::exception& e);

// The trace of `e` (log::failure_trace) with its texts as error_log_detail gives them.
std::string error_log_trace(const std::exception& e);

// Writes `message` at `level` on the engine's logger, the trace of `e`
// (error_log_trace) on the lines after it.
void log_failure(spdlog::level::level_enum level, const std::exception& e, std::string_view message);

template <typename... Args>
void log_error(const std::exception& e, fmt::format_string<Args...> format, Args&&... args) {
  log_failure(spdlog::level::err, e, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void log_warning(const std::exception& e, fmt::format_string<Args...> format, Args&&... args) {
  log_failure(spdlog::level::warn, e, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quorvel::indicators
