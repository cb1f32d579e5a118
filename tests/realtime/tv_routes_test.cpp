// The TV link and the public TV routes over HTTP: link administration by
// staff, the refusals of every TV route, the sign-in with its cookie and
// device credential, polling, resume, exit, the manifest, the service worker
// and the old address.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <string>

#include "auth/person_keys.hpp"
#include "db/connection.hpp"
#include "db/error_text.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "platform/log.hpp"
#include "public_portal/attempts.hpp"
#include "public_portal/identity.hpp"
#include "public_portal/sessions.hpp"
#include "realtime/queue.hpp"
#include "realtime/tv.hpp"
#include "realtime_fixture.hpp"
#include "support/at_once.hpp"
#include "support/log_capture.hpp"
#include "support/soon.hpp"

namespace quorvel::testing {
namespace {

namespace rt = realtime;
using Json = nlohmann::ordered_json;

constexpr const char* CPF = "12345678909";

class RealtimeTv : public RealtimeDb {
protected:
  static void SetUpTestSuite() {
    RealtimeDb::SetUpTestSuite();
    db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) "
                "VALUES ($1, $2, 'Real_Time', TRUE)",
                {gestor_, cidade_a_});
    RealtimeDay day(pec_->name());
    RealtimeDay::Attendance a;
    a.unit = day.unit("UBS Centro", IBGE_TESTE);
    a.record = day.citizen("João Silva");
    day.attendance(a);
    day.flush();
  }
  void SetUp() override {
    RealtimeDb::SetUp();
    register_subsystems();
    web::BuildOptions options;
    options.setup_required = [] { return false; };
    app_ = web::build_app(options);
    for (const char* t : {"publico_sessao", "publico_tentativa", "publico_captcha_uso", "quorvel_usuario_log",
                          "profissionais_ativos_cache"})
      db::execute(std::string("DELETE FROM public.") + t);
    db::execute("DELETE FROM public.quorvel_cargas_config WHERE config_key LIKE 'real\\_time\\_tv\\_link:%' OR "
                "config_key LIKE 'limite\\_publico\\_%'");
    db::execute("INSERT INTO public.profissionais_ativos_cache (base, prof_id, cpf_hash, nome_civil, nome_social, "
                "cns, cpf_mascara, lotacoes) VALUES ('_cidadea', 42, $1, 'José da Silva', '', '', $2, '[]'::jsonb)",
                {auth::cpf_hash(Json("_cidadea"), Json(CPF)), auth::cpf_mascara(Json(CPF))});
    settings::set_config_value("captcha_publico_ativo", "0");
    settings::detail::_clear_config_cache();
  }

  Answer staff_link(WebClient& c, const Json& body) {
    return c.send("POST", "/painel/real_time/link_tv",
                  {{"content-type", "application/json"}, {"x-csrf-token", token_of(c)}}, body.dump());
  }
  std::string new_code() {
    WebClient gestor(app_);
    WebDatabase::sign_in(gestor, "gestor", "gestor1", "cidadea");
    const Json link = staff_link(gestor, {{"acao", "gerar"}}).json_body();
    return link["path"].get<std::string>().substr(4);
  }
  static std::string cookie_value(const Answer& a, const std::string& name) {
    for (const auto& c : a.cookies)
      if (c.rfind(name + "=", 0) == 0) return c.substr(name.size() + 1, c.find(';') - name.size() - 1);
    return "";
  }
  // Signs in on the TV: answers the device credential and leaves the cookie on the client.
  std::string sign_in(WebClient& tv, const std::string& code) {
    const Answer a = tv.post_json("/tv/" + code + "/entrar", {{"cpf", "123.456.789-09"}, {"nome", "JOSÉ  DA SILVA"}});
    EXPECT_EQ(a.status, 200) << a.body;
    tv_cookie_ = rt::_cookie(code) + "=" + cookie_value(a, rt::_cookie(code));
    return a.json_body().value("dispositivo", "");
  }
  Answer tv_post(WebClient& tv, const std::string& target, const Json& body = Json::object(), bool with_cookie = true) {
    std::vector<std::pair<std::string, std::string>> h = {{"content-type", "application/json"}};
    if (with_cookie && !tv_cookie_.empty()) h.emplace_back("cookie", tv_cookie_);
    return tv.send("POST", target, h, body.dump());
  }

