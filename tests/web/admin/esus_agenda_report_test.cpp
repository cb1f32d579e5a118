// The reminder panel's e-SUS APS agenda report over HTTP against a hand-made
// PEC: which appointments are listed (the client's municipality, booked
// before their day), the row text worked out from the PEC tables, the send
// marks, the PEC address from the integration or from the client's own
// connection row, and the refusals.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "messaging/runtime/runtime.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "support/client_tables.hpp"
#include "support/synthetic_reminders.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {
namespace {

class EsusAgendaReport : public WebDatabase {
protected:
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    pec_ = std::make_unique<TempDatabase>("qpecagenda");
    create_hand_reminder_pec(pec_->name());
    db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) VALUES ($1, $2, "
                "$3, TRUE)",
                {gestor_, cidade_a_, common::page_key(std::string_view("Agenda e-SUS SISREG"))});
    db::execute("UPDATE public.cd_clientes SET co_ibge = '3550308' WHERE alias = 'cidadea'");
  }
  static void TearDownTestSuite() {
    pec::fechar_tudo();
    pec_.reset();
    WebDatabase::TearDownTestSuite();
  }
  void SetUp() override {
    app_ = installed_app();
    auto p = pg_params();
    const std::string password = p.count("password") ? p["password"] : "";
    db::execute("INSERT INTO public.wpp_integrations (name, esus_active, esus_url, esus_user, esus_password) VALUES "
                "('Cidade A', TRUE, $1, $2, $3) ON CONFLICT (name) DO UPDATE SET esus_active = TRUE, esus_url = "
                "EXCLUDED.esus_url, esus_user = EXCLUDED.esus_user, esus_password = EXCLUDED.esus_password",
                {"jdbc:postgresql://" + p["host"] + ":" + p["port"] + "/" + pec_->name() + "?sslmode=disable",
                 p["user"], messaging::seal_credential(password)});
  }
  static std::string day(int offset, const char* format = "YYYY-MM-DD") {
    return (*db::fetch_one("SELECT to_char(CURRENT_DATE + $1::int, $2) AS d", {offset, std::string(format)}))["d"]
        .get<std::string>();
  }
  static inline std::unique_ptr<TempDatabase> pec_;
  WebInstall install_;
  std::shared_ptr<http::Application> app_;
};

