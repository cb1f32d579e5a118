// The home pages and their building blocks.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "settings/run_recovery.hpp"
#include "support/ended_load.hpp"
#include "support/web_fixture.hpp"
#include "web/pages/home_pages.hpp"

namespace web = quorvel::web;
using json = nlohmann::ordered_json;

namespace {

// Plain substring search, case-sensitive and blind to HTML structure. Needles therefore carry
// enough surrounding markup, such as a closing tag or an attribute, to match one place in the
// page.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(HomeBlocks, KpiCardAndBadge) {
  // Label and detail are both escaped, the detail down to its double quotes, while a value of 0 is
  // printed as 0. With no tone passed, the class attribute keeps its trailing space, which the
  // exact comparison includes.
  EXPECT_EQ(web::_v2_kpi("Clientes <b>", 0, "2 \"x\"", "fa-building-user"),
            "<article class=\"v2-kpi \"><div><span class=\"v2-kpi-label\">Clientes &lt;b&gt;</span><div "
            "class=\"v2-kpi-value\">0</div></div><span class=\"v2-kpi-icon\"><i class=\"fa-solid "
            "fa-building-user\"></i></span><div class=\"v2-kpi-detail\">2 &quot;x&quot;</div></article>");
  // A card given nothing but a title shows every default. Without an href it is an article marked
  // is-disabled, yet its state still reads "Disponível": the state text and the link are decided
  // separately. Three metric slots are filled with dashes even though no metric was given.
  const std::string only_title = web::_v2_module_card({{"title", "T"}});
  EXPECT_EQ(only_title,
            "<article class=\"v2-module is-disabled\" style=\"--module-accent:#174f41\"><div class=\"v2-module-top\"><span "
            "class=\"v2-module-icon\"><i class=\"fa-solid fa-chart-line\"></i></span><span "
            "class=\"v2-module-state\">Disponível</span></div><h3>T</h3><p>Dados e operações do módulo.</p><div "
            "class=\"v2-module-metrics\"><span><strong>—</strong><small>sem dado</small></span><span><strong>—</strong>"
            "<small>sem dado</small></span><span><strong>—</strong><small>sem dado</small></span></div><div "
            "class=\"v2-module-foot\"><span>Sem acesso nesta sessão</span><i class=\"fa-solid "
            "fa-arrow-right\"></i></div></article>");
  // The reverse case: enabled=false changes the state text to "Indisponível", but the href still
  // makes the card a link. rfind with position 0 tests that the string starts with the needle, so
  // a match further in does not count.
  std::string link = web::_v2_module_card({{"href", "?page=users"}, {"enabled", false}});
  EXPECT_EQ(link.rfind("<a class=\"v2-module\" style=\"--module-accent:#174f41\" href=\"?page=users\">", 0), 0u);
  EXPECT_TRUE(has(link, "Indisponível") && has(link, "Abrir área"));
  // clickable=false wins over an href that is present: the card falls back to the disabled
  // article.
  std::string off = web::_v2_module_card({{"href", "?page=users"}, {"clickable", false}});
  EXPECT_EQ(off.rfind("<article class=\"v2-module is-disabled\"", 0), 0u);
  // Five metrics go in and three come out: value 2 sits in the third slot and is drawn, value 3 is
  // dropped. A metric value of 0 is shown as a dash, unlike the 0 of the KPI card above.
  std::string five = web::_v2_module_card(
      {{"metrics", {{{"value", 0}, {"label", "a"}}, {{"value", 1}}, {{"value", 2}}, {{"value", 3}}, {{"value", 4}}}}});
  EXPECT_TRUE(has(five, "<strong>—</strong><small>a</small>") && has(five, "<strong>2</strong>") && !has(five, ">3<"));

