/*
 * Checks how a resend of one appointment's message is taken in, from the arguments through to the
 * row left in wpp_message_queue. The fixture registers one municipality with both sources switched
 * on, and the tests pass queue_agenda_resend either an e-SUS row or an array of SISREG hits, plus
 * a request id. That id carries the main rule: repeated for the same appointment it gives back the
 * row already queued, and used for another appointment it is refused. Refusals come as UserError,
 * so the tests compare the exact text and then count rows.
 */
#include "messaging/sources/resend.hpp"

#include <gtest/gtest.h>

#include <future>

#include "common/user_error.hpp"
#include "db/db.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/values.hpp"
#include "support/clocks_apart.hpp"
#include "support/messaging_world.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
using json = nlohmann::ordered_json;
using quorvel::testing::MessagingWorld;

namespace {

// The hex letters matter here: TwiceGivesOneQueueRow puts this id in capitals, which would change
// nothing in an id made of digits.
constexpr const char* kId = "5f0c2a1e-9b7d-4c3a-8e21-0a1b2c3d4e5f";
constexpr const char* kOther = "7a9e3c1b-1111-4222-8333-944455566677";

class Resend : public MessagingWorld {
protected:
  void SetUp() override {
    MessagingWorld::SetUp();
    // The co_ibge here equals the codigo_municipio that hit() writes. A hit with another code is
    // refused as not belonging to this municipality.
    db::execute("INSERT INTO public.cd_clientes (nome, alias, base, co_ibge) VALUES ('Cidade', 'cidade', '_cidade', "
                "'3550308')");
    // Both sources start active, so a refusal comes from the arguments unless a test switches a
    // source off first, as RefusalsAsATable does.
    db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, esus_active, esus_url, esus_user, "
                "sisreg_active, sisreg_url, sisreg_authorization) VALUES ('cidade', TRUE, TRUE, "
                "'jdbc:postgresql://db/esus', 'leitor', TRUE, 'https://sisreg.example.gov.br/_search', 'Basic eA==')");
  }
  // Only the id varies, so two rows with different ids count as two appointments even though
  // patient, phone and time are the same.
  static json esus_row(const std::string& id) {
    return {{"co_seq_agendado", id},       {"ds_tipo_atendimento", "Agendamento criado"},
            {"nu_cnes", "2345678"},       {"telefone", "(61) 99999-0001"},
            {"no_cidadao", "Maria"},      {"dt_atend", "21/12/2026"},
            {"hora", "08:00"},            {"data_hora_consulta", "2026-12-21T08:00:00"},
            {"dt_criacao", "2026-12-19T09:00:00-03:00"}, {"nome_profissional_puro", "Ana Souza"}};
  }
  // Patient, unit, professional and time are the same in each hit, so hits fall into one group by
  // default. A test separates one by changing a single field, as with the 10:30 record.
  static json hit(const std::string& id, const std::string& booking, const std::string& request) {
    return {{"_id", id},
            {"_source",
             {{"codigo_solicitacao", request},
              {"codigo_marcacao", booking},
              {"cns_usuario", "700000000000123"},
              {"data_marcacao", "2026-12-22T09:30:00.000-03:00"},
              {"codigo_unidade_executante", "2345678"},
              {"nome_profissional_executante", "Jose da Silva"},
              {"status_solicitacao", "SOLICITAO / AUTORIZADA / REGULADOR"},
              {"telefone", "61 98888-7777"},
              {"descricao_procedimento", "ECG"},
              {"codigo_municipio", "3550308"}}}};
  }
  // Gives the text of the UserError that f throws, or an empty string when f goes through. An
  // exception of another type is not caught and fails the test by itself.
  static std::string refusal(const std::function<void()>& f) {
    try {
      f();
    } catch (const quorvel::common::UserError& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(Resend, TwiceGivesOneQueueRow) {
  const json first = wr::queue_agenda_resend("cidade", "esus", esus_row("42"), kId);
  EXPECT_EQ(first["replayed"], false);
  EXPECT_EQ(first["queue_status"], "pending");
  EXPECT_EQ(first["data"], "21/12/2026");
  EXPECT_EQ(first["hora"], "08:00");
  // The same request, the id in capitals and with blanks.
  std::string upper = kId;
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const json again = wr::queue_agenda_resend(" cidade ", " ESUS ", esus_row("42"), " " + upper + " ");
  EXPECT_EQ(again["replayed"], true);
  EXPECT_EQ(again["queue_id"], first["queue_id"]);
  EXPECT_EQ(queue_rows(), 1);
  auto row = db::fetch_one("SELECT evento, telefone, status, template_params FROM public.wpp_message_queue");
  // The request id is part of evento, so two requests for the same appointment give different
  // events. The plain event is kept in template_params.
  EXPECT_EQ((*row)["evento"], std::string("__reenvio__:") + kId + ":Agendamento criado");
  // The punctuation is dropped and 55 goes in front: (61) 99999-0001 becomes 5561999990001.
  EXPECT_EQ((*row)["telefone"], "5561999990001");
  EXPECT_EQ((*row)["template_params"]["_resend_original_event"], "Agendamento criado");
  EXPECT_EQ((*row)["template_params"]["_resend_request_id"], kId);

  // Another request for the same appointment waits for the first one.
  EXPECT_EQ(refusal([] { wr::queue_agenda_resend("cidade", "esus", esus_row("42"), kOther); }),
            "Esta consulta ja tem uma mensagem aguardando envio. Aguarde a conclusao.");
  // The first request's id for another appointment.
  EXPECT_EQ(refusal([] { wr::queue_agenda_resend("cidade", "esus", esus_row("43"), kId); }),
            "Este identificador de reenvio ja foi utilizado em outra consulta.");
  // Once sent, the request replays as sent; an already notified appointment is resent.
  db::execute("UPDATE public.wpp_message_queue SET status = 'sent'");
  db::execute("INSERT INTO public.wpp_agenda_notified (service_type, integration_name, agenda_id, evento) "
              "VALUES ('e-SUS', 'cidade', '42', 'Agendamento criado')");
  // The replay reports the row's present status, not the one it had when first queued. kOther,
  // refused above while that row was pending, is accepted on the next line and adds the second
  // row.
  EXPECT_EQ(wr::queue_agenda_resend("cidade", "esus", esus_row("42"), kId)["queue_status"], "sent");
  EXPECT_EQ(wr::queue_agenda_resend("cidade", "esus", esus_row("42"), kOther)["replayed"], false);
  EXPECT_EQ(queue_rows(), 2);
}

// A resend enters the queue at the host's time, as the worker's own rows do
// (the console shows a row's entry as the host's time), with the database's
// clock 26 hours ahead of the host's.
TEST_F(Resend, EntersTheQueueAtTheHostsTime) {
  quorvel::testing::ClocksApart clocks(*own);
  wr::queue_agenda_resend("cidade", "esus", esus_row("42"), kId);
  // The tolerance is 600 seconds, while 26 hours are 93,600, so a row stamped with the database's
  // clock could not pass.
  const auto row = db::fetch_one("SELECT abs(EXTRACT(EPOCH FROM queued_at - $1::TIMESTAMP)) < 600 AS now "
                                 "FROM public.wpp_message_queue",
                                 {wr::format_local(wr::now_local())});
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["now"], true);
}

TEST_F(Resend, SameRequestAtOnceInsertsOnce) {
  auto call = [] { return wr::queue_agenda_resend("cidade", "sisreg", json::array({hit("a", "900", "17")}), kId); };
  // Without launch::async the calls might be deferred until get() and run one after the other, and
  // nothing would compete for the insert.
  auto one = std::async(std::launch::async, call), two = std::async(std::launch::async, call);
  const json a = one.get(), b = two.get();
  EXPECT_EQ(a["queue_id"], b["queue_id"]);
  // One call inserted and the other replayed; which of them came first does not matter.
  EXPECT_NE(a["replayed"], b["replayed"]);
  EXPECT_EQ(queue_rows(), 1);
}

TEST_F(Resend, SisregGroupOfTheFirstHit) {
  json later = hit("c", "902", "19");
  later["_source"]["data_marcacao"] = "2026-12-22T10:30:00";
  // The smaller request code, 16, sits in the second hit on purpose: a result taken simply from
  // the first hit would give 17.
  const json group = json::array({hit("a", "900", "17"), hit("b", "901", "16"), later});
  const json r = wr::queue_agenda_resend("cidade", "sisreg", group, kId);
  EXPECT_EQ(r["replayed"], false);
  auto row = db::fetch_one("SELECT agenda_id, template_params, to_json(agenda_aliases) AS aliases "
                           "FROM public.wpp_message_queue");
  const json p = (*row)["template_params"];
  EXPECT_EQ((*row)["agenda_id"], "16");  // the smaller request code of the group
  // The target stays the first hit's booking, 900, although agenda_id comes from the second hit.
  EXPECT_EQ(p["_resend_target_marcacao"], "900");
  EXPECT_EQ(p["_resend_group_marcacoes"], json::array({"900", "901"}));  // not the 10:30 record
  // The first procedure is named and the rest are counted: two records in the group give + 1.
  EXPECT_EQ(p["procedimento"], "ECG + 1");
  EXPECT_EQ(p["hora"], "09:30");
  // A booking of the same request used with this id.
  EXPECT_EQ(refusal([&] { wr::queue_agenda_resend("cidade", "sisreg", json::array({hit("b", "901", "16")}), kId); }),
            "Este identificador de reenvio ja foi utilizado em outra marcacao.");
  json foreign = hit("z", "903", "20");
  foreign["_source"]["codigo_municipio"] = "5300108";
  // One hit of another municipality refuses the whole list, even behind a valid first hit.
  EXPECT_EQ(refusal([&] { wr::queue_agenda_resend("cidade", "sisreg", json::array({hit("a", "900", "17"), foreign}),
                                                  kOther); }),
            "Consulta SISREG nao encontrada para este municipio.");
}

TEST_F(Resend, RefusalsAsATable) {
  db::execute("UPDATE public.wpp_integrations SET esus_active = FALSE");
  // PostgreSQL's own uuid type takes an id in braces or without hyphens, so these two cases pin a
  // stricter form. The paused source is reported only for the fifth case; a bad source, id or
  // integration is reported ahead of it.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { wr::queue_agenda_resend("cidade", "pec", esus_row("1"), kId); }, "Origem de agenda invalida."},
      {[] { wr::queue_agenda_resend("cidade", "esus", esus_row("1"), "{5f0c2a1e-9b7d-4c3a-8e21-0a1b2c3d4e5f}"); },
       "Identificador do reenvio invalido."},
      {[] { wr::queue_agenda_resend("cidade", "esus", esus_row("1"), "5f0c2a1e9b7d4c3a8e210a1b2c3d4e5f"); },
       "Identificador do reenvio invalido."},
      {[] { wr::queue_agenda_resend("outra", "esus", esus_row("1"), kId); }, "Integracao indisponivel para este envio."},
      {[] { wr::queue_agenda_resend("cidade", "esus", esus_row("1"), kId); },
       "O envio de consultas e-SUS esta pausado ou desativado."},
      {[] { wr::queue_agenda_resend("cidade", "sisreg", json::array(), kId); },
       "Consulta SISREG nao encontrada para este municipio."},
  };
  for (const auto& [f, message] : cases) EXPECT_EQ(refusal(f), message);
  // With e-SUS still off, the two cases below would get the paused message and never reach the
  // phone and time checks.
  db::execute("UPDATE public.wpp_integrations SET esus_active = TRUE");
  json no_phone = esus_row("1");
  no_phone["telefone"] = nullptr;
  EXPECT_EQ(refusal([&] { wr::queue_agenda_resend("cidade", "esus", no_phone, kId); }),
            "A consulta nao possui telefone para envio.");
  json no_time = esus_row("1");
  // data_hora_consulta still holds 08:00, but it does not stand in for the empty hora.
  no_time["hora"] = "";
  EXPECT_EQ(refusal([&] { wr::queue_agenda_resend("cidade", "esus", no_time, kId); }),
            "A origem nao informou data e hora validas para esta consulta.");
  EXPECT_EQ(queue_rows(), 0);
}

}  // namespace
