#include "funding/snapshot.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth/team_restriction.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "funding/base_forms.hpp"
#include "funding/exclusions.hpp"
#include "funding/freshness.hpp"
#include "funding/scoped_payload.hpp"
#include "platform/json.hpp"
#include "platform/json_reserve.hpp"
#include "platform/log.hpp"
#include "settings/periods.hpp"
#include "settings/store.hpp"

namespace quorvel::funding {

namespace {

const Json& member(const Json& record, const char* name) {
  static const Json none;
  if (!record.is_object()) return none;
  const auto it = record.find(name);
  return it == record.end() ? none : *it;
}

// The newest rows of the client under either base form. Among rows written at
// the same moment the underscore form (the one the engine writes) comes first.
db::Rows read_cache(const std::string& suffix) {
  try {
    return db::fetch_all(
        "SELECT quadrimestre, payload, assinatura, updated_at FROM public.orvalis_360_geral_cache"
        " WHERE base = $1 OR base = $2 ORDER BY updated_at DESC, (base = $1) DESC LIMIT 8",
        {suffix, without_leading_underscores(suffix)});
  } catch (const std::exception& e) {
    log::channel("app.financiamento_service")
        ->error("Financiamento: não foi possível ler o Geral local de {}: {}", log::safe(suffix), e.what());
    return {};
  }
}

Json stored_version(const Json& payload) {
  return payload.is_object() ? member(payload, "regra_versao") : Json(nullptr);
}

bool with_teams(const Json& row) {
  const Json& equipes = member(member(row, "payload"), "equipes");
  return equipes.is_array() && !equipes.empty();
}

Json scoped_row(Json row, const Json& allowed) {
  // Without a team list a record payload is already its own narrowing.
  if (allowed.is_null() && member(row, "payload").is_object()) return row;
  row["payload"] = _finance_scoped_payload(member(row, "payload"), allowed);
  return row;
}

std::optional<std::size_t> choose(const std::vector<Json>& rows, const std::string& requested) {
  if (!requested.empty()) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (common::to_text(member(rows[i], "quadrimestre")) == requested) return i;
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (with_teams(rows[i])) return i;
  }
  if (!rows.empty()) return 0;
  return std::nullopt;
}

bool all_teams_excluded(const Json& payload, const std::vector<std::string>& excluded) {
  const Json& equipes = member(payload, "equipes");
  bool any = false;
  if (!equipes.is_array()) return false;
  for (const auto& team : equipes) {
    if (!team.is_object()) continue;
    any = true;
    const std::string ine = common::strip(common::to_text(member(team, "nu_ine")));
    if (!std::binary_search(excluded.begin(), excluded.end(), ine)) return false;
  }
  return any;
}

// Whether a row of current rule version still stands for the update controls
// now; a row that cannot be checked counts as standing (the rule version
// alone decides, as before the check).
bool signed_now(const std::string& base, const db::Row& row) {
  const std::string period = common::to_text(member(row, "quadrimestre"));
  if (period.empty() || !with_teams(row)) return true;
  try {
    return _finance_geral_signed_now(*_orvalis(), base, period, row);
  } catch (const EngineUnavailable&) {
    // Without the engine the pending test already answers.
  } catch (const std::exception& e) {
    log::warn_with_trace(*log::channel("app.financiamento_service"), e,
                         "Financiamento: não foi possível conferir a assinatura do Geral local de {} ({}).",
                         log::safe(base), log::safe(period));
  }
  return true;
}

// Whether the read holds a row of the quadrimestre.
bool holds_period(const db::Rows& read, const std::string& period) {
  return std::any_of(read.begin(), read.end(),
                     [&](const db::Row& row) { return common::to_text(member(row, "quadrimestre")) == period; });
}

// Builds the overall row of the asked quadrimestre when the client has loaded
// reports of it but no row (a report truncated since, or loaded on its own,
// takes the row away until the payload is built again); whether it did. A
// quadrimestre never loaded is left to the fallback rows.
bool built_missing_period(const std::string& base, const std::string& period) {
  try {
    if (!_finance_period_loaded(base, period)) return false;
  } catch (const std::exception& e) {
    log::warn_with_trace(*log::channel("app.financiamento_service"), e,
                         "Financiamento: não foi possível conferir as cargas de {} ({}).", log::safe(base),
                         log::safe(period));
    return false;
  }
  const Json built = _finance_refresh_geral_cache(
      base, Json{{"quadrimestre", period}, {"payload", Json::object()}, {"assinatura", Json::object()},
                 {"updated_at", nullptr}});
  return member(built, "geral_refresh_error") != true;  // a failed build is logged there
}

}  // namespace

