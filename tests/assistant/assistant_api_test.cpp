// The assistant API as the script in the PEC page sees it: exact-origin
// CORS and preflight, the configuration probe, identification with code or
// credential, bearer sessions, the body reader and the patient checks.
#include "assistant/assistant_api.hpp"
#include "assistant/answer_engine.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "assistant_fixture.hpp"
#include "assistant/assistant_session.hpp"
#include "db/ddl.hpp"
#include "indicators/engine/schema.hpp"
#include "platform/log.hpp"
#include "public_portal/attempts.hpp"
#include "public_portal/identity.hpp"
#include "settings/store.hpp"
#include "support/at_once.hpp"
#include "support/log_capture.hpp"
#include "support/model_fake.hpp"
#include "support/own_database_away.hpp"
#include "support/served_app.hpp"

namespace a = quorvel::assistant;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;

namespace {

// Adds to the database fixture one shortcut for context requests. Tests that need other headers,
// another peer address or a raw body bypass call() and send the request themselves.
class AssistenteApi : public quorvel::testing::AssistantDb {
protected:
  // The status and message of a context request.
  std::string contexto(const Json& body, const std::string& token) {
    // A reply without a message falls back to an empty text, so an accepted request reads "200 "
    // with a trailing space. Callers compare against exactly that.
    const auto r = call("POST", "/contexto", body, token);
    return std::to_string(r.status) + " " + r.json_body().value("message", "");
  }
};

// Cidade A's published link table with the identity columns and Maria Souza
// (CPF 11144477735, CNS 700000000000009 and, as a citizen, 898000000000006).
void create_link_table() {
  // There is no IF NOT EXISTS, so a second creation fails while the table still stands. Each test
  // that calls this function drops the table at its end.
  db::execute(
      "CREATE TABLE public.tb_dados_vinculo_acomp_talvane_cidadea (co_seq_cidadao BIGINT, co_fat_cidadao_pec BIGINT, "
      "no_cidadao TEXT, nu_cpf TEXT, nu_cns TEXT, nu_cpf_cidadao TEXT, nu_cns_cidadao TEXT, dt_nascimento DATE, "
      "nu_ine TEXT, no_equipe TEXT, nu_cnes TEXT, no_unidade_saude TEXT, nu_micro_area TEXT, "
      "tem_cadastro_individual BOOLEAN, cadastro_sem_saida BOOLEAN, vinculado_equipe_valida BOOLEAN, fora_area BOOLEAN, "
      "mudou_territorio BOOLEAN, obito BOOLEAN, elegivel_indicador BOOLEAN, motivo_inelegibilidade TEXT)");
  // Only the columns the identity checks are tested on get a value; the birth date, team and flag
  // columns stay NULL. The two CNS numbers sit in different columns so that a test can present
  // either one.
  db::execute("INSERT INTO public.tb_dados_vinculo_acomp_talvane_cidadea (co_seq_cidadao, no_cidadao, nu_cpf, nu_cns, "
              "nu_cns_cidadao) VALUES (1, 'Maria Souza', '11144477735', '700000000000009', '898000000000006')");
}

TEST_F(AssistenteApi, PreflightAndConfigAdmitOnlyTheConfiguredOrigin) {
  // Sends the three headers of a browser's preflight. The requested headers go out as given, even
  // when empty, and the origin is the configured one unless the test names another.
  auto preflight = [&](const std::string& acao, const std::string& method, const std::string& headers,
                       const std::string& origem = ORIGEM) {
    return web_->send("OPTIONS", std::string(a::PREFIX) + "/" + acao,
                      {{"origin", origem}, {"access-control-request-method", method},
                       {"access-control-request-headers", headers}});
  };
  // The lower-case method, the padding, the capital letter and the empty item after the last comma
  // are all tolerated. The reply still lists the headers in one tidy form, not as they were sent.
  auto ok = preflight("pergunta", "post", " Authorization ,content-type, ");
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.header("access-control-allow-origin"), ORIGEM);
  EXPECT_EQ(ok.header("access-control-allow-headers"), "authorization, content-type");
  EXPECT_EQ(ok.header("cache-control"), "no-store");
  // The session travels as a bearer token in the Authorization header, so the browser is not told
  // that it may send cookies.
  EXPECT_EQ(ok.header("access-control-allow-credentials"), "");
  EXPECT_EQ(preflight("pergunta", "POST", "").status, 204);
  // The method has to be the one the action is served with: pergunta is posted, so a preflight for
  // GET is refused. One header outside the permitted two refuses the whole preflight as well.
  EXPECT_EQ(preflight("pergunta", "GET", "").status, 403);
  EXPECT_EQ(preflight("pergunta", "POST", "authorization, x-outro").status, 403);
  // An unknown action gives 404 to the configured origin, and the reply still carries Vary:
  // Origin, which keeps a cache from reusing it for another origin.
  const auto unknown = preflight("apagar", "POST", "");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.header("vary"), "Origin");
  const auto foreign = preflight("pergunta", "POST", "", "https://outro.test");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.header("access-control-allow-origin"), "");

  // The probe states the same flag under two names, and the whole body is compared, so an extra
  // field would fail here too.
  EXPECT_EQ(call("GET", "/config?protocolo=cpf-chave-v701").json_body(), (Json{{"ativo", true}, {"enabled", true}}));
  // The protocol name is compared with its case. A mismatch is not an HTTP error: the script gets
  // 200 with a code and message it can show, and leaving the parameter out gives the same message.
  const auto old = call("GET", "/config?protocolo=CPF-CHAVE-V701");
  EXPECT_EQ(old.status, 200);
  EXPECT_EQ(old.json_body()["codigo"], "js_desatualizado");
  EXPECT_EQ(call("GET", "/config").json_body()["message"], "Atualize o JavaScript do assistente no PEC.");
  // A trailing "/" on the header is another origin.
  EXPECT_EQ(call("GET", "/config?protocolo=cpf-chave-v701", nullptr, "", std::string(ORIGEM) + "/").status, 403);

  // With the assistant switched off, the probe still answers the configured origin, so the script
  // can read that it is off. The protocol "x" brings no outdated-script reply, which shows that
  // the off state is decided first.
  a::save_config(cliente(), false, ORIGEM);
  const auto off = call("GET", "/config?protocolo=x");
  EXPECT_EQ(off.json_body(), (Json{{"ativo", false}, {"enabled", false}}));
  EXPECT_EQ(off.header("access-control-allow-origin"), ORIGEM);
  // The other routes, unlike the probe, refuse while the assistant is off and leave out the
  // allowed origin. The two preflights below draw the same line: config passes and desafio does
  // not.
  const auto desafio = call("GET", "/desafio");
  EXPECT_EQ(desafio.status, 403);
  EXPECT_EQ(desafio.json_body()["message"], "Assistente indisponível para esta origem.");
  EXPECT_EQ(desafio.header("access-control-allow-origin"), "");
  EXPECT_EQ(preflight("config", "GET", "").status, 204);
  EXPECT_EQ(preflight("desafio", "GET", "").status, 403);

  // The assistant is switched on again first, otherwise the probe would give its "off" body and
  // never reach the client's own state. The request has no protocol, so this message also shows
  // that the inactive client is reported before an outdated script.
  a::save_config(cliente(), true, ORIGEM, "https://quorvel.test");
  db::execute("UPDATE public.cd_clientes SET ativo = FALSE WHERE id_cliente = $1", {cidade_a_});
  EXPECT_EQ(call("GET", "/config").json_body()["message"], "Assistente indisponível para este município.");
}

