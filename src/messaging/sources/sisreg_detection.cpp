/*
 * Walks the integrations one by one and turns each one's SISREG search into queued reminders. For
 * one integration a histogram answer gives the days, read_day pages a day into groups, and only a
 * day read to its end goes on to _process_sisreg_hit_group, whose returned word names the counter
 * to raise. All requests go through one read function, which checks the stop and archives and
 * numbers the answers. A stop travels as an exception up to the integration's handlers, which ask
 * stop_asked again to tell it from an ordinary failure.
 */
#include "messaging/sources/sisreg_detection.hpp"

#include <pthread.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <map>
#include <thread>

#include "db/wait_bound.hpp"
#include "messaging/rules/status_rules.hpp"
#include "messaging/runtime/event_log.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/values.hpp"
#include "messaging/sisreg/deep_paging.hpp"
#include "messaging/sisreg/municipality.hpp"
#include "messaging/sisreg/search.hpp"
#include "messaging/sources/sisreg_archive.hpp"
#include "messaging/sources/sisreg_messages.hpp"
#include "platform/caller_watch.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/stop_watch.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

constexpr long long kDayMs = 86400000LL;

// The run was stopped before its end (SisregRunOptions::stopping).
struct RunStopped : std::runtime_error {
  // Derives from std::runtime_error, so the std::exception handlers below catch it together with
  // failed reads.
  RunStopped() : std::runtime_error(SISREG_RUN_STOPPED) {}
};

bool stop_asked(const SisregRunOptions& options) { return options.stopping && options.stopping(); }

// A pause between two pages that the run's stop ends.
void pause(const SisregRunOptions& options) {
  // Sleeps in slices of at most 50 ms, so a stop is noticed within about that time even in a long
  // pause. The test after the loop also covers a page_pause of zero, where the loop body never
  // runs.
  const auto until = std::chrono::steady_clock::now() + options.page_pause;
  while (std::chrono::steady_clock::now() < until) {
    if (stop_asked(options)) throw RunStopped();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
  }
  if (stop_asked(options)) throw RunStopped();
}

// One step of the run on the own database, within a bound of its own.
template <class Step>
auto own_step(Step&& step) {
  // The bound lasts as long as this object, that is for one step; the next step gets a new one, so
  // a long run does not use up a single shared allowance.
  const db::WaitBound waits(detail::pass_waits());
  return step();
}

json skip_entry(const Integration& i, const char* reason) {
  return {{"name", i.name}, {"skipped", true}, {"reason", reason}};
}

// Raises a counter only if the key is already there as an integer. A result word without a seeded
// key in totals is dropped silently, so a new outcome needs its key added where totals is built.
void add(json& totals, const std::string& key, long long n = 1) {
  if (totals.contains(key) && totals[key].is_number_integer()) totals[key] = totals[key].get<long long>() + n;
}

// "DD/MM/YYYY" of a day bucket's key (its UTC day start).
std::string day_label(long long key_ms) {
  const std::time_t t = static_cast<std::time_t>(key_ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%d/%m/%Y", &tm);
  return buf;
}

bool has_identifier(const json& hit) {
  const json& s = hit["_source"];
  for (const char* k : {"codigo_solicitacao", "codigo_marcacao"})
    if (s.contains(k) && !_is_blank(s[k])) return true;
  return hit.contains("_id") && !_is_blank(hit["_id"]);
}

// An answer that is an object, not timed out and without failed shards.
bool complete_page(const std::string& raw) {
  const json doc = quorvel::json::parse_or_discarded(raw);
  if (!doc.is_object() || (doc.contains("timed_out") && doc["timed_out"] != false)) return false;
  const json shards = doc.contains("_shards") ? doc["_shards"] : json::object();
  return !shards.is_object() || !shards.contains("failed") || shards["failed"] == 0;
}

// The map sorts by key, so order keeps the sequence in which groups first appeared. That sequence
// decides which groups still go when the per-run maximum cuts a day short.
struct DayResult {
  long long read = 0, ibge_blocked = 0, ignored = 0;
  std::vector<std::string> order;
  std::map<std::string, std::vector<json>> groups;
};

// Every page of one day, checked against the day's count.
DayResult read_day(const Integration& i, const sisreg::ReadFn& read, const json& filters, long long count,
                   long long page_size, const SisregRunOptions& options) {
  DayResult day;
  // With a count of 250 and pages of 100 the offsets are 0, 100 and 200: three reads with two
  // pauses. A count of 0 reads nothing.
  for (long long offset = 0; offset < count; offset += page_size) {
    if (offset > 0) pause(options);
    sisreg::PageRead p;
    p.read = &read;
    p.filters = filters;
    p.offset = offset;
    p.page_size = page_size;
    const sisreg::PageHits page = sisreg::read_page_hits(p);
    // A total that differs from the histogram's count means the data moved between pages, so hits
    // could be missed or repeated. Throwing discards the whole day; nothing of it has been queued
    // yet.
    if (page.source_total != count)
      throw sisreg::ReportError("A consulta SISREG mudou durante a paginacao; sera repetida.");
    for (const auto& hit : page.hits) {
      ++day.read;
      if (!sisreg::_sisreg_hit_matches_municipality(i, hit["_source"])) {
        ++day.ibge_blocked;
        continue;
      }
      if (!has_identifier(hit)) {
        ++day.ignored;
        continue;
      }
      // Hits of one group may lie on different pages, which is why groups are handed over only
      // after the last page.
      const std::string key = _sisreg_group_key(hit);
      auto [it, fresh] = day.groups.try_emplace(key);
      if (fresh) day.order.push_back(key);
      it->second.push_back(hit);
    }
  }
  return day;
}

}  // namespace

