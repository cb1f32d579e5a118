/*
 * Composes the SQL that a view definition describes and shapes the rows into JSON for totals,
 * breakdowns, the paged list, one record's detail, map points and filter options. Apart from the
 * detail, a query starts from _base_where, whose result carries the condition, its parameters and
 * the join aliases it needs; the aliases of the selected expressions are added before _from_clause
 * builds the joins. Parameters are positional, so they must be appended in the order in which
 * their %s marks appear in the text. Dimensions made of flags are counted with one FILTER per
 * option, the others by grouping on their expression. No state is kept between calls.
 */
#include "analytics/queries.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "platform/json.hpp"

namespace quorvel::analytics {

namespace {

// Joins two alias lists without removing repeats, so _from_clause has to accept an alias that is
// listed more than once.
Aliases plus(Aliases a, const Aliases& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string label_text(const json& v) {
  if (v.is_null()) return NAO_INFORMADO;
  return v.is_string() ? v.get<std::string>() : common::to_text(v);
}

// Compares the row key rather than the view's name, so a view defined with the same pk as
// "visitas" would also count as one.
bool is_visitas(const ViewDef& def) { return def.pk == VIEW_DEFS().find("visitas")->pk; }

// The figure of every option of some flag dimensions over the records that
// pass `w`, from one one-row statement: `metric` FILTER (WHERE the option's
// column is 1), per dimension in the order given and per option in catalogue
// order.
std::vector<std::vector<long long>> flag_totals(Runner& cur, const ViewDef& def,
                                                const std::vector<const Dimension*>& dims, const Where& w,
                                                const std::string& metric) {
  // Columns are named by position, so f1_0 is the first option of the second dimension. The same
  // two indexes read the values back below, and both loops must keep the same numbering.
  std::vector<std::vector<long long>> out(dims.size());
  std::string select;
  for (std::size_t i = 0; i < dims.size(); ++i)
    for (std::size_t j = 0; j < dims[i]->options.size(); ++j)
      select += (select.empty() ? "" : ", ") + metric + " FILTER (WHERE " + def.alias + "." +
                dims[i]->options[j].second + " = 1) AS f" + std::to_string(i) + "_" + std::to_string(j);
  // Without options the select list would be empty and the statement pointless; the caller still
  // gets one empty list per dimension.
  if (select.empty()) return out;
  const auto rows = _rows(cur, "SELECT " + select + "\nFROM " + _from_clause(def, w.needs) + "\nWHERE " + w.sql, w.params);
  const json row = rows.empty() ? json::object() : rows.front();
  for (std::size_t i = 0; i < dims.size(); ++i)
    for (std::size_t j = 0; j < dims[i]->options.size(); ++j) {
      const std::string col = "f" + std::to_string(i) + "_" + std::to_string(j);
      out[i].push_back(whole(row.contains(col) ? row[col] : json()));
    }
  return out;
}

// The filters without the entry of `dim_key`: a dimension's own choice does
// not narrow its options.
Filters other_filters(const Filters& filters, const std::string& dim_key) {
  // Drops every entry with that key, not just the first, and keeps the order of the rest.
  Filters others;
  for (const auto& f : filters)
    if (f.first != dim_key) others.push_back(f);
  return others;
}

// One option per flag of the dimension, in catalogue order, each counted as
// the records that choosing it finds.
json flag_options(const std::vector<FlagOption>& options, const std::vector<long long>& totals) {
  json out = json::array();
  for (std::size_t i = 0; i < options.size(); ++i)
    out.push_back({{"label", options[i].first}, {"total", i < totals.size() ? totals[i] : 0}});
  return out;
}

// The tie-break that ends every list order of a view: its row key (the
// record's key and the key parts of the joins among `joined`), each term in
// `direction`, so that a page boundary never falls between equal rows.
std::string row_key_order(const ViewDef& def, const Aliases& joined, const std::string& direction) {
  // A key part is added only when all the joins it needs are present, either in `joined` or among
  // the view's required ones. Naming a part of an absent join would make the statement fail, so
  // callers must pass the same aliases they give to _from_clause.
  std::string out = def.pk + " " + direction;
  const auto made = [&](const std::string& alias) {
    return std::find(joined.begin(), joined.end(), alias) != joined.end() ||
           std::find(def.requires_.begin(), def.requires_.end(), alias) != def.requires_.end();
  };
  for (const auto& part : def.key_parts)
    if (std::all_of(part.needs.begin(), part.needs.end(), made)) out += ", " + part.sql + " " + direction;
  return out;
}

}  // namespace

// Builds the list statement without LIMIT, which nominal() appends. The joins cover the condition
// and every listed column, and st.where and st.from are returned too so that the count can run
// over exactly the same rows.
NominalStatement _nominal_statement(const ViewDef& def, const Period& period, const Filters& filters,
                                    const std::string& search, const std::string& sort, const std::string& direction) {
  NominalStatement st;
  st.where = _base_where(def, period, filters, search);
  Aliases needs = st.where.needs;
  for (const auto& c : def.nominal) needs = plus(needs, c.needs);
  st.from = _from_clause(def, needs);
  std::string order = def.nominal_order;
  std::string key_direction = "DESC";  // the views' own orders show the newest first
  const std::string key = common::strip(sort);
  if (!key.empty()) {
    // The requested sort is only compared with the catalogue's column keys, and the SQL comes from
    // the matching column, so request text does not enter the statement. An unknown key leaves the
    // view's own order, and a direction other than "asc" in any letter case means DESC.
    std::string dir = direction;
    std::transform(dir.begin(), dir.end(), dir.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& c : def.nominal)
      if (c.key == key) {
        key_direction = dir == "asc" ? "ASC" : "DESC";
        order = "(" + c.sql + ") " + key_direction;
        break;
      }
  }
  // The tie-break follows the chosen direction, so flipping the sort also reverses the rows that
  // share a value.
  order += ", " + row_key_order(def, needs, key_direction);
  std::string select;
  for (std::size_t i = 0; i < def.nominal.size(); ++i)
    select += (i ? ",\n       " : "") + ("(" + def.nominal[i].sql + ") AS " + def.nominal[i].key);
  st.sql = "SELECT " + def.pk + " AS __id,\n       " + select + "\nFROM " + st.from + "\nWHERE " + st.where.sql +
           "\nORDER BY " + order;
  return st;
}

namespace {

// A float cut toward zero and held within the range of long long (1e30 and
// infinity give the largest value).
long long saturated(double d) {
  // The bound is written as 2^63 because a double holds it exactly, which the largest long long
  // does not allow. Casting a value outside the range is undefined, so both ends are tested before
  // the cast. NaN passes neither test and must be excluded by the caller.
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (d >= limit) return std::numeric_limits<long long>::max();
  if (d <= -limit) return std::numeric_limits<long long>::min();
  return static_cast<long long>(std::trunc(d));
}

}  // namespace

// Reads a database or JSON value as an integer. Null counts as 0 and fractions are cut toward
// zero, so 12.7 and "12.7" both give 12, and -12.7 gives -12. NaN and text that is not a finite
// number throw InvalidValue.
long long whole(const json& value) {
  if (value.is_null()) return 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {  // before the integer test, which an unsigned value also passes
    constexpr long long top = std::numeric_limits<long long>::max();
    const unsigned long long u = value.get<unsigned long long>();
    return u > static_cast<unsigned long long>(top) ? top : static_cast<long long>(u);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float() && !std::isnan(value.get<double>())) return saturated(value.get<double>());
  if (value.is_string()) {
    const std::string t = common::strip(value.get<std::string>());
    std::size_t used = 0;
    try {
      // stod stops at the first character it cannot use, so "12abc" gives 12 with `used` at 2 and
      // is refused because the text has 5 characters. Text such as "abc" or "1e999" makes stod
      // throw; the empty catch sends it to the same error below.
      const double d = std::stod(t, &used);
      if (used == t.size() && std::isfinite(d)) return saturated(d);
    } catch (const std::exception&) {
    }
  }
  throw common::InvalidValue("Valor não é um número inteiro: " + common::to_text(value));
}

// A missing value and 0 both select the fallback, while an unreadable one throws. Negative numbers
// are returned as they are, so the caller has to clamp them.
long long page_number(const json& value, long long fallback) {
  if (quorvel::json::is_missing(value)) return fallback;
  const auto v = common::saturated_whole_number(value);
  if (!v) throw common::InvalidValue(PAGINA_INVALIDA);
  return *v == 0 ? fallback : *v;
}

long long page_number(const json& payload, const char* key, long long fallback) {
  auto it = payload.find(key);
  return it == payload.end() ? fallback : page_number(*it, fallback);
}

// Runs all measures as one aggregate statement. Measures in `reach` replace the view's own ones;
// an absent or empty set falls back to def.measures. "order" lists the keys in catalogue order for
// display.
json totals(Runner& cur, const ViewDef& def, const Period& period, const Filters& filters, const std::string& search,
            const std::optional<ReachMeasures>& reach) {
  const Where w = _base_where(def, period, filters, search);
  const bool given = reach && !reach->measures.empty();
  const auto& measures = given ? reach->measures : def.measures;
  std::string select;
  for (std::size_t i = 0; i < measures.size(); ++i)
    select += (i ? ", " : "") + measures[i].sql + " AS " + measures[i].key;
  const std::string sql =
      "SELECT " + select + "\nFROM " + _from_clause(def, plus(w.needs, def.measure_needs)) + "\nWHERE " + w.sql;
  db::Params params = given ? reach->params : db::Params{};
  // The reach measures have their %s marks in the select list, ahead of those in WHERE, so their
  // parameters must come first.
  params.insert(params.end(), w.params.begin(), w.params.end());
  const auto rows = _rows(cur, sql, params);
  const json row = rows.empty() ? json::object() : rows.front();
  json values = json::object(), labels = json::object(), order = json::array();
  for (const auto& m : measures) {
    // An aggregate that is null, such as a SUM over no rows, is shown as 0.
    values[m.key] = whole(row.contains(m.key) ? row[m.key] : json());
    labels[m.key] = m.label;
    order.push_back(m.key);
  }
  return {{"values", values}, {"labels", labels}, {"order", order}};
}

// Counts the records per value of one dimension with the view's breakdown metric, or COUNT(*) if
// it has none. An unknown dimension gives empty rows instead of an error.
json breakdown(Runner& cur, const ViewDef& def, const std::string& dim_key, const Period& period,
               const Filters& filters, const std::string& search, int limit) {
  const Dimension* d = def.dimensions.find(dim_key);
  if (!d) return {{"key", dim_key}, {"label", dim_key}, {"rows", json::array()}, {"kind", "value"}};
  const std::string metric = def.breakdown_metric.empty() ? "COUNT(*)" : def.breakdown_metric;
  const Where w = _base_where(def, period, filters, search);
  if (d->flags()) {
    // One record may have several flags set and is then counted under each, so these totals can
    // add up to more than the number of records.
    const std::vector<long long> totals = flag_totals(cur, def, {d}, w, metric).front();
    std::vector<json> out;
    for (std::size_t i = 0; i < d->options.size(); ++i)
      if (totals[i] > 0) out.push_back({{"label", d->options[i].first}, {"total", totals[i]}});
    // The stable sort leaves options with equal totals in catalogue order.
    std::stable_sort(out.begin(), out.end(),
                     [](const json& a, const json& b) { return a["total"].get<long long>() > b["total"].get<long long>(); });
    if (out.size() > static_cast<std::size_t>(std::max(limit, 0))) out.resize(std::max(limit, 0));
    return {{"key", dim_key}, {"label", d->label}, {"kind", "flags"}, {"rows", json(out)}, {"group", d->group}};
  }
  // One row more than the limit is requested to learn whether values were cut: with a limit of 10,
  // an eleventh row sets "truncated" and is not returned. Positions 1 and 2 in GROUP BY and ORDER
  // BY stand for the label and the total.
  const std::string sql = "SELECT (" + d->sql + ") AS label, " + metric + " AS total\nFROM " +
                          _from_clause(def, plus(w.needs, d->needs)) + "\nWHERE " + w.sql + " AND (" + d->sql +
                          ") IS NOT NULL\nGROUP BY 1\nORDER BY " + (d->order.empty() ? "2 DESC" : d->order) +
                          "\nLIMIT " + std::to_string(limit + 1);
  const auto rows = _rows(cur, sql, w.params);
  json out = json::array();
  for (std::size_t i = 0; i < rows.size() && i < static_cast<std::size_t>(limit); ++i)
    out.push_back({{"label", label_text(rows[i]["label"])}, {"total", whole(rows[i]["total"])}});
  return {{"key", dim_key},   {"label", d->label},
          {"kind", "value"},  {"group", d->group},
          {"truncated", rows.size() > static_cast<std::size_t>(limit)},
          {"rows", out}};
}

// Rewrites the three school measures of the "pse" view so that they count only agreed schools, and
// copies the other measures unchanged. With another view or no usable code it returns nothing, and
// totals() then uses the view's own measures.
std::optional<ReachMeasures> _pse_medidas_do_alcance(const std::string& view_key, const ViewDef& def,
                                                     const std::vector<std::string>& pactuadas) {
  std::vector<std::string> clean;
  for (const auto& p : pactuadas)
    if (!common::strip(p).empty()) clean.push_back(p);
  if (view_key != "pse" || clean.empty()) return std::nullopt;
  // Measures and parameters are appended together: each rewritten measure has exactly one %s, so
  // the parameters stay in the order of the select list.
  ReachMeasures out;
  for (const auto& m : def.measures) {
    if (m.key == "escolas") {
      out.measures.push_back({m.key, "Escolas pactuadas com atividade",
                              "COUNT(DISTINCT fai.co_dim_inep) FILTER (WHERE fai.nu_inep = ANY(%s))"});
      out.params.emplace_back(text_array(clean));
    } else if (m.key == "escolas_prioritarias") {
      out.measures.push_back(
          {m.key, "Escolas pactuadas com atividade prioritária",
           "COUNT(DISTINCT fai.co_dim_inep) FILTER (WHERE fai.eh_prioritaria = 1 AND fai.nu_inep = ANY(%s))"});
      out.params.emplace_back(text_array(clean));
    } else if (m.key == "escolas_municipio") {
      // This figure is the size of the agreed list itself, so the period and the filters do not
      // change it.
      out.measures.push_back({m.key, "Escolas pactuadas", "%s::int"});
      out.params.emplace_back(static_cast<long long>(clean.size()));
    } else {
      out.measures.push_back(m);
    }
  }
  return out;
}

json nominal(Runner& cur, const ViewDef& def, const Period& period, const Filters& filters, const std::string& search,
             const json& page, const json& page_size, const std::string& sort, const std::string& direction) {
  // The page is read before the count, so a bad value costs no query.
  const long long size = std::max<long long>(5, std::min<long long>(PAGE_SIZE_MAX, page_number(page_size, PAGE_SIZE_DEFAULT)));
  const long long wanted = page_number(page, 1);
  const NominalStatement st = _nominal_statement(def, period, filters, search, sort, direction);
  const Where& w = st.where;
  const std::string& from = st.from;
  // Uses the same joins and condition as the page query, so joins that multiply rows raise the
  // total and the list alike.
  const auto counted = _rows(cur, "SELECT COUNT(*) AS total\nFROM " + from + "\nWHERE " + w.sql, w.params);
  const long long total = counted.empty() ? 0 : whole(counted.front()["total"]);
  // Rounds up: 101 records in pages of 50 give (101 + 49) / 50 = 3 pages. An empty list still has
  // one page, and asking for page 9 of 3 returns page 3 with offset 100.
  const long long pages = std::max<long long>(1, (total + size - 1) / size);
  const long long current = std::max<long long>(1, std::min(pages, wanted));
  const long long offset = (current - 1) * size;
  json columns = json::array();
  for (const auto& c : def.nominal) columns.push_back({{"key", c.key}, {"label", c.label}});
  db::Params params = w.params;
  // LIMIT and OFFSET end the statement, so their values go after those of the condition, size
  // first.
  params.emplace_back(size);
  params.emplace_back(offset);
  const auto rows = _rows(cur, st.sql + "\nLIMIT %s OFFSET %s", params);
  return {{"rows", json(rows)}, {"total", total}, {"page", current},
          {"pages", pages},     {"page_size", size}, {"columns", columns}};
}

// Loads one record by its row key with the columns of the list and the extra detail fields. The
// view's scope and its extra condition still apply, so a record outside them gives an empty object
// even when its id exists; the period and the user's filters play no part.
json detail(Runner& cur, const ViewDef& def, const json& record_id) {
  const bool visitas = is_visitas(def);
  Aliases needs;
  for (const auto& c : def.nominal) needs = plus(needs, c.needs);
  for (const auto& f : def.detail) needs = plus(needs, f.needs);
  std::vector<std::string> items = {def.pk + " AS __id"};
  // Positional aliases, c0, c1 for list columns and d0, d1 for detail fields, keep the two sets
  // from clashing. This list pairs each alias with its label and fixes the order of the output.
  std::vector<std::pair<std::string, std::string>> remembered;
  for (std::size_t i = 0; i < def.nominal.size(); ++i) {
    items.push_back("(" + def.nominal[i].sql + ") AS c" + std::to_string(i));
    remembered.emplace_back("c" + std::to_string(i), def.nominal[i].label);
  }
  for (std::size_t i = 0; i < def.detail.size(); ++i) {
    items.push_back("(" + def.detail[i].sql + ") AS d" + std::to_string(i));
    remembered.emplace_back("d" + std::to_string(i), def.detail[i].label);
  }
  if (visitas) {
    items.push_back("fai.nu_latitude::FLOAT AS geo_lat");
    items.push_back("fai.nu_longitude::FLOAT AS geo_lng");
    items.push_back("(" + def.dimensions.find("alvo")->sql + ") AS tipo_visita");
  }
  needs = plus(needs, def.scope_needs);
  std::string select;
  for (std::size_t i = 0; i < items.size(); ++i) select += (i ? ",\n       " : "") + items[i];
  const std::string scope = def.scope_sql && !def.scope_sql->empty() ? " AND " + *def.scope_sql : "";
  const std::string extra = def.extra_where.empty() ? "" : " AND (" + def.extra_where + ")";
  db::Params params = {db::Param::from_json(record_id)};
  // The record's key is the first %s and the scope lists follow it, because the scope text comes
  // after the key test in WHERE.
  for (const auto& list : def.scope_params) params.emplace_back(text_array(list));
  const auto rows = _rows(cur,
                          "SELECT " + select + "\nFROM " + _from_clause(def, needs) + "\nWHERE " + def.pk + " = %s" +
                              scope + extra + "\nLIMIT 1",
                          params);
  if (rows.empty()) return json::object();
  const json& row = rows.front();
  json fields = json::array();
  for (const auto& [alias, label] : remembered) {
    const json& v = row[alias];
    // Fields that are null, empty or "-" are left out; a numeric 0 or a false is a real value and
    // stays.
    if (v.is_null() || (v.is_string() && (v.get<std::string>().empty() || v.get<std::string>() == "-"))) continue;
    fields.push_back({{"label", label}, {"value", v}});
  }
  json out = {{"id", row["__id"]}, {"fields", fields}};
  if (visitas) {
    const json& t = row["tipo_visita"];
    out["tipo_visita"] = (t.is_string() && !t.get<std::string>().empty()) ? t : json("Tipo de visita não informado");
    const json &lat = row["geo_lat"], &lng = row["geo_lng"];
    if (lat.is_number() && lng.is_number()) {
      const double la = lat.get<double>(), lo = lng.get<double>();
      // "geo" is set only for a point in the same latitude and longitude ranges that map_points
      // uses. For instance, -23.5, -46.6 is accepted, while 0, 0 is dropped because its longitude
      // lies above -34.
      if (la >= -34 && la <= 6 && lo >= -74 && lo <= -34) out["geo"] = {{"lat", la}, {"lng", lo}};
    }
  }
  return out;
}

// Only the visits view has points; any other gets an empty array without a query.
json map_points(Runner& cur, const ViewDef& def, const Period& period, const Filters& filters,
                const std::string& search, int limit) {
  if (!is_visitas(def)) return json::array();
  const Where w = _base_where(def, period, filters, search);
  const Aliases needs = plus(w.needs, {"eqp", "dsf", "vacs"});
  // The newest visits come first, so the limit drops the oldest. The row key settles ties within a
  // day's key, which keeps the cut the same from one call to the next on unchanged data.
  const std::string sql =
      "SELECT fai.nu_latitude::FLOAT AS lat,\n       fai.nu_longitude::FLOAT AS lng,\n       "
      "COALESCE(NULLIF(fai.nu_micro_area, ''), '-') AS microarea,\n       COALESCE(eqp.no_equipe, 'Sem equipe') AS "
      "equipe,\n       COALESCE(dsf.ds_desfecho_visita, 'Não informado') AS desfecho,\n       (" +
      def.dimensions.find("alvo")->sql + ") AS tipo_visita\nFROM " + _from_clause(def, needs) + "\nWHERE " + w.sql +
      "\n  AND fai.nu_latitude IS NOT NULL AND fai.nu_longitude IS NOT NULL\n  AND fai.nu_latitude BETWEEN -34 AND 6\n  "
      "AND fai.nu_longitude BETWEEN -74 AND -34\nORDER BY fai.co_dim_tempo DESC, " +
      row_key_order(def, needs, "DESC") + "\nLIMIT " + std::to_string(limit);
  return json(_rows(cur, sql, w.params));
}

// Lists the values one filter can take, with record counts under the other filters. The counts use
// COUNT(*) and not the breakdown metric. For a flag dimension the whole catalogue comes back,
// zeros included, and `term` and `limit` have no effect.
json filter_options(Runner& cur, const ViewDef& def, const std::string& dim_key, const Period& period,
                    const Filters& filters, const std::string& term, int limit) {
  const Dimension* d = def.dimensions.find(dim_key);
  if (!d) return json::array();
  const Where w = _base_where(def, period, other_filters(filters, dim_key), "");
  if (d->flags()) return flag_options(d->options, flag_totals(cur, def, {d}, w, "COUNT(*)").front());
  db::Params params = w.params;
  std::string extra;
  const std::string t = common::strip(term);
  // The term matches anywhere in the label regardless of case. Its mark stands after the
  // condition's own, so its parameter is appended last.
  if (!t.empty()) {
    extra = " AND (" + d->sql + ") ILIKE %s";
    params.emplace_back("%" + t + "%");
  }
  const auto rows = _rows(cur,
                          "SELECT (" + d->sql + ") AS label, COUNT(*) AS total\nFROM " +
                              _from_clause(def, plus(w.needs, d->needs)) + "\nWHERE " + w.sql + " AND (" + d->sql +
                              ") IS NOT NULL" + extra + "\nGROUP BY 1\nORDER BY 2 DESC\nLIMIT " + std::to_string(limit),
                          params);
  json out = json::array();
  for (const auto& r : rows) out.push_back({{"label", label_text(r["label"])}, {"total", whole(r["total"])}});
  return out;
}

// Gives the options of several filters with as few statements as possible. Dimensions that have no
// filter of their own share one condition, so the flag dimensions are counted in one statement and
// the others in another; a dimension that is itself filtered needs its own condition and goes
// through filter_options.
json filter_options_of_dimensions(Runner& cur, const ViewDef& def, const std::vector<std::string>& dim_keys,
                                  const Period& period, const Filters& filters, int limit) {
  json out = json::object();
  std::vector<const Dimension*> grouped, flagged;
  std::vector<std::string> grouped_keys, flagged_keys;
  for (const auto& key : dim_keys) {
    if (out.contains(key)) continue;
    const Dimension* d = def.dimensions.find(key);
    const bool own_filter =
        std::any_of(filters.begin(), filters.end(), [&](const auto& f) { return f.first == key; });
    if (!d || own_filter) {
      // No statement, or a statement of its own: its own choice must not narrow it.
      out[key] = filter_options(cur, def, key, period, filters, "", limit);
      continue;
    }
    // The empty array is what a dimension without any value returns, it receives the options
    // later, and it makes a repeated key hit the test at the top of the loop.
    out[key] = json::array();
    (d->flags() ? flagged : grouped).push_back(d);
    (d->flags() ? flagged_keys : grouped_keys).push_back(key);
  }
  const Where w = _base_where(def, period, filters, "");
  // The flags of every such dimension in one one-row statement.
  if (!flagged.empty()) {
    const auto totals = flag_totals(cur, def, flagged, w, "COUNT(*)");
    for (std::size_t i = 0; i < flagged.size(); ++i) out[flagged_keys[i]] = flag_options(flagged[i]->options, totals[i]);
  }
  // Stops here because GROUPING SETS with an empty list is not valid SQL.
  if (grouped.empty()) return out;
  // One pass over the view's records: one grouping set per dimension.
  Aliases needs = w.needs;
  // For two dimensions the outer query selects g0, g1, v0, v1 and the count, grouped by GROUPING
  // SETS ((v0), (v1)). The subquery gives each expression a plain name, so GROUPING can refer to
  // it.
  std::string inner, flags, values, sets;
  for (std::size_t i = 0; i < grouped.size(); ++i) {
    const std::string v = "v" + std::to_string(i);
    needs = plus(needs, grouped[i]->needs);
    inner += std::string(i ? ", " : "") + "(" + grouped[i]->sql + ") AS " + v;
    flags += "GROUPING(" + v + ") AS g" + std::to_string(i) + ", ";
    values += v + ", ";
    sets += std::string(i ? ", " : "") + "(" + v + ")";
  }
  const auto rows = _rows(cur,
                          "SELECT " + flags + values + "COUNT(*) AS total\nFROM (SELECT " + inner + "\nFROM " +
                              _from_clause(def, needs) + "\nWHERE " + w.sql + ") b\nGROUP BY GROUPING SETS (" + sets +
                              ")",
                          w.params);
  std::vector<std::vector<std::pair<std::string, long long>>> found(grouped.size());
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < grouped.size(); ++i) {
      // GROUPING is 0 for the column a row was grouped by and 1 for the others, so g0 = 1 and g1 =
      // 0 mark a row of the second dimension. The value alone could not tell, since a column
      // outside the set is null as well.
      if (whole(r["g" + std::to_string(i)]) != 0) continue;
      // The records without a value are no option: no filter value finds them.
      const json& v = r["v" + std::to_string(i)];
      if (!v.is_null()) found[i].emplace_back(label_text(v), whole(r["total"]));
      break;
    }
  }
  for (std::size_t i = 0; i < grouped.size(); ++i) {
    auto& list = found[i];
    // The statement returns the rows of all dimensions together, where one LIMIT could not serve
    // each of them, so sorting and cutting happen here per dimension.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (list.size() > static_cast<std::size_t>(limit)) list.resize(static_cast<std::size_t>(limit));
    for (const auto& [label, total] : list) out[grouped_keys[i]].push_back({{"label", label}, {"total", total}});
  }
  return out;
}

}  // namespace quorvel::analytics
