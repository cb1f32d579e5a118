// Integral follow-up through the engine's request handler on a hand-made
// PEC: a C2 generation loaded page by page, published, read as dashboard,
// list and CSV; a C3 page whose excluded pregnancy still counts in the page.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "../c1_c3/c13_world.hpp"
#include "indicators/dispatch/dispatcher.hpp"
#include "indicators/integral/branch.hpp"
#include "indicators/integral/good_practices.hpp"
#include "indicators/integral/schema.hpp"
#include "indicators/integral/special_team_seam.hpp"

using namespace c13;

namespace {

class IntegralWorld : public C13World {
public:
  IntegralWorld() {
    quorvel::db::SchemaMigrationScope scope;
    auto c = quorvel::db::connect();
    quorvel::db::Cursor cur(*c);
    quorvel::indicators::ensure_integral_tables(cur, quorvel::db::safe_base_suffix(base));
    c->commit();
  }

  // A whole generation on the scheduled-load route, each page sending back
  // the state the previous one answered; the last answer.
  quorvel::testing::EngineAnswer load(const std::string& report, int limit) {
    auto a = app("scheduler");
    long long last_id = 0;
    ordered_json state;
    quorvel::testing::EngineAnswer last;
    for (int pages = 1; pages < 20; ++pages) {
      ordered_json body = page(report, last_id, pages == 1 ? 1 : 0, limit);
      if (!state.is_null()) body["state"] = state;
      last = post(*a, "/orvalis360/carga-agendada", body);
      if (last.status != 200) return last;
      last_id = last.body["last_id"].get<long long>();
      state = last.body["state"];
      if (last.body["controle_atualizacao"]["status"] == "success") return last;
    }
    return last;
  }
};

// Q2.2025 ends 31/08/2025, before today, so the cut-off is that day. Davi
// (fact 310, Azul, born 10/01/2024, two years on 10/01/2026) has pentavalent
// doses (identifier 42) on days 0, 20, 45 and 80: the spaced chain 0, 45, 80
// gives 3 doses. "=Eva" (fact 320, Verde, born 01/03/2024) has no record.
void write_children(EngineWorld& w) {
  write_places(w);
  std::string s = citizen(31, {310}, "Davi", "2024-01-10", CNS_ANA, "", 2) +
                  citizen(32, {320}, "=Eva", "2024-03-01", "", CPF_BRUNO, 3) +
                  "INSERT INTO tb_dim_imunobiologico (co_seq_dim_imunobiologico, nu_identificador) VALUES (1, '42');";
  long id = 0;
  for (int day : {20240110, 20240130, 20240224, 20240330}) s += vaccine(++id, 310, day, 1);
  w.pec_exec(s);
}

std::string pregnancy(long id, long cid, const std::string& dum) {
  const std::string n = std::to_string(id);
  return "INSERT INTO tb_prontuario (co_seq_prontuario, co_cidadao) VALUES (" + n + ", " + std::to_string(cid) + ");"
         "INSERT INTO tb_problema_evolucao (co_seq_problema_evolucao, co_situacao_problema, dt_inicio_problema, "
         "co_sequencial_evolucao, co_unico_evolucao) VALUES (" + n + ", 1, '" + dum + "', 1, 'e" + n + "');"
         "INSERT INTO tb_problema (co_seq_problema, co_ciap, co_cid10, co_prontuario, co_ultimo_problema_evolucao, "
         "nu_uuid_problema) VALUES (" + n + ", 1, NULL, " + n + ", " + n + ", 'p" + n + "');"
         "INSERT INTO tb_pre_natal (co_seq_pre_natal, co_problema, dt_ultima_menstruacao, dt_desfecho, "
         "tp_fonte_idade_gestacional) VALUES (" + n + ", " + n + ", '" + dum + "', NULL, 'DUM');";
}

}  // namespace

