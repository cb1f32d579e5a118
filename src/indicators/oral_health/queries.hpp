// The page statements of an oral-health load over the client's PEC
// database: dental attendances (B1, B2), dental procedures (B3, B5, B6) and
// collective tooth-brushing activities (B4), each page keyed by the PEC
// sequence of its source after `last_id`. Every row of a page carries the
// page's size and next key first, then the 33 nominal columns; a page without
// a nominal row is one row of the two page columns. Named parameters
// (%(name)s): report, report_label, quadrimestre, startQuad, endQuad, limit,
// last_id, co_ibge, perfil_eap_ines and perfil_esf_ines.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

nlohmann::ordered_json saude_bucal_params(const std::string& report, const std::string& quad,
                                          const std::string& start_quad, const std::string& end_quad,
                                          std::int64_t limit, std::int64_t last_id, const std::string& co_ibge);

// The CTEs esb_principal, esb_ref_raw, esb_ref and esb (no leading WITH).
std::string saude_bucal_esb_cte();
// The tooth-brushing activity (aliases atv and esc_proc).
std::string saude_bucal_b4_escovacao_sql();
std::string saude_bucal_nominal_query_sql(const std::string& report);
// total_rows and next_last_id of the same page.
std::string saude_bucal_page_meta_sql(const std::string& report);

namespace detail {
// A first consultation or concluded treatment of the person of attendance
// `ref` (citizen fact alias `ref_cidadao`) by a dentist whose CNS is
// `ref_prof_cns`, in the twelve months up to `ref` and before it.
std::string bucal_evento_anterior(const std::string& ev, const std::string& ref, const std::string& ref_prof_cns,
                                  const std::string& ref_cidadao);
// The birth date of a citizen fact alias (null without a day key).
std::string bucal_nascimento(const std::string& alias);
}  // namespace detail

}  // namespace quorvel::indicators
