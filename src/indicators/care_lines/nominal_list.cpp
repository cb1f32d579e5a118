// The nominal list of the care lines and the per-person special reports:
// one row per person of the report and quadrimestre, the list filters, the
// C7 age band, the condition state of the C4/C5 families, the practice
// summary of the report's own practices, and the CSV export.
#include "common/text.hpp"
#include "indicators/c1_c3/practices.hpp"
#include "indicators/care_lines/branch.hpp"
#include "indicators/care_lines/config.hpp"
#include "indicators/care_lines/dashboard.hpp"
#include "indicators/care_lines/person_choice.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/nominal/list.hpp"
#include "indicators/nominal/person_key.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// Columns read for one list row, in select order. The names are quoted into the SQL of both the
// page and the export, and the CSV columns look values up under the same names, so a column
// dropped here also leaves its CSV field without a value. Practices g to i are appended by
// select_list when the report has them.
const std::vector<std::string>& LIST_COLUMNS() {
  static const std::vector<std::string> v = {
      "id", "quadrimestre", "report", "report_label", "competencia", "competencia_label", "order_by",
      "co_fat_cidadao_pec", "co_cidadao", "no_cidadao", "nu_cpf_cidadao", "nu_cns_cidadao", "dt_nascimento", "idade",
      "ds_sexo", "nu_cnes", "no_unidade_saude", "nu_ine", "no_equipe", "nu_micro_area", "tipo_equipe", "count_a",
      "count_b", "count_c", "count_d", "count_e", "count_f", "count_visitas_distintas", "visitas_intervalo_dias",
      "pratica_a_ok", "pratica_b_ok", "pratica_c_ok", "pratica_d_ok", "pratica_e_ok", "pratica_f_ok",
      "pratica_a_dispensada", "pratica_b_dispensada", "pratica_c_dispensada", "pratica_d_dispensada",
      "pratica_e_dispensada", "pratica_f_dispensada", "faixa_c7_9_14", "faixa_c7_14_69", "faixa_c7_25_64",
      "faixa_c7_50_69", "tem_cadastro_individual", "cadastro_sem_saida", "vinculado_equipe_valida", "fora_area",
      "mudou_territorio", "obito", "elegivel_indicador", "motivo_inelegibilidade", "pontos", "percentual",
      "detalhes"};
  return v;
}

// What the report's configuration decides for the list, worked out once per request by shape_of
// and then passed to the column, sort and summary helpers.
struct Shape {
  ordered_json cfg;
  std::vector<Practice> practices;
  bool condition = false;  // C4, C5 and their riverside twins
  bool g_to_i = false;     // more than six practices
  std::string label;
};

// Reads the configuration into a Shape. A missing label falls back to the report key, and a
// configuration without a practices array leaves the vector empty. The condition codes are looked
// up under condicao_do_r(report), not the report key itself, so a twin report finds the codes of
// its family.
Shape shape_of(const std::string& report) {
  Shape s;
  s.cfg = linha_cuidado_config(report);
  s.label = s.cfg.value("label", report);
  if (s.cfg.contains("practices") && s.cfg["practices"].is_array())
    for (const auto& p : s.cfg["practices"])
      s.practices.push_back({common::to_text(p.value("key", ordered_json(""))), common::to_text(p.value("label", ordered_json("")))});
  s.condition = linha_cuidado_condicao(condicao_do_r(report)) != nullptr;
  // Six practices (a to f) leave this false; a seventh turns on the g to i columns in both the
  // select and the CSV.
  s.g_to_i = s.practices.size() > 6;
  return s;
}

// A practice letter as the CSV headers write it.
std::string up(const std::string& letter) {
  std::string out = letter;
  // Only ASCII a to z change: 'g' is 103 and becomes 71, 'G'. Other characters pass through as
  // they are.
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return out;
}

// An unknown key gives an empty label, not an error. The CSV writes the a to f headers for each
// report, so a report with practices a to d gets the header "E - " for its fifth practice column.
std::string practice_label(const Shape& s, const std::string& key) {
  for (const auto& p : s.practices)
    if (p.key == key) return p.label;
  return "";
}

