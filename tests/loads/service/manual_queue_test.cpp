// The manual load queue of the load service: token refusals, the request
// checks and their answers, the queue limit, and one load at a time (every
// job holds the global load lock).
#include "loads/service/manual_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "indicators/engine/carga_token.hpp"
#include "loads/runners/bookkeeping.hpp"
#include "loads/scheduler/locks.hpp"
#include "loads/service/load_service.hpp"
#include "support/load_clients.hpp"
#include "support/load_side.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
namespace http = quorvel::http;
using nlohmann::ordered_json;

namespace {

struct Queue : t::LoadClients {
  t::TempFolder tmp;
  t::ScopedEnv secret{"QUORVEL_V2_SECRET_KEY", "segredo-de-teste"};
  t::ScopedEnv mode{"ORVALIS_APP_MODE", nullptr};
  t::ScopedEnv lock_file{"QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE", tmp.file("carga_execution.lock").c_str()};
  std::shared_ptr<http::Application> app = l::build_carga_app("127.0.0.1");
  Queue() {
    add("alfa", "Alfa", true, true);
    add("semibge", "Sem IBGE", true, true, "");
    add("parado", "Parado", false, true);
    add("desligado", "Desligado", true, false);
  }
  // The pools stopped as the service's stop stops them, then the process
  // left as the queue found it: its loads may run again.
  ~Queue() {
    l::shutdown_manual_pools();
    l::take_manual_loads_again();
  }
  std::pair<int, ordered_json> post(const std::string& path, const std::string& body, bool with_token = true) {
    http::Request r;
    r.method = "POST";
    r.target = path;
    r.body = body;
    r.peer_address = "127.0.0.1";
    r.headers.add("content-type", "application/json");
    if (with_token) r.headers.add(std::string(quorvel::indicators::CARGA_TOKEN_HEADER), quorvel::indicators::carga_service_token());
    r.parse_target_and_cookies();
    auto res = app->handle(r);
    ordered_json j;
    try {
      j = ordered_json::parse(res.body);
    } catch (...) {
    }
    return {res.status, j};
  }
  ordered_json run(long long id) {
    auto r = rows("SELECT status, message, periodo FROM public.carga_quorvel_execucoes WHERE id_execucao = " +
                  std::to_string(id));
    return r.empty() ? ordered_json() : r[0];
  }
};

}  // namespace

TEST(ManualLoadQueue, RefusalsAndTheirAnswers) {
  Queue q;
  struct Case {
    const char* path;
    const char* body;
    bool token;
    int status;
    const char* message;
  } cases[] = {
      {"/quorvel/pbf-manual", "{\"base\": \"alfa\", \"vigencia\": \"2026-01\"}", false, 401, l::CARGA_ACCESS_DENIED},
      {"/quorvel/producao-manual", "{\"base\": \"alfa\"}", false, 401, l::CARGA_ACCESS_DENIED},
      {"/quorvel/lotacoes-ativas-manual", "{\"base\": \"alfa\"}", false, 401, l::CARGA_ACCESS_DENIED},
      {"/quorvel/pbf-manual", "{\"base\": \"nenhum\", \"vigencia\": \"000000\"}", true, 400, "Vigência inválida para PBF."},
      {"/quorvel/pbf-manual", "{\"base\": \"nenhum\", \"vigencia\": \"202601\"}", true, 400,
       "Cliente nao encontrado em public.cd_clientes."},
      {"/quorvel/producao-manual", "{\"base\": \"\"}", true, 400, "Base vazia."},
      {"/quorvel/producao-manual", "{\"base\": \"parado\"}", true, 409, "Cliente inativo em cd_clientes."},
      {"/quorvel/pbf-manual", "{\"base\": \"semibge\", \"vigencia\": \"202601\"}", true, 409,
       "IBGE do cliente nao configurado."},
      {"/quorvel/lotacoes-ativas-manual", "{\"base\": \"desligado\"}", true, 409, "Conexão e-SUS APS inativa."},
      {"/quorvel/producao-manual", "[1]", true, 500, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto [status, body] = q.post(c.path, c.body, c.token);
    EXPECT_EQ(status, c.status) << body.dump();
    if (c.message) {
      EXPECT_EQ(body["message"], c.message);
    }
  }
  EXPECT_TRUE(q.rows("SELECT 1 FROM public.carga_quorvel_execucoes").empty());
  struct Limit {
    ordered_json value;
    long long pbf, producao;
  } limits[] = {{nullptr, 50000, 5000}, {0, 50000, 5000}, {"", 50000, 5000}, {20000, 20000, 20000},
                {80000, 50000, 50000}, {-5, 10000, 100}, {"abc", 10000, 5000}, {"0", 10000, 100}, {50, 50, 100}};
  for (const auto& lim : limits) {
    EXPECT_EQ(l::pbf_limit(lim.value), lim.pbf) << lim.value.dump();
    EXPECT_EQ(l::producao_limit(lim.value), lim.producao) << lim.value.dump();
  }
  EXPECT_EQ(l::producao_year(ordered_json("2024")), 2024);
  EXPECT_EQ(l::producao_year(ordered_json(2024)), 2024);
  EXPECT_GT(l::producao_year(ordered_json("2024.5")), 2025);
}

TEST(ManualLoadQueue, DeepJsonBodiesAreRefusedAndTheServiceGoesOnAnswering) {
  Queue q;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');  // about 200 KB
  for (const std::string& body : {deep, "{\"base\": " + deep + ", \"vigencia\": \"202601\"}"}) {
    auto [status, answer] = q.post("/quorvel/pbf-manual", body);
    EXPECT_EQ(status, 400) << answer.dump();
    EXPECT_EQ(answer["message"].get<std::string>().rfind("JSON invalido: ", 0), 0u) << answer.dump();
  }
  auto [status, answer] = q.post("/quorvel/pbf-manual", "{\"base\": \"nenhum\", \"vigencia\": \"000000\"}");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer["message"], "Vigência inválida para PBF.");
  EXPECT_TRUE(q.rows("SELECT 1 FROM public.carga_quorvel_execucoes").empty());
}

