// Named log channels over spdlog, and the form in which a value that came
// with a request may be written to a log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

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

}  // namespace quorvel::log
