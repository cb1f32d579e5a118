// Adds the booking agenda's pieces to a database prepared by web_e2e_seed: a
// synthetic PEC database with the professionals' agendas, the client's
// "e-SUS APS" connection pointing at it and the Agenda+ page granted to the
// ordinary user; prints {"pec"} as one JSON line.
//
//   booking_e2e_seed <variaveis.json>   create the PEC and wire the client
//   booking_e2e_seed --request <variaveis.json>   one citizen's request on the first slot range
//   booking_e2e_seed --confirmed <variaveis.json> the same citizen's request confirmed by PEC
//                                        appointment 4242, three days ahead at 09:00
//   booking_e2e_seed --minor <variaveis.json>   a child's request naming JOANA PEREIRA as guardian
//   booking_e2e_seed --portal <variaveis.json> <pec>   the citizens' portal: a PEC citizen, an offer
//                                        on the nurse's ranges and a public link; prints {"token"}
//   booking_e2e_seed --drop <name>      drop the PEC database
#include <unistd.h>

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "config/installation.hpp"
#include "db/db.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_booking.hpp"

using json = nlohmann::ordered_json;
using namespace quorvel;

namespace {

// Four of the parameters are plain long long numbers, so the compiler accepts them in the wrong
// order: allocation, professional, unit, then occupation. The weekday number and the HH:MM texts
// are passed on unchanged.
testing::AgendaSlot slot(long long lotacao, long long prof, const char* nome, long long unidade, const char* unidade_nome,
                         long long cbo, const char* cbo_nome, int dia, const char* inicio, const char* fim) {
  testing::AgendaSlot s;
  s.lotacao = lotacao;
  s.profissional = prof;
  s.profissional_nome = nome;
  s.unidade = unidade;
  s.unidade_nome = unidade_nome;
  s.cbo = cbo;
  s.cbo_nome = cbo_nome;
  s.dia = dia;
  s.inicio = inicio;
  s.fim = fim;
  return s;
}

// Replaces only the database configuration path and keeps the other paths as they were. The
// commands call it before their first db:: call, so that the connection is made with the given
// file.
void use_config(const std::string& config_file) {
  config::Paths p = config::paths();
  p.db_config_path = config_file;
  config::override_paths(p);
}

int create(const std::string& config_file) {
  // The process id keeps seeds running at the same time on different databases. Ids are reused, so
  // a database left by an earlier process may bear this name, hence the drop before the creation.
  const std::string name = "qe2e_agenda_" + std::to_string(::getpid());
  testing::pg_exec("DROP DATABASE IF EXISTS \"" + name + "\"");
  // PostgreSQL accepts an encoding other than that of template1 only when the copy is made from
  // template0.
  testing::pg_exec("CREATE DATABASE \"" + name + "\" ENCODING 'UTF8' TEMPLATE template0");
  testing::create_hand_booking_pec(name);
  testing::write_municipal_duration(name, 20);
  // Four weekly ranges of three professionals. Allocation 11 has two of them, on days 1 and 3, and
  // portal() publishes those same ranges by repeating the numbers 11, 1, 1 and the hours, so both
  // places must change together.
  testing::write_booking_agenda(
      name, {slot(11, 1, "ANA LIMA", 1, "UBS Centro", 1, "ENFERMEIRO DA ESTRATÉGIA DE SAÚDE DA FAMÍLIA", 1, "08:00", "12:00"),
             slot(11, 1, "ANA LIMA", 1, "UBS Centro", 1, "ENFERMEIRO DA ESTRATÉGIA DE SAÚDE DA FAMÍLIA", 3, "08:00", "12:00"),
             slot(12, 2, "BRUNO SOUZA", 2, "UBS Vila Nova", 2, "MÉDICO DA ESTRATÉGIA DE SAÚDE DA FAMÍLIA", 2, "13:00", "17:00"),
             slot(13, 3, "CARLA DIAS", 1, "UBS Centro", 3, "CIRURGIÃO-DENTISTA DA ESTRATÉGIA DE SAÚDE DA FAMÍLIA", 4,
                  "07:00", "11:00")});

  use_config(config_file);
  auto params = testing::pg_params();
  db::cursor(true, [&](db::Cursor& cur) {
    // count() is asked before the lookup, so an absent setting takes its default, such as port
    // 5432, while one present but empty is passed on as it is. A port that is not a number makes
    // std::stoi throw, which ends the program with code 1 through main().
    cur.execute("UPDATE public.rl_integrador_exemplo SET host = $1, port = $2, sslmode = 'disable', dbname = $3,"
                " username = $4, password = $5, active = TRUE WHERE descricao = 'e-SUS APS'",
                {params.count("host") ? params["host"] : "127.0.0.1", std::stoi(params.count("port") ? params["port"] : "5432"),
                 name, params.count("user") ? params["user"] : "postgres", params.count("password") ? params["password"] : ""});
    // The cross join is narrowed to one user and one client, giving one row. If either is absent
    // the statement inserts nothing and raises no error.
    cur.execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active)"
                " SELECT u.id_usuario, c.id_cliente, 'Agenda', TRUE FROM public.cd_usuarios u, public.cd_clientes c"
                " WHERE u.login = 'maria' AND c.alias = 'exemplo'");
  });
  db::fechar_pool();
  std::cout << json{{"pec", name}}.dump() << std::endl;
  return 0;
}