  std::shared_ptr<http::Application> app_;
  WebInstall install_;
  std::string tv_cookie_;
};

TEST_F(RealtimeTv, StaffLinkAdministration) {
  WebClient anon(app_);
  auto a = anon.get("/painel/real_time/link_tv");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.json_body()["detail"], "Identifique-se no painel para administrar o link.");
  // The session comes first, with the same text on both methods.
  a = staff_link(anon, {{"acao", "xyz"}});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.json_body()["detail"], "Identifique-se no painel para administrar o link.");

  WebClient usuario(app_);
  login(usuario, "usuario", "usuario1", "cidadea");
  a = usuario.get("/painel/real_time/link_tv");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.json_body()["detail"], "Acesso não autorizado ao Real Time.");
  a = staff_link(usuario, {{"acao", "gerar"}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.json_body()["detail"], "Acesso não autorizado ao Real Time.");

  WebClient gestor(app_);
  WebDatabase::sign_in(gestor, "gestor", "gestor1", "cidadea");
  EXPECT_EQ(gestor.get("/painel/real_time/link_tv?acao=gerar").json_body(),
            (Json{{"status", true}, {"path", ""}, {"url", ""}}));
  for (const Json& invalid : {Json("Gerar"), Json(" gerar"), Json(1), Json(true)}) {
    a = staff_link(gestor, {{"acao", invalid}});
    EXPECT_EQ(a.status, 400) << invalid;
    EXPECT_EQ(a.json_body()["detail"], "Ação inválida.");
  }
  EXPECT_EQ(staff_link(gestor, {{"acao", nullptr}}).json_body()["path"], "");
  const Json g1 = staff_link(gestor, {{"acao", "gerar"}}).json_body();
  const Json g2 = staff_link(gestor, {{"acao", "gerar"}}).json_body();
  EXPECT_TRUE(std::regex_match(g1["path"].get<std::string>(), std::regex("/tv/[a-hjkmnp-z2-9]{8}")));
  EXPECT_EQ(g1, g2);
  EXPECT_EQ(g1["url"], g1["path"]);  // no Host header: the bare path
  const std::vector<std::pair<std::string, std::string>> proxied = {
      {"host", "painel.exemplo"}, {"x-forwarded-proto", "https"}, {"x-forwarded-host", "tv.exemplo"}};
  EXPECT_EQ(gestor.get("/painel/real_time/link_tv", proxied).json_body()["url"],
            "https://tv.exemplo" + g1["path"].get<std::string>());
  gestor.peer = "203.0.113.5";  // forwarded headers of a peer that is no trusted proxy are not believed
  EXPECT_EQ(gestor.get("/painel/real_time/link_tv", proxied).json_body()["url"],
            "http://painel.exemplo" + g1["path"].get<std::string>());
  gestor.peer = "127.0.0.1";
  EXPECT_EQ(audit_rows("real_time_tv_link").size(), 2u);

  const std::string code = g1["path"].get<std::string>().substr(4);
  WebClient tv(app_);
  sign_in(tv, code);
  EXPECT_EQ(db::fetch_all("SELECT 1 FROM public.publico_sessao WHERE revogada_em IS NULL").size(), 2u);
  const Json renewed = staff_link(gestor, {{"acao", "renovar"}}).json_body();
  EXPECT_NE(renewed["path"], g1["path"]);
  EXPECT_EQ(db::fetch_all("SELECT 1 FROM public.publico_sessao WHERE revogada_em IS NULL").size(), 0u);
  EXPECT_EQ(tv_post(tv, "/tv/" + code + "/dados").status, 404);  // the old code stops resolving at once
  const Json revoked =
      gestor.send("POST", "/painel/real_time/link_tv?acao=revogar",
                  {{"content-type", "application/json"}, {"x-csrf-token", token_of(gestor)}}, "")
          .json_body();
  EXPECT_EQ(revoked, (Json{{"status", true}, {"path", ""}, {"url", ""}}));
  const auto rows = audit_rows("real_time_tv_link");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3]["detalhe"], "revogar");
  EXPECT_EQ(rows[3]["pagina"], "Real Time");
  // A cross-site POST is refused before anything is read.
  a = gestor.send("POST", "/painel/real_time/link_tv",
                  {{"content-type", "application/json"}, {"sec-fetch-site", "cross-site"}}, R"({"acao":"gerar"})");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(audit_rows("real_time_tv_link").size(), 4u);
}

