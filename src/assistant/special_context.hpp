// The special-team results of one patient for the assistant: the person
// cards of the riverside (R2 to R6), prison (P1 to P6) and street-team (CR1
// to CR4) reports and the team-result cards of the eMulti measures M1 and M2,
// read from the published loads for the (report, team) pairs that the
// professional's allocations allow, with the warnings that go with them.
// Own database only; nothing is written.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace quorvel::assistant {

// (report key, INE).
using ReportPair = std::pair<std::string, std::string>;
using ReportPairs = std::set<ReportPair>;
using CodeMap = std::map<std::string, std::string>;

// Code of a per-person special report -> its report key ("P2" ->
// "p2_gestacao"), from the per-person report registry.
const CodeMap& relatorios_por_codigo();
// "M1" -> "m1_media_atendimentos", "M2" -> "m2_acoes_interprofissionais".
const CodeMap& relatorios_emulti();

// The cards (person cards first, then team-result cards) and the warnings
// for a patient. `base` may be a client base or its table suffix; an
// invalid or absent period falls back to the current one. Database errors,
// an empty base and a scope of the wrong shape propagate.
std::pair<nlohmann::ordered_json, nlohmann::ordered_json> indicadores_especiais(
    const std::string& base, const nlohmann::ordered_json& identity, const std::string& document,
    const nlohmann::ordered_json& escopo, const std::optional<std::string>& quadrimestre = std::nullopt);

// The (report, INE) pairs of the scope for one code map: a code of an
// allocation counts only on that allocation's own team.
ReportPairs pares_do_escopo(const nlohmann::ordered_json& escopo, const CodeMap& codes);

// Time of the last successful load of each report for the period (ISO text
// to the second); reports without one are absent.
std::map<std::string, std::string> controle_de_cargas(const std::string& suffix, const std::string& quad,
                                                      const std::set<std::string>& reports);

// A date-time as YYYY-MM-DDTHH:MM:SS (with its offset when it has one), a
// date as YYYY-MM-DD, any other value as its text; empty values give "".
std::string texto_iso(const nlohmann::ordered_json& value);

// The patient's rows of the per-person special reports: the latest month of
// each (report, team) of `pairs`, one row per report and team (one per
// pregnancy for P2 and CR2), the highest id winning.
nlohmann::ordered_json linhas_pessoa(const std::string& suffix, const std::string& quad,
                                     const nlohmann::ordered_json& identity, const std::string& document,
                                     const ReportPairs& pairs);
nlohmann::ordered_json cartao_pessoa(const nlohmann::ordered_json& row, const std::string& updated_at,
                                     const std::string& quad);

// The latest month of each eMulti (report, team) of `pairs`.
nlohmann::ordered_json linhas_emulti(const std::string& suffix, const std::string& quad, const ReportPairs& pairs);
nlohmann::ordered_json cartao_emulti(const nlohmann::ordered_json& row, const std::string& updated_at,
                                     const std::string& quad);

}  // namespace quorvel::assistant
