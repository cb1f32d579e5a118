/*
 * Drives the PBF and production loads of one client from the connection check to the final row.
 * Each load takes the client's lock, fences its thread's writes with it, and then works through
 * its stages or forms in batches, checking for a stop and for the lock before each one. The
 * pipeline and the store come from slots that must be filled before a load runs. Failures below
 * travel as exceptions to the load function, which turns them into an error row and a false
 * result, while a stop passes through without a write. Client rows are written before the run is
 * finished, because those writes need a run that is still running.
 */
#include "loads/runners/client_loaders.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "common/user_error.hpp"
#include "db/identifiers.hpp"
#include "loads/runners/bookkeeping.hpp"
#include "loads/service/stop.hpp"
#include "loads/tracking/runs.hpp"
#include "pbf/step.hpp"
#include "pec/client_settings.hpp"
#include "platform/digest.hpp"
#include "settings/run_recovery.hpp"

namespace quorvel::loads {

namespace {

// "__centro" gives "centro"; a base that is empty or made only of underscores gives "".
// Underscores further in are kept.
std::string bare(const std::string& base) {
  const size_t a = base.find_first_not_of('_');
  return a == std::string::npos ? "" : base.substr(a);
}

// One mutex guards both slots. As function-local statics they are built at first use, so
// installing a pipeline does not depend on the order of static initialisation.
std::mutex& registry_lock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<PbfPipeline>& pbf_slot() {
  static std::shared_ptr<PbfPipeline> p;
  return p;
}
std::shared_ptr<ProducaoStore>& producao_slot() {
  static std::shared_ptr<ProducaoStore> p;
  return p;
}

std::string name_of(const ManualClient& c) { return c.nome.empty() ? c.base : c.nome; }

}  // namespace

// --- the per-client lock -------------------------------------------------------------

int client_lock_key(const std::string& base) { return digest::crc32_signed(bare(base)); }

namespace {

// The words handed to db::HeldLock to name the lock in its texts; a namespace not listed here gets
// the general wording.
std::string lock_words(int lock_namespace) {
  if (lock_namespace == PBF_LOAD_LOCK_NAMESPACE) return pbf::PBF_LOCK_WORDS;
  if (lock_namespace == PRODUCAO_LOAD_LOCK_NAMESPACE) return "o bloqueio da carga de produção deste cliente";
  return "o bloqueio da carga deste cliente";
}

}  // namespace

// The run's mark is set on the lock's own session, so it lasts as long as that session does. With
// run id 0, as in close_stage_left_by_lost_lock, no mark is made.
std::optional<ClientLoadLock> ClientLoadLock::try_take(int lock_namespace, const std::string& base,
                                                       long long run_id) {
  auto held = db::HeldLock::try_take(db::LockKey::pair(lock_namespace, client_lock_key(base)), lock_words(lock_namespace));
  if (!held) return std::nullopt;
  if (run_id != 0) held->with_session([&](db::Connection& c) { settings::hold_run_page_lock(c, run_id); });
  return ClientLoadLock(std::move(*held));
}

// Two kinds of failure are kept apart: a base that safe_base_suffix refuses counts as not active,
// so the load is skipped, while a check that cannot be made throws, so the load ends in error.
bool esus_active_or_throw(const std::string& base) {
  std::string suffix;
  try {
    suffix = db::safe_base_suffix(base);
  } catch (...) {
    return false;
  }
  try {
    return pec::active_esus_bases({suffix}).count(suffix) > 0;
  } catch (const std::exception& e) {
    throw common::UserError("Conexão e-SUS APS indisponível: " +
                            run_failure_text(e, "Conexão e-SUS APS indisponível para " + suffix));
  }
}

// Numbers count only when equal to 1, so 2 is false. Text is compared exactly, so "True" or " 1"
// is false, as are null, arrays and objects.
bool conn_bool(const nlohmann::ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() == 1;
  if (v.is_number_float()) return v.get<double>() == 1.0;
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    return s == "1" || s == "true" || s == "t" || s == "on" || s == "yes";
  }
  return false;
}

