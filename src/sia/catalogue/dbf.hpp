// The one dBASE III table reader of the SIA catalogue. It works on the whole
// content of a table held in memory, never writes and keeps no state; every
// field is ISO-8859-1 text whatever its type letter. Failures are
// CatalogueError with the fixed texts of the reader ("DBF incompleto.", ...).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::sia {

struct DbfField {
  std::string name;
  std::size_t offset = 0;  // from the start of a record; the first field is at 1
  std::size_t size = 0;
};

struct DbfStructure {
  std::uint32_t count = 0;
  std::size_t header = 0;
  std::size_t record = 0;
  std::vector<DbfField> fields;  // descriptor order
  const DbfField* find(std::string_view name) const;
};

// Checks the header and the field descriptors of a table.
DbfStructure dbf_structure(std::string_view raw);

// Walks the active records of a table and hands `visit` the requested fields
// of each (decoded, trimmed), keeping only records whose `campo_cmp` equals
// `competencia` when it is not empty. `visit` returns false to stop early.
// All structure and field-name checks run before the first delivery.
void linhas_da_competencia(std::string_view raw, const std::string& campo_cmp,
                           const std::vector<std::string>& campos, const std::string& competencia,
                           const std::function<bool(const std::vector<std::string>&)>& visit);

// ISO-8859-1 bytes to UTF-8 (every byte is one character).
std::string latin1_to_utf8(std::string_view bytes);

// ISO-8859-1 bytes to UTF-8, trimmed of the blanks a dBASE field pads with.
std::string dbf_text(std::string_view bytes);

// A competence AAAAMM, year 1900-2100, month 01-12; returns it unchanged or
// throws "Competencia do catalogo deve ser AAAAMM.".
std::string competencia_valida(std::string_view competencia);
// The same rule as a test.
bool competencia_ok(std::string_view competencia);

inline constexpr const char* INSTRUMENTO_BPAI = "02";
inline constexpr const char* INSTRUMENTO_RAAS = "09";

// One procedure of S_PROCED: PA_TPREG, PA_SEXO, PA_IDADEMN, PA_IDADEMX, PA_QTDMAX.
struct RegraProcedimento {
  std::string tpreg, sexo, idade_min, idade_max, qtd_max;
  bool operator==(const RegraProcedimento&) const = default;
};

// Procedures of one competence in the order of their first record.
struct CompetenciaProced {
  std::vector<std::string> ordem;
  std::map<std::string, RegraProcedimento> regras;
};

// Competences in the order the file first names them.
struct ProcedTable {
  std::vector<std::string> ordem;
  std::map<std::string, CompetenciaProced> competencias;
};

// Parses a whole S_PROCED table; never returns an empty result.
ProcedTable parse_s_proced(std::string_view raw);

// Two-character pieces of a PA_TPREG text.
std::set<std::string> instrumentos_da_linha(std::string_view tpreg);
// Whether PA_TPREG holds the two-character piece `instrumento`.
bool tem_instrumento(std::string_view tpreg, std::string_view instrumento);

// The upload check: competence -> procedure codes registrable by RAAS.
std::map<std::string, std::set<std::string>> validar_dbf_bytes(std::string_view raw);

}  // namespace quorvel::sia
