// The reconciliation of one client's open requests with its PEC agenda:
// 10,000 requests of 10,000 citizens already linked to the PEC, each with
// its answering appointment, beside the two bare queries it cannot do
// without (the requests and their candidate appointments).
//
//   build/bench/bench_booking_reconciliation [--pedidos 10000] [--runs 10]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it,
// or any local server); builds its databases there and drops them at the end.
// Prints the median of a steady run (all requests already confirmed, so the
// decisions are made and nothing is written) and of the bare queries
// (aim: under 100 ms, within 2x of the bare queries).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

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
using Clock = std::chrono::steady_clock;

namespace {

double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs + 1; ++i) {
    const auto start = Clock::now();
    f();
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (i >= 1) ms.push_back(elapsed);  // the first warms the caches and the pool
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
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
  quorvel::testing::AgendaSlot slot;
  slot.lotacao = 501;
  slot.profissional = 101;
  slot.profissional_nome = "ANA";
  slot.unidade = 201;
  slot.unidade_nome = "UBS Centro";
  slot.cbo = 301;
  slot.cbo_nome = "ENFERMEIRO";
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
  std::printf("%ld requests and appointments written in %.1f s\n", n,
              std::chrono::duration<double>(Clock::now() - t0).count());

  const auto t1 = Clock::now();
  const auto first = quorvel::booking::sincronizar_com_pec("municipio");
  std::printf("first run: %zu confirmed in %.0f ms\n", first.confirmadas.size(),
              std::chrono::duration<double, std::milli>(Clock::now() - t1).count());

  const double run = median_ms(runs, [] {
    const auto r = quorvel::booking::sincronizar_com_pec("municipio");
    if (!r.confirmadas.empty() || !r.revertidas.empty()) std::printf("unexpected changes\n");
  });
  const double bare = median_ms(runs, [] {
    const auto rows = db::fetch_all(
        "SELECT s.id, s.situacao, s.data_atendimento, s.created_at, s.pec_agendado_id, v.pec_unidade_id,"
        " v.pec_lotacao, v.pec_profissional_id, v.pec_cbo_id, s.id_cidadao, c.pec_cidadao_id"
        " FROM public.agenda_solicitacao s JOIN public.agenda_vaga v ON v.id = s.id_vaga"
        " JOIN public.agenda_cidadao c ON c.id = s.id_cidadao WHERE s.base = '_municipio'"
        " AND s.situacao IN ('solicitada', 'confirmada') AND s.data_atendimento >= CURRENT_DATE - 60");
    quorvel::booking::PecLease lease("municipio");
    auto cur = lease.conexao().cursor();
    cur.execute("SELECT a.co_seq_agendado, a.hr_inicial_agendado, a.st_agendado, a.co_lotacao_agendada, l.co_prof,"
                " l.co_unidade_saude, l.co_cbo, p.co_cidadao FROM tb_agendado a"
                " JOIN tb_prontuario p ON p.co_seq_prontuario = a.co_prontuario"
                " JOIN tb_lotacao l ON l.co_ator_papel = a.co_lotacao_agendada"
                " WHERE a.hr_inicial_agendado >= CURRENT_DATE");
    if (cur.fetchall().size() != rows.size()) std::printf("unexpected candidate count\n");
  });
  std::printf("steady reconciliation of %ld requests: median %.1f ms; bare queries: median %.1f ms (%.2fx)"
              " (aim: under 100 ms, within 2x)\n",
              n, run, bare, run / bare);
  // Where a steady run spends its time: the requests read as the run reads
  // them, the PEC side (pseudonym checks, linked records, candidates) and the
  // decision made in memory, each alone.
  std::vector<quorvel::booking::json> pedidos;
  const double requests_read = median_ms(runs, [&] {
    const auto rows = db::fetch_all(
        "SELECT s.id, s.situacao, s.data_atendimento, s.created_at, s.pec_agendado_id, v.pec_unidade_id,"
        " v.pec_lotacao, v.pec_profissional_id, v.pec_cbo_id, s.id_cidadao, c.pec_cidadao_id"
        " FROM public.agenda_solicitacao s JOIN public.agenda_vaga v ON v.id = s.id_vaga"
        " JOIN public.agenda_cidadao c ON c.id = s.id_cidadao WHERE s.base = '_municipio'"
        " AND s.situacao IN ('solicitada', 'confirmada')");
    pedidos.assign(rows.begin(), rows.end());
  });
  std::vector<quorvel::booking::json> candidatos;
  const double pec_side = median_ms(runs, [&] { candidatos = quorvel::booking::_candidatos_no_pec("municipio", pedidos); });
  const double decision = median_ms(runs, [&] { quorvel::booking::decidir(pedidos, candidatos); });
  const double described = median_ms(runs, [&] {
    for (const auto& c : candidatos) quorvel::booking::_descrever(c);
  });
  std::printf("  requests read: %.1f ms; PEC side: %.1f ms; decision in memory: %.1f ms; answers described: %.1f ms\n",
              requests_read, pec_side, decision, described);
  quorvel::pec::fechar_tudo();
  db::fechar_pool();
  return 0;
}
