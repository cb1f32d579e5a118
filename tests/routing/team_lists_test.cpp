// Team lists: own per-client tables and the PEC database merged by INE and
// sorted by name, the edited user's teams marked, and who may list them.
#include <gtest/gtest.h>

#include <optional>

#include "support/pec_schema.hpp"

#include "db/error_text.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "routing/team_lists.hpp"
#include "support/client_tables.hpp"
#include "support/pec_fixture.hpp"
#include "support/web_fixture.hpp"

namespace rc = quorvel::routing;
using json = nlohmann::ordered_json;

namespace quorvel::testing {
namespace {

class TeamLists : public WebDatabase {
protected:
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    pec_ = std::make_unique<PecDatabase>("qteams");
    pec_->exec(quorvel::testing::pec_reference_ddl({"tb_localidade", "tb_dim_equipe"}));
    pec_->exec(
        "INSERT INTO public.tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade,"
        " co_situacao_localidade, co_ibge, no_localidade_filtro) VALUES"
        " (1, 26, '1', 'Recife', 1, 1, '2611606', 'recife'), (2, 99, '2', 'Outra', 1, 1, '9999999', 'outra');"
        "INSERT INTO public.tb_unidade_saude (co_seq_unidade_saude, co_localidade_endereco) VALUES (10, 1), (20, 2);"
        "INSERT INTO public.tb_equipe (co_seq_equipe, st_ativo, co_unidade_saude, no_equipe, nu_ine) VALUES"
        " (1, 1, 10, 'nome antigo', '0000777'), (2, 1, 10, 'Sem dim', '0000888'), (3, 1, 20, 'Outra cidade', '0000999'),"
        " (4, 1, 10, 'Placeholder', ' sem ine '), (5, 1, 10, 'Preenche', '0000123');"
        "INSERT INTO public.tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe) VALUES"
        " (1, '0000777', 'Água Branca'), (2, '0000888', '');");
    {
      db::SchemaMigrationScope scope;
      create_client_core_tables("cidadea");
    }
    const json s = pec_->settings(true);
    db::execute("UPDATE public.rl_integrador_cidadea SET host = $1, port = $2, sslmode = $3, dbname = $4,"
                " username = $5, password = $6, active = TRUE WHERE descricao = 'e-SUS APS'",
                {s["host"].get<std::string>(), s["port"].get<int>(), s["sslmode"].get<std::string>(),
                 s["dbname"].get<std::string>(), s["username"].get<std::string>(), s["password"].get<std::string>()});
    db::execute("UPDATE public.cd_clientes SET co_ibge = '26.11606' WHERE id_cliente = $1", {cidade_a_});
    db::execute("CREATE TABLE public.cache_cadastro_acompanhamento_cidadea (nu_ine text, no_equipe text);"
                "INSERT INTO public.cache_cadastro_acompanhamento_cidadea VALUES ('0000123', NULL), ('N/A', 'x'),"
                " ('-', 'bela vista'), ('0', 'Alto');"
                "CREATE TABLE public.orvalis_360_c1_cidadea (nu_ine bigint);"
                "INSERT INTO public.orvalis_360_c1_cidadea VALUES (123);"
                "CREATE TABLE public.tarnel_360_cidadea (outra text);");
    managed_ = add_user("equipe", 2, "Da Equipe", "equipe1", "gestor");
    db::execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) VALUES ($1, $2)", {managed_, cidade_a_});
    db::execute("INSERT INTO public.cd_usuario_equipes (id_usuario, id_cliente, nu_ine, no_equipe) VALUES ($1, $2, '0', 'Alto')",
                {managed_, cidade_a_});
  }
  static void TearDownTestSuite() {
    pec::fechar_tudo();
    pec_.reset();
    WebDatabase::TearDownTestSuite();
  }

  static std::vector<std::string> names(const json& teams) {
    std::vector<std::string> out;
    for (const auto& t : teams) out.push_back(t["nu_ine"].get<std::string>() + ":" + t["no_equipe"].get<std::string>());
    return out;
  }

  static inline std::unique_ptr<PecDatabase> pec_;
  static inline long long managed_ = 0;
};

