// The origin rule of the PEC page, the question check and the professional's
// indicator scope: pure functions, judged against tables of cases.
#include <gtest/gtest.h>

#include <string>

#include "assistant/consultation.hpp"
#include "assistant/professional_scope.hpp"
#include "assistant/settings.hpp"

namespace a = quorvel::assistant;
using Json = nlohmann::ordered_json;

namespace {

// Checks three rules without a database: which text counts as a PEC origin, how a question is
// normalised, and which indicators an allocation opens. The helper here turns a refusal into its
// message behind "! ", so one string column in a table can hold both accepted values and errors.
// The scope tests build on each other: escopo_da_lotacao judges one allocation,
// escopo_do_profissional unites several, and filtrar_contexto uses the result to cut down a
// patient's context.
std::string origem(const Json& v, bool obrigatoria = true) {
  try {
    return a::_origem(v, obrigatoria);
  } catch (const std::invalid_argument& e) {
    return std::string("! ") + e.what();
  }
}

// Outer spaces and a single final slash are dropped; everything else must already be in its exact
// form. Port 8443 stays, but 443 is refused because it is the HTTPS default, and 08443 because of
// its leading zero. The "inválida" message belongs to text that cannot be parsed as an address,
// such as port 65536, one above the highest possible, or an unclosed bracket. Other malformed
// input gets the "exata" message.
TEST(AssistenteOrigem, OnlyTheExactHttpsOriginIsAccepted) {
  const std::string exata = "! Informe somente a origem HTTPS exata do PEC.";
  const std::string invalida = "! Origem do PEC inválida.";
  const struct {
    const char* typed;
    std::string expected;
  } cases[] = {
      {"https://pec.cidade.gov.br", "https://pec.cidade.gov.br"},
      {"  https://pec.cidade.gov.br/ ", "https://pec.cidade.gov.br"},
      {"https://pec.cidade.gov.br//", exata},
      {"https://pec.cidade.gov.br:8443", "https://pec.cidade.gov.br:8443"},
      {"https://pec.cidade.gov.br:443", exata},
      {"https://pec.cidade.gov.br:0", exata},
      {"https://pec.cidade.gov.br:08443", exata},
      {"https://pec.cidade.gov.br:", exata},
      {"https://pec.cidade.gov.br:abc", invalida},
      {"https://pec.cidade.gov.br:65536", invalida},
      {"HTTPS://pec.cidade.gov.br", exata},
      {"https://PEC.cidade.gov.br", exata},
      {"http://pec.cidade.gov.br", exata},
      {"https://pec.cidade.gov.br/pec", exata},
      {"https://pec.cidade.gov.br?", exata},
      {"https://pec.cidade.gov.br?x=1", exata},
      {"https://pec.cidade.gov.br#", exata},
      {"https://pec.cidade.gov.br#a", exata},
      {"https://user@pec.cidade.gov.br", exata},
      {"https://@pec.cidade.gov.br", exata},
      {"https://*.cidade.gov.br", exata},
      {"https://pec.cidade\\gov.br", exata},
      {"https://pec.\tcidade.gov.br", exata},
      {"https://[::1]", exata},
      {"https://[::1", invalida},
      {"pec.cidade.gov.br", exata},
      {"", "! Informe a origem HTTPS do PEC."},
  };
  for (const auto& c : cases) EXPECT_EQ(origem(c.typed), c.expected) << c.typed;
  // When the origin is optional, blank and null both give an empty string instead of an error.
  EXPECT_EQ(origem("   ", false), "");
  EXPECT_EQ(origem(nullptr, false), "");
  // A JSON false counts as no origin at all, so it gets the message for a missing one.
  EXPECT_EQ(origem(false, true), "! Informe a origem HTTPS do PEC.");
  // Optional only allows absence; an origin that is given must still pass the full rule.
  EXPECT_EQ(origem("http://x", false), exata);
}

TEST(AssistentePergunta, LengthAndNormalisedText) {
  // Each refusal has its status and code checked here, so the lines below need to compare only the
  // text.
  auto check = [](const Json& q) {
    try {
      return a::_validar_pergunta(q);
    } catch (const a::AssistenteErro& e) {
      EXPECT_EQ(e.status(), 422);
      EXPECT_EQ(e.codigo(), "pergunta_invalida");
      return std::string("! ") + e.what();
    }
  };
  // Normalising lowers the case, folds the accents and drops the question mark. "Éé?" has only two
  // letters and is refused with the same message as null.
  EXPECT_EQ(check("Qual o PRAZO da vacinação?"), "qual o prazo da vacinacao");
  EXPECT_EQ(check("Éé?"), "! Escreva uma pergunta sobre os indicadores deste paciente.");
  EXPECT_EQ(check(nullptr), "! Escreva uma pergunta sobre os indicadores deste paciente.");
  EXPECT_EQ(check(std::string(500, 'a')), std::string(500, 'a'));
  EXPECT_EQ(check(std::string(501, 'a')), "! A pergunta deve ter até 500 caracteres.");
  // 500 accented letters are 1000 bytes and still pass.
  std::string accented;
  for (int i = 0; i < 500; ++i) accented += "é";
  EXPECT_EQ(check(accented), std::string(500, 'e'));
}

// Builds an allocation with the same five keys that the professional cache stores in its lotacoes
// column.
Json lotacao(long long id, const std::string& cbo, const std::string& ine, const std::string& tipo,
             const std::string& nome = "Equipe") {
  return Json{{"id", id}, {"cbo", cbo}, {"equipe_ine", ine}, {"tipo_equipe", tipo}, {"equipe_nome", nome}};
}

// The team type picks the group and the CBO picks the codes within it. With type 71, 223208 gets
// B1 to B6, 322405 only B3 to B5 and 322415 only B4. CBO 225142 gets the C codes with type 70 but
// nothing with type 71. An id of 0, a CBO that is not six plain digits ("22514", "2232-08") or a
// blank INE also grants nothing.
TEST(AssistenteEscopo, AllocationGrantsTheCodesOfItsGroupAndCbo) {
  const Json respostas = Json::object();
  const struct {
    Json lot;
    std::vector<std::string> codes;
    std::string grupo;
  } cases[] = {
      {lotacao(1, "225142", "0000000001", "70"), {"C2", "C3", "C4", "C5", "C6", "C7", "PBF"}, "C"},
      {lotacao(2, "223208", "0000000002", "71"), {"B1", "B2", "B3", "B4", "B5", "B6"}, "B"},
      {lotacao(3, "322405", "0000000002", "71"), {"B3", "B4", "B5"}, "B"},
      {lotacao(4, "322415", "0000000002", "71"), {"B4"}, "B"},
      {lotacao(5, "225142", "0000000002", "71"), {}, ""},
      {lotacao(6, "2232-08", "0000000001", "70"), {}, ""},
      {lotacao(7, "515105", "0000000001", "70"), {"C2", "C3", "C4", "C5", "C6", "C7", "PBF"}, "C"},
      {lotacao(0, "225142", "0000000001", "70"), {}, ""},
      {lotacao(8, "22514", "0000000001", "70"), {}, ""},
      {lotacao(9, "225142", " ", "70"), {}, ""},
  };
  for (const auto& c : cases) {
    const Json s = a::escopo_da_lotacao(c.lot, respostas);
    EXPECT_EQ(s["codigos"].get<std::vector<std::string>>(), c.codes) << c.lot.dump();
    EXPECT_EQ(s["grupo"], c.grupo) << c.lot.dump();
    // A reason is present exactly when no code is granted.
    EXPECT_EQ(s["motivo"].get<std::string>().empty(), !c.codes.empty()) << c.lot.dump();
  }
  // The two reasons are distinct: the first is for an allocation that is not usable in itself, the
  // second for a recognised one whose CBO has no codes in that team type.
  EXPECT_EQ(a::escopo_da_lotacao(lotacao(0, "225142", "1", "70"))["motivo"],
            "Lotação sem CBO ou equipe APS reconhecida.");
  EXPECT_EQ(a::escopo_da_lotacao(lotacao(5, "225142", "2", "71"))["motivo"],
            "O CBO desta lotação não corresponde aos indicadores da equipe.");
}

TEST(AssistenteEscopo, ProfessionalScopeUnitesAllocationsInCatalogueOrder) {
  // The type 71 allocation comes first, yet the C codes lead the result, so input order does not
  // decide. B3 to B5 are granted by both 223208 and 322405 and appear once. The string "lixo" is
  // skipped, which leaves three allocations.
  const Json lots = Json::array({lotacao(2, "223208", "0000000002", "71"), lotacao(1, "225142", "0000000001", "70"),
                                 "lixo", lotacao(3, "322405", "0000000002", "71")});
  const Json s = a::escopo_do_profissional(lots, Json::object());
  EXPECT_EQ(s["codigos"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"C2", "C3", "C4", "C5", "C6", "C7", "B1", "B2", "B3", "B4", "B5", "B6", "PBF"}));
  EXPECT_EQ(s["grupos"], Json::array({"B", "C"}));
  EXPECT_EQ(s["lotacoes"].size(), 3u);
  EXPECT_EQ(s["motivo"], "");
  // The third argument narrows the scope to the allocation with that id, passed as text; id 3 is
  // the 322405 one.
  const Json only = a::escopo_do_profissional(lots, Json::object(), "3");
  EXPECT_EQ(only["codigos"], Json::array({"B3", "B4", "B5"}));
  // Input that is not an array gives an empty scope with a reason and does not throw.
  const Json none = a::escopo_do_profissional("nada");
  EXPECT_EQ(none["codigos"], Json::array());
  EXPECT_EQ(none["motivo"], "Nenhuma lotação ativa com CBO e equipe aplicáveis ao assistente.");
}

