/*
 * Builds one JSON object with the production, coverage and pipeline blocks of a base. build()
 * takes the base and the allowed teams from the context and hands them to the block functions,
 * which run their own queries. Each block starts from an empty form with available set to false
 * and comes back that way when its table is missing or has no matching row. A team limit reaches
 * production as team names, worked out by allowed_team_names(), and coverage as team codes;
 * pipeline takes none.
 */
#include "analytics/executive_centre.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "auth/team_restriction.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "platform/json.hpp"
#include "settings/local_time.hpp"
#include "settings/periods.hpp"
#include "settings/run_recovery.hpp"
#include "settings/store.hpp"

namespace quorvel::analytics::executive {

namespace {

// The order here is the order of the result: _ficha_rank() returns the position in this list.
// production() also prefers these labels to the no_ficha of the rows.
const std::vector<std::pair<std::string, std::string>>& FICHAS() {
  static const std::vector<std::pair<std::string, std::string>> f{
      {"FAI", "Atendimento individual"}, {"FAO", "Odontológico"},          {"FP", "Procedimentos"},
      {"FV", "Vacinação"},               {"FVDT", "Visita domiciliar"},    {"FAD", "Atendimento domiciliar"},
      {"FAC", "Atividade coletiva"},     {"FPO", "Procedimento odontológico"}, {"FSA", "Síndrome gripal"}};
  return f;
}

const std::map<std::string, std::string>& LOAD_LABELS() {
  static const std::map<std::string, std::string> l{
      {"orvalis360", "Orvalis 360"}, {"tarnel_360", "Tarnel 360"},       {"pbf_saude", "VUR id Ovave"},
      {"producao", "Resumo de produção"}, {"pesquisa_satisfacao", "Pesquisa de satisfação"}, {"bpai", "BPA-I"},
      {"raas", "RAAS"}, {"lotacoes_ativas", "Lotações ativas"}};
  return l;
}

const char* MONTH_ABBR[] = {"jan", "fev", "mar", "abr", "mai", "jun", "jul", "ago", "set", "out", "nov", "dez"};

// Table prefixes to which the base suffix is added. allowed_team_names() reads pairs of nu_ine and
// no_equipe from those that exist with both columns.
const std::vector<std::string>& TEAM_NAME_TABLES() {
  static const std::vector<std::string> t{"cache_cadastro_acompanhamento", "orvalis_360_bucal", "orvalis_360_emulti",
                                          "orvalis_360_c2", "orvalis_360_c3"};
  return t;
}

std::string text_of(const json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// An absent key, a null and an empty text all come out as "". The contains() test comes first
// because reading a missing key of a const json is undefined.
std::string field_text(const json& row, const char* key) {
  return row.is_object() && row.contains(key) ? text_of(row[key]) : "";
}

// Half to the even neighbour.
long long round_even(double v) { return static_cast<long long>(std::nearbyint(v)); }
// One decimal, with ties going to the even digit under the default rounding mode: 12.25 gives
// 12.2.
double round1(double v) { return std::nearbyint(v * 10.0) / 10.0; }

json array_of(const std::vector<std::string>& values) {
  json a = json::array();
  for (const auto& v : values) a.push_back(v);
  return a;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string bare(const std::string& suffix) {
  const std::size_t a = suffix.find_first_not_of('_');
  return a == std::string::npos ? "" : suffix.substr(a);
}

}  // namespace

// Reads a number, or a text that is a number from end to end, and gives 0 for anything else:
// "12abc" leaves characters unused, "1e400" makes std::stod throw, and "nan" and "inf" are not
// finite. Callers can thus pass a null column straight in.
double _num(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string s = common::strip(value.get<std::string>());
    if (s.empty()) return 0.0;
    try {
      std::size_t used = 0;
      const double d = std::stod(s, &used);
      if (used == s.size() && std::isfinite(d)) return d;
    } catch (...) {
    }
  }
  return 0.0;
}

// "2024-03" becomes "mar/24". A text without exactly one dash, or without a month from 1 to 12
// after it, comes back unchanged, as "2024-13" and "2024-03-01" do.
std::string _month_label(const json& mes) {
  const std::string text = text_of(mes);
  const std::size_t dash = text.find('-');
  if (dash == std::string::npos || text.find('-', dash + 1) != std::string::npos) return text;
  const std::string year = text.substr(0, dash), month = text.substr(dash + 1);
  if (month.empty() || !std::all_of(month.begin(), month.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return text;
  // More than three digits count as month 13, which the next line rejects; this keeps std::stoi
  // from throwing on a long run of digits.
  const int m = month.size() > 3 ? 13 : std::stoi(month);
  if (m < 1 || m > 12) return text;
  return std::string(MONTH_ABBR[m - 1]) + "/" + (year.size() > 2 ? year.substr(year.size() - 2) : year);
}

// A key outside the list gets 9, one past the last position of the nine known ones, and so sorts
// after them.
int _ficha_rank(const std::string& key) {
  const auto& f = FICHAS();
  for (std::size_t i = 0; i < f.size(); ++i)
    if (f[i].first == key) return static_cast<int>(i);
  return static_cast<int>(f.size());
}

// Has the same keys as the filled block, so a reader finds one form either way. scope_message is
// added only for a restricted user without usable team names.
json empty_production() {
  return json{{"total", 0},          {"months", json::array()}, {"fichas", json::array()}, {"units", json::array()},
              {"teams", json::array()}, {"professionals", 0},      {"lastMonth", nullptr},    {"previousMonth", nullptr},
              {"deltaPct", nullptr},    {"available", false}};
}

// Sums qt_registro by month and form type, then ranks units and teams and counts professionals
// under the same condition. The table is filtered by team name, which is why team_names is passed;
// allowed_ines only tells whether there is a limit.
json production(const std::string& base, int year, const std::optional<std::vector<std::string>>& allowed_ines,
                const std::optional<std::vector<std::string>>& team_names) {
  json block = empty_production();
  std::string scope;
  db::Params params{base, year};
  // A limit without any name must not go on to an unfiltered query, so it ends here with a
  // message, before the table is even looked for.
  if (allowed_ines) {
    std::set<std::string> names;
    for (const auto& n : team_names.value_or(std::vector<std::string>{})) {
      const std::string t = common::strip(n);
      if (!t.empty()) names.insert(t);
    }
    if (names.empty()) {
      block["scope_message"] = SEM_PRODUCAO_EQUIPES;
      return block;
    }
    scope = " AND equipe IN (SELECT jsonb_array_elements_text($3::jsonb))";
    params.push_back(db::json_param(array_of({names.begin(), names.end()})));
  }
  if (!db::table_exists("producao_resumo_agregado")) return block;
  // Used by each query below together with params, so $1 to $3 mean the same in all of them. Text
  // added after it has to go on with AND.
  const std::string where = " FROM public.producao_resumo_agregado WHERE base = $1 AND ano = $2::int" + scope;
  const db::Rows monthly = db::fetch_all(
      "SELECT mes, ficha, MIN(no_ficha) AS no_ficha, SUM(qt_registro) AS total" + where + " GROUP BY mes, ficha ORDER BY mes",
      params);
  if (monthly.empty()) return block;

  std::vector<std::string> months;
  std::map<std::string, std::vector<std::pair<std::string, double>>> per_month;
  struct Type {
    std::string key, label;
    double total = 0;
    std::size_t first = 0;
  };
  std::vector<Type> types;
  for (const auto& row : monthly) {
    const std::string mes = field_text(row, "mes");
    // Upper case brings "fai" and "FAI" together, so one month can give more than one row for a
    // code; their values are added up below.
    const std::string code = upper(field_text(row, "ficha"));
    const double value = _num(row.value("total", json(nullptr)));
    if (!per_month.count(mes)) months.push_back(mes);
    auto& values = per_month[mes];
    auto v = std::find_if(values.begin(), values.end(), [&](const auto& p) { return p.first == code; });
    if (v == values.end()) values.emplace_back(code, value);
    else v->second += value;
    auto t = std::find_if(types.begin(), types.end(), [&](const Type& x) { return x.key == code; });
    if (t == types.end()) {
      types.push_back(Type{code, "", 0, types.size()});
      // push_back may move the elements, so the iterator is taken anew.
      t = types.end() - 1;
    }
    t->total += value;
    if (t->label.empty()) {
      const auto known = std::find_if(FICHAS().begin(), FICHAS().end(), [&](const auto& p) { return p.first == code; });
      t->label = known != FICHAS().end() ? known->second : field_text(row, "no_ficha");
      if (t->label.empty()) t->label = code;
    }
  }
  // Text order is time order for months written as YYYY-MM. The last two become lastMonth and
  // previousMonth; they are the last two with rows and need not be neighbours in the calendar.
  std::sort(months.begin(), months.end());
  // The total decides only between types outside FICHAS, as the known ones each have a rank of
  // their own.
  std::stable_sort(types.begin(), types.end(), [](const Type& a, const Type& b) {
    const int ra = _ficha_rank(a.key), rb = _ficha_rank(b.key);
    if (ra != rb) return ra < rb;
    return a.total > b.total;
  });
  json fichas = json::array();
  for (const auto& t : types) fichas.push_back(json{{"key", t.key}, {"label", t.label}, {"total", round_even(t.total)}});
  json month_entries = json::array();
  long long total = 0;
  for (const auto& mes : months) {
    double sum = 0;
    json values = json::object();
    for (const auto& [code, v] : per_month[mes]) {
      sum += v;
      values[code] = round_even(v);
    }
    // The month rounds its exact sum, not the rounded parts: two types of 0.5 each show 0, but
    // their month shows 1. The grand total adds the rounded months and so agrees with them.
    const long long mt = round_even(sum);
    total += mt;
    month_entries.push_back(json{{"mes", mes}, {"label", _month_label(mes)}, {"total", mt}, {"values", values}});
  }
  // The argument goes into the SQL text as it is, so it must be the name of a column of the table.
  // The <> '' test drops NULL names as well, and the list stops at the 200 largest totals.
  auto ranking = [&](const char* column) {
    json out = json::array();
    for (const auto& row : db::fetch_all(std::string("SELECT ") + column + " AS label, SUM(qt_registro) AS total" +
                                             where + " AND " + column + " <> '' GROUP BY " + column +
                                             " ORDER BY total DESC LIMIT 200",
                                         params))
      out.push_back(json{{"label", field_text(row, "label")}, {"total", round_even(_num(row.value("total", json(nullptr))))}});
    return out;
  };
  json units = ranking("unidade"), teams = ranking("equipe");
  const auto prof = db::fetch_one("SELECT COUNT(DISTINCT profissional) AS total" + where + " AND profissional <> ''",
                                  params);
  const long long professionals = prof ? static_cast<long long>(_num(prof->value("total", json(nullptr)))) : 0;

  json last = month_entries.empty() ? json(nullptr) : month_entries.back();
  json previous = month_entries.size() >= 2 ? month_entries[month_entries.size() - 2] : json(nullptr);
  // Going from 120 to 150 gives (150 - 120) / 120 * 100 = 25.0. Without a previous month, or with
  // a previous total of 0, the value stays null.
  json delta = nullptr;
  if (!last.is_null() && !previous.is_null() && previous["total"].get<long long>() != 0) {
    const double p = static_cast<double>(previous["total"].get<long long>());
    delta = round1((static_cast<double>(last["total"].get<long long>()) - p) / p * 100.0);
  }
  return json{{"total", total},   {"months", month_entries}, {"fichas", fichas},       {"units", units},
              {"teams", teams},   {"professionals", professionals}, {"lastMonth", last}, {"previousMonth", previous},
              {"deltaPct", delta}, {"available", true}};
}

// Turns allowed team codes into the names that production() can filter by. Two teams can share a
// name, so a name passes only if each code the tables list under it is allowed: with only A1
// allowed, a name used by A1 and B2 is left out, while one used by A1 alone is kept. Without a
// limit the result is empty as an optional, not an empty list.
std::optional<std::vector<std::string>> allowed_team_names(const json& context, const std::string& base_suffix,
                                                           const std::optional<std::vector<std::string>>& allowed_ines) {
  if (!allowed_ines) return std::nullopt;
  const std::set<std::string> allowed(allowed_ines->begin(), allowed_ines->end());
  json labels = json::object();
  if (context.is_object() && context.contains("equipes_permitidas") && context["equipes_permitidas"].is_object() &&
      context["equipes_permitidas"].contains("labels") && context["equipes_permitidas"]["labels"].is_object())
    labels = context["equipes_permitidas"]["labels"];
  std::vector<std::string> candidates;
  for (const auto& p : TEAM_NAME_TABLES()) candidates.push_back(db::client_table_name(p, base_suffix));
  std::map<std::string, std::set<std::string>> ines_of_name, names_of_ine;
  try {
    // Finds the candidates that exist with both columns; naming another one in the UNION would
    // make the whole query fail.
    std::set<std::string> present;
    for (const auto& row : db::fetch_all(
             "SELECT table_name FROM information_schema.columns WHERE table_schema = 'public' "
             "AND table_name IN (SELECT jsonb_array_elements_text($1::jsonb)) GROUP BY table_name "
             "HAVING COUNT(*) FILTER (WHERE column_name IN ('nu_ine', 'no_equipe')) = 2",
             {db::json_param(array_of(candidates))}))
      present.insert(field_text(row, "table_name"));
    std::string sql;
    for (const auto& t : candidates) {
      if (!present.count(t)) continue;
      if (!sql.empty()) sql += "\nUNION\n";
      sql += "SELECT BTRIM(nu_ine::TEXT) AS nu_ine, BTRIM(no_equipe::TEXT) AS no_equipe FROM public." +
             db::quote_ident(t) +
             " WHERE NULLIF(BTRIM(nu_ine::TEXT), '') IS NOT NULL AND NULLIF(BTRIM(no_equipe::TEXT), '') IS NOT NULL";
    }
    if (!sql.empty()) {
      for (const auto& row : db::fetch_all(sql)) {
        const std::string ine = field_text(row, "nu_ine"), name = field_text(row, "no_equipe");
        ines_of_name[name].insert(ine);
        names_of_ine[ine].insert(name);
      }
    }
  } catch (const std::exception&) {
    ines_of_name.clear();
    names_of_ine.clear();
  }
  std::set<std::string> out;
  for (const auto& ine : *allowed_ines) {
    std::set<std::string> names = names_of_ine.count(ine) ? names_of_ine[ine] : std::set<std::string>{};
    if (labels.contains(ine)) {
      const std::string label = common::strip(text_of(labels[ine]));
      if (!label.empty()) names.insert(label);
    }
    for (const auto& name : names) {
      const auto it = ines_of_name.find(name);
      const std::set<std::string> bearers = it == ines_of_name.end() ? std::set<std::string>{ine} : it->second;
      if (std::all_of(bearers.begin(), bearers.end(), [&](const std::string& i) { return allowed.count(i) > 0; }))
        out.insert(name);
    }
  }
  return std::vector<std::string>(out.begin(), out.end());
}

// Keeps the population even without other data. The percentages are null, not 0, so that no data
// can be told from a real 0%.
json empty_coverage(const json& population) {
  return json{{"population", static_cast<long long>(_num(population))},
              {"updated", 0},
              {"late", 0},
              {"registered", 0},
              {"teams", json::array()},
              {"coveragePct", nullptr},
              {"freshnessPct", nullptr},
              {"available", false},
              {"period", ""}};
}

// Reports one quadrimestre: the requested one if the table has it for this base, else the latest.
// With Q3.2024, Q1.2025 and Q2.2025 stored and Q3.2025 asked for, Q2.2025 is used, and period
// names it. The choice ignores the team limit, so teams without rows in that quadrimestre give the
// empty block.
json coverage(const std::string& base_suffix, const json& population,
              const std::optional<std::vector<std::string>>& allowed_ines, const std::string& quadrimestre) {
  const std::string table = db::client_table_name("cache_cadastro_acompanhamento", base_suffix);
  json result = empty_coverage(population);
  if (!db::table_exists(table)) return result;
  const std::string t = "public." + db::quote_ident(table);
  // The pattern lets through only texts such as Q2.2025, so the casts to INTEGER of the year (from
  // position 4) and of the number (position 2) succeed.
  std::string sql =
      "WITH periodo AS (SELECT quadrimestre FROM " + t +
      " WHERE cliente = $1 AND quadrimestre ~ '^Q[1-3]\\.[0-9]{4}$' GROUP BY quadrimestre "
      "ORDER BY (quadrimestre = $2) DESC, SUBSTRING(quadrimestre FROM 4)::INTEGER DESC, "
      "SUBSTRING(quadrimestre FROM 2 FOR 1)::INTEGER DESC LIMIT 1) "
      "SELECT c.quadrimestre, c.nu_ine, c.no_equipe, SUM(COALESCE(c.qt_fci_atualizado, 0)) AS atualizado, "
      "SUM(COALESCE(c.qt_fci_atrasado, 0)) AS atrasado FROM " + t +
      " c WHERE c.cliente = $3 AND c.quadrimestre = (SELECT quadrimestre FROM periodo)";
  db::Params params{base_suffix, quadrimestre, base_suffix};
  if (allowed_ines) {
    sql += " AND BTRIM(c.nu_ine::TEXT) IN (SELECT jsonb_array_elements_text($4::jsonb))";
    params.push_back(db::json_param(array_of(*allowed_ines)));
  }
  sql += " GROUP BY c.quadrimestre, c.nu_ine, c.no_equipe "
         "HAVING SUM(COALESCE(c.qt_fci_atualizado, 0) + COALESCE(c.qt_fci_atrasado, 0)) > 0 "
         "ORDER BY atualizado DESC, c.no_equipe, c.nu_ine";
  const db::Rows rows = db::fetch_all(sql, params);
  if (rows.empty()) return result;
  json teams = json::array();
  long long updated = 0, late = 0;
  for (const auto& row : rows) {
    const long long u = round_even(_num(row.value("atualizado", json(nullptr))));
    const long long l = round_even(_num(row.value("atrasado", json(nullptr))));
    const long long total = u + l;
    std::string label = field_text(row, "no_equipe");
    if (label.empty()) label = "Sem equipe";
    teams.push_back(json{{"label", label},
                         {"updated", u},
                         {"late", l},
                         {"total", total},
                         {"freshness", total == 0 ? 0.0 : round1(static_cast<double>(u) / total * 100.0)}});
    updated += u;
    late += l;
  }
  result["updated"] = updated;
  result["late"] = late;
  result["registered"] = updated + late;
  result["teams"] = teams;
  // With a population of 2000, 1200 updated and 300 late, coverage is 1500 / 2000 = 75.0% and
  // freshness 1200 / 1500 = 80.0%. A population of 0 leaves coveragePct null.
  const long long pop = result["population"].get<long long>();
  if (pop != 0) result["coveragePct"] = round1(static_cast<double>(updated + late) / pop * 100.0);
  if (updated + late != 0)
    result["freshnessPct"] = round1(static_cast<double>(updated) / static_cast<double>(updated + late) * 100.0);
  result["available"] = true;
  result["period"] = field_text(rows.front(), "quadrimestre");
  return result;
}

// Shows the latest run of each task. DISTINCT ON keeps the first row per tarefa, so the ORDER BY
// must begin with tarefa and then put the latest time first; a run without a finish time counts by
// its start.
json pipeline(const std::string& base_suffix) {
  json result{{"loads", json::array()}, {"lastSuccess", nullptr}, {"failures", 0}, {"running", 0}, {"available", false}};
  if (!db::table_exists("carga_quorvel_clientes")) return result;
  db::Rows rows;
  db::cursor(false, [&](db::Cursor& cur) {
    // a client row left open by a run whose process has ended is no load under way
    const std::string ended =
        settings::runs_judged_by_process(cur)
            ? ", c.updated_at, (c.status IN ('running', 'pending') AND EXISTS (SELECT 1 FROM "
              "public.carga_quorvel_execucoes e WHERE e.id_execucao = c.id_execucao AND " +
                  settings::ended_run_sql("e") + ")) AS ended"
            : std::string();
    cur.execute("SELECT DISTINCT ON (tarefa) tarefa, status, message, started_at, finished_at, "
                "EXTRACT(EPOCH FROM (finished_at - started_at)) AS duration" + ended +
                    " FROM public.carga_quorvel_clientes AS c WHERE base = $1 "
                    "ORDER BY tarefa, COALESCE(finished_at, started_at) DESC",
                {base_suffix});
    rows = cur.fetchall();
  });
  std::vector<json> loads;
  for (auto& row : rows) {
    // Comes before status and message are read, so that a change made to the row reaches the
    // entry. When the query did not ask for the ended column, its absence reads as false.
    if (row.value("ended", json(false)) == json(true)) settings::show_as_ended(row);
    const std::string task = field_text(row, "tarefa");
    std::string status = field_text(row, "status");
    for (char& c : status) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto label = LOAD_LABELS().find(task);
    settings::FormatOptions opts;
    opts.empty = "";
    opts.invalid = "";
    const json finished_at = row.value("finished_at", json(nullptr));
    const std::string finished =
        settings::format_local_datetime(settings::Value(finished_at), "%d/%m/%Y %H:%M", opts);
    json entry{{"task", task},
               {"label", label != LOAD_LABELS().end() ? label->second : task},
               {"status", status},
               {"message", field_text(row, "message")},
               {"finished", finished},
               {"finishedIso", finished_at.is_string() ? settings::isoformat_text(finished_at.get<std::string>()) : ""}};
    // A run without a finish time keeps a null duration. Otherwise the value is cut to whole
    // seconds and held at 0 or above: 12.9 gives 12.
    const json duration = row.value("duration", json(nullptr));
    if (!duration.is_null()) entry["durationSeconds"] = std::max<long long>(0, static_cast<long long>(_num(duration)));
    else entry["durationSeconds"] = nullptr;
    loads.push_back(std::move(entry));
  }
  // Newest first by ISO text. Loads without a finish time have "" there and go last, in the task
  // order of the query.
  std::stable_sort(loads.begin(), loads.end(), [](const json& a, const json& b) {
    return a["finishedIso"].get<std::string>() > b["finishedIso"].get<std::string>();
  });
  long long failures = 0, running = 0;
  json last_success = nullptr;
  for (const auto& l : loads) {
    const std::string s = l["status"].get<std::string>();
    if (s == "running") ++running;
    else if (!s.empty() && s != "success") ++failures;
    // The list is newest first, so the first success with a finish text is the latest one.
    if (last_success.is_null() && s == "success" && !l["finished"].get<std::string>().empty())
      last_success = l["finished"];
  }
  result["loads"] = json(loads);
  result["lastSuccess"] = last_success;
  result["failures"] = failures;
  result["running"] = running;
  result["available"] = !loads.empty();
  return result;
}

// A block that is switched off gets its empty form without a query, so the result has the same
// top-level keys in each case. The pipeline block is built either way.
json build(const json& context, int year, bool include_production, bool include_coverage) {
  const std::string base_suffix = db::safe_base_suffix(field_text(context, "base"));
  // production() finds its rows by the base without leading underscores, while coverage() and
  // pipeline() match on the suffix as it is.
  const std::string base = bare(base_suffix);
  const auto allowed_ines = auth::allowed_team_ines(context);
  const json population = context.is_object() ? context.value("populacao_ibge", json(nullptr)) : json(nullptr);
  json out{{"year", year}};
  if (include_production) {
    const auto names = allowed_team_names(context, base_suffix, allowed_ines);
    out["production"] = production(base, year, allowed_ines, names);
  } else {
    out["production"] = empty_production();
  }
  if (include_coverage) {
    std::string quad = settings::valid_quad(settings::AnyValue(context.is_object() ? context.value("quad_atual", json(nullptr)) : json(nullptr)));
    if (quad.empty()) quad = settings::current_quad();
    out["coverage"] = coverage(base_suffix, population, allowed_ines, quad);
  } else {
    out["coverage"] = empty_coverage(population);
  }
  out["pipeline"] = pipeline(base_suffix);
  return out;
}

}  // namespace quorvel::analytics::executive
