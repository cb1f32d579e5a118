/*
 * Pins the fixed-width RAAS file byte by byte: the header (01), the patient record (15) and the
 * procedure record (16), then the content check and the writing to disk. A control number is
 * computed from the sheets and actions and passed to the header as text, so it has to exist before
 * the header is built. Expected lines are spelled out with small padding helpers, and single
 * fields are read back by name through the support checker. The tests also fix what happens to
 * empty, malformed and oversized values.
 */
#include "sia/raas/records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sia/raas/output.hpp"
#include "sia/raas/values.hpp"
#include "support/bpai_checker.hpp"

namespace r = quorvel::sia::raas;
namespace t = quorvel::testing;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

std::string b(int n) { return std::string(static_cast<std::size_t>(n), ' '); }
std::string z(int n) { return std::string(static_cast<std::size_t>(n), '0'); }
// s must have at most n bytes. A longer one makes the count negative, which turns into a huge
// size_t, and std::string throws instead of cutting the text.
std::string pad(const std::string& s, int n) { return s + b(n - static_cast<int>(s.size())); }

Json config() {
  return {{"uf_codigo", "SP"},
          {"nome_orgao_origem", "Secretaria Municipal de Saúde"},
          {"sigla_orgao_origem", "SMS"},
          {"cgccpf", "12345678000199"},
          {"nome_orgao_destino", "Secretaria Estadual"},
          {"indicador_destino", "E"},
          {"versao_sistema", ""}};
}

// One CAPS attendance of a patient known by his CNS.
Json episodio() {
  // Many values are deliberately not in file form. The exact-bytes test expects "masculino" as M,
  // the number 1 as race 01, "F32.1" as F321 and "2515-10" as 251510, while "Não informado"
  // becomes blanks. The empty servico and classificacao are filled from the defaults passed to the
  // builder, and the empty CPF leaves the CNS as the patient's identifier.
  return {{"cnes_unidade", "2345678"},
          {"cpf_paciente", ""},
          {"cns_paciente", "123456789010000"},
          {"data_atendimento", "2024-03-05"},
          {"data_fim_atendimento", ""},
          {"no_cidadao", "José da Silva"},
          {"prontuario", "123"},
          {"no_mae", "Maria da Silva"},
          {"ds_logradouro", "Rua das Flores"},
          {"nu_numero", "10"},
          {"ds_complemento", "Não informado"},
          {"ds_cep", "01001000"},
          {"municipio_ibge", "355030"},
          {"data_nascimento", "1990-07-15"},
          {"sexo_sg", "masculino"},
          {"co_raca_cor", 1},
          {"no_responsavel", "José da Silva"},
          {"nacionalidade", "10"},
          {"etnia", "0012"},
          {"nu_telefone_celular", ""},
          {"nu_celular", "11987654321"},
          {"motivo_saida", ""},
          {"data_obito_alta", ""},
          {"cid_principal", "F32.1"},
          {"carater_atendimento", "01"},
          {"origem_paciente", "04"},
          {"cobertura_esf", "sim"},
          {"cnes_esf", "2345678"},
          {"situacao_rua", "N"},
          {"usu_droga", "nao"},
          {"no_bairro", "Centro"},
          {"cod_logradouro", "081"},
          {"email_paciente", "jose@example.org"},
          {"procedimento_codigo", "0301080208"},
          {"cbo_codigo", "2515-10"},
          {"profissional_cns", "980016287770005"},
          {"data_procedimento", "2024-03-05"},
          {"servico", ""},
          {"classificacao", ""},
          {"qtd", 2},
          {"local_atendimento", "CAPS Centro"}};
}

