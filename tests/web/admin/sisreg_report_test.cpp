// The reminder panel's SISREG report over HTTP against the SISREG fake: a
// deep page of the period, the send marks beside each row, the refusals, and
// no stored Authorization in any answer.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/text.hpp"
#include "web/admin/sisreg_report.hpp"

#include "support/sisreg_fake.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {
namespace {

class SisregReport : public WebDatabase {
protected:
  void SetUp() override {
    app_ = installed_app();
    // The administrator reads the report of the client of its session.
    db::execute("UPDATE public.cd_clientes SET co_ibge = '3550308'");
    for (const json& c : db::fetch_all("SELECT nome AS name FROM public.cd_clientes UNION SELECT alias FROM "
                                       "public.cd_clientes")) {
      const std::string name = c["name"].get<std::string>();
      db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, sisreg_active, sisreg_url, "
                  "sisreg_authorization) VALUES ($1, TRUE, TRUE, $2, 'Basic c2VncmVkby1zaXNyZWc=') ON CONFLICT (name) "
                  "DO UPDATE SET sisreg_active = TRUE, sisreg_url = EXCLUDED.sisreg_url, "
                  "sisreg_authorization = EXCLUDED.sisreg_authorization",
                  {name, fake_.url()});
    }
  }
  static SisregDoc booking(int k, long long at) {
    SisregDoc d;
    d.id = "r" + std::to_string(k);
    d.at_ms = at;
    d.codigo_marcacao = 5000 + k;
    d.source = {{"codigo_solicitacao", std::to_string(100000 + k)},
                {"cns_usuario", std::to_string(700000000100000LL + k)},
                {"cpf_usuario", "123.456.789-0" + std::to_string(k % 10)},
                {"codigo_unidade_executante", "2345678"},
                {"descricao_interna_procedimento", "  ECG  "},
                {"status_solicitacao", "SOLICITAO / AUTORIZADA / REGULADOR"},
                {"codigo_municipio", "3550308"}};
    return d;
  }
  WebInstall install_;
  SisregFake fake_;
  std::shared_ptr<http::Application> app_;
};

TEST_F(SisregReport, DeepPageWithSendMarksAndRefusals) {
  const long long start = SisregFake::ms_of(2026, 12, 21, 8);
  std::vector<SisregDoc> docs;
  for (int k = 0; k < 2505; ++k) docs.push_back(booking(k, start + k * 60000LL));
  fake_.set_docs(docs);

  WebClient admin(app_);
  sign_in(admin, "admin", "segredo1", "admin");
  const std::string period = "data_inicio=2026-12-21&data_fim=2026-12-31";
  const Answer first = admin.get("/painel/esus_sisreg/sisreg_api_report?" + period + "&page_size=10");
  ASSERT_EQ(first.status, 200) << first.body;
  const json p1 = first.json_body();
  ASSERT_EQ(p1["rows"].size(), 10u);
  // A sent reminder for the first booking announced another time.
  const json row0 = p1["rows"][0];
  for (const json& c : db::fetch_all("SELECT name FROM public.wpp_integrations")) {
    const std::string name = c["name"].get<std::string>();
    db::execute("INSERT INTO public.wpp_sent_messages (service_type, integration_name, agenda_id, data_agenda, "
                "hora_agenda, status_code) VALUES ('SISREG', $1, $2, '21/12/2026', '07:00', 200)",
                {name, row0["codigo_solicitacao"].get<std::string>()});
  }

  const Answer deep = admin.get("/painel/esus_sisreg/sisreg_api_report?" + period + "&page_number=251&page_size=10");
  ASSERT_EQ(deep.status, 200) << deep.body;
  const json p = deep.json_body();
  EXPECT_EQ(p["total"], 2505);
  EXPECT_EQ(p["total_pages"], 251);
  EXPECT_EQ(p["rows"].size(), 5u);
  EXPECT_EQ(p["from"], 2500);
  EXPECT_EQ(p["message"], "Consulta realizada com sucesso.");
  EXPECT_EQ(p["data_inicio_iso"], "2026-12-21T00:00:00.000000Z");
  EXPECT_EQ(p["data_fim_iso"], "2026-12-31T23:59:59.999999Z");
  EXPECT_EQ(p["timed_out"], false);
  const json& last = p["rows"][4];
  EXPECT_EQ(last["codigo_solicitacao"], "102504");
  EXPECT_EQ(last["cpf_usuario"], "12345678904");
  EXPECT_EQ(last["descricao_interna_procedimento"], "ECG");
  EXPECT_EQ(last["whatsapp_status"], "Mensagem ainda não enviada");

  const json marked = admin.get("/painel/esus_sisreg/sisreg_api_report?" + period + "&page_size=10").json_body();
  EXPECT_EQ(marked["rows"][0]["sent_schedule_display"], "21/12/2026 07:00");
  EXPECT_EQ(marked["rows"][0]["data_marcacao_formatada"], "21/12/2026 08:00");
  EXPECT_EQ(marked["rows"][0]["message_time_mismatch"], true);
  EXPECT_EQ(marked["rows"][0]["whatsapp_entregue"], true);
  for (const Answer& a : {first, deep}) EXPECT_EQ(a.body.find("c2VncmVkby1zaXNyZWc"), std::string::npos);

  const Answer range = admin.get("/painel/esus_sisreg/sisreg_api_report?data_inicio=2026-12-01&data_fim=2027-01-15");
  EXPECT_EQ(range.status, 400);
  EXPECT_EQ(range.json_body()["message"], "O intervalo maximo permitido e de 30 dias.");
  db::execute("UPDATE public.wpp_integrations SET sisreg_active = FALSE");
  const Answer off = admin.get("/painel/esus_sisreg/sisreg_api_report?" + period);
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.json_body()["message"],
            "A integracao SISREG esta desativada. Ative em Conexoes de dados antes de consultar.");
}

