/*
 * Checks the warning texts produced for single BPA-I lines and for sets of rows whose summed
 * quantity exceeds a procedure's maximum. Most cases start from one complete line that yields no
 * warnings, change a few fields and look for an exact text, so a warning can be traced to the
 * change. The rule catalogue is passed either empty or with a small hand-built set, because known
 * procedure attributes replace some generic warnings with specific ones. Quantity checks work on
 * the whole row list and report by row index.
 */
#include "sia/bpai/warnings.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace s = quorvel::sia;
using Json = nlohmann::ordered_json;
using Textos = std::vector<std::string>;

namespace {

// A line without conformity reasons and with every value the file carries.
Json completa() {
  // The CPF has valid check digits and identifies the patient, which is why the CNS may be empty.
  // Any value here that began to raise a warning would disturb the cases built on this line.
  return {{"cnes", "2345678"},     {"cnsmed", "700000000000005"}, {"cbo", "225142"},       {"dtaten", "2026-07-10"},
          {"pa", "0301010153"},    {"sexo", "F"},                  {"dtnasc", "1990-01-01"}, {"raca", "01"},
          {"cpf_pcnte", "52998224725"}, {"cnspac", ""},            {"cmp", "202607"},      {"qt", "1"},
          {"nmpac", "Maria da Silva"}, {"ine", "0001234567"},      {"cid", "J45"},         {"ibge", "355030"},
          {"cep_pcnte", "01310100"}, {"end_pcnte", "Rua A"},       {"num_pcnte", "10"},    {"bairro_pcnte", "Centro"},
          {"naut", "1"},           {"srv", "135"},                 {"clf", "001"},         {"sem_cpf", "N"}};
}

// Applies the changes to a copy of the base, so passing an earlier result stacks changes. A
// discarded JSON value removes the key, whereas null is stored as a value; this lets a case tell
// an absent field from a null one.
Json com(std::initializer_list<std::pair<const char*, Json>> ajustes, Json base = completa()) {
  for (const auto& [k, v] : ajustes) {
    if (v.is_discarded()) base.erase(k);
    else base[k] = v;
  }
  return base;
}

// Matches the whole text, not a fragment, so any wording change in a warning must be repeated
// here. A case expecting absence would otherwise pass for the wrong reason.
bool tem(const Textos& t, const std::string& texto) { return std::find(t.begin(), t.end(), texto) != t.end(); }

// A rule set for 202607: procedure 0301010153 with attributes 058 and 009 and
// at most 2 per patient; 0301010030 with an empty attribute set.
s::CatalogoDasLinhas catalogo() {
  auto dados = std::make_shared<s::Dados>();
  (*dados)["0301010153"] = s::RegraProcedimento{"", "", "", "", "2"};
  (*dados)["0301010030"] = s::RegraProcedimento{"", "", "", "", "9999"};
  // Attributes are keyed by the first nine digits, 030101015 for 0301010153, while the procedure
  // data uses all ten. 0301010030 gets no entry, which gives it the empty set.
  auto atributos = std::make_shared<s::Relacao>();
  (*atributos)["030101015"] = {{"058"}, {"009"}};
  s::Regras::Tabelas t;
  t.atributos = atributos;
  s::CatalogoDasLinhas cat;
  cat["202607"].regras = std::make_shared<const s::Regras>("202607", "202607", dados, t);
  // Both competences share one rule set, so differences between June and July lines come from the
  // line's competence and not from the rules.
  cat["202606"].regras = cat["202607"].regras;
  return cat;
}

TEST(BpaiWarnings, CompleteLineHasNone) {
  EXPECT_EQ(s::avisos_da_linha(completa(), {}, "202607"), Textos{});
}

TEST(BpaiWarnings, LayoutAndMissingValues) {
  struct Caso {
    Json linha;
    std::string texto;
    bool presente;
  };
  // Marker that makes com() erase the key.
  const Json fora = Json(Json::value_t::discarded);
  // Each case pairs a changed line with one text and whether it must appear. Quantity fits up to
  // six digits, so "12" passes and "1234567" does not; a six-digit CNES is reported, not padded. A
  // bad CNS does not give the layout text, with or without a CPF. The unit flag warns on null and
  // "0" but not on 1, and the complete line shows that a missing flag is silent. An empty CID
  // counts as missing, while one of only spaces counts as invalid.
  const std::vector<Caso> casos = {
      {com({{"qt", "1234567"}}), "qt nao representavel no leiaute: campo em branco no arquivo; valor preservado no editor", true},
      {com({{"qt", "12"}}), "qt nao representavel no leiaute: campo em branco no arquivo; valor preservado no editor", false},
      {com({{"cnes", "234567"}}), "cnes nao representavel no leiaute: campo em branco no arquivo; valor preservado no editor", true},
      {com({{"cnes", "23456A7"}}), "cnes nao representavel no leiaute: campo em branco no arquivo; valor preservado no editor", true},
      {com({{"cnspac", "123"}}), "cnspac nao representavel no leiaute: campo em branco no arquivo; valor preservado no editor", false},
      {com({{"cpf_pcnte", ""}, {"cnspac", "1"}}), "cnspac nao representavel no leiaute: campo em branco no arquivo; valor preservado no editor", false},
      {com({{"_unidade_registro_valido", 1}}), "Dimensao da unidade no DW marcada como invalida/sem status: producao preservada pelo CNES e escopo selecionados; confira o cadastro", false},
      {com({{"_unidade_registro_valido", nullptr}}), "Dimensao da unidade no DW marcada como invalida/sem status: producao preservada pelo CNES e escopo selecionados; confira o cadastro", true},
      {com({{"_unidade_registro_valido", "0"}}), "Dimensao da unidade no DW marcada como invalida/sem status: producao preservada pelo CNES e escopo selecionados; confira o cadastro", true},
      {com({{"nmpac", std::string(31, 'A')}}), "nmpac excede 30 caracteres: texto limitado no arquivo; valor completo preservado no editor", false},
      {com({{"ine", fora}}), "INE da equipe ausente: campo obrigatorio no layout do BPA-I, sujeito a critica na importacao", true},
      {com({{"cid", ""}}), "CID ausente: conferir exigencia do procedimento no BPA-MAG", true},
      {com({{"bairro_pcnte", "Não informado"}}), "Bairro de residencia ausente", true},
      {com({{"raca", "05"}}), "Pessoa indigena sem etnia informada", true},
      {com({{"raca", "05"}, {"etnia", "12"}}), "Pessoa indigena sem etnia informada", false},
      {com({{"cep_pcnte", "0131010"}}), "CEP invalido: campo deixado em branco no arquivo", true},
      {com({{"ddtel_pcnte", "987654321"}}), "Telefone invalido: campo deixado em branco no arquivo", true},
      {com({{"cpf_pcnte", "111.111.111-11"}, {"cnspac", "700000000000005"}}), "CPF invalido descartado; identificacao pelo CNS valido", true},
      {com({{"cpf_pcnte", ""}, {"cnspac", "700000000000005"}, {"sem_cpf", ""}}), "CPF ausente/invalido: declaracao de pessoa sem CPF nao informada", true},
      {com({{"cid", "  "}}), "CID invalido: campo em branco no arquivo; valor preservado no editor", true},
      {com({{"dtnasc", fora}}), "dtnasc ausente/invalido: campo em branco no arquivo; valor preservado no editor", true},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(tem(s::avisos_da_linha(c.linha, {}, "202607"), c.texto), c.presente) << c.linha.dump() << "\n" << c.texto;
  }
  // The conformity reasons come first.
  const Textos t = s::avisos_da_linha(com({{"qt", "0"}, {"ine", ""}}), {}, "202607");
  // Stops the test before t[0] is read from a list that is too short.
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[0], "quantidade deve ser inteira de 1 a 999999");
}

