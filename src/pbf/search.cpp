/*
 * Answers the nominal list search of one period, for staff with a session and for public lookups
 * by NIS. pbf_search settles who is asking, reduces a public request to a few fields, checks
 * access, and fills a SearchQuery for consultar_pbf. That function turns the values into SQL
 * conditions, counts and fetches the rows, and joins their document arrays into text. The answer
 * is then a CSV, a numbered page or a bare list. The SQL fragments share one convention: $1 is the
 * period and $2 its start date, so these two are bound first in each statement.
 */
#include "pbf/search.hpp"

#include <algorithm>
#include <optional>

#include "common/csv.hpp"
#include "common/http_error.hpp"
#include "common/search_text.hpp"
#include "common/text.hpp"
#include "db/error_text.hpp"
#include "db/reader_order.hpp"
#include "pbf/control.hpp"
#include "pbf/load_routes.hpp"
#include "pbf/public_link.hpp"
#include "pbf/public_routes.hpp"
#include "pbf/values.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "routing/team_scope.hpp"

namespace quorvel::pbf {

using nlohmann::ordered_json;

namespace {

// $2 is the period's start date. With a start of 2025-01-01, someone born on 2018-01-01 still
// counts as a child, since the seventh birthday falls on that day, while someone born on
// 2017-12-31 does not. The null test makes the result false rather than null when the birth date
// is missing.
const char* kChild = "(cd_dt_nasc IS NOT NULL AND cd_dt_nasc + INTERVAL '7 years' >= $2::date)";

// A followed person is regular in one of three ways: pregnant with dt_dum and prenatal care
// recorded; a child with weight, height and vaccination; or seven or older at the start date, not
// pregnant, with st_obrigatorio filled in, whether true or false. Without a birth date only the
// pregnancy branch can hold.
std::string regular_cond() {
  return std::string("(st_acomp = 'SIM' AND ((st_gestante = 'SIM' AND dt_dum IS NOT NULL AND st_prenatal = 'SIM') OR (") +
         kChild +
         " AND peso IS NOT NULL AND altura IS NOT NULL AND st_vacina = 'SIM') OR (cd_dt_nasc IS NOT NULL AND "
         "cd_dt_nasc + INTERVAL '7 years' < $2::date AND st_obrigatorio IS NOT NULL AND st_gestante IS DISTINCT FROM "
         "'SIM')))";
}

// Not the negation of regular_cond: it too requires st_acomp = 'SIM' and looks for a missing item
// in the pregnancy or child data. A person who is not followed meets neither condition, so the two
// filters together can return fewer rows than the period has. IS DISTINCT FROM counts a null as
// missing, where <> would give null and drop the row.
std::string irregular_cond() {
  return std::string("(st_acomp = 'SIM' AND ((st_gestante = 'SIM' AND (dt_dum IS NULL OR st_prenatal IS DISTINCT FROM "
                     "'SIM')) OR (") +
         kChild + " AND (peso IS NULL OR altura IS NULL OR st_vacina IS DISTINCT FROM 'SIM'))))";
}

// json::value() throws on anything but an object, so the check lets a null or a list read as if
// the key were absent.
ordered_json value_of(const ordered_json& values, const char* key) {
  return values.is_object() ? values.value(key, ordered_json(nullptr)) : ordered_json(nullptr);
}

// Values that truthy() rejects read as empty text, so callers test for an absent filter with
// empty() alone.
std::string text_of(const ordered_json& values, const char* key) {
  const ordered_json v = value_of(values, key);
  return quorvel::json::truthy(v) ? common::to_text(v) : "";
}

// The first of two keys whose value is present and not empty.
std::string first_text(const ordered_json& values, const char* a, const char* b) {
  std::string v = text_of(values, a);
  return v.empty() ? text_of(values, b) : v;
}

// A WHERE list and its parameters, grown together. add() returns the placeholder of the value just
// pushed, so after the period and the start date the next value becomes $3. Conditions must use
// the returned text, never a number of their own beyond $1 and $2. sql() is empty when there are
// no conditions, so whoever writes "WHERE " before it has to push at least one.
struct Statement {
  std::vector<std::string> where;
  db::Params params;
  std::string add(db::Param p) {
    params.push_back(std::move(p));
    return "$" + std::to_string(params.size());
  }
  std::string sql() const {
    std::string out;
    for (const auto& w : where) out += (out.empty() ? "" : " AND ") + w;
    return out;
  }
};

// Three outcomes: true adds the yes condition, false the no condition, and a value that _pbf_bool
// cannot decide adds none, which leaves the list unfiltered on that key.
void add_flag(Statement& s, const ordered_json& values, const char* key, const std::string& yes, const std::string& no) {
  const auto flag = routing::_pbf_bool(value_of(values, key));
  if (flag) s.where.push_back(*flag ? yes : no);
}

// A null counts as "no". A status text other than SIM, NO or NAO is matched by neither side of the
// flag.
std::string status_flag_no(const char* column) {
  return std::string("(") + column + " IS NULL OR " + column + " IN ('NO', 'NAO'))";
}

// The filter list (every condition of the request) and the parameters.
Statement filters(const SearchQuery& q) {
  Statement s;
  s.add(q.vigencia);
  // Bound even when no condition reads $2, because the kTypes prefix names both parameters and
  // each statement must supply them. Moving this add() would shift the numbers that kChild and the
  // regular conditions have written in.
  s.add(q.inicio);
  s.where.push_back("cd_vigencia = $1");
  routing::_add_team_scope(s.where, s.params, q.allowed_ines, "nu_ine");
  const ordered_json& v = q.values;
  const std::string correto = text_of(v, "pbf_correto");
  if (correto == "SIM") s.where.push_back(regular_cond());
  if (correto == "NAO" || correto == "NO") s.where.push_back(irregular_cond());
  // Each value goes to the database as it came, compared in its column's
  // type: the units' CNES columns are numbers, so "0012345" finds unit
  // 12345 and a value that is no number fails the search.
  const struct {
    const char* key;
    const char* column;
    const char* type;
  } equal[] = {{"sexo", "sexo", "text"},
               {"cnes_vinculo", "cnes_vinculo", "bigint"},
               {"prof_vinculo", "prof_vinculo", "text"},
               {"cnes_acomp", "cnes_acomp", "bigint"},
               {"prof_acomp", "prof_acomp", "text"},
               {"unidade_saude", "nu_cnes", "text"},
               {"equipe_saude", "nu_ine", "text"},
               {"ma_saude", "nu_micro_area", "text"}};
  // Only the value comes from the request and it travels as a parameter; column and cast come from
  // the fixed list. A first match on cnes_vinculo, without other parameters added before it, reads
  // "cnes_vinculo = $3::bigint".
  for (const auto& [key, column, type] : equal) {
    const std::string t = text_of(v, key);
    if (!t.empty()) s.where.push_back(std::string(column) + " = " + s.add(t) + "::" + type);
  }
  for (const char* key : {"cd_nis", "cd_cns", "cd_cpf"}) {
    const std::string t = text_of(v, key);
    if (t.empty()) continue;
    // Containment, so the array column's GIN index serves the lookup.
    s.where.push_back(std::string(key) + " @> ARRAY[" + s.add(ascii_digits(t)) + "::text]");
  }
  const std::string nome = common::strip(text_of(v, "cd_nome"));
  if (!text_of(v, "cd_nome").empty()) s.where.push_back("cd_nome ILIKE " + s.add("%" + nome + "%"));
  add_flag(s, v, "st_obrigatorio", "st_obrigatorio IS TRUE", "(st_obrigatorio IS NULL OR st_obrigatorio IS FALSE)");
  for (const char* key : {"st_acomp", "st_gestante", "st_prenatal", "st_vacina"})
    add_flag(s, v, key, std::string(key) + " = 'SIM'", status_flag_no(key));
  // The "no" side is the exact complement of kChild, so people without a birth date are listed as
  // not being children.
  add_flag(s, v, "crianca", kChild, "(cd_dt_nasc IS NULL OR cd_dt_nasc + INTERVAL '7 years' < $2::date)");
  add_flag(s, v, "identificado_no_pec", "co_cidadao_master IS NOT NULL", "co_cidadao_master IS NULL");
  const std::string global = common::strip(first_text(v, "search[value]", "search_value"));
  // One parameter serves the name and the three document arrays, so add() is called once and its
  // placeholder is repeated. Unnesting lets part of a number match, which @> cannot do, at the
  // price of not using the GIN indexes. The pieces in `any` begin with OR because they follow the
  // name test inside the same parentheses.
  if (!global.empty()) {
    const std::string g = s.add("%" + global + "%");
    std::string any;
    for (const char* col : {"cd_nis", "cd_cpf", "cd_cns"})
      any += " OR EXISTS (SELECT 1 FROM unnest(COALESCE(" + std::string(col) + ", '{}'::text[])) AS x WHERE x ILIKE " +
             g + ")";
    s.where.push_back("(cd_nome ILIKE " + g + any + ")");
  }
  return s;
}

// The request's column number only picks a name from this map, and the direction becomes one of
// two words, so request text never enters the SQL. A missing or unknown column sorts by name, and
// any direction but "desc" is ascending. A new entry must also be a column that row_columns
// returns, since the ORDER BY stands outside the subquery.
std::string order_clause(const ordered_json& values) {
  static const std::map<long long, std::string> columns = {
      {0, "pbf_regular"}, {1, "co_cidadao_master"}, {5, "cd_nome"},     {6, "cd_dt_nasc"},  {7, "idade"},
      {8, "sexo"},        {9, "st_obrigatorio"},    {10, "st_acomp"},   {11, "st_gestante"}, {12, "peso"},
      {13, "altura"},     {14, "st_vacina"},        {15, "dt_atualizacao"}};
  const std::string index = first_text(values, "order[0][column]", "order_column");
  const long long i = index.empty() ? 5 : _pbf_int(ordered_json(index), 5);
  const auto it = columns.find(i);
  const std::string column = it == columns.end() ? "cd_nome" : it->second;
  const std::string dir = common::casefold(first_text(values, "order[0][dir]", "order_dir")) == "desc" ? "DESC" : "ASC";
  const std::string nome = db::reader_order("cd_nome");
  if (column == "pbf_regular") return "pbf_regular " + dir + ", " + nome + " ASC";
  // NULLS LAST keeps missing values at the end in both directions, where PostgreSQL would put them
  // first for DESC. The id breaks ties, so rows with equal values keep their places between one
  // LIMIT/OFFSET page and the next.
  return (column == "cd_nome" ? nome : column) + " " + dir + " NULLS LAST, id_cd_beneficiario ASC";
}

// Arrays leave as jsonb and dates as text. Because sorting happens on this output, cd_dt_nasc and
// dt_atualizacao sort as text, which follows the calendar as long as the session prints dates year
// first. An empty sistema_acomp is shown as 'e-SUS APS' for followed people and as null for the
// rest. The regular_cond inside needs $2 bound.
std::string row_columns() {
  return "CASE WHEN " + regular_cond() +
         " THEN 'SIM' ELSE 'NO' END AS pbf_regular, id_cd_beneficiario, cd_vigencia, co_cidadao_master, "
         "to_jsonb(co_cidadao) AS co_cidadao, to_jsonb(cd_nis) AS cd_nis, to_jsonb(cd_cpf) AS cd_cpf, "
         "to_jsonb(cd_cns) AS cd_cns, to_jsonb(nis_no_pec) AS nis_no_pec, to_jsonb(cpf_no_pec) AS cpf_no_pec, "
         "to_jsonb(cns_no_pec) AS cns_no_pec, cd_nome, cd_dt_nasc::text AS cd_dt_nasc, idade, idade_calculada, sexo, "
         "st_obrigatorio, st_acomp, motivo_acomp, dt_acomp::text AS dt_acomp, tipo_ficha_origem, cnes_acomp_nome, "
         "prof_acomp, st_gestante, dt_dum::text AS dt_dum, st_prenatal, peso, altura, st_vacina, "
         "CASE WHEN NULLIF(sistema_acomp, '') IS NOT NULL THEN sistema_acomp WHEN st_acomp = 'SIM' THEN 'e-SUS APS' "
         "END AS sistema_acomp, dt_atualizacao::text AS dt_atualizacao";
}

// The leading CTE that types the two fixed parameters.
const char* kTypes = "WITH pbf_param_types AS (SELECT $1::text AS vigencia, $2::date AS inicio) ";

// Replaces each document list with one comma-separated string, so later steps see text. A column
// absent from the row is created by row[key] and also goes through _pbf_documentos.
void join_documents(db::Row& row) {
  for (const char* key : {"cd_nis", "cd_cpf", "cd_cns", "nis_no_pec", "cpf_no_pec", "cns_no_pec"}) {
    std::string joined;
    for (const auto& d : routing::_pbf_documentos(row[key])) joined += (joined.empty() ? "" : ",") + d;
    row[key] = joined;
  }
}

http::Response no_store(http::Response r) {
  r.header("Cache-Control", "no-store");
  return r;
}

// The order of the tests matters. co_cidadao_master comes first because its cell tells whether a
// code exists, not the code, so even a null prints a word. Floats without a point or exponent gain
// ".0", so a weight written as "70" becomes "70.0" while "70.5" stays. Text and the remaining
// numbers pass through formula_guarded.
std::string csv_cell(const std::string& key, const ordered_json& v) {
  if (key == "co_cidadao_master") return v.is_null() ? "NÃO" : "SIM";
  if (v.is_boolean()) return v.get<bool>() ? "SIM" : "NÃO";
  if (v.is_null()) return "";
  if (v.is_number_float()) {
    std::string t = common::csv_value_text(v);
    if (t.find_first_of(".eE") == std::string::npos) t += ".0";
    return t;
  }
  return common::formula_guarded(v.is_string() ? v.get<std::string>() : common::csv_value_text(v));
}

}  // namespace

// Runs up to three statements on one cursor: the period's count, the filtered count and the rows.
// An export skips both counts and the paging, so it returns each matching row and leaves total and
// filtered as SearchResult starts them. q.table is joined into the SQL as it stands and must
// arrive already quoted.
SearchResult consultar_pbf(const SearchQuery& q) {
  const Statement f = filters(q);
  Statement total;
  total.add(q.vigencia);
  total.add(q.inicio);
  total.where.push_back("cd_vigencia = $1");
  // The total takes the same team scope as the filtered list, so a user limited to some teams sees
  // a total of those teams and not of the whole period.
  routing::_add_team_scope(total.where, total.params, q.allowed_ines, "nu_ine");
  SearchResult out;
  db::cursor([&](db::Cursor& cur) {
    if (!q.export_csv) {
      cur.execute(std::string(kTypes) + "SELECT COUNT(*)::bigint AS count FROM " + q.table + " WHERE " + total.sql(),
                  total.params);
      out.total = _pbf_int(cur.fetchone().value_or(db::Row::object()).value("count", ordered_json(0)));
      cur.execute(std::string(kTypes) + "SELECT COUNT(*)::bigint AS count FROM " + q.table + " WHERE " + f.sql(), f.params);
      out.filtered = _pbf_int(cur.fetchone().value_or(db::Row::object()).value("count", ordered_json(0)));
    }
    // A copy, so that the paging values extend its parameters and not those of f. If f holds
    // three, LIMIT and OFFSET use $4 and $5. Each placeholder belongs to the value it was returned
    // for, so the numbering holds whichever add() runs first.
    Statement page = f;
    std::string sql = std::string(kTypes) + "SELECT * FROM (SELECT " + row_columns() + " FROM " + q.table + " WHERE " +
                      f.sql() + ") r ORDER BY " + order_clause(q.values);
    if (!q.export_csv) sql += " LIMIT " + page.add(q.length) + " OFFSET " + page.add(q.start);
    cur.execute(sql, page.params);
    out.rows = cur.fetchall();
  });
  for (auto& row : out.rows) join_documents(row);
  return out;
}

// Header and cells are both read from this one table, which keeps them aligned when a column is
// added or moved. Expects rows whose documents are already joined. The byte order mark lets
// spreadsheet programs recognise the text as UTF-8.
std::string pbf_search_csv(const db::Rows& rows) {
  static const std::pair<const char*, const char*> colunas[] = {
      {"pbf_regular", "Regular"},       {"co_cidadao_master", "Identificação no PEC"}, {"cd_nis", "NIS"},
      {"cd_cpf", "CPF"},                {"cd_cns", "CNS"},                              {"cd_nome", "Nome"},
      {"cd_dt_nasc", "Nascimento"},     {"idade", "Idade"},                             {"sexo", "Sexo"},
      {"st_obrigatorio", "Obrigatório"}, {"st_acomp", "Acompanhamento"},                {"st_gestante", "Gestante"},
      {"peso", "Peso"},                 {"altura", "Altura"},                           {"st_vacina", "Vacinação"},
      {"dt_atualizacao", "Atualização"}};
  common::CsvWriter w(common::CsvFormat{';', "\r\n"});
  w.bom();
  std::vector<std::string> header;
  for (const auto& c : colunas) header.push_back(c.second);
  w.text_row(header);
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    for (const auto& c : colunas) cells.push_back(csv_cell(c.first, row.value(c.first, ordered_json(nullptr))));
    w.text_row(cells);
  }
  return w.take();
}

