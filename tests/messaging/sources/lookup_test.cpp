/*
 * Checks how one appointment is looked up at its source before a message is sent again. For SISREG
 * the lookup finds the booking by its request code and then the other bookings of the same visit,
 * from a fake server; for e-SUS it reads a row from a temporary PEC. Input is checked before the
 * source is contacted, and failures come as AgendaLookupError with a message and a kind. The
 * SISREG result is also passed to queue_agenda_resend, to show that both fit together.
 */
#include "messaging/sources/lookup.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "messaging/sources/resend.hpp"
#include "pec/pool.hpp"
#include "settings/store.hpp"
#include "support/messaging_world.hpp"
#include "support/pg_test.hpp"
#include "support/sisreg_fake.hpp"
#include "support/synthetic_reminders.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
namespace qt = quorvel::testing;
using json = nlohmann::ordered_json;
using qt::SisregDoc;
using qt::SisregFake;

namespace {

constexpr const char* kId = "0b8e6f2a-3c4d-4e5f-8a9b-1c2d3e4f5a6b";

class Lookup : public qt::MessagingWorld {
protected:
  void SetUp() override {
    MessagingWorld::SetUp();
    i = integration("cidade", "3550308");
    i->sisreg_active = true;
    i->sisreg_url = fake.url();
    i->sisreg_authorization = "Basic eA==";
    // load_agenda_record gets the integration object itself, but queue_agenda_resend is given only
    // the name cidade. These rows let it find the same settings in the database, so they must
    // agree with the object above.
    db::execute("INSERT INTO public.cd_clientes (nome, alias, base, co_ibge) VALUES ('Cidade', 'cidade', '_cidade', "
                "'3550308')");
    db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, sisreg_active, sisreg_url, "
                "sisreg_authorization) VALUES ('cidade', TRUE, TRUE, $1, 'Basic eA==')",
                {fake.url()});
  }
  static SisregDoc booking(const std::string& id, long long marcacao, const std::string& request, long long at,
                           const char* ibge = "3550308") {
    SisregDoc d;
    d.id = id;
    d.at_ms = at;
    d.codigo_marcacao = marcacao;
    // Patient, unit, professional and status are the same for all bookings, so the time alone
    // decides which of them form one visit.
    d.source = {{"codigo_solicitacao", request},
                {"cns_usuario", "700000000000123"},
                {"codigo_unidade_executante", "2345678"},
                {"nome_profissional_executante", "Jose da Silva"},
                {"status_solicitacao", "SOLICITAO / AUTORIZADA / REGULADOR"},
                {"telefone", "61988887777"},
                {"codigo_municipio", ibge}};
    return d;
  }
  // Returns the message of a lookup error, or an empty text when nothing was thrown, so comparing
  // it with a message also proves the failure. kind is written only on a lookup error; other
  // exceptions pass through and fail the test.
  static std::string failure(const std::function<void()>& f, wr::LookupFailure* kind = nullptr) {
    try {
      f();
    } catch (const wr::AgendaLookupError& e) {
      if (kind) *kind = e.kind();
      return e.what();
    }
    return "";
  }
  SisregFake fake;
  std::shared_ptr<wr::Integration> i;
};

TEST_F(Lookup, SisregBookingThenItsGroup) {
  const long long at = SisregFake::ms_of(2026, 12, 22, 9, 30);
  // a and b share request 17. c has another request but the same patient and time, so it belongs
  // to the visit; d is one hour later and stays out.
  fake.set_docs({booking("a", 900, "17", at), booking("b", 901, "17", at), booking("c", 950, "18", at),
                 booking("d", 960, "19", at + 3600000LL)});
  auto ids = [](const json& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h["_id"]);
    return out;
  };
  EXPECT_EQ(ids(wr::load_agenda_record(*i, "sisreg", " 17 ")), (std::vector<std::string>{"a", "b", "c"}));
  // The marking picks b as the chosen booking, which moves it to the front, while the others keep
  // their order.
  EXPECT_EQ(ids(wr::load_agenda_record(*i, "sisreg", "17", "901")), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(fake.bodies().size(), 6u);  // first, request and group searches, twice
  EXPECT_EQ(fake.bodies()[0]["size"], 200);

  // The record goes to the resend unchanged; asked twice, one message.
  const json record = wr::load_agenda_record(*i, "sisreg", "17");
  // Both calls use the id kId, which makes the second one a repeat: it reports replayed and adds
  // no row, even though the record was loaded anew.
  EXPECT_EQ(wr::queue_agenda_resend("cidade", "sisreg", record, kId)["replayed"], false);
  EXPECT_EQ(wr::queue_agenda_resend("cidade", "sisreg", wr::load_agenda_record(*i, "sisreg", "17"), kId)["replayed"],
            true);
  EXPECT_EQ(queue_rows(), 1);
  auto row = db::fetch_one("SELECT template_params FROM public.wpp_message_queue");
  EXPECT_EQ((*row)["template_params"]["_resend_group_marcacoes"], json::array({"900", "901", "950"}));

  wr::LookupFailure kind{};
  EXPECT_EQ(failure([&] { wr::load_agenda_record(*i, "sisreg", "999"); }, &kind),
            "Agendamento não encontrado na origem.");
  EXPECT_EQ(kind, wr::LookupFailure::not_found);
  // One booking from another municipality among those found refuses the whole lookup; it is not
  // just left out of the result.
  fake.add_doc(booking("e", 970, "17", at, "5300108"));
  EXPECT_EQ(failure([&] { wr::load_agenda_record(*i, "sisreg", "17"); }, &kind),
            "Agendamento fora do município autorizado.");
  EXPECT_EQ(kind, wr::LookupFailure::refusal);
}

