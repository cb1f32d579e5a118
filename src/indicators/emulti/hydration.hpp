// The micro-area of the M1 nominal rows of a load page: the citizen's
// individual registration valid on the record date, one PEC query per 2000
// rows.
#pragma once

#include "db/db.hpp"
#include "pec/session.hpp"

namespace quorvel::indicators {

// The rows, unchanged except for the filled `nu_micro_area`.
db::Rows hydrate_emulti_m1_micro_area_rows(pec::Cursor& cur_esus, db::Rows rows);

namespace detail {
// The digits of the value's text when there are exactly `size` of them.
std::optional<std::string> valid_digits(const nlohmann::ordered_json& value, std::size_t size);
}  // namespace detail

}  // namespace quorvel::indicators
