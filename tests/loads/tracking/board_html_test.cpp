// The board's HTML: a task card and a client row written out in full, the
// empty table, the escaping of a hostile client name and the report flags.
#include "loads/tracking/board_html.hpp"

#include <gtest/gtest.h>

namespace l = quorvel::loads;
using nlohmann::ordered_json;

namespace {

// 10/03/2026 12:00:00 in São Paulo (15:00 UTC).
l::Clock board_clock() {
  // The zone is given twice: once to turn the wall time into an instant, once as the zone the
  // clock shows times in. A fixed "now" keeps the next start and the day it falls on the same
  // whenever the test runs.
  return l::fixed_clock(l::from_local(2026, 3, 10, 12, 0, 0, "America/Sao_Paulo"), "America/Sao_Paulo");
}

// The label already holds HTML entities, and the card is expected to show it unchanged, so
// catalogue labels go into the page as markup and not through the escaping used for client names.
// With no scheduler state passed in, the last field decides the next start: 00:01 has gone by at
// 12:00, hence 11/03/2026 00:01:00 in the card.
std::vector<l::TrackingTask> one_task() {
  return {{"producao", "Produ&ccedil;&atilde;o", "fa-layer-group", "producao_scheduler", "00:01"}};
}

}  // namespace

TEST(TrackingHtml, TaskCardWrittenOut) {
  // Runs are keyed by task, and the run's id leads to its client counts. Worked values: 125
  // seconds is 2 * 60 + 5, shown as "2m 05s"; 03:01 UTC is 00:01 local; a null end leaves the
  // "Fim" value empty.
  const ordered_json latest{{"producao",
                             {{"id_execucao", 7},
                              {"status", "partial"},
                              {"periodo", "2026"},
                              {"total_duration_seconds", 125},
                              {"started_at", "2026-03-10T03:01:00Z"},
                              {"finished_at", nullptr}}}};
  // JSON object keys are text, so run 7 is found under "7". The two clients still running do not
  // change the badge: a stored "partial" is shown as it is.
  const ordered_json counts{{"7", {{"success", 3}, {"error", 1}, {"ignored", 0}, {"running", 2}}}};
  // The comparison is exact, so the leading line break, each indent and the trailing spaces before
  // the closing delimiter are part of the expected text; reindenting this literal breaks the test.
  const std::string expected = R"(
            <div class="col-12 col-md-6 col-xl-3">
              <div class="quorvel-task-card p-3">
                <div class="d-flex justify-content-between align-items-start gap-3 mb-3">
                  <div class="d-flex align-items-center gap-2">
                    <span class="quorvel-task-icon"><i class="fa fa-layer-group"></i></span>
                    <div>
                      <h2 class="h6 mb-0">Produ&ccedil;&atilde;o</h2>
                      <small class="text-muted">Pr&oacute;xima execu&ccedil;&atilde;o: 11/03/2026 00:01:00</small>
                      <small class="quorvel-last-period">&Uacute;ltimo per&iacute;odo: <strong>2026</strong></small>
                    </div>
                  </div>
                  <div class="quorvel-task-head-right">
                    <span class="badge text-bg-warning text-dark">Parcial</span>
                    <button type="button" class="rp-btn is-icon quorvel-refresh" data-quorvel-refresh title="Atualizar leitura" aria-label="Atualizar leitura"><i class="fa fa-rotate-right"></i></button>
                  </div>
                </div>
                <div class="row g-2">
                  <div class="col-6"><div class="quorvel-metric"><div class="quorvel-metric-label">Executados</div><div class="quorvel-metric-value">3</div></div></div>
                  <div class="col-6"><div class="quorvel-metric"><div class="quorvel-metric-label">Falhas</div><div class="quorvel-metric-value">1</div></div></div>
                  <div class="col-6"><div class="quorvel-metric"><div class="quorvel-metric-label">Ignorados</div><div class="quorvel-metric-value">0</div></div></div>
                  <div class="col-6"><div class="quorvel-metric"><div class="quorvel-metric-label">Em execu&ccedil;&atilde;o</div><div class="quorvel-metric-value">2</div></div></div>
                </div>
                <div class="border-top mt-3 pt-3 small text-muted">
                  <div class="d-flex justify-content-between gap-2"><span>Tempo total</span><strong class="text-dark">2m 05s</strong></div>
                  <div class="d-flex justify-content-between gap-2"><span>In&iacute;cio</span><strong class="text-dark">10/03/2026 00:01:00</strong></div>
                  <div class="d-flex justify-content-between gap-2"><span>Fim</span><strong class="text-dark"></strong></div>
                </div>
              </div>
            </div>
            )";
  EXPECT_EQ(l::quorvel_render_task_cards(one_task(), latest, counts, board_clock()), expected);

  // no run: empty badge, zeros and dashes
  const std::string none = l::quorvel_render_task_cards(one_task(), ordered_json::object(), ordered_json::object(), board_clock());
  EXPECT_NE(none.find("<span class=\"badge text-bg-light text-dark\">Sem registro</span>"), std::string::npos);
  EXPECT_NE(none.find("<strong>-</strong>"), std::string::npos);
  // Here there is no run at all, so the end is a dash; in the card above a run exists but has not
  // ended, and the same place is empty.
  EXPECT_NE(none.find("<span>Fim</span><strong class=\"text-dark\">-</strong>"), std::string::npos);
  // No tasks give an empty string, without a wrapper or a notice, unlike the client table, which
  // has a text for having no rows.
  EXPECT_EQ(l::quorvel_render_task_cards({}, ordered_json::object(), ordered_json::object(), board_clock()), "");
}