TEST_F(AssistenteApi, ChallengeComesWithItsFields) {
  // A failed request stops the test here and prints the body, because the field checks below mean
  // nothing on an error reply.
  const auto d = call("GET", "/desafio");
  ASSERT_EQ(d.status, 200) << d.body;
  const Json body = d.json_body();
  EXPECT_EQ(body["status"], true);
  for (const char* k : {"desafio", "sal", "bits", "expira_em", "espera_minima"}) EXPECT_TRUE(body.contains(k)) << k;
  EXPECT_EQ(body["bits"], 12);
}

// Every refusal that depends on the CPF gives one answer, so an anonymous
// caller cannot tell a professional's CPF from any other valid CPF.
TEST_F(AssistenteApi, IdentificationWithCodeThenCredential) {
  const std::string code = codigo_novo();
  // The CPF is sent with its punctuation and the code with spaces around it; both have to be
  // cleaned before they are compared with what is stored.
  const auto first = identificar({{"cpf", "123.456.789-09"}, {"chave", " " + code + " "}});
  ASSERT_EQ(first.status, 200) << first.body;
  const Json one = first.json_body();
  EXPECT_EQ(one["token"].get<std::string>().size(), 43u);
  EXPECT_EQ(one["credencial"].get<std::string>().size(), 43u);
  // The lifetime is told in minutes: 1440 / 60 = 24 hours.
  EXPECT_EQ(one["expira_em_minutos"], 1440);
  EXPECT_EQ(first.header("access-control-allow-origin"), ORIGEM);

  // The credential handed out with the code now signs in alone. No new credential is issued, so
  // the field comes back empty and the script has to keep the one it has, while the session token
  // is a new one each time.
  const auto second = identificar({{"cpf", CPF}, {"credencial", one["credencial"]}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json_body()["credencial"], "");
  EXPECT_NE(second.json_body()["token"], one["token"]);

  // One refused identification and the reply expected for it. The professional is free JSON, so
  // that a case can send something that is not an object.
  struct Case {
    const char* what;
    Json profissional;
    int status;
    std::string codigo, message;
  };
  // Three cases share this text: a used code, a wrong credential and a CPF that is nobody's. If
  // one of them got its own wording, the replies would tell them apart.
  const std::string recusa = quorvel::public_portal::MENSAGEM_RECUSA_PBF;
  // "Both" uses an unknown CPF and "neither" a known one, yet they get the same message, so it
  // depends on the shape of the request and not on the CPF. 12345678900 fails on its check digits,
  // since 123456789 calls for 09. The last case is a bare text with valid digits, refused because
  // the professional must be an object.
  const Case cases[] = {
      {"used code", {{"cpf", CPF}, {"chave", code}}, 422, "nao_confere", recusa},
      {"wrong credential", {{"cpf", CPF}, {"credencial", std::string(43, 'x')}}, 422, "nao_confere", recusa},
      {"unknown CPF", {{"cpf", "11144477735"}, {"chave", code}}, 422, "nao_confere", recusa},
      {"both", {{"cpf", "11144477735"}, {"chave", code}, {"credencial", "y"}}, 422, "nao_confere",
       "Informe a chave inicial ou a credencial do navegador."},
      {"neither", {{"cpf", CPF}}, 422, "nao_confere", "Informe a chave inicial ou a credencial do navegador."},
      {"bad CPF", {{"cpf", "12345678900"}, {"chave", code}}, 422, "dados_invalidos", "Confira seu CPF."},
      {"not an object", "12345678909", 422, "dados_invalidos", "Confira seu CPF."},
  };
  // No case here waits: the failures for the known CPF stay below the lockout, so espera is 0 in
  // each reply.
  for (const auto& c : cases) {
    const auto r = identificar(c.profissional);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.json_body()["codigo"], c.codigo) << c.what;
    EXPECT_EQ(r.json_body()["message"], c.message) << c.what;
    EXPECT_EQ(r.json_body()["espera"], 0) << c.what;
  }
  // The website field is expected empty, as the other requests in these tests send it. A filled
  // one is refused under the captcha code even though the professional part is well formed.
  const auto trap = call("POST", "/identificar", Json{{"website", "x"}, {"profissional", {{"cpf", CPF}}}});
  EXPECT_EQ(trap.json_body()["codigo"], "captcha_invalido");
  // An empty origin is refused with 403, and the reply names no allowed origin.
  const auto no_origin = identificar({{"cpf", CPF}, {"chave", code}}, "");
  EXPECT_EQ(no_origin.status, 403);
  EXPECT_EQ(no_origin.json_body()["message"], "Origem não autorizada.");
  EXPECT_EQ(no_origin.header("access-control-allow-origin"), "");
  // Audit rows carry no CPF.
  const auto rows = db::fetch_all("SELECT acao, nome, detalhe FROM public.quorvel_usuario_log ORDER BY id_log");
  // The rows are read by index below, so too few of them must stop the test. Ordered by id, the
  // first is the sign-in with the code, which is why it carries the professional's name.
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0]["acao"], "pec_assistente_entrada");
  EXPECT_EQ(rows[0]["nome"], "Joana Prado");
  // dump() joins the selected columns into one text, so a CPF written in the name or in the detail
  // would be found alike.
  for (const auto& r : rows) EXPECT_EQ(r.dump().find("12345678909"), std::string::npos);
}

