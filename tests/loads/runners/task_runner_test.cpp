// The PBF and production runners with fake per-client loaders against the
// own database: lines, records, state file and exit codes of a run, the
// locks held by another process, the window that closes in the middle and
// the command line.
#include "loads/runners/task_runner.hpp"

#include <gtest/gtest.h>

#include "loads/runners/bookkeeping.hpp"
#include "loads/scheduler/locks.hpp"
#include "loads/scheduler/state_file.hpp"
#include "runner_clients.hpp"
#include "support/load_side.hpp"
#include "support/pg_test.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
using nlohmann::ordered_json;

namespace {

// Runs runner_main through its real command line, with a fake loader and a movable clock, against
// a real database and a temporary folder. A test adds clients, builds the options with args() and
// the loader with hooks(), and hands both to run(), which returns the exit code and the captured
// output. The results are then compared in four places: the printed lines, the run and client
// rows, the state file and `loaded`. Because args() names the same state and lock files each time,
// a second run in one RunnerWorld meets the attempts of the first.
struct RunnerWorld {
  t::RunnerClients db;
  t::TempFolder tmp;
  t::ScopedEnv global{"QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE", nullptr};
  t::MovableClock time;
  std::vector<std::string> loaded;  // "<base> <period> <limit>"
  RunnerWorld() {
    ::setenv("QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE", tmp.file("carga_execution.lock").c_str(), 1);
    // Inside the 00:00-06:00 window that the runners print in their messages; tests that need a
    // closed window move the clock.
    time.set(2026, 3, 10, 5, 0);
  }
  std::string state() const { return tmp.file("runner.state.json"); }
  std::string lock() const { return tmp.file("runner.lock"); }
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a{"--state-file", state(), "--lock-file", lock(), "--client-sleep", "0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The fake loader: records the call; "fail" bases leave "error" and a
  // message in their row, "none" bases decline, `at_load` runs first.
  std::function<void(const std::string&)> at_load;
  l::RunnerHooks hooks(const std::string& task) {
    l::RunnerHooks h;
    // The clock reads the shared moment on each call, so moving `time` after hooks() was built,
    // even during a load, is seen by the runner.
    h.clock = time.clock();
    h.sleep = [](double) {};
    // The period a PBF run uses when no --vigencia is given, seen in the tests as "202601".
    h.default_vigencia = [] { return std::string("202601"); };
    h.load = [this, task](long long run_id, const l::ManualClient& c, const std::string& period,
                          long long limit) -> std::optional<bool> {
      if (at_load) at_load(c.base);
      loaded.push_back(c.base + " " + period + " " + std::to_string(limit));
      // Declining comes before manual_client_start, so the client leaves no tracking row, though
      // the call is already in `loaded`.
      if (c.base == "_none") return std::nullopt;
      l::manual_client_start(run_id, task, c.base, c.nome, "Carga");
      const bool ok = c.base != "_falha";
      // The loader returns only true or false. The failure text reaches the runner's output
      // through what is written on the tracking here, not through the return value.
      l::manual_client_report(run_id, task, c.base, c.nome, task, ok ? "success" : "error", ok ? "feito" : "PEC fora do ar");
      l::manual_client_finish(run_id, task, c.base, c.nome, ok ? "success" : "error", ok ? "feito" : "PEC fora do ar");
      return ok;
    };
    return h;
  }
  ordered_json runs() const {
    return db.rows("SELECT tarefa, periodo, status, message FROM public.carga_quorvel_execucoes ORDER BY id_execucao");
  }
  ordered_json client_rows() const {
    return db.rows("SELECT base, status, message, detalhes FROM public.carga_quorvel_clientes ORDER BY base");
  }
};

struct Captured {
  int status;
  std::string out, err;
};
// Both streams are captured for the whole process around one call, so calls to run() must not be
// nested inside another capture.
Captured run(l::RunnerKind kind, const std::vector<std::string>& args, const l::RunnerHooks& hooks) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = l::runner_main(kind, args, hooks);
  Captured c{status, "", ""};
  c.out = ::testing::internal::GetCapturedStdout();
  c.err = ::testing::internal::GetCapturedStderr();
  return c;
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

}  // namespace

TEST(PbfRunner, RunOverSuccessFailureAndIgnoredClientsEndsWithErrors) {
  RunnerWorld w;
  w.db.client("alfa", "Alfa");
  w.db.client("falha", "Beta");
  w.db.client("gama", "Gama", true, "");          // no IBGE code: ignored
  w.db.client("delta", "Delta", false);           // connection row off: not a candidate
  // The dash is dropped from the period: "2025-01" runs as 202501.
  const auto r = run(l::RunnerKind::pbf, w.args({"--vigencia", "2025-01"}), w.hooks("pbf_saude"));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Iniciando PBF automatico para 3 cliente(s) | vigencia=202501\n")) << r.out;
  EXPECT_TRUE(has(r.out, "[1/3] Cliente: Alfa (_alfa)\n")) << r.out;
  EXPECT_TRUE(has(r.out, "[2/3] Cliente: Beta (_falha)\nERRO _falha: PEC fora do ar\n")) << r.out;
  // The client without a code is a candidate, so it counts in the total of 3 and takes a position,
  // but the loader is not called for it.
  EXPECT_TRUE(has(r.out, "[3/3] Gama (_gama) ignorado: IBGE do cliente nao configurado.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Atualizacao PBF finalizada com erro(s).\n- _falha: PEC fora do ar\n")) << r.out;
  EXPECT_EQ(w.loaded, (std::vector<std::string>{"_alfa 202501 50000", "_falha 202501 50000"}));

  const auto runs = w.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["tarefa"], "pbf_saude");
  EXPECT_EQ(runs[0]["periodo"], "202501");
  // One success and one failure make the run "partial", while the state file below says "error"
  // and the exit code is 1.
  EXPECT_EQ(runs[0]["status"], "partial");
  EXPECT_EQ(runs[0]["message"], "Atualizacao PBF finalizada com erro(s).");
  const auto rows = w.client_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["base"], "_alfa");
  EXPECT_EQ(rows[0]["status"], "success");
  EXPECT_EQ(rows[1]["status"], "error");
  EXPECT_EQ(rows[1]["message"], "PEC fora do ar");
  EXPECT_EQ(rows[2]["status"], "ignored");
  EXPECT_EQ(rows[2]["detalhes"]["pbf_saude"]["status"], "ignored");

  auto state = l::load_scheduler_state(w.state());
  EXPECT_EQ(state["last_status"], "error");
  EXPECT_EQ(state["window_clients"]["_alfa"]["status"], "success");
  EXPECT_EQ(state["window_clients"]["_alfa"]["message"], "Vigencia 202501 processada.");
  EXPECT_EQ(state["window_clients"]["_falha"]["status"], "error");
  EXPECT_EQ(state["window_clients"]["_gama"]["status"], "ignored");

  // The same window occurrence again, forced past the daily anchor: every client already tried.
  const auto again = run(l::RunnerKind::pbf, w.args({"--force"}), w.hooks("pbf_saude"));
  EXPECT_EQ(again.status, 0);
  // The first run loaded period 202501 and this one would use the default 202601, yet no client is
  // left. An attempt belongs to the client and the window occurrence, not to the period.
  EXPECT_EQ(again.out, "Todos os clientes ja tiveram tentativa nesta janela (00:00 as 06:00).\n");
  EXPECT_EQ(w.runs().size(), 1u);
}

