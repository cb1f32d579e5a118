// The synthetic PEC's booking extension: the professionals' agenda
// configuration (tb_cfg_agenda_municipal, tb_cfg_agenda and its weekly time
// grid tb_cfg_agenda_detalhe) and the appointments (tb_agendado), exactly as
// the reference DDL gives them. Hand-made agendas for the tests, and a
// generated agenda for the active allocations of a synthetic municipality.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

// The extension's reference tables that the synthetic municipality adds to its own.
const std::vector<std::string>& booking_pec_tables();
// Adds the extension's tables to a PEC that has the allocation tables.
void add_booking_pec_tables(const std::string& dbname);
// A PEC for hand-written agendas: units, teams, CBOs, professionals,
// allocations and the extension's tables, on an empty database.
void create_hand_booking_pec(const std::string& dbname);

// One weekly hour range of one allocation (lotação), with the rows it hangs on.
struct AgendaSlot {
  long long lotacao = 0;
  long long profissional = 0;
  std::string profissional_nome;
  long long unidade = 0;
  std::string unidade_nome;
  long long cbo = 0;
  std::string cbo_nome;
  std::optional<long long> equipe;
  int dia = 1;  // PEC weekday, 0 = Sunday
  std::string inicio = "08:00", fim = "12:00";
  int tipo_cfg = 1;  // 1: configured per allocation
  bool ativa = true;  // the allocation is active
};
// One weekly range of one allocation: ANA ENFERMEIRA (CBO ENFERMEIRO) at UBS
// Centro, allocation 501, professional 101, unit 201, CBO 301, Monday 08:00
// to 12:00.
AgendaSlot nurse_weekly_range();
// Writes the slots: shared rows (unit, professional, CBO, team, allocation,
// one configuration per allocation) once, detail keys after the rows there.
void write_booking_agenda(const std::string& dbname, const std::vector<AgendaSlot>& slots);
// The municipal default appointment length (one more municipal row).
void write_municipal_duration(const std::string& dbname, int minutos);
// Removes one weekly range of an allocation.
void remove_booking_slot(const std::string& dbname, long long lotacao, int dia, const std::string& inicio);

// One SIGTAP procedure of the PEC's procedure table (ages in months).
struct Procedure {
  long long id = 0;
  std::string codigo, nome;
  int idade_minima_meses = 0, idade_maxima_meses = 9999;
  bool idade_aplicavel = true, ativo = true;
  int masculino = 1, feminino = 1, st_proced = 1, st_exame = 0;
};
void write_procedure(const std::string& dbname, const Procedure& p);

// One appointment of the PEC agenda.
struct Appointment {
  long long lotacao = 0;
  std::string dia;            // YYYY-MM-DD
  std::string hora = "08:00";  // start
  int minutos = 15;
  int situacao = 1;
  std::optional<long long> prontuario;
};
long long write_appointment(const std::string& dbname, const Appointment& a);

// The PEC citizen registry and medical records (tb_cidadao, tb_prontuario),
// for a hand-made PEC that lacks them.
void add_booking_citizen_tables(const std::string& dbname);
// One PEC citizen with its medical record; keys after the rows there.
struct PecCitizen {
  std::string cpf;                    // "" for none
  std::optional<std::string> nascimento;  // YYYY-MM-DD
  std::optional<int> ativo = 1;
  std::string nome;  // "" for "CIDADAO <id>"
  std::string sexo;  // no_sexo, "" for none
};
struct PecCitizenKeys {
  long long cidadao = 0, prontuario = 0;
};
PecCitizenKeys write_pec_citizen(const std::string& dbname, const PecCitizen& c);

// Morning ranges Monday to Friday (and afternoons for every other
// allocation) for the first `allocations` active allocations of a synthetic
// municipality; returns the number of ranges written.
long add_synthetic_agendas(const std::string& dbname, int allocations, int minutos = 20);

}  // namespace quorvel::testing
