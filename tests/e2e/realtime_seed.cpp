// The Real Time side of the browser test, on an own database made by
// web_e2e_seed (its configuration file given): a synthetic PEC with today's
// queue for the client "exemplo", the client's PEC connection pointed at
// it, the Real Time page granted to the seeded user, a professional with an
// active allocation (CPF 123.456.789-09, "José da Silva") and a snapshot
// window of one second. Prints {"pec": name} as one JSON line.
//
//   web_e2e_realtime_seed <config> create        make the PEC and the settings
//   web_e2e_realtime_seed <config> add <pec>     one more waiting attendance
//   web_e2e_realtime_seed <config> expire        end every TV session (not the device credentials)
//   web_e2e_realtime_seed <config> drop <pec>    drop the PEC
#include <unistd.h>

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/person_keys.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "settings/store.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_realtime.hpp"

using namespace quorvel;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* IBGE = "2611606";

int create() {
  const std::string pec = "qe2e_rtpec_" + std::to_string(::getpid());
  testing::pg_exec("DROP DATABASE IF EXISTS \"" + pec + "\"");
  testing::pg_exec("CREATE DATABASE \"" + pec + "\" ENCODING 'UTF8' TEMPLATE template0");
  testing::create_realtime_pec_schema(pec);
  testing::generate_realtime_day(pec, IBGE, 3, 40, 7);
  auto p = testing::pg_params();
  db::execute(
      "UPDATE public.rl_integrador_exemplo SET host = $1, port = $2, sslmode = 'disable', dbname = $3, "
      "username = $4, password = $5, active = TRUE WHERE descricao = 'e-SUS APS'",
      {p.count("host") ? p["host"] : "127.0.0.1", p.count("port") ? p["port"] : "5432", pec,
       p.count("user") ? p["user"] : "postgres", p.count("password") && !p["password"].empty() ? p["password"] : "trust"});
  db::execute(
      "INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) "
      "SELECT u.id_usuario, c.id_cliente, 'Real_Time', TRUE FROM public.cd_usuarios u, public.cd_clientes c "
      "WHERE u.login = 'maria' AND c.alias = 'exemplo'");
  db::execute(
      "INSERT INTO public.profissionais_ativos_cache (base, prof_id, cpf_hash, nome_civil, nome_social, cns, "
      "cpf_mascara, lotacoes) VALUES ('_exemplo', 501, $1, 'José da Silva', '', '', $2, '[]'::jsonb) "
      "ON CONFLICT (base, prof_id) DO UPDATE SET cpf_hash = EXCLUDED.cpf_hash",
      {auth::cpf_hash(json("exemplo"), json("12345678909")), auth::cpf_mascara(json("12345678909"))});
  settings::set_config_value("realtime_cache_segundos", "1");
  std::cout << json{{"pec", pec}}.dump() << "\n";
  return 0;
}

int add(const std::string& pec) {
  testing::RealtimeDay day(pec);
  testing::RealtimeDay::Attendance a;
  a.unit = day.unit("UBS Recém-Aberta", IBGE);
  a.record = day.citizen("Paciente Novo da Silva");
  a.waiting_minutes = 1;
  day.attendance(a);
  day.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "uso: web_e2e_realtime_seed <config> create|add <pec>|expire|drop <pec>\n";
    return 2;
  }
  config::Paths paths = config::paths();
  paths.db_config_path = argv[1];
  config::override_paths(paths);
  const std::string command = argv[2];
  if (command == "create") return create();
  if (command == "add" && argc > 3) return add(argv[3]);
  if (command == "expire") {
    db::execute("UPDATE public.publico_sessao SET expira_em = NOW() - INTERVAL '1 second' "
                "WHERE tipo = 'real_time_tv_profissional' AND revogada_em IS NULL");
    return 0;
  }
  if (command == "drop" && argc > 3) {
    testing::pg_exec("DROP DATABASE IF EXISTS \"" + std::string(argv[3]) + "\" WITH (FORCE)");
    return 0;
  }
  std::cerr << "comando desconhecido\n";
  return 2;
}