TEST(RaasRecords, OneEpisodeGivesTheExactBytesOfItsThreeRecords) {
  const Json row = episodio();
  // The same row serves as sheet and as action. The 2 is the number of actions, written as 00002;
  // it is an argument and is not counted from the rows.
  const std::string folha = r::build_patient_line(config(), row, 2, "202403", "115", "001");
  const std::string acao = r::build_procedure_line(config(), row, row, "202403", "115", "001");
  // CNES 2345678 + CNS 123456789010000 + procedure 301080208 + quantity 2
  // = 123457092435888, which leaves 937 modulo 1111.
  const std::string controle = r::calcular_controle({row}, {row});
  // The remainder is easy to check by hand: 10000 leaves 1 modulo 1111, so groups of four digits
  // can be added. 123 + 4570 + 9243 + 5888 = 19824, which leaves 937, and adding 1111 gives 2048.
  EXPECT_EQ(controle, "2048");
  const std::string cabecalho = r::build_header(config(), "202403", controle, 1, "20241219");

  EXPECT_EQ(cabecalho, "01#RAS#202403000001" "2048" + pad("SECRETARIA MUNICIPAL DE SAUDE", 30) + pad("SMS", 6) +
                           "12345678000199" + pad("SECRETARIA ESTADUAL", 40) + "E" + "20241219" + "02.35" + z(10) +
                           "202403 " + b(13));
  EXPECT_EQ(folha, "15" "35" "202403" "2345678" "123456789010000" "20240305" + b(8) + pad("JOSE DA SILVA", 30) +
                       "0000000123" + pad("MARIA DA SILVA", 30) + pad("RUA DAS FLORES", 30) + pad("10", 5) + b(10) +
                       "01001000" + "355030 " + "19900715" + "M" + "01" + pad("JOSE DA SILVA", 30) + "010" + b(4) +
                       z(11) + "11987654321" + b(2) + b(8) + "F321" + b(16) + "01" + "04" + "S" + "2345678" +
                       "00002" + "00" + "RAS" + "N" + "N" + b(3) + b(13) + pad("CENTRO", 30) + "081" +
                       pad("JOSE@EXAMPLE.ORG", 40) + z(11) + b(4));
  EXPECT_EQ(acao, "16" "35" "202403" "2345678" "123456789010000" "20240305" "0301080208" "251510"
                  "980016287770005" "20240305" "115" "001" "000002" "RAS" "C" + z(11) + b(4));
  // The widths leave out the CRLF, which is added after every record, the last one included.
  ASSERT_EQ(cabecalho.size(), 157u);
  ASSERT_EQ(folha.size(), 406u);
  ASSERT_EQ(acao.size(), 110u);

  const std::string arquivo = cabecalho + "\r\n" + folha + "\r\n" + acao + "\r\n";
  EXPECT_NO_THROW(r::validar_conteudo(arquivo));
  EXPECT_EQ(t::conferir_arquivo_raas(arquivo), std::vector<std::string>{});

  // The checker reads the control field on its own.
  std::string adulterado = arquivo;
  // The control starts at offset 19, after 2 characters of record type, 5 of #RAS#, 6 of
  // competence and 6 of sheet count.
  adulterado.replace(19, 4, "2049");
  EXPECT_FALSE(t::conferir_arquivo_raas(adulterado).empty());
}

// Also for a CPF pasted with a no-break space or another Unicode space.
TEST(RaasRecords, AValidCpfWinsOverTheCnsInBothRecordsAndInTheControl) {
  for (const char* cpf : {"529.982.247-25", "529.982.247\u00a025", "529\u2003982\u2003247\u300025"}) {
    SCOPED_TRACE(cpf);
    Json row = episodio();
    row["cpf_paciente"] = cpf;
    row["cnes_unidade"] = "1234567";
    row["qtd"] = 1;
    const std::string folha = r::build_patient_line(config(), row, 1, "202403", "", "");
    const std::string acao = r::build_procedure_line(config(), row, row, "202403", "", "");
    // The row still holds a valid CNS, but once the CPF is used the CNS field is filled with
    // zeros.
    EXPECT_EQ(t::raas_campo(folha, "15", "ras_cnspct"), z(15));
    EXPECT_EQ(t::raas_campo(folha, "15", "ras_cpfpct"), "52998224725");
    EXPECT_EQ(t::raas_campo(acao, "16", "ras_cnspct"), z(15));
    EXPECT_EQ(t::raas_campo(acao, "16", "ras_cpfpct"), "52998224725");
    // Services left empty with empty defaults stay blank.
    EXPECT_EQ(t::raas_campo(acao, "16", "ras_servico"), b(3));
    // 1234567 + 301080208 + 1 = 302314776, remainder 566.
    EXPECT_EQ(r::calcular_controle({row}, {row}), "1677");
  }
}

