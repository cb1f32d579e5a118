// Creation statement of the eAPP technical-note exception table.
#include "indicators/special_teams/eapp_exception.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/user_error.hpp"
#include "db/db.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/team_catalogue/team_report.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace nt12 = quorvel::indicators;
using quorvel::testing::OwnDatabase;

// Runs the statement twice, then reads the primary key and indexes from the PostgreSQL catalogue
// and tries the condition check with real inserts.
TEST(EappExcecaoNota12Ddl, CreatesTheTableOnceWithItsConditionCheck) {
  OwnDatabase own("qnt12");
  // The first 34 characters run up to and including the dot after public, so the statement names
  // its schema and tolerates an existing table.
  EXPECT_EQ(nt12::EAPP_EXCECAO_DDL.substr(0, 34), "CREATE TABLE IF NOT EXISTS public.");
  {
    db::SchemaMigrationScope scope;
    db::execute(nt12::EAPP_EXCECAO_DDL);
    db::execute(nt12::EAPP_EXCECAO_DDL);  // again on the existing table: no change
  }
  // The constant holds the bare table name; the query below puts the schema in front of it.
  const std::string table(nt12::EAPP_EXCECAO_TABELA);
  ASSERT_TRUE(db::table_exists(table));
  // WITH ORDINALITY numbers the columns as the index lists them, and string_agg sorts by that
  // number. The result is therefore the order of the key, not that of the table's columns.
  auto pk = db::fetch_one(
      "SELECT string_agg(a.attname, ',' ORDER BY k.ord) AS cols FROM pg_index i "
      "CROSS JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, ord) "
      "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
      "WHERE i.indrelid = to_regclass('public.' || $1) AND i.indisprimary",
      {table});
  ASSERT_TRUE(pk);
  EXPECT_EQ((*pk)["cols"], "base,nu_ine,quadrimestre");
  auto indexes = db::fetch_one("SELECT COUNT(*) AS n FROM pg_indexes WHERE tablename = $1", {table});
  EXPECT_EQ((*indexes)["n"], 1);  // the primary key only

  const struct {
    const char* condicao;
    bool accepted;
  } cases[] = {{"sem_populacao_feminina", true}, {"sem_gestantes_elegiveis", true}, {"outra", false}};
  // Each insert takes the next INE, so no case can fail on the primary key and the only thing left
  // to refuse "outra" is the condition check.
  int ine = 1;
  for (const auto& c : cases) {
    auto insert = [&] {
      db::execute("INSERT INTO public.orvalis_360_eapp_excecao_nt12 (base, nu_ine, quadrimestre, condicao, cnes, fonte) "
                  "VALUES ('exemplo', $1, 'Q1.2025', $2, '1234567', 'ofício')",
                  {std::to_string(ine++), c.condicao});
    };
    if (c.accepted) {
      EXPECT_NO_THROW(insert()) << c.condicao;
    } else {
      EXPECT_THROW(insert(), db::DbError) << c.condicao;
    }
  }
  // INE 1 belongs to the first accepted case. The insert never names definido_por, so the empty
  // text is the column's default and not null.
  auto row = db::fetch_one("SELECT definido_por FROM public.orvalis_360_eapp_excecao_nt12 WHERE nu_ine = '1'");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["definido_por"], "");
}

namespace {
// Gives the validation message, or an empty string when the input is accepted. Only InvalidValue
// is caught, so an exception of another type fails the test. The parameters are JSON so that a
// null can be passed as well as text.
std::string refusal(const nlohmann::ordered_json& ine, const nlohmann::ordered_json& quad,
                    const nlohmann::ordered_json& cond, const nlohmann::ordered_json& cnes,
                    const nlohmann::ordered_json& fonte) {
  try {
    nt12::validar_excecao(ine, quad, cond, cnes, fonte);
    return "";
  } catch (const quorvel::common::InvalidValue& e) {
    return e.what();
  }
}
}  // namespace

