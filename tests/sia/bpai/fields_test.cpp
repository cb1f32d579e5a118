/*
 * Checks how loosely typed JSON values become the text, numbers and flags of a BPA row. The first
 * tests take single values: number, text and date encoders, then code normalisers, where a refused
 * value generally shows up as blanks, an empty string or the caller's default instead of an
 * exception. The later ones check documents by their check digits, then pass whole rows to the
 * functions that choose a patient document, an address source, a cmp and an age. The tests share
 * no state, so they can run in any order.
 */
#include "sia/bpai/fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace s = quorvel::sia;
using Json = nlohmann::ordered_json;

namespace {

// The input is Json, not a string, so that one table can mix text, numbers, booleans and null: the
// functions treat 0 and "0", or null and "", differently in places.
struct Caso {
  Json valor;
  std::string esperado;
};

TEST(BpaiEncoders, NumericFieldsPadBlankOrRefuse) {
  EXPECT_EQ(s::num_field(Json(), 6), "      ");
  // With false as third argument an empty value gives zeros instead of blanks.
  EXPECT_EQ(s::num_field("", 6, false), "000000");
  EXPECT_EQ(s::exact_num_field(Json(), 6, false), "000000");
  EXPECT_EQ(s::num_field(0, 6), "000000");
  EXPECT_EQ(s::exact_num_field(0, 6), "      ");
  EXPECT_EQ(s::exact_num_field("0301010153", 10), "0301010153");
  EXPECT_EQ(s::num_field(5, 6), "000005");
  // A floating-point number is refused even when it is whole, while the integer 5 is padded.
  EXPECT_EQ(s::num_field(5.0, 6), "      ");
  // Seven digits in a field of six blank the whole field: a cut number would be a different,
  // plausible one.
  EXPECT_EQ(s::num_field("1234567", 6), "      ");
  EXPECT_EQ(s::num_field(" 12 ", 6), "000012");
  // The false flag covers empty values only. One that is present but is no plain run of digits
  // still gives blanks, so a bad value never passes for zero.
  for (const Json& v : {Json("12-3"), Json("2.0"), Json(-5), Json(true)}) EXPECT_EQ(s::num_field(v, 6, false), "      ") << v;
  EXPECT_EQ(s::exact_num_field("12", 6), "      ");
}

TEST(BpaiEncoders, TextCleaningKeepsOnlyTheFileAlphabet) {
  // The rows fix several rules at once: a comma disappears, runs of blanks, tabs and line breaks
  // become one space, and ß or a ligature expands to plain letters. The number 0 counts as empty,
  // but true is written out.
  const std::vector<Caso> casos = {
      {"Ed. Sol, bl. B/3 @ casa_2", "ED. SOL BL. B/3 @ CASA_2"},
      {"Straße", "STRASSE"},
      {true, "TRUE"},
      {0, ""},
      {"  Rua José\tdas Flores, nº 12 ", "RUA JOSE DAS FLORES NO 12"},
      {"linha1\r\nlinha2", "LINHA1 LINHA2"},
      {"ﬁ ª", "FI A"},
  };
  for (const auto& c : casos) EXPECT_EQ(s::clean_text(c.valor), c.esperado) << c.valor;
  EXPECT_EQ(s::remove_accents("São José"), "Sao Jose");
  // The cut comes after cleaning, so the width counts plain letters: the first 30 characters end
  // inside "SANTOS".
  EXPECT_EQ(s::alpha_field("João da Silva Pereira dos Santos Júnior", 30), "JOAO DA SILVA PEREIRA DOS SANT");
  EXPECT_EQ(s::alpha_field(Json(), 4), "    ");
}

// A whole number's digits are the decimal digits of any script, as long as
// every character after the sign is one.
TEST(BpaiEncoders, WholeNumbersReadTheDecimalDigitsOfEveryScript) {
  const struct {
    const char* text;
    long long expected;  // -99: the default
  } cases[] = {
      {"\uff11\uff12", 12},       // full-width 1 2
      {"\u0663\u0664", 34},       // Arabic-Indic 3 4
      {"\u06f5\u06f0", 50},       // extended Arabic-Indic 5 0
      {"\u0967\u0966", 10},       // Devanagari 1 0
      {"1\uff12\u0663", 123},     // mixed scripts
      {" -\uff10\uff17 ", -7},    // sign, leading zero and blanks around
      {"+\u0665", 5},
      {"\u0660", 0},
      {"\uff11.\uff15", -99},     // a point
      {"\uff11\uff12a", -99},     // a letter after them
      {"\uff11 \uff12", -99},     // a blank between them
      {"\u00b2", -99},            // superscript two: a number, not a decimal digit
      {"\u216b", -99},            // Roman numeral twelve
      {"\u00bd", -99},            // one half
      {"+-\uff11", -99},
      {"-", -99},
      {"", -99},
  };
  for (const auto& c : cases) EXPECT_EQ(s::int_value(Json(c.text), -99), c.expected) << c.text;
  // Twenty nines exceed even an unsigned 64-bit integer, so the reader must notice the overflow
  // and give the default, not a wrapped or clamped number.
  std::string past_64_bits;
  for (int i = 0; i < 20; ++i) past_64_bits += "\uff19";
  EXPECT_EQ(s::int_value(Json(past_64_bits), -99), -99);
}

TEST(BpaiEncoders, ValueReaders) {
  EXPECT_EQ(s::int_value("1.0", -9), -9);
  EXPECT_EQ(s::int_value(" +12 "), 12);
  EXPECT_EQ(s::int_value("007"), 7);
  EXPECT_EQ(s::int_value("-3"), -3);
  EXPECT_EQ(s::int_value(Json()), 0);
  // The default is 4, not 3, to show that the floating-point 3.0 is refused and not converted.
  EXPECT_EQ(s::int_value(3.0, 4), 4);
  EXPECT_EQ(s::int_value(true), 1);
  EXPECT_TRUE(s::bool_value("s"));
  EXPECT_TRUE(s::bool_value(" Yes "));
  EXPECT_TRUE(s::bool_value("SIM"));
  // Being nonzero is not enough to be true: neither the integer 2 nor the floating-point 1.0 is
  // accepted.
  EXPECT_FALSE(s::bool_value(2));
  EXPECT_FALSE(s::bool_value("on"));
  EXPECT_FALSE(s::bool_value(1.0));
  EXPECT_EQ(s::only_digits("(11) 3456-7890"), "1134567890");
  EXPECT_EQ(s::only_digits(-12.5), "125");
  // The number 0 counts as empty here, while the text "0" keeps its digit.
  EXPECT_EQ(s::only_digits(0), "");
  EXPECT_EQ(s::only_digits("0"), "0");
}

TEST(BpaiEncoders, DatesInEveryAcceptedForm) {
  const std::vector<Caso> casos = {
      {"2026-07-15T10:20:00", "20260715"}, {"2026-07-15 10:20:00", "20260715"}, {" 15/07/2026 ", "20260715"},
      {"20260715", "20260715"},            {20260715, "20260715"},              {"2026-7-15", ""},
      {"2026/07/15", ""},                  {"2026-07-15x", ""},                 {"20260230", ""},
      {"29/02/2023", ""},                  {"29/02/2024", "20240229"},          {Json(), ""},
  };
  // A time after the date is dropped, but a stray letter refuses the whole value. The day must
  // exist in the calendar: 29 February passes in 2024 and fails in 2023.
  for (const auto& c : casos) EXPECT_EQ(s::date_yyyymmdd(c.valor), c.esperado) << c.valor;
}

TEST(BpaiEncoders, CodeNormalisers) {
  EXPECT_EQ(s::normalize_sexo(" feminino "), "F");
  EXPECT_EQ(s::normalize_sexo("Fem"), "");
  EXPECT_EQ(s::normalize_sexo("masculino"), "M");
  // A code has three or four characters once the point is removed. Other separators are not
  // removed but make the code invalid, as "A00-1" shows.
  const std::vector<Caso> cids = {{"a00.1", "A001"}, {"R51.X", "R51X"}, {"J45", "J45"},
                                  {"J45.90", ""},    {"A00 1", ""},     {"A00-1", ""}, {"A0", ""}};
  for (const auto& c : cids) EXPECT_EQ(s::normalize_cid(c.valor), c.esperado) << c.valor;
  // Missing and unreadable differ: null and "" give "99", while "A" and "100" give "". The number
  // 0 is a real value here and becomes "00".
  const std::vector<Caso> racas = {{Json(), "99"}, {"", "99"}, {0, "00"}, {"03 ", "03"},
                                   {3, "03"},      {"5", "05"}, {"06", "06"}, {"A", ""}, {"100", ""}};
  for (const auto& c : racas) EXPECT_EQ(s::normalize_raca(c.valor), c.esperado) << c.valor;
  // This word list is narrower than that of bool_value: "YES" gives nothing here. Null stays empty
  // and does not become "N".
  const std::vector<Caso> flags = {{true, "S"}, {false, "N"}, {1, "S"}, {0, "N"},     {"sim", "S"},
                                   {"não", "N"}, {"NAO", "N"}, {"YES", ""}, {"", ""}, {Json(), ""}};
  for (const auto& c : flags) EXPECT_EQ(s::normalize_situacao_rua(c.valor), c.esperado) << c.valor;
  // The same "S" is dropped for 202606 and kept for 202607, so the flag starts with July 2026. The
  // month is also understood with a hyphen.
  EXPECT_EQ(s::sem_cpf_flag("", "202606", "S"), "");
  EXPECT_EQ(s::sem_cpf_flag("", "202607", "S"), "S");
  EXPECT_EQ(s::sem_cpf_flag("", "202612", "não"), "N");
  EXPECT_EQ(s::sem_cpf_flag("", "202607"), "");
  EXPECT_EQ(s::sem_cpf_flag("", "2026-07", "S"), "S");
  EXPECT_EQ(s::normalize_bpa_srv(0), "");
  EXPECT_EQ(s::normalize_bpa_srv("0"), "000");
  EXPECT_EQ(s::normalize_bpa_srv("1150"), "1150");
  EXPECT_EQ(s::normalize_bpa_srv("15"), "015");
  // Six digits hold both codes: the first three are the service and the last three the
  // classification. Other lengths are not split: "15" is padded to three digits, and "1150" and
  // "1234567" stay as they are.
  EXPECT_EQ(s::normalize_bpa_srv("115002"), "115");
  EXPECT_EQ(s::normalize_bpa_clf("115002"), "002");
  EXPECT_EQ(s::normalize_bpa_srv(" 135001 "), "135");
  EXPECT_EQ(s::normalize_bpa_clf(" 135001 "), "001");
  EXPECT_EQ(s::normalize_bpa_clf("1234567"), "1234567");
  EXPECT_EQ(s::normalize_bpa_srv("A1"), "A1");
}

// 529.982.247-25: first check 295*10 mod 11 = 2, second 347*10 mod 11 = 5.
// 700000000000005: 7*15 + 5*1 = 110, a multiple of 11.
TEST(BpaiDocuments, CheckDigits) {
  EXPECT_TRUE(s::validar_cpf("529.982.247-25"));
  EXPECT_TRUE(s::validar_cpf(52998224725LL));
  EXPECT_FALSE(s::validar_cpf("529.982.247-2a"));
  // Repeated digits need a rule of their own because they pass the arithmetic: 54*10 mod 11 = 1
  // and 65*10 mod 11 = 1, which match both check digits.
  EXPECT_FALSE(s::validar_cpf("11111111111"));
  EXPECT_FALSE(s::validar_cpf("5299822472"));
  EXPECT_FALSE(s::validar_cpf("529982247250"));
  EXPECT_FALSE(s::validar_cpf(""));
  EXPECT_FALSE(s::validar_cpf(0));
  EXPECT_FALSE(s::validar_cpf(Json()));
  // 100000001: weighted 10..2 the sum is 1*10 + 1*2 = 12, 120 mod 11 = 10 -> 0;
  // then 1*11 + 1*3 = 14, 140 mod 11 = 8.
  EXPECT_TRUE(s::validar_cpf("10000000108"));
  // The remainder 10 must give the check digit 0, so a 1 in tenth place is refused.
  EXPECT_FALSE(s::validar_cpf("10000000118"));

  EXPECT_TRUE(s::validar_cns("700000000000005"));
  EXPECT_TRUE(s::validar_cns("7000 0000 0000 005"));
  EXPECT_FALSE(s::validar_cns("70000000000005"));
  // Sums that are multiples of 11 with a first digit outside 1, 2, 7, 8, 9:
  // 3*15 + 5*2 = 55 and 4*15 + 6 = 66.
  EXPECT_FALSE(s::validar_cns("300000000000050"));
  EXPECT_FALSE(s::validar_cns("400000000000006"));
  // 1*15 + 7 = 22.
  EXPECT_TRUE(s::validar_cns("100000000000007"));
  // 1*15 + 8 = 23 is no multiple of 11.
  EXPECT_FALSE(s::validar_cns("100000000000008"));

  // With weights 10 down to 2 the first nine digits give 3*9 + 1*7 + 1*5 + 1*3 + 5*2 = 52. 52 mod
  // 11 = 8, and 11 - 8 = 3 is the last digit.
  EXPECT_TRUE(s::validar_dv_procedimento_sus("0301010153"));
  EXPECT_TRUE(s::validar_dv_procedimento_sus("03.01.01.015-3"));
  EXPECT_TRUE(s::validar_dv_procedimento_sus("ab0301010153cd"));
  EXPECT_FALSE(s::validar_dv_procedimento_sus("0301010154"));
  EXPECT_FALSE(s::validar_dv_procedimento_sus("030101015"));
  // 0000000060: 6*2 = 12, remainder 1, so the check digit is 0.
  EXPECT_TRUE(s::validar_dv_procedimento_sus("0000000060"));
  EXPECT_FALSE(s::validar_dv_procedimento_sus("0000000061"));
}

TEST(BpaiDocuments, PatientDocumentAndAge) {
  // A valid CPF goes before a valid CNS, and is returned as bare digits.
  EXPECT_EQ(s::documento_paciente({{"cpf_pcnte", "529.982.247-25"}, {"cnspac", "700000000000005"}}), "52998224725");
  EXPECT_EQ(s::documento_paciente({{"cpf_pcnte", "111.111.111-11"}, {"cnspac", "7000 0000 0000 005"}}),
            "700000000000005");
  // When neither number is valid, the CPF text is returned trimmed but with its punctuation, so
  // the row still shows what was entered. The CNS text takes its place only when the CPF is empty.
  EXPECT_EQ(s::documento_paciente({{"cpf_pcnte", " 123.456 "}, {"cnspac", "99"}}), "123.456");
  EXPECT_EQ(s::documento_paciente({{"cpf_pcnte", ""}, {"cnspac", "99-1"}}), "99-1");
  EXPECT_EQ(s::documento_paciente(Json::object()), "");

  EXPECT_EQ(s::idade_na_data("2000-05-10", "2026-05-09"), 25);
  EXPECT_EQ(s::idade_na_data("2000-05-10", "2026-05-10"), 26);
  // Someone born on 29 February completes the year on 1 March when the year has no such day.
  EXPECT_EQ(s::idade_na_data("29/02/2000", "2025-02-28"), 24);
  EXPECT_EQ(s::idade_na_data("29/02/2000", "2025-03-01"), 25);
  // A birth after the reference date gives a negative age, not nullopt, which stands for a date
  // that cannot be read. Callers have to handle both.
  EXPECT_EQ(s::idade_na_data("2027-01-01", "2026-01-01"), -1);
  EXPECT_EQ(s::idade_na_data(Json(), "2026-01-01"), std::nullopt);
  EXPECT_EQ(s::idade_na_data("2026-02-30", "2026-03-01"), std::nullopt);
}

TEST(BpaiAddress, CodedValuesAndCodes) {
  const std::string hex32(32, 'a');
  EXPECT_TRUE(s::valor_endereco_codificado(hex32));
  EXPECT_TRUE(s::valor_endereco_codificado("0x" + hex32));
  // The length must match exactly: 31 and 33 hexadecimal digits are both ordinary text.
  EXPECT_FALSE(s::valor_endereco_codificado(hex32.substr(1)));
  EXPECT_FALSE(s::valor_endereco_codificado(hex32 + "a"));
  EXPECT_TRUE(s::valor_endereco_codificado("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(s::valor_endereco_codificado("{123e4567-e89b-12d3-a456-426614174000}"));
  EXPECT_TRUE(s::valor_endereco_codificado("SHA256 : abc"));
  EXPECT_TRUE(s::valor_endereco_codificado("enc:xyz"));
  // This value and the next have 24 characters each and differ at the end: the closing "=" is what
  // marks the first as coded.
  EXPECT_TRUE(s::valor_endereco_codificado("QUJDREVGR0hJSktMTU5PUFE="));
  EXPECT_FALSE(s::valor_endereco_codificado("QUJDREVGR0hJSktMTU5PUFFS"));
  EXPECT_FALSE(s::valor_endereco_codificado("Rua das Flores"));

  const std::set<int> oito = {8};
  EXPECT_EQ(s::codigo_numerico_opcional("01310-100", 8, &oito), "01310100");
  // A hyphen between digits is dropped, as in the postal code above, but a leading one makes a
  // negative number and empties the field.
  EXPECT_EQ(s::codigo_numerico_opcional("-1", 8), "");
  EXPECT_EQ(s::codigo_numerico_opcional("(11) 3456-7890", 11), "1134567890");
  EXPECT_EQ(s::codigo_numerico_opcional("12a", 8), "");
  EXPECT_EQ(s::codigo_numerico_opcional("081", 3), "081");
  // Seven digits fit the maximum of 8 but are not among the allowed lengths, so no zero is added
  // in front.
  EXPECT_EQ(s::codigo_numerico_opcional("1310100", 8, &oito), "");

  EXPECT_EQ(s::texto_endereco("Não informado"), "");
  EXPECT_EQ(s::texto_endereco("SEM INFORMAÇÃO"), "");
  EXPECT_EQ(s::texto_endereco("--"), "");
  EXPECT_EQ(s::texto_endereco("S/N"), "S/N");
  EXPECT_EQ(s::texto_endereco("rua são joão"), "RUA SAO JOAO");
}

TEST(BpaiAddress, OneSourceIsChosenWhole) {
  // A complete household address, so that a field taken from the wrong source shows up in the
  // checks below.
  const Json dw = {{"ibge", "3550308"},          {"cep_pcnte", "01310100"},    {"lograd_pcnte", "81"},
                   {"end_pcnte", "Rua do Censo"}, {"compl_pcnte", "casa"},      {"num_pcnte", "10"},
                   {"bairro_pcnte", "Centro"}};
  // Neither source: the row's own fields, cleaned.
  Json r = s::normalizar_endereco_bpa({{"end_pcnte", "rua a"}, {"cep_pcnte", "1234"}});
  EXPECT_EQ(r["end_pcnte"], "RUA A");
  EXPECT_EQ(r["cep_pcnte"], "");

  // The PEC street wins even without a postal code.
  r = s::normalizar_endereco_bpa({{"_endereco_pec", {{"end_pcnte", "Av. Brasil"}}}, {"_endereco_dw", dw}});
  EXPECT_EQ(r["end_pcnte"], "AV. BRASIL");
  EXPECT_EQ(r["cep_pcnte"], "");
  EXPECT_FALSE(r.contains("_endereco_pec"));

  // No PEC street: the PEC postal code wins only when the household has no street either.
  r = s::normalizar_endereco_bpa({{"_endereco_pec", {{"cep_pcnte", "01310100"}}}, {"_endereco_dw", {{"bairro_pcnte", "X"}}}});
  EXPECT_EQ(r["cep_pcnte"], "01310100");
  // The household's "X" must not fill the gap: fields of two sources are never mixed into one
  // address.
  EXPECT_EQ(r["bairro_pcnte"], "");
  r = s::normalizar_endereco_bpa({{"_endereco_pec", {{"cep_pcnte", "99999999"}}}, {"_endereco_dw", dw}});
  EXPECT_EQ(r["end_pcnte"], "RUA DO CENSO");
  EXPECT_EQ(r["cep_pcnte"], "01310100");

  // A coded PEC street counts as no street.
  r = s::normalizar_endereco_bpa({{"_endereco_pec", {{"end_pcnte", std::string(64, 'f')}}}, {"_endereco_dw", dw}});
  EXPECT_EQ(r["end_pcnte"], "RUA DO CENSO");

  // Both empty: every address field empty whatever the row held.
  r = s::normalizar_endereco_bpa({{"end_pcnte", "Rua velha"}, {"_endereco_pec", Json::object()}, {"_endereco_dw", Json::object()}});
  // Sources that are present but empty are not the same as absent ones, which left the row's own
  // street in place in the first case.
  for (const char* k : {"ibge", "cep_pcnte", "lograd_pcnte", "end_pcnte", "compl_pcnte", "num_pcnte", "bairro_pcnte"}) {
    EXPECT_EQ(r[k], "") << k;
  }

  // The e-mail is also emptied when it is coded, but a plain one keeps its lower case, unlike the
  // street.
  EXPECT_EQ(s::normalizar_endereco_bpa({{"email_pcnte", "123e4567-e89b-12d3-a456-426614174000"}})["email_pcnte"], "");
  EXPECT_EQ(s::normalizar_endereco_bpa({{"email_pcnte", "a@b.org"}})["email_pcnte"], "a@b.org");
}

TEST(BpaiAddress, LinePreparationSetsCompetenceAndAge) {
  // A blank cmp is filled from the month of dtaten, and the second argument serves only when there
  // is no such date. The birthday falls one day after it, hence 25 and not 26.
  Json r = s::preparar_linha_bpa({{"cmp", " "}, {"dtaten", "2026-07-15"}, {"dtnasc", "2000-07-16"}}, "202601");
  EXPECT_EQ(r["cmp"], "202607");
  EXPECT_EQ(r["idade"], 25);
  r = s::preparar_linha_bpa({{"cmp", ""}}, "202601");
  EXPECT_EQ(r["cmp"], "202601");
  // Without dates the age is present as null, not 0, which would mean a newborn.
  EXPECT_TRUE(r["idade"].is_null());
}

}  // namespace
