// Adds to a database prepared by web_e2e_seed what the satisfaction survey
// page shows for March 2025: the seeded client's survey switch on, four
// completed attendances, their surveys (a score, a Flow answer with a
// comment, a comment written as markup, a photo), a survey of a client next
// door that must never show, and one send-list unit.
//
//   web_e2e_surveys_seed <configuration file>
#include <iostream>

#include "config/installation.hpp"
#include "db/db.hpp"

using namespace quorvel;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "uso: web_e2e_surveys_seed <arquivo de configuracao>\n";
    return 2;
  }
  try {
    config::Paths p = config::paths();
    p.db_config_path = argv[1];
    config::override_paths(p);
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
          "('Cidade Vizinha', 'a1', '5581999990009', 'Vizinho', 'UBS Vizinha', 'Outro', '2025-03-03 09:00', 'sent', "
          "'2025-03-03 09:06', '2025-03-03 12:00', 'Vizinho comentou', NULL, 'matched_context', '2025-03-03 09:05', "
          "'2025-03-03 12:00')",
          {a, std::string(R"j({"type": "interactive", "interactive": {"type": "nfm_reply", "nfm_reply": )j"
                          R"j({"response_json": "{\"screen_0_Nota_0\": \"4\", \"screen_0_Comentario_1\": )j"
                          R"j(\"Recepção muito atenciosa\"}"}}})j")});
    });
    db::fechar_pool();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "web_e2e_surveys_seed: " << e.what() << "\n";
    return 1;
  }
}
