// Reading the published integral follow-up generation.
#include "indicators/integral/reading.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "common/text.hpp"
#include "db/identifiers.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/integral/lifecycle.hpp"
#include "indicators/nominal/person_key.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// Serves the published generation of a report as a dashboard, a paged nominal list and a plan for
// a CSV export. The three entry points follow one path: make sure the table exists, normalize the
// report key, look up the published generation, then build a SqlFilter from generation,
// quadrimestre and allowed teams. The person rule and the request's own filters are added to that
// filter, and its text and parameters travel together into each statement. Without a published
// generation, the dashboard and the list return empty results of the usual shape, and the export
// gets a condition that matches nothing.
ordered_json empty_searchable() {
  return {{"nu_cnes_no_unidade_saude", ordered_json::object()},
          {"nu_ine_no_equipe", ordered_json::object()},
          {"nu_micro_area", ordered_json::array()},
          {"quadrimestres_vinculo", ordered_json::array()}};
}

// Each status gets its key even at zero, so the dashboard can add to these entries without testing
// for them.
ordered_json zero_situations() {
  ordered_json out = ordered_json::object();
  for (auto s : PRACTICE_STATUSES) out[std::string(s)] = 0;
  return out;
}

// "COUNT(*) FILTER (WHERE status_a = 'alcancado')::INTEGER AS a_alcancado", ...
std::string status_counts(const IntegralPractices& practices) {
  // The text begins with a comma, so it must follow a first select item. The alias is the practice
  // key, an underscore and the status, for example a_alcancado; the readers of the counts build
  // the same name, and a change here has to be made there too.
  std::string out;
  for (const auto& [key, label] : practices)
    for (auto s : PRACTICE_STATUSES)
      out += ", COUNT(*) FILTER (WHERE " + db::quote_ident("status_" + key) + " = '" + std::string(s) + "')::INTEGER AS " +
             db::quote_ident(key + "_" + std::string(s));
  return out;
}

// A missing or non-numeric column reads as 0, which also covers the empty row that fetch_counts
// returns when nothing was fetched.
int count_of(const ordered_json& row, const std::string& alias) {
  auto it = row.find(alias);
  return it != row.end() && it->is_number() ? it->get<int>() : 0;
}

// This form of the name goes to the person rule, while the result of table_sql is what the FROM
// clauses take. The two are not interchangeable in the calls below.
std::string table_plain(const std::string& report, const std::string& base) {
  return integral_data_table_name(report, base);
}

std::string table_sql(const std::string& report, const std::string& base) { return integral_data_table(report, base); }

db::Row fetch_counts(db::Cursor& cur, const std::string& select, const std::string& table, const SqlFilter& filter) {
  // The filter's "$?" markers are numbered only once the statement is complete, so their order in
  // the text has to match the order of the parameters.
  cur.execute(numbered("SELECT " + select + " FROM " + table + " " + filter.where_sql()), filter.params());
  auto row = cur.fetchone();
  return row ? *row : db::Row::object();
}

SqlFilter generation_filter(const std::string& generation_id, const std::string& quadrimestre) {
  SqlFilter f;
  f.add("generation_id = $?", {generation_id});
  f.add("quadrimestre = $?", {quadrimestre});
  // The published flag is tested on the rows as well, not just when the generation is looked up.
  f.add("published = TRUE");
  return f;
}

// The order columns are passed on as the rule's preference among rows of the same person, so they
// have to suit the report; integral_nominal_order supplies them.
void add_person_rule(SqlFilter& filter, const std::string& table_name, const std::vector<std::string>& order) {
  NominalUniqueOptions options;
  options.order_columns = order;
  append_nominal_unique_filter(filter, table_name, options);
}

std::string lowered_trim(const ordered_json& value) {
  return common::casefold(common::strip(value.is_null() ? std::string() : common::to_text(value)));
}

// A missing name, a null and an empty text all count as not given. The pointer leads into input,
// so it is valid only while input lives unchanged.
const ordered_json* request_value(const ordered_json& input, const char* name) {
  auto it = input.find(name);
  if (it == input.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) return nullptr;
  return &*it;
}

[[noreturn]] void invalid_integer(const char* name) {
  throw NominalParamError(std::string("Valor inteiro inválido em ") + name + ".");
}

