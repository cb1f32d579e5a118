// The load tracking page as the server fills it: the period, task and report
// lists, the clients eligible for a manual load, and the page edits.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "settings/periods.hpp"
#include "settings/store.hpp"
#include "support/web_fixture.hpp"
#include "web/admin/cargas_page.hpp"

namespace quorvel::testing {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The pieces between line feeds, so n feeds give n + 1 lines: "a\nb" gives two, an empty string
// gives one empty line. A list that ended in a line feed would gain an empty last line and fail
// the size checks below.
std::vector<std::string> lines_of(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto end = list.find('\n', start);
    out.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// Counts matches by searching again one character past the last hit, so overlapping ones count
// too: "aa" is found twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Sets the six fields as given, with no check of their ranges.
settings::DateTime at(int y, int mo, int d, int h, int mi, int s) {
  settings::DateTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  return t;
}
// The moment the whole page is filled for. The expected lists follow from it: the quadrimestres
// begin at Q1.2026, the vigências at 202601, and 2026 is the marked production year. Moving it to
// another year means changing those expectations.
const settings::DateTime NOW = at(2026, 3, 15, 10, 20, 30);

// Fixes the clock at NOW for each test. The period lists take the time as an argument, but the
// hydration takes only the page, so its date and lists can be compared with fixed text only
// through the clock.
class CargasPage : public WebDatabase {
protected:
  void SetUp() override {
    settings::set_clock([] { return NOW; });
    // A client's connection is a row in its own table, so dropping both tables starts each test
    // with nobody eligible. The table of "admin" may stay behind, as that client is never counted.
    db::execute("DROP TABLE IF EXISTS public.rl_integrador_cidadea, public.rl_integrador_cidadeb");
  }
  // An empty function takes the fixed clock out again, so that NOW does not reach tests that run
  // later in the same process.
  void TearDown() override { settings::set_clock({}); }
  // The client's "e-SUS APS" row, active or not.
  static void esus_row(const std::string& base, bool active) {
    // A table name cannot be a bound parameter, so the base is joined into the statement; pass
    // only plain suffixes such as "cidadea". IF NOT EXISTS lets a test call this again for the
    // same client.
    db::execute("CREATE TABLE IF NOT EXISTS public.rl_integrador_" + base +
                " (descricao text UNIQUE, active boolean DEFAULT false)");
    // ON CONFLICT needs the UNIQUE on descricao from the statement above; PostgreSQL refuses it
    // otherwise. A second call then switches the one row: false followed by true leaves cidadea
    // with a single, active row.
    db::execute("INSERT INTO public.rl_integrador_" + base +
                    " (descricao, active) VALUES ('e-SUS APS', $1) ON CONFLICT (descricao) DO UPDATE SET active = $1",
                {active});
  }
};

TEST_F(CargasPage, PeriodListsMarkTheCurrentValue) {
  // A stored quadrimestre outside the fixed six goes first; a fixed one is marked in place.
  settings::set_config_value("current_quad", "Q3.2025");
  auto quads = lines_of(web::_quorvel_quad_options(NOW));
  // The six fixed entries run from Q1.2026 to Q3.2027, three for each of the two years. Q3.2025 is
  // none of them, so it is added in front: 6 + 1 = 7, and Q1.2026 moves to index 1.
  ASSERT_EQ(quads.size(), 7u);
  EXPECT_EQ(quads[0], "<option value=\"Q3.2025\" selected>Q3.2025</option>");
  // An entry that is not marked keeps the blank before ">", and the comparisons are exact, so
  // tidying it away in the page code fails here.
  EXPECT_EQ(quads[1], "<option value=\"Q1.2026\" >Q1.2026</option>");
  settings::set_config_value("current_quad", "Q2.2026");
  quads = lines_of(web::_quorvel_quad_options(NOW));
  ASSERT_EQ(quads.size(), 6u);
  EXPECT_EQ(quads[1], "<option value=\"Q2.2026\" selected>Q2.2026</option>");
  EXPECT_EQ(quads[5], "<option value=\"Q3.2027\" >Q3.2027</option>");

  // The value is the year and a two-digit number, so 202502 reads "2ª Vigência 2025". The fixed
  // four run from 202601 to 202702; a stored value outside them makes five, and 202601 brings the
  // list back to four.
  settings::set_config_value("current_vigencia", "202502");
  auto periods = lines_of(web::_quorvel_pbf_vigencia_options(NOW));
  ASSERT_EQ(periods.size(), 5u);
  EXPECT_EQ(periods[0], "<option value=\"202502\" selected>2ª Vigência 2025</option>");
  EXPECT_EQ(periods[4], "<option value=\"202702\" >2ª Vigência 2027</option>");
  settings::set_config_value("current_vigencia", "202601");
  periods = lines_of(web::_quorvel_pbf_vigencia_options(NOW));
  ASSERT_EQ(periods.size(), 4u);
  EXPECT_EQ(periods[0], "<option value=\"202601\" selected>1ª Vigência 2026</option>");

  // No value is stored for this list here: it holds the year before NOW, the year of NOW, marked,
  // and the one after.
  EXPECT_EQ(web::_quorvel_producao_year_options(NOW),
            "<option value=\"2025\" >2025</option>\n<option value=\"2026\" selected>2026</option>\n"
            "<option value=\"2027\" >2027</option>");
  EXPECT_EQ(web::_quorvel_task_options(),
            "<option value=\"orvalis360\">Orvalis 360</option>\n<option value=\"tarnel_360\">Tarnel 360</option>\n"
            "<option value=\"pbf_saude\">VUR id Ovave</option>\n<option value=\"producao\">Produção</option>\n"
            "<option value=\"lotacoes_ativas\">Lotações ativas</option>");
}

TEST_F(CargasPage, ReportListFixedThenRegistryThenAll) {
  auto reports = lines_of(web::_quorvel_report_options());
  // Fixed reports take indexes 0 to 16, registry ones 17 to 31, and "all" closes the list at 32.
  ASSERT_EQ(reports.size(), 17u + 15u + 1u);
  EXPECT_EQ(reports[0], "<option value=\"cad_acomp\">Vinc. acomp. territorial</option>");
  EXPECT_EQ(reports[16], "<option value=\"r1_mais_acesso\">R1 - Mais acesso (eSFR)</option>");
  EXPECT_EQ(reports[17], "<option value=\"r2_cuidado_infantil\">R2 - Cuidado no desenvolvimento infantil pela eSFR</option>");
  EXPECT_EQ(reports[32], "<option value=\"all\">Todos</option>");

  // An installed registry entry whose key is already listed keeps its place and takes the new label.
  web::set_special_report_titles([] {
    return std::vector<std::pair<std::string, std::string>>{{"c4_diabetes", "C4 <novo>"}, {"p1_mais_acesso", "P1"}};
  });
  reports = lines_of(web::_quorvel_report_options());
  // Taken out before the checks, since a failed ASSERT leaves the test at once and the two titles
  // would stay installed for later tests.
  web::set_special_report_titles({});
  // 17 fixed, one new from the registry and "all" make 19: c4_diabetes is already among the fixed
  // ones, so it relabels index 4 instead of adding an entry. Its label also shows that titles are
  // escaped for HTML.
  ASSERT_EQ(reports.size(), 19u);
  EXPECT_EQ(reports[4], "<option value=\"c4_diabetes\">C4 &lt;novo&gt;</option>");
  EXPECT_EQ(reports[17], "<option value=\"p1_mais_acesso\">P1</option>");
}

TEST_F(CargasPage, ManualClientsNeedAnActiveEsusConnection) {
  const std::string none = "<option value=\"\">Nenhum cliente eleg&iacute;vel com conex&atilde;o e-SUS ativa</option>";
  // Here the clients have no connection table at all, which must count as not eligible rather than
  // fail. The next check has the table but an inactive row, with the same outcome.
  EXPECT_EQ(web::_quorvel_manual_client_options(), std::make_pair(none, 0));
  esus_row("cidadea", false);
  EXPECT_EQ(web::_quorvel_manual_client_options().second, 0);

  esus_row("cidadea", true);
  esus_row("cidadeb", true);
  // Cidade B is switched off; the administration client never counts.
  db::execute("UPDATE public.cd_clientes SET ativo = FALSE WHERE base = 'cidadeb'");
  esus_row("admin", true);
  EXPECT_EQ(web::_quorvel_manual_client_options(),
            std::make_pair(std::string("<option value=\"_cidadea\">Cidade A (_cidadea)</option>\n"
                                       "<option value=\"Todos\">Todos</option>"),
                           1));
  // A client without a name is labelled by its suffix; a name of blanks keeps its leading blank.
  db::execute("UPDATE public.cd_clientes SET ativo = TRUE, nome = '' WHERE base = 'cidadeb'");
  auto [list, count] = web::_quorvel_manual_client_options();
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(has(list, "<option value=\"_cidadeb\">_cidadeb (_cidadeb)</option>")) << list;
  // SetUp drops only the connection tables and leaves cd_clientes alone, so the test itself gives
  // cidadeb its name back; the switch was already turned on again above.
  db::execute("UPDATE public.cd_clientes SET nome = 'Cidade B' WHERE base = 'cidadeb'");
}

// Each oddity here feeds a check below: text ahead of an upper-case STYLE tag, one alert that ends
// at its colon and one that goes on, a second manualBase in single quotes, attributes around an
// id, and one script placeholder used twice. Edit it together with those expectations.
const std::string PAGE =
    "<!-- cabeçalho velho --><STYLE>.x{}</STYLE><div id=\"quorvelCargas\">"
    "<small><span id=\"quorvelLastRead\">-\n</span></small>"
    "  <div class=\"alert alert-danger\">N&atilde;o foi poss&iacute;vel carregar o quorvel: </div>\n"
    "<div class=\"alert alert-warning py-2 mb-3\">N&atilde;o foi poss&iacute;vel carregar os clientes para disparo "
    "manual: falhou</div>"
    "<span class=\"badge text-bg-light text-dark\"> cliente(s) dispon&iacute;vel(is)</span>"
    "<select class=\"a\" id=\"manualBase\" name=\"base\"><option>velha</option></select>"
    "<select id='manualBase'><option>segunda</option></select>"
    "<select id=\"manualTask\"></select><select id=\"manualQuad\"></select><select id=\"manualReport\"></select>"
    "<select id=\"c\">__QUORVEL_CURRENT_QUAD_OPTIONS__</select><select>__QUORVEL_CURRENT_VIGENCIA_OPTIONS__</select>"
    "<script>const A = __QUORVEL_QUAD_OPTIONS__; const B = __QUORVEL_QUAD_OPTIONS__; const C = "
    "__QUORVEL_PBF_VIGENCIA_OPTIONS__; const D = __QUORVEL_SAUDE_REPORT_OPTIONS__; const E = "
    "__QUORVEL_PRODUCAO_YEAR_OPTIONS__;</script>"
    "<button type=\"submit\" id=\"manualGenerationButton\" class=\"btn\">Disparar</button></div>";

TEST_F(CargasPage, HydrationFillsThePage) {
  settings::set_config_value("current_quad", "Q1.2026");
  settings::set_config_value("current_vigencia", "202601");
  std::string page = web::_hydrate_quorvel_cargas_template(PAGE);
  // Cut ahead of the style block; the empty danger alert goes, the one with text stays.
  EXPECT_EQ(page.rfind("<STYLE>", 0), 0u);
  EXPECT_FALSE(has(page, "carregar o quorvel"));
  EXPECT_TRUE(has(page, "disparo manual: falhou"));
  EXPECT_TRUE(has(page, "<span id=\"quorvelLastRead\">15/03/2026 10:20:30</span>"));
  // The template's badge has no number, only a blank before the text; the count goes in front of
  // that blank, and 0 is written out like any other.
  EXPECT_TRUE(has(page, "<span class=\"badge text-bg-light text-dark\">0 cliente(s) dispon&iacute;vel(is)</span>"));
  // Only the first list of an id is filled; with nobody eligible it and the button are disabled.
  EXPECT_TRUE(has(page, "<select class=\"a\" id=\"manualBase\" name=\"base\" disabled>\n<option value=\"\">Nenhum"));
  EXPECT_TRUE(has(page, "<select id='manualBase'><option>segunda</option>"));
  EXPECT_TRUE(has(page, "<button type=\"submit\" id=\"manualGenerationButton\" class=\"btn\" disabled>"));
  EXPECT_TRUE(has(page, "<select id=\"manualTask\">\n<option value=\"orvalis360\">Orvalis 360</option>"));
  EXPECT_TRUE(has(page, "<select id=\"manualQuad\">\n<option value=\"Q1.2026\" selected>Q1.2026</option>"));
  EXPECT_TRUE(has(page, "<select id=\"manualReport\">\n<option value=\"cad_acomp\">"));
  // Inside a select the placeholder becomes plain HTML, with no line feed after the tag, unlike
  // the lists filled by id above.
  EXPECT_TRUE(has(page, "<select id=\"c\"><option value=\"Q1.2026\" selected>Q1.2026</option>\n"));
  EXPECT_TRUE(has(page, "<select><option value=\"202601\" selected>1ª Vigência 2026</option>\n"));
  // Script values are JSON string literals, quotes and line ends escaped, accents kept; each occurrence filled.
  const std::string quad_literal = "\"<option value=\\\"Q1.2026\\\" selected>Q1.2026</option>\\n<option value=\\\"Q2.2026\\\" >";
  // The literal begins with its opening quote, so only the constants A and B match and the plain
  // HTML lists do not count.
  EXPECT_EQ(occurrences(page, quad_literal), 2u);
  EXPECT_TRUE(has(page, "const C = \"<option value=\\\"202601\\\" selected>1ª Vigência 2026</option>\\n"));
  EXPECT_TRUE(has(page, "const E = \"<option value=\\\"2025\\\" >2025</option>\\n<option value=\\\"2026\\\" "
                        "selected>2026</option>\\n<option value=\\\"2027\\\" >2027</option>\";"));
  // The placeholders share this prefix, so one check catches any left over, including the report
  // list of constant D, whose content is not compared.
  EXPECT_FALSE(has(page, "__QUORVEL_"));

  // A tag that already carries "disabled" gets no second one; with a client the lists stay enabled.
  const std::string again = web::_hydrate_quorvel_cargas_template(
      "<select id=\"manualBase\" disabled></select><button id=\"manualGenerationButton\" data-disabled=\"1\">x</button>");
  // Nobody is eligible yet, so both tags are due to be disabled. The input already holds the word
  // twice, once within data-disabled, and the count stays at 2: the word anywhere in the tag is
  // enough to leave it alone.
  EXPECT_EQ(occurrences(again, "disabled"), 2u) << again;
  esus_row("cidadea", true);
  // Starts from PAGE again, because the page filled above has no placeholders left to fill.
  page = web::_hydrate_quorvel_cargas_template(PAGE);
  EXPECT_TRUE(has(page, ">1 cliente(s) dispon&iacute;vel(is)</span>"));
  EXPECT_FALSE(has(page, " disabled"));
  EXPECT_TRUE(has(page, "<option value=\"_cidadea\">Cidade A (_cidadea)</option>\n<option value=\"Todos\">Todos</option>"));

  // Nothing to find, nothing changed (a page without a style block is not cut).
  EXPECT_EQ(web::_hydrate_quorvel_cargas_template("<p>sem marcas</p>"), "<p>sem marcas</p>");
}

}  // namespace
}  // namespace quorvel::testing