// The order of the push_back calls is the column order of the file. The a to f, waiver and age
// band columns are written whatever the report; g to i and the condition column depend on the
// Shape.
std::vector<CsvColumn> csv_columns(const Shape& s) {
  std::vector<CsvColumn> out;
  auto field = [&](const char* header, const char* column, int scale = -1) {
    out.push_back(csv_field(header, column, scale));
  };
  for (const auto& [h, c] : std::vector<std::pair<const char*, const char*>>{
           {"Relatório", "report_label"}, {"Competência", "competencia_label"}, {"Cidadão", "no_cidadao"},
           {"CPF", "nu_cpf_cidadao"}, {"CNS", "nu_cns_cidadao"}, {"Nascimento", "dt_nascimento"}, {"Idade", "idade"},
           {"Sexo", "ds_sexo"}, {"Unidade", "no_unidade_saude"}, {"CNES", "nu_cnes"}, {"Equipe", "no_equipe"},
           {"INE", "nu_ine"}, {"MA", "nu_micro_area"}, {"Tipo equipe", "tipo_equipe"},
           {"Elegível indicador", "elegivel_indicador"}, {"Motivo inelegibilidade", "motivo_inelegibilidade"},
           {"Tem cadastro individual", "tem_cadastro_individual"}, {"Cadastro sem saída", "cadastro_sem_saida"},
           {"Vinculado eSF/eAP válida", "vinculado_equipe_valida"}, {"Fora de área", "fora_area"},
           {"Mudança de território", "mudou_territorio"}, {"Óbito", "obito"}})
    field(h, c);
  const std::vector<std::string> af = {"a", "b", "c", "d", "e", "f"};
  for (const auto& l : af)
    out.push_back(csv_field(up(l) + " - " + practice_label(s, l), "pratica_" + l + "_ok"));
  for (const auto& l : af) out.push_back(csv_field(up(l) + " dispensada", "pratica_" + l + "_dispensada"));
  field("Faixa 9-14", "faixa_c7_9_14");
  field("Faixa 14-69", "faixa_c7_14_69");
  field("Faixa 25-64", "faixa_c7_25_64");
  field("Faixa 50-69", "faixa_c7_50_69");
  for (const auto& l : af) out.push_back(csv_field("Qtd " + up(l), "count_" + l));
  field("Visitas distintas", "count_visitas_distintas");
  field("Intervalo visitas dias", "visitas_intervalo_dias");
  if (s.g_to_i) {
    for (const char* l : {"g", "h", "i"})
      out.push_back(csv_field(up(l) + " - " + practice_label(s, l), std::string("pratica_") + l + "_ok"));
    for (const char* l : {"g", "h", "i"}) out.push_back(csv_field("Qtd " + up(l), std::string("count_") + l));
  }
  field("Pontos", "pontos");
  field("Percentual", "percentual", 2);
  // The condition has no column of its own: its text is derived from detalhes when the row is
  // written, so the export's select must keep carrying detalhes.
  if (s.condition)
    out.push_back({"Condição (ativa = problema não resolvido)",
                   [](const ordered_json& row) {
                     return ordered_json(linha_cuidado_condicao_rotulo(row.value("detalhes", ordered_json())));
                   },
                   -1});
  out.push_back({"Detalhes",
                 [](const ordered_json& row) {
                   // A detalhes that is absent or null is written as an empty JSON object, so the
                   // cell holds valid JSON for each row.
                   const ordered_json d = row.value("detalhes", ordered_json());
                   return ordered_json(json_cell(d.is_null() ? ordered_json::object() : d));
                 },
                 -1});
  return out;
}

// Maps the column positions of the page's table to database columns. C7 and the condition families
// have one more column before the team, hence t = 4 in place of 3. For a condition report with six
// practices the team is at 4, the micro-area at 5, the unit at 6, the points at 4 + 4 + 6 = 14 and
// the percentage at 15. Positions without an entry, such as t + 3, map to no column.
SortMap sort_map(const std::string& report, const Shape& s) {
  const long long t = report == C7_PREVENCAO_CANCER || s.condition ? 4 : 3;
  const long long p = t + 4 + static_cast<long long>(s.practices.size());
  return {{{0, "competencia"}, {1, "no_cidadao"}, {2, "idade"}, {t, "no_equipe"}, {t + 1, "nu_micro_area"},
           {t + 2, "no_unidade_saude"}, {p, "pontos"}, {p + 1, "percentual"}},
          "competencia"};
}