TEST_F(TeamLists, OwnTablesAndThePecMergeByIne) {
  using list = std::vector<std::string>;
  // Unnamed first (by INE), then by name without locale: an accented initial comes after z.
  EXPECT_EQ(names(rc::_available_teams(cidade_a_)),
            (list{"0000888:", "123:", "0:Alto", "-:bela vista", "0000123:Preenche", "0000777:Água Branca"}));
  EXPECT_EQ(names(rc::_available_teams(cidade_a_, "", false)), (list{"0000123:", "123:", "0:Alto", "-:bela vista"}));
  EXPECT_EQ(rc::_client_co_ibge_by_base("__cidadea"), "2611606");
  EXPECT_EQ(rc::_client_co_ibge_by_base(" "), "");
  EXPECT_EQ(rc::_table_columns("orvalis_360_c1_cidadea"), std::set<std::string>{"nu_ine"});
  EXPECT_EQ(rc::_fetch_teams_from_table("tarnel_360_cidadea"), json::array());
  // Without the IBGE code every team of the PEC database is read.
  EXPECT_EQ(rc::_available_teams_from_esus("cidadea").size(), 4u);
  // A connection switched off or missing is no failure to read: the own tables' teams are the list.
  db::execute("UPDATE public.rl_integrador_cidadea SET active = FALSE");
  EXPECT_EQ(rc::_available_teams_from_esus("cidadea"), json::array());
  EXPECT_FALSE(rc::_read_teams_from_esus("cidadea").unread);
  db::execute("UPDATE public.rl_integrador_cidadea SET active = TRUE");
  EXPECT_EQ(rc::_available_teams_from_esus("cidadeb"), json::array());  // no connection table
  EXPECT_FALSE(rc::_read_teams_from_esus("cidadeb").unread);
}

TEST_F(TeamLists, RouteMarksTheEditedUsersTeamsWithinScope) {
  register_subsystems();
  WebInstall install;
  auto app = web::build_app();
  auto as = [&](const std::string& login, const std::string& senha, const std::string& alias) {
    WebClient c(app);
    c.post_form("/login/new_login", "cliente=" + alias + "&login=" + login + "&senha=" + senha);
    return c;
  };
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  const std::string own = "/api/get_teams?id_cliente=" + std::to_string(cidade_a_);
  auto listed = gestor.get(own + "&id_usuario=" + std::to_string(managed_)).json_body();
  ASSERT_EQ(listed["status"], true) << listed.dump();
  EXPECT_EQ(listed["id_cliente"], cidade_a_);
  int selected = 0;
  for (const auto& t : listed["equipes"]) {
    selected += t["selected"].get<bool>();
    EXPECT_EQ(t["selected"], t["nu_ine"] == "0") << t.dump();
  }
  EXPECT_EQ(selected, 1);
  EXPECT_EQ(gestor.get(own).json_body()["equipes"].size(), 6u);

  struct Case {
    WebClient* client;
    std::string target;
    int status;
    json body;
  };
  WebClient usuario = as("usuario", "usuario1", "cidadea");
  WebClient admin = as("admin", "segredo1", "admin");
  WebClient visitor(app);
  const json refused = {{"status", false}, {"message", "Acesso não autorizado."}};
  const std::vector<Case> cases = {
      {&gestor, "/api/get_teams?id_cliente=" + std::to_string(cidade_b_), 200, refused},
      {&gestor, own + "&id_usuario=1", 403, refused},
      {&gestor, own + "&id_usuario=" + std::to_string(usuario_), 403, refused},  // registered by another
      {&usuario, own, 200, refused},
      {&visitor, own, 401, {{"detail", "Sessao nao autenticada."}}},
      // A client that does not exist is a clear refusal, not a server error.
      {&admin, "/api/get_teams?id_cliente=987654", 404, {{"status", false}, {"message", "Base nao encontrada para cliente."}}},
  };
  for (const auto& c : cases) {
    auto a = c.client->get(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.json_body(), c.body) << c.target;
  }
}