TEST(IntegralLoad, C2GenerationPublishesAndServesDashboardListAndCsv) {
  IntegralWorld w;
  write_children(w);
  auto last = w.load("c2_acompanhamento_integral", 1);
  ASSERT_EQ(last.status, 200) << last.text;
  EXPECT_EQ(last.body["state"]["data_referencia"], "2025-08-31");
  EXPECT_EQ(w.own_scalar("SELECT status || ':' || published || ':' || total_rows FROM "
                         "orvalis_360_integral_geracoes_mun"),
            "success:true:2");
  // Penta 3; polio, SCR and pneumo missing need 60 days and 132 are left: still possible.
  EXPECT_EQ(w.own_scalar("SELECT count_c2_fv_penta_e || ':' || status_e || ':' || (acoes_sugeridas->4->>'acao') "
                         "FROM orvalis_360_c2_integral_mun WHERE no_cidadao = 'Davi'"),
            "3:ainda_pode_alcancar:Atualizar esquema vacinal pendente (Pólio: 3, SCR/SCRV: 2, Pneumo: 2).");

  auto dash = w.dashboard("c2_acompanhamento_integral");
  ASSERT_EQ(dash.status, 200) << dash.text;
  EXPECT_EQ(dash.body["total_rows"], 2);
  EXPECT_EQ(dash.body["praticas"][4]["ainda_pode_alcancar"], 2);

  auto list = w.nominal("c2_acompanhamento_integral", {{"formData", {{"elegibilidadeForm", "todos"}}}});
  ASSERT_EQ(list.status, 200) << list.text;
  EXPECT_EQ(list.body["recordsFiltered"], 2);
  // The draw counter goes back as the request sent it, past 64 bits too.
  for (const auto& [sent, echoed] : std::vector<std::pair<ordered_json, std::string>>{
           {"7", "7"}, {" +0042 ", "42"}, {"123456789012345678901234567890", "123456789012345678901234567890"}}) {
    auto drawn = w.nominal("c2_acompanhamento_integral", {{"draw", sent}, {"formData", {{"elegibilidadeForm", "todos"}}}});
    ASSERT_EQ(drawn.status, 200) << drawn.text;
    EXPECT_EQ(drawn.text.substr(0, drawn.text.find(',')), "{\"draw\":" + echoed) << sent;
    EXPECT_EQ(drawn.body["recordsFiltered"], 2);
  }

  auto csv = w.nominal("c2_acompanhamento_integral",
                       {{"export_csv", true}, {"formData", {{"elegibilidadeForm", "todos"}}}});
  ASSERT_EQ(csv.status, 200) << csv.text;
  EXPECT_NE(std::string(csv.response.headers.get("Content-Disposition").value_or(""))
                .find("orvalis_360_c2_acompanhamento_integral_"),
            std::string::npos);
  EXPECT_NE(csv.text.find(";'=Eva;"), std::string::npos) << csv.text;  // the formula cell is neutralised
  EXPECT_NE(csv.text.find("Completa 2 anos"), std::string::npos);
}

