/*
 * Learns a client's PEC schema from information_schema and builds SQL text that depends on it.
 * _metadata_cached looks in a process-wide map first and runs _metadata on a miss; the lock is
 * released while the PEC is queried, so one slow client does not hold up the others. A replaceable
 * clock decides when an entry is too old. The document expressions share one digit-normalising
 * fragment and quote column names through _identifier, which throws on an unexpected name.
 */
#include "timesheet/metadata.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/user_error.hpp"
#include "db/identifiers.hpp"
#include "pec/connect_params.hpp"
#include "timesheet/sources.hpp"
#include "vaccination/search.hpp"

namespace quorvel::timesheet {

namespace {

struct Entry {
  double stored = 0;
  Metadata metadata;
  std::uint64_t order = 0;  // insertion order, for equal stored times
};

std::mutex cache_lock;
std::map<std::pair<std::string, std::string>, Entry> cache;
std::uint64_t insertions = 0;

std::function<double()>& clock_fn() {
  static std::function<double()> fn = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  return fn;
}

// of() returns a reference, so its answer for a missing table needs an object that outlives the
// call.
const ColumnSet EMPTY;

}  // namespace

const ColumnSet& Metadata::of(std::string_view table) const {
  auto it = columns.find(table);
  return it == columns.end() ? EMPTY : it->second;
}

bool Metadata::has(std::string_view table, std::string_view column) const { return of(table).count(column) > 0; }

std::vector<std::string> tables_in_scope() {
  std::set<std::string> all = {"tb_dim_cbo",           "tb_dim_equipe",      "tb_dim_profissional",
                               "tb_dim_turno",         "tb_dim_unidade_saude", "tb_fat_cidadao_pec",
                               "tb_visita_domiciliar_acs"};
  for (const auto& s : SOURCES)
    for (const auto& t : s.tables) all.insert(std::string(t));
  return {all.begin(), all.end()};
}

Metadata _metadata(pec::Cursor& cur) {
  const std::string tables = vaccination::text_array(tables_in_scope());
  Metadata m;
  for (const auto& row : cur.execute("SELECT table_name::TEXT AS table_name, column_name::TEXT AS column_name"
                                     " FROM information_schema.columns"
                                     " WHERE table_schema = 'public' AND table_name = ANY($1::TEXT[])",
                                     {tables})
                             .fetchall()) {
    m.columns[row["table_name"].get<std::string>()].insert(row["column_name"].get<std::string>());
  }
  // ordinal_position = 1 keeps the leading column of a composite key, so a key on (a, b) is stored
  // as a. The table name is part of the join because PostgreSQL lets two tables use the same
  // constraint name.
  for (const auto& row :
       cur.execute("SELECT tc.table_name::TEXT AS table_name, kcu.column_name::TEXT AS column_name"
                   " FROM information_schema.table_constraints tc"
                   " JOIN information_schema.key_column_usage kcu ON kcu.constraint_name = tc.constraint_name"
                   " AND kcu.table_schema = tc.table_schema AND kcu.table_name = tc.table_name"
                   " WHERE tc.table_schema = 'public' AND tc.constraint_type = 'PRIMARY KEY'"
                   " AND tc.table_name = ANY($1::TEXT[]) AND kcu.ordinal_position = 1",
                   {tables})
           .fetchall()) {
    m.pks[row["table_name"].get<std::string>()] = row["column_name"].get<std::string>();
  }
  return m;
}

Metadata _metadata_cached(pec::Cursor& cur, std::string_view base, const db::Row& config) {
  const std::pair<std::string, std::string> key{db::safe_base_suffix(base), pec::impressao_do_registro(config)};
  const double now = clock_fn()();
  {
    std::lock_guard lock(cache_lock);
    auto it = cache.find(key);
    if (it != cache.end()) {
      // An entry aged 599.9 s is served and one aged exactly 600 s is dropped; the copy is made
      // while the lock is held.
      if (now - it->second.stored < METADATA_CACHE_TTL_S) return it->second.metadata;
      cache.erase(it);
    }
  }
  // Two threads that miss on the same key can both query here; the later one overwrites the entry.
  Metadata fresh = _metadata(cur);
  std::lock_guard lock(cache_lock);
  for (auto it = cache.begin(); it != cache.end();) {
    it = now - it->second.stored >= METADATA_CACHE_TTL_S ? cache.erase(it) : std::next(it);
  }
  // Making room before the insert keeps the map within its limit, and the insertion order decides
  // between equal times.
  if (cache.size() >= METADATA_CACHE_MAX) {
    auto oldest = std::min_element(cache.begin(), cache.end(), [](const auto& a, const auto& b) {
      return a.second.stored < b.second.stored ||
             (a.second.stored == b.second.stored && a.second.order < b.second.order);
    });
    cache.erase(oldest);
  }
  // The clock is read again so that the 600 seconds start after the query, not before it.
  cache[key] = Entry{clock_fn()(), fresh, ++insertions};
  return fresh;
}

void limpar_cache_metadados() {
  std::lock_guard lock(cache_lock);
  cache.clear();
}

std::size_t metadata_cache_size() {
  std::lock_guard lock(cache_lock);
  return cache.size();
}

// Double quotes are refused by the character check, so none needs escaping; upper case and an
// empty name throw as well.
std::string _identifier(std::string_view name) {
  bool ok = !name.empty() && ((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_');
  for (char c : name) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  if (!ok) throw common::InvalidValue("Identificador de banco inválido.");
  return "\"" + std::string(name) + "\"";
}

// Doubles each single quote, so d'agua becomes 'd''agua'.
std::string _literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::optional<std::string> _field(const ColumnSet& columns, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (columns.count(n)) return std::string(n);
  return std::nullopt;
}

namespace {

// With length 11, 123.456.789-09 gives 12345678909. All zeros, a wrong digit count or NULL matches
// no branch, and a CASE without ELSE yields NULL, which lets COALESCE move on.
std::string validated(const std::string& x, int length) {
  const std::string d = "REGEXP_REPLACE(COALESCE(" + x + "::TEXT, ''), '[^0-9]', '', 'g')";
  return "CASE WHEN LENGTH(" + d + ") = " + std::to_string(length) + " AND " + d + " ~ '[1-9]' THEN " + d + " END";
}

}  // namespace

std::string _document_expr(const ColumnSet& columns, const ColumnSet& citizen_columns,
                           const std::vector<std::string>& names, int length) {
  std::vector<std::string> candidates;
  for (const auto& n : names) {
    // For names a and b the order is cdd.a, f.a, cdd.b, f.b. A column absent from its set is left
    // out, since naming it would make the whole query fail.
    if (citizen_columns.count(n)) candidates.push_back("cdd." + _identifier(n));
    if (columns.count(n)) candidates.push_back("f." + _identifier(n));
  }
  if (candidates.empty()) return "NULL::TEXT";
  std::string out = "COALESCE(";
  for (std::size_t i = 0; i < candidates.size(); ++i) out += (i ? ", " : "") + validated(candidates[i], length);
  return out + ")";
}

// The alias is pasted in unquoted, so it must be program text; the column goes through
// _identifier.
std::string _normalized_column(std::string_view alias, std::string_view column, int length) {
  return validated(std::string(alias) + "." + _identifier(column), length);
}

// An empty function restores the steady clock. Entries already cached keep times from the previous
// clock.
void detail::set_cache_clock(std::function<double()> clock) {
  std::lock_guard lock(cache_lock);
  clock_fn() = clock ? std::move(clock) : [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
}

}  // namespace quorvel::timesheet
