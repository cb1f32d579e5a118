#include "web/admin/assistant_admin.hpp"

#include <spdlog/spdlog.h>

#include "assistant/activation.hpp"
#include "assistant/settings.hpp"
#include "auth/access.hpp"
#include "auth/audit.hpp"
#include "auth/session_context.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "platform/log.hpp"
#include "routing/cross_site.hpp"
#include "routing/legacy_api.hpp"
#include "routing/public_base.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "web/admin/branding.hpp"
#include "web/pages/template_text.hpp"
#include "web/admin/user_admin.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> logger() { return log::channel("app.routes"); }

constexpr const char* CSRF_RECUSADO = "Sessao expirada ou requisicao invalida. Recarregue a pagina.";

http::Response answer(bool ok, const std::string& message, int status, json extra = json::object()) {
  json body{{"status", ok}, {"message", message}};
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return routing::_json(body, status);
}

std::string detail_text(const common::HttpError& e) {
  return e.detail().is_string() ? e.detail().get<std::string>() : e.detail().dump();
}

// The answer of a failed administration step: refusals with their status,
// invalid values 422, anything else 503 with one log line.
http::Response failure_answer(const std::exception_ptr& failure, const char* log_text, const char* message) {
  try {
    std::rethrow_exception(failure);
  } catch (const common::HttpError& e) {
    return answer(false, detail_text(e), e.status());
  } catch (const http::Refusal& e) {
    return answer(false, e.what(), e.status());
  } catch (const std::invalid_argument& e) {
    return answer(false, e.what(), 422);
  } catch (const std::exception& e) {
    log::error_with_trace(*logger(), e, "{}", log_text);
  } catch (...) {
    logger()->error("{}", log_text);
  }
  return answer(false, message, 503);
}

long long whole_of(const json& context, const char* key) {
  return context.is_object() && context.contains(key) ? common::whole_number(context[key]).value_or(0) : 0;
}

void soap_admin_csrf(http::Request& request, const http::Params& form) {
  if (!routing::csrf_token_valid(request, json{{"csrf_token", form.value("csrf_token")}})) {
    throw common::HttpError(403, CSRF_RECUSADO);
  }
}

void audit(std::string_view acao, const json& context, http::Request& request, const json& client,
           const std::string& detalhe) {
  auth::Fields f;
  f.id_cliente = client.value("id_cliente", json());
  f.pagina = _soap_admin_pagina(context);
  f.ip = auth::client_ip(request);
  if (!detalhe.empty()) f.detalhe = detalhe;
  f.estrito = true;
  auth::record(acao, context, f);
}

// Issue (revogar false) or revocation of one professional's activation.
http::Response mudar_chave(http::Request& request, bool revogar) {
  try {
    const json context = routing::_api_context(request);
    const http::Params form = _posted_form(request);
    soap_admin_csrf(request, form);
    auto [base, client] = _soap_admin_client(context, form.has("base") ? json(form.value("base")) : json());
    const std::string raw = common::strip(form.value("prof_id"));
    long long prof_id = 0;
    if (!raw.empty()) {
      const auto n = common::whole_number(json(raw));
      if (!n || raw.find_first_not_of("+-0123456789") != std::string::npos) {
        throw std::invalid_argument("Profissional invalido.");
      }
      prof_id = *n;
    }
    if (prof_id <= 0) throw std::invalid_argument("Profissional invalido.");
    const long long id = whole_of(client, "id_cliente");
    audit(revogar ? "pec_assistente_revogacao" : "pec_assistente_geracao_chave", context, request, client,
          "prof_id=" + std::to_string(prof_id));
    if (revogar) {
      assistant::revogar(id, base, prof_id);
      return answer(true, "Ativacao revogada e sessoes encerradas.", 200);
    }
    const std::string chave = assistant::gerar(id, base, prof_id);
    // The code is shown here once and kept nowhere in clear.
    http::Response r = routing::_json(json{{"status", true},
                            {"chave", chave},
                            {"message", "Chave gerada. Ela sera mostrada somente agora e podera ser usada uma vez."}},
                       200);
    r.header("Cache-Control", "no-store");
    return r;
  } catch (...) {
    return failure_answer(std::current_exception(), "Falha ao mudar ativacao SOAP do profissional.",
                          "Nao foi possivel alterar a ativacao.");
  }
}

}  // namespace

std::pair<std::string, json> _soap_admin_client(const json& context, const json& base) {
  const long long level = whole_of(context, "nivel_de_acesso");
  const bool municipal = level == 3 && context.value("responsavel", json("")) == "admin";
  if (level != 1 && !municipal) throw common::HttpError(403, ACESSO_NAO_AUTORIZADO_PEC);
  const std::string suffix = routing::_require_context_base(context, base);
  routing::detail::_assert_not_admin_client_config(json(suffix));
  const json client = routing::_client_identity_by_base(json(suffix));
  if (municipal && whole_of(client, "id_cliente") != whole_of(context, "id_cliente")) {
    throw common::HttpError(403, "Cliente fora do escopo municipal.");
  }
  return {suffix, client};
}

