// A signed link whose signature matches no public base: the page and the
// refusal's warning both say only that the access is not authorised.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <ctime>

#include "assistant/pec_integration.hpp"
#include "assistant/pec_page.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {
namespace {

// Sends one signed link through the mounted page and checks both the HTTP answer and the log line
// it leaves. The integration is saved with one signing key and the link is signed with another, so
// the signature fails whichever base address is tried. The log is captured by a sink attached only
// around the request.
class PecLinkRefusal : public WebDatabase {
protected:
  WebInstall install_;
};

TEST_F(PecLinkRefusal, AWrongSignatureIsRefusedAsAnUnauthorisedAccess) {
  db::execute("UPDATE public.cd_clientes SET ativo = TRUE WHERE id_cliente = $1", {cidade_a_});
  auto [view, warnings] = assistant::save_integration_config(json{{"id_cliente", cidade_a_}, {"base", "cidadea"}}, true,
                                                             "chave-de-assinatura-do-pec-01", "https://pec.cidadea.exemplo/",
                                                             true, "https://aps.teste/");
  const std::string path = "/integracao/pec/" + view["public_id"].get<std::string>() + "/atendimento";
  // The timestamp is the current time, so the link's age is not what gets it refused.
  const std::string part = "documento-profissional=11122233344&documento-cidadao=12345678909&cnes=1234567&pec_timestamp=" +
                           std::to_string(static_cast<long long>(std::time(nullptr)));
  // The signature covers the address and query exactly as sent, so both are built from the same
  // path and part; reordering the parameters in only one would change the signed text.
  const std::string target =
      path + "?" + part + "&pec_sign=" + digest::hmac_sha256_hex("outra-chave-de-assinatura", "http://aps.teste" + path + "?" + part);

  auto application = std::make_shared<http::Application>();
  application->router().include(assistant::pec_link_router());
  WebClient c(application);
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto logger = log::channel("app.pec_external");
  // The channel's logger is shared, so the sink is removed right after the request, before any
  // assertion can end the test early.
  logger->sinks().push_back(sink);
  const Answer a = c.get(target, {{"host", "aps.teste"}});
  logger->sinks().pop_back();

  EXPECT_EQ(a.status, 403);
  EXPECT_NE(a.body.find("Acesso não autorizado."), std::string::npos);
  const auto lines = sink->last_formatted();
  // ASSERT stops the test here if the count is wrong, because lines[0] is read next. Exactly one
  // line also rules out a repeated warning.
  ASSERT_EQ(lines.size(), 1u);
  // The formatted line may carry more than the message, so the text is searched for and not
  // compared whole.
  EXPECT_NE(lines[0].find("Link do PEC recusado (cliente " + std::to_string(cidade_a_) + "): Acesso não autorizado."),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace quorvel::testing
