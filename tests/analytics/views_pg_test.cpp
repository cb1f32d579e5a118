// Every view answering against a PEC database built from the reference
// DDL, with figures worked out by hand on the small fixture; the period
// window, the team scope and the views that cannot be narrowed to teams;
// the schema adaptation; the municipality outline through a loopback fake.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>

#include "analytics/outline.hpp"
#include "analytics/pse_schools.hpp"
#include "analytics/service.hpp"
#include "db/db.hpp"
#include "support/loopback_fake.hpp"
#include "support/synthetic_analytics.hpp"

namespace an = quorvel::analytics;
using json = nlohmann::ordered_json;

namespace quorvel::testing {
namespace {

// One database serves all the tests of this fixture, so they must only read from it: an added or
// changed row would shift the totals that other tests pin. Tests that need other rows, a changed
// schema or an inactive connection build their own AnalyticsWorld with a suffix instead.
class AnalyticsViews : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    world_ = std::make_unique<AnalyticsWorld>();
    world_->load_small_fixture();
  }
  static void TearDownTestSuite() { world_.reset(); }

  // Runs one view against the shared world. Keys absent from extra fall back to March 2024, no
  // filters, no search and 25 rows a page; a key not read below is ignored without notice, so a
  // misspelt one tests the defaults. In allowed, nullopt means no team scope, while an empty list
  // is a scope that matches no record.
  static json report(const std::string& view, json extra = json::object(),
                     std::optional<std::vector<std::string>> allowed = std::nullopt) {
    an::ReportRequest r;
    r.view = view;
    r.start = extra.value("start", json("2024-03-01"));
    r.end = extra.value("end", json("2024-03-31"));
    r.filters = extra.value("filters", json());
    r.dimensions = extra.value("dimensions", json());
    r.search = extra.value("search", "");
    r.page_size = extra.value("page_size", json(25));
    // Left out here to keep the answers small; WindowAndDefaults builds its own request and checks
    // the catalogue there.
    r.include_catalog = false;
    r.allowed_ines = std::move(allowed);
    if (extra.contains("pactuadas")) r.escolas_pactuadas = extra["pactuadas"].get<std::vector<std::string>>();
    return an::build_report(world_->base, r);
  }
  // Turns breakdown rows into a map keyed by label, for checks where the order of equal totals is
  // not fixed. The map loses the row order, and a repeated label would keep only its last total,
  // so order is checked on the raw rows instead.
  static std::map<std::string, long long> rows_of(const json& breakdown) {
    std::map<std::string, long long> out;
    for (const auto& r : breakdown["rows"]) out[r["label"]] = r["total"];
    return out;
  }

  static inline std::unique_ptr<AnalyticsWorld> world_;
};

