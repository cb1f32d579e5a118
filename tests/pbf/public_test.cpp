// The professionals' public consultation over HTTP: the short link store,
// its administration by staff, the page on both addresses, the sign-in with
// a solved challenge and its cookie, the audited NIS lookup answering only
// what the card shows, the limits, the sign-out, and renewal and revocation
// shutting the old code and the open sessions.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "auth/person_keys.hpp"
#include "pbf/public_link.hpp"
#include "pbf/public_routes.hpp"
#include "public_portal/challenge.hpp"
#include "public_portal/guard.hpp"
#include "public_portal/identity.hpp"
#include "platform/log.hpp"
#include "settings/store.hpp"
#include "support/log_capture.hpp"
#include "support/pbf_world.hpp"

namespace quorvel::testing {
namespace {

using Json = nlohmann::ordered_json;
// The seeded professional's number in bare digits. Tests also type it as 123.456.789-09, and both
// spellings must reach the hash stored in the cache row.
constexpr const char* CPF = "12345678909";

// Each test gets fresh rows, one seeded professional, one seeded beneficiary and its own
// application. The request helpers build a new WebClient per call, so a professional's session
// reaches a later request only through the cookie string a test hands over.
class PbfPublic : public PbfWebWorld {
protected:
  // The order matters: old rows go first, then the seeds and settings are written, then the
  // configuration cache is dropped, and the application is built last so that it starts from this
  // state.
  void SetUp() override {
    clear_pbf();
    for (const char* t : {"publico_sessao", "publico_tentativa", "publico_captcha_uso", "quorvel_usuario_log",
                          "profissionais_ativos_cache"})
      db::execute(std::string("DELETE FROM public.") + t);
    // The doubled backslash reaches SQL as \_, a literal underscore; a bare underscore in LIKE
    // would match any character. The trailing % takes in keys with a client suffix, such as
    // pbf_profissional_link:_cidadea.
    db::execute("DELETE FROM public.quorvel_cargas_config WHERE config_key LIKE 'pbf\\_profissional\\_link%' OR "
                "config_key LIKE 'limite\\_publico\\_%' OR config_key = 'captcha_publico_ativo'");
    // The row holds the hash and the mask of the number, not the number itself. The hash is made
    // with the base written "_cidadea", so a sign-in has to arrive at that spelling of the client
    // before it can match.
    db::execute("INSERT INTO public.profissionais_ativos_cache (base, prof_id, cpf_hash, nome_civil, nome_social, "
                "cns, cpf_mascara, lotacoes) VALUES ('_cidadea', 42, $1, 'José da Silva', '', '', $2, '[]'::jsonb)",
                {auth::cpf_hash(Json("_cidadea"), Json(CPF)), auth::cpf_mascara(Json(CPF))});
    // The person's numbers are stored as array literals, and the period equals the
    // current_vigencia set below. CPF, CNS, master code and team are filled on purpose: the lookup
    // test checks that they stay out of the answer.
    db::execute(
        "INSERT INTO public.cd_beneficiario_pec_cidadea (cd_vigencia, cd_nome, cd_nis, cd_cpf, cd_cns, cd_dt_nasc, "
        "sexo, st_obrigatorio, idade, st_acomp, st_gestante, st_prenatal, st_vacina, peso, altura, dt_atualizacao, "
        "co_cidadao_master, nu_ine) VALUES ('202501', 'ANA ADULTA', '{12345678901}', '{11144477735}', "
        "'{898001160660003}', '1990-01-01', 'FEMININO', TRUE, 35, 'SIM', 'NAO', 'NAO', NULL, 60.0, 1.65, "
        "'2025-03-01', '101', '0000000011')");
    settings::set_config_value("current_vigencia", "202501");
    // With the challenge off, professional() can sign in without solving one; the test about the
    // challenge turns it on again.
    settings::set_config_value("captcha_publico_ativo", "0");
    // The DELETE above went straight to the table, so values cached during an earlier test have to
    // be dropped before anything reads the settings.
    settings::detail::_clear_config_cache();
    app_ = installed_app();
  }

  // With post false the link is only read and acao is ignored. An empty acao posts without a query
  // string. The action goes into the address unescaped, so a caller can pass "%20renovar" to send
  // a leading space.
  Answer staff_link(const std::string& acao, bool post = true) {
    WebClient c(app_);
    c.csrf = sign_in(c, "usuario", "usuario1", "cidadea");
    if (!post) return c.get("/painel/pbf_saude/link_profissional");
    return c.send("POST", "/painel/pbf_saude/link_profissional" + (acao.empty() ? "" : "?acao=" + acao));
  }
  // Drops the five characters of "/pbf/", so "/pbf/abcdefgh" gives "abcdefgh". The answer must
  // carry a path: on the empty one that follows a revocation, substr would throw.
  std::string code_of(const Answer& a) { return a.json_body()["path"].get<std::string>().substr(5); }