TEST(EappExcecaoNota12Rules, ValidationMessages) {
  const std::string ine = "Informe o INE da equipe.", quad = "Informe um quadrimestre válido.",
                    cond = "Condição da Nota 12 inválida.",
                    cnes = "Informe o CNES de 7 dígitos da unidade prisional à qual a equipe está vinculada exclusivamente.",
                    fonte = "Informe a fonte da confirmação, com até 1.000 caracteres.";
  // Exactly the longest source allowed; the table below also tries it with one more character.
  const std::string mil(1000, 'x');
  // An empty condition means a revocation. INE and period are still checked then, as the rows with
  // 00A5 and Q4.2026 show, while a CNES of "x" passes. With a condition given, the CNES must be
  // seven digits, and a source of blanks counts as missing.
  const struct {
    nlohmann::ordered_json ine, quad, cond, cnes, fonte;
    std::string erro;
  } cases[] = {
      {" 0005 ", "q1.2026", "sem_gestantes_elegiveis", "1234567", "ofício", ""},
      {"00A5", "Q1.2026", "", "", "", ine},
      {"12345678901", "Q1.2026", "", "", "", ine},
      {nullptr, "Q1.2026", "", "", "", ine},
      {"5", "Q4.2026", "", "", "", quad},
      {"5", "Q1.2026", "", "x", "", ""},  // a revocation looks at nothing else
      {"5", "Q1.2026", "outra", "1234567", "f", cond},
      {"5", "Q1.2026", "sem_populacao_feminina", "123456", "f", cnes},
      {"5", "Q1.2026", "sem_populacao_feminina", "123456A", "f", cnes},
      {"5", "Q1.2026", "sem_populacao_feminina", "1234567", mil, ""},
      {"5", "Q1.2026", "sem_populacao_feminina", "1234567", mil + "x", fonte},
      {"5", "Q1.2026", "sem_populacao_feminina", "1234567", "   ", fonte},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.ine, c.quad, c.cond, c.cnes, c.fonte), c.erro) << c.ine << c.cond;
  // What is returned is the cleaned input: blanks around the INE and the source are cut, the
  // period is in capitals, and the leading zeros of 0005 stay.
  const auto e = nt12::validar_excecao(" 0005 ", "q1.2026", "sem_gestantes_elegiveis", "1234567", " ofício ");
  EXPECT_EQ(e, (nt12::ExcecaoNt12{"0005", "Q1.2026", "sem_gestantes_elegiveis", "1234567", "ofício"}));
  // A revocation drops the CNES and the source even when both are valid.
  const auto r = nt12::validar_excecao("5", "Q1.2026", "", "1234567", "ofício");
  EXPECT_TRUE(r.cnes.empty() && r.fonte.empty());
}

TEST(EappExcecaoNota12Rules, TeamRewriteAtFullWeightUnlessDataShowEligiblePeople) {
  using J = nlohmann::ordered_json;
  // This condition rules out both p2_gestacao and p6_cancer_colo; the narrower one further down
  // touches only p2_gestacao.
  const J evidencia = {{"condicao", "sem_populacao_feminina"}, {"cnes", "1234567"}, {"fonte", "ofício"},
                       {"quadrimestre", "Q1.2026"}};
  // The denominators decide: 3 eligible people for p2 contradict the exception, while 0 for p6
  // agrees with it.
  J team = {{"familia", "eapp"},
            {"nu_ine", "0005"},
            {"indicadores",
             {{"p2_gestacao", {{"denominador", 3}, {"nota", 0.2}}}, {"p6_cancer_colo", {{"denominador", 0}, {"nota", 0}}}}}};
  nt12::aplicar_em_equipe(team, evidencia);
  EXPECT_EQ(team["indicadores"]["p2_gestacao"]["nota"], 0.2);  // kept: a conflict
  const J& p6 = team["indicadores"]["p6_cancer_colo"];
  // The score of 0 becomes the full weight of 1, and the evidence is copied into the details.
  EXPECT_EQ(p6["nota"], 1.0);
  EXPECT_EQ(p6["nota_max"], 1.0);
  EXPECT_EQ(p6["classificacao"], "Ótimo");
  // Nothing was measured, so the full score comes without a percentage.
  EXPECT_TRUE(p6["percentual"].is_null());
  EXPECT_EQ(p6["detalhes"]["pontuacao_integral_nt12"], true);
  EXPECT_EQ(p6["detalhes"]["cnes"], "1234567");
  EXPECT_EQ(team["eapp_excecao_nota12"]["conflitos"], J::array({"p2_gestacao"}));

  // A team without results gets the indicators object created. The third argument names the
  // indicators known to have eligible people: p6 is reported as a conflict and not added, while p2
  // gets its full score.
  J sem_indicadores = {{"familia", "eapp"}, {"nu_ine", "0005"}};
  nt12::aplicar_em_equipe(sem_indicadores, evidencia, {"p6_cancer_colo"});
  EXPECT_EQ(sem_indicadores["indicadores"]["p2_gestacao"]["nota"], 1.0);
  EXPECT_FALSE(sem_indicadores["indicadores"].contains("p6_cancer_colo"));
  EXPECT_EQ(sem_indicadores["eapp_excecao_nota12"]["conflitos"], J::array({"p6_cancer_colo"}));

  // With no eligible pregnant women only p2 is ruled out. The 0.3 of p6 is outside the condition,
  // so it is kept without being called a conflict.
  J gestantes = {{"familia", "eapp"}, {"nu_ine", "0005"}, {"indicadores", {{"p6_cancer_colo", {{"nota", 0.3}}}}}};
  J so_gestantes = evidencia;
  so_gestantes["condicao"] = "sem_gestantes_elegiveis";
  nt12::aplicar_em_equipe(gestantes, so_gestantes);
  EXPECT_EQ(gestantes["indicadores"]["p6_cancer_colo"]["nota"], 0.3);
  EXPECT_EQ(gestantes["eapp_excecao_nota12"]["conflitos"], J::array());

  // A team of another family and one whose INE is not all digits must come back untouched. The
  // copy is needed because the function changes its argument in place.
  for (J outro : {J{{"familia", "ecr"}, {"nu_ine", "0005"}}, J{{"familia", "eapp"}, {"nu_ine", "00x5"}}}) {
    const J antes = outro;
    nt12::aplicar_em_equipe(outro, evidencia);
    EXPECT_EQ(outro, antes);
  }
}