TEST(AssistenteEscopo, ContextKeepsOnlyTheScopeIndicatorsAndWarnings) {
  // This scope holds B1 to B6 only, so everything about C2 and PBF in the payload below should go.
  const Json escopo = a::escopo_do_profissional(Json::array({lotacao(2, "223208", "0000000002", "71")}),
                                                Json::object());
  const Json payload = {
      {"status", "ok"},
      {"cidadao", {{"nome", "Maria"}}},
      {"indicadores",
       Json::array({{{"codigo", "c2"}, {"status", "alcancado"}},
                    {{"codigo", "b1"}, {"status", "alcancado"}},
                    {{"codigo", "B3"}, {"status", "prazo_perdido"}, {"carga", {{"status", "unavailable"}}}},
                    {{"codigo", "B4"}, {"status", "dispensado"}},
                    "lixo"})},
      {"summary", {{"extra", 1}, {"total", 99}}},
      {"warnings", Json::array({"C2: carga antiga", "B1: confira", "Aviso geral", "Sem PBF nesta carga", "C1: fora",
                                "c2: minúsculo"})}};
  const Json out = a::filtrar_contexto(payload, escopo);
  // Five entries go in and three remain: c2 is out of scope and "lixo" is not an object. Codes
  // match without regard to case, and "b1" keeps its spelling.
  EXPECT_EQ(out["indicadores"].size(), 3u);
  EXPECT_EQ(out["indicadores"][0]["codigo"], "b1");
  EXPECT_EQ(out["status"], "ok");
  // The counts are recomputed from the three remaining indicators, so total 99 becomes 3, while
  // the unknown key "extra" survives. Here b1 is the one attained and B3 the one with an
  // unavailable load. Objects of ordered_json compare in key order, so the order of the keys is
  // checked too.
  EXPECT_EQ(out["summary"],
            (Json{{"extra", 1}, {"total", 3}, {"aplicaveis", 3}, {"atendidos", 1}, {"em_acompanhamento", 0},
                  {"nao_atendidos", 1}, {"indisponiveis", 1}, {"ocultos_nao_aplicaveis", 0}}));
  // A warning is dropped when it names a catalogue code outside the scope, anywhere in its text,
  // as in "Sem PBF nesta carga". Unlike indicator codes, this match depends on case, so "c2:
  // minúsculo" stays.
  EXPECT_EQ(out["warnings"], Json::array({"B1: confira", "Aviso geral", "C1: fora", "c2: minúsculo"}));
  EXPECT_EQ(out["escopo_profissional"]["grupos"], Json::array({"B"}));
  EXPECT_EQ(out["escopo_profissional"]["lotacoes"][0].size(), 6u);
  EXPECT_EQ(out["cidadao"], payload["cidadao"]);
  // Nothing left: an "ok" context becomes "empty".
  EXPECT_EQ(a::filtrar_contexto(payload, Json::object())["status"], "empty");
}

}  // namespace
