// The citizens' booking routes through the whole web application: the link
// checked first under both prefixes (a token that is not UTF-8 included),
// the service worker before any token, the page's headers and script data,
// the identification guard (honeypot, address limit, consent words), the
// badge session with a legacy badge, the catalogue's impediments and the
// request route's refusals (a slot key that is not a whole number among
// them), and the warning about a proxy that sends no forwarded address.
#include <gtest/gtest.h>

#include "booking/citizen.hpp"
#include "booking/citizen_routes.hpp"
#include "booking/staff_routes.hpp"
#include "public_portal/challenge.hpp"
#include "settings/store.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {
namespace {

// The page test repeats this value as literal text in the script data, the links and start_url, so
// a change here must be made there too.
constexpr const char* TOKEN = "portal2345";

// Gives each test one client link, one adult service and one weekly slot with an open period. The
// tests then speak to the application through WebClient, or call booking functions directly, and
// read the tables back to see what was recorded.
class PortalRoutes : public WebDatabase {
protected:
  // Rebuilds the booking rows before each test, since several tests expect exact row counts in the
  // access log, the attempts and the requests, and the attempt limit would otherwise carry over
  // from one test to the next.
  void SetUp() override {
    app_ = installed_app();
    settings::set_config_value("captcha_publico_ativo", "0");
    // The setting was just written to the store; dropping the cached copy makes the next read see
    // the captcha switched off.
    settings::detail::_clear_config_cache();
    db::execute("DELETE FROM public.agenda_acesso_log");
    db::execute("DELETE FROM public.agenda_solicitacao");
    // The rows that join periods to services go first, then periods, services and slots, so no row
    // is deleted while another still names it.
    db::execute("DELETE FROM public.agenda_periodo_servico");
    db::execute("DELETE FROM public.agenda_vaga_periodo");
    db::execute("DELETE FROM public.agenda_servico");
    db::execute("DELETE FROM public.agenda_vaga");
    db::execute("DELETE FROM public.agenda_cidadao");
    db::execute("DELETE FROM public.agenda_link");
    db::execute("DELETE FROM public.publico_tentativa");
    db::execute("INSERT INTO public.agenda_link (base, token) VALUES ('_cidadea', $1)", {TOKEN});
    // The minimum age of 18 is what the badge test relies on: a citizen born in 2015 gets an
    // impediment on this service.
    db::execute("INSERT INTO public.agenda_servico (base, tipo, nome, idade_minima) VALUES ('_cidadea', 'consulta',"
                " 'Consulta adulta', 18)");
    db::cursor(true, [&](db::Cursor& cur) {
      // Unit 10 is the one the calendar cases ask for, and the name UBS is what the unit list must
      // return.
      cur.execute("INSERT INTO public.agenda_vaga (base, pec_lotacao, pec_unidade_id, profissional, unidade, dia_semana,"
                  " hora_inicio, hora_fim) VALUES ('_cidadea', 1, 10, 'ANA', 'UBS', 1, '08:00', '12:00')");
      // The period starts on the database's current date, so the slot is already open when a test
      // runs. The slot's id is generated, hence the SELECT instead of a constant.
      cur.execute("INSERT INTO public.agenda_vaga_periodo (base, id_vaga, inicio, vagas) SELECT '_cidadea', id,"
                  " CURRENT_DATE, 2 FROM public.agenda_vaga WHERE base = '_cidadea'");
      // The two tables are crossed without a join condition. This yields a single row because each
      // holds one row for the base; a second service or period added above would be linked to
      // everything here.
      cur.execute("INSERT INTO public.agenda_periodo_servico (base, id_periodo, id_servico) SELECT '_cidadea', p.id, s.id"
                  " FROM public.agenda_vaga_periodo p, public.agenda_servico s WHERE p.base = '_cidadea'"
                  " AND s.base = '_cidadea'");
    });
  }
  // The captcha setting outlives the test, so it is switched back on and the cached value dropped
  // for whatever runs next.
  void TearDown() override {
    settings::set_config_value("captcha_publico_ativo", "1");
    settings::detail::_clear_config_cache();
  }
  // Inserts a citizen with the given birth date and returns the generated id. The hash is built
  // from the date, so "2015-06-01" is stored under "h-2015-06-01", and two calls with one date in
  // the same test would share a hash. The stored name stays ANA MENOR even for an adult.
  long long citizen(const std::string& nascimento) {
    long long id = 0;
    db::cursor(true, [&](db::Cursor& cur) {
      id = (*cur.execute("INSERT INTO public.agenda_cidadao (base, cpf_hash, nome, dt_nascimento, telefone) VALUES"
                         " ('_cidadea', $1, 'ANA MENOR', $2::date, '11987654321') RETURNING id",
                         {"h-" + nascimento, nascimento})
                .fetchone())["id"]
               .get<long long>();
    });
    return id;
  }
  // The query must name its number n and return a row. COUNT without GROUP BY does so even on an
  // empty table, which is why the result is dereferenced unchecked.
  static long long count(const std::string& sql) { return (*db::fetch_one(sql))["n"].get<long long>(); }