TEST_F(RealtimeTv, RefusalsOfThePublicRoutes) {
  const std::string code = new_code();
  std::string upper = code;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  WebClient tv(app_);
  const struct {
    std::string method, target;
    int status;
    const char* text;  // detail, message or page text
  } cases[] = {
      {"GET", "/tv/abcde", 404, "Link da TV indisponível ou revogado."},
      {"GET", "/tv/abc.defgh", 404, "Link da TV indisponível ou revogado."},
      {"GET", "/tv/" + upper, 404, "Link da TV indisponível ou revogado."},
      {"GET", "/tv/" + std::string(64, 'a') + "/captcha", 404, "Link da TV indisponível ou revogado."},
      {"POST", "/tv/zzzzzzzz/entrar", 404, "Link da TV indisponível ou revogado."},
      {"POST", "/tv/zzzzzzzz/retomar", 404, "Link da TV indisponível ou revogado."},
      {"POST", "/tv/zzzzzzzz/dados", 404, "Link da TV indisponível ou revogado."},
      {"POST", "/tv/zzzzzzzz/sair", 404, "Link da TV indisponível ou revogado."},
      {"POST", "/tv/" + code + "/dados", 401, "Sua sessão terminou. Identifique-se de novo para continuar."},
      {"POST", "/tv/" + code + "/retomar", 401,
       "Este acesso da TV não vale mais. Identifique o profissional responsável de novo."},
      {"GET", "/tv/real-time/ab", 404, "Link da TV indisponível ou revogado."},
  };
  for (const auto& c : cases) {
    const Answer a = tv.send(c.method, c.target, {{"content-type", "application/json"}}, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_NE(a.body.find(c.text), std::string::npos) << c.target << " " << a.body;
  }
  const struct {
    Json body;
    int status;
    const char* codigo;
    const char* message;
  } sign_ins[] = {
      {{{"cpf", CPF}, {"nome", "José da Silva"}, {"website", "x"}}, 422, "captcha_invalido",
       "Não foi possível validar o acesso. Tente novamente."},
      {{{"cpf", "111.111.111-11"}, {"nome", "José da Silva"}}, 422, "dados_invalidos",
       "Confira o CPF: o número informado não é válido."},
      {{{"cpf", CPF}, {"nome", "José"}}, 422, "dados_invalidos",
       "Informe seu nome completo, como está no cadastro profissional."},
      {{{"cpf", CPF}, {"nome", "José Souza"}}, 422, "nao_confere",
       "Não foi possível confirmar seus dados e uma lotação ativa neste município. Confira as informações ou "
       "procure a gestão para atualizar seu cadastro no CNES/e-SUS."},
  };
  for (const auto& s : sign_ins) {
    const Json a = tv.post_json("/tv/" + code + "/entrar", s.body).json_body();
    EXPECT_EQ(a, (Json{{"status", false}, {"codigo", s.codigo}, {"message", s.message}, {"espera", 0}})) << s.body;
  }
  EXPECT_EQ(audit_rows("real_time_tv_recusa").size(), 1u);
  EXPECT_EQ(audit_rows("real_time_tv_recusa")[0]["login"], "***.456.789-**");
  EXPECT_EQ(audit_rows("real_time_tv_bloqueio").size(), 1u);  // the trap field's captcha_invalido

  // A cross-site sign-in is refused.
  EXPECT_EQ(tv.send("POST", "/tv/" + code + "/entrar",
                    {{"content-type", "application/json"}, {"origin", "http://127.0.0.2"}, {"host", "127.0.0.1"}},
                    R"({"cpf":"12345678909","nome":"José da Silva"})")
                .status,
            403);

  // Polling limit: the third poll of one session within the window.
  settings::set_config_value("limite_publico_tv_consulta", "2,60,60");
  settings::detail::_clear_config_cache();
  sign_in(tv, code);
  EXPECT_EQ(tv_post(tv, "/tv/" + code + "/dados").status, 200);
  EXPECT_EQ(tv_post(tv, "/tv/" + code + "/dados").status, 200);
  const Answer limited = tv_post(tv, "/tv/" + code + "/dados");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json_body().size(), 2u);
  EXPECT_EQ(limited.json_body()["message"], "Muitas tentativas em pouco tempo. Aguarde cerca de 1 minuto e tente de novo.");
}

