// An installed own database with Cidade A's assistant switched on for
// https://pec.cidadea.test, one cached professional with a family-health
// allocation, and the assistant API mounted on an in-process application.
#pragma once

#include <memory>
#include <string>

#include "assistant/activation.hpp"
#include "assistant/assistant_api.hpp"
#include "assistant/settings.hpp"
#include "auth/person_keys.hpp"
#include "public_portal/portal_fixture.hpp"

namespace quorvel::testing {

using Json = nlohmann::ordered_json;

// Gives assistant tests a known starting state and short helpers for calling the API over HTTP.
// SetUp clears the assistant's tables and the professional cache, adds one professional, saves the
// client's configuration and mounts the router. A session then follows one path: codigo_novo
// issues an activation code, identificar posts it with the CPF, and entrar returns the token that
// call sends as a bearer header. The default origin in call equals the one saved in SetUp, so a
// test that wants a mismatch passes its own.
class AssistantDb : public PortalDb {
protected:
  static constexpr const char* ORIGEM = "https://pec.cidadea.test";
  static constexpr const char* CPF = "12345678909";
  static constexpr long long PROF = 41;

  void SetUp() override {
    PortalDb::SetUp();
    db::execute("DELETE FROM public.pec_assistente_sessao");
    db::execute("DELETE FROM public.pec_assistente_ativacao");
    db::execute("DELETE FROM public.pec_assistente_config");
    db::execute("DELETE FROM public.profissionais_ativos_cache");
    db::execute("DELETE FROM public.quorvel_usuario_log");
    db::execute("UPDATE public.cd_clientes SET ativo = TRUE");
    setting("captcha_publico_ativo", "0");
    // This allocation matters to tests that read indicators: CBO 225142 in a team of type 70
    // grants C2 to C7 and PBF, and no B code.
    profissional(PROF, CPF, "Joana  Prado", R"([{"id": 5, "cbo": "225142", "equipe_ine": "0000000001",
                 "tipo_equipe": "70", "equipe_nome": "ESF Centro"}])");
    assistant::save_config(cliente(), true, ORIGEM, "https://quorvel.test");
    auto application = std::make_shared<http::Application>();
    application->router().include(assistant::router());
    app_ = application;
    web_ = std::make_unique<WebClient>(app_);
  }
  void TearDown() override {
    // The engine is set through a free function and outlives the test object, so it is cleared
    // here to keep one test's engine out of the next.
    assistant::set_answer_engine(nullptr);
    PortalDb::TearDown();
  }

  static Json cliente() { return Json{{"id_cliente", cidade_a_}}; }
  static void profissional(long long id, const std::string& cpf, const std::string& nome, const std::string& lotacoes,
                           const std::string& cns = "700000000000001") {
    // The base column takes "_cidadea", while the hash is computed with "cidadea", the same
    // spelling codigo_novo and entrar use. The CPF goes in only as hash and mask. The allocations
    // are cast to jsonb, so malformed JSON makes the insert fail.
    db::execute(
        "INSERT INTO public.profissionais_ativos_cache (base, prof_id, cpf_hash, nome_civil, nome_social, cns, "
        "cpf_mascara, lotacoes) VALUES ('_cidadea', $1, $2, $3, '', $4, $5, $6::jsonb)",
        {id, auth::cpf_hash(Json("cidadea"), Json(cpf)), nome, cns, auth::cpf_mascara(Json(cpf)), lotacoes});
  }
  static std::string codigo_novo() { return assistant::gerar(cidade_a_, "cidadea", PROF); }

  // Empty arguments leave parts out: no origin header for an empty origem, no authorization header
  // for an empty token, and neither content type nor text for a null body. An empty JSON object is
  // not null and is sent as "{}".
  Answer call(const std::string& method, const std::string& acao, const Json& body = nullptr,
              const std::string& token = "", const std::string& origem = ORIGEM) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!origem.empty()) headers.emplace_back("origin", origem);
    if (!token.empty()) headers.emplace_back("authorization", "Bearer " + token);
    std::string text;
    if (!body.is_null()) {
      headers.emplace_back("content-type", "application/json");
      text = body.dump();
    }
    return web_->send(method, std::string(assistant::PREFIX) + acao, headers, text);
  }
  // The website field is always sent blank; a test that needs it filled must go through call.
  Answer identificar(const Json& profissional, const std::string& origem = ORIGEM) {
    return call("POST", "/identificar", Json{{"website", ""}, {"profissional", profissional}}, "", origem);
  }
  // A fresh session token for the cached professional (earlier activations
  // and their sessions end).
  std::string entrar() {
    assistant::revogar(cidade_a_, "cidadea", PROF);
    const Answer a = identificar({{"cpf", CPF}, {"chave", codigo_novo()}});
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. After a
    // refusal the body is still parsed, and a missing token gives "", which makes call send no
    // authorization header.
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json_body().value("token", "");
  }
  static Json consulta(const std::string& atendimento = "123", const std::string& nome = "Maria Souza",
                       const std::string& cpf = "11144477735", const std::string& cns = "") {
    return Json{{"atendimento_id", atendimento}, {"paciente", {{"nome", nome}, {"cpf", cpf}, {"cns", cns}}}};
  }

  // Declared before web_, so the client is destroyed first and the application after it.
  std::shared_ptr<http::Application> app_;
  std::unique_ptr<WebClient> web_;
};

}  // namespace quorvel::testing
