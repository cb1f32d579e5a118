// The eight stage processors of the PBF load and the batch writers they
// share. Each processor runs one bounded step on the caller's own-database
// cursor (never committing) and, for the six PEC stages, the caller's PEC
// session.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "pec/session.hpp"

namespace quorvel::pbf {

// What one step of a stage reports.
struct StageResult {
  std::optional<long long> total;
  std::optional<long long> sucesso;
  long long next_last_id = 0;
  bool has_more = false;
  std::vector<std::string> erros;
};

struct StageArgs {
  db::Cursor& local;
  pec::Conexao* esus;  // none for VINCULO and ACOMP
  std::string base;
  std::string vigencia;
  long long inicio = 0, fim = 0;  // YYYYMMDD
  long long last_id = 0;
  long long limit = 10000;
  std::string co_ibge;
  // Where the stage adds how long its PEC statements took to answer (none: not kept).
  double* pec_seconds = nullptr;
};

// The follow-up row layout (26 values) and its conflict key.
const std::vector<std::string>& PBF_ACOMP_COLUMNS();
const std::vector<std::string>& PBF_ACOMP_CONFLICT_COLUMNS();
const std::vector<size_t>& PBF_ACOMP_CONFLICT_INDEXES();

using Tuple = std::vector<nlohmann::ordered_json>;
// One record per complete key: the first place, the last values.
std::vector<Tuple> _pbf_dedupe_acomp_values(const std::vector<Tuple>& values);
// Upserts follow-up records into the client's follow-up table. A code or
// document longer than its column is stored null and a name is cut to the
// width; answers how many values were changed so.
long long _pbf_insert_acomp(db::Cursor& cur, const std::string& base, const std::vector<Tuple>& values);

struct DocSets {
  std::vector<std::string> nis, cpf, cns;
  bool any() const { return !nis.empty() || !cpf.empty() || !cns.empty(); }
};
DocSets _pbf_beneficiary_doc_sets(db::Cursor& cur, const std::string& base, const std::string& vigencia);

StageResult _pbf_process_beneficiario(StageArgs& a);
StageResult _pbf_process_cidadao_pec(StageArgs& a);
StageResult _pbf_process_fai(StageArgs& a);
StageResult _pbf_process_fvdt(StageArgs& a);
StageResult _pbf_process_fac(StageArgs& a);
StageResult _pbf_process_fp(StageArgs& a);
StageResult _pbf_process_vinculo(StageArgs& a);
StageResult _pbf_process_acomp(StageArgs& a);

// The page statement a stage runs, with its parameters for `a` and the
// column that carries the page key (the stage's resume point).
struct PageStatement {
  std::string sql;
  db::Params params;
  std::string key;
};
// The PEC page statement of BENEFICIARIO, CIDADAO_PEC, FAI, FVDT, FAC or FP
// (before the municipality filter relaxation of `_pbf_fetch_esus`); the
// beneficiaries' documents are the parameters of all but BENEFICIARIO, whose
// filter is read from `a.esus`.
PageStatement pbf_pec_page_statement(const std::string& stage, StageArgs& a, const DocSets& docs);
// The own-database page statement of VINCULO (which reads the key cache) or ACOMP.
PageStatement pbf_local_page_statement(const std::string& stage, StageArgs& a);

// The status record of one beneficiary from its joined rows (pure).
nlohmann::ordered_json _pbf_process_beneficiario_acomp(const std::vector<db::Row>& rows, long long id,
                                                       long long inicio_periodo);

// Rebuilds the client's citizen key cache when it no longer matches the
// period's citizen rows (or always, with `force`).
void _pbf_ensure_vinculo_key_cache(db::Cursor& cur, const std::string& base, const std::string& vigencia,
                                   bool force);

// Runs `sql` under a savepoint; a failure is rolled back to it and ignored.
void run_guarded(db::Cursor& cur, const std::string& sql);

}  // namespace quorvel::pbf