// An empty array means "nothing to search", and the caller then sends no query. "now/d" rounds
// down to the start of the day, so appointments from earlier today still match.
json sisreg_base_filters(const std::string& integration_name) {
  const auto statuses = _active_sisreg_send_statuses(integration_name);
  if (statuses.empty()) return json::array();
  json terms = json::array();
  for (const auto& s : statuses) terms.push_back(s);
  return json::array({{{"terms", {{"status_solicitacao.keyword", terms}}}},
                      {{"range", {{"data_marcacao", {{"gte", "now/d"}}}}}}});
}

json detect_sisreg_once(const SisregRunOptions& options) {
  auto& rt = runtime();
  const size_t queue_size = rt.queue().size();
  // Strictly above the threshold: with 100, a queue of 100 still runs and 101 skips. The skip
  // comes before pruning and before any integration is loaded.
  if (queue_size > static_cast<size_t>(rt.config().sisreg_queue_skip_threshold)) {
    _log("SISREG nao consultado: fila grande.", {{"queue_size", queue_size}});
    return {{"status", true}, {"skipped", true}, {"reason", "queue_too_large"}, {"queue_size", queue_size}};
  }
  _prune_sisreg_json();
  json summary = {{"status", true}, {"started_at", format_local(now_local())}, {"integrations", json::array()}};
  for (const auto& i : load_integrations()) {
    // Goes on through the list instead of breaking off, so each remaining integration appears in
    // the summary with the stop as its error.
    if (stop_asked(options)) {
      summary["integrations"].push_back({{"name", i->name}, {"error", SISREG_RUN_STOPPED}});
      continue;
    }
    if (!i->sisreg_active) {
      _log_integration("SISREG ignorado: conexao SISREG desativada.", *i);
      summary["integrations"].push_back(skip_entry(*i, "sisreg_inactive"));
    } else if (!i->sisreg_whatsapp_active) {
      _log_integration("SISREG ignorado: envio WhatsApp pausado na tela WhatsApp API.", *i);
      summary["integrations"].push_back(skip_entry(*i, "sisreg_whatsapp_inactive"));
    } else if (_is_blank(json(i->sisreg_url)) || _is_blank(json(i->sisreg_authorization))) {
      _log_integration("SISREG ignorado: credenciais/URL incompletas.", *i);
      summary["integrations"].push_back(skip_entry(*i, "sisreg_incomplete"));
    } else {
      summary["integrations"].push_back(_detect_sisreg_integration(i, options));
    }
  }
  summary["finished_at"] = format_local(now_local());
  return summary;
}

json detect_sisreg_apart(const WhatsAppRuntime& owner) {
  SisregRunOptions options;
  // The reference to owner holds because run_sisreg_apart joins its thread before it returns.
  options.stopping = [&owner] { return owner.stop_requested(); };
  return detail::run_sisreg_apart([](const SisregRunOptions& o) { return detect_sisreg_once(o); }, options);
}

namespace detail {

// Takes the caller on the calling thread, before the new one starts, and wraps the given stop in a
// wider one. The locals captured by reference stay alive because join comes before the return.
json run_sisreg_apart(const std::function<json(const SisregRunOptions&)>& run, SisregRunOptions options) {
  const auto caller = platform::current_caller();
  options.stopping = [caller, own = std::move(options.stopping)] {
    return platform::waits_bound_by_stop().has_value() || (caller && caller->gone()) || (own && own());
  };
  json summary;
  std::exception_ptr failure;
  std::thread apart([&] {
    // Linux allows 15 characters in a thread name and this one uses all of them; a longer name
    // would be refused.
    pthread_setname_np(pthread_self(), "whatsapp-sisreg");
    // The caller's calls and statements end when it leaves, as its own do.
    const platform::CallerScope asked_by(caller);
    try {
      summary = run(options);
    } catch (...) {
      // An exception leaving a thread's function would end the program, so it is carried over and
      // thrown again in the caller after the join.
      failure = std::current_exception();
    }
  });
  apart.join();
  if (failure) std::rethrow_exception(failure);
  return summary;
}

}  // namespace detail