  // Known statuses are matched without regard to case, so "SUCCESS" becomes "Concluída". An
  // unknown one keeps its own spelling under the neutral concept ("Pending", "partial"), and null
  // and the empty string share the dash.
  const std::vector<std::pair<json, std::string>> badges = {
      {"SUCCESS", "<span class=\"rp-concept\" data-concept=\"bom\">Concluída</span>"},
      {"running", "<span class=\"rp-concept\" data-concept=\"otimo\">Em execução</span>"},
      {"failed", "<span class=\"rp-concept\" data-concept=\"regular\">Falhou</span>"},
      {"canceled", "<span class=\"rp-concept\" data-concept=\"suficiente\">Cancelada</span>"},
      {"Pending", "<span class=\"rp-concept\" data-concept=\"neutro\">Pending</span>"},
      {"partial", "<span class=\"rp-concept\" data-concept=\"neutro\">partial</span>"},
      {nullptr, "<span class=\"rp-concept\" data-concept=\"neutro\">—</span>"},
      {"", "<span class=\"rp-concept\" data-concept=\"neutro\">—</span>"},
  };
  for (const auto& [status, html] : badges) EXPECT_EQ(web::_v2_load_status_badge(status), html) << status;
  // Thousands take a dot and cents a comma, and the third decimal is rounded: .456 becomes ,46.
  EXPECT_EQ(web::finance_money(1234567.456), "R$ 1.234.567,46");
  // A value that is not a number is written as zero money instead of throwing.
  EXPECT_EQ(web::finance_money("x"), "R$ 0,00");
  EXPECT_EQ(web::finance_money(2755.125), "R$ 2.755,12");  // an exact half goes to the even cent
  // An amount that rounds to zero loses its minus sign. The production note tested at the end of
  // this file does the opposite and keeps "-0,0%".
  EXPECT_EQ(web::finance_money(-0.001), "R$ 0,00");
  // 200 characters with a line break inside, to have whitespace folding and cutting act on the
  // same text; the result must still fill the limit exactly.
  std::string msg(200, 'a');
  msg[10] = '\n';
  EXPECT_EQ(web::_short_text(msg, 90).size(), 90u);
  // A run of blanks and line breaks collapses to one space, and the next case shows that leading
  // and trailing blanks go too.
  EXPECT_EQ(web::_short_text("a  \n b", 90), "a b");
  EXPECT_EQ(web::_short_text("  a \n\t b ", 90), "a b");
  // The limit includes the ellipsis: 87 characters plus three dots make 90. A text of exactly 90
  // is left whole.
  EXPECT_EQ(web::_short_text(std::string(100, 'x'), 90), std::string(87, 'x') + "...");
  EXPECT_EQ(web::_short_text(std::string(90, 'x'), 90), std::string(90, 'x'));
  // With a limit smaller than the ellipsis no text is kept but the three dots still appear, so the
  // result, at 3 characters, is longer than the limit of 2.
  EXPECT_EQ(web::_short_text("abc", 2), "...");
}

// Each test begins with no load run recorded: the suite's database is
// shared, and the runs another test wrote would be told on every home page.
class HomePages : public quorvel::testing::WebDatabase {
protected:
  void SetUp() override {
    // The per-client rows carry the id_execucao of a run, so they are deleted before the runs
    // themselves.
    own_->exec("DELETE FROM public.carga_quorvel_clientes; DELETE FROM public.carga_quorvel_execucoes");
  }
};

