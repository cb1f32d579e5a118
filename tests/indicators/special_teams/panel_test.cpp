// The special-teams panel over a cached overall payload and a team roll.
#include "indicators/special_teams/panel.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "indicators/engine/schema.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace o = quorvel::indicators;
using Json = nlohmann::ordered_json;
using quorvel::testing::OwnDatabase;

namespace {

// Team 0005 has an applied profile that differs from the key in its perfil, 0007 has no applied
// profile, and 0001 is of a family that the panel must leave out.
Json rol() {
  return {{"disponivel", true},
          {"equipes",
           Json::array({{{"nu_ine", "0005"}, {"no_equipe", "Prisional"}, {"nu_ms", "74"},
                         {"perfil", {{"familia", "eapp"}, {"chave", "eapp_essencial_30"}}},
                         {"perfil_aplicado", "eapp_ampliada_30"}},
                        {{"nu_ine", "0007"}, {"no_equipe", "Nova"}, {"perfil", {{"familia", "eapp"}}}},
                        {{"nu_ine", "0001"}, {"no_equipe", "ESF"}, {"perfil", {{"familia", "esf"}}}}})}};
}

}  // namespace

TEST(SpecialTeamsPanel, ResultsFromTheCachedOverallPayload) {
  OwnDatabase own("qpainel");
  own.set_schema_version();
  {
    db::SchemaMigrationScope scope;
    db::cursor(true, [](db::Cursor& cur) { o::ensure_orvalis_geral_cache_table(cur); });
  }
  // Keeps the team restriction of every call, so the test can see that the panel hands it on to
  // the listing.
  std::vector<std::optional<std::vector<std::string>>> pedidos;
  const o::ListarEquipes listar = [&](const Json&, const std::optional<std::vector<std::string>>& allowed,
                                      const Json& quad) {
    pedidos.push_back(allowed);
    // The panel is also called with "q1.2026", so the period must be put in capitals before the
    // listing is asked.
    EXPECT_EQ(quad, "Q1.2026");
    return rol();
  };

  // Nothing cached yet: the teams are listed with empty results.
  auto p = o::painel("presidio", "q1.2026", std::nullopt, false, listar);
  EXPECT_EQ(p["disponivel"], true);
  EXPECT_EQ(p["quadrimestre"], "Q1.2026");
  EXPECT_EQ(p["carregado"], false);
  // Nineteen characters are a date and time to the second without an offset, as in
  // 2026-03-01T10:00:00. Once a row is cached, its own time is shown instead, with the offset.
  EXPECT_EQ(p["gerado_em"].get<std::string>().size(), 19u);
  ASSERT_EQ(p["familias"].size(), 1u);
  EXPECT_EQ(p["familias"][0]["familia"], "eapp");
  // 0005 and 0007 remain of the three teams in the roll.
  EXPECT_EQ(p["familias"][0]["equipes"].size(), 2u);
  EXPECT_EQ(p["familias"][0]["equipes"][1]["resultados"]["p1_mais_acesso"],
            (Json{{"percentual", nullptr}, {"classificacao", ""}, {"nota", nullptr}, {"nota_max", nullptr},
                  {"pessoas", nullptr}, {"meses", Json::array()}}));

  // Deliberately uneven input: an INE with blanks around it, a null classification, a flag of 1
  // instead of true, a text where an indicator object belongs, and a text among the teams. None of
  // it may stop the panel or hide the good values.
  const Json payload = {
      {"equipes",
       Json::array({{{"nu_ine", " 0005 "},
                     {"indicadores",
                      {{"p1_mais_acesso", {{"percentual", 58.82}, {"classificacao", nullptr}, {"nota", 0.6}}},
                       {"p6_cancer_colo",
                        {{"nota", 1.0},
                         {"nota_max", 1.0},
                         {"classificacao", "Ótimo"},
                         {"detalhes",
                          {{"familia", "eapp"}, {"pontuacao_integral_nt12", true}, {"condicao", "sem_populacao_feminina"},
                           {"cnes", "1234567"}, {"fonte", "ofício"}}}}},
                       {"p2_gestacao", {{"detalhes", {{"pontuacao_integral_nt12", 1}}}}},
                       {"p3_hipertensao_diabetes", "texto"}}}},
                    "não é um registro"})}};
  // The two spellings of the base have a row each. The panel must show the one of March, with the
  // half second cut from its time.
  db::execute("INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload, updated_at) VALUES "
              "('presidio', 'Q1.2026', $1::JSONB, '2026-03-01 10:00:00.5+00'), "
              "('_presidio', 'Q1.2026', '{}'::JSONB, '2026-02-01 10:00:00+00')",
              {payload.dump()});
  p = o::painel("presidio", "Q1.2026", std::vector<std::string>{"0005"}, true, listar);
  EXPECT_EQ(pedidos.back(), (std::vector<std::string>{"0005"}));
  EXPECT_EQ(p["carregado"], true);
  EXPECT_EQ(p["gerado_em"], "2026-03-01T10:00:00+00:00");
  // This reference and the two taken from it point into p, so p must not be assigned again while
  // they are in use.
  const Json& bloco = p["familias"][0];
  EXPECT_EQ(bloco["rotulo"], "eAPP — Equipe de Atenção Primária Prisional (tipo 74)");
  EXPECT_EQ(bloco["indicadores"].size(), 6u);
  EXPECT_EQ(bloco["peso_publicado"], true);
  EXPECT_EQ(bloco["aviso"], "");
  const Json& time = bloco["equipes"][0];
  // The applied profile wins over the key eapp_essencial_30 inside perfil.
  EXPECT_EQ(time["perfil"], "eapp_ampliada_30");
  const Json& r = time["resultados"];
  EXPECT_EQ(r["p1_mais_acesso"]["percentual"], 58.82);
  // A null classification becomes an empty text, so the field is text in either case.
  EXPECT_EQ(r["p1_mais_acesso"]["classificacao"], "");
  // Only these four keys are passed on; familia, also present in the cached details, is left out.
  EXPECT_EQ(r["p6_cancer_colo"]["detalhes"],
            (Json{{"pontuacao_integral_nt12", true}, {"condicao", "sem_populacao_feminina"}, {"cnes", "1234567"},
                  {"fonte", "ofício"}}));
  EXPECT_FALSE(r["p2_gestacao"].contains("detalhes"));  // a flag that is not the boolean true
  EXPECT_EQ(r["p3_hipertensao_diabetes"]["classificacao"], "");
  // Without an applied profile, the roll's perfil object is shown as it came.
  EXPECT_EQ(bloco["equipes"][1]["perfil"], (Json{{"familia", "eapp"}}));

  // When the listing is not available, its message is passed on with an empty list of families,
  // although a cached result exists for this period.
  const o::ListarEquipes indisponivel = [](const Json&, const std::optional<std::vector<std::string>>&,
                                           const Json&) { return Json{{"disponivel", false}, {"mensagem", "Sem PEC"}}; };
  EXPECT_EQ(o::painel("presidio", "Q1.2026", std::nullopt, false, indisponivel),
            (Json{{"disponivel", false}, {"mensagem", "Sem PEC"}, {"familias", Json::array()}}));
}
