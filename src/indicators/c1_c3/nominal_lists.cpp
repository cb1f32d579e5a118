/*
 * Answers the nominal list requests of C1, R1, C2 and C3 as one JSON page or a CSV export. A
 * branch first makes sure its table is there, then describes its list in a ListShape, and
 * answer_list turns that shape into SQL. Two filters travel side by side: `total` holds what
 * bounds the list itself, `filter` adds what the user chose on screen, and their counts become the
 * two record counts of the page. C2 and C3 pass through scored_list, which adds the
 * one-row-per-person choice, eligibility and practices. Conditions must be complete before
 * answer_list runs, because it ends the transaction and closes the handles before it returns.
 */
#include "common/text.hpp"
#include "indicators/c1_c3/branch.hpp"
#include "indicators/c1_c3/dashboards.hpp"
#include "indicators/c1_c3/practices.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/log_text.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/nominal/list.hpp"
#include "indicators/nominal/person_key.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// What tells one list from another, so that answer_list needs no case per indicator. The builders
// fill it by position, so a member moved or inserted here must be moved in each of their brace
// lists too.
struct ListShape {
  std::string label;        // "Erro nominal " + label + ": "
  // Put into the SQL as it stands, while the column names are quoted by select_list; it has to
  // arrive as a usable table name.
  std::string table;
  std::string file_part;    // c1, r1, c2, c3
  // The only columns the row statement selects. A field named in `csv` or `export_order` has to be
  // here as well, or the rows handed to the export would not carry it.
  std::vector<std::string> columns;
  std::vector<CsvColumn> csv;
  // Maps the column number the page request sorts by to a field. Only the JSON page uses it.
  SortMap sort;
  // The fixed order of the CSV, which is read in batches by key; the sort asked for on screen does
  // not reach the export.
  std::vector<KeysetColumn> export_order;
};

// The separator is chosen by whether anything has been written yet, so {id, competencia} gives the
// two quoted names with one ", " between them and an empty list gives an empty text.
std::string select_list(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) out += (out.empty() ? "" : ", ") + db::quote_ident(c);
  return out;
}

// Adds one equality per filled form field. Callers pass only `filter`, never `total`, so these
// choices lower the filtered count and leave the overall count alone.
void form_filters(SqlFilter& f, const ordered_json& form) {
  // The first pair spells out its type because the bare braces after it give the loop nothing to
  // deduce one from.
  for (const auto& [key, column] : {std::pair<const char*, const char*>{"unidadeForm", "nu_cnes"},
                                    {"equipeForm", "nu_ine"},
                                    {"microareaForm", "nu_micro_area"},
                                    {"competenciaForm", "competencia"}}) {
    // A field that is missing or holds a falsy value adds no condition, so an untouched form lists
    // all units, teams, micro-areas and months. The column name comes from the fixed table above
    // and the value is bound as a parameter: equipeForm "123" adds nu_ine = $? with the text 123.
    auto it = form.find(key);
    if (it != form.end() && json::truthy(*it)) f.add(std::string(column) + " = $?", {common::to_text(*it)});
  }
}

// The user's team scope and the riverside rule on each filter (the
// riverside teams read once: the team profiles are a document to decode).
void team_rules(const std::vector<SqlFilter*>& filters, db::Cursor& cur, const EngineRequest& req, bool r1) {
  // Read even when the list is not R1: C1, C2 and C3 need the same teams in order to leave them
  // out.
  const auto riverside = riverside_ines(cur, req.base, req.quad);
  for (SqlFilter* f : filters) {
    // An empty scope means no restriction. With a scope, rows whose nu_ine is NULL drop out too,
    // since NULL = ANY(...) is not true.
    if (!req.allowed_equipes.empty()) f->add("nu_ine = ANY($?::TEXT[])", {pg_text_array(req.allowed_equipes)});
    if (r1) {
      // Added even when there are no riverside teams: ANY over an empty array matches nothing, so
      // R1 is then an empty list rather than an unrestricted one.
      f->add("nu_ine = ANY($?::TEXT[])", {pg_text_array(riverside)});
      f->add("nu_cbo = ANY($?::TEXT[])", {pg_text_array(R1_CBOS())});
    } else if (!riverside.empty()) {
      // The NULL test is needed because NOT (NULL = ANY(...)) is NULL, which would silently drop
      // rows without a team. The conditions add up with the scope above: a user limited to team 1,
      // where team 1 is riverside, sees no rows here and sees that team's rows in R1.
      f->add("(nu_ine IS NULL OR NOT (nu_ine = ANY($?::TEXT[])))", {pg_text_array(riverside)});
    }
  }
}

