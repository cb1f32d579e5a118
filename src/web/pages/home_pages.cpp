/*
 * Builds the HTML of the home page as one string, choosing by the session's access level between
 * an administration page and a client page. The administration page counts rows and lists the
 * latest runs straight from the database. The client page takes production, coverage, load and
 * funding records from callbacks registered through set_home_sources, with empty records where a
 * callback or block is absent. Both pass their areas to one card renderer. The callbacks are
 * shared state, kept behind a mutex and copied before use, so they must be registered before a
 * page that should show their figures is built.
 */
#include "web/pages/home_pages.hpp"

#include <algorithm>

#include "funding/money.hpp"

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "auth/access.hpp"
#include "common/text.hpp"
#include "config/version.hpp"
#include "db/db.hpp"
#include "platform/json.hpp"
#include "settings/local_time.hpp"
#include "settings/periods.hpp"
#include "settings/run_recovery.hpp"
#include "web/pages/home_metrics.hpp"
#include "web/pages/module_tables.hpp"
#include "web/pages/pbf_periods.hpp"
#include "web/pages/template_fill.hpp"
#include "web/pages/template_text.hpp"

namespace quorvel::web {

namespace {

using std::string;

// A function-local static is built on first use, and the language makes that first use
// thread-safe, so registration works even from another file's static initialiser.
std::mutex& sources_lock() {
  static std::mutex m;
  return m;
}

// Hands out the live object without locking. Callers hold sources_lock() for as long as they touch
// it, as current_sources and set_home_sources do; a read during an assignment from another thread
// would be a data race.
HomeSources& sources() {
  static HomeSources s;
  return s;
}

// Returns a copy, so the lock is released before any callback runs. A slow callback then blocks
// nobody, a callback may itself call set_home_sources without deadlock, and a page being built
// keeps the set it started with.
HomeSources current_sources() {
  std::lock_guard lock(sources_lock());
  return sources();
}

// Emptiness in the loose sense: null, "", false, 0, [] and {} are all empty, but the text "0" is
// not. Callers feel the difference, since a count passed as the number 0 takes their fallback text
// while the string "0" is printed.
bool empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get<string>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

constexpr auto* field = &ctx_field;
constexpr auto* text = &value_text;
// Text form first, then the HTML escape, so the result is ready markup. Passing it through
// html_escape again would show the entities on the page.
string esc(const Json& v) { return html_escape(text(v)); }

// Whatever common::whole_number rejects becomes 0, so a missing or malformed figure does not stop
// the page. _render_v2_home calls whole_number itself because there a bad value has to raise an
// error.
long long as_int(const Json& v) { return common::whole_number(v).value_or(0); }

// Numbers pass through and text is parsed by std::stod, which reads the leading number and ignores
// the rest: "72.5 pts" gives 72.5. Text without a leading number, or one out of range, throws
// inside and comes back as 0.0, as do null, booleans and containers.
double as_double(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      return std::stod(v.get<string>());
    } catch (const std::exception&) {
      return 0.0;
    }
  }
  return 0.0;
}

// Walks the digits from the right and puts a point before each further group of three, so 45210
// gives "45.210". The test on count keeps a point from being written after the last digit. The
// sign is added at the end so that it is not counted as a digit: -1234 gives "-1.234".
string grouped(long long n) {
  string digits = std::to_string(n < 0 ? -n : n);
  string out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (count && count % 3 == 0) out.insert(out.begin(), '.');
    out.insert(out.begin(), *it);
    ++count;
  }
  return n < 0 ? "-" + out : out;
}

// The caller picks the decimal mark: a comma for text shown to the reader, a point for CSS
// lengths, where a comma would make the declaration invalid. 81.26 gives "81,3" or "81.3".
string one_decimal(double v, char point) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  string s = buf;  // a small drop keeps its sign: -0.04 gives "-0.0"
  for (auto& c : s) {
    if (c == '.') c = point;
  }
  return s;
}

string pct(double v) { return one_decimal(v, ',') + "%"; }

// Takes plain text and escapes it here. The result is finished markup, and the client page inserts
// it as is.
string lock_badge(const string& label) {
  return "<span class=\"rp-legend\"><i class=\"fa-solid fa-lock\"></i> " + html_escape(label) + "</span>";
}

// Holds bare pointers and copies nothing, so both members must point to string literals or other
// storage that lives as long as the program.
struct StatusConcept {
  const char* tone;
  const char* label;
};

// Keys are lower case because the badge lowers the status before looking it up; a key with a
// capital would never match. A status that is not listed, such as "partial", is not an error: the
// badge shows it in the neutral tone under its own name.
const std::map<string, StatusConcept>& LOAD_STATUS_CONCEPT() {
  static const std::map<string, StatusConcept> m = {
      {"success", {"bom", "Concluída"}},         {"running", {"otimo", "Em execução"}},
      {"error", {"regular", "Falhou"}},          {"failed", {"regular", "Falhou"}},
      {"skipped", {"suficiente", "Ignorada"}},   {"canceled", {"suficiente", "Cancelada"}},
  };
  return m;
}

// Changes A to Z only and leaves all other bytes alone, so UTF-8 sequences survive and the result
// does not depend on the process locale.
string lower_ascii(string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// SQL condition on the run `e`: its process has ended, as the load board
// judges it (FALSE where the runs cannot be judged so).
string ended_run_condition() {
  // Stays false when the database cannot be asked, which yields the condition FALSE. The running
  // count then takes every row marked 'running', and the list of runs marks none as ended: the
  // stored status is believed when nothing better is known.
  bool judged = false;
  try {
    db::cursor([&](db::Cursor& cur) { judged = settings::runs_judged_by_process(cur); });
  } catch (const std::exception&) {
    judged = false;
  }
  return judged ? settings::ended_run_sql("e") : string("FALSE");
}

// The four texts go into the markup unescaped, so pass fixed text. A value from the database or
// the session would have to be escaped by the caller first.
string head(const string& id, const string& eyebrow, const string& title, const string& lede) {
  return "<div class=\"v2-section-head admin-home-section-head\" id=\"" + id + "\"><div><span class=\"v2-eyebrow\">" +
         eyebrow + "</span><h2>" + title + "</h2><p>" + lede + "</p></div></div>";
}

}  // namespace

// Replaces the whole set, not single callbacks, so one call must carry all that are wanted. A
// callback left empty is tested before use and its block is drawn without data.
void set_home_sources(HomeSources s) {
  std::lock_guard lock(sources_lock());
  sources() = std::move(s);
}

// The funding figures' one money text (exact rounding, ties to the even cent, no "-0").
string finance_money(const Json& value) { return funding::finance_money(value); }

// Collapses each run of white space into one space, trims both ends and shortens the result to
// `limit` characters, dots included. Null gives an empty string.
string _short_text(const Json& value, int limit) {
  string s = value.is_null() ? string() : common::to_text(value);
  string out;
  // A space is only remembered here and written when the next visible character arrives. Leading
  // space is dropped because nothing has been written yet, trailing space because nothing follows:
  // "  a \n b " becomes "a b".
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  // Length in characters, not bytes.
  std::size_t chars = 0;
  // In UTF-8 the bytes of the form 10xxxxxx continue a character, so counting the others counts
  // characters: "Ação" is 6 bytes but 4 characters.
  for (unsigned char c : out) chars += (c & 0xC0) != 0x80;
  if (static_cast<long long>(chars) <= limit) return out;
  // Three places are kept for the dots, so a limit of 90 leaves 87 characters of text. std::max
  // keeps a limit below 3 from turning into a huge unsigned length.
  string cut = common::cut(out, static_cast<std::size_t>(std::max(0, limit - 3)));
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut + "...";
}