TEST(ManualLoadQueue, QueuedLoadRunsHoldingTheGlobalLoadLock) {
  Queue q;
  std::atomic<int> calls{0};
  std::atomic<bool> held_during{false};
  const std::string global = q.tmp.file("carga_execution.lock");
  l::manual_jobs().producao = [&](long long run_id, const l::ManualClient& c, long long year, long long limit) {
    held_during = l::lock_file_held(global);
    ++calls;
    EXPECT_EQ(c.base, "_alfa");
    EXPECT_EQ(year, 2025);
    EXPECT_EQ(limit, 100);
    l::manual_finish_execution(run_id, "success", "ok");
    return std::optional<bool>(true);
  };
  auto [status, body] = q.post("/quorvel/producao-manual", "{\"base\": \"_alfa\", \"year\": \"2025\", \"limit\": 50}");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["message"], "Carga de produção enfileirada no serviço dedicado.");
  EXPECT_EQ(body["year"], 2025);
  const long long id = body["id_execucao"];
  ASSERT_TRUE(t::eventually([&] { return q.run(id)["status"] == "success"; }));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(held_during.load());
  EXPECT_FALSE(l::lock_file_held(global));
  EXPECT_EQ(q.run(id)["periodo"], "2025");
  l::manual_jobs().producao = nullptr;
}

// A PBF or production job that finds its client's PEC link switched off
// after it was queued closes its run "skipped" and leaves no client row.
TEST(ManualLoadQueue, AJobWhoseClientWasSwitchedOffLeavesNoClientRow) {
  Queue q;
  auto skipped = [](long long run_id) {
    l::manual_finish_execution(run_id, "skipped", "Nenhum cliente elegivel para carga.");
    return std::optional<bool>();
  };
  l::manual_jobs().pbf = [&](long long id, const l::ManualClient&, const std::string&, long long) { return skipped(id); };
  l::manual_jobs().producao = [&](long long id, const l::ManualClient&, long long, long long) { return skipped(id); };
  for (const char* route : {"/quorvel/pbf-manual", "/quorvel/producao-manual"}) {
    const char* body_text = "{\"base\": \"alfa\", \"vigencia\": \"202601\", \"clear_previous_quorvel_log\": false}";
    auto [status, body] = q.post(route, body_text);
    ASSERT_EQ(status, 200) << route << body.dump();
    const long long id = body["id_execucao"];
    // the pool runs one job at a time: once the second ended, the first's job is over
    auto [status2, body2] = q.post(route, body_text);
    ASSERT_EQ(status2, 200) << route << body2.dump();
    const long long after = body2["id_execucao"];
    ASSERT_TRUE(t::eventually([&] { return q.run(after)["status"] == "skipped"; })) << route;
    EXPECT_EQ(q.run(id)["status"], "skipped");
    EXPECT_EQ(q.rows("SELECT COUNT(*) AS n FROM public.carga_quorvel_clientes WHERE id_execucao = " +
                     std::to_string(id))[0]["n"],
              0)
        << route;
  }
  l::manual_jobs().pbf = nullptr;
  l::manual_jobs().producao = nullptr;
}