// One user context is rendered three times while rows are added in between: first with no runs,
// then with ten runs and three client errors, then with three named tasks on top. Each stage
// builds on the rows of the one before, so their order matters.
TEST_F(HomePages, AdministratorHome) {
  // The access level is the string "1" here, while other contexts in this file give it as a
  // number; both forms have to be understood.
  json admin = {{"nivel_de_acesso", "1"}, {"now_br", "01/02/2026 10:00:00"}};
  std::string page = web::_render_v2_home(admin);
  EXPECT_TRUE(has(page, "Clientes, cargas e acessos em um centro de controle."));
  EXPECT_TRUE(has(page, "<i class=\"fa-solid fa-user-shield\"></i> Administrador"));
  // With no run recorded the alert is the calm one; the same alert must turn critical once the
  // failures below are inserted.
  EXPECT_TRUE(has(page, "v2-action-alert is-ok") && has(page, "Sem incidente crítico aberto"));
  EXPECT_TRUE(has(page, "<td colspan=\"3\" class=\"v2-empty-cell\">Nenhuma execução registrada.</td>"));
  // Card value and detail are matched as one string with the icon between them, so a stray 2
  // elsewhere on the page cannot satisfy the check.
  EXPECT_TRUE(has(page, "<div class=\"v2-kpi-value\">2</div></div><span class=\"v2-kpi-icon\"><i class=\"fa-solid "
                        "fa-building-user\"></i></span><div class=\"v2-kpi-detail\">2 cadastrados</div>"));
  // Three users, all active: "—" over inativos.
  EXPECT_TRUE(has(page, "<strong>3</strong><small>usuários</small></span><span><strong>3</strong><small>ativos</small>"
                        "</span><span><strong>—</strong><small>inativos</small>"));

  // run10 starts now and run1 nine minutes earlier, so a higher number means a newer run. Two rows
  // are special: run9 has an empty status, and run10 failed with a message of 203 characters that
  // opens with a tag, which exercises both escaping and shortening.
  own_->exec("INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, started_at, message) SELECT 'run' || "
             "i, 'Q1', CASE WHEN i = 10 THEN 'failed' WHEN i = 9 THEN '' ELSE 'success' END, now() - (10 - i) * "
             "interval '1 minute', CASE WHEN i = 10 THEN '<b>' || repeat('x ', 100) END FROM generate_series(1, 10) i");
  // The cross join pairs each run with g = 1 to 3, and grouping by g folds that back to three
  // rows, b1 to b3, all tied to the lowest id_execucao. These three errors are the "3 cliente(s)"
  // of the alert.
  own_->exec("INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status) SELECT min(id_execucao), "
             "'t', 'b' || g, 'n', 'error' FROM public.carga_quorvel_execucoes, generate_series(1, 3) g GROUP BY g");
  page = web::_render_v2_home(admin);
  // The two alert states exclude each other: once the critical one is drawn, no "is-ok" may remain
  // anywhere on the page.
  EXPECT_TRUE(has(page, "is-critical") && has(page, "3 cliente(s) com erro hoje") && !has(page, "is-ok"));
  EXPECT_TRUE(has(page, "v2-kpi is-coral"));
  // The table stops at the six newest runs, run10 down to run5.
  EXPECT_TRUE(has(page, "run10") && has(page, "run5") && !has(page, "run4<"));
  // run10 is not among the tasks with a display name, and its stored status is shown as it is. The
  // named tasks of the next test read "Falhou" and "Em execução" instead.
  EXPECT_TRUE(has(page, "<span class=\"v2-status is-failed\">failed</span>"));
  // The empty status of run9 gets a class of its own and a dash, so the cell is not left blank.
  EXPECT_TRUE(has(page, "<span class=\"v2-status is-unknown\">—</span>"));
  // The message is shortened and escaped, and the dots close the cell: the cut must not fall
  // inside an entity such as &lt;.
  EXPECT_TRUE(has(page, "&lt;b&gt;x x") && has(page, "...</td>"));
  // Position in the text stands for row order: the newest run comes first.
  EXPECT_LT(page.find("run10"), page.find("run9"));

  // The tasks of the load tracking board by their names, each period on a line of its own and readable.
  own_->exec("INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, started_at) VALUES "
             "('pbf_saude', '202602', 'success', now() + interval '1 minute'), "
             "('lotacoes_ativas', '2026-03-05', 'success', now() + interval '2 minute'), "
             "('orvalis360', 'Q3.2026', 'running', now() + interval '3 minute')");
  // The three added runs start one to three minutes in the future, so they lead the table. Six
  // rows are then orvalis360, lotacoes_ativas, pbf_saude, run10, run9 and run8, which is why run10
  // can still be checked.
  page = web::_render_v2_home(admin);
  // The period is worded by its shape: 202602 becomes "2ª Vigência 2026" and 2026-03-05 becomes
  // 05/03/2026, while Q3.2026 is already readable and stays.
  EXPECT_TRUE(has(page, "<tr data-tarefa=\"pbf_saude\"><td><strong>PBF na Saúde</strong><small>2ª Vigência 2026</small>"));
  EXPECT_TRUE(has(page, "<tr data-tarefa=\"lotacoes_ativas\"><td><strong>Lotações ativas</strong><small>05/03/2026</small>"));
  EXPECT_TRUE(has(page, "<tr data-tarefa=\"orvalis360\"><td><strong>Orvalis 360</strong><small>Q3.2026</small>"));
  // A task without a display name falls back to its stored name, and its period to the stored
  // text.
  EXPECT_TRUE(has(page, "<tr data-tarefa=\"run10\"><td><strong>run10</strong><small>Q1</small>"));
}