TEST(TrackingHtml, ClientRowWrittenOutWithAHostileName) {
  // The row checks several changes at once. "skipped" becomes "ignored" in the data attribute but
  // keeps its own warning badge; the period loses its spaces in the attribute and becomes
  // 05/03/2026 in the pill; 14:00:00 to 14:01:01 UTC is 61 seconds, "1m 01s". This task has no
  // report flags, so its details still give a dash in that column.
  const ordered_json row{{"tarefa", "lotacoes_ativas"},
                         {"nome", "<img src=x onerror=alert(1)> & 'Sé'"},
                         {"status", "skipped"},
                         {"periodo", " 2026-03-05 "},
                         {"message", "Janela \"encerrada\""},
                         {"started_at", "2026-03-10T14:00:00Z"},
                         {"finished_at", "2026-03-10T14:01:01Z"},
                         {"detalhes", {{"lotacoes_ativas", {{"status", "skipped"}}}}}};
  // Each special character is escaped once: a second pass would turn "&lt;" into "&amp;lt;". The
  // accented letter stays as UTF-8.
  const std::string name = "&lt;img src=x onerror=alert(1)&gt; &amp; &#x27;Sé&#x27;";
  // The escaped name is spliced in at three places: a data attribute, a cell's text and the
  // button's aria-label. Quotes matter in the two attributes, where a raw double quote would end
  // the value early.
  const std::string expected = R"(
            <tr class="quorvel-row-lotacoes" data-quorvel-task="lotacoes_ativas"
                data-quorvel-client=")" + name + R"(" data-quorvel-status="ignored"
                data-quorvel-period="2026-03-05">
              <td><div class="quorvel-cell-content"><span class="quorvel-task-cell"><span class="quorvel-task-marker quorvel-task-lotacoes">LOT</span><span>Lota&ccedil;&otilde;es ativas</span></span></div></td>
              <td><div class="quorvel-cell-content">)" + name + R"(</div></td>
              <td><div class="quorvel-cell-content"><span class="quorvel-period-pill">05/03/2026</span></div></td>
              <td class="quorvel-update-col"><div class="quorvel-cell-content quorvel-flags"><span class="text-muted">-</span></div></td>
              <td><div class="quorvel-cell-content"><span class="badge text-bg-warning text-dark">Ignorado</span></div></td>
              <td><div class="quorvel-cell-content quorvel-message">Janela &quot;encerrada&quot;</div></td>
              <td><div class="quorvel-cell-content">10/03/2026 11:00:00</div></td>
              <td><div class="quorvel-cell-content">10/03/2026 11:01:01</div></td>
              <td><div class="quorvel-cell-content">1m 01s</div></td>
              <td><button type="button" class="quorvel-log-toggle" aria-expanded="false" aria-label="Mostrar log completo de )" +
                               name + R"(, Lota&ccedil;&otilde;es ativas"><i class="fa fa-chevron-right" aria-hidden="true"></i></button></td>
            </tr>
            )";
  EXPECT_EQ(l::quorvel_render_client_rows({row}, l::quorvel_tasks(), board_clock()), expected);
  EXPECT_EQ(l::quorvel_render_client_rows({}, l::quorvel_tasks(), board_clock()), l::EMPTY_CLIENT_ROWS);
  // a task outside the catalogue
  const std::string other = l::quorvel_render_client_rows({ordered_json{{"tarefa", "x<y"}, {"status", "pending"}}},
                                                          l::quorvel_tasks(), board_clock());
  // The key is not in the catalogue, so it stands in for the label and, unlike a catalogue label,
  // must be escaped. The row gets an empty class and the default marker.
  EXPECT_NE(other.find("<tr class=\"\" data-quorvel-task=\"x&lt;y\""), std::string::npos);
  EXPECT_NE(other.find("quorvel-task-default\">-</span><span>x&lt;y</span>"), std::string::npos);
  // The cell just before the button is the duration; a row without times shows a dash there and
  // not "0s".
  EXPECT_NE(other.find("<td><div class=\"quorvel-cell-content\">-</div></td>\n              <td><button"), std::string::npos);
}

