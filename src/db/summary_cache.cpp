/*
 * Keeps JSON summaries in one PostgreSQL table, a row for each area, base, period, report and
 * scope, and tells whether a stored row still fits a given signature. Storing and loading both
 * derive the scope column through scope_key, so the same set of teams finds the same row whatever
 * its order. Loading does not judge freshness: the caller passes the row to matches, which
 * compares its signature with the expected one. signature_payload adds the cache format version on
 * both sides, so rows written under another version stop matching. The _with_cursor forms work on
 * a cursor the caller already has, while load and store open their own.
 */
#include "db/summary_cache.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "common/text.hpp"
#include "db/ddl.hpp"
#include "platform/digest.hpp"
#include "platform/json.hpp"

namespace quorvel::db {

namespace {

// IF NOT EXISTS makes this repeatable, but also means that an existing table is left as it is: a
// column added here does not reach it.
constexpr const char* kDdl = R"SQL(
CREATE TABLE IF NOT EXISTS public.quorvel_dashboard_summary_cache (
    area TEXT NOT NULL,
    base TEXT NOT NULL,
    period TEXT NOT NULL,
    report TEXT NOT NULL,
    scope_key TEXT NOT NULL,
    payload JSONB NOT NULL DEFAULT '{}'::JSONB,
    signature JSONB NOT NULL DEFAULT '{}'::JSONB,
    source_rows BIGINT NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (area, base, period, report, scope_key)
);
CREATE INDEX IF NOT EXISTS idx_quorvel_dashboard_summary_cache_lookup
    ON public.quorvel_dashboard_summary_cache (area, base, period, report, scope_key, updated_at DESC);
)SQL";

// The five columns compared are the whole primary key, so at most one row can answer.
constexpr const char* kLoad =
    "SELECT payload, signature, source_rows, updated_at "
    "FROM public.quorvel_dashboard_summary_cache "
    "WHERE area = $1 AND base = $2 AND period = $3 AND report = $4 AND scope_key = $5 "
    "LIMIT 1";

// The conflict target must name exactly the columns of a unique key, here the primary key.
// created_at is not in the update list, so it keeps the time of the first insert.
constexpr const char* kStore =
    "INSERT INTO public.quorvel_dashboard_summary_cache AS cache "
    "(area, base, period, report, scope_key, payload, signature, source_rows, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, NOW()) "
    "ON CONFLICT (area, base, period, report, scope_key) DO UPDATE SET "
    "payload = EXCLUDED.payload, signature = EXCLUDED.signature, "
    "source_rows = EXCLUDED.source_rows, updated_at = NOW()";

// The text form of one scope element (empty for a missing one).
std::string element_text(const Json& v) { return json::truthy(v) ? common::to_text(v) : std::string(); }

// Parameters are sent as compact JSON text with non-ASCII characters as they are.
std::string json_text(const Json& v) { return json::dumps(v, ",", ":"); }

[[noreturn]] void bad_rows(const Json& v) {
  throw std::invalid_argument("source_rows nao e um numero inteiro: " + json::dumps(v));
}

// Turns a loosely typed count into one that fits BIGINT and is not negative: 12.9 gives 12,
// "1_000" gives 1000 and -5 gives 0. Values too large are pinned to INT64_MAX, while lists,
// objects and text that is no whole number throw.
std::int64_t row_count(const Json& v) {
  if (!json::truthy(v)) return 0;
  std::int64_t n = 0;
  switch (v.type()) {
    case Json::value_t::boolean:
      n = 1;
      break;
    case Json::value_t::number_integer:
      n = v.get<std::int64_t>();
      break;
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      n = u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
      break;
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) bad_rows(v);
      d = std::trunc(d);
      // Converting a double outside the integer's range is undefined, so the limits sit just
      // inside 2^63 (about 9.22e18) and are tested before the cast.
      n = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? 0 : static_cast<std::int64_t>(d);
      break;
    }
    case Json::value_t::string: {
      std::string s = common::strip(v.get_ref<const std::string&>());
      std::string digits;
      for (size_t i = 0; i < s.size(); ++i) {
        // Python's int() also takes '_' between digits.
        if (s[i] == '_' && i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
          continue;
        }
        digits.push_back(s[i]);
      }
      const char* b = digits.data();
      const char* e = b + digits.size();
      // from_chars does not accept a leading plus sign, so it is skipped here.
      if (b != e && *b == '+') ++b;
      auto r = std::from_chars(b, e, n);
      // Comes before the range test: on overflow from_chars still moves past all the digits, so an
      // end short of `e` means stray characters, as in "12abc".
      if (b == e || r.ptr != e) bad_rows(v);
      // from_chars leaves n unchanged when out of range, so the sign picks the limit:
      // "99999999999999999999" becomes INT64_MAX.
      if (r.ec == std::errc::result_out_of_range) n = (*b == '-') ? 0 : INT64_MAX;
      else if (r.ec != std::errc()) bad_rows(v);
      break;
    }
    default:
      bad_rows(v);
  }
  return std::max<std::int64_t>(n, 0);
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    // With equal sizes, finding each key of `a` in `b` is enough; key order plays no part. In
    // arrays, position counts.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;  // numbers compare by value across integer and real
}