// Tries released at once meet the bounds of tries in a row: one CPF from 64
// addresses is checked 6 times (5 failures allowed, the sixth starts the
// lockout); one IPv6 /64 is one address to the sign-in limit (30) and to the
// resume limit (60). The refusals made before any check are counted in a
// row per address up to the bound and one row for the rest.
TEST_F(RealtimeTv, TriesReleasedAtOnceMeetTheBoundsOfTriesInARow) {
  public_portal::detail::_limpar_registro_de_bloqueios();
  const std::string code = new_code();
  auto tries = [&](const std::string& action, const Json& body, const std::function<std::string(int)>& peer) {
    return at_once(64, [&](int i) {
      WebClient tv(app_);
      tv.peer = peer(i);
      return tv.post_json("/tv/" + code + "/" + action, body).json_body().value("codigo", "aceito");
    });
  };
  const auto one_cpf = tries("entrar", {{"cpf", CPF}, {"nome", "José Souza"}},
                             [](int i) { return "198.51.100." + std::to_string(i + 1); });
  EXPECT_EQ(answered(one_cpf, "nao_confere"), 6);
  EXPECT_EQ(answered(one_cpf, "limite_excedido"), 58);
  EXPECT_EQ(audit_rows("real_time_tv_recusa").size(), 6u);
  const auto one_net = [](int i) { return "2001:db8:7:8::" + std::to_string(i + 1); };
  const auto sign_ins = tries("entrar", {{"cpf", "111.111.111-11"}, {"nome", "José da Silva"}}, one_net);
  EXPECT_EQ(answered(sign_ins, "dados_invalidos"), 30);
  EXPECT_EQ(answered(sign_ins, "limite_excedido"), 34);
  const auto resumes = tries("retomar", {{"dispositivo", "x"}}, one_net);
  EXPECT_EQ(answered(resumes, "credencial_invalida"), 60);
  EXPECT_EQ(answered(resumes, "limite_excedido"), 4);
  public_portal::detail::_descarregar_recusas();  // what came during the last rewrite
  // The 96 refused by the limits: 58 addresses once each, then 38 of the /64,
  // whose second try takes the row of a named address of 1 try: 19 of those
  // keep a row each, the /64 has its own, the other 39 share one naming none.
  const auto blocked = audit_rows("real_time_tv_bloqueio");
  ASSERT_EQ(blocked.size(), 21u);
  std::map<std::string, std::string> by_ip;
  for (const auto& row : blocked) {
    const std::string detail = row["detalhe"];
    EXPECT_EQ(detail.rfind("limite_excedido: Muitas tentativas", 0), 0u) << detail;
    // A row that names its address tells that address's wait; the shared one tells none.
    if (row["ip"] == "") {
      EXPECT_EQ(detail, "limite_excedido: Muitas tentativas em pouco tempo. · 39 tentativas de 39 endereços");
    } else {
      EXPECT_NE(detail.find(". Aguarde cerca de "), std::string::npos) << detail;
    }
    by_ip[row["ip"]] = detail.substr(detail.rfind(" · "));
  }
  ASSERT_EQ(by_ip.size(), 21u);
  EXPECT_EQ(by_ip["2001:db8:7:8::/64"], " · 38 tentativas de 1 endereço");
  EXPECT_EQ(by_ip[""], " · 39 tentativas de 39 endereços");
  for (const auto& [ip, counts] : by_ip) {
    if (ip.rfind("198.51.100.", 0) == 0) {
      EXPECT_EQ(counts, " · 1 tentativa de 1 endereço") << ip;
    }
  }
}

