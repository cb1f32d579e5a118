// The view catalogue and its listing, the compiler's pieces (golden SQL),
// filter cleaning, the team scope, the period calendar and the outline's
// pure steps.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "analytics/catalogue.hpp"
#include "analytics/compiler.hpp"
#include "analytics/outline.hpp"
#include "analytics/period.hpp"
#include "analytics/queries.hpp"
#include "analytics/timesheet_lock.hpp"
#include "common/user_error.hpp"

namespace an = quorvel::analytics;
using json = nlohmann::ordered_json;

namespace {

// Returns the catalogue's own entry, not a copy, so the lookup tests can compare addresses. The
// result of find is dereferenced unchecked: pass only keys the catalogue holds.
const an::ViewDef& view(const char* key) { return *an::VIEW_DEFS().find(key); }

// Lets bound parameters be compared with plain strings: one without text becomes "NULL", and an
// array shows as its literal, such as {"0001"}.
std::vector<std::string> texts(const quorvel::db::Params& params) {
  std::vector<std::string> out;
  for (const auto& p : params) out.push_back(p.text().value_or("NULL"));
  return out;
}

// A need is the alias of a join. _from_clause drops aliases it does not know, so a need without a
// join would give SQL that reads a table absent from its FROM; this test catches it for each view.
TEST(AnalyticsCatalogue, FourteenViewsAndEveryNeedIsAJoin) {
  const auto& c = an::VIEW_DEFS();
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.items) keys.push_back(k);
  // Vectors are compared, so the order of the catalogue is checked along with its keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"atendimento", "problemas", "exames", "medicamentos", "encaminhamentos",
                                            "procedimentos", "vacinacao", "visitas", "cadastro", "auditoria_pec",
                                            "atendimento_domiciliar", "odontologico", "atividade_coletiva", "pse"}));
  for (const auto& [k, v] : c.items) {
    // The init-capture gives k a name of its own, since C++17 does not let a lambda capture a
    // structured binding.
    auto check = [&, key = k](const an::Aliases& needs) {
      for (const auto& a : needs) EXPECT_TRUE(v.joins.contains(a)) << key << " needs " << a;
    };
    for (const auto& [dk, d] : v.dimensions.items) check(d.needs);
    for (const auto& n : v.nominal) check(n.needs);
    for (const auto& d : v.detail) check(d.needs);
    check(v.search_needs);
    check(v.requires_);
    check(v.measure_needs);
    for (const auto& d : v.default_dimensions) EXPECT_TRUE(v.dimensions.contains(d)) << k << " " << d;
  }
}