void ensure_summary_cache_schema() {
  // Where changes are not allowed this does nothing, and the table must already be there.
  if (db::changes_allowed()) db::execute(kDdl);
}

std::vector<std::string> normalized_scope(const Json& values) {
  std::vector<std::string> out;
  if (values.is_array()) {
    for (const auto& v : values) {
      std::string code = common::strip(element_text(v));
      if (!code.empty()) out.push_back(std::move(code));
    }
  } else if (json::truthy(values)) {
    // A single value stands for a one-element scope.
    std::string code = common::strip(element_text(values));
    if (!code.empty()) out.push_back(std::move(code));
  }
  // unique drops only neighbouring duplicates, so the sort must come first. It also fixes the
  // order that scope_key hashes: " B", "A", "B" gives A, B.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string scope_key(const Json& values) {
  auto codes = normalized_scope(values);
  // A null, an empty list and a list of blanks all share this key.
  if (codes.empty()) return "all";
  Json list = Json::array();
  for (auto& c : codes) list.push_back(std::move(c));
  // Hashing the JSON list rather than joined text keeps the single code "A,B" apart from the codes
  // "A" and "B". A change in separators or prefix would change the keys, and rows already stored
  // would no longer be found.
  return "teams:" + digest::sha256_hex(json::dumps(list, ",", ":"));
}

Json signature_payload(const Json& value) {
  // Works on a copy, leaving the caller's value untouched. Anything but an object counts as an
  // empty one, and a cache_format given by the caller is overwritten.
  Json out = value.is_object() ? value : Json::object();
  out["cache_format"] = CACHE_FORMAT_VERSION;
  return out;
}

std::optional<db::Row> load_with_cursor(db::Cursor& cur, std::string_view area, std::string_view base,
                                        std::string_view period, std::string_view report, const Json& allowed_teams) {
  db::require_current_schema();
  cur.execute(kLoad, {area, base, period, report, scope_key(allowed_teams)});
  return cur.fetchone();
}

void store_with_cursor(db::Cursor& cur, std::string_view area, std::string_view base, std::string_view period,
                       std::string_view report, const Json& allowed_teams, const Json& payload, const Json& signature,
                       const Json& source_rows) {
  db::require_current_schema();
  // The order must follow $1 to $8 of kStore. A bad source_rows throws while this list is built,
  // before the statement is sent.
  db::Params params{area,
                    base,
                    period,
                    report,
                    scope_key(allowed_teams),
                    json_text(payload),
                    json_text(signature_payload(signature)),
                    static_cast<long long>(row_count(source_rows))};
  cur.execute(kStore, params);
}

std::optional<db::Row> load(std::string_view area, std::string_view base, std::string_view period,
                            std::string_view report, const Json& allowed_teams) {
  // Filled inside the callback and returned once db::cursor is done.
  std::optional<db::Row> out;
  db::cursor(false, [&](db::Cursor& cur) { out = load_with_cursor(cur, area, base, period, report, allowed_teams); });
  return out;
}

void store(std::string_view area, std::string_view base, std::string_view period, std::string_view report,
           const Json& allowed_teams, const Json& payload, const Json& signature, const Json& source_rows) {
  db::cursor(true, [&](db::Cursor& cur) {
    store_with_cursor(cur, area, base, period, report, allowed_teams, payload, signature, source_rows);
  });
}

Json decoded(const Json& value, const Json& default_value) {
  if (value.is_null()) return default_value;
  if (value.is_string()) {
    Json parsed = quorvel::json::parse_or_discarded(value.get_ref<const std::string&>());
    // Text that cannot be parsed gives the default, but the text "null" is valid JSON and comes
    // back as a JSON null.
    return parsed.is_discarded() ? default_value : parsed;
  }
  return value;
}

bool matches(const Json& row, const Json& signature) {
  if (!row.is_object() || row.empty()) return false;
  auto it = row.find("signature");
  Json stored = decoded(it == row.end() ? Json() : *it, Json::object());
  // Only the expected side gets the current version added; adding it to the stored side would hide
  // a format change. A row without a signature decodes to an empty object and cannot match, as the
  // expected side holds at least cache_format.
  return json_equal(stored, signature_payload(signature));
}

// Takes the result of load directly, no row being no match.
bool matches(const std::optional<db::Row>& row, const Json& signature) {
  return row.has_value() && matches(*row, signature);
}

}  // namespace quorvel::db
