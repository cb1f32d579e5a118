// The per-client loads of the PBF and production tasks, shared by the
// runners and the manual loads: each drives its pipeline for one client,
// records every step in the client's row of the run and answers true
// (loaded), false (failed, the row holds "error" and the text) or none (no
// active e-SUS APS connection; nothing recorded). One load per task and
// client runs at a time: a session advisory lock on the own database, keyed
// by the task's namespace and the CRC-32 of the bare base, held for the
// client's load; a second load of the same client is refused. A load whose
// process is stopping ends at its next batch (LoadStopped, loads/service/stop.hpp),
// writing nothing more: the process's stop closes what it left.
//
// The PBF pipeline and the production store are reached through the small
// interfaces below; while none is installed the loads fail with
// "... indisponivel nesta versao.".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/held_lock.hpp"
#include "loads/service/manual_queue.hpp"

namespace quorvel::loads {

inline constexpr int PBF_LOAD_LOCK_NAMESPACE = 47431;
inline constexpr int PRODUCAO_LOAD_LOCK_NAMESPACE = 47432;
inline constexpr const char* PBF_BUSY_MESSAGE = "Outra carga PBF deste cliente está em andamento.";
inline constexpr const char* PRODUCAO_BUSY_MESSAGE = "Outra carga de produção deste cliente está em andamento.";
inline constexpr int MAX_PRODUCAO_MANUAL_BATCHES = 20;
// After the words of a lost lock (db::LockLost) on the client row and the run.
inline constexpr const char* LOCK_LOST_END = "A carga parou sem concluir e não publicou o resultado.";

// The session advisory lock of one client's load, on a connection of its own
// kept alive and watched (db::HeldLock): the load asks it before each write
// and before its end (ensure_held), and while it is in force on the load's
// thread (in_force) the load's writing transactions are fenced by it, so that
// a load whose lock was lost writes nothing more. The load of a run (`run_id`,
// 0 for none) marks that session with its run (settings::hold_run_page_lock)
// for as long as it holds the lock: it is open for the whole load, so the
// run's process is told live by it while the server has ended its key's
// session alone.
class ClientLoadLock {
public:
  // The lock, or none when another session holds it.
  static std::optional<ClientLoadLock> try_take(int lock_namespace, const std::string& base, long long run_id = 0);
  ClientLoadLock(ClientLoadLock&&) noexcept = default;
  ClientLoadLock& operator=(ClientLoadLock&&) noexcept = default;
  ~ClientLoadLock() = default;
  // Throws db::LockLost, in words, once the lock is no longer held.
  void ensure_held() { lock_.ensure_held(); }
  bool holds() { return lock_.holds(); }
  // While alive, the writes of this thread are fenced by the lock.
  db::HeldLock::InForce in_force() { return db::HeldLock::InForce(lock_); }

private:
  explicit ClientLoadLock(db::HeldLock lock) : lock_(std::move(lock)) {}
  db::HeldLock lock_;
};
// The second key of the lock: CRC-32 of the base without leading underscores.
int client_lock_key(const std::string& base);

// Whether the client has an active e-SUS APS connection; a failing check
// throws "Conexão e-SUS APS indisponível: <text>" (it is no "inactive").
bool esus_active_or_throw(const std::string& base);

// --- PBF -------------------------------------------------------------------------
inline const std::vector<std::string>& pbf_stage_order() {
  static const std::vector<std::string> order{"BENEFICIARIO", "CIDADAO_PEC", "FAI", "FVDT",
                                              "FAC",          "FP",          "VINCULO", "ACOMP"};
  return order;
}

struct PbfBatch {
  long long total = 0;
  long long next_last_id = 0;
  bool has_more = false;
  std::vector<std::string> erros;
};

// The PBF load pipeline as the load needs it. The writes take the load's run
// (`run_id`; 0 for none): each holds only while that run is still running,
// and a write of a run that has ended changes nothing and throws (the
// stage's error only logs), so the load stops at once (pbf/control.hpp).
class PbfPipeline {
public:
  virtual ~PbfPipeline() = default;
  // The control table and the client's PBF tables (checks the schema outside a migration).
  virtual void ensure_schema(const std::string& base) = 0;
  // The client's "e-SUS APS" connection row; throws its own texts.
  virtual db::Row esus_config(const std::string& base) = 0;
  // The client's stored period becomes `vigencia`; its rows are deleted and
  // every stage's control row goes back to the first source row; the number
  // of rows deleted.
  virtual long long reset_vigencia(long long run_id, const std::string& base, const std::string& vigencia) = 0;
  virtual long long control_last_id(const std::string& base, const std::string& vigencia, const std::string& stage) = 0;
  virtual void control_start(long long run_id, const std::string& base, const std::string& vigencia,
                             const std::string& stage) = 0;
  // One batch in its own transaction (committed, or rolled back and thrown).
  virtual PbfBatch run_batch(long long run_id, const db::Row& esus, const std::string& base,
                             const std::string& vigencia, const std::string& stage, long long last_id, long long limit,
                             const std::string& co_ibge) = 0;
  virtual void control_finish(long long run_id, const std::string& base, const std::string& vigencia,
                              const std::string& stage, long long next_last_id, long long total, bool has_more,
                              const std::string& message) = 0;
  virtual void control_error(long long run_id, const std::string& base, const std::string& vigencia,
                             const std::string& stage, const std::string& message) = 0;
  virtual void warm_dashboard(const std::string& base, const std::string& vigencia) = 0;
};
void set_pbf_pipeline(std::shared_ptr<PbfPipeline> pipeline);
std::shared_ptr<PbfPipeline> current_pbf_pipeline();

std::optional<bool> run_pbf_manual(long long run_id, const ManualClient& client, const std::string& vigencia,
                                   long long limit, bool finish_execution = true);
// The load of several clients inside one run, closed with the group's
// outcome: skipped when no client was eligible, partial or error when any
// failed, success otherwise.
void run_pbf_manual_group(long long run_id, const std::vector<ManualClient>& clients, const std::string& vigencia,
                          long long limit);

// --- production summary ----------------------------------------------------------
inline const std::vector<std::string>& producao_forms() {
  static const std::vector<std::string> forms{"FAI", "FP", "FVDT", "FAC", "FAO", "FAD", "FV"};
  return forms;
}

struct ProducaoBatch {
  long long source_count = 0;
  bool has_more = false;
};

// One dedicated PEC connection for a whole production load (closed with it).
class ProducaoSession {
public:
  virtual ~ProducaoSession() = default;
  virtual ProducaoBatch process_form(const std::string& bare_base, long long year, const std::string& form,
                                     long long limit, const std::string& co_ibge) = 0;
};

// The production store as the load needs it.
class ProducaoStore {
public:
  virtual ~ProducaoStore() = default;
  virtual void ensure_tables() = 0;
  virtual db::Row esus_config(const std::string& base) = 0;
  virtual std::unique_ptr<ProducaoSession> open_session(const db::Row& esus, const std::string& base) = 0;
  virtual void control_error(const std::string& bare_base, long long year, const std::string& form,
                             const std::string& message) = 0;
  // Deletes the client's year from the summary and sets every form's
  // control back to the first source row.
  virtual void reset_year(const std::string& base, long long year) = 0;
};
void set_producao_store(std::shared_ptr<ProducaoStore> store);
std::shared_ptr<ProducaoStore> current_producao_store();

std::optional<bool> run_producao_manual(long long run_id, const ManualClient& client, long long year, long long limit,
                                        bool finish_execution = true);

// The truth of a connection row's `active` as the settings store writes it
// (true, 1, "1", "true", "t", "on", "yes").
bool conn_bool(const nlohmann::ordered_json& value);

}  // namespace quorvel::loads