TEST_F(Lookup, InputChecksComeFirst) {
  // Changed on a copy, so the other cases keep the full seven-digit code.
  auto six = *i;
  six.co_ibge = "355030";
  // Source names must match exactly, so ESUS in capitals is unknown. The 19-digit number would
  // still fit a signed 64-bit integer, so the accepted length is shorter than the type allows. For
  // e-SUS a marking must equal the appointment id: 12 with 13 is refused, while 12 with 12 passes
  // and then meets the missing connection.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { wr::load_agenda_record(*i, "sisreg", std::string(161, '1')); }, "Identificador do agendamento inválido."},
      {[&] { wr::load_agenda_record(*i, "sisreg", "1\t2"); }, "Identificador do agendamento inválido."},
      {[&] { wr::load_agenda_record(*i, "sisreg", "1", "   "); }, "Identificador do agendamento inválido."},
      {[&] { wr::load_agenda_record(six, "sisreg", "1"); }, "Município autorizado não identificado."},
      {[&] { wr::load_agenda_record(*i, "ESUS", "1"); }, "Origem ou identificador do agendamento inválido."},
      {[&] { wr::load_agenda_record(*i, "esus", "1234567890123456789"); },
       "Origem ou identificador do agendamento inválido."},
      {[&] { wr::load_agenda_record(*i, "esus", "12", "13"); }, "Marcação não corresponde ao agendamento selecionado."},
      {[&] { wr::load_agenda_record(*i, "esus", "12", "12"); }, "Conexão e-SUS indisponível para este cliente."},
  };
  for (const auto& [f, message] : cases) EXPECT_EQ(failure(f), message);
  // No case above sent a search, so bad input costs the source nothing.
  EXPECT_TRUE(fake.bodies().empty());
}

TEST_F(Lookup, EsusAppointmentWithItsLatestEvent) {
  {
    db::SchemaMigrationScope scope;
    quorvel::settings::ensure_config_table();
    db::detail::_prepare_esus_conexao_schema();
  }
  qt::TempDatabase pec("qpeclk");
  qt::create_hand_reminder_pec(pec.name());
  const long long id = qt::write_reminder_appointment(
      pec.name(), {.in_days = 2, .events = {"Agendamento criado", "EDICAO DO AGENDAMENTO"}});
  const long long far = qt::write_reminder_appointment(pec.name(), {.lotacao = 20});
  auto p = qt::pg_params();
  i->esus_active = true;
  i->esus_url = "jdbc:postgresql://" + p["host"] + ":" + p["port"] + "/" + pec.name() + "?sslmode=disable";
  i->esus_user = p["user"];
  i->esus_password = p.count("password") ? p["password"] : "";
  // The leading zeros show that the id is read as a number. Two events exist for the appointment
  // and a single row comes back, carrying the later one.
  const json row = wr::load_agenda_record(*i, "esus", "00" + std::to_string(id));
  EXPECT_EQ(row["ds_tipo_atendimento"], "EDICAO DO AGENDAMENTO");
  EXPECT_EQ(row["co_seq_agendado"], id);
  EXPECT_EQ(row["telefone"], "61999990001");
  // The appointment exists, but its allocation lies outside the client's municipality, and the
  // answer is the same as for one that does not exist.
  EXPECT_EQ(failure([&] { wr::load_agenda_record(*i, "esus", std::to_string(far)); }),
            "Agendamento não encontrado ou ambíguo na origem.");
  // pec is a local variable and is dropped at the end of this test, before TearDown, so the pooled
  // connections to it are closed here.
  quorvel::pec::fechar_tudo();
}

}  // namespace
