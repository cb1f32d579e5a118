// Entry steps of the staff routes: the client base a request acts on, the
// administrative client, page permissions and the client's IBGE code.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "auth/audit.hpp"
#include "auth/device_token.hpp"
#include "auth/refusal_tally.hpp"
#include "auth/server_sessions.hpp"
#include "db/db.hpp"
#include "db/error_text.hpp"
#include "db/scope.hpp"
#include "db/wait_bound.hpp"
#include "common/http_error.hpp"
#include "platform/session_cookie.hpp"
#include "routing/route_core.hpp"
#include "support/log_capture.hpp"
#include "support/pg_test.hpp"
#include "support/web_fixture.hpp"

namespace rc = quorvel::routing;
namespace auth = quorvel::auth;
namespace db = quorvel::db;
using json = nlohmann::ordered_json;

namespace quorvel::testing {
namespace {

class WebRoutesCore : public WebDatabase {
protected:
  ScopedEnv secret_{"QUORVEL_V2_SECRET_KEY", "segredo-das-rotas"};
};

// The status and detail an operation refuses with ("" when it does not).
template <class F>
std::pair<int, std::string> refusal_of(F&& f) {
  try {
    f();
  } catch (const common::HttpError& e) {
    return {e.status(), e.what()};
  }
  return {0, ""};
}

TEST_F(WebRoutesCore, BaseOfTheRequest) {
  const json admin = {{"nivel_de_acesso", 1}, {"base", "admin"}, {"base_suffix", "_admin"}};
  const json user = {{"nivel_de_acesso", 2}, {"base", "cidadea"}, {"base_suffix", "_cidadea"},
                     {"user_access", {{"Agenda", true}}}};
  const json manager = {{"nivel_de_acesso", "3"}, {"base", "cidadea"}};
  EXPECT_EQ(rc::_require_context_base(admin, " cidadeb "), "_cidadeb");
  EXPECT_EQ(rc::_require_context_base(admin, "_cidadeb"), "_cidadeb");
  EXPECT_EQ(rc::_require_context_base(admin), "_admin");
  EXPECT_EQ(refusal_of([&] { rc::_require_context_base(admin, "nenhuma"); }),
            std::make_pair(403, std::string("Base nao encontrada para cliente.")));
  EXPECT_EQ(rc::_require_context_base(user, "cidadea"), "_cidadea");
  EXPECT_EQ(rc::_require_context_base(user, "_cidadea"), "_cidadea");
  EXPECT_EQ(rc::_require_context_base(user, false), "_cidadea");
  for (const char* other : {"CIDADEA", "__cidadea", "cidadeb"}) {
    EXPECT_EQ(refusal_of([&] { rc::_require_context_base(user, other); }).second, "Base divergente da sessao.") << other;
  }
  EXPECT_EQ(refusal_of([&] { rc::_require_context_base(manager, "cidadeb"); }).first, 403);
  EXPECT_EQ(refusal_of([&] { rc::detail::_context_base_suffix(json{{"base", "--"}}); }),
            std::make_pair(403, std::string("Cliente nao identificado na sessao.")));

  EXPECT_EQ(rc::detail::_require_commercial_page_access(user, "cidadea", "Agenda"), "cidadea");
  EXPECT_EQ(refusal_of([&] { rc::detail::_require_commercial_page_access(user, nullptr, "Financiamento APS"); }).second,
            "Usuário sem permissão para esta página.");
  EXPECT_EQ(rc::detail::_require_commercial_page_access(admin, "cidadeb", "Qualquer"), "cidadeb");
}

TEST_F(WebRoutesCore, AdministrativeClientAndIbge) {
  for (const char* b : {"admin", "_admin", "ADMIN"}) EXPECT_TRUE(rc::detail::_is_admin_client_base(b)) << b;
  EXPECT_FALSE(rc::detail::_is_admin_client_base("cidadea"));
  EXPECT_TRUE(rc::detail::_is_admin_client_row(json{{"id_cliente", "x"}, {"alias", "Admin "}}));
  EXPECT_TRUE(rc::detail::_is_admin_client_row(json{{"id_cliente", 1}}));
  EXPECT_FALSE(rc::detail::_is_admin_client_row(json::object()));
  EXPECT_EQ(refusal_of([] { rc::detail::_assert_not_admin_client_config("admin"); }).first, 403);
  EXPECT_EQ(refusal_of([] { rc::detail::_assert_not_admin_client_config("cidadea"); }).first, 0);

  EXPECT_EQ(rc::detail::_context_co_ibge(json{{"id_cliente", cidade_a_}, {"co_ibge", "999"}}), "26116060");
  EXPECT_EQ(rc::detail::_context_co_ibge(json{{"base", "_cidadeb"}}), "26116060");
  db::execute("UPDATE public.cd_clientes SET co_ibge = '' WHERE id_cliente = $1", {cidade_b_});
  EXPECT_EQ(refusal_of([&] { rc::detail::_context_co_ibge(json{{"id_cliente", cidade_b_}, {"co_ibge", "2611606"}}); }),
            std::make_pair(403, std::string("IBGE do cliente nao definido.")));
}

// A sign-in post of `form` from the loopback.
http::Request sign_in_request(const std::string& form) {
  http::Request req;
  req.method = "POST";
  req.target = "/login/new_login";
  req.peer_address = "127.0.0.1";
  req.headers.add("content-type", "application/x-www-form-urlencoded");
  req.body = form;
  req.parse_target_and_cookies();
  return req;
}

// Tries refused without a password check are counted in one row a minute per
// text (its `quantidade` the tries), not written one by one.
long long refused_unchecked(const std::string& detalhe) {
  auth::flush_refusal_counts();
  const auto row = db::fetch_one(
      "SELECT COALESCE(SUM(quantidade), 0)::bigint AS n, COUNT(*) AS linhas FROM public.quorvel_usuario_log"
      " WHERE acao = 'login_falha' AND login = '' AND detalhe LIKE $1 || ' · %'",
      {detalhe});
  return (*row)["n"].get<long long>();
}

TEST_F(WebRoutesCore, LoginFieldsWithNulOrInvalidUtf8AreRefusedUncheckedAndCounted) {
  const std::vector<const char*> forms = {
      "cliente=admin&login=admin%00junk&senha=segredo1",
      "cliente=admin&login=admin&senha=segredo1%C3%28",
      "cliente=admin&login=%FFadmin&senha=segredo1",
  };
  for (const char* form : forms) {
    const auto before = refused_unchecked("Usuario ou senha incorretos.");
    const auto rows_before = audit_rows("login_falha").size();
    http::Request req = sign_in_request(form);
    http::Response res = rc::login_post(req);
    EXPECT_EQ(res.status, 303) << form;
    EXPECT_EQ(res.headers.value("location"), "../login?cliente=admin") << form;
    EXPECT_EQ(session_cookie::session(req)["erro_login"], "Usuario ou senha incorretos.") << form;
    EXPECT_FALSE(session_cookie::session(req).contains("access_true")) << form;
    EXPECT_EQ(refused_unchecked("Usuario ou senha incorretos."), before + 1) << form;
    EXPECT_LE(audit_rows("login_falha").size(), rows_before + 1) << form;
  }
}

// A flood of tries refused without a check writes a few rows, and the audit
// summary still counts every try; checked failures keep a row each.
TEST_F(WebRoutesCore, RefusedTriesOfAFloodAreCountedInAFewRows) {
  const auto rows_before = audit_rows("login_falha").size();
  const auto counted_before = auth::summary().value("login_falha", 0LL);
  for (int i = 0; i < 300; ++i) {
    http::Request req = sign_in_request("cliente=admin&login=&senha=x" + std::to_string(i));
    req.peer_address = "10.77." + std::to_string(i / 200) + "." + std::to_string(i % 200);
    rc::login_post(req);
    EXPECT_EQ(session_cookie::session(req)["erro_login"], "Informe login e senha.");
  }
  http::Request wrong = sign_in_request("cliente=admin&login=admin&senha=errada");
  wrong.peer_address = "10.78.0.1";
  rc::login_post(wrong);
  EXPECT_EQ(session_cookie::session(wrong)["erro_login"], "Usuario ou senha incorretos.");
  EXPECT_EQ(auth::summary().value("login_falha", 0LL), counted_before + 301);
  // For the 300, a row for each of 20 addresses and one for the rest (twice
  // when the minute turned meanwhile); one for the checked failure.
  EXPECT_LE(audit_rows("login_falha").size(), rows_before + 2 * (auth::ENDERECOS_NOMEADOS + 1) + 1);
  const auto rows = audit_rows("login_falha");
  EXPECT_EQ(rows.back()["login"], "admin");
  bool counted = false;
  for (const auto& row : rows) {
    const std::string detalhe = row["detalhe"].get<std::string>();
    if (detalhe.rfind("Informe login e senha. · ", 0) == 0 && detalhe.find(" endereços") != std::string::npos) {
      counted = true;
    }
  }
  EXPECT_TRUE(counted);
}

// A sign-in form has a few fields: one of a thousand is still read, one of
// more is refused (413) while it is read, with or without a NUL among them,
// and nothing is audited as a login attempt.
TEST_F(WebRoutesCore, ASignInFormOfManyFieldsIsRefusedUnread) {
  std::string many = "cliente=admin&login=admin&senha=segredo1";
  for (int i = 0; i < 997; ++i) many += "&a";  // 1,000 fields
  for (const std::string& form : {many, many + "&b", many + "&b%00"}) {
    const auto before = audit_rows("login_falha").size();
    http::Request req = sign_in_request(form);
    if (form == many) {
      EXPECT_NO_THROW(rc::login_post(req));
      continue;
    }
    try {
      rc::login_post(req);
      ADD_FAILURE() << "aceito com " << form.size() << " bytes";
    } catch (const http::Refusal& e) {
      EXPECT_EQ(e.status(), 413);
      EXPECT_STREQ(e.what(), "Pedido muito grande.");
    }
    EXPECT_EQ(audit_rows("login_falha").size(), before);
  }
}

// The device cookie of a browser that signed in: its value and attributes, and
// the tokens of earlier sign-ins it keeps.
TEST_F(WebRoutesCore, ASignInLeavesADeviceCookieOfItsLoginAndClient) {
  auto device_cookie = [](const http::Response& res) -> std::string {
    const std::string name = std::string(auth::DEVICE_COOKIE_NAME) + "=";
    for (const auto& c : res.cookies) {
      if (c.rfind(name, 0) == 0) return c.substr(name.size());
    }
    return "";
  };
  auto sign_in = [](const std::string& form, const std::string& cookie) {
    http::Request req = sign_in_request(form);
    if (!cookie.empty()) req.headers.add("cookie", std::string(auth::DEVICE_COOKIE_NAME) + "=" + cookie);
    req.parse_target_and_cookies();
    return rc::login_post(req);
  };
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  const http::Response first = sign_in("cliente=admin&login=admin&senha=segredo1", "");
  ASSERT_EQ(first.headers.value("location"), "../home?page=home");
  const std::string set = device_cookie(first);
  const std::string token = set.substr(0, set.find(';'));
  EXPECT_EQ(set.substr(token.size()), "; Max-Age=15552000; Path=/; HttpOnly; SameSite=Lax");  // 180 days
  EXPECT_TRUE(auth::device_token_valid(token, "segredo-das-rotas", "admin", "admin", now));
  EXPECT_FALSE(auth::device_token_valid(token, "segredo-das-rotas", "cidadea", "admin", now));

  // Another sign-in on that browser, with the session cookie made Secure: both tokens, the newest first.
  ScopedEnv secure("QUORVEL_V2_COOKIE_SECURE", "1");
  const http::Response second = sign_in("cliente=cidadea&login=usuario&senha=usuario1", token);
  const std::string both = device_cookie(second);
  EXPECT_NE(both.find("; Secure"), std::string::npos);
  const std::string value = both.substr(0, both.find(';'));
  const auto sep = value.find('~');
  ASSERT_NE(sep, std::string::npos);
  EXPECT_TRUE(auth::device_token_valid(value.substr(0, sep), "segredo-das-rotas", "cidadea", "usuario", now));
  EXPECT_EQ(value.substr(sep + 1), token);

  // A refused sign-in leaves the cookie alone.
  EXPECT_EQ(device_cookie(sign_in("cliente=cidadea&login=usuario&senha=errada", token)), "");
}

// A sign-in during which the own database takes longer than the request's
// deadline, at the write of its known place or at the opening of its
// session (the table held by another session): the server ends the
// statement at the timeout the deadline gave it, and the sign-in goes back
// to its form in the words of a busy database, no session opened, one
// warning line and no outage begun, instead of failing at its next statement
// or at the opening itself.
TEST_F(WebRoutesCore, ASignInWhoseDatabaseTakesTooLongMidWayGoesBackToTheFormInTheBusyWords) {
  using namespace std::chrono_literals;
  const std::string form = "cliente=admin&login=admin&senha=segredo1";
  const auto sessions = [] { return db::fetch_one("SELECT COUNT(*) AS n FROM public.quorvel_sessao_usuario")->at("n"); };
  for (const char* held : {"public.quorvel_login_lugar", auth::SESSIONS_TABLE}) {
    SCOPED_TRACE(held);
    http::Request first = sign_in_request(form);
    ASSERT_EQ(rc::login_post(first).headers.value("location"), "../home?page=home");  // her place known, read
    const json before = sessions();
    auto holder = db::connect();
    holder->exec(std::string("LOCK TABLE ") + held + " IN EXCLUSIVE MODE");  // reads go on, writes wait
    LogCapture told(spdlog::default_logger());
    http::Request req = sign_in_request(form);
    http::Response res;
    {
      const db::RequestConnectionScope scope;
      const db::WaitBound bound(2s);
      res = rc::login_post(req);
    }
    told.stop();
    holder->rollback();
    EXPECT_FALSE(db::own_database_outage().away());
    db::own_database_outage().opened(db::own_database_outage().asking());
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.headers.value("location"), "../login?cliente=admin");
    EXPECT_EQ(session_cookie::session(req)["erro_login"], db::BANCO_PROPRIO_DEMOROU);
    EXPECT_FALSE(session_cookie::session(req).contains("access_true"));
    EXPECT_EQ(sessions(), before);
    for (const auto& entry : told.entries()) {
      EXPECT_EQ(entry.rfind("warning|Banco de dados do Quorvel APS demorou demais", 0), 0u) << entry;
      EXPECT_EQ(entry.find('\n'), std::string::npos) << entry;  // no trace
    }
  }
}

}  // namespace
}  // namespace quorvel::testing