TEST(RaasRecords, ControlFieldBounds) {
  EXPECT_EQ(r::calcular_controle({}, {}), "1111");
  const auto acao = [](const Json& pa, const Json& qtd) { return Json{{"procedimento_codigo", pa}, {"qtd", qtd}}; };
  // The result is the remainder plus 1111, so it runs from 1111 to 2221 and has four digits in any
  // case. 1110 is the largest remainder, and 2222 is a multiple that falls back to 1111.
  EXPECT_EQ(r::calcular_controle({}, {acao("1110", "")}), "2221");
  EXPECT_EQ(r::calcular_controle({}, {acao("2222", "")}), "1111");
  // A quantity longer than six digits, or not numeric, adds nothing.
  EXPECT_EQ(r::calcular_controle({}, {acao("5", "1234567"), acao("5", "2a")}), "1121");
  // A CNES that is not seven digits adds nothing.
  EXPECT_EQ(r::calcular_controle({Json{{"cnes_unidade", "123456"}, {"cns_paciente", ""}}}, {}), "1111");
}

TEST(RaasRecords, FieldEncodingsOfTheSheet) {
  struct Caso {
    const char* chave;
    Json valor;
    const char* campo;
    std::string esperado;
  };
  // Empty and malformed values are encoded differently. An empty CEP, phone or CNS becomes zeros,
  // while one with punctuation or the wrong length becomes blanks. A name is cut to its 30
  // characters, but a 12-digit prontuario is blanked, since a cut number would be a different one.
  // For race, null gives 99 and an unusable text gives 00.
  const std::vector<Caso> casos = {
      {"no_cidadao", std::string(35, 'a'), "ras_nomepcnte", std::string(30, 'A')},
      {"prontuario", "123456789012", "ras_npront", b(10)},
      {"ds_cep", "01001-000", "ras_ceppcnte", b(8)},
      {"ds_cep", "", "ras_ceppcnte", z(8)},
      {"nu_celular", "(11) 98765-4321", "ras_celular", b(11)},
      {"nu_celular", "", "ras_celular", z(11)},
      {"co_raca_cor", "A", "ras_raca", "00"},
      {"co_raca_cor", nullptr, "ras_raca", "99"},
      {"cid_principal", "F32", "pap_cidp", "F32 "},
      {"cobertura_esf", "talvez", "ras_cobertura_esf", " "},
      {"cns_paciente", "12345678901000", "ras_cnspct", b(15)},
      {"cns_paciente", "", "ras_cnspct", z(15)},
      {"ds_logradouro", "000", "ras_logpcnte", b(30)},
  };
  for (const auto& c : casos) {
    Json row = episodio();
    row[c.chave] = c.valor;
    const std::string folha = r::build_patient_line(config(), row, 1, "202403", "", "");
    EXPECT_EQ(t::raas_campo(folha, "15", c.campo), c.esperado) << c.chave << " " << c.valor.dump();
  }

  Json row = episodio();
  // The etnia is written with race 05; with race 01 the same 0012 comes out as blanks in the
  // exact-bytes test.
  row["co_raca_cor"] = "05";
  EXPECT_EQ(t::raas_campo(r::build_patient_line(config(), row, 1, "202403", "", ""), "15", "ras_etnia"), "0012");
  // 120000 does not fit in five digits, so the field is left blank rather than cut; zero is a real
  // count and gives 00000.
  EXPECT_EQ(t::raas_campo(r::build_patient_line(config(), row, 120000, "202403", "", ""), "15", "ras_total_acoes"),
            b(5));
  EXPECT_EQ(t::raas_campo(r::build_patient_line(config(), row, 0, "202403", "", ""), "15", "ras_total_acoes"), z(5));
  // A missing quantity must give six blanks, not zeros.
  row.erase("qtd");
  EXPECT_EQ(t::raas_campo(r::build_procedure_line(config(), row, row, "202403", "", ""), "16", "ras_qtd"), b(6));
}

TEST(RaasRecords, AssemblerRefusesAWrongWidth) {
  Json v = Json::object();
  // Filling the whole layout at its exact widths leaves the field shortened next as the sole cause
  // of the error.
  for (const auto& f : r::patient_layout()) v[f.name] = std::string(static_cast<std::size_t>(f.width()), ' ');
  v["ras_nomepcnte"] = std::string(29, 'A');
  try {
    r::montar_layout(r::patient_layout(), v, 406);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Campo ras_nomepcnte com tamanho invalido: 29 em vez de 30. Valor='" + std::string(29, 'A') + "'");
  }
}