TEST_F(AssistenteApi, RepeatedFailuresLockTheCpfEvenForTheRightCode) {
  const std::string code = codigo_novo();
  // Five failures are allowed and the sixth starts the lockout, so the seventh try, the first with
  // the right code, already meets it.
  for (int i = 0; i < 6; ++i) identificar({{"cpf", CPF}, {"chave", "2222-2222-2222-2222"}});
  const auto locked = identificar({{"cpf", CPF}, {"chave", code}});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.json_body()["codigo"], "limite_excedido");
  // The wait is told in the body as espera, and the reply has no Retry-After header.
  EXPECT_GT(locked.json_body()["espera"].get<int>(), 0);
  EXPECT_EQ(locked.header("retry-after"), "");
}

// Tries released at once meet the bounds of tries in a row: one CPF's
// wrong keys from 64 addresses are checked 6 times (5 failures allowed, the
// sixth starts the lockout); one IPv6 /64 is one address to the sign-in
// limit of 30.
TEST_F(AssistenteApi, TriesReleasedAtOnceMeetTheBoundsOfTriesInARow) {
  // Each try gets its own client because the peer address belongs to the client. A reply without a
  // code is recorded as "aceito", so an accepted try would show up as a shortfall in the counts
  // below.
  auto tries = [&](const Json& profissional, const std::function<std::string(int)>& peer) {
    return quorvel::testing::at_once(64, [&](int i) {
      quorvel::testing::WebClient c(app_);
      c.peer = peer(i);
      const Json body = {{"website", ""}, {"profissional", profissional}};
      return c.send("POST", std::string(a::PREFIX) + "/identificar",
                    {{"origin", ORIGEM}, {"content-type", "application/json"}}, body.dump())
          .json_body()
          .value("codigo", "aceito");
    });
  };
  const auto one_cpf = tries({{"cpf", CPF}, {"chave", "2222-2222-2222-2222"}},
                             [](int i) { return "198.51.100." + std::to_string(i + 1); });
  EXPECT_EQ(quorvel::testing::answered(one_cpf, "nao_confere"), 6);
  EXPECT_EQ(quorvel::testing::answered(one_cpf, "limite_excedido"), 58);
  // The addresses differ only after the first 64 bits. The CPF is invalid and so fails before it
  // can be locked, which leaves the address limit as the only bound at work: 30 + 34 = 64.
  const auto one_net = tries({{"cpf", "111.111.111-11"}, {"chave", "2222-2222-2222-2222"}},
                             [](int i) { return "2001:db8:7:8::" + std::to_string(i + 1); });
  EXPECT_EQ(quorvel::testing::answered(one_net, "dados_invalidos"), 30);
  EXPECT_EQ(quorvel::testing::answered(one_net, "limite_excedido"), 34);
  quorvel::public_portal::detail::_descarregar_recusas();  // its counted rows written before the next test
}

// 1,000 identifications with a CPF that is not valid, from 1,000 addresses at
// once: refused before any check, they are counted in the audit's few rows
// of their minute (its action and code as before), not written one by one.
TEST_F(AssistenteApi, InvalidCpfsFromManyAddressesAreCountedInARowAMinute) {
  // Refusals held in memory by earlier tests are dropped and the audit table is emptied, because
  // the sum at the end must count this test's requests alone.
  quorvel::public_portal::detail::_limpar_registro_de_bloqueios();
  db::execute("DELETE FROM public.quorvel_usuario_log");
  // 50 callers with 20 requests each make 1,000. Caller i uses 10.30.i.1 to 10.30.i.20, so each
  // address asks once and stays far below its own limit.
  quorvel::testing::at_once(50, [&](int i) {
    for (int j = 0; j < 20; ++j) {
      quorvel::testing::WebClient c(app_);
      c.peer = "10.30." + std::to_string(i) + "." + std::to_string(j + 1);
      const Json body = {{"website", ""}, {"profissional", {{"cpf", "111.111.111-11"}, {"chave", "x"}}}};
      const auto r = c.send("POST", std::string(a::PREFIX) + "/identificar",
                            {{"origin", ORIGEM}, {"content-type", "application/json"}}, body.dump());
      EXPECT_EQ(r.json_body().value("codigo", ""), "dados_invalidos");
    }
    // at_once() collects a text from each caller. This test needs none, as the replies are checked
    // inside the loop.
    return std::string();
  });
  quorvel::public_portal::detail::_descarregar_recusas();  // what came during the last rewrite
  const auto rows = db::fetch_all("SELECT acao, pagina, detalhe FROM public.quorvel_usuario_log ORDER BY id_log");
  // The rows are few but must exist; the bound below would also hold for an empty table.
  ASSERT_GE(rows.size(), 1u);
  // The busiest addresses' rows of their own and one for the rest, twice that if a minute turns.
  EXPECT_LE(rows.size(), 2 * (quorvel::public_portal::ENDERECOS_NOMEADOS + 1));
  // Adds up the counts written in the rows. However the requests are spread over named addresses
  // and the remainder, none may be lost or counted twice.
  long long contadas = 0;
  for (const auto& r : rows) {
    EXPECT_EQ(r["acao"], "pec_assistente_recusa");
    EXPECT_EQ(r["pagina"], "Assistente SOAP PEC");
    const std::string detalhe = r["detalhe"];
    // The prefix is asserted because the number is cut out by position on the next line. Its
    // length is taken from the same literal, so the two bytes of the middle dot in UTF-8 are
    // counted correctly. std::stoll stops at the first character that is not a digit, so a text
    // after the number does no harm.
    ASSERT_EQ(detalhe.rfind("dados_invalidos · ", 0), 0u) << detalhe;
    contadas += std::stoll(detalhe.substr(std::string("dados_invalidos · ").size()));
  }
  EXPECT_EQ(contadas, 1000);
}

// When the audit of a refusal fails, the failure is written with its trace
// and the caller still gets the refusal.
TEST_F(AssistenteApi, AFailedRefusalAuditIsLoggedWithItsTrace) {
  quorvel::public_portal::detail::_limpar_registro_de_bloqueios();  // no earlier block held back
  // The constraint makes the database reject the two audit actions of a refusal. NOT VALID skips
  // the rows already in the table, which could otherwise keep the constraint from being added.
  db::execute("ALTER TABLE public.quorvel_usuario_log ADD CONSTRAINT teste_sem_bloqueio "
              "CHECK (acao NOT IN ('pec_assistente_bloqueio', 'pec_assistente_recusa')) NOT VALID");
  quorvel::testing::LogCapture capture(quorvel::log::channel(a::LOG_CHANNEL));
  // Declared outside the loop because only the last reply is checked: after six wrong codes the
  // seventh try meets the lockout.
  quorvel::testing::Answer locked;
  for (int i = 0; i < 7; ++i) locked = identificar({{"cpf", CPF}, {"chave", "2222-2222-2222-2222"}});
  capture.stop();
  // Taken off again before the checks, so that later audit rows can be written whatever they find.
  db::execute("ALTER TABLE public.quorvel_usuario_log DROP CONSTRAINT teste_sem_bloqueio");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.json_body()["codigo"], "limite_excedido");
  const std::string head = "error|Falha ao auditar bloqueio do assistente PEC";
  // The entry has to begin with the fixed text and its trace has to name the database connection,
  // which shows that the real cause was kept.
  EXPECT_TRUE(quorvel::testing::failure_line(capture.entry(head), head, "db::Connection::"));
}

