// The synthetic PEC's part for appointment reminders: the appointments of
// the agenda (tb_agendado) with their audit events (tb_auditoria_evento, one
// row per creation, edit or cancellation), the finished attendance of an
// appointment (ta_atend, tb_atend_prof), the citizen with a mobile phone and
// the unit's state and locality. A hand-made PEC for the tests, and upcoming
// appointments for the allocations of a synthetic municipality.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

// The reference tables a reminder PEC holds.
const std::vector<std::string>& reminder_pec_tables();

// A hand-made PEC with one state (SP), two localities (IBGE 3550308, the
// client's, and 5300108), unit 1 (CNES 2345678, in the client's locality)
// and unit 2 (CNES 7654321, in the other one), team 1 of unit 1 and team 2
// of unit 2, one physician occupation (CBO 225142) and professionals 1
// ("Ana Maria Souza", CNS 700000000000001, CPF 12345678909) and 2 ("Jose da
// Silva"), allocations 10 (professional 1, unit 1, team 1), 11 (professional
// 2, unit 1, team 1), 12 (professional 1, unit 1, no team) and 20
// (professional 1, unit 2, team 2), user 1 whose login is professional 1's
// CPF, and the appointment situations 1 ("Agendado") and 2 ("  cancelado  ",
// blanks kept).
void create_hand_reminder_pec(const std::string& dbname);

struct ReminderAppointment {
  long long lotacao = 10;
  int created_days_ago = 0;     // dt_criacao: today minus this many days, 09:00
  int in_days = 1;              // hr_inicial_agendado: today plus this many days
  std::string hora = "08:00";
  std::string citizen = "maria de souza";
  std::optional<std::string> phone = "61999990001";
  std::optional<std::string> observacao = std::nullopt;
  std::vector<std::string> events = {"Agendamento criado"};  // ds_detalhes, in order
  bool finished_attendance = false;
};
// Writes one appointment with its citizen, record and events; keys after the
// rows there. Returns the appointment id.
long long write_reminder_appointment(const std::string& dbname, const ReminderAppointment& a);

// Upcoming appointments (created today, for the next days) with their
// creation events for the first `count` allocations of a synthetic
// municipality that have a team, after adding the reminder tables it lacks;
// returns how many were written.
long add_synthetic_reminder_appointments(const std::string& dbname, int count);

}  // namespace quorvel::testing
