/*
 * Gathers a client's funding figures in a fixed order: snapshot first, then the monthly projection
 * from it, then the quadrimester projection from both, and last the load state. The base,
 * quadrimestre and co_ibge are written over a copy of the context, so the caller's stays as it
 * was.
 */
#include "funding/figures.hpp"

#include "funding/load_state.hpp"
#include "funding/projection.hpp"
#include "funding/read_memo.hpp"
#include "funding/snapshot.hpp"
#include "settings/periods.hpp"
#include "settings/store.hpp"

namespace quorvel::funding {

FundingFigures finance_figures(const Json& context, const std::string& base) {
  const auto member = [&](const char* key) {
    return context.is_object() && context.contains(key) ? context[key] : Json();
  };
  std::string quad = settings::valid_quad(member("quad_atual"));
  if (quad.empty()) quad = settings::current_quad();
  Json snapshot_context = context.is_object() ? context : Json::object();
  snapshot_context["base_suffix"] = base;
  snapshot_context["quad_atual"] = quad;
  snapshot_context["co_ibge"] = member("co_ibge");
  // Must be open before the snapshot is built, and lives until the return, so the later steps
  // share its reads.
  FundingReadScope reads;
  FundingFigures out;
  out.snapshot = finance_snapshot(snapshot_context);
  // The monthly projection is computed once and shown as it is, and the
  // quadrimester projection takes its team rows from it.
  out.monthly = finance_monthly_projection(out.snapshot);
  out.projection = finance_projection_with_monthly(out.snapshot, out.monthly);
  // A period that is missing or not text becomes "", for which finance_load_state answers its
  // default without a query.
  const Json& period = out.snapshot.contains("period") ? out.snapshot["period"] : Json();
  out.carga = finance_load_state(base, period.is_string() ? period.get<std::string>() : std::string());
  return out;
}

}  // namespace quorvel::funding
