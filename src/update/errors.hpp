// The kinds of failure the update channel tells apart: its own refusals
// (UpdateError, one Portuguese message for the administrator), file errors of
// the system (std::system_error, a missing file among them), content errors
// (text that is not JSON, an unusable date) and damaged archives (ZipError).
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quorvel::update {

class UpdateError : public std::runtime_error {
public:
  explicit UpdateError(const std::string& message) : std::runtime_error(message) {}
};

class ContentError : public std::runtime_error {
public:
  explicit ContentError(const std::string& message) : std::runtime_error(message) {}
};

// A damaged or unsupported package archive or entry (not a ZIP archive, a
// member longer or shorter than it declares, a CRC-32 mismatch, an encrypted
// member).
class ZipError : public std::runtime_error {
public:
  explicit ZipError(const std::string& message) : std::runtime_error(message) {}
};

// An answer of the release server with a status the channel does not take
// (404 and the 4xx/5xx family): the HTTP failure the callers tell apart.
class HttpStatusError : public std::runtime_error {
public:
  HttpStatusError(long status, const std::string& message) : std::runtime_error(message), status_(status) {}
  long status() const { return status_; }

private:
  long status_;
};

// A child process that ended with a non-zero status.
class ChildProcessError : public std::runtime_error {
public:
  explicit ChildProcessError(const std::string& message) : std::runtime_error(message) {}
};

// A child process that did not end within its time limit.
class ChildTimeout : public std::runtime_error {
public:
  explicit ChildTimeout(const std::string& message) : std::runtime_error(message) {}
};

// What the administrator is told of a failure of a download or an apply,
// in the channel's own words: the text of a refusal, of a damaged package or
// manifest, of a file error, of a failure of the release server or the HTTP
// client, of a child process's exit status. None for any other failure (a
// library's or a fault's own text), which is the server's to log.
std::optional<std::string> administrator_text(const std::exception& e);
// What the status record says of such another failure.
inline constexpr const char* UNEXPECTED_FAILURE = "Falha inesperada do servidor; os detalhes estão no registro do servidor.";

inline bool is_not_found(const std::system_error& e) {
  return e.code() == std::errc::no_such_file_or_directory;
}

}  // namespace quorvel::update
