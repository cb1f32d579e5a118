// Adds to a database prepared by web_e2e_seed what the WhatsApp console
// shows in the current month: two client integrations (one with SISREG
// followed but not sending), send attempts to one phone (one message holding
// markup), an early reply of that phone written as markup, and 320 newer
// webhook events of other phones, so the reply is older than the newest 300.
//
//   web_e2e_whatsapp_console_seed <configuration file>
#include <iostream>
#include <string>

#include "config/installation.hpp"
#include "db/db.hpp"

using namespace quorvel;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "uso: web_e2e_whatsapp_console_seed <arquivo de configuracao>\n";
    return 2;
  }
  try {
    config::Paths p = config::paths();
    p.db_config_path = argv[1];
    config::override_paths(p);
    db::cursor(true, [&](db::Cursor& cur) {
      cur.execute(
          "INSERT INTO public.wpp_integrations (name, active, esus_active, esus_whatsapp_active, sisreg_active, "
          "sisreg_whatsapp_active, whatsapp_active, whatsapp_phone_number_id) VALUES "
          "('Vila Console', TRUE, TRUE, TRUE, TRUE, FALSE, TRUE, 'pn-console'), "
          "('Serra Console', TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, NULL) "
          "ON CONFLICT (name) DO NOTHING");
      const std::string month = "date_trunc('month', LOCALTIMESTAMP)";
      cur.execute(
          "INSERT INTO public.wpp_sent_messages (integration_name, service_type, telefone, mensagem, status_code, "
          "response_body, created_at, agenda_id, data_agenda, hora_agenda) VALUES "
          "('Vila Console', 'e-SUS', '5511987654321', 'Template: esus_notify_consulta | Paciente: <b>Ana</b> | "
          "Evento: novo', 200, '{\"contacts\":[{\"wa_id\":\"5511987654321\"}],\"messages\":[{\"id\":\"wamid.S1\"}]}', " +
          month + ", 'AG-501', '12/03/2026', '08:30'), "
          "('Vila Console', 'SISREG', '5511987654321', 'Lembrete', 500, '{\"error\":{\"message\":\"falhou\"}}', " +
          month + " + interval '2 minutes', NULL, NULL, NULL), "
          "('Serra Console', 'SISREG', '5521912345678', 'Outro', 200, '', " + month +
          " + interval '3 minutes', NULL, NULL, NULL)");
      // The queue: a notice retried after an error and one that failed for good.
      cur.execute(
          "INSERT INTO public.wpp_message_queue (integration_name, service_type, agenda_id, evento, telefone, "
          "template_params, status, not_before, attempts, last_error, queued_at, updated_at) VALUES "
          "('Vila Console', 'SISREG', 'AG-777', 'novo', '5511911112222', '{\"paciente\": \"Beatriz Lima\"}', "
          "'deferred', LOCALTIMESTAMP + interval '1 day', 2, 'HTTP 503 da Meta', LOCALTIMESTAMP, LOCALTIMESTAMP), "
          "('Serra Console', 'e-SUS', 'AG-778', 'cancelado', '5521933334444', '{\"nome_paciente\": \"Carlos Reis\"}', "
          "'failed', NULL, 5, 'Numero invalido', LOCALTIMESTAMP - interval '1 hour', LOCALTIMESTAMP)");
      const std::string reply =
          R"({"entry":[{"changes":[{"value":{"messages":[{"from":"5511987654321","id":"wamid.R1","type":"text","text":{"body":"<img src=x onerror=alert(1)> obrigada"}}]}}]}]})";
      cur.execute("INSERT INTO public.wpp_webhook_events (phone_number_id, integration_name, payload, created_at) "
                  "VALUES ('pn-console', 'Vila Console', $1::jsonb, " + month + " + interval '1 minute')",
                  {reply});
      cur.execute(
          "INSERT INTO public.wpp_webhook_events (phone_number_id, integration_name, payload, created_at) "
          "SELECT 'pn-console', 'Vila Console', jsonb_build_object('entry', jsonb_build_array(jsonb_build_object("
          "'changes', jsonb_build_array(jsonb_build_object('value', jsonb_build_object('messages', "
          "jsonb_build_array(jsonb_build_object('from', '55219' || (10000000 + g)::text, 'id', 'n' || g, 'type', "
          "'text', 'text', jsonb_build_object('body', 'ruido'))))))))), "
          "LEAST(LOCALTIMESTAMP, " + month + " + interval '10 minutes' + g * interval '1 second') "
          "FROM generate_series(1, 320) AS g");
    });
    db::fechar_pool();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "web_e2e_whatsapp_console_seed: " << e.what() << "\n";
    return 1;
  }
}
