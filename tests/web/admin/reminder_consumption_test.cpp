// WhatsApp consumption over HTTP on hand-made send history: which messages
// count (the client's, exactly 200, inside the period, of the chosen source),
// the cost at 0.035 a message, the list page with the event last notified,
// and the refusals.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {
namespace {

// Inserts send history straight into the tables, then asks the consumption routes for totals and
// lists as signed-in users. The route gives a default source, agenda or satisfaction, which the
// source parameter can override, and action=logs switches the same address from figures to rows.
// SetUp empties both history tables and gives the manager access to the two pages, so the expected
// totals depend on nothing but the rows a test adds. A row belongs to a client through the
// client's name in integration_name, not through an id.
class ReminderConsumption : public WebDatabase {
protected:
  void SetUp() override {
    app_ = installed_app();
    // The manager needs both page keys, since the tests reach agenda and survey figures with the
    // same sign-in. An existing grant is left alone by ON CONFLICT.
    for (const char* page : {"Agenda e-SUS SISREG", "Pesquisa de Satisfação"}) {
      db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) VALUES ($1, "
                  "$2, $3, TRUE) ON CONFLICT DO NOTHING",
                  {gestor_, cidade_a_, common::page_key(std::string_view(page))});
    }
    db::execute("DELETE FROM public.wpp_sent_messages");
    db::execute("DELETE FROM public.wpp_agenda_notified");
  }
  // The defaults describe a plain message with no text or template, so a call spells out just what
  // its case is about. An empty status is stored as NULL, and the time is cast by the database,
  // which allows fractions of a second.
  static void sent(const std::string& client, const std::string& service, const std::optional<int>& status,
                   const std::string& at, const std::string& agenda_id = "x", const std::string& mensagem = "",
                   const std::string& template_name = "", const std::string& phone = "61999990001") {
    db::execute("INSERT INTO public.wpp_sent_messages (integration_name, service_type, status_code, created_at, "
                "agenda_id, mensagem, template_name, telefone) VALUES ($1, $2, $3, $4::timestamp, $5, $6, $7, $8)",
                {client, service, status, at, agenda_id, mensagem, template_name, phone});
  }
  WebInstall install_;
  std::shared_ptr<http::Application> app_;
};