// The fallback applies only to a value that is not given; a given value that yields no whole
// number throws NominalParamError with the field's name.
std::int64_t request_integer(const ordered_json& input, const char* name, std::int64_t fallback) {
  const ordered_json* value = request_value(input, name);
  if (!value) return fallback;
  auto n = common::saturated_whole_number(*value);
  if (!n) invalid_integer(name);
  return *n;
}

// The decimal digits of the whole number a value gives, of any size: an
// integer as it is, a finite fraction cut toward zero, a text of digits
// without its blanks, "+" and leading zeros; none for anything else.
std::optional<std::string> whole_number_digits(const ordered_json& value) {
  if (auto n = common::whole_number(value)) return std::to_string(*n);
  // This branch is for unsigned integers that the signed conversion above did not take; dump
  // writes their digits exactly.
  if (value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // The largest finite double has 309 digits before the point, so 400 characters hold any value
    // with its sign. Truncating first matters because "%.0f" alone would round 2.7 up to 3.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", std::trunc(d));
    return buf;
  }
  if (!value.is_string() || !common::integer_text(value.get_ref<const std::string&>())) return std::nullopt;
  const std::string text = common::strip(value.get_ref<const std::string&>());
  const bool negative = text[0] == '-';
  const std::size_t sign = text[0] == '-' || text[0] == '+' ? 1 : 0;
  // Leading zeros are skipped after the sign: "+007" gives "7" and "-012" gives "-12". When
  // nothing but zeros follows, the answer is "0" without a sign, so "-0" also gives "0".
  const std::size_t first = text.find_first_not_of('0', sign);
  if (first == std::string::npos) return "0";
  return (negative ? "-" : "") + text.substr(first);
}

// A formData that is missing or not an object becomes an empty object, so callers can read fields
// from it without a type check.
ordered_json request_form(const ordered_json& input) {
  auto it = input.find("formData");
  return it != input.end() && it->is_object() ? *it : ordered_json::object();
}

// An empty total gives 0 and avoids the division. Otherwise the value is rounded to two decimals
// by printing it and reading it back: 1 of 3 gives 33.33.
ordered_json percent(int done, int total) {
  if (total <= 0) return 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(done) / total * 100.0);
  return std::strtod(buf, nullptr);
}

}  // namespace

// The keys are the same as in the result of get_integral_dashboard, so a reader needs no special
// case; a key added to one has to be added to the other.
ordered_json integral_empty_dashboard(const std::string& report, const std::string& quadrimestre,
                                      const ordered_json& controle) {
  return {{"status", true},
          {"report", report},
          {"quadrimestre", quadrimestre},
          {"data_referencia", nullptr},
          {"generation", nullptr},
          {"controle_atualizacao", controle},
          {"total_rows", 0},
          {"total_considerados", 0},
          {"total_nao_considerados", 0},
          {"situacoes", zero_situations()},
          {"praticas", ordered_json::array()},
          {"searchable", empty_searchable()}};
}

// Blank codes are left out. When no code remains, no condition is added and the filter spans all
// teams. The codes go in as one array parameter, so the statement text does not depend on how many
// there are.
void integral_allowed_filter(SqlFilter& filter, const std::vector<std::string>& allowed_equipes) {
  std::vector<std::string> codes;
  for (const auto& c : allowed_equipes)
    if (!common::strip(c).empty()) codes.push_back(c);
  if (!codes.empty()) filter.add("nu_ine = ANY($?::TEXT[])", {pg_text_array(codes)});
}

std::vector<std::string> integral_nominal_order(const std::string& report) {
  // The report is compared as it stands, so pass the normalized key. For pregnancies the latest
  // dt_dum comes first; other reports put the latest cut-off first. In both, order_by settles what
  // is still equal.
  if (report == C3_INTEGRAL_REPORT || report == "r3_acompanhamento_integral")
    return {"dt_dum DESC NULLS LAST", "fim_gestacao_estimado ASC", "order_by DESC"};
  return {"data_corte DESC NULLS LAST", "order_by DESC"};
}