TEST(BpaiWarnings, SigtapAttributesOfTheLineCatalogue) {
  const auto cat = catalogo();
  // Shared start of the message; the advice after it depends on the line's competence.
  const std::string exige_cpf = "Procedimento 0301010153 exige CPF (atributo 058 do SIGTAP): paciente sem CPF valido";
  // The CPF of repeated digits is invalid, leaving the CNS to identify the patient. The service
  // date moves to June together with the competence so that the two agree.
  Json sem_cpf = com({{"cpf_pcnte", "111.111.111-11"}, {"cnspac", "700000000000005"}, {"cmp", "202606"},
                      {"dtaten", "2026-06-10"}, {"sem_cpf", ""}});
  Textos t = s::avisos_da_linha(sem_cpf, cat, "202607");
  EXPECT_TRUE(tem(t, exige_cpf + "; corrija o CPF no cadastro do e-SUS"));
  // The missing CPF is reported through attribute 058 alone, although the procedure also has 009.
  EXPECT_EQ(std::count_if(t.begin(), t.end(), [](const std::string& x) { return x.find("atributo 009") != std::string::npos; }), 0);
  EXPECT_FALSE(tem(t, "CPF ausente/invalido: declaracao de pessoa sem CPF nao informada")) << "attributes are present";

  // In July, declaring "S" silences the attribute messages; clearing it on the next line brings
  // back 058, now with advice to declare. The June line was told only to correct the CPF.
  Json declarado = com({{"cmp", "202607"}, {"dtaten", "2026-07-10"}, {"sem_cpf", "S"}}, sem_cpf);
  t = s::avisos_da_linha(declarado, cat, "202607");
  EXPECT_EQ(std::count_if(t.begin(), t.end(), [](const std::string& x) { return x.find("atributo 0") != std::string::npos; }), 0);
  t = s::avisos_da_linha(com({{"sem_cpf", ""}}, declarado), cat, "202607");
  EXPECT_TRUE(tem(t, exige_cpf + "; se o paciente realmente nao tem CPF, declare \"Sem CPF/registro civil\" na linha"));

  // An empty attribute set: neither the generic CID text nor the 048 text.
  const Json sem_cid = com({{"pa", "0301010030"}, {"cid", ""}});
  t = s::avisos_da_linha(sem_cid, cat, "202607");
  EXPECT_FALSE(tem(t, "CID ausente: conferir exigencia do procedimento no BPA-MAG"));
  // The same line without a catalogue gets the generic text again, so it is the known but empty
  // attribute set that suppresses it.
  EXPECT_TRUE(tem(s::avisos_da_linha(sem_cid, {}, "202607"), "CID ausente: conferir exigencia do procedimento no BPA-MAG"));
}

