#include "loads/runners/client_loaders.hpp"

#include <mutex>
#include <stdexcept>

#include "common/user_error.hpp"
#include "db/identifiers.hpp"
#include "loads/runners/bookkeeping.hpp"
#include "loads/service/stop.hpp"
#include "loads/tracking/runs.hpp"
#include "pec/client_settings.hpp"
#include "platform/digest.hpp"
#include "settings/run_recovery.hpp"

namespace quorvel::loads {

namespace {

std::string bare(const std::string& base) {
  const size_t a = base.find_first_not_of('_');
  return a == std::string::npos ? "" : base.substr(a);
}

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

std::optional<ClientLoadLock> ClientLoadLock::try_take(int lock_namespace, const std::string& base,
                                                       long long run_id) {
  ClientLoadLock lock;
  lock.conn_ = db::connect();
  lock.namespace_ = lock_namespace;
  lock.key_ = client_lock_key(base);
  auto r = lock.conn_->exec("SELECT pg_try_advisory_lock($1::int, $2::int) AS held", {lock.namespace_, lock.key_});
  lock.conn_->commit();
  if (r.rows.empty() || !r.rows[0]["held"].get<bool>()) return std::nullopt;
  if (run_id != 0) settings::hold_run_page_lock(*lock.conn_, run_id);
  return lock;
}

ClientLoadLock::~ClientLoadLock() {
  if (!conn_) return;
  try {
    conn_->exec("SELECT pg_advisory_unlock($1::int, $2::int)", {namespace_, key_});
    conn_->commit();
  } catch (...) {
  }
  // Closing the session releases the lock in any case.
  conn_.reset();
}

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
  std::lock_guard<std::mutex> guard(registry_lock());
  pbf_slot() = std::move(pipeline);
}
std::shared_ptr<PbfPipeline> current_pbf_pipeline() {
  std::lock_guard<std::mutex> guard(registry_lock());
  return pbf_slot();
}

namespace {

// The batches of one stage until it has no more rows.
void load_pbf_stage(PbfPipeline& p, long long run_id, const ManualClient& c, const db::Row& esus,
                    const std::string& vigencia, const std::string& stage, long long limit) {
  const std::string task = "pbf_saude";
  manual_client_report(run_id, task, c.base, name_of(c), task, "running", stage + " em execução.");
  long long rows = 0, batches = 0;
  while (true) {
    stop_point();
    const long long last_id = p.control_last_id(c.base, vigencia, stage);
    p.control_start(run_id, c.base, vigencia, stage);
    PbfBatch batch;
    try {
      batch = p.run_batch(run_id, esus, c.base, vigencia, stage, last_id, limit, c.co_ibge);
    } catch (const std::exception& e) {
      // A batch that failed once its process's stop began (its PEC statement
      // cancelled by the stop) is the stop's: the stop closes it in its words.
      if (loads_stop_requested()) throw LoadStopped();
      // The stage's control record and the load board show the same text.
      const std::string why = run_failure_text(e, "Carga PBF de " + c.base + " falhou em " + stage);
      try {
        p.control_error(run_id, c.base, vigencia, stage, why);
      } catch (...) {
      }
      throw common::UserError(why);
    }
    const long long next_last_id = std::max(last_id, batch.next_last_id);
    if (!batch.erros.empty()) {
      const std::string why = "Ocorreram erros durante o processamento de " + stage + ".";
      // The batch's rows are committed; the stage itself ends in error.
      try {
        p.control_error(run_id, c.base, vigencia, stage, why);
      } catch (...) {
      }
      throw common::UserError(why);
    }
    p.control_finish(run_id, c.base, vigencia, stage, next_last_id, batch.total, batch.has_more,
                     stage + " processados com sucesso");
    rows += batch.total;
    batches += 1;
    manual_client_report(run_id, task, c.base, name_of(c), task, "running",
                         stage + ": " + std::to_string(rows) + " registro(s) em " + std::to_string(batches) +
                             " lote(s).");
    if (!batch.has_more) return;
  }
}

}  // namespace

std::optional<bool> run_pbf_manual(long long run_id, const ManualClient& client, const std::string& vigencia,
                                   long long limit, bool finish_execution) {
  const std::string task = "pbf_saude";
  const std::string base = client.base;
  const std::string name = name_of(client);
  std::string stage = task;
  try {
    if (!esus_active_or_throw(base)) {
      if (finish_execution) manual_finish_execution(run_id, "skipped", "Nenhum cliente elegivel para carga.");
      return std::nullopt;
    }
    auto lock = ClientLoadLock::try_take(PBF_LOAD_LOCK_NAMESPACE, base, run_id);
    if (!lock) throw common::UserError(PBF_BUSY_MESSAGE);
    manual_client_start(run_id, task, base, name, "Carga manual PBF | Vigência " + vigencia);
    manual_client_report(run_id, task, base, name, task, "running", "Preparando carga PBF.");
    auto pipeline = current_pbf_pipeline();
    if (!pipeline) throw common::UserError("Carga PBF indisponivel nesta versao.");
    pipeline->ensure_schema(base);
    const db::Row esus = pipeline->esus_config(base);
    if (!conn_bool(esus.value("active", nlohmann::ordered_json(nullptr))))
      throw common::UserError("Conexão e-SUS APS inativa.");
    pipeline->reset_vigencia(run_id, base, vigencia);
    for (const auto& s : pbf_stage_order()) {
      stage = s;
      load_pbf_stage(*pipeline, run_id, client, esus, vigencia, s, limit);
    }
    stage = "DASHBOARD_CACHE";
    manual_client_report(run_id, task, base, name, task, "running", "Preparando resumo, graficos e filtros do PBF.");
    pipeline->warm_dashboard(base, vigencia);
    const std::string done = "Carga PBF finalizada para a vigencia " + vigencia + ".";
    manual_client_report(run_id, task, base, name, task, "success", done);
    manual_client_finish(run_id, task, base, name, "success", done);
    if (finish_execution) manual_finish_execution(run_id, "success", done);
    return true;
  } catch (const LoadStopped&) {
    throw;  // its process's stop closes what it left
  } catch (const std::exception& e) {
    if (loads_stop_requested()) throw LoadStopped();  // a failure once the stop began is the stop's
    const std::string message = stage + ": " + run_failure_text(e, "Carga PBF de " + base + " falhou em " + stage);
    if (stage == "DASHBOARD_CACHE") {
      if (auto pipeline = current_pbf_pipeline()) {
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

void run_pbf_manual_group(long long run_id, const std::vector<ManualClient>& clients, const std::string& vigencia,
                          long long limit) {
  int successes = 0, failures = 0;
  for (const auto& client : clients) {
    const std::optional<bool> outcome = run_pbf_manual(run_id, client, vigencia, limit, false);
    if (outcome) (*outcome ? successes : failures) += 1;
  }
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

std::optional<bool> run_producao_manual(long long run_id, const ManualClient& client, long long year, long long limit,
                                        bool finish_execution) {
  const std::string task = "producao";
  const std::string base = client.base;
  const std::string name = name_of(client);
  const std::string bare_base = bare(base);
  std::string form;
  std::shared_ptr<ProducaoStore> store;
  try {
    if (!esus_active_or_throw(base)) {
      if (finish_execution) manual_finish_execution(run_id, "skipped", "Nenhum cliente elegivel para carga.");
      return std::nullopt;
    }
    auto lock = ClientLoadLock::try_take(PRODUCAO_LOAD_LOCK_NAMESPACE, base, run_id);
    if (!lock) throw common::UserError(PRODUCAO_BUSY_MESSAGE);
    manual_client_start(run_id, task, base, name, "Carga manual de producao | Ano " + std::to_string(year));
    manual_client_report(run_id, task, base, name, task, "running", "Preparando carga de producao.");
    store = current_producao_store();
    if (!store) throw common::UserError("Carga de produção indisponivel nesta versao.");
    store->ensure_tables();
    const db::Row esus = store->esus_config(base);
    if (!conn_bool(esus.value("active", nlohmann::ordered_json(nullptr))))
      throw common::UserError("Conexão e-SUS APS inativa.");
    long long rows = 0;
    {
      std::unique_ptr<ProducaoSession> session = store->open_session(esus, base);
      for (const auto& f : producao_forms()) {
        form = f;
        for (int i = 0; i < MAX_PRODUCAO_MANUAL_BATCHES; ++i) {
          stop_point();
          const ProducaoBatch batch = session->process_form(bare_base, year, f, limit, client.co_ibge);
          rows += batch.source_count;
          manual_client_report(run_id, task, base, name, task, "running",
                               f + ": " + std::to_string(rows) + " registro(s) no total.");
          if (!batch.has_more) break;
        }
      }
    }  // the session's PEC connection closes here, or while the error unwinds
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
    const std::string shown = run_failure_text(e, "Carga de producao de " + base + " falhou" + (form.empty() ? "" : " em " + form));
    const std::string message = form.empty() ? shown : form + ": " + shown;
    if (!form.empty() && store) {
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
