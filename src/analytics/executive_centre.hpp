// The executive centre that opens a client's home page: the year's
// production from the production summary store, the registration coverage
// of a quadrimestre from the follow-up cache, and the latest run of each of
// the client's loads. Reads the own database only; keeps nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::analytics::executive {

using json = nlohmann::ordered_json;

inline constexpr const char* SEM_PRODUCAO_EQUIPES = "Sem produção identificada para as equipes deste usuário.";

double _num(const json& value);
std::string _month_label(const json& mes);
int _ficha_rank(const std::string& key);

json empty_production();
json production(const std::string& base, int year, const std::optional<std::vector<std::string>>& allowed_ines = {},
                const std::optional<std::vector<std::string>>& team_names = {});

std::optional<std::vector<std::string>> allowed_team_names(const json& context, const std::string& base_suffix,
                                                           const std::optional<std::vector<std::string>>& allowed_ines);
json empty_coverage(const json& population);
json coverage(const std::string& base_suffix, const json& population,
              const std::optional<std::vector<std::string>>& allowed_ines, const std::string& quadrimestre);

// The latest client row of each load task of the client; one left open by a
// run whose process has ended (its close unwritten) is shown interrupted
// (settings::show_as_ended), not running.
json pipeline(const std::string& base_suffix);

// {"year", "production", "coverage", "pipeline"}.
json build(const json& context, int year, bool include_production = true, bool include_coverage = true);

}  // namespace quorvel::analytics::executive
