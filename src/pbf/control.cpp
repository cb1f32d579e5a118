#include "pbf/control.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/error_text.hpp"
#include "db/held_lock.hpp"
#include "db/identifiers.hpp"
#include "db/wait_bound.hpp"
#include "platform/json.hpp"
#include "platform/join.hpp"
#include "platform/log.hpp"
#include "platform/stop_watch.hpp"
#include "pbf/pec_access.hpp"
#include "pbf/schema.hpp"
#include "pbf/step.hpp"
#include "pbf/values.hpp"
#include "settings/run_recovery.hpp"

namespace quorvel::pbf {

using nlohmann::ordered_json;

namespace {

const char* kResetUpsert =
    "INSERT INTO public.pbf_saude_controle (base, vigencia, etapa, last_id, status, rows_processed, message, "
    "updated_at) SELECT $1, $2, etapa, 0, 'pending', 0, NULL, NOW() FROM unnest($3::text[]) AS etapa "
    "ON CONFLICT (base, vigencia, etapa) DO UPDATE SET last_id = 0, status = 'pending', rows_processed = 0, "
    "message = NULL, started_at = NULL, finished_at = NULL, updated_at = NOW()";

}  // namespace

bool is_pbf_stage(const std::string& stage) {
  const auto& order = PBF_MANUAL_STAGE_ORDER();
  return std::find(order.begin(), order.end(), stage) != order.end();
}

std::string _pbf_stage(const ordered_json& value) {
  std::string text = quorvel::json::truthy(value) ? common::to_text(value) : "";
  std::string out;
  for (unsigned char c : text) {
    const char u = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if ((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_') out.push_back(u);
  }
  if (!is_pbf_stage(out)) throw common::InvalidValue("Script invalido.");
  return out;
}

long long _pbf_limit(const ordered_json& value) {
  if (!quorvel::json::truthy(value)) return 10000;
  std::optional<long long> n;
  if (value.is_string()) {
    n = _pbf_int_or_none(value);
  } else if (value.is_number() || value.is_boolean()) {
    n = _pbf_int(value);
  }
  if (!n || *n <= 0) return 10000;
  return std::min<long long>(*n, 50000);
}

db::Row _pbf_control_get(const std::string& base, const std::string& vigencia, const std::string& stage) {
  std::optional<db::Row> row;
  db::cursor(true, [&](db::Cursor& cur) {
    _pbf_control_ensure(cur);
    cur.execute("INSERT INTO public.pbf_saude_controle (base, vigencia, etapa) VALUES ($1, $2, $3) "
                "ON CONFLICT (base, vigencia, etapa) DO NOTHING",
                {base, vigencia, stage});
    cur.execute("SELECT * FROM public.pbf_saude_controle WHERE base = $1 AND vigencia = $2 AND etapa = $3 LIMIT 1",
                {base, vigencia, stage});
    row = cur.fetchone();
  });
  if (!row) return db::Row{{"last_id", 0}, {"rows_processed", 0}, {"status", "pending"}};
  return *row;
}

void _pbf_control_reset(const std::string& base, const std::string& vigencia, const std::string& stage) {
  db::cursor(true, [&](db::Cursor& cur) {
    _pbf_control_ensure(cur);
    db::fence_writes(cur.connection());
    cur.execute(kResetUpsert, {base, vigencia, text_array({stage})});
  });
}

namespace {

// A control record's mark: the time of its last write in microseconds.
constexpr const char* kWrittenMark = "(EXTRACT(EPOCH FROM updated_at) * 1000000)::bigint";

const char* kStartUpdate =
    "UPDATE public.pbf_saude_controle SET status = 'running', started_at = COALESCE(started_at, NOW()), "
    "finished_at = NULL, updated_at = NOW() WHERE base = $1 AND vigencia = $2 AND etapa = $3";
const char* kFinishUpdate =
    "UPDATE public.pbf_saude_controle SET last_id = GREATEST(last_id, COALESCE($4::bigint, last_id)), "
    "status = CASE WHEN $5::boolean THEN 'running' ELSE 'success' END, "
    "finished_at = CASE WHEN $5::boolean THEN NULL ELSE NOW() END, last_success_at = NOW(), "
    "rows_processed = rows_processed + $6::bigint, message = $7, updated_at = NOW() "
    "WHERE base = $1 AND vigencia = $2 AND etapa = $3";
const char* kErrorUpdate =
    "UPDATE public.pbf_saude_controle SET status = 'error', finished_at = NOW(), message = $4, "
    "updated_at = NOW() WHERE base = $1 AND vigencia = $2 AND etapa = $3";

// The load service's run `$<n>` while it is still running, its row
// share-locked: a close of the run (which locks it first) cannot land between
// this and the commit.
std::string open_run_sql(size_t n) {
  return "SELECT 1 FROM public.carga_quorvel_execucoes r WHERE r.id_execucao = $" + std::to_string(n) +
         " AND r.status = 'running' FOR SHARE";
}

void say_refused(long long run, const std::string& what, const std::string& base, const std::string& vigencia) {
  quorvel::log::channel("pbf")->warn("PBF: {} de {} ({}) recusada: a execução {} da carga já foi encerrada.", what,
                                     quorvel::log::safe(base), quorvel::log::safe(vigencia), run);
}

struct StageWrite {
  bool run_open = true;
  std::optional<long long> mark;  // the stage's mark after the write (none: no control record written)
};

// One stage's control `update` (its WHERE last), in one statement; with a
// run, only while that run is still running.
StageWrite write_stage(const std::string& update, db::Params params, const std::optional<long long>& run) {
  StageWrite out;
  std::optional<db::Row> row;
  // Under a held lock in force on this thread, the write is fenced by it in
  // a transaction of its own.
  const auto one = [](const std::string& sql, const db::Params& p) {
    if (!db::writes_fenced()) return db::fetch_one_alone(sql, p);
    std::optional<db::Row> r;
    db::cursor(true, [&](db::Cursor& cur) {
      db::fence_writes(cur.connection());
      cur.execute(sql, p);
      r = cur.fetchone();
    });
    return r;
  };
  if (!run) {
    row = one(update + " RETURNING " + kWrittenMark + " AS mark", params);
  } else {
    params.emplace_back(*run);
    row = one("WITH open_run AS (" + open_run_sql(params.size()) + "), written AS (" + update +
                                  " AND EXISTS (SELECT 1 FROM open_run) RETURNING " + kWrittenMark +
                                  " AS mark) SELECT EXISTS (SELECT 1 FROM open_run) AS run_open, "
                                  "(SELECT mark FROM written LIMIT 1) AS mark",
                              params);
    out.run_open = row && (*row)["run_open"] == ordered_json(true);
  }
  if (row && (*row)["mark"].is_number_integer()) out.mark = (*row)["mark"].get<long long>();
  return out;
}

// A stage write a closed run refused: one line, and the load stops here.
[[noreturn]] void refuse(long long run, const std::string& what, const std::string& base, const std::string& vigencia) {
  say_refused(run, what, base, vigencia);
  throw common::UserError(PBF_LOAD_CLOSED_TEXT);
}

}  // namespace

std::optional<long long> _pbf_control_start(const std::string& base, const std::string& vigencia,
                                            const std::string& stage, const std::optional<long long>& run) {
  const StageWrite w = write_stage(kStartUpdate, {base, vigencia, stage}, run);
  if (!w.run_open) refuse(*run, "o início da etapa " + stage, base, vigencia);
  return w.mark;
}

void _pbf_control_finish(const std::string& base, const std::string& vigencia, const std::string& stage,
                         long long last_id, long long rows_change, bool has_more, const std::string& message,
                         const std::optional<long long>& run) {
  const StageWrite w =
      write_stage(kFinishUpdate, {base, vigencia, stage, last_id, has_more, rows_change, message}, run);
  if (!w.run_open) refuse(*run, "o lote da etapa " + stage, base, vigencia);
}

void _pbf_control_error(const std::string& base, const std::string& vigencia, const std::string& stage,
                        const std::string& message, const std::optional<long long>& run) {
  StageWrite w = write_stage(kErrorUpdate, {base, vigencia, stage, message}, run);
  // A step's failure is its own stage's end: written under the client's
  // lock, whose writes are fenced, it closes the stage even when the run was
  // closed meanwhile, so that no stage of an ended load is told running.
  if (!w.run_open && db::writes_fenced()) w = write_stage(kErrorUpdate, {base, vigencia, stage, message}, std::nullopt);
  else if (!w.run_open) say_refused(*run, "a falha da etapa " + stage, base, vigencia);
}

bool pbf_run_still_running(db::Cursor& cur, long long run, const std::string& what, const std::string& base,
                           const std::string& vigencia) {
  cur.execute(open_run_sql(1), {run});
  if (cur.fetchone()) return true;
  say_refused(run, what, base, vigencia);
  return false;
}

namespace {

struct KeptEnd {
  long long started = 0;
  std::string message;
};

struct KeptEnds {
  std::mutex lock;
  std::map<std::tuple<std::string, std::string, std::string>, KeptEnd> ends;  // base, period, stage
  bool retrying = false;
  bool stopping = false;         // the program is stopping: the retry thread ends
  std::condition_variable wake;  // ends the retry thread's pause at a stop
  std::thread retry;             // joined by the stop (or by the next start, once it ended)
  std::mutex settling;           // one writer of the kept ends at a time
};

// Never destroyed: kept ends are asked for by requests until the program stops.
KeptEnds& kept_ends() {
  static KeptEnds* kept = new KeptEnds();
  return *kept;
}

void retry_stage_ends() {
  pthread_setname_np(pthread_self(), "quorvel-pbf-end");
  KeptEnds& k = kept_ends();
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(k.lock);
      if (k.wake.wait_for(guard, std::chrono::seconds(3), [&] { return k.stopping; })) {
        k.retrying = false;
        return;
      }
    }
    settle_stage_ends();
    std::lock_guard<std::mutex> guard(k.lock);
    if (k.ends.empty() || k.stopping) {
      k.retrying = false;
      return;
    }
  }
}

}  // namespace

void keep_stage_end(const std::string& base, const std::string& vigencia, const std::string& stage, long long started,
                    const std::string& message) {
  KeptEnds& k = kept_ends();
  std::lock_guard<std::mutex> guard(k.lock);
  k.ends[{base, vigencia, stage}] = KeptEnd{started, message};
  quorvel::log::channel("pbf")->warn("PBF: o fim da etapa {} de {} ({}) fica guardado até o banco de dados voltar.",
                                     stage, quorvel::log::safe(base), quorvel::log::safe(vigencia));
  if (k.retrying || k.stopping) return;
  try {
    platform::join_unless_own(k.retry);  // one that ended before: at its very end
    k.retry = std::thread(retry_stage_ends);
    k.retrying = true;
  } catch (const std::exception&) {
    // No thread: the next reading of the period's state writes it.
  }
}

void stop_retrying_stage_ends() {
  KeptEnds& k = kept_ends();
  // A later end kept (a program started again in this process) is retried again.
  platform::stop_and_join(k.lock, k.stopping, k.wake, k.retry);
  std::lock_guard<std::mutex> guard(k.lock);
  if (k.ends.empty()) return;
  platform::note_stop_cut();
  for (const auto& [key, end] : k.ends) {
    const auto& [base, vigencia, stage] = key;
    quorvel::log::channel("pbf")->warn(
        "Parada: o fim da etapa {} de {} ({}) guardado desde a falta do banco de dados não foi registrado; a etapa "
        "segue como em andamento até a recuperação das cargas interrompidas.",
        stage, quorvel::log::safe(base), quorvel::log::safe(vigencia));
  }
}

bool settle_stage_ends() {
  KeptEnds& k = kept_ends();
  std::vector<std::pair<std::tuple<std::string, std::string, std::string>, KeptEnd>> ends;
  {
    std::lock_guard<std::mutex> guard(k.lock);
    if (k.ends.empty()) return true;
  }
  std::lock_guard<std::mutex> one(k.settling);
  {
    std::lock_guard<std::mutex> guard(k.lock);
    ends.assign(k.ends.begin(), k.ends.end());
  }
  auto logger = quorvel::log::channel("pbf");
  for (const auto& [key, end] : ends) {
    const auto& [base, vigencia, stage] = key;
    {
      // The stop lets the rest wait for no one.
      std::lock_guard<std::mutex> guard(k.lock);
      if (k.stopping) return false;
    }
    try {
      // Each write within its own bound (and its caller's, when shorter), so
      // that neither the retry thread nor the stop that joins it waits on a
      // database that does not answer.
      db::WaitBound bound(STAGE_END_WRITE_BOUND);
      const bool closed =
          db::fetch_one_alone(
              "UPDATE public.pbf_saude_controle SET status = 'error', finished_at = NOW(), message = $4, "
              "updated_at = NOW() WHERE base = $1 AND vigencia = $2 AND etapa = $3 AND status = 'running' AND " +
                  std::string(kWrittenMark) + " = $5::bigint RETURNING etapa",
              {base, vigencia, stage, end.message, end.started})
              .has_value();
      if (closed)
        logger->info("PBF: fim da etapa {} de {} ({}) registrado após a volta do banco de dados.", stage,
                     quorvel::log::safe(base), quorvel::log::safe(vigencia));
      else
        logger->info("PBF: a etapa {} de {} ({}) foi escrita depois do fim guardado, que fica sem efeito.", stage,
                     quorvel::log::safe(base), quorvel::log::safe(vigencia));
    } catch (const std::exception& e) {
      // Still away or busy: the others wait with it.
      if (db::own_database_answers_later(e)) return false;
      quorvel::log::error_with_trace(*logger, e, "PBF: o fim da etapa {} de {} não foi registrado", stage,
                                     quorvel::log::safe(base));
    }
    std::lock_guard<std::mutex> guard(k.lock);
    auto it = k.ends.find(key);
    // A newer end of the same stage came in meanwhile: that one is written next.
    if (it != k.ends.end() && it->second.started == end.started && it->second.message == end.message)
      k.ends.erase(it);
  }
  std::lock_guard<std::mutex> guard(k.lock);
  return k.ends.empty();
}

long long _pbf_reset_vigencia_data(const std::string& base, const std::string& vigencia,
                                   const std::optional<long long>& run) {
  std::string inicio, fim;
  try {
    const auto dates = _vigencia_dates(vigencia);
    inicio = dates.inicio;
    fim = dates.fim;
  } catch (const std::invalid_argument&) {
  }
  const std::string citizen = db::client_table_name("cd_cad_cidadao_pec", base);
  const std::string beneficiary = db::client_table_name("cd_beneficiario_pec", base);
  const std::string followup = db::client_table_name("cd_acomp_cidadao_esus_pbf", base);
  long long removed = 0;
  bool refused = false;
  db::cursor(true, [&](db::Cursor& cur) {
    _pbf_control_ensure(cur);
    db::fence_writes(cur.connection());
    if (run && !pbf_run_still_running(cur, *run, "a limpeza da vigência", base, vigencia)) {
      refused = true;
      return;
    }
    for (const auto& table : {citizen, beneficiary}) {
      if (db::table_exists(table)) {
        cur.execute("DELETE FROM public." + db::quote_ident(table) + " WHERE cd_vigencia = $1", {vigencia});
        removed += cur.rowcount();
      }
    }
    if (!inicio.empty() && !fim.empty() && db::table_exists(followup)) {
      cur.execute("DELETE FROM public." + db::quote_ident(followup) +
                      " WHERE co_dim_tempo BETWEEN $1::bigint AND $2::bigint",
                  {std::stoll(inicio), std::stoll(fim)});
      removed += cur.rowcount();
    }
    cur.execute(kResetUpsert, {base, vigencia, text_array(PBF_MANUAL_STAGE_ORDER())});
  });
  if (refused) throw common::UserError(PBF_LOAD_CLOSED_TEXT);
  return removed;
}

namespace {

// The period's stage controls and when the period was last written.
const char* kLoadStateQuery =
    "SELECT etapa, LOWER(COALESCE(status, '')) AS status, COALESCE(message, '') AS message, "
    "MAX(updated_at) OVER () AS last_written FROM public.pbf_saude_controle WHERE base = $1 AND vigencia = $2";

// Whether a load of the period counts as live. Written last by a load
// service's run (%BY_RUN%: a run whose client row of the client was open at
// the period's last write), it lives until that run's load is judged ended
// (%ENDED%), however long it has been silent: its process alone tells. Else
// the client's PBF lock held now (a batch of the page, or the load
// service's whole load, is under way) while no other period of the client
// was written later (the holder's load writes its own period at every batch
// start). Written by a page-driven load, which has no process to judge, it
// lives while written within the silence limit (when `$6` lets writes
// count): the pause between two of its batches.
const char* kLiveLoadQuery =
    "WITH written AS (SELECT MAX(updated_at) AS at FROM public.pbf_saude_controle WHERE base = $1 AND vigencia = $2), "
    "held AS (SELECT EXISTS (SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND l.granted "
    "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "AND l.classid = $4::integer::oid AND l.objid = $5::integer::oid AND l.objsubid = 2) AS locked) "
    "SELECT COALESCE(($6::boolean AND CASE WHEN %BY_RUN% THEN NOT %ENDED% "
    "ELSE w.at >= NOW() - make_interval(mins => $3::integer) END) "
    "OR (h.locked AND NOT EXISTS "
    "(SELECT 1 FROM public.pbf_saude_controle o WHERE o.base = $1 AND o.vigencia <> $2 AND o.updated_at > w.at)), "
    "FALSE) AS live FROM written w CROSS JOIN held h";