// Anyone can call the API from an https origin: while the own database is
// away each call is answered in the assistant's words and writes no line of
// its own; the process's outage notice tells it once and counts the calls.
TEST_F(AssistenteApi, CallsWhileTheOwnDatabaseIsAwayAreCountedByTheOutageNotice) {
  // Two loggers are watched: the assistant's own channel, which must stay silent, and the
  // process's default logger, where the outage notice is written.
  quorvel::testing::LogCapture channel(quorvel::log::channel(a::LOG_CHANNEL));
  quorvel::testing::LogCapture told(spdlog::default_logger());
  {
    // The outage lasts as long as this object. The inner braces end it before the captures stop,
    // so the closing line with the count is still recorded.
    quorvel::testing::OwnDatabaseAway away;
    for (int i = 0; i < 3; ++i) {
      // An origin that is not configured gets 503 here and not 403. Two calls in each of three
      // rounds make the 6 requests the notice must report.
      for (const auto& r : {call("GET", "/config?protocolo=cpf-chave-v701", nullptr, "", "https://outra.test"),
                            identificar({{"cpf", CPF}, {"chave", "2222-2222-2222-2222"}})}) {
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.json_body()["message"], "Assistente indisponível no momento.") << r.body;
      }
    }
  }
  channel.stop();
  told.stop();
  EXPECT_EQ(channel.entries(), std::vector<std::string>{});
  const auto entries = told.entries();
  // One line opens the outage and one closes it, whatever the number of calls between them. The
  // size is asserted because both entries are read by index.
  ASSERT_EQ(entries.size(), 2u) << ::testing::PrintToString(entries);
  EXPECT_EQ(entries[0].rfind(std::string("error|") + quorvel::testing::OUTAGE_BEGUN, 0), 0u) << entries[0];
  EXPECT_NE(entries[1].find(" s fora do ar: 6 pedido(s) recusados nesse tempo."), std::string::npos) << entries[1];
}

TEST_F(AssistenteApi, BearerSessionsSlideEndAndFollowTheActivation) {
  const std::string token = entrar();
  const auto ctx = call("POST", "/contexto", consulta(), token);
  ASSERT_EQ(ctx.status, 200) << ctx.body;
  EXPECT_TRUE(ctx.json_body()["contexto"].contains("escopo_profissional"));

  // The message tells apart refusals that share a status; an accepted reply gives an empty text.
  auto refused = [&](const quorvel::testing::Answer& r) { return r.json_body().value("message", ""); };
  // Sent by hand because call() takes only the token. The same valid token is refused under a
  // lower-case "bearer", so the scheme is matched with its case.
  const auto lower = web_->send("POST", std::string(a::PREFIX) + "/contexto",
                                {{"origin", ORIGEM}, {"authorization", "bearer " + token},
                                 {"content-type", "application/json"}},
                                consulta().dump());
  EXPECT_EQ(lower.status, 401);
  EXPECT_EQ(refused(lower), "Identifique-se novamente para continuar.");
  EXPECT_EQ(call("POST", "/contexto", consulta(), std::string(29, 'a')).status, 401);

  // The allocation gone: the first check revokes, the next asks to sign in.
  db::execute("UPDATE public.profissionais_ativos_cache SET base = '_fora'");
  // The same request is sent twice on purpose. The first reply gives the reason and ends the
  // session, so the second no longer finds one to judge and asks for a new sign-in.
  EXPECT_EQ(refused(call("POST", "/contexto", consulta(), token)),
            "A lotação não pôde ser confirmada. Identifique-se novamente.");
  EXPECT_EQ(refused(call("POST", "/contexto", consulta(), token)), "Identifique-se novamente para continuar.");
  db::execute("UPDATE public.profissionais_ativos_cache SET base = '_cidadea'");

  // A revoked activation refuses without touching the session.
  const std::string other = identificar({{"cpf", CPF}, {"credencial", "x"}}).json_body().value("token", "");
  EXPECT_TRUE(other.empty());
  db::execute("DELETE FROM public.pec_assistente_ativacao");
  const std::string fresh = entrar();
  db::execute("UPDATE public.pec_assistente_ativacao SET revogada_em = NOW()");
  EXPECT_EQ(refused(call("POST", "/contexto", consulta(), fresh)),
            "Ativação revogada. Solicite nova chave ao administrador.");
  // Only the activation is restored. The same token works again without a new sign-in, unlike the
  // session that ended when the allocation was lost.
  db::execute("UPDATE public.pec_assistente_ativacao SET revogada_em = NULL");
  EXPECT_EQ(call("POST", "/contexto", consulta(), fresh).status, 200);

  // Sign-out always answers true; only a well-formed token writes.
  EXPECT_EQ(call("POST", "/sair", nullptr, fresh).json_body(), (Json{{"status", true}}));
  EXPECT_EQ(call("POST", "/contexto", consulta(), fresh).status, 401);
  EXPECT_EQ(call("POST", "/sair").json_body(), (Json{{"status", true}}));

  // A session opened from one origin is dead after the origin changes.
  const std::string moved = entrar();
  // The request comes from the new, configured origin, so the origin check passes. The 401
  // therefore comes from the session itself, which is tied to the origin it was opened from.
  a::save_config(cliente(), true, "https://novo.cidadea.test", "https://quorvel.test");
  EXPECT_EQ(call("POST", "/contexto", consulta(), moved, "https://novo.cidadea.test").status, 401);
  // Saving inactive revokes every open session of the client.
  a::save_config(cliente(), true, ORIGEM, "https://quorvel.test");
  // Opened under the restored origin, so that the save below has a live session to revoke.
  const std::string last = entrar();
  a::save_config(cliente(), false, ORIGEM);
  // Counts over the whole table, so the sessions opened earlier in this test must be closed as
  // well.
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.pec_assistente_sessao WHERE revogada_em IS NULL")
                ->at("n"),
            0);
  (void)last;
}

