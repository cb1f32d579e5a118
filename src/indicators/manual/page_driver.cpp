/*
 * Loads one report by posting its pages one after another and feeding what each answer brings into
 * the next request. run_manual_incremental owns the loop: manual_page_request builds a body from
 * the cursor (last_id) and the continuation state, manual_post_json sends it and turns refusals
 * into exceptions, and the small readers take counts and the control status out of the answer. The
 * loop keeps its state in local variables; what it shares with the rest of the process is the
 * installed hooks, asked whether a stop is under way. A failed page ends the load by exception,
 * while a failing progress callback does not.
 */
#include "indicators/manual/page_driver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "indicators/engine/app.hpp"
#include "indicators/engine/carga_token.hpp"
#include "indicators/engine/load_answer.hpp"
#include "indicators/engine/load_end.hpp"
#include "indicators/manual/hooks.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// An integer from an answer value: false-like values give 0, true 1,
// numbers are truncated, decimal text is parsed; anything else gives none.
std::optional<long long> as_integer(const ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) return static_cast<long long>(v.get<unsigned long long>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string t = v.get<std::string>();
    // Empty text counts as a found 0, but text of blanks alone gives none, so manual_response_int
    // stops at "" and moves on to its next key at " ".
    if (t.empty()) return 0;
    const auto b = t.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return std::nullopt;
    t = t.substr(b, t.find_last_not_of(" \t\r\n\f\v") - b + 1);
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    // std::stoll stops at the first foreign character and would read "12abc" as 12, so the whole
    // text is checked beforehand. What it can still throw on is a number beyond 64 bits, which
    // gives none.
    for (size_t k = i; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9') return std::nullopt;
    try {
      return std::stoll(t);
    } catch (...) {
      return std::nullopt;
    }
  }
  if ((v.is_array() || v.is_object()) && v.empty()) return 0;
  return std::nullopt;
}

// A source missing from the state, or held there as something other than an object, counts as not
// done. With no keys the answer is true at once.
bool all_sources_done(const ordered_json& state, const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    auto it = state.find(k);
    if (it == state.end() || !it->is_object() || !json::truthy(it->value("done", ordered_json()))) return false;
  }
  return true;
}

