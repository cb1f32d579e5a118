// The Bolsa Família health follow-up dashboard of one client and period:
// the figures (`PBF_DASHBOARD`), the filter lists with the update label
// (`PBF_FILTERS`), both narrowed to the user's teams, and the bundle of the
// two kept in the dashboard summary cache while the PBF load state it was
// built from stays the same.
#pragma once

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::web {

using Context = nlohmann::ordered_json;
using Json = nlohmann::ordered_json;

// The INE codes the user is restricted to; empty: every team.
std::vector<std::string> _pbf_allowed_ines(const Context& context);

// The nine figures of the period; the empty record for unusable input, a
// missing table or any failed query (then `*failed` is set).
Json _pbf_dashboard_data(const Context& context, const std::string& vigencia, bool* failed = nullptr);
Json pbf_empty_dashboard();

// Filter rows (sexo, unidade, equipe, ma), dt_atualizacao and `vinculos`
// (the bond and follow-up units the rows carry, as rows of the column's
// code and a label, and whether any row names the professional of the
// bond or of the follow-up); the empty
// record for unusable input or a failed list query (then `*failed` is set).
Json _pbf_filters_and_update(const Context& context, const std::string& vigencia, bool* failed = nullptr);
Json pbf_empty_filters();
// <option value='' selected>Todos</option> and one option per distinct
// trimmed value, first occurrence first.
std::string _pbf_select_options(const Json& rows, const std::string& value_key, const std::string& label_key = "");
// "%d/%m/%Y" of a date or ISO date-time text; other text as it stands.
std::string _pbf_update_date_label(const Json& value);
// (has_control, label): "" / "Carga não concluída" / the date of the last
// success of the follow-up stage. Never raises.
std::pair<bool, std::string> _pbf_completed_update_label(const std::string& base, const std::string& vigencia);

// (signature, running, complete) of the client's PBF load of the period.
std::tuple<Json, bool, bool> _pbf_dashboard_cache_signature(const std::string& base, const std::string& vigencia);
// {"filters", "dashboard"}: from the cache while it matches the load state
// (or while the load runs or is incomplete), else built anew and stored when
// the load is complete and idle. A bundle whose build failed is shown but
// never stored.
Json _pbf_dashboard_bundle(const Context& context, const std::string& vigencia, bool force_rebuild = false);
// The whole-municipality bundle rebuilt after a PBF load.
Json warm_pbf_dashboard_cache(const std::string& base, const std::string& vigencia);

inline constexpr int PBF_RULE_VERSION = 2;

}  // namespace quorvel::web
