// The analytics export entry points: the list of an analytics view and the
// vaccination active-search list, as a CSV of the whole list or a PDF of the
// page on screen, written to a temporary file that has no name from its
// creation (owner-only, nothing of it in any folder however the process
// ends), held open for the caller to send and freed when it is closed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/export_rows.hpp"

namespace quorvel::analytics {

inline constexpr const char* ESCOLHA_FORMATO = "Escolha CSV ou PDF para exportar.";
inline constexpr const char* RESUMO_SEM_LISTA = "O resumo de produção não tem uma lista individual para exportar.";
inline constexpr const char* PONTO_SEM_EXPORTACAO =
    "O Relatório de ponto apresenta apenas quantidades, sem fichas para exportar.";
inline constexpr const char* EXPORT_FILE_PREFIX = "esus-quorvel-inteligencia-";
inline constexpr const char* BUSCA_ATIVA_TITULO = "Busca ativa de vacinação";

// The written file: its open descriptor (owned: closed with the object,
// which frees the file), the download name and the media type.
class ExportFile {
public:
  ExportFile(int fd, std::string filename, std::string media_type) noexcept;
  ~ExportFile();
  ExportFile(ExportFile&& other) noexcept;
  ExportFile& operator=(ExportFile&& other) noexcept;
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;

  int fd() const { return fd_; }
  std::string filename, media_type;

private:
  int fd_ = -1;
};

const std::vector<Column>& BUSCA_ATIVA_COLUMNS();

// Writes `rows` as `format` ("csv" or "pdf" in any letter case; anything
// else is refused before a file exists). On a failure the file is closed
// (and so gone); the rows are closed in every case.
ExportFile _make_file(const std::string& title, const std::string& slug, const std::vector<Column>& columns,
                      RowSource& rows, const json& format);

ExportFile export_report(const std::string& base, const json& payload,
                         const std::optional<std::vector<std::string>>& allowed_ines);
ExportFile export_busca_ativa(const std::string& base, const json& payload,
                              const std::optional<std::vector<std::string>>& allowed_ines);

// Removes export files of the temporary folder last changed longer ago than
// `older_than` (left by versions that wrote the export under a name, when
// their process ended while writing one); answers how many were removed.
std::size_t sweep_export_leftovers(std::chrono::seconds older_than = std::chrono::minutes(15));

}  // namespace quorvel::analytics
