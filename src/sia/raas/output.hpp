// The last check of a RAAS content and the output file: one file per unit
// and competence month ("AA" + CNES + "a." + month extension, no year), in
// ISO-8859-1, under RAAS_OUTPUT_DIR (default <runtime>/exports/raas).
#pragma once

#include <filesystem>
#include <string>

namespace quorvel::sia::raas {

// Throws std::runtime_error naming the first line whose record type or
// length is wrong. An empty content passes.
void validar_conteudo(const std::string& content);

std::string nome_arquivo_raas(const std::string& unidade_cnes, const std::string& cmp_value);

struct ArquivoRaas {
  std::string filename;
  std::filesystem::path output_path;
  std::string content_bytes;
};

// Writes through an owner-only temporary file renamed over the name, so a
// reader never sees a partial file; a later write for the same unit and
// month replaces it.
ArquivoRaas _write_raas_output(const std::string& unidade_cnes, const std::string& cmp_value,
                               const std::string& content);
ArquivoRaas write_raas_output_in(const std::filesystem::path& pasta, const std::string& unidade_cnes,
                                 const std::string& cmp_value, const std::string& content);

}  // namespace quorvel::sia::raas
