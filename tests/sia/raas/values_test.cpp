/*
 * Checks the functions that turn loosely written row values into the texts, codes, dates and ages
 * a RAAS file needs. Most tests run a table of inputs and expected results and print the input on
 * a mismatch. The first ones cover readers of a single value, which answer unusable input mostly
 * with an empty text, a given fallback or the text unchanged. The episode tests pass a whole row
 * and show which of its fields wins when several could answer. No state is shared, so the tests
 * can run in any order.
 */
#include "sia/raas/values.hpp"

#include <gtest/gtest.h>

#include <string>

namespace r = quorvel::sia::raas;
using Json = nlohmann::ordered_json;

namespace {

TEST(RaasValues, TextAndDocumentReaders) {
  // The readers share one signature, so a function pointer lets a single table cover them. A
  // failure message shows the input, but not which reader was called.
  struct Caso {
    std::string (*f)(const Json&);
    Json valor;
    std::string esperado;
  };
  // For addresses, placeholder words, "-1" and texts of only dashes, zeros or question marks count
  // as absent, while "S/N" is kept. A document loses its punctuation and blanks only if digits
  // remain: "RG 1234" comes back untouched. A lone "0" or "1" means no document, but "00" stays. A
  // CID has three or four characters once its separator is gone; a letter passes in fourth place
  // (F32X) but not in third (F3A), and the five characters of F32.10 give nothing.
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
      // White space in the Unicode sense: no-break space, em space, ideographic space.
      {r::documento_numerico, "529.982.247\u00a025", "52998224725"},
      {r::documento_numerico, "\u2003529 982 247 25\u3000", "52998224725"},
      {r::documento_numerico, "RG\u00a01234", "RG\u00a01234"},
      {r::normalize_cbo, "2515\u00a010", "251510"},
      {r::normalize_cbo, "\u30002235\u2003.05", "223505"},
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

TEST(RaasValues, EvaluatedCidsAreSplitAtSeparatorsAndUnicodeWhiteSpace) {
  // Duplicates are compared after normalisation: "f32.1" equals "F32.1" and is dropped, and the
  // order of first appearance is kept. The lone X is no CID and disappears. The array entry "F 32"
  // is not joined into F32, so only J45 remains.
  const struct {
    Json valor;
    std::vector<std::string> esperado;
  } casos[] = {
      {"F32.1; Z00.0, f32.1|X", {"F321", "Z000"}},
      {"F32.1\u00a0Z00.0\u2003J45\u3000f32.1", {"F321", "Z000", "J45"}},
      {"|F20.0|", {"F200"}},
      {"", {}},
      {Json::array({"F 32", "J45"}), {"J45"}},
  };
  for (const auto& c : casos) EXPECT_EQ(r::cids_avaliados(c.valor), c.esperado) << c.valor.dump();
}

TEST(RaasValues, CodeNormalisers) {
  EXPECT_EQ(r::normalize_sn("sim"), "S");
  EXPECT_EQ(r::normalize_sn("Yes"), "S");
  EXPECT_EQ(r::normalize_sn("true"), "S");
  EXPECT_EQ(r::normalize_sn("nao"), "N");
  // The second argument is returned only for a value that is not recognised; "F" and the number 0
  // read as N despite it.
  EXPECT_EQ(r::normalize_sn("F", "X"), "N");
  EXPECT_EQ(r::normalize_sn(0, "X"), "N");
  // The accented spelling is not among the recognised words, so the fallback comes back, as it
  // does for null.
  EXPECT_EQ(r::normalize_sn("Não", "X"), "X");
  EXPECT_EQ(r::normalize_sn(nullptr, "X"), "X");

  struct Tres {
    Json valor;
    Json padrao;
    std::string esperado;
  };
  // One digit is padded to three, and six digits keep the last three: "135001" gives "001". Four
  // or five digits and texts with other characters pass through unchanged rather than being cut.
  // The fallback is used when the value is empty.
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

  // A state may come as its abbreviation in either case, as its two digits, or as a municipality
  // code whose first two digits are taken. "99" is no state, so the second argument decides; if
  // neither helps, the result is empty.
  EXPECT_EQ(r::codigo_uf("sp", ""), "35");
  EXPECT_EQ(r::codigo_uf("35", ""), "35");
  EXPECT_EQ(r::codigo_uf("3550308", ""), "35");
  EXPECT_EQ(r::codigo_uf("99", "3550308"), "35");
  EXPECT_EQ(r::codigo_uf("XX", ""), "");
}

TEST(RaasValues, AgeAndResponsiblePerson) {
  // Someone born on 29 February has not completed the year on 28 February of a common year: 17 on
  // that day, 18 on 1 March.
  EXPECT_EQ(r::_idade_em("2000-02-29", "2018-02-28"), 17);
  EXPECT_EQ(r::_idade_em("2000-02-29", "2018-03-01"), 18);
  // A birth after the reference date gives a negative age, not a missing one; a date that cannot
  // be read gives no value. Callers must tell the two apart.
  EXPECT_LT(*r::_idade_em("2020-01-01", "2018-03-01"), 0);
  EXPECT_FALSE(r::_idade_em("", "2018-03-01").has_value());

  Json row = {{"data_nascimento", "2006-03-05"}, {"data_atendimento", "2024-03-05"},
              {"no_mae", " Maria "},             {"no_cidadao", " João "}};
  // The patient turns 18 on the very day of attendance and answers for himself. With the
  // attendance one day earlier he is 17, and the mother's name is used.
  EXPECT_EQ(r::responsavel_padrao(row), "João");
  row["data_atendimento"] = "2024-03-04";
  EXPECT_EQ(r::responsavel_padrao(row), "Maria");
  row.erase("no_mae");
  // A minor without a mother's name gets an empty text; the patient's own name is not used
  // instead.
  EXPECT_EQ(r::responsavel_padrao(row), "");
  row.erase("data_nascimento");
  row["no_mae"] = "Maria";
  // Without a birth date the age is unknown, so neither name is chosen, even though the mother's
  // is present.
  EXPECT_EQ(r::responsavel_padrao(row), "");
}

TEST(RaasValues, EpisodeFacts) {
  // The last digit makes this CPF fail its check digits, so the CNS identifies the patient. With a
  // valid CPF, as in the next case, the CPF comes first.
  EXPECT_EQ(r::patient_key({{"cpf_paciente", "52998224726"}, {"cns_paciente", "123456789010000"}}),
            "cns:123456789010000");
  EXPECT_EQ(r::patient_key({{"cpf_paciente", "529.982.247-25"}, {"cns_paciente", "123456789010000"}}),
            "cpf:52998224725");
  EXPECT_EQ(r::patient_key({{"co_fat_cidadao_pec", " 0042 "}}), "fat:0042");
  // A citizen id of "0" counts as none, and the key falls back to the source row. A real id is
  // trimmed but keeps its leading zeros.
  EXPECT_EQ(r::patient_key({{"co_fat_cidadao_pec", "0"}, {"_source_key", "raas:9"}}), "linha:raas:9");

  const std::string cmp = "202403";
  struct Destino {
    Json row;
    std::string esperado;
  };
  // An explicit destination wins. With the discharge flag, an attendance on the 10th before a
  // death on the 20th gives "03", and the reverse order gives "04". Without the flag, a death
  // gives "04" only inside the competence month and when the attendance did not end before it: an
  // end on the 5th with a death on the 10th gives "00".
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
  // A data_obito_alta that is filled but unreadable gives an empty text; the valid data_obito
  // beside it is not used as a substitute.
  EXPECT_EQ(r::data_obito_alta({{"data_obito_alta", "ontem"}, {"data_obito", "2024-03-02"}}, "04"), "");
  EXPECT_EQ(r::data_obito_alta({{"data_obito", "2024-03-02"}}, "04"), "20240302");
  EXPECT_EQ(r::data_obito_alta({{"data_procedimento", "2024-03-07"}}, "03"), "20240307");

  // Descriptions and the bare letters are read in either case. A place that is not recognised
  // gives an empty text instead of a default.
  EXPECT_EQ(r::local_realizacao({{"local_atendimento", "Visita Domiciliar"}}), "T");
  EXPECT_EQ(r::local_realizacao({{"local_atendimento", "caps ad"}}), "C");
  EXPECT_EQ(r::local_realizacao({{"local_atendimento", "t"}}), "T");
  EXPECT_EQ(r::local_realizacao({{"local_atendimento", "Hospital"}}), "");
}

}  // namespace

namespace {

// RAAS reads dates more loosely than the BPA-I file: one-digit months and
// days, year-month-day written together with a seven-digit text, and an ISO
// date followed by anything.
TEST(RaasValues, DatesOfEveryWritingTheRowsBring) {
  // Seven digits are ambiguous. "2024115" is read as month 11, day 5; "2024110" would give day 0
  // that way, so it becomes month 1, day 10. Trailing text is accepted only after a fully padded
  // ISO date, which is why "2024-1-5 10:30" fails. Days must exist in the calendar: 29 February
  // passes in 2024 and not in 2023.
  const std::vector<std::pair<Json, std::string>> casos = {
      {"20240115", "20240115"},         {"15/01/2024", "20240115"},  {"2024-01-15", "20240115"},
      {"2024-01-15T10:30:00", "20240115"}, {"2024-01-15 10:30", "20240115"}, {" 2024-01-15 ", "20240115"},
      {"5/3/2024", "20240305"},         {"2024-1-5", "20240105"},    {"2024115", "20241105"},
      {"2024110", "20240110"},          {"2024-01-15abc", "20240115"}, {20240115, "20240115"},
      {"29/02/2024", "20240229"},       {"15/01/2024 10:30", ""},    {"05/03/24", ""},
      {"2024/01/15", ""},               {"15-01-2024", ""},          {"20240230", ""},
      {"29/02/2023", ""},               {"2024-1-5 10:30", ""},      {"00000101", ""},
      {"", ""},                         {nullptr, ""},               {true, ""},
  };
  for (const auto& [valor, esperado] : casos) EXPECT_EQ(r::date_yyyymmdd(valor), esperado) << valor.dump();
}

// Definitive numbers (first digit 1 or 2) are held to their tail; only
// provisional ones (7, 8, 9) to the weighted sum over all fifteen digits.
TEST(RaasValues, CnsOfBothFamilies) {
  // Weights run from 15 down to 1. A base sum of 45 leaves 1 on division by 11, giving check digit
  // 10; 2 is then added, 47 leaves 3, and the digit is 11 - 3 = 8 behind the tail 001. The number
  // ending in 15 sums to 15 + 2 + 5 = 22, divisible by 11, yet is refused because its first digit
  // demands the tail 0007. Blanks, dots and hyphens are ignored, letters are not.
  const std::vector<std::pair<Json, bool>> casos = {
      {"100000000000007", true},   // base sum 15, check digit 7
      {"200000000010009", true},   // base sum 35, check digit 9
      {"100000000080000", true},   // base sum 55: check digit 11 becomes 0
      {"100000000060018", true},   // base sum 45: check digit 10, tail 001 and 8
      {"100000000060010", false},  // the plain tail where 001 is due
      {"100000000000015", false},  // weighted sum divisible by 11, tail wrong
      {"700000000000005", true},   // 105 + 5
      {"700000000000006", false},
      {"300000000000050", false},  // sum 55, but no family begins with 3
      {"000000000000000", false},
      {"111111111111111", false},
      {"1000 0000.0000-007", true},
      {"CNS 100000000000007", false},
      {"10000000000007", false},
      {"1000000000000070", false},
      {"", false},
      {nullptr, false},
      {0, false},
  };
  for (const auto& [valor, esperado] : casos) EXPECT_EQ(r::validar_cns(valor), esperado) << valor.dump();
}

}  // namespace
