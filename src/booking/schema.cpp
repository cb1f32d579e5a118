#include "booking/schema.hpp"

#include "db/db.hpp"

namespace quorvel::booking {

void ensure_booking_indexes() {
  // The log pages newest first by id within one client.
  db::execute("CREATE INDEX IF NOT EXISTS idx_agenda_historico_base_id ON public.agenda_historico (base, id DESC)");
  // The panel looks up the sends of a set of appointment ids under the client's integration names.
  if (db::table_exists("wpp_sent_messages"))
    db::execute("CREATE INDEX IF NOT EXISTS idx_wpp_sent_messages_agenda"
                " ON public.wpp_sent_messages (agenda_id, integration_name)");
}

}  // namespace quorvel::booking