ordered_json integral_searchable(db::Cursor& cur, const std::string& table, const std::string& generation_id,
                                 const std::string& quadrimestre, std::optional<bool> eligibility,
                                 const std::vector<std::string>& allowed_equipes) {
  SqlFilter base = generation_filter(generation_id, quadrimestre);
  // Without a value no condition is added, and the choices come from considered and not considered
  // rows alike.
  if (eligibility) base.add(std::string("elegivel_indicador IS ") + (*eligibility ? "TRUE" : "FALSE"));
  integral_allowed_filter(base, allowed_equipes);
  auto read = [&](const std::string& columns, const std::string& code, const std::string& order) {
    // Each query works on its own copy of the base filter; adding to the shared one would pile up
    // the non-empty tests of all four columns.
    SqlFilter f = base;
    f.add("NULLIF(" + code + ", '') IS NOT NULL");
    cur.execute(numbered("SELECT DISTINCT " + columns + " FROM " + table + " " + f.where_sql() + " ORDER BY " + order),
                f.params());
    return cur.fetchall();
  };
  ordered_json out = empty_searchable();
  // ordered_json keeps insertion order, so the ORDER BY also fixes the order of the keys: by team
  // name, with unnamed teams last.
  for (const auto& r : read("nu_ine, no_equipe", "nu_ine", "no_equipe NULLS LAST, nu_ine"))
    out["nu_ine_no_equipe"][common::to_text(r["nu_ine"])] = r["no_equipe"];
  for (const auto& r : read("nu_cnes, no_unidade_saude", "nu_cnes", "no_unidade_saude NULLS LAST, nu_cnes"))
    out["nu_cnes_no_unidade_saude"][common::to_text(r["nu_cnes"])] = r["no_unidade_saude"];
  for (const auto& r : read("nu_micro_area", "nu_micro_area", "nu_micro_area")) out["nu_micro_area"].push_back(r["nu_micro_area"]);
  for (const auto& r : read("quadrimestre_vinculo", "quadrimestre_vinculo", "quadrimestre_vinculo"))
    out["quadrimestres_vinculo"].push_back(r["quadrimestre_vinculo"]);
  return out;
}

ordered_json integral_practice_summary(db::Cursor& cur, const std::string& table, const SqlFilter& filter,
                                       const IntegralPractices& practices) {
  // One statement counts all practices over the same filtered rows, so every item shares the same
  // total.
  const db::Row row = fetch_counts(cur, "COUNT(*)::INTEGER AS total" + status_counts(practices), table, filter);
  const int total = count_of(row, "total");
  ordered_json items = ordered_json::array();
  for (const auto& [key, label] : practices) {
    ordered_json item = {{"key", key}, {"label", label}};
    for (auto s : PRACTICE_STATUSES) item[std::string(s)] = count_of(row, key + "_" + std::string(s));
    // An exempt practice counts as fulfilled. With 40 rows, 18 achieved and 2 exempt, cumpridos is
    // 20, nao_cumpridos 20 and percentual 50. The unfulfilled number is what remains of the total,
    // so it also takes in rows whose status is null.
    const int done = item[std::string(STATUS_ACHIEVED)].get<int>() + item[std::string(STATUS_EXEMPT)].get<int>();
    item["cumpridos"] = done;
    item["nao_cumpridos"] = std::max(0, total - done);
    item["dispensadas"] = item[std::string(STATUS_EXEMPT)];
    item["total"] = total;
    item["percentual"] = percent(done, total);
    items.push_back(item);
  }
  return {{"total", total}, {"items", items}};
}

