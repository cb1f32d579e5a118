// The figures of the two home pages: guarded readers of the own database that
// turn a missing table or a failed statement into 0 or an empty record, the
// display formats of the home cards, and what the home knows about the
// session's client (its base and names, messaging integration, PEC
// connection, latest loads, Power BI reports, BPA-I and RAAS settings and
// message counts). Nothing is written and nothing is cached.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"

namespace quorvel::web {

using Context = nlohmann::ordered_json;
using Json = nlohmann::ordered_json;

// The first column of the first row as an integer; 0 for no row, an empty
// value or any failure.
long long _safe_count(const std::string& sql, const db::Params& params = {});
// COUNT(*) of public.<table> with a fixed filter ("WHERE ..." or ""); 0 when
// the table is missing or anything fails.
long long _safe_table_count(const std::string& table, const std::string& where_sql = "");
// The first row, or the empty record (no row or a failure).
Json _safe_row(const std::string& sql, const db::Params& params = {});

// 1234567 -> "1.234.567"; "0" for anything that is not a whole number.
std::string _num(const Json& value);
// "%d/%m/%Y" (or "%d/%m/%Y %H:%M") in local time; "-" when empty.
std::string _date_br(const Json& value, bool include_time = false);
// `yes` for true, 1, "1", "t", "true", "TRUE", "on", "ON"; `no` otherwise.
std::string _bool_status(const Json& value, const std::string& yes = "Ativo", const std::string& no = "Inativo");

// (base key, suffix): the suffix keeps one leading underscore, the key none.
std::pair<std::string, std::string> _home_base_parts(const Context& context);
// The distinct non-empty names under which the client's shared rows are kept.
std::vector<std::string> _home_client_aliases(const Context& context);
// The client's wpp_integrations row (every column), or the empty record.
Json _home_integration(const Context& context);
// {active, configured, label, detail} of the client's PEC connection.
Json _home_esus_connection(const Context& context, const Json& integration = Json());
// {status, label, last, errors, message} of the newest run of `task`.
Json _home_latest_task(const std::string& base, const std::string& task);
// {total, active, visible} of the client's Power BI reports.
Json _home_powerbi_stats(const Context& context, long long visible_count = 0);
// {configured, active, cid_count}.
Json _home_bpa_state(const Context& context);
// {configured, active}.
Json _home_raas_state(const Context& context);
// {today, failures_today, responses, surveys}.
Json _home_wpp_message_stats(const Context& context, const Json& integration = Json());

}  // namespace quorvel::web