namespace {

// What the professionals' card shows of a row: never the CPF, the CNS or the PEC codes.
db::Rows public_rows(const db::Rows& rows) {
  // A list of what may leave, so a column newly added to row_columns stays out of the public
  // answer until it is named here.
  static const char* const keys[] = {"id_cd_beneficiario", "cd_vigencia", "cd_nome",       "cd_nis",
                                     "cd_dt_nasc",         "sexo",        "pbf_regular",   "st_obrigatorio",
                                     "st_acomp",           "dt_acomp",    "motivo_acomp",  "cnes_acomp_nome",
                                     "peso",               "altura",      "st_vacina",     "st_gestante",
                                     "dt_dum",             "st_prenatal", "sistema_acomp", "dt_atualizacao"};
  db::Rows out;
  for (const auto& row : rows) {
    db::Row kept = ordered_json::object();
    for (const char* k : keys)
      if (row.contains(k)) kept[k] = row[k];
    out.push_back(std::move(kept));
  }
  return out;
}

// A period's rows are its own figures only once its last load ended (or
// when it was loaded before the stages kept their controls): a load that
// failed, was cut off or still runs left a part of them. Staff read the
// notice their page shows; the professionals' card is told in its own words:
// "being updated" only while the load is live, else that it did not end and
// must be run again.
std::optional<http::Response> unended_load_refusal(bool staff, const std::string& base, const std::string& vigencia) {
  const ordered_json carga = pbf_last_load_state(base, vigencia);
  // A state that is not an object means no load control was kept, and passes as success. An object
  // without a status yields an empty one, which is refused like a load that did not end.
  const std::string status = carga.is_object() ? carga.value("status", std::string()) : "success";
  if (status == "success") return std::nullopt;
  // carga is const, and operator[] on a const json does not add a missing key, so
  // pbf_last_load_state has to supply `aviso` with any status other than success.
  if (staff) return no_store(routing::_json(ordered_json{{"status", false}, {"message", carga["aviso"]}}, 409));
  const bool live = status == "running";
  return no_store(routing::_json(
      ordered_json{{"status", false},
                   {"codigo", live ? "dados_em_atualizacao" : "carga_nao_concluida"},
                   {"message", live ? PBF_PUBLICO_EM_ATUALIZACAO : PBF_PUBLICO_CARGA_NAO_CONCLUIDA}},
      409));
}

}  // namespace

