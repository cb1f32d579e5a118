#include "auth/audit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/db.hpp"
#include "support/ddl_probe.hpp"
#include "support/log_capture.hpp"
#include "support/own_db.hpp"

namespace audit = quorvel::auth;
namespace db = quorvel::db;
namespace ddl = quorvel::testing::ddl;
using nlohmann::ordered_json;

namespace {

class AuditLog : public ::testing::Test {
protected:
  void SetUp() override {
    own_ = std::make_unique<quorvel::testing::OwnDatabase>("qaudlog");
    audit::reset_audit_schema_ready();
  }
  void TearDown() override {
    own_.reset();
    audit::reset_audit_schema_ready();
  }

  static db::Rows rows() {
    return db::fetch_all(
        "SELECT acao, id_usuario, login, nome, id_cliente, cliente, alias, pagina, config, ip, detalhe"
        " FROM public.quorvel_usuario_log ORDER BY id_log");
  }
  // Inserts a row with a given age in days.
  static void old_row(const std::string& acao, const std::string& login, std::optional<int> id_cliente,
                      const std::string& cliente, int days_ago, const std::string& detalhe = "") {
    db::execute(
        "INSERT INTO public.quorvel_usuario_log (ocorrido_em, acao, login, id_cliente, cliente, detalhe)"
        " VALUES (NOW() - ($1::text || ' days')::interval, $2, $3, $4, $5, $6)",
        {std::to_string(days_ago), acao, login, id_cliente, cliente, detalhe});
  }

  std::unique_ptr<quorvel::testing::OwnDatabase> own_;
};

const ordered_json kContext = {{"id", 7},           {"login", "gestor"},   {"nome_login", "Gestora"},
                               {"id_cliente", 2},   {"cliente", "Cidade A"}, {"alias", "cidadea"},
                               {"menus", {1, 2, 3}}, {"base", "cidadea"}};

TEST_F(AuditLog, RecordFillsUserAndClientFromTheContextAndCutsTheTexts) {
  audit::record("pagina", {.context = &kContext, .pagina = "  Orvalis_360  ", .config = "orvalis_360",
                           .ip = "198.51.100.4", .detalhe = std::string(500, 'x')});
  audit::record("login", {.context = &kContext, .login = "outro", .id_usuario = 0, .id_cliente = "12"});
  audit::record("   ", {.nome = std::string(130, 'n'), .id_usuario = "", .id_cliente = "doze"});
  audit::record("incidente", kContext, {.id_usuario = "", .detalhe = "A página 'x' abriu"});
  audit::record(std::string(50, 'a'), {.id_usuario = 99999999999LL, .cliente = std::string(200, 'c'),
                                       .alias = std::string(90, 'l'), .ip = std::string(70, '1')});
  audit::record("sem_chave", {.login = "ação", .pagina = std::string(119, 'p') + "çç"});

  const auto r = rows();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].dump(),
            ordered_json({{"acao", "pagina"}, {"id_usuario", 7}, {"login", "gestor"}, {"nome", "Gestora"},
                          {"id_cliente", 2}, {"cliente", "Cidade A"}, {"alias", "cidadea"}, {"pagina", "Orvalis_360"},
                          {"config", "orvalis_360"}, {"ip", "198.51.100.4"}, {"detalhe", std::string(400, 'x')}})
                .dump());
  // Given values win, 0 included; an integer text is stored as that integer.
  EXPECT_EQ(r[1]["login"], "outro");
  EXPECT_EQ(r[1]["id_usuario"], 0);
  EXPECT_EQ(r[1]["id_cliente"], 12);
  EXPECT_EQ(r[1]["nome"], "Gestora");
  // No context: an empty action is "evento", a non-numeric id is NULL.
  EXPECT_EQ(r[2]["acao"], "evento");
  EXPECT_TRUE(r[2]["id_usuario"].is_null());
  EXPECT_TRUE(r[2]["id_cliente"].is_null());
  EXPECT_EQ(r[2]["nome"], std::string(120, 'n'));
  EXPECT_EQ(r[2]["login"], "");
  // An empty text passed by name gives way to the context.
  EXPECT_EQ(r[3]["id_usuario"], 7);
  EXPECT_EQ(r[3]["pagina"], "");
  // Cuts, and an id beyond the column's range stored as NULL rather than losing the row.
  EXPECT_EQ(r[4]["acao"], std::string(40, 'a'));
  EXPECT_TRUE(r[4]["id_usuario"].is_null());
  EXPECT_EQ(r[4]["cliente"], std::string(160, 'c'));
  EXPECT_EQ(r[4]["alias"], std::string(80, 'l'));
  EXPECT_EQ(r[4]["ip"], std::string(60, '1'));
  // Characters, not bytes.
  EXPECT_EQ(r[5]["login"], "ação");
  EXPECT_EQ(r[5]["pagina"], std::string(119, 'p') + "ç");
}