// Turns (header, field) pairs into export columns, keeping their order as the column order of the
// file.
std::vector<CsvColumn> csv_of(const std::vector<std::pair<const char*, const char*>>& pairs) {
  std::vector<CsvColumn> out;
  for (const auto& [header, field] : pairs) {
    const std::string f = field;
    // The two fixed-point fields are given a scale of 2 and the others -1, the same split the
    // integral export makes in fixed_point_scale. A new decimal column has to be added to this
    // test to be treated alike.
    out.push_back(csv_field(header, f, f == "percentual" || f == "ig_primeira_consulta" ? 2 : -1));
  }
  return out;
}

// Answers the list: the CSV export, or one page with its counts and extras.
// Runs under the list's guard (guarded_list).
http::Response answer_list(const EngineRequest& req, Handles& handles, const ListShape& def, const NominalRequest& nr,
                           const SqlFilter& filter, const SqlFilter& total,
                           const std::function<ordered_json(db::Cursor&)>& extras) {
  auto& local = *handles.local;
  // Carries no ORDER BY: the export orders by its key columns and the page by the requested sort,
  // each added by its own reader.
  const std::string rows_sql = "SELECT " + select_list(def.columns) + " FROM " + def.table + " " + filter.where_sql();
  if (nr.export_csv) {
    CsvExport csv_export;
    csv_export.filename = nominal_csv_filename(def.file_part + "_lista_nominal_");
    csv_export.columns = def.csv;
    csv_export.row_sql = rows_sql;
    csv_export.params = filter.params();
    csv_export.order = def.export_order;
    // Taken from the request here, as the export description is all that csv_export_response is
    // given besides the first rows.
    csv_export.statement_timeout_ms = connection_timeout_ms(req);
    csv_export.log_label = def.label;
    // The first batch is read while the guard and this connection are still in place, so a failing
    // statement shows up before a CSV response has been made. It must also come before the
    // description is moved away below.
    db::Rows first = keyset_batch(local.cur(), csv_export, std::nullopt);
    // Ends the read transaction before the handles go. The response is built after both are gone,
    // so nothing in it may refer to this cursor.
    local.rollback();
    handles.close_all();
    return csv_export_response(std::move(csv_export), std::move(first));
  }
  // Counts under `total`, which leaves out form fields, search, eligibility and practices but
  // keeps the quadrimestre and team rules; a user with a team scope therefore never sees a count
  // from outside it.
  const std::int64_t records_total =
      count_rows(local.cur(), "SELECT id FROM " + def.table + " " + total.where_sql(), total.params());
  // With no choice made on screen the two filters are equal and the second count is spared. In the
  // C2 and C3 lists the default eligibility condition alone makes them differ.
  const std::int64_t records_filtered =
      same_filter(filter, total) ? records_total : count_rows(local.cur(), rows_sql, filter.params());
  // Has to run before the rollback and the closing below, as it queries through the same cursor.
  // An empty function, as C1 passes, gives an empty object.
  const ordered_json more = extras ? extras(local.cur()) : ordered_json::object();
  // Only this query is limited by start and length; the counts above cover the whole filtered
  // list.
  db::Rows rows = page_rows(local.cur(), rows_sql, filter.params(), nominal_sort(nr.order, def.sort), nr.length,
                            nr.start);
  // The rows are already in memory, so the connection can be given up before the answer is turned
  // into JSON.
  local.rollback();
  handles.close_all();
  return json_answer(nominal_page_answer(nr.draw, records_total, records_filtered, std::move(rows), more));
}

