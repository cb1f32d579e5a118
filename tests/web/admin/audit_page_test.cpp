// The audit log page built from a small trail, on an installed own database.
#include <gtest/gtest.h>

#include <regex>

#include "auth/audit.hpp"
#include "db/db.hpp"
#include "support/log_capture.hpp"
#include "support/own_database_away.hpp"
#include "support/web_fixture.hpp"
#include "web/admin/audit_page.hpp"

namespace quorvel::testing {
namespace {

class AuditPage : public WebDatabase {
protected:
  void SetUp() override { db::execute("DELETE FROM public.quorvel_usuario_log"); }

  static void event(const std::string& acao, const std::string& login, const std::string& nome, long long cliente_id,
                    const std::string& cliente, const std::string& pagina = "", const std::string& detalhe = "") {
    db::execute(
        "INSERT INTO public.quorvel_usuario_log (acao, login, nome, id_cliente, cliente, pagina, ip, detalhe) VALUES "
        "($1, $2, $3, $4, $5, $6, '127.0.0.1', $7)",
        {acao, login, nome, cliente_id, cliente, pagina, detalhe});
  }
  static json admin(json query = json::object()) {
    return {{"nivel_de_acesso", 1}, {"cliente", "Administração"}, {"query_params", std::move(query)}};
  }
  static json manager(json query = json::object(), bool with_clients = true) {
    json clients = with_clients ? json::array({{{"id_cliente", cidade_a_}, {"nome", "Cidade A"}},
                                               {{"id_cliente", cidade_b_}, {"nome", "Cidade B"}},
                                               {{"id_cliente", "x"}}})
                                : json::array();
    return {{"nivel_de_acesso", 3}, {"cliente", " Cidade A "}, {"clientes_usuario", clients}, {"query_params", query}};
  }
  static std::string page(const json& context, const std::string& tpl = "<p>x</p><style>.a{}</style><style>.b{}</style>") {
    return web::_hydrate_log_users_template(tpl, context);
  }
  static bool has(const std::string& page, const std::string& piece) { return page.find(piece) != std::string::npos; }
  static int count(const std::string& text, const std::string& piece) {
    int n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
  }
};

TEST_F(AuditPage, TheAdministratorSeesEveryClientWithTheDefaults) {
  event("login", "ana", "Ana", cidade_a_, "Cidade A", "log_users");
  event("acao_estranha", "beto", "", cidade_b_, "Cidade B", "", "detalhe <b>");
  event("incidente", "ana", "Ana", cidade_a_, "Cidade A");
  const std::string p = page(admin());
  EXPECT_EQ(p.rfind("\n<style>.a{}</style>\n<section class=\"rp-report rp-admin ulog-page\" id=\"v2Audit\"", 0), 0u);
  EXPECT_FALSE(has(p, ".b{}"));
  EXPECT_TRUE(has(p, "<option value=\"30\" selected>Últimos 30 dias</option>"));
  EXPECT_TRUE(has(p, "<option value=\"100\" selected>100 registros</option>"));
  EXPECT_TRUE(has(p, "<span class=\"rp-ribbon-label\">Escopo</span><span class=\"rp-ribbon-value\">todos os municípios"));
  EXPECT_TRUE(has(p, "<span class=\"rp-ribbon-value\">30 dia(s)</span>"));
  EXPECT_TRUE(has(p, "<span class=\"rp-ribbon-label\">Eventos</span><span class=\"rp-ribbon-value\">3</span>"));
  EXPECT_TRUE(has(p, "<span class=\"rp-ribbon-label\">Usuários distintos</span><span class=\"rp-ribbon-value\">2</span>"));
  EXPECT_TRUE(has(p, "name=\"cliente_log\"><option value=\"\">Todos os clientes</option><option value=\"Cidade A\">"));
  EXPECT_TRUE(has(p, "Você vê todos os municípios."));
  // An empty name shows the login twice; a page key reads as words; an unknown action shows its key.
  EXPECT_TRUE(has(p, "<strong>beto</strong><small>beto</small>"));
  EXPECT_TRUE(has(p, "<td>log users</td>"));
  EXPECT_TRUE(has(p, "<tr data-concept=\"neutro\">"));
  EXPECT_TRUE(has(p, ">acao_estranha</span>"));
  EXPECT_TRUE(has(p, "detalhe &lt;b&gt;"));
  // Incidents colour their card.
  EXPECT_TRUE(has(p, "--rp-accent: var(--concept-regular)\"><span class=\"rp-metric-label\"><i class=\"fa-solid "
                     "fa-triangle-exclamation\" aria-hidden=\"true\"></i> Incidentes de acesso</span><strong "
                     "class=\"rp-metric-value\">1</strong>"));
  // Page 1 of 1: four disabled controls and one link to page 1.
  EXPECT_EQ(count(p, "aria-disabled=\"true\""), 4);
  EXPECT_EQ(count(p, "<a class=\"rp-page\""), 1);
  EXPECT_TRUE(has(p, "aria-current=\"page\" aria-label=\"Página 1\""));
  EXPECT_TRUE(has(p, "<span class=\"rp-delta\">1–3 de 3</span>"));
  // Without a style element the page starts with two line ends.
  EXPECT_EQ(page(admin(), "<div></div>").rfind("\n\n<section", 0), 0u);
}

TEST_F(AuditPage, AManagerSeesItsClientsOnly) {
  event("login", "ana", "Ana", cidade_a_, "Cidade A");
  event("login", "caio", "Caio", cidade_b_, "Cidade B");
  event("login", "zeca", "Zeca", 999, "Cidade A");
  const std::string p = page(manager({{"cliente_log", "Cidade B"}, {"q", "a"}}));
  EXPECT_FALSE(has(p, "cliente_log"));
  EXPECT_TRUE(has(p, "<span class=\"rp-ribbon-value\">Cidade A</span>"));
  EXPECT_TRUE(has(p, "<strong>Ana</strong>"));
  EXPECT_FALSE(has(p, "Caio"));  // another client's name
  EXPECT_FALSE(has(p, "Zeca"));  // a client outside the linked ones
  EXPECT_TRUE(has(p, "Você vê apenas o município em que está logado."));
  const std::string none = page(manager(json::object(), false));
  EXPECT_TRUE(has(none, "<td colspan=\"7\" class=\"is-center rp-empty\">Nenhum evento no período e nos filtros escolhidos.</td>"));
  EXPECT_TRUE(has(none, "<span class=\"rp-delta\">0–0 de 0</span>"));
}

TEST_F(AuditPage, QueryValuesFallBackAndThePagerKeepsTheFilters) {
  struct {
    json query;
    std::string expected;
  } cases[] = {
      {{{"por_pagina", "abc"}}, "<option value=\"100\" selected>"},
      {{{"por_pagina", "10"}}, "<option value=\"25\" selected>"},
      {{{"por_pagina", "9999"}}, "<option value=\"500\" selected>"},
      {{{"dias", "0"}}, "<option value=\"0\" selected>Tudo</option>"},
      {{{"dias", "0"}}, "<span class=\"rp-ribbon-value\">tudo</span>"},
      {{{"dias", "45"}}, "<span class=\"rp-ribbon-value\">45 dia(s)</span>"},
  };
  for (const auto& c : cases) EXPECT_TRUE(has(page(admin(c.query)), c.expected)) << c.query.dump() << c.expected;
  EXPECT_EQ(count(page(admin({{"dias", "45"}})), "selected>Últim"), 0);

  // 10 pages of 25: page 5 shows links 3 to 7; the search text travels escaped.
  db::execute(
      "INSERT INTO public.quorvel_usuario_log (acao, login, nome, id_cliente, cliente, detalhe) SELECT 'login', 'ana', "
      "'Ana', $1, 'Cidade A', 'R&D \"x\"' FROM generate_series(1, 250)",
      {cidade_a_});
  const std::string p = page(admin({{"pagina", "5"}, {"por_pagina", "25"}, {"q", "R&D \"x\""}, {"cliente_log", "Cidade A"}}));
  EXPECT_TRUE(has(p, "value=\"R&amp;D &quot;x&quot;\""));
  std::smatch m;
  std::vector<std::string> numbered;
  const std::regex numbered_link("aria-label=\"Página ([0-9]+)\"");
  for (auto it = std::sregex_iterator(p.begin(), p.end(), numbered_link); it != std::sregex_iterator(); ++it)
    numbered.push_back((*it)[1]);
  EXPECT_EQ(numbered, (std::vector<std::string>{"3", "4", "5", "6", "7"}));
  EXPECT_TRUE(has(p, "href=\"?page=log_users&amp;pagina=4&amp;por_pagina=25&amp;dias=30&amp;q=R%26D%20%22x%22&amp;"
                     "cliente_log=Cidade%20A\" aria-label=\"Página anterior\""));
  EXPECT_TRUE(has(p, "pagina=6&amp;por_pagina=25&amp;dias=30&amp;q=R%26D%20%22x%22&amp;cliente_log=Cidade%20A\" "
                     "aria-label=\"Próxima página\""));
  EXPECT_TRUE(has(p, "<span class=\"rp-delta\">101–125 de 250</span>"));
  EXPECT_TRUE(has(p, "Página <strong>5</strong> de <strong>10</strong>"));
  // Page 0 shows page 1; a page past the end shows the last.
  EXPECT_TRUE(has(page(admin({{"pagina", "0"}, {"por_pagina", "25"}})), "Página <strong>1</strong> de <strong>10</strong>"));
  EXPECT_TRUE(has(page(admin({{"pagina", "99"}, {"por_pagina", "25"}})), "Página <strong>10</strong> de <strong>10</strong>"));
}

// A row of counted refusals is one row of the list: the ribbon, the head and
// the pager count the rows listed, filtered or not, and the last page shows
// rows; the cards count the tries the row stands for, filtered or not. The
// trail: 300 refused tries counted in one row, one refusal of beto, one
// entry and 29 module openings of ana (32 rows, 331 tries), 25 a page.
TEST_F(AuditPage, ACountedRowIsOneRowOfTheListAndItsTriesInTheCards) {
  db::execute(
      "INSERT INTO public.quorvel_usuario_log (acao, login, id_cliente, cliente, detalhe, quantidade) VALUES "
      "('login_falha', '', $1, 'Cidade A', 'Usuário ou senha incorretos. · 300 tentativas de 40 endereços', 300)",
      {cidade_a_});
  event("login_falha", "beto", "Beto", cidade_a_, "Cidade A");
  event("login", "ana", "Ana", cidade_a_, "Cidade A");
  for (int i = 0; i < 29; ++i) event("pagina", "ana", "Ana", cidade_a_, "Cidade A", "orvalis_360");
  const struct {
    const char* name;
    json context;
    const char* events;  // the ribbon and the head's total
    const char* head;
    const char* pager;
    int listed;  // rows on the page shown
  } cases[] = {
      {"no filter", admin({{"pagina", "2"}}), "32", "26–32 de 32", "Página <strong>2</strong> de <strong>2</strong>", 7},
      {"past the last page", admin({{"pagina", "13"}}), "32", "26–32 de 32",
       "Página <strong>2</strong> de <strong>2</strong>", 7},
      {"a client's name", admin({{"pagina", "2"}, {"cliente_log", "Cidade A"}}), "32", "26–32 de 32",
       "Página <strong>2</strong> de <strong>2</strong>", 7},
      {"a manager's clients", manager({{"pagina", "2"}}), "32", "26–32 de 32",
       "Página <strong>2</strong> de <strong>2</strong>", 7},
      {"the refusals", admin({{"pagina", "2"}, {"acao", "login_falha"}}), "2", "1–2 de 2",
       "Página <strong>1</strong> de <strong>1</strong>", 2},
      {"a user", admin({{"pagina", "2"}, {"usuario", "ana"}}), "30", "26–30 de 30",
       "Página <strong>2</strong> de <strong>2</strong>", 5},
      {"a text", admin({{"q", "tentativas"}}), "1", "1–1 de 1", "Página <strong>1</strong> de <strong>1</strong>", 1},
  };
  const auto metric = [](const char* label, const char* value) {
    return std::string(label) + "</span><strong class=\"rp-metric-value\">" + value + "</strong>";
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.context["query_params"]["por_pagina"] = "25";
    const std::string p = page(c.context);
    EXPECT_TRUE(has(p, std::string("Eventos</span><span class=\"rp-ribbon-value\">") + c.events + "</span>"));
    EXPECT_TRUE(has(p, std::string("<span class=\"rp-delta\">") + c.head + "</span>"));
    EXPECT_TRUE(has(p, c.pager));
    EXPECT_EQ(count(p, "<tr data-concept="), c.listed);
    EXPECT_TRUE(has(p, metric("Acessos recusados", "301")));
    EXPECT_TRUE(has(p, metric("Entradas", "1")));
    EXPECT_TRUE(has(p, metric("Módulos abertos", "29")));
  }
}

// A bad search is told in the list's place in the page's words, the
// address searched as written in a proxy's log finds its rows as the bare
// address does.
TEST_F(AuditPage, ABadSearchIsToldInTheListAndAnAddressWithItsPortFindsItsRows) {
  event("login", "ana", "Ana", cidade_a_, "Cidade A");
  const auto refusal = [](const std::string& words) {
    return "<td colspan=\"7\" class=\"is-center rp-empty\">Não foi possível ler a trilha: " + words + "</td>";
  };
  EXPECT_TRUE(has(page(admin({{"q", "ana\xff"}})), refusal("A busca contém caracteres inválidos.")));
  EXPECT_TRUE(has(page(admin({{"q", std::string(201, 'a')}})), refusal("A busca aceita no máximo 200 caracteres.")));
  for (const char* termo : {"127.0.0.1", "127.0.0.1:443", "[127.0.0.1]:8443"}) {
    const std::string p = page(admin({{"q", termo}}));
    EXPECT_EQ(count(p, "<tr data-concept="), 1) << termo;
    EXPECT_TRUE(has(p, "<strong>Ana</strong>")) << termo;
  }
}

// The own database away as the page is built: the list's place says so and
// when the page reads again, and the page reads itself again by then; a
// refused search, which reading again would not mend, says its words alone.
TEST_F(AuditPage, ATrailTheOwnDatabaseAwayKeptFromThePageIsReadAgain) {
  event("login", "ana", "Ana", cidade_a_, "Cidade A");
  const std::string away = "<td colspan=\"7\" class=\"is-center rp-empty\"><span id=\"ulogReleitura\">Não foi "
                           "possível ler a trilha: Não foi possível conectar ao banco de dados do Quorvel APS: ele "
                           "está fora do ar ou reiniciando. Tente de novo em instantes. Nova tentativa em 15 s."
                           "</span></td>";
  std::string p;
  {
    OwnDatabaseAway gone;
    quorvel::testing::LogCapture log(spdlog::default_logger());
    p = page(admin());
  }
  EXPECT_TRUE(has(p, away)) << p;
  EXPECT_EQ(count(p, "<script>"), 1) << p;
  EXPECT_TRUE(has(p, "setTimeout(ler, ms)")) << p;
  EXPECT_TRUE(has(p, "getElementById('v2Audit').replaceWith(")) << p;

  for (const json& query : {json{{"q", std::string(201, 'a')}}, json{{"q", "ana\xff"}}, json::object()}) {
    const std::string fine = page(admin(query));
    EXPECT_FALSE(has(fine, "Nova tentativa")) << query;
    EXPECT_FALSE(has(fine, "<script>")) << query;
  }
}

// Bytes that are no text in any text filter of the page (as a hand-made
// address sends "%C3%28", "%FF" or "%00") are told in the list's place as a
// bad search, with nothing written to the log; the same filters as text list
// their row.
TEST_F(AuditPage, BytesThatAreNoTextInAnyFilterAreToldAsABadSearchWithoutALogLine) {
  event("login", "ana", "Ana", cidade_a_, "Cidade A");
  const std::string refusal =
      "<td colspan=\"7\" class=\"is-center rp-empty\">Não foi possível ler a trilha: A busca contém caracteres "
      "inválidos.</td>";
  const json as_text = {{"dias", "1"}, {"q", "ana"}, {"acao", "login"}, {"usuario", "ana"}, {"cliente_log", "Cidade A"}};
  quorvel::testing::LogCapture log(spdlog::default_logger());
  for (const char* filter : {"q", "acao", "usuario", "cliente_log"}) {
    for (const std::string& bytes : {std::string("\xC3\x28"), std::string("\xFF"), std::string("an\0a", 4)}) {
      json query = as_text;
      query[filter] = bytes;
      const std::string p = page(admin(query));
      EXPECT_TRUE(has(p, refusal)) << filter << " " << bytes.size();
      EXPECT_EQ(count(p, "<tr data-concept="), 0) << filter << " " << bytes.size();
    }
  }
  EXPECT_EQ(log.entries(), std::vector<std::string>{});
  EXPECT_EQ(count(page(admin(as_text)), "<tr data-concept="), 1);
}

TEST_F(AuditPage, LargeTotalsUseThousandsSeparators) {
  db::execute(
      "INSERT INTO public.quorvel_usuario_log (acao, login, id_cliente, cliente) SELECT 'pagina', 'u' || (g % 7), $1, "
      "'Cidade A' FROM generate_series(1, 12345) g",
      {cidade_a_});
  const std::string p = page(admin({{"pagina", "2"}}));
  EXPECT_TRUE(has(p, "<span class=\"rp-delta\">101–200 de 12,345</span>"));
  EXPECT_TRUE(has(p, "<span class=\"rp-ribbon-label\">Eventos</span><span class=\"rp-ribbon-value\">12,345</span>"));
  EXPECT_TRUE(has(p, "Usuários distintos</span><span class=\"rp-ribbon-value\">7</span>"));
}

}  // namespace
}  // namespace quorvel::testing
