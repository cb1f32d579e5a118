// The practice lines above the per-person nominal lists (C2, C3, care lines
// and per-person reports): how many listed people meet each good practice,
// the share of the list that makes and how many are exempted, and the
// request's "meets / does not meet" filter on one practice.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "indicators/nominal/list.hpp"

namespace quorvel::indicators {

struct Practice {
  std::string key;
  std::string label;
};

const std::vector<Practice>& NOMINAL_C2_PRACTICES();
const std::vector<Practice>& NOMINAL_C3_PRACTICES();

// {total, items: [{key, label, cumpridos, total, percentual[, dispensadas]}]}
// in one statement over the rows of `filter` in `table` (a quoted name under
// schema public); no statement without practices.
nlohmann::ordered_json nominal_practice_summary(db::Cursor& cur, const std::string& table, const SqlFilter& filter,
                                                const std::vector<Practice>& practices,
                                                const std::vector<std::string>& dispensada_keys = {});
// The summary's two halves, for a caller that reads it in a statement of its
// own beside other aggregates of the same rows: the select list (its "total"
// is the rows' count, practices or not) and the summary of the row it gives.
std::string nominal_practice_summary_select(const std::vector<Practice>& practices,
                                            const std::vector<std::string>& dispensada_keys = {});
nlohmann::ordered_json nominal_practice_summary_of(const nlohmann::ordered_json& row,
                                                   const std::vector<Practice>& practices,
                                                   const std::vector<std::string>& dispensada_keys = {});

// Adds "pratica_<key>_ok IS TRUE|FALSE" when the body's `practice_filter` is a
// record whose trimmed, lower-cased key is allowed and whose status is
// "cumprido" or "nao_cumprido"; anything else adds nothing.
void apply_nominal_practice_filter(SqlFilter& filter, const nlohmann::ordered_json& input_data,
                                   const std::vector<std::string>& allowed_keys);

}  // namespace quorvel::indicators
