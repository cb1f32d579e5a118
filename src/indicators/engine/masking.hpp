// Masking of citizens' identifiers (name, CPF, CNS) in what the indicator
// engine sends out, switched by QUORVEL_VIDEO_MASK_IDENTIFIERS (read once).
// The stored data is never changed.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

inline constexpr int VIDEO_MASK_SUFFIX_MIN = 4;
inline constexpr int VIDEO_MASK_VISIBLE = 4;

// The fields of a patient row that are masked: the citizen's own, and the
// plain CPF and CNS of a row that has a name but neither of the citizen's.
inline constexpr const char* MASKED_CITIZEN_FIELDS[] = {"no_cidadao", "nu_cpf_cidadao", "nu_cns_cidadao"};
inline constexpr const char* MASKED_FALLBACK_FIELDS[] = {"nu_cpf", "nu_cns"};

// The switch rule for one value of the variable (nullptr = unset).
bool video_mask_enabled_from(const char* value);
// The process's switch, read from the environment on first use.
bool VIDEO_MASK_IDENTIFIERS();

// Each operation uses the process's switch unless `enabled` is given.
nlohmann::ordered_json mask_sensitive_text(const nlohmann::ordered_json& value,
                                           std::optional<bool> enabled = std::nullopt);
nlohmann::ordered_json mask_patient_row(const nlohmann::ordered_json& row, std::optional<bool> enabled = std::nullopt);
// Narrows to the request's team scope (when apply_scope) and then masks.
nlohmann::ordered_json mask_patient_payload(const nlohmann::ordered_json& payload, bool apply_scope = true,
                                            std::optional<bool> enabled = std::nullopt);
// Whether mask_patient_payload gives every payload back as it is (no team
// scope to apply, nothing to mask), so that an answer may be written
// without going through it.
bool patient_payload_unchanged(bool apply_scope = true, std::optional<bool> enabled = std::nullopt);
// The same for a payload the caller gives away: passed on as it is, without
// a copy, when there is no team scope to apply and nothing to mask.
nlohmann::ordered_json mask_patient_payload(nlohmann::ordered_json&& payload, bool apply_scope = true,
                                            std::optional<bool> enabled = std::nullopt);

}  // namespace quorvel::indicators
