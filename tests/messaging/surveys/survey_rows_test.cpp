/*
 * Checks the life of a stored satisfaction survey: preparing it from a source row, then marking it
 * as retrying, sent or failed. Preparation either inserts a row, re-arms the existing one for the
 * same attendance or leaves it alone, and it hands back an id only in the first two cases. The
 * tests put a row into a given state by direct SQL, call the function and read the row back by id.
 */
#include "messaging/surveys/survey_rows.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "support/messaging_world.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
namespace qt = quorvel::testing;
using json = nlohmann::ordered_json;

namespace {

class SurveyRows : public qt::MessagingWorld {
protected:
  // Blanks around the id, a masked CPF and a grouped CNS show what is cleaned before storing.
  static json source(const std::string& id) {
    return {{"atendimento_id", " " + id + " "},  {"agendado_id", nullptr},
            {"paciente_nome", " Maria "},        {"paciente_cpf", "529.982.247-25"},
            {"paciente_cns", "898 0000 0000 0001"}, {"profissional_nome", "Ana"},
            {"profissional_cargo", "Medico"},    {"equipe_nome", "Equipe Azul"},
            {"nu_ine", "0000000011"},            {"unidade_nome", "UBS Centro"},
            {"nu_cnes", "2345678"},              {"atendimento_data", "2026-12-19T09:20:00"}};
  }
  static json row(long long id) {
    return *db::fetch_one("SELECT * FROM public.wpp_satisfaction_surveys WHERE id = $1", {id});
  }
  // The assignments go into the SQL text as they are and only the id is bound, so pass fixed text
  // from the tests only.
  static void set(long long id, const std::string& assignments) {
    db::execute("UPDATE public.wpp_satisfaction_surveys SET " + assignments + " WHERE id = $1", {id});
  }
};

TEST_F(SurveyRows, PreparationInsertsRearmsOrLeavesTheRow) {
  const auto first = wr::_prepare_satisfaction_survey("cidade", source("101"), "5561999990001", "77");
  ASSERT_TRUE(first.id);
  EXPECT_EQ(first.status, "inserted");
  json r = row(*first.id);
  EXPECT_EQ(r["atendimento_id"], "101");
  EXPECT_EQ(r["status"], "pending");
  EXPECT_EQ(r["paciente_cpf"], "52998224725");
  EXPECT_EQ(r["paciente_cns"], "898000000000001");
  EXPECT_EQ(r["paciente_nome"], "Maria");
  EXPECT_EQ(r["agendado_id"], "");
  EXPECT_EQ(r["paciente_id"], "77");
  EXPECT_EQ(r["template_name"], "pesquisa_de_satisfacao");
  EXPECT_EQ(r["atendimento_data"], "2026-12-19T09:20:00");
  // Kept to show that re-arming updates the row in place; deleting and inserting it anew would
  // change this time.
  const json created = r["created_at"];

  // Each case: what the stored row looks like, then what a new pass answers.
  struct Case {
    const char* state;
    const char* expected;
  };
  // A pending row is left alone while its last write is recent and taken again after two minutes,
  // whereas a failed one needs no wait. Status is compared without regard to blanks or case, as '
  // FAILED ' shows. A sent survey stays closed however old it is, and a response closes even a
  // failed one.
  const Case cases[] = {
      {"status = 'pending', updated_at = NOW()", "exists"},  // written a moment ago
      {"status = 'pending', updated_at = NOW() - INTERVAL '2 minutes'", "retried"},
      {"status = 'failed', error_message = 'x', updated_at = NOW() - INTERVAL '1 second'", "retried"},
      {"status = ' FAILED ', updated_at = NOW()", "retried"},
      {"status = 'sent', sent_at = NOW() - INTERVAL '3 days', updated_at = NOW() - INTERVAL '3 days'", "exists"},
      {"status = 'failed', response_at = NOW(), updated_at = NOW() - INTERVAL '1 day'", "exists"},
  };
  // Not every state sets response_at, so it is cleared first; the name is put back at the end, so
  // that the next round can tell whether the row was rewritten.
  for (const auto& c : cases) {
    set(*first.id, "response_at = NULL");
    set(*first.id, c.state);
    json src = source("101");
    src["paciente_nome"] = "Maria Nova";
    const auto again = wr::_prepare_satisfaction_survey("cidade", src, "5561999990002", "78");
    EXPECT_EQ(again.status, c.expected) << c.state;
    r = row(*first.id);
    if (std::string(c.expected) == "retried") {
      EXPECT_EQ(again.id, first.id);
      EXPECT_EQ(r["status"], "pending");
      EXPECT_TRUE(r["error_message"].is_null());
      EXPECT_EQ(r["paciente_nome"], "Maria Nova");
      EXPECT_EQ(r["telefone"], "5561999990002");
    } else {
      // Without an id the caller has no survey to queue.
      EXPECT_FALSE(again.id);
      EXPECT_NE(r["paciente_nome"], "Maria Nova") << c.state;
    }
    EXPECT_EQ(r["created_at"], created);
    set(*first.id, "paciente_nome = 'Maria'");
  }
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.wpp_satisfaction_surveys")->at("n"), 1);
}

TEST_F(SurveyRows, SendMarksLastCallWins) {
  const auto id = *wr::_prepare_satisfaction_survey("cidade", source("201"), "5561999990001", "1").id;
  wr::_mark_survey_retrying(id, std::string(1400, 'a') + std::string(100, 'b'));
  json r = row(id);
  EXPECT_EQ(r["status"], "pending");
  // Of 1500 characters the first 1000 are kept, so none of the b's remain.
  EXPECT_EQ(r["error_message"], std::string(1000, 'a'));

  wr::_mark_survey_sent(id, json::object());
  r = row(id);
  EXPECT_EQ(r["status"], "sent");
  // An empty send result gives an empty message id but a null history link, and the error noted by
  // the retry is cleared.
  EXPECT_EQ(r["whatsapp_message_id"], "");
  EXPECT_TRUE(r["sent_message_id"].is_null());
  EXPECT_TRUE(r["error_message"].is_null());
  EXPECT_FALSE(r["sent_at"].is_null());

  wr::_mark_survey_sent(id, {{"whatsapp_message_id", "wamid.9"}, {"sent_history_id", 41}});
  r = row(id);
  EXPECT_EQ(r["whatsapp_message_id"], "wamid.9");
  EXPECT_EQ(r["sent_message_id"], 41);

  // Accented failure texts are cut by characters, not bytes.
  wr::_mark_survey_failed(id, std::string(999, 'x') + "çã");
  r = row(id);
  // The survey was already marked sent: the marks do not look at the current status.
  EXPECT_EQ(r["status"], "failed");
  // The text has 1001 characters but 1003 bytes in UTF-8. A cut at 1000 bytes would split the ç in
  // two; the cut at 1000 characters keeps it whole and drops only the ã.
  EXPECT_EQ(r["error_message"], std::string(999, 'x') + "ç");
  // An id that does not exist changes nothing.
  EXPECT_NO_THROW(wr::_mark_survey_failed(id + 1000, "nada"));
}

}  // namespace