TEST(AnalyticsCatalogue, SharedPieces) {
  const auto d = an::_d("Turno", "x");
  EXPECT_EQ(d.kind, "value");
  EXPECT_TRUE(d.needs.empty() && d.order.empty() && d.group.empty());
  const auto f = an::_flags("F", {{"a", "st_a"}});
  EXPECT_TRUE(f.sql.empty() && f.needs.empty() && f.order.empty());
  // A null link fails the FILTER just as zero does, because null > 0 is not true. An extra
  // condition goes inside the same FILTER, so it narrows this count and not the rows of the query.
  EXPECT_EQ(an::_cidadaos_com_vinculo_pec("fai"),
            "COUNT(DISTINCT fai.co_fat_cidadao_pec) FILTER (WHERE fai.co_fat_cidadao_pec > 0)");
  EXPECT_EQ(an::_cidadaos_com_vinculo_pec("fai", "vacs.co_tipo_visita = 1"),
            "COUNT(DISTINCT fai.co_fat_cidadao_pec) FILTER (WHERE fai.co_fat_cidadao_pec > 0 AND vacs.co_tipo_visita = 1)");
  const auto p = an::_pessoa_dimensions();
  // Sex needs cdd as well as sx: the join of sx is ON cdd.co_dim_sexo, so sx alone would refer to
  // an alias that is not joined.
  EXPECT_EQ(p.find("sexo")->needs, (an::Aliases{"cdd", "sx"}));
  EXPECT_EQ(p.find("faixa_etaria")->needs, (an::Aliases{"cad", "fx"}));
  EXPECT_EQ(p.find("microarea")->needs, (an::Aliases{"cad"}));
  // With the second argument true, sex comes from sxf and no longer needs cdd.
  EXPECT_EQ(an::_pessoa_dimensions({"cad"}, true).find("sexo")->needs, (an::Aliases{"sxf"}));
  EXPECT_EQ(an::_tempo_dimensions("ae").find("dia_semana")->needs, (an::Aliases{"tmp"}));
  // The bars around the number keep 1 from matching 13 or 16. The percent signs are doubled
  // because to_server_sql later turns each pair into one.
  EXPECT_EQ(an::_pse_marcador("f.ds_filtro_tema_para_saude", 1),
            "CASE WHEN f.ds_filtro_tema_para_saude LIKE '%%|1|%%' THEN 1 ELSE 0 END");
  // The prefix is passed with its dot. The last marker reads another column than the first four,
  // and the outer parentheses let the whole OR be joined to other conditions with AND.
  EXPECT_EQ(an::_pse_condicao_prioritaria("f."),
            "(f.ds_filtro_tema_para_saude LIKE '%%|1|%%' OR f.ds_filtro_tema_para_saude LIKE '%%|13|%%' OR "
            "f.ds_filtro_tema_para_saude LIKE '%%|16|%%' OR f.ds_filtro_tema_para_saude LIKE '%%|17|%%' OR "
            "f.ds_filtro_pratica_em_saude LIKE '%%|24|%%')");
  // Two copies of the base joins are independent.
  auto a = an::_joins_atendimento();
  a.set("und", "x");
  EXPECT_NE(*an::_joins_atendimento().find("und"), "x");
  // The procedure view replaces the person set's sex in its place.
  const auto& proc = view("procedimentos");
  EXPECT_EQ(proc.dimensions.find("sexo")->needs, (an::Aliases{"sxf"}));
  EXPECT_EQ(proc.dimensions.items[4].first, "sexo");
}

TEST(AnalyticsCatalogue, ListingHasNoSqlAndFollowsThePanelOrder) {
  // The listing has sixteen entries: the fourteen of the catalogue, in another order, plus ponto
  // and resumo_producao, which VIEW_DEFS does not hold.
  const json list = an::view_catalog();
  std::vector<std::string> keys;
  for (const auto& e : list) keys.push_back(e["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"atendimento", "odontologico", "atendimento_domiciliar",
                                            "atividade_coletiva", "pse", "problemas", "exames", "procedimentos",
                                            "medicamentos", "encaminhamentos", "vacinacao", "visitas", "cadastro",
                                            "ponto", "resumo_producao", "auditoria_pec"}));
  // Searching the dumped text finds a leak at any depth. The words in quotes match JSON keys, the
  // bare ones match pieces of SQL inside values.
  const std::string text = list.dump();
  for (const char* word : {"\"sql\"", "\"needs\"", "\"joins\"", "\"from\"", "\"options\"", "\"detail\"", "SELECT",
                           "LEFT JOIN", "COUNT("})
    EXPECT_EQ(text.find(word), std::string::npos) << word;
  // periodo_por_ano is present in each entry with a true or false value, while the other two are
  // tested for presence: a view they do not concern must lack the key altogether.
  for (const auto& e : list) {
    EXPECT_EQ(e["periodo_por_ano"], e["key"] == "pse");
    EXPECT_EQ(e.contains("mes_independente"), e["key"] == "ponto");
    EXPECT_EQ(e.contains("limite_meses"), e["key"] == "ponto" || e["key"] == "resumo_producao");
  }
  // Within a view: organisation, person, time, each by label.
  std::vector<std::string> person;
  // The index counts on the panel order checked above; a view inserted before problemas would make
  // this loop read another one.
  for (const auto& a : list[5]["dimensions"])  // problemas
    if (a["group"] == "Pessoa") person.push_back(a["label"]);
  EXPECT_EQ(person, (std::vector<std::string>{"Escolaridade", "Etnia", "Faixa etária", "Micro-área", "Nacionalidade",
                                              "País de nascimento", "Raça/cor", "Sexo"}));
  EXPECT_EQ(list[13]["dimensions"][2], (json{{"key", "periodo"}, {"label", "Período do dia"}, {"group", "Ponto"},
                                             {"kind", "value"}}));
}