// Must judge "done" exactly as all_sources_done does, or the no-progress error would name the
// wrong sources.
std::string pending_sources(const ordered_json& state, const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    auto it = state.find(k);
    if (it != state.end() && it->is_object() && json::truthy(it->value("done", ordered_json()))) continue;
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

void pause(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

LoadServiceUnreachable::LoadServiceUnreachable(const std::string& cause)
    : std::runtime_error(cut_off_control_message(cause)) {}

LoadServiceStopped::LoadServiceStopped() : LoadServiceUnreachable(SERVICE_STOPPED_CAUSE) {}

ordered_json manual_post_json(const std::string& api_url, const ordered_json& payload, long long timeout) {
  http_client::Request req;
  req.method = "POST";
  req.url = api_url;
  // Bytes that are not valid UTF-8 are replaced instead of making dump throw, so a badly encoded
  // base or report name cannot fail the load here.
  req.body = payload.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
  // The load service takes posts only with its service token.
  req.headers = {{"Content-Type", "application/json"},
                 {std::string(CARGA_TOKEN_HEADER), carga_service_token()}};
  // A timeout of zero or less becomes one second, and the same span bounds the connection and the
  // request.
  const auto t = std::chrono::seconds(std::max(1LL, timeout));
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(t);
  req.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(t);
  req.decompress = false;
  http_client::Response res;
  try {
    res = http_client::send(req);
  } catch (const http_client::Error& e) {
    if (manual_load_stop_requested()) throw LoadServiceStopped();
    logger()->warn("Servico de cargas inacessivel durante a carga manual: {}", e.what());
    throw LoadServiceUnreachable(e.timed_out() ? "o serviço de cargas não respondeu a tempo" : SERVICE_STOPPED_CAUSE);
  }
  // Tested ahead of the status checks, so this refusal keeps its own exception type and is not
  // told as a stop or as an ordinary refused page.
  if (load_taken_answer(res.status, res.body)) throw load_taken_of(res.body);
  // A page the service failed once this process's stop was asked (its
  // server's drain cut it, or the stop ended what it waited on) was ended by
  // the stop: told in the stop's words, never in those of the server's cut.
  if (!res.ok() && manual_load_stop_requested()) throw LoadServiceStopped();
  if (!res.ok()) throw std::runtime_error(refused_page_text(res.status, res.body));
  auto parsed = json::parse_bounded(res.body);
  if (!parsed) throw std::runtime_error(unreadable_page_text(res.body));
  return *parsed;
}

// Keeps the statement limit under the HTTP wait, so that the statement can end while the caller
// still listens. 1800 s has its tenth capped at 30 and gives 1770000 ms; 60 s gives 54000; 5 s has
// its tenth raised to 1 and gives 4000. At 1 s the margin eats everything and the floor of 1000 ms
// applies.
long long manual_statement_timeout_ms(long long timeout) {
  const long long seconds = std::max(1LL, timeout);
  const long long margin = std::min(30LL, std::max(1LL, seconds / 10));
  return std::max(1000LL, (seconds - margin) * 1000);
}

// A null or unreadable value does not end the search: with page_rows null and count_rows "25",
// asking for both in that order gives 25. A present 0 does end it.
long long manual_response_int(const ordered_json& response, const std::vector<std::string>& keys, long long fallback) {
  if (!response.is_object()) return fallback;
  for (const auto& k : keys) {
    auto it = response.find(k);
    if (it == response.end() || it->is_null()) continue;
    if (auto n = as_integer(*it)) return *n;
  }
  return fallback;
}

// Lower-casing lets the driver compare with "running" and "success" directly; "" matches neither
// and leaves the decision to the cursor and the page size.
std::string manual_control_status(const ordered_json& response) {
  if (!response.is_object()) return "";
  auto it = response.find("controle_atualizacao");
  if (it == response.end() || !it->is_object()) return "";
  auto s = it->find("status");
  if (s == it->end() || !json::truthy(*s)) return "";
  std::string text = s->is_string() ? s->get<std::string>() : json::dumps(*s);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

ordered_json manual_page_request(const ManualLoad& load, std::int64_t last_id, long long page,
                                 const ordered_json& state) {
  ordered_json req = {{"quad", load.quad},
                      {"populacaoIBGE", load.population},
                      {"origem", "dashboard"},
                      {"page_cache", false},
                      {"base", load.base},
                      {"report", load.report},
                      {"limit", load.limit},
                      {"last_id", last_id},
                      {"uniqStarted", page},
                      {"force_full_quad", load.force_full_quad},
                      {"full_load_pipeline", load.full_load_pipeline},
                      {"profile_generation_id", load.profile_generation_id},
                      {"statement_timeout_ms", manual_statement_timeout_ms(load.timeout)}};
  // The first page has no state to send, and the field is then left out instead of being sent as
  // null. The load key is likewise sent only when there is one.
  if (!state.is_null()) req["state"] = state;
  if (!load.load_key.empty()) req["carga_id"] = load.load_key;
  return req;
}

// With a limit of 500 and no control status, a first page answering last_id 500 and 500 rows leads
// to a second request after id 500; if that brings 400 rows up to id 900, the short page ends the
// load.
ordered_json run_manual_incremental(const ManualLoad& load) {
  const bool resumo = load.report == "Resumo";
  std::int64_t last_id = 0;
  long long page = 0;
  long long total_rows = 0;
  std::string final_status;
  ordered_json state;  // null: none held
  while (true) {
    ++page;
    // Copied before the answer may replace it, because a Resumo load can advance in its state
    // while last_id stands still.
    const ordered_json previous_state = state;
    const ordered_json answer =
        manual_post_json(load.api_url, manual_page_request(load, last_id, page, state), load.timeout);
    if (!answer.is_object()) throw std::runtime_error("Resposta da carga nao e um objeto JSON.");
    // Only a literal false is a failure; an answer without the field, or with 0 or null in it,
    // goes on.
    if (answer.contains("status") && answer["status"] == ordered_json(false)) {
      const ordered_json m = answer.value("message", ordered_json());
      const std::string text = m.is_string() ? m.get<std::string>() : (m.is_null() ? "" : json::dumps(m));
      throw std::runtime_error(text.empty() ? "Falha sem mensagem" : text);
    }
    // Falls back to the current cursor, so an answer without last_id reads as no advance.
    const std::int64_t next_id = manual_response_int(answer, {"last_id"}, last_id);
    // Two counts are kept apart: page_rows is held against the limit to tell a full page,
    // display_rows feeds the progress. With processed_rows 40 and page_rows 500, progress grows by
    // 40 while the page still counts as full.
    const long long page_rows = manual_response_int(answer, {"page_rows", "count_rows", "total_rows"}, 0);
    const long long display_rows =
        manual_response_int(answer, {"processed_rows", "count_rows", "total_rows", "page_rows"}, page_rows);
    total_rows += display_rows;
    final_status = manual_control_status(answer);
    // An answer without a state keeps the last one held, which the next request then repeats.
    if (answer.contains("state") && json::truthy(answer["state"])) state = answer["state"];
    logger()->info("Carga manual {} {} pagina={} registros={} last_id={}->{}", load.base, load.report, page,
                   display_rows, last_id, next_id);
    if (load.progress) {
      try {
        load.progress({{"page", page},
                       {"page_rows", display_rows},
                       {"total_rows", total_rows},
                       {"last_id", last_id},
                       {"next_id", next_id},
                       {"status", final_status}});
      } catch (const std::exception& e) {
        logger()->warn("Nao foi possivel registrar progresso da carga manual {}/{}: {}", load.base, load.report,
                       e.what());
      }
    }
    if (resumo && state.is_object()) {
      // For Resumo a cursor that stands still is no end by itself: it fails the load only when the
      // state did not change either, since the next request would then ask the same again.
      if (all_sources_done(state, load.panel.source_keys)) break;
      if (next_id <= last_id && state == previous_state)
        throw std::runtime_error("Carga Fiscal nao apresentou progresso entre paginas. Fontes pendentes: " +
                                 pending_sources(state, load.panel.source_keys) + ".");
    } else if (next_id <= last_id) {
      // A page that says "running" without moving the cursor also ends here, and the status test
      // after the loop then turns it into a failure.
      break;
    }
    // Comes before the page size test, so a short page does not end a load that still calls itself
    // running.
    if (final_status == "running") {
      last_id = next_id;
      pause(load.sleep_seconds);
      continue;
    }
    if (final_status == "success") break;
    if (page_rows < load.limit) break;
    last_id = next_id;
    pause(load.sleep_seconds);
  }
  // The status is that of the last page. An empty one is accepted, and Resumo is exempt.
  if (!resumo && !final_status.empty() && final_status != "success")
    throw std::runtime_error(load.report + " terminou sem status success (status=" + final_status + ").");
  return state.is_object() ? state : ordered_json::object();
}

}  // namespace quorvel::indicators
