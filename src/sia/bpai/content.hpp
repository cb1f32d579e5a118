// The BPA-I file of one generation: the header and one line per eligible
// row numbered into sheets of 99, the self-check of the finished text, the
// diagnostic figures returned with it (patients, lines without a valid CPF,
// warnings counted by motive), and the write of the file into the BPA-I
// output folder.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sia/catalogue/rule_set.hpp"

namespace quorvel::sia {

// The SIGTAP catalogue of one competence as the BPA-I lines see it.
struct CatalogoBpai {
  std::set<std::string> elegiveis;  // procedure codes of instrument "02"
  std::shared_ptr<const Regras> regras;
  std::string aviso;
};

// Line competence (YYYYMM) -> its catalogue.
using CatalogoDasLinhas = std::map<std::string, CatalogoBpai>;

// Blocking motives of a row (defined with the line checks): empty when its
// procedure belongs to instrument "02" in the catalogue of its competence
// (or no catalogue serves it).
std::vector<std::string> motivos_de_elegibilidade(const nlohmann::ordered_json& row, const std::string& cmp_value,
                                                  const CatalogoDasLinhas& catalogo);

struct ConteudoBpa {
  std::string content;  // UTF-8 text; ASCII by construction
  long long total_linhas = 0;
  long long ignorados = 0;  // always 0: the caller counts the ineligible rows
  nlohmann::ordered_json alertas = nlohmann::ordered_json::array();
  nlohmann::ordered_json diagnostico;
};

// Throws common::HttpError 422 beyond 999 sheets; layout and self-check
// failures propagate as std::runtime_error and nothing is returned.
ConteudoBpa gerar_conteudo_bpa(const nlohmann::ordered_json& config, const std::vector<nlohmann::ordered_json>& rows,
                               const std::string& cmp_value, const CatalogoDasLinhas& catalogo);

// Motives counted over items {motivos, paciente}: largest total first, ties
// in the order first seen, at most five example names each.
nlohmann::ordered_json resumo_glosas(const nlohmann::ordered_json& alertas_detalhe);

// Throws std::runtime_error on the first record that does not fit.
void validar_conteudo_gerado(const std::string& content);

// The content as ISO-8859-1 bytes, "?" for a character outside that code page.
std::string bytes_latin1(const std::string& content);

std::string safe_filename_part(const nlohmann::ordered_json& value);
std::string nome_arquivo_bpa(const std::string& cliente, const std::string& cmp_value, const std::string& suffix = "",
                             const std::string& unidade_cnes = "");

struct ArquivoBpa {
  std::string nome;
  std::filesystem::path caminho;
  std::string bytes;
};

// Writes the file into the BPA-I output folder (BPA_OUTPUT_DIR, else
// <runtime>/exports/bpai), created when missing. The bytes go to a unique
// owner-only temporary file in the same folder, are synced and renamed over
// the name, so a reader never sees a mixed or partial file.
ArquivoBpa _write_bpa_output(const std::string& cliente, const std::string& cmp_value, const std::string& content,
                             const std::string& suffix = "", const std::string& unidade_cnes = "");
// The same into a given folder.
ArquivoBpa write_bpa_output_in(const std::filesystem::path& pasta, const std::string& cliente,
                               const std::string& cmp_value, const std::string& content,
                               const std::string& suffix = "", const std::string& unidade_cnes = "");

}  // namespace quorvel::sia
