// A scheduler run through the real load service (the engine in scheduler
// mode behind the load-service token) for the M1 and M2 reports of a
// synthetic municipality: pages, records and summaries.
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "loads/scheduler/orvalis_scheduler.hpp"
#include "loads/service/load_service.hpp"
#include "loads/tracking/schema.hpp"
#include "platform/http_server.hpp"
#include "support/engine_world.hpp"
#include "support/load_side.hpp"
#include "support/synthetic_municipality.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
namespace http = quorvel::http;
using nlohmann::ordered_json;

TEST(OrvalisSchedulerRealEngine, LoadsAndSummarisesM1AndM2ThroughTheLoadRoute) {
  t::EngineWorld world;
  t::SyntheticOptions options;
  options.pessoas = 300;
  options.create_schema = false;
  t::generate_synthetic_municipality(world.pec.name(), options);
  {
    quorvel::db::SchemaMigrationScope scope;
    l::_ensure_quorvel_tables();
  }
  world.own_exec("ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS ativo BOOLEAN DEFAULT TRUE, "
                 "ADD COLUMN IF NOT EXISTS alias TEXT, ADD COLUMN IF NOT EXISTS id_cliente INTEGER DEFAULT 2");
  t::TempFolder tmp;
  t::ScopedEnv secret("QUORVEL_V2_SECRET_KEY", "segredo-de-teste");
  t::ScopedEnv mode("ORVALIS_APP_MODE", nullptr);
  t::ScopedEnv lock("QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE", tmp.file("carga_execution.lock").c_str());
  http::ServeOptions so;
  so.host = "127.0.0.1";
  so.port = 0;
  so.access_log = false;
  http::Server server(l::build_carga_app("127.0.0.1"), so);
  server.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/orvalis360/carga-agendada";
  ::testing::internal::CaptureStdout();
  const int status = l::scheduler_main({"--api-url", url, "--quad", "Q3.2026", "--reports",
                                        "m1_media_atendimentos,m2_acoes_interprofissionais", "--state-file",
                                        tmp.file("s.json"), "--lock-file", tmp.file("s.lock"), "--execution-window",
                                        "", "--daily-start-time", "", "--sleep", "0", "--client-sleep", "0"});
  const std::string out = ::testing::internal::GetCapturedStdout();
  server.stop();
  EXPECT_EQ(status, 0) << out;
  auto rows = quorvel::db::fetch_all(
      "SELECT c.status, c.detalhes FROM public.carga_quorvel_clientes c JOIN public.carga_quorvel_execucoes e "
      "USING (id_execucao) WHERE e.tarefa = 'orvalis360'");
  ASSERT_EQ(rows.size(), 1u) << out;
  EXPECT_EQ(rows[0]["status"], "success") << rows[0].dump();
  for (const char* report : {"m1_media_atendimentos", "m2_acoes_interprofissionais"}) {
    SCOPED_TRACE(report);
    const auto& d = rows[0]["detalhes"][report];
    EXPECT_EQ(d["status"], "success") << d.dump();
    EXPECT_EQ(d["phase"], "summary");
    EXPECT_NE(d["message"].get<std::string>().find(" processado em "), std::string::npos);
  }
  auto run = quorvel::db::fetch_one("SELECT status, message FROM public.carga_quorvel_execucoes WHERE tarefa = 'orvalis360'");
  EXPECT_EQ((*run)["status"], "success");
  EXPECT_EQ((*run)["message"], "Atualizacao finalizada.");
}
