// The Bolsa Família page: the period shown and remembered, and the shipped
// template assembled for each kind of user.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/store.hpp"
#include "support/web_fixture.hpp"
#include "web/pages/module_renderer.hpp"
#include "web/pages/pbf_page.hpp"
#include "web/pages/pbf_periods.hpp"

namespace web = quorvel::web;
namespace db = quorvel::db;
using json = nlohmann::ordered_json;

namespace {

// Checks which period the page shows and remembers, and the HTML that the shipped template yields
// for an administrator and an ordinary user. The tables and two beneficiary rows are created once
// and shared by the tests, while the settings and the integration table are reset before each one.
// A context from ctx() goes either straight to the period functions or through render_html_module,
// which assembles the whole page. A test that changes the shared beneficiary table has to put it
// back.
class PbfPage : public quorvel::testing::WebDatabase {
protected:
  // The base class goes first because own_, the connection used for the statements below, comes
  // from it.
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    own_->exec(
        "CREATE TABLE public.rl_integrador_cidadea (id_sistema BIGSERIAL PRIMARY KEY, descricao TEXT NOT NULL UNIQUE, "
        "dbname TEXT, active BOOLEAN NOT NULL DEFAULT FALSE, dt_ativacao DATE)");
    // The table starts without the bond and follow-up columns, so the shipped template is also
    // rendered against a table that lacks them.
    own_->exec(
        "CREATE TABLE public.cd_beneficiario_pec_cidadea (id BIGSERIAL PRIMARY KEY, cd_vigencia VARCHAR(6) NOT NULL, "
        "cd_dt_nasc DATE, sexo TEXT, st_obrigatorio BOOLEAN, st_acomp TEXT, motivo_acomp TEXT, st_gestante TEXT, "
        "dt_dum DATE, st_prenatal TEXT, motivo_prenatal TEXT, peso DOUBLE PRECISION, altura DOUBLE PRECISION, "
        "motivo_pesoaltura TEXT, st_vacina TEXT, motivo_vacina TEXT, dt_atualizacao DATE, co_cidadao_master TEXT, "
        "nu_ine TEXT, no_equipe TEXT, nu_cnes TEXT, no_unidade_saude TEXT, nu_micro_area TEXT)");
    // The team name holds angle brackets, an ampersand and quotes, and the unit name holds a
    // closing script tag, so both HTML and script output must escape them. Both rows are mandatory
    // and only the first has an update date.
    own_->exec(
        "INSERT INTO public.cd_beneficiario_pec_cidadea (cd_vigencia, cd_dt_nasc, sexo, st_obrigatorio, st_acomp, "
        "nu_ine, no_equipe, nu_cnes, no_unidade_saude, nu_micro_area, dt_atualizacao) VALUES "
        "('202601', '1980-01-01', 'F', TRUE, 'SIM', '001', 'Equipe <A> & \"B\"', '111', 'UBS </script>', '01', "
        "'2026-03-05'), ('202601', '1990-01-01', 'M', TRUE, NULL, '002', 'Equipe C', '111', 'UBS </script>', '02', "
        "NULL)");
  }
  // The current period is 202601, the one the rows belong to. Emptying the integration table drops
  // both the remembered period and the connection state left by an earlier test.
  void SetUp() override {
    quorvel::settings::set_config_value("current_vigencia", "202601");
    quorvel::settings::set_config_value("current_quad", "Q1.2026");
    own_->exec("DELETE FROM public.rl_integrador_cidadea");
  }
  // A vigencia of "-" leaves the parameter out altogether, which is a different case from an
  // invalid value such as "000000". Levels other than 1 need the menu entry and the access flag to
  // open the page; level 1 is let in without them.
  static json ctx(const std::string& vigencia, int nivel = 1) {
    json c = {{"nivel_de_acesso", nivel}, {"base_suffix", "_cidadea"}, {"query_params", json::object()}};
    if (vigencia != "-") c["query_params"]["vigencia"] = vigencia;
    if (nivel != 1) {
      c["menus_visiveis"] = {{{"page", "PBF_na_Saude"}, {"config", "pbf_saude"}}};
      c["user_access"] = {{"PBF_na_Saude", true}};
    }
    return c;
  }
  quorvel::testing::WebInstall install_;
};

