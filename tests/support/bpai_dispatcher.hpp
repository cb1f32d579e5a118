// The BPA-I dispatcher on a built web application over the test's own
// database: sign-in helpers and the multipart post of the page's form.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/session_cookie.hpp"
#include "sia/bpai/schema.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {

inline std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string b;
  for (const auto& [k, v] : fields) b += "--XYZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  return b + "--XYZ--\r\n";
}

class BpaiDispatcher : public WebDatabase {
protected:
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    db::SchemaMigrationScope scope;
    sia::_ensure_bpa_table("_cidadea");
    sia::_ensure_bpai_proceds_table("_cidadea");
  }
  void SetUp() override {
    register_subsystems();
    web::BuildOptions options;
    options.setup_required = [] { return false; };
    app_ = web::build_app(options);
    db::execute("DELETE FROM public.bpa_entidade_config_cidadea");
  }
  std::string sign_in(WebClient& c, const std::string& user, const std::string& senha, const std::string& alias) {
    login(c, user, senha, alias);
    (void)c.get("/painel/users/list");
    auto s = session_cookie::decode(*c.session, "segredo-de-teste-da-sessao", 1L << 30, std::time(nullptr));
    return s && s->contains("token") ? (*s)["token"].get<std::string>() : "";
  }
  // The global administrator, signed in, naming the client cidadea.
  std::string as_admin(WebClient& c) {
    admin_ = &c;
    return sign_in(c, "admin", "segredo1", "admin");
  }
  Answer post(WebClient& c, const std::string& token, std::vector<std::pair<std::string, std::string>> fields) {
    if (!token.empty()) fields.emplace_back("csrf_token", token);
    if (&c == admin_) fields.emplace_back("cliente", "cidadea");
    return c.send("POST", "/painel/bpai/save_config", {{"content-type", "multipart/form-data; boundary=XYZ"}},
                  multipart(fields));
  }

  WebInstall install_;
  std::shared_ptr<http::Application> app_;
  const WebClient* admin_ = nullptr;  // the global administrator names the client
};

}  // namespace quorvel::testing
