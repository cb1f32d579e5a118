// Reading a stored catalogue: the upload checks of the relation, domain and
// CID-10 tables, and the competence lookup over a stored S_PROCED.DBF (parsed
// once per path and modification time, at most 8 files kept).
#pragma once

#include "sia/catalogue/dbf.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::sia {

inline constexpr const char* TABELA_CBO = "S_PACBO.DBF";
inline constexpr const char* TABELA_SERVICO = "S_PASRV.DBF";
inline constexpr const char* TABELA_CID = "S_PACID.DBF";
inline constexpr const char* TABELA_ATRIBUTOS = "S_PADET.DBF";
inline constexpr const char* TABELA_DOMINIOS = "S_CDN.DBF";
inline constexpr const char* TABELA_CID_OFICIAL = "S_CID.DBF";
inline constexpr const char* DOMINIO_NACIONALIDADE = "31";
inline constexpr const char* DOMINIO_ETNIA = "58";

struct CamposRelacao {
  const char* tabela;
  const char* competencia;
  std::vector<std::string> chaves;
};
// The four relation tables, in order: competence field and key fields.
const std::vector<CamposRelacao>& campos_relacao();

// The competences a relation table holds; refuses one outside `competencias`
// when that set is given.
std::set<std::string> validar_relacao_bytes(std::string_view raw, const std::string& tabela,
                                            const std::optional<std::set<std::string>>& competencias = std::nullopt);
// Item sets of the nationality and ethnicity domains of S_CDN.DBF.
std::map<std::string, std::set<std::string>> validar_dominios_bytes(std::string_view raw);
// The CID-10 codes of S_CID.DBF, upper-cased.
std::set<std::string> validar_cids_bytes(std::string_view raw);

// Competences of a stored S_PROCED.DBF with recognised procedures, ascending.
std::vector<std::string> competencias_do_dbf(const std::string& caminho);
// The effective competence: the latest not after `competencia` with
// procedures of the instrument; empty when none or no path.
std::string competencia_do_catalogo(const std::string& instrumento, const std::string& competencia,
                                    const std::optional<std::string>& extra_path);
std::set<std::string> procedimentos_do_instrumento(const std::string& instrumento, const std::string& competencia,
                                                   const std::optional<std::string>& extra_path);
bool catalogo_disponivel_em(const std::string& instrumento, const std::string& competencia,
                            const std::optional<std::string>& extra_path);
std::string aviso_do_catalogo_em(const std::string& instrumento, const std::string& competencia,
                                 const std::optional<std::string>& extra_path, const std::string& rotulo = "");

}  // namespace quorvel::sia
