// The rule set of one competence: what the client's BDSIA catalogue says about
// its procedures (S_PROCED rules, the four relation tables, the S_CDN domains
// and descriptions, the S_CID codes), held in memory once loaded. Every
// warning is an advisory Portuguese text; nothing here blocks a line.
#pragma once

#include "sia/catalogue/rules.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::sia {

// S_PADET attribute codes the BPA-I and RAAS line warnings look for.
inline constexpr const char* ATRIBUTO_EXIGE_CPF_CNS = "009";
inline constexpr const char* ATRIBUTO_EXIGE_AUTORIZACAO = "036";
inline constexpr const char* ATRIBUTO_EXIGE_SERVICO = "038";
inline constexpr const char* ATRIBUTO_EXIGE_CID = "048";
inline constexpr const char* ATRIBUTO_CPF_OBRIGATORIO = "058";

// An age bound of "999" switches the age check off; a maximum quantity of
// 9999 or more means no limit.
inline constexpr const char* SEM_LIMITE = "999";
inline constexpr long long QTD_SEM_LIMITE = 9999;

// One allowed value of a form field. `servico` and `classificacao` are set for
// the service/classification field only.
struct Opcao {
  std::string valor;
  std::optional<std::string> servico, classificacao;
  std::string texto;
  // {valor, texto} or {valor, servico, classificacao, texto}.
  nlohmann::ordered_json json() const;
};

// The values of one production line the line warnings judge.
struct LinhaParaAvisos {
  std::string pa;
  std::string cbo, srv, clf, cid, sexo;
  std::optional<long long> idade;  // whole years on the day of care
};

// One item of the quantity warnings. Without `competencia` the rule set's own
// competence is used; without `qtd` the quantity is 0.
struct ItemQuantidade {
  std::string chave;
  std::string paciente;  // empty: not identified, not counted
  std::string pa;        // the 10-digit procedure code as the catalogue keys it
  std::optional<long long> qtd;
  std::optional<std::string> competencia;
};

// Read-only after construction; the shared tables are never changed. A null
// table is one that is not loaded (a loaded one is never empty).
class Regras {
public:
  struct Tabelas {
    std::shared_ptr<const Relacao> cbo, servico, cid, atributos;
    std::shared_ptr<const std::set<std::string>> nacionalidades, etnias, cids_oficiais;
    std::shared_ptr<const Textos> textos;
  };

  Regras(std::string competencia, std::string origem, std::shared_ptr<const Dados> dados, Tabelas tabelas = {});

  std::string competencia;  // the competence asked for
  std::string origem;       // the competence whose data are in use
  std::shared_ptr<const Dados> dados;
  std::shared_ptr<const Relacao> cbo, servico, cid, atributos;
  std::shared_ptr<const std::set<std::string>> nacionalidades, etnias, cids_oficiais;
  std::shared_ptr<const Textos> textos;

  // Allowed values of "carater", "origem", "destino" or
  // "servico_classificacao" (of `procedimento`); none when the table behind
  // the field is not loaded. Other fields: "Campo sem lista de valores permitidos.".
  std::optional<std::vector<Opcao>> opcoes(const std::string& campo, const std::string& procedimento = "") const;
  // Names of the checks the loaded tables make possible, in a fixed order.
  std::vector<std::string> conferencias_ativas(const std::string& instrumento = "") const;
  // S_PADET codes of a known procedure; none without S_PADET or for an
  // unknown code.
  std::optional<std::set<std::string>> atributos_do(std::string_view pa) const;
  std::vector<std::string> avisos_de_dominios(std::string_view nacionalidade = "", std::string_view etnia = "") const;
  std::optional<std::string> aviso_de_cid_oficial(std::string_view cid) const;

  // CBO, service/classification, CID-10, age and sex, at most one each.
  std::vector<std::string> avisos_da_linha(const LinhaParaAvisos& linha) const;
  // chave -> warning, for the items of a (patient, procedure, competence)
  // group whose total is over the procedure's maximum.
  std::map<std::string, std::string> avisos_de_quantidade(const std::vector<ItemQuantidade>& itens) const;

private:
  const RegraProcedimento* regra_de(std::string_view pa, std::string& codigo) const;
};

// The rule set of `competencia` from the client's S_PROCED.DBF and the rule
// tables beside it; none without a path or without data for the competence.
std::optional<Regras> carregar_regras(const std::string& competencia,
                                      const std::optional<std::string>& s_proced_do_cliente = std::nullopt);

// Which rule tables the folder holds: cbo, servico, cid, atributos, dominios,
// cid_oficial, in this order. Opens no file.
std::vector<std::pair<std::string, bool>> tabelas_carregadas(const std::optional<std::filesystem::path>& pasta);

// Notes the users need not see: the field-truncation notes of the line
// builders and the labelled provisional-catalogue notice.
bool aviso_oculto(std::string_view aviso);
std::vector<std::string> sem_avisos_ocultos(const std::vector<std::string>& avisos);

}  // namespace quorvel::sia
