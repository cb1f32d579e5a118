/*
 * Serves the load pages, the cached dashboard and the nominal list of the eMulti reports, where M1
 * takes its own path at most steps. A load page fills a LoadCycle with callbacks and leaves their
 * running to run_load_page. The list builds two filters, one for the rows shown and one for the
 * overall total, and turns both into SQL with the same builder. M2 rows are listed as stored,
 * while M1 rows are grouped per person and team over a window of dates. Both branches make sure
 * the tables exist before they touch them.
 */
#include "indicators/emulti/branch.hpp"

#include <ctime>

#include "common/csv.hpp"
#include "common/text.hpp"
#include "indicators/emulti/catalogue.hpp"
#include "indicators/emulti/hydration.hpp"
#include "indicators/emulti/periods.hpp"
#include "indicators/emulti/queries.hpp"
#include "indicators/emulti/results.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/calendar.hpp"
#include "indicators/engine/load_cycle.hpp"
#include "indicators/engine/log_text.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/nominal/enrichment.hpp"
#include "indicators/nominal/list.hpp"
#include "indicators/oral_health/nominal_rows.hpp"
#include "indicators/scores/summary_cache.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

std::string label_of(const std::string& report) { return emulti_config(report)["label"].get<std::string>(); }

// Lists the months as YYYY-MM, both ends included: 2025-01-15 to 2025-04-30 gives 2025-01 up to
// 2025-04, because the start is first moved to day 01. An unreadable date, or a start in a later
// month than the end, gives an empty list, which m1_chosen_month takes as having no bounds to
// check against.
std::vector<std::string> months_between(const std::string& start, const std::string& end) {
  std::vector<std::string> out;
  try {
    Date s = detail::_parse_date(start.substr(0, 8) + "01");
    Date e = detail::_parse_date(end);
    for (Date m = s; m <= e; m = detail::_next_month_start(m)) out.push_back(iso_date(m).substr(0, 7));
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

// The month by the server's local time, in the same YYYY-MM form as months_between, so the two can
// be compared as text.
std::string current_month() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m", &local);
  return buf;
}

// The M2 rows a load replaces: all of the quadrimestre's but those only its
// closed months count, dated from their first window's start up to the day
// before `read_from`, where the load starts reading (a quadrimestre without
// a closed month starts there, and loses them all).
void clear_m2_rows(db::Cursor& cur, const std::string& nominal, const EngineRequest& req,
                   const std::string& read_from) {
  const std::string kept_from = emulti_window_start(req.report, _last_day_of_month(req.load.startQuad));
  // A row survives only when its date lies in [kept_from, read_from). The upper end is open
  // because the load reads the day read_from again. A row without a date makes the comparison
  // NULL; COALESCE turns that into FALSE, so the row is deleted instead of staying behind.
  cur.execute("DELETE FROM " + nominal +
                  " WHERE quadrimestre = $1 AND report = $2 AND NOT COALESCE(dt_registro >= $3::DATE AND "
                  "dt_registro < $4::DATE, FALSE)",
              {req.quad, req.report, kept_from, read_from});
}

// The callbacks capture this function's locals and the request by reference, so the cycle must not
// outlive the call.
http::Response load_page(const EngineRequest& req, Handles& handles) {
  const std::string report = req.report;
  const bool m1 = report == EMULTI_M1;
  const std::string nominal = emulti_nominal_table(req.base);
  const std::string agg = emulti_aggregate_table(req.base);
  // The range here is the part of the quadrimestre being processed, not always the whole of it.
  // The clear step takes its cut-off from the same record (start4), so what is deleted and what is
  // read again begin on the same day; keep the two tied together.
  const ordered_json params = emulti_params(report, req.quad, req.load.processStartQuad, req.load.processEndQuad,
                                            req.limit, req.last_id, req.co_ibge);
  const std::string months = pg_text_array(req.load.competencias_liberadas);
  LoadCycle cycle;
  cycle.label = label_of(report);
  cycle.page_log = "{} | ids_lote={} | registros_nominais={} | tempo={:.2f}s";
  // Only the open months lose their aggregates, so those of closed months stay as they were
  // stored.
  cycle.clear = [&](db::Cursor& cur) {
    cur.execute("DELETE FROM " + agg + " WHERE quadrimestre = $1 AND report = $2 AND competencia = ANY($3::TEXT[])",
                {req.quad, report, months});
    // M2 reads again every record from the window of its first open month;
    // M1 rows are replaced by the page upserts and lose their legacy keys there.
    if (!m1) clear_m2_rows(cur, nominal, req, params["start4"].get<std::string>());
  };
  cycle.read = [&](pec::Cursor& pcur) {
    BoundSql q = bind_named(emulti_nominal_query_sql(report), params);
    pcur.execute(q.sql, q.params);
    return pcur.fetchall();
  };
  // Progress is worked out from the rows in the order the query returned them, so a change to that
  // statement's ordering also touches the paging.
  cycle.progress = [](const db::Rows& rows, std::int64_t last_id) {
    return page_progress_from_ordered_rows(rows, last_id);
  };
  // Rows dated before the first open month still count in that month's window, so dropping rows by
  // month here would lower its numbers.
  cycle.filter_open_months = false;
  // Both steps read from the PEC cursor. The M1 step hands back a new set of rows and has to come
  // first, since the enrichment then works in place on the rows that will be stored.
  cycle.prepare = [m1](pec::Cursor& pcur, db::Rows rows) {
    if (m1) rows = hydrate_emulti_m1_micro_area_rows(pcur, std::move(rows));
    enriquecer_cadastros_nominais(pcur, rows);
    return rows;
  };
  cycle.store = [&](db::Cursor& cur, const db::Rows& rows) -> std::int64_t {
    // The clear step leaves M1's nominal rows in place, so a record stored under a legacy key
    // would stay beside its new row and be summed twice in the list. Removing those keys for the
    // page's own rows, in the same callback as the upsert, prevents that.
    if (m1) remover_chaves_legadas_m1(cur, nominal, req.quad, rows);
    // M1 keeps its rows from run to run: its keys are mostly stored already.
    return upsert_saude_bucal_nominal_rows(cur, nominal, rows, 2000, {}, nullptr, m1);
  };
  cycle.after_store = [&](db::Cursor& cur, const std::string& status) {
    // A request with minimal answers rebuilds the aggregates once, on the page whose status is
    // success, and its earlier pages only store rows. Other load requests rebuild after each page.
    if (!req.minimal_incremental_response || status == "success")
      rebuild_saude_emulti_aggregates(cur, req.base, req.quad, report, req.load.processStartQuad,
                                      req.load.processEndQuad, req.load.competencias_liberadas);
  };
  cycle.dashboard = [&](db::Cursor& cur, const Control& controle) {
    return get_orvalis_emulti_dashboard(cur, req.base, req.quad, report, controle, req.allowed_equipes);
  };
  cycle.full_answer_processed_rows = true;
  return run_load_page(req, handles, cycle);
}

// --- nominal list -------------------------------------------------------------

const char* kIdentified =
    "(COALESCE(nu_cns_cidadao, '') ~ '^[0-9]{15}$' OR COALESCE(nu_cpf_cidadao, '') ~ '^[0-9]{11}$')";

// Identifies a person by the citizen id kept in detalhes, then by the PEC fact id, and last by the
// row itself. The prefixes keep the number ranges apart: cid:7, pec:7 and row:7 are three
// different people. A record with neither id is a person of its own and is not merged with other
// unidentified ones.
const char* kPersonKey =
    "CASE WHEN COALESCE(detalhes->>'co_cidadao', '') ~ '^[1-9][0-9]*$' THEN 'cid:' || (detalhes->>'co_cidadao') "
    "WHEN COALESCE(co_fat_cidadao_pec, 0) > 0 THEN 'pec:' || co_fat_cidadao_pec ELSE 'row:' || id END";

// M2's rows; the denominator column counts what the indicator counts: a
// plain action also recorded as shared counts once, as the shared one (the
// rebuild marks it; a row not marked yet counts as stored).
std::string plain_rows_sql(const std::string& table, const std::string& where) {
  // The select list has the same column names in the same order as m1_rows_sql, so counting,
  // sorting, paging and export work on either; add a column to both. For example, a denominator
  // row with quantidade 3 gives count_b 3, or 0 once it is marked as counted through its shared
  // twin, while pratica_b_ok stays true in both cases.
  return "SELECT id, quadrimestre, report, report_label, competencia, competencia_label, order_by, co_fat_cidadao_pec, "
         "NULL::BIGINT AS co_cidadao, no_cidadao, nu_cpf_cidadao, nu_cns_cidadao, dt_nascimento, idade, ds_sexo, "
         "nu_cnes, no_unidade_saude, nu_ine, no_equipe, nu_micro_area, tipo_equipe, "
         "CASE WHEN is_numerador THEN quantidade ELSE 0 END AS count_a, "
         "CASE WHEN is_denominador AND NOT COALESCE(contado_como_compartilhado, FALSE) THEN quantidade ELSE 0 END "
         "AS count_b, 0 AS count_c, 0 AS count_d, 0 AS count_e, "
         "0 AS count_f, 0 AS count_visitas_distintas, NULL::INTEGER AS visitas_intervalo_dias, "
         "is_numerador AS pratica_a_ok, is_denominador AS pratica_b_ok, FALSE AS pratica_c_ok, FALSE AS pratica_d_ok, "
         "FALSE AS pratica_e_ok, FALSE AS pratica_f_ok, FALSE AS pratica_a_dispensada, FALSE AS pratica_b_dispensada, "
         "FALSE AS pratica_c_dispensada, FALSE AS pratica_d_dispensada, FALSE AS pratica_e_dispensada, "
         "FALSE AS pratica_f_dispensada, FALSE AS faixa_c7_9_14, FALSE AS faixa_c7_14_69, FALSE AS faixa_c7_25_64, "
         "FALSE AS faixa_c7_50_69, CASE WHEN is_numerador THEN quantidade ELSE 0 END AS pontos, "
         "CASE WHEN is_numerador THEN 100 ELSE 0 END AS percentual, detalhes, dt_registro, no_profissional, nu_cbo, "
         "co_proced, ds_proced, tipo_registro, quantidade, is_numerador, is_denominador FROM " +
         table + " " + where;
}

// The dates an M1 list covers for one chosen month. For 2025-04, competencia is 2025-04, label is
// 04/2025 and fim is 2025-04-30; start4 is derived from fim and opens the window.
struct M1Window {
  std::string competencia, label, start4, fim;  // empty when the month is not readable
};

// The M1 grouping: one row per person and team of the window.
std::string m1_rows_sql(const std::string& table, const std::string& where, const M1Window& w, const std::string& end_quad,
                        db::Params& head) {
  // Without a readable month the window ends with the quadrimestre and its start is derived from
  // that end, so the placeholders cast to DATE below still receive dates.
  const std::string fim = w.fim.empty() ? end_quad : w.fim;
  const std::string start4 = w.start4.empty() ? _emulti_start4(fim) : w.start4;
  // Takes the value of the newest record, with the higher id winning on equal dates and undated
  // records coming last. ARRAY_AGG keeps nulls, so a null in the newest record is shown as null
  // and not replaced by an older value.
  auto latest = [](const char* c) {
    return std::string("(ARRAY_AGG(") + c + " ORDER BY dt_registro DESC NULLS LAST, id DESC))[1] AS " + c;
  };
  // SUM over no matching rows is NULL, hence the COALESCE: a person without numerator records is
  // still listed, with 0.
  const std::string sum = "COALESCE(SUM(quantidade) FILTER (WHERE is_numerador), 0)";
  // Seven values in the order in which their placeholders appear in the select list: month, label,
  // reference day for the age, the three texts inside detalhes and the row's date. A placeholder
  // added or moved below needs the same change here.
  head = {w.competencia, w.label.empty() ? w.competencia : w.label, fim, w.competencia, start4, fim, fim};
  // The inner query filters the records and gives each its person key; the outer one groups by
  // that key and the team. Someone with three single attendances by one team and two by another
  // gives two rows, with count_a 3 and 2 and count_b 1 in each. MIN(id) gives each group an id of
  // its own, as no record belongs to two groups.
  return "SELECT MIN(id) AS id, MAX(quadrimestre) AS quadrimestre, MAX(report) AS report, MAX(report_label) AS "
         "report_label, $?::TEXT AS competencia, $?::TEXT AS competencia_label, MIN(order_by) AS order_by, "
         "MAX(co_fat_cidadao_pec) AS co_fat_cidadao_pec, NULL::BIGINT AS co_cidadao, "
         "COALESCE(MAX(NULLIF(no_cidadao, '')), MAX(NULLIF(nu_cns_cidadao, '')), MAX(NULLIF(nu_cpf_cidadao, '')), "
         "'Sem identificacao') AS no_cidadao, MAX(NULLIF(nu_cpf_cidadao, '')) AS nu_cpf_cidadao, "
         "MAX(NULLIF(nu_cns_cidadao, '')) AS nu_cns_cidadao, MAX(dt_nascimento) AS dt_nascimento, "
         "COALESCE(EXTRACT(YEAR FROM AGE($?::DATE, MAX(dt_nascimento)))::INTEGER, MAX(idade)) AS idade, "
         "MAX(ds_sexo) AS ds_sexo, " +
         latest("nu_cnes") + ", " + latest("no_unidade_saude") + ", nu_ine, " + latest("no_equipe") + ", " +
         latest("nu_micro_area") + ", " + latest("tipo_equipe") + ", " + sum + " AS count_a, 1 AS count_b, " +
         "0 AS count_c, 0 AS count_d, 0 AS count_e, 0 AS count_f, 0 AS count_visitas_distintas, "
         "NULL::INTEGER AS visitas_intervalo_dias, " +
         sum +
         " > 0 AS pratica_a_ok, TRUE AS pratica_b_ok, FALSE AS pratica_c_ok, FALSE AS pratica_d_ok, FALSE AS "
         "pratica_e_ok, FALSE AS pratica_f_ok, FALSE AS pratica_a_dispensada, FALSE AS pratica_b_dispensada, FALSE AS "
         "pratica_c_dispensada, FALSE AS pratica_d_dispensada, FALSE AS pratica_e_dispensada, FALSE AS "
         "pratica_f_dispensada, FALSE AS faixa_c7_9_14, FALSE AS faixa_c7_14_69, FALSE AS faixa_c7_25_64, FALSE AS "
         "faixa_c7_50_69, " +
         sum + " AS pontos, " + sum +
         " AS percentual, jsonb_build_object('competencia_avaliada', $?::TEXT, 'janela_inicio', $?::TEXT, "
         "'janela_fim', $?::TEXT, 'registros_agregados', COUNT(*), 'atendimentos_4m', " +
         sum +
         ", 'primeira_data', MIN(dt_registro), 'ultima_data', MAX(dt_registro)) AS detalhes, $?::DATE AS "
         "dt_registro, " +
         latest("no_profissional") +
         ", NULL::TEXT AS nu_cbo, NULL::TEXT AS co_proced, 'Atendimentos e atividades coletivas nos ultimos 4 "
         "meses'::TEXT AS ds_proced, 'AGREGADO_M1'::TEXT AS tipo_registro, " +
         sum + " AS quantidade, " + sum +
         " > 0 AS is_numerador, TRUE AS is_denominador FROM (SELECT t.*, " + kPersonKey + " AS pessoa_key FROM " +
         table + " t " + where + ") s GROUP BY pessoa_key, nu_ine";
}

// The first and last day the M2 list holds; none when the quadrimestre's
// dates cannot be read.
std::optional<std::pair<std::string, std::string>> m2_list_bound(const std::string& report, const LoadContext& load) {
  try {
    // The start is computed exactly as kept_from in clear_m2_rows, so the list begins on the
    // earliest day whose rows a load may keep. Change both together.
    return std::make_pair(emulti_window_start(report, _last_day_of_month(load.startQuad)),
                          _last_day_of_month(load.endQuad));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Null is passed through unconverted, so a missing quantity does not become a number.
ordered_json fixed2(const ordered_json& v) {
  if (v.is_null()) return v;
  return as_number(v);
}

std::vector<CsvColumn> csv_columns(const ordered_json& cfg, bool m1) {
  // The headings of the two count columns come from the report's configuration; a label that is
  // absent or not text falls back to the plain word.
  auto num_label = cfg.value("numerador_label", ordered_json("Numerador"));
  auto den_label = cfg.value("denominador_label", ordered_json("Denominador"));
  const std::string num = num_label.is_string() ? num_label.get<std::string>() : "Numerador";
  const std::string den = den_label.is_string() ? den_label.get<std::string>() : "Denominador";
  std::vector<CsvColumn> cols = {
      csv_field("Relatorio", "report_label"), csv_field("Competencia", "competencia_label"),
      csv_field("Data", "dt_registro"),       csv_field("Cidadao", "no_cidadao"),
      csv_field("CPF", "nu_cpf_cidadao"),     csv_field("CNS", "nu_cns_cidadao"),
      csv_field("Nascimento", "dt_nascimento"), csv_field("Idade", "idade"),
      csv_field("Unidade", "no_unidade_saude"), csv_field("CNES", "nu_cnes"),
      csv_field("Equipe", "no_equipe"),       csv_field("INE", "nu_ine"),
      csv_field("Profissional", "no_profissional"), csv_field("CBO", "nu_cbo"),
      csv_field("Procedimento", "co_proced"), csv_field("Descricao procedimento", "ds_proced"),
      csv_field("Tipo registro", "tipo_registro")};
  cols.push_back({"Quantidade", [](const ordered_json& r) { return fixed2(r.value("quantidade", ordered_json())); }, 2, std::vector<std::string>{"quantidade"}});
  if (m1) {
    // The person's attendances over the window (a whole 0 without any), and a whole 1.
    cols.push_back(csv_quantity_when(num, "count_a", "pratica_a_ok"));
    // A constant reads no field of the row, so its field list is empty. Each M1 row stands for one
    // person and team, the same 1 that m1_rows_sql gives as count_b.
    cols.push_back({den, [](const ordered_json&) { return ordered_json(1); }, -1, std::vector<std::string>{}});
  } else {
    cols.push_back(csv_quantity_when(num, "quantidade", "is_numerador"));
    // Reads count_b and not quantidade, so an action already counted through its shared twin is
    // not added to the denominator again.
    cols.push_back(csv_quantity_when(den, "count_b", "is_denominador"));
  }
  cols.push_back(csv_json_field("Detalhes", "detalhes"));
  return cols;
}

}  // namespace

namespace detail {

// Prefers the month of the form, then the current month, then the first month of the quadrimestre,
// taking the first two only when they lie inside it. For January to April 2025, a form month of
// 2025-09 gives 2025-03 when it is now March, and 2025-01 when it is now June. If the
// quadrimestre's dates cannot be read, the form's month is returned unchecked, even when empty.
std::string m1_chosen_month(const std::string& form_month, const std::string& start_quad, const std::string& end_quad,
                            const std::string& now_month) {
  auto months = months_between(start_quad, end_quad);
  if (months.empty()) return form_month;
  if (std::find(months.begin(), months.end(), form_month) != months.end()) return form_month;
  if (std::find(months.begin(), months.end(), now_month) != months.end()) return now_month;
  return months.front();
}

}  // namespace detail

std::optional<http::Response> emulti_dashboard_branch(const EngineRequest& req, Handles& handles) {
  auto& local = *handles.local;
  ensure_orvalis_emulti_tables(local.cur(), db::safe_base_suffix(req.base));
  // Committed on its own, so a later rollback in the load or the read does not undo the table
  // set-up.
  local.commit();
  if (req.page_cache_false()) return load_page(req, handles);
  // A page_cache that is neither true nor false gives no answer here, and the dispatcher then ends
  // with its fallback.
  if (!req.page_cache_true()) return std::nullopt;
  // The report name is copied into the callback, so the scope holds no reference to the request
  // through it.
  SummaryScope scope{req.allowed_equipes, req.perfis_carga, [r = req.report] { return emulti_config(r); }};
  return dashboard_path(
      req, handles, label_of(req.report),
      [&](db::Cursor& cur, const Control& controle) {
        return get_orvalis_emulti_dashboard(cur, req.base, req.quad, req.report, controle, req.allowed_equipes);
      },
      scope);
}

http::Response emulti_nominal_branch(const EngineRequest& req, Handles& handles) {
  auto& local = *handles.local;
  const std::string report = req.report;
  const bool m1 = report == EMULTI_M1;
  const ordered_json cfg = emulti_config(report);
  const std::string label = cfg["label"].get<std::string>();
  // Called outside guarded_list, so a malformed list key leaves this function as NominalParamError
  // and the dispatcher answers it with a 400.
  NominalRequest nr = read_nominal_request(req.body, req.limit, 25);
  ensure_orvalis_emulti_tables(local.cur(), db::safe_base_suffix(req.base));
  const std::string table = emulti_nominal_table(req.base);

  // `filter` selects the rows shown; `total` gives the count before the user's own choices. Both
  // are held to the report, the quadrimestre, the date window when it is known and the allowed
  // teams, while unit, team, micro-area and search narrow only `filter`.
  SqlFilter filter, total;
  for (SqlFilter* f : {&filter, &total}) f->add("quadrimestre = $? AND report = $?", {req.quad, report});
  if (m1) filter.add(kIdentified);
  // The column names come from this fixed list and the form's values are bound as parameters. An
  // empty or absent field adds no condition.
  for (const auto& [key, column] : {std::pair<const char*, const char*>{"unidadeForm", "nu_cnes"},
                                    {"equipeForm", "nu_ine"},
                                    {"microareaForm", "nu_micro_area"}}) {
    auto it = nr.form.find(key);
    if (it != nr.form.end() && json::truthy(*it)) filter.add(std::string(column) + " = $?", {common::to_text(*it)});
  }
  // Joined with AND to the form's own team, so asking for a team outside the allowed ones gives no
  // rows. An empty list adds no restriction.
  if (!req.allowed_equipes.empty()) {
    filter.add("nu_ine = ANY($?::TEXT[])", {pg_text_array(req.allowed_equipes)});
  }
  M1Window window;
  if (m1) {
    const std::string chosen =
        detail::m1_chosen_month(form_text(nr.form, "competenciaForm"), req.load.startQuad, req.load.endQuad,
                                current_month());
    try {
      const std::string first = iso_date(detail::_parse_date(chosen + "-01"));
      window = {chosen, first.substr(5, 2) + "/" + first.substr(0, 4), "", _last_day_of_month(first)};
      window.start4 = _emulti_start4(window.fim);
      // Filters by date and not by competencia, because the window reaches back before the chosen
      // month and the records of those earlier months count in it.
      filter.add("dt_registro BETWEEN $?::DATE AND $?::DATE", {window.start4, window.fim});
      total.add(kIdentified);
      total.add("dt_registro BETWEEN $?::DATE AND $?::DATE", {window.start4, window.fim});
    } catch (const std::exception&) {
      // Drops a window that may be half filled, so m1_rows_sql falls back to the end of the
      // quadrimestre, and the month is matched as plain text instead.
      window = {};
      if (!chosen.empty()) filter.add("competencia = $?", {chosen});
    }
  } else {
    // M2 lists what its months count: the records of the windows of the
    // quadrimestre's months, from the first month's window start to the end.
    if (auto bound = m2_list_bound(req.report, req.load)) {
      for (SqlFilter* f : {&filter, &total})
        f->add("dt_registro BETWEEN $?::DATE AND $?::DATE", {bound->first, bound->second});
    }
    if (auto month = form_text(nr.form, "competenciaForm"); !month.empty()) filter.add("competencia = $?", {month});
  }
  // The total is held to the allowed teams too, so it does not show how many rows other teams
  // have.
  if (!req.allowed_equipes.empty()) total.add("nu_ine = ANY($?::TEXT[])", {pg_text_array(req.allowed_equipes)});
  add_search(filter,
             {"no_cidadao", "nu_cpf_cidadao", "nu_cns_cidadao", "no_equipe", "no_unidade_saude", "no_profissional",
              "co_proced", "ds_proced", "detalhes->>'no_equipe_vinculada'", "detalhes->>'nu_ine_vinculada'"},
             nr.search_value);

  auto statement = [&](const SqlFilter& f, db::Params& params) {
    if (!m1) {
      params = f.params();
      return plain_rows_sql(table, f.where_sql());
    }
    db::Params head;
    std::string sql = m1_rows_sql(table, f.where_sql(), window, req.load.endQuad, head);
    // The select list comes before the WHERE clause in the statement, so its values must come
    // before those of the filter.
    params = head;
    params.insert(params.end(), f.params().begin(), f.params().end());
    return sql;
  };

  return guarded_list(handles, label, [&]() -> http::Response {
    db::Params params;
    const std::string rows_sql = statement(filter, params);
    if (nr.export_csv) {
      CsvExport csv_export;
      csv_export.filename = nominal_csv_filename(report + "_lista_nominal_");
      csv_export.columns = csv_columns(cfg, m1);
      csv_export.row_sql = rows_sql;
      csv_export.params = params;
      csv_export.order = {{"competencia", false}, {"no_equipe", false}, {"dt_registro", false}};
      csv_export.statement_timeout_ms = connection_timeout_ms(req);
      csv_export.log_label = label;
      // The first batch is read before the response is built, so a failing query still surfaces
      // inside guarded_list. The handles are closed right after it, and the export record carries
      // the statement, parameters, order and timeout for the rest.
      db::Rows first = keyset_batch(local.cur(), csv_export, std::nullopt);
      local.rollback();
      handles.close_all();
      return csv_export_response(std::move(csv_export), std::move(first));
    }
    db::Params total_params;
    const std::string total_sql = statement(total, total_params);
    const std::int64_t records_total = count_rows(local.cur(), total_sql, total_params);
    // When nothing narrows the list, one count serves for both figures. The test compares text and
    // parameters, so the same conditions added in a different order are counted again.
    const std::int64_t records_filtered = rows_sql == total_sql && same_params(params, total_params)
                                              ? records_total
                                              : count_rows(local.cur(), rows_sql, params);
    SortMap sort{{{0, "competencia"},
                  {1, "no_cidadao"},
                  {2, "idade"},
                  {3, "no_equipe"},
                  {4, "nu_micro_area"},
                  {5, "no_unidade_saude"},
                  {8, "pontos"},
                  {9, "percentual"}},
                 "competencia"};
    // Columns 6 and 7 can be sorted only for M1; for the other reports they have no entry in the
    // map.
    if (m1) {
      sort.columns[6] = "count_a";
      sort.columns[7] = "pontos";
    }
    db::Rows rows = page_rows(local.cur(), rows_sql, params, nominal_sort(nr.order, sort), nr.length, nr.start);
    // The list only reads, so its transaction is ended without a commit and the connections are
    // given back before the answer is put together.
    local.rollback();
    handles.close_all();
    return json_answer(nominal_page_answer(nr.draw, records_total, records_filtered, std::move(rows), {{"config", cfg}}));
  });
}

}  // namespace quorvel::indicators
