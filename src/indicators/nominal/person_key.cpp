#include "indicators/nominal/person_key.hpp"

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace quorvel::indicators {

namespace {

const std::regex& identifier_rule() {
  static const std::regex r("^[A-Za-z_][A-Za-z0-9_]*$");
  return r;
}

std::string identifier(const std::string& value) {
  if (!std::regex_match(value, identifier_rule()))
    throw std::invalid_argument("Identificador SQL inválido na seleção nominal.");
  return "\"" + value + "\"";
}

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
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string nominal_identity_sql(const std::vector<std::string>& identity_columns, const std::string& id_column,
                                 const std::string& alias) {
  const std::string prefix = alias.empty() ? "" : identifier(alias) + ".";
  const std::string fallback = "'row:' || CAST(" + prefix + identifier(id_column) + " AS TEXT)";
  if (identity_columns.empty()) return fallback;
  std::string out = "CASE";
  for (const auto& c : identity_columns) {
    const std::string q = prefix + identifier(c);
    out += " WHEN " + q + " > 0 THEN '" + c + ":' || CAST(" + q + " AS TEXT)";
  }
  return out + " ELSE " + fallback + " END";
}

NominalUniqueSelection nominal_unique_selection(const SqlFilter& filter, const std::string& table_name,
                                                const NominalUniqueOptions& o) {
  static const std::regex order_rule(R"(^([A-Za-z_][A-Za-z0-9_]*)(?:\s+(ASC|DESC))?(?:\s+NULLS\s+(FIRST|LAST))?$)",
                                     std::regex::icase);
  const SqlFilter scope = o.scope ? *o.scope : filter;
  const std::string table = table_of(table_name);
  const std::string id = identifier(o.id_column);
  std::vector<std::string> terms, order_names;
  for (const auto& item : o.order_columns) {
    std::smatch m;
    const std::string t = trim(item);
    if (!std::regex_match(t, m, order_rule)) throw std::invalid_argument("Ordenação inválida na seleção nominal.");
    std::string term = identifier(m[1]);
    if (m[2].matched) term += " " + upper(m[2]);
    if (m[3].matched) term += " NULLS " + upper(m[3]);
    terms.push_back(term);
    order_names.push_back(m[1]);
  }
  terms.push_back(id + " DESC");
  const std::string identity = nominal_identity_sql(o.identity_columns, o.id_column);
  std::vector<std::string> partition = {identity};
  for (const auto& c : o.episode_columns) partition.push_back(identifier(c));
  std::vector<std::string> json_columns;
  for (const auto& [column, key] : o.episode_json_keys) {
    if (!std::regex_match(key, identifier_rule()))
      throw std::invalid_argument("Identificador SQL inválido na seleção nominal.");
    partition.push_back(identifier(column) + "->>'" + key + "'");
    json_columns.push_back(column);
  }
  std::string scope_clause;
  for (std::size_t i = 0; i < scope.conditions().size(); ++i)
    scope_clause += (i ? " AND (" : "WHERE (") + scope.conditions()[i] + ")";
  std::string source = table + " " + scope_clause;
  const auto has = [&](const char* c) {
    return std::find(o.identity_columns.begin(), o.identity_columns.end(), c) != o.identity_columns.end();
  };
  if (has("co_cidadao") && has("co_fat_cidadao_pec")) {
    std::vector<std::string> selected;
    auto add = [&](const std::string& c) {
      if (std::find(selected.begin(), selected.end(), c) == selected.end()) selected.push_back(c);
    };
    add(o.id_column);
    for (const auto& c : o.identity_columns) add(c);
    for (const auto& c : order_names) add(c);
    for (const auto& c : o.episode_columns) add(c);
    for (const auto& c : json_columns) add(c);
    std::string list;
    for (const auto& c : selected) {
      if (!list.empty()) list += ", ";
      if (c == "co_cidadao") {
        list += "CASE WHEN \"co_cidadao\" > 0 THEN \"co_cidadao\" WHEN \"co_fat_cidadao_pec\" > 0 THEN "
                "MAX(CASE WHEN \"co_cidadao\" > 0 THEN \"co_cidadao\" END) OVER (PARTITION BY "
                "\"co_fat_cidadao_pec\") ELSE NULL END AS \"co_cidadao\"";
      } else {
        list += identifier(c);
      }
    }
    source = "(SELECT " + list + " FROM " + table + " " + scope_clause + ") __nominal_escopo";
  }
  std::string joined_partition, joined_terms;
  for (std::size_t i = 0; i < partition.size(); ++i) joined_partition += (i ? ", " : "") + partition[i];
  for (std::size_t i = 0; i < terms.size(); ++i) joined_terms += (i ? ", " : "") + terms[i];
  NominalUniqueSelection out;
  out.column = (o.outer_alias.empty() ? "" : identifier(o.outer_alias) + ".") + id;
  out.sql = "SELECT __nominal_id FROM (SELECT " + id + " AS __nominal_id, ROW_NUMBER() OVER (PARTITION BY " +
            joined_partition + " ORDER BY " + joined_terms + ") AS __nominal_rank FROM " + source +
            ") __nominal_unicos WHERE __nominal_rank = 1";
  out.params = scope.params();
  return out;
}

void append_nominal_unique_filter(SqlFilter& filter, const std::string& table_name, const NominalUniqueOptions& o) {
  NominalUniqueSelection selection = nominal_unique_selection(filter, table_name, o);
  filter.add(selection.column + " IN (" + selection.sql + ")", std::move(selection.params));
}

void append_nominal_unique_ids(db::Cursor& cur, const std::string& table_name, const NominalUniqueOptions& o,
                               const std::vector<SqlFilter*>& filters) {
  // Scopes already worked out in this call: their conditions and values, and the chosen ids.
  std::vector<std::pair<std::vector<std::string>, std::string>> done;
  for (SqlFilter* filter : filters) {
    const SqlFilter& scope = o.scope ? *o.scope : *filter;
    std::vector<std::string> key = scope.conditions();
    key.push_back("");
    for (const auto& p : scope.params()) key.push_back(p.is_null() ? std::string("\\N") : "=" + *p.text());
    auto found = std::find_if(done.begin(), done.end(), [&](const auto& d) { return d.first == key; });
    if (found == done.end()) {
      const NominalUniqueSelection selection = nominal_unique_selection(*filter, table_name, o);
      cur.execute(numbered("SELECT COALESCE(array_agg(__nominal_id ORDER BY __nominal_id)::TEXT, '{}') AS ids FROM (" +
                           selection.sql + ") __nominal_escolhidos"),
                  selection.params);
      const auto rows = cur.fetchall();
      std::string ids = "{}";
      if (!rows.empty() && rows.front().value("ids", nlohmann::ordered_json()).is_string())
        ids = rows.front()["ids"].get<std::string>();
      done.emplace_back(std::move(key), std::move(ids));
      found = std::prev(done.end());
    }
    const std::string column = (o.outer_alias.empty() ? "" : identifier(o.outer_alias) + ".") + identifier(o.id_column);
    filter->add(column + " = ANY($?::BIGINT[])", {found->second});
  }
}

}  // namespace quorvel::indicators
