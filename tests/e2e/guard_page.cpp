// The web program with one more route group: a minimal public page built on
// the portal guard, for the browser test. The page identifies a health
// professional of the seeded client: it fetches and solves the challenge in
// the page, sends CPF and name, shows the answer, offers the installation
// and registers the service worker of the installable pieces. The
// professional it knows is written to the cache of active professionals at
// start (the database comes from web_e2e_seed).
//
//   web_e2e_guard_page --host 127.0.0.1 --port <port>   (options of quorvel-web)
#include <string>
#include <vector>

#include "auth/person_keys.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "entry/roles.hpp"
#include "entry/web_app.hpp"
#include "platform/http_router.hpp"
#include "public_portal/challenge.hpp"
#include "public_portal/challenge_script.hpp"
#include "public_portal/guard.hpp"
#include "public_portal/identity.hpp"
#include "public_portal/installable.hpp"
#include "routing/cross_site.hpp"

namespace http = quorvel::http;
namespace pp = quorvel::public_portal;
using Json = nlohmann::ordered_json;

namespace {

// Client whose professionals this page identifies. The challenge, the sign-in, the seeded row and
// the CPF hash all take this one value, so the seed and the route look at the same client.
constexpr const char* BASE = "exemplo";
// The trailing slash matters: this is the page's own path, the cookie path, the manifest's start
// and scope, and the service worker's scope. A browser by default lets a worker control no more
// than the directory it is served from, and /publico-teste/sw.js lies directly in this one.
constexpr const char* ESCOPO = "/publico-teste/";

// Builds the whole page as one string on each request: head tags, style, installation block, form,
// then the script. The element ids in the form are the ones the script looks up, so both change
// together.
std::string pagina() {
  std::string html = "<!doctype html><html lang=\"pt-br\"><head><meta charset=\"utf-8\">"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                     "<title>Identificação do profissional</title>";
  // The manifest and worker addresses are written out here and again as routes in rotas(); a
  // change in one place needs the other.
  html += pp::tags_do_head("/publico-teste/manifest.webmanifest", "Consulta pública", "/publico-teste/sw.js", ESCOPO,
                           pp::TEMA_QUORVEL);
  html += R"HTML(<style>body{font-family:system-ui,sans-serif;background:#f2f4f0;color:#15221d;margin:0}
main{max-width:480px;margin:0 auto;padding:16px}label{display:block;margin:.6rem 0 .2rem}
input{width:100%;box-sizing:border-box;padding:.6rem;border:1px solid #c7d1cb;border-radius:10px;font-size:1rem}
button.entrar{margin-top:1rem;background:#174f41;color:#fff;border:0;border-radius:12px;padding:.7rem 1rem;font-weight:700}
#resultado{margin-top:1rem;min-height:1.4rem}.ok{color:#174f41}.erro{color:#a32020}.campo-oculto{position:absolute;left:-9999px}</style>
</head><body>)HTML";
  html += pp::bloco_instalar("teste:" + std::string(BASE), "Consulta pública");
  // The website input is off screen, out of the tab order and hidden from screen readers, so a
  // person leaves it empty. The script still sends its value with the sign-in.
  html += R"HTML(<main><h1>Identifique-se</h1>
<form id="entrar" autocomplete="off"><label for="cpf">CPF</label><input id="cpf" name="cpf" inputmode="numeric">
<label for="nome">Nome completo</label><input id="nome" name="nome">
<div class="campo-oculto" aria-hidden="true"><input id="website" name="website" tabindex="-1"></div>
<button class="entrar" type="submit" id="botaoEntrar">Entrar</button></form>
<p id="resultado" role="status"></p><footer>)HTML";
  html += pp::link_do_rodape();
  html += "</footer></main><script>";
  html += pp::SCRIPT_DO_DESAFIO;
  // On submit the challenge is fetched and solved first, as its captcha and nonce go in the same
  // POST as the CPF and name. Status 200 shows the name and masked CPF; any other status shows the
  // message and leaves the code in data-codigo. Answers are written through textContent, so markup
  // in a name stays text. The raw string needs its JS delimiter because the script itself contains
  // a parenthesis followed by a quote.
  html += R"JS(document.getElementById("entrar").addEventListener("submit",function(ev){
ev.preventDefault();var r=document.getElementById("resultado");r.className="";r.textContent="Conferindo...";
portaPublicaDesafio.obter("/publico-teste/captcha").then(function(p){
document.body.dataset.resolvidoMs=String(p.ms);
return fetch("/publico-teste/entrar",{method:"POST",credentials:"same-origin",headers:{"Content-Type":"application/json"},
body:JSON.stringify({cpf:document.getElementById("cpf").value,nome:document.getElementById("nome").value,
website:document.getElementById("website").value,captcha:p.captcha,captcha_nonce:p.captcha_nonce})})})
.then(function(resp){return resp.json().then(function(j){return{status:resp.status,j:j}})})
.then(function(a){if(a.status===200){r.className="ok";r.textContent="Bem-vindo(a), "+a.j.profissional.nome+" ("+a.j.profissional.cpf_mascara+")"}
else{r.className="erro";r.dataset.codigo=a.j.codigo||"";r.textContent=a.j.message||"Erro"}})
.catch(function(){r.className="erro";r.textContent="Não foi possível enviar agora."})});</script></body></html>)JS";
  return html;
}

