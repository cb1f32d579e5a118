/*
 * Stores and reads the per-team exclusion flags as rows of the settings table, with the client and
 * the INE packed into the key. The writer refuses any input that would give a key the reader could
 * not split again. It reports a change only when a row was really written or deleted. The snapshot
 * helper gives its list in the same sorted, unique form as the reader, so the two can be compared
 * directly.
 */
#include "funding/exclusions.hpp"

#include <algorithm>
#include <set>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "funding/base_forms.hpp"
#include "settings/store.hpp"

namespace quorvel::funding {

namespace {

std::string config_table() { return std::string("public.") + settings::CONFIG_TABLE; }

std::vector<std::string> sorted(const std::set<std::string>& items) { return {items.begin(), items.end()}; }

}  // namespace

std::vector<std::string> finance_excluded_ines(const Json& base) {
  const std::string client = plain_form(base);
  if (client.empty()) return {};
  const auto rows = db::fetch_all("SELECT config_key FROM " + config_table() +
                                      " WHERE split_part(config_key, ':', 1) = $1"
                                      " AND split_part(config_key, ':', 2) = $2 AND config_value = '1'",
                                  {std::string(FINANCE_EXCLUSION_CONFIG_PREFIX), client});
  std::set<std::string> ines;
  for (const auto& row : rows) {
    const std::string key = common::to_text(row["config_key"]);
    // The SQL looks at the first two parts only, so a key with further colons gets this far and is
    // skipped here.
    if (std::count(key.begin(), key.end(), ':') != 2) continue;
    // The inner find gives the first colon and the outer one the second:
    // "financiamento_nao_calcular:a1b2:123" yields "123".
    ines.insert(key.substr(key.find(':', key.find(':') + 1) + 1));
  }
  return sorted(ines);
}

Json finance_set_calculation_excluded(const Json& base, const Json& ine, bool excluded,
                                      const std::optional<Json>& allowed_ines) {
  const std::string client = plain_form(base);
  const std::string code = common::strip(common::to_text(ine));
  // A colon in the code would add a part to the key, and finance_excluded_ines would then pass
  // over the stored row.
  if (client.empty() || code.empty() || code.find(':') != std::string::npos)
    throw common::InvalidValue("Base ou INE inválido.");
  // An absent list lifts the restriction, but an empty list, or a value that is neither array nor
  // object, refuses every team.
  if (allowed_ines) {
    bool allowed = false;
    if (allowed_ines->is_array() || allowed_ines->is_object()) {
      for (const auto& item : *allowed_ines) allowed = allowed || common::strip(common::to_text(item)) == code;
    }
    if (!allowed) throw common::InvalidValue("Equipe fora do seu acesso.");
  }
  const std::string key = std::string(FINANCE_EXCLUSION_CONFIG_PREFIX) + ":" + client + ":" + code;
  bool changed = false;
  db::cursor(true, [&](db::Cursor& cur) {
    // Checked on the same cursor before the write, so no flag is stored for a base that is not
    // registered.
    cur.execute("SELECT base FROM public.cd_clientes WHERE base = $1 LIMIT 1", {client});
    if (!cur.fetchone()) throw common::InvalidValue("Cliente não encontrado.");
    if (excluded) {
      // The WHERE on the conflict branch skips a row already at '1'. RETURNING then gives no row,
      // so setting a flag twice reports a change only the first time.
      cur.execute("INSERT INTO " + config_table() +
                      " AS c (config_key, config_value, updated_at) VALUES ($1, '1', NOW())"
                      " ON CONFLICT (config_key) DO UPDATE SET config_value = '1', updated_at = NOW()"
                      " WHERE c.config_value IS DISTINCT FROM '1' RETURNING c.config_key",
                  {key});
    } else {
      cur.execute("DELETE FROM " + config_table() + " WHERE config_key = $1 AND config_value = '1' RETURNING config_key",
                  {key});
    }
    changed = cur.fetchone().has_value();
  });
  return Json{{"ine", code}, {"financing_excluded", excluded}, {"finance_refresh", changed}};
}

std::vector<std::string> _finance_snapshot_excluded_ines(const Json& snapshot) {
  std::set<std::string> ines;
  if (snapshot.is_object()) {
    const auto it = snapshot.find("excluded_ines");
    if (it != snapshot.end() && it->is_array()) {
      for (const auto& item : *it) {
        std::string ine = common::strip(common::to_text(item));
        if (!ine.empty()) ines.insert(std::move(ine));
      }
    }
  }
  return sorted(ines);
}

}  // namespace quorvel::funding
