// Document masking, JSON columns, code strings, counts and practice progress.
#include "patient/context_values.hpp"

#include <gtest/gtest.h>

#include "patient/practice_status.hpp"

namespace pt = quorvel::patient;
using pt::ordered_json;

// The mask depends on how many digits remain once separators are dropped. Eleven digits hide the
// first three and last two, fifteen keep the first three and last four, and other lengths above
// four show only the last four behind one star per hidden digit, so seven digits give three stars
// and "4567". Four digits or fewer give an empty string, because showing the last four would
// reveal the whole value.
TEST(PatientContextValues, MasksDocumentsByTheirDigitCount) {
  const struct {
    // Held as JSON so that one table can mix text, numbers and null, the forms a document may
    // arrive in.
    ordered_json value;
    const char* masked;
  } cases[] = {
      {"123.456.789-09", "***.456.789-**"},
      {"12345678909", "***.456.789-**"},
      {12345678909LL, "***.456.789-**"},
      // A CPF starting with 0 given as a number keeps only ten digits.
      {1234567890LL, "******7890"},
      {"898 0012 3456 7890", "898 **** **** 7890"},
      {"1234567", "***4567"},
      {"1234567890123456", "************3456"},
      {"12-34", ""},
      {"sem número", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pt::mask_document(c.value), c.masked) << c.value.dump();
}

TEST(PatientContextValues, JsonColumnsFallBackOnMissingOrMalformedText) {
  const ordered_json fallback = {{"vazio", true}};
  EXPECT_EQ(pt::json_value(nullptr, fallback), fallback);
  EXPECT_EQ(pt::json_value("", fallback), fallback);
  EXPECT_EQ(pt::json_value("{\"a\": ", fallback), fallback);
  // The text starts with a valid JSON number, 2025. Expecting the fallback shows that the whole
  // text has to parse, not just a leading part.
  EXPECT_EQ(pt::json_value("2025-03-07", fallback), fallback);
  // Blanks around a value are legal JSON, and a bare number is accepted as well as objects and
  // arrays.
  EXPECT_EQ(pt::json_value(" 5 ", fallback), 5);
  EXPECT_EQ(pt::json_value("[1, {\"b\": 2}]", fallback), ordered_json::parse("[1, {\"b\": 2}]"));
  const ordered_json object = {{"x", 1}};
  // A value that is already structured is returned as it is, without being parsed from text.
  EXPECT_EQ(pt::json_value(object, fallback), object);
}

TEST(PatientContextValues, CodeStringsJoinKindCodeAndDescription) {
  const ordered_json entries = ordered_json::array({
      pt::code_entry("CBO", "2232/3224", "Equipe de saúde bucal habilitada"),
      {{"tipo", " CBO "}},
      {{"descricao", "Tipo de consulta odontológica"}},
      pt::code_entry("", "", ""),
      {{"codigo", 301}, {"descricao", nullptr}},
      pt::code_entry("CBO", "2232/3224", "Equipe de saúde bucal habilitada"),
  });
  // Six entries give five strings. The entry with only empty parts disappears, the repeated one
  // stays, and input order is kept. Parts are trimmed, a numeric code becomes text, and a null
  // description leaves no dangling dash.
  EXPECT_EQ(pt::code_strings(entries),
            ordered_json::array({"CBO 2232/3224 — Equipe de saúde bucal habilitada", "CBO",
                                 "Tipo de consulta odontológica", "301",
                                 "CBO 2232/3224 — Equipe de saúde bucal habilitada"}));
}

TEST(PatientContextValues, CountsAddReadableNonNegativeColumns) {
  const ordered_json row = {{"a", 3},    {"b", nullptr}, {"c", "2"},   {"neg", -4},    {"bad", "dois"},
                            {"f", 2.9},  {"t", " 7 "},   {"no", false}, {"frac", "1.5"}, {"list", {1, 2}}};
  const struct {
    // The list does not own its names. They live as long as the table because the braces
    // initialise it in place, so a copy must not outlive the table.
    std::initializer_list<std::string_view> columns;
    long long expected;
  } cases[] = {
      {{"a", "b", "c"}, 5}, {{"neg"}, 0},  {{"bad", "c"}, 2}, {{"ausente"}, 0}, {{}, 0},
      {{"f", "t"}, 9},      {{"no"}, 0},   {{"frac", "a"}, 3}, {{"list", "a", "neg"}, 3},
  };
  // Columns that are null, absent, negative, boolean, lists or not whole-number text add zero
  // instead of failing the sum. For {"f", "t"}, 2.9 is cut to 2 and " 7 " reads as 7, giving 9.
  // For {"frac", "a"}, "1.5" adds nothing and leaves 3.
  for (const auto& c : cases) EXPECT_EQ(pt::count_value(row, c.columns), c.expected);
}

TEST(PatientContextValues, QuantityItemsSpeakOfWhatIsMissing) {
  // Singular and plural forms. With a target, the noun after the figures agrees with the target
  // ("2 de 1 visita"), while the missing part agrees with its own count ("faltam 2 doses").
  const pt::Units doses{"dose", "doses"}, visits{"visita", "visitas"};
  const struct {
    ordered_json item;
    const char* expected;
  } cases[] = {
      {pt::quantity_item("Atendimento individual", 0),
       R"({"label":"Atendimento individual","realizado":0,"necessario":null,"faltam":null,"status":"informativo","texto":"0 registros"})"},
      {pt::quantity_item("Atendimento individual", 1),
       R"({"label":"Atendimento individual","realizado":1,"necessario":null,"faltam":null,"status":"informativo","texto":"1 registro"})"},
      {pt::quantity_item("Pentavalente", 1, 3, doses),
       R"({"label":"Pentavalente","realizado":1,"necessario":3,"faltam":2,"status":"pendente","texto":"1 de 3 doses — faltam 2 doses"})"},
      {pt::quantity_item("Visita", 0, 1, visits),
       R"({"label":"Visita","realizado":0,"necessario":1,"faltam":1,"status":"pendente","texto":"0 de 1 visita — falta 1 visita"})"},
      {pt::quantity_item("Visita", 2, 1, visits),
       R"({"label":"Visita","realizado":2,"necessario":1,"faltam":0,"status":"alcancado","texto":"2 de 1 visita — requisito atendido"})"},
      {pt::quantity_item("Peso", 0, 0),
       R"({"label":"Peso","realizado":0,"necessario":0,"faltam":0,"status":"alcancado","texto":"0 de 0 registros — requisito atendido"})"},
      {pt::quantity_item("Negativo", -3, std::nullopt, doses),
       R"({"label":"Negativo","realizado":0,"necessario":null,"faltam":null,"status":"informativo","texto":"0 doses"})"},
  };
  // Comparing the dumped text also fixes the key order. A target of 0 is already met, while no
  // target at all is merely informative with null figures. A count of -3 is shown as 0.
  for (const auto& c : cases) EXPECT_EQ(c.item.dump(), c.expected);
}

TEST(PatientContextValues, QuantityProgressSummarisesTheCountedFigure) {
  const pt::Units consultas{"consulta", "consultas"}, valid{"consulta válida", "consultas válidas"};
  // The last argument caps the counted figure at the target: min(5, 3) = 3 goes into "considerado"
  // and the summary, while "realizado" keeps the real 5.
  EXPECT_EQ(pt::quantity_progress(5, 3, consultas, nullptr, true).dump(),
            R"({"realizado":5,"considerado":3,"necessario":3,"faltam":0,"resumo":"3 de 3 consultas; requisito atendido.","itens":[]})");
  EXPECT_EQ(pt::quantity_progress(5, 3, consultas).dump(),
            R"({"realizado":5,"considerado":5,"necessario":3,"faltam":0,"resumo":"5 de 3 consultas; requisito atendido.","itens":[]})");
  EXPECT_EQ(pt::quantity_progress(0, 1, valid).dump(),
            R"({"realizado":0,"considerado":0,"necessario":1,"faltam":1,"resumo":"0 de 1 consulta válida; falta 1 consulta válida.","itens":[]})");
  EXPECT_EQ(pt::quantity_progress(4, 9, consultas)["resumo"], "4 de 9 consultas; faltam 5 consultas.");
  // With no target the progress falls back to 0 needed and counts as met, unlike quantity_item,
  // which leaves the target null.
  EXPECT_EQ(pt::quantity_progress(2, std::nullopt, consultas).dump(),
            R"({"realizado":2,"considerado":2,"necessario":0,"faltam":0,"resumo":"2 de 0 consultas; requisito atendido.","itens":[]})");
  // The items are handed over ready made and must come back unchanged. Their own counts do not
  // alter the summary, which uses only the figures passed in.
  const ordered_json items = ordered_json::array({pt::quantity_item("Janela 1", 1, 1, {"visita", "visitas"})});
  const auto progress = pt::quantity_progress(1, 2, {"janela de visita", "janelas de visita"}, items, true);
  EXPECT_EQ(progress["resumo"], "1 de 2 janelas de visita; falta 1 janela de visita.");
  EXPECT_EQ(progress["itens"], items);
}

// Calendar and ISO week forms are both read, with or without dashes. "2025W105" is week 10, day 5:
// nine weeks after Monday 30/12/2024 is 03/03/2025, and four days later is 07/03/2025. The year
// 2025 has only 52 ISO weeks, so its week 53 is refused, whereas 2026 does have one.
TEST(PatientContextValues, DatesReadFromTheFirstTenCharacters) {
  const struct {
    ordered_json value;
    const char* iso;
  } cases[] = {
      {"2025-03-07", "2025-03-07"},
      // The day written in the text, not converted to another zone.
      {"2025-03-07T23:30:00-03:00", "2025-03-07"},
      {"20250307", "2025-03-07"},
      {"2024-02-29", "2024-02-29"},
      // ISO week dates: week 1 of 2025 starts on Monday 30 December 2024.
      {"2025-W01-1", "2024-12-30"},
      {"2025W105", "2025-03-07"},
      {"2026-W53-1", "2026-12-28"},
      {"2025-W53-1", nullptr},
      {"2025-02-29", nullptr},
      {"2025-13-01", nullptr},
      {"07/03/2025", nullptr},
      {"0000-01-01", nullptr},
      {"", nullptr},
      {0, nullptr},
      {false, nullptr},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto date = pt::date_value(c.value);
    // A null expectation marks input that must yield no date.
    if (!c.iso) {
      EXPECT_FALSE(date) << c.value.dump();
      continue;
    }
    // Stops the test here, since the next line dereferences the optional.
    ASSERT_TRUE(date) << c.value.dump();
    EXPECT_EQ(pt::iso_date(*date), c.iso) << c.value.dump();
  }
}

TEST(PatientContextValues, CalendarHelpers) {
  using namespace std::chrono;
  EXPECT_EQ(pt::date_label(year_month_day{2026y, March, 5d}), "05/03/2026");
  EXPECT_EQ(pt::date_label(std::nullopt), "");

  // Age counts completed years, so the day before the birthday still gives 5 and the birthday
  // itself gives 6.
  EXPECT_EQ(pt::age_on(year_month_day{2020y, March, 10d}, year_month_day{2026y, March, 9d}), 5);
  EXPECT_EQ(pt::age_on(year_month_day{2020y, March, 10d}, year_month_day{2026y, March, 10d}), 6);
  EXPECT_EQ(pt::age_on(std::nullopt, year_month_day{2026y, March, 10d}), std::nullopt);

  const struct {
    year_month_day from;
    int months;
    year_month_day expected;
  } shifts[] = {
      {{2025y, January, 31d}, 1, {2025y, February, 28d}},
      {{2024y, January, 31d}, 1, {2024y, February, 29d}},
      {{2025y, November, 30d}, 3, {2026y, February, 28d}},
      {{2026y, March, 31d}, -12, {2025y, March, 31d}},
      {{2025y, March, 15d}, -3, {2024y, December, 15d}},
  };
  // A day that the target month lacks falls back to that month's last day: 30 November plus three
  // months would be 30 February 2026 and becomes the 28th.
  for (const auto& s : shifts) EXPECT_EQ(pt::add_calendar_months(s.from, s.months), s.expected);

  const struct {
    ordered_json quad;
    std::optional<year_month_day> end;
  } quads[] = {
      {"Q1.2026", year_month_day{2026y, April, 30d}},
      {"q2.2026", year_month_day{2026y, August, 31d}},
      {"Q3.2025", year_month_day{2025y, December, 31d}},
      {"3.2026", year_month_day{2026y, December, 31d}},  // without the letter
      {" Q2 . 2026 ", year_month_day{2026y, August, 31d}},
      {"Q2.9999", year_month_day{9999y, August, 31d}},
      {"Q3.9999", std::nullopt},  // its next month is past the calendar
      {"Q1.0", std::nullopt},
      {"Q4.2026", std::nullopt},
      {"Q0.2026", std::nullopt},
      {"QQ1.2026", std::nullopt},
      {"Q1-2026", std::nullopt},
      {"Q2.2026.1", std::nullopt},
      {"Q1.", std::nullopt},
      {"Q1.20x6", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {12026, std::nullopt},
  };
  // Period n ends on the last day of month 4n, so Q2 ends on 31 August. Case, blanks around the
  // parts and a missing Q are tolerated, but the separator must be a single dot and the value must
  // be text.
  for (const auto& c : quads) EXPECT_EQ(pt::quad_end(c.quad), c.end) << c.quad.dump();
}
