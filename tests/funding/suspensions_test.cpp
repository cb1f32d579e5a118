// Team suspensions: the hypothesis catalogue, the save with its stale mark of
// the overall payloads, the read-back, and the lock the save shares with the
// rebuild of an overall payload.
#include "funding/suspensions.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "funding/freshness.hpp"
#include "support/funding_world.hpp"

namespace fin = quorvel::funding;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;

namespace {

// Gives every test the same three overall payloads: Q1.2025 stored under both "_cidade" and
// "cidade", and Q2.2025 under "_cidade" alone. Setting regra_versao to 0 is how a save marks a
// payload stale, so tests tell marked rows from untouched ones by reading that member back.
class FundingSuspensions : public quorvel::testing::FundingDb {
protected:
  void SetUp() override {
    FundingDb::SetUp();
    cliente("cidade");
    geral("_cidade", "Q1.2025", {{"regra_versao", 10}, {"equipes", Json::array()}}, "2025-05-01 10:00+00");
    // Stored without regra_versao, so a 0 read back later can only have been written by the save.
    geral("cidade", "Q1.2025", {{"equipes", Json::array()}}, "2025-05-01 10:00+00");
    geral("_cidade", "Q2.2025", {{"regra_versao", 10}}, "2025-05-01 10:00+00");
  }
  // Turns the outcome of a save into text: the message of the invalid_argument, or "" when the
  // save went through. An accepted call really writes, so it changes what rows() counts
  // afterwards. Other exceptions pass through and fail the test.
  static std::string refusal(const Json& competencia, const Json& codigo) {
    try {
      fin::finance_save_suspensao("cidade", "0001", competencia, codigo);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  }
  static long long rows() {
    return db::fetch_one("SELECT count(*) AS n FROM public.orvalis_360_suspensao")->at("n").get<long long>();
  }
};

TEST_F(FundingSuspensions, SavingMarksTheQuadrimestreStaleUnderBothBaseForms) {
  // The base comes with its underscore and the team with spaces around it; the row read below
  // holds plain "cidade" and "0001".
  const Json answer = fin::finance_save_suspensao("_cidade", " 0001 ", "2025-03", "total_sisab", "ana");
  EXPECT_EQ(answer, (Json{{"codigo", "total_sisab"},
                          {"percentual", 100},
                          {"motivo", "3 competências consecutivas sem envio de informação de produção ao Sisab."}}));
  EXPECT_EQ(stored("_cidade", "Q1.2025")["regra_versao"], 0);
  EXPECT_EQ(stored("cidade", "Q1.2025")["regra_versao"], 0);  // the member is added where it was missing
  // March belongs to Q1, so the payload of Q2 keeps its version.
  EXPECT_EQ(stored("_cidade", "Q2.2025")["regra_versao"], 10);
  const auto row = db::fetch_one("SELECT base, nu_ine, competencia, percentual::text AS p, definido_por"
                                 " FROM public.orvalis_360_suspensao");
  EXPECT_EQ((*row)["base"], "cidade");
  EXPECT_EQ((*row)["nu_ine"], "0001");
  EXPECT_EQ((*row)["competencia"], "2025-03");
  EXPECT_EQ((*row)["p"], "100.00");
  EXPECT_EQ((*row)["definido_por"], "ana");

  // The same month without the hyphen makes a second row, not an update of "2025-03": the map
  // below holds both keys. The spaces around the code are dropped.
  fin::finance_save_suspensao("cidade", "0001", "202503", "  prop_75_duplas ");
  const Json map = fin::finance_suspensoes("_cidade");
  EXPECT_EQ(map["0001"]["2025-03"]["tipo"], "total");
  EXPECT_EQ(map["0001"]["202503"]["percentual"], 75.0);
  EXPECT_EQ(map["0001"]["202503"]["tipo"], "proporcional");

  // Puts every payload back to 10, so that the 0 checked next can come only from the removal.
  own->exec("UPDATE public.orvalis_360_geral_cache SET payload = payload || '{\"regra_versao\": 10}'");
  EXPECT_EQ(fin::finance_save_suspensao("cidade", "0009", "2025-04", ""), (Json{{"removida", true}}));
  EXPECT_EQ(stored("_cidade", "Q1.2025")["regra_versao"], 0);  // marked although no row existed
  // A null code removes just like an empty one, and only under the exact spelling given: "202503"
  // goes, "2025-03" stays, which leaves one row.
  EXPECT_EQ(fin::finance_save_suspensao("cidade", "0001", "202503", nullptr), (Json{{"removida", true}}));
  EXPECT_EQ(rows(), 1);
}

// A null month or one without digits counts as not informed, while digits in a wrong shape or a
// month outside 01 to 12 count as invalid. Codes are matched with their case, and "total" is a
// tipo of the catalogue, not a code.
TEST_F(FundingSuspensions, RefusesBadCompetenciasAndCodesWithoutWriting) {
  const struct {
    Json competencia, codigo;
    std::string message;
  } casos[] = {
      {"2025-13", "total_sisab", "Competência inválida."},
      {"2025-00", "total_sisab", "Competência inválida."},
      {"2025-3", "total_sisab", "Competência inválida."},
      {"03/2025", "total_sisab", "Competência inválida."},
      {"março", "total_sisab", "Base, equipe ou competência não informada."},
      {nullptr, "total_sisab", "Base, equipe ou competência não informada."},
      {"2025-03", "TOTAL_SISAB", "Hipótese de suspensão inválida."},
      {"2025-03", "total", "Hipótese de suspensão inválida."},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.competencia.dump() + " " + c.codigo.dump());
    EXPECT_EQ(refusal(c.competencia, c.codigo), c.message);
  }
  // A refusal comes before any effect: neither a row nor a stale mark is left.
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(stored("_cidade", "Q1.2025")["regra_versao"], 10);
  // An empty code asks for a removal, yet a base or team that is blank once cleaned is still
  // refused.
  EXPECT_THROW(fin::finance_save_suspensao("___", "1", "2025-03", ""), std::invalid_argument);
  EXPECT_THROW(fin::finance_save_suspensao("cidade", "  ", "2025-03", ""), std::invalid_argument);

