/*
 * Judges BPA-I lines in two separate ways: motivos_da_linha() collects every broken field rule,
 * and the catalogue functions decide whether a line's procedure is eligible in its own competence.
 * For the second, catalogos_das_linhas() loads one view per competence, and catalogo_para_linha()
 * then picks the view for each line. Both loading and picking go through
 * competencia_catalogo_linha(), so they agree on the competence of a line. Competences are texts
 * of the form YYYYMM, which lets them be compared as text.
 */
#include "sia/bpai/checks.hpp"

#include <set>

#include "common/http_error.hpp"
#include "common/text.hpp"
#include "sia/bpai/fields.hpp"
#include "sia/catalogue/dbf.hpp"
#include "sia/catalogue/store.hpp"

namespace quorvel::sia {

namespace {

using Json = nlohmann::ordered_json;

const Json& campo(const Json& row, const char* key) { return campo_de(row, key); }

// Text of a field: "" when missing or empty.
std::string texto(const Json& row, const char* key) {
  const Json& v = campo(row, key);
  return v.is_null() ? std::string() : common::to_text(v);
}

// Exactly n ASCII digits. Callers rely on this before std::stoi, which would throw on text without
// digits.
bool digitos(const std::string& s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Year and month of six digits, month 01..12.
std::optional<std::pair<int, int>> ano_mes(const std::string& s) {
  if (!digitos(s, 6)) return std::nullopt;
  const int ano = std::stoi(s.substr(0, 4)), mes = std::stoi(s.substr(4));
  if (mes < 1 || mes > 12) return std::nullopt;
  return std::make_pair(ano, mes);
}

// Adds the reasons that concern the line's competence. A malformed competence ends the check at
// once, as neither the date nor the distance could be compared with it.
void bloco_competencia(const std::string& competencia, const std::string& dtaten, const std::string& cmp_value,
                       std::vector<std::string>& motivos) {
  const auto linha = ano_mes(competencia);
  if (!linha) {
    motivos.push_back("competencia invalida");
    return;
  }
  if (!dtaten.empty() && dtaten.substr(0, 6) != competencia) {
    motivos.push_back("data de atendimento fora da competencia de realizacao da linha");
  }
  // Without a processing competence there is no window to hold the line against.
  if (cmp_value.empty()) return;
  const auto proc = ano_mes(cmp_value);
  if (!proc) {
    motivos.push_back("competencia invalida");
    return;
  }
  // Distance in months, across years. Processing 202402 with a line of 202311 gives 12 + 2 - 11 =
  // 3, still accepted; a line of 202310 gives 4 and is reported. A line later than the processing
  // competence gives a negative number and is reported too.
  const int distancia = (proc->first - linha->first) * 12 + proc->second - linha->second;
  if (distancia < 0 || distancia > 3) {
    motivos.push_back("competencia de realizacao fora do processamento e das 3 anteriores");
  }
}

}  // namespace

// Normalizes the fields first and then tests them one after another without stopping, so a line
// gets all its reasons in a fixed order. An empty result means that the line conforms.
std::vector<std::string> motivos_da_linha(const Json& row, const std::string& cmp_value) {
  const std::string cnes = common::strip(texto(row, "cnes"));
  const std::string cbo = clean_text(campo(row, "cbo"));
  const std::string dtaten = date_yyyymmdd(campo(row, "dtaten"));
  const std::string pa = only_digits(campo(row, "pa"));
  const std::string sexo = normalize_sexo(campo(row, "sexo"));
  const std::string dtnasc = date_yyyymmdd(campo(row, "dtnasc"));
  const std::string raca = normalize_raca(campo(row, "raca"));
  const Json& cpf = campo(row, "cpf_pcnte");
  const Json& cns = campo(row, "cnspac");
  const auto idade = idade_na_data(campo(row, "dtnasc"), campo(row, "dtaten"));
  std::string competencia = common::strip(texto(row, "cmp"));
  // The line's own competence comes first, then the month of its service date, then the processing
  // competence.
  if (competencia.empty()) competencia = dtaten.substr(0, 6);
  if (competencia.empty()) competencia = cmp_value;

  std::vector<std::string> m;
  if (!digitos(cnes, 7)) m.push_back("CNES deve ter 7 dígitos");
  if (!validar_cns(campo(row, "cnsmed"))) m.push_back("CNS profissional invalido (15 digitos e verificador)");
  const auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); };
  // The length is tested first because cbo[4] and cbo[5] are read afterwards. The first four
  // places must be digits; the last two may also be capital letters.
  if (!(cbo.size() == 6 && digitos(cbo.substr(0, 4), 4) && alnum(cbo[4]) && alnum(cbo[5]))) {
    m.push_back("CBO deve ter 6 caracteres alfanumericos");
  }
  if (dtaten.size() != 8) m.push_back("data atendimento inválida");
  if (pa.size() != 10) {
    m.push_back("procedimento deve ter 10 dígitos");
  } else if (!validar_dv_procedimento_sus(pa)) {
    m.push_back("procedimento com dígito verificador inválido: " + pa);
  }
  if (!VALID_SEXO.count(sexo)) {
    m.push_back("sexo inválido");
  } else if (sexo == "I" && !competencia.empty() && competencia < "202601") {
    m.push_back("sexo indeterminado valido a partir de 01/2026");
  }
  if (dtnasc.size() != 8) m.push_back("nascimento inválido");
  if (!VALID_RACA.count(raca)) {
    m.push_back("raça/cor inválida");
  } else if (raca == "99" && competencia >= "202304") {
    m.push_back("raca/cor sem informacao nao permitida desde 04/2023");
  }
  if (!idade || *idade < 0 || *idade > 130) m.push_back("idade fora do domínio 0..130");
  // One valid document is enough, either the CPF or the CNS.
  if (!validar_cpf(cpf) && !validar_cns(cns)) m.push_back("CPF/CNS paciente inválido");
  const std::string qt = common::strip(texto(row, "qt"));
  bool qt_ok = !qt.empty() && qt.size() <= 6;
  for (char c : qt) qt_ok = qt_ok && c >= '0' && c <= '9';
  // std::stol runs only when qt_ok holds, that is on one to six digits, so it can neither throw
  // nor overflow. "0" and "000" pass the digit test and are refused here.
  if (!qt_ok || std::stol(qt) < 1) m.push_back("quantidade deve ser inteira de 1 a 999999");
  bloco_competencia(competencia, dtaten, cmp_value, m);