// --- PBF ---------------------------------------------------------------------------

void set_pbf_pipeline(std::shared_ptr<PbfPipeline> pipeline) {
  // A load already under way holds its own shared_ptr, so a replacement reaches only later calls
  // of current_pbf_pipeline and the old pipeline lives until its last user lets go.
  std::lock_guard<std::mutex> guard(registry_lock());
  pbf_slot() = std::move(pipeline);
}
std::shared_ptr<PbfPipeline> current_pbf_pipeline() {
  std::lock_guard<std::mutex> guard(registry_lock());
  return pbf_slot();
}

namespace {

// A stage whose step failed: its control row takes the failure in the words
// the load board shows, unless the client's lock was lost (its rows are
// another load's now), and the load stops with them.
[[noreturn]] void fail_stage(PbfPipeline& p, long long run_id, const ManualClient& c, const std::string& vigencia,
                             const std::string& stage, const std::exception& e) {
  // A step that failed once its process's stop began (its PEC statement
  // cancelled by the stop) is the stop's: the stop closes it in its words.
  if (loads_stop_requested()) throw LoadStopped();
  // Thrown again as LockLost, not as a UserError, because run_pbf_manual recognises the loss by
  // its type.
  if (dynamic_cast<const db::LockLost*>(&e)) throw db::LockLost(e.what());
  const std::string why = run_failure_text(e, "Carga PBF de " + c.base + " falhou em " + stage);
  // A failure to write the control row is dropped so that the step's own reason is the one that
  // reaches the client row.
  try {
    p.control_error(run_id, c.base, vigencia, stage, why);
  } catch (...) {
  }
  throw common::UserError(why);
}

// The batches of one stage until it has no more rows, each begun and ended
// only while the client's lock is held.
void load_pbf_stage(PbfPipeline& p, ClientLoadLock& lock, long long run_id, const ManualClient& c, const db::Row& esus,
                    const std::string& vigencia, const std::string& stage, long long limit) {
  const std::string task = "pbf_saude";
  manual_client_report(run_id, task, c.base, name_of(c), task, "running", stage + " em execução.");
  long long rows = 0, batches = 0;
  while (true) {
    stop_point();
    lock.ensure_held();
    // The position is read from the control row for each batch. After reset_vigencia that is the
    // first source row; later it is what control_finish stored.
    const long long last_id = p.control_last_id(c.base, vigencia, stage);
    PbfBatch batch;
    try {
      p.control_start(run_id, c.base, vigencia, stage);
      batch = p.run_batch(run_id, esus, c.base, vigencia, stage, last_id, limit, c.co_ibge);
    } catch (const std::exception& e) {
      fail_stage(p, run_id, c, vigencia, stage, e);
    }
    // The lock may have gone while the batch ran. Checking outside the try blocks lets LockLost
    // leave directly, before the position is moved or an error is put on the control row.
    lock.ensure_held();
    // The position never moves backwards: with last_id 500 and a batch that answers 0, 500 is
    // stored again.
    const long long next_last_id = std::max(last_id, batch.next_last_id);
    // Row errors end the stage before control_finish, so the stored position is not advanced past
    // this batch.
    if (!batch.erros.empty()) {
      const std::string why = "Ocorreram erros durante o processamento de " + stage + ".";
      // The batch's rows are committed; the stage itself ends in error.
      try {
        p.control_error(run_id, c.base, vigencia, stage, why);
      } catch (...) {
      }
      throw common::UserError(why);
    }
    try {
      p.control_finish(run_id, c.base, vigencia, stage, next_last_id, batch.total, batch.has_more,
                       stage + " processados com sucesso");
    } catch (const std::exception& e) {
      fail_stage(p, run_id, c, vigencia, stage, e);
    }
    // Both counts cover the whole stage: batches of 1000, 1000 and 300 rows end with "2300
    // registro(s) em 3 lote(s).".
    rows += batch.total;
    batches += 1;
    manual_client_report(run_id, task, c.base, name_of(c), task, "running",
                         stage + ": " + std::to_string(rows) + " registro(s) em " + std::to_string(batches) +
                             " lote(s).");
    if (!batch.has_more) return;
  }
}

// The stage a load that lost the client's lock was in, closed in the load's
// words, only when the lock can be had again (no other load took it): else
// its rows are the new holder's.
void close_stage_left_by_lost_lock(long long run_id, const std::string& base, const std::string& vigencia,
                                   const std::string& stage, const std::string& message) {
  const auto& order = pbf_stage_order();
  // A stage name outside the order means that the load failed before its first stage, so there is
  // no control row to close. "DASHBOARD_CACHE" is the exception: it has no row of its own and is
  // closed on the last stage, ACOMP.
  const bool a_stage = std::find(order.begin(), order.end(), stage) != order.end();
  auto pipeline = current_pbf_pipeline();
  if (!pipeline || (!a_stage && stage != "DASHBOARD_CACHE")) return;
  try {
    auto again = ClientLoadLock::try_take(PBF_LOAD_LOCK_NAMESPACE, base);
    if (!again) return;
    // Declared after the lock, so the fence ends before the lock is released.
    const auto fenced = again->in_force();
    pipeline->control_error(run_id, base, vigencia, a_stage ? stage : order.back(), message);
  } catch (...) {
    // the run's row still tells the loss
  }
}

}  // namespace