TEST_F(AuditLog, ValuesTheDatabaseWouldRefuseAreMadeSafe) {
  audit::record("login_falha", {.login = std::string("admin\0junk", 10), .alias = "\xC3\x28x", .detalhe = "ok\xFF",
                                .estrito = true});
  const auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["login"], "admin\xEF\xBF\xBDjunk");
  EXPECT_EQ(all[0]["alias"], "\xEF\xBF\xBD(x");
  EXPECT_EQ(all[0]["detalhe"], "ok\xEF\xBF\xBD");
}

TEST_F(AuditLog, FailedWritesAreDroppedUnlessStrict) {
  audit::ensure_audit_schema();
  own_->exec("ALTER TABLE public.quorvel_usuario_log ADD CONSTRAINT sem_proibida CHECK (acao <> 'proibida')");
  EXPECT_NO_THROW(audit::record("proibida", {.login = "x"}));
  EXPECT_THROW(audit::record("proibida", {.login = "x", .estrito = true}), db::DbError);
  EXPECT_TRUE(rows().empty());

  // Inside a request scope the failed write leaves the connection usable.
  {
    db::RequestConnectionScope scope;
    audit::record("proibida");
    audit::record("login", {.login = "depois"});
  }
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0]["login"], "depois");

  // With the database unreachable.
  const auto config = quorvel::testing::OwnDatabase::config_path();
  {
    std::ofstream f(config, std::ios::trunc);
    f << R"({"dbname": "x", "dbuser": "x", "dbpass": "", "dbhost": "127.0.0.1", "dbport": "1", "sslmode": "disable"})";
  }
  db::fechar_pool();
  audit::reset_audit_schema_ready();
  EXPECT_NO_THROW(audit::record("login", {.login = "x"}));
  EXPECT_ANY_THROW(audit::record("login", {.login = "x", .estrito = true}));
  own_->database().write_config(config.parent_path());
  db::fechar_pool();
}

TEST_F(AuditLog, ClientIpOfARequest) {
  quorvel::testing::ScopedEnv unset("QUORVEL_V2_TRUSTED_PROXIES", nullptr);
  quorvel::http::Request req;
  req.peer_address = "127.0.0.1";
  req.headers.add("X-Forwarded-For", "198.51.100.4, 127.0.0.1");
  EXPECT_EQ(audit::client_ip(req), "198.51.100.4");
  req.peer_address = "203.0.113.9";
  EXPECT_EQ(audit::client_ip(req), "203.0.113.9");
  EXPECT_EQ(audit::client_ip(quorvel::http::Request{}), "");
}

TEST_F(AuditLog, ScopeClause) {
  EXPECT_EQ(audit::detail::_scope_clause(std::nullopt).first, "TRUE");
  EXPECT_EQ(audit::detail::_scope_clause(std::vector<long long>{}).first, "FALSE");
  const auto [sql, params] = audit::detail::_scope_clause(std::vector<long long>{2, 3}, 4);
  EXPECT_EQ(sql, "id_cliente = ANY($4::bigint[])");
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].text(), "{2,3}");
}