TEST(ManualLoadQueue, SecondLoadWaitsForTheLockAndGivesUpWithItsError) {
  Queue q;
  t::ScopedEnv wait("QUORVEL_BUILD_MANUAL_LOCK_WAIT_SECONDS", "0");
  std::atomic<int> calls{0};
  l::manual_jobs().pbf = [&](long long, const l::ManualClient&, const std::string&, long long) {
    ++calls;
    return std::optional<bool>(true);
  };
  auto held = l::acquire_carga_execution_lock(q.tmp.path());  // another load runs
  auto [status, body] = q.post("/quorvel/pbf-manual", "{\"base\": \"alfa\", \"vigencia\": \"2026-01\"}");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["vigencia"], "202601");
  const long long id = body["id_execucao"];
  ASSERT_TRUE(t::eventually([&] { return q.run(id)["status"] == "error"; }));
  EXPECT_EQ(q.run(id)["message"], l::MANUAL_LOCK_GAVE_UP);
  EXPECT_EQ(calls.load(), 0);
  l::manual_jobs().pbf = nullptr;
}

TEST(ManualLoadQueue, FullQueueIsRefusedAndItsRunClosed) {
  Queue q;
  t::ScopedEnv wait("QUORVEL_BUILD_MANUAL_LOCK_WAIT_SECONDS", "120");
  // the first job waits behind it until the end of the test
  auto held = std::make_unique<l::LockHandle>(l::acquire_carga_execution_lock(q.tmp.path()));
  std::vector<long long> ids;
  for (size_t i = 0; i < l::MANUAL_QUEUE_LIMIT + 1; ++i) {
    auto [status, body] = q.post("/quorvel/lotacoes-ativas-manual", "{\"base\": \"alfa\", \"clear_previous_quorvel_log\": false}");
    ASSERT_EQ(status, 200) << i << body.dump();
    ids.push_back(body["id_execucao"]);
    EXPECT_EQ(body["started"][0]["base"], "_alfa");
    EXPECT_TRUE(body["skipped"].empty());
    if (i == 0) {
      ASSERT_TRUE(t::eventually([&] { return l::manual_queue_size("lotacoes_ativas") == 0; }));
    }
  }
  auto [status, body] = q.post("/quorvel/lotacoes-ativas-manual", "{\"base\": \"alfa\", \"clear_previous_quorvel_log\": false}");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body["message"], l::MANUAL_QUEUE_FULL);
  auto last = q.rows("SELECT status, message FROM public.carga_quorvel_execucoes ORDER BY id_execucao DESC LIMIT 1");
  EXPECT_EQ(last[0]["status"], "error");
  EXPECT_EQ(last[0]["message"], std::string("Falha ao enfileirar lotações ativas: ") + l::MANUAL_QUEUE_FULL);
  // the queued runs show "running" with their pending client while they wait
  EXPECT_EQ(q.run(ids.back())["status"], "running");
  // all clients: none eligible tells why
  q.own.exec("UPDATE public.cd_clientes SET co_ibge = '' ");
  q.own.exec("UPDATE public.rl_integrador_alfa SET active = FALSE");
  q.own.exec("UPDATE public.rl_integrador_semibge SET active = FALSE");
  auto [s2, b2] = q.post("/quorvel/lotacoes-ativas-manual", "{\"base\": \" TODOS \"}");
  EXPECT_EQ(s2, 409);
  EXPECT_EQ(b2["message"], "Nenhum cliente apto para disparo manual de lotações ativas.");
  // Nothing of this test stays behind in the process's pool: once the lock
  // is free every queued job runs and ends (however long a busy machine takes).
  held.reset();
  for (long long id : ids)
    EXPECT_TRUE(t::eventually([&] { return q.run(id)["status"] != "running"; }, std::chrono::minutes(5))) << id;
}