  // Declared before app_, so it is built first and destroyed last: the fixture lets go of the
  // application while the installation still exists.
  WebInstall install_;
  std::shared_ptr<http::Application> app_;
};

TEST_F(PortalRoutes, TheLinkIsCheckedFirstUnderBothPrefixes) {
  WebClient c(app_);
  for (const std::string prefix : {"/a/", "/agenda/"}) {
    SCOPED_TRACE(prefix);
    // One token of ordinary length and one of 70 characters: both must be answered as unknown, not
    // as a failure.
    for (const std::string& token : {std::string("desconhecido"), std::string(70, 'x')}) {
      // The service parameter is well formed on purpose. With a bad one, a 422 from the parameter
      // check could hide whether the link was looked at first.
      for (const std::string route : {"/captcha", "/sessao", "/servicos", "/unidades?servico=1", "/calendario?servico=1"})
        EXPECT_EQ(c.get(prefix + token + route).status, 404) << route;
      const Answer page = c.navigate(prefix + token);
      EXPECT_EQ(page.status, 404);
      EXPECT_NE(page.body.find("Este endereço não está mais válido."), std::string::npos);
      EXPECT_EQ(c.get(prefix + token + "/manifest.webmanifest").body, "");
    }
    // Here sw.js stands where a token would stand. If the token route took the path first, it
    // would be looked up as a link and answered with 404.
    const Answer sw = c.get(prefix + "sw.js");
    EXPECT_EQ(sw.status, 200);
    EXPECT_EQ(sw.header("cache-control"), "no-cache");
  }
  // Unknown tokens leave no access row, whatever the prefix or route.
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log"), 0);
}

// A token segment whose bytes are not UTF-8 (or hold a NUL) names no link:
// every booking route answers as for an unknown token, the page routes with
// their page, and nothing reaches the database or its log; so do the other
// routes whose path takes a value.
TEST_F(PortalRoutes, APathValueThatIsNotUtf8IsAnUnknownToken) {
  WebClient c(app_);
  const char* indisponivel = "Agendamento indisponível.";
  // How a route words its 404: a JSON refusal, the page for an invalid link, or no body at all.
  enum class Kind { json, page, empty };
  struct Route {
    const char* method;
    std::string suffix;
    Kind kind;
  } routes[] = {
      {"GET", "", Kind::page},
      {"GET", "/privacidade", Kind::page},
      {"GET", "/manifest.webmanifest", Kind::empty},
      {"GET", "/captcha", Kind::json},
      {"GET", "/sessao", Kind::json},
      {"GET", "/servicos", Kind::json},
      {"GET", "/unidades?servico=1", Kind::json},
      {"GET", "/calendario?servico=1", Kind::json},
      {"POST", "/identificar", Kind::json},
      {"POST", "/sair", Kind::json},
      {"POST", "/solicitar", Kind::json},
  };
  // A lone byte, one after valid text, an overlong NUL, a NUL, a surrogate
  // half, and the real token followed by a stray byte.
  const std::string values[] = {"%FF", "x%FF", "%C0%80", "%00", "%ED%A0%80", std::string(TOKEN) + "%FE"};
  for (const std::string prefix : {"/a/", "/agenda/"}) {
    for (const auto& value : values) {
      for (const auto& r : routes) {
        // The bytes stay percent-encoded in the target, so it is the application that decodes
        // them. The last value gives "/a/portal2345%FE/sessao": a route that dropped the stray
        // byte would find the real link and not answer 404. In all, 11 routes, 6 values and 2
        // prefixes make 132 requests.
        const std::string target = prefix + value + r.suffix;
        SCOPED_TRACE(std::string(r.method) + " " + target);
        // The empty JSON object gives the POST routes a body that parses, so the 404 can only come
        // from the token.
        const Answer a = r.kind == Kind::page ? c.navigate(target)
                                              : c.send(r.method, target, {{"content-type", "application/json"}}, "{}");
        EXPECT_EQ(a.status, 404) << a.body;
        if (r.kind == Kind::json) {
          EXPECT_EQ(a.json_body(), (json{{"status", false}, {"message", indisponivel}}));
        } else if (r.kind == Kind::page) {
          EXPECT_NE(a.body.find("Este endereço não está mais válido."), std::string::npos);
        } else {
          EXPECT_EQ(a.body, "");
        }
      }
    }
  }
  // Every other route of the application whose path takes a value (the
  // public PBF link, the TV screens, the PEC link) answers such bytes as it
  // answers a value it does not know.
  const struct {
    // The path is put together as before, value, after: "/tv/" and "/dados" around "%FF" give
    // "/tv/%FF/dados".
    const char* method;
    const char* before;
    const char* after;
  } others[] = {
      {"GET", "/pbf/", ""},          {"GET", "/pbf/", "/manifest.webmanifest"}, {"GET", "/tv/", ""},
      {"GET", "/tv/", "/captcha"},   {"GET", "/tv/", "/manifest.webmanifest"},  {"GET", "/tv/real-time/", ""},
      {"POST", "/tv/", "/dados"},    {"POST", "/tv/", "/sair"},                 {"GET", "/integracao/pec/", "/atendimento"},
  };
  for (const auto& r : others) {
    // These routes refuse in different ways, so each one's answer to a readable unknown value is
    // taken first and serves as the expected result for the unreadable ones.
    const Answer unknown = c.send(r.method, std::string(r.before) + "desconhecido!" + r.after,
                                  {{"content-type", "application/json"}}, "{}");
    for (const auto& value : values) {
      const std::string target = std::string(r.before) + value + r.after;
      SCOPED_TRACE(std::string(r.method) + " " + target);
      const Answer a = c.send(r.method, target, {{"content-type", "application/json"}}, "{}");
      EXPECT_EQ(a.status, unknown.status) << a.body.substr(0, 300);
      // Equality alone would also hold if both requests failed with a 500 or both succeeded; the
      // bounds demand a refusal of the caller.
      EXPECT_GE(a.status, 400);
      EXPECT_LT(a.status, 500);
      // Only JSON refusals are compared word for word; for other content the status is enough.
      if (unknown.header("content-type").find("json") != std::string::npos) {
        EXPECT_EQ(a.body, unknown.body);
      }
    }
  }
  // This also covers the real token with a byte added, which must not be logged as a visit to that
  // link.
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log"), 0);
}

TEST_F(PortalRoutes, ThePageCarriesItsPolicyAndItsScriptData) {
  WebClient c(app_);
  const Answer page = c.navigate(std::string("/agenda/") + TOKEN);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  const std::string csp = page.header("content-security-policy");
  // The marker is 7 characters long, so the nonce runs from at + 7 to the next quote: in
  // 'nonce-abc' with at = 0 the quote is at 10, and 10 - 0 - 7 leaves 3 characters. The assertion
  // stops the test when the marker is absent, because npos + 7 wraps round to a small index.
  const auto at = csp.find("'nonce-");
  ASSERT_NE(at, std::string::npos) << csp;
  const std::string nonce = csp.substr(at + 7, csp.find('\'', at + 7) - at - 7);
  // The page was opened under /agenda/, yet its root and its privacy link use the short /a/
  // prefix. The manifest link and start_url below keep the prefix of the visit.
  EXPECT_NE(page.body.find("<script nonce=\"" + nonce + "\">window.AG_DADOS = {\"token\":\"portal2345\",\"raiz\":"
                           "\"/a/portal2345\",\"temOferta\":true};</script>"),
            std::string::npos);
  EXPECT_NE(page.body.find("/agenda/portal2345/manifest.webmanifest?v="), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/a/portal2345/privacidade\""), std::string::npos);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos) << "every inline script carries the nonce";
  const Answer manifest = c.get(std::string("/agenda/") + TOKEN + "/manifest.webmanifest");
  EXPECT_EQ(manifest.json_body()["start_url"], "/agenda/portal2345");
  const Answer privacy = c.navigate(std::string("/a/") + TOKEN + "/privacidade");
  EXPECT_EQ(privacy.status, 200);
  EXPECT_NE(privacy.body.find("<h3>Menores de 18 anos</h3>"), std::string::npos);
}

