/*
 * Checks the pbf conversion and rule functions by calling them directly with literal input, mostly
 * through tables of input and expected result whose failures print the input. The first tests
 * cover the reading of integers, dates, ages and document lists; the later ones cover stage names,
 * limits and periods, the SQL filter rewrite, the merging of records and the follow-up status. The
 * filter test works through an environment variable, which is state of the whole process, so it
 * clears the variable at its start and end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "pbf/control.hpp"
#include "pbf/pec_access.hpp"
#include "pbf/stages.hpp"
#include "pbf/values.hpp"

namespace p = quorvel::pbf;
using nlohmann::ordered_json;

// Both readers share one table because they differ only on failure: _pbf_int falls back to 0 where
// _pbf_int_or_none gives nothing, so "0" and "abc" can be told apart only by the second. A JSON
// number is cut toward zero (-3.9 gives -3), but text must be a whole integer: "3.5" and "1e3"
// fail instead of giving 3 or 1000.
TEST(PbfValues, IntegersOfEveryShape) {
  const struct {
    ordered_json in;
    long long as_int;
    std::optional<long long> or_none;
  } cases[] = {
      {42, 42, 42},           {3.9, 3, 3},          {-3.9, -3, -3},       {true, 1, 1},
      {" 17 ", 17, 17},       {"+17", 17, 17},      {"-17", -17, -17},    {"3.5", 0, std::nullopt},
      {"abc", 0, std::nullopt}, {"1e3", 0, std::nullopt}, {"", 0, std::nullopt}, {"  ", 0, std::nullopt},
      {nullptr, 0, std::nullopt}, {"0", 0, 0},       {"١٢", 12, 12},       {ordered_json::array(), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p::_pbf_int(c.in), c.as_int) << c.in.dump();
    EXPECT_EQ(p::_pbf_int_or_none(c.in), c.or_none) << c.in.dump();
  }
  // The second argument replaces 0 as the fallback; "42.0" is text with a decimal point, so it
  // falls back to 7 and isn't read as 42.
  EXPECT_EQ(p::_pbf_int("42.0", 7), 7);
}

// Year-first dates may have a month or day of one digit, and "2024315" splits into month 3 and day
// 15. The slash layout is stricter: "15/3/2024 10:00" and a two-digit year are refused. A day the
// calendar lacks, such as 30 February, gives nothing and doesn't roll over into March.
TEST(PbfValues, DatesInTheThreeLayouts) {
  const struct {
    ordered_json in;
    std::optional<std::string> iso;
  } cases[] = {
      {"2024-03-15", "2024-03-15"}, {"2024-03-15T10:20:30", "2024-03-15"}, {"20240315", "2024-03-15"},
      {20240315, "2024-03-15"},     {"15/03/2024 08:00", "2024-03-15"},    {"2024-3-5", "2024-03-05"},
      {"2024315", "2024-03-15"},    {"15/3/2024 10:00", std::nullopt},     {"15/03/24", std::nullopt},
      {"2024/03/15", std::nullopt}, {"2024-02-30", std::nullopt},          {"31/04/2024", std::nullopt},
      {"abc", std::nullopt},        {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = p::_pbf_to_date(c.in);
    EXPECT_EQ(d ? std::optional<std::string>(d->iso()) : std::nullopt, c.iso) << c.in.dump();
  }
}

// The two functions disagree about a 29 February birth: adding 7 years to 2016-02-29 gives
// 2023-02-28, yet on that day only 6 whole years have passed, and the seventh counts from 1 March.
// Code that mixes them can be a year off on that one day.
TEST(PbfValues, BirthdaysAndWholeYears) {
  EXPECT_EQ(p::_pbf_add_years({2017, 3, 10}, 7).iso(), "2024-03-10");
  EXPECT_EQ(p::_pbf_add_years({2016, 2, 29}, 7).iso(), "2023-02-28");
  EXPECT_EQ(p::_pbf_add_years({2016, 2, 29}, 8).iso(), "2024-02-29");
  EXPECT_EQ(p::_pbf_add_years({2020, 6, 15}, -3).iso(), "2017-06-15");
  // 9998 plus 7 is 10005, past the last four-digit year, and this throws where the result would
  // have no valid date.
  EXPECT_THROW(p::_pbf_add_years({9998, 1, 1}, 7), std::out_of_range);
  EXPECT_EQ(p::_pbf_years_between({2017, 3, 10}, {2024, 3, 9}), 6);
  EXPECT_EQ(p::_pbf_years_between({2017, 3, 10}, {2024, 3, 10}), 7);
  EXPECT_EQ(p::_pbf_years_between({2016, 2, 29}, {2023, 2, 28}), 6);
  EXPECT_EQ(p::_pbf_years_between({2016, 2, 29}, {2023, 3, 1}), 7);
  // An end before the start counts as 0 years, not as a negative age.
  EXPECT_EQ(p::_pbf_years_between({2025, 1, 1}, {2024, 6, 1}), 0);
}

// Dots and hyphens inside a document are dropped and its digits joined, while a comma or a tag
// ends the number, so only the first number of a list is returned. The result is text, which keeps
// the leading zeros of "007".
TEST(PbfValues, DocumentsAndCodeLists) {
  EXPECT_EQ(p::_pbf_doc_scalar("111.444.777-35"), "11144477735");
  EXPECT_EQ(p::_pbf_doc_scalar("{7001,8002}"), "7001");
  EXPECT_EQ(p::_pbf_doc_scalar("123<br/>456"), "123");
  EXPECT_EQ(p::_pbf_doc_scalar("007"), "007");
  EXPECT_EQ(p::_pbf_doc_scalar("١٢٣"), "123");  // other scripts' digits read as ASCII
  EXPECT_EQ(p::_pbf_doc_scalar("abc"), std::nullopt);
  // The empty element is passed over, and letters between digits don't split a number: "x9y8"
  // gives "98".
  EXPECT_EQ(p::_pbf_doc_scalar(ordered_json::array({"", "x9y8"})), "98");
  // A list keeps the first place of each number across its elements, the
  // several numbers of one element included, whatever digits wrote them.
  EXPECT_EQ(p::pbf_documents(ordered_json::array({"222, 111", "111.", ordered_json::array({"333", "٢٢٢"}), nullptr,
                                                  "333;444"})),
            (std::vector<std::string>{"222", "111", "333", "444"}));
  EXPECT_EQ(p::pbf_documents("{5,6,5}"), (std::vector<std::string>{"5", "6"}));
  EXPECT_TRUE(p::pbf_documents(ordered_json::array()).empty());
  EXPECT_EQ(p::_pbf_text_array("{301,302,301}"), (std::vector<std::string>{"301", "302"}));
  EXPECT_EQ(p::_pbf_text_array("[a; b | c]"), (std::vector<std::string>{"a", "b", "c"}));
  // Numbers become text and spaces are trimmed before duplicates are dropped; null, empty text and
  // 0 leave no entry.
  EXPECT_EQ(p::_pbf_text_array(ordered_json::array({10, " 20 ", nullptr, "", 10, 0})),
            (std::vector<std::string>{"10", "20"}));
  EXPECT_TRUE(p::_pbf_text_array(0).empty());
  EXPECT_TRUE(p::_pbf_text_array("{}").empty());
}

TEST(PbfControl, StageNamesAndLimits) {
  EXPECT_EQ(p::_pbf_stage("fai"), "FAI");
  EXPECT_EQ(p::_pbf_stage(" Vinculo "), "VINCULO");
  EXPECT_EQ(p::_pbf_stage("ACOMP!"), "ACOMP");
  // Case, outer spaces and a stray "!" are forgiven, but a hyphen or an accented letter inside the
  // name still ends in an exception.
  for (const ordered_json& bad : {ordered_json("cidadao-pec"), ordered_json("BENEFICIÁRIO"), ordered_json(""),
                                 ordered_json(nullptr)})
    EXPECT_THROW(p::_pbf_stage(bad), std::invalid_argument) << bad.dump();
  // Zero, negative and unreadable limits all take the default of 10000 and aren't raised to 1,
  // while anything above 50000 is cut to 50000. The number 2.9 is truncated to 2, but the text
  // "2.5" is unreadable and takes the default.
  const struct {
    ordered_json in;
    long long out;
  } limits[] = {{nullptr, 10000}, {"", 10000}, {0, 10000},       {"0", 10000},    {-5, 10000},
                {"abc", 10000},   {"2.5", 10000}, {2.9, 2},      {"1", 1},        {" 25000 ", 25000},
                {50000, 50000},   {50001, 50000}, {999999, 50000}};
  for (const auto& c : limits) EXPECT_EQ(p::_pbf_limit(c.in), c.out) << c.in.dump();
}

// The first four digits are the year and the next two the semester, 01 or 02. Digits after the
// sixth are ignored, so "2026011" is read as 202601; the search route differs, since there
// "2025011" matches no period.
TEST(PbfControl, PeriodWindow) {
  auto a = p::_vigencia_dates("2026-01");
  EXPECT_EQ(a.inicio_iso, "2026-01-01");
  EXPECT_EQ(a.inicio, "20260101");
  EXPECT_EQ(a.fim, "20260630");
  auto b = p::_vigencia_dates(202602);
  EXPECT_EQ(b.inicio_iso, "2026-07-01");
  EXPECT_EQ(b.fim, "20261231");
  EXPECT_EQ(p::_vigencia_dates("2026011").inicio, "20260101");
  EXPECT_EQ(p::_vigencia_dates("٢٠٢٦٠٢").inicio, "20260701");
  // Too few digits and an unknown semester have separate messages, so the text is compared and not
  // just the exception type; ADD_FAILURE catches a call that returns normally.
  for (const ordered_json& bad : {ordered_json("20261"), ordered_json(""), ordered_json(nullptr)}) {
    try {
      p::_vigencia_dates(bad);
      ADD_FAILURE() << bad.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Vigência inválida.");
    }
  }
  for (const char* bad : {"202603", "000000"}) {
    try {
      p::_vigencia_dates(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Semestre invalido na vigencia.");
    }
  }
}

TEST(PbfFilters, RelaxedModeRemovesOnlyTheTwoScopeBlocks) {
  ::unsetenv("QUORVEL_PBF_STRICT_IBGE_FILTERS");
  const std::string citizen =
      "\n  AND EXISTS (\n SELECT 1\n FROM public.tb_localidade loc_cidadao_scope\n"
      " WHERE loc_cidadao_scope.co_localidade = t2.co_localidade_endereco\n"
      " AND loc_cidadao_scope.co_ibge::TEXT = $5\n )";
  // Uses the same alias as the citizen block but filters on t1, so it must survive: the rewrite
  // can't match on the alias alone.
  const std::string on_t1 =
      " AND EXISTS (SELECT 1 FROM public.tb_localidade loc_cidadao_scope WHERE loc_cidadao_scope.co_localidade = "
      "t1.co_localidade_endereco AND loc_cidadao_scope.co_ibge::TEXT = $5)";
  auto unit = [](const std::string& column) {
    return " and exists (select 1 from public.tb_dim_unidade_saude u_scope inner join public.tb_unidade_saude us_scope"
           "\n on us_scope.nu_cnes::TEXT = u_scope.nu_cnes::TEXT inner join public.tb_localidade loc_scope on "
           "loc_scope.co_localidade = us_scope.co_localidade_endereco and loc_scope.co_ibge::TEXT = $5 where "
           "u_scope.co_seq_dim_unidade_saude = " + column + ")";
  };
  // Repeats the citizen block in three UNION branches and adds the unit block on two different
  // columns, so every occurrence has to go; the ORDER BY at the end shows that a removal stops at
  // its own closing parenthesis.
  const std::string q = "SELECT 1 FROM a t2 WHERE x" + citizen + " UNION SELECT 2 FROM b t2 WHERE y" + citizen +
                        " UNION SELECT 3 FROM c t2 WHERE z" + citizen + on_t1 + unit("t1.co_dim_unidade_saude_1") +
                        unit("cadastro.co_dim_unidade_saude") + " ORDER BY 1";
  EXPECT_EQ(p::_pbf_relax_extra_ibge_filters(q),
            "SELECT 1 FROM a t2 WHERE x UNION SELECT 2 FROM b t2 WHERE y UNION SELECT 3 FROM c t2 WHERE z" + on_t1 +
                " ORDER BY 1");
  for (const char* on : {"TRUE", " on ", "Sim"}) {
    ::setenv("QUORVEL_PBF_STRICT_IBGE_FILTERS", on, 1);
    EXPECT_TRUE(p::_pbf_strict_ibge_filters_enabled()) << on;
    EXPECT_EQ(p::_pbf_relax_extra_ibge_filters(q), q);
  }
  // Only certain words switch strict mode on; other text, and a variable that is set but empty,
  // leave it off.
  for (const char* off : {"2", "y", "verdadeiro", ""}) {
    ::setenv("QUORVEL_PBF_STRICT_IBGE_FILTERS", off, 1);
    EXPECT_FALSE(p::_pbf_strict_ibge_filters_enabled()) << off;
  }
  ::unsetenv("QUORVEL_PBF_STRICT_IBGE_FILTERS");
}

// The weight at index 22 is outside the key, so it tells which record survived.
TEST(PbfWriter, MergesRecordsOfOneCompleteKey) {
  auto rec = [](ordered_json atd, ordered_json fat, ordered_json uuid, double peso) {
    p::Tuple t(26, nullptr);
    t[0] = atd;
    t[15] = fat;
    t[16] = 4;
    t[18] = uuid;
    t[22] = peso;
    return t;
  };
  EXPECT_EQ(p::PBF_ACOMP_CONFLICT_INDEXES(), (std::vector<size_t>{15, 0, 16, 18}));
  // Rows 1 and 3 share a key, row 2 has an empty key part, row 4 differs by the type of one part.
  auto out = p::_pbf_dedupe_acomp_values(
      {rec(1, 9, "u", 10), rec(1, 9, nullptr, 11), rec(1, 9, "u", 12), rec("1", 9, "u", 13)});
  ASSERT_EQ(out.size(), 3u);
  // The later duplicate wins but takes the place of the first: weight 12 replaces 10 at position
  // 0. The record with a null key part is never merged, and the number 1 and the text "1" make
  // different keys.
  EXPECT_EQ(out[0][22], 12);
  EXPECT_EQ(out[1][22], 11);
  EXPECT_EQ(out[2][22], 13);
}

// The records are passed newest first, so the earliest has to be found by date and not by
// position.
TEST(PbfStatus, FollowUpStatusOfOneBeneficiary) {
  // A girl born 10 March 2020 in the semester starting 1 January 2025: subject as a child;
  // vaccination and weight come from the earliest record dated before her seventh birthday.
  std::vector<quorvel::db::Row> rows = {
      {{"cd_dt_nasc", "2020-03-10"}, {"idade", nullptr}, {"idade_calculada", nullptr}, {"sexo", "FEMININO"},
       {"id_cd_acomp", 7}, {"dt_atend", "2025-05-02"}, {"peso", 21.0}, {"altura", 1.12}, {"st_vacina", 1},
       {"dt_dum", nullptr}, {"idade_gesta", nullptr}, {"st_prenatal", 0}},
      {{"cd_dt_nasc", "2020-03-10"}, {"idade", nullptr}, {"idade_calculada", nullptr}, {"sexo", "FEMININO"},
       {"id_cd_acomp", 5}, {"dt_atend", "2025-02-01"}, {"peso", 20.0}, {"altura", 1.10}, {"st_vacina", 1},
       {"dt_dum", "2099-01-01"}, {"idade_gesta", 3}, {"st_prenatal", 1}},
  };
  const auto s = p::_pbf_process_beneficiario_acomp(rows, 42, 20250101);
  EXPECT_EQ(s["st_acomp"], "SIM");
  EXPECT_EQ(s["qtd_acomp"], 2);
  EXPECT_EQ(s["dt_acomp"], "2025-02-01");
  // The age is taken at the follow-up date of 1 February; at the later record of 2 May she would
  // already be 5.
  EXPECT_EQ(s["idade"], 4);  // 10 March 2020 to 1 February 2025
  EXPECT_EQ(s["idade_calculada"], "SIM");
  EXPECT_EQ(s["st_obrigatorio"], true);
  EXPECT_EQ(s["st_vacina"], "SIM");
  EXPECT_EQ(s["dt_vacina"], "2025-02-01");
  EXPECT_EQ(s["id_cd_vac"], 5);
  EXPECT_EQ(s["peso"], 20.0);
  EXPECT_EQ(s["dt_peso_altura"], "2025-02-01");
  // A prenatal record with a future DUM marks the pregnancy but is not the chosen prenatal record.
  EXPECT_EQ(s["st_gravidez"], "SIM");
  EXPECT_EQ(s["st_prenatal"], "SIM");
  EXPECT_TRUE(s["id_cd_PreDum"].is_null());
  EXPECT_TRUE(s["dt_dum"].is_null());

  // Without records: the age from today, nothing followed up.
  const auto none = p::_pbf_process_beneficiario_acomp(
      {{{"cd_dt_nasc", nullptr}, {"idade", 30}, {"idade_calculada", "NAO"}, {"sexo", "FEMININO"},
        {"id_cd_acomp", nullptr}}},
      43, 20250101);
  // One row is still passed, but its id_cd_acomp is null, so it counts as no follow-up. The stored
  // age of 30 isn't carried into the result when there is no birth date.
  EXPECT_EQ(none["st_acomp"], "NAO");
  EXPECT_EQ(none["qtd_acomp"], 0);
  EXPECT_TRUE(none["idade"].is_null());
  EXPECT_EQ(none["st_obrigatorio"], false);
  EXPECT_EQ(none["st_gravidez"], "NAO");
}
