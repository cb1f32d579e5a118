#include "pbf/step.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/error_text.hpp"
#include "indicators/engine/load_request.hpp"
#include "pbf/control.hpp"
#include "pbf/pec_access.hpp"
#include "pbf/schema.hpp"
#include "pbf/values.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "platform/caller_watch.hpp"
#include "platform/digest.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "settings/run_recovery.hpp"

namespace quorvel::pbf {

using nlohmann::ordered_json;

namespace {

std::mutex& warmer_lock() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&, const std::string&)>& warmer_slot() {
  static std::function<void(const std::string&, const std::string&)> f;
  return f;
}

std::string bare(const std::string& base) {
  const auto pos = base.find_first_not_of('_');
  return pos == std::string::npos ? std::string() : base.substr(pos);
}

bool reads_pec(const std::string& stage) { return stage != "VINCULO" && stage != "ACOMP"; }

}  // namespace

bool conn_active(const ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() == 1;
  if (value.is_string()) {
    const std::string v = value.get<std::string>();
    return v == "1" || v == "true" || v == "t" || v == "on" || v == "yes";
  }
  return false;
}

int pbf_client_lock_key(const std::string& base) {
  return quorvel::digest::crc32_signed(bare(db::safe_base_suffix(base)));
}

std::optional<PbfClientLock> PbfClientLock::try_take(const std::string& base) {
  auto held = db::HeldLock::try_take(db::LockKey::pair(PBF_LOCK_NAMESPACE, pbf_client_lock_key(base)), PBF_LOCK_WORDS);
  if (!held) return std::nullopt;
  return PbfClientLock(std::move(*held));
}

StageResult _pbf_run_stage(db::Cursor& local, pec::Conexao* esus, const std::string& base, const std::string& vigencia,
                           const std::string& stage, long long last_id, long long limit, const std::string& co_ibge,
                           double* pec_seconds) {
  const VigenciaDates dates = _vigencia_dates(vigencia);
  StageArgs a{local,   esus,  base,    vigencia, std::stoll(dates.inicio), std::stoll(dates.fim),
              last_id, limit, co_ibge, pec_seconds};
  if (stage == "BENEFICIARIO") return _pbf_process_beneficiario(a);
  if (stage == "CIDADAO_PEC") return _pbf_process_cidadao_pec(a);
  if (stage == "FAI") return _pbf_process_fai(a);
  if (stage == "FVDT") return _pbf_process_fvdt(a);
  if (stage == "FAC") return _pbf_process_fac(a);
  if (stage == "FP") return _pbf_process_fp(a);
  if (stage == "VINCULO") return _pbf_process_vinculo(a);
  if (stage == "ACOMP") return _pbf_process_acomp(a);
  throw common::InvalidValue("Script invalido.");
}

