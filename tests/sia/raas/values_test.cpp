#include "sia/raas/values.hpp"

#include <gtest/gtest.h>

#include <string>

namespace r = quorvel::sia::raas;
using Json = nlohmann::ordered_json;

namespace {

TEST(RaasValues, TextAndDocumentReaders) {
  struct Caso {
    std::string (*f)(const Json&);
    Json valor;
    std::string esperado;
  };
  const std::vector<Caso> casos = {
      {r::endereco_informado, "Não informado", ""},
      {r::endereco_informado, "não se aplica", ""},
      {r::endereco_informado, "--", ""},
      {r::endereco_informado, "-1", ""},
      {r::endereco_informado, "000", ""},
      {r::endereco_informado, "???", ""},
      {r::endereco_informado, "  Rua A, 10 ", "Rua A, 10"},
      {r::endereco_informado, "S/N", "S/N"},
      {r::documento_numerico, "123.456.789-09", "12345678909"},
      {r::documento_numerico, " 12 34 ", "1234"},
      {r::documento_numerico, "0", ""},
      {r::documento_numerico, "1", ""},
      {r::documento_numerico, "00", "00"},
      {r::documento_numerico, "RG 1234", "RG 1234"},
      {r::normalize_cbo, "2515-10", "251510"},
      {r::normalize_cbo, " 2235.05 ", "223505"},
      {r::normalize_sexo, "masculino", "M"},
      {r::normalize_sexo, "I", ""},
      {r::normalize_sexo, "INDETERMINADO", ""},
      {r::normalize_cid, "f32-1", "F321"},
      {r::normalize_cid, "F32.1", "F321"},
      {r::normalize_cid, "F32", "F32"},
      {r::normalize_cid, "F32X", "F32X"},
      {r::normalize_cid, "F32.10", ""},
      {r::normalize_cid, "F3A", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(c.f(c.valor), c.esperado) << c.valor.dump();
}

TEST(RaasValues, CodeNormalisers) {
  EXPECT_EQ(r::normalize_sn("sim"), "S");
  EXPECT_EQ(r::normalize_sn("Yes"), "S");
  EXPECT_EQ(r::normalize_sn("true"), "S");
  EXPECT_EQ(r::normalize_sn("nao"), "N");
  EXPECT_EQ(r::normalize_sn("F", "X"), "N");
  EXPECT_EQ(r::normalize_sn(0, "X"), "N");
  EXPECT_EQ(r::normalize_sn("Não", "X"), "X");
  EXPECT_EQ(r::normalize_sn(nullptr, "X"), "X");

  struct Tres {
    Json valor;
    Json padrao;
    std::string esperado;
  };
  for (const auto& c : std::vector<Tres>{{"7", "", "007"},
                                         {"135", "", "135"},
                                         {"135001", "", "001"},
                                         {"1350", "", "1350"},
                                         {"12345", "", "12345"},
                                         {"ABC", "", "ABC"},
                                         {"1.5", "", "1.5"},
                                         {"", "135", "135"},
                                         {nullptr, "", ""}}) {
    EXPECT_EQ(r::normalize_3_digits(c.valor, c.padrao), c.esperado) << c.valor.dump();
  }

  EXPECT_EQ(r::codigo_uf("sp", ""), "35");
  EXPECT_EQ(r::codigo_uf("35", ""), "35");
  EXPECT_EQ(r::codigo_uf("3550308", ""), "35");
  EXPECT_EQ(r::codigo_uf("99", "3550308"), "35");
  EXPECT_EQ(r::codigo_uf("XX", ""), "");
}

TEST(RaasValues, AgeAndResponsiblePerson) {
  EXPECT_EQ(r::_idade_em("2000-02-29", "2018-02-28"), 17);
  EXPECT_EQ(r::_idade_em("2000-02-29", "2018-03-01"), 18);
  EXPECT_LT(*r::_idade_em("2020-01-01", "2018-03-01"), 0);
  EXPECT_FALSE(r::_idade_em("", "2018-03-01").has_value());

  Json row = {{"data_nascimento", "2006-03-05"}, {"data_atendimento", "2024-03-05"},
              {"no_mae", " Maria "},             {"no_cidadao", " João "}};
  EXPECT_EQ(r::responsavel_padrao(row), "João");
  row["data_atendimento"] = "2024-03-04";
  EXPECT_EQ(r::responsavel_padrao(row), "Maria");
  row.erase("no_mae");
  EXPECT_EQ(r::responsavel_padrao(row), "");
  row.erase("data_nascimento");
  row["no_mae"] = "Maria";
  EXPECT_EQ(r::responsavel_padrao(row), "");
}

TEST(RaasValues, EpisodeFacts) {
  EXPECT_EQ(r::patient_key({{"cpf_paciente", "52998224726"}, {"cns_paciente", "123456789010000"}}),
            "cns:123456789010000");
  EXPECT_EQ(r::patient_key({{"cpf_paciente", "529.982.247-25"}, {"cns_paciente", "123456789010000"}}),
            "cpf:52998224725");
  EXPECT_EQ(r::patient_key({{"co_fat_cidadao_pec", " 0042 "}}), "fat:0042");
  EXPECT_EQ(r::patient_key({{"co_fat_cidadao_pec", "0"}, {"_source_key", "raas:9"}}), "linha:raas:9");

  const std::string cmp = "202403";
  struct Destino {
    Json row;
    std::string esperado;
  };
  const std::vector<Destino> destinos = {
      {{{"dest_paciente", " 02 "}}, "02"},
      {{{"st_conduta_alta_episodio", "S"}, {"data_atendimento", "2024-03-10"}, {"data_obito", "2024-03-20"}}, "03"},
      {{{"st_conduta_alta_episodio", "S"}, {"data_atendimento", "2024-03-20"}, {"data_obito", "2024-03-10"}}, "04"},
      {{{"data_obito", "2024-02-10"}}, "00"},
      {{{"data_fim_atendimento", "2024-03-05"}, {"data_obito", "2024-03-10"}}, "00"},
      {{{"data_obito", "2024-03-10"}}, "04"},
      {Json::object(), "00"},
  };
  for (const auto& d : destinos) EXPECT_EQ(r::destino_paciente(d.row, cmp), d.esperado) << d.row.dump();

  EXPECT_EQ(r::data_obito_alta(Json::object(), "00"), "");
  EXPECT_EQ(r::data_obito_alta(Json::object(), "04"), "");
  EXPECT_EQ(r::data_obito_alta({{"data_obito_alta", "ontem"}, {"data_obito", "2024-03-02"}}, "04"), "");
  EXPECT_EQ(r::data_obito_alta({{"data_obito", "2024-03-02"}}, "04"), "20240302");
  EXPECT_EQ(r::data_obito_alta({{"data_procedimento", "2024-03-07"}}, "03"), "20240307");

  EXPECT_EQ(r::local_realizacao({{"local_atendimento", "Visita Domiciliar"}}), "T");
  EXPECT_EQ(r::local_realizacao({{"local_atendimento", "caps ad"}}), "C");
  EXPECT_EQ(r::local_realizacao({{"local_atendimento", "t"}}), "T");
  EXPECT_EQ(r::local_realizacao({{"local_atendimento", "Hospital"}}), "");
}

}  // namespace