  // The name has to stand at the start of the header, so pbf_sessao_cidadea is not found inside
  // pbf_publico_sessao_cidadea. For name "n" and "n=abc; Path=/" the semicolon is at 5, and 5 - 1
  // - 1 leaves the three characters "abc". Without a semicolon the rest of the line is taken;
  // without the cookie the result is empty.
  static std::string cookie_value(const Answer& a, const std::string& name) {
    for (const auto& c : a.cookies)
      if (c.rfind(name + "=", 0) == 0) return c.substr(name.size() + 1, c.find(';') - name.size() - 1);
    return "";
  }
  // Gives the whole header, attributes included, for checks on Path, Max-Age and HttpOnly that
  // cookie_value cuts away.
  static std::string cookie_line(const Answer& a, const std::string& name) {
    for (const auto& c : a.cookies)
      if (c.rfind(name + "=", 0) == 0) return c;
    return "";
  }
  // Signs in on the client's page and answers the session cookie header.
  std::string professional(const std::string& codigo = "") {
    // The name goes in lower case without its accent and the number with punctuation, so each use
    // also checks that sign-in matches them to "José da Silva". The website field is the trap and
    // stays empty. An empty codigo signs in as from the long address.
    WebClient c(app_);
    const Answer a = c.post_json("/painel/pbf_saude/profissional/entrar",
                                 {{"base", "cidadea"}, {"codigo", codigo}, {"nome", "jose da silva"},
                                  {"cpf", "123.456.789-09"}, {"website", ""}});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
    // a string.
    EXPECT_EQ(a.status, 200) << a.body;
    return "pbf_publico_sessao_cidadea=" + cookie_value(a, "pbf_publico_sessao_cidadea");
  }
  // The form is sent as written, so the caller does the percent-encoding. With an empty cookie no
  // cookie header is sent at all, which is how a visitor without a session is played.
  Answer search(const std::string& cookie, const std::string& form) {
    WebClient c(app_);
    std::vector<std::pair<std::string, std::string>> h = {{"content-type", "application/x-www-form-urlencoded"}};
    if (!cookie.empty()) h.emplace_back("cookie", cookie);
    return c.send("POST", "/painel/pbf_saude/consulta_publica/search", h, form);
  }
  Answer page(const std::string& target, const std::string& cookie = "") {
    WebClient c(app_);
    std::vector<std::pair<std::string, std::string>> h;
    if (!cookie.empty()) h.emplace_back("cookie", cookie);
    return c.send("GET", target, h);
  }

