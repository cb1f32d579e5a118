// The PEC's signed link to a patient's indicator page, through the whole web
// application: golden links, the two-step page, the access log, the per-link
// lock under concurrent requests, a failed build, the security headers, and
// the administrator's integration settings.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "assistant/pec_integration.hpp"
#include "assistant/pec_keys.hpp"
#include "assistant/pec_page.hpp"
#include "auth/person_keys.hpp"
#include "db/ddl.hpp"
#include "indicators/engine/schema.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "platform/body_memory.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"
#include "settings/store.hpp"
#include "support/log_capture.hpp"
#include "support/web_fixture.hpp"
#include "web/shell/app.hpp"

namespace quorvel::testing {
namespace {

const std::string KEY = "chave-de-assinatura-do-pec-01";
const std::string HOST = "aps.teste";
const std::string ORIGIN = "https://pec.cidadea.exemplo";

json fake_context(const assistant::ContextRequest& r) {
  return json{{"status", "ok"},
              {"quadrimestre", "2026.3"},
              {"generated_at", "2026-12-19T10:00:00Z"},
              {"cidadao", {{"nome", "Maria da Silva"}, {"documento", "***.456.789-**"}}},
              {"profissional", {{"documento", "***.111.222-**"}}},
              {"cnes", r.cnes},
              {"indicadores",
               {{{"codigo", " c2 "}, {"titulo", "Cuidado da criança"},
                 {"praticas", {{{"descricao", "Consultas"}, {"status", "alcancado"}},
                               {{"descricao", "Vacinas"}, {"status", "prazo_perdido"}},
                               {{"descricao", "Visitas"}, {"status", "ainda_pode_alcancar"}}}}},
                {{"codigo", "c3"}, {"titulo", "Gestante"}, {"praticas", json::array()}}}}};
}

class PecLinkPage : public WebDatabase {
protected:
  void SetUp() override {
    app_ = installed_app();
    assistant::set_patient_context_builder(fake_context);
    db::execute("DELETE FROM public.pec_external_access_log");
    db::execute("UPDATE public.cd_clientes SET ativo = TRUE WHERE id_cliente = $1", {cidade_a_});
    auto [view, warnings] = assistant::save_integration_config(json{{"id_cliente", cidade_a_}, {"base", "cidadea"}}, true,
                                                               KEY, ORIGIN + "/", true, "https://aps.teste/");
    public_id_ = view["public_id"].get<std::string>();
  }
  void TearDown() override { assistant::set_patient_context_builder(nullptr); }

  std::string signed_link(long long ts, const std::string& key = KEY, const std::string& citizen = "12345678909") {
    const std::string path = "/integracao/pec/" + public_id_ + "/atendimento";
    const std::string part = "documento-profissional=11122233344&documento-cidadao=" + citizen + "&cnes=1234567&pec_timestamp=" +
                             std::to_string(ts);
    return path + "?" + part + "&pec_sign=" + digest::hmac_sha256_hex(key, "http://" + HOST + path + "?" + part);
  }
  Answer open(WebClient& c, const std::string& target, bool data) {
    std::vector<std::pair<std::string, std::string>> h = {{"host", HOST}};
    if (data) h.emplace_back("X-PEC-Data-Request", "1");
    return c.get(target, h);
  }
  static long long now() { return static_cast<long long>(std::time(nullptr)); }
  static db::Rows log_rows() { return db::fetch_all("SELECT * FROM public.pec_external_access_log ORDER BY id"); }