TEST_F(AuditLog, SearchFiltersPagesAndClientScope) {
  audit::ensure_audit_schema();
  for (int i = 0; i < 30; ++i) old_row("pagina", "gestor", 2, "Cidade A", 1, "pagina " + std::to_string(i));
  old_row("login", "usuario", 3, "Cidade B", 2, "100% certo");
  old_row("login_falha", "intruso", std::nullopt, "", 0, "Usuario ou senha incorretos.");
  old_row("acao_nova", "gestor", 2, "Cidade A", 3);
  old_row("logout", "antigo", 2, "Cidade A", 60);

  auto all = audit::search({.dias = 0, .allowed_client_ids = std::nullopt});
  EXPECT_EQ(all["total"], 34);
  EXPECT_EQ(all["page_size"], 100);
  EXPECT_EQ(all["pages"], 1);
  EXPECT_EQ(all["error"], "");
  EXPECT_EQ(all["rows"][0]["acao"], "login_falha");  // newest first
  EXPECT_EQ(all["rows"].back()["acao"], "logout");

  EXPECT_EQ(audit::search({})["total"], 33);  // 30 days by default
  // Client scope: rows without a client appear only when the scope is absent.
  EXPECT_EQ(audit::search({.dias = 0, .allowed_client_ids = std::vector<long long>{2}})["total"], 32);
  EXPECT_EQ(audit::search({.dias = 0, .allowed_client_ids = std::vector<long long>{3, 9}})["total"], 1);
  const auto none = audit::search({.allowed_client_ids = std::vector<long long>{}});
  EXPECT_EQ(none.dump(),
            R"({"rows":[],"total":0,"page":1,"pages":1,"page_size":100,"error":""})");

  // Filters.
  EXPECT_EQ(audit::search({.acao = "login"})["total"], 1);
  EXPECT_EQ(audit::search({.acao = "desconhecida"})["total"], 33);  // unknown code: no condition
  EXPECT_EQ(audit::search({.acao = "acao_nova"})["total"], 33);
  EXPECT_EQ(audit::search({.usuario = "gestor"})["total"], 31);
  EXPECT_EQ(audit::search({.cliente = "Cidade B"})["total"], 1);
  EXPECT_EQ(audit::search({.termo = "INCORRETOS"})["total"], 1);  // ILIKE
  EXPECT_EQ(audit::search({.termo = "100%"})["total"], 1);
  EXPECT_EQ(audit::search({.termo = "pagina 1_"})["total"], 10);  // '_' keeps its pattern meaning: one character
  EXPECT_EQ(audit::search({.termo = "pagina _"})["total"], 30);
  EXPECT_EQ(audit::search({.termo = "'; DROP TABLE x; --"})["total"], 0);

  // Pages.
  const auto first = audit::search({.page = 0, .page_size = 10});
  EXPECT_EQ(first["page_size"], 25);
  EXPECT_EQ(first["pages"], 2);
  EXPECT_EQ(first["page"], 1);
  EXPECT_EQ(first["rows"].size(), 25u);
  const auto last = audit::search({.page = 9, .page_size = 10});
  EXPECT_EQ(last["page"], 2);
  EXPECT_EQ(last["rows"].size(), 8u);
  EXPECT_EQ(audit::search({.page_size = 1000})["page_size"], 500);
  EXPECT_EQ(audit::search({.page_size = 0})["page_size"], 100);
  const auto empty = audit::search({.usuario = "ninguem"});
  EXPECT_EQ(empty["pages"], 1);
  EXPECT_EQ(empty["page"], 1);

  // Row records.
  const auto row = audit::search({.acao = "login_falha"})["rows"][0];
  EXPECT_EQ(row["acao_label"], "Acesso recusado");
  EXPECT_EQ(row["concept"], "regular");
  EXPECT_EQ(row["cliente"], "");
  EXPECT_EQ(row["quando"].get<std::string>().size(), 19u);
  EXPECT_EQ(row["quando"].get<std::string>()[2], '/');
  const auto odd = audit::search({.usuario = "gestor", .dias = 0, .page_size = 25})["rows"];
  bool seen = false;
  for (const auto& r : odd) {
    if (r["acao"] == "acao_nova") {
      seen = true;
      EXPECT_EQ(r["acao_label"], "acao_nova");
      EXPECT_EQ(r["concept"], "neutro");
    }
  }
  EXPECT_FALSE(seen);  // beyond the first page of 25
  EXPECT_EQ(audit::search({.acao = "", .usuario = "gestor", .dias = 0, .page = 2, .page_size = 25})["rows"][5]["acao"],
            "acao_nova");
}