  std::shared_ptr<http::Application> app_;
  WebInstall install_;
};

// The store has three states: never generated (no code, page open), active (code, page open) and
// revoked (no code, page shut). A missing code alone therefore does not tell whether the page may
// be served; revogado and link_vale do.
TEST_F(PbfPublic, LinkStoreStatesAndCodeForms) {
  EXPECT_FALSE(pbf::do_cliente("cidadea"));
  EXPECT_TRUE(pbf::link_vale("cidadea"));
  const std::string code = pbf::gerar_para_cliente("cidadea");
  // The alphabet leaves out i, l, o, 0 and 1, which are easily misread when a code is copied by
  // hand.
  EXPECT_TRUE(std::regex_match(code, std::regex("[a-hjkmnp-z2-9]{8}")));
  // Generation is idempotent: while a code is active it is returned again, and "cidadea" and
  // "_cidadea" name the same client.
  EXPECT_EQ(pbf::gerar_para_cliente("_cidadea"), code);
  EXPECT_EQ(pbf::cliente_por_codigo(code), "_cidadea");
  // link_vale trims the code it is given, while cliente_por_codigo takes it literally, so the same
  // code with a space in front resolves there to no client.
  EXPECT_TRUE(pbf::link_vale("cidadea", "  " + code + " "));
  EXPECT_FALSE(pbf::cliente_por_codigo(" " + code));
  std::string upper = code;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // These break the form one way each: upper case, seven characters, nine characters, and the
  // digit 1 and the letter o, which are outside the alphabet.
  for (const std::string& bad : {upper, code.substr(0, 7), code + "a", std::string("abcdefg1"), std::string("abcdefgo")})
    EXPECT_FALSE(pbf::cliente_por_codigo(bad)) << bad;
  const std::string other = pbf::gerar_para_cliente("cidadeb");
  EXPECT_NE(other, code);
  EXPECT_FALSE(pbf::link_vale("cidadea", other));  // another client's active code

  const std::string renewed = pbf::renovar_para_cliente("cidadea");
  EXPECT_NE(renewed, code);
  EXPECT_FALSE(pbf::cliente_por_codigo(code));
  // The result tells whether there was a code to take away, not whether the client is now revoked:
  // the second call below answers false and the client stays revoked.
  EXPECT_TRUE(pbf::revogar_para_cliente("cidadea"));
  EXPECT_FALSE(pbf::do_cliente("cidadea"));
  EXPECT_TRUE(pbf::revogado("cidadea"));
  EXPECT_FALSE(pbf::link_vale("cidadea"));
  EXPECT_FALSE(pbf::link_vale("cidadea", renewed));
  EXPECT_FALSE(pbf::revogar_para_cliente("cidadea"));  // no code left, still revoked
  EXPECT_TRUE(pbf::revogado("cidadea"));
  // Generating after a revocation opens the page again, so a caller that must keep a client shut
  // cannot call this merely to read the code.
  const std::string again = pbf::gerar_para_cliente("cidadea");
  EXPECT_FALSE(pbf::revogado("cidadea"));
  EXPECT_EQ(pbf::do_cliente("cidadea"), again);

  // A damaged row resolves nowhere and blocks generation until renewed.
  db::execute("UPDATE public.quorvel_cargas_config SET config_value = 'XX' WHERE config_key = "
              "'pbf_profissional_link:_cidadea'");
  // The value 'XX' does not have the form of a code, so it reads as no code at all; with no
  // revocation in force the long address stays open.
  EXPECT_FALSE(pbf::do_cliente("cidadea"));
  EXPECT_TRUE(pbf::link_vale("cidadea"));
  try {
    // Generation has to throw here and not quietly replace the stored value; the line after it is
    // reached only when it did not throw.
    pbf::gerar_para_cliente("cidadea");
    ADD_FAILURE() << "a damaged code must block generation";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "O link profissional existente precisa de revisão.");
  }
  // Renewal replaces whatever is stored, which makes it the way out of the damaged state that
  // generation refuses to touch.
  const std::string repaired = pbf::renovar_para_cliente("cidadea");
  EXPECT_EQ(pbf::do_cliente("cidadea"), repaired);
  // caminho only joins the prefix and the text: "qualquer" contains an l, which no real code has,
  // and still gets a path.
  EXPECT_EQ(pbf::caminho("qualquer"), "/pbf/qualquer");
}

TEST_F(PbfPublic, StaffAdministrationOfTheLink) {
  // Reading before a code exists answers empty strings and creates nothing; the audit check below
  // shows that reading is not recorded either.
  EXPECT_EQ(staff_link("", false).json_body(), (Json{{"status", true}, {"path", ""}, {"url", ""}}));
  EXPECT_TRUE(audit_rows("pbf_link_profissional").empty());
  const Answer g1 = staff_link("");
  // A post without an action does the same as "gerar", so the second call returns the first one's
  // code. Both are audited even though the second changed nothing, hence two rows.
  const Answer g2 = staff_link("gerar");
  EXPECT_EQ(g1.json_body()["path"], g2.json_body()["path"]);
  EXPECT_TRUE(std::regex_match(g1.json_body()["path"].get<std::string>(), std::regex("/pbf/[a-hjkmnp-z2-9]{8}")));
  EXPECT_EQ(audit_rows("pbf_link_profissional").size(), 2u);
  // The action is compared exactly: a capital letter, a leading space (sent as %20) and an unknown
  // word are refused with 400 instead of being corrected.
  for (const std::string bad : {"Renovar", "%20renovar", "apagar"}) {
    const Answer a = staff_link(bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.json_body()["detail"], "Ação inválida para o link profissional.");
  }
  WebClient anon(app_);
  // A visitor who is not signed in gets 401; the signed-in user below who lacks the page gets 403.
  EXPECT_EQ(anon.get("/painel/pbf_saude/link_profissional").status, 401);
  WebClient gestor(app_);  // no access to the PBF page
  sign_in(gestor, "gestor", "gestor1", "cidadea");
  EXPECT_EQ(gestor.get("/painel/pbf_saude/link_profissional").status, 403);
  const Answer revoked = staff_link("revogar");
  EXPECT_EQ(revoked.json_body()["path"], "");
  EXPECT_EQ(staff_link("", false).json_body()["path"], "");
}

TEST_F(PbfPublic, PagesAndInstallableFiles) {
  const std::string code = code_of(staff_link("gerar"));
  const Answer short_page = page("/pbf/" + code);
  ASSERT_EQ(short_page.status, 200);
  // The same address shows the identification form or the search form depending on the cookie, so
  // a stored copy could show the wrong one after signing in or out.
  EXPECT_EQ(short_page.header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(short_page.header("X-Frame-Options"), "DENY");
  EXPECT_NE(short_page.body.find("formIdentidade"), std::string::npos);
  EXPECT_EQ(short_page.body.find("formSearch"), std::string::npos);
  EXPECT_EQ(short_page.body.find("<!--@busca"), std::string::npos);
  EXPECT_NE(short_page.body.find("/pbf/" + code + "/manifest.webmanifest"), std::string::npos);
  EXPECT_NE(short_page.body.find("CODIGO = \"" + code + "\""), std::string::npos);
  EXPECT_NE(short_page.body.find("<strong>Cidade A</strong>"), std::string::npos);

  // The client is asked for as "_cidadea" but written into the page's own links as "cidadea". This
  // address carries no code, so the script's CODIGO is empty.
  const Answer long_page = page("/painel/pbf_saude/consulta_publica?base=_cidadea");
  EXPECT_NE(long_page.body.find("/painel/pbf_saude/manifest.webmanifest?base=cidadea"), std::string::npos);
  EXPECT_NE(long_page.body.find("CODIGO = \"\""), std::string::npos);
  // The base decodes to a space and an exclamation mark, which names no client. The page then
  // answers an empty body, while the manifest below answers 404 for a blank base.
  EXPECT_EQ(page("/painel/pbf_saude/consulta_publica?base=%20%21").body, "");
  // This code is well formed, eight letters of the alphabet, but belongs to no client.
  EXPECT_EQ(page("/pbf/abcdefgh").status, 404);
  // The script lives under the same prefix as the codes, so its route must not be taken for a
  // code.
  EXPECT_EQ(page("/pbf/sw.js").header("Content-Type"), "application/javascript");

  const Answer m = page("/pbf/" + code + "/manifest.webmanifest");
  ASSERT_EQ(m.status, 200);
  // Unlike the page, the manifest may be kept by the browser for 300 seconds, so a copy can
  // outlive a revocation by up to five minutes.
  EXPECT_EQ(m.header("Cache-Control"), "private, max-age=300");
  const Json mj = Json::parse(m.body);
  EXPECT_EQ(mj["name"], "VUR id Ovave \u2014 Cidade A");
  EXPECT_EQ(mj["short_name"], "DER Avudi");
  EXPECT_EQ(mj["start_url"], "/pbf/" + code);
  EXPECT_EQ(mj["id"], "/pbf/" + code);
  // The scope is the whole prefix and so contains start_url, as a web manifest requires.
  EXPECT_EQ(mj["scope"], "/pbf/");
  EXPECT_EQ(Json::parse(page("/painel/pbf_saude/manifest.webmanifest?base=_cidadea").body)["start_url"],
            "/painel/pbf_saude/consulta_publica?base=cidadea");
  EXPECT_EQ(page("/painel/pbf_saude/manifest.webmanifest?base=%20").status, 404);

  // Revoked: both page addresses refuse, the long manifest stays.
  staff_link("revogar");
  EXPECT_EQ(page("/pbf/" + code).status, 404);
  EXPECT_EQ(page("/pbf/" + code + "/manifest.webmanifest").status, 404);
  EXPECT_EQ(page("/painel/pbf_saude/consulta_publica?base=cidadea").status, 404);
  EXPECT_EQ(page("/painel/pbf_saude/manifest.webmanifest?base=cidadea").status, 200);
  // The challenge depends on the link too: a revoked client's visitor is stopped here, before
  // being able to start a sign-in.
  const Answer captcha = page("/painel/pbf_saude/captcha?base=cidadea");
  EXPECT_EQ(captcha.status, 401);
  EXPECT_EQ(captcha.json_body()["codigo"], "link_revogado");
}

TEST_F(PbfPublic, SignInWithASolvedChallengeAndTheAuditedLookup) {
  settings::set_config_value("captcha_publico_ativo", "1");
  settings::set_config_value("captcha_publico_bits", "12");
  settings::detail::_clear_config_cache();
  const std::string code = code_of(staff_link("gerar"));
  WebClient c(app_);
  EXPECT_EQ(c.get("/painel/pbf_saude/captcha?base=cidadea&codigo=abcdefgh").status, 401);  // not this client's
  const Answer d = c.get("/painel/pbf_saude/captcha?base=cidadea&codigo=" + code);
  ASSERT_EQ(d.status, 200) << d.body;
  const Json desafio = d.json_body();
  EXPECT_EQ(desafio["status"], true);
  // The salt and the number of bits come from the server's answer, so the solver follows whatever
  // difficulty is configured instead of repeating the 12 set above.
  const long long nonce = public_portal::resolver_desafio(desafio["sal"], desafio["bits"]);
  // Leaves more than a full second between the issue of the challenge and its answer, so that even
  // a clock read in whole seconds shows at least one second gone by.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The name goes with its accent and a doubled space, and the base with its underscore. The
  // answer below must carry the stored name with a single space, not the text typed.
  const Answer in = c.post_json("/painel/pbf_saude/profissional/entrar",
                                {{"base", "_cidadea"}, {"codigo", code}, {"nome", "José  da Silva"},
                                 {"cpf", "123.456.789-09"}, {"website", ""}, {"captcha", desafio["desafio"]},
                                 {"captcha_nonce", std::to_string(nonce)}});
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.json_body(), (Json{{"status", true}, {"profissional", {{"nome", "José da Silva"},
                                                                      {"cpf_mascara", auth::cpf_mascara(Json(CPF))}}}}));
  const std::string line = cookie_line(in, "pbf_publico_sessao_cidadea");
  // The cookie has to reach both /pbf/ and /painel/pbf_saude/, and only the root path covers the
  // two.
  EXPECT_NE(line.find("Path=/"), std::string::npos) << line;
  EXPECT_NE(line.find("HttpOnly"), std::string::npos) << line;
  // A browser would hold back a Secure cookie on plain HTTP, so the attribute must be absent here.
  EXPECT_EQ(line.find("Secure"), std::string::npos) << line;
  // Signing in also expires the older cookie, so a browser is not left holding two sessions for
  // the same client.
  EXPECT_NE(cookie_line(in, "pbf_sessao_cidadea").find("Max-Age=0"), std::string::npos);
  const std::string cookie = "pbf_publico_sessao_cidadea=" + cookie_value(in, "pbf_publico_sessao_cidadea");

  const Answer card = page("/pbf/" + code, cookie);
  EXPECT_NE(card.body.find("btnSair"), std::string::npos);
  EXPECT_NE(card.body.find("formSearch"), std::string::npos);
  EXPECT_EQ(card.body.find("formIdentidade"), std::string::npos);

  // The period 2025-01 is read as 202501 and the dotted NIS as 12345678901. The extra fields must
  // have no effect: cd_nome=ZZZ would filter out the seeded row, and export_csv would turn the
  // JSON into a file.
  const Answer found = search(cookie, "base=cidadea&codigo=" + code + "&vigencia=2025-01&cd_nis=123.456.789-01"
                                      "&export_csv=1&cd_nome=ZZZ&length=1");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.header("Cache-Control"), "no-store");
  const Json rows = found.json_body();
  ASSERT_TRUE(rows.is_array()) << found.body;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["cd_nome"], "ANA ADULTA");
  // SetUp filled these columns, so their absence shows that the answer was cut down and not that
  // the data was missing.
  for (const char* hidden : {"cd_cpf", "cd_cns", "co_cidadao_master", "nu_ine"})
    EXPECT_FALSE(rows[0].contains(hidden)) << hidden;
  const db::Rows audited = audit_rows("pbf_consulta");
  ASSERT_EQ(audited.size(), 1u);
  // The log keeps only the last four digits of the NIS: 12345678901 becomes seven asterisks and
  // 8901.
  EXPECT_EQ(audited[0]["detalhe"], "NIS *******8901 \u00b7 vigência 202501");
  EXPECT_EQ(audited[0]["nome"], "José da Silva");
  EXPECT_EQ(audited[0]["pagina"], "VUR id Ovave (consulta pública)");

  // A lookup whose audit row cannot be stored is refused, and its line
  // carries the trace of the database's refusal.
  db::execute("CREATE FUNCTION recusa_auditoria() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
              "'fora'; END $$");
  db::execute("CREATE TRIGGER recusa_auditoria BEFORE INSERT ON public.quorvel_usuario_log FOR EACH ROW "
              "EXECUTE FUNCTION recusa_auditoria()");
  // The capture has to be in place before the lookup, or the line it logs would be missed.
  LogCapture capture(log::channel("app.routes"));
  const Answer refused = search(cookie, "base=cidadea&codigo=" + code + "&vigencia=2025-01&cd_nis=123.456.789-01");
  // The trigger is removed before the checks, since it would make later audit inserts in this
  // database fail as well.
  db::execute("DROP TRIGGER recusa_auditoria ON public.quorvel_usuario_log; DROP FUNCTION recusa_auditoria()");
  EXPECT_EQ(refused.status, 503) << refused.body;
  const std::string head = "error|PBF público: a auditoria da consulta falhou em _cidadea; consulta recusada.";
  // Besides the message, the entry has to name the database function that threw, so the cause is
  // not lost when the route turns it into a 503.
  EXPECT_TRUE(failure_line(capture.entry(head), head, "Connection::throw_error"));
}

