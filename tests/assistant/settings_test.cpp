#include "assistant/settings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "db/db.hpp"
#include "support/ddl_probe.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace ddl = quorvel::testing::ddl;

namespace {

// The assistant tables are created by the schema step whether or not a
// schema-change scope is open; running it again changes nothing.
TEST(PecAssistenteDdl, CreatesConfigSessionAndActivationTables) {
  quorvel::testing::OwnDatabase own("qpeca");
  ddl::create_registries();
  own.exec("INSERT INTO public.cd_clientes (nome) VALUES ('a'), ('b')");
  ASSERT_NO_THROW(quorvel::assistant::ensure_assistant_schema());
  {
    db::SchemaMigrationScope scope;
    ASSERT_NO_THROW(quorvel::assistant::ensure_assistant_schema());
  }

  EXPECT_EQ(ddl::columns("pec_assistente_config").size(), 4u);
  EXPECT_EQ(ddl::columns("pec_assistente_sessao").size(), 9u);
  EXPECT_EQ(ddl::columns("pec_assistente_sessao").at("token_hash").type, "character");
  EXPECT_EQ(ddl::columns("pec_assistente_ativacao").size(), 10u);
  EXPECT_TRUE(ddl::columns("pec_assistente_ativacao").at("codigo_hash").nullable);
  EXPECT_NE(ddl::index_def("pec_assistente_origin_unique").find("UNIQUE"), std::string::npos);
  EXPECT_TRUE(ddl::indexes("pec_assistente_sessao").count("pec_assistente_sessao_cliente_expira"));
  EXPECT_TRUE(ddl::indexes("pec_assistente_ativacao").count("pec_assistente_ativacao_prof"));

  // Empty origins may repeat; a non-empty origin belongs to one client only.
  db::execute("INSERT INTO public.pec_assistente_config (id_cliente) VALUES (1), (2)");
  db::execute("UPDATE public.pec_assistente_config SET pec_origin = 'https://pec.a' WHERE id_cliente = 1");
  try {
    db::execute("UPDATE public.pec_assistente_config SET pec_origin = 'https://pec.a' WHERE id_cliente = 2");
    ADD_FAILURE() << "duplicate origin accepted";
  } catch (const db::DbError& e) {
    EXPECT_EQ(e.sqlstate(), "23505");
  }
  // One activation per client and CPF hash.
  db::execute("INSERT INTO public.pec_assistente_ativacao (id_cliente, cpf_hash, prof_id) VALUES (1, 'h', 7)");
  EXPECT_THROW(
      db::execute("INSERT INTO public.pec_assistente_ativacao (id_cliente, cpf_hash, prof_id) VALUES (1, 'h', 8)"),
      db::DbError);
  // Rows go with their client.
  db::execute("DELETE FROM public.cd_clientes WHERE id_cliente = 1");
  EXPECT_EQ(ddl::count("SELECT COUNT(*) AS n FROM public.pec_assistente_ativacao"), 0);
  EXPECT_EQ(ddl::count("SELECT COUNT(*) AS n FROM public.pec_assistente_config"), 1);
}

}  // namespace