  // Accepted forms. Four saves leave three rows: 1999-05, 2025/03 and 2025-03, the last written
  // twice.
  EXPECT_EQ(refusal("1999-05", "total_imediata"), "");
  EXPECT_EQ(refusal("2025/03", "total_imediata"), "");
  EXPECT_EQ(refusal("2025-03-15", "total_imediata"), "");  // kept as 2025-03
  EXPECT_EQ(refusal("2025-03", "total_sisab"), "");        // the same row
  EXPECT_EQ(rows(), 3);
}

TEST_F(FundingSuspensions, ReadsBackStoredRowsPreferringTheStoredPercentage) {
  // Inserted directly, to get rows of shapes the save does not produce. A stored 0 falls back to
  // the catalogue (prop_75_duplas reads 75), a stored 50 wins over the catalogue's 100, and an
  // unknown code keeps its own number with empty motivo and tipo. Rows with a blank team or month
  // are left out, as is the other client.
  own->exec(
      "INSERT INTO public.orvalis_360_suspensao (base, nu_ine, competencia, codigo, percentual) VALUES"
      " ('cidade', '0001', '2025-01', 'prop_75_duplas', 0),"
      " ('_cidade', '0001', '2025-02', 'total_sisab', 50),"
      " ('cidade', '0002', ' 202503 ', 'antigo', 0),"
      " ('cidade', '0003', '202504', 'antigo', 30),"
      " ('cidade', '  ', '202505', 'total_sisab', 100),"
      " ('cidade', '0004', ' ', 'total_sisab', 100),"
      " ('outra', '0001', '2025-01', 'total_sisab', 100)");
  const Json expected = {
      {"0001",
       {{"2025-01", {{"codigo", "prop_75_duplas"}, {"percentual", 75.0}, {"motivo", fin::SUSPENSAO_POR_CODIGO("prop_75_duplas")->motivo}, {"tipo", "proporcional"}}},
        {"2025-02", {{"codigo", "total_sisab"}, {"percentual", 50.0}, {"motivo", fin::SUSPENSAO_POR_CODIGO("total_sisab")->motivo}, {"tipo", "total"}}}}},
      {"0002", {{"202503", {{"codigo", "antigo"}, {"percentual", 0.0}, {"motivo", ""}, {"tipo", ""}}}}},
      {"0003", {{"202504", {{"codigo", "antigo"}, {"percentual", 30.0}, {"motivo", ""}, {"tipo", ""}}}}},
  };
  // ordered_json compares members in order; parsing both sides into plain json makes the order of
  // teams and months irrelevant.
  EXPECT_EQ(nlohmann::json::parse(fin::finance_suspensoes("cidade").dump()), nlohmann::json::parse(expected.dump()));
  EXPECT_EQ(fin::finance_suspensoes("%%"), Json::object());
}

TEST(FundingSuspensionCatalogue, HypothesesAndQuadrimestresOfAMonth) {
  std::vector<std::string> codes;
  // to_string prints "25" only for an integer percentage; a floating type would give "25.000000"
  // and break the match.
  for (const auto& h : fin::SUSPENSAO_HIPOTESES()) codes.push_back(h.codigo + ":" + std::to_string(h.percentual) + ":" + h.tipo);
  EXPECT_EQ(codes, (std::vector<std::string>{"prop_25_aux_acs:25:proporcional", "prop_50_med_enf:50:proporcional",
                                             "prop_50_aux_e_acs:50:proporcional", "prop_75_duplas:75:proporcional",
                                             "total_sisab:100:total", "total_duplicidade:100:total",
                                             "total_imediata:100:total"}));
  // Compares addresses: the lookup hands out the catalogue's own entry, not a copy.
  EXPECT_EQ(fin::SUSPENSAO_POR_CODIGO("total_sisab"), &fin::SUSPENSAO_HIPOTESES()[4]);
  // Covers the edges of the four-month periods, in both spellings: April still falls in Q1 and May
  // opens Q2, August closes Q2 and September opens Q3.
  const std::pair<const char*, const char*> months[] = {
      {"2025-03", "Q1.2025"}, {"202504", "Q1.2025"}, {"202505", "Q2.2025"}, {"2025-08", "Q2.2025"},
      {"202509", "Q3.2025"}, {"2025-12", "Q3.2025"}};
  for (const auto& [competencia, quad] : months) EXPECT_EQ(fin::suspensao_quadrimestre(competencia), quad);
  EXPECT_THROW(fin::suspensao_quadrimestre("202513"), std::invalid_argument);
}

// A rebuild that started before a suspension is saved must not leave the
// quadrimestre looking current: the save waits for the rebuild's lock and
// marks the rebuilt payload stale after it.
TEST_F(FundingSuspensions, ASaveDuringARebuildWaitsAndItsMarkSurvives) {
  // Version 9 instead of 10 makes the payload outdated, so the refresh really builds and reaches
  // the hold.
  geral("_cidade", "Q1.2025", {{"regra_versao", 9}, {"equipes", Json::array()}}, "2025-05-01 10:00+00");
  std::promise<void> building;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  // Runs inside the build and keeps it there until go is set. A promise can be set only once, so
  // the hook must be cleared before a second build.
  engine->hold = [&building, released] {
    building.set_value();
    released.wait();
  };
  const Json row = {{"quadrimestre", "Q1.2025"}, {"payload", {{"regra_versao", 9}}}, {"assinatura", {}},
                    {"updated_at", "2025-05-01T10:00:00+00:00"}};
  auto rebuild = std::async(std::launch::async, [&] { return fin::_finance_refresh_geral_cache("_cidade", row); });
  // The save may start only once the build is under way; otherwise it could finish first and the
  // test would prove nothing about waiting.
  building.get_future().wait();

  std::atomic<bool> saved{false};
  auto save = std::async(std::launch::async, [&] {
    fin::finance_save_suspensao("cidade", "0001", "2025-02", "total_sisab");
    saved = true;
  });
  // Time enough for a save that nothing blocks to finish and set the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(saved.load()) << "the save did not wait for the rebuild";
  go.set_value();
  const Json rebuilt = rebuild.get();
  save.get();
  EXPECT_EQ(rebuilt["payload"]["regra_versao"], 10);
  EXPECT_FALSE(rebuilt.contains("geral_refresh_error"));
  // The rebuild returned version 10 but the table holds 0, so the mark was written after the
  // rebuilt payload. In the opposite order the 10 would have covered it.
  EXPECT_EQ(stored("_cidade", "Q1.2025")["regra_versao"], 0);
  EXPECT_EQ(rows(), 1);

  // The next rebuild finds the mark and builds again, now with the suspension.
  engine->hold = nullptr;
  // The row passed in still says 9 while the table says 0; the second build counted below shows
  // the refresh did not take the payload as current.
  fin::_finance_refresh_geral_cache("_cidade", row);
  EXPECT_EQ(engine->taken().size(), 2u);
  EXPECT_EQ(stored("_cidade", "Q1.2025")["regra_versao"], 10);
}

}  // namespace
