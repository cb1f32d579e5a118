/*
 * Checks BPA-I and RAAS export files held in memory and returns the problems found as texts, in an
 * empty list when there are none. The bytes are cut into records at CR LF, and the records are
 * sliced by layouts whose field positions are added up from widths. Each checker walks the records
 * after the header, building a control sum, and compares its own counts and sum with those the
 * header declares. A problem in a line does not stop the walk, but a header of the wrong length
 * ends the check, since its fields cannot be placed.
 */
#include "bpai_checker.hpp"

#include <stdexcept>

namespace quorvel::testing {

namespace {

// Only widths are written down and posicionar derives the starts, so the order of the entries is
// part of the format: inserting or resizing one shifts all that follow it.
struct Largura {
  const char* nome;
  int largura;
  char tipo;  // 'N' digits or blanks, 'A' cleaned upper-case text
};

// Starts count from 1: widths 2, 5 and 6 give starts 1, 3 and 8.
std::vector<BpaiCampo> posicionar(std::initializer_list<Largura> larguras) {
  std::vector<BpaiCampo> out;
  int pos = 1;
  for (const Largura& l : larguras) {
    out.push_back({l.nome, pos, l.largura, l.tipo == 'N'});
    pos += l.largura;
  }
  return out;
}

bool digito(char c) { return c >= '0' && c <= '9'; }

// False for an empty text, so a field that passes can go to std::stoll. The widest one summed has
// 15 digits and fits in a long long.
bool so_digitos(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!digito(c)) return false;
  }
  return true;
}

bool em_branco(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

// Lower case, accented letters and '#' fail; a text of blanks passes.
bool texto_limpo(const std::string& s) {
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || digito(c) || c == ' ' || c == '@' || c == '.' || c == '_' || c == '-' || c == '/')) {
      return false;
    }
  }
  return true;
}

// The result refers into `campos`, which must outlive it, as the static layouts do. An unknown
// name throws, so a mistyped name is not reported as a problem of the file.
const BpaiCampo& achar(const std::vector<BpaiCampo>& campos, const std::string& nome) {
  for (const auto& c : campos) {
    if (c.nome == nome) return c;
  }
  throw std::invalid_argument("campo desconhecido: " + nome);
}

// The record length has to be checked beforehand: substr throws for a start past the end and
// returns a short text when the record stops inside the field. prd_pa, at 50 and 10 wide, is read
// as substr(49, 10).
std::string fatia(const std::string& registro, const BpaiCampo& c) {
  return registro.substr(static_cast<std::size_t>(c.inicio - 1), static_cast<std::size_t>(c.largura));
}

void conferir_tipos(const std::string& registro, const std::vector<BpaiCampo>& campos, const std::string& onde,
                    std::vector<std::string>& problemas) {
  for (const auto& c : campos) {
    const std::string v = fatia(registro, c);
    // The RAAS marker is skipped by its value, not by name, because cbc_hdr is the marker in that
    // header but a two-digit number in the BPA-I one. The checkers test both markers themselves.
    if (c.nome == "cbc_bpa" || v == "#RAS#") continue;  // the markers hold "#"
    // A numeric field must be digits throughout or blank throughout, so " 12" is a problem.
    if (c.numerico ? !(so_digitos(v) || em_branco(v)) : !texto_limpo(v)) {
      problemas.push_back(onde + ": campo " + c.nome + " com conteudo '" + v + "'");
    }
  }
}