// One row per stored attendance, for C1 and R1 alike. Some columns, such as id and competencia,
// are selected without being shown in the CSV; competencia is needed there as the first key of the
// export order.
const std::vector<std::string>& C1_LIST_COLUMNS() {
  static const std::vector<std::string> v = {
      "id", "competencia", "competencia_label", "dt_atendimento", "nu_cnes", "no_unidade_saude", "nu_ine",
      "no_equipe", "nu_micro_area", "nu_cbo", "no_cbo", "nu_cns_profissional", "no_profissional", "nu_identificador",
      "ds_tipo_atendimento", "tipo_demanda", "is_numerador", "is_denominador", "nu_cns_cidadao", "nu_cpf_cidadao",
      "dt_nascimento", "no_cidadao"};
  return v;
}

// Holds what the page and the CSV read of a C2 row. A practice has a result column, and practice D
// also a waiver column, which matches the waivable key "d" in scored_list.
const std::vector<std::string>& C2_LIST_COLUMNS() {
  static const std::vector<std::string> v = {
      "id", "competencia", "competencia_label", "order_by", "co_fat_cidadao_pec", "no_cidadao", "nu_cpf_cidadao",
      "nu_cns_cidadao", "dt_nascimento", "dt_dois_anos", "nu_cnes", "no_unidade_saude", "nu_ine", "no_equipe",
      "nu_micro_area", "tipo_equipe", "tem_cadastro_individual", "cadastro_sem_saida", "vinculado_equipe_valida",
      "fora_area", "mudou_territorio", "obito", "elegivel_indicador", "motivo_inelegibilidade", "count_c2_fai_a",
      "count_c2_fai_b", "count_c2_fai_c", "count_c2_fp_c", "count_c2_fac_c", "count_c2_fvdt_c",
      "count_c2_fvdt_30d_d", "count_c2_fvdt_6m_d", "count_c2_fv_penta_e", "count_c2_fv_polio_e",
      "count_c2_fv_scr_scrv_e", "count_c2_fv_pneumo_e", "pratica_a_ok", "pratica_b_ok", "pratica_c_ok",
      "pratica_d_ok", "pratica_d_dispensada", "pratica_e_ok", "pontos", "percentual"};
  return v;
}

// The C3 counterpart, with waiver columns for practices E and J, matching the waivable keys in
// scored_list. It also holds count_c3_exclusao, which this list's CSV shows and the integral
// layout does not.
const std::vector<std::string>& C3_LIST_COLUMNS() {
  static const std::vector<std::string> v = {
      "id", "competencia", "competencia_label", "order_by", "co_fat_cidadao_pec", "no_cidadao", "nu_cpf_cidadao",
      "nu_cns_cidadao", "dt_nascimento", "dt_dum", "dt_parto", "dt_fim_puerperio", "dt_primeira_consulta",
      "ig_primeira_consulta", "nu_cnes", "no_unidade_saude", "nu_ine", "no_equipe", "nu_micro_area", "tipo_equipe",
      "tem_cadastro_individual", "cadastro_sem_saida", "vinculado_equipe_valida", "fora_area", "mudou_territorio",
      "obito", "elegivel_indicador", "motivo_inelegibilidade", "count_c3_fai_b", "count_c3_fai_i", "count_c3_fai_c",
      "count_c3_fp_c", "count_c3_fai_d", "count_c3_fp_d", "count_c3_fac_d", "count_c3_fvdt_d", "count_c3_fvdt_e",
      "count_c3_fvdt_j", "count_c3_fv_dtpa_f", "count_c3_g_sifilis_1t", "count_c3_g_hiv_1t", "count_c3_g_hbv_1t",
      "count_c3_g_hcv_1t", "count_c3_h_sifilis_3t", "count_c3_h_hiv_3t", "count_c3_fao_k", "count_c3_fp_k",
      "count_c3_fac_k", "count_c3_exclusao", "pratica_a_ok", "pratica_b_ok", "pratica_c_ok", "pratica_d_ok",
      "pratica_e_ok", "pratica_e_dispensada", "pratica_f_ok", "pratica_g_ok", "pratica_h_ok", "pratica_i_ok",
      "pratica_j_ok", "pratica_j_dispensada", "pratica_k_ok", "pontos", "percentual"};
  return v;
}