TEST(RaasRecords, HeaderDefaultsWithAnEmptyConfiguration) {
  // With no configuration the names are blank, the 14-digit field is zeros, the destination is M
  // and the version is 02.35. The date is an argument, so the result does not depend on the clock.
  const std::string h = r::build_header(Json::object(), "202403", "1677", 2, "20240410");
  EXPECT_EQ(h, "01#RAS#202403000002" "1677" + b(30) + b(6) + z(14) + b(40) + "M" + "20240410" + "02.35" + z(10) +
                   "202403 " + b(13));
}

TEST(RaasContent, ContentCheckNamesTheFirstBadLine) {
  const std::string h = r::build_header(Json::object(), "202403", "1111", 0, "20240410");
  // Record type plus filler is enough here: 2 + 404 = 406 and 2 + 108 = 110. The content check
  // looks at type and length, not at the fields.
  const std::string folha = "15" + b(404), acao = "16" + b(108);
  struct Caso {
    std::string conteudo;
    std::string erro;  // empty: passes
  };
  // The header was built with a sheet count of 0 and still passes with a patient line, so counts
  // are not compared. The final line end opens no new line, but an empty line before it is
  // reported with type ''. Bare \n separates lines too. When both lines are bad, the first is the
  // one named.
  const std::vector<Caso> casos = {
      {"", ""},
      {h + "\r\n" + folha + "\r\n" + acao + "\r\n", ""},
      {h + "\r\n" + folha.substr(0, 405) + "\r\n", "Linha 2 paciente RAAS com tamanho 405; esperado 406."},
      {h + "\r\n" + folha + "\r\n" + acao + "\r\n17xx\r\n", "Linha 4 RAAS com identificador invalido: '17'."},
      {h + "\r\n\r\n", "Linha 2 RAAS com identificador invalido: ''."},
      {h + "X\r\n17\r\n", "Linha 1 cabecalho RAAS com tamanho 158; esperado 157."},
      {h + "\n" + acao.substr(2) + "\n", "Linha 2 RAAS com identificador invalido: '  '."},
  };
  for (const auto& c : casos) {
    if (c.erro.empty()) {
      EXPECT_NO_THROW(r::validar_conteudo(c.conteudo));
      continue;
    }
    try {
      r::validar_conteudo(c.conteudo);
      // ADD_FAILURE, unlike FAIL, does not leave the function, so the remaining cases still run.
      ADD_FAILURE() << "passed: " << c.erro;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.erro);
    }
  }
}

TEST(RaasContent, OutputFileIsNamedByUnitAndMonthAndReplacedOnRewrite) {
  EXPECT_EQ(r::nome_arquivo_raas("2345678", "202403"), "AA2345678a.MAR");
  EXPECT_EQ(r::nome_arquivo_raas("234.567-8", "202412"), "AA2345678a.DEZ");
  // Month 13 has no abbreviation, so the extension falls back to TXT.
  EXPECT_EQ(r::nome_arquivo_raas("2345678", "202413"), "AA2345678a.TXT");
  EXPECT_EQ(r::nome_arquivo_raas("", "202401"), "AAa.JAN");

  // The nested folder does not exist yet, so the first write has to create it.
  const fs::path pasta = fs::temp_directory_path() / ("raas-out-" + std::to_string(::getpid())) / "sub";
  const auto primeiro = r::write_raas_output_in(pasta, "2345678", "202403", "01 São\r\n");
  // The name holds the month but not the year, so March 2023 lands on the file of March 2024 and
  // replaces it.
  const auto segundo = r::write_raas_output_in(pasta, "2345678", "202303", "01 Łódź\r\n");
  EXPECT_EQ(primeiro.output_path, segundo.output_path);
  // The file uses one byte per character: ó becomes F3, while Ł and ź have no code there and
  // become question marks. The literal is split because a following d would be read as part of the
  // hex escape.
  EXPECT_EQ(segundo.content_bytes, "01 ?\xF3" "d?\r\n");
  std::ifstream in(segundo.output_path, std::ios::binary);
  const std::string lido((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(lido, segundo.content_bytes);
  // A single entry shows that the rewrite left neither a second file nor a temporary one.
  EXPECT_EQ(std::distance(fs::directory_iterator(pasta), fs::directory_iterator()), 1);
  fs::remove_all(pasta.parent_path());
}

}  // namespace