ordered_json get_integral_dashboard(db::Cursor& cur, const std::string& base, const ordered_json& report,
                                    const std::string& quadrimestre, const ordered_json& controle,
                                    const std::vector<std::string>& allowed_equipes) {
  // This comes before the lookups and counts, which read the integral tables.
  ensure_integral_table(cur, base, report);
  const std::string key = normalize_integral_report(report);
  const auto generation = published_integral_generation(cur, base, key, quadrimestre);
  if (!generation) return integral_empty_dashboard(key, quadrimestre, controle);
  const IntegralPractices& practices = integral_practices(key);
  const std::string generation_id = common::to_text((*generation)["generation_id"]);
  SqlFilter filter = generation_filter(generation_id, quadrimestre);
  integral_allowed_filter(filter, allowed_equipes);
  // The person rule is added after the generation and team conditions, and the totals below are
  // counted under it.
  add_person_rule(filter, table_plain(key, base), integral_nominal_order(key));
  // A row whose elegivel_indicador is null is in total_rows but in neither of the two other
  // totals, because FILTER takes only rows where the condition is true.
  const db::Row row = fetch_counts(cur,
                                   "COUNT(*)::INTEGER AS total_rows, "
                                   "COUNT(*) FILTER (WHERE elegivel_indicador)::INTEGER AS total_considerados, "
                                   "COUNT(*) FILTER (WHERE NOT elegivel_indicador)::INTEGER AS total_nao_considerados" +
                                       status_counts(practices),
                                   table_sql(key, base), filter);
  ordered_json praticas = ordered_json::array();
  ordered_json situacoes = zero_situations();
  for (const auto& [letter, label] : practices) {
    ordered_json entry = {{"key", letter}, {"label", label}};
    for (auto s : PRACTICE_STATUSES) {
      const int n = count_of(row, letter + "_" + std::string(s));
      entry[std::string(s)] = n;
      // situacoes adds up statuses over all practices, not persons: 10 rows with 3 practices can
      // give a sum of up to 30, above total_rows.
      situacoes[std::string(s)] = situacoes[std::string(s)].get<int>() + n;
    }
    praticas.push_back(entry);
  }
  const ordered_json corte = generation->value("data_corte", ordered_json());
  return {{"status", true},
          {"report", key},
          {"quadrimestre", quadrimestre},
          {"data_referencia", corte.is_null() ? ordered_json() : ordered_json(common::to_text(corte).substr(0, 10))},
          {"generation", *generation},
          {"controle_atualizacao", controle},
          {"total_rows", count_of(row, "total_rows")},
          {"total_considerados", count_of(row, "total_considerados")},
          {"total_nao_considerados", count_of(row, "total_nao_considerados")},
          {"situacoes", situacoes},
          {"praticas", praticas},
          {"searchable", integral_searchable(cur, table_sql(key, base), generation_id, quadrimestre, std::nullopt,
                                             allowed_equipes)}};
}

std::optional<bool> integral_eligibility(const ordered_json& form) {
  const std::string value = lowered_trim(form.value("elegibilidadeForm", ordered_json()));
  if (value == "nao_considerados") return false;
  if (value == "todos") return std::nullopt;
  return true;
}

std::string integral_search_text(const ordered_json& input_data) {
  std::string text = nominal_search_text(input_data.value("search_value", ordered_json()));
  auto search = input_data.find("search");
  // The nested search.value is read only when the flat search_value gives no text, so the flat one
  // wins when both are sent.
  if (text.empty() && search != input_data.end() && search->is_object())
    text = nominal_search_text(search->value("value", ordered_json()));
  return text;
}