// Golden SQL of the compiler's pieces, case by case.
TEST(AnalyticsCompiler, GoldenFromAndWhere) {
  // Dates are whole numbers in the form yyyymmdd, and both ends belong to the period.
  const an::Period march{20240301, 20240331};
  struct Case {
    const char* view;
    // Blank values and options the view does not know add no condition. In the second case "  "
    // and "sem opção" vanish, leaving one value for unidade and one condition for conduta.
    an::Filters filters;
    // The text is trimmed, wrapped in percent signs and bound once for each searched column: "
    // ana " gives "%ana%" four times in the second case.
    std::string search;
    // No value means no team restriction. A list restricts even when nothing is left after
    // cleaning: {"  "} must give FALSE, for dropping the condition would show every team. Codes
    // are trimmed and repeats removed, so " 0001", "0001" and "" become one.
    std::optional<std::vector<std::string>> allowed;
    std::string where;
    // In the order of the %s marks, since to_server_sql numbers them by position. The second case
    // has seven: two dates, one unit and four searches.
    std::vector<std::string> params;
    // Holds the joins that the conditions need, in declared order. The vacinacao case shows that a
    // view may also carry a fixed join, present without any need.
    std::string from;
  };
  // The audit cases compare a timestamp, so the end is "before the next day"; a plain comparison
  // with the last date would lose the events after its midnight. With a team list that view yields
  // FALSE, as it has no team to narrow by.
  const std::vector<Case> cases = {
      {"atendimento", {}, "", std::nullopt, "fai.co_dim_tempo BETWEEN %s AND %s", {"20240301", "20240331"},
       "public.tb_fat_atendimento_individual fai"},
      {"atendimento",
       {{"unidade", {"UBS Norte", "  "}}, {"conduta", {"Alta do episódio", "sem opção"}}},
       "  ana ",
       std::nullopt,
       "fai.co_dim_tempo BETWEEN %s AND %s AND (COALESCE(und.no_unidade_saude, 'Sem unidade')) IN (%s) AND "
       "(fai.st_conduta_alta_episodio = 1) AND (cdd.no_cidadao::TEXT ILIKE %s OR prof.no_profissional::TEXT ILIKE %s OR "
       "und.no_unidade_saude::TEXT ILIKE %s OR eqp.no_equipe::TEXT ILIKE %s)",
       {"20240301", "20240331", "UBS Norte", "%ana%", "%ana%", "%ana%", "%ana%"},
       "public.tb_fat_atendimento_individual fai\n"
       "LEFT JOIN public.tb_dim_unidade_saude und ON und.co_seq_dim_unidade_saude = fai.co_dim_unidade_saude_1\n"
       "LEFT JOIN public.tb_dim_equipe eqp ON eqp.co_seq_dim_equipe = fai.co_dim_equipe_1\n"
       "LEFT JOIN public.tb_dim_profissional prof ON prof.co_seq_dim_profissional = fai.co_dim_profissional_1\n"
       "LEFT JOIN public.tb_fat_cidadao_pec cdd ON cdd.co_seq_fat_cidadao_pec = fai.co_fat_cidadao_pec"},
      {"problemas", {{"sexo", {"Feminino"}}}, "", std::vector<std::string>{" 0001", "0001", ""},
       "fai.co_dim_tempo BETWEEN %s AND %s AND BTRIM(eqp.nu_ine::TEXT) = ANY(%s) AND (COALESCE(sx.ds_sexo, 'Não "
       "informado')) IN (%s)",
       {"20240301", "20240331", "{\"0001\"}", "Feminino"},
       "public.tb_fat_atd_ind_problemas fai\n"
       "LEFT JOIN public.tb_dim_equipe eqp ON eqp.co_seq_dim_equipe = fai.co_dim_equipe_1\n"
       "LEFT JOIN public.tb_fat_cidadao_pec cdd ON cdd.co_seq_fat_cidadao_pec = fai.co_fat_cidadao_pec\n"
       "LEFT JOIN public.tb_dim_sexo sx ON sx.co_seq_dim_sexo = cdd.co_dim_sexo"},
      {"cadastro", {}, "", std::vector<std::string>{"  "},
       "fai.co_dim_tempo BETWEEN %s AND %s AND (fai.st_gerado_automaticamente = 0) AND FALSE", {"20240301", "20240331"},
       "public.tb_fat_cad_individual fai"},
      {"auditoria_pec", {}, "", std::nullopt,
       "ae.dt_evento >= TO_DATE(%s::TEXT, 'YYYYMMDD') AND ae.dt_evento < TO_DATE(%s::TEXT, 'YYYYMMDD') + INTERVAL '1 "
       "day'",
       {"20240301", "20240331"}, "public.tb_auditoria_evento ae"},
      {"auditoria_pec", {}, "", std::vector<std::string>{"0001"},
       "ae.dt_evento >= TO_DATE(%s::TEXT, 'YYYYMMDD') AND ae.dt_evento < TO_DATE(%s::TEXT, 'YYYYMMDD') + INTERVAL '1 "
       "day' AND FALSE",
       {"20240301", "20240331"}, "public.tb_auditoria_evento ae"},
      {"vacinacao", {}, "", std::nullopt, "fai.co_dim_tempo BETWEEN %s AND %s", {"20240301", "20240331"},
       "public.tb_fat_vacinacao_vacina fai\nJOIN public.tb_fat_vacinacao fvc ON fvc.co_seq_fat_vacinacao = "
       "fai.co_fat_vacinacao"},
  };
  for (const auto& c : cases) {
    // The scope comes first because it can add a condition with needs of its own. _base_where then
    // gathers the needs of scope, filters and search, and _from_clause turns them into joins;
    // skipping the scoped copy would lose the team join in the problemas case.
    const an::ViewDef def = an::_scoped_view(view(c.view), c.allowed);
    const an::Where w = an::_base_where(def, march, c.filters, c.search);
    EXPECT_EQ(w.sql, c.where) << c.view;
    EXPECT_EQ(texts(w.params), c.params) << c.view;
    EXPECT_EQ(an::_from_clause(def, w.needs), c.from) << c.view;
  }
  EXPECT_TRUE(an::_scoped_view(view("auditoria_pec"), std::vector<std::string>{"1"}).unnarrowable);
  EXPECT_FALSE(an::_scoped_view(view("auditoria_pec"), std::nullopt).scope_sql);
  // Declared order, never the order of the needs.
  EXPECT_EQ(an::_from_clause(view("atendimento"), {"sx", "cdd", "nada"}),
            "public.tb_fat_atendimento_individual fai\n"
            "LEFT JOIN public.tb_fat_cidadao_pec cdd ON cdd.co_seq_fat_cidadao_pec = fai.co_fat_cidadao_pec\n"
            "LEFT JOIN public.tb_dim_sexo sx ON sx.co_seq_dim_sexo = cdd.co_dim_sexo");
}

