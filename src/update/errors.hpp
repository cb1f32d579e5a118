// The kinds of failure the update channel tells apart: its own refusals
// (UpdateError, one Portuguese message for the administrator), file errors of
// the system (std::system_error, a missing file among them; FileError when the
// channel has put them in its own words), content errors (text that is not
// JSON, an unusable date) and damaged archives (ZipError).
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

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

// A file error in the channel's words: what is wrong with the package, or
// which of the channel's files could not be read or written and why, with no
// server path and none of the system's own text. The system's error, path
// and text, is nested in it for the log (throw_file_error, rethrow_as_file_error).
// Still a std::system_error with the system's code, so whoever tells file
// errors apart (a missing file) keeps doing so.
class FileError : public std::system_error {
public:
  FileError(std::error_code code, std::string message) : std::system_error(code), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

private:
  std::string message_;
};

// The cause of a file error as the administrator reads it ("sem espaço em
// disco"), without a path.
std::string file_error_cause(const std::error_code& code);
// Throws FileError(code, message) with the system's error on `path` nested in it.
[[noreturn]] void throw_file_error(std::error_code code, const std::string& path, const std::string& message);
// Inside a handler of the system error `e`: throws FileError(e's code, message)
// with `e` nested in it.
[[noreturn]] void rethrow_as_file_error(const std::system_error& e, const std::string& message);

// What the administrator is told of a failure of a download or an apply,
// in the channel's own words: the text of a refusal, of a damaged package or
// manifest, of a file error, of a failure of the release server or the HTTP
// client, of a child process's exit status. A file error the channel did not
// put in its own words is told by its cause alone: its path and the system's
// text are the log's. None for any other failure (a library's or a fault's
// own text), which is the server's to log.
std::optional<std::string> administrator_text(const std::exception& e);
// A failure that ends a download or an apply, on the update channel's log
// with its trace (the paths and the system's text of a file error among
// them): at warning when the administrator is told about it, at error
// otherwise. The channel's own refusals are not logged.
void log_operation_failure(const std::exception& e, const char* what);
// What the status record says of such another failure.
inline constexpr const char* UNEXPECTED_FAILURE = "Falha inesperada do servidor; os detalhes estão no registro do servidor.";

inline bool is_not_found(const std::system_error& e) {
  return e.code() == std::errc::no_such_file_or_directory;
}

}  // namespace quorvel::update