// One session opening in 40 also deletes sessions that ended more than a day ago.
TEST_F(AssistenteApi, OldSessionsAreCleanedAtRandomOpenings) {
  // Writes a session row directly, with the end times given as intervals from now; a negative one
  // lies in the past. An empty revogada is stored as NULL, meaning not revoked.
  auto seed = [&](const std::string& hash, const std::string& expira, const std::string& revogada) {
    db::execute("INSERT INTO public.pec_assistente_sessao (token_hash, id_cliente, pec_origin, prof_id, nome, cpf_hash, "
                "expira_em, revogada_em) VALUES ($1, $2, $3, 1, 'x', 'h', NOW() + $4::interval, NOW() + $5::interval)",
                {hash, cidade_a_, ORIGEM, expira, revogada.empty() ? std::optional<std::string>() : revogada});
  };
  // Either way of ending counts: "a" expired two days ago, and "b" was revoked two days ago
  // although its expiry lies ahead. "c" and "d" ended in the same two ways but only two hours ago,
  // so they must stay.
  seed(std::string(64, 'a'), "-2 days", "");
  seed(std::string(64, 'b'), "1 day", "-2 days");
  seed(std::string(64, 'c'), "-2 hours", "");
  seed(std::string(64, 'd'), "1 day", "-2 hours");
  entrar();
  // Four seeded rows and the one just opened: this opening deleted nothing.
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.pec_assistente_sessao")->at("n"), 5);
  // Fixes the draw: the one in 40 hits and a draw over another range misses, so the next opening
  // is certain to clean.
  quorvel::public_portal::detail::_definir_sorteio([](int n) { return n == 40 ? 0 : 1; });
  entrar();
  // 5 rows, plus the new session, minus "a" and "b", leaves 4.
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.pec_assistente_sessao")->at("n"), 4);
  // The seeded rows are the ones with the hash "h", which keeps the two real sessions out of the
  // list.
  const auto rows = db::fetch_all(
      "SELECT LEFT(token_hash, 1) AS k FROM public.pec_assistente_sessao WHERE cpf_hash = 'h' ORDER BY 1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["k"], "c");
  EXPECT_EQ(rows[1]["k"], "d");
}

TEST_F(AssistenteApi, BodyReaderBounds) {
  const std::string token = entrar();
  // Builds the headers by hand so that a case can leave out the content type or declare a length
  // that differs from the body's.
  auto post = [&](const std::string& type, const std::string& body, std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> h{{"origin", ORIGEM}, {"authorization", "Bearer " + token}};
    if (!type.empty()) h.emplace_back("content-type", type);
    for (auto& e : extra) h.push_back(e);
    const auto r = web_->send("POST", std::string(a::PREFIX) + "/contexto", h, body);
    return std::to_string(r.status) + " " + r.json_body().value("message", "");
  };
  std::string exact = consulta().dump();
  // Pads the request to exactly 4096 bytes by adding a field before the closing brace. The field
  // takes 9 bytes besides its filler: 8 up to the opening quote and 1 for the closing one. A
  // request of 200 bytes would get 4096 - 200 - 9 = 3887 letters, and 200 + 9 + 3887 = 4096.
  exact.insert(exact.size() - 1, ", \"x\": \"" + std::string(4096 - exact.size() - 9, 'a') + "\"");
  ASSERT_EQ(exact.size(), 4096u);
  // The limit itself is still accepted, the media type is matched without regard to case or
  // parameters, and the unknown field "x" is ignored.
  EXPECT_EQ(post("Application/JSON; charset=utf-8", exact), "200 ");
  // One space after the JSON makes 4097 bytes. It changes nothing in the content, so the limit is
  // on the bytes received and not on the parsed value.
  EXPECT_EQ(post("application/json", exact + " "), "413 Pedido muito grande.");
  // The body is only two bytes, so this refusal rests on the declared length alone.
  EXPECT_EQ(post("application/json", "{}", {{"content-length", "5000"}}), "413 Pedido muito grande.");
  EXPECT_EQ(post("text/plain", "{}"), "415 Envie JSON.");
  EXPECT_EQ(post("", "{}"), "415 Envie JSON.");
  EXPECT_EQ(post("application/json", ""), "400 JSON inválido.");
  // Valid JSON that is not an object gets its own message, apart from text that cannot be parsed,
  // such as the empty body above.
  EXPECT_EQ(post("application/json", "[1]"), "400 Pedido inválido.");
  EXPECT_EQ(post("application/json", "\"x\""), "400 Pedido inválido.");
}

// A body past what the server reads for these routes (64 KiB) is refused in
// this API's words and with its headers, declared or chunked, so that the
// script in the PEC page can read the refusal; a page whose origin is not
// configured still gets the origin refusal, without the allowed origin.
TEST_F(AssistenteApi, ABodyPastTheServersBoundIsRefusedInTheApisWords) {
  // The app is reached over a real loopback connection, because the bound under test belongs to
  // the server that reads the request.
  quorvel::testing::ServedApp served(app_);
  // 70,000 bytes lie above 64 KiB, which is 65,536.
  const std::string big(70000, 'a');
  auto send = [&](const std::string& origem, bool chunked) {
    std::string head = "POST " + std::string(a::PREFIX) +
                       "/contexto HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
                       "Origin: " + origem + "\r\n";
    // The chunk size is written in hexadecimal: 11170 is 65536 + 4096 + 256 + 112 = 70000. The
    // zero-sized chunk ends the body. Both forms carry the same bytes, but only one announces the
    // length beforehand.
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n11170\r\n" + big + "\r\n0\r\n\r\n"
                    : "Content-Length: 70000\r\n\r\n" + big;
    return quorvel::testing::loopback_request(served.port(), head);
  };
  // Looks for a whole header line between two line breaks, so a longer value does not match. The
  // head is lowered first because header names may come in either case; the line to find must
  // therefore be given in lower case.
  auto has = [](const quorvel::testing::LoopbackReply& r, const std::string& line) {
    std::string head;
    // The cast matters: std::tolower is undefined for negative values, which a plain char may hold
    // for bytes above 127.
    for (char c : r.head) head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
  };
  const std::string cors = "access-control-allow-origin: " + std::string(ORIGEM);
  for (const bool chunked : {false, true}) {
    const auto over = send(ORIGEM, chunked);
    EXPECT_EQ(over.status, 413) << chunked << over.head;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
    // comparison fails and prints the body where a throw would end the test.
    EXPECT_EQ(Json::parse(over.body, nullptr, false),
              (Json{{"status", false}, {"codigo", "pedido_grande"}, {"message", "Pedido muito grande."}}))
        << chunked << " " << over.body;
    for (const std::string& line : {cors, std::string("cache-control: no-store"), std::string("vary: origin"),
                                   std::string("referrer-policy: no-referrer")}) {
      EXPECT_TRUE(has(over, line)) << chunked << " " << line << "\n" << over.head;
    }
    // The origin is judged before the size: the same oversized body gives 403 to a foreign page,
    // not 413.
    const auto foreign = send("https://outro.test", chunked);
    EXPECT_EQ(foreign.status, 403) << chunked;
    EXPECT_EQ(Json::parse(foreign.body, nullptr, false).value("codigo", ""), "acesso_negado") << chunked << foreign.body;
    EXPECT_EQ(foreign.head.find("ccess-Control-Allow-Origin"), std::string::npos) << foreign.head;
  }
}

TEST_F(AssistenteApi, PatientFieldsAreCheckedBeforeAnythingIsRead) {
  const std::string token = entrar();
  const std::string invalido = "422 Não foi possível confirmar o paciente deste atendimento.";
  // The arguments are the attendance, the name, the CPF and the CNS. An attendance of 18 digits
  // passes and one of 19 does not; zero and a leading zero are refused, and a plain number is
  // accepted. A name needs more than one word and at most 160 characters: "Maria " has 6, so 154
  // more pass and 155 do not. Either document is enough alone, but a wrong CPF is refused even
  // beside a good CNS, and a CNS of 14 digits is too short.
  const struct {
    Json body;
    std::string expected;
  } cases[] = {
      {consulta("0"), invalido},
      {consulta("0123"), invalido},
      {consulta(std::string(19, '9')), invalido},
      {consulta(std::string(18, '9')), "200 "},
      {Json{{"atendimento_id", 7}, {"paciente", {{"nome", "Maria Souza"}, {"cpf", "11144477735"}}}}, "200 "},
      {consulta("1", "Maria"), invalido},
      {consulta("1", "Maria " + std::string(154, 'x')), "200 "},
      {consulta("1", "Maria " + std::string(155, 'x')), invalido},
      {consulta("1", "Maria Souza", "", "700000000000002"), "200 "},
      {consulta("1", "Maria Souza", "", "70000000000000"), invalido},
      {consulta("1", "Maria Souza", "11144477700", "700000000000002"), invalido},
      {consulta("1", "Maria Souza", "", ""), invalido},
  };
  // No link table is created in this test, so "200 " means that the fields are well formed, not
  // that the patient was found in a load.
  for (const auto& c : cases) {
    const auto r = call("POST", "/contexto", c.body, token);
    EXPECT_EQ(std::to_string(r.status) + " " + r.json_body().value("message", ""), c.expected) << c.body.dump();
  }
  // Accepted requests leave an audit row with the masked document only.
  const auto rows = db::fetch_all(
      "SELECT detalhe FROM public.quorvel_usuario_log WHERE acao = 'pec_assistente_contexto' ORDER BY id_log");
  ASSERT_FALSE(rows.empty());
  // The first row is that of the 18 nines, so the three refused cases before it left none. Of
  // 111.444.777-35 only the two middle groups remain readable.
  EXPECT_EQ(rows.front()["detalhe"], "atendimento=" + std::string(18, '9') + ";doc=***.444.777-**");
}

// The documents and the name sent by the PEC must belong to one loaded
// citizen; a divergent request is refused after its audit row.
TEST_F(AssistenteApi, PatientMustMatchTheLoadedIdentity) {
  create_link_table();
  const std::string token = entrar();
  auto ask = [&](const Json& body) { return contexto(body, token); };
  // The CPF is Maria's, but this CNS is in neither of her two columns, so the documents do not
  // point to one citizen.
  EXPECT_EQ(ask(consulta("5", "Maria Souza", "11144477735", "700000000000001")),
            "409 CPF e CNS não pertencem ao mesmo paciente na carga.");
  // The number from the citizen column is accepted just like the one from the main column.
  EXPECT_EQ(ask(consulta("5", "Maria Souza", "11144477735", "898000000000006")), "200 ");
  // Capitals and repeated spaces in the name do not count as a difference, while one changed
  // letter in the surname, as in the next case, does.
  EXPECT_EQ(ask(consulta("5", "MARIA  SOUZA", "11144477735", "700000000000009")), "200 ");
  EXPECT_EQ(ask(consulta("5", "Maria Sousa", "11144477735")),
            "409 Os dados do paciente não conferem com a carga. Confirme o atendimento.");
  // Four requests and four rows: the two refused ones were audited as well.
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.quorvel_usuario_log WHERE acao = 'pec_assistente_contexto'")
                ->at("n"),
            4);
  // The next test that creates this table needs the name free.
  db::execute("DROP TABLE public.tb_dados_vinculo_acomp_talvane_cidadea CASCADE");
}