void apply_integral_nominal_filters(SqlFilter& filter, const ordered_json& input_data, const IntegralPractices& practices,
                                    bool include_search, const std::string& table_name,
                                    const std::vector<std::string>& nominal_order) {
  const ordered_json form = request_form(input_data);
  for (const auto& [field, column] : std::vector<std::pair<const char*, const char*>>{
           {"unidadeForm", "nu_cnes"}, {"equipeForm", "nu_ine"}, {"microareaForm", "nu_micro_area"},
           {"quadrimestreVinculoForm", "quadrimestre_vinculo"}}) {
    auto it = form.find(field);
    // Empty fields set no condition. The column names come from the fixed list above, and the
    // request supplies only the parameter.
    if (it == form.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) continue;
    filter.add(std::string(column) + " = $?", {db::Param::from_json(*it)});
  }
  // The person rule goes in after the unit, team, micro-area and link filters and before the
  // status, practice and search conditions. An empty table name leaves it out.
  if (!table_name.empty()) add_person_rule(filter, table_name, nominal_order);

  std::string status = lowered_trim(form.value("statusForm", ordered_json()));
  // The form's status has priority, and status_filter is read only when that is empty. A word that
  // is not a known status is ignored, not rejected.
  if (status.empty()) status = lowered_trim(input_data.value("status_filter", ordered_json()));
  if (valid_practice_status(status)) {
    std::string any;
    db::Params values;
    // A row passes when at least one practice has the status. The value is added once per
    // practice, because each "$?" takes its own parameter.
    for (const auto& [key, label] : practices) {
      any += (any.empty() ? "" : " OR ") + db::quote_ident("status_" + key) + " = $?";
      values.emplace_back(status);
    }
    filter.add("(" + any + ")", values);
  }

  auto pf = input_data.find("practice_filter");
  if (pf != input_data.end() && pf->is_object()) {
    const std::string key = lowered_trim(pf->value("key", ordered_json()));
    const std::string wanted = lowered_trim(pf->value("status", ordered_json()));
    const bool known = std::any_of(practices.begin(), practices.end(), [&](const auto& p) { return p.first == key; });
    // The key becomes part of a column name, so it must match one of the report's practices; an
    // unknown key sets no filter.
    if (known) {
      const std::string column = db::quote_ident("status_" + key);
      // "cumprido" covers achieved and exempt, the same pair that integral_practice_summary adds
      // up. A null status matches neither this test nor the NOT IN below, since SQL comparisons
      // with null are not true.
      if (wanted == "cumprido") filter.add(column + " IN ($?, $?)", {"alcancado", "dispensado"});
      else if (wanted == "nao_cumprido") filter.add(column + " NOT IN ($?, $?)", {"alcancado", "dispensado"});
      else if (valid_practice_status(wanted)) filter.add(column + " = $?", {wanted});
    }
  }

  if (include_search) {
    const std::string text = integral_search_text(input_data);
    if (!text.empty())
      add_search(filter, {"no_cidadao", "nu_cpf_cidadao", "nu_cns_cidadao", "no_equipe", "no_unidade_saude",
                          "nu_micro_area", "motivo_inelegibilidade", "acoes_sugeridas::TEXT"},
                 text);
  }
}

IntegralPaging integral_paging(const ordered_json& input_data) {
  IntegralPaging p;
  if (const ordered_json* draw = request_value(input_data, "draw")) {
    // draw is kept as digits because it may be larger than a 64-bit integer; start and length go
    // through request_integer instead.
    auto digits = whole_number_digits(*draw);
    if (!digits) invalid_integer("draw");
    p.draw = std::move(*digits);
  }
  p.start = std::max<std::int64_t>(0, request_integer(input_data, "start", 0));
  p.length = request_integer(input_data, "length", 25);
  // A length of 0 or -1 becomes 25, and 1000 is cut to 500, so a request cannot ask for an
  // unlimited page. A negative start was already raised to 0.
  if (p.length <= 0) p.length = 25;
  p.length = std::min<std::int64_t>(p.length, 500);
  return p;
}

ordered_json integral_draw_value(const std::string& digits) {
  const char* begin = digits.data();
  const char* end = begin + digits.size();
  std::int64_t signed_value = 0;
  // The ptr == end test makes sure the whole text was read, as from_chars stops quietly at the
  // first character that does not fit. Signed comes first, then unsigned: 18446744073709551615
  // still fits the second, while 18446744073709551616 ends as a double and loses exact digits.
  if (auto [ptr, ec] = std::from_chars(begin, end, signed_value); ec == std::errc() && ptr == end) return signed_value;
  std::uint64_t unsigned_value = 0;
  if (auto [ptr, ec] = std::from_chars(begin, end, unsigned_value); ec == std::errc() && ptr == end)
    return unsigned_value;
  return std::strtod(digits.c_str(), nullptr);
}

std::string integral_draw_as_read(std::string body, const std::string& digits) {
  static constexpr std::string_view head = "{\"draw\":";
  // This works only on a compact body whose first key is draw, which is why get_integral_nominal
  // puts that key first. Any other body is returned unchanged.
  if (body.compare(0, head.size(), head) != 0) return body;
  // The old number ends at the next comma or closing brace, so 1.8446744073709552e+19 can be
  // replaced by the digits that were sent.
  const std::size_t end = body.find_first_of(",}", head.size());
  if (end == std::string::npos) return body;
  return body.replace(head.size(), end - head.size(), digits);
}