  // The numbers are maximum widths, not exact ones: srv "12" passes, "1234" is reported. Blank and
  // "-" count as not filled in.
  static const std::vector<std::pair<const char*, std::size_t>> numericos = {
      {"etnia", 4}, {"nac", 3}, {"srv", 3}, {"clf", 3}, {"naut", 13}, {"equipe_seq", 8}, {"equipe_area", 4},
      {"cnpj", 14}, {"ine", 10}};
  for (const auto& [nome, largura] : numericos) {
    const std::string v = common::strip(texto(row, nome));
    if (v.empty() || v == "-") continue;
    bool so_digitos = true;
    for (char c : v) so_digitos = so_digitos && c >= '0' && c <= '9';
    if (!so_digitos || v.size() > largura) {
      m.push_back(std::string(nome) + " nao representavel em " + std::to_string(largura) +
                  " digitos: campo em branco no arquivo; valor preservado no editor");
    }
  }

  std::string caten = only_digits(falso(campo(row, "caten")) ? Json("01") : campo(row, "caten"));
  // Pads on the left, so "1" becomes "01". A value without digits becomes "00", which is not in
  // the set and is reported.
  if (caten.size() < 2) caten = std::string(2 - caten.size(), '0') + caten;
  static const std::set<std::string> caracteres = {"01", "02", "03", "04", "05", "06"};
  if (!caracteres.count(caten)) m.push_back("carater do atendimento fora de 01..06");

  std::string org = falso(campo(row, "org")) ? std::string("EXT") : common::strip(texto(row, "org"));
  for (char& c : org) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static const std::set<std::string> origens = {"BPA", "EXT", "MIN", "PAC", "PNI", "SCL", "SIB", "SIE"};
  if (!origens.count(org)) m.push_back("origem fora do dominio do BPA");

  const std::string declaracao = normalize_situacao_rua(campo(row, "sem_cpf"));
  // Text was given but the normalized answer is empty: it was not understood. A blank field is
  // allowed.
  if (!common::strip(texto(row, "sem_cpf")).empty() && declaracao.empty()) {
    m.push_back("pessoa sem CPF deve ser S, N ou branco");
  }
  if (declaracao == "S" && validar_cpf(cpf)) m.push_back("declaracao sem CPF incompativel com CPF valido informado");
  return m;
}

// Without a view for the line nothing can be judged, so no reason is given;
// filtrar_procedimentos_elegiveis() leaves out such a line instead. Both look up the code as
// stripped text, not reduced to its digits as in motivos_da_linha(), and must keep reading it
// alike.
std::vector<std::string> motivos_de_elegibilidade(const Json& row, const std::string& cmp_value,
                                                  const CatalogoDasLinhas& catalogo) {
  const CatalogoBpai* v = catalogo_para_linha(catalogo, row, cmp_value);
  const std::string pa = common::strip(texto_ou_vazio(campo(row, "pa")));
  if (!v || v->elegiveis.count(pa)) return {};
  return {"SIGTAP " + (pa.empty() ? std::string("(vazio)") : pa) + " nao e do instrumento 02 na competencia " +
          competencia_catalogo_linha(row, cmp_value) + "; a linha esta em Ignorados."};
}

