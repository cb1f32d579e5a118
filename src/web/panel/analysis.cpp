/*
 * Answers the request that has a language model analyse the dashboard indicators, and also stores
 * or shows the client's service key. groq_analysis goes through page access, key handling,
 * cleaning of the indicators and one model call, whose text is then reduced to a fixed report.
 * Failures of the call travel as GroqRefusal, whose text becomes the message of the reply. The
 * state shared between requests here is the counter behind AnalysisSlot, and a slot must be tested
 * with held() before the call.
 */
#include "web/panel/analysis.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "auth/client_address.hpp"
#include "common/text.hpp"
#include "config/bootstrap.hpp"
#include "db/db.hpp"
#include "db/error_text.hpp"
#include "db/wait_bound.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "routing/cross_site.hpp"
#include "routing/model_service.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "web/panel/analysis_text.hpp"
#include "web/panel/model_key.hpp"
#include "web/panel/schema.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* PAGINA_ORVALIS = "Orvalis 360";
constexpr std::size_t MAX_INDICATORS = 32;

// Its text is shown to the browser as it stands, and it is the one type groq_analysis catches
// around the model call, so a failure meant for the user has to be thrown as this type.
class GroqRefusal : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

http::Response answer(bool status, const std::string& message) {
  return routing::_json({{"status", status}, {"message", message}});
}

// At most ANALYSES_AT_ONCE model calls run in this process at a time.
std::atomic<int> analyses_running{0};

class AnalysisSlot {
public:
  // fetch_add returns the count before this slot: with three running it gives 3, which is below 4,
  // and the slot is held; with four running it gives 4, and the increment is taken back at once.
  // Adding first and testing after keeps two threads from both taking the last place.
  AnalysisSlot() : held_(analyses_running.fetch_add(1) < ANALYSES_AT_ONCE) {
    if (!held_) analyses_running.fetch_sub(1);
  }
  ~AnalysisSlot() {
    if (held_) analyses_running.fetch_sub(1);
  }
  // A copy would give the same place back twice.
  AnalysisSlot(const AnalysisSlot&) = delete;
  AnalysisSlot& operator=(const AnalysisSlot&) = delete;
  bool held() const { return held_; }

private:
  bool held_;
};

std::string text_of(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  return common::to_text(*it);
}

const std::string& answer_template() {
  // Built once, on first use. The key names must stay those that _ov360_normalize_report reads,
  // and the ordered json type keeps them in the sequence written here.
  static const std::string text = [] {
    const json t = json{{"acao", "texto"}, {"resultado_esperado", "texto"}};
    json tpl = json::object();
    tpl["resumo_executivo"] = "texto";
    tpl["gargalos_prioritarios"] =
        json::array({json{{"prioridade", "1"}, {"gargalo", "texto"}, {"evidencia", "texto"}, {"impacto", "texto"}}});
    tpl["analise_por_indicador"] = json::array({json{{"indicador", "texto"},
                                                     {"nota", 0},
                                                     {"percentual", 0},
                                                     {"classificacao", "texto"},
                                                     {"leitura", "texto"},
                                                     {"gargalo", "texto"},
                                                     {"proposta", "texto"}}});
    tpl["propostas_melhoria"] = json::array({json{{"acao", "texto"},
                                                  {"indicador_relacionado", "texto"},
                                                  {"responsavel_sugerido", "texto"},
                                                  {"impacto_esperado", "texto"}}});
    tpl["plano_30_60_90"] =
        json{{"30_dias", json::array({t})}, {"60_dias", json::array({t})}, {"90_dias", json::array({t})}};
    tpl["pontos_atencao"] = json::array({"texto"});
    return tpl.dump();
  }();
  return text;
}

}  // namespace

std::string groq_base_url() {
  try {
    return routing::model_service_base_url();
  } catch (const routing::ModelServiceAddressError& e) {
    // Turned into a GroqRefusal because _ov360_call_groq asks for the address outside its own try
    // block; the message then reaches the browser like the other refusals.
    throw GroqRefusal(e.what());
  }
}

std::string analysis_prompt(const std::string& data_json) {
  return "Analise os indicadores aplicáveis do Orvalis 360 recebidos nos dados. "
         "Responda somente em português do Brasil e somente com JSON válido, sem markdown. "
         "Nao invente valores. "
         "Use frases curtas para tabela. "
         "Formato: " +
         answer_template() + ". Dados JSON:\n" + data_json;
}