TEST_F(ReminderConsumption, CountsCostsAndListsTheClientsMessages) {
  // Four of these rows count as agenda messages: this one, the next, and the two of 3 and 4
  // December further down. The first two sit exactly on the edges of the period, which includes
  // both.
  sent("Cidade A", "e-SUS", 200, "2026-12-01 00:00:00");
  sent("Cidade A", "SISREG", 200, "2026-12-10 23:59:59");
  sent("Cidade A", "SISREG", 200, "2026-12-10 23:59:59.5");   // after the last second
  sent("Cidade A", "e-SUS", 200, "2026-12-11 00:00:00");      // the next day
  sent("Cidade A", "e-SUS", 201, "2026-12-05 10:00:00");      // only 200 counts
  sent("Cidade A", "e-SUS", 400, "2026-12-05 10:00:00");
  sent("Cidade A", "e-SUS", std::nullopt, "2026-12-05 10:00:00");
  sent("Cidade B", "e-SUS", 200, "2026-12-05 10:00:00");      // another client
  // Three ways to be a survey message, one per row: by template name, by service type, and by the
  // opening words of the text. Two of them have the service type Agenda, so that column alone
  // would misfile them.
  sent("Cidade A", "Agenda", 200, "2026-12-05 10:00:00", "x", "", "PESQUISA_DE_SATISFACAO");
  sent("Cidade A", "Pesquisa Satisfacao", 200, "2026-12-06 10:00:00");
  sent("Cidade A", "Agenda", 200, "2026-12-07 10:00:00", "x", "pesquisa de satisfação\nPaciente: Ana");
  // Has no appointment id and no template name, so the list must fill in the id from the row, and
  // the patient, event and template from the text.
  sent("Cidade A", "e-SUS", 200, "2026-12-03 10:00:00", "",
       "ALTERACAO NA CONSULTA\nPaciente: Maria\nEvento: edicao", "", "+55 (61) 99999-0001");
  // The padded id has to match the A7 rows inserted next.
  sent("Cidade A", "e-SUS", 200, "2026-12-04 10:00:00", " A7 ");
  // Client A has two events for A7, and the later one, of 2 December, must win. Client B's is
  // newer still but must not leak into A's list.
  db::execute("INSERT INTO public.wpp_agenda_notified (integration_name, agenda_id, evento, created_at) VALUES "
              "('Cidade A', 'A7', 'velho', '2026-12-01'), ('Cidade A', 'A7', '__reenvio__:abc:esus_notify_consulta', "
              "'2026-12-02'), ('Cidade B', 'A7', 'outro', '2026-12-03')");

  WebClient gestor(app_);
  sign_in(gestor, "gestor", "gestor1", "cidadea");
  const std::string period = "data_inicio=2026-12-01&data_fim=2026-12-10";
  const Answer agenda = gestor.get("/painel/esus_sisreg/whatsapp_consumo_kpi?" + period);
  ASSERT_EQ(agenda.status, 200) << agenda.body;
  const json k = agenda.json_body();
  EXPECT_EQ(k["message"], "Consumo WhatsApp calculado com sucesso.");
  EXPECT_EQ(k["cliente"], "Cidade A");
  EXPECT_EQ(k["source"], "agenda");
  EXPECT_EQ(k["total_mensagens"], 4);
  // 4 messages at 0.035 make 0.14; the survey's 3 make 0.105.
  EXPECT_EQ(k["valor_estimado_brl"], 0.14);
  EXPECT_EQ(k["valor_unitario_brl"], 0.035);
  EXPECT_EQ(k["periodo_label"], "2026-12-01 ate 2026-12-10");
  // The end date is widened to the last second of its day. That keeps the row at 23:59:59 and
  // drops the one at 23:59:59.5.
  EXPECT_EQ(k["data_fim_iso"], "2026-12-10 23:59:59");
  EXPECT_EQ(k["date_column"], "created_at");

  const json survey = gestor.get("/painel/pesquisa_satisfacao/whatsapp_consumo_kpi?" + period).json_body();
  EXPECT_EQ(survey["source"], "satisfaction");
  EXPECT_EQ(survey["total_mensagens"], 3);
  EXPECT_EQ(survey["valor_estimado_brl"], 0.105);
  // The parameter decodes to " SISREG " and overrides the survey route's default, so the 4 agenda
  // messages come back. The next request does the reverse and gets the 3 survey ones.
  EXPECT_EQ(gestor.get("/painel/pesquisa_satisfacao/whatsapp_consumo_kpi?source=+SISREG+&" + period)
                .json_body()["total_mensagens"],
            4);
  EXPECT_EQ(gestor.get("/painel/esus_sisreg/whatsapp_consumo_kpi?source=Pesquisa&" + period)
                .json_body()["total_mensagens"],
            3);

  // The action is read without regard to case, and the page size of 250 is cut to 100.
  const Answer logs = gestor.get("/painel/esus_sisreg/whatsapp_consumo_kpi?action=LOGS&page_size=250&" + period);
  ASSERT_EQ(logs.status, 200) << logs.body;
  const json l = logs.json_body();
  EXPECT_EQ(l["message"], "Logs WhatsApp carregados com sucesso.");
  EXPECT_EQ(l["page_size"], 100);
  EXPECT_EQ(l["total_rows"], 4);
  EXPECT_EQ(l["total_pages"], 1);
  ASSERT_EQ(l["rows"].size(), 4u);
  std::vector<std::string> shown;
  // The formatted times prove the order, newest first, as well as the format, which drops the
  // seconds.
  for (const json& r : l["rows"]) shown.push_back(r["created_at_formatado"]);
  EXPECT_EQ(shown, (std::vector<std::string>{"10/12/2026 23:59", "04/12/2026 10:00", "03/12/2026 10:00",
                                             "01/12/2026 00:00"}));
  // Second newest, the row of 4 December with id A7. Its stored event
  // __reenvio__:abc:esus_notify_consulta is shown as a resend, without the middle part.
  const json& resent = l["rows"][1];
  EXPECT_EQ(resent["evento"], "Reenvio · esus_notify_consulta");
  EXPECT_EQ(resent["status_label"], "Enviado");
  const json& moved = l["rows"][2];
  EXPECT_EQ(moved["agenda_id"], moved["id"]);  // no appointment id: the row's own
  EXPECT_EQ(moved["paciente"], "Maria");
  EXPECT_EQ(moved["evento"], "edicao");
  EXPECT_EQ(moved["template_name"], "esus_notify_edicao");
  EXPECT_EQ(moved["telefone"], "(61) 99999-0001");
  EXPECT_EQ(moved["telefone_raw"], "+55 (61) 99999-0001");
  // A page past the end gives no rows but keeps the true total.
  const json past = gestor.get("/painel/esus_sisreg/whatsapp_consumo_kpi?action=logs&page_number=2&" + period)
                        .json_body();
  EXPECT_EQ(past["rows"], json::array());
  EXPECT_EQ(past["total_rows"], 4);
}