// Needs a published range in agenda_vaga for "_exemplo", which create() does not write. The
// literal hash "hash-e2e" is how confirmed() finds this citizen again.
int request(const std::string& config_file) {
  use_config(config_file);
  db::cursor(true, [&](db::Cursor& cur) {
    const auto citizen = cur.execute(
                                "INSERT INTO public.agenda_cidadao (base, cpf_hash, cpf_mascara, nome, dt_nascimento, sexo,"
                                " telefone) VALUES ('_exemplo', 'hash-e2e', '***.456.789-**', 'JOANA PEREIRA',"
                                " DATE '1990-05-20', 'feminino', '61988887777') RETURNING id")
                             .fetchone();
    // Takes the range with the lowest id and copies its hours whole: a range from 08:00 to 12:00
    // gives a request with those same limits. Without a range the SELECT is empty and no request
    // is added.
    cur.execute("INSERT INTO public.agenda_solicitacao (base, protocolo, id_vaga, id_cidadao, data_atendimento,"
                " hora_inicio, hora_fim, tipo, servico_nome) SELECT '_exemplo', 'AG-0001', v.id, $1,"
                " CURRENT_DATE + 7, v.hora_inicio, v.hora_fim, 'consulta', 'Enfermeiro' FROM public.agenda_vaga v"
                " WHERE v.base = '_exemplo' ORDER BY v.id LIMIT 1",
                {db::Param::from_json((*citizen)["id"])});
  });
  db::fechar_pool();
  std::cout << json{{"request", "AG-0001"}}.dump() << std::endl;
  return 0;
}

// Run it after request(), whose citizen it looks up by hash. It adds a second request, AG-0002,
// and leaves AG-0001 untouched.
int confirmed(const std::string& config_file) {
  use_config(config_file);
  // Date plus time gives the appointment's timestamp: run on 10 March, it yields 13 March at
  // 09:00, the same day as data_atendimento. LIMIT 1 cuts the product of ranges and citizens down
  // to one row.
  db::execute("INSERT INTO public.agenda_solicitacao (base, protocolo, id_vaga, id_cidadao, data_atendimento, hora_inicio,"
              " hora_fim, tipo, servico_nome, situacao, tratado_por, tratado_em, pec_agendado_id, pec_agendado_em)"
              " SELECT '_exemplo', 'AG-0002', v.id, c.id, CURRENT_DATE + 3, v.hora_inicio, v.hora_fim, 'consulta',"
              " 'Enfermeiro', 'confirmada', 'maria', NOW(), 4242, (CURRENT_DATE + 3) + TIME '09:00'"
              " FROM public.agenda_vaga v, public.agenda_cidadao c WHERE v.base = '_exemplo' AND c.cpf_hash = 'hash-e2e'"
              " ORDER BY v.id LIMIT 1");
  db::fechar_pool();
  std::cout << json{{"request", "AG-0002"}}.dump() << std::endl;
  return 0;
}

// A child of six (PEDRO PEREIRA) whose request names JOANA PEREIRA as the
// guardian, found in the PEC.
int minor(const std::string& config_file) {
  use_config(config_file);
  db::cursor(true, [&](db::Cursor& cur) {
    // The birth date is counted back from today, so the child is exactly six whenever the seed
    // runs: on 2026-03-10 it is 2020-03-10.
    const auto child = cur.execute(
                              "INSERT INTO public.agenda_cidadao (base, cpf_hash, cpf_mascara, nome, dt_nascimento,"
                              " sexo, telefone) VALUES ('_exemplo', 'hash-e2e-filho', '***.111.222-**', 'PEDRO PEREIRA',"
                              " CURRENT_DATE - INTERVAL '6 years', 'masculino', '6133334444') RETURNING id")
                           .fetchone();
    // The guardian is written as literals on the request itself, with the same hash, mask,
    // telephone and birth date that request() gives JOANA PEREIRA. Her own citizen row is not
    // looked up, so this command does not depend on request().
    cur.execute("INSERT INTO public.agenda_solicitacao (base, protocolo, id_vaga, id_cidadao, data_atendimento,"
                " hora_inicio, hora_fim, tipo, servico_nome, responsavel_nome, responsavel_cpf_hash,"
                " responsavel_cpf_mascara, responsavel_telefone, responsavel_dt_nascimento, responsavel_conferido_pec)"
                " SELECT '_exemplo', 'AG-0003', v.id, $1, CURRENT_DATE + 7, v.hora_inicio, v.hora_fim, 'consulta',"
                " 'Enfermeiro', 'JOANA PEREIRA', 'hash-e2e', '***.456.789-**', '61988887777', DATE '1990-05-20', TRUE"
                " FROM public.agenda_vaga v WHERE v.base = '_exemplo' ORDER BY v.id LIMIT 1",
                {db::Param::from_json((*child)["id"])});
  });
  db::fechar_pool();
  std::cout << json{{"request", "AG-0003"}}.dump() << std::endl;
  return 0;
}