// A run left "running" by a process that has ended (killed: its key free, no
// sign of life for a minute) is told on the administrator's home as the load
// board tells it, failed in the words of an ended process and not counted as
// running; the run of a live process stays running, three hours silent or
// frozen with its key's session ended while its page is under way.
TEST_F(HomePages, AdministratorHomeTellsARunWhoseProcessEndedAsTheBoardDoes) {
  // An assertion that ends the test here, since the verdicts below on silent processes mean
  // nothing without this condition.
  ASSERT_TRUE(quorvel::testing::own_database_up_past(quorvel::settings::PROCESS_SILENT_SECONDS));
  quorvel::testing::RunOfAProcess live("orvalis360", "Q1.2026", "_a", "c1_mais_acesso");
  quorvel::testing::RunOfAProcess killed("pbf_saude", "202601", "_b", "pbf_saude");
  live.signed_seconds_ago(1);
  live.silent_for_hours(3);  // silent on a big PEC: its process alone tells
  killed.signed_seconds_ago(60);
  killed.end_process();
  // frozen past the bound of its sign of life while the server ended its key's
  // session: the page it has under way keeps a session of it open
  quorvel::testing::RunOfAProcess frozen("tarnel_360", "Q1.2026", "_c", "fiscal");
  // Kept in a named variable so that it lives to the end of the test. A discarded result would be
  // destroyed at once, before the page is rendered.
  const auto page_under_way = frozen.page_session("tarnel_360", "Resumo");
  frozen.signed_seconds_ago(20);
  // If the session of the key had not really ended, the frozen case would be no different from the
  // live one and would prove nothing, so the test stops.
  ASSERT_TRUE(frozen.key_session_ended());
  const std::string page = web::_render_v2_home({{"nivel_de_acesso", "1"}, {"now_br", "01/02/2026 10:00:00"}});
  // Cuts out one task's row, from its opening tag to the next closing one, so that the status of
  // one run cannot satisfy a check on another. A missing row gives an empty string, which makes
  // the check fail and prints nothing after it.
  auto row_of = [&](const std::string& task) {
    const size_t at = page.find("<tr data-tarefa=\"" + task + "\">");
    return at == std::string::npos ? std::string() : page.substr(at, page.find("</tr>", at) - at);
  };
  EXPECT_TRUE(has(row_of("orvalis360"), "<span class=\"v2-status is-running\">Em execução</span>")) << row_of("orvalis360");
  const std::string ended = row_of("pbf_saude");
  EXPECT_TRUE(has(ended, "<span class=\"v2-status is-error\">Falhou</span>")) << ended;
  EXPECT_TRUE(has(ended, "Execucao interrompida: o processo da carga terminou sem registrar o fim")) << ended;
  EXPECT_TRUE(has(row_of("tarnel_360"), "<span class=\"v2-status is-running\">Em execução</span>")) << row_of("tarnel_360");
  // Three runs were left running but two are counted: the live and the frozen one. The killed run
  // must leave the count as well as change its label.
  EXPECT_TRUE(has(page, "2 em execução")) << page;
}

