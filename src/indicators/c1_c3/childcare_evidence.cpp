// Stand-in until the CDS reader lands: the predicate and its splice, and a
// reader that finds no CDS-proven consultation.
#include "indicators/c1_c3/childcare_evidence.hpp"

namespace quorvel::indicators {

const std::string C2_PUERICULTURA_SQL =
    "(COALESCE(fai.ds_filtro_ciaps, '') LIKE '%%|ABP004|%%' "
    "OR fai.co_seq_fat_atd_ind = ANY(%(c2_cds_puericultura_ids)s::BIGINT[]))";

std::string splice_c2_puericultura(std::string sql) {
  const std::string marker = "__C2_PUERICULTURA__";
  for (auto at = sql.find(marker); at != std::string::npos; at = sql.find(marker, at + C2_PUERICULTURA_SQL.size()))
    sql.replace(at, marker.size(), C2_PUERICULTURA_SQL);
  return sql;
}

std::vector<std::int64_t> carregar_cds_puericultura_ids(pec::Cursor&, const CdsPuericulturaPage&) { return {}; }

}  // namespace quorvel::indicators