// A client name carrying markup reaches the public notice as text.
TEST_F(PortalRoutes, ThePrivacyPageShowsTheClientNameAsText) {
  db::execute("UPDATE public.cd_clientes SET nome = $1 WHERE alias = 'cidadea'",
              {"Cidade <a href=\"https://engano.invalid\">A</a>"});
  WebClient c(app_);
  const Answer privacy = c.navigate(std::string("/a/") + TOKEN + "/privacidade");
  // Restored before the assertions: a failing ASSERT_EQ leaves the test at once, and SetUp does
  // not reset the client's name for the tests that follow.
  db::execute("UPDATE public.cd_clientes SET nome = 'Cidade A' WHERE alias = 'cidadea'");
  ASSERT_EQ(privacy.status, 200);
  // A plain quote and bracket after the host can appear only if the name was written as markup;
  // escaped, the host is followed by &quot;&gt;.
  EXPECT_EQ(privacy.body.find("engano.invalid\">"), std::string::npos);
  EXPECT_NE(privacy.body.find("Cidade &lt;a href=&quot;https://engano.invalid&quot;&gt;A&lt;/a&gt;"), std::string::npos);
}

// A service or unit that is not a number is the caller's mistake: both get
// the route's parameter check (422 naming the parameter), before anything is
// read; an empty unit means every unit.
TEST_F(PortalRoutes, ANonNumericServiceOrUnitIsRefusedWith422) {
  WebClient c(app_);
  const std::string root = std::string("/a/") + TOKEN;
  // The key is generated by the database, so it is read back instead of being assumed.
  const long long servico = (*db::fetch_one("SELECT id FROM public.agenda_servico WHERE base = '_cidadea'"))["id"].get<long long>();
  const std::string s = std::to_string(servico);
  // A null parameter marks a case that must succeed, for which the refusal's details are not
  // examined.
  struct Case {
    std::string route;
    int status;
    const char* parameter;  // the parameter the refusal names
    const char* input;
  } cases[] = {
      {"/calendario?servico=" + s + "&unidade=abc", 422, "unidade", "abc"},
      {"/calendario?servico=" + s + "&unidade=1.5", 422, "unidade", "1.5"},
      {"/calendario?servico=abc", 422, "servico", "abc"},
      {"/calendario?servico=abc&unidade=abc", 422, "servico", "abc"},
      {"/unidades?servico=abc", 422, "servico", "abc"},
      {"/unidades?servico=9x", 422, "servico", "9x"},
      {"/calendario?servico=" + s + "&unidade=10", 200, nullptr, nullptr},
      {"/calendario?servico=" + s + "&unidade=", 200, nullptr, nullptr},
      {"/calendario?servico=" + s + "&unidade=%20", 200, nullptr, nullptr},
  };
  for (const auto& k : cases) {
    const Answer a = c.get(root + k.route);
    EXPECT_EQ(a.status, k.status) << k.route << " " << a.body;
    if (k.parameter) {
      // Only the first entry is read. When service and unit are both wrong, that entry must name
      // the service.
      const json first = a.json_body()["detail"][0];
      EXPECT_EQ(first["loc"], json::array({"query", k.parameter})) << k.route;
      EXPECT_EQ(first["msg"], "Informe um número inteiro.") << k.route;
      EXPECT_EQ(first["input"], k.input) << k.route;
    }
  }
}

