/*
 * Turns the JSON records of runs and client rows into the HTML fragments of the tracking board.
 * Two functions build the large pieces: quorvel_render_task_cards joins each task to its latest
 * run and that run's counts, and quorvel_render_client_rows writes one table row per record and
 * calls quorvel_render_flags for its report badges. The flags come from the decoded "detalhes"
 * object, from which the helpers derive status, phase and duration. Values read from records pass
 * through h before they are joined, while task and status labels go in as ready markup. Nothing is
 * kept between calls except constant tables and patterns built on first use.
 */
#include "loads/tracking/board_html.hpp"

#include "indicators/engine/catalogue.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <regex>
#include <set>

#include "platform/json.hpp"
#include "platform/templates.hpp"
#include "settings/periods.hpp"

namespace quorvel::loads {

namespace {

// Strings are returned without JSON quotes and null becomes empty, so callers can test for
// "missing" with empty(). Other types are dumped: 5 gives "5" and true gives "true".
std::string text_of(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// A record that is not an object, a missing key and a null value all give the same empty string.
std::string field(const json& record, const char* key) {
  return record.is_object() ? text_of(record.value(key, json(nullptr))) : "";
}

std::string h(const std::string& text) { return templates::html_escape(text); }

// The indicator reports of the manual generation with their short labels,
// the overall dashboard last.
const std::vector<std::pair<std::string, std::string>>& indicator_flags() {
  // Built once on first use and then shared by reference. The order is that of the catalogue, and
  // special_team_report selects by position in this list, so a change of order or a new entry
  // there shifts its selection.
  static const std::vector<std::pair<std::string, std::string>> flags = [] {
    std::vector<std::pair<std::string, std::string>> v;
    for (const auto& [report, label] : indicators::MANUAL_REPORT_LABELS()) {
      // "fiscal" is the single flag of the task tarnel_360 (see quorvel_flag_config), and "geral"
      // is held back here so that it can be appended after the loop.
      if (report == "geral" || report == "fiscal") continue;
      v.emplace_back(report, report == "cad_acomp" ? "Vinc. acomp." : label);
    }
    v.emplace_back("geral", "Geral");
    return v;
  }();
  return flags;
}

// The riverside, prison and street-team reports (the special reports, R1 and
// the four integral follow-ups): left out of a row whose load plan did not ask for them.
bool special_team_report(const std::string& key) {
  // The set is positions 18 to 37 of indicator_flags(), counted after "geral" and "fiscal" were
  // taken out. The list must therefore hold at least 38 entries, and these twenty reports must
  // stay together at that place.
  static const std::set<std::string> keys = [] {
    std::set<std::string> s;
    const auto& all = indicator_flags();
    for (size_t i = 18; i < 38; ++i) s.insert(all[i].first);
    return s;
  }();
  return keys.count(key) > 0;
}

// NFKD splits an accented letter into its base letter and combining marks; the loop then drops
// every byte of 128 or more, which removes the marks and keeps the base. "Geração" becomes
// "geracao". If ICU reports an error the original text is filtered instead, and accented letters
// vanish whole: "geração" would give "gerao".
std::string ascii_folded_lower(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  std::string utf8 = text;
  if (U_SUCCESS(status)) {
    icu::UnicodeString decomposed = nfkd->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_SUCCESS(status)) {
      utf8.clear();
      decomposed.toUTF8String(utf8);
    }
  }
  std::string out;
  for (unsigned char c : utf8)
    if (c < 128) out.push_back(static_cast<char>(std::tolower(c)));
  return out;
}

std::string detail_text(const json& detail, const char* key) { return field(detail, key); }

}  // namespace

// The exported form of text_of plus escaping, for JSON values that go straight into markup.
std::string html_text(const json& value) { return h(text_of(value)); }

// Pairs of report key and label, in display order; the key is also the one looked up in the
// decoded details. A task without report flags gets an empty list, which quorvel_render_flags
// shows as a dash.
std::vector<std::pair<std::string, std::string>> quorvel_flag_config(const std::string& task_key) {
  if (task_key == "orvalis360") return indicator_flags();
  if (task_key == "tarnel_360") return {{"fiscal", "Fiscal"}};
  if (task_key == "pbf_saude") return {{"pbf_saude", "PBF"}};
  return {};
}

// Details may arrive as an object or as a string holding one. Whatever is neither, including
// arrays, null and text that does not parse, becomes an empty object, so callers can use
// contains() and items() without checking the type; the catch keeps a parse error from ending the
// rendering.
json quorvel_decode_details(const json& value) {
  if (value.is_object()) return value;
  if (value.is_string()) {
    try {
      json parsed = quorvel::json::parse_or_throw(value.get<std::string>());
      if (parsed.is_object()) return parsed;
    } catch (...) {
    }
  }
  return json::object();
}

// Tells whether a report's data exist while its summary is still due. A finished status such as
// "success" or "error" rules it out first, whatever the phase or message says.
bool quorvel_flag_awaiting_summary(const json& detail) {
  if (!detail.is_object()) return false;
  const std::string status = detail_text(detail, "status");
  if (status != "pending" && status != "running") return false;
  if (detail_text(detail, "phase") == "awaiting_summary") return true;
  // The message is the second source when the phase does not say so. It is compared in folded
  // form, so "Resumo local aguardando geração" matches this unaccented, lower-case pattern.
  static const std::regex pattern("resumo local aguardando (?:geracao|validacao)\\b");
  return std::regex_search(ascii_folded_lower(detail_text(detail, "message")), pattern);
}

// Tries the sources in order: a numeric duration_seconds, then for a report awaiting its summary
// the time told in the message or its timestamps, then the start and finish of an ordinary report.
// An empty result means no duration is shown, which lets callers test with empty() instead of
// comparing with "-".
std::string quorvel_report_duration_label(const json& detail, const Clock& clock) {
  if (!detail.is_object()) return "";
  if (detail.contains("duration_seconds") && detail["duration_seconds"].is_number())
    return quorvel_format_seconds(detail["duration_seconds"]);
  if (quorvel_flag_awaiting_summary(detail)) {
    // Hours and minutes are optional, but the seconds and the closing semicolon are required. A
    // message with "processado em 1h 2m 5s;" yields 3600 + 120 + 5 = 3725 seconds.
    static const std::regex spent("\\bprocessado em\\s+((?:\\d+h\\s+)?(?:\\d+m\\s+)?\\d+s)\\s*;", std::regex::icase);
    const std::string message = detail_text(detail, "message");
    std::smatch m;
    if (std::regex_search(message, m, spent)) {
      std::string part = m[1];
      // The search above ignores case but the unit pattern below does not, so the letters are
      // lowered first; otherwise "2M" would add nothing to the total.
      for (auto& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      static const std::regex unit("(\\d+)([hms])");
      long long total = 0;
      for (auto it = std::sregex_iterator(part.begin(), part.end(), unit); it != std::sregex_iterator(); ++it) {
        const long long n = std::stoll((*it)[1]);
        const char u = (*it)[2].str()[0];
        total += n * (u == 'h' ? 3600 : u == 'm' ? 60 : 1);
      }
      return quorvel_format_seconds(json(total));
    }
    const std::string finished = detail_text(detail, "finished_at");
    // Without a time in the message, the span runs from started_at to finished_at, or to
    // updated_at while no finish is recorded. Either end failing to parse gives no label, and an
    // end before the start counts as 0 seconds.
    auto start = quorvel_parse_datetime(detail.value("started_at", json(nullptr)), clock);
    auto end = quorvel_parse_datetime(finished.empty() ? detail.value("updated_at", json(nullptr))
                                                        : detail.value("finished_at", json(nullptr)),
                                      clock);
    if (!start || !end) return "";
    return quorvel_format_seconds(json(std::max(0.0, std::chrono::duration<double>(end->at - start->at).count())));
  }
  const std::string status = detail_text(detail, "status");
  json start = nullptr;
  // A non-empty text proves that the key exists, which the const operator[] needs. Only a running
  // report may use updated_at in place of a missing start.
  if (!detail_text(detail, "started_at").empty()) start = detail["started_at"];
  else if (status == "running") start = detail.value("updated_at", json(nullptr));
  if (start.is_null()) return "";
  const json end = detail.value("finished_at", json(nullptr));
  // A report that is not running needs a recorded finish; without one no duration is given. A
  // running report goes on with an empty end, together with the clock.
  if (status != "running" && text_of(end).empty()) return "";
  const std::string d = quorvel_format_duration(start, end, clock);
  return d == "-" ? "" : d;
}

// A status outside the table gets the look of a pending one. "awaiting_summary" is not a stored
// status but the one quorvel_render_flags sets; it carries the success class plus its own, so it
// can be styled apart.
std::string quorvel_flag_class(const std::string& status) {
  static const std::map<std::string, std::string> t{{"success", "quorvel-flag-success"},
                                                    {"error", "quorvel-flag-error"},
                                                    {"running", "quorvel-flag-running"},
                                                    {"ignored", "quorvel-flag-muted"},
                                                    {"skipped", "quorvel-flag-muted"},
                                                    {"partial", "quorvel-flag-warning"},
                                                    {"pending", "quorvel-flag-pending"},
                                                    {"awaiting_summary", "quorvel-flag-success quorvel-flag-awaiting-summary"}};
  auto it = t.find(status);
  return it == t.end() ? "quorvel-flag-pending" : it->second;
}

namespace {

// Error, ignored, skipped and partial all end in the cross; the class from quorvel_flag_class is
// what tells them apart.
std::string flag_icon(const std::string& status) {
  if (status == "success" || status == "awaiting_summary") return "check";
  if (status == "running") return "spinner";
  if (status == "pending") return "minus";
  return "xmark";
}

}  // namespace

// A task key outside the table gets the marker "-" with the default class.
std::string quorvel_task_marker(const std::string& task_key) {
  static const std::map<std::string, std::pair<std::string, std::string>> t{
      {"orvalis360", {"OV", "quorvel-task-ov"}},         {"tarnel_360", {"FIS", "quorvel-task-fiscal"}},
      {"pbf_saude", {"PBF", "quorvel-task-pbf"}},        {"producao", {"PRD", "quorvel-task-producao"}},
      {"lotacoes_ativas", {"LOT", "quorvel-task-lotacoes"}}};
  auto it = t.find(task_key);
  const auto& [marker, css] = it == t.end() ? std::pair<std::string, std::string>{"-", "quorvel-task-default"} : it->second;
  return "<span class=\"quorvel-task-marker " + h(css) + "\">" + h(marker) + "</span>";
}

// The text shown for a run's period, not yet escaped. Surrounding blanks are cut and an empty
// value becomes "-"; after that only pbf_saude and lotacoes_ativas have a format of their own, and
// other tasks show the trimmed text.
std::string quorvel_period_label(const std::string& task_key, const json& value) {
  std::string text = text_of(value);
  const size_t a = text.find_first_not_of(" \t\r\n\f\v");
  text = a == std::string::npos ? "" : text.substr(a, text.find_last_not_of(" \t\r\n\f\v") - a + 1);
  if (text.empty()) return "-";
  if (task_key == "pbf_saude") return settings::vigencia_label(text);
  if (task_key == "lotacoes_ativas") {
    // One-digit months and days are accepted and padded on output: "2024-2-5" becomes
    // "05/02/2024". Text that is not such a date is returned as it came.
    static const std::regex date("^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})$");
    std::smatch m;
    if (!std::regex_match(text, m, date)) return text;
    const int y = std::stoi(m[1]), mo = std::stoi(m[2]), d = std::stoi(m[3]);
    if (mo < 1 || mo > 12 || d < 1) return text;
    // The range test above sets no upper limit for the day, since that depends on month and year.
    // The date is instead converted to a time and back, and if day or month return changed, the
    // stored text is shown rather than a different date.
    const LocalTime back = to_local(from_local(y, mo, d, 12, 0, 0, "UTC"), "UTC");
    if (back.day != d || back.month != mo) return text;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", d, mo, y);
    return buf;
  }
  return text;
}

// Builds one badge per configured report. client_row must be a JSON object, because value() throws
// on other types.
std::string quorvel_render_flags(const std::string& task_key, const json& client_row, const Clock& clock) {
  const auto config = quorvel_flag_config(task_key);
  if (config.empty()) return "<span class=\"text-muted\">-</span>";
  const json details = quorvel_decode_details(client_row.value("detalhes", json(nullptr)));
  // One entry with any of these four phases is enough to show that the row came from a load plan.
  // Only then does a missing special-team report mean "not asked for" and lose its badge; in rows
  // without a plan it stays, with the placeholder message.
  bool plan = false;
  for (const auto& [k, v] : details.items()) {
    (void)k;
    if (!v.is_object() || !v.contains("phase") || !v["phase"].is_string()) continue;
    const std::string p = v["phase"];
    if (p == "awaiting_summary" || p == "queued" || p == "raw" || p == "summary") plan = true;
  }
  const std::string client_status = field(client_row, "status");
  std::string out;
  for (const auto& [key, label] : config) {
    const bool has_detail = details.contains(key) && details[key].is_object();
    if (special_team_report(key) && plan && !has_detail) continue;
    // May be null or a non-object; quorvel_flag_awaiting_summary and quorvel_report_duration_label
    // both accept that and answer false and empty.
    const json detail = details.contains(key) ? details[key] : json(nullptr);
    std::string status, message;
    if (has_detail) {
      status = detail_text(detail, "status");
      if (status.empty()) status = "pending";
      message = detail_text(detail, "message");
    } else {
      // A report without an entry follows the client's row: ignored when the whole client was
      // ignored or skipped, otherwise pending.
      status = client_status == "ignored" || client_status == "skipped" ? "ignored" : "pending";
      message = "Etapa não solicitada ou sem registro nesta execução.";
    }
    const bool awaiting = quorvel_flag_awaiting_summary(detail);
    // Replaces the stored pending or running status, so the badge shows a check although the
    // report is not finished; the prefix in the message explains the difference in the tooltip.
    if (awaiting) {
      status = "awaiting_summary";
      message = "Dados gerados; resumo pendente. " + message;
    }
    std::string duration = quorvel_report_duration_label(detail, clock);
    // For this task the badge shows the time of the client's whole row instead of the report's
    // own. A pending client keeps the label computed above.
    if (task_key == "pbf_saude" && client_status != "pending") {
      duration = quorvel_format_duration(client_row.value("started_at", json(nullptr)),
                                         client_row.value("finished_at", json(nullptr)), clock);
      if (duration == "-") duration = "";
    }
    std::string title = message;
    if (!duration.empty()) title += (awaiting ? " | Tempo de geração dos dados: " : " | Tempo: ") + duration;
    // Set from the computed state, so a report recognised only by its message carries the same
    // phase value as one whose phase field says it.
    const std::string phase = awaiting ? "awaiting_summary" : has_detail ? detail_text(detail, "phase") : "";
    const std::string duration_span =
        duration.empty() ? "" : "<span class=\"quorvel-flag-duration\">" + h(duration) + "</span>";
    out += "<span class=\"" + h("quorvel-flag " + quorvel_flag_class(status)) + "\" data-quorvel-report=\"" + h(key) +
           "\" data-quorvel-phase=\"" + h(phase) + "\" title=\"" + h(title) + "\" aria-label=\"" +
           h(label + ": " + title) + "\"><i class=\"" + h("fa fa-" + flag_icon(status)) +
           "\"></i><span class=\"quorvel-flag-label\">" + h(label) + "</span>" + duration_span + "</span>";
  }
  return out;
}

namespace {

// Counts may be JSON numbers or decimal text. A missing key, an empty string or another type
// counts as 0, so a card can show its figure for a run without counts.
long long count_of(const json& counts, const char* key) {
  if (!counts.is_object() || !counts.contains(key)) return 0;
  const json& v = counts[key];
  if (v.is_number()) return v.get<long long>();
  if (v.is_string() && !v.get<std::string>().empty()) return std::stoll(v.get<std::string>());
  return 0;
}

// Reads the id by the same rules as count_of; 0 stands for no usable id.
long long run_id_of(const json& run) {
  if (!run.is_object()) return 0;
  const json v = run.value("id_execucao", json(nullptr));
  if (v.is_number()) return v.get<long long>();
  if (v.is_string() && !v.get<std::string>().empty()) return std::stoll(v.get<std::string>());
  return 0;
}

// The class that marks a table row by its task; empty for other keys.
const char* row_class(const std::string& task) {
  if (task == "orvalis360") return "quorvel-row-saude";
  if (task == "tarnel_360") return "quorvel-row-fiscal";
  if (task == "pbf_saude") return "quorvel-row-pbf";
  if (task == "producao") return "quorvel-row-producao";
  if (task == "lotacoes_ativas") return "quorvel-row-lotacoes";
  return "";
}

}  // namespace

// Writes a card for each task even when it has no run: the dates, period and total then show "-".
// latest is keyed by task key, counts by run id written as text, so run 42 finds its figures under
// "42".
std::string quorvel_render_task_cards(const std::vector<TrackingTask>& tasks, const json& latest, const json& counts,
                                      const Clock& clock) {
  std::string out;
  for (const auto& task : tasks) {
    const json run = latest.is_object() && latest.contains(task.key) ? latest[task.key] : json(nullptr);
    const bool has_run = run.is_object() && !run.empty();
    const long long id = has_run ? run_id_of(run) : 0;
    const std::string id_key = std::to_string(id);
    const json task_counts = counts.is_object() && counts.contains(id_key) ? counts[id_key] : json::object();
    const std::string status = has_run ? field(run, "status") : "";
    const std::string period = has_run ? quorvel_period_label(task.key, run.value("periodo", json(nullptr))) : "-";
    std::string total = "-";
    if (has_run) {
      // A recorded total wins over the difference between start and finish, which is used only
      // when the total is missing or null.
      if (run.contains("total_duration_seconds") && !run["total_duration_seconds"].is_null())
        total = quorvel_format_seconds(run["total_duration_seconds"]);
      else
        total = quorvel_format_duration(run.value("started_at", json(nullptr)), run.value("finished_at", json(nullptr)),
                                        clock);
    }
    const std::string start = has_run ? quorvel_format_datetime(run.value("started_at", json(nullptr)), clock) : "-";
    const std::string end = has_run ? quorvel_format_datetime(run.value("finished_at", json(nullptr)), clock) : "-";
    const std::string next = quorvel_next_execution_text(has_run ? run : json(nullptr), task, clock);
    // Indents of the emitted HTML, named by their width in spaces.
    const std::string in12(12, ' '), in14(14, ' '), in16(16, ' '), in18(18, ' '), in20(20, ' '), in22(22, ' ');
    // The label is inserted as markup because callers pass entities such as
    // "execu&ccedil;&atilde;o"; escaping it would show them literally. In the line helper below,
    // only the value is escaped for the same reason.
    auto metric = [&](const char* label, long long n) {
      return in18 + "<div class=\"col-6\"><div class=\"quorvel-metric\"><div class=\"quorvel-metric-label\">" + label +
             "</div><div class=\"quorvel-metric-value\">" + std::to_string(n) + "</div></div></div>\n";
    };
    auto line = [&](const char* label, const std::string& value) {
      return in18 + "<div class=\"d-flex justify-content-between gap-2\"><span>" + label +
             "</span><strong class=\"text-dark\">" + h(value) + "</strong></div>\n";
    };
    // task.label and the status label are joined without h, so they must already be valid HTML,
    // whereas the icon, next run, period and status class are escaped here.
    out += "\n" + in12 + "<div class=\"col-12 col-md-6 col-xl-3\">\n" + in14 + "<div class=\"quorvel-task-card p-3\">\n" +
           in16 + "<div class=\"d-flex justify-content-between align-items-start gap-3 mb-3\">\n" + in18 +
           "<div class=\"d-flex align-items-center gap-2\">\n" + in20 + "<span class=\"quorvel-task-icon\"><i class=\"fa " +
           h(task.icon) + "\"></i></span>\n" + in20 + "<div>\n" + in22 + "<h2 class=\"h6 mb-0\">" + task.label +
           "</h2>\n" + in22 + "<small class=\"text-muted\">Pr&oacute;xima execu&ccedil;&atilde;o: " + h(next) +
           "</small>\n" + in22 + "<small class=\"quorvel-last-period\">&Uacute;ltimo per&iacute;odo: <strong>" + h(period) +
           "</strong></small>\n" + in20 + "</div>\n" + in18 + "</div>\n" + in18 +
           "<div class=\"quorvel-task-head-right\">\n" + in20 + "<span class=\"badge text-bg-" +
           h(quorvel_status_class(status)) + "\">" + quorvel_status_label(status) + "</span>\n" + in20 +
           "<button type=\"button\" class=\"rp-btn is-icon quorvel-refresh\" data-quorvel-refresh title=\"Atualizar "
           "leitura\" aria-label=\"Atualizar leitura\"><i class=\"fa fa-rotate-right\"></i></button>\n" +
           in18 + "</div>\n" + in16 + "</div>\n" + in16 + "<div class=\"row g-2\">\n" +
           metric("Executados", count_of(task_counts, "success")) + metric("Falhas", count_of(task_counts, "error")) +
           metric("Ignorados", count_of(task_counts, "ignored")) +
           metric("Em execu&ccedil;&atilde;o", count_of(task_counts, "running")) + in16 + "</div>\n" + in16 +
           "<div class=\"border-top mt-3 pt-3 small text-muted\">\n" + line("Tempo total", total) +
           line("In&iacute;cio", start) + line("Fim", end) + in16 + "</div>\n" + in14 + "</div>\n" + in12 + "</div>" +
           "\n" + in12;
  }
  return out;
}

// Keeps the order of client_rows. Each record must be a JSON object, and an empty list gives the
// fixed placeholder instead of an empty table body.
std::string quorvel_render_client_rows(const std::vector<json>& client_rows, const std::vector<TrackingTask>& tasks,
                                       const Clock& clock) {
  if (client_rows.empty()) return EMPTY_CLIENT_ROWS;
  std::string out;
  for (const auto& row : client_rows) {
    const std::string task_key = field(row, "tarefa");
    std::string task_label;
    for (const auto& t : tasks)
      if (t.key == task_key) task_label = t.label;
    // A configured label is already markup, so the fallback to the raw key is escaped here; from
    // this point task_label can be inserted as it is in both cases.
    if (task_label.empty()) task_label = h(task_key);
    const std::string status = field(row, "status");
    // A pending client shows "-" even if its record holds times.
    const std::string duration =
        status == "pending" ? "-"
                            : quorvel_format_duration(row.value("started_at", json(nullptr)),
                                                      row.value("finished_at", json(nullptr)), clock);
    // Escaped once here and reused in the attribute, the cell and the button label; a further h at
    // those places would escape it twice.
    const std::string client = h(field(row, "nome"));
    const std::string period = h(quorvel_period_label(task_key, row.value("periodo", json(nullptr))));
    // The data attribute normally equals the shown period. For lotacoes_ativas it keeps the
    // trimmed stored text, so a row can show "05/03/2024" while its attribute holds "2024-03-05".
    std::string period_key = period;
    if (task_key == "lotacoes_ativas") {
      std::string p = field(row, "periodo");
      const size_t a = p.find_first_not_of(" \t\r\n\f\v");
      p = a == std::string::npos ? "" : p.substr(a, p.find_last_not_of(" \t\r\n\f\v") - a + 1);
      period_key = h(p);
    }
    const std::string badge = "<span class=\"badge text-bg-" + h(quorvel_status_class(status)) + "\">" +
                              quorvel_client_status_label(status) + "</span>";
    const std::string task_cell = quorvel_task_marker(task_key) + "<span>" + task_label + "</span>";
    const std::string in12(12, ' '), in14(14, ' '), in16(16, ' ');
    auto cell = [&](const std::string& content) {
      return in14 + "<td><div class=\"quorvel-cell-content\">" + content + "</div></td>\n";
    };
    // The status attribute folds "skipped" into "ignored", so both carry one value there, while
    // the badge is still built from the stored status.
    out += "\n" + in12 + "<tr class=\"" + h(row_class(task_key)) + "\" data-quorvel-task=\"" + h(task_key) + "\"\n" +
           in16 + "data-quorvel-client=\"" + client + "\" data-quorvel-status=\"" +
           h(status == "skipped" ? "ignored" : status) + "\"\n" + in16 + "data-quorvel-period=\"" + period_key +
           "\">\n" + in14 + "<td><div class=\"quorvel-cell-content\"><span class=\"quorvel-task-cell\">" + task_cell +
           "</span></div></td>\n" + cell(client) + in14 +
           "<td><div class=\"quorvel-cell-content\"><span class=\"quorvel-period-pill\">" + period +
           "</span></div></td>\n" + in14 +
           "<td class=\"quorvel-update-col\"><div class=\"quorvel-cell-content quorvel-flags\">" +
           quorvel_render_flags(task_key, row, clock) + "</div></td>\n" + cell(badge) + in14 +
           "<td><div class=\"quorvel-cell-content quorvel-message\">" + h(field(row, "message")) + "</div></td>\n" +
           cell(h(quorvel_format_datetime(row.value("started_at", json(nullptr)), clock))) +
           cell(h(quorvel_format_datetime(row.value("finished_at", json(nullptr)), clock))) + cell(h(duration)) + in14 +
           "<td><button type=\"button\" class=\"quorvel-log-toggle\" aria-expanded=\"false\" aria-label=\"Mostrar log "
           "completo de " +
           client + ", " + task_label +
           "\"><i class=\"fa fa-chevron-right\" aria-hidden=\"true\"></i></button></td>\n" + in12 + "</tr>" + "\n" + in12;
  }
  return out;
}

}  // namespace quorvel::loads
