// Child-care evidence of the C2 indicator: the predicate the C2 statements
// splice in place of "__C2_PUERICULTURA__", and the reader that finds which
// CDS "A98" consultations of one page of children are proven child care by
// the serialized CDS record the PEC received.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "indicators/c1_c3/cds_decoder.hpp"
#include "pec/session.hpp"

namespace quorvel::indicators {

// Parenthesised predicate over the alias `fai`: true when the fact's CIAP
// filter text holds "|ABP004|" or its id is in the bound array
// %(c2_cds_puericultura_ids)s. Named-placeholder form (literal % doubled).
extern const std::string C2_PUERICULTURA_SQL;

// Replaces every "__C2_PUERICULTURA__" of `sql` by C2_PUERICULTURA_SQL.
std::string splice_c2_puericultura(std::string sql);

struct CdsPuericulturaPage {
  std::optional<std::string> start_quad;  // YYYY-MM-DD, default cohort only
  std::string end_quad;                   // YYYY-MM-DD
  std::int64_t last_id = 0;               // canonical child key paging
  std::int64_t limit = 0;                 // page size in children
  bool integral = false;
  std::optional<std::string> data_corte;  // YYYY-MM-DD
  bool r2_integral = false;               // wins over `integral`
};

// The proven fact ids (co_seq_fat_atd_ind) of the page, ascending, no repeats.
// Statement errors reach the caller; malformed records only exclude their facts.
std::vector<std::int64_t> carregar_cds_puericultura_ids(pec::Cursor& cur_esus,
                                                        const CdsPuericulturaPage& page);

// Whether the decoded CDS record `master` proves child care for the
// candidate row `fato` (its nu_atendimento, nu_cpf_cidadao and nu_cns): the
// attendance at that position belongs to the same citizen and ticked "A98"
// or "ABP004" among its conditions, or recorded "A98" as an evaluated
// problem. Odd shapes give false; never throws.
bool child_tem_puericultura(const CdsStruct& master, const db::Row& fato);

// Number of CDS records fetched per payload statement.
inline constexpr std::size_t CDS_PAYLOAD_BATCH = 16;

namespace detail {

// A document number (CPF of 11, CNS of 15 digits): the value's text,
// trimmed, when it has exactly `length` ASCII digits and at least two
// different ones; nothing otherwise (null, false, 0 and "" are empty; an
// integer is read through its decimal text).
std::optional<std::string> cds_identifier(const nlohmann::ordered_json& value, std::size_t length);
std::optional<std::string> cds_identifier(const CdsValue& value, std::size_t length);

// The candidate statement of a page with its cohort condition in place
// (named placeholders), and the payload statement of one batch.
std::string cds_candidatos_sql(const CdsPuericulturaPage& page);
extern const std::string CDS_PAYLOADS_SQL;

}  // namespace detail

}  // namespace quorvel::indicators
