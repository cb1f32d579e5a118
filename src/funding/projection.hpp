#pragma once

// The funding projections of one client and quadrimestre: month by month
// (Components I, II and III per team and competência, less suspensions), for
// the quadrimestre as a whole (concepts per team priced with the reference
// values, replaced by the monthly sums where those exist), and the trend of
// the projected totals over the latest quadrimestres.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::funding {

using Json = nlohmann::ordered_json;

// "2026-05" gives "05/2026"; anything else comes back as its text.
std::string _month_label(const Json& competencia);

// FUNDING_MONTHLY_PROJECTION. `enquadramentos` null reads the operator's
// modality choices of the base. Without `refresh_caches` nothing waits for a
// rebuild: stale or missing caches end in an unavailable form with a reason.
Json finance_monthly_projection(const Json& snapshot, const Json& enquadramentos = nullptr,
                                bool refresh_caches = true);

// The same answer shared instead of copied: within a FundingReadScope every
// caller of one snapshot and choices holds the one record of the request.
std::shared_ptr<const Json> finance_monthly_projection_shared(const Json& snapshot, const Json& enquadramentos = nullptr,
                                                              bool refresh_caches = true);

// FUNDING_PROJECTION (same conventions).
Json finance_projection(const Json& snapshot, const Json& enquadramentos = nullptr, bool refresh_caches = true);
// The same with the monthly projection of the snapshot already computed
// (finance_monthly_projection of the snapshot and the same choices and mode),
// so that a caller that also shows it computes it once.
Json finance_projection_with_monthly(const Json& snapshot, const Json& monthly, const Json& enquadramentos = nullptr,
                                     bool refresh_caches = true);

// FUNDING_TREND_POINTs of the latest four quadrimestres of the snapshot's
// history, oldest first.
Json finance_trend(const Json& snapshot);

// To `places` decimals of the exact binary value, ties to even.
double round_places(double value, int places);

}  // namespace quorvel::funding
