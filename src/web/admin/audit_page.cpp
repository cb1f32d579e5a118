/*
 * Turns the request context into the HTML of the audit log screen, with the trail's reads and the
 * markup done in one pass. The query parameters fill a Filters value, the access level decides
 * which clients may be read, and two calls to auth fetch the totals with the option lists and then
 * one page of rows. What the search reports back (page, page count, page size) replaces what was
 * asked for before any paging link is built. The small helpers return finished HTML fragments that
 * are joined in order, so text from the request or the trail is escaped where a fragment is made.
 * When the read failed for a passing reason, a script is added that fetches the same address again
 * and swaps the section in.
 */
#include "web/admin/audit_page.hpp"

#include <algorithm>
#include <regex>
#include <string_view>
#include <vector>

#include "auth/audit.hpp"
#include "common/text.hpp"
#include "platform/http_router.hpp"
#include "web/pages/template_text.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

struct Choice {
  long long value;
  const char* text;
};
// The value is what the form sends as "dias". 0 is the entry for the whole trail, and the ribbon
// likewise prints "tudo" for 0 instead of a number of days.
constexpr Choice PERIODS[] = {
    {1, "Últimas 24 horas"}, {7, "Últimos 7 dias"}, {30, "Últimos 30 dias"}, {90, "Últimos 90 dias"}, {0, "Tudo"}};
constexpr long long PAGE_SIZES[] = {25, 50, 100, 200, 500};

// Yields a reference, not a copy: either into `record` or to one shared null value. A missing key,
// a record that is not an object and a stored null therefore look alike to callers, and the result
// must not outlive the record it was taken from.
const json& field(const json& record, const char* key) {
  static const json none;
  if (!record.is_object()) return none;
  auto it = record.find(key);
  return it == record.end() ? none : *it;
}

std::string text_of(const json& record, const char* key) {
  const json& v = field(record, key);
  return v.is_null() ? std::string() : common::to_text(v);
}

// A trimmed query value, or `fallback` when absent or empty.
std::string param(const json& query, const char* name, const std::string& fallback = "") {
  const std::string v = common::strip(text_of(query, name));
  return v.empty() ? fallback : v;
}

// The text is wrapped as a JSON string so that query values go through the same whole_number
// parser as numbers from the context and the results. Text it cannot read as a whole number gives
// the fallback.
long long whole_or(const std::string& text, long long fallback) {
  return common::whole_number(json(text)).value_or(fallback);
}

// A missing or unreadable count becomes 0, so a failed summary still renders its cards and ribbon
// with zeros.
long long count_of(const json& record, const char* key) {
  return common::whole_number(field(record, key)).value_or(0);
}

std::string with_commas(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  // The leading group takes the digits left over from groups of three, or a full three when none
  // are left over, so that no comma comes first. 1234567 has 7 digits, so the first group is "1"
  // and the loop adds ",234" and ",567"; 123456 starts with "123".
  const std::size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out = digits.substr(0, first);
  for (std::size_t i = first; i < digits.size(); i += 3) out += "," + digits.substr(i, 3);
  return n < 0 ? "-" + out : out;
}

// The leading space lets the result follow directly after a closing attribute quote.
std::string selected(bool on) { return on ? " selected" : ""; }

// An option list with an empty first choice.
std::string opts(const json& values, const std::string& first_text, const std::string& chosen) {
  // The empty value is what switches the filter off: param() treats an empty query value as
  // absent. If `chosen` is not among the values, no option is marked and the browser shows this
  // first one.
  std::string out = "<option value=\"\">" + html_escape(first_text) + "</option>";
  if (values.is_array()) {
    for (const json& entry : values) {
      const std::string v = text_of(entry, "value");
      out += "<option value=\"" + html_escape(v) + "\"" + selected(v == chosen) + ">" + html_escape(v) + "</option>";
    }
  }
  return out;
}

// The filter state shared by the form and the paging links. page_size starts as the requested size
// and is overwritten with the size the search reports; the two defaults match the fallbacks used
// when the query is read.
struct Filters {
  long long page_size = 100;
  long long dias = 30;
  std::string termo, acao, usuario, cliente;
  bool global = false;
};

// Built by position in the calls to link(), so the order of the fields matters. An icon takes
// precedence over `text`, and an empty `text` falls back to `name`, which also serves as the
// accessible label and the tooltip.
struct Control {
  long long target;
  std::string name;
  bool active;
  bool disabled;
  std::string icon;
  std::string text;
};

