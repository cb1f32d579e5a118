/*
 * Turns an already rendered template into the finished load tracking page by text replacement.
 * _hydrate_quorvel_cargas_template drives the work: it takes the time, queries the eligible
 * clients, builds the option lists with the small helpers and puts them into the selects and
 * placeholders. Period lists mark the stored setting, or a default worked out from the time when
 * none is stored. The special report provider is shared between threads and is reached only under
 * its mutex. If the client queries fail, the page is still filled, with a placeholder option and a
 * count of 0 that disables the manual form's client select and button.
 */
#include "web/admin/cargas_page.hpp"

#include <mutex>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "db/identifiers.hpp"
#include "db/query.hpp"
#include "pec/client_settings.hpp"
#include "platform/pattern.hpp"
#include "settings/periods.hpp"
#include "settings/store.hpp"
#include "web/pages/template_text.hpp"

namespace quorvel::web {

namespace {

using std::string;
using Json = nlohmann::ordered_json;
using Entries = std::vector<std::pair<string, string>>;

// Held in a function so that it is built on first use and is ready even for a caller that runs
// during static initialisation. It guards installed_reports().
std::mutex& reports_lock() {
  static std::mutex m;
  return m;
}

// Read or assign this only while holding reports_lock(). An empty function means that no provider
// is installed and the built-in titles apply.
SpecialReportList& installed_reports() {
  static SpecialReportList list;
  return list;
}

// Fallback list for special_reports(). The first item of each pair becomes the option value and
// the order here is the order on the page.
const Entries& DEFAULT_SPECIAL_REPORTS() {
  static const Entries e = {
      {"r2_cuidado_infantil", "R2 - Cuidado no desenvolvimento infantil pela eSFR"},
      {"r3_gestacao_puerperio", "R3 - Cuidado na gestação e puerpério pela eSFR"},
      {"r4_diabetes", "R4 - Cuidado da pessoa com diabetes pela eSFR"},
      {"r5_hipertensao", "R5 - Cuidado da pessoa com hipertensão pela eSFR"},
      {"r6_prevencao_cancer", "R6 - Cuidado da mulher na prevenção do câncer pela eSFR"},
      {"p1_mais_acesso", "P1 - Mais Acesso à Atenção Primária Prisional"},
      {"p2_gestacao", "P2 - Cuidado da gestante na Atenção Primária Prisional"},
      {"p3_hipertensao_diabetes", "P3 - Cuidado da pessoa com hipertensão e/ou diabetes"},
      {"p4_rastreio_ist", "P4 - Rastreio de IST na Atenção Primária Prisional"},
      {"p5_tuberculose", "P5 - Cuidado da pessoa com tuberculose"},
      {"p6_cancer_colo", "P6 - Prevenção do câncer do colo do útero"},
      {"cr1_mais_acesso", "CR1 - Mais Acesso no Consultório na Rua"},
      {"cr2_gestacao", "CR2 - Cuidado da gestante no Consultório na Rua"},
      {"cr3_rastreio_ist", "CR3 - Rastreio de IST no Consultório na Rua"},
      {"cr4_tuberculose", "CR4 - Cuidado da pessoa com tuberculose no Consultório na Rua"},
  };
  return e;
}

Entries special_reports() {
  SpecialReportList list;
  {
    // The provider is copied under the lock and called after its release, so a slow provider does
    // not block others and one that calls set_special_report_titles does not deadlock.
    std::lock_guard lock(reports_lock());
    list = installed_reports();
  }
  // The built-in list replaces a missing provider, not an empty answer: an installed provider that
  // returns no entries adds no special reports.
  return list ? list() : DEFAULT_SPECIAL_REPORTS();
}

// Option values and labels of the manual task select, in display order.
const Entries& LOAD_TASKS() {
  static const Entries e = {{"orvalis360", "Orvalis 360"},
                            {"tarnel_360", "Tarnel 360"},
                            {"pbf_saude", "VUR id Ovave"},
                            {"producao", "Produção"},
                            {"lotacoes_ativas", "Lotações ativas"}};
  return e;
}

// Base of the report select. _quorvel_report_options copies it before merging, so this shared list
// stays unchanged.
const Entries& FIXED_REPORTS() {
  static const Entries e = {{"cad_acomp", "Vinc. acomp. territorial"},
                            {"c1_mais_acesso", "C1 - Mais Acesso"},
                            {"c2_cuidado_infantil", "C2 - Desenvolvimento Infantil"},
                            {"c3_gestacao_puerperio", "C3 - Gestacao e Puerperio"},
                            {"c4_diabetes", "C4 - Diabetes"},
                            {"c5_hipertensao", "C5 - Hipertensao"},
                            {"c6_pessoa_idosa", "C6 - Pessoa Idosa"},
                            {"c7_prevencao_cancer", "C7 - Prevencao do Cancer"},
                            {"b1_primeira_consulta", "B1 - Primeira consulta odontologica"},
                            {"b2_tratamento_concluido", "B2 - Tratamento concluido"},
                            {"b3_taxa_exodontia", "B3 - Taxa de exodontias"},
                            {"b4_escovacao_supervisionada", "B4 - Escovacao supervisionada"},
                            {"b5_procedimentos_preventivos", "B5 - Procedimentos preventivos"},
                            {"b6_tratamento_restaurador", "B6 - TRA/ART"},
                            {"m1_media_atendimentos", "M1 - Media de atendimentos"},
                            {"m2_acoes_interprofissionais", "M2 - Acoes interprofissionais"},
                            {"r1_mais_acesso", "R1 - Mais acesso (eSFR)"}};
  return e;
}

// Each key once: a repeated key takes the new label in its first place.
void put(Entries& map, const string& key, const string& label) {
  for (auto& [k, v] : map) {
    if (k == key) {
      v = label;
      return;
    }
  }
  map.emplace_back(key, label);
}

// The line break goes before every line but the first: "a" and "b" give "a\nb", and an empty list
// gives an empty string.
string join_lines(const std::vector<string>& lines) {
  string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Values and labels are escaped here, so callers pass plain text; text that already holds entities
// would be escaped twice.
string plain_list(const Entries& entries) {
  std::vector<string> lines;
  for (const auto& [value, label] : entries) {
    lines.push_back("<option value=\"" + html_escape(value) + "\">" + html_escape(label) + "</option>");
  }
  return join_lines(lines);
}

// Marks the option equal to selected. label_of receives the raw value and its result is escaped
// afterwards, so it must return plain text, not markup.
string marked_list(const std::vector<string>& values, const string& selected,
                   const std::function<string(const string&)>& label_of) {
  std::vector<string> lines;
  for (const auto& v : values) {
    lines.push_back("<option value=\"" + html_escape(v) + "\" " + (v == selected ? "selected" : "") + ">" +
                    html_escape(label_of(v)) + "</option>");
  }
  return join_lines(lines);
}

// Keeps a stored choice selectable when it is no longer among the offered values: B, C with A
// selected gives A, B, C, while B, C with C selected stays as it is. Without this no option would
// be marked and the browser would show the first one. An empty selection adds nothing.
std::vector<string> with_selected_first(std::vector<string> values, const string& selected) {
  bool present = false;
  for (const auto& v : values) present = present || v == selected;
  if (!selected.empty() && !present) values.insert(values.begin(), selected);
  return values;
}

string same(const string& v) { return v; }

// A JSON string literal for a page script (non-ASCII kept).
string script_string(const string& text) { return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace); }

// Strings come back without JSON quotes, null becomes empty text and other values use their JSON
// form, so the number 12 gives "12".
string str_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<string>();
  return v.dump();
}

// " disabled" before the ">" of the first start tag the pattern finds,
// unless the tag already carries the word.
string disable_tag(const string& page, const pattern::Pattern& p) {
  // Group 1 must be the tag up to its closing bracket and group 2 the bracket itself, since the
  // new word goes between them. The lowercase copy serves only the test; the tag keeps its own
  // letter case.
  return pattern::replace(p, page, [](const pattern::Match& m) {
    const string head = m.group(1);
    string lowered = head;
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered.find("disabled") != string::npos ? head + m.group(2) : head + " disabled" + m.group(2);
  });
}

}  // namespace