json _ov360_call_groq(const std::string& api_key, const std::string& prompt) {
  json body = json::object();
  body["model"] = GROQ_MODEL;
  body["input"] = prompt;
  body["temperature"] = 0.2;
  body["max_output_tokens"] = 2800;

  http_client::Request req;
  req.method = "POST";
  req.url = groq_base_url() + "/openai/v1/responses";
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + api_key},
                 {"Accept", "application/json"},
                 {"User-Agent", "curl/8.0.1"}};
  req.body = body.dump();
  req.connect_timeout = GROQ_NETWORK_WAIT;
  req.stall_timeout = GROQ_NETWORK_WAIT;
  req.timeout = GROQ_CALL_MOST;
  req.max_response_bytes = 8u << 20;

  http_client::Response res;
  try {
    res = http_client::send(req);
  } catch (const http_client::Error& e) {
    if (e.timed_out()) throw GroqRefusal("Falha ao chamar GROQ: tempo limite excedido.");
    throw GroqRefusal(std::string("Falha ao chamar GROQ: ") + e.what());
  }
  // Text from the reply may end up in the JSON sent to the browser, and nlohmann's dump throws by
  // default on invalid UTF-8, so the bytes are repaired before they are parsed.
  const std::string text = utf8::repaired(res.body);
  if (!res.ok()) {
    // The service's own message is preferred. A body that is not JSON, or an error record without
    // a message, falls through to the status text: an HTML page with status 502 gives "Falha no
    // GROQ. HTTP: 502".
    json error_body = quorvel::json::parse_or_discarded(text);
    if (error_body.is_object()) {
      auto err = error_body.find("error");
      if (err != error_body.end() && err->is_object()) {
        const json message = err->value("message", json());
        if (!json_falsy(message)) throw GroqRefusal(common::to_text(message));
      }
    }
    throw GroqRefusal("Falha no GROQ. HTTP: " + std::to_string(res.status));
  }
  json parsed = quorvel::json::parse_or_discarded(text);
  if (parsed.is_discarded() || !parsed.is_object()) {
    throw GroqRefusal("Resposta invalida do GROQ. HTTP: " + std::to_string(res.status));
  }
  return parsed;
}

http::Response groq_analysis(http::Request& request) {
  const json context = routing::_api_context(request);
  auto parsed = quorvel::json::parse_bounded(request.body);
  if (!parsed || !parsed->is_object()) return answer(false, "Payload invalido.");
  const json& body = *parsed;

  std::string action = _ov360_clean_scalar(body.value("action", json()), 60);
  // A missing action means an analysis, and so does an unknown one: just save_key and get_key are
  // told apart below.
  if (action.empty()) action = "generate_analysis";
  const std::string raw_key = text_of(body, "groq_api_key");
  const std::string typed_key = common::strip(raw_key);

  // The base comes from the request's context and not from the body, and it has to pass the page
  // access check before a key is read or written.
  const json own_base = context.value("base_suffix", json());
  const std::string base =
      db::safe_base_suffix(routing::detail::_require_commercial_page_access(context, own_base, PAGINA_ORVALIS));
  const std::string cliente_ctx = text_of(context, "cliente");
  const std::string cliente = cliente_ctx.empty() ? base : cliente_ctx;

  try {
    _ov360_ensure_groq_config_table();
  } catch (const std::exception& e) {
    return answer(false, "Nao foi possivel preparar a configuracao GROQ: " +
                             db::user_error_text(e, *log::channel("app.routes"), "Configuracao GROQ indisponivel"));
  }
  const std::string stored = _ov360_get_saved_groq_key(base);
  // The masked form sent back unchanged stands for the stored key.
  const std::string resolved = !typed_key.empty() && typed_key == masked_groq_key(stored) ? stored : typed_key;

  // Storing a key changes the client's settings: it needs the session's token.
  const auto save = [&](const std::string& key) -> std::optional<http::Response> {
    // Outside the try block, so what it throws is not reported as a failed save. An empty result
    // of this lambda means the key was stored; otherwise the caller returns the response it holds.
    routing::require_csrf_token(request, body);
    try {
      _ov360_save_groq_key(base, cliente, key);
    } catch (const std::exception& e) {
      return answer(false, "Nao foi possivel salvar a chave GROQ: " +
                               db::user_error_text(e, *log::channel("app.routes"), "Chave GROQ nao salva"));
    }
    return std::nullopt;
  };

  if (action == "save_key") {
    if (resolved.empty()) return answer(false, "Informe a GROQ_API_KEY deste cliente.");
    if (auto refused = save(resolved)) return *refused;
    return answer(true, "Chave GROQ salva para este cliente.");
  }
  if (action == "get_key") {
    return routing::_json({{"status", true}, {"message", "Chave GROQ carregada."}, {"groq_api_key", masked_groq_key(stored)}});
  }

  const std::string key = !resolved.empty() ? resolved : stored;
  if (key.empty()) return answer(false, "Informe a GROQ_API_KEY deste cliente antes de gerar a analise.");
  // raw_key and not typed_key is tested: a key field holding just blanks still goes through the
  // save, and so through the token check, with the stored key. A request with no key field uses
  // the stored key and writes nothing. The save comes before the indicators are looked at, so the
  // key stays stored even when the analysis is refused below.
  if (!raw_key.empty()) {
    if (auto refused = save(key)) return *refused;
  }
  const json indicators = body.value("indicadores", json());
  if (!indicators.is_array() || indicators.empty()) {
    return answer(false, "Carregue o Dashboard Geral antes de gerar a analise.");
  }
  json kept = json::array();
  // The limit counts positions received, not items kept: of 40 items the last 8 are never read,
  // even if some of the first 32 are dropped.
  for (std::size_t i = 0; i < indicators.size() && i < MAX_INDICATORS; ++i) {
    json cleaned = _ov360_clean_indicator(indicators[i]);
    // This test must come first: a non-record cleans to {}, and reading a string from a key it
    // lacks would throw. For a record, key and label are always strings.
    if (cleaned.empty()) continue;
    if (cleaned["key"].get<std::string>().empty() && cleaned["label"].get<std::string>().empty()) continue;
    kept.push_back(std::move(cleaned));
  }
  if (kept.empty()) return answer(false, "Nenhum indicador valido recebido.");

  json payload = json::object();
  payload["painel"] = "Orvalis 360";
  payload["base"] = base;
  payload["quadrimestre"] = _ov360_clean_scalar(body.value("quadrimestre", json()), 40);
  payload["escopo"] = _ov360_clean_scalar(body.value("escopo", json()), 80);
  const json totals = body.value("totals", json());
  payload["totais"] = totals.is_object() ? totals : json::object();
  payload["indicadores"] = std::move(kept);
  std::string data;
  try {
    data = payload.dump();
  } catch (const std::exception&) {
    return answer(false, "Nao foi possivel preparar os dados da analise.");
  }
  // Counted in UTF-8 bytes and not characters: dump leaves non-ASCII as it is, so "ç" takes 2 of
  // the 14000.
  if (data.size() > ANALYSIS_DATA_MAX_BYTES) {
    return answer(false,
                  "Dados da analise ficaram acima do limite compacto para o GROQ. Recarregue o Dashboard Geral e tente "
                  "novamente.");
  }

  // Taken after the input checks, so refused input never uses a place, and held until the function
  // returns.
  AnalysisSlot slot;
  if (!slot.held()) return answer(false, "Há análises demais em andamento. Tente novamente em instantes.");
  json reply;
  try {
    // The call keeps its own limits, not the request's bound.
    const db::OutsideWaitBound call(GROQ_CALL_MOST);
    reply = _ov360_call_groq(key, analysis_prompt(data));
  } catch (const GroqRefusal& e) {
    return answer(false, e.what());
  }
  const std::string text = _ov360_extract_groq_text(reply);
  if (text.empty()) return answer(false, "GROQ nao retornou texto de analise.");
  auto extracted = _ov360_extract_json_payload(text);
  auto report = extracted ? _ov360_normalize_report(*extracted) : std::nullopt;
  if (!report) return answer(false, "GROQ retornou uma analise fora do JSON estruturado esperado. Gere novamente.");
  return routing::_json(
      {{"status", true}, {"message", "Analise gerada com sucesso."}, {"analysis_report", *report}, {"model", GROQ_MODEL}});
}

}  // namespace quorvel::web
