/*
 * Runs the e-SUS detection against real PostgreSQL databases: it reads upcoming appointments from
 * a PEC, applies the status, professional and phone checks, and queues one message for each event
 * that passes. The fixture provides a temporary PEC and an integration that points to it. The
 * tests compare the returned counters with the rows in wpp_message_queue, so a message counted but
 * not stored, or stored twice, is noticed. Rows can also be handed in directly, and tasks
 * collected in a list instead of the queue.
 */
#include "messaging/sources/esus_detection.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "messaging/rules/send_lists.hpp"
#include "messaging/rules/status_rules.hpp"
#include "messaging/runtime/runtime.hpp"
#include "pec/pool.hpp"
#include "settings/store.hpp"
#include "support/messaging_world.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_municipality.hpp"
#include "support/synthetic_reminders.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
namespace qt = quorvel::testing;
using json = nlohmann::ordered_json;

namespace {

// The base SetUp must run first, because the tables and the integration made here build on its
// world. i is shared with the code under test, so a test that needs other settings either changes
// it before the run or copies it.
class EsusRun : public qt::MessagingWorld {
protected:
  void SetUp() override {
    MessagingWorld::SetUp();
    {
      // The scope object covers just these two calls and ends with the block, before the PEC is
      // created.
      db::SchemaMigrationScope scope;
      quorvel::settings::ensure_config_table();
      db::detail::_prepare_esus_conexao_schema();
    }
    pec = std::make_unique<qt::TempDatabase>("qpecrem");
    qt::create_hand_reminder_pec(pec->name());
    auto p = qt::pg_params();
    i = integration("cidade", "3550308");
    i->client_base = "cidade";
    i->esus_active = true;
    i->esus_url = "jdbc:postgresql://" + p["host"] + ":" + p["port"] + "/" + pec->name() + "?sslmode=disable";
    i->esus_user = p["user"];
    i->esus_password = p.count("password") ? p["password"] : "";
  }
  void TearDown() override {
    // Pooled PEC connections are closed before the database is dropped, since PostgreSQL normally
    // refuses to drop one that still has sessions.
    quorvel::pec::fechar_tudo();
    pec.reset();
    MessagingWorld::TearDown();
  }
  long long appointment(const qt::ReminderAppointment& a) { return qt::write_reminder_appointment(pec->name(), a); }
  std::unique_ptr<qt::TempDatabase> pec;
  std::shared_ptr<wr::Integration> i;
};

json counters(const json& totals) {
  // Works on a copy and leaves only the numbers. ordered_json objects compare equal only when
  // their keys are also in the same order, so the expected list below must follow the order of the
  // totals.
  json c = totals;
  c.erase("name");
  return c;
}

TEST_F(EsusRun, HandMadeDayQueuesEachEventOnce) {
  // Created today for tomorrow: creation, edit and cancellation.
  const long long a = appointment({.events = {"Agendamento criado", "EDICAO DO AGENDAMENTO",
                                              "CANCELAMENTO DE AGENDAMENTO"}});
  appointment({.created_days_ago = 3});                                // before the lookback
  appointment({.created_days_ago = 2, .hora = "10:30"});               // first day of the lookback
  appointment({.in_days = 0});                                         // for today
  appointment({.lotacao = 20});                                        // unit of another municipality
  appointment({.lotacao = 12});                                        // allocation without a team
  appointment({.phone = std::nullopt});                                // no phone
  // This professional is not on the list either, yet the row is counted as ignored: the status
  // rule is applied before the professional check.
  appointment({.lotacao = 11, .events = {"Agendamento confirmado"}});  // ignored by a rule
  appointment({.lotacao = 11});                                        // professional not listed
  appointment({.hora = "14:00", .observacao = "Traga  os exames\nanteriores", .finished_attendance = true});
  wr::save_custom_agenda_status_rule("cidade", "esus", "Agendamento confirmado", "ignore");
  // Once one professional is listed for the client, the others are blocked.
  wr::save_agenda_professional_rule({"cidade", "esus", "123.456.789-09", "Ana Maria Souza"});
  db::execute("INSERT INTO public.wpp_unit_settings (integration_name, nu_cnes, unit_name, maps_token) "
              "VALUES ('', '2345678', 'UBS Centro', 'https://maps.app.goo.gl/AbC123?g=1')");

  const json first = wr::_detect_esus_integration(i);
  // Found counts events, not appointments: 3 from the first one, then 1 each for the first
  // lookback day, the missing phone, the ignored status, the unlisted professional and the 14:00
  // one make 8. The other four never get that far. Of the 8, 5 are queued, and 1 + 1 + 1 account
  // for the rest.
  EXPECT_EQ(counters(first), (json{{"found", 8}, {"queued", 5}, {"already_notified", 0}, {"without_phone", 1},
                                   {"unit_blocked", 0}, {"professional_blocked", 1}, {"ignored", 1}}))
      << first.dump();
  EXPECT_EQ(queue_rows("service_type = 'e-SUS' AND status = 'pending'"), 5);

  auto rows = db::fetch_all(
      "SELECT evento, telefone, template_params FROM public.wpp_message_queue WHERE agenda_id = $1 ORDER BY id",
      {std::to_string(a)});
  ASSERT_EQ(rows.size(), 3u);
  const json p = rows[0]["template_params"];
  EXPECT_EQ(p["paciente"], "MARIA DE SOUZA");
  EXPECT_EQ(p["hora"], "08:00");
  EXPECT_EQ(p["unidade"], "UBS Centro");
  EXPECT_EQ(p["endereco"], "Rua das Flores, 100, Centro, 01001000");
  EXPECT_EQ(p["profissional"], "Ana Maria Souza | MEDICO DA ESTRATEGIA | Equipe Azul");
  EXPECT_EQ(p["cidade"], "São Paulo");
  EXPECT_EQ(p["uf"], "SP");
  // Only the last part of the stored map link is kept, without its query.
  EXPECT_EQ(p["maps_token"], "AbC123");
  EXPECT_EQ(p["site_link_token"], "more-info");
  // This appointment has no note, so the default text is used. The 14:00 one has a note, which
  // replaces it with line breaks and double spaces reduced to single spaces.
  EXPECT_EQ(p["custom_message"], "Lembre-se de levar seus documentos e chegar com 15 min de antecedencia.");
  EXPECT_EQ(p["_rule_cpf"], "12345678909");
  EXPECT_EQ(p["_rule_nu_cnes"], "2345678");
  std::vector<std::string> types;
  // Ordering by id keeps the order of queuing, so this also checks that the events go out in the
  // order they happened.
  for (const auto& r : rows) types.push_back(r["template_params"]["_event_type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"appointment", "edit", "cancellation"}));
  EXPECT_EQ(rows[0]["telefone"], "61999990001");
  auto note = db::fetch_one("SELECT template_params FROM public.wpp_message_queue WHERE template_params->>'hora' = "
                            "'14:00'");
  ASSERT_TRUE(note);
  EXPECT_EQ((*note)["template_params"]["custom_message"], "Traga os exames anteriores");

  // The next run finds the same events waiting in the queue.
  const json second = wr::_detect_esus_integration(i);
  // The five pending messages are recognised. The one without a phone was never queued, so it is
  // counted again on each run.
  EXPECT_EQ(second["queued"], 0);
  EXPECT_EQ(second["already_notified"], 5);
  EXPECT_EQ(second["without_phone"], 1);
  EXPECT_EQ(queue_rows(), 5);
}

TEST_F(EsusRun, SkipsRowsGivenAndFailures) {
  auto no_ibge = integration("x", "");
  no_ibge->esus_url = i->esus_url;
  no_ibge->esus_user = i->esus_user;
  EXPECT_EQ(wr::_detect_esus_integration(no_ibge)["reason"], "client_ibge_missing");
  // The code is present this time and the user is left unset, so the second check is reached.
  auto no_user = integration("x", "3550308");
  no_user->esus_url = i->esus_url;
  EXPECT_EQ(wr::_detect_esus_integration(no_user)["reason"], "esus_credentials_incomplete");
  // Rows handed in are processed without a PEC session; a task list keeps them.
  std::vector<wr::MessageTask> sink;
  wr::EsusDetectOptions o;
  o.agenda_rows = std::vector<json>{};
  EXPECT_EQ(wr::_detect_esus_integration(i, o)["found"], 0);
  // A row with only four columns is enough. The phone is trimmed and the name put in upper case
  // with its accent kept.
  o.agenda_rows = std::vector<json>{{{"co_seq_agendado", 7}, {"ds_tipo_atendimento", "Agendamento criado"},
                                     {"telefone", " 61988887777 "}, {"no_cidadao", "joão"}}};
  o.task_sink = &sink;
  // With a task list set, queued counts the tasks put there, while the table stays empty as
  // checked below.
  EXPECT_EQ(wr::_detect_esus_integration(i, o)["queued"], 1);
  ASSERT_EQ(sink.size(), 1u);
  EXPECT_EQ(sink[0].telefone, "61988887777");
  EXPECT_EQ(sink[0].template_params["paciente"], "JOÃO");
  EXPECT_EQ(sink[0].service_type, "e-SUS");
  EXPECT_EQ(queue_rows(), 0);
  // A PEC that cannot be read ends the integration with its error.
  auto broken = *i;
  broken.esus_url = "jdbc:postgresql://127.0.0.1:1/nada?sslmode=disable";
  const json r = wr::_detect_esus_integration(std::make_shared<wr::Integration>(broken));
  EXPECT_TRUE(r.contains("error"));
  EXPECT_EQ(r["found"], 0);
}

TEST_F(EsusRun, SyntheticMunicipalityUpcomingAppointments) {
  qt::TempDatabase town("qpecsyn");
  qt::SyntheticOptions o;
  o.end_date = "2025-08-31";  // the figures below are of this history
  o.pessoas = 300;
  qt::generate_synthetic_municipality(town.name(), o);
  ASSERT_EQ(qt::add_synthetic_reminder_appointments(town.name(), 12), 12);
  auto p = qt::pg_params();
  // Only the URL changes: the municipality code of the fixture still applies, and the twelve added
  // appointments match it.
  i->esus_url = "jdbc:postgresql://" + p["host"] + ":" + p["port"] + "/" + town.name() + "?sslmode=disable";
  const json r = wr::_detect_esus_integration(i);
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["found"], 12);
  EXPECT_EQ(r["queued"], 12);
  EXPECT_EQ(queue_rows("service_type = 'e-SUS'"), 12);
}

}  // namespace