TEST_F(RealtimeTv, SignInPollResumeAndExit) {
  const std::string code = new_code();
  WebClient tv(app_);
  Answer page = tv.navigate("/tv/" + code);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("tvEntrar"), std::string::npos);  // the sign-in form
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
  EXPECT_NE(page.body.find("/tv/" + code + "/manifest.webmanifest"), std::string::npos);

  const Answer entered = tv.post_json("/tv/" + code + "/entrar", {{"cpf", CPF}, {"nome", "José da Silva"}});
  ASSERT_EQ(entered.status, 200);
  const std::string device = entered.json_body()["dispositivo"];
  EXPECT_EQ(device.size(), 43u);
  ASSERT_EQ(entered.cookies.size(), 1u);
  const std::string& cookie = entered.cookies[0];
  EXPECT_TRUE(std::regex_search(cookie, std::regex("^quorvel_tv_[0-9a-f]{16}=")));
  for (const std::string& part : std::vector<std::string>{"Max-Age=86400", "Path=/tv/" + code, "HttpOnly"})
    EXPECT_NE(cookie.find(part), std::string::npos) << cookie;
  EXPECT_TRUE(std::regex_search(cookie, std::regex("SameSite=strict", std::regex::icase))) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(audit_rows("real_time_tv_entrada").size(), 1u);
  EXPECT_EQ(audit_rows("real_time_tv_entrada")[0]["nome"], "José da Silva");
  tv_cookie_ = rt::_cookie(code) + "=" + cookie_value(entered, rt::_cookie(code));

  page = tv.send("GET", "/tv/" + code, {{"cookie", tv_cookie_}});
  EXPECT_NE(page.body.find("data-endpoint=\"/tv/" + code + "/dados\""), std::string::npos);
  EXPECT_NE(page.body.find("data-retomar=\"/tv/" + code + "/retomar\""), std::string::npos);
  EXPECT_NE(page.body.find("class=\"tv-public-access\""), std::string::npos);
  EXPECT_EQ(page.body.find("./painel/real_time/realtime_data"), std::string::npos);

  Answer data = tv_post(tv, "/tv/" + code + "/dados");
  EXPECT_EQ(data.status, 200);
  EXPECT_EQ(data.json_body()["totais"]["total"], 1);
  EXPECT_EQ(data.json_body()["cliente"], "Cidade A");
  EXPECT_EQ(data.header("X-Content-Type-Options"), "nosniff");

  // The session ends: polls answer 401 and the device credential opens a new one.
  db::execute("UPDATE public.publico_sessao SET expira_em = NOW() - INTERVAL '1 second' WHERE tipo = $1",
              {rt::TIPO_SESSAO});
  EXPECT_EQ(tv_post(tv, "/tv/" + code + "/dados").status, 401);
  const Answer resumed = tv_post(tv, "/tv/" + code + "/retomar", {{"dispositivo", "  " + device + " "}}, false);
  EXPECT_EQ(resumed.status, 200);
  EXPECT_EQ(resumed.json_body(), (Json{{"status", true}}));
  tv_cookie_ = rt::_cookie(code) + "=" + cookie_value(resumed, rt::_cookie(code));
  EXPECT_EQ(tv_post(tv, "/tv/" + code + "/dados").status, 200);
  EXPECT_EQ(audit_rows("real_time_tv_abertura").size(), 1u);

  // Another link's credential is not this one's.
  EXPECT_EQ(tv_post(tv, "/tv/" + code + "/retomar", {{"dispositivo", "outro"}}, false).status, 401);

  // The professional leaves the municipality: the resume is refused for good.
  db::execute("UPDATE public.publico_sessao SET expira_em = NOW() - INTERVAL '1 second' WHERE tipo = $1",
              {rt::TIPO_SESSAO});
  db::execute("DELETE FROM public.profissionais_ativos_cache");
  Answer refused = tv_post(tv, "/tv/" + code + "/retomar", {{"dispositivo", device}}, false);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json_body()["codigo"], "credencial_invalida");
  EXPECT_EQ(tv_post(tv, "/tv/" + code + "/retomar", {{"dispositivo", device}}, false).status, 401);

  // Exit: the session and the credential end, the cookie goes.
  db::execute("INSERT INTO public.profissionais_ativos_cache (base, prof_id, cpf_hash, nome_civil, nome_social, "
              "cns, cpf_mascara, lotacoes) VALUES ('_cidadea', 42, $1, 'José da Silva', '', '', $2, '[]'::jsonb)",
              {auth::cpf_hash(Json("_cidadea"), Json(CPF)), auth::cpf_mascara(Json(CPF))});
  const std::string device2 = sign_in(tv, code);
  const Answer left = tv_post(tv, "/tv/" + code + "/sair", {{"dispositivo", device2}});
  EXPECT_EQ(left.status, 200);
  ASSERT_EQ(left.cookies.size(), 1u);
  EXPECT_NE(left.cookies[0].find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(tv_post(tv, "/tv/" + code + "/dados").status, 401);
  EXPECT_EQ(tv_post(tv, "/tv/" + code + "/retomar", {{"dispositivo", device2}}, false).status, 401);
  EXPECT_EQ(audit_rows("real_time_tv_saida").size(), 1u);
  EXPECT_EQ(tv_post(tv, "/tv/" + code + "/sair", {}, false).status, 200);  // nothing to end
  EXPECT_EQ(audit_rows("real_time_tv_saida").size(), 1u);
}

