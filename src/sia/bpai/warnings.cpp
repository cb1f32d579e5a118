/*
 * Builds the warning texts for BPA-I lines from the row's own values and from the catalogue that
 * applies to it. avisos_da_linha gathers the texts in a fixed order, joins those of
 * avisos_de_conferencia without repeats and passes the whole list through sem_avisos_ocultos at
 * the end. avisos_de_quantidade works on the full set of rows instead, because its rules need the
 * quantities of a patient added up across lines. The rows are read and never changed, and a
 * missing catalogue just leaves out the checks that depend on it.
 */
#include "sia/bpai/warnings.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "common/text.hpp"
#include "sia/bpai/checks.hpp"
#include "sia/bpai/fields.hpp"

namespace quorvel::sia {

namespace {

using Json = nlohmann::ordered_json;

const Json& campo(const Json& row, const char* key) { return campo_de(row, key); }

std::string bruto(const Json& row, const char* key) { return common::strip(texto_ou_vazio(campo(row, key))); }

// Unlike `bruto`, keeps surrounding spaces; a null field becomes empty text.
std::string texto(const Json& row, const char* key) {
  const Json& v = campo(row, key);
  return v.is_null() ? std::string() : common::to_text(v);
}

// True for empty text as well, so callers must deal with blanks first.
bool so_digitos(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Counts characters rather than bytes by skipping UTF-8 continuation bytes (10xxxxxx): "São" has
// four bytes and counts as 3. Without this, accented names would be reported as too long too
// early.
std::size_t caracteres(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Linear search keeps the order of arrival; it also drops repeats within `novos` itself.
void acrescentar_unicos(std::vector<std::string>& lista, const std::vector<std::string>& novos) {
  for (const auto& t : novos) {
    if (std::find(lista.begin(), lista.end(), t) == lista.end()) lista.push_back(t);
  }
}

}  // namespace

// A null catalogue gives no texts. One with a notice but no rules gives just the notice.
std::vector<std::string> avisos_de_conferencia(const Json& row, const CatalogoBpai* catalogo) {
  std::vector<std::string> out;
  if (!catalogo) return out;
  if (!catalogo->aviso.empty()) out.push_back(catalogo->aviso);
  if (!catalogo->regras) return out;
  const Regras& r = *catalogo->regras;
  LinhaParaAvisos linha;
  linha.pa = texto(row, "pa");
  linha.cbo = texto(row, "cbo");
  linha.srv = texto(row, "srv");
  linha.clf = texto(row, "clf");
  linha.cid = texto(row, "cid");
  linha.sexo = texto(row, "sexo");
  // The age stays at its default when idade_na_data gives no value for the two dates.
  if (auto idade = idade_na_data(campo(row, "dtnasc"), campo(row, "dtaten"))) linha.idade = *idade;
  for (auto& t : r.avisos_da_linha(linha)) out.push_back(std::move(t));
  // The ethnicity is handed to the domain check just for race code 05; for other races it goes as
  // empty text, whatever the row holds.
  const std::string etnia = normalize_raca(campo(row, "raca")) == "05" ? texto(row, "etnia") : std::string();
  for (auto& t : r.avisos_de_dominios("", etnia)) out.push_back(std::move(t));
  if (auto t = r.aviso_de_cid_oficial(texto(row, "cid")); t && !t->empty()) out.push_back(*t);
  return out;
}

// `cmp_value` is the competence to fall back on when choosing the catalogue and judging the line.
// The order of the blocks below is the order in which the warnings appear.
std::vector<std::string> avisos_da_linha(const Json& row, const CatalogoDasLinhas& catalogo, const std::string& cmp_value) {
  const CatalogoBpai* cat = catalogo_para_linha(catalogo, row, cmp_value);
  std::vector<std::string> a = motivos_da_linha(row, cmp_value);
  const bool cpf_ok = validar_cpf(campo(row, "cpf_pcnte"));
  const bool cns_ok = validar_cns(campo(row, "cnspac"));

  // A row without this mark gets no warning; one that has it with any value other than "1" does,
  // including null.
  if (row.is_object() && row.contains("_unidade_registro_valido") && texto(row, "_unidade_registro_valido") != "1") {
    a.push_back("Dimensao da unidade no DW marcada como invalida/sem status: producao preservada pelo CNES e escopo "
                "selecionados; confira o cadastro");
  }

  // `exata` asks for exactly `largura` digits; otherwise it is an upper limit. Six digits are
  // reported for cnes (7, exact), while qt (6, limit) accepts one to six.
  struct Numerico {
    const char* chave;
    std::size_t largura;
    bool exata;
  };
  for (const Numerico& n : {Numerico{"cnes", 7, true}, {"cnsmed", 15, true}, {"cmp", 6, true}, {"cnspac", 15, true},
                            {"qt", 6, false}}) {
    const std::string raw = common::strip(texto(row, n.chave));
    // A valid CPF already identifies the patient, and "0" or "1" in cnspac is treated as a filler,
    // so neither case is reported as a bad CNS.
    if (std::string(n.chave) == "cnspac" && (cpf_ok || raw == "0" || raw == "1")) continue;
    if (raw.empty()) continue;
    const bool tamanho_ruim = n.exata ? raw.size() != n.largura : raw.size() > n.largura;
    if (!so_digitos(raw) || tamanho_ruim) {
      a.push_back(std::string(n.chave) + " nao representavel no leiaute: campo em branco no arquivo; valor preservado no editor");
    }
  }

  for (const char* k : {"dtaten", "dtnasc"}) {
    if (date_yyyymmdd(campo(row, k)).empty()) {
      a.push_back(std::string(k) + " ausente/invalido: campo em branco no arquivo; valor preservado no editor");
    }
  }

  for (const auto& [k, limite] : std::vector<std::pair<const char*, std::size_t>>{
           {"nmpac", 30}, {"cbo", 6}, {"end_pcnte", 30}, {"compl_pcnte", 10}, {"num_pcnte", 5}, {"bairro_pcnte", 30},
           {"email_pcnte", 40}}) {
    // Measured after clean_text, so the limit applies to the cleaned text and not to what was
    // typed.
    if (caracteres(clean_text(campo(row, k))) > limite) {
      a.push_back(std::string(k) + " excede " + std::to_string(limite) +
                  " caracteres: texto limitado no arquivo; valor completo preservado no editor");
    }
  }

  if (only_digits(campo(row, "ine")).empty()) {
    a.push_back("INE da equipe ausente: campo obrigatorio no layout do BPA-I, sujeito a critica na importacao");
  }
  if (clean_text(campo(row, "nmpac")).empty()) {
    a.push_back("Nome do paciente ausente: campo obrigatorio no layout do BPA-I, sujeito a critica na importacao");
  }

  // No value means that the procedure's attributes are unknown, which differs from a known but
  // empty set. Unknown attributes lead to the general "conferir exigencia" texts, known ones to
  // the exact checks further down.
  std::optional<std::set<std::string>> atributos;
  if (cat && cat->regras) atributos = cat->regras->atributos_do(texto(row, "pa"));

  for (const auto& [k, t] : std::vector<std::pair<const char*, const char*>>{
           {"cid", "CID ausente: conferir exigencia do procedimento no BPA-MAG"},
           {"ibge", "Municipio de residencia ausente"},
           {"cep_pcnte", "CEP de residencia ausente"},
           {"end_pcnte", "Endereco de residencia ausente"},
           {"num_pcnte", "Numero do endereco ausente"},
           {"bairro_pcnte", "Bairro de residencia ausente"},
           {"naut", "Autorizacao ausente: conferir exigencia do procedimento"},
           {"srv", "Servico ausente: conferir exigencia do procedimento/CNES"},
           {"clf", "Classificacao ausente: conferir exigencia do procedimento/CNES"}}) {
    const std::string key = k;
    // With known attributes these four fields are judged by what the procedure requires, so a
    // blank one that is not required brings no warning.
    if (atributos && (key == "cid" || key == "naut" || key == "srv" || key == "clf")) continue;
    if (texto_endereco(campo(row, k)).empty()) a.push_back(t);
  }

  if (atributos) {
    const std::string inicio = "Procedimento " + only_digits(campo(row, "pa"));
    const auto vazio = [&](const char* k) { return bruto(row, k).empty(); };
    if (atributos->count(ATRIBUTO_EXIGE_CID) && vazio("cid")) {
      a.push_back(inicio + " exige CID (atributo 048 do SIGTAP): CID ausente");
    }
    if (atributos->count(ATRIBUTO_EXIGE_AUTORIZACAO) && vazio("naut")) {
      a.push_back(inicio + " exige numero de autorizacao (atributo 036 do SIGTAP): autorizacao ausente");
    }
    // Service and classification count as a pair: one of them without the other is reported too.
    if (atributos->count(ATRIBUTO_EXIGE_SERVICO) && (vazio("srv") || vazio("clf"))) {
      a.push_back(inicio + " exige servico/classificacao (atributo 038 do SIGTAP): informe os dois");
    }
    // The line's own competence takes precedence over the one passed in.
    std::string cmp_linha = texto_ou_vazio(campo(row, "cmp"));
    if (cmp_linha.empty()) cmp_linha = cmp_value;
    // The CPF requirement is tested before the weaker CPF-or-CNS one. A procedure with both
    // attributes gets at most the first text, and a valid CNS does not satisfy it.
    if (atributos->count(ATRIBUTO_CPF_OBRIGATORIO)) {
      // An "S" from sem_cpf_flag replaces the CPF and silences the warning.
      if (!cpf_ok && sem_cpf_flag(campo(row, "cpf_pcnte"), cmp_linha, campo(row, "sem_cpf")) != "S") {
        // Compared as text, which follows time order for six-digit year and month: "202412" sorts
        // before "202501". The result chooses between advising the declaration and advising a
        // corrected CPF.
        const bool desde = only_digits(cmp_linha) >= CMP_MINIMA_SEM_CPF;
        a.push_back(inicio + " exige CPF (atributo 058 do SIGTAP): paciente sem CPF valido" +
                    (desde ? "; se o paciente realmente nao tem CPF, declare \"Sem CPF/registro civil\" na linha"
                           : "; corrija o CPF no cadastro do e-SUS"));
      }
    } else if (atributos->count(ATRIBUTO_EXIGE_CPF_CNS) && !cpf_ok && !cns_ok) {
      a.push_back(inicio + " exige CPF ou CNS (atributo 009 do SIGTAP): paciente sem documento valido");
    }
  }

  if (normalize_raca(campo(row, "raca")) == "05" && only_digits(campo(row, "etnia")).empty()) {
    a.push_back("Pessoa indigena sem etnia informada");
  }

  static const std::set<int> ibge_len = {6, 7}, cep_len = {8}, tel_len = {10, 11};
  struct Codigo {
    const char* chave;
    int largura;
    const std::set<int>* aceitos;
    const char* rotulo;
  };
  for (const Codigo& c : {Codigo{"ibge", 7, &ibge_len, "Municipio de residencia"}, {"cep_pcnte", 8, &cep_len, "CEP"},
                          {"lograd_pcnte", 3, nullptr, "Tipo de logradouro"}, {"ddtel_pcnte", 11, &tel_len, "Telefone"}}) {
    // Reports a value that was filled in but comes back empty from the conversion. Blank fields
    // are left to the list of missing values above, which has no entry for street type or
    // telephone.
    if (!bruto(row, c.chave).empty() && codigo_numerico_opcional(campo(row, c.chave), c.largura, c.aceitos).empty()) {
      a.push_back(std::string(c.rotulo) + " invalido: campo deixado em branco no arquivo");
    }
  }

  const std::string cpf_raw = bruto(row, "cpf_pcnte");
  // The text applies when a real attempt at a CPF failed and the CNS can stand in; blank, "0" and
  // "1" are not such an attempt.
  if (!cpf_raw.empty() && cpf_raw != "0" && cpf_raw != "1" && !cpf_ok && cns_ok) {
    a.push_back("CPF invalido descartado; identificacao pelo CNS valido");
  }
  // Used just when the attributes are unknown; otherwise the CPF checks above have already
  // decided.
  if (!atributos && !cpf_ok && normalize_situacao_rua(campo(row, "sem_cpf")).empty()) {
    a.push_back("CPF ausente/invalido: declaracao de pessoa sem CPF nao informada");
  }
  const Json& cid = campo(row, "cid");
  if (!falso(cid) && normalize_cid(cid).empty()) {
    a.push_back("CID invalido: campo em branco no arquivo; valor preservado no editor");
  }

  // The catalogue texts come last and skip those already listed. Filtering has to follow this step
  // so that it covers them as well.
  acrescentar_unicos(a, avisos_de_conferencia(row, cat));
  return sem_avisos_ocultos(a);
}

// Groups the rows by competence, since the rules may differ between them, and runs each group
// through its own catalogue. Rows without a warning have no entry in the result.
std::map<std::size_t, std::string> avisos_de_quantidade(const std::vector<Json>& rows, const CatalogoDasLinhas& catalogo) {
  std::vector<std::string> ordem;
  std::map<std::string, std::vector<ItemQuantidade>> grupos;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    const std::string cmp = competencia_catalogo_linha(row, "");
    // Patient identity: valid CPF, then valid CNS, then an id of the line itself. Unidentified
    // patients are thus not added together unless their lines share that id, and the "linha:"
    // prefix keeps such ids apart from document numbers.
    std::string chave;
    if (validar_cpf(campo(row, "cpf_pcnte"))) {
      chave = only_digits(campo(row, "cpf_pcnte"));
    } else if (validar_cns(campo(row, "cnspac"))) {
      chave = only_digits(campo(row, "cnspac"));
    } else {
      std::string id = texto(row, "_source_key");
      if (id.empty()) id = texto(row, "_row_id");
      if (id.empty()) id = std::to_string(i);
      chave = "linha:" + id;
    }
    ItemQuantidade item;
    // The row position travels through the rules as text and is turned back into a number when the
    // results are stored.
    item.chave = std::to_string(i);
    item.paciente = chave;
    item.pa = texto_ou_vazio(campo(row, "pa"));
    // Negative quantities count as zero, so they cannot lower a patient's total.
    item.qtd = std::max(0LL, int_value(num_field(campo(row, "qt"), 6), 0));
    if (!grupos.count(cmp)) ordem.push_back(cmp);
    grupos[cmp].push_back(std::move(item));
  }
  std::map<std::size_t, std::string> out;
  for (const std::string& cmp : ordem) {
    // A row holding just the competence is enough to look up the group's catalogue. Groups without
    // rules are passed over.
    const CatalogoBpai* cat = catalogo_para_linha(catalogo, Json{{"cmp", cmp}}, "");
    if (!cat || !cat->regras) continue;
    for (const auto& [chave, texto_aviso] : cat->regras->avisos_de_quantidade(grupos[cmp])) {
      out[static_cast<std::size_t>(std::stoull(chave))] = texto_aviso;
    }
  }
  return out;
}

}  // namespace quorvel::sia