// An address written as proxy and server logs write it (with its port, in
// brackets, both) finds the rows the bare address finds: its own rows, the
// row of an IPv4-mapped form or of its /64 that counts its refusals, and a
// detail that names it. A text that only looks like one (a port that is no
// port, a name with a port, a bare IPv6 address whose last group is no port)
// is looked for as it is.
TEST_F(AuditLog, AnAddressWithItsPortOrInBracketsFindsWhatTheBareAddressFinds) {
  audit::ensure_audit_schema();
  for (const auto& [ip, detalhe] : std::vector<std::pair<std::string, std::string>>{
           {"10.88.1.2", "v4 entrada 1"},
           {"10.88.1.2", "v4 entrada 2"},
           {"10.88.1.2", "v4 modulo"},
           {"10.88.1.2", "v4 recusa"},
           {"::ffff:10.88.1.2", "v4 mapeado"},
           {"10.99.0.1", "repassado de 10.88.1.2"},
           {"10.88.1.3", "v4 vizinho"},
           {"10.88.2.2", "v4 outra rede"},
           {"2001:db8:77:1::33", "v6 entrada 1"},
           {"2001:db8:77:1::33", "v6 entrada 2"},
           {"2001:db8:77:1::33", "v6 modulo"},
           {"2001:db8:77:1::33", "v6 recusa"},
           {"2001:db8:77:1::/64", "v6 recusas contadas"},
           {"2001:db8:77:9::1", "encaminhado por 2001:db8:77:1::33"},
           {"2001:db8:77:1::34", "v6 vizinho"},
           {"2001:db8:77:2::33", "v6 outra rede"},
           {"10.5.5.5", "servidor gestor"},
           {"10.5.5.6", "servidor gestor:443"},
       }) {
    audit::Fields f;
    f.ip = ip;
    f.detalhe = detalhe;
    audit::record_row("login_falha", f);
  }
  using Details = std::vector<std::string>;
  const Details quatro{"repassado de 10.88.1.2", "v4 entrada 1", "v4 entrada 2", "v4 mapeado", "v4 modulo", "v4 recusa"};
  const Details mapeado{"v4 entrada 1", "v4 entrada 2", "v4 mapeado", "v4 modulo", "v4 recusa"};
  const Details seis{"encaminhado por 2001:db8:77:1::33", "v6 entrada 1", "v6 entrada 2", "v6 modulo",
                     "v6 recusa", "v6 recusas contadas"};
  const std::vector<std::pair<std::string, Details>> cases = {
      {"10.88.1.2", quatro},
      {"10.88.1.2:443", quatro},
      {" 10.88.1.2:51234 ", quatro},
      {"[10.88.1.2]", quatro},
      {"[10.88.1.2]:8080", quatro},
      {"[::ffff:10.88.1.2]:443", mapeado},
      {"2001:db8:77:1::33", seis},
      {"[2001:db8:77:1::33]", seis},
      {"[2001:db8:77:1::33]:443", seis},
      // Written in another form, as the bare "2001:DB8:77:1:0:0:0:33" is: its
      // rows by address, the detail that names it in its usual form not.
      {" [2001:DB8:77:1:0:0:0:33]:443 ", {"v6 entrada 1", "v6 entrada 2", "v6 modulo", "v6 recusa", "v6 recusas contadas"}},
      {"10.88.1.2:99999", {}},
      {"[2001:db8:77:1::33]:x", {}},
      {"2001:db8:77:1::33:443", {"v6 recusas contadas"}},  // another address of the same /64
      {"gestor:443", {"servidor gestor:443"}},
  };
  for (const auto& [termo, expected] : cases) {
    const auto found = audit::search({.termo = termo, .dias = 0});
    Details got;
    for (const auto& row : found["rows"]) got.push_back(row["detalhe"].get<std::string>());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << termo;
    EXPECT_EQ(found["total"], expected.size()) << termo;
    EXPECT_EQ(found["error"], "") << termo;
  }
}

