// 200 citizens registering at once for one period of a slot range: the
// latency of each registration (p50 and p95) and the requests written,
// beside the bare transaction (the two row locks, the occupancy count and
// the insert, without the checks and brakes around them).
//
//   build/bench/bench_booking_registration [--cidadaos 200] [--vagas 150]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it,
// or any local server); builds its database there and drops it at the end.
// Aim: p95 under 200 ms and never more requests than places.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "booking/basics.hpp"
#include "booking/registration.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "settings/store.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace booking = quorvel::booking;
using Clock = std::chrono::steady_clock;

namespace {

long long inserted(const std::string& sql, const db::Params& params = {}) {
  long long id = 0;
  db::cursor(true, [&](db::Cursor& cur) { id = (*cur.execute(sql, params).fetchone())["id"].get<long long>(); });
  return id;
}

// Runs `work(i)` on `n` threads started together; the milliseconds of each.
std::vector<double> at_once(int n, const std::function<void(int)>& work) {
  std::vector<double> ms(n);
  std::barrier start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const auto t = Clock::now();
      work(i);
      ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    });
  }
  for (auto& t : threads) t.join();
  return ms;
}

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int bench_main(int argc, char** argv) {
  int n = 200, vagas = 150;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--cidadaos")) n = std::stoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--vagas")) vagas = std::stoi(argv[i + 1]);
  }
  quorvel::testing::OwnDatabase own("qbench_reg");
  own.set_schema_version();
  {
    db::SchemaMigrationScope scope;
    quorvel::settings::ensure_config_table();
    db::detail::_prepare_agenda_schema();
  }
  const int dia = booking::weekday_of(booking::hoje());
  const long long vaga = inserted(
      "INSERT INTO public.agenda_vaga (base, pec_lotacao, pec_unidade_id, profissional, unidade, dia_semana, hora_inicio,"
      " hora_fim) VALUES ('_municipio', 1, 10, 'ANA', 'UBS Centro', $1, '08:00', '12:00') RETURNING id",
      {dia});
  const long long periodo = inserted(
      "INSERT INTO public.agenda_vaga_periodo (base, id_vaga, inicio, vagas) VALUES ('_municipio', $1, CURRENT_DATE, $2)"
      " RETURNING id",
      {vaga, vagas});
  own.exec("INSERT INTO public.agenda_cidadao (base, cpf_hash, dt_nascimento) SELECT '_municipio', 'h' || g,"
           " DATE '1980-01-01' FROM generate_series(1, " + std::to_string(2 * n) + ") g;");
  std::vector<long long> ids;
  for (const auto& r : db::fetch_all("SELECT id FROM public.agenda_cidadao ORDER BY id")) ids.push_back(r["id"].get<long long>());
  booking::Pedido pedido;
  pedido.data_atendimento = booking::iso(booking::hoje() + std::chrono::days(7));
  // Warm the pool with as many connections as threads.
  at_once(n, [](int) { db::fetch_one("SELECT 1"); });

  std::atomic<int> ok{0}, full{0}, other{0};
  const auto ms = at_once(n, [&](int i) {
    try {
      booking::registrar_pedido("municipio", ids[i], vaga, pedido);
      ++ok;
    } catch (const booking::SolicitacaoRecusada& e) {
      (e.codigo == "vaga_lotada" ? full : other)++;
    }
  });
  const long long written =
      (*db::fetch_one("SELECT COUNT(*)::int AS n FROM public.agenda_solicitacao"))["n"].get<long long>();
  std::printf("registration: %d citizens, %d places: %d written (%lld in the table), %d full, %d other;"
              " p50 %.1f ms, p95 %.1f ms%s\n",
              n, vagas, ok.load(), written, full.load(), other.load(), p50(ms), bench_support::p95(ms),
              written > vagas ? "  OVERBOOKED" : "");
  if (written > vagas) bench_support::fail("%lld pedidos gravados para %d vagas", written, vagas);
  if (other.load()) bench_support::fail("%d pedidos recusados por outro motivo que a vaga lotada", other.load());
  if (ok.load() != std::min(n, vagas))
    bench_support::fail("%d pedidos gravados (%d esperados)", ok.load(), std::min(n, vagas));

  // The bare transaction: the citizen's lock, the period's lock, the count and the insert.
  own.exec("DELETE FROM public.agenda_solicitacao");
  const auto bare = at_once(n, [&](int i) {
    const long long cidadao = ids[n + i];
    db::cursor(true, [&](db::Cursor& cur) {
      cur.execute("SELECT id FROM public.agenda_cidadao WHERE id = $1 FOR UPDATE", {cidadao});
      const long long cap = (*cur.execute("SELECT vagas FROM public.agenda_vaga_periodo WHERE id = $1 FOR UPDATE", {periodo})
                                  .fetchone())["vagas"]
                                .get<long long>();
      const long long occ = (*cur.execute("SELECT COUNT(*)::int AS n FROM public.agenda_solicitacao WHERE id_vaga = $1"
                                          " AND data_atendimento = $2::date AND situacao = 'solicitada'",
                                          {vaga, pedido.data_atendimento.get<std::string>()})
                                  .fetchone())["n"]
                                .get<long long>();
      if (occ >= cap) return;
      cur.execute("INSERT INTO public.agenda_solicitacao (base, protocolo, id_vaga, id_cidadao, data_atendimento)"
                  " VALUES ('_municipio', $1, $2, $3, $4::date)",
                  {booking::_protocolo(), vaga, cidadao, pedido.data_atendimento.get<std::string>()});
    });
  });
  std::printf("bare transaction: p50 %.1f ms, p95 %.1f ms\n", p50(bare), bench_support::p95(bare));
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
