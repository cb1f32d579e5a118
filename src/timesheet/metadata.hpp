// What the time-sheet report knows of a client's PEC database before it
// composes any SQL: which of the tables it reads exist, their columns and the
// first column of each primary key, read from information_schema and kept
// per client and connection settings for 600 seconds (at most 128 entries);
// and the SQL fragments that rest on it (identifier and literal quoting,
// column choice, CPF and CNS normalisation).
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "pec/session.hpp"

namespace quorvel::timesheet {

using ColumnSet = std::set<std::string, std::less<>>;

struct Metadata {
  std::map<std::string, ColumnSet, std::less<>> columns;  // only tables that exist
  std::map<std::string, std::string, std::less<>> pks;    // first primary-key column
  // The columns of `table`, empty when it does not exist.
  const ColumnSet& of(std::string_view table) const;
  bool has(std::string_view table, std::string_view column) const;
};

inline constexpr double METADATA_CACHE_TTL_S = 600.0;
inline constexpr std::size_t METADATA_CACHE_MAX = 128;

// The tables read: every candidate fact table of the production sources and
// seven fixed ones, sorted.
std::vector<std::string> tables_in_scope();

// Always queries the PEC.
Metadata _metadata(pec::Cursor& cur);
// From the cache when an entry for (base suffix, settings fingerprint) was
// stored less than 600 seconds ago; the result is always a copy.
Metadata _metadata_cached(pec::Cursor& cur, std::string_view base, const db::Row& config);
void limpar_cache_metadados();
std::size_t metadata_cache_size();

// `name` in double quotes; common::InvalidValue "Identificador de banco
// inválido." unless it is [a-z_][a-z0-9_]*.
std::string _identifier(std::string_view name);
// A fixed program text as an SQL string literal.
std::string _literal(std::string_view text);
// The first name that is a column of the set.
std::optional<std::string> _field(const ColumnSet& columns, std::initializer_list<std::string_view> names);
// The first valid document among cdd.<name> and f.<name> for each name in
// turn, or NULL::TEXT.
std::string _document_expr(const ColumnSet& columns, const ColumnSet& citizen_columns,
                           const std::vector<std::string>& names, int length);
// <alias>.<column> as its digits when they are `length` digits with one of 1 to 9, else NULL.
std::string _normalized_column(std::string_view alias, std::string_view column, int length);

namespace detail {

// The monotonic clock of the cache in seconds (tests replace it).
void set_cache_clock(std::function<double()> clock);

}  // namespace detail

}  // namespace quorvel::timesheet
