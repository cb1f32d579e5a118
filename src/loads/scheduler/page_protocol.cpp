/*
 * Loads one report of one client by asking the load service for page after page. run_incremental
 * builds each request, post_json sends it and sorts failures into exception types, and the
 * response readers pull the key, counts, status and state out of the answer. The last_id and state
 * of one answer travel back in the next request, so the pages of a load must run strictly one
 * after another. The cursor, state and totals live in locals of run_incremental and end with the
 * call. The statistics it returns are what processed_message turns into text.
 */
#include "loads/scheduler/page_protocol.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

#include "indicators/engine/carga_token.hpp"
#include "indicators/engine/load_answer.hpp"
#include "indicators/engine/load_end.hpp"
#include "loads/scheduler/catalogue.hpp"
#include "loads/scheduler/console.hpp"
#include "loads/scheduler/windows.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace quorvel::loads {

namespace {

// Timeouts and TLS failures are ruled out first, so a slow page stays an ordinary error. An
// undelivered request counts as lost; a delivered one is judged by the error text,
// case-sensitively, so this depends on the wording of the HTTP client's messages.
bool connection_lost(const http_client::Error& e) {
  if (e.timed_out() || e.tls_failure()) return false;
  const std::string text = e.what();
  return !e.delivered() || text.find("reset") != std::string::npos || text.find("Empty reply") != std::string::npos ||
         text.find("Recv failure") != std::string::npos;
}

// Reads loosely typed numbers: true gives 1, 12.9 gives 12 and " +7 " gives 7, while "12.5", null,
// arrays and objects give nothing.
std::optional<long long> as_int(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string t = v.get<std::string>();
    const size_t a = t.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return 0;  // empty text counts as 0
    t = t.substr(a, t.find_last_not_of(" \t\r\n") - a + 1);
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    for (size_t k = i; k < t.size(); ++k)
      if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
    // Digits too many for a long long make stoll throw; that too becomes "no number", so
    // response_int can try its next key.
    try {
      return std::stoll(t);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

ServiceUnavailable::ServiceUnavailable()
    : std::runtime_error(indicators::cut_off_control_message(indicators::SERVICE_STOPPED_CAUSE)) {}

json post_json(const std::string& api_url, const json& payload, long long timeout_seconds) {
  http_client::Request req;
  req.method = "POST";
  req.url = api_url;
  req.body = quorvel::json::dumps(payload);
  req.headers = {{"Content-Type", "application/json"},
                 {std::string(indicators::CARGA_TOKEN_HEADER), indicators::carga_service_token()}};
  // A zero or negative timeout still allows one second. Connecting is capped at 30 seconds: a
  // timeout of 1800 gives 30 to connect, a timeout of 10 gives 10.
  const auto t = std::chrono::seconds(std::max(1LL, timeout_seconds));
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(t);
  req.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(t, std::chrono::seconds(30)));
  req.decompress = false;
  http_client::Response res;
  try {
    res = http_client::send(req);
  } catch (const http_client::Error& e) {
    if (connection_lost(e)) {
      // The network cause is printed here because ServiceUnavailable carries a fixed text without
      // it.
      say(std::string("Servico de cargas inacessivel: ") + e.what());
      throw ServiceUnavailable();
    }
    throw;
  }
  // Tested before the status check, so a load already taken reaches the caller as its own
  // exception type and not as a plain runtime_error.
  if (indicators::load_taken_answer(res.status, res.body)) throw indicators::load_taken_of(res.body);
  if (!res.ok()) {
    // The reason the answer gives (its `message`), else its status and body.
    throw std::runtime_error(indicators::refused_page_text(res.status, res.body));
  }
  try {
    return quorvel::json::parse_or_throw(res.body);
  } catch (...) {
    throw std::runtime_error(indicators::unreadable_page_text(res.body));
  }
}

// The order of the keys is their priority. A missing, null or unreadable value passes to the next
// key, but a 0 is an answer and ends the search.
long long response_int(const json& response, const std::vector<std::string>& keys, long long fallback) {
  if (!response.is_object()) return fallback;
  for (const auto& k : keys) {
    auto it = response.find(k);
    if (it == response.end() || it->is_null()) continue;
    if (auto n = as_int(*it)) return *n;
  }
  return fallback;
}

// Lower-cased so that callers can compare with "running" and "success"; an empty result means the
// answer gave no usable status.
std::string response_control_status(const json& response) {
  if (!response.is_object()) return "";
  auto it = response.find("controle_atualizacao");
  if (it == response.end() || !it->is_object()) return "";
  auto s = it->find("status");
  if (s == it->end() || !quorvel::json::truthy(*s)) return "";
  std::string text = s->is_string() ? s->get<std::string>() : s->dump();
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Keeps the statement limit below the HTTP timeout by a tenth of it, held between 1 and 30
// seconds: 1800 gives 1770000 ms, 100 gives 90000 ms. A timeout of 1 would leave 0, so the floor
// of 1000 ms applies.
long long request_statement_timeout_ms(long long timeout_seconds) {
  const long long t = std::max(1LL, timeout_seconds);
  const long long margin = std::min(30LL, std::max(1LL, t / 10));
  return std::max(1000LL, (t - margin) * 1000);
}

// An empty window means no restriction. The check runs between pages, so a page already requested
// is not cut short.
void ensure_execution_window(const std::string& window, const Clock& clock) {
  if (!window.empty() && !is_within_execution_window(window, clock))
    throw std::runtime_error("Janela de execucao encerrada (" + execution_window_label(window) + ").");
}

json run_incremental(const PagedLoad& load, const Clock& clock) {
  const auto started = std::chrono::steady_clock::now();
  long long last_id = 0, page = 0, total_rows = 0;
  json state;  // null until an answer carries one
  std::string final_status;
  // A set drops months repeated across pages and keeps them sorted, which processed_message needs
  // to print a range.
  std::set<std::string> blocked;
  int stalled = 0;
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  while (true) {
    ensure_execution_window(load.execution_window, clock);
    ++page;
    if (page > MAX_LOAD_PAGES)
      throw std::runtime_error(load.report + " interrompido: limite de " + std::to_string(MAX_LOAD_PAGES) +
                               " paginas atingido.");
    json request = {{"quad", load.quad},
                    {"populacaoIBGE", load.population},
                    {"origem", "dashboard"},
                    {"page_cache", false},
                    {"base", load.base},
                    {"report", load.report},
                    {"limit", load.limit},
                    {"last_id", last_id},
                    {"uniqStarted", page},
                    {"full_load_pipeline", load.full_load_pipeline},
                    {"profile_generation_id", load.profile_generation_id},
                    {"statement_timeout_ms", request_statement_timeout_ms(load.timeout)}};
    if (!state.is_null()) request["state"] = state;
    if (!load.load_key.empty()) request["carga_id"] = load.load_key;
    const json response = post_json(load.api_url, request, load.timeout);
    if (!response.is_object()) throw std::runtime_error("Resposta invalida do servico de carga.");
    auto st = response.find("status");
    // Only a boolean false is a refusal here; a textual status passes on.
    if (st != response.end() && st->is_boolean() && !st->get<bool>()) {
      auto m = response.find("message");
      const std::string msg = m != response.end() && m->is_string() ? m->get<std::string>() : "";
      throw std::runtime_error(msg.empty() ? "Falha sem mensagem" : msg);
    }
    if (auto b = response.find("competencias_bloqueadas"); b != response.end() && b->is_array())
      for (const auto& month : *b) blocked.insert(month.is_string() ? month.get<std::string>() : month.dump());
    // Without a readable last_id the key sent is reused, which counts below as no advance.
    const long long next_id = response_int(response, {"last_id"}, last_id);
    // Two counts are kept apart: page_rows is compared with the limit, display_rows feeds the log
    // and the total. With page_rows 5000 and processed_rows 4200, the page counts as 5000 but adds
    // 4200.
    const long long page_rows = response_int(response, {"page_rows", "count_rows", "total_rows"}, 0);
    const long long display_rows =
        response_int(response, {"processed_rows", "count_rows", "total_rows", "page_rows"}, page_rows);
    total_rows += display_rows;
    final_status = response_control_status(response);
    const json previous_state = state;
    // An answer without a state leaves the previous one in place for the next request.
    if (auto s = response.find("state"); s != response.end() && quorvel::json::truthy(*s)) state = *s;
    say(load.base + " " + load.report + " pagina=" + std::to_string(page) + " registros=" +
        std::to_string(display_rows) + " last_id=" + std::to_string(last_id) + "->" + std::to_string(next_id));
    if (load.progress_callback) {
      try {
        load.progress_callback(json{{"page", page},
                                    {"page_rows", display_rows},
                                    {"total_rows", total_rows},
                                    {"last_id", last_id},
                                    {"next_id", next_id},
                                    {"status", final_status},
                                    {"elapsed", elapsed()}});
      } catch (const std::exception& e) {
        say("Nao foi possivel registrar progresso de " + load.base + "/" + load.report + ": " + e.what());
      }
    }
    bool leave = false;
    // Once a state object exists, Resumo ends only when every entry is done; an unchanged last_id
    // does not finish it.
    if (load.report == "Resumo" && state.is_object()) {
      bool all_done = true;
      for (const auto& [k, v] : state.items())
        if (!(v.is_object() && v.contains("done") && quorvel::json::truthy(v["done"]))) all_done = false;
      if (all_done) break;
      // Sources not done: the load must move, in its key or its state.
      if (next_id <= last_id && state == previous_state) {
        // Counts consecutive pages without movement; one change of key or state starts it again
        // from zero.
        if (++stalled >= RESUMO_STALL_PAGES) throw std::runtime_error(RESUMO_STALLED);
      } else {
        stalled = 0;
      }
    } else if (next_id <= last_id) {
      // Comes before the status tests, since the same key would be asked again. If the status is
      // still "running", the check after the loop throws.
      leave = true;
    } else if (final_status == "running") {
      // A running load goes on even after a short or empty page, as long as the key advanced.
      leave = false;
    } else if (final_status == "success") {
      leave = true;
    } else if (page_rows < load.limit) {
      // With no deciding status, a page below the limit is the last: at a limit of 5000, 4999 rows
      // end the load and 5000 ask for another page.
      leave = true;
    }
    if (leave) break;
    last_id = next_id;
    if (load.sleep_seconds > 0) {
      // Checked before the pause so a closed window ends the run without waiting; the loop head
      // checks again afterwards.
      ensure_execution_window(load.execution_window, clock);
      std::this_thread::sleep_for(std::chrono::duration<double>(load.sleep_seconds));
    }
  }
  // The last page's status decides. An absent status is accepted, and Resumo is exempt because its
  // state is what ends it.
  if (load.report != "Resumo" && !final_status.empty() && final_status != "success")
    throw std::runtime_error(load.report + " terminou sem status success (status=" + final_status + ").");
  json months = json::array();
  for (const auto& m : blocked) months.push_back(m);
  return json{{"pages", page},
              {"rows", total_rows},
              {"last_id", last_id},
              {"elapsed", elapsed()},
              {"state", state.is_object() ? state : json::object()},
              {"blocked_competencias", months}};
}

std::string processed_message(const std::string& label, const json& stats) {
  std::string msg = label + " processado em " + format_elapsed(stats.value("elapsed", 0.0)) + "; " +
                    std::to_string(stats.value("pages", 0LL)) + " pagina(s), " +
                    std::to_string(stats.value("rows", 0LL)) + " registro(s).";
  const json& months = stats.contains("blocked_competencias") ? stats["blocked_competencias"] : json::array();
  // The closed months are mentioned only when no row was processed. The range names the first and
  // last month, so those between are not listed.
  if (months.is_array() && !months.empty() && stats.value("rows", 0LL) == 0) {
    const std::string range = months.size() == 1 ? months.front().get<std::string>()
                                                 : months.front().get<std::string>() + " a " +
                                                       months.back().get<std::string>();
    msg += " Competencias " + range +
           " ja fechadas: os dados existentes foram preservados (geracao permitida somente ate o 10o dia util do mes "
           "seguinte).";
  }
  return msg;
}

}  // namespace quorvel::loads