// Level 2 takes the same entry point to the client home. No module is granted and no load is
// recorded, so each block has to show its own empty state.
TEST_F(HomePages, ClientHomeWithoutModules) {
  json ctx = {{"nivel_de_acesso", 2}, {"cliente", "Cidade <A>"}, {"current_year", 2026},
              {"menus_quorvelamento", json::array()}};
  // Fourteen menus, Menu_0 to Menu_13, are two more than the list shows: it ends with Menu 11, the
  // twelfth. Underscores in the page name are printed as spaces.
  for (int i = 0; i < 14; ++i) ctx["menus_quorvelamento"].push_back({{"page", "Menu_" + std::to_string(i)}});
  std::string page = web::_render_v2_home(ctx);
  EXPECT_TRUE(has(page, "<h1>Cidade &lt;A&gt;</h1>"));
  EXPECT_TRUE(has(page, "sem permissão da Inteligência APS") && has(page, "sem permissão do Orvalis 360") &&
              has(page, "sem permissão do Financiamento APS"));
  EXPECT_TRUE(has(page, "<span class=\"rp-ribbon-label\">Orvalis 360</span><span class=\"rp-ribbon-value\">Indisponível"));
  EXPECT_TRUE(has(page, "Requer Inteligência APS") && has(page, "Requer Orvalis 360") && has(page, "Requer Financiamento APS"));
  // Without data the accent is neutral and no metric bar is drawn, so an empty tile does not look
  // like a measured zero.
  EXPECT_TRUE(has(page, "--rp-accent: var(--concept-neutro)") && !has(page, "rp-metric-bar"));
  EXPECT_TRUE(has(page, "<li><span>Menu 11</span>") && !has(page, "Menu 12"));
  // The payload keeps all its keys with zero or empty values when there is no funding data, so a
  // script reading it finds the same shape. The text comparison also fixes the key order.
  EXPECT_TRUE(has(page, "\"finance\": {\"paid\": 0, \"optimum\": 0, \"gap\": 0, \"achieved\": 0, \"period\": \"\", "
                        "\"teams\": 0, \"conceptCounts\": {}}"));
  EXPECT_TRUE(has(page, "Nenhuma carga registrada para este município ainda."));
  // No NUL character may slip into the page from the strings it is joined from.
  EXPECT_EQ(std::count(page.begin(), page.end(), '\0'), 0);
  // No module menu at all: every card reads "Sem menu".
  EXPECT_TRUE(has(page, "<strong>Sem menu</strong><small>acesso</small>") && !has(page, "Sem permissão"));
}

// The period chosen at the top: coverage and funding found only another
// period's figures (their sources fall back to the latest one), so the page
// says the chosen period has no data instead of showing those figures.
TEST_F(HomePages, ChosenPeriodWithoutDataSaysSo) {
  // Replaces the data sources with fixed answers, so the test controls which period the figures
  // belong to without touching the database.
  web::HomeSources fake;
  // Answers with Q3.2026 whatever was asked, as a source does that falls back to its latest
  // period. The page has to compare this period with the chosen one by itself.
  fake.executive = [](const json&, int year, bool, bool) {
    return json{{"year", year},
                {"production", json::object()},
                {"coverage", {{"population", 200}, {"updated", 100}, {"late", 10}, {"registered", 110},
                              {"teams", json::array({{{"label", "Equipe Azul"}, {"updated", 100}, {"late", 10},
                                                      {"total", 110}, {"freshness", 90.9}}})},
                              {"coveragePct", 55.0}, {"freshnessPct", 90.9}, {"available", true}, {"period", "Q3.2026"}}},
                {"pipeline", json::object()}};
  };
  fake.finance = [](const json&) {
    return json{{"snapshot", {{"period", "Q3.2026"}, {"updated_at", "2026-12-01T10:00:00"}}},
                {"projection", {{"rows", json::array({json::object()})}, {"paid_total", 1000}, {"optimum_total", 2000},
                                {"gap_total", 1000}, {"achieved_pct", 50.0}, {"concept_counts", json::object()}}}};
  };
  web::set_home_sources(fake);
  // The sources are shared by the whole process. A destructor puts the default ones back even when
  // a test ends early on an assertion or an exception, so the next test does not read these fixed
  // figures.
  struct Restore {
    ~Restore() { web::set_home_sources({}); }
  } restore;
  // Level 1 would lead to the administrator's home through _render_v2_home; the loop calls the
  // client page directly instead. The two visible menus are what opens the coverage and funding
  // blocks.
  json ctx = {{"nivel_de_acesso", 1}, {"cliente", "Cidade A"}, {"current_year", 2026},
              {"menus_visiveis", json::array({{{"page", "Orvalis_360"}, {"config", "orvalis_360"}},
                                              {{"page", "Financiamento_APS"}, {"config", "financiamento_aps"}}})}};
  struct Case {
    std::string chosen;
    bool missing;
  };
  // Q2.2026 differs from the sources' Q3.2026 and counts as missing, Q3.2026 matches, and an empty
  // choice accepts whatever period the sources give.
  for (const Case& c : {Case{"Q2.2026", true}, Case{"Q3.2026", false}, Case{"", false}}) {
    ctx["quad_atual"] = c.chosen;
    const std::string page = web::_render_v2_client_home(ctx);
    // The needles name Q2.2026 literally and are compared with c.missing, so each line checks both
    // directions: present in the first case, absent in the other two.
    EXPECT_EQ(has(page, "id=\"v2PeriodoSemDados\">Não há dados de Q2.2026 para este município"), c.missing) << c.chosen;
    EXPECT_EQ(has(page, "<span class=\"rp-metric-note\">sem dados em Q2.2026</span>"), c.missing) << c.chosen;
    EXPECT_EQ(has(page, "is-money\">Sem dados</strong>"), c.missing) << c.chosen;
    EXPECT_EQ(has(page, "Sem dados do financiamento em Q2.2026."), c.missing) << c.chosen;
    // Another period's figures appear only when that period is the chosen one (or none is).
    EXPECT_EQ(has(page, "Q3.2026 · 90,9% com cadastro em dia"), !c.missing) << c.chosen;
    EXPECT_EQ(has(page, "R$ 1.000,00"), !c.missing) << c.chosen;
    EXPECT_EQ(has(page, "Equipe Azul"), !c.missing) << c.chosen;
  }
}