TEST(EappExcecaoNota12Store, SaveRevokeReadAndOutdateTheCachedOverall) {
  OwnDatabase own("qnt12s");
  own.set_schema_version();
  {
    db::SchemaMigrationScope scope;
    db::execute(nt12::EAPP_EXCECAO_DDL);
    // The second table carries the base in its name: "_presidio" leads to
    // orvalis_360_linha_cuidado_presidio, which is filled below.
    db::cursor(true, [](db::Cursor& cur) {
      quorvel::indicators::ensure_orvalis_geral_cache_table(cur);
      quorvel::indicators::ensure_orvalis_linha_cuidado_table(cur, "_presidio");
    });
  }
  EXPECT_TRUE(nt12::consultar_excecoes("presidio", "Q1.2026").empty());
  // One row is stored under the base with the underscore and one without, in different periods.
  // The 7 is there to be seen changing or staying.
  db::execute("INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload) VALUES "
              "('_presidio', 'Q1.2026', '{\"regra_versao\": 7}'), ('presidio', 'Q2.2026', '{\"regra_versao\": 7}')");
  // Saved as "_presidio" and read back as "presidio": both spellings must reach the same
  // exception.
  const auto e = nt12::salvar_excecao("_presidio", " 0005 ", "q1.2026", "sem_gestantes_elegiveis", "1234567",
                                      "ofício", "ana");
  EXPECT_EQ(e.nu_ine, "0005");
  auto lidas = nt12::consultar_excecoes("presidio", "Q1.2026");
  ASSERT_TRUE(lidas.contains("0005"));
  EXPECT_EQ(lidas["0005"]["definido_por"], "ana");
  EXPECT_EQ(lidas["0005"]["quadrimestre"], "Q1.2026");
  // Filters by period alone, which is enough because the test keeps one cached row per period.
  auto versao = [](const char* quad) {
    return (*db::fetch_one("SELECT payload->'regra_versao' AS v FROM public.orvalis_360_geral_cache WHERE "
                           "quadrimestre = $1",
                           {std::string(quad)}))["v"];
  };
  // Saving an exception sets the rule version of the cached overall result to 0 for that period
  // and leaves the other period at 7. The row itself stays.
  EXPECT_EQ(versao("Q1.2026"), 0);
  EXPECT_EQ(versao("Q2.2026"), 7);
  EXPECT_THROW(nt12::salvar_excecao("presidio", "0005", "Q1.2026", "outra", "1234567", "f"),
               quorvel::common::InvalidValue);
  // The refused save must not have replaced the condition stored earlier.
  EXPECT_EQ(nt12::consultar_excecoes("presidio", "Q1.2026")["0005"]["condicao"], "sem_gestantes_elegiveis");

  // Of these three rows only the first counts: the second is not eligible, and the third belongs
  // to team 0009, which is not asked for.
  db::execute("INSERT INTO public.orvalis_360_linha_cuidado_presidio (quadrimestre, report, report_label, competencia, "
              "competencia_label, mes, ano, competencia_fim, order_by, nu_ine, elegivel_indicador) VALUES "
              "('Q1.2026', 'p6_cancer_colo', 'P6', '2026-04', '04/2026', 4, 2026, '2026-04-30', 1, '0005', TRUE), "
              "('Q1.2026', 'p2_gestacao', 'P2', '2026-04', '04/2026', 4, 2026, '2026-04-30', 2, '0005', FALSE), "
              "('Q1.2026', 'p6_cancer_colo', 'P6', '2026-04', '04/2026', 4, 2026, '2026-04-30', 3, '0009', TRUE)");
  std::map<std::string, std::set<std::string>> elegiveis;
  db::cursor([&](db::Cursor& cur) { elegiveis = nt12::elegiveis_carregados(cur, "presidio", "Q1.2026", {"0005"}); });
  EXPECT_EQ(elegiveis, (std::map<std::string, std::set<std::string>>{{"0005", {"p6_cancer_colo"}}}));

  // Puts 7 back, so that the 0 checked at the end can only come from the revocations.
  db::execute("UPDATE public.orvalis_360_geral_cache SET payload = '{\"regra_versao\": 7}'");
  // Nothing is stored under "5", since leading zeros are part of the INE. The call must still
  // pass, with a CNES that would be refused if a condition were given.
  nt12::salvar_excecao("presidio", "5", "Q1.2026", "", "ignorado", "", "ana");  // a revocation of nothing
  // A null condition revokes just as an empty one does.
  nt12::salvar_excecao("presidio", "0005", "Q1.2026", nullptr);
  EXPECT_TRUE(nt12::consultar_excecoes("presidio", "Q1.2026").empty());
  EXPECT_EQ(versao("Q1.2026"), 0);
}