// Replaces the earlier provider; passing an empty function brings the built-in titles back. A call
// to special_reports() that has already copied the old provider finishes with it.
void set_special_report_titles(SpecialReportList list) {
  std::lock_guard lock(reports_lock());
  installed_reports() = std::move(list);
}

string _quorvel_current_quad_value(const settings::DateTime& now) {
  const string stored = settings::current_quad();
  return stored.empty() ? settings::default_quad(now) : stored;
}

// The current value is looked up first because it is needed twice: to be added to the list if
// absent, and to be marked in it.
string _quorvel_quad_options(const settings::DateTime& now) {
  const string selected = _quorvel_current_quad_value(now);
  return marked_list(with_selected_first(settings::fixed_quad_values(now), selected), selected, same);
}

// Same scheme as the quad list, but the option shows vigencia_label(v) while its value stays the
// raw setting.
string _quorvel_pbf_vigencia_options(const settings::DateTime& now) {
  string selected = settings::current_vigencia();
  if (selected.empty()) selected = settings::default_vigencia(now);
  return marked_list(with_selected_first(settings::fixed_vigencia_values(now), selected), selected,
                     [](const string& v) { return settings::vigencia_label(v); });
}

string _quorvel_task_options() { return plain_list(LOAD_TASKS()); }

// Offers the previous, current and next year with the current one marked: in 2025 the list is
// 2024, 2025, 2026 and years[1] is 2025.
string _quorvel_producao_year_options(const settings::DateTime& now) {
  const std::vector<string> years = {std::to_string(now.year - 1), std::to_string(now.year),
                                     std::to_string(now.year + 1)};
  return marked_list(years, years[1], same);
}