  WebInstall install_;
  std::shared_ptr<http::Application> app_;
  std::string public_id_;
};

TEST_F(PecLinkPage, GoldenLinks) {
  WebClient c(app_);
  std::string tampered = signed_link(now());
  tampered.replace(tampered.find("cnes=1234567"), 12, "cnes=7654321");
  struct Case {
    std::string name, target;
    int status;
  };
  const std::vector<Case> cases = {
      {"good", signed_link(now()), 200},
      {"tampered", tampered, 403},
      {"expired", signed_link(now() - 1900), 403},
      {"future", signed_link(now() + 1900), 403},
      {"wrong key", signed_link(now(), "outra-chave-de-assinatura"), 403},
      {"upper-case id", [&] {
         std::string t = signed_link(now());
         for (std::size_t i = 16; i < 16 + 36; ++i) t[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[i])));
         return t;
       }(), 403},  // accepted as an id, but the PEC signed the lower-case path
      {"unknown id", "/integracao/pec/00000000-0000-4000-8000-000000000000/atendimento?x=1", 403},
  };
  for (const Case& k : cases) {
    for (const bool data : {false, true}) {
      const Answer a = open(c, k.target, data);
      EXPECT_EQ(a.status, k.status) << k.name << (data ? " data" : " loading");
      EXPECT_NE(a.header("content-security-policy").find("frame-ancestors "), std::string::npos) << k.name;
      EXPECT_TRUE(a.header("x-frame-options").empty()) << k.name;
      if (k.status == 403) {
        EXPECT_NE(a.body.find("Acesso não autorizado."), std::string::npos) << k.name;
        EXPECT_NE(a.body.find("data-state=\"forbidden\""), std::string::npos) << k.name;
        EXPECT_EQ(a.header("x-pec-data-response"), "1") << k.name;
      }
    }
  }
  // Only the good data request wrote a row, with the context's figures.
  const auto rows = log_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["resultado"], "ok");
  EXPECT_EQ(rows[0]["http_status"], 200);
  // The citizen's and the professional's CPFs are kept as the client's
  // pseudonyms, never in the clear.
  EXPECT_EQ(rows[0]["documento_cidadao"], auth::cpf_hash("cidadea", "12345678909"));
  EXPECT_EQ(rows[0]["documento_profissional"], auth::cpf_hash("cidadea", "11122233344"));
  EXPECT_EQ(rows[0].dump().find("12345678909"), std::string::npos);
  EXPECT_EQ(rows[0].dump().find("11122233344"), std::string::npos);
  EXPECT_EQ(rows[0]["tipo_documento_profissional"], "CPF");
  EXPECT_EQ(rows[0]["tipo_documento_cidadao"], "CPF");
  EXPECT_EQ(rows[0]["quadrimestre"], "2026.3");
  EXPECT_EQ(rows[0]["request_fingerprint"].get<std::string>().size(), 64u);
}

TEST_F(PecLinkPage, TheTwoStepsOfThePageAndItsHeaders) {
  WebClient c(app_);
  const std::string link = signed_link(now());
  const Answer loading = open(c, link, false);
  EXPECT_EQ(loading.status, 200);
  EXPECT_TRUE(loading.header("x-pec-data-response").empty());
  EXPECT_NE(loading.body.find("pec_atendimento.js"), std::string::npos);
  EXPECT_EQ(loading.header("content-security-policy"),
            "default-src 'self'; img-src 'self' data:; font-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; "
            "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors " + ORIGIN);
  EXPECT_EQ(loading.header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(loading.header("vary"), "X-PEC-Data-Request");
  EXPECT_EQ(loading.header("referrer-policy"), "no-referrer");
  EXPECT_TRUE(log_rows().empty());
  // Any other header value still asks for the loading page.
  EXPECT_TRUE(c.get(link, {{"host", HOST}, {"X-PEC-Data-Request", "true"}}).header("x-pec-data-response").empty());

  const Answer data = open(c, link, true);
  EXPECT_EQ(data.status, 200);
  EXPECT_EQ(data.header("x-pec-data-response"), "1");
  EXPECT_NE(data.body.find("data-state=\"ok\""), std::string::npos);
  EXPECT_NE(data.body.find("Maria da Silva"), std::string::npos);
  EXPECT_NE(data.body.find("<strong id=\"pecAlcancadas\">1</strong>"), std::string::npos);
  const auto rows = log_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["indicadores"], "{C2,C3}");  // the text array as PostgreSQL writes it

  // A link of an inactive client or a disabled link is refused without a row.
  db::execute("UPDATE public.cd_clientes SET ativo = FALSE WHERE id_cliente = $1", {cidade_a_});
  EXPECT_EQ(open(c, link, true).status, 403);
  db::execute("UPDATE public.cd_clientes SET ativo = TRUE WHERE id_cliente = $1", {cidade_a_});
  assistant::save_integration_config(json{{"id_cliente", cidade_a_}, {"base", "cidadea"}}, false);
  EXPECT_EQ(open(c, link, true).status, 403);
  EXPECT_EQ(log_rows().size(), 1u);
}

