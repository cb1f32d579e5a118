/*
 * Answers the dashboard, load and nominal-list requests of the oral-health reports. A dashboard
 * request first makes sure the client's tables exist, then either runs one page of the load or
 * answers from stored data, and is declined when it asks for neither. A load page clears, reads,
 * completes and stores nominal rows through the callbacks of a load cycle, then rebuilds the
 * aggregates the dashboard is made from. The nominal list turns the form into two filters, one for
 * the rows shown and one for the total, and sends the resulting statement to a CSV export or to a
 * sorted page.
 */
#include "indicators/oral_health/branch.hpp"

#include "common/csv.hpp"
#include "common/text.hpp"
#include "indicators/c1_c3/team_types.hpp"
#include "indicators/c1_c3/classification.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/load_cycle.hpp"
#include "indicators/engine/log_text.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/nominal/list.hpp"
#include "indicators/oral_health/aggregates.hpp"
#include "indicators/oral_health/b4_groups.hpp"
#include "indicators/oral_health/config.hpp"
#include "indicators/oral_health/dashboard.hpp"
#include "indicators/oral_health/denominators.hpp"
#include "indicators/oral_health/micro_area.hpp"
#include "indicators/oral_health/nominal_rows.hpp"
#include "indicators/oral_health/queries.hpp"
#include "indicators/scores/summary_cache.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

std::string label_of(const std::string& report) { return saude_bucal_config(report)["label"].get<std::string>(); }

// Changes the bytes A to Z alone, so the bytes of accented UTF-8 letters pass through as they are.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool needs_micro_area(const std::string& report) {
  return report == BUCAL_B3 || report == BUCAL_B5 || report == BUCAL_B6;
}

// The callbacks hold references to the locals of this function, which is sound because
// run_load_page is called before it returns. They must not be stored anywhere that outlives the
// call.
http::Response load_page(const EngineRequest& req, Handles& handles) {
  const std::string report = req.report;
  const std::string nominal = bucal_nominal_table(req.base);
  const std::string agg = bucal_aggregate_table(req.base);
  ordered_json params = saude_bucal_params(report, req.quad, req.load.processStartQuad, req.load.processEndQuad,
                                           req.limit, req.last_id, req.co_ibge);
  add_tipos_efetivos_params(params, parametros_tipos_efetivos());
  const std::string months = pg_text_array(req.load.competencias_liberadas);
  LoadCycle cycle;
  cycle.label = label_of(report);
  cycle.page_log = "{} | ids_lote={} | registros_nominais={} | tempo={:.2f}s";
  // Clears the released months alone, in both tables, so the quadrimestre's other months keep
  // their rows and aggregates.
  cycle.clear = [&](db::Cursor& cur) {
    for (const std::string& table : {agg, nominal})
      cur.execute("DELETE FROM " + table + " WHERE quadrimestre = $1 AND report = $2 AND competencia = ANY($3::TEXT[])",
                  {req.quad, report, months});
  };
  cycle.read = [&](pec::Cursor& pcur) {
    BoundSql q = bind_named(saude_bucal_nominal_query_sql(report), params);
    pcur.execute(q.sql, q.params);
    return pcur.fetchall();
  };
  cycle.prepare = [&report](pec::Cursor& pcur, db::Rows rows) {
    // The page statements carry the PEC citizen code in the details already.
    if (needs_micro_area(report)) rows = hydrate_saude_bucal_micro_area_rows(pcur, std::move(rows));
    return rows;
  };
  cycle.store = [&](db::Cursor& cur, const db::Rows& rows) -> std::int64_t {
    return upsert_saude_bucal_nominal_rows(cur, nominal, rows, 2000);
  };
  // A minimal incremental load skips the rebuild until the page that ends with success; other
  // loads rebuild after each page. The rebuild must come before the B4 groups are kept: it
  // refreshes the list-only rows, and a change made after the mark was taken would make the new
  // groups useless at once.
  cycle.after_store = [&](db::Cursor& cur, const std::string& status) {
    if (!req.minimal_incremental_response || status == "success")
      rebuild_saude_bucal_aggregates(cur, handles.pec.get(), req.base, req.quad, report, req.load.processStartQuad,
                                     req.load.processEndQuad, req.load.competencias_liberadas, req.co_ibge);
    // The last page keeps the B4 list's groups, its list-only rows written.
    if (report == BUCAL_B4 && status == "success") keep_b4_groups(cur, req.base, req.quad);
  };
  cycle.dashboard = [&](db::Cursor& cur, const Control& controle) {
    return get_orvalis_bucal_dashboard(cur, req.base, req.quad, report, controle, req.allowed_equipes);
  };
  cycle.full_answer_processed_rows = true;
  return run_load_page(req, handles, cycle);
}

