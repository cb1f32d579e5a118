/*
 * Serves the citizens' booking portal over HTTP: the HTML pages, the installable-app files and the
 * JSON calls behind the booking screens. Apart from the service worker, each handler first turns
 * the token in the path into a client base and stops with its own kind of "not available" answer
 * when there is none. A citizen passes the gate and is identified, receives a badge, and sends
 * that badge back to resume the session, see which services fit and place a request. Refusals
 * travel as exceptions and are turned into JSON at the edge of each handler, where they are also
 * recorded. The handler map at the end wraps every handler so that PEC sessions opened on the way
 * count as anonymous calls from the caller's address.
 */
#include "booking/citizen_routes.hpp"

#include <atomic>
#include <chrono>

#include "auth/client_address.hpp"
#include "auth/person_keys.hpp"
#include "booking/calendar.hpp"
#include "booking/citizen.hpp"
#include "booking/citizen_pages.hpp"
#include "booking/citizen_rules.hpp"
#include "booking/offer.hpp"
#include "booking/privacy.hpp"
#include "booking/reconciliation.hpp"
#include "booking/registration.hpp"
#include "booking/rules_links.hpp"
#include "booking/staff_routes.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "config/version.hpp"
#include "db/db.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "public_portal/attempts.hpp"
#include "public_portal/challenge.hpp"
#include "public_portal/guard.hpp"
#include "public_portal/installable.hpp"
#include "routing/request_values.hpp"