TEST_F(EsusAgendaReport, ListsTheMunicipalitysAppointmentsBookedBeforeTheirDay) {
  const std::string n = pec_->name();
  // Booked yesterday 23:59 for today 00:00: listed. Booked today for today: left out.
  const long long f = write_reminder_appointment(n, {.created_days_ago = 1, .in_days = 0, .hora = "00:00"});
  pec_->exec("UPDATE tb_agendado SET dt_criacao = CURRENT_DATE - 1 + TIME '23:59' WHERE co_seq_agendado = " +
             std::to_string(f));
  write_reminder_appointment(n, {.created_days_ago = 0, .in_days = 0, .hora = "10:00"});
  // Scheduled on Jose's allocation, attended on Ana's allocation without a team; cancelled.
  const long long e = write_reminder_appointment(
      n, {.lotacao = 11, .created_days_ago = 1, .in_days = 1, .hora = "08:00", .citizen = "joao",
          .phone = "(61) 98888-7777", .finished_attendance = true});
  pec_->exec("UPDATE tb_atend_prof SET co_lotacao = 12; UPDATE tb_agendado SET st_agendado = 2 "
             "WHERE co_seq_agendado = " + std::to_string(e));
  // No audit event, no team, a situation of no name.
  const long long b = write_reminder_appointment(
      n, {.lotacao = 12, .created_days_ago = 3, .in_days = 2, .hora = "07:00", .observacao = "  retorno  ", .events = {}});
  pec_->exec("UPDATE tb_agendado SET st_agendado = 99 WHERE co_seq_agendado = " + std::to_string(b));
  const long long a = write_reminder_appointment(
      n, {.created_days_ago = 1, .in_days = 2, .hora = "08:00", .events = {"  Agendamento criado  "}});
  write_reminder_appointment(n, {.lotacao = 20, .created_days_ago = 1, .in_days = 1});  // another municipality
  // The reminder of `a` announced 07:00.
  db::execute("INSERT INTO public.wpp_sent_messages (service_type, integration_name, agenda_id, data_agenda, "
              "hora_agenda, status_code) VALUES ('e-SUS', 'Cidade A', $1, $2, '07:00', 200)",
              {std::to_string(a), day(2, "DD/MM/YYYY")});

  WebClient gestor(app_);
  sign_in(gestor, "gestor", "gestor1", "cidadea");
  const std::string period = "data_inicio=" + day(0) + "&data_fim=" + day(2);
  const Answer answer = gestor.get("/painel/esus_sisreg/esus_aps_agenda_report?" + period + "&cliente=cidadeb");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json r = answer.json_body();
  EXPECT_EQ(r["message"], "Consulta e-SUS APS PEC realizada com sucesso.");
  EXPECT_EQ(r["total"], 4);
  EXPECT_EQ(r["returned"], 4);
  EXPECT_EQ(r["total_pages"], 1);
  EXPECT_EQ(r["from"], 0);
  EXPECT_EQ(r["data_inicio_iso"], day(0) + " 00:00:00");
  EXPECT_EQ(r["data_fim_iso"], day(2) + " 23:59:59");
  EXPECT_EQ(r["timed_out"], false);
  std::vector<std::string> order;
  for (const json& row : r["rows"]) order.push_back(row["codigo_marcacao"]);
  EXPECT_EQ(order, (std::vector<std::string>{std::to_string(f), std::to_string(e), std::to_string(b),
                                             std::to_string(a)}));

  const json& attended = r["rows"][1];
  EXPECT_EQ(attended["telefone"], "61988887777");
  EXPECT_EQ(attended["status_solicitacao"], "cancelado");
  EXPECT_EQ(attended["sigla_situacao"], "CANCELADO");
  // The attending allocation has no team, so the scheduled one's team shows.
  EXPECT_EQ(attended["nome_profissional_executante"], "Ana Maria Souza | MEDICO DA ESTRATEGIA | Equipe Azul");
  EXPECT_EQ(attended["data_marcacao_formatada"], day(1, "DD/MM/YYYY") + " 08:00");
  const json& bare = r["rows"][2];
  EXPECT_EQ(bare["status_solicitacao"], "SEM SITUACAO");
  EXPECT_EQ(bare["sigla_situacao"], "SEM SITUACAO");
  EXPECT_EQ(bare["descricao_interna_procedimento"], "Agendamento e-SUS APS PEC");
  EXPECT_EQ(bare["descricao_sigtap_procedimento"], "retorno");
  EXPECT_EQ(bare["nome_unidade_solicitante"], "");
  EXPECT_EQ(bare["nome_profissional_executante"], "Ana Maria Souza | MEDICO DA ESTRATEGIA");
  const json& sent = r["rows"][3];
  EXPECT_EQ(sent["codigo_solicitacao"], std::to_string(a));
  EXPECT_EQ(sent["no_usuario"], "maria de souza");
  EXPECT_EQ(sent["status_solicitacao"], "Agendado");
  EXPECT_EQ(sent["descricao_interna_procedimento"], "Agendamento criado");
  EXPECT_EQ(sent["nome_profissional_executante"], "Ana Maria Souza | MEDICO DA ESTRATEGIA | Equipe Azul");
  EXPECT_EQ(sent["nome_unidade_solicitante"], "Ana Maria Souza");
  EXPECT_EQ(sent["nome_unidade_executante"], "UBS Centro");
  EXPECT_EQ(sent["municipio_unidade_executante"], "São Paulo");
  EXPECT_EQ(sent["data_solicitacao_formatada"], day(-1, "DD/MM/YYYY") + " 09:00");
  EXPECT_EQ(sent["chave_confirmacao"], "");
  EXPECT_EQ(sent["whatsapp_entregue"], true);
  EXPECT_EQ(sent["sent_schedule_display"], day(2, "DD/MM/YYYY") + " 07:00");
  EXPECT_EQ(sent["message_time_mismatch"], true);
  EXPECT_FALSE(sent.contains("resend_group_key"));
  EXPECT_EQ(r["rows"][0]["whatsapp_entregue"], false);

  // A first day alone is a single day; a page past the end is empty.
  const json single = gestor.get("/painel/esus_sisreg/esus_aps_agenda_report?data_inicio=" + day(1)).json_body();
  EXPECT_EQ(single["total"], 1);
  EXPECT_EQ(single["data_fim_iso"], day(1) + " 23:59:59");
  const json past = gestor.get("/painel/esus_sisreg/esus_aps_agenda_report?" + period + "&page_number=2").json_body();
  EXPECT_EQ(past["rows"], json::array());
  EXPECT_EQ(past["total"], 4);
  EXPECT_EQ(past["from"], 10);
  const json none = gestor.get("/painel/esus_sisreg/esus_aps_agenda_report?data_inicio=" + day(5)).json_body();
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["total_pages"], 1);
  pec::fechar_tudo();
}

