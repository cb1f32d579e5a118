// The web program with the PEC's signed link ready for the browser test: at
// start it configures the seeded client "exemplo" (signing key from
// QUORVEL_E2E_PEC_KEY, the PEC origin from QUORVEL_E2E_PEC_ORIGIN), writes the
// link's public identifier to QUORVEL_E2E_PEC_DIR/public_id, and answers the
// patient context with a synthetic citizen.
//
//   web_e2e_pec_link_page --host 127.0.0.1 --port <port>   (options of quorvel-web)
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "assistant/pec_integration.hpp"
#include "assistant/pec_page.hpp"
#include "db/db.hpp"
#include "entry/roles.hpp"
#include "entry/web_app.hpp"

using Json = nlohmann::ordered_json;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Json synthetic_patient(const quorvel::assistant::ContextRequest& r) {
  return Json{{"status", "ok"},
              {"quadrimestre", "2026.3"},
              {"generated_at", "2026-12-19T10:00:00Z"},
              {"cidadao", {{"nome", "Ana Beatriz Souza"}, {"documento", "***.456.789-**"}}},
              {"profissional", {{"documento", "***.222.333-**"}}},
              {"cnes", r.cnes},
              {"indicadores",
               {{{"codigo", "C2"}, {"titulo", "Desenvolvimento infantil"},
                 {"praticas", {{{"descricao", "Consultas de puericultura"}, {"status", "alcancado"}},
                               {{"descricao", "Vacinas em dia"}, {"status", "ainda_pode_alcancar"}}}},
                 {"proxima_recomendacao", "Agendar a vacina pentavalente."}},
                {{"codigo", "C5"}, {"titulo", "Hipertensão"},
                 {"praticas", {{{"descricao", "Aferição da pressão"}, {"status", "prazo_perdido"}}}}}}}};
}

void configure() {
  const auto client = quorvel::db::fetch_one("SELECT id_cliente, base FROM public.cd_clientes WHERE alias = 'exemplo'");
  auto [view, warnings] = quorvel::assistant::save_integration_config(*client, true, env("QUORVEL_E2E_PEC_KEY"),
                                                                      env("QUORVEL_E2E_PEC_ORIGIN"), true);
  std::ofstream(env("QUORVEL_E2E_PEC_DIR") + "/public_id") << view["public_id"].get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::assistant::set_patient_context_builder(synthetic_patient);
  auto services = quorvel::entry::default_services();
  services.web_app = [] {
    auto app = quorvel::entry::build_web_app();
    app->on_startup(configure);
    return app;
  };
  std::vector<std::string> args(argv, argv + argc);
  args[0] = "quorvel-web";
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  return quorvel::entry::run_main(static_cast<int>(ptrs.size()), ptrs.data(), services);
}
