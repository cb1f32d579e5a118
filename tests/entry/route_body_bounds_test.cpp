// Body bounds of the routes through the real HTTP server, set up as the web
// program sets it up: each route that takes bodies larger or smaller than the
// server's default is sent one byte under its bound (not refused as too
// large) and one byte over it (413 "Pedido muito grande."), and no route
// carries a bound this table does not know. The branding form takes its
// three largest images.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <set>
#include <string>

#include "entry/roles.hpp"
#include "platform/http_server.hpp"
#include "public_portal/guard.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {
namespace {

constexpr std::uint64_t KiB = 1024, MiB = 1024 * 1024;

struct Bound {
  const char* method;
  const char* path;
  std::uint64_t bytes;
};

// Every route that declares a bound of its own, and one route of each public
// prefix (the portal guard bounds them all).
const Bound kBounds[] = {
    {"POST", "/painel/personalizar/save", 8 * MiB},
    {"POST", "/painel/bpai/save_config", 65 * MiB},
    {"POST", "/gerar-raas", 65 * MiB},
    {"GET", "/api/pec-assistente/config", 64 * KiB},
    {"GET", "/api/pec-assistente/desafio", 64 * KiB},
    {"POST", "/api/pec-assistente/identificar", 64 * KiB},
    {"POST", "/api/pec-assistente/contexto", 64 * KiB},
    {"POST", "/api/pec-assistente/pergunta", 64 * KiB},
    {"POST", "/api/pec-assistente/sair", 64 * KiB},
    {"OPTIONS", "/api/pec-assistente/contexto", 64 * KiB},
    {"POST", "/a/1/identificar", 64 * KiB},
    {"POST", "/agenda/1/solicitar", 64 * KiB},
    {"GET", "/pbf/1", 64 * KiB},
    {"POST", "/tv/1/entrar", 64 * KiB},
    {"POST", "/painel/pbf_saude/profissional/entrar", 64 * KiB},
    {"GET", "/painel/pbf_saude/consulta_publica", 64 * KiB},
};

struct Reply {
  int status = 0;
  std::string body;
};

// One request on a fresh loopback connection: the head (with "Connection:
// close"), then `body`; the answer is read until the server closes.
Reply exchange(std::uint16_t port, const std::string& head, const std::string& body) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return {};
  }
  timeval limit{60, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::string out = head + body;
  for (std::size_t done = 0; done < out.size();) {
    const ssize_t n = ::send(s, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[65536];
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  Reply r;
  if (in.rfind("HTTP/1.1 ", 0) == 0) r.status = std::stoi(in.substr(9, 3));
  if (auto end = in.find("\r\n\r\n"); end != std::string::npos) r.body = in.substr(end + 4);
  return r;
}

// The head of a request of the signed-in administrator (session cookie and
// anti-forgery token).
std::string head_of(const char* method, const std::string& path, std::uint64_t length, const std::string& cookie,
                    const std::string& token, const std::string& type = "text/plain") {
  return std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " +
         type + "\r\nContent-Length: " + std::to_string(length) + "\r\nCookie: " + web::SESSION_COOKIE_NAME + "=" +
         cookie + "\r\nX-CSRF-Token: " + token + "\r\n\r\n";
}

class RouteBodyBounds : public WebDatabase {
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

TEST_F(RouteBodyBounds, EachRouteTakesOneByteUnderItsBoundAndRefusesOneByteOver) {
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& b : kBounds) {
    SCOPED_TRACE(std::string(b.method) + " " + b.path);
    listed.insert({b.method, b.path});
    EXPECT_EQ(app_->body_rule(b.method, b.path).max_body_bytes, b.bytes);
    const Reply under = exchange(server_->port(), head_of(b.method, b.path, b.bytes - 1, cookie_, token_),
                                 std::string(b.bytes - 1, 'x'));
    EXPECT_NE(under.status, 0);
    EXPECT_NE(under.status, 413) << under.body;
    const Reply over = exchange(server_->port(), head_of(b.method, b.path, b.bytes + 1, cookie_, token_), "");
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(json::parse(over.body, nullptr, false).value("message", json("")), "Pedido muito grande.") << over.body;
  }
  // Outside the public prefixes, a route with a bound of its own is in the table.
  const std::regex param(R"(\{[^}]*\})");
  for (const auto& route : app_->router().routes()) {
    const std::string path = std::regex_replace(route.pattern, param, "1");
    for (const auto& method : route.methods) {
      const std::uint64_t bytes = app_->body_rule(method, path).max_body_bytes;
      if (bytes == 0 || (public_portal::rota_publica(path) && bytes == public_portal::LIMITE_CORPO_PUBLICO)) continue;
      EXPECT_TRUE(listed.count({method, path})) << method << " " << path << " takes " << bytes << " bytes";
    }
  }
}

TEST_F(RouteBodyBounds, TheBrandingFormTakesThreeImagesOfTwoMebibytes) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  std::string form;
  auto part = [&](const std::string& name, const std::string& file, const std::string& data) {
    form += "--XYZ\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
            (file.empty() ? "" : "; filename=\"" + file + "\"\r\nContent-Type: image/png") + "\r\n\r\n" + data + "\r\n";
  };
  part("titulo_site", "", "Site");
  part("titulo_boas_vindas", "", "Bem-vindo");
  for (const char* field : {"logo_in", "logo_out", "favicon"}) {
    part(field, std::string(field) + ".png", png + std::string(2 * MiB - png.size(), 'x'));
  }
  form += "--XYZ--\r\n";
  const Reply saved = exchange(server_->port(),
                               head_of("POST", "/painel/personalizar/save", form.size(), cookie_, token_,
                                       "multipart/form-data; boundary=XYZ"),
                               form);
  EXPECT_EQ(saved.status, 303) << saved.body;
  auto row = db::fetch_one("SELECT logo_in_tamanho, logo_out_tamanho, favicon_tamanho FROM "
                           "public.personalizacao_cliente WHERE id_cliente = 1");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (json{{"logo_in_tamanho", 2 * MiB}, {"logo_out_tamanho", 2 * MiB}, {"favicon_tamanho", 2 * MiB}}));
}

}  // namespace
}  // namespace quorvel::testing
