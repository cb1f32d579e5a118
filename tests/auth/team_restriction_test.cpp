// The teams a restricted user may see and the profile options of user
// administration.
#include "auth/team_restriction.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace auth = quorvel::auth;
using nlohmann::ordered_json;

namespace {

TEST(Teams, AllowedInesAndProfileOptions) {
  // No value at all means no restriction, while an empty list means that no team may be seen.
  // Callers must keep the two apart.
  EXPECT_EQ(auth::allowed_team_ines(ordered_json::object()), std::nullopt);
  EXPECT_EQ(auth::allowed_team_ines({{"equipes_permitidas", {{"restricted", false}, {"ines", {"1"}}}}}), std::nullopt);
  // Blank entries are dropped, and the result stays an empty list: a restricted user without
  // usable teams sees nothing, not everything.
  EXPECT_EQ(auth::allowed_team_ines({{"equipes_permitidas", {{"restricted", true}, {"ines", {" ", ""}}}}}),
            std::vector<std::string>{});
  // " 02" is trimmed to "02", the later "02" is a duplicate, and the number 3 becomes "3"; the
  // order of first appearance is kept.
  EXPECT_EQ(auth::allowed_team_ines({{"equipes_permitidas", {{"restricted", true}, {"ines", {" 02", "01", "02", 3}}}}}),
            (std::vector<std::string>{"02", "01", "3"}));

  using Options = std::vector<auth::ProfileOption>;
  EXPECT_EQ(auth::perfis_que_pode_cadastrar(1), (Options{{3, "Administrador Municipal"}}));
  // Profile 3 carries another label depending on who asks.
  EXPECT_EQ(auth::perfis_que_pode_cadastrar(3), (Options{{2, "Usuário comum"}, {3, "Gerenciador de contas"}}));
  EXPECT_EQ(auth::perfis_que_pode_cadastrar(2), Options{});
  EXPECT_EQ(auth::perfis_que_pode_cadastrar(0), Options{});
  EXPECT_EQ(auth::perfis_que_pode_editar(1), (Options{{2, "Usuário comum"}, {3, "Administrador Municipal"}}));
  EXPECT_EQ(auth::perfis_que_pode_editar(3), (Options{{2, "Usuário comum"}, {3, "Gerenciador de contas"}}));
  EXPECT_EQ(auth::perfis_que_pode_editar(2), Options{});
}

}  // namespace
