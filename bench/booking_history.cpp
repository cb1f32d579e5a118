// The default page of the booking history (40 entries newest first, request
// events left out, sentences and author names included) over a history of
// 3 million entries of one client beside other clients' entries.
//
//   build/bench/bench_booking_history [--entradas 3000000] [--runs 20]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it,
// or any local server); builds its database there and drops it at the end.
// Prints the median and p95 wall time of the page (aim: under 5 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "booking/history_list.hpp"
#include "booking/schema.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
using Clock = std::chrono::steady_clock;

int bench_main(int argc, char** argv) {
  long entries = 3000000;
  int runs = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--entradas")) entries = std::stol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::stoi(argv[i + 1]);
  }
  quorvel::testing::OwnDatabase own("qbench_hist");
  own.set_schema_version();
  {
    db::SchemaMigrationScope scope;
    db::detail::_prepare_agenda_schema();
  }
  own.exec("CREATE TABLE public.cd_usuarios (id_usuario SERIAL PRIMARY KEY, login TEXT, nome TEXT);"
           "INSERT INTO public.cd_usuarios (login, nome) SELECT 'user' || g, 'Usuária ' || g FROM generate_series(1, 50) g;");
  const auto t0 = Clock::now();
  // One entry in ten is a request event; one in five belongs to another client.
  own.exec("INSERT INTO public.agenda_historico (base, entidade, entidade_id, acao, titulo, antes, depois, feito_por)"
           " SELECT CASE WHEN g % 5 = 0 THEN '_outro' || (g % 7) ELSE '_municipio' END,"
           " CASE WHEN g % 10 = 1 THEN 'solicitacao' ELSE 'regra' END, (g % 1000)::text,"
           " CASE WHEN g % 10 = 1 THEN 'pediu' ELSE 'alterou' END, 'Pedidos em aberto por paciente',"
           " jsonb_build_object('limite_pedidos_abertos', g % 50 + 1), jsonb_build_object('limite_pedidos_abertos', g % 49 + 1),"
           " 'user' || (g % 50 + 1) FROM generate_series(1, " + std::to_string(entries) + ") g");
  own.exec("ANALYZE public.agenda_historico");
  quorvel::booking::ensure_booking_indexes();
  std::printf("history of %ld entries written in %.1f s\n", entries,
              std::chrono::duration<double>(Clock::now() - t0).count());
  std::vector<double> ms;
  for (int i = 0; i < runs + 2; ++i) {
    const auto start = Clock::now();
    const auto page = quorvel::booking::listar("municipio");
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (page["itens"].size() != 40) bench_support::fail("unexpected page size %zu", page["itens"].size());
    if (i >= 2) ms.push_back(elapsed);  // the first two warm the caches and the pool
  }
  std::sort(ms.begin(), ms.end());
  std::printf("default history page: median %.2f ms, p95 %.2f ms (aim: under 5 ms)\n", ms[ms.size() / 2],
              ms[static_cast<std::size_t>(0.95 * static_cast<double>(ms.size() - 1))]);
  db::fechar_pool();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
