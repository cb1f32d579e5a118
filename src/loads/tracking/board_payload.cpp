/*
 * Builds the load board's JSON answer from the run tables, the client tables and the fallback
 * rows. quorvel_payload drives it: it finds the eligible bases, checks for open runs, reads the
 * newest run per task with its client counts and the newest client rows, then hands everything to
 * board() for rendering. The steps share two JSON objects changed in place: `latest`, from task
 * key to run, and `counts`, from run id as text to four counters. Positive ids are stored runs,
 * negative ones are summaries made up here from client rows. Rows are normalised before they are
 * counted, and the PBF summary comes after the general reconcile because it works on that result.
 */
#include "loads/tracking/board_payload.hpp"

#include <algorithm>
#include <cstdio>
#include <regex>

#include "db/error_text.hpp"
#include "db/identifiers.hpp"
#include "db/query.hpp"
#include "db/scope.hpp"
#include "loads/tracking/board_html.hpp"
#include "loads/tracking/control_fallback.hpp"
#include "loads/tracking/board_texts.hpp"
#include "loads/tracking/runs.hpp"
#include "pec/client_settings.hpp"
#include "platform/log.hpp"
#include "settings/run_recovery.hpp"

namespace quorvel::loads {

namespace {

// Null and missing values both end up as "", so an emptiness test on the result works for a field
// of whatever type; a number gives its digits, so 12 becomes "12".
std::string text_of(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Reads an id or a count that may come as a number or as text. Decimals are cut (12.9 gives 12)
// and text goes through stoll, so "12" gives 12. Null, empty or unreadable text gives 0, which the
// callers take as "no stored run" when the value is an id.
long long whole(const json& v) {
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  if (v.is_string() && !v.get<std::string>().empty()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
    }
  }
  return 0;
}

// An empty set gives an empty array, not null, so the SQL that unpacks the parameter with
// jsonb_array_elements_text still gets an array and matches no base.
json as_list(const std::set<std::string>& values) {
  json list = json::array();
  for (const auto& v : values) list.push_back(v);
  return list;
}

std::string local_now(const Clock& clock) {
  const LocalTime l = to_local(clock.current(), clock.zone);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", l.day, l.month, l.year, l.hour, l.minute, l.second);
  return buf;
}

// Ranks a run or client row by its last sign of life: updated_at, else finished_at, else
// started_at. A later field is tried when the one before is empty, not when it fails to parse.
// With no readable time the score is 0, so the row ranks as the oldest.
double sort_value(const json& row, const Clock& clock) {
  json v = row.value("updated_at", json(nullptr));
  if (text_of(v).empty()) v = row.value("finished_at", json(nullptr));
  if (text_of(v).empty()) v = row.value("started_at", json(nullptr));
  auto t = quorvel_parse_datetime(v, clock);
  return t ? epoch_seconds(t->at) : 0.0;
}

// Tallies a group of client rows and finds its most recent one. Every row lands in exactly one
// bucket, so the four counts add up to the group's size. `best` points into the caller's rows and
// stays null for an empty group, which is why the callers leave before this when there are no
// rows.
json count_rows(const std::vector<const json*>& group, const json*& best, const Clock& clock) {
  json counts{{"success", 0}, {"error", 0}, {"ignored", 0}, {"running", 0}};
  best = nullptr;
  double best_score = 0;
  for (const json* row : group) {
    const std::string b = quorvel_count_bucket(row->value("status", json(nullptr)));
    counts[b] = counts[b].get<long long>() + 1;
    const double score = sort_value(*row, clock);
    // The first row is taken even with a score of 0, so a non-empty group has a `best` even when
    // no time is readable. The strict comparison keeps the earlier row on a tie.
    if (!best || score > best_score) {
      best = row;
      best_score = score;
    }
  }
  return counts;
}

// The summary fields a group of client rows gives a run record.
void summarise(json& run, const std::vector<const json*>& group, const json& best, const json& task_counts,
               const Clock& clock) {
  std::vector<json> rows;
  for (const json* r : group) rows.push_back(*r);
  auto first = quorvel_min_datetime(rows, "started_at", clock);
  run["started_at"] = first ? json(to_iso(first->at)) : best.value("started_at", json(nullptr));
  // One client still running keeps the whole run open, so no end time is shown even if the others
  // have finished.
  if (task_counts["running"].get<long long>() > 0) {
    run["finished_at"] = nullptr;
  } else {
    auto last = quorvel_max_datetime(rows, {"finished_at", "updated_at"}, clock);
    run["finished_at"] = last ? json(to_iso(last->at)) : best.value("finished_at", json(nullptr));
  }
  // This is the sum of the clients' own durations, not the span of the run: two clients that took
  // 60 seconds side by side give 120.
  long long total = 0;
  for (const auto& r : rows) total += quorvel_client_duration_seconds(r, clock);
  run["total_duration_seconds"] = total;
}

// The latest client row of task `task_sql` and base `base_sql` (without its
// leading underscores), among the bases of the JSON array `variants_param`:
// the row of the latest run (by its start, then its number), then the row
// written last. Read through the indexes whatever the runs stored: the
// row of the highest run number tells the earliest start the latest row's
// run can have, and only the runs started since then are looked at.
std::string latest_client_row_sql(const std::string& task_sql, const std::string& base_sql,
                                  const std::string& variants_param) {
  // The arguments are pasted in as SQL expressions, such as a column or a "$2" placeholder, never
  // as values. Trimming the underscores makes "_x" and "x" the same client, while the IN test
  // still requires the stored spelling to be one of the given variants.
  const auto of_pair = [&](const std::string& c) {
    return c + ".tarefa = " + task_sql + " AND ltrim(" + c + ".base, '_') = " + base_sql + " AND " + c +
           ".base IN (SELECT jsonb_array_elements_text(" + variants_param + "::jsonb))";
  };
  // If the pair has no client row, the inner SELECT yields null, the comparison holds for no run
  // and nothing is returned. With several rows for one client in the same run, updated_at and then
  // the row id decide.
  return "SELECT c.id_execucao, c.tarefa, e.periodo, c.base, c.nome, c.status, c.message, c.detalhes, c.started_at, "
         "c.finished_at, c.updated_at FROM public.carga_quorvel_execucoes e JOIN public.carga_quorvel_clientes c ON "
         "c.id_execucao = e.id_execucao AND " + of_pair("c") + " WHERE e.started_at >= (SELECT e1.started_at FROM "
         "public.carga_quorvel_clientes c1 JOIN public.carga_quorvel_execucoes e1 ON e1.id_execucao = c1.id_execucao "
         "WHERE " + of_pair("c1") + " ORDER BY c1.id_execucao DESC LIMIT 1) ORDER BY e.started_at DESC, "
         "e.id_execucao DESC, c.updated_at DESC, c.id_cliente_execucao DESC LIMIT 1";
}

json board(const std::vector<TrackingTask>& tasks, const json& latest, const json& counts,
           const std::vector<json>& rows, const json& load_error, const ManualBlock& block, const Clock& clock) {
  // `status` stays true even when `load_error` is filled, so the page tells a failed read by the
  // latter. `client_count` is the number of rows handed in, after any cut to the display limit.
  // `open_runs` is null when the open runs could not be read, and an empty array when the read
  // worked and found none.
  return json{{"status", true},
              {"last_read", local_now(clock)},
              {"task_cards_html", quorvel_render_task_cards(tasks, latest, counts, clock)},
              {"client_rows_html", quorvel_render_client_rows(rows, tasks, clock)},
              {"client_count", rows.size()},
              {"load_error", load_error},
              {"manual_blocked", block.blocked},
              {"manual_block_message", block.message},
              // The board follows a load it started until its run is no longer among these.
              {"open_runs", block.open_runs ? json(*block.open_runs) : json(nullptr)}};
}

}  // namespace

// Turns a label made for HTML into plain text for messages. "&amp;amp;" is decoded last, so
// "&amp;lt;" becomes the text "&lt;" and is not decoded a second time into "<". Tags are removed
// after the decoding.
std::string plain_label(const std::string& html) {
  static const std::vector<std::pair<std::string, std::string>> entities{
      {"&ccedil;", "ç"}, {"&atilde;", "ã"}, {"&otilde;", "õ"}, {"&aacute;", "á"}, {"&eacute;", "é"},
      {"&iacute;", "í"}, {"&oacute;", "ó"}, {"&uacute;", "ú"}, {"&Uacute;", "Ú"}, {"&acirc;", "â"},
      {"&ecirc;", "ê"},  {"&ocirc;", "ô"},  {"&lt;", "<"},     {"&gt;", ">"},     {"&quot;", "\""},
      {"&#x27;", "'"},   {"&amp;", "&"}};
  std::string out = html;
  for (const auto& [from, to] : entities)
    for (size_t p; (p = out.find(from)) != std::string::npos;) out.replace(p, from.size(), to);
  static const std::regex tags("<[^>]+>");
  return std::regex_replace(out, tags, "");
}

// Returns the spellings a client's base may be stored under and the number of distinct eligible
// bases. The two differ: a suffix "_x" puts both "_x" and "x" in the set but counts once. Without
// the client table the count is 0, and quorvel_payload then returns an empty board.
std::pair<std::set<std::string>, long long> quorvel_active_esus_client_bases() {
  if (!db::table_exists("cd_clientes")) return {{}, 0};
  const db::Rows rows = db::fetch_all(
      "SELECT base FROM public.cd_clientes WHERE ativo IS TRUE AND COALESCE(TRIM(alias), '') <> 'admin' "
      "AND COALESCE(TRIM(base), '') <> 'admin' AND COALESCE(id_cliente, 0) <> 1");
  std::vector<std::string> bases;
  for (const auto& r : rows) bases.push_back(text_of(r.value("base", json(nullptr))));
  const auto active = pec::active_esus_bases(bases);
  std::set<std::string> eligible, variants;
  for (const auto& b : bases) {
    std::string suffix;
    try {
      suffix = db::safe_base_suffix(b);
    } catch (...) {
      // A base name that safe_base_suffix refuses leaves out that client alone; without the catch
      // one bad row would fail the whole board.
      continue;
    }
    if (active.count(suffix)) eligible.insert(suffix);
  }
  for (const auto& s : eligible) {
    variants.insert(s);
    // Runs may have stored the base without its leading underscores, and the client queries
    // compare with this set by exact spelling, so both forms must be in it.
    variants.insert(s.substr(s.find_first_not_of('_')));
  }
  return {variants, static_cast<long long>(eligible.size())};
}

ManualBlock quorvel_manual_block_state(const Clock& clock) {
  db::Rows rows;
  try {
    // An open run blocks for as long as its load lives, however long it has
    // been silent: only the one judgement of its process tells it ended.
    rows = detail::board_read(
        "SELECT e.id_execucao, e.tarefa, e.status, e.started_at, e.message, (SELECT count(*) FROM "
        "public.carga_quorvel_clientes c WHERE c.id_execucao = e.id_execucao AND c.status IN ('running', 'pending')) "
        "AS active_clients FROM public.carga_quorvel_execucoes e WHERE (e.status = 'running' OR EXISTS (SELECT 1 FROM "
        "public.carga_quorvel_clientes c WHERE c.id_execucao = e.id_execucao AND c.status IN ('running', 'pending'))) "
        "AND NOT " + settings::ended_run_sql("e") + " ORDER BY e.started_at DESC, e.id_execucao DESC");
  } catch (const std::exception& e) {
    // A broken check neither fails the board nor blocks manual loads; the
    // own database that cannot be used now is told by the process's outage
    // notice alone.
    if (!db::put_off_by_outage(e))
      log::error_with_trace(*log::channel("app.routes"), e, "Falha ao verificar bloqueio por carga em andamento.");
    // Leaves `open_runs` unset, which the page receives as null and can tell apart from "no open
    // run".
    return {};
  }
  ManualBlock block;
  // Must come before the early return for no rows: it makes a successful read without open runs an
  // empty list instead of an unset one.
  block.open_runs.emplace();
  for (const auto& r : rows) block.open_runs->push_back(whole(r.value("id_execucao", json(nullptr))));
  if (rows.empty()) return block;
  // The query sorts by start, newest first, so the message speaks of the run started last, while
  // `open_runs` lists them all.
  const db::Row* row = &rows.front();
  const std::string task = text_of(row->value("tarefa", json(nullptr)));
  std::string label;
  for (const auto& t : quorvel_tasks())
    if (t.key == task) label = t.label;
  // A task that is not configured is shown by its key, and a run without a task by the generic
  // word.
  if (label.empty()) label = task.empty() ? "carga" : task;
  const long long active = whole(row->value("active_clients", json(nullptr)));
  // The count takes in clients that are running as well as those pending. With 3 of them the
  // message reads "... com 3 cliente(s) pendente(s). Início: ..."; with 0 the whole phrase is
  // dropped.
  const std::string pending = active != 0 ? " com " + std::to_string(active) + " cliente(s) pendente(s)" : "";
  block.blocked = true;
  block.message = "Aguarde a carga em andamento terminar: " + plain_label(label) + pending + ". Início: " +
                  quorvel_format_datetime(row->value("started_at", json(nullptr)), clock) + ".";
  return block;
}

// Case and outer blanks are ignored, so " Partial " counts as an error. An empty, null or unknown
// status counts as running, and through summarise that keeps the run's end time empty.
std::string quorvel_count_bucket(const json& status) {
  std::string s = text_of(status);
  const size_t a = s.find_first_not_of(" \t\r\n");
  s = a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of accented UTF-8 text can be where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "success") return "success";
  if (s == "error" || s == "partial") return "error";
  if (s == "ignored" || s == "skipped") return "ignored";
  return "running";
}

