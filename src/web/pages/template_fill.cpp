/*
 * Turns a page template into finished HTML by successive text substitutions driven by the clock
 * and the request context. clock_values returns a fresh FillValues, so quad_values has to run
 * after it to add the four-month period; the fill functions then only read that struct. Many
 * substitutions search for literal template fragments, down to quotes and blanks, so a template
 * edit that alters such a fragment leaves it unfilled without any error. Absent context fields
 * become empty text or 0 through the record helpers, which is why defaults are chosen by testing
 * for those two values.
 */
#include "web/pages/template_fill.hpp"

#include <cstdio>
#include <regex>
#include <vector>

#include "common/text.hpp"
#include "config/installation.hpp"
#include "config/version.hpp"
#include "settings/periods.hpp"
#include "settings/store.hpp"
#include "web/pages/module_tables.hpp"
#include "web/pages/pbf_periods.hpp"
#include "web/pages/template_text.hpp"

namespace quorvel::web {

namespace {

std::string two(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

std::string iso_date(int y, int m, int d) { return std::to_string(y) + "-" + two(m) + "-" + two(d); }

// m must lie between 1 and 12, since m - 1 is the table index. The leap rule gives February 29
// days in 2024 and 2000, and 28 in 2100.
int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return days[m - 1];
}

// Null, empty text and empty containers count as empty; numbers and booleans do not, not even 0
// and false.
bool is_empty_value(const Context& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get<std::string>().empty();
  if (v.is_object() || v.is_array()) return v.empty();
  return false;
}

}  // namespace

// Hands out a reference, so never pass a temporary record and keep the result. The static null
// lets lookups be chained: a missing query_params gives null, and asking null for a key gives null
// again.
const Context& ctx_field(const Context& record, const char* key) {
  static const Context none;
  if (!record.is_object()) return none;
  auto it = record.find(key);
  return it == record.end() ? none : *it;
}

std::string value_text(const Context& value) { return value.is_null() ? std::string() : common::to_text(value); }

std::string ctx_text(const Context& context, const char* key) {
  if (!context.is_object()) return "";
  auto it = context.find(key);
  if (it == context.end() || it->is_null()) return "";
  return common::to_text(*it);
}

// A stored 0, a missing key and a value that is no whole number look alike to the caller;
// clock_values relies on this to treat them all as no year given.
long long ctx_int(const Context& context, const char* key) {
  if (!context.is_object()) return 0;
  auto it = context.find(key);
  if (it == context.end()) return 0;
  return common::whole_number(*it).value_or(0);
}

// Reads the clock once, so that the values agree even around midnight. A current_year in the
// context replaces the year of the labels and defaults, but month_start and month_end stay with
// the clock.
FillValues clock_values(const std::string& key, const Context& context) {
  const settings::DateTime now = settings::now();
  FillValues v;
  long long year = ctx_int(context, "current_year");
  v.current_year_int = year != 0 ? static_cast<int>(year) : now.year;
  v.current_year = std::to_string(v.current_year_int);
  v.default_year = v.current_year;
  v.default_month = now.month;
  // These two pages preselect the previous month. In March that is month 2 of the same year; in
  // January, with 2026 as the current year, it is month 12 and the default year becomes 2025.
  if (key == "bpai" || key == "raas") {
    if (now.month == 1) {
      v.default_year = std::to_string(v.current_year_int - 1);
      v.default_month = 12;
    } else {
      v.default_month = now.month - 1;
    }
  }
  v.month_start = iso_date(now.year, now.month, 1);
  v.month_end = iso_date(now.year, now.month, days_in_month(now.year, now.month));
  // Values are unpadded and labels padded, as in value 3 with label 03. Line breaks go between the
  // entries only, with none at either end.
  for (int m = 1; m <= 12; ++m) {
    if (m > 1) v.month_options += '\n';
    v.month_options += "<option value=\"" + std::to_string(m) + "\" " + (m == v.default_month ? "selected" : "") +
                       ">" + two(m) + "</option>";
  }
  return v;
}

// An empty result from valid_quad means the context holds no usable period, and the current one
// takes its place. Both end dates are derived from the period finally chosen, so the three values
// belong together.
void quad_values(FillValues& values, const Context& context) {
  values.quad_sessao = settings::valid_quad(ctx_text(context, "quad_atual"));
  if (values.quad_sessao.empty()) values.quad_sessao = settings::current_quad();
  auto [inicio, fim] = settings::quad_period(values.quad_sessao);
  values.quad_inicio = inicio;
  values.quad_fim = fim;
}

// Works on its own copy of the text. Escaping follows the place a value lands in: page_json for
// values inside scripts, html_escape for values in markup. A new placeholder needs the one that
// fits its place.
std::string fill_placeholders(std::string text, const Context& context, const FillValues& values) {
  const std::string base_json = page_json(ctx_text(context, "base_suffix"));
  // The name is looked for in nome of the row object, then in cliente, alias and base; the first
  // text that is not empty wins, and a fixed label is the last resort.
  std::string client_name;
  if (context.is_object() && context.contains("row") && context["row"].is_object()) {
    client_name = ctx_text(context["row"], "nome");
  }
  for (const char* k : {"cliente", "alias", "base"}) {
    if (!client_name.empty()) break;
    client_name = ctx_text(context, k);
  }
  if (client_name.empty()) client_name = "Cliente atual";
  const long long nivel = ctx_int(context, "nivel_de_acesso");
  // Both conditions are required: level 3 with any other responsavel gives false.
  const bool admin_municipal = nivel == 3 && ctx_text(context, "responsavel") == "admin";
  Context equipes = context.is_object() && context.contains("equipes_permitidas") ? context["equipes_permitidas"]
                                                                                  : Context();
  // Without team data the page script still receives an object with its three keys, marked as not
  // restricted, rather than null.
  if (is_empty_value(equipes)) {
    equipes = Context::object();
    equipes["restricted"] = false;
    equipes["ines"] = Context::array();
    equipes["labels"] = Context::object();
  }
  std::string usuario = ctx_text(context, "nome_login");
  if (usuario.empty()) usuario = ctx_text(context, "login");

  replace_all(text, "__QUORVEL_CTX_BASE_JSON__", base_json);
  replace_all(text, "__QUORVEL_CTX_IS_ADMIN_MUNICIPAL_JSON__", admin_municipal ? "true" : "false");
  replace_all(text, "__QUORVEL_CTX_EQUIPES_PERMITIDAS_JSON__", page_json(equipes));
  replace_all(text, "__QUORVEL_CTX_CLIENTE_HTML__", html_escape(ctx_text(context, "base_suffix")));
  replace_all(text, "__QUORVEL_CTX_CLIENTE_NOME_HTML__", html_escape(client_name));
  replace_all(text, "__QUORVEL_CTX_USUARIO_JSON__", page_json(usuario));
  // The analytics page lists its views before its first report answers.
  if (text.find("__QUORVEL_INTELIGENCIA_VIEWS_JSON__") != std::string::npos) {
    // The search beforehand spares pages without this placeholder the building of the catalog.
    replace_all(text, "__QUORVEL_INTELIGENCIA_VIEWS_JSON__", page_json(inteligencia_view_catalog()));
  }
  // A client's language-model key stays on the server.
  replace_all(text, "__QUORVEL_GROQ_API_KEY_HTML__", "");
  // Takes default_year, not current_year, so that in January bpai and raas show the year their
  // preselected December belongs to.
  replace_all(text, "__QUORVEL_CURRENT_YEAR__", html_escape(values.default_year));
  replace_all(text, "__QUORVEL_APP_VERSION_HTML__", html_escape(config::APP_VERSION_LABEL));
  replace_all(text, "__QUORVEL_MONTH_OPTIONS__", values.month_options);
  replace_all(text, "__QUORVEL_NOW_BR__", html_escape(ctx_text(context, "now_br")));
  replace_all(text, "__QUORVEL_CURRENT_MONTH_START__", values.month_start);
  replace_all(text, "__QUORVEL_CURRENT_MONTH_END__", values.month_end);
  replace_all(text, "__QUORVEL_QUAD_ATUAL__", html_escape(values.quad_sessao));
  replace_all(text, "__QUORVEL_QUAD_INICIO__", html_escape(values.quad_inicio));
  replace_all(text, "__QUORVEL_QUAD_FIM__", html_escape(values.quad_fim));

  const std::string assets = std::string(config::ASSET_BASE_PATH) + "/";
  // The attribute name and the quote are part of the search text, so /assets/ is rewritten only at
  // the start of a quoted src or href value and stays as it is elsewhere.
  for (const char* q : {"\"", "'"}) {
    replace_all(text, std::string("src=") + q + "/assets/", std::string("src=") + q + assets);
    replace_all(text, std::string("href=") + q + "/assets/", std::string("href=") + q + assets);
  }

  // The templates carry these constants with nothing between = and ;, a syntax error in JavaScript
  // until a value is put in. The search text must match the template exactly, spacing included.
  replace_all(text, "const DEFAULT_BASE = ;", "const DEFAULT_BASE = " + base_json + ";");
  replace_all(text, "const DEFAULT_CLIENT_ID = ;",
              "const DEFAULT_CLIENT_ID = " + page_json(ctx_text(context, "id_cliente")) + ";");
  replace_all(text, "const NIVEL_ACESSO = ;", "const NIVEL_ACESSO = " + std::to_string(nivel) + ";");
  // Tolerates const or let and varying blanks, and fills the first match only. The result is
  // declared with let, so page scripts can assign another token later.
  static const std::regex csrf(R"(\b(?:const|let)\s+CSRF_TOKEN\s*=\s*;)");
  std::smatch m;
  if (std::regex_search(text, m, csrf)) {
    // Joined by position, so a $ in the token is plain text, which it would not be in a
    // regex_replace format. The match refers into text, hence the whole right side is built before
    // the assignment.
    text = text.substr(0, static_cast<std::size_t>(m.position(0))) + "let CSRF_TOKEN = " +
           page_json(ctx_text(context, "token")) + ";" +
           text.substr(static_cast<std::size_t>(m.position(0) + m.length(0)));
  }
  return text;
}

// Serves as search text in fill_page_specific and must equal the template byte for byte, with its
// odd quoting and the 20 blanks before the second and third option. The year in it is part of that
// match; the years offered to the user come from default_period_options.
std::string legacy_period_block() {
  const std::string sep = "\n" + std::string(20, ' ');
  return std::string("<option value='000000' \". ( == '000000' ? 'selected' : '') .\">Selecione a vigência</option>") +
         sep + "<option value='202601' \". ( == '202601' ? 'selected' : '') .\">1ª Vigência 2026</option>" + sep +
         "<option value='202602' \". ( == '202602' ? 'selected' : '') .\">2ª Vigência 2026</option>";
}

// Lists the prompt entry and two periods for each of two years, later year first: for 2026 the
// codes are 000000, 202601, 202602, 202501 and 202502.
std::string default_period_options(const Context& context, int year) {
  std::vector<std::pair<std::string, std::string>> entries = {
      {"000000", "Selecione a vigência"},
      {std::to_string(year) + "01", "1ª Vigência " + std::to_string(year)},
      {std::to_string(year) + "02", "2ª Vigência " + std::to_string(year)},
      {std::to_string(year - 1) + "01", "1ª Vigência " + std::to_string(year - 1)},
      {std::to_string(year - 1) + "02", "2ª Vigência " + std::to_string(year - 1)},
  };
  std::string selected;
  if (context.is_object() && context.contains("query_params") && context["query_params"].is_object()) {
    selected = digits_of(ctx_text(context["query_params"], "vigencia"));
  }
  if (selected.empty()) selected = "000000";
  // A six-digit code from the request that is not listed gets its own entry, so the user's choice
  // stays visible: 202401 adds the first period of 2024. A code of another length is not added, no
  // option is marked, and the browser shows the first one.
  if (selected.size() == 6) {
    bool known = false;
    for (const auto& e : entries) known = known || e.first == selected;
    if (!known) {
      entries.push_back({selected, std::string(selected.substr(4) == "01" ? "1ª" : "2ª") + " Vigência " +
                                       selected.substr(0, 4)});
    }
  }
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += '\n';
    out += "<option value='" + entries[i].first + "' " + (entries[i].first == selected ? "selected" : "") + ">" +
           entries[i].second + "</option>";
  }
  return out;
}