// One paging control. Query values are percent-encoded, so a search text
// with "&" or "#" stays one value.
std::string link(const Control& c, const Filters& f) {
  const std::string content = !c.icon.empty()
                                  ? "<i class=\"fa-solid " + c.icon + "\" aria-hidden=\"true\"></i>"
                                  : html_escape(c.text.empty() ? c.name : c.text);
  const std::string name = html_escape(c.name);
  // A control that leads nowhere becomes a span with no address, so it cannot be followed. The
  // current page number is not disabled: it stays a link and is marked with aria-current.
  if (c.disabled) {
    return "<span class=\"rp-page\" aria-disabled=\"true\" aria-label=\"" + name + "\" title=\"" + name + "\">" +
           content + "</span>";
  }
  // The link carries the whole filter state, because the server rebuilds the screen from the query
  // string alone. A filter left out here would be lost as soon as the reader changed page.
  std::vector<std::pair<std::string, std::string>> query = {{"page", "log_users"},
                                                            {"pagina", std::to_string(c.target)},
                                                            {"por_pagina", std::to_string(f.page_size)},
                                                            {"dias", std::to_string(f.dias)}};
  if (!f.termo.empty()) query.emplace_back("q", f.termo);
  if (!f.acao.empty()) query.emplace_back("acao", f.acao);
  if (!f.usuario.empty()) query.emplace_back("usuario", f.usuario);
  // Only a global caller has the client read from the query. For others it comes from the context,
  // so the parameter would have no effect.
  if (f.global && !f.cliente.empty()) query.emplace_back("cliente_log", f.cliente);
  std::string href = "?";
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (i) href += "&amp;";
    href += query[i].first + "=" + html_escape(http::percent_encode(query[i].second));
  }
  return "<a class=\"rp-page\" href=\"" + href + "\"" + (c.active ? " aria-current=\"page\"" : "") +
         " aria-label=\"" + name + "\" title=\"" + name + "\">" + content + "</a>";
}

// The lazy match ends at the first closing tag, so a second style block is not drawn in. The
// expression is compiled once and reused; a template without a style block gives an empty string.
std::string first_style(const std::string& rendered) {
  static const std::regex style("<style\\b[\\s\\S]*?</style>", std::regex::icase);
  std::smatch m;
  return std::regex_search(rendered, m, style) ? m.str(0) : std::string();
}

// How long the page waits before it reads the trail again after a reading
// that failed for a reason that passes.
constexpr int RELEITURA_S = 15;

// With a reading that failed for a reason that passes, the page reads itself
// again in the background every RELEITURA_S seconds and, once it is read
// whole, shows it in place of this one (an answer that is not the page, such
// as the sign-in, is shown as a navigation would).
std::string reading_again_script() {
  // The ids "v2Audit" and "ulogReleitura" tie this script to the markup built below and must
  // change together. An answer still holding the "ulogReleitura" marker schedules another try, as
  // does a network failure. An answer without the marker replaces the section and ends the loop,
  // even if it shows a lasting error, since nothing sets the timer again.
  return "<script>(function () {"
         "var ms = " + std::to_string(RELEITURA_S * 1000) + ";"
         "function ler() {"
         "fetch(window.location.href, { credentials: 'same-origin', headers: { Accept: 'text/html' } })"
         ".then(function (r) { return r.text().then(function (t) { return { r: r, t: t }; }); })"
         ".then(function (a) {"
         "var novo = new DOMParser().parseFromString(a.t, 'text/html');"
         "var pagina = novo.getElementById('v2Audit');"
         "if (!a.r.ok || !pagina) { if (a.r.redirected) window.location.assign(a.r.url); else setTimeout(ler, ms); return; }"
         "if (pagina.querySelector('#ulogReleitura')) { setTimeout(ler, ms); return; }"
         "document.getElementById('v2Audit').replaceWith(pagina);"
         "}, function () { setTimeout(ler, ms); });"
         "}"
         "setTimeout(ler, ms);"
         "})();</script>";
}