namespace quorvel::booking {

namespace {

// Texts the citizen reads. INDISPONIVEL goes into JSON answers and LINK_INVALIDO into HTML pages,
// both for a token that leads to no client; the FALHA texts stand in for unexpected errors, whose
// details stay in the log and the access record.
constexpr const char* INDISPONIVEL = "Agendamento indisponível.";
constexpr const char* LINK_INVALIDO = "Este endereço não está mais válido.";
constexpr const char* FALHA_IDENTIFICACAO = "Não foi possível continuar agora. Tente de novo em alguns minutos.";
constexpr const char* SERVICO_INVALIDO = "Serviço inválido.";
constexpr const char* FALHA_PEDIDO = "Não foi possível registrar seu pedido agora. Tente de novo em alguns minutos.";

std::shared_ptr<spdlog::logger> logger() { return log::channel("app.routes"); }

// Builds the JSON answers of this portal. They can carry a badge or a person's data, so no-store
// keeps browsers and proxies from saving them, and no-referrer keeps the address, which holds the
// token, out of later requests.
http::Response answer(const json& payload, int status = 200) {
  http::Response r = routing::_json(payload, status);
  r.headers.set("Cache-Control", "no-store");
  r.headers.set("Referrer-Policy", "no-referrer");
  r.headers.set("X-Content-Type-Options", "nosniff");
  return r;
}

http::Response not_found() { return answer({{"status", false}, {"message", INDISPONIVEL}}, 404); }

// A citizen refused because the client's PEC already has every anonymous
// caller it takes waiting on it.
http::Response ocupado(const pec::EsusOcupado& e) {
  // The exception's own text is sent to the citizen as it stands, so whatever throws EsusOcupado
  // must word it for display.
  return answer({{"status", false}, {"codigo", "ocupado"}, {"message", e.what()}}, 503);
}

// The citizens' routes are anonymous: every PEC session one opens takes a
// place of the anonymous callers of its client and address (IPv6 by its /64,
// as the limits count it), and a refusal
// that no step of the route answers itself is answered as busy.
http::Handler como_chamada_anonima(http::Handler handler) {
  // The lambda owns the wrapped handler, since it outlives this call.
  return [handler = std::move(handler)](http::Request& request) {
    // Must stay a named local: it covers the handler for as long as it is in scope, whereas an
    // unnamed temporary would be destroyed before the handler ran.
    const pec::ChamadaAnonima anonima(public_portal::endereco_de_contagem(endereco_do_cidadao(request)));
    try {
      return handler(request);
    } catch (const pec::EsusOcupado& e) {
      return ocupado(e);
    }
  };
}

// Tells which public prefix the citizen came through, so that links in the manifest and page keep
// to it. The trailing slash in the test matters: "/agenda/abc" gives "/agenda", while
// "/agendamento/abc" does not match and gets AGENDA_PREFIXO_PUBLICO.
std::string prefixo_da_requisicao(const http::Request& request) {
  return request.path.rfind("/agenda/", 0) == 0 ? "/agenda" : AGENDA_PREFIXO_PUBLICO;
}

// The caller chooses this header freely, so it is cut to 300 before it goes into session and
// access records; a missing header gives empty text.
std::string agente_de(const http::Request& request) {
  return common::cut(std::string(request.header("user-agent").value_or("")), 300);
}

// Reads one field of a posted body without throwing: a body that is not an object and a key that
// is absent both give null, which the handlers then treat as "not informed".
json value(const json& values, const char* key) {
  return values.is_object() && values.contains(key) ? values[key] : json();
}

// Missing, null, false, zero or empty read as empty text.
std::string texto_de(const json& v) { return quorvel::json::truthy(v) ? common::to_text(v) : std::string(); }

// Picks the fields of a citizen's record that may go to the browser; a field added to the record
// stays private until it is listed here. The record must have an "id", as that one is read without
// a default. The first name is the text up to the first space: "Ana Souza" gives "Ana", and "Ana"
// alone stays whole because a failed find makes substr take everything. An age that cannot be
// worked out is sent as null.
json paciente_publico(const json& c) {
  const std::string nome = _texto(c.value("nome", json("")));
  const auto idade = _idade(c.value("dt_nascimento", json()));
  return json{{"id", c["id"]},
              {"nome", nome},
              {"primeiro_nome", nome.substr(0, nome.find(' '))},
              {"cpf_mascara", c.value("cpf_mascara", json(""))},
              {"idade", idade ? json(*idade) : json()},
              {"sexo", c.value("sexo", json(""))},
              {"idade_conferida_pec", c.value("idade_conferida_pec", json(false))},
              {"telefone", _texto(c.value("telefone", json("")))}};
}

// The session and request handlers dereference this result directly, so they rely on a badge's
// record holding a whole-number id.
std::optional<long long> citizen_id(const json& c) { return common::whole_number(c["id"]); }

// ------------------------------------------------------------------ pages

http::Response agenda_service_worker(http::Request&) {
  http::Response r = http::Response::text(public_portal::SERVICE_WORKER_JS);
  // Replaces the plain text type, because browsers refuse to register a service worker that is not
  // served as JavaScript.
  r.headers.set("Content-Type", "application/javascript");
  // no-cache still allows storing but forces a check with the server before reuse, so a changed
  // worker is noticed.
  r.headers.set("Cache-Control", "no-cache");
  r.headers.set("X-Content-Type-Options", "nosniff");
  return r;
}

http::Response agenda_manifesto(http::Request& request) {
  const std::string token = request.path_param("token");
  const auto base = _agenda_publica_base(token);
  // The browser fetches this file by itself, so an unknown token gets a bare 404 instead of the
  // JSON refusal.
  if (!base) return http::Response::empty(404);
  const MarcaPublica marca = _agenda_marca_publica(*base);
  // Falls back from municipality to product to a fixed word, so the description never ends in an
  // empty place name.
  const std::string lugar = !marca.municipio.empty() ? marca.municipio : !marca.produto.empty() ? marca.produto : "Agendamento";
  const std::string inicio = prefixo_da_requisicao(request) + "/" + token;
  public_portal::DadosManifesto d;
  d.nome = "Agenda+";
  d.nome_curto = "Agenda+";
  d.descricao = "Agendamento de consultas e exames — " + lugar + ".";
  // Start address, scope and identity are the same per-token path: under "/agenda" with token
  // "abc" all three are "/agenda/abc". Two clients' portals on one host therefore install as
  // separate apps, and each keeps to its own pages.
  d.inicio = d.escopo = d.identificador = inicio;
  http::Response r = http::Response::text(public_portal::manifesto_json(d));
  r.headers.set("Content-Type", "application/manifest+json");
  // The browser may reuse the manifest for 300 seconds, five minutes; private keeps shared caches
  // from storing it.
  r.headers.set("Cache-Control", "private, max-age=300");
  r.headers.set("X-Content-Type-Options", "nosniff");
  return r;
}

http::Response agenda_publica(http::Request& request) {
  const std::string token = request.path_param("token");
  const auto base = _agenda_publica_base(token);
  if (!base) return _agenda_pagina_indisponivel(LINK_INVALIDO);
  const MarcaPublica marca = _agenda_marca_publica(*base);
  const bool tem_oferta = !servicos_publicos(*base).empty();
  // One fresh nonce per response, handed to the body, the frame and the security policy header.
  // All three must carry the same value, or the browser blocks the page's own inline script and
  // style.
  const std::string nonce = novo_nonce();
  const std::string titulo = "Agenda+ — " + (marca.municipio.empty() ? marca.produto : marca.municipio);
  http::Response r = http::Response::html(_agenda_html_publico_moldura(
      titulo, _agenda_html_publico(marca, token, tem_oferta, nonce), PwaPublico{prefixo_da_requisicao(request), token},
      nonce));
  r.headers.set("Cache-Control", "no-store");
  r.headers.set("Pragma", "no-cache");
  cabecalhos_da_pagina(r, nonce);
  return r;
}

http::Response agenda_publica_privacidade(http::Request& request) {
  const std::string token = request.path_param("token");
  const auto base = _agenda_publica_base(token);
  if (!base) return _agenda_pagina_indisponivel(LINK_INVALIDO);
  const MarcaPublica marca = _agenda_marca_publica(*base);
  const std::string lugar = marca.municipio.empty() ? marca.produto : marca.municipio;
  const std::string aviso = aviso_html(json(lugar), "", json(_agenda_contato_do_controlador(*base)));
  // The token is escaped before it is placed in the href attribute, so that it cannot break out of
  // the quotes.
  const std::string voltar = "<p class=\"ag-voltar\"><a href=\"" +
                             escapar_html(std::string(AGENDA_PREFIXO_PUBLICO) + "/" + token) +
                             "\">← Voltar ao agendamento</a></p>";
  const std::string nonce = novo_nonce();
  // Passing no PwaPublico gives the frame neither prefix nor token for the installable app; this
  // is a plain reading page.
  http::Response r =
      http::Response::html(_agenda_html_publico_moldura("Privacidade — " + lugar, aviso + voltar, std::nullopt, nonce));
  r.headers.set("Cache-Control", "no-store");
  cabecalhos_da_pagina(r, nonce);
  return r;
}

// ------------------------------------------------------------------ gate, identification, badge

http::Response agenda_publica_captcha(http::Request& request) {
  const auto base = _agenda_publica_base(request.path_param("token"));
  if (!base) return not_found();
  json out = {{"status", true}};
  const json desafio = public_portal::emitir_desafio("agenda", *base);
  // Lays the challenge's fields at the top level beside "status" instead of nesting them. A
  // challenge field with the same name would replace the one already there.
  for (auto it = desafio.begin(); it != desafio.end(); ++it) out[it.key()] = it.value();
  return answer(out);
}

// Identifies a citizen and hands out the badge that the later calls need. The gate comes first, so
// a caller it refuses never reaches identificar_paciente; after that each outcome, good or bad, is
// recorded with address and browser before the answer goes out.
http::Response agenda_publica_identificar(http::Request& request) {
  const auto base = _agenda_publica_base(request.path_param("token"));
  if (!base) return not_found();
  const json values = routing::_request_values(request);
  const std::string ip = endereco_do_cidadao(request);
  const std::string agente = agente_de(request);
  if (auto recusa = _agenda_porta_publica(*base, values, ip, agente)) return *recusa;
  const std::string consent = common::casefold(texto_de(value(values, "consentimento")));
  Identificacao dados;
  dados.cpf = value(values, "cpf");
  dados.nome = texto_de(value(values, "nome"));
  dados.dt_nascimento = value(values, "nascimento");
  dados.sexo = value(values, "sexo");
  dados.telefone = texto_de(value(values, "telefone"));
  // Consent counts only for these four texts after case folding: "Sim" becomes "sim" and is
  // accepted, while "ok" or a missing field leaves it false. Nothing is refused here; the flag is
  // passed on for identificar_paciente to use.
  dados.consentimento = consent == "1" || consent == "true" || consent == "on" || consent == "sim";
  // The notice version comes from the server's constant and not from the posted values, so the
  // caller cannot choose which text the consent is tied to.
  dados.consentimento_versao = VERSAO_AVISO;
  dados.ip = ip;
  dados.agente = agente;
  json resultado;
  try {
    resultado = identificar_paciente(*base, dados);
  } catch (const RecusaSemConferencia& e) {
    registrar_recusa_sem_conferencia(*base, e.codigo, e.motivo, ip, agente);
    return _agenda_recusa(e);
  } catch (const SolicitacaoRecusada& e) {
    registrar_acesso(*base, e.codigo, std::nullopt, "", "", "", e.motivo, ip, agente);
    return _agenda_recusa(e);
  } catch (const pec::EsusOcupado& e) {
    registrar_recusa_sem_conferencia(*base, "ocupado", e.what(), ip, agente);
    return ocupado(e);
  } catch (const std::exception& e) {
    http::pass_refusal(e);
    log::error_with_trace(*logger(), e, "Falha ao identificar paciente na agenda de {}", log::safe(*base));
    registrar_acesso(*base, "erro", std::nullopt, "", "", "", common::cut(e.what(), 300), ip, agente);
    // The citizen sees a fixed text; the exception's message goes only to the log and, cut to 300,
    // to the access record.
    return answer({{"status", false}, {"message", FALHA_IDENTIFICACAO}}, 500);
  }
  // From here on the result must contain the patient's id and a "cracha" text, both read without a
  // default.
  const long long id = resultado["paciente"]["id"].get<long long>();
  registrar_acesso(*base, "identificado", id, "cpf", "", "", "", ip, agente);
  resultado["status"] = true;
  resultado["pedidos"] = pedidos_do_paciente(*base, json(id));
  http::Response r = answer(resultado);
  // The badge is already in the body; the header repeats it under the name that the other handlers
  // read it back from.
  r.headers.set("X-Agenda-Cracha", resultado["cracha"].get<std::string>());
  return r;
}

http::Response agenda_publica_sair(http::Request& request) {
  const auto base = _agenda_publica_base(request.path_param("token"));
  if (!base) return not_found();
  const json values = routing::_request_values(request);
  json cracha = value(values, "cracha");
  // A badge absent from the body is looked for in the header instead.
  if (cracha.is_null()) cracha = std::string(request.header("x-agenda-cracha").value_or(""));
  // The call itself reports success either way; whether a session was really closed is told by
  // "encerrada".
  return answer({{"status", true}, {"encerrada", encerrar_cracha(*base, cracha)}});
}

// Resumes a visit from a stored badge: checks it, renews an old-style one, refreshes the requests
// from the PEC and returns the citizen with those requests. An invalid badge is a normal answer
// with "valido" false, not an error status.
http::Response agenda_publica_sessao(http::Request& request) {
  const auto base = _agenda_publica_base(request.path_param("token"));
  if (!base) return not_found();
  std::string cracha = request.query_param("cracha").value_or("");
  if (common::strip(cracha).empty()) cracha = std::string(request.header("x-agenda-cracha").value_or(""));
  const auto cidadao = paciente_do_cracha(*base, json(cracha));
  if (!cidadao) return answer({{"status", true}, {"valido", false}});
  const long long id = *citizen_id(*cidadao);
  std::optional<std::string> novo;
  // Swapping an old badge for a session is a bonus. If it fails, novo stays empty, the answer
  // carries no new badge and the citizen goes on with the one already accepted above.
  if (cracha_e_legado(json(cracha))) {
    try {
      novo = emitir_cracha(*base, id, endereco_do_cidadao(request), agente_de(request));
    } catch (const std::exception& e) {
      log::error_with_trace(*logger(), e, "Agenda {}: não foi possível trocar o crachá antigo por uma sessão.",
                            db::safe_base_suffix(*base));
    }
  }
  // Runs before the requests are listed below, so that the list is read after any update. A
  // failure is only logged: the citizen still gets the list as it is held here, without the check.
  try {
    sincronizar_com_pec(*base, json(id));
  } catch (const std::exception& e) {
    logger()->info("Agenda {}: pedidos do paciente sem conferencia no PEC: {}", db::safe_base_suffix(*base),
                   log::safe(e.what()));
  }
  json out = {{"status", true}, {"valido", true}};
  if (novo) out["cracha"] = *novo;
  out["paciente"] = paciente_publico(*cidadao);
  out["pedidos"] = pedidos_do_paciente(*base, json(id));
  http::Response r = answer(out);
  if (novo) r.headers.set("X-Agenda-Cracha", *novo);
  return r;
}

// ------------------------------------------------------------------ catalogue, units, calendar, request

http::Response agenda_publica_servicos(http::Request& request) {
  const auto base = _agenda_publica_base(request.path_param("token"));
  if (!base) return not_found();
  std::string tipo = request.query_param("tipo").value_or("");
  // An unknown type is treated as no filter instead of being refused, so "exame" lists the same
  // services as an empty value.
  if (tipo != "consulta" && tipo != "procedimento") tipo.clear();
  json servicos = json::array();
  for (const auto& s : servicos_publicos(*base, tipo)) servicos.push_back(s);
  std::string cracha = request.query_param("cracha").value_or("");
  if (common::strip(cracha).empty()) cracha = std::string(request.header("x-agenda-cracha").value_or(""));
  // The badge is optional here. Without a valid one the catalogue is returned with no
  // "impedimento" added.
  if (!common::strip(cracha).empty()) {
    if (const auto cidadao = paciente_do_cracha(*base, json(cracha))) {
      const auto idade = _idade((*cidadao)["dt_nascimento"]);
      const json sexo = _texto((*cidadao)["sexo"]);
      for (auto& s : servicos) {
        const auto motivo = servico_permitido_para(s, idade, sexo);
        // A service the citizen may not book stays in the list with the reason beside it; null
        // means nothing prevents it. Age and sex come from the citizen's record, not from the
        // request.
        s["impedimento"] = motivo ? json(*motivo) : json();
      }
    }
  }
  return answer({{"status", true}, {"servicos", servicos}});
}

// The route table has checked `servico` (a value that is not a whole number
// is refused there, 422); read here without throwing, anything else naming
// no service.
long long servico_pedido(const http::Request& request) {
  return common::whole_number(json(request.query_param("servico").value_or("0"))).value_or(0);
}

http::Response agenda_publica_unidades(http::Request& request) {
  const auto base = _agenda_publica_base(request.path_param("token"));
  if (!base) return not_found();
  const long long servico = servico_pedido(request);
  // Zero stands for a missing service as well as an unreadable one, so both end in the same
  // request to choose.
  if (servico == 0) return answer({{"status", false}, {"message", "Escolha um atendimento."}}, 422);
  return answer({{"status", true}, {"unidades", unidades_do_servico(*base, json(servico))}});
}

http::Response agenda_publica_calendario(http::Request& request) {
  const auto base = _agenda_publica_base(request.path_param("token"));
  if (!base) return not_found();
  const long long servico = servico_pedido(request);
  if (servico == 0) return answer({{"status", false}, {"message", "Escolha um atendimento."}}, 422);
  const std::string unidade = request.query_param("unidade").value_or("");
  json out;
  try {
    // An empty unit is passed as null, meaning none was chosen, so it is not mistaken for a unit
    // that fails to parse as a number.
    out = calendario_publico(*base, json(servico), unidade.empty() ? json() : json(unidade));
  } catch (const common::InvalidValue& e) {  // a unit that is not a number
    return answer({{"status", false}, {"message", e.what()}}, 422);
  }
  out["status"] = true;
  return answer(out);
}

// The slot a citizen asks for. A value that is not a whole number (a word,
// a number beyond 64 bits, a list, an object, true or false) names no slot,
// like 0 or a negative number: the request is refused as for a slot that
// does not exist.
long long vaga_pedida(const json& v) {
  // Ruled out before the number is read, so that true cannot pass for slot 1.
  if (v.is_boolean() || v.is_structured()) return 0;
  return common::whole_number(v).value_or(0);
}

// The service a citizen asks for: none when the value is missing, null, blank
// text or 0; otherwise a whole number as the agenda reads posted numbers. A
// boolean, a list, an object, or a text or number that holds no whole number
// (a word, "1e3", a number beyond 64 bits) is refused with its own text.
json servico_pedido_no_corpo(const json& v) {
  if (v.is_null() || (v.is_string() && common::strip(v.get<std::string>()).empty())) return json();
  // Built once because two branches throw it. As a RecusaSemConferencia it goes to the tally and
  // reaches the citizen with the code "servico_invalido".
  const RecusaSemConferencia invalido(SERVICO_INVALIDO, "servico_invalido");
  if (v.is_boolean() || v.is_structured()) throw invalido;
  long long id = 0;
  try {
    id = inteiro(v);
  } catch (const common::InvalidValue&) {
    // Translated here because an InvalidValue has no branch of its own in the request handler and
    // would end as a general failure with status 500.
    throw invalido;
  }
  return id == 0 ? json() : json(id);
}

// A request: refusals made before any check (no badge, a field, a limit in
// force, the PEC's anonymous share full) are counted by the tally; those of a
// check keep a row each.
http::Response agenda_publica_solicitar(http::Request& request) {
  const auto base = _agenda_publica_base(request.path_param("token"));
  if (!base) return not_found();
  const json values = routing::_request_values(request);
  const std::string ip = endereco_do_cidadao(request);
  const std::string agente = agente_de(request);
  json cracha = value(values, "cracha");
  // The header is used when the body's badge is missing, null or empty.
  if (!quorvel::json::truthy(cracha)) cracha = std::string(request.header("x-agenda-cracha").value_or(""));
  const auto cidadao = paciente_do_cracha(*base, cracha);
  if (!cidadao) {
    // Still outside the try, so this refusal is recorded and answered on the spot; there is no
    // patient id to record yet.
    registrar_recusa_sem_conferencia(*base, "sem_identificacao", "pedido sem crachá válido", ip, agente);
    return answer({{"status", false}, {"codigo", "sem_identificacao"}, {"message", "Informe seus dados de novo para continuar."}},
                  409);
  }
  const long long id = *citizen_id(*cidadao);
  try {
    // The service is read before the contact is validated, so an invalid service is the refusal
    // the citizen sees when both are wrong.
    const json servico = servico_pedido_no_corpo(value(values, "servico"));
    const json contato = validar_contato(*base, json(id),
                                         Responsavel{value(values, "responsavel_nome"), value(values, "responsavel_cpf"),
                                                     value(values, "responsavel_telefone"),
                                                     value(values, "responsavel_nascimento")});
    Pedido pedido;
    pedido.data_atendimento = value(values, "data");
    pedido.id_servico = servico;
    pedido.dispositivo = common::to_text(value(values, "dispositivo"));
    pedido.contato = contato;
    const json id_vagas = value(values, "id_vagas");
    // A filled id_vagas, as a list or as text, selects the request over an interval and id_vaga is
    // then ignored. For example, [12, 13] goes to registrar_pedido_no_intervalo, while an empty
    // list with id_vaga 12 goes to registrar_pedido for slot 12.
    const bool intervalo = (id_vagas.is_array() && !id_vagas.empty()) ||
                           (id_vagas.is_string() && !id_vagas.get<std::string>().empty());
    json recibo = intervalo ? registrar_pedido_no_intervalo(*base, id, id_vagas, pedido)
                            : registrar_pedido(*base, id, vaga_pedida(value(values, "id_vaga")), pedido);
    registrar_acesso(*base, "solicitado", id, "", "", "", "protocolo " + recibo["protocolo"].get<std::string>(), ip,
                     agente);
    recibo["status"] = true;
    return answer(recibo);
  } catch (const RecusaSemConferencia& e) {
    registrar_recusa_sem_conferencia(*base, e.codigo, e.motivo, ip, agente);
    return _agenda_recusa(e);
  } catch (const SolicitacaoRecusada& e) {
    // Unlike the same branch in the identification handler, the row carries the patient's id,
    // since the badge has already established who is asking.
    registrar_acesso(*base, e.codigo, id, "", "", "", e.motivo, ip, agente);
    return _agenda_recusa(e);
  } catch (const pec::EsusOcupado& e) {
    registrar_recusa_sem_conferencia(*base, "ocupado", e.what(), ip, agente);
    return ocupado(e);
  } catch (const std::exception& e) {
    http::pass_refusal(e);
    log::error_with_trace(*logger(), e, "Falha ao registrar solicitacao de agenda em {}", log::safe(*base));
    registrar_acesso(*base, "erro", id, "", "", "", common::cut(e.what(), 300), ip, agente);
    return answer({{"status", false}, {"codigo", "erro"}, {"message", FALHA_PEDIDO}}, 500);
  }
}

}  // namespace

// Every token-based handler goes through here; an empty result means that the token leads to no
// client, and the caller picks the answer.
std::optional<std::string> _agenda_publica_base(const std::string& token) { return cliente_por_token(json(token)); }

// Turns a booking refusal into status 409, with the code for the page and the reason for the
// citizen. Derived refusals are accepted too, and the reason is sent unchanged, so it must be fit
// to show.
http::Response _agenda_recusa(const SolicitacaoRecusada& recusa) {
  return answer({{"status", false}, {"codigo", recusa.codigo}, {"message", recusa.motivo}}, 409);
}

std::string _agenda_contato_do_controlador(const std::string&) { return ENCARREGADO_EMAIL(); }

// Decides whether an identification attempt may go on: nothing returned means go on, and a
// response is the finished refusal to send back. Only public_portal::Recusa is handled; any other
// exception leaves the function, and agenda_publica_identificar calls it outside its own try.
std::optional<http::Response> _agenda_porta_publica(const std::string& base, const json& payload, const std::string& ip,
                                                    const std::string& agente) {
  try {
    // A filled "website" field is refused with the captcha's code, before any limit or captcha is
    // checked, so the answer does not tell which test failed.
    if (!common::strip(texto_de(value(payload, "website"))).empty())
      throw public_portal::Recusa("captcha_invalido", "Não foi possível confirmar que você não é um robô. Tente de novo.");
    // The address limit is checked before the captcha, so a caller already over it is turned away
    // without the captcha being verified.
    public_portal::recusar_se_excedeu("agenda_ip", public_portal::chave_de_endereco(ip), base);
    public_portal::verificar_captcha("agenda", base, payload);
    const std::string cpf = auth::digitos(value(payload, "cpf"));
    // Checked last, once the captcha has passed, and only when the CPF has 11 digits; a shorter or
    // longer one skips this limit and goes on to identification. The limit is keyed by a hash tied
    // to the base, not by the CPF itself.
    if (cpf.size() == 11) public_portal::recusar_se_excedeu("agenda_cpf", auth::cpf_hash(json(base), json(cpf)), base);
  } catch (const public_portal::Recusa& r) {
    registrar_recusa_sem_conferencia(base, r.codigo(), r.mensagem(), ip, agente);
    http::Response out = answer(r.corpo(), r.status());
    return out;
  }
  return std::nullopt;
}

// Gives the address used for limits, records and the anonymous share. The lookup is left to
// ip_do_cliente; the block before it only warns when a trusted proxy passes a request on without
// the forwarded address.
std::string endereco_do_cidadao(const http::Request& request) {
  if (!auth::forwarded_for(request) && auth::trusted_proxy(request.peer_address)) {
    // Shared by all requests and threads, and holds the second of the last warning, with 0 meaning
    // none yet.
    static std::atomic<long long> last{0};
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    long long seen = last.load();
    // Warns at most once per 3600 seconds. After a warning at second 5000, a request at 8599 stays
    // silent and one at 8600 may warn again. When several threads get this far together, the
    // exchange succeeds for one of them and the others skip the message.
    if ((seen == 0 || now - seen >= 3600) && last.compare_exchange_strong(seen, now))
      logger()->warn("Agenda: o proxy reverso não envia X-Forwarded-For; todos os cidadãos aparecem com o endereço do"
                     " proxy e dividem um só contador de tentativas. Configure o proxy para enviar o endereço do cliente.");
  }
  return public_portal::ip_do_cliente(request);
}

// Maps route names to handlers. The names are the link to the route table, so a handler renamed on
// one side must be renamed on the other.
std::map<std::string, http::Handler, std::less<>> citizen_route_handlers() {
  std::map<std::string, http::Handler, std::less<>> handlers = {
      {"agenda_service_worker", agenda_service_worker},
      {"agenda_manifesto", agenda_manifesto},
      {"agenda_publica", agenda_publica},
      {"agenda_publica_privacidade", agenda_publica_privacidade},
      {"agenda_publica_identificar", agenda_publica_identificar},
      {"agenda_publica_captcha", agenda_publica_captcha},
      {"agenda_publica_sair", agenda_publica_sair},
      {"agenda_publica_sessao", agenda_publica_sessao},
      {"agenda_publica_servicos", agenda_publica_servicos},
      {"agenda_publica_unidades", agenda_publica_unidades},
      {"agenda_publica_calendario", agenda_publica_calendario},
      {"agenda_publica_solicitar", agenda_publica_solicitar}};
  // Wrapping in one loop means that a handler added to the list above is counted as anonymous and
  // gets the busy answer without further work.
  for (auto& [name, handler] : handlers) handler = como_chamada_anonima(std::move(handler));
  return handlers;
}

}  // namespace quorvel::booking