// A user restricted to a team only the PEC names (and to one no source names
// any more) keeps both restrictions when his editor is opened and saved as
// the users page does while the client's PEC is busy, refuses the
// connection or fails the query: the list says it could not read the PEC
// (the page then shows that text and sends nothing for the client). With
// the PEC back, both stored teams are listed ticked and saving the list as
// shown keeps them. A busy client answers at once and gives its place back.
TEST_F(TeamLists, AListThatCouldNotReadThePecSaysSoAndASaveKeepsTheRestriction) {
  register_subsystems();
  WebInstall install;
  auto app = web::build_app();
  WebClient gestor(app);
  const std::string token = sign_in(gestor, "gestor", "gestor1", "cidadea");
  const long long restrito = add_user("restrito", 2, "Restrito", "restrito1", "gestor");
  const std::string cid = std::to_string(cidade_a_);
  db::execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) VALUES ($1, $2)", {restrito, cidade_a_});
  db::execute("INSERT INTO public.cd_usuario_equipes (id_usuario, id_cliente, nu_ine, no_equipe) VALUES"
              " ($1, $2, '0000777', 'Água Branca'), ($1, $2, '0000555', 'Equipe Extinta')",
              {restrito, cidade_a_});
  const std::string list = "/api/get_teams?id_cliente=" + cid + "&id_usuario=" + std::to_string(restrito);
  const std::string editor = "csrf_token=" + token + "&id_usuario=" + std::to_string(restrito) +
                             "&permissions_pages_loaded=0&nome=Restrito&login=restrito&id_perfil=2&id_cliente%5B%5D=" +
                             cid + "&active=on";
  auto stored = [&] {
    std::vector<std::string> out;
    for (const auto& r : db::fetch_all("SELECT nu_ine FROM public.cd_usuario_equipes WHERE id_usuario = $1"
                                       " AND id_cliente = $2 ORDER BY nu_ine",
                                       {restrito, cidade_a_})) {
      out.push_back(r["nu_ine"].get<std::string>());
    }
    return out;
  };
  // What the users page posts for the list it got: with a list, the client's
  // loaded marker and the ticked boxes; without one, neither.
  auto save_as_the_page = [&](const json& answer) {
    std::string form = editor;
    if (answer.value("status", false)) {
      form += "&permissions_teams_loaded=1&team_clients_loaded%5B%5D=" + cid;
      for (const auto& t : answer["equipes"])
        if (t["selected"].get<bool>()) form += "&equipes_cliente%5B" + cid + "%5D%5B%5D=" + t["nu_ine"].get<std::string>();
    } else {
      form += "&permissions_teams_loaded=0";
    }
    return gestor.post_form("/api/update_user", form).header("location");
  };
  const std::vector<std::string> both = {"0000555", "0000777"};
  const json s = pec_->settings(true);
  auto point_at = [&](int port, const std::string& dbname) {
    pec::fechar_tudo();
    db::execute("UPDATE public.rl_integrador_cidadea SET port = $1, dbname = $2", {port, dbname});
  };
  const std::string head = rc::EQUIPES_DO_PEC_NAO_LIDAS;
  struct Case {
    const char* what;
    int port;             // 0: the PEC's own
    std::string dbname;   // "": the PEC's own
    bool busy;
    std::string message;  // after the head
  };
  const std::vector<Case> cases = {
      {"busy", 0, "", true, std::string(pec::MENSAGEM_OCUPADO)},
      {"connection refused", 1, "", false, db::PEC_INACESSIVEL},
      {"query failed", 0, "postgres", false, "O e-SUS APS deste município não tem a tabela tb_equipe, usada por esta consulta."},
  };
  const pec::detail::LimitesFixos bounds(pec::LimitesDaFila{1, 1});
  for (const auto& c : cases) {
    point_at(c.port ? c.port : s["port"].get<int>(), c.dbname.empty() ? s["dbname"].get<std::string>() : c.dbname);
    std::optional<pec::LugarNaFila> held;
    if (c.busy) held.emplace("cidadea", "producao", "outra pessoa");
    const Answer a = gestor.get(list);
    EXPECT_EQ(a.status, 503) << c.what << ": " << a.body;
    EXPECT_EQ(a.json_body(), (json{{"status", false}, {"message", head + " " + c.message}})) << c.what;
    held.reset();
    EXPECT_NE(save_as_the_page(a.json_body()).find("update=success"), std::string::npos) << c.what;
    EXPECT_EQ(stored(), both) << c.what;
  }
  EXPECT_EQ(pec::detail::_lugares_do_cliente("cidadea", "producao"), 0);

  point_at(s["port"].get<int>(), s["dbname"].get<std::string>());
  const json shown = gestor.get(list).json_body();
  ASSERT_EQ(shown["status"], true) << shown.dump();
  std::string ticked;
  for (const auto& t : shown["equipes"])
    if (t["selected"].get<bool>()) ticked += t["nu_ine"].get<std::string>() + ":" + t["no_equipe"].get<std::string>() + " ";
  EXPECT_EQ(ticked, "0000555:Equipe Extinta 0000777:Água Branca ");  // by name, the accented initial last
  EXPECT_EQ(shown["equipes"].size(), 7u);  // the six the sources name and the one they no longer do
  EXPECT_NE(save_as_the_page(shown).find("update=success"), std::string::npos);
  EXPECT_EQ(stored(), both);
}

}  // namespace
}  // namespace quorvel::testing