// A client whose base is written with capitals ("CidadeA") keeps its link
// table under the folded name; the patient checks read it there.
TEST_F(AssistenteApi, BaseWithCapitalsReadsTheFoldedLinkTable) {
  create_link_table();
  const std::string token = entrar();
  // The base is renamed after the sign-in and in both places, the client's row and the
  // professional's allocation, where it carries a leading underscore. Changing only one of them
  // would leave the two out of step.
  db::execute("UPDATE public.cd_clientes SET base = 'CidadeA' WHERE id_cliente = $1", {cidade_a_});
  db::execute("UPDATE public.profissionais_ativos_cache SET base = '_CidadeA'");
  auto ask = [&](const Json& body) { return contexto(body, token); };
  // This refusal proves that the table was read: only its data can show that the two documents do
  // not belong together.
  EXPECT_EQ(ask(consulta("5", "Maria Souza", "11144477735", "700000000000001")),
            "409 CPF e CNS não pertencem ao mesmo paciente na carga.");
  EXPECT_EQ(ask(consulta("5", "Maria Souza", "11144477735", "700000000000009")), "200 ");
  db::execute("UPDATE public.cd_clientes SET base = 'cidadea' WHERE id_cliente = $1", {cidade_a_});
  db::execute("UPDATE public.profissionais_ativos_cache SET base = '_cidadea'");
  db::execute("DROP TABLE public.tb_dados_vinculo_acomp_talvane_cidadea CASCADE");
}