std::string event_rows(const json& rows, const std::string& error, bool transient) {
  // No rows can mean two things, and the text tells them apart: an empty `error` means that
  // nothing matched, otherwise the reading failed. The cell spans the seven columns of the table
  // head, so a new column has to be counted here too.
  if (!rows.is_array() || rows.empty()) {
    std::string message = error.empty() ? "Nenhum evento no período e nos filtros escolhidos."
                                        : "Não foi possível ler a trilha: " + html_escape(error);
    if (!error.empty() && transient) {
      // The id on this span is what the retry script looks for in a fetched page to know that the
      // reading failed again.
      message = "<span id=\"ulogReleitura\">" + message + " Nova tentativa em " + std::to_string(RELEITURA_S) +
                " s.</span>";
    }
    return "<tr><td colspan=\"7\" class=\"is-center rp-empty\">" + message + "</td></tr>";
  }
  std::string out;
  for (const json& row : rows) {
    const std::string concept_ = html_escape(text_of(row, "concept"));
    const std::string login = text_of(row, "login");
    const std::string nome = text_of(row, "nome");
    std::string module = text_of(row, "pagina");
    // Module names are shown with spaces for underscores, so "log_users" reads "log users". Only
    // the displayed copy changes.
    std::replace(module.begin(), module.end(), '_', ' ');
    out += "<tr data-concept=\"" + concept_ + "\">";
    out += "<td class=\"ulog-when\">" + html_escape(text_of(row, "quando")) + "</td>";
    out += "<td><span class=\"rp-concept\" data-concept=\"" + concept_ + "\">" + html_escape(text_of(row, "acao_label")) +
           "</span></td>";
    // The name falls back to the login, so a row without a name shows the login on both lines of
    // the cell.
    out += "<td><div class=\"rp-cell-main\"><strong>" + html_escape(nome.empty() ? login : nome) + "</strong><small>" +
           html_escape(login) + "</small></div></td>";
    out += "<td>" + html_escape(text_of(row, "cliente")) + "</td>";
    out += "<td>" + html_escape(module) + "</td>";
    out += "<td class=\"ulog-ip\">" + html_escape(text_of(row, "ip")) + "</td>";
    out += "<td class=\"ulog-detail\">" + html_escape(text_of(row, "detalhe")) + "</td>";
    out += "</tr>";
  }
  return out;
}

// The label, concept, icon and note go into the markup as they stand, which suits the literals
// passed here; text from data would have to be escaped first. A null `note` leaves the note line
// out.
std::string card(const char* label, const char* concept_, const char* icon, long long count, const char* note = nullptr) {
  std::string out = "<article style=\"--rp-accent: var(--concept-" + std::string(concept_) +
                    ")\"><span class=\"rp-metric-label\"><i class=\"fa-solid " + icon + "\" aria-hidden=\"true\"></i> " +
                    label + "</span><strong class=\"rp-metric-value\">" + std::to_string(count) + "</strong>";
  if (note) out += "<span class=\"rp-metric-note\">" + std::string(note) + "</span>";
  return out + "</article>";
}

// `control` is finished HTML and is not escaped again, so whoever builds it must already have
// escaped its values. The same holds for `options` in select().
std::string labelled(const char* caption, const std::string& control) {
  return "<label class=\"rp-field\"><span>" + std::string(caption) + "</span>" + control + "</label>";
}

std::string select(const char* name, const std::string& options) {
  return "<select class=\"rp-select\" name=\"" + std::string(name) + "\">" + options + "</select>";
}

}  // namespace

