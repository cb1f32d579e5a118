/*
 * Serves the indicator page of a signed link in two steps. A request without the data header gets
 * a light loading page once the link is checked; one with the header takes an advisory lock for
 * that link, builds the patient context under a statement time limit, releases the lock, renders
 * the result and records the access. Failures along the way end in the handlers of
 * pec_atendimento, which turn them into a rendered page with the matching status. The context
 * builder, the template engine and the time of the last logged refusal are shared by the process,
 * each behind its own mutex.
 */
#include "assistant/pec_page.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "assistant/pec_integration.hpp"
#include "assistant/pec_keys.hpp"
#include "assistant/pec_link.hpp"
#include "common/http_error.hpp"
#include "config/paths.hpp"
#include "config/version.hpp"
#include "db/query.hpp"
#include "db/wait_bound.hpp"
#include "platform/digest.hpp"
#include "platform/http_router.hpp"
#include "platform/log.hpp"
#include "platform/templates.hpp"
#include "settings/local_time.hpp"

namespace quorvel::assistant {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* PEC_LOG = "app.pec_external";

constexpr const char* TITLE = "Acompanhamento de indicadores";
constexpr const char* BUSY = "Esta consulta já está sendo processada. Aguarde e tente novamente.";
constexpr const char* UNAVAILABLE = "Não foi possível consultar os indicadores neste momento.";

std::mutex& builder_mutex() {
  static std::mutex m;
  return m;
}
// Stays empty until set_patient_context_builder is called; access goes through builder_mutex.
PatientContextBuilder& builder_slot() {
  static PatientContextBuilder b;
  return b;
}

// A missing or null field gives an empty text, and a value that is not a string gives its JSON
// form, so the number 7 becomes "7".
std::string text_of(const json& record, const char* key) {
  if (!record.is_object() || !record.contains(key) || record[key].is_null()) return "";
  return record[key].is_string() ? record[key].get<std::string>() : record[key].dump();
}

// The page's templates, read from the installation's templates folder; made
// again when the folder named there changes (a process that serves one
// installation after another never reads a folder it no longer names). A
// render in flight keeps the engine it took.
std::shared_ptr<const templates::Engine> engine() {
  static std::mutex m;
  static std::shared_ptr<const templates::Engine> e;
  const std::filesystem::path& folder = config::paths().templates_dir;
  // The lock covers both the folder comparison and the replacement, so concurrent requests neither
  // build the engine twice nor read the pointer while it changes.
  std::lock_guard<std::mutex> g(m);
  if (!e || e->folder() != folder) {
    auto made = std::make_shared<templates::Engine>(folder);
    // The global is set while the engine is still private to this call; afterwards it is shared as
    // const between renders.
    made->set_global("app_assets_base", std::string(config::ASSET_BASE_PATH));
    e = std::move(made);
  }
  return e;
}

std::string client_name(const json& client) {
  std::string n = text_of(client, "nome");
  return n.empty() ? text_of(client, "alias") : n;
}

// An unknown status gives an empty text, so the template receives no wording for it.
std::string status_text(const std::string& status) {
  if (status == "alcancado") return "alcançada";
  if (status == "ainda_pode_alcancar") return "ainda pode alcançar";
  if (status == "ainda_nao_aplicavel") return "ainda não aplicável";
  if (status == "prazo_perdido") return "prazo perdido";
  if (status == "nao_ha_tempo") return "não há mais tempo";
  if (status == "dispensado") return "dispensada";
  return "";
}

http::Response render(int status, const json& client, const json& context, const std::string& error) {
  // A context that is not an object, such as the null passed with errors, becomes an empty object,
  // so the lookups below need no case of their own.
  const json payload = context.is_object() ? context : json::object();
  const json indicadores = payload.contains("indicadores") && payload["indicadores"].is_array() ? payload["indicadores"] : json::array();
  json resumo = {{"alcancadas", 0}, {"possiveis", 0}, {"perdidas", 0}, {"dispensadas", 0}};
  // Counts practices across all the indicators, not the indicators themselves: two indicators with
  // three achieved practices each give alcancadas = 6. Practices with any other status enter no
  // counter.
  for (const auto& ind : indicadores) {
    if (!ind.is_object() || !ind.contains("praticas") || !ind["praticas"].is_array()) continue;
    for (const auto& p : ind["praticas"]) {
      const std::string s = text_of(p, "status");
      if (s == "alcancado") resumo["alcancadas"] = resumo["alcancadas"].get<int>() + 1;
      else if (s == "ainda_pode_alcancar" || s == "ainda_nao_aplicavel") resumo["possiveis"] = resumo["possiveis"].get<int>() + 1;
      else if (s == "prazo_perdido" || s == "nao_ha_tempo") resumo["perdidas"] = resumo["perdidas"].get<int>() + 1;
      else if (s == "dispensado") resumo["dispensadas"] = resumo["dispensadas"].get<int>() + 1;
    }
  }
  const std::string ctx_status = text_of(payload, "status");
  const bool has_citizen = payload.contains("cidadao") && payload["cidadao"].is_object() && !payload["cidadao"].empty();
  std::string page_status;
  // An error outranks whatever the context says. Only 400, 401, 403 and 404 show as "forbidden";
  // the 409 of a busy link or a 503 falls through to "unavailable".
  if (!error.empty() && (status == 400 || status == 401 || status == 403 || status == 404)) page_status = "forbidden";
  else if (!error.empty() || ctx_status == "unavailable") page_status = "unavailable";
  else if (ctx_status == "empty") page_status = "empty";
  else if (has_citizen) page_status = "ok";
  else page_status = "empty";
  json profissional = payload.contains("profissional") && payload["profissional"].is_object()
                          ? payload["profissional"]
                          : json{{"documento", ""}};
  json data = json::object();
  data["title"] = TITLE;
  data["cliente"] = client_name(client);
  data["cliente_contexto"] = {{"nome", text_of(client, "nome")}, {"alias", text_of(client, "alias")}, {"ibge", text_of(client, "co_ibge")}};
  data["cidadao"] = payload.contains("cidadao") ? payload["cidadao"] : json();
  data["profissional"] = profissional;
  data["cnes"] = text_of(payload, "cnes");
  data["quadrimestre"] = text_of(payload, "quadrimestre");
  data["generated_at"] = text_of(payload, "generated_at");
  data["data_atualizacao"] = display_timestamp(payload.contains("generated_at") ? payload["generated_at"] : json());
  data["summary"] = payload.contains("summary") && payload["summary"].is_object() ? payload["summary"] : json::object();
  data["resumo"] = resumo;
  // The template shows each practice's status in words.
  json shown = indicadores;
  // Works on a copy, so the "payload" entry below keeps the practices without the added text.
  for (auto& ind : shown) {
    if (!ind.is_object() || !ind.contains("praticas") || !ind["praticas"].is_array()) continue;
    for (auto& p : ind["praticas"]) {
      if (p.is_object()) p["status_texto"] = status_text(text_of(p, "status"));
    }
  }
  data["indicadores"] = shown;
  data["warnings"] = payload.contains("warnings") && payload["warnings"].is_array() ? payload["warnings"] : json::array();
  // This is the context's own status, with "error" or "empty" as the fallback; page_status, chosen
  // above, is the one that selects the section.
  data["status"] = !ctx_status.empty() ? ctx_status : (!error.empty() ? "error" : "empty");
  data["page_status"] = page_status;
  data["page_" + page_status] = true;  // one section per state for the template
  data["profissional_documento_masked"] = text_of(profissional, "documento");
  data["error"] = error;
  data["payload"] = payload;
  http::Response r = http::Response::html(engine()->render("pec_atendimento.html", data), status);
  // Marks the answers made here, errors included; the loading page does not carry it.
  r.header("X-PEC-Data-Response", "1");
  secure_headers(r, text_of(client, "pec_origin"));
  return r;
}

http::Response render_loading(const json& client) {
  json data = {{"title", TITLE}, {"cliente", client_name(client)}};
  http::Response r = http::Response::html(engine()->render("pec_atendimento_loading.html", data), 200);
  secure_headers(r, text_of(client, "pec_origin"));
  return r;
}

// One line a minute at most, so a clock skew beyond the window (or a wrong
// key) is visible to operators without flooding the log.
void log_refusal(const json& client, const std::string& reason) {
  // The limit is shared by all clients: a refusal for one within 60 s of a logged refusal for
  // another is not written.
  static std::mutex m;
  static std::chrono::steady_clock::time_point last{};
  std::lock_guard lock(m);
  const auto now = std::chrono::steady_clock::now();
  // The default time point means that nothing has been logged yet, so the first refusal is always
  // written.
  if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(60)) return;
  last = now;
  log::channel(PEC_LOG)->warn("Link do PEC recusado (cliente {}): {}", text_of(client, "id_cliente"), reason);
}

