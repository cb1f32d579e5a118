/*
 * Pins the row checks of the BPA-I by exact text: a line goes in as JSON and a list of Portuguese
 * reasons comes back, empty when it conforms. One good line is the base, and each defect is a copy
 * of it with a few keys changed, so a reason that appears can only come from the change. The last
 * tests cover which month's catalogue judges a line and how a month that cannot be served is
 * refused. No test here opens a database.
 */
#include "sia/bpai/checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/http_error.hpp"

namespace s = quorvel::sia;
using Json = nlohmann::ordered_json;
using Motivos = std::vector<std::string>;

namespace {

// A line that passes every check: CNS 700000000000005 (7*15 + 5 = 110),
// CPF 529.982.247-25, procedure 0301010153 (sum 52, check digit 3).
Json boa() {
  return {{"cnes", "2345678"},   {"cnsmed", "700000000000005"}, {"cbo", "225142"},     {"dtaten", "2024-04-10"},
          {"pa", "0301010153"},  {"sexo", "F"},                  {"dtnasc", "1990-01-01"}, {"raca", "01"},
          {"cpf_pcnte", "529.982.247-25"}, {"cnspac", ""},       {"cmp", "202404"},    {"qt", "1"},
          {"nmpac", "Maria da Silva"}};
}

// Starts from a fresh copy of the good line on each call, so cases can't affect one another. A key
// the line has is replaced; one it lacks, such as ine, is added.
Json com(std::initializer_list<std::pair<const char*, Json>> ajustes) {
  Json r = boa();
  for (const auto& [k, v] : ajustes) r[k] = v;
  return r;
}

TEST(BpaiConformity, ConformingAndEmptyLines) {
  EXPECT_EQ(s::motivos_da_linha(boa(), "202404"), Motivos{});
  EXPECT_FALSE(s::validate_row(boa(), 1, "202404").has_value());
  // With no competence on the line or in the call, the race rule has no month to apply from, so
  // its reason is absent and the competence itself is the last complaint.
  EXPECT_EQ(s::motivos_da_linha(Json::object()),
            (Motivos{"CNES deve ter 7 dígitos", "CNS profissional invalido (15 digitos e verificador)",
                     "CBO deve ter 6 caracteres alfanumericos", "data atendimento inválida",
                     "procedimento deve ter 10 dígitos", "sexo inválido", "nascimento inválido",
                     "idade fora do domínio 0..130", "CPF/CNS paciente inválido",
                     "quantidade deve ser inteira de 1 a 999999", "competencia invalida"}));
  // Giving the processing competence removes the competence reason and brings in the race one, at
  // index 7, where the age reason stood above.
  const Motivos com_cmp = s::motivos_da_linha(Json::object(), "202404");
  // Has to be an ASSERT: a shorter list must stop the test before index 7 is read.
  ASSERT_GE(com_cmp.size(), 8u);
  EXPECT_EQ(com_cmp[7], "raca/cor sem informacao nao permitida desde 04/2023");
  EXPECT_EQ(std::count(com_cmp.begin(), com_cmp.end(), "competencia invalida"), 0);
}

TEST(BpaiConformity, OneDefectOneReason) {
  // An empty cmp_value means no processing competence is given, so the line's own cmp decides the
  // rules that start at a given month.
  struct Caso {
    Json linha;
    std::string cmp_value;
    Motivos esperado;
  };
  // Neighbouring cases mark the edges. For processing 202404 the three earlier months reach back
  // to 202401, so 202312 is refused and so is the later 202405. Where cmp moves, dtaten moves with
  // it, or the date rule would add a second reason. An invalid CPF is tolerated when the CNS is
  // valid, a birth in 1890 gives 134 years in 2024, and the quantity may be the text 000001 or the
  // number 999999.
  const std::vector<Caso> casos = {
      {com({{"sexo", "I"}, {"cmp", "202512"}, {"dtaten", "2025-12-01"}}), "", {"sexo indeterminado valido a partir de 01/2026"}},
      {com({{"sexo", "I"}, {"cmp", "202601"}, {"dtaten", "2026-01-01"}}), "", {}},
      {com({{"raca", "99"}, {"cmp", "202303"}, {"dtaten", "2023-03-01"}}), "", {}},
      {com({{"raca", "99"}}), "202404", {"raca/cor sem informacao nao permitida desde 04/2023"}},
      {com({{"raca", "06"}}), "202404", {"raça/cor inválida"}},
      {com({{"pa", "0301010154"}}), "202404", {"procedimento com dígito verificador inválido: 0301010154"}},
      {com({{"cmp", "202312"}, {"dtaten", "2023-12-01"}}), "202404", {"competencia de realizacao fora do processamento e das 3 anteriores"}},
      {com({{"cmp", "202401"}, {"dtaten", "2024-01-01"}}), "202404", {}},
      {com({{"cmp", "202405"}, {"dtaten", "2024-05-01"}}), "202404", {"competencia de realizacao fora do processamento e das 3 anteriores"}},
      {com({{"dtaten", "2024-03-31"}}), "202404", {"data de atendimento fora da competencia de realizacao da linha"}},
      {com({{"cmp", "2024-04"}}), "202404", {"competencia invalida"}},
      {boa(), "20244", {"competencia invalida"}},
      {com({{"qt", "0"}}), "202404", {"quantidade deve ser inteira de 1 a 999999"}},
      {com({{"qt", "1234567"}}), "202404", {"quantidade deve ser inteira de 1 a 999999"}},
      {com({{"qt", "1,5"}}), "202404", {"quantidade deve ser inteira de 1 a 999999"}},
      {com({{"qt", "000001"}}), "202404", {}},
      {com({{"qt", 999999}}), "202404", {}},
      {com({{"ine", "12345678901"}}), "202404", {"ine nao representavel em 10 digitos: campo em branco no arquivo; valor preservado no editor"}},
      {com({{"ine", "-"}}), "202404", {}},
      {com({{"caten", "7"}}), "202404", {"carater do atendimento fora de 01..06"}},
      {com({{"caten", "1"}}), "202404", {}},
      {com({{"org", " pni "}}), "202404", {}},
      {com({{"org", "ABC"}}), "202404", {"origem fora do dominio do BPA"}},
      {com({{"sem_cpf", "talvez"}}), "202404", {"pessoa sem CPF deve ser S, N ou branco"}},
      {com({{"sem_cpf", "sim"}}), "202404", {"declaracao sem CPF incompativel com CPF valido informado"}},
      {com({{"cpf_pcnte", "111.111.111-11"}, {"cnspac", "700000000000005"}}), "202404", {}},
      {com({{"cpf_pcnte", "111.111.111-11"}}), "202404", {"CPF/CNS paciente inválido"}},
      {com({{"dtnasc", "1890-01-01"}}), "202404", {"idade fora do domínio 0..130"}},
  };
  // Compares the whole list, so an extra reason fails as surely as a missing one; the dumped line
  // tells which case it was.
  for (const auto& c : casos) EXPECT_EQ(s::motivos_da_linha(c.linha, c.cmp_value), c.esperado) << c.linha.dump();
  // The message carries the row number passed in, the name in upper case and then the reason.
  EXPECT_EQ(*s::validate_row(com({{"qt", "0"}, {"nmpac", "maria da silva"}}), 7, "202404"),
            "Linha origem 7: MARIA DA SILVA - quantidade deve ser inteira de 1 a 999999");
  EXPECT_EQ(*s::validate_row(com({{"qt", "0"}, {"nmpac", ""}}), 7, "202404"),
            "Linha origem 7: SEM NOME - quantidade deve ser inteira de 1 a 999999");
}

TEST(BpaiLineCatalogue, CompetenceAndView) {
  EXPECT_EQ(s::competencia_catalogo_linha({{"cmp", "202401"}}, "202404"), "202401");
  EXPECT_EQ(s::competencia_catalogo_linha({{"cmp", ""}, {"dtaten", "2024-02-15"}}, "202404"), "202402");
  // A malformed cmp does not fall back to the attendance date as a blank one does: the date would
  // give 202401, yet the processing competence is returned.
  EXPECT_EQ(s::competencia_catalogo_linha({{"cmp", "2024-01"}, {"dtaten", "2024-01-15"}}, "202404"), "202404");
  EXPECT_EQ(s::competencia_catalogo_linha({{"cmp", "202413"}}, "202404"), "202404");
  EXPECT_EQ(s::competencia_catalogo_linha(Json::object(), "202404"), "202404");

  s::CatalogoDasLinhas cat;
  cat["202404"].elegiveis = {"0301010030"};
  cat["202402"].elegiveis = {"0301010153"};
  // Compares addresses, so the answer must be the map's own entry and not a copy. Both keys used
  // with [] were added above, so these lookups insert nothing.
  EXPECT_EQ(s::catalogo_para_linha(cat, {{"cmp", "202402"}}, "202404"), &cat["202402"]);
  EXPECT_EQ(s::catalogo_para_linha(cat, {{"cmp", "202401"}}, "202404"), &cat["202404"]);
  // Neither the line's month nor the processing one is in the map, so there is no view to judge
  // by.
  EXPECT_EQ(s::catalogo_para_linha(cat, {{"cmp", "202401"}}, "202405"), nullptr);
  // The code is eligible in 202404 but not in the line's own 202402, and the line's month
  // prevails.
  EXPECT_EQ(s::motivos_de_elegibilidade({{"pa", "0301010030"}, {"cmp", "202402"}}, "202404", cat),
            Motivos{"SIGTAP 0301010030 nao e do instrumento 02 na competencia 202402; a linha esta em Ignorados."});
  // Spaces around the code are ignored, and a line without cmp or date is judged by 202404.
  EXPECT_TRUE(s::motivos_de_elegibilidade({{"pa", " 0301010030 "}}, "202404", cat).empty());
}

TEST(BpaiLineCatalogue, UnservedCompetenceRefusesWithoutTheStore) {
  // Month 00 and a five-digit value are both refused for their form, before a catalogue would have
  // to be read.
  for (const char* cmp : {"202400", "20240"}) {
    EXPECT_FALSE(s::catalogo_do_bpai("_cidade", cmp).has_value()) << cmp;
    try {
      // The list of lines is empty, so the refusal comes from the processing competence alone.
      s::catalogos_das_linhas("_cidade", {}, cmp);
      // Without this, a call that returned normally would let the test pass with nothing checked.
      FAIL() << cmp;
    } catch (const quorvel::common::HttpError& e) {
      EXPECT_EQ(e.status(), 422);
      EXPECT_EQ(e.detail(), std::string("Catalogo SIA indisponivel para conferir a competencia ") + cmp +
                                ". Use Buscar do DATASUS ou Enviar na faixa do catalogo. Um catalogo de competencia "
                                "anterior pode ser usado com aviso explicito.");
    }
  }
  EXPECT_FALSE(s::catalogo_do_bpai("", "202404").has_value());
}

}  // namespace