// Loads every stage of the period from the first row, since reset_vigencia clears what an earlier
// load stored. With finish_execution false the run stays open for the caller, as
// run_pbf_manual_group needs.
std::optional<bool> run_pbf_manual(long long run_id, const ManualClient& client, const std::string& vigencia,
                                   long long limit, bool finish_execution) {
  const std::string task = "pbf_saude";
  const std::string base = client.base;
  const std::string name = name_of(client);
  // Tracks the point reached, for the handler below: a failure before the first stage reads
  // "pbf_saude: ...", one during FAI "FAI: ...".
  std::string stage = task;
  // Held to the load's end, its failure's words included: what the load
  // closes of its stages it closes under the lock.
  std::optional<ClientLoadLock> lock;
  try {
    // Checked before the lock and before any client row, so a client without a connection leaves
    // no trace but the skipped run.
    if (!esus_active_or_throw(base)) {
      if (finish_execution) manual_finish_execution(run_id, "skipped", "Nenhum cliente elegivel para carga.");
      return std::nullopt;
    }
    lock = ClientLoadLock::try_take(PBF_LOAD_LOCK_NAMESPACE, base, run_id);
    // A refused load still gets an "error" client row from the handler. Since lock is empty there,
    // no control row of the load that holds it is touched.
    if (!lock) throw common::UserError(PBF_BUSY_MESSAGE);
    // Lives only inside the try block, so it is already gone when the handler runs; the handler
    // puts the lock in force again for its own control write.
    const auto fenced = lock->in_force();
    manual_client_start(run_id, task, base, name, "Carga manual PBF | Vigência " + vigencia);
    manual_client_report(run_id, task, base, name, task, "running", "Preparando carga PBF.");
    auto pipeline = current_pbf_pipeline();
    if (!pipeline) throw common::UserError("Carga PBF indisponivel nesta versao.");
    pipeline->ensure_schema(base);
    const db::Row esus = pipeline->esus_config(base);
    if (!conn_bool(esus.value("active", nlohmann::ordered_json(nullptr))))
      throw common::UserError("Conexão e-SUS APS inativa.");
    // Last check before the client's stored rows are deleted.
    lock->ensure_held();
    pipeline->reset_vigencia(run_id, base, vigencia);
    for (const auto& s : pbf_stage_order()) {
      stage = s;
      load_pbf_stage(*pipeline, *lock, run_id, client, esus, vigencia, s, limit);
    }
    stage = "DASHBOARD_CACHE";
    lock->ensure_held();
    manual_client_report(run_id, task, base, name, task, "running", "Preparando resumo, graficos e filtros do PBF.");
    pipeline->warm_dashboard(base, vigencia);
    // Told loaded only while the lock still holds: a load that lost it may have been overrun.
    lock->ensure_held();
    const std::string done = "Carga PBF finalizada para a vigencia " + vigencia + ".";
    manual_client_report(run_id, task, base, name, task, "success", done);
    // The client row goes first: once manual_finish_execution has ended the run, touch_run would
    // refuse it.
    manual_client_finish(run_id, task, base, name, "success", done);
    if (finish_execution) manual_finish_execution(run_id, "success", done);
    return true;
  } catch (const LoadStopped&) {
    throw;  // its process's stop closes what it left
  } catch (const std::exception& e) {
    if (loads_stop_requested()) throw LoadStopped();  // a failure once the stop began is the stop's
    const bool lost = dynamic_cast<const db::LockLost*>(&e) != nullptr;
    // The control row closed after a lost lock gets shown alone, while the client row and the run
    // get message, which puts the stage in front.
    const std::string shown = lost ? std::string(e.what()) + " " + LOCK_LOST_END
                                   : run_failure_text(e, "Carga PBF de " + base + " falhou em " + stage);
    const std::string message = stage + ": " + shown;
    // A failure that came with the loss of the lock (the own database ended
    // every session of the load) left its stage's end unwritten: written under
    // the lock taken again, when no other load took it.
    const bool held = lock && !lost && lock->holds();
    // Covers a loss reported by exception and one found only now by holds(). A load refused as
    // busy has no lock and enters neither branch.
    if (lost || (lock && !held)) {
      // Released first, because an advisory lock belongs to its session: an old session still
      // holding it would refuse the new attempt.
      lock.reset();
      close_stage_left_by_lost_lock(run_id, base, vigencia, stage, shown);
    } else if (stage == "DASHBOARD_CACHE" && held) {
      if (auto pipeline = current_pbf_pipeline()) {
        const auto fenced = lock->in_force();
        try {
          pipeline->control_error(run_id, base, vigencia, "ACOMP", message);
        } catch (...) {
        }
      }
    }
    manual_client_report(run_id, task, base, name, task, "error", message);
    manual_client_finish(run_id, task, base, name, "error", message);
    if (finish_execution) manual_finish_execution(run_id, "error", message);
    return false;
  }
}

