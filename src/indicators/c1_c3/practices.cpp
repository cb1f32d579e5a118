/*
 * Turns per-person practice flags, stored as pratica_<key>_ok and pratica_<key>_dispensada
 * columns, into one aggregate row and then into JSON, and adds a filter on one such flag. The
 * summary's two halves are tied by column aliases: the select list names its counts <key>_ok and
 * <key>_dispensada and the reader looks up the same names, so both must get the same practices and
 * exemption lists. Keys are lower-cased wherever they are used, so the lists may spell them in
 * either case.
 */
#include "indicators/c1_c3/practices.hpp"

#include <algorithm>
#include <cctype>

#include "common/text.hpp"
#include "indicators/c1_c3/classification.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

std::string lower(std::string s) {
  // The cast matters for UTF-8 text: where char is signed, bytes above 127 are negative, and
  // std::tolower is undefined for negative values other than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A missing column, a null and a value that is not a whole number read as 0, which is what lets an
// empty object stand in for a summary row.
std::int64_t int_of(const ordered_json& row, const std::string& key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return 0;
  auto n = common::whole_number(*it);
  return n ? *n : 0;
}

std::string text_of(const ordered_json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  return common::to_text(*it);
}

}  // namespace

const std::vector<Practice>& NOMINAL_C2_PRACTICES() {
  static const std::vector<Practice> v = {{"a", "1a consulta ate 30 dias"},
                                          {"b", "9 consultas ate 2 anos"},
                                          {"c", "9 registros de peso e altura"},
                                          {"d", "2 visitas ACS/TACS"},
                                          {"e", "Esquema vacinal"}};
  return v;
}

const std::vector<Practice>& NOMINAL_C3_PRACTICES() {
  static const std::vector<Practice> v = {{"a", "1a consulta ate 12 semanas"},
                                          {"b", "7 consultas pre-natal"},
                                          {"c", "7 registros de PA"},
                                          {"d", "7 registros de peso/altura"},
                                          {"e", "3 visitas na gestacao"},
                                          {"f", "dTpa a partir da 20a semana"},
                                          {"g", "Exames do 1o trimestre"},
                                          {"h", "Exames do 3o trimestre"},
                                          {"i", "Consulta no puerperio"},
                                          {"j", "Visita no puerperio"},
                                          {"k", "Saude bucal"}};
  return v;
}

namespace {

// Expects k already lower-cased; just the list's entries are folded here.
bool waived_key(const std::vector<std::string>& dispensada_keys, const std::string& k) {
  return std::any_of(dispensada_keys.begin(), dispensada_keys.end(),
                     [&](const std::string& d) { return lower(d) == k; });
}

}  // namespace

std::string nominal_practice_summary_select(const std::vector<Practice>& practices,
                                            const std::vector<std::string>& dispensada_keys) {
  std::string select = "COUNT(*)::INTEGER AS total";
  for (const auto& p : practices) {
    const std::string k = lower(p.key);
    // A blank key has no flag column to count. nominal_practice_summary_of skips the same entries,
    // so no item is read from an alias that was not selected.
    if (k.empty()) continue;
    select += ", COUNT(*) FILTER (WHERE " + db::quote_ident("pratica_" + k + "_ok") + ")::INTEGER AS " +
              db::quote_ident(k + "_ok");
    if (waived_key(dispensada_keys, k))
      select += ", COUNT(*) FILTER (WHERE " + db::quote_ident("pratica_" + k + "_dispensada") + ")::INTEGER AS " +
                db::quote_ident(k + "_dispensada");
  }
  return select;
}

ordered_json nominal_practice_summary_of(const ordered_json& row, const std::vector<Practice>& practices,
                                         const std::vector<std::string>& dispensada_keys) {
  if (practices.empty()) return {{"total", 0}, {"items", ordered_json::array()}};
  const std::int64_t total = int_of(row, "total");
  ordered_json items = ordered_json::array();
  for (const auto& p : practices) {
    const std::string k = lower(p.key);
    if (k.empty()) continue;
    const std::int64_t met = int_of(row, k + "_ok");
    // With 40 people listed and 30 meeting the practice, percentual is round_percent of 30 / 40 *
    // 100 = 75. An empty list gives 0 and avoids the division by zero. A practice without a label
    // shows its key in capitals.
    ordered_json item = {{"key", k},
                         {"label", p.label.empty() ? upper(k) : p.label},
                         {"cumpridos", met},
                         {"total", total},
                         {"percentual", total ? ordered_json(round_percent(static_cast<double>(met) /
                                                                           static_cast<double>(total) * 100))
                                              : ordered_json(0)}};
    // The C2 and C3 pages set the _ok flag for an exempted person too, so there dispensadas is a
    // part of cumpridos: 30 met with 5 exempted means 25 met without exemption.
    if (waived_key(dispensada_keys, k)) item["dispensadas"] = int_of(row, k + "_dispensada");
    items.push_back(item);
  }
  return {{"total", total}, {"items", items}};
}

ordered_json nominal_practice_summary(db::Cursor& cur, const std::string& table, const SqlFilter& filter,
                                      const std::vector<Practice>& practices,
                                      const std::vector<std::string>& dispensada_keys) {
  if (practices.empty()) return nominal_practice_summary_of(ordered_json::object(), practices, dispensada_keys);
  cur.execute(numbered("SELECT " + nominal_practice_summary_select(practices, dispensada_keys) + " FROM " + table +
                       " " + filter.where_sql()),
              filter.params());
  // An aggregate without GROUP BY returns a row even when nothing matches; the empty object covers
  // a missing one and gives zero counts.
  return nominal_practice_summary_of(cur.fetchone().value_or(ordered_json::object()), practices, dispensada_keys);
}

void apply_nominal_practice_filter(SqlFilter& filter, const ordered_json& input_data,
                                   const std::vector<std::string>& allowed_keys) {
  if (!input_data.is_object()) return;
  auto it = input_data.find("practice_filter");
  if (it == input_data.end() || !it->is_object()) return;
  const std::string key = lower(common::strip(text_of(*it, "key")));
  const std::string status = lower(common::strip(text_of(*it, "status")));
  bool allowed = false;
  for (const auto& k : allowed_keys) allowed = allowed || lower(k) == key;
  // The condition added below is an exact test: a person whose flag is null satisfies neither IS
  // TRUE nor IS FALSE and drops out under either status.
  if (!allowed || (status != "cumprido" && status != "nao_cumprido")) return;
  // The key enters the text only after it matched one of the list's own keys.
  filter.add(db::quote_ident("pratica_" + key + "_ok") + (status == "cumprido" ? " IS TRUE" : " IS FALSE"));
}

}  // namespace quorvel::indicators