// Brings each task's entry in `latest` into line with its client rows. A stored run that has
// counts keeps its data and gets only its status worked out again. Otherwise the rows may replace
// it with a summary run under a negative id, whose counts are added to `counts`. Tasks without
// client rows are left alone.
void quorvel_reconcile_latest_from_client_rows(json& latest, json& counts, const std::vector<json>& client_rows,
                                               const Clock& clock) {
  const auto tasks = quorvel_tasks();
  for (size_t index = 0; index < tasks.size(); ++index) {
    const std::string& key = tasks[index].key;
    std::vector<const json*> group;
    for (const auto& r : client_rows)
      if (text_of(r.value("tarefa", json(nullptr))) == key) group.push_back(&r);
    if (group.empty()) continue;
    json current = latest.contains(key) ? latest[key] : json(nullptr);
    const bool has_current = current.is_object() && !current.empty();
    const long long current_id = has_current ? whole(current.value("id_execucao", json(nullptr))) : 0;
    if (current_id > 0 && counts.contains(std::to_string(current_id))) {
      latest[key]["status"] = quorvel_effective_run_status(current, counts[std::to_string(current_id)], clock);
      continue;
    }
    const json* best = nullptr;
    const json task_counts = count_rows(group, best, clock);
    const double current_score = has_current ? sort_value(current, clock) : 0;
    const double best_score = sort_value(*best, clock);
    const std::string current_status = has_current ? text_of(current.value("status", json(nullptr))) : "";
    const std::string counted = quorvel_status_from_counts(task_counts);
    // The rows win when there is no run, or when their newest time is the same as or later than
    // the run's: rows at 10:05 replace a run last seen at 10:00. An older group also wins over an
    // ignored or skipped run if its own outcome is something else, so a skipped attempt does not
    // hide a real result.
    const bool replace = current.is_null() || best_score >= current_score ||
                         ((current_status == "ignored" || current_status == "skipped") && !counted.empty() &&
                          counted != "ignored");
    if (!replace) continue;
    // The id comes from the task's position, so the first task gets -1 and the third -3. Being
    // negative, it differs between tasks and is kept apart from stored runs by the id > 0 tests.
    const long long synthetic_id = -static_cast<long long>(index + 1);
    json run{{"id_execucao", synthetic_id},
             {"tarefa", key},
             {"periodo", text_of(best->value("periodo", json(nullptr)))},
             {"status", counted}};
    summarise(run, group, *best, task_counts, clock);
    // The next allowed start is carried over from the replaced run, since the client rows are not
    // read for it.
    json ordered{{"id_execucao", run["id_execucao"]}, {"tarefa", key}, {"periodo", run["periodo"]},
                 {"status", counted}, {"started_at", run["started_at"]}, {"finished_at", run["finished_at"]},
                 {"next_allowed_at", has_current ? current.value("next_allowed_at", json(nullptr)) : json(nullptr)}};
    const std::string message = text_of(best->value("message", json(nullptr)));
    ordered["message"] = message.empty() ? "Controle local mais recente." : message;
    ordered["updated_at"] = best->value("updated_at", json(nullptr));
    ordered["total_duration_seconds"] = run["total_duration_seconds"];
    latest[key] = ordered;
    counts[std::to_string(synthetic_id)] = task_counts;
  }
}