// Records ended by CR LF, with the problems of the bytes themselves.
std::vector<std::string> registros_crlf(const std::string& bytes, std::vector<std::string>& problemas) {
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) problemas.push_back("arquivo comeca com BOM");
  for (unsigned char c : bytes) {
    if (c >= 0x80) {
      problemas.push_back("byte fora do ASCII no arquivo");
      break;
    }
  }
  std::vector<std::string> registros;
  std::size_t inicio = 0;
  // A closing CR LF leaves `inicio` at the end and adds no empty record: two ended lines give two
  // records. Input that is not empty gives at least one, which lets the checkers read
  // registros[0].
  while (inicio < bytes.size()) {
    const std::size_t fim = bytes.find("\r\n", inicio);
    if (fim == std::string::npos) {
      problemas.push_back("ultimo registro sem CR LF");
      registros.push_back(bytes.substr(inicio));
      break;
    }
    registros.push_back(bytes.substr(inicio, fim - inicio));
    inicio = fim + 2;
  }
  for (std::size_t i = 0; i < registros.size(); ++i) {
    // Only the pair splits records, so a file with bare LF endings arrives here as a single record
    // and is reported for it.
    if (registros[i].find_first_of("\r\n") != std::string::npos) {
      problemas.push_back("registro " + std::to_string(i + 1) + " com CR ou LF solto");
    }
  }

  return registros;
}

}  // namespace

// The widths add up to the 130 characters that conferir_arquivo_bpai demands, so the two must
// change together. The list is built on the first call and references to it stay valid afterwards.
const std::vector<BpaiCampo>& bpai_campos_cabecalho() {
  static const auto campos = posicionar({
      {"cbc_hdr", 2, 'N'}, {"cbc_bpa", 5, 'A'}, {"cbc_mvm", 6, 'N'}, {"cbc_lin", 6, 'N'},
      {"cbc_flh", 6, 'N'}, {"cbc_smt_vrf", 4, 'N'}, {"cbc_rsp", 30, 'A'}, {"cbc_sgl", 6, 'A'},
      {"cbc_cgccpf", 14, 'N'}, {"cbc_dst", 40, 'A'}, {"cbc_dst_in", 1, 'A'}, {"cbc_versao", 10, 'A'},
  });
  return campos;
}

// The widths add up to 351, and prd_pa falls on 50-59, the positions named in the checker's
// message.
const std::vector<BpaiCampo>& bpai_campos_linha() {
  static const auto campos = posicionar({
      {"prd_ident", 2, 'N'},       {"prd_cnes", 7, 'N'},         {"prd_cmp", 6, 'N'},
      {"prd_cnsmed", 15, 'N'},     {"prd_cbo", 6, 'A'},          {"prd_dtaten", 8, 'N'},
      {"prd_flh", 3, 'N'},         {"prd_seq", 2, 'N'},          {"prd_pa", 10, 'N'},
      {"prd_cnspac", 15, 'N'},     {"prd_sexo", 1, 'A'},         {"prd_ibge", 6, 'N'},
      {"prd_cid", 4, 'A'},         {"prd_idade", 3, 'N'},        {"prd_qt", 6, 'N'},
      {"prd_caten", 2, 'N'},       {"prd_naut", 13, 'N'},        {"prd_org", 3, 'A'},
      {"prd_nmpac", 30, 'A'},      {"prd_dtnasc", 8, 'N'},       {"prd_raca", 2, 'N'},
      {"prd_etnia", 4, 'N'},       {"prd_nac", 3, 'N'},          {"prd_srv", 3, 'N'},
      {"prd_clf", 3, 'N'},         {"prd_equipe_seq", 8, 'N'},   {"prd_equipe_area", 4, 'N'},
      {"prd_cnpj", 14, 'N'},       {"prd_cep_pcnte", 8, 'N'},    {"prd_lograd_pcnte", 3, 'N'},
      {"prd_end_pcnte", 30, 'A'},  {"prd_compl_pcnte", 10, 'A'}, {"prd_num_pcnte", 5, 'A'},
      {"prd_bairro_pcnte", 30, 'A'}, {"prd_ddtel_pcnte", 11, 'N'}, {"prd_email_pcnte", 40, 'A'},
      {"prd_ine", 10, 'N'},        {"prd_cpf_pcnte", 11, 'N'},   {"prd_situacao_rua", 1, 'A'},
      {"prd_sem_cpf", 1, 'A'},
  });
  return campos;
}

