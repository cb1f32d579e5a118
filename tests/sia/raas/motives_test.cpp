/*
 * Checks the Portuguese refusal messages that the RAAS rules return for a patient sheet, for an
 * action and for a line holding both. Whole lists are compared, so wording, order and the absence
 * of extra messages all count. A valid row is the baseline: the tests overwrite fields in fresh
 * copies of it and expect the motives of those changes alone. The competence (YYYYMM) is passed
 * beside the row and sets the month limits and the race rule.
 */
#include "sia/raas/motives.hpp"

#include <gtest/gtest.h>

#include <string>

namespace r = quorvel::sia::raas;
using Json = nlohmann::ordered_json;
using Lista = std::vector<std::string>;

namespace {

// A sheet and action without defects in competence 202405.
Json correta() {
  // The professional's CNS is valid because its digits, weighted 15 down to 1, sum to 440, a
  // multiple of 11. Ending it in 1 gives 441, the bad CNS used below.
  return {{"cnes_unidade", "2345678"},       {"cpf_paciente", "52998224725"},  {"data_atendimento", "2024-05-02"},
          {"data_nascimento", "1990-01-01"}, {"data_procedimento", "20240510"}, {"sexo_sg", "F"},
          {"co_raca_cor", "01"},             {"procedimento_codigo", "0301080208"}, {"cbo_codigo", "251510"},
          {"profissional_cns", "123456789010000"}, {"qtd", 1}};
}

TEST(RaasMotives, AnEmptyRowNamesEveryMissingValueInOrder) {
  EXPECT_EQ(r::motivos_da_folha(Json::object()),
            (Lista{"CNES invalido", "CPF/CNS paciente invalido", "data de admissao invalida",
                   "data de nascimento invalida", "sexo invalido"}));
  EXPECT_EQ(r::motivos_da_acao(Json::object()),
            (Lista{"procedimento invalido", "CBO invalido", "CNS profissional invalido",
                   "data do procedimento invalida", "quantidade deve ser inteira entre 1 e 999999"}));
  EXPECT_EQ(r::motivos_da_linha(correta(), "202405"), Lista{});
}

TEST(RaasMotives, EachDefectGivesItsMotive) {
  struct Caso {
    const char* chave;
    Json valor;
    Lista esperado;
  };
  // Values sit next to their limits. A procedure on 20240501 is a day before admission yet inside
  // the month, so one motive comes back, and a discharge on 2024-05-31 still passes. A blank
  // discharge date is invalid while an empty classificacao is accepted. The space in servico is
  // not trimmed, and AAAA fails although it holds no foreign letter.
  const std::vector<Caso> casos = {
      {"cns_paciente", "123456789010001", {}},  // a valid CPF silences the CNS
      {"data_nascimento", "2024-05-03", {"nascimento posterior a admissao"}},
      {"data_nascimento", "2024-05-02", {}},
      {"data_procedimento", "20240501", {"procedimento anterior a admissao"}},
      {"data_obito_alta", "2024-06-10", {"data de alta/obito posterior a competencia"}},
      {"data_obito_alta", "2024-05-31", {}},
      {"data_obito_alta", "2024-04-30", {"data de alta/obito anterior a admissao"}},
      {"data_obito_alta", "   ", {"data de alta/obito invalida"}},
      {"data_fim_atendimento", "2024-05-05", {"procedimento posterior ao fim do atendimento"}},
      {"co_raca_cor", "99", {"raca/cor nao informada (99 nao permitido no RAAS desde 04/2023)"}},
      {"co_raca_cor", "07", {"raca/cor fora do dominio"}},
      {"dest_paciente", "05", {"destino deve ser 00, 01, 02, 03 ou 04"}},
      {"motivo_saida", "03", {"motivo de saida deve usar codigo proprio da Portaria 719, distinto do destino"}},
      {"motivo_saida", "31", {}},
      {"origem_paciente", "07", {"origem do paciente fora do dominio 01..06"}},
      {"carater_atendimento", "6", {"carater do atendimento fora do dominio 01..06"}},
      {"autorizacao", "123", {"autorizacao deve ter 13 digitos"}},
      {"ds_cep", "01001-000", {"CEP deve ter 8 digitos"}},
      {"municipio_ibge", "355030", {"municipio IBGE deve ter 7 digitos"}},
      {"cid_principal", "f20.0", {}},
      {"cid_principal", "F2", {"CID principal invalido"}},
      {"tipo_droga", "aco", {}},
      {"tipo_droga", "AAAA", {"tipo de droga deve conter apenas A, C e/ou O"}},
      {"tipo_droga", "AX", {"tipo de droga deve conter apenas A, C e/ou O"}},
      {"qtd", 1000000, {"quantidade deve ser inteira entre 1 e 999999"}},
      {"qtd", 999999, {}},
      {"qtd", "abc", {"quantidade deve ser inteira entre 1 e 999999"}},
      {"qtd", "\uff13", {}},  // a full-width 3
      {"qtd", "\uff10", {"quantidade deve ser inteira entre 1 e 999999"}},
      {"servico", " 123", {"servico deve ter tres digitos"}},
      {"classificacao", "", {}},
      {"cbo_codigo", "2515", {"CBO invalido"}},
      {"data_procedimento", "20240610", {"data do procedimento fora da competencia"}},
  };
  for (const auto& c : casos) {
    // A new copy keeps one case's defect out of the next.
    Json row = correta();
    // The assignment adds the key when the base row lacks it.
    row[c.chave] = c.valor;
    EXPECT_EQ(r::motivos_da_linha(row, "202405"), c.esperado) << c.chave << "=" << c.valor.dump();
  }
  Json row = correta();
  row["co_raca_cor"] = "99";
  // 99 is refused above for 202405 but passes for 202303, the month before the 04/2023 named in
  // the message.
  EXPECT_EQ(r::motivos_da_folha(row, "202303"), Lista{});
  row = correta();
  row["cpf_paciente"] = "";
  row["cns_paciente"] = "123456789010001";
  // With no CPF the bad CNS is no longer silenced and gives two motives, the general one first.
  EXPECT_EQ(r::motivos_da_folha(row, "202405"),
            (Lista{"CPF/CNS paciente invalido", "CNS paciente com digito verificador invalido"}));
}

}  // namespace