// Rebuilds the PBF entry from its client rows when no stored run stands behind it. It starts from
// a copy of the current entry, so fields it does not set, such as next_allowed_at, survive.
void quorvel_apply_pbf_summary_from_rows(json& latest, json& counts, const std::vector<json>& client_rows,
                                         const Clock& clock) {
  std::vector<const json*> group;
  for (const auto& r : client_rows)
    if (text_of(r.value("tarefa", json(nullptr))) == "pbf_saude") group.push_back(&r);
  if (group.empty()) return;
  const json* best = nullptr;
  const json task_counts = count_rows(group, best, clock);
  json current = latest.contains("pbf_saude") && latest["pbf_saude"].is_object() ? latest["pbf_saude"] : json::object();
  long long exec_id = whole(current.value("id_execucao", json(nullptr)));
  // A missing id becomes -3, while a negative id set by the reconcile is kept, so its counts are
  // overwritten under the same key. A positive id means a stored run, which is left as it is.
  if (exec_id == 0) exec_id = -3;
  if (exec_id > 0) return;
  json run = current;
  run["id_execucao"] = exec_id;
  run["tarefa"] = "pbf_saude";
  std::string period = text_of(best->value("periodo", json(nullptr)));
  if (period.empty()) period = text_of(current.value("periodo", json(nullptr)));
  run["periodo"] = period;
  run["status"] = quorvel_status_from_counts(task_counts);
  summarise(run, group, *best, task_counts, clock);
  std::string message = text_of(best->value("message", json(nullptr)));
  if (message.empty()) message = text_of(current.value("message", json(nullptr)));
  run["message"] = message.empty() ? "Controle local PBF." : message;
  run["updated_at"] = best->value("updated_at", json(nullptr));
  latest["pbf_saude"] = run;
  counts[std::to_string(exec_id)] = task_counts;
}