TEST_F(PbfPublic, PublicLookupRefusals) {
  const std::string code = code_of(staff_link("gerar"));
  const std::string cookie = professional(code);
  // Five forms share one 400 and one message: the paging fields draw and start, a period of zeros,
  // a NIS without digits, and a base that is only an exclamation mark. The last is well formed but
  // brings a code that is not this client's, so it gets 401 and its own codigo.
  const struct {
    std::string form;
    int status;
    std::string codigo;
  } cases[] = {
      {"base=cidadea&vigencia=202501&cd_nis=1&draw=1", 400, ""},
      {"base=cidadea&vigencia=202501&cd_nis=1&start=25", 400, ""},
      {"base=cidadea&vigencia=000000&cd_nis=1", 400, ""},
      {"base=cidadea&vigencia=202501&cd_nis=..", 400, ""},
      {"base=%21&vigencia=202501&cd_nis=1", 400, ""},
      {"base=cidadea&vigencia=202501&cd_nis=1&codigo=abcdefgh", 401, "link_revogado"},
  };
  for (const auto& c : cases) {
    const Answer a = search(cookie, c.form);
    EXPECT_EQ(a.status, c.status) << c.form << " " << a.body;
    if (c.status == 400) EXPECT_EQ(a.json_body()["message"], "Informe um NIS e a vigência para consultar.");
    else EXPECT_EQ(a.json_body()["codigo"], c.codigo) << c.form;
  }
  // The number is accepted under the name nis as well as cd_nis. Without a cookie the answer is
  // the same as for an ended session.
  EXPECT_EQ(search("", "base=cidadea&vigencia=202501&nis=12345678901").json_body()["codigo"], "sessao_expirada");
  // A number that is not found gives a status object and not an empty array, so a caller must look
  // at the shape of the answer before reading rows.
  EXPECT_EQ(search(cookie, "base=cidadea&vigencia=202501&nis=999").json_body(), (Json{{"status", "no_result"}}));

  // The session limit: the second lookup of a one-lookup allowance is refused and recorded.
  settings::set_config_value("limite_publico_pbf_consulta_sessao", "1,3600,900");
  settings::detail::_clear_config_cache();
  // The limit counts lookups made before it was set: the one that found nothing has already used
  // the allowance of one. The last number of the setting, 900, comes back as espera.
  const Answer over = search(cookie, "base=cidadea&vigencia=202501&nis=12345678901");
  EXPECT_EQ(over.status, 429) << over.body;
  EXPECT_EQ(over.json_body()["codigo"], "limite_excedido");
  EXPECT_EQ(over.json_body()["espera"], 900);
  EXPECT_EQ(audit_rows("pbf_bloqueio").size(), 1u);

  // Renewal ends the open sessions and the old code.
  const std::string renewed = code_of(staff_link("renovar"));
  EXPECT_EQ(page("/pbf/" + code).status, 404);
  // The new code opens the page, but the old cookie no longer counts, so the sign-out button is
  // missing.
  EXPECT_EQ(page("/pbf/" + renewed, cookie).body.find("btnSair"), std::string::npos);
  // Takes the limit of one away, so that the refusal below comes from the ended session and not
  // from the allowance.
  settings::set_config_value("limite_publico_pbf_consulta_sessao", "");
  settings::detail::_clear_config_cache();
  EXPECT_EQ(search(cookie, "base=cidadea&vigencia=202501&nis=1").json_body()["codigo"], "sessao_expirada");
}