TEST_F(PecLinkPage, TheInstalledCompositionShowsTheCitizensPublishedCards) {
  register_subsystems();  // the composition's own context builder, not the fake
  const std::string quad = settings::current_quad();
  {
    db::SchemaMigrationScope scope;
    db::on_dedicated_connection([](db::Cursor& cur) {
      indicators::ensure_update_control_table(cur);
      indicators::ensure_cad_acomp_main_table(cur, "_cidadea");
      indicators::ensure_orvalis_linha_cuidado_table(cur, "_cidadea");
    });
  }
  db::execute("INSERT INTO public.tb_dados_vinculo_acomp_talvane_cidadea (co_seq_cidadao, no_cidadao, nu_cpf, "
              "nu_cpf_cidadao, dt_nascimento) VALUES (501, 'Maria Publicada', '12345678909', '12345678909', "
              "'1960-06-20')");
  db::execute("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, last_success_at) "
              "VALUES ('_cidadea', 'orvalis_360', 'c5_hipertensao', $1, 'success', NOW())",
              {quad});
  db::execute("INSERT INTO public.orvalis_360_linha_cuidado_cidadea (quadrimestre, report, report_label, competencia, "
              "competencia_label, mes, ano, competencia_fim, order_by, nu_cpf_cidadao, dt_nascimento, "
              "elegivel_indicador, pratica_a_ok) VALUES ($1, 'c5_hipertensao', 'C5', '2026-01', 'Jan/2026', 1, 2026, "
              "'2026-01-31', 1, '12345678909', '1960-06-20', TRUE, TRUE)",
              {quad});
  WebClient c(app_);
  const Answer data = open(c, signed_link(now()), true);
  EXPECT_EQ(data.status, 200);
  EXPECT_NE(data.body.find("data-state=\"ok\""), std::string::npos);
  EXPECT_NE(data.body.find("Maria Publicada"), std::string::npos);
  EXPECT_NE(data.body.find("Cuidado da pessoa com hipertensão"), std::string::npos);
  EXPECT_EQ(data.body.find("12345678909"), std::string::npos);
  const auto rows = log_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["resultado"], "ok");
}

[[gnu::noinline]] json contexto_que_expira(const assistant::ContextRequest&) {
  throw std::runtime_error("canceling statement due to statement timeout");
}

