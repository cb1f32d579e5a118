/*
 * Answers the two team-profile requests by passing form values to the teams service. Both take the
 * client base from the page-access check, not straight from the form, and hand the service the
 * INEs the user may see, so the team restriction is applied there. The save also checks the CSRF
 * token before it looks at any field, and turns the service's refusals into JSON answers.
 */
#include "web/panel/team_routes.hpp"

#include <stdexcept>
#include <string>

#include "auth/team_restriction.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "teams/questionnaire.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* PAGINA_ORVALIS = "Orvalis 360";
constexpr const char* DADOS_INVALIDOS = "Dados invalidos";

// An absent key gives null, so callers need no separate test for it.
json field(const json& form, const char* key) {
  auto it = form.find(key);
  return it == form.end() ? json() : *it;
}

std::string stripped(const json& form, const char* key) {
  const json v = field(form, key);
  return v.is_null() ? std::string() : common::strip(common::to_text(v));
}

// `status` true followed by every field of the service's record.
json with_status(const json& record) {
  // status goes in first and stays first, as ordered_json keeps insertion order; a record field of
  // the same name would replace its value.
  json out = json{{"status", true}};
  if (record.is_object()) {
    for (auto it = record.begin(); it != record.end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

}  // namespace

http::Response equipes_perfil_listar(http::Request& request) {
  const json context = routing::_api_context(request);
  const json form = routing::_request_values(request);
  const std::string base = routing::detail::_require_commercial_page_access(context, field(form, "base"), PAGINA_ORVALIS);
  if (base.empty()) return routing::_json({{"error", DADOS_INVALIDOS}}, 400);
  return routing::_json(with_status(teams::listar(base, auth::allowed_team_ines(context), field(form, "quad"))));
}

http::Response equipe_perfil_gravar(http::Request& request) {
  const json context = routing::_api_context(request);
  const json form = routing::_request_values(request);
  routing::require_csrf_token(request, form);
  const std::string equipe = stripped(form, "equipe");
  const std::string opcao = stripped(form, "opcao");
  const std::string base = routing::detail::_require_commercial_page_access(context, field(form, "base"), PAGINA_ORVALIS);
  // An empty opcao is not refused here: it goes on to teams::responder.
  if (equipe.empty() || base.empty()) return routing::_json({{"error", DADOS_INVALIDOS}}, 400);
  json record;
  try {
    // Only the three exception types below become answers here; others leave the handler.
    record = teams::responder(base, equipe, opcao, auth::allowed_team_ines(context));
  } catch (const teams::PermissaoNegada& e) {
    return routing::_json({{"error", e.what()}}, 403);
  } catch (const http::Refusal& e) {
    return routing::_json({{"error", common::refusal_text(e)}}, e.status());
  } catch (const std::invalid_argument& e) {
    return routing::_json({{"error", e.what()}}, 400);
  }
  json out = json{{"success", std::string(teams::MENSAGEM_SALVA)}};
  if (record.is_object()) {
    for (auto it = record.begin(); it != record.end(); ++it) out[it.key()] = it.value();
  }
  return routing::_json(out);
}

}  // namespace quorvel::web
