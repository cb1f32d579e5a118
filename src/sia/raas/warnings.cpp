/*
 * Builds the warning texts of RAAS rows, without changing the rows. avisos_da_linha starts from
 * the row's motives, appends the checks written here, adds the texts stored in the row and the
 * rule warnings without repeats, and filters the finished list at the end. The rules come as a
 * Regras pointer, which a caller can get through regras_do_catalogo; with a null pointer the rule
 * checks are skipped and the others still run. Quantity warnings stand apart in
 * avisos_de_quantidade because they are judged over a list of rows, and they come back keyed by
 * row position.
 */
#include "sia/raas/warnings.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "sia/catalogue/store.hpp"
#include "sia/raas/catalogue.hpp"
#include "sia/raas/motives.hpp"
#include "sia/raas/values.hpp"

namespace quorvel::sia::raas {

namespace {

using Json = nlohmann::ordered_json;

const Json& campo(const Json& row, const char* key) { return campo_de(row, key); }
// White space around a value is dropped, so a field holding only blanks counts as empty in the
// checks below.
std::string aparado(const Json& row, const char* key) { return common::strip(texto_ou_vazio(campo(row, key))); }

// Tests the form only: "202613" passes, so a caller that needs a real month has to check it
// separately.
bool seis_digitos(const std::string& s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// With `exato` the text must have exactly `largura` digits; otherwise `largura` is the most it may
// have.
struct Numerico {
  const char* chave;
  std::size_t largura;
  bool exato;
};

const std::vector<Numerico>& campos_numericos() {
  static const std::vector<Numerico> lista = {
      {"cnes_unidade", 7, true},  {"profissional_cns", 15, true},    {"cns_paciente", 15, true},
      {"qtd", 6, false},          {"nacionalidade", 3, false},       {"etnia", 4, false},
      {"prontuario", 10, false},  {"nu_telefone_celular", 11, false}, {"nu_celular", 11, false},
      {"servico", 3, false},      {"classificacao", 3, false},
  };
  return lista;
}

// Keys with the warning given when the trimmed field is empty. List order is the order of the
// warnings, and avisos_da_linha skips `servico` and `classificacao` when it has the procedure's
// attributes.
const std::vector<std::pair<const char*, const char*>>& obrigatorios() {
  static const std::vector<std::pair<const char*, const char*>> lista = {
      {"no_cidadao", "Nome do paciente ausente: sujeito a critica no RAAS"},
      {"nu_telefone_celular", "Telefone do paciente nao informado: sujeito a critica no RAAS"},
      {"dest_paciente", "Destino do paciente nao informado: sujeito a critica no RAAS"},
      {"cid_principal", "CID principal ausente: sujeito a critica no RAAS"},
      {"autorizacao", "Numero de autorizacao ausente: sujeito a critica no RAAS"},
      {"motivo_saida", "Motivo de saida/permanencia nao informado; distinto do destino"},
      {"origem_paciente", "Origem do paciente nao informada"},
      {"no_mae", "Nome da mae nao informado"},
      {"no_responsavel", "Responsavel nao informado"},
      {"nacionalidade", "Pais de nascimento nao informado"},
      {"carater_atendimento", "Carater do atendimento nao informado"},
      {"servico", "Servico da acao nao informado; conferir com SIGTAP e CNES"},
      {"classificacao", "Classificacao da acao nao informada; conferir com SIGTAP e CNES"},
  };
  return lista;
}

// The caller's competence wins, then the row's two fields in the order listed, and last the year
// and month of the procedure date: "2024-03-15" becomes "20240315" and gives "202403". An
// unreadable date gives "".
std::string competencia_do_aviso(const Json& row, const std::string& cmp_value) {
  if (!cmp_value.empty()) return cmp_value;
  for (const char* k : {"_competencia_origem", "competencia"}) {
    if (!falso(campo(row, k))) return common::to_text(campo(row, k));
  }
  return date_yyyymmdd(campo(row, "data_procedimento")).substr(0, 6);
}

// Keeps the first appearance and its position. The search is linear, which suits the short list of
// one row.
void sem_repetir(std::vector<std::string>& lista, const std::string& texto) {
  if (std::find(lista.begin(), lista.end(), texto) == lista.end()) lista.push_back(texto);
}

}  // namespace

// Returns before asking the catalogue when the client is empty or the competence is not six
// digits. The month is not checked here.
std::optional<Regras> regras_do_catalogo(const std::string& cliente, const std::string& cmp_value) {
  if (cliente.empty() || !seis_digitos(cmp_value)) return std::nullopt;
  return regras(cliente, cmp_value);
}

std::vector<std::string> avisos_de_conferencia(const Json& row, const Regras* r) {
  if (r == nullptr) return {};
  LinhaParaAvisos linha;
  linha.pa = texto_ou_vazio(campo(row, "procedimento_codigo"));
  linha.cbo = texto_ou_vazio(campo(row, "cbo_codigo"));
  linha.srv = texto_ou_vazio(campo(row, "servico"));
  linha.clf = texto_ou_vazio(campo(row, "classificacao"));
  linha.sexo = texto_ou_vazio(campo(row, "sexo_sg"));
  // The age is set only when both dates can be read; otherwise `idade` keeps the default of
  // LinhaParaAvisos.
  if (auto idade = _idade_em(campo(row, "data_nascimento"), campo(row, "data_procedimento"))) linha.idade = *idade;
  std::vector<std::string> out = r->avisos_da_linha(linha);
  // Ethnicity is handed to the domain check only for race "05"; for any other race an empty text
  // goes in its place, whatever the row holds.
  const bool indigena = normalize_raca(campo(row, "co_raca_cor")) == "05";
  for (auto& a : r->avisos_de_dominios(texto_ou_vazio(campo(row, "nacionalidade")),
                                       indigena ? texto_ou_vazio(campo(row, "etnia")) : std::string())) {
    out.push_back(std::move(a));
  }
  // An absent principal CID is not looked up here, because avisos_da_linha already warns about it
  // through obrigatorios.
  if (!falso(campo(row, "cid_principal"))) {
    if (auto a = r->aviso_de_cid_oficial(texto_ou_vazio(campo(row, "cid_principal")))) out.push_back(*a);
  }
  return out;
}

std::map<std::size_t, std::string> avisos_de_quantidade(const std::vector<Json>& linhas, const Regras* r) {
  if (r == nullptr) return {};
  std::vector<ItemQuantidade> itens;
  for (std::size_t i = 0; i < linhas.size(); ++i) {
    const Json& row = linhas[i];
    ItemQuantidade item;
    // The row's position travels as text in `chave` and is turned back into a number below, so the
    // key must remain a plain decimal index.
    item.chave = std::to_string(i);
    item.paciente = patient_key(row);
    item.pa = only_digits(campo(row, "procedimento_codigo"));
    // A quantity that cannot be read counts as 0, and a negative one is raised to 0, so neither
    // lowers a total.
    item.qtd = std::max<long long>(0, int_value(num_field(campo(row, "qtd"), 6, true), 0));
    // The row's own `competencia` comes first here and `_competencia_origem` only fills in when it
    // is empty; competencia_do_aviso tries them the other way round.
    std::string cmp = texto_ou_vazio(campo(row, "competencia"));
    if (cmp.empty()) cmp = texto_ou_vazio(campo(row, "_competencia_origem"));
    item.competencia = cmp;
    itens.push_back(std::move(item));
  }
  std::map<std::size_t, std::string> out;
  // One text is kept for each row: if the same key came back twice, the later text would replace
  // the earlier.
  for (auto& [chave, texto] : r->avisos_de_quantidade(itens)) out[std::stoul(chave)] = texto;
  return out;
}

std::vector<std::string> avisos_da_linha(const Json& row, const std::string& cmp_value, const std::string& cliente,
                                         const Regras* r) {
  std::vector<std::string> a = motivos_da_linha(row, cmp_value);

  // A row without this key gets no warning. Once the key is present, null or any text other than
  // "1" does.
  if (row.is_object() && row.contains("_unidade_registro_valido")) {
    const Json& v = row["_unidade_registro_valido"];
    if (v.is_null() || common::to_text(v) != "1") {
      a.push_back("Dimensao da unidade no DW marcada como invalida/sem status: producao preservada pelo CNES e "
                  "escopo selecionados; confira o cadastro");
    }
  }

  // Worked out once because two later checks use it: a valid CPF excuses the patient's CNS from
  // the width check and rules out the discarded-CPF warning.
  const bool por_cpf = validar_cpf(campo(row, "cpf_paciente"));
  for (const auto& n : campos_numericos()) {
    const Json& v = campo(row, n.chave);
    const std::string bruto = v.is_null() ? std::string() : common::strip(common::to_text(v));
    // "0" and "1" are placeholders for a CNS, not badly written numbers, so they are not reported
    // as unfit for the layout.
    if (std::string(n.chave) == "cns_paciente" && (por_cpf || bruto == "0" || bruto == "1")) continue;
    if (bruto.empty()) continue;
    const bool digitos = std::all_of(bruto.begin(), bruto.end(), [](char c) { return c >= '0' && c <= '9'; });
    // For example, `cnes_unidade` "123456" is reported because it needs exactly 7 digits, `qtd`
    // "12" passes with its limit of 6, and "1.5" is reported because of the point.
    if (!digitos || (n.exato ? bruto.size() != n.largura : bruto.size() > n.largura)) {
      a.push_back(std::string(n.chave) + " nao representavel no leiaute: campo em branco no arquivo; valor preservado "
                                         "no editor");
    }
  }

  for (const char* k : {"data_atendimento", "data_procedimento", "data_nascimento"}) {
    if (date_yyyymmdd(campo(row, k)).empty()) {
      a.push_back(std::string(k) + " ausente/invalido: campo em branco no arquivo; valor preservado no editor");
    }
  }

  const std::string cpf = aparado(row, "cpf_paciente");
  // All conditions are needed: a CPF is present, is not a placeholder and fails its check, while
  // the CNS is valid. Without a valid CNS this text would be untrue, since nothing else would
  // identify the patient.
  if (!cpf.empty() && cpf != "0" && cpf != "1" && !por_cpf && validar_cns(campo(row, "cns_paciente"))) {
    a.push_back("CPF invalido descartado; paciente identificado pelo CNS valido");
  }

  const std::string competencia = competencia_do_aviso(row, cmp_value);
  std::string aviso_catalogo;
  // The six-digit test must come first, since it guarantees that substr and stoi have two digits
  // to read. "202413" passes it but fails the month range and gets the fixed text below.
  if (seis_digitos(competencia) && std::stoi(competencia.substr(4)) >= 1 && std::stoi(competencia.substr(4)) <= 12) {
    aviso_catalogo = _catalogo_aviso_do_cliente(competencia, cliente);
  } else {
    aviso_catalogo = "Competencia nao informada para conferir o catalogo RAAS";
  }
  if (!aviso_catalogo.empty()) a.push_back(aviso_catalogo);

  // Stays without a value when there are no rules. When it has one, the general service and
  // classification warnings give way to the one tied to attribute 038.
  std::optional<std::set<std::string>> atributos;
  if (r != nullptr) atributos = r->atributos_do(texto_ou_vazio(campo(row, "procedimento_codigo")));

  for (const auto& [chave, aviso] : obrigatorios()) {
    const std::string k = chave;
    if (atributos && (k == "servico" || k == "classificacao")) continue;
    if (aparado(row, chave).empty()) a.push_back(aviso);
  }
  // One missing field is enough: with attribute 038, a filled `servico` and a blank
  // `classificacao` still give the warning, which asks for both.
  if (atributos && atributos->count("038") != 0 &&
      (aparado(row, "servico").empty() || aparado(row, "classificacao").empty())) {
    a.push_back("Procedimento " + only_digits(campo(row, "procedimento_codigo")) +
                " exige servico/classificacao (atributo 038 do SIGTAP): informe os dois");
  }

  if (endereco_informado(campo(row, "ds_logradouro")).empty() || endereco_informado(campo(row, "ds_cep")).empty() ||
      endereco_informado(campo(row, "municipio_ibge")).empty()) {
    a.push_back("Endereco incompleto: sujeito a critica no RAAS");
  }
  // The empty default matters: normalize_sn would otherwise turn a missing answer into "N", and an
  // unanswered question would look like a "no".
  for (const auto& [chave, rotulo] : {std::pair{"situacao_rua", "Situacao de rua"},
                                      std::pair{"cobertura_esf", "Cobertura ESF"},
                                      std::pair{"usu_droga", "Uso de drogas"}}) {
    if (normalize_sn(campo(row, chave), "").empty()) a.push_back(std::string(rotulo) + " nao informado para este paciente");
  }
  if (normalize_sn(campo(row, "usu_droga"), "") == "S" && falso(campo(row, "tipo_droga"))) {
    a.push_back("Uso de drogas informado sem o tipo");
  }
  if (normalize_sn(campo(row, "cobertura_esf"), "") == "S" && only_digits(campo(row, "cnes_esf")).empty()) {
    a.push_back("Cobertura ESF informada sem CNES");
  }
  const Json& destino = campo(row, "dest_paciente");
  // The codes are compared as exact text, leading zero included.
  if (destino.is_string() && (destino == "01" || destino == "02" || destino == "03" || destino == "04") &&
      date_yyyymmdd(campo(row, "data_obito_alta")).empty()) {
    a.push_back("Desfecho informado sem data de alta, transferencia ou obito");
  }
  if (local_realizacao(row).empty()) {
    a.push_back("Local de realizacao nao identificado; informe C (CAPS) ou T (territorio)");
  }
  const std::string raca = normalize_raca(campo(row, "co_raca_cor"));
  if (raca == "99") a.push_back("Raca/cor nao informada");
  // Only digits count, so an ethnicity written in words is treated as not informed.
  if (raca == "05" && only_digits(campo(row, "etnia")).empty()) a.push_back("Etnia nao informada para paciente indigena");
  // This flag and the two after it mark values that were suggested rather than recorded; each one
  // that is set asks the user to confirm the value.
  if (!falso(campo(row, "_admissao_inferida"))) {
    a.push_back("Admissao sugerida pela primeira acao disponivel; confirme a data real, inclusive continuidade de "
                "meses anteriores");
  }
  if (!falso(campo(row, "_cid_principal_sugerido"))) {
    a.push_back("CID principal sugerido a partir dos CIDs avaliados no DW; confirme o principal do episodio");
  }
  if (!falso(campo(row, "_destino_sugerido"))) {
    a.push_back("Destino sugerido pelas condutas do e-SUS; confirme o desfecho do episodio RAAS");
  }
  // Texts stored in the row by earlier steps. Anything but a list is ignored, and a text already
  // gathered above is not added again.
  for (const char* k : {"_episodio_avisos", "_generation_warnings"}) {
    const Json& itens = campo(row, k);
    if (!itens.is_array()) continue;
    for (const auto& item : itens) sem_repetir(a, item.is_string() ? item.get<std::string>() : common::to_text(item));
  }
  for (const auto& c : avisos_de_conferencia(row, r)) sem_repetir(a, c);
  // The filter gets the whole list, so a new warning must be added before this line or it would
  // bypass the filter.
  return sem_avisos_ocultos(a);
}

}  // namespace quorvel::sia::raas
