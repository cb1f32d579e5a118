/*
 * Builds the fixed-width lines of the RAAS file: the header "01", a patient record "15" and an
 * action record "16". Each builder collects its formatted values in a JSON object under the field
 * names, and montar_layout joins them in layout order and checks the widths. Both record types
 * take the patient's document and admission date through the same helpers, so an action line
 * agrees with its patient line when both get the same patient row. calcular_controle has to run
 * before build_header, which writes its result, and over the patients and actions that go into the
 * file.
 */
#include "sia/raas/records.hpp"

#include <ctime>
#include "platform/json_reserve.hpp"
#include <stdexcept>

#include "common/text.hpp"
#include "sia/raas/values.hpp"

namespace quorvel::sia::raas {

namespace {

const Json& campo(const Json& row, const char* key) { return campo_de(row, key); }

// Positions start at 1 and both ends are inclusive: widths 2, 5 and 6 give 1-2, 3-7 and 8-13. The
// order of the list is the order in the line, so inserting a field moves all those after it.
Layout posicionar(std::initializer_list<std::pair<const char*, int>> larguras) {
  Layout out;
  int pos = 1;
  for (const auto& [nome, largura] : larguras) {
    out.push_back({nome, pos, pos + largura - 1, ""});
    pos += largura;
  }
  return out;
}

std::string hoje_local() {
  const std::time_t agora = std::time(nullptr);
  // localtime_r fills this local structure, where localtime would share one static buffer between
  // threads. The date is that of the server's time zone.
  std::tm tm{};
  localtime_r(&agora, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// At most one of the two is filled. The other stays empty, but its field is still written at full
// width, since the record has a place for both.
struct Identidade {
  std::string cpf;
  std::string cns;
};

// A valid CPF wins over any CNS; otherwise the CNS goes as it is.
Identidade identidade(const Json& row) {
  const std::string cpf = documento_numerico(campo(row, "cpf_paciente"));
  if (validar_cpf(cpf)) return {cpf, ""};
  return {"", documento_numerico(campo(row, "cns_paciente"))};
}

std::string data_admissao(const Json& row) {
  const Json& atendimento = campo(row, "data_atendimento");
  // The attendance date comes first and the procedure date stands in when it is not given.
  return date_yyyymmdd(falso(atendimento) ? campo(row, "data_procedimento") : atendimento);
}

// The first six fields, shared by the sheet and the action records.
void cabeca_registro(Json& v, const char* tipo, const Json& config, const Json& patient, const Json& unidade,
                     const std::string& cmp_value, const Identidade& id) {
  // The row called patient decides the document and the admission date, while unidade supplies
  // nothing but the CNES. build_patient_line passes the same row for both; build_procedure_line
  // passes the action for the CNES.
  v["ras_codlinha"] = tipo;
  v["ras_coduf"] = exact_num_field(codigo_uf(campo(config, "uf_codigo"), nullptr), 2);
  v["ras_cmp"] = num_field(cmp_value, 6, false);
  v["ras_codcnes"] = exact_num_field(campo(unidade, "cnes_unidade"), 7);
  v["ras_cnspct"] = exact_num_field(id.cns, 15, false);
  v["ras_dtiinval"] = exact_num_field(data_admissao(patient), 8);
}

}  // namespace

// The widths add up to 157, which montar_layout compares with HEADER_LEN, so a width and the
// constant must change together. The table is built once, on the first call.
const Layout& header_layout() {
  static const Layout layout = posicionar({
      {"cbc_codlinha", 2}, {"cbc_hdr", 5},     {"cbc_mvm", 6},    {"cbc_lin", 6},      {"cbc_smt_vrf", 4},
      {"cbc_rsp", 30},     {"cbc_sgl", 6},     {"cbc_cgccpf", 14}, {"cbc_dst", 40},    {"cbc_dst_in", 1},
      {"cbc_dtger", 8},    {"cbc_versao", 5},  {"filler_zero", 10}, {"cbc_bdversao", 7}, {"cbc_fim", 13},
  });
  return layout;
}

// The widths add up to 406, to be matched by PATIENT_LEN. The first six fields, positions 1 to 40,
// must keep the names and widths of the action record, as cabeca_registro fills them for both.
const Layout& patient_layout() {
  static const Layout layout = posicionar({
      {"ras_codlinha", 2},      {"ras_coduf", 2},         {"ras_cmp", 6},          {"ras_codcnes", 7},
      {"ras_cnspct", 15},       {"ras_dtiinval", 8},      {"ras_dtfimval", 8},     {"ras_nomepcnte", 30},
      {"ras_npront", 10},       {"ras_nomemae", 30},      {"ras_logpcnte", 30},    {"ras_numpcnte", 5},
      {"ras_cplpcnte", 10},     {"ras_ceppcnte", 8},      {"ras_munpcnte", 7},     {"ras_datanascim", 8},
      {"ras_sexopcnte", 1},     {"ras_raca", 2},          {"ras_nomeresp", 30},    {"ras_nascpcnte", 3},
      {"ras_etnia", 4},         {"ras_telefone", 11},     {"ras_celular", 11},     {"ras_motsaida", 2},
      {"ras_dtobitoalta", 8},   {"pap_cidp", 4},          {"pap_cids1", 4},        {"pap_cids2", 4},
      {"pap_cids3", 4},         {"ras_cidca", 4},         {"ras_carate", 2},       {"ras_origempcn", 2},
      {"ras_cobertura_esf", 1}, {"ras_cnes_esf", 7},      {"ras_total_acoes", 5},  {"ras_dest_paciente", 2},
      {"ras_org", 3},           {"ras_situacao_rua", 1},  {"ras_usu_droga", 1},    {"ras_usu_tipo_droga", 3},
      {"ras_autorizacao", 13},  {"ras_bairro", 30},       {"ras_cod_logradouro", 3}, {"ras_email", 40},
      {"ras_cpfpct", 11},       {"ras_filler", 4},
  });
  return layout;
}

// The widths add up to 110, to be matched by PROCEDURE_LEN.
const Layout& procedure_layout() {
  static const Layout layout = posicionar({
      {"ras_codlinha", 2},  {"ras_coduf", 2},        {"ras_cmp", 6},     {"ras_codcnes", 7},
      {"ras_cnspct", 15},   {"ras_dtiinval", 8},     {"ras_proced", 10}, {"ras_cbo", 6},
      {"ras_cnsprof", 15},  {"ras_dtrealizacao", 8}, {"ras_servico", 3}, {"ras_class", 3},
      {"ras_qtd", 6},       {"ras_org", 3},          {"ras_local_realizacao", 1}, {"ras_cpfpct", 11},
      {"ras_filler", 4},
  });
  return layout;
}

// The layout drives the line, not the JSON object: the order in which a builder sets its values
// does not matter, and a key that is not in the layout is passed over without an error. A value of
// the wrong width is never cut or padded here; it throws, because one shifted column would
// displace everything after it.
std::string montar_layout(const Layout& layout, const Json& values, int expected_len) {
  std::string out;
  int pos = 1;
  for (const FixedField& f : layout) {
    // Catches a gap or an overlap in the table itself; a layout made by posicionar has neither.
    if (f.start != pos) {
      throw std::runtime_error("Layout interno invalido antes de " + f.name + ": esperado inicio " +
                               std::to_string(pos) + ", veio " + std::to_string(f.start) + ".");
    }
    const auto it = values.find(f.name);
    // A field the builder did not set counts as empty and fails the width check below, so even
    // blank fields need a value.
    const std::string v = it != values.end() ? common::to_text(*it) : std::string();
    // Widths are counted in code points and not in bytes: an accented letter takes two bytes in
    // UTF-8 but one column.
    const std::size_t len = sia::detail::code_points(v);
    if (len != static_cast<std::size_t>(f.width())) {
      throw std::runtime_error("Campo " + f.name + " com tamanho invalido: " + std::to_string(len) + " em vez de " +
                               std::to_string(f.width()) + ". Valor=" + sia::detail::valor_citado(v));
    }
    out += v;
    pos = f.end + 1;
  }
  // Each field has its right width by now, so a difference here means that the layout and the
  // length constant disagree, not that a value is wrong.
  const std::size_t total = sia::detail::code_points(out);
  if (total != static_cast<std::size_t>(expected_len)) {
    throw std::runtime_error("Linha com tamanho invalido: " + std::to_string(total) + " em vez de " +
                             std::to_string(expected_len) + ".");
  }
  return out;
}

// Every value must come out at the exact width of its field, which is why even constants such as
// the zero filler go through the field functions. An empty hoje means the server's current date; a
// caller that needs a repeatable header passes its own.
std::string build_header(const Json& config, const std::string& cmp_value, const std::string& controle,
                         long long total_folhas, const std::string& hoje) {
  const Json& indicador = campo(config, "indicador_destino");
  const Json& versao = campo(config, "versao_sistema");
  Json v = Json::object();
  v["cbc_codlinha"] = "01";
  v["cbc_hdr"] = "#RAS#";
  v["cbc_mvm"] = num_field(cmp_value, 6, false);
  v["cbc_lin"] = num_field(total_folhas, 6, false);
  v["cbc_smt_vrf"] = num_field(controle, 4, false);
  v["cbc_rsp"] = alpha_field(campo(config, "nome_orgao_origem"), 30);
  v["cbc_sgl"] = alpha_field(campo(config, "sigla_orgao_origem"), 6);
  v["cbc_cgccpf"] = num_field(campo(config, "cgccpf"), 14, false);
  v["cbc_dst"] = alpha_field(campo(config, "nome_orgao_destino"), 40);
  v["cbc_dst_in"] = alpha_field(falso(indicador) ? Json("M") : indicador, 1);
  v["cbc_dtger"] = num_field(hoje.empty() ? hoje_local() : hoje, 8, false);
  v["cbc_versao"] = alpha_field(falso(versao) ? Json("02.35") : versao, 5);
  v["filler_zero"] = num_field("0", 10, false);
  v["cbc_bdversao"] = alpha_field(cmp_value, 7);
  v["cbc_fim"] = alpha_field("", 13);
  return raas::montar_layout(header_layout(), v, HEADER_LEN);
}

// Patients add their CNES and CNS, actions their procedure code and quantity. The sum does not
// depend on the order of the rows, but each row counts, repeated ones too.
std::string calcular_controle(const std::vector<Json>& patients, const std::vector<Json>& procs) {
  // Each term is below 10^15, so keeping the running total modulo 1111
  // gives the same remainder without overflow.
  long long total = 0;
  for (const Json& row : patients) {
    // Follows the choice made in identidade: a patient with a valid CPF adds no CNS, because the
    // line carries none.
    const std::string cns =
        validar_cpf(campo(row, "cpf_paciente")) ? std::string() : documento_numerico(campo(row, "cns_paciente"));
    total += int_value(exact_num_field(campo(row, "cnes_unidade"), 7), 0) % 1111;
    total += int_value(exact_num_field(cns, 15), 0) % 1111;
    total %= 1111;
  }
  for (const Json& row : procs) {
    total += int_value(campo(row, "procedimento_codigo"), 0) % 1111;
    // The quantity is formatted with the same arguments as in build_procedure_line, so the sum
    // sees the number that the action line shows.
    total += int_value(num_field(campo(row, "qtd"), 6, true), 0) % 1111;
    // In C++ the remainder of a negative number is negative; adding 1111 and reducing again brings
    // the total back to 0 to 1110.
    total = ((total % 1111) + 1111) % 1111;
  }
  char buf[8];
  // The result lies between 1111 and 2221, so it always has four digits. For one patient with CNES
  // 1234567 and a valid CPF, and one action 0301080208 with quantity 1, the terms are 246, 319 and
  // 1: the total is 566 and the control is 1677.
  std::snprintf(buf, sizeof buf, "%04lld", 1111 + total);
  return buf;
}

std::string build_patient_line(const Json& config, const Json& row, long long qtd_acoes, const std::string& cmp_value,
                               const std::string& /*srv*/, const std::string& /*clf*/) {
  const Identidade id = identidade(row);
  const std::string raca = normalize_raca(campo(row, "co_raca_cor"));
  // The ethnicity goes out only with race code "05"; for another race the field is emptied even
  // when the row holds a value.
  const Json etnia = raca == "05" ? campo(row, "etnia") : Json("");
  Json v = Json::object();
  json::reserve_members(v, patient_layout().size());  // every field of the record, none copied as it grows
  cabeca_registro(v, "15", config, row, row, cmp_value, id);
  // The end date may be empty, so it is written as text, which allows blanks, unlike the admission
  // and birth dates, which go through exact_num_field.
  v["ras_dtfimval"] = alpha_field(date_yyyymmdd(campo(row, "data_fim_atendimento")), 8);
  v["ras_nomepcnte"] = alpha_field(campo(row, "no_cidadao"), 30);
  v["ras_npront"] = num_field(campo(row, "prontuario"), 10, true);
  v["ras_nomemae"] = alpha_field(campo(row, "no_mae"), 30);
  v["ras_logpcnte"] = alpha_field(endereco_informado(campo(row, "ds_logradouro")), 30);
  v["ras_numpcnte"] = alpha_field(endereco_informado(campo(row, "nu_numero")), 5);
  v["ras_cplpcnte"] = alpha_field(endereco_informado(campo(row, "ds_complemento")), 10);
  v["ras_ceppcnte"] = num_field(endereco_informado(campo(row, "ds_cep")), 8, false);
  v["ras_munpcnte"] = alpha_field(endereco_informado(campo(row, "municipio_ibge")), 7);
  v["ras_datanascim"] = exact_num_field(date_yyyymmdd(campo(row, "data_nascimento")), 8);
  v["ras_sexopcnte"] = alpha_field(normalize_sexo(campo(row, "sexo_sg")), 1);
  v["ras_raca"] = num_field(raca, 2, false);
  v["ras_nomeresp"] = alpha_field(clean_text(campo(row, "no_responsavel")), 30);
  v["ras_nascpcnte"] = num_field(campo(row, "nacionalidade"), 3, true);
  v["ras_etnia"] = num_field(etnia, 4, true);
  v["ras_telefone"] = num_field(campo(row, "nu_telefone_celular"), 11, false);
  v["ras_celular"] = num_field(campo(row, "nu_celular"), 11, false);
  v["ras_motsaida"] = num_field(campo(row, "motivo_saida"), 2, true);
  v["ras_dtobitoalta"] = alpha_field(date_yyyymmdd(campo(row, "data_obito_alta")), 8);
  v["pap_cidp"] = alpha_field(normalize_cid(campo(row, "cid_principal")), 4);
  // These four are not read from the row, but they must be set, since montar_layout would reject
  // them at width 0 instead of 4.
  for (const char* vazio : {"pap_cids1", "pap_cids2", "pap_cids3", "ras_cidca"}) v[vazio] = alpha_field("", 4);
  v["ras_carate"] = num_field(campo(row, "carater_atendimento"), 2, true);
  v["ras_origempcn"] = num_field(campo(row, "origem_paciente"), 2, true);
  v["ras_cobertura_esf"] = alpha_field(normalize_sn(campo(row, "cobertura_esf"), ""), 1);
  v["ras_cnes_esf"] = num_field(campo(row, "cnes_esf"), 7, false);
  v["ras_total_acoes"] = num_field(qtd_acoes, 5, false);
  v["ras_dest_paciente"] = num_field(destino_paciente(row, cmp_value), 2, false);
  v["ras_org"] = "RAS";
  v["ras_situacao_rua"] = alpha_field(normalize_sn(campo(row, "situacao_rua"), ""), 1);
  v["ras_usu_droga"] = alpha_field(normalize_sn(campo(row, "usu_droga"), ""), 1);
  v["ras_usu_tipo_droga"] = alpha_field(campo(row, "tipo_droga"), 3);
  v["ras_autorizacao"] = alpha_field(campo(row, "autorizacao"), 13);
  v["ras_bairro"] = alpha_field(endereco_informado(campo(row, "no_bairro")), 30);
  v["ras_cod_logradouro"] = num_field(endereco_informado(campo(row, "cod_logradouro")), 3, true);
  v["ras_email"] = alpha_field(campo(row, "email_paciente"), 40);
  v["ras_cpfpct"] = num_field(id.cpf, 11, false);
  v["ras_filler"] = alpha_field("", 4);
  return raas::montar_layout(patient_layout(), v, PATIENT_LEN);
}

std::string build_procedure_line(const Json& config, const Json& patient, const Json& proc,
                                 const std::string& cmp_value, const std::string& srv, const std::string& clf) {
  // The document comes from the patient row and not from the action, so the two records stay tied
  // together even if the action row holds other patient data.
  const Identidade id = identidade(patient);
  const Json& servico = campo(proc, "servico");
  const Json& classificacao = campo(proc, "classificacao");
  Json v = Json::object();
  json::reserve_members(v, procedure_layout().size());
  cabeca_registro(v, "16", config, patient, proc, cmp_value, id);
  v["ras_proced"] = num_field(campo(proc, "procedimento_codigo"), 10, false);
  v["ras_cbo"] = alpha_field(normalize_cbo(campo(proc, "cbo_codigo")), 6);
  v["ras_cnsprof"] = exact_num_field(documento_numerico(campo(proc, "profissional_cns")), 15);
  v["ras_dtrealizacao"] = exact_num_field(date_yyyymmdd(campo(proc, "data_procedimento")), 8);
  // Service and classification fall back separately: an action with its own service but no
  // classification keeps the former and takes clf for the latter.
  v["ras_servico"] = num_field(falso(servico) ? Json(srv) : servico, 3, true);
  v["ras_class"] = num_field(falso(classificacao) ? Json(clf) : classificacao, 3, true);
  v["ras_qtd"] = num_field(campo(proc, "qtd"), 6, true);
  v["ras_org"] = "RAS";
  v["ras_local_realizacao"] = alpha_field(local_realizacao(proc), 1);
  v["ras_cpfpct"] = num_field(id.cpf, 11, false);
  v["ras_filler"] = alpha_field("", 4);
  return raas::montar_layout(procedure_layout(), v, PROCEDURE_LEN);
}

}  // namespace quorvel::sia::raas