// Funding figures of the chosen period drawn beside a territory's tile that
// has none of it: the page never says the period has no data; the tile says
// so for itself. Figures the funding source calls partial carry its words
// beside them (the tile, the funding line, the card, the chart's payload);
// a failed read of the load state says that instead; a complete period none.
TEST_F(HomePages, FundingFiguresOfThePeriodAreNeverToldAsNoDataAndSayWhenPartial) {
  struct Restore {
    ~Restore() { web::set_home_sources({}); }
  } restore;
  // The three load states differ in "parcial": true here, null when the state could not be read,
  // false when the period is complete.
  const json partial = {{"parcial", true},
                        {"relatorios_pendentes", json::array({{{"report", "cad_acomp"}, {"label", "Vinculo e acompanhamento"}}})},
                        {"aviso", "Resultados parciais: relatório de Q2.2026 ainda não carregado: Vinculo e acompanhamento."},
                        {"resumo", "Resultados parciais: 1 relatório de Q2.2026 não carregado"}};
  const json failed = {{"parcial", nullptr},
                       {"relatorios_pendentes", json::array()},
                       {"aviso", "Não foi possível consultar a situação da carga do Orvalis 360: os valores podem ser parciais."},
                       {"resumo", "Situação da carga do Orvalis 360 indisponível"},
                       {"erro", "Não foi possível consultar a situação da carga do Orvalis 360: os valores podem ser parciais."}};
  const json complete = {{"parcial", false}, {"relatorios_pendentes", json::array()}, {"aviso", ""}, {"resumo", ""}};
  const json ctx = {{"nivel_de_acesso", 2}, {"cliente", "Cidade A"}, {"current_year", 2026}, {"quad_atual", "Q2.2026"},
                    {"user_access", {{"Orvalis_360", true}, {"Financiamento_APS", true}}},
                    {"menus_visiveis", json::array({{{"page", "Orvalis_360"}, {"config", "orvalis_360"}},
                                                    {{"page", "Financiamento_APS"}, {"config", "financiamento_aps"}}})}};
  for (const json& carga : {partial, failed, complete}) {
    web::HomeSources fake;
    // Coverage answers with Q1.2026 while Q2.2026 is chosen, so the territory tile has no data of
    // its own. Funding, below, does match the chosen period.
    fake.executive = [](const json&, int year, bool, bool) {
      return json{{"year", year},
                  {"production", json::object()},
                  {"coverage", {{"registered", 110}, {"freshnessPct", 90.9}, {"available", true}, {"period", "Q1.2026"}}},
                  {"pipeline", json::object()}};
    };
    // Captures carga by value: the installed source stays in place until Restore runs, after the
    // list the loop walks over is gone.
    fake.finance = [carga](const json&) {
      return json{{"snapshot", {{"period", "Q2.2026"}, {"updated_at", "2026-08-01T10:00:00"}}},
                  {"projection", {{"rows", json::array({json::object()})}, {"paid_total", 8000}, {"optimum_total", 8000},
                                  {"gap_total", 0}, {"achieved_pct", 100.0}, {"concept_counts", {{"otimo", 1}}}}},
                  {"carga", carga}};
    };
    web::set_home_sources(fake);
    const std::string page = web::_render_v2_client_home(ctx);
    // True for the partial and the failed state, so a failed read is announced through the same
    // elements as partial figures, with its own words.
    const bool told = carga != complete;
    SCOPED_TRACE(carga.dump());
    EXPECT_FALSE(has(page, "v2PeriodoSemDados"));
    EXPECT_FALSE(has(page, "Não há dados de"));
    EXPECT_TRUE(has(page, "<span class=\"rp-metric-note\">sem dados em Q2.2026</span>"));
    EXPECT_TRUE(has(page, "is-money\">R$ 8.000,00</strong>"));
    EXPECT_TRUE(has(page, "Q2.2026 · 100,0% do teto no Ótimo"));
    // For the complete state the notice text is empty, so the needle becomes an empty paragraph.
    // Its absence shows that the element is left out altogether, not drawn blank.
    EXPECT_EQ(has(page, "<p class=\"rp-notice is-warning\" role=\"note\" id=\"v2FinanceParcial\">" +
                            carga["aviso"].get<std::string>() + "</p>"),
              told);
    EXPECT_EQ(has(page, "id=\"v2FinanceParcialResumo\">" + carga["resumo"].get<std::string>() + "</span>"), told);
    EXPECT_EQ(has(page, "<span class=\"v2-module-state\">Resultados parciais</span>"), told);
    // The chart's figures travel as JSON inside a script element; the text between its tags is cut
    // out and parsed, so the values are compared as data and not as formatting.
    const std::string open = "<script id=\"v2ExecutiveData\" type=\"application/json\">";
    const auto from = page.find(open);
    ASSERT_NE(from, std::string::npos);
    const auto to = page.find("</script>", from);
    const json finance = json::parse(page.substr(from + open.size(), to - from - open.size()))["finance"];
    // The payload holds a plain boolean: the null "parcial" of the failed read arrives as true.
    EXPECT_EQ(finance["parcial"], told);
    EXPECT_EQ(finance["relatorios_pendentes"], told ? carga["relatorios_pendentes"] : json::array());
  }
}

