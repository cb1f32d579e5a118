/*
 * Turns a view definition and a request into SQL text with ordered parameters, and runs it.
 * _view_def() picks the catalogue entry, _scoped_view() returns a copy limited to teams, and
 * _normalize_filters() cleans the values of the request. _base_where() then collects conditions,
 * parameters and the aliases they need, and _from_clause() joins those aliases. Placeholders and
 * parameters pair up by position alone, so a step that adds a condition must add its values in the
 * same order.
 */
#include "analytics/compiler.hpp"

#include <algorithm>
#include <set>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "indicators/engine/team_scope.hpp"
#include "pec/session.hpp"

namespace quorvel::analytics {

using json = nlohmann::ordered_json;

std::string text_array(const std::vector<std::string>& values) { return indicators::pg_text_array(values); }

// Scans once from left to right and takes "%%" as a pair, so "%%s" ends as the literal "%s". For
// example, "a = %s AND b LIKE '%%|1|%%' AND c = %s" gives "a = $1 AND b LIKE '%|1|%' AND c = $2".
// Quotes are not looked at, and each %s takes a new number, so a value used twice is passed twice.
std::string to_server_sql(const std::string& statement) {
  std::string out;
  out.reserve(statement.size() + 16);
  int n = 0;
  for (std::size_t i = 0; i < statement.size(); ++i) {
    const char c = statement[i];
    if (c == '%' && i + 1 < statement.size()) {
      if (statement[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (statement[i + 1] == 's') {
        out += '$' + std::to_string(++n);
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

namespace {

std::string lower_trim(const json& value) {
  std::string t = json::value_t::null == value.type() ? "" : common::to_text(value);
  if (value.is_boolean() && !value.get<bool>()) t.clear();
  if (value.is_number() && value == 0) t.clear();
  t = common::strip(t);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t;
}

void append(Aliases& to, const Aliases& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

const ViewDef& _view_def(const json& view) {
  const ViewDef* found = VIEW_DEFS().find(lower_trim(view));
  return found ? *found : *VIEW_DEFS().find("atendimento");
}

ViewDef _scoped_view(const ViewDef& def, const std::optional<std::vector<std::string>>& allowed) {
  ViewDef copy = def;
  if (!allowed) return copy;
  if (!def.joins.contains("eqp")) {
    // A restricted user must not see records of other teams: a view that
    // cannot be narrowed to teams answers no row at all.
    copy.scope_sql = "FALSE";
    copy.unnarrowable = true;
    return copy;
  }
  // Trims the codes and drops blanks and duplicates: {" 12 ", "12", ""} leaves {"12"}. An empty
  // result means no team at all, unlike a missing list, so it ends in FALSE. A row without a team
  // has a NULL code, which = ANY does not match.
  std::vector<std::string> codes;
  for (const auto& v : *allowed) {
    std::string c = common::strip(v);
    if (c.empty() || std::find(codes.begin(), codes.end(), c) != codes.end()) continue;
    codes.push_back(std::move(c));
  }
  if (codes.empty()) {
    copy.scope_sql = "FALSE";
    return copy;
  }
  copy.scope_sql = "BTRIM(eqp.nu_ine::TEXT) = ANY(%s)";
  copy.scope_params = {codes};
  copy.scope_needs = {"eqp"};
  return copy;
}

std::string _from_clause(const ViewDef& def, const Aliases& needs) {
  std::set<std::string, std::less<>> wanted(needs.begin(), needs.end());
  wanted.insert(def.requires_.begin(), def.requires_.end());
  std::string out = def.from;
  // Follows the order of the catalogue, not of the needs, so a join that reads another alias must
  // be listed after it there. An alias wanted by several conditions is joined once.
  for (const auto& [alias, clause] : def.joins.items)
    if (wanted.count(alias)) out += "\n" + clause;
  return out;
}

std::optional<std::string> _flag_column(const ViewDef& def, const std::string& dim_key, const std::string& label) {
  const Dimension* d = def.dimensions.find(dim_key);
  if (!d) return std::nullopt;
  for (const auto& [l, c] : d->options)
    if (l == label) return c;
  return std::nullopt;
}

Condition _filters_sql(const ViewDef& def, const Filters& filters) {
  Condition out;
  for (const auto& [key, values] : filters) {
    const Dimension* d = def.dimensions.find(key);
    if (!d || values.empty()) continue;
    std::vector<std::string> kept;
    for (const auto& v : values)
      if (!common::strip(v).empty()) kept.push_back(v);
    if (kept.empty()) continue;
    // Only the column name found in the catalogue enters the text, not the label from the request.
    // Several labels are alternatives joined by OR. The columns belong to def.alias, so this
    // branch asks for no join.
    if (d->flags()) {
      std::vector<std::string> cols;
      for (const auto& v : kept)
        if (auto c = _flag_column(def, key, v)) cols.push_back(def.alias + "." + *c + " = 1");
      if (cols.empty()) continue;
      std::string cond = "(";
      for (std::size_t i = 0; i < cols.size(); ++i) cond += (i ? " OR " : "") + cols[i];
      out.conditions.push_back(cond + ")");
      continue;
    }
    append(out.needs, d->needs);
    std::string cond = "(" + d->sql + ") IN (";
    for (std::size_t i = 0; i < kept.size(); ++i) cond += i ? ", %s" : "%s";
    out.conditions.push_back(cond + ")");
    for (const auto& v : kept) out.params.emplace_back(v);
  }
  return out;
}

Condition _search_sql(const ViewDef& def, const std::string& search) {
  Condition out;
  const std::string text = common::strip(search);
  if (text.empty() || def.search.empty()) return out;
  const std::string pattern = "%" + text + "%";
  std::string cond = "(";
  // Each column has its own %s and so its own copy of the pattern. The percent signs of the
  // pattern travel in a parameter, which to_server_sql() does not touch.
  for (std::size_t i = 0; i < def.search.size(); ++i) {
    cond += (i ? " OR " : "") + def.search[i] + "::TEXT ILIKE %s";
    out.params.emplace_back(pattern);
  }
  out.conditions.push_back(cond + ")");
  out.needs = def.search_needs;
  return out;
}

// The parameters follow the order of the conditions: period, scope, filters, search. With a team
// scope, one filter of two values and a search over two columns, that makes 2 + 1 + 2 + 2 = 7. A
// view's own period_sql must hold exactly two %s, for period.first and then period.second.
Where _base_where(const ViewDef& def, const Period& period, const Filters& filters, const std::string& search) {
  std::vector<std::string> conds;
  Where w;
  conds.push_back(def.period_sql.empty() ? def.alias + ".co_dim_tempo BETWEEN %s AND %s" : def.period_sql);
  w.params.emplace_back(period.first);
  w.params.emplace_back(period.second);
  // The parentheses keep an OR inside the condition from splitting the chain of ANDs around it.
  if (!def.extra_where.empty()) conds.push_back("(" + def.extra_where + ")");
  if (def.scope_sql && !def.scope_sql->empty()) {
    conds.push_back(*def.scope_sql);
    for (const auto& list : def.scope_params) w.params.emplace_back(text_array(list));
    append(w.needs, def.scope_needs);
  }
  for (auto part : {_filters_sql(def, filters), _search_sql(def, search)}) {
    conds.insert(conds.end(), part.conditions.begin(), part.conditions.end());
    w.params.insert(w.params.end(), part.params.begin(), part.params.end());
    append(w.needs, part.needs);
  }
  for (std::size_t i = 0; i < conds.size(); ++i) w.sql += (i ? " AND " : "") + conds[i];
  return w;
}

Filters _normalize_filters(const json& raw) {
  Filters out;
  if (!raw.is_object()) return out;
  auto text_of = [](const json& v) { return v.is_string() ? v.get<std::string>() : common::to_text(v); };
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    std::vector<std::string> values;
    if (it.value().is_array()) {
      for (const auto& v : it.value()) {
        if (v.is_null()) continue;
        std::string t = text_of(v);
        if (!common::strip(t).empty()) values.push_back(std::move(t));
      }
    } else if (!it.value().is_null() && !it.value().is_object()) {
      std::string t = text_of(it.value());
      if (!common::strip(t).empty()) values.push_back(std::move(t));
    }
    if (values.empty()) continue;
    // The cut comes after blanks and nulls are gone, so they take no place: of 75 real values the
    // first 60 stay.
    if (values.size() > FILTER_VALUES_MAX) values.resize(FILTER_VALUES_MAX);
    out.emplace_back(it.key(), std::move(values));
  }
  return out;
}

Runner::Runner(pec::Conexao& conn, Clock::time_point deadline, int statement_timeout_ms)
    : conn_(&conn), deadline_(deadline), statement_timeout_ms_(statement_timeout_ms) {}

db::Rows Runner::rows(const std::string& statement, const db::Params& params) {
  if (observer) observer(statement, params);
  // The test for zero is needed because PostgreSQL reads a statement_timeout of 0 as no limit.
  // With a limit of 20000 ms and 3500 ms left, the statement gets 3500.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
  if (left <= 0) throw common::UserError(TEMPO_ESGOTADO);
  const long long timeout = std::min<long long>(statement_timeout_ms_, left);
  // A setting local to a transaction ends with the statement that made it on
  // a session in autocommit: there the statement and its timeout share a
  // transaction of their own, so the PEC ends the statement itself by then.
  const bool own_transaction = conn_->autocommit();
  if (own_transaction) conn_->set_autocommit(false);
  // Rolls back instead of committing, so a statement run from autocommit mode leaves no change
  // behind. Inside a caller's own transaction this does nothing, and the timeout stays set there
  // until the transaction ends or the next call sets it again.
  const auto back_to_autocommit = [&] {
    if (!own_transaction) return;
    if (conn_->db().in_transaction()) conn_->rollback();
    conn_->set_autocommit(true);
  };
  try {
    auto cur = conn_->cursor();
    cur.execute("SELECT set_config('statement_timeout', $1, true)", {std::to_string(timeout)});
    cur.execute(to_server_sql(statement), params);
    db::Rows rows = cur.fetchall();
    back_to_autocommit();
    return rows;
  } catch (...) {
    try {
      back_to_autocommit();
    } catch (...) {
      // A session that broke is dropped when it is given back.
    }
    throw;
  }
}

db::Rows _rows(Runner& cur, const std::string& statement, const db::Params& params) { return cur.rows(statement, params); }

// Recognises views by their pk, so each view that has the pk of atividade_coletiva is probed for
// nu_uuid_ficha. The probes go through Runner::rows() and use up the same time budget.
ViewDef _adapt_view_for_connection(Runner& cur, const ViewDef& def) {
  const auto& catalogue = VIEW_DEFS();
  const std::string cadastro_pk = catalogue.find("cadastro")->pk;
  const std::string coletiva_pk = catalogue.find("atividade_coletiva")->pk;
  const std::string visitas_pk = catalogue.find("visitas")->pk;
  if (def.pk == cadastro_pk || def.pk == coletiva_pk) {
    const bool cadastro = def.pk == cadastro_pk;
    auto rows = cur.rows(
        "SELECT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = 'public' AND table_name = %s AND "
        "column_name = %s) AS available",
        {cadastro ? "tb_fat_cad_individual" : "tb_fat_atividade_coletiva",
         cadastro ? "st_gerado_automaticamente" : "nu_uuid_ficha"});
    if (!rows.empty() && rows.front().value("available", false) == true) return def;
    ViewDef copy = def;
    // A condition on a column that does not exist would fail the whole statement.
    copy.extra_where.clear();
    return copy;
  }
  if (def.pk != visitas_pk) return def;
  auto rows = cur.rows(
      "SELECT ((SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = 'public' AND table_name = "
      "'tb_visita_domiciliar_acs' AND column_name IN ('co_unico_visita_domiciliar', 'co_tipo_visita')) = 2 AND (SELECT "
      "COUNT(*) FROM information_schema.columns WHERE table_schema = 'public' AND table_name = "
      "'tb_fat_visita_domiciliar' AND column_name = 'nu_uuid_ficha') = 1) AS available");
  if (!rows.empty() && rows.front().value("available", false) == true) return def;
  ViewDef copy = def;
  // Keeps the alias and its columns, so expressions that read vacs still compile; ON FALSE matches
  // nothing, so each visit keeps its row with NULLs there.
  copy.joins.set("vacs",
                 "LEFT JOIN (SELECT NULL::INTEGER AS co_tipo_visita, NULL::BIGINT AS co_seq_visita_domiciliar_acs) "
                 "vacs ON FALSE");
  return copy;
}

}  // namespace quorvel::analytics