std::optional<std::string> validate_row(const Json& row, long long index, const std::string& cmp_value) {
  const auto motivos = motivos_da_linha(row, cmp_value);
  if (motivos.empty()) return std::nullopt;
  // The name is cut to 30, and a line without one still gets a readable label. The index is
  // printed as the caller gave it.
  std::string nome = common::cut(clean_text(campo(row, "nmpac")), 30);
  if (nome.empty()) nome = "SEM NOME";
  std::string out = "Linha origem " + std::to_string(index) + ": " + nome + " - ";
  for (std::size_t i = 0; i < motivos.size(); ++i) out += (i ? "; " : "") + motivos[i];
  return out;
}

std::string competencia_catalogo_linha(const Json& row, const std::string& cmp_value) {
  std::string candidato = texto_ou_vazio(campo(row, "cmp"));
  if (candidato.empty()) candidato = date_yyyymmdd(campo(row, "dtaten")).substr(0, 6);
  if (candidato.empty()) candidato = cmp_value;
  const auto am = ano_mes(candidato);
  // Only the first candidate that is not empty is tried. A cmp of "202413" falls back to the
  // processing competence, even when the service date is good. Year 0000 is refused here, although
  // ano_mes() lets it through.
  return am && am->first >= 1 ? candidato : cmp_value;
}

// The pointer refers into the map, so it must not outlive the map or that entry.
const CatalogoBpai* catalogo_para_linha(const CatalogoDasLinhas& catalogo, const Json& row, const std::string& cmp_value) {
  auto it = catalogo.find(competencia_catalogo_linha(row, cmp_value));
  if (it == catalogo.end()) it = catalogo.find(cmp_value);
  return it == catalogo.end() ? nullptr : &it->second;
}

// The competence is checked before the store is asked. Rules are optional: a view can exist
// without them, and regras then stays unset.
std::optional<CatalogoBpai> catalogo_do_bpai(const std::string& cliente, const std::string& cmp_value) {
  if (cliente.empty() || !digitos(cmp_value, 6)) return std::nullopt;
  const int mes = std::stoi(cmp_value.substr(4));
  if (mes < 1 || mes > 12) return std::nullopt;
  if (!catalogo_disponivel(cliente, cmp_value, INSTRUMENTO_BPAI)) return std::nullopt;
  CatalogoBpai v;
  v.elegiveis = elegiveis(cliente, cmp_value, INSTRUMENTO_BPAI);
  if (auto r = regras(cliente, cmp_value)) v.regras = std::make_shared<const Regras>(std::move(*r));
  v.aviso = aviso_do_catalogo(cliente, cmp_value, INSTRUMENTO_BPAI, "BPA-I");
  return v;
}

CatalogoDasLinhas catalogos_das_linhas(const std::string& cliente, const std::vector<Json>& rows,
                                       const std::string& cmp_value) {
  // Starting from the processing competence means it must have a catalogue even when there are no
  // lines. The set loads each competence once, in ascending order, so the error names the earliest
  // one without a catalogue.
  std::set<std::string> competencias = {cmp_value};
  for (const Json& row : rows) competencias.insert(competencia_catalogo_linha(row, cmp_value));
  CatalogoDasLinhas out;
  for (const std::string& c : competencias) {
    auto v = catalogo_do_bpai(cliente, c);
    if (!v) {
      throw common::HttpError(422, "Catalogo SIA indisponivel para conferir a competencia " + c +
                                       ". Use Buscar do DATASUS ou Enviar na faixa do catalogo. Um catalogo de "
                                       "competencia anterior pode ser usado com aviso explicito.");
    }
    out.emplace(c, std::move(*v));
  }
  return out;
}

// Keeps the order of the lines and returns copies. The HttpError of catalogos_das_linhas() passes
// through, so one competence without a catalogue stops the whole filter.
std::vector<Json> filtrar_procedimentos_elegiveis(const std::vector<Json>& rows, const std::string& cliente,
                                                  const std::string& cmp_value) {
  const CatalogoDasLinhas catalogo = catalogos_das_linhas(cliente, rows, cmp_value);
  std::vector<Json> out;
  for (const Json& row : rows) {
    const CatalogoBpai* v = catalogo_para_linha(catalogo, row, cmp_value);
    const std::string pa = common::strip(texto_ou_vazio(campo(row, "pa")));
    if (v && v->elegiveis.count(pa)) out.push_back(row);
  }
  return out;
}

}  // namespace quorvel::sia