ordered_json get_integral_nominal(db::Cursor& cur, const std::string& base, const ordered_json& report,
                                  const std::string& quadrimestre, const ordered_json& input_data,
                                  const std::vector<std::string>& allowed_equipes) {
  // Paging is read before the database is touched, so a bad integer throws without running a
  // statement.
  const auto [draw_digits, start, length] = integral_paging(input_data);
  const ordered_json draw = integral_draw_value(draw_digits);
  ensure_integral_table(cur, base, report);
  const std::string key = normalize_integral_report(report);
  const IntegralPractices& practices = integral_practices(key);
  const auto generation = published_integral_generation(cur, base, key, quadrimestre);
  if (!generation)
    return {{"draw", draw},
            {"recordsTotal", 0},
            {"recordsFiltered", 0},
            {"data", ordered_json::array()},
            {"practice_summary", {{"total", 0}, {"items", ordered_json::array()}}},
            {"searchable", empty_searchable()},
            {"data_referencia", nullptr},
            {"generation", nullptr}};
  const ordered_json form = request_form(input_data);
  const std::optional<bool> eligibility = integral_eligibility(form);
  const std::string generation_id = common::to_text((*generation)["generation_id"]);
  const std::string table = table_sql(key, base);
  const std::string plain = table_plain(key, base);
  const auto order = integral_nominal_order(key);
  SqlFilter base_filter = generation_filter(generation_id, quadrimestre);
  integral_allowed_filter(base_filter, allowed_equipes);
  // The copy is taken before the person rule is added, because each filter gets that rule
  // separately: base_filter right after the team scope, filtered after the form's filters. Copying
  // later would put the rule into filtered twice.
  SqlFilter filtered = base_filter;
  add_person_rule(base_filter, plain, order);
  apply_integral_nominal_filters(filtered, input_data, practices, true, plain, order);
  if (eligibility) {
    const std::string condition = std::string("elegivel_indicador IS ") + (*eligibility ? "TRUE" : "FALSE");
    // Eligibility narrows both filters, so recordsTotal also counts only the chosen group, not the
    // whole generation.
    base_filter.add(condition);
    filtered.add(condition);
  }
  const std::int64_t total = count_rows(cur, "SELECT id FROM " + table + " " + base_filter.where_sql(), base_filter.params());
  const std::string rows_sql = "SELECT * FROM " + table + " " + filtered.where_sql();
  // The count and the page use the same text and parameters, so recordsFiltered describes exactly
  // the list being paged.
  const std::int64_t filtered_total = count_rows(cur, rows_sql, filtered.params());

  long long index = 1;
  bool descending = false;
  auto order_request = input_data.find("order");
  if (order_request != input_data.end() && order_request->is_array() && !order_request->empty() &&
      (*order_request)[0].is_object()) {
    const ordered_json& first = (*order_request)[0];
    const ordered_json column = first.value("column", ordered_json(1));
    // A column that is not a whole number falls back to 1, the person's name. Only the first entry
    // of the order list is used.
    index = common::whole_number(column).value_or(1);
    descending = lowered_trim(first.value("dir", ordered_json())) == "desc";
  }
  const bool child = key == C2_INTEGRAL_REPORT || key.rfind("r2_", 0) == 0;
  const std::vector<std::string> columns = {"quadrimestre_vinculo", "no_cidadao", child ? "dt_nascimento" : "dt_dum",
                                            "no_equipe", "nu_micro_area", "no_unidade_saude", "total_alcancadas",
                                            "total_ainda_possiveis", "total_prazo_perdido", "percentual"};
  // The request picks a position, not a name: 2 sorts by dt_nascimento for children and by dt_dum
  // for pregnancies, and anything outside 0 to 9 sorts by no_cidadao.
  SortChoice sort{index >= 0 && index < 10 ? columns[static_cast<std::size_t>(index)] : "no_cidadao", descending};
  db::Rows rows = page_rows(cur, rows_sql, filtered.params(), sort, length, start);
  ordered_json data = ordered_json::array();
  for (auto& r : rows) data.push_back(std::move(r));
  const ordered_json corte = generation->value("data_corte", ordered_json());
  return {{"draw", draw},
          {"recordsTotal", total},
          {"recordsFiltered", filtered_total},
          {"data", data},
          {"practice_summary", integral_practice_summary(cur, table, filtered, practices)},
          {"searchable", integral_searchable(cur, table, generation_id, quadrimestre, eligibility, allowed_equipes)},
          {"data_referencia", corte.is_null() ? ordered_json() : ordered_json(common::to_text(corte).substr(0, 10))},
          {"generation", *generation}};
}

