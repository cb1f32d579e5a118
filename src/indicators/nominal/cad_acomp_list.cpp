/*
 * Answers the nominal list request over one client's published registration table. The request's
 * form, search, team scope and chart choice become one set of SQL conditions, which then feeds one
 * of three outputs: a CSV download, a numbered table page with totals and chart counts, or a page
 * read onward from an id. Before reading, the code makes sure the table exists and refuses a
 * request for another quadrimestre than the loaded one. Ineligibility reasons are rewritten into a
 * fixed vocabulary on the way out. The read transaction is rolled back and the handles are closed
 * before an answer is returned.
 */
#include "indicators/nominal/cad_acomp_list.hpp"

#include <algorithm>
#include <chrono>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/log_text.hpp"
#include "indicators/engine/masking.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/nominal/list.hpp"
#include "indicators/publication/cad_acomp.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// Shared by the pages, the counts and the CSV. The keyed paging reads id from the last row, and
// normalize_cad_acomp_reason reads the flag columns, so these must stay in the list even where
// they are not shown.
const char* kColumns =
    "id, no_cidadao, nu_cpf, nu_cns, dt_nascimento, nu_micro_area, nu_ine, no_equipe, nu_cnes, no_unidade_saude, "
    "dt_fci, dt_fcdt, st_recebe_beneficio, tem_cadastro_individual, cadastro_sem_saida, vinculado_equipe_valida, "
    "fora_area, mudou_territorio, obito, elegivel_indicador, motivo_inelegibilidade, count_fai, count_fao, count_fac, "
    "count_fvdt, count_fp, count_fv, count_mca";

// True with two or more of the first five counts, or with exactly one plus at least one count_fp
// or count_fv. So count_fai 2 passes, count_fac 1 with count_fv 1 passes, and count_fp 3 alone
// does not. COALESCE keeps the result from being NULL, and the outer parentheses let a NOT in
// front turn the whole test round, so the two chart groups never overlap or lose a row.
const char* kFollowed =
    "((COALESCE(count_fai, 0) + COALESCE(count_fao, 0) + COALESCE(count_fac, 0) + COALESCE(count_fvdt, 0) + "
    "COALESCE(count_mca, 0)) > 1 OR ((COALESCE(count_fai, 0) + COALESCE(count_fao, 0) + COALESCE(count_fac, 0) + "
    "COALESCE(count_fvdt, 0) + COALESCE(count_mca, 0)) = 1 AND (COALESCE(count_fp, 0) + COALESCE(count_fv, 0)) >= 1))";

// A missing key and a stored null look the same to the caller. A body that is no object gives null
// too, since find then finds nothing.
ordered_json key_of(const ordered_json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? ordered_json() : *it;
}

std::string text_of(const ordered_json& v) { return v.is_null() ? "" : common::strip(common::to_text(v)); }

// A missing, null or non-boolean flag matches neither true nor false, so an unknown flag never
// adds a reason by itself.
bool flag_is(const ordered_json& row, const char* key, bool value) {
  auto it = row.find(key);
  return it != row.end() && it->is_boolean() && it->get<bool>() == value;
}

// A plain byte search in text the caller has already casefolded, which is why reasons are looked
// for both with and without accents.
bool has(const std::string& text, std::initializer_list<const char*> needles) {
  for (const char* n : needles)
    if (text.find(n) != std::string::npos) return true;
  return false;
}

std::vector<CsvColumn> csv_columns() {
  std::vector<CsvColumn> cols = {csv_field("Nome", "no_cidadao"),
                                 csv_field("CPF", "nu_cpf"),
                                 csv_field("CNS", "nu_cns"),
                                 csv_field("Nascimento", "dt_nascimento"),
                                 csv_field("Microarea", "nu_micro_area"),
                                 csv_field("Equipe", "no_equipe"),
                                 csv_field("Unidade", "no_unidade_saude"),
                                 csv_field("Elegível indicador", "elegivel_indicador")};
  // Computed for each row, because the export reads rows straight from the table and they do not
  // pass through normalized_rows.
  cols.push_back({"Motivo inelegibilidade",
                  [](const ordered_json& row) { return ordered_json(normalize_cad_acomp_reason(row)); }});
  for (const auto& [header, column] : std::vector<std::pair<const char*, const char*>>{
           {"Tem cadastro individual", "tem_cadastro_individual"},
           {"Cadastro sem saída", "cadastro_sem_saida"},
           {"Vinculado eSF/eAP válida", "vinculado_equipe_valida"},
           {"Fora de área", "fora_area"},
           {"Mudança de território", "mudou_territorio"},
           {"Óbito", "obito"},
           {"MICI", "dt_fci"},
           {"MICDT", "dt_fcdt"},
           {"Recebe BPC/PBF", "st_recebe_beneficio"},
           {"MIAI", "count_fai"},
           {"MIAOI", "count_fao"},
           {"MIAC", "count_fac"},
           {"MIVDT", "count_fvdt"},
           {"MIP", "count_fp"},
           {"MIV", "count_fv"},
           {"MIMCA", "count_mca"}})
    cols.push_back(csv_field(header, column));
  return cols;
}

