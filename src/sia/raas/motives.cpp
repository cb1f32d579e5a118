/*
 * Tests a row's values one after another and gathers a text for each test that fails, without
 * changing the row or stopping at the first defect. Sheet tests cover the patient, the stay and
 * its dates; action tests cover the procedure, the professional and the quantity, and a third call
 * joins both lists. Dates are brought to YYYYMMDD text first, so plain string comparison orders
 * them, and an empty result stands for a date that could not be read. Both halves settle the
 * competence in the same way, but only the action half falls back on the action's own month.
 */
#include "sia/raas/motives.hpp"

#include <set>

#include "common/text.hpp"
#include "sia/raas/values.hpp"

namespace quorvel::sia::raas {

namespace {

using Json = nlohmann::ordered_json;

const Json& campo(const Json& row, const char* key) { return campo_de(row, key); }
std::string aparado(const Json& row, const char* key) { return common::strip(texto_ou_vazio(campo(row, key))); }

bool digitos_ascii(const std::string& s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Exactly `n` decimal digits of any script.
bool digitos_decimais(const std::string& s, std::size_t n) {
  // Counts code points by skipping UTF-8 continuation bytes, since a digit outside ASCII takes
  // several bytes and the byte length would overstate it.
  std::size_t pontos = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++pontos;
  }
  return pontos == n && only_digits(s) == s;
}

std::string competencia_da_linha(const Json& row, const std::string& cmp_value) {
  // The caller's competence wins; without one the row's origin competence is tried, then its plain
  // one. The result is empty when none is filled.
  if (!cmp_value.empty()) return cmp_value;
  for (const char* k : {"_competencia_origem", "competencia"}) {
    std::string c = texto_ou_vazio(campo(row, k));
    if (!c.empty()) return c;
  }
  return "";
}

std::string mes(const std::string& data) { return data.substr(0, 6); }

}  // namespace

std::vector<std::string> motivos_da_folha(const Json& row, const std::string& cmp_value) {
  std::vector<std::string> m;
  const std::string competencia = competencia_da_linha(row, cmp_value);
  if (!digitos_ascii(texto_ou_vazio(campo(row, "cnes_unidade")), 7)) m.push_back("CNES invalido");
  const std::string cpf = documento_numerico(campo(row, "cpf_paciente"));
  const std::string cns = documento_numerico(campo(row, "cns_paciente"));
  const bool cpf_ok = validar_cpf(cpf), cns_ok = validar_cns(cns);
  // One valid document is enough. The second test adds its text only when a CNS is filled and
  // neither document holds, so such a row gets two motives.
  if (!cpf_ok && !cns_ok) m.push_back("CPF/CNS paciente invalido");
  if (!cns.empty() && !cns_ok && !cpf_ok) m.push_back("CNS paciente com digito verificador invalido");
  const std::string admissao = date_yyyymmdd(campo(row, "data_atendimento"));
  if (admissao.empty()) m.push_back("data de admissao invalida");
  const std::string nascimento = date_yyyymmdd(campo(row, "data_nascimento"));
  if (nascimento.empty()) {
    m.push_back("data de nascimento invalida");
  } else if (!admissao.empty() && nascimento > admissao) {
    m.push_back("nascimento posterior a admissao");
  }
  const std::string feito = date_yyyymmdd(campo(row, "data_procedimento"));
  // Compared only when both dates could be read; an unreadable action date is reported by the
  // action tests instead.
  if (!admissao.empty() && !feito.empty() && feito < admissao) m.push_back("procedimento anterior a admissao");
  for (const auto& [chave, rotulo] : {std::pair{"data_obito_alta", "alta/obito"},
                                      std::pair{"data_fim_atendimento", "fim do atendimento"}}) {
    const Json& bruto = campo(row, chave);
    const std::string data = date_yyyymmdd(bruto);
    const std::string base = std::string("data de ") + rotulo;
    // An unfilled date is no defect, but a filled one that yields no date is. Each of the two
    // dates gives at most one motive here, the first that applies.
    if (!falso(bruto) && data.empty()) {
      m.push_back(base + " invalida");
    } else if (!data.empty() && !admissao.empty() && data < admissao) {
      m.push_back(base + " anterior a admissao");
    } else if (!data.empty() && !competencia.empty() && mes(data) > competencia) {
      // Only the month counts: for competence 202404, 20240430 passes, while 20240501 gives 202405
      // and is reported.
      m.push_back(base + " posterior a competencia");
    }
  }
  const std::string fim = date_yyyymmdd(campo(row, "data_fim_atendimento"));
  if (!fim.empty() && !feito.empty() && feito > fim) m.push_back("procedimento posterior ao fim do atendimento");
  const std::string sexo = normalize_sexo(campo(row, "sexo_sg"));
  if (sexo != "M" && sexo != "F") m.push_back("sexo invalido");
  // 99 belongs to the domain and so passes the first test; the second refuses it from competence
  // 202304 on. For 202303, or with no competence known, it raises no motive.
  static const std::set<std::string> racas = {"01", "02", "03", "04", "05", "99"};
  const std::string raca = normalize_raca(campo(row, "co_raca_cor"));
  if (racas.count(raca) == 0) {
    m.push_back("raca/cor fora do dominio");
  } else if (!competencia.empty() && competencia >= "202304" && raca == "99") {
    m.push_back("raca/cor nao informada (99 nao permitido no RAAS desde 04/2023)");
  }
  static const std::set<std::string> destinos = {"00", "01", "02", "03", "04"};
  static const std::set<std::string> um_a_seis = {"01", "02", "03", "04", "05", "06"};
  const std::string destino = aparado(row, "dest_paciente");
  if (!destino.empty() && destinos.count(destino) == 0) m.push_back("destino deve ser 00, 01, 02, 03 ou 04");
  const std::string saida = aparado(row, "motivo_saida");
  // Two digits without a leading zero, which keeps the destination codes 00 to 04 out: 03 is
  // reported, 21 is not.
  if (!saida.empty() && !(digitos_ascii(saida, 2) && saida[0] != '0')) {
    m.push_back("motivo de saida deve usar codigo proprio da Portaria 719, distinto do destino");
  }
  const std::string origem = aparado(row, "origem_paciente");
  if (!origem.empty() && um_a_seis.count(origem) == 0) m.push_back("origem do paciente fora do dominio 01..06");
  const std::string carater = aparado(row, "carater_atendimento");
  if (!carater.empty() && um_a_seis.count(carater) == 0) m.push_back("carater do atendimento fora do dominio 01..06");
  const std::string autorizacao = aparado(row, "autorizacao");
  if (!autorizacao.empty() && !digitos_decimais(autorizacao, 13)) m.push_back("autorizacao deve ter 13 digitos");
  for (const auto& [chave, n, rotulo] : {std::tuple{"municipio_ibge", 7, "municipio IBGE"},
                                         std::tuple{"ds_cep", 8, "CEP"}, std::tuple{"cnes_esf", 7, "CNES da ESF"}}) {
    const std::string v = endereco_informado(campo(row, chave));
    if (!v.empty() && !digitos_ascii(v, static_cast<std::size_t>(n))) {
      m.push_back(std::string(rotulo) + " deve ter " + std::to_string(n) + " digitos");
    }
  }
  std::string cid;
  for (char c : aparado(row, "cid_principal")) {
    // Dots are dropped and letters raised before the test, so f10.2 is checked as F102.
    if (c == '.') continue;
    cid += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (!cid.empty()) {
    const auto letra = [](char c) { return c >= 'A' && c <= 'Z'; };
    const auto dig = [](char c) { return c >= '0' && c <= '9'; };
    // The length test comes first and guards the indexing after it; the fourth character, when
    // there is one, may be a letter or a digit.
    const bool ok = (cid.size() == 3 || cid.size() == 4) && letra(cid[0]) && dig(cid[1]) && dig(cid[2]) &&
                    (cid.size() == 3 || letra(cid[3]) || dig(cid[3]));
    if (!ok) m.push_back("CID principal invalido");
  }
  std::string drogas;
  for (char c : aparado(row, "tipo_droga")) drogas += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  // Tested in capitals: ac passes as AC, while ACOO fails for its length and AX for its second
  // letter.
  if (!drogas.empty() && (drogas.size() > 3 || drogas.find_first_not_of("ACO") != std::string::npos)) {
    m.push_back("tipo de droga deve conter apenas A, C e/ou O");
  }
  return m;
}

std::vector<std::string> motivos_da_acao(const Json& row, const std::string& cmp_value) {
  std::vector<std::string> m;
  const std::string feito = date_yyyymmdd(campo(row, "data_procedimento"));
  std::string competencia = competencia_da_linha(row, cmp_value);
  // With no competence from the caller or the row, the action's own month is used, so the month
  // test below cannot fail.
  if (competencia.empty()) competencia = mes(feito);
  if (only_digits(campo(row, "procedimento_codigo")).size() != 10) m.push_back("procedimento invalido");
  const std::string cbo = normalize_cbo(campo(row, "cbo_codigo"));
  // The size is in bytes, and the two cuts below rely on it being large enough. 225125 is split
  // into 2251 and 25.
  bool cbo_ok = cbo.size() >= 6;
  if (cbo_ok) {
    // Four decimal digits (of any script) and two of [A-Z0-9].
    const std::string fim = cbo.substr(cbo.size() - 2);
    const std::string inicio = cbo.substr(0, cbo.size() - 2);
    cbo_ok = digitos_decimais(inicio, 4) && fim.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == std::string::npos;
  }
  if (!cbo_ok) m.push_back("CBO invalido");
  if (!validar_cns(campo(row, "profissional_cns"))) m.push_back("CNS profissional invalido");
  if (feito.empty()) {
    m.push_back("data do procedimento invalida");
  } else if (!competencia.empty() && mes(feito) != competencia) {
    m.push_back("data do procedimento fora da competencia");
  }
  // The fallback 0 lies outside the accepted range, so a quantity that falls back to it is
  // reported like a wrong one.
  const long long qtd = int_value(campo(row, "qtd"), 0);
  if (qtd < 1 || qtd > 999999) m.push_back("quantidade deve ser inteira entre 1 e 999999");
  for (const auto& [chave, rotulo] : {std::pair{"servico", "servico"}, std::pair{"classificacao", "classificacao"}}) {
    const Json& v = campo(row, chave);
    // Both codes are optional: an unfilled one raises no motive, a filled one needs exactly three
    // digits, so 12 is reported and 012 is not.
    if (!falso(v) && !digitos_decimais(common::to_text(v), 3)) m.push_back(std::string(rotulo) + " deve ter tres digitos");
  }
  return m;
}

std::vector<std::string> motivos_da_linha(const Json& row, const std::string& cmp_value) {
  std::vector<std::string> m = motivos_da_folha(row, cmp_value);
  for (auto& a : motivos_da_acao(row, cmp_value)) m.push_back(std::move(a));
  return m;
}

}  // namespace quorvel::sia::raas
