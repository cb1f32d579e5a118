// The query operations of one analytics view on one PEC session: headline
// totals, breakdowns, the paged nominal list, one record's detail, the map
// points of the home-visit view and the options of a filter.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/compiler.hpp"

namespace quorvel::analytics {

struct ReachMeasures {
  std::vector<Measure> measures;
  db::Params params;
};

json totals(Runner& cur, const ViewDef& def, const Period& period, const Filters& filters,
            const std::string& search = "", const std::optional<ReachMeasures>& measures = std::nullopt);
json breakdown(Runner& cur, const ViewDef& def, const std::string& dim_key, const Period& period,
               const Filters& filters, const std::string& search = "", int limit = BREAKDOWN_LIMIT);
// The school measures of the school-health view counted against the
// client's agreed schools; none for any other view or no agreed school.
std::optional<ReachMeasures> _pse_medidas_do_alcance(const std::string& view_key, const ViewDef& def,
                                                     const std::vector<std::string>& pactuadas);
// The list statement of a view, without LIMIT: the record id as __id, one
// item per list column under its key, ordered by the chosen list column
// ("asc" in any case ascends, anything else descends) or the view's order,
// then by the row key in the same direction (descending after the view's
// order).
struct NominalStatement {
  Where where;
  std::string from;
  std::string sql;
};
NominalStatement _nominal_statement(const ViewDef& def, const Period& period, const Filters& filters,
                                    const std::string& search = "", const std::string& sort = "",
                                    const std::string& direction = "desc");
// `page` and `page_size` as page_number reads them (a missing value: the
// default); common::InvalidValue for a value that is not a whole number.
json nominal(Runner& cur, const ViewDef& def, const Period& period, const Filters& filters,
             const std::string& search = "", const json& page = 1, const json& page_size = PAGE_SIZE_DEFAULT,
             const std::string& sort = "", const std::string& direction = "desc");
json detail(Runner& cur, const ViewDef& def, const json& record_id);
json map_points(Runner& cur, const ViewDef& def, const Period& period, const Filters& filters,
                const std::string& search = "", int limit = MAP_POINT_LIMIT);
// The values of one dimension under the other filters, each with the number
// of records that choosing it finds: a value dimension's values (narrowed by
// the term, most frequent first, records without a value left out, as no
// filter value finds them) or every option of a flag dimension in catalogue
// order, counted in one one-row statement.
json filter_options(Runner& cur, const ViewDef& def, const std::string& dim_key, const Period& period,
                    const Filters& filters, const std::string& term = "", int limit = 60);
// The options of several dimensions at once, keyed by dimension, each as
// filter_options answers it without a term: the value dimensions whose own
// value is not filtered come from one grouped statement, such flag dimensions
// from one one-row statement.
json filter_options_of_dimensions(Runner& cur, const ViewDef& def, const std::vector<std::string>& dim_keys,
                                  const Period& period, const Filters& filters, int limit = 60);

// A whole number from a database value (fractions cut toward zero, null 0);
// common::InvalidValue for text that holds no number.
long long whole(const json& value);

inline constexpr const char* PAGINA_INVALIDA = "Número de página inválido.";
// The page number or page size of a request, for the report and for every
// export of the page: a number cut toward zero, or a text that holds an
// integer (sign and blanks around it allowed), held at the 64-bit bounds;
// `fallback` when the value is missing (absent, null, 0, false or empty).
// Any other value, a text such as "3.5" or "1e2" among them, is refused
// with common::InvalidValue(PAGINA_INVALIDA).
long long page_number(const json& value, long long fallback);
// page_number of the payload's `key` (absent: `fallback`).
long long page_number(const json& payload, const char* key, long long fallback);

}  // namespace quorvel::analytics