// A screen's poll takes a place of its client's anonymous callers before it
// waits on the PEC read: with that share taken it is answered at once in the
// busy text, while the staff's data route, which has a share of its own, is
// served.
TEST_F(RealtimeTv, APollPastTheAnonymousShareIsAnsweredBusyAtOnce) {
  const std::string code = new_code();
  WebClient tv(app_);
  sign_in(tv, code);
  const pec::detail::LimitesDoProcessoFixos bounds(pec::LimitesDoProcesso{16, 6, 4, 8, 1, 2});
  {
    const pec::LugarNaFila other("cidadea", rt::MODULO, pec::Anonimo{"10.1.1.1"});
    const Answer busy = tv_post(tv, "/tv/" + code + "/dados");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.json_body(), (Json{{"status", false}, {"message", std::string(pec::MENSAGEM_SERVIDOR_OCUPADO)}}));
    WebClient gestor(app_);
    WebDatabase::sign_in(gestor, "gestor", "gestor1", "cidadea");
    const Answer staff = gestor.post_json("/painel/real_time/realtime_data", Json::object());
    EXPECT_EQ(staff.json_body()["status"], true) << staff.body;
  }
  const Answer served = tv_post(tv, "/tv/" + code + "/dados");
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(pec::detail::_lugares_anonimos_do_cliente("cidadea"), 0);
}

// A poll while the own database keeps the client's e-SUS connection row from
// it (its table held by another session): it waits on the own database
// holding no place of the PEC's, so the client's one anonymous place is free
// meanwhile for another screen (never told the server busy with the e-SUS),
// and the poll is served once the own database answers.
TEST_F(RealtimeTv, APollWaitingOnTheOwnDatabaseHoldsNoPlaceOfThePecs) {
  const std::string code = new_code();
  WebClient tv(app_);
  sign_in(tv, code);
  const pec::detail::LimitesDoProcessoFixos bounds(pec::LimitesDoProcesso{16, 6, 4, 8, 1, 2});
  const auto waiting_on_the_row = [] {
    return db::fetch_one("SELECT COUNT(*) AS n FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                         "query LIKE '%rl_integrador_cidadea%' AND datname = current_database()")
        ->at("n")
        .get<long long>();
  };
  auto holder = db::connect();
  holder->exec("LOCK TABLE public.rl_integrador_cidadea IN ACCESS EXCLUSIVE MODE");
  auto poll = std::async(std::launch::async, [&] { return tv_post(tv, "/tv/" + code + "/dados"); });
  const bool waiting = comes_true([&] { return waiting_on_the_row() == 1; }, std::chrono::seconds(20));
  EXPECT_TRUE(waiting);
  EXPECT_EQ(pec::detail::_lugares_anonimos_do_cliente("cidadea"), 0);
  try {
    const pec::LugarNaFila other("cidadea", rt::MODULO, pec::Anonimo{"10.1.1.1"});
  } catch (const std::exception& e) {
    ADD_FAILURE() << "another screen refused while the poll waits on the own database: " << e.what();
  }
  holder->rollback();
  const Answer answer = poll.get();
  EXPECT_EQ(answer.status, 200) << answer.body;
}

// One user's panel reading again while its first read waits on a slow PEC
// (the attendance table held by another session): the second read joins the
// one under way, holding no place of its own, so with the client's share of
// the process at one place it is never told the server busy; both are
// answered by that one read once the PEC answers.
TEST_F(RealtimeTv, ASecondReadOfOnePanelWhileTheFirstWaitsOnASlowPecJoinsIt) {
  WebClient first(app_), second(app_);
  WebDatabase::sign_in(first, "gestor", "gestor1", "cidadea");
  WebDatabase::sign_in(second, "gestor", "gestor1", "cidadea");
  const pec::detail::LimitesDoProcessoFixos bounds(pec::LimitesDoProcesso{16, 1, 4, 8, 1, 2});
  const auto s = pec_->settings();
  auto holder = db::Connection::open({{"host", s["host"].get<std::string>()},
                                      {"port", std::to_string(s["port"].get<int>())},
                                      {"dbname", pec_->name()},
                                      {"user", s["username"].get<std::string>()},
                                      {"password", s["password"].get<std::string>()}});
  holder->exec("LOCK TABLE public.tb_atend IN ACCESS EXCLUSIVE MODE");
  const auto read = [](WebClient& c) { return c.post_json("/painel/real_time/realtime_data", Json::object()); };
  auto a = std::async(std::launch::async, [&] { return read(first); });
  ASSERT_TRUE(comes_true([&] {
    return pec_->scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                        "wait_event_type = 'Lock'") == "1";
  }, std::chrono::seconds(20)));
  auto b = std::async(std::launch::async, [&] { return read(second); });
  // A refusal comes at once; a read that joined waits with the first.
  (void)b.wait_for(std::chrono::seconds(2));
  holder->rollback();
  const Answer one = a.get(), other = b.get();
  EXPECT_EQ(one.json_body().value("status", Json()), true) << one.body;
  EXPECT_EQ(other.json_body().value("status", Json()), true) << other.body;
  EXPECT_EQ(other.body.find(std::string(pec::MENSAGEM_SERVIDOR_OCUPADO)), std::string::npos) << other.body;
  EXPECT_EQ(pec::detail::_lugares_do_processo_do_cliente("cidadea"), 0);
}