// A load service's run of the client's period whose client row was open at
// the period's last write (begun by then, not finished before), and `more`.
std::string run_of_the_last_write(const std::string& more) {
  return "EXISTS (SELECT 1 FROM public.carga_quorvel_clientes c JOIN public.carga_quorvel_execucoes e "
         "ON e.id_execucao = c.id_execucao WHERE e.tarefa = 'pbf_saude' AND e.periodo = $2 "
         "AND ltrim(c.base, '_') = ltrim($1, '_') AND c.started_at <= w.at "
         "AND (c.finished_at IS NULL OR c.finished_at >= w.at)" + more + ")";
}

// The period's last writes were such a run's, and that run's load of the
// client has ended since (its client row closed after them): nothing loads
// the period any more.
std::string ended_by_its_run() { return run_of_the_last_write(" AND c.status NOT IN ('running', 'pending')"); }

// Or that run's process has ended without closing it (killed, or stopped
// with its database away): judged as the board judges it.
std::string ended_by_its_process() {
  const std::string run = settings::HOLDER_RUN;
  return settings::control_of_ended_run_sql("$1", "w.at", run + ".tarefa = 'pbf_saude' AND " + run + ".periodo = $2");
}

void put(std::string& sql, const std::string& mark, const std::string& text) {
  sql.replace(sql.find(mark), mark.size(), text);
}

