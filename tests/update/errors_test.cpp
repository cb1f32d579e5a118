// What the administrator is told of each kind of failure: a file error the
// channel did not word itself is told by its cause alone, never by its path
// or the system's text, which stay in the nested error for the log.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "update/errors.hpp"

namespace quorvel::update {
namespace {

const char* const SERVER_PATH = "/srv/quorvel/ProgramData/eSUSQuorvelUpdates/extracted/app/x";

TEST(UpdateErrors, TheAdministratorIsToldTheCauseNeverThePathOrTheSystemsText) {
  namespace fs = std::filesystem;
  const auto told = [](auto&& make) -> std::optional<std::string> {
    try {
      make();
    } catch (const std::exception& e) {
      return administrator_text(e);
    }
    return "nothing thrown";
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<std::string> text;
  };
  const std::string tail = "; os detalhes estão no registro do servidor.";
  const std::vector<Case> cases = {
      {"a full disk",
       [] {
         throw fs::filesystem_error("cannot create directories", SERVER_PATH,
                                    std::make_error_code(std::errc::no_space_on_device));
       },
       "Falha de arquivo no servidor de atualização: sem espaço em disco" + tail},
      {"no permission", [] { throw std::system_error(EACCES, std::generic_category(), SERVER_PATH); },
       "Falha de arquivo no servidor de atualização: permissão negada" + tail},
      {"a cause without words of its own", [] { throw std::system_error(EXDEV, std::generic_category(), SERVER_PATH); },
       "Falha de arquivo no servidor de atualização: erro do sistema de arquivos (código 18)" + tail},
      {"worded by the channel",
       [] {
         throw_file_error(std::make_error_code(std::errc::no_such_file_or_directory), SERVER_PATH,
                          "manifest.json ausente no pacote.");
       },
       "manifest.json ausente no pacote."},
      {"a refusal", [] { throw UpdateError("Pacote contém link simbólico."); }, "Pacote contém link simbólico."},
      {"a damaged archive", [] { throw ZipError("O pacote não é um arquivo ZIP."); }, "O pacote não é um arquivo ZIP."},
      {"a fault of the server", [] { throw std::runtime_error("vector::_M_range_check"); }, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(told(c.make), c.text) << c.name;
}

TEST(UpdateErrors, AWordedFileErrorKeepsTheSystemsCodeAndCarriesTheOriginalForTheLog) {
  try {
    throw_file_error(std::make_error_code(std::errc::not_a_directory), SERVER_PATH, "Arquivo no lugar de uma pasta.");
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::not_a_directory);
    EXPECT_STREQ(e.what(), "Arquivo no lugar de uma pasta.");
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "nothing nested";
    } catch (const std::system_error& original) {
      EXPECT_EQ(std::string(original.what()),
                std::string(SERVER_PATH) + ": " + std::generic_category().message(ENOTDIR));
    }
  }
}

}  // namespace
}  // namespace quorvel::update