// A page whose queries the SISREG API answers slowly, each past the
// request's bound (2 s here), is read whole within the report's own budget
// (55 s, 20 s a query).
TEST_F(SisregReport, APageReadPastTheRequestsBoundKeepsItsOwnBudget) {
  std::shared_ptr<http::Application> app;
  {
    const ScopedEnv wait("QUORVEL_V2_REQUEST_WAIT_S", "2");
    app = installed_app();
  }
  const long long start = SisregFake::ms_of(2026, 12, 21, 8);
  std::vector<SisregDoc> docs;
  for (int k = 0; k < 30; ++k) docs.push_back(booking(k, start + k * 60000LL));
  fake_.set_docs(docs);
  fake_.on_request([](SisregFake&, int, const json&) { std::this_thread::sleep_for(std::chrono::milliseconds(3000)); });
  WebClient admin(app);
  sign_in(admin, "admin", "segredo1", "admin");
  const Answer a = admin.get("/painel/esus_sisreg/sisreg_api_report?data_inicio=2026-12-21&data_fim=2026-12-31&page_size=10");
  fake_.on_request({});
  EXPECT_EQ(a.status, 200) << a.body;
  json page = a.json_body();
  EXPECT_EQ(page["message"], "Consulta realizada com sucesso.") << a.body;
  EXPECT_EQ(page["rows"].size(), 10u) << a.body;
  EXPECT_EQ(page["total"], 30) << a.body;
}

// The report reads the client the request names for the global
// administrator (its integration, its municipality, its send marks) and the
// session's own client for a municipal user whatever she names.
TEST_F(SisregReport, TheAdministratorsChosenClientAndAMunicipalUsersOwn) {
  db::execute("UPDATE public.cd_clientes SET co_ibge = CASE alias WHEN 'cidadea' THEN '3550308' "
              "WHEN 'cidadeb' THEN '5300108' ELSE '9999999' END");
  db::execute("UPDATE public.wpp_integrations SET sisreg_active = FALSE WHERE name IN (SELECT nome FROM "
              "public.cd_clientes WHERE id_cliente = 1 UNION SELECT alias FROM public.cd_clientes WHERE id_cliente = 1)");
  db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) VALUES ($1, $2, "
              "$3, TRUE) ON CONFLICT DO NOTHING",
              {gestor_, cidade_a_, common::page_key(std::string_view("Agenda e-SUS SISREG"))});
  // Cidade A's search (three bookings of its municipality) and Cidade B's own (two of its).
  SisregFake fake_b;
  db::execute("UPDATE public.wpp_integrations SET sisreg_url = $1 WHERE name IN ('Cidade B', 'cidadeb')", {fake_b.url()});
  const long long start = SisregFake::ms_of(2026, 12, 21, 8);
  std::vector<SisregDoc> a_docs, b_docs;
  for (int k = 0; k < 5; ++k) {
    SisregDoc d = booking(10 + k, start + k * 60000LL);  // codes 100010 to 100014, none of the other test's marks
    d.source["codigo_municipio"] = k < 3 ? "3550308" : "5300108";
    (k < 3 ? a_docs : b_docs).push_back(d);
  }
  fake_.set_docs(a_docs);
  fake_b.set_docs(b_docs);
  // Cidade B's reminder for 100013; Cidade B's integration also names 100010, which is Cidade A's booking.
  for (const char* code : {"100013", "100010"}) {
    db::execute("INSERT INTO public.wpp_sent_messages (service_type, integration_name, agenda_id, data_agenda, "
                "hora_agenda, status_code) VALUES ('SISREG', 'Cidade B', $1, '21/12/2026', '08:03', 200)",
                {std::string(code)});
  }
  WebClient admin(app_);
  sign_in(admin, "admin", "segredo1", "admin");
  WebClient gestor(app_);
  sign_in(gestor, "gestor", "gestor1", "cidadea");
  const std::string period = "/painel/esus_sisreg/sisreg_api_report?data_inicio=2026-12-21&data_fim=2026-12-31";
  const struct {
    WebClient* who;
    std::string named;  // the request's "cliente" ("" none)
    int status;
    std::string message;
    std::vector<std::string> codes;
    std::vector<bool> delivered;
  } cases[] = {
      {&admin, "", 400, "A integracao SISREG esta desativada. Ative em Conexoes de dados antes de consultar.", {}, {}},
      {&admin, "_cidadea", 200, "Consulta realizada com sucesso.", {"100010", "100011", "100012"}, {false, false, false}},
      {&admin, "cidadeb", 200, "Consulta realizada com sucesso.", {"100013", "100014"}, {true, false}},
      {&admin, "nenhuma", 403, "Base nao encontrada para cliente.", {}, {}},
      {&gestor, "cidadeb", 200, "Consulta realizada com sucesso.", {"100010", "100011", "100012"}, {false, false, false}},
      {&gestor, "", 200, "Consulta realizada com sucesso.", {"100010", "100011", "100012"}, {false, false, false}},
  };
  for (const auto& c : cases) {
    const Answer a = c.who->get(period + (c.named.empty() ? "" : "&cliente=" + c.named));
    const std::string label = (c.who == &admin ? "admin " : "gestor ") + c.named;
    ASSERT_EQ(a.status, c.status) << label << " " << a.body;
    const json r = a.json_body();
    EXPECT_EQ(r.value("message", r.value("detail", json(""))), c.message) << label;
    std::vector<std::string> codes;
    std::vector<bool> delivered;
    for (const json& row : r.value("rows", json::array())) {
      codes.push_back(row["codigo_solicitacao"]);
      delivered.push_back(row["whatsapp_entregue"].get<bool>());
    }
    EXPECT_EQ(codes, c.codes) << label;
    EXPECT_EQ(delivered, c.delivered) << label;
  }
}