TEST_F(AnalyticsViews, AttendanceFiguresByHand) {
  // The last key is no dimension of this view. It is dropped without an error, so the answer lists
  // three dimensions and the breakdowns keep the order asked for.
  const json r = report("atendimento", {{"dimensions", {"faixa_etaria", "conduta", "turno", "nada"}}});
  EXPECT_EQ(r["view"], "atendimento");
  // Dates come back as yyyymmdd integers, the form co_dim_tempo uses. Since json is ordered_json
  // here, comparing objects also compares the order of their keys, so reordering the output fails
  // these checks.
  EXPECT_EQ(r["period"], (json{{"start", 20240301}, {"end", 20240331}}));
  // Rows 1 to 4 are in March; citizens 1, 1, 2 and 0 (not counted).
  EXPECT_EQ(r["totals"]["values"], (json{{"registros", 4}, {"cidadaos", 2}, {"profissionais", 2}, {"unidades", 2}}));
  EXPECT_EQ(r["dimensions"], (json{"faixa_etaria", "conduta", "turno"}));
  // Age bands in age order, the band-less row last.
  EXPECT_EQ(r["breakdowns"][0]["rows"], json::parse(R"([{"label":"0 a 4 anos","total":1},
    {"label":"20 a 24 anos","total":2},{"label":"Não informado","total":1}])"));
  EXPECT_EQ(r["breakdowns"][0]["truncated"], false);
  // Flags: equal totals keep the option order.
  EXPECT_EQ(r["breakdowns"][1]["rows"], json::parse(R"([{"label":"Consulta agendada","total":2},
    {"label":"Alta do episódio","total":2}])"));
  // Tarde and Não informado tie at 1, and the breakdown statement sorts by total alone, so the
  // database may return them in either order.
  EXPECT_EQ(rows_of(r["breakdowns"][2]), (std::map<std::string, long long>{{"Manhã", 2}, {"Tarde", 1},
                                                                           {"Não informado", 1}}));
  const json& t = r["table"];
  EXPECT_EQ(t["total"], 4);
  EXPECT_EQ(t["page_size"], 25);
  // The table runs by date and then by id, both descending, so attendance 4 comes first. Its
  // citizen key is 0, which shows as a placeholder name and is left out of the citizen count
  // above.
  EXPECT_EQ(t["rows"][0]["__id"], 4);
  EXPECT_EQ(t["rows"][0]["cidadao"], "Sem identificação");
  EXPECT_EQ(t["rows"][3]["idade"], nullptr);
  // A view without map points still returns the key, as an empty array.
  EXPECT_EQ(r["points"], json::array());

  struct Case {
    json extra;
    long long registros;
    std::optional<std::vector<std::string>> allowed;
  };
  // Values within one filter are alternatives, and separate filters must all hold: morning or
  // afternoon gives attendances 1, 2 and 3, and UBS Centro keeps 1 and 2, hence 2. An unknown
  // value adds nothing, an unknown filter key is ignored and leaves all 4, and a team code matches
  // despite its leading space. Widening the period to April adds one record.
  const std::vector<Case> cases = {
      {json{{"filters", json{{"unidade", "UBS Norte"}}}}, 2, std::nullopt},
      {json{{"filters", json{{"conduta", json::array({"Alta do episódio", "nenhuma"})}}}}, 2, std::nullopt},
      {json{{"filters", json{{"turno", json::array({"Manhã", "Tarde"})}, {"unidade", json::array({"UBS Centro"})}}}}, 2,
       std::nullopt},
      {json{{"search", "bruno"}}, 2, std::nullopt},
      {json{{"filters", json{{"inexistente", "x"}}}}, 4, std::nullopt},
      {json::object(), 2, std::vector<std::string>{" 0000000011"}},
      {json::object(), 0, std::vector<std::string>{}},
      {json{{"start", "2024-03-01"}, {"end", "2024-04-30"}}, 5, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(report("atendimento", c.extra, c.allowed)["totals"]["values"]["registros"], c.registros) << c.extra.dump();
}

TEST_F(AnalyticsViews, DetailAndPaging) {
  // The view key is matched without regard to case or surrounding spaces, but the answer repeats
  // it exactly as it was given.
  const json d = an::build_detail(world_->base, " Atendimento", 1);
  EXPECT_EQ(d["view"], " Atendimento");
  EXPECT_EQ(d["record"]["id"], 1);
  std::map<std::string, json> fields;
  for (const auto& f : d["record"]["fields"]) fields[f["label"]] = f["value"];
  EXPECT_EQ(fields["Cidadão"], "Maria Alves");
  // Only one of the two pressure readings is stored; the missing one shows as a question mark
  // instead of hiding the whole field.
  EXPECT_EQ(fields["Pressão arterial"], "120/? mmHg");
  EXPECT_EQ(fields.count("CNS"), 0u);  // "-" is left out
  EXPECT_EQ(an::build_detail(world_->base, "atendimento", 999)["record"], json::object());
  // A record outside the team scope gives the same empty object as an id that does not exist, so
  // the answer does not reveal that the record is there.
  EXPECT_EQ(an::build_detail(world_->base, "atendimento", 1, std::vector<std::string>{"0000000022"})["record"],
            json::object());
  // A page size of 1 is raised to 5, so the four March rows fit on a single page.
  const json page = report("atendimento", {{"page_size", 1}})["table"];
  EXPECT_EQ(page["page_size"], 5);
  EXPECT_EQ(page["pages"], 1);
  // An unknown view is an error, unlike an unknown record, which gives an empty object.
  EXPECT_THROW(an::build_detail(world_->base, " PONTO ", 1), quorvel::common::InvalidValue);
}

TEST_F(AnalyticsViews, HomeVisitsPointsAndTypes) {
  const json r = report("visitas", {{"dimensions", {"alvo", "georreferenciada"}}});
  // Three visits count as georeferenced although only two reach the map: the total does not apply
  // the bounding box that the points must pass.
  EXPECT_EQ(r["totals"]["values"], (json{{"registros", 4}, {"cidadaos", 1}, {"profissionais", 2},
                                         {"georreferenciadas", 3}}));
  EXPECT_EQ(rows_of(r["breakdowns"][0]),
            (std::map<std::string, long long>{{"Visita ao cidadão", 2}, {"Visita domiciliar à família", 1},
                                              {"Tipo de visita não informado", 1}}));
  // Visit 4 lies outside the box (latitude 7); newest first.
  ASSERT_EQ(r["points"].size(), 2u);
  EXPECT_EQ(r["points"][0], (json{{"lat", -8.1}, {"lng", -35.0}, {"microarea", "02"}, {"equipe", "Equipe Verde"},
                                  {"desfecho", "Visita realizada"}, {"tipo_visita", "Visita domiciliar à família"}}));
  const json d = an::build_detail(world_->base, "visitas", 1)["record"];
  EXPECT_EQ(d["tipo_visita"], "Visita ao cidadão");
  EXPECT_EQ(d["geo"], (json{{"lat", -8.0512345}, {"lng", -34.9}}));
  // The chosen Equipe Azul does not narrow the options of its own axis, otherwise Equipe Verde
  // could not appear. The typed term is matched without regard to case or its leading space.
  const json opts = an::build_filter_options(world_->base, "visitas", "equipe", "2024-01-01", "2024-12-31",
                                             json{{"equipe", "Equipe Azul"}}, " verde");
  EXPECT_EQ(opts["options"], json::parse(R"([{"label":"Equipe Verde","total":2}])"));
  // An option that no record matches is still listed, with a total of 0, so the user sees the
  // whole set of choices.
  EXPECT_EQ(an::build_filter_options(world_->base, "visitas", "motivo", nullptr, nullptr, nullptr)["options"][0],
            (json{{"label", "Cadastro ou atualização"}, {"total", 0}}));
}

// A flag option counts the records that choosing it finds, under the other
// filters (its own choice does not narrow it), in catalogue order, also
// through the request that reads every breakdown at once.
TEST_F(AnalyticsViews, FlagOptionsCountWhatTheyFind) {
  // This repeats the catalogue order of the axis. The totals passed to counted are paired with it
  // by position, so each list needs exactly six numbers.
  const std::vector<std::string> conduta = {"Consulta agendada", "Cuidado continuado programado",
                                            "Agendamento para grupos", "Agendamento eMulti", "Alta do episódio",
                                            "Manter em observação"};
  auto counted = [&](std::vector<long long> totals) {
    json out = json::array();
    for (std::size_t i = 0; i < conduta.size(); ++i) out.push_back({{"label", conduta[i]}, {"total", totals[i]}});
    return out;
  };
  struct Case {
    json filters;
    json expected;
  };
  // March: attendance 1 is scheduled, 2 scheduled and discharged, 3
  // discharged, 4 neither; UBS Norte holds 3 and 4, the morning 1 and 3. A
  // typed term plays no part on a flag axis.
  const std::vector<Case> cases = {
      {nullptr, counted({2, 0, 0, 0, 2, 0})},
      {json{{"unidade", "UBS Norte"}}, counted({0, 0, 0, 0, 1, 0})},
      {json{{"unidade", "UBS Norte"}, {"conduta", "Consulta agendada"}}, counted({0, 0, 0, 0, 1, 0})},
      {json{{"turno", "Manhã"}}, counted({1, 0, 0, 0, 1, 0})},
  };
  for (const auto& c : cases) {
    // The typed term would match only the discharge option if it were applied; all six options are
    // expected back.
    const json one = an::build_filter_options(world_->base, "atendimento", "conduta", "2024-03-01", "2024-03-31",
                                              c.filters, "alta");
    EXPECT_EQ(one["options"], c.expected) << c.filters.dump();
    // The combined request must agree with the single one for the same filters, since both fill
    // the same option lists.
    const json all = an::build_filter_options_of(world_->base, "atendimento", {"conduta", "encaminhamento", "turno"},
                                                 "2024-03-01", "2024-03-31", c.filters);
    EXPECT_EQ(all["options_by_dimension"]["conduta"], c.expected) << c.filters.dump();
    EXPECT_EQ(all["options_by_dimension"]["encaminhamento"].size(), 7u);
    // Closes the loop: each option is chosen in turn, replacing any earlier choice on the axis,
    // and the report must find as many records as the option promised. With UBS Norte, Alta do
    // episódio promises 1 and finds attendance 3; options with a total of 0 must find nothing.
    for (const auto& o : c.expected) {
      json chosen = c.filters.is_object() ? c.filters : json::object();
      chosen["conduta"] = o["label"];
      EXPECT_EQ(report("atendimento", {{"filters", chosen}})["table"]["total"], o["total"]) << chosen.dump();
    }
  }
}

// The options of an axis that has no value for some records (the procedure
// view's consolidated and individualised axes) hold only the values a filter
// finds again: no group of the records without a value, while the real "Não
// informado" of an individualised procedure without a code stays.
TEST(AnalyticsProcedures, OptionsLeaveOutTheRecordsWithoutAValue) {
  // A database of its own, because these procedure rows would otherwise add to what the shared
  // fixture holds.
  AnalyticsWorld w("_proc");
  w.pec_exec(R"SQL(
INSERT INTO tb_dim_procedimento (co_seq_dim_procedimento, co_proced, ds_proced) VALUES (1, '0301010030', 'Consulta');
INSERT INTO tb_fat_proced_atend_proced (co_seq_fat_proced_atend_proced, co_fat_procedimento, co_dim_tempo,
  co_dim_procedimento) VALUES (1, 1, 20240305, 1), (2, 1, 20240306, NULL), (3, 2, 20240310, 1);
INSERT INTO tb_fat_procedimento (co_seq_fat_procedimento, co_dim_tempo, nr_proc_consdd_pressao_arteria,
  nr_proc_consdd_temperatura, nr_proc_consdd_medicao_peso) VALUES (1, 20240305, 3, NULL, 0), (2, 20240310, 1, 2, NULL);
)SQL");
  // Three individualised rows (two of code 0301010030, one without a code)
  // and three consolidated ones (pressure on both forms, temperature on the second).
  const json individual = json::array({json{{"label", "0301010030 · Consulta"}, {"total", 2}},
                                       json{{"label", "Não informado"}, {"total", 1}}});
  // Totals count forms, not the quantities written on them: pressure has 3 on the first form and 1
  // on the second, which gives 2 and not 4. Weight is 0 on one form and NULL on the other; neither
  // counts as a value, so that option is absent.
  const json consolidated = json::array({json{{"label", "Aferição de pressão arterial"}, {"total", 2}},
                                         json{{"label", "Aferição de temperatura"}, {"total", 1}}});
  const std::vector<std::pair<std::string, json>> axes = {{"procedimento_individualizado", individual},
                                                          {"procedimento_consolidado", consolidated}};
  const json all = an::build_filter_options_of(w.base, "procedimentos",
                                               {"procedimento_individualizado", "procedimento_consolidado"},
                                               "2024-03-01", "2024-03-31", nullptr);
  for (const auto& [axis, expected] : axes) {
    EXPECT_EQ(an::build_filter_options(w.base, "procedimentos", axis, "2024-03-01", "2024-03-31", nullptr)["options"],
              expected) << axis;
    EXPECT_EQ(all["options_by_dimension"][axis], expected) << axis;
    // Each label must work as a filter and find its own total again, including Não informado,
    // which has to match the row whose procedure is NULL.
    for (const auto& o : expected) {
      // The request is built by hand because the fixture's report helper is tied to the shared
      // world.
      an::ReportRequest r;
      r.view = "procedimentos";
      r.start = "2024-03-01";
      r.end = "2024-03-31";
      r.filters = json{{axis, o["label"]}};
      r.include_catalog = false;
      EXPECT_EQ(an::build_report(w.base, r)["table"]["total"], o["total"]) << axis << " " << o.dump();
    }
  }
}

TEST_F(AnalyticsViews, PecAuditCannotBeNarrowedToTeams) {
  const json r = report("auditoria_pec", {{"dimensions", {"origem", "navegador", "categoria_acao"}}});
  // 23:59 of the last day counts, midnight after it does not.
  EXPECT_EQ(r["totals"]["values"]["registros"], 3);
  EXPECT_EQ(rows_of(r["breakdowns"][0]),
            (std::map<std::string, long long>{{"10.0.0.7", 1}, {"Origem não registrada", 2}}));
  EXPECT_EQ(rows_of(r["breakdowns"][1]),
            (std::map<std::string, long long>{{"Chrome", 1}, {"Edge", 1}, {"Não informado", 1}}));
  EXPECT_EQ(rows_of(r["breakdowns"][2]),
            (std::map<std::string, long long>{{"Acesso e permissões", 1}, {"Lista de atendimento", 2}}));
  EXPECT_FALSE(r.contains("message"));
  // Any team scope closes this view, even one naming a team that has records elsewhere. The report
  // answers with zero totals, no rows and a message rather than an error, while the detail gives
  // an empty record.
  const json restricted = report("auditoria_pec", json::object(), std::vector<std::string>{"0000000011"});
  EXPECT_EQ(restricted["totals"]["values"]["registros"], 0);
  EXPECT_EQ(restricted["table"]["rows"], json::array());
  EXPECT_EQ(restricted["message"], "Esta visão não está disponível para usuários restritos a equipes.");
  EXPECT_EQ(an::build_detail(world_->base, "auditoria_pec", 1, std::vector<std::string>{"1"})["record"],
            json::object());
  const json row = report("auditoria_pec")["table"]["rows"][0];
  EXPECT_EQ(row["status"], "Aguardando");
  EXPECT_EQ(row["quem"], "Carla Dias");
}

TEST_F(AnalyticsViews, SchoolHealthReachAndYearlyPeriod) {
  // PSE activities at a valid school: 1, 2, 3 and 6 (4's school is not
  // valid, 5 is in neither axis). Priority: 1 (theme 1), 3 (theme 13), 6
  // (practice 24); not 2 (theme 4, practice 2).
  const json r = report("pse", {{"start", "2024-01-01"}, {"end", "2024-12-31"}, {"dimensions", {"tema", "eixo"}}});
  // The four activities are 1, 2, 3 and 6, three of them priority. Two distinct schools were
  // reached out of the three in the municipality, so repeated activities at one school do not
  // raise the reach.
  EXPECT_EQ(r["totals"]["values"], (json{{"escolas", 2}, {"escolas_prioritarias", 2}, {"escolas_municipio", 3},
                                         {"registros", 4}, {"prioritarias", 3}, {"participantes", 58}}));
  // Themes overlap: the five totals add up to 5 for four activities, because one activity can
  // count under more than one theme. The axes below do not overlap, as an activity with both falls
  // under a label of its own, and they add up to 4.
  EXPECT_EQ(rows_of(r["breakdowns"][0]),
            (std::map<std::string, long long>{{"Alimentação saudável", 1}, {"Cidadania e direitos humanos", 1},
                                              {"Autocuidado de doenças crônicas", 1},
                                              {"Prevenção da violência e cultura da paz", 1}, {"Outros", 1}}));
  EXPECT_EQ(rows_of(r["breakdowns"][1]),
            (std::map<std::string, long long>{{"Educação e saúde", 1}, {"Saúde", 1}, {"Educação", 2}}));
  // With an agreed list, reach counts only the schools on it: 26000002 is the one match, so
  // escolas falls from 2 to 1, and the label of the comparison figure changes to say so.
  const json agreed = report("pse", {{"start", "2024-01-01"}, {"end", "2024-12-31"}, {"pactuadas", {"26000002", "x", "x"}}});
  EXPECT_EQ(agreed["totals"]["values"]["escolas"], 1);
  EXPECT_EQ(agreed["totals"]["values"]["escolas_municipio"], 3);
  EXPECT_EQ(agreed["totals"]["labels"]["escolas_municipio"], "Escolas pactuadas");
  // The collective-activity view keeps only activities from a form.
  EXPECT_EQ(report("atividade_coletiva")["totals"]["values"]["registros"], 5);
}

// Walks the whole catalogue, so a new view or dimension is covered without editing this test. What
// it proves is that PostgreSQL accepts every statement built, with a search term and all joins in
// play; the figures are checked elsewhere. A view with more than 30 dimensions would be refused
// here, given the limit that WindowAndDefaults checks.
TEST_F(AnalyticsViews, EveryViewAnswersEveryDimension) {
  std::vector<std::string> statements;
  an::set_statement_observer([&](const std::string& s, const quorvel::db::Params&) { statements.push_back(s); });
  for (const auto& [key, def] : an::VIEW_DEFS().items) {
    json dims = json::array();
    for (const auto& [dk, d] : def.dimensions.items) dims.push_back(dk);
    json r;
    ASSERT_NO_THROW(r = report(key, {{"dimensions", dims}, {"search", "a"}, {"start", "2024-01-01"},
                                     {"end", "2024-03-31"}})) << key;
    EXPECT_EQ(r["breakdowns"].size(), dims.size()) << key;
    // The __id of a table row is the key that opens its detail, so each listed row must lead to a
    // statement that runs.
    for (const auto& row : r["table"]["rows"]) {
      ASSERT_NO_THROW(an::build_detail(world_->base, key, row["__id"])) << key;
    }
    // A key that matches nothing still runs the detail statement.
    ASSERT_NO_THROW(an::build_detail(world_->base, key, 0)) << key;
    // Uses the first default dimension, so each view must declare at least one.
    ASSERT_NO_THROW(an::build_filter_options(world_->base, key, def.default_dimensions.front(), "2024-01-01",
                                             "2024-03-31", nullptr, "a")) << key;
  }
  an::set_statement_observer({});
  ASSERT_FALSE(statements.empty());
}

// Pins the SQL text of one report, in the order it runs: totals, the breakdown, the table count
// and the page of rows. The comparison is literal, so even a changed space or line break in the
// statement builder needs a matching edit here.
TEST_F(AnalyticsViews, GoldenReportStatements) {
  std::vector<std::string> statements;
  an::set_statement_observer([&](const std::string& s, const quorvel::db::Params&) { statements.push_back(s); });
  report("atendimento", {{"dimensions", {"turno"}}, {"filters", {{"unidade", "UBS Norte"}}}});
  // The observer holds a reference to the local vector, so it is removed before the vector goes
  // out of scope.
  an::set_statement_observer({});
  ASSERT_EQ(statements.size(), 4u);
  // Only joins that a statement needs appear: the unit table is here for the filter, while the
  // shift table joins only in the breakdown. Values travel as parameters, which is why the text
  // shows %s and not UBS Norte.
  EXPECT_EQ(statements[0],
            "SELECT COUNT(*) AS registros, COUNT(DISTINCT fai.co_fat_cidadao_pec) FILTER (WHERE fai.co_fat_cidadao_pec "
            "> 0) AS cidadaos, COUNT(DISTINCT fai.co_dim_profissional_1) AS profissionais, COUNT(DISTINCT "
            "fai.co_dim_unidade_saude_1) AS unidades\n"
            "FROM public.tb_fat_atendimento_individual fai\n"
            "LEFT JOIN public.tb_dim_unidade_saude und ON und.co_seq_dim_unidade_saude = fai.co_dim_unidade_saude_1\n"
            "WHERE fai.co_dim_tempo BETWEEN %s AND %s AND (COALESCE(und.no_unidade_saude, 'Sem unidade')) IN (%s)");
  // The IS NOT NULL condition keeps records without a value from forming a group. Here COALESCE
  // already gives every record a label, so it removes nothing; it matters for axes such as the
  // individualised procedures.
  EXPECT_EQ(statements[1],
            "SELECT (COALESCE(tur.ds_turno, 'Não informado')) AS label, COUNT(*) AS total\n"
            "FROM public.tb_fat_atendimento_individual fai\n"
            "LEFT JOIN public.tb_dim_unidade_saude und ON und.co_seq_dim_unidade_saude = fai.co_dim_unidade_saude_1\n"
            "LEFT JOIN public.tb_dim_turno tur ON tur.co_seq_dim_turno = fai.co_dim_turno\n"
            "WHERE fai.co_dim_tempo BETWEEN %s AND %s AND (COALESCE(und.no_unidade_saude, 'Sem unidade')) IN (%s) AND "
            "(COALESCE(tur.ds_turno, 'Não informado')) IS NOT NULL\n"
            "GROUP BY 1\nORDER BY 2 DESC\nLIMIT 201");
  // A search for the text at position 0 only, that is, a test of how the statement begins.
  EXPECT_EQ(statements[2].rfind("SELECT COUNT(*) AS total\nFROM public.tb_fat_atendimento_individual fai\n", 0), 0u);
  // The id breaks ties between records of the same day; without it, rows could repeat or go
  // missing between pages.
  EXPECT_NE(statements[3].find("ORDER BY fai.co_dim_tempo DESC, fai.co_seq_fat_atd_ind DESC\nLIMIT %s OFFSET %s"),
            std::string::npos);
}

TEST_F(AnalyticsViews, WindowAndDefaults) {
  an::ReportRequest r;
  r.view = "atendimento";
  // This period has 92 days, one more than January to March 2024, which
  // EveryViewAnswersEveryDimension shows to be accepted.
  r.start = "2023-12-31";
  r.end = "2024-03-31";
  EXPECT_THROW(an::build_report(world_->base, r), an::PeriodoForaDaJanela);
  r.search = std::string(201, 'a');
  // The dates are cleared so that the overlong search is the only thing left to refuse. Each step
  // below likewise undoes the previous bad value before setting the next.
  r.start = r.end = nullptr;
  EXPECT_THROW(an::build_report(world_->base, r), quorvel::common::InvalidValue);
  r.search.clear();
  r.dimensions = json::array();
  for (int i = 0; i < 31; ++i) r.dimensions.push_back("turno");  // a key given twice counts twice
  EXPECT_THROW(an::build_report(world_->base, r), quorvel::common::InvalidValue);
  r.dimensions = nullptr;
  // With null dates and dimensions the view's own defaults apply, and the answer reports the
  // window and dimensions it used.
  const json ok = an::build_report(world_->base, r);
  EXPECT_EQ(ok["dimensions"], (json{"faixa_etaria", "unidade", "tipo_atendimento", "turno"}));
  EXPECT_EQ(ok["period"], (json{{"start", an::default_window().first}, {"end", an::default_window().second}}));
  // One entry per view, so adding or removing a view changes this number.
  EXPECT_EQ(ok["catalog"].size(), 16u);
}

TEST(AnalyticsOtherPec, AdaptsToAPecWithoutOptionalColumns) {
  AnalyticsWorld other("_velho");
  // Columns are dropped, which would break the shared database for every other test. The inserted
  // visit gives the view a record to classify once its type column is gone.
  other.pec_exec("ALTER TABLE tb_fat_cad_individual DROP COLUMN st_gerado_automaticamente;"
                 "ALTER TABLE tb_visita_domiciliar_acs DROP COLUMN co_tipo_visita;"
                 "INSERT INTO tb_fat_visita_domiciliar (co_seq_fat_visita_domiciliar, co_dim_tempo, co_fat_cidadao_pec)"
                 " VALUES (1, 20240305, 1);");
  an::ReportRequest r;
  r.start = "2024-03-01";
  r.end = "2024-03-31";
  r.view = "cadastro";
  EXPECT_EQ(an::build_report(other.base, r)["totals"]["values"]["registros"], 0);
  r.view = "visitas";
  r.dimensions = {"alvo"};
  const json v = an::build_report(other.base, r);
  // The visit names citizen 1, yet without a type it counts towards no citizen and falls under the
  // label for an unknown type.
  EXPECT_EQ(v["totals"]["values"]["cidadaos"], 0);
  EXPECT_EQ(v["breakdowns"][0]["rows"], json::parse(R"([{"label":"Tipo de visita não informado","total":1}])"));
}

TEST(AnalyticsOtherPec, ConnectionSettingsRefusals) {
  AnalyticsWorld other("_semconexao");
  // The world's suffix is part of this table's name, so the two must be changed together.
  other.own.exec("UPDATE public.rl_integrador_semconexao SET active = FALSE");
  // A try block instead of EXPECT_THROW, because the message shown to the user is checked too.
  // ADD_FAILURE catches the case where nothing is thrown.
  try {
    an::build_detail(other.base, "atendimento", 1);
    ADD_FAILURE();
  } catch (const quorvel::common::UserError& e) {
    EXPECT_STREQ(e.what(), "Conexão e-SUS APS está inativa para este cliente.");
  }
}

// Compresses a string in one call. Adding 16 to the window bits makes zlib write a gzip wrapper;
// compressBound allows for the smaller zlib wrapper, so the extra 64 bytes leave room for the gzip
// header and trailer and let Z_FINISH complete at once.
std::string gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = in.size();
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.size();
  deflate(&zs, Z_FINISH);
  // The buffer was sized for the worst case, so it is cut to the bytes written; trailing zeros
  // would otherwise be sent as part of the body.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST_F(AnalyticsViews, OutlineFromTheMeshServiceIsCached) {
  // Atomic because the fake server's handler runs on its own threads while the test reads the
  // count and changes the status.
  std::atomic<int> calls{0};
  std::atomic<int> status{200};
  std::string body = gzip(R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":
    {"type":"Polygon","coordinates":[[[-35,-8],[-34.9,-8],[-34.9,-8.1],[-35,-8]]]}}]})");
  std::string path;
  auto server = start_loopback_fake(
      [&](http::Request& req) {
        ++calls;
        path = req.target;
        http::Response res = http::Response::text(body, status.load());
        return res;
      },
      2);
  // Sends the outline download to the fake; it has to be in place before the first outline call.
  ScopedEnv host("QUORVEL_V2_IBGE_MALHA_URL", loopback_base(*server).c_str());
  // A failing answer leaves the map without an outline and stores nothing.
  status = 500;
  EXPECT_EQ(an::territorio::outline("2611606"), json::array());
  status = 200;
  // The report takes the municipality from the fixture data; the path checked below shows which
  // code it asked for. Had the failed answer been stored, this would still be empty.
  const json first = report("visitas")["outline"];
  // The outline is a list of rings whose points keep the GeoJSON order, longitude before latitude,
  // the reverse of the lat and lng keys on the visit points.
  EXPECT_EQ(first, json::parse("[[[-35.0,-8.0],[-34.9,-8.0],[-34.9,-8.1],[-35.0,-8.0]]]"));
  EXPECT_EQ(path, "/api/v3/malhas/municipios/2611606?formato=application/vnd.geo+json&qualidade=minima");
  EXPECT_EQ(report("visitas")["outline"], first);
  EXPECT_EQ(calls.load(), 2);  // the failed call and the first download
  // Valid JSON, but nested 64 deep and not a feature collection; it must give an empty outline and
  // not an error. Another municipality is asked for, since 2611606 is already cached and would not
  // reach the server.
  body = std::string(64, '[') + std::string(64, ']');
  EXPECT_EQ(an::territorio::outline("3550308"), json::array());
  EXPECT_EQ(an::territorio::outline("3550308", false), json::array());
}

}  // namespace
}  // namespace quorvel::testing