// Taken from the steady clock, so a change of the system time cannot distort a measured duration.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void set_patient_context_builder(PatientContextBuilder builder) {
  std::lock_guard lock(builder_mutex());
  builder_slot() = std::move(builder);
}

// The same link gives the same key in every process, so repeated requests for it meet on one lock;
// a link signed again with another timestamp has another signature and, with it, another key.
std::int64_t pec_data_lock_key(const std::string& public_id, const std::string& signature) {
  const std::string d = digest::sha256(public_id + ":" + signature);
  std::uint64_t v = 0;
  // The first eight bytes of the digest are joined with the first as the most significant.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(d[static_cast<std::size_t>(i)]);
  // PostgreSQL takes a signed bigint, so a value with its top bit set becomes negative: eight
  // bytes of 0xFF give -1.
  return static_cast<std::int64_t>(v);
}

// Answers at once instead of waiting for the holder. PostgreSQL ties this lock to the database
// session, so release_pec_data_lock has to run on the same connection.
bool try_pec_data_lock(std::int64_t key) {
  const auto row = db::fetch_one("SELECT pg_try_advisory_lock($1) AS acquired", {static_cast<long long>(key)});
  // A missing row or a value that is not a boolean counts as not acquired.
  return row && row->value("acquired", json(false)).is_boolean() && (*row)["acquired"].get<bool>();
}

