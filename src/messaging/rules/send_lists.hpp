// Send lists of an integration: the units (by CNES) and professionals (by
// CNS, CPF or full name) that may receive appointment reminders, per source
// ("esus", "sisreg" or "ambos" for both), and the survey twins of the
// checks. A list without active rows limits nothing. The checks read only:
// the tables belong to the schema set-up.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "messaging/runtime/settings.hpp"

namespace quorvel::messaging {

inline constexpr const char* AGENDA_RULE_SOURCE_BOTH = "ambos";

// "cpf" for 11 digits, "cns" for 15, "" otherwise.
std::string _documento_tipo(const std::string& digitos);
// (display name cut to 240 characters, normalised name); common::UserError
// "Informe o nome completo do profissional." below two words.
std::pair<std::string, std::string> _nome_profissional_valido(const nlohmann::ordered_json& nome);

// ---- Appointment lists ----
nlohmann::ordered_json agenda_unit_rules(const std::string& integration_name);
// Optional values are null when the form does not carry them (a null token
// or message leaves the stored one as it is).
struct UnitRuleSave {
  std::string integration_name, source_type;
  nlohmann::ordered_json nu_cnes, unit_name;
  bool active = true;
  nlohmann::ordered_json rule_id = nullptr, site_link_token = nullptr, custom_message = nullptr;
};
nlohmann::ordered_json save_agenda_unit_rule(const UnitRuleSave& s);
void delete_agenda_unit_rule(const std::string& integration_name, const nlohmann::ordered_json& rule_id);

nlohmann::ordered_json agenda_professional_rules(const std::string& integration_name);
struct ProfessionalRuleSave {
  std::string integration_name, source_type;
  nlohmann::ordered_json documento, professional_name;
  bool active = true;
  nlohmann::ordered_json rule_id = nullptr;
};
nlohmann::ordered_json save_agenda_professional_rule(const ProfessionalRuleSave& s);
void delete_agenda_professional_rule(const std::string& integration_name, const nlohmann::ordered_json& rule_id);

// Never fail: a read error is logged ("Nao foi possivel validar ...") and
// answers false.
bool _agenda_unit_allowed(const std::string& integration_name, const nlohmann::ordered_json& source_type,
                          const nlohmann::ordered_json& nu_cnes);
bool _agenda_professional_allowed(const std::string& integration_name, const nlohmann::ordered_json& source_type,
                                  const nlohmann::ordered_json& cns, const nlohmann::ordered_json& cpf,
                                  const nlohmann::ordered_json& nome);

// ---- Survey lists ----
nlohmann::ordered_json satisfaction_unit_rules(const std::string& integration_name);
struct SurveyUnitRuleSave {
  std::string integration_name;
  nlohmann::ordered_json nu_cnes, unit_name;
  bool active = true;
  nlohmann::ordered_json rule_id = nullptr;
};
nlohmann::ordered_json save_satisfaction_unit_rule(const SurveyUnitRuleSave& s);
void delete_satisfaction_unit_rule(const std::string& integration_name, const nlohmann::ordered_json& rule_id);
nlohmann::ordered_json satisfaction_professional_rules(const std::string& integration_name);
struct SurveyProfessionalRuleSave {
  std::string integration_name;
  nlohmann::ordered_json documento, professional_name;
  bool active = true;
  nlohmann::ordered_json rule_id = nullptr;
};
nlohmann::ordered_json save_satisfaction_professional_rule(const SurveyProfessionalRuleSave& s);
void delete_satisfaction_professional_rule(const std::string& integration_name, const nlohmann::ordered_json& rule_id);
// Strict checks let read errors through; the allowing ones log and answer false.
bool _satisfaction_unit_check(const std::string& integration_name, const nlohmann::ordered_json& nu_cnes);
bool _satisfaction_unit_allowed(const std::string& integration_name, const nlohmann::ordered_json& nu_cnes);
bool _satisfaction_professional_check(const std::string& integration_name, const nlohmann::ordered_json& cns,
                                      const nlohmann::ordered_json& cpf, const nlohmann::ordered_json& nome);
bool _satisfaction_professional_allowed(const std::string& integration_name, const nlohmann::ordered_json& cns,
                                        const nlohmann::ordered_json& cpf, const nlohmann::ordered_json& nome);

// Just before a send: the unit, then the professional the task was queued
// for must still pass their lists (std::runtime_error "Envio bloqueado: ...").
// Tasks without a rule kind pass unchecked.
void _assert_task_rules_still_allow(const MessageTask& task);

}  // namespace quorvel::messaging