std::string bpai_campo(const std::string& registro, const std::string& nome) {
  // Tests for a prefix. The name alone picks the layout, so `registro` has to be a record of the
  // matching kind.
  const bool cabecalho = nome.rfind("cbc_", 0) == 0;
  return fatia(registro, achar(cabecalho ? bpai_campos_cabecalho() : bpai_campos_linha(), nome));
}

std::vector<std::string> conferir_arquivo_bpai(const std::string& bytes) {
  std::vector<std::string> problemas;
  if (bytes.empty()) return problemas;
  const std::vector<std::string> registros = registros_crlf(bytes, problemas);

  const std::string& cab = registros[0];
  if (cab.size() != 130) {
    problemas.push_back("cabecalho com " + std::to_string(cab.size()) + " caracteres");
    return problemas;
  }
  conferir_tipos(cab, bpai_campos_cabecalho(), "cabecalho", problemas);
  if (bpai_campo(cab, "cbc_hdr") != "01") problemas.push_back("cabecalho sem identificador 01");
  if (bpai_campo(cab, "cbc_bpa") != "#BPA#") problemas.push_back("cabecalho sem marca #BPA#");

  const std::size_t linhas = registros.size() - 1;
  if (linhas == 0) problemas.push_back("cabecalho sem linhas");
  char esperado[32];
  std::snprintf(esperado, sizeof esperado, "%06zu", linhas);
  if (bpai_campo(cab, "cbc_lin") != esperado) problemas.push_back("cbc_lin difere do numero de linhas");
  // Rounds up to sheets of 99 lines: 99 lines give 197 / 99 = 1, 100 give 198 / 99 = 2, and none
  // gives 0.
  std::snprintf(esperado, sizeof esperado, "%06zu", (linhas + 98) / 99);
  if (bpai_campo(cab, "cbc_flh") != esperado) problemas.push_back("cbc_flh difere do numero de folhas");

  long long soma = 0;
  for (std::size_t n = 1; n <= linhas; ++n) {
    const std::string& l = registros[n];
    // Counts from the first record after the header, so "linha 1" here is "registro 2" in the
    // messages of registros_crlf.
    const std::string onde = "linha " + std::to_string(n);
    if (l.size() != 351) {
      problemas.push_back(onde + " com " + std::to_string(l.size()) + " caracteres");
      // The skipped line stays out of the control sum but still counts for cbc_lin and for the
      // numbering of the lines after it.
      continue;
    }
    conferir_tipos(l, bpai_campos_linha(), onde, problemas);
    if (bpai_campo(l, "prd_ident") != "03") problemas.push_back(onde + " sem identificador 03");
    char flh[32], seq[32];
    std::snprintf(flh, sizeof flh, "%03zu", (n - 1) / 99 + 1);
    std::snprintf(seq, sizeof seq, "%02zu", (n - 1) % 99 + 1);
    if (bpai_campo(l, "prd_flh") != flh || bpai_campo(l, "prd_seq") != seq) {
      problemas.push_back(onde + " com folha/sequencia " + bpai_campo(l, "prd_flh") + "/" + bpai_campo(l, "prd_seq"));
    }
    const std::string pa = bpai_campo(l, "prd_pa");
    // conferir_tipos lets blanks through, so the field is tested again here: stoll would throw on
    // them.
    if (!so_digitos(pa)) problemas.push_back(onde + " sem procedimento em 50-59");
    else soma += std::stoll(pa);
    const std::string qt = bpai_campo(l, "prd_qt");
    if (so_digitos(qt)) soma += std::stoll(qt);
    // Filled means not blank, so a field of zeros counts as filled. A line with neither document
    // is not reported.
    const bool cpf = !em_branco(bpai_campo(l, "prd_cpf_pcnte"));
    const bool cns = !em_branco(bpai_campo(l, "prd_cnspac"));
    if (cpf && cns) problemas.push_back(onde + " com CPF e CNS");
    soma %= 1111;
  }
  // Adding 1111 keeps the control number between 1111 and 2221, always four digits. A single line
  // with procedure 0301010072 and quantity 1 sums to 301010073, whose remainder is 177, so the
  // header must hold 1288.
  std::snprintf(esperado, sizeof esperado, "%04lld", 1111 + soma % 1111);
  if (bpai_campo(cab, "cbc_smt_vrf") != esperado) {
    problemas.push_back("cbc_smt_vrf " + bpai_campo(cab, "cbc_smt_vrf") + " em vez de " + esperado);
  }
  return problemas;
}

