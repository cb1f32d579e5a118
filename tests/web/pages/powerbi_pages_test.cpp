// The Power BI catalogue, choice and report pages over the client's report table.
#include <gtest/gtest.h>

#include <string>

#include "support/web_fixture.hpp"
#include "web/pages/powerbi_pages.hpp"

namespace web = quorvel::web;
using json = nlohmann::ordered_json;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Gives the whole markup of a message page. The tests compare it for equality, so a page that adds
// anything around the notice fails. The message goes in as it is, without escaping.
std::string notice(const std::string& message, const std::string& kind = "warning") {
  return "<div class=\"alert alert-" + kind + " m-3\">" + message + "</div>";
}

class PowerbiPages : public quorvel::testing::WebDatabase {
protected:
  // The table must not exist yet, as the statement has no IF NOT EXISTS. It is created once for
  // the suite and emptied before each test.
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    own_->exec(
        "CREATE TABLE public.powerbi_embed_cidadea (id_embed SERIAL PRIMARY KEY, locatario_id TEXT DEFAULT '', "
        "client_id TEXT DEFAULT '', client_secret TEXT DEFAULT '', group_id TEXT DEFAULT '', active_report INTEGER "
        "DEFAULT 1, active INTEGER DEFAULT 0, report_id TEXT DEFAULT '', dataset_id TEXT, name TEXT DEFAULT '', page "
        "TEXT DEFAULT '', config TEXT DEFAULT '', token TEXT, token_id TEXT, expiration TIMESTAMPTZ)");
  }
  // Restarting the identity makes the first inserted report id 1 in every test. The embed_id
  // values in the expectations depend on this and on the order of the report() calls.
  void SetUp() override { own_->exec("TRUNCATE public.powerbi_embed_cidadea RESTART IDENTITY"); }
  // Puts the same client_secret in every row, so that searching a page for "segredo" shows whether
  // the secret reached the browser.
  static void report(const std::string& name, const std::string& page, int active = 1, const std::string& config = "powerbi_embed") {
    own_->exec("INSERT INTO public.powerbi_embed_cidadea (client_secret, active, name, page, config) VALUES ('segredo', " +
               std::to_string(active) + ", '" + name + "', '" + page + "', '" + config + "')");
  }
  // Access is granted under "Relatorio_Geral" while the menu says "Relatório Geral", so the pages
  // have to match the two across the accent and the blank. "Outro" is in the menu but not granted.
  static json ctx(json query = json::object()) {
    return {{"base_suffix", "_cidadea"},
            {"user_access", {{"Relatorio_Geral", true}}},
            {"menus_powerbi", {{{"page", "Relatório Geral"}, {"config", "powerbi_embed"}},
                               {{"page", "Outro"}, {"config", "powerbi_embed"}}}},
            {"query_params", query}};
  }
};

TEST_F(PowerbiPages, Catalogue) {
  // A context without a base reads as having no reports. The malformed suffix in the next check
  // gives the danger notice, with no exception reaching the caller.
  EXPECT_EQ(web::_render_powerbi_catalog(json::object()),
            notice("Nenhum relatório Power BI ativo está disponível para seu acesso."));
  EXPECT_EQ(web::_render_powerbi_catalog({{"base_suffix", "!!"}}),
            notice("Não foi possível consultar os relatórios do Power BI.", "danger"));
  report("Painel <A>", "Relatório Geral");
  // An empty name is shown as the page's name, and the blanks around the page must not open a
  // second group.
  report("", " Relatório Geral ");
  report("Oculto", "Outro");              // page not granted
  report("Outra config", "Relatório Geral", 1, "powerbi_embed2");
  report("Inativo", "Relatório Geral", 0);
  const std::string page = web::_render_powerbi_catalog(ctx());
  EXPECT_TRUE(has(page, "<h3>Relatório Geral</h3>"));
  // Searches again from just after the first heading; finding nothing proves there is a single
  // group.
  EXPECT_EQ(page.find("<h3>", page.find("<h3>") + 1), std::string::npos);  // one group
  EXPECT_TRUE(has(page, "href=\"./home?page=Relatorio_Geral&amp;config=powerbi_embed&amp;embed_id=1\""));
  EXPECT_TRUE(has(page, "<span>Painel &lt;A&gt;</span>") && has(page, "<span>Relatório Geral</span>"));
  EXPECT_FALSE(has(page, "Oculto") || has(page, "Outra config") || has(page, "Inativo") || has(page, "segredo"));
}

TEST_F(PowerbiPages, ReportPageAndChoice) {
  EXPECT_EQ(web::_render_powerbi_report(ctx()), notice("Nenhum relatório ativo foi encontrado para este cliente."));
  // This inactive row takes id 1 and must count as no report at all. The two active ones below
  // therefore get ids 2 and 3.
  report("Inativo", "Relatório Geral", 0);
  EXPECT_EQ(web::_render_powerbi_report(ctx()), notice("Nenhum relatório ativo foi encontrado para este cliente."));
  report("Cadastro \"</script>", "Relatório Geral");
  report("Visitas", "Relatório Geral");
  EXPECT_EQ(web::_render_powerbi_report(ctx({{"page", "Nada"}})),
            notice("Relatório não encontrado ou sem permissão para esta página."));
  // An embed_id that is not a number is treated as if none was sent. Two reports fit the page, so
  // the answer is the choice page, with a hidden field for report 2.
  const std::string choice = web::_render_powerbi_report(ctx({{"page", "Relatorio_Geral"}, {"embed_id", "x"}}));
  EXPECT_TRUE(has(choice, "id=\"container-previne\"") && has(choice, "<input type=\"hidden\" name=\"embed_id\" value=\"2\">") &&
              has(choice, "<input type=\"hidden\" name=\"page\" value=\"Relatorio_Geral\">"));
  // A number that matches no report is refused, whereas the unreadable "x" above led to the choice
  // page.
  EXPECT_EQ(web::_render_powerbi_report(ctx({{"page", "Relatorio_Geral"}, {"embed_id", "9"}})),
            notice("Relatório selecionado não encontrado."));
  // The id wins over the name: 2 is "Cadastro", although the query also names "Visitas".
  const std::string viewer = web::_render_powerbi_report(ctx({{"page", "Relatorio_Geral"}, {"embed_id", "2"}, {"name", "Visitas"}}));
  EXPECT_TRUE(has(viewer, "var reportName = \"Cadastro \\\"\\u003c/script\\u003e\";var reportEmbedId = 2;"));
  EXPECT_TRUE(has(viewer, "check_token('powerbi_embed', \"_cidadea\", 'load_report')"));
  EXPECT_TRUE(has(viewer, "/js/powerbi.js\"></script>") && !has(viewer, "segredo"));
  // Choosing by name respects letter case: "visitas" finds nothing, while "Visitas" opens report
  // 3.
  const std::string by_name = web::_render_powerbi_report(ctx({{"page", "Relatorio_Geral"}, {"name", "visitas"}}));
  EXPECT_EQ(by_name, notice("Relatório selecionado não encontrado."));
  EXPECT_TRUE(has(web::_render_powerbi_report(ctx({{"page", "Relatorio_Geral"}, {"name", "Visitas"}})), "reportEmbedId = 3;"));
  // A blank becomes a plus sign, and "ç" is written as its two UTF-8 bytes, C3 and A7.
  EXPECT_EQ(web::form_encode("a b&ç"), "a+b%26%C3%A7");
}

}  // namespace