TEST_F(RealtimeTv, ManifestServiceWorkerAndOldAddress) {
  const std::string code = new_code();
  WebClient tv(app_);
  Answer m = tv.get("/tv/" + code + "/manifest.webmanifest");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.header("Content-Type"), "application/manifest+json");
  EXPECT_EQ(m.header("Cache-Control"), "private, max-age=300");
  const Json manifest = m.json_body();
  EXPECT_EQ(manifest["id"], "/tv/" + code);
  EXPECT_EQ(manifest["start_url"], "/tv/" + code);
  EXPECT_EQ(manifest["scope"], "/tv/");
  EXPECT_EQ(manifest["name"], "Real Time — Cidade A");
  EXPECT_EQ(manifest["short_name"], "Real Time");
  EXPECT_EQ(m.body.find(": "), std::string::npos);  // compact
  m = tv.get("/tv/zzzzzzzz/manifest.webmanifest");
  EXPECT_EQ(m.status, 404);
  EXPECT_EQ(m.body, "");

  const Answer sw = tv.get("/tv/sw.js");
  EXPECT_EQ(sw.status, 200);
  EXPECT_EQ(sw.header("Content-Type"), "application/javascript");
  EXPECT_EQ(sw.header("Cache-Control"), "no-cache");

  const Answer old = tv.get("/tv/real-time/abcdefgh");
  EXPECT_EQ(old.status, 308);
  EXPECT_EQ(old.header("Location"), "/tv/abcdefgh");
  EXPECT_EQ(old.header("Cache-Control"), "no-store");
}

TEST_F(RealtimeTv, StaffDataRoute) {
  WebClient usuario(app_);
  login(usuario, "usuario", "usuario1", "cidadea");
  Answer a = usuario.post_json("/painel/real_time/realtime_data", Json::object());
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.json_body(), (Json{{"status", false}, {"message", "Acesso não autorizado ao Real Time."}}));
  WebClient gestor(app_);
  WebDatabase::sign_in(gestor, "gestor", "gestor1", "cidadea");
  a = gestor.post_json("/painel/real_time/realtime_data", Json::object());
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body()["totais"]["total"], 1);
  {
    // A client whose queue of PEC reads is full (its one place held here) is
    // answered at once in the busy text.
    const pec::detail::LimitesFixos bounds(pec::LimitesDaFila{1, 1});
    const pec::LugarNaFila held("cidadea", rt::MODULO, "outra pessoa");
    a = gestor.post_json("/painel/real_time/realtime_data", Json::object());
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json_body(), (Json{{"status", false}, {"message", std::string(pec::MENSAGEM_OCUPADO)}}));
  }
  point_client_at(*pec_, false);
  // The connection switched off is a state of the client, answered in its words as the report pages do.
  a = gestor.post_json("/painel/real_time/realtime_data", Json::object());
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body(), (Json{{"status", false}, {"message", "Conexao e-SUS inativa para este cliente."}}));
  // A PEC that cannot be reached is named as such; its own text (which names the server) stays in the log.
  db::execute("UPDATE public.rl_integrador_cidadea SET active = TRUE, dbname = 'qpec_inexistente'");
  pec::detail::_esquecer_config();
  window("0");  // no shared snapshot of the earlier success
  a = gestor.post_json("/painel/real_time/realtime_data", Json::object());
  window("");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.json_body()["message"], std::string("Erro ao consultar Real Time: ") + db::PEC_INACESSIVEL) << a.body;
  EXPECT_EQ(a.body.find("qpec_inexistente"), std::string::npos) << a.body;
  point_client_at(*pec_);
  const Answer page = gestor.navigate("/home?page=Real_Time&config=real_time");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-endpoint=\"./painel/real_time/realtime_data\""), std::string::npos) << page.body.substr(0, 300);
}

