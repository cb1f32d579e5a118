// The web program with the PEC's signed link ready for the browser test: at
// start it configures the seeded client "exemplo" (signing key from
// QUORVEL_E2E_PEC_KEY, the PEC origin from QUORVEL_E2E_PEC_ORIGIN), writes the
// link's public identifier to QUORVEL_E2E_PEC_DIR/public_id, and publishes a
// citizen's care-line load, which the page shows through the real patient
// context.
//
//   web_e2e_pec_link_page --host 127.0.0.1 --port <port>   (options of quorvel-web)
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "assistant/pec_integration.hpp"
#include "assistant/pec_page.hpp"
#include "db/db.hpp"
#include "db/ddl.hpp"
#include "indicators/engine/schema.hpp"
#include "settings/store.hpp"
#include "entry/roles.hpp"
#include "entry/web_app.hpp"

using Json = nlohmann::ordered_json;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A citizen of the seeded client with a published C5 load: the page shows
// her from the real patient context.
void publish_citizen(const std::string& base) {
  namespace db = quorvel::db;
  const std::string suffix = db::safe_base_suffix(base);
  {
    db::SchemaMigrationScope scope;
    db::on_dedicated_connection([&](db::Cursor& cur) {
      quorvel::indicators::ensure_update_control_table(cur);
      quorvel::indicators::ensure_cad_acomp_main_table(cur, suffix);
      quorvel::indicators::ensure_orvalis_linha_cuidado_table(cur, suffix);
    });
  }
  const std::string quad = quorvel::settings::current_quad();
  db::execute("INSERT INTO public." + db::client_table("tb_dados_vinculo_acomp_talvane", suffix) +
              " (co_seq_cidadao, no_cidadao, nu_cpf, nu_cpf_cidadao, dt_nascimento, no_equipe) VALUES "
              "(501, 'Ana Beatriz Souza', '12345678909', '12345678909', '1961-04-02', 'ESF Centro')");
  db::execute("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, last_success_at) "
              "VALUES ($1, 'orvalis_360', 'c5_hipertensao', $2, 'success', NOW())",
              {suffix, quad});
  db::execute("INSERT INTO public." + db::client_table("orvalis_360_linha_cuidado", suffix) +
              " (quadrimestre, report, report_label, competencia, competencia_label, mes, ano, competencia_fim, "
              "order_by, nu_cpf_cidadao, dt_nascimento, elegivel_indicador, pratica_a_ok, count_a) VALUES ($1, "
              "'c5_hipertensao', 'C5', '2026-01', 'Jan/2026', 1, 2026, '2026-01-31', 1, '12345678909', '1961-04-02', "
              "TRUE, TRUE, 1)",
              {quad});
}

void configure() {
  const auto client = quorvel::db::fetch_one("SELECT id_cliente, base FROM public.cd_clientes WHERE alias = 'exemplo'");
  auto [view, warnings] = quorvel::assistant::save_integration_config(*client, true, env("QUORVEL_E2E_PEC_KEY"),
                                                                      env("QUORVEL_E2E_PEC_ORIGIN"), true);
  publish_citizen((*client)["base"].get<std::string>());
  std::ofstream(env("QUORVEL_E2E_PEC_DIR") + "/public_id") << view["public_id"].get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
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
