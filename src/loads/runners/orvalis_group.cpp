/*
 * Takes the clients of one manual run in order, calls a replaceable generation function for each
 * and closes the run with a status drawn from the counts of successes and failures. The function
 * is copied out of a mutex-guarded slot at the start, so a later replacement does not reach a run
 * under way. The page limits and the timeout arrive as raw JSON and become bounded numbers before
 * the first client. An exception from one client is written to its tracking rows, and the loop
 * goes on with the next.
 */
#include "loads/runners/orvalis_group.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <mutex>

#include "common/text.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/production_panel/generation.hpp"
#include "loads/runners/bookkeeping.hpp"
#include "loads/scheduler/orvalis_scheduler.hpp"

namespace quorvel::loads {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* NINGUEM = "Nenhum cliente elegivel para carga.";

// Built on first use, as is the slot below; the slot is read and replaced only under this mutex.
std::mutex& generation_mutex() {
  static std::mutex m;
  return m;
}
detail::ManualGeneration& generation_slot() {
  static detail::ManualGeneration g = [](const indicators::ManualRun& run) {
    return indicators::run_manual_indicator_generation(run);
  };
  return g;
}

// A whole number from a request value (a number or a whole-number text).
std::optional<long long> whole(const json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The fraction is cut off, so 12.9 gives 12. A text is stricter: "+50" gives 50, but "12.5"
    // gives nothing.
    return static_cast<long long>(d);
  }
  if (value.is_string()) {
    const std::string t = common::strip(value.get<std::string>());
    if (t.empty()) return std::nullopt;
    std::size_t i = t[0] == '-' || t[0] == '+' ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    for (std::size_t k = i; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9') return std::nullopt;
    // Digits beyond the range of long long make stoll throw, and the value then counts as
    // unreadable.
    try {
      return std::stoll(t);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool blank(const json& value) { return value.is_null() || (value.is_string() && value.get<std::string>().empty()); }

std::string client_name(const ManualClient& c) { return c.nome.empty() ? c.base : c.nome; }

// Writes the error on each distinct report key, with "geral" added for orvalis360, and then closes
// the client. Each write has its own handler, so one that fails does not hold back the others or
// end the caller's loop.
void mark_client_error(const OrvalisGroupRun& g, const ManualClient& client, const std::string& message) {
  std::vector<std::string> keys;
  for (const auto& r : g.reports)
    if (std::find(keys.begin(), keys.end(), r) == keys.end()) keys.push_back(r);
  if (g.task == "orvalis360" && std::find(keys.begin(), keys.end(), "geral") == keys.end()) keys.push_back("geral");
  for (const auto& k : keys) {
    try {
      manual_client_report(g.run_id, g.task, client.base, client_name(client), k, "error", message);
    } catch (const std::exception&) {
    }
  }
  try {
    manual_client_finish(g.run_id, g.task, client.base, client_name(client), "error", message);
  } catch (const std::exception&) {
  }
}

}  // namespace

void run_orvalis_manual_group(const OrvalisGroupRun& g) {
  detail::ManualGeneration generate;
  {
    // Held for the copy only: a long load then does not block set_manual_generation.
    std::lock_guard lock(generation_mutex());
    generate = generation_slot();
  }
  if (!generate) {
    const std::string message = "Geracao manual do Orvalis/Fiscal indisponivel.";
    int marked = 0;
    for (const auto& client : g.clients) {
      if (!client_has_active_esus(client.base)) continue;
      mark_client_error(g, client, message);
      ++marked;
    }
    manual_finish_execution(g.run_id, marked > 0 ? "error" : "skipped", marked > 0 ? message : NINGUEM);
    return;
  }

  std::map<std::string, long long> limit_by_report;
  for (const auto& r : g.reports) {
    const long long fallback = indicators::manual_report_limit(r);
    // A missing or unreadable limit takes the report's default, and the result is kept within 1
    // and 100000: 0 gives 1, "250000" gives 100000.
    long long size = blank(g.raw_limit) ? fallback : whole(g.raw_limit).value_or(fallback);
    limit_by_report[r] = std::max(1LL, std::min(size, 100000LL));
  }
  const auto settings = indicators::engine_settings();
  const long long default_timeout = settings ? settings->carga_manual_default_timeout : 1800;
  long long timeout = blank(g.raw_timeout) ? default_timeout : whole(g.raw_timeout).value_or(default_timeout);
  // The timeout has a floor but no ceiling here: 10 becomes 30, 7200 stays.
  timeout = std::max(30LL, timeout);

  indicators::PanelReading panel;
  panel.source_keys.assign(indicators::TARNEL_360_SOURCE_KEYS.begin(), indicators::TARNEL_360_SOURCE_KEYS.end());
  panel.generation_id = indicators::fiscal_generation_id_from_state;

  int successes = 0, failures = 0;
  for (const auto& client : g.clients) {
    if (!client_has_active_esus(client.base)) continue;
    bool completed = false;
    try {
      manual_client_start(g.run_id, g.task, client.base, client_name(client), "Carga manual em execucao | " + g.quad);
      indicators::ManualRun run;
      run.run_id = g.run_id;
      run.base = client.base;
      run.client_name = client_name(client);
      run.population = client.populacao;
      run.quad = g.quad;
      run.reports = g.reports;
      run.limit_by_report = limit_by_report;
      run.timeout = timeout;
      run.force_full_quad = g.force_full_quad;
      run.finish_execution = false;
      run.panel = panel;
      // A false return counts as a failure but writes nothing here; only a throw goes through
      // mark_client_error.
      completed = generate(run);
    } catch (const std::exception& e) {
      completed = false;
      mark_client_error(g, client, e.what());
    }
    (completed ? successes : failures) += 1;
  }
  const std::string counts = "Carga finalizada com " + std::to_string(successes) + " sucesso(s) e " +
                             std::to_string(failures) + " falha(s).";
  // With 3 successes and 1 failure the run closes "partial", with 0 and 2 "error", and with no
  // eligible client "skipped".
  if (successes + failures <= 0) manual_finish_execution(g.run_id, "skipped", NINGUEM);
  else if (failures > 0) manual_finish_execution(g.run_id, successes > 0 ? "partial" : "error", counts);
  else manual_finish_execution(g.run_id, "success", "Carga finalizada para " + std::to_string(successes) + " cliente(s).");
}

namespace detail {
void set_manual_generation(ManualGeneration generation) {
  std::lock_guard lock(generation_mutex());
  generation_slot() = std::move(generation);
}
void reset_manual_generation() {
  // The setter takes the mutex, so it must not be held here: std::mutex cannot be locked twice by
  // one thread.
  set_manual_generation([](const indicators::ManualRun& run) { return indicators::run_manual_indicator_generation(run); });
}
}  // namespace detail

}  // namespace quorvel::loads