// A past day of this year written with a one-digit month that sorts after
// today's text ("2026-9-1" after "2026-12-28"); on 1 January, when this
// year has none, the last September (a past day all the same).
std::string past_one_digit_month() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  const int month = t.tm_mon + 1 >= 10 ? 9 : t.tm_mon + 1 >= 2 ? t.tm_mon : t.tm_mday > 1 ? 1 : 0;
  if (month == 0) return std::to_string(t.tm_year + 1899) + "-9-1";
  return std::to_string(t.tm_year + 1900) + "-" + std::to_string(month) + "-1";
}

// One-digit months and days are dates like any other: a past start still
// needs an end, within 30 days.
TEST(ReportPeriod, AOneDigitPastStartNeedsAnEnd) {
  const std::string past = past_one_digit_month();
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  const std::string next_year = std::to_string(t.tm_year + 1901);
  const struct {
    json values;
    std::string refusal;  // "" when the period is accepted
  } cases[] = {
      {{{"data_inicio", past}},
       "Quando a data inicial for menor que hoje, informe tambem a data final. O intervalo maximo permitido e de 30 "
       "dias."},
      {{{"data_inicio", past}, {"data_fim", past}}, ""},
      {{{"data_inicio", next_year + "-1-5"}}, ""},
  };
  for (const auto& c : cases) {
    std::string refusal;
    try {
      web::_agenda_period(c.values);
    } catch (const std::invalid_argument& e) {
      refusal = e.what();
    }
    EXPECT_EQ(refusal, c.refusal) << c.values.dump();
  }
}

// The page number and size read like every report's: a number by its whole
// part, a text as a signed decimal between blanks (leading zeros allowed);
// the number held within 1 to 1,000,000, the size one of the allowed ones.
TEST(ReportPeriod, PageNumberAndSizeAreReadLikeEveryReport) {
  const struct {
    json page_number, page_size;
    long long page, size;
  } cases[] = {
      {json(), json(), 1, 10},
      {"3", "025", 3, 25},
      {3.0, "+25", 3, 25},
      {" 7 ", 25.0, 7, 25},
      {"+4", " 50 ", 4, 50},
      {"3.0", "25.0", 1, 10},
      {"0", "30", 1, 10},
      {"-5", 500, 1, 500},
      {"2000000", "1000", 1000000, 10},
      {"99999999999999999999", "99999999999999999999", 1000000, 10},
      {"-99999999999999999999", "25", 1, 25},
      {"abc", "", 1, 10},
  };
  for (const auto& c : cases) {
    json values = json::object();
    if (!c.page_number.is_null()) values["page_number"] = c.page_number;
    if (!c.page_size.is_null()) values["page_size"] = c.page_size;
    const web::AgendaPeriod p = web::_agenda_period(values);
    EXPECT_EQ(p.page, c.page) << values.dump();
    EXPECT_EQ(p.page_size, c.size) << values.dump();
    EXPECT_EQ(p.offset, (c.page - 1) * c.size) << values.dump();
  }
}

}  // namespace
}  // namespace quorvel::testing