// The block of unit, team and registration columns that the C2 and C3 files share. It sits between
// the person's columns and the practices, so a change here shifts the later columns of both files.
const std::vector<std::pair<const char*, const char*>>& CARE_CSV_HEAD() {
  static const std::vector<std::pair<const char*, const char*>> v = {
      {"Unidade", "no_unidade_saude"},
      {"CNES", "nu_cnes"},
      {"Equipe", "no_equipe"},
      {"INE", "nu_ine"},
      {"MA", "nu_micro_area"},
      {"Tipo equipe", "tipo_equipe"},
      {"Elegível indicador", "elegivel_indicador"},
      {"Motivo inelegibilidade", "motivo_inelegibilidade"},
      {"Tem cadastro individual", "tem_cadastro_individual"},
      {"Cadastro sem saída", "cadastro_sem_saida"},
      {"Vinculado eSF/eAP válida", "vinculado_equipe_valida"},
      {"Fora de área", "fora_area"},
      {"Mudança de território", "mudou_territorio"},
      {"Óbito", "obito"}};
  return v;
}

// `a` is taken by value and grown in place, so the caller's pairs stay untouched. The result keeps
// the order a, b, c, which becomes the column order of the CSV.
std::vector<std::pair<const char*, const char*>> concat(std::vector<std::pair<const char*, const char*>> a,
                                                        const std::vector<std::pair<const char*, const char*>>& b,
                                                        const std::vector<std::pair<const char*, const char*>>& c) {
  a.insert(a.end(), b.begin(), b.end());
  a.insert(a.end(), c.begin(), c.end());
  return a;
}

// In the sort map, numbers 0 to 6 are the person and team columns, and 13 and 14 the points and
// percentage; 7 to 12 have no field to sort by. The numbers follow the column positions sent with
// the request, not the order of the CSV, where "Pontos" stands elsewhere.
ListShape c2_list_shape(const std::string& base) {
  return {"C2 Infantil",
          c2_table(base),
          "c2",
          C2_LIST_COLUMNS(),
          csv_of(concat({{"Competência", "competencia_label"},
                         {"Cidadão", "no_cidadao"},
                         {"CPF", "nu_cpf_cidadao"},
                         {"CNS", "nu_cns_cidadao"},
                         {"Nascimento", "dt_nascimento"},
                         {"Completa 2 anos", "dt_dois_anos"}},
                        CARE_CSV_HEAD(),
                        {{"A - 1 consulta ate 30 dias", "pratica_a_ok"},
                         {"B - 9 consultas ate 2 anos", "pratica_b_ok"},
                         {"C - 9 peso/altura", "pratica_c_ok"},
                         {"D - 2 visitas ACS/TACS", "pratica_d_ok"},
                         {"D dispensada eAP", "pratica_d_dispensada"},
                         {"E - VACINAS", "pratica_e_ok"},
                         {"Pontos", "pontos"},
                         {"Percentual", "percentual"},
                         {"Qtd consulta 30d", "count_c2_fai_a"},
                         {"Qtd consultas", "count_c2_fai_b"},
                         {"Qtd peso/altura FAI", "count_c2_fai_c"},
                         {"Qtd peso/altura Proced", "count_c2_fp_c"},
                         {"Qtd peso/altura Ativ Coletiva", "count_c2_fac_c"},
                         {"Qtd peso/altura Visita", "count_c2_fvdt_c"},
                         {"Visita 30d", "count_c2_fvdt_30d_d"},
                         {"Visita 6m", "count_c2_fvdt_6m_d"},
                         {"Vacina Penta", "count_c2_fv_penta_e"},
                         {"Vacina Pólio", "count_c2_fv_polio_e"},
                         {"Vacina SCR/SCRV", "count_c2_fv_scr_scrv_e"},
                         {"Vacina PNEUMO", "count_c2_fv_pneumo_e"}})),
          {{{0, "competencia"}, {1, "no_cidadao"}, {2, "dt_nascimento"}, {3, "dt_dois_anos"}, {4, "no_equipe"},
            {5, "nu_micro_area"}, {6, "no_unidade_saude"}, {13, "pontos"}, {14, "percentual"}},
           "competencia"},
          {{"competencia", false}, {"no_cidadao", false}}};
}

