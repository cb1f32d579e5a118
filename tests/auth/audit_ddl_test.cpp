#include "auth/audit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "db/db.hpp"
#include "support/ddl_probe.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace audit = quorvel::auth;
namespace ddl = quorvel::testing::ddl;

namespace {

// The audit log is prepared by its first use in any process: no schema-change
// scope and no version table are needed, and after one success the process
// sends no statement for it again.
TEST(AuditServiceDdl, CreatesTheLogOncePerProcessWithoutTheMigrationScope) {
  quorvel::testing::OwnDatabase own("qaudit");
  audit::reset_audit_schema_ready();
  ASSERT_FALSE(db::schema_changes_allowed());
  audit::ensure_audit_schema();

  const auto cols = ddl::columns(audit::TABLE);
  ASSERT_EQ(cols.size(), 13u);
  const std::vector<std::tuple<std::string, std::string, bool, std::string>> expected = {
      {"id_log", "bigint", false, "nextval"}, {"ocorrido_em", "timestamp with time zone", false, "now()"},
      {"acao", "text", false, ""},            {"id_usuario", "integer", true, ""},
      {"login", "text", false, "''"},         {"id_cliente", "integer", true, ""},
      {"detalhe", "text", false, "''"},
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