// A queued active-allocation client waits as "pending" with the queue's
// message; once its job starts (the global lock freed), its row's start is
// the job's own, not the time it was queued. Alfa's settings table holds no
// connection columns, so the job reads nothing and ends in error.
TEST(ManualLoadQueue, QueuedActiveAllocationClientWaitsPendingAndStartsWhenItsJobStarts) {
  Queue q;
  t::ScopedEnv wait("QUORVEL_BUILD_MANUAL_LOCK_WAIT_SECONDS", "120");
  auto held = std::make_unique<l::LockHandle>(l::acquire_carga_execution_lock(q.tmp.path()));  // another load runs
  auto [status, body] = q.post("/quorvel/lotacoes-ativas-manual", "{\"base\": \"alfa\"}");
  ASSERT_EQ(status, 200) << body.dump();
  const long long id = body["id_execucao"];
  const std::string where = " FROM public.carga_quorvel_clientes WHERE id_execucao = " + std::to_string(id);
  const auto waiting = q.rows("SELECT base, status, message, detalhes, finished_at IS NULL AS open" + where);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["base"], "_alfa");
  EXPECT_EQ(waiting[0]["status"], "pending");
  EXPECT_EQ(waiting[0]["message"], "Aguardando na fila de lotações ativas.");
  EXPECT_EQ(waiting[0]["detalhes"]["lotacoes_ativas"]["status"], "pending");
  EXPECT_EQ(waiting[0]["detalhes"]["lotacoes_ativas"]["message"], "Aguardando na fila de lotações ativas.");
  EXPECT_EQ(waiting[0]["open"], true);
  EXPECT_EQ(q.run(id)["status"], "running");

  // It has been waiting for an hour when the other load ends.
  q.own.exec("UPDATE public.carga_quorvel_clientes SET started_at = now() - INTERVAL '1 hour' WHERE id_execucao = " +
             std::to_string(id));
  const std::string freed = q.rows("SELECT now()::TEXT AS t")[0]["t"];
  held.reset();
  // its job's own steps, in order: nothing bounds how long a busy machine takes them
  ASSERT_TRUE(t::eventually([&] { return q.run(id)["status"] != "running"; }, std::chrono::minutes(5)));
  const auto done = q.rows("SELECT status, started_at >= '" + freed + "'::TIMESTAMPTZ AS own_start" + where);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "error");
  EXPECT_EQ(done[0]["own_start"], true);
  EXPECT_EQ(q.run(id)["status"], "error");
}

// The clients a load for all clients runs for: inactive clients and clients
// without an active e-SUS APS connection are neither offered nor reported;
// the PBF load also needs the municipality code. A register that cannot be
// read offers no client and one skipped entry with the reason.
TEST(ManualLoadQueue, ClientsForAllClientLoads) {
  t::LoadClients w;
  w.add("alfa", "Alfa", true, true);
  w.add("semibge", "Sem IBGE", true, true, "");
  w.add("parado", "Parado", false, true);
  w.add("desligado", "Desligado", true, false);
  struct Case {
    bool require_pbf;
    std::vector<std::string> offered, skipped;
  } cases[] = {
      {false, {"_alfa", "_semibge"}, {}},
      {true, {"_alfa"}, {"Sem IBGE: IBGE do cliente nao configurado."}},
  };
  for (const auto& c : cases) {
    const auto [clients, skipped] = l::manual_clients_for_task(c.require_pbf);
    std::vector<std::string> offered;
    for (const auto& client : clients) offered.push_back(client.base);
    EXPECT_EQ(offered, c.offered) << c.require_pbf;
    EXPECT_EQ(skipped, c.skipped) << c.require_pbf;
  }

  w.own.exec("ALTER TABLE public.cd_clientes RENAME TO cd_clientes_fora");
  const auto [clients, skipped] = l::manual_clients_for_task(false);
  EXPECT_TRUE(clients.empty());
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].rfind("erro interno (ref. ", 0), 0u) << skipped[0];
}

// A manual load's end is its run's one close: a client it left running, or
// queued and never begun, closes with the run's words, with its report
// detail, in the same write as the run.
TEST(ManualLoadQueue, AManualLoadsEndClosesWhatItLeftOpen) {
  Queue q;
  const long long id = l::manual_start_execution("lotacoes_ativas", "2026-01-02", false, "");
  ASSERT_GT(id, 0);
  l::manual_client_report(id, "lotacoes_ativas", "_alfa", "Alfa", "lotacoes_ativas", "running", "Consultando.");
  l::manual_client_report(id, "lotacoes_ativas", "_semibge", "Sem IBGE", "lotacoes_ativas", "pending", "Na fila.");
  l::manual_finish_execution(id, "error", "Parada.");
  EXPECT_EQ(q.run(id)["status"], "error");
  const auto rows = q.rows("SELECT base, status, message, detalhes -> 'lotacoes_ativas' ->> 'status' AS detail, "
                           "finished_at IS NOT NULL AS ended FROM public.carga_quorvel_clientes WHERE id_execucao = " +
                           std::to_string(id) + " ORDER BY base");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row["status"], "error");
    EXPECT_EQ(row["message"], "Parada.");
    EXPECT_EQ(row["detail"], "error");
    EXPECT_EQ(row["ended"], true);
  }
}