std::string live_load_query(bool runs_known, bool processes_known) {
  std::string sql = kLiveLoadQuery;
  put(sql, "%BY_RUN%", runs_known ? run_of_the_last_write("") : "FALSE");
  // Without the load service's tables no run ended anything (and naming
  // them would fail the statement).
  put(sql, "%ENDED%", !runs_known        ? std::string("FALSE")
                      : processes_known ? "(" + ended_by_its_run() + " OR " + ended_by_its_process() + ")"
                                        : ended_by_its_run());
  return sql;
}

}  // namespace

bool pbf_period_load_live(db::Cursor& cur, const std::string& base, const std::string& vigencia, bool written_counts) {
  cur.execute("SELECT to_regclass('public.carga_quorvel_clientes') IS NOT NULL "
              "AND to_regclass('public.carga_quorvel_execucoes') IS NOT NULL AS runs");
  const auto tables = cur.fetchone();
  const bool runs_known = tables && (*tables)["runs"].is_boolean() && (*tables)["runs"].get<bool>();
  const bool processes_known = runs_known && settings::runs_judged_by_process(cur);
  cur.execute(live_load_query(runs_known, processes_known), {base, vigencia, PBF_LOAD_SILENT_AFTER_MINUTES, PBF_LOCK_NAMESPACE,
                                            pbf_client_lock_key(base), written_counts});
  const auto row = cur.fetchone();
  return row && (*row)["live"].is_boolean() && (*row)["live"].get<bool>();
}