// A sign-in whose audit row cannot be stored is answered as unavailable, and
// its line carries the trace of the failed write.
TEST_F(RealtimeTv, ASignInThatCannotBeAuditedIsLoggedWithItsTrace) {
  const std::string code = new_code();
  db::execute("CREATE FUNCTION recusa_entrada() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.acao = "
              "'real_time_tv_entrada' THEN RAISE EXCEPTION 'fora'; END IF; RETURN NEW; END $$");
  db::execute("CREATE TRIGGER recusa_entrada BEFORE INSERT ON public.quorvel_usuario_log FOR EACH ROW "
              "EXECUTE FUNCTION recusa_entrada()");
  LogCapture capture(log::channel("app.realtime_publico"));
  WebClient tv(app_);
  const Answer entered = tv.post_json("/tv/" + code + "/entrar", {{"cpf", CPF}, {"nome", "José da Silva"}});
  db::execute("DROP TRIGGER recusa_entrada ON public.quorvel_usuario_log; DROP FUNCTION recusa_entrada()");
  EXPECT_EQ(entered.status, 503) << entered.body;
  EXPECT_EQ(entered.json_body(), (Json{{"status", false}, {"message", public_portal::MENSAGEM_INDISPONIVEL}}));
  EXPECT_TRUE(failure_line(capture.entry("error|Falha na identificação do Real Time TV"),
                           "error|Falha na identificação do Real Time TV", "auth::record"));
}

}  // namespace
}  // namespace quorvel::testing

namespace quorvel::testing {
namespace {

// The allocation is checked again when the page opens two minutes or more after the sign-in.
TEST_F(RealtimeTv, PageOpenRechecksTheAllocationAfterTwoMinutes) {
  const std::string code = new_code();
  WebClient tv(app_);
  sign_in(tv, code);
  auto open = [&] { return tv.send("GET", "/tv/" + code, {{"cookie", tv_cookie_}}); };
  auto age = [&](int seconds) {
    db::execute("UPDATE public.publico_sessao SET criada_em = NOW() - make_interval(secs => $1) WHERE tipo = $2",
                {seconds, rt::TIPO_SESSAO});
  };
  age(119);
  EXPECT_NE(open().body.find("id=\"rtPanel\""), std::string::npos);
  EXPECT_EQ(audit_rows("real_time_tv_abertura").size(), 0u);
  age(121);
  EXPECT_NE(open().body.find("id=\"rtPanel\""), std::string::npos);
  ASSERT_EQ(audit_rows("real_time_tv_abertura").size(), 1u);
  EXPECT_EQ(audit_rows("real_time_tv_abertura")[0]["detalhe"], "TV aberta (lotação conferida)");
  EXPECT_EQ(audit_rows("real_time_tv_abertura")[0]["pagina"], "Real Time · TV");

  db::execute("DELETE FROM public.profissionais_ativos_cache");
  EXPECT_NE(open().body.find("id=\"tvEntrar\""), std::string::npos);  // revoked: the sign-in again
  EXPECT_EQ(audit_rows("real_time_tv_recusa").size(), 1u);
  EXPECT_NE(open().body.find("id=\"tvEntrar\""), std::string::npos);
  EXPECT_EQ(audit_rows("real_time_tv_recusa").size(), 1u);  // the dead cookie writes nothing more
  EXPECT_EQ(tv_post(tv, "/tv/" + code + "/dados").status, 401);
}

}  // namespace
}  // namespace quorvel::testing
