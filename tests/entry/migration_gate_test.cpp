// A database left by the previous build: refused by the schema gate until a
// migration run brings it to the build's version and structure.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "config/installation.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "db/schema_gate.hpp"
#include "entry/schema_plan.hpp"
#include "setup/install.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
using quorvel::testing::OwnDatabase;

namespace {

constexpr const char* kOutdated =
    "Estrutura do banco desatualizada para esta versao. Execute o instalador/atualizador antes de iniciar os "
    "servicos.";

std::string gate_refusal() {
  try {
    db::require_current_schema();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// The metering columns the previous build did not have, by name.
std::string metering_columns() {
  const auto row = db::fetch_one(
      "SELECT COALESCE(string_agg(column_name::TEXT, ',' ORDER BY column_name), '') AS names"
      " FROM information_schema.columns WHERE table_schema = 'public' AND table_name = 'esus_conexao_medicao'"
      " AND column_name IN ('recusas_fila', 'recusas_servidor')");
  return row ? (*row)["names"].get<std::string>() : "?";
}

TEST(EntryMigrationGate, ADatabaseOneVersionBehindIsRefusedUntilMigrated) {
  quorvel::entry::use_schema_plan();
  OwnDatabase own("qmigprev");
  quorvel::setup::_install_schema(quorvel::config::database_kwargs(),
                                  quorvel::setup::Administrador{"Admin", "", "segredo1", "segredo1"});
  db::run_schema_migrations();

  // What an earlier build left: its version, without the newer columns.
  own.exec("ALTER TABLE public.esus_conexao_medicao DROP COLUMN recusas_fila, DROP COLUMN recusas_servidor");
  own.exec("ALTER TABLE public.quorvel_login_lugar DROP COLUMN conta");
  own.exec("ALTER TABLE public.quorvel_usuario_log DROP COLUMN quantidade");
  own.exec("DELETE FROM public.quorvel_schema_migrations");
  own.set_schema_version(db::CURRENT_SCHEMA_VERSION - 1);
  EXPECT_EQ(metering_columns(), "");
  EXPECT_EQ(gate_refusal(), kOutdated);
  EXPECT_EQ(gate_refusal(), kOutdated);  // a refusal is not remembered as a pass

  const auto result = db::run_schema_migrations();
  EXPECT_TRUE(result["changed"].get<bool>());
  EXPECT_EQ(result["version"], db::CURRENT_SCHEMA_VERSION);
  EXPECT_EQ(metering_columns(), "recusas_fila,recusas_servidor");
  const auto added = db::fetch_one(
      "SELECT COUNT(*) AS n FROM information_schema.columns WHERE table_schema = 'public'"
      " AND ((table_name = 'quorvel_login_lugar' AND column_name = 'conta')"
      " OR (table_name = 'quorvel_usuario_log' AND column_name = 'quantidade'))");
  EXPECT_EQ((*added)["n"].get<long long>(), 2);
  db::reset_schema_version_cache();
  EXPECT_EQ(gate_refusal(), "");
}

}  // namespace