// The clients run one after another and a failed one does not keep the next from loading.
// LoadStopped is not caught, so a stop leaves the loop at once and the run is not finished here.
void run_pbf_manual_group(long long run_id, const std::vector<ManualClient>& clients, const std::string& vigencia,
                          long long limit) {
  int successes = 0, failures = 0;
  for (const auto& client : clients) {
    const std::optional<bool> outcome = run_pbf_manual(run_id, client, vigencia, limit, false);
    // A client without a result counts on neither side. Of five clients with three loaded, one
    // failed and one not eligible, the run ends "partial" with "3 sucesso(s) e 1 falha(s)".
    if (outcome) (*outcome ? successes : failures) += 1;
  }
  // An empty client list ends here too.
  if (successes + failures == 0) {
    manual_finish_execution(run_id, "skipped", "Nenhum cliente elegivel para carga.");
  } else if (failures > 0) {
    manual_finish_execution(run_id, successes > 0 ? "partial" : "error",
                            "PBF finalizado com " + std::to_string(successes) + " sucesso(s) e " +
                                std::to_string(failures) + " falha(s).");
  } else {
    manual_finish_execution(run_id, "success", "PBF finalizado para " + std::to_string(successes) + " cliente(s).");
  }
}

// --- production summary ----------------------------------------------------------------

void set_producao_store(std::shared_ptr<ProducaoStore> store) {
  std::lock_guard<std::mutex> guard(registry_lock());
  producao_slot() = std::move(store);
}
std::shared_ptr<ProducaoStore> current_producao_store() {
  std::lock_guard<std::mutex> guard(registry_lock());
  return producao_slot();
}