TEST_F(AssistenteApi, QuestionGoesToTheEngineWithTheScopeCodes) {
  const std::string token = entrar();
  Json body = consulta();
  // A question mark alone has nothing to answer and is refused by the route, before the lack of an
  // engine could matter.
  body["pergunta"] = "?";
  EXPECT_EQ(call("POST", "/pergunta", body, token).json_body()["codigo"], "pergunta_invalida");
  body["pergunta"] = "Quais pendências?";
  // One character longer than what the engine will receive: "c2xyz" arrives as "c2xy", cut to four
  // characters with its case kept.
  body["ultimo_codigo"] = "c2xyz";
  // Without an engine the script gets the generic unavailable answer.
  const auto none = call("POST", "/pergunta", body, token);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.json_body()["message"], "Assistente indisponível no momento.");
  EXPECT_EQ(none.header("access-control-allow-origin"), ORIGEM);

  // The optional keeps "no set of codes was passed" apart from an empty set; the test requires
  // that a set was passed.
  std::optional<std::set<std::string>> seen_codes;
  std::string seen_last, seen_base;
  Json seen_question;
  // Records what the route passes on and gives a fixed answer. It writes to this test's locals by
  // reference, so it must not be called after the test has ended.
  a::set_answer_engine([&](const std::string& base, const Json&, const Json& pergunta,
                           const std::optional<std::set<std::string>>& codes, const std::string& last) {
    seen_base = base;
    seen_question = pergunta;
    seen_codes = codes;
    seen_last = last;
    return Json{{"resposta", "ok"}, {"origem", "deterministico"}, {"codigo", ""}};
  });
  const auto r = call("POST", "/pergunta", body, token);
  ASSERT_EQ(r.status, 200) << r.body;
  // The engine's answer reaches the script unchanged, with no field added.
  EXPECT_EQ(r.json_body(), (Json{{"resposta", "ok"}, {"origem", "deterministico"}, {"codigo", ""}}));
  EXPECT_EQ(seen_base, "_cidadea");
  EXPECT_EQ(seen_question, "Quais pendências?");
  EXPECT_EQ(seen_last, "c2xy");
  ASSERT_TRUE(seen_codes.has_value());
  // The set depends on the professional's scope, so only its form is checked: PBF or a code that
  // begins with C.
  for (const auto& c : *seen_codes) EXPECT_TRUE(c == "PBF" || c.front() == 'C') << c;
}

// Only a text is a question: any other value sent as the question (a flag,
// a number, null, a list, an object) or a text with nothing written in it is
// refused in the route's words, and the engine is never asked.
TEST_F(AssistenteApi, AQuestionThatIsNoTextIsRefused) {
  const std::string token = entrar();
  // Counts the engine's calls. It grows over all the cases, so each case compares it with its
  // value just before the request.
  int asked = 0;
  a::set_answer_engine([&](const std::string&, const Json&, const Json&, const std::optional<std::set<std::string>>&,
                           const std::string&) {
    ++asked;
    return Json{{"resposta", "ok"}, {"origem", "deterministico"}, {"codigo", ""}};
  });
  const std::string refused = "422 pergunta_invalida Escreva uma pergunta sobre os indicadores deste paciente.";
  // In the first column nullptr sends a JSON null, while std::nullopt leaves the field out of the
  // body. The last case shows that spaces around a real question do not hurt, although spaces
  // alone are refused.
  const struct {
    std::optional<Json> sent;  // none: no question in the body
    std::string told;
  } cases[] = {
      {false, refused},
      {true, refused},
      {0, refused},
      {12345, refused},
      {nullptr, refused},
      {std::nullopt, refused},
      {"", refused},
      {"   ", refused},
      {Json::array({"Quais pendências?"}), refused},
      {Json{{"texto", "Quais pendências?"}}, refused},
      {"  Quais pendências?  ", "200 ok"},
  };
  for (const auto& c : cases) {
    Json body = consulta();
    if (c.sent) body["pergunta"] = *c.sent;
    const int before = asked;
    const auto r = call("POST", "/pergunta", body, token);
    const Json answer = r.json_body();
    // Joins the reply into one text of the same form as the table: the answer after a 200,
    // otherwise the status, the code and the message.
    const std::string told = r.status == 200 ? "200 " + answer.value("resposta", std::string())
                                             : std::to_string(r.status) + " " + answer.value("codigo", std::string()) +
                                                   " " + answer.value("message", std::string());
    const std::string shown = c.sent ? c.sent->dump() : "(none)";
    EXPECT_EQ(told, c.told) << shown;
    // An accepted question reaches the engine exactly once and a refused one not at all. A refusal
    // given after asking the engine would pass the text check and fail here.
    EXPECT_EQ(asked - before, r.status == 200 ? 1 : 0) << shown;
  }
}

// The installed engine answers through the route; a patient with no load
// behind them gets the fixed text, and the model service is never asked
// even though the client has a key.
TEST_F(AssistenteApi, TheEngineAnswersThroughTheRoute) {
  // The fake has a reply ready, so a call to the model would show twice: in the text of the answer
  // and in the call count at the end.
  quorvel::testing::FakeModel model;
  model.reply(200, R"({"output_text":"não deveria ser usado"})");
  a::set_answer_engine(&a::responder);
  // Without a key the model would be out of reach anyway and the count of zero would prove
  // nothing.
  a::set_model_key_reader([](const std::string&) { return std::string("chave-teste"); });
  const std::string token = entrar();
  Json body = consulta();
  body["pergunta"] = "Resumo geral, por favor";
  const auto r = call("POST", "/pergunta", body, token);
  // Taken back before the first assertion, because a failing ASSERT returns at once and would
  // leave the fake key in place.
  a::set_model_key_reader(nullptr);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body(), (Json{{"resposta",
                                  "Não há indicador aplicável disponível nesta carga para esta pergunta. Confira o "
                                  "prontuário e o detalhamento no Quorvel."},
                                 {"origem", "deterministico"},
                                 {"codigo", ""}}));
  EXPECT_EQ(r.header("access-control-allow-origin"), ORIGEM);
  EXPECT_EQ(model.calls(), 0);
}

