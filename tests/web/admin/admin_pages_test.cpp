/*
 * Runs the functions that fill the users and clients admin templates on small HTML strings, with
 * no server or database involved. One helper builds the caller as JSON with level, login, client
 * and query, and another searches the returned page for a piece. Where the exact shape matters,
 * the whole result is compared instead.
 */
#include <gtest/gtest.h>

#include <string>

#include "web/admin/admin_pages.hpp"

namespace quorvel::web {
namespace {

using json = nlohmann::ordered_json;

// Only the first alert has a role attribute, so a test can tell which of the two was removed. The
// filters literal spans two lines, so its replacement has to match across a line end.
const std::string USERS =
    "<div class=\"alert alert-\" role=\"alert\"></div><div class=\"alert alert-\"></div>"
    "<table class=\"t\" id=\"tabela_filtro\"><thead></thead><tbody>\n</tbody>\n<tbody><tr><td>x</td></tr></tbody>\n</table>"
    "<!--__PERFIL_CADASTRO_USUARIO__--><!--__CLIENTES_CADASTRO_USUARIO__-->"
    "<script>const CAN_GRANT_RAAS = false; const INITIAL_FILTERS = {a: 1,\n b: 2};</script>";

json context(int level, const std::string& login, json query = json::object()) {
  return {{"nivel_de_acesso", level}, {"login", login}, {"id_cliente", 7}, {"query_params", std::move(query)}};
}

bool has(const std::string& page, const std::string& piece) { return page.find(piece) != std::string::npos; }

TEST(AdminPages, TheUsersFormFollowsTheCallersLevel) {
  const std::string manager = _hydrate_users_template(USERS, context(3, "gestor"));
  EXPECT_TRUE(has(manager, "<option value=\"2\">Usuário comum</option><option value=\"3\">Gerenciador de contas</option>"));
  EXPECT_TRUE(has(manager, "<input type=\"hidden\" name=\"id_cliente[]\" value=\"7\" required>"));
  // The sample row's whole tbody goes, while the empty one before it stays with its line end.
  EXPECT_FALSE(has(manager, "<tr><td>x</td></tr>"));
  EXPECT_TRUE(has(manager, "<tbody>\n</tbody>\n</table>"));
  EXPECT_TRUE(has(manager, "const CAN_GRANT_RAAS = false;"));
  // No status: the first placeholder goes, the second stays.
  EXPECT_EQ(manager.find("alert alert-\" role"), std::string::npos);
  EXPECT_TRUE(has(manager, "<div class=\"alert alert-\"></div>"));

  // The RAAS grant needs both level 1 and the admin login, compared without regard to case or the
  // trailing space. The two calls further down each break one condition and get false.
  const std::string admin = _hydrate_users_template(USERS, context(1, "Admin "));
  EXPECT_TRUE(has(admin, "<p class=\"am-static-value\">Administrador Municipal</p>"));
  EXPECT_TRUE(has(admin, "<input type=\"hidden\" name=\"id_perfil\" value=\"3\" required>"));
  EXPECT_TRUE(has(admin, "id=\"list_cliente_new\" data-cliente=\"new\" data-ajax-clients=\"true\""));
  EXPECT_TRUE(has(admin, "multiple=\"multiple\" required></select>"));
  EXPECT_TRUE(has(admin, "const CAN_GRANT_RAAS = true;"));
  EXPECT_TRUE(has(_hydrate_users_template(USERS, context(1, "gestor")), "const CAN_GRANT_RAAS = false;"));
  EXPECT_TRUE(has(_hydrate_users_template(USERS, context(3, "admin")), "const CAN_GRANT_RAAS = false;"));
  EXPECT_EQ(_users_profile_options(json::object()), "");
}

TEST(AdminPages, StatusAndInitialFiltersComeFromTheQuery) {
  // In the first row "new" wins over "update"; in the second an empty "new" gives way to "update".
  struct {
    json query;
    std::string alert;
  } statuses[] = {
      {{{"new", "success"}, {"update", "error"}}, "alert-success app-alert app-floating-alert alert-dismissible show\" role=\"alert\""},
      {{{"new", ""}, {"update", "noupdate"}}, "Nenhuma alteração foi aplicada."},
  };
  for (const auto& s : statuses) EXPECT_TRUE(has(_hydrate_users_template(USERS, context(3, "g", s.query)), s.alert));

  const std::string page = _hydrate_users_template(
      USERS, context(1, "admin", {{"responsavel", "a\"b\\c</script>é"}, {"cliente_base", "_x"}}));
  EXPECT_TRUE(has(page, "const INITIAL_FILTERS = {\n    responsavel: \"a\\\"b\\\\c\\u003c/script\\u003eé\",\n"
                        "    cliente_base: \"_x\",\n    id_cliente: \"\"\n  };"));
  EXPECT_EQ(page.find("</script>é"), std::string::npos);

  const std::string only_empty = "<table id='tabela_filtro'><tbody></tbody></table>";
  EXPECT_EQ(_hydrate_users_template(only_empty, context(3, "g")), only_empty);
}

TEST(AdminPages, TheClientsPageDropsItsSamplesAndPlaceholders) {
  const std::string tpl = "<div class=\"alert alert-\" role=\"alert\"></div><p>a</p><div class=\"alert alert- app-alert\"></div>"
                          "<table id=\"tabela_filtro\"><tbody> </tbody><tfoot><tr><td>amostra</td></tr></tfoot></table>";
  const std::string plain = _hydrate_clientes_template(tpl, context(1, "admin"));
  // With no status, each alert placeholder leaves two line ends behind, and the sample tfoot goes
  // without a trace.
  EXPECT_EQ(plain, "\n\n<p>a</p>\n\n<table id=\"tabela_filtro\"><tbody> </tbody></table>");
  const std::string saved = _hydrate_clientes_template(tpl, context(1, "admin", {{"update", "success"}}));
  EXPECT_TRUE(has(saved, "alert-success app-alert app-floating-alert alert-dismissible show\" role=\"alert\""));
  EXPECT_EQ(saved.find("app-alert\"></div>"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::web