// The figures and the list are those of the client the global administrator
// names; a municipal user's named client is ignored for her own.
TEST_F(ReminderConsumption, TheAdministratorsChosenClientAndAMunicipalUsersOwn) {
  // Client B gets three messages and the others one each; where the totals are equal, the client
  // name and the agenda ids tell the answers apart.
  sent("Cidade A", "e-SUS", 200, "2026-12-02 10:00:00", "a1");
  sent("Cidade B", "SISREG", 200, "2026-12-03 10:00:00", "b1");
  sent("Cidade B", "SISREG", 200, "2026-12-04 10:00:00", "b2");
  sent("Cidade B", "SISREG", 200, "2026-12-05 10:00:00", "b3");
  // Read from the database because messages are matched by this name; a literal would break if the
  // installed name changed.
  const std::string admin_name =
      (*db::fetch_one("SELECT nome FROM public.cd_clientes WHERE id_cliente = 1"))["nome"].get<std::string>();
  sent(admin_name, "SISREG", 200, "2026-12-06 10:00:00", "adm");
  WebClient admin(app_);
  sign_in(admin, "admin", "segredo1", "admin");
  WebClient gestor(app_);
  sign_in(gestor, "gestor", "gestor1", "cidadea");
  const std::string period = "/painel/esus_sisreg/whatsapp_consumo_kpi?data_inicio=2026-12-01&data_fim=2026-12-10";
  const struct {
    WebClient* who;
    std::string named;
    std::string cliente;  // the client the answer speaks for
    long long total;
    std::vector<std::string> listed;  // agenda ids of the list, newest first
  } cases[] = {
      {&admin, "", admin_name, 1, {"adm"}},
      {&admin, "_cidadeb", "Cidade B", 3, {"b3", "b2", "b1"}},
      {&admin, "cidadea", "Cidade A", 1, {"a1"}},
      {&gestor, "cidadeb", "Cidade A", 1, {"a1"}},
  };
  // Figures and list are asked for separately with the same client, so one cannot follow the named
  // client while the other ignores it. "_cidadeb" shows that a leading underscore is accepted.
  for (const auto& c : cases) {
    // An empty name leaves the parameter out, and the session's own client answers.
    const std::string named = c.named.empty() ? "" : "&cliente=" + c.named;
    const std::string label = (c.who == &admin ? "admin " : "gestor ") + c.named;
    const Answer figures = c.who->get(period + named);
    ASSERT_EQ(figures.status, 200) << label << " " << figures.body;
    EXPECT_EQ(figures.json_body()["cliente"], c.cliente) << label;
    EXPECT_EQ(figures.json_body()["total_mensagens"], c.total) << label;
    const Answer logs = c.who->get(period + "&action=logs" + named);
    ASSERT_EQ(logs.status, 200) << label << " " << logs.body;
    const json page = logs.json_body();
    std::vector<std::string> listed;
    for (const json& r : page["rows"]) listed.push_back(r["agenda_id"]);
    EXPECT_EQ(listed, c.listed) << label;
  }
  const Answer unknown = admin.get(period + "&cliente=nenhuma");
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.json_body()["detail"], "Base nao encontrada para cliente.");
}

