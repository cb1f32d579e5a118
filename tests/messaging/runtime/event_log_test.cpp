// The runtime's event log: the printed line of an event and the ring of the
// last 200 events.
#include "messaging/runtime/event_log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wr = quorvel::messaging;
using json = nlohmann::ordered_json;

namespace {

TEST(WhatsAppEventLog, PrintedLineKeepsOnlyTheContextParts) {
  const struct {
    json extra;
    std::string line;
  } cases[] = {
      {json::object(), "[whatsapp] Mensagem enfileirada."},
      {{{"client", "Cidade A"}, {"base", "cidadea"}, {"ibge", "1234567"}, {"integration", "Cidade A"}},
       "[whatsapp] cliente=Cidade A | base=cidadea | ibge=1234567 | Mensagem enfileirada."},
      // An integration named like the base is not printed; another one comes after the ibge.
      {{{"client", "Cidade A"}, {"base", "cidadea"}, {"integration", "cidadea"}},
       "[whatsapp] cliente=Cidade A | base=cidadea | Mensagem enfileirada."},
      {{{"client", "Cidade A"}, {"ibge", "1"}, {"integration", "Outra"}, {"phone_number_id", "PN1"}},
       "[whatsapp] cliente=Cidade A | ibge=1 | integracao=Outra | phone_number_id=PN1 | Mensagem enfileirada."},
      // Unset values fall through to the second key; blanks count as set and print nothing.
      {{{"client", ""}, {"client_name", "Nome"}, {"base", 0}, {"client_base", "b"}, {"co_ibge", 7}},
       "[whatsapp] cliente=Nome | base=b | ibge=7 | Mensagem enfileirada."},
      {{{"client", "   "}, {"client_name", "Nome"}}, "[whatsapp] Mensagem enfileirada."},
      // Other keys stay out of the line.
      {{{"queue_id", 12}, {"evento", "E"}}, "[whatsapp] Mensagem enfileirada."},
  };
  for (const auto& c : cases) EXPECT_EQ(wr::detail::log_line("Mensagem enfileirada.", c.extra), c.line) << c.extra.dump();
}

TEST(WhatsAppEventLog, KeepsTheLast200EventsOldestFirst) {
  for (int i = 1; i <= 201; ++i) wr::_log("evento " + std::to_string(i), {{"n", i}});
  const json events = wr::recent_events(500);
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front()["message"], "evento 2");
  EXPECT_EQ(events.back()["message"], "evento 201");
  EXPECT_EQ(events.back()["n"], 201);
  const json last = wr::recent_events();
  ASSERT_EQ(last.size(), 20u);
  EXPECT_EQ(last.front()["message"], "evento 182");
  // Keys in order: when, what, then the caller's.
  auto it = events.back().begin();
  EXPECT_EQ(it.key(), "at");
  EXPECT_EQ((++it).key(), "message");
  EXPECT_EQ((++it).key(), "n");
}

}  // namespace