TEST(BpaiWarnings, QuantityIsSummedPerPatientProcedureAndCompetence) {
  const auto cat = catalogo();
  // Rows 0 and 1 share patient, procedure and competence. Row 2 differs only in how the procedure
  // is written, and rows 3 and 4 have no document but different _row_id values.
  std::vector<Json> rows = {completa(), completa(), com({{"pa", "03.01.01.015-3"}}),
                            com({{"cpf_pcnte", ""}, {"_row_id", 9}}), com({{"cpf_pcnte", ""}, {"_row_id", 8}})};
  // Numeric quantities are mixed with the text "1" of the base line, so both forms must add up: 2
  // + 1 = 3. Rows 3 and 4 hold 2 each, within the limit alone but 4 if they were merged.
  rows[0]["qt"] = 2;
  rows[3]["qt"] = 2;
  rows[4]["qt"] = 2;
  const auto q = s::avisos_de_quantidade(rows, cat);
  // The result is keyed by row index, and both rows of the exceeded group are marked, not just the
  // one that passes the limit.
  EXPECT_EQ(q.size(), 2u);
  EXPECT_TRUE(q.count(0) && q.count(1)) << "2 + 1 over the maximum of 2";
  EXPECT_FALSE(q.count(2)) << "a procedure written with separators is not summed";
  EXPECT_FALSE(q.count(3) || q.count(4)) << "rows without a document are keyed by their own identity";
  EXPECT_TRUE(s::avisos_de_quantidade({}, cat).empty());
  // Without a catalogue there is no maximum to compare with, so the same rows give nothing.
  EXPECT_TRUE(s::avisos_de_quantidade(rows, {}).empty());
}

}  // namespace