// Bytes that are no text (not UTF-8, or a NUL byte, which would cut the text)
// in the search text or in any filter are the caller's mistake: the search is
// refused as a bad search, in the words shown after "Não foi possível ler a
// trilha: ", each time; the summary of a client name so written counts no
// row while the choice lists stay the trail's; and nothing is written to the
// log. The same filters written as text find their row.
TEST_F(AuditLog, BytesThatAreNoTextInAnyFilterAreRefusedAsABadSearchWithoutALogLine) {
  audit::ensure_audit_schema();
  old_row("login", "joão", 2, "São José", 0);
  using Filter = std::string audit::SearchQuery::*;
  const std::vector<std::pair<std::string, Filter>> filters = {{"termo", &audit::SearchQuery::termo},
                                                               {"acao", &audit::SearchQuery::acao},
                                                               {"usuario", &audit::SearchQuery::usuario},
                                                               {"cliente", &audit::SearchQuery::cliente}};
  const std::vector<std::string> no_text = {std::string("10.88.1.2\xff"), std::string("jo\xc3"),
                                            std::string("\xc3\x28"),       std::string("jo\xc0\xa3o"),
                                            std::string("\xed\xa0\x80"),   std::string("jo\0ao", 6)};
  const std::string refused = R"({"rows":[],"total":0,"page":1,"pages":1,"error":"A busca contém caracteres inválidos."})";
  const std::string no_count = R"({"total":0,"usuarios":0})";
  const std::string choices = R"({"usuarios":[{"value":"joão"}],"clientes":[{"value":"São José"}]})";
  quorvel::testing::LogCapture log(spdlog::default_logger());
  for (const auto& [name, filter] : filters) {
    for (std::size_t i = 0; i < no_text.size(); ++i) {
      audit::SearchQuery query{.dias = 0};
      query.*filter = no_text[i];
      for (int time = 0; time < 2; ++time) EXPECT_EQ(audit::search(query).dump(), refused) << name << " " << i;
    }
  }
  for (std::size_t i = 0; i < no_text.size(); ++i) {
    EXPECT_EQ(audit::summary(0, std::nullopt, no_text[i]).dump(), no_count) << i;
    for (const audit::ClientScope& scope : {audit::ClientScope{}, audit::ClientScope{std::vector<long long>{2}}}) {
      const audit::Overview overview = audit::summary_and_options(0, scope, no_text[i]);
      EXPECT_EQ(overview.summary.dump(), no_count) << i;
      EXPECT_EQ(overview.options.dump(), choices) << i;
      EXPECT_EQ(overview.rows, 0) << i;
    }
  }
  EXPECT_EQ(log.entries(), std::vector<std::string>{});
  EXPECT_EQ(audit::search({.termo = "joão", .acao = "login", .usuario = "joão", .cliente = "São José", .dias = 0})["total"],
            1);
  EXPECT_EQ(audit::summary(0, std::nullopt, "São José").dump(), R"({"login":1,"total":1,"usuarios":1})");
}

