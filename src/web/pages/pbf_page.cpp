/*
 * Turns a request into the finished PBF page in two steps. The period is settled first, from the
 * request, the current period or the client's remembered one, and comes back together with its
 * option list. The assembly then takes that choice and rewrites the template text step by step:
 * form inputs, selects, update line, script variables and blocks by access level. Figures and
 * filter lists come from one dashboard bundle, while the state of the period's last load decides
 * whether the figures are written at all. A replacement whose marker is absent from the template
 * leaves the text as it is.
 */
#include "web/pages/pbf_page.hpp"

#include <regex>

#include "pbf/control.hpp"
#include "platform/log.hpp"
#include "settings/periods.hpp"
#include "settings/store.hpp"
#include "web/pages/pbf_dashboard.hpp"
#include "web/pages/pbf_periods.hpp"
#include "web/pages/template_fill.hpp"
#include "web/pages/template_text.hpp"

namespace quorvel::web {

namespace {

// Replaces the first match of `pattern` by `replacement` (literal text).
std::string replace_first(const std::string& text, const std::regex& pattern, const std::string& replacement) {
  // The new text is joined by hand instead of through std::regex_replace, so a "$" or "&" in the
  // replacement is never read as a group reference. Without a match the text comes back unchanged.
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return text;
  return text.substr(0, static_cast<std::size_t>(m.position(0))) + replacement +
         text.substr(static_cast<std::size_t>(m.position(0) + m.length(0)));
}

constexpr auto* entry = &ctx_field;

// Only null, {} and [] count as empty. A figure of 0, false or an empty string is a real value and
// is kept.
bool empty_entry(const Json& v) { return v.is_null() || ((v.is_object() || v.is_array()) && v.empty()); }

// The list's bond and follow-up filters: each unit select gets the units the
// period's rows carry, and a filter no row can answer is left out (the bar
// too when none is left).
std::string bond_filter_fields(std::string text, const Json& vinculos) {
  // Tells whether at least one of the four fields survives; the loops below set it, and the
  // surrounding bar goes only when it stays false.
  bool any = false;
  for (const char* unit : {"cnes_vinculo", "cnes_acomp"}) {
    const Json& rows = entry(vinculos, unit);
    if (rows.is_array() && !rows.empty()) {
      text = _replace_select_options(text, unit, _pbf_select_options(rows, unit, "label"));
      any = true;
    } else {
      // The block name is built from the field, so cnes_vinculo removes "pbf-campo-cnes_vinculo".
      // The template's block names must follow the keys used here.
      text = _remove_blocos(std::move(text), std::string("pbf-campo-") + unit);
    }
  }
  for (const char* prof : {"prof_vinculo", "prof_acomp"}) {
    const Json& found = entry(vinculos, prof);
    // The type is tested first because get<bool>() throws on a null or any other non-boolean
    // value; such an entry counts as "no professional named".
    if (found.is_boolean() && found.get<bool>()) {
      any = true;
    } else {
      text = _remove_blocos(std::move(text), std::string("pbf-campo-") + prof);
    }
  }
  if (!any) text = _remove_blocos(std::move(text), "pbf-vinculos");
  return text;
}

// Whether the client's PBF load can run: it reads the PEC through the
// client's active "e-SUS APS" connection.
std::string pbf_load_state(const Context& context) {
  try {
    // Building the table name stays inside the try, so an unusable base suffix also ends as "Não
    // informado" instead of breaking the page.
    const std::string table =
        db::client_table_name("rl_integrador", db::safe_base_suffix(ctx_text(context, "base_suffix")));
    if (!db::table_exists(table)) return "Não (conexão e-SUS APS não configurada)";
    // The cast to text makes PostgreSQL return "true" or "false", which is what the comparison
    // below relies on.
    auto row = db::fetch_one("SELECT active::text AS active FROM public." + db::quote_ident(table) +
                             " WHERE descricao = 'e-SUS APS' LIMIT 1");
    if (!row) return "Não (conexão e-SUS APS não configurada)";
    const std::string active = value_text(ctx_field(*row, "active"));
    return active == "true" ? "Sim" : "Não (conexão e-SUS APS inativa)";
  } catch (const std::exception&) {
    return "Não informado";
  }
}

// Where the chosen period's last load stands (null when it was never
// loaded); a state that cannot be read is told as such.
Json period_load_state(const Context& context, const std::string& vigencia) {
  // "000000" is what the period choice falls back to when no period is found, so it has no load to
  // look up.
  if (vigencia.size() != 6 || vigencia == "000000") return nullptr;
  try {
    const std::string base = ctx_text(context, "base_suffix");
    if (base.empty()) return nullptr;
    return pbf::pbf_last_load_state(base, vigencia);
  } catch (const std::exception& e) {
    log::error_with_trace(*log::channel("web.pages"), e, "Falha ao ler a situação da carga PBF.");
    // This status is not "success", so an unreadable state withholds the figures and shows this
    // notice, just as an unfinished load does.
    return {{"status", "desconhecida"},
            {"aviso", "Não foi possível ler a situação da última carga desta vigência."}};
  }
}

// Null, meaning never loaded or no usable period, counts as ended, so the bundle's figures are
// still written. An object counts as ended only with status "success".
bool load_ended(const Json& state) { return !state.is_object() || ctx_text(state, "status") == "success"; }

}  // namespace

PbfChoice pbf_period_choice(const Context& context) {
  std::string candidate;
  if (context.is_object() && context.contains("query_params") && context["query_params"].is_object()) {
    // Separators are dropped, so "2025-01" becomes "202501"; a parameter without digits is treated
    // like a missing one.
    candidate = digits_of(ctx_text(context["query_params"], "vigencia"));
  }
  if (candidate.size() == 6 && candidate != "000000") _pbf_store_vigencia(context, candidate);
  if (candidate.empty()) candidate = settings::current_vigencia();
  if (settings::valid_vigencia(candidate).empty()) {
    candidate = _pbf_saved_vigencia(context);
    if (candidate.empty()) candidate = settings::current_vigencia();
  }
  // Keeps the selected period non-empty for the calls that follow; the load state lookup answers
  // null for this value.
  if (candidate.empty()) candidate = "000000";
  PbfChoice choice;
  choice.selected_vigencia = candidate;
  choice.options = _pbf_options_for_client(context, candidate);
  return choice;
}

std::string pbf_page_assembly(std::string text, const Context& context, const PbfChoice& choice) {
  replace_all(text, "<input type='hidden' name='page' value='\"..\"' />",
              "<input type='hidden' name='page' value='PBF_na_Saude'>");
  // The legacy period block inside the period select goes with the select's
  // content below.
  static const std::regex page_input(R"(<input\b[^>]*\btype=["']hidden["'][^>]*\bname=["']page["'][^>]*>)",
                                     std::regex::icase);
  // This also matches the input the literal replacement above has just written, and rewriting that
  // one yields the same text. The pattern needs type before name within the tag.
  text = replace_first(text, page_input, "<input type='hidden' name='page' value='PBF_na_Saude'>");
  static const std::regex config_input(R"(<input\b[^>]*\btype=["']hidden["'][^>]*\bname=["']config["'][^>]*>)",
                                       std::regex::icase);
  text = replace_first(text, config_input, "<input type='hidden' name='config' value='pbf_saude'>");
  // Groups 1 and 3 keep the opening and closing tags while group 2 is dropped for the new options.
  // The lazy group 2 stops at the first </select>; a greedy one would run on to the last select of
  // the page.
  static const std::regex vigencia_select(
      R"((<select\b[^>]*\bid=["']vigencia["'][^>]*>\s*)([\s\S]*?)(\s*</select>))", std::regex::icase);
  {
    std::smatch m;
    if (std::regex_search(text, m, vigencia_select)) {
      // The match points into the old text, so the whole new string is built before the assignment
      // replaces it.
      text = text.substr(0, static_cast<std::size_t>(m.position(0))) + m.str(1) + choice.options + m.str(3) +
             text.substr(static_cast<std::size_t>(m.position(0) + m.length(0)));
    }
  }
  static const std::regex ssl_text(
      R"(<input\b[^>]*\btype=["']text["'][^>]*\bvalue=["']" \. \(\( == 'prefer'\)[\s\S]*?>)", std::regex::icase);
  text = replace_first(text, ssl_text, "<input type='text' class='form-control' value='Preferido' readonly>");
  static const std::regex ssl_hidden(R"(<input\b[^>]*\btype=["']hidden["'][^>]*\bid=["']sslmode["'][^>]*>)",
                                     std::regex::icase);
  text = replace_first(text, ssl_hidden,
                       "<input type='hidden' class='form-control' id='sslmode' name='sslmode' value='prefer' required>");
  static const std::regex active_check(
      R"(<input\b[^>]*\bclass=["']form-check-input["'][^>]*\bid=["']active["'][^>]*>)", std::regex::icase);
  text = replace_first(text, active_check, "<input class='form-check-input' type='checkbox' id='active' name='active'>");

  const Json bundle = _pbf_dashboard_bundle(context, choice.selected_vigencia);
  const Json& filters = entry(bundle, "filters");
  const Json& dashboard = entry(bundle, "dashboard");

  text = _replace_select_options(text, "sexo", _pbf_select_options(entry(filters, "sexo"), "sexo"));
  text = _replace_select_options(text, "unidade_saude", _pbf_select_options(entry(filters, "unidade"), "nu_cnes", "label"));
  text = _replace_select_options(text, "equipe_saude", _pbf_select_options(entry(filters, "equipe"), "nu_ine", "label"));
  text = _replace_select_options(text, "ma_saude", _pbf_select_options(entry(filters, "ma"), "nu_micro_area"));

  text = bond_filter_fields(std::move(text), entry(filters, "vinculos"));

  // The date part stops at "<" or a line end, so the match cannot run into later markup. The
  // replacement writes the version suffix again because the pattern consumes it.
  static const std::regex update_line("Última atualização em:[ \\t]*[^<\\r\\n]*\\(v2\\.1-b\\)");
  const Json& dt = entry(filters, "dt_atualizacao");
  text = replace_first(text, update_line,
                       "Última atualização em: " + html_escape(dt.is_null() ? "" : ctx_text(filters, "dt_atualizacao")) +
                           " (v2.1-b)");

  // A period whose last load did not end shows that load's notice in place
  // of figures: what its tables hold is not the period's own.
  const Json carga = period_load_state(context, choice.selected_vigencia);
  // Governs the three outputs below: the notice, the figure variables and pbf_extra.
  const bool ended = load_ended(carga);
  // Written whether or not the load ended; a null state becomes {} so that the script finds an
  // object.
  replace_all(text, "var pbf_carga = {};", "var pbf_carga = " + page_json(carga.is_object() ? carga : Json::object()) + ";");
  if (!ended) {
    // Leaving out the hidden attribute is what makes the notice visible.
    replace_all(text, "<p class=\"pbf-msg is-erro\" id=\"pbfCargaAviso\" role=\"alert\" hidden></p>",
                "<p class=\"pbf-msg is-erro\" id=\"pbfCargaAviso\" role=\"alert\">" +
                    html_escape(ctx_text(carga, "aviso")) + "</p>");
  }

  // Script variable on the left, dashboard key on the right; publico and publico_ob read perfil
  // and perfil_ob.
  const std::pair<const char*, const char*> vars[] = {{"beneficiarios", "beneficiarios"},
                                                      {"publico", "perfil"},
                                                      {"publico_ob", "perfil_ob"},
                                                      {"acompanhado", "acompanhado"},
                                                      {"acompanhado_obrigatorio", "acompanhado_obrigatorio"},
                                                      {"identificados", "identificados"}};
  for (const auto& [var, key] : vars) {
    // The marker includes " = {};", so the one for publico does not match "var publico_ob = {};".
    const std::string marker = std::string("var ") + var + " = {};";
    const auto pos = text.find(marker);
    // After a load that did not end, the template's own {} stays in place, so the script gets no
    // figures.
    if (pos == std::string::npos || !ended) continue;
    const Json& value = entry(dashboard, key);
    // Null and [] are both written as {}, the same shape as the template's default.
    text.replace(pos, marker.size(),
                 std::string("var ") + var + " = " + page_json(empty_entry(value) ? Json::object() : value) + ";");
  }

  // The connection check runs only for level 1; for other levels the blocks are gone and its
  // queries are never made.
  if (ctx_int(context, "nivel_de_acesso") != 1) {
    text = _remove_blocos(std::move(text), "pbf-admin-only");
  } else {
    replace_all(text, "<strong id=\"pbfCargaAtiva\"></strong>",
                "<strong id=\"pbfCargaAtiva\">" + html_escape(pbf_load_state(context)) + "</strong>");
  }

  const std::string extra_marker = "var pbf_extra = {};";
  if (const auto pos = text.find(extra_marker); ended && pos != std::string::npos) {
    Json extra = Json::object();
    for (const char* k : {"por_equipe", "por_micro_area", "motivos"}) {
      const Json& v = entry(dashboard, k);
      // These three are lists, so an empty one becomes [] rather than {}, and all three keys are
      // present whenever pbf_extra is filled.
      extra[k] = empty_entry(v) ? Json::array() : v;
    }
    text.replace(pos, extra_marker.size(), "var pbf_extra = " + page_json(extra) + ";");
  }
  return text;
}

}  // namespace quorvel::web