// Figures whose last load failed over a whole earlier one (the funding
// source's words): the page says the last load failed and the time of the
// load the figures are from (18:56), never "Resultados parciais", "não
// carregado" or the time the overall row was rebuilt after the failure (19:09).
TEST_F(HomePages, FundingFiguresWhoseLastLoadFailedSayItWithTheTimeOfTheirWholeLoad) {
  struct Restore {
    ~Restore() { web::set_home_sources({}); }
  } restore;
  const std::string notice = "Erro na última carga de Q1.2027 (Vinculo e acompanhamento): os valores são os da última "
                             "carga concluída, em 03/01/2027 18:56.";
  // "parcial" is false and the partial texts are empty, while the error fields are filled. The
  // page must keep the two conditions apart and show just the error marks.
  const json carga = {{"parcial", false}, {"relatorios_pendentes", json::array()}, {"aviso", ""}, {"resumo", ""},
                      {"relatorios_com_erro", json::array({{{"report", "cad_acomp"}, {"label", "Vinculo e acompanhamento"}}})},
                      {"ultima_carga_concluida", "03/01/2027 18:56"},
                      {"aviso_erro", notice},
                      {"resumo_erro", "Erro na última carga · última carga concluída em 03/01/2027 18:56"}};
  const json ctx = {{"nivel_de_acesso", 2}, {"cliente", "Cidade A"}, {"current_year", 2027}, {"quad_atual", "Q1.2027"},
                    {"user_access", {{"Orvalis_360", true}, {"Financiamento_APS", true}}},
                    {"menus_visiveis", json::array({{{"page", "Orvalis_360"}, {"config", "orvalis_360"}},
                                                    {{"page", "Financiamento_APS"}, {"config", "financiamento_aps"}}})}};
  web::HomeSources fake;
  fake.executive = [](const json&, int year, bool, bool) {
    return json{{"year", year}, {"production", json::object()}, {"coverage", json::object()}, {"pipeline", json::object()}};
  };
  // updated_at holds 19:09, the moment the row was rebuilt. The ribbon checked below must take its
  // time from ultima_carga_concluida instead, 18:56.
  fake.finance = [carga](const json&) {
    return json{{"snapshot", {{"period", "Q1.2027"}, {"updated_at", "2027-01-03T19:09:00-03:00"}}},
                {"projection", {{"rows", json::array({json::object()})}, {"paid_total", 96000}, {"optimum_total", 96000},
                                {"gap_total", 0}, {"achieved_pct", 100.0}, {"concept_counts", {{"otimo", 1}}}}},
                {"carga", carga}};
  };
  web::set_home_sources(fake);
  const std::string page = web::_render_v2_client_home(ctx);
  EXPECT_TRUE(has(page, "<p class=\"rp-notice is-error\" role=\"note\" id=\"v2FinanceErroCarga\">" + notice + "</p>"));
  EXPECT_TRUE(has(page, "id=\"v2FinanceErroResumo\">Erro na última carga · última carga concluída em 03/01/2027 "
                        "18:56</span>"));
  EXPECT_TRUE(has(page, "<span class=\"v2-module-state\">Erro na última carga</span>"));
  EXPECT_TRUE(has(page, "<span class=\"rp-ribbon-value\">03/01/2027 18:56</span>"));
  EXPECT_TRUE(has(page, "is-money\">R$ 96.000,00</strong>"));
  // "v2FinanceParcial" is also the beginning of the id v2FinanceParcialResumo, so this one needle
  // rules out both partial elements.
  for (const char* never : {"Resultados parciais", "não carregado", "19:09", "v2FinanceParcial"})
    EXPECT_FALSE(has(page, never)) << never;
}