// Swallows its own failures because it runs inside catch blocks that rethrow: an exception from
// here would replace the one that explains the failed build.
void release_pec_data_lock(std::int64_t key) {
  try {
    db::fetch_one("SELECT pg_advisory_unlock($1) AS released", {static_cast<long long>(key)});
  } catch (const std::exception& e) {
    log::error_with_trace(*log::channel(PEC_LOG), e, "Falha ao liberar a trava da consulta PEC.");
  }
}

json build_patient_context_with_timeout(const ContextRequest& request) {
  PatientContextBuilder builder;
  {
    // The builder is copied under the mutex and run after it is released, so a long build holds up
    // neither other requests nor a replacement of the builder.
    std::lock_guard lock(builder_mutex());
    builder = builder_slot();
  }
  // Each statement of the build may take its session's 80 s, past the
  // request's bound: the build's waits, on the own database and on the PEC,
  // are held to that and the margin the server's end of a statement needs,
  // as the long routes' PEC waits are.
  const db::PecWaitBound context_waits(PATIENT_CONTEXT_WAIT, PATIENT_CONTEXT_WAIT);
  // The value is written into the text because PostgreSQL's SET takes no bound parameters; it
  // comes from a compile-time integer.
  db::execute("SET SESSION statement_timeout = '" + std::to_string(PEC_DATA_STATEMENT_TIMEOUT_MS) + "ms'");
  // Restores the limit on each way out from here, including an exception in the builder, since the
  // session outlives this call. The destructor must not throw: during unwinding that would end the
  // process. Being declared after context_waits, it is destroyed first, so the RESET still runs
  // under that bound.
  struct Reset {
    ~Reset() {
      try {
        db::execute("RESET statement_timeout");
      } catch (const std::exception& e) {
        log::error_with_trace(*log::channel(PEC_LOG), e, "Falha ao restaurar o statement_timeout da consulta PEC.");
      }
    }
  } reset;
  // The missing builder is reported as a context and not as an error, so the page answers 200 and
  // shows its "unavailable" section.
  if (!builder) {
    return json{{"status", "unavailable"},
                {"cidadao", nullptr},
                {"indicadores", json::array()},
                {"warnings", {"O contexto de indicadores do paciente não está disponível nesta instalação."}}};
  }
  return builder(request);
}

