// The reminder panel's manual resend over HTTP against the SISREG fake: the
// request checks, a queued resend and its replay, and the batch-mode skips.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/text.hpp"
#include "support/sisreg_fake.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {
namespace {

// Signed-in WebClient sessions post to the resend route, an in-process fake stands in for the
// origin, and the outcome is read back from wpp_message_queue. The fixture points the client's
// integration at the fake and gives it one booking, which the valid requests name as agenda 17.
// The first test is one ordered run: refusals and batch skips must leave the queue empty, one
// accepted request raises the count to 1, and later steps check that it stays there. A derived
// fixture repeats the setup with a short request bound and a slow fake.
constexpr const char* kRequest = "0B8E6F2A-3C4D-4E5F-8A9B-1C2D3E4F5A6B";

class ReminderResend : public WebDatabase {
protected:
  void SetUp() override {
    app_ = installed_app();
    // The same municipality code as the booking's codigo_municipio below, which ties the booking
    // to this client.
    db::execute("UPDATE public.cd_clientes SET co_ibge = '3550308' WHERE alias = 'cidadea'");
    // An upsert, because a row with this name may already exist; the conflict branch also replaces
    // the URL, since each test has its own fake_ and a stored address could belong to an earlier
    // one.
    db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, sisreg_active, sisreg_url, "
                "sisreg_authorization) VALUES ('Cidade A', TRUE, TRUE, $1, 'Basic eA==') ON CONFLICT (name) DO "
                "UPDATE SET whatsapp_active = TRUE, sisreg_active = TRUE, sisreg_url = EXCLUDED.sisreg_url, "
                "sisreg_authorization = EXCLUDED.sisreg_authorization",
                {fake_.url()});
    SisregDoc d;
    d.id = "a";
    // The batch checks are built around this day: a period starting on 2026-12-23 leaves the
    // booking out, one starting on 2026-12-22 takes it in.
    d.at_ms = SisregFake::ms_of(2026, 12, 22, 9, 30);
    d.codigo_marcacao = 900;
    // This is the value requests send as agenda_id; the document id "a" and codigo_marcacao 900
    // differ from it, so a lookup by either would not find the booking.
    d.source = {{"codigo_solicitacao", "17"},
                {"cns_usuario", "700000000000123"},
                {"codigo_unidade_executante", "2345678"},
                {"nome_profissional_executante", "Jose da Silva"},
                {"status_solicitacao", "SOLICITAO / AUTORIZADA / REGULADOR"},
                {"telefone", "61988887777"},
                {"codigo_municipio", "3550308"}};
    fake_.set_docs({d});
  }
  // COUNT(*) without grouping returns one row even for an empty table, so the result can be
  // dereferenced. It counts the whole queue, whichever client a row belongs to.
  static long long queued() {
    return (*db::fetch_one("SELECT COUNT(*) AS n FROM public.wpp_message_queue"))["n"].get<long long>();
  }
  WebInstall install_;
  SisregFake fake_;
  // Declared last, so it is destroyed first: the fixture lets go of the application while the fake
  // and the installation still exist.
  std::shared_ptr<http::Application> app_;
};