// The widths add up to 157, the length conferir_arquivo_raas demands.
const std::vector<BpaiCampo>& raas_campos_cabecalho() {
  static const auto campos = posicionar({
      {"cbc_codlinha", 2, 'N'}, {"cbc_hdr", 5, 'A'},     {"cbc_mvm", 6, 'N'},      {"cbc_lin", 6, 'N'},
      {"cbc_smt_vrf", 4, 'N'},  {"cbc_rsp", 30, 'A'},    {"cbc_sgl", 6, 'A'},      {"cbc_cgccpf", 14, 'N'},
      {"cbc_dst", 40, 'A'},     {"cbc_dst_in", 1, 'A'},  {"cbc_dtger", 8, 'N'},    {"cbc_versao", 5, 'A'},
      {"filler_zero", 10, 'N'}, {"cbc_bdversao", 7, 'A'}, {"cbc_fim", 13, 'A'},
  });
  return campos;
}

// The widths add up to 406. ras_cnspct, ras_cpfpct and ras_dtiinval appear again in the action
// layout, where they tie an action to its folha.
const std::vector<BpaiCampo>& raas_campos_folha() {
  static const auto campos = posicionar({
      {"ras_codlinha", 2, 'N'},   {"ras_coduf", 2, 'N'},        {"ras_cmp", 6, 'N'},
      {"ras_codcnes", 7, 'N'},    {"ras_cnspct", 15, 'N'},      {"ras_dtiinval", 8, 'N'},
      {"ras_dtfimval", 8, 'A'},   {"ras_nomepcnte", 30, 'A'},   {"ras_npront", 10, 'N'},
      {"ras_nomemae", 30, 'A'},   {"ras_logpcnte", 30, 'A'},    {"ras_numpcnte", 5, 'A'},
      {"ras_cplpcnte", 10, 'A'},  {"ras_ceppcnte", 8, 'N'},     {"ras_munpcnte", 7, 'A'},
      {"ras_datanascim", 8, 'N'}, {"ras_sexopcnte", 1, 'A'},    {"ras_raca", 2, 'N'},
      {"ras_nomeresp", 30, 'A'},  {"ras_nascpcnte", 3, 'N'},    {"ras_etnia", 4, 'N'},
      {"ras_telefone", 11, 'N'},  {"ras_celular", 11, 'N'},     {"ras_motsaida", 2, 'N'},
      {"ras_dtobitoalta", 8, 'A'}, {"pap_cidp", 4, 'A'},        {"pap_cids1", 4, 'A'},
      {"pap_cids2", 4, 'A'},      {"pap_cids3", 4, 'A'},        {"ras_cidca", 4, 'A'},
      {"ras_carate", 2, 'N'},     {"ras_origempcn", 2, 'N'},    {"ras_cobertura_esf", 1, 'A'},
      {"ras_cnes_esf", 7, 'N'},   {"ras_total_acoes", 5, 'N'},  {"ras_dest_paciente", 2, 'N'},
      {"ras_org", 3, 'A'},        {"ras_situacao_rua", 1, 'A'}, {"ras_usu_droga", 1, 'A'},
      {"ras_usu_tipo_droga", 3, 'A'}, {"ras_autorizacao", 13, 'A'}, {"ras_bairro", 30, 'A'},
      {"ras_cod_logradouro", 3, 'N'}, {"ras_email", 40, 'A'},   {"ras_cpfpct", 11, 'N'},
      {"ras_filler", 4, 'A'},
  });
  return campos;
}

