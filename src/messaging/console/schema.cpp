/*
 * Installs the table that ties each message of a stored webhook event to its sender, and the
 * indexes the console's audit list and search rely on. _ensure_inbound_message_index either checks
 * the schema or, where changes are allowed, builds one statement list and commits it. In the
 * database, an insert into wpp_webhook_events fires a trigger that unpacks the payload through
 * wpp_webhook_inbound_of and writes one row per message found; the first installation uses the
 * same function for events already stored. The search index comes last, in a commit of its own.
 */
#include "messaging/console/schema.hpp"

#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "db/db.hpp"
#include "db/ddl.hpp"

namespace quorvel::messaging {

namespace {

// The order matters: the table comes before its indexes and the functions before the trigger that
// uses them. The sender is cut to its digits, so a from of "+55 11 98765-4321" is stored as
// 5511987654321, and a message whose from holds no digit gets no row.
std::vector<std::string> inbound_statements() {
  return {
      "CREATE TABLE IF NOT EXISTS public.wpp_webhook_inbound_messages ("
      "id BIGSERIAL PRIMARY KEY, "
      "event_id BIGINT NOT NULL REFERENCES public.wpp_webhook_events(id) ON DELETE CASCADE, "
      "integration_name TEXT, "
      "from_digits TEXT NOT NULL, "
      "message_id TEXT, "
      "created_at TIMESTAMP NOT NULL"
      ")",
      "CREATE INDEX IF NOT EXISTS idx_wpp_webhook_inbound_sender "
      "ON public.wpp_webhook_inbound_messages (integration_name, from_digits, created_at DESC, event_id DESC)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_webhook_inbound_event ON public.wpp_webhook_inbound_messages (event_id)",
      // The messages of one payload; members of the wrong shape give nothing.
      "CREATE OR REPLACE FUNCTION public.wpp_webhook_inbound_of(p JSONB) "
      "RETURNS TABLE (from_digits TEXT, message_id TEXT) LANGUAGE SQL IMMUTABLE AS $fn$ "
      "SELECT regexp_replace(COALESCE(m->>'from', ''), '[^0-9]', '', 'g'), NULLIF(btrim(m->>'id'), '') "
      "FROM jsonb_array_elements(CASE WHEN jsonb_typeof(p->'entry') = 'array' THEN p->'entry' "
      "ELSE '[]'::jsonb END) AS e, "
      "jsonb_array_elements(CASE WHEN jsonb_typeof(e->'changes') = 'array' THEN e->'changes' "
      "ELSE '[]'::jsonb END) AS c, "
      "jsonb_array_elements(CASE WHEN jsonb_typeof(c->'value'->'messages') = 'array' "
      "THEN c->'value'->'messages' ELSE '[]'::jsonb END) AS m "
      "WHERE jsonb_typeof(m) = 'object' "
      "AND regexp_replace(COALESCE(m->>'from', ''), '[^0-9]', '', 'g') <> '' $fn$",
      "CREATE OR REPLACE FUNCTION public.wpp_webhook_inbound_fill() RETURNS TRIGGER LANGUAGE plpgsql AS $fn$ "
      "BEGIN "
      "INSERT INTO public.wpp_webhook_inbound_messages (event_id, integration_name, from_digits, message_id, "
      "created_at) "
      "SELECT NEW.id, NEW.integration_name, i.from_digits, i.message_id, NEW.created_at "
      "FROM public.wpp_webhook_inbound_of(NEW.payload) AS i; "
      "RETURN NEW; "
      "END $fn$",
      "DROP TRIGGER IF EXISTS trg_wpp_webhook_inbound_fill ON public.wpp_webhook_events",
      "CREATE TRIGGER trg_wpp_webhook_inbound_fill AFTER INSERT ON public.wpp_webhook_events "
      "FOR EACH ROW EXECUTE FUNCTION public.wpp_webhook_inbound_fill()",
      // The audit pages the sends newest first.
      "CREATE INDEX IF NOT EXISTS idx_wpp_sent_messages_created_id "
      "ON public.wpp_sent_messages (created_at DESC, id DESC)",
  };
}

// The trigram index of the console's free-text search over the sends. It
// needs the pg_trgm extension; where it cannot be had the search still
// works, reading the period's rows.
void ensure_sent_search_index() {
  // The failure stops here because the caller has already committed the table and the trigger;
  // without the extension the installation still completes, with a warning in the log.
  try {
    // PostgreSQL uses an expression index only for a query holding the same expression, so
    // _wpp_audit builds its condition from SENT_SEARCH_TEXT too. After a change of that constant
    // IF NOT EXISTS would keep the old index.
    db::run_committed({"CREATE EXTENSION IF NOT EXISTS pg_trgm",
                       std::string("CREATE INDEX IF NOT EXISTS idx_wpp_sent_messages_search ON public.wpp_sent_messages "
                                   "USING gin ((") + SENT_SEARCH_TEXT + ") gin_trgm_ops)"});
  } catch (const std::exception& e) {
    spdlog::warn("Indice de busca do console WhatsApp nao criado: {}", e.what());
  }
}

}  // namespace

void _ensure_inbound_message_index() {
  if (!db::schema_changes_allowed()) {
    db::require_current_schema();
    return;
  }
  // Read before the statements run: afterwards the table exists in either case, and the events
  // stored earlier would not be copied.
  const bool fresh = !db::table_exists("wpp_webhook_inbound_messages");
  std::vector<std::string> statements = inbound_statements();
  if (fresh) {
    // Events stored before the index existed; the trigger keeps it from then on.
    statements.push_back(
        "INSERT INTO public.wpp_webhook_inbound_messages (event_id, integration_name, from_digits, message_id, "
        "created_at) "
        "SELECT w.id, w.integration_name, i.from_digits, i.message_id, w.created_at "
        "FROM public.wpp_webhook_events AS w, LATERAL public.wpp_webhook_inbound_of(w.payload) AS i");
  }
  db::run_committed(statements);
  if (db::table_exists("wpp_sent_messages")) ensure_sent_search_index();
}

}  // namespace quorvel::messaging
