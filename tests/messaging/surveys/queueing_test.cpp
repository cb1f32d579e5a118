/*
 * Exercises how attendance rows become queued satisfaction surveys, against a database whose
 * tables are read back after the calls. The fixture supplies one integration and a raw source row
 * dated today; tests change fields of that row to steer it to a given outcome. A queue row points
 * to its survey by survey id, and the recovery test starts from surveys that lack the queue half
 * of that pair. The closing test uses no fixture and covers the texts put into a message: the
 * professional label, the flow token and the order of the template parameters.
 */
#include "messaging/surveys/queueing.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "messaging/rules/send_lists.hpp"
#include "messaging/runtime/values.hpp"
#include "messaging/runtime/webhook_messages.hpp"
#include "support/messaging_world.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
namespace qt = quorvel::testing;
using json = nlohmann::ordered_json;

namespace {

class SurveyQueueing : public qt::MessagingWorld {
protected:
  void SetUp() override {
    MessagingWorld::SetUp();
    i = integration("cidade", "3550308");
  }
  // Puts the given time on the current day of wr::now_local(), which can differ from the UTC day.
  // On 7 March 2026, "00:05" gives "2026-03-07T00:05:00". The zero padding matters, because the
  // expected date further down is cut from fixed positions of this text.
  static std::string today_at(const char* hhmm) {
    const auto day = std::chrono::floor<std::chrono::days>(wr::now_local());
    const std::chrono::year_month_day ymd{day};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%s:00", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hhmm);
    return buf;
  }
  static std::string yesterday_at(const char* hhmm) {
    // The day is taken off before the split into year, month and day, so month and year ends come
    // out right: 1 March 2026 gives 28 February.
    const auto day = std::chrono::floor<std::chrono::days>(wr::now_local()) - std::chrono::days(1);
    const std::chrono::year_month_day ymd{day};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%s:00", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hhmm);
    return buf;
  }
  // The values are raw: a masked phone and CPF, a lower-case name, blanks around the unit. The
  // stored rows can therefore show the normalisation done on the way.
  static json source(const std::string& id) {
    return {{"atendimento_id", id},
            {"telefone", "(61) 99999-0001"},
            {"paciente_id", ""},
            {"paciente_cpf", "529.982.247-25"},
            {"paciente_cns", "898000000000001"},
            {"paciente_nome", "maria da conceição"},
            {"atendimento_data", today_at("00:05")},
            {"nu_cnes", "2345678"},
            {"unidade_nome", " UBS Centro "},
            {"profissional_nome", "Ana Maria Souza"},
            {"profissional_cargo", "Medico"},
            {"profissional_cns", "700000000000001"},
            {"profissional_cpf", "12345678909"}};
  }
  // Its name must stay "cidade", since the rules and the SQL in the tests spell that name out.
  std::shared_ptr<wr::Integration> i;
};

TEST_F(SurveyQueueing, OutcomesOfTheChecksInTheirOrder) {
  // Both rules match the defaults of source(), so a row passes the two lists unless a case changes
  // its fields.
  wr::save_satisfaction_unit_rule({"cidade", "2345678", "UBS Centro"});
  wr::save_satisfaction_professional_rule({"cidade", "700000000000001", "Ana Maria Souza"});
  struct Case {
    const char* what;
    json changes;
    const char* expected;
  };
  // All cases use attendance 9001 and build on each other. The rejected ones must leave no survey
  // behind, or "today" would answer "already_exists" instead of "queued"; the last case relies on
  // the survey that "today" has just written. Rows with two changed fields show which check
  // answers first: a blank id wins over an empty phone. The professional case replaces CNS, CPF
  // and name together, so nothing in the row still points to the listed person.
  const Case cases[] = {
      {"no attendance id", {{"atendimento_id", "  "}, {"telefone", ""}}, "already_exists"},
      {"unit not listed", {{"nu_cnes", "7654321"}, {"profissional_cns", "1"}}, "unit_blocked"},
      {"professional not listed",
       {{"profissional_cns", "1"}, {"profissional_cpf", ""}, {"profissional_nome", "Outro"}},
       "professional_blocked"},
      {"phone without digits", {{"telefone", "sem telefone"}}, "without_phone"},
      {"yesterday 23:59", {{"atendimento_data", yesterday_at("23:59")}}, "past_attendance"},
      {"no date", {{"atendimento_data", nullptr}}, "past_attendance"},
      {"unreadable date", {{"atendimento_data", "ontem"}}, "past_attendance"},
      {"today", json::object(), "queued"},
      {"today again", json::object(), "already_exists"},
  };
  for (const auto& c : cases) {
    // A new row for each case keeps the changes of one from leaking into the next.
    json row = source("9001");
    for (const auto& [k, v] : c.changes.items()) row[k] = v;
    EXPECT_EQ(wr::_queue_satisfaction_survey(i, row), c.expected) << c.what;
  }
  // Nine calls, one queue row: only "today" got that far.
  EXPECT_EQ(queue_rows(), 1);
  auto q = *db::fetch_one("SELECT * FROM public.wpp_message_queue");
  auto s = *db::fetch_one("SELECT * FROM public.wpp_satisfaction_surveys");
  EXPECT_EQ(q["survey_id"], s["id"]);
  EXPECT_EQ(q["service_type"], "Pesquisa de Satisfação");
  EXPECT_EQ(q["evento"], "PESQUISA_SATISFACAO");
  EXPECT_EQ(q["agenda_id"], "9001");
  // "(61) 99999-0001" is reduced to 61999990001 and gets the country code 55 in front.
  EXPECT_EQ(q["telefone"], "5561999990001");
  EXPECT_EQ(q["status"], "pending");  // handed over to the sending process
  EXPECT_TRUE(q["freshness_validated_at_enqueue"].get<bool>());
  EXPECT_EQ(s["paciente_id"], "52998224725");  // no PEC id: the CPF digits
  EXPECT_EQ(s["telefone"], "5561999990001");
  const std::string sid = std::to_string(s["id"].get<long long>());
  // The date is rebuilt from slices of the ISO text: "2026-03-07T00:05:00" must appear as
  // "07/03/2026 00:05". The patient name expects accented letters in upper case too, and the unit
  // has lost its outer blanks.
  const json expected = {{"agenda_id", "9001"},
                         {"survey_id", sid},
                         {"flow_token", "satisfaction:cidade:" + sid + ":9001"},
                         {"paciente", "MARIA DA CONCEIÇÃO"},
                         {"profissional", "Ana Maria Souza | Medico"},
                         {"data", today_at("00:05").substr(8, 2) + "/" + today_at("00:05").substr(5, 2) + "/" +
                                      today_at("00:05").substr(0, 4) + " 00:05"},
                         {"unidade", "UBS Centro"},
                         {"ds_tipo_atendimento", "PESQUISA DE SATISFACAO"},
                         {"_template_name", "pesquisa_de_satisfacao"},
                         {"_rule_kind", "satisfaction"},
                         {"_rule_nu_cnes", "2345678"},
                         {"_rule_cns", "700000000000001"},
                         {"_rule_cpf", "12345678909"},
                         {"_rule_nome", "Ana Maria Souza"}};
  // ordered_json compares objects in key order, and jsonb does not keep the order in which keys
  // were written. Parsing both sides into plain json, which sorts its keys, leaves only the
  // contents to compare.
  EXPECT_EQ(nlohmann::json::parse(q["template_params"].dump()), nlohmann::json::parse(expected.dump()));

  // A failed survey of the same attendance is re-armed at once and queued
  // again as already validated.
  db::execute("UPDATE public.wpp_message_queue SET status = 'failed'");
  db::execute("UPDATE public.wpp_satisfaction_surveys SET status = 'failed', error_message = 'HTTP 500'");
  EXPECT_EQ(wr::_queue_satisfaction_survey(i, source("9001")), "retried");
  EXPECT_EQ(queue_rows("status = 'pending' AND freshness_validated_at_enqueue"), 1);
  // The failed queue row stays as it was and the retry adds a second one.
  EXPECT_EQ(queue_rows(), 2);
}

// A rule list that fails to load gets an outcome of its own, distinct from "unit_blocked". The two
// zero counts show that the rules are read before anything is written, so a later pass finds no
// half-made survey.
TEST_F(SurveyQueueing, RuleThatCannotBeReadLeavesNothing) {
  db::execute("DROP TABLE public.wpp_satisfaction_unit_rules");
  EXPECT_EQ(wr::_queue_satisfaction_survey(i, source("9100")), "rule_check_unavailable");
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.wpp_satisfaction_surveys")->at("n"), 0);
  EXPECT_EQ(queue_rows(), 0);
}

// Row n was last written 200 - n minutes ago: number 1 is 199 minutes old and number 150 is 50
// minutes old, so the numbers follow the order in which recovery should take them.
TEST_F(SurveyQueueing, OrphanRecoveryPushesTodaysPendingSurveysOldestFirst) {
  // 150 pending surveys of today without a queue row, the oldest first by
  // last write; the second oldest has a phone without digits.
  db::execute(
      "INSERT INTO public.wpp_satisfaction_surveys (integration_name, atendimento_id, telefone, paciente_nome, "
      "profissional_nome, unidade_nome, nu_cnes, atendimento_data, status, updated_at) "
      "SELECT 'cidade', n::text, CASE WHEN n = 2 THEN 'sem' ELSE '5561999' || LPAD(n::text, 6, '0') END, 'paciente', "
      "'Ana', 'UBS', '2345678', CURRENT_DATE + TIME '00:01', 'pending', NOW() - (200 - n) * INTERVAL '1 minute' "
      "FROM generate_series(1, 150) n");
  // Not taken: yesterday's, one with an active queue row, sent, answered, another integration's.
  db::execute(
      "INSERT INTO public.wpp_satisfaction_surveys (integration_name, atendimento_id, telefone, atendimento_data, "
      "status, response_at, updated_at) VALUES "
      "('cidade', 'ontem', '5561', CURRENT_DATE - 1 + TIME '23:00', 'pending', NULL, NOW() - INTERVAL '1 day'), "
      "('cidade', 'ativo', '5561', CURRENT_DATE + TIME '00:01', 'pending', NULL, NOW() - INTERVAL '1 day'), "
      "('cidade', 'enviado', '5561', CURRENT_DATE + TIME '00:01', 'sent', NULL, NOW() - INTERVAL '1 day'), "
      "('cidade', 'respondido', '5561', CURRENT_DATE + TIME '00:01', 'pending', NOW(), NOW() - INTERVAL '1 day'), "
      "('outra', 'x', '5561', CURRENT_DATE + TIME '00:01', 'pending', NULL, NOW() - INTERVAL '1 day')");
  // A 'deferred' queue row still counts as active, so this survey is no orphan. The five rows to
  // be passed over were written a day ago, earlier than the 150 others, and would take the first
  // places of the batch if the selection let them in.
  db::execute("INSERT INTO public.wpp_message_queue (integration_name, service_type, agenda_id, evento, survey_id, "
              "status) SELECT 'cidade', 'Pesquisa de Satisfação', 'ativo', 'PESQUISA_SATISFACAO', id, 'deferred' "
              "FROM public.wpp_satisfaction_surveys WHERE atendimento_id = 'ativo'");

  EXPECT_EQ(wr::_recover_orphan_satisfaction_surveys(i), 99);  // 100 read, one without digits
  // The pattern keeps the hand-made queue row of 'ativo' out of the count.
  EXPECT_EQ(queue_rows("agenda_id ~ '^[0-9]+$'"), 99);
  EXPECT_EQ(queue_rows("agenda_id IN ('1', '100', '101')"), 2);  // 1 and 100 yes, 101 not yet
  // The inserted surveys carry no CNS of the professional, so the rule parameter is an empty
  // string and not a missing key.
  EXPECT_EQ(queue_rows("freshness_validated_at_enqueue AND template_params->>'_rule_cns' = ''"), 99);
  // The survey rows are not written by the recovery.
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.wpp_satisfaction_surveys WHERE status <> 'pending' "
                          "AND integration_name = 'cidade'")->at("n"), 1);

  // The 99 queued surveys now have active queue rows and drop out. That leaves number 2 and
  // numbers 101 to 150: 51 read, 50 queued.
  EXPECT_EQ(wr::_recover_orphan_satisfaction_surveys(i), 50);  // the rest, and the phoneless one again fails
  // Only number 2 is left. It fails on each pass without stopping the others.
  EXPECT_EQ(wr::_recover_orphan_satisfaction_surveys(i), 0);
  EXPECT_EQ(queue_rows("agenda_id IN ('ontem', 'enviado', 'respondido', 'x')"), 0);
}