// The order of the requests matters, because the attempts made by the consent cases count towards
// the address limit checked at the end.
TEST_F(PortalRoutes, TheGuardRefusesBeforeTheIdentification) {
  WebClient c(app_);
  const std::string url = std::string("/a/") + TOKEN + "/identificar";
  // A filled website field gives the request away as automated. It gets the captcha's refusal
  // although the captcha is switched off in SetUp.
  const Answer trap = c.post_json(url, {{"website", "x"}, {"cpf", "52998224725"}});
  EXPECT_EQ(trap.status, 422);
  EXPECT_EQ(trap.json_body()["codigo"], "captcha_invalido");
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.publico_tentativa"), 0) << "the honeypot counts nothing";
  // The word is compared without regard to case but not trimmed: "SIM" passes and " sim" does not.
  // True and 1 count as consent too.
  struct Case {
    json consentimento;
    const char* codigo;
  } cases[] = {{"yes", "sem_consentimento"}, {" sim", "sem_consentimento"}, {"SIM", "pec_indisponivel"},
               {true, "pec_indisponivel"}, {1, "pec_indisponivel"}};
  for (const auto& k : cases) {
    const Answer a = c.post_json(url, {{"cpf", "529.982.247-25"}, {"nome", "Joana Pereira"}, {"telefone", "11987654321"},
                                       {"consentimento", k.consentimento}});
    // Both outcomes share status 409, so only the code tells a missing consent from a request that
    // passed it and stopped at the PEC, which this client has no connection to.
    EXPECT_EQ(a.status, 409) << k.consentimento.dump();
    EXPECT_EQ(a.json_body()["codigo"], k.codigo) << k.consentimento.dump();
  }
  // The address limit: 10 attempts in 10 minutes, the 11th refused with the wait.
  Answer last;
  // The five consent posts were attempts 1 to 5 and the honeypot was not counted, so these six are
  // attempts 6 to 11 and only the last is refused. Adding a consent case would produce a second
  // refusal and break the count of one below.
  for (int i = 0; i < 6; ++i) last = c.post_json(url, {{"cpf", "123"}});
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.json_body()["codigo"], "limite_excedido");
  EXPECT_GT(last.json_body()["espera"].get<int>(), 0);
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log WHERE resultado = 'limite_excedido'"), 1);
}

TEST_F(PortalRoutes, BadgeSessionCatalogueAndRequestRefusals) {
  WebClient c(app_);
  const long long menor = citizen("2015-06-01");
  // A badge in the legacy form is accepted by the session route, which answers with a new one; the
  // rest of the test uses the new badge.
  const std::string legado = booking::_emitir_cracha_legado("cidadea", menor);
  const Answer s = c.get(std::string("/a/") + TOKEN + "/sessao?cracha=" + legado);
  ASSERT_EQ(s.status, 200);
  const json sj = s.json_body();
  EXPECT_EQ(sj["valido"], true);
  const std::string novo = sj["cracha"];
  EXPECT_EQ(novo.size(), 43u);
  EXPECT_EQ(s.header("x-agenda-cracha"), novo);
  EXPECT_EQ(sj["paciente"]["primeiro_nome"], "ANA");
  // Having no badge is a normal state for this route: it answers that there is no valid session
  // instead of refusing.
  EXPECT_EQ(c.get(std::string("/a/") + TOKEN + "/sessao").json_body()["valido"], false);

  const json servicos = c.get(std::string("/a/") + TOKEN + "/servicos", {{"x-agenda-cracha", novo}}).json_body()["servicos"];
  ASSERT_EQ(servicos.size(), 1u);
  EXPECT_EQ(servicos[0]["impedimento"], "Este atendimento é para quem tem 18 anos ou mais.");
  // Without a badge the visitor's age is unknown, so the service is listed with no impediment.
  EXPECT_FALSE(c.get(std::string("/a/") + TOKEN + "/servicos").json_body()["servicos"][0].contains("impedimento"));
  // The client has no PEC connection: the units are still listed, without an address.
  const std::string servico = std::to_string(servicos[0]["id"].get<long long>());
  const json unidades = c.get(std::string("/a/") + TOKEN + "/unidades?servico=" + servico).json_body()["unidades"];
  ASSERT_EQ(unidades.size(), 1u);
  EXPECT_EQ(unidades[0]["nome"], "UBS");
  EXPECT_EQ(unidades[0]["endereco"], "");
  // The two routes differ on whole numbers that name no service: the unit list answers -5 with an
  // empty array, while the calendar refuses 0 with the same 422 it gives to text.
  EXPECT_EQ(c.get(std::string("/a/") + TOKEN + "/unidades?servico=-5").json_body()["unidades"], json::array());
  EXPECT_EQ(c.get(std::string("/a/") + TOKEN + "/calendario?servico=0").status, 422);
  EXPECT_EQ(c.get(std::string("/a/") + TOKEN + "/calendario?servico=abc").status, 422);

  const std::string url = std::string("/a/") + TOKEN + "/solicitar";
  // With no badge the refusal is about identification, so the slot number in the body plays no
  // part.
  const Answer sem = c.post_json(url, {{"id_vaga", 1}});
  EXPECT_EQ(sem.status, 409);
  EXPECT_EQ(sem.json_body()["codigo"], "sem_identificacao");
  // The body holds slots only. For a citizen under 18 the request is stopped because the
  // guardian's name is missing.
  const Answer menor_sem_responsavel = c.send("POST", url, {{"content-type", "application/json"}, {"x-agenda-cracha", novo}},
                                              json{{"id_vagas", "1,2"}}.dump());
  EXPECT_EQ(menor_sem_responsavel.status, 409);
  EXPECT_EQ(menor_sem_responsavel.json_body()["codigo"], "responsavel_nome");
  // The pattern fixes the start of the detail and leaves the rest open. The citizen id is null
  // because no badge told who was asking.
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log WHERE resultado = 'sem_identificacao'"
                  " AND detalhe LIKE 'pedido sem crachá válido · %' AND id_cidadao IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log WHERE resultado = 'responsavel_nome'"), 1);
  // Signing out with the new badge ends its session; the legacy badge, sent afterwards, has none
  // to end.
  EXPECT_EQ(c.post_json(std::string("/a/") + TOKEN + "/sair", {{"cracha", novo}}).json_body()["encerrada"], true);
  EXPECT_EQ(c.post_json(std::string("/a/") + TOKEN + "/sair", {{"cracha", legado}}).json_body()["encerrada"], false);
}

