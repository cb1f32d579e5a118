// The first loads of the client "demo", started one after the other as the
// administrator starts them on the load board (the board takes one manual
// load at a time), each followed until its run closes. A load whose records
// say it stands whole on the current demo PEC for the same period is not run
// again (load_made), and a load is judged by what it left, not by its run's
// record: the load service's night round may load the demo client while the
// demo waits for the board, and its start clears the task's finished runs
// from the board's log, the demo's own just ended among them. The
// production summary reads a bounded number of batches per fact sheet in
// one run: its load is started again until every fact sheet is done.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "booking/projection.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "demo/demo.hpp"
#include "loads/tracking/board_routes.hpp"
#include "platform/json.hpp"
#include "settings/store.hpp"

namespace quorvel::demo {

namespace {

using Clock = std::chrono::steady_clock;

struct Task {
  std::string tarefa;  // the run records' task
  std::string label;
  std::string periodo;
  json values;  // the board's dispatch
};

std::string minutes(Clock::duration d) {
  const long s = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return s < 60 ? std::to_string(s) + " s" : std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
}

std::vector<Task> tasks_for(const std::string& base, const PecStamp& stamp) {
  const std::string quad = settings::current_quad();
  const std::string vigencia = settings::current_vigencia();
  const std::string year = stamp.ultimo_dia.substr(0, 4);
  return {
      {"lotacoes_ativas", "lotações ativas", "", json{{"task", "lotacoes_ativas"}, {"base", base}}},
      {"tarnel_360", "Tarnel 360 (produção profissional) " + quad, quad,
       json{{"task", "tarnel_360"}, {"base", base}, {"quad", quad}}},
      {"producao", "resumo de produção " + year, year, json{{"task", "producao"}, {"base", base}, {"year", year}}},
      {"pbf_saude", "PBF " + vigencia, vigencia, json{{"task", "pbf_saude"}, {"base", base}, {"vigencia", vigencia}}},
      {"orvalis360", "Orvalis 360, todos os relatórios de " + quad, quad,
       json{{"task", "orvalis360"}, {"base", base}, {"quad", quad}, {"report", "all"}}},
  };
}

// Production runs started in a row before the demo gives up on a summary
// that is not whole (each run reads up to 20 batches per fact sheet).
constexpr int MAX_PRODUCTION_ROUNDS = 12;

// The latest run of the task for the client on the current demo PEC (to
// follow one still running rather than start a second).
std::optional<db::Row> latest_run(const Task& t, const std::string& base, const PecStamp& stamp) {
  if (!db::table_exists("carga_quorvel_execucoes")) return std::nullopt;
  return db::fetch_one(
      "SELECT e.id_execucao, e.status FROM public.carga_quorvel_execucoes e"
      " JOIN public.carga_quorvel_clientes c ON c.id_execucao = e.id_execucao"
      " WHERE e.tarefa = $1 AND ($2 = '' OR e.periodo = $2) AND ltrim(c.base, '_') = ltrim($3, '_')"
      " AND e.started_at >= $4::timestamptz ORDER BY e.started_at DESC, e.id_execucao DESC LIMIT 1",
      {t.tarefa, t.periodo, base, stamp.gerado_em});
}

struct RunEnd {
  std::string status, message;  // status "gone" when the run left the board's log
};

// Follows a run until it closes, saying what it is doing now and then.
RunEnd follow(long long run_id, const std::string& label, Clock::time_point deadline) {
  const auto started = Clock::now();
  auto said = started;
  std::string last_message;
  while (true) {
    const auto run = db::fetch_one(
        "SELECT e.status, e.message, (SELECT c.message FROM public.carga_quorvel_clientes c WHERE c.id_execucao ="
        " e.id_execucao ORDER BY c.updated_at DESC LIMIT 1) AS cliente FROM public.carga_quorvel_execucoes e"
        " WHERE e.id_execucao = $1",
        {run_id});
    // Only a closed run leaves the log (a later start of the task clears those).
    if (!run) return {"gone", "a execução " + std::to_string(run_id) + " terminou e saiu do registro de cargas"};
    const std::string status = text(*run, "status");
    if (status != "running") return {status, text(*run, "message")};
    const std::string message = text(*run, "cliente");
    const auto quiet = Clock::now() - said;
    if (quiet >= std::chrono::seconds(60) ||
        (message != last_message && !message.empty() && quiet >= std::chrono::seconds(10))) {
      say(label + ": " + (message.empty() ? "em andamento" : message) + " (" + minutes(Clock::now() - started) + ")");
      said = Clock::now();
      last_message = message;
    }
    if (Clock::now() > deadline) return {"timeout", "a carga passou do tempo que o demo espera"};
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

struct Dispatch {
  std::optional<long long> run;  // the run started
  bool made_meanwhile = false;   // another load made it while the board was busy
  std::string refusal;
};

// Dispatches the task, waiting while another load holds the board or the
// load service is not answering yet (said once, in the board's words); no
// run when refused, or when another load (the night round, say) made the
// task's load meanwhile.
Dispatch dispatch(const json& admin, const Task& t, const std::string& base, const PecStamp& stamp,
                  Clock::time_point deadline) {
  Dispatch out;
  bool told = false;
  while (true) {
    // The demo's own start keeps the task's earlier runs in the log: a run
    // that ended before it (the night round's, failed or not) stays recorded.
    const http::Response answer = loads::start_manual_load(admin, t.values, "", loads::ManualLog::keep_earlier);
    const json body = quorvel::json::parse_or_discarded(answer.body);
    if (answer.status == 200 && body.is_object() && body.value("status", false)) {
      out.run = common::whole_number(body.value("id_execucao", json()));
      if (!out.run) out.refusal = "o serviço de cargas não devolveu a execução";
      return out;
    }
    const bool waiting = (answer.status == 409 && body.is_object() && body.value("manual_blocked", false)) ||
                         answer.status == 503;
    out.refusal = body.is_object() ? text(body, "message") : answer.body;
    if (!waiting || Clock::now() > deadline) return out;
    if (!told) {
      say(t.label + ": aguardando para iniciar: " +
          (out.refusal.empty() ? "o serviço de cargas ainda não responde" : out.refusal));
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (load_made(t.tarefa, t.periodo, base, stamp.gerado_em)) {
      out.made_meanwhile = true;
      return out;
    }
  }
}

// Agenda+ offers the PEC's agenda once someone on the staff synchronised it
// (the page's first step); done as the demo user, again only for a new PEC.
bool sync_agenda(const std::string& base, const PecStamp& stamp) {
  if (db::table_exists("agenda_vaga") &&
      db::fetch_one("SELECT 1 FROM public.agenda_vaga WHERE base = $1 AND visto_em >= $2::timestamptz LIMIT 1",
                    {base, stamp.gerado_em})) {
    say("Agenda+: agenda do PEC já sincronizada.");
    return true;
  }
  try {
    const json result = booking::projetar_vagas(base, USER_LOGIN);
    say("Agenda+: agenda do PEC sincronizada (" + text(result, "inseridas") + " faixa(s)).");
    return true;
  } catch (const std::exception& e) {
    say(std::string("Agenda+: agenda do PEC não sincronizada: ") + e.what());
    return false;
  }
}

}  // namespace

namespace detail {

LoadEnd follow_load(long long run_id, const std::string& tarefa, const std::string& periodo, const std::string& label,
                    const std::string& base, const std::string& since, std::chrono::steady_clock::time_point deadline) {
  const RunEnd end = follow(run_id, label, deadline);
  if (load_made(tarefa, periodo, base, since)) return {"made", ""};
  if (end.status == "success" || end.status == "gone") return {"partial", end.status == "gone" ? end.message : ""};
  return {end.status, end.message};
}

}  // namespace detail

int run_loads(long max_seconds) {
  const auto stamp = pec_stamp();
  if (!stamp) throw std::runtime_error("o PEC de demonstração não existe: rode 'quorvel-demo pec' primeiro.");
  const auto client = db::fetch_one("SELECT base FROM public.cd_clientes WHERE alias = $1 AND ativo", {CLIENT_ALIAS});
  if (!client) throw std::runtime_error("o cliente demo não existe: rode 'quorvel-demo client' primeiro.");
  const std::string base = db::safe_base_suffix(text(*client, "base"));
  const json admin = administrator_context();
  const auto all_started = Clock::now();
  const auto deadline = all_started + std::chrono::seconds(max_seconds);
  const std::vector<Task> tasks = tasks_for(base, *stamp);
  // What stood before this run: a load made since by another (the night
  // round) is this run's first load all the same.
  std::vector<bool> made_before;
  for (const Task& t : tasks) made_before.push_back(load_made(t.tarefa, t.periodo, base, stamp->gerado_em));
  const std::string by_another = ": concluída por outra carga do serviço de cargas (a rodada automática da noite, por exemplo).";
  int failed = 0, ran = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const Task& t = tasks[i];
    if (load_made(t.tarefa, t.periodo, base, stamp->gerado_em)) {
      if (made_before[i]) {
        say(t.label + ": já carregada sobre este PEC.");
      } else {
        say(t.label + by_another);
        ++ran;
      }
      continue;
    }
    // The run to follow: one still running from an earlier start, else the
    // one dispatched (0 while there is none).
    long long following = 0;
    if (const auto last = latest_run(t, base, *stamp); last && text(*last, "status") == "running")
      following = common::whole_number((*last)["id_execucao"]).value_or(0);
    const auto started = Clock::now();
    bool ended_well = false;
    for (int round = 1;; ++round) {
      if (following != 0) {
        say(t.label + ": carga em andamento, acompanhando.");
      } else {
        const Dispatch dispatched = dispatch(admin, t, base, *stamp, deadline);
        if (dispatched.made_meanwhile) {
          ended_well = true;
          say(t.label + by_another);
          break;
        }
        if (!dispatched.run) {
          say(t.label + ": não iniciada: " + dispatched.refusal);
          break;
        }
        following = *dispatched.run;
        say(t.label + ": iniciada (execução " + std::to_string(following) + ").");
      }
      ++ran;
      const detail::LoadEnd end =
          detail::follow_load(following, t.tarefa, t.periodo, t.label, base, stamp->gerado_em, deadline);
      following = 0;
      // A run can end well with part of the records still to read (the
      // production summary's fact sheets left after their batches).
      if (end.verdict == "made") {
        ended_well = true;
        say(t.label + ": concluída em " + minutes(Clock::now() - started) + ".");
        break;
      }
      if (end.verdict != "partial") {
        say(t.label + ": terminou com " + end.verdict + (end.words.empty() ? "" : ": " + end.words) + ".");
        break;
      }
      if (t.tarefa != "producao" || round >= MAX_PRODUCTION_ROUNDS) {
        say(t.label + ": " + (end.words.empty() ? "a execução terminou" : end.words) +
            ", mas os registros da carga não estão completos; veja o quadro de cargas.");
        break;
      }
      say(t.label + ": fichas ainda com registros a ler; nova rodada (" + std::to_string(round + 1) + ").");
    }
    if (!ended_well) ++failed;
  }
  if (!sync_agenda(base, *stamp)) ++failed;
  if (failed == 0) {
    say(ran ? "cargas concluídas em " + minutes(Clock::now() - all_started) + "; as páginas do demo têm dados."
            : "nenhuma carga a fazer: as do PEC atual já terminaram.");
    return 0;
  }
  say(std::to_string(failed) + " carga(s) não terminaram bem; veja o quadro de cargas do administrador.");
  return 1;
}

}  // namespace quorvel::demo