// Takes the rows over and moves them out one by one. A caller that needs their count or last id
// must read it before handing them in.
ordered_json normalized_rows(db::Rows rows) {
  ordered_json data = ordered_json::array();
  for (auto& r : rows) {
    r["motivo_inelegibilidade"] = normalize_cad_acomp_reason(r);
    data.push_back(std::move(r));
  }
  return data;
}

// The names of the form fields that were filled in: a log line never
// carries a person's name or documents.
std::string form_fields_for_log(const ordered_json& form) {
  ordered_json names = ordered_json::array();
  for (auto it = form.begin(); it != form.end(); ++it)
    if (json::truthy(*it)) names.push_back(it.key());
  return json::dumps(names);
}

}  // namespace

// Builds the reason from two sources, the row's flags and the stored text; either is enough, and a
// reason found in both appears once. The order is fixed by the code, not by the stored text:
// fora_area and obito true with the text "saida" give "Sem cadastro individual válido no
// quadrimestre; Fora de área; Óbito".
std::string normalize_cad_acomp_reason(const ordered_json& row) {
  const ordered_json stored = key_of(row, "motivo_inelegibilidade");
  const std::string original = stored.is_null() ? "" : common::to_text(stored);
  const std::string t = common::casefold(original);
  std::vector<std::string> out;
  if (flag_is(row, "tem_cadastro_individual", false) || flag_is(row, "cadastro_sem_saida", false) ||
      has(t, {"sem cadastro individual", "saida"}))
    out.emplace_back("Sem cadastro individual válido no quadrimestre");
  if (flag_is(row, "mudou_territorio", true) || has(t, {"mudanca de territorio", "mudança de território"}))
    out.emplace_back("Mudança de território");
  if (flag_is(row, "fora_area", true) || has(t, {"fora de area", "fora de área"})) out.emplace_back("Fora de área");
  if (flag_is(row, "vinculado_equipe_valida", false) || has(t, {"sem vinculo", "sem vínculo", "unidade fora"}))
    out.emplace_back("Sem vínculo com eSF/eAP válida");
  if (flag_is(row, "obito", true) || has(t, {"obito", "óbito"})) out.emplace_back("Óbito");
  // With nothing recognized, the stored text goes out unchanged, so an unfamiliar reason is still
  // shown; a null one becomes an empty text.
  if (out.empty()) return original;
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) joined += (i ? "; " : "") + out[i];
  return joined;
}

// Finds the chart slice when the request sends only its label, which must already be casefolded. A
// given key wins and is returned unchecked; an empty or unknown result later adds no chart
// condition.
std::string cad_acomp_chart_key(const std::string& tipo, const std::string& key, const std::string& label) {
  if (!key.empty() || label.empty()) return key;
  if (tipo == "fatorX") {
    if (label == "mici e micdt atualizados") return "mici_micdt_atualizados";
    if (label == "mici atualizados") return "mici_atualizados";
    if (label == "cadastros desatualizados") return "cadastros_desatualizados";
    return "";
  }
  if (tipo == "fatorY") {
    // The exact match has to come first, because the label for the opposite group also contains
    // "acompanhados".
    if (label == "acompanhados") return "acompanhados";
    if (label.find("acompanhados") != std::string::npos) return "nao_acompanhados";
  }
  return "";
}