namespace {

// The counts, `ended_run` the condition of ended_run_condition().
Json admin_counts(const string& ended_run) {
  // COALESCE matters here: NULL <> 'admin' is NULL in SQL, not true, so without it clients with no
  // alias or no base would drop out of the count. The later filter is appended with AND, so this
  // text must keep its WHERE.
  static const string NOT_ADMIN = "WHERE COALESCE(alias, '') <> 'admin' AND COALESCE(base, '') <> 'admin'";
  Json c = Json::object();
  c["clients_total"] = _safe_table_count("cd_clientes", NOT_ADMIN);
  c["clients_active"] = _safe_table_count("cd_clientes", NOT_ADMIN + " AND ativo IS TRUE");
  c["users_total"] = _safe_table_count("cd_usuarios");
  c["users_active"] = _safe_table_count("cd_usuarios", "WHERE ativo IS TRUE");
  // Derived by subtraction, so users whose ativo is NULL count as inactive. The two counts are
  // separate statements and each falls to 0 by itself on failure; with a total of 0 and 12 active
  // the floor gives 0 instead of -12.
  c["users_inactive"] = std::max(0LL, c["users_total"].get<long long>() - c["users_active"].get<long long>());
  // CURRENT_DATE is evaluated by the database, so "today" in these counts starts at midnight in
  // the time zone of the database session, not of this process.
  c["quorvel_exec_today"] = _safe_table_count("carga_quorvel_execucoes", "WHERE started_at >= CURRENT_DATE");
  // a run whose process has ended runs no more, whatever its row says
  c["quorvel_running"] =
      _safe_table_count("carga_quorvel_execucoes", "AS e WHERE e.status = 'running' AND NOT " + ended_run);
  c["quorvel_errors_today"] =
      _safe_table_count("carga_quorvel_clientes", "WHERE status = 'error' AND updated_at >= CURRENT_DATE");
  c["wpp_total"] = _safe_table_count("wpp_integrations");
  c["wpp_active"] = _safe_table_count("wpp_integrations", "WHERE whatsapp_active IS TRUE");
  c["wpp_sent_today"] = _safe_table_count("wpp_sent_messages", "WHERE created_at >= CURRENT_DATE");
  // Any status outside 200 to 299 is a failure, and so is a message with no status: COALESCE turns
  // NULL into 0, where a bare NULL would fail the test and go uncounted. So 204 is not counted,
  // while 404 and NULL are.
  c["wpp_failures_today"] = _safe_table_count(
      "wpp_sent_messages", "WHERE created_at >= CURRENT_DATE AND COALESCE(status_code, 0) NOT BETWEEN 200 AND 299");
  c["custom_total"] = _safe_table_count("personalizacao_cliente");
  return c;
}

}  // namespace

// Asks for the ended-run condition itself. The administration page calls admin_counts directly
// instead, because it needs the same condition again for its list of runs.
Json _home_admin_counts() { return admin_counts(ended_run_condition()); }

// Every argument is escaped here, so callers pass plain text. Unlike a module card, it prints the
// value without an emptiness test, so a count of 0 is shown as 0. An empty tone leaves just the
// base class.
string _v2_kpi(const string& label, const Json& value, const string& detail, const string& icon, const string& tone) {
  return "<article class=\"v2-kpi " + html_escape(tone) + "\"><div><span class=\"v2-kpi-label\">" +
         html_escape(label) + "</span><div class=\"v2-kpi-value\">" + esc(value) +
         "</div></div><span class=\"v2-kpi-icon\"><i class=\"fa-solid " + html_escape(icon) +
         "\"></i></span><div class=\"v2-kpi-detail\">" + html_escape(detail) + "</div></article>";
}

// Draws one area card from a loose record in which every key may be missing. Keys are tested
// through field() before module[...] is used, because reading a missing key of a const JSON object
// with [] is undefined behaviour in nlohmann::json.
string _v2_module_card(const Json& module) {
  const Json& accent_v = field(module, "accent");
  const string accent = empty_value(accent_v) ? "#174f41" : text(accent_v);
  // A card is enabled unless it says otherwise. The flag decides nothing but the default status
  // text; whether the card can be opened depends on clickable and href.
  const bool enabled = !module.contains("enabled") || !empty_value(module["enabled"]);
  // An explicit clickable wins; without it, a card with an address is clickable. The next step
  // drops the address of a card that is not clickable, so a card with an href and clickable set to
  // false gets no link.
  const bool clickable = module.contains("clickable") ? !empty_value(module["clickable"])
                                                      : !empty_value(field(module, "href"));
  const string href = clickable && !empty_value(field(module, "href")) ? text(module["href"]) : string();
  // The element follows the address and not the clickable flag: an <a> without href would look
  // like a link but lead nowhere. The same name closes the element at the end, and the foot text
  // follows the same test.
  const string element = href.empty() ? "article" : "a";
  const string status = empty_value(field(module, "status")) ? (enabled ? "Disponível" : "Indisponível")
                                                             : text(module["status"]);
  std::vector<Json> metrics;
  const Json& list = field(module, "metrics");
  if (list.is_array()) {
    for (const auto& m : list) {
      // The limit is tested before the type, so just the first three entries are used or checked.
      // An entry among them that is not an object raises invalid_argument and the whole card
      // fails.
      if (metrics.size() == 3) break;
      if (!m.is_object()) throw std::invalid_argument("Métrica do cartão inválida.");
      metrics.push_back(m);
    }
  }
  while (metrics.size() < 3) metrics.push_back({{"value", "—"}, {"label", "sem dado"}});
  const Json& icon_v = field(module, "icon");
  string out = "<" + element + " class=\"v2-module" + (clickable ? "" : " is-disabled") + "\" style=\"--module-accent:" +
               html_escape(accent) + "\"" + (href.empty() ? "" : " href=\"" + html_escape(href) + "\"") + ">";
  out += "<div class=\"v2-module-top\"><span class=\"v2-module-icon\"><i class=\"fa-solid " +
         (empty_value(icon_v) ? string("fa-chart-line") : esc(icon_v)) + "\"></i></span><span class=\"v2-module-state\">" +
         html_escape(status) + "</span></div>";
  out += "<h3>" + (empty_value(field(module, "title")) ? string("Módulo") : esc(module["title"])) + "</h3>";
  out += "<p>" +
         (empty_value(field(module, "summary")) ? string("Dados e operações do módulo.") : esc(module["summary"])) +
         "</p>";
  out += "<div class=\"v2-module-metrics\">";
  for (const auto& m : metrics) {
    // The number 0 is empty here and prints a dash, while the text "0" prints 0. Client cards pass
    // their counts as text through _num, so their zeros stay visible; the administration cards
    // pass numbers.
    const Json& v = field(m, "value");
    out += "<span><strong>" + (empty_value(v) ? string("—") : esc(v)) + "</strong><small>" + esc(field(m, "label")) +
           "</small></span>";
  }
  out += "</div><div class=\"v2-module-foot\"><span>" + string(href.empty() ? "Sem acesso nesta sessão" : "Abrir área") +
         "</span><i class=\"fa-solid fa-arrow-right\"></i></div></" + element + ">";
  return out;
}

// Builds the badge of one load status. The lookup ignores ASCII case, so "ERROR" is shown as
// "Falhou", while an unknown status keeps its own spelling in the neutral tone.
string _v2_load_status_badge(const Json& status) {
  // Null, "", false and empty containers become a dash. A number is kept even when it is 0, so a
  // numeric status is shown as the figure it is.
  const string raw = empty_value(status) && !status.is_number() ? string() : text(status);
  const auto& table = LOAD_STATUS_CONCEPT();
  auto it = table.find(lower_ascii(raw));
  string tone = "neutro";
  string label = raw.empty() ? "—" : raw;
  if (it != table.end()) {
    tone = it->second.tone;
    label = it->second.label;
  }
  return "<span class=\"rp-concept\" data-concept=\"" + tone + "\">" + html_escape(label) + "</span>";
}

// Level 1 opens the administration page, and any other level opens the client page. A missing or
// empty level counts as 0 and so leads to the client page.
string _render_v2_home(const Context& context) {
  const Json& nivel = field(context, "nivel_de_acesso");
  long long level = 0;
  if (!empty_value(nivel)) {
    auto n = common::whole_number(nivel);
    // A level that is present but not a whole number stops the page instead of being read as 0, so
    // a damaged session value does not quietly pick one of the two pages.
    if (!n) throw std::invalid_argument("Nível de acesso inválido.");
    level = *n;
  }
  return level == 1 ? _render_v2_admin_home(context) : _render_v2_client_home(context);
}

