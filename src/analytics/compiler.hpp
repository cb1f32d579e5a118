// Compiles an analytics view, a period, filters, a search and the team
// scope into the pieces every analytics statement shares: the FROM text with
// only the joins the statement needs, and one WHERE condition with its
// ordered parameters. Statement texts come from the catalogue only; request
// values travel as parameters (a list as one text array).
//
// Statements are written with positional `%s` placeholders and "%%" for a
// literal percent sign; the runner turns them into the server's $n form.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/catalogue.hpp"
#include "analytics/period.hpp"
#include "db/connection.hpp"

namespace quorvel::pec {
class Conexao;
}

namespace quorvel::analytics {

inline constexpr const char* VISAO_SEM_EQUIPE = "Esta visão não está disponível para usuários restritos a equipes.";
inline constexpr int FILTER_VALUES_MAX = 60;

// dimension key -> chosen values (non-empty, at most 60), in request order.
using Filters = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct Where {
  std::string sql;
  db::Params params;
  Aliases needs;
};

struct Condition {
  std::vector<std::string> conditions;
  db::Params params;
  Aliases needs;
};

// A PostgreSQL text-array literal ({"a","b"}), every element quoted.
std::string text_array(const std::vector<std::string>& values);
// The statement in the server's form: each `%s` becomes $1, $2, ... in
// order and "%%" a single percent sign.
std::string to_server_sql(const std::string& statement);

// The view of a key (trimmed, lower case); unknown keys give "atendimento".
const ViewDef& _view_def(const nlohmann::ordered_json& view);
// A copy narrowed to the allowed teams (none: no restriction). A view that
// cannot be narrowed (no team join) gives a restricted user no row.
ViewDef _scoped_view(const ViewDef& def, const std::optional<std::vector<std::string>>& allowed);

std::string _from_clause(const ViewDef& def, const Aliases& needs);
std::optional<std::string> _flag_column(const ViewDef& def, const std::string& dim_key, const std::string& label);
Condition _filters_sql(const ViewDef& def, const Filters& filters);
Condition _search_sql(const ViewDef& def, const std::string& search);
Where _base_where(const ViewDef& def, const Period& period, const Filters& filters, const std::string& search = "");
Filters _normalize_filters(const nlohmann::ordered_json& raw);

// Runs analytics statements on one PEC session within one request's time
// budget: every statement runs under the session's statement timeout, cut
// to what is left of the budget.
class Runner {
public:
  using Clock = std::chrono::steady_clock;
  Runner(pec::Conexao& conn, Clock::time_point deadline, int statement_timeout_ms = STATEMENT_TIMEOUT_MS);
  db::Rows rows(const std::string& statement, const db::Params& params = {});
  // Sees every statement (in `%s` form) before it runs (tests, benchmarks).
  std::function<void(const std::string&, const db::Params&)> observer;

private:
  pec::Conexao* conn_;
  Clock::time_point deadline_;
  int statement_timeout_ms_;
};

db::Rows _rows(Runner& cur, const std::string& statement, const db::Params& params);
// The view with its optional conditions and joins fitted to the columns
// this PEC database has (probed on every call).
ViewDef _adapt_view_for_connection(Runner& cur, const ViewDef& def);

inline constexpr const char* TEMPO_ESGOTADO =
    "A consulta passou do tempo limite. Diminua o período ou os filtros e consulte de novo.";

}  // namespace quorvel::analytics