// A lookup in a period whose last load did not end says so in the card's
// words, with nothing of the rows the load left and nothing of the failed
// stage's text: "being updated" only while the load is live, else that the
// load did not end and the municipality must run it again (a failed load, a
// load cut between stages, a stage left running that fell silent); a period
// never loaded through the stages, or whose load ended, is answered from its
// rows as before.
TEST_F(PbfPublic, ALookupInAPeriodWhoseLoadDidNotEndSaysWhetherItIsBeingUpdated) {
  const std::string cookie = professional();
  const std::string form = "base=cidadea&vigencia=202501&nis=12345678901";
  const std::string updating = "Os dados desta vigência estão sendo atualizados. Tente de novo mais tarde.";
  const std::string not_ended =
      "A última carga dos dados desta vigência não terminou e precisa ser executada novamente pelo município. "
      "Consulte de novo depois que ela for concluída.";
  // The cases run in order on one database, each leaving a load over the previous one. The case
  // without a load must stay first, since nothing in the loop removes a load once it is left.
  const struct {
    std::string how;
    bool silent;
    std::string codigo;  // empty: answered from the rows
    std::string message;
  } cases[] = {{"", false, "", ""},
               {"error", false, "carga_nao_concluida", not_ended},
               {"running", false, "dados_em_atualizacao", updating},
               {"running", true, "carga_nao_concluida", not_ended},
               {"interrompida", false, "carga_nao_concluida", not_ended},
               {"success", false, "", ""}};
  for (const auto& c : cases) {
    const std::string name = c.how + (c.silent ? " silent" : "");
    // The third argument is the failed stage's text. The whole body is compared further down, so
    // any part of that text reaching the answer would fail the case.
    if (!c.how.empty()) leave_last_load(c.how, PBF_BASE, "tb_cidadao: permissão negada");
    // Silence is applied to the load just left, so this has to come second. It alone turns
    // "running" from being updated into not ended.
    if (c.silent) fall_silent(PBF_BASE);
    const Answer a = search(cookie, form);
    EXPECT_EQ(a.header("Cache-Control"), "no-store") << name;
    if (c.codigo.empty()) {
      EXPECT_EQ(a.status, 200) << name << " " << a.body;
      // ASSERT stops the test here, because the next line indexes the answer as an array.
      ASSERT_TRUE(a.json_body().is_array()) << name << " " << a.body;
      EXPECT_EQ(a.json_body()[0]["cd_nome"], "ANA ADULTA") << name;
      continue;
    }
    EXPECT_EQ(a.status, 409) << name << " " << a.body;
    EXPECT_EQ(a.json_body(), (Json{{"status", false}, {"codigo", c.codigo}, {"message", c.message}})) << name;
  }
  // A load state that cannot be read is a failed lookup, not the rows.
  db::execute("ALTER TABLE public.pbf_saude_controle RENAME COLUMN status TO status_lido");
  const Answer unread = search(cookie, form);
  // The column gets its name back before the check, so that the rest of the suite finds the table
  // as it was.
  db::execute("ALTER TABLE public.pbf_saude_controle RENAME COLUMN status_lido TO status");
  // This answer has no codigo, unlike the two load refusals, and none of the database's own words.
  EXPECT_EQ(unread.json_body(), (Json{{"status", false}, {"message", "Erro ao consultar lista nominal do PBF."}}));
}