void secure_headers(http::Response& response, const std::string& pec_origin) {
  // Used when the client has no usable origin; as a CSP source, "https:" matches any page served
  // over https.
  std::string source = "https:";
  try {
    if (auto origin = normalize_pec_origin(pec_origin)) source = *origin;
  } catch (const std::invalid_argument&) {
  }
  response.headers.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  response.headers.set("Pragma", "no-cache");
  // The same URL answers with the loading page or the data page depending on this header, so a
  // cache must tell the two apart.
  response.headers.set("Vary", "X-PEC-Data-Request");
  response.headers.set("Referrer-Policy", "no-referrer");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.headers.set("Permissions-Policy", "fullscreen=()");
  response.headers.set("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' data:; font-src 'self'; style-src 'self' 'unsafe-inline'; "
                       "script-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
                       "frame-ancestors " + source);
  // X-Frame-Options cannot name a foreign origin as allowed, and a DENY or SAMEORIGIN set earlier
  // could keep the PEC from framing the page; frame-ancestors above does that job.
  response.headers.remove("x-frame-options");
}

std::string display_timestamp(const json& value) {
  std::string text = value.is_string() ? value.get<std::string>() : (value.is_null() ? "" : value.dump());
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  text = text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
  // Spells the UTC suffix as an offset before parsing. The loop ends because the replacement
  // contains no "Z".
  for (std::size_t p; (p = text.find('Z')) != std::string::npos;) text.replace(p, 1, "+00:00");
  if (settings::parse_iso(text)) {
    settings::FormatOptions o;
    o.empty = "";
    return settings::format_local_datetime(settings::Value(text), "%d/%m/%Y %H:%M", o);
  }
  // When the whole text does not parse, its first ten characters may still be a date: "2024-05-07
  // xyz" becomes "07/05/2024".
  if (text.size() >= 10 && settings::parse_iso(text.substr(0, 10))) {
    const std::string d = text.substr(0, 10);
    return d.substr(8, 2) + "/" + d.substr(5, 2) + "/" + d.substr(0, 4);
  }
  // Text that is not a date is shown as it came, with its outer spaces.
  return value.is_string() ? value.get<std::string>() : text;
}