TEST_F(ReminderConsumption, OpenPeriodMissingHistoryAndRefusals) {
  WebClient gestor(app_);
  sign_in(gestor, "gestor", "gestor1", "cidadea");
  auto message = [](const Answer& a) { return a.json_body().value("message", json("")).get<std::string>(); };
  const std::string today =
      (*db::fetch_one("SELECT to_char(CURRENT_DATE, 'YYYY-MM-DD') AS d"))["d"].get<std::string>();
  sent("Cidade A", "e-SUS", 200, today + " 08:00:00");
  // With no end date there is no upper limit, so even a message of 2099 is counted, making 2 with
  // today's.
  sent("Cidade A", "e-SUS", 200, "2099-01-01 08:00:00");
  const json open = gestor.get("/painel/esus_sisreg/whatsapp_consumo_kpi?data_inicio=" + today).json_body();
  EXPECT_EQ(open["periodo_label"], "A partir de " + today);
  EXPECT_EQ(open["data_fim"], "");
  EXPECT_TRUE(open["data_fim_iso"].is_null());
  EXPECT_EQ(open["total_mensagens"], 2);

  // Months and days may have one digit; the span is counted in days.
  const struct {
    const char* query;
    int status;
    const char* message;
  } periods[] = {
      {"data_inicio=2024-13-01", 400, "Data inicial invalida."},
      {"data_inicio=2025-3-5&data_fim=2025-3-9", 200, ""},
      {"data_inicio=2025-03-05&data_fim=2025-4-5", 400, "O intervalo maximo permitido e de 30 dias."},
      {"data_inicio=2025-3-5&data_fim=2025-2-30", 400, "Data final invalida."},
      {"data_inicio=2025-3-05&data_fim=2025-3-4", 400, "A data final não pode ser menor que a data inicial."},
      {"data_inicio=25-3-5&data_fim=2025-3-9", 400, "Data inicial invalida."},
  };
  // From 5 March to 5 April is 31 days, one over the limit. 2025-3-05 with 2025-3-4 must be
  // compared as dates, and 30 February is refused as an invalid end date before the order of the
  // two matters.
  for (const auto& p : periods) {
    const Answer a = gestor.get(std::string("/painel/esus_sisreg/whatsapp_consumo_kpi?") + p.query);
    EXPECT_EQ(a.status, p.status) << p.query << " " << a.body;
    // An empty expected message means the text is not checked, just the status.
    if (*p.message) {
      EXPECT_EQ(message(a), p.message) << p.query;
    }
  }
  // The label repeats the dates as typed, without padding them.
  EXPECT_EQ(gestor.get("/painel/esus_sisreg/whatsapp_consumo_kpi?data_inicio=2025-3-5&data_fim=2025-3-9")
                .json_body()["periodo_label"],
            "2025-3-5 ate 2025-3-9");

  // The table is renamed back before the first ASSERT, which would otherwise leave the test early
  // and the later tests without their table.
  db::execute("ALTER TABLE public.wpp_sent_messages RENAME TO wpp_sent_messages_fora");
  const Answer missing = gestor.get("/painel/esus_sisreg/whatsapp_consumo_kpi?action=logs");
  db::execute("ALTER TABLE public.wpp_sent_messages_fora RENAME TO wpp_sent_messages");
  ASSERT_EQ(missing.status, 200) << missing.body;
  const json m = missing.json_body();
  EXPECT_FALSE(m.contains("message"));
  EXPECT_EQ(m["total_mensagens"], 0);
  // An empty result still reports one page, not zero.
  EXPECT_EQ(m["total_pages"], 1);
  EXPECT_EQ(m["rows"], json::array());

  // Access follows the chosen source; a user without the page is refused.
  WebClient usuario(app_);
  // SetUp gives this user no page, unlike the manager. The third path names the other source on
  // the agenda route, which must not open a way in.
  sign_in(usuario, "usuario", "usuario1", "cidadea");
  for (const char* path : {"/painel/esus_sisreg/whatsapp_consumo_kpi", "/painel/pesquisa_satisfacao/whatsapp_consumo_kpi",
                           "/painel/esus_sisreg/whatsapp_consumo_kpi?source=satisfaction"}) {
    const Answer a = usuario.get(path);
    EXPECT_EQ(a.status, 403) << path;
    EXPECT_EQ(message(a), "Acesso não autorizado.") << path;
  }
}

}  // namespace
}  // namespace quorvel::testing
