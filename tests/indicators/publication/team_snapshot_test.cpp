// Freezing the team profiles of a full load from the PEC teams, the client's
// answers and the operator-set profiles.
#include "indicators/publication/team_snapshot.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/summary_cache.hpp"
#include "indicators/engine/team_profiles.hpp"
#include "support/engine_world.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;

namespace {

class Freeze : public ::testing::Test {
protected:
  void SetUp() override {
    // The client's unit, in its municipality (3550308), and a unit of the
    // neighbouring municipality 3509502 that the same PEC holds.
    world.pec_exec(
        "INSERT INTO tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade, "
        "co_situacao_localidade, co_ibge, no_localidade_filtro) VALUES "
        "(1, 35, '1', 'Exemplo', 1, 1, '3550308', 'exemplo'), (2, 35, '2', 'Vizinho', 1, 1, '3509502', 'vizinho');"
        "INSERT INTO tb_unidade_saude (co_seq_unidade_saude, nu_cnes, no_unidade_saude, co_localidade_endereco) "
        "VALUES (1, '0001111', 'UBS', 1), (2, '0002222', 'UBS vizinha', 2);"
        "INSERT INTO tb_tipo_equipe (co_seq_tipo_equipe, sg_tipo_equipe, no_tipo_equipe, nu_ms) VALUES "
        "(1, 'ESF', 'Saúde da Família', '70'), (2, 'EAP', 'Atenção Primária', '76');"
        "INSERT INTO tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, tp_equipe, no_equipe) VALUES "
        "(10, '0001', 1, 1, 1, 'Azul antiga'), (11, '0001', 1, 1, 1, 'Azul'), (12, '0002', 1, 1, 2, ''), "
        "(13, '0003', 0, 1, 1, 'Inativa'), (14, '  ', 1, 1, 1, 'Sem INE'), (15, '0004', 1, 2, 1, 'Vizinha')");
    world.own_exec("ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS equipes_perfil JSONB;"
                   "UPDATE public.cd_clientes SET equipes_perfil = '{\"0001\": \"esfr_40\", \"0002\": \"eap_30\"}'");
    o::TeamProfileConfiguration config;
    config.enquadramentos = [](db::Cursor&, const std::string&) { return ordered_json{{"0002", "eap_20"}}; };
    o::install_team_profile_configuration(config);
    own = db::connect();
    cur = std::make_unique<db::Cursor>(*own);
    auto p = quorvel::testing::pg_params();
    p["dbname"] = world.pec.name();
    pec_conn = db::Connection::open(db::Keywords(p.begin(), p.end()));
    pec = std::make_unique<quorvel::pec::Cursor>(*pec_conn);
  }
  void TearDown() override { o::install_team_profile_configuration({}); }
  std::string updated_at() {
    return world.own_scalar("SELECT updated_at::TEXT FROM public.orvalis_360_controle WHERE report = 'equipes_perfil'");
  }

  quorvel::testing::ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
  quorvel::testing::EngineWorld world;
  std::unique_ptr<db::Connection> own, pec_conn;
  std::unique_ptr<db::Cursor> cur;
  std::unique_ptr<quorvel::pec::Cursor> pec;
};

}  // namespace

