/*
 * Loads one period's PBF data from the PEC database into the client's local tables, one page per
 * call. The beneficiary stage has to fill its table first, because the citizen stage and the four
 * form stages read their NIS, CPF and CNS numbers from it and send them to PEC as search arrays.
 * Each stage takes the facts or groups after last_id, turns every row into a positional JSON
 * tuple, upserts the tuples and returns the next last_id and whether a full page came back. The
 * caller repeats the call with that position until has_more is false. Column lists, tuples, width
 * positions and SQL parameter numbers are tied together by order alone, so they must change
 * together. The writes are upserts, so reading a page again updates rows instead of doubling them.
 */
#include "pbf/stages.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "pbf/pec_access.hpp"
#include "pbf/values.hpp"

namespace quorvel::pbf {

using nlohmann::ordered_json;

namespace {

// A stage's PEC statements, the time each took to answer added to the stage's PEC time.
template <class Fetch>
auto timed_pec(StageArgs& a, Fetch fetch) {
  // The steady clock does not jump when the system time is adjusted. The elapsed time is added,
  // not assigned, so a stage that sends two statements reports their sum. When fetch throws,
  // nothing is added, and a null pec_seconds turns the measuring off.
  const auto start = std::chrono::steady_clock::now();
  auto value = fetch(*a.esus);
  if (a.pec_seconds) *a.pec_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return value;
}
db::Rows pec_rows(StageArgs& a, const std::string& sql, const db::Params& params) {
  return timed_pec(a, [&](pec::Conexao& c) { return _pbf_fetch_esus(c, sql, params); });
}
long long pec_number(StageArgs& a, const std::string& sql, const db::Params& params = {}) {
  return timed_pec(a, [&](pec::Conexao& c) { return _pbf_fetch_esus_int(c, sql, params); });
}

// The position of a Column in its list is also the position of its value in the JSON tuple; the
// name is not looked up in the tuple.
struct Column {
  std::string name;
  std::string type;  // SQL type; a type ending in [] travels as a JSON array
};

// The result is already quoted and schema-qualified, so callers splice it straight into SQL text,
// where a table name cannot be a bound parameter.
std::string table_of(const std::string& prefix, const std::string& base) {
  return "public." + db::quote_ident(db::client_table_name(prefix, base));
}

// An absent value becomes JSON null, which the insert reads back with ->> as SQL NULL. The
// overloads for text and dates follow the same rule, with dates travelling as ISO text.
ordered_json opt_json(const std::optional<long long>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
ordered_json opt_json(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
ordered_json opt_json(const std::optional<Date>& v) { return v ? ordered_json(v->iso()) : ordered_json(nullptr); }
ordered_json list_json(const std::vector<std::string>& v) { return ordered_json(v); }

// A column the query did not select reads as null, the same as a NULL value. A misspelt column
// name therefore gives empty data and no error, so check the names against the page SQL when
// either changes.
ordered_json field(const db::Row& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? ordered_json(nullptr) : *it;
}

std::string text_or_empty(const ordered_json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : common::to_text(v);
}

// Sends tuples as one JSON parameter per page of 1000 rows:
// INSERT ... SELECT <typed columns> FROM jsonb_array_elements($1) ... <tail>.
void _pbf_execute_values(db::Cursor& cur, const std::string& table, const std::vector<Column>& columns,
                         const std::vector<Tuple>& values, const std::string& tail, size_t page_size = 1000) {
  // No statement is sent for an empty page, so a stage that found nothing leaves the table as it
  // was.
  if (values.empty()) return;
  std::string names, exprs;
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    if (i) {
      names += ", ";
      exprs += ", ";
    }
    names += db::quote_ident(c.name);
    // Element i of the tuple feeds column i. A tuple shorter than the column list gives SQL NULL
    // for the missing tail, not an error.
    const std::string at = "r.v->" + std::to_string(i);
    // An array column is rebuilt element by element: ["1","2"] becomes a two-element text[], and
    // [] becomes an empty array. JSON null is not of type 'array', so the CASE falls through
    // without an ELSE and gives NULL. The typeof test also keeps jsonb_array_elements_text from
    // failing on a scalar.
    if (c.type.ends_with("[]")) {
      exprs += "CASE WHEN jsonb_typeof(" + at + ") = 'array' THEN ARRAY(SELECT jsonb_array_elements_text(" + at +
               "))::" + c.type + " END";
    } else {
      // The value is taken out as text and then cast, so 5 and "5" both end as the bigint 5. A
      // text that does not fit the type makes the whole page's statement fail.
      exprs += "(r.v->>" + std::to_string(i) + ")::" + c.type;
    }
  }
  // The target is aliased t so that a tail can tell the stored row (t.col) from the incoming one
  // (EXCLUDED.col). The ordinality keeps the rows in tuple order. With ON CONFLICT DO UPDATE,
  // PostgreSQL rejects a statement that would touch the same row twice, so callers must merge rows
  // with equal keys before they call this.
  const std::string sql = "INSERT INTO " + table + " AS t (" + names + ") SELECT " + exprs +
                          " FROM jsonb_array_elements($1::jsonb) WITH ORDINALITY AS r(v, n) ORDER BY r.n " + tail;
  // The text of the statement stays the same and only the parameter changes: 2500 tuples go out as
  // pages of 1000, 1000 and 500. The pages are separate statements, so they are atomic together
  // only inside the caller's transaction.
  for (size_t start = 0; start < values.size(); start += page_size) {
    ordered_json page = ordered_json::array();
    for (size_t i = start; i < std::min(values.size(), start + page_size); ++i) page.push_back(values[i]);
    cur.execute(sql, {db::json_param(std::move(page))});
  }
}

// Builds the SET list from the same columns as the insert, leaving out the conflict keys. Every
// other column is overwritten, so a null in the incoming row also replaces a stored value.
std::string update_set(const std::vector<Column>& columns, const std::set<std::string>& skip) {
  std::string out;
  for (const auto& c : columns) {
    if (skip.count(c.name)) continue;
    if (!out.empty()) out += ", ";
    out += db::quote_ident(c.name) + " = EXCLUDED." + db::quote_ident(c.name);
  }
  return out;
}

// The order here is a contract with fact_tuple, which fills the values by position, and with
// acomp_widths, which names positions by number. A column inserted in the middle shifts both; the
// conflict indexes are computed from the names and follow by themselves.
const std::vector<Column>& acomp_columns() {
  static const std::vector<Column> c = {
      {"co_seq_fat_atd_ind", "bigint"}, {"dt_atend", "date"},          {"co_dim_tempo", "bigint"},
      {"cns_prof", "varchar"},          {"no_prof", "varchar"},        {"co_cnes", "varchar"},
      {"no_cnes", "varchar"},           {"ine", "varchar"},            {"equipe", "varchar"},
      {"cns", "varchar"},               {"dt_dum", "date"},            {"st_gravidez", "integer"},
      {"st_prenatal", "integer"},       {"co_cidadao", "bigint"},      {"co_cidadao_master", "bigint"},
      {"co_fat_cidadao_pec", "bigint"}, {"co_tipo_ficha", "bigint"},   {"ds_tipo_ficha", "varchar"},
      {"nu_uuid_ficha", "varchar"},     {"cpf", "varchar"},            {"nis", "varchar"},
      {"dt_nascimento", "date"},        {"peso", "double precision"}, {"altura", "double precision"},
      {"st_vacina", "integer"},         {"idade_gesta", "integer"}};
  return c;
}

// Widths of the follow-up table's text columns: codes and documents are
// dropped when too long, names are cut.
struct Width {
  size_t max;
  bool name;
};
// The keys are positions in acomp_columns: 3 is cns_prof, 9 is cns, 18 is nu_uuid_ficha, 20 is
// nis. Only varchar columns are listed, since numbers and dates have no width to exceed.
const std::map<size_t, Width>& acomp_widths() {
  static const std::map<size_t, Width> w = {{3, {15, false}},   {4, {500, true}},  {5, {15, false}},
                                            {6, {500, true}},   {7, {15, false}},  {8, {500, true}},
                                            {9, {15, false}},   {17, {500, true}}, {18, {100, false}},
                                            {19, {15, false}},  {20, {15, false}}};
  return w;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "São" has 4
// bytes but counts 3, which is how PostgreSQL measures a varchar; counting bytes would cut
// accented names too early.
size_t char_count(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The fragment expects a query that calls the citizen table t2 and binds the municipality's IBGE
// code as $5. A citizen with no address locality fails the EXISTS and is left out.
const char* kCitizenScope =
    "\n      AND EXISTS (\n        SELECT 1\n        FROM public.tb_localidade loc_cidadao_scope\n"
    "        WHERE loc_cidadao_scope.co_localidade = t2.co_localidade_endereco\n"
    "        AND loc_cidadao_scope.co_ibge::TEXT = $5\n      )";

// Keeps a row only when its unit leads, through the CNES and the unit's address, to a locality
// with the IBGE code in $5. Being an EXISTS, it never multiplies rows, even when several units
// share a CNES. A null unit column matches nothing, so that row is dropped.
std::string unit_scope(const std::string& unit_column) {
  return "\n      AND EXISTS (\n        SELECT 1\n        FROM public.tb_dim_unidade_saude u_scope\n"
         "        INNER JOIN public.tb_unidade_saude us_scope\n"
         "        ON us_scope.nu_cnes::TEXT = u_scope.nu_cnes::TEXT\n"
         "        INNER JOIN public.tb_localidade loc_scope\n"
         "        ON loc_scope.co_localidade = us_scope.co_localidade_endereco\n"
         "        AND loc_scope.co_ibge::TEXT = $5\n"
         "        WHERE u_scope.co_seq_dim_unidade_saude = " +
         unit_column + "\n      )";
}

// The types stand in parameter order and must match doc_params one for one: period start, period
// end, last id, limit, IBGE code, then the NIS, CPF and CNS arrays.
const std::string& doc_param_types() {
  static const std::string s =
      param_types_cte({"bigint", "bigint", "bigint", "bigint", "text", "text[]", "text[]", "text[]"});
  return s;
}

// The queries refer to these by number, so $3 is the position, $4 the page size, $6 NIS, $7 CPF
// and $8 CNS. Moving an entry silently changes the meaning of every page query that takes this
// list.
db::Params doc_params(const StageArgs& a, const DocSets& docs) {
  return {a.inicio, a.fim, a.last_id, a.limit, a.co_ibge, text_array(docs.nis), text_array(docs.cpf),
          text_array(docs.cns)};
}

// The PEC fact ids of the beneficiaries' citizens (the three document kinds).
std::string matched_fat_cidadaos() {
  std::string sql = "matched_fat_cidadaos AS (\n";
  // Each document kind gets its own branch with a plain equality on one column, in place of one
  // join with OR. UNION removes the citizens found by more than one kind. Only active, displayable
  // citizens of the municipality pass.
  const char* branches[][2] = {{"$6", "nu_nis_pis_pasep"}, {"$7", "nu_cpf"}, {"$8", "nu_cns"}};
  for (int i = 0; i < 3; ++i) {
    if (i) sql += "\n    UNION\n";
    sql += std::string("    SELECT t3.co_seq_fat_cidadao_pec AS id\n    FROM unnest(") + branches[i][0] +
           "::text[]) AS d(doc)\n    JOIN public.tb_cidadao t2 ON t2." + branches[i][1] +
           " = d.doc\n    JOIN public.tb_fat_cidadao_pec t3 ON t3.co_cidadao = t2.co_seq_cidadao\n"
           "    WHERE t2.st_ativo = 1 AND t2.st_ativo_para_exibicao = 1" +
           kCitizenScope;
  }
  return sql + "\n)";
}

// The fact ids of a page: matched through the citizens or the fact's own
// CNS or CPF, in the period, after last_id, at most `limit`.
std::string matched_facts(const std::string& name, const std::string& table, const std::string& id,
                          const std::string& unit_column, const std::string& extra_join,
                          const std::string& extra_where) {
  // The period, the position and the extra conditions sit in the part that all three branches
  // share, so no branch can return a fact already passed or outside $1..$2. The extra join and
  // condition can use t1, the fact table's alias.
  const std::string head = "    SELECT t1." + id + " AS id\n    FROM public." + table + " t1" + extra_join +
                           "\n    WHERE t1.co_dim_tempo BETWEEN $1 AND $2 AND t1." + id + " > $3" + extra_where;
  const std::string scope = unit_scope("t1." + unit_column);
  // UNION counts a fact once even when it matches by citizen, CNS and CPF together, so duplicates
  // do not eat into the limit. Sorting before LIMIT is what makes paging by id work: with matches
  // 11, 12 and 15 and a limit of 2, the page is 11 and 12, and the next one starts after 12 and
  // finds 15. Without the order, 15 could come first and 12 would be passed over.
  return name + " AS (\n  SELECT id FROM (\n" + head +
         "\n      AND t1.co_fat_cidadao_pec IN (SELECT id FROM matched_fat_cidadaos WHERE id IS NOT NULL)" + scope +
         "\n    UNION\n" + head + "\n      AND t1.nu_cns::TEXT = ANY($8::text[])" + scope + "\n    UNION\n" + head +
         "\n      AND t1.nu_cpf_cidadao::TEXT = ANY($7::text[])" + scope +
         "\n  ) u WHERE id IS NOT NULL ORDER BY id LIMIT $4\n)";
}

// These are outer joins, so a fact stays in the page even when its citizen or form type is
// unknown. The lateral DISTINCT gives one row for each master of the citizen, so a citizen in two
// groups doubles the fact's row; form_stage's page bound and the insert's merging take account of
// that.
const char* kDimensionJoins =
    "LEFT JOIN public.tb_dim_tipo_ficha tf ON tf.co_seq_dim_tipo_ficha = t1.co_dim_tipo_ficha\n"
    "LEFT JOIN public.tb_fat_cidadao_pec fc ON fc.co_seq_fat_cidadao_pec = t1.co_fat_cidadao_pec\n"
    "LEFT JOIN public.tb_cidadao cid ON cid.co_seq_cidadao = fc.co_cidadao\n"
    "LEFT JOIN LATERAL (SELECT DISTINCT g.co_cidadao_master FROM public.tb_cidadao_grupo g "
    "WHERE g.co_cidadao = fc.co_cidadao) grp ON TRUE\n"
    "LEFT JOIN public.tb_dim_tempo tempo ON tempo.co_seq_dim_tempo = t1.co_dim_tempo\n";

// The fact tables name these key columns differently, for instance co_dim_equipe_1 against
// co_dim_equipe, so the names are passed in while the aliases prof, us and eq stay fixed for
// kDimensionColumns.
std::string unit_joins(const std::string& prof, const std::string& unit, const std::string& team) {
  return "LEFT JOIN public.tb_dim_profissional prof ON prof.co_seq_dim_profissional = t1." + prof +
         "\nLEFT JOIN public.tb_dim_unidade_saude us ON us.co_seq_dim_unidade_saude = t1." + unit +
         "\nLEFT JOIN public.tb_dim_equipe eq ON eq.co_seq_dim_equipe = t1." + team + "\n";
}

// Needs both unit_joins and kDimensionJoins in the same query, since the aliases used here come
// from the two of them. The output names are the ones fact_tuple looks up.
const char* kDimensionColumns =
    "prof.nu_cns AS nu_cns_prof, prof.no_profissional, us.nu_cnes, us.no_unidade_saude, eq.nu_ine, eq.no_equipe, "
    "tf.ds_tipo_ficha, cid.nu_nis_pis_pasep, fc.co_cidadao, grp.co_cidadao_master, "
    "tempo.dt_registro::text AS dt_registro";

// Counts facts rather than rows: order_by values 7, 7 and 9 give 2.
long long count_ids(const db::Rows& rows) {
  std::set<long long> ids;
  for (const auto& r : rows) ids.insert(_pbf_int(field(r, "order_by"), -1));
  return static_cast<long long>(ids.size());
}

ordered_json num_or_null(const ordered_json& v) { return v.is_null() ? ordered_json(nullptr) : v; }

// The follow-up record of one fact row (the common layout of the stages).
struct FactMap {
  // The members name columns of the query result, not of the follow-up table. They cover what
  // differs between the form queries, while fact_tuple reads the columns they all share by fixed
  // names.
  const char* id;
  const char* cns;        // citizen CNS column of the row
  const char* cpf;        // citizen CPF column of the row
  const char* nis;        // citizen NIS column of the row
  const char* nasc;       // birth date column
  const char* peso;
  const char* altura;
  const char* fat;        // co_fat_cidadao_pec column
};

Tuple fact_tuple(const db::Row& r, const FactMap& m, const ordered_json& dt_dum, const ordered_json& gravidez,
                 const ordered_json& prenatal, const ordered_json& vacina, const ordered_json& idade_gesta) {
  // The 26 values follow acomp_columns exactly, and the insert pairs them by position. The first
  // value is the id within the stage's own fact table, so the same number can come from different
  // stages; the form type and uuid further down help tell such rows apart.
  return Tuple{num_or_null(field(r, m.id)),
               opt_json(_pbf_to_date(field(r, "dt_registro"))),
               num_or_null(field(r, "co_dim_tempo")),
               opt_json(_pbf_doc_scalar(field(r, "nu_cns_prof"))),
               field(r, "no_profissional"),
               field(r, "nu_cnes"),
               field(r, "no_unidade_saude"),
               field(r, "nu_ine"),
               field(r, "no_equipe"),
               opt_json(_pbf_doc_scalar(field(r, m.cns))),
               dt_dum,
               gravidez,
               prenatal,
               num_or_null(field(r, "co_cidadao")),
               num_or_null(field(r, "co_cidadao_master")),
               num_or_null(field(r, m.fat)),
               num_or_null(field(r, "co_dim_tipo_ficha")),
               field(r, "ds_tipo_ficha"),
               field(r, "nu_uuid_ficha"),
               opt_json(_pbf_doc_scalar(field(r, m.cpf))),
               opt_json(_pbf_doc_scalar(field(r, m.nis))),
               opt_json(_pbf_to_date(field(r, m.nasc))),
               field(r, m.peso),
               field(r, m.altura),
               vacina,
               idade_gesta};
}

// How a page of a form stage is bounded.
enum class PageBound {
  // At most `limit` rows, in fact order; the page is full when `limit` rows
  // came back. The rows of one fact then differ only in the citizen's master,
  // never in the follow-up row's key, so a cut inside a fact loses no row.
  Rows,
  // At most `limit` facts with every row of each; the page is full when
  // `limit` distinct facts came back. For pages whose rows of one fact can
  // carry different citizens (different follow-up rows): a cut inside a fact
  // would drop rows that no later step reads again.
  Facts,
};

// The steps shared by the four form stages: source maximum, early returns,
// documents, the page and the write.
template <class BuildRows>
StageResult form_stage(StageArgs& a, const std::string& max_sql, const std::string& page_sql, PageBound bound,
                       BuildRows build) {
  // The greatest id of the whole period, with no filter on unit or document. It is therefore at or
  // above any id the page can return, and can serve as the end position.
  const long long source_max =
      pec_number(a, max_sql, {a.inicio, a.fim});
  StageResult out;
  // Nothing lies beyond the position, so neither the document sets nor the heavier page query is
  // read. The first call, with last_id 0, does not stop here even when the source is empty.
  if (a.last_id > 0 && source_max <= a.last_id) {
    out.next_last_id = a.last_id;
    return out;
  }
  const DocSets docs = _pbf_beneficiary_doc_sets(a.local, a.base, a.vigencia);
  if (!docs.any()) {
    // Without documents no fact could match, so the position moves to the end of the source. A
    // later call then returns at the check above, unless the source has grown.
    out.next_last_id = std::max(a.last_id, source_max);
    return out;
  }
  const db::Rows rows = pec_rows(a, page_sql, doc_params(a, docs));
  long long next = a.last_id;
  std::vector<Tuple> tuples;
  for (const auto& r : rows) {
    // Taking the maximum means the position cannot move backwards, whatever order the rows come
    // in.
    next = std::max(next, _pbf_int(field(r, "order_by"), a.last_id));
    tuples.push_back(build(r));
  }
  // The write comes before the new position is returned. If it throws, the caller gets no
  // next_last_id and can repeat the same page.
  _pbf_insert_acomp(a.local, a.base, tuples);
  // With a limit of 2 and rows for facts 7, 7 and 9, the Facts bound counts 2 and asks for more;
  // the row count 3 would differ from the limit and end the stage early. A last page that happens
  // to be exactly full costs one more call, which then finds nothing new.
  out.has_more =
      (bound == PageBound::Rows ? static_cast<long long>(rows.size()) : count_ids(rows)) == a.limit;
  // Only the last page may jump to the source maximum. If the last match is 840 and the source
  // ends at 1000, the next position is 1000 and the ids between are not searched again. Doing this
  // on a full page would skip the matches not read yet.
  if (!out.has_more) next = std::max(next, source_max);
  // Counts the rows read from PEC. The number written can be lower, because the insert merges rows
  // with the same key.
  out.total = static_cast<long long>(rows.size());
  out.sucesso = out.total;
  out.next_last_id = next;
  return out;
}

// COALESCE gives 0 for a period with no facts, so the caller compares plain numbers and never
// meets a null.
std::string max_sql(const std::string& table, const std::string& id) {
  return "WITH " + param_types_cte({"bigint", "bigint"}) + "\nSELECT COALESCE(MAX(" + id + "), 0)::BIGINT AS value FROM public." +
         table + " WHERE co_dim_tempo BETWEEN $1 AND $2";
}

}  // namespace

// In PostgreSQL a failed statement blocks the rest of its transaction. The savepoint confines the
// failure to this one statement, so what was done before it survives and the caller can go on. It
// needs an open transaction. The error is logged and not passed on, so use this only for
// statements the load can do without.
void run_guarded(db::Cursor& cur, const std::string& sql) {
  cur.execute("SAVEPOINT pbf_guarded");
  try {
    cur.execute(sql);
    cur.execute("RELEASE SAVEPOINT pbf_guarded");
  } catch (const std::exception& e) {
    quorvel::log::channel("pbf")->warn("PBF: comando ignorado após falha: {}", quorvel::log::safe(e.what()));
    // Rolling back to a savepoint leaves it defined, so it still has to be released; otherwise
    // repeated failures would pile up savepoints of the same name.
    cur.execute("ROLLBACK TO SAVEPOINT pbf_guarded");
    cur.execute("RELEASE SAVEPOINT pbf_guarded");
  }
}

const std::vector<std::string>& PBF_ACOMP_COLUMNS() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& c : acomp_columns()) v.push_back(c.name);
    return v;
  }();
  return names;
}

// These columns are the ON CONFLICT target, so the follow-up table needs a unique index or
// constraint on exactly this set, or PostgreSQL refuses the insert.
const std::vector<std::string>& PBF_ACOMP_CONFLICT_COLUMNS() {
  static const std::vector<std::string> k = {"co_fat_cidadao_pec", "co_seq_fat_atd_ind", "co_tipo_ficha",
                                             "nu_uuid_ficha"};
  return k;
}

// Finds each key by name, which gives 15, 0, 16 and 18 with the present column order. A name
// missing from the list would give 26, one past the end; _pbf_dedupe_acomp_values would then see
// every row as incomplete and merge none.
const std::vector<size_t>& PBF_ACOMP_CONFLICT_INDEXES() {
  static const std::vector<size_t> idx = [] {
    std::vector<size_t> v;
    const auto& cols = PBF_ACOMP_COLUMNS();
    for (const auto& k : PBF_ACOMP_CONFLICT_COLUMNS())
      v.push_back(static_cast<size_t>(std::find(cols.begin(), cols.end(), k) - cols.begin()));
    return v;
  }();
  return idx;
}

// Merges rows that share the conflict key, so that one insert statement does not meet the same key
// twice. The last row wins but keeps the place of the first: A, B, A' becomes A', B. That is the
// result separate upserts in order would leave.
std::vector<Tuple> _pbf_dedupe_acomp_values(const std::vector<Tuple>& values) {
  if (values.size() < 2) return values;
  std::vector<Tuple> out;
  std::map<std::string, size_t> seen;
  const auto& idx = PBF_ACOMP_CONFLICT_INDEXES();
  for (const auto& row : values) {
    bool complete = true;
    ordered_json key = ordered_json::array();
    for (size_t i : idx) {
      if (i >= row.size() || row[i].is_null()) {
        complete = false;
        break;
      }
      key.push_back(row[i]);
    }
    // A row with a null in its key is kept as it is. By default a unique index treats nulls as
    // distinct, so such rows do not conflict with each other.
    if (!complete) {
      out.push_back(row);
      continue;
    }
    const std::string k = key.dump();  // the dump keeps 5 and "5" apart
    auto it = seen.find(k);
    if (it == seen.end()) {
      seen.emplace(k, out.size());
      out.push_back(row);
    } else {
      out[it->second] = row;
    }
  }
  return out;
}

// Returns how many single values were cut or set to null, not how many rows were written. A row
// with two oversized values counts twice.
long long _pbf_insert_acomp(db::Cursor& cur, const std::string& base, const std::vector<Tuple>& values) {
  std::vector<Tuple> rows = _pbf_dedupe_acomp_values(values);
  long long changed = 0;
  for (auto& row : rows) {
    for (const auto& [pos, width] : acomp_widths()) {
      if (pos >= row.size() || row[pos].is_null()) continue;
      // A code that arrives as a JSON number is turned into text first, so its length is measured
      // on what the varchar column would receive.
      if (!row[pos].is_string()) row[pos] = common::to_text(row[pos]);
      const std::string s = row[pos].get<std::string>();
      if (char_count(s) <= width.max) continue;
      ++changed;
      // A shortened name is still readable, but a shortened document number would be a different
      // number, so it becomes null. A 501-character professional name is cut to 500, while a
      // 16-character CNS is dropped.
      row[pos] = width.name ? ordered_json(common::cut(s, width.max)) : ordered_json(nullptr);
    }
  }
  if (changed)
    quorvel::log::channel("pbf")->warn("PBF: {} valor(es) maior(es) que a coluna em {} (nulo ou cortado).", changed,
                                       quorvel::log::safe(base));
  std::string conflict;
  for (const auto& k : PBF_ACOMP_CONFLICT_COLUMNS()) conflict += (conflict.empty() ? "" : ", ") + db::quote_ident(k);
  const std::set<std::string> keys(PBF_ACOMP_CONFLICT_COLUMNS().begin(), PBF_ACOMP_CONFLICT_COLUMNS().end());
  // The key columns stay out of the SET list because they are equal by definition of the conflict.
  // All other columns take the new values, so loading a fact again refreshes its record.
  _pbf_execute_values(cur, table_of("cd_acomp_cidadao_esus_pbf", base), acomp_columns(), rows,
                      "ON CONFLICT (" + conflict + ") DO UPDATE SET " + update_set(acomp_columns(), keys));
  return changed;
}

// Flattens the three document arrays of the period's beneficiaries into one distinct list per
// kind. Blank entries become NULL and are filtered out before grouping. A kind without documents
// yields no row, so its vector simply stays empty, and callers test docs.any() before they query
// PEC.
DocSets _pbf_beneficiary_doc_sets(db::Cursor& cur, const std::string& base, const std::string& vigencia) {
  const std::string t = table_of("cd_beneficiario_pec", base);
  cur.execute("SELECT tipo, to_jsonb(ARRAY_AGG(DISTINCT chave ORDER BY chave)) AS chaves FROM ("
              "SELECT 'nis' AS tipo, NULLIF(BTRIM(x), '') AS chave FROM " + t +
                  " b, unnest(COALESCE(b.cd_nis, '{}'::text[])) AS x WHERE b.cd_vigencia = $1 "
                  "UNION ALL SELECT 'cpf', NULLIF(BTRIM(x), '') FROM " + t +
                  " b, unnest(COALESCE(b.cd_cpf, '{}'::text[])) AS x WHERE b.cd_vigencia = $1 "
                  "UNION ALL SELECT 'cns', NULLIF(BTRIM(x), '') FROM " + t +
                  " b, unnest(COALESCE(b.cd_cns, '{}'::text[])) AS x WHERE b.cd_vigencia = $1"
                  ") s WHERE chave IS NOT NULL GROUP BY tipo",
              {vigencia});
  DocSets out;
  for (const auto& row : cur.fetchall()) {
    const std::string tipo = common::casefold(text_or_empty(field(row, "tipo")));
    // The row order of the grouped result is not fixed, so each list is placed by its label and
    // not by its position. An unknown label is skipped.
    std::vector<std::string>* target = tipo == "nis" ? &out.nis : tipo == "cpf" ? &out.cpf : tipo == "cns" ? &out.cns : nullptr;
    if (!target) continue;
    *target = pbf_documents(field(row, "chaves"));
  }
  return out;
}

// ------------------------------------------------------------------ BENEFICIARIO

namespace {

// Returns a condition that starts with AND, or an empty string when strict filters are off, ready
// to be appended to a WHERE clause. It tries the beneficiary table's own columns first and then
// the import record the row came from. The code is bound as $4 here, not $5 as in the document
// queries.
std::string bolsa_familia_ibge_filter(pec::Conexao& conn, const std::string& alias) {
  if (!_pbf_strict_ibge_filters_enabled()) return "";
  std::string direct = _pbf_ibge_filter_for_table(conn, "tb_cidadao_bolsa_familia", alias, "$4");
  if (!direct.empty()) return direct;
  const auto own = _esus_columns(conn, "tb_cidadao_bolsa_familia");
  const auto imp = _esus_columns(conn, "tb_importacao_bolsa_familia");
  const std::string imp_filter = _pbf_ibge_filter_for_table(conn, "tb_importacao_bolsa_familia", "imp", "$4");
  // The import table's key column exists under two spellings. The first one present in this
  // database is used, and an empty key means neither was found.
  std::string key;
  for (const char* k : {"co_seq_importacao_bolsa_familia", "co_seq_importaca_bolsa_familia"})
    if (imp.count(k)) {
      key = k;
      break;
    }
  // All three parts are needed: the link column in the beneficiary table, a known key in the
  // import table and a municipality condition on the import. With any of them missing the EXISTS
  // would be broken or would filter nothing.
  if (own.count("co_importacao_bolsa_familia") && !key.empty() && !imp_filter.empty())
    return "AND EXISTS (SELECT 1 FROM public.tb_importacao_bolsa_familia imp WHERE imp." + db::quote_ident(key) +
           " = " + alias + ".co_importacao_bolsa_familia " + imp_filter + ")";
  // Strict mode stops the stage here instead of going on unfiltered, which could load
  // beneficiaries of other municipalities.
  throw common::UserError("Nao foi possivel aplicar o filtro de IBGE na tabela de beneficiarios PBF.");
}

// Same order as the tuple built in _pbf_process_beneficiario; the two must change together.
const std::vector<Column>& beneficiary_columns() {
  static const std::vector<Column> c = {{"cd_vigencia", "varchar"}, {"cd_nome", "text"},
                                        {"cd_nis", "text[]"},       {"cd_cpf", "text[]"},
                                        {"cd_cns", "text[]"},       {"dt_atualizacao", "date"},
                                        {"id_registro_cidadao", "bigint"}, {"st_obrigatorio", "boolean"}};
  return c;
}

// Same order as the tuple in _pbf_process_cidadao_pec. The group's master appears twice, as the
// bigint id_registro_cidadao, which is part of the upsert key, and as the text co_cidadao_master.
const std::vector<Column>& citizen_columns() {
  static const std::vector<Column> c = {
      {"cd_vigencia", "varchar"},       {"cd_nome", "text"},          {"cd_nis", "text[]"},
      {"cd_cpf", "text[]"},             {"cd_cns", "text[]"},         {"dt_atualizacao", "date"},
      {"id_registro_cidadao", "bigint"}, {"st_unificado", "integer"}, {"co_cidadao", "text[]"},
      {"co_cidadao_master", "text"},    {"co_cidadao_unificado", "text[]"}, {"cd_dt_nasc", "date"},
      {"sexo", "text"},                 {"nu_ine", "text"},           {"no_equipe", "text"},
      {"nu_cnes", "text"},              {"no_unidade_saude", "text"}, {"nu_micro_area", "text"}};
  return c;
}

// The positions after last_id ($2), at most $3 of them, of the period ($1),
// with all their document rows.
std::string beneficiary_page_sql(pec::Conexao& esus) {
  // The same filter goes into both the position list and the outer query. Left out of the outer
  // one, a chosen position could bring in rows of another municipality that share its number.
  const std::string filter = bolsa_familia_ibge_filter(esus, "bf");
  // The limit applies to file positions, so a beneficiary's NIS, CPF and CNS rows are never split
  // between pages. Grouping then folds them into one row: MAX keeps a single NIS and CPF, while
  // all the CNS numbers are joined with ', '. A position that carries two different names gives
  // two rows with the same order_by.
  return
      "WITH " + param_types_cte({"text", "bigint", "bigint", "text"}) +
      ",\nposicoes AS (\n  SELECT DISTINCT bf.nu_posicao_arquivo::BIGINT AS pos\n"
      "  FROM public.tb_cidadao_bolsa_familia bf\n"
      "  WHERE bf.ds_vigencia = $1 AND bf.nu_posicao_arquivo::BIGINT > $2 " + filter +
      "\n  ORDER BY 1 LIMIT $3\n)\n"
      "SELECT bf.no_cidadao, bf.ds_vigencia,\n"
      "  MAX(CASE WHEN bf.tp_documento = 'NIS' THEN bf.nu_documento END) AS nu_nis,\n"
      "  MAX(CASE WHEN bf.tp_documento = 'CPF' THEN bf.nu_documento END) AS nu_cpf,\n"
      "  STRING_AGG(CASE WHEN bf.tp_documento = 'CNS' THEN bf.nu_documento END, ', ') AS nu_cns,\n"
      "  MIN(bf.nu_posicao_arquivo::TEXT) AS nu_posicao_arquivo,\n"
      "  bf.nu_posicao_arquivo::BIGINT AS order_by\n"
      "FROM public.tb_cidadao_bolsa_familia bf\n"
      "JOIN posicoes p ON p.pos = bf.nu_posicao_arquivo::BIGINT\n"
      "WHERE bf.ds_vigencia = $1 " + filter +
      "\nGROUP BY bf.no_cidadao, bf.ds_vigencia, bf.nu_posicao_arquivo\nORDER BY order_by, bf.no_cidadao";
}

// The citizen groups (masters after $3, at most $4) of the beneficiaries'
// documents ($6 NIS, $7 CPF, $8 CNS), one row per master.
std::string citizen_page_sql() {
  // The documents are matched to citizens and then lifted to their group's master. The position
  // test on $3 sits inside each branch, and UNION drops masters found by several documents, so the
  // later LIMIT counts distinct groups.
  std::string masters;
  const char* branches[][2] = {{"$6", "nu_nis_pis_pasep"}, {"$7", "nu_cpf"}, {"$8", "nu_cns"}};
  for (int i = 0; i < 3; ++i) {
    if (i) masters += "\n    UNION\n";
    masters += std::string("    SELECT t1.co_cidadao_master::BIGINT AS m\n    FROM unnest(") + branches[i][0] +
               "::text[]) AS d(doc)\n    JOIN public.tb_cidadao t2 ON t2." + branches[i][1] +
               " = d.doc\n    JOIN public.tb_cidadao_grupo t1 ON t1.co_cidadao = t2.co_seq_cidadao\n"
               "    WHERE t2.st_ativo = 1 AND t2.st_ativo_para_exibicao = 1 AND t1.co_cidadao_master::BIGINT > $3" +
               kCitizenScope;
  }
  // The matched masters are joined back to their groups, so members whose own documents matched
  // nothing still add their numbers, if active and in the municipality. DISTINCT ON with the
  // descending id keeps each member's highest-numbered active registration whose validity overlaps
  // the period: it starts by $2 and ends no earlier than $1. The final GROUP BY gives one row per
  // master; the arrays collect every member's values, while MAX picks one value for each column
  // separately.
  return
      "WITH " + doc_param_types() + ",\nmatched_masters AS (\n  SELECT m FROM (\n" + masters +
      "\n  ) u WHERE m IS NOT NULL GROUP BY m ORDER BY m LIMIT $4\n),\n"
      "selected_cidadaos AS (\n"
      "  SELECT t1.co_cidadao_master::BIGINT AS master, t1.co_cidadao, t1.co_cidadao_unificado, t2.nu_nis_pis_pasep,\n"
      "    t2.nu_cpf, t2.nu_cns, t2.no_cidadao, t2.dt_nascimento, t2.no_sexo, t2.st_unificado, t3.co_seq_fat_cidadao_pec\n"
      "  FROM matched_masters mm\n"
      "  JOIN public.tb_cidadao_grupo t1 ON t1.co_cidadao_master::BIGINT = mm.m\n"
      "  JOIN public.tb_cidadao t2 ON t2.co_seq_cidadao = t1.co_cidadao\n"
      "  LEFT JOIN public.tb_fat_cidadao_pec t3 ON t3.co_cidadao = t2.co_seq_cidadao\n"
      "  WHERE t2.st_ativo = 1 AND t2.st_ativo_para_exibicao = 1" + std::string(kCitizenScope) +
      "\n),\nlatest_cadastro AS (\n"
      "  SELECT DISTINCT ON (cadastro.co_fat_cidadao_pec) cadastro.co_fat_cidadao_pec, cadastro.nu_micro_area,\n"
      "    cadastro.co_dim_unidade_saude, cadastro.co_dim_equipe\n"
      "  FROM public.tb_fat_cad_individual cadastro\n"
      "  WHERE cadastro.co_fat_cidadao_pec IN (SELECT DISTINCT co_seq_fat_cidadao_pec FROM selected_cidadaos\n"
      "      WHERE co_seq_fat_cidadao_pec IS NOT NULL)\n"
      "    AND cadastro.co_dim_tempo <= $2 AND cadastro.co_dim_tempo_validade >= $1 AND cadastro.st_ficha_inativa = 0" +
      unit_scope("cadastro.co_dim_unidade_saude") +
      "\n  ORDER BY cadastro.co_fat_cidadao_pec, cadastro.co_seq_fat_cad_individual DESC\n)\n"
      "SELECT cidadao.master AS co_cidadao_master, cidadao.master AS order_by,\n"
      "  to_jsonb(ARRAY_AGG(DISTINCT cidadao.co_cidadao::TEXT)) AS co_cidadao,\n"
      "  to_jsonb(ARRAY_AGG(DISTINCT cidadao.co_cidadao_unificado::TEXT)) AS co_cidadao_unificado,\n"
      "  to_jsonb(ARRAY_AGG(DISTINCT cidadao.nu_nis_pis_pasep::TEXT)) AS nu_nis,\n"
      "  to_jsonb(ARRAY_AGG(DISTINCT cidadao.nu_cpf::TEXT)) AS nu_cpf,\n"
      "  to_jsonb(ARRAY_AGG(DISTINCT cidadao.nu_cns::TEXT)) AS nu_cns,\n"
      "  MAX(cidadao.no_cidadao) AS no_cidadao, MAX(cidadao.dt_nascimento)::TEXT AS dt_nascimento,\n"
      "  MAX(cidadao.no_sexo) AS no_sexo, MAX(cidadao.st_unificado)::TEXT AS st_unificado,\n"
      "  MAX(t6.nu_ine) AS nu_ine, MAX(t6.no_equipe) AS no_equipe, MAX(t5.nu_cnes) AS nu_cnes,\n"
      "  MAX(t5.no_unidade_saude) AS no_unidade_saude, MAX(lc.nu_micro_area) AS nu_micro_area\n"
      "FROM selected_cidadaos cidadao\n"
      "LEFT JOIN latest_cadastro lc ON lc.co_fat_cidadao_pec = cidadao.co_seq_fat_cidadao_pec\n"
      "LEFT JOIN public.tb_dim_unidade_saude t5 ON t5.co_seq_dim_unidade_saude = lc.co_dim_unidade_saude\n"
      "  AND t5.st_registro_valido = 1\n"
      "LEFT JOIN public.tb_dim_equipe t6 ON t6.co_seq_dim_equipe = lc.co_dim_equipe\n"
      "GROUP BY cidadao.master\nORDER BY cidadao.master";
}

}  // namespace

StageResult _pbf_process_beneficiario(StageArgs& a) {
  // Building the text can query the PEC catalogue for the municipality filter, so it needs a live
  // connection. That time falls outside timed_pec here; only the page query is measured.
  const std::string sql = beneficiary_page_sql(*a.esus);
  const db::Rows rows = pec_rows(a, sql, {a.vigencia, a.last_id, a.limit, a.co_ibge});
  const std::string today = today_local().iso();
  long long next = a.last_id;
  // Rows of one page that meet the table's unique key (period, NIS list) are
  // merged: the first place, the last values.
  std::vector<Tuple> tuples;
  // Maps a NIS list to its index in tuples. An index stays valid while the vector grows, which a
  // pointer or reference to an element would not.
  std::map<std::string, size_t> by_nis;
  for (const auto& r : rows) {
    next = std::max(next, _pbf_int(field(r, "order_by"), a.last_id));
    std::string nome = text_or_empty(field(r, "no_cidadao"));
    const auto nis = pbf_documents(field(r, "nu_nis"));
    Tuple t{a.vigencia,
            nome,
            list_json(nis),
            list_json(pbf_documents(field(r, "nu_cpf"))),
            list_json(pbf_documents(field(r, "nu_cns"))),
            today,
            opt_json(_pbf_int_or_none(field(r, "nu_posicao_arquivo"))),
            false};
    // The JSON text of the list serves as the key, so two rows merge only when their lists hold
    // the same numbers in the same order.
    const std::string key = list_json(nis).dump();
    auto it = by_nis.find(key);
    if (it == by_nis.end()) {
      by_nis.emplace(key, tuples.size());
      tuples.push_back(std::move(t));
    } else {
      tuples[it->second] = std::move(t);
    }
  }
  // st_obrigatorio is the one column where the stored value wins: a stored true survives a new
  // load, and the incoming false fills only a new row or a stored null. The arrays and the name
  // are replaced by the incoming ones.
  _pbf_execute_values(a.local, table_of("cd_beneficiario_pec", a.base), beneficiary_columns(), tuples,
                      "ON CONFLICT (cd_vigencia, cd_nis) DO UPDATE SET cd_nome = EXCLUDED.cd_nome, "
                      "id_registro_cidadao = EXCLUDED.id_registro_cidadao, cd_cns = EXCLUDED.cd_cns, "
                      "cd_cpf = EXCLUDED.cd_cpf, dt_atualizacao = EXCLUDED.dt_atualizacao, "
                      "st_obrigatorio = COALESCE(t.st_obrigatorio, EXCLUDED.st_obrigatorio)");
  // The page was limited by position, so positions decide whether it was full. Two names on one
  // position would make the row count too high and miss the limit. This stage reads no source
  // maximum, so after the last page the position stays at the last one read.
  std::set<long long> positions;
  for (const auto& r : rows) positions.insert(_pbf_int(field(r, "order_by"), -1));
  StageResult out;
  out.total = static_cast<long long>(rows.size());
  out.sucesso = out.total;
  out.next_last_id = next;
  out.has_more = static_cast<long long>(positions.size()) == a.limit;
  return out;
}

// ------------------------------------------------------------------ CIDADAO_PEC

StageResult _pbf_process_cidadao_pec(StageArgs& a) {
  StageResult out;
  // The position in this stage is a group's master id and not a fact id. The maximum covers the
  // whole group table, with no period or municipality, so it is an upper bound for any page.
  const long long source_max =
      pec_number(a, "SELECT COALESCE(MAX(co_cidadao_master), 0)::BIGINT AS value FROM public.tb_cidadao_grupo");
  if (a.last_id > 0 && source_max <= a.last_id) {
    out.next_last_id = a.last_id;
    return out;
  }
  const DocSets docs = _pbf_beneficiary_doc_sets(a.local, a.base, a.vigencia);
  if (!docs.any()) {
    // With no beneficiary documents no group can match, so the stage is moved to its end, as in
    // form_stage.
    out.next_last_id = std::max(a.last_id, source_max);
    return out;
  }
  const std::string sql = citizen_page_sql();
  const db::Rows rows = pec_rows(a, sql, doc_params(a, docs));
  const std::string today = today_local().iso();
  long long next = a.last_id;
  std::vector<Tuple> tuples;
  for (const auto& r : rows) {
    next = std::max(next, _pbf_int(field(r, "order_by"), a.last_id));
    const ordered_json master = field(r, "co_cidadao_master");
    // The query returns one row per master and the upsert key is the period plus the master, so no
    // two tuples of a page collide and no merging step is needed, unlike in the beneficiary stage.
    tuples.push_back(Tuple{a.vigencia,
                           text_or_empty(field(r, "no_cidadao")),
                           list_json(pbf_documents(field(r, "nu_nis"))),
                           list_json(pbf_documents(field(r, "nu_cpf"))),
                           list_json(pbf_documents(field(r, "nu_cns"))),
                           today,
                           opt_json(_pbf_int_or_none(master)),
                           opt_json(_pbf_int_or_none(field(r, "st_unificado"))),
                           list_json(_pbf_text_array(field(r, "co_cidadao"))),
                           text_or_empty(master),
                           list_json(_pbf_text_array(field(r, "co_cidadao_unificado"))),
                           opt_json(_pbf_to_date(field(r, "dt_nascimento"))),
                           field(r, "no_sexo"),
                           field(r, "nu_ine"),
                           field(r, "no_equipe"),
                           field(r, "nu_cnes"),
                           field(r, "no_unidade_saude"),
                           field(r, "nu_micro_area")});
  }
  _pbf_execute_values(a.local, table_of("cd_cad_cidadao_pec", a.base), citizen_columns(), tuples,
                      "ON CONFLICT (cd_vigencia, id_registro_cidadao) DO UPDATE SET " +
                          update_set(citizen_columns(), {"cd_vigencia", "id_registro_cidadao"}));
  // Rows and groups are the same number here: every matched master has at least one active member
  // in the municipality, and the outer query applies those same conditions. Comparing the row
  // count with the limit is therefore exact.
  out.has_more = static_cast<long long>(rows.size()) == a.limit;
  if (!out.has_more) next = std::max(next, source_max);
  out.total = static_cast<long long>(rows.size());
  out.sucesso = out.total;
  out.next_last_id = next;
  return out;
}

// ------------------------------------------------------------------ FAI, FVDT, FAC, FP

namespace {

// The form pages: the facts after $3 (at most $4) of the period ($1..$2) that
// belong to the beneficiaries' documents ($6 NIS, $7 CPF, $8 CNS).
std::string fai_page_sql() {
  // Pregnancy and prenatal care share one test: the form's CIAP filter text holds W78 or ABP001.
  // The outer LIMIT caps rows, not facts, because a citizen with several masters repeats a fact;
  // this goes with PageBound::Rows in _pbf_process_fai.
  return
      "WITH " + doc_param_types() + ",\n" + matched_fat_cidadaos() + ",\n" +
      matched_facts("matched_atendimentos", "tb_fat_atendimento_individual", "co_seq_fat_atd_ind",
                    "co_dim_unidade_saude_1", "", "") +
      "\nSELECT t1.co_seq_fat_atd_ind, t1.co_dim_tempo, t1.nu_cns, t1.dt_nascimento::TEXT AS dt_nascimento, t1.nu_peso,\n"
      "  t1.nu_altura, t1.st_vacinacao_em_dia, t1.nu_idade_gestacional_semanas, t1.co_fat_cidadao_pec,\n"
      "  t1.co_dim_tipo_ficha, t1.nu_uuid_ficha, t1.nu_cpf_cidadao, " + std::string(kDimensionColumns) +
      ",\n  dum.dt_registro::TEXT AS dt_dum,\n"
      "  CASE WHEN t1.ds_filtro_ciaps LIKE '%W78%' OR t1.ds_filtro_ciaps LIKE '%ABP001%' THEN 1 ELSE 0 END AS st_gravidez,\n"
      "  CASE WHEN t1.ds_filtro_ciaps LIKE '%W78%' OR t1.ds_filtro_ciaps LIKE '%ABP001%' THEN 1 ELSE 0 END AS st_prenatal,\n"
      "  t1.co_seq_fat_atd_ind::BIGINT AS order_by\n"
      "FROM matched_atendimentos m\nJOIN public.tb_fat_atendimento_individual t1 ON t1.co_seq_fat_atd_ind = m.id\n" +
      unit_joins("co_dim_profissional_1", "co_dim_unidade_saude_1", "co_dim_equipe_1") + kDimensionJoins +
      "LEFT JOIN public.tb_dim_tempo dum ON dum.co_seq_dim_tempo = t1.co_dim_tempo_dum\n"
      "ORDER BY t1.co_seq_fat_atd_ind LIMIT $4";
}

std::string fvdt_page_sql() {
  // The visit record is an outer join on the form's uuid, and the condition accepts type 1 or no
  // type. A visit without such a record is therefore kept, and only visits with another known type
  // are dropped. If the join repeats a fact, the UNION in matched_facts removes the copy.
  const std::string acs =
      "\n    LEFT JOIN public.tb_visita_domiciliar_acs vdacs ON t1.nu_uuid_ficha = vdacs.co_unico_visita_domiciliar";
  return
      "WITH " + doc_param_types() + ",\n" + matched_fat_cidadaos() + ",\n" +
      matched_facts("matched_visitas", "tb_fat_visita_domiciliar", "co_seq_fat_visita_domiciliar",
                    "co_dim_unidade_saude", acs, " AND (vdacs.co_tipo_visita = 1 OR vdacs.co_tipo_visita IS NULL)") +
      "\nSELECT t1.co_seq_fat_visita_domiciliar, t1.co_dim_tempo, t1.nu_cns, t1.dt_nascimento::TEXT AS dt_nascimento,\n"
      "  t1.nu_peso, t1.nu_altura, t1.co_fat_cidadao_pec, t1.co_dim_tipo_ficha, t1.nu_uuid_ficha, t1.nu_cpf_cidadao,\n"
      "  t1.st_acomp_gestante AS st_gravidez, " + std::string(kDimensionColumns) +
      ",\n  t1.co_seq_fat_visita_domiciliar::BIGINT AS order_by\n"
      "FROM matched_visitas m\nJOIN public.tb_fat_visita_domiciliar t1 ON t1.co_seq_fat_visita_domiciliar = m.id\n" +
      unit_joins("co_dim_profissional", "co_dim_unidade_saude", "co_dim_equipe") + kDimensionJoins +
      "ORDER BY t1.co_seq_fat_visita_domiciliar LIMIT $4";
}

std::string fac_page_sql() {
  // The citizen match set keeps its own municipality condition on t1 in
  // both modes; only the unit condition is relaxed.
  auto branch = [](const char* participant, const char* citizen) {
    // The NOT NULL column follows from the participant expression:
    // "BTRIM(p.nu_participante_cns::TEXT)" contains "cns" and selects nu_participante_cns, while
    // "p.nu_cpf_participante" does not and selects the CPF column. Renaming an expression can flip
    // that choice. The outer join keeps participants who match no citizen, since their own
    // document may still be on the beneficiaries' list.
    return std::string("    SELECT DISTINCT p.co_seq_fat_atvdd_cltv_part AS id, c.no_cidadao, c.co_seq_fat_cidadao_pec,\n"
                       "      c.co_cidadao, c.co_cidadao_master, c.dt_nascimento, c.nu_nis_pis_pasep, c.nu_cns AS c_cns,\n"
                       "      c.nu_cpf AS c_cpf, BTRIM(p.nu_participante_cns::TEXT) AS p_cns, p.nu_cpf_participante AS p_cpf,\n"
                       "      p.co_dim_tempo, p.co_dim_unidade_saude, ext.st_pblc_alvo_gestante\n"
                       "    FROM public.tb_fat_atvdd_coletiva_part p\n"
                       "    LEFT JOIN cidadaos c ON ") +
           participant + " = " + citizen +
           "\n    LEFT JOIN public.tb_fat_atvdd_coletiva_ext ext ON ext.co_fat_atividade_coletiva = p.co_fat_atividade_coletiva\n"
           "    WHERE p." + (std::string(participant).find("cns") != std::string::npos ? "nu_participante_cns" : "nu_cpf_participante") +
           " IS NOT NULL AND p.co_seq_fat_atvdd_cltv_part > $3";
  };
  // The limit is applied to distinct participation ids in kept_ids, and the outer query has no
  // LIMIT, so every row of a chosen id comes along. One participation can match one citizen by CNS
  // and another by CPF, giving two different follow-up rows. UNION ALL can also return the same
  // match twice, which the insert merges. When no citizen fact id was found, or it is 0, the
  // participant's own is used.
  return
      "WITH " + doc_param_types() +
      ",\ncidadaos AS (\n"
      "  SELECT t1.no_cidadao, fc.co_seq_fat_cidadao_pec, fc.co_dim_sexo, g.co_cidadao, g.co_cidadao_master,\n"
      "    g.co_cidadao_unificado, t1.dt_nascimento, t1.nu_nis_pis_pasep, t1.nu_cns, t1.nu_cpf\n"
      "  FROM public.tb_cidadao t1\n"
      "  LEFT JOIN public.tb_fat_cidadao_pec fc ON fc.co_cidadao = t1.co_seq_cidadao\n"
      "  LEFT JOIN public.tb_cidadao_grupo g ON g.co_cidadao = t1.co_seq_cidadao\n"
      "  WHERE t1.st_ativo = 1 AND t1.st_ativo_para_exibicao = 1\n"
      "    AND EXISTS (SELECT 1 FROM public.tb_localidade loc WHERE loc.co_localidade = t1.co_localidade_endereco\n"
      "      AND loc.co_ibge::TEXT = $5)\n),\n"
      "branch_rows AS (\n" + branch("BTRIM(p.nu_participante_cns::TEXT)", "c.nu_cns") + "\n    UNION ALL\n" +
      branch("p.nu_cpf_participante", "c.nu_cpf") +
      "\n),\nkept AS (\n  SELECT t1.* FROM branch_rows t1\n"
      "  WHERE t1.co_dim_tempo BETWEEN $1 AND $2\n"
      "    AND (t1.p_cns = ANY($8::text[]) OR t1.p_cpf = ANY($7::text[]) OR t1.c_cns = ANY($8::text[])\n"
      "      OR t1.c_cpf = ANY($7::text[]) OR t1.nu_nis_pis_pasep = ANY($6::text[]))" +
      unit_scope("t1.co_dim_unidade_saude") +
      "\n),\nkept_ids AS (SELECT DISTINCT id FROM kept ORDER BY id LIMIT $4)\n"
      "SELECT k.id::BIGINT AS order_by, k.c_cns, k.c_cpf, k.nu_nis_pis_pasep,\n"
      "  k.co_cidadao, k.co_cidadao_master, k.dt_nascimento::TEXT AS dt_nascimento,\n"
      "  CASE WHEN COALESCE(k.co_seq_fat_cidadao_pec, 0) <> 0 THEN k.co_seq_fat_cidadao_pec ELSE p.co_fat_cidadao_pec END\n"
      "    AS fat_cidadao, p.co_dim_tempo, p.co_dim_tipo_ficha, p.nu_uuid_ficha, p.nu_participante_peso,\n"
      "  p.nu_participante_altura, k.st_pblc_alvo_gestante AS st_gravidez,\n"
      "  prof.nu_cns AS nu_cns_prof, prof.no_profissional, us.nu_cnes, us.no_unidade_saude, eq.nu_ine, eq.no_equipe,\n"
      "  tf.ds_tipo_ficha, tempo.dt_registro::TEXT AS dt_registro\n"
      "FROM kept k JOIN kept_ids ki ON ki.id = k.id\n"
      "JOIN public.tb_fat_atvdd_coletiva_part p ON p.co_seq_fat_atvdd_cltv_part = k.id\n"
      "LEFT JOIN public.tb_dim_profissional prof ON prof.co_seq_dim_profissional = p.co_dim_profissional\n"
      "LEFT JOIN public.tb_dim_unidade_saude us ON us.co_seq_dim_unidade_saude = p.co_dim_unidade_saude\n"
      "LEFT JOIN public.tb_dim_equipe eq ON eq.co_seq_dim_equipe = p.co_dim_equipe\n"
      "LEFT JOIN public.tb_dim_tipo_ficha tf ON tf.co_seq_dim_tipo_ficha = p.co_dim_tipo_ficha\n"
      "LEFT JOIN public.tb_dim_tempo tempo ON tempo.co_seq_dim_tempo = p.co_dim_tempo\n"
      "ORDER BY k.id";
}

std::string fp_page_sql() {
  // Leaves out procedures whose form uuid also exists as an individual attendance, the source the
  // FAI stage reads. The test stands inside the page CTE, so excluded procedures do not use up the
  // limit. A procedure without a uuid equals nothing and is kept.
  const std::string no_fai =
      " AND NOT EXISTS (SELECT 1 FROM public.tb_fat_atendimento_individual ai WHERE ai.nu_uuid_ficha = t1.nu_uuid_ficha)";
  return
      "WITH " + doc_param_types() + ",\n" + matched_fat_cidadaos() + ",\n" +
      matched_facts("matched_procedimentos", "tb_fat_proced_atend", "co_seq_fat_proced_atend",
                    "co_dim_unidade_saude", "", no_fai) +
      "\nSELECT t1.co_seq_fat_proced_atend, t1.co_dim_tempo, t1.nu_cns, t1.dt_nascimento::TEXT AS dt_nascimento,\n"
      "  t1.nu_peso, t1.nu_altura, t1.co_fat_cidadao_pec, t1.co_dim_tipo_ficha, t1.nu_uuid_ficha, t1.nu_cpf_cidadao,\n"
      "  " + std::string(kDimensionColumns) +
      ",\n  t1.co_seq_fat_proced_atend::BIGINT AS order_by\n"
      "FROM matched_procedimentos m\nJOIN public.tb_fat_proced_atend t1 ON t1.co_seq_fat_proced_atend = m.id\n" +
      unit_joins("co_dim_profissional", "co_dim_unidade_saude", "co_dim_equipe") + kDimensionJoins +
      "WHERE NOT EXISTS (SELECT 1 FROM public.tb_fat_atendimento_individual ai WHERE ai.nu_uuid_ficha = t1.nu_uuid_ficha)\n"
      "ORDER BY t1.co_seq_fat_proced_atend LIMIT $4";
}

}  // namespace

StageResult _pbf_process_fai(StageArgs& a) {
  const std::string page = fai_page_sql();
  // Static, so the lambda below can use it without a capture and the column names are set only
  // once.
  static const FactMap map{"co_seq_fat_atd_ind", "nu_cns", "nu_cpf_cidadao", "nu_nis_pis_pasep",
                           "dt_nascimento", "nu_peso", "nu_altura", "co_fat_cidadao_pec"};
  // Rows is enough as the bound: the repeated rows of one fact differ only in co_cidadao_master,
  // which is not part of the upsert key. If the limit cuts between two of them, the stored row
  // still exists under the same key.
  return form_stage(a, max_sql("tb_fat_atendimento_individual", "co_seq_fat_atd_ind"), page, PageBound::Rows,
                    [](const db::Row& r) {
                      return fact_tuple(r, map, opt_json(_pbf_to_date(field(r, "dt_dum"))), field(r, "st_gravidez"),
                                        field(r, "st_prenatal"), num_or_null(field(r, "st_vacinacao_em_dia")),
                                        num_or_null(field(r, "nu_idade_gestacional_semanas")));
                    });
}

StageResult _pbf_process_fvdt(StageArgs& a) {
  const std::string page = fvdt_page_sql();
  static const FactMap map{"co_seq_fat_visita_domiciliar", "nu_cns", "nu_cpf_cidadao", "nu_nis_pis_pasep",
                           "dt_nascimento", "nu_peso", "nu_altura", "co_fat_cidadao_pec"};
  return form_stage(a, max_sql("tb_fat_visita_domiciliar", "co_seq_fat_visita_domiciliar"), page, PageBound::Rows,
                    [](const db::Row& r) {
                      // The visit query supplies only the pregnancy flag. The null arguments are,
                      // in order, the DUM date, prenatal care, vaccination and gestational age.
                      return fact_tuple(r, map, nullptr, num_or_null(field(r, "st_gravidez")), nullptr, nullptr,
                                        nullptr);
                    });
}

StageResult _pbf_process_fac(StageArgs& a) {
  const std::string page = fac_page_sql();
  // The participation id leaves the query only as order_by, so it serves both as record id and as
  // page position. fat_cidadao is the computed column with the fallback to the participant's own
  // citizen fact.
  static const FactMap map{"order_by", "c_cns", "c_cpf", "nu_nis_pis_pasep", "dt_nascimento",
                           "nu_participante_peso", "nu_participante_altura", "fat_cidadao"};
  // The rows of one participation can name different citizens, and so different upsert keys. The
  // page is judged by facts to agree with fac_page_sql, which returns whole participations.
  return form_stage(a, max_sql("tb_fat_atvdd_coletiva_part", "co_seq_fat_atvdd_cltv_part"), page, PageBound::Facts,
                    [](const db::Row& r) {
                      return fact_tuple(r, map, nullptr, num_or_null(field(r, "st_gravidez")), nullptr, nullptr,
                                        nullptr);
                    });
}

StageResult _pbf_process_fp(StageArgs& a) {
  const std::string page = fp_page_sql();
  static const FactMap map{"co_seq_fat_proced_atend", "nu_cns", "nu_cpf_cidadao", "nu_nis_pis_pasep",
                           "dt_nascimento", "nu_peso", "nu_altura", "co_fat_cidadao_pec"};
  // Procedures carry none of the five pregnancy and vaccination values, so all of them are stored
  // as null.
  return form_stage(a, max_sql("tb_fat_proced_atend", "co_seq_fat_proced_atend"), page, PageBound::Rows,
                    [](const db::Row& r) { return fact_tuple(r, map, nullptr, nullptr, nullptr, nullptr, nullptr); });
}

// Gives the statement a stage would send for its current position, without running it or writing
// anything. The values are taken from the arguments at the time of the call, so a later last_id
// needs a new call. BENEFICIARIO ignores docs but needs a.esus for its filter; the other stages
// use docs and leave the connection alone. An unknown stage name throws.
PageStatement pbf_pec_page_statement(const std::string& stage, StageArgs& a, const DocSets& docs) {
  if (stage == "BENEFICIARIO")
    return {beneficiary_page_sql(*a.esus), {a.vigencia, a.last_id, a.limit, a.co_ibge}, "order_by"};
  std::string sql;
  if (stage == "CIDADAO_PEC") sql = citizen_page_sql();
  else if (stage == "FAI") sql = fai_page_sql();
  else if (stage == "FVDT") sql = fvdt_page_sql();
  else if (stage == "FAC") sql = fac_page_sql();
  else if (stage == "FP") sql = fp_page_sql();
  else throw common::InvalidValue("Script invalido.");
  return {std::move(sql), doc_params(a, docs), "order_by"};
}

}  // namespace quorvel::pbf