std::string _soap_admin_pagina(const json& context) {
  return whole_of(context, "nivel_de_acesso") == 1 ? "Clientes / Assistente SOAP" : "Assistente SOAP";
}

http::Response clientes_pec_assistente_save(http::Request& request) {
  const json context = routing::_api_context(request);
  if (auth::access_level(context) != 1) return answer(false, ACESSO_NAO_AUTORIZADO_PEC, 403);
  const http::Params form = _posted_form(request);
  if (!routing::csrf_token_valid(request, json{{"csrf_token", form.value("csrf_token")}})) {
    return answer(false, CSRF_RECUSADO, 403);
  }
  try {
    const std::string base = routing::_require_context_base(context, form.has("base") ? json(form.value("base")) : json());
    routing::detail::_assert_not_admin_client_config(json(base));
    const bool active = _conn_bool(json(form.value("active")));
    const json client = routing::_client_identity_by_base(json(base));
    const json pec_origin = form.has("pec_origin") ? json(form.value("pec_origin")) : json();
    const json view = assistant::save_config(client, active, pec_origin, routing::public_base_url_from_request(request));
    return answer(true, "Configuracao do assistente SOAP salva.", 200, json{{"pec_assistente", view}});
  } catch (...) {
    return failure_answer(std::current_exception(), "Falha ao configurar o assistente SOAP do PEC.",
                          "Nao foi possivel salvar o assistente SOAP do PEC.");
  }
}

http::Response clientes_pec_assistente_profissionais(http::Request& request) {
  try {
    const json context = routing::_api_context(request);
    auto [base, client] = _soap_admin_client(context, json(request.query_param("base").value_or("")));
    audit("pec_assistente_lista_profissionais", context, request, client, "");
    const auto list = assistant::listar(whole_of(client, "id_cliente"), base);
    http::Response r = routing::_json(json{{"status", true}, {"profissionais", list}}, 200);
    r.header("Cache-Control", "no-store");
    return r;
  } catch (const common::HttpError& e) {
    return answer(false, detail_text(e), e.status());
  } catch (const http::Refusal& e) {
    return answer(false, e.what(), e.status());
  } catch (const std::exception& e) {
    log::error_with_trace(*logger(), e, "Falha ao listar profissionais para ativacao SOAP.");
    return answer(false, "Nao foi possivel carregar os profissionais.", 503);
  }
}

std::string _hydrate_assistente_soap_template(const std::string& rendered, const json& context) {
  json view = {{"active", false}, {"pec_origin", ""}};
  try {
    view = assistant::admin_payload(json{{"id_cliente", whole_of(context, "id_cliente")}}, "");
  } catch (const std::exception& e) {
    spdlog::warn("Estado do assistente SOAP indisponivel para a pagina. ({})", typeid(e).name());
  }
  const bool active = view.value("active", false);
  const std::string origin = common::to_text(view.value("pec_origin", json("")));
  std::string page = rendered;
  replace_all(page, "__SOAP_ESTADO__", active ? "is-on" : "is-off");
  replace_all(page, "__SOAP_SITUACAO__", active ? "Ativo" : "Desligado");
  replace_all(page, "__SOAP_ORIGEM__", html_escape(origin.empty() ? std::string("não definida") : origin));
  return page;
}

http::Response clientes_pec_assistente_chave(http::Request& request) { return mudar_chave(request, false); }
http::Response clientes_pec_assistente_revogar(http::Request& request) { return mudar_chave(request, true); }

http::Response clientes_pec_assistente_script(http::Request& request) {
  const json context = routing::_api_context(request);
  if (auth::access_level(context) != 1) return answer(false, ACESSO_NAO_AUTORIZADO_PEC, 403);
  const std::string base = routing::_require_context_base(context, json(request.query_param("base").value_or("")));
  routing::detail::_assert_not_admin_client_config(json(base));
  std::string bytes;
  try {
    bytes = assistant::script_download_bytes();
  } catch (const std::exception& e) {
    log::error_with_trace(*logger(), e, "O JavaScript ofuscado do PEC nao esta disponivel para download.");
    return answer(false, "O JavaScript do PEC nao esta disponivel no Quorvel.", 503);
  }
  http::Response r = http::Response::text(std::move(bytes));
  r.header("Content-Type", "application/javascript");
  r.header("Content-Disposition", "attachment; filename=\"js_e_sus.js\"");
  r.header("Cache-Control", "private, no-store");
  r.header("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace quorvel::web
