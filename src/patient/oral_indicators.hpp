// The oral-health cards B1 to B6, read from the client's completed
// oral-health nominal load, and the attending dental surgeon's CNS that B1
// and B2 are evaluated by.
#pragma once

#include <optional>
#include <string>

#include "patient/practice_rules.hpp"

namespace quorvel::patient {

inline constexpr const char* DENTIST_UNIDENTIFIED =
    "Não foi possível identificar o CNS do cirurgião-dentista deste atendimento para avaliar B1/B2 por profissional.";

// The professional's CNS: a 15-digit document as it is, an 11-digit CPF
// looked up in the client's PEC professional table; "" when no single CNS is
// known (a failed lookup is logged without its details).
std::string professional_cns(const std::string& suffix, const std::string& document);

// Marks a B1/B2 card shown with the unidentified-dentist message.
ordered_json& dentist_unavailable(ordered_json& card);

// B1 (with the dentist's CNS), B3, B4, B5 and B6.
ordered_json bucal_indicator(const std::string& suffix, const std::string& quad, const ordered_json& identity,
                             const std::string& document, const std::string& report,
                             const std::string& professional_cns = "");
// B2 for the dentist's latest episode opened by a valid first consultation.
ordered_json b2_indicator(const std::string& suffix, const std::string& quad, const ordered_json& identity,
                          const std::string& document, const std::string& professional_cns);

std::string bucal_validity(const std::string& report, const std::string& status, std::optional<Date> event_date,
                           std::optional<Date> competence_end, std::optional<Date> quadrimester_end);

}  // namespace quorvel::patient