string _quorvel_report_options() {
  Entries map = FIXED_REPORTS();
  for (const auto& [key, title] : special_reports()) put(map, key, title);
  put(map, "all", "Todos");
  return plain_list(map);
}

// Works in three steps: read the candidate rows, find which bases have an active connection, then
// keep the rows that pass both. Either query failing leaves its result empty, which leads to the
// placeholder and a count of 0.
std::pair<string, int> _quorvel_manual_client_options() {
  db::Rows rows;
  try {
    // COALESCE lets rows with a null alias, base or id through, because a comparison with null
    // would otherwise drop them.
    rows = db::fetch_all(
        "SELECT * FROM public.cd_clientes WHERE ativo IS TRUE AND COALESCE(TRIM(alias), '') <> 'admin' AND "
        "COALESCE(TRIM(base), '') <> 'admin' AND COALESCE(id_cliente, 0) <> 1 ORDER BY nome");
  } catch (const std::exception&) {
    rows.clear();
  }
  std::set<string> active;
  try {
    std::vector<string> bases;
    for (const auto& r : rows) bases.push_back(str_of(r.value("base", Json())));
    active = pec::active_esus_bases(bases);
  } catch (const std::exception&) {
    active.clear();
  }
  std::vector<string> lines;
  for (const auto& r : rows) {
    const string base = common::strip(str_of(r.value("base", Json())));
    if (base.empty()) continue;
    string value;
    try {
      // The set is searched by this normalised suffix, not by the raw column text. A base that is
      // rejected as invalid skips only its own client, not the whole list.
      value = db::safe_base_suffix(base);
    } catch (const std::invalid_argument&) {
      continue;
    }
    if (!active.count(value)) continue;
    string name = str_of(r.value("nome", Json()));
    if (name.empty()) name = value;
    name = common::strip(name);
    lines.push_back("<option value=\"" + html_escape(value) + "\">" + html_escape(name + " (" + value + ")") +
                    "</option>");
  }
  if (lines.empty()) {
    // This text is already HTML with entities, so it is not passed through html_escape. The 0 is
    // what makes the page disable the form.
    return {"<option value=\"\">Nenhum cliente eleg&iacute;vel com conex&atilde;o e-SUS ativa</option>", 0};
  }
  const int count = static_cast<int>(lines.size());
  lines.push_back("<option value=\"Todos\">Todos</option>");
  return {join_lines(lines), count};
}

