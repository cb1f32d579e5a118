// The messaging runtime's two speeds.
//
// Sender: a runtime sends due tasks to a loopback Cloud API that answers at
// once, with the configured pacing (QUORVEL_WHATSAPP_SEND_INTERVAL_SECONDS,
// default here 1, and QUORVEL_WHATSAPP_MAX_SENDS_PER_MINUTE, default here 60);
// the aim is the configured rate and no more.
//
// Webhook: the webhook handler (signature check against the integration's
// sealed app secret, then the event stored) beside a trivial handler, both
// called in-process; the aim is within 2x of the trivial route once the
// database round trips are counted, reported as the ratio. Each request
// runs in a request connection scope as the web middleware opens one; the
// statements, transactions and round trips (waits for the server) of one
// notification are counted (aim: one transaction).
//
//   bench_messaging_whatsapp [sender seconds] [webhook requests]
//
// Needs the test server (QUORVEL_TEST_PG_URI, as scripts/test sets it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "messaging/runtime/routes.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/webhook.hpp"
#include "support/ddl_probe.hpp"
#include "support/graph_fake.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct PerNotification {
  double statements = 0, transactions = 0, round_trips = 0;
};

// Runs `requests` notifications, each in its own request connection scope,
// and counts what one of them sends to the own database (the scope's
// connection reset when it goes back to the pool included).
PerNotification count_per_notification(const quorvel::http::Handler& webhook,
                                       const std::function<quorvel::http::Request()>& request, int requests) {
  quorvel::testing::StatementLog log;
  std::uint64_t round_trips = 0;
  long statements = 0, transactions = 0;
  for (int i = 0; i < requests; ++i) {
    {
      db::RequestConnectionScope scope;
      db::Connection* conn = nullptr;
      db::cursor([&](db::Cursor& c) { conn = &c.connection(); });
      log.take();
      const std::uint64_t before = conn->exchanges();
      auto r = request();
      if (const int status = webhook(r).status; status != 200)
        bench_support::fail("resposta inesperada do webhook: %d", status);
      round_trips += conn->exchanges() - before + 1;  // + the reset on return (ROLLBACK and DISCARD ALL together)
    }
    for (const auto& sql : log.take()) {
      ++statements;
      if (sql == "BEGIN") ++transactions;
    }
  }
  const double n = std::max(requests, 1);
  return {static_cast<double>(statements) / n, static_cast<double>(transactions) / n,
          static_cast<double>(round_trips) / n};
}

}  // namespace