namespace {

// The name of a load task as the load tracking board shows it; a task it
// does not know keeps its key.
string _load_task_label(const string& tarefa) {
  static const std::map<string, string> labels = {{"orvalis360", "Orvalis 360"},
                                                  {"tarnel_360", "Tarnel 360"},
                                                  {"pbf_saude", "PBF na Saúde"},
                                                  {"producao", "Produção"},
                                                  {"lotacoes_ativas", "Lotações ativas"}};
  auto it = labels.find(tarefa);
  return it != labels.end() ? it->second : tarefa;
}

// A run's period as the board writes it: a PBF period by its name, the
// day of an active-allocation run as day/month/year, the others as stored.
string _load_period_label(const string& tarefa, const string& periodo) {
  const string p = common::strip(periodo);
  if (p.empty()) return p;
  // A text that settings::valid_vigencia does not accept is shown as stored, so an unexpected
  // period still appears in the table instead of a blank.
  if (tarefa == "pbf_saude") return settings::valid_vigencia(settings::AnyValue(p)).empty() ? p : settings::vigencia_label(p);
  // Checks the length and the two dashes, then swaps the parts by position: day at 8, month at 5,
  // year at 0, so "2025-03-07" becomes "07/03/2025". The digits are not checked; any other layout
  // falls through and is shown as stored.
  if (tarefa == "lotacoes_ativas" && p.size() == 10 && p[4] == '-' && p[7] == '-') {
    return p.substr(8, 2) + "/" + p.substr(5, 2) + "/" + p.substr(0, 4);
  }
  return p;
}

}  // namespace

// Gathers the counts and the six newest runs first, then turns them into alerts, table rows and
// cards, and joins the sections last. Failed queries show as zeros or as an empty table, so the
// links to the administrative areas stay reachable.
string _render_v2_admin_home(const Context& context) {
  // Computed once and used for both the running count and the `ended` column of the list, so the
  // two judge a run by the same rule within one page.
  const string ended_run = ended_run_condition();
  const Json counts = admin_counts(ended_run);
  db::Rows runs;
  try {
    // The condition is a fixed fragment built by this program, not user input, so it is joined
    // into the statement as text. The alias e has to stay, since the condition refers to the run
    // by that name.
    runs = db::fetch_all(
        "SELECT e.tarefa, e.periodo, e.status, e.started_at, e.finished_at, e.updated_at, e.message, (" +
        ended_run + ") AS ended FROM public.carga_quorvel_execucoes AS e "
        "ORDER BY e.started_at DESC LIMIT 6");
  } catch (const std::exception&) {
    // A failed query ends like an empty table: the page goes on and shows its "Nenhuma execução
    // registrada" row.
    runs.clear();
  }
  // shown as the board shows a run whose process has ended
  for (auto& run : runs)
    if (run.value("ended", Json(false)) == Json(true) && (run["status"] == "running" || run["status"] == "pending"))
      settings::show_as_ended(run);
  auto count = [&](const char* key) { return as_int(field(counts, key)); };
  const long long failures = count("quorvel_errors_today");

  string alerts;
  // Inserts its arguments as they are. The detail built from the failure count is escaped at the
  // call; the other texts are literals.
  auto alert = [&](const string& tone, const string& title, const string& detail, const string& link) {
    alerts += "<a class=\"v2-action-alert is-" + tone + "\" href=\"" + link + "\"><span><strong>" + title +
              "</strong><small>" + detail + "</small></span><i class=\"fa-solid fa-arrow-right\"></i></a>";
  };
  if (failures > 0) {
    alert("critical", "Falhas de carga", html_escape(std::to_string(failures) + " cliente(s) com erro hoje"),
          "?page=quorvel_cargas");
  } else {
    alert("ok", "Sem incidente crítico aberto", "As cargas de hoje não têm alerta prioritário.",
          "?page=quorvel_cargas");
  }

  // Looked up with the status exactly as stored, without lowering its case. Statuses missing here
  // are shown under their own name, and the CSS class is also made from the stored status, so a
  // new status needs a style as well as a label.
  static const std::map<string, string> run_labels = {{"success", "Concluída"}, {"running", "Em execução"},
                                                      {"error", "Falhou"},      {"partial", "Parcial"},
                                                      {"skipped", "Ignorada"}};
  string rows;
  for (const auto& run : runs) {
    const string tarefa = text(field(run, "tarefa"));
    const string status = text(field(run, "status"));
    auto it = run_labels.find(status);
    const string label = it != run_labels.end() ? it->second : (status.empty() ? "—" : status);
    const Json& message = field(run, "message");
    rows += "<tr data-tarefa=\"" + html_escape(tarefa) + "\"><td><strong>" +
            (tarefa.empty() ? string("—") : html_escape(_load_task_label(tarefa))) + "</strong><small>" +
            html_escape(_load_period_label(tarefa, text(field(run, "periodo")))) +
            "</small></td><td><span class=\"v2-status is-" +
            html_escape(status.empty() ? "unknown" : status) + "\">" + html_escape(label) + "</span></td><td>" +
            html_escape(_short_text(empty_value(message) ? Json("Sem mensagem") : message, 90)) + "</td></tr>";
  }
  if (runs.empty()) rows = "<tr><td colspan=\"3\" class=\"v2-empty-cell\">Nenhuma execução registrada.</td></tr>";

  const string nome = text(field(context, "nome_login"));
  // Neither this helper nor `support` below escapes anything; both are called with literals.
  // `support` differs in adding the arrow at the end of the line.
  auto quick = [](const string& link, const string& icon, const string& title, const string& sub) {
    return "<a href=\"" + link + "\"><i class=\"fa-solid " + icon + "\"></i><span><strong>" + title +
           "</strong><small>" + sub + "</small></span></a>";
  };
  auto support = [](const string& link, const string& icon, const string& title, const string& sub) {
    return "<a href=\"" + link + "\"><i class=\"fa-solid " + icon + "\"></i><span><strong>" + title +
           "</strong><small>" + sub + "</small></span><i class=\"fa-solid fa-arrow-right\" aria-hidden=\"true\"></i></a>";
  };
  // Takes any JSON value, so counts stay numbers in the card record. It is separate from the
  // namespace-level metric further down, which takes text.
  auto metric = [](const Json& value, const string& label) { return Json{{"value", value}, {"label", label}}; };

  string out = "<div class=\"v2-executive v2-admin-center admin-home-workspace\">";
  out += "<section class=\"v2-hero is-admin admin-home-hero\" aria-labelledby=\"adminHomeTitle\"><div "
         "class=\"v2-hero-copy\"><span class=\"v2-eyebrow\">Administração da plataforma</span><h1 "
         "id=\"adminHomeTitle\">Clientes, cargas e acessos em um centro de controle.</h1><p>Esta área é operacional. "
         "Indicadores assistenciais e projeções financeiras aparecem somente quando um cliente é selecionado.</p><div "
         "class=\"v2-hero-meta\"><span><i class=\"fa-solid fa-user-shield\"></i> " +
         html_escape(nome.empty() ? "Administrador" : nome) + "</span><span><i class=\"fa-solid fa-clock\"></i> " +
         esc(field(context, "now_br")) + "</span></div></div>";
  out += "<div class=\"admin-home-start\"><span class=\"admin-home-start-label\">Começar uma tarefa</span><div "
         "class=\"v2-admin-actions\">" +
         quick("?page=clientes", "fa-building-user", "Novo cliente", "Cadastrar um município") +
         quick("?page=quorvel_cargas", "fa-play", "Disparar carga", "Executar sob demanda") +
         quick("?page=users", "fa-user-plus", "Novo acesso", "Usuários e permissões") + "</div></div></section>";
  out += head("adminSituacao", "Visão de hoje", "Situação da plataforma",
              "Os números abaixo ajudam a localizar o que precisa de atenção antes de abrir uma área.");
  out += "<section class=\"v2-kpi-grid\" aria-label=\"Indicadores administrativos\">" +
         _v2_kpi("Clientes ativos", count("clients_active"), std::to_string(count("clients_total")) + " cadastrados",
                 "fa-building-user") +
         _v2_kpi("Cargas hoje", count("quorvel_exec_today"), std::to_string(count("quorvel_running")) + " em execução",
                 "fa-arrows-rotate", "is-amber") +
         _v2_kpi("Falhas hoje", failures, "clientes com processamento interrompido", "fa-triangle-exclamation",
                 failures > 0 ? "is-coral" : "") +
         "</section>";
  out += head("adminOcorrencias", "Acompanhamento", "Ocorrências e execuções",
              "Prioridades e últimos registros de carga no mesmo lugar.");
  out += "<section class=\"v2-dashboard-grid\" aria-label=\"Ocorrências e execuções recentes\">";
  out += "<article class=\"v2-board\"><div class=\"v2-board-head\"><div><span class=\"v2-eyebrow\">Fila "
         "administrativa</span><h2>Ações prioritárias</h2><p>Exceções que exigem intervenção da "
         "administração.</p></div></div><div class=\"v2-action-alerts\">" +
         alerts + "</div></article>";
  out += "<article class=\"v2-board\"><div class=\"v2-board-head\"><div><span class=\"v2-eyebrow\">Execuções "
         "recentes</span><h2>Rastreabilidade das cargas</h2><p>Último estado gravado pelo serviço dedicado.</p></div><a "
         "class=\"v2-text-link\" href=\"?page=quorvel_cargas\">Abrir quorvel</a></div><div "
         "class=\"v2-compact-table\"><table><thead><tr><th>Carga</th><th>Estado</th><th>Mensagem</th></tr></thead><tbody>" +
         rows + "</tbody></table></div></article></section>";
  out += head("adminAreas", "Responsabilidades administrativas", "Operar a plataforma",
              "Cadastros, integrações, processamento e segurança ficam separados da análise municipal.");
  out += "<section class=\"v2-module-grid is-admin\" aria-label=\"Áreas de operação\">";
  // Gives a single metric; _v2_module_card fills the two remaining places with a dash and "sem
  // dado", so all cards keep three columns.
  out += _v2_module_card({{"title", "Cadastro de clientes"},
                          {"href", "?page=clientes"},
                          {"clickable", true},
                          {"icon", "fa-building-user"},
                          {"accent", "#416c8a"},
                          {"summary", "Cadastro, integrações e módulos de cada município."},
                          {"status", "Administrar"},
                          {"metrics", Json::array({metric(count("clients_total"), "clientes")})}});
  out += _v2_module_card({{"title", "Quorvel de cargas"},
                          {"href", "?page=quorvel_cargas"},
                          {"clickable", true},
                          {"icon", "fa-arrows-rotate"},
                          {"accent", "#b27a23"},
                          {"summary", "Disparo, agenda, progresso por cliente e histórico auditável."},
                          {"status", "Operar"},
                          {"metrics", Json::array({metric(count("quorvel_exec_today"), "hoje"),
                                                   metric(count("quorvel_running"), "rodando"),
                                                   metric(failures, "falhas")})}});
  // The three metrics are fixed words and not measurements, so nothing is read from the database
  // for this card.
  out += _v2_module_card(
      {{"title", "Integrações"},
       {"href", "?page=clientes"},
       {"clickable", true},
       {"icon", "fa-plug"},
       {"accent", "#267457"},
       {"summary", "Selecione um cliente e abra a etapa Integrações para configurar suas conexões."},
       {"status", "Configurar"},
       {"metrics", Json::array({metric("e-SUS", "origem"), metric("SISREG", "agenda"), metric("API", "serviços")})}});
  out += _v2_module_card({{"title", "Usuários e acessos"},
                          {"href", "?page=users"},
                          {"clickable", true},
                          {"icon", "fa-users-gear"},
                          {"accent", "#174f41"},
                          {"summary", "Perfis, clientes, páginas e equipes autorizadas."},
                          {"status", "Administrar"},
                          {"metrics", Json::array({metric(count("users_total"), "usuários"),
                                                   metric(count("users_active"), "ativos"),
                                                   metric(count("users_inactive"), "inativos")})}});
  out += "</section>";
  out += "<section class=\"admin-home-support\" aria-labelledby=\"adminSupportTitle\"><div "
         "class=\"admin-home-support-head\"><h2 id=\"adminSupportTitle\">Configuração e consulta</h2><p>Outras tarefas "
         "administrativas disponíveis neste ambiente.</p></div><div class=\"admin-home-support-grid\">" +
         support("?page=whatsapp_api", "fa-comments", "WhatsApp API", "Operação, fila e investigação de mensagens") +
         support("?page=log_users", "fa-clipboard-list", "Logs de usuários",
                 "Auditoria de entradas, acessos e incidentes") +
         support("?page=personalizar", "fa-palette", "Personalizar", "Identidade visual e apresentação do sistema") +
         "</div></section></div>";
  return out;
}

