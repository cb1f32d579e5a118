// The client's remembered PBF period, the first day of a period and the
// option lists of the period selects.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "settings/store.hpp"
#include "support/web_fixture.hpp"
#include "web/pages/pbf_periods.hpp"

namespace web = quorvel::web;
namespace db = quorvel::db;
using json = nlohmann::ordered_json;

namespace {

class PbfPeriods : public quorvel::testing::WebDatabase {
protected:
  // Only the _cidadea table is created, so _cidadeb stands throughout for a client that has none.
  // The seeded 'e-SUS APS' row shares the table with the remembered period, which lets the tests
  // check that storing a period adds or changes one row and leaves the other alone.
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    own_->exec(
        "CREATE TABLE IF NOT EXISTS public.rl_integrador_cidadea (id_sistema BIGSERIAL PRIMARY KEY, descricao TEXT NOT "
        "NULL UNIQUE, host TEXT, port INTEGER, sslmode TEXT, dbname TEXT, username TEXT, password TEXT, active BOOLEAN "
        "NOT NULL DEFAULT FALSE, dt_ativacao DATE)");
    own_->exec("INSERT INTO public.rl_integrador_cidadea (descricao) VALUES ('e-SUS APS') ON CONFLICT DO NOTHING");
  }
  // Deletes just the period row. The seeded row stays, and RememberedPeriod counts on it when it
  // expects two rows in all.
  void SetUp() override { own_->exec("DELETE FROM public.rl_integrador_cidadea WHERE descricao = 'VIGENCIA_PBF'"); }
  static json ctx(const std::string& base) { return {{"base_suffix", base}}; }
};

TEST_F(PbfPeriods, RememberedPeriod) {
  EXPECT_EQ(web::_pbf_saved_vigencia(json::object()), "");
  // Without a base_suffix there is no table to write to, and the call must return quietly: an
  // exception here would fail the test.
  web::_pbf_store_vigencia(json::object(), "202602");
  EXPECT_EQ(web::_pbf_saved_vigencia(ctx("_cidadeb")), "");  // no integration table
  web::_pbf_store_vigencia(ctx("_cidadeb"), "202602");
  // None of these may be stored. "000000" is the value of the "Selecione a vigência" option,
  // "20260" is a digit short, and "2026-02" is refused on storing although _pbf_vigencia_inicio
  // accepts that form.
  for (const char* bad : {"000000", "20260", "2026-02", ""}) web::_pbf_store_vigencia(ctx("_cidadea"), bad);
  EXPECT_EQ(web::_pbf_saved_vigencia(ctx("_cidadea")), "");

  web::_pbf_store_vigencia(ctx("_cidadea"), "202602");
  auto row = db::fetch_one(
      "SELECT dbname, active, dt_ativacao = CURRENT_DATE AS hoje FROM public.rl_integrador_cidadea WHERE descricao = "
      "'VIGENCIA_PBF'");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["dbname"], "202602");
  EXPECT_EQ((*row)["active"], false);
  EXPECT_EQ((*row)["hoje"], true);
  // Moves the date back so that the next store can tell an update from a fresh insert: dbname
  // becomes 202701 while dt_ativacao keeps 2026-01-01.
  own_->exec("UPDATE public.rl_integrador_cidadea SET dt_ativacao = DATE '2026-01-01' WHERE descricao = 'VIGENCIA_PBF'");
  web::_pbf_store_vigencia(ctx("_cidadea"), "202701");
  row = db::fetch_one("SELECT dbname, dt_ativacao::text AS d FROM public.rl_integrador_cidadea WHERE descricao = 'VIGENCIA_PBF'");
  EXPECT_EQ((*row)["dbname"], "202701");
  EXPECT_EQ((*row)["d"], "2026-01-01");
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.rl_integrador_cidadea")->at("n"), 2);

  // Reading is more lenient than storing. A separator already in the table is dropped, so
  // '2026/02' is read as "202602", and a NULL is read as no period.
  own_->exec("UPDATE public.rl_integrador_cidadea SET dbname = '2026/02' WHERE descricao = 'VIGENCIA_PBF'");
  EXPECT_EQ(web::_pbf_saved_vigencia(ctx("_cidadea")), "202602");
  own_->exec("UPDATE public.rl_integrador_cidadea SET dbname = NULL WHERE descricao = 'VIGENCIA_PBF'");
  EXPECT_EQ(web::_pbf_saved_vigencia(ctx("_cidadea")), "");
  // A malformed suffix throws, unlike a missing one or a missing table, which both give an empty
  // text.
  EXPECT_THROW(web::_pbf_saved_vigencia(ctx("!!")), std::invalid_argument);
}

TEST_F(PbfPeriods, StartOfAPeriod) {
  // Period 01 starts on 1 January and 02 on 1 July. A third period, a short text and an empty one
  // give an empty date instead of an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"202601", "2026-01-01"}, {"202602", "2026-07-01"}, {"2026-02", "2026-07-01"},
      {"202603", ""},           {"20261", ""},            {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(web::_pbf_vigencia_inicio(in), out) << in;
}

TEST_F(PbfPeriods, OptionLists) {
  // The newer period is inserted first, yet the list below comes out oldest first.
  own_->exec(
      "INSERT INTO public.pbf_saude_controle (base, vigencia, etapa, status) VALUES ('_cidadea', '202601', 'ACOMP', "
      "'success'), ('_cidadea', '202502', 'ACOMP', 'success') ON CONFLICT DO NOTHING");
  // The selected 202602 has no control row. It is added to the list all the same, in its sorted
  // place.
  EXPECT_EQ(web::_pbf_options_for_client(ctx("_cidadea"), "202602"),
            "<option value='202502' >2ª Vigência 2025</option>\n"
            "<option value='202601' >1ª Vigência 2026</option>\n"
            "<option value='202602' selected>2ª Vigência 2026</option>");
  // A selected value that is no real period also stays in the list, under the prompt's label, and
  // sorts to the front.
  EXPECT_EQ(web::_pbf_options_for_client(ctx("_cidadea"), "000000"),
            "<option value='000000' selected>Selecione a vigência</option>\n"
            "<option value='202502' >2ª Vigência 2025</option>\n"
            "<option value='202601' >1ª Vigência 2026</option>");
  // _cidadeb has no control rows, so its list falls back to this setting. With no base at all, as
  // in the second check below, the setting is not offered.
  quorvel::settings::set_config_value("current_vigencia", "202501");
  EXPECT_EQ(web::_pbf_options_for_client(ctx("_cidadeb"), ""), "<option value='202501' >1ª Vigência 2025</option>");
  EXPECT_EQ(web::_pbf_options_for_client(json::object(), "<'x"), "<option value='&lt;&#x27;x' selected>Selecione a vigência</option>");
  EXPECT_EQ(web::_quad_options_for_client(ctx("_cidadeb"), "orvalis_360", "Q2.2026"),
            "<option value='Q2.2026' selected>Q2.2026</option>");
  // The selected value is merged in, the repeated Q1.2026 appears once, and the year sorts before
  // the number: Q3.2025 precedes Q1.2026, which a plain text sort would reverse.
  EXPECT_EQ(web::_period_option_values("Q2.2026", {"Q1.2026", "Q3.2025", "Q1.2026"}),
            (std::vector<std::string>{"Q3.2025", "Q1.2026", "Q2.2026"}));
  // SetUp clears only the remembered period, so these rows would otherwise outlast the test.
  own_->exec("DELETE FROM public.pbf_saude_controle");
}

}  // namespace