// The steps depend on their order: the caller is identified first, a public request is cut down
// before its values are used, and access is settled before the table lookup, so a refused caller
// is not told whether the table exists. From there staff and public requests share the same query.
http::Response pbf_search(http::Request& request) {
  ordered_json values = routing::_request_values(request);
  // On this path the session is not read at all, so a signed-in user also gets the public checks
  // and the reduced card.
  const bool public_path = request.path.ends_with("/consulta_publica/search");
  ordered_json context;
  std::optional<common::HttpError> no_session;
  if (!public_path) {
    try {
      context = routing::_api_context(request);
    } catch (const common::HttpError& e) {
      if (e.status() != 401) throw;
      // The 401 is kept rather than thrown, because the request may still qualify as a public
      // lookup; other errors go straight on. If it does not qualify, this same error is thrown
      // below.
      no_session = e;
    }
  }
  const bool staff = context.is_object() && !context.empty();
  if (!staff) {
    // The staff list asked for without a session (one that ended) is refused
    // as such; only a request that names a NIS is a public lookup here.
    if (!_pbf_public_search_allowed(values)) {
      if (no_session) throw *no_session;
      return routing::_json(
          ordered_json{{"status", false}, {"message", "Informe um NIS e a vigência para consultar."}}, 400);
    }
    std::string nis = ascii_digits(text_of(values, "cd_nis"));
    if (nis.empty()) nis = ascii_digits(text_of(values, "nis"));
    // Rebuilding the values drops whatever else a public request sent: other filters, sorting,
    // paging, draw and export. It therefore gets the first 25 rows at most, as a bare list.
    values = ordered_json{{"base", value_of(values, "base")},
                          {"vigencia", value_of(values, "vigencia")},
                          {"codigo", common::cut(text_of(values, "codigo"), 16)},
                          {"cd_nis", nis}};
  }
  // Tests the same stripped texts that filters() will search with, before a query is built.
  if (common::search_too_long(common::strip(first_text(values, "search[value]", "search_value"))) ||
      common::search_too_long(common::strip(text_of(values, "cd_nome"))))
    return routing::_json(ordered_json{{"status", false}, {"message", common::BUSCA_LONGA}}, 400);
  const std::string vigencia = vigencia_digits(value_of(values, "vigencia"));
  if (vigencia.empty() || vigencia == "00000") return routing::_json(ordered_json{{"status", "isset"}});
  SearchQuery q;
  const std::string base = _pbf_base(context, value_of(values, "base"));
  if (staff) {
    _pbf_assert_module_allowed(context, base);
  } else {
    if (auto recusa = _pbf_recusa_link(base, text_of(values, "codigo"))) return *recusa;
    if (auto recusa = _pbf_liberar_consulta_publica(request, base, values)) return *recusa;
  }
  const std::string export_flag = common::casefold(text_of(values, "export_csv"));
  q.export_csv = staff && (export_flag == "1" || export_flag == "sim" || export_flag == "true");
  const std::string name = db::client_table_name("cd_beneficiario_pec", base);
  // The existence check takes the bare name, while q.table below holds the quoted one for use in
  // SQL.
  if (!db::table_exists(name))
    return routing::_json(ordered_json{{"status", false}, {"message", "Tabela PBF nao encontrada."}}, 404);
  try {
    q.inicio = _vigencia_dates(vigencia).inicio_iso;
  } catch (const std::invalid_argument&) {
    return routing::_json(ordered_json{{"status", "isset"}});
  }
  q.table = "public." + db::quote_ident(name);
  // Every digit of the period, as the rows are kept under: "2025-01-15"
  // names no period of six digits and finds nothing.
  q.vigencia = vigencia;
  q.values = values;
  q.allowed_ines = routing::_team_allowed_ines(context);
  const long long draw = _pbf_int(value_of(values, "draw"), 0);
  q.start = std::max(0LL, _pbf_int(value_of(values, "start"), 0));
  const std::string length_text = text_of(values, "length");
  q.length = length_text.empty() ? 25 : _pbf_int(ordered_json(length_text), 25);
  // A missing length, 0, -1 and 600 all become 25, while 500 is still accepted. An export ignores
  // the value.
  if (q.length <= 0 || q.length > 500) q.length = 25;
  SearchResult r;
  try {
    // The public card and the CSV have no place to say that a load is unfinished, so they are
    // refused. The staff list is answered anyway and reports the state in `carga` when it is
    // paged.
    if (!staff || q.export_csv)
      if (auto refusal = unended_load_refusal(staff, base, q.vigencia)) return *refusal;
    r = consultar_pbf(q);
  } catch (const std::exception& e) {
    http::pass_refusal(e);
    ordered_json body{{"status", false}, {"message", "Erro ao consultar lista nominal do PBF."}};
    const std::string shown = db::user_error_text(e, *quorvel::log::channel("pbf"), "Consulta nominal do PBF falhou");
    // Only staff see the error text; a public caller gets the general message alone.
    if (staff) body["debug"] = shown;
    return routing::_json(body);
  }
  // Done before a response is built, so both JSON forms below carry the reduced rows. The CSV
  // needs no such step because q.export_csv is set for staff only.
  if (!staff) r.rows = public_rows(r.rows);
  if (q.export_csv) {
    http::Response csv = http::Response::text(pbf_search_csv(r.rows));
    csv.header("Content-Type", "text/csv; charset=utf-8");
    csv.header("Content-Disposition", "attachment; filename=\"pbf-" + q.vigencia + ".csv\"");
    return no_store(std::move(csv));
  }
  // A positive draw marks a paging table's request, and sending it back lets the client match the
  // answer to its request. Without it the reply is the bare list, or "no_result" when no row
  // matched.
  if (draw > 0) {
    ordered_json page{{"draw", draw}, {"recordsTotal", r.total}, {"recordsFiltered", r.filtered}, {"data", r.rows}};
    // The staff list says where the period's last load stands: rows of a
    // load that did not end are not the period's own figures.
    if (staff) page["carga"] = pbf_last_load_state(base, q.vigencia);
    return routing::_json(page);
  }
  if (r.rows.empty()) return no_store(routing::_json(ordered_json{{"status", "no_result"}}));
  return no_store(routing::_json(ordered_json(r.rows)));
}

}  // namespace quorvel::pbf
