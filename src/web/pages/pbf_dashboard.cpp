/*
 * Computes the filter lists and the figures of the PBF dashboard for one client and one period,
 * and keeps the result in the summary cache. _pbf_dashboard_bundle leads: it reads the state of
 * the load stages, serves a stored bundle when that state allows it, and otherwise runs the filter
 * and dashboard queries. Those queries share a Scope, whose WHERE text and parameters are built
 * together and must be used together. A bundle is stored only when the load is complete and no
 * query failed. The database does the counting; the code here only shapes rows into JSON.
 */
#include "web/pages/pbf_dashboard.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "common/text.hpp"
#include "config/version.hpp"
#include "db/summary_cache.hpp"
#include "platform/log.hpp"
#include "settings/local_time.hpp"
#include "web/pages/module_tables.hpp"
#include "web/pages/pbf_periods.hpp"
#include "web/pages/template_fill.hpp"
#include "web/pages/template_text.hpp"

namespace quorvel::web {

namespace {

using std::string;

// Fixed SQL fragments. $1 is the period, $2 its first day, $3 (when the user
// is restricted) the allowed INE codes as a JSON array.
const string CHILD = "(cd_dt_nasc IS NOT NULL AND (cd_dt_nasc + interval '7 years')::date >= $2::date)";
// The complement of CHILD for a known birth date; a row without one is in neither group. Someone
// born on 2018-03-10 turns seven on 2025-03-10: a period starting 2025-03-01 puts them in CHILD,
// one starting 2025-04-01 in OLDER.
const string OLDER = "(cd_dt_nasc IS NOT NULL AND (cd_dt_nasc + interval '7 years')::date < $2::date)";
// The NULL test is needed because NULL <> 'SIM' is NULL in SQL, which would drop people whose
// pregnancy field was never filled.
const string NOT_PREGNANT = "(st_gestante IS NULL OR st_gestante <> 'SIM')";
// Follow-up counts as done in four cases, all of which need st_acomp = 'SIM': a pregnancy with its
// date and prenatal care, a child with weight, height and vaccines, or an older person who is not
// pregnant, with the obligation flag false or true. NULL fields can make the whole test NULL, so
// its users read it with CASE or IS TRUE. It names $2, so it needs a Scope built with a start
// date, and it must stay below the fragments it joins, which are initialised from top to bottom.
const string REGULAR =
    "((st_acomp = 'SIM' AND st_gestante = 'SIM' AND dt_dum IS NOT NULL AND st_prenatal = 'SIM')"
    " OR (st_acomp = 'SIM' AND " + CHILD + " AND peso IS NOT NULL AND altura IS NOT NULL AND st_vacina = 'SIM')"
    " OR (st_acomp = 'SIM' AND " + OLDER + " AND st_obrigatorio = FALSE AND " + NOT_PREGNANT + ")"
    " OR (st_acomp = 'SIM' AND " + OLDER + " AND st_obrigatorio = TRUE AND " + NOT_PREGNANT + "))";
// The first match wins, so a child under seven counts as 'Criança' even if marked as pregnant. A
// person without a birth date who is not marked as pregnant ends in 'Outros'.
const string PERFIL_CASE = "CASE WHEN " + CHILD +
                           " THEN 'Criança' WHEN st_gestante IS NOT NULL AND st_gestante = 'SIM' THEN 'Gestante' ELSE "
                           "'Outros' END";

constexpr auto* field = &ctx_field;
constexpr auto* text = &value_text;

// Tests the shape only; "209999" passes. The callers also turn away "000000" themselves.
bool six_digits(const string& v) {
  if (v.size() != 6) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

string lower_ascii(string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Null, or anything that cannot be read as a whole number, counts as 0.
long long int_of(const Json& v) { return common::whole_number(v).value_or(0); }

// The stage list travels as one JSON text parameter, which the SQL unpacks into an array with
// jsonb_array_elements_text.
Json stages_json() {
  Json a = Json::array();
  for (const auto& s : PBF_COMPLETION_STAGES) a.push_back(s);
  return a;
}

// The parts of a query that restrict it to one period and to the permitted teams. The $ numbers
// inside where point to positions in params, so one must not change without the other.
struct Scope {
  string table;  // "public.<table>"
  string where;
  string where_ob;
  db::Params params;
};

Scope scope_of(const string& table, const string& vigencia, const string& inicio,
               const std::vector<string>& allowed) {
  // Without a start of period (the filters) the codes are $2.
  Scope s;
  // A table name cannot be sent as a parameter, so it is checked and quoted before it becomes part
  // of the SQL text.
  s.table = "public." + db::quote_ident(db::safe_identifier(table));
  s.where = "cd_vigencia = $1";
  std::vector<string> values{vigencia};
  if (!inicio.empty()) {
    // Every statement sends the start of the period, so every one names it.
    values.push_back(inicio);
    s.where += " AND $2::date IS NOT NULL";
  }
  if (!allowed.empty()) {
    Json codes = Json::array();
    for (const auto& c : allowed) codes.push_back(c);
    // Pushed before the number is taken, so size() is the placeholder of the codes themselves: $3
    // when a start date was sent, $2 when it was not.
    values.push_back(codes.dump());
    s.where += " AND nu_ine = ANY(ARRAY(SELECT jsonb_array_elements_text($" + std::to_string(values.size()) +
               "::jsonb)))";
  }
  s.params.reserve(values.size());
  for (auto& v : values) s.params.emplace_back(std::move(v));
  // IS TRUE leaves out rows whose flag is NULL as well as those where it is false.
  s.where_ob = s.where + " AND st_obrigatorio IS TRUE";
  return s;
}

// Counts rows by category and returns an object of name to total. The grouping sits in a subquery
// because PostgreSQL does not accept an output alias inside an ORDER BY expression at the same
// level, and order_sql uses categoria that way. The SQL pieces are joined as text, so they have to
// be fixed fragments; user values belong in the Scope's parameters. A category with no rows is
// missing from the object, not 0.
Json dashboard_map(const Scope& s, const string& case_sql, const string& where_sql, const string& order_sql = "") {
  auto rows = db::fetch_all("SELECT categoria, total FROM (SELECT " + case_sql +
                                " AS categoria, count(*)::bigint AS total FROM " + s.table + " WHERE " + where_sql +
                                " GROUP BY 1) AS t" + (order_sql.empty() ? "" : " " + order_sql),
                            s.params);
  Json out = Json::object();
  for (const auto& r : rows) {
    const string k = text(field(r, "categoria"));
    if (k.empty()) continue;
    out[k] = int_of(field(r, "total"));
  }
  return out;
}

// Counts done and pending rows for each label and keeps the groups with the most pending. A NULL
// flag counts as pending: with 6 true, 3 false and 1 NULL, realizado is 6 and pendente is 4. Blank
// and NULL labels share the group 'Sem identificação'.
Json dashboard_split(const Scope& s, const string& label_sql, const string& flag_sql, const string& where_sql,
                     int limit = 14) {
  auto rows = db::fetch_all(
      "SELECT rotulo, count(*) FILTER (WHERE regular IS TRUE)::bigint AS realizado, count(*) FILTER (WHERE regular IS "
      "NOT TRUE)::bigint AS pendente FROM (SELECT COALESCE(NULLIF(btrim(" +
          label_sql + "::text), ''), 'Sem identificação') AS rotulo, (" + flag_sql + ") AS regular FROM " + s.table +
          " WHERE " + where_sql + ") AS t GROUP BY rotulo ORDER BY pendente DESC, realizado DESC LIMIT " +
          std::to_string(limit),
      s.params);
  Json out = Json::array();
  for (const auto& r : rows) {
    out.push_back({{"label", text(field(r, "rotulo"))},
                   {"realizado", int_of(field(r, "realizado"))},
                   {"pendente", int_of(field(r, "pendente"))}});
  }
  return out;
}

// Joins each person who is not regular to six candidate reasons and keeps those whose condition
// holds. One person can count under several: a followed pregnancy with neither a date nor prenatal
// care adds one to 'Gestação' and one to 'Pré-natal', so the totals may exceed the number of
// people. The recorded reason is used when it is not blank, otherwise a fixed sentence.
Json dashboard_reasons(const Scope& s, const string& where_sql, const string& regular_sql) {
  auto rows = db::fetch_all(
      "SELECT r.grupo, r.motivo, count(*)::bigint AS total FROM " + s.table +
          " CROSS JOIN LATERAL (VALUES "
          "('Acompanhamento', COALESCE(NULLIF(btrim(motivo_acomp), ''), 'Acompanhamento não registrado'), "
          "(st_acomp IS NULL OR st_acomp <> 'SIM')), "
          "('Pré-natal', COALESCE(NULLIF(btrim(motivo_prenatal), ''), 'Pré-natal não registrado'), "
          "(st_gestante = 'SIM' AND (st_prenatal IS NULL OR st_prenatal <> 'SIM'))), "
          "('Gestação', 'Data da última menstruação não informada', (st_gestante = 'SIM' AND dt_dum IS NULL)), "
          "('Peso e altura', COALESCE(NULLIF(btrim(motivo_pesoaltura), ''), 'Peso ou altura não registrados'), (" +
          CHILD +
          " AND (peso IS NULL OR altura IS NULL))), "
          "('Vacina', COALESCE(NULLIF(btrim(motivo_vacina), ''), 'Vacinação não registrada como em dia'), (" +
          CHILD +
          " AND (st_vacina IS NULL OR st_vacina <> 'SIM'))), "
          "('Cadastro', 'Data de nascimento não informada', (cd_dt_nasc IS NULL AND " +
          NOT_PREGNANT + "))) AS r(grupo, motivo, pendente) WHERE " + where_sql + " AND (" + regular_sql +
          ") IS NOT TRUE AND r.pendente IS TRUE GROUP BY r.grupo, r.motivo ORDER BY total DESC, r.grupo, r.motivo "
          "LIMIT 14",
      s.params);
  Json out = Json::array();
  for (const auto& r : rows) {
    out.push_back({{"grupo", text(field(r, "grupo"))},
                   {"motivo", text(field(r, "motivo"))},
                   {"total", int_of(field(r, "total"))}});
  }
  return out;
}

Json rows_of(const db::Rows& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(r);
  return out;
}

// The list's bond and follow-up filters that the period's rows can answer:
// the units of the bond and of the follow-up that the rows carry, each
// with its name, and whether any row names a professional of either. A
// column the table lacks carries nothing.
Json bond_filters(const Scope& s, const string& table) {
  Json out = {{"cnes_vinculo", Json::array()},
              {"cnes_acomp", Json::array()},
              {"prof_vinculo", false},
              {"prof_acomp", false}};
  std::vector<string> present;
  // The columns are looked up first because a query that names a missing column fails, and the
  // caller's catch would then replace all the filters with empty ones.
  for (const auto& r : db::fetch_all("SELECT column_name::text AS c FROM information_schema.columns WHERE table_schema "
                                     "= 'public' AND table_name = $1",
                                     {db::safe_identifier(table)})) {
    present.push_back(text(field(r, "c")));
  }
  auto has = [&](const string& c) { return std::find(present.begin(), present.end(), c) != present.end(); };
  for (const string code : {"cnes_vinculo", "cnes_acomp"}) {
    if (!has(code)) continue;
    // Without a name column the expression is NULL, which concat_ws skips together with its
    // separator, so the label is the code alone. max() picks one name when rows of the same code
    // disagree, which keeps one entry for each code.
    const string name = has(code + "_nome") ? "NULLIF(btrim(" + code + "_nome), '')" : string("NULL::text");
    out[code] = rows_of(db::fetch_all("SELECT " + code + "::text AS " + code + ", concat_ws(' - ', " + code +
                                          "::text, max(" + name + ")) AS label FROM " + s.table + " WHERE " + s.where +
                                          " AND " + code + " IS NOT NULL GROUP BY " + code + " ORDER BY label",
                                      s.params));
  }
  for (const string prof : {"prof_vinculo", "prof_acomp"}) {
    if (!has(prof)) continue;
    // EXISTS can stop at the first row that names someone, so no count is needed. A NULL name
    // fails the comparison just as a blank one does.
    auto row = db::fetch_one("SELECT EXISTS (SELECT 1 FROM " + s.table + " WHERE " + s.where + " AND btrim(" + prof +
                                 ") <> '') AS found",
                             s.params);
    const Json& found = row ? field(*row, "found") : Json();
    out[prof] = found.is_boolean() && found.get<bool>();
  }
  return out;
}

}  // namespace

// Reads the team codes only when restricted is the boolean true, so a text "true" does not count.
// Codes are trimmed and blank ones dropped.
std::vector<string> _pbf_allowed_ines(const Context& context) {
  const Json& equipes = field(context, "equipes_permitidas");
  if (!equipes.is_object()) return {};
  const Json& restricted = field(equipes, "restricted");
  if (!(restricted.is_boolean() && restricted.get<bool>())) return {};
  std::vector<string> out;
  const Json& ines = field(equipes, "ines");
  if (!ines.is_array()) return out;
  for (const auto& i : ines) {
    string code = common::strip(text(i));
    if (!code.empty()) out.push_back(code);
  }
  return out;
}

// Has the same keys as the filled dashboard, so a reader of the result finds each of them whether
// or not there is data.
Json pbf_empty_dashboard() {
  return {{"beneficiarios", Json::object()},  {"perfil", Json::object()},      {"perfil_ob", Json::object()},
          {"acompanhado", Json::object()},    {"acompanhado_obrigatorio", Json::object()},
          {"identificados", Json::object()},  {"por_equipe", Json::array()},   {"por_micro_area", Json::array()},
          {"motivos", Json::array()}};
}

// The filter lists with nothing in them. "00/00/0000" stands for an unknown update date, and
// vinculos has the shape that bond_filters returns.
Json pbf_empty_filters() {
  return {{"sexo", Json::array()},
          {"unidade", Json::array()},
          {"equipe", Json::array()},
          {"ma", Json::array()},
          {"dt_atualizacao", "00/00/0000"},
          {"vinculos",
           {{"cnes_vinculo", Json::array()}, {"cnes_acomp", Json::array()}, {"prof_vinculo", false}, {"prof_acomp", false}}}};
}

// Runs the dashboard queries for one period. An unsuitable period, an empty base, no start date or
// a missing table gives the empty dashboard without setting failed; an exception in the queries
// sets it. That lets the caller tell "no data", which may be cached, from "could not be read",
// which may not.
Json _pbf_dashboard_data(const Context& context, const string& vigencia, bool* failed) {
  if (!six_digits(vigencia) || vigencia == "000000") return pbf_empty_dashboard();
  const string base = text(field(context, "base_suffix"));
  if (base.empty()) return pbf_empty_dashboard();
  const string table = db::client_table_name("cd_beneficiario_pec", db::safe_base_suffix(base));
  const string inicio = _pbf_vigencia_inicio(vigencia);
  if (inicio.empty()) return pbf_empty_dashboard();
  try {
    if (!db::table_exists(table)) return pbf_empty_dashboard();
    const Scope s = scope_of(table, vigencia, inicio, _pbf_allowed_ines(context));
    Json out = pbf_empty_dashboard();
    out["beneficiarios"] =
        dashboard_map(s, "CASE WHEN st_obrigatorio IS TRUE THEN 'Obrigatório' ELSE 'Não obrigatório' END", s.where);
    // In PostgreSQL false sorts before true, so this comparison puts 'Outros' last and the other
    // profiles before it by name.
    const string perfil_order = "ORDER BY (categoria = 'Outros'), categoria";
    out["perfil"] = dashboard_map(s, PERFIL_CASE, s.where, perfil_order);
    out["perfil_ob"] = dashboard_map(s, PERFIL_CASE, s.where_ob, perfil_order);
    // The ELSE branch also takes a NULL result of the rule, so incomplete records appear as
    // 'Pendente' and are not lost from the count.
    const string acomp = "CASE WHEN " + REGULAR + " THEN 'Realizado' ELSE 'Pendente' END";
    out["acompanhado"] = dashboard_map(s, acomp, s.where);
    out["acompanhado_obrigatorio"] = dashboard_map(s, acomp, s.where_ob);
    out["identificados"] =
        dashboard_map(s, "CASE WHEN co_cidadao_master IS NOT NULL THEN 'Identificados' ELSE 'Não identificados' END",
                      s.where, "ORDER BY (categoria = 'Não identificados')");
    // The two splits and the reasons look only at people with the obligation flag, so their totals
    // compare with acompanhado_obrigatorio and not with acompanhado.
    out["por_equipe"] = dashboard_split(s, "no_equipe", REGULAR, s.where_ob);
    out["por_micro_area"] = dashboard_split(s, "nu_micro_area", REGULAR, s.where_ob);
    out["motivos"] = dashboard_reasons(s, s.where_ob, REGULAR);
    return out;
  } catch (const std::exception& e) {
    // A failure halfway drops the figures already collected; the page gets the empty dashboard and
    // not a mix of real and missing numbers.
    if (failed) *failed = true;
    log::channel("web.pages")->debug("Consulta do painel PBF falhou: {}", log::safe(e.what()));
    return pbf_empty_dashboard();
  }
}

string _pbf_update_date_label(const Json& value) {
  string t = common::strip(text(value));
  if (t.empty()) return "";
  string iso = t;
  // Writes the UTC mark as an offset before parsing: "2025-03-07T12:00:00Z" becomes
  // "2025-03-07T12:00:00+00:00". The original stays in t, because text that does not parse is
  // returned as it came, only trimmed.
  replace_all(iso, "Z", "+00:00");
  if (auto dt = settings::parse_iso(iso)) return settings::format(*dt, "%d/%m/%Y");
  return t;
}

// The first part of the result says whether the control table knows this period, the second is the
// label to show. The load counts as finished when all the stages have succeeded and ACOMP is not
// older than any of them: with ACOMP at 09:00 and FAC run again at 10:00, the answer is "Carga não
// concluída".
std::pair<bool, string> _pbf_completed_update_label(const string& base, const string& vigencia) {
  try {
    if (!db::table_exists("pbf_saude_controle")) return {false, ""};
    const string stages = stages_json().dump();
    auto row = db::fetch_one(
        "SELECT count(*)::bigint AS control_rows,"
        " max(last_success_at) FILTER (WHERE etapa = ANY(ARRAY(SELECT jsonb_array_elements_text($1::jsonb))) AND "
        "status = 'success') AS latest_stage_at,"
        " max(last_success_at) FILTER (WHERE etapa = 'ACOMP' AND status = 'success') AS acomp_success_at,"
        " count(DISTINCT etapa) FILTER (WHERE etapa = ANY(ARRAY(SELECT jsonb_array_elements_text($2::jsonb))) AND "
        "status = 'success' AND last_success_at IS NOT NULL) AS completed_stages,"
        " (max(last_success_at) FILTER (WHERE etapa = 'ACOMP' AND status = 'success') < max(last_success_at) FILTER "
        "(WHERE etapa = ANY(ARRAY(SELECT jsonb_array_elements_text($1::jsonb))) AND status = 'success')) AS "
        "acomp_stale"
        " FROM public.pbf_saude_controle WHERE base = $3 AND vigencia = $4",
        {stages, stages, base, vigencia});
    // An aggregate without GROUP BY returns a row even when nothing matched, so the row count, and
    // not the presence of a row, shows whether the period is known.
    if (!row || int_of(field(*row, "control_rows")) == 0) return {false, ""};
    if (int_of(field(*row, "completed_stages")) != static_cast<long long>(PBF_COMPLETION_STAGES.size())) {
      return {true, "Carga não concluída"};
    }
    const Json& acomp = field(*row, "acomp_success_at");
    const Json& stale = field(*row, "acomp_stale");
    if (acomp.is_null() || (stale.is_boolean() && stale.get<bool>())) return {true, "Carga não concluída"};
    return {true, _pbf_update_date_label(acomp)};
  } catch (const std::exception&) {
    // A failed read looks the same as a period without control rows, and _pbf_filters_and_update
    // then falls back to the date in the data.
    return {false, ""};
  }
}

Json _pbf_filters_and_update(const Context& context, const string& vigencia, bool* failed) {
  if (!six_digits(vigencia) || vigencia == "000000") return pbf_empty_filters();
  const string base = text(field(context, "base_suffix"));
  if (base.empty()) return pbf_empty_filters();
  const string table = db::client_table_name("cd_beneficiario_pec", db::safe_base_suffix(base));
  if (!db::table_exists(table)) return pbf_empty_filters();
  // No start date is sent, so $2 holds the team codes when there are any. The fragments that read
  // $2 as a date, such as CHILD and REGULAR, must not be used with this scope.
  const Scope s = scope_of(table, vigencia, "", _pbf_allowed_ines(context));
  try {
    Json out = pbf_empty_filters();
    out["sexo"] = rows_of(db::fetch_all("SELECT DISTINCT sexo FROM " + s.table + " WHERE " + s.where +
                                            " AND sexo IS NOT NULL AND btrim(sexo) <> '' ORDER BY sexo",
                                        s.params));
    // Lists the distinct pairs of code and label; a missing name leaves the code alone as the
    // label. A code saved with two names comes back twice, and _pbf_select_options later keeps the
    // first.
    auto pair_list = [&](const string& code, const string& name) {
      return rows_of(db::fetch_all("SELECT DISTINCT " + code + ", concat_ws(' - ', NULLIF(btrim(" + code +
                                       "::text), ''), NULLIF(btrim(" + name + "::text), '')) AS label FROM " + s.table +
                                       " WHERE " + s.where + " AND " + code + " IS NOT NULL AND btrim(" + code +
                                       "::text) <> '' ORDER BY label",
                                   s.params));
    };
    out["unidade"] = pair_list("nu_cnes", "no_unidade_saude");
    out["equipe"] = pair_list("nu_ine", "no_equipe");
    out["ma"] = rows_of(db::fetch_all("SELECT DISTINCT nu_micro_area FROM " + s.table + " WHERE " + s.where +
                                          " AND nu_micro_area IS NOT NULL AND btrim(nu_micro_area::text) <> '' ORDER "
                                          "BY nu_micro_area",
                                      s.params));
    auto [has_control, label] = _pbf_completed_update_label(base, vigencia);
    if (!has_control) {
      // Without control rows, the newest update date among the rows in scope is the best evidence
      // of when the data was loaded.
      auto row = db::fetch_one("SELECT max(dt_atualizacao) AS dt FROM " + s.table + " WHERE " + s.where, s.params);
      label = row ? _pbf_update_date_label(field(*row, "dt")) : string();
    }
    out["dt_atualizacao"] = label.empty() ? "00/00/0000" : label;
    out["vinculos"] = bond_filters(s, table);
    return out;
  } catch (const std::exception& e) {
    if (failed) *failed = true;
    log::channel("web.pages")->debug("Consulta dos filtros PBF falhou: {}", log::safe(e.what()));
    return pbf_empty_filters();
  }
}

string _pbf_select_options(const Json& rows, const string& value_key, const string& label_key) {
  string out = "<option value='' selected>Todos</option>";
  std::vector<string> seen;
  if (!rows.is_array()) return out;
  for (const auto& r : rows) {
    const string value = common::strip(text(field(r, value_key.c_str())));
    if (value.empty() || std::find(seen.begin(), seen.end(), value) != seen.end()) continue;
    seen.push_back(value);
    string label = value;
    if (!label_key.empty()) {
      const string l = common::strip(text(field(r, label_key.c_str())));
      if (!l.empty()) label = l;
    }
    out += "\n<option value='" + html_escape(value) + "'>" + html_escape(label) + "</option>";
  }
  return out;
}

// Describes the state of the load in a form that can be compared with the one stored beside a
// cached bundle, and says whether a stage is running and whether the load is complete.
std::tuple<Json, bool, bool> _pbf_dashboard_cache_signature(const string& base, const string& vigencia) {
  auto rows = db::fetch_all(
      "SELECT etapa, status, last_id, rows_processed, last_success_at,"
      " (extract(epoch FROM last_success_at) * 1000000)::bigint AS success_us FROM public.pbf_saude_controle"
      " WHERE base = $1 AND vigencia = $2 AND etapa = ANY(ARRAY(SELECT jsonb_array_elements_text($3::jsonb)))"
      " ORDER BY etapa",
      {base, vigencia, stages_json().dump()});
  std::map<string, db::Row> by_stage;
  for (const auto& r : rows) by_stage[text(field(r, "etapa"))] = r;
  Json controls = Json::array();
  bool running = false;
  bool all_success = true;
  std::size_t success_times = 0;
  long long latest = 0;
  std::optional<long long> acomp_at;
  // Walks the fixed stage list and not the query's rows, so the signature has the same length and
  // order each time. A stage without a row enters as "pending", which also makes the load
  // incomplete.
  for (const auto& stage : PBF_COMPLETION_STAGES) {
    auto it = by_stage.find(stage);
    const db::Row row = it == by_stage.end() ? db::Row::object() : it->second;
    string status = text(field(row, "status"));
    if (status.empty()) status = "pending";
    const Json& success = field(row, "last_success_at");
    controls.push_back({{"stage", stage},
                        {"status", status},
                        {"last_id", int_of(field(row, "last_id"))},
                        {"rows_processed", int_of(field(row, "rows_processed"))},
                        {"last_success_at", text(success)}});
    const string lowered = lower_ascii(status);
    if (lowered == "running") running = true;
    if (lowered != "success") all_success = false;
    if (lower_ascii(text(field(row, "status"))) == "success" && !success.is_null()) {
      ++success_times;
      // Times are compared as whole microseconds, which avoids parsing the database's text form of
      // a timestamp.
      const long long us = int_of(field(row, "success_us"));
      latest = std::max(latest, us);
      if (stage == "ACOMP") acomp_at = us;
    }
  }
  // The application and rule versions are part of the signature, so a bundle computed under other
  // rules stops matching even when the load has not changed.
  Json signature = {{"app_version", std::string(config::APP_VERSION)}, {"regra_pbf", PBF_RULE_VERSION},
                    {"controls", controls}};
  // The last condition requires ACOMP to be at least as recent as the newest success. If another
  // stage succeeded later, the follow-up figures rest on older data and the load is not complete.
  const bool complete = !running && all_success && success_times == PBF_COMPLETION_STAGES.size() && acomp_at &&
                        *acomp_at >= latest;
  return {signature, running, complete};
}

Json _pbf_dashboard_bundle(const Context& context, const string& vigencia, bool force_rebuild) {
  const string base = text(field(context, "base_suffix"));
  if (base.empty() || !six_digits(vigencia) || vigencia == "000000") {
    // Both calls return their empty structures for such input, so the caller still gets the usual
    // two parts, and the cache is not touched.
    return {{"filters", _pbf_filters_and_update(context, vigencia)}, {"dashboard", _pbf_dashboard_data(context, vigencia)}};
  }
  const auto allowed_list = _pbf_allowed_ines(context);
  // The team codes are part of the cache key, so a restricted user and an unrestricted one do not
  // share a stored bundle.
  Json allowed = Json::array();
  for (const auto& c : allowed_list) allowed.push_back(c);
  // Read before the queries run. If a load changes the stages meanwhile, the bundle is stored with
  // the earlier signature and will not match the later state.
  auto [signature, running, complete] = _pbf_dashboard_cache_signature(base, vigencia);
  auto row = db::load("pbf_saude", base, vigencia, "dashboard", allowed);
  // During a running or unfinished load the last stored bundle is served whatever its signature,
  // since fresh queries would count half-loaded rows. Once the load is complete, the signature has
  // to match.
  if (row && !force_rebuild && (running || !complete || db::matches(row, signature))) {
    Json payload = db::decoded(field(*row, "payload"), Json::object());
    // A stored payload that lacks either part is passed over, and the code below builds a new one.
    if (payload.is_object() && payload.contains("filters") && payload.contains("dashboard")) {
      if (running || !complete) {
        auto [has_control, label] = _pbf_completed_update_label(base, vigencia);
        Json filters = payload["filters"];
        if (!filters.is_object()) filters = Json::object();
        // The stored label belongs to an earlier load, so it is replaced by the present state. The
        // change is made in the local payload and the cache entry stays as it was.
        filters["dt_atualizacao"] = has_control ? label : "Carga não concluída";
        payload["filters"] = filters;
      }
      return payload;
    }
  }
  bool failed = false;
  // Both calls share one flag and can only raise it, so a failure in either is enough to keep the
  // bundle out of the cache.
  Json bundle = {{"filters", _pbf_filters_and_update(context, vigencia, &failed)},
                 {"dashboard", _pbf_dashboard_data(context, vigencia, &failed)}};
  if (failed) {
    log::channel("web.pages")
        ->warn("Painel PBF do cliente {} na vigência {} não pôde ser montado; nada foi guardado no cache.",
               log::safe(base), log::safe(vigencia));
    // The page still gets whatever could be read, and because nothing is stored the next request
    // tries again.
    return bundle;
  }
  if (complete && !running) {
    long long source_rows = 0;
    const Json& counts = bundle["dashboard"]["beneficiarios"];
    if (counts.is_object()) {
      // Adds up the obligatory and non-obligatory groups, which together cover each row of the
      // period once: 120 and 30 give 150 source rows.
      for (const auto& [k, v] : counts.items()) source_rows += int_of(v);
    }
    db::store("pbf_saude", base, vigencia, "dashboard", allowed, bundle, signature, source_rows);
  }
  return bundle;
}

// Builds the bundle for an unrestricted user ahead of the first visit. Forcing the rebuild ignores
// any stored payload, but the result is still stored only when the load is complete and the
// queries succeeded.
Json warm_pbf_dashboard_cache(const string& base, const string& vigencia) {
  Json context = {{"base_suffix", db::safe_base_suffix(base)},
                  {"equipes_permitidas", {{"restricted", false}, {"ines", Json::array()}}}};
  return _pbf_dashboard_bundle(context, vigencia, true);
}

}  // namespace quorvel::web
