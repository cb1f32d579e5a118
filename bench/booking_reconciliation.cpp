// The reconciliation of one client's open requests with its PEC agenda:
// 10,000 requests of 10,000 citizens already linked to the PEC, each with
// its answering appointment.
//
//   build/bench/bench_booking_reconciliation [--pedidos 10000] [--runs 10]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it,
// or any local server); builds its databases there and drops them at the end.
// Prints the median of a steady run (all requests already confirmed, so the
// decisions are made and nothing is written) beside its bare baseline, and
// the statements a steady run sends (aim: under 100 ms, within 2x of bare).
//
// The bare baseline is the same statements a steady run sends, with the same
// texts and parameters, in a plain libpq loop on one connection to each
// database that reads every cell: the open requests, the two pending checks
// (guardians and citizens to look up), the other PEC records of the
// citizens' CPFs and the candidate appointments with their professional and
// unit. (It used to be the requests and a simpler appointment query without
// the equivalent records, the wished-day window or the names, less than the
// run must read.) Where the aim is missed, the program prints the split of
// the run's time measured piece by piece.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "booking/handling.hpp"
#include "booking/pec_agenda.hpp"
#include "booking/reconciliation.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "pec/client_settings.hpp"
#include "pec/pool.hpp"
#include "settings/store.hpp"
#include "support/client_tables.hpp"
#include "support/own_db.hpp"
#include "support/pec_fixture.hpp"
#include "support/synthetic_booking.hpp"

namespace db = quorvel::db;
namespace bk = quorvel::booking;
using bench_support::Clock;
using bench_support::median_ms;

namespace {

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

Conn open(const std::string& dbname) {
  Conn c(PQconnectdb(bench_support::conninfo(dbname).c_str()), &PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c.get()));
  return c;
}

// Runs one statement with text parameters and reads every cell; the
// columns `keep` are handed back as whole numbers (their non-null cells).
std::vector<std::vector<long long>> run(PGconn* c, const char* sql, const std::vector<std::string>& params,
                                        const std::vector<int>& keep = {}) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  std::unique_ptr<PGresult, decltype(&PQclear)> r(
      PQexecParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0), &PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(c));
  std::vector<std::vector<long long>> kept(keep.size());
  std::size_t bytes = 0;
  const int rows = PQntuples(r.get()), cols = PQnfields(r.get());
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) bytes += std::strlen(PQgetvalue(r.get(), i, j));
    for (std::size_t k = 0; k < keep.size(); ++k)
      if (!PQgetisnull(r.get(), i, keep[k])) kept[k].push_back(std::atoll(PQgetvalue(r.get(), i, keep[k])));
  }
  if (bytes == 0 && rows > 0) bench_support::fail("unexpected empty cells");
  return kept;
}

// "{1,2,3}" of the distinct values in ascending order, as the run sends them.
std::string int_array(std::vector<long long> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  std::string out = "{";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out + "}";
}

struct Bare {
  double own = 0, pec = 0;
};

// The steady run's statements in a plain libpq loop; the time spent on each database.
Bare bare_statements(PGconn* own, PGconn* pec) {
  const auto t0 = Clock::now();
  const auto pedidos = run(own, bk::CONSULTA_PEDIDOS, {"_municipio", "60"}, {11, 4});  // PEC citizen, stored appointment
  run(own, bk::CONSULTA_RESPONSAVEIS_PENDENTES, {"_municipio", "2 minutes"});
  run(own, bk::CONSULTA_CIDADAOS_PENDENTES, {"_municipio", "2 minutes"});
  const auto t1 = Clock::now();
  const std::string chaves = int_array(pedidos[0]);
  run(pec, bk::CONSULTA_EQUIVALENTES, {chaves});
  // The wished days of the bench's requests: tomorrow to 30 days ahead.
  const auto today = quorvel::booking::hoje();
  run(pec, bk::CONSULTA_CANDIDATOS,
      {chaves, quorvel::booking::iso(today + std::chrono::days{1}), quorvel::booking::iso(today + std::chrono::days{31}),
       int_array(pedidos[1])});
  const auto t2 = Clock::now();
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(),
          std::chrono::duration<double, std::milli>(t2 - t1).count()};
}

}  // namespace