TEST_F(AuditLog, SummaryAndOptionsKeepTheClientScope) {
  audit::ensure_audit_schema();
  old_row("pagina", "gestor", 2, "Cidade A", 1);
  old_row("pagina", "usuario", 2, "Cidade A", 1);
  old_row("login", "usuario", 3, "Cidade B", 1);
  old_row("login_falha", "", std::nullopt, "", 1);
  old_row("acao_nova", "gestor", 2, "Cidade A", 1);
  old_row("logout", "antigo", 4, "Cidade C", 90);

  EXPECT_EQ(audit::summary().dump(), R"({"acao_nova":1,"login":1,"login_falha":1,"pagina":2,"total":5,"usuarios":2})");
  EXPECT_EQ(audit::summary(0).dump(),
            R"({"acao_nova":1,"login":1,"login_falha":1,"logout":1,"pagina":2,"total":6,"usuarios":3})");
  EXPECT_EQ(audit::summary(30, std::vector<long long>{2}).dump(), R"({"acao_nova":1,"pagina":2,"total":3,"usuarios":2})");
  EXPECT_EQ(audit::summary(30, std::nullopt, "Cidade B").dump(), R"({"login":1,"total":1,"usuarios":1})");
  EXPECT_EQ(audit::summary(30, std::vector<long long>{}).dump(), R"({"total":0,"usuarios":0})");

  EXPECT_EQ(audit::options().dump(),
            R"({"usuarios":[{"value":"antigo"},{"value":"gestor"},{"value":"usuario"}],)"
            R"("clientes":[{"value":"Cidade A"},{"value":"Cidade B"},{"value":"Cidade C"}]})");
  EXPECT_EQ(audit::options(std::vector<long long>{3}).dump(),
            R"({"usuarios":[{"value":"usuario"}],"clientes":[{"value":"Cidade B"}]})");
  EXPECT_EQ(audit::options(std::vector<long long>{}).dump(), R"({"usuarios":[],"clientes":[]})");
}

// A row of counted refusals counts as the tries it stands for, in the whole
// trail, a manager's scope, a client's name and the page's one pass alike.
TEST_F(AuditLog, ACountedRowCountsAsTheTriesItStandsFor) {
  audit::ensure_audit_schema();
  old_row("pbf_bloqueio", "", 2, "Cidade A", 1, "limite_excedido · 1 tentativa de 1 endereço");
  audit::Fields counted;
  counted.id_cliente = 2;
  counted.cliente = "Cidade A";
  counted.detalhe = "limite_excedido · 6 tentativas de 4 endereços";
  counted.quantidade = 6;
  const long long id = audit::record_row("pbf_bloqueio", counted);
  ASSERT_GT(id, 0);
  old_row("pagina", "gestor", 2, "Cidade A", 1);
  const char* expected = R"({"pagina":1,"pbf_bloqueio":7,"total":8,"usuarios":1})";
  EXPECT_EQ(audit::summary().dump(), expected);
  EXPECT_EQ(audit::summary(30, std::vector<long long>{2}).dump(), expected);
  EXPECT_EQ(audit::summary(30, std::nullopt, "Cidade A").dump(), expected);
  EXPECT_EQ(audit::summary_and_options(30, std::vector<long long>{2}).summary.dump(), expected);
  EXPECT_EQ(audit::summary(30, std::vector<long long>{3}).dump(), R"({"total":0,"usuarios":0})");
  // The rows listed are three, whichever way the summary is read: the search
  // given that number pages three rows.
  for (const audit::ClientScope& scope : {audit::ClientScope{}, audit::ClientScope{std::vector<long long>{2}}}) {
    const audit::Overview overview = audit::summary_and_options(30, scope);
    EXPECT_EQ(overview.summary.dump(), expected);
    EXPECT_EQ(overview.rows, 3);
    const auto listed = audit::search({.page = 2, .page_size = 25, .allowed_client_ids = scope, .known_total = overview.rows});
    EXPECT_EQ(listed["total"], 3);
    EXPECT_EQ(listed["pages"], 1);
    EXPECT_EQ(listed["rows"].size(), 3u);
  }
  EXPECT_EQ(audit::summary_and_options(30, std::nullopt, "Cidade A").rows, 3);
  EXPECT_EQ(audit::summary_and_options(30, std::vector<long long>{3}).rows, 0);
  // Its count follows a rewrite; the list still shows it as one row.
  ASSERT_TRUE(audit::rewrite_detail(id, "limite_excedido · 9 tentativas de 5 endereços", 9));
  EXPECT_EQ(audit::summary()["pbf_bloqueio"], 10);
  EXPECT_EQ(audit::search({.acao = "pbf_bloqueio"})["total"], 2);
}