TEST_F(EsusAgendaReport, AddressFromTheClientsConnectionRowAndTheRefusals) {
  WebClient gestor(app_);
  sign_in(gestor, "gestor", "gestor1", "cidadea");
  const std::string path = "/painel/esus_sisreg/esus_aps_agenda_report?data_inicio=" + day(1);
  auto message = [](const Answer& a) { return a.json_body().value("message", json("")).get<std::string>(); };

  // Without an address in the integration the client's own active connection row is used.
  {
    db::SchemaMigrationScope scope;
    create_client_core_tables("cidadea");
  }
  auto p = pg_params();
  db::execute("UPDATE public.rl_integrador_cidadea SET host = $1, port = $2, sslmode = 'disable', dbname = $3, "
              "username = $4, password = $5, active = TRUE WHERE descricao = 'e-SUS APS'",
              {p["host"], std::stoi(p["port"]), pec_->name(), p["user"], p.count("password") ? p["password"] : ""});
  db::execute("UPDATE public.wpp_integrations SET esus_url = '', esus_user = '' WHERE name = 'Cidade A'");
  EXPECT_EQ(gestor.get(path).status, 200);

  const Answer range = gestor.get("/painel/esus_sisreg/esus_aps_agenda_report?data_inicio=2024-01-01&data_fim=2024-02-01");
  EXPECT_EQ(range.status, 400);
  EXPECT_EQ(message(range), "O intervalo maximo permitido e de 30 dias.");
  db::execute("UPDATE public.wpp_integrations SET esus_active = FALSE WHERE name = 'Cidade A'");
  const Answer off = gestor.get(path);
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(message(off), "A integracao e-SUS APS PEC esta desativada. Ative em Conexoes de dados antes de consultar.");
  // The connection row alone gives no switch: still off.
  db::execute("DELETE FROM public.wpp_integrations WHERE name = 'Cidade A'");
  EXPECT_EQ(message(gestor.get(path)),
            "A integracao e-SUS APS PEC esta desativada. Ative em Conexoes de dados antes de consultar.");
  // Credentials missing everywhere: the uncaught error's 500, without its text.
  db::execute("UPDATE public.rl_integrador_cidadea SET active = FALSE");
  db::execute("INSERT INTO public.wpp_integrations (name, esus_active) VALUES ('Cidade A', TRUE)");
  const Answer broken = gestor.get(path);
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body.find("Credenciais"), std::string::npos);
  db::execute("UPDATE public.cd_clientes SET co_ibge = '' WHERE alias = 'cidadea'");
  const Answer no_ibge = gestor.get(path);
  EXPECT_EQ(no_ibge.status, 403);
  EXPECT_EQ(no_ibge.json_body()["detail"], "IBGE do cliente nao definido.");
  db::execute("UPDATE public.cd_clientes SET co_ibge = '3550308' WHERE alias = 'cidadea'");

  WebClient usuario(app_);
  sign_in(usuario, "usuario", "usuario1", "cidadea");
  const Answer refused = usuario.get(path);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(message(refused), "Acesso não autorizado.");
  pec::fechar_tudo();
}

