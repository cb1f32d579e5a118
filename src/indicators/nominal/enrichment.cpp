#include "indicators/nominal/enrichment.hpp"

#include <map>
#include <set>

#include "common/text.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

std::optional<long long> positive_key(const ordered_json& row) {
  auto it = row.find("co_fat_cidadao_pec");
  if (it == row.end() || !json::truthy(*it) || it->is_boolean()) return std::nullopt;
  auto n = common::whole_number(*it);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

}  // namespace

void enriquecer_cadastros_nominais(pec::Cursor& cur_esus, db::Rows& rows) {
  std::set<long long> keys;
  for (const auto& r : rows)
    if (auto k = positive_key(r)) keys.insert(*k);
  if (keys.empty()) return;
  std::string array = "{";
  for (auto it = keys.begin(); it != keys.end(); ++it) array += (it == keys.begin() ? "" : ",") + std::to_string(*it);
  array += "}";
  cur_esus.execute(
      "SELECT co_seq_fat_cidadao_pec, co_cidadao FROM tb_fat_cidadao_pec WHERE co_seq_fat_cidadao_pec = "
      "ANY($1::BIGINT[])",
      {array});
  std::map<long long, ordered_json> citizen;
  for (const auto& r : cur_esus.fetchall()) {
    auto k = common::whole_number(r["co_seq_fat_cidadao_pec"]);
    if (k) citizen[*k] = r["co_cidadao"];
  }
  for (auto& r : rows) {
    auto k = positive_key(r);
    if (!k) continue;
    auto it = citizen.find(*k);
    if (it == citizen.end() || it->second.is_null()) continue;
    if (!r.contains("detalhes") || !r["detalhes"].is_object()) r["detalhes"] = ordered_json::object();
    r["detalhes"]["co_cidadao"] = it->second;
  }
}

}  // namespace quorvel::indicators