// Built like the C2 shape, but points and percentage are sort numbers 19 and 20, and 7 to 18 have
// no field. Copying the C2 numbers here would leave both columns without their sort.
ListShape c3_list_shape(const std::string& base) {
  return {"C3 Gestacao/Puerperio",
          c3_table(base),
          "c3",
          C3_LIST_COLUMNS(),
          csv_of(concat({{"Competência", "competencia_label"},
                         {"Cidadã", "no_cidadao"},
                         {"CPF", "nu_cpf_cidadao"},
                         {"CNS", "nu_cns_cidadao"},
                         {"Nascimento", "dt_nascimento"},
                         {"DUM", "dt_dum"},
                         {"Parto/DPP", "dt_parto"},
                         {"Fim puerperio", "dt_fim_puerperio"}},
                        CARE_CSV_HEAD(),
                        {{"A - 1 consulta ate 12 semanas", "pratica_a_ok"},
                         {"B - 7 consultas", "pratica_b_ok"},
                         {"C - 7 PA", "pratica_c_ok"},
                         {"D - 7 peso/altura", "pratica_d_ok"},
                         {"E - 3 visitas gestacao", "pratica_e_ok"},
                         {"E dispensada eAP", "pratica_e_dispensada"},
                         {"F - dTpa", "pratica_f_ok"},
                         {"G - exames 1 tri", "pratica_g_ok"},
                         {"H - exames 3 tri", "pratica_h_ok"},
                         {"I - consulta puerperio", "pratica_i_ok"},
                         {"J - visita puerperio", "pratica_j_ok"},
                         {"J dispensada eAP", "pratica_j_dispensada"},
                         {"K - saude bucal", "pratica_k_ok"},
                         {"Pontos", "pontos"},
                         {"Percentual", "percentual"},
                         {"Primeira consulta", "dt_primeira_consulta"},
                         {"IG primeira consulta", "ig_primeira_consulta"},
                         {"Consultas pre-natal", "count_c3_fai_b"},
                         {"Consulta puerperio", "count_c3_fai_i"},
                         {"PA FAI", "count_c3_fai_c"},
                         {"PA Proced", "count_c3_fp_c"},
                         {"Peso/altura FAI", "count_c3_fai_d"},
                         {"Peso/altura Proced", "count_c3_fp_d"},
                         {"Peso/altura Atividade", "count_c3_fac_d"},
                         {"Peso/altura Visita", "count_c3_fvdt_d"},
                         {"Visitas gestacao", "count_c3_fvdt_e"},
                         {"Visitas puerperio", "count_c3_fvdt_j"},
                         {"dTpa", "count_c3_fv_dtpa_f"},
                         {"Sifilis 1T", "count_c3_g_sifilis_1t"},
                         {"HIV 1T", "count_c3_g_hiv_1t"},
                         {"HBV 1T", "count_c3_g_hbv_1t"},
                         {"HCV 1T", "count_c3_g_hcv_1t"},
                         {"Sifilis 3T", "count_c3_h_sifilis_3t"},
                         {"HIV 3T", "count_c3_h_hiv_3t"},
                         {"Saude bucal odonto", "count_c3_fao_k"},
                         {"Saude bucal proced", "count_c3_fp_k"},
                         {"Saude bucal coletiva", "count_c3_fac_k"},
                         {"Exclusao", "count_c3_exclusao"}})),
          {{{0, "competencia"}, {1, "no_cidadao"}, {2, "dt_parto"}, {3, "dt_dum"}, {4, "no_equipe"},
            {5, "nu_micro_area"}, {6, "no_unidade_saude"}, {19, "pontos"}, {20, "percentual"}},
           "competencia"},
          {{"competencia", false}, {"no_cidadao", false}}};
}

