/*
 * Checks the list of warnings built for one RAAS row, from missing fields to values the file
 * layout cannot hold. The first test compares the whole list for an empty row, so it also fixes
 * the order. The second looks for single texts in lists from nearly empty rows, then checks how
 * warnings carried by the row are merged with its own. The warning texts are compared exactly, so
 * rewording one means changing it here too.
 */
#include "sia/raas/warnings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace r = quorvel::sia::raas;
using Json = nlohmann::ordered_json;
using Lista = std::vector<std::string>;

namespace {

// Looks for the exact text. The other warnings that a nearly empty row draws do not disturb the
// cases below.
bool tem(const Lista& l, const std::string& t) { return std::find(l.begin(), l.end(), t) != l.end(); }

TEST(RaasWarnings, AnEmptyRowWithoutCompetenceOrCatalogue) {
  const Lista a = r::avisos_da_linha(Json::object());
  // Comparing vectors checks order and count as well as content. A missing date appears twice,
  // once as an invalid value and once as a blank field in the file. Without a competence a single
  // notice stands where the catalogue would be consulted.
  const Lista esperado = {
      "CNES invalido",
      "CPF/CNS paciente invalido",
      "data de admissao invalida",
      "data de nascimento invalida",
      "sexo invalido",
      "procedimento invalido",
      "CBO invalido",
      "CNS profissional invalido",
      "data do procedimento invalida",
      "quantidade deve ser inteira entre 1 e 999999",
      "data_atendimento ausente/invalido: campo em branco no arquivo; valor preservado no editor",
      "data_procedimento ausente/invalido: campo em branco no arquivo; valor preservado no editor",
      "data_nascimento ausente/invalido: campo em branco no arquivo; valor preservado no editor",
      "Competencia nao informada para conferir o catalogo RAAS",
      "Nome do paciente ausente: sujeito a critica no RAAS",
      "Telefone do paciente nao informado: sujeito a critica no RAAS",
      "Destino do paciente nao informado: sujeito a critica no RAAS",
      "CID principal ausente: sujeito a critica no RAAS",
      "Numero de autorizacao ausente: sujeito a critica no RAAS",
      "Motivo de saida/permanencia nao informado; distinto do destino",
      "Origem do paciente nao informada",
      "Nome da mae nao informado",
      "Responsavel nao informado",
      "Pais de nascimento nao informado",
      "Carater do atendimento nao informado",
      "Servico da acao nao informado; conferir com SIGTAP e CNES",
      "Classificacao da acao nao informada; conferir com SIGTAP e CNES",
      "Endereco incompleto: sujeito a critica no RAAS",
      "Situacao de rua nao informado para este paciente",
      "Cobertura ESF nao informado para este paciente",
      "Uso de drogas nao informado para este paciente",
      "Local de realizacao nao identificado; informe C (CAPS) ou T (territorio)",
      "Raca/cor nao informada",
  };
  EXPECT_EQ(a, esperado);
}

TEST(RaasWarnings, LayoutDocumentsAndCarriedWarnings) {
  // Begins with a blank because the field name is put directly in front of it.
  const std::string leiaute = " nao representavel no leiaute: campo em branco no arquivo; valor preservado no editor";
  struct Caso {
    Json row;
    std::string aviso;
    bool presente;
  };
  // The true and false cases mark the limits of each warning. A quantity of seven digits does not
  // fit, and a 14-digit CNS is reported only when the CPF is not valid. A CNS of "0" or a CPF of
  // "1" counts as not given, so neither is reported as unusable or discarded. The destination
  // warning appears for the text "02" but not for the number 2. A null _unidade_registro_valido
  // warns, while an absent key, as in the empty row above, does not. Month 13 is treated like a
  // missing competence.
  const std::vector<Caso> casos = {
      {{{"cnes_unidade", "123456"}}, "cnes_unidade" + leiaute, true},
      {{{"qtd", "1234567"}}, "qtd" + leiaute, true},
      {{{"qtd", 5}}, "qtd" + leiaute, false},
      {{{"nacionalidade", "10"}}, "nacionalidade" + leiaute, false},
      {{{"prontuario", "12A"}}, "prontuario" + leiaute, true},
      {{{"cpf_paciente", "52998224725"}, {"cns_paciente", "12345678901234"}}, "cns_paciente" + leiaute, false},
      {{{"cpf_paciente", "52998224726"}, {"cns_paciente", "12345678901234"}}, "cns_paciente" + leiaute, true},
      {{{"cns_paciente", "0"}}, "cns_paciente" + leiaute, false},
      {{{"cpf_paciente", "52998224726"}, {"cns_paciente", "123456789010000"}},
       "CPF invalido descartado; paciente identificado pelo CNS valido", true},
      {{{"cpf_paciente", "1"}, {"cns_paciente", "123456789010000"}},
       "CPF invalido descartado; paciente identificado pelo CNS valido", false},
      {{{"dest_paciente", "02"}}, "Desfecho informado sem data de alta, transferencia ou obito", true},
      {{{"dest_paciente", 2}}, "Desfecho informado sem data de alta, transferencia ou obito", false},
      {{{"co_raca_cor", "5"}}, "Etnia nao informada para paciente indigena", true},
      {{{"usu_droga", "S"}}, "Uso de drogas informado sem o tipo", true},
      {{{"cobertura_esf", "S"}}, "Cobertura ESF informada sem CNES", true},
      {{{"_admissao_inferida", true}},
       "Admissao sugerida pela primeira acao disponivel; confirme a data real, inclusive continuidade de meses "
       "anteriores",
       true},
      {{{"_unidade_registro_valido", nullptr}},
       "Dimensao da unidade no DW marcada como invalida/sem status: producao preservada pelo CNES e escopo "
       "selecionados; confira o cadastro",
       true},
      {{{"_competencia_origem", "202413"}}, "Competencia nao informada para conferir o catalogo RAAS", true},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(tem(r::avisos_da_linha(c.row), c.aviso), c.presente) << c.row.dump() << " / " << c.aviso;
  }

  // A carried warning equal to one of the row's own stands once; a
  // provisional-catalogue notice carried along is dropped.
  const Json row = {{"_episodio_avisos", Json::array({"Raca/cor nao informada", "Aviso do episodio"})},
                    {"_generation_warnings",
                     Json::array({"Aviso do episodio", "Catalogo RAAS de 202401 aplicado provisoriamente a 202402. "
                                                       "Atualize o pacote BDSIA da competencia antes da validacao "
                                                       "oficial."})}};
  // "Raca/cor nao informada" is both carried and raised by the row itself, and "Aviso do episodio"
  // is carried in both lists, so the two counts below cover both kinds of duplicate.
  const Lista a = r::avisos_da_linha(row);
  EXPECT_EQ(std::count(a.begin(), a.end(), "Raca/cor nao informada"), 1);
  EXPECT_EQ(std::count(a.begin(), a.end(), "Aviso do episodio"), 1);
  // Carried warnings follow the row's own. This one can be last only because the
  // provisional-catalogue notice behind it was left out.
  EXPECT_EQ(a.back(), "Aviso do episodio");
  // An empty base, or a competence not written as six digits, gives no rules instead of an
  // exception.
  EXPECT_FALSE(r::regras_do_catalogo("", "202401").has_value());
  EXPECT_FALSE(r::regras_do_catalogo("_cidade", "2024-01").has_value());
}

}  // namespace
