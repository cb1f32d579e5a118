// Reading a stored catalogue: the upload checks of the relation, domain and
// CID-10 tables, their cached readers for a published version, and the
// competence lookup over a stored S_PROCED.DBF (parsed once per path and
// modification time, at most 8 files kept).
#pragma once

#include "sia/catalogue/dbf.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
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
inline constexpr const char* TABELA_SERVICO_CLASSIFICACAO = "06";

// Option field of the production forms to the S_CDN domain that lists its values.
const std::vector<std::pair<std::string, std::string>>& opcoes_de_dominio();
// The S_CDN domains whose descriptions are kept: the option domains and "06".
const std::set<std::string>& tabelas_com_texto();

// Procedure identifier (9 digits) to the value tuples a relation table admits
// for it in one competence.
using Relacao = std::unordered_map<std::string, std::set<std::vector<std::string>>>;
// Domain code to its item codes ("31" and "58" only).
using Dominios = std::map<std::string, std::set<std::string>>;
// Domain code to (item code to description), domains of tabelas_com_texto().
using Textos = std::map<std::string, std::map<std::string, std::string>>;
// Procedure code (10 digits) to its S_PROCED rule, for one competence.
using Dados = std::map<std::string, RegraProcedimento>;

struct CamposRelacao {
  const char* tabela;
  const char* competencia;
  std::vector<std::string> chaves;
};
// The four relation tables, in order: competence field and key fields.
const std::vector<CamposRelacao>& campos_relacao();

// The rows of the newest competence of a relation table, gathered while the
// table is checked.
struct RelacaoRecente {
  std::string competencia;
  Relacao linhas;
};

// The competences a relation table holds; refuses one outside `competencias`
// when that set is given. With `recente`, also gathers its newest competence.
std::set<std::string> validar_relacao_bytes(std::string_view raw, const std::string& tabela,
                                            const std::optional<std::set<std::string>>& competencias = std::nullopt,
                                            RelacaoRecente* recente = nullptr);
// Item sets of the nationality and ethnicity domains of S_CDN.DBF.
std::map<std::string, std::set<std::string>> validar_dominios_bytes(std::string_view raw);
// The CID-10 codes of S_CID.DBF, upper-cased.
std::set<std::string> validar_cids_bytes(std::string_view raw);
// Descriptions of the option and service/classification domains of S_CDN.DBF.
Textos validar_textos_bytes(std::string_view raw);

// Cached readers of the tables of a published version, keyed by path text and
// modification time in nanoseconds (LRU: 24 relation maps, 8 of each other).
// The shared results are never changed after they are built.
std::shared_ptr<const Relacao> relacao(const std::string& caminho, std::int64_t mtime_ns, const std::string& competencia,
                                       const std::string& tabela);
std::shared_ptr<const Dominios> dominios_do_arquivo(const std::string& caminho, std::int64_t mtime_ns);
std::shared_ptr<const Textos> textos_do_arquivo(const std::string& caminho, std::int64_t mtime_ns);
std::shared_ptr<const std::set<std::string>> cids_do_arquivo(const std::string& caminho, std::int64_t mtime_ns);
// What a publication already read of the files it has just written, kept for
// their first readers: the relation rows of `competencia` (none unless the
// gathered competence is that one), the domains, the CID-10 codes.
void lembrar_relacao(const std::string& caminho, std::int64_t mtime_ns, const std::string& tabela,
                     const std::string& competencia, RelacaoRecente recente);
void lembrar_dominios(const std::string& caminho, std::int64_t mtime_ns, Dominios dominios);
void lembrar_cids(const std::string& caminho, std::int64_t mtime_ns, std::set<std::string> cids);

// A readable form of an upper-case catalogue description: blanks collapsed,
// words lower-cased but for the known acronyms, the first letter capitalised.
std::string texto_legivel(std::string_view texto);
// The value of a text of digits only (blanks around it allowed), else none.
std::optional<long long> inteiro(std::string_view texto);

// Competences of a stored S_PROCED.DBF with recognised procedures, ascending.
std::vector<std::string> competencias_do_dbf(const std::string& caminho);
// An S_PROCED table as its readers use it.
struct ProcedLido;
std::shared_ptr<const ProcedLido> preparar_s_proced(ProcedTable tabela);
// Keeps the already prepared S_PROCED table of a file just written, so its
// first reader does not parse the same bytes again.
void lembrar_s_proced(const std::string& caminho, std::shared_ptr<const ProcedLido> lido);
// The latest competence of the table not after `competencia` with any
// procedure; empty when none or no path.
std::string competencia_com_dados(const std::string& competencia, const std::optional<std::string>& extra_path);
// The procedure rules of one competence of the table (the cached map; empty
// when the competence is not in it or there is no path). Never null.
std::shared_ptr<const Dados> dados_dos_procedimentos(const std::string& competencia_origem,
                                                     const std::optional<std::string>& extra_path);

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
