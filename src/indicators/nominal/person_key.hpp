// One row per person in the nominal lists over the per-client tables: the
// person key of a row (its PEC citizen id, else its PEC citizen-fact id, else
// the row itself) and the condition that keeps, among the rows of a scope,
// only the row chosen for each person (or person and episode). Both build
// SQL text only; every name is checked before it enters the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "indicators/nominal/list.hpp"

namespace quorvel::indicators {

// The persons' rows chosen in one scope: the ids as a PostgreSQL array text
// ("{4,9,12}") and how many.
struct NominalChoice {
  std::string ids = "{}";
  std::int64_t count = 0;
};

struct NominalUniqueOptions {
  std::vector<std::string> identity_columns = {"co_cidadao", "co_fat_cidadao_pec"};
  std::vector<std::string> order_columns = {"competencia DESC NULLS LAST"};
  // The rows compared: none means the filter's conditions at the time of the call.
  std::optional<SqlFilter> scope;
  std::string id_column = "id";
  std::string outer_alias;
  std::vector<std::string> episode_columns;
  std::vector<std::pair<std::string, std::string>> episode_json_keys;
  // Choices worked out before (kept by a load), by scope key: a filter of
  // such a scope takes them instead of reading its own.
  std::vector<std::pair<std::string, NominalChoice>> known;
};

// The choice of one row per person among the scope's rows, read now.
NominalChoice nominal_unique_choice(db::Cursor& cur, const std::string& table_name, const NominalUniqueOptions& options,
                                    const SqlFilter& scope);

// A digest of everything the choice reads from the scope's rows (how many,
// and the ids, person columns, order and episode columns of each): a kept
// choice stands for the rows as long as their mark is unchanged.
std::string nominal_choice_mark(db::Cursor& cur, const std::string& table_name, const NominalUniqueOptions& options,
                                const SqlFilter& scope);

// A column (or expression over a row) a mark reads; integers hash as
// integers, everything else as its text.
struct MarkedColumn {
  std::string expression;
  bool integer = false;
};
// The same digest over the given columns of the scope's rows: how many,
// and each row's columns chained into one hash, the rows folded by XOR.
// The expressions are the caller's own SQL text.
std::string rows_mark(db::Cursor& cur, const std::string& table_name, const SqlFilter& scope,
                      const std::vector<MarkedColumn>& columns);

// "CASE WHEN "co_cidadao" > 0 THEN 'co_cidadao:' || ... ELSE 'row:' || id END".
std::string nominal_identity_sql(const std::vector<std::string>& identity_columns = {"co_cidadao",
                                                                                    "co_fat_cidadao_pec"},
                                 const std::string& id_column = "id", const std::string& alias = "");

// Appends to `filter` the condition "<id> IN (...rank 1 per person...)" with
// the scope's values repeated. `table_name` is "table" (schema public) or
// "schema.table". Bad names throw std::invalid_argument with the Portuguese
// message; the filter is left unchanged then.
void append_nominal_unique_filter(SqlFilter& filter, const std::string& table_name,
                                  const NominalUniqueOptions& options = {});

// The same choice worked out once, before the statements that use it: the
// chosen ids are read now and each filter gets "<id> = ANY($?::BIGINT[])"
// with them. Filters of the same scope (same conditions and values) share
// one read, so a list page ranks its persons once for its counts, summaries
// and page instead of once per statement. Gives, per filter, the number of
// ids chosen: the count of the filter's rows as long as nothing else is added.
std::vector<std::int64_t> append_nominal_unique_ids(db::Cursor& cur, const std::string& table_name,
                                                    const NominalUniqueOptions& options,
                                                    const std::vector<SqlFilter*>& filters);

}  // namespace quorvel::indicators