// The export reads only the columns the file shows, the suggested actions
// as their JSON text: each shape a stored JSONB value can take gives the
// per-practice cells (A to E, the later action of a practice wins) and the
// text of all actions. Davi's statuses are set by hand ("sa" to "se") so
// that his line holds the segment from "Status A" to "Ações sugeridas"; a
// column the table no longer has (pneumo) leaves its cell empty.
TEST(IntegralLoad, C2CsvReadsEveryShapeOfStoredActions) {
  IntegralWorld w;
  write_children(w);
  ASSERT_EQ(w.load("c2_acompanhamento_integral", 1).status, 200);
  const std::string table = "orvalis_360_c2_integral_mun";
  w.own_exec("ALTER TABLE " + table + " DROP COLUMN count_c2_fv_pneumo_e; UPDATE " + table +
             " SET status_a = 'sa', status_b = 'sb', status_c = 'sc', status_d = 'sd', status_e = 'se', "
             "status_praticas = '{\"a\": {\"status\": [1, {\"x\": null}]}}' WHERE no_cidadao = 'Davi'");
  struct Case {
    std::string stored;  // SQL JSONB literal
    std::string cells;   // A;B;C;D;E (the action cells) and the text of all, as the file writes them
  };
  const std::vector<Case> cases = {
      {"'[]'", ";;;;;"},
      {"'null'", ";;;;;"},
      {"'\"\"'", ";;;;;"},
      {"'\"null\"'", ";;;;;"},
      {R"('[{"pratica": "A", "acao": "pesar"}, {"pratica": " e ", "acao": "vacinar"}, {"pratica": "a", "acao": "medir"}]')",
       "medir;;;;vacinar;A: pesar | E: vacinar | A: medir"},
      {R"('[{"pratica": "b", "descricao": "ligar"}, {"acao": "", "texto": "visitar"}, {"pratica": "c", "acao": {"tipo": "x"}}, 7, "", null, {"pratica": "d"}]')",
       ";ligar;\"{\"\"tipo\"\": \"\"x\"\"}\";;;\"B: ligar | visitar | C: {\"\"tipo\"\": \"\"x\"\"} | 7\""},
      {R"('[{"pratica": "c", "acao": null, "descricao": "pesar"}, null, "", "ligar", {"pratica": null, "texto": "visitar"}, {"pratica": "d", "acao": ""}]')",
       ";;pesar;;;C: pesar | ligar | visitar"},
      {R"('[{"pratica": "a", "acao": "pesar", "prazo": 30}]')", "pesar;;;;;A: pesar"},
      {R"('{"pratica": "E", "acao": "vacinar"}')", ";;;;vacinar;E: vacinar"},
      {R"('{"x": {"pratica": "a", "acao": "pesar"}, "y": {"pratica": "b", "acao": "medir"}}')",
       "pesar;medir;;;;A: pesar | B: medir"},
      {R"('"[{\"pratica\": \"b\", \"acao\": \"ligar\"}]"')", ";ligar;;;;B: ligar"},
      {R"('"revisar cadastro"')", ";;;;;revisar cadastro"},
      {"'3'", ";;;;;3"},
  };
  for (const Case& k : cases) {
    w.own_exec("UPDATE " + table + " SET acoes_sugeridas = " + k.stored + "::JSONB WHERE no_cidadao = 'Davi'");
    auto csv = w.nominal("c2_acompanhamento_integral",
                         {{"export_csv", true}, {"formData", {{"elegibilidadeForm", "todos"}}}});
    ASSERT_EQ(csv.status, 200) << csv.text;
    const std::size_t at = csv.text.find(";Davi;");
    ASSERT_NE(at, std::string::npos) << csv.text;
    const std::size_t start = csv.text.rfind('\n', at) + 1;
    const std::string line = csv.text.substr(start, csv.text.find('\n', at) - start);
    // The action cells sit after each status cell; the text of all after the last.
    std::string expected;
    std::size_t from = 0;
    for (const char* status : {"sa", "sb", "sc", "sd", "se"}) {
      const std::size_t end = k.cells.find(';', from);
      expected += std::string(";") + status + ";" + k.cells.substr(from, end - from);
      from = end + 1;
    }
    expected += ";" + k.cells.substr(from) + ";";
    EXPECT_NE(line.find(expected), std::string::npos) << k.stored << "\n" << expected << "\n" << line;
    EXPECT_EQ(line.back(), ';') << line;  // no pneumo column: its cell is empty
  }
}

// A load page's PEC statements are planned from estimates far above what
// they read; compiling them with JIT costs seconds per page. The PEC's
// citizens are read here through a view that fails any statement run with
// JIT on (the database's default turns it on): the generation still loads.
TEST(IntegralLoad, PagesReadThePecWithoutJit) {
  IntegralWorld w;
  write_children(w);
  w.pec_exec("ALTER DATABASE " + w.pec.name() + " SET jit = on;"
             "ALTER TABLE tb_cidadao RENAME TO tb_cidadao_dados;"
             "CREATE FUNCTION sem_jit() RETURNS BOOLEAN LANGUAGE plpgsql VOLATILE AS $$ BEGIN "
             "IF current_setting('jit') = 'on' THEN RAISE EXCEPTION 'leitura com JIT'; END IF; RETURN TRUE; END $$;"
             "CREATE VIEW tb_cidadao AS SELECT * FROM tb_cidadao_dados WHERE sem_jit();");
  auto last = w.load("c2_acompanhamento_integral", 1);
  ASSERT_EQ(last.status, 200) << last.text;
  EXPECT_EQ(w.own_scalar("SELECT status || ':' || published || ':' || total_rows FROM "
                         "orvalis_360_integral_geracoes_mun"),
            "success:true:2");
}

// Q2.2025, cut-off 31/08/2025. Gabi (problem 601) with DUM 01/03/2025 and
// no outcome ends around 20/12/2025; Helena (problem 602) with DUM
// 01/02/2025 had an abortion code (W82): both are read, only Gabi is kept.
TEST(IntegralLoad, C3PageCountsTheExcludedPregnancy) {
  IntegralWorld w;
  write_places(w);
  w.pec_exec(citizen(61, {610}, "Gabi", "1995-03-01", CNS_ANA, "", 2) +
             citizen(62, {620}, "Helena", "1993-04-02", "", CPF_BRUNO, 3) +
             "INSERT INTO tb_ciap (co_seq_ciap, co_ciap, ds_ciap_filtro) VALUES (1, 'W78', 'gravidez');" +
             pregnancy(601, 61, "2025-03-01") + pregnancy(602, 62, "2025-02-01") +
             fai(1, 610, 20250420, 2, 2, 2, 2, "|W78|") + fai(2, 620, 20250301, 2, 2, 3, 2, "|W82|"));
  auto last = w.load("c3_acompanhamento_integral", 1000);
  ASSERT_EQ(last.status, 200) << last.text;
  EXPECT_EQ(last.body["page_rows"], 2);
  EXPECT_EQ(last.body["processed_rows"], 1);
  EXPECT_EQ(w.own_scalar("SELECT no_cidadao || ':' || dt_primeira_consulta || ':' || status_a || ':' || pontos "
                         "FROM orvalis_360_c3_integral_mun"),
            "Gabi:2025-04-20:alcancado:10");
}

// P2 pages come from the special-team cohort reader; a fake stands in for
// it with one pregnancy of a prison team (start 10/01/2025, three
// consultations one per trimester, tests and pressure met): 40 + 20 + 15 = 75.
TEST(IntegralLoad, PrisonTeamPagesComeFromTheCohortReader) {
  IntegralWorld w;
  write_places(w);
  // The engine installs the real reader when its dispatch table is first
  // built; build it before putting the stand-in in its place.
  (void)quorvel::indicators::dispatch_table();
  quorvel::indicators::install_integral_cohort_reader(
      [](quorvel::pec::Cursor&, const std::string&, const std::string& report, quorvel::indicators::Date cutoff,
         std::int64_t last_id, std::int64_t) {
        quorvel::indicators::IntegralCohortPage page;
        page.page_rows = last_id == 0 ? 1 : 0;
        page.last_id = last_id == 0 ? 900 : last_id;
        if (last_id == 0) {
          const ordered_json nominal = {
              {"order_by", 900},        {"co_cidadao", 90},         {"no_cidadao", "Iara"},
              {"quadrimestre", "Q2.2025"}, {"nu_ine", "0000000101"}, {"elegivel_indicador", true},
              {"count_a", 3},           {"count_b", 4},             {"count_d", "3"},
              {"pratica_b_ok", true},   {"pratica_d_ok", 1},
              {"detalhes", {{"inicio_gestacao", "2025-01-10"}, {"consultas_1t", 1}, {"consultas_2t", 1},
                            {"consultas_3t", 1}}}};
          page.linhas.push_back(quorvel::indicators::linha_da_coorte(report, nominal, cutoff));
        }
        return page;
      });
  auto last = w.load("p2_acompanhamento_integral", 1);
  quorvel::indicators::install_integral_publication();  // the real reader again
  ASSERT_EQ(last.status, 200) << last.text;
  EXPECT_EQ(w.own_scalar("SELECT pontos || ':' || pratica_a_ok || ':' || pratica_d_ok || ':' || count_d || ':' || "
                         "status_c FROM orvalis_360_p2_integral_mun WHERE published"),
            "75:true:true:3:ainda_pode_alcancar");
  EXPECT_EQ(w.own_scalar("SELECT total_rows FROM orvalis_360_integral_geracoes_mun WHERE report = "
                         "'p2_acompanhamento_integral'"),
            "1");
}

// R2 follows only the riverside teams: Davi (Ribeirinha, born 10/01/2024)
// is judged at the cut-off 31/08/2025 with no record, so the first visit
// window is lost and the consultations are still possible; Eva (Azul) is
// read but not kept.
TEST(IntegralLoad, RiversideChildCareKeepsOnlyRiversideTeams) {
  IntegralWorld w;
  write_places(w);
  w.pec_exec(citizen(71, {710}, "Davi", "2024-01-10", CNS_ANA, "", 4) +
             citizen(72, {720}, "Eva", "2024-03-01", "", CPF_BRUNO, 2));
  C13World::riverside({"0000000103"});
  auto last = w.load("r2_acompanhamento_integral", 1000);
  ASSERT_EQ(last.status, 200) << last.text;
  EXPECT_EQ(last.body["page_rows"], 2);
  EXPECT_EQ(last.body["processed_rows"], 1);
  EXPECT_EQ(w.own_scalar("SELECT no_cidadao || ':' || status_a || ':' || status_c || ':' || quadrimestre_vinculo || "
                         "':' || avaliado_no_quadrimestre || ':' || (detalhes->'integral'->>'data_corte') "
                         "FROM orvalis_360_r2_integral_mun WHERE published"),
            "Davi:ainda_pode_alcancar:prazo_perdido:Q1.2026:false:2025-08-31");
}
