// Finished dashboard summaries kept in the own database, one row per area,
// client base, period, report and team scope. A row is used only while its
// stored signature equals the one its owner computes from the current source
// state; rows never expire and are replaced by the owner's next store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::db {

using Json = nlohmann::ordered_json;

inline constexpr int CACHE_FORMAT_VERSION = 1;
inline constexpr const char* TABLE = "public.quorvel_dashboard_summary_cache";

// Creates the table and its lookup index inside a migration scope;
// elsewhere only checks the schema version.
void ensure_summary_cache_schema();

// Team scope: null, or an array of team codes (any element is taken in its
// text form; null, false, 0 and blank elements are dropped). Sorted, distinct.
std::vector<std::string> normalized_scope(const Json& values);
// "all", or "teams:" and the SHA-256 (hex) of the compact JSON array of the
// normalised codes.
std::string scope_key(const Json& values);
// A copy of `value` (an object, or null for none) with "cache_format" set.
Json signature_payload(const Json& value = Json());

// Row: {"payload", "signature", "source_rows", "updated_at"} or none.
std::optional<db::Row> load_with_cursor(db::Cursor& cur, std::string_view area, std::string_view base,
                                        std::string_view period, std::string_view report, const Json& allowed_teams);
// One upsert on the caller's cursor; the caller owns the transaction.
// `source_rows`: null or a number (truncated toward zero, negatives give 0)
// or a text of a whole number; anything else is refused before sending.
void store_with_cursor(db::Cursor& cur, std::string_view area, std::string_view base, std::string_view period,
                       std::string_view report, const Json& allowed_teams, const Json& payload, const Json& signature,
                       const Json& source_rows = 0);
std::optional<db::Row> load(std::string_view area, std::string_view base, std::string_view period,
                            std::string_view report, const Json& allowed_teams);
void store(std::string_view area, std::string_view base, std::string_view period, std::string_view report,
           const Json& allowed_teams, const Json& payload, const Json& signature, const Json& source_rows = 0);

// A stored JSON value: parsed JSON text, a copy of an already parsed value,
// or a copy of `default_value` for null or text that is not JSON.
Json decoded(const Json& value, const Json& default_value);
// Whether the row was built from the state the signature describes.
bool matches(const std::optional<db::Row>& row, const Json& signature);
bool matches(const Json& row, const Json& signature);

// Deep equality of JSON values with objects compared regardless of key
// order and numbers by value.
bool json_equal(const Json& a, const Json& b);

}  // namespace quorvel::db