IntegralCsvPlan prepare_integral_csv(db::Cursor& cur, const std::string& base, const ordered_json& report,
                                     const std::string& quadrimestre, const ordered_json& input_data,
                                     const std::vector<std::string>& allowed_equipes) {
  ensure_integral_table(cur, base, report);
  const std::string key = normalize_integral_report(report);
  const IntegralPractices& practices = integral_practices(key);
  const auto generation = published_integral_generation(cur, base, key, quadrimestre);
  ordered_json practice_pairs = ordered_json::array();
  for (const auto& [letter, label] : practices) practice_pairs.push_back({letter, label});
  IntegralCsvPlan plan;
  plan.meta = {{"report", key}, {"quadrimestre", quadrimestre}, {"practices", practice_pairs},
               {"data_referencia", nullptr}, {"generation", nullptr}};
  SqlFilter filter;
  if (!generation) {
    // The constant FALSE keeps the statement valid while it returns no rows, so an export without
    // a generation still has its columns.
    filter.add("FALSE");
  } else {
    const std::string generation_id = common::to_text((*generation)["generation_id"]);
    filter = generation_filter(generation_id, quadrimestre);
    integral_allowed_filter(filter, allowed_equipes);
    // These are the filters of the nominal list, with the same person rule and search, so the
    // export holds the rows of that list without paging.
    apply_integral_nominal_filters(filter, input_data, practices, true, table_plain(key, base),
                                   integral_nominal_order(key));
    if (auto eligibility = integral_eligibility(request_form(input_data)))
      filter.add(std::string("elegivel_indicador IS ") + (*eligibility ? "TRUE" : "FALSE"));
    const ordered_json corte = generation->value("data_corte", ordered_json());
    plan.meta["data_referencia"] = corte.is_null() ? ordered_json() : ordered_json(common::to_text(corte).substr(0, 10));
    plan.meta["generation"] = *generation;
  }
  plan.table = table_sql(key, base);
  plan.where_sql = filter.where_sql();
  plan.row_sql = "SELECT * FROM " + plan.table + " " + plan.where_sql;
  // where_sql and params belong together; changing one without the other breaks the match between
  // markers and values.
  plan.params = filter.params();
  return plan;
}

std::vector<std::string> narrow_integral_csv(db::Cursor& cur, IntegralCsvPlan& plan, const std::vector<std::string>& fields) {
  const std::set<std::string> wanted(fields.begin(), fields.end());
  // The column names and types are read from the PostgreSQL catalog. attnum > 0 leaves out system
  // columns, and attisdropped those that were removed from the table.
  cur.execute("SELECT attname::TEXT AS name, atttypid IN ('json'::REGTYPE, 'jsonb'::REGTYPE) AS json"
              " FROM pg_attribute WHERE attrelid = $1::REGCLASS AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
              {plan.table});
  std::string columns;
  std::vector<std::string> as_text;
  for (const auto& r : cur.fetchall()) {
    const std::string name = r["name"].get<std::string>();
    // Only columns that exist and were asked for are kept. They come out in table order, not in
    // the order of fields, and unknown names are passed over.
    if (!wanted.count(name)) continue;
    const std::string quoted = db::quote_ident(name);
    columns += (columns.empty() ? "" : ", ") + quoted;
    if (r["json"].get<bool>()) {
      // A JSON column is selected as text under its own name, and that name is returned so the
      // caller knows which values arrive as text.
      columns += "::TEXT AS " + quoted;
      as_text.push_back(name);
    }
  }
  // If no requested field exists in the table, row_sql stays as prepared and selects every column.
  // The condition and parameters are left alone in either case.
  if (!columns.empty()) plan.row_sql = "SELECT " + columns + " FROM " + plan.table + " " + plan.where_sql;
  return as_text;
}

}  // namespace quorvel::indicators