namespace {

// A row's or a report detail's status, trimmed and in lower case.
std::string open_status(const json& value) {
  std::string status = text_of(value);
  const size_t a = status.find_first_not_of(" \t\r\n");
  status = a == std::string::npos ? "" : status.substr(a, status.find_last_not_of(" \t\r\n") - a + 1);
  for (auto& c : status) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return status;
}

}  // namespace

// Shows open rows as failed when their process has ended; it changes the copies in memory, not the
// database. Age plays no part: a row without the ended mark keeps its status however old it is.
void quorvel_normalize_stale_rows(std::vector<json>& rows, const Clock&) {
  for (auto& row : rows) {
    const bool ended = row.value(ENDED_PROCESS_FIELD, json(false)) == json(true);
    // The mark is internal and is removed from every row, including those left unchanged. A second
    // pass over the same rows therefore changes nothing.
    row.erase(ENDED_PROCESS_FIELD);
    const std::string status = open_status(row.value("status", json(nullptr)));
    if ((status != "running" && status != "pending") || !ended) continue;
    const char* shown = ENDED_PROCESS_DISPLAY_MESSAGE;
    const json updated = row.value("updated_at", json(nullptr));
    // The last update is the best known moment of the end, so it is preferred over a stored
    // finished_at.
    const json finish = text_of(updated).empty() ? row.value("finished_at", json(nullptr)) : updated;
    row["status"] = "error";
    row["message"] = shown;
    row["finished_at"] = finish;
    if (row.contains("detalhes") && row["detalhes"].is_object()) {
      json details = json::object();
      // Reports inside the row are closed the same way, or the row would say error while its flags
      // still showed work going on. Finished reports and entries that are not objects are copied
      // unchanged.
      for (const auto& [k, v] : row["detalhes"].items()) {
        json copy = v;
        if (v.is_object()) {
          const std::string s = open_status(v.value("status", json(nullptr)));
          if (s == "running" || s == "pending") {
            copy["status"] = "error";
            copy["message"] = shown;
            copy["finished_at"] = text_of(updated).empty() ? v.value("finished_at", json(nullptr)) : updated;
          }
        }
        details[k] = copy;
      }
      row["detalhes"] = details;
    }
  }
}

