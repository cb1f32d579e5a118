// The assistant's own catalogue, the facts it builds from a patient context,
// the reading of questions, the fixed-text answers and the screening of a
// model reply: pure functions, judged against tables of cases.
#include <gtest/gtest.h>

#include <string>

#include "assistant/answer_engine.hpp"

namespace a = quorvel::assistant;
using Json = nlohmann::ordered_json;

namespace {

// Builds an indicator that passes every filter unless a test changes it: aplicavel is the boolean
// true and carga reports success. Callers that need a broken card write the Json by hand or
// overwrite a key afterwards, as the empty-load case does with carga.
Json card(const std::string& codigo, Json praticas = Json::array(), const std::string& status = "ainda_pode_alcancar") {
  return Json{{"codigo", codigo},
              {"aplicavel", true},
              {"status", status},
              {"carga", {{"status", "success"}}},
              {"praticas", std::move(praticas)}};
}

// The description is a deliberate dummy: prepared facts must carry the catalogue's text, so "texto
// do card" showing up in a result would mean the input leaked through. A null progresso leaves the
// key out altogether instead of storing null, which keeps "no progress sent" distinct from
// "progress sent but unusable".
Json practice(const std::string& letter, const std::string& status, Json progresso = Json()) {
  Json p{{"codigo", letter}, {"status", status}, {"descricao", "texto do card"}};
  if (!progresso.is_null()) p["progresso"] = progresso;
  return p;
}

// Goes through the overload without a code list, so no filter by code applies. Tests of the fixed
// answers use it too, which means fallback is judged on facts as preparar_fatos really shapes
// them, not on hand-written ones.
Json facts_of(Json cards, const std::string& quadrimestre = "Q2.2025") {
  return a::preparar_fatos(Json{{"quadrimestre", quadrimestre}, {"indicadores", std::move(cards)}});
}

// Equal sizes plus the membership of each catalogue key prove that the catalogue and
// codigos_conhecidos hold the same set, so a code added to one must be added to the other. R1 has
// to stay out of the catalogue: intencao answers it with a marker of its own.
TEST(AssistenteCatalogo, HoldsTheThirtyCodesWithCatalogueTexts) {
  const Json& cat = a::catalogo();
  EXPECT_EQ(cat.size(), 30u);
  EXPECT_EQ(a::codigos_conhecidos().size(), 30u);
  for (auto it = cat.begin(); it != cat.end(); ++it) EXPECT_TRUE(a::codigos_conhecidos().count(it.key())) << it.key();
  EXPECT_FALSE(cat.contains("R1"));
  EXPECT_EQ(cat["B1"]["praticas"].size(), 1u);
  EXPECT_TRUE(cat["B1"]["praticas"].contains("A"));
  EXPECT_EQ(cat["C3"]["praticas"].size(), 11u);
  EXPECT_TRUE(cat["C3"]["praticas"].contains("K"));
  EXPECT_EQ(cat["C2"]["praticas"].size(), 5u);
  EXPECT_EQ(cat["PBF"]["praticas"].size(), 4u);
  EXPECT_EQ(cat["PBF"]["nome"], "VUR id Ovave");
  EXPECT_TRUE(cat["M1"]["praticas"].empty());
  EXPECT_EQ(cat["R2"]["nome"], "R2 - Cuidado no desenvolvimento infantil pela eSFR");
  // R2's practice A uses one text for both fields, so an edit to either its description or its
  // registration text has to change both.
  const Json& r2a = cat["R2"]["praticas"]["A"];
  EXPECT_EQ(r2a["descricao"], r2a["registro"]);
  EXPECT_EQ(a::rotulos().size(), a::status_conhecidos().size());
}

TEST(AssistenteFatos, KeepsOnlyApplicablePermittedCardsWithNeutralValues) {
  // Eight entries go in and two come out. Only the boolean true counts as applicable: the text
  // "true", the number 1 and a missing key all drop the card, and so does an entry that is not an
  // object. The lower-case "c2" is accepted and written back as "C2".
  Json cards = Json::array({
      Json{{"codigo", "c2"}, {"aplicavel", true}, {"status", "estranho"}, {"nome", "Outro nome"}},
      Json{{"codigo", "C3"}, {"aplicavel", "true"}},
      Json{{"codigo", "C4"}, {"aplicavel", 1}},
      Json{{"codigo", "C5"}},
      Json{{"codigo", "R1"}, {"aplicavel", true}},
      Json{{"codigo", "C1"}, {"aplicavel", true}},
      "não é registro",
      card("B1", Json::array({practice("a", "alcancado")}), "alcancado"),
  });
  const Json f = facts_of(cards);
  ASSERT_EQ(f["indicadores"].size(), 2u);
  // What the card says about itself is not passed on blindly: the name "Outro nome" gives way to
  // the catalogue's, an unknown status becomes "indisponivel" and a missing carga becomes
  // "unavailable". The output keeps the input order, so C2 comes before B1.
  const Json& c2 = f["indicadores"][0];
  EXPECT_EQ(c2["codigo"], "C2");
  EXPECT_EQ(c2["nome"], "Cuidado no desenvolvimento infantil");
  EXPECT_EQ(c2["status"], "indisponivel");
  EXPECT_EQ(c2["carga"], "unavailable");
  const Json& b1 = f["indicadores"][1];
  EXPECT_EQ(b1["praticas"][0]["codigo"], "A");
  EXPECT_EQ(b1["praticas"][0]["descricao"], a::catalogo()["B1"]["praticas"]["A"]["descricao"]);

  // The list of permitted codes ignores case, and an unknown entry such as "XX" is skipped without
  // an error, so only C2 remains and B1 is filtered out. These calls also omit quadrimestre, which
  // must not throw.
  EXPECT_EQ(a::preparar_fatos(Json{{"indicadores", cards}}, std::vector<std::string>{"c2", "XX"})["indicadores"].size(),
            1u);
  // An empty list means that nothing is permitted, which is the opposite of passing no list. A
  // caller with no codes to allow must not replace it with the one-argument call, or all
  // applicable known cards would come back.
  EXPECT_TRUE(a::preparar_fatos(Json{{"indicadores", cards}}, std::vector<std::string>{})["indicadores"].empty());
  EXPECT_THROW(a::preparar_fatos(Json::array()), std::invalid_argument);
}

TEST(AssistenteFatos, BoundsCardsAndPractices) {
  // Repeated codes are not merged, so the 45 C4 cards count separately and the result stops at 40.
  // Code that looks up a card by its code must therefore be ready to meet the same code more than
  // once.
  Json many = Json::array();
  many.push_back(Json{{"codigo", "C9"}, {"aplicavel", true}});
  for (int i = 0; i < 45; ++i) many.push_back(card("C4"));
  EXPECT_EQ(facts_of(many)["indicadores"].size(), 40u);

  Json praticas = Json::array({practice("F", "alcancado")});
  for (const char* l : {"A", "B", "C", "D", "E", "A", "B", "C", "D", "E", "A", "B", "C", "D"}) {
    praticas.push_back(practice(l, "alcancado"));
  }
  // Fifteen practices are sent and twelve come back. C2 has only five in the catalogue, so repeats
  // of a letter are kept here as well and the limit is on the number of entries, not on distinct
  // letters.
  EXPECT_EQ(facts_of(Json::array({card("C2", praticas)}))["indicadores"][0]["praticas"].size(), 12u);
}

TEST(AssistenteFatos, CountsAreStrictWholeNumbers) {
  // The expected value is the whole progress object, and a null stands for "no progress key". The
  // target for C2's practice B is 9 and faltam never goes below zero: 7 leaves 2, while 12 leaves
  // 0. A value of 1001, a negative, a float such as 7.0, a text or a boolean is discarded and
  // never converted.
  const struct {
    Json realizado;
    Json expected;
  } cases[] = {
      {7, Json{{"realizado", 7}, {"necessario", 9}, {"faltam", 2}}},
      {12, Json{{"realizado", 12}, {"necessario", 9}, {"faltam", 0}}},
      {0, Json{{"realizado", 0}, {"necessario", 9}, {"faltam", 9}}},
      {1001, Json()},
      {-1, Json()},
      {7.0, Json()},
      {"7", Json()},
      {true, Json()},
  };
  for (const auto& c : cases) {
    const Json f = facts_of(Json::array({card("C2", Json::array({practice("b", "ainda_pode_alcancar",
                                                                          Json{{"realizado", c.realizado}})}))}));
    const Json& p = f["indicadores"][0]["praticas"][0];
    EXPECT_EQ(p["codigo"], "B");
    // Turning an absent key into null lets one comparison serve both outcomes. Objects of
    // ordered_json compare in key order, so realizado, necessario and faltam must also be written
    // in that sequence for the test to pass.
    EXPECT_EQ(p.contains("progresso") ? p["progresso"] : Json(), c.expected) << c.realizado.dump();
  }
  // The same practice letter under another indicator has no count target, so a perfectly valid
  // count of 3 is left out. Targets belong to the pair of code and letter, not to the letter
  // alone.
  const Json c3 = facts_of(Json::array({card("C3", Json::array({practice("B", "alcancado", Json{{"realizado", 3}})}))}));
  EXPECT_FALSE(c3["indicadores"][0]["praticas"][0].contains("progresso"));
}

TEST(AssistenteFatos, VisitAndVaccineItemsFromTheFixedTables) {
  // When a label repeats, the first entry wins: the result keeps realizado 1, not the later 0. The
  // variant with a lower-case "v" adds no entry of its own, and the second visit window is
  // reported with one visit missing.
  const Json visits = Json{{"itens", Json::array({Json{{"label", "Visita até 30 dias"}, {"realizado", 1}},
                                                  Json{{"label", "Visita até 30 dias"}, {"realizado", 0}},
                                                  Json{{"label", "visita até 30 dias"}, {"realizado", 0}},
                                                  Json{{"label", "Visita entre 31 dias e seis meses"}, {"realizado", 0}}})}};
  // Each vaccine is judged by itself. Pentavalente has 2 of 3 and lacks 1, Poliomielite has 3 of
  // 3, and the Pneumocócica entry disappears because its count is text. fallback later relies on
  // that gap to tell an incomplete breakdown from a complete one.
  const Json vaccines = Json{{"itens", Json::array({Json{{"label", "Pentavalente"}, {"realizado", 2}},
                                                    Json{{"label", "Poliomielite"}, {"realizado", 3}},
                                                    Json{{"label", "Pneumocócica"}, {"realizado", "2"}}})}};
  // The label is known but the count of -3 is not usable. With no item left, the progress key
  // itself is dropped; an empty itens list would suggest that the load did bring a breakdown.
  const Json unusable = Json{{"itens", Json::array({Json{{"label", "Visita até 30 dias"}, {"realizado", -3}}})}};
  const Json f = facts_of(Json::array({card(
      "C2", Json::array({practice("D", "alcancado", visits), practice("E", "ainda_pode_alcancar", vaccines)})),
                                       card("C2", Json::array({practice("D", "alcancado", unusable)}))}));
  EXPECT_EQ(f["indicadores"][0]["praticas"][0]["progresso"],
            (Json{{"itens", Json::array({Json{{"nome", "Visita até 30 dias"}, {"realizado", 1}, {"necessario", 1}, {"faltam", 0}},
                                         Json{{"nome", "Visita entre 31 dias e seis meses"},
                                              {"realizado", 0},
                                              {"necessario", 1},
                                              {"faltam", 1}}})}}));
  EXPECT_EQ(f["indicadores"][0]["praticas"][1]["progresso"],
            (Json{{"itens", Json::array({Json{{"nome", "Pentavalente"}, {"realizado", 2}, {"necessario", 3}, {"faltam", 1}},
                                         Json{{"nome", "Poliomielite"}, {"realizado", 3}, {"necessario", 3}, {"faltam", 0}}})}}));
  EXPECT_FALSE(f["indicadores"][1]["praticas"][0].contains("progresso"));
}

TEST(AssistenteFatos, TeamResultsAndPeriod) {
  // Values are rounded to two decimals. 0.125 is exactly representable, so it is a true tie and
  // goes to the even neighbour, 0.12, while the double nearest to 2.345 lies slightly above it and
  // gives 2.35. Numeric text such as "37.5" is accepted, but "inf" is refused although common C
  // parsers read it as a number.
  const struct {
    std::string code;
    Json valor;
    Json expected;
  } cases[] = {
      {"M1", 2.345, Json{{"valor", 2.35}, {"unidade", "atendimentos por pessoa"}}},
      {"M1", 0.125, Json{{"valor", 0.12}, {"unidade", "atendimentos por pessoa"}}},
      {"M2", "37.5", Json{{"valor", 37.5}, {"unidade", "% de ações interprofissionais"}}},
      {"M2", Json(), Json()},
      {"M2", "abc", Json()},
      {"M2", "inf", Json()},
      {"M2", Json::array({1}), Json()},
  };
  for (const auto& c : cases) {
    Json k = card(c.code, Json::array(), "informativo");
    k["resultado_equipe"] = Json{{"valor", c.valor}};
    const Json fact = facts_of(Json::array({k}))["indicadores"][0];
    EXPECT_EQ(fact.contains("resultado_equipe") ? fact["resultado_equipe"] : Json(), c.expected) << c.valor.dump();
    // Checked for every row, including those whose value was discarded: the warning that the
    // figure describes the team must be present even when there is no figure to show.
    EXPECT_EQ(fact["escopo"], "equipe; não representa avaliação individual do paciente");
  }
  // The period has to match in full, or it becomes an empty string. A fourth period, the year
  // 1999, a lower-case q and a trailing blank are all refused. The newline case matters because in
  // some regex dialects "$" also matches just before a final newline.
  for (const auto& [period, expected] : std::vector<std::pair<std::string, std::string>>{
           {"Q2.2025", "Q2.2025"}, {"Q4.2025", ""}, {"Q1.1999", ""}, {"q1.2025", ""}, {"Q1.2025 ", ""}, {"Q1.2025\n", ""}}) {
    EXPECT_EQ(facts_of(Json::array(), period)["quadrimestre"], expected) << period;
  }
}

TEST(AssistenteLeitura, IntentAndCode) {
  const a::CodeSet c2_pbf{"C2", "PBF"};
  const a::CodeSet wide{"C2", "C3", "C5", "PBF", "CR2", "R2"};
  // The column last is the code of the previous turn. It fills in only when the question names no
  // code and the current set permits it: "e agora?" after C5 gives C5 in the wide set and nothing
  // in c2_pbf. A code that is named but not permitted yields FORA_DO_ESCOPO, and R1 yields its own
  // marker even when a permitted code stands beside it.
  const struct {
    std::string question;
    a::CodeSet codes;
    std::string last;
    std::string intent, code;
  } cases[] = {
      {"Até que dia vale a VIGÊNCIA?", c2_pbf, "", "prazo", ""},
      {"O R1 e o C2: o que falta?", wide, "", "resumo", a::R1_SEM_NOMINAL},
      {"Como está o C3?", c2_pbf, "", "resumo", a::FORA_DO_ESCOPO},
      {"Como está o C3?", wide, "", "resumo", "C3"},
      {"E o Bolsa Família?", c2_pbf, "", "resumo", "PBF"},
      {"E o Bolsa Família?", a::CodeSet{"C2"}, "", "resumo", a::FORA_DO_ESCOPO},
      {"e agora?", wide, "C5", "resumo", "C5"},
      {"e agora?", c2_pbf, "C5", "resumo", ""},
      {"C3 e C2 quando?", wide, "", "prazo", "C3"},
      {"como vai o cr2", wide, "", "resumo", "CR2"},
      {"C22 abc2", wide, "", "resumo", ""},
      {"sobre o (c2), ok", wide, "", "resumo", "C2"},
      {"por que falta?", wide, "", "explicar", ""},
      {"o que falta?", wide, "", "pendencias", ""},
      {"quando e o que falta?", wide, "", "prazo", ""},
      {"como registrar?", wide, "", "orientar", ""},
      {std::string(600, 'x') + " C3", c2_pbf, "", "resumo", ""},
  };
  // Several rows fix precedence. The first code in the text wins, so "C3 e C2" gives C3, and a
  // deadline word beats "o que falta". Codes match as whole words, so neither "C22" nor "abc2"
  // counts as C2. In the last row C3 lies beyond 600 characters and is not read; had it been, the
  // result would be FORA_DO_ESCOPO, since that set lacks C3.
  for (const auto& c : cases) {
    EXPECT_EQ(a::intencao(c.question, c.codes, c.last), std::make_pair(c.intent, c.code)) << c.question;
  }
  // Accents and case are folded while punctuation and spacing stay, so word matching must cope
  // with marks such as "?" itself. A null question is treated as empty text.
  EXPECT_EQ(a::normalizar("Até que dia é a VIGÊNCIA?"), "ate que dia e a vigencia?");
  EXPECT_EQ(a::normalizar(Json()), "");
}

TEST(AssistenteLeitura, PracticeFocus) {
  const a::CodeSet both{"C2", "PBF", "C3", "B1"};
  // The column foco is the code already settled for the question, or empty. A letter right after a
  // code picks the practice if that code has it: "pbf e" gives no letter, as PBF has four
  // practices. Without a letter, topic words decide. "vacinas" means E under C2 but C under PBF,
  // and an explicit focus without a vaccine practice, such as C3, keeps its code with an empty
  // letter.
  const struct {
    std::string question;
    a::CodeSet codes;
    std::string foco;
    std::string code, letter;
  } cases[] = {
      {"C2 b", both, "C2", "C2", "B"},
      {"pbf-c", both, "PBF", "PBF", "C"},
      {"pbf e", both, "PBF", "PBF", ""},
      {"C2 e C3", both, "C2", "C2", "E"},
      {"vacinas em dia?", both, "", "C2", "E"},
      {"vacinas do PBF?", both, "PBF", "PBF", "C"},
      {"vacinas?", a::CodeSet{"PBF"}, "", "PBF", "C"},
      {"vacinas?", a::CodeSet{"C3"}, "", "", ""},
      {"vacinas no C3?", both, "C3", "C3", ""},
      {"primeira consulta do bebê", both, "", "C2", "A"},
      {"consulta de puericultura", both, "", "C2", "B"},
      {"primeira consulta do PBF", both, "PBF", "PBF", ""},
      {"Como está a criança?", both, "", "C2", ""},
      {"Como está a criança no B1?", both, "B1", "B1", ""},
      // Line and paragraph separators, and the next-line control, are blanks between words.
      {"c2\u2028b", both, "", "C2", "B"},
      {"pbf\u0085c", both, "", "PBF", "C"},
      {"primeira\u2028consulta do bebê", both, "", "C2", "A"},
      {"primeira\u2029consulta do bebê", both, "", "C2", "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a::foco_pratica(c.question, c.codes, c.foco), std::make_pair(c.code, c.letter)) << c.question;
  }
}

TEST(AssistenteRespostaFixa, PracticeAnswers) {
  // The sentence inviting a new registration. It is expected only when the status is still
  // achievable and the count is below target, so the rows with prazo_perdido or alcancado must end
  // without it. The number that follows it is the current count plus one: 7 becomes "8 de 9".
  const std::string chamada = " Se o atendimento atual estiver dentro do prazo e for finalizado com a marcação de "
                              "puericultura (ABP004) por profissional habilitado, poderá passar a ";
  const auto c2 = [](Json praticas) { return facts_of(Json::array({card("C2", std::move(praticas))})); };
  // The count passes through preparar_fatos first. For the row with "x" this means that the count
  // is gone before fallback runs, which is why the answer says that the load brought none.
  const auto b = [&](Json realizado, const std::string& status) {
    return c2(Json::array({practice("B", status, Json{{"realizado", realizado}})}));
  };
  const std::string registro_b = a::catalogo()["C2"]["praticas"]["B"]["registro"];
  // The vaccine rows differ in completeness. With three of the four vaccines present the answer
  // refuses to list missing doses, even though one of them is short. With all four it lists only
  // those lacking: Pentavalente 3 - 2 = 1 "dose", Pneumocócica 2 - 0 = 2 "doses". Singular and
  // plural must follow the number, as in "falta 1" and "faltam 2".
  const struct {
    Json fatos;
    std::string foco, pratica, intent, expected;
  } cases[] = {
      {b(7, "ainda_pode_alcancar"), "C2", "B", "resumo",
       "C2 · Na última carga constam 7 de 9 consultas válidas de puericultura; faltam 2." + chamada +
           "8 de 9 após a próxima carga; confira o registro no PEC."},
      {b(8, "ainda_pode_alcancar"), "C2", "B", "resumo",
       "C2 · Na última carga constam 8 de 9 consultas válidas de puericultura; falta 1." + chamada +
           "9 de 9 após a próxima carga; confira o registro no PEC."},
      {b(8, "prazo_perdido"), "C2", "B", "resumo",
       "C2 · Na última carga constam 8 de 9 consultas válidas de puericultura; falta 1."},
      {b(0, "prazo_perdido"), "C2", "B", "resumo",
       "C2 · Na última carga constam 0 de 9 consultas válidas de puericultura; faltam 9. A consulta atual ainda não "
       "consta na carga; confira seu registro no PEC."},
      {b(12, "alcancado"), "C2", "B", "prazo", "C2 · Na última carga constam 12 consultas válidas de puericultura; a meta é 9."},
      {b(12, "alcancado"), "C2", "B", "orientar",
       "C2 · Na última carga constam 12 consultas válidas de puericultura; a meta é 9. Registro: " + registro_b},
      {b("x", "alcancado"), "C2", "B", "resumo",
       "C2 · A carga não trouxe a contagem das consultas válidas de puericultura. Confira o detalhamento no Quorvel e os "
       "registros no PEC."},
      {c2(Json::array({practice("E", "alcancado",
                                Json{{"itens", Json::array({Json{{"label", "Pentavalente"}, {"realizado", 3}},
                                                            Json{{"label", "Poliomielite"}, {"realizado", 3}},
                                                            Json{{"label", "Pneumocócica"}, {"realizado", 2}}})}})})),
       "C2", "E", "resumo",
       "C2 · vacinação: a carga não trouxe uma discriminação completa das doses. Confira o histórico de vacinação no PEC "
       "antes de concluir o que falta."},
      {c2(Json::array({practice("E", "ainda_pode_alcancar",
                                Json{{"itens", Json::array({Json{{"label", "Pentavalente"}, {"realizado", 2}},
                                                            Json{{"label", "Poliomielite"}, {"realizado", 3}},
                                                            Json{{"label", "Tríplice ou tetraviral"}, {"realizado", 2}},
                                                            Json{{"label", "Pneumocócica"}, {"realizado", 0}}})}})})),
       "C2", "E", "resumo",
       "C2 · Na última carga, faltam estas doses previstas para o indicador: Pentavalente (1 dose); Pneumocócica (2 "
       "doses). Confira aplicações recentes no PEC e o calendário vigente."},
      {facts_of(Json::array({card("PBF", Json::array({practice("C", "alcancado")}))})), "PBF", "C", "resumo",
       "VUR id Ovave · vacinação: a carga informa se a situação vacinal foi registrada na vigência, mas não discrimina "
       "quais vacinas ou doses faltam. Confira o cartão de vacinação e o PEC."},
      {facts_of(Json::array({card("B1", Json::array({practice("A", "alcancado")}))})), "B1", "C", "resumo",
       "Esta prática não está disponível na carga atual. Confira o detalhamento no Quorvel e o prontuário."},
      {facts_of(Json::array({card("C3", Json::array({practice("A", "sem_registro")}))})), "C3", "A", "orientar",
       "C3 · " + a::catalogo()["C3"]["praticas"]["A"]["descricao"].get<std::string>() +
           ": sem registro na carga na carga. Registro: " + a::catalogo()["C3"]["praticas"]["A"]["registro"].get<std::string>() +
           " Confira o registro e o prazo no PEC antes de decidir a conduta."},
  };
  for (const auto& c : cases) {
    // The argument order is focus, intent, practice, while the table lists focus, practice,
    // intent. All three are strings, so the compiler would not notice a swap.
    EXPECT_EQ(a::fallback(c.fatos, c.foco, c.intent, c.pratica), c.expected) << c.foco << c.pratica;
  }
}

TEST(AssistenteRespostaFixa, GeneralFallbackAndC2Summary) {
  const std::string closing = "Confira o registro e o prazo no PEC antes de decidir a conduta.";
  const Json vaccines = Json{{"itens", Json::array({Json{{"label", "Pentavalente"}, {"realizado", 2}},
                                                    Json{{"label", "Poliomielite"}, {"realizado", 3}},
                                                    Json{{"label", "Tríplice ou tetraviral"}, {"realizado", 2}},
                                                    Json{{"label", "Pneumocócica"}, {"realizado", 0}}})}};
  // With no focus and no practice, a lone C2 card still gets the joined summary in place of the
  // general list. Each practice adds one sentence in a fixed order: the lost first-visit window,
  // then the consultations (9 - 7 = 2), then the doses. Vaccines that are already complete are not
  // mentioned.
  Json c2 = card("C2", Json::array({practice("A", "prazo_perdido"), practice("B", "ainda_pode_alcancar", Json{{"realizado", 7}}),
                                    practice("E", "ainda_pode_alcancar", vaccines)}));
  const std::string summary =
      "C2 · Pela última carga: A janela da primeira consulta até 30 dias consta perdida; não pode ser recuperada "
      "retroativamente. Mantenha o seguimento atual. Faltam 2 consultas válidas de puericultura (7 de 9 na carga). "
      "Doses previstas ainda não registradas: Pentavalente (1 dose), Pneumocócica (2 doses). Confira os cuidados "
      "recentes no PEC antes de registrar condutas.";
  EXPECT_EQ(a::fallback(facts_of(Json::array({c2})), "", "resumo", ""), summary);

  Json m1 = card("M1", Json::array(), "informativo");
  m1["resultado_equipe"] = Json{{"valor", 2.5}};
  // Practice A is achieved while B and C are not, so the general line must name B: the first one
  // still open, and only that one.
  Json c4 = card("C4", Json::array({practice("A", "alcancado"), practice("B", "sem_registro"), practice("C", "sem_registro")}),
                 "sem_registro");
  const std::string c4_line = "C4 · Cuidado da pessoa com diabetes: sem registro na carga na carga. Prática a conferir: " +
                              a::catalogo()["C4"]["praticas"]["B"]["descricao"].get<std::string>() + ".";
  const std::string m1_line =
      "M1 · Média de atendimentos por pessoa pela eMulti: resultado da equipe 2.5 atendimentos por pessoa. Esta medida "
      "não conclui a situação individual do paciente.";
  // Lines follow the order of the cards and the closing advice comes once, at the end. For
  // "pendencias" the M1 line disappears, because a team measure is not something still owed by
  // this patient.
  EXPECT_EQ(a::fallback(facts_of(Json::array({m1, c4})), "", "resumo", ""), m1_line + "\n" + c4_line + "\n" + closing);
  EXPECT_EQ(a::fallback(facts_of(Json::array({m1, c4})), "", "pendencias", ""), c4_line + "\n" + closing);
  Json m2 = card("M2", Json::array(), "informativo");
  // Without a team value the sentence stops at "resultado da equipe", with no number, zero or unit
  // in its place.
  EXPECT_EQ(a::fallback(facts_of(Json::array({m2})), "M2", "resumo", ""),
            "M2 · Ações interprofissionais realizadas pela eMulti: resultado da equipe. Esta medida não conclui a "
            "situação individual do paciente.\n" + closing);

  Json seven = Json::array();
  // The remainder by 6 gives the codes B1 to B6 and then B1 again. Five newlines mean five card
  // lines followed by the closing one, so two of the seven cards are cut. All of them are
  // achieved, which shows that "pendencias" does not fall silent when nothing is open.
  for (int i = 0; i < 7; ++i) seven.push_back(card("B" + std::to_string(i % 6 + 1), Json::array(), "alcancado"));
  const std::string listed = a::fallback(facts_of(seven), "", "pendencias", "");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 5);
  EXPECT_EQ(listed.substr(listed.size() - closing.size()), closing);

  // A copy of the same card with only the load status changed. Its practices are still there, yet
  // the answer must not quote them: an empty load makes the counts unusable, so this check has to
  // come before the summary is built.
  Json empty_load = c2;
  empty_load["carga"] = Json{{"status", "empty"}};
  EXPECT_EQ(a::fallback(facts_of(Json::array({empty_load})), "C2", "resumo", ""),
            "C2 · A carga do desenvolvimento infantil está indisponível; confira o Quorvel antes de orientar pelas práticas.");
  EXPECT_EQ(a::fallback(facts_of(Json::array()), "", "resumo", ""),
            "Não há indicador aplicável disponível nesta carga para esta pergunta. Confira o prontuário e o detalhamento "
            "no Quorvel.");
}

TEST(AssistenteChecagem, ModelRepliesAreScreened) {
  const a::CodeSet c2{"C2"};
  const a::CodeSet c2_pbf{"C2", "PBF"};
  const a::CodeSet m1_c2{"M1", "C2"};
  const std::string ok = "Resposta curta e útil.";
  // Leaving pratica out when it is null lets the table separate a reply that omits the practice
  // from one that names the wrong one. Braces such as {"C2"} become a JSON array here, but {}
  // would become null, hence the explicit Json::array() for the empty list.
  const auto reply = [](const std::string& text, Json codes, Json pratica = Json()) {
    Json j{{"resposta", text}, {"codigos", std::move(codes)}};
    if (!pratica.is_null()) j["pratica"] = pratica;
    return j.dump();
  };
  const std::string fonte_c2 = "\nFonte: C2 · carga do eSUS Quorvel.";
  // An empty expected text means that the reply is rejected as a whole; it is never repaired. The
  // text is measured after trimming, so 15 to 900 letters pass while 14 and 901 fail. Codes must
  // be a non-empty array, in exact case and inside the permitted set. A set focus forbids further
  // codes, and a set practice must be named by the reply. Repeated codes are cited once in the
  // source line.
  const struct {
    std::string texto;
    a::CodeSet codes;
    std::string foco, pratica, expected;
  } cases[] = {
      {reply(ok, {"C2", "C2"}), c2, "", "", ok + fonte_c2},
      {"```json\n" + reply(ok, {"C2"}) + "\n```", c2, "", "", ""},
      {"[1]", c2, "", "", ""},
      {R"({"resposta": 5, "codigos": ["C2"]})", c2, "", "", ""},
      {reply(std::string(14, 'a'), {"C2"}), c2, "", "", ""},
      {reply(std::string(15, 'a'), {"C2"}), c2, "", "", std::string(15, 'a') + fonte_c2},
      {reply("  " + std::string(900, 'a') + " ", {"C2"}), c2, "", "", std::string(900, 'a') + fonte_c2},
      {reply(std::string(901, 'a'), {"C2"}), c2, "", "", ""},
      {reply(ok, Json::array()), c2, "", "", ""},
      {R"({"resposta": "Resposta curta e útil.", "codigos": "C2"})", c2, "", "", ""},
      {R"({"resposta": "Resposta curta e útil."})", c2, "", "", ""},
      {reply(ok, {"c2"}), c2, "", "", ""},
      {reply(ok, {"C2", "PBF"}), c2_pbf, "C2", "", ""},
      {reply(ok, {"C2", "PBF"}), c2_pbf, "", "", ok + "\nFonte: C2, PBF · carga do eSUS Quorvel."},
      {reply(ok, {"C2"}), c2, "C2", "E", ""},
      {reply(ok, {"C2"}, "B"), c2, "C2", "E", ""},
      {reply(ok, {"C2"}, "E"), c2, "C2", "E", ok + fonte_c2},
      {reply("Veja também o pbf nesta carga.", {"C2"}), c2, "", "", ""},
      {reply("Registre ABP004 no atendimento.", {"C2"}), c2, "", "", "Registre ABP004 no atendimento." + fonte_c2},
      {reply("CPF 12345678901 no registro.", {"C2"}), c2, "", "", ""},
      {reply("CNS 123456789012345 no registro.", {"C2"}), c2, "", "", ""},
      // A CPF in other scripts' digits: full-width, Arabic-Indic, superscripts, and mixed with ASCII.
      {reply("CPF \uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18\uFF19\uFF10\uFF11 aqui.", {"C2"}), c2, "", "", ""},
      {reply("CPF \u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669\u0660\u0661 aqui.", {"C2"}), c2, "",
       "", ""},
      {reply("CPF 123\u0664\u0665\u0666\u00B2\u00B3\u00B9\u0660\u0661 aqui.", {"C2"}), c2, "", "", ""},
      {reply("Número \uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18\uFF19\uFF10 aqui.", {"C2"}), c2, "", "",
       "Número \uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18\uFF19\uFF10 aqui." + fonte_c2},
      {reply("Escreva para joão@exemplo.com.br agora.", {"C2"}), c2, "", "", ""},
      {reply("Número 1234567890 no registro.", {"C2"}), c2, "", "", "Número 1234567890 no registro." + fonte_c2},
      {reply("Número 1234567890123456 aqui.", {"C2"}), c2, "", "", "Número 1234567890123456 aqui." + fonte_c2},
      {reply("Escreva para fulano@exemplo.com.br agora.", {"C2"}), c2, "", "", ""},
      {reply("Média de atendimentos boa.", {"M1"}), m1_c2, "", "", ""},
      {reply("A pessoa alcançou a meta da equipe.", {"M1"}), m1_c2, "", "", ""},
      {reply("A pessoa\u2028alcançou a meta da equipe.", {"M1"}), m1_c2, "", "", ""},
      {reply("O paciente\u0085atingiu a meta da equipe.", {"M1"}), m1_c2, "", "", ""},
      {reply("A Equipe mantém a média em m2.", {"M1"}), m1_c2, "", "", ""},
      {reply("A Equipe mantém a média.", {"M1", "C2"}), m1_c2, "", "",
       "A Equipe mantém a média.\nFonte: M1, C2 · carga do eSUS Quorvel. M1/M2 são resultados de equipe, sem conclusão "
       "individual sobre este paciente."},
  };
  // Digit runs are judged by exact length: 11 and 15 are rejected, 10 and 16 pass. A code
  // mentioned in the text must also be among the cited ones, whatever its case, but "ABP004" is
  // not taken for one. Replies citing M1 must speak of the team and may not say that the person
  // reached the goal; an accepted one gains the closing note on team results.
  for (const auto& c : cases) {
    EXPECT_EQ(a::validar_resposta(c.texto, c.codes, c.foco, c.pratica), c.expected) << c.texto;
  }
}

TEST(AssistenteModelo, AnswerTextOfAReply) {
  // A top-level output_text is taken and trimmed. Otherwise only the output_text parts of message
  // items count, joined by a newline, so reasoning and refusals never reach the user. A reply of
  // an unexpected shape gives an empty text without throwing, and validar_resposta rejects text
  // that short.
  const struct {
    Json reply;
    std::string expected;
  } cases[] = {
      {Json{{"output_text", "  \n texto \n"}}, "texto"},
      {Json{{"output", Json::array({Json{{"type", "reasoning"}, {"content", Json::array({Json{{"type", "output_text"}, {"text", "x"}}})}},
                                    Json{{"type", "message"},
                                         {"content", Json::array({Json{{"type", "output_text"}, {"text", "um"}},
                                                                  Json{{"type", "refusal"}, {"text", "não"}},
                                                                  Json{{"type", "output_text"}, {"text", "dois"}}})}}})}},
       "um\ndois"},
      {Json{{"output", Json::array({Json{{"type", "message"}, {"content", "texto"}}})}}, ""},
      {Json{{"output", "texto"}}, ""},
      {Json::array({"texto"}), ""},
      {Json("texto"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(a::texto_resposta(c.reply), c.expected) << c.reply.dump();
}

TEST(AssistenteModelo, RequestBodyFieldsInOrder) {
  // Parsing into the ordered type keeps the keys as they were written. The default nlohmann type
  // would sort them, and the sequence check below would no longer say anything about the body.
  const Json body = Json::parse(a::corpo_modelo(Json{{"intencao", "resumo"}, {"foco", "C2"}}));
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "instructions", "input", "temperature", "max_output_tokens", "store",
                                            "tool_choice"}));
  EXPECT_EQ(body["model"], "openai/gpt-oss-20b");
  // The facts travel as one string holding compact JSON, not as a nested object, and their keys
  // keep the order in which the caller put them.
  EXPECT_EQ(body["input"], R"({"intencao":"resumo","foco":"C2"})");
  EXPECT_EQ(body["store"], false);
  EXPECT_EQ(body["tool_choice"], "none");
  EXPECT_EQ(body["max_output_tokens"], 500);
  EXPECT_EQ(std::count(a::instrucoes_modelo().begin(), a::instrucoes_modelo().end(), '\n'), 0);
  // The example shown to the model has the very keys that validar_resposta reads. If the reply
  // format changes, the instructions and the screening must change together, or well-formed
  // replies would be rejected.
  EXPECT_NE(a::instrucoes_modelo().find(R"(Responda SOMENTE JSON: {"resposta":"texto curto","codigos":["C2"],"pratica":"E"}.)"),
            std::string::npos);
}

}  // namespace
