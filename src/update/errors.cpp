/*
 * Turns failures of the update channel into text for the administrator and into log entries. File
 * errors are worded through one table of causes and thrown as FileError with the system's error
 * nested inside, so the path stays out of the message but can still be logged. administrator_text
 * decides what may be told, and log_operation_failure takes its log level from that same decision.
 */
#include "update/errors.hpp"

#include "platform/http_client.hpp"
#include "platform/log.hpp"

namespace quorvel::update {

namespace {

struct Cause {
  std::errc code;
  const char* text;
};

constexpr Cause CAUSES[] = {
    {std::errc::no_such_file_or_directory, "arquivo ou pasta inexistente"},
    {std::errc::file_exists, "já existe um item com esse nome"},
    {std::errc::not_a_directory, "um arquivo ocupa o lugar de uma pasta"},
    {std::errc::is_a_directory, "uma pasta ocupa o lugar de um arquivo"},
    {std::errc::filename_too_long, "nome longo demais"},
    {std::errc::no_space_on_device, "sem espaço em disco"},
    {std::errc::permission_denied, "permissão negada"},
    {std::errc::operation_not_permitted, "operação não permitida"},
    {std::errc::read_only_file_system, "sistema de arquivos somente para leitura"},
    {std::errc::io_error, "erro de leitura ou gravação no disco"},
    {std::errc::too_many_files_open, "arquivos abertos demais no servidor"},
    {std::errc::too_many_files_open_in_system, "arquivos abertos demais no servidor"},
    {std::errc::directory_not_empty, "pasta não vazia"},
    {std::errc::too_many_symbolic_link_levels, "link simbólico no caminho"},
    {std::errc::file_too_large, "arquivo grande demais"},
};

}  // namespace

std::string file_error_cause(const std::error_code& code) {
  // Comparing with std::errc matches by meaning, so codes of the generic and of the system
  // category both find their row. A code without a row is told by number: EXDEV on Linux gives
  // "código 18".
  for (const Cause& c : CAUSES) {
    if (code == c.code) return c.text;
  }
  return "erro do sistema de arquivos (código " + std::to_string(code.value()) + ")";
}

void throw_file_error(std::error_code code, const std::string& path, const std::string& message) {
  // Thrown and caught at once because throw_with_nested attaches the exception being handled;
  // without one, path and system text would be lost.
  try {
    throw std::system_error(code, path);
  } catch (const std::system_error&) {
    std::throw_with_nested(FileError(code, message));
  }
}

void rethrow_as_file_error(const std::system_error& e, const std::string& message) {
  std::throw_with_nested(FileError(e.code(), message));
}

std::optional<std::string> administrator_text(const std::exception& e) {
  // Must come before the std::system_error test, since FileError derives from it and its own
  // wording would be replaced by the general one.
  if (dynamic_cast<const FileError*>(&e)) return std::string(e.what());
  if (const auto* file = dynamic_cast<const std::system_error*>(&e)) {
    return "Falha de arquivo no servidor de atualização: " + file_error_cause(file->code()) +
           "; os detalhes estão no registro do servidor.";
  }
  if (dynamic_cast<const UpdateError*>(&e) || dynamic_cast<const ContentError*>(&e) ||
      dynamic_cast<const ZipError*>(&e) || dynamic_cast<const HttpStatusError*>(&e) ||
      dynamic_cast<const http_client::Error*>(&e) || dynamic_cast<const ChildProcessError*>(&e)) {
    return std::string(e.what());
  }
  return std::nullopt;
}

void log_operation_failure(const std::exception& e, const char* what) {
  if (dynamic_cast<const UpdateError*>(&e)) return;
  // A full disk has a text for the administrator and is logged as a warning; a std::bad_alloc has
  // none and is logged as an error.
  const auto level = administrator_text(e) ? spdlog::level::warn : spdlog::level::err;
  log::failure(*log::channel("app.update_channel"), level, e, what);
}

}  // namespace quorvel::update