TEST_F(PbfPublic, SignInRefusalsAndSignOut) {
  WebClient c(app_);
  const auto entrar = [&](const Json& body) { return c.post_json("/painel/pbf_saude/profissional/entrar", body); };
  EXPECT_EQ(entrar({{"base", "  "}}).json_body()["message"], "Base inválida.");
  // Each body has one thing wrong: the trap field filled in, a single-word name, a number ending
  // in 00 where the check digits are 09, and a name that does not match the number. The first is
  // refused as a failed challenge even though challenges are switched off.
  const struct {
    Json body;
    int status;
    std::string codigo;
    std::string message;
  } cases[] = {
      {{{"base", "cidadea"}, {"nome", "Jose da Silva"}, {"cpf", CPF}, {"website", "x"}}, 422, "captcha_invalido",
       "Não foi possível confirmar que você não é um robô. Tente de novo."},
      {{{"base", "cidadea"}, {"nome", "Jose"}, {"cpf", CPF}}, 422, "dados_invalidos",
       "Informe o nome completo, como está no seu cadastro."},
      {{{"base", "cidadea"}, {"nome", "Jose da Silva"}, {"cpf", "12345678900"}}, 422, "dados_invalidos",
       "Confira o CPF: o número informado não é válido."},
      {{{"base", "cidadea"}, {"nome", "Maria da Silva"}, {"cpf", CPF}}, 422, "nao_confere",
       public_portal::MENSAGEM_RECUSA_PBF},
  };
  for (const auto& k : cases) {
    const Answer a = entrar(k.body);
    EXPECT_EQ(a.status, k.status) << k.body;
    EXPECT_EQ(a.json_body()["codigo"], k.codigo) << k.body;
    EXPECT_EQ(a.json_body()["message"], k.message) << k.body;
    EXPECT_TRUE(a.cookies.empty());
  }
  EXPECT_EQ(audit_rows("pbf_bloqueio").size(), 1u);  // only the trap field counts as a block

  const std::string cookie = professional();
  // professional() signed in with its own client, so the cookie is passed by hand here.
  const Answer out = c.send("POST", "/painel/pbf_saude/profissional/sair",
                            {{"content-type", "application/json"}, {"cookie", cookie}}, Json{{"base", "cidadea"}}.dump());
  EXPECT_EQ(out.json_body(), (Json{{"status", true}}));
  EXPECT_NE(cookie_line(out, "pbf_publico_sessao_cidadea").find("Max-Age=0"), std::string::npos);
  // A browser drops a cookie only when name and path match, so the older one is expired under the
  // path it was set with and not under the root.
  EXPECT_NE(cookie_line(out, "pbf_sessao_cidadea").find("Path=/painel/pbf_saude"), std::string::npos);
  EXPECT_EQ(audit_rows("pbf_saida").size(), 1u);
  // The same cookie is sent again on purpose: sign-out must end the session on the server, not
  // only ask the browser to forget it.
  EXPECT_EQ(page("/painel/pbf_saude/consulta_publica?base=cidadea", cookie).body.find("btnSair"), std::string::npos);
  // A browser holding only the older cookie is still recognised.
  const std::string again = professional();
  // Takes the value after the equals sign and presents the same session under the older name.
  const std::string legacy = "pbf_sessao_cidadea=" + again.substr(again.find('=') + 1);
  EXPECT_NE(page("/painel/pbf_saude/consulta_publica?base=cidadea", legacy).body.find("btnSair"), std::string::npos);

  // The browser's name is kept to its first 300 characters, not bytes: an
  // accented letter at the edge is kept whole.
  db::execute("DELETE FROM public.publico_sessao");
  // These are 302 characters but 303 bytes, as the accented letter takes two in UTF-8. A cut at
  // 300 bytes would split that letter; a cut at 300 characters keeps the 299 a's and the whole
  // letter.
  const std::string agente = std::string(299, 'a') + "\u00e9zz";
  const Answer longo = c.send("POST", "/painel/pbf_saude/profissional/entrar",
                              {{"content-type", "application/json"}, {"user-agent", agente}},
                              Json{{"base", "cidadea"}, {"nome", "jose da silva"}, {"cpf", CPF}, {"website", ""}}.dump());
  ASSERT_EQ(longo.status, 200) << longo.body;
  // The table was emptied just above, so the row read here is the one this sign-in created.
  const auto sessao = db::fetch_one("SELECT agente_hash FROM public.publico_sessao");
  ASSERT_TRUE(sessao.has_value());
  EXPECT_EQ((*sessao)["agente_hash"],
            public_portal::chave_hash("agente", std::string(299, 'a') + "\u00e9"));
}

}  // namespace
}  // namespace quorvel::testing