json quorvel_payload(const Clock& clock) {
  const auto tasks = quorvel_tasks();
  // These are declared before the try so that, after a failure, the board is still built from what
  // had been read up to then.
  ManualBlock block;
  json latest = json::object();
  // Each task gets a null entry, so the later lookups by task key find one even when the task has
  // never run.
  for (const auto& t : tasks) latest[t.key] = nullptr;
  json counts = json::object();
  std::vector<json> rows;
  json load_error = nullptr;
  try {
    const auto [variants, eligible] = quorvel_active_esus_client_bases();
    block = quorvel_manual_block_state(clock);
    // The block state is read before this exit, so even an empty board tells the user that a load
    // is in progress.
    if (eligible <= 0 || !db::table_exists("carga_quorvel_execucoes") || !db::table_exists("carga_quorvel_clientes"))
      return board(tasks, latest, counts, {}, nullptr, block, clock);
    json keys = json::array();
    for (const auto& t : tasks) keys.push_back(t.key);
    for (const auto& r : detail::board_read(
             "SELECT r.id_execucao, r.tarefa, r.periodo, r.status, r.started_at, r.finished_at, r.next_allowed_at, "
             "r.pid, r.message, r.updated_at, " + settings::ended_run_sql("r") + " AS ended FROM "
             "jsonb_array_elements_text($1::jsonb) AS t(k) CROSS JOIN LATERAL (SELECT e.* FROM "
             "public.carga_quorvel_execucoes e WHERE e.tarefa = t.k ORDER BY e.started_at DESC, e.id_execucao DESC "
             "LIMIT 1) r ORDER BY r.tarefa",
             {db::Param::from_json(keys)})) {
      std::vector<json> run{r};
      run[0].erase("ended");
      // a run whose process has ended is shown as interrupted until its close is written
      if (r.value("ended", json(false)) == json(true)) {
        run[0][ENDED_PROCESS_FIELD] = true;
        quorvel_normalize_stale_rows(run, clock);
      }
      latest[text_of(r.value("tarefa", json(nullptr)))] = run[0];
    }
    json ids = json::array();
    for (const auto& t : tasks)
      if (latest[t.key].is_object() && !text_of(latest[t.key].value("id_execucao", json(nullptr))).empty())
        ids.push_back(whole(latest[t.key]["id_execucao"]));
    const json variant_list = as_list(variants);
    // When no task has a stored run, neither counts nor client rows are read here, and the board
    // rests on the fallback rows alone.
    if (!ids.empty()) {
      // Counts the clients of the runs shown, limited to the eligible bases. An open client whose
      // run has ended counts as an error that stopped at its last update: started 10:00:00 and
      // last updated 10:05:00, it adds 300 seconds. A client still running is timed up to now, and
      // a pending one adds 0. A run with no matching client gives no row, so it gets no entry in
      // `counts`.
      for (const auto& r : detail::board_read(
               "WITH judged AS (SELECT e.id_execucao, " + settings::ended_run_sql("e") + " AS ended FROM "
               "public.carga_quorvel_execucoes e WHERE e.id_execucao IN (SELECT "
               "jsonb_array_elements_text($1::jsonb)::bigint)), c AS (SELECT cl.*, (cl.status IN ('running', "
               "'pending') AND COALESCE(judged.ended, FALSE)) AS stale FROM public.carga_quorvel_clientes cl LEFT JOIN "
               "judged ON judged.id_execucao = cl.id_execucao WHERE cl.id_execucao IN (SELECT "
               "jsonb_array_elements_text($1::jsonb)::bigint) AND cl.base IN (SELECT "
               "jsonb_array_elements_text($2::jsonb))), "
               "e AS (SELECT *, CASE WHEN stale THEN 'error' ELSE status END AS est, CASE WHEN stale THEN updated_at "
               "WHEN status IN ('running', 'pending') THEN NULL ELSE COALESCE(finished_at, updated_at) END AS eend "
               "FROM c) SELECT id_execucao, count(*) FILTER (WHERE est = 'success') AS success, count(*) FILTER "
               "(WHERE est IN ('error', 'partial')) AS error, count(*) FILTER (WHERE est IN ('ignored', 'skipped')) "
               "AS ignored, count(*) FILTER (WHERE est IN ('running', 'pending')) AS running, min(started_at) AS "
               "active_started_at, max(updated_at) AS active_updated_at, max(eend) AS active_finished_at, "
               "COALESCE(round(sum(CASE WHEN started_at IS NULL OR est = 'pending' THEN 0 ELSE GREATEST(0, "
               "EXTRACT(EPOCH FROM (COALESCE(eend, now()) - started_at))) END)), 0)::bigint AS "
               "active_duration_seconds FROM e GROUP BY id_execucao",
               {db::Param::from_json(ids), db::Param::from_json(variant_list)})) {
        const long long id = whole(r["id_execucao"]);
        const json record{{"success", whole(r["success"])}, {"error", whole(r["error"])},
                          {"ignored", whole(r["ignored"])}, {"running", whole(r["running"])}};
        counts[std::to_string(id)] = record;
        for (const auto& t : tasks) {
          json& run = latest[t.key];
          if (!run.is_object() || whole(run["id_execucao"]) != id) continue;
          // The run's own times give way to those of its eligible clients, so the card agrees with
          // the counts beside it.
          run["started_at"] = r["active_started_at"];
          run["finished_at"] = record["running"].get<long long>() > 0 ? json(nullptr) : r["active_finished_at"];
          run["updated_at"] = r["active_updated_at"];
          run["total_duration_seconds"] = whole(r["active_duration_seconds"]);
        }
      }
      for (auto& r : detail::board_read(
               detail::latest_client_rows_sql(),
               {db::Param::from_json(keys), db::Param::from_json(variant_list)}))
        rows.push_back(std::move(r));
    }
    std::set<std::pair<std::string, std::string>> existing;
    for (const auto& r : rows)
      existing.insert({text_of(r.value("tarefa", json(nullptr))), text_of(r.value("base", json(nullptr)))});
    // Leaves room for one row per eligible base and task: 40 bases and 3 tasks give 120, unless
    // the display limit is larger.
    const long long fallback_limit =
        std::max<long long>(BOARD_CLIENT_ROWS, eligible * static_cast<long long>(tasks.size()));
    auto fallback = quorvel_control_fallback_rows(existing, fallback_limit, variants, clock);
    if (!fallback.empty()) {
      for (auto& r : fallback) rows.push_back(std::move(r));
      quorvel_normalize_stale_rows(rows, clock);
      // The fallback rows were appended at the end, so the merged list is put in order of time,
      // newest first. Without them the order of the SQL, running and error first, is kept.
      std::stable_sort(rows.begin(), rows.end(),
                       [&](const json& a, const json& b) { return sort_value(a, clock) > sort_value(b, clock); });
    } else {
      quorvel_normalize_stale_rows(rows, clock);
    }
    // Copied before the cut, so the summaries count clients beyond those the table shows.
    const std::vector<json> all_rows = rows;
    if (rows.size() > BOARD_CLIENT_ROWS) rows.resize(BOARD_CLIENT_ROWS);
    quorvel_reconcile_latest_from_client_rows(latest, counts, all_rows, clock);
    quorvel_apply_pbf_summary_from_rows(latest, counts, all_rows, clock);
    // The status each run is shown with.
    std::vector<json> without_clients;
    for (const auto& t : tasks) {
      json& run = latest[t.key];
      if (!run.is_object()) continue;
      const long long id = whole(run.value("id_execucao", json(nullptr)));
      const std::string key = std::to_string(id);
      const json run_counts = id > 0 && counts.contains(key) ? counts[key] : json(nullptr);
      long long counted = 0;
      if (run_counts.is_object())
        for (const char* k : {"success", "error", "ignored", "running"}) counted += whole(run_counts[k]);
      // Stored runs with counted clients take their status from those counts. Summary runs have
      // negative ids, so they skip both branches and keep the status they were built with.
      if (counted > 0) {
        run["status"] = quorvel_effective_run_status(run, run_counts, clock);
      } else if (id > 0) {
        without_clients.push_back(run);
        quorvel_normalize_stale_rows(without_clients, clock);
        run = without_clients.back();
      }
    }
  } catch (const std::exception& e) {
    load_error = run_failure_text(e, "Quadro de cargas nao lido");
  }
  return board(tasks, latest, counts, rows, load_error, block, clock);
}

namespace detail {

// Expects the task keys as $1 and the base variants as $2, both JSON arrays. The DISTINCT on
// trimmed bases gives one row per task and client even when both "_x" and "x" are listed, and
// pairs without a row drop out of the lateral join. The limit cuts after the sort, so running,
// error and ignored rows are kept ahead of the rest. The ended mark is taken from the row's run
// and is what quorvel_normalize_stale_rows looks for.
std::string latest_client_rows_sql() {
  return "SELECT r.id_execucao, r.tarefa, r.periodo, r.base, r.nome, r.status, r.message, r.detalhes, "
         "r.started_at, r.finished_at, r.updated_at, " + settings::ended_run_sql("e") + " AS " +
               ENDED_PROCESS_FIELD + " FROM (SELECT DISTINCT k FROM jsonb_array_elements_text($1::jsonb) AS k) AS t "
         "CROSS JOIN (SELECT DISTINCT ltrim(v, '_') AS b FROM jsonb_array_elements_text($2::jsonb) AS v) AS b "
         "CROSS JOIN LATERAL (" + latest_client_row_sql("t.k", "b.b", "$2") + ") AS r "
         "JOIN public.carga_quorvel_execucoes e ON e.id_execucao = r.id_execucao "
         "ORDER BY CASE r.status WHEN 'running' THEN 0 WHEN 'error' THEN 1 WHEN 'ignored' THEN 2 "
         "ELSE 3 END, r.updated_at DESC, r.nome ASC LIMIT 500";
}

// The board's reads, each with no JIT compile: a compile costs about half a
// second on every call (a page's plans are made anew each time), far more
// than these reads take, and an estimate can cross the server's thresholds
// as the history grows whatever the statement's shape.
db::Rows board_read(const std::string& sql, const db::Params& params) {
  db::Rows rows;
  db::cursor([&](db::Cursor& cur) {
    // SET LOCAL lasts until the transaction ends, so it has to go through the same cursor, ahead
    // of the query; later work on the connection keeps its own setting.
    cur.execute("SET LOCAL jit = off");
    cur.execute(sql, params);
    rows = cur.fetchall();
  });
  return rows;
}

}  // namespace detail

}  // namespace quorvel::loads
