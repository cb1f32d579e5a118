// The PBF public consultation side of the browser test, on an own database
// made by web_e2e_seed (its configuration file given): the client "exemplo"
// gets its PBF tables with one beneficiary of the period 202501 (NIS
// 12345678901), the PBF page is granted to the seeded user and a
// professional with an active allocation (CPF 123.456.789-09, "José da
// Silva") is in the professionals cache.
//
//   web_e2e_pbf_public_seed <config> create     the tables, the row and the grants
//   web_e2e_pbf_public_seed <config> audits     prints {"consultas": n} (audited lookups)
//   web_e2e_pbf_public_seed <config> load interrompida|success
//                                               the period's last load cut off after its first stage, or ended
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/person_keys.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "db/schema_gate.hpp"
#include "pbf/control.hpp"
#include "pbf/schema.hpp"
#include "settings/store.hpp"

using namespace quorvel;
using json = nlohmann::ordered_json;

namespace {

int create() {
  {
    db::SchemaMigrationScope scope;
    db::cursor(true, [](db::Cursor& cur) {
      pbf::_pbf_control_ensure(cur);
      pbf::_pbf_ensure_local_schema(cur, "_exemplo");
    });
  }
  db::execute(
      "INSERT INTO public.cd_beneficiario_pec_exemplo (cd_vigencia, cd_nome, cd_nis, cd_cpf, cd_dt_nasc, sexo, "
      "st_obrigatorio, idade, st_acomp, st_gestante, st_prenatal, st_vacina, peso, altura, dt_atualizacao) VALUES "
      "('202501', 'ANA BENEFICIARIA', '{12345678901}', '{11144477735}', '2019-04-10', 'FEMININO', TRUE, 5, 'SIM', "
      "'NAO', 'NAO', 'SIM', 19.5, 1.1, '2025-03-01')");
  db::execute(
      "INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) "
      "SELECT u.id_usuario, c.id_cliente, 'VUR_id_Ovave', TRUE FROM public.cd_usuarios u, public.cd_clientes c "
      "WHERE u.login = 'maria' AND c.alias = 'exemplo' ON CONFLICT DO NOTHING");
  db::execute(
      "INSERT INTO public.profissionais_ativos_cache (base, prof_id, cpf_hash, nome_civil, nome_social, cns, "
      "cpf_mascara, lotacoes) VALUES ('_exemplo', 501, $1, 'José da Silva', '', '', $2, '[]'::jsonb) "
      "ON CONFLICT (base, prof_id) DO UPDATE SET cpf_hash = EXCLUDED.cpf_hash",
      {auth::cpf_hash(json("exemplo"), json("12345678909")), auth::cpf_mascara(json("12345678909"))});
  settings::set_config_value("current_vigencia", "202501");
  settings::set_config_value("captcha_publico_bits", "12");
  std::cout << json{{"ok", true}}.dump() << "\n";
  return 0;
}

int audits() {
  auto row = db::fetch_one("SELECT COUNT(*) AS n FROM public.quorvel_usuario_log WHERE acao = 'pbf_consulta'");
  std::cout << json{{"consultas", row ? (*row)["n"] : json(0)}}.dump() << "\n";
  return 0;
}

// The stage controls of the period as a load left them: every stage ended,
// or only the first one (the rest pending, the load silent for an hour).
int load(const std::string& how) {
  if (how != "interrompida" && how != "success") {
    std::cerr << "estado de carga desconhecido\n";
    return 2;
  }
  for (const auto& stage : pbf::PBF_MANUAL_STAGE_ORDER()) {
    pbf::_pbf_control_reset("_exemplo", "202501", stage);
    if (how == "interrompida" && stage != pbf::PBF_MANUAL_STAGE_ORDER().front()) continue;
    pbf::_pbf_control_start("_exemplo", "202501", stage);
    pbf::_pbf_control_finish("_exemplo", "202501", stage, 1, 1, false, "");
  }
  // A load cut off stopped writing its stages long ago.
  if (how == "interrompida")
    db::execute("UPDATE public.pbf_saude_controle SET updated_at = NOW() - INTERVAL '1 hour' "
                "WHERE base = '_exemplo' AND vigencia = '202501'");
  std::cout << json{{"ok", true}}.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "uso: web_e2e_pbf_public_seed <config> create|audits|load <estado>\n";
    return 2;
  }
  config::Paths paths = config::paths();
  paths.db_config_path = argv[1];
  config::override_paths(paths);
  const std::string command = argv[2];
  if (command == "create") return create();
  if (command == "audits") return audits();
  if (command == "load" && argc > 3) return load(argv[3]);
  std::cerr << "comando desconhecido\n";
  return 2;
}
