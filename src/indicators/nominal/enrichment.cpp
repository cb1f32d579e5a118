#include "indicators/nominal/enrichment.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "common/text.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

constexpr const char* DETAILS_NOT_OBJECT = "Os detalhes da produção nominal devem ser um objeto JSON.";

// A key the PEC can hold: a whole number above zero, written as an integer
// or as digits only (blanks around them allowed). A boolean, a decimal such
// as 42.0, a sign or any other character gives none.
std::optional<long long> positive_id(const ordered_json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    const long long n = v.get<long long>();
    return n > 0 ? std::optional<long long>(n) : std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  const std::string t = common::strip(v.get<std::string>());
  if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const long long n = std::stoll(t);
  return n > 0 ? std::optional<long long>(n) : std::nullopt;
}

std::optional<long long> row_key(const ordered_json& row) {
  auto it = row.find("co_fat_cidadao_pec");
  return it == row.end() ? std::nullopt : positive_id(*it);
}

// The row's details as a record of its own: none is an empty record, JSON
// text is read, anything that is not a record is refused.
ordered_json details_of(const ordered_json& row) {
  auto it = row.find("detalhes");
  if (it == row.end() || it->is_null()) return ordered_json::object();
  if (it->is_object()) return *it;
  if (it->is_string()) {
    auto parsed = json::parse_bounded(it->get<std::string>());
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  throw std::invalid_argument(DETAILS_NOT_OBJECT);
}

}  // namespace

void enriquecer_cadastros_nominais(pec::Cursor& cur_esus, db::Rows& rows) {
  if (rows.empty()) return;
  // Every row is prepared before anything changes: one bad record leaves the page as it was.
  std::vector<std::pair<std::optional<long long>, ordered_json>> prepared;
  prepared.reserve(rows.size());
  std::set<long long> keys;
  for (const auto& r : rows) {
    prepared.emplace_back(row_key(r), details_of(r));
    if (prepared.back().first) keys.insert(*prepared.back().first);
  }
  std::map<long long, long long> citizen;
  if (!keys.empty()) {
    std::string array = "{";
    for (auto it = keys.begin(); it != keys.end(); ++it) array += (it == keys.begin() ? "" : ",") + std::to_string(*it);
    array += "}";
    cur_esus.execute(
        "SELECT co_seq_fat_cidadao_pec, co_cidadao FROM public.tb_fat_cidadao_pec WHERE co_seq_fat_cidadao_pec = "
        "ANY($1::BIGINT[])",
        {array});
    for (const auto& r : cur_esus.fetchall()) {
      const auto fact = positive_id(r.value("co_seq_fat_cidadao_pec", ordered_json()));
      const auto person = positive_id(r.value("co_cidadao", ordered_json()));
      if (fact && person && keys.count(*fact)) citizen[*fact] = *person;
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& [key, details] = prepared[i];
    details.erase("co_cidadao");
    if (key)
      if (auto it = citizen.find(*key); it != citizen.end()) details["co_cidadao"] = it->second;
    rows[i]["detalhes"] = std::move(details);
  }
}

}  // namespace quorvel::indicators
