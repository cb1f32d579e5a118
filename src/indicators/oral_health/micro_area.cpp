#include "indicators/oral_health/micro_area.hpp"

#include <map>

#include "common/text.hpp"
#include "indicators/engine/batch_writer.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/nominal/list.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

constexpr std::size_t TARGETS_PER_STATEMENT = 2000;

// The digits of an identifier when exactly `size` remain; none otherwise.
std::optional<std::string> valid_digits(const ordered_json& value, std::size_t size) {
  const std::string text = json::truthy(value) ? common::to_text(value) : "";
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() != size) return std::nullopt;
  return digits;
}

const char* kLookup =
    "WITH targets AS (SELECT * FROM unnest($1::INTEGER[], $2::BIGINT[], $3::TEXT[], $4::TEXT[], $5::DATE[]) "
    "AS t(row_idx, co_fat_cidadao_pec, nu_cns, nu_cpf, dt_ref)), "
    "candidatos AS ("
    "SELECT t.row_idx, ci.nu_micro_area, ci.co_seq_fat_cad_individual, t.dt_ref, ci.co_dim_tempo, "
    "ci.co_dim_tempo_validade, ci.st_ficha_inativa, ci.nu_cns, ci.nu_cpf_cidadao FROM targets t JOIN "
    "tb_fat_cad_individual ci ON t.co_fat_cidadao_pec IS NOT NULL AND ci.co_fat_cidadao_pec = t.co_fat_cidadao_pec "
    "UNION ALL SELECT t.row_idx, ci.nu_micro_area, ci.co_seq_fat_cad_individual, t.dt_ref, ci.co_dim_tempo, "
    "ci.co_dim_tempo_validade, ci.st_ficha_inativa, ci.nu_cns, ci.nu_cpf_cidadao FROM targets t JOIN "
    "tb_fat_cad_individual ci ON t.co_fat_cidadao_pec IS NULL AND t.nu_cns IS NOT NULL AND ci.nu_cns = t.nu_cns::BPCHAR "
    "UNION ALL SELECT t.row_idx, ci.nu_micro_area, ci.co_seq_fat_cad_individual, t.dt_ref, ci.co_dim_tempo, "
    "ci.co_dim_tempo_validade, ci.st_ficha_inativa, ci.nu_cns, ci.nu_cpf_cidadao FROM targets t JOIN "
    "tb_fat_cad_individual ci ON t.co_fat_cidadao_pec IS NULL AND t.nu_cpf IS NOT NULL AND ci.nu_cpf_cidadao = t.nu_cpf) "
    "SELECT DISTINCT ON (row_idx) row_idx, nu_micro_area FROM candidatos "
    "WHERE COALESCE(nu_micro_area, '') <> '' AND co_dim_tempo <= TO_CHAR(dt_ref, 'YYYYMMDD')::BIGINT "
    "AND co_dim_tempo_validade >= TO_CHAR(DATE_TRUNC('month', dt_ref), 'YYYYMMDD')::BIGINT AND st_ficha_inativa = 0 "
    "AND (COALESCE(nu_cns::TEXT, '') ~ '^[0-9]{15}$' OR COALESCE(nu_cpf_cidadao, '') ~ '^[0-9]{11}$') "
    "ORDER BY row_idx, co_seq_fat_cad_individual DESC";

ordered_json field(const ordered_json& row, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    auto it = row.find(n);
    if (it != row.end() && json::truthy(*it)) return *it;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> ultima_competencia_populacao_b1(db::Cursor& cur, const std::string& table,
                                                            const std::string& quad, const std::string& report,
                                                            const ordered_json& form,
                                                            const std::vector<std::string>& allowed) {
  SqlFilter f;
  f.add("quadrimestre = $?", {quad});
  f.add("report = $?", {report});
  f.add("source_key LIKE 'pop:%'");
  for (const auto& [key, column] : {std::pair<const char*, const char*>{"equipeForm", "nu_ine"},
                                    {"microareaForm", "nu_micro_area"},
                                    {"equipeVinculadaForm", "detalhes->>'nu_ine_vinculada'"}}) {
    const std::string v = form.is_object() ? form_text(form, key) : "";
    if (!v.empty()) f.add(std::string(column) + " = $?", {v});
  }
  if (!allowed.empty()) f.add("nu_ine = ANY($?::TEXT[])", {pg_text_array(allowed)});
  cur.execute(numbered("SELECT MAX(competencia) AS competencia FROM " + table + " " + f.where_sql()), f.params());
  auto row = cur.fetchone();
  if (!row || (*row)["competencia"].is_null()) return std::nullopt;
  return (*row)["competencia"].get<std::string>();
}

db::Rows hydrate_saude_bucal_micro_area_rows(pec::Cursor& cur_esus, db::Rows rows) {
  db::Rows out = std::move(rows);
  if (out.empty()) return out;
  struct Target {
    ordered_json idx, fact, cns, cpf, date;
  };
  std::vector<Target> targets;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& r = out[i];
    if (json::truthy(r.value("nu_micro_area", ordered_json()))) continue;
    const ordered_json date = field(r, {"competencia_fim", "dt_registro"});
    if (date.is_null()) continue;
    const ordered_json fact = r.value("co_fat_cidadao_pec", ordered_json());
    auto cns = valid_digits(r.value("nu_cns_cidadao", ordered_json()), 15);
    auto cpf = valid_digits(r.value("nu_cpf_cidadao", ordered_json()), 11);
    if (fact.is_null() && !cns && !cpf) continue;
    targets.push_back({static_cast<long long>(i), fact, cns ? ordered_json(*cns) : ordered_json(),
                       cpf ? ordered_json(*cpf) : ordered_json(), date});
  }
  if (targets.empty()) return out;
  std::map<long long, std::string> found;
  for (std::size_t start = 0; start < targets.size(); start += TARGETS_PER_STATEMENT) {
    const std::size_t end = std::min(targets.size(), start + TARGETS_PER_STATEMENT);
    std::vector<const ordered_json*> cols[5];
    for (std::size_t i = start; i < end; ++i) {
      cols[0].push_back(&targets[i].idx);
      cols[1].push_back(&targets[i].fact);
      cols[2].push_back(&targets[i].cns);
      cols[3].push_back(&targets[i].cpf);
      cols[4].push_back(&targets[i].date);
    }
    cur_esus.execute(kLookup, {pg_array_literal(cols[0]), pg_array_literal(cols[1]), pg_array_literal(cols[2]),
                               pg_array_literal(cols[3]), pg_array_literal(cols[4])});
    for (const auto& r : cur_esus.fetchall()) {
      auto idx = common::whole_number(r["row_idx"]);
      const std::string area = r["nu_micro_area"].is_null() ? "" : common::to_text(r["nu_micro_area"]);
      if (idx && !area.empty()) found[*idx] = area;
    }
  }
  for (const auto& [idx, area] : found) out[static_cast<std::size_t>(idx)]["nu_micro_area"] = area;
  return out;
}

}  // namespace quorvel::indicators