TEST(AnalyticsCompiler, ViewLookupFiltersAndServerForm) {
  // The key is trimmed and its case ignored; null or an unknown key falls back to atendimento.
  EXPECT_EQ(&an::_view_def(" Visitas "), &view("visitas"));
  EXPECT_EQ(&an::_view_def(json()), &view("atendimento"));
  EXPECT_EQ(&an::_view_def("nada"), &view("atendimento"));
  std::vector<json> many;
  for (int i = 0; i < 75; ++i) many.push_back(std::to_string(i));
  // Of the four keys three remain: "a" is cut from 75 values to 60, "b" and "d" become one-value
  // lists of text, and "c" disappears because its values are all blank.
  const auto f = an::_normalize_filters(json{{"a", many}, {"b", "x"}, {"c", json::array({" ", ""})}, {"d", 7}});
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].second.size(), 60u);
  EXPECT_EQ(f[1].second, (std::vector<std::string>{"x"}));
  EXPECT_EQ(f[2], (std::pair<std::string, std::vector<std::string>>{"d", {"7"}}));
  EXPECT_TRUE(an::_normalize_filters(json::array({1})).empty());
  EXPECT_EQ(an::to_server_sql("a = %s AND b LIKE '%%x%%' AND c IN (%s, %s)"), "a = $1 AND b LIKE '%x%' AND c IN ($2, $3)");
  // Each element is quoted, with quotes and backslashes escaped, so the comma in "e,f" does not
  // split it into two elements.
  EXPECT_EQ(an::text_array({"a\"b", "c\\d", "e,f"}), "{\"a\\\"b\",\"c\\\\d\",\"e,f\"}");
  // The blank code is dropped but the repeated one stays, unlike in the team scope, which keeps
  // one.
  const auto reach = an::_pse_medidas_do_alcance("pse", view("pse"), {"2601", " ", "2601"});
  ASSERT_TRUE(reach);
  EXPECT_EQ(texts(reach->params), (std::vector<std::string>{"{\"2601\",\"2601\"}", "{\"2601\",\"2601\"}", "2"}));
  EXPECT_EQ(reach->measures[2].label, "Escolas pactuadas");
  // There is no result for another view key, even with the definition of pse, nor when the codes
  // are all blank.
  EXPECT_FALSE(an::_pse_medidas_do_alcance("atividade_coletiva", view("pse"), {"2601"}));
  EXPECT_FALSE(an::_pse_medidas_do_alcance("pse", view("pse"), {" "}));
}

