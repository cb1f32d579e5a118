// The special-teams panel route: session, client and page checks, then the
// panel of the resolved client merged after status true.
#include <gtest/gtest.h>

#include "support/web_fixture.hpp"

namespace quorvel::testing {
namespace {

class SpecialTeamsRoute : public WebDatabase {};

TEST_F(SpecialTeamsRoute, ChecksTheSessionClientAndPageBeforeThePanel) {
  WebInstall install;
  auto app = installed_app();
  WebClient visitante(app);
  EXPECT_EQ(visitante.post_form("/painel/orvalis_360/equipes_especiais", "base=cidadea&quad=Q1.2026").status, 401);

  WebClient usuario(app);
  const std::string token = sign_in(usuario, "usuario", "usuario1", "cidadea");
  auto pedir = [&](WebClient& c, const std::string& t, const std::string& campos) {
    return c.post_form("/painel/orvalis_360/equipes_especiais", campos + "&csrf_token=" + t);
  };
  // Another client's base is refused.
  EXPECT_EQ(pedir(usuario, token, "base=cidadeb&quad=Q1.2026").status, 403);
  // The own client: the panel answers (no e-SUS connection here, so no team roll).
  const auto a = pedir(usuario, token, "base=cidadea&quad=q1.2026&forcar=sim");
  ASSERT_EQ(a.status, 200) << a.body;
  const json body = a.json_body();
  EXPECT_EQ(body["status"], true);
  ASSERT_TRUE(body.contains("disponivel")) << a.body;
  ASSERT_TRUE(body.contains("familias"));
  if (body["disponivel"] == true) {
    EXPECT_EQ(body["quadrimestre"], "Q1.2026");
  }

  // A municipal manager without the page grant is refused.
  WebClient gestor(app);
  const std::string token_gestor = sign_in(gestor, "gestor", "gestor1", "cidadea");
  EXPECT_EQ(pedir(gestor, token_gestor, "base=cidadea&quad=Q1.2026").status, 403);
}

}  // namespace
}  // namespace quorvel::testing