int bench_main(int argc, char** argv) {
  long n = 10000;
  int runs = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--pedidos")) n = std::stol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::stoi(argv[i + 1]);
  }
  const std::string N = std::to_string(n);
  quorvel::testing::OwnDatabase own("qbench_conc");
  quorvel::testing::PecDatabase pec("qbench_concpec");
  quorvel::testing::add_booking_pec_tables(pec.name());
  quorvel::testing::add_booking_citizen_tables(pec.name());
  own.set_schema_version();
  {
    db::SchemaMigrationScope scope;
    quorvel::settings::ensure_config_table();
    db::detail::_prepare_esus_conexao_schema();
    db::detail::_prepare_agenda_schema();
    quorvel::testing::create_client_core_tables("municipio");
  }
  const auto s = pec.settings(true);
  db::execute("UPDATE public.rl_integrador_municipio SET host = $1, port = $2, sslmode = $3, dbname = $4,"
              " username = $5, password = $6, active = TRUE WHERE descricao = 'e-SUS APS'",
              {s["host"].get<std::string>(), s["port"].get<int>(), s["sslmode"].get<std::string>(),
               s["dbname"].get<std::string>(), s["username"].get<std::string>(), s["password"].get<std::string>()});
  quorvel::testing::AgendaSlot slot = quorvel::testing::nurse_weekly_range();
  slot.profissional_nome = "ANA";
  quorvel::testing::write_booking_agenda(pec.name(), {slot});

  const auto t0 = Clock::now();
  // Citizen g has PEC record g and one appointment at lotação 501 on day g % 30 + 1 from today.
  pec.exec("INSERT INTO tb_cidadao (co_seq_cidadao, st_desconhece_nome_mae, co_unico_cidadao, co_nacionalidade,"
           " st_unificado, no_cidadao, nu_cpf, st_ativo) SELECT g, 0, 'c' || g, 1, 0, 'C' || g, lpad(g::text, 11, '0'), 1"
           " FROM generate_series(1, " + N + ") g;"
           "INSERT INTO tb_prontuario (co_seq_prontuario, co_cidadao) SELECT g, g FROM generate_series(1, " + N + ") g;"
           "INSERT INTO tb_agendado (co_seq_agendado, dt_agendado, hr_inicial_agendado, hr_final_agendado, st_agendado,"
           " co_lotacao_agendada, co_origem, co_prontuario, st_sincronizacao, st_fora_ubs)"
           " SELECT g, CURRENT_DATE + (g % 30 + 1), CURRENT_DATE + (g % 30 + 1) + TIME '08:00' + (g % 16) * interval '15 minutes',"
           " CURRENT_DATE + (g % 30 + 1) + TIME '08:15' + (g % 16) * interval '15 minutes', 0, 501, 1, g, 'SINCRONIZADO', 0"
           " FROM generate_series(1, " + N + ") g;"
           "CREATE INDEX ON tb_prontuario (co_cidadao); CREATE INDEX ON tb_agendado (co_prontuario);"
           "ANALYZE tb_cidadao; ANALYZE tb_prontuario; ANALYZE tb_agendado;");
  own.exec("INSERT INTO public.agenda_vaga (base, pec_lotacao, pec_profissional_id, pec_unidade_id, pec_cbo_id, dia_semana,"
           " hora_inicio, hora_fim, ativo) VALUES ('_municipio', 501, 101, 201, 301, 1, '08:00', '12:00', TRUE);"
           "INSERT INTO public.agenda_cidadao (base, cpf_hash, cpf_mascara, pec_cidadao_id, pec_busca_em, idade_conferida_pec)"
           " SELECT '_municipio', 'h' || g, '***.***.***-**', g, NOW(), TRUE FROM generate_series(1, " + N + ") g;"
           "INSERT INTO public.agenda_solicitacao (base, protocolo, id_vaga, id_cidadao, data_atendimento, situacao)"
           " SELECT '_municipio', 'P' || c.id, v.id, c.id, CURRENT_DATE + (c.pec_cidadao_id % 30 + 1)::int, 'solicitada'"
           " FROM public.agenda_cidadao c CROSS JOIN public.agenda_vaga v;"
           "ANALYZE public.agenda_solicitacao; ANALYZE public.agenda_cidadao;");
  std::printf("%ld pedidos e agendamentos gravados em %.1f s\n", n,
              std::chrono::duration<double>(Clock::now() - t0).count());

  const auto t1 = Clock::now();
  const auto first = quorvel::booking::sincronizar_com_pec("municipio");
  std::printf("primeira execucao: %zu confirmados em %.0f ms\n", first.confirmadas.size(),
              std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
  if (first.confirmadas.empty()) bench_support::fail("a primeira execucao nao confirmou nenhum dos %ld pedidos", n);

  const auto steady = [] {
    const auto r = quorvel::booking::sincronizar_com_pec("municipio");
    if (!r.confirmadas.empty() || !r.revertidas.empty()) bench_support::fail("unexpected changes");
  };
  std::size_t statements = 0;
  {
    quorvel::testing::StatementLog log;
    steady();
    for (const auto& sql : log.take())
      if (sql != "BEGIN" && sql != "COMMIT" && sql != "ROLLBACK" && sql != "DISCARD ALL") ++statements;
  }
  Conn own_conn = open(own.name()), pec_conn = open(pec.name());
  Bare bare_split;
  // The run and its bare baseline alternate, so that both see the same load of the machine.
  std::vector<double> runs_ms, bare_ms;
  for (int i = 0; i < runs + 2; ++i) {
    const auto a = Clock::now();
    steady();
    const auto b = Clock::now();
    const Bare bs = bare_statements(own_conn.get(), pec_conn.get());
    if (i < 2) continue;
    runs_ms.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    bare_ms.push_back(bs.own + bs.pec);
    bare_split.own += bs.own / runs;
    bare_split.pec += bs.pec / runs;
  }
  std::sort(runs_ms.begin(), runs_ms.end());
  std::sort(bare_ms.begin(), bare_ms.end());
  const double run = runs_ms[runs_ms.size() / 2], bare = bare_ms[bare_ms.size() / 2];
  std::printf("conciliacao estavel de %ld pedidos: mediana %.1f ms; mesmas consultas em libpq puro: mediana %.1f ms"
              " (%.2fx) (meta: abaixo de 100 ms e ate 2x)\n",
              n, run, bare, run / bare);
  std::printf("  consultas de uma execucao (sem BEGIN/COMMIT/ROLLBACK/DISCARD): %zu no banco proprio e no PEC;"
              " base pura: 3 no banco proprio, 2 no PEC\n",
              statements);
  const bool missed = run >= 100 || run > 2 * bare;
  if (!missed) {
    std::printf("meta atingida\n");
  } else {
    // Where a steady run spends its time: the requests read through the row
    // layer, the PEC side (lease, pending checks, equivalent records and
    // candidates through the row layer), the descriptions, and the rest (the
    // records, the decision, the result map and the freeing of the rows read),
    // which is what the run's median leaves after the three measured parts.
    std::vector<quorvel::booking::json> pedidos;
    const double requests_read = median_ms(runs, [&] {
      const auto rows = db::fetch_all(bk::CONSULTA_PEDIDOS, {"_municipio", 60});
      pedidos.assign(rows.begin(), rows.end());
    });
    std::vector<quorvel::booking::json> candidatos;
    const double pec_side =
        median_ms(runs, [&] { candidatos = quorvel::booking::_candidatos_no_pec("municipio", pedidos); });
    const double described = median_ms(runs, [&] {
      for (const auto& c : candidatos) quorvel::booking::_descrever(c, true, true);
    });
    const double rest = std::max(0.0, run - requests_read - pec_side - described);
    std::printf("meta nao atingida; o tempo da execucao (mediana %.1f ms) por parte:\n", run);
    std::printf("  pedidos lidos em linhas JSON: %.1f ms (as mesmas consultas do banco proprio em libpq puro: %.1f ms)\n",
                requests_read, bare_split.own);
    std::printf("  lado do PEC (emprestimo, pendencias, registros equivalentes e candidatos em linhas JSON): %.1f ms"
                " (as mesmas consultas do PEC em libpq puro: %.1f ms)\n",
                pec_side, bare_split.pec);
    std::printf("  descricao dos agendamentos achados: %.1f ms; o resto em memoria (registros, decisao, mapa do"
                " resultado e liberacao das 20.000 linhas JSON lidas): %.1f ms\n",
                described, rest);
    std::printf("  o que falta: a conversao de cada linha em objeto JSON (%.1f ms acima das consultas puras) e o"
                " trabalho em memoria (%.1f ms)\n",
                std::max(0.0, requests_read + pec_side - bare_split.own - bare_split.pec), described + rest);
  }
  quorvel::pec::fechar_tudo();
  db::fechar_pool();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
