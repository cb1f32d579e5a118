// The web application over the own database (WebDatabase) behind the real
// HTTP server, set up as the web program sets it up, with the administrator
// signed in: its session cookie and anti-forgery token.
#pragma once

#include <memory>
#include <string>

#include "entry/roles.hpp"
#include "platform/http_server.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {

class ServedWebApp : public WebDatabase {
protected:
  void SetUp() override {
    app_ = installed_app();
    http::ServeOptions serve;
    serve.host = "127.0.0.1";
    serve.port = 0;
    serve.access_log = false;
    entry::apply_http_limits(serve);
    server_ = std::make_unique<http::Server>(app_, serve);
    server_->start();
    WebClient admin(app_);
    token_ = sign_in(admin, "admin", "segredo1", "admin");
    cookie_ = admin.session.value_or("");
  }
  void TearDown() override { server_->stop(); }

  WebInstall install_;
  std::shared_ptr<http::Application> app_;
  std::unique_ptr<http::Server> server_;
  std::string cookie_, token_;
};

}  // namespace quorvel::testing
