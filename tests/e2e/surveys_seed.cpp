// Adds to a database prepared by web_e2e_seed what the satisfaction survey
// page shows for March 2025: the seeded client's survey switch on, four
// completed attendances, their surveys (a score, a Flow answer with a
// comment, a comment written as markup, a photo), a survey of a client next
// door that must never show, and one send-list unit; in April 2025 two
// surveys without attendance, one expired and one answered with a bare "2";
// in June 2025 thirty expired surveys, for the log's pages. With --webhook, what
// the WhatsApp webhook test needs instead: the administrator working in the
// client too, one attendance of yesterday with its survey sent through the
// Cloud API (message wamid.PESQUISA1), and one confirmed booking request
// whose reminder was sent (message wamid.LEMBRETE1, from the phone number id
// the administrator then saves for the integration in the browser).
//
//   web_e2e_surveys_seed [--webhook] <configuration file>
#include <iostream>
#include <string>

#include "config/installation.hpp"
#include "db/db.hpp"

using namespace quorvel;

namespace {

void webhook_rows() {
  db::cursor(true, [&](db::Cursor& cur) {
    const std::string a = "Município de Exemplo";
    cur.execute(
        "INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) SELECT u.id_usuario, c.id_cliente FROM "
        "public.cd_usuarios u, public.cd_clientes c WHERE u.login = 'admin' AND c.alias = 'exemplo'");
    cur.execute(
        "INSERT INTO public.wpp_satisfaction_events (integration_name, event_id, source_type, source_id, "
        "paciente_nome, profissional_nome, profissional_cargo, equipe_nome, unidade_nome, atendimento_data) "
        "VALUES ($1, 'a1', 'atendimento', 1, 'Ana Souza', 'Maria Silva', 'Enfermeiro', 'Equipe Azul', "
        "'UBS Centro', date_trunc('minute', LOCALTIMESTAMP - INTERVAL '1 day'))",
        {a});
    cur.execute(
        "INSERT INTO public.wpp_satisfaction_surveys (integration_name, atendimento_id, telefone, paciente_nome, "
        "unidade_nome, profissional_nome, atendimento_data, status, sent_at, whatsapp_message_id, created_at, "
        "updated_at) VALUES ($1, 'a1', '5581999990001', 'Ana Souza', 'UBS Centro', 'Maria Silva', "
        "date_trunc('minute', LOCALTIMESTAMP - INTERVAL '1 day'), 'sent', "
        "LOCALTIMESTAMP - INTERVAL '23 hours', 'wamid.PESQUISA1', LOCALTIMESTAMP - INTERVAL '23 hours', "
        "LOCALTIMESTAMP - INTERVAL '23 hours')",
        {a});
    const auto citizen =
        cur.execute("INSERT INTO public.agenda_cidadao (base, cpf_hash, cpf_mascara, nome, dt_nascimento, sexo) "
                    "VALUES ('_exemplo', 'hash-webhook', '***.456.789-**', 'JOANA PEREIRA', DATE '1990-05-20', "
                    "'feminino') RETURNING id")
            .fetchone();
    const auto slot = cur.execute("INSERT INTO public.agenda_vaga (base, pec_lotacao, pec_profissional_id, "
                                  "pec_unidade_id, profissional, unidade, cbo, dia_semana, hora_inicio, hora_fim) "
                                  "VALUES ('_exemplo', 11, 1, 1, 'ANA LIMA', 'UBS Centro', 'ENFERMEIRO', 1, "
                                  "'08:00', '12:00') RETURNING id")
                          .fetchone();
    cur.execute("INSERT INTO public.agenda_solicitacao (base, protocolo, id_vaga, id_cidadao, data_atendimento, "
                "hora_inicio, hora_fim, tipo, servico_nome, situacao, tratado_por, tratado_em, pec_agendado_id, "
                "pec_agendado_em) VALUES ('_exemplo', 'AG-0777', $1, $2, CURRENT_DATE + 7, '08:00', '08:20', "
                "'consulta', 'Enfermeiro', 'confirmada', 'maria', NOW(), 777, "
                "(CURRENT_DATE + 7) + TIME '08:00')",
                {db::Param::from_json((*slot)["id"]), db::Param::from_json((*citizen)["id"])});
    cur.execute(
        "INSERT INTO public.wpp_sent_messages (integration_name, service_type, telefone, mensagem, status_code, "
        "response_body, agenda_id, data_agenda, hora_agenda, whatsapp_message_id, phone_number_id, created_at) "
        "VALUES ($1, 'e-SUS', '5581999990002', 'Template: esus_notify_consulta | Paciente: JOANA PEREIRA', 200, "
        "'{\"messages\":[{\"id\":\"wamid.LEMBRETE1\"}]}', '777', to_char(CURRENT_DATE + 7, 'DD/MM/YYYY'), "
        "'08:00', 'wamid.LEMBRETE1', '5581999990000', LOCALTIMESTAMP - INTERVAL '1 hour')",
        {a});
  });
}

}  // namespace