TEST_F(PecLinkPage, ConcurrentDataRequestsOfOneLinkBuildOnceAndTheLockIsFreedAfterAFailure) {
  std::mutex m;
  std::condition_variable cv;
  bool building = false, go = false;
  assistant::set_patient_context_builder([&](const assistant::ContextRequest& r) {
    std::unique_lock lock(m);
    building = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    return fake_context(r);
  });
  const std::string link = signed_link(now());
  auto first = std::async(std::launch::async, [&] {
    WebClient c(app_);
    return open(c, link, true).status;
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return building; });
  }
  WebClient second(app_);
  const Answer busy = open(second, link, true);
  EXPECT_EQ(busy.status, 409);
  EXPECT_NE(busy.body.find("Esta consulta já está sendo processada. Aguarde e tente novamente."), std::string::npos);
  // Another link of the same citizen (another timestamp) is not held up.
  assistant::set_patient_context_builder(fake_context);
  WebClient other(app_);
  EXPECT_EQ(open(other, signed_link(now() - 5), true).status, 200);
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  EXPECT_EQ(first.get(), 200);

  std::vector<std::string> outcomes;
  for (const auto& r : log_rows()) outcomes.push_back(r["resultado"].get<std::string>() + "/" + r["http_status"].dump());
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"busy/409", "ok/200", "ok/200"}));

  // A build that fails: 503 and an "error" row, and the lock is free afterwards.
  // The failure is logged with the trace of the builder that threw.
  assistant::set_patient_context_builder(contexto_que_expira);
  LogCapture capture(log::channel("app.pec_external"));
  WebClient c(app_);
  const Answer failed = open(c, link, true);
  EXPECT_EQ(failed.status, 503);
  EXPECT_NE(failed.body.find("Não foi possível consultar os indicadores neste momento."), std::string::npos);
  EXPECT_EQ(log_rows().back()["resultado"], "error");
  EXPECT_TRUE(failure_line(capture.entry("error|Falha ao montar a visualização de indicadores do PEC."),
                           "error|Falha ao montar a visualização de indicadores do PEC.", "contexto_que_expira"));
  assistant::set_patient_context_builder(fake_context);
  EXPECT_EQ(open(c, link, true).status, 200);

  // A build refused by a refusal of our own (a busy e-SUS APS, a request
  // too large for the memory budget): the page says so at once with the
  // refusal's status and words, the row is a failed build ("error") with
  // that status ("busy" is the link's lock only), nothing is logged as an
  // error, and the lock is free afterwards.
  struct RefusedBuild {
    std::function<json(const assistant::ContextRequest&)> builder;
    int status;
    std::string words;
  };
  const std::vector<RefusedBuild> refusals = {
      {[](const assistant::ContextRequest&) -> json { throw pec::EsusOcupado(pec::MENSAGEM_SERVIDOR_OCUPADO); }, 503,
       std::string(pec::MENSAGEM_SERVIDOR_OCUPADO)},
      {[](const assistant::ContextRequest&) -> json { throw http::MemoryRefusal(true); }, 413, "Pedido muito grande."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.words);
    assistant::set_patient_context_builder(r.builder);
    {
      const EveryLogCapture every;
      const Answer refused = open(c, link, true);
      EXPECT_EQ(refused.status, r.status);
      EXPECT_NE(refused.body.find(r.words), std::string::npos) << refused.body;
      EXPECT_EQ(refused.body.find("Não foi possível consultar os indicadores neste momento."), std::string::npos);
      EXPECT_EQ(log_rows().back()["resultado"], "error");
      EXPECT_EQ(log_rows().back()["http_status"], r.status);
      EXPECT_EQ(every.at_level("error"), std::vector<std::string>{});
    }
    assistant::set_patient_context_builder(fake_context);
    EXPECT_EQ(open(c, link, true).status, 200);
  }

  // An access row that cannot be written leaves the page as it was; its line
  // names the client and the outcome, the server's refusal in the trace.
  db::execute("CREATE FUNCTION recusa_acesso() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'fora'; END $$");
  db::execute("CREATE TRIGGER recusa_acesso BEFORE INSERT ON public.pec_external_access_log FOR EACH ROW "
              "EXECUTE FUNCTION recusa_acesso()");
  EXPECT_EQ(open(c, link, true).status, 200);
  db::execute("DROP TRIGGER recusa_acesso ON public.pec_external_access_log; DROP FUNCTION recusa_acesso()");
  const std::string audit = capture.entry_starting("error|Falha ao registrar auditoria do acesso PEC (id_cliente=");
  const std::string head = audit.substr(0, audit.find('\n'));
  EXPECT_EQ(head.substr(head.size() - 16), ", resultado=ok).") << audit;
  EXPECT_TRUE(failure_line(audit, head, "Connection::throw_error"));
}

// Each statement of the context's build may take the 80 s its session is
// given, past the request's bound: with that bound at 1 s, a build whose read
// of the own database takes 3 s answers the page whole, and the link's lock
// and its access row are written after it.
TEST_F(PecLinkPage, TheContextIsBuiltWithinItsOwnBoundPastTheRequests) {
  const ScopedEnv wait("QUORVEL_V2_REQUEST_WAIT_S", "1");
  const auto app = installed_app();  // the request's bound is read as the application is built
  double limit = 0;
  assistant::set_patient_context_builder([&](const assistant::ContextRequest& r) {
    db::fetch_one("SELECT pg_sleep(3)");
    // what the server gives the statement, as milliseconds
    limit = db::fetch_one("SELECT EXTRACT(EPOCH FROM current_setting('statement_timeout')::INTERVAL) * 1000 AS ms")
                ->at("ms")
                .get<double>();
    return fake_context(r);
  });
  WebClient c(app);
  const EveryLogCapture every;
  const Answer a = open(c, signed_link(now()), true);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("Maria da Silva"), std::string::npos) << a.body;
  const auto rows = log_rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back()["resultado"], "ok");
  EXPECT_EQ(rows.back()["http_status"], 200);
  EXPECT_EQ(every.at_level("error"), std::vector<std::string>{});  // the lock's release among them
  // each statement of the build has what is left of its 80 s, far past a step's 10 s
  EXPECT_GT(limit, 60000) << limit;
  EXPECT_LE(limit, 80000) << limit;
}