// The page size of the PBF runner: 50000 without --limit; a given value is
// kept when above 0 and at most 50000, capped at 50000, and any other
// (an explicit 0 too) gives 10000.
TEST(PbfRunner, PageSizeTellsAnAbsentLimitFromAnExplicitZero) {
  const struct {
    std::vector<std::string> option;
    const char* loaded;
  } cases[] = {{{}, "_alfa 202501 50000"},
               {{"--limit", "0"}, "_alfa 202501 10000"},
               {{"--limit", "20000"}, "_alfa 202501 20000"},
               {{"--limit", "80000"}, "_alfa 202501 50000"},
               {{"--limit", "-5"}, "_alfa 202501 10000"}};
  for (const auto& c : cases) {
    // Each case needs its own world: in a shared one the second run would find the client already
    // tried in this window and load nothing.
    RunnerWorld w;
    w.db.client("alfa", "Alfa");
    std::vector<std::string> extra{"--vigencia", "202501"};
    extra.insert(extra.end(), c.option.begin(), c.option.end());
    const auto r = run(l::RunnerKind::pbf, w.args(extra), w.hooks("pbf_saude"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(w.loaded, (std::vector<std::string>{c.loaded})) << (c.option.empty() ? "no --limit" : c.option[1]);
  }
}

TEST(PbfRunner, EarlyEndsTouchNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int hour;
    int status;
    std::string out, err;
  };
  // A bad period is an error: exit code 1 and text on stderr. A closed window or an empty
  // selection is a normal end: exit code 0 and text on stdout. The period is judged on its digits
  // alone, so "AUTO" has none, "20251" has one too few, and "000000" has six but amounts to zero.
  const std::vector<Case> cases{
      {"upper-case AUTO keeps no digit", {"--vigencia", "AUTO"}, 5, 1, "", "Vigencia invalida para PBF.\n"},
      {"five digits", {"--vigencia", "20251"}, 5, 1, "", "Vigencia invalida para PBF.\n"},
      {"zero period", {"--vigencia", "000000"}, 5, 1, "", "Vigencia invalida para PBF.\n"},
      {"outside the window", {}, 7, 0, "Execucao fora da janela permitida (00:00 as 06:00).\n", ""},
      {"no candidate", {"--base", "nenhuma"}, 5, 0, "Nenhum cliente elegivel para carga automatica encontrado.\n", ""},
  };
  for (const auto& c : cases) {
    RunnerWorld w;
    w.db.client("alfa", "Alfa");
    w.time.set(2026, 3, 10, c.hour, 0);
    const auto r = run(l::RunnerKind::pbf, w.args(c.args), w.hooks("pbf_saude"));
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_TRUE(w.runs().empty()) << c.what;
    // No state file means no attempt is remembered, so a later run in the same window can still
    // take the client.
    EXPECT_FALSE(std::filesystem::exists(w.state())) << c.what;
  }
}

TEST(PbfRunner, HeldLocksEndWith75AndWriteNothing) {
  RunnerWorld w;
  w.db.client("alfa", "Alfa");
  {
    // Only the runner's own lock is held in this block. The two cases differ in the lock path and
    // the closing sentence of the message, not in the exit code.
    auto own = l::acquire_single_instance_lock(w.lock());
    const auto r = run(l::RunnerKind::pbf, w.args(), w.hooks("pbf_saude"));
    EXPECT_EQ(r.status, l::CARGA_BUSY_EXIT_CODE);
    EXPECT_EQ(r.out, "Outra execucao ja esta em andamento: " + w.lock() +
                         ". Nova checagem sera feita na proxima janela do agendador.\n");
  }
  {
    // The path comes from the environment variable set by RunnerWorld, which wins over the folder
    // passed here. That is why the message below names the file directly under the temporary
    // folder.
    auto global = l::acquire_carga_execution_lock(w.tmp.path());
    // outside the window too: the global lock is taken before the window test
    w.time.set(2026, 3, 10, 9, 0);
    const auto r = run(l::RunnerKind::pbf, w.args(), w.hooks("pbf_saude"));
    // Had the window been tested first, 09:00 would have ended with 0 and the message about the
    // window.
    EXPECT_EQ(r.status, l::CARGA_BUSY_EXIT_CODE);
    EXPECT_EQ(r.out, "Outra execucao ja esta em andamento: " + w.tmp.file("carga_execution.lock") +
                         ". Outra carga automatica esta em andamento.\n");
  }
  EXPECT_TRUE(w.loaded.empty());
  EXPECT_TRUE(w.runs().empty());
  EXPECT_FALSE(std::filesystem::exists(w.state()));
  // both locks were released: a run goes through now
  w.time.set(2026, 3, 10, 5, 0);
  EXPECT_EQ(run(l::RunnerKind::pbf, w.args(), w.hooks("pbf_saude")).status, 0);
  EXPECT_EQ(w.loaded, (std::vector<std::string>{"_alfa 202601 50000"}));
}

TEST(ProducaoRunner, WindowClosingAfterASuccessSkipsTheRestAsPartial) {
  RunnerWorld w;
  w.db.client("alfa", "Alfa");
  w.db.client("beta", "Beta");
  w.db.client("gama", "Gama");
  // The clock jumps to 06:30 while the first client is loading. That load still finishes and
  // counts as a success; the window is checked again before the next client.
  w.at_load = [&](const std::string& base) {
    if (base == "_alfa") w.time.set(2026, 3, 10, 6, 30);
  };
  const auto r = run(l::RunnerKind::producao, w.args({"--year", "2024", "--limit", "50"}), w.hooks("producao"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The production runner raises a --limit of 50 to 100.
  EXPECT_EQ(w.loaded, (std::vector<std::string>{"_alfa 2024 100"}));
  EXPECT_TRUE(has(r.out, "Iniciando producao automatica para 3 cliente(s) | ano=2024\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Janela de execucao encerrada (00:00 as 06:00).\n"
                         "Producao finalizada com 1 sucesso(s) e 2 cliente(s) ignorado(s).\n"))
      << r.out;
  const auto runs = w.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["periodo"], "2024");
  EXPECT_EQ(runs[0]["status"], "partial");
  EXPECT_EQ(runs[0]["message"], "Producao finalizada com 1 sucesso(s) e 2 cliente(s) ignorado(s).");
  const auto rows = w.client_rows();
  ASSERT_EQ(rows.size(), 3u);
  // The skipped clients are marked with two words: the client row says "ignored", while its detail
  // entry and the state file say "skipped".
  EXPECT_EQ(rows[1]["status"], "ignored");
  EXPECT_EQ(rows[1]["detalhes"]["producao"]["status"], "skipped");
  auto state = l::load_scheduler_state(w.state());
  EXPECT_EQ(state["last_status"], "partial");
  EXPECT_EQ(state["window_clients"]["_beta"]["status"], "skipped");
  EXPECT_EQ(state["window_clients"]["_alfa"]["message"], "Ano 2024 processado.");
}

TEST(ProducaoRunner, FailedClientKeepsTheLoadersRowAndDeclinedClientKeepsItsStartMark) {
  RunnerWorld w;
  w.db.client("falha", "Falha");
  w.db.client("none", "Nenhum");
  const auto r = run(l::RunnerKind::producao, w.args({"--limit", "0"}), w.hooks("producao"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "ERRO _falha: PEC fora do ar\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Atualizacao de producao finalizada com erro(s).\n- _falha: PEC fora do ar\n")) << r.out;
  EXPECT_EQ(w.loaded.size(), 2u);
  EXPECT_TRUE(has(w.loaded[0], " 5000"));  // limit 0 runs with 5000
  const auto runs = w.runs();
  // The declined client adds neither a success nor an ignored one to the run, so the single
  // failure makes it "error" rather than "partial".
  EXPECT_EQ(runs[0]["status"], "error");
  const auto rows = w.client_rows();
  ASSERT_EQ(rows.size(), 1u);  // the declined client has no row
  EXPECT_EQ(rows[0]["message"], "PEC fora do ar");
  auto state = l::load_scheduler_state(w.state());
  // The runner marks a client as started in the state before calling the loader. A decline writes
  // no outcome over that mark, so it stays.
  EXPECT_EQ(state["window_clients"]["_none"]["status"], "started");
}

TEST(TaskRunnerOptions, CommandLine) {
  // Long options may be shortened, as --vig and --max are here, and take their value after "=" or
  // as the next argument. Repeating --base adds to the list in the order given.
  auto p = l::parse_runner_options(l::RunnerKind::pbf, {"--vig=202502", "--max", "3", "--force", "--base", "a", "--base=b"});
  ASSERT_TRUE(p.options);
  EXPECT_EQ(p.options->vigencia, "202502");
  EXPECT_EQ(p.options->max_clients, 3);
  EXPECT_TRUE(p.options->force);
  EXPECT_EQ(p.options->bases, (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(p.options->state_file.find("pbf_saude_scheduler.state.json"), std::string::npos);

  // Each of these ends with status 2 and no options: an option of the other runner, text where a
  // number is expected, a shortening that is too short to be accepted, and an argument without a
  // dash.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--year", "2024"}, {"--limit", "x"}, {"--client-sleep", "abc"}, {"--m", "1"}, {"positional"}}) {
    auto r = l::parse_runner_options(l::RunnerKind::pbf, bad);
    EXPECT_FALSE(r.options) << bad[0];
    EXPECT_EQ(r.status, 2) << bad[0];
  }
  // The year must be a whole number, so a decimal is refused like text.
  EXPECT_EQ(l::parse_runner_options(l::RunnerKind::producao, {"--year", "2.5"}).status, 2);
  auto help = l::parse_runner_options(l::RunnerKind::producao, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(has(help.out, "Atualizador automatico do Resumo de Producao (Centro executivo)"));
  EXPECT_TRUE(has(help.out, "Ano a processar. 0 = ano corrente."));
}

TEST(TaskRunnerClients, BaseSelectionAndClientRecord) {
  // Leading underscores go, and so do the dash and the dot, but accented letters and trailing
  // underscores stay. A name of underscores alone becomes empty.
  EXPECT_EQ(l::runner_base_name("__São-Paulo.x__"), "SãoPaulox__");
  EXPECT_EQ(l::runner_base_name("___"), "");
  // Entries that are empty, or become empty once cleaned as "--" does, are dropped. Duplicates are
  // kept.
  EXPECT_EQ(l::runner_selected_bases({"b1", "", "--", "b1"}), (std::vector<std::string>{"b1", "b1"}));
  // The base gains its leading underscore and also stands in for a null name. The code keeps only
  // its digits, and a null `ativo` counts as false.
  const auto c = l::runner_client_from_row(
      ordered_json{{"id_cliente", nullptr}, {"base", "abc"}, {"nome", nullptr}, {"co_ibge", "35.503-08"}, {"ativo", nullptr}});
  EXPECT_EQ(c.base, "_abc");
  EXPECT_EQ(c.nome, "_abc");
  EXPECT_EQ(c.co_ibge, "3550308");
  EXPECT_FALSE(c.ativo);
  // With a first count of 0 and the flag set, the status is "skipped" even with a second count of
  // 3. Above 0 it is "success" only when the second count is 0 and the flag is off; either of them
  // turns 2 into "partial".
  EXPECT_EQ(l::aggregate_runner_status(0, 3, true), "skipped");
  EXPECT_EQ(l::aggregate_runner_status(2, 0, false), "success");
  EXPECT_EQ(l::aggregate_runner_status(2, 0, true), "partial");
  EXPECT_EQ(l::aggregate_runner_status(2, 1, false), "partial");
}

TEST(PbfRunner, BaseSelectionMatchesStoredBasesWithOrWithoutTheUnderscore) {
  RunnerWorld w;
  w.db.client("alfa", "Alfa");
  w.db.client("gama", "Gama");
  // Only the client record changes. The connection table is still named after "gama", and the
  // runner has to find it from the stored "_gama".
  w.db.own.exec("UPDATE public.cd_clientes SET base = '_gama' WHERE base = 'gama'");
  const auto r = run(l::RunnerKind::pbf, w.args({"--base", "gama", "--base", "__alfa"}), w.hooks("pbf_saude"));
  EXPECT_EQ(r.status, 0) << r.out;
  // The selection only filters: clients load in the runner's own order although "gama" was named
  // first, and the base stored with an underscore does not get a second one.
  EXPECT_EQ(w.loaded, (std::vector<std::string>{"_alfa 202601 50000", "_gama 202601 50000"}));
}
