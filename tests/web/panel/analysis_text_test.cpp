/*
 * Checks the text steps on both sides of a model call for the panel's analysis. On the way out,
 * values and indicators are cleaned to a fixed shape and the prompt joins the instructions, the
 * report template and the data. On the way back, the answer's text is picked out of the reply, a
 * JSON object is found in that text, and the object is brought to the report's six keys. A step
 * that finds nothing usable gives an empty value or no value instead of throwing. The tests share
 * no state, and most of them run a table of inputs against expected results.
 */
#include <gtest/gtest.h>

#include <string>

#include "web/panel/analysis.hpp"
#include "web/panel/analysis_text.hpp"
#include "web/panel/model_key.hpp"

namespace quorvel::web {
namespace {

TEST(PanelAnalysisText, ScalarsAndNumbersAreCleaned) {
  // Zero, false, null and empty containers all count as nothing and give an empty text, while true
  // gives "True". The limit cuts the text after the blanks at its ends are removed.
  struct {
    json value;
    std::size_t limit;
    std::string expected;
  } scalars[] = {
      {0, 180, ""},          {false, 180, ""},        {nullptr, 180, ""},     {"", 180, ""},
      {json::array(), 180, ""}, {json::object(), 180, ""}, {true, 180, "True"}, {"  Ótimo \n", 180, "Ótimo"},
      {7, 180, "7"},         {std::string(200, 'a'), 180, std::string(180, 'a')},
      // Characters, not bytes: "é" counts one.
      {"éééé", 3, "ééé"},
  };
  for (const auto& c : scalars) EXPECT_EQ(_ov360_clean_scalar(c.value, c.limit), c.expected) << c.value.dump();

  // Text is read as a number with a decimal point only, so "72,5" gives 0. "inf" and "nan" also
  // give 0, which keeps non-finite values, for which JSON has no form, out of the data.
  struct {
    json value;
    double expected;
  } numbers[] = {
      {nullptr, 0.0}, {"", 0.0},       {"72,5", 0.0},   {" 72.5 ", 72.5}, {3, 3.0},          {true, 1.0},
      {false, 0.0},   {"abc", 0.0},    {json::array({1}), 0.0}, {json::object(), 0.0}, {"1e2", 100.0}, {"inf", 0.0},
      {"nan", 0.0},   {-4.25, -4.25},
  };
  for (const auto& c : numbers) EXPECT_DOUBLE_EQ(_ov360_clean_number(c.value), c.expected) << c.value.dump();
}

TEST(PanelAnalysisText, IndicatorsKeepSevenFieldsWithTheirFallbacks) {
  // nota_media and equipes stand in for the missing nota and equipes_avaliadas. The 130-letter
  // label is cut to 120, the key loses its blanks, and "extra" is dropped.
  json item = {{"label", std::string(130, 'L')}, {"nota_media", 7}, {"equipes", 4}, {"extra", "x"},
               {"key", " c1 "},                  {"classificacao", "Bom"}};
  json cleaned = _ov360_clean_indicator(item);
  EXPECT_EQ(cleaned, json({{"key", "c1"},
                           {"label", std::string(120, 'L')},
                           {"nota", 7.0},
                           {"nota_max", 0.0},
                           {"percentual", 0.0},
                           {"classificacao", "Bom"},
                           {"equipes_avaliadas", 4}}));
  // A main key present with null wins over the fallback.
  EXPECT_EQ(_ov360_clean_indicator({{"nota", nullptr}, {"nota_media", 7}})["nota"], 0.0);
  // A number is cut to its whole part, 3.9 to 3, but a text must be a whole number already, so
  // "3.5" gives 0. The fallback of 9 is never used, because the main key is present.
  struct {
    json teams;
    long long expected;
  } counts[] = {{"3.5", 0}, {3.9, 3}, {" 12 ", 12}, {"doze", 0}, {true, 1}};
  for (const auto& c : counts) {
    EXPECT_EQ(_ov360_clean_indicator({{"equipes_avaliadas", c.teams}, {"equipes", 9}})["equipes_avaliadas"], c.expected)
        << c.teams.dump();
  }
  // An entry that is not a record gives an empty object.
  EXPECT_EQ(_ov360_clean_indicator(json::array({1})), json::object());
}

TEST(PanelAnalysisText, TheAnswerTextIsFoundInTheReply) {
  // Its type plays no part: the text of a reasoning item is collected like that of a message.
  const json reasoning = {{"type", "reasoning"}, {"content", json::array({{{"text", "pensando"}}})}};
  // The content list takes precedence over the item's own text, which is why "ignorado" never
  // appears. The 7 is skipped, and an entry may hold its text under "content" instead of "text".
  const json message = {{"type", "message"},
                        {"content", json::array({{{"type", "output_text"}, {"text", "{\"a\":1}"}}, 7, {{"content", "fim"}}})},
                        {"text", "ignorado"}};
  // output_text decides as soon as it is present: when blank it gives an empty answer, even though
  // the output list has text. The pieces of a list are joined by a blank line, and bare strings in
  // it are skipped.
  struct {
    json reply;
    std::string expected;
  } cases[] = {
      {{{"output_text", "   "}, {"output", json::array({message})}}, ""},
      {{{"output_text", " pronto "}}, "pronto"},
      {{{"output", json::array({reasoning, message})}}, "pensando\n\n{\"a\":1}\n\nfim"},
      {{{"output", json::array({{{"text", " só texto "}}, "solto"})}}, "só texto"},
      {{{"output", nullptr}}, ""},
      {json::array(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_ov360_extract_groq_text(c.reply), c.expected) << c.reply.dump();
}

TEST(PanelAnalysisText, TheJsonObjectIsFoundInTheModelsText) {
  // A code fence in either letter case and any words around the object are dropped. Only an object
  // counts, so a bare list or string is refused, and two objects side by side give nothing, not
  // the first of them.
  struct {
    std::string text;
    std::optional<json> expected;
  } cases[] = {
      {"```json\n{\"a\": 1}\n```", json{{"a", 1}}},
      {"```JSON {\"a\": 2} ```", json{{"a", 2}}},
      {"Segue a análise: {\"a\": 3} Obrigado.", json{{"a", 3}}},
      {"[1, 2]", std::nullopt},
      {"\"texto\"", std::nullopt},
      {"{\"a\": 1} {\"b\": 2}", std::nullopt},
      {"sem chaves", std::nullopt},
      {"} antes {", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_ov360_extract_json_payload(c.text), c.expected) << c.text;
}

TEST(PanelAnalysisText, TheReportHasSixKeys) {
  // The plan keeps its three keys even when the model sent none, so whoever reads the report can
  // rely on them.
  const json empty_plan = {{"30_dias", json::array()}, {"60_dias", json::array()}, {"90_dias", json::array()}};
  EXPECT_EQ(_ov360_normalize_report({{"pontos_atencao", json::array({"a"})}, {"outro", 1}}),
            json({{"resumo_executivo", ""},
                  {"gargalos_prioritarios", json::array()},
                  {"analise_por_indicador", json::array()},
                  {"propostas_melhoria", json::array()},
                  {"plano_30_60_90", empty_plan},
                  {"pontos_atencao", json::array({"a"})}}));
  // At least one of the six keys has to be present for the object to count as a report. A key
  // holding null is enough, as the check after next shows.
  EXPECT_EQ(_ov360_normalize_report({{"outro", 1}}), std::nullopt);
  EXPECT_EQ(_ov360_normalize_report(json::array()), std::nullopt);
  EXPECT_NE(_ov360_normalize_report({{"resumo_executivo", nullptr}}), std::nullopt);
  // A plan of the wrong shape is replaced by the empty one without losing the report. The summary
  // is cut from 2500 to 2000 characters.
  auto r = _ov360_normalize_report({{"plano_30_60_90", json::array({1})}, {"resumo_executivo", std::string(2500, 'r')}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["plano_30_60_90"], empty_plan);
  EXPECT_EQ((*r)["resumo_executivo"].get<std::string>().size(), 2000u);
  // Items pass as the model wrote them.
  const json items = json::array({{{"acao", "x"}, {"extra", json::array({1, 2})}}, "solto"});
  auto kept = _ov360_normalize_report({{"plano_30_60_90", {{"60_dias", items}}}, {"propostas_melhoria", items}});
  EXPECT_EQ((*kept)["plano_30_60_90"]["60_dias"], items);
  EXPECT_EQ((*kept)["propostas_melhoria"], items);
}

TEST(PanelAnalysisText, KeysAreMaskedAndThePromptCarriesTheTemplate) {
  // All but the last four characters are hidden, counted as characters and not bytes: twelve give
  // eight stars, and six "ç" give two. A key of four characters is masked whole, since its tail
  // would be the entire key.
  EXPECT_EQ(masked_groq_key(""), "");
  EXPECT_EQ(masked_groq_key("abcd"), "****");
  EXPECT_EQ(masked_groq_key("gsk_12345678"), "********5678");
  EXPECT_EQ(masked_groq_key("çççççç"), "**çççç");
  const std::string prompt = analysis_prompt("{\"x\":1}");
  // rfind with position 0 matches only at the very start, so this checks the prompt's opening
  // words.
  EXPECT_EQ(prompt.rfind("Analise os indicadores aplicáveis do Orvalis 360 recebidos nos dados. Responda somente", 0), 0u);
  EXPECT_NE(prompt.find("Formato: {\"resumo_executivo\":\"texto\",\"gargalos_prioritarios\":[{\"prioridade\":\"1\","),
            std::string::npos);
  EXPECT_NE(prompt.find("\"plano_30_60_90\":{\"30_dias\":[{\"acao\":\"texto\",\"resultado_esperado\":\"texto\"}]"),
            std::string::npos);
  // The data comes last, right after the "Dados JSON:" line. The route tests cut the prompt at
  // this same marker to read the data back.
  EXPECT_NE(prompt.find("\"pontos_atencao\":[\"texto\"]}. Dados JSON:\n{\"x\":1}"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::web
