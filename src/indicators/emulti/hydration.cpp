/*
 * Fills in the missing micro area of M1 rows from the individual registrations in the e-SUS
 * database. Rows that lack an area but have a date and some citizen key become targets, which are
 * sent in batches as parallel arrays to one lookup statement. Each target carries its row's
 * position, and the answers are written back by that position, so the number and order of the rows
 * stay as received. Rows without a match are returned unchanged.
 */
#include "indicators/emulti/hydration.hpp"

#include <map>

#include "common/text.hpp"
#include "indicators/engine/batch_writer.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace detail {

// Strips punctuation before checking the length, so "123.456.789-01" passes for size 11. A number
// that lost a leading zero has one digit too few and yields nullopt; nothing is padded.
std::optional<std::string> valid_digits(const ordered_json& value, std::size_t size) {
  const std::string text = json::truthy(value) ? common::to_text(value) : "";
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() != size) return std::nullopt;
  return digits;
}

}  // namespace detail

namespace {

constexpr std::size_t TARGETS_PER_STATEMENT = 2000;

// The lookup of one batch: by the citizen fact when the target has one,
// else by CNS, else by CPF. Arms whose kind of target the batch lacks are
// left out, so the planner never scans the registrations for them.
std::string lookup_sql(bool by_fact, bool by_cns, bool by_cpf) {
  const std::string cols =
      "SELECT t.row_idx, ci.nu_micro_area, ci.co_seq_fat_cad_individual, t.dt_registro, ci.co_dim_tempo, "
      "ci.co_dim_tempo_validade, ci.st_ficha_inativa, ci.nu_cns, ci.nu_cpf_cidadao FROM targets t "
      "JOIN tb_fat_cad_individual ci ON ";
  // At least one flag must be true, or the candidates query would be empty and the SQL invalid.
  // The caller ensures this by keeping only targets with a fact, CNS or CPF.
  std::vector<std::string> arms;
  // A target with a fact is looked up by the fact alone; when that finds nothing, its CNS and CPF
  // are not tried.
  if (by_fact) arms.push_back(cols + "t.co_fat_cidadao_pec IS NOT NULL AND ci.co_fat_cidadao_pec = t.co_fat_cidadao_pec");
  if (by_cns)
    arms.push_back(cols + "t.co_fat_cidadao_pec IS NULL AND t.nu_cns_cidadao IS NOT NULL AND ci.nu_cns = "
                          "t.nu_cns_cidadao::BPCHAR");
  // A target without a fact that has both numbers enters the CNS and CPF arms alike, and the final
  // ordering picks among the candidates of both.
  if (by_cpf)
    arms.push_back(cols + "t.co_fat_cidadao_pec IS NULL AND t.nu_cpf_cidadao IS NOT NULL AND ci.nu_cpf_cidadao = "
                          "t.nu_cpf_cidadao");
  std::string unions;
  for (std::size_t i = 0; i < arms.size(); ++i) unions += (i ? " UNION ALL " : "") + arms[i];
  // Blank areas are filtered out before DISTINCT ON, so a newer registration without an area
  // cannot hide an older one that has it. The validity range includes both ends: a row dated
  // 2025-03-10 is compared as 20250310. Among the remaining candidates the highest
  // co_seq_fat_cad_individual wins, which relies on ORDER BY starting with row_idx.
  return "WITH targets AS (SELECT * FROM unnest($1::INTEGER[], $2::BIGINT[], $3::TEXT[], $4::TEXT[], $5::DATE[]) "
         "AS t(row_idx, co_fat_cidadao_pec, nu_cns_cidadao, nu_cpf_cidadao, dt_registro)), candidates AS (" +
         unions +
         ") SELECT DISTINCT ON (row_idx) row_idx, nu_micro_area FROM candidates "
         "WHERE COALESCE(nu_micro_area, '') <> '' AND co_dim_tempo <= TO_CHAR(dt_registro, 'YYYYMMDD')::BIGINT "
         "AND co_dim_tempo_validade >= TO_CHAR(dt_registro, 'YYYYMMDD')::BIGINT AND st_ficha_inativa = 0 "
         "AND (COALESCE(nu_cns::TEXT, '') ~ '^[0-9]{15}$' OR COALESCE(nu_cpf_cidadao, '') ~ '^[0-9]{11}$') "
         "ORDER BY row_idx, co_seq_fat_cad_individual DESC";
}

}  // namespace

db::Rows hydrate_emulti_m1_micro_area_rows(pec::Cursor& cur_esus, db::Rows rows) {
  db::Rows out = std::move(rows);
  if (out.empty()) return out;
  struct Target {
    ordered_json idx, fact, cns, cpf, date;
  };
  // From here on out must not be reordered or resized until the areas are written back, because
  // idx is a position in it.
  std::vector<Target> targets;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& r = out[i];
    if (json::truthy(r.value("nu_micro_area", ordered_json()))) continue;
    const ordered_json dt = r.value("dt_registro", ordered_json());
    const ordered_json fact = r.value("co_fat_cidadao_pec", ordered_json());
    auto cns = detail::valid_digits(r.value("nu_cns_cidadao", ordered_json()), 15);
    auto cpf = detail::valid_digits(r.value("nu_cpf_cidadao", ordered_json()), 11);
    // Without a date the validity range cannot be tested, and without a key there is nothing to
    // join on, so such rows are left as they are.
    if (!json::truthy(dt) || (fact.is_null() && !cns && !cpf)) continue;
    targets.push_back({static_cast<long long>(i), fact, cns ? ordered_json(*cns) : ordered_json(),
                       cpf ? ordered_json(*cpf) : ordered_json(), dt});
  }
  if (targets.empty()) return out;
  std::map<long long, std::string> found;
  // For example, 4500 targets run as three statements of 2000, 2000 and 500.
  for (std::size_t start = 0; start < targets.size(); start += TARGETS_PER_STATEMENT) {
    const std::size_t end = std::min(targets.size(), start + TARGETS_PER_STATEMENT);
    // Holds pointers into targets, which is no longer modified, so they stay valid. The five
    // columns must follow the parameter order of the unnest call in lookup_sql.
    std::vector<const ordered_json*> cols[5];
    bool by_fact = false, by_cns = false, by_cpf = false;
    for (std::size_t i = start; i < end; ++i) {
      by_fact = by_fact || !targets[i].fact.is_null();
      // The flags repeat the conditions of the arms in lookup_sql, so a change to one side needs
      // the same change on the other.
      by_cns = by_cns || (targets[i].fact.is_null() && !targets[i].cns.is_null());
      by_cpf = by_cpf || (targets[i].fact.is_null() && !targets[i].cpf.is_null());
      cols[0].push_back(&targets[i].idx);
      cols[1].push_back(&targets[i].fact);
      cols[2].push_back(&targets[i].cns);
      cols[3].push_back(&targets[i].cpf);
      cols[4].push_back(&targets[i].date);
    }
    cur_esus.execute(lookup_sql(by_fact, by_cns, by_cpf), {pg_array_literal(cols[0]), pg_array_literal(cols[1]), pg_array_literal(cols[2]),
                               pg_array_literal(cols[3]), pg_array_literal(cols[4])});
    for (const auto& r : cur_esus.fetchall()) {
      auto idx = common::whole_number(r["row_idx"]);
      std::string area = common::to_text(r["nu_micro_area"]);
      if (idx && !area.empty()) found[*idx] = area;
    }
  }
  for (const auto& [idx, area] : found) out[static_cast<std::size_t>(idx)]["nu_micro_area"] = area;
  return out;
}

}  // namespace quorvel::indicators
