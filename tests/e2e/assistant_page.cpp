// The web program with the clinical-note assistant ready for the browser
// test: at start it switches the assistant on for the seeded client
// "exemplo" with the PEC origin QUORVEL_E2E_PEC_ORIGIN, stores a model key,
// caches a nurse with a prison-team and an eMulti allocation, writes her
// one-time activation code to QUORVEL_E2E_ASSISTANT_DIR/codigo, and publishes
// a patient's P2 row and the eMulti team's M1 result with their controls.
//
//   web_e2e_assistant_page --host 127.0.0.1 --port <port>   (options of quorvel-web)
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "assistant/activation.hpp"
#include "assistant/settings.hpp"
#include "auth/person_keys.hpp"
#include "db/db.hpp"
#include "db/ddl.hpp"
#include "entry/roles.hpp"
#include "entry/web_app.hpp"
#include "indicators/engine/schema.hpp"
#include "settings/store.hpp"
#include "web/panel/model_key.hpp"

using Json = nlohmann::ordered_json;
namespace db = quorvel::db;

namespace {

// The last two digits are valid check digits: the weighted sum 162 leaves 8 when divided by 11,
// giving 3, and 204 leaves 6, giving 5.
constexpr const char* NURSE_CPF = "11144477735";
// Ties the cached professional to her activation code: configure() stores it as prof_id and hands
// the same number to gerar().
constexpr long long NURSE = 901;

// An unset variable becomes an empty string, because a std::string must not be built from the null
// that getenv returns.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Creates the tables first and fills them afterwards. The team codes and names repeat the nurse's
// two allocations in configure(), so a change to one must be made in both places.
void publish_patient(const std::string& suffix) {
  {
    db::SchemaMigrationScope scope;
    db::on_dedicated_connection([&](db::Cursor& cur) {
      quorvel::indicators::ensure_update_control_table(cur);
      quorvel::indicators::ensure_cad_acomp_main_table(cur, suffix);
      quorvel::indicators::ensure_orvalis_linha_cuidado_table(cur, suffix);
      quorvel::indicators::ensure_orvalis_emulti_tables(cur, suffix);
    });
  }
  // Read once, so the control rows and both result rows carry the same period even if the clock
  // enters a new one between the inserts.
  const std::string quad = quorvel::settings::current_quad();
  db::execute("INSERT INTO public." + db::client_table("tb_dados_vinculo_acomp_talvane", suffix) +
              " (co_seq_cidadao, no_cidadao, nu_cpf, nu_cpf_cidadao, dt_nascimento, no_equipe) VALUES "
              "(501, 'Ana Beatriz Souza', '12345678909', '12345678909', '1994-04-02', 'eAPP Presídio')");
  // unnest turns the array into three control rows. The m2 report gets one too, although no m2
  // result is inserted here.
  db::execute("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, last_success_at) "
              "SELECT $1, 'orvalis_360', r, $2, 'success', NOW() "
              "FROM unnest(ARRAY['p2_gestacao', 'm1_media_atendimentos', 'm2_acoes_interprofissionais']) AS r",
              {suffix, quad});
  // Matches the patient above by CPF. From the start of the pregnancy on 2025-10-02 to the
  // competencia's end on 2026-02-28 there are 149 days, or 21 weeks and 2 days. Only practices a,
  // b, d and e are set.
  db::execute("INSERT INTO public." + db::client_table("orvalis_360_linha_cuidado", suffix) +
                  " (quadrimestre, report, report_label, competencia, competencia_label, mes, ano, competencia_fim, "
                  "order_by, nu_cpf_cidadao, dt_nascimento, nu_ine, no_equipe, elegivel_indicador, pontos, "
                  "percentual, detalhes, pratica_a_ok, pratica_b_ok, pratica_d_ok, pratica_e_ok) VALUES ($1, "
                  "'p2_gestacao', 'P2', '2026-02', '02/2026', 2, 2026, '2026-02-28', 1, '12345678909', '1994-04-02', "
                  "'0000000074', 'eAPP Presídio', TRUE, 85, 85.00, "
                  "'{\"gestacao\": 9001, \"inicio_gestacao\": \"2025-10-02\"}', TRUE, TRUE, TRUE, TRUE)",
              {quad});
  db::execute("INSERT INTO public." + db::client_table("orvalis_360_emulti", suffix) +
                  " (quadrimestre, report, report_label, competencia, competencia_label, mes, ano, "
                  "competencia_inicio, competencia_fim, nu_ine, no_equipe, percentual, classificacao) VALUES "
                  "($1, 'm1_media_atendimentos', 'M1', '2026-02', '02/2026', 2, 2026, '2026-02-01', '2026-02-28', "
                  "'0000000072', 'eMulti Norte', 2.35, 'Bom')",
              {quad});
}

void configure() {
  // The client must already be seeded: the row is dereferenced without a test for an empty result.
  const auto client = db::fetch_one("SELECT id_cliente, base FROM public.cd_clientes WHERE alias = 'exemplo'");
  const std::string base = (*client)["base"].get<std::string>();
  const std::string suffix = db::safe_base_suffix(base);
  quorvel::assistant::save_config(*client, true, env("QUORVEL_E2E_PEC_ORIGIN"), "https://quorvel.test");
  quorvel::web::_ov360_save_groq_key(suffix, base, "chave-do-modelo-e2e");
  // The hash takes the base as stored, while the row itself is filed under the suffix.
  db::execute(
      "INSERT INTO public.profissionais_ativos_cache (base, prof_id, cpf_hash, nome_civil, nome_social, cns, "
      "cpf_mascara, lotacoes) VALUES ($1, $2, $3, 'Joana Prado', '', '700000000000001', $4, $5::jsonb)",
      {suffix, NURSE, quorvel::auth::cpf_hash(Json(base), Json(NURSE_CPF)), quorvel::auth::cpf_mascara(Json(NURSE_CPF)),
       std::string(R"([{"id": 5, "cbo": "223505", "equipe_ine": "0000000074", "tipo_equipe": "74",
                        "equipe_nome": "eAPP Presídio"},
                       {"id": 6, "cbo": "223505", "equipe_ine": "0000000072", "tipo_equipe": "72",
                        "equipe_nome": "eMulti Norte"}])")});
  publish_patient(suffix);
  const std::string codigo = quorvel::assistant::gerar((*client)["id_cliente"].get<long long>(), base, NURSE);
  // Written last, so once the code is there the rows above have been inserted. The temporary
  // stream closes at the end of the statement; the directory must exist, since ofstream creates no
  // folders.
  std::ofstream(env("QUORVEL_E2E_ASSISTANT_DIR") + "/codigo") << codigo;
}

}  // namespace

int main(int argc, char** argv) {
  auto services = quorvel::entry::default_services();
  services.web_app = [] {
    auto app = quorvel::entry::build_web_app();
    // Registered rather than called, so the seeding waits for the application's startup.
    app->on_startup(configure);
    return app;
  };
  std::vector<std::string> args(argv, argv + argc);
  args[0] = "quorvel-web";
  // These pointers lead into the strings of args, which must stay unchanged and alive until
  // run_main returns.
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  return quorvel::entry::run_main(static_cast<int>(ptrs.size()), ptrs.data(), services);
}