TEST(TrackingHtml, ReportFlags) {
  // Only one report has details. The others must still be drawn, which the count of flags below
  // checks.
  const ordered_json c1{{"tarefa", "orvalis360"},
                        {"status", "success"},
                        {"detalhes", {{"c1_mais_acesso", {{"status", "success"}, {"message", "Concluido"}, {"duration_seconds", 125}}}}}};
  const std::string flags = l::quorvel_render_flags("orvalis360", c1, board_clock());
  // The title joins the message and the time with " | ", and the aria-label puts the short label
  // in front. A report without a phase keeps the attribute, with an empty value.
  EXPECT_NE(flags.find("<span class=\"quorvel-flag quorvel-flag-success\" data-quorvel-report=\"c1_mais_acesso\" "
                       "data-quorvel-phase=\"\" title=\"Concluido | Tempo: 2m 05s\" aria-label=\"C1: Concluido | Tempo: "
                       "2m 05s\"><i class=\"fa fa-check\"></i><span class=\"quorvel-flag-label\">C1</span><span "
                       "class=\"quorvel-flag-duration\">2m 05s</span></span>"),
            std::string::npos)
      << flags;
  size_t n = 0;
  // The space after "quorvel-flag" in the searched text keeps the inner label and duration spans,
  // whose classes merely begin with it, out of the count. Moving on by one character after a hit
  // stops the loop from finding the same flag again.
  for (size_t p = 0; (p = flags.find("class=\"quorvel-flag ", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 39u);

  // a load plan leaves the special-team reports it did not ask for out
  const ordered_json planned{{"status", "running"},
                             {"detalhes", {{"cad_acomp", {{"status", "pending"}, {"phase", "queued"}}},
                                           {"p1_mais_acesso", {{"status", "running"}, {"phase", "raw"}}}}}};
  const std::string part = l::quorvel_render_flags("orvalis360", planned, board_clock());
  n = 0;
  for (size_t p = 0; (p = part.find("class=\"quorvel-flag ", p)) != std::string::npos; ++p) ++n;
  // The same task drew 39 flags above, so the plan leaves out 19. Having no details is not enough
  // to be dropped, since 20 flags remain with details for just two reports: r1_mais_acesso goes,
  // while p1_mais_acesso, named in the details, stays.
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(part.find("data-quorvel-report=\"r1_mais_acesso\""), std::string::npos);
  EXPECT_NE(part.find("data-quorvel-report=\"p1_mais_acesso\""), std::string::npos);

  // awaiting its summary, its time read from the message
  const ordered_json awaiting{{"status", "running"},
                              {"detalhes", {{"fiscal", {{"status", "pending"}, {"message", "Resumo local aguardando validação; processado em 1h 5s;"}}}}}};
  const std::string fiscal = l::quorvel_render_flags("tarnel_360", awaiting, board_clock());
  // The stored status is "pending", yet the flag is drawn as a success: the message says the data
  // is processed and the summary is awaited. The phase in the next check is derived too, as the
  // details hold none.
  EXPECT_NE(fiscal.find("quorvel-flag quorvel-flag-success quorvel-flag-awaiting-summary"), std::string::npos) << fiscal;
  EXPECT_NE(fiscal.find("data-quorvel-phase=\"awaiting_summary\""), std::string::npos);
  // There is no duration field, so "1h 5s" is read out of the message. The missing minutes count
  // as zero: 3600 + 5 = 3605 seconds, written "1h 00m 05s".
  EXPECT_NE(fiscal.find("| Tempo de geração dos dados: 1h 00m 05s"), std::string::npos) << fiscal;

  // rows without flags, and a row without details
  EXPECT_EQ(l::quorvel_render_flags("producao", c1, board_clock()), "<span class=\"text-muted\">-</span>");
  // Details that are text and not an object count as no details, and the flag is still drawn,
  // muted and without a duration span.
  const std::string ignored = l::quorvel_render_flags("pbf_saude", ordered_json{{"status", "ignored"}, {"detalhes", "x"}}, board_clock());
  EXPECT_EQ(ignored,
            "<span class=\"quorvel-flag quorvel-flag-muted\" data-quorvel-report=\"pbf_saude\" data-quorvel-phase=\"\" "
            "title=\"Etapa não solicitada ou sem registro nesta execução.\" aria-label=\"PBF: Etapa não solicitada ou "
            "sem registro nesta execução.\"><i class=\"fa fa-xmark\"></i><span class=\"quorvel-flag-label\">PBF</span></span>");
  // 30 February does not exist, so the period is returned as written; a real date such as
  // 2026-03-05 is turned into 05/03/2026.
  EXPECT_EQ(l::quorvel_period_label("lotacoes_ativas", "2026-02-30"), "2026-02-30");
  EXPECT_EQ(l::quorvel_period_label("orvalis360", " Q1.2026 "), "Q1.2026");
  EXPECT_EQ(l::quorvel_period_label("producao", nullptr), "-");
}