json _detect_sisreg_integration(const std::shared_ptr<Integration>& integration, const SisregRunOptions& options) {
  const Integration& i = *integration;
  _log_integration("Iniciando busca SISREG.", i);
  // These keys are the complete set that add can raise. A total of -1 stays when the histogram
  // could not be read, which sets it apart from a real 0.
  json totals = {{"name", i.name},           {"total", -1},          {"read", 0},
                 {"queued", 0},              {"already_notified", 0}, {"without_phone", 0},
                 {"ibge_blocked", 0},        {"unit_blocked", 0},     {"professional_blocked", 0},
                 {"ignored", 0}};
  const json base = own_step([&] { return sisreg_base_filters(i.name); });
  if (base.empty()) {
    totals["total"] = 0;
    return totals;
  }
  // A page under way ends at the run's stop.
  const http_client::StopScope stop([&options] { return stop_asked(options); });
  const Settings& cfg = runtime().config();
  const long long page_size = cfg.sisreg_page_size;
  const long long max_queued = cfg.sisreg_max_messages_per_run;
  long long page_number = 0;
  const bool archive = cfg.sisreg_save_raw_json;
  // The stop is tested again after the request so that an answer arriving too late is neither
  // archived nor used. The histogram takes number 0 and the numbering runs on across days; an
  // incomplete answer uses up a number too, so archived numbers can have gaps.
  const sisreg::ReadFn read = [&](const json& payload) {
    if (stop_asked(options)) throw RunStopped();
    std::string raw = sisreg::_request_page(i.sisreg_url, i.sisreg_authorization, payload,
                                            static_cast<double>(SISREG_PAGE_WAIT.count()));
    if (stop_asked(options)) throw RunStopped();
    if (archive && complete_page(raw)) _save_sisreg_json(i.name, raw, page_number);
    ++page_number;
    return raw;
  };
  sisreg::Buckets days;
  try {
    days = sisreg::_buckets(read(sisreg::bucket_query(base, 1)));
  } catch (const std::exception& e) {
    // A page cut off by the stop may fail with some other error text, so the stop itself is asked,
    // not the exception's type.
    totals["error"] = stop_asked(options) ? SISREG_RUN_STOPPED : e.what();
    return totals;
  }
  totals["total"] = days.total;
  std::vector<std::string> failed_days;
  bool first_day = true;
  for (const auto& bucket : days.buckets) {
    // Only queued groups count towards the maximum. With 50 allowed and 48 queued on the first
    // day, the second day queues two more; the inner loop then ends, and this test ends the days.
    if (totals["queued"].get<long long>() >= max_queued) break;
    const long long key = bucket["key"].get<long long>(), count = bucket["doc_count"].get<long long>();
    json filters = base;
    // Half-open range: an appointment at the next midnight belongs to the next day's bucket. The
    // base filters still apply, so today's lower limit holds.
    filters.push_back({{"range", {{"data_marcacao", {{"gte", key}, {"lt", key + kDayMs}}}}}});
    DayResult day;
    try {
      // Inside the try, so that a stop during the pause takes the same path as one during a read.
      if (!first_day) pause(options);
      first_day = false;
      day = read_day(i, read, filters, count, page_size, options);
    } catch (const std::exception& e) {
      if (stop_asked(options)) {
        // The days already read keep what they queued; the rest is read again next run.
        _log_integration("Busca SISREG interrompida antes do fim; os dias restantes serao lidos na proxima rodada.", i);
        totals["error"] = SISREG_RUN_STOPPED;
        return totals;
      }
      failed_days.push_back(day_label(key) + ": " + e.what());
      continue;
    }
    // Reached only by a day read in full; a failed day adds nothing to the counters and is not
    // counted twice when a later run reads it.
    add(totals, "read", day.read);
    add(totals, "ibge_blocked", day.ibge_blocked);
    add(totals, "ignored", day.ignored);
    for (const auto& k : day.order) {
      if (totals["queued"].get<long long>() >= max_queued) break;
      add(totals, own_step([&] { return _process_sisreg_hit_group(integration, day.groups[k]); }));
    }
  }
  if (!failed_days.empty()) {
    std::string error = "Dias SISREG nao lidos nesta rodada (serao repetidos): ";
    for (size_t k = 0; k < failed_days.size(); ++k) error += (k ? "; " : "") + failed_days[k];
    totals["error"] = error;
  }
  return totals;
}

}  // namespace quorvel::messaging