// The widths add up to 110, with ras_proced on 41-50.
const std::vector<BpaiCampo>& raas_campos_acao() {
  static const auto campos = posicionar({
      {"ras_codlinha", 2, 'N'},  {"ras_coduf", 2, 'N'},         {"ras_cmp", 6, 'N'},      {"ras_codcnes", 7, 'N'},
      {"ras_cnspct", 15, 'N'},   {"ras_dtiinval", 8, 'N'},      {"ras_proced", 10, 'N'},  {"ras_cbo", 6, 'A'},
      {"ras_cnsprof", 15, 'N'},  {"ras_dtrealizacao", 8, 'N'},  {"ras_servico", 3, 'N'},  {"ras_class", 3, 'N'},
      {"ras_qtd", 6, 'N'},       {"ras_org", 3, 'A'},           {"ras_local_realizacao", 1, 'A'},
      {"ras_cpfpct", 11, 'N'},   {"ras_filler", 4, 'A'},
  });
  return campos;
}

std::string raas_campo(const std::string& registro, const std::string& tipo, const std::string& nome) {
  // A type other than "01" and "15" gets the action layout; the record's own first two characters
  // are not consulted.
  const auto& campos = tipo == "01" ? raas_campos_cabecalho() : tipo == "15" ? raas_campos_folha() : raas_campos_acao();
  return fatia(registro, achar(campos, nome));
}

