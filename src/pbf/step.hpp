// One step of a PBF stage: the control record, the connections a stage
// needs, the stage run and its outcome; the per-client PBF lock of the staff
// route's step; the PEC's current period.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/held_lock.hpp"
#include "pbf/stages.hpp"

namespace quorvel::pbf {

inline constexpr int PBF_LOCK_NAMESPACE = 47431;
inline constexpr const char* PBF_BUSY_TEXT = "Outra carga PBF deste cliente está em andamento.";
// The lock in words, as its loss is told.
inline constexpr const char* PBF_LOCK_WORDS = "o bloqueio da carga PBF deste cliente";

// The second key of a client's PBF lock: CRC-32 of the base without its
// leading underscores, as a signed number.
int pbf_client_lock_key(const std::string& base);

// The session advisory lock of one client's PBF load, held on a connection
// of its own until destroyed, kept alive and watched (db::HeldLock): a step
// asks it before each write, and its writes are fenced by it (in_force).
class PbfClientLock {
public:
  static std::optional<PbfClientLock> try_take(const std::string& base);
  PbfClientLock(PbfClientLock&&) noexcept = default;
  PbfClientLock& operator=(PbfClientLock&&) noexcept = default;
  ~PbfClientLock() = default;
  // Throws db::LockLost, in words, once the lock is no longer held.
  void ensure_held() { lock_.ensure_held(); }
  db::HeldLock::InForce in_force() { return db::HeldLock::InForce(lock_); }

private:
  explicit PbfClientLock(db::HeldLock lock) : lock_(std::move(lock)) {}
  db::HeldLock lock_;
};

// Dispatches one batch of `stage` to its processor, which adds to
// `pec_seconds` (when given) how long its PEC statements took to answer.
StageResult _pbf_run_stage(db::Cursor& local, pec::Conexao* esus, const std::string& base, const std::string& vigencia,
                           const std::string& stage, long long last_id, long long limit, const std::string& co_ibge,
                           double* pec_seconds = nullptr);

// One batch on its own connections: a new own-database connection (the
// stage's writes commit together, in one transaction under the stage time
// limits of pec_access.hpp) and, for the PEC stages, a dedicated PEC session
// from `esus_config` ("Conexao e-SUS APS inativa." when it is off).
// Rolled back and thrown on failure; the batch's own session ended by its
// server while the server goes on (db::own_session_ended: an operator, a
// restart the database is back from, a network cut) is thrown as an own
// refusal in the words of an indicator page cut alike
// (indicators::page_failure_message, with the PEC's hold of the batch), logged
// with its trace. Takes no lock. With `run` (a load
// service's run) the batch commits only while that run is still running
// (pbf/control.hpp): a batch of a closed run is rolled back and refused.
StageResult run_stage_batch(const db::Row& esus_config, const std::string& base, const std::string& vigencia,
                            const std::string& stage, long long last_id, long long limit, const std::string& co_ibge,
                            const std::optional<long long>& run = std::nullopt);

// The staff step: takes the client's PBF lock (busy: status false with the
// busy text, nothing touched), applies a reset, runs one batch and records
// it in the control record. Answers the step's JSON record.
nlohmann::ordered_json _pbf_processar_etapa(const nlohmann::ordered_json& data, const std::string& base,
                                            const std::string& vigencia, const std::string& stage, long long limit,
                                            bool reset, const std::string& co_ibge);

// The dashboard rebuild after the last ACOMP step (installed by the
// composition; nothing while none is set).
void set_pbf_dashboard_warmer(std::function<void(const std::string& base, const std::string& vigencia)> warmer);
void warm_pbf_dashboard(const std::string& base, const std::string& vigencia);

// The PEC's most recent period of the client (`ds_vigencia`), or none.
std::optional<db::Row> consultar_vigencia_atual(const db::Row& config, const std::string& base,
                                                const std::string& co_ibge);

// The truth of a settings row's `active` (true, 1, "1", "true", "t", "on", "yes").
bool conn_active(const nlohmann::ordered_json& value);

}  // namespace quorvel::pbf