TEST_F(Freeze, FreezesOneRecordPerActiveTeamAndReusesItWithinTheLoad) {
  const ordered_json state = o::preparar_perfis_carga(*cur, pec.get(), world.base, "Q2.2025", false, "g-1");
  own->commit();
  EXPECT_EQ(state["generation_id"], "g-1");
  EXPECT_EQ(state["aplicados"], ordered_json::object());
  EXPECT_EQ(state["em_carga"], (ordered_json{{"0001", "esfr_40"}, {"0002", "eap_30"}}));
  EXPECT_EQ(state["confirmados_em_carga"], (ordered_json{{"0001", true}, {"0002", true}}));
  EXPECT_EQ(state["enquadramentos_em_carga"], (ordered_json{{"0002", "eap_20"}}));
  EXPECT_EQ(state["recalcular_quadrimestre"], true);
  const ordered_json& roster = state["equipes_em_carga"];
  ASSERT_EQ(roster.size(), 2u) << roster.dump();
  EXPECT_EQ(roster[0]["no_equipe"], "Azul");  // the newest row of the INE
  EXPECT_EQ(roster[0]["familia"], "esfr");
  EXPECT_EQ(roster[0]["nu_cnes"], "0001111");
  EXPECT_EQ(roster[1]["no_equipe"], "Sem equipe");
  EXPECT_EQ(roster[1]["perfil_aplicado"], "eap_30");
  EXPECT_EQ(roster[1]["perfil_confirmado"], true);

  // A later page of the same load gets the stored state back without a write;
  // another load's page is refused; a new first page rebuilds under its id.
  const std::string written = updated_at();
  // (The stored state comes back with the key order of its JSONB column.)
  EXPECT_TRUE(db::json_equal(o::preparar_perfis_carga(*cur, nullptr, world.base, "Q2.2025", false, "g-1"), state));
  EXPECT_TRUE(db::json_equal(o::preparar_perfis_carga(*cur, nullptr, world.base, "Q2.2025", false, ""), state));
  own->commit();
  EXPECT_EQ(updated_at(), written);
  try {
    o::preparar_perfis_carga(*cur, nullptr, world.base, "Q2.2025", false, "g-0");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), o::CARGA_SUBSTITUIDA);
  }
  own->rollback();
  const ordered_json again = o::preparar_perfis_carga(*cur, pec.get(), world.base, "Q2.2025", true, "");
  own->commit();
  EXPECT_EQ(again["generation_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(again["resumos_em_carga"], ordered_json::object());

  // After publication the frozen profiles are the applied ones and an
  // unchanged freeze asks for no recomputation of the quadrimestre.
  o::publicar_perfis_carga(*cur, world.base, "Q2.2025", again["generation_id"]);
  own->commit();
  const ordered_json next = o::preparar_perfis_carga(*cur, pec.get(), world.base, "Q2.2025", true, "g-3");
  own->commit();
  EXPECT_TRUE(db::json_equal(next["aplicados"], state["em_carga"]));
  EXPECT_EQ(next["recalcular_quadrimestre"], false);
}

// The team of the neighbouring unit is no team of the client (above); a
// client without an IBGE code keeps every active team of its PEC.
TEST_F(Freeze, AClientWithoutMunicipalityCodeFreezesEveryActiveTeam) {
  world.own_exec("UPDATE public.cd_clientes SET co_ibge = ''");
  const ordered_json state = o::preparar_perfis_carga(*cur, pec.get(), world.base, "Q2.2025", false, "g-1");
  std::vector<std::string> ines;
  for (const auto& team : state["equipes_em_carga"]) ines.push_back(team["nu_ine"]);
  EXPECT_EQ(ines, (std::vector<std::string>{"0001", "0002", "0004"}));
}

TEST_F(Freeze, ALoadPartLeftForTheAbandonmentPeriodNoLongerHoldsOtherLoads) {
  o::preparar_perfis_carga(*cur, pec.get(), world.base, "Q2.2025", false, "g-1");
  own->commit();
  world.own_exec("UPDATE public.orvalis_360_controle SET updated_at = now() - INTERVAL '11 hours' "
                 "WHERE report = 'equipes_perfil'");
  EXPECT_THROW(o::preparar_perfis_carga(*cur, pec.get(), world.base, "Q2.2025", false, "g-2"), std::runtime_error);
  own->rollback();
  EXPECT_FALSE(o::carga_completa_abandonada(*cur, world.base, "Q2.2025"));
  world.own_exec("UPDATE public.orvalis_360_controle SET updated_at = now() - INTERVAL '13 hours' "
                 "WHERE report = 'equipes_perfil'");
  EXPECT_TRUE(o::carga_completa_abandonada(*cur, world.base, "Q2.2025"));
  // Its own load still reuses it; another load rebuilds it under its id.
  EXPECT_EQ(o::preparar_perfis_carga(*cur, nullptr, world.base, "Q2.2025", false, "g-1")["generation_id"], "g-1");
  EXPECT_EQ(o::preparar_perfis_carga(*cur, pec.get(), world.base, "Q2.2025", false, "g-2")["generation_id"], "g-2");
  own->commit();
}
