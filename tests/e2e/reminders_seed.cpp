// Adds to a database prepared by web_e2e_seed what the reminder panel shows,
// then serves a SISREG search stand-in on loopback until its standard input
// closes: the seeded client moved to the municipality of a hand-made PEC
// (IBGE 3550308) with its messaging integration (SISREG pointing at the
// stand-in, e-SUS at the PEC, WhatsApp on), the ordinary user granted the
// panel, a second client, 2,505 SISREG bookings from 2026-12-21 08:00 one a
// minute, three PEC appointments for tomorrow and the day after, sent
// messages of 2026-12-22, an older reminder of booking 100010 announced at
// another time, and the client's own PEC connection row pointed at the PEC
// with its two units in the unit dimension. Prints {"sisreg_url", "pec"} as
// one JSON line.
//
//   web_e2e_reminders_seed <configuration file>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "messaging/runtime/runtime.hpp"
#include "setup/install.hpp"
#include "support/pec_schema.hpp"
#include "support/pg_test.hpp"
#include "support/sisreg_fake.hpp"
#include "support/synthetic_reminders.hpp"

using namespace quorvel;
using json = nlohmann::ordered_json;

namespace {

std::vector<testing::SisregDoc> bookings() {
  std::vector<testing::SisregDoc> docs;
  const long long start = testing::SisregFake::ms_of(2026, 12, 21, 8);
  for (int k = 0; k < 2505; ++k) {
    testing::SisregDoc d;
    d.id = "r" + std::to_string(k);
    d.at_ms = start + k * 60000LL;
    d.codigo_marcacao = 5000 + k;
    d.source = {{"codigo_solicitacao", std::to_string(100000 + k)},
                {"no_usuario", k == 0 ? "<b>Paciente</b> Um" : "Paciente " + std::to_string(k)},
                {"cns_usuario", std::to_string(700000000100000LL + k)},
                {"telefone", "61988887777"},
                {"codigo_unidade_executante", "2345678"},
                {"nome_unidade_executante", "UBS Centro"},
                {"nome_profissional_executante", "Jose da Silva"},
                {"status_solicitacao", "SOLICITAO / AUTORIZADA / REGULADOR"},
                {"codigo_municipio", "3550308"}};
    docs.push_back(std::move(d));
  }
  return docs;
}

void seed(const std::string& sisreg_url, const std::string& pec) {
  auto p = testing::pg_params();
  const std::string esus_url = "jdbc:postgresql://" + (p.count("host") ? p["host"] : std::string("127.0.0.1")) + ":" +
                               (p.count("port") ? p["port"] : std::string("5432")) + "/" + pec + "?sslmode=disable";
  db::execute("UPDATE public.cd_clientes SET co_ibge = '3550308' WHERE alias = 'exemplo'");
  db::execute("INSERT INTO public.cd_clientes (nome, alias, base, info, ativo, co_ibge, populacao_ibge) VALUES "
              "('Outra Cidade', 'outra', 'outra', 'talvane', TRUE, '5300108', 1000)");
  {
    db::SchemaMigrationScope scope;
    db::cursor(true, [](db::Cursor& cur) { setup::_ensure_client_core_tables(cur, "outra"); });
  }
  db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) SELECT u.id_usuario, "
              "c.id_cliente, $1, TRUE FROM public.cd_usuarios u, public.cd_clientes c WHERE u.login = 'maria' AND "
              "c.alias = 'exemplo'",
              {common::page_key(std::string_view("Agenda e-SUS SISREG"))});
  db::execute("INSERT INTO public.wpp_integrations (name, active, whatsapp_active, sisreg_active, sisreg_url, "
              "sisreg_authorization, esus_active, esus_url, esus_user, esus_password) VALUES ('Município de Exemplo', "
              "TRUE, TRUE, TRUE, $1, $2, TRUE, $3, $4, $5) ON CONFLICT (name) DO UPDATE SET whatsapp_active = TRUE, "
              "sisreg_active = TRUE, sisreg_url = EXCLUDED.sisreg_url, sisreg_authorization = "
              "EXCLUDED.sisreg_authorization, esus_active = TRUE, esus_url = EXCLUDED.esus_url, esus_user = "
              "EXCLUDED.esus_user, esus_password = EXCLUDED.esus_password",
              {sisreg_url, messaging::seal_credential("Basic c2VncmVkby1zaXNyZWc="), esus_url,
               p.count("user") ? p["user"] : std::string("postgres"),
               messaging::seal_credential(p.count("password") ? p["password"] : std::string())});
  // Twelve reminders and one survey message of the month: the consumption
  // list takes two pages of ten. Reminders past the third belong to no
  // booking of the SISREG stand-in.
  for (int k = 0; k < 13; ++k) {
    db::execute("INSERT INTO public.wpp_sent_messages (integration_name, service_type, status_code, created_at, "
                "agenda_id, telefone, mensagem) VALUES ('Município de Exemplo', $1, 200, TIMESTAMP '2026-12-22 "
                "10:00:00' + $2 * INTERVAL '1 hour', $3, '5561988887777', 'Template: lembrete | Paciente: P')",
                {k == 2 ? "Pesquisa Satisfacao" : "SISREG", k, std::to_string(k < 3 ? 100000 + k : 900000 + k)});
  }
  // Announced for 07:00 while booking 100010 is at 08:10; sent before the
  // period, so the consumption of the period does not count it.
  db::execute("INSERT INTO public.wpp_sent_messages (integration_name, service_type, status_code, created_at, "
              "agenda_id, data_agenda, hora_agenda, telefone, mensagem) VALUES ('Município de Exemplo', 'SISREG', 200, "
              "TIMESTAMP '2026-11-30 10:00:00', '100010', '21/12/2026', '07:00', '5561988887777', "
              "'Template: lembrete | Paciente: P')");
  testing::create_hand_reminder_pec(pec);
  testing::pg_exec(testing::pec_reference_ddl({"tb_dim_unidade_saude"}, false), pec);
  testing::pg_exec("INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes, no_unidade_saude) VALUES "
                   "(1, '2345678', 'UBS Centro'), (2, '7654321', 'UBS Longe')",
                   pec);
  db::execute("UPDATE public.rl_integrador_exemplo SET host = $1, port = $2, sslmode = 'disable', dbname = $3, "
              "username = $4, password = $5, active = TRUE WHERE descricao = 'e-SUS APS'",
              {p.count("host") ? p["host"] : std::string("127.0.0.1"),
               std::stoi(p.count("port") ? p["port"] : std::string("5432")), pec,
               p.count("user") ? p["user"] : std::string("postgres"),
               // The test server trusts loopback; the settings still need a password.
               p.count("password") && !p["password"].empty() ? p["password"] : std::string("nao-usada")});
  testing::write_reminder_appointment(pec, {.created_days_ago = 1, .in_days = 1, .hora = "09:00"});
  testing::write_reminder_appointment(pec, {.lotacao = 12, .created_days_ago = 2, .in_days = 2, .hora = "10:30",
                                            .citizen = "joao <i>pereira</i>"});
  testing::write_reminder_appointment(pec, {.created_days_ago = 0, .in_days = 0});  // booked today: not listed
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "uso: web_e2e_reminders_seed <arquivo de configuracao>\n";
    return 2;
  }
  try {
    config::Paths paths = config::paths();
    paths.db_config_path = argv[1];
    config::override_paths(paths);
    testing::SisregFake fake;
    fake.set_docs(bookings());
    testing::TempDatabase pec("qe2epec");
    seed(fake.url(), pec.name());
    db::fechar_pool();
    std::cout << json{{"sisreg_url", fake.url()}, {"pec", pec.name()}}.dump() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