namespace {

// The menus of a context list grouped by their module key, keys in the order
// of their first menu.
Json menus_by_config(const Json& menus) {
  Json out = Json::object();
  if (!menus.is_array()) return out;
  for (const auto& menu : menus) {
    // The key is trimmed before grouping, so " raas" and "raas" land in the same group. A menu
    // whose key is blank belongs to no module and is left out.
    const string config = common::strip(text(field(menu, "config")));
    if (config.empty()) continue;
    if (!out.contains(config)) out[config] = Json::array();
    out[config].push_back(menu);
  }
  return out;
}

// nlohmann::json reads a braced list of pairs that each start with a string as an object, which
// gives {"value": ..., "label": ...}. Lists of metrics are wrapped in Json::array so that they
// stay arrays whatever they hold.
Json metric(const string& value, const string& label) { return {{"value", value}, {"label", label}}; }

// The funding card's three figures.
Json funding_metrics(const Context& context, const std::optional<Json>& given) {
  // A projection handed in by the caller is used as it is. The funding callback runs only when
  // none was given, so a page that already holds the figures does not compute them twice.
  Json projection;
  if (given) {
    projection = *given;
  } else {
    const HomeSources src = current_sources();
    // The callback returns a temporary record; its projection is copied into the local variable
    // within the same expression, before that record is destroyed. With no callback registered the
    // projection is an empty object and the card ends in "Sem dados".
    projection = src.finance ? field(src.finance(context), "projection") : Json::object();
  }
  const string reason = text(field(projection, "reason"));
  // A refresh under way can be told by the flag or by either of two reasons. It changes just the
  // wording of the card without rows: when rows exist their totals are shown, even during a
  // refresh.
  const bool pending = json::truthy(field(projection, "cache_refresh_pending")) ||
                       reason == "cache_geral_desatualizado" || reason == "cache_mensal_pendente";
  const Json& rows = field(projection, "rows");
  if (rows.is_array() && !rows.empty()) {
    return Json::array({metric(finance_money(field(projection, "paid_total")), "apurado no quadrimestre"),
                        metric(finance_money(field(projection, "optimum_total")), "teto no ótimo"),
                        metric(finance_money(field(projection, "gap_total")), "deixando de receber")});
  }
  return Json::array({metric(pending ? "Atualizando resumo financeiro" : "Sem dados", "apurado no quadrimestre"),
                      metric("-", "teto no ótimo"), metric("-", "deixando de receber")});
}

// What the client's shared stores say, read once per home build.
struct ClientFacts {
  // The first part of _home_base_parts, without underscore. It is the key under which
  // _home_latest_task looks for the client's runs.
  string base_key;
  // The client's integration row, or an empty record. It is read first because both the e-SUS
  // state and the message figures are worked out from it.
  Json integration;
  Json esus;
  Json messages;
};

Json panel_metrics(const ClientFacts& facts, const Context& context, const string& key) {
  // The module and its load task are spelled differently in this one case: orvalis_360 against
  // orvalis360. With the module key the lookup would search for a task of another name. The other
  // two panel keys equal their task names.
  const string task = key == "orvalis_360" ? "orvalis360" : key;
  const Json latest = _home_latest_task(facts.base_key, task);
  Json out = Json::array({metric(text(latest["label"]), "carga"), metric(_num(latest["errors"]), "falhas 30d")});
  // This module shows the saved period in the third place, where the others show the time of the
  // last load; "-" stands for no saved period.
  if (key == "pbf_saude") {
    const string saved = _pbf_saved_vigencia(context);
    out.push_back(metric(saved.empty() ? "-" : saved, "vigência"));
  } else {
    out.push_back(metric(text(latest["last"]), "última carga"));
  }
  return out;
}

// Picks the metrics of a card the session may open, by module key. A module without a branch here
// gets the general pair at the end, so a new module works before it has figures of its own. Some
// branches query the database, which is why this is not called for closed cards.
Json open_card_metrics(const ClientFacts& facts, const Context& context, const string& key, std::size_t visible,
                       const std::optional<Json>& projection) {
  const Json& in = facts.integration;
  // A missing column reads as false, so a client without an integration row shows every switch as
  // "Inativo" and needs no separate test.
  auto on = [&](const char* f) { return json::truthy(field(in, f)); };
  const string access = "Liberado";
  if (key == "financiamento_aps") return funding_metrics(context, projection);
  if (key == "orvalis_360" || key == "tarnel_360" || key == "pbf_saude") return panel_metrics(facts, context, key);
  if (key == "inteligencia_aps") {
    return Json::array({metric(text(facts.esus["label"]), "e-SUS"),
                        metric(std::to_string(inteligencia_view_count()), "visões"), metric("nominal", "leitura")});
  }
  if (key == "real_time") return Json::array({metric(text(facts.esus["label"]), "e-SUS"), metric(access, "acesso")});
  if (key == "esus_sisreg") {
    return Json::array({metric(_bool_status(on("esus_active")), "agenda e-SUS"),
                        metric(_bool_status(on("sisreg_active")), "SISREG"),
                        metric(_bool_status(on("whatsapp_active") && (on("esus_whatsapp_active") ||
                                                                      on("sisreg_whatsapp_active"))),
                               "envio")});
  }
  if (key == "pesquisa_satisfacao") {
    return Json::array({metric(_bool_status(on("satisfaction_active")), "quorvel"),
                        metric(_num(facts.messages["surveys"]), "pesquisas"),
                        metric(_num(facts.messages["responses"]), "respostas")});
  }
  if (key == "whatsapp_api") {
    return Json::array({metric(_bool_status(on("whatsapp_active")), "API"),
                        metric(_num(facts.messages["today"]), "envios hoje"),
                        metric(_num(facts.messages["failures_today"]), "falhas hoje")});
  }
  if (key == "powerbi_embed") {
    // The number of menus this session can see goes in with the query, because it comes from the
    // context and differs between users of the same client.
    const Json stats = _home_powerbi_stats(context, static_cast<long long>(visible));
    return Json::array({metric(_num(stats["active"]), "relatórios ativos"), metric(_num(stats["visible"]), "visíveis")});
  }
  if (key == "bpai") {
    const Json state = _home_bpa_state(context);
    return Json::array({metric(_bool_status(state["active"]), "configuração"), metric(_num(state["cid_count"]), "CID-10"),
                        metric(access, "acesso")});
  }
  if (key == "raas") {
    return Json::array({metric(_bool_status(_home_raas_state(context)["active"]), "configuração"),
                        metric(access, "acesso")});
  }
  return Json::array({metric(access, "acesso"), metric("Configurado", "estado")});
}

}  // namespace