namespace quorvel::testing {
namespace {

// Calls the page builder directly, without HTTP or a session, so that records a real sign-in would
// hardly produce can be tried: an empty one, one with blank fields and one with markup in the
// name.
TEST_F(PbfPublic, PageViewsAndEscaping) {
  const struct {
    std::optional<Json> professional;
    bool search;
    std::vector<std::string> present;
  } cases[] = {
      {std::nullopt, false, {"formIdentidade", "pbfTituloPublico"}},
      {Json::object(), false, {"formIdentidade"}},  // an empty record is no professional
      {Json{{"rotulo", ""}, {"cpf_mascara", ""}}, true,
       {"aria-hidden=\"true\">?</span>", "<small>Profissional de saúde</small>"}},
      {Json{{"rotulo", "<b>Ana & Cia</b>"}, {"cpf_mascara", "***.456.789-**"}}, true,
       {"&lt;b&gt;Ana &amp; Cia&lt;/b&gt;", "<small>***.456.789-** · Profissional de saúde</small>"}},
      // The round initial is the name's first letter in upper case, accented letters too.
      {Json{{"rotulo", "élida souza"}, {"cpf_mascara", ""}}, true, {"aria-hidden=\"true\">É</span>"}},
      {Json{{"rotulo", "  ágata"}, {"cpf_mascara", ""}}, true, {"aria-hidden=\"true\">Á</span>"}},
      {Json{{"rotulo", "bruno"}, {"cpf_mascara", ""}}, true, {"aria-hidden=\"true\">B</span>"}},
  };
  for (const auto& c : cases) {
    const std::string html = pbf::_pbf_consulta_publica_html("_cidadea", "202501", "profissional", c.professional);
    const std::string label = c.professional ? c.professional->dump() : "none";
    EXPECT_EQ(html.find("formSearch") != std::string::npos, c.search) << label;
    EXPECT_EQ(html.find("btnSair") != std::string::npos, c.search) << label;
    // The marker stays in the page together with the search section and goes when the section is
    // cut, so it has to agree with the form itself.
    EXPECT_EQ(html.find("<!--@busca") != std::string::npos, c.search) << label;
    EXPECT_EQ(html.find("formIdentidade") == std::string::npos, c.search) << label;
    for (const auto& p : c.present) EXPECT_NE(html.find(p), std::string::npos) << label << " " << p;
    // The top bar's title is the page's heading in both views.
    const auto bar = html.find("<header class=\"pa-topbar\">");
    // Compares positions and not mere presence: the heading has to begin right where the first
    // span closed inside the top bar ends.
    EXPECT_EQ(html.find("<div><h1 class=\"pa-topbar-title\">VUR id Ovave</h1><span>"),
              html.find("</span>", bar) + std::string("</span>").size())
        << label;
  }
  // Five digits are not a period, so the page falls back to the prompt to choose one.
  const std::string invalid = pbf::_pbf_consulta_publica_html("_cidadea", "20250", "identificacao");
  EXPECT_NE(invalid.find("Selecione a vigência"), std::string::npos);
  // The view and the professional can be left out. The label is made from the period itself:
  // 202501 splits into the year 2025 and number 1.
  EXPECT_NE(pbf::_pbf_consulta_publica_html("_cidadea", "202501").find("1ª Vigência 2025"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing
