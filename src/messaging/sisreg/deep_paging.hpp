// Pages of SISREG records beyond the search API's result window: a page that
// ends inside the window is read with a plain "from"; a deeper one is found
// by counting records per day (then hour, minute, second, millisecond) with
// date-histogram queries until the page starts near the beginning of one
// time slice, which then bounds the page query.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::messaging::sisreg {

inline constexpr long long RESULT_WINDOW = 10000;
inline constexpr int MAX_SECONDS = 55;
inline constexpr double QUERY_TIMEOUT_SECONDS = 20.0;

// The record fields a report page asks for.
const std::vector<std::string>& source_fields();

// Sends one query body and returns the answer body.
using ReadFn = std::function<std::string(const nlohmann::ordered_json& payload)>;

struct Position {
  nlohmann::ordered_json page_filters;
  long long local_offset = 0;
  std::optional<long long> source_total;
  long long before = 0;
};

struct GroupedPage {
  std::vector<std::vector<nlohmann::ordered_json>> groups;
  long long source_total = 0;
  long long source_returned = 0;
  long long bytes_used = 0;
  bool operator==(const GroupedPage&) const = default;
};

// The period clause on data_marcacao ("gte" start of `start`, "lte" end of
// `end` when given).
nlohmann::ordered_json period_clause(const std::string& start, const std::string& end);
// The histogram query of one level (1 = days ... 5 = milliseconds).
nlohmann::ordered_json bucket_query(const nlohmann::ordered_json& filters, int level);

Position _page_position(const ReadFn& read, const nlohmann::ordered_json& filters, long long offset,
                        long long page_size);

// What a page read needs besides the position: the fields asked for (none:
// the whole record) and the test of each hit's "_source" (false refuses
// the page with "A API SISREG retornou dados fora do município autorizado.").
struct PageRead {
  const ReadFn* read = nullptr;
  nlohmann::ordered_json filters;  // the base filter list
  long long offset = 0, page_size = 10;
  std::optional<std::vector<std::string>> fields;
  std::function<bool(const nlohmann::ordered_json&)> belongs;
};
// The hits of one page, in answer order, checked: the count due, the total
// against the counted one, then hit by hit a non-empty "_id" not repeated on
// the page and the `belongs` test.
struct PageHits {
  nlohmann::ordered_json hits = nlohmann::ordered_json::array();
  long long source_total = 0;
  long long bytes_used = 0;
};
PageHits read_page_hits(const PageRead& p);
// One page of grouped records; ReportError on any inconsistency.
GroupedPage read_grouped_page(const PageRead& p);

// The report's page of a period (dates YYYY-MM-DD; `end` may be empty),
// under a budget of MAX_SECONDS and at most QUERY_TIMEOUT_SECONDS a query.
GroupedPage load_page(const std::string& url, const std::string& authorization, const nlohmann::ordered_json& co_ibge,
                      const std::string& start, const std::string& end = "",
                      const nlohmann::ordered_json& page = 1, const nlohmann::ordered_json& page_size = 10);

}  // namespace quorvel::messaging::sisreg