TEST_F(PecLinkPage, IntegrationSettings) {
  const json client{{"id_cliente", cidade_b_}, {"base", "cidadeb"}};
  auto refusal = [&](auto&& f) {
    try {
      f();
      return std::string("ok");
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
  };
  // A client never configured: the view creates its row.
  const json fresh = assistant::integration_admin_payload(client, "https://aps.exemplo/");
  EXPECT_EQ(fresh["active"], false);
  EXPECT_EQ(fresh["has_secret"], false);
  EXPECT_EQ(fresh["placeholder"], "Cole a chave de assinatura fornecida pelo e-SUS APS PEC");
  const std::string id = fresh["public_id"];
  EXPECT_EQ(fresh["registration_url"], "https://aps.exemplo" + fresh["registration_url_relative"].get<std::string>());
  EXPECT_EQ(fresh["registration_url_relative"], "/integracao/pec/" + id +
                                                    "/atendimento?documento-profissional=[documentoProfissional]"
                                                    "&documento-cidadao=[documentoCidadao]&cnes=[CNES]");
  EXPECT_EQ(assistant::integration_admin_payload(client, "nao-e-url")["registration_url"], fresh["registration_url_relative"]);

  EXPECT_EQ(refusal([&] { assistant::save_integration_config(client, true); }),
            "Informe a chave de assinatura antes de ativar a integração.");
  EXPECT_EQ(refusal([&] { assistant::save_integration_config(json{{"id_cliente", 0}}, false); }),
            "Cliente inválido para a integração com o PEC.");
  EXPECT_EQ(refusal([&] { assistant::save_integration_config(client, true, "curta"); }),
            "A chave de assinatura deve ter pelo menos 16 caracteres.");
  for (const std::string& bad : std::vector<std::string>{"https://pec.exemplo/caminho", "https://pec.exemplo?x=1", "https://pec.exemplo#f",
                                 "https://user@pec.exemplo", "ftp://pec.exemplo", "pec.exemplo"}) {
    EXPECT_EQ(refusal([&] { assistant::save_integration_config(client, false, "", bad, true); }).rfind("Informe somente", 0), 0u)
        << bad;
  }
  auto stored = [&] {
    return *db::fetch_one("SELECT enabled, signing_key, pec_origin FROM public.pec_external_integrations WHERE id_cliente = $1",
                          {cidade_b_});
  };
  assistant::save_integration_config(client, true, KEY, "HTTPS://Pec.Exemplo:8443/", true);
  const json first = stored();
  EXPECT_EQ(first["pec_origin"], "https://Pec.Exemplo:8443");
  EXPECT_EQ(first["signing_key"].get<std::string>().rfind(assistant::PROTECTED_PREFIX, 0), 0u);
  // A blank key keeps the stored one (in a fresh protected form); the origin is kept unless the form sends one.
  const auto [view, warnings] = assistant::save_integration_config(client, true, "", "ignorada", false);
  EXPECT_EQ(view["has_signing_key"], true);
  EXPECT_EQ(view["placeholder"], "Chave já configurada; deixe em branco para manter ou informe outra para substituir.");
  const json second = stored();
  EXPECT_NE(second["signing_key"], first["signing_key"]);
  EXPECT_EQ(assistant::decrypt_signing_key(second["signing_key"]), KEY);
  EXPECT_EQ(second["pec_origin"], "https://Pec.Exemplo:8443");
  assistant::save_integration_config(client, false, "", "", true);
  EXPECT_TRUE(stored()["pec_origin"].is_null());
  // A plain key of an older installation becomes protected when it is read.
  db::execute("UPDATE public.pec_external_integrations SET signing_key = $1 WHERE id_cliente = $2", {" " + KEY + " ", cidade_b_});
  assistant::integration_admin_payload(client);
  EXPECT_EQ(assistant::decrypt_signing_key(stored()["signing_key"]), KEY);
  EXPECT_EQ(stored()["signing_key"].get<std::string>().rfind(assistant::PROTECTED_PREFIX, 0), 0u);
}

}  // namespace
}  // namespace quorvel::testing