// The production tile's note keeps the sign of the change: a drop too small
// for one decimal still reads as a drop.
TEST_F(HomePages, ProductionChangeKeepsItsSign) {
  struct Restore {
    ~Restore() { web::set_home_sources({}); }
  } restore;
  const json ctx = {{"nivel_de_acesso", 1}, {"cliente", "Cidade A"}, {"current_year", 2026},
                    {"menus_visiveis", json::array({{{"page", "Inteligencia_APS"}, {"config", "inteligencia_aps"}}})}};
  // The sign comes from the number before rounding: -0.04 gives "-0,0%" and 0.04 gives "+0,0%",
  // and even a negative zero keeps its minus. A null change means there is nothing to compare with
  // and gets a sentence instead.
  const std::vector<std::pair<json, std::string>> cases = {
      {0.0, "+0,0% sobre o mês anterior"},      {-0.0, "-0,0% sobre o mês anterior"},
      {-0.04, "-0,0% sobre o mês anterior"},    {0.04, "+0,0% sobre o mês anterior"},
      {-12.34, "-12,3% sobre o mês anterior"}, {133.3, "+133,3% sobre o mês anterior"},
      {nullptr, "primeiro mês com carga"},
  };
  for (const auto& [delta, note] : cases) {
    web::HomeSources fake;
    // The init capture makes a copy of delta; C++17 does not let a lambda capture a structured
    // binding by its bare name.
    fake.executive = [delta = delta](const json&, int year, bool, bool) {
      // Two months are given in every case, the null one included, so the "primeiro mês" note
      // follows from deltaPct and not from the number of months.
      return json{{"year", year},
                  {"production", {{"total", 300}, {"months", json::array({json::object(), json::object()})},
                                  {"deltaPct", delta}, {"available", true}}},
                  {"coverage", json::object()},
                  {"pipeline", json::object()}};
    };
    web::set_home_sources(fake);
    const std::string page = web::_render_v2_client_home(ctx);
    EXPECT_TRUE(has(page, "<span class=\"rp-metric-note\">" + note + "</span>")) << delta.dump() << " " << note;
  }
}

}  // namespace
