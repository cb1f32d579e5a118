// Core schema and seed rows of the setup wizard, on a real database: the
// fourteen tables, the seeds, the administrator checks, a repeated setup and
// a setup that fails half-way and leaves nothing behind.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/installation.hpp"
#include "db/db.hpp"
#include "setup/install.hpp"
#include "auth/password_hash.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace setup = quorvel::setup;
using quorvel::testing::OwnDatabase;

namespace {

// Opens a connection of its own, so it sees committed tables and nothing from a transaction that
// is still open or was rolled back.
std::set<std::string> table_names() {
  auto conn = db::Connection::open(quorvel::config::database_kwargs());
  db::Cursor cur(*conn);
  return setup::_table_names(cur);
}

// Turns a missing row into an exception that carries the SQL, so a test stops there instead of
// dereferencing an empty optional.
db::Row one(const std::string& sql) {
  auto row = db::fetch_one(sql);
  if (!row) throw std::runtime_error("no row: " + sql);
  return *row;
}

// Runs a complete setup against the configured database and returns the message of its exception,
// or "" on success. Callers use it both to check a refusal and to perform a setup.
std::string error_of(const setup::Administrador& admin) {
  try {
    setup::_install_schema(quorvel::config::database_kwargs(), admin);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The database is a fixture member, so every test starts from a fresh one; the first test confirms
// that it has no tables.
class CoreSchema : public ::testing::Test {
protected:
  OwnDatabase own_{"qinst"};
};

TEST_F(CoreSchema, FreshDatabaseGetsTheCoreTablesAndTheSeeds) {
  EXPECT_TRUE(table_names().empty());
  // The administrator is passed as a JSON form here, while the other tests fill the struct
  // directly; this covers the conversion from the field names of the form.
  setup::_install_schema(quorvel::config::database_kwargs(),
                           nlohmann::ordered_json{{"admin_name", "  Maria  "},
                                                  {"admin_cpf", "123.456.789-09"},
                                                  {"admin_password", "segredo"},
                                                  {"admin_password_confirm", "segredo"}});
  const std::set<std::string> expected = {
      "lt_perfil", "cd_clientes", "pec_external_integrations", "pec_external_access_log", "cd_usuarios",
      "cd_usuario_clientes", "cd_usuario_page_access", "cd_usuario_equipes", "personalizacao_cliente",
      "powerbi_embed_admin", "powerbi_cache_admin", "rl_integrador_admin", "carga_quorvel_execucoes",
      "carga_quorvel_clientes", "carga_quorvel_processos"};
  // Set equality works both ways: a missing table fails, and so does an additional one.
  EXPECT_EQ(table_names(), expected);

  // Folds the three profiles into one string, so ids, names, types and flags are checked together.
  // ORDER BY inside the aggregate fixes the sequence, which would otherwise be unspecified.
  EXPECT_EQ(one("SELECT string_agg(id_perfil || ':' || descricao || ':' || tipo || ':' || ativo, ',' "
                "ORDER BY id_perfil) AS p FROM public.lt_perfil")["p"],
            "1:Administrador:admin:true,2:Usuário:user:true,3:Gerente:gerente:true");
  const auto client = one("SELECT * FROM public.cd_clientes");
  EXPECT_EQ(client["id_cliente"], 1);
  EXPECT_EQ(client["base"], "admin");
  EXPECT_EQ(client["alias"], "admin");
  EXPECT_EQ(client["co_ibge"], "0000000");
  EXPECT_EQ(client["tipo_cliente"], "talvane");
  const auto user = one("SELECT * FROM public.cd_usuarios");
  EXPECT_EQ(user["id_usuario"], 1);
  EXPECT_EQ(user["id_perfil"], 1);
  // The outer blanks of "  Maria  " are gone, and the CPF below keeps its eleven digits without
  // dots and hyphen.
  EXPECT_EQ(user["nome"], "Maria");
  EXPECT_EQ(user["cpf"], "12345678909");
  EXPECT_EQ(user["login"], "admin");
  EXPECT_EQ(user["responsavel"], "admin");
  // The stored value is a hash, so it is verified and not compared; the next check rules out plain
  // text.
  EXPECT_TRUE(quorvel::auth::verify_password("segredo", user["senha"].get<std::string>()));
  EXPECT_NE(user["senha"], "segredo");
  EXPECT_EQ(one("SELECT COUNT(*) AS n FROM public.cd_usuario_clientes WHERE id_usuario = 1 AND id_cliente = 1")["n"],
            1);
  const auto brand = one("SELECT * FROM public.personalizacao_cliente");
  EXPECT_EQ(brand["titulo_site"], "Quorvel");
  EXPECT_EQ(brand["mensagem_boas_vindas"], "Acesse os recursos disponíveis no sistema.");
  EXPECT_EQ(brand["logo_out"], "quorvel.ico");
  const auto esus = one("SELECT * FROM public.rl_integrador_admin");
  EXPECT_EQ(esus["descricao"], "e-SUS APS");
  EXPECT_EQ(esus["active"], false);
  EXPECT_EQ(esus["expires_in"], 0);

  // The next ids follow the seeds.
  EXPECT_EQ(one("INSERT INTO public.cd_clientes (nome, alias, base) VALUES ('x', 'x', 'x') RETURNING id_cliente")
                ["id_cliente"],
            2);
  EXPECT_EQ(one("INSERT INTO public.cd_usuarios (id_perfil, nome, login, senha) VALUES (2, 'u', 'u', 's') "
                "RETURNING id_usuario")["id_usuario"],
            2);
}

// One administrator with its expected result. When `error` is not empty, `nome` and `cpf` are not
// looked at.
struct AdminCase {
  const char* label;
  setup::Administrador admin;
  const char* error;  // "" when accepted
  const char* nome;
  const char* cpf;
};

TEST_F(CoreSchema, AdministratorChecksComeBeforeAnyStatement) {
  // The refused cases come first because they expect a database without tables, and the first
  // accepted case creates them. A new refused case belongs before the accepted ones. The second
  // accepted case then runs as a repeated setup over the first.
  const std::vector<AdminCase> cases = {
      {"five characters", {"A", "", "12345", "12345"}, setup::SENHA_CURTA, "", ""},
      {"five accented characters", {"A", "", "ççççç", "ççççç"}, setup::SENHA_CURTA, "", ""},
      {"trailing blank in the confirmation", {"A", "", "123456", "123456 "}, setup::SENHA_NAO_CONFERE, "", ""},
      {"six accented characters", {"", "", "çççççç", "çççççç"}, "", "Administrador", "00000000000"},
      {"blank name", {"   ", "abc", "123456", "123456"}, "", "Administrador", "00000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of(c.admin), c.error);
    // A refusal must leave no table at all, which shows that the password is checked before the
    // schema is touched.
    if (*c.error) {
      EXPECT_TRUE(table_names().empty());
    } else {
      const auto user = one("SELECT nome, cpf, senha FROM public.cd_usuarios WHERE id_usuario = 1");
      EXPECT_EQ(user["nome"], c.nome);
      // An empty CPF and "abc", which has no digits, are both stored as eleven zeros.
      EXPECT_EQ(user["cpf"], c.cpf);
      // Checks with the password of the current case. "çççççç" has six characters in twelve UTF-8
      // bytes, and "ççççç" was refused although it has ten bytes, so the minimum of six counts
      // characters.
      EXPECT_TRUE(quorvel::auth::verify_password(c.admin.senha, user["senha"].get<std::string>()));
    }
  }
}

TEST_F(CoreSchema, RepeatedSetupKeepsCustomisationAndReplacesThePassword) {
  ASSERT_EQ(error_of({"Maria", "1", "primeira", "primeira"}), "");
  // One column is blanked and another customised: the second setup fills the blank title with
  // "Quorvel" again and leaves the welcome title as it is.
  own_.exec("UPDATE public.personalizacao_cliente SET titulo_site = '', titulo_boas_vindas = 'Olá, município'");
  // The three columns fare differently: co_ibge survives the second setup, while ativo and alias
  // are set back to TRUE and "admin".
  own_.exec("UPDATE public.cd_clientes SET co_ibge = '3550308', ativo = FALSE, alias = 'outro' WHERE id_cliente = 1");
  own_.exec("UPDATE public.rl_integrador_admin SET host = 'pec.local'");
  ASSERT_EQ(error_of({"Joana", "2", "segunda", "segunda"}), "");

  const auto user = one("SELECT nome, senha FROM public.cd_usuarios WHERE id_usuario = 1");
  EXPECT_EQ(user["nome"], "Joana");
  EXPECT_TRUE(quorvel::auth::verify_password("segunda", user["senha"].get<std::string>()));
  // The old password must stop working; a hash that was merely kept would pass this test's other
  // checks on the user but fail here.
  EXPECT_FALSE(quorvel::auth::verify_password("primeira", user["senha"].get<std::string>()));
  const auto brand = one("SELECT titulo_site, titulo_boas_vindas FROM public.personalizacao_cliente");
  EXPECT_EQ(brand["titulo_site"], "Quorvel");
  EXPECT_EQ(brand["titulo_boas_vindas"], "Olá, município");
  const auto client = one("SELECT co_ibge, ativo, alias FROM public.cd_clientes WHERE id_cliente = 1");
  EXPECT_EQ(client["co_ibge"], "3550308");
  EXPECT_EQ(client["ativo"], true);
  EXPECT_EQ(client["alias"], "admin");
  EXPECT_EQ(one("SELECT host FROM public.rl_integrador_admin")["host"], "pec.local");
  // The integration row is recognised on the second run, so its edited host stays and no second
  // row appears.
  EXPECT_EQ(one("SELECT COUNT(*) AS n FROM public.rl_integrador_admin")["n"], 1);
}

TEST_F(CoreSchema, AConflictingAdminLoginRollsTheWholeStepBack) {
  ASSERT_EQ(error_of({"Maria", "", "primeira", "primeira"}), "");
  // Frees the login "admin" on user 1 so that user 7 can take it. The next setup wants that login
  // for user 1 again and runs into the conflict.
  own_.exec("UPDATE public.cd_usuarios SET login = 'maria' WHERE id_usuario = 1");
  own_.exec("INSERT INTO public.cd_usuarios (id_usuario, id_perfil, nome, login, senha) VALUES (7, 2, 'x', 'admin', 's')");
  // The dropped table and the changed description are probes: a setup that kept part of its work
  // would bring the table back or restore "Usuário".
  own_.exec("DROP TABLE public.carga_quorvel_clientes");
  own_.exec("UPDATE public.lt_perfil SET descricao = 'Mudado' WHERE id_perfil = 2");

  // Any message will do, as its text comes from the failing statement; what counts is the state
  // checked below.
  EXPECT_NE(error_of({"Joana", "", "segunda", "segunda"}), "");
  EXPECT_FALSE(table_names().count("carga_quorvel_clientes"));
  EXPECT_EQ(one("SELECT descricao FROM public.lt_perfil WHERE id_perfil = 2")["descricao"], "Mudado");
  const auto user = one("SELECT nome, login, senha FROM public.cd_usuarios WHERE id_usuario = 1");
  EXPECT_EQ(user["login"], "maria");
  // Neither the new name's password nor the login was kept: user 1 still signs in with "primeira"
  // as "maria".
  EXPECT_TRUE(quorvel::auth::verify_password("primeira", user["senha"].get<std::string>()));
}

}  // namespace
