/*
 * Builds the fixed-width header and production records as text and throws rather than return one
 * that does not fit. The builders encode each value to its width and collect the values in a JSON
 * object under the layout's field names; montar_layout then joins them in layout order, checking
 * gaps, widths and total. Positions in the tables count characters from 1 and include both ends.
 * calcular_smt_vrf works out the control number from the rows, and build_header takes such a
 * number as ready text.
 */
#include "sia/bpai/layout.hpp"

#include <stdexcept>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "sia/bpai/fields.hpp"

namespace quorvel::sia {

namespace {

using Json = nlohmann::ordered_json;

const Json& campo(const Json& row, const char* key) { return campo_de(row, key); }

// Removes spaces only, not tabs or other blanks. A field made up of padding alone comes back
// empty, which is how build_bpai_line tells a blank field from a filled one.
std::string trim_ascii(const std::string& s) {
  const auto a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

}  // namespace

namespace detail {

// A tab becomes \x09 and, between single quotes, a'b becomes 'a\'b'. Bytes above 0x7F pass
// unchanged, so accented text stays readable.
std::string valor_citado(const std::string& v, char aspa) {
  std::string out(1, aspa);
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (c == aspa || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      // The escape takes four characters and the terminator, so eight bytes are enough.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + aspa;
}

// Counts each byte that is not a UTF-8 continuation byte (10xxxxxx): "São" has four bytes and
// counts as 3.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace detail

using detail::code_points;

// Entries must stay in position order without gaps, each start being the previous end + 1, and the
// last end must equal HEADER_LEN. montar_layout does not read the kind, so the NUM or ALFA
// encoding of a value is decided in build_header.
const Layout& header_layout() {
  static const Layout layout = {
      {"cbc_hdr", 1, 2, "NUM"},         {"cbc_bpa", 3, 7, "ALFA"},       {"cbc_mvm", 8, 13, "NUM"},
      {"cbc_lin", 14, 19, "NUM"},       {"cbc_flh", 20, 25, "NUM"},      {"cbc_smt_vrf", 26, 29, "NUM"},
      {"cbc_rsp", 30, 59, "ALFA"},      {"cbc_sgl", 60, 65, "ALFA"},     {"cbc_cgccpf", 66, 79, "NUM"},
      {"cbc_dst", 80, 119, "ALFA"},     {"cbc_dst_in", 120, 120, "ALFA"}, {"cbc_versao", 121, 130, "ALFA"},
  };
  return layout;
}

// The same rules hold here, with BPAI_LINE_LEN as the last end. Some positions are repeated as
// literals in layout_summary and in the closing checks of build_bpai_line, so moving a field means
// changing those places too.
const Layout& bpai_layout() {
  static const Layout layout = {
      {"prd_ident", 1, 2, "NUM"},          {"prd_cnes", 3, 9, "NUM"},
      {"prd_cmp", 10, 15, "NUM"},          {"prd_cnsmed", 16, 30, "NUM"},
      {"prd_cbo", 31, 36, "ALFA"},         {"prd_dtaten", 37, 44, "NUM"},
      {"prd_flh", 45, 47, "NUM"},          {"prd_seq", 48, 49, "NUM"},
      {"prd_pa", 50, 59, "NUM"},           {"prd_cnspac", 60, 74, "NUM"},
      {"prd_sexo", 75, 75, "ALFA"},        {"prd_ibge", 76, 81, "NUM"},
      {"prd_cid", 82, 85, "ALFA"},         {"prd_idade", 86, 88, "NUM"},
      {"prd_qt", 89, 94, "NUM"},           {"prd_caten", 95, 96, "NUM"},
      {"prd_naut", 97, 109, "NUM"},        {"prd_org", 110, 112, "ALFA"},
      {"prd_nmpac", 113, 142, "ALFA"},     {"prd_dtnasc", 143, 150, "NUM"},
      {"prd_raca", 151, 152, "NUM"},       {"prd_etnia", 153, 156, "NUM"},
      {"prd_nac", 157, 159, "NUM"},        {"prd_srv", 160, 162, "NUM"},
      {"prd_clf", 163, 165, "NUM"},        {"prd_equipe_seq", 166, 173, "NUM"},
      {"prd_equipe_area", 174, 177, "NUM"}, {"prd_cnpj", 178, 191, "NUM"},
      {"prd_cep_pcnte", 192, 199, "NUM"},  {"prd_lograd_pcnte", 200, 202, "NUM"},
      {"prd_end_pcnte", 203, 232, "ALFA"}, {"prd_compl_pcnte", 233, 242, "ALFA"},
      {"prd_num_pcnte", 243, 247, "ALFA"}, {"prd_bairro_pcnte", 248, 277, "ALFA"},
      {"prd_ddtel_pcnte", 278, 288, "NUM"}, {"prd_email_pcnte", 289, 328, "ALFA"},
      {"prd_ine", 329, 338, "NUM"},        {"prd_cpf_pcnte", 339, 349, "NUM"},
      {"prd_situacao_rua", 350, 350, "ALFA"}, {"prd_sem_cpf", 351, 351, "ALFA"},
  };
  return layout;
}

// The sizes with line ending add 2 for CR LF. The position ranges are typed by hand, not derived
// from bpai_layout.
const nlohmann::ordered_json& layout_summary() {
  static const Json summary = {
      {"header_sem_crlf", HEADER_LEN},    {"bpai_sem_crlf", BPAI_LINE_LEN}, {"header_com_crlf", HEADER_LEN + 2},
      {"bpai_com_crlf", BPAI_LINE_LEN + 2}, {"prd_pa", "50-59"},            {"prd_raca", "151-152"},
      {"prd_cpf_pcnte", "339-349"},       {"prd_situacao_rua", "350-350"},  {"prd_sem_cpf", "351-351"},
  };
  return summary;
}

// A field absent from `values` is taken as "" and then fails the width check, so each layout field
// needs a value, even if only padding. Names in `values` that the layout lacks are ignored.
std::string montar_layout(const Layout& layout, const nlohmann::ordered_json& values, int expected_len) {
  std::string out;
  int pos = 1;
  auto proximo = values.begin();
  for (const FixedField& f : layout) {
    if (f.start != pos) {
      throw std::runtime_error("Layout interno inválido antes de " + f.name + ": esperado início " +
                               std::to_string(pos) + ", veio " + std::to_string(f.start) + ".");
    }
    // Values usually come in layout order: try the next one before a search.
    auto it = proximo != values.end() && proximo.key() == f.name ? proximo : values.find(f.name);
    const std::string v = it != values.end() ? common::to_text(*it) : std::string();
    // The cursor moves on from wherever the value was found, so one value out of order costs a
    // search and the ones after it can match directly again. A missing value leaves the cursor
    // where it was.
    if (it != values.end()) proximo = std::next(it);
    const std::size_t len = code_points(v);
    if (len != static_cast<std::size_t>(f.width())) {
      throw std::runtime_error("Campo " + f.name + " com tamanho inválido: " + std::to_string(len) + " em vez de " +
                               std::to_string(f.width()) + ". Valor=" + detail::valor_citado(v));
    }
    out += v;
    pos = f.end + 1;
  }
  // Catches a layout that is free of gaps but ends too early or too late, which the checks on
  // single fields cannot see.
  const std::size_t total = code_points(out);
  if (total != static_cast<std::size_t>(expected_len)) {
    throw std::runtime_error("Linha com tamanho inválido: " + std::to_string(total) + " em vez de " +
                             std::to_string(expected_len) + ".");
  }
  return out;
}

// The 12 values are set in layout order, which suits the cursor in montar_layout. Texts from the
// configuration are cut or padded by the field helpers before assembly, where a wrong width would
// throw.
std::string build_header(const nlohmann::ordered_json& config, const std::string& cmp_value, long long total_linhas,
                         long long total_folhas, const std::string& smt_vrf) {
  const Json& indicador = campo(config, "indicador_destino");
  const Json& versao = campo(config, "versao_sistema");
  // An empty destination indicator becomes "M"; otherwise only its first character is used.
  const std::string ind = falso(indicador) ? std::string("M") : common::cut(common::to_text(indicador), 1);
  Json v = Json::object();
  v["cbc_hdr"] = "01";
  v["cbc_bpa"] = "#BPA#";
  v["cbc_mvm"] = num_field(cmp_value, 6, false);
  v["cbc_lin"] = num_field(total_linhas, 6, false);
  v["cbc_flh"] = num_field(total_folhas, 6, false);
  v["cbc_smt_vrf"] = num_field(smt_vrf, 4, false);
  v["cbc_rsp"] = alpha_field(campo(config, "nome_orgao_origem"), 30);
  v["cbc_sgl"] = alpha_field(campo(config, "sigla_orgao_origem"), 6);
  v["cbc_cgccpf"] = num_field(campo(config, "cgccpf"), 14, false);
  v["cbc_dst"] = alpha_field(campo(config, "nome_orgao_destino"), 40);
  v["cbc_dst_in"] = alpha_field(ind, 1);
  v["cbc_versao"] = alpha_field(falso(versao) ? Json("TALVANE") : versao, 10);
  return montar_layout(header_layout(), v, HEADER_LEN);
}

// Adds procedure code and quantity over the rows, takes the remainder by 1111 and adds 1111, so
// the result lies between 1111 and 2221. One row with pa 301010072 and qt 1 sums to 301010073,
// leaves 177 and gives "1288". The order of the rows does not matter.
std::string calcular_smt_vrf(const std::vector<nlohmann::ordered_json>& rows) {
  long long total = 0;
  for (const Json& row : rows) {
    total += int_value(campo(row, "pa"), 0);
    // The quantity goes through the same encoding as prd_qt in the line, so the control number
    // counts what is printed rather than the raw value.
    total += int_value(num_field(campo(row, "qt"), 6), 0);
    // Reducing at each row keeps the sum small and does not change the final remainder.
    total %= 1111;
  }
  // In C++ the remainder of a negative sum is negative. Adding 1111 and reducing again brings it
  // into 0..1110: -5 becomes 1106.
  const long long resto = ((total % 1111) + 1111) % 1111;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04lld", 1111 + resto);
  return buf;
}

// The bounds are dates written as yyyymmdd integers: 2024 and 2 give 20240201, 20240229 and
// "202402".
CompetenciaBounds competencia_bounds(int ano, int mes) {
  if (mes < 1 || mes > 12) throw common::InvalidValue("Mês inválido: " + std::to_string(mes));
  static constexpr int dias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when divisible by 400: 2000 is one, 1900 is not.
  const bool bissexto = (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0;
  const int ultimo = mes == 2 && bissexto ? 29 : dias[mes - 1];
  char cmp[16];
  std::snprintf(cmp, sizeof cmp, "%04d%02d", ano, mes);
  return {ano * 10000 + mes * 100 + 1, ano * 10000 + mes * 100 + ultimo, cmp};
}

// Works in four steps: normalise the address, choose the patient's document, encode the fields,
// then assemble and check the result again. The caller numbers the sheets and lines; their fields
// hold three and two digits, matching MAX_BPAI_SHEETS and MAX_LINES_PER_SHEET.
std::string build_bpai_line(const nlohmann::ordered_json& row_in, long long folha, long long sequencia,
                            const std::string& cmp_value) {
  const Json row = normalizar_endereco_bpa(row_in);

  // A CPF that fails validation is treated as absent, both for the choice between CPF and CNS and
  // for the sem_cpf flag.
  const std::string cpf_digitos = validar_cpf(campo(row, "cpf_pcnte")) ? only_digits(campo(row, "cpf_pcnte")) : "";

  std::string cns = common::strip(texto_ou_vazio(campo(row, "cnspac")));
  // A CNS of "0" or "1" counts as no number at all.
  if (cns == "0" || cns == "1") cns.clear();
  // Only text made of digits, blanks and the marks . - / is reduced to digits: "700.12-3" becomes
  // "700123". Text with any other character is passed on as it stands, so that stray letters are
  // not silently dropped from a number.
  bool documento = !cns.empty();
  for (char c : cns) {
    documento = documento && ((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '/' || c == ' ' || c == '\t' ||
                              c == '\n' || c == '\r' || c == '\f' || c == '\v');
  }
  if (documento) cns = only_digits(cns);

  // The competence printed is the one preparar_linha_bpa settles for this row, and sem_cpf_flag
  // below gets the same one, so the two fields agree.
  const std::string cmp_linha = preparar_linha_bpa(row, cmp_value)["cmp"].get<std::string>();

  std::string cpf_valor, cns_valor;
  // The CPF takes precedence: with a valid one the CNS is left out, since a line carrying both is
  // refused at the end.
  if (validar_cpf(cpf_digitos)) {
    cpf_valor = cpf_digitos;
  } else {
    cns_valor = cns;
  }

  const std::string raca = normalize_raca(campo(row, "raca"));
  // Ethnicity is sent only with race "05". For other races the field is blank even if the row
  // holds a value.
  const Json etnia = raca == "05" ? campo(row, "etnia") : Json("");
  // The age is worked out from the birth and attendance dates, not taken from the row. Without a
  // result, a null goes to the field helper.
  const auto idade = idade_na_data(campo(row, "dtnasc"), campo(row, "dtaten"));
  static const std::set<int> ibge_len = {6, 7}, cep_len = {8}, tel_len = {10, 11};
  const std::string org = clean_text(campo(row, "org"));

  // Values are set in the order of bpai_layout, so montar_layout finds each one at its cursor
  // without a search.
  Json v = Json::object();
  v["prd_ident"] = "03";
  v["prd_cnes"] = exact_num_field(campo(row, "cnes"), 7);
  v["prd_cmp"] = exact_num_field(cmp_linha, 6);
  v["prd_cnsmed"] = exact_num_field(campo(row, "cnsmed"), 15);
  v["prd_cbo"] = alpha_field(campo(row, "cbo"), 6);
  v["prd_dtaten"] = exact_num_field(date_yyyymmdd(campo(row, "dtaten")), 8);
  v["prd_flh"] = num_field(folha, 3, false);
  v["prd_seq"] = num_field(sequencia, 2, false);
  v["prd_pa"] = exact_num_field(campo(row, "pa"), 10, false);
  v["prd_cnspac"] = exact_num_field(cns_valor, 15);
  v["prd_sexo"] = alpha_field(normalize_sexo(campo(row, "sexo")), 1);
  // Codes of 6 or 7 digits are accepted and the first six are written: 3550308 goes out as 355030.
  v["prd_ibge"] = num_field(codigo_numerico_opcional(campo(row, "ibge"), 7, &ibge_len).substr(0, 6), 6);
  v["prd_cid"] = alpha_field(normalize_cid(campo(row, "cid")), 4);
  v["prd_idade"] = num_field(idade ? Json(*idade) : Json(), 3);
  v["prd_qt"] = num_field(campo(row, "qt"), 6);
  v["prd_caten"] = num_field(campo(row, "caten"), 2);
  v["prd_naut"] = num_field(campo(row, "naut"), 13);
  v["prd_org"] = alpha_field(org.empty() ? std::string("EXT") : org, 3);
  v["prd_nmpac"] = alpha_field(campo(row, "nmpac"), 30);
  v["prd_dtnasc"] = exact_num_field(date_yyyymmdd(campo(row, "dtnasc")), 8);
  v["prd_raca"] = exact_num_field(raca, 2);
  v["prd_etnia"] = num_field(etnia, 4);
  v["prd_nac"] = num_field(campo(row, "nac"), 3);
  v["prd_srv"] = num_field(campo(row, "srv"), 3);
  v["prd_clf"] = num_field(campo(row, "clf"), 3);
  v["prd_equipe_seq"] = num_field(campo(row, "equipe_seq"), 8);
  v["prd_equipe_area"] = num_field(campo(row, "equipe_area"), 4);
  v["prd_cnpj"] = num_field(campo(row, "cnpj"), 14);
  v["prd_cep_pcnte"] = num_field(codigo_numerico_opcional(campo(row, "cep_pcnte"), 8, &cep_len), 8);
  v["prd_lograd_pcnte"] = num_field(codigo_numerico_opcional(campo(row, "lograd_pcnte"), 3), 3);
  v["prd_end_pcnte"] = alpha_field(texto_endereco(campo(row, "end_pcnte")), 30);
  v["prd_compl_pcnte"] = alpha_field(texto_endereco(campo(row, "compl_pcnte")), 10);
  v["prd_num_pcnte"] = alpha_field(texto_endereco(campo(row, "num_pcnte")), 5);
  v["prd_bairro_pcnte"] = alpha_field(texto_endereco(campo(row, "bairro_pcnte")), 30);
  v["prd_ddtel_pcnte"] = num_field(codigo_numerico_opcional(campo(row, "ddtel_pcnte"), 11, &tel_len), 11);
  v["prd_email_pcnte"] = alpha_field(campo(row, "email_pcnte"), 40);
  v["prd_ine"] = num_field(campo(row, "ine"), 10);
  v["prd_cpf_pcnte"] = exact_num_field(cpf_valor, 11);
  v["prd_situacao_rua"] = alpha_field(normalize_situacao_rua(campo(row, "situacao_rua")), 1);
  v["prd_sem_cpf"] = alpha_field(sem_cpf_flag(cpf_digitos, cmp_linha, campo(row, "sem_cpf")), 1);

  const std::string line = montar_layout(bpai_layout(), v, BPAI_LINE_LEN);

  // substr counts bytes from 0, the layout characters from 1, so position 50 is offset 49. The two
  // agree only while the text before it takes one byte per character. A pa with fewer than ten
  // digits also fails here, as it cannot equal a slice of ten.
  if (line.substr(49, 10) != only_digits(campo(row, "pa"))) {
    throw std::runtime_error("Campo procedimento fora da posição 50-59.");
  }
  // Trimming lets a blank field match an empty race.
  if (trim_ascii(line.substr(150, 2)) != raca) throw std::runtime_error("Campo raça/cor fora da posição 151-152.");
  // With a CPF in the line, the CNS positions 60-74 must hold nothing but spaces.
  if (cpf_valor.size() == 11) {
    if (!trim_ascii(line.substr(59, 15)).empty()) {
      throw std::runtime_error("CPF e CNS do paciente foram preenchidos simultaneamente.");
    }
    if (line.substr(338, 11) != cpf_valor) throw std::runtime_error("Campo CPF fora da posição 339-349.");
  }
  return line;
}

}  // namespace quorvel::sia