// Page numbers and sizes from a request: floats beyond the integer range
// saturate instead of overflowing the conversion.
TEST(AnalyticsQueries, WholeNumbersSaturate) {
  constexpr long long top = std::numeric_limits<long long>::max(), bottom = std::numeric_limits<long long>::min();
  // 9.3e18 lies just above the largest long long, about 9.22e18, and the unsigned value is 2^64 -
  // 1; both must give the top. Fractions are cut toward zero, so -25.9 gives -25, and null counts
  // as 0.
  const std::vector<std::pair<json, long long>> cases = {
      {1e30, top},           {-1e30, bottom},         {"1e30", top},   {" -1e30 ", bottom},
      {9.3e18, top},         {json(18446744073709551615ull), top},     {std::numeric_limits<double>::infinity(), top},
      {25.9, 25},            {-25.9, -25},            {"40", 40},      {nullptr, 0},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(an::whole(value), expected) << value.dump();
  // Infinity as a number saturates, but the words "inf" and "nan" are refused like any other text
  // that is not a number.
  for (const json& bad : {json("abc"), json("nan"), json("inf"), json::array()}) {
    EXPECT_THROW(an::whole(bad), quorvel::common::InvalidValue) << bad.dump();
  }
}

TEST(AnalyticsPeriod, CalendarAndWindow) {
  using namespace std::chrono;
  struct DateCase {
    json value;
    long long expected;
  };
  // The second argument is what comes back for a value that is not a date, so an expected 1 means
  // refused. A right shape is not enough: 2026-02-30 and month 13 do not exist, and a time after
  // the date is refused too.
  for (const auto& c : std::vector<DateCase>{{"2026-03-05", 20260305}, {20260305, 20260305}, {"", 1}, {json(), 1},
                                             {0, 1}, {"2026-02-30", 1}, {"20261305", 1}, {"05/03/2026", 1},
                                             {"2026-03-05 10:00", 1}})
    EXPECT_EQ(an::_as_int_date(c.value, 1), c.expected) << c.value.dump();
  struct Months {
    long long date;
    int months;
    long long expected;
  };
  // The day is held to the last one of the target month: 31 January plus one month is 28 February
  // in 2026 and 29 February in 2024. The year moves with the month, so January 2026 minus 13 is
  // December 2024.
  for (const auto& c : std::vector<Months>{{20260131, 1, 20260228}, {20240131, 1, 20240229}, {20260331, -1, 20260228},
                                           {20261215, 1, 20270115}, {20260115, -1, 20251215}, {20260110, -13, 20241210},
                                           {20240229, -12, 20230228}, {20260531, -3, 20260228}})
    EXPECT_EQ(an::_int_de_data(an::_somar_meses(an::_data_de_int(c.date), c.months)), c.expected) << c.date;
  EXPECT_EQ(an::_data_br(20260305), "05/03/2026");
  // Ends given in reverse order are swapped.
  EXPECT_EQ(an::resolve_period("2026-03-31", "2026-03-01"), (an::Period{20260301, 20260331}));
  // The end must come before the start moved on by the limit. From 2024-01-01 three months lead to
  // 2024-04-01, so 2024-03-31 is still accepted.
  EXPECT_NO_THROW(an::validar_janela({20240101, 20240331}));
  EXPECT_NO_THROW(an::validar_janela({20240301, 20240530}));
  struct Refused {
    an::Period period;
    int limit;
    std::string message;
  };
  // The first and last cases end exactly on the start plus the limit and are refused. From
  // 29/02/2024 three months lead to 29/05/2024, so 30/05 is too late. The day count in the message
  // includes both ends: 1 + 31 + 29 + 31 = 92.
  for (const auto& c : std::vector<Refused>{
           {{20231231, 20240331}, 3,
            "O intervalo de pesquisa vai até 3 meses. De 31/12/2023 a 31/03/2024 são 92 dias: diminua o período e "
            "consulte de novo."},
           {{20231201, 20240315}, 3,
            "O intervalo de pesquisa vai até 3 meses. De 01/12/2023 a 15/03/2024 são 106 dias: diminua o período e "
            "consulte de novo."},
           {{20240229, 20240530}, 3,
            "O intervalo de pesquisa vai até 3 meses. De 29/02/2024 a 30/05/2024 são 92 dias: diminua o período e "
            "consulte de novo."},
           {{20230331, 20240331}, 12,
            "O intervalo de pesquisa vai até 12 meses. De 31/03/2023 a 31/03/2024 são 367 dias: diminua o período e "
            "consulte de novo."}}) {
    // Caught by hand because the exact message is compared. If nothing is thrown, ADD_FAILURE
    // reports the case; another exception type fails the test.
    try {
      an::validar_janela(c.period, c.limit);
      ADD_FAILURE() << c.message;
    } catch (const an::PeriodoForaDaJanela& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(AnalyticsOutline, CodesRingsAndGeoJson) {
  namespace t = an::territorio;
  // Accepts a number or text and keeps the digits; a code that does not have seven, such as
  // "261160", becomes empty.
  EXPECT_EQ(t::_clean_ibge(2611606), "2611606");
  EXPECT_EQ(t::_clean_ibge("261160-6"), "2611606");
  EXPECT_EQ(t::_clean_ibge("261160"), "");
  // The first coordinate of each point is its index, so a thinned ring shows which points were
  // kept. A closed ring ends with a copy of its first point.
  auto ring = [](int n, bool closed) {
    json r = json::array();
    for (int i = 0; i < n; ++i) r.push_back(json::array({double(i), 0.0}));
    if (closed) r.back() = r.front();
    return r;
  };
  EXPECT_EQ(t::_simplify(ring(900, false)).size(), 900u);
  EXPECT_EQ(t::_simplify(ring(901, false)).size(), 901u);
  // With 1800 points every second one is kept, 0 to 1798, which makes 900. The last point, 1799,
  // is then added, hence 901; without it a closed ring would come out open.
  const json thinned = t::_simplify(ring(1800, false));
  ASSERT_EQ(thinned.size(), 901u);
  EXPECT_EQ(thinned[1][0], 2.0);
  EXPECT_EQ(thinned[900][0], 1799.0);
  EXPECT_EQ(t::_simplify(ring(1800, true)).size(), 901u);
  // Covers the irregular input: a third coordinate is dropped, the text "4.5" becomes a number,
  // and the rings of both polygons end in one flat list.
  const json multi = {{"type", "MultiPolygon"},
                      {"coordinates", json::array({json::array({json::array({json::array({1, 2, 3})}),
                                                                json::array({json::array({"4.5", 5})})}),
                                                   json::array({json::array({json::array({6, 7})})})})}};
  const json rings = t::_rings_from_geojson({{"type", "Feature"}, {"geometry", multi}});
  EXPECT_EQ(rings, json::parse("[[[1.0,2.0]],[[4.5,5.0]],[[6.0,7.0]]]"));
  EXPECT_EQ(t::_rings_from_geojson(json{{"type", "Point"}, {"coordinates", {1, 2}}}), json::array());
  EXPECT_NE(an::_ponto_lock_key("_mun"), an::_ponto_lock_key("_outro"));
  // Punctuation does not count in the key, so different spellings of one client share a lock.
  EXPECT_EQ(an::_ponto_lock_key("mun"), an::_ponto_lock_key("_m-u-n"));
}

}  // namespace
