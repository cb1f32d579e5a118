/*
 * Builds and runs the SQL that keeps one row per person (or person and episode) among the rows of
 * a scope, and digests those rows so that a kept choice can be tested for change. selection_pieces
 * checks the names and gathers the parts that both forms of the choice and the mark are built
 * from. One form appends a ranking subquery to a filter as text; the other reads the chosen ids at
 * once and gives the filter an array of them. The statements carry "$?" markers until numbered
 * turns them into libpq numbers, so the values must follow in the order in which the conditions
 * appear.
 */
#include "indicators/nominal/person_key.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace quorvel::indicators {

namespace {

// Plain ASCII names only, matched as a whole: no quote, dot or space gets through. The quoting in
// identifier and the '...' literals built from column names and JSON keys rely on this, as they
// escape nothing.
const std::regex& identifier_rule() {
  static const std::regex r("^[A-Za-z_][A-Za-z0-9_]*$");
  return r;
}

// Checks, then quotes. The double quotes make PostgreSQL keep the case of the name as given and
// let a reserved word serve as a column name.
std::string identifier(const std::string& value) {
  if (!std::regex_match(value, identifier_rule()))
    throw std::invalid_argument("Identificador SQL inválido na seleção nominal.");
  return "\"" + value + "\"";
}

// Splits at each dot and quotes the parts separately: "visitas" becomes "public"."visitas", and
// "a.b" becomes "a"."b". Three parts throw here; an empty part, as in "a." or an empty name, is
// refused by identifier.
std::string table_of(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dot = name.find('.'); ; dot = name.find('.', start)) {
    parts.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() == 1) parts.insert(parts.begin(), "public");
  if (parts.size() != 2) throw std::invalid_argument("Tabela inválida na seleção nominal.");
  return identifier(parts[0]) + "." + identifier(parts[1]);
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // A text of blanks alone has no first character to cut from; substr at npos would throw
  // std::out_of_range instead of letting the caller's own check refuse the empty text.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// "WHERE (a) AND (b)", or "" without conditions.
std::string scope_where(const SqlFilter& scope) {
  std::string clause;
  // The parentheses keep an OR inside one condition from taking in its neighbours: "a OR b" and
  // "c" must read (a OR b) AND (c).
  for (std::size_t i = 0; i < scope.conditions().size(); ++i)
    clause += (i ? " AND (" : "WHERE (") + scope.conditions()[i] + ")";
  return clause;
}

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, which a plain char may hold, hence the step
  // through unsigned char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The first identity column above zero names the person; NULL, zero and negative ids fall through
// to the next one. The column's name is part of the key, so citizen 7 ('co_cidadao:7') and citizen
// fact 7 ('co_fat_cidadao_pec:7') stay two persons. A row with no usable id gets a key from its
// own id and so is grouped with no other row.
std::string nominal_identity_sql(const std::vector<std::string>& identity_columns, const std::string& id_column,
                                 const std::string& alias) {
  const std::string prefix = alias.empty() ? "" : identifier(alias) + ".";
  const std::string fallback = "'row:' || CAST(" + prefix + identifier(id_column) + " AS TEXT)";
  // A CASE without a WHEN is not valid SQL, so with no identity columns the row key stands alone.
  if (identity_columns.empty()) return fallback;
  std::string out = "CASE";
  for (const auto& c : identity_columns) {
    const std::string q = prefix + identifier(c);
    out += " WHEN " + q + " > 0 THEN '" + c + ":' || CAST(" + q + " AS TEXT)";
  }
  return out + " ELSE " + fallback + " END";
}

namespace {

// What both forms of the selection are built from, every name checked.
struct SelectionPieces {
  std::string table, id, scope_clause;
  db::Params params;
  std::vector<std::string> terms;     // the winner's order, id DESC last
  std::vector<std::string> episodes;  // plain and JSON episode terms
  std::vector<std::string> selected;  // columns the ranking reads, first-seen order
  bool merge = false;                 // both PEC ids: the fact id borrows a citizen id
};

// Everything that can be refused in the options, except the outer alias, is refused here, before a
// caller touches its filter or runs a statement. The scope's clause and values are copied, so a
// filter that serves as its own scope can be extended afterwards.
SelectionPieces selection_pieces(const SqlFilter& scope, const std::string& table_name,
                                 const NominalUniqueOptions& o) {
  static const std::regex order_rule(R"(^([A-Za-z_][A-Za-z0-9_]*)(?:\s+(ASC|DESC))?(?:\s+NULLS\s+(FIRST|LAST))?$)",
                                     std::regex::icase);
  SelectionPieces p;
  p.table = table_of(table_name);
  p.id = identifier(o.id_column);
  std::vector<std::string> order_names;
  for (const auto& item : o.order_columns) {
    std::smatch m;
    const std::string t = trim(item);
    // The rule accepts one column with an optional direction and an optional NULLS part, in either
    // case: " competencia desc nulls last " is trimmed and comes out as "competencia" DESC NULLS
    // LAST. Expressions and comma lists are refused.
    if (!std::regex_match(t, m, order_rule)) throw std::invalid_argument("Ordenação inválida na seleção nominal.");
    std::string term = identifier(m[1]);
    if (m[2].matched) term += " " + upper(m[2]);
    if (m[3].matched) term += " NULLS " + upper(m[3]);
    p.terms.push_back(term);
    order_names.push_back(m[1]);
  }
  // Rows equal in the order columns are decided by the higher id. Without this last term the
  // winner of a tie could differ from one run to the next.
  p.terms.push_back(p.id + " DESC");
  // Called only for its throw: the quoted name is dropped, since the later builders quote these
  // columns themselves.
  for (const auto& c : o.identity_columns) identifier(c);
  for (const auto& c : o.episode_columns) p.episodes.push_back(identifier(c));
  std::vector<std::string> json_columns;
  for (const auto& [column, key] : o.episode_json_keys) {
    // The key goes into a single-quoted literal after ->>, not into an identifier, so it is
    // checked against the same rule but not quoted as a name.
    if (!std::regex_match(key, identifier_rule()))
      throw std::invalid_argument("Identificador SQL inválido na seleção nominal.");
    p.episodes.push_back(identifier(column) + "->>'" + key + "'");
    json_columns.push_back(column);
  }
  p.scope_clause = scope_where(scope);
  p.params = scope.params();
  const auto has = [&](const char* c) {
    return std::find(o.identity_columns.begin(), o.identity_columns.end(), c) != o.identity_columns.end();
  };
  p.merge = has("co_cidadao") && has("co_fat_cidadao_pec");
  // Each column is listed once, even when it is both an identity and an order column: a subquery
  // giving the same name twice would make the outer reference to it ambiguous.
  auto add = [&](const std::string& c) {
    if (std::find(p.selected.begin(), p.selected.end(), c) == p.selected.end()) p.selected.push_back(c);
  };
  add(o.id_column);
  for (const auto& c : o.identity_columns) add(c);
  for (const auto& c : order_names) add(c);
  for (const auto& c : o.episode_columns) add(c);
  for (const auto& c : json_columns) add(c);
  return p;
}

// The id column as the appended condition names it (qualified by the outer alias).
std::string outer_id(const NominalUniqueOptions& o, const SelectionPieces& p) {
  return (o.outer_alias.empty() ? "" : identifier(o.outer_alias) + ".") + p.id;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// The same choice with the person key as two integers (which identity
// column, and its value) instead of text, one sort under DISTINCT ON instead
// of a ranking, and the citizen id a fact id borrows grouped instead of
// windowed: the same rows at a fraction of the sorting.
std::string keyed_selection_sql(const SelectionPieces& p, const NominalUniqueOptions& o) {
  const std::string fat = "\"co_fat_cidadao_pec\"";
  // When ids are merged, a row without a citizen id takes the one found on another row of the same
  // fact id. With rows (citizen 7, fact 30) and (no citizen, fact 30), both read as citizen 7 and
  // count as one person.
  auto column = [&](const std::string& c) {
    if (p.merge && c == "co_cidadao")
      return "CASE WHEN e.\"co_cidadao\" > 0 THEN e.\"co_cidadao\" WHEN e." + fat +
             " > 0 THEN __nominal_c.__cidadao ELSE NULL END";
    return "e." + identifier(c);
  };
  std::string kind = "CASE", value = "CASE";
  // The kind is the position of the column that named the person, counted from 1, and the value is
  // its id. With the default columns, fact 30 without any citizen gives (2, 30), citizen 30 gives
  // (1, 30), and a row with neither gives (0, its id).
  for (std::size_t i = 0; i < o.identity_columns.size(); ++i) {
    const std::string c = column(o.identity_columns[i]);
    kind += " WHEN " + c + " > 0 THEN " + std::to_string(i + 1);
    value += " WHEN " + c + " > 0 THEN " + c;
  }
  kind = o.identity_columns.empty() ? "0" : kind + " ELSE 0 END";
  value = o.identity_columns.empty() ? "e." + p.id : value + " ELSE e." + p.id + " END";
  std::vector<std::string> raw, keyed;
  for (const auto& c : p.selected) {
    raw.push_back(identifier(c));
    keyed.push_back(column(c) + " AS " + identifier(c));
  }
  keyed.push_back(kind + " AS __nominal_k");
  keyed.push_back(value + " AS __nominal_v");
  std::string sql, from;
  if (p.merge) {
    // The scope's rows are needed twice, for the grouping and for the join. Naming them once keeps
    // the scope clause, and so its "$?" values, to a single appearance.
    sql = "WITH __nominal_escopo AS MATERIALIZED (SELECT " + joined(raw) + " FROM " + p.table + " " + p.scope_clause +
          "), __nominal_cidadaos AS (SELECT " + fat + " AS __fat, MAX(CASE WHEN \"co_cidadao\" > 0 THEN " +
          "\"co_cidadao\" END) AS __cidadao FROM __nominal_escopo WHERE " + fat + " > 0 GROUP BY 1) ";
    // The grouping gives at most one line per fact id, so the join multiplies no row; being a LEFT
    // JOIN, it also keeps the rows without a fact id.
    from = "__nominal_escopo e LEFT JOIN __nominal_cidadaos __nominal_c ON __nominal_c.__fat = e." + fat;
  } else {
    from = "(SELECT " + joined(raw) + " FROM " + p.table + " " + p.scope_clause + ") e";
  }
  // DISTINCT ON needs the ORDER BY to begin with its own expressions. The terms that follow decide
  // which row comes first in each group, and that row is the one kept.
  std::vector<std::string> distinct = {"__nominal_k", "__nominal_v"};
  distinct.insert(distinct.end(), p.episodes.begin(), p.episodes.end());
  std::vector<std::string> order = distinct;
  order.insert(order.end(), p.terms.begin(), p.terms.end());
  return sql + "SELECT DISTINCT ON (" + joined(distinct) + ") " + p.id + " AS __nominal_id FROM (SELECT " +
         joined(keyed) + " FROM " + from + ") __nominal_chaves ORDER BY " + joined(order);
}

}  // namespace

// The subquery repeats the scope's conditions, so its values are added again with the new
// condition: a filter holding one condition with value 5 ends with the values 5, 5. A bad name
// throws before the add.
void append_nominal_unique_filter(SqlFilter& filter, const std::string& table_name, const NominalUniqueOptions& o) {
  SelectionPieces p = selection_pieces(o.scope ? *o.scope : filter, table_name, o);
  std::vector<std::string> partition = {nominal_identity_sql(o.identity_columns, o.id_column)};
  partition.insert(partition.end(), p.episodes.begin(), p.episodes.end());
  std::string source = p.table + " " + p.scope_clause;
  // The borrowed citizen id is itself a window result, and PostgreSQL does not allow a window
  // function inside another's PARTITION BY. It is therefore worked out in an inner SELECT, under
  // the column's own name, for the ranking to read.
  if (p.merge) {
    std::vector<std::string> list;
    for (const auto& c : p.selected)
      list.push_back(c == "co_cidadao"
                         ? "CASE WHEN \"co_cidadao\" > 0 THEN \"co_cidadao\" WHEN \"co_fat_cidadao_pec\" > 0 THEN "
                           "MAX(CASE WHEN \"co_cidadao\" > 0 THEN \"co_cidadao\" END) OVER (PARTITION BY "
                           "\"co_fat_cidadao_pec\") ELSE NULL END AS \"co_cidadao\""
                         : identifier(c));
    source = "(SELECT " + joined(list) + " FROM " + p.table + " " + p.scope_clause + ") __nominal_escopo";
  }
  filter.add(outer_id(o, p) + " IN (SELECT __nominal_id FROM (SELECT " + p.id +
                 " AS __nominal_id, ROW_NUMBER() OVER (PARTITION BY " + joined(partition) + " ORDER BY " +
                 joined(p.terms) + ") AS __nominal_rank FROM " + source + ") __nominal_unicos WHERE __nominal_rank = 1)",
             std::move(p.params));
}

NominalChoice nominal_unique_choice(db::Cursor& cur, const std::string& table_name, const NominalUniqueOptions& o,
                                    const SqlFilter& scope) {
  const SelectionPieces pieces = selection_pieces(scope, table_name, o);
  // The ids travel as one array text, so they can be handed back as a single value. An aggregate
  // over no rows still gives a line, with a NULL array; COALESCE makes it '{}' with count 0.
  cur.execute(numbered("SELECT COALESCE(array_agg(__nominal_id ORDER BY __nominal_id)::TEXT, '{}') AS ids, "
                       "COUNT(*)::BIGINT AS n FROM (" +
                       keyed_selection_sql(pieces, o) + ") __nominal_escolhidos"),
              pieces.params);
  NominalChoice out;
  const auto rows = cur.fetchall();
  if (!rows.empty() && rows.front().value("ids", nlohmann::ordered_json()).is_string()) {
    out.ids = rows.front()["ids"].get<std::string>();
    out.count = common::whole_number(rows.front().value("n", nlohmann::ordered_json())).value_or(0);
  }
  return out;
}

namespace {

// The mark's statement over the rows of "FROM <table> <clause>".
std::string mark_sql(const std::string& from, const std::vector<MarkedColumn>& columns) {
  // Each row's columns chained into one 64-bit hash (each hash the seed of
  // the next), the rows folded by XOR: any row added, removed or changed
  // moves the mark. A NULL hashes as the least integer or as a text no
  // column holds.
  std::string hash = "0::BIGINT";
  // Because each hash seeds the next, two values that trade columns change the result. The least
  // integer is written as a subtraction because its digits without the sign do not fit a BIGINT.
  for (const auto& c : columns)
    hash = c.integer ? "hashint8extended(COALESCE((" + c.expression + ")::BIGINT, -9223372036854775807 - 1), " + hash + ")"
                     : "hashtextextended(COALESCE((" + c.expression + ")::TEXT, chr(1)), " + hash + ")";
  // The count covers what XOR alone would lose: two identical rows cancel each other out. An empty
  // scope gives "0:0".
  return "SELECT COUNT(*)::TEXT || ':' || COALESCE(bit_xor(" + hash + "), 0)::TEXT AS mark FROM " + from;
}

std::string run_mark(db::Cursor& cur, const std::string& sql, const db::Params& params) {
  cur.execute(numbered(sql), params);
  const auto row = cur.fetchone();
  return row ? row->value("mark", std::string()) : std::string();
}

}  // namespace

std::string rows_mark(db::Cursor& cur, const std::string& table_name, const SqlFilter& scope,
                      const std::vector<MarkedColumn>& columns) {
  return run_mark(cur, mark_sql(table_of(table_name) + " " + scope_where(scope), columns), scope.params());
}

std::string nominal_choice_mark(db::Cursor& cur, const std::string& table_name, const NominalUniqueOptions& o,
                                const SqlFilter& scope) {
  // Built from the same pieces as the choice itself, so a column added to the options enters both
  // the ranking and the mark.
  const SelectionPieces p = selection_pieces(scope, table_name, o);
  // Ids and person keys are integers.
  const auto integer = [&](const std::string& c) {
    return c == o.id_column ||
           std::find(o.identity_columns.begin(), o.identity_columns.end(), c) != o.identity_columns.end();
  };
  std::vector<MarkedColumn> columns;
  for (const auto& c : p.selected) columns.push_back({identifier(c), integer(c)});
  for (const auto& [column, key] : o.episode_json_keys) columns.push_back({identifier(column) + "->>'" + key + "'"});
  return run_mark(cur, mark_sql(p.table + " " + p.scope_clause, columns), p.params);
}

std::vector<std::int64_t> append_nominal_unique_ids(db::Cursor& cur, const std::string& table_name,
                                                    const NominalUniqueOptions& o,
                                                    const std::vector<SqlFilter*>& filters) {
  // Scopes already worked out in this call (or kept): their keys and choices.
  std::vector<std::pair<std::string, NominalChoice>> done = o.known;
  std::vector<std::int64_t> counts;
  for (SqlFilter* filter : filters) {
    const SqlFilter& scope = o.scope ? *o.scope : *filter;
    const std::string key = scope.key();
    // The list starts with the kept choices and grows with those read here, so several filters
    // with equal keys cost one read. When the options name a scope, the filters all share its
    // choice.
    auto found = std::find_if(done.begin(), done.end(), [&](const auto& d) { return d.first == key; });
    if (found == done.end()) {
      done.emplace_back(key, nominal_unique_choice(cur, table_name, o, scope));
      // emplace_back may move the list's storage, so the iterator is taken afresh from the end.
      found = std::prev(done.end());
    }
    const std::string id = (o.outer_alias.empty() ? "" : identifier(o.outer_alias) + ".") + identifier(o.id_column);
    // The key was taken above, before this add changes the filter's conditions. An empty choice
    // '{}' matches no row, in keeping with its count of 0.
    filter->add(id + " = ANY($?::BIGINT[])", {found->second.ids});
    counts.push_back(found->second.count);
  }
  return counts;
}

}  // namespace quorvel::indicators
