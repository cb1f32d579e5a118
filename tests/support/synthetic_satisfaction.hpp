// The synthetic PEC's part for the satisfaction survey: finished attendances
// (tb_atend with the attending professional's allocation and the responsible
// role) and community health agents' home visits (tb_fat_visita_domiciliar
// with its dimensions), each of a citizen with a mobile phone. A hand-made
// PEC for the tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

// The reference tables a satisfaction PEC holds.
const std::vector<std::string>& satisfaction_pec_tables();

// A hand-made PEC with two localities (IBGE 3550308, the client's, and
// 5300108), unit 1 ("UBS Centro", CNES 2345678, in the client's locality) and
// unit 2 ("UBS Longe", CNES 7654321, in the other one), team 1 ("Equipe
// Azul", INE 0000000011) of unit 1, professionals 1 ("Ana Maria Souza", CNS
// 700000000000001, CPF 12345678909, physician "Medico") and 2 ("Jose da
// Silva", CNS 700000000000002, nurse "Enfermeiro"), allocations 10
// (professional 1, unit 1, team 1), 11 (professional 2, unit 1, no team) and
// 20 (professional 1, unit 2), attendance statuses 1 "AGUARDANDO
// ATENDIMENTO", 3 "EM ATENDIMENTO", 4 "ATENDIMENTO REALIZADO" and 5 "CASO
// CONCLUIDO"; for the visits: occupation dimensions 1 (515105 "AGENTE
// COMUNITARIO DE SAUDE") and 2 (225142 "MEDICO"), unit dimensions 1 (CNES
// 2345678) and 2 (CNES 7654321), professional dimension 1 ("Carla Agente",
// CNS 700000000000003), team dimension 1 (INE 0000000011 "Equipe Azul") and
// outcomes 1 "Visita realizada" and 2 "Visita recusada".
void create_hand_satisfaction_pec(const std::string& dbname);

struct SatisfactionAttendance {
  std::optional<long long> id = std::nullopt;  // co_seq_atend; the next free one when none
  long long lotacao = 10;       // the attending professional's allocation (none: 0)
  long long responsavel = 0;    // tb_ator_papel of the responsible professional (none: 0)
  long long unidade = 1;
  int st_atend = 4;
  int days_ago = 0;                                // dt_inicio: today minus this many days, 09:00
  bool ended = true;                               // dt_fim = dt_inicio + 20 minutes
  int st_registro_tardio = 0;
  std::string citizen = "maria de souza";
  std::optional<std::string> phone = "(61) 99999-0001";
  std::optional<std::string> cpf = "52998224725";
};
// Writes one attendance with its citizen and record; returns its id.
long long write_satisfaction_attendance(const std::string& dbname, const SatisfactionAttendance& a);

struct SatisfactionVisit {
  std::optional<long long> id = std::nullopt;  // co_seq_fat_visita_domiciliar; the next free one when none
  long long dim_cbo = 1;
  long long dim_unidade = 1;
  long long dim_profissional = 1;  // none: 0
  long long dim_equipe = 1;        // none: 0
  long long desfecho = 1;          // none: 0
  int days_ago = 0;
  std::string citizen = "joao pereira";
  std::optional<std::string> phone = "61988887777";
};
// Writes one visit with its citizen (operational and fact records); returns its id.
long long write_satisfaction_visit(const std::string& dbname, const SatisfactionVisit& v);

}  // namespace quorvel::testing