namespace {

// The stage time limits on the batch's own-database transaction: SET LOCAL,
// so they end with its commit or rollback and never outlive the batch.
void limit_batch(db::Cursor& cur) {
  cur.execute("SET LOCAL statement_timeout = " + std::to_string(PBF_STAGE_STATEMENT_TIMEOUT_MS));
  cur.execute("SET LOCAL lock_timeout = " + std::to_string(PBF_STAGE_LOCK_TIMEOUT_MS));
}

StageResult batch_on(db::Connection& own, const db::Row& esus_config, const std::string& base,
                     const std::string& vigencia, const std::string& stage, long long last_id, long long limit,
                     const std::string& co_ibge, const std::optional<long long>& run = std::nullopt) {
  std::unique_ptr<pec::ConexaoPec> esus;
  double pec_seconds = 0;
  const auto undo = [&] {
    try {
      if (!own.closed()) own.rollback();
    } catch (...) {
    }
    if (esus) esus->close();
  };
  try {
    db::Cursor cur(own);
    limit_batch(cur);
    if (reads_pec(stage)) {
      if (!conn_active(esus_config.value("active", ordered_json(nullptr))))
        throw common::UserError("Conexao e-SUS APS inativa.");
      esus = _pbf_connect_esus(esus_config, base);
    }
    // The batch's PEC reads may run for the stage's statement timeout: a
    // stop of the web program cuts them short, as it cuts every dedicated
    // session's statement.
    StageResult result =
        _pbf_run_stage(cur, esus.get(), base, vigencia, stage, last_id, limit, co_ibge, &pec_seconds);
    // the run's row and the client's lock are looked at only now, so a close
    // never waits for a batch, and a batch whose lock was lost commits nothing
    db::fence_writes(own);
    if (run && !pbf_run_still_running(cur, *run, "o lote da etapa " + stage, base, vigencia))
      throw common::UserError(PBF_LOAD_CLOSED_TEXT);
    own.commit();
    if (esus) esus->close();
    return result;
  } catch (const std::exception& e) {
    undo();
    if (!db::own_session_ended(e)) throw;
    quorvel::log::warn_with_trace(*quorvel::log::channel("pbf"), e, "PBF: sessão do banco próprio encerrada na etapa {}",
                                  stage);
    throw common::UserError(indicators::page_failure_message("", e, pec_seconds));
  } catch (...) {
    undo();
    throw;
  }
}

// Whether `e` is the PEC read of a step whose asker left: our own cancel of
// its statement (or of the statement it would have begun) once the request's
// client closed its connection.
bool abandoned_by_its_asker(const std::exception& e) {
  const auto caller = platform::current_caller();
  const auto* error = dynamic_cast<const db::DbError*>(&e);
  return caller && caller->gone() && error && error->from_pec() && !error->unanswered() &&
         (error->is_query_canceled() || error->sqlstate().empty());
}

}  // namespace

StageResult run_stage_batch(const db::Row& esus_config, const std::string& base, const std::string& vigencia,
                            const std::string& stage, long long last_id, long long limit, const std::string& co_ibge,
                            const std::optional<long long>& run) {
  auto own = db::connect();
  // A load service's batch works for its run: its session is the process's
  // life while the batch waits on the PEC, as a load page's is.
  if (run) settings::hold_run_page_lock(*own, *run);
  StageResult r = batch_on(*own, esus_config, base, vigencia, stage, last_id, limit, co_ibge, run);
  own->close();
  return r;
}