TEST_F(PbfPage, PeriodChoice) {
  struct Case {
    const char* query;
    const char* remembered_before;
    const char* shown;
    const char* remembered_after;
  };
  // An empty remembered_before means nothing is stored beforehand, and an empty remembered_after
  // means the stored value must stay as it was. In the last case "2025021" is rejected, so 202502
  // is shown and is still remembered afterwards.
  const std::vector<Case> cases = {
      {"2025/02", "", "202502", "202502"},     // separators dropped, shown and remembered
      {"000000", "202502", "202502", ""},      // not remembered: the remembered period shown
      {"000000", "", "202601", ""},            // nothing remembered: the current one
      {"-", "202502", "202601", ""},           // no period: the current one even when one is remembered
      {"2025021", "202502", "202502", ""},     // seven digits: not remembered
  };
  for (const auto& c : cases) {
    own_->exec("DELETE FROM public.rl_integrador_cidadea");
    if (*c.remembered_before) web::_pbf_store_vigencia(ctx("-"), c.remembered_before);
    // This call both chooses the period and may store it, so the remembered value is read only
    // after it.
    auto choice = web::pbf_period_choice(ctx(c.query));
    EXPECT_EQ(choice.selected_vigencia, c.shown) << c.query;
    // The shown period must also be the selected option, even for 202502, which has no beneficiary
    // rows.
    EXPECT_NE(choice.options.find("value='" + std::string(c.shown) + "' selected"), std::string::npos) << c.query;
    const std::string after = *c.remembered_after ? c.remembered_after : c.remembered_before;
    // This context has no period of its own, so the value can only come from what was stored.
    EXPECT_EQ(web::_pbf_saved_vigencia(ctx("-")), after) << c.query;
  }
}

TEST_F(PbfPage, ShippedTemplateForEachUser) {
  const std::string admin = web::render_html_module("pbf_saude", ctx("202601", 1));
  const std::string comum = web::render_html_module("pbf_saude", ctx("202601", 2));
  EXPECT_NE(admin.find("pbf-admin-only"), std::string::npos);
  EXPECT_NE(admin.find("<input type='text' class='form-control' value='Preferido' readonly>"), std::string::npos);
  EXPECT_NE(admin.find("id='sslmode' name='sslmode' value='prefer' required>"), std::string::npos);
  // The administrator's blocks must be missing from the HTML itself, not just hidden, since an
  // ordinary user can read the page source.
  EXPECT_EQ(comum.find("pbf-admin-only"), std::string::npos) << comum;
  EXPECT_EQ(comum.find("Conexão da carga PBF"), std::string::npos);
  EXPECT_EQ(comum.find("sslmode"), std::string::npos);
  for (const std::string& page : {admin, comum}) {
    EXPECT_NE(page.find("<input type='hidden' name='page' value='PBF_na_Saude'>"), std::string::npos);
    EXPECT_NE(page.find("<input type='hidden' name='config' value='pbf_saude'>"), std::string::npos);
    EXPECT_EQ(page.find("\"..\""), std::string::npos);
    EXPECT_NE(page.find("<option value='202601' selected>1ª Vigência 2026</option>"), std::string::npos);
    EXPECT_EQ(page.find("== '000000'"), std::string::npos);
    // Inside an option the name is escaped with HTML entities, so its closing script tag stays
    // plain text.
    EXPECT_NE(page.find("<option value='111'>111 - UBS &lt;/script&gt;</option>"), std::string::npos);
    // The date is 2026-03-05, the only update date among the two rows, written day first.
    EXPECT_NE(page.find("Última atualização em: 05/03/2026 (v2.1-b)"), std::string::npos);
    // Both rows are mandatory, so the count is 2, and the category without rows gets no entry.
    EXPECT_NE(page.find("var beneficiarios = {\"Obrigatório\": 2};"), std::string::npos);
    EXPECT_NE(page.find("\"label\": \"Equipe \\u003cA\\u003e \\u0026 \\\"B\\\"\""), std::string::npos);
    EXPECT_EQ(page.find("var pbf_extra = {};"), std::string::npos);
    EXPECT_NE(page.find("<i class=\"fa fa-hands-helping fa-fw ms-0\" aria-hidden=\"true\"></i>"), std::string::npos);
    // No row carries a bond or follow-up: none of their filters is offered.
    EXPECT_EQ(page.find("pbfVinculos"), std::string::npos);
    EXPECT_EQ(page.find("cnes_vinculo"), std::string::npos);
  }
  // The administrator reads whether the load can run, not a checkbox.
  EXPECT_NE(admin.find("<span hidden><input class='form-check-input' type='checkbox' id='active' name='active'></span>"),
            std::string::npos);
  // The integration table is empty here. The text then passes through three states: no row means
  // not configured, a row with active FALSE means inactive, and active TRUE gives "Sim".
  EXPECT_NE(admin.find("Carga ativa: <strong id=\"pbfCargaAtiva\">Não (conexão e-SUS APS não configurada)</strong>"),
            std::string::npos);
  own_->exec("INSERT INTO public.rl_integrador_cidadea (descricao, active) VALUES ('e-SUS APS', FALSE)");
  EXPECT_NE(web::render_html_module("pbf_saude", ctx("202601", 1)).find(">Não (conexão e-SUS APS inativa)</strong>"),
            std::string::npos);
  // Only the flag changes and dbname stays NULL, so the answer does not depend on the database
  // name.
  own_->exec("UPDATE public.rl_integrador_cidadea SET active = TRUE");
  EXPECT_NE(web::render_html_module("pbf_saude", ctx("202601", 1)).find("<strong id=\"pbfCargaAtiva\">Sim</strong>"),
            std::string::npos);
}