std::vector<std::string> conferir_arquivo_raas(const std::string& bytes) {
  std::vector<std::string> problemas;
  if (bytes.empty()) return problemas;
  const std::vector<std::string> registros = registros_crlf(bytes, problemas);

  const std::string& cab = registros[0];
  if (cab.size() != 157) {
    problemas.push_back("cabecalho com " + std::to_string(cab.size()) + " caracteres");
    return problemas;
  }
  conferir_tipos(cab, raas_campos_cabecalho(), "cabecalho", problemas);
  if (raas_campo(cab, "01", "cbc_codlinha") != "01") problemas.push_back("cabecalho sem identificador 01");
  if (raas_campo(cab, "01", "cbc_hdr") != "#RAS#") problemas.push_back("cabecalho sem marca #RAS#");
  // The field is one wider than cbc_mvm, so 202401 must come back as "202401 ".
  if (raas_campo(cab, "01", "cbc_bdversao") != raas_campo(cab, "01", "cbc_mvm") + " ") {
    problemas.push_back("cbc_bdversao difere da competencia");
  }

  long long soma = 0, folhas = 0, total_folha = -1;
  std::string folha_total_acoes;
  // Compares the total a folha declares with the quantities added from its actions. It must run
  // before the next folha overwrites either value, hence the call at each type 15 record and one
  // more after the loop. A negative total means there is nothing to compare, as at the first folha
  // of a file in order.
  const auto fechar_folha = [&](std::size_t n) {
    if (total_folha < 0) return;
    char esperado[16];
    // Five digits cannot hold more than 99999, so the field is then expected blank. Quantities 2
    // and 3 give "00005".
    if (total_folha > 99999) std::snprintf(esperado, sizeof esperado, "     ");
    else std::snprintf(esperado, sizeof esperado, "%05lld", total_folha);
    if (folha_total_acoes != esperado) {
      problemas.push_back("folha antes da linha " + std::to_string(n) + " com total de acoes " + folha_total_acoes +
                          " em vez de " + esperado);
    }
  };
  std::string folha_cns, folha_cpf, folha_dt;
  bool folha_aberta = false, folha_tem_acao = false;
  for (std::size_t n = 1; n < registros.size(); ++n) {
    const std::string& l = registros[n];
    // Counts records of the file with the header included, so the first one after it is "linha 2",
    // unlike in the BPA-I check.
    const std::string onde = "linha " + std::to_string(n + 1);
    const std::string tipo = l.substr(0, 2);
    if (tipo == "15") {
      if (folha_aberta && !folha_tem_acao) problemas.push_back(onde + ": folha anterior sem acoes");
      fechar_folha(n + 1);
      if (l.size() != 406) {
        problemas.push_back(onde + " com " + std::to_string(l.size()) + " caracteres");
        total_folha = -1;
        folha_aberta = false;
        continue;
      }
      conferir_tipos(l, raas_campos_folha(), onde, problemas);
      // Reached only by a folha of the right length. This count, not the number of records, is
      // what cbc_lin must hold.
      ++folhas;
      folha_aberta = true;
      folha_tem_acao = false;
      total_folha = 0;
      folha_total_acoes = raas_campo(l, "15", "ras_total_acoes");
      folha_cns = raas_campo(l, "15", "ras_cnspct");
      folha_cpf = raas_campo(l, "15", "ras_cpfpct");
      folha_dt = raas_campo(l, "15", "ras_dtiinval");
      const std::string cnes = raas_campo(l, "15", "ras_codcnes");
      if (so_digitos(cnes)) soma += std::stoll(cnes);
      // Taking the remainder early does not change the final one. The CPF has no part in the sum.
      if (so_digitos(folha_cns)) soma += std::stoll(folha_cns) % 1111;
      // A document is absent here when it is all zeros, where the BPA-I check looks for blanks.
      if (folha_cpf != "00000000000" && folha_cns != std::string(15, '0')) {
        problemas.push_back(onde + " com CPF e CNS");
      }
      if (raas_campo(l, "15", "ras_org") != "RAS") problemas.push_back(onde + " sem RAS em ras_org");
      if (raas_campo(l, "15", "ras_cmp") != raas_campo(cab, "01", "cbc_mvm")) {
        problemas.push_back(onde + " com competencia diferente do cabecalho");
      }
    } else if (tipo == "16") {
      if (l.size() != 110) {
        problemas.push_back(onde + " com " + std::to_string(l.size()) + " caracteres");
        continue;
      }
      conferir_tipos(l, raas_campos_acao(), onde, problemas);
      if (!folha_aberta) problemas.push_back(onde + ": acao sem folha");
      folha_tem_acao = true;
      if (raas_campo(l, "16", "ras_cnspct") != folha_cns || raas_campo(l, "16", "ras_cpfpct") != folha_cpf ||
          raas_campo(l, "16", "ras_dtiinval") != folha_dt) {
        problemas.push_back(onde + ": paciente ou admissao diferente da folha");
      }
      const std::string pa = raas_campo(l, "16", "ras_proced");
      if (!so_digitos(pa)) problemas.push_back(onde + " sem procedimento em 41-50");
      else soma += std::stoll(pa);
      const std::string qtd = raas_campo(l, "16", "ras_qtd");
      if (so_digitos(qtd)) {
        soma += std::stoll(qtd);
        // The quantity goes into two sums: the file's control sum, reduced after each record, and
        // the folha's own total, which is kept whole.
        total_folha += std::stoll(qtd);
      }
      if (raas_campo(l, "16", "ras_org") != "RAS") problemas.push_back(onde + " sem RAS em ras_org");
    } else {
      problemas.push_back(onde + " com identificador '" + tipo + "'");
    }
    soma %= 1111;
  }
  if (folha_aberta && !folha_tem_acao) problemas.push_back("ultima folha sem acoes");
  // No further folha follows to close the last one, so it is closed here, with the number one past
  // the last record.
  fechar_folha(registros.size() + 1);
  char esperado[32];
  std::snprintf(esperado, sizeof esperado, "%06lld", folhas);
  if (raas_campo(cab, "01", "cbc_lin") != esperado) problemas.push_back("cbc_lin difere do numero de folhas");
  std::snprintf(esperado, sizeof esperado, "%04lld", 1111 + soma % 1111);
  if (raas_campo(cab, "01", "cbc_smt_vrf") != esperado) {
    problemas.push_back("cbc_smt_vrf " + raas_campo(cab, "01", "cbc_smt_vrf") + " em vez de " + esperado);
  }
  return problemas;
}

}  // namespace quorvel::testing