// The citizens' side: a registered citizen in the PEC, the nurse's two
// ranges published for the next weeks with one consultation, and the link.
int portal(const std::string& config_file, const std::string& pec_name) {
  // Adds the citizen tables before the citizen is written. Both steps go to the PEC named on the
  // command line, while the rest goes to the database of the configuration file.
  testing::add_booking_citizen_tables(pec_name);
  testing::PecCitizen joana;
  // A number with valid check digits: the sums 295 and 347 leave 9 and 6 when divided by 11,
  // giving 2 and 5.
  joana.cpf = "52998224725";
  joana.nascimento = "1990-05-20";
  joana.nome = "JOANA PEREIRA";
  joana.sexo = "FEMININO";
  testing::write_pec_citizen(pec_name, joana);
  use_config(config_file);
  const char* token = "e2eportal7";
  db::cursor(true, [&](db::Cursor& cur) {
    // Ranges that already exist are kept as they are. A skipped row would return no id, so the
    // statements below find the ranges by base and allocation instead.
    cur.execute("INSERT INTO public.agenda_vaga (base, pec_lotacao, pec_profissional_id, pec_unidade_id, profissional,"
                " unidade, cbo, dia_semana, hora_inicio, hora_fim) VALUES"
                " ('_exemplo', 11, 1, 1, 'ANA LIMA', 'UBS Centro', 'ENFERMEIRO', 1, '08:00', '12:00'),"
                " ('_exemplo', 11, 1, 1, 'ANA LIMA', 'UBS Centro', 'ENFERMEIRO', 3, '08:00', '12:00')"
                " ON CONFLICT DO NOTHING");
    cur.execute("INSERT INTO public.agenda_servico (base, tipo, nome, descricao) VALUES ('_exemplo', 'consulta',"
                " 'Consulta de enfermagem', 'Atendimento com enfermeiro.')");
    // Opens one period for each range of allocation 11, starting today with 3 places. With only
    // the two ranges above, that makes two periods.
    cur.execute("INSERT INTO public.agenda_vaga_periodo (base, id_vaga, inicio, vagas) SELECT '_exemplo', id,"
                " CURRENT_DATE, 3 FROM public.agenda_vaga WHERE base = '_exemplo' AND pec_lotacao = 11");
    // Must follow the inserts of the service and the periods, since it pairs them by reading both
    // tables: two periods and one service give two rows.
    cur.execute("INSERT INTO public.agenda_periodo_servico (base, id_periodo, id_servico) SELECT '_exemplo', p.id, s.id"
                " FROM public.agenda_vaga_periodo p, public.agenda_servico s WHERE p.base = '_exemplo'"
                " AND s.base = '_exemplo' AND s.nome = 'Consulta de enfermagem'");
    cur.execute("INSERT INTO public.agenda_link (base, token) VALUES ('_exemplo', $1)", {token});
  });
  db::fechar_pool();
  std::cout << json{{"token", token}}.dump() << std::endl;
  return 0;
}

}  // namespace

// Each option is matched together with its exact argument count, and a single argument is taken as
// the configuration file for create(). Exit code 0 means done, 1 an exception and 2 a call that
// fits no form.
int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::string(argv[1]) == "--drop") {
      // FORCE ends sessions still open on the database, which would otherwise make the drop fail.
      // IF EXISTS lets the command be repeated, and no configuration file is needed.
      testing::pg_exec("DROP DATABASE IF EXISTS \"" + std::string(argv[2]) + "\" WITH (FORCE)");
      return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--request") return request(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--confirmed") return confirmed(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--minor") return minor(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "--portal") return portal(argv[2], argv[3]);
    if (argc == 2) return create(argv[1]);
    std::cerr << "uso: booking_e2e_seed <variaveis.json> | --drop <nome>\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "booking_e2e_seed: " << e.what() << "\n";
    return 1;
  }
}
