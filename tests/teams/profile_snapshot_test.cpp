/*
 * Checks how published payloads are frozen with the profiles and framings in force before an
 * answer changes. A payload of the client that lacks either of the two maps is rewritten once; one
 * that has both is left alone, as are payloads that are not objects and those of other clients.
 * The tests store payloads directly, run the freeze inside a transaction that first locks the
 * client row, and read the payloads back. Writes are counted from a log of the statements sent,
 * which shows that a second run changes nothing.
 */
#include "teams/profile_snapshot.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "support/teams_fixture.hpp"

namespace db = quorvel::db;
namespace snap = quorvel::teams;
using Json = nlohmann::ordered_json;

namespace {

// JSON read back from jsonb has the server's key order: compare without order.
nlohmann::json N(const Json& j) { return nlohmann::json::parse(j.dump()); }

class EquipesPerfilSnapshot : public quorvel::testing::EquipesDb {
protected:
  void SetUp() override {
    EquipesDb::SetUp();
    cliente("snap");
    // Both sources of choices start empty, so the expected maps hold just what a test puts there.
    own->exec("UPDATE public.cd_clientes SET equipes_perfil = NULL, eap_equipes_20h = NULL WHERE base = 'snap'");
  }
  // The signature and time stamp are fixed values, so a freeze that touched either of them would
  // show up in the count at the end.
  static void payload(const std::string& base, const std::string& quad, const Json& p) {
    db::execute(
        "INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload, assinatura, updated_at)"
        " VALUES ($1, $2, $3::jsonb, '{\"sig\": 1}', '2026-01-02 03:04:05+00')",
        {base, quad, db::json_param(p)});
  }
  // The base must be given as it was stored, underscore or not, and the row must exist, since the
  // result is used unchecked.
  static Json lido(const std::string& base, const std::string& quad) {
    return db::fetch_one("SELECT payload FROM public.orvalis_360_geral_cache WHERE base = $1 AND quadrimestre = $2",
                         {base, quad})
        ->at("payload");
  }
  // Runs the snapshot as gravar_resposta does: client row locked first, one transaction.
  static int rodar(const std::string& base) {
    // The log is opened before the cursor so that it records the statements of the run. The test
    // looks at the start of a statement, so the SELECT ... FOR UPDATE of the lock is not counted
    // as a write.
    int escritas = 0;
    quorvel::testing::StatementLog log;
    db::cursor(true, [&](db::Cursor& cur) {
      cur.execute("SELECT base FROM public.cd_clientes WHERE base = 'snap' FOR UPDATE");
      snap::preservar_publicados(cur, base);
    });
    for (const auto& s : log.take()) {
      if (s.rfind("UPDATE", 0) == 0) ++escritas;
    }
    return escritas;
  }
};

TEST_F(EquipesPerfilSnapshot, FreezesOnlyPayloadsWithoutTheSnapshot) {
  own->exec(R"(UPDATE public.cd_clientes SET equipes_perfil = '{"0003": "eap_20", "4": "ecr_iii"}',)"
            R"( eap_equipes_20h = '["0005", " 0006 ", ""]' WHERE base = 'snap')");
  own->exec("INSERT INTO public.orvalis_360_equipe_enquadramento (base, nu_ine, profile_key) VALUES"
            " ('snap', '0006', 'eap_30'), ('_snap', '0007', 'esb_ii_quil'), ('snap', '0008', 'chave_desconhecida')");
  // Each entry takes another path: a profile on the row, a stored answer that beats it, a numeric
  // INE that must match the answer under "4", a framing, a blank INE and an entry that is no team.
  const Json equipes = Json::array({
      {{"nu_ine", "0001"}, {"tipo_equipe", "ESF 40h"}, {"perfil", "esf_40"}, {"no_equipe", "ESF CENTRO"}},
      {{"nu_ine", "0003"}, {"perfil", "esf_40"}, {"no_equipe", "ESF NORTE"}},  // answered eap_20 before the change
      {{"nu_ine", 4}, {"familia", "ecr"}, {"indicadores", {{"cr1_mais_acesso", {}}}}},
      {{"nu_ine", "0007"}, {"indicadores", {{"b1_primeira_consulta", {}}}}, {"no_equipe", "ESB QUILOMBOLA"}},
      {{"nu_ine", "  "}, {"perfil", "esf_40"}},
      "nao e equipe",
  });
  payload("_snap", "Q1.2026", {{"equipes", equipes}, {"score", 7.5}});
  payload("snap", "Q2.2026", {{"score", 1}});                                  // no equipes at all
  payload("snap", "Q3.2026", {{"equipes", equipes}, {"perfis_aplicados", {{"0001", "x"}}}});  // one map only
  const Json completo = {{"equipes", Json::array({{{"nu_ine", "0001"}}})},
                         {"perfis_aplicados", Json::object()},
                         {"enquadramentos_aplicados", Json::object()}};
  payload("snap", "Q1.2025", completo);
  payload("snap", "Q2.2025", Json::array({1, 2}));
  payload("outro", "Q1.2026", {{"equipes", equipes}});

  // The three are Q1.2026 under "_snap", and Q2.2026 and Q3.2026 under "snap": both spellings of
  // the base belong to the client.
  EXPECT_EQ(rodar("snap"), 3);

  // Framings are copied as stored, even a key that is not known. 0006 is in the older list too,
  // but its kept row eap_30 wins; 0005 has no row and gets eap_20.
  const Json enquadramentos = {{"0006", "eap_30"}, {"0007", "esb_ii_quil"}, {"0008", "chave_desconhecida"},
                               {"0005", "eap_20"}};
  const Json q1 = lido("_snap", "Q1.2026");
  EXPECT_EQ(q1["score"], 7.5);
  EXPECT_EQ(N(q1["enquadramentos_aplicados"]), N(enquadramentos));
  // The blank INE has no entry, and 0003 gets the answer eap_20 instead of the esf_40 on its row.
  EXPECT_EQ(N(q1["perfis_aplicados"]),
            N(Json{{"0001", "esf_40"}, {"0003", "eap_20"}, {"4", "ecr_iii"}, {"0007", "esb_ii_quil"}}));
  ASSERT_EQ(q1["equipes"].size(), 5u);  // the non-object entry is dropped
  EXPECT_EQ(q1["equipes"][1]["perfil_aplicado"], "eap_20");
  EXPECT_EQ(q1["equipes"][1]["perfil_confirmado"], true);
  // 0001 took its profile from its own row and not from the operator, so it is not confirmed.
  EXPECT_EQ(q1["equipes"][0]["perfil_confirmado"], false);
  EXPECT_EQ(q1["equipes"][2]["perfil_aplicado"], "ecr_iii");
  // A team with a blank INE stays in the list but gets no applied profile.
  EXPECT_FALSE(q1["equipes"][4].contains("perfil_aplicado"));
  EXPECT_FALSE(q1["equipes"][4].contains("perfil_confirmado"));

  // Without teams the profile map is empty, but the framings are written all the same because they
  // belong to the client.
  const Json q2 = lido("snap", "Q2.2026");
  EXPECT_EQ(q2["equipes"], Json::array());
  EXPECT_EQ(q2["perfis_aplicados"], Json::object());
  EXPECT_EQ(N(q2["enquadramentos_aplicados"]), N(enquadramentos));
  EXPECT_EQ(lido("snap", "Q3.2026")["perfis_aplicados"]["0001"], "esf_40");  // the old map is rebuilt

  // Having both maps is enough to be skipped, even though team 0001 has no entry in them.
  EXPECT_EQ(N(lido("snap", "Q1.2025")), N(completo));
  EXPECT_EQ(lido("snap", "Q2.2025"), Json::array({1, 2}));
  EXPECT_FALSE(lido("outro", "Q1.2026").contains("perfis_aplicados"));
  // Signature and time stamp untouched.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM public.orvalis_360_geral_cache WHERE assinatura = '{\"sig\": 1}'"
                   " AND updated_at = '2026-01-02 03:04:05+00'"),
            "6");

  // Every object payload now carries both maps: a second run writes nothing,
  // whatever the answers say now, and the plain form selects the same rows.
  own->exec(R"(UPDATE public.cd_clientes SET equipes_perfil = '{"0001": "eap_30"}' WHERE base = 'snap')");
  EXPECT_EQ(rodar("_snap"), 0);
  EXPECT_EQ(N(lido("_snap", "Q1.2026")), N(q1));
}