TEST(SurveyLabels, ProfessionalLabelAndFlowTokens) {
  struct Case {
    // Held as json so that a case can pass null as well as text.
    json name, role;
    const char* expected;
  };
  // The role follows the name after " | " unless the name already contains it in any letter case,
  // as "MÉDICA" does for "médica". A missing name gets a placeholder, and a blank role drops the
  // separator as well.
  const Case cases[] = {
      {"Ana Souza", "Medico", "Ana Souza | Medico"},
      {"Dra. Ana MÉDICA da família", "médica", "Dra. Ana MÉDICA da família"},
      {"", "Enfermeiro", "Profissional nao informado | Enfermeiro"},
      {nullptr, nullptr, "Profissional nao informado"},
      {" Jose ", " ", "Jose"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wr::_satisfaction_professional_label({{"profissional_nome", c.name}, {"profissional_cargo", c.role}}),
              c.expected);
  }
  // A home visit's token has four colons and parses back into its parts.
  auto params = wr::satisfaction_template_params(*wr::make_integration("Cidade"),
                                                 {{"atendimento_id", "VISITA_ACS:12"}}, 42);
  EXPECT_EQ(params["flow_token"], "satisfaction:Cidade:42:VISITA_ACS:12");
  // Only the first three colons separate parts; the rest belongs to the attendance id. Cutting at
  // each colon would give five parts and lose the ":12".
  auto parts = wr::_parse_satisfaction_flow_token(params["flow_token"]);
  EXPECT_EQ(parts.integration_name, "Cidade");
  EXPECT_EQ(parts.survey_id, "42");
  EXPECT_EQ(parts.attendance_id, "VISITA_ACS:12");
  EXPECT_EQ(params["data"], "");
  // Unlike the comparison of the queued row, this one fixes the order of the keys: ordered_json
  // hands them out in the order they were inserted.
  std::vector<std::string> keys;
  for (const auto& [k, v] : params.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agenda_id", "survey_id", "flow_token", "paciente", "profissional", "data",
                                            "unidade", "ds_tipo_atendimento", "_template_name", "_rule_kind",
                                            "_rule_nu_cnes", "_rule_cns", "_rule_cpf", "_rule_nome"}));
}

}  // namespace