// The C2 and C3 lists: one row per person (C3: per person and pregnancy),
// the eligibility choice, the practice filter and summary. They only read
// (the C3 month repair runs and commits before, in its branch).
http::Response scored_list(const EngineRequest& req, Handles& handles, const ListShape& def, const NominalRequest& nr,
                           bool c3) {
  auto& cur = handles.local->cur();
  const auto& practices = c3 ? NOMINAL_C3_PRACTICES() : NOMINAL_C2_PRACTICES();
  const std::vector<std::string> waivable = c3 ? std::vector<std::string>{"e", "j"} : std::vector<std::string>{"d"};
  NominalUniqueOptions unique;
  // The date joins the person in deciding what counts as one row: a woman with rows for two
  // different dt_dum values in the quadrimestre keeps one for each, where C2 would keep a single
  // row per person.
  if (c3) unique.episode_columns = {"dt_dum"};
  const std::string bare_table = db::client_table_name(c3 ? "orvalis_360_c3" : "orvalis_360_c2",
                                                       db::safe_base_suffix(req.base));

  // Both filters start with the same quadrimestre and team rules, and only `filter` gets the form
  // fields. A rule that limits what a user may see belongs in both, otherwise the total would
  // count rows the list never shows.
  SqlFilter filter, total;
  filter.add("quadrimestre = $?", {req.quad});
  total.add("quadrimestre = $?", {req.quad});
  form_filters(filter, nr.form);
  team_rules({&filter, &total}, cur, req, false);
  // The one row per person is the list's first query.
  return guarded_list(handles, def.label, [&] {
    // Handed both filters, so that the overall count and the filtered one rest on the same choice
    // of rows. It runs inside the guard because it queries the database.
    append_nominal_unique_ids(cur, bare_table, unique, {&filter, &total});
    const std::string eligibility = form_text(nr.form, "elegibilidadeForm");
    if (eligibility == "nao_considerados") filter.add("elegivel_indicador = FALSE");
    else if (eligibility != "todos") filter.add("elegivel_indicador = TRUE");
    std::vector<std::string> keys;
    for (const auto& p : practices) keys.push_back(p.key);
    // Reads its choices from the whole request body, not from the form fields the other filters
    // use, and is given the keys of this indicator's practices.
    apply_nominal_practice_filter(filter, req.body, keys);
    add_search(filter,
               {"no_cidadao", "nu_cpf_cidadao", "nu_cns_cidadao", "no_equipe", "no_unidade_saude", "nu_micro_area",
                "motivo_inelegibilidade"},
               nr.search_value);
    // The summary is worked out from `filter`, so it describes the rows being listed and moves
    // with search and eligibility. The lambda holds references to locals of this function, which
    // is sound because answer_list calls it before returning. A CSV export never calls it.
    return answer_list(req, handles, def, nr, filter, total, [&](db::Cursor& c) {
      return ordered_json{{"practice_summary", nominal_practice_summary(c, def.table, filter, practices, waivable)}};
    });
  });
}

}  // namespace

