// Body bounds of the routes through the real HTTP server, set up as the web
// program sets it up: each route that takes bodies larger or smaller than the
// server's default is sent one byte under its bound (not refused as too
// large) and one byte over it (413 "Pedido muito grande.", or the answer of
// a route that refuses an over-size body in its own words), and no route
// carries a bound this table does not know. The branding form takes its
// three largest images and is refused at the part that passes its bound. The
// BPA-I and RAAS forms are bounded by their own reader, whose answers reach
// the client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "public_portal/guard.hpp"
#include "support/loopback_request.hpp"
#include "support/served_web_app.hpp"

namespace quorvel::testing {
namespace {

constexpr std::uint64_t KiB = 1024, MiB = 1024 * 1024;

struct Bound {
  const char* method;
  const char* path;
  std::uint64_t bytes;
  // The answer one byte over: the server's 413, or for a route that refuses
  // an over-size body itself its own answer (the assistant API looks at the
  // page's origin first: none here, so its 403).
  int over_status = 413;
};

// Every route that declares a bound of its own, and one route of each public
// prefix (the portal guard bounds them all).
const Bound kBounds[] = {
    {"POST", "/painel/personalizar/save", 8 * MiB},
    {"POST", "/painel/bpai/save_config", 66 * MiB},
    {"POST", "/gerar-raas", 66 * MiB},
    {"GET", "/api/pec-assistente/config", 64 * KiB, 403},
    {"GET", "/api/pec-assistente/desafio", 64 * KiB, 403},
    {"POST", "/api/pec-assistente/identificar", 64 * KiB, 403},
    {"POST", "/api/pec-assistente/contexto", 64 * KiB, 403},
    {"POST", "/api/pec-assistente/pergunta", 64 * KiB, 403},
    {"POST", "/api/pec-assistente/sair", 64 * KiB, 403},
    {"OPTIONS", "/api/pec-assistente/contexto", 64 * KiB, 403},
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
  const LoopbackReply r = loopback_request(port, head + body);
  return {r.status, r.body};
}

// The head of a request of the signed-in administrator (session cookie and
// anti-forgery token); a length of "chunked" sends the body in chunks.
std::string head_of(const char* method, const std::string& path, const std::string& length, const std::string& cookie,
                    const std::string& token, const std::string& type = "text/plain") {
  return std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " +
         type + (length == "chunked" ? "\r\nTransfer-Encoding: chunked" : "\r\nContent-Length: " + length) +
         "\r\nCookie: " + web::SESSION_COOKIE_NAME + "=" + cookie + "\r\nX-CSRF-Token: " + token + "\r\n\r\n";
}
std::string head_of(const char* method, const std::string& path, std::uint64_t length, const std::string& cookie,
                    const std::string& token, const std::string& type = "text/plain") {
  return head_of(method, path, std::to_string(length), cookie, token, type);
}

// A part of a multipart body with the boundary XYZ ("" for no name, a file
// name for a file part).
std::string part_of(const std::optional<std::string>& name, const std::string& data, const std::string& file = "") {
  return "--XYZ\r\nContent-Disposition: form-data" + (name ? "; name=\"" + *name + "\"" : std::string()) +
         (file.empty() ? "" : "; filename=\"" + file + "\"") + "\r\n\r\n" + data + "\r\n";
}

// A body in chunks of 1 MiB.
std::string chunked(const std::string& body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += MiB) {
    const std::size_t n = std::min<std::size_t>(MiB, body.size() - at);
    char size[32];
    const int written = std::snprintf(size, sizeof size, "%zx\r\n", n);
    out.append(size, static_cast<std::size_t>(written));
    out.append(body, at, n);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

class RouteBodyBounds : public ServedWebApp {};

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
    EXPECT_EQ(over.status, b.over_status) << over.body;
    EXPECT_EQ(app_->body_rule(b.method, b.path).answers_too_large, b.over_status != 413);
    if (b.over_status == 413) {
      EXPECT_EQ(json::parse(over.body, nullptr, false).value("message", json("")), "Pedido muito grande.") << over.body;
    }
  }
  // Multipart bodies the server does not read whole: the branding form and
  // the production forms are read as they arrive by their handlers, once
  // the session's checks are done.
  for (const char* path : {"/painel/personalizar/save", "/painel/bpai/save_config", "/gerar-raas"}) {
    EXPECT_TRUE(app_->body_rule("POST", path).streams_multipart) << path;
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

TEST_F(RouteBodyBounds, TheBrandingFormIsRefusedAtThePartThatPassesItsBound) {
  // The head promises 8 MiB but only the first part is sent: its welcome text
  // passes a field's 1 MiB and the answer comes without the rest.
  const std::string start = part_of(std::string("titulo_site"), "Site") +
                            part_of(std::string("mensagem_boas_vindas"), std::string(MiB + 4096, 'm'));
  const Reply r = exchange(server_->port(),
                           head_of("POST", "/painel/personalizar/save", 8 * MiB, cookie_, token_,
                                   "multipart/form-data; boundary=XYZ"),
                           start);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(json::parse(r.body, nullptr, false).value("message", json("")), "Pedido muito grande.") << r.body;
}

TEST_F(RouteBodyBounds, TheProductionFormsAnswerInTheirOwnWords) {
  const std::string raas_413 = "O formulario RAAS excede 65 MiB. O lote permite ate 64 MiB; divida a remessa.";
  const std::string bpai_413 = "O formulario BPA-I excede 65 MiB. O lote permite ate 64 MiB; divida a remessa.";
  const std::string no_name = "The Content-Disposition header field \"name\" must be provided.";
  auto fields = [](int n) {
    std::string body;
    for (int i = 0; i < n; ++i) body += part_of("c" + std::to_string(i), "x");
    return body + "--XYZ--\r\n";
  };
  const std::string regenerate = part_of(std::string("action"), "regenerate_raas_rows");
  struct Case {
    const char* name;
    const char* path;
    std::string length;  // declared ("" for the body's own, "chunked")
    std::string body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"RAAS declared one byte over", "/gerar-raas", "68157441", "--XYZ\r\n", 413, raas_413},
      {"BPA-I declared one byte over", "/painel/bpai/save_config", "68157441", "--XYZ\r\n", 413, bpai_413},
      {"BPA-I declared far over", "/painel/bpai/save_config", "1000000000", "--XYZ\r\n", 413, bpai_413},
      {"RAAS 21 text fields", "/gerar-raas", "", fields(21), 400, "Too many fields. Maximum number of fields is 20."},
      {"RAAS 30 text fields", "/gerar-raas", "", fields(30), 400, "Too many fields. Maximum number of fields is 20."},
      {"BPA-I 1001 text fields", "/painel/bpai/save_config", "", fields(1001), 400,
       "Too many fields. Maximum number of fields is 1000."},
      {"RAAS part without a name", "/gerar-raas", "", part_of(std::nullopt, "v") + "--XYZ--\r\n", 400, no_name},
      {"BPA-I part without a name", "/painel/bpai/save_config", "", part_of(std::nullopt, "v") + "--XYZ--\r\n", 400,
       no_name},
      {"BPA-I two files", "/painel/bpai/save_config", "",
       part_of(std::string("action"), "upload_catalogo_sia") + part_of(std::string("arquivo"), "a", "a.exe") +
           part_of(std::string("outro"), "b", "b.exe") + "--XYZ--\r\n",
       400, "Too many files. Maximum number of files is 1."},
      {"RAAS rows_json one byte over 64 MiB", "/gerar-raas", "",
       regenerate + part_of(std::string("rows_json"), std::string(64 * MiB + 1, '[')) + "--XYZ--\r\n", 400,
       "O lote RAAS excede o limite de 64 MiB. Divida a remessa para regenerar."},
      {"RAAS streamed past 65 MiB without a length", "/gerar-raas", "chunked",
       regenerate + part_of(std::string("rows_json"), std::string(64 * MiB, '[')) +
           part_of(std::string("a"), std::string(MiB - 4096, 'a')) + part_of(std::string("b"), std::string(8192, 'b')) +
           "--XYZ--\r\n",
       413, raas_413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string length = c.length.empty() ? std::to_string(c.body.size()) : c.length;
    const Reply r = exchange(server_->port(),
                             head_of("POST", c.path, length, cookie_, token_, "multipart/form-data; boundary=XYZ"),
                             c.length == "chunked" ? chunked(c.body) : c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("detail", json("")), c.detail) << r.body;
  }
  // A form within the bounds reaches the dispatcher's action.
  const std::string form = part_of(std::string("action"), "GERAR_RAAS") + "--XYZ--\r\n";
  const Reply r = exchange(server_->port(),
                           head_of("POST", "/gerar-raas", form.size(), cookie_, token_, "multipart/form-data; boundary=XYZ"),
                           form);
  EXPECT_NE(r.status, 413) << r.body;
  EXPECT_EQ(json::parse(r.body, nullptr, false).value("detail", json("")), "") << r.body;
}

TEST_F(RouteBodyBounds, EveryAnswerSaysNosniff) {
  for (const char* path : {"/health-v2", "/openapi.json", "/rota-que-nao-existe", "/login", "/static/css/app.css"}) {
    SCOPED_TRACE(path);
    const std::string head =
        loopback_request(server_->port(),
                         std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            .head;
    std::string lower;
    for (char ch : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto first = lower.find("\r\nx-content-type-options: nosniff");
    EXPECT_NE(first, std::string::npos) << head;
    EXPECT_EQ(lower.find("x-content-type-options", first + 4), std::string::npos) << head;
  }
}

}  // namespace
}  // namespace quorvel::testing
