/*
 * Serves six JSON actions, and the preflights for them, to a script running on another origin.
 * router binds the paths; guarded resolves the client from the Origin header, runs the handler's
 * steps and wraps their result with _resposta, while a failure thrown on the way goes to erro and
 * becomes a JSON answer too. Handlers that need a body read it with _dados before handing over to
 * _identificar or _contexto. The answer engine lives in one mutex-guarded slot shared by the
 * process, which set_answer_engine has to fill before pergunta can answer.
 */
#include "assistant/assistant_api.hpp"

#include <cxxabi.h>

#include <array>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "assistant/assistant_session.hpp"
#include "assistant/consultation.hpp"
#include "assistant/settings.hpp"
#include "common/text.hpp"
#include "db/error_text.hpp"
#include "db/identifiers.hpp"
#include "db/query.hpp"
#include "platform/ascii.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "public_portal/challenge.hpp"
#include "public_portal/identity.hpp"

namespace quorvel::assistant {

namespace {

using Json = nlohmann::ordered_json;

// Bytes of raw body accepted by _dados. The routes let 64 KiB through, so a body between the two
// limits is read in full and then refused here with a 413.
constexpr std::size_t MAX_BODY = 4096;
// Characters, not bytes, of the decoded object as display_length counts them. Its spacing can
// exceed that of a compact body: [1,2] is 5 bytes and counts 6.
constexpr std::size_t MAX_DISPLAY = 8192;

// Action names with the one method preflight accepts for them. They have to agree with the routes
// added in router: an action added there alone would have its preflight answered 404, and the
// browser would not send the real call.
constexpr std::array<std::pair<const char*, const char*>, 6> ACTIONS{{{"config", "GET"},
                                                                       {"desafio", "GET"},
                                                                       {"identificar", "POST"},
                                                                       {"contexto", "POST"},
                                                                       {"pergunta", "POST"},
                                                                       {"sair", "POST"}}};

// Guards engine_slot and must be held for reads and writes of it. Both are function-local statics,
// built on first use, so a call made during another file's static initialisation still finds them
// ready.
std::mutex& engine_mutex() {
  static std::mutex m;
  return m;
}
AnswerEngine& engine_slot() {
  static AnswerEngine e;
  return e;
}

std::string type_name(const std::exception& e) {
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free as the deleter. typeid on the
  // reference gives the thrown type, not std::exception; if demangling fails the mangled name is
  // logged instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? name.get() : typeid(e).name();
}

void base_headers(http::Response& r) {
  // Answers carry session tokens and patient data, so neither the browser nor a proxy may store
  // them.
  r.headers.set("Cache-Control", "no-store");
  r.headers.set("Pragma", "no-cache");
  r.headers.set("Referrer-Policy", "no-referrer");
  r.headers.set("X-Content-Type-Options", "nosniff");
  // The cross-origin headers depend on the request's Origin, so a cache must not reuse one
  // origin's answer for another.
  r.headers.set("Vary", "Origin");
}

// Names the single origin rather than a wildcard. The allowed request headers are the two that
// preflight accepts; change both places together.
void cors_headers(http::Response& r, const std::string& origem) {
  r.headers.set("Access-Control-Allow-Origin", origem);
  r.headers.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  r.headers.set("Access-Control-Allow-Headers", "authorization, content-type");
  r.headers.set("Access-Control-Max-Age", "300");
}

// Answer with no body and no cross-origin headers, which a browser takes as a refused preflight.
// For its 204, preflight adds those headers itself.
http::Response bare(int status) {
  http::Response r = http::Response::empty(status);
  r.body.clear();
  base_headers(r);
  return r;
}

std::string text_of(const Json& record, const char* key) {
  // Indexing a const object with a missing key is undefined in this JSON library, so the key is
  // tested first. An absent field reads as empty text.
  if (!record.is_object() || !record.contains(key)) return "";
  return common::to_text(record[key]);
}

// Characters of the decoded object written out: keys and values, strings
// quoted, items separated by ", " and keys by ": ".
std::size_t display_length(const Json& value) {
  // Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "ação" is 6 bytes but 4
  // characters.
  auto chars = [](const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  if (value.is_object()) {
    std::size_t n = 2;
    bool first = true;
    for (const auto& [k, v] : value.items()) {
      // For {"a": 1} the braces give 2, the key 1, its quotes 2, the colon and space 2 and the
      // value 1: 8 in total. Later members add 2 more for the comma and space.
      n += (first ? 0 : 2) + chars(k) + 2 + 2 + display_length(v);
      first = false;
    }
    return n;
  }
  if (value.is_array()) {
    std::size_t n = 2;
    for (std::size_t i = 0; i < value.size(); ++i) n += (i ? 2 : 0) + display_length(value[i]);
    return n;
  }
  // The decoded text is counted, so a line break sent as \n counts as one character.
  if (value.is_string()) return chars(value.get<std::string>()) + 2;
  return chars(value.dump());
}

Json cliente_de(const http::Request& request) {
  const std::string origin = request.headers.value("origin");
  if (origin.empty()) throw AssistenteErro("Origem não autorizada.");
  return _cliente_por_origem(origin, true);
}

// Turns a caught failure into the JSON answer. cliente is null when the failure came before the
// client was resolved; the answer then has no cross-origin headers and a refusal is not audited.
// The named types are caught ahead of std::exception so that their own code and status reach the
// script.
http::Response erro(const http::Request& request, const std::exception_ptr& failure, const Json* cliente) {
  const std::string origem = cliente ? text_of(*cliente, "pec_origin") : "";
  try {
    std::rethrow_exception(failure);
  } catch (const public_portal::Recusa& r) {
    if (cliente) {
      // A failure to write the audit is logged and dropped here, so the script still receives the
      // refusal itself.
      try {
        _bloqueio(request, *cliente, r);
      } catch (const std::exception& e) {
        if (!db::refused_by_outage(e))
          log::error_with_trace(*log::channel(LOG_CHANNEL), e, "Falha ao auditar bloqueio do assistente PEC");
      }
    }
    return _resposta(Json{{"status", false}, {"codigo", r.codigo()}, {"message", r.mensagem()}, {"espera", r.espera()}},
                     r.status(), origem);
  } catch (const AssistenteErro& e) {
    return _resposta(Json{{"status", false}, {"codigo", e.codigo()}, {"message", e.what()}}, e.status(), origem);
  } catch (const public_portal::IdentidadeIndisponivel&) {
    return _resposta(
        Json{{"status", false}, {"codigo", "indisponivel"}, {"message", public_portal::MENSAGEM_INDISPONIVEL}}, 503,
        origem);
  } catch (const std::exception& e) {
    // The own database that cannot be used is told once by the process's notice.
    if (!db::refused_by_outage(e)) log::channel(LOG_CHANNEL)->error("Falha no assistente PEC ({})", type_name(e));
  } catch (...) {
    log::channel(LOG_CHANNEL)->error("Falha no assistente PEC (desconhecida)");
  }
  return _resposta(Json{{"status", false}, {"codigo", "indisponivel"}, {"message", "Assistente indisponível no momento."}},
                   503, origem);
}

// The common frame of the JSON handlers: the client first, then the steps;
// every failure becomes the error answer.
http::Response guarded(http::Request& request, bool enabled_client,
                       const std::function<Json(const Json& cliente, int& status)>& steps) {
  // Stays empty if the origin lookup throws, which is how erro learns that there is no client to
  // audit or to name in the headers.
  std::optional<Json> cliente;
  try {
    cliente = enabled_client ? cliente_de(request) : _cliente_por_origem(request.headers.value("origin"), false);
    int status = 200;
    Json body = steps(*cliente, status);
    return _resposta(body, status, text_of(*cliente, "pec_origin"));
  } catch (...) {
    return erro(request, std::current_exception(), cliente ? &*cliente : nullptr);
  }
}

http::Response preflight(http::Request& request, const std::string& acao) {
  const auto it = std::find_if(ACTIONS.begin(), ACTIONS.end(), [&](const auto& a) { return acao == a.first; });
  if (it == ACTIONS.end()) return bare(404);
  Json cliente;
  try {
    // Same lookup as the real call: config also accepts a client that is not active, so that
    // config_route can tell the script so.
    cliente = acao == "config" ? _cliente_por_origem(request.headers.value("origin"), false) : cliente_de(request);
  } catch (...) {
    return bare(403);
  }
  std::string method = request.headers.value("access-control-request-method");
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Checks the method the browser intends to use, upper-cased above, against the one listed for
  // the action.
  if (method != it->second) return bare(403);
  const std::string asked = request.headers.value("access-control-request-headers");
  std::size_t start = 0;
  // Walks the comma-separated header list; one name outside the two allowed refuses the whole
  // preflight. "Authorization, X-Foo" passes on its first item and gets 403 on "x-foo". Empty
  // items are skipped, so an absent header or a trailing comma is accepted.
  while (start <= asked.size()) {
    const auto comma = asked.find(',', start);
    const std::string item = ascii::lower(ascii::trim(asked.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (!item.empty() && item != "authorization" && item != "content-type") return bare(403);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  http::Response r = bare(204);
  cors_headers(r, text_of(cliente, "pec_origin"));
  return r;
}

http::Response config_route(http::Request& request) {
  return guarded(request, false, [&](const Json& cliente, int&) -> Json {
    // A missing or non-boolean active counts as inactive. This is judged before the protocol, so
    // an inactive client is not told to update its script.
    if (!(cliente.contains("active") && cliente["active"].is_boolean() && cliente["active"].get<bool>())) {
      return Json{{"ativo", false}, {"enabled", false}};
    }
    if (request.query_param("protocolo").value_or("") != SOAP_CONFIG_PROTOCOL) {
      return Json{{"ativo", false},
                  {"enabled", false},
                  {"codigo", "js_desatualizado"},
                  {"message", "Atualize o JavaScript do assistente no PEC."}};
    }
    return Json{{"ativo", true}, {"enabled", true}};
  });
}

http::Response desafio(http::Request& request) {
  return guarded(request, true, [&](const Json& cliente, int&) -> Json {
    const std::string base = db::safe_base_suffix(text_of(cliente, "base"));
    // The context name and base given here must equal those _identificar passes to
    // verificar_captcha, or the solved challenge would not belong to the form.
    const Json challenge = public_portal::emitir_desafio("pec_assistente", base, SOAP_CAPTCHA_BITS);
    Json out = Json::object();
    out["status"] = true;
    for (auto it = challenge.begin(); it != challenge.end(); ++it) out[it.key()] = it.value();
    return out;
  });
}

http::Response identificar(http::Request& request) {
  return guarded(request, true, [&](const Json& cliente, int&) {
    const Json dados = _dados(request);
    return _identificar(request, cliente, dados);
  });
}

http::Response contexto(http::Request& request) {
  return guarded(request, true, [&](const Json& cliente, int&) {
    const Json dados = _dados(request);
    return Json{{"contexto", _contexto(request, cliente, dados, false)}};
  });
}

http::Response pergunta(http::Request& request) {
  return guarded(request, true, [&](const Json& cliente, int&) {
    const Json dados = _dados(request);
    const Json pergunta_sent = dados.contains("pergunta") ? dados["pergunta"] : Json();
    // Judged before _contexto, so an unusable question costs no session lookup, audit row or
    // patient query. A missing field arrives as null and is refused as an empty question.
    _validar_pergunta(pergunta_sent);
    const Json payload = _contexto(request, cliente, dados, true);
    // Codes left in the filtered context, upper-cased, bound what the engine may answer about. An
    // empty set is still passed as a set, not as an absent limit.
    std::set<std::string> codes;
    if (payload.contains("indicadores") && payload["indicadores"].is_array()) {
      for (const auto& item : payload["indicadores"]) {
        if (!item.is_object()) continue;
        std::string code = text_of(item, "codigo");
        for (char& c : code) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        codes.insert(code);
      }
    }
    const std::string last = common::cut(text_of(dados, "ultimo_codigo"), 4);
    const std::string base = db::safe_base_suffix(text_of(cliente, "base"));
    AnswerEngine engine;
    {
      // The engine is copied under the lock and called outside it, so a slow answer does not hold
      // up other questions and replacing the engine does not disturb a call in progress.
      std::lock_guard lock(engine_mutex());
      engine = engine_slot();
    }
    // Caught by guarded and answered as the generic 503.
    if (!engine) throw std::runtime_error("motor de respostas ausente");
    return engine(base, payload, pergunta_sent, codes, last);
  });
}

http::Response sair(http::Request& request) {
  return guarded(request, true, [&](const Json& cliente, int&) {
    const std::string token = bearer_token(request.headers.value("authorization"));
    if (!token.empty()) {
      // The client id keeps a token from being revoked through another client's page. The answer
      // is the same whether or not a session matched, so leaving twice succeeds.
      db::execute("UPDATE public.pec_assistente_sessao SET revogada_em = NOW() WHERE token_hash = $1 AND id_cliente = $2",
                  {_hash_token(token),
                   static_cast<std::int64_t>(common::whole_number(cliente.value("id_cliente", Json())).value_or(0))});
    }
    return Json{{"status", true}};
  });
}

}  // namespace

void set_answer_engine(AnswerEngine engine) {
  std::lock_guard lock(engine_mutex());
  engine_slot() = std::move(engine);
}

http::Response _resposta(const Json& dados, int status, const std::string& origem) {
  http::Response r = http::Response::json(dados, status);
  base_headers(r);
  if (!origem.empty()) cors_headers(r, origem);
  return r;
}

Json _dados(const http::Request& request) {
  const std::string type = ascii::lower(request.headers.value("content-type"));
  // Prefix match on the lower-cased type, so "application/json; charset=utf-8" is accepted.
  if (type.rfind("application/json", 0) != 0) throw AssistenteErro("Envie JSON.", 415, "formato_invalido");
  const std::string declared = ascii::trim(request.headers.value("content-length"));
  if (!declared.empty()) {
    // A declared length that is not a whole number is refused like one that is too large. The
    // header may be absent, so the received body is measured as well.
    const auto length = common::whole_number(Json(declared));
    if (!length || *length > static_cast<long long>(MAX_BODY)) {
      throw AssistenteErro("Pedido muito grande.", 413, "pedido_grande");
    }
  }
  if (request.body_too_large || request.body.size() > MAX_BODY) {
    throw AssistenteErro("Pedido muito grande.", 413, "pedido_grande");
  }
  Json value;
  try {
    value = quorvel::json::parse_or_throw(request.body);
  } catch (const std::exception&) {
    throw AssistenteErro("JSON inválido.", 400, "formato_invalido");
  }
  // The type is tested first, so display_length runs on objects and a list or bare value is
  // refused without being counted.
  if (!value.is_object() || display_length(value) > MAX_DISPLAY) {
    throw AssistenteErro("Pedido inválido.", 400, "formato_invalido");
  }
  return value;
}

http::RouteGroup router() {
  const std::string p = PREFIX;
  std::vector<http::Route> routes;
  auto add = [&](const char* method, const std::string& path, http::Handler h, const char* name) {
    http::Route r(std::vector<std::string>{method}, p + path, std::move(h), name, "", std::vector<std::string>{}, false);
    r.max_body_bytes = 64 * 1024;
    // A body over it is still refused in this API's words, readable by the
    // script in the PEC page.
    r.answers_too_large = true;
    routes.push_back(std::move(r));
  };
  add("GET", "/config", config_route, "pec_assistente_config");
  add("GET", "/desafio", desafio, "pec_assistente_desafio");
  add("POST", "/identificar", identificar, "pec_assistente_identificar");
  add("POST", "/contexto", contexto, "pec_assistente_contexto");
  add("POST", "/pergunta", pergunta, "pec_assistente_pergunta");
  add("POST", "/sair", sair, "pec_assistente_sair");
  // One route takes the preflights of the six actions; preflight itself answers 404 for a name not
  // in ACTIONS.
  add("OPTIONS", "/{acao}", [](http::Request& r) { return preflight(r, r.path_param("acao")); },
      "pec_assistente_preflight");
  return http::RouteGroup("", std::move(routes));
}

}  // namespace quorvel::assistant