// A slot key that is not a whole number names no slot: the citizen is told
// the slot does not exist, as for -1 or null, and nothing is written.
TEST_F(PortalRoutes, ASlotKeyThatIsNotAWholeNumberIsASlotThatDoesNotExist) {
  WebClient c(app_);
  // An adult, because a minor without a guardian is refused with responsavel_nome, as in the test
  // above, and would hide the answer about the slot.
  const long long adulto = citizen("1990-01-01");
  const std::string legado = booking::_emitir_cracha_legado("cidadea", adulto);
  const std::string cracha = c.get(std::string("/a/") + TOKEN + "/sessao?cracha=" + legado).json_body()["cracha"];
  // With an empty badge every request below would be refused for lack of identification, so the
  // test stops here.
  ASSERT_FALSE(cracha.empty());
  const std::string url = std::string("/a/") + TOKEN + "/solicitar";
  // Today is taken from the database, whose date also opened the period in SetUp, so the two agree
  // even if the test process runs in another time zone.
  const std::string hoje = (*db::fetch_one("SELECT CURRENT_DATE::text AS d"))["d"].get<std::string>();
  // Each value tempts a lenient conversion. 2^70 fits no 64-bit integer and as a number is parsed
  // into a floating value; 18446744073709551615 is 2^64 - 1, which fits only unsigned; true and
  // [1] could be taken for 1; and the last text starts with a digit, so reading just its prefix
  // would also give 1.
  const json values[] = {-1,
                         nullptr,
                         "abc",
                         "1180591620717411303424",  // 2^70 as text
                         json::parse("1180591620717411303424"),
                         json::parse("18446744073709551615"),
                         1e300,
                         json::array({1}),
                         json::object(),
                         true,
                         " ",
                         "1; DROP TABLE x"};
  for (const auto& id_vaga : values) {
    SCOPED_TRACE(id_vaga.dump());
    const Answer a = c.send("POST", url, {{"content-type", "application/json"}, {"x-agenda-cracha", cracha}},
                            json{{"id_vaga", id_vaga}, {"data", hoje}}.dump());
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_EQ(a.json_body()["codigo"], "vaga_inexistente") << a.body;
    EXPECT_EQ(a.json_body()["message"], "Este horário não existe mais.");
  }
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_solicitacao"), 0);
  // No row marked as an error: the values were turned down as slots that do not exist, not caught
  // after a failed conversion or query.
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log WHERE resultado = 'erro'"), 0);
}