int bench_main(int argc, char** argv) {
  const int sender_seconds = argc > 1 ? std::atoi(argv[1]) : 15;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
  setenv("QUORVEL_WHATSAPP_SEND_WINDOW", "00:00-00:00", 1);
  quorvel::testing::OwnDatabase own("qbwpp");
  {
    db::SchemaMigrationScope scope;
    wr::WhatsAppRuntime rt;
    rt.initialize_database();
  }
  own.set_schema_version();
  quorvel::testing::ddl::create_registries(", co_ibge TEXT");
  db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, whatsapp_phone_number_id, whatsapp_token, "
              "whatsapp_app_secret) VALUES ('cidadea', TRUE, 'PN1', $1, $2)",
              {wr::seal_credential("tok"), wr::seal_credential("segredo-app")});

  // Sender.
  quorvel::testing::GraphFake fake;
  const int interval = std::getenv("QUORVEL_WHATSAPP_SEND_INTERVAL_SECONDS")
                           ? std::atoi(std::getenv("QUORVEL_WHATSAPP_SEND_INTERVAL_SECONDS"))
                           : 1;
  const int per_minute = std::getenv("QUORVEL_WHATSAPP_MAX_SENDS_PER_MINUTE")
                             ? std::atoi(std::getenv("QUORVEL_WHATSAPP_MAX_SENDS_PER_MINUTE"))
                             : 60;
  for (int i = 0; i < 200; ++i)
    db::execute("INSERT INTO public.wpp_message_queue (integration_name, service_type, agenda_id, evento, telefone, "
                "template_params) VALUES ('cidadea', 'e-SUS', $1, 'E', '61987654321', '{\"paciente\": \"Ana\"}')",
                {"B" + std::to_string(i)});
  {
    wr::WhatsAppRuntime rt;
    rt.config().send_interval_seconds = interval;
    rt.config().send_max_per_minute = per_minute;
    rt.config().initial_delay_seconds = 3600;
    const auto start = Clock::now();
    rt.start();
    std::this_thread::sleep_for(std::chrono::seconds(sender_seconds));
    const size_t sent = fake.seen().size();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    rt.stop();
    const double allowed = std::min(1.0 / std::max(interval, 1), per_minute / 60.0);
    std::printf("sender: %zu messages in %.1f s = %.2f/s; configured rate %.2f/s (%s)\n", sent, elapsed,
                static_cast<double>(sent) / elapsed, allowed,
                static_cast<double>(sent) / elapsed <= allowed * 1.1 ? "at most the rate" : "ABOVE the rate");
    if (sent == 0) bench_support::fail("the sender sent no message in %.1f s", elapsed);
  }

  // Webhook beside a trivial handler.
  auto handlers = wr::whatsapp_route_handlers();
  auto& webhook = handlers.at("whatsapp_webhook_receive");
  const std::string body =
      json{{"entry", json::array({{{"changes", json::array({{{"value", {{"metadata", {{"phone_number_id", "PN1"}}},
                                                                         {"statuses", json::array()}}}}})}}})}}
          .dump();
  const std::string signature = wr::webhook_signature("segredo-app", body);
  auto request = [&] {
    quorvel::http::Request r;
    r.method = "POST";
    r.target = "/whatsapp/webhook";
    r.peer_address = "127.0.0.1";
    r.body = body;
    r.headers.add("X-Hub-Signature-256", signature);
    r.parse_target_and_cookies();
    return r;
  };
  quorvel::http::Handler trivial = [](quorvel::http::Request&) { return quorvel::http::Response::text("ok", 200); };
  std::vector<double> hook, plain;
  for (int i = 0; i < requests; ++i) {
    auto a = request();
    auto t0 = Clock::now();
    auto ra = webhook(a);
    hook.push_back(micros(Clock::now() - t0));
    auto b = request();
    t0 = Clock::now();
    auto rb = trivial(b);
    plain.push_back(micros(Clock::now() - t0));
    if (ra.status != 200 || rb.status != 200) {
      bench_support::fail("unexpected answer %d", ra.status);
      return bench_support::finish();
    }
  }
  const double hook_p50 = percentile(hook, 0.5), plain_p50 = percentile(plain, 0.5);
  std::printf("webhook: p50 %.1f us, p95 %.1f us (%.0f requests/s on one thread); trivial handler p50 %.2f us\n",
              hook_p50, percentile(hook, 0.95), 1e6 / hook_p50, plain_p50);
  std::printf("webhook cost beyond a trivial route: %.1f us per request\n", hook_p50 - plain_p50);
  const PerNotification per = count_per_notification(webhook, request, std::min(requests, 200));
  std::printf("webhook por notificacao (contado, no escopo de requisicao): %.1f transacoes, %.1f comandos "
              "(BEGIN/COMMIT/ROLLBACK/DISCARD ALL incluidos), %.1f idas e voltas ao banco proprio (meta: 1 transacao)\n",
              per.transactions, per.statements, per.round_trips);
  if (per.transactions <= 1.0) {
    std::printf("meta atingida: verificacao da assinatura, leitura das integracoes e gravacao do evento numa "
                "transacao\n");
  } else {
    std::printf("meta nao atingida: %.1f transacoes por notificacao\n", per.transactions);
  }
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