// C1 and R1 share the table, columns, headers and sort; the report key changes only the file name
// and, through team_rules, which rows qualify. There is no one-row-per-person step here, so a
// person with three attendances takes three rows.
http::Response c1_nominal_branch(const EngineRequest& req, Handles& handles) {
  auto& local = *handles.local;
  const bool r1 = req.report == R1_REPORT();
  NominalRequest nr = read_nominal_request(req.body, req.limit, 25);
  ensure_orvalis_c1_table(local.cur(), db::safe_base_suffix(req.base));
  ListShape def{"C1 Mais Acesso",
                c1_table(req.base),
                r1 ? "r1" : "c1",
                C1_LIST_COLUMNS(),
                csv_of({{"Competencia", "competencia_label"},
                        {"Atendimento", "dt_atendimento"},
                        {"Cidadao", "no_cidadao"},
                        {"CPF", "nu_cpf_cidadao"},
                        {"CNS", "nu_cns_cidadao"},
                        {"Nascimento", "dt_nascimento"},
                        {"Unidade", "no_unidade_saude"},
                        {"CNES", "nu_cnes"},
                        {"Equipe", "no_equipe"},
                        {"INE", "nu_ine"},
                        {"MA", "nu_micro_area"},
                        {"Profissional", "no_profissional"},
                        {"CNS Profissional", "nu_cns_profissional"},
                        {"CBO", "nu_cbo"},
                        {"Nome CBO", "no_cbo"},
                        {"Tipo demanda", "tipo_demanda"},
                        {"Tipo atendimento", "ds_tipo_atendimento"},
                        {"Numerador", "is_numerador"},
                        {"Denominador", "is_denominador"},
                        {"Identificador", "nu_identificador"}}),
                {{{0, "competencia"}, {1, "dt_atendimento"}, {2, "no_cidadao"}, {3, "nu_micro_area"},
                  {4, "no_equipe"}, {5, "no_profissional"}, {6, "tipo_demanda"}, {7, "ds_tipo_atendimento"},
                  {8, "no_unidade_saude"}},
                 "dt_atendimento",
                 1},
                {{"competencia", false}, {"dt_atendimento", false}, {"no_cidadao", false}}};
  // The demand type and search conditions below go to `filter` alone, so the total remains that of
  // the quadrimestre within the team rules.
  SqlFilter filter, total;
  filter.add("quadrimestre = $?", {req.quad});
  total.add("quadrimestre = $?", {req.quad});
  form_filters(filter, nr.form);
  team_rules({&filter, &total}, local.cur(), req, r1);
  // form_text decides whether the field is filled, while the bound value is taken from the form
  // itself. Dereferencing `it` relies on form_text giving an empty text for a key that is absent.
  if (auto tipo = form_text(nr.form, "tipoForm"); !tipo.empty()) {
    auto it = nr.form.find("tipoForm");
    filter.add("tipo_demanda = $?", {common::to_text(*it)});
  }
  add_search(filter,
             {"no_cidadao", "nu_cpf_cidadao", "nu_cns_cidadao", "no_equipe", "nu_micro_area", "no_profissional",
              "ds_tipo_atendimento"},
             nr.search_value);
  // No extras are passed: C1 rows carry no practices to sum up, so the page holds just its counts
  // and rows.
  return guarded_list(handles, def.label, [&] { return answer_list(req, handles, def, nr, filter, total, nullptr); });
}

// Needs no commit of its own before listing, unlike C3, since no stored row is rewritten on the
// way.
http::Response c2_nominal_branch(const EngineRequest& req, Handles& handles) {
  const NominalRequest nr = read_nominal_request(req.body, req.limit, 25);
  ensure_orvalis_c2_table(handles.local->cur(), db::safe_base_suffix(req.base));
  return scored_list(req, handles, c2_list_shape(req.base), nr, false);
}

// The C3 rows are brought to the month their puerperium ends (in the months
// still open) and that is committed before the list reads them.
http::Response c3_nominal_branch(const EngineRequest& req, Handles& handles) {
  auto& local = *handles.local;
  const NominalRequest nr = read_nominal_request(req.body, req.limit, 25);
  ensure_orvalis_c3_table(local.cur(), db::safe_base_suffix(req.base));
  // Must come before any filter or count runs, because the month is both a form filter and the
  // first key of the export order: a row still stored under its old month would be listed,
  // filtered and sorted there.
  normalize_orvalis_c3_competencias(local.cur(), req.base, req.quad, req.load.startQuad, req.load.endQuad,
                                    req.load.competencias_liberadas);
  // answer_list ends with a rollback, which would throw the rewritten months away if they were not
  // committed here.
  local.commit();
  return scored_list(req, handles, c3_list_shape(req.base), nr, true);
}

}  // namespace quorvel::indicators