ordered_json pbf_last_load_state(const std::string& base, const std::string& vigencia) {
  // A step's end kept while the database was away is written before the
  // state is read: that stage is under way no more.
  settle_stage_ends();
  if (!db::table_exists("pbf_saude_controle")) return nullptr;
  const db::Rows rows = db::fetch_all(kLoadStateQuery, {base, vigencia});
  if (rows.empty()) return nullptr;
  const db::Row* failed = nullptr;
  const db::Row* running = nullptr;
  std::string pending;
  for (const auto& stage : PBF_MANUAL_STAGE_ORDER()) {
    const db::Row* row = nullptr;
    for (const auto& r : rows)
      if (r.value("etapa", ordered_json("")) == stage) row = &r;
    const std::string status = row ? (*row)["status"].get<std::string>() : "";
    if (status == "success") continue;
    if (status == "error" && !failed) failed = row;
    else if (status == "running" && !running) running = row;
    else if (pending.empty()) pending = stage;
  }
  ordered_json state{{"status", "success"}, {"etapa", nullptr}, {"message", ""}, {"aviso", ""},
                     {"updated_at", rows.front().value("last_written", ordered_json())}};
  if (failed) {
    const std::string message = (*failed)["message"].get<std::string>();
    state["status"] = "error";
    state["etapa"] = (*failed)["etapa"];
    state["message"] = message;
    const std::string stage = (*failed)["etapa"].get<std::string>();
    // A batch its asker abandoned is no error of the load: said as it is.
    if (message == PBF_LOTE_ABANDONADO_TEXT)
      state["aviso"] = "Carga interrompida na etapa " + stage + ": " + message;
    else
      state["aviso"] = "Erro na última carga: " + (message.empty() ? "a etapa " + stage + " falhou." : message);
    return state;
  }
  if (!running && pending.empty()) return state;
  // A stage under way, or the next stage of a load between two stages.
  const std::string stage = running ? (*running)["etapa"].get<std::string>() : pending;
  state["etapa"] = stage;
  bool live = false;
  db::cursor([&](db::Cursor& cur) { live = pbf_period_load_live(cur, base, vigencia); });
  if (live) {
    state["status"] = "running";
    state["aviso"] = "Carga em andamento (etapa " + stage + "): os números desta vigência aparecem quando ela terminar.";
    return state;
  }
  state["status"] = "interrompida";
  state["aviso"] = "A última carga desta vigência não terminou (etapa " + stage +
                   (running ? " interrompida" : " pendente") + "): execute a carga novamente.";
  return state;
}