// The page's one-pass summary and lists give what summary() and options()
// give, for a manager's scopes, the global view, each period and a client
// name, on a trail with empty logins, old rows, renamed clients and more
// than 200 logins in one client.
TEST_F(AuditLog, OnePassSummaryAndOptionsMatchTheSeparateReads) {
  audit::ensure_audit_schema();
  db::execute(
      "INSERT INTO public.quorvel_usuario_log (ocorrido_em, acao, login, id_cliente, cliente)"
      " SELECT NOW() - (g % 60) * INTERVAL '1 day' - (g % 13) * INTERVAL '1 hour',"
      " (ARRAY['login','pagina','logout','login_falha','acesso_negado','incidente'])[1 + g % 6],"
      " CASE WHEN g % 29 = 0 THEN '' ELSE 'user' || (g % 1100) END, 1 + g % 5,"
      " CASE WHEN g % 17 = 0 THEN '' WHEN g % 11 = 0 THEN 'Cidade ' || (1 + g % 5) || ' (antiga)'"
      " ELSE 'Cidade ' || (1 + g % 5) END FROM generate_series(1, 6000) g");
  old_row("pagina", "sem_cliente", std::nullopt, "", 1);
  const std::vector<audit::ClientScope> scopes = {std::vector<long long>{2}, std::vector<long long>{1, 3},
                                                  std::vector<long long>{}, std::vector<long long>{99},
                                                  std::nullopt};
  for (const auto& scope : scopes) {
    for (const int dias : {30, 1, 0}) {
      for (const std::string cliente : {"", "Cidade 2", "Cidade 2 (antiga)"}) {
        SCOPED_TRACE(::testing::Message() << (scope ? std::to_string(scope->size()) + " clientes" : "todos") << ", "
                                        << dias << " dias, '" << cliente << "'");
        const audit::Overview got = audit::summary_and_options(dias, scope, cliente);
        EXPECT_EQ(got.summary.dump(), audit::summary(dias, scope, cliente).dump());
        EXPECT_EQ(got.options.dump(), audit::options(scope).dump());
        EXPECT_EQ(got.rows, audit::search({.cliente = cliente, .dias = dias, .allowed_client_ids = scope})["total"]);
      }
    }
  }
  // The fixture reaches the lists' cut within one client.
  EXPECT_EQ(audit::summary_and_options(0, std::vector<long long>{2}).options["usuarios"].size(), 200u);
}