// Builds the conditions first and touches the database only afterwards. Rows are read with the
// same select text in all three outputs, so a download and a page with equal filters describe the
// same people.
http::Response cad_acomp_nominal_branch(const EngineRequest& req, Handles& handles) {
  auto& local = *handles.local;
  const ordered_json& body = req.body;
  NominalRequest nr = read_nominal_request(body, req.limit, 100);
  const std::string mode = common::casefold(text_of(key_of(body, "nominal_mode")));
  const bool ignored = mode == "ignorados" || mode == "nao_considerados" || mode == "ignored";
  const ordered_json inc = key_of(body, "include_aggregates");
  // Left out of the request, the flag means yes; only a value that is present and false in effect
  // switches the chart counts off.
  const bool include_aggregates = !body.contains("include_aggregates") || json::truthy(inc);
  ordered_json chart = key_of(body, "chart_filter");
  // A chart filter of another type is treated as none, so the lookups below need no further
  // checks.
  if (!chart.is_object()) chart = ordered_json::object();
  const std::string tipo = text_of(key_of(chart, "tipo"));
  const std::string chart_key =
      cad_acomp_chart_key(tipo, text_of(key_of(chart, "key")), common::casefold(text_of(key_of(chart, "label"))));
  const std::string limit_date = req.load.two_years_ago;
  // A row whose eligibility is NULL counts as eligible. The two modes therefore split the table
  // with no row in both and none left out.
  const std::string population =
      ignored ? "elegivel_indicador = FALSE" : "COALESCE(elegivel_indicador, TRUE) = TRUE";

  // Values travel as parameters, one for each $? and in the order the placeholders appear;
  // numbered() later turns the marks into positions.
  SqlFilter filter;
  filter.add(population);
  if (auto v = nominal_search_text(form_text(nr.form, "nomeForm")); !v.empty()) filter.add("no_cidadao ILIKE $?", {"%" + v + "%"});
  if (auto v = form_text(nr.form, "cpfForm"); !v.empty()) filter.add("nu_cpf = $?", {v});
  if (auto v = form_text(nr.form, "cnsForm"); !v.empty()) filter.add("nu_cns = $?", {v});
  if (auto v = form_text(nr.form, "equipeForm"); !v.empty()) {
    // The reserved value selects rows lacking either the team code or the team name, so a row with
    // a code but a blank name is found here too. Units work the same way below.
    if (v == "__sem_equipe__")
      filter.add("(nu_ine IS NULL OR BTRIM(nu_ine) = '' OR no_equipe IS NULL OR BTRIM(no_equipe) = '')");
    else
      filter.add("nu_ine = $?", {v});
  }
  if (auto v = form_text(nr.form, "unidadeForm"); !v.empty()) {
    if (v == "__sem_unidade__")
      filter.add("(nu_cnes IS NULL OR BTRIM(nu_cnes) = '' OR no_unidade_saude IS NULL OR BTRIM(no_unidade_saude) = '')");
    else
      filter.add("nu_cnes = $?", {v});
  }
  if (auto v = form_text(nr.form, "microareaForm"); !v.empty()) {
    // Two reserved values come before the plain comparison: one for a NULL or blank microarea, one
    // for the FA mark in its different spellings, since "F/A", " fa " and "FA" all reduce to "FA".
    if (v == "__microarea_vazia__")
      filter.add("(nu_micro_area IS NULL OR BTRIM(nu_micro_area) = '')");
    else if (v == "__microarea_fa__")
      filter.add("UPPER(REPLACE(BTRIM(COALESCE(nu_micro_area, '')), '/', '')) = 'FA'");
    else
      filter.add("nu_micro_area = $?", {v});
  }
  add_search(filter,
             {"no_cidadao", "nu_cpf", "nu_cns", "no_equipe", "no_unidade_saude", "motivo_inelegibilidade"},
             nr.search_value);
  // The base of recordsTotal: population and team scope only, without the user's own filters.
  SqlFilter total;
  total.add(population);
  // The scope goes into both filters. Were it missing from the total, a user limited to some teams
  // would see a count that includes the others.
  if (!req.allowed_equipes.empty()) {
    filter.add("nu_ine = ANY($?::TEXT[])", {pg_text_array(req.allowed_equipes)});
    total.add("nu_ine = ANY($?::TEXT[])", {pg_text_array(req.allowed_equipes)});
  }
  // Copied before the chart condition is added, so choosing one slice narrows the list while the
  // charts keep showing all slices. Moving this line below the next block would empty the other
  // slices.
  const SqlFilter aggregate = filter;
  // The three fatorX conditions split the rows completely. With a limit date of 2023-05-01, a
  // dt_fci of 2024-01-10 and no dt_fcdt is "mici_atualizados", while a dt_fci of exactly
  // 2023-05-01 is already "cadastros_desatualizados", because the comparison is strict.
  if (tipo == "fatorX" && chart_key == "mici_micdt_atualizados")
    filter.add("(dt_fci > $?::date AND dt_fcdt > $?::date)", {limit_date, limit_date});
  else if (tipo == "fatorX" && chart_key == "mici_atualizados")
    filter.add("(dt_fci > $?::date AND (dt_fcdt IS NULL OR dt_fcdt <= $?::date))", {limit_date, limit_date});
  else if (tipo == "fatorX" && chart_key == "cadastros_desatualizados")
    filter.add("(dt_fci IS NULL OR dt_fci <= $?::date)", {limit_date});
  else if (tipo == "fatorY" && chart_key == "acompanhados")
    filter.add(kFollowed);
  else if (tipo == "fatorY" && chart_key == "nao_acompanhados")
    filter.add(std::string("NOT ") + kFollowed);

  // A table name cannot be a bound parameter, so the base is turned into a suffix and the name is
  // quoted before it enters the SQL text.
  const std::string suffix = db::safe_base_suffix(req.base);
  const std::string table_name = cad_acomp_table_name(suffix);
  const std::string table = "public." + db::quote_ident(table_name);
  auto rows_sql = [&](const SqlFilter& f) { return std::string("SELECT ") + kColumns + " FROM " + table + " " + f.where_sql(); };
  try {
    ensure_cad_acomp_main_table(local.cur(), suffix);
    // Committed on its own, since the rollbacks further down would otherwise undo a table just
    // created.
    local.commit();
    const auto t0 = std::chrono::steady_clock::now();
    // Only a known and different quadrimestre is refused, with 409. When none is recorded as
    // loaded, the request goes on.
    if (auto loaded = cad_acomp_loaded_quad(local.cur(), req.base); loaded && *loaded != req.quad) {
      local.rollback();
      handles.close_all();
      return refusal_answer(cad_acomp_other_quad_message(*loaded, req.quad), 409);
    }
    if (nr.export_csv) {
      CsvExport csv_export;
      csv_export.filename = nominal_csv_filename("lista_nominal_");
      csv_export.columns = csv_columns();
      csv_export.row_sql = rows_sql(filter);
      csv_export.params = filter.params();
      csv_export.order = {{"no_cidadao", false}};
      csv_export.statement_timeout_ms = connection_timeout_ms(req);
      csv_export.log_label = "cad_acomp";
      // The first batch is read before the response exists, so a query that fails here still
      // becomes an ordinary error answer instead of a broken download.
      db::Rows first = keyset_batch(local.cur(), csv_export, std::nullopt);
      // The batches that follow must come from this same published table:
      // a publication part-way through ends the download as a failed one.
      const auto oid = relation_oid(local.cur(), table_name);
      local.rollback();
      // Captures the id and name by value, because the check runs on later batches, after this
      // function has returned and its handles are closed.
      csv_export.batch_check = [oid, table_name](db::Cursor& cur) {
        if (relation_oid(cur, table_name) != oid)
          throw common::UserError("Cadastro publicado novamente durante a exportacao.");
      };
      handles.close_all();
      return csv_export_response(std::move(csv_export), std::move(first));
    }
    ordered_json answer;
    std::size_t count = 0;
    // A draw number marks a table page, with totals and offset paging; 0 selects the keyed paging
    // in the else branch.
    if (nr.draw != 0) {
      const std::int64_t records_total = count_rows(local.cur(), rows_sql(total), total.params());
      // Without a filter of its own the list counts its rows once.
      const std::int64_t records_filtered = same_filter(filter, total)
                                                ? records_total
                                                : count_rows(local.cur(), rows_sql(filter), filter.params());
      ordered_json aggregates = nullptr;
      if (include_aggregates) {
        // The select list holds five date marks (two, two and one) ahead of the WHERE clause, so
        // five copies of the date must precede the filter's values. Adding or removing a date mark
        // means changing this 5.
        db::Params params(5, db::Param(limit_date));
        for (const auto& p : aggregate.params()) params.push_back(p);
        local.cur().execute(
            numbered("SELECT COUNT(*) FILTER (WHERE dt_fci > $?::date AND dt_fcdt > $?::date) AS mici_micdt, "
                     "COUNT(*) FILTER (WHERE dt_fci > $?::date AND (dt_fcdt IS NULL OR dt_fcdt <= $?::date)) AS mici, "
                     "COUNT(*) FILTER (WHERE dt_fci IS NULL OR dt_fci <= $?::date) AS desatualizados, "
                     "COUNT(*) FILTER (WHERE " + std::string(kFollowed) + ") AS acompanhados, "
                     "COUNT(*) FILTER (WHERE NOT " + kFollowed + ") AS nao_acompanhados FROM " + table + " " +
                     aggregate.where_sql()),
            params);
        auto row = local.cur().fetchone();
        // A missing row or a value that is no whole number counts as 0, so the charts get a number
        // for each slice.
        auto n = [&](const char* k) -> std::int64_t {
          if (!row) return 0;
          auto v = common::whole_number((*row)[k]);
          return v ? *v : 0;
        };
        aggregates = {{"fatorX",
                       {{"MICI e MICDT Atualizados", n("mici_micdt")},
                        {"MICI Atualizados", n("mici")},
                        {"Cadastros desatualizados", n("desatualizados")}}},
                      {"fatorY", {{"Acompanhados", n("acompanhados")}, {"Não Acompanhados", n("nao_acompanhados")}}}};
      }
      // Column numbers follow the table shown in each mode: 1 is the birth date among the ignored
      // and the CPF otherwise. Positions 4 and 7 of the main list have no sort column.
      const SortMap sort = ignored ? SortMap{{{0, "no_cidadao"},
                                              {1, "dt_nascimento"},
                                              {2, "nu_micro_area"},
                                              {3, "no_equipe"},
                                              {4, "no_unidade_saude"},
                                              {5, "dt_fci"},
                                              {6, "dt_fcdt"},
                                              {7, "motivo_inelegibilidade"}},
                                             "no_cidadao"}
                                   : SortMap{{{0, "no_cidadao"},
                                              {1, "nu_cpf"},
                                              {2, "nu_cns"},
                                              {3, "dt_nascimento"},
                                              {5, "nu_micro_area"},
                                              {6, "no_equipe"},
                                              {8, "dt_fci"},
                                              {9, "dt_fcdt"}},
                                             "no_cidadao"};
      db::Rows rows =
          page_rows(local.cur(), rows_sql(filter), filter.params(), nominal_sort(nr.order, sort), nr.length, nr.start);
      count = rows.size();
      answer = {{"draw", nr.draw},
                {"recordsTotal", records_total},
                {"recordsFiltered", records_filtered},
                {"data", normalized_rows(std::move(rows))},
                {"aggregates", aggregates}};
    } else {
      // Keyed paging: `limit` rows after `last_id`, the page size bounded like every public read.
      const std::int64_t limit = std::clamp<std::int64_t>(req.limit, 1, 5000);
      // Adds to a copy the condition that makes the page start strictly after last_id; the page
      // size goes last because LIMIT holds the last placeholder.
      SqlFilter keyed = filter;
      keyed.add("id > $?", {static_cast<long long>(req.last_id)});
      db::Params params = keyed.params();
      params.emplace_back(static_cast<long long>(limit));
      local.cur().execute(numbered(rows_sql(keyed) + " ORDER BY id LIMIT $?"), params);
      db::Rows rows = local.cur().fetchall();
      count = rows.size();
      // Read before the rows are moved away. An empty page returns the last_id it was given, so
      // the reader's position does not jump back: after 640 with no more rows, the answer is 640
      // again.
      const ordered_json last = rows.empty() ? ordered_json(req.last_id) : rows.back()["id"];
      answer = {{"data", normalized_rows(std::move(rows))}, {"last_id", last}};
    }
    local.rollback();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    logger()->info("Consulta nominal | filtros={} | registros={} | tempo={:.2f}s", form_fields_for_log(nr.form), count,
                   seconds);
    handles.close_all();
    return json_answer(mask_patient_payload(answer, false));
  } catch (const NominalSortError& e) {
    // A sort the request got wrong answers 400. This handler has to stay ahead of the general one,
    // which would answer 500.
    handles.close_all();
    return refusal_answer(std::string("Erro nominal: ") + e.what(), 400);
  } catch (const std::exception& e) {
    // The log and the answer get their texts from separate helpers, so the wording sent to the
    // client can be changed without touching the log.
    log_error(e, "Erro nominal: {}", error_log_text(e));
    handles.close_all();
    return refusal_answer(failure_message("Erro nominal: ", e), 500);
  }
}

}  // namespace quorvel::indicators
