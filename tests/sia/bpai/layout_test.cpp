/*
 * Checks the fixed-width text written for a BPA-I file, from the layout tables up to whole lines.
 * The tables are compared with a second table kept by the tests, then the assembler is given
 * values, layouts and totals that do not fit, and finally the header and row builders are compared
 * with strings put together by hand. Layout positions count from 1 and include both ends, while
 * substr counts from 0, so positions 50-59 are read at offset 49. The tests share no state: each
 * case starts from a fresh set of values and changes its own copy.
 */
#include "sia/bpai/layout.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/user_error.hpp"
#include "support/bpai_checker.hpp"

namespace s = quorvel::sia;
namespace t = quorvel::testing;
using Json = nlohmann::ordered_json;

namespace {

// Stands for the blank padding in the expected lines; n must not be negative, since the cast would
// turn it into a huge length.
std::string b(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// Fills each header field with zeros to its exact width, so the assembler accepts the set and a
// test can then spoil one thing at a time.
Json header_values() {
  Json v = Json::object();
  for (const auto& f : s::header_layout()) v[f.name] = std::string(static_cast<std::size_t>(f.width()), '0');
  return v;
}

TEST(BpaiLayout, LayoutsAreContiguousAndMatchTheIndependentTable) {
  ASSERT_EQ(s::header_layout().size(), 12u);
  ASSERT_EQ(s::bpai_layout().size(), 40u);
  // The ASSERT inside the lambda returns from the lambda alone: on a size mismatch the rows are
  // not indexed, and the test goes on to the next table.
  const auto compara = [](const s::Layout& layout, const std::vector<t::BpaiCampo>& tabela, int total) {
    ASSERT_EQ(layout.size(), tabela.size());
    for (std::size_t i = 0; i < layout.size(); ++i) {
      EXPECT_EQ(layout[i].name, tabela[i].nome);
      EXPECT_EQ(layout[i].start, tabela[i].inicio) << layout[i].name;
      EXPECT_EQ(layout[i].width(), tabela[i].largura) << layout[i].name;
      EXPECT_EQ(layout[i].kind == "NUM", tabela[i].numerico) << layout[i].name;
    }
    // Ends are inclusive, so the last field's end is also the length of the line without its CRLF.
    EXPECT_EQ(layout.back().end, total);
  };
  compara(s::header_layout(), t::bpai_campos_cabecalho(), 130);
  compara(s::bpai_layout(), t::bpai_campos_linha(), 351);
  // The comparison is on the dumped text, so the order of the keys counts too. The lengths with
  // CRLF are two more: 130 + 2 = 132 and 351 + 2 = 353.
  EXPECT_EQ(s::layout_summary().dump(),
            R"({"header_sem_crlf":130,"bpai_sem_crlf":351,"header_com_crlf":132,"bpai_com_crlf":353,)"
            R"("prd_pa":"50-59","prd_raca":"151-152","prd_cpf_pcnte":"339-349","prd_situacao_rua":"350-350",)"
            R"("prd_sem_cpf":"351-351"})");
}

TEST(BpaiLayout, AssemblerRefusesWhatDoesNotFit) {
  Json v = header_values();
  // A missing value is taken as empty text, hence the size 0 against the field's 6 in the message.
  v.erase("cbc_sgl");
  try {
    s::montar_layout(s::header_layout(), v, 130);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Campo cbc_sgl com tamanho inválido: 0 em vez de 6. Valor=''");
  }
  // A copy, so the shared layout stays sound. The first field takes positions 1-2 and the second
  // must start at 3; moving it to 4 leaves a gap.
  s::Layout torto = s::header_layout();
  torto[1].start = 4;
  try {
    s::montar_layout(torto, header_values(), 130);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Layout interno inválido antes de cbc_bpa: esperado início 3, veio 4.");
  }
  // Here each field fits and the layout is sound, so only the check of the finished line's total
  // is left to refuse it.
  try {
    s::montar_layout(s::header_layout(), header_values(), 131);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Linha com tamanho inválido: 130 em vez de 131.");
  }
}

TEST(BpaiLayout, ControlField) {
  EXPECT_EQ(s::calcular_smt_vrf({}), "1111");
  // 2 * 301010153 + 1 + 2 = 602020309 = 1111 * 541872 + 517.
  EXPECT_EQ(s::calcular_smt_vrf({{{"pa", "0301010153"}, {"qt", 1}}, {{"pa", "0301010153"}, {"qt", "2"}}}), "1628");
  // Quantities the six-digit field cannot write add nothing: 301010153 mod 1111 = 257.
  for (const Json& qt : {Json("2.5"), Json(-1), Json("1234567"), Json(2.5)}) {
    // The procedure code is still summed when its quantity is not: 257 + 1111 = 1368.
    EXPECT_EQ(s::calcular_smt_vrf({{{"pa", "0301010153"}, {"qt", qt}}}), "1368") << qt;
  }
  // A negative total still falls in 1111..2221: -5 mod 1111 = 1106.
  EXPECT_EQ(s::calcular_smt_vrf({{{"pa", "-5"}}}), "2217");
}

TEST(BpaiLayout, HeaderGoldenBytes) {
  // The values are in the form a user may type them, with accents and small letters; the expected
  // line has them folded to plain capitals and padded on the right.
  const Json config = {{"nome_orgao_origem", "Secretaria Municipal de Saúde"},
                       {"sigla_orgao_origem", "sms"},
                       {"cgccpf", "12345678000195"},
                       {"nome_orgao_destino", "Secretaria de Estado da Saúde"},
                       {"indicador_destino", ""}};
  // The fixed start is 2 + 5 + 6 + 6 + 6 + 4 = 29 characters, which puts the origin's name at
  // offset 29, its acronym at 59, the document at 65, the destination at 79 and the indicator at
  // 119.
  const std::string esperado = std::string("01") + "#BPA#" + "202607" + "000150" + "000002" + "1628" +
                               "SECRETARIA MUNICIPAL DE SAUDE" + b(1) + "SMS" + b(3) + "12345678000195" +
                               "SECRETARIA DE ESTADO DA SAUDE" + b(11) + "M" + "TALVANE" + b(3);
  ASSERT_EQ(esperado.size(), 130u);
  EXPECT_EQ(s::build_header(config, "202607", 150, 2, "1628"), esperado);

  // Without settings, text fields are blank and the document is zeros, while the indicator and the
  // version fall back to M and TALVANE.
  const std::string vazio = s::build_header(Json::object(), "202607", 1, 1, "1111");
  EXPECT_EQ(vazio.substr(29, 30), b(30));
  EXPECT_EQ(vazio.substr(59, 6), b(6));
  EXPECT_EQ(vazio.substr(65, 14), std::string(14, '0'));
  EXPECT_EQ(vazio.substr(79, 40), b(40));
  EXPECT_EQ(vazio.substr(119, 11), "MTALVANE   ");

  EXPECT_EQ(s::build_header({{"indicador_destino", "estadual"}}, "202607", 1, 1, "1111")[119], 'E');
  // Punctuation is not stripped at this level: a formatted document leaves the field blank, and 11
  // bare digits get three zeros in front to reach 14.
  EXPECT_EQ(s::build_header({{"cgccpf", "12.345.678/0001-95"}}, "202607", 1, 1, "1111").substr(65, 14), b(14));
  EXPECT_EQ(s::build_header({{"cgccpf", "52998224725"}}, "202607", 1, 1, "1111").substr(65, 14), "00052998224725");
}

TEST(BpaiLayout, CompetenceBounds) {
  // The bounds are dates written as whole numbers, year * 10000 + month * 100 + day, with the last
  // day included: 2024 is a leap year, so 20240229.
  const auto fev24 = s::competencia_bounds(2024, 2);
  EXPECT_EQ(fev24.start_raw, 20240201);
  EXPECT_EQ(fev24.end_raw, 20240229);
  EXPECT_EQ(fev24.cmp_value, "202402");
  EXPECT_EQ(s::competencia_bounds(2023, 2).end_raw, 20230228);
  EXPECT_EQ(s::competencia_bounds(2026, 12).end_raw, 20261231);
  // 2100 divides by 100 but not by 400, so its February has 28 days.
  EXPECT_EQ(s::competencia_bounds(2100, 2).end_raw, 21000228);
  EXPECT_THROW(s::competencia_bounds(2026, 13), quorvel::common::InvalidValue);
  EXPECT_THROW(s::competencia_bounds(2026, 0), quorvel::common::InvalidValue);
}

// A complete row; each field of the expected line below is worked from the
// line's rules by hand.
Json linha_completa() {
  // Several entries compete for one column: the row's own ibge against the one in _endereco_pec,
  // two streets, and a CPF beside a CNS. The expected line shows which of them wins.
  return {
      {"cnes", "2345678"},
      {"cnsmed", "700000000000005"},
      {"cbo", "225142"},
      {"dtaten", "2026-07-15"},
      {"pa", "0301010153"},
      {"cpf_pcnte", "529.982.247-25"},
      {"cnspac", "700000000000005"},
      {"sexo", "feminino"},
      {"ibge", "9999999"},
      {"cid", "j45.9"},
      {"qt", 1},
      {"caten", "01"},
      {"naut", ""},
      {"org", ""},
      {"nmpac", "Maria José da Silva"},
      {"dtnasc", "10/05/2000"},
      {"raca", "5"},
      {"etnia", "12"},
      {"nac", "10"},
      {"srv", "135"},
      {"clf", "001"},
      {"equipe_seq", ""},
      {"equipe_area", "12"},
      {"cnpj", ""},
      {"_endereco_pec",
       {{"ibge", "3550308"}, {"cep_pcnte", "01310-100"}, {"lograd_pcnte", "81"}, {"end_pcnte", "Avenida Paulista"},
        {"compl_pcnte", "apto 12"}, {"num_pcnte", "1000"}, {"bairro_pcnte", "Bela Vista"}}},
      {"_endereco_dw", {{"end_pcnte", "Rua do Censo"}, {"cep_pcnte", "02000000"}}},
      {"ddtel_pcnte", "(11) 3456-7890"},
      {"email_pcnte", "maria@example.org"},
      {"ine", "1234567"},
      {"situacao_rua", false},
      {"sem_cpf", "N"},
  };
}

TEST(BpaiLine, GoldenBytes) {
  const std::string esperado = std::string("03")          // identifier
                               + "2345678"                // CNES
                               + "202607"                 // competence from the attendance date
                               + "700000000000005"        // professional's CNS
                               + "225142"                 // CBO
                               + "20260715"               // attendance
                               + "001" + "07"             // sheet 1, sequence 7
                               + "0301010153"             // procedure
                               + b(15)                    // CNS blank: the valid CPF is written
                               + "F"                      // sex
                               + "355030"                 // IBGE of the chosen (PEC) address, six digits
                               + "J459"                   // CID-10
                               + "026"                    // age on 15/07/2026, born 10/05/2000
                               + "000001"                 // quantity
                               + "01"                     // character of attendance
                               + b(13)                    // authorisation
                               + "EXT"                    // origin
                               + "MARIA JOSE DA SILVA" + b(11) + "20000510" + "05" + "0012"  // race 05 keeps the ethnicity
                               + "010" + "135" + "001" + b(8) + "0012" + b(14) +
                               "01310100" + "081" + "AVENIDA PAULISTA" + b(14) + "APTO 12" + b(3) + "1000" + b(1) +
                               "BELA VISTA" + b(20) + "01134567890" + "MARIA@EXAMPLE.ORG" + b(23) + "0001234567" +
                               "52998224725" + "N" + "N";
  ASSERT_EQ(esperado.size(), 351u);
  const Json row = linha_completa();
  // The last argument is the file's competence, used only as a fallback: the attendance on
  // 2026-07-15 makes the line say 202607, not 202601.
  EXPECT_EQ(s::build_bpai_line(row, 1, 7, "202601"), esperado);
  EXPECT_TRUE(row.contains("_endereco_pec")) << "the row is left as it was";
}

TEST(BpaiLine, DocumentRaceAndNumberingRules) {
  // Lays the changes over a fresh complete row, replacing a key or adding one the row lacks, such
  // as cmp.
  const auto linha = [](const Json& ajuste, long long folha = 1, long long seq = 1) {
    Json row = linha_completa();
    for (const auto& [k, v] : ajuste.items()) row[k] = v;
    return s::build_bpai_line(row, folha, seq, "202601");
  };
  // Invalid CPF: the CNS goes in, written as groups of digits.
  std::string l = linha({{"cpf_pcnte", "111.111.111-11"}, {"cnspac", "7000 0000 0000 005"}});
  EXPECT_EQ(l.substr(59, 15), "700000000000005");
  EXPECT_EQ(l.substr(338, 11), b(11));
  // Any 15 digits pass for the CNS; other values leave it blank.
  EXPECT_EQ(linha({{"cpf_pcnte", ""}, {"cnspac", "700000000000006"}}).substr(59, 15), "700000000000006");
  // Too short, with letters, 14 digits and 16 digits: nothing is padded or cut to reach 15.
  for (const Json& cns : {Json("0"), Json("1"), Json("7000abc"), Json("70000000000000"), Json("7000000000000050")}) {
    EXPECT_EQ(linha({{"cpf_pcnte", ""}, {"cnspac", cns}}).substr(59, 15), b(15)) << cns;
  }
  // The row still has etnia 12, yet race 01 leaves those four characters blank; only race 05 in
  // the golden line writes them.
  EXPECT_EQ(linha({{"raca", "01"}}).substr(150, 6), "01" + b(4));
  EXPECT_EQ(linha({{"raca", ""}}).substr(150, 2), "99");
  EXPECT_EQ(linha({{"org", "bpa"}}).substr(109, 3), "BPA");
  // 1000 does not fit the three-digit sheet, and the field goes blank instead of losing a digit.
  EXPECT_EQ(linha({}, 1000, 1).substr(44, 3), b(3));
  // The code must already be ten bare digits. The punctuated form is refused here, although the
  // CPF of the same row may have separators.
  for (const Json& pa : {Json(""), Json("03010101"), Json("03.01.01.015-3")}) {
    try {
      linha({{"pa", pa}});
      FAIL() << pa;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Campo procedimento fora da posição 50-59.");
    }
  }
  // IBGE, postal code and telephone through the row's own fields (no sources).
  const auto sem_fontes = [&](const Json& ajuste) {
    Json row = linha_completa();
    row.erase("_endereco_pec");
    row.erase("_endereco_dw");
    for (const auto& [k, v] : ajuste.items()) row[k] = v;
    return s::build_bpai_line(row, 1, 1, "202601");
  };
  EXPECT_EQ(sem_fontes({{"ibge", "355030"}}).substr(75, 6), "355030");
  // Six digits pass as they are and seven are cut to six, as the golden line shows; five or eight
  // leave the field blank.
  for (const char* ibge : {"35503", "35503080"}) EXPECT_EQ(sem_fontes({{"ibge", ibge}}).substr(75, 6), b(6)) << ibge;
  EXPECT_EQ(sem_fontes({{"cep_pcnte", "0131010"}}).substr(191, 8), b(8));
  // Eleven digits fill the field, ten get a zero in front (the golden line's 01134567890), and
  // nine leave it blank.
  EXPECT_EQ(sem_fontes({{"ddtel_pcnte", "11987654321"}}).substr(277, 11), "11987654321");
  EXPECT_EQ(sem_fontes({{"ddtel_pcnte", "987654321"}}).substr(277, 11), b(11));
  // Ages: negative or unknown blank, 130 written.
  EXPECT_EQ(linha({{"dtnasc", "2027-01-01"}}).substr(85, 3), b(3));
  EXPECT_EQ(linha({{"dtnasc", ""}}).substr(85, 3), b(3));
  // Born on 15/07/1896 and attended on 15/07/2026: the birthday itself counts, which gives exactly
  // 130.
  EXPECT_EQ(linha({{"dtnasc", "1896-07-15"}}).substr(85, 3), "130");
  // The competence: the row's own, else the attendance month, else the file's.
  EXPECT_EQ(linha({{"cmp", "202605"}}).substr(9, 6), "202605");
  EXPECT_EQ(linha({{"dtaten", ""}}).substr(9, 6), "202601");
  // The without-CPF mark only from 202607 on.
  EXPECT_EQ(linha({{"cmp", "202606"}, {"sem_cpf", "S"}}).substr(350, 1), " ");
  EXPECT_EQ(linha({{"sem_cpf", "S"}}).substr(350, 1), "S");
}

}  // namespace