// The first replacement applies to every page, the others to the keys they test for. A select or
// fragment that the template lacks is simply passed over.
std::string fill_page_specific(std::string text, const std::string& key, const Context& context,
                               const FillValues& values) {
  replace_all(text, "<option value=\"\" ></option>", values.month_options);
  // Replaces the whole content of the select, so options already put there by the replacement
  // above are not doubled.
  if (key == "bpai") text = _replace_select_options(text, "bpaMes", values.month_options);
  if (key == "raas") text = _replace_select_options(text, "raasMes", values.month_options);
  if (key == "orvalis_360" || key == "tarnel_360" || key == "financiamento_aps") {
    // The context's quad_atual comes first, then quad of the query, then the current period; a
    // value for which valid_quad gives nothing counts as absent.
    std::string selected = settings::valid_quad(ctx_text(context, "quad_atual"));
    if (selected.empty() && context.is_object() && context.contains("query_params") &&
        context["query_params"].is_object()) {
      selected = settings::valid_quad(ctx_text(context["query_params"], "quad"));
    }
    if (selected.empty()) selected = settings::current_quad();
    // The funding page reads the overall results of the Orvalis 360 loads.
    const std::string painel = key == "financiamento_aps" ? std::string("orvalis_360") : key;
    const std::string options = _quad_options_for_client(context, painel, selected);
    // Captures the opening tag, the old options and the closing tag. The middle group is lazy and
    // ends at the first closing tag, so later selects on the page are not swallowed.
    static const std::regex select(R"((<select\b[^>]*\bid=["']quad["'][^>]*>\s*)([\s\S]*?)(\s*</select>))",
                                   std::regex::icase);
    std::smatch m;
    if (std::regex_search(text, m, select)) {
      text = text.substr(0, static_cast<std::size_t>(m.position(0))) + m.str(1) + options + m.str(3) +
             text.substr(static_cast<std::size_t>(m.position(0) + m.length(0)));
    }
  }
  if (key == "esus_sisreg") {
    replace_all(text, "id=\"sisreg_hoje\" value=\"\"", "id=\"sisreg_hoje\" value=\"" + values.month_start + "\"");
    replace_all(text, "id=\"sisreg_data_inicio\" value=\"\"",
                "id=\"sisreg_data_inicio\" value=\"" + values.month_start + "\"");
    replace_all(text, "id=\"sisreg_data_fim\" value=\"\"", "id=\"sisreg_data_fim\" value=\"" + values.month_end + "\"");
    replace_all(text, "<input type='hidden' name='config' value='\"..\"' />",
                "<input type='hidden' name='config' value='pbf_saude'>");
    // The year passed on follows current_year of the context when that is set, otherwise the
    // clock.
    replace_all(text, legacy_period_block(), default_period_options(context, values.current_year_int));
  }
  return text;
}

std::string final_script_fixes(std::string text, const Context& context) {
  std::string populacao = ctx_text(context, "populacao_ibge");
  if (populacao.empty()) populacao = "0";
  // A population that whole_number reads as zero is written as a plain 0, whatever its text looked
  // like; other values keep their text.
  if (auto n = context.is_object() && context.contains("populacao_ibge")
                   ? common::whole_number(context["populacao_ibge"])
                   : std::nullopt;
      n && *n == 0) {
    populacao = "0";
  }
  const std::string pop = html_escape(populacao);
  // An empty declaration would be a syntax error that stops its whole script block, so null stands
  // in. A declaration that already has a value does not match and is kept.
  replace_all(text, "var reportName = ;", "var reportName = null;");
  replace_all(text, "var cidadao = ;", "var cidadao = null;");
  replace_all(text, "value='' id='populacaoIBGE'", "value='" + pop + "' id='populacaoIBGE'");
  replace_all(text, "value=\"\" id=\"populacaoIBGE\"", "value=\"" + pop + "\" id=\"populacaoIBGE\"");
  return text;
}

}  // namespace quorvel::web
