// The synthetic PEC's attendance-queue extension: today's reception queue
// (tb_atend with its services, professional attendances, statuses and risk
// classes) on top of a PEC built from the reference DDL, alone or beside the
// synthetic municipality. New rows take keys above the largest already
// there; the fixed catalogues go in with ON CONFLICT DO NOTHING.
//
// Two PEC variants the queue statement probes for: one without tb_equipe
// and one whose tb_cidadao names the micro-area column nu_microarea.
#pragma once

#include <string>
#include <vector>

namespace quorvel::testing {

// The reference tables the queue reads. They stay out of
// synthetic_pec_tables(): with foreign keys on, an empty tb_atend,
// tb_tipo_atend_prof or tb_uf would refuse the rows the other extensions
// write into tb_atend_prof and tb_localidade. create_realtime_pec_schema
// adds the missing ones, without foreign keys, beside the municipality.
const std::vector<std::string>& realtime_pec_tables();

struct RealtimePecOptions {
  bool with_team_table = true;
  std::string micro_area_column = "nu_micro_area";  // "nu_microarea", or "" for none of the three names
};
// Creates the tables of realtime_pec_tables() that `dbname` lacks, applies
// the variant and adds the catalogues: statuses 1 "Aguardando atendimento",
// 2 "Em atendimento", 3 "Em escuta inicial", 4 "Atendimento realizado",
// 5 "Não aguardou"; risk classes 1 "Não urgente", 2 "Pouco urgente",
// 3 "Urgente", 4 "Emergência", 5 "" (blank name); services 1 "CONSULTA",
// 2 "ATENDIMENTO PREFERENCIAL", 3 "ESCUTA INICIAL", 4 "fila preferencial";
// professional-attendance type 1 "Consulta"; states 26 "PE" and 35 "SP".
void create_realtime_pec_schema(const std::string& dbname, const RealtimePecOptions& options = {});

// Rows of one day, written by flush() in one transaction.
class RealtimeDay {
public:
  explicit RealtimeDay(std::string dbname);

  // A unit whose address locality carries `co_ibge` (state 26 unless `with_state` is false).
  long long unit(const std::string& name, const std::string& co_ibge, bool with_state = true);
  long long team(long long unit, const std::string& name, const std::string& ine);
  // A professional allocated at the unit; answers the allocation's actor key.
  long long professional(const std::string& name, long long unit);
  // A citizen; answers the patient record key.
  long long citizen(const std::string& name, const std::string& social = "", const std::string& micro_area = "");

  struct Attendance {
    long long unit = 0;
    long long record = 0;           // patient record (citizen())
    int status = 1;
    int risk = 0;                   // 0: none
    long long responsible = 0;      // actor key of the responsible professional, 0: none
    long long attending = 0;        // actor key of the attending professional, 0: no professional attendance
    long long team = 0;             // 0: none
    std::vector<int> services;
    int waiting_minutes = 10;       // since the last status change
    int age_minutes = 30;           // since the start
    bool finished = false;          // dt_fim set
    bool late = false;              // st_registro_tardio 1
    bool yesterday = false;         // last status change yesterday
  };
  long long attendance(const Attendance& a);
  // `count` waiting attendances of one record at the unit (numbered in key order).
  void attendances(long long unit, long long record, int count);
  void flush();

private:
  std::string dbname_;
  std::string sql_;
  std::string micro_column_;
  long long next_unit_, next_team_, next_prof_, next_actor_, next_citizen_, next_record_, next_atend_,
      next_atend_prof_, next_locality_;
};

// A busy day for the municipality `co_ibge` (deterministic from the seed):
// `units` units with two teams each, professionals, citizens and
// `attendances` attendances of every status, for the benchmarks and the
// browser test.
void generate_realtime_day(const std::string& dbname, const std::string& co_ibge, int units, int attendances,
                           unsigned seed = 1);

}  // namespace quorvel::testing