std::string vigencia_digits(const ordered_json& vigencia) {
  return ascii_digits(quorvel::json::truthy(vigencia) ? common::to_text(vigencia) : "");
}

VigenciaDates _vigencia_dates(const ordered_json& vigencia) {
  const std::string digits = vigencia_digits(vigencia);
  if (digits.size() < 6) throw common::InvalidValue("Vigência inválida.");
  const std::string year = digits.substr(0, 4);
  const std::string semester = digits.substr(4, 2);
  if (semester == "01") return {year + "-01-01", year + "0101", year + "0630"};
  if (semester == "02") return {year + "-07-01", year + "0701", year + "1231"};
  throw common::InvalidValue("Semestre invalido na vigencia.");
}

bool _pbf_store_vigencia_for_base(const std::string& base, const ordered_json& vigencia) {
  const std::string digits = vigencia_digits(vigencia);
  if (digits.size() != 6 || digits == "000000") return false;
  const std::string table = db::client_table_name("rl_integrador", db::safe_base_suffix(base));
  try {
    if (!db::table_exists(table)) return false;
    db::execute("INSERT INTO public." + db::quote_ident(table) +
                    " (descricao, dbname, active, dt_ativacao) VALUES ('VIGENCIA_PBF', $1, false, CURRENT_DATE) "
                    "ON CONFLICT (descricao) DO UPDATE SET dbname = EXCLUDED.dbname",
                {digits});
    return true;
  } catch (const std::exception& e) {
    quorvel::log::channel("pbf")->error("PBF: a vigência de {} não foi salva: {}", quorvel::log::safe(base), quorvel::log::safe(e.what()));
    return false;
  }
}

std::optional<std::string> _pbf_current_vigencia_cache_get(const std::string& base, int max_age_minutes) {
  db::require_current_schema();
  auto row = db::fetch_one("SELECT ds_vigencia FROM public.pbf_saude_vigencia_cache WHERE base = $1 "
                           "AND fetched_at >= NOW() - ($2::text || ' minutes')::interval LIMIT 1",
                           {base, std::to_string(max_age_minutes)});
  if (!row) return std::nullopt;
  const auto& v = (*row)["ds_vigencia"];
  return v.is_null() ? std::string() : common::to_text(v);
}

void _pbf_current_vigencia_cache_set(const std::string& base, const std::string& ds_vigencia) {
  db::require_current_schema();
  db::execute("INSERT INTO public.pbf_saude_vigencia_cache (base, ds_vigencia, fetched_at) VALUES ($1, $2, NOW()) "
              "ON CONFLICT (base) DO UPDATE SET ds_vigencia = EXCLUDED.ds_vigencia, fetched_at = NOW()",
              {base, ds_vigencia});
}

}  // namespace quorvel::pbf
