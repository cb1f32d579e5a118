/*
 * Installs the database schema of the messaging runtime, seeds its fixed rows and hands out the
 * process-wide runtime object. The statement lists are joined by schema_script() in an order that
 * matters, since later parts update or index tables made by earlier ones. initialize_database()
 * runs that script first, then the seeds and rule tables, and sets database_ready_ last, so a
 * failed pass is tried again by the next ensure_database(). Everything here may run many times on
 * a database that already holds data: statements are guarded by IF NOT EXISTS, ON CONFLICT or a
 * WHERE that skips rows already filled.
 */
#include "messaging/runtime/runtime.hpp"

#include <array>
#include <string>
#include <vector>

#include <openssl/rand.h>

#include "common/user_error.hpp"
#include "db/db.hpp"
#include "db/ddl.hpp"
#include "messaging/sources/install.hpp"
#include "messaging/surveys/install.hpp"

namespace quorvel::messaging {

namespace {

// ---- Messaging schema script ------------------------------------------------
// Every statement creates only what is missing, so the script can run again.

std::vector<std::string> settings_and_webhook_statements() {
  // The primary key on `key` is what ON CONFLICT (key) relies on, both in _ensure_runtime_setting
  // and in webhook_verify_token(); without it those inserts would be refused by PostgreSQL.
  // `value` cannot be NULL, so an unset setting is either no row or an empty text, and
  // webhook_verify_token() handles both.
  return {
      "CREATE TABLE IF NOT EXISTS public.wpp_runtime_settings ("
      "key TEXT PRIMARY KEY, "
      "value TEXT NOT NULL DEFAULT '', "
      "updated_at TIMESTAMP NOT NULL DEFAULT NOW()"
      ")",
      "CREATE TABLE IF NOT EXISTS public.wpp_webhook_events ("
      "id BIGSERIAL PRIMARY KEY, "
      "phone_number_id TEXT, "
      "integration_name TEXT, "
      "payload JSONB, "
      "created_at TIMESTAMP NOT NULL DEFAULT NOW()"
      ")",
  };
}

// History of sent messages. CREATE TABLE IF NOT EXISTS skips an existing table as a whole, so a
// column added later reaches installed databases only through ALTER TABLE. The ALTER also matters
// on a new database: agenda_id, data_agenda, hora_agenda and phone_number_id are not in the
// CREATE.
std::vector<std::string> sent_messages_statements() {
  // The ALTERs must stay ahead of the indexes and updates, which name the columns they add. The
  // patient update takes the text after "Paciente:" up to a line break or a bar: "Paciente: X
  // Y|Hora: 10" stores "X Y". In the template update the ELSE is reached only by texts starting
  // with CONSULTA, because the WHERE lets in just the three known beginnings; other texts keep
  // their empty name. The partial agenda index serves only queries whose own condition implies a
  // status code from 200 to 299.
  return {
      "CREATE TABLE IF NOT EXISTS public.wpp_sent_messages ("
      "id BIGSERIAL PRIMARY KEY, "
      "service_type TEXT, integration_name TEXT, telefone TEXT, mensagem TEXT, "
      "template_name TEXT, paciente TEXT, evento TEXT, whatsapp_message_id TEXT, "
      "status_code INTEGER, "
      "response_body TEXT, "
      "created_at TIMESTAMP NOT NULL DEFAULT NOW()"
      ")",
      "ALTER TABLE public.wpp_sent_messages "
      "ADD COLUMN IF NOT EXISTS agenda_id TEXT, "
      "ADD COLUMN IF NOT EXISTS data_agenda TEXT, "
      "ADD COLUMN IF NOT EXISTS hora_agenda TEXT, "
      "ADD COLUMN IF NOT EXISTS template_name TEXT, "
      "ADD COLUMN IF NOT EXISTS paciente TEXT, "
      "ADD COLUMN IF NOT EXISTS evento TEXT, "
      "ADD COLUMN IF NOT EXISTS whatsapp_message_id TEXT",
      // The Cloud API phone number id the message was sent from: its
      // delivery statuses count only when they come addressed to it.
      "ALTER TABLE public.wpp_sent_messages ADD COLUMN IF NOT EXISTS phone_number_id TEXT",
      "CREATE INDEX IF NOT EXISTS idx_sent_messages_tel ON public.wpp_sent_messages (telefone)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_sent_messages_integration_created "
      "ON public.wpp_sent_messages (integration_name, created_at)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_sent_messages_created ON public.wpp_sent_messages (created_at)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_sent_messages_status_code ON public.wpp_sent_messages (status_code)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_sent_messages_whatsapp_id "
      "ON public.wpp_sent_messages (whatsapp_message_id)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_sent_messages_agenda_lookup "
      "ON public.wpp_sent_messages (integration_name, service_type, agenda_id) "
      "WHERE status_code >= 200 AND status_code < 300",
      // Old history rows: the patient name taken from the message text. The
      // regular expression regards case; a failed match stores NULL.
      "UPDATE public.wpp_sent_messages "
      "SET paciente = SUBSTRING(mensagem FROM 'Paciente:\\s*([^\\r\\n|]+)') "
      "WHERE (paciente IS NULL OR paciente = '') AND mensagem ILIKE '%Paciente:%'",
      // Old history rows: the template name told by the start of the message.
      "UPDATE public.wpp_sent_messages SET template_name = CASE "
      "WHEN mensagem ILIKE 'Pesquisa de satisfa%' THEN 'pesquisa_de_satisfacao' "
      "WHEN mensagem ILIKE 'ALTERA%' THEN 'esus_notify_edicao' "
      "ELSE 'esus_notify_consulta' END "
      "WHERE (template_name IS NULL OR template_name = '') "
      "AND (mensagem ILIKE 'Pesquisa de satisfa%' OR mensagem ILIKE 'ALTERA%' "
      "OR mensagem ILIKE 'CONSULTA%')",
  };
}

// The record of notified appointments and the table behind the in-memory queue. The last statement
// writes to wpp_sent_messages and reads its agenda_id, so this part has to run after
// sent_messages_statements().
std::vector<std::string> notified_and_queue_statements() {
  // idx_agenda_unique leaves service_type out, so one integration can record an appointment and
  // event once, whichever service did it; rows with a NULL in an indexed column do not collide. In
  // the closing update DISTINCT ON keeps the first row of each integration and appointment in the
  // given order, that is the newest, with the higher id breaking a tie: event A at 10:00 and event
  // B at 11:00 for one appointment give B.
  return {
      "CREATE TABLE IF NOT EXISTS public.wpp_agenda_notified ("
      "id BIGSERIAL PRIMARY KEY, "
      "service_type TEXT, integration_name TEXT, agenda_id TEXT, evento TEXT, "
      "created_at TIMESTAMP NOT NULL DEFAULT NOW()"
      ")",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_agenda_unique "
      "ON public.wpp_agenda_notified (integration_name, agenda_id, evento)",
      "CREATE TABLE IF NOT EXISTS public.wpp_message_queue ("
      "id BIGSERIAL PRIMARY KEY, "
      "integration_name TEXT NOT NULL, "
      "service_type TEXT NOT NULL DEFAULT '', "
      "agenda_id TEXT NOT NULL DEFAULT '', "
      "evento TEXT NOT NULL DEFAULT '', "
      "agenda_aliases TEXT[] NOT NULL DEFAULT ARRAY[]::TEXT[], "
      "telefone TEXT NOT NULL DEFAULT '', "
      "template_params JSONB NOT NULL DEFAULT '{}'::JSONB, "
      "data_hora_consulta TIMESTAMP, "
      "dt_criacao TIMESTAMP, "
      "survey_id BIGINT, "
      "status TEXT NOT NULL DEFAULT 'pending', "
      "not_before TIMESTAMP, "
      "queued_at TIMESTAMP NOT NULL DEFAULT NOW(), "
      "freshness_validated_at_enqueue BOOLEAN NOT NULL DEFAULT FALSE, "
      "deferred_by_send_window BOOLEAN NOT NULL DEFAULT FALSE, "
      "attempts INTEGER NOT NULL DEFAULT 0, "
      "last_error TEXT, "
      "sent_message_id BIGINT, "
      "whatsapp_message_id TEXT, "
      "created_at TIMESTAMP NOT NULL DEFAULT NOW(), "
      "updated_at TIMESTAMP NOT NULL DEFAULT NOW()"
      ")",
      "ALTER TABLE public.wpp_message_queue "
      "ADD COLUMN IF NOT EXISTS agenda_aliases TEXT[] NOT NULL DEFAULT ARRAY[]::TEXT[], "
      "ADD COLUMN IF NOT EXISTS template_params JSONB NOT NULL DEFAULT '{}'::JSONB, "
      "ADD COLUMN IF NOT EXISTS data_hora_consulta TIMESTAMP, "
      "ADD COLUMN IF NOT EXISTS dt_criacao TIMESTAMP, "
      "ADD COLUMN IF NOT EXISTS survey_id BIGINT, "
      "ADD COLUMN IF NOT EXISTS status TEXT NOT NULL DEFAULT 'pending', "
      "ADD COLUMN IF NOT EXISTS not_before TIMESTAMP, "
      "ADD COLUMN IF NOT EXISTS queued_at TIMESTAMP NOT NULL DEFAULT NOW(), "
      "ADD COLUMN IF NOT EXISTS freshness_validated_at_enqueue BOOLEAN NOT NULL DEFAULT FALSE, "
      "ADD COLUMN IF NOT EXISTS deferred_by_send_window BOOLEAN NOT NULL DEFAULT FALSE, "
      "ADD COLUMN IF NOT EXISTS attempts INTEGER NOT NULL DEFAULT 0, "
      "ADD COLUMN IF NOT EXISTS last_error TEXT, "
      "ADD COLUMN IF NOT EXISTS sent_message_id BIGINT, "
      "ADD COLUMN IF NOT EXISTS whatsapp_message_id TEXT, "
      "ADD COLUMN IF NOT EXISTS updated_at TIMESTAMP NOT NULL DEFAULT NOW()",
      "CREATE INDEX IF NOT EXISTS idx_wpp_message_queue_status_due "
      "ON public.wpp_message_queue (status, not_before, id)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_message_queue_integration "
      "ON public.wpp_message_queue (integration_name, status, created_at)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_message_queue_survey "
      "ON public.wpp_message_queue (survey_id) WHERE survey_id IS NOT NULL",
      "CREATE INDEX IF NOT EXISTS idx_wpp_message_queue_sent_message "
      "ON public.wpp_message_queue (sent_message_id) WHERE sent_message_id IS NOT NULL",
      "CREATE INDEX IF NOT EXISTS idx_wpp_message_queue_agenda_aliases "
      "ON public.wpp_message_queue USING GIN (agenda_aliases)",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_wpp_message_queue_active_unique "
      "ON public.wpp_message_queue (integration_name, service_type, agenda_id, evento) "
      "WHERE status IN ('pending', 'queued', 'deferred', 'sending')",
      // Old history rows: the event name of the latest notification of the
      // same integration and appointment.
      "UPDATE public.wpp_sent_messages AS s SET evento = n.evento "
      "FROM (SELECT DISTINCT ON (integration_name, agenda_id) integration_name, agenda_id, evento "
      "FROM public.wpp_agenda_notified "
      "WHERE COALESCE(evento, '') <> '' AND integration_name IS NOT NULL AND agenda_id IS NOT NULL "
      "ORDER BY integration_name, agenda_id, created_at DESC, id DESC) AS n "
      "WHERE (s.evento IS NULL OR s.evento = '') "
      "AND s.integration_name = n.integration_name AND s.agenda_id = n.agenda_id",
  };
}

// Unit settings, the SISREG status list and the integrations. The closing update joins
// wpp_sent_messages on its phone_number_id column, so this part also depends on
// sent_messages_statements() having run.
std::vector<std::string> unit_sisreg_integration_statements() {
  // UNIQUE on wpp_sisreg_status.status is the conflict target of _ensure_sisreg_statuses(). The
  // separate unique index on the integration name covers a wpp_integrations table that existed
  // before without that constraint. When an ALTER adds a switch to existing rows, they take its
  // default: esus_active starts off while esus_whatsapp_active starts on. The last update fills
  // only rows whose phone_number_id is NULL, so an id already stamped on a message stays when the
  // integration's number changes; an id made only of spaces is skipped.
  return {
      "CREATE TABLE IF NOT EXISTS public.wpp_unit_settings ("
      "id BIGSERIAL PRIMARY KEY, "
      "integration_name TEXT, service_type TEXT, nu_cnes TEXT, unit_name TEXT, maps_token TEXT, "
      "site_link_token TEXT, custom_message TEXT, city_name TEXT, uf_name TEXT, "
      "created_at TIMESTAMP NOT NULL DEFAULT NOW()"
      ")",
      "ALTER TABLE public.wpp_unit_settings ADD COLUMN IF NOT EXISTS site_link_token TEXT",
      "CREATE UNIQUE INDEX IF NOT EXISTS wpp_unit_settings_unique_unit "
      "ON public.wpp_unit_settings (integration_name, nu_cnes, unit_name)",
      "CREATE TABLE IF NOT EXISTS public.wpp_sisreg_status ("
      "id BIGSERIAL PRIMARY KEY, "
      "descricao_status TEXT NOT NULL, "
      "status TEXT NOT NULL UNIQUE, "
      "sigla TEXT NOT NULL"
      ")",
      "CREATE TABLE IF NOT EXISTS public.wpp_integrations ("
      "id BIGSERIAL PRIMARY KEY, "
      "name TEXT UNIQUE NOT NULL, "
      "active BOOLEAN NOT NULL DEFAULT TRUE, "
      "esus_url TEXT, esus_user TEXT, esus_password TEXT, "
      "whatsapp_phone_number_id TEXT, whatsapp_token TEXT, "
      "sisreg_url TEXT, sisreg_authorization TEXT, "
      "esus_active BOOLEAN NOT NULL DEFAULT FALSE, "
      "sisreg_active BOOLEAN NOT NULL DEFAULT FALSE, "
      "whatsapp_active BOOLEAN NOT NULL DEFAULT FALSE, "
      "satisfaction_active BOOLEAN NOT NULL DEFAULT FALSE, "
      "esus_whatsapp_active BOOLEAN NOT NULL DEFAULT TRUE, "
      "sisreg_whatsapp_active BOOLEAN NOT NULL DEFAULT TRUE, "
      "satisfaction_whatsapp_active BOOLEAN NOT NULL DEFAULT TRUE, "
      "created_at TIMESTAMP NOT NULL DEFAULT NOW(), "
      "updated_at TIMESTAMP NOT NULL DEFAULT NOW()"
      ")",
      "ALTER TABLE public.wpp_integrations "
      "ADD COLUMN IF NOT EXISTS active BOOLEAN NOT NULL DEFAULT TRUE, "
      "ADD COLUMN IF NOT EXISTS esus_url TEXT, "
      "ADD COLUMN IF NOT EXISTS esus_user TEXT, "
      "ADD COLUMN IF NOT EXISTS esus_password TEXT, "
      "ADD COLUMN IF NOT EXISTS whatsapp_phone_number_id TEXT, "
      "ADD COLUMN IF NOT EXISTS whatsapp_token TEXT, "
      "ADD COLUMN IF NOT EXISTS sisreg_url TEXT, "
      "ADD COLUMN IF NOT EXISTS sisreg_authorization TEXT, "
      "ADD COLUMN IF NOT EXISTS esus_active BOOLEAN NOT NULL DEFAULT FALSE, "
      "ADD COLUMN IF NOT EXISTS sisreg_active BOOLEAN NOT NULL DEFAULT FALSE, "
      "ADD COLUMN IF NOT EXISTS whatsapp_active BOOLEAN NOT NULL DEFAULT FALSE, "
      "ADD COLUMN IF NOT EXISTS satisfaction_active BOOLEAN NOT NULL DEFAULT FALSE, "
      "ADD COLUMN IF NOT EXISTS esus_whatsapp_active BOOLEAN NOT NULL DEFAULT TRUE, "
      "ADD COLUMN IF NOT EXISTS sisreg_whatsapp_active BOOLEAN NOT NULL DEFAULT TRUE, "
      "ADD COLUMN IF NOT EXISTS satisfaction_whatsapp_active BOOLEAN NOT NULL DEFAULT TRUE, "
      "ADD COLUMN IF NOT EXISTS created_at TIMESTAMP NOT NULL DEFAULT NOW(), "
      "ADD COLUMN IF NOT EXISTS updated_at TIMESTAMP NOT NULL DEFAULT NOW()",
      // The Cloud API app secret that signs webhook posts (stored sealed).
      "ALTER TABLE public.wpp_integrations ADD COLUMN IF NOT EXISTS whatsapp_app_secret TEXT",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_wpp_integrations_name_unique "
      "ON public.wpp_integrations (name)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_integrations_active ON public.wpp_integrations (active)",
      // Old history rows: the phone number id of the integration that sent them.
      "UPDATE public.wpp_sent_messages AS s SET phone_number_id = btrim(i.whatsapp_phone_number_id) "
      "FROM public.wpp_integrations AS i "
      "WHERE s.phone_number_id IS NULL AND s.integration_name = i.name "
      "AND btrim(COALESCE(i.whatsapp_phone_number_id, '')) <> ''",
  };
}

// Satisfaction surveys, the source events, the per-source sync position and the answers received.
// The surveys table must be created before wpp_satisfaction_responses, whose survey_id refers to
// it.
std::vector<std::string> satisfaction_statements() {
  // The unique indexes allow one survey per integration and atendimento_id, and one event per
  // integration and event_id. In the ALTERs, telefone comes without NOT NULL and source_type and
  // source_id come with defaults, because PostgreSQL refuses to add a NOT NULL column without a
  // default to a table that has rows. On a table made by the CREATE these two have no default, so
  // an insert has to give them. Deleting a survey keeps its answers and sets their survey_id to
  // NULL.
  return {
      "CREATE TABLE IF NOT EXISTS public.wpp_satisfaction_surveys ("
      "id BIGSERIAL PRIMARY KEY, "
      "integration_name TEXT NOT NULL, "
      "atendimento_id TEXT NOT NULL, "
      "agendado_id TEXT, paciente_id TEXT, paciente_nome TEXT, paciente_cpf TEXT, paciente_cns TEXT, "
      "telefone TEXT NOT NULL, "
      "profissional_nome TEXT, profissional_cargo TEXT, equipe_nome TEXT, nu_ine TEXT, "
      "unidade_nome TEXT, nu_cnes TEXT, "
      "atendimento_data TIMESTAMP, "
      "template_name TEXT NOT NULL DEFAULT 'pesquisa_de_satisfacao', "
      "whatsapp_message_id TEXT, "
      "sent_message_id BIGINT, "
      "status TEXT NOT NULL DEFAULT 'pending', "
      "sent_at TIMESTAMP, "
      "response_text TEXT, "
      "response_payload JSONB, "
      "response_at TIMESTAMP, "
      "response_phone TEXT, response_message_id TEXT, response_match_status TEXT, error_message TEXT, "
      "created_at TIMESTAMP NOT NULL DEFAULT NOW(), "
      "updated_at TIMESTAMP NOT NULL DEFAULT NOW()"
      ")",
      "ALTER TABLE public.wpp_satisfaction_surveys "
      "ADD COLUMN IF NOT EXISTS agendado_id TEXT, "
      "ADD COLUMN IF NOT EXISTS paciente_id TEXT, "
      "ADD COLUMN IF NOT EXISTS paciente_nome TEXT, "
      "ADD COLUMN IF NOT EXISTS paciente_cpf TEXT, "
      "ADD COLUMN IF NOT EXISTS paciente_cns TEXT, "
      "ADD COLUMN IF NOT EXISTS telefone TEXT, "
      "ADD COLUMN IF NOT EXISTS profissional_nome TEXT, "
      "ADD COLUMN IF NOT EXISTS profissional_cargo TEXT, "
      "ADD COLUMN IF NOT EXISTS equipe_nome TEXT, "
      "ADD COLUMN IF NOT EXISTS nu_ine TEXT, "
      "ADD COLUMN IF NOT EXISTS unidade_nome TEXT, "
      "ADD COLUMN IF NOT EXISTS nu_cnes TEXT, "
      "ADD COLUMN IF NOT EXISTS atendimento_data TIMESTAMP, "
      "ADD COLUMN IF NOT EXISTS template_name TEXT NOT NULL DEFAULT 'pesquisa_de_satisfacao', "
      "ADD COLUMN IF NOT EXISTS whatsapp_message_id TEXT, "
      "ADD COLUMN IF NOT EXISTS sent_message_id BIGINT, "
      "ADD COLUMN IF NOT EXISTS status TEXT NOT NULL DEFAULT 'pending', "
      "ADD COLUMN IF NOT EXISTS sent_at TIMESTAMP, "
      "ADD COLUMN IF NOT EXISTS response_text TEXT, "
      "ADD COLUMN IF NOT EXISTS response_payload JSONB, "
      "ADD COLUMN IF NOT EXISTS response_at TIMESTAMP, "
      "ADD COLUMN IF NOT EXISTS response_phone TEXT, "
      "ADD COLUMN IF NOT EXISTS response_message_id TEXT, "
      "ADD COLUMN IF NOT EXISTS response_match_status TEXT, "
      "ADD COLUMN IF NOT EXISTS error_message TEXT, "
      "ADD COLUMN IF NOT EXISTS updated_at TIMESTAMP NOT NULL DEFAULT NOW()",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_wpp_satisfaction_unique_atendimento "
      "ON public.wpp_satisfaction_surveys (integration_name, atendimento_id)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_satisfaction_lookup "
      "ON public.wpp_satisfaction_surveys (integration_name, telefone, sent_at DESC)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_satisfaction_period "
      "ON public.wpp_satisfaction_surveys (integration_name, atendimento_data DESC)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_satisfaction_message "
      "ON public.wpp_satisfaction_surveys (whatsapp_message_id)",
      "CREATE TABLE IF NOT EXISTS public.wpp_satisfaction_events ("
      "id BIGSERIAL PRIMARY KEY, "
      "integration_name TEXT NOT NULL, event_id TEXT NOT NULL, source_type TEXT NOT NULL, "
      "source_id BIGINT NOT NULL, "
      "agendado_id TEXT, paciente_id TEXT, paciente_nome TEXT, paciente_cpf TEXT, paciente_cns TEXT, "
      "telefone TEXT, profissional_nome TEXT, profissional_cargo TEXT, equipe_nome TEXT, nu_ine TEXT, "
      "unidade_nome TEXT, nu_cnes TEXT, "
      "atendimento_data TIMESTAMP, "
      "status_atendimento TEXT, "
      "source_payload JSONB, "
      "created_at TIMESTAMP NOT NULL DEFAULT NOW(), "
      "updated_at TIMESTAMP NOT NULL DEFAULT NOW()"
      ")",
      "ALTER TABLE public.wpp_satisfaction_events "
      "ADD COLUMN IF NOT EXISTS source_type TEXT NOT NULL DEFAULT 'atendimento', "
      "ADD COLUMN IF NOT EXISTS source_id BIGINT NOT NULL DEFAULT 0, "
      "ADD COLUMN IF NOT EXISTS agendado_id TEXT, "
      "ADD COLUMN IF NOT EXISTS paciente_id TEXT, "
      "ADD COLUMN IF NOT EXISTS paciente_nome TEXT, "
      "ADD COLUMN IF NOT EXISTS paciente_cpf TEXT, "
      "ADD COLUMN IF NOT EXISTS paciente_cns TEXT, "
      "ADD COLUMN IF NOT EXISTS telefone TEXT, "
      "ADD COLUMN IF NOT EXISTS profissional_nome TEXT, "
      "ADD COLUMN IF NOT EXISTS profissional_cargo TEXT, "
      "ADD COLUMN IF NOT EXISTS equipe_nome TEXT, "
      "ADD COLUMN IF NOT EXISTS nu_ine TEXT, "
      "ADD COLUMN IF NOT EXISTS unidade_nome TEXT, "
      "ADD COLUMN IF NOT EXISTS nu_cnes TEXT, "
      "ADD COLUMN IF NOT EXISTS atendimento_data TIMESTAMP, "
      "ADD COLUMN IF NOT EXISTS status_atendimento TEXT, "
      "ADD COLUMN IF NOT EXISTS source_payload JSONB, "
      "ADD COLUMN IF NOT EXISTS updated_at TIMESTAMP NOT NULL DEFAULT NOW()",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_wpp_satisfaction_events_unique "
      "ON public.wpp_satisfaction_events (integration_name, event_id)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_satisfaction_events_period "
      "ON public.wpp_satisfaction_events (integration_name, atendimento_data DESC)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_satisfaction_events_source "
      "ON public.wpp_satisfaction_events (integration_name, source_type, source_id)",
      "CREATE TABLE IF NOT EXISTS public.wpp_satisfaction_sync_state ("
      "integration_name TEXT NOT NULL, "
      "source_type TEXT NOT NULL, "
      "last_id BIGINT NOT NULL DEFAULT 0, "
      "last_seen_at TIMESTAMP, "
      "status TEXT, "
      "message TEXT, "
      "updated_at TIMESTAMP NOT NULL DEFAULT NOW(), "
      "PRIMARY KEY (integration_name, source_type)"
      ")",
      "CREATE TABLE IF NOT EXISTS public.wpp_satisfaction_responses ("
      "id BIGSERIAL PRIMARY KEY, "
      "survey_id BIGINT REFERENCES public.wpp_satisfaction_surveys(id) ON DELETE SET NULL, "
      "integration_name TEXT, phone_number_id TEXT, from_phone TEXT, whatsapp_message_id TEXT, "
      "context_message_id TEXT, response_type TEXT, response_text TEXT, "
      "match_status TEXT NOT NULL DEFAULT 'unmatched', "
      "payload JSONB, "
      "created_at TIMESTAMP NOT NULL DEFAULT NOW()"
      ")",
      "CREATE INDEX IF NOT EXISTS idx_wpp_satisfaction_responses_survey "
      "ON public.wpp_satisfaction_responses (survey_id, created_at DESC)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_satisfaction_responses_phone "
      "ON public.wpp_satisfaction_responses (integration_name, from_phone, created_at DESC)",
  };
}

// One row per `name`, held to that by the primary key, so a writer replaces its row rather than
// adding to a log. There is no ALTER here: a column added to the CREATE alone would not reach a
// database that already has the table.
std::vector<std::string> runtime_status_statements() {
  return {
      "CREATE TABLE IF NOT EXISTS public.wpp_runtime_status ("
      "name TEXT PRIMARY KEY, "
      "status TEXT NOT NULL, "
      "pid INTEGER, "
      "host TEXT, role TEXT, "
      "started_at TIMESTAMP, heartbeat_at TIMESTAMP, "
      "details JSONB, "
      "updated_at TIMESTAMP NOT NULL DEFAULT NOW()"
      ")",
  };
}

// Builds the whole script afresh on each call; nothing is run here. initialize_database() passes
// the result to db::run_committed.
std::vector<std::string> schema_script() {
  std::vector<std::string> all;
  // The order is a dependency, not a matter of taste: the queue part and the integrations part
  // both update wpp_sent_messages, whose table and added columns come from the second list. A new
  // part that reads another table belongs after the part that creates it. The elements of a braced
  // list are const, so `part` is a copy of each one.
  for (auto part : {settings_and_webhook_statements(), sent_messages_statements(),
                    notified_and_queue_statements(), unit_sisreg_integration_statements(),
                    satisfaction_statements(), runtime_status_statements()}) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// ---- Send-rule seeds ----------------------------------------------------------

struct SisregStatus {
  // Not part of the key: _ensure_sisreg_statuses() writes it over the stored text on every pass,
  // so a change made here reaches installed databases, and a change made only in the table is
  // lost.
  const char* descricao;
  // The key of the row. Changing this text does not rename the stored row: the next pass inserts a
  // second one and leaves the old one in place.
  const char* status;
  // Short code, refreshed like the description. The sisreg entries of kDefaultAgendaStatusRules
  // use the same codes as their event_key, for example "AGE/CAN/REG".
  const char* sigla;
};

// Status texts exactly as SISREG records carry them (other code compares them).
constexpr std::array<SisregStatus, 20> kSisregStatuses{{
    {"SOLICITACOES PENDENTES NA REGULACAO", "SOLICITAO / PENDENTE / REGULADOR", "SOL/PEN/REG"},
    {"SOLICITACOES DEVOLVIDAS PELA REGULACAO", "SOLICITAO / DEVOLVIDA / REGULADOR", "SOL/DEV/REG"},
    {"SOLICITACOES NEGADAS PELA REGULACAO", "SOLICITAO / NEGADA / REGULADOR", "SOL/NEG/REG"},
    {"SOLICITACOES PENDENTES NA FILA DE ESPERA", "SOLICITAO / PENDENTE / FILA DE ESPERA", "SOL/PEN/FILA"},
    {"SOLICITACOES REENVIADAS PARA REGULADOR", "SOLICITAO / REENVIADA / REGULADOR", "SOL/REE/REG"},
    {"AGENDAMENTOS PENDENTES DE CONFIRMACAO", "AGENDAMENTO / PENDENTE CONFIRMAO / EXECUTANTE", "AGE/PEN/EXEC"},
    {"AGENDAMENTO CONFIRMADO", "AGENDAMENTO / CONFIRMADO / EXECUTANTE", "AGE/CONF/EXEC"},
    {"SOLICITACOES CANCELADAS PELO SOLICITANTE", "SOLICITAO / CANCELADA / SOLICITANTE", "SOL/CAN/SOL"},
    {"SOLICITACOES CANCELADAS PELA REGULACAO", "SOLICITAO / CANCELADA / REGULADOR", "SOL/CAN/REG"},
    {"SOLICITACOES CANCELADAS PELA COORDENACAO", "SOLICITAO / CANCELADA / COORDENADOR", "SOL/CAN/COOR"},
    {"AGENDAMENTOS CANCELADOS PELA REGULACAO", "AGENDAMENTO / CANCELADO / REGULADOR", "AGE/CAN/REG"},
    {"AGENDAMENTOS CANCELADOS PELO SOLICITANTE", "AGENDAMENTO / CANCELADO / SOLICITANTE", "AGE/CAN/SOL"},
    {"AGENDAMENTOS CANCELADOS PELO COORDENADOR", "AGENDAMENTO / CANCELADO / COORDENADOR", "AGE/CAN/COOR"},
    {"SOLICITACAO AGENDADA PELO SOLICITANTE", "SOLICITAO / AGENDADA / SOLICITANTE", "SOL/AGE/SOL"},
    {"SOLICITACOES AGENDADAS PELA COORDENACAO", "SOLICITAO / AGENDADA / COORDENADOR", "SOL/AGE/COOR"},
    {"SOLICITACOES AUTORIZADAS/AGENDADAS PELA REGULACAO", "SOLICITAO / AUTORIZADA / REGULADOR", "SOL/AUT/REG"},
    {"SOLICITACAO INEXISTENTE", "SOLICITAO INEXISTENTE", "INEXISTENTE"},
    {"NAO DEFINIDO", "NO DEFINIDO", "NO DEFINIDO"},
    {"SOLICITACOES AGENDADAS PELA FILA DE ESPERA", "SOLICITAO / AGENDADA / FILA DE ESPERA", "SOL/AGE/FILA"},
    {"AGENDAMENTO COM FALTA", "AGENDAMENTO / FALTA / EXECUTANTE", "AGE/FALTA/EXEC"},
}};

// One built-in send rule. The five fields are bound in this order as $1 to $5 by
// _restore_default_agenda_status_rules(), which supplies the other columns itself: an empty
// integration name, is_default and active.
struct DefaultStatusRule {
  const char* source_type;
  const char* status_text;
  const char* event_type;
  const char* event_key;
  const char* label;
};

// For the sisreg entries, status_text and event_key repeat the status and sigla of an entry in
// kSisregStatuses letter for letter, so a change in one table has to be made in the other. The
// pair of source_type and status_text must stay unique here, since the second of two equal pairs
// would overwrite the first in the database. The count 5 belongs to the list: one entry more does
// not compile, one fewer leaves an entry of null pointers.
constexpr std::array<DefaultStatusRule, 5> kDefaultAgendaStatusRules{{
    {"sisreg", "SOLICITAO / AUTORIZADA / REGULADOR", "appointment", "SOL/AUT/REG",
     "SISREG autorizada/agendada pela regulacao"},
    {"sisreg", "AGENDAMENTO / CANCELADO / REGULADOR", "cancellation", "AGE/CAN/REG",
     "SISREG cancelado pela regulacao"},
    {"sisreg", "AGENDAMENTO / CANCELADO / SOLICITANTE", "cancellation", "AGE/CAN/SOL",
     "SISREG cancelado pelo solicitante"},
    {"sisreg", "AGENDAMENTO / CANCELADO / COORDENADOR", "cancellation", "AGE/CAN/COOR",
     "SISREG cancelado pelo coordenador"},
    {"esus", "CANCELAMENTO DE AGENDAMENTO", "cancellation", "CANCELAMENTO DE AGENDAMENTO",
     "e-SUS cancelamento de agendamento"},
}};

// Encodes bytes as base64 with the URL alphabet and no "=" at the end, so the text can stand in a
// query string without escaping. Three bytes give four characters; a rest of one byte gives two
// and a rest of two gives three. Empty input gives an empty text.
std::string base64url_no_padding(const unsigned char* data, size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact final length, the upper rounding of size * 4 / 3: for 32 bytes (128 + 2) / 3 = 43,
  // the 40 characters of ten full groups plus 3 for the last two bytes.
  out.reserve((size * 4 + 2) / 3);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for a size below 2 and the loop
  // would read past the data. It leaves i at the first byte that has no full group, 30 for 32
  // bytes.
  for (; i + 2 < size; i += 3) {
    // Packs 24 bits with the first byte on top; the shifts by 18, 12, 6 and 0 then cut them into
    // four indexes from 0 to 63, which the mask keeps inside the alphabet.
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One byte left: its 8 bits fill the first index and the top of the second, whose low four bits
  // are zero. The byte 0xFF gives the indexes 63 and 48, "_w".
  if (size - i == 1) {
    const unsigned v = data[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (size - i == 2) {
    // Two bytes left: 16 bits spread over three indexes, the last with two zero bits at its end.
    // The bytes 0xFF 0xFF give 63, 63 and 60, "__8".
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// Inserts the setting unless its key already exists.
void _ensure_runtime_setting(const std::string& key, const std::string& default_value) {
  // DO NOTHING keeps whatever is stored, even an empty value; for the webhook token,
  // webhook_verify_token() fills such an empty value later. That makes the call harmless on every
  // pass, with a new default each time.
  db::execute(
      "INSERT INTO public.wpp_runtime_settings (key, value) VALUES ($1, $2) "
      "ON CONFLICT (key) DO NOTHING",
      {key, default_value});
}

// ---- Send-rule tables and seeds -------------------------------------------
// Idempotent; run by initialize_database in this order.

void _ensure_sisreg_statuses() {
  // Needs wpp_sisreg_status and its UNIQUE status from schema_script(). Rows are matched by
  // status, so an existing row keeps its id while its description and code are brought back to the
  // values above. Rows with a status that is not in the list are left alone.
  db::cursor(true, [](db::Cursor& cur) {
    for (const auto& s : kSisregStatuses) {
      cur.execute(
          "INSERT INTO public.wpp_sisreg_status (descricao_status, status, sigla) VALUES ($1, $2, $3) "
          "ON CONFLICT (status) DO UPDATE SET descricao_status = EXCLUDED.descricao_status, "
          "sigla = EXCLUDED.sigla",
          {s.descricao, s.status, s.sigla});
    }
  });
}

}  // namespace

// Stands outside the unnamed namespace, unlike the other rule-table functions, so it can be called
// from other source files. It creates or completes the table and then puts the default rules back,
// so it can be used without the rest of initialize_database() having run.
void _ensure_agenda_status_rules() {
  // Both indexes are dropped before they are created because IF NOT EXISTS compares only the name:
  // an index of the same name over other columns would otherwise stay. is_default is part of the
  // unique key, so a built-in rule and a user's rule may exist side by side for the same
  // integration, source and status text.
  db::run_committed({
      "CREATE TABLE IF NOT EXISTS public.wpp_agenda_status_rules ("
      "id BIGSERIAL PRIMARY KEY, "
      "integration_name TEXT NOT NULL DEFAULT '', "
      "source_type TEXT NOT NULL, "
      "status_text TEXT NOT NULL, "
      "event_type TEXT NOT NULL, "
      "event_key TEXT NOT NULL DEFAULT '', "
      "label TEXT NOT NULL DEFAULT '', "
      "is_default BOOLEAN NOT NULL DEFAULT FALSE, "
      "active BOOLEAN NOT NULL DEFAULT TRUE, "
      "created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "updated_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP"
      ")",
      "ALTER TABLE public.wpp_agenda_status_rules "
      "ADD COLUMN IF NOT EXISTS integration_name TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS source_type TEXT NOT NULL DEFAULT 'sisreg', "
      "ADD COLUMN IF NOT EXISTS status_text TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS event_type TEXT NOT NULL DEFAULT 'appointment', "
      "ADD COLUMN IF NOT EXISTS event_key TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS label TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS is_default BOOLEAN NOT NULL DEFAULT FALSE, "
      "ADD COLUMN IF NOT EXISTS active BOOLEAN NOT NULL DEFAULT TRUE, "
      "ADD COLUMN IF NOT EXISTS created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "ADD COLUMN IF NOT EXISTS updated_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP",
      "DROP INDEX IF EXISTS public.idx_wpp_agenda_status_default_unique",
      "DROP INDEX IF EXISTS public.idx_wpp_agenda_status_lookup",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_wpp_agenda_status_default_unique "
      "ON public.wpp_agenda_status_rules (integration_name, source_type, status_text, is_default)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_agenda_status_lookup "
      "ON public.wpp_agenda_status_rules (integration_name, source_type, active, status_text)",
  });
  // Has to come after the statements above: the ON CONFLICT in it names the four columns of
  // idx_wpp_agenda_status_default_unique, and PostgreSQL rejects it when no unique index matches
  // them.
  _restore_default_agenda_status_rules();
}

// Writes the built-in rules, each stored under an empty integration name with is_default set. An
// existing default row gets its event type, key and label back and is switched on again, so
// turning a default off in the table lasts only until the next call. Rules with is_default false
// or with an integration name have another key and are not touched.
void _restore_default_agenda_status_rules() {
  db::cursor(true, [](db::Cursor& cur) {
    for (const auto& r : kDefaultAgendaStatusRules) {
      cur.execute(
          "INSERT INTO public.wpp_agenda_status_rules "
          "(integration_name, source_type, status_text, event_type, event_key, label, is_default, active, "
          "updated_at) VALUES ('', $1, $2, $3, $4, $5, TRUE, TRUE, CURRENT_TIMESTAMP) "
          "ON CONFLICT (integration_name, source_type, status_text, is_default) DO UPDATE SET "
          "event_type = EXCLUDED.event_type, event_key = EXCLUDED.event_key, label = EXCLUDED.label, "
          "active = TRUE, updated_at = CURRENT_TIMESTAMP",
          {r.source_type, r.status_text, r.event_type, r.event_key, r.label});
    }
  });
}

namespace {

// Rules per health unit. The key is integration, source and nu_cnes; unit_name is not in it, so
// one code cannot appear twice under two names. The columns default to an empty text and not NULL,
// which lets the unique index compare them: at most one row per integration and source can have an
// empty nu_cnes.
void _ensure_agenda_unit_rules() {
  // site_link_token and custom_message exist only in the ALTER, so a new table gets them there
  // too. Removing that statement as a leftover for old databases would lose both columns on new
  // ones.
  db::run_committed({
      "CREATE TABLE IF NOT EXISTS public.wpp_agenda_unit_rules ("
      "id BIGSERIAL PRIMARY KEY, "
      "integration_name TEXT NOT NULL DEFAULT '', "
      "source_type TEXT NOT NULL DEFAULT '', "
      "nu_cnes TEXT NOT NULL DEFAULT '', "
      "unit_name TEXT NOT NULL DEFAULT '', "
      "active BOOLEAN NOT NULL DEFAULT TRUE, "
      "created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "updated_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP"
      ")",
      "ALTER TABLE public.wpp_agenda_unit_rules "
      "ADD COLUMN IF NOT EXISTS integration_name TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS source_type TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS nu_cnes TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS unit_name TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS site_link_token TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS custom_message TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS active BOOLEAN NOT NULL DEFAULT TRUE, "
      "ADD COLUMN IF NOT EXISTS created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "ADD COLUMN IF NOT EXISTS updated_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_wpp_agenda_unit_rules_unique "
      "ON public.wpp_agenda_unit_rules (integration_name, source_type, nu_cnes)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_agenda_unit_rules_lookup "
      "ON public.wpp_agenda_unit_rules (integration_name, source_type, active, nu_cnes)",
  });
}

// Rules per professional, keyed by integration, source and documento. tipo_documento is outside
// the key, so the same number under two document types counts as one professional, and only one
// row per integration and source can have an empty documento.
void _ensure_agenda_professional_rules() {
  // nome_normalizado is in both the CREATE and the ALTER: the first serves a new database, the
  // second a table that was created without it, whose rows then start with an empty text.
  db::run_committed({
      "CREATE TABLE IF NOT EXISTS public.wpp_agenda_professional_rules ("
      "id BIGSERIAL PRIMARY KEY, "
      "integration_name TEXT NOT NULL DEFAULT '', "
      "source_type TEXT NOT NULL DEFAULT '', "
      "documento TEXT NOT NULL DEFAULT '', "
      "tipo_documento TEXT NOT NULL DEFAULT '', "
      "professional_name TEXT NOT NULL DEFAULT '', "
      "nome_normalizado TEXT NOT NULL DEFAULT '', "
      "active BOOLEAN NOT NULL DEFAULT TRUE, "
      "created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "updated_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP"
      ")",
      "ALTER TABLE public.wpp_agenda_professional_rules "
      "ADD COLUMN IF NOT EXISTS nome_normalizado TEXT NOT NULL DEFAULT ''",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_wpp_agenda_professional_rules_unique "
      "ON public.wpp_agenda_professional_rules (integration_name, source_type, documento)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_agenda_professional_rules_lookup "
      "ON public.wpp_agenda_professional_rules (integration_name, source_type, active, documento)",
  });
}

// The survey counterpart of the agenda unit rules. It has no source_type, so a unit has a single
// row per integration whatever source its attendances come from.
void _ensure_satisfaction_unit_rules() {
  db::run_committed({
      "CREATE TABLE IF NOT EXISTS public.wpp_satisfaction_unit_rules ("
      "id BIGSERIAL PRIMARY KEY, "
      "integration_name TEXT NOT NULL DEFAULT '', "
      "nu_cnes TEXT NOT NULL DEFAULT '', "
      "unit_name TEXT NOT NULL DEFAULT '', "
      "active BOOLEAN NOT NULL DEFAULT TRUE, "
      "created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "updated_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP"
      ")",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_wpp_satisfaction_unit_rules_unique "
      "ON public.wpp_satisfaction_unit_rules (integration_name, nu_cnes)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_satisfaction_unit_rules_lookup "
      "ON public.wpp_satisfaction_unit_rules (integration_name, active, nu_cnes)",
  });
}

// The survey counterpart of the agenda professional rules, again without source_type: one row per
// integration and documento.
void _ensure_satisfaction_professional_rules() {
  db::run_committed({
      "CREATE TABLE IF NOT EXISTS public.wpp_satisfaction_professional_rules ("
      "id BIGSERIAL PRIMARY KEY, "
      "integration_name TEXT NOT NULL DEFAULT '', "
      "documento TEXT NOT NULL DEFAULT '', "
      "tipo_documento TEXT NOT NULL DEFAULT '', "
      "professional_name TEXT NOT NULL DEFAULT '', "
      "nome_normalizado TEXT NOT NULL DEFAULT '', "
      "active BOOLEAN NOT NULL DEFAULT TRUE, "
      "created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "updated_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP"
      ")",
      "ALTER TABLE public.wpp_satisfaction_professional_rules "
      "ADD COLUMN IF NOT EXISTS nome_normalizado TEXT NOT NULL DEFAULT ''",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_wpp_satisfaction_professional_rules_unique "
      "ON public.wpp_satisfaction_professional_rules (integration_name, documento)",
      "CREATE INDEX IF NOT EXISTS idx_wpp_satisfaction_professional_rules_lookup "
      "ON public.wpp_satisfaction_professional_rules (integration_name, active, documento)",
  });
}

}  // namespace

// Makes a fresh random token of 43 characters from letters, digits, "-" and "_". It stores
// nothing: the callers decide whether the token is kept, in initialize_database() through
// _ensure_runtime_setting and in routes.cpp when the stored value is empty.
std::string detail::_new_webhook_verify_token() {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes returns 1 only on success. Any other result has to stop here, since the array
  // starts zero-filled and encoding it would give the same predictable token everywhere.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw common::UserError("Falha ao gerar o token de verificacao do webhook.");
  }
  return base64url_no_padding(bytes.data(), bytes.size());
}

// The single runtime of the process, built and wired on first use. C++ makes the set-up of
// function-local statics thread-safe, so simultaneous first callers wait until both installers
// have finished.
WhatsAppRuntime& runtime() {
  static WhatsAppRuntime instance;
  // A second static, so that the installers run once and only after `instance` exists. They get
  // the object as an argument and must not call runtime() themselves: entering this initialisation
  // again while it runs is undefined behaviour. If an installer throws, `wired` stays
  // uninitialised and the next call runs both again on the same object.
  static const bool wired = [] {
    install_appointment_sources(instance);
    install_satisfaction_survey(instance);
    return true;
  }();
  (void)wired;
  return instance;
}

// The gate that callers pass before they use the database; cheap after the first success. An
// exception from initialize_database() goes to the caller, releases the lock and leaves the flag
// false, so the next call tries again.
void WhatsAppRuntime::ensure_database() {
  // Fast path without the lock. The flag is atomic and set only at the end of a full pass, so a
  // thread that reads true here can count on the tables and seeds being there.
  if (database_ready_.load()) return;
  std::lock_guard<std::mutex> lock(database_lock_);
  // Checked again under the lock: a thread that waited for another one's pass finds the work done
  // and does not repeat it.
  if (database_ready_.load()) return;
  // Runs with database_lock_ held, and a std::mutex cannot be locked twice by one thread, so
  // nothing called from initialize_database() may call ensure_database().
  initialize_database();
}

// Does the full pass without looking at database_ready_, which is how the reload route repeats it
// on a running process. Each step can therefore meet tables and rows that are already there.
void WhatsAppRuntime::initialize_database() {
  // A process that may not change the schema only has it checked: db::require_current_schema()
  // refuses when the installed one is not current, and the flag is then not set. No table, seed or
  // token is written on this path.
  if (!db::schema_changes_allowed()) {
    db::require_current_schema();
    database_ready_.store(true);
    return;
  }
  // First, because the next two steps insert into wpp_runtime_settings and wpp_sisreg_status,
  // which this script creates. The rule tables further down are created by their own functions.
  db::run_committed(schema_script());
  // A token is generated on every pass but stored only when the key has no row yet, so a token
  // already registered with the webhook's sender stays valid across restarts.
  _ensure_runtime_setting(WEBHOOK_VERIFY_TOKEN_KEY, detail::_new_webhook_verify_token());
  _ensure_sisreg_statuses();
  _ensure_agenda_status_rules();
  _ensure_agenda_unit_rules();
  _ensure_agenda_professional_rules();
  _ensure_satisfaction_unit_rules();
  _ensure_satisfaction_professional_rules();
  // Last on purpose: set any earlier, it would let other threads through ensure_database() to
  // tables that do not exist yet, and a failure in a later step would not be tried again.
  database_ready_.store(true);
}

}  // namespace quorvel::messaging
