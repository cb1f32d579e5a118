// Adds to a database prepared by web_e2e_seed what the load tracking board
// shows: the seeded client's e-SUS APS connection switched on, a second
// client whose name is markup, and finished runs of three load tasks (a
// PBF run with one success and one failure, an indicator run, and an
// active-allocation run that went silent hours ago). With "running" it adds
// only an indicator run under way for seven minutes: two reports done, one
// failed, one running and three waiting. With "pbf-start VIGENCIA" it opens
// a PBF run as the load service does before its answer (and prints its id),
// with "pbf-end RUN" it writes that job's client row and closes the run.
//
//   web_e2e_cargas_seed <configuration file> [running | pbf-start VIGENCIA | pbf-end RUN]
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "common/text.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "settings/run_recovery.hpp"
#include "setup/install.hpp"

using namespace quorvel;

namespace {

// The process key of the silent run's load, a process that ended hours ago.
constexpr long long kEndedProcessKey = 4242424242424242;

// An indicator run of one client under way, its reports at every stage.
void running_indicator_run() {
  db::cursor(true, [&](db::Cursor& cur) {
    auto run = cur.execute(
                      "INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, started_at, updated_at, "
                      "message) VALUES ('orvalis360', 'Q1.2026', 'running', now() - interval '7 minutes', now(), "
                      "'Carga manual em execucao') RETURNING id_execucao")
                   .fetchone();
    cur.execute(
        "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, message, detalhes, "
        "started_at, updated_at) VALUES ($1, 'orvalis360', '_exemplo', 'Município de Exemplo', 'running', "
        "'Carga manual em execucao | Q1.2026', jsonb_build_object("
        "'cad_acomp', jsonb_build_object('status', 'success', 'phase', 'summary', 'duration_seconds', 65), "
        "'c1_mais_acesso', jsonb_build_object('status', 'success', 'phase', 'summary', 'duration_seconds', 125), "
        "'c2_cuidado_infantil', jsonb_build_object('status', 'error', 'phase', 'raw', 'message', 'PEC fora do ar'), "
        "'c3_gestacao_puerperio', jsonb_build_object('status', 'running', 'phase', 'raw', 'message', 'Pagina 3', "
        "'started_at', (now() - interval '2 minutes')::text), "
        "'c4_diabetes', jsonb_build_object('status', 'pending', 'phase', 'queued'), "
        "'c5_hipertensao', jsonb_build_object('status', 'pending', 'phase', 'queued'), "
        "'geral', jsonb_build_object('status', 'pending', 'phase', 'queued')), now() - interval '7 minutes', now())",
        {db::Param::from_json((*run)["id_execucao"])});
  });
}

// A PBF run of the seeded client as the load service opens it before its
// answer: running, no client row yet. Prints the run's id.
void pbf_run_opened(const std::string& vigencia) {
  db::cursor(true, [&](db::Cursor& cur) {
    auto run = cur.execute(
                      "INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, started_at, updated_at, "
                      "message) VALUES ('pbf_saude', $1, 'running', now(), now(), 'Disparo manual iniciado para o "
                      "cliente _exemplo') RETURNING id_execucao",
                      {vigencia})
                   .fetchone();
    std::cout << common::to_text((*run)["id_execucao"]) << "\n";
  });
}

// The PBF job's end, written after the answer: its client row and the run closed.
void pbf_run_ended(const std::string& run) {
  db::cursor(true, [&](db::Cursor& cur) {
    cur.execute(
        "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, message, detalhes, "
        "started_at, finished_at, updated_at) SELECT id_execucao, 'pbf_saude', '_exemplo', 'Município de Exemplo', "
        "'success', 'Carga PBF finalizada para a vigencia ' || periodo || '.', '{\"pbf_saude\": {\"status\": "
        "\"success\", \"message\": \"ok\"}}', started_at, now(), now() FROM public.carga_quorvel_execucoes "
        "WHERE id_execucao = $1::BIGINT",
        {run});
    cur.execute("UPDATE public.carga_quorvel_execucoes SET status = 'success', message = 'Atualizacao PBF "
                "finalizada.', finished_at = now(), updated_at = now() WHERE id_execucao = $1::BIGINT",
                {run});
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 3 ? argv[2] : "";
  const bool pbf = argc == 4 && (mode == "pbf-start" || mode == "pbf-end");
  if (argc != 2 && !(argc == 3 && mode == "running") && !pbf) {
    std::cerr << "uso: web_e2e_cargas_seed <arquivo de configuracao> [running | pbf-start <vigencia> | pbf-end "
                 "<execucao>]\n";
    return 2;
  }
  try {
    config::Paths p = config::paths();
    p.db_config_path = argv[1];
    config::override_paths(p);
    if (pbf) {
      if (mode == "pbf-start") pbf_run_opened(argv[3]);
      else pbf_run_ended(argv[3]);
      db::fechar_pool();
      return 0;
    }
    if (argc == 3) {
      running_indicator_run();
      db::fechar_pool();
      return 0;
    }
    {
      db::SchemaMigrationScope scope;
      db::cursor(true, [&](db::Cursor& cur) { setup::_ensure_client_core_tables(cur, "hostil"); });
    }
    db::cursor(true, [&](db::Cursor& cur) {
      cur.execute(
          "INSERT INTO public.cd_clientes (nome, alias, base, info, ativo, co_ibge, populacao_ibge) VALUES "
          "('<img src=x onerror=alert(1)>', 'hostil', 'hostil', '', TRUE, '3550308', 1000)");
      for (const char* table : {"public.rl_integrador_exemplo", "public.rl_integrador_hostil"})
        cur.execute(std::string("UPDATE ") + table + " SET active = TRUE WHERE descricao = 'e-SUS APS'");
      auto pbf = cur.execute(
                        "INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, started_at, finished_at, "
                        "updated_at, message) VALUES ('pbf_saude', '202601', 'partial', now() - interval '50 minutes', "
                        "now() - interval '40 minutes', now() - interval '40 minutes', 'Atualizacao PBF finalizada com "
                        "erro(s).') RETURNING id_execucao")
                     .fetchone();
      const db::Param run = db::Param::from_json((*pbf)["id_execucao"]);
      cur.execute(
          "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, message, detalhes, "
          "started_at, finished_at, updated_at) VALUES "
          "($1, 'pbf_saude', '_exemplo', 'Município de Exemplo', 'success', 'Carga PBF finalizada para a vigencia "
          "202601.', '{\"pbf_saude\": {\"status\": \"success\", \"message\": \"ok\"}}', now() - interval '50 minutes', "
          "now() - interval '45 minutes', now() - interval '45 minutes'), "
          "($1, 'pbf_saude', '_hostil', '<img src=x onerror=alert(1)>', 'error', '<b>FAI</b>: PEC fora do ar', "
          "'{\"pbf_saude\": {\"status\": \"error\", \"message\": \"<script>alert(2)</script>\"}}', now() - interval "
          "'45 minutes', now() - interval '40 minutes', now() - interval '40 minutes')",
          {run});
      auto ov = cur.execute(
                       "INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, started_at, finished_at, "
                       "updated_at, message) VALUES ('orvalis360', 'Q1.2026', 'success', now() - interval '2 hours', "
                       "now() - interval '90 minutes', now() - interval '90 minutes', 'Atualizacao finalizada.') "
                       "RETURNING id_execucao")
                    .fetchone();
      cur.execute(
          "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, message, started_at, "
          "finished_at, updated_at) VALUES ($1, 'orvalis360', 'exemplo', 'Município de Exemplo', 'success', "
          "'Quadrimestre Q1.2026 processado.', now() - interval '2 hours', now() - interval '90 minutes', now() - "
          "interval '90 minutes')",
          {db::Param::from_json((*ov)["id_execucao"])});
      // Its process ended hours ago: nobody holds its key, its last sign of
      // life as old as the run's last write. A silence is told only of a
      // server up all that long, so a cluster just started is waited for.
      for (;;) {
        const auto up = cur.execute("SELECT pg_postmaster_start_time() < clock_timestamp() - "
                                    "make_interval(secs => $1) AS up",
                                    {settings::PROCESS_SILENT_SECONDS + 1})
                            .fetchone();
        if (up && (*up)["up"] == true) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      cur.execute("INSERT INTO public.carga_quorvel_processos (instancia, visto_em) VALUES ($1, now() - interval "
                  "'5 hours') ON CONFLICT (instancia) DO UPDATE SET visto_em = EXCLUDED.visto_em",
                  {kEndedProcessKey});
      auto lot = cur.execute(
                        "INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, started_at, updated_at, "
                        "message, pid, instancia) VALUES ('lotacoes_ativas', to_char(now(), 'YYYY-MM-DD'), 'running', "
                        "now() - interval '5 hours', now() - interval '5 hours', 'Disparo iniciado para todos os "
                        "clientes', 999999, $1) RETURNING id_execucao",
                        {kEndedProcessKey})
                     .fetchone();
      cur.execute(
          "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, message, started_at, "
          "updated_at) VALUES ($1, 'lotacoes_ativas', '_exemplo', 'Município de Exemplo', 'running', 'Consultando "
          "profissionais no PEC.', now() - interval '5 hours', now() - interval '5 hours')",
          {db::Param::from_json((*lot)["id_execucao"])});
    });
    db::fechar_pool();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "web_e2e_cargas_seed: " << e.what() << "\n";
    return 1;
  }
}
