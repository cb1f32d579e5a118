// The composer against a stand-in for the model service on loopback: which
// questions reach the service, what it is sent, and how every failure of the
// service (bad reply, error status, oversized reply, a full gate) ends in the
// fixed-text answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "assistant/answer_engine.hpp"
#include "db/wait_bound.hpp"
#include "platform/http_client.hpp"
#include "support/model_fake.hpp"

namespace a = quorvel::assistant;
using Json = nlohmann::ordered_json;
using namespace quorvel::testing;
namespace http = quorvel::http;

namespace {

class AssistenteComposicao : public ::testing::Test {
protected:
  void SetUp() override {
    a::set_model_key_reader([this](const std::string& base) {
      seen_base_ = base;
      return key_;
    });
  }
  void TearDown() override { a::set_model_key_reader(nullptr); }

  static Json card(const std::string& codigo, const std::string& status, Json praticas = Json::array()) {
    return Json{{"codigo", codigo},
                {"aplicavel", true},
                {"status", status},
                {"carga", {{"status", "success"}}},
                {"praticas", std::move(praticas)}};
  }
  Json ask(const Json& contexto, const std::string& pergunta, std::optional<a::CodeSet> codes = std::nullopt,
           const std::string& last = "") {
    return a::responder("cidadea", contexto, pergunta, codes, last);
  }
  static std::string model_says(const std::string& resposta, Json codigos, Json pratica = Json()) {
    Json inner{{"resposta", resposta}, {"codigos", std::move(codigos)}};
    if (!pratica.is_null()) inner["pratica"] = pratica;
    return Json{{"output_text", inner.dump()}}.dump();
  }
  static Json sent_input(const FakeCall& call) { return Json::parse(Json::parse(call.body)["input"].get<std::string>()); }

