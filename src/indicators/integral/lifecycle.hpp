// Integral follow-up generations: one record per client, report,
// quadrimestre and generation identifier, begun, advanced page by page,
// made ready, published as the one generation readers show, or marked as
// failed. `base` is the client's table suffix (db::safe_base_suffix).
// Nothing here commits: the caller owns the transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::indicators {

struct BeginOptions {
  std::optional<nlohmann::ordered_json> today;  // reference day; none: the local date
  std::string generation_id;                    // empty: a new random identifier
};

// Opens (or restarts) a generation judged at the earlier of `end_quad` and
// the reference day; returns its identifier.
std::string begin_integral_generation(db::Cursor& cur, const std::string& base, const nlohmann::ordered_json& report,
                                      const std::string& quadrimestre, const nlohmann::ordered_json& end_quad,
                                      const BeginOptions& options = {});
// The same, with the quadrimestre's last day when `end_quad` is null or empty.
std::string begin_generation(db::Cursor& cur, const std::string& base, const nlohmann::ordered_json& report,
                             const std::string& quadrimestre, const nlohmann::ordered_json& end_quad = nullptr,
                             const BeginOptions& options = {});

// The record of a generation that may take a page; refuses a missing or a
// published one.
db::Row assert_integral_generation(db::Cursor& cur, const std::string& base, const std::string& report,
                                   const std::string& quadrimestre, const std::string& generation_id);
// Stores the page's cursor and counts and the running/ready status; returns
// the rows the generation holds (recounted).
std::int64_t update_integral_generation_progress(db::Cursor& cur, const std::string& base, const std::string& report,
                                                 const std::string& quadrimestre, const std::string& generation_id,
                                                 std::int64_t next_last_id, std::int64_t page_rows, bool complete);

// Publishes a ready generation in place of the published one. No generation
// is deleted: one still running keeps taking pages and may be published later.
void publish_integral_generation(db::Cursor& cur, const std::string& base, const nlohmann::ordered_json& report,
                                 const std::string& quadrimestre, const std::string& generation_id);
inline void publish_generation(db::Cursor& cur, const std::string& base, const nlohmann::ordered_json& report,
                               const std::string& quadrimestre, const std::string& generation_id) {
  publish_integral_generation(cur, base, report, quadrimestre, generation_id);
}

// Sets an unpublished generation to "error" with the first 4000 characters
// of `message`; a published generation is left as it is.
void mark_integral_generation_error(db::Cursor& cur, const std::string& base, const nlohmann::ordered_json& report,
                                    const std::string& quadrimestre, const std::string& generation_id,
                                    const std::string& message);

// The published generation of a report and quadrimestre, or none.
std::optional<db::Row> published_integral_generation(db::Cursor& cur, const std::string& base,
                                                     const std::string& report, const std::string& quadrimestre);

// Seconds the report's last finished generation (any quadrimestre) took from
// its beginning to its last page or its publication; none when none finished
// or the client has no integral tables yet.
std::optional<double> last_integral_generation_seconds(db::Cursor& cur, const std::string& base,
                                                       const std::string& report);

// Makes sure of the client's integral tables (creates them only inside a
// schema migration) after refusing an unknown report.
void ensure_integral_table(db::Cursor& cur, const std::string& base, const nlohmann::ordered_json& report);

}  // namespace quorvel::indicators