// --- nominal list -------------------------------------------------------------

// One row per person, team and dentist (the latest month, then the latest
// record, then the highest id), in the shape of the plain rows: the person
// key only picks the row.
std::string population_rows_sql(const std::string& plain) {
  // The identity is used without its CNS and CPF forms, so people with neither citizen code nor
  // citizen fact are keyed by row id and stay one row each. DISTINCT ON treats nulls as equal, so
  // rows without a dentist fall together for the same person and team.
  const std::string group = saude_bucal_nominal_identity_sql() + ", nu_ine, detalhes->>'nu_cns_profissional'";
  // PostgreSQL requires the ORDER BY to begin with the DISTINCT ON expressions; what follows them
  // decides which row is kept. A person with the same team and dentist in two months is listed
  // with the later one.
  return "SELECT DISTINCT ON (" + group + ") base.* FROM (" + plain + ") base ORDER BY " + group +
         ", competencia DESC, dt_registro DESC NULLS LAST, id DESC";
}

// The numerator and denominator columns write a plain row's stored quantity
// (two decimals) when the row counts there and a whole 0 when it does not; a
// B4 row carries whole 0 / 1 counts, written as they are.
std::vector<CsvColumn> csv_columns(const ordered_json& cfg, bool whole_counts) {
  // The fallback also covers a label that is present but null or not text.
  auto label = [&](const char* key, const char* fallback) {
    auto v = cfg.value(key, ordered_json());
    return v.is_string() ? v.get<std::string>() : std::string(fallback);
  };
  auto fixed2 = [](const ordered_json& v) { return v.is_null() ? v : ordered_json(bucal_number(v)); };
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
  // The helper is captured by copy because the columns are used after this function has returned.
  cols.push_back({"Quantidade", [fixed2](const ordered_json& r) { return fixed2(r.value("quantidade", ordered_json())); }, 2, std::vector<std::string>{"quantidade"}});
  const std::string num = label("numerador_label", "Numerador"), den = label("denominador_label", "Denominador");
  if (whole_counts) {
    cols.push_back(csv_field(num, "count_a"));
    cols.push_back(csv_field(den, "count_b"));
  } else {
    // The denominator is tested by is_denominador and not by pratica_b_ok, which for B2 is also
    // true on concluded treatments that do not count there.
    cols.push_back(csv_quantity_when(num, "count_a", "pratica_a_ok"));
    cols.push_back(csv_quantity_when(den, "count_b", "is_denominador"));
  }
  cols.push_back(csv_json_field("Detalhes", "detalhes"));
  return cols;
}

// The column goes into the SQL as text and must be a constant of the code, while the form's value
// travels as a parameter. An empty or absent field adds no condition.
void form_filter(SqlFilter& filter, const ordered_json& form, std::initializer_list<std::pair<const char*, const char*>> keys) {
  for (const auto& [key, column] : keys) {
    const std::string v = form_text(form, key);
    if (!v.empty()) filter.add(std::string(column) + " = $?", {v});
  }
}

}  // namespace

// Gives no answer when the request's page cache setting is neither true nor false, leaving the
// request to the caller.
std::optional<http::Response> saude_bucal_dashboard_branch(const EngineRequest& req, Handles& handles) {
  auto& local = *handles.local;
  ensure_orvalis_bucal_tables(local.cur(), db::safe_base_suffix(req.base));
  // Committed before the paths part, so the tables remain whatever the later work does with its
  // transaction.
  local.commit();
  if (req.page_cache_false()) return load_page(req, handles);
  if (!req.page_cache_true()) return std::nullopt;
  // The report is captured by copy, so the config callback does not depend on the request staying
  // alive.
  SummaryScope scope{req.allowed_equipes, req.perfis_carga, [r = req.report] { return saude_bucal_config(r); }};
  return dashboard_path(
      req, handles, label_of(req.report),
      [&](db::Cursor& cur, const Control& controle) {
        return get_orvalis_bucal_dashboard(cur, req.base, req.quad, req.report, controle, req.allowed_equipes);
      },
      scope);
}

