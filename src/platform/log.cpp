/*
 * Makes values fit for a log line and ties logged failures to the answers given for them. A value
 * is first masked where its digits have certain shapes or lengths, then escaped so that it cannot
 * break the line. The internal_* functions draw a reference, log it beside the cause and return a
 * text that carries the reference but not the cause; those given an exception log through failure,
 * which adds its trace.
 */
#include "platform/log.hpp"

#include <cstdint>
#include <cstdio>
#include <random>

#include "platform/utf8.hpp"

namespace quorvel::log {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Length of a CPF written as 000.000.000-00 at s[i], or 0.
std::size_t punctuated_cpf(std::string_view s, std::size_t i) {
  static constexpr std::string_view shape = "ddd.ddd.ddd-dd";
  if (i + shape.size() > s.size()) return 0;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    const char c = s[i + k];
    if (shape[k] == 'd' ? !digit(c) : c != shape[k]) return 0;
  }
  if (i + shape.size() < s.size() && digit(s[i + shape.size()])) return 0;
  return shape.size();
}

// Takes 11 bare digits: 12345678901 becomes ***.456.789-**. For the punctuated form safe drops the
// dots and the dash first, so both forms give the same mask.
std::string cpf_mask(std::string_view digits) {
  return "***." + std::string(digits.substr(3, 3)) + "." + std::string(digits.substr(6, 3)) + "-**";
}

void escape_into(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // A length of 0 sends the byte on to the switch, which writes it in hex (0xff as \xff);
    // otherwise the whole character is copied unchanged.
    const std::size_t len = c >= 0x80 ? utf8::sequence_length(s, i) : 1;
    if (c >= 0x80 && len > 0) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\\': out.append("\\\\"); break;
      default:
        if (c < 0x20 || c == 0x7f || c >= 0x80) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out.append(hex);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
}

}  // namespace

std::shared_ptr<spdlog::logger> channel(const std::string& name) {
  auto l = spdlog::get(name);
  if (l) return l;
  try {
    // The clone writes to the default logger's sinks and starts with its level. register_logger
    // throws when the name is already taken.
    l = spdlog::default_logger()->clone(name);
    spdlog::register_logger(l);
  } catch (...) {
    // Another thread registered the name first: use its logger.
    l = spdlog::get(name);
    if (!l) l = spdlog::default_logger();
  }
  return l;
}

std::string safe(std::string_view value) {
  std::string masked;
  masked.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    if (!digit(value[i]) || (i > 0 && digit(value[i - 1]))) {
      masked.push_back(value[i++]);
      continue;
    }
    if (const std::size_t len = punctuated_cpf(value, i)) {
      const std::string_view p = value.substr(i, len);
      masked += cpf_mask(std::string(p.substr(0, 3)) + std::string(p.substr(4, 3)) + std::string(p.substr(8, 3)));
      i += len;
      continue;
    }
    // The whole run is taken because its exact length decides: 11 digits keep the middle six, 15
    // become asterisks, other lengths pass unchanged.
    std::size_t end = i;
    while (end < value.size() && digit(value[end])) ++end;
    const std::string_view run = value.substr(i, end - i);
    if (run.size() == 11) {
      masked += cpf_mask(run);
    } else if (run.size() == 15) {
      masked.append(15, '*');
    } else {
      masked.append(run);
    }
    i = end;
  }
  std::string out;
  out.reserve(masked.size());
  // Escaping comes after masking: a 0x01 byte written as \x01 before 11 digits would turn them
  // into a run of 13, which is not masked.
  escape_into(out, masked);
  return out;
}

namespace {

std::string fresh_reference() {
  // One generator per thread, so drawing a reference needs no lock.
  static thread_local std::mt19937 random{std::random_device{}()};
  char reference[16];
  std::snprintf(reference, sizeof reference, "%08x", static_cast<std::uint32_t>(random()));
  return reference;
}

std::string internal_answer(const std::string& reference) { return "erro interno (ref. " + reference + ")"; }

}  // namespace

std::string internal_error(spdlog::logger& logger, std::string_view what, std::string_view detail) {
  const std::string reference = fresh_reference();
  logger.error("{}: {} (ref={})", what, safe(detail), reference);
  return internal_answer(reference);
}

std::string internal_error(spdlog::logger& logger, std::string_view what, std::string_view detail,
                           const std::exception& e, ErrorText text) {
  const std::string reference = fresh_reference();
  failure(logger, spdlog::level::err, e, fmt::format("{}: {} (ref={})", what, safe(detail), reference), text);
  return internal_answer(reference);
}

// The message is logged as given, without the masking and escaping that internal_error applies to
// its detail.
std::string internal_failure(spdlog::logger& logger, std::string_view message, const std::exception& e,
                             ErrorText text) {
  const std::string reference = fresh_reference();
  failure(logger, spdlog::level::err, e, fmt::format("{} (ref={})", message, reference), text);
  return internal_answer(reference);
}

void failure(spdlog::logger& logger, spdlog::level::level_enum level, const std::exception& e,
             std::string_view message, ErrorText text) {
  // The trace's names are read from the symbol tables only when the line is written.
  if (!logger.should_log(level)) return;
  // The message is passed as an argument, so braces in it are not read as format fields.
  logger.log(level, "{}\n{}", message, failure_trace(e, text));
}

}  // namespace quorvel::log
