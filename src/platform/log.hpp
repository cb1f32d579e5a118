// Named log channels over spdlog, and the form in which a value that came
// with a request may be written to a log.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "platform/failure_trace.hpp"

namespace quorvel::log {

// The logger `name`: a clone of the default logger, registered on first use
// (the default logger itself when no clone can be had).
std::shared_ptr<spdlog::logger> channel(const std::string& name);

// A value from a request, safe to put in a log line: control characters,
// backslashes and bytes that are not UTF-8 are escaped (\n, \r, \t, \\,
// \xNN), so a value can never start a forged line; digit runs as long as a
// CPF (11 digits, bare or as 000.000.000-00) are masked as "***.456.789-**",
// and runs as long as a CNS (15 digits) become 15 asterisks.
std::string safe(std::string_view value);

// Logs "<what>: <detail> (ref=<reference>)" at error level on `logger`, the
// detail escaped as safe() does, under a fresh random reference, and gives
// the text an answer shows instead of the detail: "erro interno (ref.
// <reference>)". Database and service error texts stay in the log.
std::string internal_error(spdlog::logger& logger, std::string_view what, std::string_view detail);

// The same for the failure `e`, whose trace (failure_trace, each text as
// `text` gives it) follows on the lines after the line.
std::string internal_error(spdlog::logger& logger, std::string_view what, std::string_view detail,
                           const std::exception& e, ErrorText text = nullptr);

// Logs "<message> (ref=<reference>)" at error level on `logger` under a fresh
// reference, the trace of `e` (each text as `text` gives it) on the lines
// after it, and gives the answer's text "erro interno (ref. <reference>)":
// for a caller whose line is its own sentence and whose detail is the trace.
std::string internal_failure(spdlog::logger& logger, std::string_view message, const std::exception& e,
                             ErrorText text = nullptr);

// A failure line: writes `message` at `level` on `logger` as one entry whose
// first line is the message and whose following lines are the trace of `e`
// (failure_trace, each text as `text` gives it). The message is written as it
// is: values from a request go in through safe().
void failure(spdlog::logger& logger, spdlog::level::level_enum level, const std::exception& e,
             std::string_view message, ErrorText text = nullptr);

// failure() at error level, the message formatted as spdlog formats one:
//   log::error_with_trace(*logger, e, "Falha ao cadastrar usuario (clientes={} perfil={})", ids, profile);
template <typename... Args>
void error_with_trace(spdlog::logger& logger, const std::exception& e, fmt::format_string<Args...> format,
                      Args&&... args) {
  failure(logger, spdlog::level::err, e, fmt::format(format, std::forward<Args>(args)...));
}

// The same at warning level.
template <typename... Args>
void warn_with_trace(spdlog::logger& logger, const std::exception& e, fmt::format_string<Args...> format,
                     Args&&... args) {
  failure(logger, spdlog::level::warn, e, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quorvel::log
