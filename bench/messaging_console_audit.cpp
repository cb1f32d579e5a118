// Cost of the WhatsApp console's audit page over a large send history.
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as the tests do): a
// database of its own is installed with the messaging tables, 1 million send
// attempts are spread over the last 30 days among 40 integrations and 200,000
// phones (one in five failed), with 200,000 inbound webhook messages of the
// same phones; it is dropped at the end.
//
// Figures: one audit page (total, the page of 10 or 100 rows and their
// received counts) over the whole period, for one client, and with a search
// text (found through the trigram index of the sends' joined columns); and,
// for comparison, the same page read with a window count. Aim: the page under
// 200 ms.
#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "messaging/console/filters.hpp"
#include "messaging/console/schema.hpp"
#include "messaging/console/views.hpp"
#include "messaging/runtime/runtime.hpp"
#include "settings/local_time.hpp"
#include "setup/install.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace messaging = quorvel::messaging;

namespace {

const int kSends = bench_support::sized(1000000, 20000);
const int kInbound = bench_support::sized(200000, 4000);
constexpr int kIntegrations = 40;
const int kPhones = bench_support::sized(200000, 4000);

void prepare_history() {
  quorvel::setup::_install_schema(quorvel::config::database_kwargs(),
                                  quorvel::setup::Administrador{"Administrador", "", "segredo1", "segredo1"});
  {
    db::SchemaMigrationScope scope;
    messaging::WhatsAppRuntime rt;
    rt.initialize_database();
    messaging::_ensure_inbound_message_index();
  }
  db::execute(
      "INSERT INTO public.wpp_sent_messages (integration_name, service_type, telefone, mensagem, status_code, "
      "response_body, agenda_id, data_agenda, hora_agenda, created_at) "
      "SELECT 'Cidade ' || (1 + g % $2), (ARRAY['e-SUS','SISREG','Pesquisa de Satisfação'])[1 + g % 3], "
      "'55119' || lpad((g % $3)::text, 8, '0'), 'Template: esus_notify_consulta | Paciente: Pessoa ' || g, "
      "CASE WHEN g % 5 = 0 THEN 500 ELSE 200 END, '{\"messages\":[{\"id\":\"wamid.' || g || '\"}]}', "
      "'A' || g, '2026-01-01', '10:00', LOCALTIMESTAMP - (g % 2592000) * INTERVAL '1 second' "
      "FROM generate_series(1, $1) g",
      {kSends, kIntegrations, kPhones});
  db::execute(
      "INSERT INTO public.wpp_webhook_events (phone_number_id, integration_name, payload, created_at) "
      "SELECT 'pn', 'Cidade ' || (1 + g % $2), jsonb_build_object('entry', jsonb_build_array(jsonb_build_object("
      "'changes', jsonb_build_array(jsonb_build_object('value', jsonb_build_object('messages', jsonb_build_array("
      "jsonb_build_object('from', '55119' || lpad((g % $3)::text, 8, '0'), 'id', 'in' || g, 'type', 'text', "
      "'text', jsonb_build_object('body', 'ok'))))))))), LOCALTIMESTAMP - (g % 2592000) * INTERVAL '1 second' "
      "FROM generate_series(1, $1) g",
      {kInbound, kIntegrations, kPhones});
  // As autovacuum leaves a settled table: statistics and the visibility map.
  auto conn = db::connect();
  conn->set_autocommit(true);
  conn->exec("VACUUM ANALYZE public.wpp_sent_messages");
  conn->exec("VACUUM ANALYZE public.wpp_webhook_inbound_messages");
}

messaging::ConsoleFilters month(const std::string& cliente = "", const std::string& busca = "") {
  messaging::ConsoleFilters f = messaging::_wpp_filters(nlohmann::ordered_json::object());
  const auto today = quorvel::settings::now_local();
  char first[32];
  const auto start = std::chrono::sys_days(std::chrono::year_month_day(
                         std::chrono::year(today.year), std::chrono::month(static_cast<unsigned>(today.month)),
                         std::chrono::day(static_cast<unsigned>(today.day)))) -
                     std::chrono::days(30);
  const std::chrono::year_month_day ymd(start);
  std::snprintf(first, sizeof first, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  f.data_inicio = first;
  f.cliente = cliente;
  f.busca = busca;
  return f;
}

// Arg 0: the whole period; 1: one client; 2: a search text. Arg 1: page size.
void BM_ConsoleAuditPage(benchmark::State& state) {
  const int variant = static_cast<int>(state.range(0));
  const messaging::ConsoleFilters f = variant == 1 ? month("Cidade 7") : variant == 2 ? month("", "Pessoa 4242") : month();
  const messaging::ConsolePage page{0, state.range(1)};
  long long total = 0;
  for (auto _ : state) {
    db::RequestConnectionScope scope;
    const auto answer = messaging::_wpp_audit(f, page);
    total = answer["total_rows"].get<long long>();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["total_rows"] = static_cast<double>(total);
}
BENCHMARK(BM_ConsoleAuditPage)
    ->Args({0, 10})
    ->Args({0, 100})
    ->Args({1, 10})
    ->Args({2, 10})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(bench_support::min_time(2.0));

// The same first page read with a window count over the whole match.
void BM_WindowCountPage(benchmark::State& state) {
  const messaging::ConsoleFilters f = month();
  for (auto _ : state) {
    db::RequestConnectionScope scope;
    benchmark::DoNotOptimize(db::fetch_all(
        "SELECT id, integration_name, service_type, telefone, mensagem, status_code, response_body, agenda_id, "
        "data_agenda, hora_agenda, created_at, COUNT(*) OVER () AS total_rows FROM public.wpp_sent_messages "
        "WHERE created_at >= $1::date AND created_at < $2::date + 1 ORDER BY created_at DESC, id DESC LIMIT 10",
        {f.data_inicio, f.data_fim}));
  }
}
BENCHMARK(BM_WindowCountPage)->Unit(benchmark::kMillisecond)->MinTime(bench_support::min_time(2.0));

}  // namespace

int bench_main(int argc, char** argv) {
  if (!std::getenv("QUORVEL_TEST_PG_URI")) {
    std::fprintf(stderr, "bench_messaging_console_audit: set QUORVEL_TEST_PG_URI to a PostgreSQL server URI\n");
    return 2;
  }
  quorvel::testing::OwnDatabase own("qbenchwppaudit");
  prepare_history();
  std::printf("send history: %d attempts over 30 days, %d integrations, %d phones; %d inbound messages\n", kSends,
              kIntegrations, kPhones, kInbound);
  bench_support::initialize_benchmarks(argc, argv);
  bench_support::run_benchmarks();
  benchmark::Shutdown();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
