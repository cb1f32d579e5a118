#include "assistant/external_link.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "auth/person_keys.hpp"
#include "db/db.hpp"
#include "support/ddl_probe.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"

namespace db = quorvel::db;
namespace pe = quorvel::assistant;
namespace ddl = quorvel::testing::ddl;

namespace {

const std::regex kUuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

std::string public_id(int id_cliente) {
  auto r = db::fetch_one("SELECT public_id FROM public.pec_external_integrations WHERE id_cliente = $1",
                         {id_cliente});
  return r ? (*r)["public_id"].get<std::string>() : "<none>";
}

TEST(PecExternalDdl, OutsideTheScopeOnlyChecksTheSchema) {
  quorvel::testing::OwnDatabase own("qpecxg");
  ddl::create_registries();
  pe::reset_external_link_schema_ready();
  EXPECT_THROW(pe::ensure_external_link_schema(), std::runtime_error);  // no version table: refused, not done
  EXPECT_FALSE(ddl::exists("pec_external_integrations"));
  own.set_schema_version();
  EXPECT_NO_THROW(pe::ensure_external_link_schema());
  EXPECT_FALSE(ddl::exists("pec_external_integrations"));
}

// An older integration table whose rows lack public identifiers: the
// preparation upgrades it, fills the blanks with fresh UUIDs, leaves any other
// value alone and then holds the column NOT NULL; a second run changes nothing.
TEST(PecExternalDdl, UpgradesAndBackFillsPublicIdentifiers) {
  quorvel::testing::OwnDatabase own("qpecx");
  ddl::create_registries();
  own.exec("INSERT INTO public.cd_clientes (nome) SELECT 'c' || g FROM generate_series(1, 5) g");
  own.exec("CREATE TABLE public.pec_external_integrations (id_cliente INTEGER PRIMARY KEY, public_id TEXT)");
  // Two empty identifiers: the unique index can only be built after the back-fill.
  own.exec("INSERT INTO public.pec_external_integrations VALUES (1, NULL), (2, ''), (3, '   '), (4, 'Keep-Me'), "
           "(5, '')");

  db::SchemaMigrationScope scope;
  for (int round = 0; round < 2; ++round) {
    pe::reset_external_link_schema_ready();
    ASSERT_NO_THROW(pe::ensure_external_link_schema());
    if (round == 0) {
      for (int id : {1, 2, 3, 5}) EXPECT_TRUE(std::regex_match(public_id(id), kUuid4)) << public_id(id);
      EXPECT_NE(public_id(2), public_id(5));
    }
  }
  const std::string first = public_id(1);
  pe::reset_external_link_schema_ready();
  pe::ensure_external_link_schema();
  EXPECT_EQ(public_id(1), first);
  EXPECT_EQ(public_id(4), "Keep-Me");

  const auto integ = ddl::columns("pec_external_integrations");
  EXPECT_EQ(integ.size(), 7u);
  EXPECT_FALSE(integ.at("public_id").nullable);
  EXPECT_EQ(integ.at("enabled").default_, "false");
  EXPECT_TRUE(ddl::indexes("pec_external_integrations").count("idx_pec_external_integrations_public_id"));

  const auto log = ddl::columns("pec_external_access_log");
  EXPECT_EQ(log.size(), 17u);
  EXPECT_EQ(log.at("indicadores").type, "ARRAY");
  EXPECT_TRUE(log.at("quadrimestre").nullable);
  for (const char* idx : {"idx_pec_external_access_log_cliente_data", "idx_pec_external_access_log_profissional_data",
                          "idx_pec_external_access_log_cidadao_data", "idx_pec_external_access_log_cnes_data",
                          "idx_pec_external_access_log_request"}) {
    EXPECT_TRUE(ddl::indexes("pec_external_access_log").count(idx)) << idx;
  }
  // A deleted client leaves its log rows with a null client.
  db::execute("INSERT INTO public.pec_external_access_log (id_cliente, public_id) VALUES (2, $1)", {public_id(2)});
  db::execute("DELETE FROM public.cd_clientes WHERE id_cliente = 2");
  EXPECT_EQ(ddl::count("SELECT COUNT(*) AS n FROM public.pec_external_access_log WHERE id_cliente IS NULL"), 1);
}

// Professional and citizen documents that an older version logged in the
// clear become the client's CPF pseudonym (the mask without a usable base);
// stored forms and empty documents stay; a second run changes nothing.
TEST(PecExternalDdl, DocumentsLoggedInTheClearArePseudonymised) {
  quorvel::testing::OwnDatabase own("qpecxd");
  quorvel::testing::ScopedEnv secret("QUORVEL_V2_SECRET_KEY", "segredo-de-teste");
  ddl::create_registries();
  db::SchemaMigrationScope scope;
  pe::reset_external_link_schema_ready();
  pe::ensure_external_link_schema();
  const std::string stored = quorvel::auth::cpf_hash("cidadea", "52998224725");
  struct Row {
    const char* base;
    std::string documento;
    std::string expected;
  } rows[] = {
      {"cidadea", "52998224725", stored},
      {"cidadeb", "52998224725", quorvel::auth::cpf_hash("cidadeb", "52998224725")},
      {"cidadea", "898001234567890", quorvel::auth::cpf_hash("cidadea", "898001234567890")},  // a CNS
      {"", "52998224725", "***.982.247-**"},
      {"cidadea", stored, stored},
      {"cidadea", "***.982.247-**", "***.982.247-**"},
      {"cidadea", "", ""},
  };
  // Each document once as the professional's (the citizen's left empty) and
  // once as the citizen's (the professional's left empty).
  for (const char* column : {"documento_profissional", "documento_cidadao"}) {
    for (const auto& r : rows) {
      db::execute(std::string("INSERT INTO public.pec_external_access_log (public_id, cliente_base, ") + column +
                      ") VALUES ('x', $1, $2)",
                  {std::string(r.base), r.documento});
    }
  }
  for (int round = 0; round < 2; ++round) {
    pe::reset_external_link_schema_ready();
    ASSERT_NO_THROW(pe::ensure_external_link_schema());
    const auto got = db::fetch_all(
        "SELECT documento_profissional, documento_cidadao FROM public.pec_external_access_log ORDER BY id");
    ASSERT_EQ(got.size(), 2 * std::size(rows));
    for (std::size_t i = 0; i < got.size(); ++i) {
      const bool professional = i < std::size(rows);
      const auto& r = rows[i % std::size(rows)];
      EXPECT_EQ(got[i]["documento_profissional"], professional ? r.expected : "") << "row " << i << ", round " << round;
      EXPECT_EQ(got[i]["documento_cidadao"], professional ? "" : r.expected) << "row " << i << ", round " << round;
    }
  }
  EXPECT_EQ(pe::person_document_at_rest("cidadea", "52998224725"), stored);
  EXPECT_EQ(pe::person_document_at_rest("cidadea", ""), "");
}

TEST(PecExternalDdl, NewPublicIdsAreVersion4AndDistinct) {
  const std::string a = pe::detail::_new_public_id(), b = pe::detail::_new_public_id();
  EXPECT_TRUE(std::regex_match(a, kUuid4)) << a;
  EXPECT_NE(a, b);
}

}  // namespace