int main(int argc, char** argv) {
  const bool webhook = argc == 3 && std::string(argv[1]) == "--webhook";
  if (argc != 2 && !webhook) {
    std::cerr << "uso: web_e2e_surveys_seed [--webhook] <arquivo de configuracao>\n";
    return 2;
  }
  try {
    config::Paths p = config::paths();
    p.db_config_path = argv[argc - 1];
    config::override_paths(p);
    if (webhook) {
      webhook_rows();
      db::fechar_pool();
      return 0;
    }
    db::cursor(true, [&](db::Cursor& cur) {
      const std::string a = "Município de Exemplo";
      cur.execute("INSERT INTO public.wpp_integrations (name, satisfaction_active) VALUES ($1, TRUE)", {a});
      // The global administrator works in the client too.
      cur.execute(
          "INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) SELECT u.id_usuario, c.id_cliente FROM "
          "public.cd_usuarios u, public.cd_clientes c WHERE u.login = 'admin' AND c.alias = 'exemplo'");
      cur.execute(
          "INSERT INTO public.wpp_satisfaction_events (integration_name, event_id, source_type, source_id, "
          "paciente_nome, profissional_nome, profissional_cargo, equipe_nome, unidade_nome, atendimento_data) VALUES "
          "($1, 'a1', 'atendimento', 1, 'Ana Souza', 'Maria Silva | Enfermeira', 'Enfermeiro', 'Equipe Azul', "
          "'UBS Centro', '2025-03-03 09:00'), "
          "($1, 'a2', 'atendimento', 2, 'Bruno Lima', 'Maria Silva', 'Enfermeiro', 'Equipe Azul', 'UBS Centro', "
          "'2025-03-04 10:00'), "
          "($1, 'a3', 'atendimento', 3, 'Carla Dias', 'João Souza', 'Médico', 'Equipe Verde', 'UBS Norte', "
          "'2025-03-10 08:00'), "
          "($1, 'a4', 'atendimento', 4, 'Davi Rocha', 'João Souza', 'Médico', 'Equipe Verde', 'UBS Norte', "
          "'2025-03-12 11:00'), "
          "('Cidade Vizinha', 'a1', 'atendimento', 9, 'Vizinho', 'Outro', '', '', 'UBS Vizinha', '2025-03-03 09:00')",
          {a});
      cur.execute(
          "INSERT INTO public.wpp_satisfaction_surveys (integration_name, atendimento_id, telefone, paciente_nome, "
          "unidade_nome, profissional_nome, atendimento_data, status, sent_at, response_at, response_text, "
          "response_payload, response_match_status, created_at, updated_at) VALUES "
          "($1, 'a1', '5581999990001', 'Ana Souza', 'UBS Centro', 'Maria Silva', '2025-03-03 09:00', 'sent', "
          "'2025-03-03 09:06', '2025-03-03 12:00', 'Excelente (5/5)', NULL, 'matched_context', '2025-03-03 09:05', "
          "'2025-03-03 12:00'), "
          "($1, 'a2', '5581999990002', 'Bruno Lima', 'UBS Centro', 'Maria Silva', '2025-03-04 10:00', 'responded', "
          "'2025-03-04 10:06', '2025-03-04 18:00', NULL, $2::jsonb, 'matched_flow_token', '2025-03-04 10:05', "
          "'2025-03-04 18:00'), "
          "($1, 'a3', '5581999990003', 'Carla Dias', 'UBS Norte', 'João Souza', '2025-03-10 08:00', 'sent', "
          "'2025-03-10 08:06', '2025-03-10 09:00', '<img src=x onerror=alert(9)> demorou muito', NULL, "
          "'matched_single_pending', '2025-03-10 08:05', '2025-03-10 09:00'), "
          "($1, 'x1', '5581999990004', 'Elis Melo', 'UBS Norte', 'João Souza', '2025-03-15 15:00', 'sent', "
          "'2025-03-15 15:06', '2025-03-15 16:00', '{''mime_type'': ''image/jpeg'', ''sha256'': ''abc''}', NULL, "
          "'matched_context', '2025-03-15 15:05', '2025-03-15 16:00'), "
          "($1, 'y1', '5581999990005', 'Fábio Nunes', 'UBS Centro', 'Maria Silva', '2025-04-02 09:00', 'expired', "
          "'2025-04-02 09:06', NULL, NULL, NULL, NULL, '2025-04-02 09:05', '2025-04-03 09:06'), "
          "($1, 'y2', '5581999990006', 'Gabi Reis', 'UBS Norte', 'João Souza', '2025-04-08 10:00', 'sent', "
          "'2025-04-08 10:06', '2025-04-08 11:00', '2', NULL, 'matched_context', '2025-04-08 10:05', "
          "'2025-04-08 11:00'), "
          "('Cidade Vizinha', 'a1', '5581999990009', 'Vizinho', 'UBS Vizinha', 'Outro', '2025-03-03 09:00', 'sent', "
          "'2025-03-03 09:06', '2025-03-03 12:00', 'Vizinho comentou', NULL, 'matched_context', '2025-03-03 09:05', "
          "'2025-03-03 12:00')",
          {a, std::string(R"j({"type": "interactive", "interactive": {"type": "nfm_reply", "nfm_reply": )j"
                          R"j({"response_json": "{\"screen_0_Nota_0\": \"4\", \"screen_0_Comentario_1\": )j"
                          R"j(\"Recepção muito atenciosa\"}"}}})j")});
      // June 2025: thirty expired surveys (Paciente 01 to 30), a day each.
      cur.execute(
          "INSERT INTO public.wpp_satisfaction_surveys (integration_name, atendimento_id, telefone, paciente_nome, "
          "unidade_nome, profissional_nome, atendimento_data, status, sent_at, created_at, updated_at) "
          "SELECT $1, 'z' || n, '55819999901' || lpad(n::text, 2, '0'), 'Paciente ' || lpad(n::text, 2, '0'), "
          "'UBS Centro', 'Maria Silva', d, 'expired', d + INTERVAL '6 minutes', d + INTERVAL '5 minutes', "
          "d + INTERVAL '1 day' FROM generate_series(1, 30) AS n, "
          "LATERAL (SELECT TIMESTAMP '2025-06-01 09:00' + (n - 1) * INTERVAL '1 day' AS d) AS day",
          {a});
      // The survey messages of March 2025: four delivered (one told apart only
      // by its template, one only by its text), one refused by the API, a
      // reminder, a survey of April and one of the client next door.
      cur.execute(
          "INSERT INTO public.wpp_sent_messages (integration_name, service_type, template_name, mensagem, status_code, "
          "created_at) VALUES "
          "($1, 'Pesquisa Satisfacao', '', 'Como foi?', 200, '2025-03-03 09:06'), "
          "($1, 'pesquisa', '', 'Como foi?', 200, '2025-03-04 10:06'), "
          "($1, 'e-SUS', 'pesquisa_de_satisfacao', 'Como foi?', 200, '2025-03-10 08:06'), "
          "($1, 'e-SUS', '', 'Pesquisa de satisfação: como foi?', 200, '2025-03-31 23:59'), "
          "($1, 'Pesquisa Satisfacao', '', 'Como foi?', 500, '2025-03-15 15:06'), "
          "($1, 'SISREG', 'lembrete', 'Lembrete', 200, '2025-03-15 15:06'), "
          "($1, 'Pesquisa Satisfacao', '', 'Como foi?', 200, '2025-04-01 00:00'), "
          "('Cidade Vizinha', 'Pesquisa Satisfacao', '', 'Como foi?', 200, '2025-03-03 09:06')",
          {a});
    });
    db::fechar_pool();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "web_e2e_surveys_seed: " << e.what() << "\n";
    return 1;
  }
}