// Column names come from this fixed table and the form's values travel as parameters. A field that
// is absent or not truthy adds no condition.
void form_filters(SqlFilter& f, const ordered_json& form) {
  for (const auto& [key, column] : {std::pair<const char*, const char*>{"unidadeForm", "nu_cnes"},
                                    {"equipeForm", "nu_ine"},
                                    {"microareaForm", "nu_micro_area"},
                                    {"competenciaForm", "competencia"}}) {
    auto it = form.find(key);
    if (it != form.end() && json::truthy(*it)) f.add(std::string(column) + " = $?", {common::to_text(*it)});
  }
}

// The user's team scope and, for C4 to C7, the riverside exclusion (rows
// without an INE stay), on each filter; the riverside teams read once.
void team_rules(const std::vector<SqlFilter*>& filters, db::Cursor& cur, const EngineRequest& req) {
  const bool care_line = is_linha_cuidado_report(req.report);
  const auto riverside = care_line ? riverside_ines(cur, req.base, req.quad) : std::vector<std::string>{};
  for (SqlFilter* f : filters) {
    // An empty scope means no limit, so no condition is added. With a limit, a row whose nu_ine is
    // null drops out, since NULL = ANY(...) is not true, even though the riverside rule alone
    // would keep it.
    if (!req.allowed_equipes.empty()) f->add("nu_ine = ANY($?::TEXT[])", {pg_text_array(req.allowed_equipes)});
    add_riverside_rule(*f, riverside);
  }
}

// The copy matters: LIST_COLUMNS returns a shared static vector, and appending g to i to it
// directly would leak those columns into later requests.
std::string select_list(const Shape& s) {
  std::vector<std::string> cols = LIST_COLUMNS();
  if (s.g_to_i) cols.insert(cols.end(), LINHA_CUIDADO_COLUNAS_GI().begin(), LINHA_CUIDADO_COLUNAS_GI().end());
  std::string out;
  for (const auto& c : cols) out += (out.empty() ? "" : ", ") + db::quote_ident(c);
  return out;
}

// The condition counts of the C4/C5 families, as a select list over the
// rows of the list.
const char* CONDITION_COUNTS =
    ", COUNT(*) FILTER (WHERE (detalhes->>'condicao_ativa') = 'true')::INTEGER AS ativa"
    ", COUNT(*) FILTER (WHERE (detalhes->>'condicao_ativa') = 'false')::INTEGER AS inativa"
    ", COUNT(*) FILTER (WHERE (detalhes->>'condicao_ativa') IS NULL)::INTEGER AS sem_informacao";

// Turns the counts into whole numbers, taking 0 for a value that is missing or not a number; an
// empty row therefore gives four zeros.
ordered_json condition_counts(const ordered_json& row) {
  ordered_json out = ordered_json::object();
  for (const char* k : {"ativa", "inativa", "sem_informacao", "total"}) {
    const auto n = common::whole_number(row.value(k, ordered_json()));
    out[k] = n ? *n : 0;
  }
  return out;
}

// The text carries $? marks that numbered() turns into positions in reading order, so the
// parameters must follow the order of the marks in the text. No row gives an empty object, on
// which the callers' defaults work.
ordered_json one_row(db::Cursor& cur, const std::string& sql, const db::Params& params) {
  cur.execute(numbered(sql), params);
  return cur.fetchone().value_or(ordered_json::object());
}

// One page of the list with its counts. condition_summary stays null for reports without a
// condition.
struct ListPage {
  std::int64_t filtered = 0;
  ordered_json practice_summary, condition_summary;
  db::Rows rows;
};