// A professional of a prison team who also works with an eMulti team sees
// the patient's P2 card and the eMulti team's M1 result in the context, and
// a question is answered on them; a failing special-team read leaves one
// fixed warning and the rest of the context.
TEST_F(AssistenteApi, ContextCarriesTheSpecialTeamCards) {
  {
    // The tables come from the program's own schema functions, not from create_link_table(), so
    // the queries run on the real columns. The braces close the migration scope before the first
    // request.
    db::SchemaMigrationScope scope;
    db::on_dedicated_connection([](db::Cursor& cur) {
      quorvel::indicators::ensure_update_control_table(cur);
      quorvel::indicators::ensure_cad_acomp_main_table(cur, "_cidadea");
      quorvel::indicators::ensure_orvalis_linha_cuidado_table(cur, "_cidadea");
      quorvel::indicators::ensure_orvalis_emulti_tables(cur, "_cidadea");
    });
  }
  // The load records and the result rows below are all stamped with this one value, so they belong
  // to the same period.
  const std::string quad = quorvel::settings::current_quad();
  db::execute("INSERT INTO public.tb_dados_vinculo_acomp_talvane_cidadea (co_seq_cidadao, no_cidadao, nu_cpf, "
              "nu_cpf_cidadao, dt_nascimento) VALUES (1, 'Maria Souza', '11144477735', '11144477735', '1991-02-03')");
  // Only two reports are marked as loaded. The others are what the warning further down must list
  // as unfinished: M2, P1 and P3 to P6.
  db::execute("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, last_success_at) "
              "SELECT '_cidadea', 'orvalis_360', r, $1, 'success', '2026-03-10 05:00:00+00' "
              "FROM unnest(ARRAY['p2_gestacao', 'm1_media_atendimentos']) AS r",
              {quad});
  // The row belongs to the patient by CPF and birth date and to the prison team by its INE. The 90
  // points return in the summary text checked below.
  db::execute("INSERT INTO public.orvalis_360_linha_cuidado_cidadea (quadrimestre, report, report_label, competencia, "
              "competencia_label, mes, ano, competencia_fim, order_by, nu_cpf_cidadao, dt_nascimento, nu_ine, "
              "no_equipe, elegivel_indicador, pontos, percentual, detalhes, pratica_a_ok, pratica_b_ok, pratica_c_ok, "
              "pratica_d_ok) VALUES ($1, 'p2_gestacao', 'P2', '2026-02', '02/2026', 2, 2026, '2026-02-28', 1, "
              "'11144477735', '1991-02-03', '0000000074', 'eAPP Presídio', TRUE, 90, 90.00, '{\"gestacao\": 77}', "
              "TRUE, TRUE, TRUE, TRUE)",
              {quad});
  // A team result has no citizen columns: it is tied to the professional through the INE of the
  // eMulti team.
  db::execute("INSERT INTO public.orvalis_360_emulti_cidadea (quadrimestre, report, report_label, competencia, "
              "competencia_label, mes, ano, competencia_inicio, competencia_fim, nu_ine, no_equipe, percentual, "
              "classificacao) VALUES ($1, 'm1_media_atendimentos', 'M1', '2026-02', '02/2026', 2, 2026, '2026-02-01', "
              "'2026-02-28', '0000000072', 'eMulti Norte', 2.35, 'Bom')",
              {quad});
  // Gives the professional both teams. Each INE must equal that of the result row above it, or the
  // card would have no team to belong to.
  db::execute("UPDATE public.profissionais_ativos_cache SET lotacoes = $1::jsonb WHERE prof_id = $2",
              {std::string(R"([{"id": 5, "cbo": "223505", "equipe_ine": "0000000074", "tipo_equipe": "74",
                              "equipe_nome": "eAPP Presídio"},
                             {"id": 6, "cbo": "223505", "equipe_ine": "0000000072", "tipo_equipe": "72",
                              "equipe_nome": "eMulti Norte"}])"),
               PROF});
  const std::string token = entrar();
  // Hides the fixture's helper of the same name: here the context itself is needed, not the status
  // and message.
  auto contexto = [&] {
    const auto r = call("POST", "/contexto", consulta(), token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body()["contexto"];
  };
  const Json ctx = contexto();
  std::vector<std::string> codes;
  for (const auto& card : ctx["indicadores"]) codes.push_back(card["codigo"].get<std::string>());
  // Comparing the whole list also fixes the order and rules out further cards.
  EXPECT_EQ(codes, (std::vector<std::string>{"P2", "M1"}));
  EXPECT_EQ(ctx["status"], "ok");
  EXPECT_EQ(ctx["indicadores"][0]["resumo"], "90 de 100 pontos na competência carregada; 1 prática(s) sem registro.");
  EXPECT_EQ(ctx["indicadores"][1]["resultado_equipe"]["valor"], 2.35);
  const Json warnings = ctx["warnings"];
  // The warnings are searched, not compared as a list, so others may stand beside the two that
  // matter here.
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      Json("Cargas especiais ainda não concluídas: M2, P1, P3, P4, P5, P6.")),
            warnings.end())
      << warnings.dump();
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      Json("M1/M2: resultados de equipe; a carga nominal não é usada para concluir situação "
                           "individual.")),
            warnings.end())
      << warnings.dump();

  // The question is answered on the same cards (fixed text: no model key).
  a::set_answer_engine(&a::responder);
  Json body = consulta();
  body["pergunta"] = "O que falta na P2?";
  const auto answer = call("POST", "/pergunta", body, token);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json_body()["codigo"], "P2");
  EXPECT_EQ(answer.json_body()["origem"], "deterministico");
  // Only the beginning is fixed: the answer must open with the card it was asked about.
  EXPECT_EQ(answer.json_body()["resposta"].get<std::string>().rfind("P2 · ", 0), 0u) << answer.body;

  // A special-team read that fails gives its fixed warning, not a failure.
  db::execute("ALTER TABLE public.orvalis_360_linha_cuidado_cidadea DROP COLUMN count_i");
  const Json broken = contexto();
  // Only the table behind P2 was damaged, yet the M1 card is gone too: the special-team cards fall
  // together, while the request itself still succeeds.
  EXPECT_EQ(broken["indicadores"], Json::array());
  EXPECT_NE(std::find(broken["warnings"].begin(), broken["warnings"].end(),
                      Json("Indicadores de equipes especiais indisponíveis nesta consulta; confirme no painel do "
                           "Quorvel.")),
            broken["warnings"].end())
      << broken.dump();

  // The tables are dropped whole, since one of them now lacks a column and a later test must not
  // find it in that state.
  db::execute("DROP TABLE public.tb_dados_vinculo_acomp_talvane_cidadea, public.orvalis_360_linha_cuidado_cidadea, "
              "public.orvalis_360_emulti_cidadea, public.orvalis_360_emulti_nominal_cidadea CASCADE");
  // The control table serves several bases, so only this base's rows are removed.
  db::execute("DELETE FROM public.orvalis_360_controle WHERE base = '_cidadea'");
}

}  // namespace