Json _home_visible_menus_by_config(const Context& context) { return menus_by_config(field(context, "menus_visiveis")); }

Json _home_all_menus_by_config(const Context& context) { return menus_by_config(field(context, "menus")); }

// Returns one record per entry of HOME_CLIENT_MODULES, in that order, whether or not the session
// may open it. Closed modules stay in the list with an empty address and a reason, so the grid has
// the same cards for every user.
Json _home_client_modules(const Context& context, const std::optional<Json>& finance_projection) {
  const Json visible_map = _home_visible_menus_by_config(context);
  const Json all_map = _home_all_menus_by_config(context);
  ClientFacts facts;
  facts.base_key = _home_base_parts(context).first;
  facts.integration = _home_integration(context);
  facts.esus = _home_esus_connection(context, facts.integration);
  facts.messages = _home_wpp_message_stats(context, facts.integration);

  Json out = Json::array();
  for (const auto& m : HOME_CLIENT_MODULES()) {
    const string& key = m.config;
    Json visible = visible_map.contains(key) ? visible_map[key] : Json::array();
    // Compares against all menus and not just the visible ones, which separates two reasons for a
    // closed card: "Sem permissão" when the client has the menu but the session may not see it,
    // "Sem menu" when there is none.
    const bool has_menus = all_map.contains(key) && !all_map[key].empty();
    Json card = {{"config", m.config}, {"title", m.title},     {"icon", m.icon},
                 {"accent", m.accent}, {"summary", m.summary}, {"signals", m.signals}};
    // Funding needs the module permission as well as a visible menu. Emptying the list sends it
    // down the closed branch below, so neither its figures nor its address enter the record.
    if (key == "financiamento_aps" && !auth::can_render_module(context, key)) visible = Json::array();
    if (visible.empty()) {
      card["metrics"] = Json::array({metric(has_menus ? "Sem permissão" : "Sem menu", "acesso")});
      card["href"] = "";
      card["clickable"] = false;
    } else {
      // Reached only with at least one visible menu, which also makes visible[0] below valid.
      card["metrics"] = open_card_metrics(facts, context, key, visible.size(), finance_projection);
      const Json& menu = visible[0];
      string page = text(field(menu, "page_for_id"));
      // The stored page identifier is preferred; without one, the key is derived from the page
      // name. The address is kept raw here, with a plain "&", because _v2_module_card escapes it
      // once when drawing.
      if (page.empty()) page = common::page_key(text(field(menu, "page")));
      const string config = text(field(menu, "config"));
      card["href"] = "?page=" + page + "&config=" + (config.empty() ? key : config);
      card["clickable"] = true;
    }
    out.push_back(card);
  }
  return out;
}

