/*
 * Sets ensure_database, which only accepts or refuses the installed schema, against
 * initialize_database, which builds, upgrades, repairs and seeds it inside a SchemaMigrationScope.
 * The database tests each open an OwnDatabase first, and the helpers read rows straight from it,
 * so results are judged by what is stored. Outside a scope the recorded schema version decides:
 * set_schema_version must run before ensure_database or webhook_verify_token succeeds. The last
 * test needs no database and looks at token generation alone.
 */
#include "messaging/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "messaging/runtime/routes.hpp"
#include "support/ddl_probe.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
namespace ddl = quorvel::testing::ddl;

namespace {

const std::vector<std::string> kTables = {
    "wpp_runtime_settings", "wpp_webhook_events", "wpp_sent_messages", "wpp_agenda_notified",
    "wpp_message_queue", "wpp_unit_settings", "wpp_sisreg_status", "wpp_integrations",
    "wpp_satisfaction_surveys", "wpp_satisfaction_events", "wpp_satisfaction_sync_state",
    "wpp_satisfaction_responses", "wpp_runtime_status", "wpp_agenda_status_rules", "wpp_agenda_unit_rules",
    "wpp_agenda_professional_rules", "wpp_satisfaction_unit_rules", "wpp_satisfaction_professional_rules",
};

std::string token() {
  auto r = db::fetch_one("SELECT value FROM public.wpp_runtime_settings WHERE key = $1",
                         {wr::WEBHOOK_VERIFY_TOKEN_KEY});
  return r ? (*r)["value"].get<std::string>() : "<none>";
}

std::string sent(const std::string& column, int id) {
  auto r = db::fetch_one("SELECT COALESCE(" + column + ", '<null>') AS v FROM public.wpp_sent_messages WHERE id = $1",
                         {id});
  return r ? (*r)["v"].get<std::string>() : "<none>";
}

TEST(WhatsAppRuntimeDdl, OutsideTheScopeOnlyChecksTheSchema) {
  quorvel::testing::OwnDatabase own("qwppg");
  wr::WhatsAppRuntime rt;
  EXPECT_THROW(rt.ensure_database(), std::runtime_error);
  EXPECT_FALSE(rt.database_ready());
  for (const auto& t : kTables) EXPECT_FALSE(ddl::exists(t)) << t;
  own.set_schema_version();
  // The recorded version alone satisfies the check: no table exists at this point, and the call
  // neither fails nor creates one.
  rt.ensure_database();
  EXPECT_TRUE(rt.database_ready());
  for (const auto& t : kTables) EXPECT_FALSE(ddl::exists(t)) << t;
}

// The verification token is read only once the installed schema is current:
// with the tables made but the schema version not recorded the read is
// refused, and no token is handed out.
TEST(WhatsAppRuntimeDdl, VerifyTokenNeedsACurrentSchema) {
  quorvel::testing::OwnDatabase own("qwppv");
  {
    db::SchemaMigrationScope scope;
    wr::WhatsAppRuntime rt;
    rt.initialize_database();
  }
  const std::string stored = token();
  EXPECT_EQ(stored.size(), 43u);
  EXPECT_THROW(wr::webhook_verify_token(), std::runtime_error);
  own.set_schema_version();
  EXPECT_EQ(wr::webhook_verify_token(), stored);
}

// Inside the migration scope: every messaging table, the token, the SISREG
// catalogue and the default rules; an old events table is upgraded, old
// history rows are repaired on the next run, and a second run keeps the token.
TEST(WhatsAppRuntimeDdl, InitializeCreatesUpgradesRepairsAndSeeds) {
  quorvel::testing::OwnDatabase own("qwpp");
  // The old shape lacks source_type and source_id. The row inserted before the first run must come
  // out of the upgrade with 'atendimento' and 0, so existing data has to be filled too.
  own.exec("CREATE TABLE public.wpp_satisfaction_events (id BIGSERIAL PRIMARY KEY, integration_name TEXT NOT NULL, "
           "event_id TEXT NOT NULL)");
  own.exec("INSERT INTO public.wpp_satisfaction_events (integration_name, event_id) VALUES ('x', 'e1')");
  db::SchemaMigrationScope scope;
  wr::WhatsAppRuntime rt;
  rt.initialize_database();
  EXPECT_TRUE(rt.database_ready());
  for (const auto& t : kTables) EXPECT_TRUE(ddl::exists(t)) << t;

  const std::string first_token = token();
  EXPECT_TRUE(std::regex_match(first_token, std::regex("^[A-Za-z0-9_-]{43}$"))) << first_token;
  EXPECT_EQ(ddl::count("SELECT COUNT(*) AS n FROM public.wpp_sisreg_status"), 20);
  EXPECT_EQ(ddl::count("SELECT COUNT(*) AS n FROM public.wpp_sisreg_status WHERE status = "
                       "'AGENDAMENTO / PENDENTE CONFIRMAO / EXECUTANTE' AND sigla = 'AGE/PEN/EXEC'"),
            1);
  EXPECT_EQ(ddl::count("SELECT COUNT(*) AS n FROM public.wpp_agenda_status_rules WHERE is_default AND active "
                       "AND integration_name = ''"),
            5);
  EXPECT_EQ(ddl::count("SELECT COUNT(*) AS n FROM public.wpp_satisfaction_events WHERE source_type = "
                       "'atendimento' AND source_id = 0"),
            1);

  // Spot checks of shapes other code depends on.
  const auto queue = ddl::columns("wpp_message_queue");
  EXPECT_EQ(queue.size(), 22u);
  EXPECT_EQ(queue.at("agenda_aliases").type, "ARRAY");
  EXPECT_EQ(queue.at("queued_at").type, "timestamp without time zone");
  // PostgreSQL prints an IN list in an index predicate as = ANY, so the text searched for is the
  // server's rendering, not necessarily the wording of the DDL.
  EXPECT_NE(ddl::index_def("idx_wpp_message_queue_active_unique").find("WHERE (status = ANY"), std::string::npos);
  EXPECT_NE(ddl::index_def("idx_wpp_message_queue_agenda_aliases").find("USING gin"), std::string::npos);
  EXPECT_EQ(ddl::columns("wpp_sent_messages").size(), 16u);
  EXPECT_EQ(ddl::columns("wpp_integrations").size(), 20u);
  EXPECT_EQ(ddl::columns("wpp_satisfaction_surveys").size(), 30u);
  EXPECT_EQ(ddl::columns("wpp_agenda_unit_rules").size(), 10u);
  EXPECT_EQ(ddl::columns("wpp_satisfaction_professional_rules").size(), 9u);

  // Old history rows, repaired by the next run.
  db::execute("INSERT INTO public.wpp_agenda_notified (integration_name, agenda_id, evento, created_at) VALUES "
              "('c', 'a1', 'OLD', NOW() - INTERVAL '1 day'), ('c', 'a1', 'NEW', NOW())");
  // Row 101 has every field to fill, while 104 has text that matches no template and an event
  // already set. The doubled backslash reaches PostgreSQL as \n, which the E'' string turns into a
  // real line break before "Paciente:".
  db::execute(
      "INSERT INTO public.wpp_sent_messages (id, integration_name, agenda_id, mensagem, paciente, template_name, "
      "evento) VALUES "
      "(101, 'c', 'a1', E'CONSULTA marcada\\nPaciente:   Maria Silva | hora', NULL, '', NULL), "
      "(102, 'c', NULL, 'ALTERACAO NA CONSULTA paciente: x', '', NULL, ''), "
      "(103, 'c', 'a2', 'Pesquisa de Satisfa\u00e7\u00e3o', 'Ana', NULL, 'X'), "
      "(104, 'c', 'a1', 'Outro texto', 'Bia', '', 'KEEP')");
  // Old rows take the phone number id of the integration that sent them; a
  // row that has one keeps it, and so does a row whose integration has none.
  db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_phone_number_id) VALUES ('c', ' PNC '), "
              "('d', ''), ('e', NULL)");
  db::execute("INSERT INTO public.wpp_sent_messages (id, integration_name, phone_number_id) VALUES "
              "(105, 'c', 'PN-ANTES'), (106, 'd', NULL), (107, 'e', NULL), (108, 'outra', NULL)");
  rt.initialize_database();
  // ' PNC ' must arrive trimmed. An empty id counts as none (106), and 108 names an integration
  // that has no row at all.
  for (const auto& [id, phone] : std::vector<std::pair<int, std::string>>{
           {101, "PNC"}, {104, "PNC"}, {105, "PN-ANTES"}, {106, "<null>"}, {107, "<null>"}, {108, "<null>"}})
    EXPECT_EQ(sent("phone_number_id", id), phone) << id;
  // The name runs from after "Paciente:" up to the "|": the three leading spaces go, the one
  // before the bar stays.
  EXPECT_EQ(sent("paciente", 101), "Maria Silva ");
  EXPECT_EQ(sent("paciente", 102), "<null>");  // the word only in lower case
  EXPECT_EQ(sent("template_name", 101), "esus_notify_consulta");
  // Row 102 contains both ALTERACAO and CONSULTA, so the alteration has to win over the word that
  // decides row 101.
  EXPECT_EQ(sent("template_name", 102), "esus_notify_edicao");
  EXPECT_EQ(sent("template_name", 103), "pesquisa_de_satisfacao");
  EXPECT_EQ(sent("template_name", 104), "");
  // Agenda a1 has two notified events, and the newer one fills the NULL. Row 104 shares a1 but
  // keeps its own event.
  EXPECT_EQ(sent("evento", 101), "NEW");
  EXPECT_EQ(sent("evento", 102), "");     // no appointment id: never matched
  EXPECT_EQ(sent("evento", 104), "KEEP");

  EXPECT_EQ(token(), first_token);
  EXPECT_EQ(ddl::count("SELECT COUNT(*) AS n FROM public.wpp_sisreg_status"), 20);
  EXPECT_EQ(ddl::count("SELECT COUNT(*) AS n FROM public.wpp_agenda_status_rules"), 5);
}

TEST(WhatsAppRuntimeDdl, VerifyTokensAreRandomUrlSafeText) {
  const std::string a = wr::detail::_new_webhook_verify_token();
  const std::string b = wr::detail::_new_webhook_verify_token();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex("^[A-Za-z0-9_-]+$")));
}

}  // namespace