// The filtered count, the practice summary, the condition summary of the
// condition families and the ids of the page in one pass over the list's
// rows (they are wide: each statement that reads them costs a pass), then
// the page's rows by id, in the list's order. The condition summary counts
// the rows before the condition filter, so a list filtered by condition
// reads it apart.
ListPage list_page(db::Cursor& cur, const std::string& table, const Shape& s, const std::string& columns,
                   const SqlFilter& filter, const SqlFilter& without_condition, bool condition_filtered,
                   const SortChoice& sort, std::int64_t length, std::int64_t start) {
  // The letters that have a pratica_x_dispensada column in LIST_COLUMNS; g to i have none there.
  static const std::vector<std::string> waivable = {"a", "b", "c", "d", "e", "f"};
  ListPage out;
  std::string select = nominal_practice_summary_select(s.practices, waivable);
  // Without a condition filter, the filtered rows and the rows the condition summary counts are
  // the same, so one statement can serve both.
  const bool together = s.condition && !condition_filtered;
  if (together) select += CONDITION_COUNTS;
  // The page's positions come first in the text, so first in the values.
  db::Params params;
  // Stands in when no page is wanted: the select keeps its __pagina column and the empty array
  // makes the second query be skipped.
  std::string page = "'{}'";
  // Array positions are integers: a page beyond them is empty anyway.
  if (length > 0 && start < 2000000000) {
    // Array positions start at 1 and a slice includes both ends: start 50 with length 25 reads
    // positions 51 to 75. A slice that runs past the end just returns fewer ids, and COALESCE
    // covers a filter that matches no row, where array_agg gives null.
    params.emplace_back(static_cast<long long>(start + 1));
    params.emplace_back(static_cast<long long>(start + length));
    page = "COALESCE((array_agg(id ORDER BY " + nominal_order_sql(sort) + "))[$?::INTEGER:$?::INTEGER], '{}')";
  }
  params.insert(params.end(), filter.params().begin(), filter.params().end());
  const ordered_json row = one_row(
      cur, "SELECT " + select + ", " + page + "::TEXT AS __pagina FROM " + table + " " + filter.where_sql(), params);
  out.filtered = common::whole_number(row.value("total", ordered_json())).value_or(0);
  out.practice_summary = nominal_practice_summary_of(row, s.practices, waivable);
  if (together)
    out.condition_summary = condition_counts(row);
  else if (s.condition)
    out.condition_summary = condition_counts(one_row(
        cur, std::string("SELECT COUNT(*)::INTEGER AS total") + CONDITION_COUNTS + " FROM " + table + " " +
                 without_condition.where_sql(),
        without_condition.params()));
  const ordered_json ids = row.value("__pagina", ordered_json("{}"));
  if (ids.is_string() && ids.get<std::string>() != "{}") {
    // ANY does not return rows in the order of the array, so the same sort is written again here.
    // The single parameter is already numbered, so this text does not pass through numbered().
    cur.execute("SELECT " + columns + " FROM " + table + " WHERE id = ANY($1::BIGINT[]) ORDER BY " + nominal_order_sql(sort),
                {ids.get<std::string>()});
    out.rows = cur.fetchall();
  }
  return out;
}

}  // namespace