// Over the whole trail the count by action is read down the narrow action
// index with sequential reading switched off for that statement alone: the
// same counts as the statement under the server's own plan, and the setting
// gone afterwards, inside a request's transaction and outside one.
TEST_F(AuditLog, WholeTrailCountsMatchTheServersOwnPlanAndLeaveTheSettingAlone) {
  audit::ensure_audit_schema();
  db::execute(
      "INSERT INTO public.quorvel_usuario_log (ocorrido_em, acao, login, id_cliente, cliente)"
      " SELECT NOW() - (g % 50) * INTERVAL '1 day', (ARRAY['login','pagina','logout','acao_nova'])[1 + g % 4],"
      " 'user' || (g % 7), 1 + g % 3, 'Cidade ' || (1 + g % 3) FROM generate_series(1, 600) g");
  for (const int dias : {30, 1, 0}) {
    const std::string where = dias > 0 ? " WHERE ocorrido_em >= NOW() - ($1::text || ' days')::interval" : "";
    const db::Params params = dias > 0 ? db::Params{std::to_string(dias)} : db::Params{};
    ordered_json expected = ordered_json::object();
    long long total = 0;
    for (const auto& row : db::fetch_all(
             "SELECT acao, COUNT(*) AS total FROM public.quorvel_usuario_log" + where + " GROUP BY acao ORDER BY acao",
             params)) {
      expected[row.at("acao").get<std::string>()] = row.at("total");
      total += row.at("total").get<long long>();
    }
    expected["total"] = total;
    for (const bool in_request : {false, true}) {
      std::optional<db::RequestConnectionScope> request;
      if (in_request) request.emplace();
      ordered_json got = audit::summary(dias);
      got.erase("usuarios");
      EXPECT_EQ(got.dump(), expected.dump()) << dias << (in_request ? " in a request" : "");
      EXPECT_EQ(db::fetch_one("SELECT current_setting('enable_seqscan') AS v")->at("v"), "on") << dias;
    }
  }
}

// The audit log is prepared by its first use in any process: no schema-change
// scope and no version table are needed, and after one success the process
// sends no statement for it again.
TEST(AuditServiceDdl, CreatesTheLogOncePerProcessWithoutTheMigrationScope) {
  quorvel::testing::OwnDatabase own("qaudit");
  audit::reset_audit_schema_ready();
  ASSERT_FALSE(db::schema_changes_allowed());
  audit::ensure_audit_schema();

  const auto cols = ddl::columns(audit::TABLE);
  ASSERT_EQ(cols.size(), 14u);
  const std::vector<std::tuple<std::string, std::string, bool, std::string>> expected = {
      {"id_log", "bigint", false, "nextval"}, {"ocorrido_em", "timestamp with time zone", false, "now()"},
      {"acao", "text", false, ""},            {"id_usuario", "integer", true, ""},
      {"login", "text", false, "''"},         {"id_cliente", "integer", true, ""},
      {"detalhe", "text", false, "''"},       {"quantidade", "integer", false, "1"},
  };
  for (const auto& [name, type, nullable, def] : expected) {
    ASSERT_TRUE(cols.count(name)) << name;
    EXPECT_EQ(cols.at(name).type, type) << name;
    EXPECT_EQ(cols.at(name).nullable, nullable) << name;
    EXPECT_NE(cols.at(name).default_.find(def), std::string::npos) << name;
  }
  EXPECT_NE(ddl::index_def("idx_quorvel_usuario_log_recentes").find("(ocorrido_em DESC, id_log DESC)"),
            std::string::npos);
  EXPECT_NE(ddl::index_def("idx_quorvel_usuario_log_usuario").find("(id_usuario, ocorrido_em DESC)"),
            std::string::npos);
  EXPECT_NE(ddl::index_def("idx_quorvel_usuario_log_acoes").find("(ocorrido_em) INCLUDE (acao)"), std::string::npos);
  EXPECT_NE(ddl::index_def("idx_quorvel_usuario_log_contadas").find("WHERE (quantidade > 1)"), std::string::npos);

  quorvel::testing::StatementLog log;
  audit::ensure_audit_schema();
  EXPECT_EQ(log.size(), 0u);

  // A fresh process state runs the statements again without harm.
  audit::reset_audit_schema_ready();
  db::SchemaMigrationScope scope;
  EXPECT_NO_THROW(audit::ensure_audit_schema());
  EXPECT_GT(log.size(), 0u);
}

}  // namespace
