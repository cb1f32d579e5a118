#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "indicators/c1_c3/action_list_text.hpp"

namespace o = quorvel::indicators;

namespace {

// "p|text" per action ("-" for no practice), joined by "; "; "refused" when
// the reading is refused (the caller then reads the whole value).
std::string read(const std::string& text) {
  std::string joined;
  const bool read = o::read_action_list(text, [&](const std::string_view* pratica, std::string_view action) {
    joined += (joined.empty() ? "" : "; ") + std::string(pratica ? *pratica : "-") + "|" + std::string(action);
  });
  return read ? joined : "refused";
}

TEST(ActionListText, ReadsTheStoredShapeAndRefusesEveryOther) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      // The stored shape as the server writes it.
      {R"([{"acao": "pesar", "pratica": "a"}, {"acao": "ligar", "pratica": " B "}])", "a|pesar;  B |ligar"},
      {"[]", ""},
      {" \t\n[ ]\r\n", ""},
      // A record's action: the first text not empty of acao, descricao, texto; the last of each name.
      {R"([{"pratica": "c", "acao": "", "descricao": "medir", "texto": "x"}])", "c|medir"},
      {R"([{"acao": null, "texto": "visitar"}, {"pratica": null, "acao": "y"}])", "-|visitar; -|y"},
      {R"([{"acao": "um", "acao": "dois"}, {"acao": "tres", "acao": null}])", "-|dois"},
      {R"([{"pratica": "d"}, {}, {"outro": "z", "prazo": null}])", ""},
      // Texts and null among the elements.
      {R"(["revisar", "", null, {"acao": "pesar"}])", "-|revisar; -|pesar"},
      // Escapes and UTF-8 as JSON reads them.
      {R"(["a\"b\\c\/d\b\f\n\r\t"])", "-|a\"b\\c/d\b\f\n\r\t"},
      {R"(["\u00e7\u00C3o \ud83d\ude00 \u0041"])", "-|\xC3\xA7\xC3\x83o \xF0\x9F\x98\x80 A"},
      {"[\"a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80\"]", "-|a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"[\"\xC3\xA7\\\"\xC3\xA7\\u00e7x\"]", "-|\xC3\xA7\"\xC3\xA7\xC3\xA7x"},
      // Anything else is refused.
      {R"({"acao": "pesar"})", "refused"},
      {R"("revisar")", "refused"},
      {"null", "refused"},
      {"", "refused"},
      {R"([1])", "refused"},
      {R"([true])", "refused"},
      {R"([["a"]])", "refused"},
      {R"([{"acao": 3}])", "refused"},
      {R"([{"acao": {"tipo": "x"}}])", "refused"},
      {R"([{"acao": ["x"]}])", "refused"},
      {R"(["a",])", "refused"},
      {R"([{"acao": "a",}])", "refused"},
      {R"(["a"] x)", "refused"},
      {R"(["a")", "refused"},
      {R"(["a)", "refused"},
      {R"([nul])", "refused"},
      {R"(["\x"])", "refused"},
      {R"(["\u12"])", "refused"},
      {R"(["\ude00"])", "refused"},
      {R"(["\ud83d x"])", "refused"},
      {"[\"a\x01\"]", "refused"},
      {"[\"\xC0\xAF\"]", "refused"},
      {"[\"\xED\xA0\x80\"]", "refused"},
      {"[\"\xF4\x90\x80\x80\"]", "refused"},
      {"[\"\xE2\x82\"]", "refused"},
      {"[\"\xC3", "refused"},
  };
  for (const auto& k : cases) EXPECT_EQ(read(k.text), k.expected) << k.text;
}

}  // namespace