http::Response pec_atendimento(http::Request& request, const std::string& public_id) {
  // Declared outside the try so that the handlers can still name the client and use its frame
  // origin; it stays null when the identifier is malformed or unknown.
  json client = json();
  try {
    const std::string id = canonical_public_id(public_id);
    auto row = integration_by_public_id(id);
    if (!row || !(*row)["enabled"].is_boolean() || !(*row)["enabled"].get<bool>() || text_of(*row, "signing_key").empty()) {
      // Keeps the row of a disabled or keyless integration, so the refusal is logged with its
      // client.
      if (row) client = *row;
      throw PecRequestError(ACESSO_NAO_AUTORIZADO);
    }
    client = *row;
    // The query is read before the key is fetched, so a malformed or expired link is refused
    // without touching the key.
    const SignedQuery parsed = parse_signed_query(request);
    const std::string key = stored_signing_key(client, true);
    if (key.empty() || !verify_signature(request, key, parsed)) throw PecRequestError(ACESSO_NAO_AUTORIZADO);
    if (!client["ativo"].is_boolean() || !client["ativo"].get<bool>()) throw PecRequestError(ACESSO_NAO_AUTORIZADO);
    // The loading page returns before the lock, the build and the access record, so opening the
    // link costs none of them.
    if (request.header("x-pec-data-request").value_or("") != "1") return render_loading(client);

    // The data page outlasts the request's bound by its build (each of whose
    // statements may take 80 s): its own-database waits are bounded by the
    // build's and, each of the others (the link's lock, its release, the
    // access row), by a step's.
    const db::PecWaitBound data_waits(PATIENT_CONTEXT_WAIT + PATIENT_PAGE_STEP_WAIT, PATIENT_PAGE_STEP_WAIT);
    const double start = monotonic_seconds();
    // Adding 0.5 rounds to the nearest millisecond: 1.2346 s gives 1235.
    auto elapsed = [&] { return static_cast<long long>((monotonic_seconds() - start) * 1000.0 + 0.5); };
    const std::int64_t lock_key = pec_data_lock_key(id, parsed.signature);
    // The lock belongs to another request here, so this path records the access and answers
    // without releasing anything.
    if (!try_pec_data_lock(lock_key)) {
      record_pec_access({client, id, parsed, "busy", 409, elapsed(), std::nullopt});
      return render(409, client, json(), BUSY);
    }
    json payload;
    try {
      payload = build_patient_context_with_timeout(
          ContextRequest{text_of(client, "base"), parsed.citizen, parsed.professional, parsed.cnes, true});
    } catch (const http::Refusal& r) {
      // A refusal of our own (a busy e-SUS APS): a failed build like any
      // other in the access log ("busy" is the link's own lock only), with
      // the status the page answers; the page says so in its words.
      record_pec_access({client, id, parsed, "error", r.status(), elapsed(), std::nullopt});
      release_pec_data_lock(lock_key);
      // Rethrown to the outer handlers, which render the page with the refusal's own status.
      throw;
    } catch (...) {
      record_pec_access({client, id, parsed, "error", 503, elapsed(), std::nullopt});
      release_pec_data_lock(lock_key);
      throw;
    }
    release_pec_data_lock(lock_key);
    // Rendered before the access is recorded, so a template failure does not leave a row with
    // status 200.
    http::Response response = render(200, client, payload, "");
    std::string outcome = text_of(payload, "status");
    if (outcome.empty()) outcome = "ok";
    record_pec_access({client, id, parsed, outcome, 200, elapsed(), payload});
    return response;
  } catch (const PecRequestError& e) {
    log_refusal(client, e.what());
    // For a 403 the page shows only the generic text, while the precise reason goes to the log.
    return render(e.status_code(), client, json(), e.status_code() == 403 ? ACESSO_NAO_AUTORIZADO : e.what());
  } catch (const http::Refusal& r) {
    log_refusal(client, r.what());
    return render(r.status(), client, json(), common::refusal_text(r));
  } catch (const std::exception& e) {
    log::error_with_trace(*log::channel(PEC_LOG), e, "Falha ao montar a visualização de indicadores do PEC.");
    return render(503, client, json(), UNAVAILABLE);
  }
}

http::RouteGroup pec_link_router() {
  std::vector<http::Route> routes;
  routes.emplace_back(std::vector<std::string>{"GET"}, "/integracao/pec/{public_id}/atendimento",
                      [](http::Request& request) { return pec_atendimento(request, request.path_param("public_id")); },
                      "pec_atendimento", "Indicadores do paciente no PEC", std::vector<std::string>{}, false);
  return http::RouteGroup("", std::move(routes));
}

}  // namespace quorvel::assistant