TEST_F(EquipesPerfilSnapshot, WithoutCacheRowsOneQueryAndNoWrite) {
  quorvel::testing::StatementLog log;
  db::cursor(true, [&](db::Cursor& cur) { snap::preservar_publicados(cur, "snap"); });
  int consultas = 0;
  for (const auto& s : log.take()) {
    if (s.rfind("SELECT", 0) == 0 || s.rfind("UPDATE", 0) == 0) ++consultas;
  }
  // The one query looks for payloads to freeze. With none found, the answers and framings are not
  // read.
  EXPECT_EQ(consultas, 1);
}

TEST_F(EquipesPerfilSnapshot, LegacyListThatIsNotAJsonListAddsNothing) {
  for (const char* legado : {"nao e json", "{\"0005\": 1}"}) {
    // The cache is emptied in each round, because a payload frozen in the first one would carry
    // both maps and be skipped in the second.
    own->exec("DELETE FROM public.orvalis_360_geral_cache");
    db::execute("UPDATE public.cd_clientes SET eap_equipes_20h = $1 WHERE base = 'snap'", {std::string(legado)});
    payload("snap", "Q1.2026", {{"equipes", Json::array()}});
    rodar("snap");
    EXPECT_EQ(lido("snap", "Q1.2026")["enquadramentos_aplicados"], Json::object()) << legado;
  }
}

}  // namespace