// Calls the function directly on hand-built requests, with no route involved. The loopback peer
// counts as the proxy here, so its forwarded address is the citizen's.
TEST_F(PortalRoutes, TheCitizenAddressFollowsTheTrustedProxy) {
  http::Request r;
  r.method = "GET";
  r.target = "/";
  r.peer_address = "127.0.0.1";
  r.headers.add("x-forwarded-for", "203.0.113.9");
  r.parse_target_and_cookies();
  EXPECT_EQ(booking::endereco_do_cidadao(r), "203.0.113.9");
  // The copy keeps the forwarded header and changes only the peer. The header must then be
  // ignored, or any caller could choose the address that the attempt limit counts.
  http::Request untrusted = r;
  untrusted.peer_address = "198.51.100.4";
  EXPECT_EQ(booking::endereco_do_cidadao(untrusted), "198.51.100.4");
  // With no forwarded header the proxy's own address is all that is left, and every citizen behind
  // it would share it.
  http::Request bare;
  bare.peer_address = "127.0.0.1";
  EXPECT_EQ(booking::endereco_do_cidadao(bare), "127.0.0.1");
}

// The citizens' link is built from the public address of the system: the
// configured one, else the origin the trusted proxy forwards; relative only
// when neither is known.
TEST(AgendaPublicLink, BuiltFromThePublicAddress) {
  // The /32 mask covers exactly one address, the peer that the helper below gives to its requests.
  ScopedEnv proxies("QUORVEL_V2_TRUSTED_PROXIES", "127.0.0.1/32");
  // Builds a request as the proxy would pass it on, with the headers under test, and parses it
  // before it is returned.
  auto request = [](std::vector<std::pair<std::string, std::string>> headers) {
    http::Request r;
    r.method = "GET";
    r.target = "/painel/agenda/link";
    r.peer_address = "127.0.0.1";
    for (const auto& [k, v] : headers) r.headers.add(k, v);
    r.parse_target_and_cookies();
    return r;
  };
  // Host holds the internal name and port, which must not show up in any link; the public name
  // comes only in the forwarded headers.
  const http::Request internal = request({{"host", "quorvel-interno:8200"},
                                          {"x-forwarded-proto", "https"},
                                          {"x-forwarded-host", "aps.cidade.gov.br"}});
  {
    // The configured address wins although forwarded headers are present. Its final slash is not
    // doubled when "/a/tok" is appended.
    ScopedEnv configured("QUORVEL_PUBLIC_BASE_URL", "https://agenda.cidade.gov.br/");
    EXPECT_EQ(booking::_agenda_url_publica(internal, "tok"), "https://agenda.cidade.gov.br/a/tok");
  }
  {
    // With the variable unset, the forwarded scheme and host make up the origin; the request
    // without headers has neither and gets the relative path.
    ScopedEnv none("QUORVEL_PUBLIC_BASE_URL", nullptr);
    EXPECT_EQ(booking::_agenda_url_publica(internal, "tok"), "https://aps.cidade.gov.br/a/tok");
    EXPECT_EQ(booking::_agenda_url_publica(request({}), "tok"), "/a/tok");
    EXPECT_EQ(booking::_agenda_url_publica(internal, ""), "");
  }
}

}  // namespace
}  // namespace quorvel::testing
