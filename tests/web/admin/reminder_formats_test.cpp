// The messaging pages' small readings: Brazilian phone numbers, days of dates
// and ISO texts, the fields read out of a stored message text, and the
// filter that tells survey messages from the others.
#include <gtest/gtest.h>

#include "web/admin/reminder_consumption.hpp"

namespace quorvel::web {
namespace {

using json = nlohmann::ordered_json;

// Calls the page's three formatting and parsing functions directly on tables of inputs, with no
// database or application. The inputs are json values because stored fields can be null, numbers
// or booleans as well as text. Each loop prints the input on failure, which identifies the row.
TEST(MessagingFormats, PhoneNumbers) {
  const struct {
    json in;
    const char* out;
  } cases[] = {
      {"5561999990001", "(61) 99999-0001"}, {"+55 (61) 3333-0001", "(61) 3333-0001"},
      {"61999990001", "(61) 99999-0001"},   {"6133330001", "(61) 3333-0001"},
      {"55999990001", "(55) 99999-0001"},   {"12345", "12345"},
      {"sem numero", "sem numero"},         {json(), ""},
      {"", ""},
  };
  // The length decides whether 55 is the country code: 5561999990001 has 13 digits and loses it,
  // while 55999990001 has 11 and keeps 55 as its area code. Text that fits no length comes back
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(_format_phone_br(c.in), c.out) << c.in.dump();
}

TEST(MessagingFormats, Days) {
  const struct {
    json in;
    const char* out;
  } cases[] = {
      {"2026-12-05", "05/12/2026"}, {"2026-12-05T12:30:00", "05/12/2026"}, {"2026-13-01", "01/13/2026"},
      {"2026-13-01 lixo", "01/13/2026"}, {"ontem", "ontem"}, {json(), ""}, {"", ""}, {0, ""}, {false, ""},
  };
  // The parts are reordered without a calendar check, so month 13 gives 01/13/2026. Zero and false
  // read as empty.
  for (const auto& c : cases) EXPECT_EQ(_format_satisfaction_date(c.in), c.out) << c.in.dump();
}

TEST(MessagingFormats, StoredMessageFields) {
  const struct {
    json in;
    const char* template_name;
    const char* paciente;
    const char* evento;
  } cases[] = {
      {"Template: esus_notify_consulta | Paciente: Maria | Evento: appointment", "esus_notify_consulta", "Maria",
       "appointment"},
      {"ALTERAÇÃO NA CONSULTA\r\nCidadão: João da Silva\nTipo de atendimento: Retorno", "esus_notify_edicao",
       "João da Silva", "Retorno"},
      {"Pesquisa de satisfação\nUsuario: Ana", "pesquisa_de_satisfacao", "Ana", ""},
      {"Sua consulta foi marcada", "esus_notify_consulta", "", ""},
      {R"({"template": {"name": " lembrete "}, "to": "x"})", "lembrete", "", ""},
      {"sem campos", "", "", ""},
      {json(), "", "", ""},
  };
  // Fields may be split by bars or line ends, and several labels feed one field: "Tipo de
  // atendimento" fills evento. Without a named template, the wording picks one.
  for (const auto& c : cases) {
    const WppMessageFields f = _parse_wpp_message(c.in);
    EXPECT_EQ(f.template_name, c.template_name) << c.in.dump();
    EXPECT_EQ(f.paciente, c.paciente) << c.in.dump();
    EXPECT_EQ(f.evento, c.evento) << c.in.dump();
  }
}

}  // namespace
}  // namespace quorvel::web