TEST_F(ReminderResend, ChecksQueuesOnceAndSkipsInBatchMode) {
  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  // Takes the body by value, so callers can reuse theirs. The token is filled in only when the key
  // is absent, which lets a case send an empty csrf_token unchanged.
  auto post = [&](json body) {
    body["cliente"] = "cidadea";
    if (!body.contains("csrf_token")) body["csrf_token"] = token;
    return admin.post_json("/painel/esus_sisreg/reenviar", body);
  };
  // A missing message reads as an empty string, so the comparison fails with a readable difference
  // instead of an exception.
  auto message = [](const Answer& a) { return a.json_body().value("message", json("")).get<std::string>(); };
  // The blanks and capitals in source_type are deliberate: the request accepted further down is a
  // copy of this one, so both must be tolerated.
  const json ok{{"source_type", " SISREG "}, {"agenda_id", "17"}, {"request_id", kRequest}};

  // Each row is laid over the valid request, so only the named fields can cause the refusal. The
  // batch flag counts as set for true, "TRUE" and "1" alike. 2024-01-01 to 2024-02-01 is 31 days
  // apart but 32 days counting both ends, hence over the limit; an end before its start gets the
  // same message.
  const struct {
    json change;
    int status;
    const char* message;
  } refusals[] = {
      {{{"csrf_token", ""}}, 403, "Sessão inválida. Atualize a página e tente novamente."},
      {{{"source_type", "pec"}}, 400, "Consulta ou origem inválida."},
      {{{"agenda_id", std::string(161, '7')}}, 400, "Consulta ou origem inválida."},
      {{{"request_id", "0b8e6f2a3c4d4e5f8a9b1c2d3e4f5a6b"}}, 400,
       "Identificador de reenvio inválido. Atualize a página."},
      {{{"only_time_mismatch", true}, {"data_inicio", ""}}, 422,
       "Informe a data inicial válida e, se preenchida, a data final válida do lote."},
      {{{"only_time_mismatch", "TRUE"}, {"data_inicio", "2024-01-01"}, {"data_fim", "2024-02-01"}}, 422,
       "O intervalo do lote deve ter no máximo 31 dias."},
      {{{"only_time_mismatch", "1"}, {"data_inicio", "2024-01-31"}, {"data_fim", "2024-01-01"}}, 422,
       "O intervalo do lote deve ter no máximo 31 dias."},
  };
  for (const auto& r : refusals) {
    json body = ok;
    for (auto it = r.change.begin(); it != r.change.end(); ++it) body[it.key()] = it.value();
    const Answer a = post(body);
    EXPECT_EQ(a.status, r.status) << r.change.dump() << " " << a.body;
    EXPECT_EQ(message(a), r.message) << r.change.dump();
  }
  // Sent raw because post() adds keys to an object and this body is an array. It carries no token
  // either, yet the answer is 400 and not 403.
  const Answer list = admin.send("POST", "/painel/esus_sisreg/reenviar", {{"Content-Type", "application/json"}},
                                 "[1, 2]");
  EXPECT_EQ(list.status, 400);
  EXPECT_EQ(fake_.bodies().size(), 0u);  // no refusal reached the origin
  EXPECT_EQ(queued(), 0);

  // Batch mode: outside the period, then no earlier reminder to differ from.
  json outside = ok;
  // Both batch requests share this id and get different answers, so a skipped resend does not use
  // its id up.
  outside["request_id"] = "11111111-2222-4333-8444-555555555555";
  outside["only_time_mismatch"] = "true";
  outside["data_inicio"] = "2026-12-23";
  const Answer away = post(outside);
  EXPECT_EQ(away.status, 200) << away.body;
  EXPECT_EQ(message(away), "Consulta fora do período selecionado; reenvio dispensado.");
  EXPECT_EQ(away.json_body()["queued"], false);
  // The start moves onto the booking's own day, and the empty end counts as not filled in, so the
  // period check now passes.
  outside["data_inicio"] = "2026-12-22";
  outside["data_fim"] = "";
  EXPECT_EQ(message(post(outside)), "Não há mais divergência de horário; reenvio dispensado.");
  EXPECT_EQ(queued(), 0);

  // Outside batch mode the dates are not looked at; a repeated id queues nothing more.
  json single = ok;
  single["data_inicio"] = "nao-e-data";
  const Answer first = post(single);
  // The refused requests above carried this same id, so replayed being false here also shows that
  // a refusal does not register it.
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(first.json_body()["queued"], true);
  EXPECT_EQ(first.json_body()["replayed"], false);
  EXPECT_EQ(message(first),
            "Reenvio incluído na fila com o horário atual da consulta. O envio respeitará a janela e a cadência "
            "configuradas.");
  const Answer again = post(single);
  EXPECT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(again.json_body()["replayed"], true);
  EXPECT_EQ(message(again), "Este pedido de reenvio já foi registrado.");
  EXPECT_EQ(queued(), 1);

  // Another client's appointment is refused by the client check (the user
  // may open the panel, so the refusal is not the page's).
  db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) VALUES ($1, $2, "
              "$3, TRUE) ON CONFLICT DO NOTHING",
              {gestor_, cidade_a_, common::page_key(std::string_view("Agenda e-SUS SISREG"))});
  WebClient gestor(app_);
  const std::string gestor_token = sign_in(gestor, "gestor", "gestor1", "cidadea");
  json foreign = ok;
  foreign["cliente"] = "cidadeb";
  foreign["csrf_token"] = gestor_token;
  foreign["request_id"] = "22222222-3333-4444-8555-666666666666";
  // Posted directly, since post() would overwrite cliente and use the administrator's session. The
  // token is the user's own and the request id is new, so neither explains the 403.
  const Answer refused = gestor.post_json("/painel/esus_sisreg/reenviar", foreign);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json_body()["detail"], "Base divergente da sessao.");
  EXPECT_EQ(queued(), 1);
}

// The request's bound shortened to 2 s: a SISREG that takes 2.5 s to answer
// each search, past that bound and inside the 30 s of a search.
class ReminderResendSlowOrigin : public ReminderResend {
protected:
  void SetUp() override {
    // Has to be in place while the base SetUp builds the application, so it is a named object that
    // lives until the end of this function.
    const ScopedEnv wait("QUORVEL_V2_REQUEST_WAIT_S", "2");
    ReminderResend::SetUp();
    fake_.on_request([](SisregFake&, int, const json&) { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); });
  }
};

// The lookup's searches keep their own 30 s, not the request's bound: the
// resend is queued, and what it writes after them is written.
TEST_F(ReminderResendSlowOrigin, TheLookupKeepsEachSearchsOwnLimit) {
  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  const json body{{"cliente", "cidadea"}, {"csrf_token", token}, {"source_type", "sisreg"}, {"agenda_id", "17"},
                  {"request_id", kRequest}};
  const Answer a = admin.post_json("/painel/esus_sisreg/reenviar", body);
  EXPECT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(a.json_body()["queued"], true) << a.body;
  // One search delayed by 2.5 s already outlasts the 2 s bound; the lower limit of two makes the
  // lookup go on searching after that point.
  EXPECT_GE(fake_.bodies().size(), 2u);
  EXPECT_EQ(queued(), 1);
}

}  // namespace
}  // namespace quorvel::testing