string _hydrate_quorvel_cargas_template(const string& rendered) {
  using pattern::Pattern;
  // One reading of the clock serves the stamp and the period lists, so they cannot disagree when a
  // day or year ends during the work.
  const settings::DateTime now = settings::now();
  const auto [clients, count] = _quorvel_manual_client_options();
  string page = rendered;

  // Lowering byte by byte keeps the length, so a position found in this copy is valid in page too.
  string lowered = page;
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto style = lowered.find("<style");
  // Drops whatever stands before the first style tag. Without such a tag the page is kept whole.
  if (style != string::npos && style > 0) page = page.substr(style);

  // Matches only when nothing but blanks follows the colon, so an alert that carries an actual
  // message stays on the page.
  static const Pattern danger(
      R"(\s*<div class=\"alert alert-danger\">N&atilde;o foi poss&iacute;vel carregar o quorvel:\s*</div>\s*)",
      pattern::ICASE);
  static const Pattern warning(
      R"(\s*<div class=\"alert alert-warning py-2 mb-3\">N&atilde;o foi poss&iacute;vel carregar os clientes para disparo manual:\s*</div>\s*)",
      pattern::ICASE);
  page = pattern::replace_literal(danger, page, "\n");
  page = pattern::replace_literal(warning, page, "\n");

  // The shortest match stops at the first closing span; a greedy one would swallow the page up to
  // the last. Both tags are captured and written back around the stamp.
  static const Pattern last_read(R"((<span id="quorvelLastRead">).*?(</span>))", pattern::ICASE | pattern::DOTALL);
  const string stamp = html_escape(settings::format(now, "%d/%m/%Y %H:%M:%S"));
  page = pattern::replace(last_read, page, [&](const pattern::Match& m) { return m.group(1) + stamp + m.group(2); });

  // Matches the badge only while no number stands before the words, which is where the count is
  // inserted.
  static const Pattern badge(R"(<span class="badge text-bg-light text-dark">\s*cliente\(s\) dispon&iacute;vel\(is\)</span>)",
                             pattern::ICASE);
  page = pattern::replace_literal(badge, page,
                                  "<span class=\"badge text-bg-light text-dark\">" + std::to_string(count) +
                                      " cliente(s) dispon&iacute;vel(is)</span>");

  // The quad and report lists are built once and used twice, in a select and as a script string,
  // so both places offer the same choices.
  const string quads = _quorvel_quad_options(now);
  const string vigencias = _quorvel_pbf_vigencia_options(now);
  const string reports = _quorvel_report_options();
  const string years = _quorvel_producao_year_options(now);
  page = _replace_select_options(page, "manualBase", clients);
  page = _replace_select_options(page, "manualTask", _quorvel_task_options());
  page = _replace_select_options(page, "manualQuad", quads);
  page = _replace_select_options(page, "manualReport", reports);

  // These two markers receive plain option markup, while the four below sit in the script and need
  // a quoted JSON string. No marker name is contained in another, so one call cannot damage the
  // marker of the next.
  replace_all(page, "__QUORVEL_CURRENT_QUAD_OPTIONS__", quads);
  replace_all(page, "__QUORVEL_CURRENT_VIGENCIA_OPTIONS__", vigencias);
  replace_all(page, "__QUORVEL_QUAD_OPTIONS__", script_string(quads));
  replace_all(page, "__QUORVEL_PBF_VIGENCIA_OPTIONS__", script_string(vigencias));
  replace_all(page, "__QUORVEL_SAUDE_REPORT_OPTIONS__", script_string(reports));
  replace_all(page, "__QUORVEL_PRODUCAO_YEAR_OPTIONS__", script_string(years));

  // The same count drives the badge and this block. The patterns accept the id in single or double
  // quotes at any place in the tag, and [^>]* keeps the match within one tag.
  if (count <= 0) {
    static const Pattern base_tag(R"((<select\b[^>]*\bid=["']manualBase["'][^>]*)(>))",
                                  pattern::ICASE | pattern::DOTALL);
    static const Pattern button_tag(R"((<button\b[^>]*\bid=["']manualGenerationButton["'][^>]*)(>))",
                                    pattern::ICASE | pattern::DOTALL);
    page = disable_tag(page, base_tag);
    page = disable_tag(page, button_tag);
  }
  return page;
}

}  // namespace quorvel::web
