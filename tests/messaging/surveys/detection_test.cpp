/*
 * Runs survey detection from a hand-made PEC database through to the events, surveys and queue
 * rows it leaves. A run reads attendances and community agent visits above a stored position for
 * each source, writes an event for a record it takes, and queues a survey where the rules, date
 * and phone allow it. It then reads the PEC again for events that lack details. The positions join
 * one run to the next, so several tests run detection twice and check what the second run reads.
 * The settings belong to the shared runtime and are put back after each test.
 */
#include "messaging/surveys/detection.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/surveys/event_sync.hpp"
#include "pec/settings.hpp"
#include "settings/store.hpp"
#include "support/survey_world.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
namespace qt = quorvel::testing;
using json = nlohmann::ordered_json;

namespace {

// Keeps a copy of the runtime's settings, because tests here change the batch size and the queue
// threshold in place and a later test would otherwise inherit them.
class SurveyDetection : public qt::SurveyWorld {
protected:
  void SetUp() override {
    SurveyWorld::SetUp();
    saved = wr::runtime().config();
  }
  void TearDown() override {
    wr::runtime().config() = saved;
    SurveyWorld::TearDown();
  }
  // Takes its argument by value, so the caller's totals keep their name. What remains can be
  // compared with zero() as a whole, and an unexpected key such as error makes the comparison
  // fail.
  static json counters(json totals) {
    totals.erase("name");
    return totals;
  }
  // The totals of a run that did nothing. ordered_json compares objects as sequences, so the keys
  // have to stand here in the order in which the run writes them.
  static json zero() {
    json t = json::object();
    for (const char* key : {"found", "events_synced", "atendimentos_found", "agent_visits_found", "queued", "retried",
                            "recovered_pending", "already_exists", "past_attendance", "without_phone", "unit_blocked",
                            "professional_blocked", "rule_check_unavailable", "details_backfilled"}) {
      t[key] = 0;
    }
    return t;
  }
  // Gives a null json when the source has no row yet. The columns are selected in the order the
  // tests write them in their expected objects, since the comparison depends on it.
  static json position(const std::string& source) {
    auto r = db::fetch_one("SELECT last_id, status, message FROM public.wpp_satisfaction_sync_state "
                           "WHERE integration_name = 'cidade' AND source_type = $1",
                           {source});
    return r ? *r : json();
  }
  // The id is the event's own: the bare number for an attendance, and the number behind
  // VISITA_ACS: for a visit.
  static json event(const std::string& id) {
    auto r = db::fetch_one("SELECT * FROM public.wpp_satisfaction_events WHERE event_id = $1", {id});
    return r ? *r : json();
  }
  wr::Settings saved;
};

// Each record below differs from the default in what its note says, so the counters can be traced
// back to single records. The second half runs detection again over the same data.
TEST_F(SurveyDetection, HandMadePecBecomesEventsAndSurveys) {
  const long long a1 = attendance();                                      // read, queued
  attendance({.st_registro_tardio = 1});                                  // late registration: never read
  attendance({.unidade = 2});                                             // unit of another municipality
  attendance({.st_atend = 3, .ended = false});                            // still in attendance
  const long long a5 = attendance({.lotacao = 11, .st_atend = 5, .ended = false});  // "CASO CONCLUIDO"
  attendance({.days_ago = 200});                                          // before the first-run window
  const long long a7 = attendance({.days_ago = 180});                     // first day of the window
  attendance({.phone = std::nullopt});                                    // read, no phone
  const long long a9 = attendance({.lotacao = 0, .responsavel = 11});     // only a responsible professional
  const long long v1 = visit();                                           // read, queued
  visit({.dim_cbo = 2});                                                  // not a community agent
  visit({.desfecho = 2});                                                 // refused visit
  const long long v4 = visit({.desfecho = 0});                            // no outcome: read
  visit({.dim_unidade = 2});                                              // unit of another municipality
  // With equal numbers in both sources, an event id without a prefix would make the visit
  // overwrite the attendance.
  ASSERT_EQ(a1, v1);  // the same numeric id in both sources

  // Five attendances are read (a1, a5, a7, the one without a phone, a9) and two visits (v1, v4),
  // which makes 7. Of these, a7 counts as past and one has no phone, which leaves 5 queued.
  json expected = zero();
  expected["found"] = 7;
  expected["events_synced"] = 7;
  expected["atendimentos_found"] = 5;
  expected["agent_visits_found"] = 2;
  expected["queued"] = 5;
  expected["past_attendance"] = 1;
  expected["without_phone"] = 1;
  // The events and survey rows of a5 (no team) and a9 (no attending
  // professional) still miss details after the PEC was read again.
  expected["details_backfilled"] = 4;
  const json first = wr::_detect_satisfaction_integration(i);
  EXPECT_EQ(first["name"], "cidade");
  EXPECT_EQ(counters(first), expected) << first.dump();

  // The position is the last record read, not the last one present: a visit of another
  // municipality was added after v4, yet the visits stop at v4.
  EXPECT_EQ(position("atendimento"), (json{{"last_id", a9}, {"status", "success"}, {"message", "5 registros sincronizados"}}));
  EXPECT_EQ(position("visita_acs"), (json{{"last_id", v4}, {"status", "success"}, {"message", "2 registros sincronizados"}}));
  // Events outnumber surveys by two, because the past attendance and the one without a phone still
  // leave an event.
  EXPECT_EQ(count("wpp_satisfaction_events"), 7);
  EXPECT_EQ(count("wpp_satisfaction_surveys", "status = 'pending'"), 5);
  EXPECT_EQ(queue_rows("survey_id IS NOT NULL AND status = 'pending'"), 5);

  const json e1 = event(std::to_string(a1));
  EXPECT_EQ(e1["source_type"], "atendimento");
  EXPECT_EQ(e1["source_id"], a1);
  EXPECT_EQ(e1["paciente_cpf"], "52998224725");
  EXPECT_EQ(e1["telefone"], "(61) 99999-0001");
  EXPECT_EQ(e1["profissional_nome"], "Ana Maria Souza");
  EXPECT_EQ(e1["profissional_cargo"], "Medico");
  EXPECT_EQ(e1["equipe_nome"], "Equipe Azul");
  EXPECT_EQ(e1["nu_ine"], "0000000011");
  EXPECT_EQ(e1["nu_cnes"], "2345678");
  EXPECT_EQ(e1["status_atendimento"], "ATENDIMENTO REALIZADO");
  EXPECT_EQ(e1["source_payload"]["profissional_cpf"], "12345678909");
  // Character 10 follows the ten characters of the date; the payload has a blank there, not a T.
  EXPECT_EQ(e1["source_payload"]["atendimento_data"].get<std::string>().substr(10, 1), " ");
  EXPECT_EQ(e1["source_payload"]["paciente_nome"], "maria de souza");
  const json e5 = event(std::to_string(a5));
  EXPECT_EQ(e5["status_atendimento"], "CASO CONCLUIDO");
  // This attendance has no end time, so its last status change is used. substr(11) skips the date
  // and the separator.
  EXPECT_EQ(e5["atendimento_data"].get<std::string>().substr(11), "09:10:00");  // last status change
  EXPECT_EQ(e5["profissional_cargo"], "Enfermeiro");
  EXPECT_EQ(e5["equipe_nome"], "");
  // a9 has nobody attending, so the responsible professional gives the name.
  EXPECT_EQ(event(std::to_string(a9))["profissional_nome"], "Jose da Silva");
  EXPECT_EQ(event(std::to_string(a7))["status_atendimento"], "ATENDIMENTO REALIZADO");
  const json ev1 = event("VISITA_ACS:" + std::to_string(v1));
  EXPECT_EQ(ev1["source_type"], "visita_acs");
  EXPECT_EQ(ev1["source_id"], v1);
  EXPECT_EQ(ev1["profissional_nome"], "Carla Agente");
  EXPECT_EQ(ev1["unidade_nome"], "UBS Centro");
  EXPECT_EQ(ev1["status_atendimento"], "Visita realizada");
  EXPECT_EQ(event("VISITA_ACS:" + std::to_string(v4))["status_atendimento"], "Visita domiciliar realizada");
  // The queue row carries the event id, prefix included, as its agenda_id.
  auto visit_task = db::fetch_one("SELECT template_params FROM public.wpp_message_queue WHERE agenda_id = $1",
                                  {"VISITA_ACS:" + std::to_string(v1)});
  ASSERT_TRUE(visit_task);
  EXPECT_EQ((*visit_task)["template_params"]["profissional"], "Carla Agente | AGENTE COMUNITARIO DE SAUDE");

  // Second run: nothing new above the positions; an event whose occupation
  // was lost gets it back from the PEC, and an event of a unit outside the
  // municipality stays as it is.
  db::execute("UPDATE public.wpp_satisfaction_events SET profissional_cargo = ' ', nu_ine = NULL WHERE event_id = $1",
              {std::to_string(a1)});
  // The id is written out, so it points at the third attendance above only while the PEC's ids
  // count up from 1.
  db::execute("INSERT INTO public.wpp_satisfaction_events (integration_name, event_id, source_type, source_id) "
              "VALUES ('cidade', '3', 'atendimento', 3)");
  expected = zero();
  // The four rows of a5 and a9, an event and a survey each, are tried again and counted again, and
  // the event of a1 makes five.
  expected["details_backfilled"] = 5;
  const json second = wr::_detect_satisfaction_integration(i);
  EXPECT_EQ(counters(second), expected) << second.dump();
  EXPECT_EQ(event(std::to_string(a1))["profissional_cargo"], "Medico");
  EXPECT_EQ(event(std::to_string(a1))["nu_ine"], "0000000011");
  EXPECT_TRUE(event("3")["profissional_nome"].is_null());
  // A run that reads nothing still writes its status and message but leaves the position where it
  // was.
  EXPECT_EQ(position("atendimento")["last_id"], a9);
  EXPECT_EQ(position("atendimento")["message"], "0 registros sincronizados");
  EXPECT_EQ(count("wpp_satisfaction_events"), 8);
}

// A failed rule check must not lose a record: the position stays just before it, so the next run
// reads it again.
TEST_F(SurveyDetection, RuleThatCannotBeCheckedStopsTheBatchAtItsRow) {
  std::vector<long long> ids;
  for (int n = 0; n < 10; ++n) ids.push_back(attendance());
  visit();
  // The batch size equals the number of attendances, so all ten are read in one batch and the
  // failure falls in the middle of it.
  wr::runtime().config().satisfaction_sync_batch_size = 10;
  // The unit rules answer from a function that fails on its third call.
  db::execute(
      "CREATE SEQUENCE public.rule_calls; "
      "CREATE FUNCTION public.rule_rows() RETURNS TABLE (integration_name TEXT, nu_cnes TEXT, active BOOLEAN) "
      "LANGUAGE plpgsql AS $$ BEGIN IF nextval('public.rule_calls') = 3 THEN RAISE EXCEPTION 'regras indisponiveis'; "
      "END IF; RETURN; END $$; "
      "DROP TABLE public.wpp_satisfaction_unit_rules; "
      "CREATE VIEW public.wpp_satisfaction_unit_rules AS SELECT * FROM public.rule_rows()");
  // Two attendances are queued, and the third has its event written before its rule check fails.
  // The visit makes the fourth call and is queued, for 3 in all. A sequence does not go back when
  // a statement fails, so only the third call raises.
  json expected = zero();
  expected["found"] = 4;
  expected["events_synced"] = 4;
  expected["atendimentos_found"] = 3;
  expected["agent_visits_found"] = 1;
  expected["queued"] = 3;
  expected["rule_check_unavailable"] = 1;
  const json first = wr::_detect_satisfaction_integration(i);
  EXPECT_EQ(counters(first), expected) << first.dump();
  // The message counts the ten rows of the batch, while last_id stops at the second. The status
  // stays running because the source was not finished.
  EXPECT_EQ(position("atendimento"), (json{{"last_id", ids[1]}, {"status", "running"}, {"message", "10 registros sincronizados"}}));
  EXPECT_EQ(count("wpp_satisfaction_events", "source_type = 'atendimento'"), 3);
  // The dollar signs quote the id as SQL text inside the condition.
  EXPECT_EQ(count("wpp_satisfaction_surveys", "atendimento_id = $$" + std::to_string(ids[2]) + "$$"), 0);

  // Once the rules can be read the next run starts again at the third row.
  db::execute("CREATE OR REPLACE FUNCTION public.rule_rows() RETURNS TABLE (integration_name TEXT, nu_cnes TEXT, "
              "active BOOLEAN) LANGUAGE sql AS $$ SELECT NULL::text, NULL::text, NULL::boolean WHERE FALSE $$");
  // Rows three to ten are read, 8 in all. The third already has an event, which is refreshed, and
  // now gets its survey.
  const json second = wr::_detect_satisfaction_integration(i);
  EXPECT_EQ(second["atendimentos_found"], 8);
  EXPECT_EQ(second["queued"], 8);
  EXPECT_EQ(second["agent_visits_found"], 0);
  EXPECT_EQ(position("atendimento"), (json{{"last_id", ids[9]}, {"status", "success"}, {"message", "8 registros sincronizados"}}));
  // 3 surveys from the first run and 8 from the second.
  EXPECT_EQ(count("wpp_satisfaction_surveys"), 11);
}

TEST_F(SurveyDetection, DetailBackfillFailingLeavesTheRestOfTheRun) {
  // The detail read (the only statement that takes an id array) fails; the
  // sync of the next source still reads, also when the PEC session works in
  // transactions.
  pec->exec(
      "ALTER TABLE tb_localidade RENAME TO tb_localidade_base; "
      "CREATE FUNCTION localidades() RETURNS SETOF tb_localidade_base LANGUAGE plpgsql AS $$ BEGIN "
      "IF current_query() LIKE '%bigint[]%' THEN RAISE EXCEPTION 'localidades indisponiveis'; END IF; "
      "RETURN QUERY SELECT * FROM tb_localidade_base; END $$; "
      "CREATE VIEW tb_localidade AS SELECT * FROM localidades()");
  // In a transaction, PostgreSQL refuses further statements after an error until a rollback, so
  // the second pass fails if the failed detail read is not rolled back before the visits are read.
  for (const char* autocommit : {"1", "0"}) {
    quorvel::settings::set_config_value("esus_autocommit", autocommit);
    quorvel::pec::detail::_esquecer_config();
    quorvel::pec::fechar_tudo();
    attendance({.lotacao = 11});  // no team: its details are read again
    visit({.dim_equipe = 0});     // no team either
    const json totals = wr::_detect_satisfaction_integration(i);
    EXPECT_FALSE(totals.contains("error")) << autocommit << " " << totals.dump();
    // The failure has a key of its own and does not set error, which would mark the integration's
    // whole run as failed.
    EXPECT_EQ(totals.value("detail_backfill_error", ""), "localidades indisponiveis") << totals.dump();
    // Still 1 in the second pass: the first pass moved the position on, although its detail read
    // failed.
    EXPECT_EQ(totals["atendimentos_found"], 1);
    EXPECT_EQ(totals["agent_visits_found"], 1);  // read after the failed detail read of the attendances
    EXPECT_EQ(totals["queued"], 2);
    EXPECT_EQ(totals["details_backfilled"], 0);
    EXPECT_EQ(position("visita_acs")["message"], "1 registros sincronizados");
  }
  // The loop ends with 0 in the settings, so the value is set back for whatever uses the PEC next.
  quorvel::settings::set_config_value("esus_autocommit", "1");
  quorvel::pec::detail::_esquecer_config();
}

TEST_F(SurveyDetection, PositionsOnlyRiseAndEventsAreRefreshedInPlace) {
  wr::_update_satisfaction_sync_state("cidade", "atendimento", 40, "running", std::string(600, 'm'));
  // The position 12 is below 40 and is ignored, while the status and message of the same call are
  // taken.
  wr::_update_satisfaction_sync_state("cidade", "atendimento", 12, "success", "0 registros sincronizados");
  EXPECT_EQ(position("atendimento"), (json{{"last_id", 40}, {"status", "success"}, {"message", "0 registros sincronizados"}}));
  wr::_update_satisfaction_sync_state("cidade", "visita_acs", 7, "success", std::string(600, 'm'));
  // The message is cut to 500 characters.
  EXPECT_EQ(position("visita_acs")["message"], std::string(500, 'm'));
  EXPECT_EQ(wr::_satisfaction_sync_last_id("cidade", "atendimento"), 40);
  // A source without a stored position starts from 0.
  EXPECT_EQ(wr::_satisfaction_sync_last_id("outra", "atendimento"), 0);

  // The values are untidy on purpose: numbers as text, blanks around the id and phone, a null CPF
  // and an empty origin. The checks below show what each becomes.
  const json row = {{"source_order", "15"},       {"atendimento_id", " 15 "},     {"paciente_nome", "José"},
                    {"paciente_cpf", nullptr},     {"telefone", " 61 9999 "},     {"profissional_nome", "Ana"},
                    {"atendimento_data", "2026-12-19T09:20:00"}, {"origem_satisfacao", ""}};
  wr::_upsert_satisfaction_event("cidade", row);
  // Moving both times back a day makes the refresh visible however fast the test runs: updated_at
  // has to change and created_at has to stay.
  db::execute("UPDATE public.wpp_satisfaction_events SET created_at = created_at - INTERVAL '1 day', "
              "updated_at = updated_at - INTERVAL '1 day'");
  const json before = event("15");
  json changed = row;
  changed["paciente_nome"] = "José Maria";
  wr::_upsert_satisfaction_event("cidade", changed);
  const json after = event("15");
  EXPECT_EQ(count("wpp_satisfaction_events"), 1);
  EXPECT_EQ(after["id"], before["id"]);
  EXPECT_EQ(after["created_at"], before["created_at"]);
  EXPECT_NE(after["updated_at"], before["updated_at"]);
  EXPECT_EQ(after["paciente_nome"], "José Maria");
  // An empty origem_satisfacao counts as an attendance.
  EXPECT_EQ(after["source_type"], "atendimento");
  EXPECT_EQ(after["source_id"], 15);
  EXPECT_EQ(after["paciente_cpf"], "");
  EXPECT_EQ(after["telefone"], "61 9999");
  EXPECT_EQ(after["source_payload"]["atendimento_data"], "2026-12-19 09:20:00");
  EXPECT_EQ(after["source_payload"]["paciente_nome"], "José Maria");
  // A source_order that is not a number gives 0 and does not throw.
  EXPECT_EQ(wr::_event_source_id({{"source_order", "x"}}), 0);
}

// The integrations differ from the working one in one respect each, so each reason in the summary
// has a single cause.
TEST_F(SurveyDetection, RunOverEveryIntegrationWithItsSkips) {
  attendance();
  db::execute("INSERT INTO public.cd_clientes (nome, alias, base, co_ibge) VALUES "
              "('Cidade', 'cidade', 'cidade', '3550308'), ('Desligada', 'desligada', 'desligada', '3550308'), "
              "('Pausada', 'pausada', 'pausada', '3550308'), ('Quebrada', 'quebrada', 'quebrada', '3550308'), "
              "('Sem IBGE', 'semibge', 'semibge', NULL), ('Sem usuario', 'semusuario', 'semusuario', '3550308')");
  // Nothing is expected to listen on port 1 of the local machine, so the connection is refused at
  // once and the test does not wait for a timeout.
  const std::string broken = "jdbc:postgresql://127.0.0.1:1/nada?sslmode=disable";
  // The user ' ' of semusuario is a blank, not NULL, and still counts as missing.
  db::execute(
      "INSERT INTO public.wpp_integrations (name, whatsapp_active, satisfaction_active, satisfaction_whatsapp_active, "
      "esus_url, esus_user, esus_password) VALUES "
      "('cidade', TRUE, TRUE, TRUE, $1, $2, $3), ('desligada', TRUE, FALSE, TRUE, $1, $2, $3), "
      "('pausada', TRUE, TRUE, FALSE, $1, $2, $3), ('quebrada', TRUE, TRUE, TRUE, $4, $2, $3), "
      "('semibge', TRUE, TRUE, TRUE, $1, $2, $3), ('semusuario', TRUE, TRUE, TRUE, $1, ' ', $3)",
      {i->esus_url, i->esus_user, i->esus_password, broken});
  auto& rt = wr::runtime();
  const json summary = rt.run_detection("satisfaction");
  EXPECT_EQ(rt.last_run("satisfaction"), summary);
  EXPECT_EQ(summary["status"], true);
  EXPECT_TRUE(summary.contains("started_at"));
  EXPECT_TRUE(summary.contains("finished_at"));
  const json& list = summary["integrations"];
  ASSERT_EQ(list.size(), 6u) << summary.dump();
  EXPECT_EQ(list[0]["queued"], 1);
  EXPECT_EQ(list[1], (json{{"name", "desligada"}, {"skipped", true}, {"reason", "satisfaction_inactive"}}));
  EXPECT_EQ(list[2]["reason"], "satisfaction_whatsapp_inactive");
  // The broken integration reports its error in its own entry, and the two after it are still
  // handled.
  EXPECT_TRUE(list[3].contains("error")) << list[3].dump();
  json broken_counts = counters(list[3]);
  // With the error taken out, the entry has to hold the full set of counters at zero, so a failed
  // integration reports the same keys as one that ran.
  broken_counts.erase("error");
  EXPECT_EQ(broken_counts, zero());
  EXPECT_EQ(list[4]["reason"], "client_ibge_missing");
  EXPECT_EQ(list[5]["reason"], "esus_credentials_incomplete");

  // A queue longer than the threshold skips the whole run; one at it does not.
  rt.config().satisfaction_queue_skip_threshold = 0;
  // One waiting task against a threshold of 0 is over it, so the run is skipped. Against 1 it is
  // only equal, and the run goes on.
  rt.queue().enqueue(wr::make_task(i, "5561999990001", json::object()));
  const json skipped = wr::detect_satisfaction_once();
  EXPECT_EQ(skipped, (json{{"status", true}, {"skipped", true}, {"reason", "queue_too_large"}, {"queue_size", 1}}));
  rt.config().satisfaction_queue_skip_threshold = 1;
  EXPECT_FALSE(wr::detect_satisfaction_once().contains("skipped"));
  // The task is taken out again because the queue belongs to the shared runtime and would still
  // hold it in the next test.
  rt.queue().take(std::chrono::milliseconds(0));
  EXPECT_EQ(rt.queue().size(), 0u);
}

}  // namespace