ordered_json _pbf_processar_etapa(const ordered_json& data, const std::string& base, const std::string& vigencia,
                                  const std::string& stage, long long limit, bool reset, const std::string& co_ibge) {
  auto lock = PbfClientLock::try_take(base);
  if (!lock) return ordered_json{{"status", false}, {"message", PBF_BUSY_TEXT}};
  const auto fenced = lock->in_force();
  // A stage that reads the PEC takes its place before any write (the one its
  // PEC session would take): a server too busy for it refuses the step at
  // once and leaves the period's data and the stage's control as they were.
  std::shared_ptr<void> place;
  try {
    if (reads_pec(stage)) place = pec::_lugar_implicito(base, PBF_PEC_MODULE);
  } catch (const pec::EsusOcupado& e) {
    return ordered_json{{"status", false}, {"message", e.what()}};
  }
  // The step's own connection is opened before any control write, so a
  // failure to connect leaves the control record as it was.
  auto own = db::connect();
  db::cursor(true, [&](db::Cursor& cur) {
    _pbf_control_ensure(cur);
    _pbf_ensure_local_schema(cur, base);
  });
  lock->ensure_held();
  if (reset) {
    const ordered_json full = data.is_object() ? data.value("full_refresh", ordered_json(nullptr)) : ordered_json(nullptr);
    const std::string full_text = quorvel::json::truthy(full) ? common::to_text(full) : "";
    if (stage == "BENEFICIARIO" && full_text == "1")
      _pbf_reset_vigencia_data(base, vigencia);
    else
      _pbf_control_reset(base, vigencia, stage);
  }
  const long long last_id = _pbf_int(_pbf_control_get(base, vigencia, stage).value("last_id", ordered_json(0)), 0);
  lock->ensure_held();
  const std::optional<long long> started = _pbf_control_start(base, vigencia, stage);
  try {
    const db::Row config = reads_pec(stage) ? _pbf_esus_config(base) : db::Row::object();
    const StageResult r = batch_on(*own, config, base, vigencia, stage, last_id, limit, co_ibge);
    const long long total = r.total.value_or(0);
    const long long next = std::max(last_id, r.next_last_id);
    const std::string message = r.erros.empty() ? stage + " processados com sucesso"
                                                : "Ocorreram erros durante o processamento de " + stage;
    _pbf_control_finish(base, vigencia, stage, next, total, r.has_more, message);
    if (stage == "ACOMP" && !r.has_more && r.erros.empty()) warm_pbf_dashboard(base, vigencia);
    own->close();
    return ordered_json{{"status", r.erros.empty()}, {"message", message},        {"last_id", last_id},
                        {"next_last_id", next},      {"limit", limit},            {"total", total},
                        {"sucesso", r.sucesso.value_or(total)}, {"erros", r.erros}, {"hasMore", r.has_more}};
  } catch (const std::exception& e) {
    try {
      if (!own->closed()) own->rollback();
    } catch (...) {
    }
    // The control record and the answer carry the same text: a batch its
    // asker abandoned is told as that, never as a failure of the e-SUS.
    // A step whose lock was lost writes nothing more: the stage is another step's now.
    if (dynamic_cast<const db::LockLost*>(&e)) {
      own->close();
      return ordered_json{{"status", false}, {"message", e.what()}};
    }
    const bool abandoned = abandoned_by_its_asker(e);
    if (abandoned)
      quorvel::log::channel("pbf")->warn("PBF: lote da etapa {} interrompido porque quem o pediu encerrou a conexao: {}",
                                         stage, quorvel::log::safe(e.what()));
    const std::string message =
        abandoned ? std::string(PBF_LOTE_ABANDONADO_TEXT)
                  : db::user_error_text(e, *quorvel::log::channel("pbf"), "PBF: falha na etapa " + stage);
    try {
      _pbf_control_error(base, vigencia, stage, message);
    } catch (const std::exception& failure) {
      // The own database away or busy (and the step's lock gone with its
      // sessions): the stage would be told under way until it fell silent;
      // its end is written once the database is back, only while the stage
      // is still as this step left it.
      const bool lock_gone = dynamic_cast<const db::LockLost*>(&failure) != nullptr;
      if (started && (lock_gone || db::own_database_answers_later(failure)))
        keep_stage_end(base, vigencia, stage, *started, message);
    } catch (...) {
    }
    own->close();
    return ordered_json{{"status", false}, {"message", message}};
  }
}

void set_pbf_dashboard_warmer(std::function<void(const std::string&, const std::string&)> warmer) {
  std::lock_guard<std::mutex> guard(warmer_lock());
  warmer_slot() = std::move(warmer);
}

void warm_pbf_dashboard(const std::string& base, const std::string& vigencia) {
  std::function<void(const std::string&, const std::string&)> f;
  {
    std::lock_guard<std::mutex> guard(warmer_lock());
    f = warmer_slot();
  }
  if (f) f(base, vigencia);
}

std::optional<db::Row> consultar_vigencia_atual(const db::Row& config, const std::string& base,
                                                const std::string& co_ibge) {
  auto conn = _pbf_connect_esus(config, base);
  try {
    const std::string filter = _pbf_ibge_filter_for_table(*conn, "tb_importacao_bolsa_familia", "imp", "$1");
    const db::Rows rows = _pbf_fetch_esus(*conn,
                                          "WITH " + param_types_cte({"text"}) +
                                              "\nSELECT imp.ds_vigencia FROM public.tb_importacao_bolsa_familia imp "
                                              "WHERE imp.st_vig_mais_recente_localidade = 1 " + filter + " LIMIT 1",
                                          {co_ibge});
    conn->close();
    if (rows.empty()) return std::nullopt;
    return rows.front();
  } catch (...) {
    conn->close();
    throw;
  }
}

}  // namespace quorvel::pbf
