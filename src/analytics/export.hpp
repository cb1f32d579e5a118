// The analytics export entry points: the list of an analytics view and the
// vaccination active-search list, as a CSV of the whole list or a PDF of the
// page on screen, written to a new temporary file (owner-only, removed again
// when writing fails) that the caller sends and removes.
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

// The written file: its path, the download name and the media type.
struct ExportFile {
  std::string path, filename, media_type;
};

const std::vector<Column>& BUSCA_ATIVA_COLUMNS();

// Writes `rows` as `format` ("csv" or "pdf" in any letter case; anything
// else is refused before a file exists). On a failure the file is removed;
// the rows are closed in every case.
ExportFile _make_file(const std::string& title, const std::string& slug, const std::vector<Column>& columns,
                      RowSource& rows, const json& format);

ExportFile export_report(const std::string& base, const json& payload,
                         const std::optional<std::vector<std::string>>& allowed_ines);
ExportFile export_busca_ativa(const std::string& base, const json& payload,
                              const std::optional<std::vector<std::string>>& allowed_ines);

// Removes export files of the temporary folder last changed longer ago than
// `older_than` (left behind by a process that ended while writing one);
// answers how many were removed.
std::size_t sweep_export_leftovers(std::chrono::seconds older_than = std::chrono::minutes(15));

}  // namespace quorvel::analytics