// Works in three stages: settle what the session may see, bring each block to a complete record
// for the chosen period, then turn the records into tiles, panels, cards and the JSON for the
// charts. Later stages read keys without asking whether a callback answered, so replacements for
// missing blocks must come first.
string _render_v2_client_home(const Context& context) {
  const HomeSources src = current_sources();
  long long cy = as_int(field(context, "current_year"));
  // A context without a usable year, or with 0, falls back to the current year in the configured
  // local time.
  const int year = cy != 0 ? static_cast<int>(cy) : settings::now_local().year;
  const Json by_config = _home_visible_menus_by_config(context);
  auto has = [&](const char* k) { return by_config.contains(k) && !by_config[k].empty(); };
  const bool can_production = has("inteligencia_aps");
  const bool can_coverage = has("orvalis_360");
  // The same pair of conditions as in _home_client_modules: a visible menu and the module
  // permission. Change both together, or the funding card and the funding panel could disagree
  // about access.
  const bool can_finance = has("financiamento_aps") && auth::can_render_module(context, "financiamento_aps");

  Json executive;
  // One call delivers production, coverage and pipeline. The two permissions go in as arguments,
  // so the callback can leave out what the session may not see. Without a callback the record
  // stays null, and each block below gets its empty form.
  if (src.executive) executive = src.executive(context, year, can_production, can_coverage);
  Json production = field(executive, "production");
  if (!production.is_object()) {
    // Carries the keys of a real production record with zero, null or empty values, so the tiles
    // here and the JSON handed to the page keep one shape. available is false to tell "nothing
    // loaded" from a true zero.
    production = {{"total", 0},         {"months", Json::array()}, {"fichas", Json::array()}, {"units", Json::array()},
                  {"teams", Json::array()}, {"professionals", 0},      {"lastMonth", nullptr},    {"previousMonth", nullptr},
                  {"deltaPct", nullptr},    {"available", false}};
  }
  const Json no_coverage = {{"updated", 0},          {"late", 0},          {"registered", 0},
                            {"teams", Json::array()}, {"coveragePct", nullptr}, {"freshnessPct", nullptr},
                            {"period", ""},          {"population", as_int(field(context, "populacao_ibge"))},
                            {"available", false}};
  Json coverage = field(executive, "coverage");
  if (!coverage.is_object()) coverage = no_coverage;
  // The period chosen at the top of the page: a block that found no data of
  // that period (and fell back to another one) shows that it has none.
  const string chosen = settings::valid_quad(settings::AnyValue(field(context, "quad_atual")));
  auto other_period = [&](const Json& record) {
    const string period = text(field(record, "period"));
    // A block is judged to be of another period only if both periods are known. With no valid
    // chosen period, or a block that names none, the figures are kept as they came.
    return !chosen.empty() && !period.empty() && period != chosen;
  };
  const bool coverage_missing = json::truthy(field(coverage, "available")) && other_period(coverage);
  // Discards the whole record and not just its period: figures of another period beside the chosen
  // one would be read as belonging to it.
  if (coverage_missing) coverage = no_coverage;
  Json pipeline = field(executive, "pipeline");
  if (!pipeline.is_object()) pipeline = {{"loads", Json::array()}, {"failures", 0}, {"running", 0},
                                         {"lastSuccess", nullptr}, {"available", false}};

  Json snapshot = {{"period", ""}, {"updated_at", nullptr}};
  Json projection = {{"rows", Json::array()}, {"paid_total", 0},    {"optimum_total", 0},
                     {"gap_total", 0},        {"achieved_pct", 0}, {"concept_counts", Json::object()}};
  // A copy of the empty projection, taken before the callback fills the other one, to go back to
  // when the figures turn out to belong to another period.
  const Json no_projection = projection;
  // Whether the figures rest on every report of the period (absent: the source says nothing).
  Json carga;
  if (can_finance && src.finance) {
    // The funding callback runs once here. Its projection is later passed to _home_client_modules,
    // so the tile, the panel and the card show the same figures.
    const Json figures = src.finance(context);
    if (field(figures, "snapshot").is_object()) snapshot = figures["snapshot"];
    if (field(figures, "projection").is_object()) projection = figures["projection"];
    carga = field(figures, "carga");
  }
  const bool finance_missing = can_finance && other_period(snapshot);
  if (finance_missing) {
    // Puts the chosen period in place of the one received. Because the replacements carry neither
    // a refresh flag nor a reason, finance_pending below comes out false: a period without data is
    // not announced as being updated.
    snapshot = {{"period", chosen}, {"updated_at", nullptr}};
    projection = no_projection;
    carga = nullptr;
  }
  // Meaningful only with a chosen period. It is used just where a block was found missing, and
  // that already requires one.
  const string no_data = "sem dados em " + chosen;
  const string reason = text(field(projection, "reason"));
  const bool finance_pending =
      can_finance && (json::truthy(field(snapshot, "geral_refresh_pending")) ||
                      json::truthy(field(projection, "cache_refresh_pending")) || reason == "cache_geral_desatualizado" ||
                      reason == "cache_mensal_pendente");
  // Each row of the projection is one team. Without any row the totals would be zeros that look
  // like real results, so the money texts below depend on this count and not on the totals.
  const std::size_t team_count = field(projection, "rows").is_array() ? field(projection, "rows").size() : 0;
  const bool has_team_data = team_count > 0 && can_finance;
  // Figures of a period some of whose reports are not loaded (or whose load
  // state could not be read) say so beside them: the tile, the funding line
  // and its chart, the funding card.
  const bool finance_partial = has_team_data && carga.is_object() && field(carga, "parcial") != Json(false) &&
                               !text(field(carga, "aviso")).empty();
  // Figures some of whose reports' last load failed are those of the last
  // complete load: said so beside them, with that load's time.
  const bool finance_failed = has_team_data && carga.is_object() && !text(field(carga, "aviso_erro")).empty();
  string updated_label;
  {
    settings::FormatOptions opts;
    opts.empty = "Aguardando carga";
    opts.invalid = "Aguardando carga";
    // Both a missing and an unreadable time give "Aguardando carga", so the caller needs no test
    // of its own.
    updated_label = settings::format_local_datetime(settings::Value(field(snapshot, "updated_at")), "%d/%m/%Y %H:%M", opts);
  }
  // From here on each test overrides the one before, so the order is a ranking: the last complete
  // load, then a refresh under way, then a period without data, and above all a missing
  // permission. Moving a line changes which message wins.
  if (finance_failed && !text(field(carga, "ultima_carga_concluida")).empty())
    updated_label = text(field(carga, "ultima_carga_concluida"));
  if (finance_pending) updated_label = "Atualizando resumo financeiro";
  if (finance_missing) updated_label = "Sem dados em " + chosen;
  if (!can_finance) updated_label = "Indisponível";
  const double achieved_pct = as_double(field(projection, "achieved_pct"));
  string achieved_concept = "neutro";
  if (can_finance && !finance_pending) {
    // The lower bounds belong to the better band: 90 is "otimo", 70 is "bom", 50 is "suficiente",
    // and 69.9 is still "suficiente". Without permission or during a refresh the tone stays
    // "neutro", so that no judgement is shown on figures that are not there.
    achieved_concept = achieved_pct >= 90 ? "otimo" : achieved_pct >= 70 ? "bom" : achieved_pct >= 50 ? "suficiente"
                                                                                                      : "regular";
  }

  // Production tile.
  const long long production_total = as_int(field(production, "total"));
  const std::size_t months_loaded = field(production, "months").is_array() ? field(production, "months").size() : 0;
  const string scope_message = text(field(production, "scope_message"));
  string delta_note;
  // The order decides which message is shown: missing permission first, then a limit on the scope
  // reported by the source, then the lack of an earlier month, and only then the percentage.
  if (!can_production) {
    delta_note = "sem permissão da Inteligência APS";
  } else if (!scope_message.empty()) {
    delta_note = scope_message;
  } else if (field(production, "deltaPct").is_null()) {
    delta_note = "primeiro mês com carga";
  } else {
    // A drop too small for one decimal still reads as a drop ("-0,0%"); a
    // negative zero counts as such a drop.
    const double d = as_double(field(production, "deltaPct"));
    // The minus comes from the number itself, so just the plus is added: 5.3 gives "+5,3%" and
    // -5.3 gives "-5,3%". Testing the sign bit instead of d < 0 avoids "+-0,0%" for a negative
    // zero.
    delta_note = (std::signbit(d) ? "" : "+") + pct(d) + " sobre o mês anterior";
  }
  // Linked citizens.
  const string coverage_value =
      json::truthy(field(coverage, "available")) ? grouped(as_int(field(coverage, "registered"))) : "—";
  string coverage_note;
  if (!can_coverage) {
    coverage_note = "sem permissão do Orvalis 360";
  } else if (coverage_missing) {
    coverage_note = no_data;
  } else if (field(coverage, "freshnessPct").is_null()) {
    coverage_note = "cadastro individual ainda não consolidado";
  } else {
    const string period = text(field(coverage, "period"));
    // The separator is written only with a period, so a record without one starts directly with
    // the percentage.
    coverage_note = period + (period.empty() ? "" : " · ") + pct(as_double(field(coverage, "freshnessPct"))) +
                    " com cadastro em dia";
  }
  // Loads.
  const Json loads = field(pipeline, "loads").is_array() ? field(pipeline, "loads") : Json::array();
  string pipeline_value = "—";
  string pipeline_note = "nenhuma execução registrada para este município";
  string pipeline_concept = "neutro";
  if (json::truthy(field(pipeline, "available"))) {
    std::size_t ok = 0;
    // Counts just the status "success", spelled exactly so; running, skipped and failed loads
    // raise the second figure alone. Five successes among six loads read "5/6".
    for (const auto& l : loads) ok += text(field(l, "status")) == "success";
    pipeline_value = std::to_string(ok) + "/" + std::to_string(loads.size());
    const string last = text(field(pipeline, "lastSuccess"));
    pipeline_note = last.empty() ? "sem conclusão registrada" : "última conclusão " + last;
    // The tone follows the failure count given by the source, not the fraction: "4/6" with two
    // loads still running and no failure stays "bom".
    pipeline_concept = as_int(field(pipeline, "failures")) != 0 ? "regular" : "bom";
  }
  // Funding.
  const string period = text(field(snapshot, "period"));
  string paid_label = has_team_data ? finance_money(field(projection, "paid_total"))
                                    : (finance_pending ? "Atualizando resumo financeiro" : "Aguardando carga");
  // Comes after the general choice because without team data that choice would say "Aguardando
  // carga", as if a load were still expected for the period.
  if (finance_missing) paid_label = "Sem dados";
  string paid_note;
  if (finance_missing) {
    paid_note = no_data;
  } else if (has_team_data) {
    paid_note = period + " · " + pct(achieved_pct) + " do teto no Ótimo";
  } else if (can_finance) {
    paid_note = finance_pending ? "O resumo está sendo preparado." : "sem equipes com nota publicada";
  } else {
    paid_note = "sem permissão do Financiamento APS";
  }
  string finance_bar;
  if (can_finance && !finance_pending && !finance_missing) {
    // The bar is held between 0 and 100 while the note keeps the real figure: 134.2 fills the bar
    // to 100.0% but reads "134,2% do teto". The width is written with a point because it goes into
    // CSS.
    const double w = std::min(100.0, std::max(0.0, achieved_pct));
    finance_bar = "<div class=\"rp-metric-bar\"><i style=\"width:" + one_decimal(w, '.') + "%\"></i></div>";
  }
  string finance_caption = can_finance && !finance_pending
                               ? "Quanto do teto o município captura hoje — " + period + "."
                               : (finance_pending ? "Atualizando resumo financeiro."
                                                  : "Requer permissão do Financiamento APS.");
  if (finance_missing) finance_caption = "Sem dados do financiamento em " + chosen + ".";
  // Load rows.
  string load_rows;
  for (const auto& l : loads) {
    // The finish time is text ready to show, and an empty one gives a dash. Duration is tested for
    // null instead, so a load of 0 seconds shows "0 s".
    const string finished = text(field(l, "finished"));
    const Json& dur = field(l, "durationSeconds");
    load_rows += "<tr><td><strong>" + esc(field(l, "label")) + "</strong></td><td>" +
                 _v2_load_status_badge(field(l, "status")) + "</td><td>" +
                 (finished.empty() ? string("—") : html_escape(finished)) + "</td><td class=\"is-num\">" +
                 (dur.is_null() ? string("—") : html_escape(text(dur)) + " s") + "</td></tr>";
  }
  if (loads.empty()) {
    load_rows = "<tr><td colspan=\"4\" class=\"is-center rp-empty\">Nenhuma carga registrada para este município "
                "ainda.</td></tr>";
  }
  // Menus.
  string modules_rows;
  const Json& menus = field(context, "menus_quorvelamento");
  if (menus.is_array()) {
    std::size_t n = 0;
    for (const auto& m : menus) {
      // Lists the first twelve menus at most. The counter moves on with the test, so the
      // thirteenth entry ends the loop before it is drawn.
      if (n++ == 12) break;
      string page = text(field(m, "page"));
      for (auto& c : page) {
        if (c == '_') c = ' ';
      }
      modules_rows += "<li><span>" + html_escape(page) + "</span><span class=\"rp-dot is-on\"></span></li>";
    }
  }
  string module_html;
  // Cards are taken by value so that a status can be added without touching the returned list. The
  // projection is passed even when it is empty, which keeps the funding callback from being called
  // a second time.
  for (auto card : _home_client_modules(context, projection)) {
    // Partial results take precedence over a failed load when both apply, since a card has room
    // for one status. A closed card gets neither, because it shows no figures that would need a
    // warning.
    if (finance_partial && field(card, "config") == "financiamento_aps" && json::truthy(field(card, "clickable")))
      card["status"] = "Resultados parciais";
    else if (finance_failed && field(card, "config") == "financiamento_aps" && json::truthy(field(card, "clickable")))
      card["status"] = "Erro na última carga";
    module_html += _v2_module_card(card);
  }

  // An empty lock means the block is open. The panels below test just that: with a lock they show
  // it in place of their legend or buttons.
  string production_lock = can_production ? "" : lock_badge("Requer Inteligência APS");
  // Replaces whatever lock was chosen before, so a limit reported by the source also closes the
  // production panels of a session that has the permission.
  if (!scope_message.empty()) production_lock = lock_badge(scope_message);
  const string coverage_lock = can_coverage ? "" : lock_badge("Requer Orvalis 360");
  const string finance_lock = can_finance ? "" : lock_badge("Requer Financiamento APS");
  const string finance_link = can_finance ? "<a class=\"rp-btn is-quiet\" href=\"?page=Financiamento_APS&amp;config="
                                            "financiamento_aps\">Abrir o módulo <i class=\"fa-solid fa-arrow-right\"></i></a>"
                                          : "";
  const string intel_link = can_production ? "<a class=\"rp-btn is-quiet\" href=\"?page=Inteligencia_APS&amp;config="
                                             "inteligencia_aps\">Consultar dados <i class=\"fa-solid fa-arrow-right\"></i></a>"
                                           : "";
  // Rounds to cents for the chart data: 1234.567 becomes 1234.57. The texts on the page come from
  // finance_money instead, which works on the unrounded value.
  auto round2 = [](const Json& v) { return std::round(as_double(v) * 100.0) / 100.0; };
  // Without permission the record is written out with zeros instead of being hidden by the script,
  // since everything in this JSON can be read in the page source. The pending reports are listed
  // only when the partial notice is shown.
  Json finance = can_finance ? Json{{"paid", round2(field(projection, "paid_total"))},
                                    {"optimum", round2(field(projection, "optimum_total"))},
                                    {"gap", round2(field(projection, "gap_total"))},
                                    {"achieved", achieved_pct},
                                    {"period", period},
                                    {"teams", team_count},
                                    {"conceptCounts", field(projection, "concept_counts").is_object()
                                                          ? field(projection, "concept_counts")
                                                          : Json::object()},
                                    {"parcial", finance_partial},
                                    {"relatorios_pendentes", finance_partial && field(carga, "relatorios_pendentes").is_array()
                                                                 ? field(carga, "relatorios_pendentes")
                                                                 : Json::array()}}
                             : Json{{"paid", 0},   {"optimum", 0}, {"gap", 0},
                                    {"achieved", 0}, {"period", ""}, {"teams", 0},
                                    {"conceptCounts", Json::object()}};
  const Json payload = {{"year", year}, {"production", production}, {"coverage", coverage}, {"finance", finance}};

  const string cliente = text(field(context, "cliente"));
  auto ribbon = [](const string& label, const string& value) {
    return "<li><span class=\"rp-ribbon-label\">" + label + "</span><span class=\"rp-ribbon-value\">" + value +
           "</span></li>";
  };
  // Inserts every argument as it stands, so values that are not fixed text are escaped at the
  // call. `extra` and `after` are markup, and both may be empty. The same holds for `ribbon` and
  // `figure` around it.
  auto tile = [](const string& accent, const string& icon, const string& label, const string& value,
                 const string& value_class, const string& extra, const string& note, const string& after = "") {
    return "<article" + (accent.empty() ? string() : " style=\"" + accent + "\"") +
           "><span class=\"rp-metric-label\"><i class=\"" + icon + "\"></i> " + label + "</span><strong class=\"" +
           value_class + "\">" + value + "</strong>" + extra + "<span class=\"rp-metric-note\">" + note + "</span>" +
           after + "</article>";
  };
  auto figure = [](const string& height, const string& canvas, const string& caption_attr, const string& caption) {
    // The canvas ids have to match those the chart script looks up, and they must be unique in the
    // page. The height sits on the box around the canvas, so the space is reserved before a chart
    // is drawn.
    return "<figure class=\"rp-figure\"><div class=\"rp-figure-canvas\" style=\"height:" + height + "\"><canvas id=\"" +
           canvas + "\"></canvas></div><figcaption" + caption_attr + ">" + caption + "</figcaption></figure>";
  };
  const string no_intel = "Requer permissão da Inteligência APS.";
  // The three amounts share one condition, so the line shows either all figures or all dashes. A
  // total of 0 with team data is a result and is printed as money.
  const string money_or_dash_paid = has_team_data ? html_escape(finance_money(field(projection, "paid_total"))) : "—";
  const string money_or_dash_opt = has_team_data ? html_escape(finance_money(field(projection, "optimum_total"))) : "—";
  const string money_or_dash_gap = has_team_data ? html_escape(finance_money(field(projection, "gap_total"))) : "—";

  // This section stays open until after the module grid; the last of the two closing tags there
  // belongs to it.
  string out = "<section class=\"rp-report v2-client-center\" id=\"v2Executive\" style=\"--rp-accent: "
               "var(--concept-otimo)\">";
  out += "<header class=\"rp-masthead\"><span class=\"rp-kicker\"><i class=\"fa-solid fa-chart-pie\"></i> Centro "
         "executivo</span><h1>" +
         html_escape(cliente.empty() ? "Município" : cliente) +
         "</h1><p class=\"rp-lede\">Leitura de abertura do sistema: o volume que a APS produziu no ano e de que tipo, "
         "por onde essa produção passa, quanto do território está com cadastro em dia, o estado das cargas que "
         "alimentam todos os módulos e o financiamento em uma linha. O detalhe de cada assunto vive no módulo "
         "correspondente.</p><ul class=\"rp-ribbon\">" +
         ribbon("Ano", std::to_string(year)) + ribbon("Meses com carga", std::to_string(months_loaded)) +
         ribbon("Unidades", std::to_string(field(production, "units").is_array() ? field(production, "units").size() : 0)) +
         ribbon("Profissionais", std::to_string(as_int(field(production, "professionals")))) +
         ribbon("Orvalis 360", html_escape(updated_label)) + "</ul></header>";
  // The period has no data only where no block of it draws figures.
  const bool coverage_drawn = can_coverage && !coverage_missing && json::truthy(field(coverage, "available"));
  // One missing block is not enough. If coverage has data for the period and funding has none, the
  // funding tile says so itself and this notice stays away. Production does not count here, as it
  // covers the year and not the chosen period.
  if ((coverage_missing || finance_missing) && !coverage_drawn && !has_team_data) {
    out += "<p class=\"alert alert-warning\" role=\"status\" id=\"v2PeriodoSemDados\">Não há dados de " +
           html_escape(chosen) +
           " para este município: os quadros desse quadrimestre ficam vazios. Escolha outro quadrimestre no alto "
           "da página.</p>";
  }
  // The column count in the style matches the four tiles that follow; adding or removing a tile
  // means changing it too.
  out += "<div class=\"rp-ledger\" style=\"--rp-ledger-cols: 4\">" +
         tile("", "fa-solid fa-layer-group", "Produção registrada em " + std::to_string(year),
              html_escape(grouped(production_total)), "rp-metric-value", "", html_escape(delta_note)) +
         tile("--rp-accent: var(--concept-bom)", "fa-solid fa-house-user", "Cidadãos vinculados",
              html_escape(coverage_value), "rp-metric-value", "", html_escape(coverage_note)) +
         tile("--rp-accent: var(--concept-" + achieved_concept + ")", "fa-solid fa-money-bill-wave",
              "Apurado no quadrimestre", html_escape(paid_label), "rp-metric-value is-money", finance_bar,
              html_escape(paid_note),
              (finance_partial ? "<span class=\"rp-metric-note is-partial\" id=\"v2FinanceParcialResumo\">" +
                                     esc(field(carga, "resumo")) + "</span>"
                               : string()) +
                  (finance_failed ? "<span class=\"rp-metric-note is-partial\" id=\"v2FinanceErroResumo\">" +
                                        esc(field(carga, "resumo_erro")) + "</span>"
                                  : string())) +
         tile("--rp-accent: var(--concept-" + pipeline_concept + ")", "fa-solid fa-arrows-rotate", "Cargas concluídas",
              html_escape(pipeline_value), "rp-metric-value", "", html_escape(pipeline_note)) +
         "</div>";
  // When production is locked, the legend element is replaced by the lock but both canvases stay
  // in the page, with a caption that names the missing permission.
  out += "<div class=\"rp-grid is-main-aside\"><article class=\"rp-panel\"><div class=\"rp-panel-head\"><h2>O que o "
         "município produz</h2>" +
         (production_lock.empty() ? "<span class=\"rp-legend\" id=\"v2ExecProductionLegend\"></span>" : production_lock) +
         "</div>" +
         figure("320px", "v2ExecProduction", "",
                can_production ? "Registros por mês e por tipo de ficha, do agregado local da carga de produção."
                               : no_intel) +
         "</article><article class=\"rp-panel\"><div class=\"rp-panel-head\"><h3>Composição</h3></div>" +
         figure("320px", "v2ExecMix", " id=\"v2ExecMixCaption\"",
                can_production ? "Participação de cada ficha no total do ano." : no_intel) +
         "</article></div>";
  out += "<div class=\"rp-grid is-2\"><article class=\"rp-panel\"><div class=\"rp-panel-head\"><h3>Onde a produção "
         "acontece</h3>" +
         (production_lock.empty()
              ? "<div class=\"rp-panel-tools\"><button type=\"button\" class=\"rp-btn is-quiet is-active\" "
                "data-exec-where=\"units\">Unidades</button><button type=\"button\" class=\"rp-btn is-quiet\" "
                "data-exec-where=\"teams\">Equipes</button></div>"
              : production_lock) +
         "</div>" +
         figure("320px", "v2ExecWhere", "", can_production ? "Volume de registros acumulado no ano." : no_intel) +
         "</article><article class=\"rp-panel\"><div class=\"rp-panel-head\"><h3>Território sob acompanhamento</h3>" +
         (coverage_lock.empty()
              ? "<span class=\"rp-legend\"><span class=\"rp-concept\" data-concept=\"bom\">Cadastros "
                "atualizados</span><span class=\"rp-concept\" data-concept=\"regular\">Desatualizados</span></span>"
              : coverage_lock) +
         "</div>" +
         figure("320px", "v2ExecTerritory", " id=\"v2ExecTerritoryCaption\"",
                can_coverage ? "Cadastro individual por equipe." : "Requer permissão do Orvalis 360.") +
         "</article></div>";
  // The partial notice and the failed-load notice are independent and may both appear above the
  // figures. The number of teams is printed whenever the session has access, even as 0; the dash
  // is kept for a missing permission.
  out += "<div class=\"rp-grid is-2\"><article class=\"rp-panel\"><div class=\"rp-panel-head\"><h3>Financiamento em "
         "uma linha</h3>" +
         (finance_lock.empty() ? finance_link : finance_lock) + "</div>" +
         (finance_partial ? "<p class=\"rp-notice is-warning\" role=\"note\" id=\"v2FinanceParcial\">" +
                                esc(field(carga, "aviso")) + "</p>"
                          : string()) +
         (finance_failed ? "<p class=\"rp-notice is-error\" role=\"note\" id=\"v2FinanceErroCarga\">" +
                               esc(field(carga, "aviso_erro")) + "</p>"
                         : string()) +
         "<div class=\"rp-strip\"><div><span class=\"rp-strip-label\">Apurado no quadrimestre</span><strong>" +
         money_or_dash_paid + "</strong></div><div><span class=\"rp-strip-label\">Teto no Ótimo</span><strong>" +
         money_or_dash_opt +
         "</strong></div><div><span class=\"rp-strip-label\">Deixando de receber</span><strong class=\"is-loss\">" +
         money_or_dash_gap + "</strong></div><div><span class=\"rp-strip-label\">Equipes avaliadas</span><strong>" +
         (can_finance ? std::to_string(team_count) : string("—")) + "</strong></div></div>" +
         figure("150px", "v2ExecFinance", "", html_escape(finance_caption)) +
         "</article><article class=\"rp-panel\"><div class=\"rp-panel-head\"><h3>Estado do sistema</h3>" + intel_link +
         "</div><div class=\"rp-tablewrap\"><table class=\"rp-table\"><thead><tr><th>Carga</th><th>Estado</th><th>"
         "Concluída em</th><th class=\"is-num\">Duração</th></tr></thead><tbody>" +
         load_rows + "</tbody></table></div><ul class=\"rp-dotlist\">" + modules_rows + "</ul></article></div>";
  out += "<div class=\"v2-section-head\"><span class=\"v2-eyebrow\">Relatórios e operação</span><h2>Investigar e "
         "agir</h2><p>Filtros, edições, cargas e exportações permanecem dentro de cada módulo.</p></div>";
  out += "<section class=\"v2-module-grid\">" + module_html + "</section></section>";
  // A script tag without defer or async runs as soon as the parser reaches it, so this data and
  // the canvases above must come before it. page_json produces the text because the payload holds
  // stored names and stands inside a script element, where HTML entities are not decoded.
  out += "<script id=\"v2ExecutiveData\" type=\"application/json\">" + page_json(payload) + "</script>";
  out += "<script src=\"" + std::string(config::ASSET_BASE_PATH) + "/js/centro_executivo.js\"></script>";
  return out;
}

}  // namespace quorvel::web