std::string _hydrate_log_users_template(const std::string& rendered, const json& context) {
  const std::string style = first_style(rendered);
  const json& query = field(context, "query_params");

  Filters f;
  f.page_size = whole_or(param(query, "por_pagina"), 100);
  long long page = whole_or(param(query, "pagina"), 1);
  f.dias = whole_or(param(query, "dias"), 30);
  f.termo = param(query, "q");
  f.acao = param(query, "acao");
  f.usuario = param(query, "usuario");
  // Level 1 is the only one that sees all clients. A missing or unreadable level counts as 0 and
  // gets the restricted scope.
  f.global = common::whole_number(field(context, "nivel_de_acesso")).value_or(0) == 1;

  auth::ClientScope allowed;
  if (f.global) {
    f.cliente = param(query, "cliente_log");
  } else {
    std::vector<long long> ids;
    const json& clients = field(context, "clientes_usuario");
    if (clients.is_array()) {
      for (const json& c : clients) {
        // Entries without a readable id are skipped. If none is left, an empty list is still
        // assigned as the scope, unlike the global caller, whose scope stays as it was
        // default-constructed.
        if (auto id = common::whole_number(field(c, "id_cliente"))) ids.push_back(*id);
      }
    }
    allowed = std::move(ids);
    // Taken from the context and not from the query, so a "cliente_log" typed into the address
    // does not change which client a restricted caller reads.
    f.cliente = common::strip(text_of(context, "cliente"));
  }

  auth::SearchQuery q;
  q.termo = f.termo;
  q.acao = f.acao;
  q.usuario = f.usuario;
  q.cliente = f.cliente;
  // The clamps keep the casts to int in range: a "pagina" of 99999999999 becomes 1000000000
  // instead of overflowing. Any negative number becomes -1, so it still reaches the search as a
  // negative value.
  q.dias = static_cast<int>(std::clamp<long long>(f.dias, -1, 1000000));
  q.page = static_cast<int>(std::clamp<long long>(page, -1, 1000000000));
  q.page_size = static_cast<int>(std::clamp<long long>(f.page_size, -1, 1000000));
  q.allowed_client_ids = allowed;
  // The totals and option lists follow the period, the scope and the client, but not the search
  // text, action or user. The cards can therefore count more than the table below them lists.
  const auth::Overview overview = auth::summary_and_options(q.dias, allowed, f.cliente);
  const json& totals = overview.summary;
  // The search pages rows (a row of counted refusals is one); a failed
  // summary reads 0 and the search then counts for itself.
  if (overview.rows > 0) q.known_total = overview.rows;
  const json result = auth::search(q);
  const json& choices = overview.options;

  const json rows = field(result, "rows");
  const long long total = count_of(result, "total");
  // From here on the page number is the one the search reports, not the one asked for, so the
  // pager and the row range describe the rows actually returned.
  page = common::whole_number(field(result, "page")).value_or(1);
  const long long pages = common::whole_number(field(result, "pages")).value_or(1);
  if (auto size = common::whole_number(field(result, "page_size"))) f.page_size = *size;
  const std::string error = text_of(result, "error");
  // Only a JSON true counts; a missing key, a number or a string leaves the failure treated as
  // lasting.
  const bool transient = field(result, "transient") == json(true);

  std::string action_options = "<option value=\"\">Todas as ações</option>";
  for (const auto& [key, action] : auth::ACTIONS) {
    action_options += "<option value=\"" + html_escape(key) + "\"" + selected(key == f.acao) + ">" +
                      html_escape(action.label) + "</option>";
  }
  const std::string user_options = opts(field(choices, "usuarios"), "Todos os usuários", f.usuario);
  std::string client_field;
  if (f.global) {
    client_field = labelled("Cliente", select("cliente_log", opts(field(choices, "clientes"), "Todos os clientes", f.cliente)));
  }
  std::string period_options, size_options;
  for (const auto& p : PERIODS) {
    period_options += "<option value=\"" + std::to_string(p.value) + "\"" + selected(p.value == f.dias) + ">" + p.text +
                      "</option>";
  }
  for (long long s : PAGE_SIZES) {
    size_options += "<option value=\"" + std::to_string(s) + "\"" + selected(s == f.page_size) + ">" +
                    std::to_string(s) + " registros</option>";
  }

  std::string controls;
  controls += link({1, "Primeira página", false, page <= 1, "fa-angles-left", ""}, f);
  controls += link({std::max(page - 1, 1LL), "Página anterior", false, page <= 1, "fa-angle-left", ""}, f);
  // Shows at most two page numbers on each side of the current one, cut at both ends: of 9 pages,
  // page 1 gives 1 to 3, page 5 gives 3 to 7 and page 9 gives 7 to 9.
  for (long long n = std::max(page - 2, 1LL); n <= std::min(page + 2, pages); ++n) {
    controls += link({n, "Página " + std::to_string(n), n == page, false, "", std::to_string(n)}, f);
  }
  controls += link({std::min(page + 1, pages), "Próxima página", false, page >= pages, "fa-angle-right", ""}, f);
  controls += link({pages, "Última página", false, page >= pages, "fa-angles-right", ""}, f);

  const long long shown = rows.is_array() ? static_cast<long long>(rows.size()) : 0;
  // Page 3 at 100 per page with 40 rows returned reads 201–240: (3 - 1) * 100 + 1 and (3 - 1) *
  // 100 + 40.
  const long long first_shown = shown > 0 ? (page - 1) * f.page_size + 1 : 0;
  const long long last_shown = (page - 1) * f.page_size + shown;
  const long long incidents = count_of(totals, "incidente");
  // Escaped here because the ribbon helper inserts its value as it is.
  const std::string scope_text =
      f.global ? "todos os municípios" : (f.cliente.empty() ? std::string("—") : html_escape(f.cliente));
  const std::string period_text = f.dias == 0 ? "tudo" : std::to_string(f.dias) + " dia(s)";

  std::string out = "\n" + style + "\n";
  out += "<section class=\"rp-report rp-admin ulog-page\" id=\"v2Audit\" style=\"--rp-accent: var(--concept-neutro)\">";
  out += "<header class=\"rp-masthead\"><div class=\"rp-masthead-top\"><div><span class=\"rp-kicker\"><i "
         "class=\"fa-solid fa-terminal\" aria-hidden=\"true\"></i> Auditoria</span><h1>Logs de usuários</h1>"
         "<p class=\"rp-lede\">Trilha de entrada, saída, acesso recusado, abertura de módulo e incidente de acesso, "
         "gravada por usuário e por município. A origem é o próprio sistema: cada requisição autenticada deixa um "
         "registro aqui. ";
  out += f.global ? "Você vê todos os municípios." : "Você vê apenas o município em que está logado.";
  out += "</p></div><div class=\"rp-masthead-aside\"><span class=\"rp-kicker\">Origem</span><span "
         "class=\"rp-stamp\">quorvel_usuario_log</span></div></div></header>";
  out += "<ul class=\"rp-ribbon\">";
  const auto ribbon = [&](const char* label, const std::string& value) {
    out += "<li><span class=\"rp-ribbon-label\">" + std::string(label) + "</span><span class=\"rp-ribbon-value\">" +
           value + "</span></li>";
  };
  ribbon("Escopo", scope_text);
  ribbon("Período", period_text);
  ribbon("Eventos", with_commas(total));
  ribbon("Usuários distintos", std::to_string(count_of(totals, "usuarios")));
  out += "</ul>";
  out += "<section class=\"ulog-summary-section\" id=\"ulogSummary\" aria-labelledby=\"ulogSummaryTitle\"><h2 "
         "id=\"ulogSummaryTitle\" class=\"visually-hidden\">Resumo</h2><div class=\"rp-ledger\" style=\"--rp-ledger-cols: "
         "5\">";
  out += card("Entradas", "bom", "fa-right-to-bracket", count_of(totals, "login"));
  out += card("Módulos abertos", "otimo", "fa-window-maximize", count_of(totals, "pagina"));
  out += card("Acessos recusados", "regular", "fa-ban", count_of(totals, "login_falha"));
  out += card("Bloqueios por permissão", "suficiente", "fa-lock", count_of(totals, "acesso_negado"));
  out += card("Incidentes de acesso", incidents != 0 ? "regular" : "neutro", "fa-triangle-exclamation", incidents,
              "página aberta sem permissão");
  out += "</div></section>";
  out += "<section class=\"ulog-filter-panel\" id=\"ulogFilters\" aria-labelledby=\"ulogFiltersTitle\"><div "
         "class=\"ulog-section-heading\"><h2 id=\"ulogFiltersTitle\">Encontrar eventos</h2><p>Combine os filtros para "
         "investigar uma ação, usuário, município ou período.</p></div>";
  // Submitting a GET form replaces the query string, so the hidden field is needed to stay on this
  // screen. No "pagina" field is sent, so applying filters starts again at page 1.
  out += "<form class=\"rp-filters is-flex\" method=\"get\"><input type=\"hidden\" name=\"page\" value=\"log_users\">";
  out += labelled("Buscar", "<input type=\"search\" class=\"rp-input\" name=\"q\" value=\"" + html_escape(f.termo) +
                                "\" placeholder=\"Usuário, cliente, módulo, IP\">");
  out += labelled("Ação", select("acao", action_options));
  out += labelled("Usuário", select("usuario", user_options));
  out += client_field;
  out += labelled("Período", select("dias", period_options));
  out += labelled("Por página", select("por_pagina", size_options));
  out += "<div class=\"rp-nav-action\"><button type=\"submit\" class=\"rp-btn is-primary\"><i class=\"fa-solid "
         "fa-filter\" aria-hidden=\"true\"></i> Aplicar</button></div></form></section>";
  out += "<section class=\"rp-panel is-flush ulog-events-panel\" id=\"ulogEvents\" aria-labelledby=\"ulogEventsTitle\">";
  out += "<div class=\"rp-panel-head\"><h2 id=\"ulogEventsTitle\">Eventos registrados</h2><span class=\"rp-delta\">" +
         std::to_string(first_shown) + "–" + std::to_string(last_shown) + " de " + with_commas(total) + "</span></div>";
  out += "<div class=\"rp-tablewrap\"><table class=\"rp-table\"><thead><tr><th>Quando</th><th>Ação</th><th>Usuário</th>"
         "<th>Cliente</th><th>Módulo</th><th>IP</th><th>Detalhe</th></tr></thead><tbody>" +
         event_rows(rows, error, transient) + "</tbody></table></div>";
  out += "<div class=\"rp-pager\"><span class=\"rp-pager-status\">Página <strong>" + std::to_string(page) +
         "</strong> de <strong>" + std::to_string(pages) + "</strong></span><div class=\"rp-pager-controls\">" + controls +
         "</div></div></section>";
  out += "</section>";
  // Added after the section has been closed, so replacing the section leaves the running script
  // outside the swapped part.
  if (!error.empty() && transient) out += reading_again_script();
  return out;
}

}  // namespace quorvel::web