// Answers the reports of this family and returns nullopt for other reports, leaving them to the
// caller. It prepares the table and the scope filters, narrows them to one row per person, adds
// the form's filters, and ends in either a CSV or a JSON page.
std::optional<http::Response> linha_cuidado_nominal_branch(const EngineRequest& req, Handles& handles) {
  if (!is_linha_cuidado_report(req.report) && !per_person_reports_for(req.report)) return std::nullopt;
  auto& local = *handles.local;
  auto& cur = local.cur();
  const Shape s = shape_of(req.report);
  NominalRequest nr = read_nominal_request(req.body, req.limit, 25);
  ensure_orvalis_linha_cuidado_table(cur, db::safe_base_suffix(req.base));
  const std::string table = linha_cuidado_table(req.base);
  // The unquoted name, for the person-key helpers; `table` is the quoted one for the SQL text
  // built here.
  const std::string bare = db::client_table_name(LINHA_CUIDADO_TABLE_PREFIX, db::safe_base_suffix(req.base));
  NominalUniqueOptions unique = linha_cuidado_unique_options(req.report);

  // `filter` selects the rows shown; `total` holds the quadrimestre, the report and the team
  // rules, and gives the record count before form filters. For a user without a team limit,
  // `total` must stay in step with linha_cuidado_scope, because its key is what the kept choice is
  // looked up by.
  SqlFilter filter, total;
  for (SqlFilter* f : {&filter, &total}) {
    f->add("quadrimestre = $?", {req.quad});
    f->add("report = $?", {req.report});
  }
  form_filters(filter, nr.form);
  team_rules({&filter, &total}, cur, req);
  // From the first query of the list on (the reading settings, the kept
  // choice, the one row per person and its total), a failure is the list's
  // own answer.
  return guarded_list(handles, s.label, [&]() -> http::Response {
    linha_cuidado_reading_settings(cur);
    // The whole municipality's choice, as the report's load kept it.
    if (auto kept = kept_linha_cuidado_choice(cur, req.base, req.quad, req.report, total))
      unique.known.push_back(std::move(*kept));
    // Adds the one-row-per-person restriction to both filters. The count taken is the last one, so
    // `total` must remain last in the list.
    const std::int64_t records_total = append_nominal_unique_ids(cur, bare, unique, {&filter, &total}).back();
    const std::string eligibility = form_text(nr.form, "elegibilidadeForm");
    if (eligibility == "nao_considerados") filter.add("elegivel_indicador = FALSE");
    else if (eligibility != "todos") filter.add("elegivel_indicador = TRUE");
    std::vector<std::string> keys;
    for (const auto& p : s.practices) keys.push_back(p.key);
    apply_nominal_practice_filter(filter, req.body, keys);
    if (req.report == C7_PREVENCAO_CANCER) {
      auto it = nr.form.find("faixaEtariaForm");
      if (it != nr.form.end() && it->is_string()) {
        // The band becomes part of a column name, which cannot be a parameter, so it is used only
        // when it equals one of the four known bands; another value filters nothing.
        const std::string band = it->get<std::string>();
        for (const char* b : {"9_14", "14_69", "25_64", "50_69"})
          if (band == b) filter.add("faixa_c7_" + band + " IS TRUE");
      }
    }
    add_search(filter,
               {"no_cidadao", "nu_cpf_cidadao", "nu_cns_cidadao", "no_equipe", "no_unidade_saude", "nu_micro_area",
                "motivo_inelegibilidade"},
               nr.search_value);
    // Copied after the other filters and before the condition's own, so that the condition summary
    // still counts the other states of the same list.
    const SqlFilter without_condition = filter;
    auto condicao = nr.form.find("condicaoForm");
    const auto predicate = linha_cuidado_condicao_filtro(condicao_do_r(req.report),
                                                         condicao == nr.form.end() ? ordered_json() : *condicao);
    if (predicate) filter.add(*predicate);

    const std::string rows_sql = "SELECT " + select_list(s) + " FROM " + table + " " + filter.where_sql();
    if (nr.export_csv) {
      CsvExport csv_export;
      csv_export.filename = nominal_csv_filename(req.report + "_lista_nominal_");
      csv_export.columns = csv_columns(s);
      csv_export.row_sql = rows_sql;
      csv_export.params = filter.params();
      csv_export.order = {{"competencia", false}, {"no_cidadao", false}};
      csv_export.statement_timeout_ms = connection_timeout_ms(req);
      csv_export.log_label = s.label;
      // The first batch is read here, inside guarded_list, so a failing query becomes the list's
      // own answer before any CSV response is made.
      db::Rows first = keyset_batch(cur, csv_export, std::nullopt);
      local.rollback();
      handles.close_all();
      return csv_export_response(std::move(csv_export), std::move(first));
    }
    ListPage page = list_page(cur, table, s, select_list(s), filter, without_condition, predicate.has_value(),
                              nominal_sort(nr.order, sort_map(req.report, s)), nr.length, nr.start);
    ordered_json extras = {{"config", s.cfg},
                           {"practice_summary", std::move(page.practice_summary)},
                           {"condicao_resumo", std::move(page.condition_summary)}};
    // The request has only read; ending the transaction also ends the reading settings, which were
    // set for it alone.
    local.rollback();
    handles.close_all();
    return json_answer(nominal_page_answer(nr.draw, records_total, page.filtered, std::move(page.rows), extras));
  });
}

}  // namespace quorvel::indicators
