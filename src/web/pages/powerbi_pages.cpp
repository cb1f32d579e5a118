/*
 * Builds the HTML of the Power BI screens as strings, from the request context and the client's
 * embed table. The catalog and the report page both start from the same row query and then narrow
 * the rows in memory: the catalog by the menu entries granted to the user, the report page by the
 * page, embed_id and name of the request. Links and forms written here lead back to ./home with
 * page, config and embed_id, which the report page reads to pick its row. When the query throws or
 * no row fits, a notice block is returned in place of the page.
 */
#include "web/pages/powerbi_pages.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "auth/access.hpp"
#include "auth/menus.hpp"
#include "common/text.hpp"
#include "config/version.hpp"
#include "web/pages/template_fill.hpp"
#include "web/pages/template_text.hpp"

namespace quorvel::web {

namespace {

using std::string;

// Short names for the two record helpers. field yields a reference, either into the record passed
// in or to a shared null, so that record has to outlive whatever is bound to the result.
constexpr auto* field = &ctx_field;
constexpr auto* text = &value_text;

// Accepts 1, t, true and yes in any ASCII letter case; all other text, the empty one included, is
// false. Blanks are not trimmed here.
bool true_flag(const string& value) {
  string v = value;
  for (auto& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return v == "1" || v == "t" || v == "true" || v == "yes";
}

// Reads an id from a JSON integer or from text made of decimal digits alone: " 12 " gives 12,
// while "-5", "12a" and "" give 0. A JSON integer is returned as it is, even when negative, which
// is why callers test for id <= 0 and not for 0 alone.
long long embed_id_of(const Context& v) {
  if (v.is_number_integer()) return v.get<long long>();
  const string t = common::strip(text(v));
  if (t.empty()) return 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
  }
  // Text of digits can still be too large for long long; stoll then throws, and the id counts as
  // unusable like any other bad text.
  try {
    return std::stoll(t);
  } catch (const std::exception&) {
    return 0;
  }
}

// Inner markup shared by the catalog links and the choice buttons. The label is inserted as it
// stands, so callers must pass it already escaped.
string choice_button_inner(const string& label_html) {
  return "<span class=\"powerbi-choice-icon\" aria-hidden=\"true\"><i class=\"fa-solid fa-chart-column\"></i></span><span>" +
         label_html + "</span><i class=\"fa-solid fa-arrow-right\" aria-hidden=\"true\"></i>";
}

// The container and the loading box are absolutely positioned and lend the viewer no height, so
// its height is set here, with 540px as the floor. The [hidden] rule is needed because
// display:flex would otherwise override the hidden attribute. Adding is-error recolours the
// loading box and hides its spinner, which the start script of the report page uses.
const char* VIEWER_STYLE =
    "<style>.powerbi-report-page{display:grid;gap:10px;min-width:0}"
    ".powerbi-viewer{position:relative;width:100%;height:max(540px,calc(100dvh - var(--v2-header-height, 0px) - "
    "var(--v2-strip-height, 0px) - 110px));min-height:540px}"
    "#reportContainer{position:absolute;inset:0;background:var(--v2-surface);border:1px solid "
    "var(--v2-line-strong);border-radius:var(--v2-radius-sm);box-shadow:var(--v2-shadow-sm);overflow:hidden}"
    "#reportContainer>div,#reportContainer iframe{position:absolute;inset:0;width:100%;height:100%}"
    "#reportContainer iframe{border:0}"
    "#powerbiLoading{position:absolute;inset:1px;z-index:2;display:flex;flex-direction:column;align-items:center;"
    "justify-content:center;gap:10px;padding:24px;background:var(--v2-surface);color:var(--v2-ink-2);font-size:13px;"
    "text-align:center;pointer-events:none}"
    "#powerbiLoading[hidden]{display:none}"
    "#powerbiLoading.is-error{color:var(--v2-coral)}"
    "#powerbiLoading.is-error .powerbi-loading-spinner{display:none}</style>";

}  // namespace

// Works on bytes, not characters: "a b&c" gives a+b%26c, and a letter stored as two UTF-8 bytes
// gives two % groups.
string form_encode(const string& value) {
  static const char* hex = "0123456789ABCDEF";
  string out;
  // The unsigned type keeps bytes above 127 positive, so that c >> 4 and c & 15 both stay within
  // the 16 entries of hex.
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

string _report_notice(const string& message, const string& kind) {
  return "<div class=\"alert alert-" + html_escape(kind) + " m-3\">" + html_escape(message) + "</div>";
}

// base_suffix wins over base, and a blank base_suffix counts as absent. The existence check turns
// a client without the table into an empty list instead of a failing query. Database exceptions
// are not caught here; both callers turn them into a notice.
db::Rows _powerbi_active_reports(const Context& context) {
  string base = common::strip(text(field(context, "base_suffix")));
  if (base.empty()) base = common::strip(text(field(context, "base")));
  if (base.empty()) return {};
  const string suffix = db::safe_base_suffix(base);
  const string table = db::client_table_name("powerbi_embed", suffix);
  if (!db::table_exists(table)) return {};
  // A table name cannot be a bound parameter, so it is joined into the text after safe_identifier
  // and quote_ident. The sort order matters to callers: it sets the order of the catalog groups
  // and decides which row wins when two share a name. The rows carry client_secret and token, so
  // pick single fields from them and never print a row whole.
  return db::fetch_all(
      "SELECT id_embed, locatario_id, client_id, client_secret, group_id, active, active_report, report_id, dataset_id, "
      "name, page, config, token, token_id, expiration FROM public." +
      db::quote_ident(db::safe_identifier(table)) +
      " WHERE active_report = 1 AND active = 1 ORDER BY page, name, id_embed");
}

// Turns the menu entries the user may open into pairs of page key and config, keeps the active
// rows whose pair is among them, and groups those by page. A report is listed only if one menu
// entry names both its page and its config.
string _render_powerbi_catalog(const Context& context) {
  const Context& access = field(context, "user_access");
  std::set<std::pair<string, string>> permitted;
  const Context& menus = field(context, "menus_powerbi");
  if (menus.is_array()) {
    for (const auto& entry : menus) {
      const string key = common::page_key(text(field(entry, "page")));
      // Without a user_access object the check still runs, on an empty one, so an entry is never
      // let through just because the access data is missing.
      if (!auth::page_access_granted(access.is_object() ? access : Context::object(), key)) continue;
      string config = text(field(entry, "config"));
      permitted.insert({key, config.empty() ? "powerbi_embed" : config});
    }
  }
  db::Rows rows;
  try {
    rows = _powerbi_active_reports(context);
  } catch (const std::exception&) {
    return _report_notice("Não foi possível consultar os relatórios do Power BI.", "danger");
  }
  std::vector<std::pair<string, string>> groups;  // page text, buttons
  for (const auto& row : rows) {
    const string page = common::strip(text(field(row, "page")));
    string config = common::strip(text(field(row, "config")));
    // The same default is used for menu entries above. The two must stay equal, or a row and a
    // menu entry that both lack a config would no longer pair up.
    if (config.empty()) config = "powerbi_embed";
    // Matching and the link use the normalized key, while the stored page text remains the group
    // heading and the label of a report without a name.
    const string key = common::page_key(page);
    if (!permitted.count({key, config})) continue;
    // The query filters on both flags already; these tests repeat that on the returned values,
    // which must read as 1, t, true or yes.
    if (!true_flag(common::strip(text(field(row, "active_report"))))) continue;
    if (!true_flag(common::strip(text(field(row, "active"))))) continue;
    const long long id = embed_id_of(field(row, "id_embed"));
    // The report page takes an embed_id of 0 or less as not given, so a link with such an id could
    // not lead to this row.
    if (id <= 0) continue;
    string label = common::strip(text(field(row, "name")));
    if (label.empty()) label = page;
    const string link = "./home?page=" + form_encode(key) + "&config=" + form_encode(config) +
                        "&embed_id=" + std::to_string(id);
    // Two layers of encoding: form_encode protects each query value, then html_escape protects the
    // finished link, with its & separators, inside the attribute.
    const string button = "<a class=\"powerbi-choice-button\" href=\"" + html_escape(link) + "\">" +
                          choice_button_inner(html_escape(label)) + "</a>";
    // Groups keep the order of first appearance and so follow the query's sorting. The comparison
    // is on the exact page text, so two spellings with the same key form two groups.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == page; });
    if (it == groups.end()) {
      groups.push_back({page, button});
    } else {
      it->second += button;
    }
  }
  // Reached both when the client has no active rows and when the filters dropped them all.
  if (groups.empty()) return _report_notice("Nenhum relatório Power BI ativo está disponível para seu acesso.", "warning");
  string out = "<section class=\"powerbi-choice powerbi-catalog\" aria-labelledby=\"powerbiCatalogTitle\"><header "
               "class=\"powerbi-choice-head\"><div><span class=\"v2-eyebrow\">Power BI</span><h2 "
               "id=\"powerbiCatalogTitle\">Relatórios disponíveis</h2><p>Selecione um relatório para "
               "visualizar.</p></div></header>";
  for (const auto& [page, buttons] : groups) {
    out += "<section class=\"powerbi-catalog-group\"><h3>" + html_escape(page) + "</h3><div class=\"powerbi-choice-grid\">" +
           buttons + "</div></section>";
  }
  return out + "</section>";
}

// Writes one GET form per row without filtering; the caller passes the rows of a single page.
// Submitting a form reloads ./home with the row's embed_id, and _render_powerbi_report then finds
// that row by its id.
string _render_powerbi_choice(const db::Rows& reports, const string& selected_page_key, const string& fallback_config) {
  string forms;
  for (const auto& row : reports) {
    string page = text(field(row, "page"));
    if (page.empty()) page = selected_page_key;
    const string name = text(field(row, "name"));
    // The row's own config comes first, then the one of the request, then the default.
    string config = text(field(row, "config"));
    if (config.empty()) config = fallback_config;
    if (config.empty()) config = "powerbi_embed";
    const long long id = embed_id_of(field(row, "id_embed"));
    forms += "<form action=\"./home\" method=\"get\" class=\"powerbi-choice-item\"><input type=\"hidden\" name=\"page\" "
             "value=\"" +
             html_escape(common::page_key(page)) + "\"><input type=\"hidden\" name=\"embed_id\" value=\"" +
             std::to_string(id) + "\"><input type=\"hidden\" name=\"config\" value=\"" + html_escape(config) +
             "\"><button type=\"submit\" class=\"powerbi-choice-button\">" +
             choice_button_inner(html_escape(name.empty() ? page : name)) + "</button></form>";
  }
  return "<section id=\"container-previne\" class=\"powerbi-choice\" aria-labelledby=\"powerbiChoiceTitle\"><header "
         "class=\"powerbi-choice-head\"><div><span class=\"v2-eyebrow\">Power BI</span><h2 id=\"powerbiChoiceTitle\">"
         "Selecione um relatório para visualizar</h2><p>Esta página possui mais de um relatório ativo.</p></div></header>"
         "<div class=\"powerbi-choice-grid\">" +
         forms + "</div></section>";
}

// Narrows step by step: active rows, rows of the requested page, then one row by embed_id, by
// being the only one, or by name. A positive embed_id outranks a name. Each step that ends with
// nothing returns its own notice.
string _render_powerbi_report(const Context& context) {
  db::Rows rows;
  try {
    rows = _powerbi_active_reports(context);
  } catch (const std::exception&) {
    return _report_notice("Desculpe. Tivemos um problema ao consultar os relatórios do BI.", "danger");
  }
  if (rows.empty()) return _report_notice("Nenhum relatório ativo foi encontrado para este cliente.", "warning");
  bool any_active = false;
  for (const auto& row : rows) {
    const Context& a = field(row, "active");
    // active may arrive as a boolean, a number or text: a boolean is read directly, null counts as
    // off, and the rest goes through true_flag.
    if (a.is_boolean() ? a.get<bool>() : (!a.is_null() && true_flag(text(a)))) any_active = true;
  }
  if (!any_active) {
    return _report_notice("A visualização dos Relatórios está desativada. Entre em contato com o Administrador!",
                          "warning");
  }
  const Context& query = field(context, "query_params");
  const string page_key = common::page_key(text(field(query, "page")));
  const long long requested_id = embed_id_of(field(query, "embed_id"));
  // Presence is kept apart from the value: an empty name still counts as given, so it skips the
  // choice list and goes to the search by name.
  const bool has_name = query.is_object() && query.contains("name");
  const string name = has_name ? text(query["name"]) : string();
  const string name_key = has_name ? common::page_key(name) : string();
  string fallback = text(field(query, "config"));
  if (fallback.empty()) fallback = "powerbi_embed";

  db::Rows page_rows;
  for (const auto& row : rows) {
    if (common::page_key(text(field(row, "page"))) == page_key) page_rows.push_back(row);
  }
  if (page_rows.empty()) return _report_notice("Relatório não encontrado ou sem permissão para esta página.", "warning");
  // With three reports on the page and neither embed_id nor name, the user gets the choice; with
  // embed_id 7 the code goes on to look for row 7.
  if (page_rows.size() > 1 && requested_id <= 0 && !has_name) {
    return _render_powerbi_choice(page_rows, page_key, fallback);
  }
  // Points into page_rows, which must not change until the page has been built.
  const db::Row* selected = nullptr;
  // The search covers the rows of this page only, so an id from another page is not found. There
  // is no fallback to the name or to a sole row: selected stays null and the notice below follows.
  if (requested_id > 0) {
    for (const auto& row : page_rows) {
      if (embed_id_of(field(row, "id_embed")) == requested_id) {
        selected = &row;
        break;
      }
    }
  } else if (!has_name && page_rows.size() == 1) {
    selected = &page_rows.front();
  } else if (has_name) {
    for (const auto& row : page_rows) {
      const string row_name = text(field(row, "name"));
      // Either the exact text or an equal normalized key is enough; the first such row in query
      // order wins.
      if (row_name == name || common::page_key(row_name) == name_key) {
        selected = &row;
        break;
      }
    }
  }
  if (!selected) return _report_notice("Relatório selecionado não encontrado.", "warning");
  const string report_name = common::strip(text(field(*selected, "name")));
  if (report_name.empty()) return _report_notice("Nome do relatório inválido.", "warning");
  const long long report_id = embed_id_of(field(*selected, "id_embed"));
  if (report_id <= 0) return _report_notice("Identificador do relatório inválido.", "warning");
  // Same precedence as in _powerbi_active_reports, so that check_token is given the suffix of the
  // client whose table supplied the row.
  string base = text(field(context, "base_suffix"));
  if (base.empty()) base = text(field(context, "base"));
  const string suffix = db::safe_base_suffix(base);

  string out = VIEWER_STYLE;
  out += "<div class=\"powerbi-report-page\"><div class=\"powerbi-viewer\" id=\"powerbiViewer\"><div "
         "id=\"reportContainer\"></div><div id=\"powerbiLoading\" role=\"status\" aria-live=\"polite\"><span "
         "class=\"spinner-border spinner-border-sm powerbi-loading-spinner\" aria-hidden=\"true\"></span><span "
         "id=\"powerbiLoadingMessage\">Verificando o token do relatório...</span></div></div></div>";
  out += "<script src=\"" + string(config::ASSET_BASE_PATH) + "/js/respostas.js\"></script>";
  out += "<script src=\"" + string(config::ASSET_BASE_PATH) + "/js/powerbi.js\"></script>";
  // Name and suffix go through page_json, which keeps text such as a closing script tag from
  // ending the element. check_token is called on window load, after the two scripts above have had
  // their chance to run; if it is still undefined, the loading box becomes an error message
  // instead of spinning on.
  out += "<script>var reportName = " + page_json(report_name) + ";var reportEmbedId = " + std::to_string(report_id) +
         ";window.addEventListener('load', function () {if (typeof check_token === 'function') {check_token("
         "'powerbi_embed', " +
         page_json(suffix) +
         ", 'load_report');} else {var box = document.getElementById('powerbiLoading');var msg = "
         "document.getElementById('powerbiLoadingMessage');if (box) { box.classList.add('is-error'); }if (msg) { "
         "msg.textContent = 'Não foi possível carregar o script do Power BI.'; }}}, { once: true });</script>";
  return out;
}

}  // namespace quorvel::web