// The global administrator reads the agenda of the client she names (its
// integration, its PEC and municipality); without a name her own client,
// whose integration is off, answers as the panel showed before the choice.
TEST_F(EsusAgendaReport, TheAdministratorReadsTheChosenClientsAgenda) {
  write_reminder_appointment(pec_->name(), {.created_days_ago = 1, .in_days = 25, .hora = "09:15",
                                            .citizen = "ana escolhida"});
  WebClient admin(app_);
  sign_in(admin, "admin", "segredo1", "admin");
  const std::string path = "/painel/esus_sisreg/esus_aps_agenda_report?data_inicio=" + day(25);
  const std::string off = "A integracao e-SUS APS PEC esta desativada. Ative em Conexoes de dados antes de consultar.";
  const struct {
    std::string named;
    int status;
    std::string message;
    std::vector<std::string> patients;
  } cases[] = {
      {"", 400, off, {}},
      {"_cidadea", 200, "Consulta e-SUS APS PEC realizada com sucesso.", {"ana escolhida"}},
      {"cidadea", 200, "Consulta e-SUS APS PEC realizada com sucesso.", {"ana escolhida"}},
      {"cidadeb", 400, off, {}},  // no integration of its own: nothing of Cidade A's
  };
  for (const auto& c : cases) {
    const Answer a = admin.get(path + (c.named.empty() ? "" : "&cliente=" + c.named));
    ASSERT_EQ(a.status, c.status) << c.named << " " << a.body;
    const json r = a.json_body();
    EXPECT_EQ(r["message"], c.message) << c.named;
    std::vector<std::string> patients;
    for (const json& row : r.value("rows", json::array())) patients.push_back(row["no_usuario"]);
    EXPECT_EQ(patients, c.patients) << c.named;
  }
  pec::fechar_tudo();
}

// The report holds a place in the client's queue of report sessions: while
// the client's one place is held by someone else it is refused at once with
// the busy text and 503, as a pool that stays full is answered; with the
// place given back it is served.
TEST_F(EsusAgendaReport, ABusyClientIsRefusedAtOnceAndServedOnceFreed) {
  WebClient gestor(app_);
  sign_in(gestor, "gestor", "gestor1", "cidadea");
  const std::string path = "/painel/esus_sisreg/esus_aps_agenda_report?data_inicio=" + day(40);
  const pec::detail::LimitesFixos bounds(pec::LimitesDaFila{1, 1});
  {
    const pec::LugarNaFila held("cidadea", "esus_sisreg_relatorio", "outra pessoa");
    const Answer busy = gestor.get(path);
    EXPECT_EQ(busy.status, 503) << busy.body;
    EXPECT_EQ(busy.json_body(), (json{{"status", false}, {"message", std::string(pec::MENSAGEM_OCUPADO)}}));
  }
  const Answer served = gestor.get(path);
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.json_body()["message"], "Consulta e-SUS APS PEC realizada com sucesso.");
  EXPECT_EQ(served.json_body()["total"], 0);  // nothing booked forty days ahead
  EXPECT_EQ(pec::detail::_lugares_do_cliente("cidadea", "esus_sisreg_relatorio"), 0);
  pec::fechar_tudo();
}

}  // namespace
}  // namespace quorvel::testing
