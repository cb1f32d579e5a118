// JSON nested far deeper than any real request, sent where the web program
// reads JSON from outside: the anonymous webhook, a JSON form, and the rows
// of the BPA-I and RAAS regeneration. Each is refused with the route's own
// answer and the program goes on answering.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/bpai_dispatcher.hpp"

namespace quorvel::testing {
namespace {

// About 200 KB: an array 100,000 levels deep.
std::string deep_array() { return std::string(100000, '[') + std::string(100000, ']'); }

// The WebDatabase installation with the BPA-I tables, the admin signed in.
class DeepJson : public BpaiDispatcher {};

TEST_F(DeepJson, RefusedWhereverJsonComesInAndTheProgramGoesOnAnswering) {
  WebClient admin(app_);
  const std::string token = as_admin(admin);
  WebClient anonymous(app_);
  const std::string deep = deep_array();
  const std::string deep_member = "{\"csrf_token\": " + deep + ", \"cliente\": \"cidadea\"}";

  struct Case {
    const char* name;
    std::function<Answer()> send;
    int status;
    std::string message;  // the start of the answer's text (of its message for a JSON answer)
  } cases[] = {
      {"anonymous webhook",
       [&] { return anonymous.send("POST", "/whatsapp/webhook", {{"content-type", "application/json"}}, deep); },
       400, "Payload JSON invalido."},
      {"webhook with a deep member",
       [&] {
         return anonymous.send("POST", "/whatsapp/webhook", {{"content-type", "application/json"}},
                               "{\"object\": \"whatsapp_business_account\", \"entry\": " + deep + "}");
       },
       400, "Payload JSON invalido."},
      {"resend with a deep form token",
       [&] {
         return admin.send("POST", "/painel/esus_sisreg/reenviar", {{"content-type", "application/json"}},
                           deep_member);
       },
       400, "Requisição inválida."},
      {"BPA-I rows",
       [&] {
         return post(admin, token, {{"action", "regenerate_bpa_rows"}, {"ano", "2024"}, {"mes", "1"},
                                    {"rows_json", deep}});
       },
       422, "JSON de linhas BPA-I invalido: "},
      {"RAAS rows",
       [&] {
         return admin.send("POST", "/gerar-raas", {{"content-type", "multipart/form-data; boundary=XYZ"}},
                           multipart({{"action", "regenerate_raas_rows"}, {"csrf_token", token},
                                      {"cliente", "cidadea"}, {"ano", "2024"}, {"mes", "1"}, {"rows_json", deep}}));
       },
       422, "JSON de linhas RAAS invalido: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = c.send();
    EXPECT_EQ(a.status, c.status) << a.body.substr(0, 300);
    const json answer = a.json_body();
    const std::string text = answer.is_object() ? answer.value("message", "") : a.body;
    EXPECT_EQ(text.substr(0, c.message.size()), c.message) << a.body.substr(0, 300);
    if (answer.is_object()) {
      EXPECT_EQ(answer["status"], false);
    }
  }
  // Still answering, to the same sessions.
  EXPECT_EQ(admin.get("/painel/users/list").status, 200);
  const Answer shallow = post(admin, token, {{"action", "regenerate_bpa_rows"}, {"ano", "2024"}, {"mes", "1"},
                                             {"rows_json", "{}"}});
  EXPECT_EQ(shallow.json_body()["message"], "As linhas BPA-I devem ser enviadas como lista.") << shallow.body;
}

}  // namespace
}  // namespace quorvel::testing