  FakeModel model_;
  std::string key_ = "  chave-secreta \n";
  std::string seen_base_;
};

const Json C3_CONTEXT = Json{{"quadrimestre", "Q1.2026"},
                             {"indicadores", Json::array({Json{{"codigo", "C3"},
                                                               {"aplicavel", true},
                                                               {"status", "ainda_pode_alcancar"},
                                                               {"carga", {{"status", "success"}}},
                                                               {"praticas", Json::array({Json{{"codigo", "A"}, {"status", "sem_registro"}}})}}})}};

TEST_F(AssistenteComposicao, AcceptedModelAnswerCarriesTheSourceLine) {
  model_.reply(200, model_says("A gestante ainda pode alcançar a prática A.", {"C3"}));
  const Json out = ask(C3_CONTEXT, "Como está o C3?");
  EXPECT_EQ(out, (Json{{"resposta", "A gestante ainda pode alcançar a prática A.\nFonte: C3 · carga do eSUS Quorvel."},
                       {"origem", "groq"},
                       {"codigo", "C3"}}));
  const FakeCall call = model_.last();
  EXPECT_EQ(call.path, "/openai/v1/responses");
  EXPECT_EQ(call.authorization, "Bearer chave-secreta");
  EXPECT_EQ(seen_base_, "_cidadea");
  const Json input = sent_input(call);
  EXPECT_EQ(input["intencao"], "resumo");
  EXPECT_EQ(input["foco"], "C3");
  EXPECT_EQ(input["quadrimestre"], "Q1.2026");
  EXPECT_EQ(input["indicadores"][0]["codigo"], "C3");
  EXPECT_FALSE(input.contains("pratica_foco"));
}

TEST_F(AssistenteComposicao, EveryServiceFailureGivesTheFixedAnswer) {
  const std::string fixed = a::fallback(a::preparar_fatos(C3_CONTEXT), "C3", "resumo", "");
  const struct {
    int status;
    std::string body;
  } cases[] = {
      {200, model_says("Texto sobre C4 que não veio.", {"C3"})},  // rejected by the checks
      {200, "isto não é JSON"},
      {200, Json{{"output_text", "sem objeto"}}.dump()},
      {401, R"({"error":{"message":"chave revogada"}})"},
      {200, "\"" + std::string(70000, 'x') + "\""},  // beyond the read cap
  };
  for (const auto& c : cases) {
    model_.reply(c.status, c.body);
    EXPECT_EQ(ask(C3_CONTEXT, "Como está o C3?"), (Json{{"resposta", fixed}, {"origem", "deterministico"}, {"codigo", "C3"}}))
        << c.status << " " << c.body.substr(0, 40);
  }
  EXPECT_EQ(model_.calls(), 5);
}

TEST_F(AssistenteComposicao, QuestionsSettledWithoutTheService) {
  Json two_p2 = Json{{"indicadores", Json::array({card("P2", "ainda_pode_alcancar"), card("P2", "alcancado"),
                                                  card("C2", "ainda_pode_alcancar")})}};
  EXPECT_EQ(ask(C3_CONTEXT, "e o R1?")["codigo"], "R1");
  EXPECT_EQ(ask(C3_CONTEXT, "e o R1?", a::CodeSet{})["resposta"],
            "Esse indicador não está disponível para este perfil e atendimento na carga atual.");
  EXPECT_EQ(ask(C3_CONTEXT, "e o C5?"), (Json{{"resposta", "Esse indicador não está disponível para este perfil e atendimento na carga atual."},
                                               {"origem", "deterministico"},
                                               {"codigo", ""}}));
  EXPECT_EQ(ask(two_p2, "como está o P2?")["resposta"],
            "Há mais de uma gestação deste paciente no período carregado para P2. Confira o período de cada card no "
            "Quorvel e o histórico no PEC antes de interpretar as práticas.");
  EXPECT_EQ(ask(Json{{"indicadores", Json::array()}}, "resumo?")["origem"], "deterministico");
  EXPECT_EQ(ask(two_p2, "C2 e, quando?")["origem"], "deterministico");  // counted vaccines, not "orientar"
  key_ = "";
  EXPECT_EQ(ask(C3_CONTEXT, "Como está o C3?")["origem"], "deterministico");
  EXPECT_EQ(model_.calls(), 0);

  key_ = "k";
  model_.reply(200, model_says("Registre as vacinas no PEC.", {"C2"}, "E"));
  EXPECT_EQ(ask(two_p2, "C2 e, como registrar?")["origem"], "groq");
  const Json input = sent_input(model_.last());
  EXPECT_EQ(input["pratica_foco"], "E");
  EXPECT_EQ(input["indicadores"].size(), 1u);

  // Without focus the pregnancy cards stay out and the rest goes.
  model_.reply(200, model_says("Resumo das pendências da carga.", {"C2"}));
  EXPECT_EQ(ask(two_p2, "resumo geral")["origem"], "groq");
  const Json all = sent_input(model_.last());
  ASSERT_EQ(all["indicadores"].size(), 1u);
  EXPECT_EQ(all["indicadores"][0]["codigo"], "C2");
}

TEST_F(AssistenteComposicao, WithoutFocusTheOpenIndicatorsGoFirstAndAtMostTwelve) {
  Json cards = Json::array();
  const char* codes[] = {"B1", "B2", "B3", "B4", "B5", "B6", "C3", "C4", "C5", "C6", "C7", "R2", "R3", "R4", "R5"};
  for (int i = 0; i < 15; ++i) cards.push_back(card(codes[i], i < 4 ? "alcancado" : "sem_registro"));
  model_.reply(200, model_says("Resumo das pendências da carga.", {"C3"}));
  ask(Json{{"indicadores", cards}}, "resumo geral");
  const Json sent = sent_input(model_.last())["indicadores"];
  ASSERT_EQ(sent.size(), 12u);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(sent[i]["codigo"], codes[i + 4]);
  EXPECT_EQ(sent[11]["codigo"], "B1");
}

TEST_F(AssistenteComposicao, ModelInputOverTheLimitIsNotSent) {
  model_.reply(200, model_says("Resumo das pendências da carga.", {"C3"}));
  Json cards = Json::array();
  for (int i = 0; i < 40; ++i) {
    Json praticas = Json::array();
    for (const char* l : {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K"}) {
      praticas.push_back(Json{{"codigo", l}, {"status", "sem_registro"}});
    }
    cards.push_back(card("C3", "sem_registro", praticas));
  }
  EXPECT_EQ(ask(Json{{"indicadores", cards}}, "como está o C3?")["origem"], "deterministico");
  EXPECT_EQ(model_.calls(), 0);
}

TEST_F(AssistenteComposicao, AFullGateAnswersAtOnceWithTheFixedText) {
  model_.reply(200, model_says("A gestante ainda pode alcançar a prática A.", {"C3"}));
  model_.hold(true);
  std::vector<std::future<Json>> held;
  for (int i = 0; i < a::MODEL_CALLS_AT_ONCE; ++i) {
    held.push_back(std::async(std::launch::async, [&] { return ask(C3_CONTEXT, "Como está o C3?"); }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (model_.waiting() < a::MODEL_CALLS_AT_ONCE && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(model_.waiting(), a::MODEL_CALLS_AT_ONCE);
  EXPECT_EQ(ask(C3_CONTEXT, "Como está o C3?")["origem"], "deterministico");
  EXPECT_EQ(model_.calls(), a::MODEL_CALLS_AT_ONCE);
  model_.hold(false);
  for (auto& f : held) EXPECT_EQ(f.get()["origem"], "groq");
  EXPECT_EQ(ask(C3_CONTEXT, "Como está o C3?")["origem"], "groq");
}

TEST_F(AssistenteComposicao, AHungServiceEndsInTheFixedAnswerWithinTheTimeLimit) {
  model_.reply(200, model_says("A gestante ainda pode alcançar a prática A.", {"C3"}));
  model_.hold(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(C3_CONTEXT, "Como está o C3?")["origem"], "deterministico");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(11));
  EXPECT_LT(waited, std::chrono::seconds(20));
  model_.hold(false);
}

// The service's time-out is for connecting and for each wait for reply
// data: a reply that keeps coming is read even when it takes longer than
// one wait in all; one that stops for longer than a wait, or that keeps
// trickling past the bound of the whole exchange, ends in the fixed answer
// within those bounds. (Bounds shrunk here: a wait of 1 s, 4 s in all.)
TEST_F(AssistenteComposicao, TheTimeLimitIsForEachWaitForReplyData) {
  a::detail::set_model_timeouts({std::chrono::seconds(2), std::chrono::seconds(1), std::chrono::seconds(4)});
  const std::string reply = model_says("A gestante ainda pode alcançar a prática A.", {"C3"});
  const struct {
    const char* name;
    int pieces;
    int pause_ms;
    const char* origem;
    double min_s, max_s;
  } cases[] = {
      {"6 parts 400 ms apart, 2 s in all", 6, 400, "groq", 1.8, 3.5},
      {"a pause of 3 s after the first part", 2, 3000, "deterministico", 0.9, 2.9},
      {"a part every 600 ms for 12 s", 20, 600, "deterministico", 3.9, 5.9},
  };
  for (const auto& c : cases) {
    model_.reply(200, reply + std::string(40, ' '));
    model_.trickle(c.pieces, std::chrono::milliseconds(c.pause_ms));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(C3_CONTEXT, "Como está o C3?")["origem"], c.origem) << c.name;
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, c.min_s) << c.name;
    EXPECT_LT(waited, c.max_s) << c.name;
  }
  model_.trickle(1, std::chrono::milliseconds(0));
  a::detail::set_model_timeouts({});
}

// The model call keeps its own limits inside a question's request, whose
// bound (1 s here, as the request's 20 s) is shorter: a reply that keeps
// coming for about 2.5 s is read and answers, while one that stops past its
// wait still ends in the fixed answer. (Bounds shrunk: a wait of 2 s, 6 s in
// all.)
TEST_F(AssistenteComposicao, TheModelCallKeepsItsOwnLimitsInsideTheRequestsBound) {
  a::detail::set_model_timeouts({std::chrono::seconds(2), std::chrono::seconds(2), std::chrono::seconds(6)});
  // Outside calls read their thread's deadline as the programs have them do.
  quorvel::http_client::set_deadline_source([] { return quorvel::db::outside_wait_deadline(); });
  model_.reply(200, model_says("A gestante ainda pode alcançar a prática A.", {"C3"}) + std::string(40, ' '));
  // The origin of the answer to a reply sent in `pieces` parts `pause` apart.
  const auto answered_by = [&](int pieces, std::chrono::milliseconds pause) {
    model_.trickle(pieces, pause);
    const quorvel::db::WaitBound request(std::chrono::seconds(1));
    return ask(C3_CONTEXT, "Como está o C3?")["origem"];
  };
  EXPECT_EQ(answered_by(6, std::chrono::milliseconds(500)), "groq") << "6 parts 500 ms apart";
  EXPECT_EQ(answered_by(2, std::chrono::seconds(4)), "deterministico") << "a pause of 4 s after the first part";
  quorvel::http_client::set_deadline_source(nullptr);
  model_.trickle(1, std::chrono::milliseconds(0));
  a::detail::set_model_timeouts({});
}

}  // namespace
