// The PBF load's stage vocabulary, batch limit, per-stage control records,
// the period reset, the period window and the saved and cached periods.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::pbf {

// The eight stages in run order.
inline const std::vector<std::string>& PBF_MANUAL_STAGE_ORDER() {
  static const std::vector<std::string> order{"BENEFICIARIO", "CIDADAO_PEC", "FAI", "FVDT",
                                              "FAC",          "FP",          "VINCULO", "ACOMP"};
  return order;
}
bool is_pbf_stage(const std::string& stage);

// The stage name of a caller's value (upper-cased, reduced to A-Z, 0-9 and
// "_"); std::invalid_argument "Script invalido." for anything else.
std::string _pbf_stage(const nlohmann::ordered_json& value);
// Batch size from 1 to 50000 (10000 for missing, unreadable or non-positive).
long long _pbf_limit(const nlohmann::ordered_json& value);

// The writes of a load of the load service carry its run (`run`, the run's
// id in carga_quorvel_execucoes; none for the staff page's steps, which run
// under the client's PBF lock alone): each holds only while that run is still
// running, in its own statement (the period reset and a batch, in their own
// transaction) under the run row's share lock, so that no close of the run
// lands in between. A write of a run that has ended (closed by the service's
// stop, a recovery, the stale check) changes nothing and logs one warning,
// "PBF: <what> de <base> (<period>) recusada: a execução <run> da carga já
// foi encerrada."; the stage's start, a batch's end, the reset and the batch
// itself then throw common::UserError(PBF_LOAD_CLOSED_TEXT), so the load
// stops at once; a stage's error only logs.
inline constexpr const char* PBF_LOAD_CLOSED_TEXT =
    "A carga foi encerrada: o que ela ainda escreveria ficou sem efeito.";

// The end of a staff step whose asker left (closed the page or its
// connection) while the batch read the PEC: our side cancelled the read, so
// the batch was abandoned, not failed; it wrote nothing and the stage goes on
// from its stored key at the next step.
inline constexpr const char* PBF_LOTE_ABANDONADO_TEXT =
    "Lote interrompido: quem pediu a carga fechou a página ou a conexão antes do fim. Nada deste lote foi gravado; "
    "a etapa continua deste ponto na próxima carga.";

// The control record of a stage (created pending when missing).
db::Row _pbf_control_get(const std::string& base, const std::string& vigencia, const std::string& stage);
void _pbf_control_reset(const std::string& base, const std::string& vigencia, const std::string& stage);
// Puts the stage under way; the mark of that write (its time in
// microseconds), by which the step's end is later told from a newer step's
// (none when the stage has no control record).
std::optional<long long> _pbf_control_start(const std::string& base, const std::string& vigencia,
                                            const std::string& stage,
                                            const std::optional<long long>& run = std::nullopt);
void _pbf_control_finish(const std::string& base, const std::string& vigencia, const std::string& stage,
                         long long last_id, long long rows_change, bool has_more, const std::string& message,
                         const std::optional<long long>& run = std::nullopt);
void _pbf_control_error(const std::string& base, const std::string& vigencia, const std::string& stage,
                        const std::string& message, const std::optional<long long>& run = std::nullopt);
// On `cur`'s transaction: whether run `run` still runs, its row share-locked
// until that transaction ends; when it has ended, logs the refusal of
// `what` (see above) and answers false.
bool pbf_run_still_running(db::Cursor& cur, long long run, const std::string& what, const std::string& base,
                           const std::string& vigencia);
// The end of a step that failed while the own database was away, so that
// its error could not be written: kept in this process and written as soon
// as the database answers (a thread of this process, "quorvel-pbf-end",
// tries every few seconds while ends are kept, and every reading of a
// period's load state first), so that a stage whose step has ended is never
// told under way. The stage takes "error" with `message` (the step's answer)
// only while it is still as that step left it: running since `started`
// (_pbf_control_start's mark); a newer step of the stage, or a reset, keeps
// what it wrote.
void keep_stage_end(const std::string& base, const std::string& vigencia, const std::string& stage,
                    long long started, const std::string& message);
