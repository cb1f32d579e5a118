// The common filling of module page templates: clock values, placeholders,
// asset paths, script constants, month and period selects and script fixes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/version.hpp"
#include "settings/periods.hpp"
#include "settings/store.hpp"
#include "support/web_fixture.hpp"
#include "web/pages/module_tables.hpp"
#include "web/pages/template_fill.hpp"

namespace web = quorvel::web;
namespace settings = quorvel::settings;
using json = nlohmann::ordered_json;

namespace {

// The fixed hour keeps the moment well away from midnight, so the day asked for is the day the
// page sees.
settings::DateTime day(int y, int m, int d) {
  settings::DateTime t;
  t.year = y;
  t.month = m;
  t.day = d;
  t.hour = 10;
  return t;
}

class TemplateFill : public quorvel::testing::WebDatabase {
protected:
  // Supplies the period used when neither the context nor the query names one; the bare context
  // further down ends up with this Q2.2026.
  void SetUp() override { settings::set_config_value("current_quad", "Q2.2026"); }
  // The clock is set for the whole process. Passing an empty function removes the test's clock so
  // that it does not outlast the test.
  void TearDown() override { settings::set_clock({}); }
  // The lambda captures by copy because it is called after this function has returned, when the
  // parameters no longer exist.
  static void clock(int y, int m, int d) {
    settings::set_clock([=] { return day(y, m, d); });
  }
  // Runs the filling steps in sequence: clock values first, then the four-month period written
  // into the same values, then the general placeholders, the page's own parts and the script
  // fixes. The expectations therefore describe the combined result, not that of a single step.
  static std::string fill(const std::string& key, const std::string& text, const json& ctx) {
    auto v = web::clock_values(key, ctx);
    web::quad_values(v, ctx);
    std::string out = web::fill_placeholders(text, ctx, v);
    out = web::fill_page_specific(out, key, ctx, v);
    return web::final_script_fixes(out, ctx);
  }
};

TEST_F(TemplateFill, ClockValues) {
  // A ctx_year of 0 means that the context carries no current_year.
  struct Case {
    const char* key;
    int y, m, d;
    long long ctx_year;
    const char* year;
    int month;
    const char* start;
    const char* end;
  };
  // For bpai and raas the default is the month before: 15 January 2026 gives month 12 of 2025,
  // even when the context says 2026. The start and end dates still belong to the clock's month.
  // The agenda rows use the clock's own month, and February ends on the 29th in 2024 and on the
  // 28th in 2025.
  const std::vector<Case> cases = {
      {"bpai", 2026, 1, 15, 2026, "2025", 12, "2026-01-01", "2026-01-31"},
      {"raas", 2026, 1, 15, 0, "2025", 12, "2026-01-01", "2026-01-31"},
      {"raas", 2026, 5, 3, 2026, "2026", 4, "2026-05-01", "2026-05-31"},
      {"agenda", 2026, 1, 15, 2026, "2026", 1, "2026-01-01", "2026-01-31"},
      {"agenda", 2024, 2, 10, 0, "2024", 2, "2024-02-01", "2024-02-29"},
      {"agenda", 2025, 2, 10, 0, "2025", 2, "2025-02-01", "2025-02-28"},
  };
  for (const auto& c : cases) {
    clock(c.y, c.m, c.d);
    json ctx = json::object();
    if (c.ctx_year) ctx["current_year"] = c.ctx_year;
    auto v = web::clock_values(c.key, ctx);
    EXPECT_EQ(v.default_year, c.year) << c.key << c.m;
    EXPECT_EQ(v.default_month, c.month) << c.key << c.m;
    EXPECT_EQ(v.month_start, c.start);
    EXPECT_EQ(v.month_end, c.end);
  }
  clock(2026, 3, 1);
  auto v = web::clock_values("agenda", json::object());
  // Each option line is 31 characters long with its line break, so 62 characters cover exactly the
  // first two. The blank before ">" remains when an option is not selected.
  EXPECT_EQ(v.month_options.substr(0, 62), "<option value=\"1\" >01</option>\n<option value=\"2\" >02</option>\n");
  EXPECT_NE(v.month_options.find("<option value=\"3\" selected>03</option>"), std::string::npos);
  // Twelve options joined by eleven line breaks, with none after the last.
  EXPECT_EQ(std::count(v.month_options.begin(), v.month_options.end(), '\n'), 11);
}

TEST_F(TemplateFill, PlaceholdersConstantsAndFixes) {
  clock(2026, 6, 10);
  // The values are chosen to be awkward: a login name that could close a script, a client name
  // with markup and quotes, and a period in lower case that must come out as Q3.2025.
  json ctx = {{"base_suffix", "_cidadea"},  {"id_cliente", 7},          {"nivel_de_acesso", 3},
              {"responsavel", "admin"},     {"nome_login", "</script>"}, {"token", "abc"},
              {"now_br", "10/06/2026 10:00:00"}, {"quad_atual", "q3.2025"}, {"populacao_ibge", 1500},
              {"row", {{"nome", "Cidade <A> & 'B'"}}}};
  // The same kind of value is escaped according to its target: names ending in _HTML__ use
  // entities, those ending in _JSON__ give a script literal. Asset paths change only where the
  // attribute is quoted and has no blanks around "=", so the img and the unquoted link stay.
  // Constants are filled only in their exact blank form, which is why "let CSRF_TOKEN=;" is left
  // alone. Q3 runs from September to December.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"__QUORVEL_CTX_BASE_JSON__", "\"_cidadea\""},
      {"__QUORVEL_CTX_IS_ADMIN_MUNICIPAL_JSON__", "true"},
      {"__QUORVEL_CTX_EQUIPES_PERMITIDAS_JSON__", "{\"restricted\": false, \"ines\": [], \"labels\": {}}"},
      {"__QUORVEL_CTX_CLIENTE_HTML__", "_cidadea"},
      {"__QUORVEL_CTX_CLIENTE_NOME_HTML__", "Cidade &lt;A&gt; &amp; &#x27;B&#x27;"},
      {"__QUORVEL_CTX_USUARIO_JSON__", "\"\\u003c/script\\u003e\""},
      {"x__QUORVEL_GROQ_API_KEY_HTML__x", "xx"},
      {"__QUORVEL_CURRENT_YEAR__", "2026"},
      {"__QUORVEL_APP_VERSION_HTML__", "7.1.0"},
      {"__QUORVEL_NOW_BR__", "10/06/2026 10:00:00"},
      {"__QUORVEL_CURRENT_MONTH_START__|__QUORVEL_CURRENT_MONTH_END__", "2026-06-01|2026-06-30"},
      {"__QUORVEL_QUAD_ATUAL__ __QUORVEL_QUAD_INICIO__ __QUORVEL_QUAD_FIM__", "Q3.2025 2025-09-01 2025-12-31"},
      {"<script src=\"/assets/a.js\"></script><link href='/assets/b.css'><img src = \"/assets/c.png\"><a href=/assets/d>",
       "<script src=\"" + std::string(quorvel::config::ASSET_BASE_PATH) + "/a.js\"></script><link href='" +
           std::string(quorvel::config::ASSET_BASE_PATH) + "/b.css'><img src = \"/assets/c.png\"><a href=/assets/d>"},
      {"const DEFAULT_BASE = ;const DEFAULT_CLIENT_ID = ;const NIVEL_ACESSO = ;",
       "const DEFAULT_BASE = \"_cidadea\";const DEFAULT_CLIENT_ID = \"7\";const NIVEL_ACESSO = 3;"},
      {"const CSRF_TOKEN = ; let CSRF_TOKEN=;", "let CSRF_TOKEN = \"abc\"; let CSRF_TOKEN=;"},
      {"var reportName = ;var cidadao = ;", "var reportName = null;var cidadao = null;"},
      {"value='' id='populacaoIBGE' value=\"\" id=\"populacaoIBGE\"",
       "value='1500' id='populacaoIBGE' value=\"1500\" id=\"populacaoIBGE\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fill("agenda", in, ctx), out) << in;

  // An empty context must still give a page whose scripts parse: a general client name, false for
  // the administrator, the configured period, a population of 0 and an empty text as client id.
  json bare = json::object();
  EXPECT_EQ(fill("agenda", "__QUORVEL_CTX_CLIENTE_NOME_HTML__|__QUORVEL_CTX_IS_ADMIN_MUNICIPAL_JSON__|"
                           "__QUORVEL_QUAD_ATUAL__|value='' id='populacaoIBGE'|const DEFAULT_CLIENT_ID = ;",
                 bare),
            "Cliente atual|false|Q2.2026|value='0' id='populacaoIBGE'|const DEFAULT_CLIENT_ID = \"\";");
}

// The analytics page carries the view catalogue, so its view list is there
// before (and without) a report; a name that could end the script is escaped.
TEST_F(TemplateFill, AnalyticsViewCatalogue) {
  // The catalogue comes from a function registered for the whole process. With none registered the
  // page gets an empty list, which is still valid script.
  const json ctx = {{"base_suffix", "_cidadea"}};
  web::set_inteligencia_view_catalog({});
  EXPECT_EQ(fill("inteligencia_aps", "const IAPS_VISOES = __QUORVEL_INTELIGENCIA_VIEWS_JSON__;", ctx),
            "const IAPS_VISOES = [];");
  web::set_inteligencia_view_catalog([] {
    return json::array({{{"key", "atendimento"}, {"label", "Atendimento individual"}, {"group", "Atendimento"}},
                        {{"key", "x"}, {"label", "</script>"}, {"group", "Outros"}}});
  });
  EXPECT_EQ(fill("inteligencia_aps", "const IAPS_VISOES = __QUORVEL_INTELIGENCIA_VIEWS_JSON__;", ctx),
            "const IAPS_VISOES = [{\"key\": \"atendimento\", \"label\": \"Atendimento individual\", \"group\": "
            "\"Atendimento\"}, {\"key\": \"x\", \"label\": \"\\u003c/script\\u003e\", \"group\": \"Outros\"}];");
  // Unregisters the function, so that tests running later do not find this catalogue.
  web::set_inteligencia_view_catalog({});
}

TEST_F(TemplateFill, PageSelects) {
  clock(2026, 2, 10);
  // quad_atual is present but empty, and that counts as absent: the query's Q1.2025 is used until
  // the context gets a period of its own.
  json ctx = {{"base_suffix", "_cidadea"}, {"quad_atual", ""}, {"query_params", {{"quad", "Q1.2025"}, {"vigencia", "2024/02"}}}};
  // Every empty month option, and the month select of bpai (January of the month before: 01 selected).
  std::string out = fill("bpai", "<option value=\"\" ></option><select id=\"bpaMes\"><option>x</option></select>", ctx);
  // The lone empty option turns into twelve lines with 11 breaks. The bpaMes select has the same
  // 11, plus one after its opening tag and one before its closing tag, hence 13.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 11 + 13);
  EXPECT_NE(out.find("<select id=\"bpaMes\">\n<option value=\"1\" selected>01</option>"), std::string::npos);
  // The four-month select: the context's period, else the query's.
  out = fill("orvalis_360", "<select name=\"q\" ID=\"quad\">\n  <option>old</option>\n</select>", ctx);
  // The blanks and line breaks around the old option survive, and the id is found in capitals and
  // after another attribute.
  EXPECT_EQ(out, "<select name=\"q\" ID=\"quad\">\n  <option value='Q1.2025' selected>Q1.2025</option>\n</select>");
  // Now both sources name a period, and the context's Q3.2025 is used instead of the query's
  // Q1.2025.
  ctx["quad_atual"] = "Q3.2025";
  out = fill("tarnel_360", "<select id='quad'></select>", ctx);
  EXPECT_EQ(out, "<select id='quad'><option value='Q3.2025' selected>Q3.2025</option></select>");
  out = fill("financiamento_aps", "<select id=\"quad\" name=\"quad\"><option>Q9.0000</option></select>", ctx);
  EXPECT_EQ(out, "<select id=\"quad\" name=\"quad\"><option value='Q3.2025' selected>Q3.2025</option></select>");
  // SISREG: dates, the legacy config input and the legacy period block.
  out = fill("esus_sisreg",
             "id=\"sisreg_hoje\" value=\"\" id=\"sisreg_data_inicio\" value=\"\" id=\"sisreg_data_fim\" value=\"\"|"
             "<input type='hidden' name='config' value='\"..\"' />|" +
                 web::legacy_period_block(),
             {{"current_year", 2026}, {"query_params", {{"vigencia", "2024/02"}}}});
  // The period list is built from the current year and the one before. The query's "2024/02" is
  // read as 202402 and, being outside those years, is appended at the end as the selected option.
  // Here the years run newest first, unlike the client's own list, which runs oldest first.
  EXPECT_EQ(out,
            "id=\"sisreg_hoje\" value=\"2026-02-01\" id=\"sisreg_data_inicio\" value=\"2026-02-01\" "
            "id=\"sisreg_data_fim\" value=\"2026-02-28\"|<input type='hidden' name='config' value='pbf_saude'>|"
            "<option value='000000' >Selecione a vigência</option>\n"
            "<option value='202601' >1ª Vigência 2026</option>\n"
            "<option value='202602' >2ª Vigência 2026</option>\n"
            "<option value='202501' >1ª Vigência 2025</option>\n"
            "<option value='202502' >2ª Vigência 2025</option>\n"
            "<option value='202402' selected>2ª Vigência 2024</option>");
}

}  // namespace