// Everything up to guarded_list just prepares filters and statements, apart from the table check
// and the B1 month lookup; the list itself is read inside it.
http::Response saude_bucal_nominal_branch(const EngineRequest& req, Handles& handles) {
  auto& local = *handles.local;
  const std::string report = req.report;
  const ordered_json cfg = saude_bucal_config(report);
  const std::string label = cfg["label"].get<std::string>();
  NominalRequest nr = read_nominal_request(req.body, req.limit, 25);
  ensure_orvalis_bucal_tables(local.cur(), db::safe_base_suffix(req.base));
  const std::string table = bucal_nominal_table(req.base);
  const std::string mode = form_text(nr.form, "nominalModeForm");
  const bool b1 = report == BUCAL_B1, b2 = report == BUCAL_B2, b4 = report == BUCAL_B4;
  // A mode counts only with its own report: 'populacao_b1' sent with B2 is ignored and gives B2's
  // ordinary list.
  const bool population = b1 && mode == "populacao_b1";
  const bool eligible = b2 && mode == "passiveis_b2";

  // Stays empty when no month is found, and the population is then listed without a month
  // condition.
  std::optional<std::string> month;
  if (population) month = ultima_competencia_populacao_b1(local.cur(), table, req.quad, report, nr.form, req.allowed_equipes);

  // The total takes the conditions that define the list and the user's teams; the form's choices
  // and the search go to filter alone. That gives the page its two counts, before and after
  // filtering.
  SqlFilter filter, total;
  for (SqlFilter* f : {&filter, &total}) {
    // The source_key prefix separates the row families that share one table, so population or
    // eligible rows do not mix with the ordinary list of B1 and B2. The other reports get no
    // prefix condition and list all their rows.
    f->add("quadrimestre = $? AND report = $?", {req.quad, report});
    if (population) {
      f->add("source_key LIKE 'pop:%'");
      if (month) f->add("competencia = $?", {*month});
    } else if (b1 || (b2 && !eligible)) {
      f->add("source_key LIKE 'atd:%'");
    } else if (eligible) {
      f->add("source_key LIKE 'aptb2:%'");
    }
  }
  if (population) {
    form_filter(filter, nr.form,
                {{"equipeForm", "nu_ine"}, {"equipeVinculadaForm", "detalhes->>'nu_ine_vinculada'"},
                 {"microareaForm", "nu_micro_area"}});
    const std::string passivel = ascii_lower(form_text(nr.form, "passivelPrimeiraConsultaForm"));
    // Any other value, an empty one included, adds no condition. A row without the flag counts as
    // false, so 'nao' lists it too.
    if (passivel == "sim" || passivel == "nao")
      filter.add("COALESCE((detalhes->>'passivel_primeira_consulta')::BOOLEAN, FALSE) = $?::BOOLEAN",
                 {passivel == "sim" ? "true" : "false"});
  } else {
    form_filter(filter, nr.form, {{"unidadeForm", "nu_cnes"}, {"equipeForm", "nu_ine"}, {"microareaForm", "nu_micro_area"}});
  }
  // An empty list of teams means no restriction. The limit goes to both filters, so the total does
  // not count rows of teams outside the user's scope.
  if (!req.allowed_equipes.empty()) {
    for (SqlFilter* f : {&filter, &total}) f->add("nu_ine = ANY($?::TEXT[])", {pg_text_array(req.allowed_equipes)});
  }
  if (b1 || b2) {
    if (auto dentist = form_text(nr.form, "dentistaForm"); !dentist.empty())
      filter.add("detalhes->>'nu_cns_profissional' = $?", {dentist});
  }
  if (auto comp = form_text(nr.form, "competenciaForm"); !comp.empty()) filter.add("competencia = $?", {comp});
  // For B4 the search narrows the rows before they are grouped, so a group's counts then cover
  // just its matching rows.
  add_search(filter,
             {"no_cidadao", "nu_cpf_cidadao", "nu_cns_cidadao", "no_equipe", "no_unidade_saude", "no_profissional",
              "co_proced", "ds_proced", "detalhes->>'no_equipe_vinculada'", "detalhes->>'nu_ine_vinculada'"},
             nr.search_value);

  // The text holds the placeholders of the filter it was built from and must be run with that same
  // filter's parameters.
  auto statement = [&](const SqlFilter& f) {
    const std::string plain = bucal_plain_rows_sql(table, f.where_sql(), b2);
    if (population) return population_rows_sql(plain);
    if (b4) return bucal_b4_rows_sql(plain);
    return plain;
  };
  // A B4 page over whole groups reads the groups its load kept while they
  // stand for the rows; the export groups the rows as they are read.
  std::optional<std::string> kept_groups;
  // For B4 the total holds just the report and team conditions, so it can read the kept groups
  // even when a search or a unit makes the filtered rows be grouped anew.
  auto page_statement = [&](const SqlFilter& f) {
    if (kept_groups && b4_filter_over_whole_groups(f)) return "SELECT * FROM " + *kept_groups + " " + f.where_sql();
    return statement(f);
  };

  return guarded_list(handles, label, [&]() -> http::Response {
    const std::string rows_sql = statement(filter);
    if (nr.export_csv) {
      CsvExport csv_export;
      csv_export.filename = nominal_csv_filename(report + "_lista_nominal_");
      csv_export.columns = csv_columns(cfg, b4);
      csv_export.row_sql = rows_sql;
      csv_export.params = filter.params();
      csv_export.order = {{"competencia", false}, {"no_equipe", false}, {"dt_registro", false}};
      csv_export.statement_timeout_ms = connection_timeout_ms(req);
      csv_export.log_label = label;
      // The first batch is read while still inside guarded_list, before the answer is begun. The
      // request's connections are then released, and the export goes on from its own copy of the
      // statement, parameters and timeout.
      db::Rows first = keyset_batch(local.cur(), csv_export, std::nullopt);
      local.rollback();
      handles.close_all();
      return csv_export_response(std::move(csv_export), std::move(first));
    }
    // Must run before page_statement is called, which reads kept_groups by reference and would
    // otherwise group the rows each time.
    if (b4) kept_groups = standing_b4_groups(local.cur(), req.base, req.quad);
    const std::string page_sql = page_statement(filter);
    // With no choice made in the form both filters are the same, and one count serves for both
    // figures.
    const std::int64_t records_total = count_rows(local.cur(), page_statement(total), total.params());
    const std::int64_t records_filtered =
        same_filter(filter, total) ? records_total : count_rows(local.cur(), page_sql, filter.params());
    // The numbers are positions in the list on screen, and positions without an entry, such as 6
    // and 7, name no sort column.
    SortMap sort{{{0, "competencia"},
                  {1, "no_cidadao"},
                  {2, "idade"},
                  {3, "no_equipe"},
                  {4, "nu_micro_area"},
                  {5, "no_unidade_saude"},
                  {8, "pontos"},
                  {9, "percentual"}},
                 "competencia"};
    // The population and eligible lists have a layout of their own: position 0 sorts by the name
    // there, not by the month. The map has to follow the columns each list shows.
    if (population)
      sort.columns = {{0, "no_cidadao"}, {1, "idade"}, {2, "no_equipe"}, {4, "no_profissional"}, {5, "nu_micro_area"}};
    if (eligible)
      sort.columns = {{0, "no_cidadao"}, {1, "idade"}, {2, "no_equipe"}, {3, "no_profissional"}, {4, "nu_micro_area"},
                      {5, "dt_registro"}};
    db::Rows rows = page_rows(local.cur(), page_sql, filter.params(), nominal_sort(nr.order, sort), nr.length, nr.start);
    // The rows are in memory by now, so the read transaction ends and the connections are given
    // back before the answer is built.
    local.rollback();
    handles.close_all();
    return json_answer(nominal_page_answer(nr.draw, records_total, records_filtered, std::move(rows), {{"config", cfg}}));
  });
}

}  // namespace quorvel::indicators
