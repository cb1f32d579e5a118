// Where the production panel keeps its rows: the raw batches written into the
// client's staging table under the generation lock (with the ownership check
// against the update-control record), the error mark of a failed generation,
// the publication by table renames, the per-quadrimestre summary cache with
// its compact summary, and the summary answer built from it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "indicators/engine/update_control.hpp"
#include "indicators/production_panel/raw_rows.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

// Unquoted per-client names ("tarnel_360_mun", "tarnel_360_staging_mun").
std::string tarnel_360_table_name(const std::string& base);
std::string tarnel_360_staging_name(const std::string& base);

// --- raw batches -----------------------------------------------------------------
// The 23 stored columns of a raw row, in insert order.
const std::vector<std::string>& RAW_BATCH_COLUMNS();
inline constexpr std::size_t RAW_ROWS_PER_STATEMENT = 5000;

struct ControlMeta {
  std::string base, painel, report, quad;
  std::string status = "running";
  std::int64_t last_id = 0;
  ordered_json state = ordered_json::object();
  std::string message;
  std::string generation_id;
  std::string owner;  // the load's key ("carga_id"; "" for none): the page's write holds only while it holds the control
  std::int64_t statement_timeout_ms = 0;
  bool prepare_summary = false;  // the page completes the generation: prepare its cache row
};

// Writes raw rows into the table on the caller's cursor: one COPY, or
// INSERT statements of RAW_ROWS_PER_STATEMENT rows (one array per column).
// Both store the same rows.
enum class RawWrite { copy, insert };
void write_tarnel_360_raw_rows(db::Cursor& cur, const std::vector<ordered_json>& rows, const std::string& table,
                               RawWrite how);

// The rows of a page read as plain records, by one COPY.
void write_tarnel_360_raw_rows(db::Cursor& cur, const RawPage& rows, const std::string& table);

// Writes one page of raw rows (records with the stored columns; `categoria`
// a list) into the staging table on a connection of its own. With `meta` it
// first proves, under the generation lock and with the control record locked,
// that the generation is still the current running one; writes the rows and
// the control record in one transaction and returns the record. A batch that
// fails is retried row by row and stops at the first failing row (logged with
// the citizen's identifiers masked); every failure rolls back and goes on to
// the caller; with `meta` it marks the generation failed with the user's
// text of the failure and goes on as a common::UserError of that text.
Control inserir_local_background(const std::vector<ordered_json>& rows, const std::string& staging_name,
                                 const std::optional<ControlMeta>& meta);
// The same for the rows of a page read as plain records (the retry row by
// row sends their JSON records).
Control inserir_local_background(const RawPage& rows, const std::string& staging_name,
                                 const std::optional<ControlMeta>& meta);

// Marks the generation "error" with `message`, keeping its last key and
// state, only while the record still carries `generation_id` and is not a
// success. Never throws.
void mark_fiscal_generation_error(const std::string& base, const std::string& painel, const std::string& report,
                                  const std::string& quad, const std::string& generation_id,
                                  const std::string& message) noexcept;

// published -> swap, staging -> published, swap -> staging (caller's transaction).
void publish_tarnel_360_staging(db::Cursor& cur, const std::string& base);

// The quadrimestre whose rows the published table holds now (it holds one
// at a time): that of its rows, else, for a table left empty by its last
// publication, the quadrimestre last published under `painel`; none before
// any publication.
std::optional<std::string> tarnel_360_stored_quad(db::Cursor& cur, const std::string& base, const std::string& painel);
// What a list of `asked` says while the table holds the rows of `stored`.
std::string tarnel_360_other_quad_message(const std::string& stored, const std::string& asked);

// --- summary cache ---------------------------------------------------------------
// Highest published row id of the quadrimestre (0 for none).
std::int64_t get_tarnel_360_source_last_id(db::Cursor& cur, const std::string& base, const std::string& quad);
// {data, totals, summary, source_rows, source_last_id, updated_at}; without
// data the groups are not transferred (`data` is []).
std::optional<ordered_json> get_tarnel_360_summary_cache(db::Cursor& cur, const std::string& base,
                                                         const std::string& quad, bool include_data = true);
const std::vector<std::string>& FISCAL_SUMMARY_FACETS();
// The compact summary of groups offered one at a time, in data order.
class CompactSummaryBuilder {
public:
  CompactSummaryBuilder();
  void add(const ordered_json& group);
  ordered_json result(const ordered_json& totals, const ordered_json& source_rows) const;

private:
  struct Facet {
    std::vector<std::string> order;  // first-seen order
    std::map<std::string, std::int64_t> totals;
  };
  std::map<std::string, std::map<std::string, std::int64_t>> monthly_;
  std::vector<Facet> facets_;
  std::int64_t rows_ = 0;
};
ordered_json build_tarnel_360_compact_summary(const ordered_json& data, const ordered_json& totals,
                                              const ordered_json& source_rows);
// Rebuilds the quadrimestre's row from the published table, or from the
// named one (only the client's published or staging table).
std::optional<ordered_json> rebuild_tarnel_360_summary_cache(db::Cursor& cur, const std::string& base,
                                                             const std::string& quad,
                                                             const std::string& source_table = "");
// Builds, from the staging table, the cache row the generation will publish
// (the same groups, totals and summary a rebuild of the staging table
// gives), kept under a key of its own that no reader looks at. Another
// table of the same columns may stand for the staging table (benchmarks).
void prepare_tarnel_360_summary(db::Cursor& cur, const std::string& base, const std::string& quad,
                                const std::string& generation_id, const std::string& staging_table = "");
// Puts the generation's prepared cache row in place of the published one
// (caller's transaction) and drops every other prepared row of the
// quadrimestre. False, changing nothing, when there is none or the staging
// table no longer holds the rows it was prepared from.
// Drops the prepared cache rows of every quadrimestre of the client.
void discard_prepared_tarnel_360_summaries(db::Cursor& cur, const std::string& base);
bool publish_prepared_tarnel_360_summary(db::Cursor& cur, const std::string& base, const std::string& quad,
                                         const std::string& generation_id);

// --- summary answer ---------------------------------------------------------------
bool fiscal_cache_older_than_control(const std::optional<ordered_json>& cache_row, const Control& controle);
ordered_json tarnel_360_dashboard_signature(const std::optional<ordered_json>& cache_row, const Control& controle);
std::int64_t tarnel_360_source_rows_for_scope(db::Cursor& cur, const std::string& base, const std::string& quad,
                                              const std::vector<std::string>& allowed_equipes);
// The panel answer of report "Resumo" (marks every entry of `state` done).
ordered_json tarnel_360_summary_cache_response(db::Cursor& cur, const std::string& base, const std::string& quad,
                                               ordered_json& state, const Control& controle, bool summary_only,
                                               const std::vector<std::string>& allowed_equipes);

inline constexpr const char* MSG_GENERATION_ID_MISSING = "Identificador da geracao Fiscal ausente.";
inline constexpr const char* MSG_BATCH_SUPERSEDED = "Lote Fiscal pertence a uma geracao substituida.";
inline constexpr const char* MSG_NO_MORE_BATCHES = "A geracao Fiscal nao aceita mais lotes brutos.";
inline constexpr const char* MSG_BAD_SOURCE_TABLE = "Tabela fonte Fiscal invalida.";

}  // namespace quorvel::indicators
