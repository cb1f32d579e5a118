// The module's routes: the staff link and data routes, the TV page and its
// API, the old address, the service worker and the per-link manifest.
#include <optional>

#include "auth/access.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "db/error_text.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "platform/log.hpp"
#include "public_portal/installable.hpp"
#include "realtime/dashboard.hpp"
#include "realtime/queue.hpp"
#include "realtime/tv.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"

namespace quorvel::realtime {

namespace pp = public_portal;

http::Response pagina_tv_endereco_antigo(http::Request& request) {
  const std::string token = request.path_param("token");
  if (!codigo_valido(token)) return _pagina_de_aviso(LINK_INDISPONIVEL, 404);
  auto resposta = http::Response::redirect(_caminho(token), 308);
  _com_cabecalhos(resposta);
  return resposta;
}

http::Response service_worker_tv(http::Request&) {
  auto resposta = http::Response::text(pp::SERVICE_WORKER_JS);
  resposta.headers.set("Content-Type", "application/javascript");
  resposta.headers.set("Cache-Control", "no-cache");
  resposta.headers.set("X-Content-Type-Options", "nosniff");
  return resposta;
}

http::Response manifesto_tv(http::Request& request) {
  const std::string token = request.path_param("token");
  Json cliente;
  try {
    cliente = _cliente_do_token(token);
  } catch (const common::HttpError&) {
    auto vazio = http::Response::text("", 404);
    vazio.headers.remove("Content-Type");
    return vazio;
  }
  const std::string municipio = common::strip(common::to_text(cliente.value("nome", Json())));
  pp::DadosManifesto dados;
  dados.nome = municipio.empty() ? std::string("Real Time") : "Real Time — " + municipio;
  dados.nome_curto = "Real Time";
  dados.descricao = "Painel de atendimentos do dia para a TV da recepção.";
  dados.inicio = _caminho(token);
  dados.escopo = "/tv/";
  dados.identificador = _caminho(token);
  dados.tema = pp::TEMA_QUORVEL;
  auto resposta = http::Response::text(pp::manifesto_json(dados));
  resposta.headers.set("Content-Type", "application/manifest+json");
  resposta.headers.set("Cache-Control", "private, max-age=300");
  resposta.headers.set("X-Content-Type-Options", "nosniff");
  return resposta;
}

http::Response real_time_data(http::Request& request) {
  const Json context = routing::_api_context(request);
  if (!auth::can_access(context, "Real Time", "real_time"))
    return routing::_json({{"status", false}, {"message", "Acesso não autorizado ao Real Time."}}, 403);
  try {
    // The reads of one client wait on one shared PEC read; a place in the
    // client's queue bounds how many server workers one user holds meanwhile.
    const Payload payload = realtime_dashboard(context, LidoAntes{}, [&] {
      return pec::tomar_lugar(base_do_contexto(context), MODULO, common::to_text(context.value("login", Json())));
    });
    return routing::_json(*payload);
  } catch (const std::exception& e) {
    const std::string shown = db::user_error_text(e, *log::channel("real_time"), "Erro ao consultar Real Time");
    // The state of the client's connection (none, switched off, incomplete,
    // busy) is an answer in its own words, as the staff report pages give it;
    // a PEC known not to answer is a failure of the PEC, as its timeout is.
    if (db::own_refusal(e) && !dynamic_cast<const pec::PecNaoResponde*>(&e))
      return routing::_json({{"status", false}, {"message", shown}});
    return routing::_json({{"status", false}, {"message", "Erro ao consultar Real Time: " + shown}}, 500);
  }
}

http::RouteGroup router() {
  using M = std::vector<std::string>;
  std::vector<http::Route> routes;
  routes.emplace_back(M{"GET"}, "/painel/real_time/link_tv", link_tv, "link_tv");
  routes.emplace_back(M{"POST"}, "/painel/real_time/link_tv", mudar_link_tv, "mudar_link_tv");
  routes.emplace_back(M{"GET"}, "/tv/real-time/{token}", pagina_tv_endereco_antigo, "pagina_tv_endereco_antigo");
  routes.emplace_back(M{"GET"}, "/tv/sw.js", service_worker_tv, "service_worker_tv", "", std::vector<std::string>{},
                      false);
  routes.emplace_back(M{"GET"}, "/tv/{token}/manifest.webmanifest", manifesto_tv, "manifesto_tv", "",
                      std::vector<std::string>{}, false);
  routes.emplace_back(M{"GET"}, "/tv/{token}", pagina_tv, "pagina_tv");
  routes.emplace_back(M{"GET"}, "/tv/{token}/captcha", captcha_tv, "captcha_tv");
  routes.emplace_back(M{"POST"}, "/tv/{token}/entrar", entrar_tv, "entrar_tv");
  routes.emplace_back(M{"POST"}, "/tv/{token}/retomar", retomar_tv, "retomar_tv");
  routes.emplace_back(M{"POST"}, "/tv/{token}/dados", dados_tv, "dados_tv");
  routes.emplace_back(M{"POST"}, "/tv/{token}/sair", sair_tv, "sair_tv");
  return http::RouteGroup("", std::move(routes));
}

}  // namespace quorvel::realtime