// The list's bond and follow-up filters appear one by one as the rows carry
// them; a unit select lists the units of its own column.
TEST_F(PbfPage, BondFiltersFollowTheRows) {
  own_->exec("ALTER TABLE public.cd_beneficiario_pec_cidadea ADD COLUMN cnes_vinculo BIGINT, ADD COLUMN "
             "cnes_vinculo_nome TEXT, ADD COLUMN prof_vinculo TEXT, ADD COLUMN cnes_acomp BIGINT, ADD COLUMN "
             "cnes_acomp_nome TEXT, ADD COLUMN prof_acomp TEXT");
  // Unit 333 is given to the row whose registration unit is 111, so a select built from the wrong
  // column would show the wrong number.
  own_->exec("UPDATE public.cd_beneficiario_pec_cidadea SET cnes_acomp = 333, cnes_acomp_nome = 'UBS <Leste>' WHERE "
             "nu_ine = '001'");
  const std::string page = web::render_html_module("pbf_saude", ctx("202601", 2));
  EXPECT_NE(page.find("id=\"pbfVinculos\""), std::string::npos);
  const auto at = page.find("id=\"cnes_acomp\"");
  // A missing select has to stop the test here, because substr throws when its start is npos.
  ASSERT_NE(at, std::string::npos);
  // Cut down to this one select, because 111 rightly appears elsewhere on the page, among the
  // registration units.
  const std::string select = page.substr(at, page.find("</select>", at) - at);
  EXPECT_NE(select.find("<option value='333'>333 - UBS &lt;Leste&gt;</option>"), std::string::npos) << select;
  EXPECT_EQ(select.find("value='111'"), std::string::npos) << select;  // not the units of the registrations
  EXPECT_NE(page.find("Unidade do acompanhamento"), std::string::npos);
  // The columns behind these three filters exist but hold only NULL, so having the column is not
  // enough for a filter to be offered.
  for (const char* gone : {"Unidade do vínculo", "Profissional do vínculo", "Profissional do acompanhamento"})
    EXPECT_EQ(page.find(gone), std::string::npos) << gone;
  // The table is shared by the whole suite, so the added columns are dropped to give other tests
  // the layout they started with.
  own_->exec("ALTER TABLE public.cd_beneficiario_pec_cidadea DROP COLUMN cnes_vinculo, DROP COLUMN cnes_vinculo_nome, "
             "DROP COLUMN prof_vinculo, DROP COLUMN cnes_acomp, DROP COLUMN cnes_acomp_nome, DROP COLUMN prof_acomp");
}

}  // namespace