http::Response json_recusa(const pp::Recusa& r) { return r.resposta(); }

http::RouteGroup rotas() {
  std::vector<http::Route> routes;
  routes.emplace_back(std::vector<std::string>{"GET"}, "/publico-teste/",
                      [](http::Request&) { return http::Response::html(pagina()); }, "guard_test_page");
  routes.emplace_back(std::vector<std::string>{"GET"}, "/publico-teste/captcha", [](http::Request&) {
    auto r = http::Response::json(pp::emitir_desafio("pbf", BASE));
    // Without this a cached answer could give the page an earlier challenge again.
    r.header("Cache-Control", "no-store");
    return r;
  }, "guard_test_captcha");
  routes.emplace_back(std::vector<std::string>{"POST"}, "/publico-teste/entrar", [](http::Request& request) {
    // Stands outside the try, so an exception from it is not turned into the JSON answers below.
    quorvel::routing::require_same_site(request);
    // A body that yields no JSON goes on as an empty object, leaving the refusal to
    // entrar_profissional.
    const auto dados = request.json_body().value_or(Json::object());
    try {
      const std::string agente = quorvel::common::cut(request.headers.value("user-agent"), 300);
      Json r = pp::entrar_profissional(BASE, dados, pp::ip_do_cliente(request), agente);
      // The token is left out of the body and travels in the cookie; validade_s serves both, so
      // the page and the cookie state the same lifetime.
      auto answer = http::Response::json({{"status", true}, {"profissional", r["profissional"]}, {"validade_s", r["validade_s"]}});
      http::CookieOptions cookie;
      cookie.max_age = r["validade_s"].get<long>();
      // Follows the request's scheme, since a browser may drop a Secure cookie received over plain
      // HTTP.
      cookie.secure = pp::https_da_requisicao(request);
      cookie.path = ESCOPO;
      answer.set_cookie("publico_teste_sessao", r["token"].get<std::string>(), cookie);
      return answer;
    } catch (const pp::Recusa& r) {
      return json_recusa(r);
    } catch (const pp::IdentidadeIndisponivel&) {
      return http::Response::json({{"status", false}, {"codigo", "indisponivel"}, {"message", pp::MENSAGEM_INDISPONIVEL}}, 503);
    }
  }, "guard_test_sign_in");
  routes.emplace_back(std::vector<std::string>{"GET"}, "/publico-teste/manifest.webmanifest", [](http::Request&) {
    pp::DadosManifesto d;
    d.nome = "Consulta pública de teste";
    d.nome_curto = "Consulta";
    d.descricao = "Página pública de teste da porta pública";
    d.inicio = ESCOPO;
    d.escopo = ESCOPO;
    d.identificador = ESCOPO;
    d.tema = pp::TEMA_QUORVEL;
    auto r = http::Response::text(pp::manifesto_json(d));
    r.header("Content-Type", "application/manifest+json; charset=utf-8");
    return r;
  }, "guard_test_manifest");
  routes.emplace_back(std::vector<std::string>{"GET"}, "/publico-teste/sw.js", [](http::Request&) {
    auto r = http::Response::text(pp::SERVICE_WORKER_JS);
    // Browsers refuse to register a service worker that lacks a JavaScript content type.
    r.header("Content-Type", "application/javascript; charset=utf-8");
    r.header("Cache-Control", "no-store");
    return r;
  }, "guard_test_service_worker");
  // Runs after the last emplace_back, so the body limit reaches each route of the group; one added
  // below it would keep its default.
  for (auto& r : routes) r.max_body_bytes = pp::LIMITE_CORPO_PUBLICO;
  return http::RouteGroup("", std::move(routes));
}

// Writes professional 501, who signs in with CPF 12345678909. On a second start over the same
// database the row already exists, so the insert becomes an update of cpf_hash and the other
// columns stay as they were.
void semear_profissional() {
  quorvel::db::execute(
      "INSERT INTO public.profissionais_ativos_cache (base, prof_id, cpf_hash, nome_civil, nome_social, cns, cpf_mascara, "
      "lotacoes) VALUES ($1, 501, $2, 'José da Silva', '', '', $3, '[]'::jsonb) ON CONFLICT (base, prof_id) DO UPDATE SET "
      "cpf_hash = EXCLUDED.cpf_hash",
      {quorvel::db::safe_base_suffix(BASE), quorvel::auth::cpf_hash(Json(BASE), Json("12345678909")),
       quorvel::auth::cpf_mascara(Json("12345678909"))});
}

}  // namespace

int main(int argc, char** argv) {
  auto services = quorvel::entry::default_services();
  // Only the web application's factory is replaced; the other services stay the defaults. The
  // routes go in ahead of the catch-all so that it does not take their paths, and the seeding
  // waits for startup instead of running while the application is built.
  services.web_app = [] {
    auto app = quorvel::entry::build_web_app();
    app->router().insert_before_catch_all(rotas());
    app->on_startup(semear_profissional);
    return app;
  };
  std::vector<std::string> args(argv, argv + argc);
  args[0] = "quorvel-web";  // the role comes from the program's name
  // Pointers are taken after the rename, which may move the string's buffer. They point into args,
  // so args must stay alive and unchanged until run_main returns.
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  return quorvel::entry::run_main(static_cast<int>(ptrs.size()), ptrs.data(), services);
}