Json finance_snapshot(const Json& context, bool refresh_caches) {
  const Json& suffix_field = member(context, "base_suffix");
  const Json& source = json::is_missing(suffix_field) ? member(context, "base") : suffix_field;
  const std::string base = underscore_form(json::is_missing(source) ? Json("") : source);
  const auto restriction = auth::allowed_team_ines(context.is_object() ? context : Json::object());
  Json allowed = nullptr;
  if (restriction) {
    allowed = Json::array();
    for (const auto& ine : *restriction) allowed.push_back(ine);
  }

  const std::string requested = settings::valid_quad(settings::AnyValue(member(context, "quad_atual")));
  db::Rows read = read_cache(base);
  if (refresh_caches && !requested.empty() && !holds_period(read, requested) && built_missing_period(base, requested))
    read = read_cache(base);
  std::map<std::string, Json> versions;
  for (const auto& row : read) {
    // Newest first: the newest row of a quadrimestre decides its version.
    versions.emplace(common::to_text(member(row, "quadrimestre")), stored_version(member(row, "payload")));
  }
  std::vector<Json> rows;
  rows.reserve(read.size());
  for (const auto& row : read) rows.push_back(scoped_row(row, allowed));

  const auto chosen = choose(rows, requested);
  if (chosen && refresh_caches) {
    const Json refreshed = _finance_refresh_geral_cache(base, read[*chosen]);
    const std::string quad = common::to_text(member(rows[*chosen], "quadrimestre"));
    versions[quad] = stored_version(member(refreshed, "payload"));
    rows[*chosen] = scoped_row(refreshed, allowed);
  }

  const Json* row = chosen ? &rows[*chosen] : nullptr;
  std::string period;
  if (row) period = common::to_text(member(*row, "quadrimestre"));
  if (!row) period = requested.empty() ? settings::current_quad() : requested;
  const Json& co_ibge = member(context, "co_ibge");
  const std::vector<std::string> excluded = finance_excluded_ines(base);

  Json snapshot = Json::object();
  json::reserve_members(snapshot, 16);  // room for every member: the payload and history are never copied
  snapshot["base"] = base;
  snapshot["co_ibge"] = json::is_missing(co_ibge) ? std::string() : common::to_text(co_ibge);
  snapshot["period"] = period;
  snapshot["requested_period"] = requested;
  snapshot["updated_at"] = row ? member(*row, "updated_at") : Json(nullptr);
  snapshot["payload"] = row && member(*row, "payload").is_object() ? member(*row, "payload") : Json::object();
  Json version = nullptr;
  if (row) {
    const auto it = versions.find(common::to_text(member(*row, "quadrimestre")));
    if (it != versions.end()) version = it->second;
  }
  const bool refresh_error = row && member(*row, "geral_refresh_error") == true;
  const bool had_row = row != nullptr;
  const bool requested_present = std::any_of(rows.begin(), rows.end(), [&](const Json& r) {
    return common::to_text(member(r, "quadrimestre")) == requested;
  });
  row = nullptr;  // the rows move into the history below
  Json history = Json::array();
  auto& history_rows = history.get_ref<Json::array_t&>();
  history_rows.reserve(rows.size());
  for (auto& r : rows) history_rows.push_back(std::move(r));
  snapshot["history"] = std::move(history);
  snapshot["allowed_ines"] = allowed;
  snapshot["excluded_ines"] = excluded;
  snapshot["regra_versao_geral"] = version;
  snapshot["geral_refresh_error"] = refresh_error;

  if (!refresh_caches) {
    const bool all_excluded = all_teams_excluded(snapshot["payload"], excluded);
    const bool pending = !all_excluded && (_finance_cache_refresh_pending(snapshot) ||
                                           (chosen && !signed_now(base, read[*chosen])));
    snapshot["geral_refresh_pending"] = pending;
    if (pending || !had_row) _request_finance_cache_prepare(base, period);
    if (!requested.empty() && !all_excluded && !requested_present) _request_finance_cache_prepare(base, requested);
  }
  return snapshot;
}

}  // namespace quorvel::funding