// Follows an exception into the overall result: the team is rewritten first, and the completion
// then has to count the rewritten scores.
TEST(EappExcecaoNota12Rules, OverallCompletionCountsTheRuledOutIndicatorsAtFullWeight) {
  using J = nlohmann::ordered_json;
  J team = {{"familia", "eapp"},
            {"nu_ine", "0005"},
            {"no_equipe", "Prisional"},
            {"indicadores_presentes", 3},
            {"indicadores",
             {{"p1_mais_acesso", {{"nota", 0.9}, {"percentual", 90}, {"classificacao", "Ótimo"}, {"denominador", 10}}},
              {"p2_gestacao", {{"nota", 0}, {"percentual", 0}, {"classificacao", "Regular"}, {"denominador", 0}}},
              {"p6_cancer_colo", {{"nota", 0}, {"percentual", 0}, {"classificacao", "Regular"}, {"denominador", 0}}}}}};
  nt12::aplicar_em_equipe(team, {{"condicao", "sem_populacao_feminina"}, {"cnes", "1234567"}, {"fonte", "ofício"},
                                 {"quadrimestre", "Q1.2026"}});
  const J payload = {{"equipes", J::array({team})}, {"esfr", nullptr}, {"especiais", J::object()}, {"totals", J::object()}};
  // The roll knows the team by its type 74, and the totals below appear under eapp.
  const J rol = J::array({{{"nu_ine", "0005"}, {"no_equipe", "Prisional"}, {"tipo_equipe", "74"}}});
  const J r = quorvel::indicators::completar_geral(payload, rol, J::array());
  // P1 0.9 + P2 and P6 at their full weight of 1 each; the maximum is the six weights 1+1+1+3+3+1.
  EXPECT_EQ(r["totals"]["nota_componentes"]["eapp"], 2.9);
  EXPECT_EQ(r["totals"]["nota_max_componentes"]["eapp"], 10.0);
  // The indicators come as a list, so the entry is searched by key; the pointer stays null if it
  // is absent.
  const J* p6 = nullptr;
  for (const auto& d : r["indicadores_geral"])
    if (d["key"] == "p6_cancer_colo") p6 = &d;
  ASSERT_TRUE(p6);
  EXPECT_EQ((*p6)["nota"], 1.0);
  // Derived from the score, 1.0 out of 1, and not from a measured percentage.
  EXPECT_EQ((*p6)["percentual"], 100.0);
  EXPECT_EQ((*p6)["faixas"]["otimo"], 1);
  EXPECT_TRUE((*p6)["percentual_medio"].is_null());  // the full-score entry has no percentage
  EXPECT_EQ(r["equipes"][0]["eapp_excecao_nota12"]["conflitos"], J::array());
}