// Writes the stage ends kept so far, each write within
// STAGE_END_WRITE_BOUND; true when none is left. Once the stop began it
// writes no more.
inline constexpr std::chrono::seconds STAGE_END_WRITE_BOUND{3};
bool settle_stage_ends();
// Ends the retry thread at the program's stop and waits for it (a write in
// hand ends within its bound); the ends still kept are written by no one
// after it: each is told in a line, and the stop counts as one that cut.
void stop_retrying_stage_ends();

// Deletes the period's rows of the client's PBF tables and puts the eight
// control records of the period back to pending, in one transaction; the
// number of rows deleted.
long long _pbf_reset_vigencia_data(const std::string& base, const std::string& vigencia,
                                   const std::optional<long long>& run = std::nullopt);

// A stage that a page-driven load (one of no load service's run, so of no
// process to judge) has not written for this long, while no load of the
// client is under way, belongs to a load that did not end (a load service's
// run is judged by its process alone: pbf_last_load_state). A batch under
// way holds the client's PBF lock for its whole run, however long it takes
// (each of its statements may run up to the stage statement timeout of 30
// minutes, and a batch of up to 50,000 rows runs several), and the load
// service's load holds it from its reset to its last stage; so this limit
// does not have to outlast a batch. It covers what a page-driven load does
// without the lock: the pause between two batches, the page's round trip to
// post the next one as soon as the last is answered (seconds), with a wide
// margin for a busy server.
inline constexpr int PBF_LOAD_SILENT_AFTER_MINUTES = 5;

// Where the period's last load stands, from its eight stage controls: null
// when the period was never loaded, else {"status", "etapa", "message",
// "aviso", "updated_at"}. Status "success" when every stage ended; "error"
// when a stage failed (its message); "running" while a load of the period is
// live (a stage under way, or the next stage between two), that is, last
// written by a load service's run whose load has not ended (its client row
// not closed after those writes, its process not judged ended by
// settings::ended_run_sql, as the load board judges it), however long ago;
// or last written by a page-driven load within
// PBF_LOAD_SILENT_AFTER_MINUTES; or the client's PBF lock held with no other
// period of the client written later; "interrompida" when stages were left running or pending by
// a load no longer live (a tab closed between batches, a load cut off between
// stages or right after the period reset).
// `aviso` is the notice a page shows in place of the period's figures (empty
// on "success").
nlohmann::ordered_json pbf_last_load_state(const std::string& base, const std::string& vigencia);

// The rule by which a load of the period counts as live, above, asked on
// `cur`; with `written_counts` false only the client's PBF lock counts (the
// load recovery's rule for the stages of a run it closes).
bool pbf_period_load_live(db::Cursor& cur, const std::string& base, const std::string& vigencia,
                          bool written_counts = true);

// The period window: first day as ISO date, first and last day as YYYYMMDD.
// std::invalid_argument "Vigência inválida." or "Semestre invalido na vigencia.".
struct VigenciaDates {
  std::string inicio_iso, inicio, fim;
};
VigenciaDates _vigencia_dates(const nlohmann::ordered_json& vigencia);
// The six digits of a period value (every script's digits read as ASCII),
// whatever their number.
std::string vigencia_digits(const nlohmann::ordered_json& vigencia);

// Saves the client's working period in its integration table (row
// "VIGENCIA_PBF"); answers whether it was saved. "Base vazia." reaches the
// caller; any other failure is logged and answers false.
bool _pbf_store_vigencia_for_base(const std::string& base, const nlohmann::ordered_json& vigencia);
std::optional<std::string> _pbf_current_vigencia_cache_get(const std::string& base, int max_age_minutes = 30);
void _pbf_current_vigencia_cache_set(const std::string& base, const std::string& ds_vigencia);

}  // namespace quorvel::pbf