// Same course as run_pbf_manual, with forms in place of stages. It does not call reset_year, so
// nothing stored for the year is deleted here.
std::optional<bool> run_producao_manual(long long run_id, const ManualClient& client, long long year, long long limit,
                                        bool finish_execution) {
  const std::string task = "producao";
  const std::string base = client.base;
  const std::string name = name_of(client);
  // The forms and their error row are keyed by the bare name, while the connection lookup and the
  // session take the base as given.
  const std::string bare_base = bare(base);
  // Declared outside the try block with the store, so the handler knows which form was running; it
  // stays empty until the first form begins.
  std::string form;
  std::shared_ptr<ProducaoStore> store;
  std::optional<ClientLoadLock> lock;  // held to the load's end, as the PBF load's
  try {
    if (!esus_active_or_throw(base)) {
      if (finish_execution) manual_finish_execution(run_id, "skipped", "Nenhum cliente elegivel para carga.");
      return std::nullopt;
    }
    lock = ClientLoadLock::try_take(PRODUCAO_LOAD_LOCK_NAMESPACE, base, run_id);
    if (!lock) throw common::UserError(PRODUCAO_BUSY_MESSAGE);
    const auto fenced = lock->in_force();
    manual_client_start(run_id, task, base, name, "Carga manual de producao | Ano " + std::to_string(year));
    manual_client_report(run_id, task, base, name, task, "running", "Preparando carga de producao.");
    store = current_producao_store();
    if (!store) throw common::UserError("Carga de produção indisponivel nesta versao.");
    store->ensure_tables();
    const db::Row esus = store->esus_config(base);
    if (!conn_bool(esus.value("active", nlohmann::ordered_json(nullptr))))
      throw common::UserError("Conexão e-SUS APS inativa.");
    // Counts over all forms, not per form: 120 rows of FAI followed by 30 of FP are shown as "FP:
    // 150 registro(s) no total.".
    long long rows = 0;
    {
      std::unique_ptr<ProducaoSession> session = store->open_session(esus, base);
      for (const auto& f : producao_forms()) {
        form = f;
        // Bounds the work per form: with a limit of 500, up to 20 calls ask for 500 rows each. A
        // form that still has more after the last call is left there and the next form begins.
        for (int i = 0; i < MAX_PRODUCAO_MANUAL_BATCHES; ++i) {
          stop_point();
          lock->ensure_held();
          const ProducaoBatch batch = session->process_form(bare_base, year, f, limit, client.co_ibge);
          rows += batch.source_count;
          manual_client_report(run_id, task, base, name, task, "running",
                               f + ": " + std::to_string(rows) + " registro(s) no total.");
          if (!batch.has_more) break;
        }
      }
    }  // the session's PEC connection closes here, or while the error unwinds
    lock->ensure_held();
    // No new rows is a success with its own text, not a skip.
    const std::string done = rows != 0 ? std::to_string(rows) + " registro(s) processado(s) para " +
                                             std::to_string(year) + "."
                                       : "Sem novos dados para atualizar.";
    manual_client_report(run_id, task, base, name, task, "success", done);
    manual_client_finish(run_id, task, base, name, "success", done);
    if (finish_execution) manual_finish_execution(run_id, "success", done);
    return true;
  } catch (const LoadStopped&) {
    throw;  // its process's stop closes what it left
  } catch (const std::exception& e) {
    if (loads_stop_requested()) throw LoadStopped();  // a failure once the stop began is the stop's
    const bool lost = dynamic_cast<const db::LockLost*>(&e) != nullptr;
    const std::string shown = lost ? std::string(e.what()) + " " + LOCK_LOST_END
                                   : run_failure_text(e, "Carga de producao de " + base + " falhou" +
                                                             (form.empty() ? "" : " em " + form));
    const std::string message = form.empty() ? shown : form + ": " + shown;
    // The form's row takes the error only when a form had begun and the lock was not reported
    // lost; after a loss the row may belong to another load. A failure of this write is dropped so
    // that the client row below is still written.
    if (!form.empty() && store && !lost) {
      try {
        store->control_error(bare_base, year, form, message);
      } catch (...) {
      }
    }
    manual_client_report(run_id, task, base, name, task, "error", message);
    manual_client_finish(run_id, task, base, name, "error", message);
    if (finish_execution) manual_finish_execution(run_id, "error", message);
    return false;
  }
}

}  // namespace quorvel::loads
